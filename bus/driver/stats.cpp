// Keeping the daemon's running figures: a few integer updates per routed
// message, made where routing already holds the connection's record.
#include "bus/driver/stats.h"

#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "kest/connection/connection.h"
#include "kest/foundation/counter.h"
#include "kest/kest-connection.h"
#include "kest/kest-message.h"
#include "kest/transport/transport.h"

// Reads the counter on the transport, so the figure follows messages still alive and not the queue
// length. It is 0 when the connection has no transport or the transport has no counter.
long bus_stats_incoming_bytes(KestConnection *connection) {
  KestTransport *transport = connection->transport;
  return transport != nullptr && transport->live_messages != nullptr
             ? _kest_counter_get_size_value(transport->live_messages)
             : 0;
}

int bus_stats_incoming_messages(KestConnection *connection) { return connection->n_incoming; }

int bus_stats_outgoing_messages(KestConnection *connection) { return connection->n_outgoing; }

void bus_stats_note_routed(KestConnection *connection, BusConnectionData *d, KestMessage *message) {
  // The bus totals are reached through the record too, so without one even they stay unchanged.
  if (d == nullptr)
    return;
  unsigned type = static_cast<unsigned>(kest_message_get_type(message));
  // Types 1 to 4 have their own slots. Type 7 goes to slot 0, as would a negative value, which the
  // unsigned cast makes large.
  d->connections->stats.routed[type < 5 ? type : 0] += 1;
  BusConnectionStats *s = &d->stats;
  s->messages_sent += 1;
  // The message being routed has left the queue already.
  int queued = connection->n_incoming + 1;
  if (queued > s->peak_incoming_messages)
    s->peak_incoming_messages = queued;
  long bytes = bus_stats_incoming_bytes(connection);
  if (bytes > s->peak_incoming_bytes)
    s->peak_incoming_bytes = bytes;
}

// Call it after the messages are queued, because the peaks come from the queue as it stands: 3
// messages added to 2 waiting give 5.
void bus_stats_note_delivered(KestConnection *connection, BusConnectionData *d, int n_messages) {
  if (d == nullptr || n_messages == 0)
    return;
  BusConnectionStats *s = &d->stats;
  s->messages_received += static_cast<uint64_t>(n_messages);
  int queued = connection->n_outgoing;
  long bytes = _kest_counter_get_size_value(connection->outgoing_counter);
  if (queued > s->peak_outgoing_messages)
    s->peak_outgoing_messages = queued;
  if (bytes > s->peak_outgoing_bytes)
    s->peak_outgoing_bytes = bytes;
  BusStats *all = &d->connections->stats;
  // Count and bytes peak independently, so the two figures may come from different connections or
  // moments.
  if (queued > all->peak_queued_messages)
    all->peak_queued_messages = queued;
  if (bytes > all->peak_queued_bytes)
    all->peak_queued_bytes = bytes;
}

// Adds to the bus total alone; without a context or connection set, the refusal goes uncounted.
void bus_stats_note_refused(BusContext *context) {
  BusConnections *connections = context != nullptr ? bus_context_get_connections(context) : nullptr;
  if (connections != nullptr)
    connections->stats.refused_by_policy += 1;
}
