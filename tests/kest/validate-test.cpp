// Signature grammar, value checks against a signature, and name rules.
#include "kest/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kest/kest-protocol.h"
#include "kest/string-buffer.h"
#include "tests/kest/wire-data.h"

namespace {

using kest_test::validate_body;
using kest_test::validate_signature;
using kest_test::WireBytes;

// An n of zero or less gives an empty string, since the loop body never runs. The piece may be
// longer than one character: nested_dict_entries repeats "a{s", so n = 2 builds "a{sa{sv}}".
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

// One row of the grammar table. The signature is a std::string, so a row can hold a NUL in the
// middle, as the three-byte "i\0i" does; every use below has to go by size() and not by a
// terminator.
struct SignatureCase {
  std::string signature;
  KestValidity expected;
};

class SignatureGrammar : public testing::TestWithParam<SignatureCase> {};

// Runs once per table row and asks two entry points about the same text: the helper that names the
// defect, and the yes/no check on a range of a KestString.
TEST_P(SignatureGrammar, ReportsFirstDefect) {
  const SignatureCase &c = GetParam();
  EXPECT_EQ(validate_signature(c.signature), c.expected) << "signature '" << c.signature << "'";
  KestString str;
  // The length is passed explicitly so that a row with an embedded NUL is checked over all its
  // bytes. Measuring up to the first NUL would turn "i\0i" into the valid "i".
  _kest_string_init_const_len(&str, c.signature.data(), int(c.signature.size()));
  // The yes/no form has to agree with the reason: true when the row expects KEST_VALID and false
  // for any defect code, whichever it is.
  EXPECT_EQ(_kest_validate_signature(&str, 0, int(c.signature.size())), c.expected == KEST_VALID);
}

// Limits are tested in pairs, the last accepted value and the first refused one: 32 and 33 levels
// for arrays, structs and dict entries, 255 and 256 characters for the length. The last row breaks
// two rules at once, being 200 + 56 = 256 characters long and nested far deeper than 32, and
// expects the length defect, so the length has to be tested before the nesting. In "a{i(ss}s)" the
// brace arrives while the struct is the innermost open bracket, which is why it counts as ending
// an entry that was not started.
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
        // Arrays separated by a struct start counting again.
        SignatureCase{repeat("a", 32) + "(" + repeat("a", 32) + "i)", KEST_VALID},
        SignatureCase{nested_structs(32), KEST_VALID},
        SignatureCase{nested_structs(33), KEST_INVALID_EXCEEDED_MAXIMUM_STRUCT_RECURSION},
        SignatureCase{nested_dict_entries(32), KEST_VALID},
        SignatureCase{nested_dict_entries(33), KEST_INVALID_EXCEEDED_MAXIMUM_DICT_ENTRY_RECURSION},
        SignatureCase{repeat("i", 255), KEST_VALID},
        SignatureCase{repeat("i", 256), KEST_INVALID_SIGNATURE_TOO_LONG},
        SignatureCase{repeat("(", 200) + repeat(")", 56), KEST_INVALID_SIGNATURE_TOO_LONG}));

// The arguments are a start and a length. The cases below put the range inside the two-character
// string, across its end, and wholly behind it.
TEST(SignatureRange, RangeBeyondTheStringIsInvalid) {
  KestString str;
  _kest_string_init_const(&str, "ii");
  EXPECT_TRUE(_kest_validate_signature(&str, 1, 1));
  // Start 1 plus length 2 reaches 3, one past the end of "ii". The result must be false although
  // the character that does exist is a valid type.
  EXPECT_FALSE(_kest_validate_signature(&str, 1, 2));
  // An empty range is a valid signature by itself, but its start has to lie within the string: 3
  // is behind the end at 2, so even length 0 is refused.
  EXPECT_FALSE(_kest_validate_signature(&str, 3, 0));
  EXPECT_FALSE(_kest_check_is_valid_signature(nullptr));
  EXPECT_TRUE(_kest_check_is_valid_signature("a{sv}"));
  // 300 codes exceed the limit of 255. The temporary string lives until the end of the full
  // expression, so the pointer from c_str() stays usable during the call.
  EXPECT_FALSE(_kest_check_is_valid_signature(repeat("y", 300).c_str()));
}

