/*
 * Runs programs in forked children and hands back their output and exit status. A foreground run
 * sends the output to two temporary files and reads them after the wait; a background run uses
 * named files, so the test can read them while the tool still writes. Both reach exec_tool in the
 * child, which replaces the process or returns 126. For a background tool, start comes first, then
 * out, err or wait_for_output, and finish or the destructor waits for the child.
 */
#include "tests/support/tool-process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/child-process.h"

namespace kest_test {

namespace {

const char *const kClearedVariables[] = {
    "KEST_SESSION_BUS_ADDRESS", "KEST_SYSTEM_BUS_ADDRESS",  "KEST_STARTER_ADDRESS",
    "KEST_STARTER_BUS_TYPE",    "KEST_ACTIVATION_ADDRESS", "KEST_ACTIVATION_BUS_TYPE",
    "DISPLAY",
};

// In the child: sets up the environment and the output, then runs the
// program; returns only when exec failed.
int exec_tool(const std::string &program, const std::string &argv0, const std::vector<std::string> &args,
              const EnvChanges &env, int out_fd, int err_fd) {
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0)
    dup2(null_fd, 0);
  // Cleared before env is applied, so a test can still set one of these itself; for a name listed
  // twice in env the last entry wins.
  for (const char *name : kClearedVariables)
    unsetenv(name);
  for (const auto &[name, value] : env) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  // The pointers borrow the caller's strings, and execv finds the end of the list by the null
  // entry.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(argv0.c_str()));
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  // Descriptor 2 is already redirected, so this text ends up in the captured error output.
  fprintf(stderr, "exec %s: %s\n", program.c_str(), strerror(errno));
  return 126;
}

std::string read_or_empty(const std::string &path) {
  std::string text;
  read_file(path, &text);
  return text;
}

}  // namespace

std::string contents_of(FILE *f) {
  std::string text;
  fflush(f);
  // A forked child shares the file offset, so its writes have moved it and reading must restart at
  // zero.
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    text.append(buf, n);
  return text;
}

ToolRun run_captured(const std::function<int()> &child, int timeout_ms) {
  ToolRun r;
  FILE *out = tmpfile();
  FILE *err = tmpfile();
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "tmpfile: " << strerror(errno);
    if (out != nullptr)
      fclose(out);
    if (err != nullptr)
      fclose(err);
    return r;
  }
  pid_t pid = fork_child([&] {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    return child();
  });
  int status = 0;
  // A failed fork skips the wait and leaves finished false. Death by a signal leaves exit_status
  // at -1.
  r.finished = pid > 0 && wait_child(pid, timeout_ms, &status);
  if (r.finished && WIFEXITED(status))
    r.exit_status = WEXITSTATUS(status);
  r.out = contents_of(out);
  r.err = contents_of(err);
  fclose(out);
  fclose(err);
  return r;
}

ToolRun run_tool(const std::string &program, const std::string &argv0, const std::vector<std::string> &args,
                 const EnvChanges &env, int timeout_ms) {
  // run_captured has already redirected descriptors 1 and 2, so duplicating them onto themselves
  // changes nothing.
  return run_captured([&] { return exec_tool(program, argv0, args, env, 1, 2); }, timeout_ms);
}

BackgroundTool::~BackgroundTool() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    wait_child(pid_, 10000, &status);
  }
}

bool BackgroundTool::start(const std::string &dir, const std::string &program, const std::string &argv0,
                           const std::vector<std::string> &args, const EnvChanges &env) {
  static int serial = 0;
  // The pid separates concurrent test processes and the serial separates tools within one, as in
  // tool-812-0.out.
  std::string base = dir + "/tool-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  out_path_ = base + ".out";
  err_path_ = base + ".err";
  int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out_fd < 0 || err_fd < 0) {
    ADD_FAILURE() << "cannot create output files in " << dir;
    if (out_fd >= 0)
      close(out_fd);
    if (err_fd >= 0)
      close(err_fd);
    return false;
  }
  pid_ = fork_child([&] { return exec_tool(program, argv0, args, env, out_fd, err_fd); });
  close(out_fd);
  close(err_fd);
  return pid_ > 0;
}

std::string BackgroundTool::out() const { return read_or_empty(out_path_); }
std::string BackgroundTool::err() const { return read_or_empty(err_path_); }

bool BackgroundTool::wait_for_output(const std::function<bool(const std::string &)> &done, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The output is tested before the clock, so even a zero timeout checks once.
  while (!done(out())) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ToolRun BackgroundTool::finish(int timeout_ms) {
  ToolRun r;
  if (pid_ <= 0)
    return r;
  int status = 0;
  r.finished = wait_child(pid_, timeout_ms, &status);
  // Forgetting the pid keeps the destructor from signalling a number the system may have given to
  // another process.
  pid_ = -1;
  if (r.finished && WIFEXITED(status))
    r.exit_status = WEXITSTATUS(status);
  r.out = out();
  r.err = err();
  return r;
}

}  // namespace kest_test
