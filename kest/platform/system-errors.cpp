// errno values mapped onto the library's error names, and their texts;
// apart so that every platform file reports system failures the same way.
#include "kest/platform/system-errors.h"

#include <errno.h>
#include <string.h>

#include "kest/kest-errors.h"

// Translates errno values into the library's error names and wraps the errno tests other code
// needs. The variants without a parameter read the current errno, so they must run before any
// other call that could change it; code that needs both name and text should save the value first.
const char *_kest_error_from_errno(int error_number) {
  switch (error_number) {
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT:
      return KEST_ERROR_NOT_SUPPORTED;
    case ENFILE:
    case EMFILE:
      return KEST_ERROR_LIMITS_EXCEEDED;
    case EACCES:
    case EPERM:
      return KEST_ERROR_ACCESS_DENIED;
    case ENOBUFS:
    case ENOMEM:
      return KEST_ERROR_NO_MEMORY;
    case ECONNREFUSED:
      return KEST_ERROR_NO_SERVER;
    case ETIMEDOUT:
      return KEST_ERROR_TIMEOUT;
    case ENETUNREACH:
      return KEST_ERROR_NO_NETWORK;
    case EADDRINUSE:
      return KEST_ERROR_ADDRESS_IN_USE;
    case EEXIST:
      return KEST_ERROR_FILE_EXISTS;
    case ENOENT:
      return KEST_ERROR_FILE_NOT_FOUND;
    // Zero lands here too, so call this only after a failure.
    default:
      return KEST_ERROR_FAILED;
  }
}

const char *_kest_error_from_system_errno() { return _kest_error_from_errno(errno); }

const char *_kest_strerror(int error_number) {
  const char *text = strerror(error_number);
  return text != nullptr ? text : "unknown";
}

const char *_kest_strerror_from_errno() { return _kest_strerror(errno); }

void _kest_set_errno_to_zero() { errno = 0; }
bool _kest_get_is_errno_nonzero() { return errno != 0; }
bool _kest_get_is_errno_enomem() { return errno == ENOMEM; }
bool _kest_get_is_errno_eintr() { return errno == EINTR; }
bool _kest_get_is_errno_epipe() { return errno == EPIPE; }
// The two constants may be equal or distinct depending on the platform, so both are compared; as
// case labels in one switch, equal values would not compile.
bool _kest_get_is_errno_eagain_or_ewouldblock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
