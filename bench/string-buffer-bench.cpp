// KestString: cost of appending small pieces, of aligned insertion as the
// marshalling code uses it, and of moving a 1 MiB string (buffer exchange
// versus copying).  Each iteration is one operation.
#include <benchmark/benchmark.h>
#include <string.h>

#include "kest/foundation/string-buffer.h"

namespace {

constexpr int kResetLength = 1 << 20;
constexpr int kMiB = 1 << 20;

// Appends an 8-byte piece; the string is emptied (keeping its buffer) when
// it reaches 1 MiB, so growth is amortised as in a long-lived buffer.
void BM_AppendSmallPieces(benchmark::State &state) {
  KestString s;
  if (!_kest_string_init(&s)) {
    state.SkipWithError("init failed");
    return;
  }
  const char piece[] = "abcdefgh";
  for (auto _ : state) {
    if (!_kest_string_append_len(&s, piece, 8)) {
      state.SkipWithError("append failed");
      break;
    }
    if (_kest_string_get_length(&s) >= kResetLength)
      _kest_string_set_length(&s, 0);
    benchmark::DoNotOptimize(_kest_string_get_data(&s));
  }
  _kest_string_free(&s);
}
BENCHMARK(BM_AppendSmallPieces);

// Appending from a fresh string every time: the growth from 8 bytes.
void BM_AppendToFreshString(benchmark::State &state) {
  const int pieces = static_cast<int>(state.range(0));
  for (auto _ : state) {
    KestString s;
    if (!_kest_string_init(&s)) {
      state.SkipWithError("init failed");
      break;
    }
    for (int i = 0; i < pieces; ++i)
      _kest_string_append_len(&s, "abcdefgh", 8);
    benchmark::DoNotOptimize(_kest_string_get_data(&s));
    _kest_string_free(&s);
  }
  state.SetItemsProcessed(state.iterations() * pieces);
}
BENCHMARK(BM_AppendToFreshString)->Arg(16)->Arg(1024);

// One byte followed by an 8-byte value at the next 8-byte boundary, at the
// end of the string: padding plus value, as when marshalling a struct.
void BM_Insert8AlignedAtEnd(benchmark::State &state) {
  KestString s;
  if (!_kest_string_init(&s)) {
    state.SkipWithError("init failed");
    return;
  }
  const unsigned char octets[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    _kest_string_append_byte(&s, 'y');
    if (!_kest_string_insert_8_aligned(&s, _kest_string_get_length(&s), octets)) {
      state.SkipWithError("insert failed");
      break;
    }
    if (_kest_string_get_length(&s) >= kResetLength)
      _kest_string_set_length(&s, 0);
  }
  _kest_string_free(&s);
}
BENCHMARK(BM_Insert8AlignedAtEnd);

// Alignment padding opened in the middle of a 256-byte string (the tail
// moves up), then removed again so every iteration starts alike.
void BM_InsertAlignmentInMiddle(benchmark::State &state) {
  KestString s;
  if (!_kest_string_init(&s) || !_kest_string_insert_bytes(&s, 0, 256, 'x')) {
    state.SkipWithError("init failed");
    return;
  }
  for (auto _ : state) {
    int at = 101;
    if (!_kest_string_insert_alignment(&s, &at, 8)) {
      state.SkipWithError("insert failed");
      break;
    }
    _kest_string_delete(&s, 101, at - 101);
  }
  _kest_string_free(&s);
}
BENCHMARK(BM_InsertAlignmentInMiddle);

// Moving all of a 1 MiB string into an empty one: exchanges the buffers.
void BM_MoveWhole1MiB(benchmark::State &state) {
  KestString a;
  KestString b;
  if (!_kest_string_init(&a) || !_kest_string_init(&b) || !_kest_string_insert_bytes(&a, 0, kMiB, 'm')) {
    state.SkipWithError("init failed");
    return;
  }
  KestString *from = &a;
  KestString *to = &b;
  for (auto _ : state) {
    if (!_kest_string_move(from, 0, to, 0)) {
      state.SkipWithError("move failed");
      break;
    }
    KestString *t = from;
    from = to;
    to = t;
  }
  _kest_string_free(&a);
  _kest_string_free(&b);
}
BENCHMARK(BM_MoveWhole1MiB);

// For comparison: moving 1 MiB into a non-empty string copies the bytes.
void BM_MoveCopying1MiB(benchmark::State &state) {
  KestString a;
  KestString b;
  if (!_kest_string_init(&a) || !_kest_string_init(&b) || !_kest_string_insert_bytes(&a, 0, kMiB, 'm') ||
      !_kest_string_append_byte(&b, '<') || !_kest_string_alloc_space(&b, kMiB)) {
    state.SkipWithError("init failed");
    return;
  }
  for (auto _ : state) {
    if (!_kest_string_move(&a, 0, &b, 1) || !_kest_string_move(&b, 1, &a, 0)) {
      state.SkipWithError("move failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(kMiB));
  state.counters["moves"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  _kest_string_free(&a);
  _kest_string_free(&b);
}
BENCHMARK(BM_MoveCopying1MiB);

}  // namespace
