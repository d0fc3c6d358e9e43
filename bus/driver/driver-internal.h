// Shared by the files of the bus driver: the method handlers and the small
// helpers they have in common.
#ifndef KEST_BUS_DRIVER_INTERNAL_H
#define KEST_BUS_DRIVER_INTERNAL_H

#include "kest/kest-errors.h"

struct BusTransaction;
struct KestConnection;
struct KestMessage;

typedef bool (*BusDriverHandlerFunction)(KestConnection *connection, BusTransaction *transaction,
                                         KestMessage *message, KestError *error);

// One method of the bus: the exact signature a call must have, the
// signature of its reply and its handler.
struct MessageHandler {
  const char *name;
  const char *in_args;
  const char *out_args;
  BusDriverHandlerFunction handler;
};

// One interface: its methods (ended by an entry with a null name) and text
// added to its introspection, or null.
struct InterfaceHandler {
  const char *name;
  const MessageHandler *message_handlers;
  const char *extra_introspection;
};

// The interfaces in the order they are searched and introspected, ended
// by an entry with a null name.
extern const InterfaceHandler interface_handlers[];


// An empty method return to `message`, unless it asked for no reply.
bool send_ack_reply(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                    KestError *error);
// Queues `reply` (a method return built by the caller, consumed here) from
// the bus to the connection; false with NoMemory when that fails.
bool bus_driver_send_reply(KestConnection *connection, BusTransaction *transaction, KestMessage *reply,
                           KestError *error);
// A method return to `message` carrying one basic value.
bool bus_driver_reply_basic(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                            int type, const void *value, KestError *error);
// A method return to `message` carrying an array of strings: `first` (when
// not null) and then names[0 .. n_names - 1].
bool bus_driver_reply_string_array(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                                   const char *first, const char *const *names, int n_names, KestError *error);

// The connection that is the primary owner of the name the call names in
// its only argument.  Not registered: NameHasNoOwner "Could not get %s of
// name '%s': no such name" with `what`.  *name_p receives the name (owned
// by the message).
bool bus_driver_get_conn_helper(KestConnection *connection, KestMessage *message, const char *what,
                                const char **name_p, KestConnection **peer_conn_p, KestError *error);

bool bus_driver_handle_hello(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_acquire_service(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_release_service(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_activate_service(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_update_activation_environment(KestConnection *, BusTransaction *, KestMessage *,
                                                     KestError *);
bool bus_driver_handle_service_exists(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_list_services(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_list_activatable_services(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_add_match(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_remove_match(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_get_service_owner(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_list_queued_owners(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_get_connection_unix_user(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_get_connection_unix_process_id(KestConnection *, BusTransaction *, KestMessage *,
                                                      KestError *);
bool bus_driver_handle_get_adt_audit_session_data(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_get_connection_selinux_security_context(KestConnection *, BusTransaction *, KestMessage *,
                                                               KestError *);
bool bus_driver_handle_reload_config(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_get_id(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_get_stats(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_get_connection_stats(KestConnection *, BusTransaction *, KestMessage *, KestError *);
bool bus_driver_handle_introspect(KestConnection *, BusTransaction *, KestMessage *, KestError *);

#endif
