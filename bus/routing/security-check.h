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
// The same with the message's policy facts already read (they stay the
// same for every copy of one message).
bool bus_context_check_copy_policy(BusContext *context, BusTransaction *transaction, KestConnection *sender,
                                   KestConnection *addressed_recipient, KestConnection *proposed_recipient,
                                   KestMessage *message, const BusPolicyMessageFacts &facts, KestError *error);

// The client policy's send and receive checks, with the name registry
// answering which names a connection owns or waits for.
bool bus_client_policy_check_can_send(BusClientPolicy *policy, BusRegistry *registry, bool requested_reply,
                                      KestConnection *receiver, KestMessage *message, int *toggles, bool *log,
                                      const BusPolicyMessageFacts *facts = nullptr);
bool bus_client_policy_check_can_receive(BusClientPolicy *policy, BusRegistry *registry, bool requested_reply,
                                         KestConnection *sender, KestConnection *addressed_recipient,
                                         KestConnection *proposed_recipient, KestMessage *message, int *toggles,
                                         const BusPolicyMessageFacts *facts = nullptr);

#endif
