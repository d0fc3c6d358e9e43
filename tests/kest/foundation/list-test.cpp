// Circular lists: insertion and removal keep the ring consistent, the
// shared link pool is released with the last link, and failed allocations
// leave lists unchanged.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kest/foundation/fault-injection.h"
#include "kest/kest-memory.h"
#include "kest/kest-threads.h"
#include "kest/foundation/list.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"

namespace {

// Only the addresses matter: list data is a pointer into this array, and subtracting g_items turns
// it back into an index for comparison. The ints are never read. Indexes must stay below 64; the
// largest used is 50.
int g_items[64];
void *item(int i) { return &g_items[i]; }

// The data of the list read forwards with the next-link accessor, as
// indexes into g_items.
std::vector<int> forwards(KestList **list) {
  // The ring itself has no null end, so the loop relies on the accessor returning null after the
  // last link. An empty list gives a null first link and so an empty vector.
  std::vector<int> out;
  for (KestList *link = _kest_list_get_first_link(list); link != nullptr; link = _kest_list_get_next_link(list, link))
    out.push_back(static_cast<int>(static_cast<int *>(link->data) - g_items));
  return out;
}

std::vector<int> backwards(KestList **list) {
  std::vector<int> out;
  for (KestList *link = _kest_list_get_last_link(list); link != nullptr; link = _kest_list_get_prev_link(list, link))
    out.push_back(static_cast<int>(static_cast<int *>(link->data) - g_items));
  return out;
}

// Checks the ring itself and that it holds `expected`, whichever way it is
// walked.
void expect_list(KestList **list, const std::vector<int> &expected) {
  EXPECT_EQ(forwards(list), expected);
  std::vector<int> reversed(expected.rbegin(), expected.rend());
  EXPECT_EQ(backwards(list), reversed);
  EXPECT_EQ(_kest_list_get_length(list), static_cast<int>(expected.size()));
  EXPECT_EQ(_kest_list_length_is_one(list), expected.size() == 1);
  // An empty list is a null head pointer, so there is no ring to walk, and expected.front() and
  // expected.back() below would be undefined on an empty vector.
  if (expected.empty()) {
    EXPECT_EQ(*list, nullptr);
    EXPECT_EQ(_kest_list_get_first(list), nullptr);
    EXPECT_EQ(_kest_list_get_last(list), nullptr);
    EXPECT_EQ(_kest_list_get_last_link(list), nullptr);
    return;
  }
  EXPECT_EQ(_kest_list_get_first(list), item(expected.front()));
  EXPECT_EQ(_kest_list_get_last(list), item(expected.back()));
  KestList *head = *list;
  KestList *link = head;
  // Walks the raw next pointers, one step per expected item, rather than through the accessors.
  // With three items the third step must land on head again; with one item the link has to point
  // to itself both ways.
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(link->next->prev, link) << "link " << i;
    EXPECT_EQ(link->prev->next, link) << "link " << i;
    link = link->next;
  }
  EXPECT_EQ(link, head) << "the last link's next is the first link";
  EXPECT_EQ(head->prev, _kest_list_get_last_link(list));
}

// Counts from 0 at the head along raw next pointers, so n past the end wraps round: 2 on a
// two-link list is the head again. The list must not be empty unless n is 0.
KestList *nth_link(KestList **list, int n) {
  KestList *link = *list;
  while (n-- > 0)
    link = link->next;
  return link;
}

// Every test ends with all of its lists cleared, so the shared pool is
// gone again; a test that leaks links shows up here.
class ListTest : public testing::Test {
 protected:
  void SetUp() override { live_before_ = _kest_fault_live_blocks(); }
  // Clears both lists even if a failed ASSERT ended the test early. Links held outside these two
  // lists must be released by the test itself, or they keep the pool alive and the count does not
  // return to the baseline.
  void TearDown() override {
    _kest_list_clear(&list_);
    _kest_list_clear(&other_);
    EXPECT_EQ(_kest_fault_live_blocks(), live_before_) << "links or the link pool outlived every list";
  }
  // Appends to whatever the list already holds, so callers clear it first. A failed ASSERT here
  // returns from fill only; the calling test goes on with a shorter list.
  void fill(KestList **list, const std::vector<int> &items) {
    for (int i : items)
      ASSERT_TRUE(_kest_list_append(list, item(i)));
  }
  KestList *list_ = nullptr;
  KestList *other_ = nullptr;
  long live_before_ = 0;
};

