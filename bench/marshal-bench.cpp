// Throughput of writing, reading and editing marshalled values.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kest/wire/marshal-recursive.h"

namespace {

// Writes an array of n (is) structs in insert mode.
void write_structs(KestString *types, KestString *values, int order, int n) {
  KestString elem;
  _kest_string_init_const(&elem, "(is)");
  KestTypeWriter w, array, st;
  // Both strings are written from position 0, so callers pass them freshly initialised.
  _kest_type_writer_init(&w, order, types, 0, values, 0);
  _kest_type_writer_recurse(&w, KEST_TYPE_ARRAY, &elem, 0, &array);
  for (int i = 0; i < n; ++i) {
    // The two writes below must be an int32 and then a string, in that order, to match the (is)
    // announced for the array. Writers close innermost first: each struct before the next one
    // opens, and the array after the last.
    _kest_type_writer_recurse(&array, KEST_TYPE_STRUCT, nullptr, 0, &st);
    KestBasicValue v{};
    v.i32 = i;
    _kest_type_writer_write_basic(&st, KEST_TYPE_INT32, &v);
    v.str = const_cast<char *>("element");
    _kest_type_writer_write_basic(&st, KEST_TYPE_STRING, &v);
    _kest_type_writer_unrecurse(&array, &st);
  }
  _kest_type_writer_unrecurse(&w, &array);
}

void BM_WriteArrayOfStructs(benchmark::State &state) {
  const int n = (int)state.range(0);
  // The second argument picks the byte order, 0 for little and 1 for big endian. Running both
  // covers the host's own order and the foreign one, whose integers need their bytes swapped.
  const int order = state.range(1) ? KEST_BIG_ENDIAN : KEST_LITTLE_ENDIAN;
  for (auto _ : state) {
    // New strings in every iteration keep the output from piling up, and make allocating and
    // growing the buffers part of the measured time.
    KestString types, values;
    _kest_string_init(&types);
    _kest_string_init(&values);
    write_structs(&types, &values, order, n);
    benchmark::DoNotOptimize(_kest_string_get_length(&values));
    _kest_string_free(&types);
    _kest_string_free(&values);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WriteArrayOfStructs)->Args({1000, 0})->Args({1000, 1});

void BM_ReadArrayOfStructs(benchmark::State &state) {
  const int n = (int)state.range(0);
  const int order = state.range(1) ? KEST_BIG_ENDIAN : KEST_LITTLE_ENDIAN;
  KestString types, values;
  _kest_string_init(&types);
  _kest_string_init(&values);
  // The data is built once, outside the timed loop, so only reading is measured.
  write_structs(&types, &values, order, n);
  for (auto _ : state) {
    KestTypeReader r, array, st;
    _kest_type_reader_init(&r, order, &types, 0, &values, 0);
    _kest_type_reader_recurse(&r, &array);
    int64_t sum = 0;
    // The invalid type marks the end of the array, so the reader needs no element count.
    while (_kest_type_reader_get_current_type(&array) != KEST_TYPE_INVALID) {
      _kest_type_reader_recurse(&array, &st);
      KestBasicValue v{};
      _kest_type_reader_read_basic(&st, &v);
      sum += v.i32;
      // Steps from the integer to the string inside the struct. The struct reader is then simply
      // abandoned: advancing the array reader passes over the whole element.
      _kest_type_reader_next(&st);
      _kest_type_reader_read_basic(&st, &v);
      benchmark::DoNotOptimize(v.str);
      _kest_type_reader_next(&array);
    }
    // Using the sum keeps the integer reads from being optimised away; for 1000 elements it is 0 +
    // 1 + ... + 999 = 499500.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
  _kest_string_free(&types);
  _kest_string_free(&values);
}
BENCHMARK(BM_ReadArrayOfStructs)->Args({1000, 0})->Args({1000, 1});

void BM_WriteFixedArray(benchmark::State &state) {
  const int n = (int)state.range(0);
  const int order = state.range(1) ? KEST_BIG_ENDIAN : KEST_LITTLE_ENDIAN;
  std::vector<int32_t> ints(n, 7);
  KestString elem;
  _kest_string_init_const(&elem, "i");
  for (auto _ : state) {
    KestString types, values;
    _kest_string_init(&types);
    _kest_string_init(&values);
    KestTypeWriter w, array;
    _kest_type_writer_init(&w, order, &types, 0, &values, 0);
    _kest_type_writer_recurse(&w, KEST_TYPE_ARRAY, &elem, 0, &array);
    const int32_t *p = ints.data();
    // Takes the address of a pointer to the block and writes all n integers in one call, unlike
    // the value-by-value writes of write_structs.
    _kest_type_writer_write_fixed_multi(&array, KEST_TYPE_INT32, &p, n);
    _kest_type_writer_unrecurse(&w, &array);
    benchmark::DoNotOptimize(_kest_string_get_length(&values));
    _kest_string_free(&types);
    _kest_string_free(&values);
  }
  // Counts only the integers, 65536 * 4 = 262144 bytes per iteration, and not the rest of the
  // marshalled output.
  state.SetBytesProcessed(state.iterations() * n * 4);
}
BENCHMARK(BM_WriteFixedArray)->Args({65536, 0})->Args({65536, 1});

// Replacing the first string of a 1000-element array re-marshals the rest.
void BM_ReplaceFirstString(benchmark::State &state) {
  const int n = (int)state.range(0);
  KestString types, values;
  _kest_string_init(&types);
  _kest_string_init(&values);
  write_structs(&types, &values, KEST_LITTLE_ENDIAN, n);
  // The texts have 16 and 7 characters. write_structs left "element" in place and k starts at 0,
  // so the longer one goes in first and every replacement changes the length, growing and
  // shrinking the data in turn.
  const char *texts[] = {"a longer element", "element"};
  int k = 0;
  for (auto _ : state) {
    // The readers are set up anew each time because the previous edit moved the data behind the
    // string.
    KestTypeReader root, array, st;
    _kest_type_reader_init(&root, KEST_LITTLE_ENDIAN, &types, 0, &values, 0);
    _kest_type_reader_recurse(&root, &array);
    _kest_type_reader_recurse(&array, &st);
    // Skips the integer, as the string is the struct's second field.
    _kest_type_reader_next(&st);
    KestBasicValue v{};
    v.str = const_cast<char *>(texts[k++ & 1]);
    // The root reader still stands at the outer array, and it is passed along because that array
    // changes size together with the string.
    bool ok = _kest_type_reader_set_basic(&st, &v, &root);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
  _kest_string_free(&types);
  _kest_string_free(&values);
}
// Ten against 1000 elements shows how the cost grows with the amount of data behind the edited
// string.
BENCHMARK(BM_ReplaceFirstString)->Arg(10)->Arg(1000);

}  // namespace
