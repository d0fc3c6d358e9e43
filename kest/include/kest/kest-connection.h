/* Connections: one peer, a queue of outgoing messages, a queue of
 * received ones, and the ways to move data between them and the socket.
 *
 * A connection is either private (owned by whoever opened it, who must
 * close it before dropping the last reference) or shared (one per server
 * identity per process, reused by everyone who opens the same address,
 * never closed by an application). */
#ifndef KEST_CONNECTION_H
#define KEST_CONNECTION_H

#include <kest/kest-errors.h>
#include <kest/kest-macros.h>
#include <kest/kest-memory.h>
#include <kest/kest-message.h>
#include <kest/kest-types.h>
#include <kest/kest-watch.h>

KEST_BEGIN_DECLS

typedef struct KestConnection KestConnection;
/* A call whose reply has not arrived yet (kest/kest-pending-call.h). */
typedef struct KestPendingCall KestPendingCall;
/* The memory needed to queue one message, taken in advance so that the
 * send itself cannot fail. */
typedef struct KestPreallocatedSend KestPreallocatedSend;

/* What a connection has left to dispatch. */
typedef enum {
  KEST_DISPATCH_DATA_REMAINS = 0, /* messages are queued */
  KEST_DISPATCH_COMPLETE = 1,     /* nothing is queued */
  KEST_DISPATCH_NEED_MEMORY = 2   /* received data waits for memory */
} KestDispatchStatus;

/* The answer of every message handler.  NEED_MEMORY asks for the same
 * message to be offered again later. */
typedef enum {
  KEST_HANDLER_RESULT_HANDLED = 0,
  KEST_HANDLER_RESULT_NOT_YET_HANDLED = 1,
  KEST_HANDLER_RESULT_NEED_MEMORY = 2
} KestHandlerResult;

typedef KestHandlerResult (*KestHandleMessageFunction)(KestConnection *connection, KestMessage *message,
                                                       void *user_data);
/* Called, with the connection locked, when a message was queued that the
 * code driving the process should notice. */
typedef void (*KestWakeupMainFunction)(void *data);
/* Called, with the connection unlocked, when the dispatch status changed. */
typedef void (*KestDispatchStatusFunction)(KestConnection *connection, KestDispatchStatus new_status,
                                           void *data);
/* Decides whether an authenticated peer may use the connection. */
typedef kest_bool_t (*KestAllowUnixUserFunction)(KestConnection *connection, unsigned long uid, void *data);
typedef kest_bool_t (*KestAllowWindowsUserFunction)(KestConnection *connection, const char *user_sid,
                                                    void *data);

/* Opening and lifetime.  Both openers try the entries of the address in
 * order and return the first connection that opens, or null with error
 * set (to the error of the first entry). */
KEST_EXPORT KestConnection *kest_connection_open(const char *address, KestError *error);
KEST_EXPORT KestConnection *kest_connection_open_private(const char *address, KestError *error);
KEST_EXPORT KestConnection *kest_connection_ref(KestConnection *connection);
/* Dropping the last reference of a connection that is still connected is
 * a bug of the caller: it is reported and the connection is kept. */
KEST_EXPORT void kest_connection_unref(KestConnection *connection);
/* Private connections only. */
KEST_EXPORT void kest_connection_close(KestConnection *connection);

/* State. */
KEST_EXPORT kest_bool_t kest_connection_get_is_connected(KestConnection *connection);
KEST_EXPORT kest_bool_t kest_connection_get_is_authenticated(KestConnection *connection);
KEST_EXPORT kest_bool_t kest_connection_get_is_anonymous(KestConnection *connection);
/* A new copy of the server's identity (free with kest_free), or null. */
KEST_EXPORT char *kest_connection_get_server_id(KestConnection *connection);
KEST_EXPORT kest_bool_t kest_connection_can_send_type(KestConnection *connection, int type);
KEST_EXPORT kest_bool_t kest_connection_get_unix_fd(KestConnection *connection, int *fd);
KEST_EXPORT kest_bool_t kest_connection_get_socket(KestConnection *connection, int *fd);
KEST_EXPORT kest_bool_t kest_connection_get_unix_user(KestConnection *connection, unsigned long *uid);
KEST_EXPORT kest_bool_t kest_connection_get_unix_process_id(KestConnection *connection, unsigned long *pid);
KEST_EXPORT kest_bool_t kest_connection_get_adt_audit_session_data(KestConnection *connection, void **data,
                                                                   int32_t *data_size);
KEST_EXPORT kest_bool_t kest_connection_get_windows_user(KestConnection *connection, char **windows_sid_p);
KEST_EXPORT kest_bool_t kest_connection_has_messages_to_send(KestConnection *connection);
/* Bytes and descriptors of the messages waiting to be written. */
KEST_EXPORT long kest_connection_get_outgoing_size(KestConnection *connection);
KEST_EXPORT long kest_connection_get_outgoing_unix_fds(KestConnection *connection);

/* Sending.  The message is locked and queued; *client_serial (may be null)
 * receives its serial.  False when memory runs out (nothing is queued) or
 * when the message carries descriptors the connection cannot pass. */
KEST_EXPORT kest_bool_t kest_connection_send(KestConnection *connection, KestMessage *message,
                                             uint32_t *client_serial);
KEST_EXPORT KestPreallocatedSend *kest_connection_preallocate_send(KestConnection *connection);
KEST_EXPORT void kest_connection_free_preallocated_send(KestConnection *connection,
                                                        KestPreallocatedSend *preallocated);
/* Cannot fail; consumes the preallocation. */
KEST_EXPORT void kest_connection_send_preallocated(KestConnection *connection, KestPreallocatedSend *preallocated,
                                                   KestMessage *message, uint32_t *client_serial);
