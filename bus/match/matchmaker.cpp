// The match rule store: filing rules by type and interface, matching a
// message against a rule, removing rules, and collecting the recipients of
// a message.
#include "bus/match/matchmaker.h"

#include <cstring>

#include "bus/common/bus-errors.h"
#include "kest/foundation/diagnostics.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-memory.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/list.h"
#include "kest/foundation/memory-internal.h"

namespace {

// The bus's own name: the sender of what the bus sends, the destination of
// what is sent to the bus.

// Value free function of the interface tables: releases the rules of a
// list and the list holder.  The table also hands it the null value of an
// entry it is just creating.
void free_rule_list(void *data) {
  KestList **list = static_cast<KestList **>(data);
  if (list == nullptr)
    return;
  while (*list != nullptr)
    bus_match_rule_unref(static_cast<BusMatchRule *>(_kest_list_pop_first(list)));
  kest_free(list);
}

// Value free function of the index tables, whose lists hold no references.
void free_index_list(void *data) { kest_free(data); }

int pool_index(const BusMatchRule *rule) { return (rule->flags & BUS_MATCH_MESSAGE_TYPE) ? rule->message_type : 0; }

const char *rule_interface(const BusMatchRule *rule) {
  return (rule->flags & BUS_MATCH_INTERFACE) ? rule->interface : nullptr;
}

// The list that holds (or would hold) rules with this type and interface;
// null when it does not exist.
KestList **find_list(BusMatchmaker *matchmaker, int type, const char *interface) {
  RulePool *pool = &matchmaker->rules_by_type[type];
  if (interface == nullptr)
    return &pool->rules_without_iface;
  return static_cast<KestList **>(_kest_hash_table_lookup_string(pool->rules_by_iface, interface));
}

// As find_list, creating an interface entry when needed (callers drop it
// again with drop_if_empty when they fail).  Null when memory runs out.
KestList **ensure_list(BusMatchmaker *matchmaker, int type, const char *interface) {
  KestList **list = find_list(matchmaker, type, interface);
  if (list != nullptr)
    return list;
  char *key = _kest_strdup(interface);
  list = static_cast<KestList **>(kest_malloc0(sizeof(KestList *)));
  if (key == nullptr || list == nullptr ||
      !_kest_hash_table_insert_string(matchmaker->rules_by_type[type].rules_by_iface, key, list)) {
    kest_free(key);
    kest_free(list);
    return nullptr;
  }
  return list;
}

// Removes the interface entry whose list has become empty.
void drop_if_empty(BusMatchmaker *matchmaker, int type, const char *interface, KestList **list) {
  if (interface != nullptr && *list == nullptr)
    _kest_hash_table_remove_string(matchmaker->rules_by_type[type].rules_by_iface, interface);
}

// The indexes of rules without an interface.
enum IndexKey { BY_MEMBER, BY_PATH, BY_SENDER, BY_DESTINATION, N_INDEX_KEYS };

// A sender or destination that names one connection for good.
bool names_one_connection(const char *name) { return name[0] == ':' || strcmp(name, BUS_SERVICE_NAME) == 0; }

// The index and key a rule without interface is filed under; null key
// for the rules that name none of them.
const char *index_key(const BusMatchRule *rule, int *which) {
  if (rule->flags & BUS_MATCH_MEMBER) {
    *which = BY_MEMBER;
    return rule->member;
  }
  if (rule->flags & BUS_MATCH_PATH) {
    *which = BY_PATH;
    return rule->path;
  }
  if ((rule->flags & BUS_MATCH_SENDER) && names_one_connection(rule->sender)) {
    *which = BY_SENDER;
    return rule->sender;
  }
  if ((rule->flags & BUS_MATCH_DESTINATION) && names_one_connection(rule->destination)) {
    *which = BY_DESTINATION;
    return rule->destination;
  }
  return nullptr;
}

// The index list of a rule without interface; null when it does not exist
// and `create` is false or memory runs out.
BusMatchRuleList *index_list(RulePool *pool, const BusMatchRule *rule, bool create) {
  int which;
  const char *key = index_key(rule, &which);
  if (key == nullptr)
    return &pool->rules_unindexed;
  auto *list = static_cast<BusMatchRuleList *>(_kest_hash_table_lookup_string(pool->rules_by_key[which], key));
  if (list != nullptr || !create)
    return list;
  char *copy = _kest_strdup(key);
  list = static_cast<BusMatchRuleList *>(kest_malloc0(sizeof(BusMatchRuleList)));
  if (copy == nullptr || list == nullptr || !_kest_hash_table_insert_string(pool->rules_by_key[which], copy, list)) {
    kest_free(copy);
    kest_free(list);
    return nullptr;
  }
  return list;
}

// Drops an index entry whose list has become empty.
void drop_index_if_empty(RulePool *pool, const BusMatchRule *rule, BusMatchRuleList *list) {
  int which;
  const char *key = index_key(rule, &which);
  if (key != nullptr && list->first == nullptr)
    _kest_hash_table_remove_string(pool->rules_by_key[which], key);
}

void link_rule(BusMatchRuleList *list, BusMatchRule *rule) {
  rule->index_prev = list->last;
  rule->index_next = nullptr;
  if (list->last != nullptr)
    list->last->index_next = rule;
  else
    list->first = rule;
  list->last = rule;
  rule->indexed = true;
}

void unlink_rule(BusMatchRuleList *list, BusMatchRule *rule) {
  if (rule->index_prev != nullptr)
    rule->index_prev->index_next = rule->index_next;
  else
    list->first = rule->index_next;
  if (rule->index_next != nullptr)
    rule->index_next->index_prev = rule->index_prev;
  else
    list->last = rule->index_prev;
  rule->index_prev = rule->index_next = nullptr;
  rule->indexed = false;
}

// Files a rule without interface in its pool's index.  False when memory
// runs out; nothing is changed then.
bool index_rule(RulePool *pool, BusMatchRule *rule) {
  if (rule->indexed)
    return _kest_list_append(&pool->rules_refiled, rule);
  BusMatchRuleList *list = index_list(pool, rule, true);
  if (list == nullptr)
    return false;
  link_rule(list, rule);
  return true;
}

// Takes the newest filing of a rule without interface out of its pool's
// index.
void unindex_rule(RulePool *pool, BusMatchRule *rule) {
  if (KestList *link = _kest_list_find_last(&pool->rules_refiled, rule)) {
    _kest_list_remove_link(&pool->rules_refiled, link);
    return;
  }
  BusMatchRuleList *list = rule->indexed ? index_list(pool, rule, false) : nullptr;
  if (list == nullptr)
    return;
  unlink_rule(list, rule);
  drop_index_if_empty(pool, rule, list);
}

// Takes the rule at `link` out of its list and out of its owner's record,
// and drops the store's reference.  Does not touch an emptied interface
// entry.
void remove_rule_link(BusMatchmaker *matchmaker, KestList **list, KestList *link) {
  BusMatchRule *rule = static_cast<BusMatchRule *>(link->data);
  if (rule_interface(rule) == nullptr)
    unindex_rule(&matchmaker->rules_by_type[pool_index(rule)], rule);
  if (matchmaker->hooks.remove_match_rule != nullptr)
    matchmaker->hooks.remove_match_rule(rule->matches_go_to, rule, matchmaker->hooks.data);
  _kest_list_remove_link(list, link);
  bus_match_rule_unref(rule);
}

bool is_primary_owner(const BusMatchmakerHooks &hooks, KestConnection *connection, const char *name) {
  return hooks.get_primary_owner != nullptr && hooks.get_primary_owner(name, hooks.data) == connection;
}

// What rules look at in a message, read once per message rather than once
// per rule.  Arguments are read lazily, as far as the rules ask.
struct MessageFacts {
  KestMessage *message;
  int type;
  const char *interface;
  const char *member;
  const char *destination;
  const char *path;

