// Signature grammar, value checks against a signature, and name rules.
#include "kest/wire/validate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kest/wire/header.h"
#include "kest/kest-protocol.h"
#include "kest/wire/marshal-recursive.h"
#include "kest/foundation/string-buffer.h"
#include "tests/kest/wire/wire-data.h"

namespace {

using kest_test::validate_body;
using kest_test::validate_signature;
using kest_test::WireBytes;

// Joins n copies of s, so repeat("(", 3) gives "(((". Zero or a negative n gives an empty string.
std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// n nested structs around an int32.
std::string nested_structs(int n) { return repeat("(", n) + "i" + repeat(")", n); }
// n nested dict entries, each the value of the one outside it.
std::string nested_dict_entries(int n) { return repeat("a{s", n) + "v" + repeat("}", n); }

// The expected code is the first defect reported, which matters for signatures that break several
// rules at once.
struct SignatureCase {
  std::string signature;
  KestValidity expected;
};

// Adds no state of its own; it only gives the parameterized test its SignatureCase.
class SignatureGrammar : public testing::TestWithParam<SignatureCase> {};

// Checks each signature through two entry points: one names the defect, the other answers yes or
// no for a range. They must agree, so the second answer is derived from the expected code.
TEST_P(SignatureGrammar, ReportsFirstDefect) {
  const SignatureCase &c = GetParam();
  EXPECT_EQ(validate_signature(c.signature), c.expected) << "signature '" << c.signature << "'";
  KestString str;
  // The length is passed explicitly so that the row "i\0i" arrives with all three bytes. Measured
  // up to its NUL it would be just "i", which is valid.
  _kest_string_init_const_len(&str, c.signature.data(), int(c.signature.size()));
  EXPECT_EQ(_kest_validate_signature(&str, 0, int(c.signature.size())), c.expected == KEST_VALID);
}

// The limits are tested from both sides: 32 nested arrays, structs or dict entries pass and 33
// fail, 255 bytes pass and 256 fail. The last row has 200 + 56 = 256 brackets, is unbalanced and
// nests too deeply, yet its length is what gets reported. In "a{i(ss}s)" the '}' arrives while the
// struct is the innermost open container, so it closes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignatureGrammar,
    testing::Values(
        SignatureCase{"", KEST_VALID}, SignatureCase{"ybnqiuxtdhsogv", KEST_VALID},
        SignatureCase{"a{sv}", KEST_VALID}, SignatureCase{"(ii)(s)", KEST_VALID},
        SignatureCase{"aai", KEST_VALID}, SignatureCase{"a(a{s(ii)})", KEST_VALID},
        SignatureCase{"a{sa{sv}}", KEST_VALID}, SignatureCase{"aa{yv}", KEST_VALID},
        SignatureCase{"a{vs}", KEST_INVALID_DICT_KEY_MUST_BE_BASIC_TYPE},
        SignatureCase{"a{(i)s}", KEST_INVALID_DICT_KEY_MUST_BE_BASIC_TYPE},
        SignatureCase{"a{ais}", KEST_INVALID_DICT_KEY_MUST_BE_BASIC_TYPE},
        SignatureCase{"{ss}", KEST_INVALID_DICT_ENTRY_NOT_INSIDE_ARRAY},
        SignatureCase{"(i{ss})", KEST_INVALID_DICT_ENTRY_NOT_INSIDE_ARRAY},
        SignatureCase{"()", KEST_INVALID_STRUCT_HAS_NO_FIELDS},
        SignatureCase{"(i", KEST_INVALID_STRUCT_STARTED_BUT_NOT_ENDED},
        SignatureCase{"i)", KEST_INVALID_STRUCT_ENDED_BUT_NOT_STARTED},
        SignatureCase{"(i))", KEST_INVALID_STRUCT_ENDED_BUT_NOT_STARTED},
        SignatureCase{"a", KEST_INVALID_MISSING_ARRAY_ELEMENT_TYPE},
        SignatureCase{"aa", KEST_INVALID_MISSING_ARRAY_ELEMENT_TYPE},
        SignatureCase{"(a)", KEST_INVALID_MISSING_ARRAY_ELEMENT_TYPE},
        SignatureCase{"a{sa}", KEST_INVALID_MISSING_ARRAY_ELEMENT_TYPE},
        SignatureCase{"a{s}", KEST_INVALID_DICT_ENTRY_HAS_ONLY_ONE_FIELD},
        SignatureCase{"a{sss}", KEST_INVALID_DICT_ENTRY_HAS_TOO_MANY_FIELDS},
        SignatureCase{"a{}", KEST_INVALID_DICT_ENTRY_HAS_NO_FIELDS},
        SignatureCase{"a{si", KEST_INVALID_DICT_ENTRY_STARTED_BUT_NOT_ENDED},
        SignatureCase{"s}", KEST_INVALID_DICT_ENTRY_ENDED_BUT_NOT_STARTED},
        // Brackets must close in the order they were opened.
        SignatureCase{"a{i(ss}s)", KEST_INVALID_DICT_ENTRY_ENDED_BUT_NOT_STARTED},
        SignatureCase{"(a{i)}", KEST_INVALID_STRUCT_ENDED_BUT_NOT_STARTED},
        SignatureCase{"r", KEST_INVALID_UNKNOWN_TYPECODE}, SignatureCase{"e", KEST_INVALID_UNKNOWN_TYPECODE},
        SignatureCase{"iz", KEST_INVALID_UNKNOWN_TYPECODE},
        SignatureCase{std::string("i\0i", 3), KEST_INVALID_UNKNOWN_TYPECODE},
        SignatureCase{repeat("a", 32) + "i", KEST_VALID},
        SignatureCase{repeat("a", 33) + "i", KEST_INVALID_EXCEEDED_MAXIMUM_ARRAY_RECURSION},
        // Arrays of basic types only: each run of array codes counts alone.
        SignatureCase{"ia", KEST_INVALID_MISSING_ARRAY_ELEMENT_TYPE}, SignatureCase{"avai", KEST_VALID},
        SignatureCase{repeat("a", 32) + "i" + repeat("a", 32) + "s", KEST_VALID},
        SignatureCase{"s" + repeat("a", 33) + "i", KEST_INVALID_EXCEEDED_MAXIMUM_ARRAY_RECURSION},
        SignatureCase{repeat("a", 33) + "(i)", KEST_INVALID_EXCEEDED_MAXIMUM_ARRAY_RECURSION},
        // Arrays separated by a struct start counting again.
        SignatureCase{repeat("a", 32) + "(" + repeat("a", 32) + "i)", KEST_VALID},
        SignatureCase{nested_structs(32), KEST_VALID},
        SignatureCase{nested_structs(33), KEST_INVALID_EXCEEDED_MAXIMUM_STRUCT_RECURSION},
        SignatureCase{nested_dict_entries(32), KEST_VALID},
        SignatureCase{nested_dict_entries(33), KEST_INVALID_EXCEEDED_MAXIMUM_DICT_ENTRY_RECURSION},
        SignatureCase{repeat("i", 255), KEST_VALID},
        SignatureCase{repeat("i", 256), KEST_INVALID_SIGNATURE_TOO_LONG},
        SignatureCase{repeat("(", 200) + repeat(")", 56), KEST_INVALID_SIGNATURE_TOO_LONG}));

