/*
 * Exercises the bus_desktop_file functions by writing real .service files into a temporary
 * directory, loading them and comparing what comes back. Valid texts go through dump(), which
 * turns the loaded C structure into plain C++ values that can be compared whole, while refused
 * texts must give a null result with an exact error name and message. A fixture holding one loaded
 * file covers key lookup, both borrowed and copied. The last part makes allocations fail during a
 * load and checks the error that is reported. Every successful load must be paired with
 * bus_desktop_file_free, and the failure tests compare live block counts to catch anything left
 * behind.
 */
#include "bus/activation/desktop-file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kest/foundation/fault-injection.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::ScopedError;
using kest_test::ScopedString;
using kest_test::TempDir;
using testing::HasSubstr;

// These names are compared with error.name() in full. FAILED serves several unrelated cases here
// (bad UTF-8, an oversized file, a directory, a missing key), so those tests check the message as
// well to tell them apart.
const char SYNTAX[] = "org.ostrel.Kest.DesktopParseError.InvalidSyntax";
const char CHARS[] = "org.ostrel.Kest.DesktopParseError.InvalidChars";
const char ESCAPES[] = "org.ostrel.Kest.DesktopParseError.InvalidEscapes";
const char FAILED[] = "org.ostrel.Kest.Error.Failed";
const char NO_MEMORY[] = "org.ostrel.Kest.Error.NoMemory";
const char BUS_OOM[] = "Memory allocation failure in message bus";

using Lines = std::vector<std::pair<std::string, std::string>>;
struct Section {
  std::string name;
  Lines lines;
  // Lets EXPECT_EQ compare whole Sections values. The comparison depends on order and keeps
  // duplicates, so a loader that merged repeated sections or reordered lines would fail the tests.
  bool operator==(const Section &) const = default;
};
using Sections = std::vector<Section>;

// GoogleTest finds this overload by argument-dependent lookup when a comparison fails. Going
// through PrintToString quotes the text and escapes control characters, so a stray tab or carriage
// return shows up in the failure output.
void PrintTo(const Section &s, std::ostream *os) {
  *os << "[" << testing::PrintToString(s.name) << "]";
  for (const auto &l : s.lines)
    *os << " " << testing::PrintToString(l.first) << "=" << testing::PrintToString(l.second);
}

// Copies every name, key and value into std::string, so the result stays usable after the file is
// freed. On the way it checks that the used counts never exceed the allocated counts, for the
// section array and for each section's line array.
Sections dump(const BusDesktopFile *file) {
  Sections out;
  for (int i = 0; i < file->n_sections; ++i) {
    const BusDesktopFileSection &s = file->sections[i];
    EXPECT_LE(s.n_lines, s.n_allocated_lines);
    Section section{s.section_name, {}};
    for (int j = 0; j < s.n_lines; ++j)
      section.lines.emplace_back(s.lines[j].key, s.lines[j].value);
    out.push_back(section);
  }
  EXPECT_LE(file->n_sections, file->n_allocated_sections);
  return out;
}

// A service file in a temporary directory.
class ServiceFile {
 public:
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed write
  // is only recorded here and the test carries on to the load.
  explicit ServiceFile(const std::string &contents) : path_(dir_.file("test.service")), name_(path_) {
    EXPECT_TRUE(kest_test::write_file(path_, contents));
  }
  // The pointer still belongs to name_ and is valid only while this object lives.
  KestString *name() { return name_.get(); }
  // The caller owns a non-null result and must pass it to bus_desktop_file_free.
  BusDesktopFile *load(KestError *error) { return bus_desktop_file_load(name(), error); }

 private:
  // The order of these three members matters: path_ is built from dir_ and name_ from path_, and
  // members are initialised in declaration order. Destruction runs in reverse, so the directory
  // goes last.
  TempDir dir_;
  std::string path_;
  ScopedString name_;
};

// ---------------------------------------------------------------------
// Files that load.

