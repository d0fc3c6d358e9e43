// The daemon's event loop: watches, timeouts, dispatch rounds, set-aside
// connections and round-end work; the one place that waits.
#include "kest/loop/main-loop.h"

#include <climits>

#include "kest/foundation/diagnostics.h"
#include "kest/kest-connection.h"
#include "kest/kest-memory.h"
#include "kest/platform/monotonic-time.h"
#include "kest/platform/process.h"

namespace {

constexpr int kDispatchComplete = KEST_DISPATCH_COMPLETE;
constexpr int kDispatchNeedMemory = KEST_DISPATCH_NEED_MEMORY;

// Ready descriptors handled per iteration; poll reports the rest again.
constexpr int kMaxReadyPerIteration = 64;

// How long connections whose dispatch ran out of memory are set aside.
constexpr int kMemoryRetryMs = 100;

void get_time(const KestLoop *loop, long *tv_sec, long *tv_usec) {
  if (loop->test_hooks.get_monotonic_time != nullptr)
    loop->test_hooks.get_monotonic_time(tv_sec, tv_usec);
  else
    _kest_get_monotonic_time(tv_sec, tv_usec);
}

KestConnection *connection_ref(const KestLoop *loop, KestConnection *connection) {
  if (loop->test_hooks.connection_ref != nullptr)
    return loop->test_hooks.connection_ref(connection);
  return kest_connection_ref(connection);
}

void connection_unref(const KestLoop *loop, KestConnection *connection) {
  if (loop->test_hooks.connection_unref != nullptr)
    loop->test_hooks.connection_unref(connection);
  else
    kest_connection_unref(connection);
}

int connection_dispatch(const KestLoop *loop, KestConnection *connection) {
  if (loop->test_hooks.connection_dispatch != nullptr)
    return loop->test_hooks.connection_dispatch(connection);
  return kest_connection_dispatch(connection);
}

// Milliseconds from now until the set-aside connections are due (0 when
// they are), or -1 when there are none.
int until_memory_retry(KestLoop *loop) {
  if (loop->need_memory == nullptr)
    return -1;
  long tv_sec, tv_usec;
  get_time(loop, &tv_sec, &tv_usec);
  long left = (loop->memory_retry_sec - tv_sec) * 1000 + (loop->memory_retry_usec - tv_usec) / 1000;
  if (left <= 0)
    return 0;
  return left > kMemoryRetryMs ? kMemoryRetryMs : static_cast<int>(left);
}

// Sets the connection of `link` aside until memory may be available again.
void set_aside_for_memory(KestLoop *loop, KestList *link) {
  if (loop->need_memory == nullptr) {
    long tv_sec, tv_usec;
    get_time(loop, &tv_sec, &tv_usec);
    long usec = tv_usec + static_cast<long>(kMemoryRetryMs % 1000) * 1000;
    loop->memory_retry_sec = tv_sec + kMemoryRetryMs / 1000 + usec / 1000000;
    loop->memory_retry_usec = usec % 1000000;
  }
  _kest_list_append_link(&loop->need_memory, link);
  if (!loop->out_of_memory_reported) {
    loop->out_of_memory_reported = true;
    if (loop->out_of_memory_function != nullptr)
      loop->out_of_memory_function(loop->out_of_memory_data);
  }
}

// Queues the set-aside connections for dispatch again once they are due;
// true when it did.
bool retry_set_aside(KestLoop *loop) {
  if (loop->need_memory == nullptr || until_memory_retry(loop) != 0)
    return false;
  while (loop->need_memory != nullptr)
    _kest_list_append_link(&loop->need_dispatch, _kest_list_pop_first_link(&loop->need_memory));
  return true;
}

// Value-free function of the watch table: drops the watches of one
// descriptor and frees its list head.
void free_watch_table_entry(void *data) {
  auto *watches = static_cast<KestList **>(data);
  if (watches == nullptr)
    return;
  for (KestList *link = _kest_list_get_first_link(watches); link != nullptr;
       link = _kest_list_get_next_link(watches, link))
    _kest_watch_unref(static_cast<KestWatch *>(link->data));
  _kest_list_clear(watches);
  kest_free(watches);
}

KestLoopWatchCacheEntry *watch_cache_slot(KestLoop *loop, int fd) {
  return &loop->watch_cache[static_cast<unsigned>(fd) % KEST_LOOP_WATCH_CACHE_SIZE];
}

KestList **watches_for_fd(KestLoop *loop, int fd) {
  KestLoopWatchCacheEntry *slot = watch_cache_slot(loop, fd);
  if (slot->watches != nullptr && slot->fd == fd)
    return slot->watches;
  auto *watches = static_cast<KestList **>(_kest_hash_table_lookup_int(loop->watches, fd));
  if (watches != nullptr)
    *slot = KestLoopWatchCacheEntry{fd, watches};
  return watches;
}

// Drops the table entry of fd (which frees its list head), and its cache
// slot with it.
void remove_watches_for_fd(KestLoop *loop, int fd) {
  KestLoopWatchCacheEntry *slot = watch_cache_slot(loop, fd);
  if (slot->fd == fd)
    *slot = KestLoopWatchCacheEntry{-1, nullptr};
  _kest_hash_table_remove_int(loop->watches, fd);
}

KestList *find_watch_link(KestList **watches, KestWatch *watch) {
  if (watches == nullptr)
    return nullptr;
  for (KestList *link = _kest_list_get_first_link(watches); link != nullptr;
       link = _kest_list_get_next_link(watches, link)) {
    if (link->data == watch)
      return link;
  }
  return nullptr;
}

// Polls the descriptor for the union of what its enabled, unparked watches
// want, or not at all when none qualifies.
void refresh_watches_for_fd(KestLoop *loop, KestList **watches, int fd) {
  if (watches == nullptr)
    watches = watches_for_fd(loop, fd);
  if (watches == nullptr)
    return;

  unsigned int flags = 0;
  bool interested = false;
  for (KestList *link = _kest_list_get_first_link(watches); link != nullptr;
       link = _kest_list_get_next_link(watches, link)) {
    auto *watch = static_cast<KestWatch *>(link->data);
    if (_kest_watch_get_enabled(watch) && !_kest_watch_get_oom_last_time(watch)) {
      flags |= kest_watch_get_flags(watch);
      interested = true;
    }
  }

  if (interested)
    _kest_socket_set_enable(loop->socket_set, fd, flags);
  else
    _kest_socket_set_disable(loop->socket_set, fd);
}

// Stores in *timeout the milliseconds left on tcb and returns whether it
// is due.  When the clock went back behind the record, the interval starts
// again from now.
bool check_timeout(long tv_sec, long tv_usec, TimeoutCallback *tcb, int *timeout) {
  long interval = kest_timeout_get_interval(tcb->timeout);

  long expiration_tv_sec = static_cast<long>(tcb->last_tv_sec) + interval / 1000;
  long expiration_tv_usec = static_cast<long>(tcb->last_tv_usec) + (interval % 1000) * 1000;
  if (expiration_tv_usec >= 1000000) {
    expiration_tv_usec -= 1000000;
    expiration_tv_sec += 1;
  }

  long sec_remaining = expiration_tv_sec - tv_sec;
  long msec_remaining = (expiration_tv_usec - tv_usec) / 1000;

  long remaining;
  if (sec_remaining < 0 || (sec_remaining == 0 && msec_remaining < 0)) {
    remaining = 0;
  } else {
    if (msec_remaining < 0) {
      msec_remaining += 1000;
      sec_remaining -= 1;
    }
    if (sec_remaining > INT_MAX / 1000 || msec_remaining > INT_MAX)
      remaining = INT_MAX;
    else
      remaining = sec_remaining * 1000 + msec_remaining;
    if (remaining > INT_MAX)
      remaining = INT_MAX;
  }

  if (remaining > interval) {
    tcb->last_tv_sec = static_cast<unsigned long>(tv_sec);
    tcb->last_tv_usec = static_cast<unsigned long>(tv_usec);
    remaining = interval;
  }

  *timeout = static_cast<int>(remaining);
  return remaining == 0;
}

// Drops every watch registered on fd after poll reported the descriptor
// closed.  Its poll entry goes too: otherwise poll would report it again
// on every iteration, since the invalidated watches can no longer be
// found by their owners' removal.
void cull_watches_for_invalid_fd(KestLoop *loop, int fd) {
  _kest_warn("invalid request, socket fd %d not open\n", fd);

  KestList **watches = watches_for_fd(loop, fd);
  if (watches == nullptr)
    return;
  for (KestList *link = _kest_list_get_first_link(watches); link != nullptr;
       link = _kest_list_get_next_link(watches, link)) {
    _kest_watch_invalidate(static_cast<KestWatch *>(link->data));
    loop->watch_count -= 1;
  }
  loop->callback_list_serial += 1;
  remove_watches_for_fd(loop, fd);
  _kest_socket_set_remove(loop->socket_set, fd);
}

// Clears the out-of-memory mark of every parked watch so that the next
// poll includes it again.
void rearm_parked_watches(KestLoop *loop) {
  KestHashIter iter;
  _kest_hash_iter_init(loop->watches, &iter);
  while (_kest_hash_iter_next(&iter)) {
    auto *watches = static_cast<KestList **>(_kest_hash_iter_get_value(&iter));
    int fd = _kest_hash_iter_get_int_key(&iter);
    bool changed = false;
    for (KestList *link = _kest_list_get_first_link(watches); link != nullptr;
         link = _kest_list_get_next_link(watches, link)) {
      auto *watch = static_cast<KestWatch *>(link->data);
      if (_kest_watch_get_oom_last_time(watch)) {
        _kest_watch_set_oom_last_time(watch, false);
        changed = true;
      }
    }
    if (changed)
      refresh_watches_for_fd(loop, watches, fd);
  }
}

}  // namespace

