// Watches and watch lists; apart from the loop because connections and
// servers keep watches of their own.
#include "kest/loop/watch.h"

#include "kest/foundation/diagnostics.h"
#include "kest/kest-memory.h"

// Ties a file descriptor and the wanted conditions to a handler, and keeps lists that announce
// such watches to a driver. The driver learns of a watch through the add callback, waits on its
// descriptor and reports what happened to kest_watch_handle, which filters the conditions and runs
// the handler. An owner takes a watch out of its list, invalidates it and then drops its
// reference. The descriptor itself is never closed here.
KestWatch *_kest_watch_new(int fd, unsigned int flags, bool enabled, KestWatchHandler handler, void *data,
                           KestFreeFunction free_data_function) {
  KestWatch *watch = kest_new0(KestWatch, 1);
  if (watch == nullptr)
    return nullptr;
  watch->refcount = 1;
  watch->fd = fd;
  watch->flags = flags;
  watch->enabled = enabled;
  watch->handler = handler;
  watch->handler_data = data;
  watch->free_handler_data_function = free_data_function;
  return watch;
}

// Reached from _kest_watch_unref when the count falls to zero or below.
void _kest_watch_last_reference_dropped(KestWatch *watch) {
  // A descriptor still set means the owner skipped _kest_watch_invalidate. This only warns; the
  // watch is freed all the same.
  if (watch->fd != -1)
    _kest_warn("this watch should have been invalidated");
  // Releases the driver's data through the ordinary setter, before the handler's data goes.
  kest_watch_set_data(watch, nullptr, nullptr);
  if (watch->free_handler_data_function != nullptr)
    watch->free_handler_data_function(watch->handler_data);
  kest_free(watch);
}

// These are the two values kest_watch_handle tests, so a late report from a driver no longer
// reaches the handler. References and handler data stay as they were.
void _kest_watch_invalidate(KestWatch *watch) {
  watch->fd = -1;
  watch->flags = 0;
}

void _kest_watch_set_handler(KestWatch *watch, KestWatchHandler handler, void *data,
                             KestFreeFunction free_data_function) {
  // The old data goes first, so the new data must not depend on it. Without a free function the
  // old data is simply forgotten.
  if (watch->free_handler_data_function != nullptr)
    watch->free_handler_data_function(watch->handler_data);
  watch->handler = handler;
  watch->handler_data = data;
  watch->free_handler_data_function = free_data_function;
}

bool _kest_watch_get_oom_last_time(KestWatch *watch) { return watch->oom_last_time; }

// kest_watch_handle does not set this bit itself; whoever sees it return KEST_FALSE has to record
// that here.
void _kest_watch_set_oom_last_time(KestWatch *watch, bool oom) { watch->oom_last_time = oom; }

// This and the two accessors below read the same field, so each gives -1 after invalidation.
int kest_watch_get_unix_fd(KestWatch *watch) {
  _kest_return_val_if_fail(watch != NULL, -1);
  return watch->fd;
}

int kest_watch_get_fd(KestWatch *watch) {
  _kest_return_val_if_fail(watch != NULL, -1);
  return watch->fd;
}

int kest_watch_get_socket(KestWatch *watch) {
  _kest_return_val_if_fail(watch != NULL, -1);
  return watch->fd;
}

unsigned int kest_watch_get_flags(KestWatch *watch) {
  _kest_return_val_if_fail(watch != NULL, 0);
  return watch->flags;
}

void *kest_watch_get_data(KestWatch *watch) {
  _kest_return_val_if_fail(watch != NULL, NULL);
  return watch->data;
}

// Any earlier value is released before the slot is overwritten, which is also how passing null
// empties it.
void kest_watch_set_data(KestWatch *watch, void *data, KestFreeFunction free_data_function) {
  _kest_return_if_fail(watch != NULL);
  if (watch->free_data_function != nullptr)
    watch->free_data_function(watch->data);
  watch->data = data;
  watch->free_data_function = free_data_function;
}

kest_bool_t kest_watch_get_enabled(KestWatch *watch) {
  _kest_return_val_if_fail(watch != NULL, KEST_FALSE);
  return watch->enabled;
}

kest_bool_t kest_watch_handle(KestWatch *watch, unsigned int flags) {
  _kest_return_val_if_fail(watch != NULL, KEST_FALSE);
  // Returns KEST_TRUE because KEST_FALSE would mean a lack of memory and ask for another call.
  if (watch->fd < 0 || watch->flags == 0) {
    _kest_warn_check_failed("Watch is invalid, it should have been removed\n");
    return KEST_TRUE;
  }
  // A watch that wants only readable and is told readable and writable passes on readable alone;
  // error and hangup bits get through unasked.
  _kest_watch_sanitize_condition(watch, &flags);
  // Nothing the owner asked for is left, so the handler is not bothered.
  if (flags == 0)
    return KEST_TRUE;
  // Nothing reads the watch once the handler returns, so the handler may drop references to it.
  return watch->handler(watch, flags, watch->handler_data) ? KEST_TRUE : KEST_FALSE;
}

