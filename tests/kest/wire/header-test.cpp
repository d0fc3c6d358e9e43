// The message header: building, editing with the field cache, loading
// received headers, byte-order conversion.
#include "kest/wire/header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kest/foundation/fault-injection.h"
#include "kest/kest-protocol.h"
#include "kest/wire/marshal-basic.h"
#include "tests/kest/wire/wire-data.h"
#include "tests/support/alloc-sweep.h"

namespace {

using kest_test::HeapBytes;
using kest_test::WireBytes;
using Bytes = std::vector<uint8_t>;

// Returns a copy, so a result taken before an edit can be compared with the header afterwards. The
// length covers the whole header string, including the padding that fills it up to a multiple of
// 8.
Bytes header_bytes(const KestHeader &h) {
  const uint8_t *d = reinterpret_cast<const uint8_t *>(_kest_string_get_const_data(&h.data));
  return Bytes(d, d + _kest_string_get_length(&h.data));
}

// Tests compare this text instead of the byte vectors so that a failure prints readable bytes. The
// bar after every eighth byte marks the 8-byte boundaries to which header fields are aligned.
std::string hex(const Bytes &b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    // The separator goes before a byte, never after, so neither end of the text carries one. Byte
    // 8 is preceded by the bar, bytes 1 to 7 by a space.
    if (i > 0)
      out += (i % 8 == 0) ? " | " : " ";
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// One header field as the builder below marshals it.
struct Field {
  // A plain byte and not one of the named field constants, since the load cases also need codes
  // such as 0, 10 and 40.
  uint8_t code;
  std::string signature;  // of the variant
  std::string text;       // for "s", "o" and "g"
  // Also supplies the value for "y" and the single element for "ai" in build_header, which the
  // wrong-type and unknown-field cases use.
  uint32_t number = 0;    // for "u"
};

// The signature is chosen by the caller and not derived from the code, so a field can be given a
// wrong type on purpose: code 1 with "s" makes a path that is a string.
Field text_field(uint8_t code, const std::string &sig, const std::string &text) { return {code, sig, text, 0}; }
Field number_field(uint8_t code, uint32_t number) { return {code, "u", "", number}; }

// Describes a header before it is marshalled. The defaults give a method call that lacks only its
// fields, so a case changes just what it is about. The serial is 7 because loading refuses 0;
// tests that compare with a newly created header set it to 0, the value such a header has.
struct HeaderLayout {
  // An int with no restriction to the two known orders, so that a case can put another character
  // into the first byte.
  int byte_order = KEST_LITTLE_ENDIAN;
  uint8_t type = KEST_MESSAGE_TYPE_METHOD_CALL;
  uint8_t flags = 0;
  uint8_t version = 1;
  uint32_t body_len = 0;
  uint32_t serial = 7;
  std::vector<Field> fields;
  // Fills only the padding after the last field. The gaps between fields stay NUL, so a case that
  // sets this has one well-defined defect.
  uint8_t padding_filler = 0;
};

// Marshals a header by hand, independently of the code under test.
Bytes build_header(const HeaderLayout &layout, int *fields_len = nullptr) {
  // The builder for the expected bytes. Create and edit tests compare the header with its result,
  // and the load tests use it as input.
  WireBytes b(layout.byte_order);
  b.byte(uint8_t(layout.byte_order)).byte(layout.type).byte(layout.flags).byte(layout.version);
  // The last zero holds the place of the field array length at offset 12. The real value is known
  // only after the fields have been written, and is filled in below.
  b.u32(layout.body_len).u32(layout.serial).u32(0);
  for (const Field &f : layout.fields) {
    // Each field is a struct and begins at a multiple of 8. The padding is written before a field
    // and not after it, so the last field is not followed by any and the array length comes out
    // right.
    b.pad(8).byte(f.code).sig(f.signature);
    if (f.signature == "s" || f.signature == "o")
      b.str(f.text);
    else if (f.signature == "g")
      b.sig(f.text);
    else if (f.signature == "u")
      b.u32(f.number);
    else if (f.signature == "ai")
      b.u32(4).u32(f.number);
    else if (f.signature == "y")
      b.byte(uint8_t(f.number));
    else
      ADD_FAILURE() << "builder cannot marshal " << f.signature;
  }
  // The length excludes the 16 bytes in front of the fields and has to be taken before the final
  // padding. With the path "/a" and the member "b" the data is 42 bytes long here, so the length
  // is 26.
  b.set_u32(12, uint32_t(b.size() - 16));
  if (fields_len != nullptr)
    *fields_len = int(b.size() - 16);
  // The header as a whole ends at a multiple of 8, and these bytes belong to no field: 42 bytes
  // become 48 while the array length stays 26.
  b.pad(8, layout.padding_filler);
  return b.data;
}

// Gives each test an initialised, empty header and releases it afterwards. The tests build or load
// into it, edit it, and compare its bytes with an independently marshalled layout.
class Header : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_kest_header_init(&h)); }
  void TearDown() override { _kest_header_free(&h); }

  // Adds to an empty header: tests that call it more than once reinitialise h in between. A null
  // argument leaves that field out. The assertion sits in a helper, so a failure ends only the
  // helper and the calling test carries on, marked as failed.
  void create(int order, int type, const char *destination, const char *path, const char *interface,
              const char *member, const char *error_name) {
    ASSERT_TRUE(_kest_header_create(&h, order, type, destination, path, interface, member, error_name));
  }

  // Suited only to fields whose value is a string, path or signature, because the result is stored
  // in a char pointer; a numeric field needs a uint32_t instead. Returning a std::string copies
  // the text, so it stays valid when a later edit moves the header's storage.
  std::string get_string(int field) {
    const char *s = nullptr;
    // Takes the expected type from the library's own table, so callers name just the field. The
    // field number is used directly as the index and has to be within the table.
    int type = _kest_header_field_types[field].type;
    if (!_kest_header_get_field_basic(&h, field, type, &s))
      return "<absent>";
    return s;
  }

  KestHeader h;
};

