// A real kest-daemon for a test: a session-type bus on a socket in a
// temporary directory, with a policy that allows everything (eavesdropping
// included), stopped by its pid.
#ifndef KEST_TESTS_SUPPORT_TEST_DAEMON_H
#define KEST_TESTS_SUPPORT_TEST_DAEMON_H

#include <memory>
#include <string>

#include "tests/support/daemon-process.h"

namespace kest_test {

class TestDaemon {
 public:
  TestDaemon() = default;
  TestDaemon(const TestDaemon &) = delete;
  TestDaemon &operator=(const TestDaemon &) = delete;
  ~TestDaemon() { stop(); }

  // Writes the configuration to `dir` and starts daemon_path on it.  False,
  // with a test failure reported, when no address is printed within 20 s.
  bool start(const std::string &daemon_path, const std::string &dir) {
    process_ = std::make_unique<DaemonProcess>(daemon_path);
    return process_->start_bus(dir, bus_config_text({"unix:path=" + dir + "/daemon-socket"}));
  }
  // Ends the daemon with SIGTERM (SIGKILL after 10 s) and reaps it.
  void stop() {
    if (process_ != nullptr && process_->stop(15, 10000) < 0)
      process_->stop(9);
  }
  const std::string &address() const {
    static const std::string none;
    return process_ != nullptr ? process_->address() : none;
  }

 private:
  std::unique_ptr<DaemonProcess> process_;
};

}  // namespace kest_test

#endif
