// The main loop and its poll set: what is polled for and how long, when
// timeouts fire, how watch handlers run and are parked, and dispatching.
//
// The tests replace the clock, the poll call, the connections and the
// out-of-memory sleep through the loop's test hooks, so nothing here waits
// on real time: every poll the loop makes is recorded and then run with a
// zero timeout.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kest/foundation/fault-injection.h"
#include "kest/kest-watch.h"
#include "kest/loop/main-loop.h"
#include "kest/loop/socket-set.h"
#include "kest/loop/timeout.h"
#include "kest/loop/watch.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"

using kest_test::capture_stderr;
using testing::HasSubstr;

namespace {

// These reach the loop as plain ints through the connection_dispatch hook. The tests below show
// how it reads them: after 0 it dispatches the same connection again, after 1 it drops its
// reference, and after 2 it sets the connection aside until the memory wait has passed.
constexpr int kDataRemains = 0;
constexpr int kComplete = 1;
constexpr int kNeedMemory = 2;

// --- replaced clock and poll ------------------------------------------------

long fake_sec = 1000;
long fake_usec = 0;
// Counts calls of fake_clock. SetUp does not reset it, so a test that checks it has to set it to
// zero itself first.
int clock_reads = 0;

// Stands in for the monotonic clock. Time moves only through set_clock, so two reads within one
// iteration give the same time. Either pointer may be null; the read is counted all the same.
void fake_clock(long *tv_sec, long *tv_usec) {
  clock_reads += 1;
  if (tv_sec != nullptr)
    *tv_sec = fake_sec;
  if (tv_usec != nullptr)
    *tv_usec = fake_usec;
}

// Sets the time at once, forwards or backwards. Nothing carries over from usec into sec, so
// callers pass a microsecond part below 1000000, such as 1000 and 500000 for 1000.5 seconds.
void set_clock(long sec, long usec) {
  fake_sec = sec;
  fake_usec = usec;
}

// One poll request as the loop made it: the wait it asked for and a copy of the entries, taken
// before the poll runs because the loop's own array changes with later enabling and disabling.
struct PollCall {
  int timeout;
  std::vector<KestPollFD> fds;
};

std::vector<PollCall> polls;
// When set, poll fails with this errno instead of running.
int poll_failure_errno = 0;

// Records the request first, so a poll that is made to fail is recorded too. The real poll then
// runs with a zero timeout, which lets the tests iterate with block set to true and check a wait
// of -1 without hanging.
int recording_poll(KestPollFD *fds, int n_fds, int timeout) {
  polls.push_back({timeout, std::vector<KestPollFD>(fds, fds + n_fds)});
  if (poll_failure_errno != 0) {
    errno = poll_failure_errno;
    return -1;
  }
  return _kest_poll(fds, n_fds, 0);
}

// --- replaced connections ---------------------------------------------------

struct FakeConnection {
  // Starts at the test's own reference, so a queued connection shows 2. It is only a counter: the
  // fakes are locals of the tests and nothing is freed when it drops.
  int refcount = 1;
  std::deque<int> statuses;  // results of the next dispatch calls; then complete
  int dispatch_calls = 0;
  // Runs before the status is taken and after dispatch_calls has been raised, so the first call
  // already sees a count of 1.
  std::function<void()> on_dispatch;
};

std::vector<std::string> dispatch_log;

// The cast works only as long as the loop touches connections solely through the hooks, since
// there is no real KestConnection behind the pointer.
KestConnection *as_connection(FakeConnection *c) { return reinterpret_cast<KestConnection *>(c); }
FakeConnection *as_fake(KestConnection *c) { return reinterpret_cast<FakeConnection *>(c); }

KestConnection *fake_ref(KestConnection *c) {
  as_fake(c)->refcount += 1;
  return c;
}
void fake_unref(KestConnection *c) { as_fake(c)->refcount -= 1; }
// Takes the next scripted status from the front of the queue. An empty queue means complete, so a
// test lists only the results that come before the end.
int fake_dispatch(KestConnection *c) {
  FakeConnection *fake = as_fake(c);
  fake->dispatch_calls += 1;
  if (fake->on_dispatch)
    fake->on_dispatch();
  if (fake->statuses.empty())
    return kComplete;
  int status = fake->statuses.front();
  fake->statuses.pop_front();
  return status;
}

// --- watches and timeouts the tests register -----------------------------

struct Probe {
  int calls = 0;
  unsigned int flags = 0;
  // The result is what the handler tells the loop: false means it ran out of memory, which parks a
  // watch but leaves a timeout on its normal interval.
  std::function<bool()> action;  // result of the handler; true when unset
};

bool probe_watch_handler(KestWatch *, unsigned int flags, void *data) {
  auto *probe = static_cast<Probe *>(data);
  // Counted before the action runs, so an action that looks at its own probe sees the current call
  // included. The tests for quitting and for changed watches depend on this.
  probe->calls += 1;
  probe->flags = flags;
  return probe->action ? probe->action() : true;
}

bool probe_timeout_handler(void *data) {
  auto *probe = static_cast<Probe *>(data);
  probe->calls += 1;
  return probe->action ? probe->action() : true;
}

// Holds one loop that runs on the fake clock, poll and connections, and owns the watches, timeouts
// and descriptors a test makes through its helpers. Table tests call TearDown and SetUp themselves
// to start each case with a new loop, so both have to work more than once on the same object.
class MainLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each loop starts at 1000.0 seconds, the time from which the tests work out their due times.
    set_clock(1000, 0);
    polls.clear();
    poll_failure_errno = 0;
    dispatch_log.clear();
    hooks_.get_monotonic_time = fake_clock;
    hooks_.connection_ref = fake_ref;
    hooks_.connection_unref = fake_unref;
    hooks_.connection_dispatch = fake_dispatch;
    // Unlike the other hooks this one is not tied to a loop but set for the socket sets in
    // general, so TearDown has to put the real poll back for later tests.
    _kest_socket_set_poll_set_poll_function_for_testing(recording_poll);
    loop_ = _kest_loop_new();
    ASSERT_NE(loop_, nullptr);
    _kest_loop_set_test_hooks(loop_, &hooks_);
  }

  // Takes the loop apart in the order its users must: out of the loop first, then the fixture's
  // own reference, and the descriptors closed only when no loop refers to them any more. The
  // vectors are emptied because a table test goes on to use the same fixture, and the framework
  // calls this once more at the end.
  void TearDown() override {
    for (KestTimeout *timeout : timeouts_) {
      _kest_loop_remove_timeout(loop_, timeout);
      _kest_timeout_unref(timeout);
    }
    for (KestWatch *watch : watches_) {
      // The loop sets the descriptor of a watch it has culled to -1 and forgets the watch.
      // Removing such a watch again would only print the "could not find watch" warning.
      if (kest_watch_get_unix_fd(watch) >= 0)
        _kest_loop_remove_watch(loop_, watch);
      _kest_watch_invalidate(watch);
      _kest_watch_unref(watch);
    }
    _kest_loop_unref(loop_);
    loop_ = nullptr;
    for (int fd : fds_)
      if (fd >= 0)
        close(fd);
    fds_.clear();
    watches_.clear();
    timeouts_.clear();
    _kest_socket_set_poll_set_poll_function_for_testing(nullptr);
  }

  // A pipe; returns the read end, *write_end gets the other.
  int make_pipe(int *write_end = nullptr) {
    // Both ends are non-blocking and stay owned by the fixture, which closes them in TearDown;
    // callers that close one sooner go through close_early.
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    fds_.push_back(p[0]);
    fds_.push_back(p[1]);
    if (write_end != nullptr)
      *write_end = p[1];
    return p[0];
  }

  // Closes a descriptor the fixture made, ahead of the teardown.
  void close_early(int fd) {
    // Marks the entry instead of leaving the number in place: the system may hand the same number
    // out again, and TearDown would then close a descriptor that belongs to someone else.
    for (int &known : fds_)
      if (known == fd)
        known = -1;
    close(fd);
  }

  // After this the watch has two references, the one from its creation, which the fixture keeps in
  // watches_, and the loop's. The checks for a refcount of 2 or 1 further down rest on this.
  KestWatch *add_watch(int fd, unsigned int flags, Probe *probe, bool enabled = true) {
    KestWatch *watch = _kest_watch_new(fd, flags, enabled, probe_watch_handler, probe, nullptr);
    EXPECT_NE(watch, nullptr);
    watches_.push_back(watch);
    EXPECT_TRUE(_kest_loop_add_watch(loop_, watch));
    return watch;
  }

  // Removes the watch from the loop while its descriptor is still set, then invalidates it and
  // drops the fixture's reference. Its entry leaves watches_ as well, so TearDown does not release
  // it a second time. A handler may call this on its own watch.
  void remove_watch(KestWatch *watch) {
    _kest_loop_remove_watch(loop_, watch);
    for (KestWatch *&known : watches_)
      if (known == watch)
        known = nullptr;
    _kest_watch_invalidate(watch);
    _kest_watch_unref(watch);
    std::erase(watches_, nullptr);
  }

  // The enabled state is set before the timeout joins the loop. The interval counts from this call
  // even when the timeout starts disabled, so a test sets the clock to the wanted start time
  // first.
  KestTimeout *add_timeout(int interval, Probe *probe, bool enabled = true) {
    KestTimeout *timeout = _kest_timeout_new(interval, probe_timeout_handler, probe, nullptr);
    EXPECT_NE(timeout, nullptr);
    _kest_timeout_set_enabled(timeout, enabled);
    timeouts_.push_back(timeout);
    EXPECT_TRUE(_kest_loop_add_timeout(loop_, timeout));
    return timeout;
  }

  // Toggles a watch as its owner would: the bit, then the loop.
  void set_enabled(KestWatch *watch, bool enabled) {
    // The bit is written directly, and toggling then makes the poll set follow it. Without the
    // second step the poll set would keep the old state.
    watch->enabled = enabled;
    _kest_loop_toggle_watch(loop_, watch);
  }

  // Gives the tests a view of the poll set's counters: n_reserved counts descriptors that have a
  // place, n_fds those enabled and handed to poll. The cast assumes that the loop's socket set is
  // the poll implementation.
  KestSocketSetPoll *poll_set() { return reinterpret_cast<KestSocketSetPoll *>(loop_->socket_set); }

  // The odd number stands for "no poll was made". No test expects it as a wait, so a missing poll
  // fails the comparison instead of reading from an empty vector.
  int last_poll_timeout() { return polls.empty() ? -12345 : polls.back().timeout; }

  // The fake clock and connections every loop of a case runs with.
  KestLoopTestHooks hooks_{};
  KestLoop *loop_ = nullptr;
  std::vector<int> fds_;
  // The fixture's own references, dropped in TearDown. Watches and timeouts that a test creates
  // directly are not listed here and have to be released by that test.
  std::vector<KestWatch *> watches_;
  std::vector<KestTimeout *> timeouts_;
};

