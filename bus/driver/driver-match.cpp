// The bus methods that add and remove a connection's match rules; apart
// from the driver's dispatch, one file per group of methods.
#include "bus/common/bus-errors.h"
#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/driver/driver-internal.h"
#include "bus/match/match-rule.h"
#include "bus/match/matchmaker.h"
#include "bus/core/transaction.h"
#include "kest/kest-memory.h"
#include "kest/foundation/list.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"

namespace {

// The rule the call's only argument describes, owned by the caller; null
// with `error` set when it does not parse.
BusMatchRule *parse_argument(KestConnection *connection, KestMessage *message, KestError *error) {
  const char *text = nullptr;
  if (!kest_message_get_args(message, error, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID))
    return nullptr;
  return bus_match_rule_parse(connection, text, error);
}

// A rule change held by the transaction of the call that made it.
struct RuleChange {
  BusMatchmaker *matchmaker;
  BusMatchRule *rule;  // referenced
  bool cancelled;
};

RuleChange *rule_change_new(BusMatchmaker *matchmaker, BusMatchRule *rule) {
  RuleChange *change = kest_new0(RuleChange, 1);
  if (change != nullptr) {
    change->matchmaker = matchmaker;
    change->rule = bus_match_rule_ref(rule);
  }
  return change;
}

// An added rule goes again when its call fails after all.
void cancel_add(void *data) {
  auto *change = static_cast<RuleChange *>(data);
  bus_matchmaker_remove_rule(change->matchmaker, change->rule);
}

void free_change(void *data) {
  auto *change = static_cast<RuleChange *>(data);
  bus_match_rule_unref(change->rule);
  kest_free(change);
}

// A rule is removed only when its call succeeds, since putting it back
// could fail.
void cancel_remove(void *data) { static_cast<RuleChange *>(data)->cancelled = true; }

void finish_remove(void *data) {
  auto *change = static_cast<RuleChange *>(data);
  if (!change->cancelled)
    bus_matchmaker_remove_rule(change->matchmaker, change->rule);
  free_change(change);
}

// The caller's newest rule equal to `value` (the one RemoveMatch removes),
// or null.
BusMatchRule *newest_equal_rule(KestConnection *connection, BusMatchRule *value) {
  BusConnectionData *d = bus_connection_get_data(connection);
  if (d == nullptr)
    return nullptr;
  for (KestList *link = _kest_list_get_last_link(&d->match_rules); link != nullptr;
       link = _kest_list_get_prev_link(&d->match_rules, link)) {
    auto *rule = static_cast<BusMatchRule *>(link->data);
    if (bus_match_rule_equal(rule, value))
      return rule;
  }
  return nullptr;
}

}  // namespace

bool bus_driver_handle_add_match(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                                 KestError *error) {
  BusContext *context = bus_connection_get_context(connection);
  if (bus_connection_get_n_match_rules(connection) >= bus_context_get_max_match_rules_per_connection(context)) {
    const char *name = bus_connection_get_name(connection);
    kest_set_error(error, KEST_ERROR_LIMITS_EXCEEDED,
                   "Connection \"%s\" is not allowed to add more match rules (increase limits in configuration file "
                   "if required)",
                   name != nullptr ? name : "(inactive)");
    return false;
  }
  BusMatchRule *rule = parse_argument(connection, message, error);
  if (rule == nullptr)
    return false;
  BusMatchmaker *matchmaker = bus_connection_get_matchmaker(connection);
  if (!bus_matchmaker_add_rule(matchmaker, rule)) {
    bus_match_rule_unref(rule);
    bus_set_oom(error);
    return false;
  }
  bool ok = send_ack_reply(connection, transaction, message, error);
  RuleChange *change = ok ? rule_change_new(matchmaker, rule) : nullptr;
  if (ok && (change == nullptr || !bus_transaction_add_cancel_hook(transaction, cancel_add, change, free_change))) {
    if (change != nullptr)
      free_change(change);
    bus_set_oom(error);
    ok = false;
  }
  if (!ok)
    bus_matchmaker_remove_rule(matchmaker, rule);
  bus_match_rule_unref(rule);
  return ok;
}

bool bus_driver_handle_remove_match(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                                    KestError *error) {
  BusMatchRule *rule = parse_argument(connection, message, error);
  if (rule == nullptr)
    return false;
  BusMatchmaker *matchmaker = bus_connection_get_matchmaker(connection);
  BusMatchRule *found = newest_equal_rule(connection, rule);
  if (found == nullptr) {
    // Not there: the matchmaker reports it.  (Where the matchmaker keeps no
    // per-connection record it may still find and remove the rule.)
    bool removed = bus_matchmaker_remove_rule_by_value(matchmaker, rule, error);
    bus_match_rule_unref(rule);
    return removed && send_ack_reply(connection, transaction, message, error);
  }
  bus_match_rule_unref(rule);
  if (!send_ack_reply(connection, transaction, message, error))
    return false;
  RuleChange *change = rule_change_new(matchmaker, found);
  if (change == nullptr || !bus_transaction_add_cancel_hook(transaction, cancel_remove, change, finish_remove)) {
    if (change != nullptr)
      free_change(change);
    bus_set_oom(error);
    return false;
  }
  return true;
}
