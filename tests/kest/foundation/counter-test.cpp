// Resource counters: totals, threshold crossing and notification.
#include <gtest/gtest.h>

#include "kest/foundation/counter.h"
#include "kest/foundation/fault-injection.h"
#include "tests/support/alloc-sweep.h"

namespace {

struct NotifyLog {
  int calls = 0;
  KestCounter *counter = nullptr;
  bool pending_during_call = false;
};

void record_notify(KestCounter *counter, void *user_data) {
  NotifyLog *log = static_cast<NotifyLog *>(user_data);
  log->calls += 1;
  log->counter = counter;
  log->pending_during_call = counter->notify_pending != 0;
}

struct CounterFixture : testing::Test {
  void SetUp() override {
    counter = _kest_counter_new();
    ASSERT_NE(counter, nullptr);
  }
  void TearDown() override { _kest_counter_unref(counter); }
  KestCounter *counter = nullptr;
  NotifyLog log;
};

using CounterTest = CounterFixture;

TEST_F(CounterTest, StartsZeroedAndAddsUpDeltas) {
  EXPECT_EQ(counter->refcount, 1);
  EXPECT_EQ(_kest_counter_get_size_value(counter), 0);
  EXPECT_EQ(_kest_counter_get_unix_fd_value(counter), 0);
  EXPECT_EQ(counter->notify_function, nullptr);
  EXPECT_EQ(counter->notify_pending, 0u);

  _kest_counter_adjust_size(counter, 4096);
  _kest_counter_adjust_size(counter, -1000);
  _kest_counter_adjust_unix_fd(counter, 3);
  _kest_counter_adjust_unix_fd(counter, -5);
  EXPECT_EQ(_kest_counter_get_size_value(counter), 3096);
  EXPECT_EQ(_kest_counter_get_unix_fd_value(counter), -2);
  // The two totals are separate.
  _kest_counter_adjust_size(counter, -3096);
  EXPECT_EQ(_kest_counter_get_size_value(counter), 0);
  EXPECT_EQ(_kest_counter_get_unix_fd_value(counter), -2);
}

TEST_F(CounterTest, ThresholdCrossingInEitherDirectionNotifiesOnce) {
  enum Total { SIZE, UNIX_FD };
  struct Case {
    const char *name;
    Total total;
    long start;
    long delta;
    bool with_function;
    bool pending;
  } cases[] = {
      {"size up to exactly the threshold", SIZE, 90, 10, true, true},
      {"size up while already at it", SIZE, 100, 50, true, false},
      {"size down below it", SIZE, 150, -51, true, true},
      {"size down to exactly it", SIZE, 150, -50, true, false},
      {"size up staying below", SIZE, 0, 99, true, false},
      {"size jump across from zero", SIZE, 0, 100000, true, true},
      {"size jump back to zero", SIZE, 100000, -100000, true, true},
      {"size change of zero at the threshold", SIZE, 100, 0, true, false},
      {"descriptors up to the threshold", UNIX_FD, 1, 1, true, true},
      {"descriptors up while above it", UNIX_FD, 2, 5, true, false},
      {"descriptors down below it", UNIX_FD, 3, -2, true, true},
      {"size crossing without a function", SIZE, 90, 10, false, false},
      {"descriptor crossing without a function", UNIX_FD, 1, 1, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KestCounter *k = _kest_counter_new();
    ASSERT_NE(k, nullptr);
    NotifyLog calls;
    // Reach the start value before thresholds are installed.
    if (c.total == SIZE)
      _kest_counter_adjust_size(k, c.start);
    else
      _kest_counter_adjust_unix_fd(k, c.start);
    _kest_counter_set_notify(k, 100, 2, c.with_function ? record_notify : nullptr, &calls);

    if (c.total == SIZE)
      _kest_counter_adjust_size(k, c.delta);
    else
      _kest_counter_adjust_unix_fd(k, c.delta);
    EXPECT_EQ(k->notify_pending != 0, c.pending);
    EXPECT_EQ(calls.calls, 0) << "adjusting must never call the function itself";

    _kest_counter_notify(k);
    EXPECT_EQ(calls.calls, c.pending ? 1 : 0);
    _kest_counter_notify(k);
    EXPECT_EQ(calls.calls, c.pending ? 1 : 0) << "a second notify must do nothing";
    _kest_counter_unref(k);
  }
}

TEST_F(CounterTest, SequenceAroundTheThreshold) {
  _kest_counter_adjust_size(counter, 90);
  _kest_counter_set_notify(counter, 100, 1000, record_notify, &log);

  _kest_counter_adjust_size(counter, 10);  // 90 -> 100
  _kest_counter_notify(counter);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.counter, counter);

  _kest_counter_adjust_size(counter, 50);  // 100 -> 150
  _kest_counter_notify(counter);
  EXPECT_EQ(log.calls, 1);

  _kest_counter_adjust_size(counter, -51);  // 150 -> 99
  _kest_counter_notify(counter);
  EXPECT_EQ(log.calls, 2);
  _kest_counter_notify(counter);
  EXPECT_EQ(log.calls, 2);
}

TEST_F(CounterTest, SetNotifyDropsAPendingNotification) {
  _kest_counter_set_notify(counter, 100, 2, record_notify, &log);
  _kest_counter_adjust_size(counter, 200);
  ASSERT_NE(counter->notify_pending, 0u);
  _kest_counter_set_notify(counter, 100, 2, record_notify, &log);
  EXPECT_EQ(counter->notify_pending, 0u);
  _kest_counter_notify(counter);
  EXPECT_EQ(log.calls, 0);

  // A null function switches notification off.
  _kest_counter_set_notify(counter, 100, 2, nullptr, nullptr);
  _kest_counter_adjust_size(counter, -200);
  _kest_counter_notify(counter);
  EXPECT_EQ(counter->notify_pending, 0u);
  EXPECT_EQ(log.calls, 0);
}

// Adjusts the counter back across the threshold from inside the call.
void cross_again(KestCounter *counter, void *user_data) {
  record_notify(counter, user_data);
  if (static_cast<NotifyLog *>(user_data)->calls == 1)
    _kest_counter_adjust_size(counter, -100);
}

TEST_F(CounterTest, PendingIsClearedBeforeTheCallSoACrossingDuringItIsKept) {
  _kest_counter_set_notify(counter, 100, 2, cross_again, &log);
  _kest_counter_adjust_size(counter, 100);
  _kest_counter_notify(counter);
  EXPECT_EQ(log.calls, 1);
  EXPECT_FALSE(log.pending_during_call);
  EXPECT_NE(counter->notify_pending, 0u) << "the crossing made by the function itself was lost";
  _kest_counter_notify(counter);
  EXPECT_EQ(log.calls, 2);
  EXPECT_EQ(counter->notify_pending, 0u);
}

TEST(Counter, ReferencesKeepItAliveUntilTheLast) {
  long before = _kest_fault_live_blocks();
  KestCounter *counter = _kest_counter_new();
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(_kest_counter_ref(counter), counter);
  EXPECT_EQ(counter->refcount, 2);
  _kest_counter_unref(counter);
  _kest_counter_adjust_size(counter, 1);  // still alive
  EXPECT_EQ(_kest_counter_get_size_value(counter), 1);
  _kest_counter_unref(counter);
  EXPECT_EQ(_kest_fault_live_blocks(), before);
}

TEST(Counter, NewUnderAllocationFailure) {
  KestCounter *counter = nullptr;
  int allocations = kest_test::run_alloc_sweep(
      [&] {
        counter = _kest_counter_new();
        return counter != nullptr;
      },
      [&] {
        if (counter != nullptr)
          _kest_counter_unref(counter);
        counter = nullptr;
      });
  EXPECT_EQ(allocations, 1);
}

}  // namespace
