// Type codes and the marshalling of single basic values.
#include "kest/wire/marshal-basic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kest/foundation/diagnostics.h"
#include "tests/kest/wire/byte-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"

namespace {

using testing::HasSubstr;

using kest_test::hex;
using kest_test::to_hex;
using Buf = kest_test::ByteBuffer;

// Failed checks must not end the process here: several tests provoke them on purpose, then look at
// the text on stderr and at the returned value.
class MarshalBasicTest : public testing::Test {
 protected:
  // Runs before the body of each test. The last argument of setenv, 1, replaces a value already
  // present in the environment, so the caller's setting can't change the outcome.
  void SetUp() override {
    // Failed checks are reported, not fatal, whoever runs the program.
    setenv("KEST_FATAL_WARNINGS", "0", 1);
    _kest_warn_reset_for_testing();
  }
};

// Both orders are run on whatever machine builds the tests, so a value is stored once in host
// order and once swapped. The constants are character codes, which is why the traces print them as
// (char)order.
const int kOrders[] = {KEST_LITTLE_ENDIAN, KEST_BIG_ENDIAN};

// One value written at a position after `prefix` bytes of 0xEE.
struct WriteCase {
  const char *name;
  int type;
  // The member that is set has to match type: the function under test gets the address of this
  // value and learns from type alone how to read it.
  KestBasicValue value;
  // Choosing a prefix that isn't a multiple of the alignment forces padding. The 0xEE filler makes
  // the zero padding bytes stand out in the expected text.
  int prefix;
  const char *le;  // expected buffer, little-endian
  const char *be;  // expected buffer, big-endian
  // Position just past the value. The value is appended, so this is also the final length of the
  // buffer.
  int pos_after;
};

// Serves the 32-bit types, signed ones included, as well as booleans and descriptor indexes.
// Zeroing the value first leaves no stray bytes in the wider members.
KestBasicValue u32(uint32_t v) {
  KestBasicValue b{};
  b.u32 = v;
  return b;
}
// Used for INT16 and UINT16 alike. The read-back check compares u16, so it relies on the two
// members sharing storage: -2 goes in through i16 and is compared as 0xFFFE.
KestBasicValue i16(int16_t v) {
  KestBasicValue b{};
  b.i16 = v;
  return b;
}
KestBasicValue u64(uint64_t v) {
  KestBasicValue b{};
  b.u64 = v;
  return b;
}
KestBasicValue byt(unsigned char v) {
  KestBasicValue b{};
  b.byt = v;
  return b;
}
// The cast is needed because the member is a non-const pointer. No text is copied, so the argument
// must outlive the value; the callers pass literals or static arrays.
KestBasicValue str(const char *v) {
  KestBasicValue b{};
  b.str = const_cast<char *>(v);
  return b;
}

// Writes a value, then reads and skips it from the same start, so the three functions must agree
// on padding and size. For the path "/a" at 5: three zero bytes reach 8, the length 2 takes 8 to
// 11, the text 12 and 13, the nul 14, and the end is 15.
TEST_F(MarshalBasicTest, WriteBasicGivesExactBytesInBothOrders) {
  // Strings and paths have a four-byte length aligned to 4; signatures have a single length byte
  // and no alignment, so their bytes are the same in both orders. The length leaves out the
  // terminating nul: "ab" stores 2 but takes three bytes after the length.
  const WriteCase cases[] = {
      {"int32 after one byte", KEST_TYPE_INT32, u32(1), 1, "ee 00 00 00 01 00 00 00", "ee 00 00 00 00 00 00 01", 8},
      {"int32 aligned", KEST_TYPE_INT32, u32(0x01020304), 4, "ee ee ee ee 04 03 02 01", "ee ee ee ee 01 02 03 04", 8},
      {"uint32 max", KEST_TYPE_UINT32, u32(0xFFFFFFFF), 0, "ff ff ff ff", "ff ff ff ff", 4},
      {"unix fd index", KEST_TYPE_UNIX_FD, u32(2), 3, "ee ee ee 00 02 00 00 00", "ee ee ee 00 00 00 00 02", 8},
      {"string ab", KEST_TYPE_STRING, str("ab"), 0, "02 00 00 00 61 62 00", "00 00 00 02 61 62 00", 7},
      {"empty string", KEST_TYPE_STRING, str(""), 2, "ee ee 00 00 00 00 00 00 00", "ee ee 00 00 00 00 00 00 00", 9},
      {"object path", KEST_TYPE_OBJECT_PATH, str("/a"), 5, "ee ee ee ee ee 00 00 00 02 00 00 00 2f 61 00",
       "ee ee ee ee ee 00 00 00 00 00 00 02 2f 61 00", 15},
      {"signature ai", KEST_TYPE_SIGNATURE, str("ai"), 0, "02 61 69 00", "02 61 69 00", 4},
      {"signature unaligned", KEST_TYPE_SIGNATURE, str("s"), 3, "ee ee ee 01 73 00", "ee ee ee 01 73 00", 6},
      {"empty signature", KEST_TYPE_SIGNATURE, str(""), 1, "ee 00 00", "ee 00 00", 3},
      {"boolean 7 stores 1", KEST_TYPE_BOOLEAN, u32(7), 0, "01 00 00 00", "00 00 00 01", 4},
      {"boolean 0", KEST_TYPE_BOOLEAN, u32(0), 1, "ee 00 00 00 00 00 00 00", "ee 00 00 00 00 00 00 00", 8},
      {"byte unaligned", KEST_TYPE_BYTE, byt(0x7f), 3, "ee ee ee 7f", "ee ee ee 7f", 4},
      {"int16 after one byte", KEST_TYPE_INT16, i16(-2), 1, "ee 00 fe ff", "ee 00 ff fe", 4},
      {"uint16 aligned", KEST_TYPE_UINT16, i16(0x0102), 2, "ee ee 02 01", "ee ee 01 02", 4},
      {"int64 after three bytes", KEST_TYPE_INT64, u64(0x0102030405060708ull), 3,
       "ee ee ee 00 00 00 00 00 08 07 06 05 04 03 02 01", "ee ee ee 00 00 00 00 00 01 02 03 04 05 06 07 08", 16},
      {"uint64 at 0", KEST_TYPE_UINT64, u64(1), 0, "01 00 00 00 00 00 00 00", "00 00 00 00 00 00 00 01", 8},
  };
  for (const auto &c : cases) {
    for (int order : kOrders) {
      SCOPED_TRACE(testing::Message() << c.name << " order " << (char)order);
      // The buffer holds just the prefix, so writing at c.prefix appends.
      Buf buf(std::vector<unsigned char>(c.prefix, 0xEE));
      // No case expects -1, so an output that was never stored shows up as a mismatch.
      int pos_after = -1;
      // An assertion rather than an expectation, because the read below would otherwise look for a
      // value that isn't in the buffer.
      ASSERT_TRUE(_kest_marshal_write_basic(&buf.s, c.prefix, c.type, &c.value, order, &pos_after));
      EXPECT_EQ(buf.hex(), order == KEST_LITTLE_ENDIAN ? c.le : c.be);
      EXPECT_EQ(pos_after, c.pos_after);

      // Reading back from before the padding gives the value and the same
      // end position; skipping ends there too.
      KestBasicValue back{};
      int new_pos = -1;
      _kest_marshal_read_basic(&buf.s, c.prefix, c.type, &back, order, &new_pos);
      EXPECT_EQ(new_pos, c.pos_after);
      // Skipping takes one position for input and output: it starts before the padding and is
      // moved past the value.
      int skipped = c.prefix;
      _kest_marshal_skip_basic(&buf.s, c.type, order, &skipped);
      EXPECT_EQ(skipped, c.pos_after);
      // The comparison must use the member that belongs to the type. Texts are compared by
      // content, since the pointer read back differs from the one written.
      switch (c.type) {
        case KEST_TYPE_STRING:
        case KEST_TYPE_OBJECT_PATH:
        case KEST_TYPE_SIGNATURE:
          EXPECT_STREQ(back.str, c.value.str);
          // The pointer points into the buffer, not at a copy.
          EXPECT_GE(back.str, _kest_string_get_const_data(&buf.s));
          EXPECT_LT(back.str, _kest_string_get_const_data(&buf.s) + buf.len());
          break;
        // Writing reduces any non-zero boolean to 1, so the 7 in the table comes back as 1 and
        // can't be compared directly.
        case KEST_TYPE_BOOLEAN:
          EXPECT_EQ(back.u32, c.value.u32 ? 1u : 0u);
          break;
        case KEST_TYPE_BYTE:
          EXPECT_EQ(back.byt, c.value.byt);
          break;
        case KEST_TYPE_INT16:
        case KEST_TYPE_UINT16:
          EXPECT_EQ(back.u16, c.value.u16);
          break;
        case KEST_TYPE_INT64:
        case KEST_TYPE_UINT64:
          EXPECT_EQ(back.u64, c.value.u64);
          break;
        // INT32, UINT32 and UNIX_FD end up here, all compared as 32 unsigned bits.
        default:
          EXPECT_EQ(back.u32, c.value.u32);
          break;
      }
    }
  }
}

// Bits are compared instead of doubles, because a NaN is unequal to itself and -0.0 equals 0.0;
// comparing values would reject a correct NaN and miss a lost sign.
TEST_F(MarshalBasicTest, DoubleKeepsItsBitPatternInEitherOrder) {
  const uint64_t patterns[] = {0x3FF0000000000000ull /* 1.0 */, 0x7FF8000000000001ull /* a NaN payload */,
                               0x8000000000000000ull /* -0.0 */, 0x0123456789ABCDEFull};
  for (uint64_t bits : patterns) {
    for (int order : kOrders) {
      SCOPED_TRACE(testing::Message() << std::hex << bits << " order " << (char)order);
      KestBasicValue v{};
      // Copying the bytes sets the exact pattern without any numeric conversion, which could alter
      // a NaN payload.
      memcpy(&v.dbl, &bits, 8);
      Buf buf;
      // The null last argument shows that the end position is optional.
      ASSERT_TRUE(_kest_marshal_write_basic(&buf.s, 0, KEST_TYPE_DOUBLE, &v.dbl, order, nullptr));
      std::vector<unsigned char> expected(8);
      // Step i takes the i-th byte from the top of the pattern. For 1.0, i = 0 gives 0x3f, which
      // goes to index 0 in big-endian and to index 7 in little-endian.
      for (int i = 0; i < 8; ++i)
        expected[order == KEST_BIG_ENDIAN ? i : 7 - i] = (unsigned char)(bits >> (56 - 8 * i));
      EXPECT_EQ(buf.bytes(), expected);
      KestBasicValue back{};
      _kest_marshal_read_basic(&buf.s, 0, KEST_TYPE_DOUBLE, &back.dbl, order, nullptr);
      uint64_t back_bits;
      memcpy(&back_bits, &back.dbl, 8);
      EXPECT_EQ(back_bits, bits);
    }
  }
}

// Setting replaces a value that is already there. The position may lie before the padding, and is
// aligned in the same way as for writing.
TEST_F(MarshalBasicTest, SetBasicOverwritesInPlace) {
  for (int order : kOrders) {
    SCOPED_TRACE(testing::Message() << "order " << (char)order);
    const bool le = order == KEST_LITTLE_ENDIAN;

    // A boolean is stored raw, unlike when written.
    {
      // Position 1 is aligned up to 4, so bytes 4 to 7 are replaced. A fixed type keeps its size,
      // hence both ends are 8.
      Buf buf(hex("ee 00 00 00 00 00 00 00"));
      KestBasicValue v = u32(7);
      int old_end = -1, new_end = -1;
      ASSERT_TRUE(_kest_marshal_set_basic(&buf.s, 1, KEST_TYPE_BOOLEAN, &v, order, &old_end, &new_end));
      EXPECT_EQ(buf.hex(), le ? "ee 00 00 00 07 00 00 00" : "ee 00 00 00 00 00 00 07");
      EXPECT_EQ(old_end, 8);
      EXPECT_EQ(new_end, 8);
      // Reading hands back the stored 7 as it is; the reduction to 0 or 1 belongs to writing.
      KestBasicValue back{};
      _kest_marshal_read_basic(&buf.s, 1, KEST_TYPE_BOOLEAN, &back, order, nullptr);
      EXPECT_EQ(back.u32, 7u);
    }
    // Fixed types leave their neighbours alone.
    {
      // From position 1 the value is aligned to 8. Bytes 1 to 7 are deliberately non-zero, to show
      // that setting doesn't clear the padding it passes over.
      Buf buf(hex("aa bb cc dd 01 02 03 04 05 06 07 08 09 0a 0b 0c 99"));
      KestBasicValue v = u64(0x1122334455667788ull);
      ASSERT_TRUE(_kest_marshal_set_basic(&buf.s, 1, KEST_TYPE_UINT64, &v, order, nullptr, nullptr));
      EXPECT_EQ(buf.hex(), le ? "aa bb cc dd 01 02 03 04 88 77 66 55 44 33 22 11 99"
                              : "aa bb cc dd 01 02 03 04 11 22 33 44 55 66 77 88 99")
          << "the 8 bytes at 8 are overwritten; nothing else changes";
    }
  }
}

// A replacement text of another length must resize the buffer and update the stored length too.
// The whole buffer is compared, so bytes left over from a longer old text would fail the test.
TEST_F(MarshalBasicTest, SetBasicChangesTheLengthOfTexts) {
  struct Case {
    const char *name;
    int type;
    const char *initial;
    int pos;
    const char *replacement;
    const char *le;
    const char *be;
    // End of the value before the change, in the old layout; new_end is its end in the new one.
    // They differ by the change in text length: "/a" to "/bc" from position 1 moves the end from
    // 11 to 12.
    int old_end;
    int new_end;
  } cases[] = {
      {"string grows", KEST_TYPE_STRING, "ab", 0, "xyz", "03 00 00 00 78 79 7a 00", "00 00 00 03 78 79 7a 00", 7, 8},
      {"string shrinks", KEST_TYPE_STRING, "abc", 0, "q", "01 00 00 00 71 00", "00 00 00 01 71 00", 8, 6},
      {"string to empty", KEST_TYPE_STRING, "abc", 0, "", "00 00 00 00 00", "00 00 00 00 00", 8, 5},
      {"path from before the padding", KEST_TYPE_OBJECT_PATH, "/a", 1, "/bc",
       "ee 00 00 00 03 00 00 00 2f 62 63 00", "ee 00 00 00 00 00 00 03 2f 62 63 00", 11, 12},
      {"signature grows", KEST_TYPE_SIGNATURE, "i", 0, "a{sv}", "05 61 7b 73 76 7d 00", "05 61 7b 73 76 7d 00", 3, 7},
      {"signature shrinks", KEST_TYPE_SIGNATURE, "ii", 1, "", "ee 00 00", "ee 00 00", 5, 3},
  };
  for (const auto &c : cases) {
    for (int order : kOrders) {
      SCOPED_TRACE(testing::Message() << c.name << " order " << (char)order);
      // Filler up to c.pos puts the initial value exactly where the replacement is made later.
      Buf buf(std::vector<unsigned char>(c.pos, 0xEE));
      KestBasicValue v = str(c.initial);
      ASSERT_TRUE(_kest_marshal_write_basic(&buf.s, c.pos, c.type, &v, order, nullptr));
      v = str(c.replacement);
      int old_end = -1, new_end = -1;
      ASSERT_TRUE(_kest_marshal_set_basic(&buf.s, c.pos, c.type, &v, order, &old_end, &new_end));
      EXPECT_EQ(buf.hex(), order == KEST_LITTLE_ENDIAN ? c.le : c.be);
      EXPECT_EQ(old_end, c.old_end);
      EXPECT_EQ(new_end, c.new_end);
    }
  }
}

// An array is a length aligned to 4, then padding to the element's alignment, then the data. The
// length doesn't count that padding. An empty int64 array at 0 therefore ends at 8, while an empty
// int32 array ends at 4.
TEST_F(MarshalBasicTest, SkipArrayIncludesElementPaddingEvenWhenEmpty) {
  struct Case {
    const char *name;
    const char *bytes;
    int pos;
    int element_type;
    int end_le;  // both orders: the length is symmetric or zero
  } cases[] = {
      {"empty int64 array at 0", "00 00 00 00 00 00 00 00", 0, KEST_TYPE_INT64, 8},
      {"empty struct array at 1", "ee 00 00 00 00 00 00 00", 1, KEST_TYPE_STRUCT, 8},
      {"empty int32 array at 0", "00 00 00 00", 0, KEST_TYPE_INT32, 4},
      {"empty byte array at 4", "ee ee ee ee 00 00 00 00", 4, KEST_TYPE_BYTE, 8},
  };
  for (const auto &c : cases) {
    for (int order : kOrders) {
      SCOPED_TRACE(testing::Message() << c.name << " order " << (char)order);
      Buf buf(hex(c.bytes));
      // The position is updated in place, so a fresh copy is needed for every order.
      int pos = c.pos;
      _kest_marshal_skip_array(&buf.s, c.element_type, order, &pos);
      EXPECT_EQ(pos, c.end_le);
    }
  }

  // A non-empty array: 4 bytes of length, padding to 8, 16 bytes of data.
  for (int order : kOrders) {
    Buf buf;
    // Zero bytes stand for the padding and the data; the skip needs just the length, which is
    // filled in next. 4 + 4 + 16 gives the end at 24.
    ASSERT_TRUE(_kest_string_insert_bytes(&buf.s, 0, 8 + 16, 0));
    _kest_marshal_set_uint32(&buf.s, 0, 16, order);
    int pos = 0;
    _kest_marshal_skip_array(&buf.s, KEST_TYPE_DOUBLE, order, &pos);
    EXPECT_EQ(pos, 24);
    // Position 1 is aligned to 4 before reading, so this returns the zero padding and ends at 8.
    // It shows that the plain uint32 reader aligns as well.
    EXPECT_EQ(_kest_marshal_read_uint32(&buf.s, 1, order, &pos), 0u) << "reads at 4, the padding";
    EXPECT_EQ(pos, 8);
    EXPECT_EQ(_kest_marshal_read_uint32(&buf.s, 0, order, &pos), 16u);
    EXPECT_EQ(pos, 4);
  }
}

// Padding is added once, before the first element; the elements then follow without gaps. Three
// int16 values after one byte start at 2 and end at 8.
TEST_F(MarshalBasicTest, WriteFixedMultiPadsAndSwapsEachElement) {
  const int16_t shorts[] = {1, -2, 0x0304};
  const uint32_t bools[] = {0, 1, 7};  // copied as they are
  const uint64_t longs[] = {0x0102030405060708ull};
  const unsigned char bytes[] = {1, 2, 3};
  struct Case {
    const char *name;
    int type;
    // The function takes the address of a pointer to the elements, not the pointer itself, so the
    // call passes the address of this field.
    const void *elements;
    // Counts elements, not bytes: one uint64 takes eight bytes. With 0, nothing is read through
    // elements.
    int n;
    int prefix;
    const char *le;
    const char *be;
    int pos_after;
  } cases[] = {
      {"int16 after one byte", KEST_TYPE_INT16, shorts, 3, 1, "ee 00 01 00 fe ff 04 03", "ee 00 00 01 ff fe 03 04", 8},
      {"booleans raw", KEST_TYPE_BOOLEAN, bools, 3, 0, "00 00 00 00 01 00 00 00 07 00 00 00",
       "00 00 00 00 00 00 00 01 00 00 00 07", 12},
      {"uint64 after four bytes", KEST_TYPE_UINT64, longs, 1, 4, "ee ee ee ee 00 00 00 00 08 07 06 05 04 03 02 01",
       "ee ee ee ee 00 00 00 00 01 02 03 04 05 06 07 08", 16},
      {"bytes unaligned", KEST_TYPE_BYTE, bytes, 3, 1, "ee 01 02 03", "ee 01 02 03", 4},
      {"no elements", KEST_TYPE_INT32, shorts, 0, 4, "ee ee ee ee", "ee ee ee ee", 4},
  };
  for (const auto &c : cases) {
    for (int order : kOrders) {
      SCOPED_TRACE(testing::Message() << c.name << " order " << (char)order);
      Buf buf(std::vector<unsigned char>(c.prefix, 0xEE));
      int pos_after = -1;
      ASSERT_TRUE(
          _kest_marshal_write_fixed_multi(&buf.s, c.prefix, c.type, &c.elements, c.n, order, &pos_after));
      EXPECT_EQ(buf.hex(), order == KEST_LITTLE_ENDIAN ? c.le : c.be);
      EXPECT_EQ(pos_after, c.pos_after);
    }
  }
  // The caller's elements are not swapped in place.
  EXPECT_EQ(shorts[2], 0x0304);
}

// Arguments are the data, the number of elements and the size of one. Each call works on the
// result of the one before, so the order matters: the second call turns 02 01 04 03 into 03 04 01
// 02.
TEST_F(MarshalBasicTest, SwapArrayReversesEachElement) {
  unsigned char data[] = {1, 2, 3, 4, 5, 6, 7, 8};
  _kest_swap_array(data, 4, 2);
  EXPECT_EQ(to_hex(std::vector<unsigned char>(data, data + 8)), "02 01 04 03 06 05 08 07");
  _kest_swap_array(data, 2, 4);
  EXPECT_EQ(to_hex(std::vector<unsigned char>(data, data + 8)), "03 04 01 02 07 08 05 06");
  _kest_swap_array(data, 1, 8);
  EXPECT_EQ(to_hex(std::vector<unsigned char>(data, data + 8)), "06 05 08 07 02 01 04 03");

  // Packing big-endian and unpacking as little-endian must reverse the number. A matching pair of
  // orders could hide an error made in both directions.
  unsigned char packed[4];
  _kest_pack_uint32(0x01020304, KEST_BIG_ENDIAN, packed);
  EXPECT_EQ(to_hex(std::vector<unsigned char>(packed, packed + 4)), "01 02 03 04");
  EXPECT_EQ(_kest_unpack_uint32(KEST_LITTLE_ENDIAN, packed), 0x04030201u);
}

// Checks the name, alignment and class of the type codes, then that no further codes are accepted,
// and finally how a signature character maps to a type.
TEST_F(MarshalBasicTest, TypeTablesAndClasses) {
  struct Case {
    int code;
    const char *name;
    int alignment;
    // In the table a valid type is either basic or a container, never both, and fixed types are
    // the basic ones other than string, object path and signature.
    bool valid, basic, fixed, container;
  } cases[] = {
      {KEST_TYPE_INVALID, "invalid", 0, false, false, false, false},
      {KEST_TYPE_BYTE, "byte", 1, true, true, true, false},
      {KEST_TYPE_BOOLEAN, "boolean", 4, true, true, true, false},
      {KEST_TYPE_INT16, "int16", 2, true, true, true, false},
      {KEST_TYPE_UINT16, "uint16", 2, true, true, true, false},
      {KEST_TYPE_INT32, "int32", 4, true, true, true, false},
      {KEST_TYPE_UINT32, "uint32", 4, true, true, true, false},
      {KEST_TYPE_INT64, "int64", 8, true, true, true, false},
      {KEST_TYPE_UINT64, "uint64", 8, true, true, true, false},
      {KEST_TYPE_DOUBLE, "double", 8, true, true, true, false},
      {KEST_TYPE_UNIX_FD, "unix_fd", 4, true, true, true, false},
      {KEST_TYPE_STRING, "string", 4, true, true, false, false},
      {KEST_TYPE_OBJECT_PATH, "object_path", 4, true, true, false, false},
      {KEST_TYPE_SIGNATURE, "signature", 1, true, true, false, false},
      {KEST_TYPE_ARRAY, "array", 4, true, false, false, true},
      {KEST_TYPE_VARIANT, "variant", 1, true, false, false, true},
      {KEST_TYPE_STRUCT, "struct", 8, true, false, false, true},
      {KEST_TYPE_DICT_ENTRY, "dict_entry", 8, true, false, false, true},
  };
  // Adding a bool counts 1 for true. The totals catch a row that was dropped or given a wrong flag
  // along with the code.
  int n_valid = 0, n_basic = 0, n_fixed = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(_kest_type_to_string(c.code), c.name);
    EXPECT_EQ(_kest_type_get_alignment(c.code), c.alignment);
    EXPECT_EQ(kest_type_is_valid(c.code) != 0, c.valid);
    EXPECT_EQ(kest_type_is_basic(c.code) != 0, c.basic);
    EXPECT_EQ(kest_type_is_fixed(c.code) != 0, c.fixed);
    EXPECT_EQ(kest_type_is_container(c.code) != 0, c.container);
    n_valid += c.valid;
    n_basic += c.basic;
    n_fixed += c.fixed;
  }
  EXPECT_EQ(n_valid, 17);
  EXPECT_EQ(n_basic, 13);
  EXPECT_EQ(n_fixed, 10);