// The tests here do not read the byte back, so a descriptor stays readable and is reported again
// by each later poll. Several call counts below depend on that.
void write_byte(int fd) { ASSERT_EQ(write(fd, "x", 1), 1); }

// --- what an iteration polls for and how long --------------------------------

TEST_F(MainLoopTest, WithNothingRegisteredAnIterationOnlyDispatches) {
  // An empty loop must return at once although it is asked to block: with no watch and no timeout
  // nothing could ever wake it.
  EXPECT_FALSE(_kest_loop_iterate(loop_, true));
  EXPECT_TRUE(polls.empty());

  FakeConnection connection;
  ASSERT_TRUE(_kest_loop_queue_dispatch(loop_, as_connection(&connection)));
  // Queueing takes a reference of its own, and the dispatch that completes the connection gives it
  // back.
  EXPECT_EQ(connection.refcount, 2);
  EXPECT_TRUE(_kest_loop_iterate(loop_, true));
  EXPECT_TRUE(polls.empty());
  EXPECT_EQ(connection.dispatch_calls, 1);
  EXPECT_EQ(connection.refcount, 1);
}

TEST_F(MainLoopTest, PollWaitFollowsTimeoutsBlockAndQueuedDispatch) {
  struct TimeoutSetup {
    int interval;
    bool enabled;
  };
  struct Case {
    const char *name;
    bool block;
    std::vector<TimeoutSetup> timeouts;
    bool queued;
    long elapsed_ms;  // clock advance after registering
    // The timeout handed to poll in milliseconds; -1 waits without limit and 0 not at all.
    int expected_wait;
  };
  // The wait is the shortest time left among the enabled timeouts, never below 0. With intervals
  // of 300 and 200 and 150 ms gone by, 150 and 50 are left, so the wait is 50. With 900 ms gone a
  // 200 ms timeout is overdue and the wait is 0. A disabled interval of 0 is passed over, which
  // leaves -1.
  const Case cases[] = {
      {"only a watch: wait indefinitely", true, {}, false, 0, -1},
      {"not blocking", false, {{400, true}}, false, 0, 0},
      {"queued dispatch never blocks", true, {{400, true}}, true, 0, 0},
      {"the nearest enabled timeout", true, {{300, true}, {200, true}, {250, true}}, false, 0, 200},
      {"time already passed counts", true, {{300, true}, {200, true}}, false, 150, 50},
      {"overdue means no wait", true, {{200, true}}, false, 900, 0},
      {"disabled timeouts do not limit", true, {{100, false}, {400, true}}, false, 0, 400},
      {"only disabled timeouts", true, {{0, false}}, false, 0, -1},
      {"interval 0 means no wait", true, {{500, true}, {0, true}}, false, 0, 0},
      {"long intervals", true, {{3 * 3600 * 1000, true}}, false, 1500, 3 * 3600 * 1000 - 1500},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty loop and the clock back at 1000.0, or timeouts from the case before
    // would shorten its wait.
    TearDown();
    SetUp();
    Probe watch_probe, timeout_probe;
    // The watch gives the loop something to poll for even in the cases without timeouts. Its pipe
    // stays empty, so it is not called and does not end the wait.
    add_watch(make_pipe(), KEST_WATCH_READABLE, &watch_probe);
    for (const TimeoutSetup &t : c.timeouts)
      add_timeout(t.interval, &timeout_probe, t.enabled);
    FakeConnection connection;
    if (c.queued) {
      ASSERT_TRUE(_kest_loop_queue_dispatch(loop_, as_connection(&connection)));
    }
    // Splits the milliseconds into the clock's two parts: 1500 becomes 1001 seconds and 500000
    // microseconds.
    set_clock(1000 + c.elapsed_ms / 1000, (c.elapsed_ms % 1000) * 1000);

    _kest_loop_iterate(loop_, c.block);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].timeout, c.expected_wait);
    EXPECT_EQ(watch_probe.calls, 0);
    // Holds for both kinds of case: a connection that was queued is dispatched in the same
    // iteration and released, and one that was not queued keeps the count of 1 it started with.
    EXPECT_EQ(connection.refcount, 1);
  }
}

TEST_F(MainLoopTest, PollFailureStillRunsTimeoutsAndDispatch) {
  Probe watch_probe, timeout_probe;
  int write_end;
  add_watch(make_pipe(&write_end), KEST_WATCH_READABLE, &watch_probe);
  write_byte(write_end);
  add_timeout(0, &timeout_probe);
  FakeConnection connection;
  ASSERT_TRUE(_kest_loop_queue_dispatch(loop_, as_connection(&connection)));

  // The pipe holds a byte, so only the failed poll can explain that the watch handler is not
  // called. Results of a failed poll must not be used, but the rest of the iteration goes on.
  poll_failure_errno = EINTR;
  EXPECT_TRUE(_kest_loop_iterate(loop_, true));
  EXPECT_EQ(watch_probe.calls, 0);
  EXPECT_EQ(timeout_probe.calls, 1);
  EXPECT_EQ(connection.dispatch_calls, 1);
}

// --- timeouts ---------------------------------------------------------------

TEST_F(MainLoopTest, IntervalZeroTimeoutFiresOnEveryIteration) {
  Probe probe;
  KestTimeout *timeout = add_timeout(0, &probe);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(_kest_loop_iterate(loop_, true));
    EXPECT_EQ(probe.calls, i);
    EXPECT_EQ(last_poll_timeout(), 0);
  }
  // Disabled, it neither fires nor keeps the poll from blocking.
  _kest_timeout_set_enabled(timeout, false);
  // Nothing fires, so the result is false. The disabled timeout is still registered, which is why
  // a poll is made at all, unlike with an empty loop.
  EXPECT_FALSE(_kest_loop_iterate(loop_, true));
  EXPECT_EQ(probe.calls, 3);
  EXPECT_EQ(last_poll_timeout(), -1);
}

TEST_F(MainLoopTest, TimeoutFiresWhenDueAndRestartsFromTheFiringTime) {
  Probe probe;
  add_timeout(1000, &probe);
  struct Step {
    long sec, usec;
    int calls_after;
    int wait;
  };
  // The start is 1000.0 and the interval 1000 ms. At 1000.999 one millisecond is left; at 1001.0
  // it fires and the next due time is 1002.0, which leaves 500 ms at 1001.5. At 1002.999999 a
  // single microsecond is left and the wait is 1, not 0: rounding down would make the loop spin
  // until the due time.
  const Step steps[] = {
      {1000, 999000, 0, 1}, {1001, 0, 1, 0}, {1001, 500000, 1, 500}, {1002, 0, 2, 0}, {1002, 999999, 2, 1},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(testing::Message() << s.sec << "." << s.usec);
    set_clock(s.sec, s.usec);
    _kest_loop_iterate(loop_, true);
    EXPECT_EQ(probe.calls, s.calls_after);
    EXPECT_EQ(last_poll_timeout(), s.wait);
  }
}