  struct Argument {
    int type;
    const char *text;  // strings and object paths only
    size_t len;
  };
  bool args_started;
  bool args_ended;
  int n_args_read;
  KestMessageIter iter;
  Argument args[BUS_MATCH_RULE_MAX_ARG + 1];

  explicit MessageFacts(KestMessage *m)
      : message(m),
        type(kest_message_get_type(m)),
        interface(kest_message_get_interface(m)),
        member(kest_message_get_member(m)),
        destination(kest_message_get_destination(m)),
        path(kest_message_get_path(m)),
        args_started(false),
        args_ended(false),
        n_args_read(0) {}
  MessageFacts(KestMessage *m, const BusMatchMessageFields &f)
      : message(m),
        type(f.type),
        interface(f.interface),
        member(f.member),
        destination(f.destination),
        path(f.path),
        args_started(false),
        args_ended(false),
        n_args_read(0) {}

  // Argument `index`, or null when the message has fewer.
  const Argument *arg(int index) {
    if (!args_started) {
      kest_message_iter_init(message, &iter);
      args_started = true;
    }
    while (n_args_read <= index && !args_ended) {
      int current_type = kest_message_iter_get_arg_type(&iter);
      if (current_type == KEST_TYPE_INVALID) {
        args_ended = true;
        break;
      }
      Argument &a = args[n_args_read++];
      a.type = current_type;
      a.text = nullptr;
      a.len = 0;
      if (current_type == KEST_TYPE_STRING || current_type == KEST_TYPE_OBJECT_PATH) {
        kest_message_iter_get_basic(&iter, &a.text);
        a.len = strlen(a.text);
      }
      kest_message_iter_next(&iter);
    }
    return index < n_args_read ? &args[index] : nullptr;
  }
};

// Compares the text of a string (or object path) argument with the
// expected value.
bool arg_matches(const char *expected, uint32_t word, const char *actual, size_t n) {
  size_t m = word & ~BUS_MATCH_ARG_FLAGS;
  if (word & BUS_MATCH_ARG_IS_PATH) {
    // Either may end in '/' and then stands for everything below it.
    if (n < m && (n == 0 || actual[n - 1] != '/'))
      return false;
    if (m < n && (m == 0 || expected[m - 1] != '/'))
      return false;
    return memcmp(actual, expected, n < m ? n : m) == 0;
  }
  if (word & BUS_MATCH_ARG_NAMESPACE)
    return n >= m && memcmp(actual, expected, m) == 0 && (n == m || actual[m] == '.');
  return n == m && memcmp(actual, expected, m) == 0;
}

bool args_match(const BusMatchRule *rule, MessageFacts &facts) {
  for (int i = 0; i < rule->args_len; i++) {
    const char *expected = rule->args[i];
    if (expected == nullptr)
      continue;
    const MessageFacts::Argument *actual = facts.arg(i);
    if (actual == nullptr)
      return false;
    uint32_t word = rule->arg_lens[i];
    bool path_allowed = (word & BUS_MATCH_ARG_IS_PATH) != 0;
    if (actual->type != KEST_TYPE_STRING && !(path_allowed && actual->type == KEST_TYPE_OBJECT_PATH))
      return false;
    if (!arg_matches(expected, word, actual->text, actual->len))
      return false;
  }
  return true;
}

// Whether the rule selects the message, ignoring the parts named in
// already_matched.  The checks are independent, so they run cheapest
// first; the sender check asks the registry and the argument check reads
// the body.
bool rule_matches(const BusMatchmakerHooks &hooks, const BusMatchRule *rule, KestConnection *sender,
                  KestConnection *addressed_recipient, MessageFacts &facts, unsigned already_matched) {
  unsigned flags = rule->flags & ~already_matched;
  bool wants_to_eavesdrop = (flags & BUS_MATCH_CLIENT_IS_EAVESDROPPING) != 0;

  if ((flags & BUS_MATCH_MESSAGE_TYPE) && rule->message_type != facts.type)
    return false;
  if ((flags & BUS_MATCH_INTERFACE) && (facts.interface == nullptr || strcmp(facts.interface, rule->interface) != 0))
    return false;
  if ((flags & BUS_MATCH_MEMBER) && (facts.member == nullptr || strcmp(facts.member, rule->member) != 0))
    return false;

  // Messages addressed to someone reach only rules that eavesdrop.
  if (facts.destination != nullptr && !wants_to_eavesdrop)
    return false;

  if (flags & (BUS_MATCH_PATH | BUS_MATCH_PATH_NAMESPACE)) {
    const char *path = facts.path;
    if (path == nullptr)
      return false;
    if (flags & BUS_MATCH_PATH) {
      if (strcmp(path, rule->path) != 0)
        return false;
    } else {
      size_t m = strlen(rule->path);
      if (strncmp(path, rule->path, m) != 0 || (path[m] != '\0' && path[m] != '/'))
        return false;
    }
  }

  if (flags & BUS_MATCH_DESTINATION) {
    if (facts.destination == nullptr)
      return false;
    if (addressed_recipient == nullptr) {
      if (strcmp(rule->destination, BUS_SERVICE_NAME) != 0)
        return false;
    } else if (!is_primary_owner(hooks, addressed_recipient, rule->destination)) {
      return false;
    }
  }

  if (flags & BUS_MATCH_SENDER) {
    if (sender == nullptr) {
      if (strcmp(rule->sender, BUS_SERVICE_NAME) != 0)
        return false;
    } else if (!is_primary_owner(hooks, sender, rule->sender)) {
      return false;
    }
  }

  if ((flags & BUS_MATCH_ARGS) && !args_match(rule, facts))
    return false;
  return true;
}

// A rule that can never match once `connection` is gone: its own, or one
// about its unique name.
bool rule_is_dead(const BusMatchRule *rule, KestConnection *connection, const char *name) {
  if (rule->matches_go_to == connection)
    return true;
  if (name == nullptr)
    return false;
  if ((rule->flags & BUS_MATCH_SENDER) && rule->sender[0] == ':' && strcmp(rule->sender, name) == 0)
    return true;
  if ((rule->flags & BUS_MATCH_DESTINATION) && rule->destination[0] == ':' && strcmp(rule->destination, name) == 0)
    return true;
  return false;
}

void remove_dead_rules(BusMatchmaker *matchmaker, KestList **list, KestConnection *connection, const char *name) {
  KestList *link = _kest_list_get_first_link(list);
  while (link != nullptr) {
    KestList *next = _kest_list_get_next_link(list, link);
    if (rule_is_dead(static_cast<BusMatchRule *>(link->data), connection, name))
      remove_rule_link(matchmaker, list, link);
    link = next;
  }
}

}  // namespace

