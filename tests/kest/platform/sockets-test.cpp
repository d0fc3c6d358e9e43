// Sockets with real descriptors: local paths, TCP on the loopback
// addresses, descriptor passing, the credentials byte and the peer's
// credentials, child processes behind a socket, and sockets handed over
// by a socket-activating service manager.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "kest/platform/credentials.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/platform/socket-connect.h"
#include "kest/platform/socket-listen.h"
#include "kest/platform/sockets.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/scoped.h"

namespace {

using testing::HasSubstr;

// ---------------------------------------------------------------------------
// Test scaffolding

using ScopedError = kest_test::ScopedError;

using kest_test::ScopedString;

// Takes a snapshot of the descriptor numbers open in this process. Tests take one before a call
// that should fail and compare it with one taken afterwards, which shows both leaked descriptors
// and ones closed by mistake. The result is empty if the directory cannot be opened.
std::set<int> open_fds() {
  std::set<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return fds;
  // Listing the directory needs a descriptor that shows up in the listing itself. It is closed
  // before the function returns, so it must not count as open.
  int own = dirfd(dir);
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    int fd = atoi(entry->d_name);
    if (fd != own)
      fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// O_NONBLOCK is a flag of the open file, which duplicated descriptors share, while close-on-exec
// below belongs to the single descriptor; hence the two different fcntl() commands.
bool is_nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool is_cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Waits at most timeout_ms for fd to become readable.
bool wait_readable(int fd, int timeout_ms) {
  struct pollfd pfd = {fd, POLLIN, 0};
  int r;
  // A signal can cut poll() short with EINTR, which says nothing about the descriptor, so the wait
  // is started over.
  do {
    r = poll(&pfd, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  // Hang-up and error conditions also give 1, so a closed peer counts as readable and the caller's
  // next read finds the end of input.
  return r == 1;
}

// Reads one line (without the line feed), waiting at most 10 s in total.
std::string read_line(int fd) {
  std::string line;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The difference of the nanosecond parts may be negative and still add up: from 5.9 s to 7.1 s
    // gives 2 * 1000 - 800 = 1200 ms.
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    // Each wait gets only what is left of the 10 s, for example 8800 ms after 1200 ms, so a slow
    // trickle of bytes cannot extend the total.
    if (elapsed > 10000 || !wait_readable(fd, static_cast<int>(10000 - elapsed)))
      return line + "<timeout>";
    char c;
    // Reading one byte at a time leaves everything after the line feed on the descriptor, so that
    // the next call returns the next line.
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    // End of input and real read errors both end in "<eof>", added to whatever was read so far; a
    // peer that sends "ab" and closes gives "ab<eof>".
    if (n <= 0)
      return line + "<eof>";
    if (c == '\n')
      return line;
    line += c;
  }
}

// Waits at most timeout_ms for pid to end; kills it if it does not.
// Returns the wait status, or -1 if it had to be killed.
int wait_child(pid_t pid, int timeout_ms = 10000) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    int status;
    // WNOHANG makes waitpid() return 0 while the child still runs, so the loop can keep count of
    // the time in steps of 10 ms.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return status;
    // waitpid() fails for a pid that is not a child waiting to be reaped. The -1 returned here
    // does not pass WIFEXITED(), so callers that test the status see a failure.
    if (r < 0)
      return -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  int status;
  // The killed child is still collected, so that it does not stay behind as a zombie that a later
  // waitpid(-1) would pick up.
  waitpid(pid, &status, 0);
  return -1;
}

// Makes a directory under /tmp and removes it with its contents at the end of the scope. If it
// could not be made, path_ stays empty and the destructor runs no command.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() writes the generated letters over the X's in place, so the template has to be a
    // writable array.
    char templ[] = "/tmp/kest-sockets-XXXXXX";
    const char *made = mkdtemp(templ);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      // The path is a fixed prefix plus characters chosen by mkdtemp(), so it contains no quote
      // that could end the quoting early.
      std::string cmd = "rm -rf '" + path_ + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
    }
  }
  const std::string &path() const { return path_; }
  // A path inside the directory whose total length is exactly len bytes.
  std::string path_of_length(size_t len) const {
    std::string p = path_ + "/";
    // len has to be larger than the prefix, because the unsigned subtraction below would otherwise
    // wrap around to a huge count. For 99, the directory's 24 bytes and the slash make 25, and 74
    // times 's' fill the rest.
    EXPECT_LT(p.size(), len);
    p.append(len - p.size(), 's');
    return p;
  }

 private:
  std::string path_;
};

// A local socket bound to path (and listening); the file stays behind
// when the descriptor is closed, as after a crash.
int bind_raw_unix(const std::string &path, bool do_listen) {
  // Uses the system calls directly, so that tests can create states without the library's own
  // checks: a stale file, or a socket that is bound but does not listen. The caller closes the
  // returned descriptor.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  // The path is copied without its terminating NUL; the zeroed structure supplies it. The path
  // must therefore be shorter than sun_path.
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0) << strerror(errno);
  if (do_listen) {
    EXPECT_EQ(listen(fd, 5), 0);
  }
  return fd;
}

std::string file_contents(const std::string &path) {
  std::string data;
  FILE *f = fopen(path.c_str(), "rb");
  // A missing file gives a text of its own, so that it cannot be confused with an empty one.
  if (f == nullptr)
    return "<missing>";
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    data.append(buf, n);
  fclose(f);
  return data;
}

