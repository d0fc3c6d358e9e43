// Kest through kest-daemon against its references, all in one run.
//
// The references:
//   raw pair   two processes ping-ponging frames over a socket pair;
//   relay      a bare relay process that forwards length-prefixed frames
//              between two clients over unix sockets without looking into
//              them (client -> relay -> echo process -> relay -> client),
//              the least any bus could do;
//   p2p        Kest without a daemon: a client and a kest_server process.
// and the bus:
//   bus        Kest through a kest-daemon started by this program, the
//              client calling a service process that owns a name.
//
// Measured: method-call round trips and pipelined signals with payloads of
// 64 B, 1 KiB, 64 KiB and 1 MiB; broadcast fan-out to 1, 10 and 100
// listener processes, against a fan-out relay;
// the routing of a signal that few match rules select, with 10 and with
// 2000 connected clients holding 10 match rules each; and the daemon's
// resident memory per idle connected client and per match rule.  Beside
// the elapsed times, the daemon's own CPU time per operation is shown,
// which the machine's load moves much less.  Every
// figure is the median of repeated runs; the systems are interleaved
// within each run so that a change of load hits them all alike.  A table
// of ratios with their targets ends the output.
//
// Every process this program starts (daemons, peers, relay, listeners,
// client crowd) is its child, is ended by its pid at the end, dies with
// this program (PR_SET_PDEATHSIG) and ends by itself after a while.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/echo-server.h"
#include "kest/kest.h"
#include "tests/support/test-main-loop.h"

#ifndef KEST_DAEMON_PATH
#error "KEST_DAEMON_PATH must name the kest-daemon to run"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kPath = kest_bench::kEchoPath;
constexpr const char *kInterface = kest_bench::kEchoInterface;
constexpr char kServiceName[] = "org.kest.Bench.Echo";
constexpr char kFanInterface[] = "org.kest.Bench.Fan";
constexpr char kProbeInterface[] = "org.kest.Bench.Probe";
constexpr int kChildSeconds = 1800;  // every helper process ends by itself after this
constexpr int kCallTimeoutMs = 60000;
constexpr int kWaitMs = 60000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---------------------------------------------------------------------
// Options.

struct Options {
  int reps = 7;
  double scale = 1.0;  // multiplies every message count
  int clients = 2000;  // connected clients of the routing measurement
  int memory_clients = 1000;
  int rules_per_client = 10;
  int small_clients = 10;
  int rule_clients = 10000;  // clients of the rules-at-scale measurement
  size_t payload = 0;        // only this payload size for round trips and signals; 0: all
  int listeners = 0;         // only this many listeners for fan-out; 0: 1, 10 and 100
  bool quick = false;
  bool verbose = false;  // print every run's figure too
  std::string only;      // comma-separated parts to run; empty: all
};

constexpr const char *kParts[] = {"round-trip", "signals", "fan-out", "concurrency", "clients", "rules", "memory"};

bool wanted(const Options &o, const char *part) {
  return o.only.empty() || ("," + o.only + ",").find(std::string(",") + part + ",") != std::string::npos;
}

void usage(FILE *to) {
  fprintf(to,
          "usage: kest-bus-compare-bench [--quick] [--reps N] [--scale X] [--clients N] [--memory-clients N]\n"
          "  --quick             a short smoke run: 3 runs, a twentieth of the messages, 200 clients\n"
          "  --reps N            runs per measurement, median printed (default 7)\n"
          "  --scale X           multiply every message count by X (default 1)\n"
          "  --clients N         connected clients of the routing measurement (default 2000)\n"
          "  --memory-clients N  idle clients of the memory measurement (default 1000)\n"
          "  --rule-clients N    clients of the rules-at-scale measurement, 10 rules each (default 10000)\n"
          "  --payload N         round trips and signals with this payload size (bytes) only\n"
          "  --listeners N       fan-out to this many listeners only\n"
          "  --verbose           print every run's figure, not only the medians\n"
          "  --only PARTS        run only these parts, comma-separated: round-trip, signals, fan-out,\n"
          "                      concurrency, clients, rules, memory\n");
}

bool parse_options(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    auto value = [&](const char *name) -> const char * {
      if (arg == name && i + 1 < argc)
        return argv[++i];
      std::string prefix = std::string(name) + "=";
      if (arg.compare(0, prefix.size(), prefix) == 0)
        return argv[i] + prefix.size();
      return nullptr;
    };
    const char *v = nullptr;
    if (arg == "--quick") {
      o->quick = true;
      o->reps = 3;
      o->scale = 0.05;
      o->clients = 200;
      o->memory_clients = 100;
      o->rule_clients = 200;
    } else if (arg == "--verbose") {
      o->verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      exit(0);
    } else if ((v = value("--only")) != nullptr) {
      o->only = v;
      for (size_t at = 0; at <= o->only.size();) {
        size_t end = std::min(o->only.find(',', at), o->only.size());
        std::string part = o->only.substr(at, end - at);
        if (std::find_if(std::begin(kParts), std::end(kParts), [&](const char *p) { return part == p; }) ==
            std::end(kParts)) {
          fprintf(stderr, "kest-bus-compare-bench: no part called \"%s\"\n", part.c_str());
          return false;
        }
        at = end + 1;
      }
    } else if ((v = value("--reps")) != nullptr) {
      o->reps = atoi(v);
    } else if ((v = value("--scale")) != nullptr) {
      o->scale = atof(v);
    } else if ((v = value("--clients")) != nullptr) {
      o->clients = atoi(v);
    } else if ((v = value("--memory-clients")) != nullptr) {
      o->memory_clients = atoi(v);
    } else if ((v = value("--rule-clients")) != nullptr) {
      o->rule_clients = atoi(v);
    } else if ((v = value("--payload")) != nullptr) {
      o->payload = static_cast<size_t>(atol(v));
    } else if ((v = value("--listeners")) != nullptr) {
      o->listeners = atoi(v);
    } else {
      fprintf(stderr, "kest-bus-compare-bench: unknown option %s\n", argv[i]);
      usage(stderr);
      return false;
    }
  }
  if (o->reps < 1 || !(o->scale > 0) || o->clients < o->small_clients || o->memory_clients < 1 ||
      o->rule_clients < 10) {
    fprintf(stderr, "kest-bus-compare-bench: bad option value\n");
    return false;
  }
  return true;
}

int64_t scaled(const Options &o, int64_t n) { return std::max<int64_t>(10, static_cast<int64_t>(n * o.scale)); }

// ---------------------------------------------------------------------
// Child processes.

std::vector<pid_t> children;

// Closes every descriptor above standard error that is not in `keep`.
void close_other_fds(const std::vector<int> &keep) {
  std::vector<int> open;
  if (DIR *dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
      int fd = atoi(entry->d_name);
      if (fd > 2 && fd != own)
        open.push_back(fd);
    }
    closedir(dir);
  }
  for (int fd : open)
    if (std::find(keep.begin(), keep.end(), fd) == keep.end())
      close(fd);
}

// Forks a child that runs `body` with only the descriptors in `keep` (and
// standard input, output and error) open, and exits with its result.
pid_t start_child(const std::function<int()> &body, const std::vector<int> &keep) {
  fflush(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
      _exit(1);
    alarm(kChildSeconds);
    close_other_fds(keep);
    _exit(body());
  }
  if (pid > 0)
    children.push_back(pid);
  return pid;
}

void stop_child(pid_t pid) {
  if (pid <= 0)
    return;
  auto it = std::find(children.begin(), children.end(), pid);
  if (it == children.end())
    return;
  children.erase(it);
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid)
      return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void stop_all_children() {
  for (pid_t pid : std::vector<pid_t>(children.rbegin(), children.rend()))
    stop_child(pid);
}

bool write_all(int fd, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool write_line(int fd, const std::string &line) { return write_all(fd, (line + "\n").data(), line.size() + 1); }

// One line from `fd` within `timeout_ms`, without its line feed.
bool read_line(int fd, std::string *line, int timeout_ms = kWaitMs) {
  line->clear();
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0)
      return false;
    char c;
    if (read(fd, &c, 1) != 1)
      return false;
    if (c == '\n')
      return true;
    *line += c;
  }
}

// ---------------------------------------------------------------------
// Frames of the references: four bytes of length (of what follows), one
// byte of kind ('e' echo me, 'r' an echo, 's' swallow me, 'a' acknowledge
// me / an acknowledgement), then the payload.

constexpr size_t kFrameHead = 5;

void put_frame(std::vector<char> *out, char kind, const char *payload, size_t size) {
  uint32_t len = static_cast<uint32_t>(size + 1);
  size_t at = out->size();
  out->resize(at + kFrameHead + size);
  memcpy(out->data() + at, &len, 4);
  (*out)[at + 4] = kind;
  if (size > 0)
    memcpy(out->data() + at + kFrameHead, payload, size);
}