BusMatchmaker *bus_matchmaker_new() {
  BusMatchmaker *matchmaker = static_cast<BusMatchmaker *>(kest_malloc0(sizeof(BusMatchmaker)));
  if (matchmaker == nullptr)
    return nullptr;
  matchmaker->refcount = 1;
  for (RulePool &pool : matchmaker->rules_by_type) {
    pool.rules_by_iface = _kest_hash_table_new(KEST_HASH_STRING, kest_free, free_rule_list);
    bool made = pool.rules_by_iface != nullptr;
    for (KestHashTable *&table : pool.rules_by_key) {
      // The index lists hold no references: the rules are the main lists'.
      table = _kest_hash_table_new(KEST_HASH_STRING, kest_free, free_index_list);
      made = made && table != nullptr;
    }
    if (!made) {
      bus_matchmaker_unref(matchmaker);
      return nullptr;
    }
  }
  return matchmaker;
}

BusMatchmaker *bus_matchmaker_ref(BusMatchmaker *matchmaker) {
  matchmaker->refcount++;
  return matchmaker;
}

void bus_matchmaker_unref(BusMatchmaker *matchmaker) {
  if (matchmaker == nullptr || --matchmaker->refcount > 0)
    return;
  for (RulePool &pool : matchmaker->rules_by_type) {
    if (pool.rules_by_iface != nullptr)
      _kest_hash_table_unref(pool.rules_by_iface);
    for (KestHashTable *table : pool.rules_by_key)
      if (table != nullptr)
        _kest_hash_table_unref(table);
    _kest_list_clear(&pool.rules_refiled);
    while (pool.rules_without_iface != nullptr) {
      auto *rule = static_cast<BusMatchRule *>(_kest_list_pop_first(&pool.rules_without_iface));
      // A rule someone else still holds may be filed again elsewhere.
      rule->indexed = false;
      rule->index_prev = rule->index_next = nullptr;
      bus_match_rule_unref(rule);
    }
  }
  kest_free(matchmaker);
}