KestLoop *_kest_loop_new() {
  KestLoop *loop = kest_new0(KestLoop, 1);
  if (loop == nullptr)
    return nullptr;
  loop->refcount = 1;
  loop->watches = _kest_hash_table_new(KEST_HASH_INT, nullptr, free_watch_table_entry);
  loop->socket_set = _kest_socket_set_new(0);
  loop->round_dispatched = -1;
  if (loop->watches == nullptr || loop->socket_set == nullptr) {
    if (loop->watches != nullptr)
      _kest_hash_table_unref(loop->watches);
    if (loop->socket_set != nullptr)
      _kest_socket_set_free(loop->socket_set);
    kest_free(loop);
    return nullptr;
  }
  return loop;
}

KestLoop *_kest_loop_ref(KestLoop *loop) {
  loop->refcount += 1;
  return loop;
}

void _kest_loop_unref(KestLoop *loop) {
  loop->refcount -= 1;
  if (loop->refcount > 0)
    return;

  while (loop->need_dispatch != nullptr)
    connection_unref(loop, static_cast<KestConnection *>(_kest_list_pop_first(&loop->need_dispatch)));
  while (loop->need_memory != nullptr)
    connection_unref(loop, static_cast<KestConnection *>(_kest_list_pop_first(&loop->need_memory)));
  if (loop->spare_dispatch_link != nullptr)
    _kest_list_free_link(loop->spare_dispatch_link);

  // Records of timeouts still registered; the timeouts are their owners'.
  while (loop->timeouts != nullptr)
    kest_free(_kest_list_pop_first(&loop->timeouts));

  _kest_hash_table_unref(loop->watches);
  _kest_socket_set_free(loop->socket_set);
  kest_free(loop);
}

