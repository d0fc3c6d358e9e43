// Helpers for tests of argument checks and warnings.
#ifndef KEST_TESTS_SUPPORT_CHECK_CAPTURE_H
#define KEST_TESTS_SUPPORT_CHECK_CAPTURE_H

#include <functional>
#include <string>

namespace kest_test {

// Runs fn with standard error captured and returns what it wrote.  Check
// failures must be non-fatal (the suite runs with KEST_FATAL_WARNINGS=0).
std::string capture_stderr(const std::function<void()> &fn);

// The text a failed check of `condition` in `file` reports, without the
// "process N: " prefix and the line number: use it with HasSubstr.
std::string check_failure_text(const std::string &condition);

// Runs fn in a forked child with the given KEST_FATAL_WARNINGS value
// (null: unset) and returns the child's wait status (-1 when it could not
// be run or was killed after 10 s).  Its standard error is returned
// through *err when err is not null.
int run_in_child(const char *fatal_warnings, const std::function<void()> &fn, std::string *err = nullptr);

}  // namespace kest_test

#endif
