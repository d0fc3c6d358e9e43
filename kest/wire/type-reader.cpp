// The type reader: a cursor over a signature and the values it describes,
// and the in-place editing of values (replace, delete) built on it.
#include "kest/wire/marshal-recursive.h"

#include <climits>

#include "kest/foundation/diagnostics.h"

namespace {

// Position of an array reader's length field.
int array_reader_len_pos(const KestTypeReader *reader) {
  return reader->u.array.start_pos - (int)reader->array_len_offset - 4;
}

int element_type_get_alignment(const KestString *str, int pos) {
  return _kest_type_get_alignment(_kest_first_type_in_signature(str, pos));
}

void skip_one_complete_type(const KestString *type_str, int *type_pos) {
  _kest_type_signature_next(_kest_string_get_const_data(type_str), type_pos);
}

int find_len_of_complete_type(const KestString *type_str, int type_pos) {
  int end = type_pos;
  skip_one_complete_type(type_str, &end);
  return end - type_pos;
}

void reader_init(KestTypeReader *reader, int byte_order, const KestString *type_str, int type_pos,
                 const KestString *value_str, int value_pos) {
  *reader = KestTypeReader{};
  reader->byte_order = (uint32_t)byte_order;
  reader->finished = 0;
  reader->array_len_offset = 0;
  reader->type_str = type_str;
  reader->type_pos = type_pos;
  reader->value_str = value_str;
  reader->value_pos = value_pos;
}

void base_reader_recurse(KestTypeReader *sub, const KestTypeReader *parent) {
  reader_init(sub, (int)parent->byte_order, parent->type_str, parent->type_pos, parent->value_str,
              parent->value_pos);
}

void struct_types_only_reader_recurse(KestTypeReader *sub, const KestTypeReader *parent) {
  base_reader_recurse(sub, parent);
  sub->type_pos += 1;  // the opening bracket
}

void struct_reader_recurse(KestTypeReader *sub, const KestTypeReader *parent) {
  struct_types_only_reader_recurse(sub, parent);
  sub->value_pos = _kest_align_value(sub->value_pos, 8);
}

void array_types_only_reader_recurse(KestTypeReader *sub, const KestTypeReader *parent) {
  base_reader_recurse(sub, parent);
  sub->type_pos += 1;  // the "a"
  // Values are never touched; these only have to be recognisably unused.
  sub->u.array.start_pos = INT_MAX;
  sub->array_len_offset = 7;
}

uint32_t array_reader_get_array_len(const KestTypeReader *reader) {
  return _kest_unpack_uint32((int)reader->byte_order,
                             reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(reader->value_str)) +
                                 array_reader_len_pos(reader));
}

void array_reader_recurse(KestTypeReader *sub, const KestTypeReader *parent) {
  array_types_only_reader_recurse(sub, parent);
  sub->value_pos = _kest_align_value(sub->value_pos, 4);
  int len_pos = sub->value_pos;
  sub->value_pos += 4;
  int alignment = element_type_get_alignment(sub->type_str, sub->type_pos);
  if (alignment > 1)
    sub->value_pos = _kest_align_value(sub->value_pos, alignment);
  sub->u.array.start_pos = sub->value_pos;
  sub->array_len_offset = (uint32_t)(sub->value_pos - (len_pos + 4));
}

void variant_reader_recurse(KestTypeReader *sub, const KestTypeReader *parent) {
  base_reader_recurse(sub, parent);
  int sig_len = _kest_string_get_byte(sub->value_str, sub->value_pos);
  sub->type_str = sub->value_str;
  sub->type_pos = sub->value_pos + 1;
  sub->value_pos = sub->type_pos + sig_len + 1;
  int alignment = element_type_get_alignment(sub->type_str, sub->type_pos);
  if (alignment > 1)
    sub->value_pos = _kest_align_value(sub->value_pos, alignment);
}

bool array_reader_check_finished(const KestTypeReader *reader) {
  int end_pos = reader->u.array.start_pos + (int)array_reader_get_array_len(reader);
  return reader->value_pos >= end_pos;
}

// Skips a whole struct, dictionary entry or variant by walking it.
int skip_container_values(const KestTypeReader *reader) {
  KestTypeReader sub;
  _kest_type_reader_recurse(reader, &sub);
  while (_kest_type_reader_next(&sub)) {
  }
  return sub.value_pos;
}

