// Transactions over real connections: the order in which an executed
// transaction sends, what cancelling undoes, messages for peers that went
// away, messages from the bus; and the pending-reply bookkeeping that
// transactions carry.
#include "bus/core/transaction.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/core/expire-list.h"
#include "kest/foundation/fault-injection.h"
#include "kest/kest-message-args.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/list.h"
#include "tests/support/bus/bus-peers.h"
#include "tests/support/alloc-sweep.h"

namespace {

using bus_test::MessageRef;
using bus_test::Peer;

int queued_records(KestConnection *connection) {
  BusConnectionData *d = bus_connection_get_data(connection);
  return d != nullptr ? _kest_list_get_length(&d->transaction_messages) : -1;
}

std::string first_string_arg(KestMessage *message) {
  const char *text = nullptr;
  if (!kest_message_get_args(message, nullptr, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID))
    return "";
  return text;
}

class TransactionTest : public bus_test::BusPeersTest {
 protected:
  void SetUp() override { make_context(); }

  // Takes every message the client has received so far, waiting for `n`.
  std::vector<std::string> receive_members(Peer *peer, size_t n) {
    std::vector<std::string> members;
    while (members.size() < n) {
      MessageRef message(receive(peer));
      if (message.get() == nullptr)
        break;
      members.push_back(bus_test::member_of(message.get()));
    }
    return members;
  }
};

TEST_F(TransactionTest, ExecutionServesConnectionsNewestFirstAndEachInQueueOrder) {
  Peer *a = active_peer();
  Peer *b = active_peer();
  ASSERT_TRUE(a && b);

  // Give A's end a head start in serials, so the serial a shared message
  // gets tells which connection sent it first.
  for (int i = 0; i < 3; ++i) {
    MessageRef warmup(bus_test::new_signal("Warmup"));
    ASSERT_TRUE(kest_connection_send(a->server, warmup.get(), nullptr));
  }
  ASSERT_EQ(receive_members(a, 3).size(), 3u);

  MessageRef first(bus_test::new_signal("First"));
  MessageRef shared(bus_test::new_signal("Shared"));
  BusTransaction *transaction = bus_transaction_new(context);
  ASSERT_NE(transaction, nullptr);
  ASSERT_TRUE(bus_transaction_send(transaction, a->server, first.get()));
  ASSERT_TRUE(bus_transaction_send(transaction, a->server, shared.get()));
  ASSERT_TRUE(bus_transaction_send(transaction, b->server, shared.get()));
  bus_transaction_execute_and_free(transaction);

  EXPECT_EQ(kest_message_get_serial(shared.get()), 1u) << "B, whose first message came last, is served first";
  EXPECT_EQ(receive_members(a, 2), (std::vector<std::string>{"First", "Shared"}));
  EXPECT_EQ(receive_members(b, 1), std::vector<std::string>{"Shared"});
  EXPECT_EQ(queued_records(a->server), 0);
  EXPECT_EQ(queued_records(b->server), 0);
}

TEST_F(TransactionTest, HooksUndoOnCancelAndAreFreedEitherWay) {
  struct Case {
    const char *name;
    bool cancel;
    std::set<std::string> names_after;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"cancelled", true, {"kept"}, {"cancel second", "cancel first", "free second", "free first"}},
      {"executed", false, {"kept", "first", "second"}, {"free second", "free first"}},
  };
  Peer *a = active_peer();
  ASSERT_NE(a, nullptr);

