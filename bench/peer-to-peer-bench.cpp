// Peer-to-peer speed: a client and a server in separate processes, the
// server listening with kest_server_listen on a local socket and driven by
// a small main loop.  Every benchmark also measures the same exchange over
// a raw socket pair between two processes, in the same run, and reports
// the ratio (kest time / raw time; 1.0 would be no overhead at all).
//
//   round trip:  a method call carrying N bytes, answered with the same
//                bytes, against write N / read N back over the raw pair;
//   one-way:     signals of N bytes sent back to back (one call at the end
//                waits until all were dispatched), against N-byte frames
//                written back to back and acknowledged once.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/echo-server.h"
#include "kest/kest.h"
#include "tests/support/test-main-loop.h"

namespace {

constexpr const char *kPath = kest_bench::kEchoPath;
constexpr const char *kInterface = kest_bench::kEchoInterface;
constexpr int kServeSeconds = 600;

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------
// The kest server process.

using kest_bench::on_new_connection;
using kest_bench::ServerState;

int run_kest_server(const std::string &address, int report_fd) {
  ServerState state;
  KestServer *server = kest_server_listen(address.c_str(), nullptr);
  if (server == nullptr)
    return 2;
  char *listening = kest_server_get_address(server);
  std::string text = std::string(listening) + "\n";
  kest_free(listening);
  if (write(report_fd, text.data(), text.size()) < 0)
    return 2;
  close(report_fd);
  kest_server_set_new_connection_function(server, on_new_connection, &state, nullptr);
  state.loop.attach(server);
  // Ends when the benchmark program kills it, or by itself after a while.
  state.loop.run_until([] { return false; }, kServeSeconds * 1000);
  return 0;
}

// ---------------------------------------------------------------------
// The raw peer process: echoes, or swallows frames and acknowledges.

bool write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n <= 0)
      return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, char *data, size_t len) {
  while (len > 0) {
    ssize_t n = read(fd, data, len);
    if (n <= 0)
      return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Frames: one byte of kind ('e' echo, 's' sink, 'a' want an ack), four
// bytes of length, then the payload.
int run_raw_peer(int fd) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    char head[5];
    if (!read_all(fd, head, sizeof(head)))
      return 0;
    uint32_t len;
    memcpy(&len, head + 1, 4);
    if (len > buffer.size() || !read_all(fd, buffer.data(), len))
      return 1;
    if (head[0] == 'e' && !write_all(fd, buffer.data(), len))
      return 1;
    if (head[0] == 'a' && !write_all(fd, "a", 1))
      return 1;
  }
}

// ---------------------------------------------------------------------
// Both peers, started once for the whole program.

struct Peers {
  pid_t kest_pid = -1;
  pid_t raw_pid = -1;
  int raw_fd = -1;
  KestConnection *connection = nullptr;
  std::string dir;
  bool ok = false;
};

Peers *peers = nullptr;

