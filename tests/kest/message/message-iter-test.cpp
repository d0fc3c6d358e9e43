// Reader and append iterators over message bodies, and the flat
// type-tagged argument lists built on them.
#include "kest/message/message-iter.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "kest/foundation/fault-injection.h"
#include "kest/wire/header.h"
#include "kest/kest-memory.h"
#include "kest/kest-message.h"
#include "kest/wire/marshal-basic.h"
#include "kest/message/message.h"
#include "tests/kest/wire/wire-data.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"
#include "tests/support/child-process.h"

namespace {

using kest_test::capture_stderr;
using kest_test::check_failure_text;
using kest_test::Pipe;
using kest_test::WireBytes;
using testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// The signal has no arguments, so its signature and body start empty. The result is null when an
// allocation fails, which the sweeps below have to allow for.
KestMessage *new_signal() { return kest_message_new_signal("/a/b", "x.y", "Z"); }

// Owns one reference and drops it in the destructor. Copying is deleted because two owners would
// release the same reference twice. The conversion operator lets the object be passed straight to
// functions that take a KestMessage pointer.
struct MessagePtr {
  KestMessage *m;
  explicit MessagePtr(KestMessage *message = new_signal()) : m(message) {}
  ~MessagePtr() {
    // Null is allowed: creation may have failed, or a test has released the message itself and
    // cleared the pointer.
    if (m != nullptr)
      kest_message_unref(m);
  }
  MessagePtr(const MessagePtr &) = delete;
  MessagePtr &operator=(const MessagePtr &) = delete;
  KestMessage *operator->() const { return m; }
  operator KestMessage *() const { return m; }
};

// Returns a copy, so a snapshot taken before an append stays as it was when the body later grows
// or moves.
Bytes body_bytes(KestMessage *m) {
  const uint8_t *d = reinterpret_cast<const uint8_t *>(_kest_string_get_const_data(&m->body));
  return Bytes(d, d + _kest_string_get_length(&m->body));
}

// Copied into a std::string for the same reason: the text in the header may be rewritten by the
// next append.
std::string signature_of(KestMessage *m) { return kest_message_get_signature(m); }

// Whether two descriptors refer to the same open file.
bool same_file(int a, int b) {
  // Duplicated descriptors have different numbers but share device and inode. If fstat fails on
  // either of them the answer is false, so a closed descriptor does not count as a match.
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// F_GETFD reads a flag and changes nothing; it fails for a number that is not open. The answer
// concerns the number, so a number that has been reused meanwhile also reads as open.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// ---------------------------------------------------------------------------
// What appending writes: the signature in the header and the body bytes.

struct AppendCase {
  // Becomes the suffix of the test's name, so it has to be unique in the table and made of
  // letters, digits and underscores.
  const char *name;
  // Performs the appends on a fresh signal and returns whether all of them succeeded.
  std::function<bool(KestMessage *)> append;
  const char *signature;
  // Writes the expected bytes independently of the message code, so that an error in the
  // marshalling cannot hide in the expectation.
  std::function<void(WireBytes &)> body;
};

class AppendLayout : public testing::TestWithParam<AppendCase> {};

// Compares the complete body and not just the values, so missing or surplus padding fails the case
// as well. The expectation is built in host order, the order in which a new message is written.
TEST_P(AppendLayout, WritesSignatureAndBody) {
  const AppendCase &c = GetParam();
  MessagePtr m;
  ASSERT_NE(m.m, nullptr);
  ASSERT_TRUE(c.append(m));
  EXPECT_EQ(signature_of(m), c.signature);
  WireBytes expected(KEST_HOST_BYTE_ORDER);
  c.body(expected);
  EXPECT_EQ(body_bytes(m), expected.data);
}

const int32_t k42 = 42;
// Strings are appended by passing the address of the char pointer, so this has to be a pointer
// variable and not an array.
const char *const kHi = "hi";

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendLayout,
    testing::Values(
        AppendCase{"int32_and_string",
                   [](KestMessage *m) {
                     // The arguments come in pairs of a type code and the address of the value,
                     // ended by KEST_TYPE_INVALID. The body is the number in bytes 0 to 3, the
                     // length 2 in bytes 4 to 7, then "hi" and its terminating zero.
                     return kest_message_append_args(m, KEST_TYPE_INT32, &k42, KEST_TYPE_STRING, &kHi,
                                                     KEST_TYPE_INVALID);
                   },
                   "is", [](WireBytes &b) { b.u32(42).str("hi"); }},
        AppendCase{"every_basic_type_with_alignment",
                   [](KestMessage *m) {
                     // The leading single byte makes the next value start off its boundary: the
                     // boolean needs four-byte alignment, so three padding bytes go in and it
                     // lands at offset 4.
                     uint8_t y = 7;
                     kest_bool_t t = 1;
                     int16_t n = -2;
                     uint16_t q = 3;
                     uint32_t u = 4;
                     int64_t x = -5;
                     uint64_t tt = 6;
                     double d = 0.5;
                     const char *o = "/p";
                     const char *g = "a{sv}";
                     return kest_message_append_args(m, KEST_TYPE_BYTE, &y, KEST_TYPE_BOOLEAN, &t, KEST_TYPE_INT16,
                                                     &n, KEST_TYPE_UINT16, &q, KEST_TYPE_UINT32, &u, KEST_TYPE_INT64,
                                                     &x, KEST_TYPE_UINT64, &tt, KEST_TYPE_DOUBLE, &d,
                                                     KEST_TYPE_OBJECT_PATH, &o, KEST_TYPE_SIGNATURE, &g,
                                                     KEST_TYPE_INVALID);
                   },
                   "ybnquxtdog",
                   [](WireBytes &b) {
                     double d = 0.5;
                     // A double travels as its 64-bit pattern, so the expectation copies the bits
                     // into an integer and writes that in the message's byte order.
                     uint64_t bits;
                     memcpy(&bits, &d, 8);
                     // The byte is at 0, the boolean at 4, the 16-bit values at 8 and 10, the
                     // uint32 at 12, and the 64-bit values at 16, 24 and 32. The object path
                     // follows at 40 and ends at 47, where the signature starts at once because
                     // its length is a single byte.
                     b.byte(7).u32(1).u16(uint16_t(-2)).u16(3).u32(4).u64(uint64_t(-5)).u64(6).u64(bits);
                     b.str("/p").sig("a{sv}");
                   }},
        AppendCase{"fixed_and_string_arrays",
                   [](KestMessage *m) {
                     static const int32_t ints[] = {1, 2, 3};
                     const int32_t *ip = ints;
                     static const char *const strs[] = {"a", "bc"};
                     const char *const *sp = strs;
                     // An array takes its element type, the address of a pointer to the first
                     // element, and the number of elements. The count is in elements, while the
                     // length written to the body is in bytes.
                     return kest_message_append_args(m, KEST_TYPE_ARRAY, KEST_TYPE_INT32, &ip, 3, KEST_TYPE_ARRAY,
                                                     KEST_TYPE_STRING, &sp, 2, KEST_TYPE_INVALID);
                   },
                   "aias",
                   [](WireBytes &b) {
                     // The length word is 12: three elements of four bytes.
                     b.u32(12).u32(1).u32(2).u32(3);
                     b.u32(0);
                     // The byte length of a string array is known after its elements are written,
                     // so a zero goes in first and is replaced at the end. The word is at 16 and
                     // the elements start at 20. "a" takes 20 to 25, padding leads to 28 and "bc"
                     // ends at 35, which gives 15. Padding between elements counts.
                     size_t len_pos = b.size() - 4;
                     size_t start = b.size();
                     b.str("a").str("bc");
                     b.set_u32(len_pos, uint32_t(b.size() - start));
                   }},
        AppendCase{"empty_int64_array_keeps_its_padding",
                   [](KestMessage *m) {
                     uint8_t y = 1;
                     const int64_t *none = nullptr;
                     // With a count of 0 the element pointer may be null. The array still takes
                     // its length word, which is 0.
                     return kest_message_append_args(m, KEST_TYPE_BYTE, &y, KEST_TYPE_ARRAY, KEST_TYPE_INT64, &none,
                                                     0, KEST_TYPE_INVALID);
                   },
                   "yax", [](WireBytes &b) { b.byte(1).u32(0).pad(8); }},
        AppendCase{"dictionary_of_variants",
                   [](KestMessage *m) {
                     // Containers are strictly nested: each one is opened on its parent's
                     // iterator, and the parent is used again after the child has been closed. A
                     // sub-iterator variable can be reused for the next entry once the previous
                     // one is closed.
                     KestMessageIter iter, array, entry, variant;
                     kest_message_iter_init_append(m, &iter);
                     if (!kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, "{sv}", &array))
                       return false;
                     for (int32_t v : {5, 6}) {
                       const char *key = v == 5 ? "k" : "key2";
                       // The dict entry gets a null signature because "{sv}" on the array already
                       // fixes its contents. The variant has to name its type, as nothing outside
                       // tells what is in it.
                       if (!kest_message_iter_open_container(&array, KEST_TYPE_DICT_ENTRY, nullptr, &entry) ||
                           !kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &key) ||
                           !kest_message_iter_open_container(&entry, KEST_TYPE_VARIANT, "i", &variant) ||
                           !kest_message_iter_append_basic(&variant, KEST_TYPE_INT32, &v) ||
                           !kest_message_iter_close_container(&entry, &variant) ||
                           !kest_message_iter_close_container(&array, &entry))
                         return false;
                     }
                     return bool(kest_message_iter_close_container(&iter, &array));
                   },
                   "a{sv}",
                   [](WireBytes &b) {
                     b.u32(0).pad(8);
                     // The four bytes between the length word and the first entry align the
                     // entries to 8 and are not part of the array's length, so counting starts
                     // after them.
                     size_t start = b.size();
                     b.pad(8).str("k").sig("i").u32(5);
                     b.pad(8).str("key2").sig("i").u32(6);
                     // The first entry occupies 8 to 23: key to 14, variant signature to 17,
                     // padding, number at 20. The second runs from 24 to 39. The length is
                     // therefore 40 - 8 = 32.
                     b.set_u32(0, uint32_t(b.size() - start));
                   }},
        AppendCase{"struct_after_plain_argument_and_nested_arrays",
                   [](KestMessage *m) {
                     KestMessageIter iter, st, outer, inner;
                     kest_message_iter_init_append(m, &iter);
                     uint8_t y = 9;
                     int32_t i = -1;
                     static const uint16_t qs[] = {7, 8};
                     const uint16_t *qp = qs;
                     // A struct is opened without a signature: its part, "(iaaq)", comes from what
                     // is appended to it. The chain stops at the first call that fails, so no
                     // later call works on a container that did not open.
                     return kest_message_iter_append_basic(&iter, KEST_TYPE_BYTE, &y) &&
                            kest_message_iter_open_container(&iter, KEST_TYPE_STRUCT, nullptr, &st) &&
                            kest_message_iter_append_basic(&st, KEST_TYPE_INT32, &i) &&
                            kest_message_iter_open_container(&st, KEST_TYPE_ARRAY, "aq", &outer) &&
                            kest_message_iter_open_container(&outer, KEST_TYPE_ARRAY, "q", &inner) &&
                            kest_message_iter_append_fixed_array(&inner, KEST_TYPE_UINT16, &qp, 2) &&
                            kest_message_iter_close_container(&outer, &inner) &&
                            kest_message_iter_close_container(&st, &outer) &&
                            kest_message_iter_close_container(&iter, &st);
                   },
                   "y(iaaq)",
                   [](WireBytes &b) {
                     // The byte is at 0 and the struct starts at 8, whatever its first member
                     // needs. The outer array's length of 8 consists of four bytes for the inner
                     // length word and two elements of two bytes.
                     b.byte(9).pad(8).u32(uint32_t(-1));
                     b.u32(8);  // outer array: the inner length word and two elements
                     b.u32(4).u16(7).u16(8);
                   }}),
    [](const testing::TestParamInfo<AppendCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Reading back with the iterators.

TEST(MessageIterRead, WalksArgumentsContainersAndSignatures) {
  MessagePtr m;
  KestMessageIter iter, array, entry, variant;
  kest_message_iter_init_append(m, &iter);
  int32_t i = 3;
  const char *key = "k";
  const char *s = "v";
  ASSERT_TRUE(kest_message_iter_append_basic(&iter, KEST_TYPE_INT32, &i));
  ASSERT_TRUE(kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, "{sv}", &array));
  ASSERT_TRUE(kest_message_iter_open_container(&array, KEST_TYPE_DICT_ENTRY, nullptr, &entry));
  ASSERT_TRUE(kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &key));
  ASSERT_TRUE(kest_message_iter_open_container(&entry, KEST_TYPE_VARIANT, "s", &variant));
  ASSERT_TRUE(kest_message_iter_append_basic(&variant, KEST_TYPE_STRING, &s));
  ASSERT_TRUE(kest_message_iter_close_container(&entry, &variant));
  ASSERT_TRUE(kest_message_iter_close_container(&array, &entry));
  ASSERT_TRUE(kest_message_iter_close_container(&iter, &array));
  // A variable-length argument after the container lands after it.
  ASSERT_TRUE(kest_message_iter_append_basic(&iter, KEST_TYPE_STRING, &s));
  EXPECT_EQ(signature_of(m), "ia{sv}s");

  // The same variable that served as the writer is set up anew as a reader. This is fine once
  // appending is finished, since initialising overwrites it completely.
  ASSERT_TRUE(kest_message_iter_init(m, &iter));
  EXPECT_EQ(kest_message_iter_get_arg_type(&iter), KEST_TYPE_INT32);
  int32_t got_i = 0;
  kest_message_iter_get_basic(&iter, &got_i);
  EXPECT_EQ(got_i, 3);
  // Asking whether there is a next argument does not move the iterator; the call after it does.
  EXPECT_TRUE(kest_message_iter_has_next(&iter));
  ASSERT_TRUE(kest_message_iter_next(&iter));

  ASSERT_EQ(kest_message_iter_get_arg_type(&iter), KEST_TYPE_ARRAY);
  EXPECT_EQ(kest_message_iter_get_element_type(&iter), KEST_TYPE_DICT_ENTRY);
  // The signature is a newly allocated string that the caller frees with kest_free.
  char *sig = kest_message_iter_get_signature(&iter);
  ASSERT_NE(sig, nullptr);
  EXPECT_STREQ(sig, "a{sv}");
  kest_free(sig);
  kest_message_iter_recurse(&iter, &array);
  // Recursing does not move the parent.
  EXPECT_EQ(kest_message_iter_get_arg_type(&iter), KEST_TYPE_ARRAY);
  EXPECT_GT(kest_message_iter_get_array_len(&array), 0);
  ASSERT_EQ(kest_message_iter_get_arg_type(&array), KEST_TYPE_DICT_ENTRY);
  kest_message_iter_recurse(&array, &entry);
  const char *got = nullptr;
  // Reading a string yields a pointer that the caller does not own, so it is not freed here,
  // unlike the signature above.
  kest_message_iter_get_basic(&entry, &got);
  EXPECT_STREQ(got, "k");
  ASSERT_TRUE(kest_message_iter_next(&entry));
  ASSERT_EQ(kest_message_iter_get_arg_type(&entry), KEST_TYPE_VARIANT);
  sig = kest_message_iter_get_signature(&entry);
  // The signature of a variant is "v" at this level. The type inside becomes visible after
  // recursing into it.
  EXPECT_STREQ(sig, "v");
  kest_free(sig);
  kest_message_iter_recurse(&entry, &variant);
  kest_message_iter_get_basic(&variant, &got);
  EXPECT_STREQ(got, "v");
  // The value was the entry's last member and the entry was the array's sole element, so both
  // iterators are at their end.
  EXPECT_FALSE(kest_message_iter_next(&entry));
  EXPECT_FALSE(kest_message_iter_next(&array));

  // The parent steps over the whole array, however far the sub-iterators have gone, and arrives at
  // the trailing string.
  ASSERT_TRUE(kest_message_iter_next(&iter));
  kest_message_iter_get_basic(&iter, &got);
  EXPECT_STREQ(got, "v");
  EXPECT_FALSE(kest_message_iter_has_next(&iter));
  EXPECT_FALSE(kest_message_iter_next(&iter));
  // Past the end the iterator stays usable and reports the invalid type, which is how a reading
  // loop can stop.
  EXPECT_EQ(kest_message_iter_get_arg_type(&iter), KEST_TYPE_INVALID);
}

