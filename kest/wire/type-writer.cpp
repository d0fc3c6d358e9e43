// The type writer: appends values, inserting their type codes into a
// signature or checking them against an expected one, and copies values
// from a reader.
#include "kest/wire/marshal-recursive.h"

#include "kest/foundation/diagnostics.h"
#include "kest/kest-memory.h"

namespace {

const char *signature_text(const KestString *type_str) { return _kest_string_get_const_data(type_str); }

// The result is a byte count, since `end` is moved past exactly one complete type. For an array of
// int32 it is 2: one byte for the array code and one for the element code. Bytes after that type
// are not counted.
int find_len_of_complete_type(const KestString *type_str, int type_pos) {
  int end = type_pos;
  _kest_type_signature_next(_kest_string_get_const_data(type_str), &end);
  return end - type_pos;
}

// Counts bytes, not elements. start_pos lies after the element padding, so that padding is never
// part of the length. For a writer that was disabled when the array was opened, it gives only the
// bytes written since it was enabled.
int writer_get_array_len(const KestTypeWriter *writer) { return writer->value_pos - writer->u.array.start_pos; }

// Inserts the type code into the signature or checks it against the one
// expected there.  Without a signature there is nothing to do.
bool write_or_verify_typecode(KestTypeWriter *writer, int typecode) {
  if (writer->type_str == nullptr)
    return true;

  // In this mode the signature is only read. A mismatch is reported but the function still returns
  // true, so callers cannot learn of it from the result and the value stays written.
  if (writer->type_pos_is_expectation) {
    // KEST_TYPE_INVALID here is the NUL that ends the signature, meaning that no further value is
    // expected.
    int expected = _kest_string_get_byte(writer->type_str, writer->type_pos);
    if (expected != typecode) {
      if (expected != KEST_TYPE_INVALID)
        _kest_warn_check_failed(
            "Array or variant type requires that type %s be written, but %s was written.\n"
            "The overall signature expected here was '%s' and we are on byte %d of that signature.\n",
            _kest_type_to_string(expected), _kest_type_to_string(typecode), signature_text(writer->type_str),
            writer->type_pos);
      else
        _kest_warn_check_failed(
            "Array or variant type wasn't expecting any more values to be written into it, but a value %s was "
            "written.\n"
            "The overall signature expected here was '%s' and we are on byte %d of that signature.\n",
            _kest_type_to_string(typecode), signature_text(writer->type_str), writer->type_pos);
    }
    // Every element of an array has the same type, so an array writer
    // stays on it; anything else moves on to the next expected type.  At
    // the end of the signature there is nowhere further to go.
    if (writer->container_type != KEST_TYPE_ARRAY && expected != KEST_TYPE_INVALID)
      writer->type_pos += 1;
    return true;
  }

  // This inserts rather than overwrites, so a signature that already has codes after type_pos
  // keeps them, shifted by one byte.
  if (!_kest_string_insert_byte(writer->type_str, writer->type_pos, (unsigned char)typecode))
    return false;
  writer->type_pos += 1;
  return true;
}

// Sets up `sub` on the same strings and at the same positions as `writer`. From here the
// sub-writer's positions move ahead of the parent's, and the parent must not write again until
// _kest_type_writer_unrecurse has brought its value_pos up to date.
void writer_recurse_init_and_check(KestTypeWriter *writer, int container_type, KestTypeWriter *sub) {
  _kest_type_writer_init(sub, (int)writer->byte_order, writer->type_str, writer->type_pos, writer->value_str,
                         writer->value_pos);
  sub->container_type = (uint32_t)container_type;
  // Checking is inherited by all nested writers. Arrays and variants start it even under an
  // inserting parent, because their whole content signature is put in place when they are opened
  // and the elements may only be compared with it.
  sub->type_pos_is_expectation = writer->type_pos_is_expectation || container_type == KEST_TYPE_ARRAY ||
                                 container_type == KEST_TYPE_VARIANT;
  // _kest_type_writer_init switches a writer on, so a disabled parent would otherwise get a
  // sub-writer that writes values.
  sub->enabled = writer->enabled;

  if (writer->type_pos_is_expectation && writer->type_str != nullptr) {
    // This compares container types, while write_or_verify_typecode compares the raw byte, which
    // for a struct is its opening bracket. A mismatch is only reported; opening the container goes
    // on.
    int expected = _kest_first_type_in_signature(writer->type_str, writer->type_pos);
    if (expected != container_type) {
      if (expected != KEST_TYPE_INVALID)
        _kest_warn_check_failed(
            "Writing an element of type %s, but the expected type here is %s\n"
            "The overall signature expected here was '%s' and we are on byte %d of that signature.\n",
            _kest_type_to_string(container_type), _kest_type_to_string(expected), signature_text(writer->type_str),
            writer->type_pos);
      else
        _kest_warn_check_failed(
            "Writing an element of type %s, but no value is expected here\n"
            "The overall signature expected here was '%s' and we are on byte %d of that signature.\n",
            _kest_type_to_string(container_type), signature_text(writer->type_str), writer->type_pos);
    }
  }
}

// The opening bracket goes through `sub`, so the parent's type_pos stays in front of the container
// until unrecurse copies the final position back. No contained signature is needed, because the
// fields add or check their own codes as they are written.
bool writer_recurse_struct_or_dict_entry(KestTypeWriter *writer, int begin_char, KestTypeWriter *sub) {
  // Room for the padding, so that only the signature can fail below.
  if (writer->enabled && !_kest_string_alloc_space(sub->value_str, 8))
    return false;
  if (!write_or_verify_typecode(sub, begin_char))
    return false;
  if (writer->enabled) {
    // Structs and dict entries start on an 8-byte boundary, even when their first field needs
    // less. With value_pos 12 the aligned position is 16 and four zero bytes are inserted; at 16
    // nothing is added. At most 7 bytes are needed, within the 8 reserved.
    int aligned = _kest_align_value(sub->value_pos, 8);
    if (!_kest_string_insert_bytes(sub->value_str, sub->value_pos, aligned - sub->value_pos, '\0')) {
      // Cannot happen after the reservation; undo the bracket all the same.
      if (sub->type_str != nullptr && !sub->type_pos_is_expectation)
        _kest_string_delete(sub->type_str, sub->type_pos - 1, 1);
      return false;
    }
    sub->value_pos = aligned;
  }
  return true;
}

// Opens an array, or with is_array_append reopens one whose bytes already exist. The steps are:
// compare with an enclosing array, reserve room, place the type codes, move the parent's type_pos,
// then lay out or find the length and the first element. Room is reserved before the strings are
// changed, so running out of memory there leaves them as they were.
bool writer_recurse_array(KestTypeWriter *writer, const KestString *contained_type, int contained_type_start,
                          int contained_type_len, KestTypeWriter *sub, bool is_array_append) {
  // In an array of arrays the parent's element type is itself an array, so its own element type
  // starts one byte later. For an array of arrays of int32 at position 0, the parent's
  // element_type_pos is 1 and the inner element type is compared at 2.
  if (writer->container_type == KEST_TYPE_ARRAY && writer->type_str != nullptr) {
    if (!_kest_string_equal_substring(contained_type, contained_type_start, contained_type_len, writer->type_str,
                                      writer->u.array.element_type_pos + 1)) {
      // Only the element type is shown.
      char text[KEST_MAXIMUM_SIGNATURE_LENGTH + 1];
      // A longer element type is cut to fit the buffer, leaving the last byte for the NUL.
      int n = contained_type_len < KEST_MAXIMUM_SIGNATURE_LENGTH ? contained_type_len : KEST_MAXIMUM_SIGNATURE_LENGTH;
      for (int i = 0; i < n; ++i)
        text[i] = (char)_kest_string_get_byte(contained_type, contained_type_start + i);
      text[n] = '\0';
      _kest_warn_check_failed(
          "Writing an array of '%s' but this is incompatible with the expected type of elements in the parent "
          "array\n",
          text);
    }
  }

  // Up to 3 bytes of padding, the length, up to 4 bytes of element padding.
  if (writer->enabled && !is_array_append && !_kest_string_alloc_space(sub->value_str, 3 + 4 + 4))
    return false;

  // False when there is no signature yet, and also when the parent only checks, since the array's
  // codes are then already in the expected signature.
  bool insert_types = writer->type_str != nullptr && !writer->type_pos_is_expectation;
  if (insert_types && !_kest_string_alloc_space(writer->type_str, 1 + contained_type_len))
    return false;

  if (writer->type_str != nullptr) {
    // The sub-writer expects the element type from here on.
    sub->type_pos += 1;
    sub->u.array.element_type_pos = sub->type_pos;
  }

  if (insert_types) {
    // The array code goes in at the parent's position and the element type directly behind it,
    // where sub->type_pos already points. The order matters: the copy below relies on the array
    // code having taken up the byte before it.
    if (!_kest_string_insert_byte(writer->type_str, writer->type_pos, KEST_TYPE_ARRAY))
      return false;
    if (!_kest_string_copy_len(contained_type, contained_type_start, contained_type_len, sub->type_str,
                               sub->u.array.element_type_pos)) {
      _kest_string_delete(writer->type_str, writer->type_pos, 1);
      return false;
    }
  }

  // An array writer stays on its element type; any other parent moves past
  // the whole array type.
  if (writer->type_str != nullptr && writer->container_type != KEST_TYPE_ARRAY) {
    // When checking, the step is measured on the expected signature, not on contained_type, so
    // after a reported mismatch the parent still lands on the start of the next expected type.
    if (writer->type_pos_is_expectation)
      _kest_type_signature_next(_kest_string_get_const_data(writer->type_str), &writer->type_pos);
    else
      writer->type_pos += 1 + contained_type_len;
  }

  if (writer->enabled) {
    // The length is a uint32 on a 4-byte boundary. For example, with value_pos 5 and elements
    // aligned to 8, len_pos is 8, the length fills bytes 8 to 11, padding runs to 16 and start_pos
    // is 16. That is 11 bytes in all, the full amount reserved above.
    sub->u.array.len_pos = _kest_align_value(sub->value_pos, 4);
    if (is_array_append) {
      // When appending, the length and the padding are already in the buffer, so positions are
      // only computed and nothing is inserted.
      sub->value_pos = sub->u.array.len_pos + 4;
    } else {
      // A placeholder: the real length is known only when the array is closed, and unrecurse then
      // overwrites these four bytes in place.
      uint32_t zero = 0;
      // Room was reserved above.
      _kest_marshal_write_basic(sub->value_str, sub->value_pos, KEST_TYPE_UINT32, &zero, (int)sub->byte_order,
                                &sub->value_pos);
    }

    // The element padding is there even in an empty array.
    int alignment = _kest_type_get_alignment(_kest_first_type_in_signature(contained_type, contained_type_start));
    if (alignment > 1) {
      int aligned = _kest_align_value(sub->value_pos, alignment);
      if (aligned != sub->value_pos && !is_array_append)
        _kest_string_insert_bytes(sub->value_str, sub->value_pos, aligned - sub->value_pos, '\0');
      sub->value_pos = aligned;
    }
    sub->u.array.start_pos = sub->value_pos;

    if (is_array_append) {
      // Moves to the end of the existing elements so that new ones are inserted behind them.
      // start_pos keeps pointing at the first old element, so the length set by unrecurse covers
      // old and new together.
      uint32_t len = _kest_unpack_uint32(
          (int)sub->byte_order,
          reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(sub->value_str)) + sub->u.array.len_pos);
      sub->value_pos += (int)len;
    }
  } else {
    // No length field exists in this case, and -1 tells unrecurse not to set one. start_pos is
    // still recorded, so that bytes written after a later enable can be counted for a length
    // fixup.
    sub->u.array.len_pos = -1;
    sub->u.array.start_pos = sub->value_pos;
  }
  return true;
}

