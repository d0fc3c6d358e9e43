// The connection set: every connection the daemon's servers accepted, kept
// on one of two lists (incomplete: accepted but not yet registered;
// completed: registered, with a unique name), the limits on both, the
// per-connection record the daemon attaches to each, and the list of
// method-call replies the bus is waiting for.
//
// A connection enters the set through bus_connections_setup_connection
// and leaves it through bus_connection_disconnected, which removes its
// match rules, names, queued transaction messages and pending replies.
#ifndef KEST_BUS_CONNECTIONS_H
#define KEST_BUS_CONNECTIONS_H

#include <cstdint>

#include "bus/driver/stats-figures.h"
#include "bus/names/registry-lookup-cache.h"
#include "kest/connection/connection.h"
#include "kest/kest-errors.h"
#include "kest/platform/system-ids.h"

struct KestPreparedField;

struct BusActivation;
struct BusClientPolicy;
struct BusContext;
struct BusExpireList;
struct BusMatchmaker;
struct BusMatchRule;
struct BusPendingReply;
struct BusRegistry;
struct BusSELinuxID;
struct BusService;
struct BusTransaction;
struct KestConnection;
struct KestCounter;
struct KestHashTable;
struct KestList;
struct KestMessage;
struct KestPreallocatedSend;
struct KestServer;
struct KestString;
struct KestTimeout;

struct BusConnections {
  int refcount;
  KestList *completed;  // active connections, one reference each
  int n_completed;
  KestList *incomplete;  // oldest first, one reference each
  int n_incomplete;
  BusContext *context;  // not referenced
  // uid -> number of active connections of that user; no zero entries.
  KestHashTable *completed_by_user;
  // Re-runs the incomplete-connection expiry (and queues the unqueued
  // connections); 100 ms and disabled at first.
  KestTimeout *expire_timeout;
  // uid -> KestCounter (one reference) of the bytes that the messages the
  // user's connections sent hold while they live, for
  // max_incoming_bytes_per_user.  An entry is made with the user's first
  // active connection and kept (one per user seen) until the set goes, so
  // that reconnecting does not forget what is still queued.
  KestHashTable *incoming_by_user;
  // Connections whose dispatch could not be queued for lack of memory;
  // the expiry timer queues them again within the out-of-memory wait.
  int n_unqueued;
  int stamp;  // the current recipient-collection stamp
  BusExpireList *pending_replies;
  BusStats stats;
};

// The daemon's record of one connection, in the connection's data slot.
struct BusConnectionData {
  BusConnections *connections;
  // Holds the connection in `incomplete` or `completed`; moved, never
  // reallocated, when the connection completes.
  KestList *link_in_connection_list;
  KestConnection *connection;
  KestList *services_owned;  // BusService
  int n_services_owned;
  KestList *match_rules;  // BusMatchRule
  int n_match_rules;
  char *name;  // the unique name; null while incomplete
  KestPreparedField *sender_field;  // the name as messages' sender field, made with it
  // Messages open transactions queued for this connection, newest first.
  KestList *transaction_messages;
  KestMessage *oom_message;
  KestPreallocatedSend *oom_preallocated;
  // The service this connection last sent to by name.
  BusRegistryLookupCache last_destination;
  // The out-of-memory reply is known to be addressed as the connection
  // now is (cleared whenever its name changes).
  bool oom_fits_name;
  BusClientPolicy *policy;  // made at completion
  char *cached_loginfo_string;  // made at completion
  BusSELinuxID *selinux_id;
  long connection_tv_sec;  // monotonic time of set-up
  long connection_tv_usec;
  int stamp;
  BusConnectionStats stats;
  // The replies this connection waits for that are on the set's
  // pending-reply list, newest first (linked through the entries).
  BusPendingReply *pending_calls;
  // The user's entry of incoming_by_user, referenced, while active.
  KestCounter *user_incoming;
  // Its dispatch could not be queued for lack of memory.
  unsigned int dispatch_unqueued : 1;
};

