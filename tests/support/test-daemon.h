// A real kest-daemon for a test: a session-type bus on a socket in a
// temporary directory, with a policy that allows everything (eavesdropping
// included), stopped by its pid.
#ifndef KEST_TESTS_SUPPORT_TEST_DAEMON_H
#define KEST_TESTS_SUPPORT_TEST_DAEMON_H

#include <sys/types.h>

#include <string>

namespace kest_test {

class TestDaemon {
 public:
  TestDaemon() = default;
  TestDaemon(const TestDaemon &) = delete;
  TestDaemon &operator=(const TestDaemon &) = delete;
  ~TestDaemon() { stop(); }

  // Writes the configuration to `dir` and starts daemon_path on it.  False,
  // with a test failure reported, when no address is printed within 20 s.
  bool start(const std::string &daemon_path, const std::string &dir);
  // Ends the daemon with SIGTERM (SIGKILL after 10 s) and reaps it.
  void stop();
  const std::string &address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;  // kept open so that the daemon can go on writing
  std::string address_;
};

}  // namespace kest_test

#endif