// A variant carries its own signature among the values: a length byte, the signature, a NUL, then
// padding up to the alignment of the content. An int32 at value_pos 0 puts the length at 0, the
// signature at 1 and the NUL at 2; one padding byte then brings the value to 4.
bool writer_recurse_variant(KestTypeWriter *writer, const KestString *contained_type, int contained_type_start,
                            int contained_type_len, KestTypeWriter *sub) {
  // Length byte, signature, NUL and up to 7 bytes of padding.
  if (writer->enabled && !_kest_string_alloc_space(sub->value_str, contained_type_len + 9))
    return false;

  // The "v" belongs to the parent's signature.
  if (!write_or_verify_typecode(writer, KEST_TYPE_VARIANT))
    return false;

  if (!writer->enabled) {
    // Nothing to check the content against.
    sub->type_str = nullptr;
    // With no type_str, write_or_verify_typecode returns at once for the content, so the position
    // is never read.
    sub->type_pos = -1;
    return true;
  }

  // All of this fits the room reserved above.
  _kest_string_insert_byte(sub->value_str, sub->value_pos, (unsigned char)contained_type_len);
  sub->value_pos += 1;
  _kest_string_copy_len(contained_type, contained_type_start, contained_type_len, sub->value_str, sub->value_pos);
  // The content is checked against the signature just written.
  sub->type_str = sub->value_str;
  // Both strings of the sub-writer are now the same object. This works because a variant's
  // sub-writer only checks types: it never inserts into the signature, and its values go in after
  // it, so type_pos stays valid.
  sub->type_pos = sub->value_pos;
  sub->value_pos += contained_type_len;
  _kest_string_insert_byte(sub->value_str, sub->value_pos, KEST_TYPE_INVALID);
  sub->value_pos += 1;

  int alignment = _kest_type_get_alignment(_kest_first_type_in_signature(contained_type, contained_type_start));
  if (alignment > 1) {
    int aligned = _kest_align_value(sub->value_pos, alignment);
    _kest_string_insert_bytes(sub->value_str, sub->value_pos, aligned - sub->value_pos, '\0');
    sub->value_pos = aligned;
  }
  return true;
}

