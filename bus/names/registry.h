// The name registry: every bus name that has an owner, with the queue of
// connections that own or wait for it.  The first owner of a queue is the
// primary owner; messages to the name go to it.  Unique names live here
// too, each owned by its connection alone.
//
// Every change is made inside a transaction.  Changes register undo hooks
// on it, so cancelling the transaction restores the queues exactly as they
// were (order and flags), and the name-change signals they queued are
// never sent.
#ifndef KEST_BUS_REGISTRY_H
#define KEST_BUS_REGISTRY_H

#include "bus/core/transaction.h"
#include "bus/names/registry-lookup-cache.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"

struct BusActivation;
struct BusClientPolicy;
struct BusContext;
struct BusOwner;
struct BusRegistry;
struct BusService;
struct BusTransaction;
struct KestConnection;
struct KestHashTable;
struct KestList;
struct KestMemPool;

// Flags of a name request; they may be combined.
inline constexpr unsigned int BUS_NAME_FLAG_ALLOW_REPLACEMENT = 1;  // another may take the name from us
inline constexpr unsigned int BUS_NAME_FLAG_REPLACE_EXISTING = 2;   // take it from a primary that allows it
inline constexpr unsigned int BUS_NAME_FLAG_DO_NOT_QUEUE = 4;       // do not wait if it cannot be had now

// Results of a name request.
inline constexpr unsigned int BUS_REQUEST_NAME_REPLY_PRIMARY_OWNER = 1;
inline constexpr unsigned int BUS_REQUEST_NAME_REPLY_IN_QUEUE = 2;
inline constexpr unsigned int BUS_REQUEST_NAME_REPLY_EXISTS = 3;
inline constexpr unsigned int BUS_REQUEST_NAME_REPLY_ALREADY_OWNER = 4;

// Results of a name release.
inline constexpr unsigned int BUS_RELEASE_NAME_REPLY_RELEASED = 1;
inline constexpr unsigned int BUS_RELEASE_NAME_REPLY_NON_EXISTENT = 2;
inline constexpr unsigned int BUS_RELEASE_NAME_REPLY_NOT_OWNER = 3;

// What the registry asks of the rest of the daemon: the per-connection
// record, transactions, the context's limits, the bus driver's
// name-change signals and activation.  By default the connection,
// transaction and context members are the daemon's own functions and the
// others are null; the bus driver and activation install theirs, tests
// install stand-ins.  The connection and transaction members are
// required; for the others a null member means:
// - get_max_services_per_connection: no limit;
// - send_service_owner_changed / send_service_lost /
//   send_service_acquired: that signal is not sent;
// - get_activation / activation_service_created /
//   activation_send_pending_auto_activation_messages: nothing to tell.
struct BusRegistryHooks {
  // The connection's unique name, null while it has none.
  const char *(*connection_get_name)(KestConnection *connection);
  BusClientPolicy *(*connection_get_policy)(KestConnection *connection);
  // The connection's list of services it owns or waits for.
  int (*connection_get_n_services_owned)(KestConnection *connection);
  // Appends a link (allocated by the registry, data = the service).
  void (*connection_add_owned_service_link)(KestConnection *connection, KestList *link);
  // Removes the last occurrence of the service and frees its link.
  void (*connection_remove_owned_service)(KestConnection *connection, BusService *service);

  // False when memory runs out (nothing registered).  On cancel the
  // transaction calls the cancel functions newest first; it calls every
  // free function when it is freed, cancelled or not.
  bool (*transaction_add_cancel_hook)(BusTransaction *transaction, BusTransactionCancelFunction cancel_function,
                                      void *data, KestFreeFunction free_data_function);

  int (*get_max_services_per_connection)(BusContext *context);

  // Queue the signals in the transaction; false with `error` set on
  // failure.  An absent owner is "".
  bool (*send_service_owner_changed)(const char *service_name, const char *old_owner, const char *new_owner,
                                     BusTransaction *transaction, KestError *error);
  bool (*send_service_lost)(KestConnection *connection, const char *service_name, BusTransaction *transaction,
                            KestError *error);
  bool (*send_service_acquired)(KestConnection *connection, const char *service_name,
                                BusTransaction *transaction, KestError *error);

  BusActivation *(*get_activation)(BusContext *context);
  bool (*activation_service_created)(BusActivation *activation, const char *service_name,
                                     BusTransaction *transaction, KestError *error);
  bool (*activation_send_pending_auto_activation_messages)(BusActivation *activation, BusService *service,
                                                           BusTransaction *transaction, KestError *error);
};

