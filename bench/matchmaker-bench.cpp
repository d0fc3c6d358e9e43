// Collecting the recipients of a message from the match rule store.
//
// BM_CollectMixed: 2000 connections with 10 rules each, over a mix of
// message types, interfaces, members, senders and arguments, and a mix of
// messages (broadcast signals, name-owner signals, calls and replies with a
// destination); the time is per message, for the whole mix and per kind.
// Two rules per connection follow the name-owner signal, so each such
// signal meets 4000 rules.
//
// BM_CollectRulesPerInterface: the same store plus N rules on the one
// interface the probe signal uses (N = 10, 100, 1000), of which one
// matches: how the cost grows with the size of the list a message meets.
//
// BM_CollectFewMatching: C connections (10 or 2000) with 10 rules each,
// every one constraining type and interface, and a signal whose type and
// interface only two rules have.  The store is
// filed by type and interface, so the two should cost about the same.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bus/match/match-rule.h"
#include "bus/match/matchmaker.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/list.h"

namespace {

struct Connection {
  std::string name;
  int stamp = 0;
};

// The connection set and registry, as small as the store needs them.
class Bus {
 public:
  Bus() {
    owners_ = _kest_hash_table_new(KEST_HASH_STRING, nullptr, nullptr);
    hooks_.get_name = [](KestConnection *c, void *) -> const char * {
      return reinterpret_cast<Connection *>(c)->name.c_str();
    };
    hooks_.get_primary_owner = [](const char *name, void *data) {
      return static_cast<KestConnection *>(_kest_hash_table_lookup_string(static_cast<Bus *>(data)->owners_, name));
    };
    hooks_.increment_stamp = [](BusConnections *, void *data) { static_cast<Bus *>(data)->stamp_++; };
    hooks_.mark_stamp = [](KestConnection *c, void *data) {
      Connection *conn = reinterpret_cast<Connection *>(c);
      int stamp = static_cast<Bus *>(data)->stamp_;
      if (conn->stamp == stamp)
        return false;
      conn->stamp = stamp;
      return true;
    };
    hooks_.data = this;
    matchmaker_ = bus_matchmaker_new();
    bus_matchmaker_set_hooks(matchmaker_, &hooks_);
  }
  ~Bus() {
    bus_matchmaker_unref(matchmaker_);
    _kest_hash_table_unref(owners_);
  }

  Connection *connect() {
    connections_.push_back(std::make_unique<Connection>());
    Connection *c = connections_.back().get();
    c->name = ":1." + std::to_string(connections_.size());
    own(c->name, c);
    return c;
  }
  void own(const std::string &name, Connection *c) {
    names_.push_back(std::make_unique<std::string>(name));
    _kest_hash_table_insert_string(owners_, names_.back()->data(), c);
  }
  void add(Connection *owner, const std::string &text) {
    BusMatchRule *rule = bus_match_rule_parse(reinterpret_cast<KestConnection *>(owner), text.c_str(), nullptr);
    if (rule == nullptr || !bus_matchmaker_add_rule(matchmaker_, rule)) {
      fprintf(stderr, "cannot add %s\n", text.c_str());
      abort();
    }
    bus_match_rule_unref(rule);
  }
  Connection *connection(size_t i) { return connections_[i].get(); }
  size_t size() const { return connections_.size(); }

  int collect(KestConnection *sender, KestConnection *addressed, KestMessage *message) {
    KestList *recipients = nullptr;
    if (!bus_matchmaker_get_recipients(matchmaker_, nullptr, sender, addressed, message, &recipients))
      abort();
    int n = _kest_list_get_length(&recipients);
    _kest_list_clear(&recipients);
    return n;
  }

 private:
  BusMatchmakerHooks hooks_ = {};
  BusMatchmaker *matchmaker_ = nullptr;
  KestHashTable *owners_ = nullptr;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<std::string>> names_;
  int stamp_ = 0;
};

constexpr int kInterfaces = 200;
constexpr int kServices = 100;

std::string iface(int i) { return "org.example.Iface" + std::to_string(i); }
std::string service(int i) { return "org.example.Service" + std::to_string(i); }

// Ten rules of the kinds clients register: signals of an interface, of one
// member, from one service, name-owner changes of one name, replies and
// errors; now and then a rule without type or interface, or an
// eavesdropper.
void add_typical_rules(Bus &bus, Connection *c, std::mt19937 &random, int n_interfaces, bool wildcards) {
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int k = 0; k < 10; k++) {
    std::string text;
    switch (k) {
      case 0:
      case 1:
        text = "type='signal',interface='" + iface(pick(n_interfaces)) + "'";
        break;
      case 2:
      case 3:
        text = "type='signal',interface='" + iface(pick(n_interfaces)) + "',member='Changed" +
               std::to_string(pick(8)) + "'";
        break;
      case 4:
        text = "type='signal',sender='" + service(pick(kServices)) + "',interface='" + iface(pick(n_interfaces)) +
               "',path='/org/example/Object" + std::to_string(pick(16)) + "'";
        break;
      case 5:
      case 6:
        text = "type='signal',sender='org.ostrel.Kest',interface='org.ostrel.Kest',member='NameOwnerChanged',"
               "arg0='" + service(pick(kServices)) + "'";
        break;
      case 7:
        text = "type='signal',interface='" + iface(pick(n_interfaces)) + "',path_namespace='/org/example'";
        break;
      case 8:
        text = pick(2) ? "type='method_return',interface='" + iface(pick(n_interfaces)) + "'"
                       : "type='error',interface='" + iface(pick(n_interfaces)) + "'";
        break;
      case 9:
        if (pick(100) == 0 && wildcards)
          text = "member='Changed" + std::to_string(pick(8)) + "'";
        else if (pick(100) == 0)
          text = "type='method_call',eavesdrop='true',interface='" + iface(pick(n_interfaces)) + "'";
        else
          text = "type='signal',interface='" + iface(pick(n_interfaces)) + "',arg0path='/org/example/'";
        break;
    }
    bus.add(c, text);
  }
}

