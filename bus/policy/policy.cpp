// BusPolicy, BusPolicyRule, BusClientPolicy and their decisions; apart
// from the security check, which applies them to routed copies.
#include "bus/policy/policy.h"

#include <cstdint>
#include <cstring>

#include "bus/common/bus-errors.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-memory.h"
#include "kest/kest-message.h"
#include "kest/foundation/list.h"
#include "kest/platform/system-users.h"

namespace {

// Stores access rules in lists and decides from them who may connect, which messages a connection
// may send or receive, and which names it may own. Rules are reference-counted and shared: a bus
// policy files them in default, mandatory, per-group, per-user and console lists, and building a
// client policy gathers references to the applicable ones into one flat list. Checks walk a list
// from front to back and the last matching rule decides, so the order of appending is the order of
// precedence. A bus policy also links some of its live client policies, without owning them, so
// that users with identical rules can share one object.
BusPolicyRule *rule_of(KestList *link) { return static_cast<BusPolicyRule *>(link->data); }

// Drops the reference of every rule of the list and empties it.
void clear_rule_list(KestList **list) {
  // Popping before the unref means the list never holds a rule whose reference is already gone.
  while (*list != nullptr)
    bus_policy_rule_unref(static_cast<BusPolicyRule *>(_kest_list_pop_first(list)));
}

// Value free function of the per-uid and per-gid tables.
void free_rule_list(void *data) {
  KestList **list = static_cast<KestList **>(data);
  if (list == nullptr)
    return;
  // The rules' references go first, since freeing the list head alone would leak the links and
  // leave the reference counts too high.
  clear_rule_list(list);
  kest_free(list);
}

// The list takes its own reference, and only once the append has succeeded, so on failure the
// rule's count is unchanged and the caller still holds just what it had.
bool append_to_list(KestList **list, BusPolicyRule *rule) {
  if (!_kest_list_append(list, rule))
    return false;
  bus_policy_rule_ref(rule);
  return true;
}

// Table values are pointers to list heads, not the heads themselves. A list can therefore be empty
// and still present, and null here means that the id has no entry.
KestList **lookup_id_list(KestHashTable *table, unsigned long id) {
  return static_cast<KestList **>(_kest_hash_table_lookup_uintptr(table, static_cast<uintptr_t>(id)));
}

// The list of `id`, created (empty) when absent; *created tells whether it
// was.  Null when memory runs out.
KestList **get_or_create_id_list(KestHashTable *table, unsigned long id, bool *created) {
  *created = false;
  KestList **list = lookup_id_list(table, id);
  if (list != nullptr)
    return list;
  list = kest_new0(KestList *, 1);
  if (list == nullptr)
    return nullptr;
  // The table owns the list only after a successful insert; until then it has to be freed here.
  if (!_kest_hash_table_insert_uintptr(table, static_cast<uintptr_t>(id), list)) {
    kest_free(list);
    return nullptr;
  }
  *created = true;
  return list;
}

// Appends to the list of one uid or gid and leaves the table as it was when memory runs out.
bool append_id_rule(KestHashTable *table, unsigned long id, BusPolicyRule *rule) {
  bool created;
  KestList **list = get_or_create_id_list(table, id, &created);
  if (list == nullptr)
    return false;
  if (!append_to_list(list, rule)) {
    // Only a list made by this call is removed. One that existed before holds earlier rules, which
    // removal would drop through free_rule_list.
    if (created)
      _kest_hash_table_remove_uintptr(table, static_cast<uintptr_t>(id));
    return false;
  }
  return true;
}

// User and group rules are left out because they decide whether a user may connect, which
// bus_policy_allow_unix_user_in_groups reads straight from the bus policy's lists.
bool is_client_rule(const BusPolicyRule *rule) {
  return rule->type == BUS_POLICY_RULE_SEND || rule->type == BUS_POLICY_RULE_RECEIVE ||
         rule->type == BUS_POLICY_RULE_OWN;
}

// Appends the send, receive and own rules of `list`, skipping user and
// group rules.
bool append_client_rules(BusClientPolicy *client, KestList **list) {
  for (KestList *link = _kest_list_get_first_link(list); link != nullptr;
       link = _kest_list_get_next_link(list, link)) {
    BusPolicyRule *rule = rule_of(link);
    if (is_client_rule(rule) && !bus_client_policy_append_rule(client, rule))
      return false;
  }
  return true;
}

// An id without rules counts as success; false means only that an append failed.
bool append_client_rules_of_id(BusClientPolicy *client, KestHashTable *table, unsigned long id) {
  KestList **list = lookup_id_list(table, id);
  return list == nullptr || append_client_rules(client, list);
}

// At most this many client policies are kept for sharing per bus policy,
// so that making one stays cheap when users' rules differ widely.
constexpr int kMaxSharedClients = 32;

// The client must be linked, as shared_in is dereferenced without a test. No reference count
// changes here, because the shared list holds no references.
void unlink_shared(BusClientPolicy *client) {
  BusPolicy *policy = client->shared_in;
  if (client->shared_prev != nullptr)
    client->shared_prev->shared_next = client->shared_next;
  else
    policy->shared_clients = client->shared_next;
  if (client->shared_next != nullptr)
    client->shared_next->shared_prev = client->shared_prev;
  policy->n_shared_clients -= 1;
  client->shared_in = nullptr;
  client->shared_prev = nullptr;
  client->shared_next = nullptr;
}

// The live client policy of `policy` with the same rules as `client`,
// referenced, in place of `client`; or `client`, now shared.
BusClientPolicy *share_client_policy(BusPolicy *policy, BusClientPolicy *client) {
  for (BusClientPolicy *other = policy->shared_clients; other != nullptr; other = other->shared_next) {
    // A linear search, bounded by kMaxSharedClients, comparing rule lists that have already been
    // optimized.
    if (bus_client_policy_has_same_rules(other, client)) {
      // The caller's reference moves from the new client to the existing one, so the caller ends
      // up owning exactly one reference either way.
      bus_client_policy_unref(client);
      return bus_client_policy_ref(other);
    }
  }
  // With the list full, the client is still returned and works the same; later users with equal
  // rules just cannot find it.
  if (policy->n_shared_clients < kMaxSharedClients) {
    // New clients go to the front. No reference is taken, so the link lasts only until the last
    // holder unrefs the client, which unlinks it.
    client->shared_in = policy;
    client->shared_next = policy->shared_clients;
    if (policy->shared_clients != nullptr)
      policy->shared_clients->shared_prev = client;
    policy->shared_clients = client;
    policy->n_shared_clients += 1;
  }
  return client;
}

// Default group lookup when the user description supplies none. It never sets the error, so the
// caller has to provide a message of its own on failure.
bool system_groups(void *, kest_uid_t uid, kest_gid_t **groups, int *n_groups, KestError *) {
  return _kest_unix_groups_from_uid(uid, groups, n_groups);
}

// Default console test. A false result alone means not at the console; a failure shows only in the
// error.
bool system_console(void *, kest_uid_t uid, KestError *error) { return _kest_unix_user_is_at_console(uid, error); }

// Reply test shared by send and receive rules.  An allow rule that wants
// requested replies (and does not allow eavesdropping) passes only replies
// that were asked for; a deny rule that does not want requested replies
// stops only replies that were not asked for.
bool reply_rule_applies(bool allow, bool rule_requested_reply, bool rule_eavesdrop, bool requested_reply) {
  if (allow && rule_requested_reply && !rule_eavesdrop && !requested_reply)
    return false;
  if (!allow && !rule_requested_reply && requested_reply)
    return false;
  // Every other combination applies. For example, a deny rule with requested_reply set stops a
  // reply whether it was asked for or not, and an allow rule with eavesdrop set passes both kinds.
  return true;
}

// A field compared only when both the rule and the message have it.
bool optional_field_matches(const char *rule_value, const char *message_value) {
  return rule_value == nullptr || message_value == nullptr || strcmp(rule_value, message_value) == 0;
}

// The interface is stricter: a message without one never passes an allow
// rule that names one, but is still stopped by such a deny rule.
bool interface_matches(bool allow, const char *rule_value, const char *message_value) {
  if (rule_value == nullptr)
    return true;
  if (message_value == nullptr)
    return !allow;
  return strcmp(rule_value, message_value) == 0;
}

using MessageFacts = BusPolicyMessageFacts;

// The given facts, or the message's read into `local`.
const MessageFacts &facts_of(KestMessage *message, const MessageFacts *given, MessageFacts *local) {
  if (given != nullptr)
    return bus_policy_message_facts_read(*given);
  bus_policy_message_facts_init(local, message);
  return *local;
}

bool header_fields_match(bool allow, const char *path, const char *interface, const char *member, const char *error,
                         const MessageFacts &m) {
  return optional_field_matches(path, m.path) && interface_matches(allow, interface, m.interface) &&
         optional_field_matches(member, m.member) && optional_field_matches(error, m.error);
}

// Without an owners table or its callback no connection counts as owning a name, so rules that
// name a destination or origin do not match a given connection.
bool in_owner_queue(const BusPolicyNameOwners *owners, KestConnection *connection, const char *name) {
  return owners != nullptr && owners->in_owner_queue != nullptr &&
         owners->in_owner_queue(owners->data, connection, name);
}

// A rule that names nothing of its kind and whose flags do not exclude any
// message: it matches everything, so no earlier rule of its kind can
// change a decision.
bool overrides_all_earlier(const BusPolicyRule *rule) {
  switch (rule->type) {
    case BUS_POLICY_RULE_SEND: {
      const auto &s = rule->d.send;
      if (s.message_type != 0 || s.path != nullptr || s.interface != nullptr || s.member != nullptr ||
          s.error != nullptr || s.destination != nullptr)
        return false;
      // These flags mirror reply_rule_applies. An allow rule fresh from bus_policy_rule_new has
      // requested_reply set, so it skips replies nobody asked for and does not qualify until that
      // flag is cleared or eavesdrop is set.
      return rule->allow ? (!s.requested_reply || s.eavesdrop) : s.requested_reply;
    }
    case BUS_POLICY_RULE_RECEIVE: {
      const auto &r = rule->d.receive;
      if (r.message_type != 0 || r.path != nullptr || r.interface != nullptr || r.member != nullptr ||
          r.error != nullptr || r.origin != nullptr)
        return false;
      // An allow rule needs eavesdrop, or it would skip copies for eavesdroppers. A deny rule must
      // lack it, since with it only such copies are stopped, and needs requested_reply to reach
      // replies that were asked for.
      return rule->allow ? r.eavesdrop : (!r.eavesdrop && r.requested_reply);
    }
    case BUS_POLICY_RULE_OWN:
      // An own rule without a name matches any name in bus_client_policy_check_can_own, whatever
      // its prefix flag says.
      return rule->d.own.service_name == nullptr;
    default:
      return false;
  }
}

}  // namespace