struct LoadCase {
  // Used as the test's name suffix, so it must be unique within its suite and hold only letters,
  // digits and underscores.
  const char *label;
  std::string text;
  Sections expected;
};

class DesktopFileLoadTest : public testing::TestWithParam<LoadCase> {};

// A successful load must also leave the error unset, which is checked apart from the non-null
// result. The ASSERT stops the test before dump() could dereference a null pointer.
TEST_P(DesktopFileLoadTest, GivesSectionsAndLinesInFileOrder) {
  const LoadCase &c = GetParam();
  ServiceFile file(c.text);
  ScopedError error;
  BusDesktopFile *loaded = file.load(&error);
  ASSERT_NE(loaded, nullptr) << error.name() << ": " << error.message();
  EXPECT_EQ(error.name(), "");
  EXPECT_EQ(dump(loaded), c.expected);
  bus_desktop_file_free(loaded);
}

// The cases fix the accepted grammar. LF, CRLF and a lone CR each end a line. Spaces around '='
// are dropped, but a tab after it and trailing spaces are part of the value. A header ends at the
// last ']' of its line, so "[[a]b] =#-]" names the section "[a]b] =#-". A key with '[' after its
// name is skipped before its value is unescaped, which is why "\q" does no harm there. Escapes
// resolve in one pass from the left: the file text \\s becomes \s, not a backslash and a space.
INSTANTIATE_TEST_SUITE_P(
    Files, DesktopFileLoadTest,
    testing::Values(
        LoadCase{"typical",
                 "[KEST Service]\nName=org.example.Frob\nExec=/usr/bin/frob --session\n",
                 {{"KEST Service", {{"Name", "org.example.Frob"}, {"Exec", "/usr/bin/frob --session"}}}}},
        LoadCase{"empty_file", "", {}},
        LoadCase{"no_final_newline", "[s]\nName=x", {{"s", {{"Name", "x"}}}}},
        LoadCase{"crlf", "[s]\r\nA=1\r\nB=2\r\n", {{"s", {{"A", "1"}, {"B", "2"}}}}},
        LoadCase{"lone_cr_with_blank_lines", "[s]\r\rA=1\r \t\rB=2\r", {{"s", {{"A", "1"}, {"B", "2"}}}}},
        LoadCase{"blank_crlf_lines", "\r\n[s]\r\n\r\n  \t\f\r\nA=1\r\n", {{"s", {{"A", "1"}}}}},
        LoadCase{"spaces_around_equals_stripped_trailing_kept",
                 "[s]\nKey  =   value with  spaces  \n",
                 {{"s", {{"Key", "value with  spaces  "}}}}},
        LoadCase{"tab_after_equals_kept", "[s]\nK=\tv\n", {{"s", {{"K", "\tv"}}}}},
        LoadCase{"empty_value", "[s]\nK=\nL=   \n", {{"s", {{"K", ""}, {"L", ""}}}}},
        LoadCase{"value_holds_equals_hash_and_brackets",
                 "[s]\nK=a=b #c [d]\n",
                 {{"s", {{"K", "a=b #c [d]"}}}}},
        LoadCase{"key_of_letters_digits_dashes", "[s]\nX-Kest-2b=v\n", {{"s", {{"X-Kest-2b", "v"}}}}},
        LoadCase{"comments_and_blank_lines",
                 "# leading comment\n\n \t\f\n[s]\n#K=v\n# [t]\n\nA=1\n",
                 {{"s", {{"A", "1"}}}}},
        LoadCase{"comment_before_section_needs_no_section", "#Name=x\n[s]\n", {{"s", {}}}},
        LoadCase{"localized_keys_ignored",
                 "[s]\nName[de]=Hallo\nName=Hello\nName[x=y\nName[]\nComment[fr]=bad \\q escape\n",
                 {{"s", {{"Name", "Hello"}}}}},
        LoadCase{"escapes_resolved",
                 "[s]\nK=a\\sb\\tc\\nd\\re\\\\f\nL=\\s\\s\n",
                 {{"s", {{"K", "a b\tc\nd\re\\f"}, {"L", "  "}}}}},
        LoadCase{"escaped_backslash_before_s", "[s]\nK=\\\\s\n", {{"s", {{"K", "\\s"}}}}},
        LoadCase{"escapes_in_section_name", "[A\\sB\\\\]\n", {{"A B\\", {}}}},
        LoadCase{"one_letter_section", "[x]\nK=v\n", {{"x", {{"K", "v"}}}}},
        LoadCase{"any_bytes_inside_brackets",
                 "[[a]b] =#-]\n[ ]\n",
                 {{"[a]b] =#-", {}}, {" ", {}}}},
        LoadCase{"repeated_sections_and_keys_kept",
                 "[a]\nk=1\nk=2\n[b]\n[a]\nk=3\n",
                 {{"a", {{"k", "1"}, {"k", "2"}}}, {"b", {}}, {"a", {{"k", "3"}}}}},
        LoadCase{"utf8_text",
                 "[Dienst \xc3\xa4]\nName=\xe2\x82\xac\xf0\x9f\x98\x80\n",
                 {{"Dienst \xc3\xa4", {{"Name", "\xe2\x82\xac\xf0\x9f\x98\x80"}}}}}),
    [](const testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.label); });