struct MessageDeleter {
  void operator()(KestMessage *m) const { kest_message_unref(m); }
};
using MessagePtr = std::unique_ptr<KestMessage, MessageDeleter>;

struct Probe {
  MessagePtr message;
  KestConnection *sender;
  KestConnection *addressed;
};

MessagePtr signal(const std::string &path, const std::string &interface, const std::string &member,
                  const char *arg0 = nullptr) {
  MessagePtr m(kest_message_new_signal(path.c_str(), interface.c_str(), member.c_str()));
  if (arg0 != nullptr) {
    KestMessageIter iter;
    kest_message_iter_init_append(m.get(), &iter);
    const char *args[3] = {arg0, "", ":1.5"};
    for (const char *a : args)
      kest_message_iter_append_basic(&iter, KEST_TYPE_STRING, &a);
  }
  return m;
}

void fill_store(Bus &bus, int n_connections, int n_interfaces, bool wildcards = true) {
  std::mt19937 random(4711);
  for (int i = 0; i < n_connections; i++)
    add_typical_rules(bus, bus.connect(), random, n_interfaces, wildcards);
  for (int s = 0; s < kServices; s++)
    bus.own(service(s), bus.connection(static_cast<size_t>(s) % bus.size()));
}

// A mix of what a bus carries: broadcast signals, name-owner signals from
// the bus, method calls and replies addressed to a connection.
std::vector<Probe> mixed_messages(Bus &bus) {
  std::mt19937 random(99);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::vector<Probe> probes;
  for (int i = 0; i < 64; i++) {
    KestConnection *sender = reinterpret_cast<KestConnection *>(bus.connection(static_cast<size_t>(pick(kServices))));
    KestConnection *other = reinterpret_cast<KestConnection *>(bus.connection(static_cast<size_t>(pick(100))));
    switch (i % 4) {
      case 0:
      case 1:
        probes.push_back({signal("/org/example/Object" + std::to_string(pick(16)), iface(pick(kInterfaces)),
                                 "Changed" + std::to_string(pick(8)), "/org/example/x"),
                          sender, nullptr});
        break;
      case 2: {
        std::string name = service(pick(kServices));
        probes.push_back({signal("/org/ostrel/Kest", "org.ostrel.Kest", "NameOwnerChanged", name.c_str()), nullptr,
                          nullptr});
        break;
      }
      case 3: {
        MessagePtr m(i % 8 == 3 ? kest_message_new_method_call(":1.9", "/org/example/Object1",
                                                               iface(pick(kInterfaces)).c_str(), "Get")
                                : kest_message_new(KEST_MESSAGE_TYPE_METHOD_RETURN));
        kest_message_set_destination(m.get(), ":1.9");
        probes.push_back({std::move(m), sender, other});
        break;
      }
    }
  }
  return probes;
}

// Argument: which messages of the mix to send (0 all, 1 broadcast signals,
// 2 name-owner signals from the bus, 3 calls and replies to a connection).
void BM_CollectMixed(benchmark::State &state) {
  Bus bus;
  fill_store(bus, 2000, kInterfaces);
  std::vector<Probe> probes;
  int kind = static_cast<int>(state.range(0));
  int i_probe = 0;
  for (Probe &p : mixed_messages(bus)) {
    int k = i_probe++ % 4;
    int probe_kind = k < 2 ? 1 : k == 2 ? 2 : 3;
    if (kind == 0 || kind == probe_kind)
      probes.push_back(std::move(p));
  }
  size_t i = 0;
  long recipients = 0;
  for (auto _ : state) {
    Probe &p = probes[i++ % probes.size()];
    recipients += bus.collect(p.sender, p.addressed, p.message.get());
  }
  state.counters["recipients_per_msg"] =
      benchmark::Counter(static_cast<double>(recipients) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollectMixed)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_CollectRulesPerInterface(benchmark::State &state) {
  Bus bus;
  fill_store(bus, 2000, kInterfaces);
  int n = static_cast<int>(state.range(0));
  for (int j = 0; j < n; j++)
    bus.add(bus.connection(static_cast<size_t>(j) % bus.size()),
            "type='signal',interface='org.example.Hot',member='M" + std::to_string(j) + "'");
  MessagePtr message = signal("/org/example/Object1", "org.example.Hot", "M0");
  KestConnection *sender = reinterpret_cast<KestConnection *>(bus.connection(1));
  for (auto _ : state)
    benchmark::DoNotOptimize(bus.collect(sender, nullptr, message.get()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollectRulesPerInterface)->Arg(10)->Arg(100)->Arg(1000);

void BM_CollectFewMatching(benchmark::State &state) {
  Bus bus;
  int n_connections = static_cast<int>(state.range(0));
  // With few clients there are few interfaces in use too.  No rule leaves
  // type or interface open here: such rules are candidates for every
  // message and would be more than "few".
  fill_store(bus, n_connections, n_connections < 100 ? 20 : kInterfaces, false);
  bus.add(bus.connection(0), "type='signal',interface='org.example.Rare'");
  bus.add(bus.connection(1), "type='signal',interface='org.example.Rare',member='Other'");
  MessagePtr message = signal("/org/example/Object1", "org.example.Rare", "Ping");
  KestConnection *sender = reinterpret_cast<KestConnection *>(bus.connection(2));
  for (auto _ : state)
    benchmark::DoNotOptimize(bus.collect(sender, nullptr, message.get()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollectFewMatching)->Arg(10)->Arg(2000);

}  // namespace
