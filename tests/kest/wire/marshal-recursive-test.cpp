// The type reader and writer: containers, expectation mode, copying from a
// reader, and replacing and deleting values in place.
#include "kest/wire/marshal-recursive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <functional>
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

// Alignment is the same in both byte orders and only the bytes inside each number differ, so tests
// loop over both to catch a length or value written in the wrong order.
const int kOrders[] = {KEST_LITTLE_ENDIAN, KEST_BIG_ENDIAN};

// Drives a writer and its sub-writers; every call must succeed.
class Writer {
 public:
  // The top writer is copied onto the stack, so the caller's own KestTypeWriter does not advance.
  // A test that goes on using it must set its position by hand, as TypesDelayedAndDisabledWriters
  // does with value_pos.
  explicit Writer(const KestTypeWriter &top) { stack_.push_back(top); }

  // Writes through the innermost open container. The check is non-fatal, so a failed write is
  // reported and the rest of the script still runs, leaving later byte comparisons to fail as
  // well.
  Writer &basic(int type, KestBasicValue v) {
    EXPECT_TRUE(_kest_type_writer_write_basic(&cur(), type, &v)) << "writing " << (char)type;
    return *this;
  }
  // The one-letter methods are named after the type code they write, so a script reads like its
  // signature: y(1).i(2) at top level appends "yi" to the types.
  Writer &y(unsigned char v) { return basic(KEST_TYPE_BYTE, val([&](KestBasicValue &b) { b.byt = v; })); }
  // Takes a uint32_t because a boolean fills four bytes on the wire: b(1) in the "gob" layout
  // gives 01 00 00 00 in little endian.
  Writer &b(uint32_t v) { return basic(KEST_TYPE_BOOLEAN, val([&](KestBasicValue &b) { b.u32 = v; })); }
  Writer &n(int16_t v) { return basic(KEST_TYPE_INT16, val([&](KestBasicValue &b) { b.i16 = v; })); }
  Writer &i(int32_t v) { return basic(KEST_TYPE_INT32, val([&](KestBasicValue &b) { b.i32 = v; })); }
  Writer &u(uint32_t v) { return basic(KEST_TYPE_UINT32, val([&](KestBasicValue &b) { b.u32 = v; })); }
  Writer &x(int64_t v) { return basic(KEST_TYPE_INT64, val([&](KestBasicValue &b) { b.i64 = v; })); }
  Writer &s(const char *v) { return text(KEST_TYPE_STRING, v); }
  Writer &o(const char *v) { return text(KEST_TYPE_OBJECT_PATH, v); }
  Writer &g(const char *v) { return text(KEST_TYPE_SIGNATURE, v); }
  Writer &text(int type, const char *v) {
    return basic(type, val([&](KestBasicValue &b) { b.str = const_cast<char *>(v); }));
  }

  // contained: element type of an array or content type of a variant.
  Writer &open(int container, const char *contained = nullptr, bool append = false) {
    // Filled in only when a contained type is given. Structs and dictionary entries pass null
    // instead, because their signature grows from the fields written into them. Append mode passes
    // the signature unconditionally, so it needs a contained type.
    KestString sig;
    if (contained)
      _kest_string_init_const(&sig, contained);
    KestTypeWriter sub;
    bool ok = append ? _kest_type_writer_append_array(&cur(), &sig, 0, &sub)
                     : _kest_type_writer_recurse(&cur(), container, contained ? &sig : nullptr, 0, &sub);
    EXPECT_TRUE(ok) << "opening " << (char)container;
    // From here cur() is the sub-writer, and the parent must not be written to until close(). The
    // push may move the stacked writers in memory, so a reference taken from cur() before it must
    // not be used afterwards.
    stack_.push_back(sub);
    return *this;
  }
  Writer &close() {
    // The sub-writer is copied out before the pop so that cur() is the parent when the two are
    // joined. Closing is what completes the container, so a script needs one close() for every
    // open(), innermost first.
    KestTypeWriter sub = stack_.back();
    stack_.pop_back();
    EXPECT_TRUE(_kest_type_writer_unrecurse(&cur(), &sub));
    return *this;
  }
  // The callee wants the address of the pointer to the elements, hence &elements. The count n is
  // in elements, not bytes: two int64 values are passed as 2 and take 16 bytes.
  Writer &fixed(int type, const void *elements, int n) {
    EXPECT_TRUE(_kest_type_writer_write_fixed_multi(&cur(), type, &elements, n));
    return *this;
  }
  KestTypeWriter &cur() { return stack_.back(); }

 private:
  template <typename F>
  static KestBasicValue val(F set) {
    KestBasicValue b{};
    set(b);
    return b;
  }
  std::vector<KestTypeWriter> stack_;
};

using Script = std::function<void(Writer &)>;

// Text form of every value the reader has left, e.g. a[(i1 s"ab")] v<y:y7>.
std::string dump(KestTypeReader *r) {
  // Consumes the reader: when dump returns, r stands after its last value.
  // WriterLaysOutContainersExactly relies on this to compare the final position with the buffer's
  // length.
  std::string out;
  int t;
  while ((t = _kest_type_reader_get_current_type(r)) != KEST_TYPE_INVALID) {
    if (!out.empty())
      out += " ";
    KestTypeReader sub;
    switch (t) {
      case KEST_TYPE_ARRAY:
        _kest_type_reader_recurse(r, &sub);
        out += "a[" + dump(&sub) + "]";
        break;
      case KEST_TYPE_STRUCT:
        _kest_type_reader_recurse(r, &sub);
        out += "(" + dump(&sub) + ")";
        break;
      case KEST_TYPE_DICT_ENTRY:
        _kest_type_reader_recurse(r, &sub);
        out += "{" + dump(&sub) + "}";
        break;
      case KEST_TYPE_VARIANT: {
        _kest_type_reader_recurse(r, &sub);
        // The content signature is fetched before the recursive dump, because that dump moves sub
        // to its end. It is a slice of a longer string, so start and len are needed; the slice is
        // not terminated by itself.
        const KestString *sig;
        int start, len;
        _kest_type_reader_get_signature(&sub, &sig, &start, &len);
        out += "v<" + std::string(_kest_string_get_const_data(sig) + start, len) + ":" + dump(&sub) + ">";
        break;
      }
      default: {
        KestBasicValue v{};
        _kest_type_reader_read_basic(r, &v);
        out += (char)t;
        switch (t) {
          case KEST_TYPE_STRING:
          case KEST_TYPE_OBJECT_PATH:
          case KEST_TYPE_SIGNATURE:
            out += std::string("\"") + v.str + "\"";
            break;
          case KEST_TYPE_BYTE:
            out += std::to_string(v.byt);
            break;
          case KEST_TYPE_INT16:
            out += std::to_string(v.i16);
            break;
          case KEST_TYPE_INT32:
            out += std::to_string(v.i32);
            break;
          case KEST_TYPE_INT64:
          case KEST_TYPE_UINT64:
            out += std::to_string(v.i64);
            break;
          default:
            out += std::to_string(v.u32);
            break;
        }
      }
    }
    // For a container this steps the parent over the whole value, whatever the sub-reader did.
    // Without it the loop would see the same value for ever.
    _kest_type_reader_next(r);
  }
  return out;
}

class RecursiveTest : public testing::Test {
 protected:
  // Reports must not abort here, since several tests provoke them in this process and then look at
  // the text and at what happens next.
  void SetUp() override {
    setenv("KEST_FATAL_WARNINGS", "0", 1);
    _kest_warn_reset_for_testing();
  }

