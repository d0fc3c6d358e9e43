// Address text: parsing into entries, escaping and unescaping of values,
// the errors for malformed text, and that running out of memory leaves
// nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kest/transport/address.h"
#include "kest/kest-address.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/foundation/list.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"

using kest_test::capture_stderr;
using kest_test::check_failure_text;
using testing::HasSubstr;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Plain copy of one parsed address entry: the method, then its key and value pairs in order.
// Tables spell out expected results in this form and read_entry turns the library's entries into
// it, so a whole entry is compared with one EXPECT_EQ.
struct Entry {
  std::string method;
  Pairs pairs;
  // Pairs compare as a vector, so their order and any duplicate keys count, not just which keys
  // are present.
  bool operator==(const Entry &other) const { return method == other.method && pairs == other.pairs; }
};

// googletest finds this operator when an EXPECT_EQ on entries fails. The brackets make empty
// strings and stray spaces visible, as in {unix: [path]=[/tmp/x]}.
std::ostream &operator<<(std::ostream &os, const Entry &e) {
  os << "{" << e.method << ":";
  for (const auto &[k, v] : e.pairs)
    os << " [" << k << "]=[" << v << "]";
  return os << "}";
}

// Copies by length rather than up to a terminator, so a value such as the three bytes 00 ff 3b
// arrives whole.
std::string str(const KestString *s) {
  return std::string(_kest_string_get_const_data(s), static_cast<size_t>(_kest_string_get_length(s)));
}

// Reads an entry through its fields, so that lengths and embedded bytes
// are compared exactly.
Entry read_entry(KestAddressEntry *entry) {
  Entry e;
  e.method = str(&entry->method);
  // Keys and values sit in two parallel lists, paired by position. The loop below ends with the
  // shorter list, so a surplus key or value would go unnoticed without this check of the lengths.
  EXPECT_EQ(_kest_list_get_length(&entry->keys), _kest_list_get_length(&entry->values));
  KestList *v = _kest_list_get_first_link(&entry->values);
  // Both links move on together; stepping only one would pair a key with another key's value.
  for (KestList *k = _kest_list_get_first_link(&entry->keys); k != nullptr && v != nullptr;
       k = _kest_list_get_next_link(&entry->keys, k), v = _kest_list_get_next_link(&entry->values, v))
    e.pairs.emplace_back(str(static_cast<KestString *>(k->data)), str(static_cast<KestString *>(v->data)));
  return e;
}

// One row of the parse table. A null error_name selects the success branch, where entries is
// compared; otherwise entries stays empty and both the error name and the full message must match.
struct ParseCase {
  const char *address;
  std::vector<Entry> entries;  // expected on success
  const char *error_name;      // null: success expected
  const char *error_message;
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesEntriesOrTheExactError) {
  const ParseCase &c = GetParam();
  // The outputs start with values the parser must replace: a non-null pointer that is never
  // dereferenced, and a count of -1. On failure, finding a null pointer then proves that the
  // parser wrote it, rather than that it was null all along.
  KestAddressEntry **entries = reinterpret_cast<KestAddressEntry **>(1);
  int n = -1;
  KestError error = KEST_ERROR_INIT;
  kest_bool_t ok = kest_parse_address(c.address, &entries, &n, &error);
  if (c.error_name == nullptr) {
    // This has to be an assertion that stops the test, since after a failed parse the loop below
    // would index an array that does not exist.
    ASSERT_TRUE(ok) << error.message;
    EXPECT_FALSE(kest_error_is_set(&error));
    ASSERT_EQ(n, static_cast<int>(c.entries.size()));
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(read_entry(entries[i]), c.entries[static_cast<size_t>(i)]) << "entry " << i;
    // The array holds n entries and then a null pointer, so callers may walk it without the count.
    EXPECT_EQ(entries[n], nullptr);
    kest_address_entries_free(entries);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(entries, nullptr);
    // Stops here if no error was set, because the string comparisons below need a name and a
    // message.
    ASSERT_TRUE(kest_error_is_set(&error));
    EXPECT_STREQ(error.name, c.error_name);
    EXPECT_STREQ(error.message, c.error_message);
    kest_error_free(&error);
  }
}

// Messages shared by the parse table and UnescapeErrors. They are compared whole, so a change of
// wording in the library has to be repeated here.
const char kColon[] = "Address does not contain a colon";
const char kEquals[] = "'=' character not found or has no value following it";
const char kShort[] = "In Kest address, percent character was not followed by two hex digits";
const char kNotHex[] = "In Kest address, percent character was followed by characters other than hex digits";