void base_reader_next(KestTypeReader *reader, int current_type) {
  switch (current_type) {
    case KEST_TYPE_STRUCT:
    case KEST_TYPE_DICT_ENTRY: {
      KestTypeReader sub;
      _kest_type_reader_recurse(reader, &sub);
      while (_kest_type_reader_next(&sub)) {
      }
      if (!reader->klass->types_only)
        reader->value_pos = sub.value_pos;
      reader->type_pos = sub.type_pos;
      break;
    }
    case KEST_TYPE_VARIANT:
      // A types-only reader has no values to find the content type in.
      if (!reader->klass->types_only)
        reader->value_pos = skip_container_values(reader);
      reader->type_pos += 1;
      break;
    case KEST_TYPE_ARRAY:
      if (!reader->klass->types_only)
        _kest_marshal_skip_array(reader->value_str, _kest_first_type_in_signature(reader->type_str, reader->type_pos + 1),
                                 (int)reader->byte_order, &reader->value_pos);
      skip_one_complete_type(reader->type_str, &reader->type_pos);
      break;
    default:
      if (!reader->klass->types_only)
        _kest_marshal_skip_basic(reader->value_str, current_type, (int)reader->byte_order, &reader->value_pos);
      reader->type_pos += 1;
      break;
  }
}

void struct_reader_next(KestTypeReader *reader, int current_type) {
  base_reader_next(reader, current_type);
  if (_kest_string_get_byte(reader->type_str, reader->type_pos) == KEST_STRUCT_END_CHAR) {
    reader->type_pos += 1;
    reader->finished = 1;
  }
}

void dict_entry_reader_next(KestTypeReader *reader, int current_type) {
  base_reader_next(reader, current_type);
  if (_kest_string_get_byte(reader->type_str, reader->type_pos) == KEST_DICT_ENTRY_END_CHAR) {
    reader->type_pos += 1;
    reader->finished = 1;
  }
}

// A types-only array holds exactly one element type.
void array_types_only_reader_next(KestTypeReader *reader, int current_type) { reader->finished = 1; }

void array_reader_next(KestTypeReader *reader, int current_type) {
  int end_pos = reader->u.array.start_pos + (int)array_reader_get_array_len(reader);
  switch (current_type) {
    case KEST_TYPE_STRUCT:
    case KEST_TYPE_DICT_ENTRY:
    case KEST_TYPE_VARIANT:
      reader->value_pos = skip_container_values(reader);
      break;
    case KEST_TYPE_ARRAY:
      _kest_marshal_skip_array(reader->value_str, _kest_first_type_in_signature(reader->type_str, reader->type_pos + 1),
                               (int)reader->byte_order, &reader->value_pos);
      break;
    default:
      _kest_marshal_skip_basic(reader->value_str, current_type, (int)reader->byte_order, &reader->value_pos);
      break;
  }
  if (reader->value_pos >= end_pos)
    skip_one_complete_type(reader->type_str, &reader->type_pos);
}

enum ReaderClassId {
  BODY_READER,
  BODY_TYPES_ONLY_READER,
  STRUCT_READER,
  STRUCT_TYPES_ONLY_READER,
  DICT_ENTRY_READER,
  DICT_ENTRY_TYPES_ONLY_READER,
  ARRAY_READER,
  ARRAY_TYPES_ONLY_READER,
  VARIANT_READER,
};

const KestTypeReaderClass reader_classes[] = {
    {"body", BODY_READER, false, nullptr, nullptr, base_reader_next},
    {"body types", BODY_TYPES_ONLY_READER, true, nullptr, nullptr, base_reader_next},
    {"struct", STRUCT_READER, false, struct_reader_recurse, nullptr, struct_reader_next},
    {"struct types", STRUCT_TYPES_ONLY_READER, true, struct_types_only_reader_recurse, nullptr, struct_reader_next},
    {"dict_entry", DICT_ENTRY_READER, false, struct_reader_recurse, nullptr, dict_entry_reader_next},
    {"dict_entry types", DICT_ENTRY_TYPES_ONLY_READER, true, struct_types_only_reader_recurse, nullptr,
     dict_entry_reader_next},
    {"array", ARRAY_READER, false, array_reader_recurse, array_reader_check_finished, array_reader_next},
    {"array types", ARRAY_TYPES_ONLY_READER, true, array_types_only_reader_recurse, nullptr,
     array_types_only_reader_next},
    {"variant", VARIANT_READER, false, variant_reader_recurse, nullptr, base_reader_next},
};

// A sub-reader that has nothing to offer: what a caller gets after
// recursing where no container is.
void make_empty_sub(const KestTypeReader *reader, KestTypeReader *sub) {
  *sub = *reader;
  sub->finished = 1;
}

// Edits of values of variable length.  The replacement block holds the
// new value and everything after it, re-marshalled; its first `padding`
// bytes are filler so that positions in it align like those in the
// edited buffer.
struct ReplacementBlock {
  KestString replacement;
  int padding;
};

bool replacement_block_init(ReplacementBlock *block, const KestTypeReader *reader) {
  if (!_kest_string_init(&block->replacement))
    return false;
  block->padding = reader->value_pos % 8;
  if (!_kest_string_lengthen(&block->replacement, block->padding)) {
    _kest_string_free(&block->replacement);
    return false;
  }
  return true;
}