TEST_F(Header, MethodCallBytesInBothOrders) {
  // No serial and no body length have been set, so both are zero in the bytes below.
  create(KEST_LITTLE_ENDIAN, KEST_MESSAGE_TYPE_METHOD_CALL, nullptr, "/a", nullptr, "b", nullptr);
  const Bytes little = {
      0x6c, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // order, type, flags, version, body length
      0x00, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x00, 0x00,  // serial, field array length 26
      0x01, 0x01, 0x6f, 0x00, 0x02, 0x00, 0x00, 0x00,  // PATH, "o", length 2
      0x2f, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // "/a", padding
      0x03, 0x01, 0x73, 0x00, 0x01, 0x00, 0x00, 0x00,  // MEMBER, "s", length 1
      0x62, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // "b", header padding
  };
  EXPECT_EQ(hex(header_bytes(h)), hex(little));
  // 16 bytes of fixed part plus 26 of fields make 42; the next multiple of 8 is 48, which leaves
  // 6.
  EXPECT_EQ(h.padding, 6u);

  // Empties the header so that the second create starts from nothing, as the first did.
  _kest_header_reinit(&h);
  create(KEST_BIG_ENDIAN, KEST_MESSAGE_TYPE_METHOD_CALL, nullptr, "/a", nullptr, "b", nullptr);
  // The same message with the same layout. Only the order byte and the bytes within each 32-bit
  // number differ; texts, signatures and padding stay where they are.
  const Bytes big = {
      0x42, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1a,
      0x01, 0x01, 0x6f, 0x00, 0x00, 0x00, 0x00, 0x02, 0x2f, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x03, 0x01, 0x73, 0x00, 0x00, 0x00, 0x00, 0x01, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  EXPECT_EQ(hex(header_bytes(h)), hex(big));
}

// The order on the wire is path, destination, interface, member, error name. It matches neither
// the order of the arguments nor the numeric codes, which run 1, 6, 2, 3, 4 here, so it has to be
// kept explicitly.
TEST_F(Header, CreateWritesFieldsInFixedOrder) {
  for (int order : {KEST_LITTLE_ENDIAN, KEST_BIG_ENDIAN}) {
    _kest_header_reinit(&h);
    // All five texts are given, including some an error does not need, so that every possible
    // position in the order is covered.
    create(order, KEST_MESSAGE_TYPE_ERROR, "org.dest", "/p/q", "org.iface", "Member", "org.Error.Name");
    HeaderLayout layout;
    layout.byte_order = order;
    layout.type = KEST_MESSAGE_TYPE_ERROR;
    layout.serial = 0;
    layout.fields = {text_field(1, "o", "/p/q"), text_field(6, "s", "org.dest"), text_field(2, "s", "org.iface"),
                   text_field(3, "s", "Member"), text_field(4, "s", "org.Error.Name")};
    EXPECT_EQ(hex(header_bytes(h)), hex(build_header(layout)));
    EXPECT_EQ(_kest_header_get_byte_order(&h), order);
    EXPECT_EQ(_kest_header_get_message_type(&h), KEST_MESSAGE_TYPE_ERROR);
    EXPECT_EQ(get_string(KEST_HEADER_FIELD_PATH), "/p/q");
    EXPECT_EQ(get_string(KEST_HEADER_FIELD_ERROR_NAME), "org.Error.Name");
    // The sender is not among the arguments of create, and asking for it must report an absent
    // field rather than an empty text.
    EXPECT_EQ(get_string(KEST_HEADER_FIELD_SENDER), "<absent>");
  }
}

TEST_F(Header, FixedPartAccessors) {
  create(KEST_BIG_ENDIAN, KEST_MESSAGE_TYPE_SIGNAL, nullptr, "/", "a.b", "c", nullptr);
  // Every byte of the serial and of the body length is different, so a wrong byte order or a swap
  // of the two numbers shows up in the comparison.
  _kest_header_set_serial(&h, 0x01020304);
  _kest_header_update_lengths(&h, 0x0a0b0c0d);
  _kest_header_toggle_flag(&h, KEST_HEADER_FLAG_NO_AUTO_START, true);
  _kest_header_toggle_flag(&h, 0x80, true);
  EXPECT_EQ(_kest_header_get_serial(&h), 0x01020304u);
  Bytes b = header_bytes(h);
  // Only the first 12 bytes are compared, which leaves out the field array length. The flags byte
  // 0x82 combines the unnamed 0x80 with the no-auto-start bit 0x02, showing that setting one flag
  // keeps the other.
  EXPECT_EQ(hex(Bytes(b.begin(), b.begin() + 12)), hex({0x42, 0x04, 0x82, 0x01, 0x0a, 0x0b, 0x0c, 0x0d, 0x01, 0x02,
                                                        0x03, 0x04}));
  EXPECT_TRUE(_kest_header_get_flag(&h, KEST_HEADER_FLAG_NO_AUTO_START));
  EXPECT_FALSE(_kest_header_get_flag(&h, KEST_HEADER_FLAG_NO_REPLY_EXPECTED));
  _kest_header_toggle_flag(&h, KEST_HEADER_FLAG_NO_AUTO_START, false);
  EXPECT_FALSE(_kest_header_get_flag(&h, KEST_HEADER_FLAG_NO_AUTO_START));
  // Clearing one bit must leave the rest of the flags byte alone, including a bit that has no
  // named constant.
  EXPECT_TRUE(_kest_header_get_flag(&h, 0x80));
}

TEST_F(Header, SetFieldRemarshalsFollowingFields) {
  for (int order : {KEST_LITTLE_ENDIAN, KEST_BIG_ENDIAN}) {
    SCOPED_TRACE(char(order));
    // Replacing the destination by longer and shorter names gives the same
    // bytes as building the header with that name in the first place.
    for (const char *name : {"org.example.AMuchLongerDestinationName", "x.y", "a.bc"}) {
      // Starts over for each name so that every replacement is made on the same header, with "a.b"
      // as the destination.
      _kest_header_reinit(&h);
      create(order, KEST_MESSAGE_TYPE_METHOD_CALL, "a.b", "/a", nullptr, "b", nullptr);
      // The value is passed by address, for strings the address of the char pointer. The
      // destination is the second of three fields and its text begins at offset 40. With "a.bc"
      // the text and NUL end at 45 and the member stays at 48; the 38-character name ends at 79
      // and pushes the member to 80.
      ASSERT_TRUE(_kest_header_set_field_basic(&h, KEST_HEADER_FIELD_DESTINATION, KEST_TYPE_STRING, &name));
      KestHeader expected;
      ASSERT_TRUE(_kest_header_init(&expected));
      ASSERT_TRUE(_kest_header_create(&expected, order, KEST_MESSAGE_TYPE_METHOD_CALL, name, "/a", nullptr, "b",
                                      nullptr));
      EXPECT_EQ(hex(header_bytes(h)), hex(header_bytes(expected))) << name;
      // The padding is kept in a separate field beside the bytes, so equal bytes alone would not
      // prove that it was updated.
      EXPECT_EQ(h.padding, expected.padding);
      // Looks up a field behind the edited one, whose position may have changed.
      EXPECT_EQ(get_string(KEST_HEADER_FIELD_MEMBER), "b");
      EXPECT_EQ(get_string(KEST_HEADER_FIELD_DESTINATION), name);
      _kest_header_free(&expected);
    }

    // An absent field is appended at the end.
    _kest_header_reinit(&h);
    create(order, KEST_MESSAGE_TYPE_METHOD_CALL, nullptr, "/a", nullptr, "b", nullptr);
    const char *dest = "org.example.Dest";
    const char *sig = "a{sv}";
    uint32_t serial = 99;
    // The three calls append in the order they are made, so the expected layout lists codes 6, 5
    // and 8 after the path and the member, not sorted by code.
    ASSERT_TRUE(_kest_header_set_field_basic(&h, KEST_HEADER_FIELD_DESTINATION, KEST_TYPE_STRING, &dest));
    ASSERT_TRUE(_kest_header_set_field_basic(&h, KEST_HEADER_FIELD_REPLY_SERIAL, KEST_TYPE_UINT32, &serial));
    ASSERT_TRUE(_kest_header_set_field_basic(&h, KEST_HEADER_FIELD_SIGNATURE, KEST_TYPE_SIGNATURE, &sig));
    HeaderLayout layout;
    layout.byte_order = order;
    layout.serial = 0;
    layout.fields = {text_field(1, "o", "/a"), text_field(3, "s", "b"), text_field(6, "s", dest), number_field(5, 99),
                   text_field(8, "g", sig)};
    EXPECT_EQ(hex(header_bytes(h)), hex(build_header(layout)));

    // A fixed-size value is overwritten in place.
    serial = 0xdeadbeef;
    ASSERT_TRUE(_kest_header_set_field_basic(&h, KEST_HEADER_FIELD_REPLY_SERIAL, KEST_TYPE_UINT32, &serial));
    // Index 3 is the reply serial: path, member and destination come before it. The layout is
    // changed in step with the header, so one comparison covers the edited value and everything
    // around it.
    layout.fields[3].number = 0xdeadbeef;
    EXPECT_EQ(hex(header_bytes(h)), hex(build_header(layout)));
    // A signature changing length moves nothing after it out of alignment.
    sig = "";
    // The signature is the last field, so shortening it from five characters to none changes only
    // the array length and the padding at the end of the header.
    ASSERT_TRUE(_kest_header_set_field_basic(&h, KEST_HEADER_FIELD_SIGNATURE, KEST_TYPE_SIGNATURE, &sig));
    layout.fields[4].text = "";
    EXPECT_EQ(hex(header_bytes(h)), hex(build_header(layout)));
  }
}

TEST_F(Header, CacheFollowsSetAndDelete) {
  create(KEST_LITTLE_ENDIAN, KEST_MESSAGE_TYPE_METHOD_CALL, "a.b", "/a", "i.f", "m", nullptr);
  // Reads a field before the edit so that a position has already been looked up. Otherwise the
  // lookups after the edit could succeed simply by searching the header anew.
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_INTERFACE), "i.f");
  const char *longer = "interface.name.that.is.longer";
  // The destination is written second, after the path and before the interface and the member, so
  // the path keeps its place while the other two move.
  ASSERT_TRUE(_kest_header_set_field_basic(&h, KEST_HEADER_FIELD_DESTINATION, KEST_TYPE_STRING, &longer));
  // Every field after the edited one moved; the cache must know.
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_PATH), "/a");
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_DESTINATION), longer);
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_INTERFACE), "i.f");
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_MEMBER), "m");

  const KestString *str = nullptr;
  int pos = -1;
  // The raw form hands out the string and the offset of the value instead of a converted value.
  ASSERT_TRUE(_kest_header_get_field_raw(&h, KEST_HEADER_FIELD_MEMBER, &str, &pos));
  EXPECT_EQ(str, &h.data);
  // A string value starts with its 32-bit length, which is aligned to 4. The offset therefore
  // points at the length, and the text follows 4 bytes later, as the next two checks confirm.
  EXPECT_EQ(pos % 4, 0);
  EXPECT_EQ(_kest_marshal_read_uint32(str, pos, KEST_LITTLE_ENDIAN, nullptr), 1u);
  EXPECT_EQ(_kest_string_get_byte(str, pos + 4), 'm');

  // Removing the destination moves the interface and the member back down, so the positions found
  // by the lookups above must not be used again.
  ASSERT_TRUE(_kest_header_delete_field(&h, KEST_HEADER_FIELD_DESTINATION));
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_DESTINATION), "<absent>");
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_INTERFACE), "i.f");
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_MEMBER), "m");
  EXPECT_FALSE(_kest_header_get_field_raw(&h, KEST_HEADER_FIELD_DESTINATION, &str, &pos));
}

