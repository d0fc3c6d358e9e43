// The cached machine identifier asked for from several threads at once:
// every thread sees the identifier from the file, and the cache is filled
// under its lock.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kest/kest-threads.h"
#include "kest/platform/machine-id.h"
#include "kest/foundation/string-buffer.h"

namespace {

TEST(MachineIdThreads, ConcurrentFirstRequestsAgree) {
  char templ[] = "/tmp/kest-machine-id-threads-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  const std::string own = dir + "/machine-id";
  const char hex[] = "00112233445566778899aabbccddeeff";
  FILE *f = fopen(own.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "%s\n", hex);
  fclose(f);
  _kest_set_machine_uuid_files_for_testing(own.c_str(), (dir + "/missing").c_str());
  ASSERT_TRUE(kest_threads_init_default());

  constexpr int kThreads = 8;
  constexpr int kRequests = 50;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kRequests; i++) {
        KestString s;
        if (!_kest_string_init(&s))
          continue;
        if (_kest_get_local_machine_uuid_encoded(&s))
          seen[t].push_back(_kest_string_get_const_data(&s));
        _kest_string_free(&s);
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();

  for (int t = 0; t < kThreads; t++) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kRequests));
    for (const std::string &text : seen[t])
      EXPECT_EQ(text, hex);
  }
  _kest_set_machine_uuid_files_for_testing(nullptr, nullptr);
  unlink(own.c_str());
  rmdir(dir.c_str());
}

}  // namespace
