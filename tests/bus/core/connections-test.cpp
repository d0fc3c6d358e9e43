// The connection set over real connections on the real main loop: the
// limits on incomplete and active connections, the authentication
// timeout, registration and unique names, disconnection, and the
// preallocated out-of-memory reply.
#include "bus/core/connections.h"
#include "kest/foundation/counter.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "bus/core/bus-context.h"
#include "bus/core/context.h"
#include "bus/match/match-rule.h"
#include "bus/match/matchmaker.h"
#include "bus/policy/policy.h"
#include "bus/core/transaction.h"
#include "kest/foundation/fault-injection.h"
#include "kest/message/message.h"
#include "kest/kest-server.h"
#include "kest/kest-message-args.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/list.h"
#include "kest/loop/main-loop.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/bus/bus-peers.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"

namespace {

using bus_test::MessageRef;
using bus_test::Peer;

// Every test here starts from the context, limits and peers of BusPeersTest. Limits that matter to
// a test are set before make_context() builds the context, and connections are made after it.
class ConnectionsTest : public bus_test::BusPeersTest {
 protected:
  // Asks the server end, the one the set under test holds, rather than the client end.
  bool connected(Peer *peer) { return kest_connection_get_is_connected(peer->server); }
};

TEST_F(ConnectionsTest, TooManyIncompleteConnectionsCloseTheOldest) {
  limits.max_incomplete_connections = 2;
  make_context();
  Peer *first = accept_peer();
  Peer *second = accept_peer();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(connected(first));
  EXPECT_EQ(set()->n_incomplete, 2);

  // With a limit of 2 this third arrival brings the count to 3, and the set makes room by closing
  // the connection that has waited longest.
  Peer *third = accept_peer();
  ASSERT_NE(third, nullptr);
  EXPECT_FALSE(connected(first)) << "the oldest goes";
  EXPECT_TRUE(connected(second));
  EXPECT_TRUE(connected(third)) << "not the newcomer";
  EXPECT_EQ(set()->n_incomplete, 3) << "it stays listed until its disconnection is processed";

  // Closing alone does not take a connection out of the set. The loop has to dispatch its
  // disconnection first, and only then does the count fall from 3 to 2 and the bus data come off
  // the connection.
  ASSERT_TRUE(run_until([&] { return gone(first); }));
  EXPECT_EQ(set()->n_incomplete, 2);
  EXPECT_EQ(set()->n_completed, 0);
  EXPECT_EQ(bus_connection_get_data(first->server), nullptr);
  EXPECT_TRUE(authenticate(third)) << "the others carry on";
}

TEST_F(ConnectionsTest, AConnectionThatNeverRegistersIsClosedAfterTheAuthTimeout) {
  limits.auth_timeout = 200;
  make_context();
  // Taken before the accept, so that the measured span covers the whole timeout. A clock started
  // afterwards could show 199 ms for a timer that really ran its 200.
  auto accepted = std::chrono::steady_clock::now();
  Peer *idle = accept_peer();
  Peer *registered = active_peer();
  ASSERT_TRUE(idle && registered);
  // Authentication by itself does not stop the clock. This peer is authenticated but never
  // registers, and it is still closed.
  ASSERT_TRUE(authenticate(idle));

  ASSERT_TRUE(run_until([&] { return !connected(idle); })) << "the main loop's timer closes it";
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - accepted);
  EXPECT_GE(waited.count(), 200);
  EXPECT_TRUE(connected(registered)) << "registered connections are not timed";

  ASSERT_TRUE(run_until([&] { return gone(idle); }));
  EXPECT_EQ(set()->n_incomplete, 0);
  // The predicate never holds, so this just keeps the loop turning well after the timeout has
  // passed, which gives a timer wrongly left on the registered connection the chance to fire.
  run_until([] { return false; }, 300);
  EXPECT_TRUE(connected(registered));
}

