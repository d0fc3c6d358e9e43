// The daemon's running figures: what the bus as a whole has routed and
// refused since it started, and what each connection has sent, received
// and queued at most.  Plain counters, bumped on the routing path by the
// note functions below, and read by the bus driver's statistics methods.
#ifndef KEST_BUS_STATS_H
#define KEST_BUS_STATS_H

#include "bus/driver/stats-figures.h"

struct BusConnectionData;
struct BusContext;
struct KestConnection;
struct KestMessage;

// `connection` sent `message`, which routing now handles; `data` is the
// connection's daemon record (null: it has none).
void bus_stats_note_routed(KestConnection *connection, BusConnectionData *data, KestMessage *message);
// Routing queued `n_messages` for `connection` at once; `data` is the
// connection's daemon record (null: it has none).
void bus_stats_note_delivered(KestConnection *connection, BusConnectionData *data, int n_messages);
// The security policy refused a message.
void bus_stats_note_refused(BusContext *context);

// A connection's received messages still alive in the daemon: bytes and
// their count in its incoming queue.
long bus_stats_incoming_bytes(KestConnection *connection);
int bus_stats_incoming_messages(KestConnection *connection);
int bus_stats_outgoing_messages(KestConnection *connection);

#endif
