#include "bus/policy/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bus/policy/selinux.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-memory.h"
#include "kest/kest-message.h"
#include "kest/foundation/list.h"
#include "kest/foundation/memory-internal.h"
#include "kest/platform/system-users.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/bus-client.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::MessagePtr;
using kest_test::ScopedError;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

const char FAILED[] = "org.ostrel.Kest.Error.Failed";
const char NO_MEMORY[] = "org.ostrel.Kest.Error.NoMemory";
const char BUS_OOM[] = "Memory allocation failure in message bus";

const int CALL = KEST_MESSAGE_TYPE_METHOD_CALL;
const int RETURN = KEST_MESSAGE_TYPE_METHOD_RETURN;
const int ERROR = KEST_MESSAGE_TYPE_ERROR;
const int SIGNAL = KEST_MESSAGE_TYPE_SIGNAL;

// ---- Rules -------------------------------------------------------------

// The attributes of a send or receive rule; `name` is the destination of a
// send rule and the sender of a receive rule.  -1 leaves a flag as the
// rule was created.
struct Fields {
  int type = 0;
  const char *path = nullptr;
  const char *iface = nullptr;
  const char *member = nullptr;
  const char *error = nullptr;
  const char *name = nullptr;
  int eavesdrop = -1;
  int requested_reply = -1;
  bool log = false;
};

struct RuleDesc {
  BusPolicyRuleType type;
  bool allow;
  Fields f;
  const char *own_name = nullptr;
  bool prefix = false;
  unsigned long id = KEST_UID_UNSET;
};

RuleDesc allow_send(Fields f = {}) { return {BUS_POLICY_RULE_SEND, true, f}; }
RuleDesc deny_send(Fields f = {}) { return {BUS_POLICY_RULE_SEND, false, f}; }
RuleDesc allow_recv(Fields f = {}) { return {BUS_POLICY_RULE_RECEIVE, true, f}; }
RuleDesc deny_recv(Fields f = {}) { return {BUS_POLICY_RULE_RECEIVE, false, f}; }
RuleDesc allow_own(const char *name) { return {BUS_POLICY_RULE_OWN, true, {}, name}; }
RuleDesc deny_own(const char *name) { return {BUS_POLICY_RULE_OWN, false, {}, name}; }
RuleDesc allow_own_prefix(const char *name) { return {BUS_POLICY_RULE_OWN, true, {}, name, true}; }
RuleDesc allow_user(unsigned long uid) { return {BUS_POLICY_RULE_USER, true, {}, nullptr, false, uid}; }
RuleDesc deny_user(unsigned long uid) { return {BUS_POLICY_RULE_USER, false, {}, nullptr, false, uid}; }
RuleDesc allow_group(unsigned long gid) { return {BUS_POLICY_RULE_GROUP, true, {}, nullptr, false, gid}; }
RuleDesc deny_group(unsigned long gid) { return {BUS_POLICY_RULE_GROUP, false, {}, nullptr, false, gid}; }
const unsigned long ANY = KEST_UID_UNSET;

char *dup(const char *s) {
  if (s == nullptr)
    return nullptr;
  char *copy = _kest_strdup(s);
  EXPECT_NE(copy, nullptr);
  return copy;
}

// A new rule with one reference, owned by the caller.
BusPolicyRule *make_rule(const RuleDesc &desc) {
  BusPolicyRule *rule = bus_policy_rule_new(desc.type, desc.allow);
  EXPECT_NE(rule, nullptr);
  const Fields &f = desc.f;
  switch (desc.type) {
    case BUS_POLICY_RULE_SEND: {
      auto &s = rule->d.send;
      s.message_type = f.type;
      s.path = dup(f.path);
      s.interface = dup(f.iface);
      s.member = dup(f.member);
      s.error = dup(f.error);
      s.destination = dup(f.name);
      if (f.eavesdrop >= 0)
        s.eavesdrop = f.eavesdrop;
      if (f.requested_reply >= 0)
        s.requested_reply = f.requested_reply;
      s.log = f.log;
      break;
    }
    case BUS_POLICY_RULE_RECEIVE: {
      auto &r = rule->d.receive;
      r.message_type = f.type;
      r.path = dup(f.path);
      r.interface = dup(f.iface);
      r.member = dup(f.member);
      r.error = dup(f.error);
      r.origin = dup(f.name);
      if (f.eavesdrop >= 0)
        r.eavesdrop = f.eavesdrop;
      if (f.requested_reply >= 0)
        r.requested_reply = f.requested_reply;
      break;
    }
    case BUS_POLICY_RULE_OWN:
      rule->d.own.service_name = dup(desc.own_name);
      rule->d.own.prefix = desc.prefix;
      break;
    case BUS_POLICY_RULE_USER:
      rule->d.user.uid = desc.id;
      break;
    case BUS_POLICY_RULE_GROUP:
      rule->d.group.gid = desc.id;
      break;
  }
  return rule;
}

// A client policy holding the given rules in order.
struct Client {
  BusClientPolicy *policy = bus_client_policy_new();
  std::vector<BusPolicyRule *> rules;  // in the order given; the policy holds them