TEST_F(ConnectionsTest, ActiveConnectionLimits) {
  // Each case sets one limit to 1 and the other to 100, so that only the limit under test can
  // refuse, and the message tells which one it was.
  struct Case {
    const char *name;
    int max_completed;
    int max_per_user;
    std::string message;
  };
  const Case cases[] = {
      {"in all", 1, 100, "The maximum number of active connections has been reached"},
      {"per user", 100, 1,
       "The maximum number of active connections for UID " + std::to_string(geteuid()) + " has been reached"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a context built with its own limits, so the fixture is taken down by hand
    // between them. The first pass does this before any make_context(), so TearDown() has to cope
    // with a fixture that has no context.
    TearDown();
    limits = bus_test::generous_limits();
    limits.max_completed_connections = c.max_completed;
    limits.max_connections_per_user = c.max_per_user;
    make_context();

    // The first peer takes the single place. The second is authenticated, so its user is known,
    // but it is not registered and does not count towards either limit.
    Peer *first = active_peer();
    Peer *second = accept_peer();
    ASSERT_TRUE(first && second && authenticate(second));
    kest_test::ScopedError refused;
    // The check only answers and leaves the connection as it was, incomplete. That is why the same
    // connection can be asked about again once a place is free.
    EXPECT_FALSE(bus_connections_check_limits(set(), second->server, &refused));
    EXPECT_EQ(refused.name(), "org.ostrel.Kest.Error.LimitsExceeded");
    EXPECT_EQ(refused.message(), c.message);

    // The active count goes from 1 back to 0, so the check that was just refused must now pass and
    // the registration must go through.
    ASSERT_TRUE(disconnect(first));
    kest_test::ScopedError error;
    EXPECT_TRUE(bus_connections_check_limits(set(), second->server, &error)) << error.message();
    EXPECT_TRUE(bus_connection_complete(second->server, ":1.500", &error));
  }
}

TEST_F(ConnectionsTest, CompletingRegistersTheConnection) {
  make_context();
  Peer *peer = accept_peer();
  // Stays incomplete throughout, so that after the registration below the set has one connection
  // of each kind to walk over.
  Peer *other = accept_peer();
  ASSERT_TRUE(peer && other && authenticate(peer));
  EXPECT_FALSE(bus_connection_is_active(peer->server));
  EXPECT_EQ(bus_connection_get_name(peer->server), nullptr);
  EXPECT_STREQ(bus_connection_get_loginfo(peer->server), "inactive");

  kest_test::ScopedError error;
  ASSERT_TRUE(bus_connection_complete(peer->server, ":1.42", &error)) << error.message();
  EXPECT_TRUE(bus_connection_is_active(peer->server));
  EXPECT_STREQ(bus_connection_get_name(peer->server), ":1.42");
  EXPECT_NE(bus_connection_get_policy(peer->server), nullptr);
  std::string loginfo = bus_connection_get_loginfo(peer->server);
  // Both ends of the connection live in this process, so the credentials are its own. For uid 0
  // and pid 321 the text starts with: uid=0 pid=321 comm=" and then come the command and a closing
  // quote, which is why the size check allows 50 + 1 more bytes.
  std::string expected_start = "uid=" + std::to_string(geteuid()) + " pid=" + std::to_string(getpid()) + " comm=\"";
  EXPECT_EQ(loginfo.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(loginfo.back(), '"');
  EXPECT_LE(loginfo.size(), expected_start.size() + 50 + 1) << "the command is cut at 50 bytes";
  EXPECT_EQ(set()->n_completed, 1);
  EXPECT_EQ(set()->n_incomplete, 1);

  std::vector<KestConnection *> seen;
  // Captures nothing, so that it converts to the plain function pointer the walk takes; the vector
  // travels through the data pointer instead. Returning true asks for the next connection.
  auto collect = [](KestConnection *connection, void *data) {
    static_cast<std::vector<KestConnection *> *>(data)->push_back(connection);
    return true;
  };
  bus_connections_foreach(set(), collect, &seen);
  EXPECT_EQ(seen, (std::vector<KestConnection *>{peer->server, other->server})) << "active first";
  seen.clear();
  bus_connections_foreach_active(set(), collect, &seen);
  EXPECT_EQ(seen, std::vector<KestConnection *>{peer->server});
  seen.clear();
  bus_connections_foreach(
      set(),
      [](KestConnection *connection, void *data) {
        static_cast<std::vector<KestConnection *> *>(data)->push_back(connection);
        return false;
      },
      &seen);
  EXPECT_EQ(seen.size(), 1u) << "false stops the walk";

  // Disconnecting an active connection gives its user's place back.
  ASSERT_TRUE(disconnect(peer));
  EXPECT_EQ(set()->n_completed, 0);
  // The user's entry must leave the table when the last connection goes, not stay behind with a
  // count of zero, or the table would grow with each user ever seen.
  EXPECT_EQ(_kest_hash_table_get_n_entries(set()->completed_by_user), 0);
}

TEST_F(ConnectionsTest, StampsMarkEachConnectionOncePerCollection) {
  make_context();
  Peer *a = accept_peer();
  Peer *b = accept_peer();
  ASSERT_TRUE(a && b);
  // Raising the set's stamp starts a new collection and makes all earlier marks stale at once,
  // with no need to visit the connections. So a is marked, refused the second time, and can be
  // marked again after the next increment.
  bus_connections_increment_stamp(set());
  EXPECT_TRUE(bus_connection_mark_stamp(a->server));
  EXPECT_FALSE(bus_connection_mark_stamp(a->server));
  EXPECT_TRUE(bus_connection_mark_stamp(b->server));
  bus_connections_increment_stamp(set());
  EXPECT_TRUE(bus_connection_mark_stamp(a->server));
}

TEST_F(ConnectionsTest, GroupsOfTheConnectionsUser) {
  make_context();
  Peer *peer = accept_peer();
  ASSERT_TRUE(peer && authenticate(peer));
  kest_gid_t *groups = nullptr;
  // Starts at -1 so that a call which reported success without filling in the count would fail the
  // check below.
  int n_groups = -1;
  kest_test::ScopedError error;
  ASSERT_TRUE(bus_connection_get_unix_groups(peer->server, &groups, &n_groups, &error));
  ASSERT_GT(n_groups, 0);
  EXPECT_TRUE(bus_connection_is_in_unix_group(peer->server, groups[0]));
  // The array belongs to the caller, and has to be freed after the last look at its entries.
  kest_free(groups);
  EXPECT_EQ(bus_connection_is_in_unix_group(peer->server, getegid()), true);
}

// Connections that arrive through a real listening server.
class ListeningBusTest : public bus_test::BusPeersTest {
 protected:
  // Holds the socket file. As a member it is destroyed after TearDown() has run, so the directory
  // outlasts the server that listens in it.
  kest_test::TempDir dir;
  std::string address;
  KestServer *server = nullptr;

  // Needs make_context() first, because both the loop and the context are handed to the server as
  // callback data.
  void listen() {
    address = "unix:path=" + dir.file("bus");
    kest_test::ScopedError error;
    server = kest_server_listen(address.c_str(), &error);
    ASSERT_NE(server, nullptr) << error.message();
    // Gives the server's watches to the main loop. Without this the loop would not notice a client
    // knocking and nothing would be accepted.
    ASSERT_TRUE(kest_server_set_watch_functions(
        server, [](KestWatch *w, void *l) -> kest_bool_t { return _kest_loop_add_watch(static_cast<KestLoop *>(l), w); },
        [](KestWatch *w, void *l) { _kest_loop_remove_watch(static_cast<KestLoop *>(l), w); },
        [](KestWatch *w, void *l) { _kest_loop_toggle_watch(static_cast<KestLoop *>(l), w); }, loop(), nullptr));
    kest_server_set_new_connection_function(server, bus_connections_new_connection_callback, context, nullptr);
  }

  // The server has to go before the base class cleans up, because its watches and its
  // new-connection callback still point at the loop and the context.
  void TearDown() override {
    if (server != nullptr) {
      kest_server_disconnect(server);
      kest_server_unref(server);
    }
    bus_test::BusPeersTest::TearDown();
  }

  // Fills in only the client end of the peer. The server end is created when the loop accepts the
  // connection, and the tests reach it through the set. On failure it records the error and
  // returns null, so callers must check.
  Peer *connect_client() {
    kest_test::ScopedError error;
    KestConnection *client = kest_connection_open_private(address.c_str(), &error);
    if (client == nullptr) {
      ADD_FAILURE() << "could not connect: " << error.message();
      return nullptr;
    }
    auto peer = std::make_unique<Peer>();
    peer->client = client;
    // Each peer is its own allocation, so the pointer returned here stays good when the vector
    // grows.
    peers.push_back(std::move(peer));
    return peers.back().get();
  }
};

TEST_F(ListeningBusTest, AcceptedConnectionsAreTrackedLimitedAndConfigured) {
  limits.max_incomplete_connections = 2;
  limits.max_message_size = 12345;
  limits.max_incoming_bytes = 54321;
  make_context();
  listen();

  std::vector<Peer *> clients;
  for (int n = 1; n <= 3; ++n) {
    Peer *peer = connect_client();
    ASSERT_NE(peer, nullptr);
    clients.push_back(peer);
    // Waiting after each of the first two fixes their order of arrival, so clients[0] is surely
    // the oldest. The third is not waited for with a count, since the set may pass through 3 on
    // its way back to 2.
    if (n < 3) {
      ASSERT_TRUE(run_until([&] { return set()->n_incomplete == n; })) << "connection " << n;
    }
  }

  // Seen from the client's end, as the test holds no pointer to the server's end of these
  // connections.
  ASSERT_TRUE(run_until([&] { return !kest_connection_get_is_connected(clients[0]->client); }))
      << "the oldest waiting connection is closed";
  ASSERT_TRUE(run_until([&] { return set()->n_incomplete == 2; }));
  EXPECT_TRUE(kest_connection_get_is_connected(clients[1]->client));
  EXPECT_TRUE(kest_connection_get_is_connected(clients[2]->client));
  EXPECT_TRUE(run_until([&] { return kest_connection_get_is_authenticated(clients[2]->client); }));

  std::vector<KestConnection *> tracked;
  bus_connections_foreach(
      set(),
      [](KestConnection *connection, void *data) {
        static_cast<std::vector<KestConnection *> *>(data)->push_back(connection);
        return true;
      },
      &tracked);
  ASSERT_EQ(tracked.size(), 2u);
  for (KestConnection *connection : tracked) {
    // The two limits were given different values, so that mixing them up when configuring a
    // connection would show.
    EXPECT_EQ(kest_connection_get_max_message_size(connection), 12345);
    EXPECT_EQ(kest_connection_get_max_received_size(connection), 54321);
  }
}

// The connection in the set whose peer is `uid`, or null.
KestConnection *tracked_connection_of(BusConnections *connections, unsigned long uid) {
  // Carries the wanted uid into the callback and the result back out, as the callback can capture
  // nothing.
  struct Search {
    unsigned long uid;
    KestConnection *found;
  } search{uid, nullptr};
  bus_connections_foreach(
      connections,
      [](KestConnection *connection, void *data) {
        auto *s = static_cast<Search *>(data);
        unsigned long peer_uid;
        // peer_uid has no initial value and is read only if the call succeeds. A connection whose
        // user is not known yet is passed over, so callers look again as the loop runs.
        if (kest_connection_get_unix_user(connection, &peer_uid) && peer_uid == s->uid) {
          s->found = connection;
          return false;
        }
        return true;
      },
      &search);
  return search.found;
}

TEST_F(ListeningBusTest, ThePerUserLimitCountsEachUserApart) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as a second user";
  struct passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr)
    GTEST_SKIP() << "no user nobody";
  // Copied out at once, because getpwnam() returns storage that a later lookup may overwrite.
  uid_t other_uid = nobody->pw_uid;
  gid_t other_gid = nobody->pw_gid;

  limits.max_connections_per_user = 1;
  make_context();
  // Without a rule the policy admits only the daemon's own user, and the second user would be
  // turned away before the limit came into play.
  BusPolicyRule *everyone = bus_policy_rule_new(BUS_POLICY_RULE_USER, true);
  ASSERT_NE(everyone, nullptr);
  ASSERT_TRUE(bus_policy_append_default_rule(bus_context_get_policy(context), everyone));
  // Drops only the test's own reference; the policy keeps the rule in use.
  bus_policy_rule_unref(everyone);
  listen();
  // To connect to a Unix socket, the other user needs search permission on the directory and write
  // permission on the socket file.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.file("bus").c_str(), 0777), 0);

  // Tells the child when to stop. The parent never writes to it: closing the write end is the
  // signal.
  int done_pipe[2];
  ASSERT_EQ(pipe(done_pipe), 0);
  std::string target = address;
  pid_t child = kest_test::fork_child([&]() -> int {
    // The child must give up its copy of the write end. While any copy is open the read end gets
    // no hang-up, and the child would wait out its whole deadline.
    close(done_pipe[1]);
    // The group goes first, since a process that has given up root can no longer change it. The
    // return values 2 and 3 tell the failed steps apart in the child's status.
    if (setgid(other_gid) != 0 || setuid(other_uid) != 0)
      return 2;
    KestConnection *connection = kest_connection_open_private(target.c_str(), nullptr);
    if (connection == nullptr)
      return 3;
    // Authenticate, then wait for the parent (at most 10 s).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct pollfd pfd = {done_pipe[0], POLLIN, 0};
    // poll() returns 0 while the pipe is quiet and open, and each such round spends up to 10 ms
    // moving the connection's bytes, which carries the authentication along. The hang-up makes
    // poll() return 1, although only POLLIN was asked for, and the loop ends.
    while (std::chrono::steady_clock::now() < deadline && poll(&pfd, 1, 0) == 0)
      kest_connection_read_write(connection, 10);
    return 0;
  });
  close(done_pipe[0]);
  ASSERT_GT(child, 0);

  // Uses up root's single place before the other user is looked at.
  Peer *root_first = active_peer();
  ASSERT_NE(root_first, nullptr);
  KestConnection *other = nullptr;
  // The loop accepts and authenticates the child's connection while this waits. It is found by its
  // user, as the two ends are in different processes.
  bool found = run_until([&] {
    other = tracked_connection_of(set(), other_uid);
    return other != nullptr;
  });
  if (found) {
    kest_test::ScopedError error;
    // One connection is active and the limit is 1, but it belongs to root. The other user's own
    // count is still 0, so this passes, while a second one for root is refused below.
    EXPECT_TRUE(bus_connections_check_limits(set(), other, &error)) << "another user has a place of its own";
    EXPECT_TRUE(bus_connection_complete(other, ":1.900", &error)) << error.message();

    Peer *root_second = accept_peer();
    ASSERT_TRUE(root_second && authenticate(root_second));
    kest_test::ScopedError refused;
    EXPECT_FALSE(bus_connections_check_limits(set(), root_second->server, &refused));
    EXPECT_EQ(refused.message(),
              "The maximum number of active connections for UID " + std::to_string(geteuid()) + " has been reached");
  } else {
    ADD_FAILURE() << "the second user's connection never arrived";
  }

  // Hangs up the pipe, which ends the child's loop.
  close(done_pipe[1]);
  int status = -1;
  // The 15 s allowed here are more than the child's own deadline of 10 s, so even a child that
  // missed the hang-up would end in time to be collected.
  EXPECT_TRUE(kest_test::wait_child(child, 15000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// Unique names.

BusService *taken_registry_lookup(BusRegistry *, const char *name) {
  // Its address serves only as an answer that is not null. There is no BusService behind it, so
  // nothing may look inside.
  static int dummy;
  return std::string(name) == ":1.1" ? reinterpret_cast<BusService *>(&dummy) : nullptr;
}

TEST(UniqueNames, CountUpAndSkipNamesThatAreTaken) {
  // major and minor are the counters' values before the first name of the case is made, and prefix
  // is what the string already holds.
  struct Case {
    const char *name;
    int major, minor;
    bool with_taken;
    const char *prefix;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"first names", 0, 0, false, "", {":1.0", ":1.1", ":1.2"}},
      {"a registered name is skipped", 0, 0, true, "", {":1.0", ":1.2"}},
      {"past the largest minor number", 1, INT_MAX, false, "", {":1.2147483647", ":2.0", ":2.1"}},
      {"appended to what is there", 0, 0, false, "name=", {"name=:1.0"}},
  };
  // The context only carries the registry lookup.
  BusLimits limits = {};
  BusContext *context = bus_context_new_with_limits(&limits);
  ASSERT_NE(context, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The counters belong to the process, not to a context, so each case has to set its own start.
    // From 1 and INT_MAX the first name is :1.2147483647; then the minor number starts again at 0
    // and the major one goes up, giving :2.0.
    bus_connections_set_unique_name_counters_for_tests(c.major, c.minor);
    BusContextHooks hooks{};
    hooks.registry_lookup = taken_registry_lookup;
    bus_context_set_hooks(context, c.with_taken ? &hooks : nullptr);
    for (const std::string &expected : c.expected) {
      // The name is appended, so each one gets a fresh string; reusing one would give ":1.0:1.1"
      // the second time round.
      kest_test::ScopedString str(c.prefix);
      ASSERT_TRUE(create_unique_client_name(context, nullptr, str.get()));
      EXPECT_EQ(str.text(), expected);
    }
  }
  bus_context_unref(context);
}

TEST(UniqueNames, OutOfMemoryLeavesTheStringAndTheCountersAlone) {
  bus_connections_set_unique_name_counters_for_tests(0, 0);
  kest_test::ScopedString str("x");
  kest_test::AllocSweep sweep;
  // The sweep repeats this with allocations made to fail until it succeeds. The counters started
  // at 0 and 0, so the final ":1.0" proves that the failed tries took no number.
  sweep.run = [&] { return create_unique_client_name(nullptr, nullptr, str.get()); };
  sweep.check_unchanged = [&] { EXPECT_EQ(str.text(), "x"); };
  kest_test::run_alloc_sweep(sweep);
  EXPECT_EQ(str.text(), "x:1.0") << "no number was used up by a failed attempt";
}

// Disconnection.

struct Released {
  // The services let go of, in order, as the small integers that the test uses for pointers.
  std::vector<intptr_t> services;
  int attempts = 0;
  int fail_first = 0;  // answer NoMemory this many times
  int routing_removed = 0;
  KestConnection *witness = nullptr;  // gets a signal per release
};
// Global because hooks are plain function pointers and have nowhere else to keep their findings.
// Each test that uses it resets it first.
Released released;

// Queues its signal before it decides to fail, so that a failed attempt leaves something in the
// transaction which cancelling must throw away. On success it takes the service off the connection
// itself, since the hook stands in for the whole removal.
bool fake_remove_owner(BusService *service, KestConnection *connection, BusTransaction *transaction,
                       KestError *error) {
  released.attempts += 1;
  MessageRef lost(bus_test::new_signal(("Lost" + std::to_string(reinterpret_cast<intptr_t>(service))).c_str()));
  EXPECT_TRUE(bus_transaction_send(transaction, released.witness, lost.get()));
  if (released.fail_first > 0) {
    released.fail_first -= 1;
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, "Memory allocation failure in message bus");
    return false;
  }
  released.services.push_back(reinterpret_cast<intptr_t>(service));
  bus_connection_remove_owned_service(connection, service);
  return true;
}

TEST_F(ConnectionsTest, DisconnectionReleasesNamesNewestFirstEachInItsOwnTransaction) {
  make_context();
  Peer *owner = active_peer();
  Peer *witness = active_peer();
  ASSERT_TRUE(owner && witness);
  released = Released{};
  released.witness = witness->server;
  // The first removal, of service 3, fails once. The attempts are then 3, 3, 2, 1, which makes
  // four attempts for three releases.
  released.fail_first = 1;
  BusContextHooks hooks = bus_test::routing_hooks();
  hooks.service_remove_owner = fake_remove_owner;
  bus_context_set_hooks(context, &hooks);

  // Small integers stand in for service pointers. They are only compared and printed, never
  // followed.
  for (intptr_t service : {1, 2, 3})
    ASSERT_TRUE(bus_connection_add_owned_service(owner->server, reinterpret_cast<BusService *>(service)));
  EXPECT_EQ(bus_connection_get_n_services_owned(owner->server), 3);
  BusMatchRule *rule = bus_match_rule_new(owner->server);
  ASSERT_NE(rule, nullptr);
  ASSERT_TRUE(bus_matchmaker_add_rule(bus_context_get_matchmaker(context), rule));
  EXPECT_EQ(bus_connection_get_n_match_rules(owner->server), 1);
  // Read while the matchmaker holds the rule. The test's own reference keeps the rule alive after
  // the disconnection, so that the count can be read again.
  int rule_refs = rule->refcount;

  ASSERT_TRUE(disconnect(owner));
  EXPECT_EQ(released.services, (std::vector<intptr_t>{3, 2, 1}));
  EXPECT_EQ(released.attempts, 4) << "the removal that ran out of memory was tried again";
  EXPECT_EQ(rule->refcount, rule_refs - 1) << "the store let go of the connection's rule";
  bus_match_rule_unref(rule);
  EXPECT_EQ(set()->n_completed, 1);

  // The cancelled attempt sent nothing; each release sent its own signal.
  std::vector<std::string> members;
  // Had the cancelled attempt sent its signal, "Lost3" would come twice and push "Lost1" out of
  // the three read here.
  for (int i = 0; i < 3; ++i) {
    MessageRef message(receive(witness));
    ASSERT_NE(message.get(), nullptr);
    members.push_back(bus_test::member_of(message.get()));
  }
  EXPECT_EQ(members, (std::vector<std::string>{"Lost3", "Lost2", "Lost1"}));
}

TEST_F(ConnectionsTest, ReleasingTheSetDisconnectsEveryConnection) {
  make_context();
  released = Released{};
  BusContextHooks hooks = bus_test::routing_hooks();
  // Takes off the filter that the routing hooks put on, and counts the calls. Both the active and
  // the incomplete connection must pass through here.
  hooks.dispatch_remove_connection = [](KestConnection *connection) {
    kest_connection_remove_filter(connection, bus_test::routing_filter, nullptr);
    released.routing_removed += 1;
  };
  bus_context_set_hooks(context, &hooks);
  Peer *active = active_peer();
  Peer *incomplete = accept_peer();
  ASSERT_TRUE(active && incomplete);

  bus_context_unref(context);
  // The reference is gone, so the pointer is cleared to keep TearDown() from releasing the context
  // a second time.
  context = nullptr;
  EXPECT_EQ(released.routing_removed, 2);
  EXPECT_FALSE(kest_connection_get_is_connected(active->server));
  EXPECT_FALSE(kest_connection_get_is_connected(incomplete->server));
}

// Set-up.

TEST_F(ConnectionsTest, SetupFailuresLeaveNothingBehind) {
  make_context();
  // Made outside the fixture's peers, so that the test itself decides when the server end is
  // handed to the set.
  kest_test::ConnectionPair pair;
  ASSERT_TRUE(kest_test::make_connection_pair(&pair));
  int watches_before = loop()->watch_count;

  // Once through, so that pooled memory is in place before counting.
  ASSERT_TRUE(bus_connections_setup_connection(set(), pair.server));
  bus_connection_disconnected(pair.server);
  ASSERT_EQ(loop()->watch_count, watches_before);

  kest_test::AllocSweep sweep;
  sweep.run = [&] { return bus_connections_setup_connection(set(), pair.server); };
  // A failed set-up must undo all three steps: the place in the list, the data on the connection
  // and the watches in the loop. A watch left behind would have the loop call into a connection
  // the set knows nothing of.
  sweep.check_unchanged = [&] {
    EXPECT_EQ(set()->n_incomplete, 0);
    EXPECT_EQ(bus_connection_get_data(pair.server), nullptr);
    EXPECT_EQ(loop()->watch_count, watches_before);
  };
  // Runs where the set-up may have failed or succeeded, so it disconnects only a connection that
  // has its data.
  sweep.cleanup = [&] {
    if (bus_connection_get_data(pair.server) != nullptr)
      bus_connection_disconnected(pair.server);
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 1);

  // A routing layer that cannot take the connection fails the set-up too.
  BusContextHooks hooks{};
  // Refuses without any allocation failing, which reaches the undoing from another side; the same
  // check must hold afterwards.
  hooks.dispatch_add_connection = [](KestConnection *) { return false; };
  bus_context_set_hooks(context, &hooks);
  EXPECT_FALSE(bus_connections_setup_connection(set(), pair.server));
  sweep.check_unchanged();
  kest_test::close_pair(&pair);
}

TEST_F(ConnectionsTest, AConnectionWithMessagesWaitingIsDispatchedOnceSetUp) {
  make_context();
  kest_test::ConnectionPair pair;
  ASSERT_TRUE(kest_test::make_authenticated_pair(&pair));
  // The peer leaves before the daemon takes the connection in, so the
  // "Disconnected" notice is already queued and no socket event will come.
  kest_test::close_connection(&pair.client);
  ASSERT_TRUE(kest_test::pump_until(pair, [&] { return !kest_connection_get_is_connected(pair.server); }));
  // The test means something only if a message is already waiting at this point, so that is made
  // sure of first.
  ASSERT_EQ(kest_connection_get_dispatch_status(pair.server), KEST_DISPATCH_DATA_REMAINS);

  ASSERT_TRUE(bus_connections_setup_connection(set(), pair.server));
  EXPECT_EQ(set()->n_incomplete, 1);
  // One pass that does not block is enough only if the set-up itself arranged for the dispatch.
  // With the socket already closed, nothing else would wake the loop for this connection.
  _kest_loop_iterate(loop(), false);
  EXPECT_EQ(bus_connection_get_data(pair.server), nullptr) << "the routing filter saw the notice";
  EXPECT_EQ(set()->n_incomplete, 0);
  kest_connection_unref(pair.server);
}

// Undoes a completion by hand, for the allocation sweep.
void uncomplete(BusConnections *connections, KestConnection *connection) {
  BusConnectionData *d = bus_connection_get_data(connection);
  kest_free(d->name);
  d->name = nullptr;
  _kest_header_prepared_field_free(d->sender_field);
  d->sender_field = nullptr;
  bus_client_policy_unref(d->policy);
  d->policy = nullptr;
  kest_free(d->cached_loginfo_string);
  d->cached_loginfo_string = nullptr;
  // The link itself moves from one list to the other, so nothing is allocated and the undoing
  // cannot fail.
  _kest_list_unlink(&connections->completed, d->link_in_connection_list);
  connections->n_completed -= 1;
  _kest_list_append_link(&connections->incomplete, d->link_in_connection_list);
  connections->n_incomplete += 1;
  // Clearing the whole table is right only because the test has a single registered connection;
  // with others, their users' counts would be lost too.
  _kest_hash_table_remove_all(connections->completed_by_user);
  if (d->user_incoming != nullptr) {
    _kest_counter_unref(d->user_incoming);
    d->user_incoming = nullptr;
  }
}

TEST_F(ConnectionsTest, CompletionFailuresLeaveTheConnectionIncomplete) {
  make_context();
  Peer *peer = accept_peer();
  ASSERT_TRUE(peer && authenticate(peer));
  kest_test::ScopedError error;
  ASSERT_TRUE(bus_connection_complete(peer->server, ":1.7", &error));
  // Puts the connection back to where each run of the sweep has to start.
  uncomplete(set(), peer->server);

  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    // The error is shared by all runs, and one that is already set must be freed before it can
    // take the next failure.
    kest_error_free(&error);
    bool ok = bus_connection_complete(peer->server, ":1.7", &error);
    if (!ok) {
      EXPECT_EQ(error.name(), "org.ostrel.Kest.Error.NoMemory");
      EXPECT_EQ(error.message(), "Memory allocation failure in message bus");
    }
    return ok;
  };
  // The user's count is checked along with the lists: a failed completion that had already counted
  // the connection would use up a place for good.
  sweep.check_unchanged = [&] {
    EXPECT_FALSE(bus_connection_is_active(peer->server));
    EXPECT_EQ(set()->n_incomplete, 1);
    EXPECT_EQ(set()->n_completed, 0);
    EXPECT_EQ(_kest_hash_table_get_n_entries(set()->completed_by_user), 0);
  };
  // Only a run that succeeded has anything to undo. Unlinking an incomplete connection from the
  // completed list would damage both lists.
  sweep.cleanup = [&] {
    if (bus_connection_is_active(peer->server))
      uncomplete(set(), peer->server);
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 2);
}