// One row of the body table: a signature, the bytes to be checked against it, and the first defect
// expected. The byte order needs no field here because the WireBytes value carries it along with
// the data.
struct BodyCase {
  // Shown by SCOPED_TRACE on failure. All rows run inside a single test, so this text is what
  // tells which one failed.
  const char *name;
  std::string signature;
  WireBytes bytes;
  KestValidity expected;
};

// Each call starts a new, empty builder, so rows cannot influence one another. The append calls
// are chained, and offsets for padding count from the beginning of that builder's data.
WireBytes le() { return WireBytes(KEST_LITTLE_ENDIAN); }
WireBytes be() { return WireBytes(KEST_BIG_ENDIAN); }

// n variants, one inside the other, around a byte.
WireBytes nested_variants(int n) {
  // The body is checked against the signature "v", so the outermost variant comes from the
  // caller's signature and each "v" written here opens one more inside it. The last one holds "y"
  // and the byte. For n = 3 the signatures written are "v", "v", "y".
  WireBytes b = le();
  // One turn fewer than n, because the variant that holds the byte is written after the loop. With
  // n = 1 the loop is skipped and a single variant around a byte remains.
  for (int i = 0; i < n - 1; ++i)
    b.sig("v");
  b.sig("y").byte(7);
  return b;
}

// Takes the builder by value, so the caller's bytes stay complete. The data must not be empty, as
// pop_back on an empty vector is undefined. Applied to nested_variants it removes the innermost
// value, the byte 7.
WireBytes without_last_byte(WireBytes b) {
  b.data.pop_back();
  return b;
}

