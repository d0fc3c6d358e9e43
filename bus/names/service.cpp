// Services and their owner queues: adding, removing and swapping owners,
// each with the name-change signals it queues and the undo hook that puts
// the queue back when the transaction is cancelled.
#include <cstring>

#include "bus/common/bus-errors.h"
#include "bus/names/registry-internal.h"
#include "bus/names/registry.h"
#include "kest/foundation/hash-table.h"
#include "kest/foundation/list.h"
#include "kest/foundation/mem-pool.h"

namespace {

// Undo of a new owner: takes it out of the queue again; an emptied service
// leaves the registry.
struct AddUndo {
  BusOwner *owner;  // referenced
};

// Undo of a removal, a move or a change of flags: puts the owner back in
// its former place, directly before the owner that followed it, with its
// former flags.  Everything a removed owner needs to come back is reserved
// when the hook is registered, so the undo cannot fail.
struct RestoreUndo {
  BusOwner *owner;     // referenced
  BusOwner *follower;  // referenced; null when the owner was last
  bool removed;        // the owner left the queue (else it only moved or changed flags)
  bool allow_replacement;
  bool do_not_queue;
  KestList *owner_link;          // a removed owner's former queue link, kept for the undo
  KestList *owned_link;          // reserved for the connection's owned-services list
  KestPreallocatedHash *hash_entry;  // reserved when the removal emptied the service
};

const char *owner_name(const BusService *service, KestConnection *connection) {
  const char *name = _bus_registry_connection_name(service->registry, connection);
  return name != nullptr ? name : "";
}

KestList *find_owner_link(BusService *service, KestConnection *connection) {
  for (KestList *link = _kest_list_get_first_link(&service->owners); link != nullptr;
       link = _kest_list_get_next_link(&service->owners, link)) {
    if (static_cast<BusOwner *>(link->data)->conn == connection)
      return link;
  }
  return nullptr;
}

KestList *find_link_of(BusService *service, BusOwner *owner) {
  for (KestList *link = _kest_list_get_first_link(&service->owners); link != nullptr;
       link = _kest_list_get_next_link(&service->owners, link)) {
    if (link->data == owner)
      return link;
  }
  return nullptr;
}

void set_owner_flags(BusOwner *owner, unsigned int flags) {
  owner->allow_replacement = (flags & BUS_NAME_FLAG_ALLOW_REPLACEMENT) != 0;
  owner->do_not_queue = (flags & BUS_NAME_FLAG_DO_NOT_QUEUE) != 0;
}

BusOwner *bus_owner_new(BusService *service, KestConnection *connection, unsigned int flags) {
  auto *owner = static_cast<BusOwner *>(_kest_mem_pool_alloc(service->registry->owner_pool));
  if (owner == nullptr)
    return nullptr;
  owner->refcount = 1;
  owner->service = bus_service_ref(service);
  owner->conn = connection;
  set_owner_flags(owner, flags);
  return owner;
}

BusOwner *bus_owner_ref(BusOwner *owner) {
  owner->refcount += 1;
  return owner;
}

void bus_owner_unref(BusOwner *owner) {
  owner->refcount -= 1;
  if (owner->refcount > 0)
    return;
  BusService *service = owner->service;
  KestMemPool *pool = service->registry->owner_pool;
  bus_service_unref(service);
  _kest_mem_pool_dealloc(pool, owner);
}

// Drops an emptied service from the registry, releasing the registry's
// reference.
void drop_empty_service(BusService *service) {
  BusRegistry *registry = service->registry;
  if (_kest_hash_table_lookup_string(registry->service_hash, service->name) == service) {
    _kest_hash_table_remove_string(registry->service_hash, service->name);
    registry->generation += 1;
    bus_service_unref(service);
  }
}

// Takes the owner at `link` out of the queue and the service out of the
// connection's owned list.  The link is returned, still holding the
// queue's owner reference.
KestList *unlink_owner(BusService *service, KestList *link) {
  auto *owner = static_cast<BusOwner *>(link->data);
  _kest_list_unlink(&service->owners, link);
  _bus_registry_hooks(service->registry).connection_remove_owned_service(owner->conn, service);
  return link;
}

// Puts the owner at `link` second, right behind the (new) first owner.
void move_to_second(BusService *service, KestList *link) {
  if (_kest_list_length_is_one(&service->owners))
    return;
  _kest_list_unlink(&service->owners, link);
  _kest_list_insert_after_link(&service->owners, _kest_list_get_first_link(&service->owners), link);
}

void add_undo_cancel(void *data) {
  auto *undo = static_cast<AddUndo *>(data);
  BusService *service = undo->owner->service;
  KestList *link = find_link_of(service, undo->owner);
  if (link == nullptr)
    return;
  unlink_owner(service, link);
  _kest_list_free_link(link);
  bus_owner_unref(undo->owner);  // the queue's reference
  if (service->owners == nullptr)
    drop_empty_service(service);
}

void add_undo_free(void *data) {
  auto *undo = static_cast<AddUndo *>(data);
  bus_owner_unref(undo->owner);
  kest_free(undo);
}

void restore_undo_cancel(void *data) {
  auto *undo = static_cast<RestoreUndo *>(data);
  BusOwner *owner = undo->owner;
  BusService *service = owner->service;
  KestList *link;
  if (undo->removed) {
    if (undo->owner_link == nullptr)
      return;  // the removal never happened
    if (undo->hash_entry != nullptr) {
      _kest_hash_table_insert_string_preallocated(service->registry->service_hash, undo->hash_entry, service->name,
                                                  service);
      undo->hash_entry = nullptr;
      bus_service_ref(service);  // the registry's reference again
    }
    // The link still holds the queue's reference to the owner.
    link = undo->owner_link;
    undo->owner_link = nullptr;
    _bus_registry_hooks(service->registry).connection_add_owned_service_link(owner->conn, undo->owned_link);
    undo->owned_link = nullptr;
  } else {
    link = find_link_of(service, owner);
    if (link == nullptr)
      return;
    _kest_list_unlink(&service->owners, link);
  }
  KestList *before = undo->follower != nullptr ? find_link_of(service, undo->follower) : nullptr;
  if (before != nullptr)
    _kest_list_insert_before_link(&service->owners, before, link);
  else
    _kest_list_append_link(&service->owners, link);
  owner->allow_replacement = undo->allow_replacement;
  owner->do_not_queue = undo->do_not_queue;
}

void restore_undo_free(void *data) {
  auto *undo = static_cast<RestoreUndo *>(data);
  BusService *service = undo->owner->service;
  if (undo->owner_link != nullptr) {
    // The removal stands: the queue's reference goes with the link.
    _kest_list_free_link(undo->owner_link);
    bus_owner_unref(undo->owner);
  }
  if (undo->owned_link != nullptr)
    _kest_list_free_link(undo->owned_link);
  if (undo->hash_entry != nullptr)
    _kest_hash_table_free_preallocated_entry(service->registry->service_hash, undo->hash_entry);
  if (undo->follower != nullptr)
    bus_owner_unref(undo->follower);
  bus_owner_unref(undo->owner);
  kest_free(undo);
}

// Registers the undo of a change to the owner at `link` that is about to
// be made: a removal (`removed`; `empties` when it is the last owner) or a
// move / change of flags.  Returns the record, whose owner_link the caller
// fills when it removes the owner; null with `error` set when memory runs
// out.
RestoreUndo *register_restore(BusService *service, KestList *link, bool removed, bool empties,
                              BusTransaction *transaction, KestError *error) {
  auto *owner = static_cast<BusOwner *>(link->data);
  auto *undo = static_cast<RestoreUndo *>(kest_malloc0(sizeof(RestoreUndo)));
  if (undo == nullptr)
    goto oom;
  undo->removed = removed;
  undo->allow_replacement = owner->allow_replacement;
  undo->do_not_queue = owner->do_not_queue;
  if (removed) {
    undo->owned_link = _kest_list_alloc_link(service);
    if (undo->owned_link == nullptr)
      goto oom;
    if (empties) {
      undo->hash_entry = _kest_hash_table_preallocate_entry(service->registry->service_hash);
      if (undo->hash_entry == nullptr)
        goto oom;
    }
  }
  if (!_bus_registry_hooks(service->registry).transaction_add_cancel_hook(transaction, restore_undo_cancel, undo, restore_undo_free))
    goto oom;
  // Only now does the record hold references: the free function runs
  // from here on.
  undo->owner = bus_owner_ref(owner);
  {
    KestList *next = _kest_list_get_next_link(&service->owners, link);
    undo->follower = next != nullptr ? bus_owner_ref(static_cast<BusOwner *>(next->data)) : nullptr;
  }
  return undo;

oom:
  if (undo != nullptr) {
    if (undo->owned_link != nullptr)
      _kest_list_free_link(undo->owned_link);
    if (undo->hash_entry != nullptr)
      _kest_hash_table_free_preallocated_entry(service->registry->service_hash, undo->hash_entry);
    kest_free(undo);
  }
  bus_set_oom(error);
  return nullptr;
}

}  // namespace

