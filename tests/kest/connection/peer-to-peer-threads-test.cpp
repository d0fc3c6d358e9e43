// The peer-to-peer exchange with the server in a thread of the calling
// process (run under the thread sanitizer too).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "kest/kest.h"
#include "tests/kest/connection/peer-server.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

namespace {

using namespace kest_peer_test;

TEST(PeerToPeerThreadsTest, ServerInAThread) {
  ASSERT_TRUE(kest_threads_init_default());
  TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread server([&] { serve("unix:tmpdir=" + dir.path(), fds[1], 30000); });
  std::string address;
  bool read = kest_test::read_all(fds[0], 10000, &address);
  close(fds[0]);
  ScopedError error;
  KestConnection *connection = read && !address.empty() && address[0] != '!'
                                   ? kest_connection_open_private(address.c_str(), &error)
                                   : nullptr;
  EXPECT_NE(connection, nullptr) << address << " " << error.message();
  if (connection != nullptr) {
    for (int i = 0; i < 20; ++i) {
      KestMessage *message = call(kTestPath, kTestInterface, "Echo");
      std::string text = "round " + std::to_string(i);
      const char *arg = text.c_str();
      kest_message_append_args(message, KEST_TYPE_STRING, &arg, KEST_TYPE_INVALID);
      KestMessage *reply = call_and_block(connection, message, &error);
      EXPECT_NE(reply, nullptr) << error.message();
      if (reply == nullptr)
        break;
      EXPECT_EQ(string_arg(reply), text);
      kest_message_unref(reply);
    }
    kest_connection_close(connection);
    kest_connection_unref(connection);
  }
  // The server leaves once its peer is gone (or after its own bound).
  server.join();
}

}  // namespace
