// The monotonic clock, which timers measure against: it never jumps when
// the wall-clock time is set.
#ifndef KEST_MONOTONIC_TIME_H
#define KEST_MONOTONIC_TIME_H

// Seconds and microseconds of the monotonic clock; either pointer may be
// null.
void _kest_get_monotonic_time(long *tv_sec, long *tv_usec);

#endif
