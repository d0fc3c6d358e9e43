// The one rule among the bus's limits that is more than a number: the
// per-user byte limit's default.  Apart so that the context's record needs
// the limits only, not the configuration parser.
#include "bus/config/limits.h"

#include <climits>

long bus_limits_get_max_incoming_bytes_per_user(const BusLimits *limits) {
  if (limits->max_incoming_bytes_per_user > 0)
    return limits->max_incoming_bytes_per_user;
  if (limits->max_incoming_bytes > LONG_MAX / 4)
    return LONG_MAX;
  return limits->max_incoming_bytes * 4;
}
