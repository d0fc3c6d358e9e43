/*
 * Checks the process-level helpers against the real system: command lines read from /proc, the
 * environment, random bytes, formatted lengths, the system log and errno names. Where a call
 * writes to standard error, changes the environment or may end the process, it runs in a forked
 * child, and the parent compares the captured text and sometimes the wait status. The assertions
 * stay in the parent, since a failure recorded in a child's copy of memory would not reach the
 * test result. The source of random bytes is shared by the whole process, so the test that
 * replaces it sets it back to null after each case.
 */
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/foundation/printf-length.h"
#include "kest/platform/process.h"
#include "kest/platform/random.h"
#include "kest/platform/session-lookup.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-errors.h"
#include "kest/platform/system-log.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::TempDir;

using Str = kest_test::ScopedString;

using Error = kest_test::ScopedError;

// Runs `body` in a child with standard error going to a pipe; returns
// what it wrote and its wait status.
std::string stderr_of_child(const std::function<int()> &body, int *status) {
  return kest_test::output_of_child(2, body, status);
}

// Accepted input runs up to 4294967294, which is 2^32 - 2. Among the refused texts are two made of
// digits alone: 18446744073709551615 is 2^64 - 1, and 99999999999999999999 does not fit in 64
// bits.
TEST(ParseUid, OnlyNonEmptyDecimalDigits) {
  struct Case {
    const char *text;
    bool ok;
    kest_uid_t uid;
  };
  for (Case c : {Case{"0", true, 0}, Case{"1000", true, 1000}, Case{"4294967294", true, 4294967294ul},
                 Case{"", false, 0}, Case{"-1", false, 0}, Case{"+5", false, 0}, Case{" 5", false, 0},
                 Case{"5x", false, 0}, Case{"0x10", false, 0}, Case{"18446744073709551615", false, 0},
                 Case{"99999999999999999999", false, 0}}) {
    SCOPED_TRACE(c.text);
    KestString s;
    _kest_string_init_const(&s, c.text);
    // No case parses to 7, so a refused text that still wrote to uid, even a 0, would show up in
    // the second check.
    kest_uid_t uid = 7;
    EXPECT_EQ(_kest_parse_uid(&s, &uid), c.ok);
    EXPECT_EQ(uid, c.ok ? c.uid : 7u);
  }
}

TEST(CommandForPid, SeparatorsBecomeSpacesAndOddBytesQuestionMarks) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = kest_test::fork_child([&] {
    // The child inherits a copy of the write end; if it kept that open, its own read would never
    // reach end of file and it would wait for ever.
    close(fds[1]);
    char c;
    // Waits for the parent to close the pipe.
    while (read(fds[0], &c, 1) > 0) {
    }
    return 0;
  });
  close(fds[0]);
  // A forked child has our command line; the test binary's path and
  // arguments are plain ASCII.
  std::string expected;
  {
    std::string raw;
    // The kernel ends each argument with a NUL, so the expected text has a space after the last
    // argument too.
    ASSERT_TRUE(kest_test::read_file("/proc/self/cmdline", &raw));
    for (char c : raw)
      expected += c == '\0' ? ' ' : c;
  }
  Str out("cmd:");
  Error error;
  EXPECT_TRUE(_kest_command_for_pid(static_cast<unsigned long>(pid), &out, 4096, &error));
  EXPECT_EQ(out.text(), "cmd:" + expected);

  Str limited;
  // The limit counts bytes of the command line: a path starting "/tmp/test" would come out as
  // "/tmp/".
  EXPECT_TRUE(_kest_command_for_pid(static_cast<unsigned long>(pid), &limited, 5, &error));
  EXPECT_EQ(limited.text(), expected.substr(0, 5));
  // This closes the last write end, which ends the child's read loop. The child must also be
  // reaped before the next lookup, because a dead but unreaped process keeps its entry under
  // /proc.
  close(fds[1]);
  ASSERT_TRUE(kest_test::wait_child(pid, 10000, nullptr));

  Str gone;
  Error gone_error;
  EXPECT_FALSE(_kest_command_for_pid(static_cast<unsigned long>(pid), &gone, 100, &gone_error));
  EXPECT_EQ(gone_error.name(), KEST_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(gone_error.message(),
            "Failed to open \"/proc/" + std::to_string(pid) + "/cmdline\": No such file or directory");
}