void replacement_block_free(ReplacementBlock *block) { _kest_string_free(&block->replacement); }

// Re-marshals everything from the edited value to the end of realign_root
// after the block's new content, then puts the block in place of the old
// bytes and corrects the lengths of enclosing arrays.
bool replacement_block_replace(ReplacementBlock *block, const KestTypeReader *reader,
                               const KestTypeReader *realign_root) {
  int orig_len = _kest_string_get_length(&block->replacement);
  KestTypeReader realign_reader = *realign_root;
  KestTypeWriter writer;
  _kest_type_writer_init_values_only(&writer, (int)realign_reader.byte_order, realign_reader.type_str,
                                     realign_reader.type_pos, &block->replacement, orig_len);

  KestArrayLenFixupList fixups = {nullptr, 0, 0};
  if (!_kest_type_writer_write_reader_partial(&writer, &realign_reader, reader, block->padding,
                                              orig_len - block->padding, &fixups)) {
    _kest_string_set_length(&block->replacement, orig_len);
    _kest_array_len_fixups_clear(&fixups);
    return false;
  }

  // realign_reader now rests at the end of what must be replaced.
  KestString *value_str = const_cast<KestString *>(reader->value_str);
  if (!_kest_string_replace_len(&block->replacement, block->padding,
                                _kest_string_get_length(&block->replacement) - block->padding, value_str,
                                reader->value_pos, realign_reader.value_pos - reader->value_pos)) {
    _kest_string_set_length(&block->replacement, orig_len);
    _kest_array_len_fixups_clear(&fixups);
    return false;
  }

  for (int i = 0; i < fixups.n_items; ++i)
    _kest_marshal_set_uint32(value_str, fixups.items[i].len_pos_in_reader, (uint32_t)fixups.items[i].new_len,
                             (int)reader->byte_order);
  _kest_array_len_fixups_clear(&fixups);
  return true;
}

}  // namespace

void _kest_type_reader_init(KestTypeReader *reader, int byte_order, const KestString *type_str, int type_pos,
                            const KestString *value_str, int value_pos) {
  reader_init(reader, byte_order, type_str, type_pos, value_str, value_pos);
  reader->klass = &reader_classes[BODY_READER];
}

void _kest_type_reader_init_types_only(KestTypeReader *reader, const KestString *type_str, int type_pos) {
  reader_init(reader, KEST_HOST_BYTE_ORDER, type_str, type_pos, nullptr, INT_MAX);
  reader->klass = &reader_classes[BODY_TYPES_ONLY_READER];
}

int _kest_type_reader_get_current_type(const KestTypeReader *reader) {
  if (reader->finished || (reader->klass->check_finished && reader->klass->check_finished(reader)))
    return KEST_TYPE_INVALID;
  int t = _kest_first_type_in_signature(reader->type_str, reader->type_pos);
  if (t == KEST_STRUCT_END_CHAR || t == KEST_DICT_ENTRY_END_CHAR)
    return KEST_TYPE_INVALID;
  return t;
}

int _kest_type_reader_get_element_type(const KestTypeReader *reader) {
  return _kest_first_type_in_signature(reader->type_str, reader->type_pos + 1);
}

void _kest_type_reader_read_basic(const KestTypeReader *reader, void *value) {
  int t = _kest_type_reader_get_current_type(reader);
  _kest_marshal_read_basic(reader->value_str, reader->value_pos, t, value, (int)reader->byte_order, nullptr);
}

void _kest_type_reader_read_fixed_multi(const KestTypeReader *reader, const void **value, int *n_elements) {
  int element_type = _kest_first_type_in_signature(reader->type_str, reader->type_pos);
  int alignment = _kest_type_get_alignment(element_type);
  int end_pos = reader->u.array.start_pos + (int)array_reader_get_array_len(reader);
  int remaining = end_pos - reader->value_pos;
  if (remaining <= 0 || alignment == 0) {
    *value = nullptr;
    *n_elements = 0;
    return;
  }
  *value = _kest_string_get_const_data(reader->value_str) + reader->value_pos;
  *n_elements = remaining / alignment;
}

int _kest_type_reader_get_array_length(const KestTypeReader *reader) {
  return (int)array_reader_get_array_len(reader);
}