void bus_matchmaker_set_hooks(BusMatchmaker *matchmaker, const BusMatchmakerHooks *hooks) {
  matchmaker->hooks = *hooks;
}

bool bus_matchmaker_add_rule(BusMatchmaker *matchmaker, BusMatchRule *rule) {
  _kest_return_val_if_fail(pool_index(rule) >= 0 && pool_index(rule) < BUS_MATCHMAKER_N_POOLS, false);
  int type = pool_index(rule);
  const char *interface = rule_interface(rule);

  KestList **list = ensure_list(matchmaker, type, interface);
  if (list == nullptr)
    return false;
  if (!_kest_list_append(list, rule)) {
    drop_if_empty(matchmaker, type, interface, list);
    return false;
  }
  RulePool *pool = &matchmaker->rules_by_type[type];
  if (interface == nullptr && !index_rule(pool, rule)) {
    _kest_list_remove_link(list, _kest_list_get_last_link(list));
    drop_if_empty(matchmaker, type, interface, list);
    return false;
  }
  if (matchmaker->hooks.add_match_rule != nullptr &&
      !matchmaker->hooks.add_match_rule(rule->matches_go_to, rule, matchmaker->hooks.data)) {
    if (interface == nullptr)
      unindex_rule(pool, rule);
    _kest_list_remove_link(list, _kest_list_get_last_link(list));
    drop_if_empty(matchmaker, type, interface, list);
    return false;
  }
  rule->filed = ++matchmaker->filings;
  bus_match_rule_ref(rule);
  return true;
}

