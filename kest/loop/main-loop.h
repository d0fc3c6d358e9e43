// The daemon's single-threaded event loop.
//
// Everything the daemon does after start-up is a watch, a timeout or a
// queued connection dispatch registered here.  One iteration polls every
// registered descriptor once, fires the timeouts that are due, runs the
// handlers of the ready watches and then dispatches the connections that
// asked for it.
#ifndef KEST_MAIN_LOOP_H
#define KEST_MAIN_LOOP_H

#include <cstdint>

#include "kest/foundation/hash-table.h"
#include "kest/foundation/list.h"
#include "kest/loop/socket-set.h"
#include "kest/loop/timeout.h"
#include "kest/loop/watch.h"
#include "kest/kest-connection.h"

struct KestConnection;

// Replacements that tests install to drive the loop without real time,
// real connections or real sleeps.  A null member (or null hooks) means
// the real function.
struct KestLoopTestHooks {
  void (*get_monotonic_time)(long *tv_sec, long *tv_usec);
  KestConnection *(*connection_ref)(KestConnection *connection);
  void (*connection_unref)(KestConnection *connection);
  // Returns a dispatch status (0 data remains, 1 complete, 2 need memory).
  int (*connection_dispatch)(KestConnection *connection);
};

// Work run once at the end of a dispatch round, embedded in the object it
// belongs to so that queueing it allocates nothing.
struct KestLoopRoundEndWork {
  KestLoopRoundEndWork *next;
  void (*run)(void *data);
  void *data;
  bool queued;
};

// A recently looked-up entry of the watch table; `watches` null: empty.
struct KestLoopWatchCacheEntry {
  int fd;
  KestList **watches;
};

// Slots of the watch-table cache, picked by descriptor number.
#define KEST_LOOP_WATCH_CACHE_SIZE 64

struct KestLoop {
  int32_t refcount;
  // Descriptor -> separately allocated KestList head of the watches on it,
  // one reference each.  An entry exists while a watch is registered on
  // the descriptor.
  KestHashTable *watches;
  // The heads of entries looked up lately, so that a ready descriptor
  // usually finds its watches without a hash lookup.  A head stays where
  // it is while its entry exists; a slot is emptied when its entry goes.
  KestLoopWatchCacheEntry watch_cache[KEST_LOOP_WATCH_CACHE_SIZE];
  KestSocketSet *socket_set;
  KestList *timeouts;  // TimeoutCallback records, in registration order
  // Bumped on every add or remove of a watch or timeout, so an iteration
  // notices that the lists it walks changed under it.
  int32_t callback_list_serial;
  int watch_count;
  int timeout_count;
  int depth;  // nesting of _kest_loop_run
  KestList *need_dispatch;  // connections, one reference each
  // A link given back by the last dispatch, kept for the next queueing so
  // that a connection queued once per message takes no link from the pool.
  KestList *spare_dispatch_link;
  // Work to run at the end of the current dispatch round, newest first,
  // linked through its own `next`.
  KestLoopRoundEndWork *round_end_work;
  // All null but in tests.
  KestLoopTestHooks test_hooks;
  // Messages dispatched so far in the current dispatch round; -1 outside
  // one.
  int round_dispatched;
  // Connections whose dispatch ran out of memory, one reference each.
  // They go back to need_dispatch once the poll after the retry time
  // (monotonic) has passed; nothing waits for memory inside an iteration.
  KestList *need_memory;
  long memory_retry_sec;
  long memory_retry_usec;
  // Told once when dispatching first runs out of memory after a time
  // without shortage.
  void (*out_of_memory_function)(void *data);
  void *out_of_memory_data;
  unsigned int out_of_memory_reported : 1;
  // A watch handler ran out of memory and its watch is parked until the
  // next poll has passed.
  unsigned int oom_watch_pending : 1;
};

struct TimeoutCallback {
  KestTimeout *timeout;  // not referenced: the owner removes it first
  // Monotonic time at which the current interval started.
  unsigned long last_tv_sec;
  unsigned long last_tv_usec;
};

// Null when out of memory.
KestLoop *_kest_loop_new();
KestLoop *_kest_loop_ref(KestLoop *loop);
// Owners remove their timeouts before the last reference goes.
void _kest_loop_unref(KestLoop *loop);

// False when out of memory; the loop is then unchanged.
bool _kest_loop_add_watch(KestLoop *loop, KestWatch *watch);
void _kest_loop_remove_watch(KestLoop *loop, KestWatch *watch);
// Recomputes what the watch's descriptor is polled for.
void _kest_loop_toggle_watch(KestLoop *loop, KestWatch *watch);
// A timeout's enabled bit and interval are read afresh on every iteration,
// so toggling it needs no call here.
bool _kest_loop_add_timeout(KestLoop *loop, KestTimeout *timeout);
void _kest_loop_remove_timeout(KestLoop *loop, KestTimeout *timeout);

// Queues the connection for dispatch at the end of the current or next
// iteration and takes a reference.  False when out of memory.  (Inline
// while the spare link serves: the daemon queues a connection for every
// message.)
bool _kest_loop_queue_dispatch_slow(KestLoop *loop, KestConnection *connection);
inline bool _kest_loop_queue_dispatch(KestLoop *loop, KestConnection *connection) {
  KestList *link = loop->spare_dispatch_link;
  if (link == nullptr || loop->test_hooks.connection_ref != nullptr)
    return _kest_loop_queue_dispatch_slow(loop, connection);
  loop->spare_dispatch_link = nullptr;
  link->data = connection;
  _kest_list_append_link(&loop->need_dispatch, link);
  kest_connection_ref(connection);
  return true;
}
// Dispatches every queued connection until it has nothing left, including
// connections queued meanwhile, and then writes the connections whose
// writes were deferred to the end of this round.  A connection that runs
// out of memory is set aside and dispatched again by the first iteration
// after _kest_loop_get_memory_retry_wait() milliseconds.  False when none
// was queued.
bool _kest_loop_dispatch(KestLoop *loop);
// Whether what the message being dispatched now sends may wait for the end
// of the dispatch round: inside a round, from its second message on (the
// first is written at once, so a round of one message adds no latency).
bool _kest_loop_can_defer_writes(KestLoop *loop);
// Runs `work` once at the end of the current dispatch round, however often
// it is queued before then (the connection layer writes what a round
// queued for a connection this way).  Only while
// _kest_loop_can_defer_writes.
void _kest_loop_run_at_round_end(KestLoop *loop, KestLoopRoundEndWork *work);
// The function told when dispatching runs out of memory: once, and again
// only after every set-aside connection was dispatched.  Null for none.
void _kest_loop_set_out_of_memory_function(KestLoop *loop, void (*function)(void *data), void *data);
// One iteration; block says whether the poll may wait.  True when anything
// was done.
bool _kest_loop_iterate(KestLoop *loop, bool block);
// Iterates until _kest_loop_quit is called for this level.
void _kest_loop_run(KestLoop *loop);
void _kest_loop_quit(KestLoop *loop);

// How long to wait before retrying something that ran out of memory.
int _kest_get_oom_wait();
// How long the loop sets aside a connection whose dispatch ran out of
// memory: shorter, since everything else is served meanwhile.
int _kest_loop_get_memory_retry_wait();
void _kest_wait_for_memory();

// Test-only: drives this loop without real time, real connections or real
// sleeps; null restores the real functions.
void _kest_loop_set_test_hooks(KestLoop *loop, const KestLoopTestHooks *hooks);

#endif
