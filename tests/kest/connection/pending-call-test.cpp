// Pending calls: sending with a reply and blocking for it against a peer
// process, timeouts (default, none, expiry through the driver's timeout),
// cancelling, notification, completion when the peer goes away, taking
// the reply, application data and allocation failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kest/connection/connection.h"
#include "kest/foundation/fault-injection.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/message/message.h"
#include "kest/connection/pending-call.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"
#include "tests/support/connection-pair.h"

using kest_test::ConnectionPair;
using testing::HasSubstr;

namespace {

// Expected word for word both when a timeout expires and when the peer is lost while a call waits.
const char kNoReplyText[] =
    "Did not receive a reply. Possible causes include: the remote application did not send a reply, the message "
    "bus security policy blocked the reply, the reply timeout expired, or the network connection was broken.";

// The destination is null because the two ends talk directly, with no bus to route by name. The
// caller owns the returned message.
KestMessage *new_call(const char *member) {
  KestMessage *call = kest_message_new_method_call(nullptr, "/org/example/Obj", "org.example.Iface", member);
  EXPECT_NE(call, nullptr);
  return call;
}

// The timeouts a connection announces, as a driver would keep them.
struct TimeoutRecorder {
  // Holds just the timers announced at the moment, so an empty list means that every timer has
  // been stopped.
  std::vector<KestTimeout *> timeouts;  // one reference each
  // Both counters grow over the recorder's whole life; a test that loops over cases has to compare
  // differences.
  int added = 0;
  int removed = 0;

  static kest_bool_t add(KestTimeout *timeout, void *data) {
    auto *recorder = static_cast<TimeoutRecorder *>(data);
    // The reference keeps the timeout valid for the tests, which run it by hand, until remove or
    // the destructor gives it up.
    recorder->timeouts.push_back(_kest_timeout_ref(timeout));
    recorder->added++;
    return true;
  }
  static void remove(KestTimeout *timeout, void *data) {
    auto *recorder = static_cast<TimeoutRecorder *>(data);
    // A timeout that is not in the list changes nothing but the counter.
    auto it = std::find(recorder->timeouts.begin(), recorder->timeouts.end(), timeout);
    if (it != recorder->timeouts.end()) {
      _kest_timeout_unref(*it);
      recorder->timeouts.erase(it);
    }
    recorder->removed++;
  }
  static void toggled(KestTimeout *, void *) {}
  ~TimeoutRecorder() {
    for (KestTimeout *t : timeouts)
      _kest_timeout_unref(t);
  }
};

struct Notified {
  int calls = 0;
  int freed = 0;
  // Sampled inside the callback: a call must already count as completed when its notification
  // runs.
  bool completed_when_called = false;
};

void on_notify(KestPendingCall *pending, void *data) {
  auto *notified = static_cast<Notified *>(data);
  notified->calls++;
  notified->completed_when_called = kest_pending_call_get_completed(pending);
}
void free_notified(void *data) { static_cast<Notified *>(data)->freed++; }

// A pair whose server end is served by a forked peer process.
class PendingCallPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kest_test::make_authenticated_pair(&pair_));
    // Started only after the handshake is done, so the peer process has nothing but messages to
    // deal with.
    peer_ = kest_test::start_answering_peer(&pair_);
    ASSERT_GT(peer_, 0);
  }
  void TearDown() override {
    kest_test::close_pair(&pair_);
    kest_test::stop_peer(peer_);
  }
  // Reads until the client end has a message queued.
  bool wait_for_incoming() {
    // Nothing is dispatched while pumping, so the message stays in the queue and the pending call
    // it answers is not completed yet. Tests rely on this to look at the state in between.
    return kest_test::pump_until(pair_, [&] {
      return kest_connection_get_dispatch_status(pair_.client) == KEST_DISPATCH_DATA_REMAINS;
    });
  }
  ConnectionPair pair_;
  pid_t peer_ = -1;
};

// An authenticated pair whose server end nobody reads: once the socket's
// buffer is full the client cannot write any more.
class PendingCallSilentPeerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kest_test::make_authenticated_pair(&pair_)); }
  void TearDown() override { kest_test::close_pair(&pair_); }
  ConnectionPair pair_;
};

// Shuts the silent peer's socket down when the test is still running after
// the limit, so that a call that would block for good ends (with another
// error) and the test fails instead of hanging.
class HangLimit {
 public:
  HangLimit(int fd, std::chrono::seconds limit)
      : thread_([this, fd, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          // The predicate covers a finish() that came before the wait began, as well as spurious
          // wakeups. The wait yields false only when the limit passes with done_ still false.
          if (!cond_.wait_for(lock, limit, [this] { return done_; })) {
            reached_ = true;
            shutdown(fd, SHUT_RDWR);
          }
        }) {}
  // Whether the limit was reached.
  bool finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that it cannot fall between the thread's check of the predicate and
      // its going to sleep, where the notification would be lost.
      done_ = true;
    }
    cond_.notify_all();
    thread_.join();
    // Needs no lock: the thread, the only writer, has been joined.
    return reached_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  bool reached_ = false;
  // Declared last because members are initialised in this order: the thread starts at once and
  // uses the mutex, the condition and both flags.
  std::thread thread_;
};

