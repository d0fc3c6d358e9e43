// Checks of untrusted wire data: signature grammar, marshalled values
// against a signature, and the character rules of object paths, interface,
// member, error and bus names.  Every check reports the first defect found.
#ifndef KEST_VALIDATE_H
#define KEST_VALIDATE_H

#include <cstdint>

#include "kest/foundation/string-buffer.h"

// 0 is valid, positive values name a defect of the data, negative values
// are not verdicts about the data.
enum KestValidity : int32_t {
  KEST_VALIDITY_UNKNOWN_OOM_ERROR = -4,
  KEST_INVALID_FOR_UNKNOWN_REASON = -3,
  KEST_VALID_BUT_INCOMPLETE = -2,
  KEST_VALIDITY_UNKNOWN = -1,
  KEST_VALID = 0,
  KEST_INVALID_UNKNOWN_TYPECODE = 1,
  KEST_INVALID_MISSING_ARRAY_ELEMENT_TYPE = 2,
  KEST_INVALID_SIGNATURE_TOO_LONG = 3,
  KEST_INVALID_EXCEEDED_MAXIMUM_ARRAY_RECURSION = 4,
  KEST_INVALID_EXCEEDED_MAXIMUM_STRUCT_RECURSION = 5,
  KEST_INVALID_STRUCT_ENDED_BUT_NOT_STARTED = 6,
  KEST_INVALID_STRUCT_STARTED_BUT_NOT_ENDED = 7,
  KEST_INVALID_STRUCT_HAS_NO_FIELDS = 8,
  KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL = 9,
  KEST_INVALID_BOOLEAN_NOT_ZERO_OR_ONE = 10,
  KEST_INVALID_NOT_ENOUGH_DATA = 11,
  KEST_INVALID_TOO_MUCH_DATA = 12,
  KEST_INVALID_BAD_BYTE_ORDER = 13,
  KEST_INVALID_BAD_PROTOCOL_VERSION = 14,
  KEST_INVALID_BAD_MESSAGE_TYPE = 15,
  KEST_INVALID_BAD_SERIAL = 16,
  KEST_INVALID_INSANE_FIELDS_ARRAY_LENGTH = 17,
  KEST_INVALID_INSANE_BODY_LENGTH = 18,
  KEST_INVALID_MESSAGE_TOO_LONG = 19,
  KEST_INVALID_HEADER_FIELD_CODE = 20,
  KEST_INVALID_HEADER_FIELD_HAS_WRONG_TYPE = 21,
  KEST_INVALID_USES_LOCAL_INTERFACE = 22,
  KEST_INVALID_USES_LOCAL_PATH = 23,
  KEST_INVALID_HEADER_FIELD_APPEARS_TWICE = 24,
  KEST_INVALID_BAD_DESTINATION = 25,
  KEST_INVALID_BAD_INTERFACE = 26,
  KEST_INVALID_BAD_MEMBER = 27,
  KEST_INVALID_BAD_ERROR_NAME = 28,
  KEST_INVALID_BAD_SENDER = 29,
  KEST_INVALID_MISSING_PATH = 30,
  KEST_INVALID_MISSING_INTERFACE = 31,
  KEST_INVALID_MISSING_MEMBER = 32,
  KEST_INVALID_MISSING_ERROR_NAME = 33,
  KEST_INVALID_MISSING_REPLY_SERIAL = 34,
  KEST_INVALID_LENGTH_OUT_OF_BOUNDS = 35,
  KEST_INVALID_ARRAY_LENGTH_EXCEEDS_MAXIMUM = 36,
  KEST_INVALID_BAD_PATH = 37,
  KEST_INVALID_SIGNATURE_LENGTH_OUT_OF_BOUNDS = 38,
  KEST_INVALID_BAD_UTF8_IN_STRING = 39,
  KEST_INVALID_ARRAY_LENGTH_INCORRECT = 40,
  KEST_INVALID_VARIANT_SIGNATURE_LENGTH_OUT_OF_BOUNDS = 41,
  KEST_INVALID_VARIANT_SIGNATURE_BAD = 42,
  KEST_INVALID_VARIANT_SIGNATURE_EMPTY = 43,
  KEST_INVALID_VARIANT_SIGNATURE_SPECIFIES_MULTIPLE_VALUES = 44,
  KEST_INVALID_VARIANT_SIGNATURE_MISSING_NUL = 45,
  KEST_INVALID_STRING_MISSING_NUL = 46,
  KEST_INVALID_SIGNATURE_MISSING_NUL = 47,
  KEST_INVALID_EXCEEDED_MAXIMUM_DICT_ENTRY_RECURSION = 48,
  KEST_INVALID_DICT_ENTRY_ENDED_BUT_NOT_STARTED = 49,
  KEST_INVALID_DICT_ENTRY_STARTED_BUT_NOT_ENDED = 50,
  KEST_INVALID_DICT_ENTRY_HAS_NO_FIELDS = 51,
  KEST_INVALID_DICT_ENTRY_HAS_ONLY_ONE_FIELD = 52,
  KEST_INVALID_DICT_ENTRY_HAS_TOO_MANY_FIELDS = 53,
  KEST_INVALID_DICT_ENTRY_NOT_INSIDE_ARRAY = 54,
  KEST_INVALID_DICT_KEY_MUST_BE_BASIC_TYPE = 55,
  KEST_INVALID_MISSING_UNIX_FDS = 56,
  KEST_INVALID_NESTED_TOO_DEEPLY = 57,
  KEST_VALIDITY_LAST
};

