#include "tests/support/check-capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kest/foundation/diagnostics.h"
#include "tests/support/child-process.h"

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
  // Stays -1 when wait_child() stores no status, as after a timeout.
  int status = -1;
  std::string out = output_of_child(
      2,
      [&] {
        if (fatal_warnings != nullptr)
          setenv("KEST_FATAL_WARNINGS", fatal_warnings, 1);
        else
          unsetenv("KEST_FATAL_WARNINGS");
        _kest_warn_reset_for_testing();
        fn();
        // The child leaves through _exit(), which does not flush stdio, so buffered text would be
        // lost.
        fflush(stderr);
        return 0;
      },
      &status);
  if (err != nullptr)
    *err = out;
  return status;
}

}  // namespace kest_test
