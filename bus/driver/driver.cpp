// The bus driver's method table and dispatch, registration (Hello), the
// name-change signals, and the replies the handlers share.
#include "bus/driver/driver.h"

#include <cstring>

#include "bus/common/bus-errors.h"
#include "bus/activation/activation.h"
#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/routing/delivery.h"
#include "bus/driver/driver-internal.h"
#include "bus/names/registry.h"
#include "bus/core/transaction.h"
#include "kest/kest-connection.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/string-buffer.h"

namespace {


// Routes messages addressed to the bus itself and builds what it sends back.
// bus_driver_handle_message goes through the interface table to a method table like this one,
// checks the argument signature and calls the handler, which queues its answer on the transaction
// through the shared reply functions. Hello turns a new connection into a named one and undoes
// that if a later step fails. Name changes go out as signals, either to one connection or by match
// rules. An entry holds the method name, its input and output signatures and its handler, and a
// null entry ends the table.
const MessageHandler kest_message_handlers[] = {
    {"Hello", "", "s", bus_driver_handle_hello},
    {"RequestName", "su", "u", bus_driver_handle_acquire_service},
    {"ReleaseName", "s", "u", bus_driver_handle_release_service},
    {"StartServiceByName", "su", "u", bus_driver_handle_activate_service},
    {"UpdateActivationEnvironment", "a{ss}", "", bus_driver_handle_update_activation_environment},
    {"NameHasOwner", "s", "b", bus_driver_handle_service_exists},
    {"ListNames", "", "as", bus_driver_handle_list_services},
    {"ListActivatableNames", "", "as", bus_driver_handle_list_activatable_services},
    {"AddMatch", "s", "", bus_driver_handle_add_match},
    {"RemoveMatch", "s", "", bus_driver_handle_remove_match},
    {"GetNameOwner", "s", "s", bus_driver_handle_get_service_owner},
    {"ListQueuedOwners", "s", "as", bus_driver_handle_list_queued_owners},
    {"GetConnectionUnixUser", "s", "u", bus_driver_handle_get_connection_unix_user},
    {"GetConnectionUnixProcessID", "s", "u", bus_driver_handle_get_connection_unix_process_id},
    {"GetAdtAuditSessionData", "s", "ay", bus_driver_handle_get_adt_audit_session_data},
    {"GetConnectionSELinuxSecurityContext", "s", "ay", bus_driver_handle_get_connection_selinux_security_context},
    {"ReloadConfig", "", "", bus_driver_handle_reload_config},
    {"GetId", "", "s", bus_driver_handle_get_id},
    {nullptr, nullptr, nullptr, nullptr},
};

const MessageHandler introspectable_message_handlers[] = {
    {"Introspect", "", "s", bus_driver_handle_introspect},
    {nullptr, nullptr, nullptr, nullptr},
};

const MessageHandler stats_message_handlers[] = {
    {"GetStats", "", "a{sv}", bus_driver_handle_get_stats},
    {"GetConnectionStats", "s", "a{sv}", bus_driver_handle_get_connection_stats},
    {nullptr, nullptr, nullptr, nullptr},
};

// Describes the signals, which have no entry in the method tables. It must agree with what the
// send functions below produce: three strings for NameOwnerChanged, one for NameLost and
// NameAcquired.
const char kest_extra_introspection[] =
    "    <signal name=\"NameOwnerChanged\">\n"
    "      <arg type=\"s\"/>\n"
    "      <arg type=\"s\"/>\n"
    "      <arg type=\"s\"/>\n"
    "    </signal>\n"
    "    <signal name=\"NameLost\">\n"
    "      <arg type=\"s\"/>\n"
    "    </signal>\n"
    "    <signal name=\"NameAcquired\">\n"
    "      <arg type=\"s\"/>\n"
    "    </signal>\n";

// A signal of the bus object, sent by the bus, with one or three string
// arguments; null when memory runs out.
KestMessage *new_name_signal(const char *member, const char *const *args, int n_args) {
  // The caller owns the returned message and has to release it.
  KestMessage *message = kest_message_new_signal(BUS_DRIVER_PATH, BUS_DRIVER_INTERFACE, member);
  if (message == nullptr)
    return nullptr;
  bool ok = kest_message_set_sender(message, BUS_SERVICE_NAME);
  KestMessageIter iter;
  kest_message_iter_init_append(message, &iter);
  // Each argument is passed as the address of its pointer, the form in which strings are appended.
  // The entries must not be null.
  for (int i = 0; ok && i < n_args; i++)
    ok = kest_message_iter_append_basic(&iter, KEST_TYPE_STRING, &args[i]);
  if (!ok) {
    kest_message_unref(message);
    return nullptr;
  }
  return message;
}

// NameLost or NameAcquired, to `connection` alone.
bool send_name_signal(const char *member, KestConnection *connection, const char *service_name,
                      BusTransaction *transaction, KestError *error) {
  KestMessage *message = new_name_signal(member, &service_name, 1);
  bool ok = message != nullptr;
  const char *name = bus_connection_get_name(connection);
  // A connection without a unique name still gets the signal, only with no destination written in
  // it.
  if (ok && name != nullptr)
    ok = kest_message_set_destination(message, name);
  if (ok)
    ok = bus_transaction_send_from_driver(transaction, connection, message);
  // Our reference is dropped whether or not the sending worked; the message is null only if it
  // could not be built.
  if (message != nullptr)
    kest_message_unref(message);
  if (!ok)
    bus_set_oom(error);
  return ok;
}

// The reply to Hello: the new unique name.
bool bus_driver_send_welcome_message(KestConnection *connection, KestMessage *hello_message,
                                     BusTransaction *transaction, KestError *error) {
  // Must run after bus_connection_complete, which gives the connection the name returned here.
  const char *name = bus_connection_get_name(connection);
  return bus_driver_reply_basic(connection, transaction, hello_message, KEST_TYPE_STRING, &name, error);
}

// A Hello whose transaction is cancelled leaves the connection incomplete
// again.
void cancel_complete(void *data) { bus_connection_undo_complete(static_cast<KestConnection *>(data)); }

// Drops the reference that Hello takes for its cancel hook, so the connection cannot vanish while
// the transaction may still call cancel_complete.
void unref_connection(void *data) { kest_connection_unref(static_cast<KestConnection *>(data)); }

}  // namespace

