// The message header: building, editing, loading received headers and
// converting between byte orders.
#include "kest/wire/header.h"

#include <string.h>

#include "kest/foundation/memory-internal.h"
#include "kest/wire/marshal-basic.h"
#include "kest/wire/marshal-recursive.h"

_KEST_STRING_DEFINE_STATIC(_kest_header_signature_str, "yyyyuua(yv)");
_KEST_STRING_DEFINE_STATIC(_kest_local_interface_str, "org.ostrel.Kest.Local");
_KEST_STRING_DEFINE_STATIC(_kest_local_path_str, "/org/ostrel/Kest/Local");

const HeaderFieldType _kest_header_field_types[KEST_HEADER_FIELD_LAST + 1] = {
    {KEST_HEADER_FIELD_INVALID, KEST_TYPE_INVALID},
    {KEST_HEADER_FIELD_PATH, KEST_TYPE_OBJECT_PATH},
    {KEST_HEADER_FIELD_INTERFACE, KEST_TYPE_STRING},
    {KEST_HEADER_FIELD_MEMBER, KEST_TYPE_STRING},
    {KEST_HEADER_FIELD_ERROR_NAME, KEST_TYPE_STRING},
    {KEST_HEADER_FIELD_REPLY_SERIAL, KEST_TYPE_UINT32},
    {KEST_HEADER_FIELD_DESTINATION, KEST_TYPE_STRING},
    {KEST_HEADER_FIELD_SENDER, KEST_TYPE_STRING},
    {KEST_HEADER_FIELD_SIGNATURE, KEST_TYPE_SIGNATURE},
    {KEST_HEADER_FIELD_UNIX_FDS, KEST_TYPE_UINT32},
};

namespace {

// Largest padding: room for it is reserved before every edit that can
// change the header's length, so that re-padding afterwards cannot fail.
constexpr int kMaxPadding = 7;

// One-letter signatures of the field types, for the variants.
const char *type_signature(int type) {
  switch (type) {
    case KEST_TYPE_OBJECT_PATH: return KEST_TYPE_OBJECT_PATH_AS_STRING;
    case KEST_TYPE_STRING: return KEST_TYPE_STRING_AS_STRING;
    case KEST_TYPE_UINT32: return KEST_TYPE_UINT32_AS_STRING;
    case KEST_TYPE_SIGNATURE: return KEST_TYPE_SIGNATURE_AS_STRING;
    default: return nullptr;
  }
}

void invalidate_cache(KestHeader *header) {
  for (KestHeaderField &f : header->fields)
    f.value_pos = KEST_HEADER_FIELD_VALUE_UNKNOWN;
}

// Zeroes n (0-7) bytes with at most three fixed-size stores, cheaper than a
// call to memset (which a plain loop becomes).
void zero_padding_bytes(unsigned char *d, int n) {
  if (n & 4) {
    uint32_t zero = 0;
    memcpy(d, &zero, 4);
    d += 4;
  }
  if (n & 2) {
    uint16_t zero = 0;
    memcpy(d, &zero, 2);
    d += 2;
  }
  if (n & 1)
    *d = 0;
}

// Grows the padding to its maximum, with NUL bytes.
bool reserve_padding(KestHeader *header) {
  int len = _kest_string_get_length(&header->data);
  int extra = kMaxPadding - int(header->padding);
  if (!_kest_string_lengthen(&header->data, extra))
    return false;
  memset(_kest_string_get_data(&header->data) + len, 0, size_t(extra));
  header->padding = kMaxPadding;
  return true;
}

// Cuts the padding off and pads again to a multiple of 8.  Cannot fail
// after reserve_padding: the room is there.
void correct_padding(KestHeader *header) {
  int unpadded = _kest_string_get_length(&header->data) - int(header->padding);
  int padded = _kest_align_value(unpadded, 8);
  if (!_kest_string_set_length(&header->data, padded)) {
    _kest_string_set_length(&header->data, unpadded);
    header->padding = 0;
    return;
  }
  zero_padding_bytes(reinterpret_cast<unsigned char *>(_kest_string_get_data(&header->data)) + unpadded,
                     padded - unpadded);
  header->padding = uint32_t(padded - unpadded);
}

// A reader over the whole header, positioned on the field array.
void reader_on_fields_array(const KestHeader *header, KestTypeReader *reader) {
  _kest_type_reader_init(reader, _kest_header_get_byte_order(header), &_kest_header_signature_str,
                         KEST_HEADER_FIELDS_ARRAY_SIGNATURE_OFFSET, &header->data,
                         KEST_HEADER_FIELDS_ARRAY_LENGTH_OFFSET);
}

// Reads the code of the field struct at the array reader's position and
// positions *value on the variant's value.
int read_field(const KestTypeReader *array, KestTypeReader *value) {
  KestTypeReader sub;
  _kest_type_reader_recurse(array, &sub);
  unsigned char code = 0;
  _kest_type_reader_read_basic(&sub, &code);
  _kest_type_reader_next(&sub);
  _kest_type_reader_recurse(&sub, value);
  return code;
}

// Walks the field array of a header whose layout is sound (built here or
// validated) straight over the bytes, for the usual case of variants that
// hold one basic value.
struct FieldCursor {
  const unsigned char *data;
  int byte_order;
  int pos;  // start of the next field struct
  int end;  // end of the array
};

void field_cursor_init(const KestHeader *header, FieldCursor *cursor) {
  cursor->data = reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(&header->data));
  cursor->byte_order = _kest_header_get_byte_order(header);
  cursor->pos = KEST_HEADER_FIELDS_ARRAY_OFFSET;
  cursor->end = KEST_HEADER_FIELDS_ARRAY_OFFSET +
                int(_kest_marshal_read_uint32(&header->data, KEST_HEADER_FIELDS_ARRAY_LENGTH_OFFSET,
                                              cursor->byte_order, nullptr));
}

enum class FieldStep { kField, kEnd, kNotSimple };