  for (const Case &c : cases)
  for (bool in_hook : {false, true}) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(in_hook ? "second hook's data kept in the hook" : "data given by pointer");
    // A stand-in for daemon state that a transaction changes: names taken
    // with an undo hook each.
    struct Change {
      std::set<std::string> *names;
      std::vector<std::string> *log;
      std::string name;
    };
    // The same, small enough to live in the hook.
    struct SmallChange {
      std::set<std::string> *names;
      std::vector<std::string> *log;
      const char *name;
    };
    std::set<std::string> names{"kept"};
    std::vector<std::string> log;
    BusTransaction *transaction = bus_transaction_new(context);
    ASSERT_NE(transaction, nullptr);
    for (const char *name : {"first", "second"}) {
      names.insert(name);
      if (in_hook && std::string(name) == "second") {
        auto *change = static_cast<SmallChange *>(bus_transaction_add_cancel_hook_with_data(
            transaction,
            [](void *data) {
              auto *ch = static_cast<SmallChange *>(data);
              ch->names->erase(ch->name);
              ch->log->push_back(std::string("cancel ") + ch->name);
            },
            sizeof(SmallChange),
            [](void *data) {
              auto *ch = static_cast<SmallChange *>(data);
              ch->log->push_back(std::string("free ") + ch->name);
            }));
        ASSERT_NE(change, nullptr);
        EXPECT_EQ(change->names, nullptr) << "the room comes zeroed";
        *change = SmallChange{&names, &log, name};
        continue;
      }
      auto *change = new Change{&names, &log, name};
      ASSERT_TRUE(bus_transaction_add_cancel_hook(
          transaction,
          [](void *data) {
            auto *ch = static_cast<Change *>(data);
            ch->names->erase(ch->name);
            ch->log->push_back("cancel " + ch->name);
          },
          change,
          [](void *data) {
            auto *ch = static_cast<Change *>(data);
            ch->log->push_back("free " + ch->name);
            delete ch;
          }));
    }
    MessageRef queued(bus_test::new_signal("Queued"));
    ASSERT_TRUE(bus_transaction_send(transaction, a->server, queued.get()));

    if (c.cancel)
      bus_transaction_cancel_and_free(transaction);
    else
      bus_transaction_execute_and_free(transaction);
    EXPECT_EQ(names, c.names_after);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(queued_records(a->server), 0);

    // What the client sees next: the queued message only if executed.
    MessageRef marker(bus_test::new_signal("Marker"));
    ASSERT_TRUE(kest_connection_send(a->server, marker.get(), nullptr));
    std::vector<std::string> expected =
        c.cancel ? std::vector<std::string>{"Marker"} : std::vector<std::string>{"Queued", "Marker"};
    EXPECT_EQ(receive_members(a, expected.size()), expected);
  }
}

TEST_F(TransactionTest, PeersThatWentAwayGetNothing) {
  Peer *a = active_peer();
  Peer *b = active_peer();
  Peer *gone = active_peer();
  ASSERT_TRUE(a && b && gone);

  // Closed before queuing: silently nothing.
  kest_connection_close(gone->server);
  MessageRef message(bus_test::new_signal("ToAll"));
  BusTransaction *transaction = bus_transaction_new(context);
  ASSERT_NE(transaction, nullptr);
  ASSERT_TRUE(bus_transaction_send(transaction, gone->server, message.get()));
  EXPECT_EQ(transaction->connections, nullptr);
  EXPECT_EQ(queued_records(gone->server), 0);

  // Gone while the transaction holds messages for it: they are dropped
  // and the transaction forgets the connection.
  MessageRef for_b(bus_test::new_signal("ForB"));
  ASSERT_TRUE(bus_transaction_send(transaction, a->server, message.get()));
  ASSERT_TRUE(bus_transaction_send(transaction, b->server, for_b.get()));
  ASSERT_TRUE(bus_transaction_send(transaction, b->server, message.get()));
  ASSERT_EQ(_kest_list_get_length(&transaction->connections), 2);
  ASSERT_TRUE(disconnect(b));
  EXPECT_EQ(_kest_list_get_length(&transaction->connections), 1);
  EXPECT_EQ(transaction->connections->data, a->server);

  bus_transaction_execute_and_free(transaction);
  EXPECT_EQ(receive_members(a, 1), std::vector<std::string>{"ToAll"});
}

