#include "tests/support/bus-watchdog.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kest/kest-threads.h"
#include "tests/support/bus-client.h"

namespace kest_test {

namespace {

long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool BusWatchdog::start() {
  // The watchdog's connection lives on its own thread.
  if (!kest_threads_init_default()) {
    failure_ = "threads could not be initialised";
    return false;
  }
  std::mutex mutex;
  std::condition_variable started;
  bool done = false;
  std::string failure;
  thread_ = std::thread([&, this] {
    BusClient client(address_);
    // start() returns, and its locals go, once it has been told: decide
    // here whether to go on.
    bool ok;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!client.connected())
        failure = "watchdog could not connect: " + client.failure();
      else
        failure = client.call_bus("GetId", nullptr, 0);
      ok = failure.empty();
      done = true;
      started.notify_all();
    }
    if (!ok)
      return;
    while (!stopping_.load()) {
      long before = now_ms();
      std::string outcome = client.call_bus("GetId", nullptr, 0);
      long took = now_ms() - before;
      if (took > worst_ms_.load())
        worst_ms_.store(took);
      if (outcome.empty())
        answered_.fetch_add(1);
      else
        failed_.fetch_add(1);
    }
  });
  std::unique_lock<std::mutex> lock(mutex);
  started.wait(lock, [&] { return done; });
  if (!failure.empty()) {
    failure_ = failure;
    lock.unlock();
    thread_.join();
    return false;
  }
  return true;
}

void BusWatchdog::stop() {
  stopping_.store(true);
  if (thread_.joinable())
    thread_.join();
}

bool BusWatchdog::wait_for_answers(long n, int timeout_ms) const {
  long target = answered_.load() + n;
  long deadline = now_ms() + timeout_ms;
  while (answered_.load() < target) {
    if (now_ms() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string BusWatchdog::summary() const {
  return "worst GetId round trip: " + std::to_string(worst_ms()) + " ms (" + std::to_string(answered()) +
         " answers, " + std::to_string(failed()) + " failures)";
}

}  // namespace kest_test