// The out-of-memory reply.

TEST_F(ConnectionsTest, ThePreallocatedOutOfMemoryReplyNeedsNoMemoryToSend) {
  if (!kest_fault_injection_enabled)
    GTEST_SKIP() << "allocation-failure injection is not compiled in";
  make_context();
  Peer *peer = active_peer();
  ASSERT_NE(peer, nullptr);
  MessageRef call(bus_test::new_call("Anything"));
  kest_message_set_serial(call.get(), 1234);

  // Sending uses up what was prepared, so the second round shows that a fresh reply can be
  // prepared and sent in the same way.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first" : "again, after a new preallocation");
    ASSERT_TRUE(bus_connection_preallocate_oom_error(peer->server));
    ASSERT_TRUE(bus_connection_preallocate_oom_error(peer->server)) << "a second call keeps the first";
    // Armed around the send alone. The reply has to come wholly from what was set aside before,
    // and the failure is disarmed before receive(), which needs memory of its own.
    _kest_fault_fail_nth_allocation(1, true);
    bus_connection_send_oom_error(peer->server, call.get());
    _kest_fault_disarm();

    MessageRef reply(receive(peer));
    ASSERT_NE(reply.get(), nullptr);
    EXPECT_EQ(kest_message_get_type(reply.get()), KEST_MESSAGE_TYPE_ERROR);
    EXPECT_STREQ(kest_message_get_error_name(reply.get()), "org.ostrel.Kest.Error.NoMemory");
    // The preallocation was never told of a call, so the serial 1234 can only have been filled in
    // at sending.
    EXPECT_EQ(kest_message_get_reply_serial(reply.get()), 1234u);
    EXPECT_STREQ(kest_message_get_sender(reply.get()), "org.ostrel.Kest");
    EXPECT_STREQ(kest_message_get_destination(reply.get()), peer->name.c_str());
    const char *text = nullptr;
    EXPECT_TRUE(kest_message_get_args(reply.get(), nullptr, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID));
    EXPECT_STREQ(text, "Memory allocation failure in message bus");
  }
}

