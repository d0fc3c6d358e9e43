// A list of items that expire a fixed time after they were added, with one
// main-loop timer that fires when the oldest waiting item is due.  The
// daemon keeps its owed method-call replies in one.
//
// New items go first, so the list runs from the newest to the oldest.  An
// item whose added time is zero expires at the next check whatever the
// expiry delay; that is how an owner asks for an item to be handled now.
#ifndef KEST_BUS_EXPIRE_LIST_H
#define KEST_BUS_EXPIRE_LIST_H

#include "kest/foundation/list.h"

struct KestLoop;
struct KestTimeout;
struct BusExpireList;

// Every item begins with this.  Both times 0: expire at the next check.
// The item is kept on its list through its own link (whose data is the
// item), so adding one allocates nothing; the link's next is null while
// the item is on no list.
struct BusExpireItem {
  long added_tv_sec;
  long added_tv_usec;
  KestList link;
};

// Handles the expired item in `link` (normally removing and freeing it).
// False when memory ran out; the list then tries again 500 ms later.
typedef bool (*BusExpireFunc)(BusExpireList *list, KestList *link, void *data);

struct BusExpireList {
  KestList *items;
  KestTimeout *timeout;  // registered with `loop`; 100 ms and disabled at first
  KestLoop *loop;        // referenced
  BusExpireFunc expire_func;
  void *data;
  // Milliseconds; 0 or less: items expire only when their time is zero.
  int expire_after;
};

// Null when memory runs out.
BusExpireList *bus_expire_list_new(KestLoop *loop, int expire_after, BusExpireFunc expire_func, void *data);
// Removes the timer from the loop.  The items must already be gone.
void bus_expire_list_free(BusExpireList *list);

// Put the item (or the item of an item's link) first and make sure the
// timer runs.  Neither can fail; bus_expire_list_add always says true.
bool bus_expire_list_add(BusExpireList *list, BusExpireItem *item);
void bus_expire_list_add_link(BusExpireList *list, KestList *link);
// False when the item is not in the list.
bool bus_expire_list_remove(BusExpireList *list, BusExpireItem *item);
// Takes the item's link out; the item stays its owner's.
void bus_expire_list_remove_link(BusExpireList *list, KestList *link);
// Takes the link out without freeing it.
void bus_expire_list_unlink(BusExpireList *list, KestList *link);
KestList *bus_expire_list_get_first_link(BusExpireList *list);
KestList *bus_expire_list_get_next_link(BusExpireList *list, KestList *link);
bool bus_expire_list_contains_item(BusExpireList *list, BusExpireItem *item);
// The next main-loop iteration checks every item.
void bus_expire_list_recheck_immediately(BusExpireList *list);

// next_interval >= 0: fire after that many milliseconds; negative: stop.
void bus_expire_timeout_set_interval(KestTimeout *timeout, int next_interval);

// Milliseconds from (then_sec, then_usec) to (now_sec, now_usec).
double bus_elapsed_milliseconds(long then_sec, long then_usec, long now_sec, long now_usec);

#endif