void _kest_type_reader_recurse(const KestTypeReader *reader, KestTypeReader *sub) {
  int t = _kest_type_reader_get_current_type(reader);
  const KestTypeReaderClass *klass;
  bool types_only = reader->klass->types_only;
  switch (t) {
    case KEST_TYPE_STRUCT:
      klass = &reader_classes[types_only ? STRUCT_TYPES_ONLY_READER : STRUCT_READER];
      break;
    case KEST_TYPE_DICT_ENTRY:
      klass = &reader_classes[types_only ? DICT_ENTRY_TYPES_ONLY_READER : DICT_ENTRY_READER];
      break;
    case KEST_TYPE_ARRAY:
      klass = &reader_classes[types_only ? ARRAY_TYPES_ONLY_READER : ARRAY_READER];
      break;
    case KEST_TYPE_VARIANT:
      if (types_only) {
        // The content type of a variant lies in the values.
        make_empty_sub(reader, sub);
        return;
      }
      klass = &reader_classes[VARIANT_READER];
      break;
    default:
      if (t == KEST_TYPE_INVALID)
        _kest_warn_check_failed("You can't recurse into an empty array or off the end of a message body\n");
      make_empty_sub(reader, sub);
      return;
  }
  klass->recurse(sub, reader);
  sub->klass = klass;
}

bool _kest_type_reader_next(KestTypeReader *reader) {
  int t = _kest_type_reader_get_current_type(reader);
  if (t == KEST_TYPE_INVALID)
    return false;
  reader->klass->next(reader, t);
  return _kest_type_reader_get_current_type(reader) != KEST_TYPE_INVALID;
}

bool _kest_type_reader_has_next(const KestTypeReader *reader) {
  KestTypeReader copy = *reader;
  return _kest_type_reader_next(&copy);
}

void _kest_type_reader_get_signature(const KestTypeReader *reader, const KestString **str_p, int *start_p,
                                     int *len_p) {
  *str_p = reader->type_str;
  *start_p = reader->type_pos;
  *len_p = find_len_of_complete_type(reader->type_str, reader->type_pos);
}

int _kest_type_reader_get_value_pos(const KestTypeReader *reader) { return reader->value_pos; }

void _kest_type_reader_read_raw(const KestTypeReader *reader, const unsigned char **value_location) {
  *value_location = reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(reader->value_str)) +
                    reader->value_pos;
}

bool _kest_type_reader_greater_than(const KestTypeReader *lhs, const KestTypeReader *rhs) {
  return lhs->value_pos > rhs->value_pos;
}

bool _kest_type_reader_set_basic(KestTypeReader *reader, const void *value, const KestTypeReader *realign_root) {
  int current_type = _kest_type_reader_get_current_type(reader);
  if (reader->klass->types_only || !kest_type_is_basic(current_type))
    return false;

  if (kest_type_is_fixed(current_type))
    return _kest_marshal_set_basic(const_cast<KestString *>(reader->value_str), reader->value_pos, current_type,
                                   value, (int)reader->byte_order, nullptr, nullptr);

  if (realign_root == nullptr || realign_root->value_str != reader->value_str ||
      realign_root->value_pos > reader->value_pos)
    return false;

  ReplacementBlock block;
  if (!replacement_block_init(&block, reader))
    return false;

  // The new value, checked against the reader's own type.
  KestTypeWriter writer;
  _kest_type_writer_init_values_only(&writer, (int)reader->byte_order, reader->type_str, reader->type_pos,
                                     &block.replacement, _kest_string_get_length(&block.replacement));
  bool ok = _kest_type_writer_write_basic(&writer, current_type, value) &&
            replacement_block_replace(&block, reader, realign_root);
  replacement_block_free(&block);
  return ok;
}

bool _kest_type_reader_delete(KestTypeReader *reader, const KestTypeReader *realign_root) {
  if (reader->klass->types_only || _kest_type_reader_get_current_type(reader) == KEST_TYPE_INVALID)
    return false;
  if (realign_root == nullptr || realign_root->value_str != reader->value_str ||
      realign_root->value_pos > reader->value_pos)
    return false;

  ReplacementBlock block;
  if (!replacement_block_init(&block, reader))
    return false;
  bool ok = replacement_block_replace(&block, reader, realign_root);
  replacement_block_free(&block);
  return ok;
}

void _kest_type_signature_next(const char *type_str, int *type_pos) {
  const char *start = type_str + *type_pos;
  const char *p = start;

  while (*p == KEST_TYPE_ARRAY)
    ++p;

  if (*p == KEST_STRUCT_BEGIN_CHAR || *p == KEST_DICT_ENTRY_BEGIN_CHAR) {
    int depth = 1;
    while (depth > 0) {
      ++p;
      if (*p == '\0')
        break;  // unterminated: stop at the end rather than run past it
      if (*p == KEST_STRUCT_BEGIN_CHAR || *p == KEST_DICT_ENTRY_BEGIN_CHAR)
        depth += 1;
      else if (*p == KEST_STRUCT_END_CHAR || *p == KEST_DICT_ENTRY_END_CHAR)
        depth -= 1;
    }
    if (*p != '\0')
      ++p;
  } else if (*p != '\0') {
    ++p;
  }
  *type_pos += (int)(p - start);
}
