// The store of every connection's match rules, and the collection of the
// connections a message goes to through them.
//
// Rules are filed by message type (five pools: any type, then the four
// types) and, within a pool, by interface (one list per interface, plus
// one for rules without an interface), so a message is tested only against
// the at most four lists that can match its type and interface.  Rules in
// a list keep the order in which they were added.  Rules without an
// interface are indexed besides by the first of member, path, sender and
// destination they name (sender and destination when they are a unique
// name or the bus's), so that a message meets only those that name its
// member, path, sender or destination, and the rules that name none.
//
// The store does not know the connection set or the name registry itself:
// what it needs of them comes through BusMatchmakerHooks, which the bus
// context fills in (tests fill in their own).
#ifndef KEST_BUS_MATCHMAKER_H
#define KEST_BUS_MATCHMAKER_H

#include "bus/match/match-rule.h"
#include "kest/kest-errors.h"

struct BusConnections;
struct KestConnection;
struct KestHashTable;
struct KestList;
struct KestMessage;

// What the store asks of connections and names.  Every function gets
// `data` as its last argument.
struct BusMatchmakerHooks {
  // Records the rule in its owner's own rule list and count; false (nothing
  // recorded) when memory runs out.
  bool (*add_match_rule)(KestConnection *connection, BusMatchRule *rule, void *data);
  // Removes the last occurrence of the rule from its owner's list.
  void (*remove_match_rule)(KestConnection *connection, BusMatchRule *rule, void *data);
  // The connection's unique name, or null while it has none.
  const char *(*get_name)(KestConnection *connection, void *data);
  // The connection that currently is the primary owner of `name`, or null
  // when nobody owns it.
  KestConnection *(*get_primary_owner)(const char *name, void *data);
  // Starts a new recipient collection, after which no connection is marked.
  void (*increment_stamp)(BusConnections *connections, void *data);
  // Marks the connection for the current collection; true if it was not
  // marked yet.
  bool (*mark_stamp)(KestConnection *connection, void *data);
  void *data;
};

inline constexpr int BUS_MATCHMAKER_N_POOLS = 5;

// A list of rules linked through their index_prev and index_next.
struct BusMatchRuleList {
  BusMatchRule *first;
  BusMatchRule *last;
};

struct RulePool {
  // Interface name (owned key) -> kest_malloc'ed KestList * of the rules
  // that constrain that interface.  An entry exists only while its list is
  // not empty.
  KestHashTable *rules_by_iface;
  // Rules that do not constrain the interface.
  KestList *rules_without_iface;
  // The same rules, each in one list linked through the rules themselves:
  // per member, path, sender and destination (key owned -> kest_malloc'ed
  // BusMatchRuleList, an entry only while its list is not empty), or among
  // those naming none of them.  A rule object filed again while it is
  // indexed has its further filings in rules_refiled.
  KestHashTable *rules_by_key[4];
  BusMatchRuleList rules_unindexed;
  KestList *rules_refiled;
};

struct BusMatchmaker {
  int refcount;
  unsigned long filings;  // rules filed so far
  // Indexed by the rules' message_type; 0 holds rules of any type.
  RulePool rules_by_type[BUS_MATCHMAKER_N_POOLS];
  BusMatchmakerHooks hooks;
};

// Null when memory runs out.  Set the hooks before adding rules.
BusMatchmaker *bus_matchmaker_new();
BusMatchmaker *bus_matchmaker_ref(BusMatchmaker *matchmaker);
// At zero, drops every rule (without telling their owners) and frees the
// store.
void bus_matchmaker_unref(BusMatchmaker *matchmaker);

void bus_matchmaker_set_hooks(BusMatchmaker *matchmaker, const BusMatchmakerHooks *hooks);

// Files the rule (taking a reference) and records it with its owner.  False
// when memory runs out; nothing is changed then.  The rule's message type
// must be 0 to 4.
bool bus_matchmaker_add_rule(BusMatchmaker *matchmaker, BusMatchRule *rule);
// Removes this very rule object (its newest filing) and drops the store's
// reference.
void bus_matchmaker_remove_rule(BusMatchmaker *matchmaker, BusMatchRule *rule);
// Removes the most recently added rule equal to `value` (same owner
// included).  False with org.ostrel.Kest.Error.MatchRuleNotFound when there
// is none.
bool bus_matchmaker_remove_rule_by_value(BusMatchmaker *matchmaker, BusMatchRule *value, KestError *error);
// Removes the connection's rules, and every rule whose sender or
// destination is the connection's unique name (no other connection can
// ever have that name, so those rules could never match again).
void bus_matchmaker_disconnected(BusMatchmaker *matchmaker, KestConnection *connection);

// Appends to *recipients_p (not referenced) every connection with a rule
// that matches the message, once each, in the order of their first
// matching rule.  `sender` is the sending connection, null when the bus
// itself sends; `addressed_recipient` is the connection that owns the
// message's destination (null for the bus or for no destination) and is
// never collected here.  False when memory runs out, with *recipients_p
// emptied.
bool bus_matchmaker_get_recipients(BusMatchmaker *matchmaker, BusConnections *connections, KestConnection *sender,
                                   KestConnection *addressed_recipient, KestMessage *message,
                                   KestList **recipients_p);
// The same recipients in the same order, each handed to `function` as it
// is found, without collecting them first (nothing is allocated when the
// connections have stamps).  False when `function` returned false (which
// stops the walk) or memory ran out.
// `fields`, when given, are the message's header fields the rules look
// at, read already by the caller.  Returns at once when
// bus_matchmaker_has_rules_for_type says no.
struct BusMatchMessageFields {
  int type;
  const char *interface;
  const char *member;
  const char *destination;
  const char *path;
};
typedef bool (*BusMatchmakerRecipientFunction)(KestConnection *recipient, void *data);
// Whether any rule could select a message of this type: false when the
// store holds no rule for every type and none for this one.
bool bus_matchmaker_has_rules_for_type(BusMatchmaker *matchmaker, int type);
bool bus_matchmaker_foreach_recipient(BusMatchmaker *matchmaker, BusConnections *connections,
                                      KestConnection *sender, KestConnection *addressed_recipient,
                                      KestMessage *message, BusMatchmakerRecipientFunction function, void *data,
                                      const BusMatchMessageFields *fields = nullptr);

#endif
