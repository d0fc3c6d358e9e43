// Process-wide services: identity, environment changes, time and exit;
// the parts diagnostics needs are in foundation.
#include "kest/platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "kest/foundation/diagnostics.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-errors.h"

// Thin wrappers over system calls for user ids, the environment, the wall clock, sleeping and
// exit, along with two longer jobs: parsing a user id and reading another process's command line
// from /proc. Apart from the environment, which belongs to the whole process, no state is kept
// between calls.
extern char **environ;

unsigned long _kest_pid_for_log() { return _kest_getpid(); }

kest_uid_t _kest_getuid() { return static_cast<kest_uid_t>(getuid()); }

kest_uid_t _kest_geteuid() { return static_cast<kest_uid_t>(geteuid()); }

// Accepts decimal digits only: a sign, a space or an empty string is refused, while leading zeros
// are allowed. *uid is written only on success.
bool _kest_parse_uid(const KestString *uid_str, kest_uid_t *uid) {
  int len = _kest_string_get_length(uid_str);
  const char *p = _kest_string_get_const_data(uid_str);
  if (len == 0)
    return false;
  unsigned long value = 0;
  for (int i = 0; i < len; ++i) {
    if (p[i] < '0' || p[i] > '9')
      return false;
    unsigned long digit = static_cast<unsigned long>(p[i] - '0');
    // Refuse values that overflow or reach the "unset" marker.
    if (value > (KEST_UID_UNSET - 1 - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  *uid = value;
  return true;
}

bool _kest_command_for_pid(unsigned long pid, KestString *str, int max_len, KestError *error) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/cmdline", static_cast<long>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to open \"%s\": %s", path, _kest_strerror(saved));
    return false;
  }
  KestString cmdline;
  if (!_kest_string_init(&cmdline)) {
    close(fd);
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    return false;
  }
  // A command line is read in pieces until `max_len` bytes or its end.
  int total = 0;
  while (total < max_len) {
    int len_before = _kest_string_get_length(&cmdline);
    // The string is grown by all that may still come and cut back after the read to what did. With
    // max_len 100 and 40 bytes read, its length goes to 100, back to 40, and then to 100 again for
    // the remaining 60.
    if (!_kest_string_lengthen(&cmdline, max_len - total)) {
      close(fd);
      _kest_string_free(&cmdline);
      kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
      return false;
    }
    ssize_t n;
    do {
      n = read(fd, _kest_string_get_data_len(&cmdline, len_before, max_len - total),
               static_cast<size_t>(max_len - total));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int saved = errno;
      close(fd);
      _kest_string_free(&cmdline);
      kest_set_error(error, _kest_error_from_errno(saved), "Failed to read from \"%s\": %s", path,
                     _kest_strerror(saved));
      return false;
    }
    (void)_kest_string_set_length(&cmdline, len_before + static_cast<int>(n));
    if (n == 0)
      break;
    total += static_cast<int>(n);
  }
  close(fd);

  char *data = _kest_string_get_data(&cmdline);
  int len = _kest_string_get_length(&cmdline);
  // Arguments in cmdline are separated by null bytes, which become spaces: "ls", null, "-l", null
  // turns into "ls -l " with a space at the end. Control characters and bytes above 127 become
  // '?', so the text cannot disturb a log.
  for (int i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\0')
      data[i] = ' ';
    else if (c < 32 || c > 127)
      data[i] = '?';
  }
  bool ok = _kest_string_append_len(str, data, len);
  _kest_string_free(&cmdline);
  if (!ok)
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
  return ok;
}

// A null value removes the variable; any other value replaces an existing one.
bool _kest_setenv(const char *name, const char *value) {
  if (value == nullptr)
    return unsetenv(name) == 0;
  return setenv(name, value, 1) == 0;
}

bool _kest_clearenv() { return clearenv() == 0; }

char **_kest_get_environment() {
  size_t n = 0;
  if (environ != nullptr) {
    while (environ[n] != nullptr)
      ++n;
  }
  // The extra zeroed slot ends the array. Since the other slots start as null too, a half-filled
  // copy is also properly ended when it is freed below.
  char **copy = kest_new0(char *, n + 1);
  if (copy == nullptr)
    return nullptr;
  for (size_t i = 0; i < n; ++i) {
    copy[i] = _kest_strdup(environ[i]);
    if (copy[i] == nullptr) {
      kest_free_string_array(copy);
      return nullptr;
    }
  }
  return copy;
}

void _kest_get_real_time(long *tv_sec, long *tv_usec) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  if (tv_sec != nullptr)
    *tv_sec = tv.tv_sec;
  if (tv_usec != nullptr)
    *tv_usec = tv.tv_usec;
}

void _kest_sleep_milliseconds(int milliseconds) {
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // nanosleep stores the time left in ts, so after a signal the loop sleeps only for the rest. Any
  // other error, such as EINVAL for a negative time, ends the wait at once.
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

// _exit skips atexit handlers and does not flush stdio buffers, so output still held there is
// lost.
void _kest_exit(int code) { _exit(code); }
