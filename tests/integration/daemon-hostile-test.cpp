// kest-daemon against clients that misbehave: garbage before and after
// authentication, forged senders, clients that never authenticate, floods
// of connections, a client that stops reading while others flood it,
// descriptors passed without being declared, a client killed in the
// middle of a message, hundreds of short-lived clients next to a
// sequence-checked sender and receiver, storms of SIGHUPs during traffic,
// and signals that arrive while the daemon is still starting.
//
// Every daemon runs on a socket in a temporary directory and is stopped by
// its pid; every loop is bounded in count and in time.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kest/kest-bus.h"
#include "kest/kest-connection.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "tests/support/bus-client.h"
#include "tests/support/child-process.h"
#include "tests/support/daemon-process.h"
#include "tests/support/hex-text.h"
#include "tests/support/raw-client.h"

namespace {

using kest_test::authenticate_raw;
using kest_test::BusClient;
using kest_test::connect_raw;
using kest_test::external_auth_request;
using kest_test::hello_bytes;
using kest_test::hex_of;
using kest_test::limit_element;
using kest_test::MessagePtr;
using kest_test::monotonic_ms;
using kest_test::TempDir;
using kest_test::wait_closed;
using kest_test::wire_bytes;
using kest_test::write_all;

const int WAIT_MS = 20000;

// ---------------------------------------------------------------------------
// Raw sockets.

// A signal with a `size`-byte string argument, to `destination`.
std::string big_signal_bytes(const std::string &destination, size_t size, uint32_t serial) {
  MessagePtr signal(kest_message_new_signal("/org/example/Hostile", "org.example.Hostile", "Half"));
  std::string text(size, 'h');
  const char *p = text.c_str();
  kest_message_set_destination(signal.get(), destination.c_str());
  kest_message_append_args(signal.get(), KEST_TYPE_STRING, &p, KEST_TYPE_INVALID);
  return wire_bytes(signal.get(), serial);
}

// A method call to a name other than the bus's.
std::string call_bytes(uint32_t serial) {
  MessagePtr call(
      kest_message_new_method_call("org.example.Nobody", "/org/example/Nobody", "org.example.Nobody", "Anything"));
  return wire_bytes(call.get(), serial);
}

// A Disconnected signal on the local path or interface, which only a
// connection itself may make.
const char LOCAL_PATH[] = "/org/ostrel/Kest/Local";
const char LOCAL_INTERFACE[] = "org.ostrel.Kest.Local";
std::string local_disconnected_bytes(const char *path, const char *interface, uint32_t serial) {
  MessagePtr signal(kest_message_new_signal(path, interface, "Disconnected"));
  return signal ? wire_bytes(signal.get(), serial) : "";
}

// A whole client conversation in one piece: authentication, Hello and a
// RequestName for `name`, none of it waiting for an answer.
std::string abrupt_client_bytes(const std::string &name) {
  MessagePtr request(
      kest_message_new_method_call(KEST_SERVICE_KEST, KEST_PATH_KEST, KEST_INTERFACE_KEST, "RequestName"));
  const char *n = name.c_str();
  uint32_t flags = 0;
  kest_message_append_args(request.get(), KEST_TYPE_STRING, &n, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
  return external_auth_request() + "BEGIN\r\n" + hello_bytes(1) + wire_bytes(request.get(), 2);
}

// A signal whose string argument is not UTF-8.
std::string bad_utf8_bytes(uint32_t serial) {
  MessagePtr signal(kest_message_new_signal("/org/example/Hostile", "org.example.Hostile", "Text"));
  const char *text = "UTF8MARKER";
  kest_message_append_args(signal.get(), KEST_TYPE_STRING, &text, KEST_TYPE_INVALID);
  std::string bytes = wire_bytes(signal.get(), serial);
  size_t at = bytes.find(text);
  if (at != std::string::npos)
    bytes[at] = '\xff';
  return bytes;
}

// Pseudo-random bytes without a CR LF pair, the same on every run.
std::string noise(size_t size, unsigned seed) {
  std::string bytes;
  unsigned x = seed;
  while (bytes.size() < size) {
    x = x * 1103515245u + 12345u;
    char c = static_cast<char>((x >> 16) & 0xff);
    if (c == '\n' && !bytes.empty() && bytes.back() == '\r')
      continue;
    bytes += c;
  }
  return bytes;
}

// A message header start: byte order, type, flags, version, body length,
// serial, length of the header field array.
std::string raw_header(char order, char version, uint32_t body_length, uint32_t serial, uint32_t fields_length) {
  std::string h = {order, 1, 0, version};
  for (uint32_t v : {body_length, serial, fields_length})
    h.append(reinterpret_cast<const char *>(&v), 4);
  return h;
}

// Sends `bytes` with `fds` attached in one call.
bool send_with_fds(int fd, const std::string &bytes, const std::vector<int> &fds) {
  iovec iov = {const_cast<char *>(bytes.data()), bytes.size()};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(bytes.size()))
    return false;
  return true;
}

// How many descriptors `pid` has open, or -1.
int open_fd_count(pid_t pid) {
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr)
    return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      ++n;
  closedir(d);
  return n;
}

// Waits until `pid` has at most `n` descriptors open.
bool fd_count_drops_to(pid_t pid, int n) {
  long deadline = monotonic_ms() + WAIT_MS;
  while (open_fd_count(pid) > n && monotonic_ms() < deadline)
    usleep(5000);
  return open_fd_count(pid) <= n;
}

// ---------------------------------------------------------------------------
// Bus traffic helpers.

bool is_signal(KestMessage *m, const char *member) {
  return kest_message_get_type(m) == KEST_MESSAGE_TYPE_SIGNAL && kest_message_get_member(m) != nullptr &&
         strcmp(kest_message_get_member(m), member) == 0;
}

