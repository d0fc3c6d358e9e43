// KestString: a growable byte buffer.  It holds any bytes (NUL included),
// always keeps a NUL after the last byte, keeps its data 8-byte aligned so
// that marshalled 8-byte values can be stored in place, and reports every
// failure to grow (out of memory, or beyond the maximum length) as a false
// result with the string left as it was.
//
// Positions and lengths are 32-bit signed byte counts.  Callers keep
// positions inside the string; the operations do not check them.
#ifndef KEST_STRING_BUFFER_H
#define KEST_STRING_BUFFER_H

#include <stdarg.h>
#include <stdint.h>

#include "kest/kest-macros.h"

// The declared layout; the fields are private and read only through the
// functions below (which view the same storage as KestRealString).
struct KestString {
  void *dummy1;
  int dummy2;
  int dummy3;
  unsigned int dummy_bit1 : 1;
  unsigned int dummy_bit2 : 1;
  unsigned int dummy_bit3 : 1;
  unsigned int dummy_bits : 3;
  unsigned int dummy_bit4 : 1;
};

// The implementation's view of a KestString.
struct KestRealString {
  unsigned char *str;             // first data byte; 8-byte aligned when owned
  int len;                        // bytes, not counting the trailing NUL
  int allocated;                  // bytes allocated from the block start
  unsigned int constant : 1;      // data owned elsewhere; never changed or freed
  unsigned int locked : 1;        // set together with constant
  unsigned int invalid : 1;       // set by _kest_string_free
  unsigned int align_offset : 3;  // block start to str, 0-7
  unsigned int borrowed : 1;      // data in storage its owner keeps; never freed
};

static_assert(sizeof(KestRealString) == sizeof(KestString), "KestRealString must overlay KestString");
static_assert(alignof(KestRealString) == alignof(KestString), "KestRealString must overlay KestString");

// The largest length a string can have: INT32_MAX minus the 8 bytes of
// allocation padding (trailing NUL plus up to 7 bytes of alignment shift).
inline constexpr int _KEST_STRING_MAX_LENGTH = 0x7FFFFFF7;

// Initialiser of a constant string over a string literal.  Unlike
// _kest_string_init_const, the length counts the literal's terminating NUL,
// so comparing such a string including its NUL matches only the exact text.
#define _KEST_STRING_STATIC_INIT(literal) \
  { const_cast<char *>(literal), (int)sizeof(literal), (int)sizeof(literal) + 8, 1, 1, 0, 0, 0 }

// Defines a constant KestString named `name` over `literal` (see above).
// For external linkage, declare it `extern const KestString name;` first.
#define _KEST_STRING_DEFINE_STATIC(name, literal) const KestString name = _KEST_STRING_STATIC_INIT(literal)

inline KestRealString *_kest_string_real(KestString *str) { return reinterpret_cast<KestRealString *>(str); }
inline const KestRealString *_kest_string_real(const KestString *str) {
  return reinterpret_cast<const KestRealString *>(str);
}

// Construction and release.
bool _kest_string_init(KestString *str);
// Room for allocate_size bytes before the first reallocation.
bool _kest_string_init_preallocated(KestString *str, int allocate_size);
// An empty string whose data lives in `storage` (8-byte aligned,
// storage_size >= 8 bytes), which the caller keeps for the string's whole
// life.  The string writes there until it needs more room; then it moves to
// an allocated block like any other.  The storage is never freed, and a
// string in it is never handed over whole (stealing copies it out, moving
// it copies the bytes).
void _kest_string_init_borrowed(KestString *str, void *storage, int storage_size);
// A constant string over bytes owned by the caller (length from strlen).
void _kest_string_init_const(KestString *str, const char *value);
void _kest_string_init_const_len(KestString *str, const char *value, int len);
// Nothing for a constant string.  Safe to call again on a freed string.
void _kest_string_free(KestString *str);
// Gives back the allocation beyond len + 8 bytes when it exceeds max_waste.
bool _kest_string_compact(KestString *str, int max_waste);

