// Turning errno values into error names and texts.
#ifndef KEST_SYSTEM_ERRORS_H
#define KEST_SYSTEM_ERRORS_H

// The error name for an errno value; KEST_ERROR_FAILED for values with no
// more specific name.  Never null.
const char *_kest_error_from_errno(int error_number);
// The same for the current errno.
const char *_kest_error_from_system_errno();

// strerror(), or "unknown" when the system gives no text.
const char *_kest_strerror(int error_number);
// The text of the current errno.
const char *_kest_strerror_from_errno();

void _kest_set_errno_to_zero();
bool _kest_get_is_errno_nonzero();
bool _kest_get_is_errno_enomem();
bool _kest_get_is_errno_eintr();
bool _kest_get_is_errno_epipe();
bool _kest_get_is_errno_eagain_or_ewouldblock();

#endif
