// KestError, the allocation wrappers, shutdown callbacks and the rules that
// decide whether a warning or a failed check ends the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "kest/foundation/diagnostics.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"

using kest_test::capture_stderr;
using kest_test::check_failure_text;
using kest_test::run_in_child;
using testing::HasSubstr;
using testing::MatchesRegex;

namespace {

TEST(Memory, ZeroSizesAllocateNothing) {
  EXPECT_EQ(kest_malloc(0), nullptr);
  EXPECT_EQ(kest_malloc0(0), nullptr);
  char byte = 'x';
  EXPECT_EQ(_kest_memdup(&byte, 0), nullptr);

  void *p = kest_malloc(16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kest_realloc(p, 0), nullptr);  // frees p: LeakSanitizer would see it otherwise

  void *q = kest_realloc(nullptr, 8);  // null memory allocates
  ASSERT_NE(q, nullptr);
  kest_free(q);
  kest_free(nullptr);
  kest_free_string_array(nullptr);
}

TEST(Memory, Malloc0ZeroFills) {
  auto *p = static_cast<unsigned char *>(kest_malloc0(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(p[i], 0);
  kest_free(p);
}

TEST(Memory, StringArrays) {
  const char *source[] = {"one", "", "three", nullptr};
  char **copy = _kest_dup_string_array(source);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy[0], "one");
  EXPECT_STREQ(copy[1], "");
  EXPECT_STREQ(copy[2], "three");
  EXPECT_EQ(copy[3], nullptr);
  EXPECT_TRUE(_kest_string_array_contains(const_cast<const char **>(copy), ""));
  EXPECT_TRUE(_kest_string_array_contains(const_cast<const char **>(copy), "three"));
  EXPECT_FALSE(_kest_string_array_contains(const_cast<const char **>(copy), "thre"));
  kest_free_string_array(copy);
  EXPECT_EQ(_kest_dup_string_array(nullptr), nullptr);
  EXPECT_EQ(_kest_strdup(nullptr), nullptr);
}

TEST(Memory, DupStringArrayUnderAllocationFailure) {
  const char *source[] = {"alpha", "beta", "gamma", nullptr};
  char **copy = nullptr;
  int allocations = kest_test::run_alloc_sweep(
      [&] {
        copy = _kest_dup_string_array(source);
        return copy != nullptr;
      },
      [&] {
        kest_free_string_array(copy);
        copy = nullptr;
      });
  EXPECT_EQ(allocations, 4);  // the array and three strings
}

TEST(Errors, DefaultMessages) {
  struct Case {
    const char *name;
    const char *message;
  };
  const Case cases[] = {
      {"org.ostrel.Kest.Error.Failed", "Unknown error"},
      {"org.ostrel.Kest.Error.NoMemory", "Not enough memory available"},
      {"org.ostrel.Kest.Error.IOError", "Error reading or writing data"},
      {"org.ostrel.Kest.Error.BadAddress", "Could not parse address"},
      {"org.ostrel.Kest.Error.NotSupported", "Feature not supported"},
      {"org.ostrel.Kest.Error.LimitsExceeded", "Resource limits exceeded"},
      {"org.ostrel.Kest.Error.AccessDenied", "Permission denied"},
      {"org.ostrel.Kest.Error.AuthFailed", "Could not authenticate to server"},
      {"org.ostrel.Kest.Error.NoServer", "No server available at address"},
      {"org.ostrel.Kest.Error.Timeout", "Connection timed out"},
      {"org.ostrel.Kest.Error.NoNetwork", "Network unavailable"},
      {"org.ostrel.Kest.Error.AddressInUse", "Address already in use"},
      {"org.ostrel.Kest.Error.Disconnected", "Disconnected."},
      {"org.ostrel.Kest.Error.InvalidArgs", "Invalid arguments."},
      {"org.ostrel.Kest.Error.NoReply", "Did not get a reply message."},
      {"org.ostrel.Kest.Error.FileNotFound", "File doesn't exist."},
      {"org.ostrel.Kest.Error.ObjectPathInUse", "Object path already in use"},
      // Names outside the table are their own message.
      {"org.ostrel.Kest.Error.FileExists", "org.ostrel.Kest.Error.FileExists"},
      {"com.example.Custom", "com.example.Custom"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KestError allocated = KEST_ERROR_INIT;
    kest_set_error(&allocated, c.name, nullptr);
    EXPECT_STREQ(allocated.name, c.name);
    EXPECT_STREQ(allocated.message, c.message);
    EXPECT_NE(allocated.name, c.name);  // copied, not borrowed
    kest_error_free(&allocated);
    EXPECT_FALSE(kest_error_is_set(&allocated));

    KestError borrowed;
    kest_error_init(&borrowed);
    kest_set_error_const(&borrowed, c.name, nullptr);
    EXPECT_EQ(borrowed.name, c.name);
    EXPECT_STREQ(borrowed.message, c.message);
    kest_error_free(&borrowed);
  }
}

TEST(Errors, FormattedMessageAndNames) {
  KestError error = KEST_ERROR_INIT;
  EXPECT_FALSE(kest_error_is_set(&error));
  EXPECT_FALSE(kest_error_has_name(&error, KEST_ERROR_FAILED));
  kest_set_error(&error, KEST_ERROR_FILE_NOT_FOUND, "Failed to open \"%s\": %s", "/x", "gone");
  EXPECT_TRUE(kest_error_is_set(&error));
  EXPECT_TRUE(kest_error_has_name(&error, KEST_ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(kest_error_has_name(&error, "org.ostrel.Kest.Error.FileNotFoun"));
  EXPECT_STREQ(error.message, "Failed to open \"/x\": gone");
  kest_error_free(&error);
}

TEST(Errors, NullErrorIsIgnoredWithoutReport) {
  std::string err = capture_stderr([] {
    kest_set_error(nullptr, KEST_ERROR_FAILED, "x %d", 1);
    kest_set_error(nullptr, nullptr, nullptr);  // no checks at all for a null error
    kest_set_error_const(nullptr, "x", nullptr);
  });
  EXPECT_EQ(err, "");

  err = capture_stderr([] { kest_set_error_const(nullptr, nullptr, nullptr); });
  EXPECT_THAT(err, HasSubstr(check_failure_text("name != NULL")));
}

TEST(Errors, SettingASetErrorIsACheckFailure) {
  KestError error = KEST_ERROR_INIT;
  kest_set_error_const(&error, KEST_ERROR_TIMEOUT, "first");
  std::string err = capture_stderr([&] { kest_set_error(&error, KEST_ERROR_FAILED, "second"); });
  EXPECT_THAT(err, HasSubstr(check_failure_text("(error) == NULL || !kest_error_is_set ((error))")));
  err = capture_stderr([&] { kest_set_error_const(&error, KEST_ERROR_FAILED, "second"); });
  EXPECT_THAT(err, HasSubstr(check_failure_text("(error) == NULL || !kest_error_is_set ((error))")));
  EXPECT_STREQ(error.name, KEST_ERROR_TIMEOUT);
  EXPECT_STREQ(error.message, "first");
  kest_error_free(&error);
}

TEST(Errors, MoveError) {
  KestError src = KEST_ERROR_INIT;
  KestError dest = KEST_ERROR_INIT;
  kest_set_error(&src, KEST_ERROR_IO_ERROR, "disk %s", "gone");
  const char *message = src.message;
  kest_move_error(&src, &dest);
  EXPECT_FALSE(kest_error_is_set(&src));
  EXPECT_EQ(dest.message, message);  // ownership moved, no copy
  EXPECT_TRUE(kest_error_has_name(&dest, KEST_ERROR_IO_ERROR));

  // Into a set destination: a check failure, both left as they were.
  kest_set_error(&src, KEST_ERROR_FAILED, "other");
  std::string err = capture_stderr([&] { kest_move_error(&src, &dest); });
  EXPECT_THAT(err, HasSubstr(check_failure_text("(dest) == NULL || !kest_error_is_set ((dest))")));
  EXPECT_STREQ(src.message, "other");
  EXPECT_STREQ(dest.message, "disk gone");
  kest_error_free(&dest);

  // Into null: the source is freed (LeakSanitizer checks it).
  kest_move_error(&src, nullptr);
  EXPECT_FALSE(kest_error_is_set(&src));
}

TEST(Errors, CheckFailureReportText) {
  std::string err = capture_stderr([] { kest_error_init(nullptr); });
  EXPECT_THAT(err, MatchesRegex("process [0-9]+: arguments to unknown function\\(\\) were incorrect, "
                                "assertion \"error != NULL\" failed in file kest/foundation/errors\\.cpp line [0-9]+\\.\n"
                                "This is normally a bug in some application using the Kest library\\.\n"));
  err = capture_stderr([] { EXPECT_FALSE(kest_error_is_set(nullptr)); });
  EXPECT_THAT(err, HasSubstr(check_failure_text("error != NULL")));
  KestError error = KEST_ERROR_INIT;
  err = capture_stderr([&] { EXPECT_FALSE(kest_error_has_name(&error, nullptr)); });
  EXPECT_THAT(err, HasSubstr(check_failure_text("name != NULL")));
}

TEST(Errors, SetErrorFallsBackToConstantNoMemory) {
  KestError error = KEST_ERROR_INIT;
  int allocations = kest_test::run_alloc_sweep(
      [&] {
        kest_set_error(&error, KEST_ERROR_ACCESS_DENIED, "Connection \"%s\" is not allowed to own %s", ":1.7",
                       "org.example.Name");
        if (kest_error_has_name(&error, KEST_ERROR_NO_MEMORY)) {
          EXPECT_STREQ(error.message, "Not enough memory");
          return false;
        }
        EXPECT_STREQ(error.message, "Connection \":1.7\" is not allowed to own org.example.Name");
        return true;
      },
      [&] { kest_error_free(&error); });
  EXPECT_GE(allocations, 2);
}

// Outcome of a warning or check failure in a child with KEST_FATAL_WARNINGS
// set to `value`.
struct FatalCase {
  const char *value;  // null: unset
  bool warning_fatal;
  bool check_fatal;
  bool complains;
};

bool died_by_abort(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }

TEST(Diagnostics, FatalWarningsVariable) {
  const FatalCase cases[] = {
      {nullptr, false, true, false}, {"0", false, false, false}, {"1", true, true, false},
      {"10", true, true, false},     {"", false, true, false},   {"yes", false, true, true},
  };
  for (const FatalCase &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::string err;
    int status = run_in_child(c.value, [] { _kest_warn("plain warning\n"); }, &err);
    EXPECT_EQ(died_by_abort(status), c.warning_fatal) << err;
    EXPECT_THAT(err, HasSubstr("plain warning\n"));
    if (c.warning_fatal) {
      EXPECT_THAT(err, HasSubstr("  Kest not compiled with backtrace support so unable to print a backtrace\n"));
    }
    EXPECT_EQ(err.find("KEST_FATAL_WARNINGS should be set to 0 or 1 if set, not 'yes'") != std::string::npos,
              c.complains);

    status = run_in_child(c.value, [] { kest_error_free(nullptr); }, &err);
    EXPECT_EQ(died_by_abort(status), c.check_fatal) << err;
    EXPECT_THAT(err, HasSubstr(check_failure_text("error != NULL")));
    if (!c.check_fatal) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
}

std::vector<std::string> *shutdown_log;

void log_shutdown(void *data) { shutdown_log->push_back(static_cast<const char *>(data)); }

void register_late(void *data) {
  shutdown_log->push_back(static_cast<const char *>(data));
  _kest_register_shutdown_func(log_shutdown, const_cast<char *>("late"));
}

TEST(Shutdown, CallbacksRunLastRegisteredFirstAndGenerationAdvances) {
  // Process-wide state: run the whole sequence in a child.
  int status = run_in_child("0", [] {
    std::vector<std::string> log;
    shutdown_log = &log;
    int32_t start = _kest_current_generation;
    bool ok = _kest_register_shutdown_func(log_shutdown, const_cast<char *>("first")) &&
              _kest_register_shutdown_func(register_late, const_cast<char *>("second")) &&
              _kest_register_shutdown_func(log_shutdown, const_cast<char *>("third"));
    kest_shutdown();
    std::vector<std::string> expected = {"third", "second", "late", "first"};
    if (!ok || start != 1 || _kest_current_generation != 2 || log != expected)
      _exit(1);
    kest_shutdown();  // nothing registered: only the generation moves
    if (_kest_current_generation != 3 || log.size() != 4)
      _exit(2);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Shutdown, RegistrationUnderAllocationFailure) {
  int status = run_in_child("0", [] {
    std::vector<std::string> log;
    shutdown_log = &log;
    kest_test::run_alloc_sweep([] { return _kest_register_shutdown_func(log_shutdown, const_cast<char *>("x")); },
                               [] { kest_shutdown(); });
    // Only the successful registration ran.
    if (testing::Test::HasFailure() || log.size() != 1)
      _exit(1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