// Ignores SIGPIPE for the length of each test and then puts the old handler back. Writing to a
// socket whose peer has closed raises this signal, which by default ends the process; when it is
// ignored, the write fails with EPIPE and the error can be checked.
class SigpipeIgnored : public testing::Test {
 protected:
  void SetUp() override { old_ = signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { signal(SIGPIPE, old_); }

 private:
  sighandler_t old_;
};

// ---------------------------------------------------------------------------
// Local socket paths

TEST(UnixSocketPath, ListenAndConnectAt99BytesRefuse100WithNothingLeftOpen) {
  TempDir dir;
  // The limit lies between these two lengths: 99 bytes is the longest name accepted and 100 the
  // shortest refused.
  const std::string fits = dir.path_of_length(99);
  const std::string too_long = dir.path_of_length(100);

  ScopedError error;
  int listen_fd = _kest_listen_unix_socket(fits.c_str(), false, &error);
  ASSERT_GE(listen_fd, 0) << error.message();
  EXPECT_TRUE(is_nonblocking(listen_fd));
  EXPECT_TRUE(is_cloexec(listen_fd));
  struct stat sb;
  ASSERT_EQ(stat(fits.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));
  // With a usual umask of 022, bind() alone would leave 0755, and on Linux connecting takes write
  // permission on the socket file. The full mode lets other users connect.
  EXPECT_EQ(sb.st_mode & 0777, 0777u);

  int client = _kest_connect_unix_socket(fits.c_str(), false, &error);
  ASSERT_GE(client, 0) << error.message();
  EXPECT_TRUE(is_nonblocking(client));
  EXPECT_TRUE(is_cloexec(client));
  // The listening descriptor does not block, so accepting before the connection is pending would
  // fail with EAGAIN.
  ASSERT_TRUE(wait_readable(listen_fd, 5000));
  int server_side = _kest_accept(listen_fd);
  ASSERT_GE(server_side, 0);
  EXPECT_TRUE(is_cloexec(server_side));
  close(server_side);
  close(client);
  close(listen_fd);

  struct Case {
    const char *what;
    bool listen;
  } cases[] = {{"listen", true}, {"connect", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::set<int> before = open_fds();
    ScopedError e;
    int fd = c.listen ? _kest_listen_unix_socket(too_long.c_str(), false, &e)
                      : _kest_connect_unix_socket(too_long.c_str(), false, &e);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(e.name(), KEST_ERROR_BAD_ADDRESS);
    EXPECT_EQ(e.message(), "Socket name too long\n");
    // The refusal must leave no socket behind, whether the length is checked before or after one
    // is created.
    EXPECT_EQ(open_fds(), before);
  }
  EXPECT_NE(access(too_long.c_str(), F_OK), 0) << "a refused name must create nothing";
}

TEST(UnixSocketPath, AbstractNamesAreRefused) {
  for (bool listen : {true, false}) {
    SCOPED_TRACE(listen ? "listen" : "connect");
    // The kernel on Linux does offer abstract names; it is the flag in the second argument that
    // gets both calls refused.
    std::set<int> before = open_fds();
    ScopedError e;
    int fd = listen ? _kest_listen_unix_socket("kest-abstract", true, &e)
                    : _kest_connect_unix_socket("kest-abstract", true, &e);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(e.name(), KEST_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(e.message(), "Operating system does not support abstract socket namespace\n");
    EXPECT_EQ(open_fds(), before);
  }
}

TEST(UnixSocketPath, StaleSocketIsReplacedOtherFilesAreLeftAlone) {
  TempDir dir;

  // A socket file whose server is gone.
  const std::string stale = dir.path() + "/stale";
  // Closing a bound Unix socket does not remove its file. What remains refuses connections, which
  // marks it as stale.
  close(bind_raw_unix(stale, true));
  ScopedError error;
  int fd = _kest_listen_unix_socket(stale.c_str(), false, &error);
  ASSERT_GE(fd, 0) << error.message();
  int client = _kest_connect_unix_socket(stale.c_str(), false, &error);
  EXPECT_GE(client, 0) << error.message() << ": the new socket must be the one at the path";
  if (client >= 0)
    close(client);
  close(fd);

  // A regular file, and a symbolic link to a socket: neither is removed.
  const std::string regular = dir.path() + "/regular";
  FILE *f = fopen(regular.c_str(), "w");
  fputs("keep me", f);
  fclose(f);
  const std::string target = dir.path() + "/target";
  // The link's target is itself a stale socket. If the link were followed, it would look
  // replaceable, so the refusal below shows that the link is judged as a link.
  close(bind_raw_unix(target, false));
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  for (const std::string &path : {regular, link}) {
    SCOPED_TRACE(path);
    std::set<int> before = open_fds();
    ScopedError e;
    EXPECT_EQ(_kest_listen_unix_socket(path.c_str(), false, &e), -1);
    EXPECT_EQ(e.name(), KEST_ERROR_ADDRESS_IN_USE);
    EXPECT_EQ(e.message(), "Failed to bind socket \"" + path + "\": Address already in use");
    EXPECT_EQ(open_fds(), before);
  }
  EXPECT_EQ(file_contents(regular), "keep me");
  struct stat sb;
  EXPECT_EQ(lstat(link.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISLNK(sb.st_mode));
  // The target has to survive as well, not just the link to it.
  EXPECT_EQ(lstat(target.c_str(), &sb), 0);
}

// A socket somebody still listens on belongs to that server: listening
// there again fails and leaves the file and the first server as they
// were, whether the server can take a connection now or its backlog is
// full.
TEST(UnixSocketPath, SocketOfARunningServerIsNotTakenOver) {
  for (bool fill_backlog : {false, true}) {
    SCOPED_TRACE(fill_backlog ? "backlog full" : "accepting");
    TempDir dir;
    const std::string path = dir.path() + "/busy";
    int server = bind_raw_unix(path, false);
    // A backlog of 0 still lets the kernel queue a little, so the loop below fills the queue until
    // the kernel refuses rather than relying on an exact number.
    ASSERT_EQ(listen(server, fill_backlog ? 0 : 5), 0);
    std::vector<int> waiting;
    if (fill_backlog) {
      for (int i = 0; i < 64; i++) {
        // SOCK_NONBLOCK matters here: with a full queue, a blocking connect() would hang, while
        // this one fails with EAGAIN and ends the loop. The 64 is just an upper bound.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.data(), path.size());
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
          EXPECT_EQ(errno, EAGAIN) << strerror(errno);
          close(fd);
          break;
        }
        waiting.push_back(fd);
      }
    }
    struct stat before_sb;
    ASSERT_EQ(lstat(path.c_str(), &before_sb), 0);
    std::set<int> before = open_fds();

    ScopedError e;
    EXPECT_EQ(_kest_listen_unix_socket(path.c_str(), false, &e), -1);
    EXPECT_EQ(e.name(), KEST_ERROR_ADDRESS_IN_USE);
    EXPECT_EQ(e.message(), "Address already in use: a server is listening on socket \"" + path + "\"");
    EXPECT_EQ(open_fds(), before);

    struct stat after_sb;
    ASSERT_EQ(lstat(path.c_str(), &after_sb), 0);
    // Removing the file and binding again would leave a socket at the same path but normally with
    // another inode number, so comparing the numbers shows what the path alone cannot.
    EXPECT_EQ(after_sb.st_ino, before_sb.st_ino) << "the socket file was replaced";
    for (int fd : waiting)
      close(fd);
    // This check is made only with room in the queue. In the other round the earlier connections
    // were never accepted, so the server's queue is not empty.
    if (!fill_backlog) {
      // The first server is still the one reached through the path.
      ScopedError connect_error;
      int client = _kest_connect_unix_socket(path.c_str(), false, &connect_error);
      EXPECT_GE(client, 0) << connect_error.message();
      ASSERT_TRUE(wait_readable(server, 10000));
      int accepted = accept(server, nullptr, nullptr);
      EXPECT_GE(accepted, 0);
      if (accepted >= 0)
        close(accepted);
      if (client >= 0)
        close(client);
    }
    close(server);

    // Once the server is gone the file is stale and is replaced.
    ScopedError error;
    // The same path that was refused a moment ago is accepted now, because nothing answers on the
    // old file any more.
    int fd = _kest_listen_unix_socket(path.c_str(), false, &error);
    EXPECT_GE(fd, 0) << error.message();
    if (fd >= 0)
      close(fd);
  }
}

TEST(UnixSocketPath, ConnectFailuresNameTheSystemError) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing";
  const std::string unbound = dir.path() + "/unbound";  // a socket nobody listens on
  close(bind_raw_unix(unbound, false));

  struct Case {
    // The first path has no file and the second has a file without a listener. The kernel tells
    // the two apart as ENOENT and ECONNREFUSED, and each has its own error name.
    std::string path;
    const char *name;
    const char *text;
  } cases[] = {
      {missing, KEST_ERROR_FILE_NOT_FOUND, "No such file or directory"},
      {unbound, KEST_ERROR_NO_SERVER, "Connection refused"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    std::set<int> before = open_fds();
    ScopedError e;
    EXPECT_EQ(_kest_connect_unix_socket(c.path.c_str(), false, &e), -1);
    EXPECT_EQ(e.name(), c.name);
    EXPECT_EQ(e.message(), "Failed to connect to socket " + c.path + ": " + c.text);
    EXPECT_EQ(open_fds(), before);
  }
}

// ---------------------------------------------------------------------------
// TCP on the loopback addresses

// Resolves the made-up name "kest-loopback-pair" to 127.0.0.1 and ::1 (in
// that order), so that listening on one name yields two addresses without
// touching the system's host tables.  Other names resolve as usual;
// "kest-unresolvable" does not resolve at all.
int pair_resolve(const char *host, const char *port, const struct addrinfo *hints,
                 struct addrinfo **result) {
  if (host != nullptr && strcmp(host, "kest-unresolvable") == 0)
    return EAI_NONAME;
  if (host == nullptr || strcmp(host, "kest-loopback-pair") != 0)
    return getaddrinfo(host, port, hints, result);
  // Works on a copy because the caller's hints are const. AI_NUMERICHOST keeps getaddrinfo() from
  // looking up names, and hints must not be null for this host name.
  struct addrinfo numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  // With AI_ADDRCONFIG set, a machine that has only loopback addresses of a family may get no
  // result for it, and the pair would lose one half.
  numeric.ai_flags &= ~AI_ADDRCONFIG;
  struct addrinfo *v4 = nullptr;
  struct addrinfo *v6 = nullptr;
  numeric.ai_family = AF_INET;
  int r = getaddrinfo("127.0.0.1", port, &numeric, &v4);
  if (r != 0)
    return r;
  numeric.ai_family = AF_INET6;
  r = getaddrinfo("::1", port, &numeric, &v6);
  if (r != 0) {
    freeaddrinfo(v4);
    return r;
  }
  // The two results are joined by hanging the IPv6 list on the last IPv4 entry, and *result is set
  // only once both lookups have worked.
  struct addrinfo *last = v4;
  while (last->ai_next != nullptr)
    last = last->ai_next;
  last->ai_next = v6;
  *result = v4;
  return 0;
}

// Undoes the chaining above before handing each part back.
void pair_release(struct addrinfo *result) {
  std::vector<struct addrinfo *> heads;
  // No address family has the value -1, so the first entry always starts a piece.
  int family = -1;
  for (struct addrinfo *ai = result, *prev = nullptr; ai != nullptr;) {
    struct addrinfo *next = ai->ai_next;
    if (ai->ai_family != family) {
      if (prev != nullptr)
        prev->ai_next = nullptr;
      heads.push_back(ai);
      family = ai->ai_family;
    }
    prev = ai;
    ai = next;
  }
  // Freeing waits until the walk is over, since the walk still reads and cuts the links between
  // entries.
  for (struct addrinfo *head : heads)
    freeaddrinfo(head);
}

// The two functions belong together: a list joined by pair_resolve must be released by
// pair_release, which knows where to cut it.
const KestResolver pair_resolver = {pair_resolve, pair_release};

// Installs the pair resolver for each TCP test and passes null afterwards. The library is given a
// pointer, so the resolver is a constant at namespace scope that outlives every test.
class Tcp : public testing::Test {
 protected:
  void SetUp() override { _kest_set_resolver_for_testing(&pair_resolver); }
  void TearDown() override { _kest_set_resolver_for_testing(nullptr); }
};

std::string bound_host(int fd, int *family, int *port) {
  // The storage type is large enough for both IPv4 and IPv6 addresses; the family found in it
  // tells the caller which one it was.
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len), 0);
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  EXPECT_EQ(getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof(host), serv,
                        sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV),
            0);
  *family = ss.ss_family;
  *port = atoi(serv);
  return host;
}

