// KestString storage: allocation, growth, alignment, insertion, moving,
// searching and comparing.  Text-level operations (hexadecimal, UTF-8,
// numbers, formatting) are in string-buffer-text.cpp.
#include "kest/foundation/string-buffer.h"

#include <stdint.h>
#include <string.h>

#include "kest/kest-memory.h"

namespace {

// Bytes allocated beyond the length: the trailing NUL plus up to 7 bytes of
// alignment shift.
constexpr int kAllocationPadding = 8;

// Both overloads view the same storage through a cast, with no copy, so a change made through the
// result is a change to the caller's KestString.
KestRealString *real(KestString *str) { return _kest_string_real(str); }
const KestRealString *real(const KestString *str) { return _kest_string_real(str); }

// The address the allocator knows. Reallocation and release have to use this and not str, which
// may lie up to 7 bytes into the block.
unsigned char *block_start(KestRealString *r) { return r->str - r->align_offset; }

// Moves the data (and its NUL) to the first 8-byte aligned address of the
// block.  Run after every allocation or reallocation; relies on the
// padding, so the shifted data always fits.
void fixup_alignment(KestRealString *r) {
  unsigned char *block = block_start(r);
  unsigned int old_offset = r->align_offset;
  // Adding 7 and clearing the low three bits rounds up to a multiple of 8: a block at an address
  // ending in 4 gives offset 4, one already aligned gives 0. The result is 0 to 7, which is what
  // the 3-bit align_offset can hold.
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + 7) & ~static_cast<uintptr_t>(7);
  unsigned int new_offset = static_cast<unsigned int>(aligned - reinterpret_cast<uintptr_t>(block));
  // The old and new places can overlap, hence memmove. The extra byte carries the NUL, so str[len]
  // must already be set when this runs.
  if (old_offset != new_offset)
    memmove(block + new_offset, block + old_offset, static_cast<size_t>(r->len) + 1);
  r->align_offset = new_offset;
  r->str = block + new_offset;
}

// Moves the data back to the start of its block, so that the block can be
// handed away as a plain pointer.
void undo_alignment(KestRealString *r) {
  if (r->align_offset == 0)
    return;
  unsigned char *block = block_start(r);
  // The move has to come before align_offset is cleared, because block_start derives the block
  // address from it.
  memmove(block, r->str, static_cast<size_t>(r->len) + 1);
  r->align_offset = 0;
  r->str = block;
}

// Data in borrowed storage moves to a block of its own.
bool leave_borrowed_storage(KestRealString *r, int new_allocated) {
  // The new block is obtained before r changes, so a failure leaves the string in its borrowed
  // storage. new_allocated must be at least len + 8 to hold the data, its NUL and the shift made
  // below.
  unsigned char *block = static_cast<unsigned char *>(kest_malloc(static_cast<size_t>(new_allocated)));
  if (block == nullptr)
    return false;
  memcpy(block, r->str, static_cast<size_t>(r->len) + 1);
  r->str = block;
  r->align_offset = 0;
  // From here on the block belongs to the string: later growth goes through kest_realloc and
  // _kest_string_free releases it.
  r->borrowed = 0;
  r->allocated = new_allocated;
  fixup_alignment(r);
  return true;
}

// Changes the block to new_allocated bytes, which must be at least len + kAllocationPadding. r is
// updated only after success. It serves both growing and the shrinking done by
// _kest_string_compact.
bool reallocate(KestRealString *r, int new_allocated) {
  if (r->borrowed)
    return leave_borrowed_storage(r, new_allocated);
  unsigned char *block = static_cast<unsigned char *>(kest_realloc(block_start(r), static_cast<size_t>(new_allocated)));
  if (block == nullptr)
    return false;
  // The bytes keep their distance from the block start, but the new block may have a different
  // address modulo 8. str is therefore first rebuilt with the old offset, and fixup_alignment then
  // shifts the data if needed.
  r->str = block + r->align_offset;
  r->allocated = new_allocated;
  fixup_alignment(r);
  return true;
}

