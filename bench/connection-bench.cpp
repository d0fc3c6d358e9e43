// Moving messages through connections over a local socket pair: one-way
// signals within one process, and blocking method calls answered by a
// forked peer.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "kest/connection/connection.h"
#include "kest/kest-message.h"
#include "kest/transport/socket-transport.h"
#include "kest/foundation/string-buffer.h"

namespace {

// Only whether guid is null matters here, not its text. A non-null guid gives the transport the
// fixed 32-digit id and no address, and a null one gives it the address and no id; open() makes
// one end each way. Returns null if either the transport or the connection cannot be made.
KestConnection *connection_for_socket(int fd, const char *guid) {
  KestString guid_string;
  KestString address;
  _kest_string_init_const(&guid_string, "0123456789abcdef0123456789abcdef");
  _kest_string_init_const(&address, "unix:path=/nonexistent/bench");
  KestTransport *transport =
      _kest_transport_new_for_socket(fd, guid != nullptr ? &guid_string : nullptr, guid != nullptr ? nullptr : &address);
  if (transport == nullptr)
    return nullptr;
  KestConnection *connection = _kest_connection_new_for_transport(transport);
  // The local reference goes whether or not the connection was made, so from here on the
  // connection's own reference keeps the transport alive.
  _kest_transport_unref(transport);
  return connection;
}

struct Pair {
  KestConnection *client = nullptr;
  KestConnection *server = nullptr;

  // Both ends authenticate in this one thread, so the loop pumps them in turn; waiting on one
  // alone would stall, as its peer could not answer. With 2000 rounds of two 1 ms waits it gives
  // up after about 4 s. After false one end may still exist, so callers call close() on failure
  // too.
  bool open() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
      return false;
    client = connection_for_socket(sv[0], nullptr);
    server = connection_for_socket(sv[1], "guid");
    for (int i = 0; i < 2000 && client != nullptr && server != nullptr; i++) {
      if (kest_connection_get_is_authenticated(client) && kest_connection_get_is_authenticated(server))
        return true;
      kest_connection_read_write(client, 1);
      kest_connection_read_write(server, 1);
    }
    return false;
  }
  // Resets the pointer, so a later close() skips an end that was already closed, as happens to the
  // server end in the round-trip benchmark.
  static void close_one(KestConnection **connection) {
    if (*connection == nullptr)
      return;
    kest_connection_close(*connection);
    kest_connection_unref(*connection);
    *connection = nullptr;
  }
  void close() {
    close_one(&client);
    close_one(&server);
  }
};

void BM_SignalFromSendToPop(benchmark::State &state) {
  Pair pair;
  if (!pair.open()) {
    state.SkipWithError("could not open the pair");
    pair.close();
    return;
  }
  for (auto _ : state) {
    KestMessage *signal = kest_message_new_signal("/org/example/Obj", "org.example.Iface", "Tick");
    kest_connection_send(pair.client, signal, nullptr);
    kest_message_unref(signal);
    KestMessage *received = nullptr;
    while (received == nullptr) {
      // The client is not pumped in this loop, so it ends only because the send call itself has
      // written the signal to the socket.
      kest_connection_read_write(pair.server, 10);
      received = kest_connection_pop_message(pair.server);
    }
    kest_message_unref(received);
  }
  state.SetItemsProcessed(state.iterations());
  pair.close();
}
BENCHMARK(BM_SignalFromSendToPop);

void BM_BlockingCallRoundTrip(benchmark::State &state) {
  Pair pair;
  if (!pair.open()) {
    state.SkipWithError("could not open the pair");
    pair.close();
    return;
  }
  // Forking after open() gives both processes an authenticated pair. Each must then close the end
  // it does not use: a client socket left open in the child would keep the server end from seeing
  // the hangup.
  pid_t pid = fork();
  if (pid == 0) {
    kest_connection_close(pair.client);
    // Answer every call until the client goes away (at most 60 s).
    for (int i = 0; i < 60000 && kest_connection_get_is_connected(pair.server); i++) {
      kest_connection_read_write(pair.server, 1);
      // One read may bring in several messages, so the queue is emptied before waiting again.
      // Anything but a method call is dropped unanswered.
      for (KestMessage *m = kest_connection_pop_message(pair.server); m != nullptr;
           m = kest_connection_pop_message(pair.server)) {
        if (kest_message_get_type(m) == KEST_MESSAGE_TYPE_METHOD_CALL) {
          KestMessage *reply = kest_message_new_method_return(m);
          kest_connection_send(pair.server, reply, nullptr);
          kest_message_unref(reply);
        }
        kest_message_unref(m);
      }
    }
    // Skips the exit handlers and the stdio buffers inherited from the benchmark process, which
    // would otherwise be flushed twice.
    _exit(0);
  }
  Pair::close_one(&pair.server);
  for (auto _ : state) {
    KestMessage *call = kest_message_new_method_call(nullptr, "/org/example/Obj", "org.example.Iface", "Echo");
    KestMessage *reply = kest_connection_send_with_reply_and_block(pair.client, call, 10000, nullptr);
    if (reply == nullptr) {
      state.SkipWithError("no reply");
      kest_message_unref(call);
      // Leaves the loop rather than the function, so the child is still reaped below.
      break;
    }
    kest_message_unref(reply);
    kest_message_unref(call);
  }
  state.SetItemsProcessed(state.iterations());
  // Closing the client is what ends the child's loop, so it has to come before the wait.
  pair.close();
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; i++)
    usleep(10000);
  // Zero means the child is still running after 200 waits of 10 ms, about 2 s. If the loop above
  // already reaped it, this call returns -1 and no signal is sent to a stale pid.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BlockingCallRoundTrip);

}  // namespace