TEST_F(Header, DeleteField) {
  for (int order : {KEST_LITTLE_ENDIAN, KEST_BIG_ENDIAN}) {
    _kest_header_reinit(&h);
    create(order, KEST_MESSAGE_TYPE_METHOD_CALL, nullptr, "/a", nullptr, "b", nullptr);
    Bytes before = header_bytes(h);
    EXPECT_TRUE(_kest_header_delete_field(&h, KEST_HEADER_FIELD_SENDER));
    // Deleting an absent field counts as success and must not touch a single byte.
    EXPECT_EQ(hex(header_bytes(h)), hex(before));

    // The member moves down to offset 16 and the padding is recomputed.
    EXPECT_TRUE(_kest_header_delete_field(&h, KEST_HEADER_FIELD_PATH));
    HeaderLayout layout;
    layout.byte_order = order;
    layout.serial = 0;
    layout.fields = {text_field(3, "s", "b")};
    EXPECT_EQ(hex(header_bytes(h)), hex(build_header(layout)));
    EXPECT_EQ(get_string(KEST_HEADER_FIELD_PATH), "<absent>");
    EXPECT_EQ(get_string(KEST_HEADER_FIELD_MEMBER), "b");

    EXPECT_TRUE(_kest_header_delete_field(&h, KEST_HEADER_FIELD_MEMBER));
    // Without any field the header is just its 16-byte fixed part, already a multiple of 8, so no
    // padding follows.
    layout.fields.clear();
    EXPECT_EQ(hex(header_bytes(h)), hex(build_header(layout)));
  }
}

