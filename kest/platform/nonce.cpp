// Nonce files of "nonce-tcp": creating, reading and checking them; apart
// because both connecting and listening use them.
#include "kest/platform/nonce.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "kest/foundation/diagnostics.h"
#include "kest/platform/directory.h"
#include "kest/platform/fd-io.h"
#include "kest/platform/file-io.h"
#include "kest/platform/paths.h"
#include "kest/platform/random.h"
#include "kest/platform/sockets.h"
#include "kest/platform/system-errors.h"

namespace {

// A nonce's life on both sides of a connection. The listening side calls _kest_noncefile_create to
// make the directory and file, loads the file into a KestNonceCheck for a connection, and feeds
// that check from the socket until it matches or fails. The connecting side reads the same file by
// name and writes its bytes to the socket. Both go through _kest_read_nonce, so a file that is too
// short is refused on either side. Failures to allocate are reported through set_oom.
void set_oom(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

// Reads up to KEST_NONCE_LENGTH bytes of an open file into buffer; the
// number read, or -1.
int read_file_start(int fd, char *buffer) {
  int got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full or
  // the file ends. The result is not null-terminated.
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

// Overwrites the bytes of a secret, in a way the compiler keeps.
void wipe(char *bytes, size_t len) {
  // Writes through a volatile pointer have to be carried out, whereas a plain memset of memory
  // that is not read again could be dropped.
  volatile char *p = bytes;
  for (size_t i = 0; i < len; ++i)
    p[i] = 0;
}

}  // namespace

bool _kest_read_nonce(const KestString *fname, KestString *nonce, KestError *error) {
  const char *name = _kest_string_get_const_data(fname);
  char buffer[KEST_NONCE_LENGTH];
  // Starting at -1 lets a failed open and a failed or short read share the one refusal below.
  // Bytes past the sixteenth are ignored.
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
    // Continues after a partial write: if 10 bytes went out, the next call starts at offset 10 and
    // asks for 6.
    int n = _kest_write_socket(fd, &nonce, written, KEST_NONCE_LENGTH - written);
    if (n <= 0) {
      // A write of 0 bytes leaves no meaningful errno, so EIO stands in for it. Treating 0 as
      // failure also keeps the loop from spinning.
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

// The check may be used only after this returns true; on failure its fields are left as they were.
bool _kest_nonce_check_init(KestNonceCheck *check, const KestNonceFile *noncefile, KestError *error) {
  KestString nonce;
  if (!_kest_string_init(&nonce)) {
    set_oom(error);
    return false;
  }
  bool ok = _kest_read_nonce(&noncefile->path, &nonce, error);
  if (ok) {
    memcpy(check->expected, _kest_string_get_const_data(&nonce), KEST_NONCE_LENGTH);
    check->n_received = 0;
  }
  // The temporary copy is zeroed before its memory is given back, also when reading failed.
  _kest_string_zero(&nonce);
  _kest_string_free(&nonce);
  return ok;
}

// Progress is kept in check->n_received, so the call can be repeated whenever the socket becomes
// readable. If 5 bytes arrive first, this returns INCOMPLETE, and the next call reads at most 11
// more into received + 5.
KestNonceCheckResult _kest_nonce_check_read(KestNonceCheck *check, int fd, KestError *error) {
  while (check->n_received < KEST_NONCE_LENGTH) {
    ssize_t n = read(fd, check->received + check->n_received, size_t(KEST_NONCE_LENGTH - check->n_received));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return KEST_NONCE_CHECK_INCOMPLETE;
    // Here n is 0 when the peer closed early, or negative for a real read error; both end the
    // check.
    if (n <= 0) {
      _kest_nonce_check_clear(check);
      kest_set_error(error, KEST_ERROR_IO_ERROR, "Could not read nonce from socket (fd=%d)", fd);
      return KEST_NONCE_CHECK_FAILED;
    }
    check->n_received += int(n);
  }
  // The comparison has to come before the clear, which zeroes both arrays.
  bool matched = _kest_nonce_equal(check->received, check->expected);
  _kest_nonce_check_clear(check);
  if (!matched) {
    kest_set_error(error, KEST_ERROR_ACCESS_DENIED, "Nonces do not match, access denied (fd=%d)", fd);
    return KEST_NONCE_CHECK_FAILED;
  }
  return KEST_NONCE_CHECK_MATCHED;
}

void _kest_nonce_check_clear(KestNonceCheck *check) {
  wipe(check->expected, sizeof check->expected);
  wipe(check->received, sizeof check->received);
}

bool _kest_nonce_equal(const char *a, const char *b) {
  // Differing bits are collected with OR and there is no early exit. For example, 0x41 against
  // 0x43 leaves 0x02 in diff, and later equal bytes cannot remove it.
  unsigned char diff = 0;
  for (int i = 0; i < KEST_NONCE_LENGTH; ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Resources are acquired one after the other, and each failure branch frees just those acquired so
// far.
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
  // With "/tmp" and the random text "abcdefgh", dir becomes "/tmp/kest_nonce-abcdefgh" and path
  // the same with "/nonce" added.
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
  // The string is freed here when filling it fails, so below ok being true also means that nonce
  // is initialised and must be freed.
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
    // The error is already set by now, so a failure to remove the directory is not reported.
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
  // When deleting the file has already filled error, a second failure goes to local instead of
  // overwriting it.
  if (!_kest_delete_directory(&noncefile->dir, ok ? error : &local))
    ok = false;
  kest_error_free(&local);
  _kest_string_free(&noncefile->path);
  _kest_string_free(&noncefile->dir);
  return ok;
}

const KestString *_kest_noncefile_get_path(const KestNonceFile *noncefile) { return &noncefile->path; }
