// The bus's own methods, called by real clients through the daemon's
// routing: registration, names, match rules, credentials, the bus id,
// introspection and the activation environment.
#include "bus/driver/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/core/transaction.h"
#include "kest/foundation/hash-table.h"
#include "kest/foundation/list.h"
#include "kest/connection/connection.h"
#include "kest/message/message.h"
#include "kest/transport/socket-transport.h"
#include "kest/transport/transport.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/bus/daemon-fixture.h"
#include "tests/support/alloc-sweep.h"

namespace {

using bus_test::bus_call;
using bus_test::bus_call_s;
using bus_test::DaemonTest;
using bus_test::Peer;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// What drain() is compared with when a peer must have received nothing.
const std::vector<std::string> kNothing;

class DriverTest : public DaemonTest {};

// Hands `call` from `connection` to the driver in a transaction of its
// own, executed when the driver succeeds and cancelled otherwise; the
// only failure allowed is running out of memory.
bool handle_in_transaction(BusContext *context, KestConnection *connection, KestMessage *call) {
  // No transaction means no memory, so this counts as a failed run just like a failure inside the
  // driver.
  BusTransaction *t = bus_transaction_new(context);
  if (t == nullptr)
    return false;
  KestError error = KEST_ERROR_INIT;
  // The driver queues its reply and signals in the transaction, so nothing has reached the
  // connection when this returns.
  bool ok = bus_driver_handle_message(connection, t, call, &error);
  if (ok) {
    // Executing releases the queued messages, while cancelling drops them. That is why the sweeps
    // below can demand that a failed run leaves nothing to send.
    bus_transaction_execute_and_free(t);
  } else {
    // A different error name would mean that a failed allocation was reported as some other
    // problem, so it fails the test even though the call was refused.
    EXPECT_TRUE(kest_error_has_name(&error, KEST_ERROR_NO_MEMORY)) << error.name;
    bus_transaction_cancel_and_free(t);
  }
  kest_error_free(&error);
  return ok;
}

// Follows one Hello from two sides, the caller's reply and signal and the announcement that a
// second peer subscribed to, then repeats it to see that the first name stays.
TEST_F(DriverTest, HelloNamesTheConnectionOnceAndAnnouncesIt) {
  start();
  Peer *listener = hello_peer();
  ASSERT_NE(listener, nullptr);
  // The rule has to be in place before the other peer says Hello, since the announcement goes out
  // during that call.
  EXPECT_EQ(ask(listener, bus_call_s("AddMatch", "type='signal',member='NameOwnerChanged'")), "return");

  // Connects and authenticates by hand rather than with hello_peer(), because the test needs to
  // see the Hello itself and its answer.
  Peer *peer = accept_peer();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(authenticate(peer));
  std::string welcome = ask(peer, bus_call("Hello"));
  ASSERT_THAT(welcome, StartsWith("return :1."));
  // Cuts the seven characters of "return " off the answer, so "return :1.5" leaves ":1.5".
  std::string name = welcome.substr(strlen("return "));
  EXPECT_EQ(next_text(peer), "signal NameAcquired " + name);
  // The arguments are name, old owner and new owner. A new name has an empty old owner, hence the
  // two spaces in a row: for ":1.5" the text is "signal NameOwnerChanged :1.5  :1.5".
  EXPECT_EQ(next_text(listener), "signal NameOwnerChanged " + name + "  " + name);

  // The refusal must also leave the name from the first Hello in force, which the next check reads
  // on the server's side.
  EXPECT_EQ(ask(peer, bus_call("Hello")), "error org.ostrel.Kest.Error.Failed: Already handled an Hello message");
  EXPECT_EQ(bus_connection_get_name(peer->server), name);
}

TEST_F(DriverTest, HelloBeyondTheConnectionLimitIsRefused) {
  // The first hello_peer() uses up this single place. The second peer can still connect and
  // authenticate, because the limit bites at Hello and not before.
  limits.max_completed_connections = 1;
  start();
  ASSERT_NE(hello_peer(), nullptr);
  Peer *second = accept_peer();
  ASSERT_TRUE(authenticate(second));
  EXPECT_EQ(ask(second, bus_call("Hello")),
            "error org.ostrel.Kest.Error.LimitsExceeded: The maximum number of active connections has been reached");
  // The refused peer could read its error, so it is still connected, but it must not count as
  // registered.
  EXPECT_FALSE(bus_connection_is_active(second->server));
}

// One row of the table below: a call that a registered peer makes and the exact error it must get
// back.
struct RefusedCall {
  // Becomes the last part of the test's name, so it must be unique in the table and hold just
  // letters, digits and underscores, as GoogleTest demands.
  const char *label;
  // A function rather than a ready message, so that the call is built when its test runs and not
  // while the table is initialised.
  std::function<KestMessage *()> make;
  const char *expected;  // the error's description; "%s" stands for the caller's unique name
};

// Joins the daemon fixture with a table row as parameter, so each row gets a daemon and a peer of
// its own.
class DriverRefusalTest : public DaemonTest, public testing::WithParamInterface<RefusedCall> {};

TEST_P(DriverRefusalTest, AnswersWithTheError) {
  start();
  Peer *peer = hello_peer();
  ASSERT_NE(peer, nullptr);
  // The unique name is known only after Hello, so the table cannot contain it and it is filled in
  // here. One "%s" is replaced: for a peer named ":1.5", Connection "%s" becomes Connection
  // ":1.5".
  std::string expected = GetParam().expected;
  size_t at = expected.find("%s");
  if (at != std::string::npos)
    expected.replace(at, 2, peer->name);
  EXPECT_EQ(ask(peer, GetParam().make()), expected);
  // The refusal did not disturb the connection.
  EXPECT_EQ(drain(peer), kNothing);
}

// Spells the interface out, for the rows where the error depends on it. Other rows leave it to the
// default of bus_call().
KestMessage *call_with(const char *member, const char *interface) {
  return bus_test::bus_call(member, interface);
}

// The texts are compared whole, including spacing and trailing newlines. An interface the driver
// does not serve gives UnknownInterface, while a served one without that member gives
// UnknownMethod, even if another interface has it, as with Hello on Introspectable. In
// AddMatchInvalid the space after the closing quote becomes part of the value, so the type read is
// "signal " and matches no message type.
const RefusedCall kRefusedCalls[] = {
    {"WrongArgs", [] { return bus_call_s("RequestName", "org.example.Name"); },
     "error org.ostrel.Kest.Error.InvalidArgs: Call to RequestName has wrong args (s, expected su)\n"},
    {"UnknownMethod", [] { return call_with("Frobnicate", "org.ostrel.Kest"); },
     "error org.ostrel.Kest.Error.UnknownMethod: org.ostrel.Kest does not understand message Frobnicate"},
    {"UnknownInterface", [] { return call_with("Frobnicate", "org.example.Foo"); },
     "error org.ostrel.Kest.Error.UnknownInterface: org.ostrel.Kest does not understand message Frobnicate"},
    {"PeerInterface", [] { return call_with("Ping", "org.ostrel.Kest.Peer"); },
     "error org.ostrel.Kest.Error.UnknownInterface: org.ostrel.Kest does not understand message Ping"},
    {"MethodOfOtherInterface", [] { return call_with("Hello", "org.ostrel.Kest.Introspectable"); },
     "error org.ostrel.Kest.Error.UnknownMethod: org.ostrel.Kest does not understand message Hello"},
    {"UnixUserOfTheBus", [] { return bus_call_s("GetConnectionUnixUser", "org.ostrel.Kest"); },
     "error org.ostrel.Kest.Error.NameHasNoOwner: Could not get UID of name 'org.ostrel.Kest': no such name"},
    {"PidOfNobody", [] { return bus_call_s("GetConnectionUnixProcessID", "org.example.Nobody"); },
     "error org.ostrel.Kest.Error.NameHasNoOwner: Could not get PID of name 'org.example.Nobody': no such name"},
    {"AuditDataOfNobody", [] { return bus_call_s("GetAdtAuditSessionData", ":1.99999"); },
     "error org.ostrel.Kest.Error.NameHasNoOwner: Could not get audit session data of name ':1.99999': no such "
     "name"},
    {"SecurityContextOfNobody",
     [] { return bus_call_s("GetConnectionSELinuxSecurityContext", "org.example.Nobody"); },
     "error org.ostrel.Kest.Error.NameHasNoOwner: Could not get security context of name 'org.example.Nobody': no "
     "such name"},
    {"OwnerOfNobody", [] { return bus_call_s("GetNameOwner", "org.example.Nobody"); },
     "error org.ostrel.Kest.Error.NameHasNoOwner: Could not get owner of name 'org.example.Nobody': no such name"},
    {"QueueOfNobody", [] { return bus_call_s("ListQueuedOwners", "org.example.Nobody"); },
     "error org.ostrel.Kest.Error.NameHasNoOwner: Could not get owners of name 'org.example.Nobody': no such name"},
    {"RemoveMatchNeverAdded", [] { return bus_call_s("RemoveMatch", "type='signal'"); },
     "error org.ostrel.Kest.Error.MatchRuleNotFound: The given match rule wasn't found and can't be removed"},
    {"AddMatchInvalid", [] { return bus_call_s("AddMatch", "type='signal' "); },
     "error org.ostrel.Kest.Error.MatchRuleInvalid: Invalid message type (signal ) in match rule\n"},
    {"RequestReservedName",
     [] {
       // Built by hand because bus_call_s() supplies one string and RequestName takes a string and
       // a uint32; the WrongArgs row shows what one string alone gets.
       KestMessage *m = bus_call("RequestName");
       const char *name = "org.ostrel.Kest";
       uint32_t flags = 0;
       // Takes the address of each value, so the name needs a variable of its own, and
       // KEST_TYPE_INVALID ends the argument list.
       kest_message_append_args(m, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
       return m;
     },
     "error org.ostrel.Kest.Error.InvalidArgs: Connection \"%s\" is not allowed to own the service "
     "\"org.ostrel.Kest\"because it is reserved for Kest' use only"},
    {"ReleaseBusName", [] { return bus_call_s("ReleaseName", "org.ostrel.Kest"); },
     "error org.ostrel.Kest.Error.InvalidArgs: Cannot release the org.ostrel.Kest service because it is owned by "
     "the bus"},
    {"StartWithoutActivation",
     [] {
       // This fixture's test does not call add_activation(), so there is no service file that
       // could provide the name. The arguments are well formed, so the error is about the service
       // and not about the call.
       KestMessage *m = bus_call("StartServiceByName");
       const char *name = "org.example.Svc";
       uint32_t flags = 0;
       kest_message_append_args(m, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
       return m;
     },
     "error org.ostrel.Kest.Error.ServiceUnknown: The name org.example.Svc was not provided by any .service files"},
    {"ReloadWithoutConfiguration", [] { return bus_call("ReloadConfig"); },
     "error org.ostrel.Kest.Error.Failed: Configuration reload is not available"},
};

// Names the tests after the labels, for example
// Calls/DriverRefusalTest.AnswersWithTheError/WrongArgs, so that a single row can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Calls, DriverRefusalTest, testing::ValuesIn(kRefusedCalls),
                         [](const testing::TestParamInfo<RefusedCall> &info) { return info.param.label; });

// Unlike the NameHasNoOwner rows of the table, the name here has an owner and it is the requested
// data that are missing, which must give a different error.
TEST_F(DriverTest, UnknownCredentialsOfAnOwnedName) {
  start();
  Peer *peer = hello_peer();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(ask(peer, bus_call_s("GetConnectionSELinuxSecurityContext", peer->name.c_str())),
            "error org.ostrel.Kest.Error.SELinuxSecurityContextUnknown: Could not determine security context for '" +
                peer->name + "'");
  // Audit session data exist only where the platform provides them.
  EXPECT_EQ(ask(peer, bus_call_s("GetAdtAuditSessionData", peer->name.c_str())),
            "error org.ostrel.Kest.Error.AdtAuditDataUnknown: Could not determine audit session data for '" +
                peer->name + "'");
}

TEST_F(DriverTest, AnswersQuestionsAboutNamesAndPeers) {
  start();
  Peer *peer = hello_peer();
  ASSERT_NE(peer, nullptr);
  // Points into peer->name, so it is valid as long as that string is not changed.
  const char *me = peer->name.c_str();

  EXPECT_EQ(ask(peer, bus_call_s("NameHasOwner", "org.ostrel.Kest")), "return true");
  EXPECT_EQ(ask(peer, bus_call_s("NameHasOwner", me)), "return true");
  EXPECT_EQ(ask(peer, bus_call_s("NameHasOwner", "org.example.Nobody")), "return false");
  // The bus counts as the owner of its own name and has no unique name to give, so the answer is
  // the name that was asked about.
  EXPECT_EQ(ask(peer, bus_call_s("GetNameOwner", "org.ostrel.Kest")), "return org.ostrel.Kest");
  EXPECT_EQ(ask(peer, bus_call_s("GetNameOwner", me)), "return " + peer->name);
  EXPECT_EQ(ask(peer, bus_call_s("ListQueuedOwners", "org.ostrel.Kest")), "return [org.ostrel.Kest]");
  // The exact list holds because a single peer is connected; a second one in this test would add
  // its unique name.
  EXPECT_EQ(ask(peer, bus_call("ListNames")), "return [org.ostrel.Kest," + peer->name + "]");
  EXPECT_EQ(ask(peer, bus_call("ListActivatableNames")), "return [org.ostrel.Kest]");
  // Both ends of the connection live in the test process, so the credentials the bus sees are the
  // test's own.
  EXPECT_EQ(ask(peer, bus_call_s("GetConnectionUnixUser", me)), "return " + std::to_string(getuid()));
  EXPECT_EQ(ask(peer, bus_call_s("GetConnectionUnixProcessID", me)), "return " + std::to_string(getpid()));

  // Reads the id straight from the context, to show that the answer sent over the bus is the same
  // one.
  KestString id;
  ASSERT_TRUE(_kest_string_init(&id));
  ASSERT_TRUE(bus_context_get_id(context, &id));
  EXPECT_EQ(ask(peer, bus_call("GetId")), std::string("return ") + _kest_string_get_const_data(&id));
  _kest_string_free(&id);
}

// Takes one name through its life with two peers: acquired by a, waited for by b, released by a
// and so passed on to b. Peer b also listens for ownership changes, and its messages are checked
// together at the end.
TEST_F(DriverTest, NamesAreRequestedQueuedAndReleasedWithTheirSignals) {
  start();
  Peer *a = hello_peer();
  Peer *b = hello_peer();
  ASSERT_NE(b, nullptr);
  auto request = [](const char *name, uint32_t flags) {
    KestMessage *m = bus_call("RequestName");
    kest_message_append_args(m, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
    return m;
  };
  // The rule has no type and belongs to b alone. Peer a therefore sees just the NameAcquired and
  // NameLost signals addressed to it.
  EXPECT_EQ(ask(b, bus_call_s("AddMatch", "member='NameOwnerChanged'")), "return");

  // The answer tells the cases apart: 1 when the free name is granted, 4 when its owner asks
  // again, and 2 when another peer has to wait behind the owner.
  EXPECT_EQ(ask(a, request("org.example.N", 0)), "return 1");
  EXPECT_THAT(drain(a), ElementsAre("signal NameAcquired org.example.N"));
  EXPECT_EQ(ask(a, request("org.example.N", 0)), "return 4");
  EXPECT_EQ(ask(b, request("org.example.N", 0)), "return 2");
  // The owner stands first in the queue and the waiting peer after it.
  EXPECT_EQ(ask(b, bus_call_s("ListQueuedOwners", "org.example.N")), "return [" + a->name + "," + b->name + "]");
  // Releasing a name that nobody owns answers 2, unlike the 1 for a release that took effect.
  EXPECT_EQ(ask(b, bus_call_s("ReleaseName", "org.example.Other")), "return 2");

  // Nobody asks for the name again after this; b moves up from the queue as part of the release.
  EXPECT_EQ(ask(a, bus_call_s("ReleaseName", "org.example.N")), "return 1");
  EXPECT_THAT(drain(a), ElementsAre("signal NameLost org.example.N"));
  // The first signal dates from a's original request and was kept while b waited for its replies.
  // Its old owner is empty, hence two spaces; the second names both a and b, as the name went over
  // without being free in between.
  EXPECT_THAT(drain(b), ElementsAre("signal NameOwnerChanged org.example.N  " + a->name,
                                    "signal NameOwnerChanged org.example.N " + a->name + " " + b->name,
                                    "signal NameAcquired org.example.N"));
  EXPECT_EQ(ask(a, bus_call_s("GetNameOwner", "org.example.N")), "return " + b->name);
  // The name exists but a neither owns it nor waits for it, which answers 3 and not the 2 of an
  // unowned name.
  EXPECT_EQ(ask(a, bus_call_s("ReleaseName", "org.example.N")), "return 3");
}

TEST_F(DriverTest, NamesBeyondTheLimitAreRefused) {
  // The unique name is one of them.
  limits.max_services_per_connection = 2;
  start();
  Peer *peer = hello_peer();
  ASSERT_NE(peer, nullptr);
  // The flags are 0 in both requests, so the limit is all that can make the answers differ.
  auto request = [](const char *name) {
    KestMessage *m = bus_call("RequestName");
    uint32_t flags = 0;
    kest_message_append_args(m, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
    return m;
  };
  // The unique name and this one make two, which reaches the limit; org.example.Two would be the
  // third.
  EXPECT_EQ(ask(peer, request("org.example.One")), "return 1");
  EXPECT_EQ(ask(peer, request("org.example.Two")),
            "error org.ostrel.Kest.Error.LimitsExceeded: Connection \"" + peer->name +
                "\" is not allowed to own more services (increase limits in configuration file if required)");
  // A refused request must not leave the name registered behind the error.
  EXPECT_EQ(ask(peer, bus_call_s("NameHasOwner", "org.example.Two")), "return false");
}

TEST_F(DriverTest, MatchRulesAreAcknowledgedUnlessNoReplyIsWanted) {
  // Leaves room for the unacknowledged rule and one more, so the third AddMatch below shows that
  // the first was counted.
  limits.max_match_rules_per_connection = 2;
  start();
  Peer *listener = hello_peer();
  Peer *sender = hello_peer();
  ASSERT_NE(sender, nullptr);

  KestMessage *add = bus_call_s("AddMatch", "type='signal',interface='org.example.Test'");
  // The flag suppresses the empty reply, which is why send() and drain() are used here: ask()
  // would have no answer to return.
  kest_message_set_no_reply(add, true);
  send(listener, add);
  EXPECT_EQ(drain(listener), kNothing);
  // The rule is there all the same.
  send(sender, bus_test::new_signal("Ping"));
  // The sender has no rule of its own, so its signal does not come back to it.
  EXPECT_EQ(drain(sender), kNothing);
  EXPECT_THAT(drain(listener), ElementsAre("signal Ping"));

  EXPECT_EQ(ask(listener, bus_call_s("AddMatch", "type='signal'")), "return");
  // The third rule is refused for the number of rules and not for its content, which is valid.
  EXPECT_EQ(ask(listener, bus_call_s("AddMatch", "type='error'")),
            "error org.ostrel.Kest.Error.LimitsExceeded: Connection \"" + listener->name +
                "\" is not allowed to add more match rules (increase limits in configuration file if required)");
  // Removes the rule with this exact meaning. The first rule, which also names an interface, stays
  // although it too is for signals, so the count goes from 2 to 1 and a second removal finds no
  // match.
  EXPECT_EQ(ask(listener, bus_call_s("RemoveMatch", "type='signal'")), "return");
  EXPECT_EQ(bus_connection_get_n_match_rules(listener->server), 1);
  EXPECT_EQ(ask(listener, bus_call_s("RemoveMatch", "type='signal'")),
            "error org.ostrel.Kest.Error.MatchRuleNotFound: The given match rule wasn't found and can't be removed");
}

TEST_F(DriverTest, ReloadAsksTheContextAndPassesItsErrorOn) {
  start();
  Peer *peer = hello_peer();
  ASSERT_NE(peer, nullptr);
  // Static, so that the callback can use them without capturing anything. They keep their values
  // between runs in one process, hence the explicit reset below.
  static int reloads;
  static bool fail;
  reloads = 0;
  fail = false;
  // Stands in for the real reload: true means success, and false comes with the error that the
  // driver must pass on unchanged.
  bus_context_set_reload_for_testing(context, [](BusContext *, KestError *error) {
    reloads += 1;
    if (fail)
      kest_set_error(error, KEST_ERROR_FAILED, "broken file");
    return !fail;
  });
  // The answer comes even when no reply was asked for.
  KestMessage *call = bus_call("ReloadConfig");
  kest_message_set_no_reply(call, true);
  send(peer, call);
  // An empty "return" is the whole answer to a successful reload.
  EXPECT_THAT(drain(peer), ElementsAre("return"));
  fail = true;
  EXPECT_EQ(ask(peer, bus_call("ReloadConfig")), "error org.ostrel.Kest.Error.Failed: broken file");
  // Both calls must have reached the callback, so the error came from it and not from an earlier
  // check in the driver.
  EXPECT_EQ(reloads, 2);
}

TEST_F(DriverTest, TheActivationEnvironmentIsUpdatedPairByPair) {
  start();
  // Gives the fixture the activation object whose environment table is read at the end.
  add_activation();
  Peer *peer = hello_peer();
  ASSERT_NE(peer, nullptr);
  KestMessage *call = bus_call("UpdateActivationEnvironment");
  KestMessageIter iter, array;
  kest_message_iter_init_append(call, &iter);
  // The argument is an array of dict entries. The containers are closed from the inside out, each
  // entry before the next is opened and the array last.
  ASSERT_TRUE(kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, "{ss}", &array));
  for (auto [key, value] : {std::pair{"KEST_TEST_A", "one"}, std::pair{"KEST_TEST_B", "two"}}) {
    KestMessageIter entry;
    // The array's "{ss}" already fixes the types of an entry, so no signature is given here.
    ASSERT_TRUE(kest_message_iter_open_container(&array, KEST_TYPE_DICT_ENTRY, nullptr, &entry));
    ASSERT_TRUE(kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &key));
    ASSERT_TRUE(kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &value));
    ASSERT_TRUE(kest_message_iter_close_container(&array, &entry));
  }
  ASSERT_TRUE(kest_message_iter_close_container(&iter, &array));
  EXPECT_EQ(ask(peer, call), "return");
  // Reads the table directly instead of asking over the bus. The placeholder is needed because a
  // std::string must not be built from a null pointer.
  auto lookup = [this](const char *key) -> std::string {
    auto *value = static_cast<const char *>(_kest_hash_table_lookup_string(activation->environment, key));
    return value != nullptr ? value : "(none)";
  };
  EXPECT_EQ(lookup("KEST_TEST_A"), "one");
  EXPECT_EQ(lookup("KEST_TEST_B"), "two");
}

// Builds an update with a single pair and leaves the new message to the caller to release. The
// results are not asserted, since GoogleTest's ASSERT macros work only in functions that return
// void.
KestMessage *environment_update(const char *key, const char *value) {
  KestMessage *call = bus_call("UpdateActivationEnvironment");
  KestMessageIter iter, array, entry;
  kest_message_iter_init_append(call, &iter);
  kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, "{ss}", &array);
  kest_message_iter_open_container(&array, KEST_TYPE_DICT_ENTRY, nullptr, &entry);
  kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &key);
  kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &value);
  kest_message_iter_close_container(&array, &entry);
  kest_message_iter_close_container(&iter, &array);
  return call;
}

