// The numeric limits of a bus, read from the configuration and kept by the
// context.
#ifndef KEST_BUS_LIMITS_H
#define KEST_BUS_LIMITS_H

// The numeric limits of a bus, with the defaults a top-level parser starts
// from.  The first six and the last are byte and descriptor counts, the
// rest fit in 32 bits; timeouts are in milliseconds.
struct BusLimits {
  long max_incoming_bytes;
  long max_incoming_unix_fds;
  long max_outgoing_bytes;
  long max_outgoing_unix_fds;
  long max_message_size;
  long max_message_unix_fds;
  int activation_timeout;
  int auth_timeout;
  int max_completed_connections;
  int max_incomplete_connections;
  int max_connections_per_user;
  int max_pending_activations;
  int max_services_per_connection;
  int max_match_rules_per_connection;
  int max_replies_per_connection;
  int reply_timeout;  // not above 0: replies are never given up
  // Bytes of received messages that the connections of one user hold in
  // the daemon together; 0 (the default) means four times
  // max_incoming_bytes, see bus_limits_get_max_incoming_bytes_per_user.
  long max_incoming_bytes_per_user;
};

// max_incoming_bytes_per_user as configured, or four times
// max_incoming_bytes (at most LONG_MAX) when it is 0.  0 (both unset, as
// in a zeroed record) means no limit.
long bus_limits_get_max_incoming_bytes_per_user(const BusLimits *limits);

#endif