// NameOwnerChanged for `name` to `new_owner`.
std::function<bool(KestMessage *)> owner_changed(const std::string &name, const std::string &new_owner) {
  return [name, new_owner](KestMessage *m) {
    if (!is_signal(m, "NameOwnerChanged"))
      return false;
    const char *n = nullptr, *old_owner = nullptr, *owner = nullptr;
    KestError error = KEST_ERROR_INIT;
    bool ok = kest_message_get_args(m, &error, KEST_TYPE_STRING, &n, KEST_TYPE_STRING, &old_owner, KEST_TYPE_STRING,
                                    &owner, KEST_TYPE_INVALID);
    kest_error_free(&error);
    return ok && name == n && new_owner == owner;
  };
}

// A signal `member` carrying (sender, seq) and `padding` bytes, to
// `destination` (a broadcast when empty).
MessagePtr numbered_signal(const std::string &destination, const char *member, uint32_t sender, uint32_t seq,
                           size_t padding = 0) {
  MessagePtr m(kest_message_new_signal("/org/example/Hostile", "org.example.Hostile", member));
  std::string pad(padding, 'p');
  const char *p = pad.c_str();
  if (!destination.empty())
    kest_message_set_destination(m.get(), destination.c_str());
  kest_message_append_args(m.get(), KEST_TYPE_UINT32, &sender, KEST_TYPE_UINT32, &seq, KEST_TYPE_STRING, &p,
                           KEST_TYPE_INVALID);
  return m;
}

bool numbers_of(KestMessage *m, uint32_t *sender, uint32_t *seq) {
  KestError error = KEST_ERROR_INIT;
  bool ok = kest_message_get_args(m, &error, KEST_TYPE_UINT32, sender, KEST_TYPE_UINT32, seq, KEST_TYPE_INVALID);
  kest_error_free(&error);
  return ok;
}

// The daemon's resident set in KiB, or -1.
long vm_rss_kb(pid_t pid) {
  std::string status;
  if (!kest_test::read_file("/proc/" + std::to_string(pid) + "/status", &status))
    return -1;
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// The sanitizer's quarantine keeps freed blocks resident for a while;
// a small one lets the resident set follow what the daemon really holds.
std::vector<std::string> small_quarantine_env() {
  const char *asan = getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  return {"ASAN_OPTIONS=" + options + "quarantine_size_mb=4:thread_local_quarantine_size_kb=256"};
}

// Sends signals numbered from `from` to `to` on `sender` and reads them on
// `receiver`, checking that every number arrives once and in order.
// Returns the next number to send; the check failures are test failures.
uint32_t send_and_check(BusClient &sender, BusClient &receiver, uint32_t from, uint32_t to) {
  for (uint32_t seq = from; seq < to; ++seq) {
    MessagePtr m = numbered_signal(receiver.name(), "Seq", 1, seq);
    if (!sender.send(m.get())) {
      ADD_FAILURE() << "sending " << seq << " failed";
      return seq;
    }
  }
  for (uint32_t expected = from; expected < to; ++expected) {
    MessagePtr m = receiver.wait_for([](KestMessage *m) { return is_signal(m, "Seq"); }, WAIT_MS);
    if (!m) {
      ADD_FAILURE() << "message " << expected << " was lost";
      return to;
    }
    uint32_t s = 0, seq = 0;
    EXPECT_TRUE(numbers_of(m.get(), &s, &seq));
    if (seq != expected) {
      ADD_FAILURE() << "expected message " << expected << ", got " << seq;
      return to;
    }
  }
  return to;
}

// ---------------------------------------------------------------------------
// One daemon per test, on a socket in the test's directory.

class HostileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string socket_path = dir.file("s");
  kest_test::DaemonProcess daemon{KEST_DAEMON_PATH};

  void start(const std::string &limits, const std::vector<std::string> &env = {}) {
    ASSERT_TRUE(
        daemon.start_bus(dir.path(), kest_test::bus_config_text({"unix:path=" + socket_path}, limits), {}, env));
  }

  // The daemon still answers a new client.
  void expect_serving() {
    BusClient probe(daemon.address());
    ASSERT_TRUE(probe.connected()) << probe.failure();
    MessagePtr reply;
    EXPECT_EQ(probe.call_bus("GetId", &reply, KEST_TYPE_INVALID), "");
  }

  // Stops the daemon; a sanitizer build also reports leaks as a nonzero
  // status here.
  void expect_clean_stop() { EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.read_rest_of_err(2000); }
};

// ---------------------------------------------------------------------------
// Garbage: the client that sends it is dropped, everybody else is served.

enum class Stage { Connected, Authenticated, Registered };

struct GarbageCase {
  const char *name;
  Stage stage;
  std::string bytes;
};

