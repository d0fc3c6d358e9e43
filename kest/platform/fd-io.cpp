// Descriptors: reading, writing, closing and their flags, with EINTR
// handled once here for every caller.
#include "kest/platform/fd-io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-errors.h"

int _kest_read(int fd, KestString *buffer, int count) {
  int start = _kest_string_get_length(buffer);
  if (!_kest_string_lengthen(buffer, count)) {
    errno = ENOMEM;
    return -1;
  }
  char *data = _kest_string_get_data_len(buffer, start, count);
  ssize_t n;
  do {
    n = read(fd, data, static_cast<size_t>(count));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int saved = errno;
    (void)_kest_string_set_length(buffer, start);
    errno = saved;
    return -1;
  }
  // Shrinking cannot fail.
  (void)_kest_string_set_length(buffer, start + static_cast<int>(n));
  return static_cast<int>(n);
}

int _kest_write(int fd, const KestString *buffer, int start, int len) {
  const char *data = _kest_string_get_const_data(buffer) + start;
  ssize_t n;
  do {
    n = write(fd, data, static_cast<size_t>(len));
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int _kest_write_two(int fd, const KestString *buffer1, int start1, int len1,
                    const KestString *buffer2, int start2, int len2) {
  if (buffer2 == nullptr)
    return _kest_write(fd, buffer1, start1, len1);
  struct iovec vectors[2];
  vectors[0].iov_base = const_cast<char *>(_kest_string_get_const_data(buffer1) + start1);
  vectors[0].iov_len = static_cast<size_t>(len1);
  vectors[1].iov_base = const_cast<char *>(_kest_string_get_const_data(buffer2) + start2);
  vectors[1].iov_len = static_cast<size_t>(len2);
  ssize_t n;
  do {
    n = writev(fd, vectors, 2);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

bool _kest_close(int fd, KestError *error) {
  while (close(fd) < 0) {
    if (errno == EINTR)
      continue;
    kest_set_error(error, _kest_error_from_errno(errno), "Could not close fd %d", fd);
    return false;
  }
  return true;
}

int _kest_dup(int fd, KestError *error) {
  int new_fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (new_fd < 0) {
    kest_set_error(error, _kest_error_from_errno(errno), "Could not duplicate fd %d", fd);
    return -1;
  }
  return new_fd;
}

bool _kest_set_fd_nonblocking(int fd, KestError *error) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to get flags from file descriptor %d: %s", fd,
                   _kest_strerror(saved));
    return false;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved),
                   "Failed to set nonblocking flag of file descriptor %d: %s", fd, _kest_strerror(saved));
    return false;
  }
  return true;
}

void _kest_fd_set_close_on_exec(int fd) {
  int flags = fcntl(fd, F_GETFD, 0);
  if (flags < 0)
    return;
  fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void _kest_close_all() {
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0)
    max = 1024;
  for (long fd = 3; fd < max; ++fd)
    close(static_cast<int>(fd));
}

bool _kest_full_duplex_pipe(int *fd1, int *fd2, bool blocking, KestError *error) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
    kest_set_error(error, _kest_error_from_errno(errno), "Could not create full-duplex pipe");
    return false;
  }
  if (!blocking && (!_kest_set_fd_nonblocking(fds[0], nullptr) || !_kest_set_fd_nonblocking(fds[1], nullptr))) {
    int saved = errno;
    close(fds[0]);
    close(fds[1]);
    kest_set_error(error, _kest_error_from_errno(saved), "Could not set full-duplex pipe nonblocking");
    return false;
  }
  *fd1 = fds[0];
  *fd2 = fds[1];
  return true;
}
