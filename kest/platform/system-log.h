// The system log, with every line also copied to standard error.
#ifndef KEST_SYSTEM_LOG_H
#define KEST_SYSTEM_LOG_H

#include <stdarg.h>

#include "kest/kest-macros.h"

enum KestSystemLogSeverity {
  KEST_SYSTEM_LOG_INFO = 0,
  KEST_SYSTEM_LOG_SECURITY = 1,
  // Logged, then the process exits with status 1.
  KEST_SYSTEM_LOG_FATAL = 2,
};

// Opens the system log as "kest", with the process id, as a daemon.
void _kest_init_system_log();
void _kest_system_log(KestSystemLogSeverity severity, const char *format, ...) KEST_GNUC_PRINTF(2, 3);
void _kest_system_logv(KestSystemLogSeverity severity, const char *format, va_list args) KEST_GNUC_PRINTF(2, 0);

#endif
