/*
 * Exercises match rules alone, without a store: parsing text, setting fields, comparing, writing
 * text back and running out of memory. Most tests flatten a rule into one line with describe() and
 * compare it with an expected line, so a missing part, an extra part or a flag that disagrees with
 * its value shows up as a difference. Valid and invalid texts are kept in tables that feed
 * parameterized tests, and error cases compare the name and the whole message. Each rule is
 * reference counted and starts with one reference, which the test has to release. The memory tests
 * repeat an operation in an allocation sweep and check what a failure leaves behind.
 */
#include "bus/match/match-rule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::ScopedError;

const char INVALID[] = "org.ostrel.Kest.Error.MatchRuleInvalid";
const char LIMITS[] = "org.ostrel.Kest.Error.LimitsExceeded";
const char NO_MEMORY[] = "org.ostrel.Kest.Error.NoMemory";
const char BUS_OOM[] = "Memory allocation failure in message bus";

// Makes a distinct non-null owner for each n from 1 up, so 1 gives address 0x1000 and 2 gives
// 0x2000. No object lives at these addresses: they may be stored and compared, but not read
// through. Passing 0 would give null, which is no longer a distinguishable owner.
KestConnection *fake_connection(int n) { return reinterpret_cast<KestConnection *>(static_cast<uintptr_t>(0x1000 * n)); }

// Every field of a rule in one line, checked for consistency with its
// flags on the way: "type=4|interface=a.b|args_len=2|arg1path=/x".
std::string describe(const BusMatchRule *rule) {
  // Parts are collected in a fixed order, whatever order the rule's text had, so two spellings of
  // the same rule give the same line.
  std::vector<std::string> parts;
  // Handles the fields that are plain strings. A flag that is set must come with a value, and the
  // null test after the expectation keeps std::string from being built from null when that
  // expectation fails. A field whose flag is clear adds nothing to the line.
  auto field = [&](unsigned flag, const char *name, const char *value) {
    if (rule->flags & flag) {
      EXPECT_NE(value, nullptr) << name;
      if (value != nullptr)
        parts.push_back(std::string(name) + "=" + value);
    }
  };
  // The type is a number, so it can't go through field(). Without the flag it has to be 0, the
  // value of a rule that takes any type.
  if (rule->flags & BUS_MATCH_MESSAGE_TYPE)
    parts.push_back("type=" + std::to_string(rule->message_type));
  else
    EXPECT_EQ(rule->message_type, 0);
  field(BUS_MATCH_INTERFACE, "interface", rule->interface);
  field(BUS_MATCH_MEMBER, "member", rule->member);
  field(BUS_MATCH_SENDER, "sender", rule->sender);
  field(BUS_MATCH_DESTINATION, "destination", rule->destination);
  // An exact path and a path namespace share rule->path, and the flag alone decides how the value
  // is read. That is why the same pointer is handed to field() twice under two names.
  field(BUS_MATCH_PATH, "path", rule->path);
  field(BUS_MATCH_PATH_NAMESPACE, "path_namespace", rule->path);
  // As the two kinds share one pointer, it may be null only when both flags are clear, and then it
  // must be.
  if (!(rule->flags & (BUS_MATCH_PATH | BUS_MATCH_PATH_NAMESPACE))) {
    EXPECT_EQ(rule->path, nullptr);
  }
  // With both flags set the rule would have two meanings for one value, and the line would list
  // the same path twice.
  EXPECT_FALSE((rule->flags & BUS_MATCH_PATH) && (rule->flags & BUS_MATCH_PATH_NAMESPACE));
  if (rule->flags & BUS_MATCH_CLIENT_IS_EAVESDROPPING)
    parts.push_back("eavesdrop");
  // Arguments are indexed by their number in the message, so the array can have gaps.
  if (rule->flags & BUS_MATCH_ARGS) {
    // args_len is the highest constrained index plus one, not the number of constraints: arg3path
    // alone gives args_len=4. Printing it lets the tests see how far the array reaches.
    parts.push_back("args_len=" + std::to_string(rule->args_len));
    // The array holds one entry more than args_len says, so reading index args_len is within
    // bounds.
    EXPECT_EQ(rule->args[rule->args_len], nullptr) << "the entry after the last must be null";
    for (int i = 0; i < rule->args_len; i++) {
      // A null entry is a gap, an argument with no constraint. Its length word must be 0, with no
      // kind flags left over from an earlier value. An empty string is different: it is a
      // constraint and is printed as "arg0=".
      if (rule->args[i] == nullptr) {
        EXPECT_EQ(rule->arg_lens[i], 0u) << "arg " << i;
        continue;
      }
      // One word holds both the length of the value and the flags for its kind. Masking out
      // BUS_MATCH_ARG_FLAGS leaves the length, which must agree with strlen or comparisons by
      // length would go wrong.
      uint32_t word = rule->arg_lens[i];
      EXPECT_EQ(word & ~BUS_MATCH_ARG_FLAGS, strlen(rule->args[i])) << "arg " << i;
      // The key is rebuilt as it is written in rule text: index 3 with the path flag becomes
      // "arg3path".
      std::string key = "arg" + std::to_string(i);
      if (word & BUS_MATCH_ARG_IS_PATH)
        key += "path";
      if (word & BUS_MATCH_ARG_NAMESPACE)
        key += "namespace";
      parts.push_back(key + "=" + rule->args[i]);
    }
  } else {
    EXPECT_EQ(rule->args_len, 0);
  }
  std::string out;
  // The separator goes in front of every part but the first, so a rule without constraints gives
  // an empty string.
  for (const std::string &p : parts)
    out += (out.empty() ? "" : "|") + p;
  return out;
}