// Reads the next field's code, its value's type and position.  kNotSimple
// (with *code set) when its variant holds anything but one basic value:
// the caller goes the long way then.
FieldStep field_cursor_next(FieldCursor *cursor, int *code, int *type, int *value_pos) {
  if (cursor->pos >= cursor->end)
    return FieldStep::kEnd;
  const unsigned char *field = cursor->data + cursor->pos;
  *code = field[0];
  if (field[1] != 1)
    return FieldStep::kNotSimple;
  int t = field[2];
  int pos = cursor->pos + 4;
  int size;
  switch (t) {
    case KEST_TYPE_STRING:
    case KEST_TYPE_OBJECT_PATH:
      size = 4 + int(_kest_unpack_uint32(cursor->byte_order, cursor->data + pos)) + 1;
      break;
    case KEST_TYPE_SIGNATURE:
      size = 1 + cursor->data[pos] + 1;
      break;
    case KEST_TYPE_BYTE:
      size = 1;
      break;
    case KEST_TYPE_INT16:
    case KEST_TYPE_UINT16:
      size = 2;
      break;
    case KEST_TYPE_BOOLEAN:
    case KEST_TYPE_INT32:
    case KEST_TYPE_UINT32:
    case KEST_TYPE_UNIX_FD:
      size = 4;
      break;
    case KEST_TYPE_INT64:
    case KEST_TYPE_UINT64:
    case KEST_TYPE_DOUBLE:
      pos += 4;
      size = 8;
      break;
    default:
      return FieldStep::kNotSimple;
  }
  *type = t;
  *value_pos = pos;
  cursor->pos = _kest_align_value(pos + size, 8);
  return FieldStep::kField;
}

void rebuild_cache(KestHeader *header) {
  for (KestHeaderField &f : header->fields)
    f.value_pos = KEST_HEADER_FIELD_VALUE_NONEXISTENT;

  FieldCursor cursor;
  field_cursor_init(header, &cursor);
  int code, type, pos;
  FieldStep step;
  while ((step = field_cursor_next(&cursor, &code, &type, &pos)) == FieldStep::kField) {
    if (code <= KEST_HEADER_FIELD_LAST)
      header->fields[code].value_pos = pos;
  }
  if (step == FieldStep::kEnd)
    return;

  for (KestHeaderField &f : header->fields)
    f.value_pos = KEST_HEADER_FIELD_VALUE_NONEXISTENT;
  KestTypeReader root, array;
  reader_on_fields_array(header, &root);
  _kest_type_reader_recurse(&root, &array);
  while (_kest_type_reader_get_current_type(&array) != KEST_TYPE_INVALID) {
    KestTypeReader value;
    int code = read_field(&array, &value);
    if (code <= KEST_HEADER_FIELD_LAST)
      header->fields[code].value_pos = _kest_type_reader_get_value_pos(&value);
    _kest_type_reader_next(&array);
  }
}

bool field_exists(KestHeader *header, int field) {
  if (header->fields[field].value_pos == KEST_HEADER_FIELD_VALUE_UNKNOWN)
    rebuild_cache(header);
  return header->fields[field].value_pos != KEST_HEADER_FIELD_VALUE_NONEXISTENT;
}

// Positions *field_reader on the field's struct (in the array) and
// *value_reader on its value; *realign_root rests on the field array.
bool find_field_for_modification(const KestHeader *header, int field, KestTypeReader *realign_root,
                                 KestTypeReader *field_reader, KestTypeReader *value_reader) {
  reader_on_fields_array(header, realign_root);
  _kest_type_reader_recurse(realign_root, field_reader);
  while (_kest_type_reader_get_current_type(field_reader) != KEST_TYPE_INVALID) {
    if (read_field(field_reader, value_reader) == field)
      return true;
    _kest_type_reader_next(field_reader);
  }
  return false;
}

// Writes one (code, variant) struct into an array writer.
bool write_field(KestTypeWriter *array, int field, int type, const void *value) {
  KestTypeWriter strct, variant;
  unsigned char code = (unsigned char)field;
  KestString contained;
  _kest_string_init_const(&contained, type_signature(type));
  return _kest_type_writer_recurse(array, KEST_TYPE_STRUCT, nullptr, 0, &strct) &&
         _kest_type_writer_write_basic(&strct, KEST_TYPE_BYTE, &code) &&
         _kest_type_writer_recurse(&strct, KEST_TYPE_VARIANT, &contained, 0, &variant) &&
         _kest_type_writer_write_basic(&variant, type, value) && _kest_type_writer_unrecurse(&strct, &variant) &&
         _kest_type_writer_unrecurse(array, &strct);
}

// Appends a field of type type to the end of the array: a struct on 8 of
// code, variant signature "1 t NUL" and the value at +4.  Sets *handled
// when it did the work (and returns its result).
bool append_field(KestHeader *header, int field, int type, const void *value, bool *handled) {
  int byte_order = _kest_header_get_byte_order(header);
  int array_end = KEST_HEADER_FIELDS_ARRAY_OFFSET +
                  int(_kest_marshal_read_uint32(&header->data, KEST_HEADER_FIELDS_ARRAY_LENGTH_OFFSET, byte_order, nullptr));
  int data_len = _kest_string_get_length(&header->data);
  const char *text = nullptr;
  size_t text_len = 0;
  int value_size;
  if (type == KEST_TYPE_UINT32) {
    value_size = 4;
  } else {
    text = *static_cast<const char *const *>(value);
    const char *data = _kest_string_get_const_data(&header->data);
    // Text inside the header itself could move when it grows.
    if (text >= data && text <= data + data_len)
      return false;
    text_len = strlen(text);
    if (text_len > (type == KEST_TYPE_SIGNATURE ? 255u : 0x7FFFFF00u))
      return false;
    value_size = (type == KEST_TYPE_SIGNATURE ? 1 : 4) + int(text_len) + 1;
  }

  *handled = true;
  int struct_start = _kest_align_value(array_end, 8);
  int64_t new_end = int64_t(struct_start) + 4 + value_size;
  int64_t needed = new_end + kMaxPadding;
  if (needed > _KEST_STRING_MAX_LENGTH ||
      (needed > data_len && !_kest_string_lengthen(&header->data, int(needed - data_len))))
    return false;
  unsigned char *data = reinterpret_cast<unsigned char *>(_kest_string_get_data(&header->data));
  zero_padding_bytes(data + array_end, struct_start - array_end);
  unsigned char *f = data + struct_start;
  f[0] = (unsigned char)field;
  f[1] = 1;
  f[2] = (unsigned char)type;
  f[3] = 0;
  if (type == KEST_TYPE_UINT32) {
    _kest_pack_uint32(*static_cast<const uint32_t *>(value), byte_order, f + 4);
  } else if (type == KEST_TYPE_SIGNATURE) {
    f[4] = (unsigned char)text_len;
    memcpy(f + 5, text, text_len + 1);
  } else {
    _kest_pack_uint32(uint32_t(text_len), byte_order, f + 4);
    memcpy(f + 8, text, text_len + 1);
  }
  _kest_string_set_length(&header->data, int(new_end));
  _kest_marshal_set_uint32(&header->data, KEST_HEADER_FIELDS_ARRAY_LENGTH_OFFSET,
                           uint32_t(new_end - KEST_HEADER_FIELDS_ARRAY_OFFSET), byte_order);
  header->padding = 0;
  correct_padding(header);
  header->fields[field].value_pos = struct_start + 4;
  return true;
}