TEST_F(Header, CopyResetsSerial) {
  create(KEST_LITTLE_ENDIAN, KEST_MESSAGE_TYPE_METHOD_CALL, nullptr, "/a", nullptr, "b", nullptr);
  _kest_header_set_serial(&h, 5);
  // Looks up the member before copying, so that the copy is made from a header whose cache has
  // been used.
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_MEMBER), "b");
  KestHeader copy;
  ASSERT_TRUE(_kest_header_copy(&h, &copy));
  // The copy starts with serial 0, as a new header does, and the source keeps its own. A caller
  // that wants an identical header has to set the serial again.
  EXPECT_EQ(_kest_header_get_serial(&copy), 0u);
  EXPECT_EQ(_kest_header_get_serial(&h), 5u);
  _kest_header_set_serial(&copy, 5);
  // With the serials made equal, every other byte must match, so the serial is all that the copy
  // changed.
  EXPECT_EQ(hex(header_bytes(copy)), hex(header_bytes(h)));
  const char *member = nullptr;
  ASSERT_TRUE(_kest_header_get_field_basic(&copy, KEST_HEADER_FIELD_MEMBER, KEST_TYPE_STRING, &member));
  // Strings point into the copy, not the original.
  EXPECT_GE(member, _kest_string_get_const_data(&copy.data));
  // Together with the check above this places the pointer within [data, data + length) of the
  // copy. A cached position works for both headers, but the address has to come from the copy's
  // own storage.
  EXPECT_LT(member, _kest_string_get_const_data(&copy.data) + _kest_string_get_length(&copy.data));
  _kest_header_free(&copy);
}

// Inspects and loads received bytes; returns the first defect.
KestValidity load(KestHeader *header, const Bytes &bytes, int max_len = KEST_MAXIMUM_MESSAGE_LENGTH) {
  // This buffer is released when the function returns, while the tests go on reading the header.
  // They therefore depend on the header holding its own bytes after a load.
  HeapBytes heap(bytes);
  KestValidity validity = KEST_VALIDITY_UNKNOWN;
  int order = 0, fields_len = 0, header_len = 0, body_len = 0;
  // First step: reads the order and the lengths from the fixed part and tells whether the whole
  // message is there. The second step takes these results as arguments, so the two calls cannot be
  // exchanged.
  bool complete = _kest_header_have_message_untrusted(max_len, &validity, &order, &fields_len, &header_len,
                                                      &body_len, &heap.str, 0, heap.len);
  // The validity is examined before the completeness. A message with a defect also reports that it
  // is not complete, and would otherwise be taken for one still waiting for data.
  if (validity != KEST_VALID)
    return validity;
  if (!complete)
    return KEST_VALID_BUT_INCOMPLETE;
  bool ok = _kest_header_load(header, KEST_VALIDATION_MODE_DATA_IS_UNTRUSTED, &validity, order, fields_len,
                              header_len, body_len, &heap.str, 0, heap.len);
  // The return value and the validity have to tell the same story on every path, running out of
  // memory included.
  EXPECT_EQ(ok, validity == KEST_VALID);
  if (!ok) {
    // Checked only for failures of the second step; a defect found by the inspection returns
    // earlier, before the header is involved.
    EXPECT_EQ(_kest_string_get_length(&header->data), 0) << "a failed load leaves the header empty";
  }
  return validity;
}

// One row of the load table: a layout to marshal and the first defect to be reported.
// LoadReportsEachDefect runs it in both byte orders.
struct LoadCase {
  const char *name;
  HeaderLayout layout;
  KestValidity expected;
};

// Relies on the default type of HeaderLayout, which is the method call; for other types there is
// of_type.
HeaderLayout call(std::vector<Field> fields) {
  HeaderLayout s;
  s.fields = std::move(fields);
  return s;
}
// Takes the type as a plain number so that cases can also use 0, which is refused, and 7, which is
// accepted though it has no requirements on fields.
HeaderLayout of_type(uint8_t type, std::vector<Field> fields) {
  HeaderLayout s;
  s.type = type;
  s.fields = std::move(fields);
  return s;
}
// Applies a change to a copy of the layout and returns it, so a case can be written as one
// expression: a valid call in which a lambda alters a single value.
template <typename F>
HeaderLayout with(HeaderLayout s, F change) {
  change(s);
  return s;
}

// n fields of an unknown code, then the given ones.
std::vector<Field> after_unknown(int n, std::vector<Field> fields) {
  std::vector<Field> all(size_t(n), number_field(40, 7));
  // The given fields go behind the unknown ones, so with 15 or more of those the interesting
  // fields sit late in the array, where a check covering only the first entries would miss them.
  all.insert(all.end(), fields.begin(), fields.end());
  return all;
}

// The path and the member are the least a method call needs; with the interface added they also
// satisfy a signal. Cases leave one out or replace it to produce a defect.
const Field kPath = text_field(1, "o", "/a");
const Field kMember = text_field(3, "s", "b");
const Field kInterface = text_field(2, "s", "a.b");