KestWatchList *_kest_watch_list_new() { return kest_new0(KestWatchList, 1); }

void _kest_watch_list_free(KestWatchList *watch_list) {
  // Null callbacks accept everything, so this cannot fail.
  _kest_watch_list_set_functions(watch_list, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Each entry gives back its own reference; a watch its creator still holds survives the list.
  for (KestList *link = _kest_list_get_first_link(&watch_list->watches); link != nullptr;
       link = _kest_list_get_next_link(&watch_list->watches, link))
    _kest_watch_unref(static_cast<KestWatch *>(link->data));
  _kest_list_clear(&watch_list->watches);
  kest_free(watch_list);
}

bool _kest_watch_list_set_functions(KestWatchList *watch_list, KestAddWatchFunction add_function,
                                    KestRemoveWatchFunction remove_function,
                                    KestWatchToggledFunction toggled_function, void *data,
                                    KestFreeFunction free_data_function) {
  // With a null add callback nothing is announced and nothing can fail, which is what freeing the
  // list relies on.
  if (add_function != nullptr) {
    for (KestList *link = _kest_list_get_first_link(&watch_list->watches); link != nullptr;
         link = _kest_list_get_next_link(&watch_list->watches, link)) {
      if (add_function(static_cast<KestWatch *>(link->data), data))
        continue;
      // Withdraw what the new callbacks accepted so far; the old ones stay.
      if (remove_function != nullptr) {
        for (KestList *done = _kest_list_get_first_link(&watch_list->watches); done != link;
             done = _kest_list_get_next_link(&watch_list->watches, done))
          remove_function(static_cast<KestWatch *>(done->data), data);
      }
      // The new data is not released on failure; it stays with the caller.
      return false;
    }
  }

  // Runs after the new callbacks have accepted everything, so for a moment each member is known to
  // both drivers.
  if (watch_list->remove_watch_function != nullptr) {
    for (KestList *link = _kest_list_get_first_link(&watch_list->watches); link != nullptr;
         link = _kest_list_get_next_link(&watch_list->watches, link))
      watch_list->remove_watch_function(static_cast<KestWatch *>(link->data), watch_list->watch_data);
  }

  if (watch_list->watch_free_data_function != nullptr)
    watch_list->watch_free_data_function(watch_list->watch_data);

  // Replaced last, because the steps above still need the old remove callback and its data.
  watch_list->add_watch_function = add_function;
  watch_list->remove_watch_function = remove_function;
  watch_list->watch_toggled_function = toggled_function;
  watch_list->watch_data = data;
  watch_list->watch_free_data_function = free_data_function;
  return true;
}

bool _kest_watch_list_add_watch(KestWatchList *watch_list, KestWatch *watch) {
  if (!_kest_list_append(&watch_list->watches, watch))
    return false;
  _kest_watch_ref(watch);

  // Without an add callback the watch just joins the list, and is announced when callbacks are
  // installed later.
  if (watch_list->add_watch_function != nullptr &&
      !watch_list->add_watch_function(watch, watch_list->watch_data)) {
    _kest_list_remove_last(&watch_list->watches, watch);
    // Undoes the reference taken above; the creator's own reference keeps the watch alive for the
    // caller.
    _kest_watch_unref(watch);
    return false;
  }
  return true;
}

void _kest_watch_list_remove_watch(KestWatchList *watch_list, KestWatch *watch) {
  // Only a member holds a reference of the list; anything else is left
  // alone rather than losing a reference its owner still counts on.
  if (!_kest_list_remove_last(&watch_list->watches, watch))
    return;
  // The watch has already left the list here but is still referenced by it, so the callback can
  // use it.
  if (watch_list->remove_watch_function != nullptr)
    watch_list->remove_watch_function(watch, watch_list->watch_data);
  _kest_watch_unref(watch);
}

void _kest_watch_list_toggle_watch(KestWatchList *watch_list, KestWatch *watch, bool enabled) {
  // Toggling to the current state is silent, so a driver hears only of real changes.
  if (enabled == static_cast<bool>(watch->enabled))
    return;
  watch->enabled = enabled;
  if (watch_list->watch_toggled_function != nullptr)
    watch_list->watch_toggled_function(watch, watch_list->watch_data);
}
