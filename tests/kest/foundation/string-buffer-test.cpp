// KestString: growth and its limit, alignment, insertion, moving between
// strings, searching, hexadecimal and UTF-8 handling, number parsing, and
// that every failed growth leaves the string as it was.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "kest/foundation/fault-injection.h"
#include "kest/kest-memory.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::ScopedString;
using namespace std::string_literals;

// Tests reach past the public interface through this to read str, len, allocated and align_offset,
// and sometimes to overwrite len. Such a write skips the string's own checks, so a test that fakes
// a length must put the true one back before it reads the text.
KestRealString *real(KestString *s) { return _kest_string_real(s); }

// Built from pointer and length rather than as a C string, so embedded NULs are kept and a
// constant string with no NUL after it is read only up to its own end.
std::string contents(const KestString *s) {
  return std::string(_kest_string_get_const_data(s), static_cast<size_t>(_kest_string_get_length(s)));
}

bool aligned8(const void *p) { return reinterpret_cast<uintptr_t>(p) % 8 == 0; }

// The invariants every owned string keeps after any operation.
void expect_sound(const KestString *s) {
  // Reads the private fields directly, because the public getters show neither the spare room nor
  // the flags checked below.
  const KestRealString *r = _kest_string_real(s);
  EXPECT_TRUE(aligned8(r->str)) << "data not 8-byte aligned";
  // The NUL lies just past the counted length, at index len, and is not part of it. Reading that
  // byte is in bounds only while the room checked on the next line exists.
  EXPECT_EQ(r->str[r->len], 0) << "no NUL after the data";
  // The 8 spare bytes cover the worst case of up to 7 bytes skipped to reach an aligned address,
  // plus 1 for the NUL. Tests below use the same rule to work out exact sizes, such as 108 for a
  // string made with room for 100.
  EXPECT_GE(r->allocated, r->len + 8);
  // The constant flag marks a string that only wraps foreign bytes, so a string that may grow or
  // be freed must not carry it.
  EXPECT_FALSE(r->constant);
}

// A snapshot of a string for checking that a failed operation changed nothing.
struct Snapshot {
  const KestString *s;
  std::string bytes;
  explicit Snapshot(const KestString *str) : s(str), bytes(contents(str)) {}
  void expect_same() const {
    EXPECT_EQ(contents(s), bytes);
    expect_sound(s);
  }
};

TEST(StringInit, FreshStringIsEmptyAlignedAndTerminated) {
  KestString s;
  ASSERT_TRUE(_kest_string_init(&s));
  EXPECT_EQ(_kest_string_get_length(&s), 0);
  EXPECT_EQ(_kest_string_get_byte(&s, 0), 0);
  // An empty string still owns a buffer: 0 bytes of data plus the 8 spare ones.
  EXPECT_EQ(real(&s)->allocated, 8);
  expect_sound(&s);
  _kest_string_free(&s);
  _kest_string_free(&s);  // a second free is harmless

  ASSERT_TRUE(_kest_string_init_preallocated(&s, 100));
  EXPECT_EQ(real(&s)->allocated, 108);
  expect_sound(&s);
  _kest_string_free(&s);

  // A negative size is refused with a false return, before it could turn into a huge or too small
  // allocation.
  EXPECT_FALSE(_kest_string_init_preallocated(&s, -1));
  _kest_string_free(&s);  // safe after a failed init
}

TEST(StringInit, InitFailureLeavesNothingToFree) {
  KestString s;
  // Makes the very first allocation fail, which for a plain init is the string's own buffer. The
  // fault has to be disarmed again afterwards, or it could still affect later allocations.
  _kest_fault_fail_nth_allocation(1, false);
  EXPECT_FALSE(_kest_string_init(&s));
  _kest_fault_disarm();
  // The failed init must leave a null data pointer rather than an unset one; the free that follows
  // works on this same struct.
  EXPECT_EQ(real(&s)->str, nullptr);
  _kest_string_free(&s);
}

TEST(StringConst, ConstantStringsWrapForeignBytes) {
  const char text[] = "hello world";
  KestString c;
  _kest_string_init_const(&c, text);
  EXPECT_EQ(_kest_string_get_length(&c), 11);
  // Compares addresses, not text: a constant string must point at the caller's bytes without
  // copying them, so those bytes have to outlive it.
  EXPECT_EQ(_kest_string_get_const_data(&c), text);
  EXPECT_TRUE(real(&c)->constant);
  _kest_string_free(&c);  // does nothing: text is not ours

  // Wraps only the first 5 of the 11 characters. The byte after them is a space and not a NUL, so
  // the comparison below has to rely on the stored length.
  _kest_string_init_const_len(&c, text, 5);
  EXPECT_TRUE(_kest_string_equal_c_str(&c, "hello"));
}

_KEST_STRING_DEFINE_STATIC(static_path, "/org/ostrel/Kest/Local");
_KEST_STRING_DEFINE_STATIC(static_empty, "");

TEST(StringConst, StaticStringsCountTheirNul) {
  // The path has 22 characters and the static definition counts the NUL as well, which gives 23.
  // An empty literal therefore has length 1, not 0.
  EXPECT_EQ(_kest_string_get_length(&static_path), 23);
  EXPECT_EQ(_kest_string_get_length(&static_empty), 1);
  EXPECT_EQ(_kest_string_get_byte(&static_empty, 0), 0);

  // Comparing with the NUL included matches the exact name only.
  ScopedString exact("/org/ostrel/Kest/Local"s + '\0');
  // Shares the first 22 bytes with static_path but has '/' at index 22, where static_path has its
  // NUL. Comparing all 23 bytes therefore rejects it, while a comparison without the NUL would
  // take it for a match.
  ScopedString longer("/org/ostrel/Kest/Local/more"s + '\0');
  EXPECT_TRUE(_kest_string_equal(&static_path, &exact));
  EXPECT_FALSE(_kest_string_equal_substring(&static_path, 0, 23, &longer, 0));
  EXPECT_TRUE(_kest_string_equal_substring(&static_path, 0, 23, &exact, 0));
}

TEST(StringGrowth, StaysAlignedAndTerminatedWhileGrowing) {
  ScopedString s;
  std::string expected;
  // Growth is counted by watching the allocated size change, so a reallocation that kept the same
  // size would not be seen here.
  int reallocations = 0;
  int last_allocated = real(&s)->allocated;
  for (int i = 0; i < 3000; ++i) {
    char piece[8];
    // Piece lengths cycle through 1 to 7, so the end of the data falls on every possible offset
    // modulo 8 as the string grows. The 3000 pieces add up to 11994 bytes.
    int n = 1 + i % 7;
    for (int k = 0; k < n; ++k)
      piece[k] = static_cast<char>('a' + (i + k) % 26);
    ASSERT_TRUE(_kest_string_append_len(&s, piece, n));
    expected.append(piece, static_cast<size_t>(n));
    // The full comparison runs only after a change of size, when the data may have moved and a
    // lost byte or a wrong alignment would show. Doing it for each of the 3000 appends would cost
    // far more and find little extra.
    if (real(&s)->allocated != last_allocated) {
      ++reallocations;
      last_allocated = real(&s)->allocated;
      expect_sound(&s);
      ASSERT_EQ(s.text(), expected);
    }
  }
  EXPECT_EQ(s.text(), expected);
  expect_sound(&s);
  // Doubling: about 12000 bytes take a dozen reallocations, not thousands.
  EXPECT_LE(reallocations, 14);
}

TEST(StringGrowth, SetLengthAndShorten) {
  ScopedString s("abcdef");
  // Shortening has to write a new NUL at index 3, since the old one still sits at index 6;
  // expect_sound checks that byte.
  ASSERT_TRUE(_kest_string_set_length(&s, 3));
  EXPECT_EQ(s.text(), "abc");
  expect_sound(&s);
  // Lengthening this way gives 297 new bytes whose values the test does not look at. Only the
  // first three bytes, which were there before, are compared.
  ASSERT_TRUE(_kest_string_set_length(&s, 300));
  EXPECT_EQ(_kest_string_get_length(&s), 300);
  EXPECT_EQ(s.text().substr(0, 3), "abc");
  expect_sound(&s);
  // The argument is the number of bytes to drop, not the new length: 300 - 299 leaves 1.
  _kest_string_shorten(&s, 299);
  EXPECT_EQ(s.text(), "a");
  expect_sound(&s);
  // Negative amounts are refused by return value and change nothing, as the text check after both
  // calls shows.
  EXPECT_FALSE(_kest_string_set_length(&s, -1));
  EXPECT_FALSE(_kest_string_lengthen(&s, -1));
  EXPECT_EQ(s.text(), "a");

  // Reserves room without changing the length, so later appends of up to 1000 bytes need no new
  // buffer. With 1 byte already present, the room must be at least 1 + 1000 + 8 = 1009.
  ASSERT_TRUE(_kest_string_alloc_space(&s, 1000));
  EXPECT_EQ(s.text(), "a");
  EXPECT_GE(real(&s)->allocated, 1001 + 8);
  expect_sound(&s);
}

