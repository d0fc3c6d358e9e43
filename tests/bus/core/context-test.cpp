// The context record: its log, the bus id, and the policy's answer about
// users.
#include "bus/core/bus-context.h"
#include "bus/core/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bus/policy/policy.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/bus/bus-peers.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"
#include "tests/support/scoped.h"

namespace {

// Gives each test a context of its own with generous limits and no connections, so a test may
// change its fields directly.
class ContextTest : public ::testing::Test {
 protected:
  BusContext *context = nullptr;
  void SetUp() override {
    BusLimits limits = bus_test::generous_limits();
    context = bus_context_new_with_limits(&limits);
    ASSERT_NE(context, nullptr);
  }
  void TearDown() override { bus_context_unref(context); }
};

TEST_F(ContextTest, LogWithoutSyslogIsTheTextAndALineFeed) {
  // The severity leaves no trace in the text: all three give the same line, with no tag in front.
  for (KestSystemLogSeverity severity : {KEST_SYSTEM_LOG_INFO, KEST_SYSTEM_LOG_SECURITY, KEST_SYSTEM_LOG_FATAL}) {
    SCOPED_TRACE(severity);
    std::string text = kest_test::capture_stderr([&] { bus_context_log(context, severity, "%s %d", "line", 7); });
    EXPECT_EQ(text, "line 7\n");
  }
}

TEST_F(ContextTest, LogWithSyslogCarriesThePrefix) {
  // expected is part of a regular expression, hence the escaped brackets. A null prefix and an
  // empty one must give the same line.
  struct Case {
    const char *name;
    const char *prefix;
    std::string expected;
  };
  const Case cases[] = {
      {"system bus", "[system] ", "\\[system\\] refused 3 rules"},
      {"no prefix", nullptr, "refused 3 rules"},
      {"empty prefix", "", "refused 3 rules"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    context->syslog = true;
    // The context's prefix is heap memory, freed here before the next case replaces it, so a
    // literal must be copied and not assigned directly.
    kest_free(context->log_prefix);
    context->log_prefix = c.prefix != nullptr ? _kest_strdup(c.prefix) : nullptr;
    std::string err;
    // Logs from a child process, which keeps the system log's state out of the test process. The
    // number in the tag is a process id, so the pattern accepts any digits.
    int status = kest_test::run_in_child(
        "0", [&] { bus_context_log(context, KEST_SYSTEM_LOG_SECURITY, "refused %d rules", 3); }, &err);
    EXPECT_TRUE(WIFEXITED(status));
    // The system log copies every line to standard error after its own tag.
    EXPECT_THAT(err, testing::MatchesRegex("kest\\[[0-9]+\\]: " + c.expected + "\n"));
  }
}

TEST_F(ContextTest, TheIdIsTheUuidInLowerCaseHexAppended) {
  // The bytes run 0x0a, 0x1b, 0x2c and so on in steps of 0x11. The last is 15 * 17 + 10 = 265,
  // which the cast cuts to 0x09, so the first and last bytes both check that a leading zero is
  // written.
  for (int i = 0; i < 16; ++i)
    context->uuid.as_bytes[i] = static_cast<unsigned char>(i * 17 + 10);
  kest_test::ScopedString str("id=");
  ASSERT_TRUE(bus_context_get_id(context, str.get()));
  EXPECT_EQ(str.text(), "id=0a1b2c3d4e5f708192a3b4c5d6e7f809");

  kest_test::AllocSweep sweep;
  kest_test::ScopedString other("x");
  sweep.run = [&] { return bus_context_get_id(context, other.get()); };
  // No part of the id may stay in the string when appending it fails.
  sweep.check_unchanged = [&] { EXPECT_EQ(other.text(), "x"); };
  kest_test::run_alloc_sweep(sweep);
}

TEST_F(ContextTest, WithoutRulesOnlyTheDaemonsOwnUserMayConnect) {
  EXPECT_TRUE(bus_context_allow_unix_user(context, geteuid()));
  // Any uid other than the daemon's own will do; the user need not exist, as only the number is
  // judged.
  EXPECT_FALSE(bus_context_allow_unix_user(context, geteuid() + 1));
  EXPECT_FALSE(bus_context_allow_windows_user(context, "S-1-5-18"));

  BusPolicyRule *everyone = bus_policy_rule_new(BUS_POLICY_RULE_USER, true);
  ASSERT_NE(everyone, nullptr);
  // Added to the policy the context already has, and the answer for the same uid changes from no
  // to yes.
  ASSERT_TRUE(bus_policy_append_default_rule(bus_context_get_policy(context), everyone));
  bus_policy_rule_unref(everyone);
  EXPECT_TRUE(bus_context_allow_unix_user(context, geteuid() + 1)) << "the current policy answers";
}

TEST(ContextCreation, SurvivesAllocationFailures) {
  BusLimits limits = bus_test::generous_limits();
  BusContext *context = nullptr;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    context = bus_context_new_with_limits(&limits);
    return context != nullptr;
  };
  // Runs with or without a context, and clears the pointer so that none is released twice.
  sweep.cleanup = [&] {
    if (context != nullptr)
      bus_context_unref(context);
    context = nullptr;
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 3);
}

}  // namespace
