// Routing cost per message inside the daemon: one signal from a
// registered client, addressed to another, with some listeners whose match
// rules do not select it, or broadcast to listeners whose rules do.  The
// recipients' clients read everything each round (part of the measured
// time), so queues stay short.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bus/core/connections.h"
#include "bus/core/bus-context.h"
#include "bus/core/context.h"
#include "bus/routing/dispatch.h"
#include "bus/match/match-rule.h"
#include "bus/match/matchmaker.h"
#include "bus/policy/policy.h"
#include "bus/names/registry.h"
#include "bus/core/transaction.h"
#include "kest/connection/connection.h"
#include "kest/kest-message.h"
#include "kest/loop/main-loop.h"
#include "kest/transport/socket-transport.h"
#include "kest/foundation/string-buffer.h"
#include "kest/transport/transport.h"

namespace {

// Runs a bus context and its clients in one process, joined by socket pairs, and times
// bus_dispatch together with the recipients' reading. Bus sets up the context, policy and
// registry, then takes each client through authentication, naming and registration before any
// message is routed. The clients get their roles by index: 0 sends, 1 is the addressee, and those
// from 2 on are listeners with one match rule each. Each round, route hands a new signal to
// bus_dispatch and then calls drain.
struct Client {
  KestConnection *client = nullptr;
  KestConnection *server = nullptr;
  std::string name;
};

// A guid makes this the server end; without one it is the client end and gets the address, so
// exactly one of the two pointers passed on is non-null. The caller has to close and release the
// result.
KestConnection *for_socket(int fd, const char *guid) {
  KestString guid_string;
  KestString address;
  _kest_string_init_const(&guid_string, guid != nullptr ? guid : "");
  _kest_string_init_const(&address, "unix:path=/nonexistent/bench");
  KestTransport *transport =
      _kest_transport_new_for_socket(fd, guid != nullptr ? &guid_string : nullptr, guid != nullptr ? nullptr : &address);
  KestConnection *connection = _kest_connection_new_for_transport(transport);
  _kest_transport_unref(transport);
  return connection;
}

class Bus {
 public:
  explicit Bus(int n_clients) {
    // The braces zero the limits not set below. The others leave ample room: the largest run has
    // 100 listeners plus 2, so 102 connections against 1000 allowed.
    BusLimits limits{};
    limits.max_incoming_bytes = limits.max_outgoing_bytes = 1 << 27;
    limits.max_incoming_unix_fds = limits.max_outgoing_unix_fds = 64;
    limits.max_message_size = 1 << 25;
    limits.max_message_unix_fds = 16;
    limits.activation_timeout = limits.auth_timeout = limits.reply_timeout = 60000;
    limits.max_completed_connections = limits.max_incomplete_connections = limits.max_connections_per_user = 1000;
    limits.max_pending_activations = limits.max_services_per_connection = 1000;
    limits.max_match_rules_per_connection = limits.max_replies_per_connection = 1000;
    context = bus_context_new_with_limits(&limits);
    for (BusPolicyRuleType type : {BUS_POLICY_RULE_SEND, BUS_POLICY_RULE_RECEIVE, BUS_POLICY_RULE_OWN}) {
      BusPolicyRule *rule = bus_policy_rule_new(type, true);
      bus_policy_append_default_rule(bus_context_get_policy(context), rule);
      bus_policy_rule_unref(rule);
    }
    context_registry = bus_registry_new(context);
    // add_client reads context->registry, so this must be set before the first client is added.
    context->registry = context_registry;
    bus_dispatch_install_hooks(context);
    for (int i = 0; i < n_clients; i++)
      clients.push_back(add_client());
  }

  ~Bus() {
    bus_context_unref(context);
    for (Client &c : clients) {
      for (KestConnection *connection : {c.client, c.server}) {
        kest_connection_close(connection);
        kest_connection_unref(connection);
      }
    }
    bus_registry_unref(context_registry);
  }

  void add_rule(const Client &c, const char *text) {
    BusMatchRule *rule = bus_match_rule_parse(c.server, text, nullptr);
    bus_matchmaker_add_rule(bus_context_get_matchmaker(context), rule);
    bus_match_rule_unref(rule);
  }

  // Reads everything that reached clients [first, last).
  void drain(size_t first, size_t last) {
    // The daemon's loop gets a pass first, so that the server ends can write out queued messages
    // before the clients look for them.
    _kest_loop_iterate(bus_context_get_loop(context), false);
    for (size_t i = first; i < last; i++) {
      Client &c = clients[i];
      kest_connection_read_write(c.client, 0);
      while (KestMessage *m = kest_connection_pop_message(c.client))
        kest_message_unref(m);
    }
  }

  BusContext *context = nullptr;
  BusRegistry *context_registry = nullptr;
  std::vector<Client> clients;

 private:
  Client add_client() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv);
    Client c;
    c.client = for_socket(sv[0], nullptr);
    c.server = for_socket(sv[1], "0123456789abcdef0123456789abcdef");
    bus_connections_setup_connection(bus_context_get_connections(context), c.server);
    while (!kest_connection_get_is_authenticated(c.client) || !kest_connection_get_is_authenticated(c.server)) {
      _kest_loop_iterate(bus_context_get_loop(context), false);
      kest_connection_read_write(c.client, 1);
    }
    KestString name;
    _kest_string_init(&name);
    create_unique_client_name(context, context->registry, &name);
    c.name = _kest_string_get_const_data(&name);
    bus_connection_complete(c.server, c.name.c_str(), nullptr);
    BusTransaction *t = bus_transaction_new(context);
    bus_registry_ensure(context->registry, c.name.c_str(), c.server, 0, t, nullptr);
    bus_transaction_execute_and_free(t);
    _kest_string_free(&name);
    return c;
  }
};

void route(benchmark::State &state, bool broadcast) {
  int n_listeners = int(state.range(0));
  Bus bus(n_listeners + 2);
  // With an argument of 10 there are 12 clients, and 2 to 11 get a rule. The signal's member is
  // Tick, so rules for Other are checked but do not match.
  for (int i = 2; i < n_listeners + 2; i++)
    bus.add_rule(bus.clients[i], broadcast ? "type='signal',member='Tick'" : "type='signal',member='Other'");
  uint32_t serial = 1;
  for (auto _ : state) {
    KestMessage *m = kest_message_new_signal("/org/example/Bench", "org.example.Bench", "Tick");
    if (!broadcast)
      kest_message_set_destination(m, bus.clients[1].name.c_str());
    kest_message_set_serial(m, serial++);
    // Called directly with the sender's server end, so the sender's own socket write is not part
    // of the measured time.
    bus_dispatch(bus.clients[0].server, m);
    kest_message_unref(m);
    // Only the clients that receive something need reading.
    if (broadcast)
      bus.drain(2, bus.clients.size());
    else
      bus.drain(1, 2);
  }
  // One item is one signal, however many listeners receive it: a broadcast to 100 still counts as
  // 1.
  state.SetItemsProcessed(state.iterations());
}

void BM_RouteAddressedSignal(benchmark::State &state) { route(state, false); }
void BM_RouteBroadcastSignal(benchmark::State &state) { route(state, true); }

BENCHMARK(BM_RouteAddressedSignal)->Arg(0)->Arg(10)->Arg(100);
BENCHMARK(BM_RouteBroadcastSignal)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