// The set of a context, which must already have its loop and limits.
// Null when memory runs out.
BusConnections *bus_connections_new(BusContext *context);
BusConnections *bus_connections_ref(BusConnections *connections);
// At zero, closes and disconnects every connection (incomplete ones
// first) and frees the set.
void bus_connections_unref(BusConnections *connections);
BusContext *bus_connections_get_context(BusConnections *connections);

// The new-connection function of the daemon's servers (data: the
// BusContext): takes the connection into the set, closing it if that
// fails, and applies the configured message and descriptor limits and the
// anonymous-authentication setting to it either way.
void bus_connections_new_connection_callback(KestServer *server, KestConnection *new_connection, void *data);

// Takes a newly accepted connection into the set as incomplete and hooks
// it into the main loop; closes the oldest incomplete connection when
// there are too many.  False when memory runs out: nothing of the
// connection stays in the set (the caller closes it).
bool bus_connections_setup_connection(BusConnections *connections, KestConnection *connection);
// Whether one more connection may become active (the total and the
// per-user limit), or false with org.ostrel.Kest.Error.LimitsExceeded.
bool bus_connections_check_limits(BusConnections *connections, KestConnection *requesting_completion,
                                  KestError *error);
// Closes every incomplete connection older than the authentication
// timeout and sets the timer for the next one.
void bus_connections_expire_incomplete(BusConnections *connections);

// Called for each connection until it returns false; active connections
// first, then incomplete ones.
typedef bool (*BusConnectionForeachFunction)(KestConnection *connection, void *data);
void bus_connections_foreach(BusConnections *connections, BusConnectionForeachFunction function, void *data);
void bus_connections_foreach_active(BusConnections *connections, BusConnectionForeachFunction function,
                                    void *data);
void bus_connections_increment_stamp(BusConnections *connections);

// Pending replies.  Record that `will_send_reply` owes `will_get_reply` a
// reply to the method call (nothing for a call with the no-reply flag);
// undone if the transaction is cancelled.  False with an error: the same
// serial is already outstanding between the two, the caller has too many
// outstanding calls, or memory ran out.
bool bus_connections_expect_reply(BusConnections *connections, BusTransaction *transaction,
                                  KestConnection *will_get_reply, KestConnection *will_send_reply,
                                  KestMessage *reply_to_this, KestError *error);
// Whether `reply` (from sending_reply to receiving_reply) answers an
// outstanding call.  True: it does, and the entry is consumed when the
// transaction is executed (restored if it is cancelled).  False with
// `error` unset: it was not requested; with `error` set: out of memory.
bool bus_connections_check_reply(BusConnections *connections, BusTransaction *transaction,
                                 KestConnection *sending_reply, KestConnection *receiving_reply,
                                 KestMessage *reply, KestError *error);
// A connection went away: calls it made are forgotten, calls made to it
// get their NoReply error on the next main-loop iteration.
void bus_connection_drop_pending_replies(BusConnections *connections, KestConnection *connection);
// The replies `caller` waits for (every outstanding reply when null).
int bus_connections_count_pending_replies(BusConnections *connections, KestConnection *caller);
// The set's pending-reply list made for expiry after `expire_after` ms.
BusExpireList *bus_connections_new_pending_replies(BusConnections *connections, int expire_after);

// The data slot holding each connection's record; -1 while no set exists.
extern int32_t bus_connection_data_slot;

// The record of a connection in the set, or null.  (Inline: routing asks
// for it several times per message.)
inline BusConnectionData *bus_connection_get_data(KestConnection *connection) {
  if (bus_connection_data_slot < 0 || connection == nullptr)
    return nullptr;
  // The daemon's connections are used by its one thread only, and their
  // slots change only there: the slot lock has nothing to guard here.
  const KestDataSlotList &slots = connection->slot_list;
  return bus_connection_data_slot < slots.n_slots
             ? static_cast<BusConnectionData *>(slots.slots[bus_connection_data_slot].data)
             : nullptr;
}

