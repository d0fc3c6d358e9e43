// Recursive reading and writing of marshalled values.
//
// A KestTypeReader walks a signature and a value buffer together, one
// complete type at a time, entering and leaving containers.  A
// KestTypeWriter appends values and at the same time either inserts their
// type codes into a signature or checks them against an expected one.
// _kest_type_reader_set_basic and _kest_type_reader_delete edit values in
// place and re-marshal everything after the edited value so that padding
// and enclosing array lengths stay right.
#ifndef KEST_MARSHAL_RECURSIVE_H
#define KEST_MARSHAL_RECURSIVE_H

#include <cstdint>

#include "kest/wire/marshal-basic.h"

struct KestTypeReader;
struct KestTypeReaderClass;

// A cursor over a signature and (unless types only) its values.  Readers
// are plain values: copying one gives an independent cursor.
struct KestTypeReader {
  uint32_t byte_order : 8;
  // Set when a struct or dictionary entry reader has passed its closing
  // bracket, or a types-only array reader has passed its element type.
  uint32_t finished : 1;
  // Array reader: padding bytes between the length field and the first
  // element (0-7).
  uint32_t array_len_offset : 3;
  const KestString *type_str;
  int type_pos;
  const KestString *value_str;
  int value_pos;
  const KestTypeReaderClass *klass;
  union {
    struct {
      // Position of the first element.
      int start_pos;
    } array;
  } u;
};

struct KestTypeReaderClass {
  const char *name;
  int id;
  // The reader walks only a signature and never touches values.
  bool types_only;
  // Initialises sub for the container at parent's position.
  void (*recurse)(KestTypeReader *sub, const KestTypeReader *parent);
  // Optional: true when the reader has no more values.
  bool (*check_finished)(const KestTypeReader *reader);
  // Advances past the current complete type.
  void (*next)(KestTypeReader *reader, int current_type);
};

// A writer appending values at value_pos.  Sub-writers for containers are
// opened with _kest_type_writer_recurse and closed with
// _kest_type_writer_unrecurse.
struct KestTypeWriter {
  uint32_t byte_order : 8;
  // "a", "r", "e" or "v", or 0 at top level.
  uint32_t container_type : 8;
  // The signature exists already; written types are checked against it.
  uint32_t type_pos_is_expectation : 1;
  // Values are written; when clear only types are tracked.
  uint32_t enabled : 1;
  // May be null: types are then neither written nor checked.
  KestString *type_str;
  int type_pos;
  KestString *value_str;
  int value_pos;
  union {
    struct {
      int start_pos;
      // Position of the 32-bit length, or -1 when the array was opened
      // while the writer was disabled.
      int len_pos;
      int element_type_pos;
    } array;
  } u;
};

// An array length in the edited buffer that must be corrected after an
// edit inside the array.
struct KestArrayLenFixup {
  int len_pos_in_reader;
  int new_len;
};

// The fix-ups collected by one partial copy.  Start it zeroed
// ({nullptr, 0, 0}) and release it with _kest_array_len_fixups_clear.
struct KestArrayLenFixupList {
  KestArrayLenFixup *items;
  int n_items;
  int n_allocated;
};

void _kest_array_len_fixups_clear(KestArrayLenFixupList *fixups);

// Reader.

// A reader over a block of values; class "body".
void _kest_type_reader_init(KestTypeReader *reader, int byte_order, const KestString *type_str, int type_pos,
                            const KestString *value_str, int value_pos);
// A reader over a signature alone; class "body types".
void _kest_type_reader_init_types_only(KestTypeReader *reader, const KestString *type_str, int type_pos);

// The type at the reader's position ("(" reported as "r", "{" as "e"), or
// 0 when the reader has nothing left.
int _kest_type_reader_get_current_type(const KestTypeReader *reader);
// The element type of the array at the reader's position.
int _kest_type_reader_get_element_type(const KestTypeReader *reader);
// Reads the basic value at the reader's position; the reader does not move.
void _kest_type_reader_read_basic(const KestTypeReader *reader, void *value);
// Array sub-reader over fixed elements: the remaining elements, in place
// (null when none remain), and their number.
void _kest_type_reader_read_fixed_multi(const KestTypeReader *reader, const void **value, int *n_elements);
// Array sub-reader: the byte length stored in the array's length field.
int _kest_type_reader_get_array_length(const KestTypeReader *reader);
// Initialises sub for the container at the reader's position.
void _kest_type_reader_recurse(const KestTypeReader *reader, KestTypeReader *sub);
// Advances past the current complete type; false when nothing remains
// (or nothing was left to begin with).
bool _kest_type_reader_next(KestTypeReader *reader);
// Whether _kest_type_reader_next would find a further value.
bool _kest_type_reader_has_next(const KestTypeReader *reader);
// The signature of the current complete type.
void _kest_type_reader_get_signature(const KestTypeReader *reader, const KestString **str_p, int *start_p,
                                     int *len_p);
