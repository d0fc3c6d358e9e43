// Starting services on demand.
//
// BusActivation keeps a cache of the service files found in the configured
// service directories (name -> what to run), the activations that are
// waiting for their service to take its name, and the environment given to
// started services.  A request for a name that is already being started
// joins the waiting activation instead of starting a second process.  A
// service is started in one of three ways: handed to systemd through an
// ActivationRequest signal, run through the privileged launch helper, or
// run directly; the last two go through a babysitter (kest/babysitter.h),
// whose report ends the activation when the process fails.  Every
// activation also has a time limit, the configured activation_timeout.
//
// Everything runs on the daemon's main loop.
#ifndef KEST_BUS_ACTIVATION_H
#define KEST_BUS_ACTIVATION_H

#include "kest/kest-errors.h"

struct BusContext;
struct BusService;
struct BusTransaction;
struct KestBabysitter;
struct KestConnection;
struct KestHashTable;
struct KestList;
struct KestMessage;
struct KestString;
struct KestTimeout;

// The name systemd owns on the bus, and the interface of its signals.
inline constexpr const char BUS_SYSTEMD_SERVICE_NAME[] = "org.ostrel.systemd1";
inline constexpr const char BUS_SYSTEMD_ACTIVATOR_INTERFACE[] = "org.ostrel.systemd1.Activator";

// Replies to an explicit start request.
inline constexpr unsigned int BUS_START_REPLY_SUCCESS = 1;
inline constexpr unsigned int BUS_START_REPLY_ALREADY_RUNNING = 2;

struct BusServiceDirectory {
  int refcount;
  char *dir_c;
  // Service file name (without the directory) -> BusActivationEntry,
  // keyed by the entry's own file name, one reference per entry.
  KestHashTable *entries;
};

struct BusActivationEntry {
  int refcount;
  char *name;
  char *exec;
  char *user;             // or null
  char *systemd_service;  // or null
  unsigned long mtime;    // of the file when it was read
  BusServiceDirectory *s_dir;  // not referenced
  char *filename;
};

struct BusPendingActivationEntry {
  KestMessage *activation_message;  // referenced
  KestConnection *connection;       // referenced
  bool auto_activation;             // a held message, not a start request
};

struct BusActivation;

struct BusPendingActivation {
  int refcount;
  BusActivation *activation;
  char *service_name;
  char *exec;
  char *systemd_service;  // or null
  KestList *entries;      // BusPendingActivationEntry
  int n_entries;
  KestBabysitter *babysitter;  // or null
  KestTimeout *timeout;
  unsigned int timeout_added : 1;
};

// How a started service's held messages and systemd's activation requests
// are handed on: to the addressed recipient and the match-rule listeners.
typedef bool (*BusActivationDeliverFunction)(BusTransaction *transaction, KestConnection *sender,
                                             KestConnection *addressed_recipient, KestMessage *message,
                                             KestError *error);

struct BusActivation {
  int refcount;
  // bus_deliver_to_matches, or a test's stand-in.
  BusActivationDeliverFunction deliver;
  // Bus name -> BusActivationEntry, keyed by the entry's own name, one
  // reference per entry.
  KestHashTable *entries;
  // Bus name -> BusPendingActivation, keyed by its own service_name, one
  // reference per entry.
  KestHashTable *pending_activations;
  char *server_address;
  BusContext *context;  // not referenced
  int n_pending_activations;  // requests waiting, over all activations
  // Directory path -> BusServiceDirectory, keyed by its own dir_c.
  KestHashTable *directories;
  // Variable name -> value, both owned.
  KestHashTable *environment;
};

// A manager with the services of `directories` (a list of path strings)
// and a copy of this process's environment.  Null with `error` set when
// memory runs out; directories that cannot be read are skipped.
BusActivation *bus_activation_new(BusContext *context, const KestString *address, KestList **directories,
                                  KestError *error);
// Rebuilds the cache from the directories and takes the new address.
// Pending activations are kept.  False only when memory runs out (the
// cache may then be incomplete).
bool bus_activation_reload(BusActivation *activation, const KestString *address, KestList **directories,
                           KestError *error);
BusActivation *bus_activation_ref(BusActivation *activation);
// The last reference ends every pending activation without replying.
void bus_activation_unref(BusActivation *activation);

// Starts the service that provides `service_name`, or joins its pending
// activation, for one request: an explicit start request (answered with
// BUS_START_REPLY_*), or a message held until the service has the name
// (auto_activation).  Replies and the held messages go through
// `transaction`; cancelling it undoes the request.  False with `error`
// set on failure; a failed start that created the pending activation
// removes it again, so the caller's error reply is the only answer.
bool bus_activation_activate_service(BusActivation *activation, KestConnection *connection,
                                     BusTransaction *transaction, bool auto_activation,
                                     KestMessage *activation_message, const char *service_name, KestError *error);

// The name has its first owner: explicit requests are answered with
// BUS_START_REPLY_SUCCESS.  The activation stays pending until its held
// messages are forwarded.
bool bus_activation_service_created(BusActivation *activation, const char *service_name,
                                    BusTransaction *transaction, KestError *error);
// Forwards the held messages to the service's primary owner and ends the
// pending activation (put back if the transaction is cancelled); the
// service keeps running.
bool bus_activation_send_pending_auto_activation_messages(BusActivation *activation, BusService *service,
                                                          BusTransaction *transaction, KestError *error);

// A new null-terminated array of copies of every cached name and its
// length.  False (nothing to free) when memory runs out.
bool bus_activation_list_services(BusActivation *activation, char ***listp, int *array_len);

// The most the environment of started services may hold, counted as
// bus_activation_environment_size_after counts it: far below what
// starting a program allows, so that services still start.
inline constexpr long BUS_ACTIVATION_ENVIRONMENT_MAX_BYTES = 131072;
// The size the environment would have ("NAME=value" and a terminator per
// variable) after setting each string of `keys` to the string of `values`
// in the same place; -1 when memory runs out.
long bus_activation_environment_size_after(BusActivation *activation, KestList **keys, KestList **values);

// Copies both strings into the environment of services started from now
// on, replacing an earlier value.
bool bus_activation_set_environment_variable(BusActivation *activation, const char *key, const char *value,
                                             KestError *error);

// The ActivationFailure signal of systemd's activator interface: fails
// every pending activation handed to the unit it names, when the signal
// really comes from the owner of BUS_SYSTEMD_SERVICE_NAME.  Always true.
bool kest_activation_systemd_failure(BusActivation *activation, KestMessage *message);

// Used by the files of the activation manager.

void bus_activation_entry_unref(BusActivationEntry *entry);
void bus_service_directory_unref(BusServiceDirectory *dir);
// The entry for a name, re-checking its file or re-reading the
// directories; null with `error` set (ServiceUnknown when there is none).
BusActivationEntry *bus_activation_find_entry(BusActivation *activation, const char *name, KestError *error);
// Fills a new, empty environment table with this process's environment.
bool bus_activation_environment_init(BusActivation *activation);
// A new null-terminated "NAME=value" vector of the environment, or null.
char **bus_activation_environment_to_envp(BusActivation *activation);

// Test-only: hands this manager's messages to `deliver` instead of the
// routing's delivery (a test without routing queues them for the addressed
// recipient alone).
void bus_activation_set_delivery_for_testing(BusActivation *activation, BusActivationDeliverFunction deliver);

#endif