// Replaces the value of an existing field without moving anything else:
// fixed-size values anywhere, text values only in the last field of the
// array (nothing follows them but the padding).  Sets *handled when it
// did the work (and returns its result); otherwise the general path,
// which realigns the fields after the value, must do it.
bool set_field_in_place(KestHeader *header, int field, int type, const void *value, bool *handled) {
  *handled = false;
  if (header->fields[field].value_pos == KEST_HEADER_FIELD_VALUE_UNKNOWN)
    rebuild_cache(header);
  int pos = header->fields[field].value_pos;
  if (pos == KEST_HEADER_FIELD_VALUE_NONEXISTENT)
    return append_field(header, field, type, value, handled);
  // Every field struct starts on 8: code, variant signature "1 t NUL",
  // value at +4.  The general path keeps the type already in the variant,
  // so only that type is handled here.
  unsigned char *data = reinterpret_cast<unsigned char *>(_kest_string_get_data(&header->data));
  if (pos < KEST_HEADER_FIELDS_ARRAY_OFFSET + 4 || (pos - 4) % 8 != 0 || data[pos - 3] != 1 ||
      data[pos - 2] != type || data[pos - 1] != 0)
    return false;
  int byte_order = _kest_header_get_byte_order(header);

  if (type == KEST_TYPE_UINT32) {
    _kest_marshal_set_uint32(&header->data, pos, *static_cast<const uint32_t *>(value), byte_order);
    *handled = true;
    return true;
  }

  int len_size = type == KEST_TYPE_SIGNATURE ? 1 : 4;
  uint32_t old_len = type == KEST_TYPE_SIGNATURE ? data[pos] : _kest_marshal_read_uint32(&header->data, pos, byte_order, nullptr);
  int array_end = KEST_HEADER_FIELDS_ARRAY_OFFSET +
                  int(_kest_marshal_read_uint32(&header->data, KEST_HEADER_FIELDS_ARRAY_LENGTH_OFFSET, byte_order, nullptr));
  if (uint64_t(pos) + uint64_t(len_size) + old_len + 1 != uint64_t(array_end))
    return false;

  const char *text = *static_cast<const char *const *>(value);
  int data_len = _kest_string_get_length(&header->data);
  // Text inside the header itself could move when it grows.
  if (text >= reinterpret_cast<const char *>(data) && text <= reinterpret_cast<const char *>(data) + data_len)
    return false;
  size_t text_len = strlen(text);
  if (text_len > (type == KEST_TYPE_SIGNATURE ? 255u : 0x7FFFFF00u))
    return false;

  *handled = true;
  int new_end = pos + len_size + int(text_len) + 1;
  // Room for the value and the largest padding, so that nothing can fail
  // once the old value is overwritten.
  if (new_end + kMaxPadding > data_len && !_kest_string_lengthen(&header->data, new_end + kMaxPadding - data_len))
    return false;
  data = reinterpret_cast<unsigned char *>(_kest_string_get_data(&header->data));
  memcpy(data + pos + len_size, text, text_len + 1);
  if (type == KEST_TYPE_SIGNATURE)
    data[pos] = (unsigned char)text_len;
  else
    _kest_marshal_set_uint32(&header->data, pos, uint32_t(text_len), byte_order);
  _kest_string_set_length(&header->data, new_end);
  _kest_marshal_set_uint32(&header->data, KEST_HEADER_FIELDS_ARRAY_LENGTH_OFFSET,
                           uint32_t(new_end - KEST_HEADER_FIELDS_ARRAY_OFFSET), byte_order);
  header->padding = 0;
  correct_padding(header);
  return true;
}

}  // namespace

bool _kest_header_init(KestHeader *header) { return _kest_header_init_sized(header, 32); }

bool _kest_header_init_sized(KestHeader *header, int size) {
  if (!_kest_string_init_preallocated(&header->data, size))
    return false;
  _kest_header_reinit(header);
  return true;
}

void _kest_header_init_borrowed(KestHeader *header, void *storage, int storage_size) {
  _kest_string_init_borrowed(&header->data, storage, storage_size);
  _kest_header_reinit(header);
}

void _kest_header_reinit(KestHeader *header) {
  _kest_string_set_length(&header->data, 0);
  header->padding = 0;
  invalidate_cache(header);
}

void _kest_header_free(KestHeader *header) { _kest_string_free(&header->data); }

bool _kest_header_create(KestHeader *header, int byte_order, int message_type, const char *destination,
                         const char *path, const char *interface, const char *member, const char *error_name) {
  // The fixed part and the string fields are laid out directly: each field
  // is a struct on 8 of code, variant signature "1 t NUL", a 32-bit length,
  // the text and its NUL.
  struct {
    int code;
    int type;
    const char *text;
    size_t len;
  } fields[] = {
      {KEST_HEADER_FIELD_PATH, KEST_TYPE_OBJECT_PATH, path, 0},
      {KEST_HEADER_FIELD_DESTINATION, KEST_TYPE_STRING, destination, 0},
      {KEST_HEADER_FIELD_INTERFACE, KEST_TYPE_STRING, interface, 0},
      {KEST_HEADER_FIELD_MEMBER, KEST_TYPE_STRING, member, 0},
      {KEST_HEADER_FIELD_ERROR_NAME, KEST_TYPE_STRING, error_name, 0},
  };
  int64_t array_end = KEST_HEADER_FIELDS_ARRAY_OFFSET;
  for (auto &f : fields) {
    if (f.text == nullptr)
      continue;
    f.len = strlen(f.text);
    if (f.len > 0x7FFFFFF0u)
      return false;
    array_end = (array_end + 7) / 8 * 8 + 8 + int64_t(f.len) + 1;
  }
  int64_t total = (array_end + 7) / 8 * 8;

  int start = _kest_string_get_length(&header->data) - int(header->padding);
  int64_t grow = start + total - _kest_string_get_length(&header->data);
  if (total > _KEST_STRING_MAX_LENGTH || (grow > 0 && !_kest_string_lengthen(&header->data, int(grow))))
    return false;
  _kest_string_set_length(&header->data, start + int(total));
  unsigned char *base = reinterpret_cast<unsigned char *>(_kest_string_get_data(&header->data)) + start;
  memset(base, 0, size_t(total));
  base[KEST_HEADER_BYTE_ORDER_OFFSET] = (unsigned char)byte_order;
  base[KEST_HEADER_TYPE_OFFSET] = (unsigned char)message_type;
  base[KEST_HEADER_VERSION_OFFSET] = KEST_MAJOR_PROTOCOL_VERSION;
  // The cache is filled as the fields are laid out: every field not
  // written here is absent.
  for (KestHeaderField &f : header->fields)
    f.value_pos = start == 0 ? KEST_HEADER_FIELD_VALUE_NONEXISTENT : KEST_HEADER_FIELD_VALUE_UNKNOWN;
  int pos = KEST_HEADER_FIELDS_ARRAY_OFFSET;
  for (const auto &f : fields) {
    if (f.text == nullptr)
      continue;
    pos = _kest_align_value(pos, 8);
    base[pos] = (unsigned char)f.code;
    base[pos + 1] = 1;
    base[pos + 2] = (unsigned char)f.type;
    _kest_pack_uint32(uint32_t(f.len), byte_order, base + pos + 4);
    memcpy(base + pos + 8, f.text, f.len);
    if (start == 0)
      header->fields[f.code].value_pos = pos + 4;
    pos += 8 + int(f.len) + 1;
  }
  _kest_pack_uint32(uint32_t(pos - KEST_HEADER_FIELDS_ARRAY_OFFSET), byte_order,
                    base + KEST_HEADER_FIELDS_ARRAY_LENGTH_OFFSET);
  header->padding = uint32_t(total - pos);
  return true;
}

