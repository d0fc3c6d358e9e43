#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kest/platform/daemon-process.h"
#include "kest/kest-errors.h"
#include "kest/platform/pipe.h"
#include "kest/platform/signals.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::Pipe;
using kest_test::TempDir;

using Error = kest_test::ScopedError;

mode_t file_mode(const std::string &path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

// ---------------------------------------------------------------------
// PID files and the PID pipe.

TEST(PidFile, HoldsThePidAndALineFeedWithMode0644) {
  TempDir dir;
  mode_t old_umask = umask(022);
  std::string path = dir.file("pid");
  KestString name;
  _kest_string_init_const(&name, path.c_str());
  Error error;
  ASSERT_TRUE(_kest_write_pid_file(&name, 4242, &error));
  std::string contents;
  ASSERT_TRUE(kest_test::read_file(path, &contents));
  EXPECT_EQ(contents, "4242\n");
  EXPECT_EQ(file_mode(path), 0644u);
  umask(old_umask);
}

TEST(PidFile, IsNeverOverwrittenOrCreatedInAMissingDirectory) {
  TempDir dir;
  std::string existing = dir.file("pid");
  ASSERT_TRUE(kest_test::write_file(existing, "1\n"));
  std::string missing_dir = dir.file("no-such-dir/pid");

  struct Case {
    std::string path;
    const char *name;
    const char *reason;
  };
  for (const Case &c : {Case{existing, KEST_ERROR_FILE_EXISTS, "File exists"},
                        Case{missing_dir, KEST_ERROR_FILE_NOT_FOUND, "No such file or directory"}}) {
    SCOPED_TRACE(c.path);
    KestString name;
    _kest_string_init_const(&name, c.path.c_str());
    Error error;
    EXPECT_FALSE(_kest_write_pid_file(&name, 99, &error));
    EXPECT_EQ(error.name(), c.name);
    EXPECT_EQ(error.message(), "Failed to open \"" + c.path + "\": " + c.reason);
  }
  std::string contents;
  ASSERT_TRUE(kest_test::read_file(existing, &contents));
  EXPECT_EQ(contents, "1\n");
}

TEST(PidFile, WritesToFileAndPipe) {
  TempDir dir;
  std::string path = dir.file("pid");
  KestString name;
  _kest_string_init_const(&name, path.c_str());
  Pipe p;
  KestPipe kp;
  _kest_pipe_init(&kp, p.w());
  Error error;
  ASSERT_TRUE(_kest_write_pid_to_file_and_pipe(&name, &kp, 31337, &error));
  p.close_write();
  EXPECT_EQ(p.read_all(), "31337\n");
  std::string contents;
  ASSERT_TRUE(kest_test::read_file(path, &contents));
  EXPECT_EQ(contents, "31337\n");

  // Neither a file nor a valid pipe: nothing to do.
  KestPipe invalid;
  _kest_pipe_init(&invalid, -1);
  Error none;
  EXPECT_TRUE(_kest_write_pid_to_file_and_pipe(nullptr, &invalid, 1, &none));
}

TEST(PidFile, AFailedPipeWriteReportsAndRemovesThePidFile) {
  TempDir dir;
  std::string path = dir.file("pid");
  KestString name;
  _kest_string_init_const(&name, path.c_str());
  // Writing to a pipe without a reader fails with EPIPE once SIGPIPE is
  // ignored; do it in a child so the test process keeps its disposition.
  Pipe report;
  pid_t pid = kest_test::fork_child([&] {
    report.close_read();
    _kest_disable_sigpipe();
    int fds[2];
    if (pipe(fds) != 0)
      return 2;
    close(fds[0]);
    KestPipe kp;
    _kest_pipe_init(&kp, fds[1]);
    Error error;
    bool ok = _kest_write_pid_to_file_and_pipe(&name, &kp, 77, &error);
    kest_test::write_text(report.w(), error.name() + "|" + error.message());
    return ok ? 1 : 0;
  });
  report.close_write();
  std::string text = report.read_all();
  int status = -1;
  ASSERT_TRUE(kest_test::wait_child(pid, 10000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_EQ(text, std::string(KEST_ERROR_FAILED) + "|Writing to pipe: Broken pipe\n");
  EXPECT_FALSE(kest_test::read_file(path, &text)) << "the PID file of a process given up on must not stay";
}

TEST(PidFile, AllocationFailuresLeaveNoPidFile) {
  TempDir dir;
  std::string path = dir.file("pid");
  KestString name;
  _kest_string_init_const(&name, path.c_str());
  Pipe p;
  KestPipe kp;
  _kest_pipe_init(&kp, p.w());
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    Error error;
    bool ok = _kest_write_pid_to_file_and_pipe(&name, &kp, 123, &error);
    if (!ok) {
      EXPECT_EQ(error.name(), KEST_ERROR_NO_MEMORY);
    }
    return ok;
  };
  std::string unused;
  sweep.check_unchanged = [&] { EXPECT_FALSE(kest_test::read_file(path, &unused)); };
  sweep.cleanup = [&] { unlink(path.c_str()); };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  p.close_write();
  EXPECT_EQ(p.read_all(), "123\n") << "only the successful run printed";
}

// ---------------------------------------------------------------------
// Becoming a daemon.  The test forks a child that plays the daemon's
// launcher; the launcher forks the daemon.  The test process becomes a
// subreaper so that it inherits and reaps the daemon.

class BecomeDaemonTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    // Reap whatever is left, killing it if it runs too long.
    if (daemon_pid_ > 0)
      kest_test::wait_child(daemon_pid_, 10000, nullptr);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // Waits for any child other than the ones already reaped; returns its
  // pid and status, or -1 after `timeout_ms`.
  pid_t wait_any(int timeout_ms, int *status) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
      pid_t r = waitpid(-1, status, WNOHANG);
      if (r > 0)
        return r;
      usleep(5000);
    }
    return -1;
  }

  pid_t daemon_pid_ = -1;
};

