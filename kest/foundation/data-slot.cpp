// Slot id allocation and per-object slot lists; apart because messages,
// connections, servers and pending calls all carry data slots.
#include "kest/foundation/data-slot.h"

#include "kest/foundation/diagnostics.h"

namespace {

const char threads_initialized_late_message[] =
    "Kest threads were initialized after first using the Kest library. If your application does not directly "
    "initialize threads or use Kest, keep in mind that some library or plugin may have used Kest or initialized "
    "threads behind your back. You can often fix this problem by calling kest_init_threads() or "
    "kest_g_threads_init() early in your main() method, before Kest is used.\n";

}  // namespace

bool _kest_data_slot_allocator_init(KestDataSlotAllocator *allocator) {
  allocator->allocated_slots = nullptr;
  allocator->n_allocated_slots = 0;
  allocator->n_used_slots = 0;
  allocator->lock_loc = nullptr;
  return true;
}

bool _kest_data_slot_allocator_alloc(KestDataSlotAllocator *allocator, KestRMutex **mutex_loc,
                                     int32_t *slot_id_p) {
  _kest_rmutex_lock(*mutex_loc);

  // An empty table means no lock is bound yet, so this call binds mutex_loc. What is remembered is
  // the address of the lock variable, and later calls must pass that same address.
  bool first_use = allocator->n_allocated_slots == 0;
  if (first_use) {
    allocator->lock_loc = mutex_loc;
  } else if (allocator->lock_loc != mutex_loc) {
    // The allocator is guarded by another lock than the one we hold, so
    // touching it here would be unsafe.
    _kest_warn_check_failed("%s", threads_initialized_late_message);
    _kest_rmutex_unlock(*mutex_loc);
    return false;
  }

  if (*slot_id_p >= 0) {
    // An id that names no allocated slot cannot be shared.
    if (*slot_id_p >= allocator->n_allocated_slots || allocator->allocated_slots[*slot_id_p].slot_id != *slot_id_p) {
      // With an empty table an id such as 3 fails the range test, so the binding made above is
      // undone: the allocator remembers no lock while it has no slots.
      if (first_use)
        allocator->lock_loc = nullptr;
      _kest_rmutex_unlock(*mutex_loc);
      return false;
    }
    allocator->allocated_slots[*slot_id_p].refcount += 1;
    _kest_rmutex_unlock(*mutex_loc);
    return true;
  }

  int slot = -1;
  // With 2 of 3 slots in use, the scan finds the freed entry. With 3 of 3 the table is full and
  // grows by one, the new entry taking index 3.
  if (allocator->n_used_slots < allocator->n_allocated_slots) {
    for (int i = 0; i < allocator->n_allocated_slots; ++i) {
      if (allocator->allocated_slots[i].slot_id < 0) {
        slot = i;
        break;
      }
    }
  } else {
    KestAllocatedSlot *grown = static_cast<KestAllocatedSlot *>(kest_realloc(
        allocator->allocated_slots, sizeof(KestAllocatedSlot) * static_cast<size_t>(allocator->n_allocated_slots + 1)));
    if (grown == nullptr) {
      if (first_use)
        allocator->lock_loc = nullptr;
      _kest_rmutex_unlock(*mutex_loc);
      return false;
    }
    allocator->allocated_slots = grown;
    slot = allocator->n_allocated_slots;
    allocator->n_allocated_slots += 1;
  }

  // An entry in use stores its own index, which the validity tests here and in
  // _kest_data_slot_allocator_free compare against; a free one holds -1.
  allocator->allocated_slots[slot].slot_id = slot;
  allocator->allocated_slots[slot].refcount = 1;
  allocator->n_used_slots += 1;
  *slot_id_p = slot;

  _kest_rmutex_unlock(*mutex_loc);
  return true;
}

void _kest_data_slot_allocator_free(KestDataSlotAllocator *allocator, int32_t *slot_id_p) {
  // Kept in a local because releasing the last slot clears allocator->lock_loc, and the unlock at
  // the end still needs it.
  KestRMutex **lock_loc = allocator->lock_loc;
  // An allocator with no slot in use remembers no lock and holds nothing.
  if (lock_loc == nullptr)
    return;
  _kest_rmutex_lock(*lock_loc);

  int32_t id = *slot_id_p;
  // An id that names no allocated slot (never allocated, or already freed)
  // holds nothing.
  if (id < 0 || id >= allocator->n_allocated_slots || allocator->allocated_slots[id].slot_id != id) {
    _kest_rmutex_unlock(*lock_loc);
    return;
  }
  KestAllocatedSlot *slot = &allocator->allocated_slots[id];
  slot->refcount -= 1;
  if (slot->refcount == 0) {
    // The entry stays in the table for reuse, since removing it would shift the ids of the slots
    // after it.
    slot->slot_id = -1;
    *slot_id_p = -1;
    allocator->n_used_slots -= 1;
    // With nothing in use the table goes and the lock is forgotten, so the next allocation counts
    // as a first use and may bind a different lock.
    if (allocator->n_used_slots == 0) {
      kest_free(allocator->allocated_slots);
      allocator->allocated_slots = nullptr;
      allocator->n_allocated_slots = 0;
      allocator->lock_loc = nullptr;
    }
  }
  _kest_rmutex_unlock(*lock_loc);
}

void _kest_data_slot_list_init(KestDataSlotList *list) {
  list->slots = nullptr;
  list->n_slots = 0;
}

bool _kest_data_slot_list_set(KestDataSlotAllocator *allocator, KestDataSlotList *list, int slot, void *data,
                              KestFreeFunction free_data_func, KestFreeFunction *old_free_func, void **old_data) {
  if (slot >= list->n_slots) {
    KestDataSlot *grown =
        static_cast<KestDataSlot *>(kest_realloc(list->slots, sizeof(KestDataSlot) * static_cast<size_t>(slot + 1)));
    if (grown == nullptr)
      return false;
    // The grown part starts uninitialised. Going from 2 entries to slot 5 makes 6, and indexes 2
    // to 5 are cleared so that the old pair read below is null for a slot never set.
    for (int i = list->n_slots; i <= slot; ++i) {
      grown[i].data = nullptr;
      grown[i].free_data_func = nullptr;
    }
    list->slots = grown;
    list->n_slots = slot + 1;
  }
  *old_free_func = list->slots[slot].free_data_func;
  *old_data = list->slots[slot].data;
  list->slots[slot].data = data;
  list->slots[slot].free_data_func = free_data_func;
  return true;
}

void *_kest_data_slot_list_get(KestDataSlotAllocator *allocator, KestDataSlotList *list, int slot) {
  // A slot past the end is no error: the list grows only on a set, so an object that never stored
  // a value there reads as null.
  if (slot < 0 || slot >= list->n_slots)
    return nullptr;
  return list->slots[slot].data;
}

void _kest_data_slot_list_clear(KestDataSlotList *list) {
  for (int i = 0; i < list->n_slots; ++i) {
    // The pair is taken out and the slot emptied before the free function runs, so a lookup of
    // this slot from inside it finds null.
    KestFreeFunction func = list->slots[i].free_data_func;
    void *data = list->slots[i].data;
    list->slots[i].data = nullptr;
    list->slots[i].free_data_func = nullptr;
    if (func != nullptr)
      func(data);
  }
}

void _kest_data_slot_list_free(KestDataSlotList *list) {
  _kest_data_slot_list_clear(list);
  kest_free(list->slots);
  // Leaves the list as _kest_data_slot_list_init does, so it can be filled again.
  list->slots = nullptr;
  list->n_slots = 0;
}
