// A bus with its routing, driver and registry wired together, and client
// peers that talk to it over real connections: each client sends bytes
// that the daemon's end reads, routes and answers through the main loop.
#ifndef KEST_TESTS_BUS_DAEMON_FIXTURE_H
#define KEST_TESTS_BUS_DAEMON_FIXTURE_H

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "bus/activation/activation.h"
#include "bus/routing/dispatch.h"
#include "bus/driver/driver.h"
#include "bus/policy/policy.h"
#include "bus/names/registry.h"
#include "kest/kest-message-args.h"
#include "kest/kest-protocol.h"
#include "tests/support/bus/bus-peers.h"

namespace bus_test {

// A message as a line of text: "return s:... u:...", "error NAME: text",
// "signal MEMBER s:...", "call MEMBER"; the string, uint32 and boolean
// arguments are listed.
inline std::string describe(KestMessage *message) {
  if (message == nullptr)
    return "(nothing)";
  std::string text;
  switch (kest_message_get_type(message)) {
    case KEST_MESSAGE_TYPE_METHOD_RETURN:
      text = "return";
      break;
    case KEST_MESSAGE_TYPE_ERROR:
      text = std::string("error ") + kest_message_get_error_name(message);
      break;
    case KEST_MESSAGE_TYPE_SIGNAL:
      text = "signal " + member_of(message);
      break;
    default:
      text = "call " + member_of(message);
      break;
  }
  KestMessageIter iter;
  if (!kest_message_iter_init(message, &iter))
    return text;
  do {
    int type = kest_message_iter_get_arg_type(&iter);
    if (type == KEST_TYPE_STRING) {
      const char *s;
      kest_message_iter_get_basic(&iter, &s);
      text += kest_message_get_type(message) == KEST_MESSAGE_TYPE_ERROR ? std::string(": ") + s : " " + std::string(s);
    } else if (type == KEST_TYPE_UINT32) {
      uint32_t u;
      kest_message_iter_get_basic(&iter, &u);
      text += " " + std::to_string(u);
    } else if (type == KEST_TYPE_BOOLEAN) {
      kest_bool_t b;
      kest_message_iter_get_basic(&iter, &b);
      text += b ? " true" : " false";
    } else if (type == KEST_TYPE_ARRAY && kest_message_iter_get_element_type(&iter) == KEST_TYPE_STRING) {
      KestMessageIter sub;
      kest_message_iter_recurse(&iter, &sub);
      text += " [";
      bool first = true;
      while (kest_message_iter_get_arg_type(&sub) == KEST_TYPE_STRING) {
        const char *s;
        kest_message_iter_get_basic(&sub, &s);
        text += (first ? "" : ",") + std::string(s);
        first = false;
        kest_message_iter_next(&sub);
      }
      text += "]";
    }
  } while (kest_message_iter_next(&iter));
  return text;
}

inline KestMessage *bus_call(const char *member, const char *interface = BUS_DRIVER_INTERFACE) {
  return kest_message_new_method_call(BUS_SERVICE_NAME, BUS_DRIVER_PATH, interface, member);
}

inline KestMessage *bus_call_s(const char *member, const char *arg) {
  KestMessage *m = bus_call(member);
  kest_message_append_args(m, KEST_TYPE_STRING, &arg, KEST_TYPE_INVALID);
  return m;
}

class DaemonTest : public BusPeersTest {
 protected:
  BusRegistry *registry = nullptr;
  BusActivation *activation = nullptr;
  std::map<Peer *, std::deque<KestMessage *>> inbox;

  // A context whose policy lets everything be sent, received and owned
  // (unless allow_all is false: then the test adds its own rules before
  // calling finish_start).
  void start(bool allow_all = true) {
    make_context();
    if (allow_all) {
      add_rule(BUS_POLICY_RULE_SEND, true);
      // Eavesdropping too.
      add_rule(BUS_POLICY_RULE_RECEIVE, true)->d.receive.eavesdrop = 1;
      add_rule(BUS_POLICY_RULE_OWN, true);
    }
    registry = bus_registry_new(context);
    ASSERT_NE(registry, nullptr);
    context->registry = registry;
    bus_dispatch_install_hooks(context);
  }

  // Appends a rule to the default policy, for connections that register
  // afterwards; returns it (owned by the policy) so the caller may narrow
  // it.
  BusPolicyRule *add_rule(BusPolicyRuleType type, bool allow) {
    BusPolicyRule *rule = bus_policy_rule_new(type, allow);
    EXPECT_TRUE(bus_policy_append_default_rule(bus_context_get_policy(context), rule));
    bus_policy_rule_unref(rule);
    return rule;
  }