TEST(MessageIterRead, MessageWithoutArgumentsHasNone) {
  MessagePtr m;
  KestMessageIter iter;
  // A false result means that there are no arguments, not that the iterator is unusable: the type
  // query and the step below still give defined answers.
  EXPECT_FALSE(kest_message_iter_init(m, &iter));
  EXPECT_EQ(kest_message_iter_get_arg_type(&iter), KEST_TYPE_INVALID);
  EXPECT_FALSE(kest_message_iter_next(&iter));
}

TEST(MessageIterRead, FixedArrayPointsIntoTheMessage) {
  MessagePtr m;
  static const int64_t xs[] = {10, -20, 30};
  const int64_t *xp = xs;
  const int64_t *none = nullptr;
  ASSERT_TRUE(kest_message_append_args(m, KEST_TYPE_ARRAY, KEST_TYPE_INT64, &xp, 3, KEST_TYPE_ARRAY,
                                       KEST_TYPE_INT64, &none, 0, KEST_TYPE_INVALID));
  KestMessageIter iter, sub;
  ASSERT_TRUE(kest_message_iter_init(m, &iter));
  kest_message_iter_recurse(&iter, &sub);
  // The length is in bytes: three elements of eight bytes make 24.
  EXPECT_EQ(kest_message_iter_get_array_len(&sub), 24);
  const int64_t *got = nullptr;
  int n = -1;
  kest_message_iter_get_fixed_array(&sub, &got, &n);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(got[0], 10);
  EXPECT_EQ(got[1], -20);
  EXPECT_EQ(got[2], 30);
  // The returned pointer must lie inside the body, which proves that the elements are not copied.
  // It therefore belongs to the message and must not be freed.
  const char *body = _kest_string_get_const_data(&m->body);
  EXPECT_TRUE(reinterpret_cast<const char *>(got) >= body &&
              reinterpret_cast<const char *>(got) < body + _kest_string_get_length(&m->body));
  // After one element only the remaining ones are reported.
  ASSERT_TRUE(kest_message_iter_next(&sub));
  kest_message_iter_get_fixed_array(&sub, &got, &n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(got[0], -20);

  ASSERT_TRUE(kest_message_iter_next(&iter));
  kest_message_iter_recurse(&iter, &sub);
  // A pointer other than null is stored beforehand, so the check below proves that the call wrote
  // null for the empty array and did not just leave the variable alone.
  got = xs;
  kest_message_iter_get_fixed_array(&sub, &got, &n);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(n, 0);
}

// A message that arrived in the other byte order is converted when an
// iterator is opened on it, and the values read back correctly.
TEST(MessageIterRead, ConvertsForeignByteOrderOnInit) {
  MessagePtr m;
  // Four different bytes, so that a missing or doubled swap changes the value: unswapped it would
  // read as 0x04030201.
  uint32_t u = 0x01020304;
  const char *s = "xyz";
  static const uint16_t qs[] = {0x0102, 0x0304};
  const uint16_t *qp = qs;
  ASSERT_TRUE(kest_message_append_args(m, KEST_TYPE_UINT32, &u, KEST_TYPE_STRING, &s, KEST_TYPE_ARRAY,
                                       KEST_TYPE_UINT16, &qp, 2, KEST_TYPE_INVALID));
  int other = KEST_HOST_BYTE_ORDER == KEST_LITTLE_ENDIAN ? KEST_BIG_ENDIAN : KEST_LITTLE_ENDIAN;
  const KestString *sig_str;
  int sig_pos;
  // The signature is needed to find the value boundaries when the body is swapped. The raw field
  // position points to the length byte, so the type codes start one byte later.
  ASSERT_TRUE(_kest_header_get_field_raw(&m->header, KEST_HEADER_FIELD_SIGNATURE, &sig_str, &sig_pos));
  // Swap the body first, while the header still reads in host order.
  _kest_marshal_byteswap(sig_str, sig_pos + 1, KEST_HOST_BYTE_ORDER, other, &m->body, 0);
  _kest_header_byteswap(&m->header, other);
  ASSERT_EQ(_kest_header_get_byte_order(&m->header), other);

  uint32_t got_u = 0;
  const char *got_s = nullptr;
  const uint16_t *got_q = nullptr;
  int n = 0;
  KestError error = KEST_ERROR_INIT;
  // The arguments are read through an iterator, and opening it converts the message. The header
  // must say host order afterwards, or the next reader would convert a second time.
  ASSERT_TRUE(kest_message_get_args(m, &error, KEST_TYPE_UINT32, &got_u, KEST_TYPE_STRING, &got_s, KEST_TYPE_ARRAY,
                                    KEST_TYPE_UINT16, &got_q, &n, KEST_TYPE_INVALID))
      << error.message;
  EXPECT_EQ(_kest_header_get_byte_order(&m->header), KEST_HOST_BYTE_ORDER);
  EXPECT_EQ(got_u, 0x01020304u);
  EXPECT_STREQ(got_s, "xyz");
  ASSERT_EQ(n, 2);
  // Without conversion the element would read as 0x0403.
  EXPECT_EQ(got_q[1], 0x0304);
}

// ---------------------------------------------------------------------------
// kest_message_get_args: values, and the exact error texts.

TEST(MessageGetArgs, ReadsBasicValuesAndArrays) {
  MessagePtr m;
  int32_t i = -8;
  double d = 2.25;
  kest_bool_t b = 1;
  const char *o = "/o/p";
  static const uint8_t ys[] = {1, 2, 250};
  const uint8_t *yp = ys;
  static const char *const strs[] = {"one", "", "three"};
  const char *const *sp = strs;
  // The array of object paths has a count of 0, so the string pointer passed for it is not read,
  // although its strings would not be valid paths.
  ASSERT_TRUE(kest_message_append_args(m, KEST_TYPE_INT32, &i, KEST_TYPE_DOUBLE, &d, KEST_TYPE_BOOLEAN, &b,
                                       KEST_TYPE_OBJECT_PATH, &o, KEST_TYPE_ARRAY, KEST_TYPE_BYTE, &yp, 3,
                                       KEST_TYPE_ARRAY, KEST_TYPE_OBJECT_PATH, &sp, 0, KEST_TYPE_ARRAY,
                                       KEST_TYPE_STRING, &sp, 3, KEST_TYPE_INVALID));
  EXPECT_EQ(signature_of(m), "idboayaoas");

  int32_t gi = 0;
  double gd = 0;
  // Starts at a value a boolean cannot have, so the check for 1 proves that it was written.
  kest_bool_t gb = 7;
  const char *go = nullptr;
  const uint8_t *gy = nullptr;
  int ny = 0;
  // Arrays of strings come back as a newly allocated, null-terminated array that the caller frees.
  // Arrays of fixed-size values come back as a pointer and a count.
  char **gempty = nullptr;
  int nempty = -1;
  char **gs = nullptr;
  int ns = 0;
  KestError error = KEST_ERROR_INIT;
  ASSERT_TRUE(kest_message_get_args(m, &error, KEST_TYPE_INT32, &gi, KEST_TYPE_DOUBLE, &gd, KEST_TYPE_BOOLEAN, &gb,
                                    KEST_TYPE_OBJECT_PATH, &go, KEST_TYPE_ARRAY, KEST_TYPE_BYTE, &gy, &ny,
                                    KEST_TYPE_ARRAY, KEST_TYPE_OBJECT_PATH, &gempty, &nempty, KEST_TYPE_ARRAY,
                                    KEST_TYPE_STRING, &gs, &ns, KEST_TYPE_INVALID));
  EXPECT_FALSE(kest_error_is_set(&error));
  EXPECT_EQ(gi, -8);
  EXPECT_EQ(gd, 2.25);
  EXPECT_EQ(gb, 1u);
  EXPECT_STREQ(go, "/o/p");
  ASSERT_EQ(ny, 3);
  EXPECT_EQ(gy[2], 250);
  // An empty string array still yields an allocated array that holds just the terminating null, so
  // callers can loop over it and free it without a special case.
  ASSERT_NE(gempty, nullptr);
  EXPECT_EQ(nempty, 0);
  EXPECT_EQ(gempty[0], nullptr);
  ASSERT_EQ(ns, 3);
  EXPECT_STREQ(gs[0], "one");
  EXPECT_STREQ(gs[1], "");
  EXPECT_STREQ(gs[2], "three");
  // The terminator comes after the strings and is not included in the count of 3.
  EXPECT_EQ(gs[3], nullptr);
  // The strings are copies, not pointers into the message.
  const char *body = _kest_string_get_const_data(&m->body);
  EXPECT_TRUE(gs[0] < body || gs[0] >= body + _kest_string_get_length(&m->body));
  kest_free_string_array(gempty);
  kest_free_string_array(gs);

  // Extra arguments in the message are ignored.
  gi = 0;
  // Reading stops when the list of expected types ends, so asking for a prefix of the arguments is
  // allowed.
  EXPECT_TRUE(kest_message_get_args(m, &error, KEST_TYPE_INT32, &gi, KEST_TYPE_INVALID));
  EXPECT_EQ(gi, -8);
}

struct GetArgsErrorCase {
  const char *name;
  std::function<void(KestMessage *)> build;
  // Calls kest_message_get_args with types that do not suit the message; it is expected to return
  // false.
  std::function<kest_bool_t(KestMessage *, KestError *)> get;
  const char *error_name;
  // Compared in full, so the punctuation and a trailing newline, where the message has one, are
  // part of the expectation.
  const char *error_message;
};

class MessageGetArgsErrors : public testing::TestWithParam<GetArgsErrorCase> {};

TEST_P(MessageGetArgsErrors, ReportsExactText) {
  const GetArgsErrorCase &c = GetParam();
  MessagePtr m;
  c.build(m);
  // The error has to be initialised before the call, because kest_message_get_args refuses an
  // error that is already set.
  KestError error = KEST_ERROR_INIT;
  EXPECT_FALSE(c.get(m, &error));
  EXPECT_STREQ(error.name, c.error_name);
  EXPECT_STREQ(error.message, c.error_message);
  kest_error_free(&error);
}

// Gives the message "is". It returns void because the ASSERT macros leave the function with a
// plain return.
void build_is(KestMessage *m) {
  ASSERT_TRUE(kest_message_append_args(m, KEST_TYPE_INT32, &k42, KEST_TYPE_STRING, &kHi, KEST_TYPE_INVALID));
}

// One descriptor attached, but the body's "h" value says index 3.
void build_bad_fd_index(KestMessage *m) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(kest_message_append_args(m, KEST_TYPE_UNIX_FD, &fd, KEST_TYPE_INVALID));
  // The message holds its own duplicate, so the test's descriptor can be closed at once.
  close(fd);
  // The body starts with the descriptor's index, which is 0. Overwriting it with 3 leaves one
  // attached descriptor and a reference beyond it, as a malformed message could have.
  _kest_marshal_set_uint32(&m->body, 0, 3, KEST_HOST_BYTE_ORDER);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageGetArgsErrors,
    testing::Values(
        GetArgsErrorCase{"second_argument_of_other_type", build_is,
                         [](KestMessage *m, KestError *e) {
                           // The first argument matches and the second does not. Arguments are
                           // counted from 0, so the text speaks of argument 1.
                           int32_t a, b;
                           return kest_message_get_args(m, e, KEST_TYPE_INT32, &a, KEST_TYPE_INT32, &b,
                                                        KEST_TYPE_INVALID);
                         },
                         KEST_ERROR_INVALID_ARGS,
                         "Argument 1 is specified to be of type \"int32\", but is actually of type \"string\"\n"},
        GetArgsErrorCase{"more_expected_than_present", build_is,
                         [](KestMessage *m, KestError *e) {
                           // Both arguments match, and the shortage is noticed when the third is
                           // wanted. The text then gives the number present and not a type.
                           int32_t a, c;
                           const char *b;
                           return kest_message_get_args(m, e, KEST_TYPE_INT32, &a, KEST_TYPE_STRING, &b,
                                                        KEST_TYPE_INT32, &c, KEST_TYPE_INVALID);
                         },
                         KEST_ERROR_INVALID_ARGS, "Message has only 2 arguments, but more were expected"},
        GetArgsErrorCase{"no_arguments_at_all", [](KestMessage *) {},
                         [](KestMessage *m, KestError *e) {
                           // A message with no arguments takes another path than one that runs out
                           // of them: the text names the type "invalid" for argument 0.
                           const char *s;
                           return kest_message_get_args(m, e, KEST_TYPE_STRING, &s, KEST_TYPE_INVALID);
                         },
                         KEST_ERROR_INVALID_ARGS,
                         "Argument 0 is specified to be of type \"string\", but is actually of type \"invalid\"\n"},
        GetArgsErrorCase{"array_of_other_element_type",
                         [](KestMessage *m) {
                           // The array is empty, yet the mismatch is found, because the element
                           // type comes from the signature and not from the elements.
                           const int32_t *none = nullptr;
                           ASSERT_TRUE(kest_message_append_args(m, KEST_TYPE_INT32, &k42, KEST_TYPE_ARRAY,
                                                                KEST_TYPE_INT32, &none, 0, KEST_TYPE_INVALID));
                         },
                         [](KestMessage *m, KestError *e) {
                           int32_t a;
                           char **strs;
                           int n;
                           return kest_message_get_args(m, e, KEST_TYPE_INT32, &a, KEST_TYPE_ARRAY,
                                                        KEST_TYPE_STRING, &strs, &n, KEST_TYPE_INVALID);
                         },
                         KEST_ERROR_INVALID_ARGS,
                         "Argument 1 is specified to be an array of \"string\", but is actually an array of "
                         "\"int32\"\n"},
        GetArgsErrorCase{"descriptor_index_beyond_attached", build_bad_fd_index,
                         [](KestMessage *m, KestError *e) {
                           // The output variable must keep this value: a descriptor that cannot be
                           // resolved is reported through the error, and nothing is stored.
                           int fd = -5;
                           kest_bool_t ok = kest_message_get_args(m, e, KEST_TYPE_UNIX_FD, &fd, KEST_TYPE_INVALID);
                           EXPECT_EQ(fd, -5);
                           return ok;
                         },
                         KEST_ERROR_INCONSISTENT_MESSAGE,
                         "Message refers to file descriptor at index 3,but has only 1 descriptors attached.\n"}),
    [](const testing::TestParamInfo<GetArgsErrorCase> &info) { return std::string(info.param.name); });

