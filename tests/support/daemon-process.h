// A real kest-daemon started by a test: its command line is the test's,
// standard output and error come back on pipes (standard error is drained
// by a thread, so a chatty daemon never blocks on it), and it is always
// ended by its pid.
#ifndef KEST_TESTS_SUPPORT_DAEMON_PROCESS_H
#define KEST_TESTS_SUPPORT_DAEMON_PROCESS_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kest_test {

// The default policy of test buses: everything allowed, eavesdropping too.
std::string allow_all_policy();

// A session-type configuration listening on `listen`, with `extra`
// elements (limits, service directories, ...) and `policy` elements.
std::string bus_config_text(const std::vector<std::string> &listen, const std::string &extra = "",
                            const std::string &policy = allow_all_policy());

class DaemonProcess {
 public:
  static constexpr int WAIT_MS = 20000;

  // `program` is the kest-daemon to run (tests have KEST_DAEMON_PATH).
  explicit DaemonProcess(std::string program) : program_(std::move(program)) {}
  DaemonProcess(const DaemonProcess &) = delete;
  DaemonProcess &operator=(const DaemonProcess &) = delete;
  ~DaemonProcess();

  // Starts the daemon with `args`.  An argument may contain "@ADDRESS_FD@"
  // or "@PID_FD@": each is replaced by the write end of a pipe whose read
  // end is then address_fd or pid_fd.  `env` entries ("NAME=value") are
  // added to the daemon's environment.  False, with a test failure
  // reported, when the program cannot be started.
  bool start(std::vector<std::string> args, const std::vector<std::string> &env = {});

  // A resource limit (soft and hard) set in the child before the program
  // runs, for the programs started after this call.
  void set_child_limit(int resource, unsigned long value) { child_limits_.emplace_back(resource, value); }
  // Drops the capability to raise resource limits from the child's
  // bounding set, so that a program started as root keeps those limits.
  void drop_child_resource_capability() { drop_resource_capability_ = true; }

  // Writes `config` to dir/bus.conf and starts the daemon on it in the
  // foreground with --print-address; true once it printed its address.
  bool start_bus(const std::string &dir, const std::string &config, const std::vector<std::string> &more_args = {},
                 const std::vector<std::string> &env = {});

  // Waits for the program to end: its exit status (128 + signal when
  // killed), or -1 on timeout (it is then killed).
  int wait_exit(int timeout_ms = WAIT_MS);
  // Sends `sig` and reaps the program, killing it after the timeout.
  // Returns what wait_exit returns.
  int stop(int sig = 15, int timeout_ms = WAIT_MS);
  bool running() const { return pid_ > 0; }

  // Waits until standard error, counted from offset `from`, contains
  // `needle`.
  bool wait_for_err(const std::string &needle, size_t from = 0, int timeout_ms = WAIT_MS);
  // Standard error so far.
  std::string err_text();
  // Standard error up to its end (the program has ended or closed it).
  std::string read_rest_of_err(int timeout_ms = WAIT_MS);

  pid_t pid() const { return pid_; }
  const std::string &address() const { return address_; }
  const std::string &config_path() const { return config_path_; }

  // When set before start(), the daemon starts in this directory.
  std::string working_dir;

  int out = -1;         // read end of standard output
  int address_fd = -1;  // read ends of the optional pipes
  int pid_fd = -1;

 private:
  void drain(int fd);

  std::string program_;
  std::vector<std::pair<int, unsigned long>> child_limits_;
  bool drop_resource_capability_ = false;
  pid_t pid_ = -1;
  std::string address_;
  std::string config_path_;
  std::thread drainer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string err_;
  bool err_ended_ = false;
};

// Reads one line (without its line feed) from `fd` within `timeout_ms`.
bool read_line(int fd, std::string *line, int timeout_ms = DaemonProcess::WAIT_MS);

}  // namespace kest_test

#endif
