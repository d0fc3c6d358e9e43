// The cache of released routing records.  The daemon is single-threaded,
// so the cache needs no lock.
#include "bus/core/record-cache.h"

#include "kest/foundation/diagnostics.h"
#include "kest/kest-memory.h"

BusRecordCache bus_record_cache;

void *bus_record_alloc0_uncached(size_t size) {
  _kest_return_val_if_fail(size <= BUS_RECORD_SIZE, nullptr);
  return kest_malloc0(BUS_RECORD_SIZE);
}

void bus_record_free_uncached(void *record) { kest_free(record); }
