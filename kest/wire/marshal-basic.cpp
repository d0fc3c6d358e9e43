// Type codes, alignment, byte order and single basic values; apart from
// the recursive reader and writer that build on them.
#include "kest/wire/marshal-basic.h"

#include <cstring>

#include "kest/foundation/diagnostics.h"

namespace {

// Every byte order decision in this file comes down to this comparison with the host's order.
// Swapping is its own inverse, so the same test and the same swap serve both writing and reading.
bool needs_swap(int byte_order) { return byte_order != KEST_HOST_BYTE_ORDER; }

// Converts in either direction: host to wire when packing, wire to host when unpacking. On a
// little-endian host with big-endian data, 0x1234 becomes 0x3412, which memcpy then lays down as
// the bytes 12 34.
uint16_t to_wire16(uint16_t v, int byte_order) { return needs_swap(byte_order) ? _kest_swap_uint16(v) : v; }
uint64_t to_wire64(uint64_t v, int byte_order) { return needs_swap(byte_order) ? _kest_swap_uint64(v) : v; }

const unsigned char *const_data_at(const KestString *str, int pos) {
  return reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(str)) + pos;
}

unsigned char *data_at(KestString *str, int pos) {
  return reinterpret_cast<unsigned char *>(_kest_string_get_data(str)) + pos;
}

// Goes through memcpy so that data need not be aligned for a 64-bit load. Doubles pass through
// here too, as plain bit patterns, so they are swapped like integers.
uint64_t unpack_uint64(int byte_order, const unsigned char *data) {
  uint64_t v;
  memcpy(&v, data, 8);
  return to_wire64(v, byte_order);
}

void pack_uint64(uint64_t value, int byte_order, unsigned char *data) {
  value = to_wire64(value, byte_order);
  memcpy(data, &value, 8);
}


// A type is basic if it has a fixed size or is one of the three text types. Containers and unknown
// codes have fixed size 0 and so end up false.
bool is_basic(int type) {
  switch (type) {
    case KEST_TYPE_STRING:
    case KEST_TYPE_OBJECT_PATH:
    case KEST_TYPE_SIGNATURE:
      return true;
    default:
      return _kest_type_fixed_size(type) != 0;
  }
}

// Inserts the text (without its NUL) preceded by its length: a 4-aligned
// 32-bit length for strings and object paths, one byte for signatures.
bool marshal_text(KestString *str, int insert_at, int type, const char *value, int byte_order, int *pos_after) {
  size_t text_len = strlen(value);
  int orig_len = _kest_string_get_length(str);
  // Keeps the length and the extra byte for the NUL within the range of int, which the string
  // functions take.
  if (text_len > 0x7FFFFFF0u)
    return false;
  int len = (int)text_len;
  int pos;

  if (type == KEST_TYPE_SIGNATURE) {
    // A signature's length has to fit in its single length byte.
    if (len > 255)
      return false;
    if (!_kest_string_insert_byte(str, insert_at, (unsigned char)len))
      return false;
    pos = insert_at + 1;
  } else {
    unsigned char octets[4];
    _kest_pack_uint32((uint32_t)len, byte_order, octets);
    if (!_kest_string_insert_4_aligned(str, insert_at, octets))
      return false;
    // Repeats the rounding that the aligned insertion applied, to find the first byte after the
    // length word.
    pos = _kest_align_value(insert_at, 4) + 4;
  }

  // The text and its NUL come from a constant string over the caller's
  // bytes.
  KestString text;
  _kest_string_init_const_len(&text, value, len + 1);
  if (!_kest_string_copy_len(&text, 0, len + 1, str, pos)) {
    // The growth since entry is exactly the padding and length inserted at insert_at, so deleting
    // that many bytes there restores str.
    _kest_string_delete(str, insert_at, _kest_string_get_length(str) - orig_len);
    return false;
  }
  pos += len + 1;
  if (pos_after)
    *pos_after = pos;
  return true;
}

}  // namespace

void _kest_pack_uint16(uint16_t value, int byte_order, unsigned char *data) {
  value = to_wire16(value, byte_order);
  memcpy(data, &value, 2);
}

uint16_t _kest_unpack_uint16(int byte_order, const unsigned char *data) {
  uint16_t v;
  memcpy(&v, data, 2);
  return to_wire16(v, byte_order);
}