// Reads frames from a stream in large chunks.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd), buffer_(4 << 20) {}

  // The next whole frame: its kind and payload (valid until the next call).
  bool next(char *kind, const char **payload, size_t *size) {
    for (;;) {
      size_t have = end_ - start_;
      if (have >= kFrameHead) {
        uint32_t len;
        memcpy(&len, buffer_.data() + start_, 4);
        if (len < 1 || len + 4 > buffer_.size())
          return false;
        if (have >= len + 4) {
          *kind = buffer_[start_ + 4];
          *payload = buffer_.data() + start_ + kFrameHead;
          *size = len - 1;
          start_ += len + 4;
          return true;
        }
        if (start_ + len + 4 > buffer_.size()) {
          memmove(buffer_.data(), buffer_.data() + start_, have);
          start_ = 0;
          end_ = have;
        }
      } else if (start_ > 0 && start_ + kFrameHead > buffer_.size()) {
        memmove(buffer_.data(), buffer_.data() + start_, have);
        start_ = 0;
        end_ = have;
      }
      if (start_ == end_)
        start_ = end_ = 0;
      ssize_t n = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// The echo process of both references.
int run_echo_peer(int fd) {
  FrameReader reader(fd);
  std::vector<char> out;
  char kind;
  const char *payload;
  size_t size;
  while (reader.next(&kind, &payload, &size)) {
    if (kind == 'e' || kind == 'a') {
      out.clear();
      put_frame(&out, kind == 'e' ? 'r' : 'a', payload, kind == 'e' ? size : 0);
      if (!write_all(fd, out.data(), out.size()))
        return 1;
    }
  }
  return 0;
}

// The relay: accepts two clients and forwards every whole frame from one
// to the other, writing what it read straight on when nothing waits.
struct RelaySide {
  int fd = -1;
  std::vector<char> in = std::vector<char>(4 << 20);
  size_t in_len = 0;
  std::vector<char> out;  // what the peer could not take yet
  size_t out_at = 0;
  bool eof = false;
};

bool relay_flush(RelaySide *to) {
  while (to->out_at < to->out.size()) {
    ssize_t n = write(to->fd, to->out.data() + to->out_at, to->out.size() - to->out_at);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      return true;
    if (n <= 0)
      return false;
    to->out_at += static_cast<size_t>(n);
  }
  to->out.clear();
  to->out_at = 0;
  return true;
}

bool relay_forward(RelaySide *from, RelaySide *to) {
  // The whole frames at the front of the input.
  size_t whole = 0;
  while (from->in_len - whole >= 4) {
    uint32_t len;
    memcpy(&len, from->in.data() + whole, 4);
    if (len + 4 > from->in.size())
      return false;
    if (from->in_len - whole < len + 4)
      break;
    whole += len + 4;
  }
  if (whole == 0)
    return true;
  size_t sent = 0;
  if (to->out.empty()) {
    while (sent < whole) {
      ssize_t n = write(to->fd, from->in.data() + sent, whole - sent);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && errno == EAGAIN)
        break;
      if (n <= 0)
        return false;
      sent += static_cast<size_t>(n);
    }
  }
  to->out.insert(to->out.end(), from->in.data() + sent, from->in.data() + whole);
  memmove(from->in.data(), from->in.data() + whole, from->in_len - whole);
  from->in_len -= whole;
  return true;
}

int run_relay(int listen_fd) {
  RelaySide sides[2];
  for (RelaySide &side : sides) {
    side.fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (side.fd < 0)
      return 1;
  }
  close(listen_fd);
  constexpr size_t kBackPressure = 16 << 20;
  for (;;) {
    pollfd fds[2];
    for (int i = 0; i < 2; i++) {
      RelaySide &side = sides[i];
      RelaySide &other = sides[1 - i];
      fds[i].fd = side.fd;
      fds[i].events = 0;
      fds[i].revents = 0;
      if (!side.eof && other.out.size() < kBackPressure && side.in_len < side.in.size())
        fds[i].events |= POLLIN;
      if (!side.out.empty())
        fds[i].events |= POLLOUT;
    }
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return 1;
    }
    for (int i = 0; i < 2; i++) {
      RelaySide &side = sides[i];
      RelaySide &other = sides[1 - i];
      if (fds[i].revents & POLLOUT) {
        if (!relay_flush(&side))
          return 0;
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(side.fd, side.in.data() + side.in_len, side.in.size() - side.in_len);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
          return 0;  // a client went away: the relay's work is done
        if (n > 0) {
          side.in_len += static_cast<size_t>(n);
          if (!relay_forward(&side, &other))
            return 1;
        }
      }
    }
  }
}

// The fan-out relay: accepts `listeners` listeners and then one sender.
// Whatever whole frames one read from the sender brought go to every
// listener with one write each (what a listener cannot take yet waits for
// it); frames from the listeners go to the sender.
bool relay_send(RelaySide *to, const char *data, size_t len) {
  size_t sent = 0;
  if (to->out.empty()) {
    while (sent < len) {
      ssize_t n = write(to->fd, data + sent, len - sent);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && errno == EAGAIN)
        break;
      if (n <= 0)
        return false;
      sent += static_cast<size_t>(n);
    }
  }
  to->out.insert(to->out.end(), data + sent, data + len);
  return true;
}

int run_fan_relay(int listen_fd, int listeners) {
  std::vector<RelaySide> sides(static_cast<size_t>(listeners) + 1);
  for (RelaySide &side : sides) {
    side.fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (side.fd < 0)
      return 1;
  }
  close(listen_fd);
  RelaySide &sender = sides.back();
  constexpr size_t kBackPressure = 16 << 20;
  std::vector<pollfd> fds(sides.size());
  for (;;) {
    bool room = true;
    for (int i = 0; i < listeners; i++)
      room = room && sides[static_cast<size_t>(i)].out.size() < kBackPressure;
    for (size_t i = 0; i < sides.size(); i++) {
      fds[i] = {sides[i].fd, 0, 0};
      if (&sides[i] != &sender || room)
        fds[i].events |= POLLIN;
      if (!sides[i].out.empty())
        fds[i].events |= POLLOUT;
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      return 1;
    }
    for (size_t i = 0; i < sides.size(); i++) {
      RelaySide &side = sides[i];
      if ((fds[i].revents & POLLOUT) && !relay_flush(&side))
        return 0;
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      ssize_t n = read(side.fd, side.in.data() + side.in_len, side.in.size() - side.in_len);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return 0;
      if (n < 0)
        continue;
      side.in_len += static_cast<size_t>(n);
      if (&side != &sender) {
        if (!relay_forward(&side, &sender))
          return 1;
        continue;
      }
      size_t whole = 0;
      while (side.in_len - whole >= 4) {
        uint32_t len;
        memcpy(&len, side.in.data() + whole, 4);
        if (len + 4 > side.in.size())
          return 1;
        if (side.in_len - whole < len + 4)
          break;
        whole += len + 4;
      }
      for (int l = 0; l < listeners && whole > 0; l++)
        if (!relay_send(&sides[static_cast<size_t>(l)], side.in.data(), whole))
          return 0;
      memmove(side.in.data(), side.in.data() + whole, side.in_len - whole);
      side.in_len -= whole;
    }
  }
}

int unix_socket_listen(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(addr.sun_path))
    return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int unix_socket_connect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(addr.sun_path))
    return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The client side of both references, on a connected stream `fd` to an
// echo peer (directly or through the relay).
class FrameClient {
 public:
  explicit FrameClient(int fd) : fd_(fd), reader_(fd) {}
  ~FrameClient() { close(fd_); }

  // Seconds per round trip of `count` echoes of `size` bytes.
  double round_trips(size_t size, int64_t count) {
    std::vector<char> payload(size, 'x');
    auto start = Clock::now();
    for (int64_t i = 0; i < count; ++i) {
      frame_.clear();
      put_frame(&frame_, 'e', payload.data(), size);
      if (!write_all(fd_, frame_.data(), frame_.size()) || !expect('r', size))
        return -1;
    }
    return seconds_since(start) / static_cast<double>(count);
  }

  // Seconds per frame of `count` frames written back to back, one write
  // each (as the library writes a message at a time), and acknowledged
  // once at the end.
  double one_way(size_t size, int64_t count) { return fan_out(size, count, 1); }

  // Seconds per frame of `count` frames of `size` bytes sent to a fan-out
  // relay, then one acknowledgement asked of each of its `listeners`.
  double fan_out(size_t size, int64_t count, int listeners) {
    std::vector<char> payload(size, 'x');
    auto start = Clock::now();
    for (int64_t i = 0; i < count; ++i) {
      frame_.clear();
      put_frame(&frame_, 's', payload.data(), size);
      if (!write_all(fd_, frame_.data(), frame_.size()))
        return -1;
    }
    frame_.clear();
    put_frame(&frame_, 'a', nullptr, 0);
    if (!write_all(fd_, frame_.data(), frame_.size()))
      return -1;
    for (int i = 0; i < listeners; i++)
      if (!expect('a', 0))
        return -1;
    return seconds_since(start) / static_cast<double>(count);
  }