TEST(StringGrowth, CompactGivesBackMemory) {
  ScopedString s(std::string(4000, 'x'));
  // Cutting the length keeps the large buffer, which is what gives compact something to return.
  _kest_string_set_length(&s, 10);
  // The second argument is the waste that may remain. Nearly 4000 unused bytes are far above 100,
  // so the buffer shrinks to the exact fit of 10 + 8 = 18 bytes.
  ASSERT_TRUE(_kest_string_compact(&s, 100));
  EXPECT_EQ(real(&s)->allocated, 18);
  EXPECT_EQ(s.text(), std::string(10, 'x'));
  expect_sound(&s);

  // Within the allowed waste nothing changes.
  ASSERT_TRUE(_kest_string_lengthen(&s, 20));
  // Growing by 20 and dropping the same 20 leaves the text at 10 bytes but the buffer larger than
  // needed, so there is real waste for the next compact to tolerate.
  _kest_string_shorten(&s, 20);
  int allocated = real(&s)->allocated;
  // The permitted waste equals the whole buffer, a bound that unused space cannot exceed, so no
  // reallocation may happen.
  ASSERT_TRUE(_kest_string_compact(&s, allocated));
  EXPECT_EQ(real(&s)->allocated, allocated);
}

// A string whose data has been placed off the block's alignment, as the
// system allocator may leave it: the next reallocation must move the data
// (with its NUL) to an aligned address, and handing the buffer away must
// move it back to the block start.
struct MisalignedString {
  KestString s;
  // Fills the private fields by hand in place of an init call. Every field the library may read
  // has to be set here, so a new field in KestRealString needs a value here too.
  explicit MisalignedString(const char *text) {
    KestRealString *r = real(&s);
    size_t n = strlen(text);
    // The block must come from kest_malloc, because the string later reallocates, frees or gives
    // away this memory through the library's own allocator.
    auto *block = static_cast<unsigned char *>(kest_malloc(n + 8));
    // Placing the data 3 bytes into the block leaves it off an 8-byte boundary whenever the block
    // itself is aligned. The size still suffices: 3 + n + 1 is less than n + 8.
    r->str = block + 3;
    r->len = static_cast<int>(n);
    r->allocated = static_cast<int>(n + 8);
    // With all flags clear the string counts as an ordinary owned one that may be changed, moved
    // and freed.
    r->constant = r->locked = r->invalid = r->borrowed = 0;
    // Must equal the distance from the block start to str, since str - align_offset is how the
    // start of the block is found again. A wrong value would hand the allocator a pointer it never
    // returned.
    r->align_offset = 3;
    memcpy(r->str, text, n + 1);
  }
  ~MisalignedString() { _kest_string_free(&s); }
};

TEST(StringGrowth, ReallocationRealignsData) {
  {
    // The 10 characters fill the buffer exactly, at 10 + 8 = 18 bytes, so appending 5 more has to
    // reallocate and takes the path that realigns the data.
    MisalignedString m("misaligned");
    ASSERT_TRUE(_kest_string_append(&m.s, " data"));
    EXPECT_EQ(contents(&m.s), "misaligned data");
    expect_sound(&m.s);
  }
  {
    MisalignedString m("shrinks");
    // The buffer already fits exactly, so its waste is 0. A limit of -1 makes even that too much
    // and forces the reallocation this block is about.
    ASSERT_TRUE(_kest_string_compact(&m.s, -1));
    EXPECT_EQ(contents(&m.s), "shrinks");
    expect_sound(&m.s);
  }
  {
    MisalignedString m("stolen");
    char *data = nullptr;
    // The data starts 3 bytes into the block, but the caller will free the pointer it gets. The
    // text therefore has to slide back to the block start before it is handed over.
    ASSERT_TRUE(_kest_string_steal_data(&m.s, &data));
    EXPECT_STREQ(data, "stolen");
    kest_free(data);  // must be the block itself
    EXPECT_EQ(_kest_string_get_length(&m.s), 0);
    expect_sound(&m.s);
  }
}

// Pretends that a small string is near the maximum length, so that the
// limit can be checked without allocating 2 GiB.  Every operation below
// must refuse before it allocates; one byte less must reach the allocator
// (which is made to fail).
TEST(StringGrowth, MaximumLengthIsRefusedBeforeAllocating) {
  struct Case {
    const char *name;
    // Each operation is run once with room + 1 bytes, which must be refused, and once with exactly
    // room bytes, which must pass the length check.
    int room;  // bytes left below the maximum
    // Performs an operation that needs `need` more bytes.
    std::function<bool(KestString *, int need)> grow;
  };
  // Used only by the aligned insertions at the end of this test; their values don't matter,
  // because no insertion there succeeds.
  const unsigned char octets[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const Case cases[] = {
      {"lengthen", 3, [](KestString *s, int need) { return _kest_string_lengthen(s, need); }},
      {"set_length", 3,
       [](KestString *s, int need) { return _kest_string_set_length(s, _kest_string_get_length(s) + need); }},
      {"alloc_space", 3, [](KestString *s, int need) { return _kest_string_alloc_space(s, need); }},
      {"append", 3,
       [](KestString *s, int need) { return _kest_string_append(s, std::string(static_cast<size_t>(need), 'x').c_str()); }},
      {"append_len", 3,
       [](KestString *s, int need) {
         std::string text(static_cast<size_t>(need), 'x');
         return _kest_string_append_len(s, text.data(), need);
       }},
      {"append_byte", 0, [](KestString *s, int need) { return need == 1 && _kest_string_append_byte(s, 'x'); }},
      {"insert_bytes", 3, [](KestString *s, int need) { return _kest_string_insert_bytes(s, 0, need, 'x'); }},
      {"printf", 3,
       [](KestString *s, int need) { return _kest_string_append_printf(s, "%0*d", need, 7); }},
      {"copy_len", 3,
       [](KestString *s, int need) {
         // The source is a short constant string of 8 bytes, enough for the 3 or 4 bytes asked
         // for. Making it allocates nothing that could trip the armed fault.
         KestString src;
         _kest_string_init_const(&src, "abcdefgh");
         return _kest_string_copy_len(&src, 0, need, s, 0);
       }},
  };

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedString s("abc");
    KestRealString *r = real(&s);
    // Saved so that the true length can be restored and so that a refused operation can be shown
    // to have left the pointer and the size alone.
    const int real_len = r->len;
    unsigned char *const data = r->str;
    const int allocated = r->allocated;

    // From here the length is a lie: the buffer holds 3 characters while len claims almost the
    // maximum. This works only because each operation below stops, at the limit or at the failing
    // allocator, before it touches the data.
    r->len = _KEST_STRING_MAX_LENGTH - c.room;
    const int fake_len = r->len;
    const int over = c.room + 1;
    // The armed fault is a safety net as well as a probe. If an operation missed the limit and
    // asked for memory, the request would fail at once instead of taking about 2 GiB, and the
    // injected flag would report it.
    _kest_fault_fail_nth_allocation(1, true);
    EXPECT_FALSE(c.grow(&s, over));
    // A false return alone could also come from a failed allocation. An unset flag shows that the
    // refusal came from the length check.
    EXPECT_FALSE(_kest_fault_was_injected()) << "tried to allocate past the limit";
    _kest_fault_disarm();
    EXPECT_EQ(r->len, fake_len);
    EXPECT_EQ(r->str, data);
    EXPECT_EQ(r->allocated, allocated);

    // append_byte has room 0 because it adds exactly one byte: that byte is already over the
    // limit, and there is no smaller amount to try.
    if (c.room > 0) {
      // Exactly up to the limit is allowed: it reaches the allocator.
      _kest_fault_fail_nth_allocation(1, true);
      // With 3 bytes of room, asking for 3 ends exactly at the maximum. The call still returns
      // false, but this time because of the injected failure, which the next line tells apart.
      EXPECT_FALSE(c.grow(&s, c.room));
      EXPECT_TRUE(_kest_fault_was_injected()) << "refused a length within the limit";
      _kest_fault_disarm();
      EXPECT_EQ(r->len, fake_len);
      EXPECT_EQ(r->str, data);
    }
    // The length must be true again before text() reads it; otherwise it would run far past the
    // small buffer.
    r->len = real_len;
    EXPECT_EQ(s.text(), "abc");
  }

  // Aligned insertion counts its padding: at length MAX - 2 the next
  // multiple of 8 plus 8 bytes is past the limit; at MAX - 16 it is not.
  struct AlignedCase {
    int len;
    bool reaches_allocator;
  };
  for (const AlignedCase &c : {AlignedCase{_KEST_STRING_MAX_LENGTH - 2, false},
                               AlignedCase{_KEST_STRING_MAX_LENGTH, false},
                               AlignedCase{_KEST_STRING_MAX_LENGTH - 16, true}}) {
    SCOPED_TRACE(testing::Message() << "insert_8_aligned at length " << c.len);
    ScopedString s("abc");
    KestRealString *r = real(&s);
    r->len = c.len;
    _kest_fault_fail_nth_allocation(1, true);
    // Both aligned calls insert at the end of the faked length, so there is no tail to shift, and
    // both must fail under the same armed fault.
    EXPECT_FALSE(_kest_string_insert_8_aligned(&s, c.len, octets));
    int at = c.len;
    // The position is passed by pointer and advanced on success. On failure it has to keep its
    // value, or the caller would go on writing at an offset whose padding was never made.
    EXPECT_FALSE(_kest_string_insert_alignment(&s, &at, 8));
    EXPECT_EQ(at, c.len);
    // One flag covers both calls above: false means neither of them asked for memory, true means
    // at least one did.
    EXPECT_EQ(_kest_fault_was_injected(), c.reaches_allocator);
    _kest_fault_disarm();
    EXPECT_EQ(r->len, c.len);
    // Puts back the real length of "abc" before the string goes out of scope.
    r->len = 3;
  }
}

