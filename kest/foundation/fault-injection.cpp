// Allocation-failure injection: a countdown that makes one allocation (or
// every allocation from one on) fail, and a count of live blocks so tests
// can tell that a failed operation released what it had taken.
#include "kest/foundation/fault-injection.h"

#ifdef KEST_ENABLE_FAULT_INJECTION

std::atomic<bool> _kest_fault_armed{false};
std::atomic<long> _kest_fault_live_block_count{0};

namespace {
std::atomic<long> countdown{0};
std::atomic<bool> persistent_failure{false};
std::atomic<bool> failing{false};
std::atomic<bool> injected{false};
}  // namespace

void _kest_fault_fail_nth_allocation(long n, bool persistent) {
  failing.store(false);
  injected.store(false);
  persistent_failure.store(persistent);
  countdown.store(n > 0 ? n : 0);
  _kest_fault_armed.store(n > 0);
}

void _kest_fault_disarm() {
  countdown.store(0);
  failing.store(false);
  persistent_failure.store(false);
  injected.store(false);
  _kest_fault_armed.store(false);
}

bool _kest_fault_was_injected() { return injected.load(); }

bool _kest_fault_should_fail_armed() {
  if (failing.load(std::memory_order_relaxed)) {
    injected.store(true);
    return true;
  }
  long left = countdown.load(std::memory_order_relaxed);
  do {
    if (left == 0)
      return false;
  } while (!countdown.compare_exchange_weak(left, left - 1));
  if (left != 1)
    return false;
  injected.store(true);
  if (persistent_failure.load())
    failing.store(true);
  return true;
}

long _kest_fault_live_blocks() { return _kest_fault_live_block_count.load(); }

#endif
