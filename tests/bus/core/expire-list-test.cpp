// The timed list on the real main loop: when items expire, in what order,
// the out-of-memory retry, and the timer's state as items come and go.
#include "bus/core/expire-list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kest/kest-memory.h"
#include "kest/kest-watch.h"
#include "kest/loop/main-loop.h"
#include "kest/platform/monotonic-time.h"
#include "kest/loop/timeout.h"
#include "tests/support/alloc-sweep.h"

namespace {

struct Item {
  BusExpireItem expire_item;  // first
  std::string label;
};

double now_ms() {
  long sec, usec;
  _kest_get_monotonic_time(&sec, &usec);
  return sec * 1000.0 + usec / 1000.0;
}

double added_ms(const Item *item) {
  return item->expire_item.added_tv_sec * 1000.0 + item->expire_item.added_tv_usec / 1000.0;
}

class ExpireListTest : public ::testing::Test {
 protected:
  KestLoop *loop = nullptr;
  BusExpireList *list = nullptr;
  // A steady tick keeps every loop iteration bounded while the list's own
  // timer is disabled.
  KestTimeout *tick = nullptr;
  std::vector<std::string> expired;
  std::vector<double> expired_after_ms;  // how long after its addition each expired
  int failures_left = 0;                 // expire_func answers "out of memory" this many times
  int calls = 0;

  static bool expire(BusExpireList *list, KestList *link, void *data) {
    auto *self = static_cast<ExpireListTest *>(data);
    self->calls += 1;
    if (self->failures_left > 0) {
      self->failures_left -= 1;
      return false;
    }
    auto *item = static_cast<Item *>(link->data);
    self->expired.push_back(item->label);
    self->expired_after_ms.push_back(now_ms() - added_ms(item));
    bus_expire_list_remove_link(list, link);
    delete item;
    return true;
  }

  void make_list(int expire_after) {
    loop = _kest_loop_new();
    ASSERT_NE(loop, nullptr);
    tick = _kest_timeout_new(10, [](void *) { return true; }, nullptr, nullptr);
    ASSERT_NE(tick, nullptr);
    ASSERT_TRUE(_kest_loop_add_timeout(loop, tick));
    list = bus_expire_list_new(loop, expire_after, expire, this);
    ASSERT_NE(list, nullptr);
  }

  void TearDown() override {
    if (list != nullptr) {
      while (list->items != nullptr) {
        auto *item = static_cast<Item *>(list->items->data);
        bus_expire_list_remove_link(list, list->items);
        delete item;
      }
      bus_expire_list_free(list);
    }
    if (tick != nullptr) {
      _kest_loop_remove_timeout(loop, tick);
      _kest_timeout_unref(tick);
    }
    if (loop != nullptr)
      _kest_loop_unref(loop);
  }

  Item *add(const std::string &label, bool stamp = true) {
    auto *item = new Item{{0, 0}, label};
    if (stamp)
      _kest_get_monotonic_time(&item->expire_item.added_tv_sec, &item->expire_item.added_tv_usec);
    EXPECT_TRUE(bus_expire_list_add(list, &item->expire_item));
    return item;
  }

  // Iterates the real loop until done() or the deadline.
  bool run_until(const std::function<bool()> &done, int timeout_milliseconds = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_milliseconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      _kest_loop_iterate(loop, true);
    }
    return true;
  }

  void run_for(int milliseconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    run_until([&] { return std::chrono::steady_clock::now() >= end; }, milliseconds + 1000);
  }

  bool timer_enabled() { return kest_timeout_get_enabled(list->timeout); }
  int timer_interval() { return kest_timeout_get_interval(list->timeout); }
};

TEST_F(ExpireListTest, ItemsExpireNoEarlierThanTheirDelayAndOldestFirst) {
  make_list(120);
  add("old");
  run_for(50);
  add("new");
  EXPECT_TRUE(expired.empty()) << "nothing is due after 50 ms";

  ASSERT_TRUE(run_until([&] { return expired.size() == 2; }));
  EXPECT_EQ(expired, (std::vector<std::string>{"old", "new"}));
  for (double after : expired_after_ms)
    EXPECT_GE(after, 120.0);
  EXPECT_FALSE(timer_enabled()) << "an empty list stops its timer";
}

