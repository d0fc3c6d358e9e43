// The security policy: rules made from the configuration's <allow> and
// <deny> elements, the bus-wide store that files them by context, and the
// per-connection rule list derived from it when a connection registers.
//
// Every decision walks its rules in order and the last rule that matches
// decides; when no rule matches the answer is "no" (for the uid check:
// "only the daemon's own user").
//
// The decisions themselves need few facts about connections: the uid and
// groups of a registering connection, and for the send and receive checks
// whether a connection owns (or queues for) a given name.  The functions
// that take those facts directly are the core; the wrappers with the
// daemon's usual arguments (connections, the name registry) feed them.
#ifndef KEST_BUS_POLICY_H
#define KEST_BUS_POLICY_H

#include "kest/kest-errors.h"
#include "kest/platform/system-ids.h"

struct BusRegistry;
struct KestConnection;
struct KestHashTable;
struct KestList;
struct KestMessage;

enum BusPolicyRuleType {
  BUS_POLICY_RULE_SEND = 0,
  BUS_POLICY_RULE_RECEIVE = 1,
  BUS_POLICY_RULE_OWN = 2,
  BUS_POLICY_RULE_USER = 3,
  BUS_POLICY_RULE_GROUP = 4,
};

// One rule, shared by reference between the bus policy's lists and every
// client policy that contains it.  Strings are owned; null means "any".
struct BusPolicyRule {
  int refcount;
  BusPolicyRuleType type;
  unsigned int allow : 1;
  union {
    struct {
      int message_type;  // 0 = any
      char *path;
      char *interface;
      char *member;
      char *error;
      char *destination;
      unsigned int eavesdrop : 1;
      unsigned int requested_reply : 1;
      unsigned int log : 1;
    } send;
    struct {
      int message_type;  // 0 = any
      char *path;
      char *interface;
      char *member;
      char *error;
      char *origin;  // the sender's name
      unsigned int eavesdrop : 1;
      unsigned int requested_reply : 1;
    } receive;
    struct {
      char *service_name;  // null = every name
      unsigned int prefix : 1;
    } own;
    struct {
      kest_uid_t uid;  // KEST_UID_UNSET matches every uid
    } user;
    struct {
      kest_gid_t gid;  // KEST_GID_UNSET matches every group
    } group;
  } d;
};

// A send or receive rule starts with message type 0, no strings, eavesdrop
// and log off and requested_reply equal to `allow`; user and group rules
// with the unset id; an own rule with no name.  Null when memory runs out.
BusPolicyRule *bus_policy_rule_new(BusPolicyRuleType type, bool allow);
BusPolicyRule *bus_policy_rule_ref(BusPolicyRule *rule);
void bus_policy_rule_unref(BusPolicyRule *rule);

// The rules of one configuration load, by context.  Each list holds one
// reference per rule, in the order of appending.  The per-uid and per-gid
// tables map an id to a separately allocated KestList * holding that
// id's rules.
struct BusClientPolicy;

struct BusPolicy {
  int refcount;
  KestList *default_rules;
  KestList *mandatory_rules;
  KestHashTable *rules_by_uid;
  KestHashTable *rules_by_gid;
  KestList *at_console_true_rules;
  KestList *at_console_false_rules;
  // The live client policies made from these rules, not referenced, so
  // that connections whose rules come out the same share one.
  BusClientPolicy *shared_clients;
  int n_shared_clients;
};

// The rules that apply to one connection: send, receive and own rules in
// order of precedence (weakest first).
struct BusClientPolicy {
  int refcount;
  KestList *rules;
  // Each kind's rule when it is the only send (receive) rule and matches
  // every message, so that it decides alone; worked out on the first check
  // after the rules last changed (`summary_known`).
  bool summary_known;
  const BusPolicyRule *sole_send_rule;
  const BusPolicyRule *sole_receive_rule;
  // Set while the policy is on its bus policy's shared_clients list.
  BusPolicy *shared_in;
  BusClientPolicy *shared_prev;
  BusClientPolicy *shared_next;
};

