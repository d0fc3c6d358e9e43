// kest-daemon against clients that try to exhaust its resources: memory
// (senders flooding readers that never read, under a memory cap),
// descriptors (more clients than the daemon may open), and the activation
// environment.  A watchdog client calls GetId all along; every answer must
// come within BusWatchdog::LIMIT_MS.
//
// Every daemon runs on a socket in a temporary directory and is stopped by
// its pid; every loop is bounded in count and in time.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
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
#include "tests/support/bus-watchdog.h"
#include "tests/support/child-process.h"
#include "tests/support/daemon-process.h"
#include "tests/support/hex-text.h"
#include "tests/support/raw-client.h"

#if defined(__SANITIZE_ADDRESS__)
#define KEST_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEST_TEST_ASAN 1
#endif
#endif

namespace {

using kest_test::authenticate_raw;
using kest_test::BusClient;
using kest_test::BusWatchdog;
using kest_test::connect_raw;
using kest_test::DaemonProcess;
using kest_test::hello_bytes;
using kest_test::hex_of;
using kest_test::limit_element;
using kest_test::MessagePtr;
using kest_test::monotonic_ms;
using kest_test::socket_path_of;
using kest_test::TempDir;
using kest_test::wire_bytes;
using kest_test::write_all;

const int WAIT_MS = 20000;

// ---------------------------------------------------------------------------
// Raw sockets.

// ---------------------------------------------------------------------------
// The daemon.

class HostileResources : public ::testing::Test {
 protected:
  // Starts the daemon on a socket in the temporary directory with `extra`
  // configuration elements and `env` added to its environment.
  bool start_daemon(const std::string &extra, const std::vector<std::string> &env = {}) {
    return daemon_.start_bus(dir_.path(), kest_test::bus_config_text({"unix:path=" + dir_.file("socket")}, extra),
                             {}, env);
  }

  // The daemon's stopping on SIGTERM, within `timeout_ms`.
  void expect_stops_on_sigterm(int timeout_ms = 10000) {
    long before = monotonic_ms();
    int status = daemon_.stop(SIGTERM, timeout_ms);
    EXPECT_EQ(status, 0) << "kest-daemon did not end on SIGTERM within " << timeout_ms << " ms";
    if (status < 0)
      daemon_.stop(SIGKILL);
    printf("  stopped on SIGTERM after %ld ms\n", monotonic_ms() - before);
  }

  TempDir dir_;
  DaemonProcess daemon_{KEST_DAEMON_PATH};
};

// ---------------------------------------------------------------------------
// Memory.

const int FLOOD_PAIRS = 16;
const size_t FLOOD_CALL_BYTES = 32u * 1024 * 1024 - 4096;
const long MEMORY_CAP_MB = 1024;

// Caps the daemon's address space at MEMORY_CAP_MB.
void cap_daemon_memory(DaemonProcess *daemon) {
  daemon->set_child_limit(RLIMIT_AS, static_cast<unsigned long>(MEMORY_CAP_MB) * 1024 * 1024);
}

// What /proc says of `pid`'s memory: `field` ("VmSize:", "VmRSS:") in KiB,
// or -1.
long memory_kb(pid_t pid, const char *field) {
  std::string status;
  if (!kest_test::read_file("/proc/" + std::to_string(pid) + "/status", &status))
    return -1;
  size_t at = status.find(field);
  return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field));
}

// Within 10 % of the cap on its address space.
bool memory_near_cap(pid_t pid) { return memory_kb(pid, "VmSize:") >= MEMORY_CAP_MB * 1024 * 9 / 10; }

size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// Readers that own "org.example.ReaderNN" and never read, and senders
// that push FLOOD_CALL_BYTES calls at them on raw sockets for
// `duration_ms`.  The call is marshalled once; each sender patches the
// reader's number into its copy of the header.
class Flood {
 public:
  explicit Flood(const std::string &address) : address_(address) {}
  ~Flood() { stop(); }