bool _kest_header_copy(const KestHeader *header, KestHeader *dest) {
  *dest = *header;
  if (!_kest_string_init_preallocated(&dest->data, _kest_string_get_length(&header->data)))
    return false;
  if (!_kest_string_copy(&header->data, 0, &dest->data, 0)) {
    _kest_string_free(&dest->data);
    return false;
  }
  _kest_header_set_serial(dest, 0);
  return true;
}

void _kest_header_update_lengths(KestHeader *header, int body_len) {
  _kest_marshal_set_uint32(&header->data, KEST_HEADER_BODY_LENGTH_OFFSET, uint32_t(body_len),
                           _kest_header_get_byte_order(header));
}

void _kest_header_toggle_flag(KestHeader *header, uint32_t flag, bool value) {
  unsigned char flags = _kest_string_get_byte(&header->data, KEST_HEADER_FLAGS_OFFSET);
  if (value)
    flags = (unsigned char)(flags | flag);
  else
    flags = (unsigned char)(flags & ~flag);
  _kest_string_set_byte(&header->data, KEST_HEADER_FLAGS_OFFSET, flags);
}

bool _kest_header_get_field_basic(KestHeader *header, int field, int type, void *value) {
  if (field <= KEST_HEADER_FIELD_INVALID || field > KEST_HEADER_FIELD_LAST || !field_exists(header, field))
    return false;
  _kest_marshal_read_basic(&header->data, header->fields[field].value_pos, type, value,
                           _kest_header_get_byte_order(header), nullptr);
  return true;
}

const char *_kest_header_get_string_field_uncached(KestHeader *header, int field) {
  const char *value = nullptr;
  if (!_kest_header_get_field_basic(header, field, KEST_TYPE_STRING, &value))
    return nullptr;
  return value;
}

uint32_t _kest_header_get_uint32_field_uncached(KestHeader *header, int field) {
  uint32_t value = 0;
  if (!_kest_header_get_field_basic(header, field, KEST_TYPE_UINT32, &value))
    return 0;
  return value;
}

bool _kest_header_get_field_raw(KestHeader *header, int field, const KestString **str, int *pos) {
  if (field <= KEST_HEADER_FIELD_INVALID || field > KEST_HEADER_FIELD_LAST || !field_exists(header, field))
    return false;
  if (str != nullptr)
    *str = &header->data;
  if (pos != nullptr)
    *pos = header->fields[field].value_pos;
  return true;
}

bool _kest_header_set_field_basic(KestHeader *header, int field, int type, const void *value) {
  if (field <= KEST_HEADER_FIELD_INVALID || field > KEST_HEADER_FIELD_LAST || type_signature(type) == nullptr)
    return false;
  bool handled;
  bool done = set_field_in_place(header, field, type, value, &handled);
  if (handled)
    return done;
  if (!reserve_padding(header))
    return false;

  bool ok;
  KestTypeReader realign_root, field_reader, value_reader;
  if (find_field_for_modification(header, field, &realign_root, &field_reader, &value_reader)) {
    ok = _kest_type_reader_set_basic(&value_reader, value, &realign_root);
  } else {
    int before = _kest_string_get_length(&header->data);
    KestTypeWriter writer, array;
    _kest_type_writer_init_values_only(&writer, _kest_header_get_byte_order(header), &_kest_header_signature_str,
                                       KEST_HEADER_FIELDS_ARRAY_SIGNATURE_OFFSET, &header->data,
                                       KEST_HEADER_FIELDS_ARRAY_LENGTH_OFFSET);
    ok = _kest_type_writer_append_array(&writer, &_kest_header_signature_str,
                                        KEST_HEADER_FIELDS_ARRAY_ELEMENT_SIGNATURE_OFFSET, &array);
    if (ok) {
      int insert_at = array.value_pos;
      ok = write_field(&array, field, type, value) && _kest_type_writer_unrecurse(&writer, &array);
      // A half-written struct is taken out again; the array's length is
      // stored only by the last step, which cannot fail.
      if (!ok)
        _kest_string_delete(&header->data, insert_at, _kest_string_get_length(&header->data) - before);
    }
  }

  correct_padding(header);
  if (ok)
    invalidate_cache(header);
  return ok;
}

namespace {

// The longest prepared string field: code, signature, length word, a bus
// name and its NUL, padded to 8.
constexpr int kMaxPreparedFieldBytes = (8 + KEST_MAXIMUM_NAME_LENGTH + 1 + 7) & ~7;

// Lays the field out at prepared (with room for the bytes behind it):
// code, variant signature "s", the length word in host order, the text,
// its NUL and NUL padding to 8.
void lay_out_string_field(KestPreparedField *prepared, int field, const char *text, size_t text_len) {
  int field_len = 8 + int(text_len) + 1;
  int size = _kest_align_value(field_len, 8);
  prepared->size = size;
  prepared->padding = size - field_len;
  unsigned char *f = reinterpret_cast<unsigned char *>(prepared + 1);
  memset(f, 0, size_t(size));
  f[0] = (unsigned char)field;
  f[1] = 1;
  f[2] = KEST_TYPE_STRING;
  _kest_pack_uint32(uint32_t(text_len), KEST_HOST_BYTE_ORDER, f + 4);
  memcpy(f + 8, text, text_len);
}

}  // namespace

