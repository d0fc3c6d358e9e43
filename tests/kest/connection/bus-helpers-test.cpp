// The bus client helpers against a stand-in bus in a child process: which
// address each bus type comes from, shared against private connections,
// registration done once, the name and match wrappers, argument checks and
// allocation failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kest/platform/build-paths.h"
#include "kest/kest.h"
#include "kest/message/message.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"
#include "tests/support/child-process.h"
#include "tests/support/fake-bus.h"
#include "tests/support/scoped.h"
#include "tests/support/test-daemon.h"

namespace {

using kest_test::FakeBus;
using kest_test::ScopedError;
using kest_test::TempDir;
using testing::HasSubstr;

// SetUp clears these and TearDown restores them. DISPLAY belongs to the list because the tests
// that expect kNoDisplay depend on autolaunch finding no display.
const char *const kBusVariables[] = {
    "KEST_SESSION_BUS_ADDRESS", "KEST_SYSTEM_BUS_ADDRESS",  "KEST_STARTER_ADDRESS",
    "KEST_STARTER_BUS_TYPE",    "KEST_ACTIVATION_ADDRESS", "KEST_ACTIVATION_BUS_TYPE",
    "DISPLAY",
};

#ifdef KEST_DAEMON_PATH
// The path comes from the build as a macro. Without it the pointer is null and the daemon test at
// the end skips itself.
const char *const kDaemonPath = KEST_DAEMON_PATH;
#else
const char *const kDaemonPath = nullptr;
#endif

// Expected wherever a lookup finds no address and falls through to autolaunch. It lets a case tell
// "the variable was ignored" from "the variable was used but the connection failed".
const char kNoDisplay[] = "Unable to autolaunch a kest-daemon without a $DISPLAY for X11";

// Every test starts with no bus variable set and a bus running, and ends
// with the library shut down, so that the next test reads the environment
// afresh.
class BusHelpersTest : public testing::Test {
 protected:
  // Some tests also call TearDown and SetUp by hand between the cases of a loop, so both have to
  // work repeatedly on the same fixture object.
  void SetUp() override {
    for (const char *name : kBusVariables) {
      const char *value = getenv(name);
      // Only variables that were set are stored. One that was unset stays out of the map, so
      // TearDown leaves it unset instead of bringing it back as an empty string.
      if (value != nullptr)
        saved_[name] = value;
      unsetenv(name);
    }
    // Comes last: if the bus does not start, the assertion leaves SetUp with the environment
    // already saved, and gtest still runs TearDown, which puts it back.
    ASSERT_TRUE(bus_.start(dir_.path()));
  }

  // Releases the test's connections first, then shuts the library down, then stops the bus.
  // Private connections must be closed before their last reference goes; shared ones are merely
  // unreferenced, because closing them is the library's job in kest_shutdown.
  void TearDown() override {
    for (KestConnection *connection : private_) {
      kest_connection_close(connection);
      kest_connection_unref(connection);
    }
    // A connection that get() returned twice is in the list twice and is unreferenced twice, once
    // for each reference handed out.
    for (KestConnection *connection : shared_)
      kest_connection_unref(connection);
    // Needed for the tests that call TearDown in mid-body: without clearing, the next TearDown
    // would release the same connections again.
    private_.clear();
    shared_.clear();
    kest_shutdown();
    bus_.stop();
    // Unsetting everything first removes variables that the test set but that did not exist
    // before; the restoring loop alone would leave those behind.
    for (const char *name : kBusVariables)
      unsetenv(name);
    for (const auto &[name, value] : saved_)
      setenv(name.c_str(), value.c_str(), 1);
  }

