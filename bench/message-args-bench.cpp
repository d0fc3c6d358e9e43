// Appending arguments to a message.  Each iteration takes a message (from
// the message cache after the first), appends kPerMessage arguments and
// releases it; the "ns_per_append" counter divides the time by the number
// of appends.  BM_MessageCreateRelease measures the take-and-release part
// alone so that it can be subtracted.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "kest/kest-message-args.h"
#include "kest/kest-message.h"

namespace {

constexpr int kPerMessage = 16;

KestMessage *new_message() { return kest_message_new_signal("/org/ostrel/Bench", "org.ostrel.Bench", "Tick"); }

void set_per_append(benchmark::State &state, int appends_per_iteration) {
  state.counters["ns_per_append"] =
      benchmark::Counter(double(state.iterations()) * appends_per_iteration * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MessageCreateRelease(benchmark::State &state) {
  for (auto _ : state) {
    KestMessage *m = new_message();
    benchmark::DoNotOptimize(m);
    kest_message_unref(m);
  }
}
BENCHMARK(BM_MessageCreateRelease);

void BM_AppendInt32(benchmark::State &state) {
  for (auto _ : state) {
    KestMessage *m = new_message();
    KestMessageIter iter;
    kest_message_iter_init_append(m, &iter);
    for (int32_t i = 0; i < kPerMessage; i++) {
      if (!kest_message_iter_append_basic(&iter, KEST_TYPE_INT32, &i))
        state.SkipWithError("append failed");
    }
    kest_message_unref(m);
  }
  set_per_append(state, kPerMessage);
}
BENCHMARK(BM_AppendInt32);

void BM_AppendString(benchmark::State &state) {
  const char *text = "org.ostrel.SomeService";
  for (auto _ : state) {
    KestMessage *m = new_message();
    KestMessageIter iter;
    kest_message_iter_init_append(m, &iter);
    for (int i = 0; i < kPerMessage; i++) {
      if (!kest_message_iter_append_basic(&iter, KEST_TYPE_STRING, &text))
        state.SkipWithError("append failed");
    }
    kest_message_unref(m);
  }
  set_per_append(state, kPerMessage);
}
BENCHMARK(BM_AppendString);

// One array of 100 int32 per append, through the flat argument list.
void BM_AppendInt32Array100(benchmark::State &state) {
  int32_t values[100];
  for (int i = 0; i < 100; i++)
    values[i] = i * 7;
  const int32_t *p = values;
  constexpr int kArrays = 4;
  for (auto _ : state) {
    KestMessage *m = new_message();
    for (int i = 0; i < kArrays; i++) {
      if (!kest_message_append_args(m, KEST_TYPE_ARRAY, KEST_TYPE_INT32, &p, 100, KEST_TYPE_INVALID))
        state.SkipWithError("append failed");
    }
    kest_message_unref(m);
  }
  set_per_append(state, kArrays);
}
BENCHMARK(BM_AppendInt32Array100);

// The same array written element by element inside an open container.
void BM_AppendInt32Array100ByElement(benchmark::State &state) {
  constexpr int kArrays = 4;
  for (auto _ : state) {
    KestMessage *m = new_message();
    KestMessageIter iter, array;
    kest_message_iter_init_append(m, &iter);
    for (int a = 0; a < kArrays; a++) {
      if (!kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, "i", &array))
        state.SkipWithError("open failed");
      for (int32_t i = 0; i < 100; i++)
        kest_message_iter_append_basic(&array, KEST_TYPE_INT32, &i);
      if (!kest_message_iter_close_container(&iter, &array))
        state.SkipWithError("close failed");
    }
    kest_message_unref(m);
  }
  set_per_append(state, kArrays);
}
BENCHMARK(BM_AppendInt32Array100ByElement);

}  // namespace