// Reads all header fields at once, so the checks can test many rules without asking the message
// again. A nonzero reply serial is what marks a message as a reply.
void bus_policy_message_facts_init(BusPolicyMessageFacts *facts, KestMessage *message) {
  *facts = BusPolicyMessageFacts{kest_message_get_type(message),      kest_message_get_reply_serial(message) != 0,
                                 kest_message_get_path(message),      kest_message_get_interface(message),
                                 kest_message_get_member(message),    kest_message_get_error_name(message),
                                 kest_message_get_destination(message)};
}

// Puts off reading path, interface, member and error name. Until they are read, null in those
// fields means "not read yet" rather than "absent", and the message kept in unread marks that
// state.
void bus_policy_message_facts_init_lazy(BusPolicyMessageFacts *facts, KestMessage *message) {
  *facts = BusPolicyMessageFacts{kest_message_get_type(message),
                                 kest_message_get_reply_serial(message) != 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 kest_message_get_destination(message),
                                 message};
}

// Completes facts made by the lazy init and may be called only while unread is set. It writes
// through a const reference, so holders of const facts see the fields filled in.
void bus_policy_message_facts_read_rest(const BusPolicyMessageFacts &facts) {
  KestMessage *message = facts.unread;
  facts.path = kest_message_get_path(message);
  facts.interface = kest_message_get_interface(message);
  facts.member = kest_message_get_member(message);
  facts.error = kest_message_get_error_name(message);
  // Cleared last, as it marks the facts as complete and keeps the message from being read twice.
  facts.unread = nullptr;
}

