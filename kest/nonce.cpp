/*
 * Creates the nonce file for a server, sends its bytes from a client and checks them when a
 * connection is accepted. Creation comes first; accepting then takes a waiting connection, reads
 * the peer's bytes under a deadline and compares them with the file. Client and server load the
 * file through one shared reader that refuses short files, and the server reads it anew for each
 * connection instead of keeping the bytes. Deletion comes last and frees the names that creation
 * set up.
 */
#include "kest/nonce.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "kest/diagnostics.h"
#include "kest/directory.h"
#include "kest/fd-io.h"
#include "kest/file-io.h"
#include "kest/monotonic-time.h"
#include "kest/paths.h"
#include "kest/random.h"
#include "kest/sockets.h"
#include "kest/system-errors.h"

namespace {

// In milliseconds. It is read once at the start of a wait, so a change does not affect a wait
// already running.
int read_timeout_ms = KEST_NONCE_READ_TIMEOUT_MS;

void set_oom(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

// Whole milliseconds: 5 s and 250999 us give 5250. Only differences between two calls mean
// anything.
long now_ms() {
  long sec, usec;
  _kest_get_monotonic_time(&sec, &usec);
  return sec * 1000 + usec / 1000;
}

// Reads up to KEST_NONCE_LENGTH bytes of an open file into buffer; the
// number read, or -1.
int read_file_start(int fd, char *buffer) {
  int got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full or
  // the file ends. A short file gives a count below KEST_NONCE_LENGTH, not an error.
  while (got < KEST_NONCE_LENGTH) {
    ssize_t n = read(fd, buffer + got, size_t(KEST_NONCE_LENGTH - got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    got += int(n);
  }
  return got;
}

// Reads exactly KEST_NONCE_LENGTH bytes from a new connection, giving up
// when they have not all arrived by the deadline.  A peer that connects
// and stays silent must not hold the accepting loop for longer than that.
bool read_nonce_from_socket(int fd, char *buffer) {
  long deadline = now_ms() + read_timeout_ms;
  int got = 0;
  while (got < KEST_NONCE_LENGTH) {
    // The remaining time is computed anew each round, so a peer that sends single bytes cannot
    // stretch the wait. With a limit of 3000, a byte arriving after 2900 ms leaves 100 ms for the
    // rest.
    long left = deadline - now_ms();
    if (left <= 0)
      return false;
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, int(left));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return false;
    if (ready == 0)
      continue;  // the deadline check above ends the wait
    ssize_t n = read(fd, buffer + got, size_t(KEST_NONCE_LENGTH - got));
    // Readiness reported by poll does not guarantee data, so a read that would block goes back to
    // waiting.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
      continue;
    // Zero means that the peer closed the connection before sending the whole nonce.
    if (n <= 0)
      return false;
    got += int(n);
  }
  return true;
}

}  // namespace

void _kest_nonce_set_read_timeout_for_testing(int timeout_milliseconds) {
  // Zero is kept as given and makes a wait fail before its first poll.
  read_timeout_ms = timeout_milliseconds < 0 ? KEST_NONCE_READ_TIMEOUT_MS : timeout_milliseconds;
}

bool _kest_read_nonce(const KestString *fname, KestString *nonce, KestError *error) {
  const char *name = _kest_string_get_const_data(fname);
  char buffer[KEST_NONCE_LENGTH];
  // Stays -1 when the file cannot be opened, so that case ends in the same error as a short file.
  int got = -1;
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    got = read_file_start(fd, buffer);
    close(fd);
  }
  // A shorter nonce can never match a server's, so it is refused here
  // rather than sent.
  if (got < KEST_NONCE_LENGTH) {
    kest_set_error(error, KEST_ERROR_FILE_NOT_FOUND, "Could not read nonce from file %s", name);
    return false;
  }
  // The length is passed explicitly because random bytes may include zeros.
  if (!_kest_string_append_len(nonce, buffer, KEST_NONCE_LENGTH)) {
    set_oom(error);
    return false;
  }
  return true;
}

bool _kest_send_nonce(int fd, const KestString *noncefile, KestError *error) {
  KestString nonce;
  if (!_kest_string_init(&nonce)) {
    set_oom(error);
    return false;
  }
  if (!_kest_read_nonce(noncefile, &nonce, error)) {
    _kest_string_free(&nonce);
    return false;
  }
  int written = 0;
  bool ok = true;
  while (written < KEST_NONCE_LENGTH) {
    // A partial write resumes at the offset reached: after 10 bytes the next call asks for the
    // remaining 6.
    int n = _kest_write_socket(fd, &nonce, written, KEST_NONCE_LENGTH - written);
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in for it. The value is saved first
      // because later calls may change errno.
      int saved = n < 0 ? errno : EIO;
      kest_set_error(error, _kest_error_from_errno(saved), "Failed to send nonce (fd=%d): %s", fd,
                     _kest_strerror(saved));
      ok = false;
      break;
    }
    written += n;
  }
  _kest_string_free(&nonce);
  return ok;
}

