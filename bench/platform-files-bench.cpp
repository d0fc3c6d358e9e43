// Cost of the platform services the daemon uses on its hot-ish paths:
// user lookups answered from the cache (every policy check of a user rule)
// against lookups that go to the password database, and loading and
// atomically saving small files (configuration, keyrings, machine id).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "kest/platform/file-io.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/user-database.h"

namespace {

void BM_UserLookupCached(benchmark::State &state) {
  KestUserDatabase *db = _kest_user_database_new();
  KestString name;
  _kest_string_init_const(&name, "nobody");
  _kest_user_database_lookup(db, KEST_UID_UNSET, &name, nullptr);
  for (auto _ : state)
    benchmark::DoNotOptimize(_kest_user_database_lookup(db, KEST_UID_UNSET, &name, nullptr));
  _kest_user_database_unref(db);
}
BENCHMARK(BM_UserLookupCached);

void BM_UserLookupUncached(benchmark::State &state) {
  KestUserDatabase *db = _kest_user_database_new();
  KestString name;
  _kest_string_init_const(&name, "nobody");
  for (auto _ : state) {
    benchmark::DoNotOptimize(_kest_user_database_lookup(db, KEST_UID_UNSET, &name, nullptr));
    _kest_user_database_flush(db);
  }
  _kest_user_database_unref(db);
}
BENCHMARK(BM_UserLookupUncached);

std::string bench_file() {
  const char *tmp = getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kest-bench-file-" + std::to_string(getpid());
}

void BM_SaveAndLoad(benchmark::State &state) {
  std::string path = bench_file();
  KestString filename;
  _kest_string_init_const(&filename, path.c_str());
  KestString data;
  _kest_string_init(&data);
  _kest_string_set_length(&data, static_cast<int>(state.range(0)));
  for (int i = 0; i < _kest_string_get_length(&data); ++i)
    _kest_string_set_byte(&data, i, static_cast<unsigned char>('a' + i % 26));
  bool save = state.range(1) != 0;
  if (!save)
    _kest_string_save_to_file(&data, &filename, true, nullptr);
  for (auto _ : state) {
    if (save) {
      benchmark::DoNotOptimize(_kest_string_save_to_file(&data, &filename, true, nullptr));
    } else {
      KestString loaded;
      _kest_string_init(&loaded);
      benchmark::DoNotOptimize(_kest_file_get_contents(&loaded, &filename, nullptr));
      _kest_string_free(&loaded);
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  _kest_string_free(&data);
  unlink(path.c_str());
}
// Saving includes an fsync, so it measures the file system as much as the code.
BENCHMARK(BM_SaveAndLoad)->ArgNames({"bytes", "save"})->Args({4096, 0})->Args({65536, 0})->Args({4096, 1});

}  // namespace