// Successful rows come first, then the failing ones. Semicolons separate entries and commas
// separate pairs, and one trailing separator is accepted: "unix:path=x," gives one pair, while
// "unix:path=x,," fails on the empty second pair. An expected value with a zero byte needs an
// explicit length, as in the three-byte string for "%00%ff%3b", or it would end at the zero.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseTest,
    testing::Values(
        ParseCase{"unix:path=/tmp/x", {{"unix", {{"path", "/tmp/x"}}}}, nullptr, nullptr},
        ParseCase{"unix:path=/tmp/x;", {{"unix", {{"path", "/tmp/x"}}}}, nullptr, nullptr},
        ParseCase{"unix:", {{"unix", {}}}, nullptr, nullptr},
        ParseCase{":path=x", {{"", {{"path", "x"}}}}, nullptr, nullptr},
        ParseCase{"unix:path=x,", {{"unix", {{"path", "x"}}}}, nullptr, nullptr},
        ParseCase{"tcp:host=localhost,port=1234;unix:abstract=a%2cb,guid=0123456789abcdef0123456789ABCDEF",
                  {{"tcp", {{"host", "localhost"}, {"port", "1234"}}},
                   {"unix", {{"abstract", "a,b"}, {"guid", "0123456789abcdef0123456789ABCDEF"}}}},
                  nullptr, nullptr},
        // The method is taken verbatim, escapes and all.
        ParseCase{"a%20b=c:k=v", {{"a%20b=c", {{"k", "v"}}}}, nullptr, nullptr},
        // So is the key; only the value is unescaped.
        ParseCase{"m:k%41=%41", {{"m", {{"k%41", "A"}}}}, nullptr, nullptr},
        ParseCase{"m:v=a%2Cb", {{"m", {{"v", "a,b"}}}}, nullptr, nullptr},
        ParseCase{"m:v=%00%ff%3b", {{"m", {{"v", std::string("\0\xff;", 3)}}}}, nullptr, nullptr},
        ParseCase{"m:v=azAZ09-_/\\*.", {{"m", {{"v", "azAZ09-_/\\*."}}}}, nullptr, nullptr},
        // Duplicate keys are kept in order.
        ParseCase{"tcp:host=a,host=b", {{"tcp", {{"host", "a"}, {"host", "b"}}}}, nullptr, nullptr},
        // A value may contain "=" only escaped; the first "=" splits.
        ParseCase{"m:k==", {}, KEST_ERROR_BAD_ADDRESS, "In Kest address, character '=' should have been escaped\n"},
        ParseCase{"", {}, KEST_ERROR_BAD_ADDRESS, "Empty address ''"},
        ParseCase{";unix:path=x", {}, KEST_ERROR_BAD_ADDRESS, kColon},
        ParseCase{"unix:path=x;;", {}, KEST_ERROR_BAD_ADDRESS, kColon},
        ParseCase{"unix", {}, KEST_ERROR_BAD_ADDRESS, kColon},
        // The colon of a later entry does not count for an earlier one.
        ParseCase{"unix;tcp:port=1", {}, KEST_ERROR_BAD_ADDRESS, kColon},
        ParseCase{"unix:path=", {}, KEST_ERROR_BAD_ADDRESS, kEquals},
        ParseCase{"unix:=x", {}, KEST_ERROR_BAD_ADDRESS, kEquals},
        ParseCase{"unix:,path=x", {}, KEST_ERROR_BAD_ADDRESS, kEquals},
        ParseCase{"unix:path", {}, KEST_ERROR_BAD_ADDRESS, kEquals},
        ParseCase{"unix:path=x,,", {}, KEST_ERROR_BAD_ADDRESS, kEquals},
        // The "=" of the next pair does not count for this one.
        ParseCase{"unix:path,k=v", {}, KEST_ERROR_BAD_ADDRESS, kEquals},
        // A failure in a later entry throws away the earlier ones.
        ParseCase{"unix:path=/a;tcp:port=%4", {}, KEST_ERROR_BAD_ADDRESS, kShort},
        ParseCase{"m:v=%", {}, KEST_ERROR_BAD_ADDRESS, kShort},
        ParseCase{"m:v=ab%zz", {}, KEST_ERROR_BAD_ADDRESS, kNotHex},
        ParseCase{"m:v=%4g", {}, KEST_ERROR_BAD_ADDRESS, kNotHex},
        ParseCase{"m:v=a:b", {}, KEST_ERROR_BAD_ADDRESS, "In Kest address, character ':' should have been escaped\n"},
        ParseCase{"m:v=a b", {}, KEST_ERROR_BAD_ADDRESS, "In Kest address, character ' ' should have been escaped\n"},
        ParseCase{"m:v=\xe9", {}, KEST_ERROR_BAD_ADDRESS,
                  "In Kest address, character '\xe9' should have been escaped\n"}));