void stop_peers() {
  if (peers == nullptr)
    return;
  if (peers->connection != nullptr) {
    kest_connection_close(peers->connection);
    kest_connection_unref(peers->connection);
  }
  if (peers->raw_fd >= 0)
    close(peers->raw_fd);
  for (pid_t pid : {peers->kest_pid, peers->raw_pid}) {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (!peers->dir.empty())
    rmdir(peers->dir.c_str());  // the server's socket went with it
  delete peers;
  peers = nullptr;
}

Peers *get_peers() {
  if (peers != nullptr)
    return peers;
  peers = new Peers;
  atexit(stop_peers);

  char dir_template[] = "/tmp/kest-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr)
    return peers;
  peers->dir = dir_template;

  int report[2];
  if (pipe(report) != 0)
    return peers;
  fflush(nullptr);
  peers->kest_pid = fork();
  if (peers->kest_pid == 0) {
    close(report[0]);
    _exit(run_kest_server("unix:tmpdir=" + peers->dir, report[1]));
  }
  close(report[1]);
  std::string address;
  char c;
  while (read(report[0], &c, 1) == 1 && c != '\n')
    address += c;
  close(report[0]);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return peers;
  peers->raw_pid = fork();
  if (peers->raw_pid == 0) {
    close(sv[0]);
    _exit(run_raw_peer(sv[1]));
  }
  close(sv[1]);
  peers->raw_fd = sv[0];

  KestError error = KEST_ERROR_INIT;
  peers->connection = kest_connection_open_private(address.c_str(), &error);
  kest_error_free(&error);
  peers->ok = peers->connection != nullptr;
  return peers;
}

KestMessage *echo_call(const std::vector<unsigned char> &payload) {
  KestMessage *call = kest_message_new_method_call(nullptr, kPath, kInterface, "Echo");
  const unsigned char *bytes = payload.data();
  kest_message_append_args(call, KEST_TYPE_ARRAY, KEST_TYPE_BYTE, &bytes, static_cast<int>(payload.size()),
                           KEST_TYPE_INVALID);
  return call;
}

bool kest_sync(KestConnection *connection) {
  KestMessage *call = kest_message_new_method_call(nullptr, kPath, kInterface, "Sync");
  KestMessage *reply = kest_connection_send_with_reply_and_block(connection, call, 30000, nullptr);
  kest_message_unref(call);
  if (reply == nullptr)
    return false;
  kest_message_unref(reply);
  return true;
}

void raw_frame(int fd, char kind, const std::vector<char> &payload) {
  char head[5];
  head[0] = kind;
  uint32_t len = static_cast<uint32_t>(payload.size());
  memcpy(head + 1, &len, 4);
  // One write per frame, as the library writes one message at a time.
  std::vector<char> frame(head, head + 5);
  frame.insert(frame.end(), payload.begin(), payload.end());
  write_all(fd, frame.data(), frame.size());
}

double raw_round_trips(int fd, size_t size, int64_t count) {
  std::vector<char> payload(size, 'x');
  std::vector<char> back(size);
  auto start = Clock::now();
  for (int64_t i = 0; i < count; ++i) {
    raw_frame(fd, 'e', payload);
    read_all(fd, back.data(), size);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double raw_one_way(int fd, size_t size, int64_t count) {
  std::vector<char> payload(size, 'x');
  auto start = Clock::now();
  for (int64_t i = 0; i < count; ++i)
    raw_frame(fd, 's', payload);
  raw_frame(fd, 'a', {});
  char ack;
  read_all(fd, &ack, 1);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(benchmark::State &state, double kest_seconds, double raw_seconds) {
  double n = static_cast<double>(state.iterations());
  state.counters["kest_us"] = kest_seconds / n * 1e6;
  state.counters["raw_us"] = raw_seconds / n * 1e6;
  state.counters["ratio"] = raw_seconds > 0 ? kest_seconds / raw_seconds : 0;
}

void BM_RoundTrip(benchmark::State &state) {
  Peers *p = get_peers();
  if (!p->ok) {
    state.SkipWithError("the peers could not be started");
    return;
  }
  size_t size = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> payload(size, 0x5a);
  auto start = Clock::now();
  for (auto _ : state) {
    KestMessage *call = echo_call(payload);
    KestMessage *reply = kest_connection_send_with_reply_and_block(p->connection, call, 30000, nullptr);
    kest_message_unref(call);
    if (reply == nullptr) {
      state.SkipWithError("no reply");
      return;
    }
    kest_message_unref(reply);
  }
  double kest_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double raw_seconds = raw_round_trips(p->raw_fd, size, state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
  report(state, kest_seconds, raw_seconds);
}
BENCHMARK(BM_RoundTrip)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();

void BM_OneWay(benchmark::State &state) {
  Peers *p = get_peers();
  if (!p->ok) {
    state.SkipWithError("the peers could not be started");
    return;
  }
  size_t size = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> payload(size, 0x5a);
  const unsigned char *bytes = payload.data();
  auto start = Clock::now();
  for (auto _ : state) {
    KestMessage *signal = kest_message_new_signal(kPath, kInterface, "Sink");
    kest_message_append_args(signal, KEST_TYPE_ARRAY, KEST_TYPE_BYTE, &bytes, static_cast<int>(size),
                             KEST_TYPE_INVALID);
    kest_connection_send(p->connection, signal, nullptr);
    kest_message_unref(signal);
    // Keep what waits in the outgoing queue bounded.
    if (kest_connection_get_outgoing_size(p->connection) > (1 << 20))
      kest_connection_flush(p->connection);
  }
  if (!kest_sync(p->connection)) {
    state.SkipWithError("no reply to the final call");
    return;
  }
  double kest_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double raw_seconds = raw_one_way(p->raw_fd, size, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  report(state, kest_seconds, raw_seconds);
}
BENCHMARK(BM_OneWay)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace
