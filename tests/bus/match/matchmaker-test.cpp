/*
 * Tests the store of match rules against a small imitation of the bus. FakeBus supplies the hooks
 * through which the store records rules with their owners, looks up names and stamps connections,
 * so tests can change ownership or make recording fail at will. The fixture parses texts into
 * rules, files or removes them, and collects the recipients of built messages; each collection is
 * repeated as a walk and must agree in content and order. contents() looks into the pools directly
 * to see where rules are filed and that no empty list stays behind. The tests go from matching
 * single rules through order, removal and disconnection to failing allocations.
 */
#include "bus/match/matchmaker.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/match/match-rule.h"
#include "kest/foundation/fault-injection.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-errors.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/list.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/bus-client.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::MessagePtr;
using kest_test::ScopedError;

// A connection as the store sees it: its unique name, its recipient stamp
// and its own list of rules, kept in step by the store.
struct FakeConnection {
  // The name that expected results use for this connection.
  std::string label;
  std::string unique_name;  // empty while inactive
  // The bus stamp at which this connection was last marked. It starts equal to the bus's own
  // stamp, so a mark succeeds only once the bus has moved its stamp on.
  int stamp = 0;
  // Links to rules in the order they were added. The hooks store bare pointers and take no
  // reference, so the list doesn't keep a rule alive.
  KestList *match_rules = nullptr;
  // Counted by the hooks beside the list, so tests can check the number of rules without walking
  // it.
  int n_match_rules = 0;
  bool refuse_rules = false;  // add_match_rule fails as if out of memory

  // Copies the list into a vector so that it can be compared, with its order, in one expectation.
  std::vector<BusMatchRule *> rules() {
    std::vector<BusMatchRule *> out;
    for (KestList *link = match_rules; link != nullptr; link = _kest_list_get_next_link(&match_rules, link))
      out.push_back(static_cast<BusMatchRule *>(link->data));
    return out;
  }
};

// Lets a FakeConnection pass for a connection. This works as long as the receiver treats the
// pointer as opaque and asks the hooks about it, since the object behind it has nothing in common
// with a real connection.
KestConnection *as_kest(FakeConnection *c) { return reinterpret_cast<KestConnection *>(c); }
FakeConnection *as_fake(KestConnection *c) { return reinterpret_cast<FakeConnection *>(c); }

// The connection set and name registry around a store.
class FakeBus {
 public:
  // The hooks are lambdas without captures, because they have to convert to plain function
  // pointers. Those that need the bus get it through the data pointer set at the end.
  FakeBus() {
    hooks_.add_match_rule = [](KestConnection *c, BusMatchRule *rule, void *) {
      FakeConnection *f = as_fake(c);
      // The count goes up after the link is in place, so a refusal or a failed append leaves both
      // the list and the count as they were.
      if (f->refuse_rules || !_kest_list_append(&f->match_rules, rule))
        return false;
      f->n_match_rules++;
      return true;
    };
    hooks_.remove_match_rule = [](KestConnection *c, BusMatchRule *rule, void *) {
      FakeConnection *f = as_fake(c);
      // Searches from the end, so when one rule object is recorded twice the newer record goes
      // first. A rule that isn't there means the store and the owner's record have drifted apart,
      // which fails the test without touching the count.
      if (!_kest_list_remove_last(&f->match_rules, rule)) {
        ADD_FAILURE() << "rule removed that " << f->label << " does not have";
        return;
      }
      f->n_match_rules--;
    };
    hooks_.get_name = [](KestConnection *c, void *) -> const char * {
      FakeConnection *f = as_fake(c);
      // Null stands for a connection that has no unique name yet. Otherwise the pointer leads into
      // the string and is good while unique_name stays unchanged.
      return f->unique_name.empty() ? nullptr : f->unique_name.c_str();
    };
    hooks_.get_primary_owner = [](const char *name, void *data) -> KestConnection * {
      FakeBus *bus = static_cast<FakeBus *>(data);
      // Unique names are found here as well as well-known ones, because connect() enters them in
      // the same map. A name without an owner gives null.
      auto it = bus->owners_.find(name);
      return it == bus->owners_.end() ? nullptr : as_kest(it->second);
    };
    hooks_.increment_stamp = [](BusConnections *connections, void *data) {
      FakeBus *bus = static_cast<FakeBus *>(data);
      // The store must pass on the connection set it was called with.
      EXPECT_EQ(connections, bus->connections());
      bus->stamp_++;
    };
    hooks_.mark_stamp = [](KestConnection *c, void *data) {
      FakeBus *bus = static_cast<FakeBus *>(data);
      FakeConnection *f = as_fake(c);
      // The first mark after an increment returns true and repeats return false, which lets the
      // store take a connection with several matching rules just once without searching its
      // results.
      if (f->stamp == bus->stamp_)
        return false;
      f->stamp = bus->stamp_;
      return true;
    };
    // The hooks keep the address of this object, so a FakeBus has to stay where it was built; a
    // copy's hooks would still lead to the original.
    hooks_.data = this;
  }
  // Frees the links that are left. The rules they point to are not released, as no reference was
  // taken for them.
  ~FakeBus() {
    for (auto &c : connections_)
      _kest_list_clear(&c->match_rules);
  }

  const BusMatchmakerHooks *hooks() const { return &hooks_; }
  // A token for the connection set: the address of the bus under another type, which is compared
  // in increment_stamp and not read through.
  BusConnections *connections() { return reinterpret_cast<BusConnections *>(this); }

  // A connection; with a unique name it is registered under it.
  FakeConnection *connect(const std::string &label, const std::string &unique_name) {
    // Each connection has its own allocation, so the pointers given to tests, the owner map and
    // the rules stay valid when the vector grows.
    connections_.push_back(std::make_unique<FakeConnection>());
    FakeConnection *c = connections_.back().get();
    c->label = label;
    c->unique_name = unique_name;
    // An empty name makes an inactive connection, which can't be found by name.
    if (!unique_name.empty())
      owners_[unique_name] = c;
    return c;
  }
  // Gives a name to a connection, taking it from the previous owner, or removes it when c is null.
  // The store isn't told: it learns of the change when it next asks for the primary owner.
  void own(const std::string &name, FakeConnection *c) {
    if (c == nullptr)
      owners_.erase(name);
    else
      owners_[name] = c;
  }

 private:
  // Starts zeroed, so any hook the constructor doesn't set is null.
  BusMatchmakerHooks hooks_ = {};
  // Borrowed pointers; connections_ owns the objects.
  std::map<std::string, FakeConnection *> owners_;
  std::vector<std::unique_ptr<FakeConnection>> connections_;
  // Begins at 0, the same value as in a new connection.
  int stamp_ = 0;
};

// One message argument. For KEST_TYPE_INT32 the number is used and the text ignored; for other
// types it is the reverse.
struct Arg {
  int type;
  std::string text;  // strings and object paths
  int32_t number = 0;
};

// The header fields and arguments of a test message; null fields are
// left out.
struct Msg {
  // The defaults describe a broadcast signal M of interface a.b from path /a. Tests change just
  // the field they are about, and many use Msg() as it is.
  int type = KEST_MESSAGE_TYPE_SIGNAL;
  // The strings are borrowed, so whatever they point to has to live until build() has run.
  const char *path = "/a";
  const char *interface = "a.b";
  const char *member = "M";
  // Null leaves the message without a destination, which makes it a broadcast.
  const char *destination = nullptr;
  // The position in this vector is the argument number that rules refer to.
  std::vector<Arg> args;
};

// Turns the description into a real message. Each setter is skipped for a null field, and a setter
// that fails for lack of memory fails the test.
MessagePtr build(const Msg &m) {
  MessagePtr message(kest_message_new(m.type));
  EXPECT_NE(message.get(), nullptr);
  // The expectation above doesn't stop the function, and the setters below need a message.
  if (!message)
    return message;
  EXPECT_TRUE(m.path == nullptr || kest_message_set_path(message.get(), m.path));
  EXPECT_TRUE(m.interface == nullptr || kest_message_set_interface(message.get(), m.interface));
  EXPECT_TRUE(m.member == nullptr || kest_message_set_member(message.get(), m.member));
  EXPECT_TRUE(m.destination == nullptr || kest_message_set_destination(message.get(), m.destination));
  KestMessageIter iter;
  kest_message_iter_init_append(message.get(), &iter);
  for (const Arg &a : m.args) {
    if (a.type == KEST_TYPE_INT32) {
      EXPECT_TRUE(kest_message_iter_append_basic(&iter, a.type, &a.number));
    } else {
      // For strings and paths the iterator wants the address of a pointer to the characters, so
      // the pointer needs a variable of its own.
      const char *text = a.text.c_str();
      EXPECT_TRUE(kest_message_iter_append_basic(&iter, a.type, &text));
    }
  }
  return message;
}

// str() and obj() differ in the wire type alone. That matters for matching: a plain arg rule takes
// strings and rejects object paths, while an argNpath rule takes both.
Arg str(const std::string &s) { return Arg{KEST_TYPE_STRING, s}; }
Arg obj(const std::string &s) { return Arg{KEST_TYPE_OBJECT_PATH, s}; }
Arg i32(int32_t n) { return Arg{KEST_TYPE_INT32, "", n}; }

// The default broadcast with arguments, for rules that look at the arguments.
Msg signal_with_args(std::vector<Arg> args) {
  Msg m;
  m.args = std::move(args);
  return m;
}

// Clears the member, and also interface and path unless they are given, so messages made here test
// how a rule treats a missing header field.
Msg of_type(int type, const char *interface = nullptr, const char *path = nullptr) {
  Msg m;
  m.type = type;
  m.interface = interface;
  m.path = path;
  m.member = nullptr;
  return m;
}

// Addresses a message to someone. Taking m by value allows a ready-made message to be wrapped:
// to(R_NAME) sends the default signal to R, while the second argument can supply a call with
// arguments.
Msg to(const char *destination, Msg m = Msg()) {
  m.destination = destination;
  return m;
}

Msg at_path(const char *path) {
  Msg m;
  m.path = path;
  return m;
}

// A store connected to a FakeBus, with helpers that check the store's side effects at every use.
// The helpers are built so that a test reads as a list of rules and expected labels.
class MatchmakerTest : public testing::Test {
 protected:
  MatchmakerTest() {
    matchmaker_ = bus_matchmaker_new();
    EXPECT_NE(matchmaker_, nullptr);
    // The hooks have to be in place before the first rule is added, because adding also records
    // the rule with its owner.
    bus_matchmaker_set_hooks(matchmaker_, bus_.hooks());
  }
  // Runs before the members are destroyed, so the bus, its connections and its hooks are still
  // there while the store gives up its rules.
  ~MatchmakerTest() override { bus_matchmaker_unref(matchmaker_); }

  // Parses and files a rule of `owner`; returns it (the store holds it).
  BusMatchRule *add(FakeConnection *owner, const char *text) {
    ScopedError error;
    BusMatchRule *rule = bus_match_rule_parse(as_kest(owner), text, &error);
    EXPECT_NE(rule, nullptr) << text << ": " << error.message();
    if (rule == nullptr)
      return nullptr;
    // The store takes a reference of its own, which is why the one from parsing can be dropped
    // right after.
    EXPECT_TRUE(bus_matchmaker_add_rule(matchmaker_, rule));
    // From here on the returned pointer is good while the rule is filed. A test that wants to look
    // at it after removal must take a reference first.
    bus_match_rule_unref(rule);
    return rule;
  }

  // Removes by value; returns the error name, or "" on success.
  std::string remove_by_value(FakeConnection *owner, const char *text) {
    ScopedError error;
    // This rule serves as a pattern and isn't filed. It has to be parsed with the owner's
    // connection, as equality covers the owner too.
    BusMatchRule *value = bus_match_rule_parse(as_kest(owner), text, &error);
    EXPECT_NE(value, nullptr);
    bool ok = bus_matchmaker_remove_rule_by_value(matchmaker_, value, &error);
    bus_match_rule_unref(value);
    // The error must be set exactly when the removal failed.
    EXPECT_EQ(ok, !error.is_set());
    if (!ok) {
      EXPECT_EQ(error.message(), "The given match rule wasn't found and can't be removed");
    }
    return error.name();
  }

  // Returns the labels of the connections that would get the message, in the order the store found
  // them. A null sender stands for the bus itself and a null addressed for a message with no
  // connection as its recipient.
  std::vector<std::string> recipients(FakeConnection *sender, FakeConnection *addressed, const Msg &m) {
    MessagePtr message = build(m);
    // Starts as an empty list; the store appends connections and the caller clears the links
    // afterwards.
    KestList *list = nullptr;
    EXPECT_TRUE(bus_matchmaker_get_recipients(matchmaker_, bus_.connections(), as_kest(sender), as_kest(addressed),
                                              message.get(), &list));
    std::vector<std::string> out;
    for (KestList *link = list; link != nullptr; link = _kest_list_get_next_link(&list, link))
      out.push_back(as_fake(static_cast<KestConnection *>(link->data))->label);
    // Frees the links, not the connections, which belong to the bus.
    _kest_list_clear(&list);
    // Walking the recipients one by one finds the same, in the same order,
    // whether the walk reads the header fields itself or is given them.
    EXPECT_EQ(visited(sender, addressed, message.get()), out);
    // The fields in the order of the struct: type, interface, member, destination, path. The
    // strings belong to the message, so it has to outlive both this struct and the walk.
    const BusMatchMessageFields fields = {kest_message_get_type(message.get()),
                                          kest_message_get_interface(message.get()),
                                          kest_message_get_member(message.get()),
                                          kest_message_get_destination(message.get()),
                                          kest_message_get_path(message.get())};
    // -1 and nullptr repeat the defaults; they are spelled out to reach the last parameter.
    EXPECT_EQ(visited(sender, addressed, message.get(), -1, nullptr, &fields), out);
    return out;
  }

  // The recipients as bus_matchmaker_foreach_recipient hands them over,
  // stopping after `stop_after` of them (-1: never).
  std::vector<std::string> visited(FakeConnection *sender, FakeConnection *addressed, KestMessage *message,
                                   int stop_after = -1, bool *result = nullptr,
                                   const BusMatchMessageFields *fields = nullptr) {
    // The callback is a plain function with a data pointer, so its results and its limit travel
    // together in one object.
    struct Visit {
      std::vector<std::string> labels;
      int stop_after;
    } visit{{}, stop_after};
    bool ok = bus_matchmaker_foreach_recipient(
        matchmaker_, bus_.connections(), as_kest(sender), as_kest(addressed), message,
        [](KestConnection *recipient, void *data) {
          auto *v = static_cast<Visit *>(data);
          v->labels.push_back(as_fake(recipient)->label);
          // The label is added before the limit is tested, so the recipient that reaches it is
          // included: with stop_after 2 the second call returns false and two labels come back.
          return v->stop_after < 0 || static_cast<int>(v->labels.size()) < v->stop_after;
        },
        &visit, fields);
    // A caller that passes result judges the outcome itself. Without it the walk is expected to
    // run to its end.
    if (result != nullptr)
      *result = ok;
    else
      EXPECT_TRUE(ok);
    return visit.labels;
  }

  // Every rule in the store, by pool and list, as the owners' labels.
  std::map<std::string, std::vector<std::string>> contents() {
    // Keys are "4" for rules of type 4 without an interface and "4:a.b" for those with interface
    // a.b. A sorted map hides the order of the hash table, while each list keeps its own order.
    std::map<std::string, std::vector<std::string>> out;
    // The store has to drop a list when its last rule goes, so an empty one found here is a
    // failure and not just left out of the result.
    auto add_list = [&](const std::string &where, KestList **list) {
      EXPECT_NE(*list, nullptr) << "empty list kept for " << where;
      for (KestList *link = *list; link != nullptr; link = _kest_list_get_next_link(list, link))
        out[where].push_back(as_fake(static_cast<BusMatchRule *>(link->data)->matches_go_to)->label);
    };
    // Pool 0 holds the rules that name no type; the others are indexed by the message type.
    for (int type = 0; type < BUS_MATCHMAKER_N_POOLS; type++) {
      RulePool &pool = matchmaker_->rules_by_type[type];
      // Null here is the normal state of a pool without such rules, while a list in the table must
      // have entries.
      if (pool.rules_without_iface != nullptr)
        add_list(std::to_string(type), &pool.rules_without_iface);
      KestHashIter iter;
      _kest_hash_iter_init(pool.rules_by_iface, &iter);
      while (_kest_hash_iter_next(&iter))
        add_list(std::to_string(type) + ":" + _kest_hash_iter_get_string_key(&iter),
                 static_cast<KestList **>(_kest_hash_iter_get_value(&iter)));
    }
    return out;
  }

  // Declared before the store so that it is constructed first and its hooks can be handed over in
  // the constructor.
  FakeBus bus_;
  BusMatchmaker *matchmaker_ = nullptr;
};

// ---------------------------------------------------------------------
// Matching one rule against one message.
//
// The world: the listener L owns the rule; S (:1.1, owner of
// com.example.S) and O (:1.3, owner of com.example.O) send; R (:1.2, owner
// of com.example.R) may be the addressed recipient.

struct MatchCase {
  const char *label;
  // The text of the one rule in the store, owned by L.
  const char *rule;
  Msg message;
  const char *sender;     // "S", "O" or "bus"
  const char *addressed;  // "R" or "" for none
  // Whether L is among the recipients. No other connection has a rule, so the expected list is
  // either L or empty.
  bool matches;
};

// Adds the parameter through WithParamInterface because MatchmakerTest already derives from
// testing::Test, and TestWithParam would bring in a second copy of that base.
class MatchmakerMatchTest : public MatchmakerTest, public testing::WithParamInterface<MatchCase> {};

// Every case gets the same four connections and names, so a case differs from its neighbours by
// its rule, message, sender and recipient.
TEST_P(MatchmakerMatchTest, CollectsTheListenerExactlyWhenItsRuleMatches) {
  const MatchCase &c = GetParam();
  FakeConnection *listener = bus_.connect("L", ":1.0");
  FakeConnection *s = bus_.connect("S", ":1.1");
  FakeConnection *r = bus_.connect("R", ":1.2");
  FakeConnection *o = bus_.connect("O", ":1.3");
  bus_.own("com.example.S", s);
  bus_.own("com.example.R", r);
  bus_.own("com.example.O", o);
  ASSERT_NE(add(listener, c.rule), nullptr);

  std::string sender = c.sender;
  // "bus" becomes a null sender, which is how the store is told that the bus itself is sending.
  FakeConnection *from = sender == "S" ? s : sender == "O" ? o : nullptr;
  FakeConnection *addressed = std::string(c.addressed) == "R" ? r : nullptr;
  std::vector<std::string> expected;
  if (c.matches) {
    expected.push_back("L");
  }
  EXPECT_EQ(recipients(from, addressed, c.message), expected);
}

const char *const R_NAME = "com.example.R";