// The common entry for opening a container. `sub` has to be initialised first, because the
// branches below adjust the positions it takes from the parent. The contained type matters only
// for arrays and variants; structs and dict entries ignore it.
bool writer_recurse_contained_len(KestTypeWriter *writer, int container_type, const KestString *contained_type,
                                  int contained_type_start, int contained_type_len, KestTypeWriter *sub,
                                  bool is_array_append) {
  writer_recurse_init_and_check(writer, container_type, sub);
  switch (container_type) {
    case KEST_TYPE_STRUCT:
      return writer_recurse_struct_or_dict_entry(writer, KEST_STRUCT_BEGIN_CHAR, sub);
    case KEST_TYPE_DICT_ENTRY:
      return writer_recurse_struct_or_dict_entry(writer, KEST_DICT_ENTRY_BEGIN_CHAR, sub);
    case KEST_TYPE_ARRAY:
      // An array has to state its element type even when it holds no elements, so a missing or
      // empty type is refused before either string is changed.
      if (contained_type == nullptr || contained_type_len == 0)
        return false;
      return writer_recurse_array(writer, contained_type, contained_type_start, contained_type_len, sub,
                                  is_array_append);
    case KEST_TYPE_VARIANT:
      if (contained_type == nullptr || contained_type_len == 0)
        return false;
      return writer_recurse_variant(writer, contained_type, contained_type_start, contained_type_len, sub);
    default:
      return false;
  }
}

