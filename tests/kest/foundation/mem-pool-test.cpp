// Memory pools: element sizes, block growth and its cap, zeroed and
// reused elements, and allocation failure.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <vector>

#include "kest/foundation/fault-injection.h"
#include "kest/foundation/mem-pool.h"
#include "tests/support/alloc-sweep.h"

namespace {

int count_blocks(const KestMemPool *pool) {
  int n = 0;
  for (const KestMemBlock *b = pool->blocks; b != nullptr; b = b->next)
    ++n;
  return n;
}

TEST(MemPool, ElementSizeIsAtLeastEightAndAMultipleOfEight) {
  struct Case {
    int requested;
    int element_size;
  } cases[] = {{0, 8}, {1, 8}, {3, 8}, {8, 8}, {9, 16}, {24, 24}, {25, 32}, {100, 104}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "requested " << c.requested);
    KestMemPool *pool = _kest_mem_pool_new(c.requested, false);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->element_size, c.element_size);
    EXPECT_EQ(count_blocks(pool), 0) << "blocks are allocated on demand";
    // Consecutive elements of one block are element_size apart and
    // 8-byte aligned.
    auto *a = static_cast<char *>(_kest_mem_pool_alloc(pool));
    auto *b = static_cast<char *>(_kest_mem_pool_alloc(pool));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b - a, c.element_size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    _kest_mem_pool_free(pool);
  }
}

// Each new block holds twice as many elements as the one before, starting
// with 16: 16, 32, 64 elements.
TEST(MemPool, BlocksDoubleStartingAtSixteenElements) {
  for (int element_size : {3, 8, 40}) {
    SCOPED_TRACE(testing::Message() << "element size " << element_size);
    KestMemPool *pool = _kest_mem_pool_new(element_size, true);
    ASSERT_NE(pool, nullptr);
    int size = pool->element_size;
    std::set<char *> seen;
    const int boundaries[] = {0, 16, 48, 112};
    for (int block = 0; block < 3; ++block) {
      for (int i = boundaries[block]; i < boundaries[block + 1]; ++i) {
        auto *e = static_cast<char *>(_kest_mem_pool_alloc(pool));
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(seen.insert(e).second) << "element " << i << " handed out twice";
        EXPECT_EQ(count_blocks(pool), block + 1) << "element " << i;
        memset(e, 0xa5, static_cast<size_t>(size));  // overlapping elements would show up under ASan or below
      }
      EXPECT_EQ(pool->block_size, size * 16 << block);
      EXPECT_EQ(pool->blocks->used_so_far, static_cast<size_t>(pool->block_size)) << "the block is used up";
    }
    EXPECT_EQ(pool->allocated_elements, 112);
    // No two elements overlap.
    char *previous = nullptr;
    for (char *e : seen) {
      if (previous != nullptr) {
        EXPECT_GE(e - previous, size);
      }
      previous = e;
    }
    _kest_mem_pool_free(pool);
  }
}

// Blocks stop doubling once the block size exceeds a quarter of the
// largest 32-bit signed integer.  The pool is started near that size, and
// the blocks are never touched, so the memory stays virtual.
TEST(MemPool, BlockSizeStopsDoublingAtTheCap) {
  struct Case {
    int start;
    int next_block;
  } cases[] = {
      {536870904, 1073741808},  // just below the cap: doubled
      {536870912, 536870912},   // above the cap: kept
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "block size " << c.start);
    KestMemPool *pool = _kest_mem_pool_new(8, false);
    ASSERT_NE(pool, nullptr);
    pool->block_size = c.start;
    void *e = _kest_mem_pool_alloc(pool);
    if (e == nullptr) {
      _kest_mem_pool_free(pool);
      GTEST_SKIP() << "the system would not lend " << c.next_block << " bytes";
    }
    EXPECT_EQ(pool->block_size, c.next_block);
    EXPECT_EQ(count_blocks(pool), 1);
    _kest_mem_pool_free(pool);
  }
}