const std::vector<GarbageCase> &garbage_cases() {
  static const std::vector<GarbageCase> cases = {
      {"HttpRequestInsteadOfCredentialsByte", Stage::Connected, "GET / HTTP/1.1\r\nHost: bus\r\n\r\n"},
      {"OverlongAuthLine", Stage::Connected, std::string(1, '\0') + "AUTH " + std::string(20000, 'A')},
      {"BinaryNoiseAfterCredentialsByte", Stage::Connected, std::string(1, '\0') + noise(40000, 1)},
      {"BeginBeforeOk", Stage::Connected, std::string(1, '\0') + "BEGIN\r\n"},
      {"AnonymousWhereItIsNotAllowed", Stage::Connected,
       std::string(1, '\0') + "AUTH ANONYMOUS\r\nBEGIN\r\n" + hello_bytes(1)},
      {"SixRejectedAuths", Stage::Connected, std::string(1, '\0') + "AUTH\r\nAUTH\r\nAUTH\r\nAUTH\r\nAUTH\r\nAUTH\r\n"},
      {"BadByteOrder", Stage::Authenticated, raw_header('X', 1, 0, 1, 0)},
      {"BadProtocolVersion", Stage::Authenticated, raw_header('l', 9, 0, 1, 0)},
      {"BodyBeyondMaxMessageSize", Stage::Authenticated, raw_header('l', 1, 0x7ffffff0u, 1, 0)},
      {"HeaderFieldsBeyondMaxMessageSize", Stage::Authenticated, raw_header('l', 1, 0, 1, 0x7ffffff0u)},
      {"SerialZero", Stage::Authenticated, hello_bytes(0)},
      {"NoiseAfterAuthentication", Stage::Authenticated, noise(40000, 2)},
      {"MethodCallBeforeHello", Stage::Authenticated, call_bytes(1)},
      {"LocalDisconnectedBeforeHello", Stage::Authenticated, local_disconnected_bytes(LOCAL_PATH, LOCAL_INTERFACE, 1)},
      {"InvalidUtf8BeforeHello", Stage::Authenticated, bad_utf8_bytes(1)},
      {"LocalInterfaceAfterHello", Stage::Registered,
       local_disconnected_bytes("/org/example/Hostile", LOCAL_INTERFACE, 1000)},
      {"LocalPathAfterHello", Stage::Registered, local_disconnected_bytes(LOCAL_PATH, "org.example.Hostile", 1000)},
      {"InvalidUtf8AfterHello", Stage::Registered, bad_utf8_bytes(1000)},
      {"NoiseAfterHello", Stage::Registered, noise(40000, 3)},
      {"BadHeaderAfterHello", Stage::Registered, raw_header('l', 1, 4, 7, 8) + std::string(16, '\xff')},
  };
  return cases;
}

TEST_F(HostileTest, GarbageDropsOnlyTheClientThatSentIt) {
  start(limit_element("max_message_size", 1 << 20));
  BusClient watcher(daemon.address());
  ASSERT_TRUE(watcher.connected()) << watcher.failure();
  ASSERT_EQ(watcher.add_match("type='signal',member='NameOwnerChanged'"), "");

  // The daemon may close a socket before it has read everything, so a
  // write that fails is no failure here.
  for (const GarbageCase &c : garbage_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    if (c.stage == Stage::Registered) {
      // A registered client that owns a name; its record must go.
      BusClient bad(daemon.address());
      ASSERT_TRUE(bad.connected()) << bad.failure();
      std::string name = "org.example.Garbage";
      MessagePtr reply;
      const char *n = name.c_str();
      uint32_t flags = 0;
      ASSERT_EQ(bad.call_bus("RequestName", &reply, KEST_TYPE_STRING, &n, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID),
                "");
      ASSERT_TRUE(watcher.wait_for(owner_changed(name, bad.name())));
      int fd = -1;
      ASSERT_TRUE(kest_connection_get_socket(bad.connection(), &fd));
      write_all(fd, c.bytes);
      EXPECT_TRUE(watcher.wait_for(owner_changed(name, ""))) << "the name stayed owned";
      EXPECT_TRUE(watcher.wait_for(owner_changed(bad.name(), ""))) << "the unique name stayed";
      long deadline = monotonic_ms() + WAIT_MS;
      while (bad.still_connected(50) && monotonic_ms() < deadline) {
      }
      EXPECT_FALSE(bad.still_connected()) << "the client was not dropped";
    } else {
      int fd = connect_raw(socket_path);
      ASSERT_GE(fd, 0) << strerror(errno);
      if (c.stage == Stage::Authenticated) {
        ASSERT_TRUE(authenticate_raw(fd));
      }
      write_all(fd, c.bytes);
      EXPECT_TRUE(wait_closed(fd, WAIT_MS)) << "the client was not dropped";
      close(fd);
    }
    // The registered client is still connected and answered, and new
    // clients are accepted.
    MessagePtr reply;
    EXPECT_EQ(watcher.call_bus("GetId", &reply, KEST_TYPE_INVALID), "");
    expect_serving();
  }
  EXPECT_TRUE(watcher.still_connected());
  expect_clean_stop();
}

// A client that claims to be somebody else: the sender field of every
// message is the daemon's to write.
TEST_F(HostileTest, ForgedSenderIsReplaced) {
  start("");
  BusClient watcher(daemon.address());
  BusClient forger(daemon.address());
  ASSERT_TRUE(watcher.connected()) << watcher.failure();
  ASSERT_TRUE(forger.connected()) << forger.failure();
  int fd = -1;
  ASSERT_TRUE(kest_connection_get_socket(forger.connection(), &fd));
  for (const char *claimed : {KEST_SERVICE_KEST, ":1.0", "org.example.Somebody"}) {
    SCOPED_TRACE(claimed);
    const char *name = "org.example.Taken";
    MessagePtr forged(kest_message_new_signal(KEST_PATH_KEST, KEST_INTERFACE_KEST, "NameOwnerChanged"));
    const char *empty = "";
    ASSERT_TRUE(kest_message_append_args(forged.get(), KEST_TYPE_STRING, &name, KEST_TYPE_STRING, &empty,
                                         KEST_TYPE_STRING, &claimed, KEST_TYPE_INVALID));
    ASSERT_TRUE(kest_message_set_sender(forged.get(), claimed));
    ASSERT_TRUE(kest_message_set_destination(forged.get(), watcher.name().c_str()));
    ASSERT_TRUE(write_all(fd, wire_bytes(forged.get(), 100000)));
    MessagePtr got = watcher.wait_for(owner_changed(name, claimed));
    ASSERT_TRUE(got);
    ASSERT_NE(kest_message_get_sender(got.get()), nullptr);
    EXPECT_EQ(kest_message_get_sender(got.get()), forger.name());
  }
  expect_clean_stop();
}

// ---------------------------------------------------------------------------
// Clients that never finish authentication.