// A range must lie wholly inside the string, whatever the characters in it are.
TEST(SignatureRange, RangeBeyondTheStringIsInvalid) {
  KestString str;
  _kest_string_init_const(&str, "ii");
  // The string has two bytes. Start 1 with length 1 ends at 2 and fits; length 2 would end at 3.
  // Start 3 is already past the end, so even an empty range there is refused.
  EXPECT_TRUE(_kest_validate_signature(&str, 1, 1));
  EXPECT_FALSE(_kest_validate_signature(&str, 1, 2));
  EXPECT_FALSE(_kest_validate_signature(&str, 3, 0));
  // The NUL-terminated form accepts a null pointer and answers false.
  EXPECT_FALSE(_kest_check_is_valid_signature(nullptr));
  EXPECT_TRUE(_kest_check_is_valid_signature("a{sv}"));
  EXPECT_FALSE(_kest_check_is_valid_signature(repeat("y", 300).c_str()));
}

// One body with the signature it is checked against. The byte order is not a separate field,
// because `bytes` carries the one it was built with.
struct BodyCase {
  const char *name;
  std::string signature;
  WireBytes bytes;
  KestValidity expected;
};

// Starting points for chained builders. The number writers align themselves: le().byte(1).u32(9)
// is 8 bytes, with three bytes of padding after the first. An explicit pad() is needed where a row
// wants other fill bytes, or padding with no number after it.
WireBytes le() { return WireBytes(KEST_LITTLE_ENDIAN); }
WireBytes be() { return WireBytes(KEST_BIG_ENDIAN); }

// n variants, one inside the other, around a byte.
WireBytes nested_variants(int n) {
  // Each level costs three bytes (length 1, the code, a NUL) and needs no padding, since a
  // signature and a byte align to 1. For n = 3 the body is sig "v", sig "v", sig "y", then 7.
  WireBytes b = le();
  // One level fewer than n, because the outermost variant comes from the body's own signature "v"
  // and the innermost one holds "y".
  for (int i = 0; i < n - 1; ++i)
    b.sig("v");
  b.sig("y").byte(7);
  return b;
}

// Works on its own copy, so the argument passed in stays whole. The body must not be empty, as
// pop_back on an empty vector is undefined.
WireBytes without_last_byte(WireBytes b) {
  b.data.pop_back();
  return b;
}