TEST_F(MainLoopTest, DisabledTimeoutKeepsItsStartTime) {
  Probe probe;
  KestTimeout *timeout = add_timeout(1000, &probe);  // starts at 1000.0
  _kest_timeout_set_enabled(timeout, false);

  set_clock(1000, 500000);
  EXPECT_FALSE(_kest_loop_iterate(loop_, true));
  EXPECT_EQ(last_poll_timeout(), -1);

  // Re-enabled, it counts from its registration, not from now.
  _kest_timeout_set_enabled(timeout, true);
  _kest_loop_iterate(loop_, true);
  EXPECT_EQ(probe.calls, 0);
  // Half of the interval that began at 1000.0 has passed while the timeout was disabled, so 500 of
  // the 1000 ms are left.
  EXPECT_EQ(last_poll_timeout(), 500);
  set_clock(1001, 0);
  EXPECT_TRUE(_kest_loop_iterate(loop_, true));
  EXPECT_EQ(probe.calls, 1);

  // Disabled for longer than its interval, it fires as soon as it is back.
  _kest_timeout_set_enabled(timeout, false);
  // The firing at 1001.0 made 1002.0 the next due time. At 1005.0 that is long past, but a
  // disabled timeout must not fire.
  set_clock(1005, 0);
  _kest_loop_iterate(loop_, true);
  EXPECT_EQ(probe.calls, 1);
  _kest_timeout_set_enabled(timeout, true);
  EXPECT_TRUE(_kest_loop_iterate(loop_, true));
  EXPECT_EQ(probe.calls, 2);
}

// An iteration reads the clock once before its poll and once after, and
// only when some timeout is enabled: the daemon's timers are off most of
// the time.
TEST_F(MainLoopTest, TheClockIsReadOnlyForEnabledTimeoutsOncePerPass) {
  Probe first, second;
  KestTimeout *a = add_timeout(1000, &first, false);
  KestTimeout *b = add_timeout(2000, &second, false);
  int fd = make_pipe();
  Probe watch_probe;
  add_watch(fd, KEST_WATCH_READABLE, &watch_probe);

  struct Case {
    const char *name;
    bool a_enabled, b_enabled;
    int reads;
  };
  // The middle case has the disabled timeout first in the list, so a search that stopped at the
  // first entry would miss the enabled one. Two reads are the one before the poll and the one
  // after it, however many timeouts are enabled.
  for (const Case &c : {Case{"none enabled", false, false, 0}, Case{"the last enabled", false, true, 2},
                        Case{"both enabled", true, true, 2}}) {
    SCOPED_TRACE(c.name);
    _kest_timeout_set_enabled(a, c.a_enabled);
    _kest_timeout_set_enabled(b, c.b_enabled);
    clock_reads = 0;
    // The clock stays at 1000.0, so neither interval runs out and the reads counted are those of
    // an iteration in which nothing fires.
    _kest_loop_iterate(loop_, false);
    EXPECT_EQ(clock_reads, c.reads);
  }
  EXPECT_EQ(first.calls + second.calls, 0);
}

TEST_F(MainLoopTest, ClockGoingBackwardsRestartsTheInterval) {
  Probe probe;
  add_timeout(1000, &probe);  // would be due at 1001.0

  // Earlier than the start by more than the interval: not fired, and the
  // interval starts again at 995.0.
  set_clock(995, 0);
  _kest_loop_iterate(loop_, true);
  EXPECT_EQ(probe.calls, 0);
  // The restart has already happened when the wait is worked out: a timeout still due at 1001.0
  // would give 6000 here.
  EXPECT_EQ(last_poll_timeout(), 1000);
  set_clock(995, 999000);
  _kest_loop_iterate(loop_, true);
  EXPECT_EQ(probe.calls, 0);
  EXPECT_EQ(last_poll_timeout(), 1);
  set_clock(996, 0);
  EXPECT_TRUE(_kest_loop_iterate(loop_, true));
  EXPECT_EQ(probe.calls, 1);
}

// A timeout whose handler returns false is not parked the way a watch is. Its interval starts
// again as after a success, so at an unchanged clock the next iteration does not call it and waits
// the full 200 ms.
TEST_F(MainLoopTest, TimeoutHandlerOutOfMemoryWaitsForItsNextInterval) {
  Probe probe;
  probe.action = [] { return false; };
  add_timeout(200, &probe);
  set_clock(1000, 200000);
  EXPECT_TRUE(_kest_loop_iterate(loop_, true));
  EXPECT_EQ(probe.calls, 1);
  _kest_loop_iterate(loop_, true);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(last_poll_timeout(), 200);
}

// Timeouts run before watches and in the order they were added, so the first handler can show that
// quitting keeps the second timeout and the readable watch from being called. The queued
// connection is still dispatched.
TEST_F(MainLoopTest, QuittingFromATimeoutHandlerStopsTheIterationAndTheRun) {
  Probe quitter, later_timeout, watch_probe;
  quitter.action = [&] {
    _kest_loop_quit(loop_);
    if (quitter.calls > 3)
      loop_->depth = 0;  // a loop that ignores quitting must not hang the test
    return true;
  };
  add_timeout(0, &quitter);
  add_timeout(0, &later_timeout);
  int write_end;
  add_watch(make_pipe(&write_end), KEST_WATCH_READABLE, &watch_probe);
  write_byte(write_end);
  FakeConnection connection;
  ASSERT_TRUE(_kest_loop_queue_dispatch(loop_, as_connection(&connection)));

  _kest_loop_run(loop_);
  EXPECT_EQ(quitter.calls, 1);
  EXPECT_EQ(later_timeout.calls, 0);
  EXPECT_EQ(watch_probe.calls, 0);
  EXPECT_EQ(connection.dispatch_calls, 1);
  // Running and quitting have to balance: the depth is back at 0 and the run has kept no reference
  // to the loop.
  EXPECT_EQ(loop_->depth, 0);
  EXPECT_EQ(loop_->refcount, 1);
}

// --- watches ----------------------------------------------------------------

TEST_F(MainLoopTest, WatchesOnOneDescriptorShareOnePollEntry) {
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sockets), 0);
  fds_.push_back(sockets[0]);
  fds_.push_back(sockets[1]);
  int fd = sockets[0];
  Probe reader, writer;
  KestWatch *read_watch = add_watch(fd, KEST_WATCH_READABLE, &reader);
  KestWatch *write_watch = add_watch(fd, KEST_WATCH_WRITABLE, &writer);

  struct Expect {
    // The expected number of enabled entries. With 0 there is no entry to look at, and the events
    // given are not compared.
    int n_fds;
    short events;
  };
  auto check = [&](const char *what, Expect e) {
    SCOPED_TRACE(what);
    // The descriptor keeps its one reserved place through all these steps, even while both watches
    // are disabled.
    EXPECT_EQ(poll_set()->n_reserved, 1);
    ASSERT_EQ(poll_set()->n_fds, e.n_fds);
    if (e.n_fds == 1) {
      EXPECT_EQ(poll_set()->fds[0].fd, fd);
      EXPECT_EQ(poll_set()->fds[0].events, e.events);
    }
  };
  check("both enabled", {1, POLLIN | POLLOUT});

  // Only the writable watch sees the writable socket.
  EXPECT_TRUE(_kest_loop_iterate(loop_, false));
  EXPECT_EQ(reader.calls, 0);
  EXPECT_EQ(writer.calls, 1);
  EXPECT_EQ(writer.flags, unsigned{KEST_WATCH_WRITABLE});
  write_byte(sockets[1]);
  EXPECT_TRUE(_kest_loop_iterate(loop_, false));
  EXPECT_EQ(reader.calls, 1);
  // The socket is readable and writable at the same time now, yet the reader's flags hold only its
  // own condition.
  EXPECT_EQ(reader.flags, unsigned{KEST_WATCH_READABLE});
  EXPECT_EQ(writer.calls, 2);

  set_enabled(write_watch, false);
  check("writer disabled", {1, POLLIN});
  set_enabled(read_watch, false);
  check("both disabled", {0, 0});
  set_enabled(write_watch, true);
  check("writer back", {1, POLLOUT});
  set_enabled(read_watch, true);
  check("both back", {1, POLLIN | POLLOUT});

  // Removing a watch takes its conditions out of the shared entry, or the
  // writable socket would wake the loop on every iteration.
  remove_watch(write_watch);
  check("writer removed", {1, POLLIN});
  EXPECT_EQ(loop_->watch_count, 1);
  remove_watch(read_watch);
  EXPECT_EQ(poll_set()->n_reserved, 0);
  EXPECT_EQ(poll_set()->n_fds, 0);
  // The descriptor's entry in the table goes together with its last watch.
  EXPECT_EQ(_kest_hash_table_get_n_entries(loop_->watches), 0);
}

