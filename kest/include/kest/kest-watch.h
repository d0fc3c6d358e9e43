/* Watches and timeouts as the code that drives a process sees them.
 *
 * The library never waits by itself.  A connection or server announces the
 * descriptors it wants watched and the timers it wants run through the
 * add, remove and toggled callbacks that the driver installs; the driver
 * waits, then reports what happened with kest_watch_handle() or
 * kest_timeout_handle(). */
#ifndef KEST_WATCH_H
#define KEST_WATCH_H

#include <kest/kest-macros.h>
#include <kest/kest-memory.h>
#include <kest/kest-types.h>

KEST_BEGIN_DECLS

typedef struct KestWatch KestWatch;
typedef struct KestTimeout KestTimeout;

/* Conditions of a watched descriptor.  Readable and writable are what an
 * owner asks for; error and hangup are never asked for and always
 * reported. */
typedef enum {
  KEST_WATCH_READABLE = 1 << 0,
  KEST_WATCH_WRITABLE = 1 << 1,
  KEST_WATCH_ERROR = 1 << 2,
  KEST_WATCH_HANGUP = 1 << 3
} KestWatchFlags;

/* Called when a watch is added; returns false when the driver ran out of
 * memory, in which case the watch is not added. */
typedef kest_bool_t (*KestAddWatchFunction)(KestWatch *watch, void *data);
/* Called when a watch is enabled or disabled. */
typedef void (*KestWatchToggledFunction)(KestWatch *watch, void *data);
/* Called when a watch is removed. */
typedef void (*KestRemoveWatchFunction)(KestWatch *watch, void *data);

typedef kest_bool_t (*KestAddTimeoutFunction)(KestTimeout *timeout, void *data);
typedef void (*KestTimeoutToggledFunction)(KestTimeout *timeout, void *data);
typedef void (*KestRemoveTimeoutFunction)(KestTimeout *timeout, void *data);

/* The watched descriptor, or -1 once the watch has been invalidated.  The
 * three getters return the same descriptor. */
KEST_EXPORT int kest_watch_get_unix_fd(KestWatch *watch);
KEST_EXPORT int kest_watch_get_fd(KestWatch *watch);
KEST_EXPORT int kest_watch_get_socket(KestWatch *watch);
/* The KEST_WATCH_READABLE / KEST_WATCH_WRITABLE conditions wanted. */
KEST_EXPORT unsigned int kest_watch_get_flags(KestWatch *watch);
/* A slot for the driver's own use.  Setting it releases the previous value
 * with the previous release function. */
KEST_EXPORT void *kest_watch_get_data(KestWatch *watch);
KEST_EXPORT void kest_watch_set_data(KestWatch *watch, void *data, KestFreeFunction free_data_function);
/* A disabled watch must not be waited on. */
KEST_EXPORT kest_bool_t kest_watch_get_enabled(KestWatch *watch);
/* Reports the conditions seen on the descriptor.  Returns false when the
 * owner ran out of memory and wants to be called again later. */
KEST_EXPORT kest_bool_t kest_watch_handle(KestWatch *watch, unsigned int flags);

/* Milliseconds between two runs. */
KEST_EXPORT int kest_timeout_get_interval(KestTimeout *timeout);
KEST_EXPORT void *kest_timeout_get_data(KestTimeout *timeout);
KEST_EXPORT void kest_timeout_set_data(KestTimeout *timeout, void *data, KestFreeFunction free_data_function);
KEST_EXPORT kest_bool_t kest_timeout_get_enabled(KestTimeout *timeout);
/* Runs the timeout; returns false when it ran out of memory. */
KEST_EXPORT kest_bool_t kest_timeout_handle(KestTimeout *timeout);

KEST_END_DECLS

#endif