// Rules

BusPolicyRule *bus_policy_rule_new(BusPolicyRuleType type, bool allow) {
  // Zeroed memory matters: null strings and a zero message type are what the checks take as
  // "matches anything".
  BusPolicyRule *rule = kest_new0(BusPolicyRule, 1);
  if (rule == nullptr)
    return nullptr;
  rule->refcount = 1;
  rule->type = type;
  rule->allow = allow;
  switch (type) {
    case BUS_POLICY_RULE_SEND:
      // The default follows the verdict: a new allow rule passes only replies that were asked for,
      // and a new deny rule leaves exactly those replies alone.
      rule->d.send.requested_reply = allow;
      break;
    case BUS_POLICY_RULE_RECEIVE:
      rule->d.receive.requested_reply = allow;
      break;
    case BUS_POLICY_RULE_OWN:
      break;
    case BUS_POLICY_RULE_USER:
      // Unset stands for every user, so the rule matches any uid until a specific one is stored;
      // the group rule below works the same way.
      rule->d.user.uid = KEST_UID_UNSET;
      break;
    case BUS_POLICY_RULE_GROUP:
      rule->d.group.gid = KEST_GID_UNSET;
      break;
  }
  return rule;
}

BusPolicyRule *bus_policy_rule_ref(BusPolicyRule *rule) {
  rule->refcount += 1;
  return rule;
}

