#include "kest/loop/babysitter.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kest/kest-memory.h"
#include "kest/loop/main-loop.h"
#include "kest/foundation/memory-internal.h"
#include "kest/loop/timeout.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"
#include "tests/support/child-process.h"

namespace {

const std::string kExitProgram = std::string(KEST_TEST_HELPER_DIR) + "/kest-test-exit";
const std::string kMissingProgram = "/nonexistent-kest-test-dir/kest-test-missing";

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Reads n bytes, waiting at most timeout_ms in all.
bool read_exactly(int fd, void *buffer, size_t n, int timeout_ms) {
  long deadline = now_ms() + timeout_ms;
  size_t got = 0;
  while (got < n) {
    long remaining = deadline - now_ms();
    if (remaining <= 0)
      return false;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(remaining)) <= 0)
      continue;
    ssize_t r = read(fd, static_cast<char *>(buffer) + got, n - got);
    if (r <= 0)
      return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A null-terminated vector of copies, as the spawner takes it.
struct Argv {
  std::vector<std::string> words;
  std::vector<char *> pointers;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    for (auto &word : words)
      pointers.push_back(word.data());
    pointers.push_back(nullptr);
  }
  char **get() { return pointers.data(); }
};

// The environment vector the spawner takes over: allocated with the
// library's allocator.
char **make_env(const std::vector<std::string> &vars) {
  std::vector<const char *> p;
  for (const auto &v : vars)
    p.push_back(v.c_str());
  p.push_back(nullptr);
  return _kest_dup_string_array(p.data());
}

// A main loop standing in for the daemon's.  A short repeating timeout
// keeps every iteration's wait bounded.
class Loop {
 public:
  Loop() {
    loop_ = _kest_loop_new();
    tick_ = _kest_timeout_new(20, [](void *) { return true; }, nullptr, nullptr);
    if (loop_ != nullptr && tick_ != nullptr)
      _kest_loop_add_timeout(loop_, tick_);
  }
  ~Loop() {
    _kest_loop_remove_timeout(loop_, tick_);
    _kest_timeout_unref(tick_);
    _kest_loop_unref(loop_);
  }

  bool attach(KestBabysitter *sitter) {
    return _kest_babysitter_set_watch_functions(
        sitter,
        [](KestWatch *w, void *d) -> kest_bool_t { return _kest_loop_add_watch(static_cast<KestLoop *>(d), w); },
        [](KestWatch *w, void *d) { _kest_loop_remove_watch(static_cast<KestLoop *>(d), w); },
        [](KestWatch *w, void *d) { _kest_loop_toggle_watch(static_cast<KestLoop *>(d), w); }, loop_, nullptr);
  }

  // Iterates until done() holds or timeout_ms have passed; returns done().
  bool run_until(const std::function<bool()> &done, int timeout_ms = 10000) {
    long deadline = now_ms() + timeout_ms;
    while (!done()) {
      if (now_ms() >= deadline)
        return false;
      _kest_loop_iterate(loop_, true);
    }
    return true;
  }

 private:
  KestLoop *loop_ = nullptr;
  KestTimeout *tick_ = nullptr;
};

struct Finished {
  int calls = 0;
  KestBabysitter *sitter = nullptr;
  static void record(KestBabysitter *sitter, void *data) {
    auto *f = static_cast<Finished *>(data);
    f->calls++;
    f->sitter = sitter;
  }
};

struct ExitError {
  std::string name;
  std::string message;
};

ExitError exit_error(KestBabysitter *sitter) {
  KestError error;
  kest_error_init(&error);
  _kest_babysitter_set_child_exit_error(sitter, &error);
  ExitError e{error.name != nullptr ? error.name : "", error.message != nullptr ? error.message : ""};
  kest_error_free(&error);
  return e;
}