TEST(MessageGetArgs, UnreadableKindsWarnWithoutSettingTheError) {
  struct Case {
    const char *name;
    std::function<void(KestMessage *)> build;
    std::function<kest_bool_t(KestMessage *, KestError *)> get;
    const char *warning;
  } cases[] = {
      {"array_of_structs",
       [](KestMessage *m) {
         KestMessageIter iter, array;
         kest_message_iter_init_append(m, &iter);
         // The array stays empty on purpose: its element type alone decides that it cannot be read
         // this way.
         ASSERT_TRUE(kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, "(i)", &array));
         ASSERT_TRUE(kest_message_iter_close_container(&iter, &array));
       },
       [](KestMessage *m, KestError *e) {
         void *p;
         int n;
         return kest_message_get_args(m, e, KEST_TYPE_ARRAY, KEST_TYPE_STRUCT, &p, &n, KEST_TYPE_INVALID);
       },
       "you can't read arrays of container types (struct, variant, array) with unknown function for now\n"},
      {"struct",
       [](KestMessage *m) {
         KestMessageIter iter, st;
         kest_message_iter_init_append(m, &iter);
         ASSERT_TRUE(kest_message_iter_open_container(&iter, KEST_TYPE_STRUCT, nullptr, &st));
         ASSERT_TRUE(kest_message_iter_append_basic(&st, KEST_TYPE_INT32, &k42));
         ASSERT_TRUE(kest_message_iter_close_container(&iter, &st));
       },
       [](KestMessage *m, KestError *e) {
         void *p;
         return kest_message_get_args(m, e, KEST_TYPE_STRUCT, &p, KEST_TYPE_INVALID);
       },
       "you can only read arrays and basic types with unknown function for now\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr m;
    c.build(m);
    KestError error = KEST_ERROR_INIT;
    // Starts as true so that the expectation below depends on what the call returned.
    kest_bool_t ok = true;
    std::string err = capture_stderr([&] { ok = c.get(m, &error); });
    EXPECT_FALSE(ok);
    // The whole of stderr is compared, so a second warning would fail the test too.
    EXPECT_EQ(err, c.warning);
    // These calls count as misuse and not as bad message content. A caller that gets false can
    // therefore not rely on the error being filled in.
    EXPECT_FALSE(kest_error_is_set(&error));
  }
}