// The alignment argument serves as element size and as stride, since for these types the two are
// equal. Elements are moved through local variables with memcpy, so data itself may lie at any
// address.
void _kest_swap_array(unsigned char *data, int n_elements, int alignment) {
  for (int i = 0; i < n_elements; ++i) {
    unsigned char *p = data + (size_t)i * alignment;
    switch (alignment) {
      case 2: {
        uint16_t v;
        memcpy(&v, p, 2);
        v = _kest_swap_uint16(v);
        memcpy(p, &v, 2);
        break;
      }
      case 4: {
        uint32_t v;
        memcpy(&v, p, 4);
        v = _kest_swap_uint32(v);
        memcpy(p, &v, 4);
        break;
      }
      case 8: {
        uint64_t v;
        memcpy(&v, p, 8);
        v = _kest_swap_uint64(v);
        memcpy(p, &v, 8);
        break;
      }
      // An unsupported size ends the whole call at the first element, before anything has been
      // changed.
      default:
        return;
    }
  }
}

// Fixed types are converted to wire order in a small local array and then inserted together with
// their padding; text types go to marshal_text. *pos_after is written only on success. A uint32
// inserted at 5 gets three padding bytes, occupies 8 to 11 and leaves *pos_after at 12.
bool _kest_marshal_write_basic(KestString *str, int insert_at, int type, const void *value, int byte_order,
                               int *pos_after) {
  // This check comes first because the default case of the switch below treats what remains as
  // text and reads value as the address of a string pointer.
  if (!is_basic(type))
    return false;
  int str_len = _kest_string_get_length(str);
  // insert_at equal to the length is accepted: that is an append.
  if (insert_at < 0 || insert_at > str_len) {
    // Inserting past the end would write outside the buffer.
    if (type == KEST_TYPE_STRING || type == KEST_TYPE_OBJECT_PATH)
      _kest_warn("insert_at = %d string len = %d data_len = %d\n", insert_at, str_len,
                 (int)strlen(*static_cast<const char *const *>(value)));
    return false;
  }

  switch (type) {
    case KEST_TYPE_BYTE:
      if (!_kest_string_insert_byte(str, insert_at, *static_cast<const unsigned char *>(value)))
        return false;
      if (pos_after)
        *pos_after = insert_at + 1;
      return true;
    case KEST_TYPE_INT16:
    case KEST_TYPE_UINT16: {
      uint16_t v;
      memcpy(&v, value, 2);
      unsigned char octets[2];
      _kest_pack_uint16(v, byte_order, octets);
      if (!_kest_string_insert_2_aligned(str, insert_at, octets))
        return false;
      if (pos_after)
        *pos_after = _kest_align_value(insert_at, 2) + 2;
      return true;
    }
    case KEST_TYPE_BOOLEAN:
    case KEST_TYPE_INT32:
    case KEST_TYPE_UINT32:
    case KEST_TYPE_UNIX_FD: {
      uint32_t v;
      memcpy(&v, value, 4);
      // A boolean on the wire is 0 or 1, so any other nonzero word is normalised here.
      // _kest_marshal_set_basic does not do this and stores the word as given.
      if (type == KEST_TYPE_BOOLEAN)
        v = v != 0 ? 1 : 0;
      unsigned char octets[4];
      _kest_pack_uint32(v, byte_order, octets);
      if (!_kest_string_insert_4_aligned(str, insert_at, octets))
        return false;
      if (pos_after)
        *pos_after = _kest_align_value(insert_at, 4) + 4;
      return true;
    }
    // A double is copied as its 64-bit pattern, with no numeric conversion, so one path serves all
    // three types.
    case KEST_TYPE_INT64:
    case KEST_TYPE_UINT64:
    case KEST_TYPE_DOUBLE: {
      uint64_t v;
      memcpy(&v, value, 8);
      unsigned char octets[8];
      pack_uint64(v, byte_order, octets);
      if (!_kest_string_insert_8_aligned(str, insert_at, octets))
        return false;
      if (pos_after)
        *pos_after = _kest_align_value(insert_at, 8) + 8;
      return true;
    }
    default:
      return marshal_text(str, insert_at, type, *static_cast<const char *const *>(value), byte_order, pos_after);
  }
}