// Path namespaces compare whole elements: /a takes /a and /a/b/c but not /ab. The namespace /
// takes just the path /. An argNpath rule matches when both values are equal, or when one ends in
// a slash and the other begins with it: /a/b against /a/ matches, /a against /a/b doesn't. Missing
// header fields and arguments don't satisfy a constraint. Unicasts, including those to the bus,
// need eavesdrop='true'. Sender and destination names are compared through their current owner, so
// :1.2 and com.example.R both mean R.
INSTANTIATE_TEST_SUITE_P(
    Rules, MatchmakerMatchTest,
    testing::Values(
        // Broadcasts, unicasts and eavesdropping.
        MatchCase{"empty_rule_takes_broadcasts", "", Msg(), "S", "", true},
        MatchCase{"empty_rule_skips_unicasts", "", to(R_NAME), "S", "R", false},
        MatchCase{"empty_rule_skips_unicasts_from_the_bus", "", to(R_NAME), "bus", "R", false},
        MatchCase{"eavesdropping_rule_takes_unicasts", "eavesdrop='true'", to(R_NAME), "S", "R", true},
        MatchCase{"eavesdropping_rule_takes_broadcasts", "eavesdrop='true'", Msg(), "S", "", true},
        MatchCase{"eavesdropping_rule_sees_calls_to_the_bus", "eavesdrop='true'", to("org.ostrel.Kest"), "S", "",
                  true},
        MatchCase{"plain_rule_skips_calls_to_the_bus", "type='method_call'",
                  to("org.ostrel.Kest", of_type(KEST_MESSAGE_TYPE_METHOD_CALL, "a.b", "/a")), "S", "", false},
        // Type.
        MatchCase{"type_equal", "type='signal'", Msg(), "S", "", true},
        MatchCase{"type_different", "type='error'", Msg(), "S", "", false},
        MatchCase{"type_error", "type='error'", of_type(KEST_MESSAGE_TYPE_ERROR), "S", "", true},
        MatchCase{"type_method_return", "type='method_return'", of_type(KEST_MESSAGE_TYPE_METHOD_RETURN), "S", "",
                  true},
        MatchCase{"type_method_call_against_return", "type='method_call'", of_type(KEST_MESSAGE_TYPE_METHOD_RETURN),
                  "S", "", false},
        // Interface and member.
        MatchCase{"interface_equal", "interface='a.b'", Msg(), "S", "", true},
        MatchCase{"interface_different", "interface='a.c'", Msg(), "S", "", false},
        MatchCase{"interface_prefix_is_not_enough", "interface='a.bc'", Msg(), "S", "", false},
        MatchCase{"interface_missing_in_message", "interface='a.b'", of_type(KEST_MESSAGE_TYPE_METHOD_RETURN), "S",
                  "", false},
        MatchCase{"type_and_interface_both_needed", "type='error',interface='a.b'",
                  of_type(KEST_MESSAGE_TYPE_ERROR, "a.c"), "S", "", false},
        MatchCase{"type_and_interface_both_equal", "type='error',interface='a.b'",
                  of_type(KEST_MESSAGE_TYPE_ERROR, "a.b"), "S", "", true},
        MatchCase{"member_equal", "member='M'", Msg(), "S", "", true},
        MatchCase{"member_different", "member='N'", Msg(), "S", "", false},
        MatchCase{"member_missing_in_message", "member='M'", of_type(KEST_MESSAGE_TYPE_ERROR), "S", "", false},
        // Sender: the sending connection must own the name now.
        MatchCase{"sender_well_known_owned", "sender='com.example.S'", Msg(), "S", "", true},
        MatchCase{"sender_well_known_owned_by_another", "sender='com.example.S'", Msg(), "O", "", false},
        MatchCase{"sender_name_nobody_owns", "sender='com.example.Nobody'", Msg(), "S", "", false},
        MatchCase{"sender_unique_name", "sender=':1.1'", Msg(), "S", "", true},
        MatchCase{"sender_unique_name_of_another", "sender=':1.3'", Msg(), "S", "", false},
        MatchCase{"sender_well_known_from_the_bus", "sender='com.example.S'", Msg(), "bus", "", false},
        MatchCase{"sender_bus_from_the_bus", "sender='org.ostrel.Kest'", Msg(), "bus", "", true},
        MatchCase{"sender_bus_from_a_connection", "sender='org.ostrel.Kest'", Msg(), "S", "", false},
        // Destination: only for eavesdroppers, by the addressed recipient's names.
        MatchCase{"destination_owned_by_recipient", "destination='com.example.R',eavesdrop='true'", to(R_NAME),
                  "S", "R", true},
        MatchCase{"destination_unique_name_of_recipient", "destination=':1.2',eavesdrop='true'", to(R_NAME), "S",
                  "R", true},
        MatchCase{"destination_without_eavesdrop", "destination='com.example.R'", to(R_NAME), "S", "R", false},
        MatchCase{"destination_eavesdrop_false", "destination='com.example.R',eavesdrop='false'", to(R_NAME), "S",
                  "R", false},
        MatchCase{"destination_owned_by_another", "destination='com.example.O',eavesdrop='true'", to(R_NAME), "S",
                  "R", false},
        MatchCase{"destination_of_a_broadcast", "destination='com.example.R',eavesdrop='true'", Msg(), "S", "",
                  false},
        MatchCase{"destination_bus", "destination='org.ostrel.Kest',eavesdrop='true'", to("org.ostrel.Kest"), "S",
                  "", true},
        MatchCase{"destination_name_against_message_to_bus", "destination='com.example.R',eavesdrop='true'",
                  to("org.ostrel.Kest"), "S", "", false},
        // Path and path namespace.
        MatchCase{"path_equal", "path='/a/b'", at_path("/a/b"), "S", "", true},
        MatchCase{"path_below", "path='/a/b'", at_path("/a/b/c"), "S", "", false},
        MatchCase{"path_above", "path='/a/b'", at_path("/a"), "S", "", false},
        MatchCase{"path_missing_in_message", "path='/a'", of_type(KEST_MESSAGE_TYPE_ERROR), "S", "", false},
        MatchCase{"namespace_itself", "path_namespace='/a'", at_path("/a"), "S", "", true},
        MatchCase{"namespace_below", "path_namespace='/a'", at_path("/a/b/c"), "S", "", true},
        MatchCase{"namespace_sibling_with_same_prefix", "path_namespace='/a'", at_path("/ab"), "S", "", false},
        MatchCase{"namespace_above", "path_namespace='/a/b'", at_path("/a"), "S", "", false},
        MatchCase{"namespace_root_matches_root", "path_namespace='/'", at_path("/"), "S", "", true},
        MatchCase{"namespace_root_only_root", "path_namespace='/'", at_path("/a"), "S", "", false},
        MatchCase{"namespace_missing_path", "path_namespace='/a'", of_type(KEST_MESSAGE_TYPE_ERROR), "S", "",
                  false},
        // Plain string arguments.
        MatchCase{"arg0_equal", "arg0='x'", signal_with_args({str("x")}), "S", "", true},
        MatchCase{"arg0_longer", "arg0='x'", signal_with_args({str("xy")}), "S", "", false},
        MatchCase{"arg0_shorter", "arg0='xy'", signal_with_args({str("x")}), "S", "", false},
        MatchCase{"arg0_empty_expected", "arg0=''", signal_with_args({str("")}), "S", "", true},
        MatchCase{"arg0_missing", "arg0='x'", Msg(), "S", "", false},
        MatchCase{"arg0_not_a_string", "arg0='5'", signal_with_args({i32(5)}), "S", "", false},
        MatchCase{"arg0_object_path_not_a_string", "arg0='/x'", signal_with_args({obj("/x")}), "S", "", false},
        MatchCase{"arg1_after_non_string", "arg1='y'", signal_with_args({i32(5), str("y")}), "S", "", true},
        MatchCase{"arg1_and_arg2", "arg1='y',arg2='z'", signal_with_args({str("x"), str("y"), str("z")}), "S", "",
                  true},
        MatchCase{"arg2_past_the_end", "arg2='z'", signal_with_args({str("x"), str("z")}), "S", "", false},
        MatchCase{"arg1_wrong_with_arg0_right", "arg0='x',arg1='y'", signal_with_args({str("x"), str("q")}), "S",
                  "", false},
        // Path arguments.
        MatchCase{"argpath_expected_dir_actual_below", "arg0path='/a/'", signal_with_args({str("/a/b")}), "S", "",
                  true},
        MatchCase{"argpath_expected_dir_actual_same", "arg0path='/a/'", signal_with_args({str("/a/")}), "S", "",
                  true},
        MatchCase{"argpath_expected_dir_actual_without_slash", "arg0path='/a/'", signal_with_args({str("/a")}),
                  "S", "", false},
        MatchCase{"argpath_expected_below_actual_dir", "arg0path='/a/b'", signal_with_args({str("/a/")}), "S", "",
                  true},
        MatchCase{"argpath_expected_plain_actual_below", "arg0path='/a'", signal_with_args({str("/a/b")}), "S", "",
                  false},
        MatchCase{"argpath_expected_plain_actual_dir", "arg0path='/a'", signal_with_args({str("/a/")}), "S", "",
                  false},
        MatchCase{"argpath_expected_plain_actual_same", "arg0path='/a'", signal_with_args({str("/a")}), "S", "",
                  true},
        MatchCase{"argpath_actual_root_covers_all", "arg0path='/a'", signal_with_args({str("/")}), "S", "", true},
        MatchCase{"argpath_sibling", "arg0path='/a/'", signal_with_args({str("/ab")}), "S", "", false},
        MatchCase{"argpath_empty_actual", "arg0path='/a/'", signal_with_args({str("")}), "S", "", false},
        MatchCase{"argpath_empty_expected", "arg0path=''", signal_with_args({str("/")}), "S", "", false},
        MatchCase{"argpath_object_path", "arg0path='/a/'", signal_with_args({obj("/a/b")}), "S", "", true},
        MatchCase{"argpath_not_a_string", "arg0path='/a/'", signal_with_args({i32(1)}), "S", "", false},
        // Bus-name namespace of the first argument.
        MatchCase{"namespace_arg_itself", "arg0namespace='com.example'", signal_with_args({str("com.example")}),
                  "S", "", true},
        MatchCase{"namespace_arg_below", "arg0namespace='com.example'", signal_with_args({str("com.example.Foo")}),
                  "S", "", true},
        MatchCase{"namespace_arg_same_prefix", "arg0namespace='com.example'",
                  signal_with_args({str("com.examples")}), "S", "", false},
        MatchCase{"namespace_arg_above", "arg0namespace='com.example'", signal_with_args({str("com")}), "S", "",
                  false},
        MatchCase{"namespace_arg_object_path", "arg0namespace='com'", signal_with_args({obj("/com")}), "S", "",
                  false},
        // Everything at once, on a call overheard by an eavesdropper.
        MatchCase{"all_parts", "type='method_call',sender='com.example.S',interface='a.b',member='M',path='/a',"
                  "destination='com.example.R',eavesdrop='true',arg0='x',arg1path='/p/'",
                  to(R_NAME, [] {
                    // Built in a lambda that is called on the spot, because the arguments and the
                    // type both have to be set inside an initializer. /p/q lies below /p/, so
                    // arg1path is met along with everything else.
                    Msg m = signal_with_args({str("x"), obj("/p/q")});
                    m.type = KEST_MESSAGE_TYPE_METHOD_CALL;
                    return m;
                  }()),
                  "S", "R", true},
        MatchCase{"all_parts_but_one", "type='method_call',sender='com.example.S',interface='a.b',member='M',"
                  "path='/a',destination='com.example.R',eavesdrop='true',arg0='x',arg1path='/p/'",
                  to(R_NAME, [] {
                    // Differs from the case above in arg1 alone. /q is not below /p/, and that one
                    // mismatch has to reject the rule although all other parts fit.
                    Msg m = signal_with_args({str("x"), obj("/q")});
                    m.type = KEST_MESSAGE_TYPE_METHOD_CALL;
                    return m;
                  }()),
                  "S", "R", false}),
    [](const testing::TestParamInfo<MatchCase> &info) { return std::string(info.param.label); });

