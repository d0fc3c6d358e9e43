// Sockets: opening, descriptor passing, the credentials byte, addresses;
// the common ground of connecting and listening.
#include "kest/platform/sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "kest/platform/credentials.h"
#include "kest/foundation/diagnostics.h"
#include "kest/platform/fd-io.h"
#include "kest/kest-memory.h"
#include "kest/platform/peer-credentials.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-errors.h"

bool _kest_open_socket(int *fd, int domain, int type, int protocol, KestError *error) {
  // Marked close-on-exec as it is created, so that no child started by
  // another thread in between can inherit it.
  *fd = socket(domain, type | SOCK_CLOEXEC, protocol);
  if (*fd < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to open socket: %s",
                   _kest_strerror(saved));
    errno = saved;
    return false;
  }
  _kest_fd_set_close_on_exec(*fd);
  return true;
}

bool _kest_open_unix_socket(int *fd, KestError *error) {
  return _kest_open_socket(fd, AF_UNIX, SOCK_STREAM, 0, error);
}

bool _kest_close_socket(int fd, KestError *error) { return _kest_close(fd, error); }

int _kest_read_socket(int fd, KestString *buffer, int count) {
  return _kest_read(fd, buffer, count);
}

int _kest_write_socket(int fd, const KestString *buffer, int start, int len) {
  return _kest_write(fd, buffer, start, len);
}

int _kest_write_socket_two(int fd, const KestString *buffer1, int start1, int len1,
                           const KestString *buffer2, int start2, int len2) {
  return _kest_write_two(fd, buffer1, start1, len1, buffer2, start2, len2);
}

