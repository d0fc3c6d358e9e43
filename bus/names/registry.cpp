// The registry of bus names: lookup, creation, the rules of requesting
// and releasing a name.
#include "bus/names/registry.h"

#include <cstring>

#include "bus/common/bus-errors.h"
#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/policy/policy.h"
#include "bus/names/registry-internal.h"
#include "bus/policy/selinux.h"
#include "kest/foundation/hash-table.h"
#include "kest/foundation/list.h"
#include "kest/foundation/mem-pool.h"
#include "kest/foundation/memory-internal.h"
#include "kest/wire/validate.h"

namespace {


// The table a registry starts with and falls back to when it is given no hooks of its own. The
// slots left null are steps the registry skips: each caller in this file tests such a hook before
// calling it, so owner-change messages and the activation calls happen only once a fuller table
// has been set.
const BusRegistryHooks kDefaultHooks = {
    bus_connection_get_name,
    bus_connection_get_policy,
    bus_connection_get_n_services_owned,
    bus_connection_add_owned_service_link,
    bus_connection_remove_owned_service,
    bus_transaction_add_cancel_hook,
    bus_context_get_max_services_per_connection,
    nullptr,
    nullptr,
    nullptr,
    bus_context_get_activation,
    nullptr,
    nullptr,
};

// For error texts only: a connection that has no unique name yet, or whose name cannot be asked
// for, still gets a readable placeholder in place of a null "%s" argument.
const char *name_or_inactive(const BusRegistry *registry, KestConnection *connection) {
  const char *name = _bus_registry_connection_name(registry, connection);
  return name != nullptr ? name : "(inactive)";
}

// Formatting a null pointer through "%s" is undefined in printf-style functions, so a name that
// may be null goes through here before it reaches an error message.
const char *printable(const char *text) {
  return text != nullptr ? text : "(null)";
}

}  // namespace

const BusRegistryHooks &_bus_registry_hooks(const BusRegistry *registry) {
  return registry->hooks;
}

// Null covers three cases alike: no connection, no hook to ask, and a connection that has no name.
// Callers must therefore test the result before using it as a string.
const char *_bus_registry_connection_name(const BusRegistry *registry, KestConnection *connection) {
  if (connection == nullptr || registry->hooks.connection_get_name == nullptr)
    return nullptr;
  return registry->hooks.connection_get_name(connection);
}

// Copies the whole table, so the caller's struct need not outlive the call. Hooks are not merged
// with the earlier ones: a member left null in `hooks` is null from now on, even if the default
// had a function there. Passing null brings the defaults back.
void bus_registry_set_hooks(BusRegistry *registry, const BusRegistryHooks *hooks) {
  registry->hooks = hooks != nullptr ? *hooks : kDefaultHooks;
}

// Points into the registry itself, so it is valid only as long as the registry is, and its
// contents change with the next bus_registry_set_hooks.
const BusRegistryHooks *bus_registry_get_hooks(const BusRegistry *registry) {
  return &registry->hooks;
}

// Returns a registry holding one reference, or null when memory runs out. `context` is stored as
// it is, without a reference, and is later handed to the hooks that need it.
BusRegistry *bus_registry_new(BusContext *context) {
  auto *registry = static_cast<BusRegistry *>(kest_malloc0(sizeof(BusRegistry)));
  if (registry == nullptr)
    return nullptr;
  registry->refcount = 1;
  registry->context = context;
  registry->hooks = kDefaultHooks;
  // No free functions are given, since the table owns neither part of an entry: the key is the
  // service's own name string, and the service is released by hand.
  registry->service_hash = _kest_hash_table_new(KEST_HASH_STRING, nullptr, nullptr);
  registry->service_pool = _kest_mem_pool_new(sizeof(BusService), true);
  registry->owner_pool = _kest_mem_pool_new(sizeof(BusOwner), true);
  registry->service_sid_table = bus_selinux_id_table_new();
  if (registry->service_hash == nullptr || registry->service_pool == nullptr || registry->owner_pool == nullptr ||
      registry->service_sid_table == nullptr) {
    // The struct was zeroed when allocated, so the parts that could not be made are null and
    // bus_registry_unref skips them while freeing the others.
    bus_registry_unref(registry);
    return nullptr;
  }
  return registry;
}