// The expected codes fix the order of the checks. The fixed part and the header padding come
// first, then the structure of all fields, then each field's meaning. So a syntactically bad
// member followed by a destination that is not UTF-8 reports the UTF-8 defect. Among the fields
// the earlier one wins: a bad interface before a good one reports the bad name, in reverse order
// the second appearance is the defect.
std::vector<LoadCase> load_cases() {
  // The reserved local names are matched as a whole, hence the rows with a longer interface and a
  // deeper path that are valid. The rows with 14 and 15 unknown fields have 16 and 17 fields in
  // total, on either side of the number the layout check lists.
  return {
      {"method call", call({kPath, kMember}), KEST_VALID},
      {"big-endian method call", with(call({kPath, kMember}), [](HeaderLayout &s) { s.byte_order = KEST_BIG_ENDIAN; }),
       KEST_VALID},
      {"all fields",
       call({kPath, kInterface, kMember, text_field(4, "s", "e.r"), number_field(5, 3), text_field(6, "s", ":1.2"),
             text_field(7, "s", "a.b"), text_field(8, "g", "a{sv}"), number_field(9, 0)}),
       KEST_VALID},
      {"bad byte order", with(call({kPath, kMember}), [](HeaderLayout &s) { s.byte_order = 'x'; }),
       KEST_INVALID_BAD_BYTE_ORDER},
      {"version 2", with(call({kPath, kMember}), [](HeaderLayout &s) { s.version = 2; }),
       KEST_INVALID_BAD_PROTOCOL_VERSION},
      {"serial 0", with(call({kPath, kMember}), [](HeaderLayout &s) { s.serial = 0; }), KEST_INVALID_BAD_SERIAL},
      {"type 0", of_type(0, {}), KEST_INVALID_BAD_MESSAGE_TYPE},
      {"type 7 without fields", of_type(7, {}), KEST_VALID},
      {"unknown flags", with(call({kPath, kMember}), [](HeaderLayout &s) { s.flags = 0xfc; }), KEST_VALID},
      {"field code 10 ignored", call({kPath, {10, "ai", "", 5}, kMember}), KEST_VALID},
      {"field code 0", call({kPath, kMember, {0, "y", "", 1}}), KEST_INVALID_HEADER_FIELD_CODE},
      {"interface twice", call({kPath, kInterface, kMember, kInterface}), KEST_INVALID_HEADER_FIELD_APPEARS_TWICE},
      {"path as a string", call({text_field(1, "s", "/a"), kMember}), KEST_INVALID_HEADER_FIELD_HAS_WRONG_TYPE},
      {"reply serial as an array", of_type(2, {{5, "ai", "", 1}}), KEST_INVALID_HEADER_FIELD_HAS_WRONG_TYPE},
      {"local interface", of_type(4, {kPath, text_field(2, "s", "org.ostrel.Kest.Local"), kMember}),
       KEST_INVALID_USES_LOCAL_INTERFACE},
      {"longer than the local interface", of_type(4, {kPath, text_field(2, "s", "org.ostrel.Kest.Local.X"), kMember}),
       KEST_VALID},
      {"local path", call({text_field(1, "o", "/org/ostrel/Kest/Local"), kMember}), KEST_INVALID_USES_LOCAL_PATH},
      {"below the local path", call({text_field(1, "o", "/org/ostrel/Kest/Local/x"), kMember}), KEST_VALID},
      {"bad path syntax", call({text_field(1, "o", "/a/"), kMember}), KEST_INVALID_BAD_PATH},
      {"bad destination", call({kPath, kMember, text_field(6, "s", "a")}), KEST_INVALID_BAD_DESTINATION},
      {"bad sender", call({kPath, kMember, text_field(7, "s", ":1.")}), KEST_INVALID_BAD_SENDER},
      {"bad interface", call({kPath, text_field(2, "s", "a"), kMember}), KEST_INVALID_BAD_INTERFACE},
      {"bad member", call({kPath, text_field(3, "s", "a.b")}), KEST_INVALID_BAD_MEMBER},
      {"bad interface, then a good one", call({kPath, text_field(2, "s", "a"), kInterface, kMember}),
       KEST_INVALID_BAD_INTERFACE},
      {"good interface, then a bad one", call({kPath, kInterface, text_field(2, "s", "a"), kMember}),
       KEST_INVALID_HEADER_FIELD_APPEARS_TWICE},
      {"member in UTF-8 beyond ASCII", call({kPath, text_field(3, "s", "b\xc3\xa9")}), KEST_INVALID_BAD_MEMBER},
      {"member not in UTF-8", call({kPath, text_field(3, "s", "b\xff")}), KEST_INVALID_BAD_UTF8_IN_STRING},
      {"bad member before a destination not in UTF-8",
       call({kPath, text_field(3, "s", "a.b"), text_field(6, "s", "\xff")}), KEST_INVALID_BAD_UTF8_IN_STRING},
      {"bad error name", of_type(3, {text_field(4, "s", "e"), number_field(5, 1)}), KEST_INVALID_BAD_ERROR_NAME},
      {"bad signature field", call({kPath, kMember, text_field(8, "g", "()")}), KEST_INVALID_STRUCT_HAS_NO_FIELDS},
      {"reply serial 0", of_type(2, {number_field(5, 0)}), KEST_INVALID_BAD_SERIAL},
      {"call without path", call({kMember}), KEST_INVALID_MISSING_PATH},
      {"call without member", call({kPath}), KEST_INVALID_MISSING_MEMBER},
      {"signal without interface", of_type(4, {kPath, kMember}), KEST_INVALID_MISSING_INTERFACE},
      {"signal without anything", of_type(4, {}), KEST_INVALID_MISSING_INTERFACE},
      {"error without name", of_type(3, {number_field(5, 1)}), KEST_INVALID_MISSING_ERROR_NAME},
      {"error without reply serial", of_type(3, {text_field(4, "s", "e.r")}), KEST_INVALID_MISSING_REPLY_SERIAL},
      {"return without reply serial", of_type(2, {}), KEST_INVALID_MISSING_REPLY_SERIAL},
      {"return", of_type(2, {number_field(5, 1)}), KEST_VALID},
      {"padding not NUL", with(call({kPath, kMember}), [](HeaderLayout &s) { s.padding_filler = 1; }),
       KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL},
      // A bad field is reported only after the fixed part and the padding.
      {"bad member, padding not NUL",
       with(call({kPath, text_field(3, "s", "a.b")}), [](HeaderLayout &s) { s.padding_filler = 1; }),
       KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL},
      {"interface twice, type 0", of_type(0, {kPath, kInterface, kMember, kInterface}),
       KEST_INVALID_BAD_MESSAGE_TYPE},
      {"bad member, version 2", with(call({kPath, text_field(3, "s", "a.b")}), [](HeaderLayout &s) { s.version = 2; }),
       KEST_INVALID_BAD_PROTOCOL_VERSION},
      {"field code 0, serial 0", with(call({kPath, kMember, number_field(0, 1)}), [](HeaderLayout &s) { s.serial = 0; }),
       KEST_INVALID_BAD_SERIAL},
      // Headers with more fields than the layout check lists, or exactly
      // as many: every field is checked either way.
      {"14 unknown fields, path, member", call(after_unknown(14, {kPath, kMember})), KEST_VALID},
      {"15 unknown fields, path, member", call(after_unknown(15, {kPath, kMember})), KEST_VALID},
      {"20 unknown fields, path twice", call(after_unknown(20, {kPath, kPath, kMember})),
       KEST_INVALID_HEADER_FIELD_APPEARS_TWICE},
      {"14 unknown fields, path, member twice", call(after_unknown(14, {kPath, kMember, kMember})),
       KEST_INVALID_HEADER_FIELD_APPEARS_TWICE},
      {"20 unknown fields, field code 0", call(after_unknown(20, {kPath, kMember, number_field(0, 1)})),
       KEST_INVALID_HEADER_FIELD_CODE},
      {"20 unknown fields, bad member", call(after_unknown(20, {kPath, text_field(3, "s", "a.b")})),
       KEST_INVALID_BAD_MEMBER},
      {"20 unknown fields, no member", call(after_unknown(20, {kPath})), KEST_INVALID_MISSING_MEMBER},
      {"20 unknown fields, path as a string", call(after_unknown(20, {text_field(1, "s", "/a"), kMember})),
       KEST_INVALID_HEADER_FIELD_HAS_WRONG_TYPE},
  };
}