bool _kest_header_append_string_field(KestHeader *header, int field, const char *text, bool *handled) {
  *handled = false;
  size_t text_len = strlen(text);
  if (text_len > KEST_MAXIMUM_NAME_LENGTH)
    return false;
  // Laid out on the stack first, so a text inside the header itself is
  // copied before the header moves.
  alignas(8) unsigned char storage[sizeof(KestPreparedField) + kMaxPreparedFieldBytes];
  auto *prepared = reinterpret_cast<KestPreparedField *>(storage);
  lay_out_string_field(prepared, field, text, text_len);
  return _kest_header_append_prepared_field(header, prepared, handled);
}

KestPreparedField *_kest_header_prepare_string_field(int field, const char *text) {
  size_t text_len = strlen(text);
  if (text_len > KEST_MAXIMUM_NAME_LENGTH)
    return nullptr;
  int size = _kest_align_value(8 + int(text_len) + 1, 8);
  auto *prepared = static_cast<KestPreparedField *>(kest_malloc(sizeof(KestPreparedField) + size_t(size)));
  if (prepared == nullptr)
    return nullptr;
  lay_out_string_field(prepared, field, text, text_len);
  return prepared;
}

void _kest_header_prepared_field_free(KestPreparedField *prepared) { kest_free(prepared); }

bool _kest_header_append_prepared_field(KestHeader *header, const KestPreparedField *prepared, bool *handled) {
  *handled = false;
  int field = _kest_header_prepared_field_code(prepared);
  if (header->fields[field].value_pos != KEST_HEADER_FIELD_VALUE_NONEXISTENT)
    return false;
  int data_len = _kest_string_get_length(&header->data);
  int byte_order = _kest_header_get_byte_order(header);
  int array_end = KEST_HEADER_FIELDS_ARRAY_OFFSET +
                  int(_kest_marshal_read_uint32(&header->data, KEST_HEADER_FIELDS_ARRAY_LENGTH_OFFSET, byte_order, nullptr));
  if (array_end > data_len)
    return false;

  *handled = true;
  int struct_start = _kest_align_value(array_end, 8);
  int padded_end = struct_start + prepared->size;
  if (!_kest_string_set_length(&header->data, padded_end))
    return false;
  unsigned char *data = reinterpret_cast<unsigned char *>(_kest_string_get_data(&header->data));
  // The padding before the struct, which the struct's first word follows
  // or overwrites.
  uint64_t word = 0;
  memcpy(data + array_end, &word, 8);
  // Whole words: the prepared bytes are a multiple of 8.  A plain call to
  // memcpy costs more for the few words of a name.
  const unsigned char *from = _kest_header_prepared_field_bytes(prepared);
  unsigned char *to = data + struct_start;
  for (int i = 0; i < prepared->size; i += 8) {
    memcpy(&word, from + i, 8);
    memcpy(to + i, &word, 8);
    __asm__("" ::: "memory");  // keeps the loop from being turned into a memcpy call
  }
  if (byte_order != KEST_HOST_BYTE_ORDER)
    _kest_pack_uint32(_kest_unpack_uint32(KEST_HOST_BYTE_ORDER, from + 4), byte_order, to + 4);
  _kest_pack_uint32(uint32_t(padded_end - prepared->padding - KEST_HEADER_FIELDS_ARRAY_OFFSET), byte_order,
                    data + KEST_HEADER_FIELDS_ARRAY_LENGTH_OFFSET);
  header->padding = uint32_t(prepared->padding);
  header->fields[field].value_pos = struct_start + 4;
  return true;
}

bool _kest_header_delete_field(KestHeader *header, int field) {
  if (field <= KEST_HEADER_FIELD_INVALID || field > KEST_HEADER_FIELD_LAST)
    return true;
  if (header->fields[field].value_pos == KEST_HEADER_FIELD_VALUE_NONEXISTENT)
    return true;

  KestTypeReader realign_root, field_reader, value_reader;
  if (!find_field_for_modification(header, field, &realign_root, &field_reader, &value_reader))
    return true;
  if (!reserve_padding(header))
    return false;
  bool ok = _kest_type_reader_delete(&field_reader, &realign_root);
  correct_padding(header);
  if (ok)
    invalidate_cache(header);
  return ok;
}

bool _kest_header_have_message_untrusted(int max_message_length, KestValidity *validity, int *byte_order,
                                         int *fields_array_len, int *header_len, int *body_len,
                                         const KestString *str, int start, int len) {
  *validity = KEST_VALID;
  if (len < KEST_HEADER_FIELDS_ARRAY_OFFSET)
    return false;

  int order = _kest_string_get_byte(str, start + KEST_HEADER_BYTE_ORDER_OFFSET);
  if (order != KEST_LITTLE_ENDIAN && order != KEST_BIG_ENDIAN) {
    *validity = KEST_INVALID_BAD_BYTE_ORDER;
    return false;
  }

  // At fixed offsets from the message's start, which need not be aligned
  // in `str` (messages follow each other in a receive buffer).
  const auto *fixed = reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(str)) + start;
  uint64_t max = max_message_length < 0 ? 0 : uint64_t(max_message_length);
  uint64_t fields_len = _kest_unpack_uint32(order, fixed + KEST_HEADER_FIELDS_ARRAY_LENGTH_OFFSET);
  if (fields_len > max) {
    *validity = KEST_INVALID_INSANE_FIELDS_ARRAY_LENGTH;
    return false;
  }
  uint64_t body = _kest_unpack_uint32(order, fixed + KEST_HEADER_BODY_LENGTH_OFFSET);
  if (body > max) {
    *validity = KEST_INVALID_INSANE_BODY_LENGTH;
    return false;
  }
  uint64_t header = (KEST_HEADER_FIELDS_ARRAY_OFFSET + fields_len + 7) & ~uint64_t(7);
  if (header + body > max) {
    *validity = KEST_INVALID_MESSAGE_TOO_LONG;
    return false;
  }

  *byte_order = order;
  *fields_array_len = int(fields_len);
  *header_len = int(header);
  *body_len = int(body);
  return uint64_t(len) >= header + body;
}