TEST_F(ListTest, InsertionKeepsOrderAndRing) {
  struct Case {
    const char *name;
    std::vector<int> initial;
    std::function<bool(KestList **)> op;
    std::vector<int> expected;
  } cases[] = {
      {"append to empty", {}, [](KestList **l) { return _kest_list_append(l, item(9)); }, {9}},
      {"append", {1, 2}, [](KestList **l) { return _kest_list_append(l, item(3)); }, {1, 2, 3}},
      {"prepend to empty", {}, [](KestList **l) { return _kest_list_prepend(l, item(9)); }, {9}},
      {"prepend", {1, 2}, [](KestList **l) { return _kest_list_prepend(l, item(0)); }, {0, 1, 2}},
      {"insert after null prepends", {1, 2}, [](KestList **l) { return _kest_list_insert_after(l, nullptr, item(0)); },
       {0, 1, 2}},
      {"insert after first", {1, 2},
       [](KestList **l) { return _kest_list_insert_after(l, nth_link(l, 0), item(5)); }, {1, 5, 2}},
      {"insert after last", {1, 2},
       [](KestList **l) { return _kest_list_insert_after(l, nth_link(l, 1), item(5)); }, {1, 2, 5}},
      {"insert before null link appends", {1, 2},
       [](KestList **l) {
         // The _link functions take a link that already exists, so the allocation is the step
         // checked for failure. Once inserted, the link belongs to the list and goes when the list
         // is cleared.
         KestList *link = _kest_list_alloc_link(item(5));
         if (link == nullptr)
           return false;
         _kest_list_insert_before_link(l, nullptr, link);
         return true;
       },
       {1, 2, 5}},
      {"insert before head link", {1, 2},
       [](KestList **l) {
         KestList *link = _kest_list_alloc_link(item(5));
         if (link == nullptr)
           return false;
         // The head pointer has to move to the new link. The ring alone cannot tell 5, 1, 2 from
         // 1, 2, 5; only where *l points makes the difference.
         _kest_list_insert_before_link(l, nth_link(l, 0), link);
         return true;
       },
       {5, 1, 2}},
      {"insert before second link", {1, 2, 3},
       [](KestList **l) {
         KestList *link = _kest_list_alloc_link(item(5));
         if (link == nullptr)
           return false;
         _kest_list_insert_before_link(l, nth_link(l, 1), link);
         return true;
       },
       {1, 5, 2, 3}},
      {"insert after null link prepends", {1, 2},
       [](KestList **l) {
         KestList *link = _kest_list_alloc_link(item(5));
         if (link == nullptr)
           return false;
         _kest_list_insert_after_link(l, nullptr, link);
         return true;
       },
       {5, 1, 2}},
      {"insert after last link", {1, 2},
       [](KestList **l) {
         KestList *link = _kest_list_alloc_link(item(5));
         if (link == nullptr)
           return false;
         // The counterpart of inserting before the head: the link lands in the same gap of the
         // ring, between 2 and 1, but the head must stay on 1.
         _kest_list_insert_after_link(l, nth_link(l, 1), link);
         return true;
       },
       {1, 2, 5}},
      {"append link to empty", {},
       [](KestList **l) {
         KestList *link = _kest_list_alloc_link(item(5));
         if (link == nullptr)
           return false;
         _kest_list_append_link(l, link);
         return true;
       },
       {5}},
      {"prepend link", {1},
       [](KestList **l) {
         KestList *link = _kest_list_alloc_link(item(5));
         if (link == nullptr)
           return false;
         _kest_list_prepend_link(l, link);
         return true;
       },
       {5, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fill(&list_, c.initial);
    ASSERT_TRUE(c.op(&list_));
    expect_list(&list_, c.expected);
    _kest_list_clear(&list_);
  }
}

TEST_F(ListTest, RemovalKeepsOrderAndRing) {
  struct Case {
    const char *name;
    std::vector<int> initial;
    std::function<void(KestList **)> op;
    std::vector<int> expected;
  } cases[] = {
      {"remove takes the first match", {1, 2, 1, 3},
       [](KestList **l) {
         // Remembered before the removal: of the links 1, 2, 1, 3 it is the one at index 2, and it
         // has to be found at index 1 once the head is gone.
         KestList *second_one = nth_link(l, 2);
         EXPECT_TRUE(_kest_list_remove(l, item(1)));
         EXPECT_EQ(*l, nth_link(l, 0));
         EXPECT_EQ(nth_link(l, 1), second_one) << "the later duplicate stays";
       },
       {2, 1, 3}},
      {"remove_last takes the last match", {1, 2, 1, 3},
       [](KestList **l) {
         KestList *first_one = nth_link(l, 0);
         EXPECT_EQ(_kest_list_find_last(l, item(1)), nth_link(l, 2));
         EXPECT_TRUE(_kest_list_remove_last(l, item(1)));
         EXPECT_EQ(*l, first_one);
       },
       {1, 2, 3}},
      {"remove then remove_last takes both", {1, 2, 1},
       [](KestList **l) {
         EXPECT_TRUE(_kest_list_remove(l, item(1)));
         EXPECT_TRUE(_kest_list_remove_last(l, item(1)));
         EXPECT_FALSE(_kest_list_remove(l, item(1)));
       },
       {2}},
      {"removing an absent item", {1, 2},
       [](KestList **l) {
         EXPECT_FALSE(_kest_list_remove(l, item(7)));
         EXPECT_FALSE(_kest_list_remove_last(l, item(7)));
         EXPECT_EQ(_kest_list_find_last(l, item(7)), nullptr);
       },
       {1, 2}},
      {"removing from an empty list", {},
       [](KestList **l) {
         EXPECT_FALSE(_kest_list_remove(l, item(1)));
         EXPECT_FALSE(_kest_list_remove_last(l, item(1)));
       },
       {}},
      {"removing the only link empties the list", {4}, [](KestList **l) { EXPECT_TRUE(_kest_list_remove(l, item(4))); },
       {}},
      {"remove_link of the head", {1, 2, 3}, [](KestList **l) { _kest_list_remove_link(l, nth_link(l, 0)); }, {2, 3}},
      {"remove_link of the last", {1, 2, 3}, [](KestList **l) { _kest_list_remove_link(l, nth_link(l, 2)); }, {1, 2}},
      {"unlink of the head", {1, 2, 3},
       [](KestList **l) {
         // Unlinking only detaches: the caller still owns the link, its data stays, and its
         // pointers are cleared. It has to be freed here, whereas remove_link above releases the
         // link itself.
         KestList *link = nth_link(l, 0);
         _kest_list_unlink(l, link);
         EXPECT_EQ(link->prev, nullptr);
         EXPECT_EQ(link->next, nullptr);
         EXPECT_EQ(link->data, item(1));
         _kest_list_free_link(link);
       },
       {2, 3}},
      {"unlink of the only link", {1},
       [](KestList **l) {
         // An only link points to itself, so the null check shows that unlinking clears those
         // self-references too.
         KestList *link = *l;
         _kest_list_unlink(l, link);
         EXPECT_EQ(link->next, nullptr);
         _kest_list_free_link(link);
       },
       {}},
      {"pop_first", {1, 2, 3}, [](KestList **l) { EXPECT_EQ(_kest_list_pop_first(l), item(1)); }, {2, 3}},
      {"pop_last", {1, 2, 3}, [](KestList **l) { EXPECT_EQ(_kest_list_pop_last(l), item(3)); }, {1, 2}},
      {"pop_last of one", {1}, [](KestList **l) { EXPECT_EQ(_kest_list_pop_last(l), item(1)); }, {}},
      {"pops of an empty list", {},
       [](KestList **l) {
         EXPECT_EQ(_kest_list_pop_first(l), nullptr);
         EXPECT_EQ(_kest_list_pop_last(l), nullptr);
         EXPECT_EQ(_kest_list_pop_first_link(l), nullptr);
       },
       {}},
      {"pop_first_link unlinks without freeing", {1, 2},
       [](KestList **l) {
         KestList *link = _kest_list_pop_first_link(l);
         ASSERT_NE(link, nullptr);
         EXPECT_EQ(link->data, item(1));
         EXPECT_EQ(link->next, nullptr);
         // The link can go into another list.
         KestList *elsewhere = nullptr;
         _kest_list_append_link(&elsewhere, link);
         EXPECT_EQ(_kest_list_get_first(&elsewhere), item(1));
         // TearDown knows nothing of this local list, so its link must be released here for the
         // live-block count to balance.
         _kest_list_clear(&elsewhere);
       },
       {2}},
      {"clear", {1, 2, 3}, [](KestList **l) { _kest_list_clear(l); }, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fill(&list_, c.initial);
    c.op(&list_);
    expect_list(&list_, c.expected);
    _kest_list_clear(&list_);
  }
}

TEST_F(ListTest, CopyHoldsTheSameDataInNewLinks) {
  for (const std::vector<int> &initial : {std::vector<int>{}, {1}, {1, 2, 3, 2}}) {
    fill(&list_, initial);
    other_ = reinterpret_cast<KestList *>(&g_items[0]);  // garbage the copy must overwrite
    ASSERT_TRUE(_kest_list_copy(&list_, &other_));
    expect_list(&other_, initial);
    // Steps both lists together and compares the links at the same position. b needs no null check
    // of its own because the copy is expected to have the same length.
    for (KestList *a = list_, *b = other_; a != nullptr;
         a = _kest_list_get_next_link(&list_, a), b = _kest_list_get_next_link(&other_, b))
      EXPECT_NE(a, b) << "the copy shares a link";
    // The two lists are independent.
    ASSERT_TRUE(_kest_list_append(&other_, item(40)));
    expect_list(&list_, initial);
    _kest_list_clear(&list_);
    _kest_list_clear(&other_);
  }
}

TEST_F(ListTest, ForeachMayRemoveTheCurrentLink) {
  struct Visit {
    KestList **list;
    std::vector<int> seen;
  };
  fill(&list_, {1, 2, 3, 4, 5});
  Visit visit{&list_, {}};
  _kest_list_foreach(
      &list_,
      [](void *element, void *data) {
        auto *v = static_cast<Visit *>(data);
        int i = static_cast<int>(static_cast<int *>(element) - g_items);
        v->seen.push_back(i);
        // The walk cannot rely on the current link after the callback, because it may be gone.
        // Removing 1 moves the head to 2, and removing 3, 4 and 5 in a row takes the last link
        // too, leaving 2 alone.
        if (i % 2 == 1 || i == 4) {  // 1, 3, 4 and 5, including the head and the last link
          EXPECT_TRUE(_kest_list_remove(v->list, element));
        }
      },
      &visit);
  EXPECT_EQ(visit.seen, (std::vector<int>{1, 2, 3, 4, 5}));
  expect_list(&list_, {2});

  // A second walk over the one link left, which is its own next, must stop after a single visit.
  // The callback records -1 because only the number of calls matters.
  visit.seen.clear();
  _kest_list_foreach(
      &list_, [](void *element, void *data) { static_cast<Visit *>(data)->seen.push_back(-1); }, &visit);
  EXPECT_EQ(visit.seen.size(), 1u);
}

TEST_F(ListTest, LinkPoolLivesExactlyWhileLinksDo) {
  long before = _kest_fault_live_blocks();
  KestList *link = _kest_list_alloc_link(item(3));
  ASSERT_NE(link, nullptr);
  EXPECT_GT(_kest_fault_live_blocks(), before);
  EXPECT_EQ(link->data, item(3));
  EXPECT_EQ(link->prev, nullptr);
  EXPECT_EQ(link->next, nullptr);
  // Links come zero-filled also when they are reused.
  fill(&list_, {1, 2});
  // A link that has been in a ring had non-null neighbours. Putting it back just before asking for
  // another invites the pool to hand out the same memory, where leftovers would show in prev and
  // next.
  KestList *reused = _kest_list_pop_first_link(&list_);
  _kest_list_free_link(reused);
  KestList *again = _kest_list_alloc_link(item(4));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->prev, nullptr);
  EXPECT_EQ(again->next, nullptr);
  _kest_list_free_link(again);
  _kest_list_clear(&list_);
  EXPECT_GT(_kest_fault_live_blocks(), before) << "the pool went away while a link was still out";
  // Nothing else is handed out by now, so this is the last link to come back and the count must
  // return exactly to its start.
  _kest_list_free_link(link);
  EXPECT_EQ(_kest_fault_live_blocks(), before) << "the last link's release frees the pool";

  // And it comes back on demand.
  fill(&list_, {1, 2, 3});
  expect_list(&list_, {1, 2, 3});
}

TEST_F(ListTest, SteadyStateReuseNeedsNoAllocation) {
  fill(&list_, {1, 2, 3, 4, 5, 6, 7, 8});
  for (int i = 0; i < 4; ++i)
    _kest_list_pop_first(&list_);
  // Armed only around the appends, which bring the list from four links back to eight. Results go
  // into local variables and are checked after disarming, so the checks themselves do not run with
  // the fault in place.
  _kest_fault_fail_nth_allocation(1, true);
  bool ok = true;
  for (int i = 0; i < 4; ++i)
    ok = _kest_list_append(&list_, item(10 + i)) && ok;
  bool injected = _kest_fault_was_injected();
  _kest_fault_disarm();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(injected);
  expect_list(&list_, {5, 6, 7, 8, 10, 11, 12, 13});
}

// Adding to a list while links cannot be allocated: with no pool yet (the
// pool and its first block are needed), and with the pool's first block
// full (16 links of 24 bytes, so a second block is needed).
TEST_F(ListTest, FailedAdditionsLeaveTheListUnchanged) {
  struct Op {
    const char *name;
    bool (*add)(KestList **l);
    int where;  // index of the new item in a non-empty result; -1: last
  } ops[] = {
      {"append", [](KestList **l) { return _kest_list_append(l, item(50)); }, -1},
      {"prepend", [](KestList **l) { return _kest_list_prepend(l, item(50)); }, 0},
      {"insert_after the head", [](KestList **l) { return _kest_list_insert_after(l, *l, item(50)); }, 1},
  };
  struct Size {
    int links;
    int allocations;
  } sizes[] = {{0, 2}, {16, 1}};
  for (const Op &op : ops) {
    for (const Size &size : sizes) {
      SCOPED_TRACE(testing::Message() << op.name << " to " << size.links << " links");
      std::vector<int> initial;
      for (int i = 0; i < size.links; ++i)
        initial.push_back(i);
      std::vector<int> expected = initial;
      // An empty list puts the item at 0 whatever the operation; insert_after then gets a null
      // link and prepends. With 16 links, -1 becomes 16, prepend gives 0 and insert_after gives 1.
      int where = initial.empty() ? 0 : op.where < 0 ? static_cast<int>(initial.size()) : op.where;
      expected.insert(expected.begin() + where, 50);

      fill(&list_, initial);
      kest_test::AllocSweep sweep;
      sweep.run = [&] { return op.add(&list_); };
      sweep.check_unchanged = [&] { expect_list(&list_, initial); };
      sweep.cleanup = [&] {
        if (_kest_list_get_length(&list_) != size.links) {
          expect_list(&list_, expected);
        }
        // Start over, so that the pool has no more blocks than before.
        _kest_list_clear(&list_);
        // Exactly size.links links again: with 16 the first block is full once more, so the next
        // attempt has to allocate too.
        fill(&list_, initial);
      };
      EXPECT_EQ(kest_test::run_alloc_sweep(sweep), size.allocations);
      _kest_list_clear(&list_);
    }
  }
}

TEST_F(ListTest, FailedCopyLeavesAnEmptyDestination) {
  // 30 links fill the pool's first two blocks (16 + 32 links) but for 18;
  // the copy runs out of them part-way and needs a third block.
  std::vector<int> initial;
  // Of 48 links 30 are in use, so the copy gets 18 and needs a new block for its 19th. If that
  // fails, the 18 must be given back, not left in other_.
  for (int i = 0; i < 30; ++i)
    initial.push_back(i);
  fill(&list_, initial);
  bool ok = false;
  kest_test::AllocSweep sweep;
  sweep.run = [&] { return ok = _kest_list_copy(&list_, &other_); };
  sweep.check_unchanged = [&] {
    EXPECT_EQ(other_, nullptr);
    expect_list(&list_, initial);
  };
  sweep.cleanup = [&] {
    if (ok) {
      expect_list(&other_, initial);
    }
    // Both lists go, so the pool goes with its blocks and the refill builds two blocks anew.
    // Otherwise a third block from a successful copy would remain and the next copy would need no
    // allocation.
    _kest_list_clear(&other_);
    _kest_list_clear(&list_);
    fill(&list_, initial);
  };
  EXPECT_EQ(kest_test::run_alloc_sweep(sweep), 1);
}

// With thread support initialised, lists owned by different threads share
// the link pool safely: every link allocation and release takes the list
// lock.  Thread initialisation is process-wide, so this runs in a child.
TEST(ListThreads, ThreadsShareTheLinkPool) {
  // Distinct exit statuses tell the parent which step failed, since the child's memory is not
  // shared with it.
  enum { kOk = 0, kInitFailed = 3, kWrongList = 4, kLeaked = 5 };
  std::string err;
  int status = kest_test::run_in_child("0", [] {
    // Taken before thread initialisation, so that whatever this allocates must also be gone after
    // kest_shutdown.
    long before = _kest_fault_live_blocks();
    if (!kest_threads_init_default())
      _exit(kInitFailed);
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    // One element per thread, so the threads write their results without a lock. The elements are
    // separate objects; a bit-packed vector of bool would not allow this.
    bool ok[kThreads] = {};
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it; ok can be taken by reference because the
      // array outlives the threads, which are joined below.
      threads.emplace_back([t, &ok] {
        KestList *list = nullptr;
        bool good = true;
        for (int round = 0; round < kRounds && good; ++round) {
          // Grow to a few links and shrink back, so that the pool is
          // created and destroyed again and again while other threads use
          // it.
          for (int i = 0; i < 3 && good; ++i)
            good = _kest_list_append(&list, item(t * 8 + i));
          // Items come back in the order they were added. Each thread has its own range, 0 to 2
          // for thread 0 and 24 to 26 for thread 3, so a link mixed in from another thread shows
          // as a wrong item.
          for (int i = 0; i < 3 && good; ++i)
            good = _kest_list_pop_first(&list) == item(t * 8 + i);
          good = good && list == nullptr;
        }
        _kest_list_clear(&list);
        ok[t] = good;
      });
    }
    for (std::thread &th : threads)
      th.join();
    for (bool good : ok) {
      if (!good)
        _exit(kWrongList);
    }
    kest_shutdown();
    if (_kest_fault_live_blocks() != before)
      _exit(kLeaked);
  }, &err);
  // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS means
  // anything.
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), kOk) << err;
}

}  // namespace