BusService *bus_service_ref(BusService *service) {
  service->refcount += 1;
  return service;
}

void bus_service_unref(BusService *service) {
  service->refcount -= 1;
  if (service->refcount > 0)
    return;
  kest_free(service->name);
  _kest_mem_pool_dealloc(service->registry->service_pool, service);
}

const char *bus_service_get_name(BusService *service) {
  return service->name;
}

BusOwner *bus_service_get_primary_owner(BusService *service) {
  return static_cast<BusOwner *>(_kest_list_get_first(&service->owners));
}

KestConnection *bus_service_get_primary_owners_connection(BusService *service) {
  BusOwner *owner = bus_service_get_primary_owner(service);
  return owner != nullptr ? owner->conn : nullptr;
}

bool bus_service_get_allow_replacement(BusService *service) {
  BusOwner *owner = bus_service_get_primary_owner(service);
  return owner != nullptr && owner->allow_replacement;
}

bool bus_service_has_owner(BusService *service, KestConnection *connection) {
  return find_owner_link(service, connection) != nullptr;
}

bool bus_service_list_queued_owners(BusService *service, KestList **return_list, KestError *error) {
  for (KestList *link = _kest_list_get_first_link(&service->owners); link != nullptr;
       link = _kest_list_get_next_link(&service->owners, link)) {
    auto *owner = static_cast<BusOwner *>(link->data);
    if (!_kest_list_append(return_list, const_cast<char *>(owner_name(service, owner->conn)))) {
      _kest_list_clear(return_list);
      bus_set_oom(error);
      return false;
    }
  }
  return true;
}

