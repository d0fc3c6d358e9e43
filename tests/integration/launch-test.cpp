// kest-launch run as a program: the command line, the output syntaxes, a
// program run with the bus address, the babysitter, and the publication on
// a real X server (Xvfb on a display it picks itself) and in the session
// file.
//
// The launcher under test is a copy that starts the stand-in daemon
// kest-test-fake-daemon, which logs its starts and ends in a temporary
// directory, and that reads its machine identifier from a file in the build
// tree.  This test process makes itself the subreaper of its descendants,
// so that the detached daemons and babysitters become its children: every
// one of them is ended by its pid and reaped when a test ends.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kest/platform/build-paths.h"
#include "kest/kest-address.h"
#include "kest/kest-bus.h"
#include "kest/kest-connection.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/kest-errors.h"
#include "kest/platform/machine-id.h"
#include "kest/transport/transport.h"
#include "tests/support/child-process.h"
#include "tests/support/tool-process.h"

// Last: its macros (None, Bool, ...) would clash with names above.
#include <X11/Xlib.h>

namespace {

using kest_test::contents_of;
using kest_test::TempDir;

const char kId[] = "0123456789abcdef0123456789abcdef";
const char kOtherId[] = "fedcba9876543210fedcba9876543210";
constexpr int kRunBoundMs = 20000;

std::string usage_text() {
  return "kest-launch [--version] [--help] [-h] [-?] [--sh-syntax] [-s] [--csh-syntax] [-c] [--auto-syntax]"
         " [--binary-syntax] [--close-stderr] [--exit-with-session] [--autolaunch=MACHINEID]"
         " [--autolaunch MACHINEID] [--config-file=FILENAME] [--config-file FILENAME] [--]"
         " [program [arguments ...]]\n";
}

std::string version_text() {
  return std::string("Kest Message Bus Launcher ") + KEST_PROJECT_VERSION +
         "\nCopyright (C) the Kest developers.\n"
         "This is free software; see the source for copying conditions (MIT licence).\n"
         "There is NO warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n";
}

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::string read_or_missing(const std::string &path) {
  std::string contents;
  return kest_test::read_file(path, &contents) ? contents : "<missing>";
}

bool program_exists(const char *name) {
  const char *path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
      return true;
  return false;
}

// Our children's pids, from /proc.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> pids;
  DIR *d = opendir("/proc");
  if (d == nullptr)
    return pids;
  pid_t self = getpid();
  while (struct dirent *e = readdir(d)) {
    char *end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0)
      continue;
    std::string stat = read_or_missing("/proc/" + std::string(e->d_name) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
      continue;
    char state;
    long ppid;
    if (sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      pids.push_back((pid_t)pid);
  }
  closedir(d);
  return pids;
}

// Whether every launcher process among our children holds a socket (its
// X connection), waiting for at most timeout_ms; a test that ends the
// display checks this first.  False on timeout.
bool babysitters_attached_to_x(int timeout_ms) {
  auto is_launcher = [](pid_t pid) {
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0)
      return false;
    exe[n] = '\0';
    std::string path(exe);
    return path == KEST_TEST_LAUNCH
#ifdef KEST_TEST_LAUNCH_REAL_DAEMON
           || path == KEST_TEST_LAUNCH_REAL_DAEMON
#endif
        ;
  };
  auto holds_socket = [](pid_t pid) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == nullptr)
      return true;  // gone: nothing to wait for
    bool found = false;
    while (struct dirent *e = readdir(d)) {
      char target[256];
      ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, (size_t)n).rfind("socket:", 0) == 0)
        found = true;
    }
    closedir(d);
    return found;
  };
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    bool all = true;
    for (pid_t pid : children_of_this_process())
      if (is_launcher(pid) && !holds_socket(pid))
        all = false;
    if (all)
      return true;
    if (now_ms() >= deadline)
      return false;
    usleep(20000);
  }
}

// Waits up to timeout_ms for a child to end, without killing it.
bool child_ends_within(pid_t pid, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD))
      return true;
    if (now_ms() >= deadline)
      return false;
    usleep(20000);
  }
}

bool still_running(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// Polls `done` every 20 ms for at most timeout_ms.
template <typename F>
bool eventually(F done, int timeout_ms = 10000) {
  int64_t deadline = now_ms() + timeout_ms;
  while (!done()) {
    if (now_ms() >= deadline)
      return false;
    usleep(20000);
  }
  return true;
}

// An X server of its own, on a display number it chooses itself.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (pipe(fds) < 0)
      return;
    std::string log = dir_.file("xvfb.log");
    pid_ = kest_test::fork_child([&]() {
      close(fds[0]);
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null_fd = open("/dev/null", O_RDONLY);
      if (err < 0 || null_fd < 0)
        return 125;
      dup2(null_fd, 0);
      dup2(err, 1);
      dup2(err, 2);
      std::string fd_text = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-nolisten", "tcp", "-screen", "0", "64x64x8",
             (char *)nullptr);
      return 126;
    });
    close(fds[1]);
    std::string number;
    int64_t deadline = now_ms() + 15000;
    while (number.find('\n') == std::string::npos && now_ms() < deadline) {
      struct pollfd p = {fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0)
        continue;
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0)
        break;
      number.append(buf, (size_t)n);
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      stop();
      return;
    }
    number_ = number.substr(0, number.find('\n'));
  }
  ~XServer() { stop(); }

  bool running() const { return pid_ > 0 && !number_.empty(); }
  pid_t pid() const { return pid_; }
  std::string display() const { return ":" + number_; }
  const std::string &number() const { return number_; }
  std::string log() const { return read_or_missing(dir_.file("xvfb.log")); }

  void stop() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    int status;
    kest_test::wait_child(pid_, 10000, &status);
    pid_ = -1;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string number_;
};

using ProgramRun = kest_test::ToolRun;

struct Env {
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
};

struct DaemonRecord {
  pid_t pid = 0;
  std::string address;
  std::vector<std::string> args;  // those it was started with
  std::string end;                // "" while running
};

class LaunchTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << strerror(errno);
    ASSERT_EQ(mkdir(home_.file("home").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(home_.file("bus").c_str(), 0700), 0);
    remove_machine_id_file();
  }

  void TearDown() override {
    // Daemons first, so that babysitters have nothing left to kill; then
    // every other descendant that came to us.
    for (const DaemonRecord &d : daemons())
      if (d.pid > 0 && still_running(d.pid)) {
        kill(d.pid, SIGKILL);
        child_ends_within(d.pid, 5000);
      }
    end_strays();
    remove_machine_id_file();
  }

  // Ends every descendant that came to us, except those in keep_.
  void end_strays() {
    for (int round = 0; round < 3; ++round)
      for (pid_t pid : children_of_this_process()) {
        if (std::find(keep_.begin(), keep_.end(), pid) != keep_.end())
          continue;
        kill(pid, SIGKILL);
        child_ends_within(pid, 5000);
      }
  }

  // Both machine identifier files of the launcher under test.
  static void remove_machine_id_file() {
    unlink(KEST_TEST_LAUNCH_MACHINE_ID_FILE);
    unlink(KEST_TEST_LAUNCH_SYSTEM_MACHINE_ID_FILE);
  }
  static void write_machine_id_file(const std::string &contents) {
    ASSERT_TRUE(kest_test::write_file(KEST_TEST_LAUNCH_MACHINE_ID_FILE, contents));
  }
  static void write_system_machine_id_file(const std::string &contents) {
    ASSERT_TRUE(kest_test::write_file(KEST_TEST_LAUNCH_SYSTEM_MACHINE_ID_FILE, contents));
  }

  std::string home() const { return home_.file("home"); }
  std::string bus_dir() const { return home_.file("bus"); }

  // Puts the test's environment into place in a child about to exec.
  void apply_env(const Env &env) const {
    for (const char *name : {"DISPLAY", "KEST_VERBOSE", "KEST_DEBUG_OUTPUT", "SHELL", "KEST_SESSION_BUS_ADDRESS"})
      unsetenv(name);
    setenv("HOME", home().c_str(), 1);
    setenv("KEST_TEST_FAKE_DAEMON_DIR", bus_dir().c_str(), 1);
    for (const auto &kv : env.set)
      setenv(kv.first.c_str(), kv.second.c_str(), 1);
    for (const std::string &name : env.unset)
      unsetenv(name.c_str());
  }

  // Runs argv[0] (searched on PATH) with the test's environment; standard
  // input is stdin_fd, or /dev/null.
  ProgramRun run(const std::vector<std::string> &argv, const Env &env = {}, int stdin_fd = -1) {
    return kest_test::run_captured([&]() {
      apply_env(env);
      int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
      dup2(in, 0);
      std::vector<char *> args;
      for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      fprintf(stderr, "exec %s: %s\n", args[0], strerror(errno));
      return 126;
    }, kRunBoundMs);
  }

  ProgramRun launch(std::vector<std::string> args, const Env &env = {}, int stdin_fd = -1) {
    args.insert(args.begin(), KEST_TEST_LAUNCH);
    return run(args, env, stdin_fd);
  }

  // What the stand-in daemons logged, in order of their starts.
  std::vector<DaemonRecord> daemons() const {
    std::vector<DaemonRecord> records;
    std::stringstream log(read_or_missing(bus_dir() + "/log"));
    std::string line;
    std::vector<std::vector<std::string>> starts;
    while (std::getline(log, line)) {
      std::stringstream words(line);
      std::string kind, word;
      long pid = 0;
      words >> kind >> pid;
      std::vector<std::string> rest;
      while (words >> word)
        rest.push_back(word);
      if (kind == "start") {
        starts.push_back(rest);
      } else if (kind == "ready" && !rest.empty()) {
        DaemonRecord d;
        d.pid = (pid_t)pid;
        d.address = rest[0];
        if (!starts.empty())
          d.args = starts.back();
        records.push_back(d);
      } else if (kind == "end") {
        for (DaemonRecord &d : records)
          if (d.pid == pid) {
            d.end.clear();
            for (size_t i = 0; i < rest.size(); ++i)
              d.end += (i ? " " : "") + rest[i];
          }
      }
    }
    return records;
  }

  int starts() const {
    std::string log = read_or_missing(bus_dir() + "/log");
    int n = 0;
    for (size_t at = 0; (at = log.find("start ", at)) != std::string::npos; ++at)
      if (at == 0 || log[at - 1] == '\n')
        ++n;
    return n;
  }

  // The one daemon started so far.
  DaemonRecord only_daemon() const {
    std::vector<DaemonRecord> all = daemons();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? DaemonRecord{} : all[0];
  }

  TempDir home_;
  std::vector<pid_t> keep_;
};

// Substitutes $ADDR, $PID and $WID.
std::string expand(std::string text, const DaemonRecord &d, long wid = 0) {
  const std::pair<const char *, std::string> vars[] = {
      {"$ADDR", d.address}, {"$PID", std::to_string(d.pid)}, {"$WID", std::to_string(wid)}};
  for (const auto &v : vars)
    for (size_t at; (at = text.find(v.first)) != std::string::npos;)
      text.replace(at, strlen(v.first), v.second);
  return text;
}