TEST(Environment, SetUnsetClearAndCopy) {
  int status = -1;
  // Each step adds one word to r, and the child prints them together at the end. Running in a
  // child keeps _kest_clearenv() from wiping the environment that later tests use.
  std::string text = stderr_of_child(
      [] {
        std::string r;
        _kest_setenv("KEST_TEST_A", "1");
        _kest_setenv("KEST_TEST_B", "two");
        r += std::string(_kest_getenv("KEST_TEST_B")) + ";";
        _kest_setenv("KEST_TEST_B", nullptr);
        r += _kest_getenv("KEST_TEST_B") == nullptr ? "unset;" : "set;";
        char **env = _kest_get_environment();
        bool found = false;
        for (char **e = env; e != nullptr && *e != nullptr; ++e)
          found = found || std::string(*e) == "KEST_TEST_A=1";
        r += found ? "copied;" : "missing;";
        // The array is a copy that belongs to the caller, so each call of _kest_get_environment()
        // is paired with a free.
        kest_free_string_array(env);
        _kest_clearenv();
        env = _kest_get_environment();
        // An empty environment is an array whose first entry is null, not a null pointer, which
        // stands for failure in the allocation test below.
        r += env != nullptr && env[0] == nullptr ? "empty" : "not empty";
        kest_free_string_array(env);
        fprintf(stderr, "%s", r.c_str());
        return 0;
      },
      &status);
  EXPECT_EQ(text, "two;unset;copied;empty");
}

// Runs the environment probe (optionally as a set-user-id copy owned by
// nobody) with KEST_TEST_VAR set; returns what it printed.
std::string run_env_probe(const std::string &program) {
  return kest_test::output_of_child(1, [&] {
    setenv("KEST_TEST_VAR", "visible", 1);
    // execl() returns only when it fails, so the 127 is reached only if the probe could not be
    // started.
    execl(program.c_str(), program.c_str(), "KEST_TEST_VAR", static_cast<char *>(nullptr));
    return 127;
  });
}