// Each row isolates one defect, or puts two together to fix which is reported first. Two values in
// a variant win over the second one being missing, but a bad first value wins over both. In the
// last row, nesting depth wins over the missing innermost byte.
std::vector<BodyCase> body_cases() {
  // Array lengths count from the first element and leave out the padding before it. The valid "as"
  // row has 4+2+1 bytes for "ab", 1 of padding and 4+1+1 for "c", which makes 14. The "a{sv}"
  // entry runs from offset 8 to 24, hence 16. In "a(i)" a length of 6 ends at offset 14, while the
  // second struct would start at 16. In the high-byte boolean the first byte is zero, so all four
  // must be looked at.
  std::vector<BodyCase> cases = {
      {"byte", "y", le().byte(1), KEST_VALID},
      {"boolean one", "b", be().u32(1), KEST_VALID},
      {"boolean two", "b", le().u32(2), KEST_INVALID_BOOLEAN_NOT_ZERO_OR_ONE},
      {"boolean two big-endian", "b", be().u32(2), KEST_INVALID_BOOLEAN_NOT_ZERO_OR_ONE},
      {"boolean high byte set", "b", le().u32(0x01000000), KEST_INVALID_BOOLEAN_NOT_ZERO_OR_ONE},
      {"no data", "i", le(), KEST_INVALID_NOT_ENOUGH_DATA},
      {"int32 truncated", "i", le().byte(1).byte(0).byte(0), KEST_INVALID_NOT_ENOUGH_DATA},
      {"int64 truncated after padding", "yx", le().byte(1).pad(8).u32(0), KEST_INVALID_NOT_ENOUGH_DATA},
      {"padding not NUL", "yi", le().byte(1).pad(4, 0xff).u32(5), KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL},
      {"padding only", "yi", le().byte(1).pad(4), KEST_INVALID_NOT_ENOUGH_DATA},
      {"too much data", "y", le().byte(1).byte(2), KEST_INVALID_TOO_MUCH_DATA},
      {"empty signature with data", "", le().byte(0), KEST_INVALID_TOO_MUCH_DATA},
      {"int16 uint16 double", "nqd", be().u16(1).u16(2).u64(0x3ff0000000000000ull), KEST_VALID},
      {"string", "s", le().str("ab"), KEST_VALID},
      {"string without NUL at the end", "s", le().u32(2).raw("ab"), KEST_INVALID_NOT_ENOUGH_DATA},
      {"string with a non-NUL terminator", "s", le().u32(2).raw("ab").byte(1), KEST_INVALID_STRING_MISSING_NUL},
      {"string length past the end", "s", le().u32(100).raw("ab").byte(0), KEST_INVALID_LENGTH_OUT_OF_BOUNDS},
      {"string length word truncated", "ys", le().byte(0).pad(4).byte(1), KEST_INVALID_NOT_ENOUGH_DATA},
      {"string with embedded NUL", "s", le().str(std::string("a\0b", 3)), KEST_INVALID_BAD_UTF8_IN_STRING},
      {"string with over-long UTF-8", "s", le().str("\xc0\x80"), KEST_INVALID_BAD_UTF8_IN_STRING},
      {"string with a surrogate", "s", le().str("\xed\xa0\x80"), KEST_INVALID_BAD_UTF8_IN_STRING},
      {"string with truncated UTF-8", "s", le().str("a\xe2\x82"), KEST_INVALID_BAD_UTF8_IN_STRING},
      {"string with valid UTF-8", "s", le().str("\xe2\x82\xac\xf0\x9f\x98\x80"), KEST_VALID},
      {"object path", "o", le().str("/a/b_c"), KEST_VALID},
      {"bad object path", "o", le().str("/a/"), KEST_INVALID_BAD_PATH},
      {"signature", "g", le().sig("a{sv}"), KEST_VALID},
      {"signature too long for the data", "g", le().byte(5).raw("ai"), KEST_INVALID_SIGNATURE_LENGTH_OUT_OF_BOUNDS},
      {"signature with a bad code", "g", le().sig("ir"), KEST_INVALID_UNKNOWN_TYPECODE},
      {"signature with a bad grammar", "g", le().sig("()"), KEST_INVALID_STRUCT_HAS_NO_FIELDS},
      {"signature without NUL", "g", le().byte(1).raw("i").byte(1), KEST_INVALID_SIGNATURE_MISSING_NUL},
      {"int32 array", "ai", le().u32(8).u32(1).u32(2), KEST_VALID},
      // The value after an array of fixed-size elements is checked as its own.
      {"byte array, then a string", "ays", le().u32(3).raw("xyz").pad(4).str("ab"), KEST_VALID},
      {"byte array, then a bad path", "ayo", le().u32(1).raw("x").pad(4).str("a"), KEST_INVALID_BAD_PATH},
      {"empty int64 array, then a byte", "axy", le().u32(0).pad(8).byte(7), KEST_VALID},
      {"int32 array of length 5", "ai", le().u32(5).u32(1).raw("\x02"), KEST_INVALID_ARRAY_LENGTH_INCORRECT},
      {"array length past the end", "ai", le().u32(12).u32(1).u32(2), KEST_INVALID_LENGTH_OUT_OF_BOUNDS},
      {"boolean array", "ab", be().u32(8).u32(1).u32(0), KEST_VALID},
      {"boolean array element 2", "ab", be().u32(8).u32(1).u32(2), KEST_INVALID_BOOLEAN_NOT_ZERO_OR_ONE},
      {"empty int64 array", "ax", le().u32(0).pad(8), KEST_VALID},
      {"empty int64 array without padding", "ax", le().u32(0), KEST_INVALID_NOT_ENOUGH_DATA},
      {"empty int64 array bad padding", "ax", le().u32(0).pad(8, 1), KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL},
      {"string array", "as", le().u32(14).str("ab").pad(4).str("c"), KEST_VALID},
      {"string array one byte short", "as", le().u32(13).str("ab").pad(4).str("c"),
       KEST_INVALID_ARRAY_LENGTH_INCORRECT},
      {"struct array ends inside an element", "a(i)", le().u32(6).pad(8).u32(1).pad(8).u32(2).pad(8),
       KEST_INVALID_ARRAY_LENGTH_INCORRECT},
      {"array whose element type is missing", "a", le().u32(0), KEST_INVALID_UNKNOWN_TYPECODE},
      {"dict", "a{sv}", le().u32(16).pad(8).str("k").sig("u").pad(4).u32(7), KEST_VALID},
      {"struct", "y(yi)", le().byte(1).pad(8).byte(2).pad(4).u32(3), KEST_VALID},
      {"struct bad padding", "y(y)", le().byte(1).pad(8, 9).byte(2), KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL},
      {"struct with its padding cut off", "y(y)", le().byte(1).pad(8), KEST_INVALID_NOT_ENOUGH_DATA},
      {"variant", "v", le().sig("i").pad(4).u32(1), KEST_VALID},
      {"variant of two values", "v", le().sig("ii").u32(1).u32(2), KEST_INVALID_VARIANT_SIGNATURE_SPECIFIES_MULTIPLE_VALUES},
      {"variant of two values, second missing", "v", le().sig("ii").u32(1),
       KEST_INVALID_VARIANT_SIGNATURE_SPECIFIES_MULTIPLE_VALUES},
      {"variant of two values, first bad", "v", le().sig("bi").u32(3).u32(2), KEST_INVALID_BOOLEAN_NOT_ZERO_OR_ONE},
      {"variant with empty signature", "v", le().sig(""), KEST_INVALID_VARIANT_SIGNATURE_EMPTY},
      {"variant signature past the end", "v", le().byte(3).raw("i"), KEST_INVALID_VARIANT_SIGNATURE_LENGTH_OUT_OF_BOUNDS},
      {"variant with a bad signature", "v", le().sig("r").u32(0), KEST_INVALID_VARIANT_SIGNATURE_BAD},
      {"variant signature without NUL", "v", le().byte(1).raw("y").byte(1).byte(1),
       KEST_INVALID_VARIANT_SIGNATURE_MISSING_NUL},
      {"variant value padding not NUL", "v", le().sig("i").byte(1).u32(1), KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL},
      {"variant in 64 variants", "v", nested_variants(64), KEST_VALID},
      {"variant in 65 variants", "v", nested_variants(65), KEST_INVALID_NESTED_TOO_DEEPLY},
      {"variant in 65 variants, innermost value missing", "v", without_last_byte(nested_variants(65)),
       KEST_INVALID_NESTED_TOO_DEEPLY},
  };
  return cases;
}

// Runs the table without asking for a count of leftover bytes, so any byte beyond the last value
// counts as a defect.
TEST(BodyValidation, ReportsFirstDefect) {
  for (const BodyCase &c : body_cases()) {
    SCOPED_TRACE(c.name);
    // The order is taken from the builder, so a row cannot be checked in a different order than it
    // was written in.
    EXPECT_EQ(validate_body(c.signature, c.bytes.byte_order, c.bytes.data), c.expected);
  }
}