// The rule owns its strings and frees them with the last reference. The type selects the member of
// d to release, so it must not change after creation.
void bus_policy_rule_unref(BusPolicyRule *rule) {
  rule->refcount -= 1;
  if (rule->refcount > 0)
    return;
  switch (rule->type) {
    case BUS_POLICY_RULE_SEND:
      kest_free(rule->d.send.path);
      kest_free(rule->d.send.interface);
      kest_free(rule->d.send.member);
      kest_free(rule->d.send.error);
      kest_free(rule->d.send.destination);
      break;
    case BUS_POLICY_RULE_RECEIVE:
      kest_free(rule->d.receive.path);
      kest_free(rule->d.receive.interface);
      kest_free(rule->d.receive.member);
      kest_free(rule->d.receive.error);
      kest_free(rule->d.receive.origin);
      break;
    case BUS_POLICY_RULE_OWN:
      kest_free(rule->d.own.service_name);
      break;
    case BUS_POLICY_RULE_USER:
    case BUS_POLICY_RULE_GROUP:
      break;
  }
  kest_free(rule);
}

// Bus policy

BusPolicy *bus_policy_new() {
  BusPolicy *policy = kest_new0(BusPolicy, 1);
  if (policy == nullptr)
    return nullptr;
  policy->refcount = 1;
  policy->rules_by_uid = _kest_hash_table_new(KEST_HASH_UINTPTR, nullptr, free_rule_list);
  policy->rules_by_gid = _kest_hash_table_new(KEST_HASH_UINTPTR, nullptr, free_rule_list);
  // Either table may be missing here. The unref copes with that by testing each for null, so a
  // half-built policy needs no cleanup path of its own.
  if (policy->rules_by_uid == nullptr || policy->rules_by_gid == nullptr) {
    bus_policy_unref(policy);
    return nullptr;
  }
  return policy;
}

BusPolicy *bus_policy_ref(BusPolicy *policy) {
  policy->refcount += 1;
  return policy;
}

void bus_policy_unref(BusPolicy *policy) {
  policy->refcount -= 1;
  if (policy->refcount > 0)
    return;
  // Client policies may outlive the rules' store they came from.
  while (policy->shared_clients != nullptr)
    unlink_shared(policy->shared_clients);
  clear_rule_list(&policy->default_rules);
  clear_rule_list(&policy->mandatory_rules);
  clear_rule_list(&policy->at_console_true_rules);
  clear_rule_list(&policy->at_console_false_rules);
  if (policy->rules_by_uid != nullptr)
    _kest_hash_table_unref(policy->rules_by_uid);
  if (policy->rules_by_gid != nullptr)
    _kest_hash_table_unref(policy->rules_by_gid);
  kest_free(policy);
}

// Default rules come first in a client policy, so any later matching rule can reverse them.
bool bus_policy_append_default_rule(BusPolicy *policy, BusPolicyRule *rule) {
  return append_to_list(&policy->default_rules, rule);
}

// Mandatory rules are added last to a client policy and are walked last in the connection check,
// so they win over all other lists.
bool bus_policy_append_mandatory_rule(BusPolicy *policy, BusPolicyRule *rule) {
  return append_to_list(&policy->mandatory_rules, rule);
}

// User rules follow group rules in a client policy, so a match here overrides one from the user's
// groups.
bool bus_policy_append_user_rule(BusPolicy *policy, kest_uid_t uid, BusPolicyRule *rule) {
  return append_id_rule(policy->rules_by_uid, uid, rule);
}

bool bus_policy_append_group_rule(BusPolicy *policy, kest_gid_t gid, BusPolicyRule *rule) {
  return append_id_rule(policy->rules_by_gid, gid, rule);
}

bool bus_policy_append_console_rule(BusPolicy *policy, bool at_console, BusPolicyRule *rule) {
  return append_to_list(at_console ? &policy->at_console_true_rules : &policy->at_console_false_rules, rule);
}

namespace {

// One list of the absorbed policy, copied and waiting to be spliced onto
// the end of its destination.
struct PendingMerge {
  KestList **dest;
  KestList *copy;
  // The destination is an id list that the merge created; it is removed
  // again when the merge fails.
  KestHashTable *created_in;
  unsigned long created_id;
};

struct MergePlan {
  PendingMerge *items;
  int n_items;

  // The item is recorded before the copy is made, so that a failed copy
  // (which leaves it empty) is still undone.
  bool add_list(KestList **dest, KestList **source, KestHashTable *created_in = nullptr, unsigned long id = 0) {
    // There is no bounds check; the caller sizes the array for one item per list.
    PendingMerge *item = &items[n_items++];
    *item = PendingMerge{dest, nullptr, created_in, id};
    return _kest_list_copy(source, &item->copy);
  }