  // No other byte is a type code.
  int others_valid = 0;
  // The loop starts at 1 because 0 is the invalid code. The table has already shown 17 valid
  // codes, so the same total here leaves no room for another.
  for (int code = 1; code < 256; ++code)
    others_valid += kest_type_is_valid(code) != 0;
  EXPECT_EQ(others_valid, 17);

  // Brackets have names but no alignment and aren't type codes themselves; struct and dict entry
  // have codes of their own.
  const struct {
    int code;
    const char *name;
  } brackets[] = {{'(', "begin_struct"}, {')', "end_struct"}, {'{', "begin_dict_entry"},
                  {'}', "end_dict_entry"}, {'z', "unknown"},   {255, "unknown"}};
  for (const auto &b : brackets) {
    EXPECT_STREQ(_kest_type_to_string(b.code), b.name);
    EXPECT_EQ(_kest_type_get_alignment(b.code), 0) << b.name;
  }

  // The lookup examines just the character at the given index, so the text needn't be a complete
  // signature. Index 1 is '(' and index 4 is '{'; they map to the struct and dict entry codes.
  KestString sig;
  _kest_string_init_const(&sig, "a(i){s");
  EXPECT_EQ(_kest_first_type_in_signature(&sig, 0), KEST_TYPE_ARRAY);
  EXPECT_EQ(_kest_first_type_in_signature(&sig, 1), KEST_TYPE_STRUCT);
  EXPECT_EQ(_kest_first_type_in_signature(&sig, 4), KEST_TYPE_DICT_ENTRY);
  EXPECT_EQ(_kest_first_type_in_signature_c_str("(ii)", 0), KEST_TYPE_STRUCT);
  // Index 1 of "x" is the terminating nul, which gives the invalid type.
  EXPECT_EQ(_kest_first_type_in_signature_c_str("x", 1), KEST_TYPE_INVALID);
}