TEST(StringInsert, AlignedInsertion) {
  struct Case {
    std::string initial;
    // Alignment refers to the offset within the string. NUL padding goes in at this position until
    // the next multiple of size, then the octets, then the old tail. For 10 bytes, position 5 and
    // size 4, three NULs fill offsets 5 to 7, "ABCD" lands at 8, and "fghij" follows.
    int insert_at;
    int size;  // 2, 4 or 8
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 3, 8, "abc"s + std::string(5, '\0') + "ABCDEFGH"},
      {"", 0, 8, "ABCDEFGH"},
      {"abcdefgh", 8, 8, "abcdefghABCDEFGH"},
      {"abcdefghij", 5, 4, "abcde"s + std::string(3, '\0') + "ABCD" + "fghij"},
      {"abcdefghij", 4, 4, "abcdABCDefghij"},
      {"abcdefghij", 1, 2, "a"s + '\0' + "AB" + "bcdefghij"},
      {"abcdefghij", 9, 8, "abcdefghi"s + std::string(7, '\0') + "ABCDEFGH" + "j"},
  };
  const unsigned char octets[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.initial.size() << " bytes, at " << c.insert_at << ", size " << c.size);
    ScopedString s(c.initial);
    // Each function takes as many octets as its size, so size 2 inserts "AB" from the same array
    // that gives "ABCDEFGH" for size 8.
    bool ok = c.size == 2   ? _kest_string_insert_2_aligned(&s, c.insert_at, octets)
              : c.size == 4 ? _kest_string_insert_4_aligned(&s, c.insert_at, octets)
                            : _kest_string_insert_8_aligned(&s, c.insert_at, octets);
    ASSERT_TRUE(ok);
    EXPECT_EQ(s.text(), c.expected);
    expect_sound(&s);
  }
}

TEST(StringInsert, InsertAlignmentPadsAndMovesThePosition) {
  struct Case {
    int len;
    int insert_at;
    int alignment;
    // The position after the call, rounded up to the alignment. With 5 bytes, position 1 and
    // alignment 4, three NULs are inserted and the position becomes 4; positions already on a
    // boundary, such as 0 or 8 for alignment 8, stay put and add nothing.
    int expected_at;
  };
  const Case cases[] = {
      {3, 3, 8, 8}, {8, 8, 8, 8}, {5, 1, 4, 4}, {5, 0, 8, 0}, {7, 7, 1, 7}, {6, 6, 4, 8}, {9, 9, 2, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << " bytes, at " << c.insert_at << ", alignment " << c.alignment);
    std::string initial(static_cast<size_t>(c.len), 'x');
    ScopedString s(initial);
    int at = c.insert_at;
    ASSERT_TRUE(_kest_string_insert_alignment(&s, &at, c.alignment));
    EXPECT_EQ(at, c.expected_at);
    // The number of NULs expected follows from how far the position moved, so the text check also
    // proves that position and padding agree.
    int pad = c.expected_at - c.insert_at;
    std::string expected = initial.substr(0, static_cast<size_t>(c.insert_at)) +
                           std::string(static_cast<size_t>(pad), '\0') +
                           initial.substr(static_cast<size_t>(c.insert_at));
    EXPECT_EQ(s.text(), expected);
    expect_sound(&s);
  }

  // align_length pads at the end of the string: 5 bytes become 8. The second call finds the length
  // already a multiple of 8 and must add nothing, not another 8 bytes.
  ScopedString t("abcde");
  ASSERT_TRUE(_kest_string_align_length(&t, 8));
  EXPECT_EQ(t.text(), "abcde"s + std::string(3, '\0'));
  ASSERT_TRUE(_kest_string_align_length(&t, 8));
  EXPECT_EQ(_kest_string_get_length(&t), 8);
}

TEST(StringInsert, InsertBytes) {
  ScopedString s("abcd");
  ASSERT_TRUE(_kest_string_insert_bytes(&s, 2, 3, '-'));
  EXPECT_EQ(s.text(), "ab---cd");
  // Inserting zero bytes succeeds and changes nothing, even though a fill byte is given.
  ASSERT_TRUE(_kest_string_insert_bytes(&s, 0, 0, '!'));
  EXPECT_EQ(s.text(), "ab---cd");
  // Position 7 equals the current length, so the insert acts as an append; the end of the string
  // is a valid place to insert.
  ASSERT_TRUE(_kest_string_insert_byte(&s, 7, '!'));
  ASSERT_TRUE(_kest_string_insert_byte(&s, 0, '^'));
  EXPECT_EQ(s.text(), "^ab---cd!");
  expect_sound(&s);
}

TEST(StringMove, WholeStringIntoEmptyExchangesBuffers) {
  ScopedString source(std::string(1 << 20, 'm'));
  ScopedString dest;
  // Taken before the move, as this address must turn up in dest afterwards. That shows the
  // megabyte changed owner without being copied.
  const char *source_data = _kest_string_get_const_data(&source);
  ASSERT_TRUE(_kest_string_move(&source, 0, &dest, 0));
  EXPECT_EQ(_kest_string_get_const_data(&dest), source_data);  // no copy
  EXPECT_EQ(_kest_string_get_length(&dest), 1 << 20);
  // The exchange has to leave source with a valid empty buffer rather than with none, which the
  // soundness check and the append below depend on.
  EXPECT_EQ(_kest_string_get_length(&source), 0);
  expect_sound(&source);
  expect_sound(&dest);
  // The emptied source is still a usable string.
  ASSERT_TRUE(_kest_string_append(&source, "again"));
  EXPECT_EQ(source.text(), "again");
}

// A string in borrowed storage writes there until it outgrows it, and
// never frees it or hands it away: each operation that would give the
// storage to someone else (growing, stealing, a whole move either way)
// must leave it where it is.  Freeing the test's stack storage, or a
// string left pointing into it, fails loudly.
TEST(StringBorrowed, StorageIsUsedUntilOutgrownAndNeverGivenAway) {
  // Aligned so that the string can start its data at the first byte. The storage must outlive each
  // string set up on it, and it is reused here by one string after another.
  alignas(8) unsigned char storage[32];
  // Tells where a string's data lives now: true while it points into the stack array, false once
  // it has moved to the heap.
  auto in_storage = [&](const KestString *s) {
    const unsigned char *p = _kest_string_real(s)->str;
    return p >= storage && p < storage + sizeof storage;
  };
  // The longest text that fits, as the usual 8 spare bytes come out of the storage too: 32 - 8 =
  // 24.
  const std::string fits(24, 'f');

  KestString s;
  _kest_string_init_borrowed(&s, storage, int(sizeof storage));
  EXPECT_EQ(_kest_string_get_length(&s), 0);
  ASSERT_TRUE(_kest_string_append(&s, fits.c_str()));
  EXPECT_TRUE(in_storage(&s));
  expect_sound(&s);
  ASSERT_TRUE(_kest_string_compact(&s, 0));  // nothing to give back
  EXPECT_TRUE(in_storage(&s));
  // Needs 25 + 8 = 33 bytes where the storage has 32, so the text is copied to an allocated buffer
  // and the string stops using the array.
  ASSERT_TRUE(_kest_string_append(&s, "g"));  // one byte too many
  EXPECT_FALSE(in_storage(&s));
  EXPECT_EQ(contents(&s), fits + "g");
  expect_sound(&s);
  // Compacting again after the switch checks that the string now behaves as an owned one, whose
  // buffer may be reallocated.
  ASSERT_TRUE(_kest_string_compact(&s, 0));
  EXPECT_EQ(contents(&s), fits + "g");
  // Releases the heap buffer the string grew into. This has to happen before the next init on the
  // same struct, which would otherwise lose the pointer.
  _kest_string_free(&s);

  // Stealing gives an allocated copy; the string is left empty.
  _kest_string_init_borrowed(&s, storage, int(sizeof storage));
  ASSERT_TRUE(_kest_string_append(&s, "stolen"));
  char *data = nullptr;
  ASSERT_TRUE(_kest_string_steal_data(&s, &data));
  EXPECT_STREQ(data, "stolen");
  EXPECT_FALSE(reinterpret_cast<unsigned char *>(data) >= storage &&
               reinterpret_cast<unsigned char *>(data) < storage + sizeof storage);
  kest_free(data);
  EXPECT_EQ(_kest_string_get_length(&s), 0);
  expect_sound(&s);
  _kest_string_free(&s);

  // Moving a whole string out of, or into, borrowed storage copies bytes
  // instead of exchanging buffers.
  _kest_string_init_borrowed(&s, storage, int(sizeof storage));
  ASSERT_TRUE(_kest_string_append(&s, "borrowed"));
  ScopedString owned;
  // A whole move into an empty string would normally exchange buffers. Here that would leave owned
  // pointing at the stack array, so the bytes are copied and each string keeps its own storage.
  ASSERT_TRUE(_kest_string_move(&s, 0, &owned, 0));
  EXPECT_EQ(owned.text(), "borrowed");
  EXPECT_FALSE(in_storage(&owned));
  EXPECT_EQ(_kest_string_get_length(&s), 0);
  EXPECT_TRUE(in_storage(&s));
  // The opposite direction: now the destination is borrowed and empty. An exchange would give the
  // array to owned, so both strings are checked again for where their data lies.
  ASSERT_TRUE(_kest_string_move(&owned, 0, &s, 0));
  EXPECT_EQ(contents(&s), "borrowed");
  EXPECT_TRUE(in_storage(&s));
  EXPECT_EQ(owned.text(), "");
  EXPECT_FALSE(in_storage(&owned));
  _kest_string_free(&s);
}