// A pair that never authenticates: nothing is sent, so calls stay pending.
class PendingCallTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kest_test::make_connection_pair(&pair_));
    ASSERT_TRUE(kest_connection_set_timeout_functions(pair_.client, TimeoutRecorder::add, TimeoutRecorder::remove,
                                                      TimeoutRecorder::toggled, &timeouts_, nullptr));
  }
  void TearDown() override { kest_test::close_pair(&pair_); }
  // Marks each queued message as sent without writing it. On a pair that does not authenticate
  // nothing else would empty the queue, and messages of one case would still be there in the next.
  // The queue functions run with the connection's lock held.
  void drain_outgoing() {
    _kest_connection_lock(pair_.client);
    while (_kest_connection_has_messages_to_send_unlocked(pair_.client))
      _kest_connection_message_sent_unlocked(pair_.client, _kest_connection_get_message_to_send(pair_.client));
    _kest_connection_unlock(pair_.client);
  }
  // Counts the calls still waiting for an answer, straight from the client's table.
  int pending_calls() { return _kest_hash_table_get_n_entries(pair_.client->pending_replies); }
  // The connection keeps this object's address as callback data, so the pair has to be closed, as
  // TearDown does, before the members are destroyed.
  TimeoutRecorder timeouts_;
  ConnectionPair pair_;
};

}  // namespace

// Blocking calls against a real peer.

TEST_F(PendingCallPeerTest, SendWithReplyAndBlockGetsEachKindOfAnswer) {
  struct Case {
    const char *member;
    int timeout;
    bool expect_reply;
    const char *error_name;
    const char *error_message;
  } cases[] = {
      {"Echo", -1, true, nullptr, nullptr},
      {"Fail", -1, false, "org.example.Failed", "failed on purpose"},
      {"Ignore", 200, false, "org.ostrel.Kest.Error.NoReply", kNoReplyText},
      {"Echo", 5000, true, nullptr, nullptr},
  };
  // The last "Echo" follows a call that timed out, which shows that an expired call leaves the
  // connection usable and does not disturb the matching of later replies.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.member);
    KestMessage *call = new_call(c.member);
    KestError error = KEST_ERROR_INIT;
    KestMessage *reply = kest_connection_send_with_reply_and_block(pair_.client, call, c.timeout, &error);
    if (c.expect_reply) {
      ASSERT_NE(reply, nullptr) << (error.message != nullptr ? error.message : "");
      EXPECT_EQ(kest_message_get_type(reply), KEST_MESSAGE_TYPE_METHOD_RETURN);
      // The call's serial is 0 until it is sent, so the two can be compared only afterwards.
      EXPECT_EQ(kest_message_get_reply_serial(reply), kest_message_get_serial(call));
      const char *text = nullptr;
      ASSERT_TRUE(kest_message_get_args(reply, nullptr, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID));
      EXPECT_STREQ(text, "echo");
      EXPECT_FALSE(kest_error_is_set(&error));
      kest_message_unref(reply);
    } else {
      EXPECT_EQ(reply, nullptr);
      EXPECT_STREQ(error.name, c.error_name);
      EXPECT_STREQ(error.message, c.error_message);
    }
    kest_error_free(&error);
    kest_message_unref(call);
    // Every call is forgotten once answered.
    EXPECT_EQ(_kest_hash_table_get_n_entries(pair_.client->pending_replies), 0);
  }
  // Nothing is left over in the queue: each reply was taken exactly once.
  // (The late reply to nothing never comes: "Ignore" is not answered.)
  EXPECT_EQ(pair_.client->n_incoming, 0);
}

TEST_F(PendingCallPeerTest, PeerHangingUpDuringABlockingCallEndsItWithAnError) {
  KestMessage *call = new_call("Hangup");
  KestError error = KEST_ERROR_INIT;
  KestMessage *reply = kest_connection_send_with_reply_and_block(pair_.client, call, -1, &error);
  EXPECT_EQ(reply, nullptr);
  ASSERT_TRUE(kest_error_is_set(&error));
  // Two outcomes are accepted: the blocked call may notice the disconnect itself, or the loss may
  // first complete the pending call with its no-reply error, as it does for other waiting calls.
  if (kest_error_has_name(&error, "org.ostrel.Kest.Error.Disconnected"))
    EXPECT_STREQ(error.message, "Connection was disconnected before a reply was received");
  else
    EXPECT_STREQ(error.message, kNoReplyText);
  kest_error_free(&error);

  // The connection is known to be gone now: calls fail at once.
  EXPECT_FALSE(kest_connection_get_is_connected(pair_.client));
  // The error was freed above because an error that is already set is refused; the call message
  // itself can be handed in a second time.
  reply = kest_connection_send_with_reply_and_block(pair_.client, call, -1, &error);
  EXPECT_EQ(reply, nullptr);
  EXPECT_STREQ(error.name, "org.ostrel.Kest.Error.Disconnected");
  EXPECT_STREQ(error.message, "Connection is closed");
  kest_error_free(&error);
  // The value 1 is a marker and is not dereferenced. It tells a pointer that was set to null from
  // one that was left alone. The function answers true here, so a caller has to look at the
  // pending call too, not just at the result.
  KestPendingCall *pending = reinterpret_cast<KestPendingCall *>(1);
  EXPECT_TRUE(kest_connection_send_with_reply(pair_.client, call, &pending, -1));
  EXPECT_EQ(pending, nullptr);
  kest_message_unref(call);
}

