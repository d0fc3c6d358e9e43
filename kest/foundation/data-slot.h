// Data slots: independent pieces of code attach their own values to shared
// objects (connections, servers, messages, pending calls).  Each kind of
// object has one allocator of slot ids, guarded by a global lock; each
// object has a slot list holding its values.
#ifndef KEST_DATA_SLOT_H
#define KEST_DATA_SLOT_H

#include <cstdint>

#include "kest/kest-memory.h"
#include "kest/foundation/threads-internal.h"

struct KestAllocatedSlot {
  int32_t slot_id;  // -1 when free
  int refcount;
};

struct KestDataSlotAllocator {
  KestAllocatedSlot *allocated_slots;
  int n_allocated_slots;
  int n_used_slots;
  KestRMutex **lock_loc;  // the lock of the first allocation, while slots are in use
};

struct KestDataSlot {
  void *data;
  KestFreeFunction free_data_func;
};

struct KestDataSlotList {
  KestDataSlot *slots;
  int n_slots;
};

// Always true: all fields become zero.
bool _kest_data_slot_allocator_init(KestDataSlotAllocator *allocator);
// *slot_id_p starts at -1.  A valid id gets one more reference; otherwise
// the lowest free slot is claimed and its id stored.  False when the slot
// array cannot grow (nothing changes), or when mutex_loc is not the lock
// the allocator was first used with (reported as a misuse).
bool _kest_data_slot_allocator_alloc(KestDataSlotAllocator *allocator, KestRMutex **mutex_loc,
                                     int32_t *slot_id_p);
// Drops one reference; the last one frees the slot and sets *slot_id_p
// to -1.
void _kest_data_slot_allocator_free(KestDataSlotAllocator *allocator, int32_t *slot_id_p);

void _kest_data_slot_list_init(KestDataSlotList *list);
// Stores data and free_data_func in the slot and hands the previous pair
// back through old_free_func and old_data; the caller calls the old free
// function once it no longer holds its object's lock.  False when the list
// cannot grow, leaving the old value in place.
bool _kest_data_slot_list_set(KestDataSlotAllocator *allocator, KestDataSlotList *list, int slot, void *data,
                              KestFreeFunction free_data_func, KestFreeFunction *old_free_func, void **old_data);
// Null for a slot that holds nothing.
void *_kest_data_slot_list_get(KestDataSlotAllocator *allocator, KestDataSlotList *list, int slot);
// Calls every stored free function on its data and empties the slots.
void _kest_data_slot_list_clear(KestDataSlotList *list);
// Clears and then frees the list's storage.
void _kest_data_slot_list_free(KestDataSlotList *list);

#endif
