// Sockets as plain descriptors: opening and closing, reads and writes that
// retry when interrupted, passing descriptors, accepting, the one-byte
// credentials handshake and the address a socket is bound to.
// Connecting and listening are in socket-connect.h and socket-listen.h.
#ifndef KEST_SOCKETS_H
#define KEST_SOCKETS_H

#include "kest/kest-errors.h"

struct KestCredentials;
struct KestString;

// Backlog of every listening socket.
inline constexpr int KEST_LISTEN_BACKLOG = 30;
// Longest local socket path that fits, in bytes; longer ones are refused.
inline constexpr int KEST_MAX_UNIX_PATH_LENGTH = 99;

inline bool _kest_socket_is_invalid(int fd) { return fd < 0; }

// Opens a socket marked close-on-exec ("Failed to open socket: %s").
bool _kest_open_socket(int *fd, int domain, int type, int protocol, KestError *error);
// A local stream socket, close-on-exec.
bool _kest_open_unix_socket(int *fd, KestError *error);
bool _kest_close_socket(int fd, KestError *error);

// Appends up to count bytes read from fd to buffer: the number read, 0 at
// end of stream, or -1 with errno set (ENOMEM when buffer cannot grow);
// on failure buffer keeps its length.
int _kest_read_socket(int fd, KestString *buffer, int count);
// Bytes written or -1 with errno set.
int _kest_write_socket(int fd, const KestString *buffer, int start, int len);
// Both pieces in one gathered write; buffer2 may be null.
int _kest_write_socket_two(int fd, const KestString *buffer1, int start1, int len1,
                           const KestString *buffer2, int start2, int len2);

// As _kest_read_socket, also receiving up to *n_fds descriptors, each
// marked close-on-exec; *n_fds is set to the number received.  When more
// descriptors arrived than there was room for, the read fails with ENOSPC
// and neither the bytes nor any descriptor are kept.
int _kest_read_socket_with_unix_fds(int fd, KestString *buffer, int count, int *fds, int *n_fds);
// As the writes above, attaching n_fds descriptors when n_fds > 0.
int _kest_write_socket_with_unix_fds(int fd, const KestString *buffer, int start, int len,
                                     const int *fds, int n_fds);
int _kest_write_socket_with_unix_fds_two(int fd, const KestString *buffer1, int start1, int len1,
                                         const KestString *buffer2, int start2, int len2,
                                         const int *fds, int n_fds);

// A new connection on listen_fd, close-on-exec, or -1 with errno set.
int _kest_accept(int listen_fd);

// The connecting side's half of the handshake: one 0x00 byte.
bool _kest_send_credentials_socket(int fd, KestError *error);
// The accepting side's half: clears credentials, reads the 0x00 byte and
// fills in what the system knows about the peer (nothing when it cannot
// tell, which is not an error).
bool _kest_read_credentials_socket(int fd, KestCredentials *credentials, KestError *error);

// Whether fd is a local socket, the only kind that carries descriptors.
bool _kest_socket_can_pass_unix_fd(int fd);

// The host name resolver behind TCP connecting and listening: the
// system's getaddrinfo and freeaddrinfo, unless a test put its own in place.
struct addrinfo;
struct KestResolver {
  int (*resolve)(const char *host, const char *port, const struct addrinfo *hints,
                 struct addrinfo **result);
  void (*release)(struct addrinfo *result);
};
// Null puts the system's resolver back.
void _kest_set_resolver_for_testing(const KestResolver *resolver);
int _kest_resolve(const char *host, const char *port, const struct addrinfo *hints,
                  struct addrinfo **result);
void _kest_resolve_release(struct addrinfo *result);

// Appends the address (in address syntax, unescaped) fd is bound to.
bool _kest_append_address_from_socket(int fd, KestString *string, KestError *error);

#endif