namespace {

// Whether the string value at pos (its length word) is exactly the static
// name, NUL included.
bool string_value_is(const KestHeader *header, int pos, const KestString *name) {
  int byte_order = _kest_header_get_byte_order(header);
  uint32_t len = _kest_marshal_read_uint32(&header->data, pos, byte_order, nullptr);
  return len + 1 == uint32_t(_kest_string_get_length(name)) &&
         _kest_string_equal_substring(name, 0, _kest_string_get_length(name), &header->data, pos + 4);
}

using NameCheck = bool (*)(const KestString *, int, int);

bool string_value_passes(const KestHeader *header, int pos, NameCheck check) {
  uint32_t len = _kest_marshal_read_uint32(&header->data, pos, _kest_header_get_byte_order(header), nullptr);
  return check(&header->data, pos + 4, int(len));
}

// The grammar a string field's text must follow, or null for none.  Every
// grammar admits ASCII letters, digits and punctuation only.
NameCheck name_check_of(int code) {
  switch (code) {
    case KEST_HEADER_FIELD_DESTINATION:
    case KEST_HEADER_FIELD_SENDER:
      return _kest_validate_bus_name;
    case KEST_HEADER_FIELD_INTERFACE:
      return _kest_validate_interface;
    case KEST_HEADER_FIELD_MEMBER:
      return _kest_validate_member;
    case KEST_HEADER_FIELD_ERROR_NAME:
      return _kest_validate_error_name;
    default:
      return nullptr;
  }
}

// Checks a known field whose variant holds a value of the given type at
// pos.  A field whose bit (1 << code) is set in names_passed is the first
// of its code and its text already passed its grammar.
[[gnu::always_inline]] inline KestValidity check_field(KestHeader *header, int code, int type, int pos,
                                                       unsigned names_passed) {
  if (type != _kest_header_field_types[code].type)
    return KEST_INVALID_HEADER_FIELD_HAS_WRONG_TYPE;
  if (header->fields[code].value_pos != KEST_HEADER_FIELD_VALUE_UNKNOWN)
    return KEST_INVALID_HEADER_FIELD_APPEARS_TWICE;
  header->fields[code].value_pos = pos;
  bool name_passed = (names_passed >> code & 1u) != 0;

  switch (code) {
    case KEST_HEADER_FIELD_DESTINATION:
      if (!name_passed && !string_value_passes(header, pos, _kest_validate_bus_name))
        return KEST_INVALID_BAD_DESTINATION;
      break;
    case KEST_HEADER_FIELD_SENDER:
      if (!name_passed && !string_value_passes(header, pos, _kest_validate_bus_name))
        return KEST_INVALID_BAD_SENDER;
      break;
    case KEST_HEADER_FIELD_INTERFACE:
      if (string_value_is(header, pos, &_kest_local_interface_str))
        return KEST_INVALID_USES_LOCAL_INTERFACE;
      if (!name_passed && !string_value_passes(header, pos, _kest_validate_interface))
        return KEST_INVALID_BAD_INTERFACE;
      break;
    case KEST_HEADER_FIELD_MEMBER:
      if (!name_passed && !string_value_passes(header, pos, _kest_validate_member))
        return KEST_INVALID_BAD_MEMBER;
      break;
    case KEST_HEADER_FIELD_ERROR_NAME:
      if (!name_passed && !string_value_passes(header, pos, _kest_validate_error_name))
        return KEST_INVALID_BAD_ERROR_NAME;
      break;
    case KEST_HEADER_FIELD_PATH:
      if (string_value_is(header, pos, &_kest_local_path_str))
        return KEST_INVALID_USES_LOCAL_PATH;
      break;
    case KEST_HEADER_FIELD_REPLY_SERIAL: {
      uint32_t serial = _kest_marshal_read_uint32(&header->data, pos, _kest_header_get_byte_order(header), nullptr);
      if (serial == 0)
        return KEST_INVALID_BAD_SERIAL;
      break;
    }
    default:
      break;
  }
  return KEST_VALID;
}

bool present(const KestHeader *header, int field) {
  return header->fields[field].value_pos != KEST_HEADER_FIELD_VALUE_NONEXISTENT;
}

KestValidity check_required_fields(const KestHeader *header) {
  int type = _kest_header_get_message_type(header);
  if (type == KEST_MESSAGE_TYPE_SIGNAL && !present(header, KEST_HEADER_FIELD_INTERFACE))
    return KEST_INVALID_MISSING_INTERFACE;
  if (type == KEST_MESSAGE_TYPE_METHOD_CALL || type == KEST_MESSAGE_TYPE_SIGNAL) {
    if (!present(header, KEST_HEADER_FIELD_PATH))
      return KEST_INVALID_MISSING_PATH;
    if (!present(header, KEST_HEADER_FIELD_MEMBER))
      return KEST_INVALID_MISSING_MEMBER;
  }
  if (type == KEST_MESSAGE_TYPE_ERROR && !present(header, KEST_HEADER_FIELD_ERROR_NAME))
    return KEST_INVALID_MISSING_ERROR_NAME;
  if ((type == KEST_MESSAGE_TYPE_ERROR || type == KEST_MESSAGE_TYPE_METHOD_RETURN) &&
      !present(header, KEST_HEADER_FIELD_REPLY_SERIAL))
    return KEST_INVALID_MISSING_REPLY_SERIAL;
  return KEST_VALID;
}

// Checks every field of a structurally valid field array, walking it
// again (the usual header's fields are checked during its layout check).
KestValidity check_fields(KestHeader *header) {
  FieldCursor cursor;
  field_cursor_init(header, &cursor);
  int code, type, pos;
  FieldStep step;
  while ((step = field_cursor_next(&cursor, &code, &type, &pos)) != FieldStep::kEnd) {
    if (code == KEST_HEADER_FIELD_INVALID)
      return KEST_INVALID_HEADER_FIELD_CODE;
    if (step == FieldStep::kNotSimple)
      break;
    if (code <= KEST_HEADER_FIELD_LAST) {
      KestValidity v = check_field(header, code, type, pos, 0);
      if (v != KEST_VALID)
        return v;
    }
  }
  if (step == FieldStep::kEnd)
    return KEST_VALID;

  // Some variant holds a container: the type reader walks it all again.
  invalidate_cache(header);
  KestTypeReader root, array;
  reader_on_fields_array(header, &root);
  _kest_type_reader_recurse(&root, &array);
  while (_kest_type_reader_get_current_type(&array) != KEST_TYPE_INVALID) {
    KestTypeReader value;
    code = read_field(&array, &value);
    if (code == KEST_HEADER_FIELD_INVALID)
      return KEST_INVALID_HEADER_FIELD_CODE;
    if (code <= KEST_HEADER_FIELD_LAST) {
      KestValidity v = check_field(header, code, _kest_type_reader_get_current_type(&value),
                                   _kest_type_reader_get_value_pos(&value), 0);
      if (v != KEST_VALID)
        return v;
    }
    _kest_type_reader_next(&array);
  }
  return KEST_VALID;
}

// Checks the layout of the usual header, whose fields all hold a string,
// object path, signature or 32-bit value, as the general value check would,
// and stores how many bytes follow the array.  False when anything is
// unusual or wrong: the general check then runs and names the fault.
// A name field's text is first checked against its grammar, which admits
// ASCII only; the UTF-8 check runs only when that fails.
// Each field is also checked as check_fields would, as soon as its value
// is known to be sound, and its position cached; *fields_validity receives
// the result for the first field that fails, or KEST_VALID.  The caller
// reports it only after the checks that come before the fields'.
bool plain_header_layout_is_valid(KestHeader *header, int header_len, int *leftover,
                                  KestValidity *fields_validity) {
  const unsigned char *base = reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(&header->data));
  int byte_order = _kest_header_get_byte_order(header);
  uint32_t end = uint32_t(header_len);
  if (end < KEST_HEADER_FIELDS_ARRAY_OFFSET)
    return false;
  uint32_t claimed = _kest_unpack_uint32(byte_order, base + KEST_HEADER_FIELDS_ARRAY_LENGTH_OFFSET);
  uint32_t p = KEST_HEADER_FIELDS_ARRAY_OFFSET;
  if (claimed > end - p || claimed > uint32_t(KEST_MAXIMUM_ARRAY_LENGTH))
    return false;
  uint32_t array_end = p + claimed;
  unsigned seen_codes = 0;
  KestValidity fields_v = KEST_VALID;
  while (p < array_end) {
    uint32_t aligned = (p + 7) & ~uint32_t(7);
    if (aligned > end)
      return false;
    if (p < aligned) {
      // The padding is the last aligned - p (1-7) bytes of the 8 before
      // `aligned`, which lie inside the header (p is past the fixed part).
      uint64_t word;
      memcpy(&word, base + aligned - 8, 8);
      unsigned shift = 8 * (8 - (aligned - p));
      uint64_t mask = KEST_HOST_BYTE_ORDER == KEST_LITTLE_ENDIAN ? ~uint64_t(0) << shift : ~uint64_t(0) >> shift;
      if ((word & mask) != 0)
        return false;
      p = aligned;
    }
    // Code, then a variant signature of one type code and its NUL.
    if (end - p < 4 || base[p + 1] != 1 || base[p + 3] != 0)
      return false;
    unsigned char code = base[p];
    unsigned char type = base[p + 2];
    bool first = code < 32 && (seen_codes >> code & 1u) == 0;
    if (code < 32)
      seen_codes |= 1u << code;
    p += 4;
    uint32_t value_pos = p;
    bool name_passed = false;
    switch (type) {
      case KEST_TYPE_STRING:
      case KEST_TYPE_OBJECT_PATH: {
        if (end - p < 4)
          return false;
        uint32_t len = _kest_unpack_uint32(byte_order, base + p);
        p += 4;
        if (len >= end - p || base[p + len] != 0)
          return false;
        NameCheck name_check = type == KEST_TYPE_STRING ? name_check_of(code) : nullptr;
        if (name_check != nullptr && name_check(&header->data, int(p), int(len))) {
          name_passed = first;
        } else if (type == KEST_TYPE_OBJECT_PATH ? !_kest_validate_path(&header->data, int(p), int(len))
                                                 : !_kest_string_validate_utf8(&header->data, int(p), int(len))) {
          return false;
        }
        p += len + 1;
        break;
      }
      case KEST_TYPE_SIGNATURE: {
        if (p >= end)
          return false;
        uint32_t len = base[p];
        if (end - p - 1 < len + 1 || base[p + 1 + len] != 0 ||
            _kest_validate_signature_data(reinterpret_cast<const char *>(base + p + 1), int(len)) != KEST_VALID)
          return false;
        p += len + 2;
        break;
      }
      case KEST_TYPE_UINT32:
        if (end - p < 4)
          return false;
        p += 4;
        break;
      default:
        return false;
    }
    if (fields_v == KEST_VALID) {
      if (code == KEST_HEADER_FIELD_INVALID)
        fields_v = KEST_INVALID_HEADER_FIELD_CODE;
      else if (code <= KEST_HEADER_FIELD_LAST)
        fields_v = check_field(header, code, type, int(value_pos), name_passed ? 1u << code : 0u);
    }
  }
  if (p != array_end)
    return false;
  *leftover = int(end - p);
  *fields_validity = fields_v;
  return true;
}