  bool add_table(KestHashTable *dest, KestHashTable *source) {
    KestHashIter iter;
    _kest_hash_iter_init(source, &iter);
    while (_kest_hash_iter_next(&iter)) {
      unsigned long id = _kest_hash_iter_get_uintptr_key(&iter);
      KestList **source_list = static_cast<KestList **>(_kest_hash_iter_get_value(&iter));
      bool created;
      KestList **dest_list = get_or_create_id_list(dest, id, &created);
      // The table is recorded only for a list created just now, so undo leaves ids alone that the
      // destination already had.
      if (dest_list == nullptr || !add_list(dest_list, source_list, created ? dest : nullptr, id))
        return false;
    }
    return true;
  }

  void undo() {
    // Copied links hold no rule references before commit, so clearing them needs no unref. Lists
    // the merge created are still empty and are removed with their table entries.
    for (int i = n_items - 1; i >= 0; --i) {
      _kest_list_clear(&items[i].copy);
      if (items[i].created_in != nullptr)
        _kest_hash_table_remove_uintptr(items[i].created_in, static_cast<uintptr_t>(items[i].created_id));
    }
  }

  // Cannot fail: the links exist already.
  void commit() {
    for (int i = 0; i < n_items; ++i) {
      KestList *link;
      // Links move from the copy to the destination one by one, and each rule gains the reference
      // that its new list will later drop.
      while ((link = _kest_list_pop_first_link(&items[i].copy)) != nullptr) {
        bus_policy_rule_ref(rule_of(link));
        _kest_list_append_link(items[i].dest, link);
      }
    }
  }
};

}  // namespace

// Appends the rules of to_absorb after those of policy, so within each list the absorbed rules
// take precedence. All copying happens before the first visible append, which makes the merge all
// or nothing. The absorbed policy keeps its own lists and references.
bool bus_policy_merge(BusPolicy *policy, BusPolicy *to_absorb) {
  // One slot for each of the four plain lists and one per id entry. With rules for two uids and
  // one gid that makes 4 + 2 + 1 = 7.
  int n_slots =
      4 + _kest_hash_table_get_n_entries(to_absorb->rules_by_uid) + _kest_hash_table_get_n_entries(to_absorb->rules_by_gid);
  MergePlan plan{kest_new0(PendingMerge, n_slots), 0};
  if (plan.items == nullptr)
    return false;
  // The chain stops at the first failure, and undo then handles just the items recorded so far.
  bool ok = plan.add_list(&policy->default_rules, &to_absorb->default_rules) &&
            plan.add_list(&policy->mandatory_rules, &to_absorb->mandatory_rules) &&
            plan.add_list(&policy->at_console_true_rules, &to_absorb->at_console_true_rules) &&
            plan.add_list(&policy->at_console_false_rules, &to_absorb->at_console_false_rules) &&
            plan.add_table(policy->rules_by_uid, to_absorb->rules_by_uid) &&
            plan.add_table(policy->rules_by_gid, to_absorb->rules_by_gid);
  if (ok)
    plan.commit();
  else
    plan.undo();
  kest_free(plan.items);
  return ok;
}

// Only default and mandatory lists are consulted, so user and group rules filed under an id or the
// console have no effect on who may connect.
bool bus_policy_allow_unix_user_in_groups(BusPolicy *policy, kest_uid_t uid, const kest_gid_t *groups,
                                          int n_groups) {
  // This is the answer when no rule matches: the user the bus process runs as may connect, others
  // may not. Any matching rule overrides it, even for that user.
  bool allowed = _kest_unix_user_is_process_owner(uid);
  KestList **lists[] = {&policy->default_rules, &policy->mandatory_rules};
  for (KestList **list : lists) {
    for (KestList *link = _kest_list_get_first_link(list); link != nullptr;
         link = _kest_list_get_next_link(list, link)) {
      const BusPolicyRule *rule = rule_of(link);
      bool matches = false;
      if (rule->type == BUS_POLICY_RULE_USER) {
        matches = rule->d.user.uid == KEST_UID_UNSET || rule->d.user.uid == uid;
      } else if (rule->type == BUS_POLICY_RULE_GROUP) {
        // An unset gid matches even a user with no groups; otherwise one common group is enough.
        matches = rule->d.group.gid == KEST_GID_UNSET;
        for (int i = 0; i < n_groups && !matches; ++i)
          matches = groups[i] == rule->d.group.gid;
      }
      // No early exit, since a later match must replace an earlier one.
      if (matches)
        allowed = rule->allow;
    }
  }
  return allowed;
}

