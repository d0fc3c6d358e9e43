// The security check that every copy of a routed message passes before it
// is queued: the unregistered-client rule, the sender's send rules and
// the recipient's receive rules (knowing whether a reply was asked for),
// the recipient's outgoing-queue limits, and the record of a method call
// that now owes a reply.  Refusals are described in one line that names
// the message and both ends, and logged where that applies.
#include <cstring>

#include "bus/common/bus-errors.h"
#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/routing/security-check.h"
#include "bus/names/registry.h"
#include "bus/policy/policy.h"
#include "bus/policy/selinux.h"
#include "bus/driver/stats.h"
#include "kest/connection/connection.h"
#include "kest/foundation/counter.h"
#include "kest/kest-connection.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/string-buffer.h"

namespace {

// The owner question of the client policy, answered by the registry.
bool in_owner_queue(void *data, KestConnection *connection, const char *name) {
  // `data` is the registry that the two wrappers at the end put into BusPolicyNameOwners. A name
  // without a service has no queue, so the answer is no.
  BusService *service = bus_registry_lookup(static_cast<BusRegistry *>(data), name);
  return service != nullptr && bus_service_has_owner(service, connection);
}

// Keeps null away from the %s conversions of the description, where it would be undefined
// behaviour.
const char *or_unset(const char *text) { return text != nullptr ? text : "(unset)"; }

// Builds one line and uses it twice: for the log when `log` is set, and as the text of `error`
// when `error_name` is given. A null `error_name` makes it a pure log call that leaves `error`
// untouched, also when memory runs out.
void complain_about_message(BusContext *context, const char *error_name, const char *complaint, int matched_rules,
                            KestMessage *message, KestConnection *sender, KestConnection *proposed_recipient,
                            bool requested_reply, bool log, KestError *error) {
  // Nobody would read the text, so it is not built. Silent refusals of listeners' copies usually
  // end here, which keeps them cheap.
  if (error == nullptr && !log)
    return;

  const char *sender_name = "(unset)";
  const char *sender_loginfo = "(bus)";
  if (sender != nullptr) {
    sender_name = or_unset(bus_connection_get_name(sender));
    sender_loginfo = bus_connection_get_loginfo(sender);
  }
  // A message without destination is described with the bus's name, so a broadcast signal reads as
  // if addressed to the bus. A null recipient likewise appears as "bus".
  const char *destination = kest_message_get_destination(message);
  const char *recipient_loginfo =
      proposed_recipient != nullptr ? bus_connection_get_loginfo(proposed_recipient) : "bus";

  KestString text;
  bool ok = _kest_string_init(&text) &&
            _kest_string_append_printf(
                &text,
                "%s, %d matched rules; type=\"%s\", sender=\"%s\" (%s) interface=\"%s\" member=\"%s\" error "
                "name=\"%s\" requested_reply=\"%d\" destination=\"%s\" (%s)",
                complaint, matched_rules, kest_message_type_to_string(kest_message_get_type(message)), sender_name,
                sender_loginfo, or_unset(kest_message_get_interface(message)),
                or_unset(kest_message_get_member(message)), or_unset(kest_message_get_error_name(message)),
                requested_reply ? 1 : 0, destination != nullptr ? destination : BUS_SERVICE_NAME,
                recipient_loginfo);
  // Without memory for the description the refusal still happens; the
  // caller's error then says that memory ran out.
  if (!ok) {
    if (error_name != nullptr)
      bus_set_oom(error);
  } else {
    const char *line = _kest_string_get_const_data(&text);
    if (log)
      bus_context_log(context, KEST_SYSTEM_LOG_SECURITY, "%s", line);
    if (error_name != nullptr)
      kest_set_error(error, error_name, "%s", line);
  }
  _kest_string_free(&text);
}

// Passes on interface, member and error as they stand in `facts`, so the caller must have had
// every field read first. Lazily initialized facts may still lack them.
bool selinux_allows_send(KestConnection *sender, KestConnection *proposed_recipient, const BusPolicyMessageFacts &facts,
                         KestError *error) {
  return bus_selinux_allows_send(sender, proposed_recipient, kest_message_type_to_string(facts.type), facts.interface,
                                 facts.member, facts.error, facts.destination, error);
}

bool is_known_type(int type) {
  return type == KEST_MESSAGE_TYPE_METHOD_CALL || type == KEST_MESSAGE_TYPE_METHOD_RETURN ||
         type == KEST_MESSAGE_TYPE_ERROR || type == KEST_MESSAGE_TYPE_SIGNAL;
}

// Whether the memo alone shows that a further copy to a listener that is
// not the addressed recipient passes: the sender's rules allowed without
// looking at the recipient, the recipient has the rules that allowed the
// last copy, and no limit stands in the way.  False says nothing: the
// full check then decides (and complains where it must).
bool memo_passes_listener_copy(BusContext *context, KestConnection *sender, KestConnection *addressed_recipient,
                               KestConnection *proposed_recipient, const BusPolicyMessageFacts &facts,
                               const BusCopyPolicyMemo &memo) {
  // Needs a full check earlier in the same delivery, which fills in the sender's part. The
  // addressed recipient is left out because its copy may be a requested reply and may have to
  // record an expected one; a listener's copy does neither.
  if (!memo.sender_read || !memo.sender_active || memo.selinux_enabled || sender == nullptr ||
      proposed_recipient == nullptr || proposed_recipient == addressed_recipient)
    return false;
  const BusCopyPolicyMemo::Decision &send = memo.send;
  // A send decision is stored only if no rule looked at the recipient, so a valid one holds for
  // this listener too. It must have been made for an unrequested message, as listeners' copies
  // are. A rule with the log flag goes to the full check, which writes its line for each copy.
  if (!send.valid || send.requested_reply || !send.allowed || send.log)
    return false;
  BusConnectionData *d = bus_connection_get_data(proposed_recipient);
  const BusCopyPolicyMemo::Decision &receive = memo.receive;
  // The recipient is already known not to be the addressed one, so the destination alone decides.
  // The result equals the full check's expression for the same copy.
  bool eavesdropping = facts.destination != nullptr;
  // Compares the policies by pointer only, which is enough for connections sharing one client
  // policy. Equal rules in separate objects fail here and are compared by content in the full
  // check.
  if (d == nullptr || d->name == nullptr || d->policy != memo.receive_policy || !receive.valid ||
      receive.requested_reply || !receive.allowed || memo.receive_eavesdropping != eavesdropping)
    return false;
  // The counters belong to the recipient and can't come from the memo. The comparison must stay
  // the same as in the full check: with a limit of 1000 bytes, a queue of 1000 passes and one of
  // 1001 does not.
  KestCounter *outgoing = proposed_recipient->outgoing_counter;
  if (_kest_counter_get_size_value(outgoing) > context->limits.max_outgoing_bytes ||
      _kest_counter_get_unix_fd_value(outgoing) > context->limits.max_outgoing_unix_fds)
    return false;
  // A limit of zero or less means no limit. Otherwise the sum must have been read by an earlier
  // full check; if not, that check has to read it.
  long per_user = bus_limits_get_max_incoming_bytes_per_user(&context->limits);
  return per_user <= 0 || (memo.user_bytes_read && memo.user_bytes <= per_user);
}

}  // namespace