TEST_F(Tcp, PortZeroBindsEveryAddressToOnePort) {
  // A null port must behave like "0": in both rounds the system picks the port.
  for (const char *port : {"0", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(port ? port : "(null port)");
    ScopedString retport;
    ScopedError error;
    int *fds = nullptr;
    // Returns the number of listening sockets and stores an allocated array in fds. The caller
    // closes the descriptors one by one and also frees the array with kest_free().
    int n = _kest_listen_tcp_socket("kest-loopback-pair", port, nullptr, retport.get(), &fds, &error);
    ASSERT_EQ(n, 2) << error.message();

    std::set<std::string> hosts;
    std::set<int> ports;
    for (int i = 0; i < n; i++) {
      int family, p;
      hosts.insert(bound_host(fds[i], &family, &p));
      ports.insert(p);
      EXPECT_TRUE(is_nonblocking(fds[i]));
      EXPECT_TRUE(is_cloexec(fds[i]));
    }
    EXPECT_EQ(hosts, (std::set<std::string>{"127.0.0.1", "::1"}));
    // Two hosts but a single port: the number the system chose for the first address has to be
    // used again for the second. Asking for port 0 twice would usually give two different ports.
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_NE(*ports.begin(), 0);
    EXPECT_EQ(retport.text(), std::to_string(*ports.begin()));

    // Both are really listening: a client reaches each one.
    for (const char *host : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(host);
      ScopedError e;
      int client = _kest_connect_tcp_socket(host, retport.text().c_str(), nullptr, &e);
      ASSERT_GE(client, 0) << e.message();
      EXPECT_TRUE(is_nonblocking(client));
      EXPECT_TRUE(is_cloexec(client));
      close(client);
    }
    for (int i = 0; i < n; i++) {
      // The clients above are closed by now, but a completed connection stays queued until it is
      // accepted, so each listener still has one to hand out.
      int fd = _kest_accept(fds[i]);
      EXPECT_GE(fd, 0) << "no connection arrived on descriptor " << i;
      if (fd >= 0)
        close(fd);
      close(fds[i]);
    }
    kest_free(fds);
  }
}

TEST_F(Tcp, GivenPortIsReportedAsGivenWhileABusyPortFails) {
  ScopedString first_port;
  ScopedError error;
  int *fds = nullptr;
  // Port 0 gives a port that is certainly taken while fds[0] stays open, and its number is used
  // for the second attempt.
  int n = _kest_listen_tcp_socket("127.0.0.1", "0", "ipv4", first_port.get(), &fds, &error);
  ASSERT_EQ(n, 1) << error.message();

  // The same port again: every address is in use.
  std::set<int> before = open_fds();
  ScopedString retport;
  // Text already in retport makes it possible to tell "left alone" from "cleared" when the call
  // fails.
  ASSERT_TRUE(_kest_string_append(retport.get(), "keep:"));
  int *more = nullptr;
  ScopedError busy;
  EXPECT_EQ(_kest_listen_tcp_socket("127.0.0.1", first_port.text().c_str(), nullptr, retport.get(),
                                    &more, &busy),
            -1);
  EXPECT_EQ(busy.name(), KEST_ERROR_ADDRESS_IN_USE);
  EXPECT_EQ(busy.message(),
            "Failed to bind socket \"127.0.0.1:" + first_port.text() + "\": Address already in use");
  EXPECT_EQ(more, nullptr);
  EXPECT_EQ(retport.text(), "keep:") << "a failed call must leave retport as it was";
  EXPECT_EQ(open_fds(), before);

  // On the other loopback address the port is free and reported unchanged.
  ScopedString v6_port;
  ScopedError v6_error;
  int *v6 = nullptr;
  int n6 = _kest_listen_tcp_socket("::1", first_port.text().c_str(), nullptr, v6_port.get(), &v6,
                                   &v6_error);
  // Both outcomes are allowed, since another program may hold this port on ::1; what is checked is
  // that the result fits the outcome.
  if (n6 == 1) {
    EXPECT_EQ(v6_port.text(), first_port.text());
    close(v6[0]);
    kest_free(v6);
  } else {
    // Someone else may hold the port on ::1; then the error says so.
    EXPECT_EQ(v6_error.name(), KEST_ERROR_ADDRESS_IN_USE);
  }
  close(fds[0]);
  kest_free(fds);
}

TEST_F(Tcp, BadFamilyAndUnresolvableHost) {
  struct Case {
    const char *host;
    const char *family;
    const char *name;
    std::string message;
  } cases[] = {
      {"127.0.0.1", "ipx", KEST_ERROR_BAD_ADDRESS, "Unknown address family ipx"},
      {"kest-unresolvable", nullptr, KEST_ERROR_FAILED,
       std::string("Failed to lookup host/port: \"kest-unresolvable:4711\": ") +
           gai_strerror(EAI_NONAME) + " (" + std::to_string(EAI_NONAME) + ")"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    std::set<int> before = open_fds();
    ScopedError connect_error;
    // Connecting and listening must fail with the same name and message for the same bad input,
    // and neither may leave a socket open.
    EXPECT_EQ(_kest_connect_tcp_socket(c.host, "4711", c.family, &connect_error), -1);
    EXPECT_EQ(connect_error.name(), c.name);
    EXPECT_EQ(connect_error.message(), c.message);

    ScopedError listen_error;
    ScopedString retport;
    int *fds = nullptr;
    EXPECT_EQ(_kest_listen_tcp_socket(c.host, "4711", c.family, retport.get(), &fds, &listen_error),
              -1);
    EXPECT_EQ(listen_error.name(), c.name);
    EXPECT_EQ(listen_error.message(), c.message);
    EXPECT_EQ(open_fds(), before);
  }

  // A null host is shown as "*".
  ScopedError e;
  ScopedString retport;
  int *fds = nullptr;
  EXPECT_EQ(_kest_listen_tcp_socket(nullptr, "0", "ipx", retport.get(), &fds, &e), -1);
  EXPECT_EQ(e.message(), "Unknown address family ipx");
}

TEST_F(Tcp, ConnectionRefusedIsReportedWithTheLastError) {
  // A port that was just free: bound and released again.
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is zero from the memset, so the kernel picks a free port, and getsockname()
  // below reads back which one. The socket never listens.
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(probe, reinterpret_cast<sockaddr *>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));
  close(probe);

  std::set<int> before = open_fds();
  ScopedError e;
  EXPECT_EQ(_kest_connect_tcp_socket("127.0.0.1", port.c_str(), "ipv4", &e), -1);
  EXPECT_EQ(e.name(), KEST_ERROR_NO_SERVER);
  EXPECT_EQ(e.message(), "Failed to connect to socket \"127.0.0.1:" + port + "\" Connection refused");
  EXPECT_EQ(open_fds(), before);
}

TEST_F(Tcp, RunningOutOfMemoryLeavesNothingOpen) {
  ScopedString retport;
  ASSERT_TRUE(_kest_string_append(retport.get(), "port:"));
  int *fds = nullptr;
  int n = -1;
  std::set<int> before = open_fds();
  // A plain KestError is used instead of the scoped one, because the cleanup has to free it and
  // use it again for the next run.
  KestError error = KEST_ERROR_INIT;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    n = _kest_listen_tcp_socket("kest-loopback-pair", "0", nullptr, retport.get(), &fds, &error);
    return n > 0;
  };
  // These checks describe a failed run: the error is set, the earlier text is intact, no array is
  // handed out and no descriptor is open, even if memory ran out after the first address was
  // bound.
  sweep.check_unchanged = [&] {
    EXPECT_EQ(error.name ? std::string(error.name) : "", KEST_ERROR_NO_MEMORY);
    EXPECT_EQ(retport.text(), "port:");
    EXPECT_EQ(fds, nullptr);
    EXPECT_EQ(open_fds(), before);
  };
  sweep.cleanup = [&] {
    // After a failed run n is -1, so the loop closes nothing.
    for (int i = 0; i < n; i++)
      close(fds[i]);
    kest_free(fds);
    fds = nullptr;
    kest_error_free(&error);
    // A successful run adds the port number to retport. Cutting it back to the 5 bytes of "port:"
    // restores what check_unchanged compares with.
    _kest_string_set_length(retport.get(), 5);
  };
  EXPECT_GE(kest_test::run_alloc_sweep(sweep), 2);
}

