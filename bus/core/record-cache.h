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

inline constexpr size_t BUS_RECORD_SIZE = 80;

// A zeroed record of at least `size` bytes (at most BUS_RECORD_SIZE); null
// when memory runs out.
void *bus_record_new0(size_t size);
// Releases a record from bus_record_new0 (null is ignored).
void bus_record_free(void *record);

template <typename T>
T *bus_record_new0() {
  static_assert(sizeof(T) <= BUS_RECORD_SIZE, "record too large for the record cache");
  return static_cast<T *>(bus_record_new0(sizeof(T)));
}

#endif
