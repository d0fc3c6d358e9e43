// kest-monitor as a program: the command line and its exit statuses, the
// match rules it sets up, what it prints in both modes, and its end when
// the bus goes away.  The bus is a stand-in that copies every message to
// connections that asked for any rule; kest-send makes the traffic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child-process.h"
#include "tests/support/fake-bus.h"
#include "tests/support/test-daemon.h"
#include "tests/support/tool-process.h"
#include "tests/support/version-text.h"

namespace {

using kest_test::BackgroundTool;
using kest_test::FakeBus;
using kest_test::TempDir;
using kest_test::ToolRun;
using testing::HasSubstr;

#ifdef KEST_DAEMON_PATH
const char *const kDaemonPath = KEST_DAEMON_PATH;
#else
const char *const kDaemonPath = nullptr;
#endif

std::string usage() {
  return "Usage: kest-monitor [--system | --session | --address ADDRESS] [--monitor | --profile ] "
         "[watch expressions]\n";
}

const char kOneBus[] = "I only support monitoring one bus at a time!\n";

const char *const kDefaultRuleLog =
    "AddMatch eavesdrop=true,type='signal'\n"
    "AddMatch eavesdrop=true,type='method_call'\n"
    "AddMatch eavesdrop=true,type='method_return'\n"
    "AddMatch eavesdrop=true,type='error'\n";

// The connection's own signal for the lost bus, whatever its serial.
const char kDisconnectedPattern[] =
    "signal sender=\\(null sender\\) -> dest=\\(null destination\\) serial=[0-9]+ "
    "path=/org/ostrel/Kest/Local; interface=org\\.ostrel\\.Kest\\.Local; member=Disconnected\n";

// Whether text is `before` followed by exactly the disconnection signal.
bool ends_with_disconnected(const std::string &text, const std::string &before) {
  return text.compare(0, before.size(), before) == 0 &&
         std::regex_match(text.substr(before.size()), std::regex(kDisconnectedPattern));
}

ToolRun monitor(const std::vector<std::string> &args, const kest_test::EnvChanges &env = {}) {
  return kest_test::run_tool(KEST_MONITOR_PATH, "kest-monitor", args, env);
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(MonitorCommandLineTest, UsageErrorsAndExitStatuses) {
  struct Case {
    const char *label;
    std::vector<std::string> args;
    std::string err;
    int status;
    std::string out = "";
  };
  const std::vector<Case> cases = {
      // Asked for, the usage text goes to standard output.
      {"help", {"--help"}, "", 0, usage()},
      {"help after a bus", {"--system", "--help"}, "", 0, usage()},
      {"version", {"--version"}, "", 0, kest_test::version_text("kest-monitor (Kest)")},
      {"attached address then system", {"--address=unix:path=/nonexistent", "--system"}, kOneBus + usage(), 1},
      {"session then attached address", {"--session", "--address=unix:path=/nonexistent"}, kOneBus + usage(), 1},
      {"address without a value", {"--address"}, usage(), 1},
      {"unknown option", {"-x"}, usage(), 1},
      {"system then session", {"--system", "--session"}, kOneBus + usage(), 1},
      {"address then system", {"--address", "unix:path=/nonexistent", "--system"}, kOneBus + usage(), 1},
      {"session twice", {"--session", "--session"}, kOneBus + usage(), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ToolRun r = monitor(c.args);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(MonitorCommandLineTest, UnreachableBusIsReported) {
  TempDir dir;
  std::string address = "unix:path=" + dir.file("nothing");
  std::string reason = "Failed to connect to socket " + dir.file("nothing") + ": No such file or directory\n";
  struct Case {
    std::vector<std::string> args;
    kest_test::EnvChanges env;
    std::string err;
  };
  const Case cases[] = {
      {{"--address", address}, {}, "Failed to open connection to " + address + ": " + reason},
      {{"--address=" + address}, {}, "Failed to open connection to " + address + ": " + reason},
      {{}, {{"KEST_SESSION_BUS_ADDRESS", address}}, "Failed to open connection to session bus: " + reason},
      {{"--system"}, {{"KEST_SYSTEM_BUS_ADDRESS", address}}, "Failed to open connection to system bus: " + reason},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    ToolRun r = monitor(c.args, c.env);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

class MonitorBusTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.start(dir_.path())); }

  kest_test::EnvChanges session() const { return {{"KEST_SESSION_BUS_ADDRESS", bus_.address()}}; }

  // Starts the monitor and waits until the bus has all of its rules.
  void start_monitor(const std::vector<std::string> &args, const std::string &rule_log,
                     const kest_test::EnvChanges &env) {
    ASSERT_TRUE(monitor_.start(dir_.path(), KEST_MONITOR_PATH, "kest-monitor", args, env));
    ASSERT_TRUE(bus_.wait_for([&](const std::string &log) { return contains(log, rule_log); }))
        << bus_.log() << monitor_.err();
  }

  void send(const std::vector<std::string> &args) {
    ToolRun r = kest_test::run_tool(KEST_SEND_PATH, "kest-send", args, session());
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }

  // Stops the bus; the monitor must print the loss and end with status 0.
  ToolRun bus_goes_away() {
    bus_.stop();
    ToolRun r = monitor_.finish();
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r;
  }

  TempDir dir_;
  FakeBus bus_;
  BackgroundTool monitor_;
};

TEST_F(MonitorBusTest, DefaultRulesAndFullPrinting) {
  start_monitor({}, std::string("Hello\n") + kDefaultRuleLog, session());
  EXPECT_EQ(bus_.log(), std::string("Hello\n") + kDefaultRuleLog);

  // The monitor is :1.0; kest-send registers as :1.1 and its signal has
  // serial 2.
  send({"/org/x", "org.example.I.Changed", "int32:5", "string:s"});
  const std::string signal =
      "signal sender=:1.1 -> dest=(null destination) serial=2 path=/org/x; interface=org.example.I; "
      "member=Changed\n   int32 5\n   string \"s\"\n";
  EXPECT_TRUE(monitor_.wait_for_output([&](const std::string &out) { return contains(out, signal); }))
      << monitor_.out();

  send({"--print-reply", "--dest=org.example.Echo", "/p", "org.example.I.Echo", "uint32:1"});
  const std::string call =
      "method call sender=:1.2 -> dest=org.example.Echo serial=2 path=/p; interface=org.example.I; "
      "member=Echo\n   uint32 1\n";
  EXPECT_TRUE(monitor_.wait_for_output([&](const std::string &out) { return contains(out, call); }))
      << monitor_.out();

  ToolRun r = bus_goes_away();
  EXPECT_TRUE(ends_with_disconnected(r.out, signal + call)) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(MonitorBusTest, WatchExpressionsReplaceTheDefaults) {
  start_monitor({"--", "type='signal'", "member='Foo'"},
                "AddMatch eavesdrop=true,type='signal'\nAddMatch eavesdrop=true,member='Foo'\n", session());
  EXPECT_EQ(bus_.log(), "Hello\nAddMatch eavesdrop=true,type='signal'\nAddMatch eavesdrop=true,member='Foo'\n");
  bus_goes_away();
}

// Both spellings of the option reach the bus at the address.
TEST_F(MonitorBusTest, AddressIsRegisteredWithTheBus) {
  start_monitor({"--address", bus_.address()}, std::string("Hello\n") + kDefaultRuleLog, {});
  ToolRun r = bus_goes_away();
  EXPECT_TRUE(ends_with_disconnected(r.out, "")) << r.out;
}

TEST_F(MonitorBusTest, AttachedAddressIsRegisteredWithTheBus) {
  start_monitor({"--address=" + bus_.address()}, std::string("Hello\n") + kDefaultRuleLog, {});
  ToolRun r = bus_goes_away();
  EXPECT_TRUE(ends_with_disconnected(r.out, "")) << r.out;
}

TEST_F(MonitorBusTest, RefusedWatchExpressionEndsTheMonitor) {
  ToolRun r = monitor({"type='signal'", "refuse"}, session());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Failed to setup match \"eavesdrop=true,refuse\": The rule was refused on purpose\n");
  EXPECT_EQ(bus_.log(), "Hello\nAddMatch eavesdrop=true,type='signal'\nAddMatch eavesdrop=true,refuse\n");
}

TEST_F(MonitorBusTest, ProfileLines) {
  // A later --profile wins over an earlier --monitor.
  start_monitor({"--monitor", "--profile"}, std::string("Hello\n") + kDefaultRuleLog, session());
  send({"/org/x", "org.example.I.Changed"});
  send({"--print-reply", "--dest=org.example.Echo", "/p", "org.example.I.Echo"});
  EXPECT_TRUE(monitor_.wait_for_output([](const std::string &out) { return contains(out, "\tEcho\n"); }))
      << monitor_.out();
  ToolRun r = bus_goes_away();

  const std::regex expected(
      "sig\\t[0-9]+\\t[0-9]+\\t2\\t/org/x\\torg\\.example\\.I\\tChanged\\n"
      "mc\\t[0-9]+\\t[0-9]+\\t2\\t:1\\.2\\t/p\\torg\\.example\\.I\\tEcho\\n"
      "sig\\t[0-9]+\\t[0-9]+\\t[0-9]+\\t/org/ostrel/Kest/Local\\torg\\.ostrel\\.Kest\\.Local\\tDisconnected\\n");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
}

// Against the real bus: eavesdropping on a signal between two other
// connections, a rule the bus refuses, and the end when the bus stops.
TEST(MonitorDaemonTest, WatchesTheDaemon) {
  if (kDaemonPath == nullptr)
    GTEST_SKIP() << "kest-daemon is not built";
  TempDir dir;
  kest_test::TestDaemon daemon;
  ASSERT_TRUE(daemon.start(kDaemonPath, dir.path()));
  kest_test::EnvChanges env = {{"KEST_SESSION_BUS_ADDRESS", daemon.address()}};

  ToolRun refused = monitor({"type='nonsense'"}, env);
  ASSERT_TRUE(refused.finished);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_THAT(refused.err, testing::StartsWith("Failed to setup match \"eavesdrop=true,type='nonsense'\": "));

  {
    // Without expressions the monitor also sees calls between others.
    SCOPED_TRACE("default rules");
    BackgroundTool watcher;
    ASSERT_TRUE(watcher.start(dir.path(), KEST_MONITOR_PATH, "kest-monitor", {}, env));
    bool seen = false;
    for (int attempt = 0; attempt < 50 && !seen; attempt++) {
      ToolRun r = kest_test::run_tool(KEST_SEND_PATH, "kest-send", {"/org/x", "org.example.I.Ping"}, env);
      ASSERT_TRUE(r.finished);
      seen = watcher.wait_for_output([](const std::string &out) { return contains(out, "member=Ping"); }, 200);
    }
    ASSERT_TRUE(seen) << watcher.out() << watcher.err();
    ToolRun r = kest_test::run_tool(
        KEST_SEND_PATH, "kest-send",
        {"--print-reply", "--dest=org.ostrel.Kest", "/org/ostrel/Kest", "org.ostrel.Kest.NameHasOwner", "string:a.b"},
        env);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(watcher.wait_for_output([](const std::string &out) {
      return std::regex_search(out, std::regex("method call sender=:1\\.[0-9]+ -> dest=org\\.ostrel\\.Kest serial=2 "
                                               "path=/org/ostrel/Kest; interface=org\\.ostrel\\.Kest; "
                                               "member=NameHasOwner\n   string \"a\\.b\"\n"));
    })) << watcher.out();
  }

  for (const char *mode : {"--monitor", "--profile"}) {
    SCOPED_TRACE(mode);
    BackgroundTool watcher;
    ASSERT_TRUE(watcher.start(dir.path(), KEST_MONITOR_PATH, "kest-monitor", {mode, "interface='org.example.I'"}, env));
    // The monitor's rule is in place once it receives a signal it selects:
    // send until one arrives.
    bool seen = false;
    for (int attempt = 0; attempt < 50 && !seen; attempt++) {
      ToolRun r = kest_test::run_tool(KEST_SEND_PATH, "kest-send", {"/org/x", "org.example.I.Changed", "int32:5"}, env);
      ASSERT_TRUE(r.finished);
      ASSERT_EQ(r.exit_status, 0) << r.err;
      seen = watcher.wait_for_output([](const std::string &out) { return contains(out, "Changed"); }, 200);
    }
    ASSERT_TRUE(seen) << watcher.out() << watcher.err();
    if (strcmp(mode, "--monitor") == 0) {
      EXPECT_TRUE(std::regex_search(watcher.out(),
                                    std::regex("signal sender=:1\\.[0-9]+ -> dest=\\(null destination\\) serial=2 "
                                               "path=/org/x; interface=org\\.example\\.I; member=Changed\n   int32 5\n")))
          << watcher.out();
    } else {
      EXPECT_TRUE(std::regex_search(watcher.out(),
                                    std::regex("sig\t[0-9]+\t[0-9]+\t2\t/org/x\torg\\.example\\.I\tChanged\n")))
          << watcher.out();
    }
    if (strcmp(mode, "--profile") == 0) {
      daemon.stop();
      ToolRun r = watcher.finish();
      EXPECT_TRUE(r.finished);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_TRUE(contains(r.out, "\torg.ostrel.Kest.Local\tDisconnected\n")) << r.out;
    }
  }
}

}  // namespace
