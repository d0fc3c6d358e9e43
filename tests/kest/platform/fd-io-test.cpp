/*
 * Runs the descriptor and pipe helpers against real kernel descriptors and checks the return
 * value, errno or error text and the state left behind. A test typically makes a pipe, acts on one
 * end through a helper and looks at the effect with plain system calls. An end that a test closes
 * itself is set to -1 in the Pipe object, marking it as gone. Closing all descriptors is tried in
 * a forked child, since it would strip the test process of its own.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "kest/platform/fd-io.h"
#include "kest/kest-errors.h"
#include "kest/platform/pipe.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::Pipe;
using Str = kest_test::ScopedString;

using Error = kest_test::ScopedError;

// An fd number that is certainly not open.
int closed_fd() {
  // The number stays unused only until something opens another descriptor, as the kernel hands out
  // the lowest free one. Callers therefore use it before opening anything more.
  int fd = dup(0);
  close(fd);
  return fd;
}

TEST(FdRead, AppendsWhatWasReadAndKeepsTheLengthOnFailure) {
  Pipe p;
  ASSERT_EQ(write(p.fds[1], "hello", 5), 5);
  Str buffer("pre:");
  EXPECT_EQ(_kest_read(p.fds[0], &buffer, 100), 5) << "a short read gives what there is";
  EXPECT_EQ(buffer.text(), "pre:hello");

  // With no writer left the empty pipe reports end of file; while a write end is open the read
  // would block.
  close(p.fds[1]);
  p.fds[1] = -1;
  EXPECT_EQ(_kest_read(p.fds[0], &buffer, 100), 0) << "end of file";
  EXPECT_EQ(buffer.text(), "pre:hello");

  errno = 0;
  EXPECT_EQ(_kest_read(closed_fd(), &buffer, 100), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(buffer.text(), "pre:hello");
}

TEST(FdRead, AStringThatCannotGrowIsENOMEM) {
  Pipe p;
  ASSERT_EQ(write(p.fds[1], "x", 1), 1);
  Str buffer("abc");
  kest_test::AllocSweep sweep;
  // The single byte in the pipe has to outlast the failed attempts: a read that took it before
  // failing to grow the string would leave nothing for the attempt that succeeds, and the final
  // "abcx" could not come out.
  sweep.run = [&] {
    errno = 0;
    int n = _kest_read(p.fds[0], &buffer, 4096);
    if (n < 0) {
      EXPECT_EQ(errno, ENOMEM);
    }
    return n >= 0;
  };
  sweep.check_unchanged = [&] { EXPECT_EQ(buffer.text(), "abc"); };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  EXPECT_EQ(buffer.text(), "abcx");
}

TEST(FdWrite, WritesARangeAndTwoPiecesInOrder) {
  Pipe p;
  Str one("0123456789");
  Str two("abcdef");
  // Start and length pick the bytes: 2,3 gives "234", then 8,2 and 1,2 give "89" and "bc", and 5,1
  // gives "f", which together make "23489bcf".
  EXPECT_EQ(_kest_write(p.fds[1], &one, 2, 3), 3);
  EXPECT_EQ(_kest_write_two(p.fds[1], &one, 8, 2, &two, 1, 2), 4);
  EXPECT_EQ(_kest_write_two(p.fds[1], &two, 5, 1, nullptr, 0, 0), 1) << "the second piece may be absent";
  close(p.fds[1]);
  p.fds[1] = -1;
  std::string out;
  ASSERT_TRUE(kest_test::read_all(p.fds[0], 5000, &out));
  EXPECT_EQ(out, "23489bcf");
}

TEST(FdFlags, DupCloseOnExecAndNonblocking) {
  Pipe p;
  Error error;
  int copy = _kest_dup(p.fds[0], &error);
  ASSERT_GE(copy, 3);
  EXPECT_NE(fcntl(copy, F_GETFD) & FD_CLOEXEC, 0) << "duplicates are close-on-exec";

  // The flag must be off beforehand, or the check after the call would prove nothing.
  EXPECT_EQ(fcntl(p.fds[1], F_GETFD) & FD_CLOEXEC, 0);
  _kest_fd_set_close_on_exec(p.fds[1]);
  EXPECT_NE(fcntl(p.fds[1], F_GETFD) & FD_CLOEXEC, 0);

  ASSERT_TRUE(_kest_set_fd_nonblocking(copy, &error));
  EXPECT_NE(fcntl(copy, F_GETFL) & O_NONBLOCK, 0);
  Str buffer;
  errno = 0;
  // The pipe is empty but its write end is still open, so a nonblocking read gives EAGAIN and not
  // the 0 of end of file.
  EXPECT_EQ(_kest_read(copy, &buffer, 10), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(_kest_close(copy, &error));
}

TEST(FdFlags, FailuresNameTheDescriptor) {
  int bad = closed_fd();
  // Brings the different return styles down to one bool, so dup's -1 becomes false. Messages are
  // compared whole.
  struct Case {
    const char *label;
    std::function<bool(KestError *)> call;
    std::string message;
  };
  const Case cases[] = {
      {"close", [&](KestError *e) { return _kest_close(bad, e); }, "Could not close fd " + std::to_string(bad)},
      {"dup", [&](KestError *e) { return _kest_dup(bad, e) >= 0; }, "Could not duplicate fd " + std::to_string(bad)},
      {"nonblocking", [&](KestError *e) { return _kest_set_fd_nonblocking(bad, e); },
       "Failed to get flags from file descriptor " + std::to_string(bad) + ": Bad file descriptor"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Error error;
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(error.name(), KEST_ERROR_FAILED);
    EXPECT_EQ(error.message(), c.message);
  }
}

TEST(FdCloseAll, ClosesEverythingAboveStandardError) {
  Pipe report;
  pid_t pid = kest_test::fork_child([&] {
    int keep = dup(report.fds[1]);
    int extra = open("/dev/null", O_RDONLY);
    // Standard streams stay; the rest goes.  The report travels on a
    // duplicate placed on descriptor 2.
    dup2(keep, 2);
    // Descriptor 2 now refers to the pipe, so the child can still report once `keep` is gone.
    _kest_close_all();
    bool closed = fcntl(extra, F_GETFD) < 0 && fcntl(keep, F_GETFD) < 0;
    kest_test::write_text(2, closed ? "closed" : "open");
    return 0;
  });
  // Unless the parent drops its own write end, the pipe cannot reach end of file when the child
  // exits.
  close(report.fds[1]);
  report.fds[1] = -1;
  std::string text;
  EXPECT_TRUE(kest_test::read_all(report.fds[0], 10000, &text));
  int status;
  ASSERT_TRUE(kest_test::wait_child(pid, 10000, &status));
  EXPECT_EQ(text, "closed");
}

TEST(FullDuplexPipe, ConnectedCloseOnExecAndBlockingAsAsked) {
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "nonblocking");
    int a = -1, b = -1;
    Error error;
    ASSERT_TRUE(_kest_full_duplex_pipe(&a, &b, blocking, &error));
    for (int fd : {a, b}) {
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, !blocking);
    }
    // Both directions carry data.
    char c = 0;
    ASSERT_EQ(write(a, "x", 1), 1);
    ASSERT_EQ(read(b, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ASSERT_EQ(write(b, "y", 1), 1);
    ASSERT_EQ(read(a, &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(a);
    close(b);
  }
}

TEST(KestPipeTest, StateWriteAndClose) {
  KestPipe kp;
  _kest_pipe_init_stdout(&kp);
  EXPECT_TRUE(_kest_pipe_is_valid(&kp));
  EXPECT_TRUE(_kest_pipe_is_stdout_or_stderr(&kp));
  // Standard output is invalidated here and not closed, because the test process still needs it.
  _kest_pipe_invalidate(&kp);
  EXPECT_FALSE(_kest_pipe_is_valid(&kp));

  Pipe p;
  _kest_pipe_init(&kp, p.fds[1]);
  EXPECT_FALSE(_kest_pipe_is_stdout_or_stderr(&kp));
  Str text("address\n");
  Error error;
  EXPECT_EQ(_kest_pipe_write(&kp, &text, 0, 8, &error), 8);
  EXPECT_EQ(_kest_pipe_close(&kp, &error), 0);
  EXPECT_FALSE(_kest_pipe_is_valid(&kp)) << "closing invalidates";
  p.fds[1] = -1;

  KestPipe bad;
  _kest_pipe_init(&bad, closed_fd());
  Error write_error;
  EXPECT_LT(_kest_pipe_write(&bad, &text, 0, 8, &write_error), 0);
  EXPECT_EQ(write_error.name(), KEST_ERROR_FAILED);
  EXPECT_EQ(write_error.message(), "Writing to pipe: Bad file descriptor\n");
  Error close_error;
  EXPECT_EQ(_kest_pipe_close(&bad, &close_error), -1);
  EXPECT_TRUE(_kest_pipe_is_valid(&bad)) << "a failed close keeps the descriptor";
}

}  // namespace