// The capacity goes 4, 8, 16 and so on. n_items grows only after the entry is stored, so a failed
// allocation leaves the list unchanged.
bool append_fixup(KestArrayLenFixupList *fixups, const KestArrayLenFixup &fixup) {
  if (fixups->n_items == fixups->n_allocated) {
    int n = fixups->n_allocated == 0 ? 4 : fixups->n_allocated * 2;
    auto *items = static_cast<KestArrayLenFixup *>(kest_realloc(fixups->items, sizeof(KestArrayLenFixup) * n));
    if (items == nullptr)
      return false;
    // The list takes the new pointer only after the null check; assigning it directly would lose
    // the old items on failure.
    fixups->items = items;
    fixups->n_allocated = n;
  }
  fixups->items[fixups->n_items++] = fixup;
  return true;
}

// Only ever switches a writer on, and only once the reader is beyond start_after. A plain copy
// passes a null start_after, so its writer keeps the state it came with.
void enable_if_after(KestTypeWriter *writer, const KestTypeReader *reader, const KestTypeReader *start_after) {
  if (start_after != nullptr && !writer->enabled && _kest_type_reader_greater_than(reader, start_after))
    _kest_type_writer_set_enabled(writer, true);
}

// Copies the values from the reader's position to the end of its container, calling itself for
// nested containers. In a partial copy the writer starts disabled: the walk still goes through the
// earlier values, but their bytes are not written. inside_start_after is passed down so that
// nothing within the replaced value can enable writing.
bool writer_write_reader_helper(KestTypeWriter *writer, KestTypeReader *reader, const KestTypeReader *start_after,
                                int start_after_new_pos, int start_after_new_len, KestArrayLenFixupList *fixups,
                                bool inside_start_after) {
  int current_type;
  while ((current_type = _kest_type_reader_get_current_type(reader)) != KEST_TYPE_INVALID) {
    if (current_type == KEST_TYPE_ARRAY || current_type == KEST_TYPE_VARIANT || current_type == KEST_TYPE_STRUCT ||
        current_type == KEST_TYPE_DICT_ENTRY) {
      // A struct and its first field share value_pos, and a variant's
      // content has its signature in the values, hence both checks.
      bool this_is_start_after = !inside_start_after && start_after != nullptr &&
                                 reader->value_pos == start_after->value_pos &&
                                 reader->type_str == start_after->type_str &&
                                 reader->type_pos == start_after->type_pos;

      KestTypeReader subreader;
      _kest_type_reader_recurse(reader, &subreader);

      int reader_array_len_pos = -1;
      int reader_array_start_pos = -1;
      if (current_type == KEST_TYPE_ARRAY) {
        // Works back from the first element over the padding and the 4-byte length. With elements
        // at 16 and 4 bytes of padding, the length is at 16 - 4 - 4 = 8.
        reader_array_len_pos = subreader.u.array.start_pos - (int)subreader.array_len_offset - 4;
        reader_array_start_pos = subreader.u.array.start_pos;
      }

      const KestString *sig_str;
      int sig_start;
      int sig_len;
      _kest_type_reader_get_signature(&subreader, &sig_str, &sig_start, &sig_len);

      // Done before the sub-writer is opened, so that a container lying wholly after start_after
      // is also written with its padding, length or variant signature.
      if (!inside_start_after && !this_is_start_after)
        enable_if_after(writer, &subreader, start_after);
      // Kept because the writer may be switched on while the content is copied. Off here and on
      // afterwards means that the array's start was not written but its tail was.
      bool enabled_at_recurse = writer->enabled;

      KestTypeWriter subwriter;
      if (!writer_recurse_contained_len(writer, current_type, sig_str, sig_start, sig_len, &subwriter, false))
        return false;

      if (!writer_write_reader_helper(&subwriter, &subreader, start_after, start_after_new_pos, start_after_new_len,
                                      fixups, inside_start_after || this_is_start_after))
        return false;

      // Nothing inside the replaced value may switch the writer on; right
      // after it, everything is written.
      if (!inside_start_after)
        enable_if_after(writer, &subreader, start_after);
      bool past_start_after = writer->enabled;
      if (!_kest_type_writer_unrecurse(writer, &subwriter))
        return false;

      // An array opened while the writer was disabled got no length; when
      // the edited value lies inside it, its length in the edited buffer
      // may have to change.
      if (start_after != nullptr && !this_is_start_after && !enabled_at_recurse && past_start_after &&
          current_type == KEST_TYPE_ARRAY && fixups != nullptr) {
        // The new length is made of three parts: what precedes the edited value in the reader, the
        // replacement, and what was written after it. With elements starting at 16, start_after at
        // 24, a 12-byte replacement and 20 bytes written, it is 8 + 12 + 20 = 40.
        int bytes_written_after_start_after = writer_get_array_len(&subwriter);
        int bytes_before_start_after = start_after->value_pos - reader_array_start_pos;
        KestArrayLenFixup fixup;
        fixup.len_pos_in_reader = reader_array_len_pos;
        fixup.new_len = bytes_before_start_after + start_after_new_len + bytes_written_after_start_after;
        int old_len = _kest_type_reader_get_array_length(&subreader);
        // An unchanged length needs no entry. Nested arrays add theirs on the way out of the
        // recursion, so an inner array comes before the one around it. The positions refer to the
        // reader's buffer, not to the output.
        if (old_len != fixup.new_len && !append_fixup(fixups, fixup))
          return false;
      }
    } else {
      KestBasicValue val;
      _kest_type_reader_read_basic(reader, &val);
      // The check comes before the write, so the first value beyond start_after is itself written,
      // while the one at start_after is still skipped.
      if (!inside_start_after)
        enable_if_after(writer, reader, start_after);
      if (!_kest_type_writer_write_basic(writer, current_type, &val))
        return false;
    }
    _kest_type_reader_next(reader);
  }
  return true;
}

}  // namespace

