// Nonce files: their layout on disk, reading and sending a nonce, and the
// accepting side's check, including peers that send too little or nothing.
#include "kest/platform/nonce.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kest/platform/fd-io.h"
#include "kest/kest-memory.h"
#include "kest/platform/paths.h"
#include "kest/platform/socket-connect.h"
#include "kest/platform/socket-listen.h"
#include "kest/platform/sockets.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::ScopedError;
using kest_test::ScopedString;
using kest_test::TempDir;

std::string path_of(const KestString *s) { return _kest_string_get_const_data(s); }

std::string nonce_of(const KestNonceFile &nf) {
  std::string contents;
  EXPECT_TRUE(kest_test::read_file(path_of(&nf.path), &contents));
  return contents;
}

// Names in the temporary directory that look like nonce directories.
// Some tests count the nonce directories in the temporary directory; other
// test programs running at the same time make their own there, so this
// program gets a temporary directory of its own before anything reads it.
struct PrivateTmpdir {
  kest_test::TempDir dir;
  PrivateTmpdir() { setenv("TMPDIR", dir.path().c_str(), 1); }
};
PrivateTmpdir private_tmpdir;

std::vector<std::string> nonce_dirs() {
  std::vector<std::string> names;
  DIR *dir = opendir(_kest_get_tmpdir());
  if (dir == nullptr)
    return names;
  while (struct dirent *entry = readdir(dir))
    if (std::string(entry->d_name).rfind("kest_nonce-", 0) == 0)
      names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

TEST(NonceFileTest, CreateLaysOutPrivateDirectoryAndSixteenBytesAndDeleteRemovesBoth) {
  KestNonceFile nf;
  ScopedError error;
  ASSERT_TRUE(_kest_noncefile_create(&nf, &error)) << error.message();

  std::string dir = path_of(&nf.dir);
  std::string prefix = std::string(_kest_get_tmpdir()) + "/kest_nonce-";
  ASSERT_EQ(dir.rfind(prefix, 0), 0u) << dir;
  std::string suffix = dir.substr(prefix.size());
  ASSERT_EQ(suffix.size(), 8u);
  for (char c : suffix)
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << suffix;
  EXPECT_EQ(path_of(_kest_noncefile_get_path(&nf)), dir + "/nonce");

  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path_of(&nf.path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(nonce_of(nf).size(), size_t(KEST_NONCE_LENGTH));
  std::string path = path_of(&nf.path);

  ASSERT_TRUE(_kest_noncefile_delete(&nf, &error)) << error.message();
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

TEST(NonceFileTest, TwoFilesGetDifferentDirectoriesAndNonces) {
  KestNonceFile a, b;
  ASSERT_TRUE(_kest_noncefile_create(&a, nullptr));
  ASSERT_TRUE(_kest_noncefile_create(&b, nullptr));
  EXPECT_NE(path_of(&a.dir), path_of(&b.dir));
  EXPECT_NE(nonce_of(a), nonce_of(b));
  EXPECT_TRUE(_kest_noncefile_delete(&a, nullptr));
  EXPECT_TRUE(_kest_noncefile_delete(&b, nullptr));
}

TEST(NonceFileTest, CreateUnderAllocationFailureLeavesNoDirectory) {
  std::vector<std::string> before = nonce_dirs();
  KestNonceFile nf;
  bool made = false;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    ScopedError error;
    made = _kest_noncefile_create(&nf, &error);
    if (!made) {
      EXPECT_TRUE(error.name() == KEST_ERROR_NO_MEMORY) << error.name() << ": " << error.message();
    }
    return made;
  };
  sweep.check_unchanged = [&] { EXPECT_EQ(nonce_dirs(), before); };
  sweep.cleanup = [&] {
    if (made)
      _kest_noncefile_delete(&nf, nullptr);
    made = false;
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

TEST(NonceFileTest, DeleteReportsAFileAlreadyGoneAndStillFreesTheNames) {
  KestNonceFile nf;
  ASSERT_TRUE(_kest_noncefile_create(&nf, nullptr));
  std::string dir = path_of(&nf.dir);
  ASSERT_EQ(unlink(path_of(&nf.path).c_str()), 0);
  ScopedError error;
  EXPECT_FALSE(_kest_noncefile_delete(&nf, &error));
  EXPECT_FALSE(error.name().empty());
  // The directory still goes, so nothing is left behind.
  EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

TEST(ReadNonceTest, TakesTheFirstSixteenBytesAndRefusesShortOrMissingFiles) {
  TempDir tmp;
  const std::string sixteen = "0123456789abcdef";
  struct Case {
    const char *name;
    const char *contents;  // null: no file
    bool ok;
  } cases[] = {
      {"missing", nullptr, false},
      {"empty", "", false},
      {"fifteen bytes", "0123456789abcde", false},
      {"sixteen bytes", "0123456789abcdef", true},
      {"longer", "0123456789abcdefXYZ", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.file(std::string("nonce-") + c.name);
    if (c.contents != nullptr) {
      ASSERT_TRUE(kest_test::write_file(path, c.contents));
    }
    ScopedString fname(path);
    ScopedString nonce("kept");
    ScopedError error;
    EXPECT_EQ(_kest_read_nonce(&fname, &nonce, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(nonce.text(), "kept" + sixteen);
    } else {
      EXPECT_EQ(nonce.text(), "kept");
      EXPECT_EQ(error.name(), KEST_ERROR_FILE_NOT_FOUND);
      EXPECT_EQ(error.message(), "Could not read nonce from file " + path);
    }
  }
}

TEST(SendNonceTest, WritesTheFileNonceAndReportsAFailedWrite) {
  KestNonceFile nf;
  ASSERT_TRUE(_kest_noncefile_create(&nf, nullptr));
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ScopedError error;
  ASSERT_TRUE(_kest_send_nonce(fds[0], &nf.path, &error)) << error.message();
  char got[KEST_NONCE_LENGTH + 1];
  ASSERT_EQ(read(fds[1], got, sizeof got), KEST_NONCE_LENGTH);
  EXPECT_EQ(std::string(got, KEST_NONCE_LENGTH), nonce_of(nf));

  close(fds[0]);
  close(fds[1]);
  // A descriptor that was just closed cannot be written to.
  ScopedError write_error;
  EXPECT_FALSE(_kest_send_nonce(fds[0], &nf.path, &write_error));
  EXPECT_EQ(write_error.message(),
            "Failed to send nonce (fd=" + std::to_string(fds[0]) + "): " + std::string(strerror(EBADF)));

  ScopedString missing("/nonexistent/kest/nonce");
  ScopedError read_error;
  EXPECT_FALSE(_kest_send_nonce(fds[0], &missing, &read_error));
  EXPECT_EQ(read_error.name(), KEST_ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(_kest_noncefile_delete(&nf, nullptr));
}

// A TCP listener on 127.0.0.1 with a nonce file, for the accepting side.
class NonceServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_kest_noncefile_create(&nf_, nullptr));
    have_nf_ = true;
    ScopedString port;
    int *fds = nullptr;
    ScopedError error;
    int n = _kest_listen_tcp_socket("127.0.0.1", "0", "ipv4", &port, &fds, &error);
    ASSERT_EQ(n, 1) << error.message();
    listen_fd_ = fds[0];
    kest_free(fds);
    port_ = port.text();
  }
  void TearDown() override {
    if (listen_fd_ >= 0)
      close(listen_fd_);
    if (have_nf_)
      _kest_noncefile_delete(&nf_, nullptr);
  }

  // A plain blocking connection to the listener.
  int connect_plain() {
    ScopedError error;
    int fd = _kest_connect_tcp_socket("127.0.0.1", port_.c_str(), "ipv4", &error);
    EXPECT_GE(fd, 0) << error.message();
    if (fd >= 0)
      set_blocking(fd);
    return fd;
  }

  static void set_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }

  // Accepts the pending connection, non-blocking, as a server does.
  int accept_raw() {
    struct pollfd pfd = {listen_fd_, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 5000), 1);
    int fd = _kest_accept(listen_fd_);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      EXPECT_TRUE(_kest_set_fd_nonblocking(fd, nullptr));
    }
    return fd;
  }

  // Feeds the check what arrives on fd until it is decided or nothing more
  // comes for `quiet_ms`; INCOMPLETE then.
  static KestNonceCheckResult check_until_decided(KestNonceCheck *check, int fd, KestError *error,
                                                  int quiet_ms = 300) {
    for (;;) {
      KestNonceCheckResult result = _kest_nonce_check_read(check, fd, error);
      if (result != KEST_NONCE_CHECK_INCOMPLETE)
        return result;
      struct pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, quiet_ms) != 1)
        return result;
    }
  }

  void write_bytes(int fd, const std::string &bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }

  KestNonceFile nf_;
  bool have_nf_ = false;
  int listen_fd_ = -1;
  std::string port_;
};

