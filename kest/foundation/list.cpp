// Circular lists and the shared pool their links come from; apart as the
// most used container of the library.
#include "kest/foundation/list.h"

#include "kest/foundation/mem-pool.h"
#include "kest/foundation/threads-internal.h"

// Exists exactly while at least one link is allocated; guarded by
// _kest_lock_list.
KestMemPool *_kest_list_pool = nullptr;

namespace {

// Holds the lock across both creating the pool and taking a link, so two threads cannot each
// create a pool. The new link belongs to no list, and its null neighbours stay until it is added
// to one.
KestList *alloc_link(void *data) {
  _kest_rmutex_lock(_kest_lock_list);
  bool created = false;
  if (_kest_list_pool == nullptr) {
    // Links are not zeroed by the pool: all three fields are set here.
    _kest_list_pool = _kest_mem_pool_new(sizeof(KestList), false);
    if (_kest_list_pool == nullptr) {
      _kest_rmutex_unlock(_kest_lock_list);
      return nullptr;
    }
    created = true;
  }
  KestList *link = static_cast<KestList *>(_kest_mem_pool_alloc(_kest_list_pool));
  if (link != nullptr) {
    link->prev = nullptr;
    link->next = nullptr;
    link->data = data;
  } else if (created) {
    // A pool made by this very call holds no links, so it is dropped again to keep the rule that a
    // pool exists only while a link is allocated. An older pool still serves other links and must
    // stay.
    _kest_mem_pool_free(_kest_list_pool);
    _kest_list_pool = nullptr;
  }
  _kest_rmutex_unlock(_kest_lock_list);
  return link;
}

void free_link(KestList *link) {
  _kest_rmutex_lock(_kest_lock_list);
  // The deallocation reports true when this was the last link out, and the pool then goes with it.
  if (_kest_mem_pool_dealloc(_kest_list_pool, link)) {
    _kest_mem_pool_free(_kest_list_pool);
    _kest_list_pool = nullptr;
  }
  _kest_rmutex_unlock(_kest_lock_list);
}

// Puts link before before_this_link in a non-empty list, or makes it the
// only link of an empty one (before_this_link is then ignored).
void link_before(KestList **list, KestList *before_this_link, KestList *link) {
  if (*list == nullptr) {
    link->prev = link;
    link->next = link;
    *list = link;
    return;
  }
  link->next = before_this_link;
  // The old neighbour must be read before the next line overwrites it. Putting B before a lone A
  // makes both of B's pointers A and both of A's pointers B.
  link->prev = before_this_link->prev;
  before_this_link->prev = link;
  link->prev->next = link;
  // In a circle, the place before the head is also the place after the tail; moving the head is
  // what makes the link first instead of last.
  if (before_this_link == *list)
    *list = link;
}

// The head never moves in a non-empty list: after the last link, whose next is the head, the new
// link simply becomes the tail.
void link_after(KestList **list, KestList *after_this_link, KestList *link) {
  if (*list == nullptr) {
    link->prev = link;
    link->next = link;
    *list = link;
    return;
  }
  link->prev = after_this_link;
  link->next = after_this_link->next;
  after_this_link->next = link;
  link->next->prev = link;
}

}  // namespace

KestList *_kest_list_alloc_link_slow(void *data) { return alloc_link(data); }

void _kest_list_free_link_slow(KestList *link) { free_link(link); }

bool _kest_list_append(KestList **list, void *data) {
  KestList *link = _kest_list_alloc_link(data);
  if (link == nullptr)
    return false;
  _kest_list_append_link(list, link);
  return true;
}

bool _kest_list_prepend(KestList **list, void *data) {
  KestList *link = _kest_list_alloc_link(data);
  if (link == nullptr)
    return false;
  _kest_list_prepend_link(list, link);
  return true;
}

bool _kest_list_insert_after(KestList **list, KestList *after_this_link, void *data) {
  KestList *link = _kest_list_alloc_link(data);
  if (link == nullptr)
    return false;
  _kest_list_insert_after_link(list, after_this_link, link);
  return true;
}