std::string user_name() {
  struct passwd *pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// ---------------------------------------------------------------------
// The command line.

struct CommandLineCase {
  const char *name;
  std::vector<std::string> args;
  int exit_status;
  std::string out_prefix;
  std::string err;
};
void PrintTo(const CommandLineCase &c, std::ostream *os) { *os << c.name; }

class LaunchCommandLineTest : public LaunchTest, public testing::WithParamInterface<CommandLineCase> {};

// Command lines that end before any daemon is started.
TEST_P(LaunchCommandLineTest, EndsWithoutStartingADaemon) {
  const CommandLineCase &c = GetParam();
  ProgramRun r = launch(c.args);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, c.exit_status);
  EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix);
  if (c.out_prefix == usage_text() || c.out_prefix == version_text()) {
    EXPECT_EQ(r.out, c.out_prefix);
  }
  if (c.out_prefix.empty()) {
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(starts(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Options, LaunchCommandLineTest,
    testing::Values(
        CommandLineCase{"Help", {"--help"}, 0, usage_text(), ""},
        CommandLineCase{"ShortHelp", {"-h"}, 0, usage_text(), ""},
        CommandLineCase{"QuestionMark", {"-?"}, 0, usage_text(), ""},
        CommandLineCase{"HelpAfterOtherOptions", {"--sh-syntax", "--help", "--bogus"}, 0, usage_text(), ""},
        CommandLineCase{"Version", {"--version"}, 0, version_text(), ""},
        CommandLineCase{"UnknownOption", {"--bogus"}, 1, "", "Option `--bogus' is unknown.\n"},
        CommandLineCase{"UnknownShortOption", {"-x", "--help"}, 1, "", "Option `-x' is unknown.\n"},
        CommandLineCase{"AutolaunchWithoutValue", {"--autolaunch"}, 1, "",
                        "Option `--autolaunch' requires an argument.\n"},
        CommandLineCase{"ConfigFileWithoutValue", {"--config-file"}, 1, "",
                        "Option `--config-file' requires an argument.\n"},
        // An option right after them is that option, not the value.
        CommandLineCase{"SyntaxOptionIsNoValue", {"--autolaunch", "--sh-syntax"}, 1, "",
                        "Option `--sh-syntax' requires an argument.\n"},
        CommandLineCase{"ShortIdentifier", {"--autolaunch=0123456789abcdef0123456789abcde"}, 1, "",
                        "machine ID '0123456789abcdef0123456789abcde' looks like it's the wrong length, should be "
                        "32 hex digits"},
        CommandLineCase{"LongIdentifierAsNextArgument", {"--autolaunch", std::string(kId) + "0"}, 1, "",
                        "machine ID '" + std::string(kId) +
                            "0' looks like it's the wrong length, should be 32 hex digits"},
        CommandLineCase{"AutolaunchTwice", {"--autolaunch=" + std::string(kId), "--autolaunch", kOtherId}, 1, "",
                        "--autolaunch given twice\n"},
        CommandLineCase{"ConfigFileTwice", {"--config-file=/a.conf", "--config-file", "/b.conf"}, 1, "",
                        "--config-file given twice\n"},
        // No DISPLAY in the environment.
        CommandLineCase{"AutolaunchWithoutDisplay", {"--autolaunch", kId}, 1, "",
                        "Autolaunch error: X11 initialization failed.\n"}));

// The options the manual page lists: every word in bold starting with a
// dash on the tag lines of its OPTIONS section.
std::vector<std::string> manual_page_options() {
  std::string page;
  EXPECT_TRUE(kest_test::read_file(std::string(KEST_TEST_SOURCE_DIR) + "/man/kest-launch.1.in", &page));
  size_t start = page.find("\n.SH OPTIONS\n");
  size_t end = page.find("\n.SH ", start + 1);
  EXPECT_NE(start, std::string::npos);
  std::vector<std::string> options;
  std::istringstream lines(page.substr(start, end - start));
  bool tag = false;
  for (std::string line; std::getline(lines, line);) {
    bool is_tag = tag;
    tag = line == ".TP";
    if (!is_tag)
      continue;
    for (const char *escape : {"\\fR", "\\fP", "\\fI", "\\fB"})
      for (size_t at; (at = line.find(escape)) != std::string::npos;)
        line.erase(at, 3);
    for (size_t at; (at = line.find("\\-")) != std::string::npos;)
      line.erase(at, 1);
    std::istringstream words(line.substr(line.find(' ') + 1));
    for (std::string word; words >> word;) {
      word.erase(std::remove_if(word.begin(), word.end(), [](char ch) { return ch == '"' || ch == ','; }),
                 word.end());
      if (!word.empty() && word[0] == '-')
        options.push_back(word);
    }
  }
  return options;
}

TEST(LaunchUsageTest, NamesEveryOptionOfTheManualPage) {
  std::vector<std::string> options = manual_page_options();
  EXPECT_GE(options.size(), 14u);
  for (const std::string &option : options) {
    SCOPED_TRACE(option);
    EXPECT_NE(usage_text().find("[" + option), std::string::npos);
  }
}

// ---------------------------------------------------------------------
// Output without X: no DISPLAY and no machine identifier.

struct SyntaxCase {
  const char *name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string out;  // with $ADDR and $PID
};
void PrintTo(const SyntaxCase &c, std::ostream *os) { *os << c.name; }

class LaunchSyntaxTest : public LaunchTest, public testing::WithParamInterface<SyntaxCase> {};

const char kPlain[] = "KEST_SESSION_BUS_ADDRESS=$ADDR\nKEST_SESSION_BUS_PID=$PID\n";
const char kSh[] = "KEST_SESSION_BUS_ADDRESS='$ADDR';\nexport KEST_SESSION_BUS_ADDRESS;\nKEST_SESSION_BUS_PID=$PID;\n";
const char kCsh[] = "setenv KEST_SESSION_BUS_ADDRESS '$ADDR';\nset KEST_SESSION_BUS_PID=$PID;\n";

TEST_P(LaunchSyntaxTest, ReportsTheStartedDaemon) {
  const SyntaxCase &c = GetParam();
  ProgramRun r = launch(c.args, Env{c.env, {}});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  DaemonRecord d = only_daemon();
  ASSERT_GT(d.pid, 0);
  EXPECT_EQ(r.out, expand(c.out, d));
  // The daemon reports on two pipes and reads the session configuration.
  ASSERT_EQ(d.args.size(), 6u);
  EXPECT_EQ(d.args[0], "--fork");
  EXPECT_EQ(d.args[1], "--print-pid");
  EXPECT_EQ(d.args[3], "--print-address");
  EXPECT_NE(d.args[2], d.args[4]);
  EXPECT_EQ(d.args[5], "--session");
  EXPECT_TRUE(still_running(d.pid));
}

INSTANTIATE_TEST_SUITE_P(
    Syntaxes, LaunchSyntaxTest,
    testing::Values(SyntaxCase{"Plain", {}, {}, kPlain}, SyntaxCase{"Sh", {"--sh-syntax"}, {}, kSh},
                    SyntaxCase{"ShortSh", {"-s"}, {}, kSh}, SyntaxCase{"Csh", {"--csh-syntax"}, {}, kCsh},
                    SyntaxCase{"ShortCsh", {"-c"}, {}, kCsh},
                    SyntaxCase{"CshWinsOverSh", {"-s", "-c"}, {}, kCsh},
                    SyntaxCase{"AutoWithTcsh", {"--auto-syntax"}, {{"SHELL", "/bin/tcsh"}}, kCsh},
                    SyntaxCase{"AutoWithBash", {"--auto-syntax"}, {{"SHELL", "/bin/bash"}}, kSh},
                    SyntaxCase{"AutoWithoutShell", {"--auto-syntax"}, {}, kSh},
                    SyntaxCase{"AutoWithShortShell", {"--auto-syntax"}, {{"SHELL", "sh"}}, kSh}));

// The binary record is checked apart: its numbers are native integers.
// It wins over the other syntaxes.
TEST_F(LaunchTest, BinaryRecordHoldsAddressPidAndNoWindow) {
  ProgramRun r = launch({"--sh-syntax", "--binary-syntax", "--csh-syntax"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  DaemonRecord d = only_daemon();
  std::string expected = d.address + '\0';
  int32_t pid32 = (int32_t)d.pid;
  int64_t wid64 = 0;
  expected.append((const char *)&pid32, sizeof pid32);
  expected.append((const char *)&wid64, sizeof wid64);
  EXPECT_EQ(r.out, expected);
}

TEST_F(LaunchTest, ConfigFileReplacesTheSessionConfiguration) {
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--config-file=/some/bus.conf"},
                                               std::vector<std::string>{"--config-file", "/some/bus.conf"}}) {
    ProgramRun r = launch(args);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }
  std::vector<DaemonRecord> all = daemons();
  ASSERT_EQ(all.size(), 2u);
  for (const DaemonRecord &d : all) {
    ASSERT_EQ(d.args.size(), 7u);
    EXPECT_EQ(d.args[5], "--config-file");
    EXPECT_EQ(d.args[6], "/some/bus.conf");
  }
}

// The daemon's standard error is the caller's unless --close-stderr.
TEST_F(LaunchTest, CloseStderrHidesTheDaemonsMessages) {
  ProgramRun open_run = launch({});
  ProgramRun closed_run = launch({"--close-stderr"});
  ASSERT_TRUE(open_run.finished && closed_run.finished);
  EXPECT_EQ(open_run.exit_status, 0);
  EXPECT_EQ(closed_run.exit_status, 0);
  EXPECT_EQ(open_run.err, "kest-test-fake-daemon: starting\n");
  EXPECT_EQ(closed_run.err, "");
  EXPECT_EQ(starts(), 2);
}

TEST_F(LaunchTest, VerboseTracesCarryThePid) {
  ProgramRun r = launch({}, Env{{{"KEST_VERBOSE", "1"}}, {}});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0);
  // Every line but the daemon's own starts with a pid and ": ".
  std::stringstream lines(r.err);
  std::string line;
  int traced = 0;
  while (std::getline(lines, line)) {
    if (line == "kest-test-fake-daemon: starting")
      continue;
    size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    EXPECT_EQ(line.substr(0, colon).find_first_not_of("0123456789"), std::string::npos) << line;
    ++traced;
  }
  EXPECT_GT(traced, 3);
  EXPECT_EQ(launch({}).err.find(": ==="), std::string::npos);
}

// ---------------------------------------------------------------------
// Shells evaluate the output.

struct ShellCase {
  const char *name;
  std::string shell;
  std::string option;
  std::string script;  // LAUNCH is replaced by the launcher command
};
void PrintTo(const ShellCase &c, std::ostream *os) { *os << c.name; }

class LaunchShellTest : public LaunchTest, public testing::WithParamInterface<ShellCase> {};

// The variables are set in the shell, and the address is exported to its
// children.
TEST_P(LaunchShellTest, EvaluatedOutputSetsTheVariables) {
  const ShellCase &c = GetParam();
  if (!program_exists(c.shell.c_str()))
    GTEST_SKIP() << c.shell << " is not installed";
  std::string script = c.script;
  script.replace(script.find("LAUNCH"), 6, std::string(KEST_TEST_LAUNCH) + " " + c.option);
  ProgramRun r = run({c.shell, c.shell == "tcsh" ? "-fc" : "-c", script});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  DaemonRecord d = only_daemon();
  EXPECT_EQ(r.out, expand("address=$ADDR pid=$PID\nexported=$ADDR\n", d));
}

INSTANTIATE_TEST_SUITE_P(
    Shells, LaunchShellTest,
    testing::Values(
        ShellCase{"Sh", "sh", "--sh-syntax",
                  "eval \"$(LAUNCH)\" && echo \"address=$KEST_SESSION_BUS_ADDRESS pid=$KEST_SESSION_BUS_PID\" && "
                  "sh -c 'echo \"exported=$KEST_SESSION_BUS_ADDRESS\"'"},
        ShellCase{"Tcsh", "tcsh", "--csh-syntax",
                  "eval `LAUNCH` && echo \"address=$KEST_SESSION_BUS_ADDRESS pid=$KEST_SESSION_BUS_PID\" && "
                  "sh -c 'echo \"exported=$KEST_SESSION_BUS_ADDRESS\"'"},
        ShellCase{"TcshAuto", "tcsh", "--auto-syntax",
                  "setenv SHELL /bin/tcsh; eval `LAUNCH` && echo \"address=$KEST_SESSION_BUS_ADDRESS "
                  "pid=$KEST_SESSION_BUS_PID\" && sh -c 'echo \"exported=$KEST_SESSION_BUS_ADDRESS\"'"}));

// ---------------------------------------------------------------------
// A program run in the launcher's place.

TEST_F(LaunchTest, ProgramRunsWithTheAddressAndItsArguments) {
  // A name beginning with "-" is taken as the program after "--".
  TempDir bin;
  std::string script = "#!/bin/sh\necho \"address=$KEST_SESSION_BUS_ADDRESS\"\necho \"args=$*\"\n";
  for (const char *name : {"-probe", "probe"}) {
    ASSERT_TRUE(kest_test::write_file(bin.file(name), script));
    ASSERT_EQ(chmod(bin.file(name).c_str(), 0755), 0);
  }
  Env env{{{"PATH", bin.path() + ":/usr/bin:/bin"}}, {}};
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--", "-probe", "a", "--sh-syntax"}, "address=$ADDR\nargs=a --sh-syntax\n"},
      {{"--sh-syntax", "probe", "--bogus", "b c"}, "address=$ADDR\nargs=--bogus b c\n"},
      {{"--", "probe"}, "address=$ADDR\nargs=\n"},
  };
  for (const auto &c : cases) {
    size_t before = daemons().size();
    ProgramRun r = launch(c.args, env);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<DaemonRecord> all = daemons();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(r.out, expand(c.out, all.back())) << c.args[1];
  }
}