// Searched from top to bottom, so for a call that names no interface the order here decides which
// one is tried first. The third field is extra introspection text, or null when the interface has
// none.
const InterfaceHandler interface_handlers[] = {
    {BUS_DRIVER_INTERFACE, kest_message_handlers, kest_extra_introspection},
    {BUS_DRIVER_INTROSPECTABLE_INTERFACE, introspectable_message_handlers, nullptr},
    {BUS_DRIVER_STATS_INTERFACE, stats_message_handlers, nullptr},
    {nullptr, nullptr, nullptr},
};

// Takes over the caller's reference to the reply, on failure as well as on success, so callers
// return its result directly and do not touch the reply again.
bool bus_driver_send_reply(KestConnection *connection, BusTransaction *transaction, KestMessage *reply,
                           KestError *error) {
  bool ok = bus_transaction_send_from_driver(transaction, connection, reply);
  kest_message_unref(reply);
  if (!ok)
    bus_set_oom(error);
  return ok;
}

// For methods that return no values. When the caller asked for no reply, nothing is built and the
// call counts as a success.
bool send_ack_reply(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                    KestError *error) {
  if (kest_message_get_no_reply(message))
    return true;
  KestMessage *reply = kest_message_new_method_return(message);
  if (reply == nullptr) {
    bus_set_oom(error);
    return false;
  }
  return bus_driver_send_reply(connection, transaction, reply, error);
}

// Replies with a single value. The type and the pointer must match: value is the address of the
// number, or for a string the address of the char pointer, not the text itself.
bool bus_driver_reply_basic(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                            int type, const void *value, KestError *error) {
  KestMessage *reply = kest_message_new_method_return(message);
  if (reply == nullptr || !kest_message_append_args(reply, type, value, KEST_TYPE_INVALID)) {
    if (reply != nullptr)
      kest_message_unref(reply);
    bus_set_oom(error);
    return false;
  }
  return bus_driver_send_reply(connection, transaction, reply, error);
}

// Replies with an array of strings: first, unless it is null, then the n_names entries of names. A
// null first with a count of 0 gives an empty array, and names is not read when the count is 0.
bool bus_driver_reply_string_array(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                                   const char *first, const char *const *names, int n_names, KestError *error) {
  KestMessage *reply = kest_message_new_method_return(message);
  if (reply == nullptr) {
    bus_set_oom(error);
    return false;
  }
  KestMessageIter iter;
  KestMessageIter sub;
  kest_message_iter_init_append(reply, &iter);
  bool ok = kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, KEST_TYPE_STRING_AS_STRING, &sub);
  if (ok) {
    if (first != nullptr)
      ok = kest_message_iter_append_basic(&sub, KEST_TYPE_STRING, &first);
    for (int i = 0; ok && i < n_names; i++)
      ok = kest_message_iter_append_basic(&sub, KEST_TYPE_STRING, &names[i]);
    // An array that was opened has to be either closed or abandoned before the reply is let go.
    if (ok)
      ok = kest_message_iter_close_container(&iter, &sub);
    else
      kest_message_iter_abandon_container(&iter, &sub);
  }
  if (!ok) {
    kest_message_unref(reply);
    bus_set_oom(error);
    return false;
  }
  return bus_driver_send_reply(connection, transaction, reply, error);
}

