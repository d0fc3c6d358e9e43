// The peer process and user of a local socket through SO_PEERCRED; apart
// as the one platform-specific credentials query.
#include "kest/platform/peer-credentials.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

bool _kest_peer_credentials_query(int fd, KestPeerCredentials *peer) {
  // Only a local socket has a peer the kernel can vouch for.  Other
  // sockets would answer SO_PEERCRED with placeholder values (pid 0 and
  // the overflow user id), which must never be taken for a real identity.
  struct sockaddr_storage address;
  socklen_t address_len = sizeof(address);
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &address_len) < 0)
    return false;
  if (address.ss_family != AF_UNIX) {
    errno = EAFNOSUPPORT;
    return false;
  }

  struct ucred cred;
  socklen_t cred_len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) < 0)
    return false;
  if (cred_len != sizeof(cred) || cred.pid <= 0) {
    // Not connected, or the peer lives where its id means nothing here.
    errno = ENOTCONN;
    return false;
  }
  peer->pid = static_cast<unsigned long>(cred.pid);
  peer->euid = static_cast<unsigned long>(cred.uid);
  return true;
}

bool _kest_peer_audit_data_export(const KestPeerCredentials *, void **data, size_t *size) {
  *data = nullptr;
  *size = 0;
  return false;
}

void _kest_peer_audit_data_free(void *) {}