bool _kest_loop_add_watch(KestLoop *loop, KestWatch *watch) {
  int fd = kest_watch_get_socket(watch);

  KestList **watches = watches_for_fd(loop, fd);
  if (watches == nullptr) {
    watches = kest_new0(KestList *, 1);
    if (watches == nullptr)
      return false;
    if (!_kest_hash_table_insert_int(loop->watches, fd, watches)) {
      kest_free(watches);
      return false;
    }
  }

  if (!_kest_list_append(watches, _kest_watch_ref(watch))) {
    _kest_watch_unref(watch);
    if (*watches == nullptr)
      remove_watches_for_fd(loop, fd);
    return false;
  }

  if (_kest_list_length_is_one(watches)) {
    if (!_kest_socket_set_add(loop->socket_set, fd, kest_watch_get_flags(watch),
                              kest_watch_get_enabled(watch))) {
      remove_watches_for_fd(loop, fd);
      return false;
    }
  } else {
    refresh_watches_for_fd(loop, watches, fd);
  }

  loop->callback_list_serial += 1;
  loop->watch_count += 1;
  return true;
}

void _kest_loop_remove_watch(KestLoop *loop, KestWatch *watch) {
  int fd = kest_watch_get_socket(watch);
  KestList **watches = watches_for_fd(loop, fd);
  KestList *link = find_watch_link(watches, watch);

  // An owner may invalidate its watch before removing it, and then the
  // descriptor no longer tells where it is registered.
  if (link == nullptr) {
    KestHashIter iter;
    _kest_hash_iter_init(loop->watches, &iter);
    while (link == nullptr && _kest_hash_iter_next(&iter)) {
      watches = static_cast<KestList **>(_kest_hash_iter_get_value(&iter));
      fd = _kest_hash_iter_get_int_key(&iter);
      link = find_watch_link(watches, watch);
    }
  }

  if (link == nullptr) {
    _kest_warn("could not find watch %p to remove\n", static_cast<void *>(watch));
    return;
  }

  _kest_list_remove_link(watches, link);
  loop->callback_list_serial += 1;
  loop->watch_count -= 1;
  _kest_watch_unref(watch);
  if (*watches == nullptr) {
    remove_watches_for_fd(loop, fd);
    _kest_socket_set_remove(loop->socket_set, fd);
  } else {
    // The conditions only the removed watch wanted are not polled for any
    // more; a writable descriptor would wake the loop forever.
    refresh_watches_for_fd(loop, watches, fd);
  }
}