bool bus_policy_allow_unix_user(BusPolicy *policy, kest_uid_t uid) {
  kest_gid_t *groups;
  int n_groups;
  // Without the group list a group rule could not be judged, so the user is refused rather than
  // decided on partial knowledge.
  if (!_kest_unix_groups_from_uid(uid, &groups, &n_groups))
    return false;
  bool allowed = bus_policy_allow_unix_user_in_groups(policy, uid, groups, n_groups);
  kest_free(groups);
  return allowed;
}

// No rules are consulted for a Windows user; only the owner of the process is accepted.
bool bus_policy_allow_windows_user(BusPolicy *, const char *windows_sid) {
  return _kest_windows_user_is_process_owner(windows_sid);
}

// Builds the flat rule list in rising precedence: default, group, user, console, mandatory.
// Returns a reference the caller must drop, possibly to a client shared with other users, or null
// with the error set.
BusClientPolicy *bus_policy_create_client_policy_for_user(BusPolicy *policy, const BusPolicyClientUser *user,
                                                          KestError *error) {
  BusClientPolicy *client = bus_client_policy_new();
  if (client == nullptr) {
    bus_set_oom(error);
    return nullptr;
  }
  auto fail_oom = [&]() -> BusClientPolicy * {
    bus_client_policy_unref(client);
    bus_set_oom(error);
    return nullptr;
  };

  if (!append_client_rules(client, &policy->default_rules))
    return fail_oom();

  // The lookup is skipped when no group rules exist, so a failing group lookup cannot then turn
  // the user away.
  if (_kest_hash_table_get_n_entries(policy->rules_by_gid) > 0 && user->has_uid) {
    kest_gid_t *groups = nullptr;
    int n_groups = 0;
    KestError local = KEST_ERROR_INIT;
    auto get_groups = user->get_groups != nullptr ? user->get_groups : system_groups;
    if (!get_groups(user->data, user->uid, &groups, &n_groups, &local)) {
      bus_client_policy_unref(client);
      // A callback may fail without setting an error, as system_groups does, so a message is made
      // up here to keep null results explained.
      if (kest_error_is_set(&local))
        bus_pass_error(&local, error);
      else
        kest_set_error(error, KEST_ERROR_FAILED, "Could not determine the groups of uid %lu", user->uid);
      return nullptr;
    }
    bool ok = true;
    // Groups are applied in the order the lookup returned them, so where two groups' rules
    // conflict, the later group wins.
    for (int i = 0; i < n_groups && ok; ++i)
      ok = append_client_rules_of_id(client, policy->rules_by_gid, groups[i]);
    kest_free(groups);
    if (!ok)
      return fail_oom();
  }

  if (user->has_uid) {
    if (_kest_hash_table_get_n_entries(policy->rules_by_uid) > 0 &&
        !append_client_rules_of_id(client, policy->rules_by_uid, user->uid))
      return fail_oom();

    KestError local = KEST_ERROR_INIT;
    auto is_at_console = user->is_at_console != nullptr ? user->is_at_console : system_console;
    bool at_console = is_at_console(user->data, user->uid, &local);
    // The returned bool cannot tell "not at the console" from "could not find out", so the error
    // is tested before it is used.
    if (kest_error_is_set(&local)) {
      bus_client_policy_unref(client);
      kest_move_error(&local, error);
      return nullptr;
    }
    if (!append_client_rules(client, at_console ? &policy->at_console_true_rules : &policy->at_console_false_rules))
      return fail_oom();
  }

  if (!append_client_rules(client, &policy->mandatory_rules))
    return fail_oom();

  // Optimizing comes before sharing, so lists that differ only in overridden rules can still be
  // found equal.
  bus_client_policy_optimize(client);
  return share_client_policy(policy, client);
}

// Client policy

BusClientPolicy *bus_client_policy_new() {
  BusClientPolicy *policy = kest_new0(BusClientPolicy, 1);
  if (policy == nullptr)
    return nullptr;
  policy->refcount = 1;
  return policy;
}

BusClientPolicy *bus_client_policy_ref(BusClientPolicy *policy) {
  policy->refcount += 1;
  return policy;
}

void bus_client_policy_unref(BusClientPolicy *policy) {
  policy->refcount -= 1;
  if (policy->refcount > 0)
    return;
  // The shared list holds no reference, so a dying client must take itself out or the bus policy
  // would keep a dangling pointer.
  if (policy->shared_in != nullptr)
    unlink_shared(policy);
  clear_rule_list(&policy->rules);
  kest_free(policy);
}

