// Cost of one main loop iteration with many registered descriptors or
// timeouts, and of toggling a watch.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "kest/loop/main-loop.h"

namespace {

bool count_handler(KestWatch *, unsigned int, void *data) {
  ++*static_cast<long *>(data);
  return true;
}

bool timeout_handler(void *) { return true; }

// Pipes whose read ends are watched; only the first has data waiting.
struct Pipes {
  // Stores each pipe as two neighbours, read end at an even index and write end after it. The byte
  // written to the first pipe is never read, so that pipe stays readable in every iteration. If
  // pipe2 fails the list is just shorter: 512 pipes need 1024 descriptors, which may exceed the
  // process limit.
  explicit Pipes(int n) {
    for (int i = 0; i < n; ++i) {
      int p[2];
      if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
        break;
      fds.push_back(p[0]);
      fds.push_back(p[1]);
    }
    if (fds.size() >= 2 && write(fds[1], "x", 1) != 1)
      fds.clear();
  }
  ~Pipes() {
    for (int fd : fds)
      close(fd);
  }
  std::vector<int> fds;
};

// Watches the read end of each pipe, hence the step of two. A failure leaves fewer watches than
// asked for, so users compare watches.size() with n before measuring. The calls counter must
// outlive this object.
struct LoopWithWatches {
  LoopWithWatches(int n, long *calls) : pipes(n) {
    loop = _kest_loop_new();
    for (size_t i = 0; i < pipes.fds.size(); i += 2) {
      KestWatch *watch = _kest_watch_new(pipes.fds[i], KEST_WATCH_READABLE, true, count_handler, calls, nullptr);
      if (watch == nullptr || !_kest_loop_add_watch(loop, watch))
        break;
      watches.push_back(watch);
    }
  }
  // Watches leave the loop before their descriptors close, since the pipes member is destroyed
  // only after this body has run.
  ~LoopWithWatches() {
    for (KestWatch *watch : watches) {
      _kest_loop_remove_watch(loop, watch);
      _kest_watch_invalidate(watch);
      _kest_watch_unref(watch);
    }
    _kest_loop_unref(loop);
  }
  Pipes pipes;
  KestLoop *loop = nullptr;
  std::vector<KestWatch *> watches;
};

void BM_IterateOneReadyDescriptor(benchmark::State &state) {
  long calls = 0;
  LoopWithWatches fixture(static_cast<int>(state.range(0)), &calls);
  if (static_cast<int>(fixture.watches.size()) != state.range(0)) {
    state.SkipWithError("could not set up the descriptors");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(_kest_loop_iterate(fixture.loop, false));
  // Divides the calls by the iterations; with one ready pipe the expected value is 1, whatever the
  // number of watches.
  state.counters["handled"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IterateOneReadyDescriptor)->Arg(1)->Arg(64)->Arg(512);

void BM_IterateWithTimeouts(benchmark::State &state) {
  KestLoop *loop = _kest_loop_new();
  std::vector<KestTimeout *> timeouts;
  for (int i = 0; i < state.range(0); ++i) {
    // The intervals are all distinct, from 60000 up to 61023 for 1024 timeouts, and far longer
    // than one iteration that does not block.
    KestTimeout *timeout = _kest_timeout_new(60000 + i, timeout_handler, nullptr, nullptr);
    if (timeout == nullptr || !_kest_loop_add_timeout(loop, timeout)) {
      state.SkipWithError("out of memory");
      break;
    }
    timeouts.push_back(timeout);
  }
  // After SkipWithError this loop runs zero times, and control goes on to the cleanup of the
  // timeouts added so far.
  for (auto _ : state)
    benchmark::DoNotOptimize(_kest_loop_iterate(loop, false));
  for (KestTimeout *timeout : timeouts) {
    _kest_loop_remove_timeout(loop, timeout);
    _kest_timeout_unref(timeout);
  }
  _kest_loop_unref(loop);
}
BENCHMARK(BM_IterateWithTimeouts)->Arg(1)->Arg(64)->Arg(1024);

void BM_ToggleWatch(benchmark::State &state) {
  long calls = 0;
  LoopWithWatches fixture(64, &calls);
  if (fixture.watches.size() != 64) {
    state.SkipWithError("could not set up the descriptors");
    return;
  }
  KestWatch *watch = fixture.watches[10];
  for (auto _ : state) {
    // The toggle call takes no new state as an argument, so the field has to be flipped before it.
    watch->enabled = !watch->enabled;
    _kest_loop_toggle_watch(fixture.loop, watch);
  }
  // An odd number of iterations leaves the watch disabled; it is enabled again before the fixture
  // removes it.
  watch->enabled = true;
  _kest_loop_toggle_watch(fixture.loop, watch);
}
BENCHMARK(BM_ToggleWatch);

}  // namespace
