// The system user database shared by several threads once thread support
// is on: every lookup goes through the process-wide lock.
#include <gtest/gtest.h>
#include <pwd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kest/kest-threads.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-users.h"

namespace {

// Four threads look up two names 300 times each while thread 0 flushes the system database every
// 50 rounds, so lookups meet both filled and freshly emptied state. Failures are counted in an
// atomic and checked after the joins.
TEST(SystemUsersThreads, ConcurrentLookupsAndFlushesAgree) {
  ASSERT_TRUE(kest_threads_init_default());
  // The uid is copied out before any thread starts, because getpwnam returns storage that later
  // calls may overwrite.
  struct passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const kest_uid_t nobody_uid = pw->pw_uid;

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        KestString name;
        _kest_string_init_const(&name, (i + t) % 2 == 0 ? "nobody" : "root");
        kest_uid_t uid = 12345;
        if (!_kest_get_user_id(&name, &uid) || uid != ((i + t) % 2 == 0 ? nobody_uid : 0))
          wrong.fetch_add(1);
        if (t == 0 && i % 50 == 0)
          _kest_user_database_flush_system();
      }
    });
  }
  for (std::thread &th : threads)
    th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