// ---------------------------------------------------------------------------
// Own address of a socket

TEST(SocketAddress, DescribesWhereTheSocketIsBound) {
  TempDir dir;
  const std::string path = dir.path() + "/sock";
  ScopedError error;
  int unix_fd = _kest_listen_unix_socket(path.c_str(), false, &error);
  ASSERT_GE(unix_fd, 0);

  // An abstract name, made directly: this library never creates one.
  int abstract_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un un;
  memset(&un, 0, sizeof(un));
  un.sun_family = AF_UNIX;
  const char abstract_name[] = "kest-test-abstract";
  // An abstract name is marked by a NUL in the first byte of sun_path, left there by the memset,
  // with the name itself following from the second byte.
  memcpy(un.sun_path + 1, abstract_name, sizeof(abstract_name) - 1);
  // The length has to end exactly with the name, since trailing NULs would count as part of it.
  // Here it is the offset of sun_path plus 1 plus 18 for "kest-test-abstract".
  socklen_t un_len = offsetof(struct sockaddr_un, sun_path) + 1 + sizeof(abstract_name) - 1;
  bool have_abstract = bind(abstract_fd, reinterpret_cast<sockaddr *>(&un), un_len) == 0;

  ScopedString v4_port;
  int *v4 = nullptr;
  ASSERT_EQ(_kest_listen_tcp_socket("127.0.0.1", "0", nullptr, v4_port.get(), &v4, &error), 1);
  ScopedString v6_port;
  int *v6 = nullptr;
  ASSERT_EQ(_kest_listen_tcp_socket("::1", "0", nullptr, v6_port.get(), &v6, &error), 1);

  struct Case {
    int fd;
    std::string expected;
  };
  std::vector<Case> cases = {
      {unix_fd, "unix:path=" + path},
      {v4[0], "tcp:family=ipv4,host=127.0.0.1,port=" + v4_port.text()},
      {v6[0], "tcp:family=ipv6,host=::1,port=" + v6_port.text()},
  };
  // If the name could not be bound, for example because it is in use, this case is left out and
  // the others still run.
  if (have_abstract)
    cases.push_back({abstract_fd, std::string("unix:abstract=") + abstract_name});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedString address;
    ASSERT_TRUE(_kest_string_append(address.get(), "prefix;"));
    ScopedError e;
    EXPECT_TRUE(_kest_append_address_from_socket(c.fd, address.get(), &e)) << e.message();
    // The address is added after the existing text, so a caller can build up a list in one string.
    EXPECT_EQ(address.text(), "prefix;" + c.expected);
  }

  // Descriptors can be passed over Unix sockets only; TCP has no means for it.
  EXPECT_TRUE(_kest_socket_can_pass_unix_fd(unix_fd));
  EXPECT_FALSE(_kest_socket_can_pass_unix_fd(v4[0]));
  EXPECT_FALSE(_kest_socket_can_pass_unix_fd(v6[0]));

  // Not a socket at all.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ScopedString address;
  ScopedError e;
  // A pipe is a valid descriptor but has no socket address, so the failure comes from the system
  // as ENOTSOCK, and the output string stays empty.
  EXPECT_FALSE(_kest_append_address_from_socket(pipe_fds[0], address.get(), &e));
  EXPECT_EQ(e.name(), KEST_ERROR_FAILED);
  EXPECT_EQ(e.message(), "Failed to open socket: Socket operation on non-socket");
  EXPECT_EQ(address.text(), "");
  EXPECT_FALSE(_kest_socket_can_pass_unix_fd(pipe_fds[0]));

  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(unix_fd);
  close(abstract_fd);
  close(v4[0]);
  close(v6[0]);
  kest_free(v4);
  kest_free(v6);
}