TEST_F(NonceServer, CheckReportsEachWayAPeerCanFail) {
  std::string nonce = nonce_of(nf_);
  std::string wrong = nonce;
  wrong[KEST_NONCE_LENGTH - 1] ^= 1;
  std::string first_wrong = nonce;
  first_wrong[0] ^= 1;
  struct Case {
    const char *name;
    std::string sent;
    bool close_after;
    KestNonceCheckResult result;
    const char *error_name;  // null: no error
    const char *message_start;
  } cases[] = {
      {"right nonce", nonce, false, KEST_NONCE_CHECK_MATCHED, nullptr, nullptr},
      {"right nonce with more data behind it", nonce + "AUTH", false, KEST_NONCE_CHECK_MATCHED, nullptr, nullptr},
      {"last byte differs", wrong, false, KEST_NONCE_CHECK_FAILED, KEST_ERROR_ACCESS_DENIED,
       "Nonces do not match, access denied (fd="},
      {"first byte differs", first_wrong, false, KEST_NONCE_CHECK_FAILED, KEST_ERROR_ACCESS_DENIED,
       "Nonces do not match, access denied (fd="},
      {"too short, then closed", nonce.substr(0, 10), true, KEST_NONCE_CHECK_FAILED, KEST_ERROR_IO_ERROR,
       "Could not read nonce from socket (fd="},
      {"nothing, then closed", "", true, KEST_NONCE_CHECK_FAILED, KEST_ERROR_IO_ERROR,
       "Could not read nonce from socket (fd="},
      // Left waiting, without blocking: the connection's own time limit
      // ends it.
      {"too short, then silent", nonce.substr(0, 10), false, KEST_NONCE_CHECK_INCOMPLETE, nullptr, nullptr},
      {"silent peer", "", false, KEST_NONCE_CHECK_INCOMPLETE, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int client = connect_plain();
    ASSERT_GE(client, 0);
    if (!c.sent.empty())
      write_bytes(client, c.sent);
    if (c.close_after)
      close(client);
    int server = accept_raw();
    KestNonceCheck check;
    ASSERT_TRUE(_kest_nonce_check_init(&check, &nf_, nullptr));
    ScopedError error;
    EXPECT_EQ(check_until_decided(&check, server, &error), c.result) << error.message();
    if (c.error_name != nullptr) {
      EXPECT_EQ(error.name(), c.error_name);
      EXPECT_EQ(error.message(), std::string(c.message_start) + std::to_string(server) + ")");
    } else {
      EXPECT_FALSE(error.is_set()) << error.message();
    }
    if (c.result == KEST_NONCE_CHECK_MATCHED) {
      // Not a byte beyond the nonce was taken from the connection.
      std::string rest = c.sent.substr(KEST_NONCE_LENGTH);
      char buf[64];
      ssize_t n = read(server, buf, sizeof buf);
      EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), rest);
    }
    if (c.result == KEST_NONCE_CHECK_INCOMPLETE)
      _kest_nonce_check_clear(&check);
    close(server);
    if (!c.close_after)
      close(client);
  }
}

