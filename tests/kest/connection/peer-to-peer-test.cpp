// Two programs talking directly: a server process (or thread) listening
// with kest_server_listen and driven by a small main loop, and a client
// that connects with kest_connection_open_private.  Over unix, tcp and
// nonce-tcp addresses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kest/kest.h"
#include "kest/platform/machine-id.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"
#include "tests/support/test-main-loop.h"
#include "tests/kest/connection/peer-server.h"

namespace {

using namespace kest_peer_test;

// ---------------------------------------------------------------------
// The calling side.

struct Transport {
  // Becomes the last part of each test's name through the generator at the end of the file, so it
  // must be unique and hold only letters, digits and underscores: hence "nonce_tcp", although the
  // address says "nonce-tcp".
  const char *name;
  // "%s" is replaced by a temporary directory.
  const char *address;
  // Selects the branch in DescriptorsPassOnlyOverLocalSockets: with true the send must be refused,
  // with false the descriptor must arrive.
  bool passes_descriptors_never;
};

// Port 0 lets the system pick a free port, so runs side by side do not collide. The client cannot
// connect to these patterns; it uses the address the server reports back.
const Transport kTransports[] = {
    {"unix", "unix:tmpdir=%s", false},
    {"tcp", "tcp:host=127.0.0.1,port=0", true},
    {"nonce_tcp", "nonce-tcp:host=127.0.0.1,port=0", true},
};

// Replaces the first "%s" only. "unix:tmpdir=%s" with "/tmp/x" gives "unix:tmpdir=/tmp/x"; the two
// tcp patterns have no "%s" and come back unchanged.
std::string expand(const char *pattern, const std::string &dir) {
  std::string out = pattern;
  size_t at = out.find("%s");
  if (at != std::string::npos)
    out.replace(at, 2, dir);
  return out;
}

// The file names stay in use until reset: keep them in *file.
void write_machine_id(const TempDir &dir, std::string *file) {
  *file = dir.file("machine-id");
  // A fatal assertion expands to a plain return, so this helper has to return void and hands the
  // name out through the pointer.
  ASSERT_TRUE(kest_test::write_file(*file, std::string(kMachineId) + "\n"));
  // One file is given for both names, so whichever of them is consulted yields kMachineId, the
  // value GetMachineId is compared with.
  _kest_set_machine_uuid_files_for_testing(file->c_str(), file->c_str());
  kest_shutdown();  // forget a machine identity read before
}

// A server in a forked process and a private connection to it.
class PeerToPeerTest : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // Has to come before the fork: the child inherits the setting, and it is the server side that
    // answers GetMachineId.
    write_machine_id(dir_, &machine_id_file_);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string address = expand(GetParam().address, dir_.path());
    // The pipe carries the listening address from the child to the test. TearDown expects the
    // child to exit with status 0.
    pid_ = kest_test::fork_child([&] {
      close(fds[0]);
      return serve(address, fds[1], 30000);
    });
    ASSERT_GT(pid_, 0);
    // A pipe reports end of file only when every write end is closed. With this copy left open,
    // reading to the end could not finish before the 10 s bound.
    close(fds[1]);
    ASSERT_TRUE(kest_test::read_all(fds[0], 10000, &server_address_));
    close(fds[0]);
    ASSERT_FALSE(server_address_.empty());
    // An answer that begins with '!' is taken as a failure report rather than an address, and is
    // printed whole. The check for an empty answer comes first so that there is a first character
    // to look at.
    ASSERT_NE(server_address_[0], '!') << server_address_;