// The class predicates demand a valid code or 0. For anything else they report a failed check and
// return false, in contrast to the validity test, which may be asked about any of these codes.
TEST_F(MarshalBasicTest, PredicatesReportCodesThatAreNotTypes) {
  // This is the source text of the checked condition, so rewording that expression in the library,
  // even its spacing, breaks the test.
  const std::string expected = kest_test::check_failure_text("kest_type_is_valid (typecode) || typecode == KEST_TYPE_INVALID");
  for (int code : {(int)'(', (int)')', (int)'{', (int)'}', (int)'z'}) {
    SCOPED_TRACE((char)code);
    // Starting from true proves that the predicate returned false; the same reset is repeated
    // before the next two calls.
    kest_bool_t result = KEST_TRUE;
    EXPECT_THAT(kest_test::capture_stderr([&] { result = kest_type_is_basic(code); }), HasSubstr(expected));
    EXPECT_FALSE(result);
    result = KEST_TRUE;
    EXPECT_THAT(kest_test::capture_stderr([&] { result = kest_type_is_container(code); }), HasSubstr(expected));
    EXPECT_FALSE(result);
    result = KEST_TRUE;
    EXPECT_THAT(kest_test::capture_stderr([&] { result = kest_type_is_fixed(code); }), HasSubstr(expected));
    EXPECT_FALSE(result);
    // The validity test itself checks nothing.
    EXPECT_EQ(kest_test::capture_stderr([&] { result = kest_type_is_valid(code); }), "");
    EXPECT_FALSE(result);
  }
  // Valid codes and 0 report nothing.
  EXPECT_EQ(kest_test::capture_stderr([] {
              kest_type_is_basic(KEST_TYPE_STRUCT);
              kest_type_is_basic(KEST_TYPE_INVALID);
              kest_type_is_fixed(KEST_TYPE_UNIX_FD);
            }),
            "");
}

