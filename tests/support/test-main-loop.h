// A small poll-based main loop that drives connections and servers the way
// an application would: it installs watch and timeout functions, polls the
// enabled watches, reports readiness with kest_watch_handle, runs due
// timeouts and dispatches attached connections.  Header-only so that
// benchmarks can use it too.  One loop belongs to one thread.
#ifndef KEST_TESTS_SUPPORT_TEST_MAIN_LOOP_H
#define KEST_TESTS_SUPPORT_TEST_MAIN_LOOP_H

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "kest/kest.h"

namespace kest_test {

// The library fills watches_ and timeouts_ through the static callbacks, which get the loop's
// address as their data; that is why the loop cannot be copied. The loop takes no lasting
// reference to what is attached, so a connection or server must be detached before its last
// reference goes.
class TestMainLoop {
 public:
  using Clock = std::chrono::steady_clock;

  TestMainLoop() = default;
  TestMainLoop(const TestMainLoop &) = delete;
  TestMainLoop &operator=(const TestMainLoop &) = delete;
  ~TestMainLoop() {
    // Goes through a copy, because detach() erases from the list itself.
    for (KestConnection *connection : std::vector<KestConnection *>(connections_))
      detach(connection);
    for (KestServer *server : std::vector<KestServer *>(servers_))
      detach(server);
  }

  // Drives the connection (and dispatches it) until detached.
  bool attach(KestConnection *connection) {
    if (!kest_connection_set_watch_functions(connection, add_watch, remove_watch, toggle_watch, this, nullptr))
      return false;
    if (!kest_connection_set_timeout_functions(connection, add_timeout, remove_timeout, toggle_timeout, this,
                                               nullptr)) {
      // Takes back the watch functions, so a connection that failed to attach keeps no pointer to
      // this loop.
      kest_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
      return false;
    }
    connections_.push_back(connection);
    return true;
  }

  // Does nothing for a connection that is not attached, so a second call does no harm. Erasing it
  // from the list also tells a running dispatch_all() to pass it over.
  void detach(KestConnection *connection) {
    auto it = std::find(connections_.begin(), connections_.end(), connection);
    if (it == connections_.end())
      return;
    connections_.erase(it);
    kest_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
    kest_connection_set_timeout_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  bool attach(KestServer *server) {
    if (!kest_server_set_watch_functions(server, add_watch, remove_watch, toggle_watch, this, nullptr))
      return false;
    if (!kest_server_set_timeout_functions(server, add_timeout, remove_timeout, toggle_timeout, this, nullptr)) {
      kest_server_set_watch_functions(server, nullptr, nullptr, nullptr, nullptr, nullptr);
      return false;
    }
    servers_.push_back(server);
    return true;
  }

  void detach(KestServer *server) {
    auto it = std::find(servers_.begin(), servers_.end(), server);
    if (it == servers_.end())
      return;
    servers_.erase(it);
    kest_server_set_watch_functions(server, nullptr, nullptr, nullptr, nullptr, nullptr);
    kest_server_set_timeout_functions(server, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Dispatches every attached connection until it has nothing queued.
  void dispatch_all() {
    for (KestConnection *connection : std::vector<KestConnection *>(connections_)) {
      if (std::find(connections_.begin(), connections_.end(), connection) == connections_.end())
        continue;  // detached by a handler meanwhile
      // A handler may drop the last other reference during dispatch, as the fake bus does on a
      // disconnect, yet the status is read again afterwards.
      kest_connection_ref(connection);
      while (kest_connection_get_dispatch_status(connection) == KEST_DISPATCH_DATA_REMAINS) {
        // Without memory the status could stay at DATA_REMAINS and this would spin, so the rest is
        // left for a later round.
        if (kest_connection_dispatch(connection) == KEST_DISPATCH_NEED_MEMORY)
          break;
      }
      kest_connection_unref(connection);
    }
  }

  // One round: dispatch, wait at most timeout_ms for a watch or the next
  // due timeout, handle what is ready, dispatch again.
  void iterate(int timeout_ms) {
    dispatch_all();

    std::vector<pollfd> fds;
    // Runs parallel to fds: polled[i] is the watch behind fds[i], so both are filled together and
    // disabled watches are left out of both.
    std::vector<KestWatch *> polled;
    for (KestWatch *watch : watches_) {
      if (!kest_watch_get_enabled(watch) || kest_watch_get_unix_fd(watch) < 0)
        continue;
      unsigned int flags = kest_watch_get_flags(watch);
      short events = 0;
      if (flags & KEST_WATCH_READABLE)
        events |= POLLIN;
      if (flags & KEST_WATCH_WRITABLE)
        events |= POLLOUT;
      fds.push_back(pollfd{kest_watch_get_unix_fd(watch), events, 0});
      polled.push_back(watch);
    }

    Clock::time_point now = Clock::now();
    // Shortened to the nearest enabled timeout: with timeout_ms 50 and one due in 20 ms the wait
    // is 20, and with one overdue it is 0. A negative timeout_ms sets no limit of its own.
    int wait_ms = timeout_ms;
    for (const TimeoutEntry &entry : timeouts_) {
      if (!kest_timeout_get_enabled(entry.timeout))
        continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(entry.due - now).count();
      int left_ms = left < 0 ? 0 : static_cast<int>(left);
      if (wait_ms < 0 || left_ms < wait_ms)
        wait_ms = left_ms;
    }

    // When nothing is ready or poll fails, the watches are skipped but due timeouts still run.
    int n = poll(fds.data(), fds.size(), wait_ms);
    if (n > 0) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
          continue;
        KestWatch *watch = polled[i];
        // An earlier handler may have removed it.
        if (std::find(watches_.begin(), watches_.end(), watch) == watches_.end())
          continue;
        unsigned int condition = 0;
        if (fds[i].revents & POLLIN)
          condition |= KEST_WATCH_READABLE;
        if (fds[i].revents & POLLOUT)
          condition |= KEST_WATCH_WRITABLE;
        // poll reports errors and hang-ups without being asked, so these two flags can arrive
        // although events never names them.
        if (fds[i].revents & POLLERR)
          condition |= KEST_WATCH_ERROR;
        if (fds[i].revents & POLLHUP)
          condition |= KEST_WATCH_HANGUP;
        kest_watch_handle(watch, condition);
      }
    }

    now = Clock::now();
    // Goes by index and copies the entry, because a handler may add or remove timeouts and so move
    // the vector's contents.
    for (size_t i = 0; i < timeouts_.size(); ++i) {
      TimeoutEntry entry = timeouts_[i];
      if (!kest_timeout_get_enabled(entry.timeout) || entry.due > now)
        continue;
      // Set before the handler runs, as the index may no longer fit afterwards. Counting from now
      // means missed periods are not made up: a 100 ms timeout that is 250 ms late runs once and
      // is next due in 100 ms.
      timeouts_[i].due = now + std::chrono::milliseconds(kest_timeout_get_interval(entry.timeout));
      kest_timeout_handle(entry.timeout);
    }

    dispatch_all();
  }

  // Iterates until done() holds or max_ms have passed; returns done().
  bool run_until(const std::function<bool()> &done, int max_ms) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(max_ms);
    while (!done()) {
      Clock::time_point now = Clock::now();
      if (now >= deadline)
        return done();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // Waits are cut into slices of at most 50 ms, so done() is looked at again even when nothing
      // happens: 120 ms left waits up to 50, 30 ms left up to 30.
      iterate(static_cast<int>(std::min<long long>(left, 50)));
    }
    return true;
  }