TEST_F(ConnectionsTest, AReplyPreparedBeforeRegistrationIsRemadeWithTheName) {
  make_context();
  Peer *peer = accept_peer();
  ASSERT_TRUE(peer && authenticate(peer));
  // The connection has no name yet, so this reply cannot carry the right destination. The call
  // after the registration must replace it, unlike a repeated call under an unchanged name, which
  // keeps the first.
  ASSERT_TRUE(bus_connection_preallocate_oom_error(peer->server));
  kest_test::ScopedError error;
  ASSERT_TRUE(bus_connection_complete(peer->server, ":1.3", &error));
  ASSERT_TRUE(bus_connection_preallocate_oom_error(peer->server));
  MessageRef call(bus_test::new_call("Anything"));
  kest_message_set_serial(call.get(), 5);
  bus_connection_send_oom_error(peer->server, call.get());
  MessageRef reply(receive(peer));
  ASSERT_NE(reply.get(), nullptr);
  EXPECT_STREQ(kest_message_get_destination(reply.get()), ":1.3");
}

TEST_F(ConnectionsTest, AReplyPreparedForOneNameIsRemadeForTheNext) {
  make_context();
  Peer *peer = accept_peer();
  ASSERT_TRUE(peer && authenticate(peer));
  kest_test::ScopedError error;
  ASSERT_TRUE(bus_connection_complete(peer->server, ":1.3", &error));
  ASSERT_TRUE(bus_connection_preallocate_oom_error(peer->server));
  // Takes the name away again, so the replies are prepared in turn for :1.3, for no name and for
  // :1.4, and just the last may be sent.
  bus_connection_undo_complete(peer->server);
  ASSERT_TRUE(bus_connection_preallocate_oom_error(peer->server));
  // The new name may well take the old one's memory.
  ASSERT_TRUE(bus_connection_complete(peer->server, ":1.4", &error));
  // Comparing the address of the name would not be enough to tell that the reply is out of date,
  // since ":1.4" may sit where ":1.3" was.
  ASSERT_TRUE(bus_connection_preallocate_oom_error(peer->server));
  MessageRef call(bus_test::new_call("Anything"));
  kest_message_set_serial(call.get(), 6);
  bus_connection_send_oom_error(peer->server, call.get());
  MessageRef reply(receive(peer));
  ASSERT_NE(reply.get(), nullptr);
  EXPECT_STREQ(kest_message_get_destination(reply.get()), ":1.4");
}