 private:
  bool expect(char want, size_t size) {
    char kind;
    const char *payload;
    size_t got;
    return reader_.next(&kind, &payload, &got) && kind == want && got == size;
  }

  int fd_;
  FrameReader reader_;
  std::vector<char> frame_;
};

// ---------------------------------------------------------------------
// Kest peers: the peer-to-peer server and the bus service answer alike.

using kest_bench::on_new_connection;
using kest_bench::ServerState;
using kest_bench::serve_vtable;

void run_forever(kest_test::TestMainLoop *loop) {
  loop->run_until([] { return false; }, kChildSeconds * 1000);
}

int run_p2p_server(const std::string &address, int report_fd) {
  ServerState state;
  KestError error = KEST_ERROR_INIT;
  KestServer *server = kest_server_listen(address.c_str(), &error);
  if (server == nullptr) {
    write_line(report_fd, std::string("fail ") + (error.message != nullptr ? error.message : "listen"));
    return 2;
  }
  char *listening = kest_server_get_address(server);
  bool reported = write_line(report_fd, listening);
  kest_free(listening);
  close(report_fd);
  if (!reported)
    return 2;
  kest_server_set_new_connection_function(server, on_new_connection, &state, nullptr);
  state.loop.attach(server);
  run_forever(&state.loop);
  return 0;
}

KestConnection *open_bus(const std::string &address, std::string *problem) {
  KestError error = KEST_ERROR_INIT;
  KestConnection *connection = kest_connection_open_private(address.c_str(), &error);
  if (connection != nullptr && !kest_bus_register(connection, &error)) {
    kest_connection_close(connection);
    kest_connection_unref(connection);
    connection = nullptr;
  }
  if (connection == nullptr && problem != nullptr)
    *problem =
        std::string(error.name != nullptr ? error.name : "?") + ": " + (error.message != nullptr ? error.message : "");
  kest_error_free(&error);
  return connection;
}

void close_connection(KestConnection *connection) {
  if (connection == nullptr)
    return;
  kest_connection_close(connection);
  kest_connection_unref(connection);
}

// The service on the bus: owns kServiceName and answers like the
// peer-to-peer server.
int run_bus_service(const std::string &address, int report_fd) {
  std::string problem;
  KestConnection *connection = open_bus(address, &problem);
  if (connection == nullptr) {
    write_line(report_fd, "fail " + problem);
    return 2;
  }
  KestError error = KEST_ERROR_INIT;
  if (kest_bus_request_name(connection, kServiceName, KEST_NAME_FLAG_DO_NOT_QUEUE, &error) !=
      KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    write_line(report_fd, "fail the name could not be had");
    return 2;
  }
  kest_connection_register_object_path(connection, kPath, &serve_vtable, nullptr);
  kest_test::TestMainLoop loop;
  loop.attach(connection);
  write_line(report_fd, "ready");
  close(report_fd);
  run_forever(&loop);
  return 0;
}

// A process of broadcast listeners: `n` connections, each with the match
// rule `rule` (whose signals end with a "Stop").  When every connection
// has had its Stop, connection 0 sends "Done" to `done_to`.
struct ListenerState {
  int stops = 0;
  int n = 0;
  KestConnection *first = nullptr;
  std::string done_to;
};

KestHandlerResult listen_filter(KestConnection *, KestMessage *message, void *data) {
  auto *state = static_cast<ListenerState *>(data);
  if (kest_message_get_type(message) != KEST_MESSAGE_TYPE_SIGNAL)
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  const char *member = kest_message_get_member(message);
  if (member != nullptr && strcmp(member, "Stop") == 0 && ++state->stops == state->n) {
    state->stops = 0;
    KestMessage *done = kest_message_new_signal(kPath, kInterface, "Done");
    kest_message_set_destination(done, state->done_to.c_str());
    kest_connection_send(state->first, done, nullptr);
    kest_message_unref(done);
  }
  return KEST_HANDLER_RESULT_HANDLED;
}

int run_listeners(const std::string &address, int n, const std::string &rule, const std::string &done_to,
                  int report_fd) {
  ListenerState state;
  state.n = n;
  state.done_to = done_to;
  kest_test::TestMainLoop loop;
  std::vector<KestConnection *> connections;
  for (int i = 0; i < n; i++) {
    std::string problem;
    KestConnection *connection = open_bus(address, &problem);
    if (connection == nullptr) {
      write_line(report_fd, "fail " + problem);
      return 2;
    }
    KestError error = KEST_ERROR_INIT;
    kest_bus_add_match(connection, rule.c_str(), &error);
    if (kest_error_is_set(&error)) {
      write_line(report_fd, std::string("fail AddMatch: ") + error.message);
      return 2;
    }
    kest_connection_add_filter(connection, listen_filter, &state, nullptr);
    loop.attach(connection);
    connections.push_back(connection);
  }
  state.first = connections[0];
  write_line(report_fd, "ready");
  close(report_fd);
  run_forever(&loop);
  return 0;
}

// The crowd: idle clients on the bus, grown on command.  Commands on
// `command_fd`, one a line: "grow N" (connect and register until there are
// N clients), "rules" (give every client without them its match rules)
// and "only KIND N PER" (give each of the first N clients PER rules that
// name only a path, a member or a sender: KIND path, member or sender);
// each is answered on `report_fd` with "ok" or "fail ...".
std::string crowd_rule(int client, int j) {
  static const char *const types[] = {"signal", "signal", "signal",      "signal",      "signal",
                                      "signal", "signal", "method_call", "method_call", "error"};
  char text[256];
  snprintf(text, sizeof(text), "type='%s',interface='org.kest.Load.I%d',member='Changed%d',path='/org/kest/Load/%d'",
           types[j % 10], (client * 7 + j * 13) % 400, j, client);
  return text;
}

std::string single_rule(const std::string &kind, const std::vector<KestConnection *> &clients, size_t client, int j) {
  char text[256];
  if (kind == "path")
    snprintf(text, sizeof(text), "path='/org/kest/Rules/%zu/%d'", client, j);
  else if (kind == "member")
    snprintf(text, sizeof(text), "member='Changed%zu_%d'", client, j);
  else
    snprintf(text, sizeof(text), "sender='%s'",
             kest_bus_get_unique_name(clients[(client + static_cast<size_t>(j) + 1) % clients.size()]));
  return text;
}

// Waits until every client in [from, to) has had its match rules taken in.
std::string sync_clients(const std::vector<KestConnection *> &clients, size_t from, size_t to) {
  for (size_t i = from; i < to; i++) {
    KestError error = KEST_ERROR_INIT;
    char *id = kest_bus_get_id(clients[i], &error);
    std::string answer = id != nullptr ? "ok" : std::string("fail GetId: ") + (error.message != nullptr ? error.message : "");
    kest_free(id);
    kest_error_free(&error);
    // Drop the AddMatch replies read meanwhile.
    while (KestMessage *m = kest_connection_pop_message(clients[i]))
      kest_message_unref(m);
    if (answer != "ok")
      return answer;
  }
  return "ok";
}

int run_crowd(const std::string &address, int rules_per_client, int command_fd, int report_fd) {
  std::vector<KestConnection *> clients;
  size_t with_rules = 0;
  std::string command;
  while (read_line(command_fd, &command, kChildSeconds * 1000)) {
    std::string answer = "ok";
    char kind[16];
    int only_n = 0, only_per = 0;
    if (command.compare(0, 5, "grow ") == 0) {
      size_t n = static_cast<size_t>(atol(command.c_str() + 5));
      while (clients.size() < n) {
        std::string problem;
        KestConnection *connection = open_bus(address, &problem);
        if (connection == nullptr) {
          answer = "fail client " + std::to_string(clients.size() + 1) + ": " + problem;
          break;
        }
        clients.push_back(connection);
      }
    } else if (command == "rules") {
      for (size_t i = with_rules; i < clients.size(); i++) {
        for (int j = 0; j < rules_per_client; j++)
          kest_bus_add_match(clients[i], crowd_rule(static_cast<int>(i), j).c_str(), nullptr);
        kest_connection_flush(clients[i]);
      }
      // A call on each client returns once its rules are in.
      for (size_t i = with_rules; i < clients.size() && answer == "ok"; i++) {
        KestError error = KEST_ERROR_INIT;
        char *id = kest_bus_get_id(clients[i], &error);
        if (id == nullptr)
          answer = std::string("fail GetId: ") + (error.message != nullptr ? error.message : "");
        kest_free(id);
        kest_error_free(&error);
        // Drop the AddMatch replies read meanwhile.
        while (KestMessage *m = kest_connection_pop_message(clients[i]))
          kest_message_unref(m);
      }
      with_rules = clients.size();
    } else if (sscanf(command.c_str(), "only %15s %d %d", kind, &only_n, &only_per) == 3 &&
               static_cast<size_t>(only_n) <= clients.size()) {
      for (size_t i = 0; i < static_cast<size_t>(only_n); i++) {
        for (int j = 0; j < only_per; j++)
          kest_bus_add_match(clients[i], single_rule(kind, clients, i, j).c_str(), nullptr);
        kest_connection_flush(clients[i]);
      }
      answer = sync_clients(clients, 0, static_cast<size_t>(only_n));
    } else {
      answer = "fail unknown command";
    }
    if (!write_line(report_fd, answer))
      break;
  }
  for (KestConnection *connection : clients)
    close_connection(connection);
  return 0;
}