TEST_F(TransactionTest, MessagesFromTheBus) {
  Peer *active = active_peer();
  Peer *incomplete = accept_peer();
  ASSERT_TRUE(active && incomplete && authenticate(incomplete));

  struct Case {
    const char *name;
    Peer *peer;
    const char *destination;
  };
  for (const Case &c : {Case{"active", active, active->name.c_str()}, Case{"incomplete", incomplete, nullptr}}) {
    SCOPED_TRACE(c.name);
    MessageRef message(bus_test::new_signal("FromBus"));
    ASSERT_TRUE(kest_message_set_sender(message.get(), ":1.999"));
    BusTransaction *transaction = bus_transaction_new(context);
    ASSERT_NE(transaction, nullptr);
    ASSERT_TRUE(bus_transaction_send_from_driver(transaction, c.peer->server, message.get()));
    bus_transaction_execute_and_free(transaction);

    MessageRef received(receive(c.peer));
    ASSERT_NE(received.get(), nullptr);
    EXPECT_STREQ(kest_message_get_sender(received.get()), "org.ostrel.Kest");
    if (c.destination != nullptr)
      EXPECT_STREQ(kest_message_get_destination(received.get()), c.destination);
    else
      EXPECT_EQ(kest_message_get_destination(received.get()), nullptr);
    EXPECT_TRUE(kest_message_get_no_reply(received.get()));
  }

  // An error reply names the call it answers and carries the error's text.
  MessageRef call(bus_test::new_call("Frob"));
  kest_message_set_serial(call.get(), 77);
  KestError error = KEST_ERROR_INIT;
  kest_set_error_const(&error, "org.example.Error.Frobbed", "could not frob");
  BusTransaction *transaction = bus_transaction_new(context);
  ASSERT_NE(transaction, nullptr);
  ASSERT_TRUE(bus_transaction_send_error_reply(transaction, active->server, &error, call.get()));
  bus_transaction_execute_and_free(transaction);
  kest_error_free(&error);
  MessageRef reply(receive(active));
  ASSERT_NE(reply.get(), nullptr);
  EXPECT_EQ(kest_message_get_type(reply.get()), KEST_MESSAGE_TYPE_ERROR);
  EXPECT_STREQ(kest_message_get_error_name(reply.get()), "org.example.Error.Frobbed");
  EXPECT_EQ(kest_message_get_reply_serial(reply.get()), 77u);
  EXPECT_EQ(first_string_arg(reply.get()), "could not frob");
}

struct SecurityRecord {
  int calls = 0;
  bool allow = true;
  KestConnection *sender = nullptr;
  KestConnection *addressed = nullptr;
  KestConnection *proposed = nullptr;
};
SecurityRecord security;

TEST_F(TransactionTest, MessagesFromTheBusPassTheSecurityCheck) {
  Peer *a = active_peer();
  ASSERT_NE(a, nullptr);
  BusContextHooks hooks{};
  hooks.check_security_policy = [](BusContext *, BusTransaction *, KestConnection *sender, KestConnection *addressed,
                                   KestConnection *proposed, KestMessage *, KestError *error) {
    security.calls += 1;
    security.sender = sender;
    security.addressed = addressed;
    security.proposed = proposed;
    EXPECT_EQ(error, nullptr) << "refusals of the bus's own messages are not reported";
    return security.allow;
  };
  bus_context_set_hooks(context, &hooks);

  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    security = SecurityRecord{};
    security.allow = allow;
    security.sender = a->server;
    MessageRef message(bus_test::new_signal(allow ? "Allowed" : "Refused"));
    BusTransaction *transaction = bus_transaction_new(context);
    ASSERT_NE(transaction, nullptr);
    EXPECT_TRUE(bus_transaction_send_from_driver(transaction, a->server, message.get()));
    EXPECT_EQ(security.calls, 1);
    EXPECT_EQ(security.sender, nullptr);
    EXPECT_EQ(security.addressed, a->server);
    EXPECT_EQ(security.proposed, a->server);
    EXPECT_EQ(queued_records(a->server), allow ? 1 : 0);
    bus_transaction_execute_and_free(transaction);
  }
  EXPECT_EQ(receive_members(a, 1), std::vector<std::string>{"Allowed"});
}