// The caller must know that a complete value of this type lies at pos, because lengths are taken
// from the data as they stand. Text is not copied: value receives a pointer to the bytes after the
// length. A string "abc" read at 5 has its length at 8 and its text at 12, and *new_pos becomes
// 16.
void _kest_marshal_read_basic(const KestString *str, int pos, int type, void *value, int byte_order,
                              int *new_pos) {
  const unsigned char *data = const_data_at(str, 0);
  switch (type) {
    case KEST_TYPE_BYTE:
      *static_cast<unsigned char *>(value) = data[pos];
      pos += 1;
      break;
    case KEST_TYPE_INT16:
    case KEST_TYPE_UINT16: {
      pos = _kest_align_value(pos, 2);
      uint16_t v = _kest_unpack_uint16(byte_order, data + pos);
      memcpy(value, &v, 2);
      pos += 2;
      break;
    }
    case KEST_TYPE_BOOLEAN:
    case KEST_TYPE_INT32:
    case KEST_TYPE_UINT32:
    case KEST_TYPE_UNIX_FD: {
      pos = _kest_align_value(pos, 4);
      uint32_t v = _kest_unpack_uint32(byte_order, data + pos);
      memcpy(value, &v, 4);
      pos += 4;
      break;
    }
    case KEST_TYPE_INT64:
    case KEST_TYPE_UINT64:
    case KEST_TYPE_DOUBLE: {
      pos = _kest_align_value(pos, 8);
      uint64_t v = unpack_uint64(byte_order, data + pos);
      memcpy(value, &v, 8);
      pos += 8;
      break;
    }
    case KEST_TYPE_STRING:
    case KEST_TYPE_OBJECT_PATH: {
      pos = _kest_align_value(pos, 4);
      uint32_t len = _kest_unpack_uint32(byte_order, data + pos);
      pos += 4;
      *static_cast<const char **>(value) = reinterpret_cast<const char *>(data + pos);
      // The extra 1 steps over the NUL, which the stored length does not count.
      pos += (int)len + 1;
      break;
    }
    case KEST_TYPE_SIGNATURE: {
      int len = data[pos];
      pos += 1;
      *static_cast<const char **>(value) = reinterpret_cast<const char *>(data + pos);
      pos += len + 1;
      break;
    }
    default:
      // On this path value is left unwritten and *new_pos receives the position that was passed
      // in.
      _kest_warn_check_failed("type %s %d not a basic type\n", _kest_type_to_string(type), type);
      break;
  }
  if (new_pos)
    *new_pos = pos;
}

// Fixed types are overwritten in place, so the buffer keeps its length. For text only the
// characters are replaced, and the bytes behind them move if the length differs. The two end
// positions tell the caller how far: replacing "ab" by "hello" at 8 reports an old end of 15 and a
// new end of 18, both just past the NUL.
bool _kest_marshal_set_basic(KestString *str, int pos, int type, const void *value, int byte_order,
                             int *old_end_pos, int *new_end_pos) {
  int size = _kest_type_fixed_size(type);
  if (size != 0) {
    // pos may lie before the padding; for fixed types the size is also the alignment.
    pos = _kest_align_value(pos, size);
    unsigned char *p = data_at(str, pos);
    switch (size) {
      case 1:
        *p = *static_cast<const unsigned char *>(value);
        break;
      case 2: {
        uint16_t v;
        memcpy(&v, value, 2);
        _kest_pack_uint16(v, byte_order, p);
        break;
      }
      case 4: {
        uint32_t v;
        memcpy(&v, value, 4);
        _kest_pack_uint32(v, byte_order, p);
        break;
      }
      default: {
        uint64_t v;
        memcpy(&v, value, 8);
        pack_uint64(v, byte_order, p);
        break;
      }
    }
    // The size cannot change here, so both ends are the same.
    if (old_end_pos)
      *old_end_pos = pos + size;
    if (new_end_pos)
      *new_end_pos = pos + size;
    return true;
  }

  if (type != KEST_TYPE_STRING && type != KEST_TYPE_OBJECT_PATH && type != KEST_TYPE_SIGNATURE)
    return false;

  const char *text = *static_cast<const char *const *>(value);
  size_t text_len = strlen(text);
  int len_size;
  int old_len;
  if (type == KEST_TYPE_SIGNATURE) {
    if (text_len > 255)
      return false;
    len_size = 1;
    // The old length must be read before the replacement, since it says how many bytes of text to
    // take out.
    old_len = _kest_string_get_byte(str, pos);
  } else {
    if (text_len > 0x7FFFFFF0u)
      return false;
    len_size = 4;
    pos = _kest_align_value(pos, 4);
    old_len = (int)_kest_unpack_uint32(byte_order, const_data_at(str, pos));
  }
  int new_len = (int)text_len;

  KestString replacement;
  // The NUL is left out on purpose: the one already in str lies behind the replaced range and goes
  // on to terminate the new text.
  _kest_string_init_const_len(&replacement, text, new_len);
  if (!_kest_string_replace_len(&replacement, 0, new_len, str, pos + len_size, old_len))
    return false;

  // The length is stored only after the replacement has succeeded, so a failure leaves the old
  // length and the old text together.
  if (type == KEST_TYPE_SIGNATURE)
    _kest_string_set_byte(str, pos, (unsigned char)new_len);
  else
    _kest_marshal_set_uint32(str, pos, (uint32_t)new_len, byte_order);

  if (old_end_pos)
    *old_end_pos = pos + len_size + old_len + 1;
  if (new_end_pos)
    *new_end_pos = pos + len_size + new_len + 1;
  return true;
}

