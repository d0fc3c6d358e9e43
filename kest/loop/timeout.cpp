// Timeouts and timeout lists; apart from watches, which the loop and the
// transports handle differently.
#include "kest/loop/timeout.h"

#include "kest/kest-memory.h"

// Keeps reference-counted timeouts and the lists that announce them to a driver's callbacks;
// nothing here measures time. A timeout starts with one reference for its creator and each list
// entry adds one, so removing an entry or freeing a list leaves a timeout its creator still holds
// alive. Driver callbacks receive the list's timeout_data, while the handler receives its own
// handler_data. The counts are plain integers changed without a lock, so callers must serialise
// access.
KestTimeout *_kest_timeout_new(int interval, KestTimeoutHandler handler, void *data,
                               KestFreeFunction free_data_function) {
  // Zero-filled memory leaves the driver's slot and its free function null, so the first
  // kest_timeout_set_data has nothing to release.
  KestTimeout *timeout = kest_new0(KestTimeout, 1);
  // The handler data is not released on this path; it still belongs to the caller.
  if (timeout == nullptr)
    return nullptr;
  timeout->refcount = 1;
  timeout->interval = interval;
  timeout->handler = handler;
  timeout->handler_data = data;
  timeout->free_handler_data_function = free_data_function;
  timeout->enabled = true;
  return timeout;
}

KestTimeout *_kest_timeout_ref(KestTimeout *timeout) {
  timeout->refcount += 1;
  return timeout;
}

void _kest_timeout_unref(KestTimeout *timeout) {
  timeout->refcount -= 1;
  if (timeout->refcount > 0)
    return;
  // Setting null releases whatever the driver stored, while the handler data still exists.
  kest_timeout_set_data(timeout, nullptr, nullptr);
  if (timeout->free_handler_data_function != nullptr)
    timeout->free_handler_data_function(timeout->handler_data);
  kest_free(timeout);
}

void _kest_timeout_set_interval(KestTimeout *timeout, int interval) { timeout->interval = interval; }

void _kest_timeout_set_enabled(KestTimeout *timeout, bool enabled) { timeout->enabled = enabled; }

int kest_timeout_get_interval(KestTimeout *timeout) { return timeout->interval; }

void *kest_timeout_get_data(KestTimeout *timeout) { return timeout->data; }

// The old value is released before the new one is stored, so a pointer already in the slot must
// not be set again while it has a free function.
void kest_timeout_set_data(KestTimeout *timeout, void *data, KestFreeFunction free_data_function) {
  if (timeout->free_data_function != nullptr)
    timeout->free_data_function(timeout->data);
  timeout->data = data;
  timeout->free_data_function = free_data_function;
}

kest_bool_t kest_timeout_get_enabled(KestTimeout *timeout) { return timeout->enabled; }

kest_bool_t kest_timeout_handle(KestTimeout *timeout) {
  // The enabled bit is not consulted, so the caller decides whether a disabled timeout may fire.
  // The timeout is not touched after the handler returns.
  return timeout->handler(timeout->handler_data) ? KEST_TRUE : KEST_FALSE;
}

KestTimeoutList *_kest_timeout_list_new() { return kest_new0(KestTimeoutList, 1); }

// Members are withdrawn from the driver first, while the list's references still keep them alive
// for the remove callback.
void _kest_timeout_list_free(KestTimeoutList *timeout_list) {
  // Null callbacks accept everything, so this cannot fail.
  _kest_timeout_list_set_functions(timeout_list, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (KestList *link = _kest_list_get_first_link(&timeout_list->timeouts); link != nullptr;
       link = _kest_list_get_next_link(&timeout_list->timeouts, link))
    _kest_timeout_unref(static_cast<KestTimeout *>(link->data));
  _kest_list_clear(&timeout_list->timeouts);
  kest_free(timeout_list);
}

bool _kest_timeout_list_set_functions(KestTimeoutList *timeout_list, KestAddTimeoutFunction add_function,
                                      KestRemoveTimeoutFunction remove_function,
                                      KestTimeoutToggledFunction toggled_function, void *data,
                                      KestFreeFunction free_data_function) {
  if (add_function != nullptr) {
    for (KestList *link = _kest_list_get_first_link(&timeout_list->timeouts); link != nullptr;
         link = _kest_list_get_next_link(&timeout_list->timeouts, link)) {
      if (add_function(static_cast<KestTimeout *>(link->data), data))
        continue;
      // Withdraw what the new callbacks accepted so far; the old ones stay.
      if (remove_function != nullptr) {
        // With members A, B and C, where C is refused, A and B are withdrawn and C is not.
        for (KestList *done = _kest_list_get_first_link(&timeout_list->timeouts); done != link;
             done = _kest_list_get_next_link(&timeout_list->timeouts, done))
          remove_function(static_cast<KestTimeout *>(done->data), data);
      }
      return false;
    }
  }

  if (timeout_list->remove_timeout_function != nullptr) {
    for (KestList *link = _kest_list_get_first_link(&timeout_list->timeouts); link != nullptr;
         link = _kest_list_get_next_link(&timeout_list->timeouts, link))
      timeout_list->remove_timeout_function(static_cast<KestTimeout *>(link->data),
                                            timeout_list->timeout_data);
  }

  // Freed only after the old remove callbacks, which were still given this data.
  if (timeout_list->timeout_free_data_function != nullptr)
    timeout_list->timeout_free_data_function(timeout_list->timeout_data);

  timeout_list->add_timeout_function = add_function;
  timeout_list->remove_timeout_function = remove_function;
  timeout_list->timeout_toggled_function = toggled_function;
  timeout_list->timeout_data = data;
  timeout_list->timeout_free_data_function = free_data_function;
  return true;
}

bool _kest_timeout_list_add_timeout(KestTimeoutList *timeout_list, KestTimeout *timeout) {
  // Appending comes first because it can run out of memory, and at that point no driver has heard
  // of the timeout.
  if (!_kest_list_append(&timeout_list->timeouts, timeout))
    return false;
  _kest_timeout_ref(timeout);

  if (timeout_list->add_timeout_function != nullptr &&
      !timeout_list->add_timeout_function(timeout, timeout_list->timeout_data)) {
    _kest_list_remove_last(&timeout_list->timeouts, timeout);
    _kest_timeout_unref(timeout);
    return false;
  }
  return true;
}

void _kest_timeout_list_remove_timeout(KestTimeoutList *timeout_list, KestTimeout *timeout) {
  // Only a member holds a reference of the list.
  if (!_kest_list_remove_last(&timeout_list->timeouts, timeout))
    return;
  // The list's reference is dropped only after this call, so the callback gets a live timeout even
  // when that reference is the last.
  if (timeout_list->remove_timeout_function != nullptr)
    timeout_list->remove_timeout_function(timeout, timeout_list->timeout_data);
  _kest_timeout_unref(timeout);
}

void _kest_timeout_list_toggle_timeout(KestTimeoutList *timeout_list, KestTimeout *timeout, bool enabled) {
  if (enabled == static_cast<bool>(timeout->enabled))
    return;
  // Stored before the callback runs, so a driver that reads the bit from there sees the new state.
  timeout->enabled = enabled;
  if (timeout_list->timeout_toggled_function != nullptr)
    timeout_list->timeout_toggled_function(timeout, timeout_list->timeout_data);
}