TEST(MessageAppendArgs, UnsupportedKindsWarnAndKeepEarlierArguments) {
  struct Case {
    const char *name;
    std::function<kest_bool_t(KestMessage *)> append;
    const char *warning;
  } cases[] = {
      {"array_of_variants",
       [](KestMessage *m) {
         const void *none = nullptr;
         // The int32 comes first and is complete before the unsupported argument is reached. The
         // failed call does not take it back.
         return kest_message_append_args(m, KEST_TYPE_INT32, &k42, KEST_TYPE_ARRAY, KEST_TYPE_VARIANT, &none, 0,
                                         KEST_TYPE_INVALID);
       },
       "arrays of variant can't be appended with unknown function for now\n"},
      {"array_of_descriptors",
       [](KestMessage *m) {
         const int *none = nullptr;
         return kest_message_append_args(m, KEST_TYPE_INT32, &k42, KEST_TYPE_ARRAY, KEST_TYPE_UNIX_FD, &none, 0,
                                         KEST_TYPE_INVALID);
       },
       "arrays of unix_fd can't be appended with unknown function for now\n"},
      {"struct",
       [](KestMessage *m) {
         const void *none = nullptr;
         return kest_message_append_args(m, KEST_TYPE_INT32, &k42, KEST_TYPE_STRUCT, &none, KEST_TYPE_INVALID);
       },
       "type struct isn't supported yet in unknown function\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr m;
    kest_bool_t ok = true;
    std::string err = capture_stderr([&] { ok = c.append(m); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, c.warning);
    // The int32 before the failure stays, and the header still describes
    // exactly the body.
    EXPECT_EQ(signature_of(m), "i");
    // Four bytes and nothing else: the refused argument leaves neither a length word nor padding
    // behind.
    WireBytes expected(KEST_HOST_BYTE_ORDER);
    expected.u32(42);
    EXPECT_EQ(body_bytes(m), expected.data);
  }
}

// ---------------------------------------------------------------------------
// Descriptors.

TEST(MessageIterUnixFd, AppendingDuplicatesAndCountsInTheHeader) {
  MessagePtr m;
  Pipe p;
  ASSERT_TRUE(kest_message_append_args(m, KEST_TYPE_UNIX_FD, &p.fds[0], KEST_TYPE_UNIX_FD, &p.fds[1],
                                       KEST_TYPE_INVALID));
  EXPECT_EQ(signature_of(m), "hh");
  WireBytes expected(KEST_HOST_BYTE_ORDER);
  // The body holds positions in the message's list of descriptors, 0 and 1, and not the descriptor
  // numbers themselves.
  expected.u32(0).u32(1);
  EXPECT_EQ(body_bytes(m), expected.data);
  uint32_t count = 0;
  // The header field repeats the number of attached descriptors and must agree with n_unix_fds.
  ASSERT_TRUE(_kest_header_get_field_basic(&m->header, KEST_HEADER_FIELD_UNIX_FDS, KEST_TYPE_UINT32, &count));
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(m->n_unix_fds, 2u);
  // The message owns duplicates, not the caller's descriptors.
  EXPECT_NE(m->unix_fds[0], p.fds[0]);
  EXPECT_NE(m->unix_fds[1], p.fds[1]);
  EXPECT_TRUE(same_file(m->unix_fds[0], p.fds[0]));
  EXPECT_TRUE(same_file(m->unix_fds[1], p.fds[1]));
  EXPECT_TRUE(kest_message_contains_unix_fds(m));
}

TEST(MessageIterUnixFd, ReadingGivesTheCallerANewDuplicateEachTime) {
  MessagePtr m;
  Pipe p;
  ASSERT_TRUE(kest_message_append_args(m, KEST_TYPE_UNIX_FD, &p.fds[1], KEST_TYPE_INVALID));
  // Remembered now because the message, and the array with it, is released before the last check.
  int owned = m->unix_fds[0];

  KestMessageIter iter;
  ASSERT_TRUE(kest_message_iter_init(m, &iter));
  // Two reads without moving the iterator: each must make a duplicate of its own, which the caller
  // has to close.
  int a = -1, b = -1;
  kest_message_iter_get_basic(&iter, &a);
  kest_message_iter_get_basic(&iter, &b);
  int c = -1;
  KestError error = KEST_ERROR_INIT;
  ASSERT_TRUE(kest_message_get_args(m, &error, KEST_TYPE_UNIX_FD, &c, KEST_TYPE_INVALID));
  for (int fd : {a, b, c}) {
    EXPECT_GE(fd, 0);
    EXPECT_NE(fd, owned);
    EXPECT_NE(fd, p.fds[1]);
    EXPECT_TRUE(same_file(fd, p.fds[1]));
  }
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  // Closing what the caller got leaves the message's descriptor alone.
  close(a);
  close(b);
  close(c);
  EXPECT_TRUE(fd_is_open(owned));
  // Releasing the message closes its own copy.
  kest_message_unref(m.m);
  // Keeps the destructor of MessagePtr from releasing the message a second time.
  m.m = nullptr;
  EXPECT_FALSE(fd_is_open(owned));
}

TEST(MessageIterUnixFd, IndexBeyondTheAttachedDescriptorsReadsAsMinusOne) {
  MessagePtr m;
  build_bad_fd_index(m);
  KestMessageIter iter;
  ASSERT_TRUE(kest_message_iter_init(m, &iter));
  int fd = 0;
  // This call has no way to return an error, so an index out of range shows as -1.
  // kest_message_get_args reports the same message through its error instead.
  kest_message_iter_get_basic(&iter, &fd);
  EXPECT_EQ(fd, -1);
}

// ---------------------------------------------------------------------------
// Argument checks and iterator validation.

struct CheckCase {
  const char *name;
  // Performs the misuse; returns whether the call reported failure (or
  // the failure value).
  std::function<bool(KestMessage *)> misuse;
  // Texts that must all appear in stderr. The pointers refer to literals or to the string
  // constants below, which live as long as the program.
  std::vector<const char *> reports;
};

class MessageIterChecks : public testing::TestWithParam<CheckCase> {};

// The message starts as a single int32 and must look the same after the misuse. A case that opens
// a container abandons it, and the body must then be back at its earlier bytes. The comparison is
// skipped for the case that locks the message.
TEST_P(MessageIterChecks, ReportAndChangeNothing) {
  const CheckCase &c = GetParam();
  MessagePtr m;
  ASSERT_TRUE(kest_message_append_args(m, KEST_TYPE_INT32, &k42, KEST_TYPE_INVALID));
  Bytes before = body_bytes(m);
  bool failed = false;
  std::string err = capture_stderr([&] { failed = c.misuse(m); });
  EXPECT_TRUE(failed);
  for (const char *report : c.reports)
    EXPECT_THAT(err, HasSubstr(report));
  if (m.m != nullptr && !m->locked) {
    EXPECT_EQ(signature_of(m), "i");
    EXPECT_EQ(body_bytes(m), before);
  }
}

std::string check(const char *condition) { return check_failure_text(condition); }

// Stable storage for the report texts of the table below.
const std::string kBoolCheck = check("*bool_p == 0 || *bool_p == 1");
// The texts repeat the library's conditions letter for letter, spaces included. When a condition
// is reworded there, the constant here has to follow.
const std::string kUtf8Check = check("_kest_check_is_valid_utf8 (*string_p)");
const std::string kPathCheck = check("_kest_check_is_valid_path (*string_p)");
const std::string kSigCheck = check("_kest_check_is_valid_signature (*string_p)");
const std::string kAppendCheck = check("_kest_message_iter_append_check (real)");
// Appending and reading have validity checks of their own. The writer and reader constants after
// these two concern the kind of iterator, which is checked separately.
const std::string kIterCheck = check("_kest_message_iter_check (real)");
const std::string kWriterCheck = check("real->iter_type == KEST_MESSAGE_ITER_TYPE_WRITER");
const std::string kReaderCheck = check("real->iter_type == KEST_MESSAGE_ITER_TYPE_READER");
const std::string kContainedCheck = check(
    "(type == KEST_TYPE_STRUCT && contained_signature == NULL) || (type == KEST_TYPE_DICT_ENTRY && "
    "contained_signature == NULL) || (type == KEST_TYPE_VARIANT && contained_signature != NULL) || (type == "
    "KEST_TYPE_ARRAY && contained_signature != NULL)");
const std::string kContainedValidCheck = check(
    "(type == KEST_TYPE_ARRAY && contained_signature && *contained_signature == KEST_DICT_ENTRY_BEGIN_CHAR) || "
    "(contained_signature == NULL || _kest_check_is_valid_signature (contained_signature))");
const std::string kBoolsCheck = check("(*bools)[i] == 0 || (*bools)[i] == 1");
const std::string kInArrayCheck = check("real->u.writer.container_type == KEST_TYPE_ARRAY");
const std::string kElementCheck = check("kest_message_iter_get_arg_type (iter) == KEST_TYPE_ARRAY");
const std::string kFixedCheck =
    check("(subtype == KEST_TYPE_INVALID) || (kest_type_is_fixed (subtype) && subtype != KEST_TYPE_UNIX_FD)");
const std::string kErrorSetCheck = check("(error) == NULL || !kest_error_is_set ((error))");
const std::string kArrayLimitCheck =
    check("n_elements <= KEST_MAXIMUM_ARRAY_LENGTH / _kest_type_get_alignment (element_type)");

// Returns true when the append was refused, not when it worked, since that is the result a misuse
// function has to give.
bool append_one(KestMessage *m, int type, const void *value) {
  KestMessageIter iter;
  kest_message_iter_init_append(m, &iter);
  return !kest_message_iter_append_basic(&iter, type, value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageIterChecks,
    testing::Values(
        CheckCase{"boolean_two",
                  [](KestMessage *m) {
                    // kest_bool_t can hold more than two values, but 0 and 1 are the ones allowed
                    // in a message.
                    kest_bool_t two = 2;
                    return append_one(m, KEST_TYPE_BOOLEAN, &two);
                  },
                  {kBoolCheck.c_str()}},
        CheckCase{"string_not_utf8",
                  [](KestMessage *m) {
                    // The byte 0xff does not occur in valid UTF-8, at any position.
                    const char *bad = "a\xff";
                    return append_one(m, KEST_TYPE_STRING, &bad);
                  },
                  {kUtf8Check.c_str()}},
        CheckCase{"bad_object_path",
                  [](KestMessage *m) {
                    // An object path has to begin with a slash.
                    const char *bad = "no/slash";
                    return append_one(m, KEST_TYPE_OBJECT_PATH, &bad);
                  },
                  {kPathCheck.c_str()}},
        CheckCase{"bad_signature",
                  [](KestMessage *m) {
                    // An array code without an element type after it is not a complete type.
                    const char *bad = "a";
                    return append_one(m, KEST_TYPE_SIGNATURE, &bad);
                  },
                  {kSigCheck.c_str()}},
        CheckCase{"append_to_locked_message",
                  [](KestMessage *m) {
                    // Locking marks the message as sent; appending afterwards has to be refused,
                    // since its contents are settled.
                    kest_message_lock(m);
                    return append_one(m, KEST_TYPE_INT32, &k42);
                  },
                  {"kest append iterator can't be used: message is locked (has already been sent)\n",
                   kAppendCheck.c_str()}},
        CheckCase{"null_iterator",
                  [](KestMessage *) { return kest_message_iter_get_arg_type(nullptr) == KEST_TYPE_INVALID; },
                  {"kest message iterator is NULL\n", kIterCheck.c_str()}},
        CheckCase{"never_initialised_iterator",
                  [](KestMessage *) {
                    // Zeroed memory gives the test a defined content that no init function has
                    // produced, where an uninitialised variable would hold arbitrary bytes.
                    KestMessageIter zeroed;
                    memset(&zeroed, 0, sizeof zeroed);
                    return !kest_message_iter_next(&zeroed);
                  },
                  {"kest message iterator looks uninitialized or corrupted\n", kIterCheck.c_str()}},
        CheckCase{"reader_after_byte_order_change",
                  [](KestMessage *m) {
                    KestMessageIter iter;
                    kest_message_iter_init(m, &iter);
                    // The iterator remembers the byte order it was created with. Changing that
                    // copy has the same effect on the comparison as converting the message under
                    // the iterator, without touching the message.
                    _kest_message_real_iter(&iter)->u.reader.byte_order =
                        KEST_HOST_BYTE_ORDER == KEST_LITTLE_ENDIAN ? KEST_BIG_ENDIAN : KEST_LITTLE_ENDIAN;
                    return kest_message_iter_get_arg_type(&iter) == KEST_TYPE_INVALID;
                  },
                  {"kest message changed byte order since iterator was created\n", kIterCheck.c_str()}},
        CheckCase{"reader_after_message_change",
                  [](KestMessage *m) {
                    KestMessageIter iter;
                    kest_message_iter_init(m, &iter);
                    // The iterator also keeps a stamp that has to agree with the message's.
                    // Altering it here stands for a modification of the message after the iterator
                    // was made.
                    _kest_message_real_iter(&iter)->changed_stamp = 5;
                    return kest_message_iter_get_arg_type(&iter) == KEST_TYPE_INVALID;
                  },
                  {"kest message iterator invalid because the message has been modified (or perhaps the iterator "
                   "is just uninitialized)\n",
                   kIterCheck.c_str()}},
        CheckCase{"reader_used_for_appending",
                  [](KestMessage *m) {
                    KestMessageIter iter;
                    kest_message_iter_init(m, &iter);
                    return !kest_message_iter_append_basic(&iter, KEST_TYPE_INT32, &k42);
                  },
                  {kWriterCheck.c_str()}},
        CheckCase{"writer_used_for_reading",
                  [](KestMessage *m) {
                    KestMessageIter iter;
                    kest_message_iter_init_append(m, &iter);
                    return !kest_message_iter_next(&iter);
                  },
                  {kReaderCheck.c_str()}},
        CheckCase{"struct_with_contained_signature",
                  [](KestMessage *m) {
                    KestMessageIter iter, sub;
                    kest_message_iter_init_append(m, &iter);
                    // The contents of a struct follow from what is appended to it, so a signature
                    // given in advance is refused. Variants and arrays are the opposite case and
                    // need one.
                    return !kest_message_iter_open_container(&iter, KEST_TYPE_STRUCT, "i", &sub);
                  },
                  {kContainedCheck.c_str()}},
        CheckCase{"variant_of_invalid_signature",
                  [](KestMessage *m) {
                    KestMessageIter iter, sub;
                    kest_message_iter_init_append(m, &iter);
                    // The signature opens a struct and does not close it, so it is not valid.
                    return !kest_message_iter_open_container(&iter, KEST_TYPE_VARIANT, "(", &sub);
                  },
                  {kContainedValidCheck.c_str()}},
        CheckCase{"fixed_array_with_boolean_two",
                  [](KestMessage *m) {
                    KestMessageIter iter, sub;
                    kest_message_iter_init_append(m, &iter);
                    if (!kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, "b", &sub))
                      return false;
                    // The two valid values come first, so the case passes only if the elements
                    // after the first are checked as well.
                    static const kest_bool_t bools[] = {1, 0, 2};
                    const kest_bool_t *bp = bools;
                    bool refused = !kest_message_iter_append_fixed_array(&sub, KEST_TYPE_BOOLEAN, &bp, 3);
                    // The array was opened and can no longer be completed, so it is abandoned.
                    // This restores the body, which the test compares afterwards.
                    kest_message_iter_abandon_container(&iter, &sub);
                    return refused;
                  },
                  {kBoolsCheck.c_str()}},
        CheckCase{"fixed_array_too_long",
                  [](KestMessage *m) {
                    KestMessageIter iter, sub;
                    kest_message_iter_init_append(m, &iter);
                    if (!kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, "t", &sub))
                      return false;
                    static const uint64_t one = 1;
                    const uint64_t *p = &one;
                    // The limit is a number of bytes, so eight-byte elements allow
                    // KEST_MAXIMUM_ARRAY_LENGTH / 8 of them, and this is one more. The refusal
                    // comes before the elements are read, which is why a single value can stand
                    // behind the pointer.
                    bool refused = !kest_message_iter_append_fixed_array(&sub, KEST_TYPE_UINT64, &p,
                                                                          KEST_MAXIMUM_ARRAY_LENGTH / 8 + 1);
                    kest_message_iter_abandon_container(&iter, &sub);
                    return refused;
                  },
                  {kArrayLimitCheck.c_str()}},
        CheckCase{"fixed_array_outside_an_array",
                  [](KestMessage *m) {
                    KestMessageIter iter;
                    kest_message_iter_init_append(m, &iter);
                    static const int32_t ints[] = {1};
                    const int32_t *ip = ints;
                    // The iterator is at the top level of the message. Elements can be appended in
                    // bulk once an array has been opened.
                    return !kest_message_iter_append_fixed_array(&iter, KEST_TYPE_INT32, &ip, 1);
                  },
                  {kInArrayCheck.c_str()}},
        CheckCase{"element_type_of_non_array",
                  [](KestMessage *m) {
                    KestMessageIter iter;
                    kest_message_iter_init(m, &iter);
                    return kest_message_iter_get_element_type(&iter) == KEST_TYPE_INVALID;
                  },
                  {kElementCheck.c_str()}},
        CheckCase{"fixed_array_read_over_strings",
                  [](KestMessage *) {
                    // Uses a message of its own, because the one supplied by the test holds just
                    // an int32. The test still verifies that the supplied message is unchanged.
                    MessagePtr other;
                    static const char *const strs[] = {"s"};
                    const char *const *sp = strs;
                    if (!kest_message_append_args(other, KEST_TYPE_ARRAY, KEST_TYPE_STRING, &sp, 1,
                                                  KEST_TYPE_INVALID))
                      return false;
                    KestMessageIter iter, sub;
                    kest_message_iter_init(other, &iter);
                    kest_message_iter_recurse(&iter, &sub);
                    // The pointer holds its own address and the count -3, two values the call
                    // would not produce. Finding both again proves that the outputs were left
                    // alone.
                    const void *p = &p;
                    int n = -3;
                    kest_message_iter_get_fixed_array(&sub, &p, &n);
                    return n == -3 && p == &p;
                  },
                  {kFixedCheck.c_str()}},
        CheckCase{"get_args_with_error_already_set",
                  [](KestMessage *m) {
                    KestError error = KEST_ERROR_INIT;
                    kest_set_error_const(&error, KEST_ERROR_FAILED, "first");
                    int32_t i = 0;
                    bool refused = !kest_message_get_args(m, &error, KEST_TYPE_INT32, &i, KEST_TYPE_INVALID);
                    // The earlier error must survive and the output must stay 0: the call is
                    // refused before it reads the message.
                    bool kept = kest_error_has_name(&error, KEST_ERROR_FAILED) && i == 0;
                    kest_error_free(&error);
                    return refused && kept;
                  },
                  {kErrorSetCheck.c_str()}}),
    [](const testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.name); });