// With host given twice, the lookup returns "first" and not "second". The keys "hos" and "hostx"
// are a shortened and a lengthened "host", so a comparison that only matched a prefix in either
// direction would be caught.
TEST(AddressEntry, MethodAndFirstValueOfAKey) {
  KestAddressEntry **entries;
  int n;
  ASSERT_TRUE(kest_parse_address("tcp:host=first,port=1,host=second", &entries, &n, nullptr));
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(kest_address_entry_get_method(entries[0]), "tcp");
  EXPECT_STREQ(kest_address_entry_get_value(entries[0], "host"), "first");
  EXPECT_STREQ(kest_address_entry_get_value(entries[0], "port"), "1");
  EXPECT_EQ(kest_address_entry_get_value(entries[0], "hos"), nullptr);
  EXPECT_EQ(kest_address_entry_get_value(entries[0], "hostx"), nullptr);
  EXPECT_EQ(kest_address_entry_get_value(entries[0], ""), nullptr);
  kest_address_entries_free(entries);
  // Freeing a null array is allowed, so cleanup code needs no test of its own.
  kest_address_entries_free(nullptr);
}

// Both directions are checked from one row: unescaped must become exactly escaped, and escaped
// must turn back into unescaped.
struct EscapeCase {
  std::string unescaped;
  std::string escaped;
};

TEST(AddressValues, EscapeAndUnescapeRoundTrip) {
  std::string all_bytes;
  // Starts at 1 because the function under test takes a C string, which a zero byte would end.
  // AppendEscapedAddsToTheEnd covers the zero byte through a string with a length.
  for (int b = 1; b < 256; ++b)
    all_bytes += static_cast<char>(b);
  std::string all_escaped;
  for (int b = 1; b < 256; ++b) {
    char c = static_cast<char>(b);
    // The bound of 128 keeps the expectation to ASCII letters and digits even if the locale counts
    // higher bytes as alphanumeric. Byte 0x41 stays "A", while 0xe9 goes on to become "%e9".
    if (isalnum(b) && b < 128)
      all_escaped += c;
    else if (strchr("-_/\\*.", c) != nullptr)
      all_escaped += c;
    else {
      // Room for the percent sign, two hex digits and the terminator. The digits are lower case,
      // which is the form the escaper must produce.
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02x", b);
      all_escaped += buf;
    }
  }
  const std::vector<EscapeCase> cases = {
      {"a b/c", "a%20b/c"},
      {"\xe9", "%e9"},
      {"", ""},
      {"unix:path=/tmp/x;", "unix%3apath%3d/tmp/x%3b"},
      {"100%", "100%25"},
      {"a,b", "a%2cb"},
      {all_bytes, all_escaped},
  };
  for (const EscapeCase &c : cases) {
    SCOPED_TRACE(c.escaped);
    char *escaped = kest_address_escape_value(c.unescaped.c_str());
    ASSERT_NE(escaped, nullptr);
    EXPECT_EQ(escaped, c.escaped);
    KestError error = KEST_ERROR_INIT;
    // Unescapes the text the library just produced, not the table's copy, so this is a true round
    // trip.
    char *back = kest_address_unescape_value(escaped, &error);
    ASSERT_NE(back, nullptr) << error.message;
    EXPECT_EQ(back, c.unescaped);
    kest_free(back);
    kest_free(escaped);
  }
}

// The eight raw bytes contain a zero and a comma, which must come out as "%00" and "%2c", while
// the slashes stay as they are. The text already in dest must remain in front.
TEST(AddressValues, AppendEscapedAddsToTheEnd) {
  KestString dest;
  ASSERT_TRUE(_kest_string_init(&dest));
  ASSERT_TRUE(_kest_string_append(&dest, "unix:path="));
  KestString value;
  const char raw[] = {'/', 't', 'm', 'p', '/', '\0', ',', 'x'};
  // The length is passed explicitly since raw has no terminator and holds a zero byte in the
  // middle.
  _kest_string_init_const_len(&value, raw, sizeof raw);
  ASSERT_TRUE(_kest_address_append_escaped(&dest, &value));
  EXPECT_EQ(str(&dest), "unix:path=/tmp/%00%2cx");
  _kest_string_free(&dest);
}