int _kest_type_reader_get_value_pos(const KestTypeReader *reader);
// A pointer to the reader's value position in the buffer.
void _kest_type_reader_read_raw(const KestTypeReader *reader, const unsigned char **value_location);
// lhs lies after rhs in the values.
bool _kest_type_reader_greater_than(const KestTypeReader *lhs, const KestTypeReader *rhs);

// Replaces the basic value at the reader's position.  Fixed-size values are
// overwritten in place; strings, object paths and signatures are replaced
// and everything after them up to the end of realign_root (a reader at
// the start of the block that must stay consistent) is re-marshalled,
// with enclosing array lengths corrected.  On failure the buffer is
// unchanged.
bool _kest_type_reader_set_basic(KestTypeReader *reader, const void *value, const KestTypeReader *realign_root);
// Deletes the complete value at the reader's position in the same manner.
bool _kest_type_reader_delete(KestTypeReader *reader, const KestTypeReader *realign_root);

// Advances *type_pos past one complete type of a valid signature.
void _kest_type_signature_next(const char *type_str, int *type_pos);

// Writer.

// Top level, types inserted into type_str, values written.
void _kest_type_writer_init(KestTypeWriter *writer, int byte_order, KestString *type_str, int type_pos,
                            KestString *value_str, int value_pos);
// As _kest_type_writer_init without a signature; _kest_type_writer_add_types
// supplies one later (only when none is set yet).
void _kest_type_writer_init_types_delayed(KestTypeWriter *writer, int byte_order, KestString *value_str,
                                          int value_pos);
void _kest_type_writer_add_types(KestTypeWriter *writer, KestString *type_str, int type_pos);
void _kest_type_writer_remove_types(KestTypeWriter *writer);
// As _kest_type_writer_init, but type_str is an expectation that every
// written value is checked against.
void _kest_type_writer_init_values_only(KestTypeWriter *writer, int byte_order, const KestString *type_str,
                                        int type_pos, KestString *value_str, int value_pos);
void _kest_type_writer_set_enabled(KestTypeWriter *writer, bool enabled);

bool _kest_type_writer_write_basic(KestTypeWriter *writer, int type, const void *value);
// Inside an array writer: appends n_elements fixed elements at once; value
// is the address of the pointer to them.
bool _kest_type_writer_write_fixed_multi(KestTypeWriter *writer, int element_type, const void *value,
                                         int n_elements);
// Opens a container.  contained_type is the signature of an array's
// element type or of a variant's content; null for structs and
// dictionary entries.
bool _kest_type_writer_recurse(KestTypeWriter *writer, int container_type, const KestString *contained_type,
                               int contained_type_start, KestTypeWriter *sub);
// Opens the existing array at the writer's position to append elements.
bool _kest_type_writer_append_array(KestTypeWriter *writer, const KestString *contained_type,
                                    int contained_type_start, KestTypeWriter *sub);
// Closes a container opened on writer.
bool _kest_type_writer_unrecurse(KestTypeWriter *writer, KestTypeWriter *sub);

// Copies every remaining value of reader.
bool _kest_type_writer_write_reader(KestTypeWriter *writer, KestTypeReader *reader);
// Copies the values of reader that lie after start_after (the value being
// replaced, which was already written as start_after_new_len bytes at
// start_after_new_pos); containers that enclose start_after are only
// walked, and the lengths of enclosing arrays that must change are
// recorded in fixups (may be null).  On failure the writer, its strings
// and fixups are as before.
bool _kest_type_writer_write_reader_partial(KestTypeWriter *writer, KestTypeReader *reader,
                                            const KestTypeReader *start_after, int start_after_new_pos,
                                            int start_after_new_len, KestArrayLenFixupList *fixups);

#endif