// The timeout runs from the call, while the call is still being written:
// a peer that stops reading cannot hold the caller past it.
TEST_F(PendingCallSilentPeerTest, BlockingCallTimesOutWhileThePeerDoesNotRead) {
  // 8 * 1024 * 1024 is 8388608 bytes, more than the socket's buffer takes while nobody reads, so
  // the call is still partly unwritten when its time runs out.
  std::vector<unsigned char> payload(8 * 1024 * 1024, 0x5a);
  const unsigned char *bytes = payload.data();
  int server_fd = -1;
  ASSERT_TRUE(kest_connection_get_socket(pair_.server, &server_fd));

  struct Case {
    const char *how;
    bool own_pending_call;
  } cases[] = {
      {"send_with_reply_and_block", false},
      {"send_with_reply, then block on the pending call", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    KestMessage *call = new_call("Echo");
    // The element count travels through a variable argument list, where no conversion to the
    // expected type takes place; size() has to be cast to int by hand.
    ASSERT_TRUE(kest_message_append_args(call, KEST_TYPE_ARRAY, KEST_TYPE_BYTE, &bytes,
                                         static_cast<int>(payload.size()), KEST_TYPE_INVALID));
    KestError error = KEST_ERROR_INIT;
    KestMessage *reply = nullptr;
    // Twenty times the call's own 500 ms, so it strikes only when that timeout did not work.
    HangLimit limit(server_fd, std::chrono::seconds(10));
    if (c.own_pending_call) {
      KestPendingCall *pending = nullptr;
      ASSERT_TRUE(kest_connection_send_with_reply(pair_.client, call, &pending, 500));
      ASSERT_NE(pending, nullptr);
      kest_pending_call_block(pending);
      EXPECT_TRUE(kest_pending_call_get_completed(pending));
      reply = kest_pending_call_steal_reply(pending);
      kest_pending_call_unref(pending);
      ASSERT_NE(reply, nullptr);
      // Turns the stolen error reply into the form the other route delivers, so that both share
      // the checks below. The reply is then reset to null for the same reason.
      kest_set_error_from_message(&error, reply);
      kest_message_unref(reply);
      reply = nullptr;
    } else {
      reply = kest_connection_send_with_reply_and_block(pair_.client, call, 500, &error);
    }
    // Stops the watching thread before the next round creates another one for the same socket.
    EXPECT_FALSE(limit.finish()) << "the call was still blocked after 10 s";
    EXPECT_EQ(reply, nullptr);
    EXPECT_STREQ(error.name, "org.ostrel.Kest.Error.NoReply");
    EXPECT_STREQ(error.message, kNoReplyText);
    kest_error_free(&error);
    kest_message_unref(call);
    // The call is forgotten; its unwritten rest stays queued for a peer
    // that may read again.
    EXPECT_EQ(_kest_hash_table_get_n_entries(pair_.client->pending_replies), 0);
    EXPECT_TRUE(kest_connection_get_is_connected(pair_.client));
    // The second case therefore begins behind the unwritten rest of the first, and must time out
    // all the same.
    EXPECT_TRUE(kest_connection_has_messages_to_send(pair_.client));
  }
}

TEST_F(PendingCallPeerTest, BlockTakesAReplyThatIsAlreadyQueued) {
  KestMessage *call = new_call("Echo");
  KestPendingCall *pending = nullptr;
  ASSERT_TRUE(kest_connection_send_with_reply(pair_.client, call, &pending, -1));
  ASSERT_NE(pending, nullptr);
  ASSERT_TRUE(wait_for_incoming());
  EXPECT_EQ(pair_.client->n_incoming, 1);
  // Arrival alone does not complete a call. The reply waits in the queue until a block or a
  // dispatch takes it out, so here one message is queued and the call is still open.
  EXPECT_FALSE(kest_pending_call_get_completed(pending));
  kest_pending_call_block(pending);
  EXPECT_TRUE(kest_pending_call_get_completed(pending));
  // The block took the reply from the queue itself, so a later dispatch will not see it again.
  EXPECT_EQ(pair_.client->n_incoming, 0);
  KestMessage *reply = kest_pending_call_steal_reply(pending);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(kest_message_get_reply_serial(reply), kest_message_get_serial(call));
  kest_message_unref(reply);
  // Blocking again on a completed call returns at once.
  kest_pending_call_block(pending);
  kest_pending_call_unref(pending);
  kest_message_unref(call);
}

TEST_F(PendingCallPeerTest, DispatchingTheReplyCompletesTheCallAndNotifiesOnce) {
  KestMessage *call = new_call("Echo");
  KestPendingCall *pending = nullptr;
  ASSERT_TRUE(kest_connection_send_with_reply(pair_.client, call, &pending, -1));
  Notified notified;
  ASSERT_TRUE(kest_pending_call_set_notify(pending, on_notify, &notified, free_notified));

  // Taking the reply too early breaks a precondition: it prints the failed check and returns null,
  // and the call goes on waiting. The output is captured so that its text can be compared.
  std::string err = kest_test::capture_stderr([&] { EXPECT_EQ(kest_pending_call_steal_reply(pending), nullptr); });
  EXPECT_THAT(err, HasSubstr(kest_test::check_failure_text("pending->completed")));

  ASSERT_TRUE(wait_for_incoming());
  // The reply was the only message in the queue, so a single dispatch leaves nothing to do.
  EXPECT_EQ(kest_connection_dispatch(pair_.client), KEST_DISPATCH_COMPLETE);
  EXPECT_EQ(notified.calls, 1);
  EXPECT_TRUE(notified.completed_when_called);
  EXPECT_TRUE(kest_pending_call_get_completed(pending));

  KestMessage *reply = kest_pending_call_steal_reply(pending);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(kest_message_get_type(reply), KEST_MESSAGE_TYPE_METHOD_RETURN);
  kest_message_unref(reply);
  // The call is still completed but its reply is gone, so this time a different check fails.
  err = kest_test::capture_stderr([&] { EXPECT_EQ(kest_pending_call_steal_reply(pending), nullptr); });
  EXPECT_THAT(err, HasSubstr(kest_test::check_failure_text("pending->reply != NULL")));

  // A notification installed after completion is not called; the
  // previous data is released when it is replaced and at the end.
  Notified late;
  ASSERT_TRUE(kest_pending_call_set_notify(pending, on_notify, &late, free_notified));
  EXPECT_EQ(notified.freed, 1);
  EXPECT_EQ(late.calls, 0);
  // Drops the last reference, since the connection gave up its own on completion; that is why the
  // remaining data is released right here.
  kest_pending_call_unref(pending);
  EXPECT_EQ(late.freed, 1);
  EXPECT_EQ(notified.calls, 1);
  kest_message_unref(call);
}

TEST_F(PendingCallPeerTest, ReplyAfterCancelIsDispatchedLikeAnyOtherMessage) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "sent without a pending call");
    KestMessage *call = new_call("Echo");
    KestPendingCall *pending = nullptr;
    // With a null pointer for the pending call the connection does not track the answer at all.
    // Both rounds thus reach the same state by different ways: an empty table and a reply on its
    // way.
    ASSERT_TRUE(kest_connection_send_with_reply(pair_.client, call, cancel ? &pending : nullptr, -1));
    Notified notified;
    if (cancel) {
      ASSERT_NE(pending, nullptr);
      ASSERT_TRUE(kest_pending_call_set_notify(pending, on_notify, &notified, nullptr));
      kest_pending_call_cancel(pending);
    }
    EXPECT_EQ(_kest_hash_table_get_n_entries(pair_.client->pending_replies), 0);
    ASSERT_TRUE(wait_for_incoming());
    // With no call waiting for its serial, the reply stays in the queue as an ordinary message and
    // can be popped.
    KestMessage *reply = kest_connection_pop_message(pair_.client);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(kest_message_get_reply_serial(reply), kest_message_get_serial(call));
    kest_message_unref(reply);
    if (cancel) {
      // Cancelling is not completing: the flag stays false and the notification does not run, even
      // after the reply has come in.
      EXPECT_FALSE(kest_pending_call_get_completed(pending));
      EXPECT_EQ(notified.calls, 0);
      kest_pending_call_unref(pending);
    }
    kest_message_unref(call);
  }
}