TEST(StringBorrowed, LeavingTheStorageFailsWithNothingChanged) {
  alignas(8) unsigned char storage[16];
  KestString s;
  _kest_string_init_borrowed(&s, storage, int(sizeof storage));
  // These 8 characters and the 8 spare bytes use up the 16-byte storage, so any further growth has
  // to allocate.
  ASSERT_TRUE(_kest_string_append(&s, "eight..."));
  const std::string longer(100, 'l');
  kest_test::AllocSweep grow;
  grow.run = [&] { return _kest_string_append(&s, longer.c_str()); };
  // After a failed append the string must still sit at the start of the array with its old text. A
  // version that switched buffers before the allocation succeeded would be caught here.
  grow.check_unchanged = [&] {
    EXPECT_EQ(contents(&s), "eight...");
    EXPECT_EQ(_kest_string_real(&s)->str, storage);
  };
  // Returns to the same starting point for the next run. A successful append leaves a heap buffer,
  // so the string is freed first and only then set up on the storage again.
  grow.cleanup = [&] {
    _kest_string_free(&s);
    _kest_string_init_borrowed(&s, storage, int(sizeof storage));
    ASSERT_TRUE(_kest_string_append(&s, "eight..."));
  };
  // The only allocation is the heap buffer that replaces the storage.
  EXPECT_EQ(kest_test::run_alloc_sweep(grow), 1);
  ASSERT_TRUE(_kest_string_append(&s, longer.c_str()));
  EXPECT_EQ(contents(&s), "eight..." + longer);
  expect_sound(&s);
  _kest_string_free(&s);
  _kest_string_init_borrowed(&s, storage, int(sizeof storage));
  ASSERT_TRUE(_kest_string_append(&s, "eight..."));

  char *data = nullptr;
  kest_test::AllocSweep steal;
  steal.run = [&] { return _kest_string_steal_data(&s, &data); };
  // Besides the string, the output pointer is checked: a failed steal must not leave an address
  // behind that the caller might use or free.
  steal.check_unchanged = [&] {
    EXPECT_EQ(contents(&s), "eight...");
    EXPECT_EQ(_kest_string_real(&s)->str, storage);
    EXPECT_EQ(data, nullptr);
  };
  steal.cleanup = [&] {
    // Cleanup also follows failed runs, where data is still null, so the text is compared only
    // when something was stolen. Resetting the pointer afterwards keeps the next run from seeing
    // an old value.
    if (data != nullptr) {
      EXPECT_STREQ(data, "eight...");
    }
    kest_free(data);
    data = nullptr;
    _kest_string_free(&s);
    _kest_string_init_borrowed(&s, storage, int(sizeof storage));
    ASSERT_TRUE(_kest_string_append(&s, "eight..."));
  };
  // One more than the sweep in StealAndCopyData counts for an owned string: borrowed bytes cannot
  // be handed over and have to be copied into a block the caller may free.
  EXPECT_EQ(kest_test::run_alloc_sweep(steal), 2);
  _kest_string_free(&s);
}

TEST(StringMove, CopyAndMoveRanges) {
  // Start and length select bytes of the source, and insert_at is a position in the destination.
  // For "copy middle", bytes 2 to 4 of the digits are "234", and inserting them at 1 turns "abc"
  // into "a234bc".
  struct Case {
    const char *name;
    bool move;
    std::string source;
    int start;
    int len;  // -1: to the end
    std::string dest;
    int insert_at;
    std::string expected_source;
    std::string expected_dest;
  };
  const Case cases[] = {
      {"copy middle", false, "0123456789", 2, 3, "abc", 1, "0123456789", "a234bc"},
      {"copy to end", false, "0123456789", 7, -1, "abc", 3, "0123456789", "abc789"},
      {"copy nothing", false, "0123", 2, 0, "abc", 0, "0123", "abc"},
      {"move middle", true, "0123456789", 2, 3, "abc", 1, "0156789", "a234bc"},
      {"move tail", true, "0123456789", 5, -1, "", 0, "01234", "56789"},
      {"move head", true, "0123456789", 0, 4, "", 0, "456789", "0123"},
      {"move all into nonempty", true, "xyz", 0, -1, "ab", 1, "", "axyzb"},
      {"move nothing", true, "0123", 1, 0, "ab", 2, "0123", "ab"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedString source(c.source);
    ScopedString dest(c.dest);
    bool ok;
    // A negative len in the table picks the variant without a length, which takes everything from
    // start to the end. The value -1 itself is not passed to the library.
    if (c.move)
      ok = c.len < 0 ? _kest_string_move(&source, c.start, &dest, c.insert_at)
                     : _kest_string_move_len(&source, c.start, c.len, &dest, c.insert_at);
    else
      ok = c.len < 0 ? _kest_string_copy(&source, c.start, &dest, c.insert_at)
                     : _kest_string_copy_len(&source, c.start, c.len, &dest, c.insert_at);
    ASSERT_TRUE(ok);
    // A move must remove exactly the range it inserted elsewhere, and a copy must leave the source
    // alone, so both strings are compared in each case.
    EXPECT_EQ(source.text(), c.expected_source);
    EXPECT_EQ(dest.text(), c.expected_dest);
    expect_sound(&source);
    expect_sound(&dest);
  }
}

// Copying or moving within one string: the gap opened for the copy shifts
// part of the source range, which must not corrupt what is copied.
TEST(StringMove, WithinOneString) {
  struct Case {
    bool move;
    int start;
    int len;
    // Counted in the string as it was before the operation, also for a move. Moving "123" from 1
    // to position 8 puts it before the old '8', giving "0456712389", although the removal shifts
    // that byte down by three.
    int insert_at;
    std::string expected;
  };
  // In the copy of 4 bytes from 2 to position 4, the gap splits the range: "23" stays at 2 while
  // "45" slides from 4 to 8. The copy must collect both halves to give "2345"; a plain copy from
  // offset 2 would pick up bytes of the gap.
  const Case cases[] = {
      {false, 2, 3, 0, "2340123456789"},
      {false, 2, 3, 8, "01234567234" "89"},
      {false, 2, 4, 4, "0123" "2345" "456789"},  // gap inside the range
      {false, 0, 10, 10, "01234567890123456789"},
      {true, 6, 3, 1, "0678123459"},
      {true, 1, 3, 8, "04567123" "89"},
      {true, 2, 4, 4, "0123456789"},  // into itself: unchanged
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.move ? "move " : "copy ") << c.start << "+" << c.len << " to "
                                    << c.insert_at);
    ScopedString s("0123456789");
    bool ok = c.move ? _kest_string_move_len(&s, c.start, c.len, &s, c.insert_at)
                     : _kest_string_copy_len(&s, c.start, c.len, &s, c.insert_at);
    ASSERT_TRUE(ok);
    EXPECT_EQ(s.text(), c.expected);
    expect_sound(&s);
  }
}

TEST(StringMove, ReplaceLen) {
  struct Case {
    std::string source;
    int start;
    int len;
    std::string dest;
    // The replace_len bytes from here are removed and the source range takes their place; the two
    // lengths need not match. Replacing 3 bytes at 2 of "abcdefg" with the single "X" gives
    // "abXfg", and a replace_len of 0 is a pure insertion.
    int replace_at;
    int replace_len;
    std::string expected;
  };
  const Case cases[] = {
      {"XYZ", 0, 3, "abcdefg", 2, 3, "abXYZfg"},   // same length
      {"XYZ", 0, 1, "abcdefg", 2, 3, "abXfg"},     // shorter
      {"XYZ", 0, 3, "abcdefg", 2, 1, "abXYZdefg"}, // longer
      {"XYZ", 1, 2, "abcdefg", 7, 0, "abcdefgYZ"}, // at the end
      {"XYZ", 0, 0, "abcdefg", 0, 7, ""},          // empty source
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedString source(c.source);
    ScopedString dest(c.dest);
    ASSERT_TRUE(_kest_string_replace_len(&source, c.start, c.len, &dest, c.replace_at, c.replace_len));
    EXPECT_EQ(dest.text(), c.expected);
    EXPECT_EQ(source.text(), c.source);
    expect_sound(&dest);
  }

  // Source and destination are the same string, and the source range 0 to 5 contains the two bytes
  // being replaced, 4 and 5. The result must use the old "012345", so the source has to be read as
  // it was before the replacement.
  ScopedString self("0123456789");
  ASSERT_TRUE(_kest_string_replace_len(&self, 0, 6, &self, 4, 2));
  EXPECT_EQ(self.text(), "0123" "012345" "6789");
}