// Builds a valid rule text of an exact size for testing the length limit: 1024 gives a value of
// 1017 x's. The total must be at least 7, because the subtraction is unsigned and would wrap to a
// huge count below that.
std::string quoted_arg_rule(size_t total_length) {
  // arg0='xxx...': 7 bytes of syntax around the value.
  return "arg0='" + std::string(total_length - 7, 'x') + "'";
}

// ---------------------------------------------------------------------
// Texts that parse.

struct ParseCase {
  // Used as the name of the generated test, so it has to be unique within the table and made of
  // letters, digits and underscores.
  const char *label;
  std::string text;
  // In the format of describe(); empty for a text that parses to a rule without constraints.
  std::string expected;
};

class MatchRuleParseTest : public testing::TestWithParam<ParseCase> {};

// A successful parse has to leave the error unset, return a rule with a single reference and
// record the connection it was given as the owner, besides having the right parts.
TEST_P(MatchRuleParseTest, GivesTheConstrainedParts) {
  const ParseCase &c = GetParam();
  ScopedError error;
  BusMatchRule *rule = bus_match_rule_parse(fake_connection(1), c.text.c_str(), &error);
  // Stops the test here on failure, since the lines below read through the pointer.
  ASSERT_NE(rule, nullptr) << error.name() << ": " << error.message();
  EXPECT_FALSE(error.is_set());
  EXPECT_EQ(rule->refcount, 1);
  EXPECT_EQ(rule->matches_go_to, fake_connection(1));
  EXPECT_EQ(describe(rule), c.expected);
  bus_match_rule_unref(rule);
}

// Gives "arg0='0',arg1='1',...,arg16='16'", where each value repeats its index, so a value filed
// under the wrong argument is noticed. There is no comma at the end; a caller that appends another
// pair has to bring its own.
std::string seventeen_pairs() {
  std::string text;
  for (int i = 0; i < 17; i++)
    text += (i ? "," : "") + std::string("arg") + std::to_string(i) + "='" + std::to_string(i) + "'";
  return text;
}

// What seventeen_pairs() parses to when reading stops after sixteen pairs: arg16 is absent and the
// highest index is 15, hence args_len=16.
std::string sixteen_args_expected() {
  std::string out = "args_len=16";
  for (int i = 0; i < 16; i++)
    out += "|arg" + std::to_string(i) + "=" + std::to_string(i);
  return out;
}