  void set(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

  // kest_bus_get, keeping the reference until the end of the test.
  KestConnection *get(KestBusType type, KestError *error = nullptr) {
    KestConnection *connection = kest_bus_get(type, error);
    if (connection != nullptr) {
      // A bus that goes away must not end the test program.
      kest_connection_set_exit_on_disconnect(connection, false);
      // Recorded on each successful call, even if the same pointer came back, since each call
      // gives the test another reference to drop.
      shared_.push_back(connection);
    }
    return connection;
  }
  // Like get(), but each call yields a connection of its own, so it goes to the list whose members
  // TearDown closes before unreferencing.
  KestConnection *get_private(KestBusType type, KestError *error = nullptr) {
    KestConnection *connection = kest_bus_get_private(type, error);
    if (connection != nullptr) {
      kest_connection_set_exit_on_disconnect(connection, false);
      private_.push_back(connection);
    }
    return connection;
  }
  // Connects by address without registering: the connection has no unique name until
  // kest_bus_register is called on it. RegistrationHappensOnce relies on this.
  KestConnection *open_private() {
    ScopedError e;
    KestConnection *connection = kest_connection_open_private(bus_.address().c_str(), &e);
    EXPECT_NE(connection, nullptr) << e.text();
    if (connection != nullptr)
      private_.push_back(connection);
    return connection;
  }

  // Declared before bus_, which is started inside this directory. Members are destroyed in reverse
  // order, so the bus object goes before the directory does.
  TempDir dir_;
  FakeBus bus_;
  std::map<std::string, std::string> saved_;
  std::vector<KestConnection *> shared_;
  std::vector<KestConnection *> private_;
};

// Which address each bus type uses.  "bus" stands for the running bus's
// address; an expected error text means the connection must fail with it.
struct EnvCase {
  const char *label;
  // The value "bus" is replaced by the running bus's address just before the case runs; other
  // values are set as written, so "" tests a variable that is set but empty.
  std::vector<std::pair<const char *, const char *>> env;
  KestBusType type;
  const char *expected_error;  // null: connects to the running bus
};

TEST_F(BusHelpersTest, AddressesComeFromTheEnvironment) {
  // Without its variable the system bus is the configured one.
  const std::string system_address = KEST_SYSTEM_BUS_DEFAULT_ADDRESS;
  // rfind with position 0 can match only at the start, so this is a prefix test. Cutting the
  // prefix off then turns "unix:path=/a/b" into "/a/b".
  ASSERT_EQ(system_address.rfind("unix:path=", 0), 0u) << system_address;
  const std::string system_socket = system_address.substr(strlen("unix:path="));
  // Where a variable is to be ignored, it holds the running bus's address, so a wrong lookup
  // connects and fails the case. The system case expects the socket path itself in the error text,
  // which proves that the configured address was tried.
  const std::vector<EnvCase> cases = {
      {"session from its variable", {{"KEST_SESSION_BUS_ADDRESS", "bus"}}, KEST_BUS_SESSION, nullptr},
      {"session unset is autolaunch", {}, KEST_BUS_SESSION, kNoDisplay},
      {"empty session is unset", {{"KEST_SESSION_BUS_ADDRESS", ""}}, KEST_BUS_SESSION, kNoDisplay},
      {"system from its variable", {{"KEST_SYSTEM_BUS_ADDRESS", "bus"}}, KEST_BUS_SYSTEM, nullptr},
      {"system ignores the session variable", {{"KEST_SESSION_BUS_ADDRESS", "bus"}, {"KEST_SYSTEM_BUS_ADDRESS", ""}},
       KEST_BUS_SYSTEM, system_socket.c_str()},
      {"starter falls back to the session", {{"KEST_SESSION_BUS_ADDRESS", "bus"}}, KEST_BUS_STARTER, nullptr},
      {"starter from its variable", {{"KEST_STARTER_ADDRESS", "bus"}}, KEST_BUS_STARTER, nullptr},
      {"empty starter is unset", {{"KEST_STARTER_ADDRESS", ""}}, KEST_BUS_STARTER, kNoDisplay},
      {"session does not use the starter", {{"KEST_STARTER_ADDRESS", "bus"}, {"KEST_STARTER_BUS_TYPE", "other"}},
       KEST_BUS_SESSION, kNoDisplay},
  };
  struct stat sb;
  bool system_socket_exists = stat(system_socket.c_str(), &sb) == 0;

  for (const EnvCase &c : cases) {
    SCOPED_TRACE(c.label);
    // Compares the text, so just the case that expects the default system socket in its error is
    // skipped. It is skipped before any variable is set, so no TearDown is needed for it.
    if (c.expected_error != nullptr && system_socket == c.expected_error && system_socket_exists)
      continue;  // something listens at the default system address
    for (const auto &[name, value] : c.env)
      set(name, strcmp(value, "bus") == 0 ? bus_.address() : value);

    ScopedError e;
    // A private connection is used so that the case exercises the address lookup without a shared
    // connection answering in its place.
    KestConnection *connection = get_private(c.type, &e);
    if (c.expected_error == nullptr) {
      EXPECT_NE(connection, nullptr) << e.text();
      // A unique name shows that the connection was registered as well as opened. The conditional
      // keeps a failed connection from being passed on; it yields null and fails the expectation
      // instead.
      EXPECT_NE(connection != nullptr ? kest_bus_get_unique_name(connection) : nullptr, nullptr);
    } else {
      EXPECT_EQ(connection, nullptr);
      EXPECT_TRUE(kest_error_is_set(&e));
      EXPECT_THAT(e.text(), HasSubstr(c.expected_error));
    }

    // The environment is read again only after a shutdown.
    TearDown();
    SetUp();
  }
}

TEST_F(BusHelpersTest, ActivationVariablesAreRemoved) {
  set("KEST_SESSION_BUS_ADDRESS", bus_.address());
  set("KEST_ACTIVATION_ADDRESS", "unix:path=/nonexistent");
  set("KEST_ACTIVATION_BUS_TYPE", "session");
  // The activation address names a path where nothing listens, so a connection here must have come
  // from the session variable.
  ASSERT_NE(get(KEST_BUS_SESSION), nullptr);
  EXPECT_EQ(getenv("KEST_ACTIVATION_ADDRESS"), nullptr);
  EXPECT_EQ(getenv("KEST_ACTIVATION_BUS_TYPE"), nullptr);
}

TEST_F(BusHelpersTest, SharedConnectionIsReusedPrivateOnesAreNew) {
  set("KEST_SESSION_BUS_ADDRESS", bus_.address());
  ScopedError e;
  KestConnection *shared = get(KEST_BUS_SESSION, &e);
  ASSERT_NE(shared, nullptr) << e.text();
  // Adds a second reference to the same connection, which the fixture records and drops
  // separately.
  EXPECT_EQ(get(KEST_BUS_SESSION), shared);

  KestConnection *first = get_private(KEST_BUS_SESSION);
  KestConnection *second = get_private(KEST_BUS_SESSION);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, shared);
  EXPECT_NE(second, first);

