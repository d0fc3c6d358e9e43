// The timed list and its expiry walk; apart because pending replies and
// incomplete connections both expire this way.
#include "bus/core/expire-list.h"

#include "kest/kest-memory.h"
#include "kest/kest-watch.h"
#include "kest/loop/main-loop.h"
#include "kest/platform/monotonic-time.h"
#include "kest/loop/timeout.h"

namespace {

// The longest the timer waits, however far off the next expiry is.
constexpr int kMaxWaitMilliseconds = 3600000;

bool item_expires_now(const BusExpireItem *item, double elapsed, int expire_after) {
  if (item->added_tv_sec == 0 && item->added_tv_usec == 0)
    return true;
  return expire_after > 0 && elapsed >= expire_after;
}

// The timer's handler; always reports success, since running out of
// memory is handled by retrying after the out-of-memory pause.
bool bus_expirelist_expire(void *data) {
  auto *list = static_cast<BusExpireList *>(data);
  int next_interval = -1;
  int min_wait = kMaxWaitMilliseconds;
  bool some_waiting = false;

  if (list->items != nullptr) {
    long now_sec, now_usec;
    _kest_get_monotonic_time(&now_sec, &now_usec);

    KestList *link = _kest_list_get_first_link(&list->items);
    while (link != nullptr) {
      KestList *next = _kest_list_get_next_link(&list->items, link);
      auto *item = static_cast<BusExpireItem *>(link->data);
      double elapsed = bus_elapsed_milliseconds(item->added_tv_sec, item->added_tv_usec, now_sec, now_usec);

      if (item_expires_now(item, elapsed, list->expire_after)) {
        if (!list->expire_func(list, link, list->data)) {
          next_interval = _kest_get_oom_wait();
          break;
        }
      } else if (list->expire_after > 0) {
        double to_wait = list->expire_after - elapsed;
        int wait = to_wait < min_wait ? static_cast<int>(to_wait) : min_wait;
        if (wait < min_wait)
          min_wait = wait;
        some_waiting = true;
      }
      link = next;
    }
  }

  if (next_interval < 0 && some_waiting)
    next_interval = min_wait;
  bus_expire_timeout_set_interval(list->timeout, next_interval);
  return true;
}

// Starts a stopped timer for a newly listed item, so that the next
// iteration of the main loop computes the real wait.  An item that can
// never expire (no delay, and a time that is not cleared) needs no run:
// the walk would find nothing to do and stop the timer again.
void ensure_running(BusExpireList *list, const BusExpireItem *item) {
  if (kest_timeout_get_enabled(list->timeout))
    return;
  if (list->expire_after <= 0 && !(item->added_tv_sec == 0 && item->added_tv_usec == 0))
    return;
  bus_expire_timeout_set_interval(list->timeout, 0);
}

}  // namespace

double bus_elapsed_milliseconds(long then_sec, long then_usec, long now_sec, long now_usec) {
  return static_cast<double>(now_sec - then_sec) * 1000.0 + static_cast<double>(now_usec - then_usec) / 1000.0;
}

void bus_expire_timeout_set_interval(KestTimeout *timeout, int next_interval) {
  if (next_interval >= 0) {
    _kest_timeout_set_interval(timeout, next_interval);
    _kest_timeout_set_enabled(timeout, true);
  } else {
    _kest_timeout_set_enabled(timeout, false);
  }
}

BusExpireList *bus_expire_list_new(KestLoop *loop, int expire_after, BusExpireFunc expire_func, void *data) {
  BusExpireList *list = kest_new0(BusExpireList, 1);
  if (list == nullptr)
    return nullptr;
  list->expire_func = expire_func;
  list->data = data;
  list->expire_after = expire_after;

  list->timeout = _kest_timeout_new(100, bus_expirelist_expire, list, nullptr);
  if (list->timeout == nullptr) {
    kest_free(list);
    return nullptr;
  }
  _kest_timeout_set_enabled(list->timeout, false);
  if (!_kest_loop_add_timeout(loop, list->timeout)) {
    _kest_timeout_unref(list->timeout);
    kest_free(list);
    return nullptr;
  }
  list->loop = _kest_loop_ref(loop);
  return list;
}

void bus_expire_list_free(BusExpireList *list) {
  _kest_loop_remove_timeout(list->loop, list->timeout);
  _kest_timeout_unref(list->timeout);
  _kest_loop_unref(list->loop);
  // Items and their links are the owner's; any left are only let go.
  while (list->items != nullptr)
    _kest_list_unlink(&list->items, list->items);
  kest_free(list);
}

bool bus_expire_list_add(BusExpireList *list, BusExpireItem *item) {
  item->link.data = item;
  bus_expire_list_add_link(list, &item->link);
  return true;
}

void bus_expire_list_add_link(BusExpireList *list, KestList *link) {
  _kest_list_prepend_link(&list->items, link);
  ensure_running(list, static_cast<const BusExpireItem *>(link->data));
}

bool bus_expire_list_remove(BusExpireList *list, BusExpireItem *item) {
  if (item->link.next == nullptr)
    return false;
  _kest_list_unlink(&list->items, &item->link);
  return true;
}

void bus_expire_list_remove_link(BusExpireList *list, KestList *link) { _kest_list_unlink(&list->items, link); }

void bus_expire_list_unlink(BusExpireList *list, KestList *link) { _kest_list_unlink(&list->items, link); }

KestList *bus_expire_list_get_first_link(BusExpireList *list) { return _kest_list_get_first_link(&list->items); }

KestList *bus_expire_list_get_next_link(BusExpireList *list, KestList *link) {
  return _kest_list_get_next_link(&list->items, link);
}

bool bus_expire_list_contains_item(BusExpireList *list, BusExpireItem *item) {
  for (KestList *link = _kest_list_get_first_link(&list->items); link != nullptr;
       link = _kest_list_get_next_link(&list->items, link)) {
    if (link->data == item)
      return true;
  }
  return false;
}

void bus_expire_list_recheck_immediately(BusExpireList *list) { bus_expire_timeout_set_interval(list->timeout, 0); }