// ---------------------------------------------------------------------
// Starting the helpers.

// Starts `body(report_fd)` in a child and waits for its first line; true
// when that is not a failure.
bool start_reporting_child(const std::function<int(int)> &body, pid_t *pid, std::string *line,
                           const std::vector<int> &keep = {}) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return false;
  std::vector<int> kept = keep;
  kept.push_back(report[1]);
  *pid = start_child([&] { return body(report[1]); }, kept);
  close(report[1]);
  bool ok = *pid > 0 && read_line(report[0], line) && line->compare(0, 4, "fail") != 0;
  close(report[0]);
  return ok;
}

struct Daemon {
  pid_t pid = -1;
  std::string address;
  std::string log_path;
};

std::string daemon_config(const std::string &socket_path, int clients) {
  std::string limit = std::to_string(std::max(4096, 2 * clients + 64));
  return "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" +
         socket_path +
         "</listen>\n"
         "  <limit name=\"max_completed_connections\">" +
         limit +
         "</limit>\n"
         "  <limit name=\"max_incomplete_connections\">" +
         limit +
         "</limit>\n"
         "  <limit name=\"max_connections_per_user\">" +
         limit +
         "</limit>\n"
         "  <limit name=\"max_match_rules_per_connection\">4096</limit>\n"
         "  <limit name=\"auth_timeout\">120000</limit>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

std::string read_file(const std::string &path) {
  std::string text;
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr)
    return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    text.append(buf, n);
  fclose(f);
  return text;
}