TEST(MessageIterContainers, AbandoningLeavesTheHeaderSignatureAlone) {
  MessagePtr m;
  ASSERT_TRUE(kest_message_append_args(m, KEST_TYPE_INT32, &k42, KEST_TYPE_INVALID));
  KestMessageIter iter, st;
  kest_message_iter_init_append(m, &iter);
  ASSERT_TRUE(kest_message_iter_open_container(&iter, KEST_TYPE_STRUCT, nullptr, &st));
  // The struct's contents are in the body by now, while the header still says "i". Closing the
  // struct is what would add "(i)" to the signature.
  ASSERT_TRUE(kest_message_iter_append_basic(&st, KEST_TYPE_INT32, &k42));
  // Values inside an open container never rewrite the header.
  EXPECT_EQ(signature_of(m), "i");
  kest_message_iter_abandon_container(&iter, &st);
  EXPECT_EQ(signature_of(m), "i");
}

// A signature holds at most 255 type codes: the append that would make it
// longer fails and leaves the message as it was.
TEST(MessageIterContainers, SignatureLimitRefusesTheNextArgument) {
  MessagePtr m;
  KestMessageIter iter;
  kest_message_iter_init_append(m, &iter);
  for (int32_t i = 0; i < 255; ++i)
    ASSERT_TRUE(kest_message_iter_append_basic(&iter, KEST_TYPE_INT32, &i)) << i;
  Bytes before = body_bytes(m);
  int32_t one_more = 255;
  // The signature is full with 255 codes. The value itself would fit in the body, so the body
  // comparison below shows that a value written before the refusal does not stay there.
  EXPECT_FALSE(kest_message_iter_append_basic(&iter, KEST_TYPE_INT32, &one_more));
  EXPECT_EQ(signature_of(m), std::string(255, 'i'));
  EXPECT_EQ(body_bytes(m), before);
  KestMessageIter reader;
  ASSERT_TRUE(kest_message_iter_init(m, &reader));
  // Starts at 1 because the iterator already stands on the first argument. The loop counts the 254
  // steps that follow.
  int n = 1;
  while (kest_message_iter_next(&reader))
    ++n;
  EXPECT_EQ(n, 255);
}

