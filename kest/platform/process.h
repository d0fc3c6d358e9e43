// Process-wide services: identity, environment, time and exit (the own
// process id, reading the environment and abort are in foundation, and
// come with this header).
#ifndef KEST_PROCESS_H
#define KEST_PROCESS_H

#include <sys/types.h>

#include "kest/kest-errors.h"
#include "kest/kest-macros.h"
#include "kest/foundation/abort.h"
#include "kest/foundation/environment.h"
#include "kest/platform/system-ids.h"

struct KestString;

// The process id to put into log lines.
unsigned long _kest_pid_for_log();
kest_uid_t _kest_getuid();
kest_uid_t _kest_geteuid();

// A non-empty string made only of decimal digits, whose value fits a uid.
bool _kest_parse_uid(const KestString *uid_str, kest_uid_t *uid);

// Appends the command line of process `pid` (at most `max_len` bytes), with
// the NUL separators turned into spaces and every other byte outside 32-127
// into '?'.
bool _kest_command_for_pid(unsigned long pid, KestString *str, int max_len, KestError *error);

// Sets `name` to `value`, or unsets it when `value` is null.  False when
// memory runs out or the name is not acceptable.
bool _kest_setenv(const char *name, const char *value);
// Empties the environment.
bool _kest_clearenv();
// A newly allocated, null-terminated copy of the environment (free it with
// kest_free_string_array), or null when memory runs out.
char **_kest_get_environment();

void _kest_get_real_time(long *tv_sec, long *tv_usec);
void _kest_sleep_milliseconds(int milliseconds);

[[noreturn]] void _kest_exit(int code);

#endif
