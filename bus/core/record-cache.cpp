// The cache of released routing records.  The daemon is single-threaded,
// so the cache needs no lock.
#include "bus/core/record-cache.h"

#include <cstring>

#include "kest/foundation/diagnostics.h"
#include "kest/foundation/fault-injection.h"
#include "kest/kest-memory.h"

namespace {

// Room for the records of a broadcast to a few hundred listeners (one
// queued message each) without going to the allocator.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCacheSize = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kCacheSize = 0;
#else
constexpr int kCacheSize = 512;
#endif
#else
constexpr int kCacheSize = 512;
#endif

// One more slot than records, so that the array is never empty.
void *cache[kCacheSize + 1];
int n_cached = 0;

}  // namespace

void *bus_record_new0(size_t size) {
  _kest_return_val_if_fail(size <= BUS_RECORD_SIZE, nullptr);
  // A cached record is an allocation like any other for the failure
  // injection of the tests.
  if (n_cached > 0) {
    if (_kest_fault_should_fail())
      return nullptr;
    void *record = cache[--n_cached];
    _kest_fault_count_allocated();
    memset(record, 0, BUS_RECORD_SIZE);
    return record;
  }
  return kest_malloc0(BUS_RECORD_SIZE);
}

void bus_record_free(void *record) {
  if (record == nullptr)
    return;
  if (n_cached < kCacheSize) {
    cache[n_cached++] = record;
    _kest_fault_count_freed();
    return;
  }
  kest_free(record);
}