// For a message with a single copy to decide. The facts live on the stack and last just for this
// call, and without a memo nothing is carried over to another check.
bool bus_context_check_security_policy(BusContext *context, BusTransaction *transaction, KestConnection *sender,
                                       KestConnection *addressed_recipient, KestConnection *proposed_recipient,
                                       KestMessage *message, KestError *error) {
  BusPolicyMessageFacts facts;
  bus_policy_message_facts_init_lazy(&facts, message);
  return bus_context_check_copy_policy(context, transaction, sender, addressed_recipient, proposed_recipient, message,
                                       facts, error);
}

// Runs the checks in a fixed order: message type, sender, send rules, receive rules, queue limits
// and finally the expected reply. `memo` carries results between the copies of one message, so it
// must start empty for each message and be used with one sender only. True means that this copy
// may be queued.
bool bus_context_check_copy_policy(BusContext *context, BusTransaction *transaction, KestConnection *sender,
                                   KestConnection *addressed_recipient, KestConnection *proposed_recipient,
                                   KestMessage *message, const BusPolicyMessageFacts &facts, KestError *error,
                                   BusCopyPolicyMemo *memo) {
  int type = facts.type;
  // Comes first because the rest, the shortcut through the memo included, takes one of the four
  // known types for granted.
  if (!is_known_type(type)) {
    kest_set_error(error, KEST_ERROR_ACCESS_DENIED, "Message bus will not accept messages of unknown type\n");
    return false;
  }

  // A lone copy gets a memo of its own.
  if (memo == nullptr) {
    // The call comes back with a memo that is not null, so it recurses once, and the code below
    // can use the memo without checking.
    BusCopyPolicyMemo local{};
    return bus_context_check_copy_policy(context, transaction, sender, addressed_recipient, proposed_recipient,
                                         message, facts, error, &local);
  }
  BusCopyPolicyMemo *shared = memo;
  // Can only shorten a success. Refusals always take the long way, where they are counted and
  // described.
  if (memo_passes_listener_copy(context, sender, addressed_recipient, proposed_recipient, facts, *shared))
    return true;

  BusClientPolicy *sender_policy = nullptr;
  bool requested_reply = false;
  bool has_reply_serial = facts.is_reply;
  if (sender != nullptr) {
    // The sender is the same for every copy, so its record is read once and kept as plain
    // pointers. They are valid only while the sender's record and policy stay in place, which
    // limits the memo to one delivery.
    if (!shared->sender_read) {
      BusConnectionData *d = bus_connection_get_data(sender);
      shared->sender_active = d != nullptr && d->name != nullptr;
      shared->sender_policy = shared->sender_active ? d->policy : nullptr;
      shared->sender_user_incoming = d != nullptr ? d->user_incoming : nullptr;
      shared->selinux_enabled = bus_selinux_enabled();
      shared->sender_read = true;
    }
    // Without the access-control framework every send is allowed.
    KestError selinux_error = KEST_ERROR_INIT;
    if (shared->selinux_enabled &&
        !selinux_allows_send(sender, proposed_recipient, bus_policy_message_facts_read(facts), &selinux_error)) {
      // An error set by the hook is handed on unchanged; a plain no gets the descriptive refusal
      // instead.
      if (kest_error_is_set(&selinux_error))
        kest_move_error(&selinux_error, error);
      else
        complain_about_message(context, KEST_ERROR_ACCESS_DENIED,
                               "An SELinux policy prevents this sender from sending this message to this recipient",
                               0, message, sender, proposed_recipient, false, false, error);
      return false;
    }

    if (shared->sender_active) {
      sender_policy = shared->sender_policy;
      // Only the addressed recipient can have asked for the reply. When A answers B and C listens,
      // B's copy is looked up here while C's keeps requested_reply false, and the two may be
      // decided by different rules.
      if (has_reply_serial && proposed_recipient != nullptr && proposed_recipient == addressed_recipient) {
        KestError reply_error = KEST_ERROR_INIT;
        requested_reply = bus_connections_check_reply(bus_connection_get_connections(sender), transaction, sender,
                                                      proposed_recipient, message, &reply_error);
        // False alone just means that the reply was not asked for; a set error means that the
        // question could not be answered, and it ends the check.
        if (kest_error_is_set(&reply_error)) {
          kest_move_error(&reply_error, error);
          return false;
        }
      }
    } else {
      // An unregistered client may only say Hello to the bus.
      if (proposed_recipient == nullptr && type == KEST_MESSAGE_TYPE_METHOD_CALL &&
          kest_message_has_interface(message, BUS_SERVICE_NAME) && kest_message_has_member(message, "Hello") &&
          kest_message_has_destination(message, BUS_SERVICE_NAME))
        return true;
      bus_stats_note_refused(context);
      kest_set_error(error, KEST_ERROR_ACCESS_DENIED,
                     "Client tried to send a message other than %s without being registered", "Hello");
      return false;
    }
  } else if (addressed_recipient == proposed_recipient && has_reply_serial) {
    // Replies from the bus were always asked for.
    requested_reply = true;
  }

  BusClientPolicy *recipient_policy = nullptr;
  if (proposed_recipient != nullptr) {
    // The policy stays null for the bus itself and for a recipient without a name, and the block
    // of receive rules is then passed over.
    BusConnectionData *d = bus_connection_get_data(proposed_recipient);
    if (d != nullptr && d->name != nullptr)
      recipient_policy = d->policy;
  }

  BusRegistry *registry = bus_context_get_registry(context);
  bool log = false;
  int toggles = 0;
  if (sender_policy != nullptr) {
    // The sender's rules decide the same for every recipient unless one of
    // them asked about the recipient.
    BusCopyPolicyMemo::Decision *send = &shared->send;
    // Three ways to the same decision, cheapest first: the stored one, the sole rule that matches
    // everything, and the walk through all rules. A stored decision counts only for the same
    // requested_reply, so a reply's copies to the addressee and to a listener do not share one.
    bool allowed;
    if (send->valid && send->requested_reply == requested_reply) {
      allowed = send->allowed;
      toggles = send->toggles;
      log = send->log;
    } else if (const BusPolicyRule *rule = bus_client_policy_sole_rule(sender_policy, BUS_POLICY_RULE_SEND)) {
      // The sole rule matches every message and looks at no recipient, so one matched rule is
      // reported and the decision can be stored without asking further.
      allowed = rule->allow;
      toggles = 1;
      log = rule->d.send.log;
      *send = BusCopyPolicyMemo::Decision{true, requested_reply, allowed, log, toggles};
    } else {
      // Starts as true so that the decision is stored only if the walk expressly reports that no
      // rule looked at the recipient. Otherwise the next recipient might own other names and get
      // another answer, so its copy is walked again.
      bool asked = true;
      allowed = bus_client_policy_check_can_send(sender_policy, registry, requested_reply, proposed_recipient,
                                                 message, &toggles, &log, &facts, &asked);
      if (!asked)
        *send = BusCopyPolicyMemo::Decision{true, requested_reply, allowed, log, toggles};
    }
    if (!allowed) {
      // The refusal is logged only for the addressed recipient, which includes a message to the
      // bus, where both are null. A listener's refusal would otherwise add a line for each
      // connection that merely matched.
      bus_stats_note_refused(context);
      complain_about_message(context, KEST_ERROR_ACCESS_DENIED, "Rejected send message", toggles, message, sender,
                             proposed_recipient, requested_reply, addressed_recipient == proposed_recipient, error);
      return false;
    }
  }
  // Reached only when the send rules allowed the message and the deciding rule carries the log
  // flag. With a null error name the call writes the line and refuses nothing.
  if (log)
    complain_about_message(context, nullptr, "Would reject message", toggles, message, sender, proposed_recipient,
                           requested_reply, true, nullptr);

  if (recipient_policy != nullptr) {
    // With the sender and the message fixed, the receive rules decide by
    // their own contents, the reply question and eavesdropping alone.
    bool eavesdropping = addressed_recipient != proposed_recipient && facts.destination != nullptr;
    // Holds the latest receive decision only. If B and C share rules and D has others, the order
    // B, C, D walks twice, while B, D, C walks three times.
    BusCopyPolicyMemo::Decision *receive = &shared->receive;
    bool allowed;
    // Compares the rules by content, so separate policies with the same rules in the same order
    // can share a decision. Eavesdropping has to agree as well, since the addressee's copy and a
    // listener's can be decided differently under one policy.
    if (receive->valid && receive->requested_reply == requested_reply &&
        shared->receive_eavesdropping == eavesdropping &&
        bus_client_policy_has_same_rules(shared->receive_policy, recipient_policy)) {
      allowed = receive->allowed;
      toggles = receive->toggles;
    } else if (const BusPolicyRule *rule = bus_client_policy_sole_rule(recipient_policy, BUS_POLICY_RULE_RECEIVE)) {
      allowed = rule->allow;
      toggles = 1;
      *receive = BusCopyPolicyMemo::Decision{true, requested_reply, allowed, false, toggles};
      // The decision means nothing without the policy and the eavesdropping flag it was made for,
      // so the three are always written together.
      shared->receive_policy = recipient_policy;
      shared->receive_eavesdropping = eavesdropping;
    } else {
      allowed = bus_client_policy_check_can_receive(recipient_policy, registry, requested_reply, sender,
                                                    addressed_recipient, proposed_recipient, message, &toggles,
                                                    &facts);
      *receive = BusCopyPolicyMemo::Decision{true, requested_reply, allowed, false, toggles};
      shared->receive_policy = recipient_policy;
      shared->receive_eavesdropping = eavesdropping;
    }
    if (!allowed) {
      bus_stats_note_refused(context);
      complain_about_message(context, KEST_ERROR_ACCESS_DENIED, "Rejected receive message", toggles, message,
                             sender, proposed_recipient, requested_reply, addressed_recipient == proposed_recipient,
                             nullptr);
      return false;
    }
  }

  if (proposed_recipient != nullptr) {
    // Looks at what the recipient already has outstanding, not at the size of this message. A
    // queue exactly at its limit still takes the copy, and the next one is refused once the count
    // is above it.
    KestCounter *outgoing = proposed_recipient->outgoing_counter;
    if (_kest_counter_get_size_value(outgoing) > context->limits.max_outgoing_bytes ||
        _kest_counter_get_unix_fd_value(outgoing) > context->limits.max_outgoing_unix_fds) {
      complain_about_message(context, KEST_ERROR_LIMITS_EXCEEDED, "Rejected: destination has a full message queue",
                             0, message, sender, proposed_recipient, requested_reply, true, error);
      return false;
    }
  }

  // What the sender's user has sent and the daemon still holds, this
  // message included (queueing copies does not change it).
  long per_user = bus_limits_get_max_incoming_bytes_per_user(&context->limits);
  // Messages from the bus and messages to it are not held to this limit, and neither is anything
  // when the limit is zero or less.
  if (proposed_recipient != nullptr && sender != nullptr && per_user > 0) {
    if (!shared->user_bytes_read) {
      // As bus_connection_get_user_incoming_bytes answers, from the record
      // read above.
      KestCounter *counter = shared->sender_user_incoming;
      // Without a counter the value is -1, which can never exceed a positive limit, so such a
      // sender passes. The value is read once because it stays the same for all copies.
      shared->user_bytes = counter != nullptr ? _kest_counter_get_size_value(counter) : -1;
      shared->user_bytes_read = true;
    }
    if (shared->user_bytes > per_user) {
      complain_about_message(context, KEST_ERROR_LIMITS_EXCEEDED,
                             "Rejected: the sender's user has more than max_incoming_bytes_per_user bytes queued", 0,
                             message, sender, proposed_recipient, requested_reply, true, error);
      return false;
    }
  }

  // Comes last so that a refused call leaves no expected reply behind. It applies to the addressed
  // copy alone: a call that also reaches two listeners is recorded once, not three times. If
  // recording fails, the copy is refused.
  if (type == KEST_MESSAGE_TYPE_METHOD_CALL && sender != nullptr && addressed_recipient != nullptr &&
      addressed_recipient == proposed_recipient &&
      !bus_connections_expect_reply(bus_connection_get_connections(sender), transaction, sender,
                                    addressed_recipient, message, error))
    return false;

  return true;
}

