// KestString text operations: formatting, numbers, hexadecimal, UTF-8 and
// other validation, ASCII case conversion.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kest/kest-memory.h"
#include "kest/foundation/string-buffer.h"

namespace {

// Converts between KestString bytes and text forms, and checks or changes bytes in place.
// Formatting lengthens the string first and prints into the new space; parsing reads through a
// NUL-terminated view. The hexadecimal conversions collect their output in a temporary string and
// move it into the destination as the last step, so a failure while converting leaves the
// destination alone. The validators answer false for a range outside the string.
KestRealString *real(KestString *str) { return _kest_string_real(str); }
const KestRealString *real(const KestString *str) { return _kest_string_real(str); }

// Whether [start, start + len) lies inside the string.
bool range_inside(const KestRealString *r, int start, int len) {
  // Widened to 64 bits because start + len can exceed an int: a start of 2147483647 with a len of
  // 1 must compare as too large, not wrap to a negative number.
  return start >= 0 && len >= 0 && static_cast<int64_t>(start) + len <= r->len;
}

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// A NUL-terminated view of str[start, len) for the C conversion functions.
// Owned strings always carry their NUL; a constant string may end without
// one, so its bytes are copied.
class TerminatedText {
 public:
  // For an owned string the view points straight into its storage, so the string must not change
  // while the view is in use. start must lie within the string.
  TerminatedText(const KestRealString *r, int start) {
    if (!r->constant) {
      text_ = reinterpret_cast<const char *>(r->str + start);
      return;
    }
    size_t n = static_cast<size_t>(r->len - start);
    char *buffer = local_;
    // The local buffer needs one byte for the NUL: 127 bytes still fit, 128 go to the heap.
    if (n >= sizeof local_) {
      heap_ = static_cast<char *>(kest_malloc(n + 1));
      if (heap_ == nullptr)
        return;
      buffer = heap_;
    }
    memcpy(buffer, r->str + start, n);
    buffer[n] = '\0';
    text_ = buffer;
  }
  ~TerminatedText() { kest_free(heap_); }
  // A copy would free heap_ twice, or keep pointing into the local_ of the other object.
  TerminatedText(const TerminatedText &) = delete;
  TerminatedText &operator=(const TerminatedText &) = delete;

  // Null when the copy could not be allocated.
  const char *text() const { return text_; }

 private:
  const char *text_ = nullptr;
  char *heap_ = nullptr;
  char local_[128];
};

// Appends the formatted number through a scratch area of scratch_size
// bytes at the end of the string, then cuts it to the digits written.
template <typename T>
bool append_number(KestString *str, const char *format, T value, int scratch_size) {
  // scratch_size must count the NUL that snprintf writes. Appending 42 to a 5-byte string with a
  // scratch of 23 lengthens it to 28, prints at offset 5 and cuts it back to 7. When the result
  // does not fit, the old length is restored.
  KestRealString *r = real(str);
  int old_len = r->len;
  if (!_kest_string_lengthen(str, scratch_size))
    return false;
  int written = snprintf(reinterpret_cast<char *>(r->str + old_len), static_cast<size_t>(scratch_size), format, value);
  if (written < 0 || written >= scratch_size) {
    _kest_string_set_length(str, old_len);
    return false;
  }
  _kest_string_set_length(str, old_len + written);
  return true;
}

}  // namespace

bool _kest_string_append_printf_valist(KestString *str, const char *format, va_list args) {
  va_list measure;
  // The measuring pass consumes its argument list, so it runs on a copy and leaves args for the
  // real formatting.
  va_copy(measure, args);
  int needed = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (needed < 0)
    return false;

  KestRealString *r = real(str);
  int old_len = r->len;
  if (!_kest_string_lengthen(str, needed))
    return false;
  // The size includes the NUL, which lands just past the new length, where an owned string keeps
  // its terminator.
  vsnprintf(reinterpret_cast<char *>(r->str + old_len), static_cast<size_t>(needed) + 1, format, args);
  return true;
}

