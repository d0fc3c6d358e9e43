// kest-daemon against clients that attack its authentication: cookie
// authentication aimed at keyrings the daemon cannot or must not write,
// and "nonce-tcp" peers that connect and never send their nonce.  A
// watchdog client calls the bus's GetId all along; while an attack runs no
// answer may take longer than BusWatchdog::LIMIT_MS.  Each test prints the
// watchdog's slowest round trip.
//
// The test daemon takes every user's keyring from a home directory in the
// test's temporary directory (KEST_TEST_KEYRING_HOME).  Cases in which the
// daemon runs as `nobody` need root and are skipped otherwise.  Every
// daemon is stopped by its pid; every wait is bounded.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kest/transport/keyring.h"
#include "kest/kest-protocol.h"
#include "tests/support/bus-client.h"
#include "tests/support/bus-watchdog.h"
#include "tests/support/child-process.h"
#include "tests/support/daemon-process.h"
#include "tests/support/hex-text.h"
#include "tests/support/raw-client.h"

namespace {

using kest_test::BusClient;
using kest_test::BusWatchdog;
using kest_test::connect_raw;
using kest_test::connect_tcp_raw;
using kest_test::hex_of;
using kest_test::limit_element;
using kest_test::MessagePtr;
using kest_test::monotonic_ms;
using kest_test::TempDir;
using kest_test::wait_closed;
using kest_test::write_all;

const int WAIT_MS = 20000;

// The value of `key` in the first entry of `address` with `method`.
std::string address_value(const std::string &address, const std::string &method, const std::string &key) {
  size_t start = 0;
  while (start < address.size()) {
    size_t end = address.find(';', start);
    if (end == std::string::npos)
      end = address.size();
    std::string entry = address.substr(start, end - start);
    if (entry.rfind(method + ":", 0) == 0) {
      std::string rest = "," + entry.substr(method.size() + 1) + ",";
      size_t at = rest.find("," + key + "=");
      if (at == std::string::npos)
        return "";
      at += key.size() + 2;
      return rest.substr(at, rest.find(',', at) - at);
    }
    start = end + 1;
  }
  return "";
}

std::string entry_of(const std::string &address, const std::string &method) {
  for (size_t start = 0; start < address.size();) {
    size_t end = address.find(';', start);
    if (end == std::string::npos)
      end = address.size();
    std::string entry = address.substr(start, end - start);
    if (entry.rfind(method + ":", 0) == 0)
      return entry;
    start = end + 1;
  }
  return "";
}

// The names in directory `path`, sorted.
std::vector<std::string> names_in(const std::string &path) {
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Everything allowed, to every user: the daemon may run as another user
// than its clients.
std::string everybody_policy() {
  return "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "  </policy>\n" +
         kest_test::allow_all_policy();
}

// One test daemon in the test's directory: its sockets in run/, every
// user's keyring under home/.
class HostileAuthTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string run = dir.file("run");
  std::string home = dir.file("home");
  std::string keyrings = home + "/.kest-keyrings";
  std::string socket_path = run + "/s";
  kest_test::DaemonProcess daemon{KEST_TEST_DAEMON_PATH};

  void SetUp() override {
    // The clients of this process find their cookies there too.
    _kest_keyring_set_home_for_testing(home.c_str());
    // The daemon may run as another user, who must reach both.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  }

  // Starts the daemon, as `user` when given (it owns run/ then).
  void start(const std::vector<std::string> &listen, const std::string &extra, const struct passwd *user) {
    std::string config_extra = extra;
    if (user != nullptr) {
      ASSERT_EQ(chown(run.c_str(), user->pw_uid, user->pw_gid), 0);
      config_extra += "  <user>" + std::string(user->pw_name) + "</user>\n";
    }
    ASSERT_TRUE(daemon.start_bus(dir.path(), kest_test::bus_config_text(listen, config_extra, everybody_policy()), {},
                                 {"KEST_TEST_KEYRING_HOME=" + home}));
  }

  void TearDown() override { _kest_keyring_set_home_for_testing(nullptr); }

  std::string unix_address() const { return entry_of(daemon.address(), "unix"); }

  // The daemon still answers a new client.
  void expect_serving() {
    BusClient probe(unix_address());
    ASSERT_TRUE(probe.connected()) << probe.failure();
    MessagePtr reply;
    EXPECT_EQ(probe.call_bus("GetId", &reply, KEST_TYPE_INVALID), "");
  }

  // Stops the daemon; a sanitizer build also reports leaks as a nonzero
  // status here.
  void stop() { EXPECT_EQ(daemon.stop(SIGTERM, 10000), 0) << daemon.read_rest_of_err(2000); }
};

// ---------------------------------------------------------------------------
// Cookie authentication against keyrings that cannot be written at once.

enum class Runner { TestUser, Nobody };
enum class Claim { DaemonUser, Root };
enum class Owner { DaemonUser, Root };

struct CookieCase {
  const char *name;
  Runner runner;    // the daemon's user
  Claim claim;      // whose cookie the client asks for
  Owner owner;      // the keyring directory's owner
  mode_t mode;      // and its mode
  bool lock_held;   // a fresh lock file, as a writer at work leaves it
};

const CookieCase cookie_cases[] = {
    // Another writer holds the lock: the daemon must not wait for it.
    {"LockHeldByAnotherWriter", Runner::TestUser, Claim::DaemonUser, Owner::DaemonUser, 0700, true},
    // The lock cannot be created at all (no write permission).
    {"LockCannotBeCreated", Runner::Nobody, Claim::DaemonUser, Owner::DaemonUser, 0500, false},
    // Private by its mode bits, but somebody else's directory.
    {"DirectoryOfAnotherOwner", Runner::Nobody, Claim::DaemonUser, Owner::Root, 0700, false},
    // The keyring of a user other than the daemon's own.
    {"KeyringOfAnotherUser", Runner::Nobody, Claim::Root, Owner::Root, 0700, false},
};

class CookieAttackTest : public HostileAuthTest, public ::testing::WithParamInterface<CookieCase> {};

TEST_P(CookieAttackTest, NeverStallsTheBus) {
  const CookieCase &c = GetParam();
  const struct passwd *nobody = nullptr;
  if (c.runner == Runner::Nobody) {
    if (getuid() != 0)
      GTEST_SKIP() << "running the daemon as nobody needs root";
    nobody = getpwnam("nobody");
    if (nobody == nullptr)
      GTEST_SKIP() << "no account nobody";
  }
  uid_t daemon_uid = nobody != nullptr ? nobody->pw_uid : getuid();
  gid_t daemon_gid = nobody != nullptr ? nobody->pw_gid : getgid();

  ASSERT_EQ(mkdir(keyrings.c_str(), 0700), 0);
  if (c.owner == Owner::DaemonUser) {
    ASSERT_EQ(chown(keyrings.c_str(), daemon_uid, daemon_gid), 0);
  } else {
    ASSERT_EQ(chown(keyrings.c_str(), 0, 0), 0);
  }
  if (c.lock_held) {
    ASSERT_TRUE(kest_test::write_file(keyrings + "/org_ostrel_general.lock", ""));
  }
  ASSERT_EQ(chmod(keyrings.c_str(), c.mode), 0);

  std::vector<std::string> before = names_in(keyrings);
  start({"unix:path=" + socket_path}, "", nobody);
  BusWatchdog watchdog(unix_address());
  ASSERT_TRUE(watchdog.start()) << watchdog.failure();

  uid_t claimed = c.claim == Claim::Root ? 0 : daemon_uid;
  const int attacks = 2;
  for (int i = 0; i < attacks; ++i) {
    int fd = connect_raw(socket_path);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(write_all(fd, std::string(1, '\0') + "AUTH KEST_COOKIE_SHA1 " +
                                  hex_of(std::to_string(claimed)) + "\r\n"));
    // Whatever the answer, it comes; the watchdog times the bus meanwhile.
    std::string answer;
    EXPECT_TRUE(kest_test::read_line(fd, &answer, WAIT_MS)) << "no answer to the cookie request";
    EXPECT_EQ(answer.rfind("REJECTED", 0), 0u) << answer;
    close(fd);
  }
  EXPECT_TRUE(watchdog.wait_for_answers(5));
  watchdog.stop();
  printf("%s: %s\n", c.name, watchdog.summary().c_str());
  EXPECT_LT(watchdog.worst_ms(), BusWatchdog::LIMIT_MS) << watchdog.summary();
  EXPECT_EQ(watchdog.failed(), 0);
  // The keyring was not written.
  EXPECT_EQ(names_in(keyrings), before);
  expect_serving();
  stop();
}

INSTANTIATE_TEST_SUITE_P(Daemon, CookieAttackTest, ::testing::ValuesIn(cookie_cases),
                         [](const ::testing::TestParamInfo<CookieCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// "nonce-tcp" peers that connect and stay silent.

TEST_F(HostileAuthTest, SilentNonceTcpPeersNeverStallTheBus) {
  const int auth_timeout = 2500;
  start({"unix:path=" + socket_path, "nonce-tcp:host=127.0.0.1,port=0"}, limit_element("auth_timeout", auth_timeout),
        nullptr);
  int port = atoi(address_value(daemon.address(), "nonce-tcp", "port").c_str());
  ASSERT_GT(port, 0) << daemon.address();

  BusWatchdog watchdog(unix_address());
  ASSERT_TRUE(watchdog.start()) << watchdog.failure();

  // Silent peers, one after another for a while, as an attacker repeats
  // them; each is closed at auth_timeout like any incomplete connection.
  long started = monotonic_ms();
  std::vector<std::pair<int, long>> silent;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_tcp_raw(port);
    ASSERT_GE(fd, 0) << strerror(errno);
    silent.emplace_back(fd, monotonic_ms());
    usleep(100 * 1000);
  }
  EXPECT_TRUE(watchdog.wait_for_answers(5));
  watchdog.stop();
  printf("silent nonce-tcp peers: %s\n", watchdog.summary().c_str());
  EXPECT_LT(watchdog.worst_ms(), BusWatchdog::LIMIT_MS) << watchdog.summary();
  EXPECT_EQ(watchdog.failed(), 0);

  for (auto &[fd, connected_at] : silent) {
    EXPECT_TRUE(wait_closed(fd, WAIT_MS)) << "a silent peer was never closed";
    EXPECT_GE(monotonic_ms() - connected_at, auth_timeout - 200) << "closed before auth_timeout";
    close(fd);
  }
  EXPECT_LT(monotonic_ms() - started, WAIT_MS);

  // A peer with the wrong nonce is closed at once; one with the right
  // nonce is a client like any other (by cookie: TCP carries no socket
  // credentials).
  int wrong = connect_tcp_raw(port);
  ASSERT_GE(wrong, 0);
  long sent_at = monotonic_ms();
  ASSERT_TRUE(write_all(wrong, std::string(16, 'x') + std::string(1, '\0') + "AUTH EXTERNAL " +
                                   hex_of(std::to_string(getuid())) + "\r\n"));
  EXPECT_TRUE(wait_closed(wrong, WAIT_MS));
  EXPECT_LT(monotonic_ms() - sent_at, auth_timeout - 200) << "a wrong nonce was not refused at once";
  close(wrong);

  BusClient tcp_client(entry_of(daemon.address(), "nonce-tcp"));
  ASSERT_TRUE(tcp_client.connected()) << tcp_client.failure();
  MessagePtr reply;
  EXPECT_EQ(tcp_client.call_bus("GetId", &reply, KEST_TYPE_INVALID), "");
  expect_serving();
  stop();
}

}  // namespace