// Covers both ways an escape can go wrong, too short or not hex, and characters that must not
// appear bare. In "%a-" the first digit is valid and only the second is not; in "a%2cb;" a good
// escape comes before the bad character, so the check has to go on past it.
TEST(AddressValues, UnescapeErrors) {
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"a%2", kShort},
      {"%", kShort},
      {"%zz", kNotHex},
      {"%a-", kNotHex},
      {"a:b", "In Kest address, character ':' should have been escaped\n"},
      {"a%2cb;", "In Kest address, character ';' should have been escaped\n"},
  };
  for (const auto &[value, message] : cases) {
    SCOPED_TRACE(value);
    KestError error = KEST_ERROR_INIT;
    EXPECT_EQ(kest_address_unescape_value(value, &error), nullptr);
    EXPECT_STREQ(error.name, KEST_ERROR_BAD_ADDRESS);
    EXPECT_STREQ(error.message, message);
    kest_error_free(&error);
  }
  // A null error is allowed.
  EXPECT_EQ(kest_address_unescape_value("%", nullptr), nullptr);
  // Hex digits are read in either case, although escaping writes only lower case.
  char *upper = kest_address_unescape_value("a%2Cb%2cc", nullptr);
  EXPECT_STREQ(upper, "a,b,c");
  kest_free(upper);
}

// With a null last argument the message is built from the address type and the missing argument;
// with a text there, that text is used and the other two may be null. The error is freed between
// the calls so that the second starts from an unset one.
TEST(AddressBadAddress, TheTwoMessageForms) {
  KestError error = KEST_ERROR_INIT;
  _kest_set_bad_address(&error, "unix", "path or abstract", nullptr);
  EXPECT_STREQ(error.name, KEST_ERROR_BAD_ADDRESS);
  EXPECT_STREQ(error.message, "Server address of type unix was missing argument path or abstract");
  kest_error_free(&error);
  _kest_set_bad_address(&error, nullptr, nullptr, "No process path specified");
  EXPECT_STREQ(error.name, KEST_ERROR_BAD_ADDRESS);
  EXPECT_STREQ(error.message, "Could not parse server address: No process path specified");
  kest_error_free(&error);
  // A null error is accepted and the call then has nothing to report into.
  _kest_set_bad_address(nullptr, nullptr, nullptr, "ignored");
}

TEST(AddressChecks, NullArgumentsAreReported) {
  KestAddressEntry **entries;
  int n;
  KestError set = KEST_ERROR_INIT;
  // An error that is already set, used to trip the check on the error argument. Its message is
  // compared again at the end to show that the refused call did not overwrite it.
  kest_set_error_const(&set, KEST_ERROR_FAILED, "already");
  struct Check {
    const char *condition;
    std::function<void()> call;
  };
  // Each row pairs the text of a condition with a call that breaks it. "a:" is a valid address, so
  // the bad argument is the only reason for the call to fail. The call must also return its
  // failure value, not merely print.
  const std::vector<Check> checks = {
      {"address != NULL", [&] { EXPECT_FALSE(kest_parse_address(nullptr, &entries, &n, nullptr)); }},
      {"entry != NULL", [&] { EXPECT_FALSE(kest_parse_address("a:", nullptr, &n, nullptr)); }},
      {"array_len != NULL", [&] { EXPECT_FALSE(kest_parse_address("a:", &entries, nullptr, nullptr)); }},
      {"(error) == NULL || !kest_error_is_set ((error))",
       [&] { EXPECT_FALSE(kest_parse_address("a:", &entries, &n, &set)); }},
      {"value != NULL", [&] { EXPECT_EQ(kest_address_escape_value(nullptr), nullptr); }},
      {"value != NULL", [&] { EXPECT_EQ(kest_address_unescape_value(nullptr, nullptr), nullptr); }},
      {"entry != NULL", [&] { EXPECT_EQ(kest_address_entry_get_method(nullptr), nullptr); }},
      {"key != NULL", [&] {
         // The key check needs a real entry, so this row parses one first and frees it afterwards.
         KestAddressEntry **e;
         int len;
         ASSERT_TRUE(kest_parse_address("a:", &e, &len, nullptr));
         EXPECT_EQ(kest_address_entry_get_value(e[0], nullptr), nullptr);
         kest_address_entries_free(e);
       }},
  };
  for (const Check &check : checks) {
    SCOPED_TRACE(check.condition);
    // Only a substring is required, so other output around the check's text does not matter.
    EXPECT_THAT(capture_stderr(check.call), HasSubstr(check_failure_text(check.condition)));
  }
  EXPECT_STREQ(set.message, "already");
  kest_error_free(&set);
}