// Makes room for new_length bytes plus the padding: doubling, capped at
// INT32_MAX, and never less than what is needed.
bool grow(KestRealString *r, int new_length) {
  // The sum is taken in 64 bits. The largest permitted length plus the padding is exactly
  // INT32_MAX, so the cast back to int below does not overflow.
  int64_t needed = static_cast<int64_t>(new_length) + kAllocationPadding;
  // 1073741823 is the largest value whose double still fits in an int. With 8 bytes allocated and
  // new_length 1, needed is 9 and wanted 16; with new_length 100, needed is 108 and replaces the
  // 16.
  int64_t wanted = r->allocated > 1073741823 ? INT32_MAX : static_cast<int64_t>(r->allocated) * 2;
  if (wanted < needed)
    wanted = needed;
  return reallocate(r, static_cast<int>(wanted));
}

// Every length change that may need more memory ends up here or in the inline forms of the header.
// The 64-bit parameter lets callers pass len plus something without overflow. Bytes gained are
// left uninitialised, and shrinking keeps the allocation.
bool set_length(KestRealString *r, int64_t new_length) {
  if (new_length < 0 || new_length > _KEST_STRING_MAX_LENGTH)
    return false;
  int length = static_cast<int>(new_length);
  // Growing comes before len and the NUL are written, so a failure leaves both as they were. After
  // this test str[length] lies inside the block even with an alignment shift of 7.
  if (length > r->allocated - kAllocationPadding && !grow(r, length))
    return false;
  r->len = length;
  r->str[length] = '\0';
  return true;
}

// Opens a gap of n bytes at p; its content is undefined.
bool open_gap(KestRealString *r, int p, int n) {
  if (n == 0)
    return true;
  // Subtracting from the maximum avoids the overflow that len + n could cause. Negative counts are
  // refused here, which copy_range relies on.
  if (n < 0 || n > _KEST_STRING_MAX_LENGTH - r->len)
    return false;
  int old_len = r->len;
  if (!set_length(r, static_cast<int64_t>(old_len) + n))
    return false;
  // set_length may have moved the block, so r->str is read again here. Only the old_len - p bytes
  // behind p move, since the new NUL is already in place; the ranges can overlap.
  memmove(r->str + p + n, r->str + p, static_cast<size_t>(old_len - p));
  return true;
}

// Rounds p up to a multiple of alignment, opens a gap there of gap_size
// bytes, zero-fills the padding between p and the aligned position, and
// reports the aligned position.
bool align_then_open_gap(KestRealString *r, int p, int alignment, int gap_size, int *aligned_return) {
  // With p 5, alignment 4 and gap_size 4, aligned is 8. Three padding bytes and the gap make delta
  // 7, so bytes 5 to 7 are zeroed and the caller fills 8 to 11.
  int64_t aligned = (static_cast<int64_t>(p) + alignment - 1) / alignment * alignment;
  int64_t new_len = static_cast<int64_t>(r->len) + (aligned - p) + gap_size;
  if (new_len > _KEST_STRING_MAX_LENGTH)
    return false;
  int delta = static_cast<int>(new_len - r->len);
  // delta is 0 when p is already aligned and no gap is wanted; the string then stays untouched and
  // only the position is reported.
  if (delta != 0) {
    if (!open_gap(r, p, delta))
      return false;
    if (aligned > p)
      memset(r->str + p, 0, static_cast<size_t>(aligned - p));
  }
  *aligned_return = static_cast<int>(aligned);
  return true;
}

// The size serves as both alignment and gap. Positions count from str, which is 8-byte aligned in
// an owned block, so an aligned position is also an aligned address there. The octets are stored
// in the order given, with no byte swapping.
bool insert_aligned(KestString *str, int insert_at, const unsigned char *octets, int size) {
  KestRealString *r = real(str);
  int aligned;
  if (!align_then_open_gap(r, insert_at, size, size, &aligned))
    return false;
  memcpy(r->str + aligned, octets, static_cast<size_t>(size));
  return true;
}