    ScopedError error;
    connection_ = kest_connection_open_private(server_address_.c_str(), &error);
    ASSERT_NE(connection_, nullptr) << error.message();
  }

  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, so the connection may still be null and
    // the pid still -1; both are tested before use.
    if (connection_ != nullptr) {
      // The connection closes before the wait below, because the server leaves once its peer is
      // gone. In the other order it would run up to its own 30 s bound, past the 10 s allowed
      // here.
      kest_connection_close(connection_);
      kest_connection_unref(connection_);
    }
    if (pid_ > 0) {
      int status = 0;
      EXPECT_TRUE(kest_test::wait_child(pid_, 10000, &status)) << "the server did not end; killed";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server status " << status;
    }
    // Drops the library's pointers into machine_id_file_ before that string is destroyed; the
    // shutdown then forgets the identity read from it, so the next test starts afresh.
    _kest_set_machine_uuid_files_for_testing(nullptr, nullptr);
    kest_shutdown();
  }

  // Holds the machine-id file and, for the unix transport, the server's socket. Declared first, it
  // is destroyed after the other members.
  TempDir dir_;
  std::string machine_id_file_;
  // Stays -1 until the fork; only a positive value is waited for.
  pid_t pid_ = -1;
  std::string server_address_;
  KestConnection *connection_ = nullptr;
};

TEST_P(PeerToPeerTest, MethodCallsAreAnsweredInOrder) {
  // Each call blocks for its answer before the next is sent. The empty string in the middle checks
  // that an empty argument comes back as an argument and not as an error.
  for (std::string text : {"first", "", "third with spaces"}) {
    KestMessage *message = call(kTestPath, kTestInterface, "Echo");
    const char *arg = text.c_str();
    ASSERT_TRUE(kest_message_append_args(message, KEST_TYPE_STRING, &arg, KEST_TYPE_INVALID));
    ScopedError error;
    // The tests do not release a message after handing it to call_and_block, but the reply is
    // theirs to unref.
    KestMessage *reply = call_and_block(connection_, message, &error);
    ASSERT_NE(reply, nullptr) << error.name() << ": " << error.message();
    EXPECT_EQ(kest_message_get_type(reply), KEST_MESSAGE_TYPE_METHOD_RETURN);
    EXPECT_EQ(string_arg(reply), text);
    kest_message_unref(reply);
  }
  EXPECT_TRUE(kest_connection_get_is_authenticated(connection_));
  char *id = kest_connection_get_server_id(connection_);
  ASSERT_NE(id, nullptr);
  // The server's address carries its id as a guid key, while the client asks its own connection
  // for the id. Finding ",guid=" followed by that id shows that both ends name the same server.
  EXPECT_NE(server_address_.find(std::string(",guid=") + id), std::string::npos);
  kest_free(id);
}

TEST_P(PeerToPeerTest, ErrorRepliesBecomeErrors) {
  ScopedError error;
  // An error reply is not returned as a message: the result is null, and the reply's name and text
  // end up in the error.
  EXPECT_EQ(call_and_block(connection_, call(kTestPath, kTestInterface, "Fail"), &error), nullptr);
  EXPECT_EQ(error.name(), "org.kest.Test.Error.Custom");
  EXPECT_EQ(error.message(), "failed on purpose");
}

TEST_P(PeerToPeerTest, PeerInterfaceIsAnsweredByTheConnection) {
  ScopedError error;
  KestMessage *pong = call_and_block(connection_, call("/any/path", "org.ostrel.Kest.Peer", "Ping"), &error);
  ASSERT_NE(pong, nullptr) << error.message();
  EXPECT_EQ(kest_message_get_type(pong), KEST_MESSAGE_TYPE_METHOD_RETURN);
  EXPECT_STREQ(kest_message_get_signature(pong), "");
  kest_message_unref(pong);

  KestMessage *id = call_and_block(connection_, call("/", "org.ostrel.Kest.Peer", "GetMachineId"), &error);
  ASSERT_NE(id, nullptr) << error.message();
  // The file holds kMachineId followed by a newline, so equality also shows that the newline is
  // not part of the answer.
  EXPECT_EQ(string_arg(id), kMachineId);
  kest_message_unref(id);

  // The path "/" does not matter here: an unknown member of this interface gets a text of its own,
  // unlike the "doesn't exist" wording of the unhandled calls in the next test. The error can be
  // reused because both earlier calls succeeded and left it unset.
  EXPECT_EQ(call_and_block(connection_, call("/", "org.ostrel.Kest.Peer", "Dance"), &error), nullptr);
  EXPECT_EQ(error.name(), "org.ostrel.Kest.Error.UnknownMethod");
  EXPECT_EQ(error.message(), "Unknown method invoked on org.ostrel.Kest.Peer interface");
}