BusRegistry *bus_registry_ref(BusRegistry *registry) {
  registry->refcount += 1;
  return registry;
}

// At zero, tears down the names first and the pools after them, because services and owners are
// allocated from those pools. It also has to cope with a half-built registry from
// bus_registry_new, hence the null tests.
void bus_registry_unref(BusRegistry *registry) {
  registry->refcount -= 1;
  if (registry->refcount > 0)
    return;
  // Names are about to be dropped, and a changed generation is what makes a BusRegistryLookupCache
  // filled earlier stop matching.
  registry->generation += 1;
  if (registry->service_hash != nullptr) {
    // Normally every connection has gone, and every name with it.
    KestHashIter iter;
    _kest_hash_iter_init(registry->service_hash, &iter);
    while (_kest_hash_iter_next(&iter)) {
      auto *service = static_cast<BusService *>(_kest_hash_iter_get_value(&iter));
      // The entry goes before the service does, because its key is the service's name and would
      // dangle once the service is freed.
      _kest_hash_iter_remove_entry(&iter);
      _bus_service_drop_owners(service);
      bus_service_unref(service);
    }
    _kest_hash_table_unref(registry->service_hash);
  }
  if (registry->service_pool != nullptr)
    _kest_mem_pool_free(registry->service_pool);
  if (registry->owner_pool != nullptr)
    _kest_mem_pool_free(registry->owner_pool);
  if (registry->service_sid_table != nullptr)
    _kest_hash_table_unref(registry->service_sid_table);
  kest_free(registry);
}

// The service is returned without a new reference, or null when nobody owns or queues for the
// name.
BusService *bus_registry_lookup(BusRegistry *registry, const char *name) {
  return static_cast<BusService *>(_kest_hash_table_lookup_string(registry->service_hash, name));
}

// Same answer as bus_registry_lookup, but a repeated question for one name costs a string
// comparison instead of a hash lookup.
BusService *bus_registry_lookup_cached(BusRegistry *registry, const char *name, BusRegistryLookupCache *cache) {
  // The order of the tests matters: cache->name belongs to the service, so it may be read only
  // after the generation has shown that no name was dropped since. If the cache was filled at
  // generation 7 and a name has gone since, making it 8, the test stops before strcmp.
  if (cache->service != nullptr && cache->registry == registry && cache->generation == registry->generation &&
      strcmp(cache->name, name) == 0)
    return cache->service;
  // Only a hit is remembered. A name that is not found leaves the cache as it was, so creating
  // that name later needs no invalidation.
  BusService *service = bus_registry_lookup(registry, name);
  if (service != nullptr)
    *cache = BusRegistryLookupCache{registry, registry->generation, service, service->name};
  return service;
}

