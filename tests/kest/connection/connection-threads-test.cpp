// Several threads sending and blocking on one connection, with thread
// support initialised: each gets every one of its replies exactly once,
// whichever thread happens to read them off the socket; meanwhile other
// threads send signals and take messages off the queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kest/connection/connection.h"
#include "kest/kest-connection-handlers.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-threads.h"
#include "kest/connection/pending-call.h"
#include "tests/support/connection-pair.h"

using kest_test::ConnectionPair;

namespace {

KestMessage *new_call(const char *member) {
  return kest_message_new_method_call(nullptr, "/org/example/Obj", "org.example.Iface", member);
}

class ConnectionThreadsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kest_threads_init_default()); }
  void SetUp() override {
    ASSERT_TRUE(kest_test::make_authenticated_pair(&pair_));
    // The peer is forked before any thread starts.
    peer_ = kest_test::start_answering_peer(&pair_);
    ASSERT_GT(peer_, 0);
  }
  void TearDown() override {
    kest_test::close_pair(&pair_);
    kest_test::stop_peer(peer_);
  }
  ConnectionPair pair_;
  pid_t peer_ = -1;
};

}  // namespace

TEST_F(ConnectionThreadsTest, BlockingCallersEachGetEveryReplyOnce) {
  constexpr int kThreads = 6;
  constexpr int kCallsPerThread = 25;
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; i++) {
        KestMessage *call = new_call("Echo");
        if (call == nullptr) {
          failed++;
          continue;
        }
        KestError error = KEST_ERROR_INIT;
        // Half the threads use the synchronous call, half block on their
        // own pending call.
        KestMessage *reply = nullptr;
        if (t % 2 == 0) {
          reply = kest_connection_send_with_reply_and_block(pair_.client, call, 20000, &error);
        } else {
          KestPendingCall *pending = nullptr;
          if (kest_connection_send_with_reply(pair_.client, call, &pending, 20000) && pending != nullptr) {
            kest_pending_call_block(pending);
            reply = kest_pending_call_steal_reply(pending);
            kest_pending_call_unref(pending);
          }
        }
        if (reply == nullptr) {
          failed++;
        } else {
          if (kest_message_get_type(reply) != KEST_MESSAGE_TYPE_METHOD_RETURN ||
              kest_message_get_reply_serial(reply) != kest_message_get_serial(call))
            wrong++;
          kest_message_unref(reply);
        }
        kest_error_free(&error);
        kest_message_unref(call);
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // No reply was left behind or delivered twice.
  EXPECT_EQ(kest_connection_get_dispatch_status(pair_.client), KEST_DISPATCH_COMPLETE);
  EXPECT_EQ(_kest_hash_table_get_n_entries(pair_.client->pending_replies), 0);
}