TEST_F(PendingCallPeerTest, LosingThePeerCompletesWaitingCallsWithTheTimeoutErrorAndNotifies) {
  std::vector<KestPendingCall *> calls;
  Notified notified;
  for (int i = 0; i < 3; i++) {
    KestMessage *call = new_call("Ignore");
    KestPendingCall *pending = nullptr;
    ASSERT_TRUE(kest_connection_send_with_reply(pair_.client, call, &pending, -1));
    // All three calls share one record, so its counter has to reach 3.
    ASSERT_TRUE(kest_pending_call_set_notify(pending, on_notify, &notified, nullptr));
    calls.push_back(pending);
    kest_message_unref(call);
  }
  KestMessage *hangup = new_call("Hangup");
  // Sent without asking for a pending call, so that only the three ignored calls are waiting when
  // the peer goes.
  ASSERT_TRUE(kest_connection_send(pair_.client, hangup, nullptr));
  kest_message_unref(hangup);
  ASSERT_TRUE(kest_test::pump_until(pair_, [&] { return !kest_connection_get_is_connected(pair_.client); }));

  EXPECT_EQ(kest_connection_get_dispatch_status(pair_.client), KEST_DISPATCH_DATA_REMAINS);
  // No message has been dispatched up to here. The loss of the peer completes the calls directly,
  // whereas a reply or an expired timer first waits in the queue.
  EXPECT_EQ(notified.calls, 3);
  EXPECT_EQ(_kest_hash_table_get_n_entries(pair_.client->pending_replies), 0);
  for (KestPendingCall *pending : calls) {
    ASSERT_TRUE(kest_pending_call_get_completed(pending));
    KestMessage *reply = kest_pending_call_steal_reply(pending);
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(kest_message_is_error(reply, "org.ostrel.Kest.Error.NoReply"));
    kest_message_unref(reply);
    kest_pending_call_unref(pending);
  }
  // Then the signal, and nothing else.
  KestMessage *signal = kest_connection_pop_message(pair_.client);
  ASSERT_NE(signal, nullptr);
  EXPECT_TRUE(kest_message_is_signal(signal, "org.ostrel.Kest.Local", "Disconnected"));
  kest_message_unref(signal);
  // The three errors went to their calls and not into the queue, so the signal was the only
  // message left.
  EXPECT_EQ(kest_connection_pop_message(pair_.client), nullptr);
}