// Reading never waits: each call takes what has arrived and returns.
TEST_F(NonceServer, NonceArrivingInPiecesIsAccepted) {
  std::string nonce = nonce_of(nf_);
  int client = connect_plain();
  ASSERT_GE(client, 0);
  int server = accept_raw();
  KestNonceCheck check;
  ASSERT_TRUE(_kest_nonce_check_init(&check, &nf_, nullptr));
  EXPECT_EQ(_kest_nonce_check_read(&check, server, nullptr), KEST_NONCE_CHECK_INCOMPLETE);
  write_bytes(client, nonce.substr(0, 5));
  EXPECT_EQ(check_until_decided(&check, server, nullptr), KEST_NONCE_CHECK_INCOMPLETE);
  EXPECT_EQ(check.n_received, 5);
  write_bytes(client, nonce.substr(5));
  EXPECT_EQ(check_until_decided(&check, server, nullptr), KEST_NONCE_CHECK_MATCHED);
  close(server);
  close(client);
}

TEST_F(NonceServer, TheNonceClientMatchesAndAnyOtherFails) {
  // The connecting side sends the nonce of the file named in its address.
  ScopedError error;
  int good = _kest_connect_tcp_socket_with_nonce("127.0.0.1", port_.c_str(), "ipv4",
                                                 path_of(&nf_.path).c_str(), &error);
  ASSERT_GE(good, 0) << error.message();
  int accepted = accept_raw();
  KestNonceCheck check;
  ASSERT_TRUE(_kest_nonce_check_init(&check, &nf_, nullptr));
  EXPECT_EQ(check_until_decided(&check, accepted, nullptr), KEST_NONCE_CHECK_MATCHED);
  close(accepted);
  close(good);

  TempDir tmp;
  std::string other = tmp.file("nonce");
  ASSERT_TRUE(kest_test::write_file(other, std::string(KEST_NONCE_LENGTH, 'x')));
  int bad = _kest_connect_tcp_socket_with_nonce("127.0.0.1", port_.c_str(), "ipv4", other.c_str(), &error);
  ASSERT_GE(bad, 0) << error.message();
  accepted = accept_raw();
  ASSERT_TRUE(_kest_nonce_check_init(&check, &nf_, nullptr));
  ScopedError check_error;
  EXPECT_EQ(check_until_decided(&check, accepted, &check_error), KEST_NONCE_CHECK_FAILED);
  EXPECT_EQ(check_error.name(), KEST_ERROR_ACCESS_DENIED);
  close(accepted);
  close(bad);
}