void bus_matchmaker_remove_rule(BusMatchmaker *matchmaker, BusMatchRule *rule) {
  int type = pool_index(rule);
  if (type < 0 || type >= BUS_MATCHMAKER_N_POOLS)
    return;
  const char *interface = rule_interface(rule);
  KestList **list = find_list(matchmaker, type, interface);
  if (list == nullptr)
    return;
  KestList *link = _kest_list_find_last(list, rule);
  if (link == nullptr)
    return;
  // The rule may be freed below; the interface entry's key is a copy.
  bus_match_rule_ref(rule);
  remove_rule_link(matchmaker, list, link);
  drop_if_empty(matchmaker, type, interface, list);
  bus_match_rule_unref(rule);
}

bool bus_matchmaker_remove_rule_by_value(BusMatchmaker *matchmaker, BusMatchRule *value, KestError *error) {
  int type = pool_index(value);
  KestList **list = nullptr;
  if (type >= 0 && type < BUS_MATCHMAKER_N_POOLS)
    list = find_list(matchmaker, type, rule_interface(value));
  if (list != nullptr) {
    // Newest first, so of several equal rules the last added goes.
    for (KestList *link = _kest_list_get_last_link(list); link != nullptr;
         link = _kest_list_get_prev_link(list, link)) {
      if (bus_match_rule_equal(static_cast<BusMatchRule *>(link->data), value)) {
        remove_rule_link(matchmaker, list, link);
        // `value` is a different object, so its interface is still there.
        drop_if_empty(matchmaker, type, rule_interface(value), list);
        return true;
      }
    }
  }
  kest_set_error_const(error, KEST_ERROR_MATCH_RULE_NOT_FOUND,
                       "The given match rule wasn't found and can't be removed");
  return false;
}

void bus_matchmaker_disconnected(BusMatchmaker *matchmaker, KestConnection *connection) {
  const char *name = nullptr;
  if (matchmaker->hooks.get_name != nullptr)
    name = matchmaker->hooks.get_name(connection, matchmaker->hooks.data);
  for (RulePool &pool : matchmaker->rules_by_type) {
    remove_dead_rules(matchmaker, &pool.rules_without_iface, connection, name);
    KestHashIter iter;
    _kest_hash_iter_init(pool.rules_by_iface, &iter);
    while (_kest_hash_iter_next(&iter)) {
      KestList **list = static_cast<KestList **>(_kest_hash_iter_get_value(&iter));
      remove_dead_rules(matchmaker, list, connection, name);
      if (*list == nullptr)
        _kest_hash_iter_remove_entry(&iter);
    }
  }
}