TEST_F(Header, LoadReportsEachDefect) {
  for (const LoadCase &c : load_cases()) {
    for (int swap = 0; swap < 2; ++swap) {
      HeaderLayout layout = c.layout;
      // The second pass exchanges the two known orders and leaves any other value as it is, so the
      // case with the bad order byte keeps its defect in both passes.
      if (swap)
        layout.byte_order = layout.byte_order == KEST_LITTLE_ENDIAN ? KEST_BIG_ENDIAN
                          : layout.byte_order == KEST_BIG_ENDIAN  ? KEST_LITTLE_ENDIAN
                                                                : layout.byte_order;
      SCOPED_TRACE(testing::Message() << c.name << " in order " << char(layout.byte_order));
      // A case that loads successfully leaves its fields in h, and the next one has to start
      // empty.
      _kest_header_reinit(&h);
      int fields_len = 0;
      Bytes bytes = build_header(layout, &fields_len);
      EXPECT_EQ(load(&h, bytes), c.expected);
      if (c.expected == KEST_VALID) {
        // The messages have no body, so the loaded header must equal the input from the first byte
        // to the last.
        EXPECT_EQ(hex(header_bytes(h)), hex(bytes));
        // What remains after the 16 fixed bytes and the field array is padding. For a path "/a"
        // and a member "b" that is 48 - 16 - 26 = 6.
        EXPECT_EQ(h.padding, uint32_t(bytes.size()) - 16 - uint32_t(fields_len));
      }
    }
  }
}

// A byte that is not NUL anywhere in the padding between two fields is
// found, whatever the padding's length, in both byte orders.
TEST_F(Header, LoadFindsEachNonNulByteOfTheFieldPadding) {
  for (int order : {KEST_LITTLE_ENDIAN, KEST_BIG_ENDIAN}) {
    // Path lengths 1 to 8 let the value end at offsets 26 to 33, which gives gaps of 6, 5, 4, 3,
    // 2, 1, 0 and 7 bytes: every length the padding can have.
    for (int path_len = 1; path_len <= 8; ++path_len) {
      HeaderLayout layout = call({text_field(1, "o", "/" + std::string(size_t(path_len - 1), 'p')), kMember});
      layout.byte_order = order;
      Bytes bytes = build_header(layout);
      // 16 bytes of fixed part, then 8 for the field code, the three-byte signature and the length
      // word, then the path and its NUL. A length of 2 ends at 27.
      int value_end = 16 + 8 + path_len + 1;
      // Rounds up to the next multiple of 8, where the member field begins: 27 becomes 32, and 32
      // stays 32.
      int member_start = (value_end + 7) / 8 * 8;
      SCOPED_TRACE(testing::Message() << "order " << char(order) << " path length " << path_len);
      _kest_header_reinit(&h);
      // The unchanged bytes must load first, so that a defect found below can be due only to the
      // one altered byte.
      EXPECT_EQ(load(&h, bytes), KEST_VALID);
      // Covers each padding byte in turn. For path length 7 the value ends exactly on the
      // boundary, and the loop does nothing.
      for (int i = value_end; i < member_start; ++i) {
        Bytes bad = bytes;
        bad[size_t(i)] = 0x80;
        _kest_header_reinit(&h);
        EXPECT_EQ(load(&h, bad), KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL) << "byte " << i;
      }
    }
  }
}

TEST_F(Header, LoadedFieldsAreCached) {
  // The unknown field with code 10 stands between known ones, so the lookups below show that it is
  // stepped over without disturbing the positions of the fields behind it.
  HeaderLayout layout = call({kPath, {10, "ai", "", 5}, kInterface, kMember, number_field(9, 3)});
  Bytes bytes = build_header(layout);
  ASSERT_EQ(load(&h, bytes), KEST_VALID);
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_PATH), "/a");
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_INTERFACE), "a.b");
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_MEMBER), "b");
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_DESTINATION), "<absent>");
  uint32_t fds = 0;
  ASSERT_TRUE(_kest_header_get_field_basic(&h, KEST_HEADER_FIELD_UNIX_FDS, KEST_TYPE_UINT32, &fds));
  EXPECT_EQ(fds, 3u);
  // Edits after loading keep the unknown field and the alignment of
  // everything after the edited field.
  const char *member = "Longer_member";
  ASSERT_TRUE(_kest_header_set_field_basic(&h, KEST_HEADER_FIELD_MEMBER, KEST_TYPE_STRING, &member));
  // Index 3 because the unknown field counts as an entry of the layout too.
  layout.fields[3].text = member;
  EXPECT_EQ(hex(header_bytes(h)), hex(build_header(layout)));
  // With their NUL these paths end at offsets 30, 31, 32 and 26, so the next field stays at 32
  // each time and only the padding in front of it varies, from none to 6 bytes. The edits build on
  // one another; the header is not reset between them.
  for (const char *path : {"/a/bc", "/a/bcd", "/a/bcde", "/"}) {
    ASSERT_TRUE(_kest_header_set_field_basic(&h, KEST_HEADER_FIELD_PATH, KEST_TYPE_OBJECT_PATH, &path));
    layout.fields[0].text = path;
    EXPECT_EQ(hex(header_bytes(h)), hex(build_header(layout))) << path;
  }
  ASSERT_TRUE(_kest_header_delete_field(&h, KEST_HEADER_FIELD_PATH));
  // Mirrors the deletion in the layout. The path was the first entry, so every remaining field
  // moves.
  layout.fields.erase(layout.fields.begin());
  EXPECT_EQ(hex(header_bytes(h)), hex(build_header(layout)));
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_INTERFACE), "a.b");
}