// ---------------------------------------------------------------------------
// Reads, writes and descriptor passing

TEST(SocketIo, ReadAppendsAndKeepsTheBufferOnFailure) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ScopedString out;
  ASSERT_TRUE(_kest_string_append(out.get(), "0123456789"));
  // The numbers are start and length within the buffer: 2 and 3 select "234".
  EXPECT_EQ(_kest_write_socket(sv[0], out.get(), 2, 3), 3);
  ScopedString tail;
  ASSERT_TRUE(_kest_string_append(tail.get(), "abc"));
  // Sends one byte from the first buffer and two from the second in one call, "0" and "bc". The
  // next call shows that the second buffer may be null and sends just "9".
  EXPECT_EQ(_kest_write_socket_two(sv[0], out.get(), 0, 1, tail.get(), 1, 2), 3);
  EXPECT_EQ(_kest_write_socket_two(sv[0], out.get(), 9, 1, nullptr, 0, 0), 1);

  ScopedString in;
  ASSERT_TRUE(_kest_string_append(in.get(), ">"));
  // The three writes add up to 3 + 3 + 1 = 7 bytes, which arrive as one stream after the ">"
  // already in the buffer.
  EXPECT_EQ(_kest_read_socket(sv[1], in.get(), 100), 7);
  EXPECT_EQ(in.text(), ">2340bc9");

  // Nothing to read on a non-blocking socket: -1, buffer as it was.
  ASSERT_EQ(fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(_kest_read_socket(sv[1], in.get(), 100), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(in.text(), ">2340bc9");

  close(sv[0]);
  // Once the peer has closed, the read returns 0, while a socket that is merely empty gave -1 with
  // EAGAIN; callers need the difference to notice a disconnect.
  EXPECT_EQ(_kest_read_socket(sv[1], in.get(), 100), 0);
  EXPECT_EQ(in.text(), ">2340bc9");
  close(sv[1]);
}

TEST(SocketIo, AcceptWithNothingPendingWouldBlock) {
  TempDir dir;
  ScopedError error;
  int fd = _kest_listen_unix_socket((dir.path() + "/s").c_str(), false, &error);
  ASSERT_GE(fd, 0);
  // The listening socket is non-blocking, so this returns at once instead of waiting for a client.
  EXPECT_EQ(_kest_accept(fd), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  close(fd);
}

// What one descriptor-passing exchange sends and how much room the
// receiver gives.
struct FdPassingCase {
  // Also used as the name of the test case, so it may contain only letters, digits and
  // underscores.
  const char *what;
  int n_sent;
  // How many descriptors the receiver says it can take; it is passed in through n_fds.
  int room;
  bool two_buffers;
  // The expected outcome, true in the cases where n_sent is no larger than room.
  bool fits;
};

class FdPassing : public testing::TestWithParam<FdPassingCase> {};

TEST_P(FdPassing, DescriptorsArriveCloseOnExecOrNotAtAll) {
  const FdPassingCase &c = GetParam();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);

  // Each passed descriptor is the write end of its own pipe, without
  // close-on-exec, so that the flag on arrival is the receiver's doing.
  std::vector<int> read_ends, write_ends;
  for (int i = 0; i < c.n_sent; i++) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    read_ends.push_back(p[0]);
    write_ends.push_back(p[1]);
  }

  ScopedString head, tail;
  ASSERT_TRUE(_kest_string_append(head.get(), "xhead"));
  ASSERT_TRUE(_kest_string_append(tail.get(), "tail"));
  // The first buffer is sent from offset 1 for 4 bytes, so the "x" of "xhead" must not arrive.
  // With the second buffer's "tail" that makes 8 bytes, without it 4.
  int written = c.two_buffers
                    ? _kest_write_socket_with_unix_fds_two(sv[0], head.get(), 1, 4, tail.get(), 0, 4,
                                                           write_ends.data(), c.n_sent)
                    : _kest_write_socket_with_unix_fds(sv[0], head.get(), 1, 4, write_ends.data(),
                                                       c.n_sent);
  ASSERT_EQ(written, c.two_buffers ? 8 : 4);
  // The message waiting in the socket keeps the pipes' write ends open in the kernel, so these
  // copies can go. That way the snapshot below does not contain them.
  for (int fd : write_ends)
    close(fd);

  std::set<int> before = open_fds();
  ScopedString in;
  ASSERT_TRUE(_kest_string_append(in.get(), "<"));
  // One element more than the room keeps the array from being empty when the room is 0.
  std::vector<int> received(c.room + 1, -1);
  // Works in both directions: the call reads the available room from it and stores the number of
  // descriptors received.
  int n_fds = c.room;
  int r = _kest_read_socket_with_unix_fds(sv[1], in.get(), 64, received.data(), &n_fds);

  if (!c.fits) {
    EXPECT_EQ(r, -1);
    // When there are more descriptors than room, the whole read fails; the caller gets neither the
    // bytes nor the part that would have fitted.
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(in.text(), "<") << "the bytes of a cut-short read are dropped";
    EXPECT_EQ(open_fds(), before) << "descriptors of a cut-short read must not stay open";
  } else {
    ASSERT_EQ(r, c.two_buffers ? 8 : 4);
    EXPECT_EQ(in.text(), c.two_buffers ? "<headtail" : "<head");
    ASSERT_EQ(n_fds, c.n_sent);
    for (int i = 0; i < n_fds; i++) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(is_cloexec(received[i]));
      // The received descriptor is the same pipe: bytes written to it come
      // out of the read end kept here.
      char byte = static_cast<char>('A' + i);
      ASSERT_EQ(write(received[i], &byte, 1), 1);
      char got = 0;
      ASSERT_EQ(read(read_ends[i], &got, 1), 1);
      EXPECT_EQ(got, byte);
      close(received[i]);
    }
  }
  for (int fd : read_ends)
    close(fd);
  close(sv[0]);
  close(sv[1]);
}