TEST_F(MainLoopTest, DisabledWatchIsNotPolledAndNotCalled) {
  Probe probe;
  int write_end;
  KestWatch *watch = add_watch(make_pipe(&write_end), KEST_WATCH_READABLE, &probe, false);
  write_byte(write_end);
  // A disabled watch still reserves its place in the poll array. Enabling it later then needs no
  // memory and cannot fail.
  EXPECT_EQ(poll_set()->n_reserved, 1);
  EXPECT_EQ(poll_set()->n_fds, 0);
  // The pipe is readable, so a false result shows that the descriptor was left out of the poll and
  // not merely that its handler was skipped.
  EXPECT_FALSE(_kest_loop_iterate(loop_, false));
  EXPECT_EQ(probe.calls, 0);
  set_enabled(watch, true);
  EXPECT_TRUE(_kest_loop_iterate(loop_, false));
  EXPECT_EQ(probe.calls, 1);
}

TEST_F(MainLoopTest, WatchParkedAfterOutOfMemoryIsReArmedWithin500ms) {
  struct Case {
    const char *name;
    int other_timeout;  // interval of an extra timeout, 0 for none
    int expected_wait;
  };
  // The wait is the smaller of 500 ms and the time left on the nearest timeout, so an extra
  // timeout of 100 ms gives 100 and one of 2000 ms leaves the 500. The clock stands still, so the
  // extra timeouts themselves do not fire.
  const Case cases[] = {
      {"no timeouts", 0, 500},
      {"a longer timeout", 2000, 500},
      {"a shorter timeout", 100, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Probe probe, timeout_probe;
    bool memory = false;
    // Captures the flag by reference: the handler reports a shortage until the test sets memory to
    // true.
    probe.action = [&] { return memory; };
    int write_end;
    int fd = make_pipe(&write_end);
    KestWatch *watch = add_watch(fd, KEST_WATCH_READABLE, &probe);
    write_byte(write_end);
    if (c.other_timeout > 0)
      add_timeout(c.other_timeout, &timeout_probe);

    // The handler runs out of memory: the watch is parked.
    EXPECT_TRUE(_kest_loop_iterate(loop_, true));
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(_kest_watch_get_oom_last_time(watch));
    // The descriptor is still readable. If it stayed enabled, every poll would return at once and
    // the loop would spin on a handler that cannot make progress.
    EXPECT_EQ(poll_set()->n_fds, 0);

    // The next poll leaves it out and waits at most 500 ms; after it the
    // watch is back in the poll set.
    EXPECT_TRUE(_kest_loop_iterate(loop_, true));
    EXPECT_EQ(last_poll_timeout(), c.expected_wait);
    EXPECT_TRUE(polls.back().fds.empty());
    EXPECT_EQ(probe.calls, 1);
    EXPECT_FALSE(_kest_watch_get_oom_last_time(watch));
    ASSERT_EQ(poll_set()->n_fds, 1);
    EXPECT_EQ(poll_set()->fds[0].fd, fd);

    // Called again, with memory this time; nothing is parked any more.
    memory = true;
    EXPECT_TRUE(_kest_loop_iterate(loop_, true));
    EXPECT_EQ(probe.calls, 2);
    // With nothing parked the limit of 500 ms is gone, and only a registered timeout bounds the
    // wait.
    EXPECT_EQ(last_poll_timeout(), c.other_timeout > 0 ? c.other_timeout : -1);
    EXPECT_FALSE(loop_->oom_watch_pending);
  }
}

// Parking works on the watch and not on the whole descriptor: the shared entry loses the writer's
// condition but goes on polling for the reader's.
TEST_F(MainLoopTest, ParkedWatchLeavesItsSiblingPolled) {
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sockets), 0);
  fds_.push_back(sockets[0]);
  fds_.push_back(sockets[1]);
  Probe reader, writer;
  writer.action = [] { return false; };
  add_watch(sockets[0], KEST_WATCH_READABLE, &reader);
  add_watch(sockets[0], KEST_WATCH_WRITABLE, &writer);
  EXPECT_TRUE(_kest_loop_iterate(loop_, false));
  EXPECT_EQ(writer.calls, 1);
  ASSERT_EQ(poll_set()->n_fds, 1);
  EXPECT_EQ(poll_set()->fds[0].events, POLLIN);
  // This iteration polls with the writer left out and waits 500 ms at most; after the poll both
  // conditions are in the entry again.
  _kest_loop_iterate(loop_, true);
  EXPECT_EQ(polls.back().timeout, 500);
  EXPECT_EQ(poll_set()->fds[0].events, POLLIN | POLLOUT);
}

// Ready descriptors find their watches through a small cache by number:
// two descriptors whose numbers share a slot each reach their own
// watches, and a number that is closed and opened again reaches only the
// watches registered after.
TEST_F(MainLoopTest, EachReadyDescriptorReachesItsOwnWatchesAsDescriptorsComeAndGo) {
  int write_a;
  int a = make_pipe(&write_a);
  int write_b;
  int b_source = make_pipe(&write_b);
  int b = a + KEST_LOOP_WATCH_CACHE_SIZE;
  // Steps by the cache size so that b keeps sharing a's slot, and looks for a number not in use
  // because dup2 would silently close whatever is open there.
  while (fcntl(b, F_GETFD) != -1)
    b += KEST_LOOP_WATCH_CACHE_SIZE;
  ASSERT_EQ(dup2(b_source, b), b);
  fds_.push_back(b);

  Probe on_a, on_b;
  KestWatch *watch_a = add_watch(a, KEST_WATCH_READABLE, &on_a);
  add_watch(b, KEST_WATCH_READABLE, &on_b);
  write_byte(write_a);
  write_byte(write_b);
  for (int i = 0; i < 3; ++i)
    _kest_loop_iterate(loop_, false);
  // The bytes stay in the pipes, so both descriptors are ready in each of the three iterations. If
  // the shared slot mixed them up, one probe would be called for the other.
  EXPECT_EQ(on_a.calls, 3);
  EXPECT_EQ(on_b.calls, 3);

  // a's number is closed and opened again with a watch of its own.
  remove_watch(watch_a);
  close_early(a);
  int write_again;
  int again = make_pipe(&write_again);
  ASSERT_EQ(dup2(again, a), a);
  fds_.push_back(a);
  Probe on_again;
  add_watch(a, KEST_WATCH_READABLE, &on_again);
  write_byte(write_again);
  _kest_loop_iterate(loop_, false);
  // The first watch is gone, so its count must stay at 3 even though its old number is ready
  // again. A stale cache slot would show up here.
  EXPECT_EQ(on_a.calls, 3);
  EXPECT_EQ(on_again.calls, 1);
  EXPECT_EQ(on_b.calls, 4);
}

TEST_F(MainLoopTest, InvalidDescriptorIsCulledFromTableAndPollSet) {
  // A descriptor number nothing has open: poll reports it invalid.
  int fd = 900;
  // Searches upwards for a number that is really closed, since one that is open would not be
  // reported as invalid.
  while (fcntl(fd, F_GETFD) != -1)
    ++fd;
  Probe probe, other_probe;
  KestWatch *watch = add_watch(fd, KEST_WATCH_READABLE, &probe);
  // A second watch on the same number: culling has to take out all watches of a descriptor, not
  // only the first one found.
  KestWatch *second = add_watch(fd, KEST_WATCH_WRITABLE, &probe);
  add_watch(make_pipe(), KEST_WATCH_READABLE, &other_probe);

  std::string err = capture_stderr([&] { _kest_loop_iterate(loop_, false); });
  EXPECT_THAT(err, HasSubstr("invalid request, socket fd " + std::to_string(fd) + " not open\n"));
  EXPECT_EQ(probe.calls, 0);
  EXPECT_EQ(kest_watch_get_unix_fd(watch), -1);
  EXPECT_EQ(kest_watch_get_unix_fd(second), -1);
  EXPECT_EQ(_kest_hash_table_lookup_int(loop_->watches, fd), nullptr);
  EXPECT_EQ(loop_->watch_count, 1);
  // The loop has dropped its reference and only the fixture's is left. TearDown recognises both
  // culled watches by the descriptor -1 and does not remove them again.
  EXPECT_EQ(watch->refcount, 1);

  // The descriptor is out of the poll set: the loop does not wake on it
  // again, and the other descriptor keeps its entry.
  EXPECT_EQ(poll_set()->n_reserved, 1);
  ASSERT_EQ(poll_set()->n_fds, 1);
  EXPECT_NE(poll_set()->fds[0].fd, fd);
  err = capture_stderr([&] { EXPECT_FALSE(_kest_loop_iterate(loop_, false)); });
  EXPECT_EQ(err, "");
  ASSERT_EQ(polls.back().fds.size(), 1u);
  EXPECT_NE(polls.back().fds[0].fd, fd);

  // The owner's removal comes too late to find them.
  err = capture_stderr([&] { _kest_loop_remove_watch(loop_, watch); });
  EXPECT_THAT(err, HasSubstr("could not find watch"));
}

