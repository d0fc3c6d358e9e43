// Timeouts and the timeout lists that connections and servers own.  They
// are built like watches (kest/watch.h): the creator keeps its own
// reference, the list holds one per member and announces every change to
// the driver of the process through its callbacks.
#ifndef KEST_TIMEOUT_INTERNAL_H
#define KEST_TIMEOUT_INTERNAL_H

#include <cstdint>

#include "kest/kest-watch.h"
#include "kest/foundation/list.h"

// Returns false when it ran out of memory.
typedef bool (*KestTimeoutHandler)(void *data);

struct KestTimeout {
  int32_t refcount;
  int32_t interval;  // milliseconds
  KestTimeoutHandler handler;
  void *handler_data;
  KestFreeFunction free_handler_data_function;
  void *data;  // the driver's slot
  KestFreeFunction free_data_function;
  unsigned int enabled : 1;
};

struct KestTimeoutList {
  KestList *timeouts;
  KestAddTimeoutFunction add_timeout_function;
  KestRemoveTimeoutFunction remove_timeout_function;
  KestTimeoutToggledFunction timeout_toggled_function;
  void *timeout_data;
  KestFreeFunction timeout_free_data_function;
};

// Enabled; data and free_data_function are the handler's.  Null when out
// of memory.
KestTimeout *_kest_timeout_new(int interval, KestTimeoutHandler handler, void *data,
                               KestFreeFunction free_data_function);
KestTimeout *_kest_timeout_ref(KestTimeout *timeout);
void _kest_timeout_unref(KestTimeout *timeout);
// Neither of these tells anyone: a driver reads the interval and the bit
// again when the timeout is added or toggled through its list.
void _kest_timeout_set_interval(KestTimeout *timeout, int interval);
void _kest_timeout_set_enabled(KestTimeout *timeout, bool enabled);

// The list operations behave as the watch list's do.
KestTimeoutList *_kest_timeout_list_new();
void _kest_timeout_list_free(KestTimeoutList *timeout_list);
bool _kest_timeout_list_set_functions(KestTimeoutList *timeout_list, KestAddTimeoutFunction add_function,
                                      KestRemoveTimeoutFunction remove_function,
                                      KestTimeoutToggledFunction toggled_function, void *data,
                                      KestFreeFunction free_data_function);
bool _kest_timeout_list_add_timeout(KestTimeoutList *timeout_list, KestTimeout *timeout);
void _kest_timeout_list_remove_timeout(KestTimeoutList *timeout_list, KestTimeout *timeout);
void _kest_timeout_list_toggle_timeout(KestTimeoutList *timeout_list, KestTimeout *timeout, bool enabled);

#endif