// Accessors.
inline int _kest_string_get_length(const KestString *str) { return _kest_string_real(str)->len; }
inline char *_kest_string_get_data(KestString *str) { return reinterpret_cast<char *>(_kest_string_real(str)->str); }
inline const char *_kest_string_get_const_data(const KestString *str) {
  return reinterpret_cast<const char *>(_kest_string_real(str)->str);
}
inline unsigned char _kest_string_get_byte(const KestString *str, int i) { return _kest_string_real(str)->str[i]; }
inline void _kest_string_set_byte(KestString *str, int i, unsigned char byte) { _kest_string_real(str)->str[i] = byte; }
// Pointer to the data at start; len states how many bytes the caller touches.
char *_kest_string_get_data_len(KestString *str, int start, int len);
const char *_kest_string_get_const_data_len(const KestString *str, int start, int len);

// Length changes.  New bytes are uninitialised apart from the trailing NUL.
// The inline forms handle a length that fits in the allocation; the
// _grow functions do everything else (growing, and refusing what is out
// of range).
bool _kest_string_set_length_grow(KestString *str, int length);
bool _kest_string_lengthen_grow(KestString *str, int additional_length);
bool _kest_string_alloc_space_grow(KestString *str, int extra_bytes);
// Bytes that fit behind the current length without reallocating: the
// allocation keeps 8 bytes for the trailing NUL and the alignment shift.
inline int _kest_string_room(const KestRealString *r) { return r->allocated - 8 - r->len; }
inline bool _kest_string_set_length(KestString *str, int length) {
  KestRealString *r = _kest_string_real(str);
  if (length < 0 || length > r->allocated - 8)
    return _kest_string_set_length_grow(str, length);
  r->len = length;
  r->str[length] = '\0';
  return true;
}
inline bool _kest_string_lengthen(KestString *str, int additional_length) {
  KestRealString *r = _kest_string_real(str);
  if (additional_length < 0 || additional_length > _kest_string_room(r))
    return _kest_string_lengthen_grow(str, additional_length);
  r->len += additional_length;
  r->str[r->len] = '\0';
  return true;
}
inline void _kest_string_shorten(KestString *str, int length_to_remove) {
  KestRealString *r = _kest_string_real(str);
  _kest_string_set_length(str, r->len - length_to_remove);
}
// Makes room for extra_bytes more bytes without changing the content.
inline bool _kest_string_alloc_space(KestString *str, int extra_bytes) {
  if (extra_bytes >= 0 && extra_bytes <= _kest_string_room(_kest_string_real(str)))
    return true;
  return _kest_string_alloc_space_grow(str, extra_bytes);
}
// Appends NUL bytes up to the next multiple of alignment (1-8).
bool _kest_string_align_length(KestString *str, int alignment);

// Appending and inserting.
bool _kest_string_append(KestString *str, const char *buffer);
bool _kest_string_append_len(KestString *str, const char *buffer, int len);
bool _kest_string_append_byte(KestString *str, unsigned char byte);
bool _kest_string_append_printf(KestString *str, const char *format, ...) KEST_GNUC_PRINTF(2, 3);
bool _kest_string_append_printf_valist(KestString *str, const char *format, va_list args) KEST_GNUC_PRINTF(2, 0);
bool _kest_string_insert_bytes(KestString *str, int i, int n_bytes, unsigned char byte);
bool _kest_string_insert_byte(KestString *str, int i, unsigned char byte);
// Insert the given bytes at insert_at rounded up to a multiple of their
// size, with NUL padding in between.
bool _kest_string_insert_2_aligned(KestString *str, int insert_at, const unsigned char octets[2]);
bool _kest_string_insert_4_aligned(KestString *str, int insert_at, const unsigned char octets[4]);
bool _kest_string_insert_8_aligned(KestString *str, int insert_at, const unsigned char octets[8]);
// Inserts NUL padding at *insert_at up to the next multiple of alignment
// (1-8) and moves *insert_at to the aligned position.
bool _kest_string_insert_alignment(KestString *str, int *insert_at, int alignment);