// Passing a place for the count turns leftover bytes from a defect into a number. Without it, the
// table's "y" row with two bytes is reported as too much data.
TEST(BodyValidation, TrailingBytesAreCountedWhenAllowed) {
  // Starts at a value no count can have, so a count that was not written would show.
  int remaining = -1;
  EXPECT_EQ(validate_body("y", KEST_LITTLE_ENDIAN, le().byte(1).u32(9).data, &remaining), KEST_VALID);
  // The body has 8 bytes: the checked byte, three of padding written by u32, and the int32. Eight
  // less the one consumed leaves 7.
  EXPECT_EQ(remaining, 7);
  EXPECT_EQ(validate_body("", KEST_LITTLE_ENDIAN, {}, &remaining), KEST_VALID);
  EXPECT_EQ(remaining, 0);
  // A defect is still a defect.
  EXPECT_EQ(validate_body("b", KEST_LITTLE_ENDIAN, le().u32(2).u32(0).data, &remaining),
            KEST_INVALID_BOOLEAN_NOT_ZERO_OR_ONE);
}

// Alignment depends on the position in the whole buffer, so a caller that checks a part of a
// message must pass the full buffer with an offset, not a cut-out piece.
TEST(BodyValidation, AlignmentIsCountedFromTheStartOfTheBuffer) {
  // The int32 at offset 4 of the buffer is aligned although it is the
  // first byte of the checked range.
  WireBytes b = le().u32(0xffffffff).u32(1);
  // The bytes are ff ff ff ff 01 00 00 00, so any wrongly assumed padding in the first half shows
  // up as non-NUL.
  kest_test::HeapBytes heap(b.data);
  KestString sig;
  _kest_string_init_const(&sig, "i");
  // The last two arguments are start and length: bytes 4 to 7 here, bytes 2 to 7 below.
  EXPECT_EQ(_kest_validate_body_with_reason(&sig, 0, KEST_LITTLE_ENDIAN, nullptr, &heap.str, 4, 4), KEST_VALID);
  // Starting at offset 2 the padding 2..3 is checked: it is 0xff.
  EXPECT_EQ(_kest_validate_body_with_reason(&sig, 0, KEST_LITTLE_ENDIAN, nullptr, &heap.str, 2, 6),
            KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL);
}

// Tests the array length limit at its exact edge: one byte over fails, the maximum itself passes.
TEST(BodyValidation, ArrayOverTheMaximumLength) {
  // The elements must really be there: the bounds check comes first.
  constexpr uint32_t too_long = KEST_MAXIMUM_ARRAY_LENGTH + 1;
  // Writes just the length word; the elements are added by the resize below.
  WireBytes b = le().u32(too_long);
  // Four bytes for the length word plus one zero byte per element. With fewer, the length would be
  // reported as out of bounds instead of as over the maximum.
  b.data.resize(4 + size_t(too_long), 0);
  EXPECT_EQ(validate_body("ay", KEST_LITTLE_ENDIAN, b.data), KEST_INVALID_ARRAY_LENGTH_EXCEEDS_MAXIMUM);
  // Reuses the large body by overwriting the length word at offset 0.
  b.set_u32(0, KEST_MAXIMUM_ARRAY_LENGTH);
  // Drops the element that no longer belongs to the array. Left in place, it would be reported as
  // too much data.
  b.data.pop_back();
  EXPECT_EQ(validate_body("ay", KEST_LITTLE_ENDIAN, b.data), KEST_VALID);
}

// Body checking stops reading the signature at a NUL, whereas checking the signature itself
// rejects a NUL inside the range as an unknown type code.
TEST(BodyValidation, SignatureEndsAtItsNul) {
  // Static signature strings count their NUL.
  KestString sig;
  // Length 2 takes in the 'y' and the terminating NUL of the literal.
  _kest_string_init_const_len(&sig, "y", 2);
  kest_test::HeapBytes heap(le().byte(3).data);
  EXPECT_EQ(_kest_validate_body_with_reason(&sig, 0, KEST_LITTLE_ENDIAN, nullptr, &heap.str, 0, 1), KEST_VALID);
}

// Picks the rule set in both switches below. A new kind needs a case in each of them.
enum class NameKind { kPath, kInterface, kMember, kErrorName, kBusName, kBusNamespace };

// One name and its verdict under one kind; the same text can appear under several kinds with
// different verdicts.
struct NameCase {
  NameKind kind;
  std::string name;
  bool valid;
};

// Checks the whole name through the range form, which works by length, so a NUL inside the name is
// examined like any other character.
bool validate_name(NameKind kind, const std::string &name) {
  // Built from begin() to end() rather than from c_str(), so embedded NULs are kept.
  kest_test::HeapBytes heap(std::vector<uint8_t>(name.begin(), name.end()));
  const KestString *s = &heap.str;
  switch (kind) {
    case NameKind::kPath: return _kest_validate_path(s, 0, heap.len);
    case NameKind::kInterface: return _kest_validate_interface(s, 0, heap.len);
    case NameKind::kMember: return _kest_validate_member(s, 0, heap.len);
    case NameKind::kErrorName: return _kest_validate_error_name(s, 0, heap.len);
    case NameKind::kBusName: return _kest_validate_bus_name(s, 0, heap.len);
    case NameKind::kBusNamespace: return _kest_validate_bus_namespace(s, 0, heap.len);
  }
  // Each enumerator returns above; this is reached only for a value outside the enum.
  return false;
}

// Checks the name through the NUL-terminated form and hands the pointer on unchanged, which lets a
// test pass null.
bool check_name(NameKind kind, const char *name) {
  switch (kind) {
    case NameKind::kPath: return _kest_check_is_valid_path(name);
    case NameKind::kInterface: return _kest_check_is_valid_interface(name);
    case NameKind::kMember: return _kest_check_is_valid_member(name);
    case NameKind::kErrorName: return _kest_check_is_valid_error_name(name);
    case NameKind::kBusName: return _kest_check_is_valid_bus_name(name);
    // A placeholder verdict that says nothing about the name, so callers leave this kind out.
    case NameKind::kBusNamespace: return true;  // no NUL-terminated form
  }
  return false;
}

// A dotted name of exactly `len` bytes: "a." then letters.
std::string dotted_name(int len) { return "a." + std::string(size_t(len - 2), 'b'); }