TEST_F(TransactionTest, BuildingSurvivesAllocationFailures) {
  Peer *a = active_peer();
  Peer *b = active_peer();
  ASSERT_TRUE(a && b);
  MessageRef m1(bus_test::new_signal("One"));
  MessageRef m2(bus_test::new_signal("Two"));
  MessageRef m3(bus_test::new_signal("Three"));
  int hook_data_freed = 0;
  BusTransaction *transaction = nullptr;

  auto build = [&]() -> bool {
    transaction = bus_transaction_new(context);
    if (transaction == nullptr)
      return false;
    bool ok = bus_transaction_send(transaction, a->server, m1.get()) &&
              bus_transaction_send(transaction, b->server, m2.get()) &&
              bus_transaction_send(transaction, a->server, m3.get()) &&
              bus_transaction_add_cancel_hook(transaction, nullptr, &hook_data_freed,
                                              [](void *data) { *static_cast<int *>(data) += 1; });
    if (!ok) {
      bus_transaction_cancel_and_free(transaction);
      transaction = nullptr;
    }
    return ok;
  };
  auto drop = [&] {
    if (transaction != nullptr)
      bus_transaction_cancel_and_free(transaction);
    transaction = nullptr;
  };
  // Once through, so that pooled memory is in place before counting.
  ASSERT_TRUE(build());
  drop();

  kest_test::AllocSweep sweep;
  sweep.run = build;
  sweep.check_unchanged = [&] {
    EXPECT_EQ(queued_records(a->server), 0);
    EXPECT_EQ(queued_records(b->server), 0);
  };
  sweep.cleanup = drop;
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 3);
  EXPECT_GT(hook_data_freed, 0);
}

TEST_F(TransactionTest, ExecutingAndCancellingNeedNoMemory) {
  if (!kest_fault_injection_enabled)
    GTEST_SKIP() << "allocation-failure injection is not compiled in";
  Peer *a = active_peer();
  Peer *b = active_peer();
  ASSERT_TRUE(a && b);

  for (bool execute : {false, true}) {
    SCOPED_TRACE(execute ? "execute" : "cancel");
    MessageRef m1(bus_test::new_signal("One"));
    MessageRef m2(bus_test::new_signal("Two"));
    bool cancelled = false;
    BusTransaction *transaction = bus_transaction_new(context);
    ASSERT_NE(transaction, nullptr);
    ASSERT_TRUE(bus_transaction_send(transaction, a->server, m1.get()));
    ASSERT_TRUE(bus_transaction_send(transaction, b->server, m2.get()));
    ASSERT_TRUE(bus_transaction_send(transaction, a->server, m2.get()));
    ASSERT_TRUE(bus_transaction_add_cancel_hook(
        transaction, [](void *data) { *static_cast<bool *>(data) = true; }, &cancelled, nullptr));

    _kest_fault_fail_nth_allocation(1, true);
    if (execute)
      bus_transaction_execute_and_free(transaction);
    else
      bus_transaction_cancel_and_free(transaction);
    _kest_fault_disarm();

    EXPECT_EQ(cancelled, !execute);
    MessageRef marker(bus_test::new_signal("Marker"));
    ASSERT_TRUE(kest_connection_send(a->server, marker.get(), nullptr));
    ASSERT_TRUE(kest_connection_send(b->server, marker.get(), nullptr));
    if (execute) {
      EXPECT_EQ(receive_members(a, 3), (std::vector<std::string>{"One", "Two", "Marker"}));
      EXPECT_EQ(receive_members(b, 2), (std::vector<std::string>{"Two", "Marker"}));
    } else {
      EXPECT_EQ(receive_members(a, 1), std::vector<std::string>{"Marker"});
      EXPECT_EQ(receive_members(b, 1), std::vector<std::string>{"Marker"});
    }
  }
}

// Pending replies.

class PendingReplyTest : public TransactionTest {
 protected:
  void SetUp() override {}

  BusExpireList *pending() { return set()->pending_replies; }
  int n_pending() { return _kest_list_get_length(&pending()->items); }

  KestMessage *call(uint32_t serial, bool no_reply = false) {
    KestMessage *message = bus_test::new_call("Method");
    kest_message_set_serial(message, serial);
    kest_message_set_no_reply(message, no_reply);
    return message;
  }

  KestMessage *reply_to(uint32_t serial) {
    KestMessage *message = kest_message_new(KEST_MESSAGE_TYPE_METHOD_RETURN);
    EXPECT_TRUE(kest_message_set_reply_serial(message, serial));
    return message;
  }