bool bus_service_add_owner(BusService *service, KestConnection *connection, unsigned int flags,
                           BusTransaction *transaction, KestError *error) {
  const BusRegistryHooks &hooks = _bus_registry_hooks(service->registry);
  bool replace = (flags & BUS_NAME_FLAG_REPLACE_EXISTING) != 0;

  KestList *existing = find_owner_link(service, connection);
  if (existing != nullptr) {
    // Already queued: new flags, and with "replace" second place.  Undone
    // like any other change, so a cancelled request leaves the queue as
    // it was.
    if (register_restore(service, existing, false, false, transaction, error) == nullptr)
      return false;
    // The primary owner keeps its place: giving the name away needs the
    // signals of a swap.
    if (replace && existing != _kest_list_get_first_link(&service->owners))
      move_to_second(service, existing);
    set_owner_flags(static_cast<BusOwner *>(existing->data), flags);
    return true;
  }

  bool was_empty = service->owners == nullptr;
  BusOwner *owner = bus_owner_new(service, connection, flags);
  KestList *owner_link = owner != nullptr ? _kest_list_alloc_link(owner) : nullptr;
  KestList *owned_link = owner_link != nullptr ? _kest_list_alloc_link(service) : nullptr;
  auto *undo = owned_link != nullptr ? static_cast<AddUndo *>(kest_malloc(sizeof(AddUndo))) : nullptr;
  if (undo == nullptr) {
    bus_set_oom(error);
    goto fail;
  }
  if (was_empty && hooks.send_service_acquired != nullptr &&
      !hooks.send_service_acquired(connection, service->name, transaction, error))
    goto fail;
  undo->owner = owner;
  if (!hooks.transaction_add_cancel_hook(transaction, add_undo_cancel, undo, add_undo_free)) {
    bus_set_oom(error);
    goto fail;
  }
  bus_owner_ref(owner);  // the hook's; the first reference goes to the queue

  if (replace && !was_empty)
    _kest_list_insert_after_link(&service->owners, _kest_list_get_first_link(&service->owners), owner_link);
  else
    _kest_list_append_link(&service->owners, owner_link);
  hooks.connection_add_owned_service_link(connection, owned_link);
  return true;

fail:
  kest_free(undo);
  if (owned_link != nullptr)
    _kest_list_free_link(owned_link);
  if (owner_link != nullptr)
    _kest_list_free_link(owner_link);
  if (owner != nullptr)
    bus_owner_unref(owner);
  return false;
}