namespace {

// The rules of one pool without an interface that can match the message:
// those filed under its member, path, sender or destination, those filed
// under none and further filings of rule objects, merged into the order in
// which they were filed.
class IndexedRules {
 public:
  IndexedRules(RulePool *pool, const BusMatchmakerHooks &hooks, KestConnection *sender,
               KestConnection *addressed_recipient, const MessageFacts &facts)
      : refiled_list_(&pool->rules_refiled), refiled_(pool->rules_refiled) {
    add(&pool->rules_unindexed);
    add_keyed(pool, BY_MEMBER, facts.member);
    add_keyed(pool, BY_PATH, facts.path);
    add_keyed(pool, BY_SENDER, sender == nullptr ? BUS_SERVICE_NAME : name_of(hooks, sender));
    if (facts.destination != nullptr)
      add_keyed(pool, BY_DESTINATION, addressed_recipient == nullptr ? BUS_SERVICE_NAME : name_of(hooks, addressed_recipient));
  }

  // The next rule, oldest filing first; null after the last.
  BusMatchRule *next() {
    int best = -1;
    for (int i = 0; i < n_; i++) {
      if (at_[i] != nullptr && (best < 0 || at_[i]->filed < at_[best]->filed))
        best = i;
    }
    BusMatchRule *refiled = refiled_ != nullptr ? static_cast<BusMatchRule *>(refiled_->data) : nullptr;
    if (refiled != nullptr && (best < 0 || refiled->filed < at_[best]->filed)) {
      refiled_ = _kest_list_get_next_link(refiled_list_, refiled_);
      return refiled;
    }
    if (best < 0)
      return nullptr;
    BusMatchRule *rule = at_[best];
    at_[best] = rule->index_next;
    return rule;
  }

 private:
  static const char *name_of(const BusMatchmakerHooks &hooks, KestConnection *connection) {
    return hooks.get_name != nullptr ? hooks.get_name(connection, hooks.data) : nullptr;
  }
  void add(const BusMatchRuleList *list) {
    if (list->first != nullptr)
      at_[n_++] = list->first;
  }
  void add_keyed(RulePool *pool, int which, const char *key) {
    if (key == nullptr || _kest_hash_table_get_n_entries(pool->rules_by_key[which]) == 0)
      return;
    if (auto *list =
            static_cast<BusMatchRuleList *>(_kest_hash_table_lookup_string(pool->rules_by_key[which], key)))
      add(list);
  }

  BusMatchRule *at_[N_INDEX_KEYS + 1];
  int n_ = 0;
  KestList **refiled_list_;
  KestList *refiled_;
};

}  // namespace