  // Records caller -> callee for the call and executes the transaction;
  // returns the error name ("" for success) and its text in *text.
  std::string expect(Peer *caller, Peer *callee, uint32_t serial, std::string *text = nullptr, bool no_reply = false) {
    MessageRef message(call(serial, no_reply));
    BusTransaction *transaction = bus_transaction_new(context);
    EXPECT_NE(transaction, nullptr);
    kest_test::ScopedError error;
    bool ok = bus_connections_expect_reply(set(), transaction, caller->server, callee->server, message.get(), &error);
    EXPECT_EQ(ok, !error.is_set());
    bus_transaction_execute_and_free(transaction);
    if (text != nullptr)
      *text = error.message();
    return error.name();
  }

  // Checks a reply from replier to receiver and finishes the transaction.
  bool check(Peer *replier, Peer *receiver, uint32_t serial, bool execute = true) {
    MessageRef reply(reply_to(serial));
    BusTransaction *transaction = bus_transaction_new(context);
    EXPECT_NE(transaction, nullptr);
    kest_test::ScopedError error;
    bool requested =
        bus_connections_check_reply(set(), transaction, replier->server, receiver->server, reply.get(), &error);
    EXPECT_FALSE(error.is_set());
    if (execute)
      bus_transaction_execute_and_free(transaction);
    else
      bus_transaction_cancel_and_free(transaction);
    return requested;
  }

  void expect_no_reply_error(Peer *caller, uint32_t serial) {
    MessageRef received(receive(caller));
    ASSERT_NE(received.get(), nullptr) << "no NoReply error arrived";
    EXPECT_EQ(kest_message_get_type(received.get()), KEST_MESSAGE_TYPE_ERROR);
    EXPECT_STREQ(kest_message_get_error_name(received.get()), "org.ostrel.Kest.Error.NoReply");
    EXPECT_EQ(kest_message_get_reply_serial(received.get()), serial);
    EXPECT_STREQ(kest_message_get_sender(received.get()), "org.ostrel.Kest");
    EXPECT_STREQ(kest_message_get_destination(received.get()), caller->name.c_str());
    EXPECT_EQ(first_string_arg(received.get()), "Message did not receive a reply (timeout by message bus)");
  }
};

TEST_F(PendingReplyTest, SameSerialBetweenTheSamePairIsRefused) {
  make_context();
  Peer *a = active_peer();
  Peer *b = active_peer();
  Peer *c = active_peer();
  ASSERT_TRUE(a && b && c);

  std::string text;
  EXPECT_EQ(expect(a, b, 5), "");
  EXPECT_EQ(expect(a, b, 5, &text), "org.ostrel.Kest.Error.AccessDenied");
  EXPECT_EQ(text, "Message has the same reply serial as a currently-outstanding existing method call");
  EXPECT_EQ(expect(a, c, 5), "") << "another callee";
  EXPECT_EQ(expect(c, b, 5), "") << "another caller";
  EXPECT_EQ(n_pending(), 3);
}

TEST_F(PendingReplyTest, OutstandingCallsPerCallerAreLimited) {
  limits.max_replies_per_connection = 2;
  make_context();
  Peer *a = active_peer();
  Peer *b = active_peer();
  Peer *c = active_peer();
  ASSERT_TRUE(a && b && c);

  std::string text;
  EXPECT_EQ(expect(a, b, 1), "");
  EXPECT_EQ(expect(a, c, 2), "");
  EXPECT_EQ(expect(a, b, 3, &text), "org.ostrel.Kest.Error.LimitsExceeded");
  EXPECT_EQ(text, "The maximum number of pending replies per connection has been reached");
  EXPECT_EQ(expect(c, b, 1), "") << "other callers are not affected";
  EXPECT_EQ(expect(a, b, 4, nullptr, true), "") << "a call that wants no reply does not count";

  EXPECT_TRUE(check(b, a, 1));
  EXPECT_EQ(expect(a, b, 3), "") << "a delivered reply frees its place";
}