bool bus_client_policy_append_rule(BusClientPolicy *policy, BusPolicyRule *rule) {
  // The summary describes the old list. Left valid, it could let a check answer from a sole rule
  // that is no longer alone.
  policy->summary_known = false;
  return append_to_list(&policy->rules, rule);
}

void bus_client_policy_optimize(BusClientPolicy *policy) {
  policy->summary_known = false;
  // Walking backwards, a rule goes when a later rule of its kind matches
  // everything.
  bool overridden[3] = {false, false, false};
  KestList *link = _kest_list_get_last_link(&policy->rules);
  while (link != nullptr) {
    // Fetched first, because the current link may be removed below.
    KestList *prev = _kest_list_get_prev_link(&policy->rules, link);
    BusPolicyRule *rule = rule_of(link);
    if (is_client_rule(rule)) {
      // With rules "allow A, deny everything, allow B" of one kind, the walk keeps B, keeps the
      // deny and marks the kind, then drops A. Kinds are tracked apart, so a send rule never
      // removes an own rule.
      if (overridden[rule->type]) {
        _kest_list_remove_link(&policy->rules, link);
        bus_policy_rule_unref(rule);
      } else if (overrides_all_earlier(rule)) {
        overridden[rule->type] = true;
      }
    }
    link = prev;
  }
}

// Finds the case where one catch-all rule is all there is for send or for receive, so the checks
// can answer without walking the list or reading the message.
void bus_client_policy_summarize(BusClientPolicy *policy) {
  // Both arrays are indexed by rule type, which requires the send and receive types to have the
  // values 0 and 1.
  const BusPolicyRule *sole[2] = {nullptr, nullptr};
  int count[2] = {0, 0};
  for (KestList *link = _kest_list_get_first_link(&policy->rules); link != nullptr;
       link = _kest_list_get_next_link(&policy->rules, link)) {
    const BusPolicyRule *rule = rule_of(link);
    if (rule->type != BUS_POLICY_RULE_SEND && rule->type != BUS_POLICY_RULE_RECEIVE)
      continue;
    count[rule->type] += 1;
    sole[rule->type] = rule;
  }
  for (int kind = 0; kind < 2; kind++) {
    // The count is tested first, since with no rule of the kind there is no pointer to inspect. A
    // single rule that names, say, an interface does not qualify either, as it may fail to match.
    if (count[kind] != 1 || !overrides_all_earlier(sole[kind]))
      sole[kind] = nullptr;
  }
  policy->sole_send_rule = sole[BUS_POLICY_RULE_SEND];
  policy->sole_receive_rule = sole[BUS_POLICY_RULE_RECEIVE];
  policy->summary_known = true;
}

// Tells whether the message may be sent, counting matching rules in *toggles. *log comes from the
// deciding rule and is left untouched when none matches, so the caller must initialise it.
bool bus_client_policy_check_send_rules(BusClientPolicy *policy, const BusPolicyNameOwners *owners,
                                        bool requested_reply, KestConnection *receiver, KestMessage *message,
                                        int *toggles, bool *log, const BusPolicyMessageFacts *facts,
                                        bool *asked_about_receiver) {
  // The results equal those of the full walk: one rule, always matching, naming no destination.
  // Lazy facts stay unread on this path.
  if (const BusPolicyRule *rule = bus_client_policy_sole_rule(policy, BUS_POLICY_RULE_SEND)) {
    *log = rule->d.send.log;
    *toggles = 1;
    if (asked_about_receiver != nullptr)
      *asked_about_receiver = false;
    return rule->allow;
  }
  MessageFacts local;
  const MessageFacts &m = facts_of(message, facts, &local);
  bool allowed = false;
  bool asked = false;
  *toggles = 0;
  for (KestList *link = _kest_list_get_first_link(&policy->rules); link != nullptr;
       link = _kest_list_get_next_link(&policy->rules, link)) {
    const BusPolicyRule *rule = rule_of(link);
    if (rule->type != BUS_POLICY_RULE_SEND)
      continue;
    const auto &s = rule->d.send;
    if (s.message_type != 0 && s.message_type != m.type)
      continue;
    if (m.is_reply && !reply_rule_applies(rule->allow, s.requested_reply, s.eavesdrop, requested_reply))
      continue;
    if (!header_fields_match(rule->allow, s.path, s.interface, s.member, s.error, m))
      continue;
    if (s.destination != nullptr) {
      // Set only when a rule has passed every other test and the receiver's names become the
      // deciding point. While it stays false, no rule looked at who the receiver is.
      asked = true;
      // Without a receiver connection the destination written in the message is compared. With
      // one, being anywhere in the name's owner queue counts, not just being the primary owner.
      if (receiver == nullptr) {
        if (!kest_message_has_destination(message, s.destination))
          continue;
      } else if (!in_owner_queue(owners, receiver, s.destination)) {
        continue;
      }
    }
    allowed = rule->allow;
    *log = s.log;
    *toggles += 1;
  }
  if (asked_about_receiver != nullptr)
    *asked_about_receiver = asked;
  return allowed;
}

