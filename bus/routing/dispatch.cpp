// Routing of every message a connection sends (to the driver, to the owner
// of its destination, to a service to start, to the match-rule listeners),
// and the wiring of the daemon's components through their hook tables.
#include "bus/routing/dispatch.h"

#include <cstring>

#include "bus/common/bus-errors.h"
#include "bus/activation/activation.h"
#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/driver/driver.h"
#include "bus/match/matchmaker.h"
#include "bus/names/registry.h"
#include "bus/routing/delivery.h"
#include "bus/routing/security-check.h"
#include "bus/daemon/testing-hooks.h"
#include "bus/core/transaction.h"
#include "bus/driver/stats.h"
#include "kest/connection/connection.h"
#include "kest/message/message.h"
#include "kest/kest-connection-handlers.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/list.h"

namespace {

// Accepts a null registry and answers as if the name had no owner, so the callers need no check of
// their own. It also serves as the context's registry_lookup hook.
BusService *lookup(BusRegistry *registry, const char *name) {
  return registry != nullptr ? bus_registry_lookup(registry, name) : nullptr;
}

// The matchmaker's owner question. `data` is the BusContext stored by bus_dispatch_install_hooks,
// and the registry is fetched from it on each call. Null means that the name has no service at the
// moment.
KestConnection *primary_owner(const char *name, void *data) {
  BusService *service = lookup(bus_context_get_registry(static_cast<BusContext *>(data)), name);
  return service != nullptr ? bus_service_get_primary_owners_connection(service) : nullptr;
}

// What is left to do after a handler failed: the error reply, or the
// preallocated out-of-memory reply with every effect undone.  Returns the
// transaction still to be executed, or null.
BusTransaction *answer_failure(KestConnection *connection, KestMessage *message, BusTransaction *transaction,
                               const KestError *error) {
  // A closed connection gets no reply, so the transaction goes back as it stands and bus_dispatch
  // executes what it has collected.
  if (!kest_connection_get_is_connected(connection))
    return transaction;
  // The error reply joins the transaction and goes out with the effects gathered before the
  // failure. An out-of-memory error skips this attempt, and an attempt that itself fails falls
  // through to the preallocated reply.
  if (transaction != nullptr && !bus_error_is_oom(error) &&
      bus_transaction_send_error_reply(transaction, connection, error, message))
    return transaction;
  // Uses the reply that bus_dispatch reserved before it created the transaction, so the sender
  // gets an answer even when nothing more can be allocated.
  bus_connection_send_oom_error(connection, message);
  if (transaction != nullptr)
    bus_transaction_cancel_and_free(transaction);
  // Null tells bus_dispatch that the transaction is gone and must not be executed.
  return nullptr;
}

}  // namespace