// Leaves an empty list that append_fixup can fill again, starting from a capacity of 0.
void _kest_array_len_fixups_clear(KestArrayLenFixupList *fixups) {
  kest_free(fixups->items);
  fixups->items = nullptr;
  fixups->n_items = 0;
  fixups->n_allocated = 0;
}

void _kest_type_writer_init(KestTypeWriter *writer, int byte_order, KestString *type_str, int type_pos,
                            KestString *value_str, int value_pos) {
  *writer = KestTypeWriter{};
  writer->byte_order = (uint32_t)byte_order;
  // Marks the outermost writer. unrecurse tests for it when deciding whether the parent takes over
  // the type position of a closed struct.
  writer->container_type = KEST_TYPE_INVALID;
  writer->type_pos_is_expectation = 0;
  writer->enabled = 1;
  writer->type_str = type_str;
  writer->type_pos = type_pos;
  writer->value_str = value_str;
  writer->value_pos = value_pos;
}

void _kest_type_writer_init_types_delayed(KestTypeWriter *writer, int byte_order, KestString *value_str,
                                          int value_pos) {
  _kest_type_writer_init(writer, byte_order, nullptr, 0, value_str, value_pos);
}

// Has an effect only while no signature is attached; a writer that already has one keeps it
// together with its position.
void _kest_type_writer_add_types(KestTypeWriter *writer, KestString *type_str, int type_pos) {
  if (writer->type_str == nullptr) {
    writer->type_str = type_str;
    writer->type_pos = type_pos;
  }
}