  explicit Client(const std::vector<RuleDesc> &descs) {
    EXPECT_NE(policy, nullptr);
    for (const RuleDesc &desc : descs) {
      BusPolicyRule *rule = make_rule(desc);
      EXPECT_TRUE(bus_client_policy_append_rule(policy, rule));
      rules.push_back(rule);
      bus_policy_rule_unref(rule);
    }
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  ~Client() { bus_client_policy_unref(policy); }

  // Positions (in the order given) of the rules the policy still holds.
  std::vector<int> remaining() const {
    std::vector<int> result;
    for (KestList *link = _kest_list_get_first_link(&policy->rules); link != nullptr;
         link = _kest_list_get_next_link(&policy->rules, link)) {
      int index = -1;
      for (size_t i = 0; i < rules.size(); ++i)
        if (rules[i] == link->data)
          index = static_cast<int>(i);
      result.push_back(index);
    }
    return result;
  }
};

// ---- Messages and connections -------------------------------------------

struct Msg {
  int type = CALL;
  const char *path = "/p";
  const char *iface = nullptr;
  const char *member = "M";
  const char *error = nullptr;
  const char *dest = ":1.2";
  const char *sender = ":1.1";
  uint32_t reply_serial = 0;
};

// Replies and errors carry no path or member.
Msg reply(const char *dest = ":1.2") { return {RETURN, nullptr, nullptr, nullptr, nullptr, dest, ":1.1", 7}; }
Msg error_reply(const char *error) { return {ERROR, nullptr, nullptr, nullptr, error, ":1.2", ":1.1", 7}; }

MessagePtr make_message(const Msg &m) {
  MessagePtr message(kest_message_new(m.type));
  EXPECT_NE(message.get(), nullptr);
  EXPECT_TRUE(kest_message_set_path(message.get(), m.path));
  EXPECT_TRUE(kest_message_set_interface(message.get(), m.iface));
  EXPECT_TRUE(kest_message_set_member(message.get(), m.member));
  EXPECT_TRUE(kest_message_set_error_name(message.get(), m.error));
  EXPECT_TRUE(kest_message_set_destination(message.get(), m.dest));
  EXPECT_TRUE(kest_message_set_sender(message.get(), m.sender));
  if (m.reply_serial != 0) {
    EXPECT_TRUE(kest_message_set_reply_serial(message.get(), m.reply_serial));
  }
  return message;
}

// Stand-ins for connections: the decisions only pass them back to the
// owner question.  A is the usual sender, B the usual recipient and
// primary owner of x.y, C waits in the queue of x.y, E owns nothing.
enum Conn { BUS, A, B, C, E };

struct FakeConnection {
  std::vector<std::string> names;  // unique name first
};

FakeConnection fake_connections[] = {
    {{}},
    {{":1.1", "a.sender"}},
    {{":1.2", "x.y"}},
    {{":1.3", "x.y"}},
    {{":1.4"}},
};

KestConnection *conn(Conn c) {
  return c == BUS ? nullptr : reinterpret_cast<KestConnection *>(&fake_connections[c]);
}

bool fake_in_owner_queue(void *data, KestConnection *connection, const char *name) {
  EXPECT_EQ(data, fake_connections);
  EXPECT_NE(connection, nullptr);
  for (const std::string &owned : reinterpret_cast<FakeConnection *>(connection)->names)
    if (owned == name)
      return true;
  return false;
}

const BusPolicyNameOwners OWNERS = {fake_in_owner_queue, fake_connections};

// ---- Decisions ------------------------------------------------------------

enum Check { CAN_SEND, CAN_RECEIVE, CAN_OWN };

struct Outcome {
  bool allowed;
  int toggles;
  bool log;
};

struct DecisionCase {
  const char *name;
  std::vector<RuleDesc> rules;
  Check check = CAN_SEND;
  Msg msg = {};
  bool requested_reply = false;
  // Sending: the receiver.  Receiving: the sender.
  Conn peer = B;
  // Receiving only.
  Conn addressed = B;
  Conn proposed = B;
  const char *own_name = nullptr;
  bool allowed = false;
  int toggles = 0;  // not counted for own checks
  bool log = false;  // the log flag when some send rule matched
};

Outcome decide(BusClientPolicy *policy, const DecisionCase &c, bool initial_log) {
  Outcome out{false, -1, initial_log};
  if (c.check == CAN_OWN) {
    out.allowed = bus_client_policy_check_can_own(policy, c.own_name);
    return out;
  }
  MessagePtr message = make_message(c.msg);
  if (c.check == CAN_SEND)
    out.allowed = bus_client_policy_check_send_rules(policy, &OWNERS, c.requested_reply, conn(c.peer),
                                                     message.get(), &out.toggles, &out.log);
  else
    out.allowed = bus_client_policy_check_receive_rules(policy, &OWNERS, c.requested_reply, conn(c.peer),
                                                        conn(c.addressed), conn(c.proposed), message.get(),
                                                        &out.toggles);
  return out;
}

const std::vector<DecisionCase> &decision_cases() {
  static const std::vector<DecisionCase> cases = {
      // Sending.
      {.name = "no rules: nothing may be sent", .rules = {}},
      {.name = "a send rule without names allows everything", .rules = {allow_send()}, .allowed = true, .toggles = 1},
      {.name = "destination rule matches the primary owner of the name",
       .rules = {allow_send({.name = "x.y"})}, .msg = {.dest = "x.y"}, .allowed = true, .toggles = 1},
      {.name = "destination rule matches a queued owner, whatever name the sender used",
       .rules = {allow_send({.name = "x.y"})}, .msg = {.dest = ":1.3"}, .peer = C, .allowed = true, .toggles = 1},
      {.name = "destination rule skips a receiver outside the name's queue",
       .rules = {allow_send({.name = "x.y"})}, .msg = {.dest = "x.y"}, .peer = E},
      {.name = "destination rule for the bus compares the destination field",
       .rules = {allow_send({.name = "org.ostrel.Kest"})}, .msg = {.dest = "org.ostrel.Kest"}, .peer = BUS,
       .allowed = true, .toggles = 1},
      {.name = "destination rule for the bus skips another destination field",
       .rules = {allow_send({.name = "org.ostrel.Kest"})}, .msg = {.dest = "x.y"}, .peer = BUS},
      {.name = "an allow rule passes no unrequested reply", .rules = {allow_send({.name = "x.y"})},
       .msg = reply()},
      {.name = "an allow rule passes a requested reply", .rules = {allow_send({.name = "x.y"})}, .msg = reply(),
       .requested_reply = true, .allowed = true, .toggles = 1},
      {.name = "an allow rule with requested_reply false passes unrequested replies",
       .rules = {allow_send({.name = "x.y", .requested_reply = 0})}, .msg = reply(), .allowed = true,
       .toggles = 1},
      {.name = "an allow rule with eavesdrop passes unrequested replies",
       .rules = {allow_send({.name = "x.y", .eavesdrop = 1})}, .msg = reply(), .allowed = true, .toggles = 1},
      {.name = "a plain deny rule never stops a requested reply",
       .rules = {allow_send({.name = "x.y", .requested_reply = 0}), deny_send({.name = "x.y"})}, .msg = reply(),
       .requested_reply = true, .allowed = true, .toggles = 1},
      {.name = "a plain deny rule stops an unrequested reply",
       .rules = {allow_send({.name = "x.y", .requested_reply = 0}), deny_send({.name = "x.y"})}, .msg = reply(),
       .toggles = 2},
      {.name = "a deny rule with requested_reply stops requested replies too",
       .rules = {allow_send({.name = "x.y", .requested_reply = 0}),
                 deny_send({.name = "x.y", .requested_reply = 1})},
       .msg = reply(), .requested_reply = true, .toggles = 2},
      {.name = "the reply test applies only to messages with a reply serial",
       .rules = {allow_send({.name = "x.y"}), deny_send({.type = SIGNAL})}, .msg = {.type = SIGNAL},
       .requested_reply = true, .toggles = 2},
      {.name = "a deny rule naming an interface stops messages without one",
       .rules = {allow_send({.name = "x.y"}), deny_send({.iface = "i.j"})}, .toggles = 2},
      {.name = "an allow rule naming an interface passes no message without one",
       .rules = {allow_send({.iface = "i.j"})}},
      {.name = "interface must be equal", .rules = {allow_send({.iface = "i.j"})}, .msg = {.iface = "i.k"}},
      {.name = "equal interface matches", .rules = {allow_send({.iface = "i.j"})}, .msg = {.iface = "i.j"},
       .allowed = true, .toggles = 1},
      {.name = "path must be equal when the message has one", .rules = {allow_send({.path = "/a"})},
       .msg = {.path = "/b"}},
      {.name = "equal path matches", .rules = {allow_send({.path = "/a"})}, .msg = {.path = "/a"}, .allowed = true,
       .toggles = 1},
      {.name = "a message without a path is not excluded by the rule's path",
       .rules = {allow_send({.path = "/a", .requested_reply = 0})}, .msg = error_reply("e.x"), .allowed = true,
       .toggles = 1},
      {.name = "member must be equal", .rules = {allow_send({.path = "/p", .member = "N"})}},
      {.name = "equal member matches", .rules = {allow_send({.path = "/p", .member = "M"})}, .allowed = true,
       .toggles = 1},
      {.name = "a message without a member is not excluded by the rule's member",
       .rules = {allow_send({.path = "/p", .member = "N"})}, .msg = {.type = SIGNAL, .member = nullptr},
       .allowed = true, .toggles = 1},
      {.name = "error name must be equal", .rules = {allow_send({.error = "e.y", .requested_reply = 0})},
       .msg = error_reply("e.x")},
      {.name = "equal error name matches", .rules = {allow_send({.error = "e.x", .requested_reply = 0})},
       .msg = error_reply("e.x"), .allowed = true, .toggles = 1},
      {.name = "message type must be equal", .rules = {allow_send({.type = SIGNAL})}},
      {.name = "equal message type matches", .rules = {allow_send({.type = SIGNAL})}, .msg = {.type = SIGNAL},
       .allowed = true, .toggles = 1},
      {.name = "the last matching rule decides and gives the log flag",
       .rules = {deny_send({.iface = "i.j", .log = true}), allow_send({.name = "x.y"})},
       .msg = {.iface = "i.j", .dest = "x.y"}, .allowed = true, .toggles = 2, .log = false},
      {.name = "a matching deny rule with log asks for logging",
       .rules = {allow_send({.name = "x.y"}), deny_send({.iface = "i.j", .log = true})},
       .msg = {.iface = "i.j", .dest = "x.y"}, .toggles = 2, .log = true},
      {.name = "only send rules count for sending", .rules = {allow_recv(), allow_own(nullptr)}},

      // Receiving.
      {.name = "no rules: nothing may be received", .rules = {}, .check = CAN_RECEIVE},
      {.name = "sender rule matches the sender's unique name", .rules = {allow_recv({.name = ":1.1"})},
       .check = CAN_RECEIVE, .peer = A, .allowed = true, .toggles = 1},
      {.name = "sender rule matches a well-known name of the sender", .rules = {allow_recv({.name = "a.sender"})},
       .check = CAN_RECEIVE, .peer = A, .allowed = true, .toggles = 1},
      {.name = "sender rule skips a name the sender does not own", .rules = {allow_recv({.name = "x.y"})},
       .check = CAN_RECEIVE, .peer = A},
      {.name = "sender rule for a message from the bus compares the sender field",
       .rules = {allow_recv({.name = "org.ostrel.Kest"})}, .check = CAN_RECEIVE, .msg = {.sender = "org.ostrel.Kest"},
       .peer = BUS, .allowed = true, .toggles = 1},
      {.name = "sender rule for a message from the bus without sender field",
       .rules = {allow_recv({.name = "org.ostrel.Kest"})}, .check = CAN_RECEIVE, .msg = {.sender = nullptr},
       .peer = BUS},
      {.name = "a plain allow rule passes no eavesdropped copy", .rules = {allow_recv()}, .check = CAN_RECEIVE,
       .peer = A, .proposed = E},
      {.name = "an allow rule with eavesdrop passes an eavesdropped copy", .rules = {allow_recv({.eavesdrop = 1})},
       .check = CAN_RECEIVE, .peer = A, .proposed = E, .allowed = true, .toggles = 1},
      {.name = "a broadcast without destination is no eavesdropping", .rules = {allow_recv()},
       .check = CAN_RECEIVE, .msg = {.type = SIGNAL, .dest = nullptr}, .peer = A, .addressed = BUS, .proposed = E,
       .allowed = true, .toggles = 1},
      {.name = "a deny rule with eavesdrop leaves the addressed copy alone",
       .rules = {allow_recv({.eavesdrop = 1}), deny_recv({.eavesdrop = 1})}, .check = CAN_RECEIVE, .peer = A,
       .allowed = true, .toggles = 1},
      {.name = "a deny rule with eavesdrop stops an eavesdropped copy",
       .rules = {allow_recv({.eavesdrop = 1}), deny_recv({.eavesdrop = 1})}, .check = CAN_RECEIVE, .peer = A,
       .proposed = E, .toggles = 2},
      {.name = "a plain deny rule stops an eavesdropped copy too",
       .rules = {allow_recv({.eavesdrop = 1}), deny_recv({.iface = "i.j"})}, .check = CAN_RECEIVE,
       .msg = {.iface = "i.j"}, .peer = A, .proposed = E, .toggles = 2},
      {.name = "a receive allow rule passes no unrequested reply", .rules = {allow_recv({.name = ":1.1"})},
       .check = CAN_RECEIVE, .msg = reply(), .peer = A},
      {.name = "a receive allow rule passes a requested reply", .rules = {allow_recv({.name = ":1.1"})},
       .check = CAN_RECEIVE, .msg = reply(), .requested_reply = true, .peer = A, .allowed = true, .toggles = 1},
      {.name = "a plain receive deny rule never stops a requested reply",
       .rules = {allow_recv({.requested_reply = 0}), deny_recv()}, .check = CAN_RECEIVE, .msg = reply(),
       .requested_reply = true, .peer = A, .allowed = true, .toggles = 1},
      {.name = "a receive deny rule naming an interface stops messages without one",
       .rules = {allow_recv(), deny_recv({.iface = "i.j"})}, .check = CAN_RECEIVE, .peer = A, .toggles = 2},
      {.name = "receive interface, path, member all equal",
       .rules = {allow_recv({.path = "/p", .iface = "i.j", .member = "M"})}, .check = CAN_RECEIVE,
       .msg = {.iface = "i.j"}, .peer = A, .allowed = true, .toggles = 1},
      {.name = "receive path must be equal", .rules = {allow_recv({.path = "/a"})}, .check = CAN_RECEIVE,
       .peer = A},
      {.name = "receive member must be equal", .rules = {allow_recv({.path = "/p", .member = "N"})},
       .check = CAN_RECEIVE, .peer = A},
      {.name = "receive error name must be equal", .rules = {allow_recv({.error = "e.y", .requested_reply = 0})},
       .check = CAN_RECEIVE, .msg = error_reply("e.x"), .peer = A},
      {.name = "receive message type must be equal", .rules = {allow_recv({.type = SIGNAL})}, .check = CAN_RECEIVE,
       .peer = A},
      {.name = "receive: the last matching rule decides",
       .rules = {deny_recv({.name = ":1.1"}), allow_recv({.type = CALL})}, .check = CAN_RECEIVE, .peer = A,
       .allowed = true, .toggles = 2},
      {.name = "only receive rules count for receiving", .rules = {allow_send(), allow_own(nullptr)},
       .check = CAN_RECEIVE, .peer = A},

      // Owning.
      {.name = "no rules: no name may be owned", .rules = {}, .check = CAN_OWN, .own_name = "a.b"},
      {.name = "an own rule for every name", .rules = {allow_own(nullptr)}, .check = CAN_OWN, .own_name = "q.r",
       .allowed = true},
      {.name = "an exact own rule matches its name", .rules = {allow_own("a.b")}, .check = CAN_OWN,
       .own_name = "a.b", .allowed = true},
      {.name = "an exact own rule does not cover names below it", .rules = {allow_own("a.b")}, .check = CAN_OWN,
       .own_name = "a.b.c"},
      {.name = "an exact own rule does not cover a longer name", .rules = {allow_own("a.b")}, .check = CAN_OWN,
       .own_name = "a.bc"},
      {.name = "a prefix rule covers its name", .rules = {allow_own_prefix("a.b")}, .check = CAN_OWN,
       .own_name = "a.b", .allowed = true},
      {.name = "a prefix rule covers names below it", .rules = {allow_own_prefix("a.b")}, .check = CAN_OWN,
       .own_name = "a.b.c", .allowed = true},
      {.name = "a prefix rule stops at element boundaries", .rules = {allow_own_prefix("a.b")}, .check = CAN_OWN,
       .own_name = "a.bc"},
      {.name = "a prefix rule does not cover its parent", .rules = {allow_own_prefix("a.b")}, .check = CAN_OWN,
       .own_name = "a"},
      {.name = "a later deny overrides an own rule for every name",
       .rules = {allow_own(nullptr), deny_own("a.b")}, .check = CAN_OWN, .own_name = "a.b"},
      {.name = "a later deny leaves other names alone", .rules = {allow_own(nullptr), deny_own("a.b")},
       .check = CAN_OWN, .own_name = "a.c", .allowed = true},
      {.name = "a later prefix allow overrides an exact deny", .rules = {deny_own("a.b"), allow_own_prefix("a")},
       .check = CAN_OWN, .own_name = "a.b", .allowed = true},
      {.name = "only own rules count for owning", .rules = {allow_send(), allow_recv()}, .check = CAN_OWN,
       .own_name = "a.b"},
  };
  return cases;
}

TEST(PolicyDecisions, TableOfRulesAndMessages) {
  for (const DecisionCase &c : decision_cases()) {
    SCOPED_TRACE(c.name);
    Client client(c.rules);
    for (bool initial_log : {false, true}) {
      Outcome out = decide(client.policy, c, initial_log);
      EXPECT_EQ(out.allowed, c.allowed);
      if (c.check == CAN_OWN)
        continue;
      EXPECT_EQ(out.toggles, c.toggles);
      if (c.check == CAN_SEND) {
        EXPECT_EQ(out.log, c.toggles > 0 ? c.log : initial_log) << "initial log flag " << initial_log;
      }
    }
  }
}

TEST(PolicyDecisions, OptimizingChangesNoDecisionOfTheTable) {
  for (const DecisionCase &c : decision_cases()) {
    SCOPED_TRACE(c.name);
    Client client(c.rules);
    bus_client_policy_optimize(client.policy);
    Outcome out = decide(client.policy, c, false);
    EXPECT_EQ(out.allowed, c.allowed);
    if (c.check == CAN_SEND && c.toggles > 0) {
      EXPECT_EQ(out.log, c.log);
    }
  }
}

// Facts handed over before their header fields are read give the same
// decisions: the checks read the rest when their rules need it.
TEST(PolicyDecisions, FactsReadOnDemandDecideAsTheTable) {
  for (const DecisionCase &c : decision_cases()) {
    if (c.check == CAN_OWN)
      continue;
    SCOPED_TRACE(c.name);
    Client client(c.rules);
    MessagePtr message = make_message(c.msg);
    BusPolicyMessageFacts facts;
    bus_policy_message_facts_init_lazy(&facts, message.get());
    int toggles = -1;
    bool log = false;
    bool allowed =
        c.check == CAN_SEND
            ? bus_client_policy_check_send_rules(client.policy, &OWNERS, c.requested_reply, conn(c.peer), message.get(),
                                                 &toggles, &log, &facts)
            : bus_client_policy_check_receive_rules(client.policy, &OWNERS, c.requested_reply, conn(c.peer),
                                                    conn(c.addressed), conn(c.proposed), message.get(), &toggles,
                                                    &facts);
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(toggles, c.toggles);
  }
}

// A lone rule that matches every message decides without the walk; the
// checks must see rules appended afterwards, and a lone rule that skips
// some messages must still be asked about each.
TEST(PolicyDecisions, ALoneCatchAllRuleDecidesOnlyWhileItIsAlone) {
  struct Step {
    const char *name;
    std::vector<RuleDesc> rules;  // the first is in place before the first check
    DecisionCase before;
    DecisionCase after;  // once the remaining rules are appended
  };
  const Msg unrequested_reply = reply();
  const std::vector<Step> steps = {
      {"a logging allow, then a deny for the member",
       {allow_send({.log = true}), deny_send({.member = "M"})},
       {.allowed = true, .toggles = 1, .log = true},
       {.allowed = false, .toggles = 2}},
      {"a deny for everything, then an allow for the path",
       {deny_send({.requested_reply = 1}), allow_send({.path = "/p"})},
       {.allowed = false, .toggles = 1},
       {.allowed = true, .toggles = 2}},
      {"an allow that passes requested replies only stays asked",
       {allow_send({.requested_reply = 1}), deny_send({.type = SIGNAL})},
       {.msg = unrequested_reply},
       {.msg = unrequested_reply}},
      {"an eavesdropping allow, then a deny for calls",
       {allow_recv({.eavesdrop = 1}), deny_recv({.type = CALL})},
       {.check = CAN_RECEIVE, .peer = A, .proposed = C, .allowed = true, .toggles = 1},
       {.check = CAN_RECEIVE, .peer = A, .proposed = C, .allowed = false, .toggles = 2}},
      {"an allow without eavesdropping stops an eavesdropper's copy",
       {allow_recv(), allow_recv({.eavesdrop = 1, .requested_reply = 0})},
       {.check = CAN_RECEIVE, .peer = A, .proposed = C},
       {.check = CAN_RECEIVE, .peer = A, .proposed = C, .allowed = true, .toggles = 1}},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    Client client({step.rules.front()});
    bus_client_policy_optimize(client.policy);
    Outcome before = decide(client.policy, step.before, false);
    EXPECT_EQ(before.allowed, step.before.allowed);
    EXPECT_EQ(before.toggles, step.before.toggles);
    EXPECT_EQ(before.log, step.before.log);
    for (size_t i = 1; i < step.rules.size(); ++i) {
      BusPolicyRule *rule = make_rule(step.rules[i]);
      EXPECT_TRUE(bus_client_policy_append_rule(client.policy, rule));
      bus_policy_rule_unref(rule);
    }
    Outcome after = decide(client.policy, step.after, false);
    EXPECT_EQ(after.allowed, step.after.allowed);
    EXPECT_EQ(after.toggles, step.after.toggles);
  }
}

TEST(PolicyDecisions, NoOwnerQuestionMeansNoNamesAreOwned) {
  Client client({allow_send({.name = ":1.2"}), allow_recv({.name = ":1.1"})});
  MessagePtr message = make_message({});
  BusPolicyNameOwners none = {nullptr, nullptr};
  int toggles = -1;
  bool log = false;
  EXPECT_FALSE(bus_client_policy_check_send_rules(client.policy, &none, false, conn(B), message.get(), &toggles, &log));
  EXPECT_EQ(toggles, 0);
  EXPECT_FALSE(bus_client_policy_check_receive_rules(client.policy, nullptr, false, conn(A), conn(B), conn(B),
                                                     message.get(), &toggles));
  EXPECT_EQ(toggles, 0);
}

// ---- Optimization ---------------------------------------------------------

// Every decision of the policy over a spread of messages, recipients and
// names: (allowed, log flag or -1 when no rule matched).
std::vector<std::tuple<bool, int>> all_decisions(BusClientPolicy *policy) {
  const std::vector<Msg> messages = {
      {},
      {.iface = "i.j"},
      {.iface = "i.k", .dest = "x.y"},
      {.type = SIGNAL, .dest = nullptr},
      {.type = SIGNAL, .iface = "i.j"},
      {.path = "/a", .iface = "i.j", .member = "N"},
      reply(),
      reply("x.y"),
      error_reply("e.x"),
      {.dest = "org.ostrel.Kest", .sender = "org.ostrel.Kest"},
  };
  std::vector<std::tuple<bool, int>> result;
  for (const Msg &m : messages) {
    MessagePtr message = make_message(m);
    for (bool requested : {false, true}) {
      for (Conn receiver : {BUS, B, C, E}) {
        int toggles;
        bool log = false;
        bool allowed = bus_client_policy_check_send_rules(policy, &OWNERS, requested, conn(receiver), message.get(),
                                                          &toggles, &log);
        result.emplace_back(allowed, toggles > 0 ? log : -1);
      }
      for (Conn sender : {BUS, A}) {
        for (Conn proposed : {B, E}) {
          int toggles;
          bool allowed = bus_client_policy_check_receive_rules(policy, &OWNERS, requested, conn(sender), conn(B),
                                                               conn(proposed), message.get(), &toggles);
          result.emplace_back(allowed, -1);
        }
      }
    }
  }
  for (const char *name : {"a.b", "a.b.c", "a.bc", "c.d", "x.y"})
    result.emplace_back(bus_client_policy_check_can_own(policy, name), -1);
  return result;
}

TEST(PolicyOptimize, RemovesOnlyWhatALaterCatchAllOverrides) {
  struct Case {
    const char *name;
    std::vector<RuleDesc> rules;
    std::vector<int> remaining;
  };
  const std::vector<Case> cases = {
      {"no catch-all: nothing goes",
       {allow_send({.name = "x.y"}), deny_send({.iface = "i.j"}), allow_recv({.name = ":1.1"}), allow_own("a.b")},
       {0, 1, 2, 3}},
      {"a send catch-all that stops every message removes earlier send rules",
       {allow_send({.name = "x.y"}), deny_send({.requested_reply = 1}), allow_send({.iface = "i.j"})},
       {1, 2}},
      {"a send catch-all allowing unrequested replies removes earlier send rules",
       {deny_send({.iface = "i.j", .log = true}), allow_send({.requested_reply = 0})},
       {1}},
      {"a send catch-all allowing eavesdropping removes earlier send rules",
       {deny_send({.name = "x.y"}), allow_send({.eavesdrop = 1})},
       {1}},
      // A plain deny passes requested replies, which the earlier allow
      // rule still decides.
      {"a plain send deny keeps the earlier rules", {allow_send({.name = "x.y"}), deny_send()}, {0, 1}},
      // A plain allow passes no unrequested reply, which the earlier deny
      // rule still decides (and logs).
      {"a plain send allow keeps the earlier rules", {deny_send({.name = "x.y", .log = true}), allow_send()}, {0, 1}},
      {"a send catch-all leaves the other kinds alone",
       {allow_recv({.name = ":1.1"}), allow_own("a.b"), allow_send({.name = "x.y"}), deny_send({.requested_reply = 1})},
       {0, 1, 3}},
      {"a receive catch-all allowing eavesdropping removes earlier receive rules",
       {deny_recv({.name = ":1.1"}), allow_send({.name = "x.y"}), allow_recv({.eavesdrop = 1})},
       {1, 2}},
      {"a receive catch-all denying everything removes earlier receive rules",
       {allow_recv({.eavesdrop = 1}), deny_recv({.requested_reply = 1})},
       {1}},
      {"a plain receive allow keeps the earlier rules", {deny_recv({.name = ":1.1"}), allow_recv()}, {0, 1}},
      {"a receive deny for eavesdroppers keeps the earlier rules",
       {allow_recv({.name = ":1.1"}), deny_recv({.eavesdrop = 1, .requested_reply = 1})},
       {0, 1}},
      {"an own rule for every name removes earlier own rules",
       {allow_own("a.b"), allow_own_prefix("c"), deny_own(nullptr), allow_own("c.d")},
       {2, 3}},
      {"only the last catch-all stays",
       {allow_own("a.b"), deny_own(nullptr), allow_own("c.d"), allow_own(nullptr), deny_own("a.b")},
       {3, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.rules);
    for (BusPolicyRule *rule : client.rules)
      bus_policy_rule_ref(rule);
    std::vector<std::tuple<bool, int>> before = all_decisions(client.policy);
    bus_client_policy_optimize(client.policy);
    EXPECT_THAT(client.remaining(), ElementsAreArray(c.remaining));
    EXPECT_EQ(all_decisions(client.policy), before);
    for (size_t i = 0; i < c.rules.size(); ++i) {
      bool kept = std::find(c.remaining.begin(), c.remaining.end(), static_cast<int>(i)) != c.remaining.end();
      EXPECT_EQ(client.rules[i]->refcount, kept ? 2 : 1) << "a removed rule loses the policy's reference: " << i;
      bus_policy_rule_unref(client.rules[i]);
    }
  }
}

// ---- Building client policies ---------------------------------------------

std::string label_of(const BusPolicyRule *rule) {
  if (rule->type == BUS_POLICY_RULE_OWN && rule->d.own.service_name != nullptr)
    return rule->d.own.service_name;
  return "?";
}

std::vector<std::string> labels(KestList **list) {
  std::vector<std::string> result;
  for (KestList *link = _kest_list_get_first_link(list); link != nullptr; link = _kest_list_get_next_link(list, link))
    result.push_back(label_of(static_cast<BusPolicyRule *>(link->data)));
  return result;
}

// The lists of a policy by context, as labels: "default", "mandatory",
// "console", "not-console", "uid N", "gid N".
std::map<std::string, std::vector<std::string>> snapshot(BusPolicy *policy) {
  std::map<std::string, std::vector<std::string>> result;
  result["default"] = labels(&policy->default_rules);
  result["mandatory"] = labels(&policy->mandatory_rules);
  result["console"] = labels(&policy->at_console_true_rules);
  result["not-console"] = labels(&policy->at_console_false_rules);
  for (auto [table, prefix] : {std::pair{policy->rules_by_uid, "uid "}, std::pair{policy->rules_by_gid, "gid "}}) {
    KestHashIter iter;
    _kest_hash_iter_init(table, &iter);
    while (_kest_hash_iter_next(&iter))
      result[prefix + std::to_string(_kest_hash_iter_get_uintptr_key(&iter))] =
          labels(static_cast<KestList **>(_kest_hash_iter_get_value(&iter)));
  }
  return result;
}

// Reference counts of every rule reachable from the policy, by label,
// sorted.
std::vector<std::pair<std::string, int>> refcounts(BusPolicy *policy) {
  std::vector<std::pair<std::string, int>> result;
  auto add = [&](KestList **list) {
    for (KestList *link = _kest_list_get_first_link(list); link != nullptr;
         link = _kest_list_get_next_link(list, link)) {
      auto *rule = static_cast<const BusPolicyRule *>(link->data);
      result.emplace_back(label_of(rule), rule->refcount);
    }
  };
  add(&policy->default_rules);
  add(&policy->mandatory_rules);
  add(&policy->at_console_true_rules);
  add(&policy->at_console_false_rules);
  for (KestHashTable *table : {policy->rules_by_uid, policy->rules_by_gid}) {
    KestHashIter iter;
    _kest_hash_iter_init(table, &iter);
    while (_kest_hash_iter_next(&iter))
      add(static_cast<KestList **>(_kest_hash_iter_get_value(&iter)));
  }
  std::sort(result.begin(), result.end());
  return result;
}

struct PolicyDeleter {
  void operator()(BusPolicy *p) const { bus_policy_unref(p); }
};
using PolicyPtr = std::unique_ptr<BusPolicy, PolicyDeleter>;
struct ClientDeleter {
  void operator()(BusClientPolicy *p) const { bus_client_policy_unref(p); }
};
using ClientPtr = std::unique_ptr<BusClientPolicy, ClientDeleter>;

// Where a rule goes in a bus policy.
enum Context { DEFAULT, MANDATORY, USER_CONTEXT, GROUP_CONTEXT, CONSOLE, NOT_CONSOLE };
struct Placed {
  Context context;
  RuleDesc rule;
  unsigned long id = 0;
};

PolicyPtr make_policy(const std::vector<Placed> &placed) {
  PolicyPtr policy(bus_policy_new());
  EXPECT_NE(policy, nullptr);
  for (const Placed &p : placed) {
    BusPolicyRule *rule = make_rule(p.rule);
    bool ok = false;
    switch (p.context) {
      case DEFAULT:
        ok = bus_policy_append_default_rule(policy.get(), rule);
        break;
      case MANDATORY:
        ok = bus_policy_append_mandatory_rule(policy.get(), rule);
        break;
      case USER_CONTEXT:
        ok = bus_policy_append_user_rule(policy.get(), p.id, rule);
        break;
      case GROUP_CONTEXT:
        ok = bus_policy_append_group_rule(policy.get(), p.id, rule);
        break;
      case CONSOLE:
      case NOT_CONSOLE:
        ok = bus_policy_append_console_rule(policy.get(), p.context == CONSOLE, rule);
        break;
    }
    EXPECT_TRUE(ok);
    bus_policy_rule_unref(rule);
  }
  return policy;
}

// Facts about a test user, answered through the callbacks.
struct UserFacts {
  std::vector<kest_gid_t> groups;
  bool groups_fail = false;
  const char *groups_error = nullptr;  // error set by a failing group lookup, if any
  bool at_console = false;
  const char *console_error = nullptr;
  int groups_calls = 0;
  int console_calls = 0;
};

bool facts_groups(void *data, kest_uid_t, kest_gid_t **groups, int *n_groups, KestError *error) {
  auto *facts = static_cast<UserFacts *>(data);
  facts->groups_calls += 1;
  *groups = nullptr;
  *n_groups = 0;
  if (facts->groups_fail) {
    if (facts->groups_error != nullptr)
      kest_set_error_const(error, facts->groups_error, "the group database is gone");
    return false;
  }
  if (!facts->groups.empty()) {
    *groups = kest_new(kest_gid_t, facts->groups.size());
    if (*groups == nullptr) {
      kest_set_error_const(error, NO_MEMORY, "Not enough memory");
      return false;
    }
    memcpy(*groups, facts->groups.data(), sizeof(kest_gid_t) * facts->groups.size());
    *n_groups = static_cast<int>(facts->groups.size());
  }
  return true;
}

bool facts_console(void *data, kest_uid_t, KestError *error) {
  auto *facts = static_cast<UserFacts *>(data);
  facts->console_calls += 1;
  if (facts->console_error != nullptr) {
    kest_set_error_const(error, facts->console_error, "console state unknown");
    return false;
  }
  return facts->at_console;
}

BusPolicyClientUser user_of(UserFacts *facts, bool has_uid, kest_uid_t uid) {
  return {has_uid, uid, facts_groups, facts_console, facts};
}

// A policy with one labelled own rule per place, plus user and group rules
// in the default context that a client policy never takes.
PolicyPtr layered_policy() {
  return make_policy({
      {DEFAULT, allow_own("default-1")},
      {DEFAULT, allow_user(ANY)},
      {DEFAULT, allow_own("default-2")},
      {DEFAULT, deny_group(ANY)},
      {GROUP_CONTEXT, allow_own("group-10"), 10},
      {GROUP_CONTEXT, allow_own("group-20"), 20},
      {GROUP_CONTEXT, allow_own("group-30"), 30},
      {USER_CONTEXT, allow_own("user-1000"), 1000},
      {USER_CONTEXT, allow_own("user-2000"), 2000},
      {CONSOLE, allow_own("console")},
      {NOT_CONSOLE, allow_own("not-console")},
      {MANDATORY, allow_own("mandatory")},
  });
}

TEST(PolicyClient, RulesComeInOrderOfPrecedence) {
  struct Case {
    const char *name;
    bool has_uid;
    kest_uid_t uid;
    std::vector<kest_gid_t> groups;
    bool at_console;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"groups in the order of the user's list, then user, console, mandatory", true, 1000, {20, 10}, false,
       {"default-1", "default-2", "group-20", "group-10", "user-1000", "not-console", "mandatory"}},
      {"at the console", true, 1000, {10}, true,
       {"default-1", "default-2", "group-10", "user-1000", "console", "mandatory"}},
      {"another user, groups without rules", true, 2000, {40}, false,
       {"default-1", "default-2", "user-2000", "not-console", "mandatory"}},
      {"a user without rules of its own", true, 3000, {30, 50}, true,
       {"default-1", "default-2", "group-30", "console", "mandatory"}},
      {"no unix user: default and mandatory only", false, 0, {10}, true, {"default-1", "default-2", "mandatory"}},
  };
  PolicyPtr policy = layered_policy();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UserFacts facts{.groups = c.groups, .at_console = c.at_console};
    BusPolicyClientUser user = user_of(&facts, c.has_uid, c.uid);
    ScopedError error;
    ClientPtr client(bus_policy_create_client_policy_for_user(policy.get(), &user, &error));
    ASSERT_NE(client, nullptr) << error.message();
    EXPECT_FALSE(error.is_set());
    EXPECT_EQ(labels(&client->rules), c.expected);
    // A user without uid has no groups and no console to ask about.
    EXPECT_EQ(facts.groups_calls, c.has_uid ? 1 : 0);
    EXPECT_EQ(facts.console_calls, c.has_uid ? 1 : 0);
  }
}