bool bus_service_remove_owner(BusService *service, KestConnection *connection, BusTransaction *transaction,
                              KestError *error) {
  const BusRegistryHooks &hooks = _bus_registry_hooks(service->registry);
  KestList *link = find_owner_link(service, connection);
  if (link == nullptr)
    return true;

  bool primary = link == _kest_list_get_first_link(&service->owners);
  bool last = _kest_list_length_is_one(&service->owners);
  if (primary) {
    if (hooks.send_service_lost != nullptr && !hooks.send_service_lost(connection, service->name, transaction, error))
      return false;
    if (last) {
      if (hooks.send_service_owner_changed != nullptr &&
          !hooks.send_service_owner_changed(service->name, owner_name(service, connection), "", transaction, error))
        return false;
    } else {
      KestList *next_link = _kest_list_get_next_link(&service->owners, link);
      KestConnection *next = static_cast<BusOwner *>(next_link->data)->conn;
      if (hooks.send_service_owner_changed != nullptr &&
          !hooks.send_service_owner_changed(service->name, owner_name(service, connection), owner_name(service, next), transaction,
                                            error))
        return false;
      if (hooks.send_service_acquired != nullptr &&
          !hooks.send_service_acquired(next, service->name, transaction, error))
        return false;
    }
  }

  RestoreUndo *undo = register_restore(service, link, true, last, transaction, error);
  if (undo == nullptr)
    return false;
  // The service may be released below; the undo record keeps it alive.
  undo->owner_link = unlink_owner(service, link);
  if (service->owners == nullptr)
    drop_empty_service(service);
  return true;
}

bool bus_service_swap_owner(BusService *service, KestConnection *connection, BusTransaction *transaction,
                            KestError *error) {
  const BusRegistryHooks &hooks = _bus_registry_hooks(service->registry);
  KestList *link = _kest_list_get_first_link(&service->owners);
  if (link == nullptr || static_cast<BusOwner *>(link->data)->conn != connection)
    return true;  // not the primary owner: nothing to give away

  if (hooks.send_service_lost != nullptr && !hooks.send_service_lost(connection, service->name, transaction, error))
    return false;
  KestList *next_link = _kest_list_get_next_link(&service->owners, link);
  if (next_link != nullptr) {
    KestConnection *next = static_cast<BusOwner *>(next_link->data)->conn;
    if (hooks.send_service_owner_changed != nullptr &&
        !hooks.send_service_owner_changed(service->name, owner_name(service, connection), owner_name(service, next), transaction,
                                          error))
      return false;
    if (hooks.send_service_acquired != nullptr && !hooks.send_service_acquired(next, service->name, transaction, error))
      return false;
  }
  if (register_restore(service, link, false, false, transaction, error) == nullptr)
    return false;
  move_to_second(service, link);
  return true;
}

// Drops what is left of a service when the registry goes away while
// names are still registered: only the registry's own memory is freed.
void _bus_service_drop_owners(BusService *service) {
  while (service->owners != nullptr) {
    KestList *link = _kest_list_pop_first_link(&service->owners);
    auto *owner = static_cast<BusOwner *>(link->data);
    _kest_list_free_link(link);
    bus_owner_unref(owner);
  }
}
