// The set of descriptors the main loop waits on.  A descriptor is added
// once (which reserves room for it), enabled and disabled as the interest
// in it changes (which never allocates) and removed at the end.  The one
// implementation keeps a compact poll array of the enabled descriptors.
// Where the system has epoll, the waiting itself goes through an epoll
// instance that mirrors the array, so that a wait costs what is ready
// rather than what is registered; the array stays the record of interest
// and poll takes over whenever epoll cannot serve (or a test replaces the
// poll function).
#ifndef KEST_SOCKET_SET_H
#define KEST_SOCKET_SET_H

#include "kest/loop/poll.h"

// Reported with the watch conditions when the descriptor is not open.  It
// never leaves the main loop.
#define _KEST_WATCH_NVAL (1u << 4)

// One ready descriptor and the watch conditions seen on it.
struct KestSocketEvent {
  int fd;
  unsigned int flags;
};

struct KestSocketSet;

struct KestSocketSetClass {
  void (*free)(KestSocketSet *set);
  bool (*add)(KestSocketSet *set, int fd, unsigned int flags, bool enabled);
  void (*remove)(KestSocketSet *set, int fd);
  void (*enable)(KestSocketSet *set, int fd, unsigned int flags);
  void (*disable)(KestSocketSet *set, int fd);
  int (*poll)(KestSocketSet *set, KestSocketEvent *revents, int max_events, int timeout_ms);
};

struct KestSocketSet {
  const KestSocketSetClass *cls;
};

// What the set knows of one descriptor number.
struct KestSocketSetFdState {
  int index;          // position among the enabled entries of fds, or -1
  int dirty_index;    // position in dirty, or -1
  uint32_t in_epoll;  // events registered with the epoll instance; 0: none
};

struct KestSocketSetPoll {
  KestSocketSet parent;
  KestPollFD *fds;
  int n_fds;        // leading entries in use: exactly the enabled descriptors
  int n_reserved;   // descriptors added and not removed; each has a slot
  int n_allocated;  // capacity of fds
  // Indexed by descriptor number, n_states entries; grown by add.
  KestSocketSetFdState *states;
  int n_states;
  // The epoll instance, or -1 when waiting goes through poll.
  int epoll_fd;
  // Descriptors whose interest changed since the epoll instance was last
  // brought up to date; room for every reserved descriptor.
  int *dirty;
  int n_dirty;
  int n_dirty_allocated;
};

extern const KestSocketSetClass _kest_socket_set_poll_class;

// A size hint <= 0 means 8 entries.  Null when out of memory.
KestSocketSet *_kest_socket_set_poll_new(int size_hint);
KestSocketSet *_kest_socket_set_new(int size_hint);

inline void _kest_socket_set_free(KestSocketSet *set) { set->cls->free(set); }
// Reserves a slot for fd (false when out of memory, set unchanged) and
// enables it with flags when enabled is true.
inline bool _kest_socket_set_add(KestSocketSet *set, int fd, unsigned int flags, bool enabled) {
  return set->cls->add(set, fd, flags, enabled);
}
inline void _kest_socket_set_remove(KestSocketSet *set, int fd) { set->cls->remove(set, fd); }
// Polls fd for flags from now on.
inline void _kest_socket_set_enable(KestSocketSet *set, int fd, unsigned int flags) {
  set->cls->enable(set, fd, flags);
}
// Stops polling fd; its slot stays reserved.
inline void _kest_socket_set_disable(KestSocketSet *set, int fd) { set->cls->disable(set, fd); }
// Waits up to timeout_ms (-1: no limit) and stores at most max_events
// ready descriptors.  Returns their number, 0 on time-out, or a negative
// number when poll failed.
inline int _kest_socket_set_poll(KestSocketSet *set, KestSocketEvent *revents, int max_events, int timeout_ms) {
  return set->cls->poll(set, revents, max_events, timeout_ms);
}

// Makes poll sets call poll_function instead of _kest_poll; null restores
// _kest_poll.  For tests only.
typedef int (*KestPollFunction)(KestPollFD *fds, int n_fds, int timeout_milliseconds);
void _kest_socket_set_poll_set_poll_function_for_testing(KestPollFunction poll_function);

#endif