// Clients that say nothing and clients that authenticate but never send
// Hello are closed once auth_timeout has passed, not before; several that
// expire together are closed in one go.
TEST_F(HostileTest, SilentClientsAreClosedAtAuthTimeout) {
  const int timeout = 1500;
  start(limit_element("auth_timeout", timeout));
  BusClient registered(daemon.address());
  ASSERT_TRUE(registered.connected()) << registered.failure();

  long started = monotonic_ms();
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_raw(socket_path);
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {
      ASSERT_TRUE(authenticate_raw(fd));
    }
    fds.push_back(fd);
  }
  for (int fd : fds) {
    EXPECT_TRUE(wait_closed(fd, WAIT_MS));
    // Measured from before the connection, so this can only be longer
    // than the daemon's own clock says.
    EXPECT_GE(monotonic_ms() - started, timeout - 100) << "closed before auth_timeout";
    close(fd);
  }
  // A client that registered in time is not affected.
  EXPECT_TRUE(registered.still_connected());
  MessagePtr reply;
  EXPECT_EQ(registered.call_bus("GetId", &reply, KEST_TYPE_INVALID), "");
  expect_serving();
  expect_clean_stop();
}

// At max_incomplete_connections the oldest incomplete connection is closed
// when one more arrives, however far its conversation got.
TEST_F(HostileTest, OneIncompleteConnectionTooManyClosesTheOldest) {
  const int max_incomplete = 3;
  start(limit_element("max_incomplete_connections", max_incomplete));
  std::vector<int> fds;
  // Each has been accepted and set up once it is answered.
  auto open_incomplete = [&](bool authenticated) {
    int fd = connect_raw(socket_path);
    std::string line;
    if (authenticated) {
      EXPECT_TRUE(authenticate_raw(fd));
    } else {
      EXPECT_TRUE(write_all(fd, std::string(1, '\0') + "AUTH\r\n"));
      EXPECT_TRUE(kest_test::read_line(fd, &line, WAIT_MS));
      EXPECT_EQ(line.rfind("REJECTED ", 0), 0u) << line;
    }
    fds.push_back(fd);
  };
  auto still_open = [](int fd) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) == 0)
      return true;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  };
  for (int i = 0; i < max_incomplete; ++i)
    open_incomplete(i % 2 == 1);
  for (int fd : fds)
    EXPECT_TRUE(still_open(fd));

  open_incomplete(false);
  EXPECT_TRUE(wait_closed(fds[0], WAIT_MS)) << "the oldest stayed open";
  for (size_t i = 1; i < fds.size(); ++i)
    EXPECT_TRUE(still_open(fds[i])) << i;

  // A client that completes Hello passes through the incomplete list too:
  // it closes the next oldest, and is served.
  {
    BusClient client(daemon.address());
    ASSERT_TRUE(client.connected()) << client.failure();
    EXPECT_TRUE(wait_closed(fds[1], WAIT_MS));
    for (size_t i = 2; i < fds.size(); ++i)
      EXPECT_TRUE(still_open(fds[i])) << i;
  }
  for (int fd : fds)
    close(fd);
  expect_serving();
  expect_clean_stop();
}

// ---------------------------------------------------------------------------
// A client that opens connection after connection: once the limit is
// reached Hello is refused, the connections already there are served, and
// a place that becomes free can be taken again.

struct ConnectionLimitCase {
  const char *name;
  std::string limits;
  std::string refusal;
};

class ConnectionLimitTest : public HostileTest, public ::testing::WithParamInterface<ConnectionLimitCase> {};

