// The bus methods about names: requesting and releasing them, asking who
// owns them, listing them, and starting the services that provide them
// (with the environment those services get).
#include <cstring>

#include "bus/common/bus-errors.h"
#include "bus/activation/activation.h"
#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/driver/driver-internal.h"
#include "bus/names/registry.h"
#include "kest/kest-connection.h"
#include "kest/kest-memory.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/list.h"
#include "kest/platform/process.h"

namespace {

// Answers the bus methods that deal in names. A handler reads the call's arguments, asks the
// registry or the activation object it reaches through the calling connection, and queues its
// reply on the transaction; when it returns false, the caller gets the error instead. No state is
// kept here: owners live in the registry, startable services and their environment in the
// activation object. Either object can be absent, and the handlers differ in how they answer then.
// The bus's own name is matched by comparison rather than left to the registry, and it comes first
// in both name lists.
bool is_bus_name(const char *name) { return strcmp(name, BUS_SERVICE_NAME) == 0; }

// The service named by the call's only argument, or null.
BusService *lookup_argument(KestConnection *connection, KestMessage *message, const char **name_p,
                            KestError *error) {
  *name_p = nullptr;
  // Callers tell two cases apart by the name: a null name means the argument could not be read and
  // the error is set, while a name with a null service means that nobody owns it.
  if (!kest_message_get_args(message, error, KEST_TYPE_STRING, name_p, KEST_TYPE_INVALID))
    return nullptr;
  BusRegistry *registry = bus_connection_get_registry(connection);
  // A missing registry looks the same as an unowned name, and no error is set for either. The
  // caller decides whether that is a plain answer, as in NameHasOwner, or an error, as in
  // GetNameOwner.
  return registry != nullptr ? bus_registry_lookup(registry, *name_p) : nullptr;
}

// Only root and the daemon's own user may change what every started
// service runs with.
bool may_update_activation_environment(KestConnection *connection, KestError *error) {
  unsigned long uid = 0;
  // The uid counts only when the lookup succeeded. It starts at 0, so without the first test a
  // connection whose user is unknown would pass for root.
  if (kest_connection_get_unix_user(connection, &uid) && (uid == 0 || uid == (unsigned long)_kest_geteuid()))
    return true;
  // A connection has no name until its Hello is done, hence the fallback text in the message.
  const char *name = bus_connection_get_name(connection);
  kest_set_error(error, KEST_ERROR_ACCESS_DENIED,
                 "Connection \"%s\" is not allowed to update the activation environment: only root and the "
                 "bus's own user may",
                 name != nullptr ? name : "(inactive)");
  return false;
}

}  // namespace

bool bus_driver_handle_acquire_service(KestConnection *connection, BusTransaction *transaction,
                                       KestMessage *message, KestError *error) {
  const char *name = nullptr;
  uint32_t flags = 0;
  if (!kest_message_get_args(message, error, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID))
    return false;
  unsigned int result = 0;
  // A true return says only that the request was processed; what became of it travels to the
  // caller in result.
  if (!bus_registry_acquire_service(bus_connection_get_registry(connection), connection, name, flags, &result,
                                    transaction, error))
    return false;
  // The reply helper reads the value through an untyped pointer, so it must sit in a variable of
  // exactly the type that KEST_TYPE_UINT32 stands for.
  uint32_t code = result;
  return bus_driver_reply_basic(connection, transaction, message, KEST_TYPE_UINT32, &code, error);
}

bool bus_driver_handle_release_service(KestConnection *connection, BusTransaction *transaction,
                                       KestMessage *message, KestError *error) {
  const char *name = nullptr;
  if (!kest_message_get_args(message, error, KEST_TYPE_STRING, &name, KEST_TYPE_INVALID))
    return false;
  unsigned int result = 0;
  // As with requesting, the outcome is a code in the reply, and false is kept for calls that
  // failed outright.
  if (!bus_registry_release_service(bus_connection_get_registry(connection), connection, name, &result,
                                    transaction, error))
    return false;
  uint32_t code = result;
  return bus_driver_reply_basic(connection, transaction, message, KEST_TYPE_UINT32, &code, error);
}

bool bus_driver_handle_activate_service(KestConnection *connection, BusTransaction *transaction,
                                        KestMessage *message, KestError *error) {
  const char *name = nullptr;
  uint32_t flags = 0;  // read and not used
  if (!kest_message_get_args(message, error, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID))
    return false;
  BusActivation *activation = bus_connection_get_activation(connection);
  // With no activation object nothing can be started, so any name gets the error for an unknown
  // service.
  if (activation == nullptr) {
    kest_set_error(error, KEST_ERROR_SERVICE_UNKNOWN, "The name %s was not provided by any .service files", name);
    return false;
  }
  // Activation sends the reply, now or when the service has started.
  return bus_activation_activate_service(activation, connection, transaction, false, message, name, error);
}