bool bus_client_policy_check_can_send(BusClientPolicy *policy, BusRegistry *registry, bool requested_reply,
                                      KestConnection *receiver, KestMessage *message, int *toggles, bool *log,
                                      const BusPolicyMessageFacts *facts, bool *asked_about_receiver) {
  // Lives on the stack and is lent to the rule walk for this call only. The registry goes in as
  // `data`, the type to which in_owner_queue casts it back.
  BusPolicyNameOwners owners = {in_owner_queue, registry};
  return bus_client_policy_check_send_rules(policy, &owners, requested_reply, receiver, message, toggles, log,
                                            facts, asked_about_receiver);
}

bool bus_client_policy_check_can_receive(BusClientPolicy *policy, BusRegistry *registry, bool requested_reply,
                                         KestConnection *sender, KestConnection *addressed_recipient,
                                         KestConnection *proposed_recipient, KestMessage *message, int *toggles,
                                         const BusPolicyMessageFacts *facts) {
  // The same owner question as for sending; here it serves rules that name the sender, asked about
  // `sender` instead of the receiver.
  BusPolicyNameOwners owners = {in_owner_queue, registry};
  return bus_client_policy_check_receive_rules(policy, &owners, requested_reply, sender, addressed_recipient,
                                               proposed_recipient, message, toggles, facts);
}