TEST_P(ConnectionLimitTest, FloodOfConnectionsIsRefusedAtTheLimit) {
  const ConnectionLimitCase &c = GetParam();
  const int allowed = 4;
  start(c.limits);
  std::vector<std::unique_ptr<BusClient>> accepted;
  int refused = 0;
  for (int i = 0; i < 5 * allowed; ++i) {
    auto client = std::make_unique<BusClient>(daemon.address());
    if (client->connected()) {
      accepted.push_back(std::move(client));
    } else {
      EXPECT_EQ(client->failure(), c.refusal);
      ++refused;
    }
  }
  EXPECT_EQ(accepted.size(), static_cast<size_t>(allowed));
  EXPECT_EQ(refused, 4 * allowed);
  for (auto &client : accepted) {
    MessagePtr reply;
    EXPECT_EQ(client->call_bus("GetId", &reply, KEST_TYPE_INVALID), "");
  }

  // A place that becomes free is taken by the next client, and only one.
  ASSERT_EQ(accepted.back()->add_match("type='signal',member='NameOwnerChanged'"), "");
  std::string gone = accepted.front()->name();
  accepted.front()->close();
  ASSERT_TRUE(accepted.back()->wait_for(owner_changed(gone, "")));
  BusClient next(daemon.address());
  EXPECT_TRUE(next.connected()) << next.failure();
  BusClient one_too_many(daemon.address());
  EXPECT_EQ(one_too_many.failure(), c.refusal);
  accepted.clear();
  expect_clean_stop();
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, ConnectionLimitTest,
    ::testing::Values(ConnectionLimitCase{"Completed", limit_element("max_completed_connections", 4),
                                          "org.ostrel.Kest.Error.LimitsExceeded: The maximum number of active "
                                          "connections has been reached"},
                      ConnectionLimitCase{"PerUser", limit_element("max_connections_per_user", 4),
                                          "org.ostrel.Kest.Error.LimitsExceeded: The maximum number of active "
                                          "connections for UID " +
                                              std::to_string(getuid()) + " has been reached"}),
    [](const ::testing::TestParamInfo<ConnectionLimitCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A client that stops reading while others flood it.

TEST_F(HostileTest, StuckReaderFillsItsQueueAndNothingElse) {
  const long max_outgoing = 256 * 1024;
  const uint32_t per_sender = 2500;
  const size_t padding = 16 * 1024;
  const int burst = 50;
  start(limit_element("max_outgoing_bytes", max_outgoing), small_quarantine_env());

  BusClient stuck(daemon.address());
  BusClient bystander_a(daemon.address());
  BusClient bystander_b(daemon.address());
  BusClient senders[2] = {BusClient(daemon.address()), BusClient(daemon.address())};
  for (BusClient *c : {&stuck, &bystander_a, &bystander_b, &senders[0], &senders[1]})
    ASSERT_TRUE(c->connected()) << c->failure();
  // Broadcasts reach the stuck client through its match rule; their
  // copies are skipped silently once its queue is full.
  ASSERT_EQ(stuck.add_match("type='signal',interface='org.example.Hostile',member='Broadcast'"), "");

  long baseline = vm_rss_kb(daemon.pid());
  ASSERT_GT(baseline, 0);
  long peak = baseline;
  // Far more than the bound is sent; without the queue limit the daemon
  // would hold nearly all of it.
  const long bound_kb = baseline + 32 * 1024;
  static_assert(2L * per_sender * padding > 2L * 32 * 1024 * 1024, "the flood must exceed the bound");

  std::map<uint32_t, uint32_t> serial_to_seq[2];
  std::set<uint32_t> rejected[2];
  uint32_t next[2] = {0, 0};
  uint32_t pings = 0;
  long deadline = monotonic_ms() + 90000;
  while ((next[0] < per_sender || next[1] < per_sender) && monotonic_ms() < deadline) {
    for (uint32_t s = 0; s < 2; ++s) {
      for (int i = 0; i < burst && next[s] < per_sender; ++i, ++next[s]) {
        MessagePtr m = numbered_signal(stuck.name(), "Item", s, next[s], padding);
        ASSERT_TRUE(senders[s].send(m.get()));
        serial_to_seq[s][kest_message_get_serial(m.get())] = next[s];
        if (i % 5 == 0) {
          MessagePtr broadcast = numbered_signal("", "Broadcast", s, next[s], padding);
          ASSERT_TRUE(senders[s].send(broadcast.get()));
        }
      }
      // The bus answers in order: every refusal of the burst has arrived
      // before this reply.
      MessagePtr reply;
      ASSERT_EQ(senders[s].call_bus("GetId", &reply, KEST_TYPE_INVALID), "");
      senders[s].count_for(
          [&](KestMessage *m) {
            if (kest_message_get_type(m) != KEST_MESSAGE_TYPE_ERROR)
              return false;
            EXPECT_STREQ(kest_message_get_error_name(m), KEST_ERROR_LIMITS_EXCEEDED);
            auto it = serial_to_seq[s].find(kest_message_get_reply_serial(m));
            EXPECT_NE(it, serial_to_seq[s].end());
            if (it != serial_to_seq[s].end()) {
              EXPECT_TRUE(rejected[s].insert(it->second).second) << "refused twice: " << it->second;
            }
            return true;
          },
          1);
    }
    long rss = vm_rss_kb(daemon.pid());
    if (rss > peak)
      peak = rss;
    // Others keep talking to each other and to the bus.
    MessagePtr ping = numbered_signal(bystander_b.name(), "Ping", 9, pings);
    ASSERT_TRUE(bystander_a.send(ping.get()));
    MessagePtr got = bystander_b.wait_for([](KestMessage *m) { return is_signal(m, "Ping"); }, WAIT_MS);
    ASSERT_TRUE(got) << "a bystander's message did not arrive during the flood";
    uint32_t s = 0, seq = 0;
    EXPECT_TRUE(numbers_of(got.get(), &s, &seq));
    EXPECT_EQ(seq, pings);
    ++pings;
    MessagePtr reply;
    ASSERT_EQ(bystander_a.call_bus("GetId", &reply, KEST_TYPE_INVALID), "");
  }
  ASSERT_EQ(next[0], per_sender);
  ASSERT_EQ(next[1], per_sender);
  EXPECT_LE(peak, bound_kb) << "baseline " << baseline << " KiB";
  EXPECT_FALSE(rejected[0].empty());
  EXPECT_FALSE(rejected[1].empty());
  EXPECT_TRUE(daemon.wait_for_err("Rejected: destination has a full message queue"));

  // The stuck client now reads: it gets every message that was not
  // refused, once, in order; together they are all that was sent.
  size_t expected = 2 * per_sender - rejected[0].size() - rejected[1].size();
  std::set<uint32_t> received[2];
  int64_t last[2] = {-1, -1};
  deadline = monotonic_ms() + WAIT_MS;
  while (received[0].size() + received[1].size() < expected && monotonic_ms() < deadline) {
    MessagePtr m = stuck.wait_for([](KestMessage *m) { return is_signal(m, "Item"); }, 1000);
    if (!m)
      continue;
    uint32_t s = 0, seq = 0;
    ASSERT_TRUE(numbers_of(m.get(), &s, &seq));
    ASSERT_LT(s, 2u);
    EXPECT_GT(static_cast<int64_t>(seq), last[s]) << "out of order";
    last[s] = seq;
    EXPECT_TRUE(received[s].insert(seq).second) << "duplicate " << seq;
    EXPECT_EQ(rejected[s].count(seq), 0u) << "refused and delivered: " << seq;
  }
  EXPECT_EQ(received[0].size() + received[1].size(), expected);
  EXPECT_EQ(stuck.count_for([](KestMessage *m) { return is_signal(m, "Item"); }, 200), 0);
  for (BusClient *c : {&stuck, &bystander_a, &senders[0]})
    EXPECT_TRUE(c->still_connected());
  expect_serving();
  expect_clean_stop();
}

// SIGTERM while a client's queue is full: the daemon does not wait for
// that client to read before it stops.
TEST_F(HostileTest, SigtermWithAFullQueueStopsPromptly) {
  start(limit_element("max_outgoing_bytes", 64 * 1024));
  BusClient stuck(daemon.address());
  BusClient sender(daemon.address());
  ASSERT_TRUE(stuck.connected()) << stuck.failure();
  ASSERT_TRUE(sender.connected()) << sender.failure();
  bool full = false;
  for (uint32_t seq = 0; seq < 2000 && !full; ++seq) {
    MessagePtr m = numbered_signal(stuck.name(), "Item", 0, seq, 16 * 1024);
    ASSERT_TRUE(sender.send(m.get()));
    if (seq % 20 == 19) {
      MessagePtr reply;
      ASSERT_EQ(sender.call_bus("GetId", &reply, KEST_TYPE_INVALID), "");
      full =
          sender.count_for([](KestMessage *m) { return kest_message_get_type(m) == KEST_MESSAGE_TYPE_ERROR; }, 1) > 0;
    }
  }
  ASSERT_TRUE(full) << "the queue never filled";
  EXPECT_EQ(daemon.stop(SIGTERM, WAIT_MS), 0) << daemon.read_rest_of_err(2000);
  struct stat st;
  EXPECT_NE(lstat(socket_path.c_str(), &st), 0) << "the socket stayed";
}

// ---------------------------------------------------------------------------
// Descriptors passed by a client: whatever it attaches, declared or not,
// the daemon closes them, and its own count of open descriptors stays
// bounded.

struct FdCase {
  const char *name;
  int declared;  // descriptors the header announces
  int attached;  // descriptors sent with the message
  bool dropped;  // the client is dropped before all its messages are sent
};

class FdPassingTest : public HostileTest, public ::testing::WithParamInterface<FdCase> {};

TEST_P(FdPassingTest, DaemonKeepsNoneOfThem) {
  const FdCase &c = GetParam();
  const int max_message_fds = 16;
  const int messages = 50;
  start(limit_element("max_message_unix_fds", max_message_fds));
  BusClient bystander(daemon.address());
  ASSERT_TRUE(bystander.connected()) << bystander.failure();
  int baseline = open_fd_count(daemon.pid());
  ASSERT_GT(baseline, 0);

  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  std::vector<int> attached(static_cast<size_t>(c.attached), null_fd);
  int peak = baseline;
  {
    BusClient client(daemon.address());
    ASSERT_TRUE(client.connected()) << client.failure();
    ASSERT_TRUE(kest_connection_can_send_type(client.connection(), KEST_TYPE_UNIX_FD));
    int fd = -1;
    ASSERT_TRUE(kest_connection_get_socket(client.connection(), &fd));
    bool open = true;
    for (int i = 0; i < messages && open; ++i) {
      MessagePtr call(kest_message_new_method_call(KEST_SERVICE_KEST, KEST_PATH_KEST, KEST_INTERFACE_KEST, "GetId"));
      for (int k = 0; k < c.declared; ++k)
        ASSERT_TRUE(kest_message_append_args(call.get(), KEST_TYPE_UNIX_FD, &null_fd, KEST_TYPE_INVALID));
      open = send_with_fds(fd, wire_bytes(call.get(), 100000 + static_cast<uint32_t>(i)), attached);
      // The daemon has handled everything before the reply to this.
      MessagePtr reply;
      open = open && client.call_bus("GetId", &reply, KEST_TYPE_INVALID).empty();
      int now = open_fd_count(daemon.pid());
      if (now > peak)
        peak = now;
    }
    if (c.dropped) {
      EXPECT_FALSE(open) << "the client was not dropped";
      EXPECT_FALSE(client.still_connected(100));
    } else {
      EXPECT_TRUE(open) << "the client was dropped";
    }
  }
  close(null_fd);
  // Room for one message's worth held by the connection while it is open.
  EXPECT_LE(peak, baseline + 1 + max_message_fds + 1) << "baseline " << baseline;
  // Once the client is gone, so is every descriptor it sent.
  EXPECT_TRUE(fd_count_drops_to(daemon.pid(), baseline));
  MessagePtr reply;
  EXPECT_EQ(bystander.call_bus("GetId", &reply, KEST_TYPE_INVALID), "");
  expect_clean_stop();
}

INSTANTIATE_TEST_SUITE_P(Daemon, FdPassingTest,
                         ::testing::Values(FdCase{"DeclaredAndSent", 2, 2, false},
                                           FdCase{"SentButNotDeclared", 0, 3, true},
                                           FdCase{"DeclaredButNotSent", 3, 0, true},
                                           FdCase{"MoreThanAMessageMayCarry", 0, 20, true}),
                         [](const ::testing::TestParamInfo<FdCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A client killed with SIGKILL in the middle of a message.

TEST_F(HostileTest, ClientKilledMidMessageIsDropped) {
  start("");
  BusClient watcher(daemon.address());
  ASSERT_TRUE(watcher.connected()) << watcher.failure();
  ASSERT_EQ(watcher.add_match("type='signal',member='NameOwnerChanged'"), "");

  const int settled = open_fd_count(daemon.pid());
  ASSERT_GT(settled, 0);
  struct Case {
    const char *name;
    bool authenticate;
    bool hello_first;
  };
  for (const Case &c : {Case{"HalfAnAuthLine", false, false}, Case{"HalfAHello", true, false},
                        Case{"HalfASignalAfterHello", true, true}}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      // The probes of the round before are gone.
      ASSERT_TRUE(fd_count_drops_to(daemon.pid(), settled));
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      std::string half = !c.authenticate ? external_auth_request()
                         : c.hello_first ? big_signal_bytes(watcher.name(), 64 * 1024, 2)
                                         : hello_bytes(1);
      half.resize(half.size() / 2);
      std::string path = socket_path;
      bool authenticate = c.authenticate, hello_first = c.hello_first;
      pid_t child = kest_test::fork_child([&]() {
        close(ready[0]);
        int fd = connect_raw(path);
        if (fd < 0 || (authenticate && !authenticate_raw(fd)))
          return 1;
        if (hello_first && !write_all(fd, hello_bytes(1)))
          return 1;
        if (!write_all(fd, half))
          return 1;
        kest_test::write_text(ready[1], "w");
        for (int i = 0; i < 600; ++i)
          usleep(100000);
        return 0;
      });
      ASSERT_GT(child, 0);
      close(ready[1]);
      std::string unique;
      if (c.hello_first) {
        // Wait until the daemon has registered the child.
        MessagePtr appeared = watcher.wait_for(
            [&](KestMessage *m) {
              const char *n = nullptr, *old_owner = nullptr, *owner = nullptr;
              KestError error = KEST_ERROR_INIT;
              bool ok = is_signal(m, "NameOwnerChanged") &&
                        kest_message_get_args(m, &error, KEST_TYPE_STRING, &n, KEST_TYPE_STRING, &old_owner,
                                              KEST_TYPE_STRING, &owner, KEST_TYPE_INVALID) &&
                        n[0] == ':' && *old_owner == '\0' && strcmp(n, watcher.name().c_str()) != 0;
              if (ok)
                unique = n;
              kest_error_free(&error);
              return ok;
            },
            WAIT_MS);
        ASSERT_TRUE(appeared);
      }
      char byte;
      pollfd p = {ready[0], POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, WAIT_MS), 1);
      EXPECT_EQ(read(ready[0], &byte, 1), 1);
      close(ready[0]);
      // Give the daemon a moment to take in the half message.
      usleep(50000);
      ASSERT_EQ(kill(child, SIGKILL), 0);
      int status = 0;
      ASSERT_TRUE(kest_test::wait_child(child, WAIT_MS, &status));
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      if (c.hello_first) {
        EXPECT_TRUE(watcher.wait_for(owner_changed(unique, ""))) << "the killed client's name stayed";
      }
      // Its socket is closed.
      EXPECT_TRUE(fd_count_drops_to(daemon.pid(), settled));
      MessagePtr reply;
      EXPECT_EQ(watcher.call_bus("GetId", &reply, KEST_TYPE_INVALID), "");
      expect_serving();
    }
  }
  // Nothing of the half messages was delivered.
  EXPECT_EQ(watcher.count_for([](KestMessage *m) { return is_signal(m, "Half"); }, 100), 0);
  expect_clean_stop();
}

// ---------------------------------------------------------------------------
// Many short-lived clients next to a sequence-checked pair.

TEST_F(HostileTest, ChurningClientsCostThePairNoMessage) {
  const int children = 4;
  const int clients_per_child = 125;  // 500 in all, every fifth one abrupt
  start("");
  BusClient sender(daemon.address());
  BusClient receiver(daemon.address());
  ASSERT_TRUE(sender.connected()) << sender.failure();
  ASSERT_TRUE(receiver.connected()) << receiver.failure();
  // The receiver also takes the name signals of every churning client.
  ASSERT_EQ(receiver.add_match("type='signal',member='NameOwnerChanged'"), "");

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  std::vector<pid_t> pids;
  std::string address = daemon.address();
  for (int k = 0; k < children; ++k) {
    pid_t pid = kest_test::fork_child([&, k]() {
      close(report[0]);
      std::string name = "org.example.Churn" + std::to_string(k);
      std::string abrupt = abrupt_client_bytes("org.example.Abrupt" + std::to_string(k));
      for (int i = 0; i < clients_per_child; ++i) {
        if (i % 5 == 4) {
          // Says everything at once and leaves without reading a word.
          int fd = connect_raw(socket_path);
          if (fd < 0 || !write_all(fd, abrupt)) {
            kest_test::write_text(report[1], "abrupt client " + std::to_string(i) + " failed\n");
            return 1;
          }
          close(fd);
          continue;
        }
        BusClient client(address);
        if (!client.connected()) {
          kest_test::write_text(report[1], "connect " + std::to_string(i) + ": " + client.failure() + "\n");
          return 1;
        }
        MessagePtr reply;
        const char *n = name.c_str();
        // The client before may not be gone yet: then this one queues.
        uint32_t flags = 0, result = 0;
        std::string outcome =
            client.call_bus("RequestName", &reply, KEST_TYPE_STRING, &n, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
        KestError error = KEST_ERROR_INIT;
        if (outcome.empty() &&
            !kest_message_get_args(reply.get(), &error, KEST_TYPE_UINT32, &result, KEST_TYPE_INVALID))
          outcome = "bad reply";
        kest_error_free(&error);
        if (outcome.empty() && result != KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER &&
            result != KEST_REQUEST_NAME_REPLY_IN_QUEUE)
          outcome = "unexpected answer: " + std::to_string(result);
        if (!outcome.empty()) {
          kest_test::write_text(report[1], "RequestName " + std::to_string(i) + ": " + outcome + "\n");
          return 1;
        }
      }
      return 0;
    });
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  close(report[1]);

  // The pair talks until every child is done (and at least a while).
  uint32_t seq = 0;
  size_t running = pids.size();
  std::vector<int> statuses(pids.size(), -1);
  long deadline = monotonic_ms() + 100000;
  while ((running > 0 || seq < 500) && monotonic_ms() < deadline && !HasFailure()) {
    seq = send_and_check(sender, receiver, seq, seq + 20);
    receiver.forget();
    for (size_t i = 0; i < pids.size(); ++i) {
      int status = 0;
      if (statuses[i] == -1 && waitpid(pids[i], &status, WNOHANG) == pids[i]) {
        statuses[i] = status;
        --running;
      }
    }
  }
  for (size_t i = 0; i < pids.size(); ++i) {
    if (statuses[i] == -1 && !kest_test::wait_child(pids[i], WAIT_MS, &statuses[i]))
      statuses[i] = -2;
  }
  std::string failures;
  kest_test::read_all(report[0], 2000, &failures);
  close(report[0]);
  EXPECT_EQ(failures, "");
  for (int status : statuses)
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(receiver.count_for([](KestMessage *m) { return is_signal(m, "Seq"); }, 200), 0) << "duplicates";

  // Every churning client's names went with it.
  for (int j = 0; j < 2 * children; ++j) {
    MessagePtr reply;
    std::string name = (j < children ? "org.example.Churn" : "org.example.Abrupt") + std::to_string(j % children);
    const char *n = name.c_str();
    ASSERT_EQ(sender.call_bus("NameHasOwner", &reply, KEST_TYPE_STRING, &n, KEST_TYPE_INVALID), "");
    kest_bool_t has = true;
    KestError error = KEST_ERROR_INIT;
    EXPECT_TRUE(kest_message_get_args(reply.get(), &error, KEST_TYPE_BOOLEAN, &has, KEST_TYPE_INVALID));
    kest_error_free(&error);
    EXPECT_FALSE(has) << name;
  }
  EXPECT_TRUE(sender.still_connected());
  EXPECT_TRUE(receiver.still_connected());
  expect_clean_stop();
}

// ---------------------------------------------------------------------------
// Signals.

// SIGHUPs arriving all the time interrupt the daemon's waits, reads,
// writes and accepts; none of that may cost a message or a client.  Sent
// as fast as possible they arrive far faster than the daemon can reload;
// it must neither fall behind for good nor wait inside its handler.
struct Storm {
  const char *name;
  int count;
  int pause_us;
  int max_ms;
};

class SighupStormTest : public HostileTest, public ::testing::WithParamInterface<Storm> {};

TEST_P(SighupStormTest, DuringTrafficCostsNothing) {
  const Storm &storm_kind = GetParam();
  start("");
  BusClient sender(daemon.address());
  BusClient receiver(daemon.address());
  ASSERT_TRUE(sender.connected()) << sender.failure();
  ASSERT_TRUE(receiver.connected()) << receiver.failure();

  std::atomic<bool> storming{true};
  pid_t pid = daemon.pid();
  std::thread storm([&] {
    long end = monotonic_ms() + storm_kind.max_ms;
    for (int i = 0; i < storm_kind.count && storming && monotonic_ms() < end; ++i) {
      kill(pid, SIGHUP);
      if (storm_kind.pause_us > 0)
        usleep(static_cast<useconds_t>(storm_kind.pause_us));
    }
    storming = false;
  });
  uint32_t seq = 0;
  int newcomers = 0;
  long deadline = monotonic_ms() + 60000;
  while ((storming || seq < 400) && monotonic_ms() < deadline && !HasFailure()) {
    seq = send_and_check(sender, receiver, seq, seq + 10);
    BusClient newcomer(daemon.address());
    EXPECT_TRUE(newcomer.connected()) << newcomer.failure();
    ++newcomers;
  }
  storming = false;
  storm.join();
  EXPECT_GT(newcomers, 0);
  EXPECT_EQ(receiver.count_for([](KestMessage *m) { return is_signal(m, "Seq"); }, 200), 0) << "duplicates";
  EXPECT_TRUE(daemon.wait_for_err("Reloaded configuration\n"));
  EXPECT_TRUE(sender.still_connected());
  EXPECT_TRUE(receiver.still_connected());
  expect_serving();
  std::string err = daemon.err_text();
  // SIGTERM still finds room in the pipe: an orderly stop.
  expect_clean_stop();
  EXPECT_EQ(err.find("Unable"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Daemon, SighupStormTest,
                         ::testing::Values(Storm{"Paced", 400, 1000, 5000}, Storm{"FlatOut", 200000, 0, 1500}),
                         [](const ::testing::TestParamInfo<Storm> &info) { return std::string(info.param.name); });

// A signal that arrives while the daemon is still starting neither kills
// it nor is lost: the daemon is held in its start, before the loop runs,
// by a full pipe for its address.
class SignalDuringStartTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalDuringStartTest, IsHandledOnceTheLoopRuns) {
  int sig = GetParam();
  TempDir dir;
  std::string socket_path = dir.file("s");
  std::string config = dir.file("bus.conf");
  ASSERT_TRUE(kest_test::write_file(config, kest_test::bus_config_text({"unix:path=" + socket_path})));

  int held[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(fcntl(held[1], F_SETFL, O_NONBLOCK), 0);
  size_t filled = 0;
  char block[4096] = {};
  for (;;) {
    ssize_t n = write(held[1], block, sizeof block);
    if (n <= 0)
      n = write(held[1], block, 1);
    if (n <= 0)
      break;
    filled += static_cast<size_t>(n);
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(fcntl(held[1], F_SETFL, 0), 0);
  fcntl(held[0], F_SETFD, FD_CLOEXEC);

  kest_test::DaemonProcess daemon(KEST_DAEMON_PATH);
  ASSERT_TRUE(daemon.start(
      {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address=" + std::to_string(held[1])}));
  close(held[1]);
  // The socket is made before the address is printed.
  long deadline = monotonic_ms() + WAIT_MS;
  struct stat st;
  while (lstat(socket_path.c_str(), &st) != 0 && monotonic_ms() < deadline)
    usleep(2000);
  ASSERT_EQ(lstat(socket_path.c_str(), &st), 0) << daemon.read_rest_of_err(1000);

  for (int i = 0; i < 20; ++i) {
    kill(daemon.pid(), sig);
    usleep(1000);
  }
  usleep(100000);

  // Let it go on: what it printed follows the filling.
  std::string drained;
  char buf[4096];
  while (drained.size() < filled) {
    pollfd p = {held[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, WAIT_MS), 1);
    ssize_t n = read(held[0], buf, std::min(sizeof buf, filled - drained.size()));
    ASSERT_GT(n, 0);
    drained.append(buf, static_cast<size_t>(n));
  }
  std::string address;
  ASSERT_TRUE(kest_test::read_line(held[0], &address, WAIT_MS)) << "the daemon died while starting";
  close(held[0]);

  if (sig == SIGHUP) {
    EXPECT_EQ(address.rfind("unix:path=" + socket_path, 0), 0u) << address;
    EXPECT_TRUE(daemon.wait_for_err("Reloaded configuration\n")) << daemon.err_text();
    BusClient client(address);
    EXPECT_TRUE(client.connected()) << client.failure();
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
  } else {
    // The orderly stop, with the socket removed.
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_NE(lstat(socket_path.c_str(), &st), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Daemon, SignalDuringStartTest, ::testing::Values(SIGHUP, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return std::string(info.param == SIGHUP ? "Sighup" : "Sigterm");
                         });

}  // namespace