// Builds text and expected result side by side. Section Ss gets s * 5 lines, so S0 is empty, S8
// has 40 and the file holds 180 lines in 9 sections.
TEST(DesktopFileLoad, ManyLinesAndSectionsGrowTheArrays) {
  std::string text;
  Sections expected;
  for (int s = 0; s < 9; ++s) {
    std::string name = "S" + std::to_string(s);
    text += "[" + name + "]\n";
    Section section{name, {}};
    for (int k = 0; k < s * 5; ++k) {
      std::string key = "K" + std::to_string(k);
      // The value encodes both indexes, for example K7 in S3 is v307. As k stays below 100, no two
      // lines share a value, and a line that landed in the wrong section or slot while an array
      // grew would be noticed.
      text += key + "=v" + std::to_string(s * 100 + k) + "\n";
      section.lines.emplace_back(key, "v" + std::to_string(s * 100 + k));
    }
    expected.push_back(section);
  }
  ServiceFile file(text);
  ScopedError error;
  BusDesktopFile *loaded = file.load(&error);
  ASSERT_NE(loaded, nullptr) << error.message();
  EXPECT_EQ(dump(loaded), expected);
  bus_desktop_file_free(loaded);
}

// ---------------------------------------------------------------------
// Files that are refused, with the exact error.

struct ErrorCase {
  const char *label;
  // A std::string rather than a char pointer, so that a case can carry a NUL byte, as embedded_nul
  // does.
  std::string text;
  const char *name;
  const char *message;
};

// Shared by five instantiations below, one for each group of refused input, so each of their cases
// also gets the leak check.
class DesktopFileErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(DesktopFileErrorTest, FailsWithExactError) {
  const ErrorCase &c = GetParam();
  ServiceFile file(c.text);
  ScopedError error;
  // Counted after the file and error objects exist, so their own blocks are part of the baseline.
  long before = _kest_fault_live_blocks();
  BusDesktopFile *loaded = file.load(&error);
  EXPECT_EQ(loaded, nullptr);
  // Passes null when the test goes as expected, so these tests rely on null being accepted. If a
  // load wrongly succeeds, this releases its result.
  bus_desktop_file_free(loaded);
  EXPECT_EQ(error.name(), c.name);
  EXPECT_EQ(error.message(), c.message);
  // The error has to be emptied before the second count, or memory it still holds would look like
  // a leak from the loader.
  error.reset();
  EXPECT_EQ(_kest_fault_live_blocks(), before) << "a failed load left blocks allocated";
}