  // Connects the readers; false with a test failure when one cannot.
  bool connect_readers() {
    for (int i = 0; i < FLOOD_PAIRS; ++i) {
      auto reader = std::make_unique<BusClient>(address_);
      if (!reader->connected()) {
        ADD_FAILURE() << "reader " << i << ": " << reader->failure();
        return false;
      }
      std::string name = reader_name(i);
      const char *n = name.c_str();
      uint32_t flags = 0;
      std::string outcome =
          reader->call_bus("RequestName", nullptr, KEST_TYPE_STRING, &n, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
      if (!outcome.empty()) {
        ADD_FAILURE() << "RequestName " << name << ": " << outcome;
        return false;
      }
      readers_.push_back(std::move(reader));
    }
    return true;
  }

  // Starts the senders; each stops after `duration_ms`.
  void start_senders(int duration_ms) {
    MessagePtr call(kest_message_new_method_call(reader_name(0).c_str(), "/org/example/Reader",
                                                 "org.example.Reader", "Take"));
    std::string text(FLOOD_CALL_BYTES, 'm');
    const char *p = text.c_str();
    kest_message_append_args(call.get(), KEST_TYPE_STRING, &p, KEST_TYPE_INVALID);
    call_ = wire_bytes(call.get(), 7);
    uint32_t body_length;
    memcpy(&body_length, call_.data() + 4, 4);
    header_length_ = call_.size() - body_length;
    digits_at_ = call_.find(reader_name(0));
    if (digits_at_ != std::string::npos)
      digits_at_ += reader_name(0).size() - 2;
    long deadline = monotonic_ms() + duration_ms;
    for (int i = 0; i < FLOOD_PAIRS; ++i)
      senders_.emplace_back([this, i, deadline] { send_until(i, deadline); });
  }

  void stop_senders() {
    stop_.store(true);
    for (auto &t : senders_)
      t.join();
    senders_.clear();
  }

  void close_readers() { readers_.clear(); }
  void close_senders() {
    for (int fd : fds_)
      close(fd);
    fds_.clear();
  }
  void stop() {
    stop_senders();
    close_senders();
    close_readers();
  }
  long calls_sent() const { return sent_.load(); }
  long senders_ended() const { return ended_.load(); }

 private:
  static std::string reader_name(int i) {
    char buf[32];
    snprintf(buf, sizeof buf, "org.example.Reader%02d", i);
    return buf;
  }

  void send_until(int i, long deadline) {
    int fd = connect_raw(socket_path_of(address_), 500);
    if (fd < 0)
      return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(fd);
    }
    if (!authenticate_raw(fd) || !write_all(fd, hello_bytes(1)))
      return;
    std::string header = call_.substr(0, header_length_);
    if (digits_at_ != std::string::npos)
      header.replace(digits_at_, 2, reader_name(i).substr(reader_name(i).size() - 2));
    // A write that times out leaves a partial call: the next round goes on
    // from where it stopped.
    size_t total = call_.size();
    size_t done = 0;
    while (!stop_.load() && monotonic_ms() < deadline) {
      const char *from = done < header_length_ ? header.data() + done : call_.data() + done;
      size_t size = done < header_length_ ? header_length_ - done : std::min<size_t>(total - done, 1 << 20);
      pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      ssize_t n = send(fd, from, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        ended_.fetch_add(1);
        return;
      }
      if (n > 0)
        done += static_cast<size_t>(n);
      if (done == total) {
        sent_.fetch_add(1);
        done = 0;
      }
    }
  }

  std::string address_;
  std::vector<std::unique_ptr<BusClient>> readers_;
  std::vector<std::thread> senders_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::string call_;
  size_t header_length_ = 0;
  size_t digits_at_ = std::string::npos;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::atomic<long> ended_{0};
};

