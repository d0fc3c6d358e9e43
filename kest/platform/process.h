// Process-wide services: identity, environment, time, exit and abort.
#ifndef KEST_PROCESS_H
#define KEST_PROCESS_H

#include <sys/types.h>

#include "kest/kest-errors.h"
#include "kest/kest-macros.h"
#include "kest/platform/system-ids.h"

struct KestString;

unsigned long _kest_getpid();
// The process id to put into log lines.
unsigned long _kest_pid_for_log();
kest_uid_t _kest_getuid();
kest_uid_t _kest_geteuid();
// Whether the process runs set-user-id or set-group-id.
bool _kest_check_setuid();

// A non-empty string made only of decimal digits, whose value fits a uid.
bool _kest_parse_uid(const KestString *uid_str, kest_uid_t *uid);

// Appends the command line of process `pid` (at most `max_len` bytes), with
// the NUL separators turned into spaces and every other byte outside 32-127
// into '?'.
bool _kest_command_for_pid(unsigned long pid, KestString *str, int max_len, KestError *error);

// Nothing at all when the process runs set-user-id or set-group-id, so that
// no environment variable can influence a privileged process.
const char *_kest_getenv(const char *name);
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

void _kest_print_backtrace();
[[noreturn]] void _kest_abort();
[[noreturn]] void _kest_exit(int code);

#endif