INSTANTIATE_TEST_SUITE_P(
    Headers, DesktopFileErrorTest,
    testing::Values(
        ErrorCase{"just_brackets", "[]\n", SYNTAX, "Error at line 1: Invalid syntax for section header\n"},
        ErrorCase{"lone_bracket", "[", SYNTAX, "Error at line 1: Invalid syntax for section header\n"},
        ErrorCase{"no_closing_bracket", "[KEST Service\nName=x\n", SYNTAX,
                  "Error at line 1: Invalid syntax for section header\n"},
        ErrorCase{"space_after_closing_bracket", "[KEST Service] \n", SYNTAX,
                  "Error at line 1: Invalid syntax for section header\n"},
        ErrorCase{"bad_header_reports_previous_section", "[a]\nK=v\n[b\n", SYNTAX,
                  "Error in section a at line 3: Invalid syntax for section header\n"},
        ErrorCase{"escape_in_header_before_any_section", "[a\\]\n", ESCAPES,
                  "Error at line 1: Text to be unescaped ended in \\\n"},
        ErrorCase{"bad_escape_in_header", "[one]\n[a\\xb]\n", ESCAPES,
                  "Error in section one at line 2: Text to be unescaped had invalid escape sequence\n"}),
    [](const testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    KeyLines, DesktopFileErrorTest,
    testing::Values(
        ErrorCase{"leading_space", "[s]\n Name=x\n", SYNTAX, "Error in section s at line 2: Empty key name\n"},
        ErrorCase{"leading_equals", "[s]\n=x\n", SYNTAX, "Error in section s at line 2: Empty key name\n"},
        ErrorCase{"comment_not_in_first_column", "[s]\n  # note\n", SYNTAX,
                  "Error in section s at line 2: Empty key name\n"},
        ErrorCase{"space_inside_key", "[s]\nNa me=x\n", CHARS,
                  "Error in section s at line 2: Invalid characters in key name\n"},
        ErrorCase{"tab_before_equals", "[s]\nName\t=x\n", CHARS,
                  "Error in section s at line 2: Invalid characters in key name\n"},
        ErrorCase{"underscore_in_key", "[s]\nMy_Key=x\n", CHARS,
                  "Error in section s at line 2: Invalid characters in key name\n"},
        ErrorCase{"no_equals", "[s]\nName\n", SYNTAX, "Error in section s at line 2: No '=' in key/value pair\n"},
        ErrorCase{"no_equals_trailing_spaces_crlf", "[s]\r\nName   \r\n", SYNTAX,
                  "Error in section s at line 2: No '=' in key/value pair\n"},
        ErrorCase{"no_equals_at_end_of_file", "[s]\nA=1\nName", SYNTAX,
                  "Error in section s at line 3: No '=' in key/value pair\n"},
        ErrorCase{"error_names_current_of_repeated_sections", "[a]\n[b]\n[a]\nk\n", SYNTAX,
                  "Error in section a at line 4: No '=' in key/value pair\n"},
        ErrorCase{"line_numbers_count_blank_and_comment_lines", "\n#c\n[s]\r\n\r\n\n \nX\n", SYNTAX,
                  "Error in section s at line 7: No '=' in key/value pair\n"},
        ErrorCase{"line_numbers_count_lone_cr_lines", "[s]\r\r\rX\r", SYNTAX,
                  "Error in section s at line 4: No '=' in key/value pair\n"}),
    [](const testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.label); });

// These cases pin the order of the checks. "=x" before any header reports the empty key, so that
// check comes before the one for a section. "Name[de]=x" before a header is refused, so the
// section check comes before localized keys are skipped.
INSTANTIATE_TEST_SUITE_P(
    OutsideSections, DesktopFileErrorTest,
    testing::Values(
        ErrorCase{"key_before_first_header", "Name=x\n[KEST Service]\nExec=y\n", SYNTAX,
                  "Error at line 1: Key/value pair before the first section header\n"},
        ErrorCase{"key_after_comments_before_header", "# c\n\nName=x\n", SYNTAX,
                  "Error at line 3: Key/value pair before the first section header\n"},
        ErrorCase{"localized_key_before_header", "Name[de]=x\n[s]\n", SYNTAX,
                  "Error at line 1: Key/value pair before the first section header\n"},
        ErrorCase{"empty_key_before_header", "=x\n", SYNTAX, "Error at line 1: Empty key name\n"}),
    [](const testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.label); });