  // Writes the script in insert mode after `prefix` bytes of 0xEE.
  void build(Buf &types, Buf &values, int order, int prefix, const Script &script) {
    // The prefix shifts where values start and so tests padding: with one byte in front, an empty
    // a(y) puts its length at 4 and ends at 8. The ASSERT returns from build only, not from the
    // calling test, so a failure here leaves the test running with empty buffers.
    ASSERT_TRUE(_kest_string_insert_bytes(&values.s, 0, prefix, 0xEE));
    KestTypeWriter w;
    // Types start at 0 and values at prefix, so the signature has no trace of the prefix bytes
    // while alignment is still counted from the start of the buffer.
    _kest_type_writer_init(&w, order, &types.s, 0, &values.s, prefix);
    Writer writer(w);
    script(writer);
  }
};

// One value sequence with its exact encoding. The le and be strings include the prefix bytes,
// shown as ee, and must have the same length, since byte order does not affect padding.
struct LayoutCase {
  const char *name;
  int prefix;
  const char *signature;
  Script script;
  const char *le;
  const char *be;
  const char *text;  // what reading it back gives
};

// Four tests run on this table, and ReaderWalksAnArrayOfStructs picks its entry by index, so new
// entries belong at the end. Padding is written out as 00. In the "yv" entry the variant's
// signature fills bytes 1 to 6, the struct starts at 8 after one pad byte, the int16 takes 8 and
// 9, and the int64 waits until 16.
const LayoutCase kLayouts[] = {
    {"struct (i) at 4", 4, "(i)", [](Writer &w) { w.open(KEST_TYPE_STRUCT).i(1).close(); },
     "ee ee ee ee 00 00 00 00 01 00 00 00", "ee ee ee ee 00 00 00 00 00 00 00 01", "(i1)"},
    {"variant holding int32", 0, "v", [](Writer &w) { w.open(KEST_TYPE_VARIANT, "i").i(42).close(); },
     "01 69 00 00 2a 00 00 00", "01 69 00 00 00 00 00 2a", "v<i:i42>"},
    {"empty array of int64", 0, "ax", [](Writer &w) { w.open(KEST_TYPE_ARRAY, "x").close(); },
     "00 00 00 00 00 00 00 00", "00 00 00 00 00 00 00 00", "a[]"},
    {"empty array of structs after a byte", 1, "a(y)", [](Writer &w) { w.open(KEST_TYPE_ARRAY, "(y)").close(); },
     "ee 00 00 00 00 00 00 00", "ee 00 00 00 00 00 00 00", "a[]"},
    {"array of two structs", 0, "a(is)",
     [](Writer &w) {
       // The length is 0x1a, or 26: elements run from 8 to 34. The four pad bytes between the
       // length and the first struct are not counted, but the five between the structs (19 to 23)
       // are.
       w.open(KEST_TYPE_ARRAY, "(is)");
       w.open(KEST_TYPE_STRUCT).i(1).s("ab").close();
       w.open(KEST_TYPE_STRUCT).i(2).s("c").close();
       w.close();
     },
     "1a 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 61 62 00 00 00 00 00 00 02 00 00 00 01 00 00 00 63 00",
     "00 00 00 1a 00 00 00 00 00 00 00 01 00 00 00 02 61 62 00 00 00 00 00 00 00 00 00 02 00 00 00 01 63 00",
     "a[(i1 s\"ab\") (i2 s\"c\")]"},
    {"dictionary of variants", 0, "a{sv}",
     [](Writer &w) {
       // The entry starts at 8, the key ends at 14, the variant's signature takes 14 to 16, and
       // three pad bytes bring the uint32 to 20. The end at 24 gives the length 16.
       w.open(KEST_TYPE_ARRAY, "{sv}");
       w.open(KEST_TYPE_DICT_ENTRY).s("k").open(KEST_TYPE_VARIANT, "u").u(5).close().close();
       w.close();
     },
     "10 00 00 00 00 00 00 00 01 00 00 00 6b 00 01 75 00 00 00 00 05 00 00 00",
     "00 00 00 10 00 00 00 00 00 00 00 01 6b 00 01 75 00 00 00 00 00 00 00 05", "a[{s\"k\" v<u:u5>}]"},
    {"variant in a variant", 0, "v",
     [](Writer &w) { w.open(KEST_TYPE_VARIANT, "v").open(KEST_TYPE_VARIANT, "y").y(7).close().close(); },
     "01 76 00 01 79 00 07", "01 76 00 01 79 00 07", "v<v:v<y:y7>>"},
    {"array of arrays, the second empty", 0, "aai",
     [](Writer &w) {
       // The outer length of 12 covers the first inner length and its int32 (4 to 12) plus the
       // second inner length (12 to 16), so an empty inner array still adds four bytes.
       w.open(KEST_TYPE_ARRAY, "ai");
       w.open(KEST_TYPE_ARRAY, "i").i(1).close();
       w.open(KEST_TYPE_ARRAY, "i").close();
       w.close();
     },
     "0c 00 00 00 04 00 00 00 01 00 00 00 00 00 00 00", "00 00 00 0c 00 00 00 04 00 00 00 01 00 00 00 00",
     "a[a[i1] a[]]"},
    {"variant holding a struct after a byte", 0, "yv",
     [](Writer &w) { w.y(9).open(KEST_TYPE_VARIANT, "(nx)").open(KEST_TYPE_STRUCT).n(-1).x(3).close().close(); },
     "09 04 28 6e 78 29 00 00 ff ff 00 00 00 00 00 00 03 00 00 00 00 00 00 00",
     "09 04 28 6e 78 29 00 00 ff ff 00 00 00 00 00 00 00 00 00 00 00 00 00 03", "y9 v<(nx):(n-1 x3)>"},
    {"fixed block of bytes", 0, "ay",
     [](Writer &w) {
       // The block is followed by no terminator or padding: the values end at byte 7, right after
       // the third element.
       static const unsigned char bytes[] = {1, 2, 3};
       w.open(KEST_TYPE_ARRAY, "y").fixed(KEST_TYPE_BYTE, bytes, 3).close();
     },
     "03 00 00 00 01 02 03", "00 00 00 03 01 02 03", "a[y1 y2 y3]"},
    {"fixed block of int64 after a string", 0, "sax",
     [](Writer &w) {
       // The elements are given in the host's order and come out in the writer's, as the two
       // expected strings show. The empty string ends at 5, so the length goes to 8 and the
       // elements to 16, which is checked for a block as for single values.
       static const int64_t longs[] = {1, -1};
       w.s("").open(KEST_TYPE_ARRAY, "x").fixed(KEST_TYPE_INT64, longs, 2).close();
     },
     "00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 ff ff ff ff ff ff ff ff",
     "00 00 00 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 01 ff ff ff ff ff ff ff ff",
     "s\"\" a[x1 x-1]"},
    {"signature, path and boolean", 0, "gob",
     [](Writer &w) { w.g("a{sv}").o("/p").b(1); },
     "05 61 7b 73 76 7d 00 00 02 00 00 00 2f 70 00 00 01 00 00 00",
     "05 61 7b 73 76 7d 00 00 00 00 00 02 2f 70 00 00 00 00 00 01", "g\"a{sv}\" o\"/p\" b1"},
};

