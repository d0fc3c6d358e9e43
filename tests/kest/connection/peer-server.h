// The serving side of the peer-to-peer tests: a server that listens,
// keeps every peer, answers calls on a test object, a fallback and "/",
// counts the signals it receives, and stops once its peer has gone.  Plus
// the small helpers the calling side uses.
#ifndef KEST_TESTS_KEST_PEER_SERVER_H
#define KEST_TESTS_KEST_PEER_SERVER_H

#include <unistd.h>

#include <string>
#include <vector>

#include "kest/kest.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"
#include "tests/support/test-main-loop.h"

namespace kest_peer_test {

using kest_test::ScopedError;
using kest_test::TempDir;
using kest_test::TestMainLoop;

inline constexpr char kTestInterface[] = "org.kest.Test";
inline constexpr char kTestPath[] = "/org/kest/Test";
inline constexpr char kFallbackPath[] = "/org/kest/Fallback";
inline constexpr char kMachineId[] = "00112233445566778899aabbccddeeff";
inline constexpr int kCallTimeoutMs = 5000;

// ---------------------------------------------------------------------
// The serving side.

struct ServerState {
  TestMainLoop loop;
  std::vector<KestConnection *> connections;
  uint32_t signals_received = 0;
  bool peer_gone = false;
};

inline void send_and_release(KestConnection *connection, KestMessage *message) {
  if (message == nullptr)
    return;
  kest_connection_send(connection, message, nullptr);
  kest_message_unref(message);
}

inline KestHandlerResult serve_test_object(KestConnection *connection, KestMessage *message, void *data) {
  auto *state = static_cast<ServerState *>(data);
  if (kest_message_get_type(message) != KEST_MESSAGE_TYPE_METHOD_CALL ||
      !kest_message_has_interface(message, kTestInterface))
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;

  if (kest_message_has_member(message, "Echo")) {
    const char *text = nullptr;
    if (!kest_message_get_args(message, nullptr, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID))
      return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
    KestMessage *reply = kest_message_new_method_return(message);
    kest_message_append_args(reply, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID);
    send_and_release(connection, reply);
    return KEST_HANDLER_RESULT_HANDLED;
  }
  if (kest_message_has_member(message, "Fail")) {
    send_and_release(connection, kest_message_new_error(message, "org.kest.Test.Error.Custom", "failed on purpose"));
    return KEST_HANDLER_RESULT_HANDLED;
  }
  if (kest_message_has_member(message, "EmitSignals")) {
    int32_t n = 0;
    kest_message_get_args(message, nullptr, KEST_TYPE_INT32, &n, KEST_TYPE_INVALID);
    for (int32_t i = 0; i < n; ++i) {
      KestMessage *signal = kest_message_new_signal(kTestPath, kTestInterface, "Tick");
      kest_message_append_args(signal, KEST_TYPE_INT32, &i, KEST_TYPE_INVALID);
      send_and_release(connection, signal);
    }
    send_and_release(connection, kest_message_new_method_return(message));
    return KEST_HANDLER_RESULT_HANDLED;
  }
  if (kest_message_has_member(message, "ReadFd")) {
    // Answers with what the descriptor passed in gives to read.
    int fd = -1;
    if (!kest_message_get_args(message, nullptr, KEST_TYPE_UNIX_FD, &fd, KEST_TYPE_INVALID))
      return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
    char buffer[64] = {0};
    ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
    close(fd);
    const char *text = n > 0 ? buffer : "";
    KestMessage *reply = kest_message_new_method_return(message);
    kest_message_append_args(reply, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID);
    send_and_release(connection, reply);
    return KEST_HANDLER_RESULT_HANDLED;
  }
  if (kest_message_has_member(message, "Ignore"))
    return KEST_HANDLER_RESULT_HANDLED;  // and never answers
  if (kest_message_has_member(message, "SignalCount")) {
    KestMessage *reply = kest_message_new_method_return(message);
    kest_message_append_args(reply, KEST_TYPE_UINT32, &state->signals_received, KEST_TYPE_INVALID);
    send_and_release(connection, reply);
    return KEST_HANDLER_RESULT_HANDLED;
  }
  return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
}

inline KestHandlerResult serve_fallback(KestConnection *connection, KestMessage *message, void *) {
  if (!kest_message_is_method_call(message, kTestInterface, "WhoAmI"))
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  KestMessage *reply = kest_message_new_method_return(message);
  const char *path = kest_message_get_path(message);
  kest_message_append_args(reply, KEST_TYPE_STRING, &path, KEST_TYPE_INVALID);
  send_and_release(connection, reply);
  return KEST_HANDLER_RESULT_HANDLED;
}

inline KestHandlerResult decline(KestConnection *, KestMessage *, void *) { return KEST_HANDLER_RESULT_NOT_YET_HANDLED; }

inline KestHandlerResult count_signals(KestConnection *, KestMessage *message, void *data) {
  auto *state = static_cast<ServerState *>(data);
  if (kest_message_is_signal(message, "org.ostrel.Kest.Local", "Disconnected")) {
    state->peer_gone = true;
    return KEST_HANDLER_RESULT_HANDLED;
  }
  if (kest_message_is_signal(message, kTestInterface, "Note")) {
    state->signals_received += 1;
    return KEST_HANDLER_RESULT_HANDLED;
  }
  return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
}

inline const KestObjectPathVTable test_object_vtable = {nullptr, serve_test_object, nullptr, nullptr, nullptr, nullptr};
inline const KestObjectPathVTable fallback_vtable = {nullptr, serve_fallback, nullptr, nullptr, nullptr, nullptr};
inline const KestObjectPathVTable root_vtable = {nullptr, decline, nullptr, nullptr, nullptr, nullptr};

inline void on_new_connection(KestServer *, KestConnection *connection, void *data) {
  auto *state = static_cast<ServerState *>(data);
  kest_connection_ref(connection);
  state->connections.push_back(connection);
  kest_connection_add_filter(connection, count_signals, state, nullptr);
  kest_connection_register_object_path(connection, kTestPath, &test_object_vtable, state);
  kest_connection_register_fallback(connection, kFallbackPath, &fallback_vtable, state);
  // "/" as a plain object: paths nobody registered are unknown objects.
  kest_connection_register_object_path(connection, "/", &root_vtable, state);
  state->loop.attach(connection);
}

// Listens on address, reports the server's address through report_fd
// (empty on failure), then serves until the first peer has gone or
// max_ms have passed.  Returns 0 when the peer left in time.
inline int serve(const std::string &address, int report_fd, int max_ms) {
  ServerState state;
  KestError error = KEST_ERROR_INIT;
  KestServer *server = kest_server_listen(address.c_str(), &error);
  if (server == nullptr) {
    kest_test::write_text(report_fd, std::string("!") + (error.message != nullptr ? error.message : "?"));
    close(report_fd);
    kest_error_free(&error);
    return 2;
  }
  char *listening = kest_server_get_address(server);
  kest_test::write_text(report_fd, listening);
  kest_free(listening);
  close(report_fd);

  kest_server_set_new_connection_function(server, on_new_connection, &state, nullptr);
  state.loop.attach(server);
  bool done = state.loop.run_until([&] { return state.peer_gone; }, max_ms);

  state.loop.detach(server);
  kest_server_disconnect(server);
  kest_server_unref(server);
  for (KestConnection *connection : state.connections) {
    state.loop.detach(connection);
    kest_connection_close(connection);
    kest_connection_unref(connection);
  }
  return done ? 0 : 3;
}

// ---------------------------------------------------------------------
// Helpers of the calling side.

KestMessage *call(const char *path, const char *interface, const char *member) {
  return kest_message_new_method_call(nullptr, path, interface, member);
}

// Sends and waits; the reply (or null with *error set).
KestMessage *call_and_block(KestConnection *connection, KestMessage *message, KestError *error) {
  KestMessage *reply = kest_connection_send_with_reply_and_block(connection, message, kCallTimeoutMs, error);
  kest_message_unref(message);
  return reply;
}

inline std::string string_arg(KestMessage *message) {
  const char *text = nullptr;
  if (!kest_message_get_args(message, nullptr, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID))
    return "<no string>";
  return text;
}

}  // namespace kest_peer_test

#endif