TEST_P(PeerToPeerTest, UnhandledCallsAreAnsweredWithUnknownMethodOrObject) {
  struct Case {
    const char *path;
    const char *interface;
    const char *member;
    const char *error_name;
    const char *error_message;
  } cases[] = {
      // A registered object that does not know the method.
      {kTestPath, kTestInterface, "Nope", "org.ostrel.Kest.Error.UnknownMethod",
       "Method \"Nope\" with signature \"\" on interface \"org.kest.Test\" doesn't exist\n"},
      {kTestPath, nullptr, "Nope", "org.ostrel.Kest.Error.UnknownMethod",
       "Method \"Nope\" with signature \"\" on interface \"(null)\" doesn't exist\n"},
      // Below a fallback, which declines.
      {"/org/kest/Fallback/x", kTestInterface, "Other", "org.ostrel.Kest.Error.UnknownMethod",
       "Method \"Other\" with signature \"\" on interface \"org.kest.Test\" doesn't exist\n"},
      // "/" is a plain object there, so nothing answers for these.
      {"/nowhere", kTestInterface, "Echo", "org.ostrel.Kest.Error.UnknownObject",
       "Method \"Echo\" with signature \"\" on interface \"org.kest.Test\" doesn't exist\n"},
      {"/org/kest/Test/below", kTestInterface, "Echo", "org.ostrel.Kest.Error.UnknownObject",
       "Method \"Echo\" with signature \"\" on interface \"org.kest.Test\" doesn't exist\n"},
  };
  // Whether an object or a fallback covers the path decides between UnknownMethod and
  // UnknownObject; the text has the same form for both. A call without an interface shows "(null)"
  // in its place.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh error each round, since a blocking call does not accept one that is already set.
    ScopedError error;
    EXPECT_EQ(call_and_block(connection_, call(c.path, c.interface, c.member), &error), nullptr);
    EXPECT_EQ(error.name(), c.error_name);
    EXPECT_EQ(error.message(), c.error_message);
  }
}

TEST_P(PeerToPeerTest, FallbacksAndDefaultIntrospection) {
  ScopedError error;
  // The path lies two levels below the fallback, and the answer is the full path of the call, so
  // the handler sees where the call was aimed and not just its own prefix.
  KestMessage *reply = call_and_block(connection_, call("/org/kest/Fallback/a/b", kTestInterface, "WhoAmI"), &error);
  ASSERT_NE(reply, nullptr) << error.message();
  EXPECT_EQ(string_arg(reply), "/org/kest/Fallback/a/b");
  kest_message_unref(reply);

  // The expected document has child nodes only: the paths /org/kest/Fallback and /org/kest/Test
  // give "Fallback" and "Test", in that order.
  reply = call_and_block(connection_, call("/org/kest", "org.ostrel.Kest.Introspectable", "Introspect"), &error);
  ASSERT_NE(reply, nullptr) << error.message();
  std::string xml = string_arg(reply);
  kest_message_unref(reply);
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // test. It stops at the opening quote and the next check resumes at "/standards", which leaves
  // the host in between unchecked.
  EXPECT_EQ(xml.rfind("<!DOCTYPE node PUBLIC \"-//ostrel//DTD KEST Object Introspection 1.0//EN\"\n\"", 0), 0u)
      << xml;
  EXPECT_NE(xml.find("/standards/kest/1.0/introspect.dtd\">\n<node>\n"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<node>\n  <node name=\"Fallback\"/>\n  <node name=\"Test\"/>\n</node>\n"), std::string::npos)
      << xml;
}

// Appends to the caller's vector, so its order is the order of completion.
void note_completion(KestPendingCall *pending, void *data) {
  static_cast<std::vector<KestPendingCall *> *>(data)->push_back(pending);
}

