// Starting the bus's figures.  Apart from the updates in stats.cpp, which
// read connection records, so that the connection set needs only this.
#include "bus/driver/stats-figures.h"

#include "kest/platform/monotonic-time.h"

void bus_stats_init(BusStats *stats) {
  *stats = BusStats{};
  _kest_get_monotonic_time(&stats->start_tv_sec, &stats->start_tv_usec);
}
