// Message routing: what happens to every message a connection sends to
// the daemon.  It goes to the bus driver, to the owner of its destination
// name (or starts the service that provides it), to every connection whose
// match rules select it, or is refused with an error reply.  All effects
// of one message are collected in one transaction and executed or
// cancelled together.
//
// Each copy passes the security check (security-check.h) and is queued by
// the delivery to the addressed recipient and the match-rule listeners
// (delivery.h).
#ifndef KEST_BUS_DISPATCH_H
#define KEST_BUS_DISPATCH_H

#include "kest/kest-connection.h"
#include "kest/kest-errors.h"

struct BusContext;
struct BusPolicyMessageFacts;
struct BusTransaction;

// Installs the daemon's message filter on a connection the connection set
// has just taken in.  False when memory runs out.
bool bus_dispatch_add_connection(KestConnection *connection);
// Tells the driver and removes the filter; for a connection that went away.
void bus_dispatch_remove_connection(KestConnection *connection);

// The filter: what bus_dispatch answers.
KestHandlerResult bus_dispatch_message_filter(KestConnection *connection, KestMessage *message, void *data);

// Routes one message from `connection`.  KEST_HANDLER_RESULT_NOT_YET_HANDLED
// for a method call, reply or error without destination, which the
// connection's default handling answers; handled otherwise.  Cannot fail:
// out of memory ends in the sender's preallocated NoMemory reply, with
// every effect undone.  The caller holds a reference on `connection` for
// the call, as the connection's dispatch does while its filters run.
KestHandlerResult bus_dispatch(KestConnection *connection, KestMessage *message);



// Connects routing, the driver, the name registry, activation and the
// match-rule store of this context to each other through their hooks
// (process-wide tables, since the daemon has one context).  To be called
// once the context's registry and match-rule store exist; a context
// without a registry behaves as one where no name is registered.
void bus_dispatch_install_hooks(BusContext *context);

#endif