TEST_P(PeerToPeerTest, AsynchronousCallsCompleteThroughTheClientsLoop) {
  TestMainLoop loop;
  ASSERT_TRUE(loop.attach(connection_));
  std::vector<KestPendingCall *> completed;
  struct Call {
    const char *member;
    int timeout_ms;
    const char *error;  // of the reply; null for a method return
  } calls[] = {
      {"Echo", 5000, nullptr},
      {"Ignore", 200, "org.ostrel.Kest.Error.NoReply"},
      {"Fail", 5000, "org.kest.Test.Error.Custom"},
  };
  std::vector<KestPendingCall *> pending;
  for (const Call &c : calls) {
    KestMessage *message = call(kTestPath, kTestInterface, c.member);
    const char *arg = "async";
    kest_message_append_args(message, KEST_TYPE_STRING, &arg, KEST_TYPE_INVALID);
    KestPendingCall *p = nullptr;
    ASSERT_TRUE(kest_connection_send_with_reply(connection_, message, &p, c.timeout_ms));
    kest_message_unref(message);
    ASSERT_NE(p, nullptr);
    // Installed before the loop runs. A reply completes its call only when it is dispatched, so no
    // completion can slip by before this.
    ASSERT_TRUE(kest_pending_call_set_notify(p, note_completion, &completed, nullptr));
    pending.push_back(p);
  }
  EXPECT_TRUE(loop.run_until([&] { return completed.size() == pending.size(); }, 10000));
  // The call that timed out completes last.
  ASSERT_EQ(completed.size(), 3u);
  // pending[1] is "Ignore", which ends only when its 200 ms have passed. The order of the other
  // two is left open.
  EXPECT_EQ(completed[2], pending[1]);
  for (size_t i = 0; i < pending.size(); ++i) {
    SCOPED_TRACE(calls[i].member);
    KestMessage *reply = kest_pending_call_steal_reply(pending[i]);
    ASSERT_NE(reply, nullptr);
    if (calls[i].error == nullptr)
      EXPECT_EQ(string_arg(reply), "async");
    else
      EXPECT_STREQ(kest_message_get_error_name(reply), calls[i].error);
    kest_message_unref(reply);
    kest_pending_call_unref(pending[i]);
  }
  // The loop is a local object and the connection lives on until TearDown, so they must be parted
  // before the loop is destroyed.
  loop.detach(connection_);
}

// A filter that, on its first signal, removes itself and adds `next`.
struct HandOver {
  KestConnection *connection;
  std::vector<int32_t> first_saw;
  std::vector<int32_t> next_saw;
};

KestHandlerResult next_filter(KestConnection *, KestMessage *message, void *data) {
  auto *hand = static_cast<HandOver *>(data);
  // If the argument cannot be read, the -1 lands in the list and fails the comparison at the end.
  int32_t i = -1;
  if (!kest_message_is_signal(message, kTestInterface, "Tick"))
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  kest_message_get_args(message, nullptr, KEST_TYPE_INT32, &i, KEST_TYPE_INVALID);
  hand->next_saw.push_back(i);
  return KEST_HANDLER_RESULT_HANDLED;
}

KestHandlerResult first_filter(KestConnection *connection, KestMessage *message, void *data) {
  auto *hand = static_cast<HandOver *>(data);
  int32_t i = -1;
  if (!kest_message_is_signal(message, kTestInterface, "Tick"))
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  kest_message_get_args(message, nullptr, KEST_TYPE_INT32, &i, KEST_TYPE_INVALID);
  hand->first_saw.push_back(i);
  // A filter is identified by function and data together, so the same pointer it was added with
  // must be given.
  kest_connection_remove_filter(connection, first_filter, data);
  kest_connection_add_filter(connection, next_filter, data, nullptr);
  // Not handled: the filter added just now must not see this message.
  return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
}

