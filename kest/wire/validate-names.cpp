// Character rules of object paths, interface, member, error and bus names;
// apart from the signature and body validation.
#include <string.h>

#include "kest/wire/validate.h"

namespace {

// Longest interface, member, error or bus name, in bytes.
constexpr int kMaxNameLength = 255;

// The classes below, one bit each, for every byte value: one table
// lookup per character.
constexpr unsigned char kNameStart = 1;     // [A-Za-z_]
constexpr unsigned char kNameChar = 2;      // [A-Za-z0-9_]
constexpr unsigned char kBusNameStart = 4;  // [A-Za-z_-]
constexpr unsigned char kBusNameChar = 8;   // [A-Za-z0-9_-]

struct CharClasses {
  unsigned char of[256];
};

constexpr CharClasses make_char_classes() {
  CharClasses t{};
  for (int c = 0; c < 256; ++c) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    unsigned char bits = 0;
    if (letter || c == '_')
      bits |= kNameStart | kBusNameStart;
    if (letter || digit || c == '_')
      bits |= kNameChar | kBusNameChar;
    if (c == '-')
      bits |= kBusNameStart | kBusNameChar;
    t.of[c] = bits;
  }
  return t;
}

constexpr CharClasses kCharClasses = make_char_classes();

bool in_class(unsigned char c, unsigned char bits) { return (kCharClasses.of[c] & bits) != 0; }

// [A-Za-z0-9_]
bool is_path_char(unsigned char c) { return in_class(c, kNameChar); }
// [A-Za-z_]
bool is_name_start(unsigned char c) { return in_class(c, kNameStart); }
// [A-Za-z0-9_]
bool is_name_char(unsigned char c) { return in_class(c, kNameChar); }
// [A-Za-z_-]
bool is_bus_name_start(unsigned char c) { return in_class(c, kBusNameStart); }
// [A-Za-z0-9_-]
bool is_bus_name_char(unsigned char c) { return in_class(c, kBusNameChar); }

bool range_ok(const KestString *str, int start, int len) {
  return str != nullptr && start >= 0 && len >= 0 && start <= _kest_string_get_length(str) - len;
}

const unsigned char *range_data(const KestString *str, int start) {
  return reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(str)) + start;
}

bool path_ok(const unsigned char *s, int len) {
  if (len < 1 || s[0] != '/')
    return false;
  if (len == 1)
    return true;
  // Each "/" must be followed by at least one element character.
  bool after_slash = true;
  for (int i = 1; i < len; ++i) {
    unsigned char c = s[i];
    if (c == '/') {
      if (after_slash)
        return false;
      after_slash = true;
    } else if (is_path_char(c)) {
      after_slash = false;
    } else {
      return false;
    }
  }
  return !after_slash;
}

// Two or more dot-separated elements, each [A-Za-z_][A-Za-z0-9_]*.
bool interface_ok(const unsigned char *s, int len) {
  if (len < 1 || len > kMaxNameLength)
    return false;
  int elements = 0;
  int i = 0;
  for (;;) {
    if (!is_name_start(s[i]))
      return false;
    ++elements;
    ++i;
    while (i < len && is_name_char(s[i]))
      ++i;
    if (i == len)
      return elements >= 2;
    // Anything but a dot ends the name badly, and so does a dot at its end.
    if (s[i] != '.' || ++i == len)
      return false;
  }
}

bool member_ok(const unsigned char *s, int len) {
  if (len < 1 || len > kMaxNameLength || !is_name_start(s[0]))
    return false;
  for (int i = 1; i < len; ++i) {
    if (!is_name_char(s[i]))
      return false;
  }
  return true;
}

// ":" then [A-Za-z0-9_-] and dots, every dot followed by one of those.
bool unique_name_ok(const unsigned char *s, int len) {
  int i = 1;
  for (;;) {
    while (i < len && is_bus_name_char(s[i]))
      ++i;
    if (i == len)
      return true;
    if (s[i] != '.' || i + 1 >= len || !is_bus_name_char(s[i + 1]))
      return false;
    i += 2;
  }
}

// Dot-separated elements, each [A-Za-z_-][A-Za-z0-9_-]*.
bool well_known_name_ok(const unsigned char *s, int len, int min_elements) {
  if (len < 1)
    return false;
  int elements = 0;
  int i = 0;
  for (;;) {
    if (!is_bus_name_start(s[i]))
      return false;
    ++elements;
    ++i;
    while (i < len && is_bus_name_char(s[i]))
      ++i;
    if (i == len)
      return elements >= min_elements;
    if (s[i] != '.' || ++i == len)
      return false;
  }
}

bool bus_name_ok(const unsigned char *s, int len, int min_elements) {
  if (len < 1 || len > kMaxNameLength)
    return false;
  if (s[0] == ':')
    return unique_name_ok(s, len);
  return well_known_name_ok(s, len, min_elements);
}

const unsigned char *text(const char *name) { return reinterpret_cast<const unsigned char *>(name); }

// Lengths of NUL-terminated names are capped just above the name limit so
// that a huge text is rejected without measuring all of it.
int capped_length(const char *name) {
  return static_cast<int>(strnlen(name, kMaxNameLength + 1));
}

}  // namespace

bool _kest_validate_path(const KestString *str, int start, int len) {
  return range_ok(str, start, len) && path_ok(range_data(str, start), len);
}

bool _kest_validate_interface(const KestString *str, int start, int len) {
  return range_ok(str, start, len) && interface_ok(range_data(str, start), len);
}

bool _kest_validate_member(const KestString *str, int start, int len) {
  return range_ok(str, start, len) && member_ok(range_data(str, start), len);
}

bool _kest_validate_error_name(const KestString *str, int start, int len) {
  return _kest_validate_interface(str, start, len);
}

bool _kest_validate_bus_name(const KestString *str, int start, int len) {
  return range_ok(str, start, len) && bus_name_ok(range_data(str, start), len, 2);
}

bool _kest_validate_bus_namespace(const KestString *str, int start, int len) {
  return range_ok(str, start, len) && bus_name_ok(range_data(str, start), len, 1);
}

bool _kest_check_is_valid_path(const char *name) {
  if (name == nullptr)
    return false;
  size_t len = strlen(name);
  if (len > static_cast<size_t>(INT32_MAX))
    return false;
  return path_ok(text(name), static_cast<int>(len));
}

bool _kest_check_is_valid_interface(const char *name) {
  return name != nullptr && interface_ok(text(name), capped_length(name));
}

bool _kest_check_is_valid_member(const char *name) {
  return name != nullptr && member_ok(text(name), capped_length(name));
}

bool _kest_check_is_valid_error_name(const char *name) { return _kest_check_is_valid_interface(name); }

bool _kest_check_is_valid_bus_name(const char *name) {
  return name != nullptr && bus_name_ok(text(name), capped_length(name), 2);
}

bool _kest_check_is_valid_signature(const char *signature) {
  if (signature == nullptr)
    return false;
  // One byte over the limit is enough to report the signature too long.
  int len = static_cast<int>(strnlen(signature, 256));
  return _kest_validate_signature_data(signature, len) == KEST_VALID;
}

bool _kest_check_is_valid_utf8(const char *text_in) {
  if (text_in == nullptr)
    return false;
  size_t len = strlen(text_in);
  if (len > static_cast<size_t>(INT32_MAX))
    return false;
  KestString str;
  _kest_string_init_const_len(&str, text_in, static_cast<int>(len));
  return _kest_string_validate_utf8(&str, 0, static_cast<int>(len));
}
