// Delivery of one message: to its addressed recipient and to every other
// connection whose match rules select it, each copy after the security
// check.  Apart from routing so that the driver and activation, which
// send signals and started services' messages this way, need no routing.
#ifndef KEST_BUS_DELIVERY_H
#define KEST_BUS_DELIVERY_H

#include "kest/kest-connection.h"
#include "kest/kest-errors.h"

struct BusTransaction;

// Queues `message` for the addressed recipient (when there is one; its
// refusal is the result) and for every other connection whose match rules
// select it and that may receive it (refusals there are silent).  False
// with `error` set when the addressed recipient may not have it or memory
// runs out.
bool bus_deliver_to_matches(BusTransaction *transaction, KestConnection *sender, KestConnection *addressed_recipient,
                            KestMessage *message, KestError *error);

#endif
