#include "tests/support/connection-pair.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kest/connection/connection.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/transport/socket-transport.h"
#include "kest/foundation/string-buffer.h"

namespace kest_test {

namespace {

// Takes over fd: it is closed here if no transport can be made. The local transport reference is
// dropped whether or not the connection was created, so a failure there returns null without
// keeping it.
KestConnection *connection_for_socket(int fd, const KestString *guid, const KestString *address) {
  KestTransport *transport = _kest_transport_new_for_socket(fd, guid, address);
  if (transport == nullptr) {
    close(fd);
    return nullptr;
  }
  KestConnection *connection = _kest_connection_new_for_transport(transport);
  _kest_transport_unref(transport);
  return connection;
}

// Members not listed, such as "Ignore", leave reply null and send nothing. "Hangup" also sends
// nothing, and the closed connection then ends the child's loop.
void answer(KestConnection *connection, KestMessage *call) {
  const char *member = kest_message_get_member(call);
  KestMessage *reply = nullptr;
  if (strcmp(member, "Echo") == 0) {
    reply = kest_message_new_method_return(call);
    const char *text = "echo";
    if (reply != nullptr)
      kest_message_append_args(reply, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID);
  } else if (strcmp(member, "Fail") == 0) {
    reply = kest_message_new_error(call, "org.example.Failed", "failed on purpose");
  } else if (strcmp(member, "Hangup") == 0) {
    kest_connection_close(connection);
  }
  if (reply != nullptr) {
    kest_connection_send(connection, reply, nullptr);
    kest_message_unref(reply);
    kest_connection_flush(connection);
  }
}

}  // namespace

bool make_connection_pair(ConnectionPair *pair) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
    ADD_FAILURE() << "socketpair failed";
    return false;
  }
  KestString guid;
  _kest_string_init_const(&guid, kPairServerGuid);
  KestString address;
  _kest_string_init_const(&address, "unix:path=/nonexistent/pair");
  // The end given an address is the client and the end given a guid is the server. The sockets are
  // already connected, so the path is never opened.
  pair->client = connection_for_socket(sv[0], nullptr, &address);
  pair->server = connection_for_socket(sv[1], &guid, nullptr);
  // Both ends are tried before the check, so each socket has been taken over or closed by then;
  // close_pair() copes with a null end.
  if (pair->client == nullptr || pair->server == nullptr) {
    ADD_FAILURE() << "could not create the connections";
    close_pair(pair);
    return false;
  }
  return true;
}

bool pump_until(const ConnectionPair &pair, const std::function<bool()> &done, int timeout_milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_milliseconds);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    // The wait is short because both ends share this thread: a long block on one would hold up the
    // data the other has to send.
    if (pair.client != nullptr)
      kest_connection_read_write(pair.client, 2);
    if (pair.server != nullptr)
      kest_connection_read_write(pair.server, 2);
  }
  return true;
}

bool make_authenticated_pair(ConnectionPair *pair) {
  if (!make_connection_pair(pair))
    return false;
  bool ok = pump_until(*pair, [pair] {
    return kest_connection_get_is_authenticated(pair->client) && kest_connection_get_is_authenticated(pair->server);
  });
  if (!ok) {
    ADD_FAILURE() << "the two ends did not authenticate";
    close_pair(pair);
  }
  return ok;
}

// Sets the caller's pointer to null, which makes a second call on the same end harmless.
void close_connection(KestConnection **connection) {
  if (*connection == nullptr)
    return;
  kest_connection_close(*connection);
  kest_connection_unref(*connection);
  *connection = nullptr;
}

void close_pair(ConnectionPair *pair) {
  close_connection(&pair->client);
  close_connection(&pair->server);
}

pid_t start_answering_peer(ConnectionPair *pair) {
  // Empties all stdio output buffers, so the child has no copy of pending text to print again.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  if (pid == 0) {
    // The child keeps only the server end; its copy of the client's
    // socket must go, or the server would never see the client leave.
    kest_connection_close(pair->client);
    KestConnection *server = pair->server;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // The 50 ms limit lets the loop notice its 30 s deadline even when no traffic arrives.
      kest_connection_read_write(server, 50);
      for (KestMessage *message = kest_connection_pop_message(server); message != nullptr;
           message = kest_connection_pop_message(server)) {
        if (kest_message_get_type(message) == KEST_MESSAGE_TYPE_METHOD_CALL)
          answer(server, message);
        kest_message_unref(message);
      }
      // Tested after the queue is drained, so calls received just before a hangup are still
      // handled. The child exits with 0 when the peer leaves and with 3 at the deadline.
      if (!kest_connection_get_is_connected(server))
        _exit(0);
    }
    _exit(3);
  }
  // From here the child alone serves this end, and pair->server is null in the parent.
  close_connection(&pair->server);
  return pid;
}

int stop_peer(pid_t pid, int timeout_milliseconds) {
  // Needed beyond reporting a failed fork: waitpid(-1) would reap any child, and kill(-1) would
  // signal every process it may.
  if (pid <= 0)
    return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_milliseconds);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return status;
    if (r < 0)
      return -1;
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A forced kill counts as a test failure and returns -1, not the status left by SIGKILL.
  ADD_FAILURE() << "peer " << pid << " did not end; killing it";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace kest_test
