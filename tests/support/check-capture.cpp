#include "tests/support/check-capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kest/diagnostics.h"

namespace kest_test {

std::string capture_stderr(const std::function<void()> &fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

std::string check_failure_text(const std::string &condition) {
  return "arguments to unknown function() were incorrect, assertion \"" + condition + "\" failed in file ";
}

int run_in_child(const char *fatal_warnings, const std::function<void()> &fn, std::string *err) {
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    if (fatal_warnings != nullptr)
      setenv("KEST_FATAL_WARNINGS", fatal_warnings, 1);
    else
      unsetenv("KEST_FATAL_WARNINGS");
    _kest_warn_reset_for_testing();
    fn();
    fflush(stderr);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (err != nullptr)
    *err = out;
  return status;
}

}  // namespace kest_test
