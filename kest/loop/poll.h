// The system poll on an array laid out exactly as struct pollfd.
#ifndef KEST_POLL_H
#define KEST_POLL_H

#include <cstdint>

struct KestPollFD {
  int fd;
  int16_t events;
  int16_t revents;
};

// poll itself: no retry when interrupted, a negative result is returned as
// it is.
int _kest_poll(KestPollFD *fds, int n_fds, int timeout_milliseconds);

#endif
