// The poll implementation of the socket set.
#include "kest/socket-set.h"

#include <poll.h>

#include "kest/kest-memory.h"
#include "kest/kest-watch.h"

namespace {

// The array grows and shrinks in steps of this many entries.
constexpr int kPollSetStep = 8;

KestPollFunction poll_function = _kest_poll;

KestSocketSetPoll *poll_set(KestSocketSet *set) { return reinterpret_cast<KestSocketSetPoll *>(set); }

short watch_flags_to_poll_events(unsigned int flags) {
  short events = 0;
  if (flags & KEST_WATCH_READABLE)
    events |= POLLIN;
  if (flags & KEST_WATCH_WRITABLE)
    events |= POLLOUT;
  return events;
}

unsigned int poll_events_to_watch_flags(short revents) {
  unsigned int flags = 0;
  if (revents & POLLIN)
    flags |= KEST_WATCH_READABLE;
  if (revents & POLLOUT)
    flags |= KEST_WATCH_WRITABLE;
  if (revents & POLLHUP)
    flags |= KEST_WATCH_HANGUP;
  if (revents & POLLERR)
    flags |= KEST_WATCH_ERROR;
  if (revents & POLLNVAL)
    flags |= _KEST_WATCH_NVAL;
  return flags;
}

int find_enabled(KestSocketSetPoll *self, int fd) {
  for (int i = 0; i < self->n_fds; ++i) {
    if (self->fds[i].fd == fd)
      return i;
  }
  return -1;
}

void socket_set_poll_free(KestSocketSet *set) {
  KestSocketSetPoll *self = poll_set(set);
  kest_free(self->fds);
  kest_free(self);
}

bool socket_set_poll_add(KestSocketSet *set, int fd, unsigned int flags, bool enabled) {
  KestSocketSetPoll *self = poll_set(set);
  if (self->n_reserved >= self->n_allocated) {
    int n_allocated = self->n_allocated + kPollSetStep;
    auto *fds = static_cast<KestPollFD *>(kest_realloc(self->fds, sizeof(KestPollFD) * n_allocated));
    if (fds == nullptr)
      return false;
    self->fds = fds;
    self->n_allocated = n_allocated;
  }
  self->n_reserved += 1;
  if (enabled) {
    self->fds[self->n_fds] = KestPollFD{fd, watch_flags_to_poll_events(flags), 0};
    self->n_fds += 1;
  }
  return true;
}

void socket_set_poll_enable(KestSocketSet *set, int fd, unsigned int flags) {
  KestSocketSetPoll *self = poll_set(set);
  int i = find_enabled(self, fd);
  if (i >= 0) {
    self->fds[i].events = watch_flags_to_poll_events(flags);
    return;
  }
  // Every added descriptor has a reserved slot; one that was never added
  // has none and is not written past the array.
  if (self->n_fds >= self->n_reserved)
    return;
  self->fds[self->n_fds] = KestPollFD{fd, watch_flags_to_poll_events(flags), 0};
  self->n_fds += 1;
}

void socket_set_poll_disable(KestSocketSet *set, int fd) {
  KestSocketSetPoll *self = poll_set(set);
  int i = find_enabled(self, fd);
  if (i < 0)
    return;
  if (i != self->n_fds - 1)
    self->fds[i] = self->fds[self->n_fds - 1];
  self->n_fds -= 1;
}

void socket_set_poll_remove(KestSocketSet *set, int fd) {
  KestSocketSetPoll *self = poll_set(set);
  socket_set_poll_disable(set, fd);
  if (self->n_reserved > 0)
    self->n_reserved -= 1;
  if (self->n_reserved + kPollSetStep < self->n_allocated / 2) {
    int n_allocated = self->n_reserved + kPollSetStep;
    auto *fds = static_cast<KestPollFD *>(kest_realloc(self->fds, sizeof(KestPollFD) * n_allocated));
    // When shrinking fails the larger array serves as well.
    if (fds != nullptr) {
      self->fds = fds;
      self->n_allocated = n_allocated;
    }
  }
}

int socket_set_poll_poll(KestSocketSet *set, KestSocketEvent *revents, int max_events, int timeout_ms) {
  KestSocketSetPoll *self = poll_set(set);
  for (int i = 0; i < self->n_fds; ++i)
    self->fds[i].revents = 0;
  int n_ready = poll_function(self->fds, self->n_fds, timeout_ms);
  if (n_ready <= 0)
    return n_ready;
  // poll is level-triggered: whatever does not fit is reported again.
  int n_events = 0;
  for (int i = 0; i < self->n_fds && n_events < max_events; ++i) {
    if (self->fds[i].revents == 0)
      continue;
    revents[n_events].fd = self->fds[i].fd;
    revents[n_events].flags = poll_events_to_watch_flags(self->fds[i].revents);
    n_events += 1;
  }
  return n_events;
}

}  // namespace

const KestSocketSetClass _kest_socket_set_poll_class = {
    socket_set_poll_free,   socket_set_poll_add,     socket_set_poll_remove,
    socket_set_poll_enable, socket_set_poll_disable, socket_set_poll_poll,
};

KestSocketSet *_kest_socket_set_poll_new(int size_hint) {
  if (size_hint <= 0)
    size_hint = kPollSetStep;
  KestSocketSetPoll *self = kest_new0(KestSocketSetPoll, 1);
  if (self == nullptr)
    return nullptr;
  self->fds = kest_new0(KestPollFD, size_hint);
  if (self->fds == nullptr) {
    kest_free(self);
    return nullptr;
  }
  self->parent.cls = &_kest_socket_set_poll_class;
  self->n_fds = 0;
  self->n_reserved = 0;
  self->n_allocated = size_hint;
  return &self->parent;
}

KestSocketSet *_kest_socket_set_new(int size_hint) { return _kest_socket_set_poll_new(size_hint); }

void _kest_socket_set_poll_set_poll_function_for_testing(KestPollFunction function) {
  poll_function = function != nullptr ? function : _kest_poll;
}