TEST_F(PendingCallPeerTest, ATimeoutRunAfterTheReplyArrivedAddsNoError) {
  TimeoutRecorder recorder;
  ASSERT_TRUE(kest_connection_set_timeout_functions(pair_.client, TimeoutRecorder::add, TimeoutRecorder::remove,
                                                    TimeoutRecorder::toggled, &recorder, nullptr));
  KestMessage *call = new_call("Echo");
  KestPendingCall *pending = nullptr;
  ASSERT_TRUE(kest_connection_send_with_reply(pair_.client, call, &pending, -1));
  ASSERT_EQ(recorder.timeouts.size(), 1u);
  // The recorder gives up its reference as soon as the reply stops the timer; this one keeps the
  // timeout alive for the late run below.
  KestTimeout *timeout = _kest_timeout_ref(recorder.timeouts[0]);

  ASSERT_TRUE(wait_for_incoming());
  // The reply stopped the clock at once.
  EXPECT_TRUE(recorder.timeouts.empty());
  // A driver that still runs it (it was due in the same iteration) must
  // not put the timeout error behind the reply.
  EXPECT_TRUE(kest_timeout_handle(timeout));
  // Still one message and not two: the late run returned true but queued no error behind the
  // reply.
  EXPECT_EQ(pair_.client->n_incoming, 1);
  kest_connection_dispatch(pair_.client);
  ASSERT_TRUE(kest_pending_call_get_completed(pending));
  KestMessage *reply = kest_pending_call_steal_reply(pending);
  EXPECT_EQ(kest_message_get_type(reply), KEST_MESSAGE_TYPE_METHOD_RETURN);
  kest_message_unref(reply);
  EXPECT_EQ(pair_.client->n_incoming, 0);
  _kest_timeout_unref(timeout);
  kest_pending_call_unref(pending);
  kest_message_unref(call);
}

// Calls that stay pending.

TEST_F(PendingCallTest, TimeoutArgumentChoosesTheTimer) {
  // -1 selects the default of 25000 ms. 0 is a real timer with interval 0, not the absence of one,
  // and 1234 is taken as it is. 2147483647, the largest 32-bit int, means waiting without a timer.
  struct Case {
    int timeout_milliseconds;
    bool has_timeout;
    int interval;
  } cases[] = {{-1, true, 25000}, {0, true, 0}, {1234, true, 1234}, {2147483647, false, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.timeout_milliseconds);
    // The recorder counts across all cases, so only the growth since this point is compared: 1 for
    // the first three cases, 0 for the last.
    int added = timeouts_.added;
    KestMessage *call = new_call("M");
    KestPendingCall *pending = nullptr;
    ASSERT_TRUE(kest_connection_send_with_reply(pair_.client, call, &pending, c.timeout_milliseconds));
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->timeout != nullptr, c.has_timeout);
    EXPECT_EQ(timeouts_.added - added, c.has_timeout ? 1 : 0);
    if (c.has_timeout) {
      EXPECT_EQ(kest_timeout_get_interval(pending->timeout), c.interval);
      EXPECT_TRUE(pending->timeout_added);
    }
    EXPECT_EQ(pending->reply_serial, kest_message_get_serial(call));
    EXPECT_EQ(pending_calls(), 1);
    // Takes the call out of the table and stops its timer, but the message itself remains queued
    // for sending; the drain at the end of the round removes it.
    kest_pending_call_cancel(pending);
    EXPECT_EQ(pending_calls(), 0);
    EXPECT_TRUE(timeouts_.timeouts.empty());
    kest_pending_call_unref(pending);
    kest_message_unref(call);
    drain_outgoing();
  }
  KestMessage *call = new_call("M");
  KestPendingCall *pending = nullptr;
  // Below -1 the argument breaks a precondition: the check is reported on stderr and the function
  // returns false, where the other refusals in these tests return true with no pending call.
  std::string err =
      kest_test::capture_stderr([&] { EXPECT_FALSE(kest_connection_send_with_reply(pair_.client, call, &pending, -2)); });
  EXPECT_THAT(err, HasSubstr(kest_test::check_failure_text("timeout_milliseconds >= 0 || timeout_milliseconds == -1")));
  kest_message_unref(call);
}