bool _kest_string_append_printf(KestString *str, const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = _kest_string_append_printf_valist(str, format, args);
  va_end(args);
  return ok;
}

bool _kest_string_append_int(KestString *str, long value) { return append_number(str, "%ld", value, 23); }

bool _kest_string_append_uint(KestString *str, unsigned long value) { return append_number(str, "%lu", value, 46); }

// Base 0 lets the prefix choose the base: "0x1f" gives 31, "010" gives 8 and "10" gives 10. The
// end offset counts from the beginning of the string, not from start. On failure neither output is
// written.
bool _kest_string_parse_int(const KestString *str, int start, long *value_return, int *end_return) {
  TerminatedText view(real(str), start);
  const char *text = view.text();
  if (text == nullptr)
    return false;
  char *end;
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise look like a failed parse.
  errno = 0;
  long value = strtol(text, &end, 0);
  if (end == text || errno != 0)
    return false;
  if (value_return != nullptr)
    *value_return = value;
  if (end_return != nullptr)
    *end_return = start + static_cast<int>(end - text);
  return true;
}

bool _kest_string_parse_uint(const KestString *str, int start, unsigned long *value_return, int *end_return) {
  TerminatedText view(real(str), start);
  const char *text = view.text();
  if (text == nullptr)
    return false;
  char *end;
  errno = 0;
  unsigned long value = strtoul(text, &end, 0);
  if (end == text || errno != 0)
    return false;
  if (value_return != nullptr)
    *value_return = value;
  if (end_return != nullptr)
    *end_return = start + static_cast<int>(end - text);
  return true;
}

bool _kest_string_append_byte_as_hex(KestString *str, unsigned char byte) {
  if (!_kest_string_append_byte(str, static_cast<unsigned char>(kHexDigits[byte >> 4])))
    return false;
  if (!_kest_string_append_byte(str, static_cast<unsigned char>(kHexDigits[byte & 0x0f]))) {
    // Takes the first digit back, so the string never keeps half a byte.
    _kest_string_shorten(str, 1);
    return false;
  }
  return true;
}

bool _kest_string_hex_encode(const KestString *source, int start, KestString *dest, int insert_at) {
  const KestRealString *s = real(source);
  KestString result;
  if (!_kest_string_init(&result))
    return false;
  for (int i = start; i < s->len; ++i) {
    if (!_kest_string_append_byte_as_hex(&result, s->str[i])) {
      _kest_string_free(&result);
      return false;
    }
  }
  bool ok = _kest_string_move(&result, 0, dest, insert_at);
  // The move takes the contents but the temporary string still has to be freed, whether or not the
  // move worked.
  _kest_string_free(&result);
  return ok;
}

// Two digits make one byte, and decoding stops at the first byte that is not a hexadecimal digit.
// "4f6z" gives 0x4f and 0x60: an unpaired last digit stays in the high half. end_return then
// receives the offset of the "z", but only on success.
bool _kest_string_hex_decode(const KestString *source, int start, int *end_return, KestString *dest, int insert_at) {
  const KestRealString *s = real(source);
  KestString result;
  if (!_kest_string_init(&result))
    return false;
  KestRealString *res = real(&result);

  bool high_nibble = true;
  int i = start;
  for (; i < s->len; ++i) {
    int value = hex_value(s->str[i]);
    if (value < 0)
      break;
    if (high_nibble) {
      if (!_kest_string_append_byte(&result, static_cast<unsigned char>(value << 4))) {
        _kest_string_free(&result);
        return false;
      }
    } else {
      // The low digit completes the byte appended in the previous round. str is read through res
      // again here because an append may have moved the storage.
      res->str[res->len - 1] |= static_cast<unsigned char>(value);
    }
    high_nibble = !high_nibble;
  }

  bool ok = _kest_string_move(&result, 0, dest, insert_at);
  _kest_string_free(&result);
  if (ok && end_return != nullptr)
    *end_return = i;
  return ok;
}

