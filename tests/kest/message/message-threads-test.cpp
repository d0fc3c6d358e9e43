// Messages used from several threads once thread support is on: shared
// references taken and dropped concurrently, and the message cache filled
// and emptied by many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kest/kest-message.h"
#include "kest/kest-threads.h"
#include "kest/message/message.h"

namespace {

TEST(MessageThreads, SharedReferencesAndTheCache) {
  ASSERT_TRUE(kest_threads_init_default());
  KestMessage *shared = kest_message_new_signal("/s", "a.b", "S");
  ASSERT_NE(shared, nullptr);

  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (kest_message_ref(shared) != shared)
          failures++;
        // Creation takes from and release gives to the shared cache.
        KestMessage *own = kest_message_new_method_call(nullptr, "/a", nullptr, "M");
        if (own == nullptr || kest_message_get_serial(own) != 0 || kest_message_get_path(own) == nullptr) {
          failures++;
        } else {
          kest_message_set_serial(own, uint32_t(t * kRounds + i + 1));
          if (kest_message_get_serial(own) != uint32_t(t * kRounds + i + 1))
            failures++;
          kest_message_unref(own);
        }
        kest_message_unref(shared);
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(_kest_atomic_get(&shared->refcount), 1);
  EXPECT_LE(_kest_message_cache_count(), 5);
  kest_message_unref(shared);
  _kest_message_cache_flush();
}

}  // namespace