// The rows show where the kinds differ. Bus names allow hyphens, interface and member names do
// not. After a leading ':' an element may start with a digit, so ":1.42" passes while "a.1b"
// fails. A namespace may be a single element.
std::vector<NameCase> name_cases() {
  using K = NameKind;
  // Length limits are tested at 255 and 256 bytes; for unique names the ':' counts, so 254 digits
  // pass and 255 fail. Paths have no such limit here: the one with 1001 bytes is valid.
  std::vector<NameCase> cases = {
      {K::kPath, "/", true}, {K::kPath, "/a/b_c", true}, {K::kPath, "/A9/_", true},
      {K::kPath, "//", false}, {K::kPath, "/a/", false}, {K::kPath, "a", false}, {K::kPath, "", false},
      {K::kPath, "/a//b", false}, {K::kPath, "/a-b", false}, {K::kPath, "/a.b", false},
      {K::kPath, "/" + std::string(1000, 'x'), true},

      {K::kInterface, "a.b", true}, {K::kInterface, "_a.B9._", true}, {K::kInterface, "a", false},
      {K::kInterface, "a..b", false}, {K::kInterface, ".a.b", false}, {K::kInterface, "a.b.", false},
      {K::kInterface, "a.1b", false}, {K::kInterface, "-.-", false}, {K::kInterface, "a.b-c", false},
      {K::kInterface, "", false}, {K::kInterface, dotted_name(255), true}, {K::kInterface, dotted_name(256), false},

      {K::kErrorName, "a.b", true}, {K::kErrorName, "a", false}, {K::kErrorName, "a..b", false},
      {K::kErrorName, ".a.b", false}, {K::kErrorName, "a.b.", false}, {K::kErrorName, "a.1b", false},
      {K::kErrorName, dotted_name(255), true}, {K::kErrorName, dotted_name(256), false},

      {K::kMember, "b", true}, {K::kMember, "_Get9", true}, {K::kMember, "9a", false}, {K::kMember, "a.b", false},
      {K::kMember, "a-b", false}, {K::kMember, "", false}, {K::kMember, std::string(255, 'm'), true},
      {K::kMember, std::string(256, 'm'), false},

      {K::kBusName, "a.b", true}, {K::kBusName, "-.-", true}, {K::kBusName, "a-1.b_2", true},
      {K::kBusName, "a", false}, {K::kBusName, "a..b", false}, {K::kBusName, ".a.b", false},
      {K::kBusName, "a.b.", false}, {K::kBusName, "a.1b", false}, {K::kBusName, "", false},
      {K::kBusName, ":1.42", true}, {K::kBusName, ":", true}, {K::kBusName, ":1.", false},
      {K::kBusName, ":1..2", false}, {K::kBusName, ":a-b.9", true}, {K::kBusName, "::1", false},
      {K::kBusName, ":1.4$", false}, {K::kBusName, dotted_name(255), true}, {K::kBusName, dotted_name(256), false},
      {K::kBusName, ":" + std::string(254, '1'), true}, {K::kBusName, ":" + std::string(255, '1'), false},

      {K::kBusNamespace, "a", true}, {K::kBusNamespace, "a.b", true}, {K::kBusNamespace, ":1.42", true},
      {K::kBusNamespace, "a.", false}, {K::kBusNamespace, "1a", false}, {K::kBusNamespace, "", false},
      {K::kBusNamespace, std::string(256, 'n'), false},
  };
  return cases;
}

// Each name must get the same verdict from the range form and, where there is one, from the
// NUL-terminated form.
TEST(NameRules, Table) {
  for (const NameCase &c : name_cases()) {
    // Repeats the name in the trace because the rows have no label; the kind appears as its enum
    // number.
    SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " name '" << c.name << "'");
    EXPECT_EQ(validate_name(c.kind, c.name), c.valid);
    // Skips namespaces, for which check_name answers true whatever the text. The others can go
    // through c_str() because no row contains a NUL.
    if (c.kind != NameKind::kBusNamespace) {
      EXPECT_EQ(check_name(c.kind, c.name.c_str()), c.valid);
    }
  }
}

// Covers ranges that do not match the string, null pointers and the UTF-8 check, none of which fit
// the table.
TEST(NameRules, RangesAndNullTexts) {
  KestString str;
  _kest_string_init_const(&str, "x/a/b");
  // The text has five bytes. Start 1 with length 4 covers "/a/b" and ends exactly at 5; length 5
  // would end at 6. Below, a start at the end, a negative start and a negative length are refused
  // as well.
  EXPECT_TRUE(_kest_validate_path(&str, 1, 4));
  EXPECT_FALSE(_kest_validate_path(&str, 1, 5));
  EXPECT_FALSE(_kest_validate_member(&str, 5, 1));
  EXPECT_FALSE(_kest_validate_member(&str, -1, 1));
  EXPECT_FALSE(_kest_validate_bus_name(&str, 0, -1));
  // The namespace kind is left out because check_name would answer true for it, even for null.
  for (NameKind k : {NameKind::kPath, NameKind::kInterface, NameKind::kMember, NameKind::kErrorName,
                     NameKind::kBusName}) {
    EXPECT_FALSE(check_name(k, nullptr));
  }
  EXPECT_FALSE(_kest_check_is_valid_utf8(nullptr));
  // Two-byte characters pass, while 0xff cannot occur anywhere in UTF-8.
  EXPECT_TRUE(_kest_check_is_valid_utf8("gr\xc3\xbc\xc3\x9f"));
  EXPECT_FALSE(_kest_check_is_valid_utf8("\xff"));
  // A NUL inside the range is not a name character.
  EXPECT_FALSE(validate_name(NameKind::kMember, std::string("a\0b", 3)));
}

// Fixes some texts word for word and then requires the codes to have different ones, so that a
// message identifies its defect.
TEST(ValidityMessages, TextsOfSelectedCodes) {
  EXPECT_STREQ(_kest_validity_to_error_message(KEST_VALID), "Valid");
  EXPECT_STREQ(_kest_validity_to_error_message(KEST_VALIDITY_UNKNOWN_OOM_ERROR), "Out of memory");
  EXPECT_STREQ(_kest_validity_to_error_message(KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL), "Alignment padding not null");
  EXPECT_STREQ(_kest_validity_to_error_message(KEST_INVALID_MISSING_UNIX_FDS), "Invalid");
  EXPECT_STREQ(_kest_validity_to_error_message(KEST_INVALID_NESTED_TOO_DEEPLY),
               "Variants cannot be used to create a hugely recursive tree of values");
  // Every code has its own text.
  for (int a = KEST_VALIDITY_UNKNOWN_OOM_ERROR; a < KEST_VALIDITY_LAST; ++a) {
    // Starts after `a`, so each pair is compared once and no code is compared with itself.
    for (int b = a + 1; b < KEST_VALIDITY_LAST; ++b) {
      // This code has the general text "Invalid" and is exempt from the comparison.
      if (a == KEST_INVALID_MISSING_UNIX_FDS || b == KEST_INVALID_MISSING_UNIX_FDS)
        continue;
      EXPECT_STRNE(_kest_validity_to_error_message(KestValidity(a)), _kest_validity_to_error_message(KestValidity(b)))
          << a << " " << b;
    }
  }
}

}  // namespace

