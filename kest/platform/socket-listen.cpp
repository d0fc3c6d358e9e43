// Listening sockets: local, TCP (resolving, then binding each address)
// and those handed over by the service manager.
#include "kest/platform/socket-listen.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef KEST_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "kest/foundation/diagnostics.h"
#include "kest/foundation/scope.h"
#include "kest/platform/fd-io.h"
#include "kest/kest-memory.h"
#include "kest/platform/sockets.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-errors.h"

namespace {

void close_quietly(int fd) { _kest_close(fd, nullptr); }

void close_all(int *fds, int n_fds) {
  for (int i = 0; i < n_fds; i++)
    close_quietly(fds[i]);
}

const char *shown(const char *text) { return text != nullptr ? text : "*"; }

enum class SocketFile { LISTENED_ON, STALE, UNDECIDED };

// What a connect to the socket file at path says about it.  Only a refused
// connection proves that nobody listens; a listener whose backlog is full
// makes the non-blocking connect answer "try again", which counts as
// listened on.  Anything else (no permission, no descriptor to probe
// with) decides nothing.
SocketFile probe_socket_file(const char *path) {
  int fd;
  if (!_kest_open_socket(&fd, AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, nullptr))
    return SocketFile::UNDECIDED;

  struct sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path, strlen(path));

  int result;
  do {
    result = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
  } while (result < 0 && errno == EINTR);
  int saved = errno;
  close_quietly(fd);

  if (result == 0)
    return SocketFile::LISTENED_ON;
  switch (saved) {
    case EAGAIN:
    case EINPROGRESS:
      return SocketFile::LISTENED_ON;
    case ECONNREFUSED:
      return SocketFile::STALE;
    default:
      return SocketFile::UNDECIDED;
  }
}

}  // namespace

int _kest_listen_unix_socket(const char *path, bool abstract, KestError *error) {
  int listen_fd;
  if (!_kest_open_unix_socket(&listen_fd, error))
    return -1;

  if (abstract) {
    close_quietly(listen_fd);
    kest_set_error(error, KEST_ERROR_NOT_SUPPORTED,
                   "Operating system does not support abstract socket namespace\n");
    return -1;
  }

  // The length is checked before anything at the path is touched, so that
  // a refused name never costs an existing socket file.
  size_t path_len = strlen(path);
  if (path_len > static_cast<size_t>(KEST_MAX_UNIX_PATH_LENGTH)) {
    close_quietly(listen_fd);
    kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "Socket name too long\n");
    return -1;
  }

  // A socket left behind by an earlier run would make the bind fail; one
  // that a running server still listens on is that server's and stays.
  // The path itself is looked at, not what a symbolic link there points to.
  struct stat sb;
  if (lstat(path, &sb) == 0 && S_ISSOCK(sb.st_mode)) {
    switch (probe_socket_file(path)) {
      case SocketFile::LISTENED_ON:
        close_quietly(listen_fd);
        kest_set_error(error, KEST_ERROR_ADDRESS_IN_USE,
                       "Address already in use: a server is listening on socket \"%s\"", path);
        return -1;
      case SocketFile::STALE:
        unlink(path);
        break;
      case SocketFile::UNDECIDED:
        // Left alone: the bind below then reports the path as taken.
        break;
    }
  }

  int reuse = 1;
  if (setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0)
    _kest_warn("Failed to set socket option\"%s\": %s", path, _kest_strerror(errno));

  struct sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path, path_len);

  if (bind(listen_fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) < 0) {
    int saved = errno;
    close_quietly(listen_fd);
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to bind socket \"%s\": %s", path,
                   _kest_strerror(saved));
    return -1;
  }

  if (listen(listen_fd, KEST_LISTEN_BACKLOG) < 0) {
    int saved = errno;
    close_quietly(listen_fd);
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to listen on socket \"%s\": %s",
                   path, _kest_strerror(saved));
    return -1;
  }

  if (!_kest_set_fd_nonblocking(listen_fd, error)) {
    close_quietly(listen_fd);
    return -1;
  }

  // Who may connect is decided by the authentication that follows, not by
  // the file's mode.
  if (chmod(path, 0777) < 0)
    _kest_warn("Could not set mode 0777 on socket %s\n", path);

  return listen_fd;
}

