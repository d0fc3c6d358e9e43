// Circular doubly linked lists of untyped pointers.  A list is the address
// of its first link (null when empty); the first link's prev is the last
// link.  All links of the process come from one shared pool, so adding and
// removing elements does not reach the system allocator in steady state.
// The list never owns its data.
#ifndef KEST_LIST_H
#define KEST_LIST_H

#include "kest/foundation/mem-pool.h"
#include "kest/foundation/threads-internal.h"

struct KestList {
  KestList *prev;
  KestList *next;
  void *data;
};

typedef void (*KestForeachFunction)(void *element, void *data);

// The pool every link comes from: it exists exactly while at least one
// link is allocated, guarded by _kest_lock_list.
extern KestMemPool *_kest_list_pool;

// False when no link could be allocated; the list is then unchanged.
bool _kest_list_append(KestList **list, void *data);
bool _kest_list_prepend(KestList **list, void *data);
// A null after_this_link prepends.
bool _kest_list_insert_after(KestList **list, KestList *after_this_link, void *data);

// Free-standing links, for code that must add to a list at a moment when
// it cannot fail: allocate the link early, add it later.
// (Inline without threads while the pool has released links to hand out
// and keeps others: every queued message takes and gives back one.)
KestList *_kest_list_alloc_link_slow(void *data);
void _kest_list_free_link_slow(KestList *link);
inline KestList *_kest_list_alloc_link(void *data) {
  KestMemPool *pool = _kest_list_pool;
  if (_kest_threads_initialized() || pool == nullptr || pool->free_elements == nullptr)
    return _kest_list_alloc_link_slow(data);
  auto *link = static_cast<KestList *>(_kest_mem_pool_alloc(pool));
  link->prev = nullptr;
  link->next = nullptr;
  link->data = data;
  return link;
}
inline void _kest_list_free_link(KestList *link) {
  KestMemPool *pool = _kest_list_pool;
  // The last link out frees the pool: that one takes the slow path.
  if (_kest_threads_initialized() || pool->allocated_elements <= 1) {
    _kest_list_free_link_slow(link);
    return;
  }
  _kest_mem_pool_dealloc(pool, link);
}
// (Adding and taking out a link are inline: the message queues do both
// for every message.)
inline void _kest_list_prepend_link(KestList **list, KestList *link) {
  KestList *first = *list;
  if (first == nullptr) {
    link->prev = link;
    link->next = link;
  } else {
    link->next = first;
    link->prev = first->prev;
    first->prev = link;
    link->prev->next = link;
  }
  *list = link;
}
inline void _kest_list_append_link(KestList **list, KestList *link) {
  _kest_list_prepend_link(list, link);
  // The new first link is last once the head moves on to its successor.
  *list = (*list)->next;
}
// A null before_this_link appends.
void _kest_list_insert_before_link(KestList **list, KestList *before_this_link, KestList *link);
// A null after_this_link prepends.
void _kest_list_insert_after_link(KestList **list, KestList *after_this_link, KestList *link);

// Remove and free the first (searching from the head) or the last
// (searching from the tail) link whose data is the given pointer.
bool _kest_list_remove(KestList **list, void *data);
bool _kest_list_remove_last(KestList **list, void *data);
KestList *_kest_list_find_last(KestList **list, void *data);
// Takes the link out of the list without freeing it; its prev and next
// become null.
inline void _kest_list_unlink(KestList **list, KestList *link) {
  if (link->next == link) {
    // The only link.
    *list = nullptr;
  } else {
    link->prev->next = link->next;
    link->next->prev = link->prev;
    if (*list == link)
      *list = link->next;
  }
  link->next = nullptr;
  link->prev = nullptr;
}
void _kest_list_remove_link(KestList **list, KestList *link);
// Frees every link (not the data) and empties the list.
void _kest_list_clear(KestList **list);

// (Inline: the queues look at their heads on every round.)
inline KestList *_kest_list_get_first_link(KestList **list) { return *list; }
inline KestList *_kest_list_get_last_link(KestList **list) { return *list == nullptr ? nullptr : (*list)->prev; }
inline void *_kest_list_get_first(KestList **list) { return *list == nullptr ? nullptr : (*list)->data; }
inline void *_kest_list_get_last(KestList **list) { return *list == nullptr ? nullptr : (*list)->prev->data; }
// Unlinked, not freed; null for an empty list.
inline KestList *_kest_list_pop_first_link(KestList **list) {
  KestList *link = *list;
  if (link == nullptr)
    return nullptr;
  _kest_list_unlink(list, link);
  return link;
}
// The data of the first or last link, which is freed; null when empty.
void *_kest_list_pop_first(KestList **list);
void *_kest_list_pop_last(KestList **list);

// dest receives a new list holding the same data in the same order; on
// failure dest is empty.
bool _kest_list_copy(KestList **list, KestList **dest);
int _kest_list_get_length(KestList **list);
bool _kest_list_length_is_one(KestList **list);

// Calls function(element data, data) for each element from first to
// last.  The next link is fetched before each call, so the function may
// remove and free the current link, but no other.
void _kest_list_foreach(KestList **list, KestForeachFunction function, void *data);

// The link after `link`, or null after the last.
inline KestList *_kest_list_get_next_link(KestList **list, KestList *link) {
  return link->next == *list ? nullptr : link->next;
}

// The link before `link`, or null before the first.
inline KestList *_kest_list_get_prev_link(KestList **list, KestList *link) {
  return link == *list ? nullptr : link->prev;
}

#endif
