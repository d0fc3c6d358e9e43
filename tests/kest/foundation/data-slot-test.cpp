// Data slots: slot ids with reference counts and reuse, the lock an
// allocator is bound to, per-object slot lists and allocation failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "kest/foundation/data-slot.h"
#include "kest/foundation/fault-injection.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"

using testing::HasSubstr;

namespace {

// Stand-ins for two of the global lock variables; before thread support
// is initialised the locks themselves are inert.
KestRMutex *g_lock_a = nullptr;
KestRMutex *g_lock_b = nullptr;

class DataSlotAllocatorTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_kest_data_slot_allocator_init(&allocator_)); }
  void TearDown() override {
    for (int32_t &id : ids_) {
      while (id >= 0)
        _kest_data_slot_allocator_free(&allocator_, &id);
    }
    expect_empty();
  }
  void expect_empty() {
    EXPECT_EQ(allocator_.allocated_slots, nullptr);
    EXPECT_EQ(allocator_.n_allocated_slots, 0);
    EXPECT_EQ(allocator_.n_used_slots, 0);
    EXPECT_EQ(allocator_.lock_loc, nullptr);
  }
  int32_t alloc(int i) {
    EXPECT_TRUE(_kest_data_slot_allocator_alloc(&allocator_, &g_lock_a, &ids_[i]));
    return ids_[i];
  }
  void free_id(int i) { _kest_data_slot_allocator_free(&allocator_, &ids_[i]); }
  int refcount(int32_t id) { return allocator_.allocated_slots[id].refcount; }

  KestDataSlotAllocator allocator_;
  int32_t ids_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

TEST_F(DataSlotAllocatorTest, InitClearsEverything) {
  KestDataSlotAllocator dirty;
  memset(&dirty, 0x5a, sizeof dirty);
  EXPECT_TRUE(_kest_data_slot_allocator_init(&dirty));
  EXPECT_EQ(dirty.allocated_slots, nullptr);
  EXPECT_EQ(dirty.n_allocated_slots, 0);
  EXPECT_EQ(dirty.n_used_slots, 0);
  EXPECT_EQ(dirty.lock_loc, nullptr);
}

TEST_F(DataSlotAllocatorTest, SameVariableSharesOneCountedSlot) {
  EXPECT_EQ(alloc(0), 0);
  EXPECT_EQ(allocator_.lock_loc, &g_lock_a);
  EXPECT_EQ(alloc(0), 0);
  EXPECT_EQ(refcount(0), 2);
  EXPECT_EQ(allocator_.n_used_slots, 1);
  EXPECT_EQ(alloc(1), 1);

  free_id(0);
  EXPECT_EQ(ids_[0], 0) << "one reference is left";
  EXPECT_EQ(refcount(0), 1);
  free_id(0);
  EXPECT_EQ(ids_[0], -1);
  EXPECT_EQ(allocator_.allocated_slots[0].slot_id, -1);
  EXPECT_EQ(allocator_.n_used_slots, 1);
  EXPECT_EQ(allocator_.lock_loc, &g_lock_a) << "slot 1 is still in use";

  // Freeing an id that holds no slot any more changes nothing.
  free_id(0);
  EXPECT_EQ(allocator_.n_used_slots, 1);
  EXPECT_EQ(refcount(1), 1);

  free_id(1);
  expect_empty();
}

TEST_F(DataSlotAllocatorTest, FreedSlotsAreReusedLowestFirst) {
  struct Step {
    bool allocate;
    int variable;
    int32_t expected_id;  // after the step
    int n_allocated;
  } steps[] = {
      {true, 0, 0, 1},  {true, 1, 1, 2},  {true, 2, 2, 3},  {false, 1, -1, 3},
      {false, 0, -1, 3}, {true, 3, 0, 3}, {true, 4, 1, 3},  {true, 5, 3, 4},
      {false, 2, -1, 4}, {true, 6, 2, 4},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(testing::Message() << (s.allocate ? "alloc " : "free ") << s.variable);
    if (s.allocate)
      alloc(s.variable);
    else
      free_id(s.variable);
    EXPECT_EQ(ids_[s.variable], s.expected_id);
    EXPECT_EQ(allocator_.n_allocated_slots, s.n_allocated) << "the array grows by one only when every slot is used";
  }
}

