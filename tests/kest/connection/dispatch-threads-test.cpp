// Dispatching from several threads: only one thread holds the dispatch
// right at a time, and every queued message is handled exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kest/connection/connection.h"
#include "kest/kest.h"
#include "tests/support/connection-pair.h"

namespace {

struct Watcher {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::mutex mutex;
  std::multiset<int32_t> seen;
  KestConnection *connection = nullptr;
};

KestHandlerResult watch_filter(KestConnection *, KestMessage *message, void *data) {
  auto *watcher = static_cast<Watcher *>(data);
  if (!kest_message_is_signal(message, "org.example.Iface", "Numbered"))
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  if (watcher->inside.fetch_add(1) != 0)
    watcher->overlaps.fetch_add(1);
  int32_t i = -1;
  kest_message_get_args(message, nullptr, KEST_TYPE_INT32, &i, KEST_TYPE_INVALID);
  // Long enough for a second dispatcher to run into this one.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  {
    std::lock_guard<std::mutex> lock(watcher->mutex);
    watcher->seen.insert(i);
  }
  watcher->inside.fetch_sub(1);
  return KEST_HANDLER_RESULT_HANDLED;
}

TEST(DispatchThreadsTest, OneThreadDispatchesAtATimeAndEachMessageOnce) {
  ASSERT_TRUE(kest_threads_init_default());
  kest_test::ConnectionPair pair;
  ASSERT_TRUE(kest_test::make_authenticated_pair(&pair));

  constexpr int32_t kMessages = 200;
  for (int32_t i = 0; i < kMessages; ++i) {
    KestMessage *signal = kest_message_new_signal("/x", "org.example.Iface", "Numbered");
    ASSERT_TRUE(kest_message_append_args(signal, KEST_TYPE_INT32, &i, KEST_TYPE_INVALID));
    ASSERT_TRUE(kest_connection_send(pair.client, signal, nullptr));
    kest_message_unref(signal);
  }
  ASSERT_TRUE(kest_test::pump_until(pair, [&] {
    kest_connection_get_dispatch_status(pair.server);
    _kest_connection_lock(pair.server);
    int queued = pair.server->n_incoming;
    _kest_connection_unlock(pair.server);
    return queued == kMessages;
  }));

  Watcher watcher;
  ASSERT_TRUE(kest_connection_add_filter(pair.server, watch_filter, &watcher, nullptr));
  std::vector<std::thread> dispatchers;
  for (int t = 0; t < 3; ++t) {
    dispatchers.emplace_back([&] {
      // Bounded: each call takes at most one message.
      for (int n = 0; n < 2 * kMessages; ++n) {
        if (kest_connection_dispatch(pair.server) != KEST_DISPATCH_DATA_REMAINS)
          break;
      }
    });
  }
  for (std::thread &t : dispatchers)
    t.join();

  EXPECT_EQ(watcher.overlaps.load(), 0);
  std::multiset<int32_t> expected;
  for (int32_t i = 0; i < kMessages; ++i)
    expected.insert(i);
  EXPECT_EQ(watcher.seen, expected);
  kest_connection_remove_filter(pair.server, watch_filter, &watcher);
  kest_test::close_pair(&pair);
}

}  // namespace