TEST_F(PendingCallTest, ExpiredTimeoutCompletesTheCallWithTheNoReplyError) {
  KestMessage *call = new_call("M");
  KestPendingCall *pending = nullptr;
  ASSERT_TRUE(kest_connection_send_with_reply(pair_.client, call, &pending, 1000));
  Notified notified;
  ASSERT_TRUE(kest_pending_call_set_notify(pending, on_notify, &notified, nullptr));
  ASSERT_EQ(timeouts_.timeouts.size(), 1u);

  // The test plays the driver and runs the timer by hand, so the 1000 ms need not pass.
  EXPECT_TRUE(kest_timeout_handle(timeouts_.timeouts[0]));
  // The error waits in the queue and the timer is gone.
  EXPECT_TRUE(timeouts_.timeouts.empty());
  EXPECT_FALSE(kest_pending_call_get_completed(pending));
  EXPECT_EQ(kest_connection_get_dispatch_status(pair_.client), KEST_DISPATCH_DATA_REMAINS);
  // Hands the queued error to its call, the same way a real reply is delivered, and with that
  // triggers the notification.
  kest_connection_dispatch(pair_.client);

  EXPECT_EQ(notified.calls, 1);
  ASSERT_TRUE(kest_pending_call_get_completed(pending));
  KestMessage *reply = kest_pending_call_steal_reply(pending);
  ASSERT_NE(reply, nullptr);
  KestError error = KEST_ERROR_INIT;
  EXPECT_TRUE(kest_set_error_from_message(&error, reply));
  EXPECT_STREQ(error.name, "org.ostrel.Kest.Error.NoReply");
  EXPECT_STREQ(error.message, kNoReplyText);
  EXPECT_EQ(kest_message_get_reply_serial(reply), kest_message_get_serial(call));
  kest_error_free(&error);
  kest_message_unref(reply);
  EXPECT_EQ(pending_calls(), 0);
  kest_pending_call_unref(pending);
  kest_message_unref(call);
  drain_outgoing();
}

// The error of a call without a sender is made when the timeout fires; a
// call that names its sender gets the error addressed back to it.  With no
// memory at that moment the timeout stays and the next run delivers it.
TEST_F(PendingCallTest, TimeoutErrorIsAddressedToTheCallsSenderAndSurvivesAnAllocationFailure) {
  struct Case {
    const char *sender;
    bool fail_first_run;
  };
  // Covers both senders with and without the failure, because the point at which the error is
  // built differs between them.
  for (const Case &c : {Case{nullptr, false}, Case{nullptr, true}, Case{":1.7", false}, Case{":1.7", true}}) {
    SCOPED_TRACE(std::string(c.sender != nullptr ? c.sender : "(none)") + (c.fail_first_run ? " failing" : ""));
    KestMessage *call = new_call("M");
    if (c.sender != nullptr) {
      ASSERT_TRUE(kest_message_set_sender(call, c.sender));
    }
    KestPendingCall *pending = nullptr;
    ASSERT_TRUE(kest_connection_send_with_reply(pair_.client, call, &pending, 1000));
    ASSERT_EQ(timeouts_.timeouts.size(), 1u);
    // In a build without fault injection the failing cases run like the plain ones.
    if (c.fail_first_run && kest_fault_injection_enabled) {
      _kest_fault_fail_nth_allocation(1, true);
      bool handled = kest_timeout_handle(timeouts_.timeouts[0]);
      // Disarmed before the checks and the second run, which must be able to allocate again.
      _kest_fault_disarm();
      // Only the call without a sender still had something to allocate.
      EXPECT_EQ(handled, c.sender != nullptr);
      // With ":1.7" the error was ready before the timer fired, so the first run succeeds and no
      // timer is left. Without a sender the run returns false and its one timer stays announced
      // for another try.
      EXPECT_EQ(timeouts_.timeouts.size(), c.sender != nullptr ? 0u : 1u);
    }
    // Delivers the error in the plain cases and after a failed first run. It is skipped when the
    // first run succeeded in spite of the failure.
    if (!timeouts_.timeouts.empty()) {
      EXPECT_TRUE(kest_timeout_handle(timeouts_.timeouts[0]));
    }
    EXPECT_TRUE(timeouts_.timeouts.empty());
    kest_connection_dispatch(pair_.client);
    ASSERT_TRUE(kest_pending_call_get_completed(pending));
    KestMessage *reply = kest_pending_call_steal_reply(pending);
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(kest_message_is_error(reply, "org.ostrel.Kest.Error.NoReply"));
    // The generated error is marked as wanting no answer, so that it cannot itself cause another
    // reply.
    EXPECT_TRUE(kest_message_get_no_reply(reply));
    EXPECT_EQ(kest_message_get_reply_serial(reply), kest_message_get_serial(call));
    if (c.sender != nullptr) {
      EXPECT_STREQ(kest_message_get_destination(reply), c.sender);
    } else {
      EXPECT_EQ(kest_message_get_destination(reply), nullptr);
    }
    const char *text = nullptr;
    EXPECT_TRUE(kest_message_get_args(reply, nullptr, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID));
    EXPECT_STREQ(text, kNoReplyText);
    kest_message_unref(reply);
    kest_pending_call_unref(pending);
    kest_message_unref(call);
    EXPECT_EQ(pending_calls(), 0);
  }
  drain_outgoing();
}

