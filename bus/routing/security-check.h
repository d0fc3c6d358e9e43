// The security check: before any copy of a message is queued for a
// recipient, whether that copy may go (client policies, the pending reply
// bookkeeping, the recipients' outgoing-queue limits).
#ifndef KEST_BUS_SECURITY_CHECK_H
#define KEST_BUS_SECURITY_CHECK_H

#include "bus/policy/policy.h"
#include "kest/kest-connection.h"
#include "kest/kest-errors.h"

struct BusClientPolicy;
struct BusContext;
struct BusRegistry;
struct BusTransaction;
struct KestCounter;

// May this copy of `message` go from `sender` (null: the bus) to
// `proposed_recipient` (null: the bus)?  `addressed_recipient` is the
// connection the message is addressed to, null for the bus or a
// broadcast.  A method call about to be queued for its addressed
// recipient is recorded as owing a reply.  Refusals are put into `error`
// (which may be null) unless the recipient's receive policy refused, and
// logged where that applies.
bool bus_context_check_security_policy(BusContext *context, BusTransaction *transaction, KestConnection *sender,
                                       KestConnection *addressed_recipient, KestConnection *proposed_recipient,
                                       KestMessage *message, KestError *error);
// What the checks of one message's copies can share, kept while the
// copies are checked one after another (and not beyond: it holds no
// references).  Starts zeroed.
struct BusCopyPolicyMemo {
  // A decision of send or receive rules and the question it answered.
  struct Decision {
    bool valid;
    bool requested_reply;
    bool allowed;
    bool log;
    int toggles;
  };
  // The sender's side: whether it is active, its policy, and what its
  // user holds (read when first needed).
  bool sender_read;
  bool sender_active;
  bool selinux_enabled;
  bool user_bytes_read;
  BusClientPolicy *sender_policy;
  KestCounter *sender_user_incoming;  // null: the sender's user is not counted
  long user_bytes;
  // The sender's send rules, when they did not look at the recipient.
  Decision send;
  // The receive rules of the last recipient asked: their decision holds
  // for every recipient whose policy has the same rules.
  BusClientPolicy *receive_policy;
  bool receive_eavesdropping;
  Decision receive;
};

// The same with the message's policy facts already read (they stay the
// same for every copy of one message).  `memo`, when given, is shared by
// the checks of every copy of this one message from this one sender.
bool bus_context_check_copy_policy(BusContext *context, BusTransaction *transaction, KestConnection *sender,
                                   KestConnection *addressed_recipient, KestConnection *proposed_recipient,
                                   KestMessage *message, const BusPolicyMessageFacts &facts, KestError *error,
                                   BusCopyPolicyMemo *memo = nullptr);

// The client policy's send and receive checks, with the name registry
// answering which names a connection owns or waits for.
bool bus_client_policy_check_can_send(BusClientPolicy *policy, BusRegistry *registry, bool requested_reply,
                                      KestConnection *receiver, KestMessage *message, int *toggles, bool *log,
                                      const BusPolicyMessageFacts *facts = nullptr,
                                      bool *asked_about_receiver = nullptr);
bool bus_client_policy_check_can_receive(BusClientPolicy *policy, BusRegistry *registry, bool requested_reply,
                                         KestConnection *sender, KestConnection *addressed_recipient,
                                         KestConnection *proposed_recipient, KestMessage *message, int *toggles,
                                         const BusPolicyMessageFacts *facts = nullptr);

#endif