TEST_F(ExpireListTest, ZeroTimeItemsExpireAtTheNextCheckWhateverTheDelay) {
  struct Case {
    const char *name;
    int expire_after;
  };
  for (const Case &c : {Case{"long delay", 3600000}, Case{"no delay", 0}, Case{"negative delay", -1}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    list = nullptr;
    tick = nullptr;
    loop = nullptr;
    expired.clear();
    make_list(c.expire_after);

    add("waiting");
    add("now", false);
    ASSERT_TRUE(run_until([&] { return !expired.empty(); }, 2000));
    run_for(30);
    EXPECT_EQ(expired, std::vector<std::string>{"now"});
    EXPECT_TRUE(bus_expire_list_contains_item(list, static_cast<BusExpireItem *>(list->items->data)));
    if (c.expire_after > 0) {
      EXPECT_TRUE(timer_enabled());
      EXPECT_LE(timer_interval(), c.expire_after);
    } else {
      EXPECT_FALSE(timer_enabled()) << "an item that never expires needs no timer";
    }
  }
}

TEST_F(ExpireListTest, RecheckImmediatelyExpiresAnItemWhoseTimeWasCleared) {
  make_list(3600000);
  Item *item = add("cleared");
  run_for(30);
  ASSERT_TRUE(expired.empty());

  item->expire_item.added_tv_sec = 0;
  item->expire_item.added_tv_usec = 0;
  bus_expire_list_recheck_immediately(list);
  EXPECT_TRUE(timer_enabled());
  EXPECT_EQ(timer_interval(), 0);
  ASSERT_TRUE(run_until([&] { return expired.size() == 1; }, 2000));
}

TEST_F(ExpireListTest, OutOfMemoryInTheExpiryFunctionRetriesAfterTheOomWait) {
  make_list(20);
  add("a");
  failures_left = 1;
  ASSERT_TRUE(run_until([&] { return calls == 1; }));
  EXPECT_TRUE(expired.empty());
  EXPECT_TRUE(timer_enabled());
  EXPECT_EQ(timer_interval(), _kest_get_oom_wait());

  ASSERT_TRUE(run_until([&] { return expired.size() == 1; }));
  EXPECT_EQ(calls, 2);
}

TEST_F(ExpireListTest, AddingToAStoppedListRestartsTheTimerAtOnce) {
  make_list(50);
  EXPECT_FALSE(timer_enabled());
  add("first");
  EXPECT_TRUE(timer_enabled());
  EXPECT_EQ(timer_interval(), 0) << "the next iteration computes the real wait";
  ASSERT_TRUE(run_until([&] { return expired.size() == 1; }));
  EXPECT_FALSE(timer_enabled());

  add("second");
  EXPECT_TRUE(timer_enabled());
  ASSERT_TRUE(run_until([&] { return expired.size() == 2; }));
}

// Without a delay a stamped item can never expire, so listing it (by
// item or by link) leaves a stopped timer alone: the main loop is not
// made to run it at once for nothing.  A cleared time still starts it.
TEST_F(ExpireListTest, AnItemThatCannotExpireLeavesAStoppedTimerStopped) {
  struct Case {
    const char *name;
    int expire_after;
    bool stamped;
    bool starts;
  };
  const Case cases[] = {
      {"no delay, stamped", 0, true, false},       {"negative delay, stamped", -1, true, false},
      {"no delay, cleared time", 0, false, true},  {"negative delay, cleared time", -1, false, true},
      {"a delay, stamped", 3600000, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    list = nullptr;
    tick = nullptr;
    loop = nullptr;
    expired.clear();
    make_list(c.expire_after);

    Item *item = add("item", c.stamped);
    EXPECT_EQ(timer_enabled(), c.starts);
    if (c.starts) {
      EXPECT_EQ(timer_interval(), 0);
    }

    // The same when the link is put back, as a cancelled reply does.
    _kest_timeout_set_enabled(list->timeout, false);
    KestList *link = list->items;
    bus_expire_list_unlink(list, link);
    bus_expire_list_add_link(list, link);
    EXPECT_EQ(timer_enabled(), c.starts);

    if (!c.stamped) {
      ASSERT_TRUE(run_until([&] { return expired.size() == 1; }, 2000));
    } else {
      EXPECT_TRUE(bus_expire_list_contains_item(list, &item->expire_item));
    }
  }
}

TEST_F(ExpireListTest, RemoveUnlinkAndLinkOperations) {
  make_list(3600000);
  Item *a = add("a");
  Item *b = add("b");
  EXPECT_EQ(bus_expire_list_get_first_link(list)->data, b) << "new items go first";
  EXPECT_EQ(bus_expire_list_get_next_link(list, bus_expire_list_get_first_link(list))->data, a);

  KestList *link_a = bus_expire_list_get_next_link(list, bus_expire_list_get_first_link(list));
  bus_expire_list_unlink(list, link_a);
  EXPECT_FALSE(bus_expire_list_contains_item(list, &a->expire_item));
  bus_expire_list_add_link(list, link_a);
  EXPECT_EQ(bus_expire_list_get_first_link(list), link_a) << "a link put back goes first";

  EXPECT_TRUE(bus_expire_list_remove(list, &b->expire_item));
  EXPECT_FALSE(bus_expire_list_remove(list, &b->expire_item));
  delete b;
  EXPECT_TRUE(bus_expire_list_contains_item(list, &a->expire_item));
}

TEST_F(ExpireListTest, CreatingAndAddingSurviveAllocationFailures) {
  loop = _kest_loop_new();
  ASSERT_NE(loop, nullptr);
  BusExpireList *made = nullptr;
  kest_test::AllocSweep create;
  create.run = [&] {
    made = bus_expire_list_new(loop, 100, expire, this);
    return made != nullptr;
  };
  create.cleanup = [&] {
    if (made != nullptr)
      bus_expire_list_free(made);
    made = nullptr;
  };
  EXPECT_GE(kest_test::run_alloc_sweep(create), 1);
  EXPECT_EQ(loop->timeout_count, 0) << "a failed creation leaves no timer in the loop";

  list = bus_expire_list_new(loop, 100, expire, this);
  ASSERT_NE(list, nullptr);
  Item item{{1, 0}, "x"};
  kest_test::AllocSweep add_one;
  add_one.run = [&] { return bus_expire_list_add(list, &item.expire_item); };
  add_one.check_unchanged = [&] {
    EXPECT_EQ(list->items, nullptr);
    EXPECT_FALSE(timer_enabled());
  };
  add_one.cleanup = [&] {
    bus_expire_list_remove(list, &item.expire_item);
    _kest_timeout_set_enabled(list->timeout, false);
  };
  // The item's own link holds it: adding allocates nothing.
  EXPECT_EQ(kest_test::run_alloc_sweep(add_one), 0);
}

}  // namespace