TEST_F(ConnectionsTest, PreallocatingSurvivesAllocationFailures) {
  make_context();
  Peer *peer = active_peer();
  ASSERT_NE(peer, nullptr);
  // Tests the two parts separately and clears both pointers, so it can be called again when there
  // is nothing left to free.
  auto drop = [&] {
    BusConnectionData *d = bus_connection_get_data(peer->server);
    if (d->oom_preallocated != nullptr)
      kest_connection_free_preallocated_send(peer->server, d->oom_preallocated);
    if (d->oom_message != nullptr)
      kest_message_unref(d->oom_message);
    d->oom_preallocated = nullptr;
    d->oom_message = nullptr;
    // Each run builds its message from scratch, so that the sweep fails
    // every allocation of building it too, not only those a reused message
    // still makes.
    _kest_message_cache_flush();
  };
  ASSERT_TRUE(bus_connection_preallocate_oom_error(peer->server));
  drop();
  kest_test::AllocSweep sweep;
  sweep.run = [&] { return bus_connection_preallocate_oom_error(peer->server); };
  // All or nothing: a message without its preallocated send, or the other way round, must not stay
  // on the connection.
  sweep.check_unchanged = [&] {
    EXPECT_EQ(bus_connection_get_data(peer->server)->oom_message, nullptr);
    EXPECT_EQ(bus_connection_get_data(peer->server)->oom_preallocated, nullptr);
  };
  sweep.cleanup = drop;
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 2);
}

}  // namespace
