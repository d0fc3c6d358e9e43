/*
 * Runs the daemon as a child with its standard output on a pipe and takes the first line it prints
 * as the bus address. start() writes the configuration, forks and waits for that line; stop() ends
 * the child and closes the pipe, also after a failed start.
 */
#include "tests/support/test-daemon.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/child-process.h"

namespace kest_test {

namespace {

std::string config_text(const std::string &dir) {
  return "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + dir + "/daemon-socket</listen>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Reads up to the first line feed from fd, for at most timeout_ms.
bool read_line(int fd, int timeout_ms, std::string *line) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (line->find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop head, where the time left is worked
    // out afresh.
    if (poll(&p, 1, (int) left.count()) <= 0)
      continue;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      return false;
    line->append(buf, (size_t) n);
  }
  // Whatever arrived after the line feed is dropped as well: "a\nb" leaves "a".
  line->erase(line->find('\n'));
  return true;
}

}  // namespace

bool TestDaemon::start(const std::string &daemon_path, const std::string &dir) {
  std::string config = dir + "/daemon.conf";
  if (!write_file(config, config_text(dir))) {
    ADD_FAILURE() << "cannot write " << config;
    return false;
  }
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return false;
  }
  pid_ = fork_child([&] {
    close(out[0]);
    dup2(out[1], 1);
    std::string config_arg = "--config-file=" + config;
    const char *argv[] = {daemon_path.c_str(), config_arg.c_str(), "--print-address", "--nofork", "--nopidfile",
                          nullptr};
    execv(daemon_path.c_str(), const_cast<char **>(argv));
    // Reached only when execv() fails. The child's exit then closes the pipe, and read_line()
    // returns false without waiting out its time.
    return 127;
  });
  close(out[1]);
  std::string line;
  bool ok = pid_ > 0 && read_line(out[0], 20000, &line);
  // Kept open while the daemon runs, since writing to a pipe without a reader would raise SIGPIPE
  // in it.
  out_fd_ = out[0];
  if (!ok || line.empty()) {
    ADD_FAILURE() << "kest-daemon printed no address: " << line;
    stop();
    return false;
  }
  address_ = line;
  return true;
}

void TestDaemon::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    wait_child(pid_, 10000, &status);
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

}  // namespace kest_test