// Array lengths count from the first element, after any padding that follows the length word, up
// to the end of the last element. In "string array", "ab" takes 4 + 2 + 1 = 7 bytes at offset 4,
// one padding byte leads to 12, and "c" takes 6 more up to 18, so the length is 18 - 4 = 14. In
// "dict" the entry begins at 8 and ends at 24, giving 16. An empty int64 array still needs the
// padding to offset 8, though no element follows.
std::vector<BodyCase> body_cases() {
  // Several rows hold more than one defect, or cut the data short, to fix which finding comes
  // first. A variant of "bi" with the boolean 3 reports the boolean, so the first value is checked
  // before the second type is noticed; a variant of "ii" reports multiple values even when the
  // second one is missing. Likewise the 65th level of variants is refused before its absent value
  // could be.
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

TEST(BodyValidation, ReportsFirstDefect) {
  // The vector returned by body_cases() is a temporary; the range-for keeps it alive for the whole
  // loop, so the reference to each row remains valid.
  for (const BodyCase &c : body_cases()) {
    SCOPED_TRACE(c.name);
    // No pointer for the remaining bytes is passed here, and in that form leftover data is the
    // defect KEST_INVALID_TOO_MUCH_DATA. The next test passes one and gets a count instead.
    EXPECT_EQ(validate_body(c.signature, c.bytes.byte_order, c.bytes.data), c.expected);
  }
}

TEST(BodyValidation, TrailingBytesAreCountedWhenAllowed) {
  // Starts at a value that no correct count can have, so a call that left the variable untouched
  // would not go unnoticed.
  int remaining = -1;
  EXPECT_EQ(validate_body("y", KEST_LITTLE_ENDIAN, le().byte(1).u32(9).data, &remaining), KEST_VALID);
  // The u32 is aligned when it is appended, so the data is 1 + 3 + 4 = 8 bytes. The signature "y"
  // uses one of them and 7 are left, the padding included.
  EXPECT_EQ(remaining, 7);
  // With neither types nor data there is nothing to check: the result is valid, and the count is
  // written as 0 rather than left at the 7 from before.
  EXPECT_EQ(validate_body("", KEST_LITTLE_ENDIAN, {}, &remaining), KEST_VALID);
  EXPECT_EQ(remaining, 0);
  // A defect is still a defect.
  EXPECT_EQ(validate_body("b", KEST_LITTLE_ENDIAN, le().u32(2).u32(0).data, &remaining),
            KEST_INVALID_BOOLEAN_NOT_ZERO_OR_ONE);
}

TEST(BodyValidation, AlignmentIsCountedFromTheStartOfTheBuffer) {
  // The int32 at offset 4 of the buffer is aligned although it is the
  // first byte of the checked range.
  WireBytes b = le().u32(0xffffffff).u32(1);
  // Declared at test scope because both calls below check ranges of this one buffer, which has to
  // outlive them.
  kest_test::HeapBytes heap(b.data);
  KestString sig;
  _kest_string_init_const(&sig, "i");
  // Start 4 and length 4 select just the second word. Were alignment counted from the start of the
  // range, the result would be the same here, so the call with start 2 below is needed to tell the
  // two apart.
  EXPECT_EQ(_kest_validate_body_with_reason(&sig, 0, KEST_LITTLE_ENDIAN, nullptr, &heap.str, 4, 4), KEST_VALID);
  // Starting at offset 2 the padding 2..3 is checked: it is 0xff.
  EXPECT_EQ(_kest_validate_body_with_reason(&sig, 0, KEST_LITTLE_ENDIAN, nullptr, &heap.str, 2, 6),
            KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL);
}

TEST(BodyValidation, ArrayOverTheMaximumLength) {
  // The elements must really be there: the bounds check comes first.
  constexpr uint32_t too_long = KEST_MAXIMUM_ARRAY_LENGTH + 1;
  // Writes only the length word, one above the maximum; the elements follow through the resize.
  WireBytes b = le().u32(too_long);
  // Four bytes for the length word plus one for each element. Bytes need no alignment, so no
  // padding lies between, and zero is a valid value for each of them.
  b.data.resize(4 + size_t(too_long), 0);
  EXPECT_EQ(validate_body("ay", KEST_LITTLE_ENDIAN, b.data), KEST_INVALID_ARRAY_LENGTH_EXCEEDS_MAXIMUM);
  // Reuses the large buffer for the accepted side of the limit: the length word drops by one, and
  // the last element has to go with it. Otherwise one byte would be left over and reported as too
  // much data.
  b.set_u32(0, KEST_MAXIMUM_ARRAY_LENGTH);
  b.data.pop_back();
  EXPECT_EQ(validate_body("ay", KEST_LITTLE_ENDIAN, b.data), KEST_VALID);
}

TEST(BodyValidation, SignatureEndsAtItsNul) {
  // Static signature strings count their NUL.
  KestString sig;
  // Length 2 takes in the "y" and the NUL behind it. The body check has to stop at that NUL,
  // unlike the grammar check, which reports a NUL inside a signature as an unknown type code.
  _kest_string_init_const_len(&sig, "y", 2);
  kest_test::HeapBytes heap(le().byte(3).data);
  EXPECT_EQ(_kest_validate_body_with_reason(&sig, 0, KEST_LITTLE_ENDIAN, nullptr, &heap.str, 0, 1), KEST_VALID);
}

// Selects the rule set in the name tables. validate_name and check_name each map a kind to a
// function, so a new kind needs a branch in both.
enum class NameKind { kPath, kInterface, kMember, kErrorName, kBusName, kBusNamespace };

// One row of the name table. The name is a std::string because validate_name takes its length from
// the string, while check_name relies on the terminator.
struct NameCase {
  NameKind kind;
  std::string name;
  bool valid;
};

// Calls the range form of the check with the exact length of the name. Because the length is
// explicit, a NUL inside the name reaches the check instead of ending the text.
bool validate_name(NameKind kind, const std::string &name) {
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
  // Reached only if the kind is none of the listed values. The switch has no default, which lets
  // compilers warn when an enumerator is added but not handled.
  return false;
}

// Calls the NUL-terminated form and passes a null pointer on as it is, which the test of null
// texts depends on. For kBusNamespace the result is a constant and says nothing about the name, so
// callers leave that kind out.
bool check_name(NameKind kind, const char *name) {
  switch (kind) {
    case NameKind::kPath: return _kest_check_is_valid_path(name);
    case NameKind::kInterface: return _kest_check_is_valid_interface(name);
    case NameKind::kMember: return _kest_check_is_valid_member(name);
    case NameKind::kErrorName: return _kest_check_is_valid_error_name(name);
    case NameKind::kBusName: return _kest_check_is_valid_bus_name(name);
    case NameKind::kBusNamespace: return true;  // no NUL-terminated form
  }
  return false;
}

// A dotted name of exactly `len` bytes: "a." then letters.
std::string dotted_name(int len) { return "a." + std::string(size_t(len - 2), 'b'); }

// The same text is often listed under several kinds to show where the rules part. "-.-" is a bus
// name but no interface; "a" is a namespace but no bus name; a digit may begin an element in
// ":1.42" but not in "a.1b". Names stop at 255 bytes, counting the colon, so ":" with 254 digits
// passes and with 255 fails. A path has no such limit: the row with 1001 bytes is valid.
std::vector<NameCase> name_cases() {
  using K = NameKind;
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

TEST(NameRules, Table) {
  for (const NameCase &c : name_cases()) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " name '" << c.name << "'");
    EXPECT_EQ(validate_name(c.kind, c.name), c.valid);
    // check_name answers true for every namespace, so comparing it would fail on the rows that
    // expect false.
    if (c.kind != NameKind::kBusNamespace) {
      EXPECT_EQ(check_name(c.kind, c.name.c_str()), c.valid);
    }
  }
}