namespace {

// The lookup hints of a listening TCP socket of `family` (null: any);
// false with `error` set for an unknown family.
bool tcp_listen_hints(const char *family, struct addrinfo *hints, KestError *error) {
  memset(hints, 0, sizeof(*hints));
  if (family == nullptr)
    hints->ai_family = AF_UNSPEC;
  else if (strcmp(family, "ipv4") == 0)
    hints->ai_family = AF_INET;
  else if (strcmp(family, "ipv6") == 0)
    hints->ai_family = AF_INET6;
  else {
    kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "Unknown address family %s", family);
    return false;
  }
  hints->ai_socktype = SOCK_STREAM;
  hints->ai_protocol = IPPROTO_TCP;
  hints->ai_flags = AI_ADDRCONFIG | AI_PASSIVE;
  return true;
}

// Resolving: the addresses to listen on for host and port.
bool resolve_listen_addresses(const char *host, const char *port, const struct addrinfo *hints,
                              struct addrinfo **results, KestError *error) {
  errno = 0;
  int res = _kest_resolve(host, port, hints, results);
  if (res == 0)
    return true;
  int saved = errno;
  kest_set_error(error, _kest_error_from_errno(saved), "Failed to lookup host/port: \"%s:%s\": %s (%d)",
                 shown(host), shown(port), gai_strerror(res), res);
  return false;
}

enum class BindResult { kListening, kInUse, kFailed };

// Binding: a socket for one resolved address, bound and listening.  An
// address already in use (possibly by an earlier descriptor of ours) is
// kInUse, without an error.
BindResult bind_listening_socket(const struct addrinfo *ai, const char *host, const char *port, int *fd_p,
                                 KestError *error) {
  int fd;
  if (!_kest_open_socket(&fd, ai->ai_family, ai->ai_socktype, ai->ai_protocol, error))
    return BindResult::kFailed;

  int reuse = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0)
    _kest_warn("Failed to set socket option \"%s:%s\": %s", shown(host), shown(port), _kest_strerror(errno));

  if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
    int saved = errno;
    close_quietly(fd);
    if (saved == EADDRINUSE)
      return BindResult::kInUse;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to bind socket \"%s:%s\": %s", shown(host),
                   shown(port), _kest_strerror(saved));
    return BindResult::kFailed;
  }

  if (listen(fd, KEST_LISTEN_BACKLOG) < 0) {
    int saved = errno;
    close_quietly(fd);
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to listen on socket \"%s:%s\": %s",
                   shown(host), shown(port), _kest_strerror(saved));
    return BindResult::kFailed;
  }
  *fd_p = fd;
  return BindResult::kListening;
}

// The port the system chose for a socket bound to port 0, as text.
bool get_chosen_port(int fd, const char *host, const char *port, char *chosen, size_t chosen_size,
                     KestError *error) {
  struct sockaddr_storage bound;
  socklen_t bound_len = sizeof(bound);
  int gres;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &bound_len) < 0) {
    gres = EAI_SYSTEM;
  } else {
    gres = getnameinfo(reinterpret_cast<struct sockaddr *>(&bound), bound_len, nullptr, 0, chosen,
                       static_cast<socklen_t>(chosen_size), NI_NUMERICHOST | NI_NUMERICSERV);
  }
  if (gres == 0)
    return true;
  char code[16];
  snprintf(code, sizeof(code), "%d", gres);
  kest_set_error(error, _kest_error_from_errno(errno), "Failed to resolve port \"%s:%s\": %s (%s)", shown(host),
                 shown(port), gai_strerror(gres), code);
  return false;
}

}  // namespace

