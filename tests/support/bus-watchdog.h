// A watchdog for attacks on a running daemon: a thread with its own
// registered connection calls the bus's GetId over and over and records
// how long the slowest answer took.  A daemon that stalls in its main
// loop shows up as one slow answer (or none at all).
#ifndef KEST_TESTS_SUPPORT_BUS_WATCHDOG_H
#define KEST_TESTS_SUPPORT_BUS_WATCHDOG_H

#include <atomic>
#include <string>
#include <thread>

namespace kest_test {

class BusWatchdog {
 public:
  // The longest a single GetId may take while an attack runs.
  static constexpr long LIMIT_MS = 1000;

  explicit BusWatchdog(std::string address) : address_(std::move(address)) {}
  ~BusWatchdog() { stop(); }
  BusWatchdog(const BusWatchdog &) = delete;
  BusWatchdog &operator=(const BusWatchdog &) = delete;

  // Connects, registers and starts calling; false (with the reason in
  // failure()) when the first call could not be made.
  bool start();
  // Stops calling and waits for the thread.  A call still outstanding is
  // waited for (up to its own 30 s timeout) and counted.
  void stop();

  // The slowest answer so far, in milliseconds (a call that failed or
  // timed out counts with the time it took).
  long worst_ms() const { return worst_ms_.load(); }
  long answered() const { return answered_.load(); }
  long failed() const { return failed_.load(); }
  const std::string &failure() const { return failure_; }

  // Blocks until at least `n` more answers have come in than when called,
  // or `timeout_ms` passes; true when they did.
  bool wait_for_answers(long n, int timeout_ms = 20000) const;

  // "worst GetId round trip: N ms (M answers, F failures)", for the log.
  std::string summary() const;

 private:
  void run();

  std::string address_;
  std::string failure_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> worst_ms_{0};
  std::atomic<long> answered_{0};
  std::atomic<long> failed_{0};
  std::atomic<bool> ready_{false};
};

}  // namespace kest_test

#endif