TEST_F(LaunchTest, ProgramThatCannotRunFails) {
  ProgramRun r = launch({"--", "kest-no-such-program-here"}, Env{{{"PATH", "/nonexistent"}}, {}});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Couldn't exec kest-no-such-program-here: No such file or directory\n"), std::string::npos)
      << r.err;
}

// A lone "--" names no program: the variables are printed.
TEST_F(LaunchTest, TrailingDoubleDashPrints) {
  ProgramRun r = launch({"--sh-syntax", "--"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, expand(kSh, only_daemon()));
}

// ---------------------------------------------------------------------
// The babysitter without X.

// Neither terminal nor display: the babysitter says so and leaves the bus
// alone, while the launcher still reports it.
TEST_F(LaunchTest, ExitWithSessionWithoutTerminalOrDisplay) {
  // The babysitter writes after the launcher has gone, so its standard
  // error is a file that this test keeps open.
  FILE *out = tmpfile();
  FILE *err = tmpfile();
  ASSERT_TRUE(out != nullptr && err != nullptr);
  pid_t pid = kest_test::fork_child([&]() {
    apply_env(Env{{{"KEST_DEBUG_OUTPUT", "1"}}, {}});
    dup2(open("/dev/null", O_RDONLY), 0);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    execl(KEST_TEST_LAUNCH, KEST_TEST_LAUNCH, "--exit-with-session", (char *)nullptr);
    return 126;
  });
  int status = 0;
  ASSERT_TRUE(kest_test::wait_child(pid, kRunBoundMs, &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  DaemonRecord d = only_daemon();
  EXPECT_EQ(contents_of(out), expand(kPlain, d));
  const char kMessage[] =
      "No terminal on standard input and no X display; cannot attach message bus to session lifetime\n";
  EXPECT_TRUE(eventually([&]() {
    return contents_of(err) == std::string("kest-test-fake-daemon: starting\n") + kMessage;
  })) << contents_of(err);
  fclose(out);
  fclose(err);
  EXPECT_TRUE(still_running(d.pid));
}

// With a terminal on standard input, its end is the end of the session;
// so are the hang-up, interrupt and terminate signals to the babysitter.
TEST_F(LaunchTest, ExitWithSessionEndsTheBusWithTheTerminal) {
  struct {
    const char *name;
    int signo;  // 0: the terminal closes
  } cases[] = {{"TerminalCloses", 0}, {"Hangup", SIGHUP}, {"Interrupt", SIGINT}, {"Terminate", SIGTERM}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // Only this process may hold the terminal's master side.
    ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    size_t before = daemons().size();
    ProgramRun r = launch({"--exit-with-session", "--sh-syntax"}, {}, slave);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<DaemonRecord> all = daemons();
    ASSERT_EQ(all.size(), before + 1);
    DaemonRecord d = all.back();
    EXPECT_EQ(r.out, expand(kSh, d));

    // Typing does not end it.  Once the babysitter has read the line, it
    // watches the terminal with its signal handlers in place.
    ASSERT_EQ(write(master, "hello\n", 6), 6);
    EXPECT_TRUE(eventually([&]() {
      int pending = -1;
      return ioctl(slave, FIONREAD, &pending) == 0 && pending == 0;
    }));
    EXPECT_TRUE(still_running(d.pid));

    if (c.signo == 0) {
      close(master);
    } else {
      pid_t babysitter = -1;
      for (pid_t pid : children_of_this_process()) {
        std::string cmdline = read_or_missing("/proc/" + std::to_string(pid) + "/cmdline");
        if (pid != d.pid && cmdline.rfind(KEST_TEST_LAUNCH, 0) == 0)
          babysitter = pid;
      }
      ASSERT_GT(babysitter, 0);
      kill(babysitter, c.signo);
    }
    EXPECT_TRUE(child_ends_within(d.pid, 10000));
    EXPECT_TRUE(eventually([&]() { return daemons()[before].end == "signal 15"; }))
        << read_or_missing(bus_dir() + "/log");
    if (c.signo != 0)
      close(master);
    close(slave);
    end_strays();
  }
}

// ---------------------------------------------------------------------
// On a real X server.

class LaunchX11Test : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    if (!program_exists("Xvfb") || !program_exists("xprop"))
      GTEST_SKIP() << "Xvfb or xprop is not installed";
    x_ = std::make_unique<XServer>();
    ASSERT_TRUE(x_->running()) << x_->log();
    keep_.push_back(x_->pid());
  }
  void TearDown() override {
    if (x_)
      x_->stop();
    LaunchTest::TearDown();
  }

  Env with_display(std::map<std::string, std::string> more = {}) const {
    more["DISPLAY"] = x_->display();
    return Env{more, {}};
  }

  std::string session_file(const std::string &id, const std::string &display_part) const {
    return home() + "/.kest/session-bus/" + id + "-" + display_part;
  }

  static std::string session_file_text(const std::string &id, const std::string &display, const DaemonRecord &d,
                                       long wid) {
    return "# This file allows processes on the machine with id " + id +
           " using \n"
           "# display " +
           display +
           " to find the Kest session bus with the below address.\n"
           "# If the KEST_SESSION_BUS_ADDRESS environment variable is set, it will\n"
           "# be used rather than this file.\n"
           "# See \"man kest-launch\" for more details.\n" +
           expand("KEST_SESSION_BUS_ADDRESS=$ADDR\nKEST_SESSION_BUS_PID=$PID\nKEST_SESSION_BUS_WINDOWID=$WID\n", d,
                  wid);
  }

  // The owner of the bus selection for this user and `id`, asked over a
  // connection of our own.
  long selection_owner(const std::string &id) const {
    Display *dpy = XOpenDisplay(x_->display().c_str());
    if (dpy == nullptr)
      return -1;
    std::string name = "_KEST_SESSION_BUS_SELECTION_" + user_name() + "_" + id;
    Window owner = XGetSelectionOwner(dpy, XInternAtom(dpy, name.c_str(), False));
    XCloseDisplay(dpy);
    return (long)owner;
  }

  struct Binary {
    bool ok = false;
    std::string address;
    int32_t pid = 0;
    int64_t wid = 0;
  };
  static Binary parse_binary(const std::string &out) {
    Binary b;
    size_t nul = out.find('\0');
    if (nul == std::string::npos || out.size() != nul + 1 + 4 + 8)
      return b;
    b.address = out.substr(0, nul);
    memcpy(&b.pid, out.data() + nul + 1, 4);
    memcpy(&b.wid, out.data() + nul + 5, 8);
    b.ok = true;
    return b;
  }

  std::unique_ptr<XServer> x_;
};

// The main autolaunch story: the first launcher starts and publishes a bus,
// a second one finds it and starts nothing, and the bus ends with the X
// server.
TEST_F(LaunchX11Test, AutolaunchPublishesReusesAndEndsWithTheDisplay) {
  ProgramRun first = launch({"--autolaunch", kId, "--binary-syntax", "--close-stderr"}, with_display());
  ASSERT_TRUE(first.finished);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  DaemonRecord d = only_daemon();
  Binary b = parse_binary(first.out);
  ASSERT_TRUE(b.ok) << first.out;
  EXPECT_EQ(b.address, d.address);
  EXPECT_EQ(b.pid, d.pid);
  EXPECT_NE(b.wid, 0);

  // The selection owner carries both properties.
  EXPECT_EQ(selection_owner(kId), (long)b.wid);
  EXPECT_EQ(selection_owner(kOtherId), 0L);
  ProgramRun props = run({"xprop", "-display", x_->display(), "-id", std::to_string(b.wid), "_KEST_SESSION_BUS_ADDRESS",
                   "_KEST_SESSION_BUS_PID"});
  ASSERT_TRUE(props.finished);
  EXPECT_EQ(props.exit_status, 0) << props.err;
  EXPECT_EQ(props.out, expand("_KEST_SESSION_BUS_ADDRESS(STRING) = \"$ADDR\"\n_KEST_SESSION_BUS_PID(CARDINAL) = $PID\n", d));

  // The session file, in directories only the user may enter.
  EXPECT_EQ(read_or_missing(session_file(kId, x_->number())), session_file_text(kId, x_->display(), d, (long)b.wid));
  for (const char *sub : {"/.kest", "/.kest/session-bus"}) {
    struct stat sb;
    ASSERT_EQ(stat((home() + sub).c_str(), &sb), 0) << sub;
    EXPECT_EQ(sb.st_mode & 0777, 0700u) << sub;
  }

  // A second autolaunch reports the published bus and starts no daemon.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--autolaunch=" + std::string(kId)},
        std::vector<std::string>{"--autolaunch", kId, "--sh-syntax"}}) {
    ProgramRun again = launch(args, with_display());
    ASSERT_TRUE(again.finished);
    EXPECT_EQ(again.exit_status, 0) << again.err;
    std::string expected = args.size() == 1 ? std::string(kPlain) + "KEST_SESSION_BUS_WINDOWID=$WID\n"
                                            : std::string(kSh) + "KEST_SESSION_BUS_WINDOWID=$WID;\n";
    EXPECT_EQ(again.out, expand(expected, d, (long)b.wid));
  }
  EXPECT_EQ(starts(), 1);

  // Another machine identifier is another bus.
  ProgramRun other = launch({"--autolaunch", kOtherId}, with_display());
  ASSERT_TRUE(other.finished);
  EXPECT_EQ(other.exit_status, 0) << other.err;
  ASSERT_EQ(daemons().size(), 2u);
  DaemonRecord d2 = daemons()[1];
  EXPECT_NE(d2.address, d.address);

  // Both babysitters end their buses when the display goes away.
  EXPECT_TRUE(still_running(d.pid));
  EXPECT_TRUE(babysitters_attached_to_x(10000));
  x_->stop();
  EXPECT_TRUE(child_ends_within(d.pid, 15000));
  EXPECT_TRUE(child_ends_within(d2.pid, 15000));
  std::vector<DaemonRecord> all = daemons();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].end, "signal 15");
  EXPECT_EQ(all[1].end, "signal 15");
}

