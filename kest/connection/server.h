// The server's internals: the base every kind of server embeds, and the
// socket server that listens on local and TCP sockets.
//
// The server lock (`mutex`, recursive) protects every field.  Functions
// ending in _unlocked expect it held.
#ifndef KEST_SERVER_INTERNAL_H
#define KEST_SERVER_INTERNAL_H

#include "kest/foundation/data-slot.h"
#include "kest/kest-server.h"
#include "kest/platform/nonce.h"
#include "kest/foundation/string-buffer.h"
#include "kest/foundation/threads-internal.h"
#include "kest/loop/timeout.h"
#include "kest/platform/uuid.h"
#include "kest/loop/watch.h"

struct KestAddressEntry;
struct KestServer;

// errno_value is EMFILE or ENFILE.
typedef void (*KestServerAcceptPausedFunction)(KestServer *server, int errno_value, void *data);

struct KestServerVTable {
  // Releases the kind's resources (calling _kest_server_finalize_base)
  // and frees the object.
  void (*finalize)(KestServer *server);
  // Stops listening; called with the lock held, at most once.
  void (*disconnect)(KestServer *server);
};

struct KestServer {
  KestAtomic refcount;
  const KestServerVTable *vtable;
  KestRMutex *mutex;

  KestGUID guid;
  KestString guid_hex;

  // Null while a change of the list runs with the lock dropped.
  KestWatchList *watches;
  KestTimeoutList *timeouts;

  // The address reported, ending in ",guid=" and guid_hex.
  KestString address;
  unsigned int published_address : 1;

  KestDataSlotList slot_list;

  KestNewConnectionFunction new_connection_function;
  void *new_connection_data;
  KestFreeFunction new_connection_free_data_function;

  // Null means every mechanism.
  char **auth_mechanisms;

  unsigned int disconnected : 1;
  unsigned int have_server_lock : 1;

  // Told (with the lock held) when accepting stops for lack of
  // descriptors: once, and again only after a connection was accepted.
  KestServerAcceptPausedFunction accept_paused_function;
  void *accept_paused_data;
};

struct KestServerSocket {
  KestServer base;
  int n_fds;
  int *fds;
  KestWatch **watch;  // one per descriptor
  // A socket file the server created and removes on disconnection.
  char *socket_name;
  // Of a "nonce-tcp" server; owned.
  KestNonceFile *noncefile;
  // Out of descriptors the listening watches are disabled until this
  // timeout (made on the first shortage) or the owner resumes them.
  KestTimeout *accept_retry;
  unsigned int accept_paused : 1;
  unsigned int accept_pause_reported : 1;
};

enum KestServerListenResult {
  KEST_SERVER_LISTEN_NOT_HANDLED = 0,
  KEST_SERVER_LISTEN_OK = 1,
  KEST_SERVER_LISTEN_BAD_ADDRESS = 2,
  KEST_SERVER_LISTEN_DID_NOT_CONNECT = 3,
  KEST_SERVER_LISTEN_ADDRESS_ALREADY_USED = 4,
};

// Initialises the common part: refcount 1, a fresh identity, the reported
// address (address followed by ",guid=" and the identity), the lock and
// the lists.  False when memory runs out, with nothing left allocated.
bool _kest_server_init_base(KestServer *server, const KestServerVTable *vtable, const KestString *address);
void _kest_server_finalize_base(KestServer *server);

void _kest_server_lock(KestServer *server);
void _kest_server_unlock(KestServer *server);
void _kest_server_ref_unlocked(KestServer *server);
// At zero releases the lock and finalises.
void _kest_server_unref_unlocked(KestServer *server);

// Changes of the server's watch and timeout lists.  Each takes the list
// out, drops the lock while the driver's callbacks run, then puts it back;
// a second change meanwhile finds no list (adding fails, the others do
// nothing).
bool _kest_server_add_watch(KestServer *server, KestWatch *watch);
void _kest_server_remove_watch(KestServer *server, KestWatch *watch);
void _kest_server_toggle_watch(KestServer *server, KestWatch *watch, bool enabled);
bool _kest_server_add_timeout(KestServer *server, KestTimeout *timeout);
void _kest_server_remove_timeout(KestServer *server, KestTimeout *timeout);
void _kest_server_toggle_timeout(KestServer *server, KestTimeout *timeout, bool enabled);

// A socket server on the listening descriptors (taken over on success;
// the caller still closes them on failure), reporting address.  It takes
// over noncefile (may be null) on success.  Null when memory runs out.
KestServer *_kest_server_new_for_socket(int *fds, int n_fds, const KestString *address, KestNonceFile *noncefile);
KestServer *_kest_server_new_for_tcp_socket(const char *host, const char *bind, const char *port,
                                            const char *family, KestError *error, bool use_nonce);
KestServer *_kest_server_new_for_domain_socket(const char *path, bool abstract, KestError *error);
// The server removes filename (which it takes over) when disconnected.
void _kest_server_socket_own_filename(KestServer *server, char *filename);

// Accepting out of descriptors (kest/server-accept-backoff.cpp).  Called
// locked after accept failed with errno_value: for EMFILE and ENFILE the
// listening watches are disabled and polled again after
// KEST_SERVER_ACCEPT_RETRY_MS; other failures change nothing.
inline constexpr int KEST_SERVER_ACCEPT_RETRY_MS = 250;
void _kest_server_socket_accept_failed(KestServerSocket *server, int errno_value);
// Called locked after a connection was accepted.
void _kest_server_socket_accept_succeeded(KestServerSocket *server);
// Called locked when the server stops listening or goes.
void _kest_server_socket_release_accept_retry(KestServerSocket *server);
// Polls the listening sockets again at once, for an owner that has just
// closed a connection (unlocked; nothing when accepting is not paused).
void _kest_server_resume_accepting(KestServer *server);
void _kest_server_set_accept_paused_function(KestServer *server, KestServerAcceptPausedFunction function,
                                             void *data);

// The listeners: "tcp" and "nonce-tcp"; "unix" and "systemd".
KestServerListenResult _kest_server_listen_socket(KestAddressEntry *entry, KestServer **server_p, KestError *error);
KestServerListenResult _kest_server_listen_platform_specific(KestAddressEntry *entry, KestServer **server_p,
                                                             KestError *error);

#endif
