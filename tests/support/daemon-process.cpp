#include "tests/support/daemon-process.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/child-process.h"

namespace kest_test {

namespace {

long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string allow_all_policy() {
  return "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n";
}

// All parts are pasted in unescaped, so extra and policy must be complete XML elements, and
// addresses must already be escaped where XML needs it.
std::string bus_config_text(const std::vector<std::string> &listen, const std::string &extra,
                            const std::string &policy) {
  std::string text = "<busconfig>\n  <type>session</type>\n";
  for (const auto &address : listen)
    text += "  <listen>" + address + "</listen>\n";
  text += extra;
  text += policy;
  text += "</busconfig>\n";
  return text;
}

// Reads one byte at a time so that nothing after the newline is consumed and a later call can go
// on from there. The newline is not stored; on failure *line holds what came before.
bool read_line(int fd, std::string *line, int timeout_ms) {
  line->clear();
  long deadline = now_ms() + timeout_ms;
  for (;;) {
    long left = deadline - now_ms();
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
      return false;
    char c;
    if (read(fd, &c, 1) != 1)
      return false;
    if (c == '\n')
      return true;
    *line += c;
  }
}

// Killing comes first because drain() ends only when the write side of standard error is closed.
// The join must follow, as destroying a joinable std::thread terminates the program.
DaemonProcess::~DaemonProcess() {
  if (pid_ > 0)
    stop(SIGKILL);
  if (drainer_.joinable())
    drainer_.join();
  for (int fd : {out, address_fd, pid_fd})
    if (fd >= 0)
      close(fd);
}

// Runs on drainer_ and owns fd. Constant reading keeps the daemon from blocking on a full pipe.
// The lock is taken only after read() returns, so waiting for data never holds up err_text().
void DaemonProcess::drain(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      err_ended_ = true;
      changed_.notify_all();
      break;
    }
    err_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

bool DaemonProcess::start(std::vector<std::string> args, const std::vector<std::string> &env) {
  int out_pipe[2], err_pipe[2], addr_pipe[2] = {-1, -1}, pid_pipe[2] = {-1, -1};
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return false;
  }
  for (auto &arg : args) {
    for (auto [marker, fds] : {std::pair{"@ADDRESS_FD@", addr_pipe}, std::pair{"@PID_FD@", pid_pipe}}) {
      size_t at = arg.find(marker);
      if (at == std::string::npos)
        continue;
      if (fds[0] < 0 && pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return false;
      }
      arg.replace(at, strlen(marker), std::to_string(fds[1]));
    }
  }
  const char *daemon = program_.c_str();
  pid_ = fork_child([&]() {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0)
      return 126;
    for (const auto &entry : env)
      putenv(const_cast<char *>(entry.c_str()));
    // Not root: the limits cannot be raised anyway.
    if (drop_resource_capability_)
      prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0);
    for (const auto &[resource, value] : child_limits_) {
      rlimit limit = {static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (setrlimit(static_cast<__rlimit_resource_t>(resource), &limit) != 0)
        return 126;
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(daemon));
    for (auto &arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(daemon, argv.data());
    return 127;
  });
  close(out_pipe[1]);
  close(err_pipe[1]);
  out = out_pipe[0];
  if (addr_pipe[0] >= 0) {
    close(addr_pipe[1]);
    address_fd = addr_pipe[0];
  }
  if (pid_pipe[0] >= 0) {
    close(pid_pipe[1]);
    pid_fd = pid_pipe[0];
  }
  drainer_ = std::thread([this, fd = err_pipe[0]] { drain(fd); });
  if (pid_ <= 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return false;
  }
  return true;
}

bool DaemonProcess::start_bus(const std::string &dir, const std::string &config,
                              const std::vector<std::string> &more_args, const std::vector<std::string> &env) {
  config_path_ = dir + "/bus.conf";
  if (!write_file(config_path_, config)) {
    ADD_FAILURE() << "cannot write " << config_path_;
    return false;
  }
  // --nofork keeps the bus in the process that pid_ names, the one stop() signals.
  std::vector<std::string> args = {"--config-file=" + config_path_, "--print-address", "--nofork", "--nopidfile"};
  args.insert(args.end(), more_args.begin(), more_args.end());
  if (!start(args, env))
    return false;
  std::string line;
  if (!read_line(out, &line) || line.empty()) {
    // Gives the daemon up to 2 s to finish its error output before it is killed, so the failure
    // message can show the cause.
    ADD_FAILURE() << "kest-daemon printed no address; its errors: " << read_rest_of_err(2000);
    stop(SIGKILL);
    return false;
  }
  address_ = line;
  return true;
}

int DaemonProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0)
    return -1;
  int status = 0;
  bool ended = wait_child(pid_, timeout_ms, &status);
  // Cleared whatever the result, so a later stop() or the destructor cannot signal a pid the
  // system has reused.
  pid_ = -1;
  if (!ended)
    return -1;
  // Follows the shell's convention for signals: death by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int DaemonProcess::stop(int sig, int timeout_ms) {
  if (pid_ <= 0)
    return -1;
  kill(pid_, sig);
  return wait_exit(timeout_ms);
}

bool DaemonProcess::wait_for_err(const std::string &needle, size_t from, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The end of the output also ends the wait, as no more text can come; the second search tells a
  // match from that case. Passing an earlier err_text().size() as from limits the search to newer
  // output.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return err_.find(needle, from) != std::string::npos || err_ended_;
  }) && err_.find(needle, from) != std::string::npos;
}

std::string DaemonProcess::err_text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

std::string DaemonProcess::read_rest_of_err(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The result is ignored: on timeout the text collected so far is returned.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return err_ended_; });
  return err_;
}

}  // namespace kest_test
