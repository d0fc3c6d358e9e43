// Bytes written as hexadecimal text ("01 00 ab") and a KestString owned by
// the test that shows its contents that way: for the marshalling tests,
// which compare encoded values byte by byte.
#ifndef KEST_TESTS_KEST_BYTE_BUFFER_H
#define KEST_TESTS_KEST_BYTE_BUFFER_H

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "kest/foundation/string-buffer.h"

namespace kest_test {

// Parses "01 00 ab" into bytes.
inline std::vector<unsigned char> hex(const std::string &text) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back((unsigned char)std::stoul(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// The reverse: "01 00 ab".
inline std::string to_hex(const std::vector<unsigned char> &bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    snprintf(buf, sizeof buf, i ? " %02x" : "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

// A KestString owned by the test.
struct ByteBuffer {
  KestString s;
  ByteBuffer() { EXPECT_TRUE(_kest_string_init(&s)); }
  explicit ByteBuffer(const std::vector<unsigned char> &bytes) : ByteBuffer() {
    EXPECT_TRUE(_kest_string_append_len(&s, reinterpret_cast<const char *>(bytes.data()), (int)bytes.size()));
  }
  ~ByteBuffer() { _kest_string_free(&s); }
  ByteBuffer(const ByteBuffer &) = delete;
  ByteBuffer &operator=(const ByteBuffer &) = delete;
  std::vector<unsigned char> bytes() const {
    const auto *p = reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(&s));
    return std::vector<unsigned char>(p, p + _kest_string_get_length(&s));
  }
  std::string hex() const { return to_hex(bytes()); }
  std::string text() const { return std::string(_kest_string_get_const_data(&s), _kest_string_get_length(&s)); }
  int len() const { return _kest_string_get_length(&s); }
  // Replaces the contents with `bytes`, leaving no spare room, so that
  // every insertion has to grow the buffer.
  void assign(const std::vector<unsigned char> &bytes) {
    _kest_string_set_length(&s, 0);
    ASSERT_TRUE(_kest_string_append_len(&s, reinterpret_cast<const char *>(bytes.data()), (int)bytes.size()));
    ASSERT_TRUE(_kest_string_compact(&s, 0));
  }
};

}  // namespace kest_test

#endif