// ---------------------------------------------------------------------------
// Allocation failures.

// Messages released by a run may sit in the message cache; shutting the
// library down empties it so that the live-block count compares.
void release(KestMessage *&m) {
  // Takes the pointer by reference and clears it, so that calling it twice is harmless. Null is
  // normal here: a run may have failed before there was a message.
  if (m != nullptr)
    kest_message_unref(m);
  m = nullptr;
  kest_shutdown();
}

// The header's descriptor count covers every descriptor attached.
void expect_fd_count_matches(KestMessage *m) {
  // A header without the field counts as 0, which is the right count for a message that has no
  // descriptors.
  uint32_t count = 0;
  bool present = _kest_header_get_field_basic(&m->header, KEST_HEADER_FIELD_UNIX_FDS, KEST_TYPE_UINT32, &count);
  EXPECT_EQ(present ? count : 0u, m->n_unix_fds);
}

TEST(MessageIterAllocFailure, TopLevelAppendLeavesTheMessageAsItWas) {
  struct Case {
    const char *name;
    int type;
    // The address of the value, as the append function expects it. For the strings that is the
    // address of the char pointer, hence the static pointer variables below.
    const void *value;
  };
  static const char *const text = "a string long enough to need room";
  static const char *const path = "/org/ostrel/Some/Path";
  static const char *const sig = "a{sa(iv)}";
  static const double dbl = 1.5;
  static const uint8_t byt = 3;
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Case cases[] = {{"string", KEST_TYPE_STRING, &text},  {"object_path", KEST_TYPE_OBJECT_PATH, &path},
                        {"signature", KEST_TYPE_SIGNATURE, &sig}, {"double", KEST_TYPE_DOUBLE, &dbl},
                        {"byte", KEST_TYPE_BYTE, &byt},           {"unix_fd", KEST_TYPE_UNIX_FD, &fd}};
  // Empties the message cache before the first run, so that blocks kept from earlier tests do not
  // disturb the comparison of live blocks.
  kest_shutdown();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KestMessage *m = nullptr;
    Bytes body_before;
    std::string sig_before;
    kest_test::AllocSweep sweep;
    // Builds the message anew each time, so an allocation in the setup can fail as well. Such a
    // run leaves m null, which tells check_unchanged that there is nothing to compare.
    sweep.run = [&] {
      m = new_signal();
      if (m == nullptr)
        return false;
      // An argument that is already there gives the failed append something to damage. With an
      // empty message a body that was wrongly cleared would look correct.
      const char *first = "first";
      if (!kest_message_append_args(m, KEST_TYPE_STRING, &first, KEST_TYPE_INVALID)) {
        kest_message_unref(m);
        m = nullptr;
        return false;
      }
      // The snapshot is taken after the first argument and before the append under test, so the
      // setup is not part of the comparison.
      body_before = body_bytes(m);
      sig_before = signature_of(m);
      KestMessageIter iter;
      kest_message_iter_init_append(m, &iter);
      // The conversion is needed because the lambda's other returns are bool and its return type
      // is deduced.
      return bool(kest_message_iter_append_basic(&iter, c.type, c.value));
    };
    sweep.check_unchanged = [&] {
      if (m == nullptr)
        return;
      EXPECT_EQ(signature_of(m), sig_before);
      EXPECT_EQ(body_bytes(m), body_before);
      // Matters for the descriptor case: the duplicate, the header's count and the body are
      // separate steps, and a failure between them must not leave the count and the list apart.
      expect_fd_count_matches(m);
    };
    sweep.cleanup = [&] { release(m); };
    // A result above 0 shows that there were allocations to fail. Otherwise the case would pass
    // without testing anything.
    EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  }
  close(fd);
}