// Detaches the signature without changing it. Later writes neither insert nor check type codes,
// until types are added again.
void _kest_type_writer_remove_types(KestTypeWriter *writer) {
  writer->type_str = nullptr;
  writer->type_pos = -1;
}

void _kest_type_writer_init_values_only(KestTypeWriter *writer, int byte_order, const KestString *type_str,
                                        int type_pos, KestString *value_str, int value_pos) {
  // An expected signature is only read, never changed.
  _kest_type_writer_init(writer, byte_order, const_cast<KestString *>(type_str), type_pos, value_str, value_pos);
  writer->type_pos_is_expectation = 1;
}

// A disabled writer leaves the value string and value_pos alone, but still inserts or checks its
// type codes.
void _kest_type_writer_set_enabled(KestTypeWriter *writer, bool enabled) { writer->enabled = enabled ? 1 : 0; }

bool _kest_type_writer_write_basic(KestTypeWriter *writer, int type, const void *value) {
  // Reserve the signature byte first so that nothing can fail once the
  // value is in.
  if (!writer->type_pos_is_expectation && writer->type_str != nullptr &&
      !_kest_string_alloc_space(writer->type_str, 1))
    return false;
  // If this fails, the signature has not been touched, because the type code is only placed after
  // the value.
  if (writer->enabled && !_kest_marshal_write_basic(writer->value_str, writer->value_pos, type, value,
                                                    (int)writer->byte_order, &writer->value_pos))
    return false;
  return write_or_verify_typecode(writer, type);
}

// One type check covers the whole block, since the elements share a type and an array writer's
// type_pos does not move.
bool _kest_type_writer_write_fixed_multi(KestTypeWriter *writer, int element_type, const void *value,
                                         int n_elements) {
  if (writer->container_type != KEST_TYPE_ARRAY || n_elements < 0)
    return false;
  // An array writer only verifies, which cannot fail.
  write_or_verify_typecode(writer, element_type);
  if (writer->enabled && !_kest_marshal_write_fixed_multi(writer->value_str, writer->value_pos, element_type, value,
                                                          n_elements, (int)writer->byte_order, &writer->value_pos))
    return false;
  return true;
}

// The caller gives only where the contained type starts; its length is measured here. A null
// contained_type becomes length 0, which is accepted for structs and dict entries but refused for
// arrays and variants.
bool _kest_type_writer_recurse(KestTypeWriter *writer, int container_type, const KestString *contained_type,
                               int contained_type_start, KestTypeWriter *sub) {
  int contained_type_len = contained_type ? find_len_of_complete_type(contained_type, contained_type_start) : 0;
  return writer_recurse_contained_len(writer, container_type, contained_type, contained_type_start,
                                      contained_type_len, sub, false);
}

