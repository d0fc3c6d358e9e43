// The message header: the fixed 16 bytes, the array of (code, variant)
// header fields and the NUL padding to a multiple of 8, held in one
// KestString together with a cache of where each field's value lies.
// Also the conversion of marshalled values between byte orders.
#ifndef KEST_HEADER_H
#define KEST_HEADER_H

#include <cstdint>

#include "kest/kest-protocol.h"
#include "kest/wire/marshal-basic.h"
#include "kest/foundation/string-buffer.h"
#include "kest/wire/validate.h"

// Offsets in the fixed part of the header.
inline constexpr int KEST_HEADER_BYTE_ORDER_OFFSET = 0;
inline constexpr int KEST_HEADER_TYPE_OFFSET = 1;
inline constexpr int KEST_HEADER_FLAGS_OFFSET = 2;
inline constexpr int KEST_HEADER_VERSION_OFFSET = 3;
inline constexpr int KEST_HEADER_BODY_LENGTH_OFFSET = 4;
inline constexpr int KEST_HEADER_SERIAL_OFFSET = 8;
inline constexpr int KEST_HEADER_FIELDS_ARRAY_LENGTH_OFFSET = 12;
// The first header field; also the length of the fixed part.
inline constexpr int KEST_HEADER_FIELDS_ARRAY_OFFSET = 16;
// Positions in the header signature of the field array and its element.
inline constexpr int KEST_HEADER_FIELDS_ARRAY_SIGNATURE_OFFSET = 6;
inline constexpr int KEST_HEADER_FIELDS_ARRAY_ELEMENT_SIGNATURE_OFFSET = 7;

// Cache entries that are not a position.
inline constexpr int KEST_HEADER_FIELD_VALUE_UNKNOWN = -1;
inline constexpr int KEST_HEADER_FIELD_VALUE_NONEXISTENT = -2;

struct KestHeaderField {
  // Position in data of the value inside the field's variant, or one of
  // the two markers above.
  int value_pos;
};

struct KestHeader {
  KestString data;
  KestHeaderField fields[KEST_HEADER_FIELD_LAST + 1];
  // NUL bytes at the end of data (0-7).
  uint32_t padding : 3;
};

struct HeaderFieldType {
  unsigned char code;
  unsigned char type;
};

// The required type of each known field code, indexed by code.
extern const HeaderFieldType _kest_header_field_types[KEST_HEADER_FIELD_LAST + 1];

// "yyyyuua(yv)" and the two names reserved for a connection's own
// messages.  Their lengths count the terminating NUL.
extern const KestString _kest_header_signature_str;
extern const KestString _kest_local_interface_str;
extern const KestString _kest_local_path_str;

bool _kest_header_init(KestHeader *header);
// The same with room for `size` bytes of data.
bool _kest_header_init_sized(KestHeader *header, int size);
// The same with its data in storage the caller keeps for the header's life
// (see _kest_string_init_borrowed); cannot fail.
void _kest_header_init_borrowed(KestHeader *header, void *storage, int storage_size);
// Empties the data and forgets the cache.
void _kest_header_reinit(KestHeader *header);
void _kest_header_free(KestHeader *header);

// Builds a header with no body and serial 0 in an empty header; each name
// may be null.  On failure the header is left empty.
bool _kest_header_create(KestHeader *header, int byte_order, int message_type, const char *destination,
                         const char *path, const char *interface, const char *member, const char *error_name);
// dest (uninitialised storage) receives a copy with serial 0.
bool _kest_header_copy(const KestHeader *header, KestHeader *dest);

inline int _kest_header_get_byte_order(const KestHeader *header) {
  return _kest_string_get_byte(&header->data, KEST_HEADER_BYTE_ORDER_OFFSET);
}
inline int _kest_header_get_message_type(const KestHeader *header) {
  return _kest_string_get_byte(&header->data, KEST_HEADER_TYPE_OFFSET);
}
inline void _kest_header_set_serial(KestHeader *header, uint32_t serial) {
  _kest_marshal_set_uint32(&header->data, KEST_HEADER_SERIAL_OFFSET, serial, _kest_header_get_byte_order(header));
}
inline uint32_t _kest_header_get_serial(const KestHeader *header) {
  return _kest_marshal_read_uint32(&header->data, KEST_HEADER_SERIAL_OFFSET, _kest_header_get_byte_order(header),
                                   nullptr);
}
void _kest_header_update_lengths(KestHeader *header, int body_len);
void _kest_header_toggle_flag(KestHeader *header, uint32_t flag, bool value);
inline bool _kest_header_get_flag(const KestHeader *header, uint32_t flag) {
  return (_kest_string_get_byte(&header->data, KEST_HEADER_FLAGS_OFFSET) & flag) != 0;
}

