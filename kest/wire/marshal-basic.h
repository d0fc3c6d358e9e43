// Marshalling of single basic values into a KestString: alignment, byte
// order, writing, reading, overwriting and skipping one value.
//
// Positions are byte offsets from the start of the buffer; padding is
// counted from there, so a buffer whose position 0 is not the start of the
// marshalled block must be aligned like the block.
#ifndef KEST_MARSHAL_BASIC_H
#define KEST_MARSHAL_BASIC_H

#include <cstdint>

#include "kest/kest-protocol.h"
#include "kest/foundation/string-buffer.h"

// Byte order of the machine we run on.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define KEST_HOST_BYTE_ORDER KEST_BIG_ENDIAN
#else
#define KEST_HOST_BYTE_ORDER KEST_LITTLE_ENDIAN
#endif

// An 8-byte value seen as two 32-bit halves.
struct Kest8ByteStruct {
  uint32_t first32;
  uint32_t second32;
};

// Holds one basic value.  Functions that take a value by address take the
// address of the member matching the type; for "s", "o" and "g" that is
// the address of a string pointer.
union KestBasicValue {
  unsigned char bytes[8];
  int16_t i16;
  uint16_t u16;
  int32_t i32;
  uint32_t u32;
  kest_bool_t bool_val;
  int64_t i64;
  uint64_t u64;
  Kest8ByteStruct eight;
  double dbl;
  unsigned char byt;
  char *str;
};

// Rounds value up to a multiple of alignment (a power of two, 1 to 8).
inline int _kest_align_value(int value, int alignment) {
  return (value + (alignment - 1)) & ~(alignment - 1);
}

inline uint16_t _kest_swap_uint16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t _kest_swap_uint32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t _kest_swap_uint64(uint64_t v) { return __builtin_bswap64(v); }

// Stores / loads a 16- or 32-bit value at any address in the given order.
void _kest_pack_uint16(uint16_t value, int byte_order, unsigned char *data);
inline void _kest_pack_uint32(uint32_t value, int byte_order, unsigned char *data) {
  if (byte_order != KEST_HOST_BYTE_ORDER)
    value = _kest_swap_uint32(value);
  __builtin_memcpy(data, &value, 4);
}
uint16_t _kest_unpack_uint16(int byte_order, const unsigned char *data);
inline uint32_t _kest_unpack_uint32(int byte_order, const unsigned char *data) {
  uint32_t value;
  __builtin_memcpy(&value, data, 4);
  return byte_order != KEST_HOST_BYTE_ORDER ? _kest_swap_uint32(value) : value;
}

// Reverses the bytes of each of n_elements elements of 2, 4 or 8 bytes in
// place; other sizes are left alone.
void _kest_swap_array(unsigned char *data, int n_elements, int alignment);

// Inserts padding and the value at insert_at.  Fails, leaving str as it
// was, on allocation failure, for a type that is not basic, or for an
// insertion point past the end of str.  pos_after may be null.
bool _kest_marshal_write_basic(KestString *str, int insert_at, int type, const void *value, int byte_order,
                               int *pos_after);

// Reads the value at pos (after the padding its alignment implies).  For
// "s", "o" and "g" value receives a pointer into str.  Booleans come back
// as the raw 32-bit word.  new_pos may be null.
void _kest_marshal_read_basic(const KestString *str, int pos, int type, void *value, int byte_order,
                              int *new_pos);

// Overwrites the value that starts at pos (before its padding).  Strings
// and signatures may change length; padding after them is the caller's
// business.  Booleans are stored raw.  Fails on allocation failure (with
// str unchanged) or for a type that is not basic.
bool _kest_marshal_set_basic(KestString *str, int pos, int type, const void *value, int byte_order,
                             int *old_end_pos, int *new_end_pos);

// Advances *pos past one value of type.
void _kest_marshal_skip_basic(const KestString *str, int type, int byte_order, int *pos);

// Advances *pos past one whole array whose elements are of element_type.
void _kest_marshal_skip_array(const KestString *str, int element_type, int byte_order, int *pos);

// Inserts n_elements fixed-type elements; value is the address of the
// pointer to the elements.  The array's length field is the caller's.
bool _kest_marshal_write_fixed_multi(KestString *str, int insert_at, int element_type, const void *value,
                                     int n_elements, int byte_order, int *pos_after);

// The 32-bit value at pos rounded up to 4.  new_pos may be null.
inline uint32_t _kest_marshal_read_uint32(const KestString *str, int pos, int byte_order, int *new_pos) {
  pos = _kest_align_value(pos, 4);
  if (new_pos)
    *new_pos = pos + 4;
  return _kest_unpack_uint32(byte_order, reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(str)) + pos);
}

// Overwrites the 4 bytes at pos, which must be 4-aligned.
inline void _kest_marshal_set_uint32(KestString *str, int pos, uint32_t value, int byte_order) {
  _kest_pack_uint32(value, byte_order, reinterpret_cast<unsigned char *>(_kest_string_get_data(str)) + pos);
}

// The type code at pos of a signature, "(" reported as "r" and "{" as "e".
int _kest_first_type_in_signature(const KestString *str, int pos);
int _kest_first_type_in_signature_c_str(const char *c_str, int pos);

// Alignment of a type code on the wire; 0 for anything that is not one.
int _kest_type_get_alignment(int typecode);
// Size in bytes of a fixed type on the wire (which is also its alignment);
// 0 for every other type code.
inline int _kest_type_fixed_size(int type) {
  switch (type) {
    case KEST_TYPE_BYTE:
      return 1;
    case KEST_TYPE_INT16:
    case KEST_TYPE_UINT16:
      return 2;
    case KEST_TYPE_BOOLEAN:
    case KEST_TYPE_INT32:
    case KEST_TYPE_UINT32:
    case KEST_TYPE_UNIX_FD:
      return 4;
    case KEST_TYPE_INT64:
    case KEST_TYPE_UINT64:
    case KEST_TYPE_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// Display name of a type code or bracket character.
const char *_kest_type_to_string(int typecode);

#endif