TEST_F(MainLoopTest, RemovingUnregisteredObjectsWarnsAndChangesNothing) {
  Probe probe;
  KestWatch *stranger = _kest_watch_new(make_pipe(), KEST_WATCH_READABLE, true, probe_watch_handler, &probe, nullptr);
  ASSERT_NE(stranger, nullptr);
  // Shares the stranger's descriptor on purpose: looking up the descriptor succeeds, so the loop
  // has to compare the watches themselves and must not remove this one in the stranger's place.
  KestWatch *registered = add_watch(stranger->fd, KEST_WATCH_READABLE, &probe);
  KestTimeout *timeout = _kest_timeout_new(10, probe_timeout_handler, &probe, nullptr);
  ASSERT_NE(timeout, nullptr);

  char expected[64];
  snprintf(expected, sizeof expected, "could not find watch %p to remove\n", static_cast<void *>(stranger));
  std::string err = capture_stderr([&] { _kest_loop_remove_watch(loop_, stranger); });
  EXPECT_THAT(err, HasSubstr(expected));
  snprintf(expected, sizeof expected, "could not find timeout %p to remove\n", static_cast<void *>(timeout));
  err = capture_stderr([&] { _kest_loop_remove_timeout(loop_, timeout); });
  EXPECT_THAT(err, HasSubstr(expected));

  EXPECT_EQ(loop_->watch_count, 1);
  EXPECT_EQ(registered->refcount, 2);
  EXPECT_EQ(stranger->refcount, 1);
  // Neither the stranger nor the timeout was handed to the fixture, so the test releases them
  // itself.
  _kest_watch_invalidate(stranger);
  _kest_watch_unref(stranger);
  _kest_timeout_unref(timeout);
}