// Out of memory, the daemon goes on polling: the watchdog is answered,
// disconnects are seen, and once the readers are gone the memory comes
// back and the bus works as before; SIGTERM still ends it.
TEST_F(HostileResources, FloodUnderMemoryCapKeepsDaemonResponsive) {
#ifdef KEST_TEST_ASAN
  // The sanitizer reserves far more address space than any cap, and its
  // resident-size limit fails every allocation until freed memory, which
  // it keeps in quarantine, goes back to the system: neither caps memory
  // the way the kernel does.
  GTEST_SKIP() << "no memory cap under the address sanitizer";
#endif
  cap_daemon_memory(&daemon_);
  std::vector<std::string> env;
  // No per-user cap: the flood is to reach the memory cap itself.
  ASSERT_TRUE(start_daemon(limit_element("max_message_size", 64L * 1024 * 1024) +
                               limit_element("max_incoming_bytes_per_user", 1L << 40),
                           env));
  BusWatchdog watchdog(daemon_.address());
  ASSERT_TRUE(watchdog.start()) << watchdog.failure();

  Flood flood(daemon_.address());
  ASSERT_TRUE(flood.connect_readers());
  // The flood goes on for a while once the daemon is out of memory (or
  // gives up after 30 s).
  long started = monotonic_ms();
  flood.start_senders(30000);
  bool short_of_memory = false;
  while (!short_of_memory && monotonic_ms() - started < 28000) {
    usleep(50 * 1000);
    short_of_memory = memory_near_cap(daemon_.pid());
  }
  long reached = monotonic_ms();
  if (short_of_memory)
    usleep(2000 * 1000);
  flood.stop_senders();
  printf("  flood: %ld calls of %zu bytes sent; %s after %ld ms\n", flood.calls_sent(), FLOOD_CALL_BYTES,
         short_of_memory ? "out of memory" : "no shortage reported", reached - started);
  EXPECT_TRUE(short_of_memory) << "the flood did not take the daemon to its memory cap";
  // A shortage in dispatching is reported, once.
  printf("  dispatch shortages reported: %zu\n", count_of(daemon_.err_text(), "ran out of memory"));
  EXPECT_LE(count_of(daemon_.err_text(), "ran out of memory"), 1u);
  printf("  during the flood: %s\n", watchdog.summary().c_str());
  EXPECT_LE(watchdog.worst_ms(), BusWatchdog::LIMIT_MS) << watchdog.summary();

  // The readers go: their queues are freed, and the bus works again.
  flood.stop();
  bool recovered = watchdog.wait_for_answers(5, 10000);
  EXPECT_TRUE(recovered) << "the bus did not recover once the flood ended";
  if (recovered) {
    BusClient late(daemon_.address());
    ASSERT_TRUE(late.connected()) << late.failure();
    EXPECT_EQ(late.call_bus("GetId", nullptr, KEST_TYPE_INVALID), "");
  }
  watchdog.stop();
  printf("  after the flood: %s\n", watchdog.summary().c_str());
  EXPECT_LE(watchdog.worst_ms(), BusWatchdog::LIMIT_MS) << watchdog.summary();
  expect_stops_on_sigterm();
}

// A user whose messages the daemon holds past max_incoming_bytes_per_user
// has the next one refused, however many connections carry them: the
// calls of two connections of one user to a reader that never reads.
TEST_F(HostileResources, PerUserIncomingBytesAreCapped) {
  const long per_user = 4L << 20;
  const size_t call_bytes = 1 << 20;
  ASSERT_TRUE(start_daemon(limit_element("max_incoming_bytes_per_user", per_user) +
                           limit_element("max_outgoing_bytes", 64L * 1024 * 1024)));
  BusWatchdog watchdog(daemon_.address());
  ASSERT_TRUE(watchdog.start()) << watchdog.failure();

  BusClient reader(daemon_.address());
  ASSERT_TRUE(reader.connected()) << reader.failure();
  std::vector<std::unique_ptr<BusClient>> senders;
  for (int i = 0; i < 2; ++i) {
    senders.push_back(std::make_unique<BusClient>(daemon_.address()));
    ASSERT_TRUE(senders.back()->connected()) << senders.back()->failure();
  }
  std::string text(call_bytes, 'u');
  const char *p = text.c_str();
  const int calls_each = 6;
  for (int n = 0; n < calls_each; ++n) {
    for (auto &sender : senders) {
      MessagePtr call(kest_message_new_method_call(reader.name().c_str(), "/org/example/Reader",
                                                   "org.example.Reader", "Take"));
      kest_message_append_args(call.get(), KEST_TYPE_STRING, &p, KEST_TYPE_INVALID);
      ASSERT_TRUE(sender->send(call.get()));
    }
  }
  // 4 MiB holds three of the calls; the reader's socket buffer may take
  // one more off the daemon's hands.  The rest are refused.
  int refused = 0;
  for (auto &sender : senders) {
    for (;;) {
      MessagePtr error = sender->wait_for(
          [](KestMessage *m) { return kest_message_get_type(m) == KEST_MESSAGE_TYPE_ERROR; }, 2000);
      if (!error)
        break;
      EXPECT_STREQ(kest_message_get_error_name(error.get()), KEST_ERROR_LIMITS_EXCEEDED);
      const char *message = nullptr;
      KestError e = KEST_ERROR_INIT;
      ASSERT_TRUE(kest_message_get_args(error.get(), &e, KEST_TYPE_STRING, &message, KEST_TYPE_INVALID));
      EXPECT_NE(strstr(message, "Rejected: the sender's user has more than max_incoming_bytes_per_user bytes queued"),
                nullptr)
          << message;
      refused += 1;
    }
  }
  EXPECT_GE(2 * calls_each - refused, 3);
  EXPECT_LE(2 * calls_each - refused, 4);
  printf("  %d of %d calls refused\n", refused, 2 * calls_each);
  watchdog.stop();
  printf("  %s\n", watchdog.summary().c_str());
  EXPECT_LE(watchdog.worst_ms(), BusWatchdog::LIMIT_MS) << watchdog.summary();

  // Once the reader is gone the user's bytes are free again.
  reader.close();
  BusClient second_reader(daemon_.address());
  ASSERT_TRUE(second_reader.connected());
  MessagePtr call(kest_message_new_method_call(second_reader.name().c_str(), "/org/example/Reader",
                                               "org.example.Reader", "Take"));
  kest_message_append_args(call.get(), KEST_TYPE_STRING, &p, KEST_TYPE_INVALID);
  ASSERT_TRUE(senders[0]->send(call.get()));
  MessagePtr taken = second_reader.wait_for([](KestMessage *m) { return kest_message_is_method_call(m, "org.example.Reader", "Take"); });
  EXPECT_TRUE(taken) << "the user's bytes were not released with the reader";
  expect_stops_on_sigterm();
}