// The line ending is removed before unescaping, so a final backslash is reported as a text that
// ended in a backslash, whether LF, CRLF or the end of the file follows. The last case fails after
// two sections and several good lines have been stored, which makes the live block check cover a
// partly built result.
INSTANTIATE_TEST_SUITE_P(
    Escapes, DesktopFileErrorTest,
    testing::Values(
        ErrorCase{"unknown_escape", "[s]\nK=a\\qb\n", ESCAPES,
                  "Error in section s at line 2: Text to be unescaped had invalid escape sequence\n"},
        ErrorCase{"escaped_quote", "[s]\nK=\\\"\n", ESCAPES,
                  "Error in section s at line 2: Text to be unescaped had invalid escape sequence\n"},
        ErrorCase{"trailing_backslash", "[s]\nK=abc\\\n", ESCAPES,
                  "Error in section s at line 2: Text to be unescaped ended in \\\n"},
        ErrorCase{"trailing_backslash_before_crlf", "[s]\r\nK=abc\\\r\n", ESCAPES,
                  "Error in section s at line 2: Text to be unescaped ended in \\\n"},
        ErrorCase{"trailing_backslash_at_end_of_file", "[s]\nK=\\", ESCAPES,
                  "Error in section s at line 2: Text to be unescaped ended in \\\n"},
        ErrorCase{"error_after_good_lines_frees_them", "[a]\nA=1\nB=2\n[b]\nC=3\nD=\\z\n", ESCAPES,
                  "Error in section b at line 6: Text to be unescaped had invalid escape sequence\n"}),
    [](const testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.label); });