// Follows the same layout rules as _kest_marshal_read_basic without producing a value; the two
// have to agree on where a value ends. As there, the value at *pos must be complete.
void _kest_marshal_skip_basic(const KestString *str, int type, int byte_order, int *pos) {
  int size = _kest_type_fixed_size(type);
  if (size != 0) {
    *pos = _kest_align_value(*pos, size) + size;
    return;
  }
  switch (type) {
    case KEST_TYPE_STRING:
    case KEST_TYPE_OBJECT_PATH: {
      int p = _kest_align_value(*pos, 4);
      uint32_t len = _kest_unpack_uint32(byte_order, const_data_at(str, p));
      *pos = p + 4 + (int)len + 1;
      break;
    }
    // The 2 covers the length byte in front and the NUL behind. Signatures are unaligned, so *pos
    // is used as it is.
    case KEST_TYPE_SIGNATURE:
      *pos += _kest_string_get_byte(str, *pos) + 2;
      break;
    default:
      _kest_warn("type %s not a basic type\n", _kest_type_to_string(type));
      break;
  }
}

// Jumps over the elements by the array's byte length without looking at them. With struct elements
// and *pos at 0, a length word of 16 occupies 0 to 3, padding runs to 8 and *pos becomes 24.
void _kest_marshal_skip_array(const KestString *str, int element_type, int byte_order, int *pos) {
  int p = _kest_align_value(*pos, 4);
  uint32_t len = _kest_unpack_uint32(byte_order, const_data_at(str, p));
  p += 4;
  int alignment = _kest_type_get_alignment(element_type);
  // The padding before the first element is not counted in the length word, and it is present even
  // when the array is empty, so it must be added separately.
  if (alignment > 1)
    p = _kest_align_value(p, alignment);
  *pos = p + (int)len;
}

// Copies the elements in one block in host order and then swaps them in place if the wire order
// differs. The alignment padding goes in even for zero elements, which matches what
// _kest_marshal_skip_array expects of an empty array.
bool _kest_marshal_write_fixed_multi(KestString *str, int insert_at, int element_type, const void *value,
                                     int n_elements, int byte_order, int *pos_after) {
  int size = _kest_type_fixed_size(element_type);
  if (size == 0 || n_elements < 0)
    return false;
  if (insert_at < 0 || insert_at > _kest_string_get_length(str))
    return false;
  const char *elements = *static_cast<const char *const *>(value);
  // The product is formed in 64 bits so that it cannot wrap before the comparison: 300000000
  // elements of 8 bytes give 2400000000, which is refused.
  if ((int64_t)n_elements * size > 0x7FFFFFF0)
    return false;
  int n_bytes = n_elements * size;
  int orig_len = _kest_string_get_length(str);

  int pos = insert_at;
  // pos is passed by address because it has to move past the inserted padding to where the first
  // element goes.
  if (size > 1 && !_kest_string_insert_alignment(str, &pos, size))
    return false;

  if (n_bytes > 0) {
    KestString source;
    _kest_string_init_const_len(&source, elements, n_bytes);
    if (!_kest_string_copy_len(&source, 0, n_bytes, str, pos)) {
      // Takes out the padding inserted above, so that a failed call leaves str as it was.
      _kest_string_delete(str, insert_at, _kest_string_get_length(str) - orig_len);
      return false;
    }
    if (size > 1 && needs_swap(byte_order))
      _kest_swap_array(data_at(str, pos), n_elements, size);
  }
  if (pos_after)
    *pos_after = pos + n_bytes;
  return true;
}

// Turns an opening bracket into the code of its container, so callers can switch on type codes
// alone. Other characters come back unchanged, including closing brackets and the terminating NUL,
// which is returned as 0. The cast keeps bytes above 127 from turning into negative codes.
int _kest_first_type_in_signature_c_str(const char *c_str, int pos) {
  int t = (unsigned char)c_str[pos];
  if (t == KEST_STRUCT_BEGIN_CHAR)
    return KEST_TYPE_STRUCT;
  if (t == KEST_DICT_ENTRY_BEGIN_CHAR)
    return KEST_TYPE_DICT_ENTRY;
  return t;
}

int _kest_first_type_in_signature(const KestString *str, int pos) {
  return _kest_first_type_in_signature_c_str(_kest_string_get_const_data(str), pos);
}