namespace {

// Closes the descriptors carried by every rights message of msg.
void close_received_fds(struct msghdr *msg) {
  for (struct cmsghdr *cm = CMSG_FIRSTHDR(msg); cm != nullptr; cm = CMSG_NXTHDR(msg, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
      continue;
    size_t payload = cm->cmsg_len - CMSG_LEN(0);
    size_t n = payload / sizeof(int);
    for (size_t i = 0; i < n; i++) {
      int received;
      memcpy(&received, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
      close(received);
    }
  }
}

}  // namespace

int _kest_read_socket_with_unix_fds(int fd, KestString *buffer, int count, int *fds, int *n_fds) {
  int room = *n_fds > 0 ? *n_fds : 0;
  *n_fds = 0;

  int32_t start = _kest_string_get_length(buffer);
  if (!_kest_string_lengthen(buffer, count)) {
    errno = ENOMEM;
    return -1;
  }

  // The kernel fills in what it delivers, so the control area needs no
  // clearing; the usual sizes fit on the stack.
  constexpr int kStackControlFds = 1024;
  union {
    struct cmsghdr align;
    unsigned char bytes[CMSG_SPACE(sizeof(int) * kStackControlFds)];
  } stack_control;
  size_t control_len = room > 0 ? CMSG_SPACE(sizeof(int) * static_cast<size_t>(room)) : 0;
  void *control = nullptr;
  void *heap_control = nullptr;
  if (control_len > 0 && control_len <= sizeof(stack_control)) {
    control = &stack_control;
  } else if (control_len > 0) {
    control = heap_control = kest_malloc(control_len);
    if (control == nullptr) {
      _kest_string_set_length(buffer, start);
      errno = ENOMEM;
      return -1;
    }
  }

  struct iovec iov;
  iov.iov_base = _kest_string_get_data_len(buffer, start, count);
  iov.iov_len = static_cast<size_t>(count);

  struct msghdr msg;
  ssize_t bytes_read;
  for (;;) {
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = control_len;
    bytes_read = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (bytes_read < 0 && errno == EINTR)
      continue;
    break;
  }

  if (bytes_read < 0) {
    int saved = errno;
    kest_free(heap_control);
    _kest_string_set_length(buffer, start);
    errno = saved;
    return -1;
  }

  // The control area is padded, so it may hold one descriptor more than
  // was asked for: that counts as cut short too.
  size_t n_received = 0;
  for (struct cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
      n_received += (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
  }
  if ((msg.msg_flags & MSG_CTRUNC) || n_received > static_cast<size_t>(room)) {
    // The sender attached more descriptors than there was room for.  The
    // ones that did arrive are already ours: close them rather than leak
    // them.
    close_received_fds(&msg);
    kest_free(heap_control);
    _kest_string_set_length(buffer, start);
    errno = ENOSPC;
    return -1;
  }

  bool taken = false;
  for (struct cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
      continue;
    size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    if (taken) {
      // Only the first rights message counts; nothing else may keep these.
      for (size_t i = 0; i < n; i++) {
        int extra;
        memcpy(&extra, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
        close(extra);
      }
      continue;
    }
    memcpy(fds, CMSG_DATA(cm), n * sizeof(int));
    *n_fds = static_cast<int>(n);
    for (size_t i = 0; i < n; i++)
      _kest_fd_set_close_on_exec(fds[i]);
    taken = true;
  }

  kest_free(heap_control);
  _kest_string_set_length(buffer, start + static_cast<int32_t>(bytes_read));
  return static_cast<int>(bytes_read);
}

int _kest_write_socket_with_unix_fds(int fd, const KestString *buffer, int start, int len,
                                     const int *fds, int n_fds) {
  return _kest_write_socket_with_unix_fds_two(fd, buffer, start, len, nullptr, 0, 0, fds, n_fds);
}

int _kest_write_socket_with_unix_fds_two(int fd, const KestString *buffer1, int start1, int len1,
                                         const KestString *buffer2, int start2, int len2,
                                         const int *fds, int n_fds) {
  if (n_fds <= 0)
    return _kest_write_socket_two(fd, buffer1, start1, len1, buffer2, start2, len2);

  struct iovec iov[2];
  iov[0].iov_base = const_cast<char *>(_kest_string_get_const_data(buffer1) + start1);
  iov[0].iov_len = static_cast<size_t>(len1);
  int n_iov = 1;
  if (buffer2 != nullptr) {
    iov[1].iov_base = const_cast<char *>(_kest_string_get_const_data(buffer2) + start2);
    iov[1].iov_len = static_cast<size_t>(len2);
    n_iov = 2;
  }

  size_t payload = sizeof(int) * static_cast<size_t>(n_fds);
  size_t control_len = CMSG_SPACE(payload);
  void *control = kest_malloc0(control_len);
  if (control == nullptr) {
    errno = ENOMEM;
    return -1;
  }

  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(n_iov);
  msg.msg_control = control;
  msg.msg_controllen = control_len;
  struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(payload);
  memcpy(CMSG_DATA(cm), fds, payload);
  // Exactly the used length, so the receiver sees no trailing padding.
  msg.msg_controllen = cm->cmsg_len;

  ssize_t bytes_written;
  do {
    bytes_written = sendmsg(fd, &msg, 0);
  } while (bytes_written < 0 && errno == EINTR);

  int saved = errno;
  kest_free(control);
  errno = saved;
  return static_cast<int>(bytes_written);
}

int _kest_accept(int listen_fd) {
  int client_fd;
  do {
    client_fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (client_fd < 0 && errno == EINTR);
  if (client_fd >= 0)
    _kest_fd_set_close_on_exec(client_fd);
  return client_fd;
}

bool _kest_send_credentials_socket(int fd, KestError *error) {
  const char nul = '\0';
  ssize_t bytes_written;
  do {
    bytes_written = write(fd, &nul, 1);
  } while (bytes_written < 0 && errno == EINTR);

  if (bytes_written < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to write credentials byte: %s",
                   _kest_strerror(saved));
    return false;
  }
  if (bytes_written == 0) {
    kest_set_error(error, KEST_ERROR_IO_ERROR, "wrote zero bytes writing credentials byte");
    return false;
  }
  return true;
}

bool _kest_read_credentials_socket(int fd, KestCredentials *credentials, KestError *error) {
  _kest_credentials_clear(credentials);

  char byte = 1;
  ssize_t bytes_read;
  do {
    bytes_read = read(fd, &byte, 1);
  } while (bytes_read < 0 && errno == EINTR);

  if (bytes_read < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to read credentials byte: %s",
                   _kest_strerror(saved));
    return false;
  }
  if (bytes_read == 0) {
    kest_set_error(error, KEST_ERROR_FAILED, "Failed to read credentials byte (zero-length read)");
    return false;
  }
  if (byte != '\0') {
    kest_set_error(error, KEST_ERROR_FAILED, "Credentials byte was not nul");
    return false;
  }

  KestPeerCredentials peer;
  if (!_kest_peer_credentials_query(fd, &peer))
    return true;  // the system cannot tell; the peer stays anonymous

  if (!_kest_credentials_add_pid(credentials, peer.pid) ||
      !_kest_credentials_add_unix_uid(credentials, peer.euid)) {
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    return false;
  }

  void *audit_data = nullptr;
  size_t audit_size = 0;
  if (_kest_peer_audit_data_export(&peer, &audit_data, &audit_size)) {
    // An audit block that cannot be kept is dropped like one the system
    // could not give: the field stays unset.
    if (audit_size > 0 && audit_size <= INT32_MAX)
      (void)_kest_credentials_add_adt_audit_data(credentials, audit_data,
                                                 static_cast<int32_t>(audit_size));
    _kest_peer_audit_data_free(audit_data);
  }
  return true;
}

namespace {

const KestResolver system_resolver = {getaddrinfo, freeaddrinfo};
const KestResolver *current_resolver = &system_resolver;

}  // namespace

void _kest_set_resolver_for_testing(const KestResolver *resolver) {
  current_resolver = resolver != nullptr ? resolver : &system_resolver;
}

int _kest_resolve(const char *host, const char *port, const struct addrinfo *hints,
                  struct addrinfo **result) {
  return current_resolver->resolve(host, port, hints, result);
}

void _kest_resolve_release(struct addrinfo *result) { current_resolver->release(result); }

bool _kest_socket_can_pass_unix_fd(int fd) {
  struct sockaddr_storage address;
  socklen_t address_len = sizeof(address);
  memset(&address, 0, sizeof(address));
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &address_len) < 0)
    return false;
  return address.ss_family == AF_UNIX;
}

bool _kest_append_address_from_socket(int fd, KestString *string, KestError *error) {
  union {
    struct sockaddr sa;
    struct sockaddr_storage storage;
    struct sockaddr_un un;
    struct sockaddr_in ipv4;
    struct sockaddr_in6 ipv6;
  } address;
  memset(&address, 0, sizeof(address));
  socklen_t address_len = sizeof(address);
  if (getsockname(fd, &address.sa, &address_len) < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to open socket: %s",
                   _kest_strerror(saved));
    return false;
  }

