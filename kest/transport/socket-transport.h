// The socket transport: a KestTransport over a non-blocking stream socket
// (local or TCP).  It moves bytes between the socket and, during
// authentication, the auth's buffers, afterwards the message loader and
// the connection's outgoing queue.  One read watch and one write watch are
// enabled only while there is something to do.
#ifndef KEST_SOCKET_TRANSPORT_H
#define KEST_SOCKET_TRANSPORT_H

#include "kest/kest-errors.h"
#include "kest/platform/nonce.h"
#include "kest/foundation/string-buffer.h"
#include "kest/transport/transport.h"

struct KestAddressEntry;
struct KestWatch;

// Bytes read and written per call before control goes back to the loop:
// large enough that a large message takes few calls, small enough that one
// busy peer cannot hold the loop from the others for long.
inline constexpr int KEST_SOCKET_MAX_BYTES_PER_ITERATION = 65536;
// Bytes read per call during authentication: the lines are short, and
// whatever a read takes beyond BEGIN stays in the authentication buffer
// (whose limit is KEST_AUTH_MAX_BUFFER_LENGTH) until the messages take it.
inline constexpr int KEST_SOCKET_MAX_AUTH_BYTES_PER_READ = 2048;
// The first read of messages asks for this much; each read that comes back
// full doubles the next one, up to the per-call amount, and a short one
// starts again from here.  A peer that sends little so never grows the
// receive buffer (which keeps little spare room) to the per-call amount.
inline constexpr int KEST_SOCKET_FIRST_READ_SIZE = 2048;

struct KestTransportSocket {
  KestTransport base;
  int fd;  // -1 after disconnection
  KestWatch *read_watch;
  KestWatch *write_watch;
  int max_bytes_read_per_iteration;
  int max_bytes_written_per_iteration;
  int next_read_size;  // see KEST_SOCKET_FIRST_READ_SIZE
  // How much of the message at the head of the outgoing queue is written.
  int message_bytes_written;
  // For mechanisms that transform data; none of this system's does.
  KestString encoded_outgoing;
  KestString encoded_incoming;
  // The server end of a "nonce-tcp" connection first reads and checks the
  // peer's nonce, as the bytes arrive.
  bool nonce_pending;
  KestNonceCheck nonce_check;
};

// Wraps a connected socket.  With server_guid the transport is the server
// end; otherwise a client end reporting address.  Null when memory runs
// out; fd then still belongs to the caller.
KestTransport *_kest_transport_new_for_socket(int fd, const KestString *server_guid, const KestString *address);

// Makes the transport's first step the check of the peer's nonce against
// `check` (copied; the caller wipes its own).  For the server end of a
// "nonce-tcp" connection, before the transport gets its connection.
void _kest_transport_socket_expect_nonce(KestTransport *transport, const KestNonceCheck *check);

// Connect and wrap; null with error set.
KestTransport *_kest_transport_new_for_tcp_socket(const char *host, const char *port, const char *family,
                                                  const char *noncefile, KestError *error);
KestTransport *_kest_transport_new_for_domain_socket(const char *path, bool abstract, KestError *error);

// The openers of "tcp" and "nonce-tcp" entries, and of "unix" and
// "unixexec" entries.
KestTransportOpenResult _kest_transport_open_socket(KestAddressEntry *entry, KestTransport **transport_p,
                                                    KestError *error);
KestTransportOpenResult _kest_transport_open_unix_socket(KestAddressEntry *entry, KestTransport **transport_p,
                                                         KestError *error);

#endif