TEST(MemPool, ZeroedPoolsHandOutZeroedElementsAlsoWhenReused) {
  KestMemPool *pool = _kest_mem_pool_new(20, true);
  ASSERT_NE(pool, nullptr);
  std::vector<unsigned char *> elements;
  for (int i = 0; i < 20; ++i) {  // spans two blocks
    auto *e = static_cast<unsigned char *>(_kest_mem_pool_alloc(pool));
    ASSERT_NE(e, nullptr);
    for (int j = 0; j < 24; ++j)
      ASSERT_EQ(e[j], 0) << "fresh element " << i << " byte " << j;
    memset(e, 0xff, 24);
    elements.push_back(e);
  }
  for (unsigned char *e : elements)
    _kest_mem_pool_dealloc(pool, e);
  for (int i = 0; i < 20; ++i) {
    auto *e = static_cast<unsigned char *>(_kest_mem_pool_alloc(pool));
    ASSERT_NE(e, nullptr);
    for (int j = 0; j < 24; ++j)
      ASSERT_EQ(e[j], 0) << "reused element " << i << " byte " << j;
  }
  EXPECT_EQ(count_blocks(pool), 2) << "released elements are reused before new blocks";
  _kest_mem_pool_free(pool);
}

TEST(MemPool, DeallocReportsWhenNothingIsHandedOut) {
  KestMemPool *pool = _kest_mem_pool_new(16, false);
  ASSERT_NE(pool, nullptr);
  void *a = _kest_mem_pool_alloc(pool);
  void *b = _kest_mem_pool_alloc(pool);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(_kest_mem_pool_dealloc(pool, a));
  EXPECT_EQ(_kest_mem_pool_alloc(pool), a) << "the last released element comes back first";
  EXPECT_FALSE(_kest_mem_pool_dealloc(pool, b));
  EXPECT_TRUE(_kest_mem_pool_dealloc(pool, a));
  EXPECT_EQ(pool->allocated_elements, 0);
  _kest_mem_pool_free(pool);
}

TEST(MemPool, FreeReleasesBlocksWithElementsStillOut) {
  long before = _kest_fault_live_blocks();
  KestMemPool *pool = _kest_mem_pool_new(8, true);
  ASSERT_NE(pool, nullptr);
  for (int i = 0; i < 100; ++i)
    ASSERT_NE(_kest_mem_pool_alloc(pool), nullptr);
  _kest_mem_pool_free(pool);
  EXPECT_EQ(_kest_fault_live_blocks(), before);
}

// An allocation that needs a new block fails cleanly: the pool is as it
// was and a later allocation asks for the same block size again.
TEST(MemPool, FailedBlockAllocationLeavesThePoolUnchanged) {
  for (int prefill : {0, 16, 48}) {
    SCOPED_TRACE(testing::Message() << prefill << " elements out");
    KestMemPool *pool = _kest_mem_pool_new(8, true);
    ASSERT_NE(pool, nullptr);
    for (int i = 0; i < prefill; ++i)
      ASSERT_NE(_kest_mem_pool_alloc(pool), nullptr);
    int block_size = pool->block_size;
    KestMemBlock *newest = pool->blocks;
    void *element = nullptr;
    kest_test::AllocSweep sweep;
    sweep.run = [&] { return (element = _kest_mem_pool_alloc(pool)) != nullptr; };
    sweep.check_unchanged = [&] {
      EXPECT_EQ(pool->block_size, block_size);
      EXPECT_EQ(pool->blocks, newest);
      EXPECT_EQ(pool->allocated_elements, prefill);
      EXPECT_EQ(pool->free_elements, nullptr);
    };
    sweep.cleanup = [&] {
      if (element == nullptr)
        return;
      // Give the new block back by starting over with a fresh pool, so the
      // live-block count matches.
      EXPECT_EQ(pool->block_size, block_size * 2);
      _kest_mem_pool_free(pool);
      pool = _kest_mem_pool_new(8, true);
      ASSERT_NE(pool, nullptr);
      for (int i = 0; i < prefill; ++i)
        ASSERT_NE(_kest_mem_pool_alloc(pool), nullptr);
    };
    EXPECT_EQ(kest_test::run_alloc_sweep(sweep), 1);
    _kest_mem_pool_free(pool);
  }
}

TEST(MemPool, NewPoolUnderAllocationFailure) {
  KestMemPool *pool = nullptr;
  EXPECT_EQ(kest_test::run_alloc_sweep(
                [&] { return (pool = _kest_mem_pool_new(8, false)) != nullptr; },
                [&] {
                  _kest_mem_pool_free(pool);
                  pool = nullptr;
                }),
            1);
}

}  // namespace