struct BusRegistry {
  int refcount;
  BusContext *context;
  // What the registry asks of the rest of the daemon.
  BusRegistryHooks hooks;
  // Name -> BusService.  The key is the service's own name string.  Holds
  // one service reference per entry.
  KestHashTable *service_hash;
  // Changes whenever a service leaves service_hash (lookup caches hold
  // services without a reference).
  uint64_t generation;
  KestMemPool *service_pool;
  KestMemPool *owner_pool;
  // Security-context identities of names; always empty on this system.
  KestHashTable *service_sid_table;
};

struct BusService {
  int refcount;
  BusRegistry *registry;
  char *name;
  // BusOwner, primary owner first.  The service is in the registry
  // exactly while this is not empty.
  KestList *owners;
};

struct BusOwner {
  int refcount;
  BusService *service;  // referenced
  KestConnection *conn;
  unsigned int allow_replacement : 1;
  unsigned int do_not_queue : 1;
};


// The registry's own table, copied; null restores the defaults (connection
// records, transactions and the context's limits and activation manager,
// no name-change signals).
void bus_registry_set_hooks(BusRegistry *registry, const BusRegistryHooks *hooks);
const BusRegistryHooks *bus_registry_get_hooks(const BusRegistry *registry);

BusRegistry *bus_registry_new(BusContext *context);
BusRegistry *bus_registry_ref(BusRegistry *registry);
void bus_registry_unref(BusRegistry *registry);

BusService *bus_registry_lookup(BusRegistry *registry, const char *name);
// The same, answered from `cache` when it holds `name` and is still valid,
// and remembered there otherwise (a name without service is not).
BusService *bus_registry_lookup_cached(BusRegistry *registry, const char *name, BusRegistryLookupCache *cache);

// The service of that name; when there is none, a new one with the given
// connection as its only owner, queuing NameOwnerChanged (name, "",
// owner) and then NameAcquired to the owner.  Null with `error` set on
// failure, with nothing changed.
BusService *bus_registry_ensure(BusRegistry *registry, const char *name, KestConnection *owner_connection_if_created,
                                unsigned int flags, BusTransaction *transaction, KestError *error);

// RequestName and ReleaseName.  *result receives one of the reply codes
// above.  False with `error` set when the request is refused or memory
// runs out; after a failure the caller cancels the transaction, which
// undoes every change the call made.
bool bus_registry_acquire_service(BusRegistry *registry, KestConnection *connection, const char *service_name,
                                  unsigned int flags, unsigned int *result, BusTransaction *transaction,
                                  KestError *error);
bool bus_registry_release_service(BusRegistry *registry, KestConnection *connection, const char *service_name,
                                  unsigned int *result, BusTransaction *transaction, KestError *error);

// A null-terminated array of copies of every registered name, in table
// order.  False (nothing to free) when memory runs out.
bool bus_registry_list_services(BusRegistry *registry, char ***listp, int *array_len);

typedef void (*BusServiceForeachFunction)(BusService *service, void *data);
void bus_registry_foreach(BusRegistry *registry, BusServiceForeachFunction function, void *data);

// Replaces the identity table with one built from a table of name ->
// security context strings.  False (old table kept) when memory runs out.
bool bus_registry_set_service_context_table(BusRegistry *registry, KestHashTable *table);

// Puts the connection into the queue with these flags: last, or second
// with BUS_NAME_FLAG_REPLACE_EXISTING; a connection already queued gets
// the new flags and, with that flag, moves to second place.  Queues
// NameAcquired when the queue was empty.
bool bus_service_add_owner(BusService *service, KestConnection *connection, unsigned int flags,
                           BusTransaction *transaction, KestError *error);
// Takes the connection out of the queue.  When it was the primary owner,
// queues NameLost to it, NameOwnerChanged and NameAcquired to the next
// owner (if any); an emptied service leaves the registry.  Removing a
// connection that is not queued does nothing and succeeds.
bool bus_service_remove_owner(BusService *service, KestConnection *connection, BusTransaction *transaction,
                              KestError *error);
// The primary `connection` gives the name to the owner queued second and
// waits second itself.
bool bus_service_swap_owner(BusService *service, KestConnection *connection, BusTransaction *transaction,
                            KestError *error);

BusService *bus_service_ref(BusService *service);
void bus_service_unref(BusService *service);
const char *bus_service_get_name(BusService *service);
BusOwner *bus_service_get_primary_owner(BusService *service);
KestConnection *bus_service_get_primary_owners_connection(BusService *service);
bool bus_service_get_allow_replacement(BusService *service);
bool bus_service_has_owner(BusService *service, KestConnection *connection);
// Fills an empty list with the unique names (not copies) of every owner,
// primary first.  False with `error` set (list left empty) when memory
// runs out.
bool bus_service_list_queued_owners(BusService *service, KestList **return_list, KestError *error);

#endif