bool bus_driver_handle_update_activation_environment(KestConnection *connection, BusTransaction *transaction,
                                                     KestMessage *message, KestError *error) {
  if (!may_update_activation_environment(connection, error))
    return false;
  // May be null. That fails the call only once there is a pair to set, so an empty dictionary is
  // still acknowledged.
  BusActivation *activation = bus_connection_get_activation(connection);

  // Collect the pairs first (the strings belong to the message), so that
  // running out of memory while reading changes nothing.
  KestList *keys = nullptr;
  // The two lists run in parallel: the nth value belongs to the nth key, and the loops below rely
  // on their equal length.
  KestList *values = nullptr;
  bool ok = true;
  KestMessageIter iter;
  KestMessageIter array;
  kest_message_iter_init(message, &iter);
  kest_message_iter_recurse(&iter, &array);
  // The method table admits only a{ss}, so in a dispatched call this loop ends at the end of the
  // array or when memory runs out.
  while (ok && kest_message_iter_get_arg_type(&array) == KEST_TYPE_DICT_ENTRY) {
    KestMessageIter entry;
    kest_message_iter_recurse(&array, &entry);
    const char *key = nullptr;
    const char *value = nullptr;
    if (kest_message_iter_get_arg_type(&entry) != KEST_TYPE_STRING)
      break;
    kest_message_iter_get_basic(&entry, &key);
    kest_message_iter_next(&entry);
    if (kest_message_iter_get_arg_type(&entry) != KEST_TYPE_STRING)
      break;
    kest_message_iter_get_basic(&entry, &value);
    ok = _kest_list_append(&keys, const_cast<char *>(key));
    // If the value cannot be added, its key is taken off again, which keeps the lists the same
    // length.
    if (ok && !_kest_list_append(&values, const_cast<char *>(value))) {
      _kest_list_remove_last(&keys, const_cast<char *>(key));
      ok = false;
    }
    kest_message_iter_next(&array);
  }
  if (!ok)
    bus_set_oom(error);

  // Services could no longer be started with an environment past the cap.
  if (ok && activation != nullptr) {
    // The size is worked out for all the pairs together before the first one is set, so an update
    // that goes past the cap changes nothing. A total equal to the cap is still accepted; one byte
    // more is refused. A negative size means that memory ran out.
    long size = bus_activation_environment_size_after(activation, &keys, &values);
    if (size < 0) {
      bus_set_oom(error);
      ok = false;
    } else if (size > BUS_ACTIVATION_ENVIRONMENT_MAX_BYTES) {
      kest_set_error(error, KEST_ERROR_LIMITS_EXCEEDED,
                     "The activation environment would hold %ld bytes, more than the %ld allowed", size,
                     BUS_ACTIVATION_ENVIRONMENT_MAX_BYTES);
      ok = false;
    }
  }

  // Pairs set before a failure stay set.
  KestList *key_link = _kest_list_get_first_link(&keys);
  KestList *value_link = _kest_list_get_first_link(&values);
  // Only the key link is tested, because the lists are equally long. The walk stops at the first
  // failure: if the second of three pairs fails, the first is set and the third is not tried.
  while (ok && key_link != nullptr) {
    if (activation == nullptr) {
      kest_set_error(error, KEST_ERROR_FAILED, "Service activation is not available");
      ok = false;
      break;
    }
    ok = bus_activation_set_environment_variable(activation, static_cast<const char *>(key_link->data),
                                                 static_cast<const char *>(value_link->data), error);
    key_link = _kest_list_get_next_link(&keys, key_link);
    value_link = _kest_list_get_next_link(&values, value_link);
  }
  // Failures after the lists were begun clear ok instead of returning, so every such path comes
  // through here and frees the links.
  _kest_list_clear(&keys);
  _kest_list_clear(&values);
  return ok && send_ack_reply(connection, transaction, message, error);
}

bool bus_driver_handle_service_exists(KestConnection *connection, BusTransaction *transaction,
                                      KestMessage *message, KestError *error) {
  const char *name = nullptr;
  BusService *service = lookup_argument(connection, message, &name, error);
  // The error is already set when the name is null. A null service is no failure here: it makes
  // the answer false.
  if (name == nullptr)
    return false;
  // Held as kest_bool_t and not bool, since the reply reads it through an untyped pointer.
  kest_bool_t exists = is_bus_name(name) || service != nullptr;
  return bus_driver_reply_basic(connection, transaction, message, KEST_TYPE_BOOLEAN, &exists, error);
}