BusPolicy *bus_policy_new();
BusPolicy *bus_policy_ref(BusPolicy *policy);
void bus_policy_unref(BusPolicy *policy);

// Each takes a reference on the rule and appends it to the end of its
// list; false (nothing changed) only when memory runs out.
bool bus_policy_append_default_rule(BusPolicy *policy, BusPolicyRule *rule);
bool bus_policy_append_mandatory_rule(BusPolicy *policy, BusPolicyRule *rule);
bool bus_policy_append_user_rule(BusPolicy *policy, kest_uid_t uid, BusPolicyRule *rule);
bool bus_policy_append_group_rule(BusPolicy *policy, kest_gid_t gid, BusPolicyRule *rule);
bool bus_policy_append_console_rule(BusPolicy *policy, bool at_console, BusPolicyRule *rule);

// Appends every list of `to_absorb` (an included file's rules) to the end
// of the same list of `policy`, sharing the rule objects.  Either every
// list is merged or, when memory runs out, none is and the result is
// false.
bool bus_policy_merge(BusPolicy *policy, BusPolicy *to_absorb);

// May a connection authenticated as `uid` connect at all?  The groups
// come from the system user database; a uid whose groups cannot be read
// is refused.
bool bus_policy_allow_unix_user(BusPolicy *policy, kest_uid_t uid);
// The same decision for a user whose groups are already known.
bool bus_policy_allow_unix_user_in_groups(BusPolicy *policy, kest_uid_t uid, const kest_gid_t *groups,
                                          int n_groups);
// Whether the Windows account is the process owner; never on this system.
bool bus_policy_allow_windows_user(BusPolicy *policy, const char *windows_sid);

// What building a client policy needs to know about the connection's
// user.  A null function asks the system user database instead.
struct BusPolicyClientUser {
  bool has_uid;  // false: no unix user, hence no groups and no console
  kest_uid_t uid;
  // Fills in a kest_malloc'ed list of the user's groups (may be null with
  // 0 entries).  False when it cannot be had; `error` may stay unset.
  bool (*get_groups)(void *data, kest_uid_t uid, kest_gid_t **groups, int *n_groups, KestError *error);
  // Whether the user is at the console; false with `error` set when the
  // question itself fails.
  bool (*is_at_console)(void *data, kest_uid_t uid, KestError *error);
  void *data;
};

// The rules for a connection of that user: default, then the rules of
// each of its groups, its uid's rules, the at-console or not-at-console
// rules, then mandatory; optimized.  When a live client policy made from
// `policy` has the same rules, that one is returned (with one more
// reference), so the result must not be changed.  Null with `error` set on failure:
// out of memory, groups that cannot be read ("org.ostrel.Kest.Error.Failed"
// naming the uid; asked only when some group has rules), or the console
// question's own error.
BusClientPolicy *bus_policy_create_client_policy_for_user(BusPolicy *policy, const BusPolicyClientUser *user,
                                                          KestError *error);

// The same for a registering connection, taking its unix user and the
// groups of its daemon record.  Defined with the per-connection record
// (it needs kest_connection_get_unix_user and bus_connection_get_unix_groups),
// as a call of bus_policy_create_client_policy_for_user.
BusClientPolicy *bus_policy_create_client_policy(BusPolicy *policy, KestConnection *connection, KestError *error);

BusClientPolicy *bus_client_policy_new();
BusClientPolicy *bus_client_policy_ref(BusClientPolicy *policy);
void bus_client_policy_unref(BusClientPolicy *policy);
// Takes a reference; false (nothing changed) when memory runs out.
bool bus_client_policy_append_rule(BusClientPolicy *policy, BusPolicyRule *rule);

// Removes every rule that a later rule of the same kind overrides for
// every message or name: a later rule that names nothing and whose flags
// let it match every message of its kind.  Decisions stay the same; only
// the count of matched rules can shrink.
void bus_client_policy_optimize(BusClientPolicy *policy);