TEST(StringMove, DeleteStealAndCopyData) {
  ScopedString s("0123456789");
  // Removes 4 bytes from position 3, "3456", and closes the gap. The two deletes after it cover a
  // length of zero, which is a no-op, and a range that reaches the end.
  _kest_string_delete(&s, 3, 4);
  EXPECT_EQ(s.text(), "012789");
  _kest_string_delete(&s, 0, 0);
  _kest_string_delete(&s, 4, 2);
  EXPECT_EQ(s.text(), "0127");
  expect_sound(&s);

  char *copy = nullptr;
  // Gives the caller a separate NUL-terminated block to free. The string keeps its text, as the
  // steal that follows still finds "0127".
  ASSERT_TRUE(_kest_string_copy_data(&s, &copy));
  EXPECT_STREQ(copy, "0127");
  kest_free(copy);

  char *data = nullptr;
  ASSERT_TRUE(_kest_string_steal_data(&s, &data));
  EXPECT_STREQ(data, "0127");
  kest_free(data);
  EXPECT_EQ(_kest_string_get_length(&s), 0);
  expect_sound(&s);
  // A string whose buffer was taken away must be usable again without a new init.
  ASSERT_TRUE(_kest_string_append(&s, "fresh"));

  char buffer[16];
  // The filler shows which bytes each copy function writes. The plain one writes the 5 data bytes
  // and leaves '#' at index 5, and the other one puts a NUL there.
  memset(buffer, '#', sizeof buffer);
  _kest_string_copy_to_buffer(&s, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, 6), "fresh#");
  _kest_string_copy_to_buffer_with_nul(&s, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, 6), "fresh"s + '\0');

  _kest_string_zero(&s);
  const KestRealString *r = real(&s);
  // Starts at the block rather than at str, so the bytes skipped for alignment are checked as
  // well. Zeroing has to reach all of allocated, because text from earlier, longer contents may
  // lie past the current length.
  const unsigned char *block = r->str - r->align_offset;
  for (int i = 0; i < r->allocated; ++i)
    ASSERT_EQ(block[i], 0) << "at " << i;
}

TEST(StringScan, FindEol) {
  struct Case {
    std::string text;
    int start;
    bool found;
    // The offset of the line end or, when none is found, the length of the string with eol_len 0.
    // "\r\n" counts as one end of 2 bytes, while "\n\r" gives an end of 1 byte at 0, with the "\r"
    // left for the next search.
    int pos;
    int eol_len;
  };
  const Case cases[] = {
      {"a\rb", 0, true, 1, 1},   {"a\r\nb", 0, true, 1, 2}, {"a\nb", 0, true, 1, 1},
      {"ab\r", 0, true, 2, 1},   {"ab", 0, false, 2, 0},    {"a\nb\r\n", 2, true, 3, 2},
      {"\n\r", 0, true, 0, 1},   {"", 0, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    ScopedString s(c.text);
    // Values the function would not produce, so a result it forgot to write shows up, also when
    // nothing is found.
    int pos = -7;
    int eol_len = -7;
    EXPECT_EQ(_kest_string_find_eol(&s, c.start, &pos, &eol_len), c.found);
    EXPECT_EQ(pos, c.pos);
    EXPECT_EQ(eol_len, c.eol_len);
    // Both outputs are optional; a caller that only wants the answer may pass null.
    EXPECT_EQ(_kest_string_find_eol(&s, c.start, nullptr, nullptr), c.found);
  }
}

TEST(StringScan, FindAndSkip) {
  // Offsets used below: "key" at 2 to 4, blank at 5, '=' at 6, blank at 7, "value" at 8 to 12, tab
  // at 13, "\r" at 14, "\n" at 15, and a length of 16.
  ScopedString s("  key = value\t\r\n");
  int pos;
  EXPECT_TRUE(_kest_string_find(&s, 0, "=", &pos));
  EXPECT_EQ(pos, 6);
  // An empty search text matches right at the start position. A failed search, as in the next
  // case, sets the position to the end of the range instead of leaving it unchanged.
  EXPECT_TRUE(_kest_string_find(&s, 3, "", &pos));
  EXPECT_EQ(pos, 3);
  EXPECT_FALSE(_kest_string_find(&s, 7, "=", &pos));
  EXPECT_EQ(pos, _kest_string_get_length(&s));
  // The match must lie wholly before the end.
  EXPECT_FALSE(_kest_string_find_to(&s, 0, 12, "value", &pos));
  EXPECT_EQ(pos, 12);
  // "value" covers bytes 8 to 12 and the end is exclusive, so 13 is the smallest end that contains
  // it.
  EXPECT_TRUE(_kest_string_find_to(&s, 0, 13, "value", &pos));
  EXPECT_EQ(pos, 8);
  EXPECT_TRUE(_kest_string_find_to(&s, 0, 13, "value", nullptr));

  EXPECT_TRUE(_kest_string_find_blank(&s, 2, &pos));
  EXPECT_EQ(pos, 5);
  // A tab counts as blank just as a space does. Carriage return and line feed do not, so the
  // search from 14 finds nothing.
  EXPECT_TRUE(_kest_string_find_blank(&s, 9, &pos));
  EXPECT_EQ(pos, 13);
  EXPECT_FALSE(_kest_string_find_blank(&s, 14, &pos));
  EXPECT_EQ(pos, _kest_string_get_length(&s));

  // The start is exclusive: searching back from 13 looks at byte 12 first. Passing the last hit
  // back in, as the next call does with 12, therefore moves on to the one before it, and -1 means
  // there is none.
  EXPECT_TRUE(_kest_string_find_byte_backward(&s, 13, 'e', &pos));
  EXPECT_EQ(pos, 12);
  EXPECT_TRUE(_kest_string_find_byte_backward(&s, 12, 'e', &pos));
  EXPECT_EQ(pos, 3);
  EXPECT_FALSE(_kest_string_find_byte_backward(&s, 3, 'e', &pos));
  EXPECT_EQ(pos, -1);

  _kest_string_skip_blank(&s, 0, &pos);
  EXPECT_EQ(pos, 2);
  _kest_string_skip_blank(&s, 13, &pos);
  EXPECT_EQ(pos, 14);  // stops at "\r"
  _kest_string_skip_white(&s, 13, &pos);
  EXPECT_EQ(pos, _kest_string_get_length(&s));
  // Moves back from the given end over white space and reports the offset just after the last
  // other byte, here 13 because "value" ends at 12. If only white space lies before the end, the
  // result is 0.
  _kest_string_skip_white_reverse(&s, _kest_string_get_length(&s), &pos);
  EXPECT_EQ(pos, 13);
  _kest_string_skip_white_reverse(&s, 2, &pos);
  EXPECT_EQ(pos, 0);
}

TEST(StringScan, ChopWhite) {
  // White space goes from both ends, including line ends, while the blank inside "a b" stays. Text
  // made only of white space becomes empty.
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \r\n", "a b"}, {"ab", "ab"}, {" \t\r\n ", ""}, {"", ""}, {"\nx", "x"}, {"x\t", "x"},
  };
  for (const auto &[text, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    ScopedString s(text);
    _kest_string_chop_white(&s);
    EXPECT_EQ(s.text(), expected);
    expect_sound(&s);
  }
}

TEST(StringScan, PopLine) {
  struct Case {
    std::string source;
    bool ok;
    std::string line;
    std::string rest;
  };
  const Case cases[] = {
      {"x\n", true, "x", ""},
      {"", false, "", ""},
      {"\n", true, "", ""},
      {"one\r\ntwo", true, "one", "two"},
      {"one\rtwo\n", true, "one", "two\n"},
      {"last", true, "last", ""},
      {"a\n\nb", true, "a", "\nb"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.source));
    ScopedString source(c.source);
    // The old content must be gone after each call, so pop_line replaces what dest holds. This
    // also applies to the call that returns false on an empty source, where the expected line is
    // empty.
    ScopedString dest("previous content");
    EXPECT_EQ(_kest_string_pop_line(&source, &dest), c.ok);
    EXPECT_EQ(dest.text(), c.line);
    // The line end is removed from the source but not put into the line. A last line with no line
    // end still counts: "last" is popped with true and leaves the source empty.
    EXPECT_EQ(source.text(), c.rest);
    expect_sound(&source);
    expect_sound(&dest);
  }

  // Popping repeatedly splits every line.
  ScopedString text("a\r\nbb\n\nccc");
  ScopedString line;
  std::vector<std::string> lines;
  // The loop ends when the source is empty. The empty line between the two "\n" is returned with
  // true, so an empty result does not mean the end.
  while (_kest_string_pop_line(&text, &line))
    lines.push_back(line.text());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bb", "", "ccc"}));
}