KestValidity check_loaded_header(KestHeader *header, int fields_array_len, int header_len) {
  int leftover = 0;
  KestValidity fields_v = KEST_VALID;
  bool fields_checked = plain_header_layout_is_valid(header, header_len, &leftover, &fields_v);
  if (!fields_checked) {
    // The fields seen before the walk stopped are checked again below.
    invalidate_cache(header);
    KestValidity v = _kest_validate_body_with_reason(&_kest_header_signature_str, 0,
                                                     _kest_header_get_byte_order(header), &leftover, &header->data,
                                                     0, header_len);
    if (v != KEST_VALID)
      return v;
  }
  KestValidity v;

  // The array checked above is the one whose length was inspected, so
  // the padding runs from its end to header_len.
  int padding_start = KEST_HEADER_FIELDS_ARRAY_OFFSET + fields_array_len;
  if (leftover != header_len - padding_start)
    return KEST_INVALID_NOT_ENOUGH_DATA;
  if (!_kest_string_validate_nul(&header->data, padding_start, header_len - padding_start))
    return KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL;
  header->padding = uint32_t(header_len - padding_start);

  if (_kest_header_get_message_type(header) == KEST_MESSAGE_TYPE_INVALID)
    return KEST_INVALID_BAD_MESSAGE_TYPE;
  if (_kest_string_get_byte(&header->data, KEST_HEADER_VERSION_OFFSET) != KEST_MAJOR_PROTOCOL_VERSION)
    return KEST_INVALID_BAD_PROTOCOL_VERSION;
  if (_kest_header_get_serial(header) == 0)
    return KEST_INVALID_BAD_SERIAL;

  v = fields_checked ? fields_v : check_fields(header);
  if (v != KEST_VALID)
    return v;

  for (KestHeaderField &f : header->fields)
    f.value_pos = f.value_pos == KEST_HEADER_FIELD_VALUE_UNKNOWN ? KEST_HEADER_FIELD_VALUE_NONEXISTENT : f.value_pos;
  return check_required_fields(header);
}

}  // namespace