// ---------------------------------------------------------------------------
// Descriptors.

// The processor time (user and system) `pid` has used, in milliseconds.
long cpu_ms(pid_t pid) {
  std::string stat;
  if (!kest_test::read_file("/proc/" + std::to_string(pid) + "/stat", &stat))
    return -1;
  // The fields after the command name, which is in parentheses.
  size_t at = stat.rfind(')');
  if (at == std::string::npos)
    return -1;
  std::vector<std::string> fields;
  size_t pos = at + 2;
  while (pos < stat.size() && fields.size() < 13) {
    size_t end = stat.find(' ', pos);
    fields.push_back(stat.substr(pos, end - pos));
    pos = end == std::string::npos ? stat.size() : end + 1;
  }
  if (fields.size() < 13)
    return -1;
  long ticks = atol(fields[11].c_str()) + atol(fields[12].c_str());
  return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// Unauthenticated connections that hold a descriptor of the daemon each
// (or wait in its backlog); made without blocking: a full backlog is tried
// again for a while, then ends the making.
std::vector<int> open_idle_connections(const std::string &path, int n) {
  std::vector<int> fds;
  int full = 0;
  while (static_cast<int>(fds.size()) < n && full < 50) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
      break;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd);
      full += 1;
      usleep(10 * 1000);
      continue;
    }
    full = 0;
    fds.push_back(fd);
  }
  return fds;
}

// Out of descriptors the daemon stops polling its listening socket rather
// than failing accept in a busy loop, says so once, serves the clients it
// has, and accepts again once connections close.
TEST_F(HostileResources, OutOfDescriptorsTheDaemonNeitherSpinsNorStalls) {
  const int fd_limit = 64;
  daemon_.set_child_limit(RLIMIT_NOFILE, fd_limit);
  daemon_.drop_child_resource_capability();
  // Limits that let connections pile up past the descriptors.
  ASSERT_TRUE(start_daemon(limit_element("max_incomplete_connections", 1000) + limit_element("max_completed_connections", 1000) +
                           limit_element("auth_timeout", 60000)));
  BusWatchdog watchdog(daemon_.address());
  ASSERT_TRUE(watchdog.start()) << watchdog.failure();
  BusClient served(daemon_.address());
  ASSERT_TRUE(served.connected()) << served.failure();

  // The load of the watchdog alone, for comparison.
  long before = cpu_ms(daemon_.pid());
  usleep(1000 * 1000);
  long idle_load = cpu_ms(daemon_.pid()) - before;

  std::vector<int> idle = open_idle_connections(socket_path_of(daemon_.address()), 2 * fd_limit);
  EXPECT_GT(static_cast<int>(idle.size()), fd_limit) << "the daemon's descriptors were not exhausted";
  usleep(200 * 1000);
  before = cpu_ms(daemon_.pid());
  usleep(1000 * 1000);
  long attack_load = cpu_ms(daemon_.pid()) - before;
  printf("  %zu idle connections; daemon processor time per second: %ld ms with the watchdog alone, %ld ms "
         "out of descriptors\n",
         idle.size(), idle_load, attack_load);
  EXPECT_LT(attack_load, idle_load + 300) << "the daemon spins while out of descriptors";
  // The clients it has are served all along.
  EXPECT_EQ(served.call_bus("GetId", nullptr, KEST_TYPE_INVALID), "");
  EXPECT_TRUE(daemon_.wait_for_err("Out of file descriptors", 0, 2000)) << daemon_.err_text();
  // Said once for the whole shortage, not for every failed accept.
  EXPECT_EQ(count_of(daemon_.err_text(), "Out of file descriptors"), 1u) << daemon_.err_text();

  // Closing the idle connections frees descriptors; a new client gets in.
  for (int fd : idle)
    close(fd);
  {
    BusClient late(daemon_.address());
    EXPECT_TRUE(late.connected()) << late.failure();
    if (late.connected()) {
      EXPECT_EQ(late.call_bus("GetId", nullptr, KEST_TYPE_INVALID), "");
    }
  }
  watchdog.stop();
  printf("  %s\n", watchdog.summary().c_str());
  EXPECT_LE(watchdog.worst_ms(), BusWatchdog::LIMIT_MS) << watchdog.summary();
  expect_stops_on_sigterm();
}