enum KestValidationMode {
  KEST_VALIDATION_MODE_WE_TRUST_THIS_DATA_ABSOLUTELY = 0,
  KEST_VALIDATION_MODE_DATA_IS_UNTRUSTED = 1
};

// Deepest nesting of containers in one value, variants included.
inline constexpr int KEST_MAXIMUM_VALUE_NESTING_DEPTH = 64;

// The message that belongs to a validity code.
const char *_kest_validity_to_error_message(KestValidity validity);

// Signature grammar.  The range must lie inside type_str.
KestValidity _kest_validate_signature_with_reason(const KestString *type_str, int type_pos, int len);
// The same over len bytes in memory.
KestValidity _kest_validate_signature_data(const char *data, int len);
// The range fits in str and holds a valid signature.
bool _kest_validate_signature(const KestString *str, int start, int len);

// Checks that the len bytes at value_pos hold exactly the values that the
// (already valid) signature starting at expected_signature_start describes,
// marshalled in byte_order.  The signature ends at the end of its string or
// at its first NUL.  Alignment is counted from the start of value_str.
// With bytes_remaining, trailing bytes are allowed and counted there;
// without it they are KEST_INVALID_TOO_MUCH_DATA.
KestValidity _kest_validate_body_with_reason(const KestString *expected_signature,
                                             int expected_signature_start, int byte_order,
                                             int *bytes_remaining, const KestString *value_str,
                                             int value_pos, int len);

// Name rules over ranges of a string; false for a range past its end.
bool _kest_validate_path(const KestString *str, int start, int len);
bool _kest_validate_interface(const KestString *str, int start, int len);
bool _kest_validate_member(const KestString *str, int start, int len);
bool _kest_validate_error_name(const KestString *str, int start, int len);
bool _kest_validate_bus_name(const KestString *str, int start, int len);
bool _kest_validate_bus_namespace(const KestString *str, int start, int len);

// The same checks over whole NUL-terminated texts; null gives false.
bool _kest_check_is_valid_path(const char *name);
bool _kest_check_is_valid_interface(const char *name);
bool _kest_check_is_valid_member(const char *name);
bool _kest_check_is_valid_error_name(const char *name);
bool _kest_check_is_valid_bus_name(const char *name);
bool _kest_check_is_valid_signature(const char *signature);
bool _kest_check_is_valid_utf8(const char *text);

#endif