// The receiving counterpart of the send check, with the same last-match rule and refusal by
// default. It tests the sender against the origin and adds the eavesdropping conditions.
bool bus_client_policy_check_receive_rules(BusClientPolicy *policy, const BusPolicyNameOwners *owners,
                                           bool requested_reply, KestConnection *sender,
                                           KestConnection *addressed_recipient, KestConnection *proposed_recipient,
                                           KestMessage *message, int *toggles,
                                           const BusPolicyMessageFacts *facts) {
  if (const BusPolicyRule *rule = bus_client_policy_sole_rule(policy, BUS_POLICY_RULE_RECEIVE)) {
    *toggles = 1;
    return rule->allow;
  }
  MessageFacts local;
  const MessageFacts &m = facts_of(message, facts, &local);
  // A message without a destination is never eavesdropped on, even though its addressed recipient
  // differs from the proposed one.
  const bool eavesdropping = addressed_recipient != proposed_recipient && m.destination != nullptr;
  bool allowed = false;
  *toggles = 0;
  for (KestList *link = _kest_list_get_first_link(&policy->rules); link != nullptr;
       link = _kest_list_get_next_link(&policy->rules, link)) {
    const BusPolicyRule *rule = rule_of(link);
    if (rule->type != BUS_POLICY_RULE_RECEIVE)
      continue;
    const auto &r = rule->d.receive;
    if (r.message_type != 0 && r.message_type != m.type)
      continue;
    // Letting a copy through to an eavesdropper needs eavesdrop="true";
    // a deny with it stops only such copies.
    if (eavesdropping && rule->allow && !r.eavesdrop)
      continue;
    if (!eavesdropping && !rule->allow && r.eavesdrop)
      continue;
    if (m.is_reply && !reply_rule_applies(rule->allow, r.requested_reply, r.eavesdrop, requested_reply))
      continue;
    if (!header_fields_match(rule->allow, r.path, r.interface, r.member, r.error, m))
      continue;
    if (r.origin != nullptr) {
      // As for send rules, the message's own sender field is used only when no connection is
      // given.
      if (sender == nullptr) {
        if (!kest_message_has_sender(message, r.origin))
          continue;
      } else if (!in_owner_queue(owners, sender, r.origin)) {
        continue;
      }
    }
    allowed = rule->allow;
    *toggles += 1;
  }
  return allowed;
}

// Compares rules by pointer and in order. That suits clients built from one bus policy, which
// reference the same rule objects; separate rules with equal contents count as different.
bool bus_client_policy_has_same_rules(BusClientPolicy *policy, BusClientPolicy *other) {
  if (policy == other)
    return true;
  KestList *a = _kest_list_get_first_link(&policy->rules);
  KestList *b = _kest_list_get_first_link(&other->rules);
  while (a != nullptr && b != nullptr && a->data == b->data) {
    a = _kest_list_get_next_link(&policy->rules, a);
    b = _kest_list_get_next_link(&other->rules, b);
  }
  // Both must have ended together; a list that is merely the beginning of the other is not equal.
  return a == nullptr && b == nullptr;
}

// Starts from refusal and lets the last matching own rule decide, so a name no rule covers cannot
// be owned.
bool bus_client_policy_check_can_own(BusClientPolicy *policy, const char *service_name) {
  bool allowed = false;
  for (KestList *link = _kest_list_get_first_link(&policy->rules); link != nullptr;
       link = _kest_list_get_next_link(&policy->rules, link)) {
    const BusPolicyRule *rule = rule_of(link);
    if (rule->type != BUS_POLICY_RULE_OWN)
      continue;
    const char *name = rule->d.own.service_name;
    bool matches;
    if (name == nullptr) {
      matches = true;
    } else if (!rule->d.own.prefix) {
      matches = strcmp(service_name, name) == 0;
    } else {
      size_t len = strlen(name);
      // A prefix matches whole dot-separated parts only. With "org.foo" (length 7), "org.foo" and
      // "org.foo.bar" match, but "org.foobar" does not, because its character at index 7 is "b".
      // The index stays in range since the first len characters have just compared equal.
      matches = strncmp(service_name, name, len) == 0 && (service_name[len] == '\0' || service_name[len] == '.');
    }
    if (matches)
      allowed = rule->allow;
  }
  return allowed;
}
