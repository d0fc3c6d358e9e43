// KestError: set once, freed by its owner, never half set; apart as the
// one error record every layer fills.
#include <stdarg.h>
#include <string.h>

#include "kest/foundation/diagnostics.h"
#include "kest/kest-errors.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/string-buffer.h"

namespace {

// The library's own view of KestError's storage.
struct KestRealError {
  char *name;
  char *message;
  // Set while name and message are null or borrowed, so that kest_error_free leaves them alone;
  // clear when both are heap copies owned by the error.
  unsigned int const_message : 1;
  unsigned int dummy2 : 1;
  unsigned int dummy3 : 1;
  unsigned int dummy4 : 1;
  unsigned int dummy5 : 1;
  void *padding1;
};
// real() writes through this view into a caller's KestError, so a larger view would run past the
// caller's storage.
static_assert(sizeof(KestRealError) == sizeof(KestError), "KestRealError must overlay KestError");

KestRealError *real(KestError *error) { return reinterpret_cast<KestRealError *>(error); }

struct DefaultMessage {
  const char *name;
  const char *message;
};

constexpr DefaultMessage default_messages[] = {
    {KEST_ERROR_FAILED, "Unknown error"},
    {KEST_ERROR_NO_MEMORY, "Not enough memory available"},
    {KEST_ERROR_IO_ERROR, "Error reading or writing data"},
    {KEST_ERROR_BAD_ADDRESS, "Could not parse address"},
    {KEST_ERROR_NOT_SUPPORTED, "Feature not supported"},
    {KEST_ERROR_LIMITS_EXCEEDED, "Resource limits exceeded"},
    {KEST_ERROR_ACCESS_DENIED, "Permission denied"},
    {KEST_ERROR_AUTH_FAILED, "Could not authenticate to server"},
    {KEST_ERROR_NO_SERVER, "No server available at address"},
    {KEST_ERROR_TIMEOUT, "Connection timed out"},
    {KEST_ERROR_NO_NETWORK, "Network unavailable"},
    {KEST_ERROR_ADDRESS_IN_USE, "Address already in use"},
    {KEST_ERROR_DISCONNECTED, "Disconnected."},
    {KEST_ERROR_INVALID_ARGS, "Invalid arguments."},
    {KEST_ERROR_NO_REPLY, "Did not get a reply message."},
    {KEST_ERROR_FILE_NOT_FOUND, "File doesn't exist."},
    {KEST_ERROR_OBJECT_PATH_IN_USE, "Object path already in use"},
};

// Falls back to the name itself, so an unlisted error still gets some text. The result is a static
// string or the caller's own pointer, and must not be freed.
const char *message_from_error(const char *name) {
  for (const DefaultMessage &entry : default_messages) {
    if (strcmp(entry.name, name) == 0)
      return entry.message;
  }
  return name;
}

}  // namespace

void kest_error_init(KestError *error) {
  _kest_return_if_fail(error != NULL);
  KestRealError *r = real(error);
  r->name = nullptr;
  r->message = nullptr;
  r->const_message = true;
}

void kest_error_free(KestError *error) {
  _kest_return_if_fail(error != NULL);
  KestRealError *r = real(error);
  if (!r->const_message) {
    kest_free(r->name);
    kest_free(r->message);
  }
  // Resetting makes the error reusable, and because const_message is then set, a second
  // kest_error_free does not free the strings again.
  kest_error_init(error);
}

void kest_set_error_const(KestError *error, const char *name, const char *message) {
  _kest_return_if_fail((error) == NULL || !kest_error_is_set ((error)));
  _kest_return_if_fail(name != NULL);
  if (error == nullptr)
    return;
  KestRealError *r = real(error);
  if (message == nullptr)
    message = message_from_error(name);
  // Both pointers are stored without a copy, so the strings must stay valid for as long as the
  // error, or one it is moved to, refers to them.
  r->name = const_cast<char *>(name);
  r->message = const_cast<char *>(message);
  r->const_message = true;
}

void kest_set_error(KestError *error, const char *name, const char *format, ...) {
  if (error == nullptr)
    return;
  _kest_return_if_fail((error) == NULL || !kest_error_is_set ((error)));
  _kest_return_if_fail(name != NULL);

  KestString str;
  if (!_kest_string_init(&str))
    goto nomem;

  if (format == nullptr) {
    if (!_kest_string_append(&str, message_from_error(name)))
      goto nomem_free_string;
  } else {
    va_list args;
    va_start(args, format);
    bool ok = _kest_string_append_printf_valist(&str, format, args);
    va_end(args);
    if (!ok)
      goto nomem_free_string;
  }

  {
    KestRealError *r = real(error);
    char *message = nullptr;
    // Detaches the text so that it outlives str. Until it is stored in r it belongs to this
    // function, so a failure below has to free it separately from str.
    if (!_kest_string_steal_data(&str, &message))
      goto nomem_free_string;
    r->name = _kest_strdup(name);
    // message and const_message are not written until the name has been copied. The error
    // therefore still counts as unset here, and the fallback passes the not-set check in
    // kest_set_error_const.
    if (r->name == nullptr) {
      kest_free(message);
      goto nomem_free_string;
    }
    r->message = message;
    r->const_message = false;
    _kest_string_free(&str);
    return;
  }

nomem_free_string:
  _kest_string_free(&str);
nomem:
  // Both strings are constants, so reporting the failure needs no further allocation.
  kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
}

void kest_move_error(KestError *src, KestError *dest) {
  _kest_return_if_fail((dest) == NULL || !kest_error_is_set ((dest)));
  if (dest != nullptr) {
    kest_error_free(dest);
    *dest = *src;
    // src gives up the strings just copied into dest; otherwise freeing both errors would free the
    // same memory twice.
    kest_error_init(src);
  } else {
    // With no destination the error is dropped, and its strings are released here rather than
    // leaked. src ends up unset either way.
    kest_error_free(src);
  }
}

kest_bool_t kest_error_has_name(const KestError *error, const char *name) {
  _kest_return_val_if_fail(error != NULL, false);
  _kest_return_val_if_fail(name != NULL, false);
  // An unset error matches no name, and strcmp must not be given a null pointer.
  if (error->name == nullptr)
    return false;
  return strcmp(error->name, name) == 0;
}

kest_bool_t kest_error_is_set(const KestError *error) {
  _kest_return_val_if_fail(error != NULL, false);
  return error->name != nullptr;
}