// Closes the range by shifting the tail down; a len of 0 or less does nothing. The allocation is
// kept, so this cannot fail. The range must lie inside the string.
void delete_range(KestRealString *r, int start, int len) {
  if (len <= 0)
    return;
  // The count leaves out the old NUL, which is why a new one is written after len is reduced.
  memmove(r->str + start, r->str + start + len, static_cast<size_t>(r->len - (start + len)));
  r->len -= len;
  r->str[r->len] = '\0';
}

// Inserts source[start, start + len) into dest at insert_at.  When source
// and dest are the same string, the gap shifts the part of the range that
// lay at or after insert_at up by len; the copy takes it from there.
bool copy_range(const KestRealString *source, int start, int len, KestRealString *dest, int insert_at) {
  if (len == 0)
    return true;
  // Appending to another string, in the room it has.
  if (source != dest && insert_at == dest->len && len > 0 && len <= dest->allocated - kAllocationPadding - dest->len) {
    // There is no tail to shift, so the bytes go straight behind the old end and overwrite the
    // NUL, which is then written again.
    memcpy(dest->str + insert_at, source->str + start, static_cast<size_t>(len));
    dest->len += len;
    dest->str[dest->len] = '\0';
    return true;
  }
  if (!open_gap(dest, insert_at, len))
    return false;
  if (source != dest) {
    memcpy(dest->str + insert_at, source->str + start, static_cast<size_t>(len));
    return true;
  }
  unsigned char *s = dest->str;
  int end = start + len;
  int before = 0;
  if (start < insert_at) {
    // Only the bytes of the range in front of insert_at kept their place, so the count stops at
    // insert_at when the range reaches past it.
    before = (end < insert_at ? end : insert_at) - start;
    memcpy(s + insert_at, s + start, static_cast<size_t>(before));
  }
  if (end > insert_at) {
    // from is a position in the old string; adding len turns it into the position after the shift.
    int from = start > insert_at ? start : insert_at;
    memcpy(s + insert_at + before, s + from + len, static_cast<size_t>(end - from));
  }
  return true;
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool is_white(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Construction and release.

bool _kest_string_init(KestString *str) { return _kest_string_init_preallocated(str, 0); }

// The fields are set before the size is checked, so after a failure the string has a null str and
// _kest_string_free can still be called on it.
bool _kest_string_init_preallocated(KestString *str, int allocate_size) {
  KestRealString *r = real(str);
  r->str = nullptr;
  r->len = 0;
  r->allocated = 0;
  r->constant = 0;
  r->locked = 0;
  r->invalid = 0;
  r->align_offset = 0;
  r->borrowed = 0;
  if (allocate_size < 0 || allocate_size > _KEST_STRING_MAX_LENGTH)
    return false;
  int allocated = allocate_size + kAllocationPadding;
  r->str = static_cast<unsigned char *>(kest_malloc(static_cast<size_t>(allocated)));
  if (r->str == nullptr)
    return false;
  r->allocated = allocated;
  // fixup_alignment moves len + 1 bytes, so the NUL has to exist before it runs.
  r->str[0] = '\0';
  fixup_alignment(r);
  return true;
}

// The usual 8 bytes of padding are held back here as well, so 64 bytes of storage take a string of
// 56 before it moves out. align_offset is fixed at 0, which holds only because the storage is
// aligned.
void _kest_string_init_borrowed(KestString *str, void *storage, int storage_size) {
  KestRealString *r = real(str);
  r->str = static_cast<unsigned char *>(storage);
  r->len = 0;
  r->allocated = storage_size;
  r->constant = 0;
  r->locked = 0;
  r->invalid = 0;
  r->align_offset = 0;
  r->borrowed = 1;
  r->str[0] = '\0';
}

void _kest_string_init_const(KestString *str, const char *value) {
  _kest_string_init_const_len(str, value, static_cast<int>(strlen(value)));
}

// Keeps the pointer without copying, so the bytes must outlive the string; a NUL behind them is
// not required. Counting the padding into allocated makes the free room come out as 0.
void _kest_string_init_const_len(KestString *str, const char *value, int len) {
  KestRealString *r = real(str);
  r->str = reinterpret_cast<unsigned char *>(const_cast<char *>(value));
  r->len = len;
  r->allocated = len + kAllocationPadding;
  r->constant = 1;
  r->locked = 1;
  r->invalid = 0;
  r->align_offset = 0;
  r->borrowed = 0;
}

// Clearing str makes a second call skip the release. The string needs a new init before it is used
// again.
void _kest_string_free(KestString *str) {
  KestRealString *r = real(str);
  if (r->constant)
    return;
  if (r->str != nullptr && !r->borrowed)
    kest_free(block_start(r));
  r->str = nullptr;
  r->len = 0;
  r->allocated = 0;
  r->align_offset = 0;
  r->borrowed = 0;
  r->invalid = 1;
}

bool _kest_string_compact(KestString *str, int max_waste) {
  KestRealString *r = real(str);
  // The waste is what lies beyond the smallest allocation the string can have, so reallocating to
  // len + kAllocationPadding keeps data, NUL and shift inside the block.
  int waste = r->allocated - (r->len + kAllocationPadding);
  // Borrowed storage costs nothing to keep.
  if (waste <= max_waste || r->borrowed)
    return true;
  return reallocate(r, r->len + kAllocationPadding);
}

// The pointer holds until an operation moves or hands over the data, as growing, compacting or
// stealing may.
char *_kest_string_get_data_len(KestString *str, int start, int len) {
  return reinterpret_cast<char *>(real(str)->str + start);
}

const char *_kest_string_get_const_data_len(const KestString *str, int start, int len) {
  return reinterpret_cast<const char *>(real(str)->str + start);
}

// Length changes.

bool _kest_string_set_length_grow(KestString *str, int length) { return set_length(real(str), length); }

bool _kest_string_lengthen_grow(KestString *str, int additional_length) {
  KestRealString *r = real(str);
  if (additional_length < 0 || additional_length > _KEST_STRING_MAX_LENGTH - r->len)
    return false;
  return set_length(r, static_cast<int64_t>(r->len) + additional_length);
}

// Reserves room by lengthening and then cutting back to the old length. The second step only
// shrinks, so it cannot fail, and it puts the NUL back at the old end.
bool _kest_string_alloc_space_grow(KestString *str, int extra_bytes) {
  KestRealString *r = real(str);
  int len = r->len;
  if (!_kest_string_lengthen_grow(str, extra_bytes))
    return false;
  set_length(r, len);
  return true;
}

// A gap of 0 at the end leaves just the zero padding: length 5 with alignment 8 becomes 8, and
// length 8 stays.
bool _kest_string_align_length(KestString *str, int alignment) {
  KestRealString *r = real(str);
  int aligned;
  return align_then_open_gap(r, r->len, alignment, 0, &aligned);
}

// Appending and inserting.

bool _kest_string_append(KestString *str, const char *buffer) {
  size_t len = strlen(buffer);
  // The check comes before the cast to int, which could otherwise turn a huge size into a small or
  // negative length.
  if (len > static_cast<size_t>(_KEST_STRING_MAX_LENGTH))
    return false;
  return _kest_string_append_len(str, buffer, static_cast<int>(len));
}

// buffer must not point into str itself, because lengthening may move the block before the bytes
// are read. A negative len is refused by _kest_string_lengthen.
bool _kest_string_append_len(KestString *str, const char *buffer, int len) {
  if (len == 0)
    return true;
  KestRealString *r = real(str);
  int old_len = r->len;
  if (!_kest_string_lengthen(str, len))
    return false;
  memcpy(r->str + old_len, buffer, static_cast<size_t>(len));
  return true;
}

bool _kest_string_append_byte(KestString *str, unsigned char byte) {
  KestRealString *r = real(str);
  if (!set_length(r, static_cast<int64_t>(r->len) + 1))
    return false;
  r->str[r->len - 1] = byte;
  return true;
}

bool _kest_string_insert_bytes(KestString *str, int i, int n_bytes, unsigned char byte) {
  if (n_bytes == 0)
    return true;
  KestRealString *r = real(str);
  if (!open_gap(r, i, n_bytes))
    return false;
  memset(r->str + i, byte, static_cast<size_t>(n_bytes));
  return true;
}

bool _kest_string_insert_byte(KestString *str, int i, unsigned char byte) {
  return _kest_string_insert_bytes(str, i, 1, byte);
}

bool _kest_string_insert_2_aligned(KestString *str, int insert_at, const unsigned char octets[2]) {
  return insert_aligned(str, insert_at, octets, 2);
}

bool _kest_string_insert_4_aligned(KestString *str, int insert_at, const unsigned char octets[4]) {
  return insert_aligned(str, insert_at, octets, 4);
}

bool _kest_string_insert_8_aligned(KestString *str, int insert_at, const unsigned char octets[8]) {
  return insert_aligned(str, insert_at, octets, 8);
}

// *insert_at changes only on success. The padding goes in at the old position, and any bytes that
// followed it end up behind the aligned one.
bool _kest_string_insert_alignment(KestString *str, int *insert_at, int alignment) {
  int aligned;
  if (!align_then_open_gap(real(str), *insert_at, alignment, 0, &aligned))
    return false;
  *insert_at = aligned;
  return true;
}

// Moving, copying and deleting.

bool _kest_string_copy_len(const KestString *source, int start, int len, KestString *dest, int insert_at) {
  return copy_range(real(source), start, len, real(dest), insert_at);
}

bool _kest_string_copy(const KestString *source, int start, KestString *dest, int insert_at) {
  const KestRealString *s = real(source);
  return copy_range(s, start, s->len - start, real(dest), insert_at);
}

bool _kest_string_move_len(KestString *source, int start, int len, KestString *dest, int insert_at) {
  if (len == 0)
    return true;
  KestRealString *s = real(source);
  KestRealString *d = real(dest);

  // len is not 0 here, so an empty d shows that s and d are different strings. The borrowed bits
  // are not exchanged below, so both must be clear, or a string could end up freeing storage it
  // does not own.
  if (start == 0 && len == s->len && d->len == 0 && !s->borrowed && !d->borrowed) {
    // Hand the whole buffer over instead of copying it.
    unsigned char *str = d->str;
    int dlen = d->len;
    int allocated = d->allocated;
    // allocated and align_offset must travel with str, because block_start and the room
    // calculation are right only for the block they describe.
    unsigned int align_offset = d->align_offset;
    d->str = s->str;
    d->len = s->len;
    d->allocated = s->allocated;
    d->align_offset = s->align_offset;
    s->str = str;
    s->len = dlen;
    s->allocated = allocated;
    s->align_offset = align_offset;
    return true;
  }

  // Within one string the copy is made first and the original deleted after. Moving [4, 6) of
  // "abcdef" to 1 gives "aefbcdef"; the original now starts at 4 + 2, and deleting there leaves
  // "aefbcd". With insert_at behind the range the original has not shifted.
  int delete_at = start;
  if (s == d) {
    // Moving a range to a position inside or at the edge of itself leaves
    // the string as it is.
    if (insert_at >= start && insert_at <= start + len)
      return true;
    if (insert_at < start)
      delete_at = start + len;
  }
  // The copy is the step that can fail, so nothing has been deleted from the source at that point.
  if (!copy_range(s, start, len, d, insert_at))
    return false;
  delete_range(s, delete_at, len);
  return true;
}

bool _kest_string_move(KestString *source, int start, KestString *dest, int insert_at) {
  return _kest_string_move_len(source, start, real(source)->len - start, dest, insert_at);
}

bool _kest_string_replace_len(const KestString *source, int start, int len, KestString *dest, int replace_at,
                              int replace_len) {
  const KestRealString *s = real(source);
  KestRealString *d = real(dest);

  if (s == d) {
    // The replaced range may overlap the source range; work from a copy.
    KestString copy;
    if (!_kest_string_init_preallocated(&copy, len))
      return false;
    // This cannot fail: copy was given room for len bytes, so copy_range appends without growing.
    // The call below then has two different strings and does not come back into this branch.
    copy_range(s, start, len, real(&copy), 0);
    bool ok = _kest_string_replace_len(&copy, 0, len, dest, replace_at, replace_len);
    _kest_string_free(&copy);
    return ok;
  }

  // Only the difference in size is opened or deleted, at the end of the replaced range. Replacing
  // [1, 3) of "abcdef" by "WXYZ" opens 2 bytes at 3, and the four bytes written at 1 give
  // "aWXYZdef".
  if (len > replace_len) {
    // The only step that can fail comes before anything is overwritten.
    if (!open_gap(d, replace_at + replace_len, len - replace_len))
      return false;
  } else if (len < replace_len) {
    delete_range(d, replace_at + len, replace_len - len);
  }
  if (len > 0)
    memcpy(d->str + replace_at, s->str + start, static_cast<size_t>(len));
  return true;
}

void _kest_string_delete(KestString *str, int start, int len) { delete_range(real(str), start, len); }

// The replacement buffer is made first, so when memory runs out str still has its content.
// Borrowed data is copied out, since the receiver will release the block with kest_free.
bool _kest_string_steal_data(KestString *str, char **data_return) {
  KestString fresh;
  if (!_kest_string_init(&fresh)) {
    *data_return = nullptr;
    return false;
  }
  KestRealString *r = real(str);
  if (r->borrowed && !leave_borrowed_storage(r, r->len + kAllocationPadding)) {
    _kest_string_free(&fresh);
    *data_return = nullptr;
    return false;
  }
  // The receiver frees the returned pointer, so the data must begin exactly at the block start; it
  // may then no longer be 8-byte aligned relative to the old str.
  undo_alignment(r);
  *data_return = reinterpret_cast<char *>(r->str);
  *str = fresh;
  return true;
}

bool _kest_string_copy_data(const KestString *str, char **data_return) {
  const KestRealString *r = real(str);
  char *copy = static_cast<char *>(kest_malloc(static_cast<size_t>(r->len) + 1));
  if (copy == nullptr) {
    *data_return = nullptr;
    return false;
  }
  // The NUL is written separately because a constant string made with an explicit length need not
  // have one behind its bytes.
  memcpy(copy, r->str, static_cast<size_t>(r->len));
  copy[r->len] = '\0';
  *data_return = copy;
  return true;
}

void _kest_string_copy_to_buffer(const KestString *str, char *buffer, int avail_len) {
  const KestRealString *r = real(str);
  memcpy(buffer, r->str, static_cast<size_t>(r->len));
}

void _kest_string_copy_to_buffer_with_nul(const KestString *str, char *buffer, int avail_len) {
  const KestRealString *r = real(str);
  memcpy(buffer, r->str, static_cast<size_t>(r->len));
  buffer[r->len] = '\0';
}

// Starts at the block and not at str, so the shift bytes and the spare room are cleared too. len
// does not change: the string then holds len zero bytes.
void _kest_string_zero(KestString *str) {
  KestRealString *r = real(str);
  memset(block_start(r), 0, static_cast<size_t>(r->allocated));
}

// Searching and scanning.

bool _kest_string_find_to(const KestString *str, int start, int end, const char *substr, int *found) {
  const KestRealString *r = real(str);
  size_t sublen = strlen(substr);
  // An empty substr matches at start without looking at the data, even when start equals end.
  if (sublen == 0) {
    if (found != nullptr)
      *found = start;
    return true;
  }
  // A match must lie wholly before end, and the second test also keeps memcmp inside the range.
  // Searching "abcab" for "ab" from 1 finds 3 with end 5, but with end 4 it fails and *found
  // becomes 4.
  for (int i = start; i < end && static_cast<size_t>(end - i) >= sublen; ++i) {
    if (r->str[i] == static_cast<unsigned char>(substr[0]) && memcmp(r->str + i, substr, sublen) == 0) {
      if (found != nullptr)
        *found = i;
      return true;
    }
  }
  if (found != nullptr)
    *found = end;
  return false;
}

bool _kest_string_find(const KestString *str, int start, const char *substr, int *found) {
  return _kest_string_find_to(str, start, real(str)->len, substr, found);
}

bool _kest_string_find_eol(const KestString *str, int start, int *found, int *found_len) {
  const KestRealString *r = real(str);
  for (int i = start; i < r->len; ++i) {
    unsigned char c = r->str[i];
    if (c == '\r' || c == '\n') {
      // A "\r" that is the last byte counts as a terminator of length 1, because no following byte
      // is there to show a "\n".
      int eol_len = (c == '\r' && i + 1 < r->len && r->str[i + 1] == '\n') ? 2 : 1;
      if (found != nullptr)
        *found = i;
      if (found_len != nullptr)
        *found_len = eol_len;
      return true;
    }
  }
  if (found != nullptr)
    *found = r->len;
  if (found_len != nullptr)
    *found_len = 0;
  return false;
}

bool _kest_string_find_blank(const KestString *str, int start, int *found) {
  const KestRealString *r = real(str);
  int i = start;
  while (i < r->len && !is_blank(r->str[i]))
    ++i;
  if (found != nullptr)
    *found = i;
  return i < r->len;
}

// The byte at start itself is not examined, so passing the length searches the whole string and
// passing a found position continues before it.
bool _kest_string_find_byte_backward(const KestString *str, int start, unsigned char byte, int *found) {
  const KestRealString *r = real(str);
  int i = start - 1;
  while (i >= 0 && r->str[i] != byte)
    --i;
  if (found != nullptr)
    *found = i;
  return i >= 0;
}

void _kest_string_skip_blank(const KestString *str, int start, int *end) {
  const KestRealString *r = real(str);
  int i = start;
  while (i < r->len && is_blank(r->str[i]))
    ++i;
  if (end != nullptr)
    *end = i;
}

void _kest_string_skip_white(const KestString *str, int start, int *end) {
  const KestRealString *r = real(str);
  int i = start;
  while (i < r->len && is_white(r->str[i]))
    ++i;
  if (end != nullptr)
    *end = i;
}

// The result is the position just behind the last byte that is not white, or 0 when there is none.
void _kest_string_skip_white_reverse(const KestString *str, int end, int *start) {
  const KestRealString *r = real(str);
  int i = end;
  while (i > 0 && is_white(r->str[i - 1]))
    --i;
  if (start != nullptr)
    *start = i;
}

void _kest_string_chop_white(KestString *str) {
  KestRealString *r = real(str);
  int start;
  int end;
  _kest_string_skip_white(str, 0, &start);
  _kest_string_skip_white_reverse(str, r->len, &end);
  // A string of white bytes gives start equal to the length and end 0; an empty one gives 0 for
  // both. Both cases end up empty.
  if (end <= start) {
    set_length(r, 0);
    return;
  }
  // The end is cut first because deleting the front would shift it. For "  ab " start is 2 and end
  // is 4: cutting leaves "  ab", deleting two bytes leaves "ab".
  set_length(r, end);
  delete_range(r, 0, start);
}

bool _kest_string_pop_line(KestString *source, KestString *dest) {
  KestRealString *s = real(source);
  KestRealString *d = real(dest);

  // Emptying dest keeps its buffer; remember the one byte the new NUL
  // overwrites so that a failed move can put dest back as it was.
  int saved_len = d->len;
  unsigned char saved_first = d->str[0];
  set_length(d, 0);
  // dest has already been emptied, so a false result here leaves it empty, unlike a failed move,
  // which restores it.
  if (s->len == 0)
    return false;

  int eol;
  int eol_len;
  if (!_kest_string_find_eol(source, 0, &eol, &eol_len)) {
    eol = s->len;
    eol_len = 0;
  }
  // The terminator moves along so that one step removes the whole line from source. For "ab\r\ncd"
  // four bytes move, source keeps "cd", and cutting dest to eol, 2, leaves "ab".
  if (!_kest_string_move_len(source, 0, eol + eol_len, dest, 0)) {
    d->len = saved_len;
    d->str[0] = saved_first;
    return false;
  }
  set_length(d, eol);
  return true;
}

// Without the byte both strings stay as they are. The remainder goes in front of anything tail
// already holds.
bool _kest_string_split_on_byte(KestString *source, unsigned char byte, KestString *tail) {
  KestRealString *s = real(source);
  const void *hit = memchr(s->str, byte, static_cast<size_t>(s->len));
  if (hit == nullptr)
    return false;
  int pos = static_cast<int>(static_cast<const unsigned char *>(hit) - s->str);
  // Moving comes before cutting, so a failure leaves source whole. "k=v" split on '=' has pos 1:
  // "v" moves to tail, and cutting to length 1 then drops the separator.
  if (!_kest_string_move(source, pos + 1, tail, 0))
    return false;
  set_length(s, pos);
  return true;
}

// Comparing.

bool _kest_string_equal(const KestString *a, const KestString *b) {
  const KestRealString *ra = real(a);
  const KestRealString *rb = real(b);
  return ra->len == rb->len && memcmp(ra->str, rb->str, static_cast<size_t>(ra->len)) == 0;
}

// Compares at most the first len bytes. "abc" and "abcd" are equal for len 3 but not for len 4,
// where one is too short. Strings of the same length below len are compared in full.
bool _kest_string_equal_len(const KestString *a, const KestString *b, int len) {
  const KestRealString *ra = real(a);
  const KestRealString *rb = real(b);
  if (ra->len != rb->len && (ra->len < len || rb->len < len))
    return false;
  int n = ra->len < len ? ra->len : len;
  return memcmp(ra->str, rb->str, static_cast<size_t>(n)) == 0;
}

// Only the range in b is checked against its length; a_start and a_len must already describe a
// range inside a.
bool _kest_string_equal_substring(const KestString *a, int a_start, int a_len, const KestString *b, int b_start) {
  const KestRealString *ra = real(a);
  const KestRealString *rb = real(b);
  if (rb->len - b_start < a_len)
    return false;
  return memcmp(ra->str + a_start, rb->str + b_start, static_cast<size_t>(a_len)) == 0;
}

// A string that contains a NUL never matches. That includes one from _KEST_STRING_STATIC_INIT,
// whose length counts the literal's NUL.
bool _kest_string_equal_c_str(const KestString *a, const char *c_str) {
  const KestRealString *r = real(a);
  for (int i = 0; i < r->len; ++i) {
    // Testing for the NUL first ends the loop at the end of c_str, so nothing behind it is read
    // when c_str is shorter.
    if (c_str[i] == '\0' || static_cast<unsigned char>(c_str[i]) != r->str[i])
      return false;
  }
  return c_str[r->len] == '\0';
}

bool _kest_string_starts_with_c_str(const KestString *a, const char *c_str) {
  const KestRealString *r = real(a);
  size_t n = strlen(c_str);
  return n <= static_cast<size_t>(r->len) && memcmp(r->str, c_str, n) == 0;
}

bool _kest_string_ends_with_c_str(const KestString *a, const char *c_str) {
  const KestRealString *r = real(a);
  size_t n = strlen(c_str);
  // The length test comes first, so len - n cannot wrap below zero. An empty c_str matches every
  // string.
  return n <= static_cast<size_t>(r->len) && memcmp(r->str + (r->len - n), c_str, n) == 0;
}