// Invalidating takes the descriptor number out of the watch, so the loop can no longer find it by
// that number and has to look for the watch itself. Both situations matter: the only watch of a
// descriptor, whose entry must go too, and one of several, whose entry must stay.
TEST_F(MainLoopTest, WatchInvalidatedBeforeItsRemovalIsStillRemoved) {
  Probe probe;
  int shared = make_pipe();
  KestWatch *keeper = add_watch(shared, KEST_WATCH_READABLE, &probe);
  for (bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "alone on its descriptor" : "sharing a descriptor");
    int fd = alone ? make_pipe() : shared;
    KestWatch *watch = _kest_watch_new(fd, KEST_WATCH_WRITABLE, true, probe_watch_handler, &probe, nullptr);
    ASSERT_NE(watch, nullptr);
    ASSERT_TRUE(_kest_loop_add_watch(loop_, watch));
    _kest_watch_invalidate(watch);
    std::string err = capture_stderr([&] { _kest_loop_remove_watch(loop_, watch); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(watch->refcount, 1);
    EXPECT_EQ(loop_->watch_count, 1);
    // Only the keeper's descriptor is left, polled for reading alone. In the shared case this
    // shows that the removed watch's writable condition was taken out of the entry.
    EXPECT_EQ(poll_set()->n_reserved, 1);
    ASSERT_EQ(poll_set()->n_fds, 1);
    EXPECT_EQ(poll_set()->fds[0].fd, shared);
    EXPECT_EQ(poll_set()->fds[0].events, POLLIN);
    _kest_watch_unref(watch);
  }
  EXPECT_EQ(keeper->refcount, 2);
}

TEST_F(MainLoopTest, HandlerChangingTheWatchesEndsWatchHandlingForThisIteration) {
  // Three ready descriptors; the first handler removes the watch of an
  // unrelated descriptor, so the others wait for the next poll.
  Probe first, second, third, unrelated;
  int w1, w2, w3;
  KestWatch *unrelated_watch = add_watch(make_pipe(), KEST_WATCH_READABLE, &unrelated);
  add_watch(make_pipe(&w1), KEST_WATCH_READABLE, &first);
  add_watch(make_pipe(&w2), KEST_WATCH_READABLE, &second);
  add_watch(make_pipe(&w3), KEST_WATCH_READABLE, &third);
  for (int w : {w1, w2, w3})
    write_byte(w);
  auto *self = this;
  int handled_before = 0;
  // The probe has already counted the current call, so the sum includes it and is 1 for the first
  // handler. Clearing the pointer turns later calls into plain successes that change nothing.
  auto remover = [&] {
    handled_before = first.calls + second.calls + third.calls;
    if (unrelated_watch != nullptr) {
      self->remove_watch(unrelated_watch);
      unrelated_watch = nullptr;
    }
    return true;
  };
  first.action = second.action = third.action = remover;

  EXPECT_TRUE(_kest_loop_iterate(loop_, false));
  EXPECT_EQ(first.calls + second.calls + third.calls, 1);
  EXPECT_EQ(handled_before, 1);
  // Nothing is removed this time, so the three handlers run one after the other. The two that were
  // held back lost nothing, because their pipes are still readable.
  EXPECT_TRUE(_kest_loop_iterate(loop_, false));
  EXPECT_EQ(first.calls, 2);  // still readable
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(third.calls, 1);
}

// The handler gives up both the loop's and the owner's reference while the loop is still calling
// it, then reports a shortage. The loop must not park or poll a watch that is no longer
// registered.
TEST_F(MainLoopTest, HandlerMayRemoveAndReleaseItsOwnWatch) {
  Probe probe;
  int write_end;
  KestWatch *watch = add_watch(make_pipe(&write_end), KEST_WATCH_READABLE, &probe);
  write_byte(write_end);
  probe.action = [&] {
    remove_watch(watch);  // drops the loop's and the owner's references
    return false;
  };
  EXPECT_TRUE(_kest_loop_iterate(loop_, false));
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(loop_->watch_count, 0);
  EXPECT_EQ(poll_set()->n_reserved, 0);
}

TEST_F(MainLoopTest, AtMost64ReadyDescriptorsPerIteration) {
  constexpr int kDescriptors = 66;
  // Sized once before any watch is added: the watches keep pointers to the elements, and a vector
  // that grew would move them.
  std::vector<Probe> probes(kDescriptors);
  for (int i = 0; i < kDescriptors; ++i) {
    int write_end;
    add_watch(make_pipe(&write_end), KEST_WATCH_READABLE, &probes[i]);
    write_byte(write_end);
  }
  auto total = [&] {
    int calls = 0;
    for (const Probe &p : probes)
      calls += p.calls;
    return calls;
  };
  EXPECT_TRUE(_kest_loop_iterate(loop_, false));
  EXPECT_EQ(total(), 64);
  // The rest are still ready and reported by the next poll.
  EXPECT_TRUE(_kest_loop_iterate(loop_, false));
  // Again 64, not the 2 left over: the bytes are not read, so all 66 descriptors are ready again
  // and the limit applies once more. 64 and 64 make 128.
  EXPECT_EQ(total(), 128);
}

// --- dispatching ------------------------------------------------------------

TEST_F(MainLoopTest, DispatchRunsEachConnectionUntilCompleteOrOutOfMemory) {
  FakeConnection a, b, late;
  // The first run takes two of these: data remains, so a is dispatched again, then the shortage
  // sets it aside. The retry takes the third and then finds the queue empty, which completes the
  // connection.
  a.statuses = {kDataRemains, kNeedMemory, kDataRemains};
  b.statuses = {kNeedMemory};
  a.on_dispatch = [&] { dispatch_log.push_back("a"); };
  b.on_dispatch = [&] {
    dispatch_log.push_back("b");
    // True only for the first call. The retry after the wait must not queue the other connection
    // again.
    if (b.dispatch_calls == 1) {
      EXPECT_TRUE(_kest_loop_queue_dispatch(loop_, as_connection(&late)));
    }
  };
  late.on_dispatch = [&] { dispatch_log.push_back("late"); };
  ASSERT_TRUE(_kest_loop_queue_dispatch(loop_, as_connection(&a)));
  ASSERT_TRUE(_kest_loop_queue_dispatch(loop_, as_connection(&b)));

  // Out of memory, a connection is set aside with its reference; the
  // others go on, and nothing waits.
  EXPECT_TRUE(_kest_loop_dispatch(loop_));
  // A connection queued while the loop is dispatching is handled in the same run.
  EXPECT_EQ(dispatch_log, (std::vector<std::string>{"a", "a", "b", "late"}));
  EXPECT_EQ(a.refcount, 2);
  EXPECT_EQ(b.refcount, 2);
  EXPECT_EQ(late.refcount, 1);
  // Both connections still wait for memory, but they are no longer in the dispatch queue, so there
  // is nothing to do and the result is false.
  EXPECT_FALSE(_kest_loop_dispatch(loop_));
  // Their turn comes after the wait.
  set_clock(1001, 0);
  EXPECT_TRUE(_kest_loop_iterate(loop_, false));
  EXPECT_EQ(a.refcount, 1);
  EXPECT_EQ(b.refcount, 1);
}

TEST_F(MainLoopTest, ConnectionsOutOfMemoryAreRetriedAfterThePollsOfTheWait) {
  FakeConnection a;
  // Two shortages in a row, followed by completion once the queue is empty: the first dispatch and
  // the first retry fail, the second retry succeeds.
  a.statuses = {kNeedMemory, kNeedMemory};
  int reports = 0;
  _kest_loop_set_out_of_memory_function(loop_, [](void *data) { *static_cast<int *>(data) += 1; }, &reports);
  ASSERT_TRUE(_kest_loop_queue_dispatch(loop_, as_connection(&a)));
  EXPECT_TRUE(_kest_loop_dispatch(loop_));
  EXPECT_EQ(a.dispatch_calls, 1);
  EXPECT_EQ(reports, 1);

  // Before the wait has passed, an iteration polls for what is left of it
  // and does not dispatch.
  set_clock(1000, 40000);
  polls.clear();
  _kest_loop_iterate(loop_, true);
  // A poll is made although the loop has no watch and no timeout: a connection waiting for memory
  // is reason enough to wait.
  ASSERT_EQ(polls.size(), 1u);
  // The shortage was at 1000.0 and 40 ms have passed, so the wait is what remains of the retry
  // time, not all of it.
  EXPECT_EQ(polls[0].timeout, _kest_loop_get_memory_retry_wait() - 40);
  EXPECT_EQ(a.dispatch_calls, 1);

  // Then it dispatches again; a second shortage in a row is not reported
  // again, but one after a recovery is.
  set_clock(1000, _kest_loop_get_memory_retry_wait() * 1000);
  EXPECT_TRUE(_kest_loop_iterate(loop_, false));
  EXPECT_EQ(a.dispatch_calls, 2);
  EXPECT_EQ(reports, 1);
  set_clock(1001, _kest_loop_get_memory_retry_wait() * 1000);
  EXPECT_TRUE(_kest_loop_iterate(loop_, false));
  // The shortage seen on the first retry started a new wait; a second later it is over and the
  // connection completes, which releases the loop's reference and empties the need_memory list.
  EXPECT_EQ(a.dispatch_calls, 3);
  EXPECT_EQ(a.refcount, 1);
  EXPECT_EQ(loop_->need_memory, nullptr);
  a.statuses = {kNeedMemory};
  ASSERT_TRUE(_kest_loop_queue_dispatch(loop_, as_connection(&a)));
  EXPECT_TRUE(_kest_loop_dispatch(loop_));
  EXPECT_EQ(reports, 2);
  // Clears the callback while the counter it writes to is still in scope. The retry below does the
  // same for the connection: it lets the loop drop its reference before the local goes away.
  _kest_loop_set_out_of_memory_function(loop_, nullptr, nullptr);
  set_clock(1002, 0);
  EXPECT_TRUE(_kest_loop_iterate(loop_, false));
  EXPECT_EQ(a.refcount, 1);
}

TEST_F(MainLoopTest, LastUnrefReleasesEverythingTheLoopHolds) {
  long before = _kest_fault_live_blocks();
  KestLoop *loop = _kest_loop_new();
  ASSERT_NE(loop, nullptr);
  // A loop made outside the fixture needs the hooks as well, or it would treat the fake connection
  // as a real one.
  _kest_loop_set_test_hooks(loop, &hooks_);
  FakeConnection connection;
  ASSERT_TRUE(_kest_loop_queue_dispatch(loop, as_connection(&connection)));
  Probe probe;
  KestWatch *watch = _kest_watch_new(make_pipe(), KEST_WATCH_READABLE, true, probe_watch_handler, &probe, nullptr);
  ASSERT_NE(watch, nullptr);
  ASSERT_TRUE(_kest_loop_add_watch(loop, watch));
  // An owner that forgot to remove its timeout leaves only the timeout
  // behind, not the loop's record of it.
  KestTimeout *timeout = _kest_timeout_new(10, probe_timeout_handler, &probe, nullptr);
  ASSERT_NE(timeout, nullptr);
  ASSERT_TRUE(_kest_loop_add_timeout(loop, timeout));

  // A pair that does not reach zero: the loop must still hold its connection afterwards. Only the
  // last unref lets go of the connection and the watch.
  _kest_loop_ref(loop);
  _kest_loop_unref(loop);
  EXPECT_EQ(connection.refcount, 2);
  _kest_loop_unref(loop);
  EXPECT_EQ(connection.refcount, 1);
  EXPECT_EQ(watch->refcount, 1);
  _kest_watch_invalidate(watch);
  _kest_watch_unref(watch);
  _kest_timeout_unref(timeout);
  // The number of live blocks is compared only where fault injection is available, and only after
  // the test has released its own watch and timeout.
  if (kest_fault_injection_enabled) {
    EXPECT_EQ(_kest_fault_live_blocks(), before);
  }
}

// --- running out of memory --------------------------------------------------

TEST_F(MainLoopTest, CreatingTheLoopUnderAllocationFailure) {
  KestLoop *loop = nullptr;
  kest_test::run_alloc_sweep(
      [&] {
        loop = _kest_loop_new();
        return loop != nullptr;
      },
      [&] {
        // Cleanup also has to cope with a run that failed and left no loop.
        if (loop != nullptr)
          _kest_loop_unref(loop);
        loop = nullptr;
      });
}

// Adding a watch touches the table, the poll array and the loop's own records. When one of these
// steps runs out of memory, the earlier ones have to be undone, so that the loop looks as if the
// call had not been made.
TEST_F(MainLoopTest, AddingWatchesUnderAllocationFailureLeavesTheLoopUnchanged) {
  struct Case {
    const char *name;
    int existing;      // descriptors with a watch already
    bool same_fd;      // the new watch shares the first existing descriptor
  };
  const Case cases[] = {
      {"first watch of the loop", 0, false},
      {"new descriptor with room", 3, false},
      {"new descriptor that grows the poll array", 8, false},
      {"new descriptor that grows the table", 11, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Probe probe;
    // Descriptor numbers only: nothing is polled here.
    for (int i = 0; i < c.existing; ++i)
      add_watch(500 + i, KEST_WATCH_READABLE, &probe);
    int fd = c.same_fd ? 500 : 600;
    // Pools and bucket arrays keep what they once allocated; let them reach
    // their size first so the sweep counts only what the loop itself keeps.
    KestWatch *warm_up = _kest_watch_new(700, KEST_WATCH_READABLE, true, probe_watch_handler, &probe, nullptr);
    ASSERT_NE(warm_up, nullptr);
    ASSERT_TRUE(_kest_loop_add_watch(loop_, warm_up));
    _kest_loop_remove_watch(loop_, warm_up);
    _kest_watch_invalidate(warm_up);
    _kest_watch_unref(warm_up);
    KestWatch *watch = _kest_watch_new(fd, KEST_WATCH_WRITABLE, true, probe_watch_handler, &probe, nullptr);
    ASSERT_NE(watch, nullptr);
    // Taken after the warm-up, which may itself have changed the capacity of the array.
    int n_allocated = poll_set()->n_allocated;
    bool added = false;
    int allocations = kest_test::run_alloc_sweep({
        .run =
            [&] {
              added = _kest_loop_add_watch(loop_, watch);
              return added;
            },
        .check_unchanged =
            [&] {
              // The loop's reference must have been given back. Each existing watch has a
              // descriptor of its own, so the number of watches, table entries and reserved places
              // are the same figure.
              EXPECT_EQ(watch->refcount, 1);
              EXPECT_EQ(loop_->watch_count, c.existing);
              EXPECT_EQ(_kest_hash_table_get_n_entries(loop_->watches), c.existing);
              if (!c.same_fd) {
                EXPECT_EQ(_kest_hash_table_lookup_int(loop_->watches, fd), nullptr);
              }
              EXPECT_EQ(poll_set()->n_reserved, c.existing);
              EXPECT_EQ(poll_set()->n_fds, c.existing);
              EXPECT_EQ(poll_set()->n_allocated, n_allocated);
              if (c.same_fd) {
                EXPECT_EQ(poll_set()->fds[0].events, POLLIN);
              }
            },
        .cleanup =
            [&] {
              // Only a watch that was really added may be removed; anything else would print the
              // warning about an unknown watch.
              if (added)
                _kest_loop_remove_watch(loop_, watch);
              added = false;
            },
        .failure_may_be_absorbed = c.existing == 11,
    });
    // With no allocation seen, the sweep would have checked nothing at all.
    EXPECT_GT(allocations, 0);
    _kest_watch_invalidate(watch);
    _kest_watch_unref(watch);
  }
}

TEST_F(MainLoopTest, AddingTimeoutsAndQueueingUnderAllocationFailure) {
  Probe probe;
  KestTimeout *existing = add_timeout(100, &probe);
  (void)existing;
  KestTimeout *timeout = _kest_timeout_new(50, probe_timeout_handler, &probe, nullptr);
  ASSERT_NE(timeout, nullptr);
  bool added = false;
  kest_test::run_alloc_sweep({
      .run =
          [&] {
            added = _kest_loop_add_timeout(loop_, timeout);
            return added;
          },
      .check_unchanged =
          [&] {
            // One timeout was there before the sweep, so the separate counter and the list must
            // both still say 1 after a failure.
            EXPECT_EQ(loop_->timeout_count, 1);
            EXPECT_EQ(_kest_list_get_length(&loop_->timeouts), 1);
          },
      .cleanup =
          [&] {
            if (added)
              _kest_loop_remove_timeout(loop_, timeout);
            added = false;
          },
  });
  _kest_timeout_unref(timeout);

  FakeConnection connection;
  bool queued = false;
  kest_test::run_alloc_sweep({
      .run =
          [&] {
            queued = _kest_loop_queue_dispatch(loop_, as_connection(&connection));
            return queued;
          },
      .check_unchanged =
          [&] {
            EXPECT_EQ(loop_->need_dispatch, nullptr);
            // The reference for the queue must not be left behind when queueing fails.
            EXPECT_EQ(connection.refcount, 1);
          },
      .cleanup =
          [&] {
            // The fake has no scripted statuses, so this dispatch completes it and drops the
            // loop's reference. The next run starts from a count of 1 again.
            if (queued)
              _kest_loop_dispatch(loop_);
            queued = false;
          },
  });
}

// --- the poll set -----------------------------------------------------------

class PollSetTest : public testing::Test {
 protected:
  void SetUp() override {
    // Tests the socket set alone, without a loop. A size of 0 leaves the capacity to the set,
    // which starts with 8 places.
    set_ = _kest_socket_set_new(0);
    ASSERT_NE(set_, nullptr);
  }
  void TearDown() override {
    // Comes first because a failed assertion can end a test while allocation failures are still
    // armed, and they would then reach into later tests.
    _kest_fault_disarm();
    _kest_socket_set_free(set_);
    _kest_socket_set_poll_set_poll_function_for_testing(nullptr);
  }
  KestSocketSetPoll *self() { return reinterpret_cast<KestSocketSetPoll *>(set_); }

  KestSocketSet *set_ = nullptr;
};

TEST_F(PollSetTest, ArrayGrowsAndShrinksInStepsOf8) {
  EXPECT_EQ(self()->n_allocated, 8);
  struct Step {
    bool add;
    int count;
    int reserved;
    int allocated;
  };
  // A full array grows by 8 places. The numbers fit a shrink to reserved + 8 once that is below
  // half the capacity: with 32 allocated, 8 reserved give 16, which is not below 16, but 7 give 15
  // and the array shrinks to 15. From there it fills up, grows to 23, and shrinks to 10 when 2 are
  // left, because 10 is below 11.
  const Step steps[] = {
      {true, 8, 8, 8},     {true, 1, 9, 16},   {true, 8, 17, 24},   {true, 8, 25, 32},
      {false, 17, 8, 32},  {false, 1, 7, 15},  {false, 7, 0, 15},   {true, 16, 16, 23},
      {false, 14, 2, 10},  {false, 2, 0, 10},
  };
  // Descriptors are plain numbers here and are not polled. Adding counts up and removing counts
  // down, so the newest goes first.
  int next_fd = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE(testing::Message() << (s.add ? "add " : "remove ") << s.count);
    for (int i = 0; i < s.count; ++i) {
      if (s.add)
        ASSERT_TRUE(_kest_socket_set_add(set_, next_fd++, KEST_WATCH_READABLE, i % 2 == 0));
      else
        _kest_socket_set_remove(set_, --next_fd);
    }
    EXPECT_EQ(self()->n_reserved, s.reserved);
    EXPECT_EQ(self()->n_allocated, s.allocated);
    EXPECT_LE(self()->n_fds, self()->n_reserved);
  }
}

TEST_F(PollSetTest, EnablingNeverAllocatesAndFailedGrowthChangesNothing) {
  for (int fd = 0; fd < 8; ++fd)
    ASSERT_TRUE(_kest_socket_set_add(set_, fd, KEST_WATCH_READABLE, false));
  // Kept to show by its address that a failed growth leaves the same array in place.
  KestPollFD *fds = self()->fds;

  _kest_fault_fail_nth_allocation(1, true);
  // Odd descriptors are enabled for writing only and even ones for both. These conditions replace
  // the readable one given when they were added, so the list at the end shows odd entries without
  // POLLIN.
  for (int fd = 0; fd < 8; ++fd)
    _kest_socket_set_enable(set_, fd, fd % 2 ? KEST_WATCH_WRITABLE : KEST_WATCH_READABLE | KEST_WATCH_WRITABLE);
  EXPECT_EQ(self()->n_fds, 8);
  _kest_socket_set_disable(set_, 3);
  _kest_socket_set_disable(set_, 0);
  _kest_socket_set_disable(set_, 0);  // not enabled: nothing
  EXPECT_EQ(self()->n_fds, 6);
  // Descriptor 3 comes back with a new condition, readable instead of writable, and must not
  // return with its old one.
  _kest_socket_set_enable(set_, 3, KEST_WATCH_READABLE);
  EXPECT_EQ(self()->n_fds, 7);

  EXPECT_FALSE(_kest_socket_set_add(set_, 8, KEST_WATCH_READABLE, true));
  EXPECT_EQ(self()->n_reserved, 8);
  EXPECT_EQ(self()->n_allocated, 8);
  EXPECT_EQ(self()->n_fds, 7);
  EXPECT_EQ(self()->fds, fds);
  _kest_fault_disarm();

  // The enabled entries are exactly the enabled descriptors, with their
  // latest conditions.
  std::vector<std::pair<int, short>> entries;
  for (int i = 0; i < self()->n_fds; ++i)
    entries.emplace_back(self()->fds[i].fd, self()->fds[i].events);
  // Sorted because the order of the entries in the array is not part of what is checked; disabling
  // may move them.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::pair<int, short>>{{1, POLLOUT},
                                                         {2, POLLIN | POLLOUT},
                                                         {3, POLLIN},
                                                         {4, POLLIN | POLLOUT},
                                                         {5, POLLOUT},
                                                         {6, POLLIN | POLLOUT},
                                                         {7, POLLOUT}}));
}

