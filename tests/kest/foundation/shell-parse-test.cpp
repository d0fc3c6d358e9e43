/*
 * Feeds command lines to _kest_shell_parse_argv and compares the words, the count and the error
 * with what is expected. A table of cases drives one parameterised test, which frees the outputs
 * whether parsing worked or not. Further tests leave out output pointers and call
 * _kest_shell_unquote on its own. The last one repeats a long command line under failing
 * allocations, so its outputs and error have to be reset between attempts.
 */
#include "kest/foundation/shell-parse.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "kest/kest-memory.h"
#include "tests/support/alloc-sweep.h"

namespace {

struct ParseCase {
  const char *name;
  const char *command_line;
  std::vector<std::string> argv;  // expected words; empty when an error is expected
  const char *error_message;      // expected InvalidArgs message, or null
};

constexpr const char *kUnclosed = "Unclosed quotes in command line";
constexpr const char *kNoTokens = "No tokens found in command line";

// A backslash before a line feed vanishes outside quotes, but in double quotes the line feed
// stays. A hash starts a comment even inside a word, and the comment takes its line feed with it
// without ending the word: a#x, line feed, b gives ab. Two words result only if a blank stands
// before the hash.
const ParseCase kParseCases[] = {
    {"one word", "prog", {"prog"}, nullptr},
    {"space runs", "a    b", {"a", "b"}, nullptr},
    {"leading and trailing blanks and tabs", " \t a\tb \t ", {"a", "b"}, nullptr},
    {"trailing space gives no empty word", "a ", {"a"}, nullptr},
    {"line feed separates", "a\nb", {"a", "b"}, nullptr},
    {"empty single quotes", "''", {""}, nullptr},
    {"empty double quotes", "\"\"", {""}, nullptr},
    {"empty word between others", "a '' b", {"a", "", "b"}, nullptr},
    {"quotes mixed in one word", "a'b c'd", {"ab cd"}, nullptr},
    {"adjacent single-quoted parts", "'it''s'", {"its"}, nullptr},
    {"blank inside double quotes", "\"a b\" c", {"a b", "c"}, nullptr},
    {"backslash literal in single quotes", "'a\\b'", {"a\\b"}, nullptr},
    {"double quote in single quotes", "'\"'", {"\""}, nullptr},
    {"single quote in double quotes", "\"'\"", {"'"}, nullptr},
    {"escaped double quote in double quotes", "\"a\\\"b\"", {"a\"b"}, nullptr},
    {"escaped backslash before closing quote", "\"a\\\\\"", {"a\\"}, nullptr},
    {"double-quote escapes and a plain backslash", "\"\\$x \\`y\\` \\q\"", {"$x `y` \\q"}, nullptr},
    {"backslash-newline in double quotes keeps the line feed", "\"a\\\nb\"", {"a\nb"}, nullptr},
    {"escaped blank outside quotes", "a\\ b", {"a b"}, nullptr},
    {"escaped quote outside quotes opens nothing", "\\'x", {"'x"}, nullptr},
    {"escaped backslash outside quotes", "a\\\\b", {"a\\b"}, nullptr},
    {"backslash-newline joins a word", "ab\\\ncd", {"abcd"}, nullptr},
    {"backslash-newline between words", "a \\\n b", {"a", "b"}, nullptr},
    {"hash inside a word ends the line", "a#b c", {"a"}, nullptr},
    {"comment after a word", "a #comment\nb", {"a", "b"}, nullptr},
    {"comment inside a word joins across the line feed", "a#x\nb", {"ab"}, nullptr},
    {"hash in quotes is literal", "'a#b' \"#\"", {"a#b", "#"}, nullptr},
    {"escaped hash is literal", "a\\#b", {"a#b"}, nullptr},

    {"empty text", "", {}, kNoTokens},
    {"only blanks", "  \t\n  ", {}, kNoTokens},
    {"only a comment line", "# just a comment\n", {}, kNoTokens},
    {"comment to the end", "   # just a comment", {}, kNoTokens},
    {"trailing backslash", "a \\", {}, kUnclosed},
    {"unclosed single quote", "a 'b", {}, kUnclosed},
    {"unclosed double quote", "a \"b c", {}, kUnclosed},
    {"closing double quote escaped", "\"a\\\"", {}, kUnclosed},
    {"hash as the last byte", "a#", {}, kUnclosed},
    {"lone hash", "#", {}, kUnclosed},
};


class ShellParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ShellParse, SplitsOrReportsTheError) {
  const ParseCase &c = GetParam();
  KestError error;
  kest_error_init(&error);
  // Starts at -1 so that the 0 expected after an error shows that the parser wrote it.
  int argc = -1;
  char **argv = nullptr;
  bool ok = _kest_shell_parse_argv(c.command_line, &argc, &argv, &error);