// Moving, copying and deleting.  Source and destination may be the same
// string.
bool _kest_string_copy_len(const KestString *source, int start, int len, KestString *dest, int insert_at);
bool _kest_string_copy(const KestString *source, int start, KestString *dest, int insert_at);
// Moving all of a string into an empty one exchanges their buffers (when
// neither is in borrowed storage).
bool _kest_string_move_len(KestString *source, int start, int len, KestString *dest, int insert_at);
bool _kest_string_move(KestString *source, int start, KestString *dest, int insert_at);
// Replaces dest[replace_at, replace_at + replace_len) by source[start, start + len).
bool _kest_string_replace_len(const KestString *source, int start, int len, KestString *dest, int replace_at,
                              int replace_len);
void _kest_string_delete(KestString *str, int start, int len);
// Hands over the buffer (release it with kest_free) and leaves str empty.
bool _kest_string_steal_data(KestString *str, char **data_return);
// A newly allocated copy of the bytes and the trailing NUL.
bool _kest_string_copy_data(const KestString *str, char **data_return);
// The caller guarantees room for the length (plus one for the NUL).
void _kest_string_copy_to_buffer(const KestString *str, char *buffer, int avail_len);
void _kest_string_copy_to_buffer_with_nul(const KestString *str, char *buffer, int avail_len);
// Overwrites the whole allocated block with zeros (for secrets).
void _kest_string_zero(KestString *str);

// Searching and scanning.  A position equal to the length means "not
// found"; out-pointers may be null.
bool _kest_string_find_to(const KestString *str, int start, int end, const char *substr, int *found);
bool _kest_string_find(const KestString *str, int start, const char *substr, int *found);
// "\r\n" has length 2, a lone "\r" or a "\n" length 1.
bool _kest_string_find_eol(const KestString *str, int start, int *found, int *found_len);
// First space or tab.
bool _kest_string_find_blank(const KestString *str, int start, int *found);
// Searches start - 1 down to 0; *found is -1 when absent.
bool _kest_string_find_byte_backward(const KestString *str, int start, unsigned char byte, int *found);
void _kest_string_skip_blank(const KestString *str, int start, int *end);
void _kest_string_skip_white(const KestString *str, int start, int *end);
void _kest_string_skip_white_reverse(const KestString *str, int end, int *start);
void _kest_string_chop_white(KestString *str);
// Moves the first line of source into dest (emptied first), without its
// terminator.  Fails on an empty source.
bool _kest_string_pop_line(KestString *source, KestString *dest);
// Moves what follows the first `byte` into tail and cuts source before it.
bool _kest_string_split_on_byte(KestString *source, unsigned char byte, KestString *tail);

// Comparing.
bool _kest_string_equal(const KestString *a, const KestString *b);
bool _kest_string_equal_len(const KestString *a, const KestString *b, int len);
bool _kest_string_equal_substring(const KestString *a, int a_start, int a_len, const KestString *b, int b_start);
bool _kest_string_equal_c_str(const KestString *a, const char *c_str);
bool _kest_string_starts_with_c_str(const KestString *a, const char *c_str);
bool _kest_string_ends_with_c_str(const KestString *a, const char *c_str);

// Encoding and character classes.
bool _kest_string_append_byte_as_hex(KestString *str, unsigned char byte);
bool _kest_string_hex_encode(const KestString *source, int start, KestString *dest, int insert_at);
// Decodes hexadecimal digits from start up to the first other byte; the
// stop position goes to *end_return.  Fails only when memory runs out.
bool _kest_string_hex_decode(const KestString *source, int start, int *end_return, KestString *dest, int insert_at);
bool _kest_string_validate_ascii(const KestString *str, int start, int len);
bool _kest_string_validate_nul(const KestString *str, int start, int len);
bool _kest_string_validate_utf8(const KestString *str, int start, int len);
void _kest_string_tolower_ascii(KestString *str, int start, int len);
void _kest_string_toupper_ascii(KestString *str, int start, int len);

// Numbers.  Parsing uses strtol/strtoul in automatic base.
bool _kest_string_append_int(KestString *str, long value);
bool _kest_string_append_uint(KestString *str, unsigned long value);
bool _kest_string_parse_int(const KestString *str, int start, long *value_return, int *end_return);
bool _kest_string_parse_uint(const KestString *str, int start, unsigned long *value_return, int *end_return);

#endif