TEST(FdPassingAllocation, RunningOutOfMemoryKeepsTheBytesQueued) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ScopedString out;
  ASSERT_TRUE(_kest_string_append(out.get(), "data"));

  // Sending: a failure sends nothing, so the next try sends it all once.
  EXPECT_EQ(kest_test::run_alloc_sweep(
                [&] { return _kest_write_socket_with_unix_fds(sv[0], out.get(), 0, 4, &p[1], 1) == 4; }),
            1);

  // Receiving: a failure takes nothing off the socket.
  ScopedString in;
  int received[2] = {-1, -1};
  int n_fds = 0;
  std::set<int> before = open_fds();
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    // The call overwrites n_fds, so the room has to be set again before each run.
    n_fds = 2;
    // The result must be exactly 4 bytes. Had a failed attempt in the sending sweep already sent
    // its data, more than one "data" would be queued and this would not hold.
    return _kest_read_socket_with_unix_fds(sv[1], in.get(), 16, received, &n_fds) == 4;
  };
  sweep.check_unchanged = [&] {
    EXPECT_EQ(in.text(), "");
    EXPECT_EQ(open_fds(), before);
  };
  EXPECT_GE(kest_test::run_alloc_sweep(sweep), 1);
  EXPECT_EQ(in.text(), "data");
  ASSERT_EQ(n_fds, 1);
  // The received descriptor is a new one for the pipe behind p[1], so it is closed in addition to
  // p[1].
  close(received[0]);
  close(p[0]);
  close(p[1]);
  close(sv[0]);
  close(sv[1]);
}

// The cases cover no descriptors, an exact fit, room to spare with two buffers, and two ways of
// having too little room. The last argument turns each case's label into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, FdPassing,
    testing::Values(FdPassingCase{"none", 0, 4, false, true}, FdPassingCase{"one", 1, 1, false, true},
                    FdPassingCase{"three_two_buffers", 3, 4, true, true},
                    FdPassingCase{"two_with_room_for_one", 2, 1, false, false},
                    FdPassingCase{"one_with_no_room", 1, 0, false, false}),
    [](const testing::TestParamInfo<FdPassingCase> &info) { return info.param.what; });

// ---------------------------------------------------------------------------
// The credentials byte and the peer's credentials

class CredentialsByte : public SigpipeIgnored {};

