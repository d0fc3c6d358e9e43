/* Servers: listen on an address, accept peers and hand each new
 * connection to the application.
 *
 * A server is driven like a connection: it announces its listening
 * sockets as watches, and the code driving the process reports their
 * readiness with kest_watch_handle().  A new connection that the
 * new-connection function does not keep (with kest_connection_ref) is
 * closed as soon as that function returns. */
#ifndef KEST_SERVER_H
#define KEST_SERVER_H

#include <kest/kest-connection.h>
#include <kest/kest-errors.h>
#include <kest/kest-macros.h>
#include <kest/kest-memory.h>
#include <kest/kest-types.h>
#include <kest/kest-watch.h>

KEST_BEGIN_DECLS

typedef struct KestServer KestServer;

/* Called, with the server unlocked, for every accepted peer. */
typedef void (*KestNewConnectionFunction)(KestServer *server, KestConnection *new_connection, void *data);

/* Listens on the first entry of address that can be listened on; null
 * with error set otherwise. */
KEST_EXPORT KestServer *kest_server_listen(const char *address, KestError *error);
KEST_EXPORT KestServer *kest_server_ref(KestServer *server);
/* A server must be disconnected before its last reference goes. */
KEST_EXPORT void kest_server_unref(KestServer *server);
/* Stops listening (and removes a socket file the server made); calling it
 * again does nothing. */
KEST_EXPORT void kest_server_disconnect(KestServer *server);
KEST_EXPORT kest_bool_t kest_server_get_is_connected(KestServer *server);
/* New copies (free with kest_free), or null when memory runs out.  The
 * address ends in ",guid=" and the identity. */
KEST_EXPORT char *kest_server_get_address(KestServer *server);
KEST_EXPORT char *kest_server_get_id(KestServer *server);

KEST_EXPORT void kest_server_set_new_connection_function(KestServer *server, KestNewConnectionFunction function,
                                                         void *data, KestFreeFunction free_data_function);
KEST_EXPORT kest_bool_t kest_server_set_watch_functions(KestServer *server, KestAddWatchFunction add_function,
                                                        KestRemoveWatchFunction remove_function,
                                                        KestWatchToggledFunction toggled_function, void *data,
                                                        KestFreeFunction free_data_function);
KEST_EXPORT kest_bool_t kest_server_set_timeout_functions(KestServer *server, KestAddTimeoutFunction add_function,
                                                          KestRemoveTimeoutFunction remove_function,
                                                          KestTimeoutToggledFunction toggled_function,
                                                          void *data, KestFreeFunction free_data_function);
/* The authentication mechanisms new connections may use, a
 * null-terminated list that is copied (null: all).  False when the copy
 * cannot be made; the old list stays then. */
KEST_EXPORT kest_bool_t kest_server_set_auth_mechanisms(KestServer *server, const char **mechanisms);

/* Application data attached to servers. */
KEST_EXPORT kest_bool_t kest_server_allocate_data_slot(int32_t *slot_p);
KEST_EXPORT void kest_server_free_data_slot(int32_t *slot_p);
KEST_EXPORT kest_bool_t kest_server_set_data(KestServer *server, int slot, void *data,
                                             KestFreeFunction free_data_func);
KEST_EXPORT void *kest_server_get_data(KestServer *server, int slot);

KEST_END_DECLS

#endif
