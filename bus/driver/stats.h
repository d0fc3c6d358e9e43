// The daemon's running figures: what the bus as a whole has routed and
// refused since it started, and what each connection has sent, received
// and queued at most.  Plain counters, bumped on the routing path by the
// note functions below, and read by the bus driver's statistics methods.
#ifndef KEST_BUS_STATS_H
#define KEST_BUS_STATS_H

#include <cstdint>

struct BusContext;
struct KestConnection;
struct KestMessage;

// Kept in the connection set, for the life of the bus.
struct BusStats {
  // Messages handed to routing, by message type (0: any unknown type).
  uint64_t routed[5];
  uint64_t refused_by_policy;
  // The largest outgoing queue any connection has had.
  int peak_queued_messages;
  long peak_queued_bytes;
  long start_tv_sec;  // monotonic time the bus started
  long start_tv_usec;
};

// Kept in each connection's record, for the life of the connection.
struct BusConnectionStats {
  uint64_t messages_sent;      // handed to routing by this connection
  uint64_t messages_received;  // queued for this connection by routing
  int peak_incoming_messages;
  long peak_incoming_bytes;
  int peak_outgoing_messages;
  long peak_outgoing_bytes;
};

// Sets the start time.
void bus_stats_init(BusStats *stats);

// `connection` sent `message`, which routing now handles.
void bus_stats_note_routed(KestConnection *connection, KestMessage *message);
// Routing queued `n_messages` for `connection` at once.
void bus_stats_note_delivered(KestConnection *connection, int n_messages);
// The security policy refused a message.
void bus_stats_note_refused(BusContext *context);

// A connection's received messages still alive in the daemon: bytes and
// their count in its incoming queue.
long bus_stats_incoming_bytes(KestConnection *connection);
int bus_stats_incoming_messages(KestConnection *connection);
int bus_stats_outgoing_messages(KestConnection *connection);

#endif