TEST(PolicyClient, ClientPolicyOutlivesTheBusPolicy) {
  PolicyPtr policy = layered_policy();
  UserFacts facts{.groups = {10}};
  BusPolicyClientUser user = user_of(&facts, true, 1000);
  ScopedError error;
  ClientPtr client(bus_policy_create_client_policy_for_user(policy.get(), &user, &error));
  ASSERT_NE(client, nullptr);
  policy.reset();
  EXPECT_TRUE(bus_client_policy_check_can_own(client.get(), "group-10"));
  EXPECT_FALSE(bus_client_policy_check_can_own(client.get(), "group-20"));
}

// Users whose rules come out the same share one client policy while it
// lives; users with other rules get their own, and a shared one still
// works when its bus policy is gone first.
TEST(PolicyClient, UsersWithTheSameRulesShareOneClientPolicy) {
  PolicyPtr policy = layered_policy();
  auto client_of = [&](kest_uid_t uid, std::vector<kest_gid_t> groups, bool at_console) {
    UserFacts facts{.groups = groups, .at_console = at_console};
    BusPolicyClientUser user = user_of(&facts, true, uid);
    ScopedError error;
    ClientPtr client(bus_policy_create_client_policy_for_user(policy.get(), &user, &error));
    EXPECT_NE(client, nullptr) << error.message();
    return client;
  };
  ClientPtr a = client_of(3000, {30}, true);
  ClientPtr b = client_of(3001, {30, 50}, true);  // no rules of its own, group 50 has none
  ClientPtr c = client_of(3000, {30}, false);     // not at the console
  ClientPtr d = client_of(1000, {30}, true);      // rules of its uid
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->refcount, 2);
  EXPECT_NE(a.get(), c.get());
  EXPECT_NE(a.get(), d.get());
  EXPECT_NE(c.get(), d.get());
  EXPECT_EQ(labels(&a->rules), (std::vector<std::string>{"default-1", "default-2", "group-30", "console", "mandatory"}));
  EXPECT_EQ(labels(&c->rules),
            (std::vector<std::string>{"default-1", "default-2", "group-30", "not-console", "mandatory"}));
  // Once every holder let go, the next such user gets a new one.
  b.reset();
  a.reset();
  ClientPtr e = client_of(3000, {30}, true);
  EXPECT_EQ(e->refcount, 1);
  ClientPtr f = client_of(3002, {30}, true);
  EXPECT_EQ(e.get(), f.get());
  policy.reset();
  EXPECT_TRUE(bus_client_policy_check_can_own(f.get(), "group-30"));
  f.reset();
  EXPECT_TRUE(bus_client_policy_check_can_own(e.get(), "console"));
}