// An array of fixed-size values appended by kest_message_append_args gets
// exactly the bytes and signature that opening the array, appending the
// values and closing it give, for every element size and every alignment
// of the body before it.
TEST(MessageAppendArgs, FixedArraysAreLaidOutAsThroughTheIterator) {
  // All bytes differ, so an element copied with the wrong size or from the wrong place is noticed.
  // The smaller types use the first part of these 24 bytes, and three 64-bit elements use all of
  // them.
  const uint64_t values[3] = {0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull};
  const void *values_p = values;
  // Booleans are left out because these patterns would fail their check for 0 or 1. Descriptors
  // cannot be appended as a fixed array.
  const int element_types[] = {KEST_TYPE_BYTE,   KEST_TYPE_INT16,  KEST_TYPE_UINT16, KEST_TYPE_INT32,
                               KEST_TYPE_UINT32, KEST_TYPE_INT64,  KEST_TYPE_UINT64, KEST_TYPE_DOUBLE};
  const char *const text = "abc";
  const uint8_t byte = 7;
  // What the body holds before the array: nothing, 1 byte, 8 bytes (a
  // string "abc"), and 13 bytes (a string and a byte).
  const std::function<bool(KestMessage *)> prefixes[] = {
      [](KestMessage *) { return true; },
      [&](KestMessage *m) { return bool(kest_message_append_args(m, KEST_TYPE_BYTE, &byte, KEST_TYPE_INVALID)); },
      [&](KestMessage *m) { return bool(kest_message_append_args(m, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID)); },
      [&](KestMessage *m) {
        return bool(kest_message_append_args(m, KEST_TYPE_STRING, &text, KEST_TYPE_BYTE, &byte, KEST_TYPE_INVALID));
      },
  };
  for (int type : element_types) {
    for (size_t p = 0; p < std::size(prefixes); ++p) {
      // A count of 0 covers the case in which the array consists of its length word and whatever
      // padding its element type needs.
      for (int n : {0, 1, 3}) {
        SCOPED_TRACE(testing::Message() << "type " << char(type) << " prefix " << p << " n " << n);
        // One message is built by the direct call and the other through an iterator. Both get the
        // same prefix, so a difference can come from the array alone.
        MessagePtr direct, iterated;
        ASSERT_TRUE(prefixes[p](direct));
        ASSERT_TRUE(prefixes[p](iterated));
        ASSERT_TRUE(kest_message_append_args(direct, KEST_TYPE_ARRAY, type, &values_p, n, KEST_TYPE_INVALID));
        KestMessageIter iter, array;
        kest_message_iter_init_append(iterated, &iter);
        // The type code has to be a zero-terminated string to serve as the contained signature.
        char contained[2] = {char(type), '\0'};
        ASSERT_TRUE(kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, contained, &array));
        ASSERT_TRUE(kest_message_iter_append_fixed_array(&array, type, &values_p, n));
        ASSERT_TRUE(kest_message_iter_close_container(&iter, &array));
        EXPECT_EQ(signature_of(direct), signature_of(iterated));
        // With the string prefix and one int64, the length word is at 8, four padding bytes follow
        // and the element is at 16. The length is 8, without the padding. With the byte prefix the
        // word is at 4 and the element directly at 8.
        EXPECT_EQ(body_bytes(direct), body_bytes(iterated));
        // An argument after the array lands where the iterator would put it.
        ASSERT_TRUE(kest_message_append_args(direct, KEST_TYPE_BYTE, &byte, KEST_TYPE_INVALID));
        ASSERT_TRUE(kest_message_append_args(iterated, KEST_TYPE_BYTE, &byte, KEST_TYPE_INVALID));
        EXPECT_EQ(body_bytes(direct), body_bytes(iterated));
      }
    }
  }
}

// An array that would make the signature longer than the longest allowed
// is refused, and the message keeps its signature and body.
TEST(MessageAppendArgs, FixedArrayBeyondTheLongestSignatureIsRefused) {
  MessagePtr m;
  const uint8_t byte = 1;
  // Leaves room for a single type code. The array needs two, "ay", and so is one over the limit.
  for (int i = 0; i < KEST_MAXIMUM_SIGNATURE_LENGTH - 1; ++i)
    ASSERT_TRUE(kest_message_append_args(m, KEST_TYPE_BYTE, &byte, KEST_TYPE_INVALID));
  std::string sig_before = signature_of(m);
  Bytes body_before = body_bytes(m);
  const uint8_t bytes[2] = {1, 2};
  const uint8_t *bytes_p = bytes;
  EXPECT_FALSE(kest_message_append_args(m, KEST_TYPE_ARRAY, KEST_TYPE_BYTE, &bytes_p, 2, KEST_TYPE_INVALID));
  EXPECT_EQ(signature_of(m), sig_before);
  EXPECT_EQ(body_bytes(m), body_before);
  // The last free place can still be used. This shows that the refused array left nothing behind
  // that counts against the signature.
  EXPECT_TRUE(kest_message_append_args(m, KEST_TYPE_BYTE, &byte, KEST_TYPE_INVALID));
}

