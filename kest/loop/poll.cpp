// The system poll on an array laid out as struct pollfd; apart so that the
// loop knows nothing of the system call.
#include "kest/loop/poll.h"

#include <poll.h>

#include <cstddef>

static_assert(sizeof(KestPollFD) == sizeof(struct pollfd));
static_assert(offsetof(KestPollFD, fd) == offsetof(struct pollfd, fd));
static_assert(offsetof(KestPollFD, events) == offsetof(struct pollfd, events));
static_assert(offsetof(KestPollFD, revents) == offsetof(struct pollfd, revents));

int _kest_poll(KestPollFD *fds, int n_fds, int timeout_milliseconds) {
  return poll(reinterpret_cast<struct pollfd *>(fds), static_cast<nfds_t>(n_fds), timeout_milliseconds);
}