TEST(StringScan, SplitOnByte) {
  struct Case {
    std::string source;
    char byte;
    bool ok;
    std::string head;
    std::string tail;
  };
  const Case cases[] = {
      {"key=value", '=', true, "key", "value"},
      {"a=b=c", '=', true, "a", "b=c"},
      {"key=", '=', true, "key", ""},
      {"=value", '=', true, "", "value"},
      {"novalue", '=', false, "novalue", "old"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source);
    ScopedString source(c.source);
    ScopedString tail("old");
    // A successful split adds to what tail already holds, so it is emptied first to compare only
    // the new part. In the failing case "old" stays in place, to show that a missing byte leaves
    // tail alone.
    if (c.ok)
      _kest_string_set_length(&tail, 0);
    // Only the first occurrence counts, and the byte itself ends up in neither part: "a=b=c" gives
    // "a" and "b=c".
    EXPECT_EQ(_kest_string_split_on_byte(&source, static_cast<unsigned char>(c.byte), &tail), c.ok);
    EXPECT_EQ(source.text(), c.head);
    EXPECT_EQ(tail.text(), c.tail);
  }
}

TEST(StringCompare, EqualityFunctions) {
  ScopedString abc("abc");
  ScopedString abd("abd");
  ScopedString ab("ab");
  // Holds 3 bytes, the last one a NUL. A comparison that stopped at the NUL would wrongly find it
  // equal to "ab".
  ScopedString ab_nul("ab"s + '\0');
  ScopedString abc2("abc");

  EXPECT_TRUE(_kest_string_equal(&abc, &abc2));
  EXPECT_FALSE(_kest_string_equal(&abc, &abd));
  EXPECT_FALSE(_kest_string_equal(&abc, &ab));

  // Compares at most the first 2 bytes, so the difference at index 2 is not seen.
  EXPECT_TRUE(_kest_string_equal_len(&abc, &abd, 2));
  EXPECT_FALSE(_kest_string_equal_len(&abc, &abd, 3));
  EXPECT_FALSE(_kest_string_equal_len(&abc, &ab, 3));  // lengths differ, one shorter than len
  EXPECT_TRUE(_kest_string_equal_len(&abc, &ab, 2));
  EXPECT_TRUE(_kest_string_equal_len(&abc, &abc2, 10));  // same length below len: compared whole
  EXPECT_FALSE(_kest_string_equal_len(&abc, &abd, 10));

  EXPECT_TRUE(_kest_string_equal_substring(&abc, 1, 2, &abd, 1) == false);
  EXPECT_TRUE(_kest_string_equal_substring(&abc, 0, 2, &abd, 0));
  EXPECT_TRUE(_kest_string_equal_substring(&abc, 1, 1, &ab, 1));
  EXPECT_FALSE(_kest_string_equal_substring(&abc, 1, 2, &ab, 1));  // b runs out

  EXPECT_TRUE(_kest_string_equal_c_str(&abc, "abc"));
  EXPECT_FALSE(_kest_string_equal_c_str(&abc, "ab"));
  EXPECT_FALSE(_kest_string_equal_c_str(&abc, "abcd"));
  EXPECT_FALSE(_kest_string_equal_c_str(&ab_nul, "ab"));  // embedded NUL never equals

  EXPECT_TRUE(_kest_string_starts_with_c_str(&abc, "ab"));
  EXPECT_TRUE(_kest_string_starts_with_c_str(&abc, ""));
  EXPECT_FALSE(_kest_string_starts_with_c_str(&abc, "abcd"));
  EXPECT_TRUE(_kest_string_ends_with_c_str(&abc, "bc"));
  EXPECT_TRUE(_kest_string_ends_with_c_str(&abc, "abc"));
  // The suffix is longer than the string, so the length has to be checked before a start offset is
  // computed; 3 - 4 would point before the data.
  EXPECT_FALSE(_kest_string_ends_with_c_str(&abc, "xabc"));
  EXPECT_FALSE(_kest_string_ends_with_c_str(&abc, "ab"));
}

TEST(StringHex, Decode) {
  struct Case {
    std::string text;
    int start;
    std::string bytes;
    // The offset of the first byte that was not used. Decoding stops quietly at a byte that is no
    // hex digit: "12 34" yields one byte and ends at 2. A single last digit becomes the high half
    // of a byte, so "abc" gives ab c0, and "1g" gives 10 with end 1.
    int end;
  };
  const Case cases[] = {
      {"1fz", 0, "\x1f", 2},
      {"abc", 0, "\xab\xc0", 3},
      {"00ff7E", 0, "\x00\xff\x7e"s, 6},
      {"DEADbeef", 0, "\xde\xad\xbe\xef", 8},
      {"", 0, "", 0},
      {"zz", 0, "", 0},
      {"xx0102", 2, "\x01\x02", 6},
      {"12 34", 0, "\x12", 2},
      {"1g", 0, "\x10", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ScopedString source(c.text);
    ScopedString dest;
    int end = -1;
    // Returns true even when there is no digit at all, as for "zz". A caller that needs the whole
    // text to be hex has to compare end with the length.
    ASSERT_TRUE(_kest_string_hex_decode(&source, c.start, &end, &dest, 0));
    EXPECT_EQ(dest.text(), c.bytes);
    EXPECT_EQ(end, c.end);
    expect_sound(&dest);
  }

  ScopedString source("4142");
  ScopedString dest("<>");
  // The end offset may be null, and the bytes go in at position 1, between the brackets, without
  // replacing anything.
  ASSERT_TRUE(_kest_string_hex_decode(&source, 0, nullptr, &dest, 1));
  EXPECT_EQ(dest.text(), "<AB>");
}

TEST(StringHex, EncodeRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));
  ScopedString source(all);
  ScopedString hex("[]");
  ASSERT_TRUE(_kest_string_hex_encode(&source, 0, &hex, 1));
  EXPECT_EQ(hex.text().substr(0, 7), "[000102");
  EXPECT_EQ(hex.text().substr(hex.text().size() - 7), "fdfeff]");
  // Two digits for each of the 256 bytes, plus the two brackets that were there before.
  EXPECT_EQ(_kest_string_get_length(&hex), 514);

  ScopedString back;
  int end;
  // Drops the "[" so that decoding starts on a digit. The "]" is left on purpose: it stops the
  // decoder, which then reports 512.
  _kest_string_delete(&hex, 0, 1);
  ASSERT_TRUE(_kest_string_hex_decode(&hex, 0, &end, &back, 0));
  EXPECT_EQ(end, 512);
  EXPECT_EQ(back.text(), all);

  ScopedString tail;
  ASSERT_TRUE(_kest_string_hex_encode(&source, 254, &tail, 0));
  EXPECT_EQ(tail.text(), "feff");

  ScopedString one;
  // The value 0x0a must give two digits with the leading zero kept, and letters come out in lower
  // case.
  ASSERT_TRUE(_kest_string_append_byte_as_hex(&one, 0x0a));
  ASSERT_TRUE(_kest_string_append_byte_as_hex(&one, 0xf0));
  EXPECT_EQ(one.text(), "0af0");
}