TEST_F(RecursiveTest, WriterLaysOutContainersExactly) {
  for (const auto &c : kLayouts) {
    for (int order : kOrders) {
      SCOPED_TRACE(testing::Message() << c.name << " order " << (char)order);
      Buf types, values;
      build(types, values, order, c.prefix, c.script);
      EXPECT_EQ(types.text(), c.signature);
      EXPECT_EQ(values.hex(), order == KEST_LITTLE_ENDIAN ? c.le : c.be);

      KestTypeReader r;
      // The reader must start at the same offset as the writer did, or it would take the prefix
      // bytes for values and compute different padding.
      _kest_type_reader_init(&r, order, &types.s, 0, &values.s, c.prefix);
      EXPECT_EQ(dump(&r), c.text);
      EXPECT_EQ(_kest_type_reader_get_value_pos(&r), values.len()) << "the reader ends at the end of the values";
    }
  }
}

TEST_F(RecursiveTest, WriteReaderCopiesIntoTheOtherByteOrder) {
  for (const auto &c : kLayouts) {
    for (int order : kOrders) {
      SCOPED_TRACE(testing::Message() << c.name << " from order " << (char)order);
      // Copying into the opposite order means a plain copy of the bytes cannot pass, since lengths
      // and numbers have to be swapped on the way.
      const int other = order == KEST_LITTLE_ENDIAN ? KEST_BIG_ENDIAN : KEST_LITTLE_ENDIAN;
      Buf types, values;
      build(types, values, order, c.prefix, c.script);

      // Into a buffer that already holds the same prefix, inserting types.
      Buf copy_types, copy_values;
      ASSERT_TRUE(_kest_string_insert_bytes(&copy_values.s, 0, c.prefix, 0xEE));
      KestTypeReader r;
      _kest_type_reader_init(&r, order, &types.s, 0, &values.s, c.prefix);
      KestTypeWriter w;
      _kest_type_writer_init(&w, other, &copy_types.s, 0, &copy_values.s, c.prefix);
      ASSERT_TRUE(_kest_type_writer_write_reader(&w, &r));
      EXPECT_EQ(copy_types.text(), c.signature);
      EXPECT_EQ(copy_values.hex(), other == KEST_LITTLE_ENDIAN ? c.le : c.be);
      // This test drives w directly rather than through Writer, so its own position has moved and
      // can be checked against the end of the copy.
      EXPECT_EQ(w.value_pos, copy_values.len());

      // And against the existing signature, in expectation mode.
      Buf expect_values;
      ASSERT_TRUE(_kest_string_insert_bytes(&expect_values.s, 0, c.prefix, 0xEE));
      // The reader is set up again so that the second copy does not depend on where the first one
      // left it. The source's own type string serves as the expected signature, so the writer has
      // nothing to add to it.
      _kest_type_reader_init(&r, order, &types.s, 0, &values.s, c.prefix);
      _kest_type_writer_init_values_only(&w, other, &types.s, 0, &expect_values.s, c.prefix);
      // The ASSERT leaves only the lambda when it fails, and the comparisons below then still run.
      // An empty capture shows that no type was reported as mismatched.
      std::string err = kest_test::capture_stderr([&] { ASSERT_TRUE(_kest_type_writer_write_reader(&w, &r)); });
      EXPECT_EQ(err, "");
      EXPECT_EQ(expect_values.hex(), other == KEST_LITTLE_ENDIAN ? c.le : c.be);
    }
  }
}

TEST_F(RecursiveTest, ReaderWalksAnArrayOfStructs) {
  for (int order : kOrders) {
    SCOPED_TRACE(testing::Message() << "order " << (char)order);
    Buf types, values;
    // The constants below come from this entry: elements from 8 to 34, hence the length 26, and
    // two structs of two fields. Index 4 holds only while the table's first five entries keep
    // their order.
    build(types, values, order, 0, kLayouts[4].script);  // a(is) with two structs
    KestTypeReader r;
    _kest_type_reader_init(&r, order, &types.s, 0, &values.s, 0);
    ASSERT_EQ(_kest_type_reader_get_current_type(&r), KEST_TYPE_ARRAY);
    EXPECT_EQ(_kest_type_reader_get_element_type(&r), KEST_TYPE_STRUCT);

    KestTypeReader array;
    _kest_type_reader_recurse(&r, &array);
    EXPECT_EQ(_kest_type_reader_get_array_length(&array), 26);
    EXPECT_EQ(_kest_type_reader_get_value_pos(&array), 8) << "the elements start 8-aligned";
    const int end = 8 + 26;
    int n_structs = 0;
    while (_kest_type_reader_get_current_type(&array) != KEST_TYPE_INVALID) {
      ASSERT_EQ(_kest_type_reader_get_current_type(&array), KEST_TYPE_STRUCT);
      // Before each struct the array reader must be inside the data. Only the field reader is
      // checked for 8-alignment, because recursing into the struct is what has to skip its
      // padding: the fields start at 8 and 24.
      EXPECT_LT(_kest_type_reader_get_value_pos(&array), end);
      KestTypeReader fields;
      _kest_type_reader_recurse(&array, &fields);
      EXPECT_EQ(_kest_type_reader_get_value_pos(&fields) % 8, 0);
      int n_fields = 0;
      while (_kest_type_reader_get_current_type(&fields) != KEST_TYPE_INVALID) {
        EXPECT_EQ(_kest_type_reader_get_current_type(&fields), n_fields == 0 ? KEST_TYPE_INT32 : KEST_TYPE_STRING);
        ++n_fields;
        // The count has already been raised here, so has_next must be true on the int32 (count 1)
        // and false on the string (count 2), without moving the reader.
        EXPECT_EQ(_kest_type_reader_has_next(&fields), n_fields < 2);
        _kest_type_reader_next(&fields);
      }
      EXPECT_EQ(n_fields, 2);
      ++n_structs;
      bool more = _kest_type_reader_next(&array);
      EXPECT_EQ(more, n_structs < 2);
      if (!more) {
        EXPECT_EQ(_kest_type_reader_get_value_pos(&array), end) << "0 exactly at the array's end";
      }
    }
    EXPECT_EQ(n_structs, 2);
    EXPECT_FALSE(_kest_type_reader_next(&array)) << "nothing left to advance over";

    // The parent skips the whole array in one step.
    EXPECT_FALSE(_kest_type_reader_next(&r));
    // This reader was not moved while the sub-readers walked the elements, so reaching 34 shows
    // that the array is skipped by its length.
    EXPECT_EQ(_kest_type_reader_get_value_pos(&r), end);
  }
}

