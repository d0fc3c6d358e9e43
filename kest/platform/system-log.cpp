// The system log: opening it with the program's name and writing one line
// at a severity, copied to standard error; apart as the one syslog user.
#include "kest/platform/system-log.h"

#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include "kest/platform/process.h"

void _kest_init_system_log() { openlog("kest", LOG_PID, LOG_DAEMON); }

void _kest_system_log(KestSystemLogSeverity severity, const char *format, ...) {
  va_list args;
  va_start(args, format);
  _kest_system_logv(severity, format, args);
  va_end(args);
}

void _kest_system_logv(KestSystemLogSeverity severity, const char *format, va_list args) {
  int priority;
  switch (severity) {
    case KEST_SYSTEM_LOG_INFO:
      priority = LOG_DAEMON | LOG_NOTICE;
      break;
    case KEST_SYSTEM_LOG_SECURITY:
      priority = LOG_AUTH | LOG_NOTICE;
      break;
    case KEST_SYSTEM_LOG_FATAL:
      priority = LOG_DAEMON | LOG_CRIT;
      break;
    default:
      return;
  }

  va_list copy;
  va_copy(copy, args);
  vsyslog(priority, format, copy);
  va_end(copy);

  fprintf(stderr, "kest[%lu]: ", _kest_pid_for_log());
  va_copy(copy, args);
  vfprintf(stderr, format, copy);
  va_end(copy);
  fputc('\n', stderr);

  if (severity == KEST_SYSTEM_LOG_FATAL) {
    exit(1);
  }
}