namespace {

// Hands every connection the message goes to by its rules, each once, to
// `visit` (false: stop, and the result is false).  `seen` says whether a
// connection was handed over already when there are no stamps.
template <typename Visit, typename Seen>
bool visit_recipients(BusMatchmaker *matchmaker, BusConnections *connections, KestConnection *sender,
                      KestConnection *addressed_recipient, KestMessage *message, Visit visit, Seen seen,
                      const BusMatchMessageFields *fields = nullptr) {
  const BusMatchmakerHooks &hooks = matchmaker->hooks;
  // Without stamps, fall back to looking through what was collected.
  bool stamps = hooks.increment_stamp != nullptr && hooks.mark_stamp != nullptr;
  if (stamps) {
    hooks.increment_stamp(connections, hooks.data);
    // The addressed recipient gets the message directly.
    if (addressed_recipient != nullptr)
      hooks.mark_stamp(addressed_recipient, hooks.data);
  }

  MessageFacts facts = fields != nullptr ? MessageFacts(message, *fields) : MessageFacts(message);
  const char *interface = facts.interface;
  int type = facts.type;
  RulePool *pools[2] = {&matchmaker->rules_by_type[0], nullptr};
  if (type > 0 && type < BUS_MATCHMAKER_N_POOLS)
    pools[1] = &matchmaker->rules_by_type[type];

  auto collect = [&](BusMatchRule *rule) {
    if (!rule_matches(hooks, rule, sender, addressed_recipient, facts, BUS_MATCH_MESSAGE_TYPE | BUS_MATCH_INTERFACE))
      return true;
    KestConnection *owner = rule->matches_go_to;
    bool is_new = stamps ? hooks.mark_stamp(owner, hooks.data) : owner != addressed_recipient && !seen(owner);
    return !is_new || visit(owner);
  };
  // Per pool, the rules without interface, then those of the message's.
  for (RulePool *pool : pools) {
    if (pool == nullptr)
      continue;
    if (pool->rules_without_iface != nullptr) {
      IndexedRules candidates(pool, hooks, sender, addressed_recipient, facts);
      while (BusMatchRule *rule = candidates.next()) {
        if (!collect(rule))
          return false;
      }
    }
    // Most pools file no rule under any interface; hashing the name for
    // them would be wasted.
    if (interface == nullptr || _kest_hash_table_get_n_entries(pool->rules_by_iface) == 0)
      continue;
    auto *list = static_cast<KestList **>(_kest_hash_table_lookup_string(pool->rules_by_iface, interface));
    if (list == nullptr)
      continue;
    for (KestList *link = *list; link != nullptr; link = _kest_list_get_next_link(list, link)) {
      if (!collect(static_cast<BusMatchRule *>(link->data)))
        return false;
    }
  }
  return true;
}

bool pool_is_empty(RulePool *pool) {
  return pool->rules_without_iface == nullptr && _kest_hash_table_get_n_entries(pool->rules_by_iface) == 0;
}

}  // namespace

// The pools that visit_recipients would look through.
bool bus_matchmaker_has_rules_for_type(BusMatchmaker *matchmaker, int type) {
  if (!pool_is_empty(&matchmaker->rules_by_type[0]))
    return true;
  return type > 0 && type < BUS_MATCHMAKER_N_POOLS && !pool_is_empty(&matchmaker->rules_by_type[type]);
}

bool bus_matchmaker_get_recipients(BusMatchmaker *matchmaker, BusConnections *connections, KestConnection *sender,
                                   KestConnection *addressed_recipient, KestMessage *message,
                                   KestList **recipients_p) {
  bool ok = visit_recipients(
      matchmaker, connections, sender, addressed_recipient, message,
      [recipients_p](KestConnection *owner) { return _kest_list_append(recipients_p, owner); },
      [recipients_p](KestConnection *owner) { return _kest_list_find_last(recipients_p, owner) != nullptr; });
  if (!ok)
    _kest_list_clear(recipients_p);
  return ok;
}

bool bus_matchmaker_foreach_recipient(BusMatchmaker *matchmaker, BusConnections *connections,
                                      KestConnection *sender, KestConnection *addressed_recipient,
                                      KestMessage *message, BusMatchmakerRecipientFunction function, void *data,
                                      const BusMatchMessageFields *fields) {
  // Most messages of a call and its reply meet no rule at all.
  if (!bus_matchmaker_has_rules_for_type(matchmaker, fields != nullptr ? fields->type : kest_message_get_type(message)))
    return true;
  const BusMatchmakerHooks &hooks = matchmaker->hooks;
  if (hooks.increment_stamp == nullptr || hooks.mark_stamp == nullptr) {
    // Without stamps the collected list is what tells repeats apart.
    KestList *recipients = nullptr;
    if (!bus_matchmaker_get_recipients(matchmaker, connections, sender, addressed_recipient, message, &recipients))
      return false;
    bool ok = true;
    for (KestList *link = _kest_list_get_first_link(&recipients); ok && link != nullptr;
         link = _kest_list_get_next_link(&recipients, link))
      ok = function(static_cast<KestConnection *>(link->data), data);
    _kest_list_clear(&recipients);
    return ok;
  }
  return visit_recipients(
      matchmaker, connections, sender, addressed_recipient, message,
      [function, data](KestConnection *owner) { return function(owner, data); },
      [](KestConnection *) { return false; }, fields);
}