// The babysitter is attached to the display by the time the launcher
// reports, so a display that ends right after the report still ends the
// bus.  Without a machine identifier the launcher itself does not use X;
// while the X server is held still, the babysitter cannot finish
// connecting, so the report must wait for the server to go on.
TEST_F(LaunchX11Test, DisplayEndingRightAfterTheReportEndsTheBus) {
  ASSERT_EQ(kill(x_->pid(), SIGSTOP), 0);
  std::atomic<int64_t> resumed_at{0};
  std::thread resume([&]() {
    usleep(500 * 1000);
    resumed_at = now_ms();
    kill(x_->pid(), SIGCONT);
  });
  ProgramRun r = launch({"--exit-with-session"}, with_display());
  int64_t reported_at = now_ms();
  resume.join();
  ASSERT_TRUE(r.finished);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_GE(reported_at, resumed_at.load()) << "reported before the babysitter was connected to the display";
  DaemonRecord d = only_daemon();
  EXPECT_EQ(r.out, expand(kPlain, d));

  x_->stop();
  EXPECT_TRUE(child_ends_within(d.pid, 15000));
  EXPECT_TRUE(eventually([&]() { return daemons()[0].end == "signal 15"; })) << read_or_missing(bus_dir() + "/log");
}

// The display part of the session file's name.
TEST_F(LaunchX11Test, SessionFileNameFollowsTheDisplay) {
  struct {
    std::string display;
    std::string part;
  } cases[] = {
      {x_->display(), x_->number()},
      {x_->display() + ".0", x_->number()},
      {"unix" + x_->display() + ".0", "unix_" + x_->number()},
  };
  const char *ids[] = {"00000000000000000000000000000001", "00000000000000000000000000000002",
                       "00000000000000000000000000000003"};
  for (size_t i = 0; i < 3; ++i) {
    ProgramRun r = launch({"--autolaunch", ids[i]}, Env{{{"DISPLAY", cases[i].display}}, {}});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<DaemonRecord> all = daemons();
    ASSERT_EQ(all.size(), i + 1);
    long wid = selection_owner(ids[i]);
    EXPECT_EQ(read_or_missing(session_file(ids[i], cases[i].part)),
              session_file_text(ids[i], cases[i].display, all.back(), wid))
        << cases[i].display;
  }
}