void _kest_loop_toggle_watch(KestLoop *loop, KestWatch *watch) {
  refresh_watches_for_fd(loop, nullptr, kest_watch_get_socket(watch));
}

bool _kest_loop_add_timeout(KestLoop *loop, KestTimeout *timeout) {
  TimeoutCallback *tcb = kest_new0(TimeoutCallback, 1);
  if (tcb == nullptr)
    return false;
  tcb->timeout = timeout;
  long tv_sec, tv_usec;
  get_time(loop, &tv_sec, &tv_usec);
  tcb->last_tv_sec = static_cast<unsigned long>(tv_sec);
  tcb->last_tv_usec = static_cast<unsigned long>(tv_usec);

  if (!_kest_list_append(&loop->timeouts, tcb)) {
    kest_free(tcb);
    return false;
  }
  loop->callback_list_serial += 1;
  loop->timeout_count += 1;
  return true;
}

void _kest_loop_remove_timeout(KestLoop *loop, KestTimeout *timeout) {
  for (KestList *link = _kest_list_get_first_link(&loop->timeouts); link != nullptr;
       link = _kest_list_get_next_link(&loop->timeouts, link)) {
    auto *tcb = static_cast<TimeoutCallback *>(link->data);
    if (tcb->timeout != timeout)
      continue;
    _kest_list_remove_link(&loop->timeouts, link);
    kest_free(tcb);
    loop->callback_list_serial += 1;
    loop->timeout_count -= 1;
    return;
  }

  _kest_warn("could not find timeout %p to remove\n", static_cast<void *>(timeout));
}