// The owner of a sender name is looked up when a message is matched, not when the rule is added,
// so one rule gives different answers as the name moves.
TEST_F(MatchmakerTest, SenderRuleFollowsTheCurrentPrimaryOwner) {
  FakeConnection *listener = bus_.connect("L", ":1.0");
  FakeConnection *a = bus_.connect("A", ":1.1");
  FakeConnection *b = bus_.connect("B", ":1.2");
  // Nobody owns the name at this point, and the rule is accepted all the same.
  add(listener, "sender='com.example.Name'");
  bus_.own("com.example.Name", a);
  EXPECT_EQ(recipients(a, nullptr, Msg()), std::vector<std::string>{"L"});
  EXPECT_EQ(recipients(b, nullptr, Msg()), std::vector<std::string>{});
  // A loses the name to B.
  bus_.own("com.example.Name", b);
  EXPECT_EQ(recipients(a, nullptr, Msg()), std::vector<std::string>{});
  EXPECT_EQ(recipients(b, nullptr, Msg()), std::vector<std::string>{"L"});
  // With no owner left, B still sends but no longer satisfies the rule.
  bus_.own("com.example.Name", nullptr);
  EXPECT_EQ(recipients(b, nullptr, Msg()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------
// Collecting recipients.

TEST_F(MatchmakerTest, EachConnectionOnceInTheOrderOfItsFirstMatchingRule) {
  FakeConnection *a = bus_.connect("A", ":1.1");
  FakeConnection *b = bus_.connect("B", ":1.2");
  FakeConnection *c = bus_.connect("C", ":1.3");
  // The lists are walked as: any type without interface, any type with
  // the interface, the type without interface, the type with the
  // interface; each in the order rules were added.
  add(a, "type='signal',interface='a.b'");
  // C is added before B but comes after it in the result, because its rule is in a list that is
  // walked later. This shows that the list decides first and the time of adding second.
  add(c, "type='signal'");
  add(b, "interface='a.b'");
  add(a, "");
  add(a, "member='M'");
  add(c, "type='signal',member='M'");
  // The first list gives A, the untyped a.b list gives B, and the signal list gives C. By the time
  // the last list offers A again, it has been taken already.
  EXPECT_EQ(recipients(nullptr, nullptr, Msg()), (std::vector<std::string>{"A", "B", "C"}));
  // A second collection starts afresh.
  EXPECT_EQ(recipients(nullptr, nullptr, Msg()), (std::vector<std::string>{"A", "B", "C"}));
  // Other types and interfaces reach only the lists that can match them.
  EXPECT_EQ(recipients(nullptr, nullptr, of_type(KEST_MESSAGE_TYPE_ERROR, "a.b")),
            (std::vector<std::string>{"A", "B"}));
  // Interface x.y leaves out both a.b lists, so B is gone while A's empty rule and C's rules for
  // signals still match.
  EXPECT_EQ(recipients(nullptr, nullptr, of_type(KEST_MESSAGE_TYPE_SIGNAL, "x.y")),
            (std::vector<std::string>{"A", "C"}));
}

// Rules without an interface are found through the member, path, sender
// or destination they name, or among those naming none; whichever way,
// connections come in the order of their first matching rule.
TEST_F(MatchmakerTest, RulesWithoutInterfaceKeepTheirOrderWhicheverWayTheyAreFound) {
  // The sender and the recipient have a unique name and a well-known one each, so rules can name
  // them both ways.
  FakeConnection *sender = bus_.connect("S", ":1.9");
  FakeConnection *addressed = bus_.connect("R", ":1.8");
  bus_.own("com.example.S", sender);
  bus_.own("com.example.R", addressed);
  std::vector<FakeConnection *> c;
  // Gives the listeners the unique names :1.10 to :1.17, which differ from those of S and R.
  for (int i = 0; i < 8; i++)
    c.push_back(bus_.connect("C" + std::to_string(i), ":1.1" + std::to_string(i)));
  // The rules are added out of label order and name different fields. If each kind were searched
  // on its own and the finds just joined, the order of the results would change.
  add(c[5], "path='/a'");
  add(c[2], "sender=':1.9'");
  add(c[4], "path_namespace='/a'");
  add(c[0], "member='M'");
  add(c[3], "sender='com.example.S'");
  add(c[1], "member='Other'");
  add(c[6], "path='/b'");
  // No connection has the name :1.7, so this rule must stay silent in every collection below.
  add(c[7], "sender=':1.7'");
  add(c[1], "arg0='x'");
  add(c[1], "");
  add(c[6], "destination=':1.8',eavesdrop='true'");
  add(c[7], "destination='com.example.R',eavesdrop='true'");
  add(c[4], "destination='org.ostrel.Kest',eavesdrop='true'");
  add(c[2], "sender='org.ostrel.Kest',member='Other'");
  add(c[3], "sender='org.ostrel.Kest'");
  // C1 has three rules without eavesdropping. Member Other and arg0 don't match, so its place
  // comes from the empty rule, after C3.
  EXPECT_EQ(recipients(sender, nullptr, Msg()), (std::vector<std::string>{"C5", "C2", "C4", "C0", "C3", "C1"}));
  // A unicast reaches only the eavesdropping rules. C6 names the recipient by unique name and C7
  // by its well-known one, and both must be found.
  EXPECT_EQ(recipients(sender, addressed, to(":1.8")), (std::vector<std::string>{"C6", "C7"}));
  EXPECT_EQ(recipients(sender, nullptr, to("org.ostrel.Kest")), (std::vector<std::string>{"C4"}));
  // From the bus itself.
  EXPECT_EQ(recipients(nullptr, nullptr, Msg()), (std::vector<std::string>{"C5", "C4", "C0", "C1", "C3"}));
}

// One rule object filed twice is found, and removed, filing by filing.
TEST_F(MatchmakerTest, ARuleObjectFiledTwiceIsRemovedOneFilingAtATime) {
  FakeConnection *a = bus_.connect("A", ":1.1");
  FakeConnection *b = bus_.connect("B", ":1.2");
  BusMatchRule *rule = add(a, "member='M'");
  add(b, "member='M'");
  // The list now reads A, B, A, with the same rule object first and last.
  ASSERT_TRUE(bus_matchmaker_add_rule(matchmaker_, rule));
  EXPECT_EQ(recipients(nullptr, nullptr, Msg()), (std::vector<std::string>{"A", "B"}));
  // Must take the later filing. Had it taken the earlier one, B, A would remain and the order
  // below would be B first.
  bus_matchmaker_remove_rule(matchmaker_, rule);
  EXPECT_EQ(recipients(nullptr, nullptr, Msg()), (std::vector<std::string>{"A", "B"}));
  bus_matchmaker_remove_rule(matchmaker_, rule);
  EXPECT_EQ(recipients(nullptr, nullptr, Msg()), (std::vector<std::string>{"B"}));
  // Each filing was recorded with the owner, so two removals have to bring its count to 0.
  EXPECT_EQ(a->n_match_rules, 0);
}

// The addressed recipient gets the message by being addressed, so a rule of its own mustn't add a
// second copy. The sender has no such exception and may overhear itself.
TEST_F(MatchmakerTest, AddressedRecipientIsLeftOutButTheSenderIsNot) {
  FakeConnection *sender = bus_.connect("S", ":1.1");
  FakeConnection *addressed = bus_.connect("R", ":1.2");
  FakeConnection *eavesdropper = bus_.connect("E", ":1.3");
  add(sender, "eavesdrop='true'");
  add(addressed, "eavesdrop='true'");
  add(addressed, "");
  add(eavesdropper, "eavesdrop='true'");
  EXPECT_EQ(recipients(sender, addressed, to(":1.2")), (std::vector<std::string>{"S", "E"}));
  // Without an addressed recipient R is an ordinary listener again and appears at its place in the
  // order.
  EXPECT_EQ(recipients(sender, nullptr, Msg()), (std::vector<std::string>{"S", "R", "E"}));
}

// A recipient function that says stop ends the walk, and the walk says
// it did not finish (a copy that could not be queued stops a delivery).
TEST_F(MatchmakerTest, WalkingRecipientsStopsWhenTheFunctionSaysSo) {
  FakeConnection *a = bus_.connect("A", ":1.1");
  FakeConnection *b = bus_.connect("B", ":1.2");
  FakeConnection *c = bus_.connect("C", ":1.3");
  add(a, "");
  add(b, "member='M'");
  // A second match for A, placed between B and C. It must not count as another recipient, or
  // stopping after three would end at A instead of C.
  add(a, "member='M'");
  add(c, "type='signal'");
  MessagePtr message = build(Msg());
  // Runs the same checks with the stamp hooks and then without them, since the store has to
  // recognize repeated connections in a different way when it can't mark them.
  for (bool stamps : {true, false}) {
    if (!stamps) {
      // A copy with two hooks cleared; the rest, including the data pointer, still serves this
      // bus.
      BusMatchmakerHooks hooks = *bus_.hooks();
      hooks.increment_stamp = nullptr;
      hooks.mark_stamp = nullptr;
      bus_matchmaker_set_hooks(matchmaker_, &hooks);
    }
    bool ok = true;
    EXPECT_EQ(visited(nullptr, nullptr, message.get(), 2, &ok), (std::vector<std::string>{"A", "B"})) << stamps;
    EXPECT_FALSE(ok) << stamps;
    // The third recipient is also the last, and the walk still counts as stopped: a refusal is
    // reported even when nothing was left to visit.
    EXPECT_EQ(visited(nullptr, nullptr, message.get(), 3, &ok), (std::vector<std::string>{"A", "B", "C"})) << stamps;
    EXPECT_FALSE(ok) << stamps;
    EXPECT_EQ(visited(nullptr, nullptr, message.get()), (std::vector<std::string>{"A", "B", "C"})) << stamps;
  }
}

// The stamp hooks are optional. Without them a connection with two matching rules must still be
// collected once, and the addressed recipient must still be left out.
TEST_F(MatchmakerTest, WithoutStampsEachConnectionIsStillCollectedOnce) {
  BusMatchmakerHooks hooks = *bus_.hooks();
  hooks.increment_stamp = nullptr;
  hooks.mark_stamp = nullptr;
  bus_matchmaker_set_hooks(matchmaker_, &hooks);
  FakeConnection *a = bus_.connect("A", ":1.1");
  FakeConnection *r = bus_.connect("R", ":1.2");
  add(a, "");
  // A's second rule matches the broadcast too, which would give A twice if repeats weren't
  // noticed. For the unicast it is the only one of A's rules that matches.
  add(a, "eavesdrop='true'");
  add(r, "eavesdrop='true'");
  EXPECT_EQ(recipients(nullptr, nullptr, Msg()), (std::vector<std::string>{"A", "R"}));
  EXPECT_EQ(recipients(nullptr, r, to(":1.2")), (std::vector<std::string>{"A"}));
}

// ---------------------------------------------------------------------
// Adding and removing.

TEST_F(MatchmakerTest, RulesAreFiledByTypeAndInterface) {
  FakeConnection *a = bus_.connect("A", ":1.1");
  FakeConnection *b = bus_.connect("B", ":1.2");
  add(a, "");
  add(a, "type='error'");
  add(b, "interface='a.b'");
  // The member plays no part in filing: this rule lands in the same list as the next one, which
  // has none.
  add(a, "type='signal',interface='a.b',member='X'");
  add(b, "type='signal',interface='a.b'");
  add(b, "type='method_call',interface='c.d'");
  using Contents = std::map<std::string, std::vector<std::string>>;
  // Type 0 stands for rules without a type. The two signal rules for a.b share a list in the order
  // they were added, A before B.
  EXPECT_EQ(contents(), (Contents{{"0", {"A"}}, {"3", {"A"}}, {"0:a.b", {"B"}}, {"4:a.b", {"A", "B"}},
                                  {"1:c.d", {"B"}}}));
  EXPECT_EQ(a->n_match_rules, 3);
  EXPECT_EQ(b->n_match_rules, 3);
}

TEST_F(MatchmakerTest, RemovingByValueTakesTheNewestEqualRule) {
  FakeConnection *a = bus_.connect("A", ":1.1");
  FakeConnection *b = bus_.connect("B", ":1.2");
  BusMatchRule *older = add(a, "type='signal',interface='a.b',member='M'");
  BusMatchRule *other = add(b, "type='signal',interface='a.b',member='M'");
  // Equal to the first rule although its pairs are in another order, so the store has two
  // candidates for the removal below.
  BusMatchRule *newer = add(a, "member='M',interface='a.b',type='signal'");
  ASSERT_NE(older, newer);

  EXPECT_EQ(remove_by_value(a, "type='signal',interface='a.b',member='M'"), "");
  // The pointer that remains tells the two equal rules apart: the older one stays, so the newer
  // one was taken.
  EXPECT_EQ(a->rules(), std::vector<BusMatchRule *>{older});
  EXPECT_EQ(b->rules(), std::vector<BusMatchRule *>{other});
  // A keeps its place in front of B because its older rule is still first in the list.
  EXPECT_EQ(recipients(nullptr, nullptr, Msg()), (std::vector<std::string>{"A", "B"}));

  // A value that differs in any part, or belongs to someone else, is not found.
  EXPECT_EQ(remove_by_value(a, "type='signal',interface='a.b'"), "org.ostrel.Kest.Error.MatchRuleNotFound");
  EXPECT_EQ(remove_by_value(a, "type='signal',interface='a.b',member='M',eavesdrop='true'"),
            "org.ostrel.Kest.Error.MatchRuleNotFound");
  // C gives the same text but owns no such rule, so nobody else's rule may be taken for it.
  EXPECT_EQ(remove_by_value(bus_.connect("C", ":1.3"), "type='signal',interface='a.b',member='M'"),
            "org.ostrel.Kest.Error.MatchRuleNotFound");
  EXPECT_EQ(a->rules(), std::vector<BusMatchRule *>{older});

  // Takes the one equal rule A has left. The next attempt then finds nothing, although B's rule
  // with the same text is still filed.
  EXPECT_EQ(remove_by_value(a, "type='signal',interface='a.b',member='M'"), "");
  EXPECT_EQ(remove_by_value(a, "type='signal',interface='a.b',member='M'"),
            "org.ostrel.Kest.Error.MatchRuleNotFound");
  EXPECT_EQ(a->n_match_rules, 0);
  EXPECT_EQ(remove_by_value(b, "type='signal',interface='a.b',member='M'"), "");
  // The emptied interface entry is gone.
  EXPECT_EQ(_kest_hash_table_get_n_entries(matchmaker_->rules_by_type[4].rules_by_iface), 0);
  EXPECT_TRUE(contents().empty());
}

// Removal by pointer must take the given object even when a newer equal rule stands behind it;
// removal by value would have taken the second one.
TEST_F(MatchmakerTest, RemovingARuleObjectRemovesThatObject) {
  FakeConnection *a = bus_.connect("A", ":1.1");
  BusMatchRule *first = add(a, "interface='a.b'");
  BusMatchRule *second = add(a, "interface='a.b'");
  // Keeps the rule readable after the store lets go of it, so that its count can be checked.
  bus_match_rule_ref(first);
  bus_matchmaker_remove_rule(matchmaker_, first);
  EXPECT_EQ(first->refcount, 1) << "the store dropped its reference";
  bus_match_rule_unref(first);
  EXPECT_EQ(a->rules(), std::vector<BusMatchRule *>{second});
  bus_matchmaker_remove_rule(matchmaker_, second);
  EXPECT_EQ(a->n_match_rules, 0);
  EXPECT_TRUE(contents().empty());
}

TEST_F(MatchmakerTest, AddFailsWhenTheOwnerCannotRecordTheRule) {
  FakeConnection *a = bus_.connect("A", ":1.1");
  add(a, "type='signal',interface='a.b'");
  // From now on the owner's hook refuses, which happens at a point where the store may already
  // have changed something of its own.
  a->refuse_rules = true;
  // Each text leaves something different to undo: an entry in a list that has rules, a new
  // interface with a new list, and a first rule in an empty pool.
  for (const char *text : {"type='signal',interface='a.b'", "type='signal',interface='new.iface'", "member='M'"}) {
    SCOPED_TRACE(text);
    ScopedError error;
    BusMatchRule *rule = bus_match_rule_parse(as_kest(a), text, &error);
    ASSERT_NE(rule, nullptr);
    EXPECT_FALSE(bus_matchmaker_add_rule(matchmaker_, rule));
    // The reference from parsing is the only one left, so the store has given back whatever it
    // took.
    EXPECT_EQ(rule->refcount, 1);
    bus_match_rule_unref(rule);
    // Also proves that no empty list or table entry was left behind, since contents() would report
    // it.
    EXPECT_EQ(contents(), (std::map<std::string, std::vector<std::string>>{{"4:a.b", {"A"}}}));
    EXPECT_EQ(a->n_match_rules, 1);
  }
}

// ---------------------------------------------------------------------
// Disconnection.

TEST_F(MatchmakerTest, DisconnectionRemovesOwnRulesAndRulesAboutTheUniqueName) {
  FakeConnection *gone = bus_.connect("G", ":1.1");
  FakeConnection *watcher = bus_.connect("W", ":1.2");
  FakeConnection *other = bus_.connect("O", ":1.3");
  bus_.own("com.example.G", gone);
  add(gone, "");
  // Shares the signal list for a.b with rules of W and O, so a removal from the middle of a mixed
  // list is covered.
  add(gone, "type='signal',interface='a.b'");
  add(gone, "interface='c.d'");
  // A unique name that has left can't match any longer, so rules of others that name it as sender
  // or destination have to go as well.
  add(watcher, "sender=':1.1'");
  add(watcher, "type='signal',interface='a.b',destination=':1.1',eavesdrop='true'");
  // A well-known name may get a new owner later, so this rule stays although the present owner is
  // leaving.
  BusMatchRule *kept_well_known = add(watcher, "sender='com.example.G'");
  // ":1.10" begins with ":1.1" but is another connection. Comparing just the start of the name
  // would remove this rule wrongly.
  BusMatchRule *kept_prefix = add(watcher, "type='signal',sender=':1.10'");
  BusMatchRule *kept_other = add(other, "type='signal',interface='a.b'");

  // The connection still has its unique name here, which the store needs in order to find the
  // rules of others about it.
  bus_matchmaker_disconnected(matchmaker_, as_kest(gone));
  EXPECT_EQ(gone->n_match_rules, 0);
  EXPECT_EQ(gone->rules(), std::vector<BusMatchRule *>{});
  // The watcher's own record loses the removed rules too.
  EXPECT_EQ(watcher->n_match_rules, 2);
  EXPECT_EQ(watcher->rules(), (std::vector<BusMatchRule *>{kept_well_known, kept_prefix}));
  EXPECT_EQ(other->rules(), std::vector<BusMatchRule *>{kept_other});
  // What stays is W's rule without a type, W's signal rule without an interface, and O's rule for
  // a.b.
  EXPECT_EQ(contents(), (std::map<std::string, std::vector<std::string>>{
                            {"0", {"W"}}, {"4", {"W"}}, {"4:a.b", {"O"}}}));
  // The entry for c.d held one rule of the leaving connection and has to disappear with it.
  EXPECT_EQ(_kest_hash_table_get_n_entries(matchmaker_->rules_by_type[0].rules_by_iface), 0);
}

// The name hook returns null for such a connection. The search for rules about its name has
// nothing to compare and must leave all other rules alone.
TEST_F(MatchmakerTest, DisconnectingAnInactiveConnectionRemovesOnlyItsOwnRules) {
  FakeConnection *inactive = bus_.connect("I", "");
  FakeConnection *watcher = bus_.connect("W", ":1.2");
  add(inactive, "interface='a.b'");
  add(watcher, "sender=':1.1'");
  bus_matchmaker_disconnected(matchmaker_, as_kest(inactive));
  EXPECT_EQ(inactive->n_match_rules, 0);
  EXPECT_EQ(contents(), (std::map<std::string, std::vector<std::string>>{{"0", {"W"}}}));
}

// ---------------------------------------------------------------------
// Running out of memory.

// The whole life of a store, from nothing: create it, parse and add rules
// for many connections, collect the recipients of a signal, release it.
// Every allocation on the way is made to fail in turn.
//
// List links come from a shared pool that grows in doubling blocks; the
// store sizes differ so that the pool has to grow while collecting in at
// least one of them.  Table rebuilds that fail are skipped by the tables,
// so some injected failures are absorbed; the result is checked then too.
TEST(MatchmakerAlloc, EveryStepUndoesItselfWhenMemoryRunsOut) {
  // Added up over all store sizes, since not every size makes the link pool grow during the
  // collection.
  int failures_while_collecting = 0;
  // Built once outside the runs, so building the message is not part of what the sweep makes fail.
  MessagePtr message = build(Msg());
  ASSERT_NE(message.get(), nullptr);
  for (int N_CONNECTIONS : {40, 80, 160}) {
  SCOPED_TRACE(N_CONNECTIONS);
  // Counts the runs of this size that got through to a complete collection.
  int successes = 0;
  kest_test::AllocSweep sweep;
  sweep.failure_may_be_absorbed = true;
  // Everything is created and released inside the run, so a failed run has nothing to hand over
  // and whatever remains is a leak.
  sweep.run = [&] {
    // Declared before the store is created and destroyed after it is released, so the hooks stay
    // valid throughout.
    FakeBus bus;
    std::vector<FakeConnection *> connections;
    for (int i = 0; i < N_CONNECTIONS; i++)
      connections.push_back(bus.connect("C" + std::to_string(i), ":1." + std::to_string(i)));
    BusMatchmaker *matchmaker = bus_matchmaker_new();
    if (matchmaker == nullptr)
      return false;
    bus_matchmaker_set_hooks(matchmaker, bus.hooks());
    bool ok = true;
    // Stops at the first failure; what was added until then stays in the store and is released
    // with it.
    for (int i = 0; ok && i < N_CONNECTIONS; i++) {
      // The first two rules both match the signal. The third is different by turns: odd
      // connections bring an interface of their own, such as iface.n1, so the table keeps growing,
      // and even ones add to the list for errors.
      std::string texts[] = {"type='signal',interface='a.b'", "interface='a.b',member='M'",
                             i % 2 ? "type='signal',interface='iface.n" + std::to_string(i) + "'" : "type='error'"};
      for (const std::string &text : texts) {
        ScopedError error;
        BusMatchRule *rule = bus_match_rule_parse(as_kest(connections[i]), text.c_str(), &error);
        if (rule == nullptr) {
          EXPECT_EQ(error.name(), "org.ostrel.Kest.Error.NoMemory");
          ok = false;
          break;
        }
        int before = connections[i]->n_match_rules;
        if (!bus_matchmaker_add_rule(matchmaker, rule)) {
          // A failed add must leave the caller as the only holder of the rule and the owner's
          // record at its old length.
          EXPECT_EQ(rule->refcount, 1);
          EXPECT_EQ(connections[i]->n_match_rules, before);
          ok = false;
        }
        // Drops the reference from parsing whether or not the add succeeded. After a success the
        // store still holds its own.
        bus_match_rule_unref(rule);
        if (!ok)
          break;
      }
    }
    if (ok) {
      KestList *recipients = nullptr;
      ok = bus_matchmaker_get_recipients(matchmaker, bus.connections(), nullptr, nullptr, message.get(),
                                         &recipients);
      if (ok) {
        // Every connection has two matching rules, so the length equals the number of connections
        // only if repeats are left out. It is checked in runs with an absorbed failure too.
        EXPECT_EQ(_kest_list_get_length(&recipients), N_CONNECTIONS);
        successes++;
      } else {
        // A failed collection must not hand back the part of the list it had already built.
        EXPECT_EQ(recipients, nullptr);
        failures_while_collecting++;
      }
      _kest_list_clear(&recipients);
    }
    // Reached on success and failure alike, so a partly filled store is released as well.
    bus_matchmaker_unref(matchmaker);
    return ok;
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  // The sweep has to include a run that got all the way through, or the checks on the result were
  // not made.
  EXPECT_GE(successes, 1);
  }
  // Guards the purpose of the test: without such a failure, undoing a half-built recipient list
  // would not have been tried.
  EXPECT_GT(failures_while_collecting, 0) << "no allocation failed while collecting";
}

// Adding a rule with a new interface to a store in use: a failure leaves
// the store and the owner's record as they were.
TEST_F(MatchmakerTest, FailedAddLeavesTheStoreUnchanged) {
  FakeConnection *a = bus_.connect("A", ":1.1");
  // Warm up the pools that links and table entries come from, so that
  // their growth is not counted as a leak of a failed run.
  std::vector<BusMatchRule *> warm;
  for (int i = 0; i < 40; i++)
    warm.push_back(add(a, ("type='signal',interface='warm.i" + std::to_string(i) + "'").c_str()));
  // Removing 36 of the 40 rules gives their links and entries back to the pools and leaves four
  // rules, so the store is in use and not empty.
  for (int i = 0; i < 36; i++)
    bus_matchmaker_remove_rule(matchmaker_, warm[i]);
  auto before = contents();
  int n_before = a->n_match_rules;

  ScopedError error;
  // Parsed before the sweep, so the failures hit bus_matchmaker_add_rule and not the parser. The
  // same rule object is used for all runs.
  BusMatchRule *rule = bus_match_rule_parse(as_kest(a), "type='signal',interface='fresh.iface'", &error);
  ASSERT_NE(rule, nullptr);
  kest_test::AllocSweep sweep;
  sweep.failure_may_be_absorbed = true;  // a table rebuild may fail harmlessly
  sweep.run = [&] {
    bool ok = bus_matchmaker_add_rule(matchmaker_, rule);
    if (ok) {
      // The rule must be the only one filed under its new interface.
      EXPECT_EQ(contents()["4:fresh.iface"], std::vector<std::string>{"A"});
      EXPECT_EQ(a->n_match_rules, n_before + 1);
    }
    return ok;
  };
  // The count of 1 is this test's own reference; a higher one would mean that the failed add kept
  // one.
  sweep.check_unchanged = [&] {
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(a->n_match_rules, n_before);
    EXPECT_EQ(rule->refcount, 1);
  };
  sweep.cleanup = [&] {
    // A count above 1 shows that the store holds the rule, so the add succeeded. After a failed
    // run there is nothing to remove, and trying would ask for a rule that isn't filed.
    if (rule->refcount > 1)
      bus_matchmaker_remove_rule(matchmaker_, rule);
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  // Gives up the reference that was kept through all runs.
  bus_match_rule_unref(rule);
}

}  // namespace
