// Runs an operation once for every allocation it makes, with that
// allocation failing, and checks that each failure is reported and undone.
#ifndef KEST_TESTS_SUPPORT_ALLOC_SWEEP_H
#define KEST_TESTS_SUPPORT_ALLOC_SWEEP_H

#include <functional>

namespace kest_test {

struct AllocSweep {
  // Performs the operation; returns whether it succeeded.  Required.
  std::function<bool()> run;
  // Called after a run that reported failure, before cleanup: checks that
  // the objects the operation worked on are as they were before it.
  std::function<void()> check_unchanged;
  // Called after every run, successful or not: releases what the run made
  // or left behind so that the leak check can compare live blocks.
  std::function<void()> cleanup;
  // Allocations whose failure the operation may absorb (a table rebuild
  // that is simply skipped): a run that reports success although a
  // failure was injected is then accepted.
  bool failure_may_be_absorbed = false;
  // Every allocation from the n-th on fails, instead of only the n-th.
  bool persistent = false;
  int max_runs = 100000;
};

// Fails allocation 1, 2, 3, ... until a run succeeds without an injected
// failure.  Each run must report failure when a failure was injected, must
// leave the objects unchanged, and (after cleanup) must leave no more
// blocks allocated than before it.  Returns the number of allocations the
// operation made in its successful run, or -1 when the sweep gave up.
// Reports problems through GoogleTest.
int run_alloc_sweep(const AllocSweep &sweep);

// Shorthand for an operation with no state to check or release.
int run_alloc_sweep(const std::function<bool()> &run, const std::function<void()> &cleanup = {});

}  // namespace kest_test

#endif