// Randomized round trips: random valid signatures and values written with
// the type writer in both byte orders must validate, read back equal and
// convert from one order into the other exactly; damaged copies must
// never crash the validator nor read outside the given range.
namespace random_bodies {

// One item of a flattened body. Numbers are kept as unsigned bits, doubles included, so equality
// is exact. `text` holds the string types, or the contained signature for a variant. Arrays,
// structs and dict entries add no item of their own, so an empty array leaves no trace in the
// list.
struct Value {
  int type;
  uint64_t number;
  std::string text;
  bool operator==(const Value &o) const { return type == o.type && number == o.number && text == o.text; }
};

// Lets the test framework print the lists when a comparison fails. It has to stay in the same
// namespace as Value to be found by argument lookup.
std::ostream &operator<<(std::ostream &os, const Value &v) {
  return os << char(v.type) << ":" << v.number << ":" << v.text;
}

// Makes random signatures, and random values to go with them. The draws depend on the seed and the
// signature but not on the byte order, so two generators with the same seed write the same values
// in both orders. It also owns the texts that it hands to the writer.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be positive, because zero would divide by zero.
  int below(int n) { return int(rng_() % uint64_t(n)); }

  // Returns exactly one complete type. Each container passes depth + 1 to its contents, and from
  // depth 4 on only basic types and variants are chosen, which ends the recursion.
  std::string complete_type(int depth) {
    // The 13 basic codes. Picks use sizeof less one, so the terminating NUL is not drawn.
    static const char basic[] = "ybnqiuxtdhsog";
    // Of ten outcomes, 0 to 4 give a basic type, 5 a variant, 6 and 7 an array, 8 a struct and 9 a
    // dict. Six outcomes leave just the first two groups.
    int r = depth >= 4 ? below(6) : below(10);
    if (r < 5)
      return std::string(1, basic[below(int(sizeof(basic)) - 1)]);
    if (r == 5)
      return "v";
    if (r < 8)
      return "a" + complete_type(depth + 1);
    if (r == 8) {
      std::string s = "(";
      // One to three fields, since a struct without fields is invalid.
      for (int n = 1 + below(3); n > 0; --n)
        s += complete_type(depth + 1);
      return s + ")";
    }
    // The key is drawn straight from the basic codes because a container or variant is not allowed
    // there. The value may be any type.
    return std::string("a{") + basic[below(int(sizeof(basic)) - 1)] + complete_type(depth + 1) + "}";
  }

  // Joins zero to four complete types, so the empty signature occurs too.
  std::string signature() {
    for (;;) {
      std::string s;
      for (int n = below(5); n > 0; --n)
        s += complete_type(0);
      // Longer results are dropped and drawn again, as 255 bytes is the most that validates.
      // Cutting one short could split a type.
      if (s.size() <= 255)
        return s;
    }
  }

  // Writes one value of the complete type at sig[pos] and moves pos past it.
  void write(KestTypeWriter *w, const KestString *sig_str, int &pos, std::vector<Value> &out, int depth) {
    // `sig` is for looking at codes by position; the writer is given `sig_str` itself.
    const char *sig = _kest_string_get_const_data(sig_str);
    char c = sig[pos];
    // Stops runaway nesting. Fatal assertions return from this function only, so the callers'
    // loops have to notice the failure themselves.
    ASSERT_TRUE(depth < 64) << "test signature nests too deeply";
    switch (c) {
      case 'a': {
        KestTypeWriter sub;
        // The array needs its element type up front, which begins right after the 'a'.
        ASSERT_TRUE(_kest_type_writer_recurse(w, KEST_TYPE_ARRAY, sig_str, pos + 1, &sub));
        // Mostly non-empty, so that deep nesting carries values.
        int n = budget_ > 0 && below(4) != 0 ? 1 + below(2) : 0;
        int elem_end = pos + 1;
        // With no element written nothing has moved `elem_end`, so the element type is skipped by
        // its signature instead.
        if (n == 0) {
          _kest_type_signature_next(sig, &elem_end);
        }
        // Each element starts again at the same type, since write() moves the position past it.
        // For "a(ii)s" at 0, every element starts at 1 and leaves `elem_end` at 5, where the 's'
        // is.
        for (int i = 0; i < n; ++i) {
          elem_end = pos + 1;
          write(&sub, sig_str, elem_end, out, depth + 1);
        }
        ASSERT_TRUE(_kest_type_writer_unrecurse(w, &sub));
        pos = elem_end;
        return;
      }
      case '(':
      case '{': {
        KestTypeWriter sub;
        // Structs and dict entries pass no signature of their own; their fields are written from
        // the outer one. Both brackets share this code, and the opening one decides the container
        // type.
        ASSERT_TRUE(_kest_type_writer_recurse(w, c == '(' ? KEST_TYPE_STRUCT : KEST_TYPE_DICT_ENTRY, nullptr, 0, &sub));
        ++pos;
        // A closing bracket seen here belongs to this container, because the nested calls consume
        // their own brackets.
        while (sig[pos] != ')' && sig[pos] != '}')
          write(&sub, sig_str, pos, out, depth + 1);
        ++pos;
        ASSERT_TRUE(_kest_type_writer_unrecurse(w, &sub));
        return;
      }
      case 'v': {
        // Starting at depth 2 keeps contained types small. From nesting depth 8 on the content is
        // a plain byte; otherwise variants could keep containing variants.
        std::string inner = depth < 8 ? complete_type(2) : "y";
        // The string is stored first because `inner_str` points into it. Deeper calls add to the
        // list while that pointer is in use, and a list does not move its elements.
        inners_.push_back(inner);
        KestString inner_str;
        _kest_string_init_const(&inner_str, inners_.back().c_str());
        KestTypeWriter sub;
        ASSERT_TRUE(_kest_type_writer_recurse(w, KEST_TYPE_VARIANT, &inner_str, 0, &sub));
        // Recorded before the contents, in the same order in which read_all meets them.
        out.push_back({'v', 0, inner});
        // The contained signature is walked with its own position; the outer one moves past just
        // the 'v'.
        int inner_pos = 0;
        write(&sub, &inner_str, inner_pos, out, depth + 1);
        ASSERT_TRUE(_kest_type_writer_unrecurse(w, &sub));
        ++pos;
        return;
      }
      default:
        write_basic(w, c, out);
        ++pos;
        return;
    }
  }