TEST(StringValidate, Utf8) {
  struct Case {
    std::string bytes;
    bool valid;
    const char *why;
  };
  // The cases sit on both sides of each boundary: over-long forms against the shortest valid ones,
  // the code points next to the surrogates, and U+10FFFF against U+110000. Noncharacters such as
  // U+FFFE are accepted, whereas an embedded NUL is refused although it is valid Unicode.
  const Case cases[] = {
      {"", true, "empty"},
      {"plain ascii", true, "ascii"},
      {"\xc3\xa9", true, "U+00E9"},
      {"\xe2\x82\xac", true, "U+20AC"},
      {"\xf0\x9f\x98\x80", true, "U+1F600"},
      {"\xf4\x8f\xbf\xbf", true, "U+10FFFF"},
      {"\xef\xbf\xbe", true, "noncharacter U+FFFE"},
      {"\xef\xbf\xbf", true, "noncharacter U+FFFF"},
      {"\xef\xb7\x90", true, "noncharacter U+FDD0"},
      {"\xed\x9f\xbf", true, "U+D7FF, below the surrogates"},
      {"\xee\x80\x80", true, "U+E000, above the surrogates"},
      {"\xc0\x80", false, "over-long NUL"},
      {"\xc1\xbf", false, "over-long U+007F"},
      {"\xe0\x9f\xbf", false, "over-long U+07FF"},
      {"\xf0\x8f\xbf\xbf", false, "over-long U+FFFF"},
      {"\xed\xa0\x80", false, "surrogate U+D800"},
      {"\xed\xbf\xbf", false, "surrogate U+DFFF"},
      {"\xf4\x90\x80\x80", false, "U+110000"},
      {"\xf7\xbf\xbf\xbf", false, "U+1FFFFF"},
      {"\xf8\x88\x80\x80\x80", false, "five-byte form"},
      {"\xfc\x84\x80\x80\x80\x80", false, "six-byte form"},
      {"\xfe", false, "byte FE"},
      {"\xff", false, "byte FF"},
      {"\x80", false, "lone continuation byte"},
      {"a\xbf", false, "continuation byte after ascii"},
      {"\xc3", false, "truncated two-byte"},
      {"\xe2\x82", false, "truncated three-byte"},
      {"\xf0\x9f\x98", false, "truncated four-byte"},
      {"\xe2\x28\xa1", false, "bad continuation byte"},
      {"ab\0cd"s, false, "embedded NUL"},
      {"\0"s, false, "only NUL"},
      {"\xc3\xa9\xe2\x82\xac" "x\xf0\x9f\x98\x80", true, "mixed sequence"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    ScopedString s(c.bytes);
    EXPECT_EQ(_kest_string_validate_utf8(&s, 0, _kest_string_get_length(&s)), c.valid);
  }

  // The range matters: a sequence cut by the range end is truncated, and a
  // range past the end of the string is invalid.
  ScopedString s("x\xe2\x82\xac" "y");
  // The string has 5 bytes: 'x' at 0, a three-byte sequence at 1 to 3, and 'y' at 4. A length of 3
  // from 0 cuts the sequence after two bytes, a start of 2 lands inside it, and 1 + 5 runs past
  // the end.
  EXPECT_TRUE(_kest_string_validate_utf8(&s, 0, 5));
  EXPECT_FALSE(_kest_string_validate_utf8(&s, 0, 3));
  EXPECT_TRUE(_kest_string_validate_utf8(&s, 1, 3));
  EXPECT_FALSE(_kest_string_validate_utf8(&s, 2, 3));
  EXPECT_FALSE(_kest_string_validate_utf8(&s, 1, 5));
  // An empty range starting exactly at the end is inside the string and valid.
  EXPECT_TRUE(_kest_string_validate_utf8(&s, 5, 0));
}

TEST(StringValidate, AsciiNulAndCase) {
  struct Case {
    std::string bytes;
    bool ascii;
    bool nul;
  };
  // NUL does not pass as ASCII here, so "a\0" fails both checks, while an empty range passes both.
  const Case cases[] = {
      {"abc", true, false},
      {"", true, true},
      {"\0\0\0"s, false, true},
      {"a\0"s, false, false},
      {"\x7f", true, false},
      {"\x80", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    ScopedString s(c.bytes);
    int len = _kest_string_get_length(&s);
    EXPECT_EQ(_kest_string_validate_ascii(&s, 0, len), c.ascii);
    EXPECT_EQ(_kest_string_validate_nul(&s, 0, len), c.nul);
    // One byte past the length is refused even though an owned string has a NUL there. For the
    // string of three NULs this shows that the range is checked and not just the bytes.
    EXPECT_FALSE(_kest_string_validate_ascii(&s, 0, len + 1));
    EXPECT_FALSE(_kest_string_validate_nul(&s, 0, len + 1));
  }

  // The characters after the text are the neighbours of the letter ranges: '[' follows 'Z', while
  // '`' and '@' come just before 'a' and 'A'. The two bytes above 0x7f belong to a UTF-8 letter,
  // which must not be changed either.
  ScopedString t("Hello, World! \xc3\x84z[`@");
  _kest_string_toupper_ascii(&t, 0, _kest_string_get_length(&t));
  EXPECT_EQ(t.text(), "HELLO, WORLD! \xc3\x84Z[`@");
  // Start 7 and length 5 cover just "WORLD", so "HELLO" before it has to keep its capitals.
  _kest_string_tolower_ascii(&t, 7, 5);
  EXPECT_EQ(t.text(), "HELLO, world! \xc3\x84Z[`@");
  _kest_string_tolower_ascii(&t, 0, _kest_string_get_length(&t));
  EXPECT_EQ(t.text(), "hello, world! \xc3\x84z[`@");
}

TEST(StringNumbers, ParseInt) {
  struct Case {
    std::string text;
    int start;
    bool ok;
    long value;
    // Counted from the beginning of the string and not from start: parsing "ab12" from 2 gives end
    // 4. Leading blanks and a sign are accepted, the prefix chooses the base (0x1f is 31, 010 is
    // 8), and parsing stops at the first byte that doesn't belong.
    int end;
  };
  const Case cases[] = {
      {"42", 0, true, 42, 2},
      {"  -17x", 0, true, -17, 5},
      {"+5", 0, true, 5, 2},
      {"0x1f,", 0, true, 31, 4},
      {"010", 0, true, 8, 3},
      {"0", 0, true, 0, 1},
      {"ab12", 2, true, 12, 4},
      {"9223372036854775807", 0, true, INT64_MAX, 19},
      {"-9223372036854775808", 0, true, INT64_MIN, 20},
      {"9223372036854775808", 0, false, 0, 0},
      {"-9223372036854775809", 0, false, 0, 0},
      {"", 0, false, 0, 0},
      {"abc", 0, false, 0, 0},
      {"-", 0, false, 0, 0},
      {"  ", 0, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ScopedString s(c.text);
    // Marker values for the failure cases: when no number is found, or it is out of range, neither
    // output may be written.
    long value = 1234;
    int end = -1;
    EXPECT_EQ(_kest_string_parse_int(&s, c.start, &value, &end), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(end, c.end);
    } else {
      EXPECT_EQ(value, 1234);
      EXPECT_EQ(end, -1);
    }
  }
  ScopedString s("77");
  EXPECT_TRUE(_kest_string_parse_int(&s, 0, nullptr, nullptr));
}

TEST(StringNumbers, ParseUint) {
  struct Case {
    std::string text;
    bool ok;
    unsigned long value;
    int end;
  };
  // Covers the largest value in decimal and in hex, and one above it, which must be refused
  // instead of wrapping to 0. A leading 0 means octal: 0777 is 7 * 64 + 7 * 8 + 7 = 511.
  const Case cases[] = {
      {"42 ", true, 42, 2},
      {"0xFFFFFFFFFFFFFFFF", true, UINT64_MAX, 18},
      {"18446744073709551615", true, UINT64_MAX, 20},
      {"18446744073709551616", false, 0, 0},
      {"0777", true, 511, 4},
      {"\t9", true, 9, 2},
      {"x1", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ScopedString s(c.text);
    unsigned long value = 1234;
    int end = -1;
    EXPECT_EQ(_kest_string_parse_uint(&s, 0, &value, &end), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(end, c.end);
    }
  }
}

// A constant string need not be NUL-terminated: parsing stops at its end
// and never reads the bytes after it.
TEST(StringNumbers, ParseStopsAtTheEndOfAConstantString) {
  const char digits[] = "123456";
  KestString c;
  // Digits go on right after the wrapped range, so a parser that looked for a NUL would return
  // 123456 instead of 123.
  _kest_string_init_const_len(&c, digits, 3);
  long value = 0;
  int end = 0;
  ASSERT_TRUE(_kest_string_parse_int(&c, 0, &value, &end));
  EXPECT_EQ(value, 123);
  EXPECT_EQ(end, 3);
  unsigned long uvalue = 0;
  ASSERT_TRUE(_kest_string_parse_uint(&c, 1, &uvalue, &end));
  EXPECT_EQ(uvalue, 23u);
  EXPECT_EQ(end, 3);

  // Longer than any local buffer.
  std::string longer = std::string(300, ' ') + "98765";
  // Wraps only the blanks. The digit directly after them must not be seen, so there is no number
  // to find.
  _kest_string_init_const_len(&c, longer.c_str(), 300);
  EXPECT_FALSE(_kest_string_parse_int(&c, 0, &value, &end));
  // Three more bytes bring in "987" but not the "65" after it. The number starts at offset 300, so
  // a parser that copied only a short piece of the text would miss it.
  _kest_string_init_const_len(&c, longer.c_str(), 303);
  ASSERT_TRUE(_kest_string_parse_int(&c, 0, &value, &end));
  EXPECT_EQ(value, 987);
  EXPECT_EQ(end, 303);
}

TEST(StringNumbers, AppendNumbersAndPrintf) {
  ScopedString s("n=");
  // The smallest value has no positive counterpart in 64 bits, so a conversion that simply negated
  // it would go wrong.
  ASSERT_TRUE(_kest_string_append_int(&s, INT64_MIN));
  ASSERT_TRUE(_kest_string_append_byte(&s, ' '));
  ASSERT_TRUE(_kest_string_append_uint(&s, UINT64_MAX));
  ASSERT_TRUE(_kest_string_append_byte(&s, ' '));
  ASSERT_TRUE(_kest_string_append_int(&s, 0));
  EXPECT_EQ(s.text(), "n=-9223372036854775808 18446744073709551615 0");
  expect_sound(&s);

  ScopedString p("[");
  // The width 5 in "%05.2f" includes the point and both decimals, so 2.5 becomes "02.50" with one
  // zero in front.
  ASSERT_TRUE(_kest_string_append_printf(&p, "%s:%d:%05.2f:%c", "name", -3, 2.5, 'z'));
  ASSERT_TRUE(_kest_string_append_printf(&p, "%s", ""));
  // Much longer than the string so far, so the output has to be measured and the buffer grown
  // before all of it can be written.
  ASSERT_TRUE(_kest_string_append_printf(&p, "%s]", std::string(5000, 'q').c_str()));
  EXPECT_EQ(p.text(), "[name:-3:02.50:z" + std::string(5000, 'q') + "]");
  expect_sound(&p);
}

// Allocation failures in every growing operation: each failed run reports
// false, leaves all strings as they were, and leaks nothing.
TEST(StringAllocationFailure, GrowingOperationsLeaveStringsUnchanged) {
  struct Case {
    const char *name;
    std::string first;   // content of a
    std::string second;  // content of b
    // Operations on one string use a and ignore b, which must then stay empty. The result says
    // whether the operation succeeded, and some cases also fold in a check of an output position.
    std::function<bool(KestString *a, KestString *b)> op;
    std::string expected_a;
    std::string expected_b;
  };
  const unsigned char octets[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  const std::string big(300, 'z');
  const Case cases[] = {
      {"append", "abc", "", [&](KestString *a, KestString *) { return _kest_string_append(a, big.c_str()); },
       "abc" + big, ""},
      {"append_byte", "abcdefgh", "", [](KestString *a, KestString *) { return _kest_string_append_byte(a, '!'); },
       "abcdefgh!", ""},
      {"insert_bytes", "abc", "", [](KestString *a, KestString *) { return _kest_string_insert_bytes(a, 1, 40, '-'); },
       "a" + std::string(40, '-') + "bc", ""},
      {"insert_8_aligned", "abc", "",
       [&](KestString *a, KestString *) { return _kest_string_insert_8_aligned(a, 3, octets); },
       "abc"s + std::string(5, '\0') + "ABCDEFGH", ""},
      {"insert_alignment", "abcdefgh1", "",
       [](KestString *a, KestString *) {
         // The position 9 is set anew for each run, as success moves it to 16, the next multiple
         // of 8, after seven NULs.
         int at = 9;
         return _kest_string_insert_alignment(a, &at, 8) && at == 16;
       },
       "abcdefgh1"s + std::string(7, '\0'), ""},
      {"printf", "x", "",
       [&](KestString *a, KestString *) { return _kest_string_append_printf(a, "%s-%d", big.c_str(), 12); },
       "x" + big + "-12", ""},
      {"append_int", "abcd", "", [](KestString *a, KestString *) { return _kest_string_append_int(a, -5); },
       "abcd-5", ""},
      {"append_uint", "abcd", "", [](KestString *a, KestString *) { return _kest_string_append_uint(a, 5); },
       "abcd5", ""},
      {"copy_len", "0123456789", "ab",
       [](KestString *a, KestString *b) { return _kest_string_copy_len(a, 1, 8, b, 1); }, "0123456789",
       "a12345678b"},
      {"copy within one string", "0123456789", "",
       [](KestString *a, KestString *) { return _kest_string_copy_len(a, 2, 6, a, 4); }, "0123234567456789", ""},
      {"move_len", "0123456789", "ab",
       [](KestString *a, KestString *b) { return _kest_string_move_len(a, 1, 8, b, 1); }, "09", "a12345678b"},
      {"move", big, "ab", [](KestString *a, KestString *b) { return _kest_string_move(a, 0, b, 2); }, "",
       "ab" + big},
      {"replace_len longer", "XYZXYZXYZ", "abc",
       [](KestString *a, KestString *b) { return _kest_string_replace_len(a, 0, 9, b, 1, 1); }, "XYZXYZXYZ",
       "aXYZXYZXYZc"},
      {"replace within one string", "0123456789", "",
       [](KestString *a, KestString *) { return _kest_string_replace_len(a, 0, 6, a, 4, 2); },
       "0123012345" "6789", ""},
      {"hex_encode", "\x01\xab\xff", "<>",
       [](KestString *a, KestString *b) { return _kest_string_hex_encode(a, 0, b, 1); }, "\x01\xab\xff",
       "<01abff>"},
      {"hex_decode", "0123456789abcdef0123456789", "<>",
       [](KestString *a, KestString *b) {
         // 26 digits give 13 bytes. Checking end in the result makes a run that stopped early
         // count as a failure.
         int end = -1;
         return _kest_string_hex_decode(a, 0, &end, b, 1) && end == 26;
       },
       "0123456789abcdef0123456789", "<\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89>"},
      {"append_byte_as_hex", "abcdefg", "",
       [](KestString *a, KestString *) { return _kest_string_append_byte_as_hex(a, 0x5c); }, "abcdefg5c", ""},
      {"pop_line", "first line\nsecond", "old",
       [](KestString *a, KestString *b) { return _kest_string_pop_line(a, b); }, "second", "first line"},
      {"split_on_byte", "key=value", "tail",
       [](KestString *a, KestString *b) { return _kest_string_split_on_byte(a, '=', b); }, "key", "valuetail"},
  };

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KestString a;
    KestString b;
    std::string before_a;
    std::string before_b;
    // Each run starts from fresh strings, built outside the sweep's count.
    auto setup = [&] {
      // Building the strings allocates too, so a fault still armed from the last run would hit the
      // setup and not the operation under test.
      _kest_fault_disarm();
      ASSERT_TRUE(_kest_string_init(&a));
      ASSERT_TRUE(_kest_string_init(&b));
      ASSERT_TRUE(_kest_string_append_len(&a, c.first.data(), static_cast<int>(c.first.size())));
      ASSERT_TRUE(_kest_string_append_len(&b, c.second.data(), static_cast<int>(c.second.size())));
      before_a = contents(&a);
      before_b = contents(&b);
    };
    // Set by each run and read in cleanup, which follows successful and failed runs alike and has
    // to know whether to compare with the expected results.
    bool last_ok = false;
    kest_test::AllocSweep sweep;
    sweep.run = [&] { return last_ok = c.op(&a, &b); };
    sweep.check_unchanged = [&] {
      EXPECT_EQ(contents(&a), before_a);
      EXPECT_EQ(contents(&b), before_b);
      expect_sound(&a);
      expect_sound(&b);
    };
    sweep.cleanup = [&] {
      // The results must be checked before the strings are freed and rebuilt below.
      if (last_ok) {
        EXPECT_EQ(contents(&a), c.expected_a);
        EXPECT_EQ(contents(&b), c.expected_b);
        expect_sound(&a);
        expect_sound(&b);
      }
      _kest_string_free(&a);
      _kest_string_free(&b);
      setup();
    };
    // Cleanup frees both strings and builds them afresh for the next run,
    // so the live-block count around each run stays comparable.
    setup();
    int allocations = kest_test::run_alloc_sweep(sweep);
    // If the starting contents left enough spare room, no allocation would happen and the sweep
    // would prove nothing. When a case trips this, its strings need other lengths.
    EXPECT_GE(allocations, 1) << "the operation never allocated";
    // The last cleanup built fresh strings again, and nothing else releases them.
    _kest_string_free(&a);
    _kest_string_free(&b);
  }
}

TEST(StringAllocationFailure, StealAndCopyData) {
  KestString s;
  ASSERT_TRUE(_kest_string_init(&s));
  ASSERT_TRUE(_kest_string_append(&s, "secret bytes"));
  // Deliberately neither null nor a usable address: the check after the first failed run expects
  // null, so it passes only if steal_data itself clears the output.
  char *data = reinterpret_cast<char *>(1);
  kest_test::AllocSweep sweep;
  sweep.run = [&] { return _kest_string_steal_data(&s, &data); };
  sweep.check_unchanged = [&] {
    EXPECT_EQ(contents(&s), "secret bytes");
    EXPECT_EQ(data, nullptr);
    expect_sound(&s);
  };
  sweep.cleanup = [&] {
    if (data != nullptr) {
      EXPECT_STREQ(data, "secret bytes");
      EXPECT_EQ(_kest_string_get_length(&s), 0);
      kest_free(data);
      data = nullptr;
      // Put the content back (the new empty buffer stays allocated: the
      // leak check counts it against the stolen one just freed).
      ASSERT_TRUE(_kest_string_append(&s, "secret bytes"));
    }
  };
  // The text's own block is handed out without a copy. The one allocation is the new empty buffer
  // that keeps the string usable afterwards.
  EXPECT_EQ(kest_test::run_alloc_sweep(sweep), 1);
  _kest_string_free(&s);

  ASSERT_TRUE(_kest_string_init(&s));
  ASSERT_TRUE(_kest_string_append(&s, "copied"));
  char *copy = nullptr;
  EXPECT_EQ(kest_test::run_alloc_sweep([&] { return _kest_string_copy_data(&s, &copy); },
                                       [&] {
                                         // Follows failed runs as well, in which the pointer stays
                                         // null and there is no text to compare.
                                         if (copy != nullptr) {
                                           EXPECT_STREQ(copy, "copied");
                                         }
                                         kest_free(copy);
                                         copy = nullptr;
                                       }),
            1);
  // Copying must not change the string, whether the allocation failed or not.
  EXPECT_EQ(contents(&s), "copied");
  _kest_string_free(&s);
}

}  // namespace