// Answers whether `connection` is the primary owner of the bus name
// `name` or waits in its queue.  The daemon answers from its name
// registry; `data` is handed through.  A null function means that no
// connection owns any name.
struct BusPolicyNameOwners {
  bool (*in_owner_queue)(void *data, KestConnection *connection, const char *name);
  void *data;
};

// The fields of a message that send and receive rules look at, read once
// per message and shared by the checks of all its copies.  The texts point
// into the message's header: valid while the header is not changed.
struct BusPolicyMessageFacts {
  int type;
  bool is_reply;
  mutable const char *path;
  mutable const char *interface;
  mutable const char *member;
  mutable const char *error;
  const char *destination;
  // The message whose path, interface, member and error are still to be
  // read (bus_policy_message_facts_init_lazy); null once they are.
  mutable KestMessage *unread = nullptr;
};
void bus_policy_message_facts_init(BusPolicyMessageFacts *facts, KestMessage *message);
// Reads the type, the reply question and the destination now, the rest
// when bus_policy_message_facts_read first needs it: most copies are
// decided without rules that look at it.
void bus_policy_message_facts_init_lazy(BusPolicyMessageFacts *facts, KestMessage *message);
void bus_policy_message_facts_read_rest(const BusPolicyMessageFacts &facts);
// The facts with every field read.
inline const BusPolicyMessageFacts &bus_policy_message_facts_read(const BusPolicyMessageFacts &facts) {
  if (facts.unread != nullptr)
    bus_policy_message_facts_read_rest(facts);
  return facts;
}

// May the connection with this policy send `message` to `receiver` (null:
// to the bus itself)?  `requested_reply` tells whether the message is a
// reply the receiver asked for.  *toggles receives the number of rules
// that matched; *log the log flag of the last matching rule, untouched
// when none matched.  `facts`, when given, are the message's (otherwise
// they are read here).  *asked_about_receiver, when given, tells whether
// some rule looked at the receiver; when none did, the same answer holds
// for every receiver of the message.
bool bus_client_policy_check_send_rules(BusClientPolicy *policy, const BusPolicyNameOwners *owners,
                                        bool requested_reply, KestConnection *receiver, KestMessage *message,
                                        int *toggles, bool *log, const BusPolicyMessageFacts *facts = nullptr,
                                        bool *asked_about_receiver = nullptr);

// May the connection with this policy (`proposed_recipient`) receive
// `message` from `sender` (null: from the bus itself)?  A copy goes to
// an eavesdropper when the proposed recipient is not the addressed one
// and the message has a destination.
bool bus_client_policy_check_receive_rules(BusClientPolicy *policy, const BusPolicyNameOwners *owners,
                                           bool requested_reply, KestConnection *sender,
                                           KestConnection *addressed_recipient, KestConnection *proposed_recipient,
                                           KestMessage *message, int *toggles,
                                           const BusPolicyMessageFacts *facts = nullptr);

// The rule that decides every send (`type` BUS_POLICY_RULE_SEND) or every
// receive check of this policy alone: the only rule of its kind, one that
// matches every message.  Its decision is then `allow`, with one matched
// rule, its log flag and no look at either end.  Null when the rules must
// be walked.
void bus_client_policy_summarize(BusClientPolicy *policy);
inline const BusPolicyRule *bus_client_policy_sole_rule(BusClientPolicy *policy, BusPolicyRuleType type) {
  if (!policy->summary_known)
    bus_client_policy_summarize(policy);
  return type == BUS_POLICY_RULE_SEND ? policy->sole_send_rule : policy->sole_receive_rule;
}

// Whether the two policies hold the same rules in the same order, so
// that every decision of one is the other's.
bool bus_client_policy_has_same_rules(BusClientPolicy *policy, BusClientPolicy *other);

// May the connection own (or queue for) `service_name`?
bool bus_client_policy_check_can_own(BusClientPolicy *policy, const char *service_name);

#endif