/* Sends with a reply expected.  *pending_return (may be null) receives the
 * pending call, or null when the connection is disconnected; false only
 * when memory runs out.  timeout_milliseconds: -1 for the default, 2147483647
 * for none. */
KEST_EXPORT kest_bool_t kest_connection_send_with_reply(KestConnection *connection, KestMessage *message,
                                                        KestPendingCall **pending_return,
                                                        int timeout_milliseconds);
/* Sends and waits for the reply; null with error set when no reply came or
 * the reply is an error. */
KEST_EXPORT KestMessage *kest_connection_send_with_reply_and_block(KestConnection *connection,
                                                                   KestMessage *message,
                                                                   int timeout_milliseconds, KestError *error);
/* Blocks until every queued message is written or the connection is lost. */
KEST_EXPORT void kest_connection_flush(KestConnection *connection);
/* One step of work, blocking at most timeout_milliseconds (-1: no limit):
 * dispatch a message if one is queued, else read and write.  The first
 * answers whether more is to come, the second whether still connected. */
KEST_EXPORT kest_bool_t kest_connection_read_write_dispatch(KestConnection *connection, int timeout_milliseconds);
KEST_EXPORT kest_bool_t kest_connection_read_write(KestConnection *connection, int timeout_milliseconds);

/* Receiving without dispatching.  A borrowed message stays at the head of
 * the queue and holds the dispatch right until it is returned or stolen. */
KEST_EXPORT KestMessage *kest_connection_borrow_message(KestConnection *connection);
KEST_EXPORT void kest_connection_return_message(KestConnection *connection, KestMessage *message);
KEST_EXPORT void kest_connection_steal_borrowed_message(KestConnection *connection, KestMessage *message);
/* The first queued message, now owned by the caller, or null. */
KEST_EXPORT KestMessage *kest_connection_pop_message(KestConnection *connection);

KEST_EXPORT KestDispatchStatus kest_connection_get_dispatch_status(KestConnection *connection);
/* Takes one received message off the queue and hands it to its handlers. */
KEST_EXPORT KestDispatchStatus kest_connection_dispatch(KestConnection *connection);

/* Driving. */
KEST_EXPORT kest_bool_t kest_connection_set_watch_functions(KestConnection *connection,
                                                            KestAddWatchFunction add_function,
                                                            KestRemoveWatchFunction remove_function,
                                                            KestWatchToggledFunction toggled_function, void *data,
                                                            KestFreeFunction free_data_function);
KEST_EXPORT kest_bool_t kest_connection_set_timeout_functions(KestConnection *connection,
                                                              KestAddTimeoutFunction add_function,
                                                              KestRemoveTimeoutFunction remove_function,
                                                              KestTimeoutToggledFunction toggled_function,
                                                              void *data, KestFreeFunction free_data_function);
KEST_EXPORT void kest_connection_set_wakeup_main_function(KestConnection *connection,
                                                          KestWakeupMainFunction wakeup_main_function, void *data,
                                                          KestFreeFunction free_data_function);
KEST_EXPORT void kest_connection_set_dispatch_status_function(KestConnection *connection,
                                                              KestDispatchStatusFunction function, void *data,
                                                              KestFreeFunction free_data_function);

/* Settings. */
/* Ends the process with status 1 once the "Disconnected" signal has been
 * taken out of the queue. */
KEST_EXPORT void kest_connection_set_exit_on_disconnect(KestConnection *connection,
                                                        kest_bool_t exit_on_disconnect);
KEST_EXPORT void kest_connection_set_route_peer_messages(KestConnection *connection, kest_bool_t value);
KEST_EXPORT void kest_connection_set_allow_anonymous(KestConnection *connection, kest_bool_t value);
KEST_EXPORT void kest_connection_set_unix_user_function(KestConnection *connection,
                                                        KestAllowUnixUserFunction function, void *data,
                                                        KestFreeFunction free_data_function);
KEST_EXPORT void kest_connection_set_windows_user_function(KestConnection *connection,
                                                           KestAllowWindowsUserFunction function, void *data,
                                                           KestFreeFunction free_data_function);
KEST_EXPORT void kest_connection_set_max_message_size(KestConnection *connection, long size);
KEST_EXPORT long kest_connection_get_max_message_size(KestConnection *connection);
KEST_EXPORT void kest_connection_set_max_message_unix_fds(KestConnection *connection, long n);
KEST_EXPORT long kest_connection_get_max_message_unix_fds(KestConnection *connection);
KEST_EXPORT void kest_connection_set_max_received_size(KestConnection *connection, long size);
KEST_EXPORT long kest_connection_get_max_received_size(KestConnection *connection);
KEST_EXPORT void kest_connection_set_max_received_unix_fds(KestConnection *connection, long n);
KEST_EXPORT long kest_connection_get_max_received_unix_fds(KestConnection *connection);
/* Process-wide: whether connections created from now on make the process
 * ignore SIGPIPE.  True at start. */
KEST_EXPORT void kest_connection_set_change_sigpipe(kest_bool_t change_sigpipe);

/* Application data attached to connections. */
KEST_EXPORT kest_bool_t kest_connection_allocate_data_slot(int32_t *slot_p);
KEST_EXPORT void kest_connection_free_data_slot(int32_t *slot_p);
KEST_EXPORT kest_bool_t kest_connection_set_data(KestConnection *connection, int32_t slot, void *data,
                                                 KestFreeFunction free_data_func);
KEST_EXPORT void *kest_connection_get_data(KestConnection *connection, int32_t slot);

KEST_END_DECLS

#endif
