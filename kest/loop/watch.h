// Watches and the watch lists that connections and servers own.
//
// The creator of a watch (a transport, a server) keeps its own reference
// and is the only party that adds, removes, toggles or invalidates it.  The
// list holds one reference per member and tells whoever drives the process
// about every change through the callbacks installed on it.
#ifndef KEST_WATCH_INTERNAL_H
#define KEST_WATCH_INTERNAL_H

#include <cstdint>

#include "kest/kest-watch.h"
#include "kest/foundation/list.h"

// Called with the conditions that occurred (already limited to the ones
// the watch asked for, plus error and hangup).  Returns false when it could
// not finish for lack of memory and wants to be called again later.
typedef bool (*KestWatchHandler)(KestWatch *watch, unsigned int flags, void *data);

struct KestWatch {
  int32_t refcount;
  int fd;  // -1 once invalidated
  unsigned int flags;  // 0 once invalidated
  KestWatchHandler handler;
  void *handler_data;
  KestFreeFunction free_handler_data_function;
  void *data;  // the driver's slot
  KestFreeFunction free_data_function;
  unsigned int enabled : 1;
  unsigned int oom_last_time : 1;  // the handler last returned false
};

struct KestWatchList {
  KestList *watches;
  KestAddWatchFunction add_watch_function;
  KestRemoveWatchFunction remove_watch_function;
  KestWatchToggledFunction watch_toggled_function;
  void *watch_data;
  KestFreeFunction watch_free_data_function;
};

// data and free_data_function are the handler's.  Null when out of memory.
KestWatch *_kest_watch_new(int fd, unsigned int flags, bool enabled, KestWatchHandler handler, void *data,
                           KestFreeFunction free_data_function);
inline KestWatch *_kest_watch_ref(KestWatch *watch) {
  watch->refcount += 1;
  return watch;
}
// Frees the watch and its data once the last reference goes.
void _kest_watch_last_reference_dropped(KestWatch *watch);
inline void _kest_watch_unref(KestWatch *watch) {
  watch->refcount -= 1;
  if (watch->refcount <= 0)
    _kest_watch_last_reference_dropped(watch);
}
// Forgets the descriptor and the wanted conditions.  Owners call it when
// they stop watching, always before dropping their last reference.
void _kest_watch_invalidate(KestWatch *watch);
// Clears readable and writable in *condition when the watch did not ask
// for them; every other bit stays.
inline void _kest_watch_sanitize_condition(KestWatch *watch, unsigned int *condition) {
  if (!(watch->flags & KEST_WATCH_READABLE))
    *condition &= ~KEST_WATCH_READABLE;
  if (!(watch->flags & KEST_WATCH_WRITABLE))
    *condition &= ~KEST_WATCH_WRITABLE;
}
// Releases the old handler data, then installs the new handler.
void _kest_watch_set_handler(KestWatch *watch, KestWatchHandler handler, void *data,
                             KestFreeFunction free_data_function);
inline bool _kest_watch_get_enabled(KestWatch *watch) { return watch->enabled; }
bool _kest_watch_get_oom_last_time(KestWatch *watch);
void _kest_watch_set_oom_last_time(KestWatch *watch, bool oom);

// Null when out of memory.
KestWatchList *_kest_watch_list_new();
// Removes every watch through the remove callback, releases the callback
// data, drops the list's references and frees the list.
void _kest_watch_list_free(KestWatchList *watch_list);
// Announces every member to the new add callback, then withdraws them from
// the old one.  When the new add callback fails for a member, the members
// it already accepted are withdrawn from it again, the old callbacks stay
// and false is returned.
bool _kest_watch_list_set_functions(KestWatchList *watch_list, KestAddWatchFunction add_function,
                                    KestRemoveWatchFunction remove_function,
                                    KestWatchToggledFunction toggled_function, void *data,
                                    KestFreeFunction free_data_function);
// False (and the list unchanged) when out of memory or when the add
// callback refused the watch.
bool _kest_watch_list_add_watch(KestWatchList *watch_list, KestWatch *watch);
void _kest_watch_list_remove_watch(KestWatchList *watch_list, KestWatch *watch);
// Changes the enabled bit and tells the toggled callback when it changed.
void _kest_watch_list_toggle_watch(KestWatchList *watch_list, KestWatch *watch, bool enabled);

#endif