// The child's side: connect as `uid`, say Hello, try to change the
// environment, and write what the bus answered to `out`.
[[noreturn]] void update_environment_as(uid_t uid, const char *socket_path, int out) {
  // SIGALRM ends a child that hangs, so it cannot outlive the test by more than these 20 seconds.
  alarm(20);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the array holds, so the zero from the initialisation stays as terminator.
  strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
  // The user has to change before connect(), because the kernel records a Unix socket's peer
  // credentials at that moment. Exit code 2 marks a failure up to this point; on Linux the parent
  // would print it as status 512.
  if (setuid(uid) != 0 || fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    _exit(2);
  // Set after connecting, so that connect() itself could wait. From here the connection does the
  // waiting, with a timeout.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  KestString address;
  // The socket is already connected, so this path is not opened. The client side passes an address
  // and no guid, the reverse of the server side in the test.
  _kest_string_init_const(&address, "unix:path=/nonexistent/child");
  KestTransport *transport = _kest_transport_new_for_socket(fd, nullptr, &address);
  KestConnection *client = _kest_connection_new_for_transport(transport);
  // The connection holds a reference of its own, so the local one can go.
  _kest_transport_unref(transport);
  std::string answer;
  // Hello has to come first, because the bus must have registered the connection before it takes
  // other calls from it.
  for (KestMessage *call : {bus_call("Hello"), environment_update("KEST_TEST_CHILD", "x")}) {
    // Filled in by the send and then used to recognise the reply.
    uint32_t serial = 0;
    kest_connection_send(client, call, &serial);
    kest_message_unref(call);
    KestMessage *reply = nullptr;
    // The inner loop drops messages that do not answer this call, such as the NameAcquired that
    // follows Hello, and stops at the reply or when the queue is empty. If it is empty, the outer
    // loop reads again, until the reply comes or the connection is lost.
    while (reply == nullptr && kest_connection_read_write(client, 1000)) {
      while ((reply = kest_connection_pop_message(client)) != nullptr && kest_message_get_reply_serial(reply) != serial) {
        kest_message_unref(reply);
      }
    }
    // Overwritten in each round, so what remains for the parent is the answer to the environment
    // update.
    answer = bus_test::describe(reply);
    if (reply != nullptr)
      kest_message_unref(reply);
  }
  ssize_t n = write(out, answer.data(), answer.size());
  // Skips the exit handlers and stdio buffers inherited from the test process. Code 3 reports an
  // answer that was not written completely.
  _exit(n == ssize_t(answer.size()) ? 0 : 3);
}

// Peers made by the fixture run as the test's own user, so a child process connects through a real
// socket as someone else. The daemon stays in this process and serves that connection, and the
// child's answer comes back through a pipe.
TEST_F(DriverTest, OnlyRootAndTheBusUserMayChangeTheActivationEnvironment) {
  // Without root the child's setuid() to another user would fail.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as another user";
  passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr)
    GTEST_SKIP() << "no user nobody";
  start();
  add_rule(BUS_POLICY_RULE_USER, true);  // every user may connect
  add_activation();

  // An array and not a pointer to a literal, because mkdtemp() writes the final name into it.
  char dir[] = "/tmp/kest-driver-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // mkdtemp() creates the directory for its owner alone; the other user needs search permission to
  // reach the socket inside.
  chmod(dir, 0755);
  std::string path = std::string(dir) + "/socket";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // Connecting to a Unix socket requires write permission on its file, which the umask would
  // normally withhold from other users.
  chmod(path.c_str(), 0777);
  // Listening starts before the fork, so the child can connect at once and need not wait for the
  // parent.
  ASSERT_EQ(listen(listener, 1), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);

  // Empties the stdio buffers, so that the child does not inherit output that could be printed
  // twice.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child does not come back from this call, so what follows runs in the parent alone.
  if (pid == 0)
    update_environment_as(nobody->pw_uid, path.c_str(), pipe_fds[1]);
  // With the parent's copy of the write end closed, the read below meets end of file if the child
  // dies without an answer, instead of blocking for good.
  close(pipe_fds[1]);

  int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  // The daemon's loop serves this socket, and a blocking read on it would stop everything else in
  // the process.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  KestString guid;
  _kest_string_init_const(&guid, kest_test::kPairServerGuid);
  // Giving a guid and no address makes this the server's end of the connection.
  KestTransport *transport = _kest_transport_new_for_socket(fd, &guid, nullptr);
  ASSERT_NE(transport, nullptr);
  // Gets a server side only, since the client is in the other process.
  auto peer = std::make_unique<Peer>();
  peer->server = _kest_connection_new_for_transport(transport);
  _kest_transport_unref(transport);
  ASSERT_TRUE(bus_connections_setup_connection(set(), peer->server));
  // Moves ownership to the fixture, so the pointer must not be used afterwards.
  peers.push_back(std::move(peer));

  int status = -1;
  // Polls for the child's end while the daemon keeps running. A blocking waitpid() would deadlock,
  // as the child waits for answers from this same process.
  bool ended = run_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000);
  if (!ended) {
    // Kills a child that took too long and then collects it, this time blocking, so that no zombie
    // is left.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // The buffer is zeroed and one byte is held back, so the text is terminated whatever the length
  // read.
  char buffer[512] = {};
  ssize_t n = read(pipe_fds[0], buffer, sizeof buffer - 1);
  close(pipe_fds[0]);
  close(listener);
  unlink(path.c_str());
  rmdir(dir);
  // Checked only after the pipe, socket and directory are gone, so that a failure here leaves
  // nothing in /tmp.
  ASSERT_TRUE(ended);
  ASSERT_GT(n, 0) << "child status " << status;
  // Stops at ":1." because the rest of the child's unique name is not known here.
  EXPECT_THAT(std::string(buffer), StartsWith("error org.ostrel.Kest.Error.AccessDenied: Connection \":1."));
  // The refusal must come before the table is touched, not just be reported to the caller.
  EXPECT_EQ(_kest_hash_table_lookup_string(activation->environment, "KEST_TEST_CHILD"), nullptr);
}