// Runs body in a forked process standing in for the daemon and fails when
// the body's expectations failed or it did not end within timeout_ms (it
// is then killed).  The body may hand out process ids through
// `started`; those are killed if the body did not finish cleanly.
void run_forked(const std::function<void(const std::function<void(pid_t)> &started)> &body,
                int timeout_ms = 30000) {
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  pid_t pid = kest_test::fork_child([&] {
    close(pids[0]);
    body([&](pid_t started) {
      int32_t p = started;
      (void)!write(pids[1], &p, sizeof(p));
    });
    fflush(stdout);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  close(pids[1]);
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = kest_test::wait_child(pid, timeout_ms, &status);
  EXPECT_TRUE(ended) << "the process standing in for the daemon did not finish within " << timeout_ms << " ms";
  bool clean = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(clean) << "status " << status;
  std::string reported;
  kest_test::read_all(pids[0], 1000, &reported);
  close(pids[0]);
  if (!clean) {
    for (size_t i = 0; i + sizeof(int32_t) <= reported.size(); i += sizeof(int32_t)) {
      int32_t p;
      memcpy(&p, reported.data() + i, sizeof(p));
      if (p > 0)
        kill(p, SIGKILL);
    }
  }
}

// ---------------------------------------------------------------------
// How the program ended, as the daemon learns it through its main loop.

void exit_in_setup(void *) { _exit(7); }

struct OutcomeCase {
  const char *name;
  const char *program;             // null: the test program
  std::vector<std::string> args;   // after the program path
  bool own_env;                    // pass `env` instead of inheriting
  std::vector<std::string> env;
  KestSpawnChildSetupFunc setup;
  const char *error_name;
  // The message with %s standing for the program path.
  const char *message_format;
  int exit_status;  // -1: not a normal exit
};

const OutcomeCase kOutcomes[] = {
    {"missing program", kMissingProgram.c_str(), {}, false, {}, nullptr, KEST_ERROR_SPAWN_EXEC_FAILED,
     "Failed to execute program %s: No such file or directory", 1},
    {"exit status 3", nullptr, {"exit", "3"}, false, {}, nullptr, KEST_ERROR_SPAWN_CHILD_EXITED,
     "Process %s exited with status 3", 3},
    {"exit status 0 is reported too", nullptr, {"exit", "0"}, false, {}, nullptr, KEST_ERROR_SPAWN_CHILD_EXITED,
     "Process %s exited with status 0", 0},
    {"SIGSEGV", nullptr, {"segv"}, false, {}, nullptr, KEST_ERROR_SPAWN_CHILD_SIGNALED,
     "Process %s received signal 11", -1},
    {"given environment", nullptr, {"exit-from-env", "KEST_TEST_STATUS"}, true, {"KEST_TEST_STATUS=42"}, nullptr,
     KEST_ERROR_SPAWN_CHILD_EXITED, "Process %s exited with status 42", 42},
    {"inherited environment", nullptr, {"exit-from-env", "KEST_TEST_INHERITED"}, false, {}, nullptr,
     KEST_ERROR_SPAWN_CHILD_EXITED, "Process %s exited with status 17", 17},
    {"given environment replaces the inherited one", nullptr, {"exit-from-env", "KEST_TEST_INHERITED"}, true,
     {"OTHER=1"}, nullptr, KEST_ERROR_SPAWN_CHILD_EXITED, "Process %s exited with status 99", 99},
    {"program starts with SIGPIPE ignored", nullptr, {"sigpipe-ignored"}, false, {}, nullptr,
     KEST_ERROR_SPAWN_CHILD_EXITED, "Process %s exited with status 4", 4},
    {"setup runs in the program's process before the exec", nullptr, {"exit", "0"}, false, {}, exit_in_setup,
     KEST_ERROR_SPAWN_CHILD_EXITED, "Process %s exited with status 7", 7},
};

std::string format_message(const char *format, const std::string &program) {
  std::string m = format;
  m.replace(m.find("%s"), 2, program);
  return m;
}

class BabysitterOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(BabysitterOutcome, IsReportedThroughTheLoop) {
  const OutcomeCase &c = GetParam();
  ASSERT_EQ(setenv("KEST_TEST_INHERITED", "17", 1), 0);
  // The program must get SIGPIPE ignored whatever this process does.
  struct sigaction old_pipe;
  sigaction(SIGPIPE, nullptr, &old_pipe);
  signal(SIGPIPE, SIG_DFL);

  std::string program = c.program != nullptr ? c.program : kExitProgram;
  std::vector<std::string> words{program};
  words.insert(words.end(), c.args.begin(), c.args.end());
  Argv argv(words);
  char **env = c.own_env ? make_env(c.env) : nullptr;

  Loop loop;
  KestBabysitter *sitter = nullptr;
  KestError error;
  kest_error_init(&error);
  bool spawned = _kest_spawn_async_with_babysitter(&sitter, argv.get(), env, c.setup, nullptr, &error);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(spawned) << error.message;
  ASSERT_NE(sitter, nullptr);
  EXPECT_GT(sitter->sitter_pid, 0);

  Finished finished;
  _kest_babysitter_set_result_function(sitter, Finished::record, &finished);
  ASSERT_TRUE(loop.attach(sitter));
  EXPECT_TRUE(loop.run_until([&] { return finished.calls > 0; })) << "no result within the time limit";
  // A few more iterations must not call it again.
  loop.run_until([] { return false; }, 100);
  EXPECT_EQ(finished.calls, 1);
  EXPECT_EQ(finished.sitter, sitter);

  EXPECT_TRUE(_kest_babysitter_get_child_exited(sitter));
  int status = -1;
  EXPECT_EQ(_kest_babysitter_get_child_exit_status(sitter, &status), c.exit_status >= 0);
  if (c.exit_status >= 0) {
    EXPECT_EQ(status, c.exit_status);
  }
  ExitError e = exit_error(sitter);
  EXPECT_EQ(e.name, c.error_name);
  EXPECT_EQ(e.message, format_message(c.message_format, program));

  _kest_babysitter_unref(sitter);
  unsetenv("KEST_TEST_INHERITED");
}

std::string outcome_name(const ::testing::TestParamInfo<OutcomeCase> &info) {
  std::string name;
  for (const char *p = info.param.name; *p != '\0'; p++)
    name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Programs, BabysitterOutcome, ::testing::ValuesIn(kOutcomes), outcome_name);

// The result callback of an activation typically drops the babysitter.
TEST(BabysitterFinished, CallbackMayDropTheLastReference) {
  Argv argv({kExitProgram, "exit", "5"});
  Loop loop;
  KestBabysitter *sitter = nullptr;
  ASSERT_TRUE(_kest_spawn_async_with_babysitter(&sitter, argv.get(), nullptr, nullptr, nullptr, nullptr));
  struct Seen {
    int calls = 0;
    std::string message;
  } seen;
  _kest_babysitter_set_result_function(
      sitter,
      [](KestBabysitter *s, void *data) {
        auto *seen = static_cast<Seen *>(data);
        seen->calls++;
        seen->message = exit_error(s).message;
        _kest_babysitter_unref(s);
      },
      &seen);
  ASSERT_TRUE(loop.attach(sitter));
  EXPECT_TRUE(loop.run_until([&] { return seen.calls > 0; }));
  loop.run_until([] { return false; }, 100);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.message, "Process " + kExitProgram + " exited with status 5");
}

// ---------------------------------------------------------------------
// The daemon's side never waits for the program.

TEST(BabysitterDaemonSide, NeverWaitsForTheProgram) {
  run_forked([](const std::function<void(pid_t)> &started) {
    // The program would outlast the whole test if anything waited for it.
    Argv argv({kExitProgram, "ignore-term-sleep", "20000"});
    Loop loop;
    KestBabysitter *sitter = nullptr;
    ASSERT_TRUE(_kest_spawn_async_with_babysitter(&sitter, argv.get(), nullptr, nullptr, nullptr, nullptr));
    started(sitter->sitter_pid);
    Finished finished;
    _kest_babysitter_set_result_function(sitter, Finished::record, &finished);
    ASSERT_TRUE(loop.attach(sitter));

    int status = -1;
    EXPECT_FALSE(_kest_babysitter_get_child_exited(sitter));
    EXPECT_FALSE(_kest_babysitter_get_child_exit_status(sitter, &status));
    EXPECT_EQ(exit_error(sitter).name, "");

    // Running: the pid is known and the error pipe has reached its end
    // (the exec succeeded) while the program still runs.
    EXPECT_TRUE(loop.run_until([&] { return sitter->grandchild_pid > 0 && sitter->error_pipe_from_child < 0; }));
    ASSERT_GT(sitter->grandchild_pid, 0);
    started(sitter->grandchild_pid);
    EXPECT_EQ(kill(sitter->grandchild_pid, 0), 0);
    EXPECT_FALSE(_kest_babysitter_get_child_exited(sitter));
    EXPECT_EQ(finished.calls, 0);

    // The program ignores SIGTERM; killing it still ends it.
    _kest_babysitter_kill_child(sitter);
    EXPECT_TRUE(loop.run_until([&] { return finished.calls > 0; }));
    ExitError e = exit_error(sitter);
    EXPECT_EQ(e.name, KEST_ERROR_SPAWN_CHILD_SIGNALED);
    EXPECT_EQ(e.message, "Process " + kExitProgram + " received signal 9");
    _kest_babysitter_unref(sitter);
  });
}

TEST(BabysitterDaemonSide, KillChildGivesUpWhenThePidNeverArrives) {
  run_forked([](const std::function<void(pid_t)> &started) {
    Argv argv({kExitProgram, "sleep", "20000"});
    Loop loop;
    KestBabysitter *sitter = nullptr;
    ASSERT_TRUE(_kest_spawn_async_with_babysitter(&sitter, argv.get(), nullptr, nullptr, nullptr, nullptr));
    started(sitter->sitter_pid);
    ASSERT_TRUE(loop.attach(sitter));
    EXPECT_TRUE(loop.run_until([&] { return sitter->grandchild_pid > 0 && sitter->error_pipe_from_child < 0; }));
    pid_t program = sitter->grandchild_pid;
    ASSERT_GT(program, 0);
    started(program);

    // As if the babysitter had not reported the pid: it stays silent
    // while the program runs, so the wait has to end on its own.
    sitter->grandchild_pid = -1;
    std::string err = kest_test::capture_stderr([&] { _kest_babysitter_kill_child(sitter); });
    EXPECT_NE(err.find("did not report the process id"), std::string::npos) << err;
    EXPECT_EQ(kill(program, 0), 0) << "a program whose pid was never reported must not be killed";

    Finished finished;
    _kest_babysitter_set_result_function(sitter, Finished::record, &finished);
    EXPECT_EQ(kill(program, SIGKILL), 0);
    EXPECT_TRUE(loop.run_until([&] { return finished.calls > 0; }));
    EXPECT_EQ(exit_error(sitter).message, "Process " + kExitProgram + " received signal 9");
    _kest_babysitter_unref(sitter);
  });
}

TEST(BabysitterDaemonSide, KillingTheDaemonLeavesTheProgramRunning) {
  run_forked([](const std::function<void(pid_t)> &started) {
    // Orphans of the process below come to this one, so that it can check
    // on the babysitter and the program and reap them.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int pids[2];
    ASSERT_EQ(pipe(pids), 0);
    pid_t daemon = kest_test::fork_child([&] {
      close(pids[0]);
      Argv argv({kExitProgram, "sleep", "20000"});
      Loop loop;
      KestBabysitter *sitter = nullptr;
      if (!_kest_spawn_async_with_babysitter(&sitter, argv.get(), nullptr, nullptr, nullptr, nullptr))
        return 1;
      if (!loop.attach(sitter) || !loop.run_until([&] { return sitter->grandchild_pid > 0; }))
        return 2;
      int32_t both[2] = {sitter->sitter_pid, sitter->grandchild_pid};
      (void)!write(pids[1], both, sizeof(both));
      sleep_ms(20000);  // until killed
      return 3;
    });
    close(pids[1]);
    ASSERT_GT(daemon, 0);
    started(daemon);

    int32_t both[2];
    bool got = read_exactly(pids[0], both, sizeof(both), 10000);
    close(pids[0]);
    if (!got)
      kill(daemon, SIGKILL);
    ASSERT_TRUE(got) << "the daemon did not report the babysitter's and the program's pids";
    pid_t sitter_pid = both[0];
    pid_t program = both[1];
    started(sitter_pid);
    started(program);

    EXPECT_EQ(kill(daemon, SIGKILL), 0);
    int status = 0;
    EXPECT_TRUE(kest_test::wait_child(daemon, 5000, &status));

    // The babysitter sees its socket close and leaves.
    EXPECT_TRUE(kest_test::wait_child(sitter_pid, 5000, &status)) << "the babysitter did not exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    // The program keeps running.
    sleep_ms(100);
    EXPECT_EQ(waitpid(program, &status, WNOHANG), 0) << "the program ended with the daemon";
    EXPECT_EQ(kill(program, SIGKILL), 0);
    EXPECT_TRUE(kest_test::wait_child(program, 5000, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  });
}

// Dropping the babysitter while the program runs ends the babysitter, not
// the program.
TEST(BabysitterDaemonSide, DroppingTheBabysitterLeavesTheProgramRunning) {
  run_forked([](const std::function<void(pid_t)> &started) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Argv argv({kExitProgram, "sleep", "20000"});
    KestBabysitter *sitter = nullptr;
    Loop loop;
    ASSERT_TRUE(_kest_spawn_async_with_babysitter(&sitter, argv.get(), nullptr, nullptr, nullptr, nullptr));
    started(sitter->sitter_pid);
    ASSERT_TRUE(loop.attach(sitter));
    EXPECT_TRUE(loop.run_until([&] { return sitter->grandchild_pid > 0; }));
    pid_t sitter_pid = sitter->sitter_pid;
    pid_t program = sitter->grandchild_pid;
    ASSERT_GT(program, 0);
    started(program);
    std::string err = kest_test::capture_stderr([&] { _kest_babysitter_unref(sitter); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(kill(sitter_pid, 0), -1) << "the babysitter was not reaped";
    int status = 0;
    EXPECT_EQ(waitpid(program, &status, WNOHANG), 0) << "the program ended with its babysitter";
    EXPECT_EQ(kill(program, SIGKILL), 0);
    EXPECT_TRUE(kest_test::wait_child(program, 5000, &status));
  });
}

// A babysitter that dies without a report leaves an error that says so.
TEST(BabysitterDaemonSide, BabysitterDeathWithoutReportIsReasonUnknown) {
  run_forked([](const std::function<void(pid_t)> &started) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Argv argv({kExitProgram, "sleep", "20000"});
    Loop loop;
    KestBabysitter *sitter = nullptr;
    ASSERT_TRUE(_kest_spawn_async_with_babysitter(&sitter, argv.get(), nullptr, nullptr, nullptr, nullptr));
    started(sitter->sitter_pid);
    Finished finished;
    _kest_babysitter_set_result_function(sitter, Finished::record, &finished);
    ASSERT_TRUE(loop.attach(sitter));
    EXPECT_TRUE(loop.run_until([&] { return sitter->grandchild_pid > 0; }));
    pid_t program = sitter->grandchild_pid;
    ASSERT_GT(program, 0);
    started(program);

    EXPECT_EQ(kill(sitter->sitter_pid, SIGKILL), 0);
    EXPECT_TRUE(loop.run_until([&] { return finished.calls > 0; }));
    int status = -1;
    EXPECT_FALSE(_kest_babysitter_get_child_exit_status(sitter, &status));
    ExitError e = exit_error(sitter);
    EXPECT_EQ(e.name, KEST_ERROR_FAILED);
    EXPECT_EQ(e.message, "Process " + kExitProgram + " exited, reason unknown");
    _kest_babysitter_unref(sitter);

    EXPECT_EQ(kill(program, SIGKILL), 0);
    EXPECT_TRUE(kest_test::wait_child(program, 5000, &status));
  });
}

// ---------------------------------------------------------------------
// A spawn that fails for lack of memory leaves nothing behind.

int count_open_fds() {
  int n = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (struct dirent *e = readdir(dir))
      n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

TEST(BabysitterMemory, FailedSpawnLeavesNoProcessNoDescriptorNoBlock) {
  Argv argv({kExitProgram, "exit", "0"});
  KestBabysitter *sitter = nullptr;
  char **env = nullptr;
  KestError error;
  kest_error_init(&error);
  int fds_before = count_open_fds();

  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    env = make_env({"A=1", "B=2"});
    if (env == nullptr) {
      kest_set_error_const(&error, KEST_ERROR_NO_MEMORY, "Not enough memory");
      return false;
    }
    if (!_kest_spawn_async_with_babysitter(&sitter, argv.get(), env, nullptr, nullptr, &error))
      return false;
    env = nullptr;  // taken over
    return true;
  };
  sweep.check_unchanged = [&] {
    EXPECT_EQ(sitter, nullptr);
    EXPECT_STREQ(error.name, KEST_ERROR_NO_MEMORY);
    int status;
    errno = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child was started";
    EXPECT_EQ(errno, ECHILD);
    // The copy used to open the fd listing is closed again by then.
    EXPECT_EQ(count_open_fds(), fds_before);
  };
  sweep.cleanup = [&] {
    kest_free_string_array(env);
    env = nullptr;
    if (sitter != nullptr) {
      long deadline = now_ms() + 10000;
      while (!_kest_babysitter_get_child_exited(sitter) && now_ms() < deadline)
        sleep_ms(1);
      int status = -1;
      EXPECT_TRUE(_kest_babysitter_get_child_exit_status(sitter, &status));
      EXPECT_EQ(status, 0);
      _kest_babysitter_unref(sitter);
      sitter = nullptr;
    }
    kest_error_free(&error);
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  EXPECT_EQ(count_open_fds(), fds_before);
}

TEST(BabysitterSpawn, DroppedAtOnceWhenNotWanted) {
  Argv argv({kExitProgram, "exit", "0"});
  EXPECT_TRUE(_kest_spawn_async_with_babysitter(nullptr, argv.get(), nullptr, nullptr, nullptr, nullptr));
  int status;
  errno = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "the babysitter was not reaped";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace

namespace {

// The babysitter keeps none of the daemon's other descriptors: a client
// connection the daemon closes while a started program runs reaches its
// peer as end of file at once, not when the program ends.
TEST(BabysitterDaemonSide, HoldsNoCopyOfTheDaemonsOtherDescriptors) {
  run_forked([](const std::function<void(pid_t)> &started) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int plain[2];  // inherited by the program too, as the daemon's are
    ASSERT_EQ(pipe(plain), 0);
    Argv argv({kExitProgram, "sleep", "20000"});
    Loop loop;
    KestBabysitter *sitter = nullptr;
    ASSERT_TRUE(_kest_spawn_async_with_babysitter(&sitter, argv.get(), nullptr, nullptr, nullptr, nullptr));
    started(sitter->sitter_pid);
    ASSERT_TRUE(loop.attach(sitter));
    EXPECT_TRUE(loop.run_until([&] { return sitter->grandchild_pid > 0 && sitter->error_pipe_from_child < 0; }));
    ASSERT_GT(sitter->grandchild_pid, 0);
    started(sitter->grandchild_pid);

    // The daemon's end goes; the peer must see it end.
    close(pair[0]);
    pollfd p = {pair[1], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the peer did not see the end: someone still holds the daemon's end";
    char c;
    EXPECT_EQ(read(pair[1], &c, 1), 0);
    close(pair[1]);

    // A descriptor without close-on-exec stays with the program, which is
    // what it inherits from the daemon; only the babysitter lets it go.
    close(plain[1]);
    p = {plain[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the program lost a descriptor it inherits";
    close(plain[0]);

    _kest_babysitter_kill_child(sitter);
    EXPECT_TRUE(loop.run_until([&] { return _kest_babysitter_get_child_exited(sitter); }));
    _kest_babysitter_unref(sitter);
  });
}

}  // namespace
