/* Handlers of received messages: the filters a connection offers every
 * message to, and the handlers registered for object paths.
 *
 * Dispatching a message offers it first to the pending call waiting for
 * it as a reply, then to the connection's own handler of the peer
 * interface, then to the filters in the order they were added, then to
 * the handlers of its object path (the most specific first).  A method
 * call that nobody handles is answered with an error.  All of these run
 * with the connection unlocked, so they may send, add or remove filters
 * and register or unregister paths. */
#ifndef KEST_CONNECTION_HANDLERS_H
#define KEST_CONNECTION_HANDLERS_H

#include <kest/kest-connection.h>
#include <kest/kest-errors.h>
#include <kest/kest-macros.h>
#include <kest/kest-memory.h>
#include <kest/kest-message.h>
#include <kest/kest-types.h>

/* The interface that every connection answers itself ("Ping",
 * "GetMachineId"). */
#define KEST_INTERFACE_PEER "org.ostrel.Kest.Peer"
/* The interface of "Introspect", answered with the list of child nodes
 * when no handler answers it. */
#define KEST_INTERFACE_INTROSPECTABLE "org.ostrel.Kest.Introspectable"

KEST_BEGIN_DECLS

typedef void (*KestObjectPathUnregisterFunction)(KestConnection *connection, void *user_data);
typedef KestHandlerResult (*KestObjectPathMessageFunction)(KestConnection *connection, KestMessage *message,
                                                           void *user_data);

/* What a registered object path does.  The unregister function (may be
 * null) runs when the path is unregistered or the connection finalised. */
typedef struct KestObjectPathVTable {
  KestObjectPathUnregisterFunction unregister_function;
  KestObjectPathMessageFunction message_function;
  void (*kest_internal_pad1)(void *);
  void (*kest_internal_pad2)(void *);
  void (*kest_internal_pad3)(void *);
  void (*kest_internal_pad4)(void *);
} KestObjectPathVTable;

/* Filters.  The same function and data may be added more than once;
 * removing takes out the most recently added match.  Adding answers false
 * when memory runs out. */
KEST_EXPORT kest_bool_t kest_connection_add_filter(KestConnection *connection, KestHandleMessageFunction function,
                                                   void *user_data, KestFreeFunction free_data_function);
KEST_EXPORT void kest_connection_remove_filter(KestConnection *connection, KestHandleMessageFunction function,
                                               void *user_data);

/* Object paths.  A plain registration gets the messages for exactly its
 * path; a fallback also those for every path below it that has no handler
 * of its own (or whose handlers did not handle the message).  A path can
 * carry one registration; a second fails with
 * "org.ostrel.Kest.Error.ObjectPathInUse". */
KEST_EXPORT kest_bool_t kest_connection_try_register_object_path(KestConnection *connection, const char *path,
                                                                 const KestObjectPathVTable *vtable,
                                                                 void *user_data, KestError *error);
KEST_EXPORT kest_bool_t kest_connection_try_register_fallback(KestConnection *connection, const char *path,
                                                              const KestObjectPathVTable *vtable, void *user_data,
                                                              KestError *error);
/* As above, printing the error as a warning instead of returning it. */
KEST_EXPORT kest_bool_t kest_connection_register_object_path(KestConnection *connection, const char *path,
                                                             const KestObjectPathVTable *vtable, void *user_data);
KEST_EXPORT kest_bool_t kest_connection_register_fallback(KestConnection *connection, const char *path,
                                                          const KestObjectPathVTable *vtable, void *user_data);
/* False only when memory runs out; a path that is not registered is
 * reported as a warning. */
KEST_EXPORT kest_bool_t kest_connection_unregister_object_path(KestConnection *connection, const char *path);
/* *data_p receives the data of the registration exactly at path, or
 * null.  False only when memory runs out. */
KEST_EXPORT kest_bool_t kest_connection_get_object_path_data(KestConnection *connection, const char *path,
                                                             void **data_p);
/* *child_entries receives a new null-terminated array (free with
 * kest_free_string_array) of the names of the nodes directly below
 * parent_path, registered or not, in byte order.  False when memory runs
 * out. */
KEST_EXPORT kest_bool_t kest_connection_list_registered(KestConnection *connection, const char *parent_path,
                                                        char ***child_entries);

KEST_END_DECLS

#endif
