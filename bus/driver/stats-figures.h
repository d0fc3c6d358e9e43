// The records of the daemon's running figures: the bus's own, kept in the
// connection set, and each connection's, kept in its record.  Apart from
// the functions that update them so that those records need nothing else.
#ifndef KEST_BUS_STATS_FIGURES_H
#define KEST_BUS_STATS_FIGURES_H

#include <cstdint>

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

// Zero figures, the bus started now.
void bus_stats_init(BusStats *stats);

#endif