TEST_F(RecursiveTest, FixedArraysAreReadInPlace) {
  for (int order : kOrders) {
    SCOPED_TRACE(testing::Message() << "order " << (char)order);
    // ax empty, then ai holding three values, then an i.
    Buf types, values;
    // Offsets: the empty ax has its length at 0 and padding to 8. The length of ai is at 8 and its
    // elements at 12, 16 and 20. The last int32 is at 24.
    build(types, values, order, 0, [](Writer &w) {
      static const int32_t ints[] = {5, 6, 7};
      w.open(KEST_TYPE_ARRAY, "x").close();
      w.open(KEST_TYPE_ARRAY, "i").fixed(KEST_TYPE_INT32, ints, 3).close();
      w.i(8);
    });
    EXPECT_EQ(types.text(), "axaii");
    KestTypeReader r, sub;
    _kest_type_reader_init(&r, order, &types.s, 0, &values.s, 0);

    _kest_type_reader_recurse(&r, &sub);
    EXPECT_EQ(_kest_type_reader_get_value_pos(&sub), 8) << "length at 0, padding, start at 8";
    EXPECT_EQ(_kest_type_reader_get_current_type(&sub), KEST_TYPE_INVALID);
    // Both outputs start with values that cannot be a right answer, so the null pointer and the
    // zero count must come from the call itself.
    const void *elements = &r;
    int n = -1;
    _kest_type_reader_read_fixed_multi(&sub, &elements, &n);
    EXPECT_EQ(elements, nullptr);
    EXPECT_EQ(n, 0);

    ASSERT_TRUE(_kest_type_reader_next(&r));
    _kest_type_reader_recurse(&r, &sub);
    // Reading the block leaves the reader where it is: the raw pointer taken next is the same
    // address, and one step later two elements remain.
    _kest_type_reader_read_fixed_multi(&sub, &elements, &n);
    ASSERT_EQ(n, 3);
    const unsigned char *raw;
    _kest_type_reader_read_raw(&sub, &raw);
    EXPECT_EQ(elements, raw) << "a pointer into the buffer";
    // The block is not converted: its bytes keep the message's order and need unpacking. The third
    // int32 lies 8 bytes in and holds 7.
    EXPECT_EQ(_kest_unpack_uint32(order, raw + 8), 7u);
    // After one element the rest remain.
    ASSERT_TRUE(_kest_type_reader_next(&sub));
    _kest_type_reader_read_fixed_multi(&sub, &elements, &n);
    EXPECT_EQ(n, 2);

    // The sub-reader stopped at the second element, yet the parent steps over the whole array and
    // lands on the int32 at 24.
    ASSERT_TRUE(_kest_type_reader_next(&r));
    KestBasicValue v{};
    _kest_type_reader_read_basic(&r, &v);
    EXPECT_EQ(v.i32, 8);
  }
}

TEST_F(RecursiveTest, TypesOnlyReaderWalksSignatures) {
  struct Case {
    const char *signature;
    const char *top_types;  // current types at top level, "r"/"e" for brackets
    const char *first_inside;  // types inside the first container, if any
  } cases[] = {
      {"a(is)va{sv}i", "avai", "r"},
      {"(i(ss)v)y", "ry", "irv"},
      {"aai", "a", "a"},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.signature);
    KestString sig;
    _kest_string_init_const(&sig, c.signature);
    KestTypeReader r;
    // There are no values behind this reader, only a signature. An array therefore shows its
    // element type once: recursing into a(is) yields a single "r".
    _kest_type_reader_init_types_only(&r, &sig, 0);
    std::string seen, inside;
    bool first = true;
    int t;
    while ((t = _kest_type_reader_get_current_type(&r)) != KEST_TYPE_INVALID) {
      seen += (char)t;
      // A variant is left out because the signature says only "v"; what it holds is written in the
      // values, which do not exist here. Only the first top-level type is entered, so the other
      // cases leave `inside` empty.
      if (first && t != KEST_TYPE_VARIANT && kest_type_is_container(t)) {
        KestTypeReader sub;
        _kest_type_reader_recurse(&r, &sub);
        int st;
        while ((st = _kest_type_reader_get_current_type(&sub)) != KEST_TYPE_INVALID) {
          inside += (char)st;
          _kest_type_reader_next(&sub);
        }
      }
      first = false;
      _kest_type_reader_next(&r);
    }
    EXPECT_EQ(seen, c.top_types);
    EXPECT_EQ(inside, c.first_inside);
  }

  // Each step must pass one complete type, brackets included. In "(i(ss))y", starting at 2 skips
  // "(ss)" and stops at 6, the outer closing bracket. An empty signature leaves the position at 0.
  const struct {
    const char *signature;
    int pos;
    int end;
  } nexts[] = {{"i", 0, 1},          {"aai", 0, 3},          {"a{sv}i", 0, 5},    {"(i(ss))y", 0, 7},
               {"(i(ss))y", 2, 6},   {"aa(a{s(ii)})x", 0, 12}, {"sv", 1, 2},      {"", 0, 0}};
  for (const auto &n : nexts) {
    int pos = n.pos;
    _kest_type_signature_next(n.signature, &pos);
    EXPECT_EQ(pos, n.end) << n.signature << " from " << n.pos;
  }
}

TEST_F(RecursiveTest, TypesDelayedAndDisabledWriters) {
  Buf types, values;
  KestTypeWriter w;
  _kest_type_writer_init_types_delayed(&w, KEST_LITTLE_ENDIAN, &values.s, 0);
  // This works on a copy of w, so the next line moves w past the four bytes just written.
  // Otherwise the string would go in at 0.
  Writer(w).i(1);  // no signature yet: values only
  w.value_pos = values.len();
  _kest_type_writer_add_types(&w, &types.s, 0);
  Buf other;
  // Had this call replaced the first string, the "s" written below would have landed in `other`,
  // which must stay empty.
  _kest_type_writer_add_types(&w, &other.s, 0);  // ignored: one is set
  Writer writer(w);
  writer.s("a");
  EXPECT_EQ(types.text(), "s");
  EXPECT_EQ(other.len(), 0);
  EXPECT_EQ(values.hex(), "01 00 00 00 01 00 00 00 61 00");

  // Disabled: the signature grows, the values do not.
  _kest_type_writer_set_enabled(&writer.cur(), false);
  // The containers opened from a disabled writer must be disabled too, or their fields would reach
  // the values. Only "a(yv)" is added to the types; the variant's content type "s" belongs in the
  // values and so leaves no trace.
  writer.open(KEST_TYPE_ARRAY, "(yv)").open(KEST_TYPE_STRUCT).y(1).open(KEST_TYPE_VARIANT, "s").s("x").close().close().close();
  EXPECT_EQ(types.text(), "sa(yv)");
  EXPECT_EQ(values.hex(), "01 00 00 00 01 00 00 00 61 00");

  // With the types removed, the byte below reaches the values only. It lands at offset 10,
  // directly after the string, so the position did not move while the writer was disabled.
  _kest_type_writer_remove_types(&writer.cur());
  _kest_type_writer_set_enabled(&writer.cur(), true);
  writer.y(2);
  EXPECT_EQ(types.text(), "sa(yv)");
  EXPECT_EQ(values.hex(), "01 00 00 00 01 00 00 00 61 00 02");
}

TEST_F(RecursiveTest, AppendArrayAddsElementsAndFixesTheLength) {
  for (int order : kOrders) {
    SCOPED_TRACE(testing::Message() << "order " << (char)order);
    Buf types, values;
    build(types, values, order, 1, [](Writer &w) { w.open(KEST_TYPE_ARRAY, "s").s("a").close(); });

    KestTypeWriter w;
    // The writer is placed where the array began, at 1, and not at the end of the values, because
    // it has to find the length at 4 to update it. With "a" the length is 6 (8 to 14); "bc" starts
    // at 16 and ends at 23, making it 15.
    _kest_type_writer_init_values_only(&w, order, &types.s, 0, &values.s, 1);
    Writer(w).open(KEST_TYPE_ARRAY, "s", /*append=*/true).s("bc").close();

    Buf fresh_types, fresh;
    build(fresh_types, fresh, order, 1, [](Writer &w) { w.open(KEST_TYPE_ARRAY, "s").s("a").s("bc").close(); });
    EXPECT_EQ(values.hex(), fresh.hex());
    EXPECT_EQ(types.text(), "as");
  }
}

