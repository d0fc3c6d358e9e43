// The bus methods that add and remove a connection's match rules.
#include "bus/connections.h"
#include "bus/context.h"
#include "bus/driver-internal.h"
#include "bus/match-rule.h"
#include "bus/matchmaker.h"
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

}  // namespace

bool bus_driver_handle_add_match(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                                 KestError *error) {
  BusContext *context = bus_connection_get_context(connection);
  // The new rule is not counted yet, hence >=: with a limit of 10, a connection holding 9 may add
  // one and a connection holding 10 may not. As this precedes parsing, a full connection gets
  // LimitsExceeded even for a malformed rule.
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
    bus_driver_set_oom(error);
    return false;
  }
  // The rule is already in the matchmaker here. If the reply fails, it is taken out again, so a
  // call that reports failure leaves no rule behind.
  bool ok = send_ack_reply(connection, transaction, message, error);
  if (!ok)
    bus_matchmaker_remove_rule(matchmaker, rule);
  // Drops the reference from parsing on both outcomes; it has to come after the removal above,
  // which still uses the rule.
  bus_match_rule_unref(rule);
  return ok;
}

bool bus_driver_handle_remove_match(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                                    KestError *error) {
  // Serves just as a value to compare with and is not added itself, so it is released whatever the
  // removal returns.
  BusMatchRule *rule = parse_argument(connection, message, error);
  if (rule == nullptr)
    return false;
  bool ok = bus_matchmaker_remove_rule_by_value(bus_connection_get_matchmaker(connection), rule, error);
  bus_match_rule_unref(rule);
  // When the removal fails, its error stands and no reply is queued.
  return ok && send_ack_reply(connection, transaction, message, error);
}
