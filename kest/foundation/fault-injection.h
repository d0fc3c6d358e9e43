// Allocation-failure injection for the test suite.  Compiled in only when
// KEST_ENABLE_FAULT_INJECTION is defined; otherwise every function is an
// inert inline so callers need no conditionals.
#ifndef KEST_FAULT_INJECTION_H
#define KEST_FAULT_INJECTION_H

#ifdef KEST_ENABLE_FAULT_INJECTION

#include <atomic>

#include "kest/foundation/threads-internal.h"

// Makes the n-th allocation from now (through kest_malloc, kest_malloc0 or
// kest_realloc) fail; with persistent, that one and every later one fail.
// n <= 0 disarms.
void _kest_fault_fail_nth_allocation(long n, bool persistent);
// Disarms and forgets that a failure was injected.
void _kest_fault_disarm();
// Whether an armed failure has been injected since the last arming.
bool _kest_fault_was_injected();
// Set while a countdown or a persistent failure is armed: until the first
// arming (always, outside the tests) an allocation pays one relaxed load.
extern std::atomic<bool> _kest_fault_armed;
// The live-block count below.
extern std::atomic<long> _kest_fault_live_block_count;
bool _kest_fault_should_fail_armed();
// Whether an allocation is to fail now; consumes one step of the countdown.
inline bool _kest_fault_should_fail() {
  return _kest_fault_armed.load(std::memory_order_relaxed) && _kest_fault_should_fail_armed();
}
// Blocks currently allocated through kest_malloc and friends and not freed.
long _kest_fault_live_blocks();
// Counting takes no locked instruction while threads are not initialised:
// then the library is used from one thread only.
inline void _kest_fault_adjust_live_blocks(long delta) {
  if (_kest_threads_initialized())
    _kest_fault_live_block_count.fetch_add(delta, std::memory_order_relaxed);
  else
    _kest_fault_live_block_count.store(_kest_fault_live_block_count.load(std::memory_order_relaxed) + delta,
                                       std::memory_order_relaxed);
}
inline void _kest_fault_count_allocated() { _kest_fault_adjust_live_blocks(1); }
inline void _kest_fault_count_freed() { _kest_fault_adjust_live_blocks(-1); }
inline constexpr bool kest_fault_injection_enabled = true;

#else

inline void _kest_fault_fail_nth_allocation(long, bool) {}
inline void _kest_fault_disarm() {}
inline bool _kest_fault_was_injected() { return false; }
inline bool _kest_fault_should_fail() { return false; }
inline long _kest_fault_live_blocks() { return 0; }
inline void _kest_fault_count_allocated() {}
inline void _kest_fault_count_freed() {}
inline constexpr bool kest_fault_injection_enabled = false;

#endif

#endif