bool _kest_string_validate_ascii(const KestString *str, int start, int len) {
  const KestRealString *r = real(str);
  if (!range_inside(r, start, len))
    return false;
  for (int i = start; i < start + len; ++i) {
    // A NUL fails the check too, although it is an ASCII code.
    if (r->str[i] == 0 || r->str[i] > 127)
      return false;
  }
  return true;
}

bool _kest_string_validate_nul(const KestString *str, int start, int len) {
  const KestRealString *r = real(str);
  if (!range_inside(r, start, len))
    return false;
  for (int i = start; i < start + len; ++i) {
    if (r->str[i] != 0)
      return false;
  }
  return true;
}

// Each break out of the outer loop leaves p short of end, which is what makes the final comparison
// false. An empty range is valid, and a NUL inside the range is not.
bool _kest_string_validate_utf8(const KestString *str, int start, int len) {
  const KestRealString *r = real(str);
  if (!range_inside(r, start, len))
    return false;
  const unsigned char *p = r->str + start;
  const unsigned char *end = p + len;

  while (p < end) {
    // Eight ASCII bytes at a time while none of them is NUL.
    while (end - p >= 8) {
      uint64_t w;
      memcpy(&w, p, 8);
      constexpr uint64_t kHigh = 0x8080808080808080ull;
      constexpr uint64_t kLow = 0x0101010101010101ull;
      // The first test finds bytes of 0x80 and above, the second finds NULs: 0x00 - 0x01 borrows
      // and sets the high bit, while 0x41 - 0x01 = 0x40 does not. A hit only ends the fast path;
      // the code below then examines the bytes singly.
      if ((w & kHigh) != 0 || ((w - kLow) & ~w & kHigh) != 0)
        break;
      p += 8;
    }
    if (p == end)
      break;
    unsigned char c = *p;
    if (c == 0)
      break;
    if (c < 0x80) {
      ++p;
      continue;
    }

    int char_len;
    uint32_t value;
    if ((c & 0xE0) == 0xC0) {
      char_len = 2;
      value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      char_len = 3;
      value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      char_len = 4;
      value = c & 0x07;
    } else if ((c & 0xFC) == 0xF8) {
      char_len = 5;
      value = c & 0x03;
    } else if ((c & 0xFE) == 0xFC) {
      char_len = 6;
      value = c & 0x01;
    } else {
      break;
    }

    // Must come before the continuation bytes are read, or a sequence cut off by the range would
    // be read past its end.
    if (end - p < char_len)
      break;
    bool continuation_ok = true;
    for (int k = 1; k < char_len; ++k) {
      if ((p[k] & 0xC0) != 0x80) {
        continuation_ok = false;
        break;
      }
      value = (value << 6) | (p[k] & 0x3F);
    }
    if (!continuation_ok)
      break;

    // The shortest length that can hold the value; a longer encoding is refused. C0 80 decodes to
    // 0, which needs one byte but used two. Five- and six-byte forms always fail here, being
    // either too long for their value or above 0x10FFFF. Surrogates are refused as well.
    int needed = value <= 0x7F ? 1 : value <= 0x7FF ? 2 : value <= 0xFFFF ? 3 : value <= 0x1FFFFF ? 4
                 : value <= 0x3FFFFFF ? 5 : 6;
    if (needed != char_len || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      break;
    p += char_len;
  }
  return p == end;
}

// The caller must pass a range inside the string. Bytes other than A to Z stay as they are, so
// UTF-8 sequences survive and the length does not change.
void _kest_string_tolower_ascii(KestString *str, int start, int len) {
  KestRealString *r = real(str);
  for (int i = start; i < start + len; ++i) {
    if (r->str[i] >= 'A' && r->str[i] <= 'Z')
      r->str[i] = static_cast<unsigned char>(r->str[i] + ('a' - 'A'));
  }
}

void _kest_string_toupper_ascii(KestString *str, int start, int len) {
  KestRealString *r = real(str);
  for (int i = start; i < start + len; ++i) {
    if (r->str[i] >= 'a' && r->str[i] <= 'z')
      r->str[i] = static_cast<unsigned char>(r->str[i] - ('a' - 'A'));
  }
}