// False when the field is absent; otherwise reads its value (strings come
// back as pointers into the header).
bool _kest_header_get_field_basic(KestHeader *header, int field, int type, void *value);
// The text of a string or object-path field, or null when the field is
// absent: what _kest_header_get_field_basic reads for those types, read
// directly through the position cache.
const char *_kest_header_get_string_field_uncached(KestHeader *header, int field);
inline const char *_kest_header_get_string_field(KestHeader *header, int field) {
  int pos = header->fields[field].value_pos;
  if (pos < 0)
    return pos == KEST_HEADER_FIELD_VALUE_NONEXISTENT ? nullptr
                                                      : _kest_header_get_string_field_uncached(header, field);
  // The length word is 4-aligned; the text follows it.
  return _kest_string_get_const_data(&header->data) + ((pos + 3) & ~3) + 4;
}
// The value of a 32-bit field, or 0 when the field is absent: what
// _kest_header_get_field_basic reads for that type, read directly through
// the position cache.
uint32_t _kest_header_get_uint32_field_uncached(KestHeader *header, int field);
inline uint32_t _kest_header_get_uint32_field(KestHeader *header, int field) {
  int pos = header->fields[field].value_pos;
  if (pos < 0)
    return pos == KEST_HEADER_FIELD_VALUE_NONEXISTENT ? 0 : _kest_header_get_uint32_field_uncached(header, field);
  const char *data = _kest_string_get_const_data(&header->data);
  uint32_t value;
  __builtin_memcpy(&value, data + ((pos + 3) & ~3), 4);
  return data[KEST_HEADER_BYTE_ORDER_OFFSET] == KEST_HOST_BYTE_ORDER ? value : __builtin_bswap32(value);
}
// Where the field's value lies (a string's length word, a signature's
// length byte).
bool _kest_header_get_field_raw(KestHeader *header, int field, const KestString **str, int *pos);
// Replaces the field's value or appends the field.  On failure the
// header is unchanged.
bool _kest_header_set_field_basic(KestHeader *header, int field, int type, const void *value);
// Removes the field if present.  On failure the header is unchanged.
bool _kest_header_delete_field(KestHeader *header, int field);

// A string field laid out once for appending to many headers (the name a
// connection's messages carry as their sender): the struct's code,
// variant signature and length word (in the host's order), the text, its
// NUL and the NUL padding to 8, in `size` bytes after the struct.
struct KestPreparedField {
  int size;  // a multiple of 8
  int padding;  // NULs after the text's own
};
// Null when memory runs out or the text is longer than a bus name.
KestPreparedField *_kest_header_prepare_string_field(int field, const char *text);
void _kest_header_prepared_field_free(KestPreparedField *prepared);
inline const unsigned char *_kest_header_prepared_field_bytes(const KestPreparedField *prepared) {
  return reinterpret_cast<const unsigned char *>(prepared + 1);
}
inline int _kest_header_prepared_field_code(const KestPreparedField *prepared) {
  return _kest_header_prepared_field_bytes(prepared)[0];
}
inline const char *_kest_header_prepared_field_text(const KestPreparedField *prepared) {
  return reinterpret_cast<const char *>(_kest_header_prepared_field_bytes(prepared)) + 8;
}
// _kest_header_append_string_field for a prepared field: one copy of its
// bytes, with the length word converted for a header in the other order.
bool _kest_header_append_prepared_field(KestHeader *header, const KestPreparedField *prepared, bool *handled);
// Appends a string field that the cache knows to be absent, laid out as
// a prepared field and copied: the same bytes, cache entry and padding as
// _kest_header_set_field_basic.  Sets *handled when it did the work (and
// returns its result: false only when memory runs out, with the header
// unchanged); leaves it clear, and the header untouched, when the general
// path must do it (the field present or unknown, text longer than a bus
// name).
bool _kest_header_append_string_field(KestHeader *header, int field, const char *text, bool *handled);

// Inspects the first 16 bytes of a candidate message at start (8-aligned)
// of str, with len bytes available there.  Returns whether the whole
// message is present; *validity reports a defect of the fixed part.
bool _kest_header_have_message_untrusted(int max_message_length, KestValidity *validity, int *byte_order,
                                         int *fields_array_len, int *header_len, int *body_len,
                                         const KestString *str, int start, int len);
// Room that a load reserves behind the header: a short field (a sender's
// unique name) with its alignment and the padding.
inline constexpr int KEST_HEADER_LOADED_ROOM = 64;
// Copies the header_len bytes at start into the empty header and, unless
// the data is trusted, validates them.  On failure the header is empty.
bool _kest_header_load(KestHeader *header, KestValidationMode mode, KestValidity *validity, int byte_order,
                       int fields_array_len, int header_len, int body_len, const KestString *str, int start,
                       int len);

// Converts the header to new_order.
void _kest_header_byteswap(KestHeader *header, int new_order);
// Converts, in place, every value that the signature describes from one
// byte order to the other.  The values must have been validated.
void _kest_marshal_byteswap(const KestString *signature, int signature_start, int old_byte_order,
                            int new_byte_order, KestString *value_str, int value_pos);

#endif