// The writer must stand where the existing array begins, because its length is read from there.
// Type codes are treated as for a new array.
bool _kest_type_writer_append_array(KestTypeWriter *writer, const KestString *contained_type,
                                    int contained_type_start, KestTypeWriter *sub) {
  int contained_type_len = contained_type ? find_len_of_complete_type(contained_type, contained_type_start) : 0;
  return writer_recurse_contained_len(writer, KEST_TYPE_ARRAY, contained_type, contained_type_start,
                                      contained_type_len, sub, true);
}

// Closes what recurse or append_array opened and lets the parent continue behind it. An array's
// length is set here from the final position: with start_pos 16 and value_pos 28 it becomes 12.
bool _kest_type_writer_unrecurse(KestTypeWriter *writer, KestTypeWriter *sub) {
  switch (sub->container_type) {
    case KEST_TYPE_STRUCT:
      if (!write_or_verify_typecode(sub, KEST_STRUCT_END_CHAR))
        return false;
      break;
    case KEST_TYPE_DICT_ENTRY:
      if (!write_or_verify_typecode(sub, KEST_DICT_ENTRY_END_CHAR))
        return false;
      break;
    case KEST_TYPE_ARRAY:
      // len_pos is -1 when the writer was disabled at the array's start.
      if (sub->u.array.len_pos >= 0)
        _kest_marshal_set_uint32(sub->value_str, sub->u.array.len_pos, (uint32_t)writer_get_array_len(sub),
                                 (int)sub->byte_order);
      break;
    default:
      break;
  }

  // Arrays and variants moved the parent past themselves when opened.
  if (writer->type_str != nullptr &&
      (sub->container_type == KEST_TYPE_STRUCT || sub->container_type == KEST_TYPE_DICT_ENTRY) &&
      (writer->container_type == KEST_TYPE_STRUCT || writer->container_type == KEST_TYPE_DICT_ENTRY ||
       writer->container_type == KEST_TYPE_INVALID))
    writer->type_pos = sub->type_pos;

  writer->value_pos = sub->value_pos;
  return true;
}

bool _kest_type_writer_write_reader(KestTypeWriter *writer, KestTypeReader *reader) {
  return _kest_type_writer_write_reader_partial(writer, reader, nullptr, 0, 0, nullptr);
}

bool _kest_type_writer_write_reader_partial(KestTypeWriter *writer, KestTypeReader *reader,
                                            const KestTypeReader *start_after, int start_after_new_pos,
                                            int start_after_new_len, KestArrayLenFixupList *fixups) {
  // The copy is undone as a whole on failure, so the starting positions and string lengths are
  // saved before the first write.
  KestTypeWriter orig = *writer;
  // An expected signature is never changed, so there is nothing to remove from it on failure.
  bool inserts_types = writer->type_str != nullptr && !writer->type_pos_is_expectation;
  int orig_type_len = inserts_types ? _kest_string_get_length(writer->type_str) : 0;
  int orig_value_len = _kest_string_get_length(writer->value_str);
  int orig_n_fixups = fixups ? fixups->n_items : 0;
  bool orig_enabled = writer->enabled;

  if (start_after != nullptr)
    _kest_type_writer_set_enabled(writer, false);

  if (!writer_write_reader_helper(writer, reader, start_after, start_after_new_pos, start_after_new_len, fixups,
                                  false)) {
    if (inserts_types)
      _kest_string_delete(orig.type_str, orig.type_pos, _kest_string_get_length(orig.type_str) - orig_type_len);
    // What was inserted forms one run starting at the original position, so the growth in length
    // is exactly what to delete. If the string grew from 20 to 26 bytes with value_pos 10, six
    // bytes are removed at 10.
    _kest_string_delete(orig.value_str, orig.value_pos, _kest_string_get_length(orig.value_str) - orig_value_len);
    *writer = orig;
    // Drops the entries added by this call and keeps earlier ones. The memory stays with the list
    // until the caller clears it.
    if (fixups)
      fixups->n_items = orig_n_fixups;
    return false;
  }

  // If no value followed start_after, the writer is still off at this point, so the caller's own
  // setting is put back.
  _kest_type_writer_set_enabled(writer, orig_enabled);
  return true;
}