// Whichever allocation fails while a fixed array is appended to a message
// that has arguments already, the append reports it and the message keeps
// its signature and body.
TEST(MessageIterAllocFailure, FixedArrayAppendLeavesTheMessageAsItWas) {
  // The string before the array ends at offset 10. The length word then goes to 12 and the 256
  // bytes of elements to 16, so the body must grow to 272 bytes.
  const int32_t values[64] = {};
  const int32_t *values_p = values;
  kest_shutdown();
  KestMessage *m = nullptr;
  Bytes body_before;
  std::string sig_before;
  kest_test::AllocSweep sweep;
  // Same plan as in the previous sweep: a null m after a failed run means that the setup did not
  // get through and there is nothing to compare.
  sweep.run = [&] {
    m = new_signal();
    if (m == nullptr)
      return false;
    const char *first = "first";
    if (!kest_message_append_args(m, KEST_TYPE_STRING, &first, KEST_TYPE_INVALID)) {
      kest_message_unref(m);
      m = nullptr;
      return false;
    }
    body_before = body_bytes(m);
    sig_before = signature_of(m);
    return bool(kest_message_append_args(m, KEST_TYPE_ARRAY, KEST_TYPE_INT32, &values_p, 64, KEST_TYPE_INVALID));
  };
  // Compares content and not capacity: the body may keep room it has gained, as long as its length
  // and its bytes are those from before.
  sweep.check_unchanged = [&] {
    if (m == nullptr)
      return;
    EXPECT_EQ(signature_of(m), sig_before);
    EXPECT_EQ(body_bytes(m), body_before);
  };
  sweep.cleanup = [&] { release(m); };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

// Whichever allocation fails while a descriptor is appended, the header's
// count covers every index in the body.  Headers of many lengths put the
// growth of the header at each step of the append.
TEST(MessageIterAllocFailure, DescriptorCountCoversTheBody) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  kest_shutdown();
  for (int path_len = 1; path_len <= 64; ++path_len) {
    SCOPED_TRACE(path_len);
    // Gives paths of 2 to 65 characters. The path is a header field, so its length shifts the
    // point at which adding the count or the signature makes the header outgrow its buffer.
    std::string path = "/" + std::string(size_t(path_len), 'p');
    KestMessage *m = nullptr;
    kest_test::AllocSweep sweep;
    sweep.run = [&] {
      m = kest_message_new_signal(path.c_str(), "x.y", "Z");
      if (m == nullptr)
        return false;
      KestMessageIter iter;
      kest_message_iter_init_append(m, &iter);
      return bool(kest_message_iter_append_basic(&iter, KEST_TYPE_UNIX_FD, &fd));
    };
    // The signal had no arguments, so after a failure the signature and the body must be empty
    // again. The count may differ from 0 as long as it agrees with the number of descriptors
    // attached.
    sweep.check_unchanged = [&] {
      if (m == nullptr)
        return;
      EXPECT_EQ(signature_of(m), "");
      EXPECT_TRUE(body_bytes(m).empty());
      expect_fd_count_matches(m);
    };
    sweep.cleanup = [&] { release(m); };
    EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  }
  close(fd);
}

// Builds a body with every kind of container and a descriptor, abandoning
// open containers when a step fails, as callers are told to.
bool append_everything(KestMessage *m, int fd) {
  KestMessageIter iter, array, entry, variant, st, inner;
  kest_message_iter_init_append(m, &iter);
  const char *key = "key";
  const char *s = "value";
  static const int32_t ints[] = {1, 2, 3, 4};
  const int32_t *ip = ints;
  if (!kest_message_iter_append_basic(&iter, KEST_TYPE_STRING, &s))
    return false;
  if (!kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, "{sv}", &array))
    return false;
  // When opening fails, the container itself is not open and must not be abandoned. Its parent is,
  // and has to be.
  if (!kest_message_iter_open_container(&array, KEST_TYPE_DICT_ENTRY, nullptr, &entry)) {
    kest_message_iter_abandon_container(&iter, &array);
    return false;
  }
  // If this is true the variant is open. If it is false, either the key or the opening of the
  // variant failed, and the entry is the innermost container left to abandon.
  bool ok = kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &key) &&
            kest_message_iter_open_container(&entry, KEST_TYPE_VARIANT, "(sai)", &variant);
  if (ok) {
    ok = kest_message_iter_open_container(&variant, KEST_TYPE_STRUCT, nullptr, &st);
    if (ok) {
      ok = kest_message_iter_append_basic(&st, KEST_TYPE_STRING, &s) &&
           kest_message_iter_open_container(&st, KEST_TYPE_ARRAY, "i", &inner);
      if (ok) {
        ok = kest_message_iter_append_fixed_array(&inner, KEST_TYPE_INT32, &ip, 4);
        // Abandoning returns nothing, so the comma expression supplies the false. The same pattern
        // follows for each level outwards: close while all went well, otherwise abandon. A failed
        // close ends that container too, and the level above it is then abandoned.
        ok = ok ? bool(kest_message_iter_close_container(&st, &inner))
                : (kest_message_iter_abandon_container(&st, &inner), false);
      }
      ok = ok ? bool(kest_message_iter_close_container(&variant, &st))
              : (kest_message_iter_abandon_container(&variant, &st), false);
    }
    ok = ok ? bool(kest_message_iter_close_container(&entry, &variant))
            : (kest_message_iter_abandon_container(&entry, &variant), false);
  }
  ok = ok ? bool(kest_message_iter_close_container(&array, &entry))
          : (kest_message_iter_abandon_container(&array, &entry), false);
  ok = ok ? bool(kest_message_iter_close_container(&iter, &array))
          : (kest_message_iter_abandon_container(&iter, &array), false);
  const char *const *no_strings = nullptr;
  // The short circuit keeps the remaining arguments from being appended after a failed dictionary.
  // The empty string array and the uint32 go through the other append function, so both ways are
  // mixed in one message.
  return ok && kest_message_iter_append_basic(&iter, KEST_TYPE_UNIX_FD, &fd) &&
         kest_message_append_args(m, KEST_TYPE_ARRAY, KEST_TYPE_STRING, &no_strings, 0, KEST_TYPE_UINT32,
                                  &ints[0], KEST_TYPE_INVALID);
}

TEST(MessageIterAllocFailure, FailedContainerAppendsLeaveAReleasableMessage) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  kest_shutdown();
  KestMessage *m = nullptr;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    m = new_signal();
    return m != nullptr && append_everything(m, fd);
  };
  // Each top-level argument went in completely or not at all: the header
  // describes exactly the body, which holds the first few arguments.
  sweep.check_unchanged = [&] {
    if (m == nullptr)
      return;
    std::string sig = signature_of(m);
    // Checks the bytes against the signature, which would reveal a half-written argument that the
    // signature alone does not show.
    EXPECT_EQ(kest_test::validate_body(sig, KEST_HOST_BYTE_ORDER, body_bytes(m)), KEST_VALID) << sig;
    // The signatures possible after 0 to 4 complete arguments. The full "sa{sv}hasu" is not among
    // them because it belongs to a run that succeeded, and this check is for those that failed.
    EXPECT_THAT((std::vector<std::string>{"", "s", "sa{sv}", "sa{sv}h", "sa{sv}has"}), testing::Contains(sig));
    expect_fd_count_matches(m);
  };
  sweep.cleanup = [&] { release(m); };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);

  // The successful run builds what it should.
  MessagePtr good;
  // Without failing allocations, to confirm that the sequence is valid from end to end and that
  // the sweep did not pass on a message that could not be built at all.
  ASSERT_TRUE(append_everything(good, fd));
  EXPECT_EQ(signature_of(good), "sa{sv}hasu");
  close(fd);
}

TEST(MessageIterAllocFailure, GetArgsStringArrayReportsNoMemory) {
  MessagePtr m;
  static const char *const strs[] = {"one", "two", "three"};
  const char *const *sp = strs;
  // Built before the sweep, so the allocations counted below are those of reading.
  ASSERT_TRUE(kest_message_append_args(m, KEST_TYPE_ARRAY, KEST_TYPE_STRING, &sp, 3, KEST_TYPE_INVALID));
  char **got = nullptr;
  int n = 0;
  KestError error = KEST_ERROR_INIT;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    bool ok = kest_message_get_args(m, &error, KEST_TYPE_ARRAY, KEST_TYPE_STRING, &got, &n, KEST_TYPE_INVALID);
    if (!ok) {
      // The name and the text must be there although memory has just run out.
      EXPECT_STREQ(error.name, KEST_ERROR_NO_MEMORY);
      EXPECT_STREQ(error.message, "Not enough memory");
    }
    return ok;
  };
  sweep.cleanup = [&] {
    // The next run passes the same error again, and one that is still set would be refused before
    // anything is read.
    kest_error_free(&error);
    kest_free_string_array(got);
    got = nullptr;
  };
  // One allocation for the array of pointers and one for each of the three strings. The exact
  // number also shows that reporting the failure allocates nothing.
  EXPECT_EQ(kest_test::run_alloc_sweep(sweep), 4);
}

TEST(MessageIterAllocFailure, GetSignatureGivesNullWhenOutOfMemory) {
  MessagePtr m;
  ASSERT_TRUE(kest_message_append_args(m, KEST_TYPE_INT32, &k42, KEST_TYPE_INVALID));
  KestMessageIter iter;
  ASSERT_TRUE(kest_message_iter_init(m, &iter));
  char *sig = nullptr;
  EXPECT_GT(kest_test::run_alloc_sweep(
                [&] {
                  // Null is the whole report, as there is no error argument. The iterator is not
                  // moved by the call, so one iterator serves all the runs.
                  sig = kest_message_iter_get_signature(&iter);
                  return sig != nullptr;
                },
                [&] {
                  kest_free(sig);
                  sig = nullptr;
                }),
            0);
}

}  // namespace
