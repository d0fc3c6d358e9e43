// The poll implementation of the socket set, waiting through epoll where
// the system has it.
#include "kest/loop/socket-set.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "kest/kest-memory.h"
#include "kest/kest-watch.h"

namespace {

// The array grows and shrinks in steps of this many entries.
constexpr int kPollSetStep = 8;
// Events taken from the epoll instance per wait; the loop asks for 64.
constexpr int kMaxEpollEvents = 64;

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

uint32_t poll_events_to_epoll(short events) {
  uint32_t e = 0;
  if (events & POLLIN)
    e |= EPOLLIN;
  if (events & POLLOUT)
    e |= EPOLLOUT;
  return e;
}

unsigned int epoll_events_to_watch_flags(uint32_t events) {
  unsigned int flags = 0;
  if (events & EPOLLIN)
    flags |= KEST_WATCH_READABLE;
  if (events & EPOLLOUT)
    flags |= KEST_WATCH_WRITABLE;
  if (events & EPOLLHUP)
    flags |= KEST_WATCH_HANGUP;
  if (events & EPOLLERR)
    flags |= KEST_WATCH_ERROR;
  return flags;
}

KestSocketSetFdState *state_of(KestSocketSetPoll *self, int fd) {
  return fd >= 0 && fd < self->n_states ? &self->states[fd] : nullptr;
}

int find_enabled(KestSocketSetPoll *self, int fd) {
  KestSocketSetFdState *state = state_of(self, fd);
  return state != nullptr ? state->index : -1;
}

// Notes that the epoll instance may no longer agree about fd.
void mark_dirty(KestSocketSetPoll *self, int fd) {
  KestSocketSetFdState *state = state_of(self, fd);
  if (self->epoll_fd < 0 || state == nullptr || state->dirty_index >= 0)
    return;
  state->dirty_index = self->n_dirty;
  self->dirty[self->n_dirty++] = fd;
}

void unmark_dirty(KestSocketSetPoll *self, KestSocketSetFdState *state) {
  int i = state->dirty_index;
  if (i < 0)
    return;
  int last = self->dirty[self->n_dirty - 1];
  self->dirty[i] = last;
  self->states[last].dirty_index = i;
  self->n_dirty -= 1;
  state->dirty_index = -1;
}

// Waiting goes through poll from now on (the array has everything poll
// needs).
void give_up_epoll(KestSocketSetPoll *self) {
  close(self->epoll_fd);
  self->epoll_fd = -1;
  for (int i = 0; i < self->n_dirty; ++i)
    self->states[self->dirty[i]].dirty_index = -1;
  self->n_dirty = 0;
}

// Brings the epoll instance up to date with the array.  A descriptor that
// is no longer open is reported like poll reports it; false when epoll
// cannot serve (the set then waits with poll).
bool sync_epoll(KestSocketSetPoll *self, KestSocketEvent *revents, int max_events, int *n_events) {
  while (self->n_dirty > 0) {
    int fd = self->dirty[self->n_dirty - 1];
    KestSocketSetFdState *state = &self->states[fd];
    self->n_dirty -= 1;
    state->dirty_index = -1;
    uint32_t wanted = state->index >= 0 ? poll_events_to_epoll(self->fds[state->index].events) : 0;
    // A descriptor polled for nothing is left out, as poll leaves it out
    // of the array: epoll would still report its hangups.
    bool enabled = state->index >= 0;
    if (enabled == (state->in_epoll != 0) && (!enabled || wanted == (state->in_epoll & ~EPOLLERR)))
      continue;
    epoll_event event{};
    event.events = wanted | EPOLLERR;
    event.data.fd = fd;
    int result;
    if (!enabled) {
      result = epoll_ctl(self->epoll_fd, EPOLL_CTL_DEL, fd, &event);
      state->in_epoll = 0;
      // Gone already (closed, so dropped by the system) is as good.
      if (result < 0 && errno != ENOENT && errno != EBADF)
        return false;
      continue;
    }
    result = epoll_ctl(self->epoll_fd, state->in_epoll != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    if (result < 0 && errno == ENOENT)
      result = epoll_ctl(self->epoll_fd, EPOLL_CTL_ADD, fd, &event);
    else if (result < 0 && errno == EEXIST)
      result = epoll_ctl(self->epoll_fd, EPOLL_CTL_MOD, fd, &event);
    if (result == 0) {
      state->in_epoll = event.events;
    } else if (errno == EBADF) {
      state->in_epoll = 0;
      if (*n_events >= max_events) {
        // No room left: reported by a later wait, which this one does
        // not reach (there is news already).
        mark_dirty(self, fd);
        return true;
      }
      revents[*n_events].fd = fd;
      revents[*n_events].flags = _KEST_WATCH_NVAL;
      *n_events += 1;
    } else {
      return false;
    }
  }
  return true;
}

void socket_set_poll_free(KestSocketSet *set) {
  KestSocketSetPoll *self = poll_set(set);
  if (self->epoll_fd >= 0)
    close(self->epoll_fd);
  kest_free(self->dirty);
  kest_free(self->states);
  kest_free(self->fds);
  kest_free(self);
}

bool socket_set_poll_add(KestSocketSet *set, int fd, unsigned int flags, bool enabled) {
  KestSocketSetPoll *self = poll_set(set);
  if (fd < 0)
    return false;
  if (fd >= self->n_states) {
    int n_states = self->n_states * 2 > fd ? self->n_states * 2 : fd + kPollSetStep;
    auto *states =
        static_cast<KestSocketSetFdState *>(kest_realloc(self->states, sizeof(KestSocketSetFdState) * n_states));
    if (states == nullptr)
      return false;
    for (int i = self->n_states; i < n_states; ++i)
      states[i] = KestSocketSetFdState{-1, -1, 0};
    self->states = states;
    self->n_states = n_states;
  }
  if (self->epoll_fd >= 0 && self->n_reserved >= self->n_dirty_allocated) {
    int n_dirty_allocated = self->n_dirty_allocated * 2 + kPollSetStep;
    auto *dirty = static_cast<int *>(kest_realloc(self->dirty, sizeof(int) * n_dirty_allocated));
    if (dirty == nullptr)
      return false;
    self->dirty = dirty;
    self->n_dirty_allocated = n_dirty_allocated;
  }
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
    self->states[fd].index = self->n_fds;
    self->fds[self->n_fds] = KestPollFD{fd, watch_flags_to_poll_events(flags), 0};
    self->n_fds += 1;
    mark_dirty(self, fd);
  }
  return true;
}

void socket_set_poll_enable(KestSocketSet *set, int fd, unsigned int flags) {
  KestSocketSetPoll *self = poll_set(set);
  int i = find_enabled(self, fd);
  if (i >= 0) {
    short events = watch_flags_to_poll_events(flags);
    if (self->fds[i].events != events) {
      self->fds[i].events = events;
      mark_dirty(self, fd);
    }
    return;
  }
  // Every added descriptor has a reserved slot; one that was never added
  // has none and is not written past the array.
  if (self->n_fds >= self->n_reserved || state_of(self, fd) == nullptr)
    return;
  self->states[fd].index = self->n_fds;
  self->fds[self->n_fds] = KestPollFD{fd, watch_flags_to_poll_events(flags), 0};
  self->n_fds += 1;
  mark_dirty(self, fd);
}

void socket_set_poll_disable(KestSocketSet *set, int fd) {
  KestSocketSetPoll *self = poll_set(set);
  int i = find_enabled(self, fd);
  if (i < 0)
    return;
  if (i != self->n_fds - 1) {
    self->fds[i] = self->fds[self->n_fds - 1];
    self->states[self->fds[i].fd].index = i;
  }
  self->n_fds -= 1;
  self->states[fd].index = -1;
  mark_dirty(self, fd);
}

void socket_set_poll_remove(KestSocketSet *set, int fd) {
  KestSocketSetPoll *self = poll_set(set);
  socket_set_poll_disable(set, fd);
  KestSocketSetFdState *state = state_of(self, fd);
  if (state != nullptr) {
    unmark_dirty(self, state);
    // At once rather than at the next wait: the owner closes the
    // descriptor next, and a copy of it elsewhere would keep an entry in
    // the instance alive that could no longer be taken out.
    if (state->in_epoll != 0 && self->epoll_fd >= 0) {
      epoll_event event{};
      epoll_ctl(self->epoll_fd, EPOLL_CTL_DEL, fd, &event);
    }
    state->in_epoll = 0;
  }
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

int socket_set_poll_with_poll(KestSocketSetPoll *self, KestSocketEvent *revents, int max_events, int timeout_ms) {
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

int socket_set_poll_poll(KestSocketSet *set, KestSocketEvent *revents, int max_events, int timeout_ms) {
  KestSocketSetPoll *self = poll_set(set);
  if (self->epoll_fd < 0 || poll_function != _kest_poll)
    return socket_set_poll_with_poll(self, revents, max_events, timeout_ms);

  int n_events = 0;
  if (!sync_epoll(self, revents, max_events, &n_events)) {
    give_up_epoll(self);
    return socket_set_poll_with_poll(self, revents, max_events, timeout_ms);
  }
  // A closed descriptor is news enough; poll would not have waited either.
  if (n_events > 0)
    return n_events;

  epoll_event events[kMaxEpollEvents];
  int n_ready = epoll_wait(self->epoll_fd, events, max_events < kMaxEpollEvents ? max_events : kMaxEpollEvents,
                           timeout_ms);
  if (n_ready <= 0)
    return n_ready;
  // Level-triggered as well: what does not fit is reported again.
  for (int i = 0; i < n_ready; ++i) {
    int fd = events[i].data.fd;
    // Only what the array still asks for counts.
    int index = find_enabled(self, fd);
    if (index < 0)
      continue;
    unsigned int flags = epoll_events_to_watch_flags(events[i].events);
    if (!(self->fds[index].events & POLLIN))
      flags &= ~KEST_WATCH_READABLE;
    if (!(self->fds[index].events & POLLOUT))
      flags &= ~KEST_WATCH_WRITABLE;
    if (flags == 0)
      continue;
    revents[n_events].fd = fd;
    revents[n_events].flags = flags;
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
  // Without an instance the set simply waits with poll.
  self->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  return &self->parent;
}

KestSocketSet *_kest_socket_set_new(int size_hint) { return _kest_socket_set_poll_new(size_hint); }

void _kest_socket_set_poll_set_poll_function_for_testing(KestPollFunction function) {
  poll_function = function != nullptr ? function : _kest_poll;
}