TEST_F(DataSlotAllocatorTest, FailedGrowthChangesNothing) {
  for (int used : {0, 1, 3}) {
    SCOPED_TRACE(testing::Message() << used << " slots in use");
    for (int i = 0; i < used; ++i)
      alloc(i);
    KestAllocatedSlot *array = allocator_.allocated_slots;
    kest_test::AllocSweep sweep;
    sweep.run = [&] { return _kest_data_slot_allocator_alloc(&allocator_, &g_lock_a, &ids_[7]); };
    sweep.check_unchanged = [&] {
      EXPECT_EQ(ids_[7], -1);
      EXPECT_EQ(allocator_.allocated_slots, array);
      EXPECT_EQ(allocator_.n_allocated_slots, used);
      EXPECT_EQ(allocator_.n_used_slots, used);
      EXPECT_EQ(allocator_.lock_loc, used == 0 ? nullptr : &g_lock_a);
    };
    sweep.cleanup = [&] {
      if (ids_[7] < 0)
        return;
      EXPECT_EQ(ids_[7], used);
      free_id(7);
      // Freeing the last slot frees the array, which the leak check sees.
      for (int i = 0; i < used; ++i)
        free_id(i);
      for (int i = 0; i < used; ++i)
        alloc(i);
    };
    EXPECT_EQ(kest_test::run_alloc_sweep(sweep), 1);
    for (int i = 0; i < used; ++i)
      free_id(i);
    expect_empty();
  }
}

// Allocating from one allocator under two different locks means the
// allocator is not guarded consistently: the misuse is reported through
// the check channel, and (when that does not end the process) the
// allocation fails without touching the allocator.
TEST(DataSlotAllocatorLock, AllocatingUnderAnotherLockIsReported) {
  enum { kOk = 0, kWrongResult = 3, kChanged = 4, kRecovered = 5 };
  auto misuse = [] {
    KestDataSlotAllocator allocator;
    _kest_data_slot_allocator_init(&allocator);
    int32_t first = -1, second = -1;
    if (!_kest_data_slot_allocator_alloc(&allocator, &g_lock_a, &first))
      _exit(kWrongResult);
    if (_kest_data_slot_allocator_alloc(&allocator, &g_lock_b, &second))
      _exit(kWrongResult);
    if (second != -1 || allocator.n_used_slots != 1 || allocator.lock_loc != &g_lock_a)
      _exit(kChanged);
    // Once every slot is free the allocator may be bound to another lock.
    _kest_data_slot_allocator_free(&allocator, &first);
    if (!_kest_data_slot_allocator_alloc(&allocator, &g_lock_b, &second) || allocator.lock_loc != &g_lock_b)
      _exit(kRecovered);
    _kest_data_slot_allocator_free(&allocator, &second);
  };
  const char *message =
      "Kest threads were initialized after first using the Kest library. If your application does not directly "
      "initialize threads or use Kest, keep in mind that some library or plugin may have used Kest or initialized "
      "threads behind your back. You can often fix this problem by calling kest_init_threads() or "
      "kest_g_threads_init() early in your main() method, before Kest is used.\n";

  std::string err;
  int status = kest_test::run_in_child("0", misuse, &err);
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), kOk) << err;
  EXPECT_THAT(err, testing::ContainsRegex("process [0-9]+: Kest threads were initialized"));
  EXPECT_THAT(err, HasSubstr(message));

  status = kest_test::run_in_child(nullptr, misuse, &err);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "a failed check is fatal by default";
  EXPECT_THAT(err, HasSubstr(message));
}

// Free functions that record what they were called with.
std::map<void *, int> *g_freed = nullptr;
void record_free(void *p) { (*g_freed)[p] += 1; }
void record_free_other(void *p) { (*g_freed)[p] += 100; }

class DataSlotListTest : public testing::Test {
 protected:
  void SetUp() override {
    g_freed = &freed_;
    _kest_data_slot_allocator_init(&allocator_);
    _kest_data_slot_list_init(&list_);
    EXPECT_EQ(list_.slots, nullptr);
    EXPECT_EQ(list_.n_slots, 0);
  }
  void TearDown() override {
    _kest_data_slot_list_free(&list_);
    g_freed = nullptr;
  }
  bool set(int slot, void *data, KestFreeFunction func) {
    return _kest_data_slot_list_set(&allocator_, &list_, slot, data, func, &old_func_, &old_data_);
  }
  void *get(int slot) { return _kest_data_slot_list_get(&allocator_, &list_, slot); }