KestHandlerResult bus_dispatch(KestConnection *connection, KestMessage *message) {
  const char *service_name = kest_message_get_destination(message);
  if (service_name == nullptr) {
    // A disconnection releases what the connection held, so it must not
    // wait for memory itself.
    if (kest_message_is_signal(message, KEST_INTERFACE_LOCAL, "Disconnected")) {
      // bus_connection_disconnected releases what the connection held; the extra reference keeps
      // the object itself valid until that call has returned.
      kest_connection_ref(connection);
      bus_connection_disconnected(connection);
      kest_connection_unref(connection);
      return KEST_HANDLER_RESULT_HANDLED;
    }
    // A signal without destination is a broadcast and goes on to the match-rule listeners;
    // everything else leaves here, before any memory is reserved.
    if (kest_message_get_type(message) != KEST_MESSAGE_TYPE_SIGNAL)
      return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // Without the out-of-memory reply in hand the message is not handled
  // yet: the connection offers it again once memory may be available.
  if (!bus_connection_preallocate_oom_error(connection))
    return KEST_HANDLER_RESULT_NEED_MEMORY;

  // The connection's record, looked up once; a connection is active once
  // its record has a name.
  BusConnectionData *d = bus_connection_get_data(connection);
  bus_stats_note_routed(connection, d, message);
  BusContext *context = d->connections->context;
  KestError error = KEST_ERROR_INIT;
  BusTransaction *transaction = bus_transaction_new(context);
  // The steps of this chain run in order until one fails, and each failure counts as out of
  // memory. Routing starts only when the transaction exists, a named connection's sender field is
  // written and the message is charged to its user.
  if (transaction == nullptr) {
    bus_set_oom(&error);
  } else if (d->name != nullptr && !_kest_message_set_sender_prepared(message, d->sender_field)) {
    bus_set_oom(&error);
  } else if (!bus_connection_charge_user_incoming(connection, message)) {
    bus_set_oom(&error);
  } else {
    // Setting the sender may have moved the header's strings.
    service_name = kest_message_get_destination(message);
    // A unique name (the usual destination) is never the bus's.
    if (service_name != nullptr && service_name[0] != ':' && strcmp(service_name, BUS_SERVICE_NAME) == 0) {
      // Null for both recipients stands for the bus itself. The driver runs only after the check
      // has passed, and listeners see the message only after the driver has succeeded, with no
      // addressed recipient because the driver was the addressee.
      if (bus_context_check_security_policy(context, transaction, connection, nullptr, nullptr, message, &error) &&
          bus_driver_handle_message(connection, transaction, message, &error))
        bus_deliver_to_matches(transaction, connection, nullptr, message, &error);
    } else if (d->name == nullptr) {
      // A client must talk to the bus first.
      kest_connection_close(connection);
    } else if (service_name != nullptr) {
      BusRegistry *registry = bus_context_get_registry(context);
      // `last_destination` lives in the sender's record, so the cached lookup carries over from
      // one message of this connection to the next.
      BusService *service =
          registry != nullptr ? bus_registry_lookup_cached(registry, service_name, &d->last_destination) : nullptr;
      // Only a name without an owner can start a service. With the auto-start flag the message is
      // handed to activation; without it the sender gets NameHasNoOwner, even if some service
      // could provide the name.
      if (service == nullptr && kest_message_get_auto_start(message)) {
        BusActivation *activation = bus_context_get_activation(context);
        if (activation == nullptr)
          kest_set_error(&error, KEST_ERROR_SERVICE_UNKNOWN, "The name %s was not provided by any .service files",
                         service_name);
        else
          bus_activation_activate_service(activation, connection, transaction, true, message, service_name, &error);
      } else if (service == nullptr) {
        kest_set_error(&error, KEST_ERROR_NAME_HAS_NO_OWNER, "Name \"%s\" does not exist", service_name);
      } else {
        bus_deliver_to_matches(transaction, connection, bus_service_get_primary_owners_connection(service), message,
                             &error);
      }
    } else {
      bus_deliver_to_matches(transaction, connection, nullptr, message, &error);
    }
  }

  // answer_failure may have cancelled and freed the transaction, so its result has to replace the
  // old pointer before the execution below.
  if (kest_error_is_set(&error)) {
    transaction = answer_failure(connection, message, transaction, &error);
    kest_error_free(&error);
  }
  // A connection closed above for not talking to the bus first also ends here, with a transaction
  // into which nothing was routed.
  if (transaction != nullptr)
    bus_transaction_execute_and_free(transaction);
  return KEST_HANDLER_RESULT_HANDLED;
}

KestHandlerResult bus_dispatch_message_filter(KestConnection *connection, KestMessage *message, void *data) {
  (void)data;
  // The testing hooks receive bus_dispatch as a function and route through it themselves.
  if (bus_testing_hooks_enabled())
    return bus_testing_dispatch(connection, message, bus_dispatch);
  return bus_dispatch(connection, message);
}

// Needs no data and no free function, since bus_dispatch finds all its state through the
// connection's record.
bool bus_dispatch_add_connection(KestConnection *connection) {
  return kest_connection_add_filter(connection, bus_dispatch_message_filter, nullptr, nullptr);
}

void bus_dispatch_remove_connection(KestConnection *connection) {
  bus_driver_remove_connection(connection);
  // Function and data must be the pair given at registration, as they identify the filter to take
  // out.
  kest_connection_remove_filter(connection, bus_dispatch_message_filter, nullptr);
}

void bus_dispatch_install_hooks(BusContext *context) {
  BusContextHooks context_hooks{};
  context_hooks.registry_lookup = lookup;
  context_hooks.service_remove_owner = bus_service_remove_owner;
  context_hooks.dispatch_add_connection = bus_dispatch_add_connection;
  context_hooks.dispatch_remove_connection = bus_dispatch_remove_connection;
  context_hooks.check_security_policy = bus_context_check_security_policy;
  bus_context_set_hooks(context, &context_hooks);

  BusRegistry *registry = bus_context_get_registry(context);
  if (registry != nullptr) {
    // Setting null first makes the copy below start from what the registry uses without installed
    // hooks, so a second call does not build on the entries of the first.
    bus_registry_set_hooks(registry, nullptr);
    BusRegistryHooks registry_hooks = *bus_registry_get_hooks(registry);
    registry_hooks.send_service_owner_changed = bus_driver_send_service_owner_changed;
    registry_hooks.send_service_lost = bus_driver_send_service_lost;
    registry_hooks.send_service_acquired = bus_driver_send_service_acquired;
    registry_hooks.get_activation = bus_context_get_activation;
    // A context without activation counts as success. False would report a failure to the registry
    // although there was nothing to do.
    registry_hooks.activation_service_created = [](BusActivation *activation, const char *service_name,
                                                   BusTransaction *transaction, KestError *error) {
      return activation == nullptr || bus_activation_service_created(activation, service_name, transaction, error);
    };
    registry_hooks.activation_send_pending_auto_activation_messages =
        [](BusActivation *activation, BusService *service, BusTransaction *transaction, KestError *error) {
          return activation == nullptr ||
                 bus_activation_send_pending_auto_activation_messages(activation, service, transaction, error);
        };
    bus_registry_set_hooks(registry, &registry_hooks);
  }

  BusMatchmaker *matchmaker = bus_context_get_matchmaker(context);
  if (matchmaker != nullptr) {
    // Starts from the present table, so the entries not set here keep their values. `data` must be
    // the context, because primary_owner casts it back to one.
    BusMatchmakerHooks matchmaker_hooks = matchmaker->hooks;
    matchmaker_hooks.get_primary_owner = primary_owner;
    matchmaker_hooks.data = context;
    bus_matchmaker_set_hooks(matchmaker, &matchmaker_hooks);
  }
}
