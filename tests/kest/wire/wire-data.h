// Test helpers for hand-made wire data: a byte builder that aligns like a
// marshalled block, and validation over an exactly-sized heap copy so that
// AddressSanitizer reports any read past the given range.
#ifndef KEST_TESTS_KEST_WIRE_DATA_H
#define KEST_TESTS_KEST_WIRE_DATA_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kest/kest-protocol.h"
#include "kest/foundation/string-buffer.h"
#include "kest/wire/validate.h"

namespace kest_test {

struct WireBytes {
  explicit WireBytes(int order = KEST_LITTLE_ENDIAN) : byte_order(order) {}

  int byte_order;
  std::vector<uint8_t> data;

  WireBytes &pad(int alignment, uint8_t filler = 0) {
    while (data.size() % alignment != 0)
      data.push_back(filler);
    return *this;
  }
  WireBytes &byte(uint8_t b) {
    data.push_back(b);
    return *this;
  }
  WireBytes &raw(const std::string &bytes) {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return *this;
  }
  WireBytes &uint(uint64_t value, int size) {
    pad(size);
    for (int i = 0; i < size; ++i) {
      int shift = byte_order == KEST_LITTLE_ENDIAN ? 8 * i : 8 * (size - 1 - i);
      data.push_back(uint8_t(value >> shift));
    }
    return *this;
  }
  WireBytes &u16(uint16_t v) { return uint(v, 2); }
  WireBytes &u32(uint32_t v) { return uint(v, 4); }
  WireBytes &u64(uint64_t v) { return uint(v, 8); }
  // A string or object path: length, text, NUL.
  WireBytes &str(const std::string &text) {
    u32(uint32_t(text.size()));
    raw(text);
    return byte(0);
  }
  // A signature: length byte, text, NUL.
  WireBytes &sig(const std::string &text) {
    byte(uint8_t(text.size()));
    raw(text);
    return byte(0);
  }
  // Sets the 32-bit word at pos (for array lengths written afterwards).
  void set_u32(size_t pos, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      int shift = byte_order == KEST_LITTLE_ENDIAN ? 8 * i : 8 * (3 - i);
      data[pos + i] = uint8_t(value >> shift);
    }
  }
  size_t size() const { return data.size(); }
};

// An exactly-sized heap copy of some bytes viewed as a constant string.
struct HeapBytes {
  explicit HeapBytes(const std::vector<uint8_t> &bytes)
      : len(int(bytes.size())), mem(new uint8_t[bytes.size() == 0 ? 1 : bytes.size()]) {
    if (!bytes.empty())
      memcpy(mem.get(), bytes.data(), bytes.size());
    _kest_string_init_const_len(&str, reinterpret_cast<const char *>(mem.get()), len);
  }
  int len;
  std::unique_ptr<uint8_t[]> mem;
  KestString str;
};

inline KestValidity validate_body(const std::string &signature, int byte_order,
                                  const std::vector<uint8_t> &bytes, int *remaining = nullptr) {
  KestString sig;
  _kest_string_init_const_len(&sig, signature.data(), int(signature.size()));
  HeapBytes heap(bytes);
  return _kest_validate_body_with_reason(&sig, 0, byte_order, remaining, &heap.str, 0, heap.len);
}

inline KestValidity validate_signature(const std::string &signature) {
  HeapBytes heap(std::vector<uint8_t>(signature.begin(), signature.end()));
  return _kest_validate_signature_with_reason(&heap.str, 0, heap.len);
}

}  // namespace kest_test

#endif