TEST_F(MarshalBasicTest, NonBasicTypesAreRefused) {
  Buf buf(hex("01 02 03 04"));
  KestBasicValue v = u32(1);
  // The elements of the list must share one type for the loop to compile, hence the cast of the
  // character to int.
  for (int type : {KEST_TYPE_ARRAY, KEST_TYPE_VARIANT, KEST_TYPE_STRUCT, KEST_TYPE_INVALID, (int)'('}) {
    SCOPED_TRACE((char)type);
    EXPECT_FALSE(_kest_marshal_write_basic(&buf.s, 0, type, &v, KEST_LITTLE_ENDIAN, nullptr));
    EXPECT_FALSE(_kest_marshal_set_basic(&buf.s, 0, type, &v, KEST_LITTLE_ENDIAN, nullptr, nullptr));
    EXPECT_EQ(buf.hex(), "01 02 03 04");
  }

  std::string err = kest_test::capture_stderr([&] {
    // The reader has no return value, so an untouched 99 is the sign that it refused and stored
    // nothing.
    KestBasicValue out = u32(99);
    _kest_marshal_read_basic(&buf.s, 0, KEST_TYPE_ARRAY, &out, KEST_LITTLE_ENDIAN, nullptr);
    EXPECT_EQ(out.u32, 99u);
  });
  // The message has the type's name followed by its code; 97 is the character 'a'.
  EXPECT_THAT(err, HasSubstr("type array 97 not a basic type\n"));

  int pos = 1;
  err = kest_test::capture_stderr([&] { _kest_marshal_skip_basic(&buf.s, KEST_TYPE_VARIANT, KEST_LITTLE_ENDIAN, &pos); });
  EXPECT_EQ(err, "type variant not a basic type\n");
  // A refused skip leaves the position where it was, so a caller that loops on it would make no
  // progress.
  EXPECT_EQ(pos, 1);
}