// The backslashes are doubled for C++. In the text arg0='don'\''t' the first quotes give don, the
// \' between them gives a quote and the last quotes give t, so the value is don't. Outside quotes
// a backslash is dropped only before a quote; inside quotes it is an ordinary character. A value
// runs up to an unquoted comma, so spaces after it belong to it, while whitespace around a key is
// skipped. An empty key ends the reading without an error: in "=abc,type='signal'" the type is
// ignored as well.
INSTANTIATE_TEST_SUITE_P(
    Texts, MatchRuleParseTest,
    testing::Values(
        ParseCase{"type_and_interface", "type='signal',interface='com.example.Foo'", "type=4|interface=com.example.Foo"},
        ParseCase{"empty_text", "", ""},
        ParseCase{"only_whitespace", " \t\r\n", ""},
        ParseCase{"every_message_type", "type='method_call'", "type=1"},
        ParseCase{"method_return", "type='method_return'", "type=2"},
        ParseCase{"error", "type='error'", "type=3"},
        ParseCase{"unquoted_value", "member=Foo", "member=Foo"},
        ParseCase{"unquoted_values_in_a_list", "type=signal,member=Foo", "type=4|member=Foo"},
        ParseCase{"whitespace_around_keys", "  type\t=signal, \n member =Foo", "type=4|member=Foo"},
        ParseCase{"escaped_quote_between_quoted_parts", "arg0='don'\\''t'", "args_len=1|arg0=don't"},
        ParseCase{"unquoted_backslash_kept", "arg0=a\\b", "args_len=1|arg0=a\\b"},
        ParseCase{"backslash_inside_quotes_is_plain", "arg0='a\\b'", "args_len=1|arg0=a\\b"},
        ParseCase{"double_backslash_kept_whole", "arg0=a\\\\b", "args_len=1|arg0=a\\\\b"},
        ParseCase{"backslash_at_the_end_kept", "arg0=a\\", "args_len=1|arg0=a\\"},
        ParseCase{"escaped_quote_alone", "arg0=\\'", "args_len=1|arg0='"},
        ParseCase{"comma_inside_quotes", "arg0='a,b',arg1=c", "args_len=2|arg0=a,b|arg1=c"},
        ParseCase{"spaces_inside_unquoted_value", "arg0=a b ", "args_len=1|arg0=a b "},
        ParseCase{"quotes_glued_together", "arg0='a'b'c'", "args_len=1|arg0=abc"},
        ParseCase{"empty_value", "arg0=", "args_len=1|arg0="},
        ParseCase{"empty_quoted_value", "arg0=''", "args_len=1|arg0="},
        ParseCase{"trailing_comma_and_space", "type='signal', ", "type=4"},
        ParseCase{"every_key",
                  "type='signal',sender='org.example.Sender',interface='org.example.Iface',member='Changed',"
                  "path='/org/example',destination=':1.7',eavesdrop='true',arg0='zero'",
                  "type=4|interface=org.example.Iface|member=Changed|sender=org.example.Sender|destination=:1.7|"
                  "path=/org/example|eavesdrop|args_len=1|arg0=zero"},
        ParseCase{"unique_name_sender", "sender=':1.42'", "sender=:1.42"},
        ParseCase{"path_namespace", "path_namespace='/org/example'", "path_namespace=/org/example"},
        ParseCase{"root_path", "path='/'", "path=/"},
        ParseCase{"eavesdrop_last_wins_false", "eavesdrop='true',eavesdrop='false'", ""},
        ParseCase{"eavesdrop_last_wins_true", "eavesdrop='false',eavesdrop='true'", "eavesdrop"},
        ParseCase{"arg_path", "arg3path='/a/'", "args_len=4|arg3path=/a/"},
        ParseCase{"arg_with_leading_zeros", "arg007='x'", "args_len=8|arg7=x"},
        ParseCase{"arg_highest_index", "arg63='x'", "args_len=64|arg63=x"},
        ParseCase{"arg0namespace", "arg0namespace='com.example'", "args_len=1|arg0namespace=com.example"},
        ParseCase{"arg0namespace_single_element", "arg0namespace='com'", "args_len=1|arg0namespace=com"},
        ParseCase{"args_out_of_order", "arg2='c',arg0='a'", "args_len=3|arg0=a|arg2=c"},
        ParseCase{"text_starting_with_equals", "=abc,type='signal'", ""},
        ParseCase{"pairs_after_an_empty_slot_are_ignored", "type='signal', =x,member='Foo'", "type=4"},
        ParseCase{"seventeenth_pair_not_read", seventeen_pairs(), sixteen_args_expected()},
        ParseCase{"seventeenth_pair_invalid_but_not_read", seventeen_pairs() + ",bogus='x'",
                  sixteen_args_expected()},
        ParseCase{"longest_text", quoted_arg_rule(1024), "args_len=1|arg0=" + std::string(1017, 'x')}),
    [](const testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------
// Texts that do not parse.

struct ErrorCase {
  const char *label;
  std::string text;
  // The error name expected, one of the constants at the top.
  const char *name;
  // The message in full, including its final newline. Some messages end in one and others don't,
  // and the comparison is exact.
  std::string message;
};

class MatchRuleErrorTest : public testing::TestWithParam<ErrorCase> {};

// A failed parse returns null and reports through the error. The checks use EXPECT so that the
// test goes on to the release even if a rule came back unexpectedly.
TEST_P(MatchRuleErrorTest, FailsWithTheExactError) {
  const ErrorCase &c = GetParam();
  ScopedError error;
  BusMatchRule *rule = bus_match_rule_parse(fake_connection(1), c.text.c_str(), &error);
  EXPECT_EQ(rule, nullptr);
  bus_match_rule_unref(rule);
  EXPECT_EQ(error.name(), c.name);
  EXPECT_EQ(error.message(), c.message);
}

// Errors come from different stages. Splitting the text finds a missing '=' or an unbalanced
// quote: in "arg0=a,b" the comma ends the value and b is a key with nothing after it. Reading the
// values then rejects bad names and repeated keys. In "type='signal' " the space after the quote
// joins the value, giving the unknown type "signal ". An argument number is read as decimal, so
// arg0x1 is argument 0 followed by junk. arg5 and arg5path count as the same argument, and path
// and path_namespace as the same field.
INSTANTIATE_TEST_SUITE_P(
    Texts, MatchRuleErrorTest,
    testing::Values(
        ErrorCase{"too_long", quoted_arg_rule(1025), LIMITS, "Match rule text is 1025 bytes, maximum is 1024"},
        ErrorCase{"key_without_equals", "type", INVALID, "Match rule has a key with no subsequent '=' character"},
        ErrorCase{"key_followed_by_other_key", "type member='Foo'", INVALID,
                  "Match rule has a key with no subsequent '=' character"},
        ErrorCase{"unquoted_comma_ends_value", "arg0=a,b", INVALID,
                  "Match rule has a key with no subsequent '=' character"},
        ErrorCase{"unbalanced_quote", "member='Foo", INVALID, "Unbalanced quotation marks in match rule"},
        ErrorCase{"unbalanced_after_escaped_quote", "arg0='a'\\''", INVALID,
                  "Unbalanced quotation marks in match rule"},
        ErrorCase{"trailing_space_in_type", "type='signal' ", INVALID,
                  "Invalid message type (signal ) in match rule\n"},
        ErrorCase{"leading_space_in_value", "type= signal", INVALID,
                  "Invalid message type ( signal) in match rule\n"},
        ErrorCase{"unknown_type", "type='invalid'", INVALID, "Invalid message type (invalid) in match rule\n"},
        ErrorCase{"type_twice", "type='signal',type='signal'", INVALID, "Key type specified twice in match rule\n"},
        ErrorCase{"sender_twice", "sender='a.b',sender='a.b'", INVALID, "Key sender specified twice in match rule\n"},
        ErrorCase{"interface_twice", "interface='a.b',interface='a.c'", INVALID,
                  "Key interface specified twice in match rule\n"},
        ErrorCase{"member_twice", "member=A,member=B", INVALID, "Key member specified twice in match rule\n"},
        ErrorCase{"destination_twice", "destination='a.b',destination='a.b'", INVALID,
                  "Key destination specified twice in match rule\n"},
        ErrorCase{"path_then_path_namespace", "path='/a',path_namespace='/a'", INVALID,
                  "path or path_namespace specified twice in match rule\n"},
        ErrorCase{"path_twice", "path='/a',path='/b'", INVALID,
                  "path or path_namespace specified twice in match rule\n"},
        ErrorCase{"invalid_sender", "sender='nodots'", INVALID, "Sender name 'nodots' is invalid\n"},
        ErrorCase{"empty_sender", "sender=''", INVALID, "Sender name '' is invalid\n"},
        ErrorCase{"invalid_interface", "interface='nodots'", INVALID, "Interface name 'nodots' is invalid\n"},
        ErrorCase{"invalid_member", "member='1st'", INVALID, "Member name '1st' is invalid\n"},
        ErrorCase{"invalid_path", "path='a/b'", INVALID, "Path 'a/b' is invalid\n"},
        ErrorCase{"invalid_path_namespace", "path_namespace='/a/'", INVALID, "Path '/a/' is invalid\n"},
        ErrorCase{"invalid_destination", "destination='a..b'", INVALID, "Destination name 'a..b' is invalid\n"},
        ErrorCase{"eavesdrop_not_boolean", "eavesdrop='yes'", INVALID,
                  "eavesdrop='yes' is invalid, it should be 'true' or 'false'\n"},
        ErrorCase{"unknown_key", "color='red'", INVALID, "Unknown key \"color\" in match rule"},
        ErrorCase{"comma_glued_to_next_key", "type='signal',,member=Foo", INVALID,
                  "Unknown key \",member\" in match rule"},
        ErrorCase{"arg_without_number", "arg='x'", INVALID,
                  "Key 'arg' in match rule starts with 'arg' but lacks an arg number. Should be 'arg0' or 'arg7' "
                  "for example.\n"},
        ErrorCase{"arg_with_letters", "argx='x'", INVALID,
                  "Key 'argx' in match rule starts with 'arg' but could not parse arg number. Should be 'arg0' or "
                  "'arg7' for example.\n"},
        ErrorCase{"arg_with_sign", "arg-1='x'", INVALID,
                  "Key 'arg-1' in match rule starts with 'arg' but could not parse arg number. Should be 'arg0' "
                  "or 'arg7' for example.\n"},
        ErrorCase{"arg_number_overflowing", "arg99999999999999999999999='x'", INVALID,
                  "Key 'arg99999999999999999999999' in match rule starts with 'arg' but could not parse arg "
                  "number. Should be 'arg0' or 'arg7' for example.\n"},
        ErrorCase{"arg_hex_number_is_junk", "arg0x1='x'", INVALID,
                  "Key 'arg0x1' in match rule contains junk after argument number (0). Only 'arg0path' (for "
                  "example) or 'arg0namespace' are valid"},
        ErrorCase{"arg1namespace", "arg1namespace='a.b'", INVALID,
                  "Key 'arg1namespace' in match rule contains junk after argument number (1). Only 'arg1path' "
                  "(for example) or 'arg0namespace' are valid"},
        ErrorCase{"arg_path_with_suffix", "arg2paths='/a'", INVALID,
                  "Key 'arg2paths' in match rule contains junk after argument number (2). Only 'arg2path' (for "
                  "example) or 'arg0namespace' are valid"},
        ErrorCase{"arg64", "arg64='x'", INVALID, "Key 'arg64' in match rule has arg number 64 but the maximum is 63.\n"},
        ErrorCase{"arg64path", "arg64path='/x'", INVALID,
                  "Key 'arg64path' in match rule has arg number 64 but the maximum is 63.\n"},
        ErrorCase{"arg0_twice", "arg0='a',arg0='b'", INVALID, "Argument 0 matched more than once in match rule\n"},
        ErrorCase{"arg0_and_arg0path", "arg5='a',arg5path='/b'", INVALID,
                  "Argument 5 matched more than once in match rule\n"},
        ErrorCase{"arg0namespace_invalid", "arg0namespace='com..example'", INVALID,
                  "arg0namespace='com..example' is not a valid prefix of a bus name"},
        ErrorCase{"arg0namespace_empty", "arg0namespace=''", INVALID,
                  "arg0namespace='' is not a valid prefix of a bus name"},
        ErrorCase{"error_after_valid_pairs", "type='signal',member='Foo',bogus=1", INVALID,
                  "Unknown key \"bogus\" in match rule"}),
    [](const testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------
// Setters.

TEST(MatchRuleSetters, ReplaceEarlierValuesAndKeepTheFlagsInStep) {
  // A fresh rule has no constraints, so the first description is empty and each later one shows
  // exactly what the setters did.
  BusMatchRule *rule = bus_match_rule_new(fake_connection(1));
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(describe(rule), "");

  bus_match_rule_set_message_type(rule, 4);
  ASSERT_TRUE(bus_match_rule_set_member(rule, "A"));
  // Setting a member again replaces it. Repeating a key in rule text is refused, so that check
  // belongs to the parser and not to the setter.
  ASSERT_TRUE(bus_match_rule_set_member(rule, "B"));
  // The last argument chooses the kind: false for an exact path, true for a namespace.
  ASSERT_TRUE(bus_match_rule_set_path(rule, "/a", false));
  EXPECT_EQ(describe(rule), "type=4|member=B|path=/a");

  // A namespace replaces an exact path, and back.
  ASSERT_TRUE(bus_match_rule_set_path(rule, "/b", true));
  EXPECT_EQ(describe(rule), "type=4|member=B|path_namespace=/b");
  ASSERT_TRUE(bus_match_rule_set_path(rule, "/c", false));
  EXPECT_EQ(describe(rule), "type=4|member=B|path=/c");

  // Eavesdropping is a flag without a value, so turning it off has to bring back the very same
  // description as before.
  bus_match_rule_set_client_is_eavesdropping(rule, true);
  EXPECT_EQ(describe(rule), "type=4|member=B|path=/c|eavesdrop");
  bus_match_rule_set_client_is_eavesdropping(rule, false);
  EXPECT_EQ(describe(rule), "type=4|member=B|path=/c");
  bus_match_rule_unref(rule);
}

// The two booleans of bus_match_rule_set_arg mark the value as a path and as a bus name namespace.
// The array is enlarged when an index lies beyond its end and keeps its length otherwise.
TEST(MatchRuleSetters, ArgumentsGrowOnlyForHigherIndices) {
  BusMatchRule *rule = bus_match_rule_new(fake_connection(1));
  ASSERT_NE(rule, nullptr);
  // Index 5 needs six entries; 0 to 4 become gaps, which describe() checks for null values and
  // zero length words.
  ASSERT_TRUE(bus_match_rule_set_arg(rule, 5, "five", false, false));
  EXPECT_EQ(describe(rule), "args_len=6|arg5=five");
  // Index 1 lies inside the six entries already there, so args_len stays 6 and argument 5 keeps
  // its value.
  ASSERT_TRUE(bus_match_rule_set_arg(rule, 1, "/one/", true, false));
  EXPECT_EQ(describe(rule), "args_len=6|arg1path=/one/|arg5=five");
  // Replacing a value replaces its kind too.
  ASSERT_TRUE(bus_match_rule_set_arg(rule, 5, "a.b", false, true));
  EXPECT_EQ(describe(rule), "args_len=6|arg1path=/one/|arg5namespace=a.b");
  // The highest index allowed, with an empty value. The array grows from 6 to 64 entries while the
  // earlier values keep their places, and the empty string still counts as a constraint.
  ASSERT_TRUE(bus_match_rule_set_arg(rule, 63, "", false, false));
  EXPECT_EQ(describe(rule), "args_len=64|arg1path=/one/|arg5namespace=a.b|arg63=");
  bus_match_rule_unref(rule);
}

TEST(MatchRuleSetters, ReferencesKeepTheRuleAlive) {
  // A rule may be made without an owner.
  BusMatchRule *rule = bus_match_rule_new(nullptr);
  ASSERT_NE(rule, nullptr);
  ASSERT_TRUE(bus_match_rule_set_arg(rule, 2, "x", false, false));
  // Taking a reference returns the same pointer and brings the count to 2. The first release then
  // takes it back to 1, and the rule must still be fully readable before the second one ends it.
  EXPECT_EQ(bus_match_rule_ref(rule), rule);
  bus_match_rule_unref(rule);
  EXPECT_EQ(rule->refcount, 1);
  EXPECT_EQ(describe(rule), "args_len=3|arg2=x");
  bus_match_rule_unref(rule);
}

// ---------------------------------------------------------------------
// Equality, which removal by value relies on.

struct EqualCase {
  const char *label;
  const char *a;
  const char *b;
  // The expected answer for both orders of comparison.
  bool equal;
};

class MatchRuleEqualTest : public testing::TestWithParam<EqualCase> {};

// Comparison must be symmetric, so each pair is tried both ways, and a rule must equal itself.
// Both rules get the same owner here, which leaves the parts as the only possible difference.
TEST_P(MatchRuleEqualTest, ComparesEveryConstrainedPart) {
  const EqualCase &c = GetParam();
  ScopedError error;
  BusMatchRule *a = bus_match_rule_parse(fake_connection(1), c.a, &error);
  BusMatchRule *b = bus_match_rule_parse(fake_connection(1), c.b, &error);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(bus_match_rule_equal(a, b), c.equal);
  EXPECT_EQ(bus_match_rule_equal(b, a), c.equal);
  EXPECT_TRUE(bus_match_rule_equal(a, a));
  bus_match_rule_unref(a);
  bus_match_rule_unref(b);
}

// Most unequal pairs differ in a single respect, so a comparison that skipped that part would fail
// one named case. eavesdrop='false' sets no flag and therefore equals the empty rule. 'a' against
// 'ab' catches a comparison that stops at the shorter value, and the plain, path and namespace
// cases have equal text but different kind flags.
INSTANTIATE_TEST_SUITE_P(
    Pairs, MatchRuleEqualTest,
    testing::Values(
        EqualCase{"order_of_pairs_does_not_matter", "type='signal',member='A'", "member=A,type=signal", true},
        EqualCase{"empty_rules", "", "", true},
        EqualCase{"eavesdrop_false_is_no_constraint", "eavesdrop='false'", "", true},
        EqualCase{"type_differs", "type='signal'", "type='error'", false},
        EqualCase{"interface_differs", "interface='a.b'", "interface='a.c'", false},
        EqualCase{"member_differs", "member='A'", "member='B'", false},
        EqualCase{"sender_differs", "sender='a.b'", "sender='a.c'", false},
        EqualCase{"destination_differs", "destination='a.b'", "destination='a.c'", false},
        EqualCase{"path_differs", "path='/a'", "path='/b'", false},
        EqualCase{"path_against_namespace", "path='/a'", "path_namespace='/a'", false},
        EqualCase{"eavesdrop_differs", "member='A',eavesdrop='true'", "member='A'", false},
        EqualCase{"one_more_part", "member='A'", "member='A',path='/a'", false},
        EqualCase{"arg_value_differs", "arg0='a'", "arg0='b'", false},
        EqualCase{"arg_value_prefix", "arg0='a'", "arg0='ab'", false},
        EqualCase{"arg_index_differs", "arg0='a'", "arg1='a'", false},
        EqualCase{"arg_plain_against_path", "arg0='/a'", "arg0path='/a'", false},
        EqualCase{"arg_plain_against_namespace", "arg0='a.b'", "arg0namespace='a.b'", false},
        EqualCase{"args_same_set", "arg3='c',arg1='a'", "arg1='a',arg3='c'", true},
        EqualCase{"args_different_set", "arg1='a',arg3='c'", "arg1='a',arg2='c'", false}),
    [](const testing::TestParamInfo<EqualCase> &info) { return std::string(info.param.label); });

// The owner is part of equality. Otherwise one connection could remove a rule that another one
// added with the same text.
TEST(MatchRuleEqual, OwnersMustBeTheSame) {
  ScopedError error;
  BusMatchRule *a = bus_match_rule_parse(fake_connection(1), "member='A'", &error);
  BusMatchRule *b = bus_match_rule_parse(fake_connection(2), "member='A'", &error);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(bus_match_rule_equal(a, b));
  bus_match_rule_unref(a);
  bus_match_rule_unref(b);
}

// ---------------------------------------------------------------------
// Text form.

TEST(MatchRuleText, QuotesEveryValueSoThatItParsesBack) {
  ScopedError error;
  // The input mixes everything the text form has to normalize: pairs out of order, values without
  // quotes, a quote and a comma inside a value, and a backslash just before the closing quote.
  BusMatchRule *rule = bus_match_rule_parse(
      fake_connection(1), "arg1path='/a/',type=signal,arg0='it'\\''s, fine\\',eavesdrop=true,path_namespace=/o",
      &error);
  ASSERT_NE(rule, nullptr) << error.message();
  char *text = bus_match_rule_to_string(rule);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "type='signal',path_namespace='/o',eavesdrop='true',arg0='it'\\''s, fine\\',arg1path='/a/'");
  // Parsed with the same connection, since rules of different owners would compare unequal however
  // good the text was.
  BusMatchRule *again = bus_match_rule_parse(fake_connection(1), text, &error);
  ASSERT_NE(again, nullptr) << error.message();
  EXPECT_TRUE(bus_match_rule_equal(rule, again));
  // The text belongs to the caller and is released with kest_free.
  kest_free(text);
  bus_match_rule_unref(again);
  bus_match_rule_unref(rule);
}

// A rule without constraints gives an allocated empty string and not null, so it must be freed
// like any other text.
TEST(MatchRuleText, EmptyRuleIsEmptyText) {
  BusMatchRule *rule = bus_match_rule_new(nullptr);
  ASSERT_NE(rule, nullptr);
  char *text = bus_match_rule_to_string(rule);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  kest_free(text);
  bus_match_rule_unref(rule);
}

// ---------------------------------------------------------------------
// Running out of memory.

class MatchRuleParseAllocTest : public testing::TestWithParam<const char *> {};

// The texts are valid, so a parse can fail here for lack of memory alone, and it must then say so
// by name and message rather than report a syntax error.
TEST_P(MatchRuleParseAllocTest, FailsWithBusOutOfMemoryAndLeaksNothing) {
  std::string text = GetParam();
  // Lives outside the lambdas because one run creates the rule and the cleanup releases it.
  BusMatchRule *rule = nullptr;
  kest_test::AllocSweep sweep;
  // The return value tells the sweep whether this run succeeded.
  sweep.run = [&] {
    ScopedError error;
    rule = bus_match_rule_parse(fake_connection(1), text.c_str(), &error);
    if (rule == nullptr) {
      EXPECT_EQ(error.name(), NO_MEMORY);
      EXPECT_EQ(error.message(), BUS_OOM);
    }
    return rule != nullptr;
  };
  sweep.cleanup = [&] {
    bus_match_rule_unref(rule);
    // Clears the pointer with the release, so that no later step can release the same rule again.
    rule = nullptr;
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

// The texts differ in what they store: every string field at once, an argument array with a gap,
// an array filled out of order that grows again for arg9, and a namespace path with an unquoted
// value.
INSTANTIATE_TEST_SUITE_P(Texts, MatchRuleParseAllocTest,
                         testing::Values("type='signal',sender='org.example.A',interface='org.example.I',"
                                         "member='M',path='/a',destination=':1.2',eavesdrop='true'",
                                         "arg0='a',arg5path='/b/'",
                                         "arg3='c',arg1='a',arg0namespace='a.b',arg9path='/x'",
                                         "path_namespace='/a/b',member=Foo"));

TEST(MatchRuleParseAlloc, SyntaxErrorsReportNoMemoryWhenFormattingFails) {
  // A syntax error whose message is formatted still reports a failure,
  // and nothing is left behind, whichever allocation fails.
  kest_test::AllocSweep sweep;
  // The parse returns null in either case, so success is defined differently here: true means that
  // the syntax error arrived complete, false that there was no memory to report it.
  sweep.run = [&] {
    ScopedError error;
    // The first pair is valid and stored before arg64 is rejected, so the half-built rule has to
    // be released on the way out.
    BusMatchRule *rule = bus_match_rule_parse(fake_connection(1), "type='signal',arg64='x'", &error);
    EXPECT_EQ(rule, nullptr);
    bus_match_rule_unref(rule);
    if (error.name() == NO_MEMORY)
      return false;
    EXPECT_EQ(error.name(), INVALID);
    EXPECT_EQ(error.message(), "Key 'arg64' in match rule has arg number 64 but the maximum is 63.\n");
    return true;
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

// Each setter must either do its whole work or leave the rule as it was, which is compared through
// describe() before and after.
TEST(MatchRuleSetterAlloc, FailedSettersLeaveTheRuleUnchanged) {
  BusMatchRule *rule = bus_match_rule_new(fake_connection(1));
  ASSERT_NE(rule, nullptr);
  ASSERT_TRUE(bus_match_rule_set_arg(rule, 1, "one", false, false));
  ASSERT_TRUE(bus_match_rule_set_member(rule, "M"));
  // Reads "member=M|args_len=2|arg1=one"; every step starts from this state.
  std::string before = describe(rule);

  struct Step {
    const char *label;
    // Returns what the setter returned, true when the value was stored.
    std::function<bool()> set;
    // The description after this step alone, because each run starts from a rebuilt rule.
    std::string after;
  };
  // The lambdas capture rule by reference. This matters because the cleanup replaces the rule with
  // a new one, and a captured copy of the pointer would be stale from the second run on.
  std::vector<Step> steps = {
      {"grow_args", [&] { return bus_match_rule_set_arg(rule, 9, "/nine/", true, false); },
       "member=M|args_len=10|arg1=one|arg9path=/nine/"},
      {"replace_member", [&] { return bus_match_rule_set_member(rule, "N"); }, "member=N|args_len=2|arg1=one"},
      {"replace_arg", [&] { return bus_match_rule_set_arg(rule, 1, "uno", false, false); },
       "member=M|args_len=2|arg1=uno"},
      {"path", [&] { return bus_match_rule_set_path(rule, "/p", true); },
       "member=M|path_namespace=/p|args_len=2|arg1=one"},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.label);
    kest_test::AllocSweep sweep;
    sweep.run = step.set;
    // Growing the array is the hard case: a new array without the new value would already show as
    // args_len=10.
    sweep.check_unchanged = [&] { EXPECT_EQ(describe(rule), before); };
    sweep.cleanup = [&] {
      // Back to the starting state for the next run.
      bus_match_rule_unref(rule);
      rule = bus_match_rule_new(fake_connection(1));
      ASSERT_NE(rule, nullptr);
      ASSERT_TRUE(bus_match_rule_set_arg(rule, 1, "one", false, false));
      ASSERT_TRUE(bus_match_rule_set_member(rule, "M"));
    };
    // Check the successful result before the cleanup of the last run.
    sweep.run = [&] {
      bool ok = step.set();
      if (ok) {
        EXPECT_EQ(describe(rule), step.after);
      }
      return ok;
    };
    EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  }
  // Releases the rule that the last cleanup built, not the one from the top of the test.
  bus_match_rule_unref(rule);
}

}  // namespace
