// Process-wide services: identity, environment, exit and abort.
#ifndef KEST_PROCESS_H
#define KEST_PROCESS_H

#include <sys/types.h>

#include "kest/kest-macros.h"

unsigned long _kest_getpid();
// Whether the process runs set-user-id or set-group-id.
bool _kest_check_setuid();
// Nothing at all when the process runs set-user-id or set-group-id, so that
// no environment variable can influence a privileged process.
const char *_kest_getenv(const char *name);

void _kest_print_backtrace();
[[noreturn]] void _kest_abort();
[[noreturn]] void _kest_exit(int code);

#endif