TEST_F(PendingCallTest, ATimeoutRunAfterItsCallIsGoneDoesNothing) {
  KestMessage *call = new_call("M");
  KestPendingCall *pending = nullptr;
  ASSERT_TRUE(kest_connection_send_with_reply(pair_.client, call, &pending, 1000));
  ASSERT_EQ(timeouts_.timeouts.size(), 1u);
  // A driver that still holds the timeout after the call was dropped.
  KestTimeout *timeout = _kest_timeout_ref(timeouts_.timeouts[0]);
  kest_pending_call_cancel(pending);
  // Drops the last reference, so the timeout below runs when its pending call no longer exists. It
  // must report success and queue nothing.
  kest_pending_call_unref(pending);
  EXPECT_TRUE(kest_timeout_handle(timeout));
  EXPECT_EQ(pair_.client->n_incoming, 0);
  _kest_timeout_unref(timeout);
  kest_message_unref(call);
  drain_outgoing();
}

TEST_F(PendingCallTest, BlockingWithoutAnAnswerTimesOut) {
  // Authenticated, so that the call is written; the server end is then
  // never driven again, so nothing answers.
  ASSERT_TRUE(kest_test::pump_until(pair_, [&] {
    return kest_connection_get_is_authenticated(pair_.client) && kest_connection_get_is_authenticated(pair_.server);
  }));
  KestMessage *call = new_call("M");
  KestPendingCall *pending = nullptr;
  ASSERT_TRUE(kest_connection_send_with_reply(pair_.client, call, &pending, 50));
  // The recorder only keeps the timers and does not run them, so the block has to watch the 50 ms
  // itself and complete the call without any driver.
  kest_pending_call_block(pending);
  ASSERT_TRUE(kest_pending_call_get_completed(pending));
  KestMessage *reply = kest_pending_call_steal_reply(pending);
  EXPECT_TRUE(kest_message_is_error(reply, "org.ostrel.Kest.Error.NoReply"));
  kest_message_unref(reply);
  EXPECT_EQ(pending_calls(), 0);
  EXPECT_TRUE(timeouts_.timeouts.empty());
  kest_pending_call_unref(pending);
  kest_message_unref(call);
  drain_outgoing();
}

TEST_F(PendingCallTest, SendWithReplyAndBlockRefusesDescriptorsItCannotPass) {
  KestMessage *call = new_call("M");
  // Descriptor 0 is merely one that is normally open. The pair has not authenticated, so passing
  // descriptors has not been agreed on and the message does not leave.
  int fd = 0;
  ASSERT_TRUE(kest_message_append_args(call, KEST_TYPE_UNIX_FD, &fd, KEST_TYPE_INVALID));
  KestError error = KEST_ERROR_INIT;
  EXPECT_EQ(kest_connection_send_with_reply_and_block(pair_.client, call, 100, &error), nullptr);
  EXPECT_STREQ(error.name, "org.ostrel.Kest.Error.Failed");
  EXPECT_STREQ(error.message, "Cannot send file descriptors on this connection.");
  kest_error_free(&error);
  // Sending with a reply answers true and makes no call.
  KestPendingCall *pending = nullptr;
  // The same convention as for a closed connection: true with a null pending call means that no
  // answer will come, and nothing was queued.
  EXPECT_TRUE(kest_connection_send_with_reply(pair_.client, call, &pending, 100));
  EXPECT_EQ(pending, nullptr);
  EXPECT_FALSE(kest_connection_has_messages_to_send(pair_.client));

  // An error that is already set breaks a precondition of the blocking call, which then returns
  // null before it looks at the descriptors.
  kest_set_error_const(&error, KEST_ERROR_FAILED, "already");
  std::string err = kest_test::capture_stderr(
      [&] { EXPECT_EQ(kest_connection_send_with_reply_and_block(pair_.client, call, 100, &error), nullptr); });
  EXPECT_THAT(err, HasSubstr(kest_test::check_failure_text("(error) == NULL || !kest_error_is_set ((error))")));
  kest_error_free(&error);
  kest_message_unref(call);
}