  size_t watch_count() const { return watches_.size(); }

 private:
  struct TimeoutEntry {
    KestTimeout *timeout;
    // When the timeout should next run; looked at only while the timeout is enabled.
    Clock::time_point due;
  };

  static TestMainLoop *self(void *data) { return static_cast<TestMainLoop *>(data); }

  static kest_bool_t add_watch(KestWatch *watch, void *data) {
    self(data)->watches_.push_back(watch);
    return KEST_TRUE;
  }
  static void remove_watch(KestWatch *watch, void *data) {
    auto &watches = self(data)->watches_;
    watches.erase(std::remove(watches.begin(), watches.end(), watch), watches.end());
  }
  // Nothing to record, since iterate() asks each watch whether it is enabled in every round.
  static void toggle_watch(KestWatch *, void *) {}

  static kest_bool_t add_timeout(KestTimeout *timeout, void *data) {
    self(data)->timeouts_.push_back(
        TimeoutEntry{timeout, Clock::now() + std::chrono::milliseconds(kest_timeout_get_interval(timeout))});
    return KEST_TRUE;
  }
  static void remove_timeout(KestTimeout *timeout, void *data) {
    auto &timeouts = self(data)->timeouts_;
    timeouts.erase(std::remove_if(timeouts.begin(), timeouts.end(),
                                  [timeout](const TimeoutEntry &entry) { return entry.timeout == timeout; }),
                   timeouts.end());
  }
  // Starts the interval again from now, so a timeout enabled after a long pause does not fire at
  // once on an old due time. For one being disabled the new time has no effect.
  static void toggle_timeout(KestTimeout *timeout, void *data) {
    for (TimeoutEntry &entry : self(data)->timeouts_) {
      if (entry.timeout == timeout)
        entry.due = Clock::now() + std::chrono::milliseconds(kest_timeout_get_interval(timeout));
    }
  }

  std::vector<KestWatch *> watches_;
  std::vector<TimeoutEntry> timeouts_;
  std::vector<KestConnection *> connections_;
  std::vector<KestServer *> servers_;
};

}  // namespace kest_test

#endif