TEST(PolicyClient, PerUserRuleOverridesDefaultDeny) {
  PolicyPtr policy = make_policy({{DEFAULT, deny_own("a.b")}, {USER_CONTEXT, allow_own("a.b"), 1000}});
  for (kest_uid_t uid : {1000ul, 1001ul}) {
    UserFacts facts;
    BusPolicyClientUser user = user_of(&facts, true, uid);
    ScopedError error;
    ClientPtr client(bus_policy_create_client_policy_for_user(policy.get(), &user, &error));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(bus_client_policy_check_can_own(client.get(), "a.b"), uid == 1000) << "uid " << uid;
  }
}

TEST(PolicyClient, BuildIsOptimized) {
  PolicyPtr policy = make_policy({{DEFAULT, allow_own("a.b")}, {MANDATORY, deny_own(nullptr)}});
  UserFacts facts;
  BusPolicyClientUser user = user_of(&facts, true, 1000);
  ScopedError error;
  ClientPtr client(bus_policy_create_client_policy_for_user(policy.get(), &user, &error));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(_kest_list_get_length(&client->rules), 1);
}

TEST(PolicyClient, FailuresAlwaysComeWithAnError) {
  struct Case {
    const char *name;
    UserFacts facts;
    bool group_rules;
    const char *error_name;     // null: the build succeeds
    const char *message_part;
  };
  const std::vector<Case> cases = {
      {"groups that cannot be read, no error from the lookup", {.groups_fail = true}, true, FAILED, "1234"},
      {"groups lookup out of memory", {.groups_fail = true, .groups_error = NO_MEMORY}, true, NO_MEMORY, BUS_OOM},
      {"groups lookup with its own error",
       {.groups_fail = true, .groups_error = "org.ostrel.Kest.Error.IOError"}, true,
       "org.ostrel.Kest.Error.IOError", "the group database is gone"},
      {"groups are not asked for without group rules", {.groups_fail = true}, false, nullptr, nullptr},
      {"console question fails: its error is passed on",
       {.console_error = "org.ostrel.Kest.Error.IOError"}, true, "org.ostrel.Kest.Error.IOError",
       "console state unknown"},
      {"console question out of memory is passed on unchanged", {.console_error = NO_MEMORY}, false, NO_MEMORY,
       "console state unknown"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PolicyPtr policy = c.group_rules
                           ? make_policy({{DEFAULT, allow_own("a.b")}, {GROUP_CONTEXT, allow_own("c.d"), 5}})
                           : make_policy({{DEFAULT, allow_own("a.b")}});
    UserFacts facts = c.facts;
    BusPolicyClientUser user = user_of(&facts, true, 1234);
    ScopedError error;
    ClientPtr client(bus_policy_create_client_policy_for_user(policy.get(), &user, &error));
    if (c.error_name == nullptr) {
      EXPECT_NE(client, nullptr);
      EXPECT_FALSE(error.is_set());
      EXPECT_EQ(facts.groups_calls, 0);
      continue;
    }
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(error.name(), c.error_name);
    EXPECT_THAT(error.message(), HasSubstr(c.message_part));
  }
}

// The user database and console directory of the real system.
class PolicySystemUser : public testing::Test {
 protected:
  void SetUp() override {
    struct passwd *pw = getpwuid(getuid());
    if (pw == nullptr)
      GTEST_SKIP() << "the current uid has no account";
    uid_ = getuid();
    gid_ = pw->pw_gid;
    username_ = pw->pw_name;
    device_ = dir_.file("no-console-device");
    console_dir_ = dir_.path() + "/";
    _kest_console_set_paths_for_testing(device_.c_str(), console_dir_.c_str());
  }
  void TearDown() override { _kest_console_set_paths_for_testing(nullptr, nullptr); }

  // A uid that has no account.
  static kest_uid_t unknown_uid() {
    kest_uid_t uid = 3999999;
    while (getpwuid(static_cast<uid_t>(uid)) != nullptr)
      ++uid;
    return uid;
  }

  kest_test::TempDir dir_;
  kest_uid_t uid_ = 0;
  kest_gid_t gid_ = 0;
  std::string username_, device_, console_dir_;
};

TEST_F(PolicySystemUser, GroupsAndConsoleComeFromTheSystem) {
  PolicyPtr policy = make_policy({{GROUP_CONTEXT, allow_own("my-group"), gid_},
                                  {GROUP_CONTEXT, allow_own("other-group"), gid_ + 1},
                                  {CONSOLE, allow_own("console")},
                                  {NOT_CONSOLE, allow_own("not-console")}});
  BusPolicyClientUser user = {true, uid_, nullptr, nullptr, nullptr};
  for (bool at_console : {false, true}) {
    SCOPED_TRACE(at_console ? "at the console" : "not at the console");
    if (at_console) {
      ASSERT_TRUE(kest_test::write_file(console_dir_ + username_, ""));
    }
    ScopedError error;
    ClientPtr client(bus_policy_create_client_policy_for_user(policy.get(), &user, &error));
    ASSERT_NE(client, nullptr) << error.message();
    EXPECT_THAT(labels(&client->rules),
                ElementsAre("my-group", at_console ? "console" : "not-console"));
  }
}

TEST_F(PolicySystemUser, UnknownUserWithGroupRulesIsAFailureNamingTheUid) {
  kest_uid_t uid = unknown_uid();
  BusPolicyClientUser user = {true, uid, nullptr, nullptr, nullptr};
  {
    PolicyPtr policy = make_policy({{DEFAULT, allow_own("a.b")}, {GROUP_CONTEXT, allow_own("c.d"), gid_}});
    ScopedError error;
    ClientPtr client(bus_policy_create_client_policy_for_user(policy.get(), &user, &error));
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(error.name(), FAILED);
    EXPECT_THAT(error.message(), HasSubstr(std::to_string(uid)));
  }
  {
    // Without group rules the groups are not needed; an unknown user is
    // not at the console.
    PolicyPtr policy = make_policy({{DEFAULT, allow_own("a.b")}, {NOT_CONSOLE, allow_own("not-console")}});
    ScopedError error;
    ClientPtr client(bus_policy_create_client_policy_for_user(policy.get(), &user, &error));
    ASSERT_NE(client, nullptr) << error.message();
    EXPECT_THAT(labels(&client->rules), ElementsAre("a.b", "not-console"));
  }
}

// ---- Merging -----------------------------------------------------------------

PolicyPtr merge_target() {
  return make_policy({
      {DEFAULT, allow_own("p-default")},
      {MANDATORY, allow_own("p-mandatory")},
      {CONSOLE, allow_own("p-console")},
      {USER_CONTEXT, allow_own("p-uid-10"), 10},
      {GROUP_CONTEXT, allow_own("p-gid-20"), 20},
  });
}

PolicyPtr merge_source() {
  return make_policy({
      {DEFAULT, allow_own("q-default-1")},
      {MANDATORY, allow_own("q-mandatory")},
      {DEFAULT, allow_user(ANY)},
      {DEFAULT, allow_own("q-default-2")},
      {CONSOLE, allow_own("q-console")},
      {NOT_CONSOLE, allow_own("q-not-console")},
      {USER_CONTEXT, allow_own("q-uid-10"), 10},
      {USER_CONTEXT, allow_own("q-uid-11"), 11},
      {GROUP_CONTEXT, allow_own("q-gid-21"), 21},
      {GROUP_CONTEXT, allow_own("q-gid-20"), 20},
  });
}

TEST(PolicyMerge, IncludedRulesFollowEachListInOrder) {
  PolicyPtr policy = merge_target();
  PolicyPtr included = merge_source();
  auto included_before = snapshot(included.get());
  ASSERT_TRUE(bus_policy_merge(policy.get(), included.get()));

  std::map<std::string, std::vector<std::string>> expected = {
      {"default", {"p-default", "q-default-1", "?", "q-default-2"}},
      {"mandatory", {"p-mandatory", "q-mandatory"}},
      {"console", {"p-console", "q-console"}},
      {"not-console", {"q-not-console"}},
      {"uid 10", {"p-uid-10", "q-uid-10"}},
      {"uid 11", {"q-uid-11"}},
      {"gid 20", {"p-gid-20", "q-gid-20"}},
      {"gid 21", {"q-gid-21"}},
  };
  EXPECT_EQ(snapshot(policy.get()), expected);
  EXPECT_EQ(snapshot(included.get()), included_before);
  for (auto [label, count] : refcounts(included.get()))
    EXPECT_EQ(count, 2) << label << " is shared by both policies";

  // The rule objects are shared: they stay alive with the merged policy.
  included.reset();
  UserFacts facts{.groups = {21, 20}, .at_console = true};
  BusPolicyClientUser user = user_of(&facts, true, 10);
  ScopedError error;
  ClientPtr client(bus_policy_create_client_policy_for_user(policy.get(), &user, &error));
  ASSERT_NE(client, nullptr);
  EXPECT_THAT(labels(&client->rules),
              ElementsAre("p-default", "q-default-1", "q-default-2", "q-gid-21", "p-gid-20", "q-gid-20", "p-uid-10",
                          "q-uid-10", "p-console", "q-console", "p-mandatory", "q-mandatory"));
}

TEST(PolicyMerge, MergingAnEmptyPolicyChangesNothing) {
  PolicyPtr policy = merge_target();
  PolicyPtr empty(bus_policy_new());
  auto before = snapshot(policy.get());
  ASSERT_TRUE(bus_policy_merge(policy.get(), empty.get()));
  EXPECT_EQ(snapshot(policy.get()), before);
}

// ---- The uid connect rule ----------------------------------------------------

TEST(PolicyUnixUser, LastMatchingUserOrGroupRuleDecides) {
  const kest_uid_t me = geteuid();
  const kest_uid_t other = me + 4242;
  struct Case {
    const char *name;
    std::vector<Placed> rules;
    kest_uid_t uid;
    std::vector<kest_gid_t> groups;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"no rules: the daemon's own user may connect", {}, me, {}, true},
      {"no rules: another user may not", {}, other, {}, false},
      {"allow every user", {{DEFAULT, allow_user(ANY)}}, other, {}, true},
      {"a mandatory deny overrides a default allow",
       {{MANDATORY, deny_user(other)}, {DEFAULT, allow_user(ANY)}}, other, {}, false},
      {"a deny for someone else leaves this user alone",
       {{DEFAULT, allow_user(ANY)}, {MANDATORY, deny_user(other + 1)}}, other, {}, true},
      {"a mandatory allow overrides a default deny", {{DEFAULT, deny_user(ANY)}, {MANDATORY, allow_user(other)}},
       other, {}, true},
      {"the daemon's own user can be refused", {{DEFAULT, deny_user(me)}}, me, {}, false},
      {"allow a group the user is in", {{DEFAULT, allow_group(77)}}, other, {5, 77}, true},
      {"allow a group the user is not in", {{DEFAULT, allow_group(77)}}, other, {5}, false},
      {"allow every group, even without groups", {{DEFAULT, allow_group(ANY)}}, other, {}, true},
      {"a later group deny wins", {{DEFAULT, allow_user(ANY)}, {DEFAULT, deny_group(77)}}, other, {77}, false},
      {"rules of other contexts are not consulted",
       {{CONSOLE, allow_user(ANY)}, {NOT_CONSOLE, allow_user(ANY)}, {USER_CONTEXT, allow_user(ANY), other},
        {GROUP_CONTEXT, allow_user(ANY), 5}},
       other, {5}, false},
      {"send, receive and own rules play no part",
       {{DEFAULT, allow_send()}, {DEFAULT, allow_recv()}, {DEFAULT, allow_own(nullptr)}}, other, {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PolicyPtr policy = make_policy(c.rules);
    EXPECT_EQ(bus_policy_allow_unix_user_in_groups(policy.get(), c.uid, c.groups.data(),
                                                   static_cast<int>(c.groups.size())),
              c.allowed);
  }
}

TEST_F(PolicySystemUser, UnixUserWithTheSystemDatabase) {
  {
    PolicyPtr policy = make_policy({{DEFAULT, deny_user(ANY)}, {DEFAULT, allow_group(gid_)}});
    EXPECT_TRUE(bus_policy_allow_unix_user(policy.get(), uid_)) << "the user's primary group is one of its groups";
  }
  {
    // A uid whose groups cannot be read is refused whatever the rules say.
    PolicyPtr policy = make_policy({{DEFAULT, allow_user(ANY)}});
    EXPECT_FALSE(bus_policy_allow_unix_user(policy.get(), unknown_uid()));
  }
  PolicyPtr policy(bus_policy_new());
  EXPECT_FALSE(bus_policy_allow_windows_user(policy.get(), "S-1-5-18"));
}

// ---- Running out of memory ------------------------------------------------

TEST(PolicyAllocFailures, BuildingAClientPolicy) {
  PolicyPtr policy = layered_policy();
  auto before = snapshot(policy.get());
  auto counts = refcounts(policy.get());
  UserFacts facts{.groups = {20, 10, 30}, .at_console = true};
  BusPolicyClientUser user = user_of(&facts, true, 1000);
  BusClientPolicy *client = nullptr;
  KestError error = KEST_ERROR_INIT;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    client = bus_policy_create_client_policy_for_user(policy.get(), &user, &error);
    return client != nullptr;
  };
  sweep.check_unchanged = [&] {
    EXPECT_TRUE(kest_error_has_name(&error, NO_MEMORY));
    EXPECT_STREQ(error.message, BUS_OOM);
    EXPECT_EQ(snapshot(policy.get()), before);
    EXPECT_EQ(refcounts(policy.get()), counts);
  };
  sweep.cleanup = [&] {
    if (client != nullptr)
      bus_client_policy_unref(client);
    client = nullptr;
    kest_error_free(&error);
  };
  // List links come from a shared pool that keeps the blocks it grew by;
  // one build beforehand gives it room for the links of a build.
  ASSERT_TRUE(sweep.run());
  sweep.cleanup();
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

TEST_F(PolicySystemUser, BuildingAClientPolicyFromTheSystemRunsOutOfMemory) {
  PolicyPtr policy = make_policy({{DEFAULT, allow_own("a.b")},
                                  {GROUP_CONTEXT, allow_own("my-group"), gid_},
                                  {NOT_CONSOLE, allow_own("not-console")}});
  BusPolicyClientUser user = {true, uid_, nullptr, nullptr, nullptr};
  auto counts = refcounts(policy.get());
  BusClientPolicy *client = nullptr;
  KestError error = KEST_ERROR_INIT;
  auto build = [&] {
    client = bus_policy_create_client_policy_for_user(policy.get(), &user, &error);
    return client != nullptr;
  };
  auto cleanup = [&] {
    if (client != nullptr)
      bus_client_policy_unref(client);
    client = nullptr;
    kest_error_free(&error);
  };
  // Fill the user database's cache and the list-link pool first: both keep
  // what they allocated.
  ASSERT_TRUE(build());
  cleanup();
  kest_test::AllocSweep sweep;
  sweep.run = build;
  sweep.check_unchanged = [&] {
    EXPECT_TRUE(kest_error_is_set(&error)) << "a failed build always reports an error";
    EXPECT_EQ(refcounts(policy.get()), counts);
  };
  sweep.cleanup = cleanup;
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

TEST(PolicyAllocFailures, Merging) {
  PolicyPtr policy = merge_target();
  PolicyPtr included = merge_source();
  auto before = snapshot(policy.get());
  auto counts = refcounts(policy.get());
  auto included_counts = refcounts(included.get());
  kest_test::AllocSweep sweep;
  sweep.run = [&] { return bus_policy_merge(policy.get(), included.get()); };
  sweep.check_unchanged = [&] {
    EXPECT_EQ(snapshot(policy.get()), before) << "a failed merge merges nothing";
    EXPECT_EQ(refcounts(policy.get()), counts);
    EXPECT_EQ(refcounts(included.get()), included_counts);
  };
  // A successful run leaves the merged policy behind; start again from a
  // fresh one (made after the old one is gone, so that the list-link pool
  // does not grow for both at once).
  sweep.cleanup = [&] {
    policy.reset();
    policy = merge_target();
  };
  // Give the list-link pool room for one merge before counting blocks.
  ASSERT_TRUE(sweep.run());
  sweep.cleanup();
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

TEST(PolicyAllocFailures, AppendingToANewUidList) {
  PolicyPtr policy = merge_target();
  BusPolicyRule *rule = make_rule(allow_own("x.y"));
  kest_test::AllocSweep sweep;
  sweep.run = [&] { return bus_policy_append_user_rule(policy.get(), 99, rule); };
  sweep.check_unchanged = [&] {
    EXPECT_EQ(_kest_hash_table_get_n_entries(policy->rules_by_uid), 1) << "no empty list is left for the uid";
    EXPECT_EQ(rule->refcount, 1);
  };
  sweep.cleanup = [&] {
    policy.reset();
    policy = merge_target();
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  bus_policy_rule_unref(rule);
}

// ---- Access-control hooks ---------------------------------------------------

TEST(PolicySelinux, HooksAllowEverythingAndSetNoError) {
  EXPECT_FALSE(bus_selinux_enabled());
  EXPECT_TRUE(bus_selinux_pre_init());
  EXPECT_TRUE(bus_selinux_full_init());
  EXPECT_EQ(bus_selinux_get_policy_root(), nullptr);
  ScopedError error;
  EXPECT_EQ(bus_selinux_init_connection_id(conn(A), &error), nullptr);
  EXPECT_TRUE(bus_selinux_allows_acquire_service(conn(A), nullptr, "a.b", &error));
  EXPECT_TRUE(bus_selinux_allows_send(conn(A), conn(B), "method_call", "i.j", "M", nullptr, "x.y", &error));
  EXPECT_FALSE(error.is_set());

  KestHashTable *table = bus_selinux_id_table_new();
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(bus_selinux_id_table_insert(table, "a.b", "system_u:object_r:a_t"));
  EXPECT_EQ(bus_selinux_id_table_lookup(table, "a.b"), nullptr);
  // The table owns string keys it is given.
  char *key = _kest_strdup("c.d");
  ASSERT_TRUE(_kest_hash_table_insert_string(table, key, nullptr));
  _kest_hash_table_unref(table);
  bus_selinux_shutdown();
}

}  // namespace
