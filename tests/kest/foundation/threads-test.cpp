// Locks before and after thread initialisation, the process-wide locks,
// counter operations and the deadline of timed waits.
//
// kest_threads_init and kest_shutdown change process-wide state, so every
// test that calls them runs in a forked child; the test process itself
// never initialises threads.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kest/foundation/fault-injection.h"
#include "kest/kest-memory.h"
#include "kest/kest-threads.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/threads-internal.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"

namespace {

KestRMutex **const all_global_locks[] = {
    &_kest_lock_win_fds,           &_kest_lock_sid_atom_cache,  &_kest_lock_list,
    &_kest_lock_connection_slots,  &_kest_lock_pending_call_slots, &_kest_lock_server_slots,
    &_kest_lock_message_slots,     &_kest_lock_atomic,          &_kest_lock_bus,
    &_kest_lock_bus_datas,         &_kest_lock_shutdown_funcs,  &_kest_lock_system_users,
    &_kest_lock_message_cache,     &_kest_lock_shared_connections, &_kest_lock_machine_uuid,
};

std::vector<KestRMutex *> global_lock_values() {
  std::vector<KestRMutex *> values;
  for (KestRMutex **lock : all_global_locks)
    values.push_back(*lock);
  return values;
}

// Runs fn in a forked child; the child's GoogleTest failures make it exit
// with status 1, which fails the test here.
void in_child(const std::function<void()> &fn) {
  std::string err;
  int status = kest_test::run_in_child("0", [&] {
    fn();
    fflush(stdout);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }, &err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child wait status " << status << "\n" << err;
  // The child leaves through _exit, which skips the sanitizers' own exit
  // status: look for their reports instead.
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
}

// Runs the functions on threads of their own and waits for all of them, at
// most 60 seconds.  Only for use in a child: a thread that hangs (a lock
// that deadlocks) ends the child with a failure.
void run_threads_bounded(const std::vector<std::function<void()>> &bodies) {
  std::mutex m;
  std::condition_variable cv;
  size_t done = 0;
  std::vector<std::thread> threads;
  for (const auto &body : bodies) {
    threads.emplace_back([&, body] {
      body();
      std::lock_guard<std::mutex> g(m);
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(m);
  if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == bodies.size(); })) {
    ADD_FAILURE() << "threads did not finish within 60 seconds";
    fflush(stdout);
    _exit(1);
  }
  lock.unlock();
  for (auto &t : threads)
    t.join();
}

// Two threads each add 1 to a shared total, iterations times, with a
// yield between reading and writing it inside lock()/unlock().  Without
// real exclusion updates get lost.
int count_under_lock(const std::function<void()> &lock, const std::function<void()> &unlock, int iterations) {
  int total = 0;
  auto body = [&] {
    for (int i = 0; i < iterations; ++i) {
      lock();
      int seen = total;
      sched_yield();
      total = seen + 1;
      unlock();
    }
  };
  run_threads_bounded({body, body});
  return total;
}

struct Locks {
  KestRMutex *rmutex;
  KestCMutex *cmutex;
  KestCondVar *condvar;
};

// ---------------------------------------------------------------------------
// Before thread initialisation (in the test process itself).

TEST(ThreadsUninitialized, LocksAreInertPlaceholders) {
  ASSERT_FALSE(_kest_threads_initialized());
  for (KestRMutex *lock : global_lock_values())
    EXPECT_EQ(lock, nullptr);

  long before = _kest_fault_live_blocks();
  Locks l{};
  _kest_rmutex_new_at_location(&l.rmutex);
  _kest_cmutex_new_at_location(&l.cmutex);
  _kest_condvar_new_at_location(&l.condvar);
  ASSERT_NE(l.rmutex, nullptr);
  ASSERT_NE(l.cmutex, nullptr);
  ASSERT_NE(l.condvar, nullptr);
  EXPECT_NE(static_cast<void *>(l.condvar), static_cast<void *>(l.rmutex));

  // Locking twice and unlocking once, then waiting: nothing blocks, and a
  // wait that really waited would time out and return false.
  _kest_rmutex_lock(l.rmutex);
  _kest_rmutex_lock(l.rmutex);
  _kest_rmutex_unlock(l.rmutex);
  _kest_cmutex_lock(l.cmutex);
  _kest_cmutex_lock(l.cmutex);
  EXPECT_TRUE(_kest_condvar_wait_timeout(l.condvar, l.cmutex, 60000));
  _kest_condvar_wait(l.condvar, l.cmutex);
  _kest_condvar_wake_one(l.condvar);
  _kest_cmutex_unlock(l.cmutex);

  KestCondVar *loose = _kest_condvar_new();
  EXPECT_EQ(loose, l.condvar) << "a condition variable made before initialisation is the placeholder";
  _kest_condvar_free(loose);

  _kest_rmutex_free_at_location(&l.rmutex);
  _kest_cmutex_free_at_location(&l.cmutex);
  _kest_condvar_free_at_location(&l.condvar);
  EXPECT_EQ(_kest_fault_live_blocks(), before) << "freeing pending locks leaves their list entries behind";
}

TEST(ThreadsUninitialized, NullHandlesAreIgnored) {
  _kest_rmutex_lock(nullptr);
  _kest_rmutex_unlock(nullptr);
  _kest_cmutex_lock(nullptr);
  _kest_cmutex_unlock(nullptr);
  _kest_condvar_wait(nullptr, nullptr);
  EXPECT_TRUE(_kest_condvar_wait_timeout(nullptr, nullptr, 60000));
  _kest_condvar_wake_one(nullptr);
  _kest_condvar_free(nullptr);
  _kest_rmutex_free_at_location(nullptr);
  _kest_cmutex_free_at_location(nullptr);
  _kest_condvar_free_at_location(nullptr);
}

TEST(ThreadsUninitialized, PendingLockCreationUnderAllocationFailure) {
  // The placeholder goes on a pending list; when that fails the location
  // must read null (out of memory) and nothing may stay listed.
  Locks l{};
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    _kest_rmutex_new_at_location(&l.rmutex);
    if (l.rmutex == nullptr)
      return false;
    _kest_cmutex_new_at_location(&l.cmutex);
    if (l.cmutex == nullptr) {
      _kest_rmutex_free_at_location(&l.rmutex);
      return false;
    }
    _kest_condvar_new_at_location(&l.condvar);
    if (l.condvar == nullptr) {
      _kest_rmutex_free_at_location(&l.rmutex);
      _kest_cmutex_free_at_location(&l.cmutex);
      return false;
    }
    return true;
  };
  sweep.cleanup = [&] {
    if (l.condvar != nullptr) {
      _kest_rmutex_free_at_location(&l.rmutex);
      _kest_cmutex_free_at_location(&l.cmutex);
      _kest_condvar_free_at_location(&l.condvar);
    }
    l = Locks{};
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

// ---------------------------------------------------------------------------
// Counter operations.

TEST(ThreadsAtomic, IncAndDecReturnThePreviousValue) {
  struct Case {
    const char *name;
    int32_t start;
    bool increment;
    int32_t returned;
    int32_t after;
  } cases[] = {
      {"inc from 0", 0, true, 0, 1},
      {"dec from 1", 1, false, 1, 0},
      {"dec below zero", 0, false, 0, -1},
      {"inc from -1", -1, true, -1, 0},
      {"inc large", 1000000, true, 1000000, 1000001},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KestAtomic atomic{c.start};
    int32_t returned = c.increment ? _kest_atomic_inc(&atomic) : _kest_atomic_dec(&atomic);
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(_kest_atomic_get(&atomic), c.after);
    EXPECT_EQ(atomic.value, c.after);
  }
}

TEST(ThreadsAtomic, ExactUnderContentionOnceInitialized) {
  in_child([] {
    ASSERT_TRUE(kest_threads_init_default());
    KestAtomic atomic{0};
    auto up = [&] {
      for (int i = 0; i < 20000; ++i)
        _kest_atomic_inc(&atomic);
    };
    auto up_down = [&] {
      for (int i = 0; i < 20000; ++i) {
        _kest_atomic_inc(&atomic);
        _kest_atomic_dec(&atomic);
      }
    };
    run_threads_bounded({up, up, up_down, up_down});
    EXPECT_EQ(_kest_atomic_get(&atomic), 40000);
  });
}

// ---------------------------------------------------------------------------
// Timed waits.

TEST(ThreadsDeadline, AddsTheTimeoutWithCarry) {
  struct Case {
    const char *name;
    time_t now_seconds;
    long now_microseconds;
    int timeout_milliseconds;
    time_t seconds;
    long nanoseconds;
  } cases[] = {
      {"no timeout", 100, 0, 0, 100, 0},
      {"sub-second", 100, 250000, 250, 100, 500000000},
      {"whole seconds", 100, 123456, 60000, 160, 123456000},
      {"exactly one second carried", 100, 500000, 500, 101, 0},
      {"just below the carry", 100, 499999, 500, 100, 999999000},
      {"carry with seconds in the timeout", 100, 999999, 1999, 102, 998999000},
      {"negative timeout lies in the past", 100, 0, -1, 99, 999000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    struct timespec d = _kest_timed_wait_deadline(c.now_seconds, c.now_microseconds, c.timeout_milliseconds);
    EXPECT_EQ(d.tv_sec, c.seconds);
    EXPECT_EQ(d.tv_nsec, c.nanoseconds);
  }
}

// Waits on cond for `flag`, with timed waits of timeout_ms each, and
// expects every wait to report a wake-up, not a timeout.
void expect_woken_by_other_thread(KestCondVar *cond, KestCMutex *mutex, int timeout_ms) {
  bool flag = false;
  _kest_cmutex_lock(mutex);
  std::thread waker([&] {
    _kest_cmutex_lock(mutex);
    flag = true;
    _kest_condvar_wake_one(cond);
    _kest_cmutex_unlock(mutex);
  });
  int waits = 0;
  while (!flag && waits < 100) {
    EXPECT_TRUE(_kest_condvar_wait_timeout(cond, mutex, timeout_ms)) << "timed out instead of being woken";
    ++waits;
  }
  EXPECT_TRUE(flag);
  _kest_cmutex_unlock(mutex);
  waker.join();
}

// Repeats short timed waits that nobody wakes until one reports the
// timeout (a wait may also end early without a wake-up).
void expect_times_out(KestCondVar *cond, KestCMutex *mutex) {
  _kest_cmutex_lock(mutex);
  bool timed_out = false;
  for (int i = 0; i < 500 && !timed_out; ++i)
    timed_out = !_kest_condvar_wait_timeout(cond, mutex, 5);
  _kest_cmutex_unlock(mutex);
  EXPECT_TRUE(timed_out);
}

TEST(ThreadsCondVar, TimedWaitsWakeAndTimeOut) {
  struct Case {
    const char *name;
    bool use_default;
  } cases[] = {{"monotonic clock", true}, {"wall clock", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    in_child([&] {
      ASSERT_TRUE(c.use_default ? kest_threads_init_default() : kest_threads_init(nullptr));
      Locks l{};
      _kest_cmutex_new_at_location(&l.cmutex);
      _kest_condvar_new_at_location(&l.condvar);
      ASSERT_NE(l.cmutex, nullptr);
      ASSERT_NE(l.condvar, nullptr);
      expect_times_out(l.condvar, l.cmutex);
      expect_woken_by_other_thread(l.condvar, l.cmutex, 60000);
      _kest_condvar_free_at_location(&l.condvar);
      _kest_cmutex_free_at_location(&l.cmutex);
    });
  }
}

TEST(ThreadsCondVar, WaitKeepsItsOwnClockWhenTheMonotonicCheckComesLater) {
  // A condition variable made after kest_threads_init(NULL) waits by the
  // wall clock; a later kest_threads_init_default must not make its timed
  // waits compute their deadline by the monotonic clock (which would lie
  // decades in the past and time out at once).
  in_child([] {
    ASSERT_TRUE(kest_threads_init(nullptr));
    Locks l{};
    _kest_cmutex_new_at_location(&l.cmutex);
    _kest_condvar_new_at_location(&l.condvar);
    ASSERT_NE(l.condvar, nullptr);
    ASSERT_TRUE(kest_threads_init_default());
    expect_woken_by_other_thread(l.condvar, l.cmutex, 60000);
    _kest_condvar_free_at_location(&l.condvar);
    _kest_cmutex_free_at_location(&l.cmutex);
  });
}

// ---------------------------------------------------------------------------
// Initialisation and shutdown.

TEST(ThreadsInit, PendingLocksBecomeRealAndGlobalsAreMadeOncePerGeneration) {
  in_child([] {
    long baseline = _kest_fault_live_blocks();

    // Made before initialisation and kept: they must become real.
    Locks *kept = kest_new0(Locks, 1);
    _kest_rmutex_new_at_location(&kept->rmutex);
    _kest_cmutex_new_at_location(&kept->cmutex);
    _kest_condvar_new_at_location(&kept->condvar);
    Locks placeholders = *kept;
    // Locking before initialisation must leave nothing held afterwards.
    _kest_rmutex_lock(kept->rmutex);
    _kest_rmutex_lock(kept->rmutex);
    _kest_rmutex_unlock(kept->rmutex);
    _kest_cmutex_lock(kept->cmutex);

    // Made and freed before initialisation: must be forgotten.  The heap
    // one is released, so a write through a stale pending entry is caught
    // by AddressSanitizer; the static one shows it was left alone.
    Locks *gone = kest_new0(Locks, 1);
    _kest_rmutex_new_at_location(&gone->rmutex);
    _kest_cmutex_new_at_location(&gone->cmutex);
    _kest_condvar_new_at_location(&gone->condvar);
    _kest_rmutex_free_at_location(&gone->rmutex);
    _kest_cmutex_free_at_location(&gone->cmutex);
    _kest_condvar_free_at_location(&gone->condvar);
    kest_free(gone);
    static Locks gone_static;
    _kest_rmutex_new_at_location(&gone_static.rmutex);
    _kest_condvar_new_at_location(&gone_static.condvar);
    _kest_rmutex_free_at_location(&gone_static.rmutex);
    _kest_condvar_free_at_location(&gone_static.condvar);

    // A placeholder handed out with no location stays one; using and
    // freeing it after initialisation must be harmless.
    KestCondVar *loose = _kest_condvar_new();

    ASSERT_TRUE(kest_threads_init(nullptr));
    ASSERT_TRUE(_kest_threads_initialized());

    std::vector<KestRMutex *> globals = global_lock_values();
    std::set<KestRMutex *> distinct(globals.begin(), globals.end());
    EXPECT_EQ(distinct.size(), globals.size());
    EXPECT_EQ(distinct.count(nullptr), 0u);

    EXPECT_NE(kept->rmutex, placeholders.rmutex);
    EXPECT_NE(kept->cmutex, placeholders.cmutex);
    EXPECT_NE(kept->condvar, placeholders.condvar);
    EXPECT_NE(kept->rmutex, nullptr);
    EXPECT_NE(kept->cmutex, nullptr);
    EXPECT_NE(kept->condvar, nullptr);
    EXPECT_EQ(gone_static.rmutex, placeholders.rmutex);
    EXPECT_EQ(static_cast<void *>(gone_static.condvar), static_cast<void *>(placeholders.condvar));

    // The early recursive mutex is real, recursive and not held.
    EXPECT_EQ(count_under_lock(
                  [&] {
                    _kest_rmutex_lock(kept->rmutex);
                    _kest_rmutex_lock(kept->rmutex);
                  },
                  [&] {
                    _kest_rmutex_unlock(kept->rmutex);
                    _kest_rmutex_unlock(kept->rmutex);
                  },
                  2000),
              4000);
    EXPECT_EQ(count_under_lock([&] { _kest_cmutex_lock(kept->cmutex); }, [&] { _kest_cmutex_unlock(kept->cmutex); },
                               2000),
              4000);
    expect_woken_by_other_thread(kept->condvar, kept->cmutex, 60000);
    expect_times_out(kept->condvar, kept->cmutex);
    // A global lock excludes too.
    EXPECT_EQ(count_under_lock([] { _kest_rmutex_lock(_kest_lock_message_cache); },
                               [] { _kest_rmutex_unlock(_kest_lock_message_cache); }, 2000),
              4000);

    _kest_condvar_wake_one(loose);
    _kest_cmutex_lock(kept->cmutex);
    EXPECT_TRUE(_kest_condvar_wait_timeout(loose, kept->cmutex, 60000));
    _kest_cmutex_unlock(kept->cmutex);
    _kest_condvar_free(loose);

    // A second call in the same generation changes nothing.
    long after_init = _kest_fault_live_blocks();
    Locks kept_values = *kept;
    EXPECT_TRUE(kest_threads_init(nullptr));
    EXPECT_TRUE(kest_threads_init_default());
    EXPECT_EQ(global_lock_values(), globals);
    EXPECT_EQ(_kest_fault_live_blocks(), after_init);
    EXPECT_EQ(kept->rmutex, kept_values.rmutex);

    // Locks made now are real at once and nothing is listed as pending.
    KestRMutex *late = nullptr;
    _kest_rmutex_new_at_location(&late);
    EXPECT_NE(late, nullptr);
    EXPECT_NE(late, placeholders.rmutex);
    EXPECT_EQ(_kest_fault_live_blocks(), after_init + 1);
    _kest_rmutex_free_at_location(&late);

    _kest_rmutex_free_at_location(&kept->rmutex);
    _kest_cmutex_free_at_location(&kept->cmutex);
    _kest_condvar_free_at_location(&kept->condvar);
    kest_free(kept);

    // Shutdown: uninitialised again, global locks gone, nothing left over.
    kest_shutdown();
    EXPECT_FALSE(_kest_threads_initialized());
    for (KestRMutex *lock : global_lock_values())
      EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(_kest_fault_live_blocks(), baseline);

    KestRMutex *again = nullptr;
    _kest_rmutex_new_at_location(&again);
    EXPECT_EQ(again, placeholders.rmutex) << "locks made after shutdown are placeholders again";

    // A new call initialises anew and turns the new pending lock real.
    ASSERT_TRUE(kest_threads_init(nullptr));
    EXPECT_TRUE(_kest_threads_initialized());
    for (KestRMutex *lock : global_lock_values())
      EXPECT_NE(lock, nullptr);
    EXPECT_NE(again, placeholders.rmutex);
    EXPECT_EQ(count_under_lock([&] { _kest_rmutex_lock(again); }, [&] { _kest_rmutex_unlock(again); }, 1000), 2000);
    _kest_rmutex_free_at_location(&again);
    kest_shutdown();
    EXPECT_EQ(_kest_fault_live_blocks(), baseline);
  });
}

TEST(ThreadsInit, UnderAllocationFailureLeavesThreadsUninitialized) {
  in_child([] {
    // Pending locations of all three kinds, two recursive mutexes.
    static Locks first, second;
    auto make_pending = [] {
      _kest_rmutex_new_at_location(&first.rmutex);
      _kest_rmutex_new_at_location(&second.rmutex);
      _kest_cmutex_new_at_location(&first.cmutex);
      _kest_condvar_new_at_location(&first.condvar);
    };
    make_pending();
    const Locks placeholders_first = first;
    const KestRMutex *placeholder_second = second.rmutex;
    ASSERT_NE(first.rmutex, nullptr);
    ASSERT_NE(first.cmutex, nullptr);
    ASSERT_NE(first.condvar, nullptr);

    kest_test::AllocSweep sweep;
    sweep.run = [] { return kest_threads_init(nullptr) != KEST_FALSE; };
    sweep.check_unchanged = [&] {
      EXPECT_FALSE(_kest_threads_initialized());
      for (KestRMutex *lock : global_lock_values())
        EXPECT_EQ(lock, nullptr);
      EXPECT_EQ(first.rmutex, placeholders_first.rmutex);
      EXPECT_EQ(second.rmutex, placeholder_second);
      EXPECT_EQ(first.cmutex, placeholders_first.cmutex);
      EXPECT_EQ(first.condvar, placeholders_first.condvar);
    };
    sweep.cleanup = [&] {
      if (!_kest_threads_initialized())
        return;
      // Success: the pending locations are real now.  Release everything
      // and list the same locations again, so the block count matches.
      EXPECT_NE(first.rmutex, placeholders_first.rmutex);
      EXPECT_NE(second.rmutex, placeholder_second);
      EXPECT_NE(first.cmutex, placeholders_first.cmutex);
      EXPECT_NE(first.condvar, placeholders_first.condvar);
      _kest_rmutex_free_at_location(&first.rmutex);
      _kest_rmutex_free_at_location(&second.rmutex);
      _kest_cmutex_free_at_location(&first.cmutex);
      _kest_condvar_free_at_location(&first.condvar);
      kest_shutdown();
      make_pending();
    };
    // Fifteen global locks, four pending objects, two shutdown callbacks.
    EXPECT_EQ(kest_test::run_alloc_sweep(sweep), 21);

    // Still pending after all the failed attempts: a real init turns them.
    ASSERT_TRUE(kest_threads_init(nullptr));
    EXPECT_NE(first.rmutex, placeholders_first.rmutex);
    EXPECT_EQ(count_under_lock([] { _kest_rmutex_lock(second.rmutex); }, [] { _kest_rmutex_unlock(second.rmutex); },
                               1000),
              2000);
  });
}

}  // namespace