// Replies delivered out of order, a cancelled delivery and a caller that
// goes away leave every other caller's outstanding calls as they were.
TEST_F(PendingReplyTest, EachCallersOutstandingCallsAreKeptApart) {
  limits.max_replies_per_connection = 3;
  make_context();
  Peer *a = active_peer();
  Peer *b = active_peer();
  Peer *c = active_peer();
  ASSERT_TRUE(a && b && c);
  auto pending_of = [&](Peer *caller) { return bus_connections_count_pending_replies(set(), caller->server); };

  for (uint32_t serial : {1u, 2u, 3u}) {
    EXPECT_EQ(expect(a, b, serial), "");
    EXPECT_EQ(expect(c, b, serial), "");
  }
  EXPECT_EQ(expect(a, b, 4), "org.ostrel.Kest.Error.LimitsExceeded");
  EXPECT_TRUE(check(b, a, 2)) << "the middle one";
  EXPECT_TRUE(check(b, a, 3)) << "the newest one";
  EXPECT_TRUE(check(b, a, 1, false)) << "cancelled: still owed";
  EXPECT_EQ(pending_of(a), 1);
  EXPECT_EQ(pending_of(c), 3);
  EXPECT_EQ(expect(a, b, 1), "org.ostrel.Kest.Error.AccessDenied") << "serial 1 is still outstanding";
  EXPECT_EQ(expect(a, b, 2), "");
  EXPECT_EQ(expect(a, b, 3), "");
  EXPECT_EQ(expect(a, b, 4), "org.ostrel.Kest.Error.LimitsExceeded");
  EXPECT_FALSE(check(b, c, 4)) << "another caller's serial";

  bus_connection_drop_pending_replies(set(), a->server);
  EXPECT_EQ(pending_of(a), 0);
  EXPECT_EQ(pending_of(c), 3);
  EXPECT_FALSE(check(b, a, 2));
  for (uint32_t serial : {2u, 1u, 3u})
    EXPECT_TRUE(check(b, c, serial)) << serial;
  EXPECT_EQ(n_pending(), 0);
  EXPECT_EQ(expect(a, b, 2), "") << "the caller starts afresh";
}

TEST_F(PendingReplyTest, ExactlyOneReplyIsAdmittedPerCall) {
  make_context();
  Peer *a = active_peer();
  Peer *b = active_peer();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(expect(a, b, 8), "");

  EXPECT_FALSE(check(a, b, 8)) << "the wrong direction";
  EXPECT_FALSE(check(b, a, 9)) << "the wrong serial";
  EXPECT_TRUE(check(b, a, 8, false)) << "a cancelled reply is still owed";
  EXPECT_TRUE(check(b, a, 8)) << "the first delivered reply is requested";
  EXPECT_FALSE(check(b, a, 8)) << "the second is not";
  EXPECT_EQ(n_pending(), 0);
}

TEST_F(PendingReplyTest, CancelledCallsAndNoReplyCallsRecordNothing) {
  limits.reply_timeout = 50;
  make_context();
  Peer *a = active_peer();
  Peer *b = active_peer();
  ASSERT_TRUE(a && b);

  MessageRef cancelled_call(call(3));
  BusTransaction *transaction = bus_transaction_new(context);
  ASSERT_NE(transaction, nullptr);
  kest_test::ScopedError error;
  ASSERT_TRUE(bus_connections_expect_reply(set(), transaction, a->server, b->server, cancelled_call.get(), &error));
  EXPECT_EQ(n_pending(), 1);
  bus_transaction_cancel_and_free(transaction);
  EXPECT_EQ(n_pending(), 0);

  EXPECT_EQ(expect(a, b, 4, nullptr, true), "");
  EXPECT_EQ(n_pending(), 0);
  EXPECT_FALSE(check(b, a, 4));
  EXPECT_FALSE(check(b, a, 3));

  // Past the reply timeout, neither produces a NoReply error: the first
  // thing the caller receives is a marker sent afterwards.
  run_until([] { return false; }, 200);
  MessageRef marker(bus_test::new_signal("Marker"));
  ASSERT_TRUE(kest_connection_send(a->server, marker.get(), nullptr));
  EXPECT_EQ(receive_members(a, 1), std::vector<std::string>{"Marker"});
}