  KestDataSlotAllocator allocator_;
  KestDataSlotList list_;
  std::map<void *, int> freed_;
  KestFreeFunction old_func_ = nullptr;
  void *old_data_ = nullptr;
  int a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(DataSlotListTest, SetHandsBackTheOldPairWithoutCallingIt) {
  ASSERT_TRUE(set(2, &a_, record_free));
  EXPECT_EQ(old_func_, nullptr);
  EXPECT_EQ(old_data_, nullptr);
  EXPECT_EQ(list_.n_slots, 3);
  EXPECT_EQ(get(2), &a_);

  ASSERT_TRUE(set(2, &b_, record_free_other));
  EXPECT_EQ(old_func_, record_free);
  EXPECT_EQ(old_data_, &a_);
  EXPECT_TRUE(freed_.empty()) << "the caller calls the old free function, not the list";
  EXPECT_EQ(get(2), &b_);

  ASSERT_TRUE(set(2, nullptr, nullptr));
  EXPECT_EQ(old_func_, record_free_other);
  EXPECT_EQ(old_data_, &b_);
  EXPECT_EQ(get(2), nullptr);
}

TEST_F(DataSlotListTest, GrowingFillsNewSlotsWithNothing) {
  ASSERT_TRUE(set(0, &a_, record_free));
  ASSERT_TRUE(set(5, &b_, record_free));
  EXPECT_EQ(list_.n_slots, 6);
  for (int slot : {1, 2, 3, 4})
    EXPECT_EQ(get(slot), nullptr) << "slot " << slot;
  EXPECT_EQ(get(0), &a_);
  EXPECT_EQ(get(5), &b_);
  EXPECT_EQ(get(6), nullptr) << "a slot beyond the list";
  EXPECT_EQ(get(1000), nullptr);
  // Setting a lower slot does not shrink the list.
  ASSERT_TRUE(set(1, &c_, nullptr));
  EXPECT_EQ(list_.n_slots, 6);
  EXPECT_EQ(get(5), &b_);
}

TEST_F(DataSlotListTest, ClearCallsEachFreeFunctionOnce) {
  ASSERT_TRUE(set(0, &a_, record_free));
  ASSERT_TRUE(set(1, &b_, nullptr));  // no free function: left alone
  ASSERT_TRUE(set(3, &c_, record_free_other));
  _kest_data_slot_list_clear(&list_);
  EXPECT_EQ(freed_, (std::map<void *, int>{{&a_, 1}, {&c_, 100}}));
  for (int slot = 0; slot < 4; ++slot)
    EXPECT_EQ(get(slot), nullptr) << "slot " << slot;
  // Clearing again, or freeing, calls nothing more.
  _kest_data_slot_list_clear(&list_);
  _kest_data_slot_list_free(&list_);
  EXPECT_EQ(freed_, (std::map<void *, int>{{&a_, 1}, {&c_, 100}}));
  EXPECT_EQ(list_.slots, nullptr);
  EXPECT_EQ(list_.n_slots, 0);
}

TEST_F(DataSlotListTest, FreeCallsTheFreeFunctions) {
  ASSERT_TRUE(set(4, &a_, record_free));
  _kest_data_slot_list_free(&list_);
  EXPECT_EQ(freed_, (std::map<void *, int>{{&a_, 1}}));
}

TEST_F(DataSlotListTest, FailedGrowthKeepsTheOldValue) {
  for (int existing : {-1, 0, 2}) {
    SCOPED_TRACE(testing::Message() << "highest slot set before: " << existing);
    _kest_data_slot_list_free(&list_);
    _kest_data_slot_list_init(&list_);
    if (existing >= 0) {
      ASSERT_TRUE(set(existing, &a_, record_free));
    }
    KestDataSlot *slots = list_.slots;
    kest_test::AllocSweep sweep;
    sweep.run = [&] { return set(existing + 1, &b_, record_free); };
    sweep.check_unchanged = [&] {
      EXPECT_EQ(list_.slots, slots);
      EXPECT_EQ(list_.n_slots, existing + 1);
      if (existing >= 0) {
        EXPECT_EQ(get(existing), &a_);
      }
      EXPECT_EQ(get(existing + 1), nullptr);
    };
    sweep.cleanup = [&] {
      if (list_.n_slots == existing + 2) {
        EXPECT_EQ(get(existing + 1), &b_);
        EXPECT_EQ(old_data_, nullptr);
        EXPECT_EQ(old_func_, nullptr);
        // Back to the previous size, so that the live-block count matches.
        _kest_data_slot_list_free(&list_);
        _kest_data_slot_list_init(&list_);
        if (existing >= 0) {
          ASSERT_TRUE(set(existing, &a_, record_free));
        }
      }
    };
    EXPECT_EQ(kest_test::run_alloc_sweep(sweep), 1);
    freed_.clear();
  }
}

}  // namespace