// Registers the connection under `name` (its unique name) and moves it to
// the active list.  On failure it stays incomplete and nothing changed.
bool bus_connection_complete(KestConnection *connection, const char *name, KestError *error);
// Takes back a completion whose Hello failed later on: the connection is
// incomplete and nameless again, in its old place among the waiting ones,
// with its per-user count, policy and log description gone.  Does nothing
// for an incomplete connection; cannot fail.
void bus_connection_undo_complete(KestConnection *connection);
// Everything the daemon does when a connection has gone away; cannot fail.
void bus_connection_disconnected(KestConnection *connection);

bool bus_connection_is_active(KestConnection *connection);
const char *bus_connection_get_name(KestConnection *connection);
// The log description of an active connection, or "inactive".
const char *bus_connection_get_loginfo(KestConnection *connection);
BusClientPolicy *bus_connection_get_policy(KestConnection *connection);
BusContext *bus_connection_get_context(KestConnection *connection);
BusConnections *bus_connection_get_connections(KestConnection *connection);
BusRegistry *bus_connection_get_registry(KestConnection *connection);
BusActivation *bus_connection_get_activation(KestConnection *connection);
BusMatchmaker *bus_connection_get_matchmaker(KestConnection *connection);
BusSELinuxID *bus_connection_get_selinux_id(KestConnection *connection);

// A new kest_malloc'ed list of the groups of the connection's unix user
// (none, and true, for a connection without one).  False when it cannot be
// had.
bool bus_connection_get_unix_groups(KestConnection *connection, kest_gid_t **groups, int *n_groups,
                                    KestError *error);
bool bus_connection_is_in_unix_group(KestConnection *connection, kest_gid_t gid);

// True, marking the connection, if it was not yet marked with the set's
// current stamp; false if it was.
bool bus_connection_mark_stamp(KestConnection *connection);

bool bus_connection_add_match_rule(KestConnection *connection, BusMatchRule *rule);
void bus_connection_remove_match_rule(KestConnection *connection, BusMatchRule *rule);
int bus_connection_get_n_match_rules(KestConnection *connection);

bool bus_connection_add_owned_service(KestConnection *connection, BusService *service);
// Appends a link allocated in advance (its data the service); cannot fail.
void bus_connection_add_owned_service_link(KestConnection *connection, KestList *link);
void bus_connection_remove_owned_service(KestConnection *connection, BusService *service);
int bus_connection_get_n_services_owned(KestConnection *connection);

// Makes sure the connection holds an out-of-memory error reply and the
// send slot for it; false when memory runs out.
bool bus_connection_preallocate_oom_error(KestConnection *connection);
// Sends the preallocated reply as the answer to `in_reply_to`; cannot
// fail.  The next message needs a new preallocation.
void bus_connection_send_oom_error(KestConnection *connection, KestMessage *in_reply_to);

// Charges a message the connection sent to its user's incoming bytes for
// as long as the message lives; true without charge for a connection
// without a user entry (not active, or no unix user).  False when memory
// runs out.
bool bus_connection_charge_user_incoming(KestConnection *connection, KestMessage *message);
// The bytes charged to the connection's user, or -1 without an entry.
long bus_connection_get_user_incoming_bytes(KestConnection *connection);

// Appends the next unique connection name that is not registered
// (":1.0", ":1.1", ...), asking the context's registry_lookup (no context:
// nothing is registered).  False when memory runs out, with `str`
// unchanged.
bool create_unique_client_name(BusContext *context, BusRegistry *registry, KestString *str);
// Sets the counters behind the unique names, so tests can start afresh or
// near the end of the minor numbers.
void bus_connections_set_unique_name_counters_for_tests(int major, int minor);

#endif
