// Nonce files, which protect "nonce-tcp" addresses: a server writes 16
// random bytes into a file that only its user can read, and accepts a TCP
// connection only when the peer's first 16 bytes are that nonce.
#ifndef KEST_NONCE_H
#define KEST_NONCE_H

#include "kest/kest-errors.h"
#include "kest/foundation/string-buffer.h"

// Bytes in a nonce.
inline constexpr int KEST_NONCE_LENGTH = 16;

// A nonce file and the private directory that holds it.  Both strings are
// initialised by _kest_noncefile_create and freed by _kest_noncefile_delete.
struct KestNonceFile {
  KestString path;
  KestString dir;
};

// Creates a directory "kest_nonce-XXXXXXXX" (mode 0700) in the temporary
// directory and a file "nonce" (mode 0600) in it with a fresh nonce.  On
// failure nothing is left behind and *noncefile needs no freeing.
bool _kest_noncefile_create(KestNonceFile *noncefile, KestError *error);
// Removes the file, then the directory, and frees both names (also when a
// removal fails; the first failure is reported).
bool _kest_noncefile_delete(KestNonceFile *noncefile, KestError *error);
const KestString *_kest_noncefile_get_path(const KestNonceFile *noncefile);

// Appends the first 16 bytes of the file fname to nonce.  A file that
// cannot be read or holds fewer than 16 bytes fails with FileNotFound
// ("Could not read nonce from file %s"), nonce unchanged.
bool _kest_read_nonce(const KestString *fname, KestString *nonce, KestError *error);

// Client side: writes the nonce of the file noncefile to the blocking
// socket fd.
bool _kest_send_nonce(int fd, const KestString *noncefile, KestError *error);

// Server side: the check of a newly accepted connection's nonce, made as
// its bytes arrive on the non-blocking socket, before anything else of the
// connection is read.  A peer that sends nothing is left waiting like any
// other connection that has not finished authenticating.
struct KestNonceCheck {
  char expected[KEST_NONCE_LENGTH];
  char received[KEST_NONCE_LENGTH];
  int n_received;
};

enum KestNonceCheckResult {
  KEST_NONCE_CHECK_INCOMPLETE,  // more of the nonce is still to come
  KEST_NONCE_CHECK_MATCHED,
  KEST_NONCE_CHECK_FAILED  // error set; the connection is to be closed
};

// Starts a check against the nonce of the file; fails as _kest_read_nonce.
bool _kest_nonce_check_init(KestNonceCheck *check, const KestNonceFile *noncefile, KestError *error);
// Reads what has arrived of the nonce from fd, never more than the rest of
// the nonce, and never waits.  When all 16 bytes are in, they are compared
// with the expected ones in constant time.  End of stream or a read error
// before that fails with IOError "Could not read nonce from socket
// (fd=%d)"; a different nonce with AccessDenied "Nonces do not match,
// access denied (fd=%d)".  The nonce is wiped once the check is decided.
KestNonceCheckResult _kest_nonce_check_read(KestNonceCheck *check, int fd, KestError *error);
// Wipes the nonce of a check that is given up.
void _kest_nonce_check_clear(KestNonceCheck *check);

// Whether two nonces are equal, taking the same time wherever they differ.
bool _kest_nonce_equal(const char *a, const char *b);

#endif
