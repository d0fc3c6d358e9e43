// The monotonic clock; apart so that every timer and timeout reads the
// same clock.
#include "kest/platform/monotonic-time.h"

#include <time.h>

void _kest_get_monotonic_time(long *tv_sec, long *tv_usec) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (tv_sec != nullptr)
    *tv_sec = ts.tv_sec;
  if (tv_usec != nullptr)
    *tv_usec = ts.tv_nsec / 1000;
}