// Encoding is checked over the whole text, since a bad byte is refused even inside a comment, and
// the error carries no line number. The sequences are a three-byte character cut after two bytes,
// NUL written in two bytes, and the surrogate U+D800. The embedded NUL case passes the length 10
// explicitly, because building the string from a plain literal would stop after "K=a".
INSTANTIATE_TEST_SUITE_P(
    Encoding, DesktopFileErrorTest,
    testing::Values(ErrorCase{"invalid_byte", "[s]\nK=\xff\n", FAILED, "invalid UTF-8"},
                    ErrorCase{"truncated_sequence", "[s]\nK=\xe2\x82", FAILED, "invalid UTF-8"},
                    ErrorCase{"overlong_nul", "[s]\nK=\xc0\x80\n", FAILED, "invalid UTF-8"},
                    ErrorCase{"surrogate", "[s]\nK=\xed\xa0\x80\n", FAILED, "invalid UTF-8"},
                    ErrorCase{"embedded_nul", std::string("[s]\nK=a\0b\n", 10), FAILED, "invalid UTF-8"},
                    ErrorCase{"invalid_byte_in_comment", "# \xfe\n[s]\n", FAILED, "invalid UTF-8"}),
    [](const testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------
// The size limit and files that cannot be read.

// A valid file of exactly `size` bytes: a header and one long value.
std::string file_of_size(size_t size) {
  std::string head = "[KEST Service]\nName=";
  // The head takes 20 bytes and the newline one, so 131072 gives a value of 131051 letters. The
  // size must be at least 21, as the subtraction is unsigned and would wrap around.
  return head + std::string(size - head.size() - 1, 'n') + "\n";
}

// A file of exactly 131072 bytes loads and one byte more is refused. The first block also measures
// the value, so a load that cut the text short would not pass.
TEST(DesktopFileSize, LimitIsInclusive) {
  const size_t limit = 131072;
  {
    ServiceFile file(file_of_size(limit));
    ScopedError error;
    BusDesktopFile *loaded = file.load(&error);
    ASSERT_NE(loaded, nullptr) << error.message();
    const char *name;
    ASSERT_TRUE(bus_desktop_file_get_raw(loaded, "KEST Service", "Name", &name));
    EXPECT_EQ(strlen(name), limit - strlen("[KEST Service]\nName=") - 1);
    bus_desktop_file_free(loaded);
  }
  {
    ServiceFile file(file_of_size(limit + 1));
    ScopedError error;
    EXPECT_EQ(file.load(&error), nullptr);
    EXPECT_EQ(error.name(), FAILED);
    EXPECT_EQ(error.message(), "Desktop file size (131073 bytes) is too large");
  }
  {
    // Far beyond the limit of whole-file reading too: still the size error.
    ServiceFile file(file_of_size(2 * 1048576));
    ScopedError error;
    EXPECT_EQ(file.load(&error), nullptr);
    EXPECT_EQ(error.name(), FAILED);
    EXPECT_EQ(error.message(), "Desktop file size (2097152 bytes) is too large");
  }
}

// The two failures are told apart: an absent path has its own error name, while an existing path
// that is a directory gives the general failure with a message about the file type.
TEST(DesktopFileRead, MissingFileAndDirectoryFail) {
  TempDir dir;
  {
    ScopedString name(dir.file("absent.service"));
    ScopedError error;
    EXPECT_EQ(bus_desktop_file_load(name.get(), &error), nullptr);
    EXPECT_EQ(error.name(), "org.ostrel.Kest.Error.FileNotFound");
    EXPECT_EQ(error.message(), "No such file or directory");
  }
  {
    std::string path = dir.file("dir.service");
    // The directory carries the .service suffix, so it differs from a loadable file only in its
    // type.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ScopedString name(path);
    ScopedError error;
    EXPECT_EQ(bus_desktop_file_load(name.get(), &error), nullptr);
    EXPECT_EQ(error.name(), FAILED);
    EXPECT_THAT(error.message(), HasSubstr("not a regular file"));
  }
}

// ---------------------------------------------------------------------
// Looking keys up.

class DesktopFileLookupTest : public testing::Test {
 protected:
  // The text is built for lookup edge cases: a key repeated within a section, a repeated section
  // with a key of its own, keys differing only in case, and an empty value. If the ASSERT fails,
  // GoogleTest skips the test body but still calls TearDown.
  void SetUp() override {
    file_ = std::make_unique<ServiceFile>(
        "[Other]\nName=other\n"
        "[KEST Service]\nName=first\nName=second\nExec=/bin/true\nname=lower\nEmpty=\n"
        "[KEST Service]\nName=from-second-section\nUser=nobody\n");
    ScopedError error;
    loaded_ = file_->load(&error);
    ASSERT_NE(loaded_, nullptr) << error.message();
  }
  void TearDown() override { bus_desktop_file_free(loaded_); }

  std::unique_ptr<ServiceFile> file_;
  // Starts as null so that TearDown has a defined value to pass on when the load did not succeed.
  BusDesktopFile *loaded_ = nullptr;
};

// Matching is exact and case-sensitive, so "Nam" and "Names" both miss "Name". The search stops at
// the first section with the given name: User exists only in the second "KEST Service" and is not
// found. A null section name simply matches nothing.
TEST_F(DesktopFileLookupTest, RawFindsFirstKeyOfFirstSectionOnly) {
  struct Case {
    const char *section;
    const char *key;
    const char *value;  // null: not found
  } cases[] = {
      {"KEST Service", "Name", "first"},
      {"KEST Service", "Exec", "/bin/true"},
      {"KEST Service", "name", "lower"},
      {"KEST Service", "Empty", ""},
      {"Other", "Name", "other"},
      {"KEST Service", "User", nullptr},  // only in the repeated section
      {"KEST Service", "Nam", nullptr},
      {"KEST Service", "Names", nullptr},
      {"KEST", "Name", nullptr},
      {"kest service", "Name", nullptr},
      {"Missing", "Name", nullptr},
      {nullptr, "Name", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.section ? c.section : "(null)") << " / " << c.key);
    // A non-null start value proves that a failed lookup writes null to the output instead of
    // leaving it alone.
    const char *val = "untouched";
    bool found = bus_desktop_file_get_raw(loaded_, c.section, c.key, &val);
    if (c.value == nullptr) {
      EXPECT_FALSE(found);
      EXPECT_EQ(val, nullptr);
    } else {
      // Must be an ASSERT, because after a miss val is null and there is no string to compare.
      ASSERT_TRUE(found);
      EXPECT_STREQ(val, c.value);
    }
  }
}

TEST_F(DesktopFileLookupTest, StringCopiesOrReportsMissingKey) {
  {
    ScopedError error;
    char *val = nullptr;
    ASSERT_TRUE(bus_desktop_file_get_string(loaded_, "KEST Service", "Exec", &val, &error));
    const char *raw;
    ASSERT_TRUE(bus_desktop_file_get_raw(loaded_, "KEST Service", "Exec", &raw));
    EXPECT_STREQ(val, "/bin/true");
    // Compares addresses, not text: the contents are equal, but the caller gets its own block and
    // releases it with kest_free.
    EXPECT_NE(val, raw) << "the value must be a copy";
    kest_free(val);
    EXPECT_EQ(error.name(), "");
  }
  struct Case {
    const char *section;
    const char *key;
  } missing[] = {{"KEST Service", "User"}, {"Nowhere", "Exec"}, {nullptr, "Exec"}};
  for (const Case &c : missing) {
    SCOPED_TRACE(c.key);
    ScopedError error;
    // An arbitrary non-null marker that is never dereferenced. The failing call has to overwrite
    // it with null, so a caller may free the output without looking at the result first.
    char *val = reinterpret_cast<char *>(1);
    EXPECT_FALSE(bus_desktop_file_get_string(loaded_, c.section, c.key, &val, &error));
    EXPECT_EQ(val, nullptr);
    EXPECT_EQ(error.name(), FAILED);
    // The message names only the key, so a missing section and a missing key in an existing
    // section read the same.
    EXPECT_EQ(error.message(), std::string("No \"") + c.key + "\" key in .service file\n");
  }
}

// The sweep calls run repeatedly with allocations failing, and run returns true once the call gets
// through. Since val and error are captured by reference and shared by all runs, cleanup must free
// the copy, set val back to null and empty the error, or one run's state would leak into the next.
TEST_F(DesktopFileLookupTest, StringOutOfMemory) {
  char *val = nullptr;
  ScopedError error;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    bool ok = bus_desktop_file_get_string(loaded_, "KEST Service", "Name", &val, &error);
    if (!ok) {
      EXPECT_EQ(val, nullptr);
      EXPECT_EQ(error.name(), NO_MEMORY);
      EXPECT_EQ(error.message(), BUS_OOM);
    } else {
      EXPECT_STREQ(val, "first");
    }
    return ok;
  };
  sweep.cleanup = [&] {
    kest_free(val);
    val = nullptr;
    error.reset();
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);

  // Formatting the missing-key message can run out of memory as well.
  sweep.run = [&] {
    // This call fails in every run, so its result cannot tell the sweep when to stop. Whether a
    // failure was injected decides instead, both for the error to expect and for the return value.
    EXPECT_FALSE(bus_desktop_file_get_string(loaded_, "KEST Service", "User", &val, &error));
    if (_kest_fault_was_injected()) {
      EXPECT_EQ(error.name(), NO_MEMORY);
      EXPECT_EQ(error.message(), BUS_OOM);
    } else {
      EXPECT_EQ(error.name(), FAILED);
    }
    // Without an injected failure the missing key is the expected outcome.
    return !_kest_fault_was_injected();
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

// ---------------------------------------------------------------------
// Running out of memory while loading.

const char REALISTIC[] =
    "# Frobnicator service, started on demand.\n"
    "\n"
    "[KEST Service]\r\n"
    "Name=org.example.Frobnicator\n"
    "Exec=/usr/libexec/frobnicator --session --label=\\sspaced\\s\n"
    "User=nobody\n"
    "SystemdService=frobnicator.service\n"
    "Comment[de]=Frobnikator\n"
    "X-Extra-1 = one\n"
    "X-Extra-2 = two\n"
    "\n"
    "[Other Section]\n"
    "Key=value\\twith\\ttabs\n"
    "[KEST Service]\n"
    "Name=ignored\n";

// Each failed load must report NoMemory, never a parse error or a partial result. The contents are
// checked only for the load that succeeds, before it is freed.
TEST(DesktopFileOutOfMemory, EveryFailureReportsNoMemoryAndFreesAll) {
  ServiceFile file(REALISTIC);
  BusDesktopFile *loaded = nullptr;
  ScopedError error;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    loaded = file.load(&error);
    if (loaded == nullptr) {
      EXPECT_EQ(error.name(), NO_MEMORY);
      EXPECT_EQ(error.message(), BUS_OOM);
    }
    return loaded != nullptr;
  };
  sweep.cleanup = [&] {
    if (loaded != nullptr) {
      // Three, because the second [KEST Service] header stays a section of its own and is not
      // merged into the first.
      EXPECT_EQ(dump(loaded).size(), 3u);
      const char *exec;
      EXPECT_TRUE(bus_desktop_file_get_raw(loaded, "KEST Service", "Exec", &exec));
      // The \s escapes around "spaced" have become real spaces, including the one at the end of
      // the value.
      EXPECT_STREQ(exec, "/usr/libexec/frobnicator --session --label= spaced ");
    }
    bus_desktop_file_free(loaded);
    loaded = nullptr;
    error.reset();
  };
  // Asks for more than 10, where the string lookups only ask for more than 0, so a sweep that
  // ended after a few allocations would not pass for this larger text.
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 10);
}

