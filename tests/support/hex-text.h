// Bytes as lower-case hexadecimal text, two digits a byte, as the
// authentication conversation writes them: hex_of("0") is "30".
#ifndef KEST_TESTS_SUPPORT_HEX_TEXT_H
#define KEST_TESTS_SUPPORT_HEX_TEXT_H

#include <string>

namespace kest_test {

inline std::string hex_of(const std::string &raw) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

}  // namespace kest_test

#endif