TEST_F(ConnectionThreadsTest, DispatchingThreadAndBlockingThreadsShareTheConnection) {
  // One thread completes asynchronous calls by dispatching; others block on
  // their own calls.  Every call completes exactly once.
  constexpr int kAsyncCalls = 40;
  constexpr int kBlockingThreads = 3;
  constexpr int kBlockingCalls = 15;
  // One counter per call: a notification may be missed when the reply is
  // dispatched before it is installed, but never runs twice.
  std::vector<std::atomic<int>> notified(kAsyncCalls);
  std::atomic<int> blocking_ok{0};
  std::atomic<bool> stop{false};

  std::vector<KestPendingCall *> async_calls;
  auto on_notify = [](KestPendingCall *, void *data) { static_cast<std::atomic<int> *>(data)->fetch_add(1); };

  std::thread dispatcher([&] {
    while (!stop.load())
      kest_connection_read_write_dispatch(pair_.client, 10);
  });
  std::thread sender([&] {
    for (int i = 0; i < kAsyncCalls; i++) {
      KestMessage *call = new_call("Echo");
      KestPendingCall *pending = nullptr;
      if (kest_connection_send_with_reply(pair_.client, call, &pending, 20000) && pending != nullptr) {
        kest_pending_call_set_notify(pending, on_notify, &notified[async_calls.size()], nullptr);
        async_calls.push_back(pending);
      }
      kest_message_unref(call);
    }
  });
  std::vector<std::thread> blockers;
  for (int t = 0; t < kBlockingThreads; t++) {
    blockers.emplace_back([&] {
      for (int i = 0; i < kBlockingCalls; i++) {
        KestMessage *call = new_call("Echo");
        KestError error = KEST_ERROR_INIT;
        KestMessage *reply = kest_connection_send_with_reply_and_block(pair_.client, call, 20000, &error);
        if (reply != nullptr) {
          if (kest_message_get_reply_serial(reply) == kest_message_get_serial(call))
            blocking_ok++;
          kest_message_unref(reply);
        }
        kest_error_free(&error);
        kest_message_unref(call);
      }
    });
  }
  sender.join();
  for (std::thread &thread : blockers)
    thread.join();

  // Give the dispatcher time to finish the asynchronous ones (bounded).
  for (int i = 0; i < 2000; i++) {
    bool all = true;
    for (KestPendingCall *pending : async_calls)
      all = all && kest_pending_call_get_completed(pending);
    if (all)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop.store(true);
  dispatcher.join();

  EXPECT_EQ(blocking_ok.load(), kBlockingThreads * kBlockingCalls);
  EXPECT_EQ(static_cast<int>(async_calls.size()), kAsyncCalls);
  int completed = 0;
  for (KestPendingCall *pending : async_calls) {
    if (kest_pending_call_get_completed(pending)) {
      completed++;
      KestMessage *reply = kest_pending_call_steal_reply(pending);
      if (reply != nullptr) {
        EXPECT_EQ(kest_message_get_type(reply), KEST_MESSAGE_TYPE_METHOD_RETURN);
        kest_message_unref(reply);
      }
    }
    kest_pending_call_unref(pending);
  }
  EXPECT_EQ(completed, kAsyncCalls);
  for (const std::atomic<int> &count : notified)
    EXPECT_LE(count.load(), 1);
}

TEST_F(ConnectionThreadsTest, EveryBlockingCallIsAnsweredWhileAnotherThreadKeepsDispatching) {
  // The dispatching thread reads and completes replies that other threads
  // are blocked on; each of those threads must see its reply while the
  // dispatcher goes on taking the I/O path round after round.
  constexpr int kBlockingThreads = 3;
  constexpr int kCallsPerThread = 30;
  constexpr int kTotal = kBlockingThreads * kCallsPerThread;
  std::atomic<int> answered{0};
  std::atomic<int> unanswered{0};
  std::atomic<int> stray_replies{0};
  std::atomic<long> dispatcher_rounds{0};
  std::atomic<bool> stop{false};

  // A reply no pending call claimed reaches the filters: it was lost to
  // the thread that waited for it.
  auto count_stray = [](KestConnection *, KestMessage *message, void *data) {
    if (kest_message_get_type(message) == KEST_MESSAGE_TYPE_METHOD_RETURN)
      static_cast<std::atomic<int> *>(data)->fetch_add(1);
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  };
  ASSERT_TRUE(kest_connection_add_filter(pair_.client, count_stray, &stray_replies, nullptr));

  std::mutex done_mutex;
  std::condition_variable done_cond;
  int blockers_done = 0;

  std::thread dispatcher([&] {
    while (!stop.load()) {
      kest_connection_read_write_dispatch(pair_.client, 10);
      dispatcher_rounds++;
    }
  });
  std::vector<std::thread> blockers;
  for (int t = 0; t < kBlockingThreads; t++) {
    blockers.emplace_back([&] {
      for (int i = 0; i < kCallsPerThread; i++) {
        KestMessage *call = new_call("Echo");
        KestError error = KEST_ERROR_INIT;
        // The peer answers at once: a caller that is not woken when its
        // reply is there sits out this whole timeout (some hundred times
        // what a round trip takes here under load and sanitizers) and then
        // counts as unanswered.
        KestMessage *reply = kest_connection_send_with_reply_and_block(pair_.client, call, 5000, &error);
        if (reply != nullptr && kest_message_get_type(reply) == KEST_MESSAGE_TYPE_METHOD_RETURN &&
            kest_message_get_reply_serial(reply) == kest_message_get_serial(call))
          answered++;
        else
          unanswered++;
        if (reply != nullptr)
          kest_message_unref(reply);
        kest_error_free(&error);
        kest_message_unref(call);
      }
      std::lock_guard<std::mutex> lock(done_mutex);
      blockers_done++;
      done_cond.notify_all();
    });
  }

  bool all_returned;
  {
    std::unique_lock<std::mutex> lock(done_mutex);
    all_returned =
        done_cond.wait_for(lock, std::chrono::seconds(120), [&] { return blockers_done == kBlockingThreads; });
  }
  long rounds_while_blocking = dispatcher_rounds.load();
  if (!all_returned) {
    // A caller stuck on the I/O path for good: losing the peer ends it.
    ADD_FAILURE() << "blocking callers still waiting; ending the peer";
    kill(peer_, SIGKILL);
  }
  for (std::thread &thread : blockers)
    thread.join();
  stop.store(true);
  dispatcher.join();
  kest_connection_remove_filter(pair_.client, count_stray, &stray_replies);

  EXPECT_TRUE(all_returned);
  EXPECT_EQ(answered.load(), kTotal);
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_EQ(stray_replies.load(), 0);
  EXPECT_GT(rounds_while_blocking, 0);
  EXPECT_EQ(_kest_hash_table_get_n_entries(pair_.client->pending_replies), 0);
}

TEST_F(ConnectionThreadsTest, ConcurrentSendersKeepSerialsUniqueAndOrderPerThread) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 50;
  std::vector<std::vector<uint32_t>> serials(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMessages; i++) {
        KestMessage *signal = kest_message_new_signal("/org/example/Obj", "org.example.Iface", "Tick");
        uint32_t serial = 0;
        if (kest_connection_send(pair_.client, signal, &serial))
          serials[t].push_back(serial);
        kest_message_unref(signal);
      }
      kest_connection_flush(pair_.client);
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  std::vector<uint32_t> all;
  for (const auto &per_thread : serials) {
    EXPECT_EQ(per_thread.size(), static_cast<size_t>(kMessages));
    for (size_t i = 1; i < per_thread.size(); i++)
      EXPECT_LT(per_thread[i - 1], per_thread[i]);
    all.insert(all.end(), per_thread.begin(), per_thread.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a serial was given out twice";
  EXPECT_FALSE(kest_connection_has_messages_to_send(pair_.client));
}
