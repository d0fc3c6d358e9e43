// Delivery of one message to its addressed recipient and to the
// connections whose match rules select it; apart from routing because the
// driver and activation deliver this way too.
#include "bus/routing/delivery.h"

#include "bus/common/bus-errors.h"
#include "bus/core/context.h"
#include "bus/core/transaction.h"
#include "bus/match/matchmaker.h"
#include "bus/policy/policy.h"
#include "bus/routing/security-check.h"
#include "kest/kest-connection.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"

namespace {

// The recipient cannot take a message that carries descriptors.
bool refuses_unix_fds(KestConnection *recipient, KestMessage *message) {
  return kest_message_contains_unix_fds(message) && !kest_connection_can_send_type(recipient, KEST_TYPE_UNIX_FD);
}

// One listener's copy: refusals by its policy or its inability to take
// descriptors skip it silently; false only when memory runs out.
bool send_one_message(KestConnection *connection, KestConnection *sender, KestConnection *addressed_recipient,
                      KestMessage *message, const BusPolicyMessageFacts &facts, BusCopyPolicyMemo *memo,
                      BusTransaction *transaction) {
  if (!bus_context_check_copy_policy(bus_transaction_get_context(transaction), transaction, sender,
                                     addressed_recipient, connection, message, facts, nullptr, memo))
    return true;
  if (refuses_unix_fds(connection, message))
    return true;
  return bus_transaction_send(transaction, connection, message);
}

}  // namespace

bool bus_deliver_to_matches(BusTransaction *transaction, KestConnection *sender, KestConnection *addressed_recipient,
                            KestMessage *message, KestError *error) {
  BusContext *context = bus_transaction_get_context(transaction);
  BusPolicyMessageFacts facts;
  bus_policy_message_facts_init_lazy(&facts, message);
  BusCopyPolicyMemo memo{};
  if (addressed_recipient != nullptr) {
    if (!bus_context_check_copy_policy(context, transaction, sender, addressed_recipient, addressed_recipient,
                                       message, facts, error, &memo))
      return false;
    if (refuses_unix_fds(addressed_recipient, message)) {
      kest_set_error(error, KEST_ERROR_NOT_SUPPORTED,
                     "Tried to send message with Unix file descriptorsto a client that doesn't support that.");
      return false;
    }
    if (!bus_transaction_send(transaction, addressed_recipient, message)) {
      bus_set_oom(error);
      return false;
    }
  }

  BusMatchmaker *matchmaker = bus_context_get_matchmaker(context);
  if (matchmaker == nullptr || !bus_matchmaker_has_rules_for_type(matchmaker, facts.type))
    return true;
  // Each listener's copy is checked and queued as its rule is found.
  struct Listeners {
    KestConnection *sender;
    KestConnection *addressed_recipient;
    KestMessage *message;
    const BusPolicyMessageFacts &facts;
    BusCopyPolicyMemo *memo;
    BusTransaction *transaction;
    bool out_of_memory;
  } listeners{sender, addressed_recipient, message, facts, &memo, transaction, false};
  auto visit = [](KestConnection *connection, void *data) {
    auto *l = static_cast<Listeners *>(data);
    l->out_of_memory = !send_one_message(connection, l->sender, l->addressed_recipient, l->message, l->facts,
                                         l->memo, l->transaction);
    return !l->out_of_memory;
  };
  const BusPolicyMessageFacts &read = bus_policy_message_facts_read(facts);
  const BusMatchMessageFields fields = {read.type, read.interface, read.member, read.destination, read.path};
  if (!bus_matchmaker_foreach_recipient(matchmaker, bus_context_get_connections(context), sender,
                                        addressed_recipient, message, visit, &listeners, &fields)) {
    bus_set_oom(error);
    return false;
  }
  return true;
}