// Returns the existing service untouched, ignoring the connection and flags, or creates one with
// the connection as its first owner. Null with the error set means that nothing was added to the
// table.
BusService *bus_registry_ensure(BusRegistry *registry, const char *name, KestConnection *owner_connection_if_created,
                                unsigned int flags, BusTransaction *transaction, KestError *error) {
  BusService *service = bus_registry_lookup(registry, name);
  if (service != nullptr)
    return service;
  if (owner_connection_if_created == nullptr) {
    kest_set_error_const(error, KEST_ERROR_FAILED, "A new name needs an owner");
    return nullptr;
  }

  // Everything that can fail for lack of memory comes first; the entry in
  // the table is reserved so that inserting at the end cannot fail.
  service = static_cast<BusService *>(_kest_mem_pool_alloc(registry->service_pool));
  if (service == nullptr) {
    bus_set_oom(error);
    return nullptr;
  }
  service->refcount = 1;
  service->registry = registry;
  service->name = _kest_strdup(name);
  KestPreallocatedHash *entry = nullptr;
  if (service->name != nullptr)
    entry = _kest_hash_table_preallocate_entry(registry->service_hash);
  // The entry also stays null when copying the name failed, so this one test covers both
  // allocations.
  if (entry == nullptr) {
    bus_set_oom(error);
    bus_service_unref(service);
    return nullptr;
  }

  const char *owner = _bus_registry_connection_name(registry, owner_connection_if_created);
  if (registry->hooks.send_service_owner_changed != nullptr &&
      !registry->hooks.send_service_owner_changed(service->name, "", owner != nullptr ? owner : "", transaction, error))
    goto fail;
  if (registry->hooks.activation_service_created != nullptr) {
    BusActivation *activation =
        registry->hooks.get_activation != nullptr ? registry->hooks.get_activation(registry->context) : nullptr;
    if (!registry->hooks.activation_service_created(activation, service->name, transaction, error))
      goto fail;
  }
  // The last step that can fail. With the entry already reserved, a service that has gained its
  // owner is certain to reach the table.
  if (!bus_service_add_owner(service, owner_connection_if_created, flags, transaction, error))
    goto fail;

  // From here on the service belongs to the table (the first reference);
  // cancelling the transaction takes the owner out and the service with it.
  _kest_hash_table_insert_string_preallocated(registry->service_hash, entry, service->name, service);
  return service;

// Reached only after the reservation succeeded, so there is always an entry to give back; the
// unref then drops the single reference taken at creation.
fail:
  _kest_hash_table_free_preallocated_entry(registry->service_hash, entry);
  bus_service_unref(service);
  return nullptr;
}