int _kest_listen_tcp_socket(const char *host, const char *port, const char *family,
                            KestString *retport, int **fds_p, KestError *error) {
  *fds_p = nullptr;
  struct addrinfo hints;
  if (!tcp_listen_hints(family, &hints, error))
    return -1;

  const int32_t retport_start = _kest_string_get_length(retport);
  bool port_stored = false;
  // After the first bind to a free port, this becomes that port's number
  // (the text stored in retport) and every address is bound to it.
  const char *requested_port = port;
  char chosen_port[NI_MAXSERV];

  int *fds = nullptr;
  int n_fds = 0;
  struct addrinfo *results = nullptr;
  Defer undo([&] {
    if (results != nullptr)
      _kest_resolve_release(results);
    close_all(fds, n_fds);
    kest_free(fds);
    _kest_string_set_length(retport, retport_start);
  });

  // One pass over the resolved addresses; a second one, once a free port
  // was chosen, gives every address that port (the one already bound is
  // then in use and skipped).
  bool lookup_again = true;
  while (lookup_again) {
    lookup_again = false;
    if (!resolve_listen_addresses(host, requested_port, &hints, &results, error))
      return -1;
    for (struct addrinfo *ai = results; ai != nullptr; ai = ai->ai_next) {
      int fd;
      BindResult bound = bind_listening_socket(ai, host, requested_port, &fd, error);
      if (bound == BindResult::kInUse)
        continue;
      if (bound == BindResult::kFailed)
        return -1;

      int *grown = static_cast<int *>(kest_realloc(fds, sizeof(int) * static_cast<size_t>(n_fds + 1)));
      if (grown == nullptr) {
        close_quietly(fd);
        kest_set_error(error, KEST_ERROR_NO_MEMORY, "Failed to allocate file handle array: %s",
                       _kest_strerror(ENOMEM));
        return -1;
      }
      fds = grown;
      fds[n_fds++] = fd;

      if (port_stored)
        continue;
      if (requested_port == nullptr || strcmp(requested_port, "0") == 0) {
        if (!get_chosen_port(fd, host, requested_port, chosen_port, sizeof(chosen_port), error))
          return -1;
        if (!_kest_string_append(retport, chosen_port)) {
          kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
          return -1;
        }
        port_stored = true;
        requested_port = chosen_port;
        _kest_resolve_release(results);
        results = nullptr;
        lookup_again = true;
        break;
      }
      if (!_kest_string_append(retport, requested_port)) {
        kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
        return -1;
      }
      port_stored = true;
    }
  }
  _kest_resolve_release(results);
  results = nullptr;

  if (n_fds == 0) {
    kest_set_error(error, _kest_error_from_errno(EADDRINUSE), "Failed to bind socket \"%s:%s\": %s",
                   shown(host), shown(requested_port), _kest_strerror(EADDRINUSE));
    return -1;
  }

  for (int i = 0; i < n_fds; i++) {
    if (!_kest_set_fd_nonblocking(fds[i], error))
      return -1;
  }

  undo.dismiss();
  *fds_p = fds;
  return n_fds;
}

int _kest_listen_systemd_sockets(int **fds, KestError *error) {
  *fds = nullptr;
#ifdef KEST_HAVE_LIBSYSTEMD
  // The environment that announced the sockets is cleared, so that no
  // child of this process takes them for its own.
  int n = sd_listen_fds(1);
  if (n < 0) {
    kest_set_error(error, _kest_error_from_errno(-n), "Failed to acquire systemd socket: %s",
                   _kest_strerror(-n));
    return -1;
  }
  if (n == 0) {
    kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "No socket received.");
    return -1;
  }

  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; fd++) {
    int r = sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1);
    if (r < 0) {
      kest_set_error(error, _kest_error_from_errno(-r), "Failed to verify systemd socket type: %s",
                     _kest_strerror(-r));
      goto close_passed;
    }
    if (r == 0) {
      kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "Passed socket has wrong type.");
      goto close_passed;
    }
  }

  *fds = static_cast<int *>(kest_malloc(sizeof(int) * static_cast<size_t>(n)));
  if (*fds == nullptr) {
    kest_set_error(error, KEST_ERROR_NO_MEMORY, "Failed to allocate file handle array.");
    goto close_passed;
  }
  for (int i = 0; i < n; i++) {
    int fd = SD_LISTEN_FDS_START + i;
    if (!_kest_set_fd_nonblocking(fd, error)) {
      kest_free(*fds);
      *fds = nullptr;
      goto close_passed;
    }
    (*fds)[i] = fd;
  }
  return n;

close_passed:
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; fd++)
    close_quietly(fd);
  return -1;
#else
  kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "No socket received.");
  return -1;
#endif
}