TEST_F(DriverTest, IntrospectionDescribesEveryMethodAndSignal) {
  start();
  Peer *peer = hello_peer();
  ASSERT_NE(peer, nullptr);
  // Without an interface the call is still answered.
  std::string answer = ask(peer, bus_call("Introspect", nullptr));
  ASSERT_THAT(answer, StartsWith("return "));
  std::string xml = answer.substr(strlen("return "));

  // This check and the next leave the beginning of the DTD's address between them uncompared.
  EXPECT_THAT(xml, StartsWith("<!DOCTYPE node PUBLIC \"-//ostrel//DTD KEST Object Introspection 1.0//EN\"\n\""));
  // Fixes the layout, indentation and order too: Hello is the first method, and the arguments
  // going in are listed before those coming out.
  EXPECT_THAT(xml, HasSubstr("/standards/kest/1.0/introspect.dtd\">\n<node>\n  <interface name=\"org.ostrel.Kest\">\n"
                             "    <method name=\"Hello\">\n      <arg direction=\"out\" type=\"s\"/>\n"
                             "    </method>\n    <method name=\"RequestName\">\n"
                             "      <arg direction=\"in\" type=\"s\"/>\n      <arg direction=\"in\" type=\"u\"/>\n"
                             "      <arg direction=\"out\" type=\"u\"/>\n    </method>\n"));
  // A method that returns nothing has no "out" line at all, in keeping with the bare "return" it
  // answers with.
  EXPECT_THAT(xml, HasSubstr("    <method name=\"UpdateActivationEnvironment\">\n"
                             "      <arg direction=\"in\" type=\"a{ss}\"/>\n    </method>\n"));
  // GetId closes the list of methods and the signals follow it, within the same interface.
  EXPECT_THAT(xml, HasSubstr("    <method name=\"GetId\">\n      <arg direction=\"out\" type=\"s\"/>\n"
                             "    </method>\n    <signal name=\"NameOwnerChanged\">\n"));
  EXPECT_THAT(xml, testing::EndsWith("    </signal>\n  </interface>\n"
                                     "  <interface name=\"org.ostrel.Kest.Introspectable\">\n"
                                     "    <method name=\"Introspect\">\n      <arg direction=\"out\" type=\"s\"/>\n"
                                     "    </method>\n  </interface>\n"
                                     "  <interface name=\"org.ostrel.Kest.Debug.Stats\">\n"
                                     "    <method name=\"GetStats\">\n      <arg direction=\"out\" type=\"a{sv}\"/>\n"
                                     "    </method>\n    <method name=\"GetConnectionStats\">\n"
                                     "      <arg direction=\"in\" type=\"s\"/>\n"
                                     "      <arg direction=\"out\" type=\"a{sv}\"/>\n"
                                     "    </method>\n  </interface>\n</node>\n"));

  // The generator called directly must give the same text as the call over the bus, so the message
  // adds and loses nothing.
  KestString direct;
  ASSERT_TRUE(_kest_string_init(&direct));
  ASSERT_TRUE(bus_driver_generate_introspect_string(&direct));
  EXPECT_EQ(xml, _kest_string_get_const_data(&direct));
  _kest_string_free(&direct);
  size_t methods = 0;
  // The space in "<method " keeps closing tags from being counted, and starting at at + 1 steps
  // past the match just found.
  for (size_t at = xml.find("<method "); at != std::string::npos; at = xml.find("<method ", at + 1))
    methods++;
  // Three of these are in the closing text checked above, Introspect and the two statistics calls,
  // which leaves 18 before it. Adding a method to the driver means changing this number.
  EXPECT_EQ(methods, 21u);
}