// A file that fails late, after sections and lines were built: each run
// ends either in the parse error or in NoMemory, and never leaks.
TEST(DesktopFileOutOfMemory, FailingFileFreesAllOnEveryPath) {
  // Without fault injection the first pass would end in the plain parse error, see that nothing
  // was injected and return, so the test would pass without having tested any failure.
  ASSERT_TRUE(kest_fault_injection_enabled);
  // REALISTIC has 15 lines, so the added line is number 16, and it falls in the repeated [KEST
  // Service] section. The parse message below depends on both, and must change if lines are added
  // to that text.
  ServiceFile file(std::string(REALISTIC) + "Bad Key=x\n");
  const std::string parse_message =
      "Error in section KEST Service at line 16: Invalid characters in key name\n";
  // Pass n makes the nth allocation fail. Once n exceeds the number of allocations the load makes,
  // nothing is injected and the test returns, so 1000 is only a bound against looping without end.
  for (int n = 1; n < 1000; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " failing");
    ScopedError error;
    long before = _kest_fault_live_blocks();
    _kest_fault_fail_nth_allocation(n, false);
    BusDesktopFile *loaded = file.load(&error);
    bool injected = _kest_fault_was_injected();
    // Disarmed right after the load, so that a failure still pending cannot strike the checks and
    // cleanup that follow.
    _kest_fault_disarm();
    EXPECT_EQ(loaded, nullptr);
    bus_desktop_file_free(loaded);
    // The check runs one way only: NoMemory requires an injected failure, but an injected failure
    // does not require NoMemory. A pass may still end in the parse error, which then has to be
    // complete and exact.
    if (error.name() == NO_MEMORY) {
      EXPECT_TRUE(injected);
      EXPECT_EQ(error.message(), BUS_OOM);
    } else {
      EXPECT_EQ(error.name(), CHARS);
      EXPECT_EQ(error.message(), parse_message);
    }
    error.reset();
    EXPECT_EQ(_kest_fault_live_blocks(), before);
    if (!injected)
      return;
  }
  // Reached only if all 999 passes had a failure injected, which means the unhindered load was
  // never seen.
  ADD_FAILURE() << "the load never ran without an injected failure";
}

}  // namespace