// Without --autolaunch the identifier is read as the library reads it:
// from Kest's own file, or else the system's, under the same rules, and in
// the same text form as the library's autolaunch passes it; without a
// usable one, X is not used at all.
TEST_F(LaunchX11Test, MachineIdentifierFileDecidesThePublication) {
  std::string upper = kId;
  for (char &ch : upper)
    ch = (char)toupper((unsigned char)ch);
  struct {
    const char *name;
    std::string contents;         // "" for no file
    std::string system_contents;  // "" for no file
    bool published;
  } cases[] = {
      {"Plain", std::string(kId) + "\n", "", true},
      {"TrailingBlanks", std::string(kId) + " \t \n", "", true},
      {"LeadingBlankLine", "\n " + std::string(kId) + "\n", "", true},
      {"UpperCaseDigits", upper + "\n", "", true},
      {"OwnFileWinsOverTheSystemFile", std::string(kId) + "\n", std::string(kOtherId) + "\n", true},
      {"OnlyTheSystemFile", "", std::string(kId) + "\n", true},
      {"BadOwnFileFallsBackToTheSystemFile", "garbage\n", std::string(kId) + "\n", true},
      {"Missing", "", "", false},
      {"TooShort", std::string(kId).substr(1) + "\n", "", false},
      {"TooLong", std::string(kId) + "0\n", "", false},
      {"NotHexadecimal", std::string(32, 'g') + "\n", "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    remove_machine_id_file();
    if (!c.contents.empty())
      write_machine_id_file(c.contents);
    if (!c.system_contents.empty())
      write_system_machine_id_file(c.system_contents);
    // The bus of each case stays published while its babysitter runs.
    ProgramRun r = launch({"--exit-with-session"}, with_display());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    DaemonRecord d = daemons().back();
    long wid = c.published ? selection_owner(kId) : 0;
    EXPECT_EQ(r.out, expand(c.published ? std::string(kPlain) + "KEST_SESSION_BUS_WINDOWID=$WID\n" : kPlain, d, wid));
    if (c.published) {
      EXPECT_NE(wid, 0);
      EXPECT_EQ(read_or_missing(session_file(kId, x_->number())), session_file_text(kId, x_->display(), d, wid));
      // Withdraw it for the next case.
      kill(d.pid, SIGKILL);
      child_ends_within(d.pid, 5000);
      end_strays();
      ASSERT_TRUE(eventually([&]() { return selection_owner(kId) == 0; }));
      unlink(session_file(kId, x_->number()).c_str());
    } else {
      EXPECT_EQ(read_or_missing(session_file(kId, x_->number())), "<missing>");
    }
  }
}

// Outside autolaunch mode a bus already published is no reason to stop:
// the new one is started and reported without a window.
TEST_F(LaunchX11Test, LaunchBesidesABusAlreadyPublished) {
  write_machine_id_file(std::string(kId) + "\n");
  ProgramRun first = launch({"--exit-with-session"}, with_display());
  ASSERT_TRUE(first.finished);
  ASSERT_EQ(first.exit_status, 0);
  long wid = selection_owner(kId);
  ASSERT_NE(wid, 0);
  ProgramRun second = launch({}, with_display());
  ASSERT_TRUE(second.finished);
  EXPECT_EQ(second.exit_status, 0) << second.err;
  std::vector<DaemonRecord> all = daemons();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(second.out, expand(kPlain, all[1]));
  EXPECT_EQ(selection_owner(kId), wid);
  EXPECT_EQ(read_or_missing(session_file(kId, x_->number())), session_file_text(kId, x_->display(), all[0], wid));
}

// When only the session file cannot be written, the bus is still
// published on the display: the launcher reports it and keeps its daemon
// rather than killing it as if another launcher had won.
TEST_F(LaunchX11Test, UnwritableSessionFileKeepsTheOwnBus) {
  ASSERT_EQ(mkdir((home() + "/.kest").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((home() + "/.kest/session-bus").c_str(), 0700), 0);
  // A directory where the file should be cannot be opened for writing,
  // not even by root.
  ASSERT_EQ(mkdir(session_file(kId, x_->number()).c_str(), 0700), 0);
  ProgramRun r = launch({"--autolaunch", kId, "--binary-syntax"}, with_display());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  DaemonRecord d = only_daemon();
  Binary b = parse_binary(r.out);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.address, d.address);
  EXPECT_EQ(b.pid, d.pid);
  EXPECT_EQ(b.wid, selection_owner(kId));
  EXPECT_TRUE(still_running(d.pid));
  EXPECT_EQ(d.end, "");
}

// The client library's "autolaunch:" address runs the launcher (found on
// PATH here) and connects to the bus it reports.
TEST_F(LaunchX11Test, AutolaunchAddressReachesTheBusItLaunched) {
  struct stat sb;
  if (stat(KEST_BINDIR "/kest-launch", &sb) == 0)
    GTEST_SKIP() << "an installed kest-launch would be run instead of the one under test";
  TempDir bin;
  ASSERT_EQ(symlink(KEST_TEST_LAUNCH, bin.file("kest-launch").c_str()), 0);
  ASSERT_TRUE(kest_test::write_file(bin.file("machine-id"), std::string(kId) + "\n"));
  pid_t pid = kest_test::fork_child([&]() {
    apply_env(with_display({{"PATH", bin.path() + ":/usr/bin:/bin"}}));
    // The library keeps the pointers.
    static std::string own_file, system_file;
    own_file = bin.file("machine-id");
    system_file = bin.file("none");
    _kest_set_machine_uuid_files_for_testing(own_file.c_str(), system_file.c_str());
    KestError error;
    kest_error_init(&error);
    KestAddressEntry **entries = nullptr;
    int n = 0;
    if (!kest_parse_address("autolaunch:", &entries, &n, &error) || n != 1)
      return 2;
    KestTransport *transport = _kest_transport_open(entries[0], &error);
    kest_address_entries_free(entries);
    if (transport == nullptr) {
      fprintf(stderr, "%s: %s\n", error.name, error.message);
      return 3;
    }
    _kest_transport_disconnect(transport);
    _kest_transport_unref(transport);
    return 0;
  });
  int status = 0;
  ASSERT_TRUE(kest_test::wait_child(pid, kRunBoundMs, &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  DaemonRecord d = only_daemon();
  EXPECT_NE(read_or_missing(bus_dir() + "/log").find("accepted " + std::to_string(d.pid)), std::string::npos);
  EXPECT_NE(selection_owner(kId), 0L);
}

// The installed program starts the configured daemon; without one there it
// falls back to the search path, and without that it says so.
TEST_F(LaunchTest, InstalledProgramNamesTheConfiguredDaemon) {
  struct stat sb;
  if (stat(KEST_BINDIR "/kest-daemon", &sb) == 0)
    GTEST_SKIP() << "a daemon is installed";
  ProgramRun r = run({KEST_TEST_INSTALLED_LAUNCH, "--sh-syntax"}, Env{{{"PATH", "/nonexistent"}}, {}});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Failed to execute message bus daemon " KEST_BINDIR
                       "/kest-daemon: No such file or directory.  Will try again without full path.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Failed to execute message bus daemon: No such file or directory\n"), std::string::npos);
  EXPECT_NE(r.err.find("EOF in kest-launch reading address from bus daemon\n"), std::string::npos);
}

#ifdef KEST_TEST_LAUNCH_REAL_DAEMON
// A session configuration listening in `dir`, allowing everything.
std::string real_daemon_config(const std::string &dir) {
  return "<busconfig>\n  <type>session</type>\n  <listen>unix:tmpdir=" + dir +
         "</listen>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n</busconfig>\n";
}

// Connects to `address` and calls Hello: the unique name, or "" with the
// reason in *problem.
std::string hello(const std::string &address, std::string *problem) {
  KestError error;
  kest_error_init(&error);
  std::string name;
  KestConnection *connection = kest_connection_open_private(address.c_str(), &error);
  if (connection == nullptr) {
    *problem = std::string("open: ") + error.name + ": " + (error.message != nullptr ? error.message : "");
    kest_error_free(&error);
    return name;
  }
  KestMessage *call = kest_message_new_method_call("org.ostrel.Kest", "/org/ostrel/Kest", "org.ostrel.Kest", "Hello");
  KestMessage *reply =
      call != nullptr ? kest_connection_send_with_reply_and_block(connection, call, 10000, &error) : nullptr;
  const char *text = nullptr;
  if (reply != nullptr && kest_message_get_args(reply, &error, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID))
    name = text;
  else
    *problem = std::string("Hello: ") + (error.name != nullptr ? error.name : "") + ": " +
               (error.message != nullptr ? error.message : "");
  if (reply != nullptr)
    kest_message_unref(reply);
  if (call != nullptr)
    kest_message_unref(call);
  kest_connection_close(connection);
  kest_connection_unref(connection);
  kest_error_free(&error);
  return name;
}

// The real daemon, started by a launcher built to run it: the address it
// reports leads to a bus that answers Hello, and with --exit-with-session
// the bus ends with the X server.
TEST_F(LaunchX11Test, RealDaemonIsReportedAndEndsWithTheDisplay) {
  TempDir dir;
  std::string conf = dir.file("bus.conf");
  ASSERT_TRUE(kest_test::write_file(conf, real_daemon_config(dir.path())));
  ProgramRun r = run({KEST_TEST_LAUNCH_REAL_DAEMON, "--autolaunch", kId, "--config-file", conf, "--binary-syntax"},
                     with_display());
  ASSERT_TRUE(r.finished);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  Binary b = parse_binary(r.out);
  ASSERT_TRUE(b.ok) << r.out;
  EXPECT_EQ(b.address.rfind("unix:path=" + dir.path() + "/", 0), 0u) << b.address;
  EXPECT_EQ(b.wid, selection_owner(kId));
  ASSERT_GT(b.pid, 0);
  std::string problem;
  EXPECT_EQ(hello(b.address, &problem).rfind(":1.", 0), 0u) << problem;

  // The daemon forked itself away from the launcher; it came to us.
  EXPECT_TRUE(still_running((pid_t)b.pid));
  EXPECT_TRUE(babysitters_attached_to_x(10000));
  x_->stop();
  EXPECT_TRUE(child_ends_within((pid_t)b.pid, 15000));
}

// A client asking for the session bus with no address known and a display
// set gets one: the library autolaunches the launcher (found on PATH here),
// which starts the real daemon, and the client registers on it.  A second
// client finds the same bus, published on the display.
TEST_F(LaunchX11Test, SessionBusWithoutAddressIsAutolaunched) {
  struct stat sb;
  if (stat(KEST_BINDIR "/kest-launch", &sb) == 0)
    GTEST_SKIP() << "an installed kest-launch would be run instead of the one under test";
  TempDir dir;
  ASSERT_TRUE(kest_test::write_file(KEST_TEST_LAUNCH_SESSION_CONFIG, real_daemon_config(dir.path())));
  ASSERT_EQ(symlink(KEST_TEST_LAUNCH_REAL_DAEMON, dir.file("kest-launch").c_str()), 0);
  ASSERT_TRUE(kest_test::write_file(dir.file("machine-id"), std::string(kId) + "\n"));
  std::vector<std::string> names;
  for (int round = 0; round < 2; ++round) {
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    pid_t pid = kest_test::fork_child([&]() {
      apply_env(with_display({{"PATH", dir.path() + ":/usr/bin:/bin"}}));
      // The library keeps the pointers.
      static std::string own_file, system_file;
      own_file = dir.file("machine-id");
      system_file = dir.file("none");
      _kest_set_machine_uuid_files_for_testing(own_file.c_str(), system_file.c_str());
      KestError error;
      kest_error_init(&error);
      KestConnection *connection = kest_bus_get(KEST_BUS_SESSION, &error);
      if (connection == nullptr) {
        kest_test::write_text(fileno(out), std::string(error.name) + ": " +
                                               (error.message != nullptr ? error.message : ""));
        return 1;
      }
      const char *name = kest_bus_get_unique_name(connection);
      kest_test::write_text(fileno(out), name != nullptr ? name : "no unique name");
      return name != nullptr ? 0 : 1;
    });
    int status = 0;
    ASSERT_TRUE(kest_test::wait_child(pid, kRunBoundMs, &status));
    std::string result = contents_of(out);
    fclose(out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << result;
    EXPECT_EQ(result.rfind(":1.", 0), 0u) << result;
    names.push_back(result);
  }
  // One bus numbers its clients apart; a second bus would start again.
  EXPECT_NE(names[0], names[1]);
  EXPECT_NE(selection_owner(kId), 0L);
  unlink(KEST_TEST_LAUNCH_SESSION_CONFIG);
}
#endif

}  // namespace