  // One registration per connection, each with its own name.  The bus
  // logs a call before it answers, so the log is complete here.
  EXPECT_EQ(bus_.count("Hello"), 3);
  // The numbers follow the order of registration on a freshly started bus: 0 for the shared
  // connection, 1 and 2 for the private ones. The second get() of the shared connection used up no
  // number.
  EXPECT_STREQ(kest_bus_get_unique_name(shared), ":1.0");
  EXPECT_STREQ(kest_bus_get_unique_name(first), ":1.1");
  EXPECT_STREQ(kest_bus_get_unique_name(second), ":1.2");
}

TEST_F(BusHelpersTest, StarterSharesTheConnectionOfItsBusType) {
  struct Case {
    const char *starter_type;
    KestBusType same_as;
  };
  // With "session" no session address is set, so asking for the session bus on its own would end
  // in autolaunch. With "system" the system address leads to a socket nobody listens on. In both
  // cases success needs the starter's connection.
  for (const Case &c : {Case{"session", KEST_BUS_SESSION}, Case{"system", KEST_BUS_SYSTEM}}) {
    SCOPED_TRACE(c.starter_type);
    // Only the starter variable names the running bus: the other bus is
    // reached through the starter's connection or not at all.
    set("KEST_STARTER_ADDRESS", bus_.address());
    set("KEST_STARTER_BUS_TYPE", c.starter_type);
    set("KEST_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_.file("nothing-listens"));
    ScopedError e;
    KestConnection *starter = get(KEST_BUS_STARTER, &e);
    ASSERT_NE(starter, nullptr) << e.text();
    // The starter must come first: its connection has to be recorded under its bus type by the
    // time this second lookup runs.
    EXPECT_EQ(get(c.same_as), starter);
    EXPECT_EQ(bus_.count("Hello"), 1);
    // The library keeps the addresses and shared connections of the first case until it is shut
    // down, so the second case needs a full restart.
    TearDown();
    SetUp();
  }
}

TEST_F(BusHelpersTest, RegistrationHappensOnce) {
  KestConnection *connection = open_private();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(kest_bus_get_unique_name(connection), nullptr);

  ScopedError e;
  ASSERT_TRUE(kest_bus_register(connection, &e)) << e.text();
  EXPECT_STREQ(kest_bus_get_unique_name(connection), ":1.0");
  // The second call succeeds without asking the bus again, which the count of one Hello below
  // confirms.
  ASSERT_TRUE(kest_bus_register(connection, &e)) << e.text();
  EXPECT_STREQ(kest_bus_get_unique_name(connection), ":1.0");
  EXPECT_EQ(bus_.count("Hello"), 1);

  // A name recorded by hand counts as registered.
  KestConnection *other = open_private();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(kest_bus_set_unique_name(other, ":1.77"));
  ASSERT_TRUE(kest_bus_register(other, &e)) << e.text();
  EXPECT_STREQ(kest_bus_get_unique_name(other), ":1.77");
  // The log covers the whole bus, so the one Hello is the first connection's; the second
  // connection added none.
  EXPECT_EQ(bus_.count("Hello"), 1);
}

TEST_F(BusHelpersTest, NameMethodsPassArgumentsAndAnswers) {
  set("KEST_SESSION_BUS_ADDRESS", bus_.address());
  KestConnection *c = get(KEST_BUS_SESSION);
  ASSERT_NE(c, nullptr);
  ScopedError e;

  EXPECT_EQ(kest_bus_request_name(c, "org.example.Name", KEST_NAME_FLAG_DO_NOT_QUEUE, &e),
            KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  EXPECT_EQ(kest_bus_request_name(c, "org.example.Taken", 0, &e), KEST_REQUEST_NAME_REPLY_EXISTS);
  EXPECT_EQ(kest_bus_release_name(c, "org.example.Name", &e), KEST_RELEASE_NAME_REPLY_RELEASED);
  EXPECT_TRUE(kest_bus_name_has_owner(c, "org.example.Owned", &e));
  EXPECT_FALSE(kest_bus_name_has_owner(c, "org.example.Other", &e));
  EXPECT_TRUE(kest_bus_name_has_owner(c, kest_bus_get_unique_name(c), &e));
  uint32_t result = 0;
  // The flags value 9 matters just because it must reappear in the log below. The next call passes
  // null for the result, which shows that the caller may leave it out.
  EXPECT_TRUE(kest_bus_start_service_by_name(c, "org.example.Service", 9, &result, &e));
  EXPECT_EQ(result, (uint32_t) KEST_START_REPLY_ALREADY_RUNNING);
  EXPECT_TRUE(kest_bus_start_service_by_name(c, "org.example.Service", 0, nullptr, &e));
  // The expected user is this process's own, since the name asked about belongs to the connection
  // it opened itself.
  EXPECT_EQ(kest_bus_get_unix_user(c, kest_bus_get_unique_name(c), &e), (unsigned long) getuid());
  char *id = kest_bus_get_id(c, &e);
  EXPECT_STREQ(id, kest_test::kFakeBusId);
  kest_free(id);
  // One holder serves all the calls above. Each of them requires it to be unset on entry and sets
  // it on failure, so a single look at the end covers the whole series.
  EXPECT_FALSE(kest_error_is_set(&e)) << e.text();

  // A logged line is the method followed by its arguments. KEST_NAME_FLAG_DO_NOT_QUEUE shows up as
  // 4 in the first one, and the count of 1 also rules out a call being sent twice.
  for (const char *line : {"RequestName org.example.Name 4", "RequestName org.example.Taken 0",
                           "ReleaseName org.example.Name", "NameHasOwner org.example.Owned",
                           "StartServiceByName org.example.Service 9", "GetId"})
    EXPECT_EQ(bus_.count(line), 1) << line << "\n" << bus_.log();

  // An error reply is a failure with the bus's error.
  EXPECT_EQ(kest_bus_get_unix_user(c, ":1.99", &e), (unsigned long) -1);
  EXPECT_TRUE(kest_error_has_name(&e, KEST_ERROR_NAME_HAS_NO_OWNER)) << e.text();
}

TEST_F(BusHelpersTest, MatchRulesWithAndWithoutErrorReporting) {
  set("KEST_SESSION_BUS_ADDRESS", bus_.address());
  KestConnection *c = get(KEST_BUS_SESSION);
  ASSERT_NE(c, nullptr);

  ScopedError e;
  // With an error holder the call waits for the bus's answer, so a refusal such as the next rule's
  // is in the holder on return.
  kest_bus_add_match(c, "type='signal'", &e);
  EXPECT_FALSE(kest_error_is_set(&e)) << e.text();
  kest_bus_add_match(c, "type='signal',refuse", &e);
  EXPECT_TRUE(kest_error_has_name(&e, KEST_ERROR_MATCH_RULE_INVALID)) << e.text();
  // The holder must be empty again before it is passed to another call, which would otherwise fail
  // its argument check.
  kest_error_free(&e);
  kest_bus_remove_match(c, "type='signal'", &e);
  EXPECT_FALSE(kest_error_is_set(&e)) << e.text();

  // Without an error holder the request is only queued, and a refusal
  // goes unreported.
  std::string err = kest_test::capture_stderr([&] {
    kest_bus_add_match(c, "member='Quiet',refuse", nullptr);
    kest_bus_remove_match(c, "member='Quiet'", nullptr);
    kest_connection_flush(c);
  });
  EXPECT_EQ(err, "");
  // The log is polled because nobody waited for an answer. The removal was queued after the
  // addition, so once it is logged the addition is logged too.
  EXPECT_TRUE(bus_.wait_for([](const std::string &log) { return log.find("RemoveMatch member='Quiet'") != std::string::npos; }))
      << bus_.log();
  // The refused rule begins with the same text, yet the expected count is 1: whole lines are
  // counted, not prefixes.
  EXPECT_EQ(bus_.count("AddMatch type='signal'"), 1);
  EXPECT_EQ(bus_.count("AddMatch member='Quiet',refuse"), 1);
}

TEST_F(BusHelpersTest, LostBusFailsCallsAndFreesTheSharedSlot) {
  set("KEST_SESSION_BUS_ADDRESS", bus_.address());
  KestConnection *c = get(KEST_BUS_SESSION);
  ASSERT_NE(c, nullptr);
  // get() has switched off exit on disconnect for this connection, so noticing the loss does not
  // end the test program.
  bus_.stop();

  ScopedError e;
  // A call that fails on the way to the bus returns -1, unlike a failed argument check, which
  // returns 0 in ArgumentChecks.
  EXPECT_EQ(kest_bus_request_name(c, "org.example.Name", 0, &e), -1);
  EXPECT_TRUE(kest_error_is_set(&e));
  kest_error_free(&e);
  // False by itself could also mean that the name has no owner; the error holder is what tells a
  // failed call apart.
  EXPECT_FALSE(kest_bus_name_has_owner(c, "org.example.Owned", &e));
  EXPECT_TRUE(kest_error_is_set(&e));
  kest_error_free(&e);
  EXPECT_EQ(kest_bus_get_id(c, &e), nullptr);
  EXPECT_TRUE(kest_error_is_set(&e));
  kest_error_free(&e);

  // Once the loss is noticed the next kest_bus_get opens afresh, which
  // fails since nothing listens any more.
  EXPECT_FALSE(kest_connection_get_is_connected(c));
  // Asking for the status carries the disconnection through. Being disconnected is not enough by
  // itself to take the connection out of the shared slot.
  kest_connection_get_dispatch_status(c);
  EXPECT_EQ(get(KEST_BUS_SESSION, &e), nullptr);
  EXPECT_TRUE(kest_error_is_set(&e));
}

TEST_F(BusHelpersTest, ArgumentChecks) {
  set("KEST_SESSION_BUS_ADDRESS", bus_.address());
  KestConnection *c = get(KEST_BUS_SESSION);
  ASSERT_NE(c, nullptr);
  KestError set_error;
  kest_error_init(&set_error);
  // Several cases pass this error, already set, to provoke the check on it. It must come through
  // all of them unchanged, which is verified after the loop.
  kest_set_error_const(&set_error, KEST_ERROR_FAILED, "already set");

  struct Case {
    const char *label;
    const char *condition;
    std::function<bool()> call;  // true when the stated failure value came back
  };
  // Each condition is the source text of the check that must fail, since the library prints that
  // text on stderr and returns a failure value. Changing the wording of a check means changing it
  // here too.
  const std::vector<Case> cases = {
      {"get: bad type", "(unsigned int) type < N_BUS_TYPES",
       [] { return kest_bus_get((KestBusType) 7, nullptr) == nullptr; }},
      {"get_private: set error", "(error) == NULL || !kest_error_is_set ((error))",
       [&] { return kest_bus_get_private(KEST_BUS_SESSION, &set_error) == nullptr; }},
      {"register: null connection", "connection != NULL", [] { return !kest_bus_register(nullptr, nullptr); }},
      {"request_name: invalid name", "_kest_check_is_valid_bus_name (name)",
       [&] { return kest_bus_request_name(c, "not a name", 0, nullptr) == 0; }},
      {"release_name: null name", "name != NULL", [&] { return kest_bus_release_name(c, nullptr, nullptr) == 0; }},
      {"name_has_owner: invalid name", "_kest_check_is_valid_bus_name (name)",
       [&] { return !kest_bus_name_has_owner(c, "..", nullptr); }},
      {"start_service: set error", "(error) == NULL || !kest_error_is_set ((error))",
       [&] { return !kest_bus_start_service_by_name(c, "org.example.S", 0, nullptr, &set_error); }},
      {"get_unix_user: invalid name", "_kest_check_is_valid_bus_name (name)",
       [&] { return kest_bus_get_unix_user(c, "1bad", nullptr) == (unsigned long) -1; }},
      {"get_id: null connection", "connection != NULL", [] { return kest_bus_get_id(nullptr, nullptr) == nullptr; }},
      {"add_match: null rule", "rule != NULL",
       [&] {
         // The call returns nothing that could be compared, so the case reports true and rests on
         // the stderr text alone.
         kest_bus_add_match(c, nullptr, nullptr);
         return true;
       }},
      {"remove_match: set error", "(error) == NULL || !kest_error_is_set ((error))",
       [&] {
         kest_bus_remove_match(c, "type='signal'", &set_error);
         return true;
       }},
      {"set_unique_name: null name", "unique_name != NULL", [&] { return !kest_bus_set_unique_name(c, nullptr); }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.label);
    // Starts as false so that the case fails if the call is not reached.
    bool failure_value = false;
    std::string err = kest_test::capture_stderr([&] { failure_value = k.call(); });
    EXPECT_TRUE(failure_value);
    EXPECT_THAT(err, HasSubstr(kest_test::check_failure_text(k.condition)));
  }
  EXPECT_STREQ(set_error.message, "already set");
  kest_error_free(&set_error);
  // Nothing reached the bus but the registration.
  EXPECT_EQ(bus_.log(), "Hello\n");
}

TEST_F(BusHelpersTest, PrivateConnectionUnderAllocationFailures) {
  set("KEST_SESSION_BUS_ADDRESS", bus_.address());
  // The first use reads the environment once for the whole process, and
  // the first connection closed leaves a block of reusable storage.
  ASSERT_NE(get_private(KEST_BUS_SESSION), nullptr);
  // Opened directly and not through get_private(), because it is closed at once and must not be
  // released again by TearDown.
  KestConnection *warm_up = kest_bus_get_private(KEST_BUS_SESSION, nullptr);
  ASSERT_NE(warm_up, nullptr);
  kest_connection_close(warm_up);
  kest_connection_unref(warm_up);

  KestConnection *connection = nullptr;
  ScopedError e;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    // Bypasses the fixture as well: cleanup releases each attempt's connection itself.
    connection = kest_bus_get_private(KEST_BUS_SESSION, &e);
    if (connection == nullptr) {
      EXPECT_TRUE(kest_error_is_set(&e));
    }
    return connection != nullptr;
  };
  sweep.failure_may_be_absorbed = true;  // a retried read or write
  // Runs with or without a connection, so it tests the pointer and resets it. Freeing the error
  // matters as much, since the next attempt needs an unset holder.
  sweep.cleanup = [&] {
    kest_error_free(&e);
    if (connection != nullptr) {
      kest_connection_set_exit_on_disconnect(connection, false);
      kest_connection_close(connection);
      kest_connection_unref(connection);
      connection = nullptr;
    }
    _kest_message_cache_flush();
  };
  _kest_message_cache_flush();  // messages cached by the first connection
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

// The same calls answered by the real bus.
TEST(BusHelpersDaemonTest, CallsAnsweredByTheDaemon) {
  if (kDaemonPath == nullptr)
    GTEST_SKIP() << "kest-daemon is not built";
  TempDir dir;
  kest_test::TestDaemon daemon;
  ASSERT_TRUE(daemon.start(kDaemonPath, dir.path()));
  // getenv returns a pointer into the environment, which setenv may replace. The value is
  // therefore copied first, and later the pointer is just compared with null.
  const char *saved = getenv("KEST_SESSION_BUS_ADDRESS");
  std::string saved_value = saved != nullptr ? saved : "";
  setenv("KEST_SESSION_BUS_ADDRESS", daemon.address().c_str(), 1);

  ScopedError e;
  KestConnection *c = kest_bus_get_private(KEST_BUS_SESSION, &e);
  ASSERT_NE(c, nullptr) << e.text();
  kest_connection_set_exit_on_disconnect(c, false);
  std::string unique = kest_bus_get_unique_name(c);
  EXPECT_EQ(unique.rfind(":1.", 0), 0u) << unique;
  EXPECT_TRUE(kest_bus_register(c, &e));
  EXPECT_EQ(kest_bus_get_unique_name(c), unique);

  const char *name = "org.example.HelperTest";
  EXPECT_FALSE(kest_bus_name_has_owner(c, name, &e));
  EXPECT_EQ(kest_bus_request_name(c, name, KEST_NAME_FLAG_DO_NOT_QUEUE, &e),
            KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  // The sequence matters: the name is free, then owned by this connection, so a repeated request
  // reports that. After the first release a second one finds no such name.
  EXPECT_EQ(kest_bus_request_name(c, name, 0, &e), KEST_REQUEST_NAME_REPLY_ALREADY_OWNER);
  EXPECT_TRUE(kest_bus_name_has_owner(c, name, &e));
  EXPECT_EQ(kest_bus_release_name(c, name, &e), KEST_RELEASE_NAME_REPLY_RELEASED);
  EXPECT_EQ(kest_bus_release_name(c, name, &e), KEST_RELEASE_NAME_REPLY_NON_EXISTENT);
  EXPECT_EQ(kest_bus_get_unix_user(c, unique.c_str(), &e), (unsigned long) getuid());
  char *id = kest_bus_get_id(c, &e);
  ASSERT_NE(id, nullptr) << e.text();
  // Together the two checks mean exactly 32 characters, each a lowercase hexadecimal digit.
  EXPECT_EQ(strspn(id, "0123456789abcdef"), 32u);
  EXPECT_EQ(strlen(id), 32u);
  kest_free(id);
  kest_bus_add_match(c, "type='signal'", &e);
  EXPECT_FALSE(kest_error_is_set(&e)) << e.text();
  kest_bus_remove_match(c, "type='signal'", &e);
  EXPECT_FALSE(kest_error_is_set(&e)) << e.text();

  // The daemon's refusals come back as errors.
  EXPECT_EQ(kest_bus_request_name(c, "org.ostrel.Kest", 0, &e), -1);
  EXPECT_TRUE(kest_error_has_name(&e, KEST_ERROR_INVALID_ARGS)) << e.text();
  kest_error_free(&e);
  kest_bus_add_match(c, "type='nonsense'", &e);
  EXPECT_TRUE(kest_error_has_name(&e, KEST_ERROR_MATCH_RULE_INVALID)) << e.text();
  kest_error_free(&e);
  EXPECT_EQ(kest_bus_get_unix_user(c, ":1.9999", &e), (unsigned long) -1);
  EXPECT_TRUE(kest_error_is_set(&e));

  kest_connection_close(c);
  kest_connection_unref(c);
  // Comes before the variable is restored, so that nothing read from the daemon's address outlives
  // this test.
  kest_shutdown();
  if (saved != nullptr)
    setenv("KEST_SESSION_BUS_ADDRESS", saved_value.c_str(), 1);
  else
    unsetenv("KEST_SESSION_BUS_ADDRESS");
}

}  // namespace