// The address makes the parser build three entries, one of them without pairs, and unescape two
// values, so that memory can run out at many different stages. "4%31" must become "41", since 0x31
// is the digit 1.
TEST(AddressAllocationFailure, ParsingFailsCleanlyWithNoMemory) {
  KestAddressEntry **entries = nullptr;
  int n = 0;
  KestError error = KEST_ERROR_INIT;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    return kest_parse_address("tcp:host=localhost,port=4%31;unix:path=/tmp/a%2cb,guid=00;x:", &entries, &n,
                              &error);
  };
  // After a failed attempt the caller must hold no partial array, even when earlier entries were
  // already complete, and the error must name the lack of memory rather than a bad address.
  sweep.check_unchanged = [&] {
    EXPECT_EQ(entries, nullptr);
    EXPECT_STREQ(error.name, KEST_ERROR_NO_MEMORY);
    EXPECT_STREQ(error.message, "Not enough memory");
  };
  // Copes with either outcome: the contents are checked only if entries were returned. The error
  // has to be freed as well, because kest_parse_address refuses an error that is already set, and
  // the next attempt passes the same one.
  sweep.cleanup = [&] {
    if (entries != nullptr) {
      EXPECT_EQ(n, 3);
      EXPECT_STREQ(kest_address_entry_get_value(entries[0], "port"), "41");
      EXPECT_STREQ(kest_address_entry_get_value(entries[1], "path"), "/tmp/a,b");
    }
    kest_address_entries_free(entries);
    entries = nullptr;
    kest_error_free(&error);
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 10);
}

TEST(AddressAllocationFailure, EscapingAndUnescaping) {
  char *result = nullptr;
  KestError error = KEST_ERROR_INIT;
  // Escaping has no error argument, so a null result is the only sign of failure and this sweep
  // gets just a run and a cleanup step.
  kest_test::run_alloc_sweep(
      [&] {
        result = kest_address_escape_value("a b:c,d");
        return result != nullptr;
      },
      [&] {
        if (result != nullptr) {
          EXPECT_STREQ(result, "a%20b%3ac%2cd");
        }
        kest_free(result);
        // Reset so that a pointer already freed is never compared or freed again.
        result = nullptr;
      });
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    result = kest_address_unescape_value("a%20b%3ac%2cd", &error);
    return result != nullptr;
  };
  // The input is well formed, so an error other than the one for memory would be a wrong report.
  sweep.check_unchanged = [&] { EXPECT_STREQ(error.name, KEST_ERROR_NO_MEMORY); };
  sweep.cleanup = [&] {
    if (result != nullptr) {
      EXPECT_STREQ(result, "a b:c,d");
    }
    kest_free(result);
    result = nullptr;
    kest_error_free(&error);
  };
  kest_test::run_alloc_sweep(sweep);

  KestString dest;
  ASSERT_TRUE(_kest_string_init(&dest));
  ASSERT_TRUE(_kest_string_append(&dest, "prefix"));
  KestString value;
  // Each space and comma grows from one byte to three, so the escaped text is much longer than its
  // source.
  _kest_string_init_const(&value, "a long value with spaces that must grow the buffer more than once ,,,,,,");
  kest_test::AllocSweep append;
  append.run = [&] { return _kest_address_append_escaped(&dest, &value); };
  // An append that runs out of memory halfway must leave dest as it was, without part of the
  // escaped value behind the prefix.
  append.check_unchanged = [&] { EXPECT_EQ(str(&dest), "prefix"); };
  // Cuts dest back to the six characters of "prefix", so that every attempt starts from the same
  // contents.
  append.cleanup = [&] { _kest_string_set_length(&dest, 6); };
  kest_test::run_alloc_sweep(append);
  _kest_string_free(&dest);
}

}  // namespace