// Shared by methods that ask about the connection behind a name. The two results are written only
// on success, and the name belongs to the message, so it must not outlive it. The word in what
// serves only the error text.
bool bus_driver_get_conn_helper(KestConnection *connection, KestMessage *message, const char *what,
                                const char **name_p, KestConnection **peer_conn_p, KestError *error) {
  const char *name = nullptr;
  if (!kest_message_get_args(message, error, KEST_TYPE_STRING, &name, KEST_TYPE_INVALID))
    return false;
  BusRegistry *registry = bus_connection_get_registry(connection);
  // The bus's own name gets no special treatment here, unlike in GetNameOwner: it is looked up
  // like any other.
  BusService *service = registry != nullptr ? bus_registry_lookup(registry, name) : nullptr;
  if (service == nullptr) {
    kest_set_error(error, KEST_ERROR_NAME_HAS_NO_OWNER, "Could not get %s of name '%s': no such name", what, name);
    return false;
  }
  *name_p = name;
  *peer_conn_p = bus_service_get_primary_owners_connection(service);
  return true;
}

// Finds the handler by interface, member and signature, in that order. True means handled or
// ignored; false from the lookup comes with an error that tells which of the three did not fit.
bool bus_driver_handle_message(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                               KestError *error) {
  // Tested before the check on the message type, which would otherwise drop this signal along with
  // the rest. It tells the activation object that a start failed, and without one there is nothing
  // to do.
  if (kest_message_is_signal(message, BUS_SYSTEMD_ACTIVATOR_INTERFACE, "ActivationFailure")) {
    BusActivation *activation = bus_connection_get_activation(connection);
    return activation == nullptr || kest_activation_systemd_failure(activation, message);
  }
  // Other signals, returns and errors sent to the bus are ignored without an error.
  if (kest_message_get_type(message) != KEST_MESSAGE_TYPE_METHOD_CALL)
    return true;

  const char *interface = kest_message_get_interface(message);
  const char *member = kest_message_get_member(message);
  const char *signature = kest_message_get_signature(message);
  bool found_interface = false;
  for (const InterfaceHandler *ih = interface_handlers; ih->name != nullptr; ih++) {
    // A call may leave out its interface. Every table is then searched, and the first one with a
    // method of that name wins.
    if (interface != nullptr && strcmp(interface, ih->name) != 0)
      continue;
    for (const MessageHandler *mh = ih->message_handlers; mh->name != nullptr; mh++) {
      if (member == nullptr || strcmp(member, mh->name) != 0)
        continue;
      // A matching name ends the search, even with the wrong signature. NameHasOwner called with a
      // number gives an invalid arguments error showing u where s was expected, not an unknown
      // method.
      if (strcmp(signature, mh->in_args) == 0)
        return mh->handler(connection, transaction, message, error);
      kest_set_error(error, KEST_ERROR_INVALID_ARGS, "Call to %s has wrong args (%s, expected %s)\n", member,
                     signature, mh->in_args);
      return false;
    }
    // Reached only when a table was searched without finding the member. It separates an unknown
    // method from an unknown interface below; a call with no interface is always reported as an
    // unknown method.
    found_interface = true;
  }
  kest_set_error(error, found_interface ? KEST_ERROR_UNKNOWN_METHOD : KEST_ERROR_UNKNOWN_INTERFACE,
                 "%s does not understand message %s", BUS_SERVICE_NAME, member != nullptr ? member : "(unset)");
  return false;
}

void bus_driver_remove_connection(KestConnection *connection) { (void)connection; }

