// Nonce files: their layout on disk, reading and sending a nonce, and the
// accepting side's check, including peers that send too little or nothing.
#include "kest/nonce.h"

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

#include "kest/fd-io.h"
#include "kest/kest-memory.h"
#include "kest/paths.h"
#include "kest/socket-connect.h"
#include "kest/socket-listen.h"
#include "kest/sockets.h"
#include "kest/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::ScopedError;
using kest_test::ScopedString;
using kest_test::TempDir;

// The text is copied out of the KestString, so a caller can keep the path after
// _kest_noncefile_delete has dealt with the names inside the KestNonceFile.
std::string path_of(const KestString *s) { return _kest_string_get_const_data(s); }

// A function that returns a value cannot use ASSERT, so a failed read is recorded by EXPECT and
// the caller carries on with whatever contents holds.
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
  // As a member, dir is built before the constructor body runs, so its path exists when TMPDIR is
  // set. It lives as long as the enclosing object.
  kest_test::TempDir dir;
  PrivateTmpdir() { setenv("TMPDIR", dir.path().c_str(), 1); }
};
// A namespace-scope object is constructed before the test bodies in this file run, so TMPDIR is
// already changed when they first ask for the temporary directory.
PrivateTmpdir private_tmpdir;

// Names come in readdir order, unsorted, so comparing two results also compares their order. A
// directory that cannot be opened gives the same empty list as one without matches.
std::vector<std::string> nonce_dirs() {
  std::vector<std::string> names;
  DIR *dir = opendir(_kest_get_tmpdir());
  if (dir == nullptr)
    return names;
  // rfind with position 0 can only match at the start, which makes it a prefix test:
  // "kest_nonce-ab" gives 0, while "x-kest_nonce-ab" gives npos.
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
  // This has to be fatal, because substr below cuts at prefix.size() and would throw if dir were
  // shorter than the prefix.
  ASSERT_EQ(dir.rfind(prefix, 0), 0u) << dir;
  std::string suffix = dir.substr(prefix.size());
  ASSERT_EQ(suffix.size(), 8u);
  // isalnum is undefined for negative values other than EOF, and plain char may be signed, hence
  // the cast.
  for (char c : suffix)
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << suffix;
  EXPECT_EQ(path_of(_kest_noncefile_get_path(&nf)), dir + "/nonce");

  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and leaves the permissions: 0700 for the directory, so only
  // its owner can enter it, and 0600 for the file.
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

// The three callbacks share made and nf: run records whether create succeeded, and cleanup deletes
// only after a success, because a failed create must already have removed its own directory.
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
    // Clearing the flag keeps a second cleanup from deleting the same nonce file again.
    made = false;
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

TEST(NonceFileTest, DeleteReportsAFileAlreadyGoneAndStillFreesTheNames) {
  KestNonceFile nf;
  ASSERT_TRUE(_kest_noncefile_create(&nf, nullptr));
  // The directory name is copied first because it is still needed after the delete call.
  std::string dir = path_of(&nf.dir);
  ASSERT_EQ(unlink(path_of(&nf.path).c_str()), 0);
  ScopedError error;
  // A false result does not mean that nothing was done: the missing file is reported, yet the
  // directory is removed as well.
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
    // Each case has a file name of its own, so the "missing" case cannot pick up a file written by
    // another.
    std::string path = tmp.file(std::string("nonce-") + c.name);
    if (c.contents != nullptr) {
      ASSERT_TRUE(kest_test::write_file(path, c.contents));
    }
    ScopedString fname(path);
    // Starting with text in the buffer shows that the nonce is appended: success gives
    // "kept0123456789abcdef", with XYZ of the longer file left out, and failure leaves "kept"
    // alone.
    ScopedString nonce("kept");
    ScopedError error;
    EXPECT_EQ(_kest_read_nonce(&fname, &nonce, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(nonce.text(), "kept" + sixteen);
    } else {
      EXPECT_EQ(nonce.text(), "kept");
      // A file that is too short is reported under the same error name as one that does not exist.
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
  // One byte more than a nonce, so that a sender writing too much would make read return a larger
  // count and fail the test.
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
  // The descriptor is closed here too, but the error is about the file, so an unreadable nonce is
  // reported ahead of the bad descriptor.
  EXPECT_FALSE(_kest_send_nonce(fds[0], &missing, &read_error));
  EXPECT_EQ(read_error.name(), KEST_ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(_kest_noncefile_delete(&nf, nullptr));
}

// A TCP listener on 127.0.0.1 with a nonce file, for the accepting side.
class NonceServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_kest_noncefile_create(&nf_, nullptr));
    // TearDown runs even when an ASSERT ends SetUp early, so this flag and listen_fd_ tell it what
    // there is to release.
    have_nf_ = true;
    ScopedString port;
    int *fds = nullptr;
    ScopedError error;
    // Port "0" lets the system pick a free port, and the one chosen comes back in port for the
    // clients to use.
    int n = _kest_listen_tcp_socket("127.0.0.1", "0", "ipv4", &port, &fds, &error);
    ASSERT_EQ(n, 1) << error.message();
    listen_fd_ = fds[0];
    // Only the array is freed; the descriptor copied out of it stays open until TearDown.
    kest_free(fds);
    port_ = port.text();
    // This bounds how long a silent peer can hold up a check. The setting is not part of the
    // fixture object, so TearDown has to set it again.
    _kest_nonce_set_read_timeout_for_testing(300);
  }
  void TearDown() override {
    _kest_nonce_set_read_timeout_for_testing(-1);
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

  // Accepts the pending connection without checking it.
  int accept_raw() {
    // The wait is limited to five seconds, so a connection that never arrives fails the test
    // instead of hanging it.
    struct pollfd pfd = {listen_fd_, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 5000), 1);
    int fd = _kest_accept(listen_fd_);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // An ASSERT in a helper returns from the helper only, so the calling test goes on after a failed
  // or partial write.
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
  // Flipping the lowest bit of the last byte always changes it and leaves all the earlier bytes
  // equal, so a comparison that stops early would wrongly accept this nonce.
  wrong[KEST_NONCE_LENGTH - 1] ^= 1;
  struct Case {
    const char *name;
    std::string sent;
    bool close_after;
    const char *error_name;  // null: accepted
    const char *message_start;
  } cases[] = {
      {"right nonce", nonce, false, nullptr, nullptr},
      {"right nonce with more data behind it", nonce + "AUTH", false, nullptr, nullptr},
      {"last byte differs", wrong, false, KEST_ERROR_ACCESS_DENIED, "Nonces do not match, access denied (fd="},
      {"too short, then closed", nonce.substr(0, 10), true, KEST_ERROR_IO_ERROR,
       "Could not read nonce from socket (fd="},
      {"nothing, then closed", "", true, KEST_ERROR_IO_ERROR, "Could not read nonce from socket (fd="},
      {"silent peer", "", false, KEST_ERROR_IO_ERROR, "Could not read nonce from socket (fd="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int client = connect_plain();
    ASSERT_GE(client, 0);
    if (!c.sent.empty())
      write_bytes(client, c.sent);
    // The connection already sits in the listener's backlog, so it can still be accepted after the
    // client closes; the server then reads any bytes sent, followed by end of stream. The silent
    // peer stays open instead, and only the read timeout ends that case.
    if (c.close_after)
      close(client);
    int server = accept_raw();
    ScopedError error;
    bool ok = _kest_noncefile_check_nonce(server, &nf_, &error);
    EXPECT_EQ(ok, c.error_name == nullptr) << error.message();
    if (c.error_name != nullptr) {
      EXPECT_EQ(error.name(), c.error_name);
      EXPECT_EQ(error.message(), std::string(c.message_start) + std::to_string(server) + ")");
    }
    close(server);
    // A client closed earlier must not be closed twice, since its descriptor number may since have
    // been given to another file.
    if (!c.close_after)
      close(client);
  }
}

TEST_F(NonceServer, NonceArrivingInPiecesIsAccepted) {
  std::string nonce = nonce_of(nf_);
  int client = connect_plain();
  ASSERT_GE(client, 0);
  write_bytes(client, nonce.substr(0, 5));
  // The accept call below blocks this thread until the nonce is complete, so the other eleven
  // bytes have to come from a second thread. It uses client and nonce by reference and is joined
  // before either goes away.
  std::thread rest([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_bytes(client, nonce.substr(5));
  });
  int fd = _kest_accept_with_noncefile(listen_fd_, &nf_);
  rest.join();
  EXPECT_GE(fd, 0);
  if (fd >= 0)
    close(fd);
  close(client);
}

TEST_F(NonceServer, AcceptLetsInTheNonceClientAndClosesOnAnyOther) {
  // The connecting side sends the nonce of the file named in its address.
  ScopedError error;
  // Connecting and accepting can share one thread because the connection and its sixteen bytes
  // wait in the kernel until the accept call.
  int good = _kest_connect_tcp_socket_with_nonce("127.0.0.1", port_.c_str(), "ipv4",
                                                 path_of(&nf_.path).c_str(), &error);
  ASSERT_GE(good, 0) << error.message();
  int accepted = _kest_accept_with_noncefile(listen_fd_, &nf_);
  ASSERT_GE(accepted, 0);
  close(accepted);
  close(good);

  // A client whose nonce file holds other bytes gets a closed connection.
  TempDir tmp;
  std::string other = tmp.file("nonce");
  ASSERT_TRUE(kest_test::write_file(other, std::string(KEST_NONCE_LENGTH, 'x')));
  // The connecting side succeeds even with the wrong bytes, as it does not wait for a verdict; the
  // refusal shows only when the connection is closed.
  int bad = _kest_connect_tcp_socket_with_nonce("127.0.0.1", port_.c_str(), "ipv4", other.c_str(), &error);
  ASSERT_GE(bad, 0) << error.message();
  EXPECT_EQ(_kest_accept_with_noncefile(listen_fd_, &nf_), -1);
  struct pollfd pfd = {bad, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  char byte;
  EXPECT_EQ(read(bad, &byte, 1), 0);  // end of stream
  close(bad);
}

TEST_F(NonceServer, AcceptWithoutAReadableNonceLeavesTheConnectionWaiting) {
  int client = connect_plain();
  ASSERT_GE(client, 0);
  // The nonce is read before the unlink, because it is both sent to the server and written back at
  // the end.
  std::string nonce = nonce_of(nf_);
  write_bytes(client, nonce);
  ASSERT_EQ(unlink(path_of(&nf_.path).c_str()), 0);
  // The call must fail before it takes the connection off the queue; otherwise accept_raw below
  // would find nothing and its poll would time out.
  EXPECT_EQ(_kest_accept_with_noncefile(listen_fd_, &nf_), -1);
  // Still in the backlog.
  int fd = accept_raw();
  EXPECT_GE(fd, 0);
  close(fd);
  close(client);
  // Put a file back so that TearDown's delete finds both names.
  ASSERT_TRUE(kest_test::write_file(path_of(&nf_.path), nonce));
}

}  // namespace