 private:
  // Draws a value for one basic code, records it and writes it. The recorded form must equal what
  // read_all later extracts for the same code.
  void write_basic(KestTypeWriter *w, char c, std::vector<Value> &out) {
    // Counts each basic value. Once used up, it makes arrays empty, but structs and variants still
    // write their contents, so it can go below zero.
    --budget_;
    Value v{c, 0, ""};
    KestBasicValue bv;
    memset(&bv, 0, sizeof bv);
    static const char *const texts[] = {"", "a", "hello", "gr\xc3\xbc\xc3\x9f", "\xe2\x82\xac", "\xf0\x9f\x98\x80x"};
    static const char *const paths[] = {"/", "/a", "/org/ostrel/x_1"};
    static const char *const sigs[] = {"", "i", "a{sv}", "(ii)v"};
    switch (c) {
      // Numbers are masked to the width of their type before being recorded, otherwise the unused
      // high bits would differ after reading back. A boolean is masked to 0 or 1, the two values
      // that validate.
      case 'y': v.number = rng_() & 0xff; bv.byt = uint8_t(v.number); break;
      case 'b': v.number = rng_() & 1; bv.bool_val = kest_bool_t(v.number); break;
      case 'n':
      case 'q': v.number = rng_() & 0xffff; bv.u16 = uint16_t(v.number); break;
      case 'i':
      case 'u':
      case 'h': v.number = rng_() & 0xffffffff; bv.u32 = uint32_t(v.number); break;
      case 'x':
      case 't': v.number = rng_(); bv.u64 = v.number; break;
      case 'd': {
        // Gives multiples of 1/8 from -125000 to 125000, all exact in a double and none of them
        // NaN.
        bv.dbl = double(int64_t(rng_() % 2000001) - 1000000) / 8.0;
        // Records the bit pattern, since read_all fetches a double through its 64-bit integer
        // member.
        memcpy(&v.number, &bv.dbl, 8);
        break;
      }
      // The three tables hold texts that are valid for their type, empty and multi-byte strings
      // included. The bounds 6, 3 and 4 must follow the table sizes.
      case 's': v.text = texts[below(6)]; break;
      case 'o': v.text = paths[below(3)]; break;
      case 'g': v.text = sigs[below(4)]; break;
      default: ADD_FAILURE() << "unexpected type " << c; return;
    }
    out.push_back(v);
    if (c == 's' || c == 'o' || c == 'g') {
      // Keeps the text alive beyond this call, at an address that later additions do not change.
      strings_.push_back(v.text);
      bv.str = const_cast<char *>(strings_.back().c_str());
    }
    ASSERT_TRUE(_kest_type_writer_write_basic(w, c, &bv));
  }

  // Source of all choices; adding or removing a draw changes every later value for the same seed.
  std::mt19937_64 rng_;
  // Limits how much the arrays can multiply the size of a body.
  int budget_ = 150;
  std::list<std::string> inners_;
  std::list<std::string> strings_;
};

// Flattens what the reader yields, in the same depth-first order in which Generator::write records
// it. The two must be changed together.
void read_all(KestTypeReader *r, std::vector<Value> &out) {
  int t;
  while ((t = _kest_type_reader_get_current_type(r)) != KEST_TYPE_INVALID) {
    if (t == KEST_TYPE_VARIANT) {
      KestTypeReader sub;
      _kest_type_reader_recurse(r, &sub);
      const KestString *s = nullptr;
      int start = 0, len = 0;
      // The signature comes as a string with a start and a length, so just that part is copied.
      _kest_type_reader_get_signature(&sub, &s, &start, &len);
      out.push_back({'v', 0, std::string(_kest_string_get_const_data(s) + start, size_t(len))});
      read_all(&sub, out);
    } else if (t == KEST_TYPE_ARRAY || t == KEST_TYPE_STRUCT || t == KEST_TYPE_DICT_ENTRY) {
      KestTypeReader sub;
      _kest_type_reader_recurse(r, &sub);
      read_all(&sub, out);
    } else {
      KestBasicValue bv;
      memset(&bv, 0, sizeof bv);
      _kest_type_reader_read_basic(r, &bv);
      Value v{t, 0, ""};
      // Reads the member that matches the width of the type. The default covers 'x', 't' and 'd',
      // all as 64 bits.
      switch (t) {
        case 'y': v.number = bv.byt; break;
        case 'b': v.number = bv.bool_val; break;
        case 'n':
        case 'q': v.number = bv.u16; break;
        case 'i':
        case 'u':
        case 'h': v.number = bv.u32; break;
        case 's':
        case 'o':
        case 'g': v.text = bv.str; break;
        default: v.number = bv.u64; break;
      }
      out.push_back(v);
    }
    // Reading through `sub` leaves the outer reader on the container, so this call is what moves
    // past it.
    _kest_type_reader_next(r);
  }
}

struct Body {
  std::vector<Value> values;
  std::vector<uint8_t> bytes;
};

// Creates a new generator on each call, so the same seed and signature give the same values
// whatever the order.
Body write_body(uint64_t seed, const KestString *sig, int order) {
  Body body;
  Generator gen(seed);
  KestString buf;
  // Not fatal, because fatal assertions need a function that returns void.
  EXPECT_TRUE(_kest_string_init(&buf));
  KestTypeWriter w;
  _kest_type_writer_init_values_only(&w, order, sig, 0, &buf, 0);
  int pos = 0;
  // Writes one complete type per round. The failure check is needed to leave the loop: a write
  // that fails returns without reaching the end of the signature.
  while (pos < _kest_string_get_length(sig) && !testing::Test::HasFatalFailure())
    gen.write(&w, sig, pos, body.values, 0);
  const uint8_t *d = reinterpret_cast<const uint8_t *>(_kest_string_get_const_data(&buf));
  // Copied out before the buffer is freed.
  body.bytes.assign(d, d + _kest_string_get_length(&buf));
  _kest_string_free(&buf);
  return body;
}