// Gives the connection its unique name and makes it active, in steps that each depend on the one
// before. Once the name string exists, failures clear ok and fall through to the cleanup at the
// end.
bool bus_driver_handle_hello(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                             KestError *error) {
  // A second Hello is refused, as the connection already has its unique name.
  if (bus_connection_is_active(connection)) {
    kest_set_error(error, KEST_ERROR_FAILED, "Already handled an Hello message");
    return false;
  }
  // Checked before a name is made, so a connection over the limits is turned away with nothing to
  // undo.
  if (!bus_connections_check_limits(bus_connection_get_connections(connection), connection, error))
    return false;

  BusRegistry *registry = bus_connection_get_registry(connection);
  KestString unique_name;
  if (!_kest_string_init(&unique_name)) {
    bus_set_oom(error);
    return false;
  }
  bool ok = create_unique_client_name(bus_connection_get_context(connection), registry, &unique_name);
  if (!ok)
    bus_set_oom(error);
  // Points into unique_name, so that string is freed only at the very end, after the last use of
  // name.
  const char *name = _kest_string_get_const_data(&unique_name);
  bool completed = false;
  // completed remembers that this step succeeded even if ok is cleared later, and so decides
  // whether there is something to undo.
  if (ok)
    ok = completed = bus_connection_complete(connection, name, error);
  if (ok) {
    // The reference belongs to the hook, which gives it back through unref_connection. If the hook
    // cannot be added, it has to be dropped here.
    kest_connection_ref(connection);
    if (!bus_transaction_add_cancel_hook(transaction, cancel_complete, connection, unref_connection)) {
      kest_connection_unref(connection);
      bus_set_oom(error);
      ok = false;
    }
  }
  // The Hello was sent before the connection had a name, so its sender can be filled in only now.
  if (ok && !kest_message_set_sender(message, name)) {
    bus_set_oom(error);
    ok = false;
  }
  // The reply is queued before the registry step, so it comes ahead of anything that step adds to
  // the transaction.
  if (ok)
    ok = bus_driver_send_welcome_message(connection, message, transaction, error);
  // Registers the unique name with this connection as its owner, so that it can be looked up like
  // any other name.
  if (ok && registry != nullptr)
    ok = bus_registry_ensure(registry, name, connection, 0, transaction, error) != nullptr;
  // A failed Hello leaves the connection as it found it, free to try again
  // (the cancel hook covers a failure after the handler, in routing).
  if (!ok && completed)
    bus_connection_undo_complete(connection);
  _kest_string_free(&unique_name);
  return ok;
}

bool bus_driver_send_service_owner_changed(const char *service_name, const char *old_owner, const char *new_owner,
                                           BusTransaction *transaction, KestError *error) {
  // Strings in a message cannot be null, so a missing owner is sent as an empty one. For a name
  // that gets its first owner :1.5, the arguments are the name, an empty string and :1.5.
  const char *args[3] = {service_name, old_owner != nullptr ? old_owner : "", new_owner != nullptr ? new_owner : ""};
  KestMessage *message = new_name_signal("NameOwnerChanged", args, 3);
  if (message == nullptr) {
    bus_set_oom(error);
    return false;
  }
  // Goes to the connections whose match rules fit, not to a single receiver. A failure here sets
  // the error itself, so none is added.
  bool ok = bus_deliver_to_matches(transaction, nullptr, nullptr, message, error);
  kest_message_unref(message);
  return ok;
}

bool bus_driver_send_service_lost(KestConnection *connection, const char *service_name, BusTransaction *transaction,
                                  KestError *error) {
  return send_name_signal("NameLost", connection, service_name, transaction, error);
}

bool bus_driver_send_service_acquired(KestConnection *connection, const char *service_name,
                                      BusTransaction *transaction, KestError *error) {
  return send_name_signal("NameAcquired", connection, service_name, transaction, error);
}

// Runs the reload inside the call, so the reply is queued only after the new configuration has
// been taken up.
bool bus_driver_handle_reload_config(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                                     KestError *error) {
  BusContext *context = bus_connection_get_context(connection);
  // The reload function is an optional hook of the context; without it the method fails with an
  // error and changes nothing.
  if (context->reload_config == nullptr) {
    kest_set_error(error, KEST_ERROR_FAILED, "Configuration reload is not available");
    return false;
  }
  if (!context->reload_config(context, error))
    return false;
  // Queued even when the call asked for no reply, like every reply but the
  // plain acknowledgements.
  KestMessage *reply = kest_message_new_method_return(message);
  // Running out of memory at this point fails the call but does not take back the reload.
  if (reply == nullptr) {
    bus_set_oom(error);
    return false;
  }
  return bus_driver_send_reply(connection, transaction, reply, error);
}

bool bus_driver_handle_get_id(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                              KestError *error) {
  KestString uuid;
  if (!_kest_string_init(&uuid)) {
    bus_set_oom(error);
    return false;
  }
  bool ok = bus_context_get_id(bus_connection_get_context(connection), &uuid);
  if (!ok)
    bus_set_oom(error);
  // Points into uuid, which must therefore stay alive until the reply has been built. After a
  // failure the text is not used.
  const char *text = _kest_string_get_const_data(&uuid);
  if (ok)
    ok = bus_driver_reply_basic(connection, transaction, message, KEST_TYPE_STRING, &text, error);
  _kest_string_free(&uuid);
  return ok;
}
