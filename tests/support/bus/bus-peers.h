// A bus context with real connections for the daemon's tests: each peer is
// a client connection and the daemon's end of it, taken into the context's
// connection set as a server would hand it over.  The daemon ends run on
// the context's main loop; the clients are driven by the fixture.
#ifndef KEST_TESTS_BUS_BUS_PEERS_H
#define KEST_TESTS_BUS_BUS_PEERS_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/core/connections.h"
#include "bus/core/bus-context.h"
#include "bus/core/context.h"
#include "kest/kest-connection-handlers.h"
#include "kest/kest-connection.h"
#include "kest/kest-message.h"
#include "kest/loop/main-loop.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/bus-client.h"
#include "tests/support/connection-pair.h"
#include "tests/support/scoped.h"

namespace bus_test {

// Limits high enough that nothing but the limit under test gets in the way.
inline BusLimits generous_limits() {
  BusLimits limits{};
  limits.max_incoming_bytes = 1 << 27;
  limits.max_incoming_unix_fds = 64;
  limits.max_outgoing_bytes = 1 << 27;
  limits.max_outgoing_unix_fds = 64;
  limits.max_message_size = 1 << 25;
  limits.max_message_unix_fds = 16;
  limits.activation_timeout = 25000;
  limits.auth_timeout = 60000;
  limits.reply_timeout = 60000;
  limits.max_completed_connections = 100;
  limits.max_incomplete_connections = 100;
  limits.max_connections_per_user = 100;
  limits.max_pending_activations = 100;
  limits.max_services_per_connection = 100;
  limits.max_match_rules_per_connection = 100;
  limits.max_replies_per_connection = 100;
  return limits;
}

// Stands in for message routing, which installs the daemon's filter on
// every connection it is told about; this one only acts on a connection's
// own notice that its peer is gone, as routing does.
inline KestHandlerResult routing_filter(KestConnection *connection, KestMessage *message, void *) {
  if (kest_message_is_signal(message, "org.ostrel.Kest.Local", "Disconnected")) {
    bus_connection_disconnected(connection);
    return KEST_HANDLER_RESULT_HANDLED;
  }
  return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
}

inline BusContextHooks routing_hooks() {
  BusContextHooks hooks{};
  hooks.dispatch_add_connection = [](KestConnection *connection) -> bool {
    return kest_connection_add_filter(connection, routing_filter, nullptr, nullptr);
  };
  hooks.dispatch_remove_connection = [](KestConnection *connection) {
    kest_connection_remove_filter(connection, routing_filter, nullptr);
  };
  return hooks;
}

struct Peer {
  KestConnection *client = nullptr;
  KestConnection *server = nullptr;  // the daemon's end; the test holds a reference too
  std::string name;                  // the unique name, once active
};

class BusPeersTest : public ::testing::Test {
 protected:
  BusLimits limits = generous_limits();
  BusContext *context = nullptr;
  std::vector<std::unique_ptr<Peer>> peers;

  // Call from the test body after changing `limits`.  Installs the
  // routing stand-in; tests that need more hooks start from routing_hooks().
  void make_context() {
    context = bus_context_new_with_limits(&limits);
    ASSERT_NE(context, nullptr);
    BusContextHooks hooks = routing_hooks();
    bus_context_set_hooks(context, &hooks);
  }

  void TearDown() override {
    if (context != nullptr)
      bus_context_unref(context);
    context = nullptr;
    for (auto &peer : peers) {
      kest_test::close_connection(&peer->client);
      if (peer->server != nullptr) {
        kest_connection_close(peer->server);
        kest_connection_unref(peer->server);
      }
    }
    peers.clear();
  }

  BusConnections *set() { return bus_context_get_connections(context); }
  KestLoop *loop() { return bus_context_get_loop(context); }

  // A new connection handed to the connection set, not yet authenticated.
  Peer *accept_peer() {
    kest_test::ConnectionPair pair;
    if (!kest_test::make_connection_pair(&pair))
      return nullptr;
    auto peer = std::make_unique<Peer>();
    peer->client = pair.client;
    peer->server = pair.server;
    if (!bus_connections_setup_connection(set(), peer->server)) {
      ADD_FAILURE() << "setting the connection up failed";
      kest_test::close_pair(&pair);
      return nullptr;
    }
    peers.push_back(std::move(peer));
    return peers.back().get();
  }

  // Runs the main loop and every client until done() holds; false after
  // timeout_milliseconds.
  bool run_until(const std::function<bool()> &done, int timeout_milliseconds = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_milliseconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      _kest_loop_iterate(loop(), false);
      for (auto &peer : peers) {
        if (peer->client != nullptr && kest_connection_get_is_connected(peer->client))
          kest_connection_read_write(peer->client, 1);
      }
    }
    return true;
  }

  bool authenticate(Peer *peer) {
    return run_until([peer] {
      return kest_connection_get_is_authenticated(peer->client) && kest_connection_get_is_authenticated(peer->server);
    });
  }

  // Accepted, authenticated and registered under the next unique name.
  Peer *active_peer() {
    Peer *peer = accept_peer();
    if (peer == nullptr || !authenticate(peer)) {
      ADD_FAILURE() << "the peer did not authenticate";
      return nullptr;
    }
    kest_test::ScopedString name;
    kest_test::ScopedError error;
    if (!create_unique_client_name(nullptr, nullptr, name.get()) ||
        !bus_connection_complete(peer->server, _kest_string_get_const_data(name.get()), &error)) {
      ADD_FAILURE() << "completing failed: " << error.message();
      return nullptr;
    }
    peer->name = name.text();
    return peer;
  }

  // The next message the client received (the caller unrefs it), or null
  // after timeout_milliseconds.
  KestMessage *receive(Peer *peer, int timeout_milliseconds = 5000) {
    KestMessage *message = nullptr;
    run_until(
        [&] {
          message = kest_connection_pop_message(peer->client);
          return message != nullptr;
        },
        timeout_milliseconds);
    return message;
  }

  // Whether the daemon has processed the disconnection of the peer's end.
  bool gone(Peer *peer) { return bus_connection_get_data(peer->server) == nullptr; }

  // The client goes away; the main loop dispatches the daemon's end, whose
  // "Disconnected" notice makes the daemon drop it.
  bool disconnect(Peer *peer) {
    kest_test::close_connection(&peer->client);
    return run_until([this, peer] { return gone(peer); });
  }
};

// Owns a message reference.
using MessageRef = kest_test::MessagePtr;

inline KestMessage *new_signal(const char *member) {
  return kest_message_new_signal("/org/example/Test", "org.example.Test", member);
}

inline KestMessage *new_call(const char *member) {
  return kest_message_new_method_call("org.example.Callee", "/org/example/Test", "org.example.Test", member);
}

inline std::string member_of(KestMessage *message) {
  const char *member = message != nullptr ? kest_message_get_member(message) : nullptr;
  return member != nullptr ? member : "";
}

}  // namespace bus_test

#endif
