// Running the built tools as processes: in the foreground with a bound on
// their run time, or in the background while the test does other work.
// The children start with none of the bus variables of the test's own
// environment (and no DISPLAY), so only what a test sets reaches them.
#ifndef KEST_TESTS_SUPPORT_TOOL_PROCESS_H
#define KEST_TESTS_SUPPORT_TOOL_PROCESS_H

#include <stdio.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kest_test {

// Variables to set in the child (a null value unsets).
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ToolRun {
  bool finished = false;  // false: killed after the time bound
  int exit_status = -1;   // -1 unless it exited normally
  std::string out;
  std::string err;
};

// All that `f` holds, read from its start.
std::string contents_of(FILE *f);

// Runs `child` in a forked process whose standard output and error go to
// temporary files, waits at most timeout_ms (killing it after that) and
// returns what it wrote; what `child` returns is its exit status.
ToolRun run_captured(const std::function<int()> &child, int timeout_ms);

// Runs program as argv0 with args and waits at most timeout_ms.
ToolRun run_tool(const std::string &program, const std::string &argv0, const std::vector<std::string> &args,
                 const EnvChanges &env = {}, int timeout_ms = 20000);

// A tool running in the background, its output going to files in `dir`.
class BackgroundTool {
 public:
  BackgroundTool() = default;
  BackgroundTool(const BackgroundTool &) = delete;
  BackgroundTool &operator=(const BackgroundTool &) = delete;
  // Kills the tool by its pid if it still runs.
  ~BackgroundTool();

  bool start(const std::string &dir, const std::string &program, const std::string &argv0,
             const std::vector<std::string> &args, const EnvChanges &env = {});
  std::string out() const;
  std::string err() const;
  // Waits at most timeout_ms until done(out()) holds.
  bool wait_for_output(const std::function<bool(const std::string &)> &done, int timeout_ms = 10000) const;
  // Waits at most timeout_ms for the tool to end (killing it otherwise).
  ToolRun finish(int timeout_ms = 10000);

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
};

}  // namespace kest_test

#endif