namespace {

// The release callback receives only the value, so the list it writes to is reached through this
// pointer. It refers to a local of the running test and is set back to null before that test ends.
std::vector<std::string> *released_values;
// Frees nothing: the values are static arrays, and only their text is noted.
void release_value(void *data) { released_values->push_back(static_cast<const char *>(data)); }

}  // namespace

TEST_F(PendingCallTest, DataSlotsHoldValuesUntilReplacedOrReleased) {
  std::vector<std::string> released;
  released_values = &released;
  // Starts at -1, meaning that no slot is allocated yet; the allocation writes the slot's number
  // here.
  int32_t slot = -1;
  ASSERT_TRUE(kest_pending_call_allocate_data_slot(&slot));
  KestMessage *call = new_call("M");
  KestPendingCall *pending = nullptr;
  ASSERT_TRUE(kest_connection_send_with_reply(pair_.client, call, &pending, -1));
  static char first[] = "first";
  static char second[] = "second";
  ASSERT_TRUE(kest_pending_call_set_data(pending, slot, first, release_value));
  // The notification's data has a slot of its own.
  Notified notified;
  ASSERT_TRUE(kest_pending_call_set_notify(pending, on_notify, &notified, free_notified));
  EXPECT_EQ(kest_pending_call_get_data(pending, slot), first);
  // Replacing a value releases the old one at once, so "first" is on the list while the call is
  // still pending.
  ASSERT_TRUE(kest_pending_call_set_data(pending, slot, second, release_value));
  EXPECT_EQ(released, (std::vector<std::string>{"first"}));
  // Until it is cancelled the connection holds the call as well, and the unref alone would not
  // release the data.
  kest_pending_call_cancel(pending);
  kest_pending_call_unref(pending);
  EXPECT_EQ(released, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(notified.freed, 1);
  // Given back only after the call that stored data under it is gone.
  kest_pending_call_free_data_slot(&slot);
  released_values = nullptr;
  kest_message_unref(call);
  drain_outgoing();
}

TEST_F(PendingCallTest, SendWithReplyFailsCleanlyWhenMemoryRunsOut) {
  // Authenticated, so that sending only writes: an unauthenticated end
  // would also try to advance its handshake, which copes with a lack of
  // memory by trying again later.
  ASSERT_TRUE(kest_test::pump_until(pair_, [&] {
    return kest_connection_get_is_authenticated(pair_.client) && kest_connection_get_is_authenticated(pair_.server);
  }));
  // Warm the shared pools and the pending-call slot allocator so that a
  // run only counts its own blocks (see the connection tests).
  KestList *keep_pool = _kest_list_alloc_link(nullptr);
  ASSERT_NE(keep_pool, nullptr);
  {
    // One full send and cancel creates what is set up on first use, so the runs below do not meet
    // it.
    KestMessage *warm = new_call("Warm");
    KestPendingCall *pending = nullptr;
    ASSERT_TRUE(kest_connection_send_with_reply(pair_.client, warm, &pending, -1));
    kest_pending_call_cancel(pending);
    kest_pending_call_unref(pending);
    kest_message_unref(warm);
    drain_outgoing();
  }
  _kest_message_cache_flush();
  int32_t keep_slot = -1;
  // Holding a slot keeps the slot allocator's table in place when the last pending call goes away
  // between runs.
  ASSERT_TRUE(kest_pending_call_allocate_data_slot(&keep_slot));

  for (bool want_pending : {true, false}) {
    SCOPED_TRACE(want_pending ? "with pending call" : "without");
    KestMessage *call = new_call("M");
    KestPendingCall *pending = nullptr;
    kest_test::AllocSweep sweep;
    // Reports whether the send succeeded. In the second round it passes null, which covers the
    // path that builds no pending call.
    sweep.run = [&] {
      return kest_connection_send_with_reply(pair_.client, call, want_pending ? &pending : nullptr, -1) != 0;
    };
    sweep.check_unchanged = [&] {
      // A failed send must leave no trace: no pending call, table entry, timer or queued message.
      // The serial is still 0 and the message unlocked, so the same message can be sent again in
      // the next run.
      EXPECT_EQ(pending, nullptr);
      EXPECT_EQ(pending_calls(), 0);
      EXPECT_TRUE(timeouts_.timeouts.empty());
      EXPECT_FALSE(kest_connection_has_messages_to_send(pair_.client));
      EXPECT_EQ(kest_message_get_serial(call), 0u);
      EXPECT_FALSE(call->locked);
    };
    sweep.cleanup = [&] {
      // Only a successful run that asked for a pending call has one to drop. The pointer goes back
      // to null because the next run's check expects it so.
      if (pending != nullptr) {
        kest_pending_call_cancel(pending);
        kest_pending_call_unref(pending);
        pending = nullptr;
      }
      drain_outgoing();
      // Empties the message cache as was done before the first run, so that each run starts from
      // the same state and allocates alike.
      _kest_message_cache_flush();
    };
    EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
    kest_message_unref(call);
  }
  // The slot and the link were held only to keep the counts steady, so they go after the last run.
  kest_pending_call_free_data_slot(&keep_slot);
  _kest_list_free_link(keep_pool);
}