// ---------------------------------------------------------------------------
// The activation environment.

// UpdateActivationEnvironment with `pairs`; "" or "error.name: message".
std::string update_environment(BusClient *client, const std::vector<std::pair<std::string, std::string>> &pairs) {
  MessagePtr call(kest_message_new_method_call(KEST_SERVICE_KEST, KEST_PATH_KEST, KEST_INTERFACE_KEST,
                                               "UpdateActivationEnvironment"));
  KestMessageIter iter, array;
  kest_message_iter_init_append(call.get(), &iter);
  kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, "{ss}", &array);
  for (const auto &[key, value] : pairs) {
    KestMessageIter entry;
    const char *k = key.c_str();
    const char *v = value.c_str();
    kest_message_iter_open_container(&array, KEST_TYPE_DICT_ENTRY, nullptr, &entry);
    kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &k);
    kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &v);
    kest_message_iter_close_container(&array, &entry);
  }
  kest_message_iter_close_container(&iter, &array);
  std::string error;
  MessagePtr reply = client->call(call.get(), &error);
  return reply ? "" : error;
}

// The environment for started services is capped: updates that would take
// it past the cap are refused whole, replacing a variable by a shorter
// value still works, and the watchdog is answered all along.
TEST_F(HostileResources, ActivationEnvironmentIsCapped) {
  ASSERT_TRUE(start_daemon(""));
  BusWatchdog watchdog(daemon_.address());
  ASSERT_TRUE(watchdog.start()) << watchdog.failure();
  BusClient client(daemon_.address());
  ASSERT_TRUE(client.connected()) << client.failure();

  const std::string value(16 * 1024, 'e');
  std::string refusal;
  int accepted = 0;
  for (int i = 0; i < 64 && refusal.empty(); ++i) {
    refusal = update_environment(&client, {{"KEST_TEST_HUGE_" + std::to_string(i), value}});
    if (refusal.empty())
      accepted += 1;
  }
  EXPECT_NE(refusal.find("org.ostrel.Kest.Error.LimitsExceeded: The activation environment would hold "), std::string::npos)
      << "after " << accepted << " updates of " << value.size() << " bytes: " << refusal;
  EXPECT_LT(accepted, 8);
  EXPECT_GT(accepted, 0);
  // Every pair of a refused update is left out, and a shorter value in
  // place of a long one fits.
  EXPECT_NE(update_environment(&client, {{"KEST_TEST_SMALL", "x"}, {"KEST_TEST_HUGE_X", value}}), "");
  EXPECT_EQ(update_environment(&client, {{"KEST_TEST_HUGE_0", "short"}, {"KEST_TEST_HUGE_X", value}}), "");
  // A key given twice replaces its old value once.
  EXPECT_NE(update_environment(&client, {{"KEST_TEST_HUGE_1", value + value}, {"KEST_TEST_HUGE_1", value + value}}),
            "");

  watchdog.stop();
  printf("  %s\n", watchdog.summary().c_str());
  EXPECT_LE(watchdog.worst_ms(), BusWatchdog::LIMIT_MS) << watchdog.summary();
  expect_stops_on_sigterm();
}

}  // namespace