// A container aligns like its first part or by rule: a variant starts with its signature's length
// byte, hence 1; an array starts with a 32-bit length, hence 4; structs and dict entries start on
// 8 whatever they contain. The result 0 also serves kest_type_is_valid as the mark of an unknown
// code, so a new type must be added here to count as valid.
int _kest_type_get_alignment(int typecode) {
  switch (typecode) {
    case KEST_TYPE_BYTE:
    case KEST_TYPE_VARIANT:
    case KEST_TYPE_SIGNATURE:
      return 1;
    case KEST_TYPE_INT16:
    case KEST_TYPE_UINT16:
      return 2;
    case KEST_TYPE_BOOLEAN:
    case KEST_TYPE_INT32:
    case KEST_TYPE_UINT32:
    case KEST_TYPE_UNIX_FD:
    case KEST_TYPE_STRING:
    case KEST_TYPE_OBJECT_PATH:
    case KEST_TYPE_ARRAY:
      return 4;
    case KEST_TYPE_INT64:
    case KEST_TYPE_UINT64:
    case KEST_TYPE_DOUBLE:
    case KEST_TYPE_STRUCT:
    case KEST_TYPE_DICT_ENTRY:
      return 8;
    default:
      return 0;
  }
}

// Returns string literals and never null, so the result can go straight into a warning and must
// not be freed. Brackets have their own names, distinct from those of the struct and dict entry
// types.
const char *_kest_type_to_string(int typecode) {
  switch (typecode) {
    case KEST_TYPE_INVALID:
      return "invalid";
    case KEST_TYPE_BYTE:
      return "byte";
    case KEST_TYPE_BOOLEAN:
      return "boolean";
    case KEST_TYPE_INT16:
      return "int16";
    case KEST_TYPE_UINT16:
      return "uint16";
    case KEST_TYPE_INT32:
      return "int32";
    case KEST_TYPE_UINT32:
      return "uint32";
    case KEST_TYPE_INT64:
      return "int64";
    case KEST_TYPE_UINT64:
      return "uint64";
    case KEST_TYPE_DOUBLE:
      return "double";
    case KEST_TYPE_STRING:
      return "string";
    case KEST_TYPE_OBJECT_PATH:
      return "object_path";
    case KEST_TYPE_SIGNATURE:
      return "signature";
    case KEST_TYPE_UNIX_FD:
      return "unix_fd";
    case KEST_TYPE_ARRAY:
      return "array";
    case KEST_TYPE_VARIANT:
      return "variant";
    case KEST_TYPE_STRUCT:
      return "struct";
    case KEST_TYPE_DICT_ENTRY:
      return "dict_entry";
    case KEST_STRUCT_BEGIN_CHAR:
      return "begin_struct";
    case KEST_STRUCT_END_CHAR:
      return "end_struct";
    case KEST_DICT_ENTRY_BEGIN_CHAR:
      return "begin_dict_entry";
    case KEST_DICT_ENTRY_END_CHAR:
      return "end_dict_entry";
    default:
      return "unknown";
  }
}

// Bracket characters and KEST_TYPE_INVALID have no alignment and are therefore not valid types.
kest_bool_t kest_type_is_valid(int typecode) {
  return _kest_type_get_alignment(typecode) != 0 ? KEST_TRUE : KEST_FALSE;
}

kest_bool_t kest_type_is_basic(int typecode) {
  // KEST_TYPE_INVALID is let through explicitly, since kest_type_is_valid rejects it; the answer
  // for it is then simply false.
  _kest_return_val_if_fail(kest_type_is_valid (typecode) || typecode == KEST_TYPE_INVALID, KEST_FALSE);
  return is_basic(typecode) ? KEST_TRUE : KEST_FALSE;
}

kest_bool_t kest_type_is_container(int typecode) {
  _kest_return_val_if_fail(kest_type_is_valid (typecode) || typecode == KEST_TYPE_INVALID, KEST_FALSE);
  switch (typecode) {
    case KEST_TYPE_ARRAY:
    case KEST_TYPE_VARIANT:
    case KEST_TYPE_STRUCT:
    case KEST_TYPE_DICT_ENTRY:
      return KEST_TRUE;
    default:
      return KEST_FALSE;
  }
}

// Text types are basic but not fixed, because their size depends on their content.
kest_bool_t kest_type_is_fixed(int typecode) {
  _kest_return_val_if_fail(kest_type_is_valid (typecode) || typecode == KEST_TYPE_INVALID, KEST_FALSE);
  return _kest_type_fixed_size(typecode) != 0 ? KEST_TRUE : KEST_FALSE;
}