// Expectation-mode writes of the wrong type are reported (and, with
// non-fatal checks, carried out as if they matched).
TEST_F(RecursiveTest, ExpectationModeReportsMismatches) {
  // A null signature means insert mode at the top level only. An array or variant has its
  // contained type fixed when it is opened, so wrong contents are reported in either mode; hence
  // the 'ai' and byte 1 in a case that has no expected signature.
  struct Case {
    const char *name;
    const char *expected_signature;  // null: insert mode
    Script script;
    const char *report;
  } cases[] = {
      {"string where int32 is expected", "i", [](Writer &w) { w.s("x"); },
       "Array or variant type requires that type int32 be written, but string was written.\n"
       "The overall signature expected here was 'i' and we are on byte 0 of that signature.\n"},
      {"value after the end", "yi", [](Writer &w) { w.y(1).i(2).u(3); },
       "Array or variant type wasn't expecting any more values to be written into it, but a value uint32 was "
       "written.\nThe overall signature expected here was 'yi' and we are on byte 2 of that signature.\n"},
      {"struct where int32 is expected", "i", [](Writer &w) { w.open(KEST_TYPE_STRUCT).i(1).close(); },
       "Writing an element of type struct, but the expected type here is int32\n"
       "The overall signature expected here was 'i' and we are on byte 0 of that signature.\n"},
      {"array after the end", "s", [](Writer &w) { w.s("a").open(KEST_TYPE_ARRAY, "i").close(); },
       "Writing an element of type array, but no value is expected here\n"
       "The overall signature expected here was 's' and we are on byte 1 of that signature.\n"},
      {"wrong element in an array", nullptr, [](Writer &w) { w.open(KEST_TYPE_ARRAY, "i").s("x").close(); },
       "Array or variant type requires that type int32 be written, but string was written.\n"
       "The overall signature expected here was 'ai' and we are on byte 1 of that signature.\n"},
      {"incompatible child array", nullptr,
       [](Writer &w) { w.open(KEST_TYPE_ARRAY, "ai").open(KEST_TYPE_ARRAY, "s").close().close(); },
       "Writing an array of 's' but this is incompatible with the expected type of elements in the parent array\n"},
      {"wrong content of a variant", nullptr, [](Writer &w) { w.open(KEST_TYPE_VARIANT, "i").s("x").close(); },
       "Array or variant type requires that type int32 be written, but string was written.\n"},
      {"field missing in a struct", "(ii)", [](Writer &w) { w.open(KEST_TYPE_STRUCT).i(1).close(); },
       "Array or variant type requires that type int32 be written, but end_struct was written.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Buf types, values;
    KestTypeWriter w;
    // Declared outside the branch because the writer keeps using this string while the script
    // runs.
    KestString expected;
    if (c.expected_signature) {
      _kest_string_init_const(&expected, c.expected_signature);
      _kest_type_writer_init_values_only(&w, KEST_LITTLE_ENDIAN, &expected, 0, &values.s, 0);
    } else {
      _kest_type_writer_init(&w, KEST_LITTLE_ENDIAN, &types.s, 0, &values.s, 0);
    }
    Writer writer(w);
    // Besides the report, the checks inside Writer require every mismatched call to return true,
    // so a reported write must still be carried out.
    std::string err = kest_test::capture_stderr([&] { c.script(writer); });
    // A substring match leaves room for a script that causes more than one report and for the text
    // in front of each message.
    EXPECT_THAT(err, HasSubstr(c.report));
    EXPECT_THAT(err, testing::StartsWith("process "));
  }

  // A matching write reports nothing.
  KestString expected;
  _kest_string_init_const(&expected, "a(is)");
  Buf values;
  KestTypeWriter w;
  _kest_type_writer_init_values_only(&w, KEST_BIG_ENDIAN, &expected, 0, &values.s, 0);
  Writer writer(w);
  // Two structs are written so that the expectation has to return to the opening bracket of the
  // element type after the first one; staying at the end of the signature would report the second.
  EXPECT_EQ(kest_test::capture_stderr([&] {
              writer.open(KEST_TYPE_ARRAY, "(is)").open(KEST_TYPE_STRUCT).i(1).s("a").close();
              writer.open(KEST_TYPE_STRUCT).i(2).s("b").close().close();
            }),
            "");
}

TEST_F(RecursiveTest, RecursingOffTheEndIsReported) {
  Buf types, values;
  // An array with no elements gives a sub-reader that is at its end from the start, which is the
  // state recursing must refuse.
  build(types, values, KEST_LITTLE_ENDIAN, 0, [](Writer &w) { w.open(KEST_TYPE_ARRAY, "i").close(); });
  KestTypeReader r, array, sub;
  _kest_type_reader_init(&r, KEST_LITTLE_ENDIAN, &types.s, 0, &values.s, 0);
  _kest_type_reader_recurse(&r, &array);
  std::string err = kest_test::capture_stderr([&] { _kest_type_reader_recurse(&array, &sub); });
  EXPECT_THAT(err, HasSubstr("You can't recurse into an empty array or off the end of a message body\n"));
  // Even after the refused call, sub has to be usable: it reads as empty and cannot advance, so a
  // caller looping over it stops at once.
  EXPECT_EQ(_kest_type_reader_get_current_type(&sub), KEST_TYPE_INVALID);
  EXPECT_FALSE(_kest_type_reader_next(&sub));
}

// Type mismatches and reading or recursing where no value is are
// programming errors: fatal unless checks are configured otherwise.  A
// skip over a non-basic type is only a warning.
TEST_F(RecursiveTest, ProgrammingErrorsAreFatalByDefault) {
  struct Case {
    const char *name;
    std::function<void()> fn;
    bool fatal;
  } cases[] = {
      {"expectation mismatch",
       [] {
         KestString expected;
         _kest_string_init_const(&expected, "i");
         Buf values;
         KestTypeWriter w;
         _kest_type_writer_init_values_only(&w, KEST_LITTLE_ENDIAN, &expected, 0, &values.s, 0);
         Writer(w).s("x");
       },
       true},
      {"recursing off the end",
       [] {
         KestString sig;
         _kest_string_init_const(&sig, "i");
         KestTypeReader r, sub;
         _kest_type_reader_init_types_only(&r, &sig, 0);
         // Steps past the only type, so the recursion starts from the end of the signature and not
         // from a basic type.
         _kest_type_reader_next(&r);
         _kest_type_reader_recurse(&r, &sub);
       },
       true},
      {"reading a container as a basic value",
       [] {
         Buf values;
         KestBasicValue v{};
         _kest_marshal_read_basic(&values.s, 0, KEST_TYPE_STRUCT, &v, KEST_LITTLE_ENDIAN, nullptr);
       },
       true},
      {"skipping a container as a basic value",
       [] {
         Buf values;
         int pos = 0;
         _kest_marshal_skip_basic(&values.s, KEST_TYPE_STRUCT, KEST_LITTLE_ENDIAN, &pos);
       },
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    // A fatal case ends its process, so each one runs in a child and is judged by its wait status.
    int status = kest_test::run_in_child(
        nullptr,
        [&] {
          unsetenv("KEST_BLOCK_ON_ABORT");
          c.fn();
        },
        &err);
    if (c.fatal) {
      // SIGABRT is required by name, so a child that died from a bad memory access would not count
      // as a proper report.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status << ": " << err;
    } else {
      // For a warning the child must carry on and exit normally. The text is checked as well,
      // because a silent return would exit with 0 too.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << err;
      EXPECT_THAT(err, HasSubstr("type struct not a basic type\n"));
    }
  }
}

// An edit of the values at `target` (indices at each level from the top;
// every index but the last is entered), with the realign root the top
// reader advanced `root_skip` times.  Afterwards the buffer must hold
// exactly what writing `after` from scratch gives.
struct EditCase {
  const char *name;
  Script before;
  // For example, {1, 1, 0} means the second top-level value, its second element, then that
  // element's first field. A variant takes a level of its own, so its content needs a further 0.
  std::vector<int> target;
  int root_skip;
  bool remove;
  int type;             // of the new value (set only)
  const char *text;     // new text value
  uint32_t number;      // new fixed value
  Script after;
};

// Works on a copy of top, so one reader can serve for both the target and the realign root. With a
// single index it only steps forward and enters nothing, which is how the root is made.
KestTypeReader navigate(const KestTypeReader &top, const std::vector<int> &path) {
  KestTypeReader r = top;
  for (size_t k = 0; k < path.size(); ++k) {
    for (int j = 0; j < path[k]; ++j)
      _kest_type_reader_next(&r);
    if (k + 1 < path.size()) {
      KestTypeReader sub;
      _kest_type_reader_recurse(&r, &sub);
      r = sub;
    }
  }
  return r;
}

// Before and after must have the same top-level signature, since an edit leaves the types alone.
// So a set keeps the value's type, and the deletions remove array elements, not struct fields.
const EditCase kEdits[] = {
    {"first of two strings in a struct, longer, inside an array",
     [](Writer &w) {
       // The new text has 20 characters. The second struct moves from 24 to 48, the array length
       // goes from 31 to 55, and the closing int32 moves from 40 to 64.
       w.open(KEST_TYPE_ARRAY, "(ss)");
       w.open(KEST_TYPE_STRUCT).s("ab").s("cd").close();
       w.open(KEST_TYPE_STRUCT).s("ef").s("gh").close();
       w.close().i(7);
     },
     {0, 0, 0}, 0, false, KEST_TYPE_STRING, "a much longer string", 0,
     [](Writer &w) {
       w.open(KEST_TYPE_ARRAY, "(ss)");
       w.open(KEST_TYPE_STRUCT).s("a much longer string").s("cd").close();
       w.open(KEST_TYPE_STRUCT).s("ef").s("gh").close();
       w.close().i(7);
     }},
    {"string in the second struct, shorter",
     [](Writer &w) {
       // Six characters fewer move the following data by 8, because alignment rounds the change.
       // The third struct goes from 48 to 40 and the array length from 56 to 48.
       w.y(1).open(KEST_TYPE_ARRAY, "(sx)");
       w.open(KEST_TYPE_STRUCT).s("ab").x(1).close();
       w.open(KEST_TYPE_STRUCT).s("efghij").x(2).close();
       w.open(KEST_TYPE_STRUCT).s("k").x(3).close();
       w.close().s("tail");
     },
     {1, 1, 0}, 0, false, KEST_TYPE_STRING, "", 0,
     [](Writer &w) {
       w.y(1).open(KEST_TYPE_ARRAY, "(sx)");
       w.open(KEST_TYPE_STRUCT).s("ab").x(1).close();
       w.open(KEST_TYPE_STRUCT).s("").x(2).close();
       w.open(KEST_TYPE_STRUCT).s("k").x(3).close();
       w.close().s("tail");
     }},
    {"header-like field in a variant, realigned from the field array",
     [](Writer &w) {
       // Six values come before the array, so its index is 6 and the root starts there: those six
       // need no rewriting. The target path goes through the array, its first struct, the variant
       // in the second field and the variant's content.
       w.y('l').y(1).y(0).y(1).u(0).u(1).open(KEST_TYPE_ARRAY, "(yv)");
       w.open(KEST_TYPE_STRUCT).y(1).open(KEST_TYPE_VARIANT, "o").o("/a").close().close();
       w.open(KEST_TYPE_STRUCT).y(3).open(KEST_TYPE_VARIANT, "s").s("Member").close().close();
       w.open(KEST_TYPE_STRUCT).y(5).open(KEST_TYPE_VARIANT, "u").u(9).close().close();
       w.close();
     },
     {6, 0, 1, 0}, 6, false, KEST_TYPE_OBJECT_PATH, "/org/example/Longer", 0,
     [](Writer &w) {
       w.y('l').y(1).y(0).y(1).u(0).u(1).open(KEST_TYPE_ARRAY, "(yv)");
       w.open(KEST_TYPE_STRUCT).y(1).open(KEST_TYPE_VARIANT, "o").o("/org/example/Longer").close().close();
       w.open(KEST_TYPE_STRUCT).y(3).open(KEST_TYPE_VARIANT, "s").s("Member").close().close();
       w.open(KEST_TYPE_STRUCT).y(5).open(KEST_TYPE_VARIANT, "u").u(9).close().close();
       w.close();
     }},
    {"signature in a dictionary value",
     [](Writer &w) {
       // The replaced signature is a value inside the variant, whose own type stays "g". It grows
       // from 3 to 11 bytes, and the second entry moves from 24 to 32.
       w.open(KEST_TYPE_ARRAY, "{sv}");
       w.open(KEST_TYPE_DICT_ENTRY).s("a").open(KEST_TYPE_VARIANT, "g").g("i").close().close();
       w.open(KEST_TYPE_DICT_ENTRY).s("b").open(KEST_TYPE_VARIANT, "x").x(-5).close().close();
       w.close();
     },
     {0, 0, 1, 0}, 0, false, KEST_TYPE_SIGNATURE, "a{sv}(ii)", 0,
     [](Writer &w) {
       w.open(KEST_TYPE_ARRAY, "{sv}");
       w.open(KEST_TYPE_DICT_ENTRY).s("a").open(KEST_TYPE_VARIANT, "g").g("a{sv}(ii)").close().close();
       w.open(KEST_TYPE_DICT_ENTRY).s("b").open(KEST_TYPE_VARIANT, "x").x(-5).close().close();
       w.close();
     }},
    {"string in an inner array: both lengths fixed",
     [](Writer &w) {
       // One edit changes two enclosing lengths: the inner goes from 14 to 22 and the outer from
       // 30 to 38. The int64 after them moves from 40 to 48.
       w.open(KEST_TYPE_ARRAY, "as");
       w.open(KEST_TYPE_ARRAY, "s").s("a").s("b").close();
       w.open(KEST_TYPE_ARRAY, "s").s("c").close();
       w.close().x(1);
     },
     {0, 0, 1}, 0, false, KEST_TYPE_STRING, "bbbbbbbbb", 0,
     [](Writer &w) {
       w.open(KEST_TYPE_ARRAY, "as");
       w.open(KEST_TYPE_ARRAY, "s").s("a").s("bbbbbbbbb").close();
       w.open(KEST_TYPE_ARRAY, "s").s("c").close();
       w.close().x(1);
     }},
    {"top-level string before an int64",
     [](Writer &w) { w.s("abc").x(42).open(KEST_TYPE_ARRAY, "y").y(1).close(); },
     {0}, 0, false, KEST_TYPE_STRING, "abcd", 0,
     [](Writer &w) { w.s("abcd").x(42).open(KEST_TYPE_ARRAY, "y").y(1).close(); }},
    {"fixed value overwritten in place",
     [](Writer &w) { w.s("a").open(KEST_TYPE_ARRAY, "u").u(1).u(2).close(); },
     {1, 1}, 0, false, KEST_TYPE_UINT32, nullptr, 0xDEADBEEF,
     [](Writer &w) { w.s("a").open(KEST_TYPE_ARRAY, "u").u(1).u(0xDEADBEEF).close(); }},
    {"delete the only element of an array",
     [](Writer &w) {
       // With the element gone the length is 0, but the padding up to 8 stays, since an empty
       // array still pads for its element type. The int32 moves from 20 to 8.
       w.y(0).open(KEST_TYPE_ARRAY, "(yv)");
       w.open(KEST_TYPE_STRUCT).y(1).open(KEST_TYPE_VARIANT, "s").s("x").close().close();
       w.close().i(3);
     },
     {1, 0}, 0, true, 0, nullptr, 0,
     [](Writer &w) { w.y(0).open(KEST_TYPE_ARRAY, "(yv)").close().i(3); }},
    {"delete a middle field",
     [](Writer &w) {
       // The removed element and the one that moves hold variants of different types. Their
       // content types are in the values, so skipping one and rewriting the other cannot rely on
       // the array's signature alone.
       w.open(KEST_TYPE_ARRAY, "(yv)");
       w.open(KEST_TYPE_STRUCT).y(1).open(KEST_TYPE_VARIANT, "s").s("one").close().close();
       w.open(KEST_TYPE_STRUCT).y(2).open(KEST_TYPE_VARIANT, "as").open(KEST_TYPE_ARRAY, "s").s("p").s("q").close().close().close();
       w.open(KEST_TYPE_STRUCT).y(3).open(KEST_TYPE_VARIANT, "(si)").open(KEST_TYPE_STRUCT).s("z").i(4).close().close().close();
       w.close();
     },
     {0, 1}, 0, true, 0, nullptr, 0,
     [](Writer &w) {
       w.open(KEST_TYPE_ARRAY, "(yv)");
       w.open(KEST_TYPE_STRUCT).y(1).open(KEST_TYPE_VARIANT, "s").s("one").close().close();
       w.open(KEST_TYPE_STRUCT).y(3).open(KEST_TYPE_VARIANT, "(si)").open(KEST_TYPE_STRUCT).s("z").i(4).close().close().close();
       w.close();
     }},
    {"delete a struct whose variant is followed by a field",
     [](Writer &w) {
       // After the variant's content, reading has to return to the struct's own signature to find
       // the "s". Losing that place would delete too little or misread the struct that is kept.
       w.open(KEST_TYPE_ARRAY, "(vs)");
       w.open(KEST_TYPE_STRUCT).open(KEST_TYPE_VARIANT, "ai").open(KEST_TYPE_ARRAY, "i").i(1).close().close().s("gone").close();
       w.open(KEST_TYPE_STRUCT).open(KEST_TYPE_VARIANT, "y").y(2).close().s("kept").close();
       w.close();
     },
     {0, 0}, 0, true, 0, nullptr, 0,
     [](Writer &w) {
       w.open(KEST_TYPE_ARRAY, "(vs)");
       w.open(KEST_TYPE_STRUCT).open(KEST_TYPE_VARIANT, "y").y(2).close().s("kept").close();
       w.close();
     }},
    {"delete an inner array",
     [](Writer &w) {
       // The outer length falls from 20 to 8 and the int64 moves from 24 to 16. The element that
       // remains starts with its own length, which must be kept at 4.
       w.open(KEST_TYPE_ARRAY, "ai");
       w.open(KEST_TYPE_ARRAY, "i").i(1).i(2).close();
       w.open(KEST_TYPE_ARRAY, "i").i(3).close();
       w.close().x(5);
     },
     {0, 0}, 0, true, 0, nullptr, 0,
     [](Writer &w) {
       w.open(KEST_TYPE_ARRAY, "ai");
       w.open(KEST_TYPE_ARRAY, "i").i(3).close();
       w.close().x(5);
     }},
    {"delete the first string of an array before an int64",
     [](Writer &w) { w.open(KEST_TYPE_ARRAY, "s").s("abcde").s("f").close().x(-1); },
     {0, 0}, 0, true, 0, nullptr, 0,
     [](Writer &w) { w.open(KEST_TYPE_ARRAY, "s").s("f").close().x(-1); }},
};

// The choice depends on text being non-null, so an empty string is a real new text and not a
// request to use the number.
bool apply_edit(const EditCase &c, KestTypeReader *target, const KestTypeReader *root) {
  if (c.remove)
    return _kest_type_reader_delete(target, root);
  KestBasicValue v{};
  if (c.text)
    v.str = const_cast<char *>(c.text);
  else
    v.u32 = c.number;
  return _kest_type_reader_set_basic(target, &v, root);
}

TEST_F(RecursiveTest, EditsReMarshalWhatFollows) {
  for (const auto &c : kEdits) {
    for (int order : kOrders) {
      SCOPED_TRACE(testing::Message() << c.name << " order " << (char)order);
      Buf types, values;
      build(types, values, order, 0, c.before);
      Buf fresh_types, fresh;
      build(fresh_types, fresh, order, 0, c.after);
      // Checks the table itself: a pair whose signatures differ could not be compared by its
      // values.
      ASSERT_EQ(types.text(), fresh_types.text());

      KestTypeReader top;
      _kest_type_reader_init(&top, order, &types.s, 0, &values.s, 0);
      KestTypeReader target = navigate(top, c.target);
      // Target and root are both made before the edit from the same top reader, so they describe
      // the same buffer state.
      KestTypeReader root = navigate(top, {c.root_skip});
      if (!c.remove) {
        // Catches a wrong path in the table before a value of another type is written over it.
        ASSERT_EQ(_kest_type_reader_get_current_type(&target), c.type);
      }
      ASSERT_TRUE(apply_edit(c, &target, &root));
      EXPECT_EQ(values.hex(), fresh.hex());
      EXPECT_EQ(types.text(), fresh_types.text()) << "the signature is not touched";

      // Reading starts again from 0, because the earlier readers hold positions from before the
      // edit.
      KestTypeReader again;
      _kest_type_reader_init(&again, order, &types.s, 0, &values.s, 0);
      KestTypeReader expected;
      _kest_type_reader_init(&expected, order, &fresh_types.s, 0, &fresh.s, 0);
      EXPECT_EQ(dump(&again), dump(&expected));
    }
  }
}

TEST_F(RecursiveTest, EditsSurviveAllocationFailures) {
  for (const auto &c : kEdits) {
    for (int order : kOrders) {
      SCOPED_TRACE(testing::Message() << c.name << " order " << (char)order);
      Buf types, values;
      build(types, values, order, 0, c.before);
      const std::vector<unsigned char> original = values.bytes();
      Buf fresh_types, fresh;
      build(fresh_types, fresh, order, 0, c.after);
      // Puts the buffer in the state that cleanup leaves behind, so the first run starts like the
      // later ones.
      values.assign(original);

      KestTypeReader top;
      _kest_type_reader_init(&top, order, &types.s, 0, &values.s, 0);
      kest_test::AllocSweep sweep;
      bool succeeded = false;
      sweep.run = [&] {
        // Both readers are made anew in each run, since an edit may change the reader it is given.
        // The top reader stays valid because cleanup puts the original bytes back.
        KestTypeReader target = navigate(top, c.target);
        KestTypeReader root = navigate(top, {c.root_skip});
        succeeded = apply_edit(c, &target, &root);
        return succeeded;
      };
      // A failed edit must leave the values byte for byte as they were; a half-moved buffer with
      // an old array length would be unreadable.
      sweep.check_unchanged = [&] { EXPECT_EQ(values.bytes(), original); };
      sweep.cleanup = [&] {
        // The result is compared only after a success, and before the original is restored for the
        // next run.
        if (succeeded) {
          EXPECT_EQ(values.hex(), fresh.hex());
        }
        values.assign(original);
      };
      // Fixed values are overwritten without allocating.
      int n = kest_test::run_alloc_sweep(sweep);
      if (c.text || c.remove)
        EXPECT_GT(n, 0);
      else
        EXPECT_EQ(n, 0);
    }
  }
}

// Each writer operation either succeeds or leaves both strings as they
// were.
TEST_F(RecursiveTest, WriterOperationsSurviveAllocationFailures) {
  static const int32_t ints[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    const char *name;
    const char *expected;  // the signature to expect; null: insert mode
    // Brings the writer (after a "y") to where the operation starts;
    // runs without failures.
    std::function<void(KestTypeWriter *)> setup;
    // Returns the plain result and does not assert, because false is an expected outcome when an
    // allocation fails.
    std::function<bool(KestTypeWriter *)> op;
  } cases[] = {
      {"write string", nullptr, nullptr,
       [](KestTypeWriter *w) {
         KestBasicValue v{};
         v.str = const_cast<char *>("a string that needs the buffer to grow");
         return _kest_type_writer_write_basic(w, KEST_TYPE_STRING, &v);
       }},
      {"write int64 expected", "yx", nullptr,
       [](KestTypeWriter *w) {
         KestBasicValue v{};
         v.i64 = 3;
         return _kest_type_writer_write_basic(w, KEST_TYPE_INT64, &v);
       }},
      {"open struct", nullptr, nullptr,
       [](KestTypeWriter *w) {
         KestTypeWriter sub;
         return _kest_type_writer_recurse(w, KEST_TYPE_STRUCT, nullptr, 0, &sub);
       }},
      {"open array", nullptr, nullptr,
       [](KestTypeWriter *w) {
         KestString sig;
         _kest_string_init_const(&sig, "a{sv}");
         KestTypeWriter sub;
         return _kest_type_writer_recurse(w, KEST_TYPE_ARRAY, &sig, 0, &sub);
       }},
      {"open variant", "yv", nullptr,
       [](KestTypeWriter *w) {
         KestString sig;
         // A variant's signature is stored in the values, so a long one makes that buffer grow.
         // The expected type string is not written to.
         _kest_string_init_const(&sig, "(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)");
         KestTypeWriter sub;
         return _kest_type_writer_recurse(w, KEST_TYPE_VARIANT, &sig, 0, &sub);
       }},
      {"close struct", nullptr,
       [](KestTypeWriter *w) {
         KestTypeWriter sub;
         ASSERT_TRUE(_kest_type_writer_recurse(w, KEST_TYPE_STRUCT, nullptr, 0, &sub));
         KestBasicValue v{};
         ASSERT_TRUE(_kest_type_writer_write_basic(&sub, KEST_TYPE_INT32, &v));
         // Park the struct writer in the parent's slot; the op closes it.
         w[1] = sub;
       },
       [](KestTypeWriter *w) { return _kest_type_writer_unrecurse(&w[0], &w[1]); }},
      {"fixed elements", "yai",
       [](KestTypeWriter *w) {
         KestString sig;
         _kest_string_init_const(&sig, "i");
         // The array's writer is opened straight into the second slot, which the operation then
         // uses. The parent stays in the first, and the array is left open.
         ASSERT_TRUE(_kest_type_writer_recurse(w, KEST_TYPE_ARRAY, &sig, 0, &w[1]));
       },
       [](KestTypeWriter *w) {
         const int32_t *p = ints;
         return _kest_type_writer_write_fixed_multi(&w[1], KEST_TYPE_INT32, &p, 10);
       }},
  };
  for (const auto &c : cases) {
    for (int order : kOrders) {
      SCOPED_TRACE(testing::Message() << c.name << " order " << (char)order);
      Buf types, values;
      build(types, values, order, 0, [](Writer &w) { w.y(1); });
      KestString expectation;
      // Two slots, for the parent and an optional sub-writer left by setup. Setup receives the
      // array itself, so what it stores in w[1] ends up here.
      KestTypeWriter base[2];
      if (c.expected) {
        _kest_string_init_const(&expectation, c.expected);
        // Types start at 1 and values after the byte already written, matching the "y" at the
        // front of the expected signatures.
        _kest_type_writer_init_values_only(&base[0], order, &expectation, 1, &values.s, values.len());
      } else {
        _kest_type_writer_init(&base[0], order, &types.s, 1, &values.s, values.len());
      }
      if (c.setup)
        c.setup(base);
      // Taken after setup, so that unchanged means the state just before the operation, including
      // anything an open container has already written.
      const std::vector<unsigned char> orig_values = values.bytes();
      const std::vector<unsigned char> orig_types = types.bytes();
      auto reset = [&] {
        values.assign(orig_values);
        types.assign(orig_types);
      };
      reset();

      kest_test::AllocSweep sweep;
      std::string err;
      sweep.run = [&] {
        // The operation moves its writers, so each run gets copies; base keeps the starting
        // positions, which fit the buffers again after reset.
        KestTypeWriter w[2] = {base[0], base[1]};
        bool ok = false;
        // Output from the failed runs is gathered too. A failure that left the type position out
        // of step could show up as a false mismatch report.
        err += kest_test::capture_stderr([&] { ok = c.op(w); });
        return ok;
      };
      sweep.check_unchanged = [&] {
        EXPECT_EQ(values.bytes(), orig_values);
        EXPECT_EQ(types.bytes(), orig_types);
      };
      sweep.cleanup = reset;
      EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
      EXPECT_EQ(err, "") << "no type was reported as mismatched";
    }
  }
}

TEST_F(RecursiveTest, WriteReaderSurvivesAllocationFailures) {
  for (const auto &c : kLayouts) {
    for (int order : kOrders) {
      SCOPED_TRACE(testing::Message() << c.name << " order " << (char)order);
      Buf types, values;
      build(types, values, order, c.prefix, c.script);

      Buf copy_types, copy_values;
      // The copy starts at offset 1, unlike the source in most layouts, so padding has to be
      // worked out again: a struct read from 4 to 8 onwards is written at 8 after seven pad bytes.
      copy_types.assign(hex("79"));  // "y" already written
      copy_values.assign(hex("05"));
      const std::vector<unsigned char> orig_types = copy_types.bytes();
      const std::vector<unsigned char> orig_values = copy_values.bytes();
      KestTypeWriter result;
      kest_test::AllocSweep sweep;
      sweep.run = [&] {
        KestTypeReader r;
        _kest_type_reader_init(&r, order, &types.s, 0, &values.s, c.prefix);
        // Set up again for every run, because the writer's positions would otherwise carry over
        // from a successful copy while the buffers are put back.
        _kest_type_writer_init(&result, order, &copy_types.s, 1, &copy_values.s, 1);
        KestTypeWriter before = result;
        bool ok = _kest_type_writer_write_reader(&result, &r);
        if (!ok) {
          // Restoring the strings is not enough: the writer's own positions must go back too, so
          // that the caller can try the same write again. A copy may fail several values in, after
          // both have moved.
          EXPECT_EQ(result.value_pos, before.value_pos);
          EXPECT_EQ(result.type_pos, before.type_pos);
        }
        return ok;
      };
      sweep.check_unchanged = [&] {
        EXPECT_EQ(copy_types.bytes(), orig_types);
        EXPECT_EQ(copy_values.bytes(), orig_values);
      };
      sweep.cleanup = [&] {
        copy_types.assign(orig_types);
        copy_values.assign(orig_values);
      };
      // The bytes of a successful copy are not compared here;
      // WriteReaderCopiesIntoTheOtherByteOrder does that. What counts is that failures took place
      // and were undone.
      EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
    }
  }
}

}  // namespace
