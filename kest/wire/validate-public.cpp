// The name checks offered to applications: the internal checks with an
// error that says what is wrong.
#include "kest/kest-validate.h"

#include "kest/foundation/diagnostics.h"
#include "kest/wire/validate.h"

kest_bool_t kest_validate_path(const char *path, KestError *error) {
  // A null path is a caller's mistake and not an invalid name, so it is turned away ahead of the
  // branch that fills in error. The functions below guard their argument in the same place.
  _kest_return_val_if_fail(path != NULL, KEST_FALSE);
  // The verdict is a plain bool from the internal check, so the message below can quote the
  // rejected text but not the rule it broke. On success error is left untouched.
  if (_kest_check_is_valid_path(path))
    return KEST_TRUE;
  kest_set_error(error, KEST_ERROR_INVALID_ARGS, "Object path was not valid: '%s'", path);
  return KEST_FALSE;
}

kest_bool_t kest_validate_interface(const char *name, KestError *error) {
  _kest_return_val_if_fail(name != NULL, KEST_FALSE);
  if (_kest_check_is_valid_interface(name))
    return KEST_TRUE;
  kest_set_error(error, KEST_ERROR_INVALID_ARGS, "Interface name was not valid: '%s'", name);
  return KEST_FALSE;
}

kest_bool_t kest_validate_member(const char *name, KestError *error) {
  _kest_return_val_if_fail(name != NULL, KEST_FALSE);
  if (_kest_check_is_valid_member(name))
    return KEST_TRUE;
  kest_set_error(error, KEST_ERROR_INVALID_ARGS, "Member name was not valid: '%s'", name);
  return KEST_FALSE;
}

kest_bool_t kest_validate_error_name(const char *name, KestError *error) {
  _kest_return_val_if_fail(name != NULL, KEST_FALSE);
  if (_kest_check_is_valid_error_name(name))
    return KEST_TRUE;
  kest_set_error(error, KEST_ERROR_INVALID_ARGS, "Error name was not valid: '%s'", name);
  return KEST_FALSE;
}

kest_bool_t kest_validate_bus_name(const char *name, KestError *error) {
  _kest_return_val_if_fail(name != NULL, KEST_FALSE);
  if (_kest_check_is_valid_bus_name(name))
    return KEST_TRUE;
  kest_set_error(error, KEST_ERROR_INVALID_ARGS, "Bus name was not valid: '%s'", name);
  return KEST_FALSE;
}

// Follows the same pattern as the name checks above, but uses the constant-text error setter
// because nothing from the input goes into the message.
kest_bool_t kest_validate_utf8(const char *text, KestError *error) {
  _kest_return_val_if_fail(text != NULL, KEST_FALSE);
  // This tests encoding alone: a text that breaks the rules for paths or names still passes when
  // its bytes are valid UTF-8.
  if (_kest_check_is_valid_utf8(text))
    return KEST_TRUE;
  // The text is left out: it would make the message invalid UTF-8 too.
  kest_set_error_const(error, KEST_ERROR_INVALID_ARGS, "String was not valid UTF-8");
  return KEST_FALSE;
}