bool _kest_header_load(KestHeader *header, KestValidationMode mode, KestValidity *validity, int byte_order,
                       int fields_array_len, int header_len, int body_len, const KestString *str, int start,
                       int len) {
  invalidate_cache(header);
  header->padding = 0;
  // The lengths come from the inspection of the same bytes; anything else
  // is refused rather than read past the data.
  if (fields_array_len < 0 || header_len < KEST_HEADER_FIELDS_ARRAY_OFFSET + fields_array_len ||
      header_len - KEST_HEADER_FIELDS_ARRAY_OFFSET - fields_array_len > kMaxPadding || header_len > len ||
      start < 0 || start > _kest_string_get_length(str) - header_len) {
    *validity = KEST_INVALID_NOT_ENOUGH_DATA;
    return false;
  }
  // One allocation for the header and a field appended to it later, such
  // as the sender a bus adds, instead of growing the buffer for each.
  if (!_kest_string_alloc_space(&header->data, header_len + KEST_HEADER_LOADED_ROOM) ||
      !_kest_string_copy_len(str, start, header_len, &header->data, 0)) {
    *validity = KEST_VALIDITY_UNKNOWN_OOM_ERROR;
    return false;
  }

  if (mode == KEST_VALIDATION_MODE_WE_TRUST_THIS_DATA_ABSOLUTELY) {
    header->padding = uint32_t(header_len - KEST_HEADER_FIELDS_ARRAY_OFFSET - fields_array_len);
    *validity = KEST_VALID;
    return true;
  }

  KestValidity v = _kest_string_get_byte(&header->data, KEST_HEADER_BYTE_ORDER_OFFSET) == byte_order
                       ? check_loaded_header(header, fields_array_len, header_len)
                       : KEST_INVALID_BAD_BYTE_ORDER;
  if (v != KEST_VALID) {
    _kest_header_reinit(header);
    *validity = v;
    return false;
  }
  *validity = KEST_VALID;
  return true;
}

namespace {

// Converts values in place, walking a validated signature and the values
// together; alignment is by address in memory.
struct Swapper {
  unsigned char *p;
  bool old_is_little;

  void align(int alignment) {
    uintptr_t a = uintptr_t(alignment);
    p = reinterpret_cast<unsigned char *>((reinterpret_cast<uintptr_t>(p) + a - 1) & ~(a - 1));
  }

  uint32_t old_u32() const {
    return old_is_little ? (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24)
                         : (uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24);
  }

  static int fixed_size(int c) {
    switch (c) {
      case KEST_TYPE_BYTE: return 1;
      case KEST_TYPE_INT16:
      case KEST_TYPE_UINT16: return 2;
      case KEST_TYPE_BOOLEAN:
      case KEST_TYPE_INT32:
      case KEST_TYPE_UINT32:
      case KEST_TYPE_UNIX_FD: return 4;
      case KEST_TYPE_INT64:
      case KEST_TYPE_UINT64:
      case KEST_TYPE_DOUBLE: return 8;
      default: return 0;
    }
  }

  static int alignment_of(int c) {
    switch (c) {
      case KEST_STRUCT_BEGIN_CHAR:
      case KEST_DICT_ENTRY_BEGIN_CHAR: return 8;
      case KEST_TYPE_STRING:
      case KEST_TYPE_OBJECT_PATH:
      case KEST_TYPE_ARRAY: return 4;
      case KEST_TYPE_SIGNATURE:
      case KEST_TYPE_VARIANT: return 1;
      default: return fixed_size(c);
    }
  }

  static void reverse(unsigned char *b, int size) {
    for (int i = 0, j = size - 1; i < j; ++i, --j) {
      unsigned char t = b[i];
      b[i] = b[j];
      b[j] = t;
    }
  }

  // Converts one value of the complete type at *t and moves *t past it.
  void swap_value(const unsigned char *&t) {
    int c = *t;
    switch (c) {
      case KEST_TYPE_BYTE:
        ++p;
        ++t;
        return;
      case KEST_TYPE_STRING:
      case KEST_TYPE_OBJECT_PATH: {
        align(4);
        uint32_t len = old_u32();
        reverse(p, 4);
        p += 4 + size_t(len) + 1;
        ++t;
        return;
      }
      case KEST_TYPE_SIGNATURE:
        p += size_t(*p) + 2;
        ++t;
        return;
      case KEST_TYPE_ARRAY: {
        align(4);
        uint32_t len = old_u32();
        reverse(p, 4);
        p += 4;
        const unsigned char *elem = t + 1;
        align(alignment_of(*elem));
        int size = fixed_size(*elem);
        if (size > 0) {
          if (size > 1)
            _kest_swap_array(p, int(len / uint32_t(size)), size);
          p += len;
        } else {
          unsigned char *end = p + len;
          while (p < end) {
            const unsigned char *et = elem;
            swap_value(et);
          }
        }
        int pos = 0;
        _kest_type_signature_next(reinterpret_cast<const char *>(t), &pos);
        t += pos;
        return;
      }
      case KEST_TYPE_VARIANT: {
        size_t sig_len = *p;
        const unsigned char *sig = p + 1;
        p += sig_len + 2;
        align(alignment_of(*sig));
        const unsigned char *vt = sig;
        swap_value(vt);
        ++t;
        return;
      }
      case KEST_STRUCT_BEGIN_CHAR:
      case KEST_DICT_ENTRY_BEGIN_CHAR:
        align(8);
        ++t;
        while (*t != KEST_STRUCT_END_CHAR && *t != KEST_DICT_ENTRY_END_CHAR)
          swap_value(t);
        ++t;
        return;
      default: {
        int size = fixed_size(c);
        align(size);
        reverse(p, size);
        p += size;
        ++t;
        return;
      }
    }
  }
};

}  // namespace

void _kest_marshal_byteswap(const KestString *signature, int signature_start, int old_byte_order,
                            int new_byte_order, KestString *value_str, int value_pos) {
  if (old_byte_order == new_byte_order)
    return;
  const unsigned char *sig = reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(signature));
  const unsigned char *t = sig + signature_start;
  const unsigned char *t_end = sig + _kest_string_get_length(signature);
  Swapper swapper;
  swapper.p = reinterpret_cast<unsigned char *>(_kest_string_get_data(value_str)) + value_pos;
  swapper.old_is_little = old_byte_order == KEST_LITTLE_ENDIAN;
  while (t < t_end && *t != 0)
    swapper.swap_value(t);
}

void _kest_header_byteswap(KestHeader *header, int new_order) {
  int old_order = _kest_header_get_byte_order(header);
  if (old_order == new_order)
    return;
  _kest_marshal_byteswap(&_kest_header_signature_str, 0, old_order, new_order, &header->data, 0);
  _kest_string_set_byte(&header->data, KEST_HEADER_BYTE_ORDER_OFFSET, (unsigned char)new_order);
}