// Runs the checks from name syntax to ownership limit, then picks one of five outcomes from the
// present owner and the flags. `*result` is written only after the ownership change has succeeded.
bool bus_registry_acquire_service(BusRegistry *registry, KestConnection *connection, const char *service_name,
                                  unsigned int flags, unsigned int *result, BusTransaction *transaction,
                                  KestError *error) {
  if (!_kest_check_is_valid_bus_name(service_name)) {
    kest_set_error(error, KEST_ERROR_INVALID_ARGS, "Requested bus name \"%s\" is not valid", printable(service_name));
    return false;
  }
  if (service_name[0] == ':') {
    kest_set_error(error, KEST_ERROR_INVALID_ARGS, "Cannot acquire a service starting with ':' such as \"%s\"",
                   service_name);
    return false;
  }
  if (strcmp(service_name, BUS_SERVICE_NAME) == 0) {
    kest_set_error(error, KEST_ERROR_INVALID_ARGS,
                   "Connection \"%s\" is not allowed to own the service \"%s\"because it is reserved for Kest' use "
                   "only",
                   name_or_inactive(registry, connection), BUS_SERVICE_NAME);
    return false;
  }

  {
    // A local error keeps the two kinds of failure apart: running out of memory is passed on
    // unchanged, while any other refusal is replaced by an access-denied error naming the
    // connection and the service.
    KestError sid_error;
    kest_error_init(&sid_error);
    BusSELinuxID *sid = bus_selinux_id_table_lookup(registry->service_sid_table, service_name);
    if (!bus_selinux_allows_acquire_service(connection, sid, service_name, &sid_error)) {
      if (bus_error_is_oom(&sid_error)) {
        kest_move_error(&sid_error, error);
      } else {
        kest_error_free(&sid_error);
        kest_set_error(error, KEST_ERROR_ACCESS_DENIED,
                       "Connection \"%s\" is not allowed to own the service \"%s\" due to SELinux policy",
                       name_or_inactive(registry, connection), service_name);
      }
      return false;
    }
    kest_error_free(&sid_error);
  }

  BusClientPolicy *policy =
      registry->hooks.connection_get_policy != nullptr ? registry->hooks.connection_get_policy(connection) : nullptr;
  // A connection without a policy has not registered, and owns nothing.
  if (policy == nullptr || !bus_client_policy_check_can_own(policy, service_name)) {
    kest_set_error(error, KEST_ERROR_ACCESS_DENIED,
                   "Connection \"%s\" is not allowed to own the service \"%s\" due to security policies in the "
                   "configuration file",
                   name_or_inactive(registry, connection), service_name);
    return false;
  }

  // Without the maximum hook there is no limit. The test is "at least", so with a maximum of 3 a
  // connection owning 2 goes on and one owning 3 is refused. It precedes the lookup and so applies
  // whatever state the name is in.
  if (registry->hooks.get_max_services_per_connection != nullptr &&
      registry->hooks.connection_get_n_services_owned(connection) >=
          registry->hooks.get_max_services_per_connection(registry->context)) {
    kest_set_error(error, KEST_ERROR_LIMITS_EXCEEDED,
                   "Connection \"%s\" is not allowed to own more services (increase limits in configuration file "
                   "if required)",
                   name_or_inactive(registry, connection));
    return false;
  }

  bool replace = (flags & BUS_NAME_FLAG_REPLACE_EXISTING) != 0;
  bool do_not_queue = (flags & BUS_NAME_FLAG_DO_NOT_QUEUE) != 0;
  BusService *service = bus_registry_lookup(registry, service_name);
  BusOwner *primary = service != nullptr ? bus_service_get_primary_owner(service) : nullptr;
  unsigned int code;

  // Say A is primary and B asks. If A allows replacement and B passes "replace", B takes over. If
  // either is missing, B is queued, or gets EXISTS when it also passed "do not queue". The
  // branches read `primary` unchecked, relying on a service in the table having an owner.
  if (service == nullptr) {
    service = bus_registry_ensure(registry, service_name, connection, flags, transaction, error);
    if (service == nullptr)
      return false;
    code = BUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
  } else if (primary->conn == connection) {
    // New flags only; the owner stays where it is.  Without "replace",
    // adding an owner that is already queued does exactly that.
    if (!bus_service_add_owner(service, connection, flags & ~BUS_NAME_FLAG_REPLACE_EXISTING, transaction, error))
      return false;
    code = BUS_REQUEST_NAME_REPLY_ALREADY_OWNER;
  } else if (do_not_queue && (!primary->allow_replacement || !replace)) {
    // A caller that now refuses to queue gives up any place it held in the queue from an earlier
    // request.
    if (!bus_service_remove_owner(service, connection, transaction, error))
      return false;
    code = BUS_REQUEST_NAME_REPLY_EXISTS;
  } else if (!do_not_queue && (!replace || !primary->allow_replacement)) {
    if (!bus_service_add_owner(service, connection, flags, transaction, error))
      return false;
    code = BUS_REQUEST_NAME_REPLY_IN_QUEUE;
  } else {
    // Replacing a primary owner that allows it.  The caller goes second,
    // then takes the first place; the old owner waits behind it unless it
    // asked not to be queued.
    KestConnection *old = primary->conn;
    // Taken from `primary`, like the connection above, before the calls below rearrange the
    // owners.
    bool old_leaves = primary->do_not_queue;
    if (!bus_service_add_owner(service, connection, flags, transaction, error))
      return false;
    if (old_leaves) {
      if (!bus_service_remove_owner(service, old, transaction, error))
        return false;
    } else if (!bus_service_swap_owner(service, old, transaction, error)) {
      return false;
    }
    code = BUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
  }

  *result = code;
  // Runs for every outcome, not just for a new owner. It can still fail after `*result` was
  // written, so the result counts only when the function returns true.
  if (registry->hooks.activation_send_pending_auto_activation_messages != nullptr) {
    BusActivation *activation =
        registry->hooks.get_activation != nullptr ? registry->hooks.get_activation(registry->context) : nullptr;
    return registry->hooks.activation_send_pending_auto_activation_messages(activation, service, transaction, error);
  }
  return true;
}