void _kest_list_insert_before_link(KestList **list, KestList *before_this_link, KestList *link) {
  if (before_this_link == nullptr)
    _kest_list_append_link(list, link);
  else
    link_before(list, before_this_link, link);
}

// The null case must be settled here, because link_after reads through its position argument
// whenever the list is not empty.
void _kest_list_insert_after_link(KestList **list, KestList *after_this_link, KestList *link) {
  if (after_this_link == nullptr)
    _kest_list_prepend_link(list, link);
  else
    link_after(list, after_this_link, link);
}

// The link must belong to this list. It is unlinked first because its neighbours are reached
// through its own pointers, which are gone once it is freed.
void _kest_list_remove_link(KestList **list, KestList *link) {
  _kest_list_unlink(list, link);
  free_link(link);
}

// Only the first match goes; with the data A, B, A the later A stays. Returning at once also keeps
// the loop from stepping on from a freed link.
bool _kest_list_remove(KestList **list, void *data) {
  for (KestList *link = *list; link != nullptr; link = _kest_list_get_next_link(list, link)) {
    if (link->data == data) {
      _kest_list_remove_link(list, link);
      return true;
    }
  }
  return false;
}

KestList *_kest_list_find_last(KestList **list, void *data) {
  for (KestList *link = _kest_list_get_last_link(list); link != nullptr; link = _kest_list_get_prev_link(list, link)) {
    if (link->data == data)
      return link;
  }
  return nullptr;
}

bool _kest_list_remove_last(KestList **list, void *data) {
  KestList *link = _kest_list_find_last(list, data);
  if (link == nullptr)
    return false;
  _kest_list_remove_link(list, link);
  return true;
}

void _kest_list_clear(KestList **list) {
  KestList *link = *list;
  while (link != nullptr) {
    // The old head value stays in *list until the loop ends, although that link is freed first:
    // the comparison with it is how the last link is recognised. Emptying the list earlier would
    // lead the walk back into freed links.
    KestList *next = _kest_list_get_next_link(list, link);
    free_link(link);
    link = next;
  }
  *list = nullptr;
}

// A null result can mean an empty list or a stored null pointer.
void *_kest_list_pop_first(KestList **list) {
  KestList *link = *list;
  if (link == nullptr)
    return nullptr;
  void *data = link->data;
  _kest_list_remove_link(list, link);
  return data;
}

void *_kest_list_pop_last(KestList **list) {
  KestList *link = _kest_list_get_last_link(list);
  if (link == nullptr)
    return nullptr;
  void *data = link->data;
  _kest_list_remove_link(list, link);
  return data;
}

// Whatever dest held before is overwritten, not freed, and dest must not be the source list
// itself. A failed append drops the partial copy.
bool _kest_list_copy(KestList **list, KestList **dest) {
  *dest = nullptr;
  for (KestList *link = *list; link != nullptr; link = _kest_list_get_next_link(list, link)) {
    if (!_kest_list_append(dest, link->data)) {
      _kest_list_clear(dest);
      return false;
    }
  }
  return true;
}

// Walks the whole list, as no count is kept; _kest_list_length_is_one answers its question from
// the first link alone, which then points to itself.
int _kest_list_get_length(KestList **list) {
  int length = 0;
  for (KestList *link = *list; link != nullptr; link = _kest_list_get_next_link(list, link))
    ++length;
  return length;
}

bool _kest_list_length_is_one(KestList **list) { return *list != nullptr && (*list)->next == *list; }

void _kest_list_foreach(KestList **list, KestForeachFunction function, void *data) {
  KestList *link = *list;
  while (link != nullptr) {
    // An element appended during the call for the last link is not visited, since the end has
    // already been noted; one appended earlier is.
    KestList *next = _kest_list_get_next_link(list, link);
    function(link->data, data);
    link = next;
  }
}