TEST_P(PeerToPeerTest, SignalsBothWaysAndFiltersChangedDuringDispatch) {
  for (int i = 0; i < 3; ++i) {
    KestMessage *note = kest_message_new_signal(kTestPath, kTestInterface, "Note");
    ASSERT_TRUE(kest_connection_send(connection_, note, nullptr));
    kest_message_unref(note);
  }
  // The signals were queued before the call, so the count includes them.
  ScopedError error;
  KestMessage *count = call_and_block(connection_, call(kTestPath, kTestInterface, "SignalCount"), &error);
  ASSERT_NE(count, nullptr) << error.message();
  uint32_t n = 0;
  ASSERT_TRUE(kest_message_get_args(count, nullptr, KEST_TYPE_UINT32, &n, KEST_TYPE_INVALID));
  EXPECT_EQ(n, 3u);
  kest_message_unref(count);

  HandOver hand{connection_, {}, {}};
  ASSERT_TRUE(kest_connection_add_filter(connection_, first_filter, &hand, nullptr));
  KestMessage *emit = call(kTestPath, kTestInterface, "EmitSignals");
  int32_t three = 3;
  ASSERT_TRUE(kest_message_append_args(emit, KEST_TYPE_INT32, &three, KEST_TYPE_INVALID));
  KestMessage *done = call_and_block(connection_, emit, &error);
  ASSERT_NE(done, nullptr) << error.message();
  kest_message_unref(done);

  // The signals came before the reply and wait in the queue.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Stops after three ticks in total, whichever filter saw them. The deadline turns a lost signal
  // into a failed comparison instead of an endless wait.
  while (hand.first_saw.size() + hand.next_saw.size() < 3 && std::chrono::steady_clock::now() < deadline)
    kest_connection_read_write_dispatch(connection_, 50);
  // Tick 0 reaches first_filter, which hands over; ticks 1 and 2 reach next_filter. Had the new
  // filter joined the running dispatch, its list would begin with 0.
  EXPECT_EQ(hand.first_saw, std::vector<int32_t>({0}));
  EXPECT_EQ(hand.next_saw, std::vector<int32_t>({1, 2}));
  // The filter holds the address of a local variable, so it has to go before the test returns and
  // TearDown closes the connection.
  kest_connection_remove_filter(connection_, next_filter, &hand);
}

TEST_P(PeerToPeerTest, DescriptorsPassOnlyOverLocalSockets) {
  // Authenticate first: the answer must not depend on timing.
  ScopedError error;
  KestMessage *pong = call_and_block(connection_, call("/", "org.ostrel.Kest.Peer", "Ping"), &error);
  ASSERT_NE(pong, nullptr) << error.message();
  kest_message_unref(pong);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The text is 16 bytes without its terminating zero. That fits in the pipe's buffer, so the
  // write does not wait for a reader.
  ASSERT_EQ(write(fds[1], "through the pipe", 16), 16);
  close(fds[1]);
  KestMessage *message = call(kTestPath, kTestInterface, "ReadFd");
  ASSERT_TRUE(kest_message_append_args(message, KEST_TYPE_UNIX_FD, &fds[0], KEST_TYPE_INVALID));
  // The message must carry a duplicate of its own: the original is closed before anything is sent,
  // and the text still has to arrive.
  close(fds[0]);

  if (!GetParam().passes_descriptors_never) {
    EXPECT_TRUE(kest_connection_can_send_type(connection_, KEST_TYPE_UNIX_FD));
    KestMessage *reply = call_and_block(connection_, message, &error);
    ASSERT_NE(reply, nullptr) << error.message();
    EXPECT_EQ(string_arg(reply), "through the pipe");
    kest_message_unref(reply);
    // call_and_block has already disposed of the message here. The refused sends below leave it
    // with the test, which releases it at the end.
    return;
  }
  EXPECT_FALSE(kest_connection_can_send_type(connection_, KEST_TYPE_UNIX_FD));
  EXPECT_FALSE(kest_connection_send(connection_, message, nullptr));
  EXPECT_EQ(kest_connection_send_with_reply_and_block(connection_, message, kCallTimeoutMs, &error), nullptr);
  EXPECT_EQ(error.name(), "org.ostrel.Kest.Error.Failed");
  EXPECT_EQ(error.message(), "Cannot send file descriptors on this connection.");
  kest_message_unref(message);
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerToPeerTest, testing::ValuesIn(kTransports),
                         [](const testing::TestParamInfo<Transport> &info) { return info.param.name; });

}  // namespace
