/*
 * Plays the client side of a bus connection by hand. A test connects a socket, runs
 * authenticate_raw on it, and then sends wire_bytes or hello_bytes output through write_all.
 * wait_closed afterwards tells whether the daemon dropped the connection. Nothing here keeps state
 * between calls: the descriptor is the only link, and the caller closes it.
 */
#include "tests/support/raw-client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "kest/kest-bus.h"
#include "kest/kest-memory.h"
#include "kest/kest-protocol.h"
#include "tests/support/bus-client.h"
#include "tests/support/daemon-process.h"
#include "tests/support/hex-text.h"

namespace kest_test {

long monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

std::string limit_element(const char *name, long value) {
  return "  <limit name=\"" + std::string(name) + "\">" + std::to_string(value) + "</limit>\n";
}

std::string socket_path_of(const std::string &address) {
  const std::string prefix = "unix:path=";
  if (address.compare(0, prefix.size(), prefix) != 0)
    return "";
  // For "unix:path=/tmp/s,guid=1" the comma is at 16, so 16 - 10 keeps the 6 characters "/tmp/s".
  // Without a comma, npos minus 10 is still huge and substr stops at the end.
  return address.substr(prefix.size(), address.find(',') - prefix.size());
}

int connect_raw(const std::string &path, int send_timeout_ms) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  // 20500 ms becomes 20 s and 500000 us; the microseconds field must stay below one second.
  timeval limit = {send_timeout_ms / 1000, (send_timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_tcp_raw(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the test
    // process.
    ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::string &bytes) { return write_all(fd, bytes.data(), bytes.size()); }

std::string external_auth_request() {
  // The NUL is built separately because a string literal starting with it would convert to an
  // empty string.
  return std::string(1, '\0') + "AUTH EXTERNAL " + hex_of(std::to_string(getuid())) + "\r\n";
}

bool authenticate_raw(int fd, int timeout_ms) {
  std::string line;
  // The && chain keeps the order: BEGIN goes out only after a line starting with "OK " has
  // arrived.
  return write_all(fd, external_auth_request()) && read_line(fd, &line, timeout_ms) && line.rfind("OK ", 0) == 0 &&
         write_all(fd, "BEGIN\r\n");
}

bool wait_closed(int fd, int timeout_ms) {
  long deadline = monotonic_ms() + timeout_ms;
  char buf[4096];
  for (;;) {
    // Recomputed on each pass, so a peer that keeps sending data cannot push the deadline back.
    long left = deadline - monotonic_ms();
    if (left <= 0)
      return false;
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r <= 0)
      continue;
    ssize_t n = read(fd, buf, sizeof buf);
    // End of file or a hard error such as ECONNRESET counts as closed; received data, EINTR and
    // EAGAIN go round again.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
      return true;
  }
}

std::string wire_bytes(KestMessage *message, uint32_t serial) {
  kest_message_set_serial(message, serial);
  char *data = nullptr;
  int len = 0;
  if (!kest_message_marshal(message, &data, &len))
    return "";
  std::string bytes(data, static_cast<size_t>(len));
  kest_free(data);
  return bytes;
}

std::string hello_bytes(uint32_t serial) {
  MessagePtr hello(kest_message_new_method_call(KEST_SERVICE_KEST, KEST_PATH_KEST, KEST_INTERFACE_KEST, "Hello"));
  return wire_bytes(hello.get(), serial);
}

}  // namespace kest_test