TEST(NameRules, RangesAndNullTexts) {
  KestString str;
  _kest_string_init_const(&str, "x/a/b");
  // Range 1 to 4 of "x/a/b" is "/a/b". The leading "x" would spoil the path, so success shows that
  // the start is respected.
  EXPECT_TRUE(_kest_validate_path(&str, 1, 4));
  // Start 1 plus length 5 is 6, one more than the string has.
  EXPECT_FALSE(_kest_validate_path(&str, 1, 5));
  // The start 5 is the very end of the string, which leaves no byte for a length of 1.
  EXPECT_FALSE(_kest_validate_member(&str, 5, 1));
  // Negative starts, and negative lengths in the next call, must be refused rather than used as
  // offsets.
  EXPECT_FALSE(_kest_validate_member(&str, -1, 1));
  EXPECT_FALSE(_kest_validate_bus_name(&str, 0, -1));
  // kBusNamespace is left out because check_name returns true for it without looking at the
  // pointer.
  for (NameKind k : {NameKind::kPath, NameKind::kInterface, NameKind::kMember, NameKind::kErrorName,
                     NameKind::kBusName}) {
    EXPECT_FALSE(check_name(k, nullptr));
  }
  EXPECT_FALSE(_kest_check_is_valid_utf8(nullptr));
  EXPECT_TRUE(_kest_check_is_valid_utf8("gr\xc3\xbc\xc3\x9f"));
  // The byte 0xff occurs in no UTF-8 sequence, so it is refused wherever it stands.
  EXPECT_FALSE(_kest_check_is_valid_utf8("\xff"));
  // A NUL inside the range is not a name character.
  EXPECT_FALSE(validate_name(NameKind::kMember, std::string("a\0b", 3)));
}

TEST(ValidityMessages, TextsOfSelectedCodes) {
  EXPECT_STREQ(_kest_validity_to_error_message(KEST_VALID), "Valid");
  EXPECT_STREQ(_kest_validity_to_error_message(KEST_VALIDITY_UNKNOWN_OOM_ERROR), "Out of memory");
  EXPECT_STREQ(_kest_validity_to_error_message(KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL), "Alignment padding not null");
  // This code has no text of its own and gets the general "Invalid", which is why the loops below
  // skip it.
  EXPECT_STREQ(_kest_validity_to_error_message(KEST_INVALID_MISSING_UNIX_FDS), "Invalid");
  EXPECT_STREQ(_kest_validity_to_error_message(KEST_INVALID_NESTED_TOO_DEEPLY),
               "Variants cannot be used to create a hugely recursive tree of values");
  // Every code has its own text.
  for (int a = KEST_VALIDITY_UNKNOWN_OOM_ERROR; a < KEST_VALIDITY_LAST; ++a) {
    // Starting at a + 1 compares each pair of codes once and never a code with itself. A new code
    // below KEST_VALIDITY_LAST is included automatically and fails here if it shares its text with
    // another.
    for (int b = a + 1; b < KEST_VALIDITY_LAST; ++b) {
      if (a == KEST_INVALID_MISSING_UNIX_FDS || b == KEST_INVALID_MISSING_UNIX_FDS)
        continue;
      EXPECT_STRNE(_kest_validity_to_error_message(KestValidity(a)), _kest_validity_to_error_message(KestValidity(b)))
          << a << " " << b;
    }
  }
}

}  // namespace