bool _kest_noncefile_check_nonce(int fd, const KestNonceFile *noncefile, KestError *error) {
  KestString nonce;
  if (!_kest_string_init(&nonce)) {
    set_oom(error);
    return false;
  }
  // The file is read before the socket, so an unreadable file fails at once without waiting for
  // the peer.
  if (!_kest_read_nonce(&noncefile->path, &nonce, error)) {
    _kest_string_free(&nonce);
    return false;
  }
  char received[KEST_NONCE_LENGTH];
  bool ok = true;
  if (!read_nonce_from_socket(fd, received)) {
    kest_set_error(error, KEST_ERROR_IO_ERROR, "Could not read nonce from socket (fd=%d)", fd);
    ok = false;
  } else if (memcmp(received, _kest_string_get_const_data(&nonce), KEST_NONCE_LENGTH) != 0) {
    kest_set_error(error, KEST_ERROR_ACCESS_DENIED, "Nonces do not match, access denied (fd=%d)", fd);
    ok = false;
  }
  _kest_string_free(&nonce);
  return ok;
}

int _kest_accept_with_noncefile(int listen_fd, const KestNonceFile *noncefile) {
  // Without a readable nonce nobody could be let in: leave the connection
  // waiting in the backlog.
  KestString nonce;
  if (!_kest_string_init(&nonce))
    return -1;
  // Only the success of this read matters; the check after accepting reads the file again.
  bool have_nonce = _kest_read_nonce(&noncefile->path, &nonce, nullptr);
  _kest_string_free(&nonce);
  if (!have_nonce)
    return -1;

  int fd = _kest_accept(listen_fd);
  if (fd < 0)
    return fd;
  // The caller is held here until the nonce arrives or the timeout expires.
  if (!_kest_noncefile_check_nonce(fd, noncefile, nullptr)) {
    _kest_close_socket(fd, nullptr);
    return -1;
  }
  return fd;
}

bool _kest_noncefile_create(KestNonceFile *noncefile, KestError *error) {
  KestString randomstr;
  if (!_kest_string_init(&randomstr)) {
    set_oom(error);
    return false;
  }
  if (!_kest_generate_random_ascii(&randomstr, 8)) {
    _kest_string_free(&randomstr);
    set_oom(error);
    return false;
  }
  if (!_kest_string_init(&noncefile->dir)) {
    _kest_string_free(&randomstr);
    set_oom(error);
    return false;
  }
  if (!_kest_string_init(&noncefile->path)) {
    _kest_string_free(&noncefile->dir);
    _kest_string_free(&randomstr);
    set_oom(error);
    return false;
  }
  // The order matters: dir must be complete before it is copied as the start of path. With /tmp
  // and the random part ab12cd34, path becomes /tmp/kest_nonce-ab12cd34/nonce.
  bool ok = _kest_string_append(&noncefile->dir, _kest_get_tmpdir()) &&
            _kest_string_append(&noncefile->dir, "/kest_nonce-") &&
            _kest_string_append_len(&noncefile->dir, _kest_string_get_const_data(&randomstr), 8) &&
            _kest_string_copy(&noncefile->dir, 0, &noncefile->path, 0) &&
            _kest_string_append(&noncefile->path, "/nonce");
  _kest_string_free(&randomstr);
  if (!ok) {
    set_oom(error);
    _kest_string_free(&noncefile->path);
    _kest_string_free(&noncefile->dir);
    return false;
  }

  if (!_kest_create_directory(&noncefile->dir, error)) {
    _kest_string_free(&noncefile->path);
    _kest_string_free(&noncefile->dir);
    return false;
  }

  KestString nonce;
  ok = _kest_string_init(&nonce);
  if (ok && !_kest_generate_random_bytes(&nonce, KEST_NONCE_LENGTH)) {
    _kest_string_free(&nonce);
    ok = false;
  }
  if (!ok)
    set_oom(error);
  if (ok) {
    ok = _kest_string_save_to_file(&nonce, &noncefile->path, false, error);
    _kest_string_free(&nonce);
  }
  if (!ok) {
    // The directory exists by now and must be removed while its name is still allocated. Null is
    // passed so that the error already set stays the one reported.
    _kest_delete_directory(&noncefile->dir, nullptr);
    _kest_string_free(&noncefile->path);
    _kest_string_free(&noncefile->dir);
    return false;
  }
  return true;
}

bool _kest_noncefile_delete(KestNonceFile *noncefile, KestError *error) {
  KestError local;
  kest_error_init(&local);
  bool ok = _kest_delete_file(&noncefile->path, error);
  // The directory goes second because it must be empty. If the file's removal has already filled
  // error, a second failure goes to local and is dropped.
  if (!_kest_delete_directory(&noncefile->dir, ok ? error : &local))
    ok = false;
  kest_error_free(&local);
  _kest_string_free(&noncefile->path);
  _kest_string_free(&noncefile->dir);
  return ok;
}

// The pointer refers into noncefile and is valid until _kest_noncefile_delete.
const KestString *_kest_noncefile_get_path(const KestNonceFile *noncefile) { return &noncefile->path; }
