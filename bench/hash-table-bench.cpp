// Insertion and lookup of one million string keys in a hash table.  The
// time per key is reported as the per_key counter.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kest/foundation/hash-table.h"

namespace {

constexpr int kKeys = 1000000;

// Keys shaped like the bus's names, in a shuffled order so that lookups do
// not walk memory in insertion order.
const std::vector<char *> &keys() {
  static std::vector<char *> k = [] {
    std::vector<char *> out;
    static std::vector<char> storage(static_cast<size_t>(kKeys) * 32);
    for (int i = 0; i < kKeys; ++i) {
      char *p = &storage[static_cast<size_t>(i) * 32];
      snprintf(p, 32, "org.example.Service%d", i);
      out.push_back(p);
    }
    std::shuffle(out.begin(), out.end(), std::mt19937(12345));
    return out;
  }();
  return k;
}

void per_key(benchmark::State &state) {
  state.counters["per_key"] = benchmark::Counter(
      kKeys, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_InsertStringKeys(benchmark::State &state) {
  const std::vector<char *> &k = keys();
  for (auto _ : state) {
    KestHashTable *table = _kest_hash_table_new(KEST_HASH_STRING, nullptr, nullptr);
    if (table == nullptr) {
      state.SkipWithError("out of memory");
      return;
    }
    for (char *key : k) {
      if (!_kest_hash_table_insert_string(table, key, key)) {
        state.SkipWithError("out of memory");
        break;
      }
    }
    state.PauseTiming();
    _kest_hash_table_unref(table);
    state.ResumeTiming();
  }
  per_key(state);
}
BENCHMARK(BM_InsertStringKeys)->Unit(benchmark::kMillisecond);

void BM_LookupStringKeys(benchmark::State &state) {
  const std::vector<char *> &k = keys();
  KestHashTable *table = _kest_hash_table_new(KEST_HASH_STRING, nullptr, nullptr);
  for (char *key : k) {
    if (table == nullptr || !_kest_hash_table_insert_string(table, key, key)) {
      state.SkipWithError("out of memory");
      return;
    }
  }
  // Look the keys up in another order than they were inserted in.
  std::vector<char *> order(k.rbegin(), k.rend());
  for (auto _ : state) {
    for (char *key : order) {
      void *value = _kest_hash_table_lookup_string(table, key);
      benchmark::DoNotOptimize(value);
    }
  }
  _kest_hash_table_unref(table);
  per_key(state);
}
BENCHMARK(BM_LookupStringKeys)->Unit(benchmark::kMillisecond);

}  // namespace