TEST_F(CredentialsByte, OnlyANulByteIsAccepted) {
  struct Case {
    const char *what;
    int byte;  // -1: the peer closes without sending
    const char *name;
    const char *message;
  } cases[] = {
      {"nul", 0x00, nullptr, nullptr},
      {"one", 0x01, KEST_ERROR_FAILED, "Credentials byte was not nul"},
      {"early close", -1, KEST_ERROR_FAILED, "Failed to read credentials byte (zero-length read)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The library's sender is used for the valid byte; the wrong byte has to be written directly.
    if (c.byte == 0x00) {
      ScopedError e;
      ASSERT_TRUE(_kest_send_credentials_socket(sv[0], &e)) << e.message();
    } else if (c.byte >= 0) {
      char b = static_cast<char>(c.byte);
      ASSERT_EQ(write(sv[0], &b, 1), 1);
    }
    // Closing early gives the reader end of input instead of a byte. The end of the loop closes
    // sv[0] only in the other cases, because closing it twice could hit a descriptor that has
    // since been given the same number.
    if (c.byte < 0)
      close(sv[0]);

    KestCredentials *credentials = _kest_credentials_new();
    ASSERT_NE(credentials, nullptr);
    // Whatever the credentials held before is cleared.
    _kest_credentials_add_pid(credentials, 1);
    ASSERT_TRUE(_kest_credentials_add_windows_sid(credentials, "S-1"));
    ScopedError e;
    bool ok = _kest_read_credentials_socket(sv[1], credentials, &e);
    if (c.name == nullptr) {
      EXPECT_TRUE(ok) << e.message();
      // A socket pair's peer is this very process.
      EXPECT_EQ(_kest_credentials_get_pid(credentials), static_cast<unsigned long>(getpid()));
      // The kernel reports the peer's effective user, hence geteuid() and not getuid().
      EXPECT_EQ(_kest_credentials_get_unix_uid(credentials), static_cast<unsigned long>(geteuid()));
      EXPECT_FALSE(_kest_credentials_include(credentials, KEST_CREDENTIAL_ADT_AUDIT_DATA_ID));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(e.name(), c.name);
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_FALSE(_kest_credentials_include(credentials, KEST_CREDENTIAL_WINDOWS_SID));
    _kest_credentials_unref(credentials);
    if (c.byte >= 0)
      close(sv[0]);
    close(sv[1]);
  }
}

TEST_F(CredentialsByte, SystemFailuresNameTheSystemError) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Nothing has been sent, so a blocking read would wait for ever; in non-blocking mode it fails
  // with EAGAIN, whose text must appear in the message.
  ASSERT_EQ(fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);

  KestCredentials *credentials = _kest_credentials_new();
  ScopedError read_error;
  EXPECT_FALSE(_kest_read_credentials_socket(sv[1], credentials, &read_error));
  EXPECT_EQ(read_error.name(), KEST_ERROR_FAILED);
  EXPECT_EQ(read_error.message(),
            std::string("Failed to read credentials byte: ") + strerror(EAGAIN));
  _kest_credentials_unref(credentials);

  // With the other end closed, the write fails with EPIPE. The test survives that because its
  // fixture ignores SIGPIPE.
  close(sv[1]);
  ScopedError write_error;
  EXPECT_FALSE(_kest_send_credentials_socket(sv[0], &write_error));
  EXPECT_EQ(write_error.name(), KEST_ERROR_FAILED);
  EXPECT_EQ(write_error.message(), "Failed to write credentials byte: Broken pipe");
  close(sv[0]);
}

TEST_F(CredentialsByte, PeerWithoutSystemCredentialsIsAnonymousNotAnError) {
  // Over TCP the system vouches for nobody.
  ScopedString port;
  ScopedError error;
  int *fds = nullptr;
  ASSERT_EQ(_kest_listen_tcp_socket("127.0.0.1", "0", nullptr, port.get(), &fds, &error), 1);
  int client = _kest_connect_tcp_socket("127.0.0.1", port.text().c_str(), nullptr, &error);
  ASSERT_GE(client, 0) << error.message();
  ASSERT_TRUE(wait_readable(fds[0], 5000));
  int server_side = _kest_accept(fds[0]);
  ASSERT_GE(server_side, 0);
  ASSERT_TRUE(_kest_send_credentials_socket(client, &error));
  // Waits for the byte to arrive, so that the read below cannot come too early and mistake a delay
  // for a failure.
  ASSERT_TRUE(wait_readable(server_side, 5000));

  KestCredentials *credentials = _kest_credentials_new();
  // Missing peer credentials count as success with an empty set: the nul byte was valid, and it is
  // up to the caller what an anonymous peer may do.
  EXPECT_TRUE(_kest_read_credentials_socket(server_side, credentials, &error)) << error.message();
  EXPECT_TRUE(_kest_credentials_are_empty(credentials));
  _kest_credentials_unref(credentials);
  close(server_side);
  close(client);
  close(fds[0]);
  kest_free(fds);
}

// Forks a child that connects to path, optionally as another effective
// user, sends the credentials byte and waits for the parent to close.
pid_t start_connecting_child(const std::string &path, uid_t as_euid) {
  pid_t pid = fork();
  // The parent leaves here with the child's pid, or with -1 if the fork failed; everything below
  // runs in the child.
  if (pid != 0)
    return pid;
  // Ends the child by a signal after 20 s, so it cannot linger if the parent stops early.
  alarm(20);
  // The user is changed before connecting, because the kernel records the peer's credentials at
  // the time of the connect. The exit codes 10, 11 and 12 tell the parent which step failed, and
  // _exit() skips the exit handlers and output buffers copied from the test program.
  if (as_euid != static_cast<uid_t>(-1) && seteuid(as_euid) != 0)
    _exit(10);
  KestError error = KEST_ERROR_INIT;
  int fd = _kest_connect_unix_socket(path.c_str(), false, &error);
  if (fd < 0)
    _exit(11);
  if (!_kest_send_credentials_socket(fd, &error))
    _exit(12);
  struct pollfd pfd = {fd, POLLIN, 0};
  // Keeps the child alive while the parent looks at its credentials. The poll ends when the parent
  // closes its side of the connection.
  poll(&pfd, 1, 15000);
  _exit(0);
}

TEST_F(CredentialsByte, PeerCredentialsOfAForkedChild) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // reachable for another user
  const std::string path = dir.path() + "/peer";
  ScopedError error;
  int listen_fd = _kest_listen_unix_socket(path.c_str(), false, &error);
  ASSERT_GE(listen_fd, 0) << error.message();

  struct Case {
    const char *what;
    uid_t euid;  // -1: the child keeps this process's user
  };
  std::vector<Case> cases = {{"same user", static_cast<uid_t>(-1)}};
  struct passwd *nobody = getpwnam("nobody");
  // Only root can take on another user's identity, and the account has to exist, so this case is
  // added only when both hold.
  if (geteuid() == 0 && nobody != nullptr)
    cases.push_back({"effective user nobody", nobody->pw_uid});

  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    pid_t child = start_connecting_child(path, c.euid);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_readable(listen_fd, 10000));
    int server_side = _kest_accept(listen_fd);
    ASSERT_GE(server_side, 0);
    // The connection can be accepted before the child has sent its byte, so the test waits again
    // here.
    ASSERT_TRUE(wait_readable(server_side, 10000));

    KestCredentials *credentials = _kest_credentials_new();
    ScopedError e;
    EXPECT_TRUE(_kest_read_credentials_socket(server_side, credentials, &e)) << e.message();
    EXPECT_EQ(_kest_credentials_get_pid(credentials), static_cast<unsigned long>(child));
    unsigned long expected_uid = c.euid == static_cast<uid_t>(-1) ? geteuid() : c.euid;
    EXPECT_EQ(_kest_credentials_get_unix_uid(credentials), expected_uid);
    _kest_credentials_unref(credentials);

    // Closing comes before waiting for the child, whose poll ends with it. In the other order the
    // child would sit in its 15 s poll until wait_child gave up after 10 s and killed it.
    close(server_side);
    int status = wait_child(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  if (cases.size() == 1)
    GTEST_LOG_(INFO) << "another effective user is tried only as root";
  close(listen_fd);
}

// ---------------------------------------------------------------------------
// A child process behind a socket

const std::string helper_dir = KEST_TEST_HELPER_DIR;

