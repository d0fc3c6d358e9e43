// KestTransport: the byte pipe under one connection.  It owns the
// authentication conversation, the message loader that cuts received
// bytes into messages, the peer's credentials and the limits on how much
// received data may stay alive unprocessed.  Concrete kinds (the socket
// transport) embed it as their first member and supply a table of
// operations.
//
// Every function expects the owning connection's lock held, except where
// a comment says otherwise.
#ifndef KEST_TRANSPORT_H
#define KEST_TRANSPORT_H

#include <cstdint>

#include "kest/kest-connection.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/kest-types.h"
#include "kest/foundation/list.h"

struct KestAddressEntry;
struct KestAuth;
struct KestConnection;
struct KestCounter;
struct KestCredentials;
struct KestMessage;
struct KestMessageLoader;
struct KestString;
struct KestWatch;

// Flags of one blocking or non-blocking I/O iteration.
enum {
  KEST_ITERATION_DO_WRITING = 1 << 0,
  KEST_ITERATION_DO_READING = 1 << 1,
  KEST_ITERATION_BLOCK = 1 << 2,
};

// Defaults of the limits on received messages that are still alive.
inline constexpr long KEST_TRANSPORT_DEFAULT_MAX_LIVE_MESSAGES_SIZE = 63L * 1024 * 1024;
inline constexpr long KEST_TRANSPORT_DEFAULT_MAX_LIVE_MESSAGES_UNIX_FDS = 4096;

struct KestTransport;
struct KestTransportConnectionOps;

struct KestTransportVTable {
  // Releases the concrete kind's resources and calls
  // _kest_transport_finalize_base, then frees the object.
  void (*finalize)(KestTransport *transport);
  // False when memory ran out.
  bool (*handle_watch)(KestTransport *transport, KestWatch *watch, unsigned int flags);
  void (*disconnect)(KestTransport *transport);
  // Installs the watches on the new connection; false when memory ran out.
  bool (*connection_set)(KestTransport *transport);
  void (*do_iteration)(KestTransport *transport, unsigned int flags, int timeout_milliseconds);
  // The live-message totals changed: re-evaluate reading.
  void (*live_messages_changed)(KestTransport *transport);
  bool (*get_socket_fd)(KestTransport *transport, int *fd_p);
};

enum KestTransportOpenResult {
  KEST_TRANSPORT_OPEN_NOT_HANDLED = 0,
  KEST_TRANSPORT_OPEN_OK = 1,
  KEST_TRANSPORT_OPEN_BAD_ADDRESS = 2,
  KEST_TRANSPORT_OPEN_DID_NOT_CONNECT = 3,
};

struct KestTransport {
  int refcount;
  const KestTransportVTable *vtable;
  KestConnection *connection;  // not referenced: the connection owns us
  // The functions of that connection the transport calls, handed over with
  // it by _kest_transport_set_connection.
  const KestTransportConnectionOps *connection_ops;
  KestMessageLoader *loader;
  KestAuth *auth;
  KestCredentials *credentials;  // the peer's, filled by the handshake
  long max_live_messages_size;
  long max_live_messages_unix_fds;
  KestCounter *live_messages;
  char *address;        // client transports: the address opened
  char *expected_guid;  // the "guid" the address demanded, or null
  KestAllowUnixUserFunction unix_user_function;
  void *unix_user_data;
  KestFreeFunction free_unix_user_data;
  KestAllowWindowsUserFunction windows_user_function;
  void *windows_user_data;
  KestFreeFunction free_windows_user_data;
  unsigned int disconnected : 1;
  unsigned int authenticated : 1;
  unsigned int send_credentials_pending : 1;
  unsigned int receive_credentials_pending : 1;
  unsigned int is_server : 1;
  unsigned int unused_bytes_recovered : 1;
  unsigned int allow_anonymous : 1;
};

// A new client transport for one address entry, or null with error set.
KestTransport *_kest_transport_open(KestAddressEntry *entry, KestError *error);

// With server_guid the transport is a server end; otherwise a client end
// that keeps a copy of address.  False (nothing left allocated) when
// memory runs out.
bool _kest_transport_init_base(KestTransport *transport, const KestTransportVTable *vtable,
                               const KestString *server_guid, const KestString *address);
void _kest_transport_finalize_base(KestTransport *transport);

KestTransport *_kest_transport_ref(KestTransport *transport);
void _kest_transport_unref(KestTransport *transport);

// Disconnection is final; later calls do nothing.
void _kest_transport_disconnect(KestTransport *transport);
inline bool _kest_transport_get_is_connected(KestTransport *transport) { return !transport->disconnected; }
// Decides once whether the authenticated peer may use the transport;
// disconnects when it may not.  May release the connection lock while a
// user check runs.
bool _kest_transport_decide_authenticated(KestTransport *transport);
inline bool _kest_transport_get_is_authenticated(KestTransport *transport) {
  return transport->authenticated || _kest_transport_decide_authenticated(transport);
}
bool _kest_transport_get_is_anonymous(KestTransport *transport);
bool _kest_transport_can_pass_unix_fd(KestTransport *transport);

