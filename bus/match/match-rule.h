// Match rules: what a connection asks the bus to deliver to it, written as
// comma-separated key='value' pairs (type, sender, interface, member, path,
// path_namespace, destination, eavesdrop, argN, argNpath, arg0namespace).
//
// Rule texts are at most 1024 bytes; at most 16 pairs are read; argument
// indices run from 0 to 63.
#ifndef KEST_BUS_MATCH_RULE_H
#define KEST_BUS_MATCH_RULE_H

#include <cstdint>

#include "kest/kest-errors.h"

struct KestConnection;

// The parts of a message a rule constrains.
enum BusMatchFlags : unsigned int {
  BUS_MATCH_MESSAGE_TYPE = 1 << 0,
  BUS_MATCH_INTERFACE = 1 << 1,
  BUS_MATCH_MEMBER = 1 << 2,
  BUS_MATCH_SENDER = 1 << 3,
  BUS_MATCH_DESTINATION = 1 << 4,
  BUS_MATCH_PATH = 1 << 5,
  BUS_MATCH_ARGS = 1 << 6,
  BUS_MATCH_PATH_NAMESPACE = 1 << 7,
  BUS_MATCH_CLIENT_IS_EAVESDROPPING = 1 << 8,
};

// Bits of an arg_lens word above the value's length.
inline constexpr uint32_t BUS_MATCH_ARG_IS_PATH = 0x8000000u;
inline constexpr uint32_t BUS_MATCH_ARG_NAMESPACE = 0x4000000u;
inline constexpr uint32_t BUS_MATCH_ARG_FLAGS = BUS_MATCH_ARG_IS_PATH | BUS_MATCH_ARG_NAMESPACE;

inline constexpr int BUS_MATCH_RULE_MAX_LENGTH = 1024;
inline constexpr int BUS_MATCH_RULE_MAX_TOKENS = 16;
inline constexpr int BUS_MATCH_RULE_MAX_ARG = 63;

struct BusMatchRule {
  int refcount;
  // Owns the rule and receives what it matches; not referenced.
  KestConnection *matches_go_to;
  unsigned int flags;  // BusMatchFlags
  // 1 method call, 2 method return, 3 error, 4 signal; 0 for any type.
  int message_type;
  // Owned; null when not constrained.  `path` holds either the exact path
  // or the namespace, as the flags say.
  char *interface;
  char *member;
  char *sender;
  char *destination;
  char *path;
  // args_len + 1 entries: the expected value of argument i, or null when
  // argument i is not constrained; the last entry is always null.
  char **args;
  // args_len words parallel to args: the value's byte length, with
  // BUS_MATCH_ARG_IS_PATH or BUS_MATCH_ARG_NAMESPACE or'ed in.
  uint32_t *arg_lens;
  // One more than the highest constrained argument index; 0 when none.
  int args_len;
  // When the match rule store filed it, counted in filings there; orders
  // rules found through different indexes as they were added.
  unsigned long filed;
  // The store's index of rules without interface: the neighbours in the
  // index list the rule is in, when `indexed`.
  BusMatchRule *index_prev;
  BusMatchRule *index_next;
  bool indexed;
};

// A rule with no constraints, or null when memory runs out.
BusMatchRule *bus_match_rule_new(KestConnection *matches_go_to);
BusMatchRule *bus_match_rule_ref(BusMatchRule *rule);
void bus_match_rule_unref(BusMatchRule *rule);

// Each setter replaces an earlier value and sets the flag.  False only
// when memory runs out; the rule is then unchanged.  Values are copied and
// must not be null; the parser checks them, the setters do not.
//
// `type` is one of the four message types (1 to 4).
void bus_match_rule_set_message_type(BusMatchRule *rule, int type);
bool bus_match_rule_set_interface(BusMatchRule *rule, const char *interface);
bool bus_match_rule_set_member(BusMatchRule *rule, const char *member);
bool bus_match_rule_set_sender(BusMatchRule *rule, const char *sender);
bool bus_match_rule_set_destination(BusMatchRule *rule, const char *destination);
// Sets BUS_MATCH_PATH_NAMESPACE when is_namespace, else BUS_MATCH_PATH,
// and clears the other.
bool bus_match_rule_set_path(BusMatchRule *rule, const char *path, bool is_namespace);
void bus_match_rule_set_client_is_eavesdropping(BusMatchRule *rule, bool is_eavesdropping);
// `arg` is 0 to 63.
bool bus_match_rule_set_arg(BusMatchRule *rule, int arg, const char *value, bool is_path, bool is_namespace);

// Parses a rule text into a new rule owned by matches_go_to.  Null with
// `error` set on failure: org.ostrel.Kest.Error.MatchRuleInvalid for a
// syntax error, org.ostrel.Kest.Error.LimitsExceeded for a text longer than
// 1024 bytes, org.ostrel.Kest.Error.NoMemory when memory runs out.
BusMatchRule *bus_match_rule_parse(KestConnection *matches_go_to, const char *rule_text, KestError *error);

// Same owner, same flags, and every constrained part equal.
bool bus_match_rule_equal(const BusMatchRule *a, const BusMatchRule *b);

// The rule as text, every value quoted, newly allocated (free it with
// kest_free); null when memory runs out.  For a rule the parser made, the
// text parses back to an equal rule (if it fits in 1024 bytes).
char *bus_match_rule_to_string(const BusMatchRule *rule);

#endif