bool _kest_loop_queue_dispatch_slow(KestLoop *loop, KestConnection *connection) {
  KestList *link = loop->spare_dispatch_link;
  if (link != nullptr) {
    loop->spare_dispatch_link = nullptr;
    link->data = connection;
  } else {
    link = _kest_list_alloc_link(connection);
    if (link == nullptr)
      return false;
  }
  _kest_list_append_link(&loop->need_dispatch, link);
  connection_ref(loop, connection);
  return true;
}

bool _kest_loop_dispatch(KestLoop *loop) {
  if (loop->need_dispatch == nullptr)
    return false;

  loop->round_dispatched = 0;
  while (loop->need_dispatch != nullptr) {
    KestList *link = _kest_list_pop_first_link(&loop->need_dispatch);
    auto *connection = static_cast<KestConnection *>(link->data);
    int status;
    do {
      status = connection_dispatch(loop, connection);
      loop->round_dispatched += 1;
    } while (status != kDispatchComplete && status != kDispatchNeedMemory);
    if (status == kDispatchNeedMemory) {
      // The reference and the link go with it.
      set_aside_for_memory(loop, link);
      continue;
    }
    if (loop->spare_dispatch_link == nullptr) {
      link->data = nullptr;
      loop->spare_dispatch_link = link;
    } else {
      _kest_list_free_link(link);
    }
    connection_unref(loop, connection);
  }
  loop->round_dispatched = -1;
  // Writing runs no dispatch, so no connection joins the list meanwhile.
  while (KestLoopRoundEndWork *work = loop->round_end_work) {
    loop->round_end_work = work->next;
    work->next = nullptr;
    work->queued = false;
    work->run(work->data);
  }
  if (loop->need_memory == nullptr)
    loop->out_of_memory_reported = false;
  return true;
}

bool _kest_loop_can_defer_writes(KestLoop *loop) { return loop->round_dispatched > 0; }

void _kest_loop_run_at_round_end(KestLoop *loop, KestLoopRoundEndWork *work) {
  if (work->queued)
    return;
  work->queued = true;
  work->next = loop->round_end_work;
  loop->round_end_work = work;
}

void _kest_loop_set_out_of_memory_function(KestLoop *loop, void (*function)(void *data), void *data) {
  loop->out_of_memory_function = function;
  loop->out_of_memory_data = data;
}