const char *_kest_transport_get_address(KestTransport *transport);
// Null for a server end; the GUID of the server's OK line once
// authenticated, before that the GUID the address demanded.
const char *_kest_transport_get_server_id(KestTransport *transport);

// False when memory ran out.
bool _kest_transport_handle_watch(KestTransport *transport, KestWatch *watch, unsigned int condition);
// Attaches the owning connection with the table of its functions that the
// transport calls (kept, never copied: it must outlive the transport).
bool _kest_transport_set_connection(KestTransport *transport, KestConnection *connection,
                                    const KestTransportConnectionOps *ops);
bool _kest_transport_get_socket_fd(KestTransport *transport, int *fd_p);
void _kest_transport_do_iteration(KestTransport *transport, unsigned int flags, int timeout_milliseconds);

KestDispatchStatus _kest_transport_get_dispatch_status(KestTransport *transport);
// Hands every complete received message to the connection and returns
// the dispatch status after it: complete, or "need memory" when memory
// ran out.
KestDispatchStatus _kest_transport_queue_messages_get_status(KestTransport *transport);
// The same, false only when memory ran out.  (Inline: the read loop asks
// after every read.)
inline bool _kest_transport_queue_messages(KestTransport *transport) {
  return _kest_transport_queue_messages_get_status(transport) != KEST_DISPATCH_NEED_MEMORY;
}

void _kest_transport_set_max_message_size(KestTransport *transport, long size);
long _kest_transport_get_max_message_size(KestTransport *transport);
void _kest_transport_set_max_message_unix_fds(KestTransport *transport, long n);
long _kest_transport_get_max_message_unix_fds(KestTransport *transport);
void _kest_transport_set_max_received_size(KestTransport *transport, long size);
long _kest_transport_get_max_received_size(KestTransport *transport);
void _kest_transport_set_max_received_unix_fds(KestTransport *transport, long n);
long _kest_transport_get_max_received_unix_fds(KestTransport *transport);

// Unknown values: 2147483647 for the user, all ones for the process.
bool _kest_transport_get_unix_user(KestTransport *transport, unsigned long *uid);
bool _kest_transport_get_unix_process_id(KestTransport *transport, unsigned long *pid);
bool _kest_transport_get_adt_audit_session_data(KestTransport *transport, void **data, int *data_size);
bool _kest_transport_get_windows_user(KestTransport *transport, char **windows_sid_p);

// Install a check and hand the previous data and its release function
// back; the caller releases them outside any lock.
void _kest_transport_set_unix_user_function(KestTransport *transport, KestAllowUnixUserFunction function,
                                            void *data, KestFreeFunction free_data_function, void **old_data,
                                            KestFreeFunction *old_free_data_function);
void _kest_transport_set_windows_user_function(KestTransport *transport, KestAllowWindowsUserFunction function,
                                               void *data, KestFreeFunction free_data_function, void **old_data,
                                               KestFreeFunction *old_free_data_function);
bool _kest_transport_set_auth_mechanisms(KestTransport *transport, const char **mechanisms);
void _kest_transport_set_allow_anonymous(KestTransport *transport, bool value);

// The functions of the owning connection that transports call.  The
// connection hands its table over with itself, so that the transport layer
// needs no connection header; tests hand over a stand-in connection's.
struct KestTransportConnectionOps {
  void (*lock)(KestConnection *connection);
  void (*unlock)(KestConnection *connection);
  KestConnection *(*ref_unlocked)(KestConnection *connection);
  void (*unref_unlocked)(KestConnection *connection);
  void (*queue_received_message_link)(KestConnection *connection, KestList *link);
  bool (*has_messages_to_send_unlocked)(KestConnection *connection);
  KestMessage *(*get_message_to_send)(KestConnection *connection);
  void (*message_sent_unlocked)(KestConnection *connection, KestMessage *message);
  bool (*add_watch_unlocked)(KestConnection *connection, KestWatch *watch);
  void (*remove_watch_unlocked)(KestConnection *connection, KestWatch *watch);
  void (*toggle_watch_unlocked)(KestConnection *connection, KestWatch *watch, bool enabled);
  // The handler of every transport watch, with the connection as data.
  bool (*handle_watch)(KestWatch *watch, unsigned int condition, void *data);
  // Re-reads the connection's dispatch status, tells its status function
  // if that changed, and releases the lock.
  void (*update_dispatch_status_and_unlock)(KestConnection *connection);
  // Up to max of the oldest outgoing messages, oldest first, still queued.
  // May be null: the transport then writes one message at a time.
  unsigned (*peek_messages_to_send_unlocked)(KestConnection *connection, KestMessage **messages, unsigned max);
};

#endif
