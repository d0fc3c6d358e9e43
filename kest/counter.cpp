// Byte and descriptor totals with threshold notification.
#include "kest/counter.h"

#include "kest/kest-memory.h"

namespace {

// True when a total moves from one side of guard to the other. The guard itself belongs to the
// upper side: with guard 100, going from 99 to 100 or from 100 to 99 counts, while 100 to 150 does
// not.
bool crossed(long old_value, long new_value, long guard) {
  return (old_value < guard && new_value >= guard) || (old_value >= guard && new_value < guard);
}

}  // namespace

KestCounter *_kest_counter_new() {
  KestCounter *counter = kest_new0(KestCounter, 1);
  if (counter == nullptr)
    return nullptr;
  counter->refcount = 1;
  return counter;
}

KestCounter *_kest_counter_ref(KestCounter *counter) {
  counter->refcount += 1;
  return counter;
}

void _kest_counter_unref(KestCounter *counter) {
  counter->refcount -= 1;
  if (counter->refcount == 0)
    kest_free(counter);
}

void _kest_counter_adjust_size(KestCounter *counter, long delta) {
  long old_value = counter->size_value;
  counter->size_value += delta;
  // Two crossings before the next _kest_counter_notify still set one flag, so a rise past the
  // guard and a fall back give a single call.
  if (counter->notify_function != nullptr &&
      crossed(old_value, counter->size_value, counter->notify_size_guard_value))
    counter->notify_pending = 1;
}

void _kest_counter_adjust_unix_fd(KestCounter *counter, long delta) {
  long old_value = counter->unix_fd_value;
  counter->unix_fd_value += delta;
  if (counter->notify_function != nullptr &&
      crossed(old_value, counter->unix_fd_value, counter->notify_unix_fd_guard_value))
    counter->notify_pending = 1;
}

void _kest_counter_notify(KestCounter *counter) {
  if (!counter->notify_pending)
    return;
  // Cleared before the call, so that an adjustment made inside the notify function can mark a new
  // notification without losing it on return.
  counter->notify_pending = 0;
  if (counter->notify_function != nullptr)
    counter->notify_function(counter, counter->notify_data);
}

long _kest_counter_get_size_value(KestCounter *counter) { return counter->size_value; }

long _kest_counter_get_unix_fd_value(KestCounter *counter) { return counter->unix_fd_value; }

void _kest_counter_set_notify(KestCounter *counter, long size_guard_value, long unix_fd_guard_value,
                              KestCounterNotifyFunction function, void *user_data) {
  counter->notify_size_guard_value = size_guard_value;
  counter->notify_unix_fd_guard_value = unix_fd_guard_value;
  counter->notify_function = function;
  counter->notify_data = user_data;
  // Drops a mark left under the old settings. The current totals are not tested against the new
  // guards, so a notification needs a later crossing.
  counter->notify_pending = 0;
}