TEST(Environment, ASetUserIdProcessSeesNoVariables) {
  std::string probe = std::string(KEST_TEST_HELPER_DIR) + "/env-probe";
  EXPECT_EQ(run_env_probe(probe), "setuid=0 value=visible\n");

  // Giving a file to another user takes root. The check without the set-user-id bit has already
  // run by this point.
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to make a set-user-id copy";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes refuse to run set-user-id";
#endif
  struct passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  TempDir dir;
  std::string copy = dir.file("env-probe");
  std::string bytes;
  ASSERT_TRUE(kest_test::read_file(probe, &bytes));
  ASSERT_TRUE(kest_test::write_file(copy, bytes));
  // The owner is changed before the mode, because chown() can clear the set-user-id bit.
  ASSERT_EQ(chown(copy.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string text = run_env_probe(copy);
  // A file system mounted with nosuid ignores the bit, and the probe then prints the same line as
  // the plain run; that says nothing about the code, so the test is skipped.
  if (text == "setuid=0 value=visible\n")
    GTEST_SKIP() << "the temporary directory does not honour set-user-id bits";
  EXPECT_EQ(text, "setuid=1 value=(none)\n");
}

TEST(Environment, CopyFailsCleanlyWithoutMemory) {
  kest_test::AllocSweep sweep;
  char **env = nullptr;
  sweep.run = [&] { return (env = _kest_get_environment()) != nullptr; };
  sweep.cleanup = [&] {
    kest_free_string_array(env);
    // Resetting the pointer keeps a later cleanup from freeing the same array twice.
    env = nullptr;
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

TEST(Time, RealTimeAndSleep) {
  // Both starting values fail the checks below, so a call that wrote nothing would be noticed.
  long sec = 0, usec = -1;
  _kest_get_real_time(&sec, &usec);
  EXPECT_GT(sec, 1600000000L);
  EXPECT_GE(usec, 0);
  EXPECT_LT(usec, 1000000);
  _kest_sleep_milliseconds(1);
}

// ---------------------------------------------------------------------
// Random bytes.

TEST(Random, AppendsTheRequestedNumberOfBytes) {
  Str s("keep");
  ASSERT_TRUE(_kest_generate_random_bytes(&s, 64));
  // 4 bytes of "keep" plus the 64 requested make 68: the bytes are added after the old text.
  EXPECT_EQ(s.text().size(), 68u);
  EXPECT_EQ(s.text().substr(0, 4), "keep");

  Str ascii;
  ASSERT_TRUE(_kest_generate_random_ascii(&ascii, 500));
  std::string text = ascii.text();
  ASSERT_EQ(text.size(), 500u);
  std::set<char> seen(text.begin(), text.end());
  for (char c : seen)
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << int(c);
  // With even draws a given character is missed with probability (61/62)^500, about 0.0003. Digits
  // plus letters of one case would give only 36 distinct characters and fail.
  EXPECT_GT(seen.size(), 40u) << "500 draws cover most of the 62 characters";
}

TEST(Random, ReadsTheSourceAndFallsBackWhenItIsShortOrMissing) {
  TempDir dir;
  std::string source = dir.file("source");
  std::string known(32, '\x5a');
  ASSERT_TRUE(kest_test::write_file(source, known));

  struct Case {
    const char *label;
    std::string path;
    int n;
  };
  // The source file holds 32 bytes: the first case asks for exactly that many, the second for 68
  // more than there are.
  const Case cases[] = {{"enough", source, 32}, {"short", source, 100}, {"missing", dir.file("none"), 100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    _kest_random_set_source_for_testing(c.path.c_str());
    std::string buffer(static_cast<size_t>(c.n), '\0');
    _kest_generate_random_bytes_buffer(buffer.data(), c.n);
    Str s;
    ASSERT_TRUE(_kest_generate_random_bytes(&s, c.n));
    _kest_random_set_source_for_testing(nullptr);
    if (c.n == 32) {
      EXPECT_EQ(buffer, known) << "the source is what is read";
    } else {
      // The fallback fills every byte; an all-zero result would mean it
      // left the buffer alone.
      EXPECT_NE(buffer, std::string(static_cast<size_t>(c.n), '\0'));
      // If a partial read were topped up by the fallback, the first 32 bytes would still be the
      // file's.
      EXPECT_NE(buffer.substr(0, 32), known) << "a short source is not used at all";
    }
    EXPECT_EQ(s.text().size(), static_cast<size_t>(c.n));
  }
}

// ---------------------------------------------------------------------
// Formatted lengths.

int measure(const char *format, ...) KEST_GNUC_PRINTF(1, 2);
// Wraps the variable arguments in a va_list, the form the measured function takes. The format
// attribute sits on the separate declaration, as GCC does not accept it in that place on a
// definition.
int measure(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = _kest_printf_string_upper_bound(format, args);
  va_end(args);
  return n;
}

TEST(PrintfLength, ExactForShortAndLongTexts) {
  EXPECT_EQ(measure("%s", ""), 0);
  // "42-abc" is 2 + 1 + 3 = 6 characters; the terminating NUL is not counted.
  EXPECT_EQ(measure("%d-%s", 42, "abc"), 6);
  std::string big(5000, 'z');
  EXPECT_EQ(measure("<%s>", big.c_str()), 5002);
  EXPECT_EQ(measure("%1024d", 1), 1024);
}

// ---------------------------------------------------------------------
// System log and errno names.

TEST(SystemLog, CopiesEachLineToStandardError) {
  int status = -1;
  std::string text = stderr_of_child(
      [] {
        _kest_system_log(KEST_SYSTEM_LOG_INFO, "info %d", 1);
        _kest_system_log(KEST_SYSTEM_LOG_SECURITY, "security %s", "two");
        // The value 7 is cast in as an unknown severity. MatchesRegex() has to match the whole
        // text, so a third line of output would fail the test.
        _kest_system_log(static_cast<KestSystemLogSeverity>(7), "never shown");
        return 0;
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_THAT(text, testing::MatchesRegex("kest\\[[0-9]+\\]: info 1\nkest\\[[0-9]+\\]: security two\n"));
}

TEST(SystemLog, FatalSeverityExitsWithStatusOne) {
  int status = -1;
  std::string text = stderr_of_child(
      [] {
        _kest_system_log(KEST_SYSTEM_LOG_FATAL, "cannot go on");
        // Reached only if the fatal call returned; exit status 1 therefore shows that the call
        // itself ended the process.
        return 0;
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(text, testing::MatchesRegex("kest\\[[0-9]+\\]: cannot go on\n"));
}

TEST(SystemErrors, NamesForTypicalErrnoValues) {
  // A sample of the mapping that callers rely on for their error names.
  EXPECT_STREQ(_kest_error_from_errno(ENOENT), KEST_ERROR_FILE_NOT_FOUND);
  EXPECT_STREQ(_kest_error_from_errno(EEXIST), KEST_ERROR_FILE_EXISTS);
  EXPECT_STREQ(_kest_error_from_errno(ENOMEM), KEST_ERROR_NO_MEMORY);
  EXPECT_STREQ(_kest_error_from_errno(EACCES), KEST_ERROR_ACCESS_DENIED);
  // EISDIR and 0 have no name of their own here and come out as the general failure.
  EXPECT_STREQ(_kest_error_from_errno(EISDIR), KEST_ERROR_FAILED);
  EXPECT_STREQ(_kest_error_from_errno(0), KEST_ERROR_FAILED);
  EXPECT_STREQ(_kest_strerror(ENOENT), "No such file or directory");
  // The helpers take no argument and read the thread's errno, so the test sets it directly.
  errno = EAGAIN;
  EXPECT_TRUE(_kest_get_is_errno_eagain_or_ewouldblock());
  _kest_set_errno_to_zero();
  EXPECT_FALSE(_kest_get_is_errno_nonzero());
}

TEST(SessionLookup, NoPlatformLookups) {
  bool supported = true;
  Str address;
  Error error;
  // Having no platform lookup counts as success with supported set to false and no error; the
  // launchd lookup below instead fails with an error.
  EXPECT_TRUE(_kest_lookup_session_address(&supported, &address, &error));
  EXPECT_FALSE(supported);
  EXPECT_FALSE(kest_error_is_set(&error));
  Error launchd;
  EXPECT_FALSE(_kest_lookup_launchd_socket(&address, "X", &launchd));
  EXPECT_EQ(launchd.name(), KEST_ERROR_NOT_SUPPORTED);
}

}  // namespace