bool start_daemon(const std::string &dir, const std::string &name, int clients, Daemon *daemon) {
  std::string config_path = dir + "/" + name + ".conf";
  FILE *f = fopen(config_path.c_str(), "w");
  if (f == nullptr)
    return false;
  std::string config = daemon_config(dir + "/" + name, clients);
  fwrite(config.data(), 1, config.size(), f);
  fclose(f);
  daemon->log_path = dir + "/" + name + ".log";
  int log_fd = open(daemon->log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int out[2];
  if (log_fd < 0 || pipe2(out, O_CLOEXEC) != 0)
    return false;
  daemon->pid = start_child(
      [&] {
        dup2(out[1], 1);
        dup2(log_fd, 2);
        std::string config_arg = "--config-file=" + config_path;
        char *argv[] = {const_cast<char *>(KEST_DAEMON_PATH),  config_arg.data(),
                        const_cast<char *>("--print-address"), const_cast<char *>("--nofork"),
                        const_cast<char *>("--nopidfile"),     nullptr};
        execv(KEST_DAEMON_PATH, argv);
        return 127;
      },
      {out[1], log_fd});
  close(out[1]);
  close(log_fd);
  bool ok = daemon->pid > 0 && read_line(out[0], &daemon->address) && !daemon->address.empty();
  close(out[0]);
  if (!ok)
    fprintf(stderr, "kest-bus-compare-bench: %s printed no address; its log:\n%s\n", KEST_DAEMON_PATH,
            read_file(daemon->log_path).c_str());
  return ok;
}

long rss_kib(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// ---------------------------------------------------------------------
// The Kest client side.

KestMessage *bytes_message(KestMessage *message, const std::vector<unsigned char> &payload) {
  const unsigned char *bytes = payload.data();
  kest_message_append_args(message, KEST_TYPE_ARRAY, KEST_TYPE_BYTE, &bytes, static_cast<int>(payload.size()),
                           KEST_TYPE_INVALID);
  return message;
}

// `destination` is null for the peer-to-peer connection.
bool kest_call(KestConnection *connection, const char *destination, const char *member,
               const std::vector<unsigned char> *payload) {
  KestMessage *call = kest_message_new_method_call(destination, kPath, kInterface, member);
  if (payload != nullptr)
    bytes_message(call, *payload);
  KestMessage *reply = kest_connection_send_with_reply_and_block(connection, call, kCallTimeoutMs, nullptr);
  kest_message_unref(call);
  if (reply == nullptr)
    return false;
  bool ok = kest_message_get_type(reply) == KEST_MESSAGE_TYPE_METHOD_RETURN;
  kest_message_unref(reply);
  return ok;
}

double kest_round_trips(KestConnection *connection, const char *destination, size_t size, int64_t count) {
  std::vector<unsigned char> payload(size, 0x5a);
  auto start = Clock::now();
  for (int64_t i = 0; i < count; ++i)
    if (!kest_call(connection, destination, "Echo", &payload))
      return -1;
  return seconds_since(start) / static_cast<double>(count);
}

void send_bounded(KestConnection *connection, KestMessage *message) {
  kest_connection_send(connection, message, nullptr);
  kest_message_unref(message);
  // Keep what waits in the outgoing queue bounded.
  if (kest_connection_get_outgoing_size(connection) > (1 << 20))
    kest_connection_flush(connection);
}

// Signals sent back to back, then one call that returns once all were
// dispatched by the receiver.
double kest_one_way(KestConnection *connection, const char *destination, size_t size, int64_t count) {
  std::vector<unsigned char> payload(size, 0x5a);
  auto start = Clock::now();
  for (int64_t i = 0; i < count; ++i) {
    KestMessage *signal = kest_message_new_signal(kPath, kInterface, "Sink");
    if (destination != nullptr)
      kest_message_set_destination(signal, destination);
    send_bounded(connection, bytes_message(signal, payload));
  }
  if (!kest_call(connection, destination, "Sync", nullptr))
    return -1;
  return seconds_since(start) / static_cast<double>(count);
}

// Waits for `expected` "Done" signals, dropping anything else.
bool wait_done(KestConnection *connection, int expected) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  int got = 0;
  for (;;) {
    while (KestMessage *m = kest_connection_pop_message(connection)) {
      if (kest_message_is_signal(m, kInterface, "Done"))
        got++;
      kest_message_unref(m);
    }
    if (got >= expected)
      return true;
    if (Clock::now() > deadline || !kest_connection_read_write(connection, 100))
      return false;
  }
}

// Broadcasts `count` signals of `interface` with `size` bytes, then a Stop,
// and waits until the `processes` listener processes report that all their
// connections had it.  Seconds per signal.
double kest_broadcast(KestConnection *connection, const char *interface, size_t size, int64_t count, int processes) {
  std::vector<unsigned char> payload(size, 0x5a);
  auto start = Clock::now();
  for (int64_t i = 0; i < count; ++i)
    send_bounded(connection, bytes_message(kest_message_new_signal(kPath, interface, "Tick"), payload));
  send_bounded(connection, kest_message_new_signal(kPath, interface, "Stop"));
  kest_connection_flush(connection);
  if (!wait_done(connection, processes))
    return -1;
  return seconds_since(start) / static_cast<double>(count);
}

// ---------------------------------------------------------------------
// Results.

double median(std::vector<double> v) {
  if (v.empty())
    return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool verbose = false;
int current_rep = -1;  // of interleaved_medians; -1 is the warm-up

// CPU time the process has used so far, in seconds: from the scheduler's
// nanosecond count where the kernel keeps it, else from clock ticks.
double cpu_seconds(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::string text = read_file(proc + "/schedstat");
  if (!text.empty())
    return strtod(text.c_str(), nullptr) * 1e-9;
  text = read_file(proc + "/stat");
  size_t at = text.rfind(')');
  if (at == std::string::npos)
    return -1;
  // After the command: state, then fields 4 to 13; utime and stime follow.
  const char *p = text.c_str() + at + 2;
  for (int field = 3; field < 14 && *p != '\0'; field++)
    p = strchr(p, ' ') != nullptr ? strchr(p, ' ') + 1 : p + strlen(p);
  char *end;
  double utime = strtod(p, &end);
  double stime = strtod(end, nullptr);
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The daemon's CPU time per operation over the measured runs of one
// function (see on_daemon).
struct DaemonCpu {
  pid_t pid = -1;
  std::vector<double> samples;
  double median_seconds() const;
};

// Wraps `run`, which performs `ops` operations, to record the daemon's CPU
// time per operation of each measured run in `cpu`.
std::function<double()> on_daemon(DaemonCpu *cpu, int64_t ops, std::function<double()> run) {
  return [cpu, ops, run] {
    double before = cpu_seconds(cpu->pid);
    double v = run();
    double after = cpu_seconds(cpu->pid);
    if (current_rep >= 0 && v >= 0 && before >= 0 && after >= 0)
      cpu->samples.push_back((after - before) / static_cast<double>(ops));
    return v;
  };
}

// Runs every function of `runs` once per repetition (after one warm-up
// round), interleaved, and gives each one's median.  A failed run (a
// negative result) makes its median NaN.  With --verbose, every run's
// figure is printed under `labels`.
std::vector<double> interleaved_medians(int reps, const std::vector<std::function<double()>> &runs,
                                        const std::vector<std::string> &labels = {}) {
  std::vector<std::vector<double>> samples(runs.size());
  std::vector<bool> failed(runs.size(), false);
  for (int rep = -1; rep < reps; rep++) {
    current_rep = rep;
    for (size_t i = 0; i < runs.size(); i++) {
      if (failed[i])
        continue;
      double v = runs[i]();
      if (v < 0 || std::isnan(v))
        failed[i] = true;
      else if (rep >= 0)
        samples[i].push_back(v);
    }
  }
  current_rep = -1;
  std::vector<double> medians;
  for (size_t i = 0; i < runs.size(); i++) {
    medians.push_back(failed[i] ? NAN : median(samples[i]));
    if (verbose) {
      printf("    runs of %s (us):", i < labels.size() ? labels[i].c_str() : "?");
      for (double v : samples[i])
        printf(" %.3f", v * 1e6);
      printf("\n");
    }
  }
  return medians;
}

double DaemonCpu::median_seconds() const { return samples.empty() ? NAN : median(samples); }

struct Check {
  std::string what;
  double value;
  bool at_most;  // else at least
  double limit;
  std::string unit;
};

std::vector<Check> checks;
std::vector<std::pair<std::string, double>> notes;  // figures shown in the table without a target
bool something_failed = false;

void check(const std::string &what, double value, bool at_most, double limit, const std::string &unit = "") {
  checks.push_back({what, value, at_most, limit, unit});
}

std::string payload_name(size_t size) {
  if (size >= (1 << 20))
    return std::to_string(size >> 20) + " MiB";
  if (size >= 1024)
    return std::to_string(size / 1024) + " KiB";
  return std::to_string(size) + " B";
}

std::string fmt(double v, const char *format = "%.2f") {
  if (std::isnan(v))
    return "failed";
  char text[64];
  snprintf(text, sizeof(text), format, v);
  return text;
}

double ratio(double a, double b) { return (std::isnan(a) || std::isnan(b) || b <= 0) ? NAN : a / b; }

void note_failures(const std::vector<double> &medians) {
  for (double v : medians)
    if (std::isnan(v))
      something_failed = true;
}

// ---------------------------------------------------------------------

struct Setup {
  std::string dir;
  Daemon bus;
  KestConnection *p2p = nullptr;
  KestConnection *bus_client = nullptr;
  FrameClient *raw = nullptr;
  FrameClient *relay = nullptr;
};

bool fail(const std::string &what) {
  fprintf(stderr, "kest-bus-compare-bench: %s\n", what.c_str());
  return false;
}

bool set_up(Setup *s) {
  // Socket paths must stay short: a long TMPDIR is not used.
  const char *tmp = getenv("TMPDIR");
  std::string base = tmp != nullptr && tmp[0] == '/' && strlen(tmp) < 60 ? tmp : "/tmp";
  std::string dir_template = base + "/kest-bus-compare-XXXXXX";
  if (mkdtemp(dir_template.data()) == nullptr)
    return fail("cannot make a temporary directory in " + base);
  s->dir = dir_template;

  // Raw socket pair.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return fail("socketpair failed");
  if (start_child([&] { return run_echo_peer(sv[1]); }, {sv[1]}) <= 0)
    return fail("fork failed");
  close(sv[1]);
  s->raw = new FrameClient(sv[0]);

  // Relay, its echo peer, and this program as the relay's other client.
  int listen_fd = unix_socket_listen(s->dir + "/relay");
  if (listen_fd < 0)
    return fail("cannot listen for the relay");
  if (start_child([&] { return run_relay(listen_fd); }, {listen_fd}) <= 0)
    return fail("fork failed");
  close(listen_fd);
  std::string relay_path = s->dir + "/relay";
  if (start_child(
          [&] {
            int fd = unix_socket_connect(relay_path);
            return fd < 0 ? 2 : run_echo_peer(fd);
          },
          {}) <= 0)
    return fail("fork failed");
  int relay_fd = unix_socket_connect(relay_path);
  if (relay_fd < 0)
    return fail("cannot connect to the relay");
  s->relay = new FrameClient(relay_fd);

  // Peer-to-peer server.
  pid_t pid;
  std::string p2p_address;
  std::string p2p_listen = "unix:path=" + s->dir + "/p2p";
  if (!start_reporting_child([&](int fd) { return run_p2p_server(p2p_listen, fd); }, &pid, &p2p_address))
    return fail("the peer-to-peer server did not start: " + p2p_address);
  KestError error = KEST_ERROR_INIT;
  s->p2p = kest_connection_open_private(p2p_address.c_str(), &error);
  kest_error_free(&error);
  if (s->p2p == nullptr)
    return fail("cannot connect to the peer-to-peer server");

  // The bus and its service.
  if (!start_daemon(s->dir, "bus", 64, &s->bus))
    return fail("the daemon did not start");
  std::string line;
  std::string address = s->bus.address;
  if (!start_reporting_child([&](int fd) { return run_bus_service(address, fd); }, &pid, &line))
    return fail("the bus service did not start: " + line);
  std::string problem;
  s->bus_client = open_bus(s->bus.address, &problem);
  if (s->bus_client == nullptr)
    return fail("cannot connect to the bus: " + problem);
  return true;
}

std::vector<size_t> payload_sizes(const Options &o) {
  if (o.payload > 0)
    return {o.payload};
  return {64, 1024, 65536, size_t{1} << 20};
}

void measure_round_trips(const Options &o, Setup *s) {
  printf("\nMethod-call round trip (echo of the payload), microseconds, median of %d runs\n", o.reps);
  printf("  %-8s %10s %10s %10s %10s %9s %9s %14s\n", "payload", "raw pair", "relay", "p2p", "bus", "bus/p2p",
         "bus/relay", "daemon CPU us");
  for (size_t size : payload_sizes(o)) {
    int64_t n = scaled(o, size > 65536 ? 100 : size > 4096 ? 500 : 2000);
    DaemonCpu cpu{s->bus.pid};
    auto m = interleaved_medians(
        o.reps,
        {[&] { return s->raw->round_trips(size, n); }, [&] { return s->relay->round_trips(size, n); },
         [&] { return kest_round_trips(s->p2p, nullptr, size, n); },
         on_daemon(&cpu, n, [&] { return kest_round_trips(s->bus_client, kServiceName, size, n); })},
        {"raw pair", "relay", "p2p", "bus"});
    note_failures(m);
    double bus_p2p = ratio(m[3], m[2]), bus_relay = ratio(m[3], m[1]);
    printf("  %-8s %10s %10s %10s %10s %9s %9s %14s\n", payload_name(size).c_str(), fmt(m[0] * 1e6).c_str(),
           fmt(m[1] * 1e6).c_str(), fmt(m[2] * 1e6).c_str(), fmt(m[3] * 1e6).c_str(), fmt(bus_p2p).c_str(),
           fmt(bus_relay).c_str(), fmt(cpu.median_seconds() * 1e6).c_str());
    if (size <= 1024) {
      check("round trip bus / p2p, " + payload_name(size), bus_p2p, true, 2.0);
      check("round trip bus / relay, " + payload_name(size), bus_relay, true, 1.1);
    } else if (size > 65536) {
      notes.push_back({"round trip bus / p2p, " + payload_name(size), bus_p2p});
      check("round trip bus / relay, " + payload_name(size), bus_relay, true, 2.0);
    } else {
      notes.push_back({"round trip bus / p2p, " + payload_name(size), bus_p2p});
      notes.push_back({"round trip bus / relay, " + payload_name(size), bus_relay});
    }
    fflush(stdout);
  }
}

void measure_one_way(const Options &o, Setup *s) {
  printf(
      "\nPipelined signals (sent back to back, one call at the end), thousand messages per second, median of %d "
      "runs\n",
      o.reps);
  printf("  %-8s %10s %10s %10s %10s %9s %9s %14s\n", "payload", "raw pair", "relay", "p2p", "bus", "bus/p2p",
         "bus/relay", "daemon us/msg");
  for (size_t size : payload_sizes(o)) {
    int64_t n = scaled(o, size > 65536 ? 200 : size > 4096 ? 2000 : 20000);
    DaemonCpu cpu{s->bus.pid};
    auto m =
        interleaved_medians(o.reps,
                            {[&] { return s->raw->one_way(size, n); }, [&] { return s->relay->one_way(size, n); },
                             [&] { return kest_one_way(s->p2p, nullptr, size, n); },
                             on_daemon(&cpu, n, [&] { return kest_one_way(s->bus_client, kServiceName, size, n); })},
                            {"raw pair", "relay", "p2p", "bus"});
    note_failures(m);
    // Throughput ratios: the inverse of the time ratios.
    double bus_p2p = ratio(m[2], m[3]), bus_relay = ratio(m[1], m[3]);
    printf("  %-8s %10s %10s %10s %10s %9s %9s %14s\n", payload_name(size).c_str(), fmt(1e-3 / m[0], "%.1f").c_str(),
           fmt(1e-3 / m[1], "%.1f").c_str(), fmt(1e-3 / m[2], "%.1f").c_str(), fmt(1e-3 / m[3], "%.1f").c_str(),
           fmt(bus_p2p).c_str(), fmt(bus_relay).c_str(), fmt(cpu.median_seconds() * 1e6).c_str());
    check("signal throughput bus / p2p, " + payload_name(size), bus_p2p, false, 0.5);
    if (size > 65536)
      check("signal throughput bus / relay, " + payload_name(size), bus_relay, false, 0.5);
    fflush(stdout);
  }
}

// Starts `listeners` broadcast listeners with `rule`, each in a process of
// its own; their pids go to `pids`.  False when one failed.
bool start_listeners(const std::string &address, int listeners, const std::string &rule, const std::string &done_to,
                     std::vector<pid_t> *pids) {
  for (int p = 0; p < listeners; p++) {
    pid_t pid;
    std::string line;
    bool ok = start_reporting_child([&](int fd) { return run_listeners(address, 1, rule, done_to, fd); }, &pid, &line);
    pids->push_back(pid);
    if (!ok)
      return fail("listeners did not start: " + line);
  }
  return true;
}

// A fan-out relay with `listeners` listener processes (echo peers that
// swallow frames and acknowledge), and this program connected as its
// sender.  Null when one failed.
FrameClient *start_fan_relay(const std::string &dir, int listeners, std::vector<pid_t> *pids) {
  std::string path = dir + "/fan-relay";
  unlink(path.c_str());
  int listen_fd = unix_socket_listen(path);
  if (listen_fd < 0) {
    fail("cannot listen for the fan-out relay");
    return nullptr;
  }
  pids->push_back(start_child([&] { return run_fan_relay(listen_fd, listeners); }, {listen_fd}));
  close(listen_fd);
  for (int i = 0; i < listeners; i++) {
    pid_t pid;
    std::string line;
    // Each reports once its connection is in the relay's queue, so that the
    // sender is accepted last.
    bool ok = start_reporting_child(
        [&](int report_fd) {
          int fd = unix_socket_connect(path);
          if (fd < 0) {
            write_line(report_fd, "fail connect");
            return 2;
          }
          write_line(report_fd, "ready");
          close(report_fd);
          return run_echo_peer(fd);
        },
        &pid, &line);
    pids->push_back(pid);
    if (!ok) {
      fail("relay listeners did not start: " + line);
      return nullptr;
    }
  }
  int fd = unix_socket_connect(path);
  unlink(path.c_str());
  if (fd < 0) {
    fail("cannot connect to the fan-out relay");
    return nullptr;
  }
  return new FrameClient(fd);
}

void measure_fan_out(const Options &o, Setup *s) {
  printf(
      "\nSignal fan-out (64 B broadcast, each listener its own process), median of %d runs\n"
      "  deliveries per second in thousands; bus / relay of deliveries per second\n",
      o.reps);
  printf("  %-10s %14s %14s %10s %18s %24s\n", "listeners", "relay k/s", "bus k/s", "bus/relay", "bus ns/delivery",
         "daemon CPU ns/delivery");
  std::map<int, double> per_delivery, cpu_per_delivery;
  std::string rule = std::string("type='signal',interface='") + kFanInterface + "'";
  std::vector<int> counts = {1, 10, 100};
  if (o.listeners > 0)
    counts = {o.listeners};
  for (int listeners : counts) {
    std::vector<pid_t> pids;
    double per_signal = NAN, per_frame = NAN;
    DaemonCpu cpu{s->bus.pid};
    FrameClient *relay = nullptr;
    if (start_listeners(s->bus.address, listeners, rule, kest_bus_get_unique_name(s->bus_client), &pids) &&
        (relay = start_fan_relay(s->dir, listeners, &pids)) != nullptr) {
      int64_t n = scaled(o, 50000 / listeners);
      int processes = listeners;
      auto m = interleaved_medians(
          o.reps,
          {[&] { return relay->fan_out(64, n, listeners); },
           on_daemon(&cpu, n, [&] { return kest_broadcast(s->bus_client, kFanInterface, 64, n, processes); })},
          {std::to_string(listeners) + " listeners, relay", std::to_string(listeners) + " listeners, bus"});
      per_frame = m[0];
      per_signal = m[1];
    }
    delete relay;
    for (pid_t pid : std::vector<pid_t>(pids.rbegin(), pids.rend()))
      stop_child(pid);
    note_failures({per_signal, per_frame});
    per_delivery[listeners] = per_signal / listeners;
    cpu_per_delivery[listeners] = cpu.median_seconds() / listeners;
    double bus_relay = ratio(per_frame, per_signal);
    printf("  %-10d %14s %14s %10s %18s %24s\n", listeners, fmt(listeners / per_frame * 1e-3, "%.1f").c_str(),
           fmt(listeners / per_signal * 1e-3, "%.1f").c_str(), fmt(bus_relay).c_str(),
           fmt(per_delivery[listeners] * 1e9, "%.0f").c_str(), fmt(cpu_per_delivery[listeners] * 1e9, "%.0f").c_str());
    if (listeners >= 10)
      check("fan-out deliveries/s bus / relay, " + std::to_string(listeners) + " listeners", bus_relay, false, 0.5);
    else
      notes.push_back({"fan-out deliveries/s bus / relay, 1 listener", bus_relay});
    fflush(stdout);
  }
  if (o.listeners > 0)
    return;
  notes.push_back({"fan-out cost per delivery, 10 / 1 listeners", ratio(per_delivery[10], per_delivery[1])});
  check("fan-out cost per delivery, 100 / 10 listeners", ratio(per_delivery[100], per_delivery[10]), true, 1.2);
  notes.push_back(
      {"fan-out daemon CPU per delivery, 100 / 10 listeners", ratio(cpu_per_delivery[100], cpu_per_delivery[10])});
}

// Many callers at once: `callers` processes, each with its own connection,
// make blocking 64 B calls to the bus service as fast as they can, all
// starting together.  Calls per second over all of them, and the spread of
// the latencies.
constexpr int kCallers = 50;

void measure_concurrency(const Options &o, Setup *s) {
  printf("\nConcurrent callers: %d processes calling the bus service at once (64 B), median of %d runs\n", kCallers,
         o.reps);
  int64_t calls = scaled(o, 2000);
  std::vector<double> rates, p50s, p99s;
  DaemonCpu cpu{s->bus.pid};
  for (int rep = -1; rep < o.reps; rep++) {
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
      break;
    if (pipe2(go, O_CLOEXEC) != 0) {
      close(ready[0]);
      close(ready[1]);
      break;
    }
    std::vector<pid_t> pids;
    std::string address = s->bus.address;
    std::string dir = s->dir;
    for (int i = 0; i < kCallers; i++) {
      pids.push_back(start_child(
          [&, i] {
            close(go[1]);
            std::string problem;
            KestConnection *connection = open_bus(address, &problem);
            char byte = connection != nullptr ? 'r' : 'f';
            if (write(ready[1], &byte, 1) != 1 || connection == nullptr)
              return 2;
            char dummy;
            if (read(go[0], &dummy, 1) != 0)  // the parent closes it to start
              return 2;
            std::vector<unsigned char> payload(64, 0x5a);
            std::vector<double> latencies;
            latencies.reserve(static_cast<size_t>(calls));
            for (int64_t c = 0; c < calls; c++) {
              auto start = Clock::now();
              if (!kest_call(connection, kServiceName, "Echo", &payload))
                return 3;
              latencies.push_back(seconds_since(start));
            }
            close_connection(connection);
            FILE *f = fopen((dir + "/caller-" + std::to_string(i)).c_str(), "w");
            if (f == nullptr)
              return 4;
            fwrite(latencies.data(), sizeof(double), latencies.size(), f);
            fclose(f);
            return 0;
          },
          {ready[1], go[0], go[1]}));
    }
    close(ready[1]);
    close(go[0]);
    int n_ready = 0;
    char byte;
    pollfd p = {ready[0], POLLIN, 0};
    while (n_ready < kCallers && poll(&p, 1, kWaitMs) == 1 && read(ready[0], &byte, 1) == 1 && byte == 'r')
      n_ready++;
    close(ready[0]);
    double cpu_before = cpu_seconds(s->bus.pid);
    auto start = Clock::now();
    close(go[1]);
    bool ok = n_ready == kCallers;
    for (pid_t pid : pids) {
      int status = -1;
      Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
      while (waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline)
        usleep(1000);
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      auto it = std::find(children.begin(), children.end(), pid);
      if (it != children.end() && WIFEXITED(status))
        children.erase(it);
      else
        stop_child(pid);
    }
    double elapsed = seconds_since(start);
    double cpu_after = cpu_seconds(s->bus.pid);
    std::vector<double> all;
    for (int i = 0; i < kCallers; i++) {
      std::string path = s->dir + "/caller-" + std::to_string(i);
      std::string data = read_file(path);
      unlink(path.c_str());
      size_t n = data.size() / sizeof(double);
      ok = ok && n == static_cast<size_t>(calls);
      const auto *values = reinterpret_cast<const double *>(data.data());
      all.insert(all.end(), values, values + n);
    }
    if (!ok) {
      something_failed = true;
      fail("a concurrent caller failed");
      break;
    }
    if (rep < 0)
      continue;
    std::sort(all.begin(), all.end());
    rates.push_back(static_cast<double>(all.size()) / elapsed);
    p50s.push_back(all[all.size() / 2]);
    p99s.push_back(all[all.size() * 99 / 100]);
    cpu.samples.push_back((cpu_after - cpu_before) / static_cast<double>(all.size()));
  }
  double rate = median(rates), p50 = median(p50s), p99 = median(p99s);
  printf("  %14s %14s %14s %22s\n", "calls/s", "p50 us", "p99 us", "daemon CPU us per call");
  printf("  %14s %14s %14s %22s\n", fmt(rate, "%.0f").c_str(), fmt(p50 * 1e6).c_str(), fmt(p99 * 1e6).c_str(),
         fmt(cpu.median_seconds() * 1e6).c_str());
  // 1.5 times the 56-61k calls per second measured before this round.
  check("50 concurrent callers, calls per second", rate, false, 1.5 * 58500);
  notes.push_back({"50 concurrent callers, p99 latency (us)", p99 * 1e6});
  fflush(stdout);
}

// The crowd process on a bus, driven by commands (see run_crowd).
class Crowd {
 public:
  bool start(const std::string &address, int rules_per_client) {
    int command[2], report[2];
    if (pipe2(command, O_CLOEXEC) != 0)
      return false;
    if (pipe2(report, O_CLOEXEC) != 0) {
      close(command[0]);
      close(command[1]);
      return false;
    }
    pid_ = start_child([&] { return run_crowd(address, rules_per_client, command[0], report[1]); },
                       {command[0], report[1]});
    close(command[0]);
    close(report[1]);
    command_ = command[1];
    report_ = report[0];
    return pid_ > 0;
  }

  // Grows the crowd to `n` registered idle clients.
  bool grow(int n) { return ask("grow " + std::to_string(n)); }
  // Gives every client without them their match rules.
  bool add_rules() { return ask("rules"); }
  // Gives each of the first n clients `per` rules of one kind.
  bool add_single_rules(const std::string &kind, int n, int per) {
    return ask("only " + kind + " " + std::to_string(n) + " " + std::to_string(per));
  }

  ~Crowd() {
    if (command_ >= 0)
      close(command_);  // the crowd ends when its command pipe closes
    if (report_ >= 0)
      close(report_);
    stop_child(pid_);
  }

 private:
  bool ask(const std::string &what) {
    std::string line;
    if (!write_line(command_, what) || !read_line(report_, &line, 600000) || line != "ok")
      return fail("the crowd could not " + what + ": " + line);
    return true;
  }

  pid_t pid_ = -1;
  int command_ = -1;
  int report_ = -1;
};

// The daemon's resident memory per idle registered client and per match
// rule, on a fresh daemon that carried no other traffic (a heap grown by
// earlier bursts would take the new clients without growing).
void measure_memory(const Options &o, Setup *s) {
  printf("\nDaemon memory (VmRSS) on a fresh daemon: %d idle registered clients, then %d match rules each\n",
         o.memory_clients, o.rules_per_client);
  Daemon bus;
  double per_client_kib = NAN, per_rule_bytes = NAN;
  {
    Crowd crowd;
    // A few clients with rules first, so that what is made once per
    // daemon is already there.
    if (start_daemon(s->dir, "memory-bus", o.memory_clients + o.small_clients, &bus) &&
        crowd.start(bus.address, o.rules_per_client) && crowd.grow(o.small_clients) && crowd.add_rules()) {
      usleep(200000);
      long before = rss_kib(bus.pid);
      if (crowd.grow(o.small_clients + o.memory_clients)) {
        usleep(200000);
        long with_clients = rss_kib(bus.pid);
        if (crowd.add_rules()) {
          usleep(200000);
          long with_rules = rss_kib(bus.pid);
          if (before > 0 && with_clients > 0 && with_rules > 0) {
            per_client_kib = static_cast<double>(with_clients - before) / o.memory_clients;
            per_rule_bytes =
                static_cast<double>(with_rules - with_clients) * 1024 / (o.memory_clients * o.rules_per_client);
          }
          printf("  %ld KiB with %d clients, %ld KiB with %d more, %ld KiB after their %d rules\n", before,
                 o.small_clients, with_clients, o.memory_clients, with_rules, o.memory_clients * o.rules_per_client);
        }
      }
    }
  }
  stop_child(bus.pid);
  note_failures({per_client_kib, per_rule_bytes});
  printf("  %s KiB per idle client, %s bytes per match rule\n", fmt(per_client_kib).c_str(),
         fmt(per_rule_bytes, "%.0f").c_str());
  check("daemon memory per idle client", per_client_kib, true, 8.0, " KiB");
  check("daemon memory per match rule", per_rule_bytes, true, 1024, " B");
  fflush(stdout);
}

// Routing with many clients on a fresh daemon: idle clients whose match
// rules do not select the probe signal, which one listener's rule does;
// the same with few clients first.
void measure_crowd(const Options &o, Setup *s) {
  printf("\nMany clients: %d and %d idle clients with %d match rules each, median of %d runs\n", o.small_clients,
         o.clients, o.rules_per_client, o.reps);
  Daemon bus;
  std::vector<pid_t> pids;
  KestConnection *sender = nullptr;
  double probe_small = NAN, probe_large = NAN, call_small = NAN, call_large = NAN;
  double cpu_probe_small = NAN, cpu_probe_large = NAN, cpu_call_small = NAN, cpu_call_large = NAN;
  auto measure = [&](double *probe, double *call, double *cpu_probe, double *cpu_call) {
    int64_t n = scaled(o, 20000);
    int64_t calls = scaled(o, 2000);
    DaemonCpu probe_cpu{bus.pid}, call_cpu{bus.pid};
    auto m = interleaved_medians(
        o.reps,
        {on_daemon(&probe_cpu, n, [&] { return kest_broadcast(sender, kProbeInterface, 64, n, 1); }),
         on_daemon(&call_cpu, calls, [&] { return kest_round_trips(sender, kServiceName, 64, calls); })},
        {"probe signal", "round trip"});
    *probe = m[0];
    *call = m[1];
    *cpu_probe = probe_cpu.median_seconds();
    *cpu_call = call_cpu.median_seconds();
  };
  do {
    if (!start_daemon(s->dir, "many-clients-bus", o.clients, &bus))
      break;
    std::string problem;
    sender = open_bus(bus.address, &problem);
    if (sender == nullptr) {
      fail("cannot connect to the crowd bus: " + problem);
      break;
    }
    pid_t pid;
    std::string line;
    std::string address = bus.address;
    bool ok = start_reporting_child([&](int fd) { return run_bus_service(address, fd); }, &pid, &line);
    pids.push_back(pid);
    if (!ok) {
      fail("the bus service did not start: " + line);
      break;
    }
    std::string rule = std::string("type='signal',interface='") + kProbeInterface + "'";
    if (!start_listeners(bus.address, 1, rule, kest_bus_get_unique_name(sender), &pids))
      break;
    Crowd crowd;
    if (!crowd.start(address, o.rules_per_client) || !crowd.grow(o.small_clients) || !crowd.add_rules())
      break;
    measure(&probe_small, &call_small, &cpu_probe_small, &cpu_call_small);
    if (!crowd.grow(o.clients) || !crowd.add_rules())
      break;
    measure(&probe_large, &call_large, &cpu_probe_large, &cpu_call_large);
  } while (false);
  close_connection(sender);
  for (pid_t pid : std::vector<pid_t>(pids.rbegin(), pids.rend()))
    stop_child(pid);
  stop_child(bus.pid);
  note_failures({probe_small, probe_large, call_small, call_large});

  printf("  %-10s %20s %18s %20s %18s\n", "clients", "us per probe signal", "us per round trip", "daemon CPU per probe",
         "daemon CPU per call");
  printf("  %-10d %20s %18s %20s %18s\n", o.small_clients, fmt(probe_small * 1e6).c_str(),
         fmt(call_small * 1e6).c_str(), fmt(cpu_probe_small * 1e6).c_str(), fmt(cpu_call_small * 1e6).c_str());
  printf("  %-10d %20s %18s %20s %18s\n", o.clients, fmt(probe_large * 1e6).c_str(), fmt(call_large * 1e6).c_str(),
         fmt(cpu_probe_large * 1e6).c_str(), fmt(cpu_call_large * 1e6).c_str());
  std::string many = std::to_string(o.clients) + " / " + std::to_string(o.small_clients) + " clients";
  // Both messages are of a type and interface that few rules name: the
  // pipelined signals show the routing work, the round trip also the
  // daemon's wake-up for one message.
  check("routing a probe signal, " + many, ratio(probe_large, probe_small), true, 1.1);
  check("routing a call (round trip 64 B), " + many, ratio(call_large, call_small), true, 1.1);
  notes.push_back({"daemon CPU per probe signal, " + many, ratio(cpu_probe_large, cpu_probe_small)});
  notes.push_back({"daemon CPU per call, " + many, ratio(cpu_call_large, cpu_call_small)});
  fflush(stdout);
}

// Seconds per connection opened (connect, authenticate, Hello) and
// closed again: each makes the bus broadcast the name's arrival and its
// going.
double kest_connects(const std::string &address, int64_t count) {
  auto start = Clock::now();
  for (int64_t i = 0; i < count; i++) {
    KestConnection *connection = open_bus(address, nullptr);
    if (connection == nullptr)
      return -1;
    close_connection(connection);
  }
  return seconds_since(start) / static_cast<double>(count);
}

// Rules at scale on a fresh daemon: `rule_clients` idle clients; first 10
// rules among them, then 10 path-only rules each, then 10 member-only and
// 10 sender-only rules each on top.  Routing a probe signal that one
// listener's rule selects, and connecting a client (whose name's arrival
// and going the bus broadcasts), against the 10-rule figures.
void measure_rules(const Options &o, Setup *s) {
  printf("\nRules at scale: %d idle clients; 10 rules, then 10 path-only, member-only and sender-only rules each on "
         "top, median of %d runs\n",
         o.rule_clients, o.reps);
  Daemon bus;
  std::vector<pid_t> pids;
  KestConnection *sender = nullptr;
  struct Row {
    std::string what;
    double probe = NAN, connect = NAN, cpu_probe = NAN, cpu_connect = NAN;
  };
  std::vector<Row> rows;
  auto measure = [&](const std::string &what) {
    int64_t n = scaled(o, 20000);
    int64_t connects = scaled(o, 1000);
    DaemonCpu probe_cpu{bus.pid}, connect_cpu{bus.pid};
    std::string address = bus.address;
    auto m = interleaved_medians(
        o.reps,
        {on_daemon(&probe_cpu, n, [&] { return kest_broadcast(sender, kProbeInterface, 64, n, 1); }),
         on_daemon(&connect_cpu, connects, [&] { return kest_connects(address, connects); })},
        {"probe signal", "connect"});
    note_failures(m);
    rows.push_back({what, m[0], m[1], probe_cpu.median_seconds(), connect_cpu.median_seconds()});
  };
  do {
    if (!start_daemon(s->dir, "rules-bus", o.rule_clients, &bus))
      break;
    std::string problem;
    sender = open_bus(bus.address, &problem);
    if (sender == nullptr) {
      fail("cannot connect to the rules bus: " + problem);
      break;
    }
    std::string rule = std::string("type='signal',interface='") + kProbeInterface + "'";
    if (!start_listeners(bus.address, 1, rule, kest_bus_get_unique_name(sender), &pids))
      break;
    Crowd crowd;
    if (!crowd.start(bus.address, 0) || !crowd.grow(o.rule_clients) || !crowd.add_single_rules("path", 10, 1))
      break;
    measure("10 rules");
    int total = 10;
    bool ok = true;
    for (const char *kind : {"path", "member", "sender"}) {
      if (!(ok = crowd.add_single_rules(kind, o.rule_clients, 10)))
        break;
      total += 10 * o.rule_clients;
      measure(std::to_string(total) + " rules (+" + kind + "-only)");
    }
    if (!ok)
      break;
  } while (false);
  close_connection(sender);
  for (pid_t pid : std::vector<pid_t>(pids.rbegin(), pids.rend()))
    stop_child(pid);
  stop_child(bus.pid);

  printf("  %-32s %20s %16s %20s %20s\n", "rules", "us per probe signal", "us per connect", "daemon CPU per probe",
         "daemon CPU/connect");
  for (const Row &r : rows)
    printf("  %-32s %20s %16s %20s %20s\n", r.what.c_str(), fmt(r.probe * 1e6).c_str(), fmt(r.connect * 1e6).c_str(),
           fmt(r.cpu_probe * 1e6).c_str(), fmt(r.cpu_connect * 1e6).c_str());
  const char *kinds[] = {"path", "member", "sender"};
  for (size_t i = 1; i < 4; i++) {
    double probe = NAN, connect = NAN, cpu_probe = NAN, cpu_connect = NAN;
    if (i < rows.size() && !rows.empty()) {
      probe = ratio(rows[i].probe, rows[0].probe);
      connect = ratio(rows[i].connect, rows[0].connect);
      cpu_probe = ratio(rows[i].cpu_probe, rows[0].cpu_probe);
      cpu_connect = ratio(rows[i].cpu_connect, rows[0].cpu_connect);
    }
    if (i >= rows.size())
      something_failed = true;
    std::string what = std::string("+") + kinds[i - 1] + "-only rules / 10 rules";
    check("routing a probe signal, " + what, probe, true, 1.5);
    check("connecting a client, " + what, connect, true, 1.5);
    notes.push_back({"daemon CPU per probe, " + what, cpu_probe});
    notes.push_back({"daemon CPU per connect, " + what, cpu_connect});
  }
  fflush(stdout);
}

void print_table() {
  printf("\nTargets\n");
  printf("  %-52s %10s %12s  %s\n", "measure", "value", "target", "result");
  int missed = 0;
  for (const Check &c : checks) {
    bool measured = !std::isnan(c.value);
    bool pass = measured && (c.at_most ? c.value <= c.limit : c.value >= c.limit);
    if (!pass)
      missed++;
    std::string target = std::string(c.at_most ? "<= " : ">= ") + fmt(c.limit) + c.unit;
    printf("  %-52s %10s %12s  %s\n", c.what.c_str(), (fmt(c.value) + c.unit).c_str(), target.c_str(),
           !measured ? "FAILED"
           : pass    ? "PASS"
                     : "MISS");
  }
  for (const auto &[what, value] : notes)
    printf("  %-52s %10s %12s  %s\n", what.c_str(), fmt(value).c_str(), "-", "");
  printf("  %zu targets: %zu PASS, %d MISS or not measured\n", checks.size(), checks.size() - missed, missed);
}

void raise_file_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_options(argc, argv, &o))
    return 2;
  signal(SIGPIPE, SIG_IGN);
  raise_file_limit();
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  // The crowd process holds one descriptor per client.
  int most_clients = std::max({o.clients, o.small_clients + o.memory_clients, o.rule_clients});
  if (files.rlim_cur < static_cast<rlim_t>(most_clients + 256)) {
    fprintf(stderr, "kest-bus-compare-bench: the open-file limit (%lu) is too low for %d clients\n",
            static_cast<unsigned long>(files.rlim_cur), most_clients);
    return 2;
  }

  verbose = o.verbose;
  std::string load = read_file("/proc/loadavg");
  printf("kest-bus-compare-bench: %d runs per measurement%s; daemon %s\n", o.reps, o.quick ? " (quick)" : "",
         KEST_DAEMON_PATH);
  printf("%ld processors online, load average %s", sysconf(_SC_NPROCESSORS_ONLN),
         load.empty() ? "unknown\n" : load.c_str());
  fflush(stdout);
  Setup s;
  bool ok = set_up(&s);
  if (ok) {
    if (wanted(o, "round-trip"))
      measure_round_trips(o, &s);
    if (wanted(o, "signals"))
      measure_one_way(o, &s);
    if (wanted(o, "fan-out"))
      measure_fan_out(o, &s);
    if (wanted(o, "concurrency"))
      measure_concurrency(o, &s);
    if (wanted(o, "clients"))
      measure_crowd(o, &s);
    if (wanted(o, "rules"))
      measure_rules(o, &s);
    if (wanted(o, "memory"))
      measure_memory(o, &s);
  }
  close_connection(s.bus_client);
  close_connection(s.p2p);
  delete s.raw;
  delete s.relay;
  stop_all_children();
  if (!s.dir.empty() && (!ok || something_failed)) {
    fprintf(stderr, "kest-bus-compare-bench: the daemons' logs are kept in %s\n", s.dir.c_str());
  } else if (!s.dir.empty()) {
    for (const char *name : {"relay", "p2p", "bus", "bus.conf", "bus.log", "many-clients-bus", "many-clients-bus.conf",
                             "many-clients-bus.log", "memory-bus", "memory-bus.conf", "memory-bus.log", "rules-bus",
                             "rules-bus.conf", "rules-bus.log"})
      unlink((s.dir + "/" + name).c_str());
    rmdir(s.dir.c_str());
  }
  if (!ok)
    return 1;
  print_table();
  std::string load_after = read_file("/proc/loadavg");
  printf("load average at the end %s", load_after.empty() ? "unknown\n" : load_after.c_str());
  if (something_failed) {
    fprintf(stderr, "kest-bus-compare-bench: some measurements failed\n");
    return 1;
  }
  return 0;
}
