// What the system can tell about the process at the other end of a
// connected local socket.  This is the only place that talks to the
// system's peer-credential interface; the credentials handshake builds on
// it.
#ifndef KEST_PEER_CREDENTIALS_H
#define KEST_PEER_CREDENTIALS_H

#include <cstddef>

struct KestPeerCredentials {
  unsigned long pid;
  unsigned long euid;
};

// Fills *peer with the process id and effective user id of the peer of the
// connected local socket fd, as they were when the connection was made.
// False, with errno set, when fd is not a connected local socket or the
// system cannot tell.
bool _kest_peer_credentials_query(int fd, KestPeerCredentials *peer);

// The peer's audit session data, exported as an opaque block that the
// caller releases with _kest_peer_audit_data_free.  This system has no
// audit session facility, so there is never any data: false, with *data
// null and *size 0.
bool _kest_peer_audit_data_export(const KestPeerCredentials *peer, void **data, size_t *size);
void _kest_peer_audit_data_free(void *data);

#endif