// A malformed, unique or reserved name is an error, whereas a name that does not exist or is not
// the caller's is a successful call with its own reply code.
bool bus_registry_release_service(BusRegistry *registry, KestConnection *connection, const char *service_name,
                                  unsigned int *result, BusTransaction *transaction, KestError *error) {
  if (!_kest_check_is_valid_bus_name(service_name)) {
    kest_set_error(error, KEST_ERROR_INVALID_ARGS, "Given bus name \"%s\" is not valid", printable(service_name));
    return false;
  }
  if (service_name[0] == ':') {
    kest_set_error(error, KEST_ERROR_INVALID_ARGS, "Cannot release a service starting with ':' such as \"%s\"",
                   service_name);
    return false;
  }
  if (strcmp(service_name, BUS_SERVICE_NAME) == 0) {
    kest_set_error(error, KEST_ERROR_INVALID_ARGS, "Cannot release the %s service because it is owned by the bus",
                   BUS_SERVICE_NAME);
    return false;
  }

  BusService *service = bus_registry_lookup(registry, service_name);
  if (service == nullptr) {
    *result = BUS_RELEASE_NAME_REPLY_NON_EXISTENT;
  } else if (bus_service_has_owner(service, connection)) {
    // Taking out an owner may end the service, so `service` is not used after this call.
    if (!bus_service_remove_owner(service, connection, transaction, error))
      return false;
    *result = BUS_RELEASE_NAME_REPLY_RELEASED;
  } else {
    *result = BUS_RELEASE_NAME_REPLY_NOT_OWNER;
  }
  return true;
}

// Gives the caller a newly allocated array of copied names in hash table order, to be freed with
// kest_free_string_array. The outputs are written only on success, and `array_len` may be null.
bool bus_registry_list_services(BusRegistry *registry, char ***listp, int *array_len) {
  int len = _kest_hash_table_get_n_entries(registry->service_hash);
  // One extra zeroed slot ends the array: 3 names take 4 pointers, and an empty registry yields
  // just the null. The zeroing also lets a partly filled array be freed when a copy fails.
  auto **names = static_cast<char **>(kest_malloc0((len + 1) * sizeof(char *)));
  if (names == nullptr)
    return false;
  KestHashIter iter;
  _kest_hash_iter_init(registry->service_hash, &iter);
  int i = 0;
  while (_kest_hash_iter_next(&iter)) {
    auto *service = static_cast<BusService *>(_kest_hash_iter_get_value(&iter));
    names[i] = _kest_strdup(service->name);
    if (names[i] == nullptr) {
      kest_free_string_array(names);
      return false;
    }
    ++i;
  }
  *listp = names;
  if (array_len != nullptr)
    *array_len = len;
  return true;
}

// The iterator is live while `function` runs, so a function that adds or drops names would change
// the table under the walk.
void bus_registry_foreach(BusRegistry *registry, BusServiceForeachFunction function, void *data) {
  KestHashIter iter;
  _kest_hash_iter_init(registry->service_hash, &iter);
  while (_kest_hash_iter_next(&iter))
    function(static_cast<BusService *>(_kest_hash_iter_get_value(&iter)), data);
}

// Builds a complete new table from the service-to-context strings before touching the old one, so
// a failure halfway leaves the registry with the contexts it had. `table` is only read and stays
// the caller's.
bool bus_registry_set_service_context_table(BusRegistry *registry, KestHashTable *table) {
  KestHashTable *sids = bus_selinux_id_table_new();
  if (sids == nullptr)
    return false;
  KestHashIter iter;
  _kest_hash_iter_init(table, &iter);
  while (_kest_hash_iter_next(&iter)) {
    const char *service = _kest_hash_iter_get_string_key(&iter);
    const char *context = static_cast<const char *>(_kest_hash_iter_get_value(&iter));
    if (!bus_selinux_id_table_insert(sids, service, context)) {
      _kest_hash_table_unref(sids);
      return false;
    }
  }
  if (registry->service_sid_table != nullptr)
    _kest_hash_table_unref(registry->service_sid_table);
  registry->service_sid_table = sids;
  return true;
}