bool _kest_loop_iterate(KestLoop *loop, bool block) {
  bool retval = false;
  int orig_depth = loop->depth;
  KestSocketEvent ready[kMaxReadyPerIteration];
  int n_ready;
  int timeout = -1;
  int32_t initial_serial;

  if (_kest_hash_table_get_n_entries(loop->watches) == 0 && loop->timeouts == nullptr &&
      loop->need_memory == nullptr)
    goto next_iteration;

  if (loop->timeout_count > 0) {
    // The clock is read once, and only when some timeout is enabled.
    long tv_sec = 0, tv_usec = 0;
    bool have_time = false;
    for (KestList *link = _kest_list_get_first_link(&loop->timeouts); link != nullptr;
         link = _kest_list_get_next_link(&loop->timeouts, link)) {
      auto *tcb = static_cast<TimeoutCallback *>(link->data);
      if (!tcb->timeout->enabled)
        continue;
      if (!have_time) {
        get_time(loop, &tv_sec, &tv_usec);
        have_time = true;
      }
      int msecs_remaining;
      check_timeout(tv_sec, tv_usec, tcb, &msecs_remaining);
      if (timeout < 0 || msecs_remaining < timeout)
        timeout = msecs_remaining;
      if (timeout == 0)
        break;
    }
  }

  if (!block || loop->need_dispatch != nullptr)
    timeout = 0;

  // Connections set aside for memory are tried again when their time has
  // come; the poll meanwhile serves everything else.
  if (loop->need_memory != nullptr) {
    int retry = until_memory_retry(loop);
    if (timeout < 0 || retry < timeout)
      timeout = retry;
  }

  // Parked watches are taken back in after the next poll; make sure it
  // comes soon.
  if (loop->oom_watch_pending && (timeout < 0 || timeout > _kest_get_oom_wait()))
    timeout = _kest_get_oom_wait();

  n_ready = _kest_socket_set_poll(loop->socket_set, ready, kMaxReadyPerIteration, timeout);

  if (retry_set_aside(loop))
    retval = true;

  if (loop->oom_watch_pending) {
    loop->oom_watch_pending = false;
    rearm_parked_watches(loop);
    retval = true;
  }

  initial_serial = loop->callback_list_serial;

  if (loop->timeout_count > 0) {
    long tv_sec = 0, tv_usec = 0;
    bool have_time = false;
    KestList *link = _kest_list_get_first_link(&loop->timeouts);
    while (link != nullptr) {
      KestList *next = _kest_list_get_next_link(&loop->timeouts, link);
      if (initial_serial != loop->callback_list_serial || orig_depth != loop->depth)
        goto next_iteration;
      auto *tcb = static_cast<TimeoutCallback *>(link->data);
      if (!tcb->timeout->enabled) {
        link = next;
        continue;
      }
      // Read after the poll, once for every timeout of this pass.
      if (!have_time) {
        get_time(loop, &tv_sec, &tv_usec);
        have_time = true;
      }
      int msecs_remaining;
      if (check_timeout(tv_sec, tv_usec, tcb, &msecs_remaining)) {
        tcb->last_tv_sec = static_cast<unsigned long>(tv_sec);
        tcb->last_tv_usec = static_cast<unsigned long>(tv_usec);
        // A handler out of memory simply runs again after its interval.
        kest_timeout_handle(tcb->timeout);
        retval = true;
      }
      link = next;
    }
  }

  for (int i = 0; i < n_ready; ++i) {
    if (initial_serial != loop->callback_list_serial || orig_depth != loop->depth)
      goto next_iteration;

    int fd = ready[i].fd;
    unsigned int condition = ready[i].flags;

    if (condition & _KEST_WATCH_NVAL) {
      cull_watches_for_invalid_fd(loop, fd);
      goto next_iteration;
    }

    if (condition == 0)
      continue;
    KestList **watches = watches_for_fd(loop, fd);
    if (watches == nullptr)
      continue;

    bool any_oom = false;
    KestList *link = _kest_list_get_first_link(watches);
    while (link != nullptr) {
      KestList *next = _kest_list_get_next_link(watches, link);
      auto *watch = static_cast<KestWatch *>(link->data);
      if (_kest_watch_get_enabled(watch)) {
        // The handler may remove the watch and its owner drop it.
        _kest_watch_ref(watch);
        bool handled = kest_watch_handle(watch, condition);
        retval = true;
        if (!handled) {
          _kest_watch_set_oom_last_time(watch, true);
          loop->oom_watch_pending = true;
          any_oom = true;
        }
        _kest_watch_unref(watch);

        if (initial_serial != loop->callback_list_serial || orig_depth != loop->depth) {
          if (any_oom)
            refresh_watches_for_fd(loop, nullptr, fd);
          goto next_iteration;
        }
      }
      link = next;
    }
    if (any_oom)
      refresh_watches_for_fd(loop, watches, fd);
  }

next_iteration:
  if (_kest_loop_dispatch(loop))
    retval = true;
  return retval;
}

void _kest_loop_run(KestLoop *loop) {
  _kest_loop_ref(loop);
  int our_exit_depth = loop->depth;
  loop->depth += 1;
  while (loop->depth != our_exit_depth)
    _kest_loop_iterate(loop, true);
  _kest_loop_unref(loop);
}

void _kest_loop_quit(KestLoop *loop) { loop->depth -= 1; }

int _kest_get_oom_wait() { return 500; }

int _kest_loop_get_memory_retry_wait() { return kMemoryRetryMs; }

void _kest_wait_for_memory() { _kest_sleep_milliseconds(_kest_get_oom_wait()); }

void _kest_loop_set_test_hooks(KestLoop *loop, const KestLoopTestHooks *hooks) {
  loop->test_hooks = hooks != nullptr ? *hooks : KestLoopTestHooks{};
}