  if (c.error_message != nullptr) {
    EXPECT_FALSE(ok);
    EXPECT_STREQ(error.name, KEST_ERROR_INVALID_ARGS);
    EXPECT_STREQ(error.message, c.error_message);
    EXPECT_EQ(argv, nullptr);
    EXPECT_EQ(argc, 0);
  } else {
    ASSERT_TRUE(ok) << error.message;
    EXPECT_FALSE(kest_error_is_set(&error));
    std::vector<std::string> words;
    for (char **p = argv; *p != nullptr; p++)
      words.emplace_back(*p);
    EXPECT_EQ(words, c.argv);
    EXPECT_EQ(argc, static_cast<int>(c.argv.size()));
  }
  // Also reached after an error, when argv is null, so the call has to accept null.
  kest_free_string_array(argv);
  kest_error_free(&error);
}

// gtest accepts only letters, digits and underscores here, so "lone hash" becomes lone_hash. Names
// in the table must still differ after this replacement. The cast matters because isalnum is
// undefined for negative char values.
std::string case_name(const ::testing::TestParamInfo<ParseCase> &info) {
  std::string name;
  for (const char *p = info.param.name; *p != '\0'; p++)
    name += (isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellParse, ::testing::ValuesIn(kParseCases), case_name);

TEST(ShellParseOutputs, EitherOutputMayBeOmitted) {
  int argc = 0;
  EXPECT_TRUE(_kest_shell_parse_argv("a 'b c' d", &argc, nullptr, nullptr));
  EXPECT_EQ(argc, 3);

  char **argv = nullptr;
  ASSERT_TRUE(_kest_shell_parse_argv("x y", nullptr, &argv, nullptr));
  ASSERT_NE(argv, nullptr);
  EXPECT_STREQ(argv[0], "x");
  EXPECT_STREQ(argv[1], "y");
  EXPECT_EQ(argv[2], nullptr);
  kest_free_string_array(argv);

  // With nowhere to put words or an error, the return value alone still tells valid text from an
  // unclosed quote.
  EXPECT_TRUE(_kest_shell_parse_argv("x", nullptr, nullptr, nullptr));
  EXPECT_FALSE(_kest_shell_parse_argv("'x", nullptr, nullptr, nullptr));
}

// Words the tokenizer never hands over: the unquoting on its own.
TEST(ShellUnquote, HandlesWhatTheSplitterNeverPassesOn) {
  // A backslash at the very end is dropped outside quotes but fails inside double quotes, where
  // the closing quote is missing as well. In the last case the quote after ok opens a part that
  // never closes.
  struct {
    const char *quoted;
    const char *unquoted;  // null: must fail
  } cases[] = {
      {"plain", "plain"},
      {"a\\", "a"},
      {"a\\\nb", "ab"},
      {"'a b'\"c\"d", "a bcd"},
      {"'ab", nullptr},
      {"\"ab", nullptr},
      {"\"a\\", nullptr},
      {"ok'", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.quoted);
    char *result = _kest_shell_unquote(c.quoted);
    if (c.unquoted == nullptr) {
      EXPECT_EQ(result, nullptr);
    } else {
      ASSERT_NE(result, nullptr);
      EXPECT_STREQ(result, c.unquoted);
    }
    kest_free(result);
  }
}

TEST(ShellParseMemory, EveryAllocationFailureIsReported) {
  KestError error;
  kest_error_init(&error);
  char **argv = nullptr;
  int argc = -1;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    // Gives twelve words: six up to cd, which the comment joins across the line feed, then e to j.
    // The mix of quotes, escapes and a comment takes the failures through different parts of the
    // parser.
    return _kest_shell_parse_argv("prog --flag 'two words' \"say \\\"hi\\\"\" a\\ b c#comment\nd e f g h i j",
                                  &argc, &argv, &error);
  };
  sweep.check_unchanged = [&] {
    EXPECT_EQ(argv, nullptr);
    EXPECT_EQ(argc, 0);
    EXPECT_STREQ(error.name, KEST_ERROR_NO_MEMORY);
    EXPECT_STREQ(error.message, "Not enough memory");
  };
  sweep.cleanup = [&] {
    if (argv != nullptr) {
      EXPECT_EQ(argc, 12);
      EXPECT_STREQ(argv[3], "say \"hi\"");
      EXPECT_STREQ(argv[5], "cd");
    }
    kest_free_string_array(argv);
    // Without this reset a later failed attempt would find the old, already freed array in
    // check_unchanged, and cleanup would free it again.
    argv = nullptr;
    argc = -1;
    kest_error_free(&error);
  };
  // The exact number of allocations is left open; the sweep only has to have met at least one.
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

}  // namespace
