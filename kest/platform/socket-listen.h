// Listening: on a local socket path, over TCP, or on the sockets the
// service manager handed to this process.  Every descriptor returned is
// non-blocking and close-on-exec; every failure leaves nothing open.
#ifndef KEST_SOCKET_LISTEN_H
#define KEST_SOCKET_LISTEN_H

#include "kest/kest-errors.h"

struct KestString;

// A stale socket at path is removed first; anything else there is left
// alone and makes the bind fail.  Abstract names are refused.
int _kest_listen_unix_socket(const char *path, bool abstract, KestError *error);

// Listens on every address host and port resolve to (host null: every
// interface; port null or "0": a free port, the same one for every
// address).  Returns the number of descriptors, stored in a new array in
// *fds_p (released with kest_free), and appends the port in use to
// retport; -1 on failure.
int _kest_listen_tcp_socket(const char *host, const char *port, const char *family,
                            KestString *retport, int **fds_p, KestError *error);

// The listening stream sockets passed in by the service manager, in a new
// array in *fds; their number, or -1 (also when none were passed).
int _kest_listen_systemd_sockets(int **fds, KestError *error);

#endif