// Hello with every allocation failing in turn: a failed Hello answers
// NoMemory and takes the registration back, so that the next one (the
// retry) is accepted and names the connection.
TEST_F(DriverTest, HelloSurvivesEveryAllocationFailure) {
  start();
  // One registered peer of the same user first, so that the tables and
  // pools a Hello uses already exist (and a count is there to keep).
  Peer *other = hello_peer();
  ASSERT_NE(other, nullptr);
  // Authenticated but without a Hello, so that the swept calls are the first to register it.
  Peer *peer = accept_peer();
  ASSERT_TRUE(peer && authenticate(peer));
  BusConnections *connections = bus_context_get_connections(context);
  unsigned long uid = 0;
  ASSERT_TRUE(kest_connection_get_unix_user(peer->server, &uid));
  // The table stores the count itself in the pointer-sized value, so the results are compared and
  // not dereferenced.
  auto user_count = [&] { return _kest_hash_table_lookup_uintptr(connections->completed_by_user, uid); };
  void *const user_count_before = user_count();
  // And one message through the peer's connection, for its buffers.
  {
    bus_test::MessageRef warm(kest_message_new_signal("/", "org.example.Test", "Warm"));
    ASSERT_TRUE(kest_connection_send(peer->server, warm.get(), nullptr));
    ASSERT_EQ(next_text(peer), "signal Warm");
  }
  KestMessage *call = bus_call("Hello");
  // The call goes straight to the driver and not through a connection that would number it, and
  // the reply needs a serial to refer to.
  kest_message_set_serial(call, 3);
  // Keeps the one message alive over all runs, which hand the same call to the driver again and
  // again.
  bus_test::MessageRef owned(call);
  // Recycled messages would change what a run allocates and which blocks remain live, so the cache
  // is emptied here and again in the cleanup.
  _kest_message_cache_flush();
  auto n_services = [&] {
    // The count starts at -1, so a listing that failed cannot pass for a real number of services.
    char **names = nullptr;
    int n = -1;
    EXPECT_TRUE(bus_registry_list_services(registry, &names, &n));
    kest_free_string_array(names);
    return n;
  };
  // Taken with one peer registered and the other waiting, the state to which each failed run must
  // return.
  const int services_before = n_services();
  const int incomplete_before = connections->n_incomplete;
  const int completed_before = connections->n_completed;

  kest_test::AllocSweep sweep;
  sweep.run = [&] { return handle_in_transaction(context, peer->server, call); };
  // After a failure the peer must again look as if it had not said Hello: no name, no policy, the
  // log text "inactive" and the old counts.
  sweep.check_unchanged = [&] {
    EXPECT_FALSE(bus_connection_is_active(peer->server));
    EXPECT_EQ(bus_connection_get_name(peer->server), nullptr);
    EXPECT_EQ(bus_connection_get_policy(peer->server), nullptr);
    EXPECT_STREQ(bus_connection_get_loginfo(peer->server), "inactive");
    EXPECT_EQ(connections->n_incomplete, incomplete_before);
    EXPECT_EQ(connections->n_completed, completed_before);
    EXPECT_EQ(user_count(), user_count_before);
    // The lists are checked as well as the counters: the other peer is still last among the
    // registered, and this one is back among those waiting.
    EXPECT_EQ(_kest_list_get_last(&connections->completed), other->server);
    EXPECT_EQ(_kest_list_get_first(&connections->incomplete), peer->server);
    EXPECT_EQ(n_services(), services_before);
    // A failed run may already have written the new unique name into the call as its sender. If
    // so, that name must not be left in the registry.
    const char *sender = kest_message_get_sender(call);
    if (sender != nullptr) {
      EXPECT_EQ(bus_registry_lookup(registry, sender), nullptr) << sender;
    }
    EXPECT_FALSE(kest_connection_has_messages_to_send(peer->server));
  };
  // The successful run: the normal reply and registration, then taken
  // back so that the live-block count can be compared.
  std::string unique;
  sweep.cleanup = [&] {
    // The name is set only if the run succeeded, so after a failed one nothing is left to take
    // back.
    const char *name = bus_connection_get_name(peer->server);
    if (name != nullptr) {
      // Copied, because the connection gives up its name further down while the text is still
      // needed.
      unique = name;
      EXPECT_EQ(kest_message_get_sender(call), unique);
      EXPECT_EQ(connections->n_completed, completed_before + 1);
      EXPECT_NE(user_count(), user_count_before);
      // Reading the reply and the signal also empties the peer's queue, so they do not disturb the
      // next run or the block count.
      EXPECT_EQ(next_text(peer), "return " + unique);
      EXPECT_EQ(next_text(peer), "signal NameAcquired " + unique);
      BusService *service = bus_registry_lookup(registry, name);
      ASSERT_NE(service, nullptr);
      BusTransaction *t = bus_transaction_new(context);
      ASSERT_NE(t, nullptr);
      // Ownership goes first, in a transaction of its own, while the connection is still
      // registered and can receive NameLost. Only then is the registration itself undone.
      ASSERT_TRUE(bus_service_remove_owner(service, peer->server, t, nullptr));
      bus_transaction_execute_and_free(t);
      EXPECT_EQ(next_text(peer), "signal NameLost " + unique);
      bus_connection_undo_complete(peer->server);
      EXPECT_FALSE(bus_connection_is_active(peer->server));
      EXPECT_EQ(user_count(), user_count_before);
      EXPECT_EQ(connections->n_incomplete, incomplete_before);
    }
    _kest_message_cache_flush();
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  // Stays empty unless one run got through, so this shows that the sweep ended in a success.
  ASSERT_FALSE(unique.empty());
  EXPECT_EQ(bus_registry_lookup(registry, unique.c_str()), nullptr);

  // Through the daemon, a Hello after all that is answered with a new name.
  std::string welcome = ask(peer, bus_call("Hello"));
  ASSERT_THAT(welcome, StartsWith("return :"));
  // A unique name is not given out twice, even when the registration that used it was taken back.
  EXPECT_NE(welcome, "return " + unique);
  EXPECT_EQ(bus_connection_get_name(peer->server), welcome.substr(strlen("return ")));
}

// The driver alone, within one transaction, with every allocation of a
// name request failing in turn: a failure leaves the name unregistered
// and queues nothing.
TEST_F(DriverTest, RequestNameSurvivesEveryAllocationFailure) {
  start();
  Peer *peer = hello_peer();
  ASSERT_NE(peer, nullptr);
  KestMessage *call = bus_call("RequestName");
  const char *name = "org.example.Swept";
  uint32_t flags = 0;
  ASSERT_TRUE(kest_message_append_args(call, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID));
  // Numbered by hand for the same reason as the Hello above, as no connection sends this call.
  kest_message_set_serial(call, 7);
  bus_test::MessageRef owned(call);
  _kest_message_cache_flush();

  kest_test::AllocSweep sweep;
  sweep.run = [&] { return handle_in_transaction(context, peer->server, call); };
  // The peer is registered throughout this sweep, so just the name and the outgoing queue can show
  // traces of a failed run.
  sweep.check_unchanged = [&] {
    EXPECT_EQ(bus_registry_lookup(registry, name), nullptr);
    EXPECT_FALSE(kest_connection_has_messages_to_send(peer->server));
  };
  sweep.cleanup = [&] {
    // Finding the name registered is the sign of a successful run; otherwise there is nothing to
    // release.
    if (bus_registry_lookup(registry, name) != nullptr) {
      BusTransaction *t = bus_transaction_new(context);
      unsigned result = 0;
      // Frees the name so that the state before the run is restored, which adds a NameLost to the
      // two messages already on their way.
      ASSERT_TRUE(bus_registry_release_service(registry, peer->server, name, &result, t, nullptr));
      bus_transaction_execute_and_free(t);
      // Reply, NameAcquired and NameLost.
      for (int i = 0; i < 3; i++) {
        // The messages are taken out and released, as otherwise they would count as blocks left
        // over by the run.
        KestMessage *m = next(peer);
        ASSERT_NE(m, nullptr);
        kest_message_unref(m);
      }
    }
    _kest_message_cache_flush();
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

}  // namespace
