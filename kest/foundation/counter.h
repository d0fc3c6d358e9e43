// Running totals of the bytes and file descriptors that a group of live
// messages holds, with a notification when a total crosses a threshold.
#ifndef KEST_COUNTER_H
#define KEST_COUNTER_H

#include <cstdint>

#include "kest/foundation/threads-internal.h"

struct KestCounter;

typedef void (*KestCounterNotifyFunction)(KestCounter *counter, void *user_data);

struct KestCounter {
  int32_t refcount;
  long size_value;
  long unix_fd_value;
  long notify_size_guard_value;
  long notify_unix_fd_guard_value;
  KestCounterNotifyFunction notify_function;
  void *notify_data;
  // A threshold was crossed and notify_function has not been called since.
  unsigned int notify_pending : 1;
};

// A zeroed counter with one reference, or null when memory runs out.
KestCounter *_kest_counter_new();
// Inline: until threads are initialised no lock is taken.
KestCounter *_kest_counter_ref_locked(KestCounter *counter);
void _kest_counter_unref_locked(KestCounter *counter);
void _kest_counter_free(KestCounter *counter);
inline KestCounter *_kest_counter_ref(KestCounter *counter) {
  if (_kest_threads_initialized())
    return _kest_counter_ref_locked(counter);
  counter->refcount += 1;
  return counter;
}
inline void _kest_counter_unref(KestCounter *counter) {
  if (_kest_threads_initialized()) {
    _kest_counter_unref_locked(counter);
    return;
  }
  counter->refcount -= 1;
  if (counter->refcount == 0)
    _kest_counter_free(counter);
}

// Add a possibly negative amount.  Crossing a threshold in either
// direction marks a notification as pending; the function is never called
// from here: call _kest_counter_notify once no lock it may need is held.
// Inline: until threads are initialised no lock is taken.
void _kest_counter_adjust_size_locked(KestCounter *counter, long delta);
void _kest_counter_adjust_unix_fd_locked(KestCounter *counter, long delta);
inline bool _kest_counter_crossed(long old_value, long new_value, long guard) {
  return (old_value < guard && new_value >= guard) || (old_value >= guard && new_value < guard);
}
inline void _kest_counter_adjust_size(KestCounter *counter, long delta) {
  if (_kest_threads_initialized()) {
    _kest_counter_adjust_size_locked(counter, delta);
    return;
  }
  long old_value = counter->size_value;
  counter->size_value = old_value + delta;
  if (counter->notify_function != nullptr &&
      _kest_counter_crossed(old_value, counter->size_value, counter->notify_size_guard_value))
    counter->notify_pending = 1;
}
inline void _kest_counter_adjust_unix_fd(KestCounter *counter, long delta) {
  if (_kest_threads_initialized()) {
    _kest_counter_adjust_unix_fd_locked(counter, delta);
    return;
  }
  long old_value = counter->unix_fd_value;
  counter->unix_fd_value = old_value + delta;
  if (counter->notify_function != nullptr &&
      _kest_counter_crossed(old_value, counter->unix_fd_value, counter->notify_unix_fd_guard_value))
    counter->notify_pending = 1;
}

// Calls the notify function if a notification is pending, clearing it
// first.  Inline for the common case of nothing pending, read without the
// lock until threads are initialised.
void _kest_counter_notify_pending(KestCounter *counter);
inline void _kest_counter_notify(KestCounter *counter) {
  if (_kest_threads_initialized() || counter->notify_pending)
    _kest_counter_notify_pending(counter);
}

// The totals.  Inline: until threads are initialised a read is a load.
long _kest_counter_get_size_value_locked(KestCounter *counter);
long _kest_counter_get_unix_fd_value_locked(KestCounter *counter);
inline long _kest_counter_get_size_value(KestCounter *counter) {
  return _kest_threads_initialized() ? _kest_counter_get_size_value_locked(counter) : counter->size_value;
}
inline long _kest_counter_get_unix_fd_value(KestCounter *counter) {
  return _kest_threads_initialized() ? _kest_counter_get_unix_fd_value_locked(counter) : counter->unix_fd_value;
}

// Stores the thresholds and the function (null: no notification) and
// drops any pending notification.
void _kest_counter_set_notify(KestCounter *counter, long size_guard_value, long unix_fd_guard_value,
                              KestCounterNotifyFunction function, void *user_data);

#endif