// What the daemon finds about itself.
std::string describe_daemon() {
  struct stat null_sb, sb;
  stat("/dev/null", &null_sb);
  auto is_null = [&](int fd) {
    return fstat(fd, &sb) == 0 && S_ISCHR(sb.st_mode) && sb.st_rdev == null_sb.st_rdev;
  };
  char cwd[256] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr)
    cwd[0] = '\0';
  mode_t mask = umask(0);
  std::string text = std::to_string(getpid()) + " sid=" + (getsid(0) == getpid() ? "own" : "inherited") +
                     " cwd=" + cwd + " umask=" + std::to_string(mask) + " stdin=" + (is_null(0) ? "null" : "other") +
                     " stdout=" + (is_null(1) ? "null" : "other") + " stderr=" + (is_null(2) ? "null" : "other");
  return text;
}

struct DaemonCase {
  const char *label;
  bool keep_umask;
  const char *debug_output;  // KEST_DEBUG_OUTPUT, null: unset
  const char *expected_umask;
  const char *expected_stderr;
};

class BecomeDaemonCases : public BecomeDaemonTest, public testing::WithParamInterface<DaemonCase> {};

TEST_P(BecomeDaemonCases, WritesThePidAndDetaches) {
  const DaemonCase &c = GetParam();
  TempDir dir;
  std::string pidfile = dir.file("kest.pid");
  Pipe pid_pipe;
  Pipe report;
  pid_t launcher = kest_test::fork_child([&] {
    pid_pipe.close_read();
    report.close_read();
    umask(077);
    if (c.debug_output != nullptr)
      setenv("KEST_DEBUG_OUTPUT", c.debug_output, 1);
    else
      unsetenv("KEST_DEBUG_OUTPUT");
    KestString name;
    _kest_string_init_const(&name, pidfile.c_str());
    KestPipe kp;
    _kest_pipe_init(&kp, pid_pipe.w());
    Error error;
    if (_kest_become_daemon(&name, &kp, &error, c.keep_umask)) {
      // The daemon.
      kest_test::write_text(report.w(), describe_daemon());
      return 0;
    }
    kest_test::write_text(report.w(), "failed: " + error.message());
    return 3;
  });
  pid_pipe.close_write();
  report.close_write();

  int status = -1;
  ASSERT_TRUE(kest_test::wait_child(launcher, 10000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the launcher leaves with _exit(0)";

  std::string printed = pid_pipe.read_all();
  std::string text = report.read_all();
  ASSERT_FALSE(printed.empty());
  daemon_pid_ = static_cast<pid_t>(std::stol(printed));
  int daemon_status = -1;
  EXPECT_TRUE(kest_test::wait_child(daemon_pid_, 10000, &daemon_status));
  daemon_pid_ = -1;

  std::string in_file;
  ASSERT_TRUE(kest_test::read_file(pidfile, &in_file));
  EXPECT_EQ(in_file, printed);
  EXPECT_EQ(printed.back(), '\n');
  std::string expected = printed.substr(0, printed.size() - 1) + " sid=own cwd=/ umask=" + c.expected_umask +
                         " stdin=null stdout=null stderr=" + c.expected_stderr;
  EXPECT_EQ(text, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BecomeDaemonCases,
    testing::Values(DaemonCase{"Plain", false, nullptr, "18", "null"},            // 022
                    DaemonCase{"KeepUmask", true, nullptr, "63", "null"},         // 077
                    DaemonCase{"DebugOutputKeepsStderr", false, "1", "18", "other"},
                    DaemonCase{"EmptyDebugOutputDoesNot", false, "", "18", "null"}),
    [](const testing::TestParamInfo<DaemonCase> &info) { return std::string(info.param.label); });

TEST_F(BecomeDaemonTest, UncreatablePidFileKillsTheDaemonAndReturnsTheError) {
  TempDir dir;
  std::string pidfile = dir.file("no-such-dir/kest.pid");
  Pipe report;
  Pipe daemon_pid;  // the daemon says who it is, so that a survivor can be killed
  pid_t launcher = kest_test::fork_child([&] {
    report.close_read();
    daemon_pid.close_read();
    KestString name;
    _kest_string_init_const(&name, pidfile.c_str());
    Error error;
    if (_kest_become_daemon(&name, nullptr, &error, false)) {
      // The daemon: it must be stopped before this runs out.
      report.close_write();
      kest_test::write_text(daemon_pid.w(), std::to_string(getpid()));
      sleep(20);
      return 5;
    }
    daemon_pid.close_write();
    kest_test::write_text(report.w(), error.name() + "|" + error.message());
    return 0;
  });
  report.close_write();
  daemon_pid.close_write();

  int status = -1;
  ASSERT_TRUE(kest_test::wait_child(launcher, 10000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the launcher returned false and went on";
  EXPECT_EQ(report.read_all(), std::string(KEST_ERROR_FILE_NOT_FOUND) + "|Failed to open \"" + pidfile +
                                   "\": No such file or directory");

  // The daemon is now ours (as subreaper); it must have been terminated.
  int daemon_status = -1;
  pid_t daemon = wait_any(10000, &daemon_status);
  if (daemon <= 0) {
    // It survived: end it by the pid it reported.
    fcntl(daemon_pid.r(), F_SETFL, O_NONBLOCK);
    char buf[32] = "";
    if (read(daemon_pid.r(), buf, sizeof buf - 1) > 0) {
      daemon_pid_ = static_cast<pid_t>(atol(buf));
      kill(daemon_pid_, SIGKILL);
    }
  }
  ASSERT_GT(daemon, 0) << "the daemon did not end";
  EXPECT_TRUE(WIFSIGNALED(daemon_status) && WTERMSIG(daemon_status) == SIGTERM);
}

// ---------------------------------------------------------------------
// The daemon user and limits.

TEST(DaemonUser, VerifyFindsExistingUsersOnly) {
  EXPECT_TRUE(_kest_verify_daemon_user("root"));
  EXPECT_TRUE(_kest_verify_daemon_user("nobody"));
  EXPECT_FALSE(_kest_verify_daemon_user("kest-no-such-user"));
}

TEST(DaemonUser, UnknownUserIsReported) {
  Error error;
  EXPECT_FALSE(_kest_change_to_daemon_user("kest-no-such-user", &error));
  EXPECT_EQ(error.name(), KEST_ERROR_FAILED);
  EXPECT_EQ(error.message(), "User 'kest-no-such-user' does not appear to exist?");
}

TEST(DaemonUser, ChangeSwitchesIdsAndDropsSupplementaryGroups) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root";
  struct passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  uid_t want_uid = pw->pw_uid;
  gid_t want_gid = pw->pw_gid;
  Pipe report;
  pid_t pid = kest_test::fork_child([&] {
    report.close_read();
    gid_t extra = 0;
    setgroups(1, &extra);
    Error error;
    if (!_kest_change_to_daemon_user("nobody", &error)) {
      kest_test::write_text(report.w(), "failed: " + error.message());
      return 1;
    }
    gid_t groups[8];
    int n = getgroups(8, groups);
    kest_test::write_text(report.w(), std::to_string(getuid()) + " " + std::to_string(geteuid()) + " " +
                                          std::to_string(getgid()) + " " + std::to_string(getegid()) + " " +
                                          std::to_string(n));
    return 0;
  });
  report.close_write();
  std::string text = report.read_all();
  int status = -1;
  ASSERT_TRUE(kest_test::wait_child(pid, 10000, &status));
  EXPECT_EQ(text, std::to_string(want_uid) + " " + std::to_string(want_uid) + " " + std::to_string(want_gid) + " " +
                      std::to_string(want_gid) + " 0");
}

TEST(DescriptorLimit, RaisesALowLimitAndNeverLowersIt) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root";
  Pipe report;
  pid_t pid = kest_test::fork_child([&] {
    report.close_read();
    // A hard limit above the request: lowering it needs no privilege.
    struct rlimit lim = {64, 4096};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
      return 1;
    _kest_request_file_descriptor_limit(128);
    getrlimit(RLIMIT_NOFILE, &lim);
    std::string text = std::to_string(lim.rlim_cur) + "/" + std::to_string(lim.rlim_max);
    _kest_request_file_descriptor_limit(100);
    getrlimit(RLIMIT_NOFILE, &lim);
    text += " " + std::to_string(lim.rlim_cur) + "/" + std::to_string(lim.rlim_max);
    kest_test::write_text(report.w(), text);
    return 0;
  });
  report.close_write();
  std::string text = report.read_all();
  int status = -1;
  ASSERT_TRUE(kest_test::wait_child(pid, 10000, &status));
  EXPECT_EQ(text, "128/128 128/128");
}

// ---------------------------------------------------------------------
// Signal handlers.

volatile sig_atomic_t signals_seen = 0;
void count_signal(int) { signals_seen = signals_seen + 1; }

TEST(Signals, HandlerRunsAndInterruptedCallsAreNotRestarted) {
  Pipe report;
  pid_t pid = kest_test::fork_child([&] {
    report.close_read();
    int fds[2];
    if (pipe(fds) != 0)
      return 2;
    _kest_set_signal_handler(SIGALRM, count_signal);
    alarm(1);
    char c;
    ssize_t n = read(fds[0], &c, 1);  // nobody writes: only the signal ends it
    int saved = errno;
    kest_test::write_text(report.w(), std::to_string(n) + " " + (saved == EINTR ? "EINTR" : "other") + " " +
                                          std::to_string(signals_seen));
    return 0;
  });
  report.close_write();
  std::string text = report.read_all();
  int status = -1;
  ASSERT_TRUE(kest_test::wait_child(pid, 10000, &status));
  EXPECT_EQ(text, "-1 EINTR 1");
}

}  // namespace