TEST_F(NonceServer, CheckWithoutAReadableNonceCannotStart) {
  std::string nonce = nonce_of(nf_);
  ASSERT_EQ(unlink(path_of(&nf_.path).c_str()), 0);
  KestNonceCheck check;
  ScopedError error;
  EXPECT_FALSE(_kest_nonce_check_init(&check, &nf_, &error));
  EXPECT_EQ(error.name(), KEST_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(error.message(), "Could not read nonce from file " + path_of(&nf_.path));
  // Put a file back so that TearDown's delete finds both names.
  ASSERT_TRUE(kest_test::write_file(path_of(&nf_.path), nonce));
}

// Nonces differing in any one byte are unequal; equal ones are equal.
TEST(NonceEqualTest, EveryByteCounts) {
  char a[KEST_NONCE_LENGTH], b[KEST_NONCE_LENGTH];
  for (int i = 0; i < KEST_NONCE_LENGTH; ++i)
    a[i] = b[i] = char(0x80 + i);
  EXPECT_TRUE(_kest_nonce_equal(a, b));
  for (int i = 0; i < KEST_NONCE_LENGTH; ++i) {
    SCOPED_TRACE(i);
    b[i] ^= 0x01;
    EXPECT_FALSE(_kest_nonce_equal(a, b));
    b[i] ^= 0x41;
    EXPECT_FALSE(_kest_nonce_equal(a, b));
    b[i] ^= 0x40;
  }
  EXPECT_TRUE(_kest_nonce_equal(a, b));
}

}  // namespace
