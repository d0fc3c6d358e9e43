// The small records of routing (transactions, queued messages, cancel
// hooks, pending replies and their hook data) come from a cache of
// released records, so that routing in the steady state does not go to
// the system allocator for them.  Every record has room for
// BUS_RECORD_SIZE bytes, whatever was asked for, so any record can serve
// any of these uses.
//
// A record waiting in the cache counts as freed for the test suite's count
// of live blocks, and taking one counts as an allocation for its failure
// injection.  Builds with AddressSanitizer keep nothing in the cache,
// so that a record used after its release is still caught there.
#ifndef KEST_BUS_RECORD_CACHE_H
#define KEST_BUS_RECORD_CACHE_H

#include <cstddef>
#include <cstring>

#include "kest/foundation/fault-injection.h"

inline constexpr size_t BUS_RECORD_SIZE = 80;

// The cache itself, used by the inline paths below only.  Room for the
// records of a broadcast to a few hundred listeners (one queued message
// each) without going to the allocator.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int BUS_RECORD_CACHE_SIZE = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int BUS_RECORD_CACHE_SIZE = 0;
#else
inline constexpr int BUS_RECORD_CACHE_SIZE = 512;
#endif
#else
inline constexpr int BUS_RECORD_CACHE_SIZE = 512;
#endif
struct BusRecordCache {
  // One more slot than records, so that the array is never empty.
  void *records[BUS_RECORD_CACHE_SIZE + 1];
  int n_cached;
};
extern BusRecordCache bus_record_cache;

// The allocator's side of bus_record_new0 and bus_record_free, for when
// the cache is empty or full.
void *bus_record_alloc0_uncached(size_t size);
void bus_record_free_uncached(void *record);

// A zeroed record of at least `size` bytes (at most BUS_RECORD_SIZE); null
// when memory runs out.  (Inline: every routed message takes several.)
inline void *bus_record_new0(size_t size) {
  if (size > BUS_RECORD_SIZE)
    return bus_record_alloc0_uncached(size);
  // A cached record is an allocation like any other for the failure
  // injection of the tests.
  if (bus_record_cache.n_cached > 0) {
    if (_kest_fault_should_fail())
      return nullptr;
    void *record = bus_record_cache.records[--bus_record_cache.n_cached];
    _kest_fault_count_allocated();
    memset(record, 0, BUS_RECORD_SIZE);
    return record;
  }
  return bus_record_alloc0_uncached(size);
}
// Releases a record from bus_record_new0 (null is ignored).
inline void bus_record_free(void *record) {
  if (record == nullptr)
    return;
  if (bus_record_cache.n_cached < BUS_RECORD_CACHE_SIZE) {
    bus_record_cache.records[bus_record_cache.n_cached++] = record;
    _kest_fault_count_freed();
    return;
  }
  bus_record_free_uncached(record);
}

template <typename T>
T *bus_record_new0() {
  static_assert(sizeof(T) <= BUS_RECORD_SIZE, "record too large for the record cache");
  return static_cast<T *>(bus_record_new0(sizeof(T)));
}

#endif