// A position equal to the length would append; beyond it there would be a gap, so the write fails
// and the bytes stay as they were.
TEST_F(MarshalBasicTest, InsertingPastTheEndIsRefusedWithAWarning) {
  Buf buf(hex("01 02"));
  KestBasicValue v = str("abc");
  bool ok = true;
  std::string err = kest_test::capture_stderr(
      [&] { ok = _kest_marshal_write_basic(&buf.s, 5, KEST_TYPE_STRING, &v, KEST_LITTLE_ENDIAN, nullptr); });
  // The message gives the position as passed, 5, and not 8, where alignment would put it. The data
  // length 3 leaves out the nul.
  EXPECT_EQ(err, "insert_at = 5 string len = 2 data_len = 3\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(buf.hex(), "01 02");
  v = u32(1);
  EXPECT_FALSE(_kest_marshal_write_basic(&buf.s, 3, KEST_TYPE_INT32, &v, KEST_LITTLE_ENDIAN, nullptr));
  EXPECT_EQ(buf.hex(), "01 02");
}

// A write may need padding, a length and text, yet a failure must not leave some of them behind.
// The operations insert into or replace existing bytes, so a partial change would be visible.
TEST_F(MarshalBasicTest, AllocationFailuresLeaveTheBufferUnchanged) {
  // Each operation starts from a buffer that is full to its allocation, so
  // every insertion must grow it.
  struct Op {
    const char *name;
    // Applies the operation to the prepared buffer and returns whether it succeeded.
    std::function<bool(KestString *)> run;
  };
  // Static, as are the numbers below, so that the lambdas can use them without a capture.
  static const char long_text[] =
      "a text long enough that inserting it needs a bigger block than the one the buffer has";
  static const int64_t longs[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Op ops[] = {
      {"string",
       [](KestString *s) {
         KestBasicValue v = str(long_text);
         return _kest_marshal_write_basic(s, 3, KEST_TYPE_STRING, &v, KEST_BIG_ENDIAN, nullptr);
       }},
      {"signature",
       [](KestString *s) {
         // Long enough to need more room, but still under 255, the most that the single length
         // byte can hold.
         KestBasicValue v = str("a{sv}a{sv}a{sv}a{sv}a{sv}a{sv}a{sv}a{sv}a{sv}a{sv}a{sv}a{sv}a{sv}");
         return _kest_marshal_write_basic(s, 1, KEST_TYPE_SIGNATURE, &v, KEST_BIG_ENDIAN, nullptr);
       }},
      {"int64",
       [](KestString *s) {
         // From position 1 this needs seven bytes of padding and eight of value, 15 in total, more
         // than the seven bytes the buffer starts with.
         KestBasicValue v = u64(5);
         return _kest_marshal_write_basic(s, 1, KEST_TYPE_INT64, &v, KEST_BIG_ENDIAN, nullptr);
       }},
      {"set longer string",
       [](KestString *s) {
         KestBasicValue v = str(long_text);
         return _kest_marshal_set_basic(s, 0, KEST_TYPE_STRING, &v, KEST_LITTLE_ENDIAN, nullptr, nullptr);
       }},
      {"fixed multi",
       [](KestString *s) {
         // A local pointer is needed because the function takes the address of one, and an array
         // has no pointer object to point at.
         const int64_t *p = longs;
         return _kest_marshal_write_fixed_multi(s, 1, KEST_TYPE_INT64, &p, 12, KEST_BIG_ENDIAN, nullptr);
       }},
  };
  for (const auto &op : ops) {
    SCOPED_TRACE(op.name);
    Buf buf;
    KestBasicValue v = str("xy");
    ASSERT_TRUE(_kest_marshal_write_basic(&buf.s, 0, KEST_TYPE_STRING, &v, KEST_LITTLE_ENDIAN, nullptr));
    ASSERT_TRUE(_kest_string_compact(&buf.s, 0));
    // Taken after the preparation, so it describes the state to which both the check and the
    // cleanup refer.
    const std::vector<unsigned char> before = buf.bytes();
    kest_test::AllocSweep sweep;
    sweep.run = [&] { return op.run(&buf.s); };
    sweep.check_unchanged = [&] { EXPECT_EQ(buf.bytes(), before); };
    // Restores the starting bytes whether or not the operation changed them. Compacting again is
    // essential: room left from an earlier run could let the next insertion succeed without
    // allocating.
    sweep.cleanup = [&] {
      _kest_string_set_length(&buf.s, 0);
      ASSERT_TRUE(_kest_string_append_len(&buf.s, reinterpret_cast<const char *>(before.data()), (int)before.size()));
      ASSERT_TRUE(_kest_string_compact(&buf.s, 0));
    };
    EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  }
}

}  // namespace
