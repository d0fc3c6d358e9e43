#include "tests/support/alloc-sweep.h"

#include <gtest/gtest.h>

#include "kest/foundation/fault-injection.h"

namespace kest_test {

int run_alloc_sweep(const AllocSweep &sweep) {
  if (!kest_fault_injection_enabled) {
    ADD_FAILURE() << "allocation-failure injection is not compiled in";
    return -1;
  }
  for (int n = 1; n <= sweep.max_runs; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " failing");
    long before = _kest_fault_live_blocks();
    _kest_fault_fail_nth_allocation(n, sweep.persistent);
    bool ok = sweep.run();
    bool injected = _kest_fault_was_injected();
    // Disarmed before the callbacks, so that their own allocations do not fail.
    _kest_fault_disarm();

    if (injected && !ok && sweep.check_unchanged)
      sweep.check_unchanged();
    if (injected && ok && !sweep.failure_may_be_absorbed)
      ADD_FAILURE() << "the operation reported success although an allocation failed";
    if (!injected && !ok)
      ADD_FAILURE() << "the operation failed with no allocation failing";
    if (sweep.cleanup)
      sweep.cleanup();
    long after = _kest_fault_live_blocks();
    EXPECT_EQ(after, before) << "blocks leaked (or freed twice) by a run";

    // With three allocations, runs 1 to 3 are injected and run 4 is not, so 3 is returned.
    if (!injected)
      return n - 1;
    // Stops after a fatal failure, as further runs would start from a doubtful state.
    if (testing::Test::HasFatalFailure())
      return -1;
  }
  ADD_FAILURE() << "the operation still met an injected failure after " << sweep.max_runs << " runs";
  return -1;
}

int run_alloc_sweep(const std::function<bool()> &run, const std::function<void()> &cleanup) {
  AllocSweep sweep;
  sweep.run = run;
  sweep.cleanup = cleanup;
  return run_alloc_sweep(sweep);
}

}  // namespace kest_test