TEST(ConnectExec, ChildTalksOverTheSocketWithNothingElseInherited) {
  // A descriptor without close-on-exec that the child must not get.
  int stray = dup(2);
  ASSERT_GE(stray, 0);

  const std::string program = helper_dir + "/connect-exec-peer";
  char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>("first-arg"), nullptr};
  ScopedError error;
  // argv includes the program name as its first entry and ends with a null pointer, as for the
  // exec functions; the helper reports "first-arg" as argv1.
  int fd = _kest_connect_exec(program.c_str(), argv, &error);
  close(stray);
  ASSERT_GE(fd, 0) << error.message();
  EXPECT_TRUE(is_nonblocking(fd));
  EXPECT_TRUE(is_cloexec(fd));

  // The helper's first line reports its pid, which _kest_connect_exec does not return, and how
  // many extra descriptors it found open.
  std::string hello = read_line(fd);
  long pid = 0;
  int extra = -1;
  char arg[64] = "";
  // The width 63 leaves one byte of arg for the terminating NUL.
  ASSERT_EQ(sscanf(hello.c_str(), "pid=%ld extra-fds=%d argv1=%63s", &pid, &extra, arg), 3) << hello;
  EXPECT_EQ(extra, 0) << "descriptors above 2 must be closed in the child";
  EXPECT_STREQ(arg, "first-arg");

  ASSERT_EQ(write(fd, "ping\n", 5), 5);
  EXPECT_EQ(read_line(fd), "echo: ping");

  close(fd);  // the child sees end of input and exits
  int status = wait_child(static_cast<pid_t>(pid));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(ConnectExec, ProgramThatCannotBeStartedClosesTheSocket) {
  // The child's complaint goes to standard error: catch it in a pipe.
  int err_pipe[2];
  ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  int saved_stderr = dup(2);
  // From here until standard error is put back, this process writes into the pipe as well. It is
  // restored before the next assertion, so that a failure message still reaches the real output.
  ASSERT_EQ(dup2(err_pipe[1], 2), 2);
  char *argv[] = {const_cast<char *>("kest-no-such-program"), nullptr};
  ScopedError error;
  // The call succeeds although the program does not exist, since starting it fails later, in the
  // child. The caller learns of it when the socket closes.
  int fd = _kest_connect_exec("kest-no-such-program", argv, &error);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  // Without this the pipe would keep a writer in this process, and reading it could not reach end
  // of file after the child is gone.
  close(err_pipe[1]);
  ASSERT_GE(fd, 0) << error.message();

  EXPECT_EQ(read_line(fd), "<eof>");
  EXPECT_EQ(read_line(err_pipe[0]),
            "Failed to execute process kest-no-such-program: No such file or directory");
  close(err_pipe[0]);
  close(fd);

  // The child's pid is not handed out; it is the only child left here.
  int status = 0;
  pid_t reaped = -1;
  for (int i = 0; i < 1000 && reaped <= 0; i++) {
    // Passing -1 waits for any child, which works because the earlier tests reap theirs. The loop
    // allows about 10 s, 1000 tries of 10 ms.
    reaped = waitpid(-1, &status, WNOHANG);
    if (reaped == 0)
      usleep(10000);
  }
  ASSERT_GT(reaped, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// ---------------------------------------------------------------------------
// Sockets handed over by a socket-activating service manager

const char socket_activate[] = "/usr/bin/systemd-socket-activate";

// Starts the service manager's test tool on path with the report helper,
// its standard output (and error) going to *out_fd.
pid_t start_socket_activate(const std::string &path, bool accept_mode, int *out_fd) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the started tool, apart from the copy that dup2()
  // puts on descriptor 1, since that copy does not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0)
    return -1;
  const std::string helper = helper_dir + "/socket-activation-report";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    // The tool's own messages go to /dev/null, so the pipe carries just what is written to
    // standard output.
    dup2(devnull, 2);
    // The resulting command is the tool, "-l" with the path, then "--accept" if wanted, and last
    // the helper to start. The pointers refer to strings that stay alive until execv() replaces
    // the process.
    std::vector<const char *> argv = {socket_activate, "-l", path.c_str()};
    if (accept_mode)
      argv.push_back("--accept");
    argv.push_back(helper.c_str());
    argv.push_back(nullptr);
    execv(socket_activate, const_cast<char *const *>(argv.data()));
    _exit(127);
  }
  // The parent gives up its write end, so that a read on *out_fd sees end of input when the tool
  // and the helper have gone.
  close(out[1]);
  *out_fd = out[0];
  return pid;
}

bool wait_for_path(const std::string &path, int timeout_ms) {
  // Looks for the file every 10 ms. Its presence shows that the socket is bound, not yet that it
  // listens.
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (access(path.c_str(), F_OK) == 0)
      return true;
    usleep(10000);
  }
  return false;
}

// Connects to path, trying again for up to 10 s: the file appears when
// the socket is bound, a moment before it listens.
int connect_raw_unix(const std::string &path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  for (int waited = 0; waited < 10000; waited += 10) {
    // Each try uses a new socket, since the state of a socket after a failed connect() is not
    // defined portably.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
      return fd;
    close(fd);
    usleep(10000);
  }
  return -1;
}

// Skips the tests when the tool is not installed. A skip in SetUp() also keeps the test body from
// running.
class SocketActivation : public testing::Test {
 protected:
  void SetUp() override {
    if (access(socket_activate, X_OK) != 0)
      GTEST_SKIP() << socket_activate << " is not installed";
  }
};

TEST_F(SocketActivation, HandedOverListeningSocketIsTaken) {
  TempDir dir;
  const std::string path = dir.path() + "/activated";
  int out = -1;
  pid_t pid = start_socket_activate(path, false, &out);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for_path(path, 10000)) << "the service manager tool did not start listening";

  // The first connection makes the tool start the helper in its place.
  int client = connect_raw_unix(path);
  ASSERT_GE(client, 0);
  // The helper's report: one socket taken, with both descriptor flags set, and the variables that
  // announced it removed, so that programs it starts would not take the socket for theirs.
  EXPECT_EQ(read_line(out), "ok n=1 nonblocking=1 cloexec=1 env-cleared=1");
  EXPECT_EQ(read_line(client), "hello");
  close(client);

  // The tool is replaced by the helper in the same process, so the pid from start_socket_activate
  // is now the helper's, and its exit status is the one collected.
  int status = wait_child(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  close(out);
}

TEST_F(SocketActivation, HandedOverConnectionIsRefusedAndClosed) {
  // In accept mode each connection itself is handed over: not a listening
  // socket.
  TempDir dir;
  const std::string path = dir.path() + "/accepting";
  int out = -1;
  pid_t pid = start_socket_activate(path, true, &out);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for_path(path, 10000));

  int client = connect_raw_unix(path);
  ASSERT_GE(client, 0);
  EXPECT_EQ(read_line(out), "error org.ostrel.Kest.Error.BadAddress: Passed socket has wrong type.");
  // Passed descriptors start at number 3 in the service manager's protocol. The refused one must
  // be closed, or the client would go on waiting on a connection nobody serves.
  EXPECT_EQ(read_line(out), "fd3-open=0");
  // The helper closed its only copy of the connection.
  EXPECT_EQ(read_line(client), "<eof>");
  close(client);

  // In accept mode the tool keeps running to take further connections, so it has to be told to
  // stop. Its status is not checked, as it ends by the signal.
  kill(pid, SIGTERM);
  wait_child(pid);
  close(out);
}

TEST(SocketActivationAbsent, NoSocketReceived) {
  // In this process: nothing was handed over.
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_PID");
  std::set<int> before = open_fds();
  ScopedError e;
  int *fds = nullptr;
  // With neither variable set the call fails, and fds must stay null, so there is nothing for the
  // caller to free.
  EXPECT_EQ(_kest_listen_systemd_sockets(&fds, &e), -1);
  EXPECT_EQ(e.name(), KEST_ERROR_BAD_ADDRESS);
  EXPECT_EQ(e.message(), "No socket received.");
  EXPECT_EQ(fds, nullptr);
  EXPECT_EQ(open_fds(), before);

  // Announced for another process: not ours to take.
  setenv("LISTEN_FDS", "1", 1);
  // LISTEN_PID names the process the sockets are meant for. Our own pid plus one can never match,
  // which is the situation of a child that merely inherited the variables.
  setenv("LISTEN_PID", std::to_string(getpid() + 1).c_str(), 1);
  ScopedError other;
  EXPECT_EQ(_kest_listen_systemd_sockets(&fds, &other), -1);
  EXPECT_EQ(other.message(), "No socket received.");
  // Removed again so that later code in this process does not see an announcement of sockets that
  // do not exist.
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_PID");
}

}  // namespace