// Removing a descriptor has no way to report failure, so it must succeed even when the smaller
// array cannot be allocated. With 24 places, 4 reserved do not shrink the array yet, but removing
// one more makes it try.
TEST_F(PollSetTest, FailedShrinkKeepsTheLargerArray) {
  for (int fd = 0; fd < 24; ++fd)
    ASSERT_TRUE(_kest_socket_set_add(set_, fd, KEST_WATCH_READABLE, true));
  for (int fd = 23; fd >= 4; --fd)
    _kest_socket_set_remove(set_, fd);
  EXPECT_EQ(self()->n_allocated, 24);
  _kest_fault_fail_nth_allocation(1, true);
  _kest_socket_set_remove(set_, 3);
  _kest_fault_disarm();
  EXPECT_EQ(self()->n_reserved, 3);
  EXPECT_EQ(self()->n_allocated, 24);
  EXPECT_EQ(self()->n_fds, 3);
  ASSERT_TRUE(_kest_socket_set_add(set_, 30, KEST_WATCH_READABLE, true));
  EXPECT_EQ(self()->n_fds, 4);
}

int canned_revents_poll(KestPollFD *fds, int n_fds, int) {
  // Descriptor numbers in these tests are the poll bits to report.
  for (int i = 0; i < n_fds; ++i)
    fds[i].revents = static_cast<short>(fds[i].fd & 0xff);
  // Claims that every entry is ready, including those with no bits set, so the set itself has to
  // skip entries whose revents are 0.
  return n_fds;
}