  // Activation with no service directories.
  void add_activation() {
    KestString address;
    ASSERT_TRUE(_kest_string_init(&address));
    ASSERT_TRUE(_kest_string_append(&address, "unix:path=/nonexistent"));
    KestList *directories = nullptr;
    kest_test::ScopedError error;
    activation = bus_activation_new(context, &address, &directories, &error);
    _kest_string_free(&address);
    ASSERT_NE(activation, nullptr) << error.message();
    context->activation = activation;
  }

  void TearDown() override {
    for (auto &entry : inbox)
      for (KestMessage *m : entry.second)
        kest_message_unref(m);
    inbox.clear();
    BusPeersTest::TearDown();
    if (activation != nullptr)
      bus_activation_unref(activation);
    if (registry != nullptr) {
      EXPECT_EQ(_kest_hash_table_get_n_entries(registry->service_hash), 0);
      bus_registry_unref(registry);
    }
  }

  // Sends a message from the peer's client; returns its serial.
  uint32_t send(Peer *peer, KestMessage *message) {
    uint32_t serial = 0;
    EXPECT_TRUE(kest_connection_send(peer->client, message, &serial));
    kest_message_unref(message);
    return serial;
  }

  // The next message the peer's client receives (the caller unrefs it).
  KestMessage *next(Peer *peer, int timeout_milliseconds = 5000) {
    auto &queue = inbox[peer];
    if (!queue.empty()) {
      KestMessage *m = queue.front();
      queue.pop_front();
      return m;
    }
    return receive(peer, timeout_milliseconds);
  }

  std::string next_text(Peer *peer) {
    KestMessage *m = next(peer);
    std::string text = describe(m);
    if (m != nullptr)
      kest_message_unref(m);
    return text;
  }

  // The reply to the call with this serial; whatever arrives before it is
  // kept for next().
  KestMessage *reply_to(Peer *peer, uint32_t serial) {
    std::deque<KestMessage *> &queue = inbox[peer];
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (kest_message_get_reply_serial(*it) == serial) {
        KestMessage *m = *it;
        queue.erase(it);
        return m;
      }
    }
    for (;;) {
      KestMessage *m = receive(peer);
      if (m == nullptr || kest_message_get_reply_serial(m) == serial)
        return m;
      queue.push_back(m);
    }
  }

  // Sends the call and describes its reply.
  std::string ask(Peer *peer, KestMessage *call) {
    KestMessage *reply = reply_to(peer, send(peer, call));
    std::string text = describe(reply);
    if (reply != nullptr)
      kest_message_unref(reply);
    return text;
  }

  // Everything the peer received before the answer to a GetId call it
  // sends now, that is everything the daemon sent it for messages it
  // routed before.
  std::vector<std::string> drain(Peer *peer) {
    KestMessage *reply = reply_to(peer, send(peer, bus_call("GetId")));
    EXPECT_NE(reply, nullptr) << "no answer to GetId";
    if (reply != nullptr)
      kest_message_unref(reply);
    std::vector<std::string> texts;
    for (KestMessage *m : inbox[peer]) {
      texts.push_back(describe(m));
      kest_message_unref(m);
    }
    inbox[peer].clear();
    return texts;
  }

  // Accepted, authenticated and registered with Hello; the Hello reply and
  // NameAcquired are consumed.
  Peer *hello_peer() {
    Peer *peer = accept_peer();
    if (peer == nullptr || !authenticate(peer)) {
      ADD_FAILURE() << "the peer did not authenticate";
      return nullptr;
    }
    KestMessage *reply = reply_to(peer, send(peer, bus_call("Hello")));
    if (reply == nullptr || kest_message_get_type(reply) != KEST_MESSAGE_TYPE_METHOD_RETURN) {
      ADD_FAILURE() << "Hello failed: " << describe(reply);
      if (reply != nullptr)
        kest_message_unref(reply);
      return nullptr;
    }
    const char *name = nullptr;
    kest_message_get_args(reply, nullptr, KEST_TYPE_STRING, &name, KEST_TYPE_INVALID);
    peer->name = name;
    kest_message_unref(reply);
    EXPECT_EQ(next_text(peer), "signal NameAcquired " + peer->name);
    return peer;
  }
};

}  // namespace bus_test

#endif