TEST_F(Header, TrustedLoadChecksNothing) {
  HeaderLayout layout = call({kMember});  // no path: invalid if checked
  int fields_len = 0;
  Bytes bytes = build_header(layout, &fields_len);
  HeapBytes heap(bytes);
  KestValidity validity = KEST_VALIDITY_UNKNOWN;
  // The lengths normally found by the inspection are supplied by the test. There is no body, so
  // the header length is the size of all the bytes and the body length is 0.
  ASSERT_TRUE(_kest_header_load(&h, KEST_VALIDATION_MODE_WE_TRUST_THIS_DATA_ABSOLUTELY, &validity,
                                KEST_LITTLE_ENDIAN, fields_len, int(bytes.size()), 0, &heap.str, 0, heap.len));
  EXPECT_EQ(validity, KEST_VALID);
  // The member takes 4 bytes for code and signature, 4 for the length and 2 for "b" with its NUL.
  EXPECT_EQ(fields_len, 10);
  // Even in this mode the padding is worked out from the lengths: 16 + 10 = 26, and the next
  // multiple of 8 is 32.
  EXPECT_EQ(h.padding, 6u);
  EXPECT_EQ(get_string(KEST_HEADER_FIELD_MEMBER), "b");
}

// Tests the inspection step alone, with just the 16 fixed bytes as data. The lengths claimed in
// them are judged although the fields and the body are not there.
TEST(HeaderInspection, LengthLimits) {
  struct Case {
    const char *name;
    // Unsigned 32-bit, like the number in the header, so a row can claim 0xfffffff8.
    uint32_t fields_len;
    uint32_t body_len;
    int max;
    KestValidity expected;
    // True only for the row without fields and body, where the 16 bytes given are the entire
    // message. Elsewhere the lengths may be valid while the data is still to come.
    bool complete;
  };
  // 16 + 26 rounds to a header of 48 bytes.
  const Case cases[] = {
      {"fits exactly", 26, 52, 100, KEST_VALID, false},
      {"one byte too long", 26, 53, 100, KEST_INVALID_MESSAGE_TOO_LONG, false},
      {"fields array longer than the maximum", 101, 0, 100, KEST_INVALID_INSANE_FIELDS_ARRAY_LENGTH, false},
      {"body longer than the maximum", 0, 101, 100, KEST_INVALID_INSANE_BODY_LENGTH, false},
      {"huge lengths do not wrap", 0xfffffff8, 0xfffffff8, 0x7fffffff, KEST_INVALID_INSANE_FIELDS_ARRAY_LENGTH, false},
      {"default maximum", 26, KEST_MAXIMUM_MESSAGE_LENGTH - 48, KEST_MAXIMUM_MESSAGE_LENGTH, KEST_VALID, false},
      {"default maximum plus one", 26, KEST_MAXIMUM_MESSAGE_LENGTH - 47, KEST_MAXIMUM_MESSAGE_LENGTH,
       KEST_INVALID_MESSAGE_TOO_LONG, false},
      {"whole message present", 0, 0, 100, KEST_VALID, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int order : {KEST_LITTLE_ENDIAN, KEST_BIG_ENDIAN}) {
      WireBytes b(order);
      b.byte(uint8_t(order)).byte(1).byte(0).byte(1).u32(c.body_len).u32(1).u32(c.fields_len);
      HeapBytes heap(b.data);
      KestValidity validity = KEST_VALIDITY_UNKNOWN;
      // The -1 values cannot come from a valid header, so a result that was not written fails the
      // comparisons below. The first row shows the sum against the limit: 48 + 52 = 100 fits, and
      // 53 is one too many.
      int got_order = 0, fields_len = -1, header_len = -1, body_len = -1;
      bool complete = _kest_header_have_message_untrusted(c.max, &validity, &got_order, &fields_len, &header_len,
                                                          &body_len, &heap.str, 0, heap.len);
      EXPECT_EQ(validity, c.expected);
      EXPECT_EQ(complete, c.complete);
      // The lengths are compared only for valid headers; for a defect the test expects nothing of
      // these outputs.
      if (c.expected == KEST_VALID) {
        EXPECT_EQ(got_order, order);
        EXPECT_EQ(uint32_t(fields_len), c.fields_len);
        // Adding 7 before the integer division rounds up: (16 + 26 + 7) / 8 * 8 is 48.
        EXPECT_EQ(header_len, int((16 + c.fields_len + 7) / 8 * 8));
        EXPECT_EQ(uint32_t(body_len), c.body_len);
      }
    }
  }
}

// Converts a header holding strings, a number and a signature and compares it with one built in
// the other order from the start, then converts it back.
TEST_F(Header, ByteSwapRoundTrip) {
  create(KEST_LITTLE_ENDIAN, KEST_MESSAGE_TYPE_ERROR, ":1.7", "/p", "a.b", "m", "e.r");
  uint32_t serial = 0x11223344;
  const char *sig = "a(ii)";
  ASSERT_TRUE(_kest_header_set_field_basic(&h, KEST_HEADER_FIELD_REPLY_SERIAL, KEST_TYPE_UINT32, &serial));
  ASSERT_TRUE(_kest_header_set_field_basic(&h, KEST_HEADER_FIELD_SIGNATURE, KEST_TYPE_SIGNATURE, &sig));
  _kest_header_set_serial(&h, 0x55667788);
  _kest_header_update_lengths(&h, 12);
  Bytes little = header_bytes(h);

  KestHeader big;
  ASSERT_TRUE(_kest_header_init(&big));
  // Built with the same calls in the same sequence as the first header. Appended fields keep the
  // order of the calls, so any other sequence would give different bytes.
  ASSERT_TRUE(_kest_header_create(&big, KEST_BIG_ENDIAN, KEST_MESSAGE_TYPE_ERROR, ":1.7", "/p", "a.b", "m", "e.r"));
  ASSERT_TRUE(_kest_header_set_field_basic(&big, KEST_HEADER_FIELD_REPLY_SERIAL, KEST_TYPE_UINT32, &serial));
  ASSERT_TRUE(_kest_header_set_field_basic(&big, KEST_HEADER_FIELD_SIGNATURE, KEST_TYPE_SIGNATURE, &sig));
  _kest_header_set_serial(&big, 0x55667788);
  _kest_header_update_lengths(&big, 12);

  _kest_header_byteswap(&h, KEST_BIG_ENDIAN);
  EXPECT_EQ(hex(header_bytes(h)), hex(header_bytes(big)));
  // The accessors read with the header's current order, so the values must be unchanged although
  // their bytes are now reversed.
  EXPECT_EQ(_kest_header_get_serial(&h), 0x55667788u);
  uint32_t got = 0;
  ASSERT_TRUE(_kest_header_get_field_basic(&h, KEST_HEADER_FIELD_REPLY_SERIAL, KEST_TYPE_UINT32, &got));
  EXPECT_EQ(got, serial);
  _kest_header_byteswap(&h, KEST_LITTLE_ENDIAN);
  // Compared with the bytes saved before the first conversion, which shows that converting twice
  // loses nothing.
  EXPECT_EQ(hex(header_bytes(h)), hex(little));
  // Converting to the order it already has changes nothing.
  _kest_header_byteswap(&h, KEST_LITTLE_ENDIAN);
  EXPECT_EQ(hex(header_bytes(h)), hex(little));
  _kest_header_free(&big);
}

