// Connecting sockets: local (path or abstract) and TCP, with the nonce
// written for nonce-tcp; apart from listening, which servers need.
#include "kest/platform/socket-connect.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include "kest/platform/fd-io.h"
#include "kest/platform/nonce.h"
#include "kest/platform/sockets.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-errors.h"

namespace {

void close_quietly(int fd) { _kest_close(fd, nullptr); }

// Parses the "family" key of an address; false with the error set for an
// unknown value.
bool family_from_text(const char *family, int *af, KestError *error) {
  if (family == nullptr)
    *af = AF_UNSPEC;
  else if (strcmp(family, "ipv4") == 0)
    *af = AF_INET;
  else if (strcmp(family, "ipv6") == 0)
    *af = AF_INET6;
  else {
    kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "Unknown address family %s", family);
    return false;
  }
  return true;
}

const char *shown(const char *text) { return text != nullptr ? text : "*"; }

}  // namespace

int _kest_connect_unix_socket(const char *path, bool abstract, KestError *error) {
  int fd;
  if (!_kest_open_unix_socket(&fd, error))
    return -1;

  if (abstract) {
    close_quietly(fd);
    kest_set_error(error, KEST_ERROR_NOT_SUPPORTED,
                   "Operating system does not support abstract socket namespace\n");
    return -1;
  }

  size_t path_len = strlen(path);
  if (path_len > static_cast<size_t>(KEST_MAX_UNIX_PATH_LENGTH)) {
    close_quietly(fd);
    kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "Socket name too long\n");
    return -1;
  }

  struct sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path, path_len);

  // Not retried when interrupted: the connection then goes on by itself,
  // and a second connect would only report that.
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) < 0) {
    int saved = errno;
    close_quietly(fd);
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to connect to socket %s: %s", path,
                   _kest_strerror(saved));
    return -1;
  }

  if (!_kest_set_fd_nonblocking(fd, error)) {
    close_quietly(fd);
    return -1;
  }
  return fd;
}

int _kest_connect_tcp_socket(const char *host, const char *port, const char *family,
                             KestError *error) {
  return _kest_connect_tcp_socket_with_nonce(host, port, family, nullptr, error);
}

int _kest_connect_tcp_socket_with_nonce(const char *host, const char *port, const char *family,
                                        const char *noncefile, KestError *error) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  if (!family_from_text(family, &hints.ai_family, error))
    return -1;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;

  struct addrinfo *results = nullptr;
  errno = 0;
  int res = _kest_resolve(host, port, &hints, &results);
  if (res != 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved),
                   "Failed to lookup host/port: \"%s:%s\": %s (%d)", shown(host), shown(port),
                   gai_strerror(res), res);
    return -1;
  }

  int fd = -1;
  int saved_errno = 0;
  for (struct addrinfo *ai = results; ai != nullptr; ai = ai->ai_next) {
    if (!_kest_open_socket(&fd, ai->ai_family, ai->ai_socktype, ai->ai_protocol, error)) {
      _kest_resolve_release(results);
      return -1;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
      break;
    saved_errno = errno;
    close_quietly(fd);
    fd = -1;
  }
  _kest_resolve_release(results);

  if (fd < 0) {
    kest_set_error(error, _kest_error_from_errno(saved_errno),
                   "Failed to connect to socket \"%s:%s\" %s", shown(host), shown(port),
                   _kest_strerror(saved_errno));
    return -1;
  }

  if (noncefile != nullptr) {
    KestString noncefile_str;
    _kest_string_init_const(&noncefile_str, noncefile);
    if (!_kest_send_nonce(fd, &noncefile_str, error)) {
      close_quietly(fd);
      return -1;
    }
  }

  if (!_kest_set_fd_nonblocking(fd, error)) {
    close_quietly(fd);
    return -1;
  }
  return fd;
}

namespace {

// Between fork and exec only async-signal-safe calls are made.
[[noreturn]] void exec_child(int child_fd, const char *path, char *const argv[]) {
  if (dup2(child_fd, STDIN_FILENO) < 0 || dup2(child_fd, STDOUT_FILENO) < 0)
    _exit(1);
  if (child_fd != STDIN_FILENO && child_fd != STDOUT_FILENO)
    close(child_fd);
  // dup2 onto itself keeps close-on-exec; both ends must survive exec.
  fcntl(STDIN_FILENO, F_SETFD, 0);
  fcntl(STDOUT_FILENO, F_SETFD, 0);
  _kest_close_all();

  execvp(path, argv);

  int saved = errno;
  char message[1024];
  int n = snprintf(message, sizeof(message), "Failed to execute process %s: %s\n", path,
                   strerror(saved));
  if (n > 0) {
    size_t len = static_cast<size_t>(n) < sizeof(message) ? static_cast<size_t>(n)
                                                          : sizeof(message) - 1;
    ssize_t ignored = write(STDERR_FILENO, message, len);
    (void)ignored;
  }
  _exit(1);
}

}  // namespace

int _kest_connect_exec(const char *path, char *const argv[], KestError *error) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to create socket pair: %s",
                   _kest_strerror(saved));
    return -1;
  }
  _kest_fd_set_close_on_exec(fds[0]);
  _kest_fd_set_close_on_exec(fds[1]);

  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    close_quietly(fds[0]);
    close_quietly(fds[1]);
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to fork() to call %s: %s", path,
                   _kest_strerror(saved));
    return -1;
  }

  if (pid == 0) {
    close(fds[0]);
    exec_child(fds[1], path, argv);
  }

  close_quietly(fds[1]);
  if (!_kest_set_fd_nonblocking(fds[0], error)) {
    close_quietly(fds[0]);
    return -1;
  }
  return fds[0];
}