TEST_F(PendingReplyTest, UnansweredCallsExpireOnTheMainLoop) {
  limits.reply_timeout = 100;
  make_context();
  Peer *a = active_peer();
  Peer *b = active_peer();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(expect(a, b, 12), "");

  expect_no_reply_error(a, 12);
  EXPECT_EQ(n_pending(), 0);
  EXPECT_FALSE(check(b, a, 12)) << "a reply after the timeout was no longer requested";
}

TEST_F(PendingReplyTest, ACalleeThatGoesAwayAnswersItsCallersAtOnce) {
  limits.reply_timeout = 600000;
  make_context();
  Peer *a = active_peer();
  Peer *b = active_peer();
  Peer *c = active_peer();
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(expect(a, b, 21), "");
  ASSERT_EQ(expect(c, b, 22), "");
  ASSERT_EQ(expect(a, c, 23), "");

  ASSERT_TRUE(disconnect(b));
  expect_no_reply_error(a, 21);
  expect_no_reply_error(c, 22);
  EXPECT_EQ(n_pending(), 1);
  EXPECT_TRUE(check(c, a, 23)) << "calls to others stay owed";
}

TEST_F(PendingReplyTest, ACallerThatGoesAwayIsOwedNothing) {
  make_context();
  Peer *a = active_peer();
  Peer *b = active_peer();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(expect(a, b, 31), "");
  ASSERT_EQ(expect(b, a, 32), "");
  ASSERT_TRUE(disconnect(a));
  EXPECT_EQ(n_pending(), 1) << "only B's call to A is left, to expire at once";
  run_until([&] { return n_pending() == 0; }, 2000);
  EXPECT_EQ(n_pending(), 0);
}

TEST_F(PendingReplyTest, RecordingAndCheckingSurviveAllocationFailures) {
  make_context();
  Peer *a = active_peer();
  Peer *b = active_peer();
  ASSERT_TRUE(a && b);
  MessageRef method_call(call(40));
  MessageRef reply(reply_to(40));
  BusTransaction *transaction = nullptr;
  kest_test::ScopedError error;

  auto finish = [&](bool execute) {
    if (transaction == nullptr)
      return;
    if (execute)
      bus_transaction_execute_and_free(transaction);
    else
      bus_transaction_cancel_and_free(transaction);
    transaction = nullptr;
  };
  auto run_with = [&](const std::function<bool()> &operation) {
    kest_error_free(&error);
    transaction = bus_transaction_new(context);
    if (transaction == nullptr)
      return false;
    bool ok = operation();
    if (!ok) {
      EXPECT_EQ(error.name(), "org.ostrel.Kest.Error.NoMemory");
      EXPECT_EQ(error.message(), "Memory allocation failure in message bus");
      finish(false);
    }
    return ok;
  };

  auto record = [&] {
    return bus_connections_expect_reply(set(), transaction, a->server, b->server, method_call.get(), &error);
  };
  ASSERT_TRUE(run_with(record));
  finish(false);
  kest_test::AllocSweep expect_sweep;
  expect_sweep.run = [&] { return run_with(record); };
  expect_sweep.check_unchanged = [&] { EXPECT_EQ(n_pending(), 0); };
  expect_sweep.cleanup = [&] { finish(false); };
  EXPECT_GT(kest_test::run_alloc_sweep(expect_sweep), 1);

  ASSERT_EQ(expect(a, b, 40), "");
  auto check_it = [&] {
    return bus_connections_check_reply(set(), transaction, b->server, a->server, reply.get(), &error);
  };
  kest_test::AllocSweep check_sweep;
  check_sweep.run = [&] { return run_with(check_it); };
  check_sweep.check_unchanged = [&] { EXPECT_EQ(n_pending(), 1); };
  check_sweep.cleanup = [&] { finish(false); };
  EXPECT_GT(kest_test::run_alloc_sweep(check_sweep), 1);
  EXPECT_TRUE(check(b, a, 40)) << "every failed or cancelled check left the reply owed";
}

}  // namespace