TEST_F(PollSetTest, PollTranslatesConditionsAndReportsAtMostMaxEvents) {
  _kest_socket_set_poll_set_poll_function_for_testing(canned_revents_poll);
  struct Case {
    short revents;
    unsigned int flags;
  };
  // Each revents value is also used as the descriptor number, so the values must differ from each
  // other and fit into the low eight bits. POLLPRI has no watch flag of its own, and its event is
  // still reported with flags 0.
  const Case cases[] = {
      {POLLIN, KEST_WATCH_READABLE},
      {POLLOUT, KEST_WATCH_WRITABLE},
      {POLLHUP, KEST_WATCH_HANGUP},
      {POLLERR, KEST_WATCH_ERROR},
      {POLLNVAL, _KEST_WATCH_NVAL},
      {POLLIN | POLLHUP | POLLERR, KEST_WATCH_READABLE | KEST_WATCH_HANGUP | KEST_WATCH_ERROR},
      {POLLPRI, 0},
  };
  for (const Case &c : cases)
    ASSERT_TRUE(_kest_socket_set_add(set_, c.revents, KEST_WATCH_READABLE, true));
  // The low eight bits are 0, so the canned poll reports nothing for it. That leaves the seven
  // entries of the table out of eight in the set.
  ASSERT_TRUE(_kest_socket_set_add(set_, 0x100, KEST_WATCH_READABLE, true));  // nothing reported

  KestSocketEvent events[16];
  int n = _kest_socket_set_poll(set_, events, 16, -1);
  ASSERT_EQ(n, 7);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].fd, cases[i].revents);
    EXPECT_EQ(events[i].flags, cases[i].flags);
  }
  // With room for three, the first three are returned and the array beyond them is left alone.
  EXPECT_EQ(_kest_socket_set_poll(set_, events, 3, -1), 3);
  EXPECT_EQ(events[2].fd, cases[2].revents);
}

// Behaves like the real poll. Its purpose is to be set as the poll function, which makes the
// socket set go through poll instead of the system's own waiting mechanism.
int passthrough_poll(KestPollFD *fds, int n_fds, int timeout_ms) { return _kest_poll(fds, n_fds, timeout_ms); }

// Waiting through the system's own mechanism reports what poll reports:
// readable, writable and hung-up descriptors as they are enabled and
// disabled, and a descriptor closed before it was ever waited on as not
// open.
TEST_F(PollSetTest, WaitingReportsWhatPollReports) {
  using Events = std::vector<std::pair<int, unsigned int>>;
  // Waits on the same state twice, first through poll and then through the system's mechanism,
  // both without blocking. No data is read in between, so both should see the same conditions. The
  // results are sorted because the two ways may report in a different order.
  auto wait_both = [&](int max_events, Events *through_poll) {
    KestSocketEvent events[8];
    _kest_socket_set_poll_set_poll_function_for_testing(passthrough_poll);
    int n = _kest_socket_set_poll(set_, events, max_events, 0);
    through_poll->clear();
    for (int i = 0; i < n; ++i)
      through_poll->emplace_back(events[i].fd, events[i].flags);
    std::sort(through_poll->begin(), through_poll->end());
    _kest_socket_set_poll_set_poll_function_for_testing(nullptr);
    n = _kest_socket_set_poll(set_, events, max_events, 0);
    Events waited;
    for (int i = 0; i < n; ++i)
      waited.emplace_back(events[i].fd, events[i].flags);
    std::sort(waited.begin(), waited.end());
    return waited;
  };
  int with_data[2], empty[2], hung_up[2], disabled[2];
  for (int *p : {with_data, empty, hung_up, disabled})
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(write(with_data[1], "x", 1), 1);
  ASSERT_EQ(write(disabled[1], "x", 1), 1);
  close(hung_up[1]);
  ASSERT_TRUE(_kest_socket_set_add(set_, with_data[0], KEST_WATCH_READABLE, true));
  ASSERT_TRUE(_kest_socket_set_add(set_, empty[0], KEST_WATCH_READABLE, true));
  ASSERT_TRUE(_kest_socket_set_add(set_, empty[1], KEST_WATCH_WRITABLE, true));
  ASSERT_TRUE(_kest_socket_set_add(set_, hung_up[0], KEST_WATCH_READABLE, true));
  ASSERT_TRUE(_kest_socket_set_add(set_, disabled[0], KEST_WATCH_READABLE, false));

  Events through_poll;
  Events waited = wait_both(8, &through_poll);
  EXPECT_EQ(waited, through_poll);
  // The list is written in ascending descriptor order to match the sorted result. That holds
  // because the pipes were opened in this order and a new descriptor takes the lowest free number.
  EXPECT_EQ(waited, (Events{{with_data[0], KEST_WATCH_READABLE},
                            {empty[1], KEST_WATCH_WRITABLE},
                            {hung_up[0], KEST_WATCH_HANGUP}}));

  // Interest changes: what is disabled is no longer reported, what is
  // enabled is, with the conditions asked for now.
  _kest_socket_set_disable(set_, with_data[0]);
  _kest_socket_set_enable(set_, disabled[0], KEST_WATCH_READABLE);
  // This is the writing end of a pipe, so it is not reported as readable. If the old writable
  // condition were still in force, it would show up in the result.
  _kest_socket_set_enable(set_, empty[1], KEST_WATCH_READABLE);
  _kest_socket_set_remove(set_, hung_up[0]);
  waited = wait_both(8, &through_poll);
  EXPECT_EQ(waited, through_poll);
  EXPECT_EQ(waited, (Events{{disabled[0], KEST_WATCH_READABLE}}));

  // At most max_events at a time; the rest come with the next waits.
  _kest_socket_set_enable(set_, with_data[0], KEST_WATCH_READABLE);
  _kest_socket_set_enable(set_, empty[1], KEST_WATCH_WRITABLE);
  KestSocketEvent events[8];
  std::vector<int> seen;
  // With room for one event per wait, three waits must name the three ready descriptors once each.
  // Reporting the same one again would leave the others waiting for as long as it stays ready.
  for (int round = 0; round < 3; ++round) {
    int n = _kest_socket_set_poll(set_, events, 1, 0);
    ASSERT_EQ(n, 1);
    seen.push_back(events[0].fd);
  }
  std::vector<int> ready = {with_data[0], disabled[0], empty[1]};
  std::sort(seen.begin(), seen.end());
  std::sort(ready.begin(), ready.end());
  EXPECT_EQ(seen, ready);

  // Closed behind the set's back before it was ever waited on.
  int closed[2];
  ASSERT_EQ(pipe2(closed, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_TRUE(_kest_socket_set_add(set_, closed[0], KEST_WATCH_READABLE, true));
  close(closed[0]);
  close(closed[1]);
  waited = wait_both(8, &through_poll);
  // The system's mechanism returns the invalid descriptor by itself here, although other
  // descriptors are ready. Poll returns it along with those, so below it is only counted.
  EXPECT_EQ(waited, (Events{{closed[0], _KEST_WATCH_NVAL}}));
  EXPECT_EQ(std::count(through_poll.begin(), through_poll.end(), std::make_pair(closed[0], _KEST_WATCH_NVAL)), 1);
  _kest_socket_set_remove(set_, closed[0]);

  for (int fd : {with_data[0], empty[0], empty[1], disabled[0]})
    _kest_socket_set_remove(set_, fd);
  // The writing end of the hung-up pipe is not listed because it was closed at the start to cause
  // the hangup.
  for (int fd : {with_data[0], with_data[1], empty[0], empty[1], hung_up[0], disabled[0], disabled[1]})
    close(fd);
}

TEST(PollSetCreation, UnderAllocationFailure) {
  KestSocketSet *set = nullptr;
  int allocations = kest_test::run_alloc_sweep(
      [&] {
        set = _kest_socket_set_new(3);
        return set != nullptr;
      },
      [&] {
        if (set != nullptr) {
          // A size other than 0 is taken as given, without rounding it up to the usual 8.
          EXPECT_EQ(reinterpret_cast<KestSocketSetPoll *>(set)->n_allocated, 3);
          _kest_socket_set_free(set);
        }
        set = nullptr;
      });
  // Creating a set makes exactly two allocations, and the sweep has failed each of them. A change
  // that adds another one has to change this number as well.
  EXPECT_EQ(allocations, 2);
}

}  // namespace