bool bus_driver_handle_list_services(KestConnection *connection, BusTransaction *transaction,
                                     KestMessage *message, KestError *error) {
  char **names = nullptr;
  int n_names = 0;
  BusRegistry *registry = bus_connection_get_registry(connection);
  // Without a registry the list is not an error: names stays null, the count stays 0, and the
  // reply holds just the bus's own name.
  if (registry != nullptr && !bus_registry_list_services(registry, &names, &n_names)) {
    bus_set_oom(error);
    return false;
  }
  bool ok = bus_driver_reply_string_array(connection, transaction, message, BUS_SERVICE_NAME, names, n_names, error);
  kest_free_string_array(names);
  return ok;
}

bool bus_driver_handle_list_activatable_services(KestConnection *connection, BusTransaction *transaction,
                                                 KestMessage *message, KestError *error) {
  char **names = nullptr;
  int n_names = 0;
  BusActivation *activation = bus_connection_get_activation(connection);
  // Handled like ListNames: without activation the reply still names the bus itself.
  if (activation != nullptr && !bus_activation_list_services(activation, &names, &n_names)) {
    bus_set_oom(error);
    return false;
  }
  bool ok = bus_driver_reply_string_array(connection, transaction, message, BUS_SERVICE_NAME, names, n_names, error);
  kest_free_string_array(names);
  return ok;
}

bool bus_driver_handle_get_service_owner(KestConnection *connection, BusTransaction *transaction,
                                         KestMessage *message, KestError *error) {
  const char *name = nullptr;
  BusService *service = lookup_argument(connection, message, &name, error);
  if (name == nullptr)
    return false;
  const char *owner;
  // The bus is its own owner. This is tested before the service, so a null lookup result does not
  // turn into an error for the bus's name.
  if (is_bus_name(name)) {
    owner = BUS_SERVICE_NAME;
  } else if (service == nullptr) {
    kest_set_error(error, KEST_ERROR_NAME_HAS_NO_OWNER, "Could not get owner of name '%s': no such name", name);
    return false;
  } else {
    // Only the primary owner is reported; those waiting for the name are seen through
    // ListQueuedOwners.
    owner = bus_connection_get_name(bus_service_get_primary_owners_connection(service));
    if (owner == nullptr) {
      kest_set_error(error, KEST_ERROR_FAILED, "Could not determine unique name for '%s'", name);
      return false;
    }
  }
  return bus_driver_reply_basic(connection, transaction, message, KEST_TYPE_STRING, &owner, error);
}

bool bus_driver_handle_list_queued_owners(KestConnection *connection, BusTransaction *transaction,
                                          KestMessage *message, KestError *error) {
  const char *name = nullptr;
  BusService *service = lookup_argument(connection, message, &name, error);
  if (name == nullptr)
    return false;
  // The bus's name has no queue to read, so the reply is an array of that one name, passed as the
  // leading element with no others after it.
  if (is_bus_name(name))
    return bus_driver_reply_string_array(connection, transaction, message, BUS_SERVICE_NAME, nullptr, 0, error);
  if (service == nullptr) {
    kest_set_error(error, KEST_ERROR_NAME_HAS_NO_OWNER, "Could not get owners of name '%s': no such name", name);
    return false;
  }

  KestList *owners = nullptr;
  if (!bus_service_list_queued_owners(service, &owners, error))
    return false;
  int n = _kest_list_get_length(&owners);
  // At least one element is requested, because an allocation of zero bytes may give null, which
  // would be taken for running out of memory.
  const char **names = static_cast<const char **>(kest_malloc(sizeof(const char *) * size_t(n > 0 ? n : 1)));
  bool ok = names != nullptr;
  if (ok) {
    int i = 0;
    for (KestList *link = _kest_list_get_first_link(&owners); link != nullptr;
         link = _kest_list_get_next_link(&owners, link))
      names[i++] = static_cast<const char *>(link->data);
    // No leading element this time: the array holds the queue's names alone, in list order.
    ok = bus_driver_reply_string_array(connection, transaction, message, nullptr, names, n, error);
  } else {
    bus_set_oom(error);
  }
  // Only the array and the list links are released; the strings they point to are not freed here.
  kest_free(names);
  _kest_list_clear(&owners);
  return ok;
}
