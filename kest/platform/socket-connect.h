// Connecting: to a local socket path, over TCP, or to a child process
// through a socket pair.  Every descriptor returned is non-blocking and
// close-on-exec; every failure leaves nothing open.
#ifndef KEST_SOCKET_CONNECT_H
#define KEST_SOCKET_CONNECT_H

#include "kest/kest-errors.h"

// Abstract names are refused: this system has no abstract namespace.
int _kest_connect_unix_socket(const char *path, bool abstract, KestError *error);

// family: null (any), "ipv4" or "ipv6".
int _kest_connect_tcp_socket(const char *host, const char *port, const char *family,
                             KestError *error);
// With a nonce file, its nonce is sent before the socket becomes
// non-blocking.
int _kest_connect_tcp_socket_with_nonce(const char *host, const char *port, const char *family,
                                        const char *noncefile, KestError *error);

// Starts path (searched in the command path) with argv, its standard input
// and output being the other end of the returned socket.  The child is not
// waited for.
int _kest_connect_exec(const char *path, char *const argv[], KestError *error);

#endif