// Reads a body back into a list. The values own their texts, so they stay usable after the heap
// block is gone.
std::vector<Value> read_body(const KestString *sig, int order, const std::vector<uint8_t> &bytes) {
  kest_test::HeapBytes heap(bytes);
  KestTypeReader r;
  _kest_type_reader_init(&r, order, sig, 0, &heap.str, 0);
  std::vector<Value> out;
  read_all(&r, out);
  return out;
}

// Converts in place on a heap block of its own and returns the result, leaving the caller's bytes
// unchanged for later comparison.
std::vector<uint8_t> swapped(const KestString *sig, int from, int to, const std::vector<uint8_t> &bytes) {
  kest_test::HeapBytes heap(bytes);
  _kest_marshal_byteswap(sig, 0, from, to, &heap.str, 0);
  return std::vector<uint8_t>(heap.mem.get(), heap.mem.get() + heap.len);
}

// Ten fixed signatures, some at the nesting limits of 32, followed by 300 random ones. The seed is
// fixed, so both tests see the same list and an index means the same signature in each.
std::vector<std::string> signatures() {
  std::vector<std::string> sigs = {
      "", "y", "a{sv}", "a(isd)", "aaai", "v", repeat("a", 32) + "y", nested_structs(32), nested_dict_entries(32),
      "(" + repeat("a", 32) + "(y))",
  };
  Generator gen(0x5eed);
  for (int i = 0; i < 300; ++i)
    sigs.push_back(gen.signature());
  return sigs;
}

// Checks writer, validator, reader and byte swapper against each other: the two orders are written
// independently and serve as the expected result for each other's conversion.
TEST(RandomBodies, RoundTripInBothOrders) {
  std::vector<std::string> sigs = signatures();
  for (size_t i = 0; i < sigs.size(); ++i) {
    const std::string &s = sigs[i];
    uint64_t seed = 1000 + i;
    SCOPED_TRACE(testing::Message() << "signature '" << s << "' seed " << seed);
    ASSERT_EQ(validate_signature(s), KEST_VALID);
    KestString sig;
    // Points at the characters of `s`, so `sigs` must not change inside the loop.
    _kest_string_init_const(&sig, s.c_str());

    Body little = write_body(seed, &sig, KEST_LITTLE_ENDIAN);
    Body big = write_body(seed, &sig, KEST_BIG_ENDIAN);
    // A fatal failure inside write() does not end this test by itself; without this line
    // half-written bodies would be compared.
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    ASSERT_EQ(little.values, big.values);
    // The byte order changes neither widths nor alignment, so both bodies must have the same size.
    ASSERT_EQ(little.bytes.size(), big.bytes.size());

    EXPECT_EQ(validate_body(s, KEST_LITTLE_ENDIAN, little.bytes), KEST_VALID);
    EXPECT_EQ(validate_body(s, KEST_BIG_ENDIAN, big.bytes), KEST_VALID);
    EXPECT_EQ(read_body(&sig, KEST_LITTLE_ENDIAN, little.bytes), little.values);
    EXPECT_EQ(read_body(&sig, KEST_BIG_ENDIAN, big.bytes), big.values);

    // The swapped body must match the one written directly in the other order, padding included.
    // Equal orders must change nothing.
    EXPECT_EQ(swapped(&sig, KEST_LITTLE_ENDIAN, KEST_BIG_ENDIAN, little.bytes), big.bytes);
    EXPECT_EQ(swapped(&sig, KEST_BIG_ENDIAN, KEST_LITTLE_ENDIAN, big.bytes), little.bytes);
    EXPECT_EQ(swapped(&sig, KEST_LITTLE_ENDIAN, KEST_LITTLE_ENDIAN, little.bytes), little.bytes);

    // A strict prefix never holds every value.
    for (size_t n = 0; n < little.bytes.size(); ++n) {
      // Takes the first n bytes, from none up to all but the last. The empty signature has an
      // empty body and so no prefix to test.
      std::vector<uint8_t> prefix(little.bytes.begin(), little.bytes.begin() + long(n));
      EXPECT_NE(validate_body(s, KEST_LITTLE_ENDIAN, prefix), KEST_VALID) << "prefix of " << n << " bytes";
    }
  }
}

// Changes one byte at a time in each body. The validator may accept or reject the result, but it
// must return a proper code, and what it accepts must survive a byte swap.
TEST(RandomBodies, DamagedBodiesAreReportedNotFollowed) {
  std::vector<std::string> sigs = signatures();
  // Separate from the generator's source, so the damage does not influence the bodies.
  std::mt19937 rng(77);
  for (size_t i = 0; i < sigs.size(); ++i) {
    const std::string &s = sigs[i];
    SCOPED_TRACE(testing::Message() << "signature '" << s << "' seed " << 1000 + i);
    KestString sig;
    _kest_string_init_const(&sig, s.c_str());
    for (int order : {KEST_LITTLE_ENDIAN, KEST_BIG_ENDIAN}) {
      // Uses the same seeds as the round-trip test, so these are the bodies checked there.
      Body body = write_body(1000 + i, &sig, order);
      ASSERT_FALSE(testing::Test::HasFatalFailure());
      for (size_t pos = 0; pos < body.bytes.size(); ++pos) {
        // Flips all bits, the lowest bit, and a random set of bits. The `| 1` keeps the random
        // change from being zero, which would leave the byte as it was.
        for (uint8_t change : {uint8_t(0xff), uint8_t(1), uint8_t(rng() | 1)}) {
          std::vector<uint8_t> damaged = body.bytes;
          damaged[pos] ^= change;
          KestValidity v = validate_body(s, order, damaged);
          ASSERT_TRUE(v >= KEST_VALID && v < KEST_VALIDITY_LAST) << "byte " << pos << " code " << int(v);
          // Damage can still give a valid body: in a variant's signature, 'i' (0x69) with its
          // lowest bit flipped is 'h' (0x68), also a four-byte type.
          if (v == KEST_VALID) {
            // Whatever validates converts back and forth exactly.
            int other = order == KEST_LITTLE_ENDIAN ? KEST_BIG_ENDIAN : KEST_LITTLE_ENDIAN;
            std::vector<uint8_t> there = swapped(&sig, order, other, damaged);
            EXPECT_EQ(validate_body(s, other, there), KEST_VALID) << "byte " << pos;
            EXPECT_EQ(swapped(&sig, other, order, there), damaged) << "byte " << pos;
          }
        }
      }
    }
  }
}

}  // namespace random_bodies
