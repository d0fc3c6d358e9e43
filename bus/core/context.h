// The daemon's root record: the main loop, the connection set and the other
// daemon objects, the settings read from the configuration and the numeric
// limits, plus the daemon's log function.
//
// Making the record, filling it from a configuration file, reloading,
// shutting the daemon down and releasing the record are bus-context.h's;
// this file holds the record, its accessors, the log and the two questions
// the context puts to the security policy.
#ifndef KEST_BUS_CONTEXT_H
#define KEST_BUS_CONTEXT_H

#include "bus/common/bus-errors.h"
#include "bus/config/limits.h"
#include "kest/kest-errors.h"
#include "kest/kest-macros.h"
#include "kest/platform/system-log.h"
#include "kest/platform/uuid.h"

struct BusActivation;
struct BusConnections;
struct BusMatchmaker;
struct BusPolicy;
struct BusClientPolicy;
struct BusRegistry;
struct BusService;
struct BusTransaction;
struct KestConnection;
struct KestList;
struct KestLoop;
struct KestMessage;
struct KestString;


enum BusContextFlags {
  BUS_CONTEXT_FLAG_NONE = 0,
  BUS_CONTEXT_FLAG_FORK_ALWAYS = 2,
  BUS_CONTEXT_FLAG_FORK_NEVER = 4,
  BUS_CONTEXT_FLAG_WRITE_PID_FILE = 8,
  BUS_CONTEXT_FLAG_SYSTEMD_ACTIVATION = 16,
};

// Attached to each listening server, so that its new connections find the
// context.
struct BusServerData {
  struct BusContext *context;
};

// The calls the connection set and transactions make into the name
// registry and message routing, which include them: the table breaks that
// cycle.  Routing installs its functions into the context when the daemon
// is assembled; tests install stand-ins.  A null member means the component is absent:
// - registry_lookup: no name is registered;
// - service_remove_owner: a disconnecting connection's ownerships are just
//   forgotten;
// - dispatch_add_connection / dispatch_remove_connection: nothing to
//   register (adding succeeds);
// - check_security_policy: every message may go.
struct BusContextHooks {
  BusService *(*registry_lookup)(BusRegistry *registry, const char *name);
  bool (*service_remove_owner)(BusService *service, KestConnection *connection, BusTransaction *transaction,
                               KestError *error);
  bool (*dispatch_add_connection)(KestConnection *connection);
  void (*dispatch_remove_connection)(KestConnection *connection);
  bool (*check_security_policy)(BusContext *context, BusTransaction *transaction, KestConnection *sender,
                                KestConnection *addressed_recipient, KestConnection *proposed_recipient,
                                KestMessage *message, KestError *error);
};

struct BusContext {
  int refcount;
  KestGUID uuid;
  char *config_file;
  char *type;
  char *servicehelper;
  char *address;
  char *pidfile;
  char *user;
  char *log_prefix;
  KestLoop *loop;
  KestList *servers;  // KestServer, one per listen address
  BusConnections *connections;
  BusActivation *activation;
  BusRegistry *registry;
  BusPolicy *policy;
  BusMatchmaker *matchmaker;
  BusLimits limits;
  BusContextHooks hooks;
  unsigned int fork : 1;
  unsigned int syslog : 1;
  unsigned int keep_umask : 1;
  unsigned int allow_anonymous : 1;
  unsigned int systemd_activation : 1;
  // Set by bus_context_new: releases what it built around the record (the
  // registry, the activation manager, the servers, the PID file), first of
  // all when the last reference goes.  A context assembled by hand leaves
  // it null and releases what it added itself.
  void (*release_parts)(BusContext *context);
  // What the bus's ReloadConfig method does: set by bus_context_new to
  // bus_context_reload_config (null: ReloadConfig fails with
  // org.ostrel.Kest.Error.Failed "Configuration reload is not available").
  // The context's builder includes the driver, so the driver reaches it
  // through the record.
  bool (*reload_config)(BusContext *context, KestError *error);
};


// The context's own table, copied; null restores the defaults (all
// members null).
void bus_context_set_hooks(BusContext *context, const BusContextHooks *hooks);
const BusContextHooks *bus_context_get_hooks(const BusContext *context);


const char *bus_context_get_type(BusContext *context);
const char *bus_context_get_address(BusContext *context);
const char *bus_context_get_servicehelper(BusContext *context);
bool bus_context_get_systemd_activation(BusContext *context);
BusRegistry *bus_context_get_registry(BusContext *context);
BusConnections *bus_context_get_connections(BusContext *context);
BusActivation *bus_context_get_activation(BusContext *context);
BusMatchmaker *bus_context_get_matchmaker(BusContext *context);
KestLoop *bus_context_get_loop(BusContext *context);
BusPolicy *bus_context_get_policy(BusContext *context);

int bus_context_get_activation_timeout(BusContext *context);
int bus_context_get_auth_timeout(BusContext *context);
int bus_context_get_max_completed_connections(BusContext *context);
int bus_context_get_max_incomplete_connections(BusContext *context);
int bus_context_get_max_connections_per_user(BusContext *context);
int bus_context_get_max_pending_activations(BusContext *context);
int bus_context_get_max_services_per_connection(BusContext *context);
int bus_context_get_max_match_rules_per_connection(BusContext *context);
int bus_context_get_max_replies_per_connection(BusContext *context);
int bus_context_get_reply_timeout(BusContext *context);

// Appends the bus id (32 lower-case hexadecimal digits); false when memory
// runs out, with `string` unchanged.
bool bus_context_get_id(BusContext *context, KestString *string);

// With syslog off: the text and a line feed on standard error.  With
// syslog on: the system log (which copies to standard error), with the
// log prefix in front.
void bus_context_log(BusContext *context, KestSystemLogSeverity severity, const char *format, ...)
    KEST_GNUC_PRINTF(3, 4);

// A connection has closed: servers that stopped accepting for lack of
// descriptors poll their sockets again.
void bus_context_resume_accepting(BusContext *context);

// Test-only: what ReloadConfig does on this context.
void bus_context_set_reload_for_testing(BusContext *context, bool (*reload_config)(BusContext *, KestError *));

// May a connection authenticated as this user connect at all?
bool bus_context_allow_unix_user(BusContext *context, unsigned long uid);
// Never on this system.
bool bus_context_allow_windows_user(BusContext *context, const char *windows_sid);

// The rules for a registering connection, or null with `error` set.
BusClientPolicy *bus_context_create_client_policy(BusContext *context, KestConnection *connection,
                                                  KestError *error);


#endif