// Allocation failures in every edit leave the header's bytes as they were.
class HeaderAllocSweep : public Header {
 protected:
  void SetUp() override {
    if (!kest_fault_injection_enabled)
      GTEST_SKIP() << "no allocation-failure injection";
    Header::SetUp();
  }

  // Runs one edit under allocation failures. The three functions handed over do the edit, check
  // the header after a failure, and put the starting state back, so that each attempt begins with
  // the same bytes in storage of exactly the needed size.
  void sweep(const std::function<bool()> &edit) {
    // Exactly-sized storage, so that every growth needs an allocation.
    ASSERT_TRUE(_kest_string_compact(&h.data, 0));
    Bytes before = header_bytes(h);
    // Kept separately because the copy made below has serial 0 and could not give it back.
    uint32_t serial = _kest_header_get_serial(&h);
    KestHeader saved;
    ASSERT_TRUE(_kest_header_copy(&h, &saved));
    kest_test::AllocSweep s;
    s.run = edit;
    s.check_unchanged = [&] {
      EXPECT_EQ(hex(header_bytes(h)), hex(before));
      // Looks at the byte just behind the contents: a failed edit must leave the terminating NUL
      // in place too, which comparing the contents would not show.
      EXPECT_EQ(_kest_string_get_byte(&h.data, _kest_string_get_length(&h.data)), 0);
    };
    s.cleanup = [&] {
      // Back to the starting point, in exactly-sized storage again.
      _kest_string_set_length(&h.data, 0);
      // Runs after the length has been set to 0, so the saved bytes replace the contents instead
      // of being added to them.
      ASSERT_TRUE(_kest_string_copy(&saved.data, 0, &h.data, 0));
      _kest_header_set_serial(&h, serial);
      // The contents were replaced behind the header's back, so every position cached during the
      // edit may be wrong. Marking them unknown, up to and including the last field code, makes
      // the next lookup search again.
      for (int i = 0; i <= KEST_HEADER_FIELD_LAST; ++i)
        h.fields[i].value_pos = KEST_HEADER_FIELD_VALUE_UNKNOWN;
      // The padding count is stored beside the bytes and is not restored by copying the string.
      h.padding = saved.padding;
      _kest_string_compact(&h.data, 0);
    };
    EXPECT_GT(kest_test::run_alloc_sweep(s), 0);
    _kest_header_free(&saved);
  }
};

TEST_F(HeaderAllocSweep, Create) {
  kest_test::AllocSweep s;
  s.run = [&] {
    return _kest_header_create(&h, KEST_LITTLE_ENDIAN, KEST_MESSAGE_TYPE_METHOD_CALL, "org.d", "/p/q", "a.b",
                               "Member", nullptr);
  };
  // Creation starts from an empty header, so after a failure nothing may remain of the fields
  // already written.
  s.check_unchanged = [&] { EXPECT_EQ(_kest_string_get_length(&h.data), 0); };
  // Empties the header and trims its storage again, since room left from an earlier attempt could
  // let the next one get by without allocating.
  s.cleanup = [&] {
    _kest_header_reinit(&h);
    _kest_string_compact(&h.data, 0);
  };
  // Brings the first attempt to the same starting point that the cleanup creates for the later
  // ones.
  ASSERT_TRUE(_kest_string_compact(&h.data, 0));
  EXPECT_GT(kest_test::run_alloc_sweep(s), 0);
}

TEST_F(HeaderAllocSweep, SetAndDelete) {
  // Writes four fields in the order path, destination, interface, member, so the edits below hit
  // the first, a middle and the last one.
  create(KEST_BIG_ENDIAN, KEST_MESSAGE_TYPE_METHOD_CALL, "a.b", "/a", "i.f", "m", nullptr);
  _kest_header_set_serial(&h, 3);
  const char *longer = "org.example.a.much.longer.destination";
  const char *shorter = "x.y";
  const char *sender = ":1.99";
  uint32_t fds = 2;
  sweep([&] { return _kest_header_set_field_basic(&h, KEST_HEADER_FIELD_DESTINATION, KEST_TYPE_STRING, &longer); });
  // The new name has as many characters as "a.b", so this covers a replacement that leaves the
  // size of the header unchanged.
  sweep([&] { return _kest_header_set_field_basic(&h, KEST_HEADER_FIELD_DESTINATION, KEST_TYPE_STRING, &shorter); });
  // Neither the sender nor the descriptor count of the next call is present yet, so both edits
  // append a field, one with a string and one with a fixed-size value.
  sweep([&] { return _kest_header_set_field_basic(&h, KEST_HEADER_FIELD_SENDER, KEST_TYPE_STRING, &sender); });
  sweep([&] { return _kest_header_set_field_basic(&h, KEST_HEADER_FIELD_UNIX_FDS, KEST_TYPE_UINT32, &fds); });
  // Deleting the first field moves all the others, whereas the member deleted next is the last and
  // has nothing behind it.
  sweep([&] { return _kest_header_delete_field(&h, KEST_HEADER_FIELD_PATH); });
  sweep([&] { return _kest_header_delete_field(&h, KEST_HEADER_FIELD_MEMBER); });
}

TEST_F(HeaderAllocSweep, LoadReportsOutOfMemory) {
  Bytes bytes = build_header(call({kPath, kMember}));
  ASSERT_TRUE(_kest_string_compact(&h.data, 0));
  kest_test::AllocSweep s;
  // Anything but KEST_VALID counts as a failed attempt. The input is valid, so out of memory is
  // the only reason left for one.
  s.run = [&] { return load(&h, bytes) == KEST_VALID; };
  // A load interrupted by a failed allocation must leave no partial header behind, the same rule
  // that load itself checks for defects.
  s.check_unchanged = [&] { EXPECT_EQ(_kest_string_get_length(&h.data), 0); };
  s.cleanup = [&] {
    _kest_header_reinit(&h);
    _kest_string_compact(&h.data, 0);
  };
  kest_test::run_alloc_sweep(s);
}

}  // namespace
