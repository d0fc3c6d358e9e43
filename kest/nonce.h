// Nonce files, which protect "nonce-tcp" addresses: a server writes 16
// random bytes into a file that only its user can read, and accepts a TCP
// connection only when the peer's first 16 bytes are that nonce.
#ifndef KEST_NONCE_H
#define KEST_NONCE_H

#include "kest/kest-errors.h"
#include "kest/string-buffer.h"

// Bytes in a nonce.
inline constexpr int KEST_NONCE_LENGTH = 16;
// How long the accepting side waits for the nonce of a new connection
// before it gives up on that peer.
inline constexpr int KEST_NONCE_READ_TIMEOUT_MS = 3000;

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

// Server side: reads 16 bytes from the newly accepted fd, waiting at most
// KEST_NONCE_READ_TIMEOUT_MS in all, and compares them with the nonce of
// the file.
bool _kest_noncefile_check_nonce(int fd, const KestNonceFile *noncefile, KestError *error);

// Accepts a connection on a "nonce-tcp" listening socket and checks its
// nonce.  The new descriptor, or -1 (a connection whose nonce is missing
// or wrong is closed).
int _kest_accept_with_noncefile(int listen_fd, const KestNonceFile *noncefile);

// Replaces the wait for a peer's nonce (milliseconds; a negative value
// restores KEST_NONCE_READ_TIMEOUT_MS).  For tests.
void _kest_nonce_set_read_timeout_for_testing(int timeout_milliseconds);

#endif