  int32_t old_len = _kest_string_get_length(string);
  bool ok;
  switch (address.sa.sa_family) {
    case AF_UNIX: {
      // The name may fill sun_path with no terminating NUL.
      size_t path_len = 0;
      if (address_len > offsetof(struct sockaddr_un, sun_path))
        path_len = address_len - offsetof(struct sockaddr_un, sun_path);
      if (path_len > sizeof(address.un.sun_path))
        path_len = sizeof(address.un.sun_path);
      const char *path = address.un.sun_path;
      if (path[0] == '\0') {
        size_t name_len = path_len > 0 ? path_len - 1 : 0;
        ok = _kest_string_append(string, "unix:abstract=") &&
             _kest_string_append_len(string, path + 1, static_cast<int32_t>(name_len));
      } else {
        ok = _kest_string_append(string, "unix:path=") &&
             _kest_string_append_len(string, path, static_cast<int32_t>(strnlen(path, path_len)));
      }
      break;
    }
    case AF_INET: {
      char host[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &address.ipv4.sin_addr, host, sizeof(host)) == nullptr)
        goto system_failure;
      ok = _kest_string_append_printf(string, "tcp:family=ipv4,host=%s,port=%u", host,
                                      static_cast<unsigned>(ntohs(address.ipv4.sin_port)));
      break;
    }
    case AF_INET6: {
      char host[INET6_ADDRSTRLEN];
      if (inet_ntop(AF_INET6, &address.ipv6.sin6_addr, host, sizeof(host)) == nullptr)
        goto system_failure;
      ok = _kest_string_append_printf(string, "tcp:family=ipv6,host=%s,port=%u", host,
                                      static_cast<unsigned>(ntohs(address.ipv6.sin6_port)));
      break;
    }
    default:
      kest_set_error(error, _kest_error_from_errno(EINVAL),
                     "Failed to read address from socket: Unknown socket type.");
      return false;
  }

  if (!ok) {
    _kest_string_set_length(string, old_len);
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    return false;
  }
  return true;

system_failure : {
  int saved = errno;
  kest_set_error(error, _kest_error_from_errno(saved), "Failed to open socket: %s",
                 _kest_strerror(saved));
  return false;
}
}
