// Byte and descriptor totals with threshold notification; apart because
// messages and transports share one counter.
#include "kest/foundation/counter.h"

#include "kest/kest-memory.h"
#include "kest/foundation/threads-internal.h"

// Messages charged to a counter are released by whichever thread drops
// their last reference, without any connection lock, so every access goes
// through the lock that guards the library's atomic counts.  The notify
// function is called with it released.

namespace {

struct CounterLock {
  CounterLock() { _kest_rmutex_lock(_kest_lock_atomic); }
  ~CounterLock() { _kest_rmutex_unlock(_kest_lock_atomic); }
  CounterLock(const CounterLock &) = delete;
  CounterLock &operator=(const CounterLock &) = delete;
};

}  // namespace

KestCounter *_kest_counter_new() {
  KestCounter *counter = kest_new0(KestCounter, 1);
  if (counter == nullptr)
    return nullptr;
  counter->refcount = 1;
  return counter;
}

KestCounter *_kest_counter_ref_locked(KestCounter *counter) {
  CounterLock lock;
  counter->refcount += 1;
  return counter;
}

void _kest_counter_free(KestCounter *counter) { kest_free(counter); }

void _kest_counter_unref_locked(KestCounter *counter) {
  bool last;
  {
    CounterLock lock;
    counter->refcount -= 1;
    last = counter->refcount == 0;
  }
  if (last)
    kest_free(counter);
}

void _kest_counter_adjust_size_locked(KestCounter *counter, long delta) {
  CounterLock lock;
  long old_value = counter->size_value;
  counter->size_value += delta;
  if (counter->notify_function != nullptr &&
      _kest_counter_crossed(old_value, counter->size_value, counter->notify_size_guard_value))
    counter->notify_pending = 1;
}

void _kest_counter_adjust_unix_fd_locked(KestCounter *counter, long delta) {
  CounterLock lock;
  long old_value = counter->unix_fd_value;
  counter->unix_fd_value += delta;
  if (counter->notify_function != nullptr &&
      _kest_counter_crossed(old_value, counter->unix_fd_value, counter->notify_unix_fd_guard_value))
    counter->notify_pending = 1;
}

void _kest_counter_notify_pending(KestCounter *counter) {
  KestCounterNotifyFunction function;
  void *data;
  {
    CounterLock lock;
    if (!counter->notify_pending)
      return;
    counter->notify_pending = 0;
    function = counter->notify_function;
    data = counter->notify_data;
  }
  if (function != nullptr)
    function(counter, data);
}

long _kest_counter_get_size_value_locked(KestCounter *counter) {
  CounterLock lock;
  return counter->size_value;
}

long _kest_counter_get_unix_fd_value_locked(KestCounter *counter) {
  CounterLock lock;
  return counter->unix_fd_value;
}

void _kest_counter_set_notify(KestCounter *counter, long size_guard_value, long unix_fd_guard_value,
                              KestCounterNotifyFunction function, void *user_data) {
  CounterLock lock;
  counter->notify_size_guard_value = size_guard_value;
  counter->notify_unix_fd_guard_value = unix_fd_guard_value;
  counter->notify_function = function;
  counter->notify_data = user_data;
  counter->notify_pending = 0;
}
