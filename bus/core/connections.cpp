// The connection set and the daemon's per-connection record; apart from
// the context, which holds the set.
#include "bus/core/connections.h"

#include <climits>
#include <cstring>

#include "bus/common/bus-errors.h"
#include "bus/core/context.h"
#include "bus/core/expire-list.h"
#include "bus/match/matchmaker.h"
#include "bus/policy/policy.h"
#include "bus/policy/selinux.h"
#include "bus/core/transaction.h"
#include "kest/connection/connection.h"
#include "kest/foundation/counter.h"
#include "kest/foundation/diagnostics.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-connection.h"
#include "kest/kest-memory.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/list.h"
#include "kest/loop/main-loop.h"
#include "kest/foundation/memory-internal.h"
#include "kest/message/message.h"
#include "kest/platform/monotonic-time.h"
#include "kest/platform/process.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-users.h"
#include "kest/loop/timeout.h"

// Keeps the daemon's record for a client connection, and the set it belongs to, from accept to
// disconnect. A new connection gets its record in this data slot and waits in the incomplete list,
// oldest first, until bus_connection_complete names it and moves it to the completed list; an
// expiry timer closes those that wait too long. Whether a record has a name decides which list it
// is in, so the name, the link and the counts must change together. bus_connection_disconnected
// takes all of this apart and drops the list's reference. Each set holds one reference to the
// slot.
int32_t bus_connection_data_slot = -1;

namespace {

// The command line shown in a connection's log description is cut here.
constexpr int kMaxLogCommandLength = 50;

// The reply serial the out-of-memory reply carries until it is sent; it
// reserves the header field, so that setting the real one needs no memory.
constexpr uint32_t kPlaceholderReplySerial = 14;

// The counters behind unique names.
int next_major_number = 0;
// A value of 0 or less makes the next name start a new major number, so the two zeroes here lead
// to ":1.0" as the first name.
int next_minor_number = 0;

// Runs when the data slot is cleared, and also copes with a record that was only partly filled.
// The link must no longer be in a list by then, which is why bus_connection_disconnected and the
// failure path of the set-up clear the pointer first.
void free_connection_data(void *data) {
  auto *d = static_cast<BusConnectionData *>(data);
  if (d->oom_preallocated != nullptr)
    kest_connection_free_preallocated_send(d->connection, d->oom_preallocated);
  if (d->oom_message != nullptr)
    kest_message_unref(d->oom_message);
  if (d->policy != nullptr)
    bus_client_policy_unref(d->policy);
  if (d->selinux_id != nullptr)
    bus_selinux_id_unref(d->selinux_id);
  if (d->link_in_connection_list != nullptr)
    _kest_list_free_link(d->link_in_connection_list);
  if (d->user_incoming != nullptr)
    _kest_counter_unref(d->user_incoming);
  // The two lists hold plain pointers to names and rules, so only the links are freed here, not
  // what they point to.
  _kest_list_clear(&d->services_owned);
  _kest_list_clear(&d->match_rules);
  kest_free(d->cached_loginfo_string);
  _kest_header_prepared_field_free(d->sender_field);
  kest_free(d->name);
  kest_free(d);
}

// The result is null once the connection's disconnection has been processed. Functions below that
// use it without a test may be called only while the record exists.
BusConnectionData *data_of(KestConnection *connection) { return bus_connection_get_data(connection); }

// Watch, timeout and dispatch functions: their data is the context's loop.
kest_bool_t add_connection_watch(KestWatch *watch, void *data) {
  // The loop comes in as the callback data, so no connection record is needed; these functions go
  // on working while the record is being set up or taken down.
  return _kest_loop_add_watch(static_cast<KestLoop *>(data), watch);
}

void remove_connection_watch(KestWatch *watch, void *data) {
  _kest_loop_remove_watch(static_cast<KestLoop *>(data), watch);
}

void toggle_connection_watch(KestWatch *watch, void *data) {
  _kest_loop_toggle_watch(static_cast<KestLoop *>(data), watch);
}

kest_bool_t add_connection_timeout(KestTimeout *timeout, void *data) {
  return _kest_loop_add_timeout(static_cast<KestLoop *>(data), timeout);
}

void remove_connection_timeout(KestTimeout *timeout, void *data) {
  _kest_loop_remove_timeout(static_cast<KestLoop *>(data), timeout);
}

// A connection whose dispatch cannot be queued now is marked and queued
// by the requeue timeout; the loop never waits for memory here.
void dispatch_status_function(KestConnection *connection, KestDispatchStatus new_status, void *data) {
  // Nothing is waiting to be dispatched, so there is nothing to queue.
  if (new_status == KEST_DISPATCH_COMPLETE)
    return;
  if (_kest_loop_queue_dispatch(static_cast<KestLoop *>(data), connection))
    return;
  // Reached only when the loop could not queue the connection. After the record is gone there is
  // nowhere to note that, and the connection is on its way out.
  BusConnectionData *d = bus_connection_get_data(connection);
  if (d == nullptr)
    return;
  // The flag keeps n_unqueued at one per connection, however often the status changes before
  // queueing works. An extra count would leave the timer on its short interval for good.
  if (!d->dispatch_unqueued) {
    d->dispatch_unqueued = true;
    d->connections->n_unqueued += 1;
  }
  // The expiry timer comes round within the out-of-memory wait.
  bus_connections_expire_incomplete(d->connections);
}

// Retries the marked connections of one list. One that still cannot be queued keeps its mark and
// its share of n_unqueued, so the timer comes round for it again.
void requeue_unqueued_in(BusConnections *connections, KestList **list, KestLoop *loop) {
  for (KestList *link = _kest_list_get_first_link(list); link != nullptr; link = _kest_list_get_next_link(list, link)) {
    auto *connection = static_cast<KestConnection *>(link->data);
    BusConnectionData *d = bus_connection_get_data(connection);
    if (d->dispatch_unqueued && _kest_loop_queue_dispatch(loop, connection)) {
      d->dispatch_unqueued = false;
      connections->n_unqueued -= 1;
    }
  }
}

// Passes the question of which users may connect on to the context; the connection itself plays no
// part in the answer.
kest_bool_t allow_unix_user_function(KestConnection *, unsigned long uid, void *data) {
  return bus_context_allow_unix_user(static_cast<BusContext *>(data), uid);
}

// Detaches a connection from the loop and the context. Its watches and timeouts leave the loop,
// and no callback can reach the context through this connection afterwards.
void clear_connection_functions(KestConnection *connection) {
  kest_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
  kest_connection_set_timeout_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
  kest_connection_set_unix_user_function(connection, nullptr, nullptr, nullptr);
  kest_connection_set_windows_user_function(connection, nullptr, nullptr, nullptr);
  kest_connection_set_dispatch_status_function(connection, nullptr, nullptr, nullptr);
}

// The count is stored in the table's value pointer itself, not behind it. A user without an entry
// gives null, which reads as 0.
int user_count(BusConnections *connections, unsigned long uid) {
  return static_cast<int>(
      reinterpret_cast<intptr_t>(_kest_hash_table_lookup_uintptr(connections->completed_by_user, uid)));
}

// Adds delta to the user's count of active connections, removing the entry
// at 0.  Only an increase can fail (memory for a new entry).
bool adjust_user_count(BusConnections *connections, unsigned long uid, int delta) {
  // With a count of 1, a delta of -1 gives 0 and the entry is removed; a delta of 1 stores 2.
  // Dropping entries at 0 keeps the table from growing with users who have left.
  int count = user_count(connections, uid) + delta;
  if (count <= 0) {
    _kest_hash_table_remove_uintptr(connections->completed_by_user, uid);
    return true;
  }
  return _kest_hash_table_insert_uintptr(connections->completed_by_user, uid,
                                         reinterpret_cast<void *>(static_cast<intptr_t>(count)));
}

// Gives the newly active connection its user's incoming-bytes counter,
// making the entry when it is the first.  False when memory runs out.
bool attach_user_incoming(BusConnections *connections, BusConnectionData *d, unsigned long uid) {
  auto *counter = static_cast<KestCounter *>(_kest_hash_table_lookup_uintptr(connections->incoming_by_user, uid));
  if (counter == nullptr) {
    counter = _kest_counter_new();
    if (counter == nullptr)
      return false;
    // On success the table takes over the reference that came with the new counter; on failure it
    // is still ours and is dropped here.
    if (!_kest_hash_table_insert_uintptr(connections->incoming_by_user, uid, counter)) {
      _kest_counter_unref(counter);
      return false;
    }
  }
  // The connection holds a reference of its own beside the table's, so the counter stays valid for
  // it until detach_user_incoming.
  d->user_incoming = _kest_counter_ref(counter);
  return true;
}

// Drops the connection's reference; the user's entry stays, with what is
// still charged to it, for the user's next connection.
void detach_user_incoming(BusConnectionData *d) {
  // Does nothing when no counter was attached, so the failure path of bus_connection_complete can
  // call it whichever step failed.
  if (d->user_incoming == nullptr)
    return;
  _kest_counter_unref(d->user_incoming);
  d->user_incoming = nullptr;
}

// The table of user counters calls this for its values, and so gives back the table's own
// reference when an entry or the whole table goes.
void unref_counter(void *counter) {
  if (counter != nullptr)
    _kest_counter_unref(static_cast<KestCounter *>(counter));
}

bool expire_timeout_handler(void *data) {
  auto *connections = static_cast<BusConnections *>(data);
  // Requeueing comes before the expiry check, because that check chooses the next interval from
  // n_unqueued. In the other order the timer would keep its short interval once more after
  // everything had been queued.
  if (connections->n_unqueued > 0) {
    KestLoop *loop = bus_context_get_loop(connections->context);
    requeue_unqueued_in(connections, &connections->completed, loop);
    requeue_unqueued_in(connections, &connections->incomplete, loop);
  }
  bus_connections_expire_incomplete(connections);
  return true;
}

// "uid=… pid=… comm=\"…\"" for the log lines about this connection.
bool build_loginfo(KestConnection *connection, char **loginfo) {
  KestString text;
  if (!_kest_string_init(&text))
    return false;
  bool ok = true;

  // Each part is added only when the connection can supply it, so with neither a user, a process
  // nor a SID the result is an empty string, not a failure.
  unsigned long uid;
  if (kest_connection_get_unix_user(connection, &uid))
    ok = _kest_string_append_printf(&text, "uid=%ld", static_cast<long>(uid));

  unsigned long pid;
  if (ok && kest_connection_get_unix_process_id(connection, &pid)) {
    // The separating space is needed only when the uid was written before, which gives for example
    // "uid=1000 pid=4321 comm=".
    if (_kest_string_get_length(&text) > 0)
      ok = _kest_string_append_byte(&text, ' ');
    ok = ok && _kest_string_append_printf(&text, "pid=%ld comm=\"", static_cast<long>(pid));
    if (ok) {
      // The process may be gone or unreadable; only lack of memory counts.
      KestError local = KEST_ERROR_INIT;
      if (!_kest_command_for_pid(pid, &text, kMaxLogCommandLength, &local) &&
          bus_error_is_oom(&local))
        ok = false;
      kest_error_free(&local);
    }
    ok = ok && _kest_string_append_byte(&text, '"');
  }

  char *windows_sid = nullptr;
  if (ok && kest_connection_get_windows_user(connection, &windows_sid)) {
    ok = _kest_string_append_printf(&text, "sid=\"%s\" ", windows_sid);
    kest_free(windows_sid);
  }

  // On success the caller owns the text. The string object is freed in either case.
  ok = ok && _kest_string_steal_data(&text, loginfo);
  _kest_string_free(&text);
  return ok;
}

// Lets a client policy ask for the groups only when it needs them. The uid argument is ignored, as
// the connection passed as data already determines the user.
bool connection_groups(void *data, kest_uid_t, kest_gid_t **groups, int *n_groups, KestError *error) {
  return bus_connection_get_unix_groups(static_cast<KestConnection *>(data), groups, n_groups, error);
}

void foreach_in(KestList **list, BusConnectionForeachFunction function, void *data, bool *stopped) {
  KestList *link = _kest_list_get_first_link(list);
  while (link != nullptr && !*stopped) {
    // The next link is read before the call, so the function may remove the connection it is
    // given. It must not remove the one after it.
    KestList *next = _kest_list_get_next_link(list, link);
    // The flag belongs to the caller, which passes the same one for the second list; a stop in the
    // first list therefore skips the second as well.
    if (!function(static_cast<KestConnection *>(link->data), data))
      *stopped = true;
    link = next;
  }
}

// Gives back both halves of the prepared out-of-memory reply and clears the pointers, so that
// free_connection_data does not release them again.
void drop_oom_preallocation(KestConnection *connection, BusConnectionData *d) {
  if (d->oom_preallocated != nullptr)
    kest_connection_free_preallocated_send(connection, d->oom_preallocated);
  if (d->oom_message != nullptr)
    kest_message_unref(d->oom_message);
  d->oom_preallocated = nullptr;
  d->oom_message = nullptr;
  d->oom_fits_name = false;
}

// Gives up every name the connection owns or waits for, most recent first,
// each in a transaction of its own so that its signals go out.
void release_owned_services(KestConnection *connection, BusConnectionData *d) {
  const BusContextHooks *hooks = bus_context_get_hooks(d->connections->context);
  BusContext *context = d->connections->context;
  while (d->services_owned != nullptr) {
    auto *service = static_cast<BusService *>(_kest_list_get_last(&d->services_owned));
    if (hooks->service_remove_owner != nullptr) {
      // Repeats for one name until the hook succeeds or fails for a reason other than memory. A
      // disconnection cannot be refused, so a shortage is waited out here instead of being
      // reported.
      for (;;) {
        BusTransaction *transaction;
        while ((transaction = bus_transaction_new(context)) == nullptr)
          _kest_wait_for_memory();
        KestError error = KEST_ERROR_INIT;
        if (hooks->service_remove_owner(service, connection, transaction, &error)) {
          bus_transaction_execute_and_free(transaction);
          break;
        }
        // A transaction from a failed attempt is thrown away with the messages it collected; the
        // next attempt starts with a new one, so no signal goes out twice.
        bus_transaction_cancel_and_free(transaction);
        bool out_of_memory = bus_error_is_oom(&error);
        if (!out_of_memory)
          _kest_warn("Releasing a name of a disconnected connection failed: %s\n",
                     error.message != nullptr ? error.message : "");
        kest_error_free(&error);
        // An error other than lack of memory would come back on each attempt, so the name is given
        // up with the warning above and removed from the list below.
        if (!out_of_memory)
          break;
        _kest_wait_for_memory();
      }
    }
    // The registry takes the service off the list itself; whatever it
    // left there (or everything, without a registry) goes now, so that the
    // loop ends.
    if (_kest_list_find_last(&d->services_owned, service) != nullptr) {
      // The link and the count go together, as in bus_connection_remove_owned_service, so the
      // count is right even when the registry did not do this.
      _kest_list_remove_last(&d->services_owned, service);
      d->n_services_owned -= 1;
    }
  }
}

}  // namespace

// Takes the slot first and then builds the parts as a chain in which each step needs the one
// before it. The timer and the table of pending replies point back to the set, so both have to be
// released before the set is freed.
BusConnections *bus_connections_new(BusContext *context) {
  if (!kest_connection_allocate_data_slot(&bus_connection_data_slot))
    return nullptr;

  BusConnections *connections = kest_new0(BusConnections, 1);
  if (connections == nullptr) {
    kest_connection_free_data_slot(&bus_connection_data_slot);
    return nullptr;
  }
  connections->refcount = 1;
  connections->context = context;
  bus_stats_init(&connections->stats);
  KestLoop *loop = bus_context_get_loop(context);

  connections->completed_by_user = _kest_hash_table_new(KEST_HASH_UINTPTR, nullptr, nullptr);
  // Only this table has a function for freeing values, since its values are counters with
  // references; the other one stores bare numbers.
  connections->incoming_by_user = _kest_hash_table_new(KEST_HASH_UINTPTR, nullptr, unref_counter);
  if (connections->completed_by_user != nullptr && connections->incoming_by_user != nullptr)
    connections->expire_timeout = _kest_timeout_new(100, expire_timeout_handler, connections, nullptr);
  if (connections->expire_timeout != nullptr) {
    // The timer starts out switched off with a nominal 100 ms. bus_connections_expire_incomplete
    // gives it a real interval when a connection is waiting.
    _kest_timeout_set_enabled(connections->expire_timeout, false);
    connections->pending_replies =
        bus_connections_new_pending_replies(connections, bus_context_get_reply_timeout(context));
  }
  // Putting the timer on the loop is the last step that can fail, so the cleanup below never has
  // to take it off again.
  if (connections->pending_replies != nullptr && _kest_loop_add_timeout(loop, connections->expire_timeout))
    return connections;

  if (connections->pending_replies != nullptr)
    bus_expire_list_free(connections->pending_replies);
  if (connections->expire_timeout != nullptr)
    _kest_timeout_unref(connections->expire_timeout);
  if (connections->incoming_by_user != nullptr)
    _kest_hash_table_unref(connections->incoming_by_user);
  if (connections->completed_by_user != nullptr)
    _kest_hash_table_unref(connections->completed_by_user);
  kest_free(connections);
  kest_connection_free_data_slot(&bus_connection_data_slot);
  return nullptr;
}

BusConnections *bus_connections_ref(BusConnections *connections) {
  connections->refcount += 1;
  return connections;
}

// At the last reference each connection is closed and its disconnection processed here and now,
// without waiting for the loop. The context and its loop must still exist, as both are used until
// the end.
void bus_connections_unref(BusConnections *connections) {
  connections->refcount -= 1;
  if (connections->refcount > 0)
    return;

  KestList **lists[] = {&connections->incomplete, &connections->completed};
  for (KestList **list : lists) {
    // bus_connection_disconnected takes the connection off the list, so the loop reads the head
    // afresh each time and ends when the list is empty.
    while (*list != nullptr) {
      auto *connection = static_cast<KestConnection *>((*list)->data);
      // Processing the disconnection drops the list's reference, which may be the last one; this
      // extra reference keeps the connection valid until the end of the round.
      kest_connection_ref(connection);
      kest_connection_close(connection);
      bus_connection_disconnected(connection);
      kest_connection_unref(connection);
    }
  }

  // The pending replies must outlast the connections, because each disconnection still removes its
  // own entries from them.
  bus_expire_list_free(connections->pending_replies);
  _kest_loop_remove_timeout(bus_context_get_loop(connections->context), connections->expire_timeout);
  _kest_timeout_unref(connections->expire_timeout);
  _kest_hash_table_unref(connections->incoming_by_user);
  _kest_hash_table_unref(connections->completed_by_user);
  kest_free(connections);
  kest_connection_free_data_slot(&bus_connection_data_slot);
}

BusContext *bus_connections_get_context(BusConnections *connections) { return connections->context; }

void bus_connections_new_connection_callback(KestServer *, KestConnection *new_connection, void *data) {
  auto *context = static_cast<BusContext *>(data);
  if (!bus_connections_setup_connection(bus_context_get_connections(context), new_connection))
    kest_connection_close(new_connection);

  // The limits are set on the connection itself when it arrives, with the values in force at that
  // moment. After a reload, connections accepted later get the new values from here.
  const BusLimits &limits = context->limits;
  kest_connection_set_max_received_size(new_connection, limits.max_incoming_bytes);
  kest_connection_set_max_message_size(new_connection, limits.max_message_size);
  kest_connection_set_max_received_unix_fds(new_connection, limits.max_incoming_unix_fds);
  kest_connection_set_max_message_unix_fds(new_connection, limits.max_message_unix_fds);
  kest_connection_set_allow_anonymous(new_connection, context->allow_anonymous);
}

// Takes a newly accepted connection into the incomplete list. Everything that can fail comes
// before the append, so the failure path never has to touch the list or its count. On success the
// list holds a reference of its own, which bus_connection_disconnected drops.
bool bus_connections_setup_connection(BusConnections *connections, KestConnection *connection) {
  BusContext *context = connections->context;
  KestLoop *loop = bus_context_get_loop(context);
  const BusContextHooks *hooks = bus_context_get_hooks(context);

  BusConnectionData *d = kest_new0(BusConnectionData, 1);
  if (d == nullptr)
    return false;
  d->connections = connections;
  d->connection = connection;
  // The arrival time orders the incomplete list and is what the authentication timeout is measured
  // from.
  _kest_get_monotonic_time(&d->connection_tv_sec, &d->connection_tv_usec);
  if (!kest_connection_set_data(connection, bus_connection_data_slot, d, free_connection_data)) {
    // The slot did not take the record, so it has to be freed directly; after success only
    // clearing the slot may do that.
    kest_free(d);
    return false;
  }
  // From here on, clearing the slot frees the record.

  kest_connection_set_route_peer_messages(connection, true);

  // Declared ahead of the first goto, since C++ does not allow a jump forward past an
  // initialization in the same scope.
  bool registered_for_routing = false;
  KestError error = KEST_ERROR_INIT;
  d->selinux_id = bus_selinux_init_connection_id(connection, &error);
  // A null id alone is no failure; only a set error is, so the error is tested and not the result.
  if (kest_error_is_set(&error)) {
    kest_error_free(&error);
    goto fail;
  }

  if (!kest_connection_set_watch_functions(connection, add_connection_watch, remove_connection_watch,
                                           toggle_connection_watch, loop, nullptr))
    goto fail;
  if (!kest_connection_set_timeout_functions(connection, add_connection_timeout, remove_connection_timeout, nullptr,
                                             loop, nullptr))
    goto fail;
  kest_connection_set_unix_user_function(connection, allow_unix_user_function, context, nullptr);
  kest_connection_set_dispatch_status_function(connection, dispatch_status_function, loop, nullptr);

  // The link is allocated once and then moved between the lists, so registering the connection or
  // undoing that later needs no memory for it.
  d->link_in_connection_list = _kest_list_alloc_link(connection);
  if (d->link_in_connection_list == nullptr)
    goto fail;
  if (hooks->dispatch_add_connection != nullptr && !hooks->dispatch_add_connection(connection))
    goto fail;
  registered_for_routing = true;
  // Data may have arrived before the status function was installed. No change would be reported
  // for it, so the connection is queued here by hand.
  if (kest_connection_get_dispatch_status(connection) != KEST_DISPATCH_COMPLETE &&
      !_kest_loop_queue_dispatch(loop, connection))
    goto fail;

  _kest_list_append_link(&connections->incomplete, d->link_in_connection_list);
  connections->n_incomplete += 1;
  kest_connection_ref(connection);

  // Starts the timer when this is the first connection waiting, and closes those whose time is
  // already up.
  bus_connections_expire_incomplete(connections);
  // Too many waiting: the oldest goes, not the newcomer.  It leaves the
  // list when its disconnection is processed.
  if (connections->n_incomplete > bus_context_get_max_incomplete_connections(context))
    kest_connection_close(static_cast<KestConnection *>(_kest_list_get_first(&connections->incomplete)));
  return true;

fail:
  // The flag is set even without an add hook, so the remove hook needs a test of its own.
  if (registered_for_routing && hooks->dispatch_remove_connection != nullptr)
    hooks->dispatch_remove_connection(connection);
  clear_connection_functions(connection);
  if (d->link_in_connection_list != nullptr) {
    // Here the link is not in a list yet, so it can be freed directly. The pointer is cleared
    // because freeing the record, a few lines down, would free the link again.
    _kest_list_free_link(d->link_in_connection_list);
    d->link_in_connection_list = nullptr;
  }
  if (d->selinux_id != nullptr) {
    bus_selinux_id_unref(d->selinux_id);
    d->selinux_id = nullptr;
  }
  // Clearing the slot runs free_connection_data, so the record must not be used after this line.
  kest_connection_set_data(connection, bus_connection_data_slot, nullptr, nullptr);
  return false;
}

// Closes waiting connections whose time is up and sets the timer for the next one. With a timeout
// of 30000 ms and ages of 31000, 12000 and 5000 ms, the first is closed, the interval becomes
// 18000 and the walk stops. This relies on the list being ordered oldest first.
void bus_connections_expire_incomplete(BusConnections *connections) {
  // -1 means that no waiting connection needs the timer; it stays so when the list is empty or
  // everything in it has expired.
  int next_interval = -1;

  if (connections->incomplete != nullptr) {
    long now_sec, now_usec;
    _kest_get_monotonic_time(&now_sec, &now_usec);
    int auth_timeout = bus_context_get_auth_timeout(connections->context);

    KestList *link = _kest_list_get_first_link(&connections->incomplete);
    while (link != nullptr) {
      KestList *next = _kest_list_get_next_link(&connections->incomplete, link);
      auto *connection = static_cast<KestConnection *>(link->data);
      BusConnectionData *d = data_of(connection);
      double elapsed = bus_elapsed_milliseconds(d->connection_tv_sec, d->connection_tv_usec, now_sec, now_usec);
      if (elapsed >= auth_timeout) {
        // Closing does not take the connection off the list; that happens when its disconnection
        // is processed, so it may be met here again before then.
        kest_connection_close(connection);
      } else {
        // The rest are younger.
        next_interval = static_cast<int>(auth_timeout - elapsed);
        break;
      }
      link = next;
    }
  }

  // Connections whose dispatch could not be queued are tried again soon.
  if (connections->n_unqueued > 0 && (next_interval < 0 || next_interval > _kest_get_oom_wait()))
    next_interval = _kest_get_oom_wait();

  bus_expire_timeout_set_interval(connections->expire_timeout, next_interval);
}

// Tests whether one more connection may become active, and changes nothing. Both tests use "at
// least", because the asking connection is not counted yet: with a limit of 2, the third one finds
// a count of 2 and is refused.
bool bus_connections_check_limits(BusConnections *connections, KestConnection *requesting_completion,
                                  KestError *error) {
  BusContext *context = connections->context;
  if (connections->n_completed >= bus_context_get_max_completed_connections(context)) {
    kest_set_error(error, KEST_ERROR_LIMITS_EXCEEDED, "The maximum number of active connections has been reached");
    return false;
  }
  unsigned long uid;
  // A connection whose Unix user is unknown is held to the total limit only, as there is no user
  // to count it for.
  if (kest_connection_get_unix_user(requesting_completion, &uid) &&
      user_count(connections, uid) >= bus_context_get_max_connections_per_user(context)) {
    kest_set_error(error, KEST_ERROR_LIMITS_EXCEEDED,
                   "The maximum number of active connections for UID %lu has been reached", uid);
    return false;
  }
  return true;
}

void bus_connections_foreach(BusConnections *connections, BusConnectionForeachFunction function, void *data) {
  // One flag for both walks: if the function returns false among the completed connections, the
  // incomplete ones are not visited.
  bool stopped = false;
  foreach_in(&connections->completed, function, data, &stopped);
  foreach_in(&connections->incomplete, function, data, &stopped);
}

void bus_connections_foreach_active(BusConnections *connections, BusConnectionForeachFunction function,
                                    void *data) {
  bool stopped = false;
  foreach_in(&connections->completed, function, data, &stopped);
}

// Starts a new round of marking: each connection's own stamp now differs from the set's, so
// bus_connection_mark_stamp answers true for it once more.
void bus_connections_increment_stamp(BusConnections *connections) { connections->stamp += 1; }

// Makes a waiting connection active under the given name. Everything that can fail is gathered
// first in local variables, and each failure releases what was made before it. From the
// assignments to the record on nothing can fail, so the connection is either fully registered or
// unchanged.
bool bus_connection_complete(KestConnection *connection, const char *name, KestError *error) {
  BusConnectionData *d = data_of(connection);
  BusConnections *connections = d->connections;

  char *name_copy = _kest_strdup(name);
  KestPreparedField *sender_field = _kest_header_prepare_string_field(KEST_HEADER_FIELD_SENDER, name);
  // Both allocations are tested together, so one of the two may exist here and is released along
  // with the other.
  if (name_copy == nullptr || sender_field == nullptr) {
    _kest_header_prepared_field_free(sender_field);
    kest_free(name_copy);
    bus_set_oom(error);
    return false;
  }

  BusClientPolicy *policy = bus_context_create_client_policy(connections->context, connection, error);
  if (policy == nullptr) {
    _kest_header_prepared_field_free(sender_field);
    kest_free(name_copy);
    return false;
  }

  unsigned long uid;
  bool has_uid = kest_connection_get_unix_user(connection, &uid);
  // The user is counted before the remaining steps that can fail, so the failure path after this
  // has to take the count back.
  if (has_uid && !adjust_user_count(connections, uid, 1)) {
    bus_client_policy_unref(policy);
    _kest_header_prepared_field_free(sender_field);
    kest_free(name_copy);
    bus_set_oom(error);
    return false;
  }

  char *loginfo = nullptr;
  if ((has_uid && !attach_user_incoming(connections, d, uid)) || !build_loginfo(connection, &loginfo)) {
    // Either step may have failed. detach_user_incoming accepts a record without a counter, so
    // both cases share this cleanup.
    if (has_uid) {
      adjust_user_count(connections, uid, -1);
      detach_user_incoming(d);
    }
    bus_client_policy_unref(policy);
    _kest_header_prepared_field_free(sender_field);
    kest_free(name_copy);
    bus_set_oom(error);
    return false;
  }

  d->name = name_copy;
  // The name has changed, so the prepared out-of-memory reply has to be compared with it again
  // before it is relied on.
  d->oom_fits_name = false;
  d->sender_field = sender_field;
  d->policy = policy;
  d->cached_loginfo_string = loginfo;

  // The same link moves from one list to the other and the counts follow it. Nothing is allocated,
  // so this step cannot fail.
  _kest_list_unlink(&connections->incomplete, d->link_in_connection_list);
  connections->n_incomplete -= 1;
  _kest_list_append_link(&connections->completed, d->link_in_connection_list);
  connections->n_completed += 1;

  // A reply prepared before registration carries no destination; it stays
  // for a registration that is undone, and the next preparation remakes it
  // with the unique name.

  bus_connections_expire_incomplete(connections);
  return true;
}

// Reverses bus_connection_complete for a registration that could not be finished. A connection
// without a record or without a name is left alone, so calling this for one that never became
// active has no effect.
void bus_connection_undo_complete(KestConnection *connection) {
  BusConnectionData *d = data_of(connection);
  if (d == nullptr || d->name == nullptr)
    return;
  BusConnections *connections = d->connections;

  unsigned long uid;
  if (kest_connection_get_unix_user(connection, &uid)) {
    adjust_user_count(connections, uid, -1);
    detach_user_incoming(d);
  }
  kest_free(d->cached_loginfo_string);
  d->cached_loginfo_string = nullptr;
  bus_client_policy_unref(d->policy);
  d->policy = nullptr;
  // The name is cleared together with the move back to the incomplete list, since
  // bus_connection_disconnected uses it to tell which list holds the link.
  kest_free(d->name);
  d->name = nullptr;
  d->oom_fits_name = false;
  _kest_header_prepared_field_free(d->sender_field);
  d->sender_field = nullptr;

  _kest_list_unlink(&connections->completed, d->link_in_connection_list);
  connections->n_completed -= 1;
  // Back in its place among the waiting connections, which are kept
  // oldest first for the expiry.
  KestList *before = _kest_list_get_first_link(&connections->incomplete);
  // Looks for the first connection that arrived later than this one. With arrivals at 10, 20 and
  // 30 seconds and this one at 15, it goes before the one from 20. One with the same arrival time
  // stays ahead of it.
  while (before != nullptr) {
    BusConnectionData *other = data_of(static_cast<KestConnection *>(before->data));
    if (bus_elapsed_milliseconds(d->connection_tv_sec, d->connection_tv_usec, other->connection_tv_sec,
                                 other->connection_tv_usec) > 0)
      break;
    before = _kest_list_get_next_link(&connections->incomplete, before);
  }
  if (before != nullptr)
    _kest_list_insert_before_link(&connections->incomplete, before, d->link_in_connection_list);
  else
    _kest_list_append_link(&connections->incomplete, d->link_in_connection_list);
  connections->n_incomplete += 1;

  // The expiry timer again runs for the oldest waiting connection.  It is
  // not closed here, even when its time is up: the timer does that.
  auto *oldest = static_cast<KestConnection *>(_kest_list_get_first(&connections->incomplete));
  // The list cannot be empty here, because this connection has just been put into it.
  BusConnectionData *od = data_of(oldest);
  long now_sec, now_usec;
  _kest_get_monotonic_time(&now_sec, &now_usec);
  double left = bus_context_get_auth_timeout(connections->context) -
                bus_elapsed_milliseconds(od->connection_tv_sec, od->connection_tv_usec, now_sec, now_usec);
  // With a timeout of 30000 ms and an oldest connection that has waited 12000 ms, the timer is set
  // to 18000. A time already past gives 0, never a negative interval.
  bus_expire_timeout_set_interval(connections->expire_timeout, left > 0 ? static_cast<int>(left) : 0);
}

// Takes a closed connection out of everything that knows it. Rules, names and routing go first,
// while the record, the name and the place in the list are still there for the code they call; the
// slot and the list's reference go last. A second call finds no record and returns.
void bus_connection_disconnected(KestConnection *connection) {
  BusConnectionData *d = data_of(connection);
  if (d == nullptr)
    return;
  BusConnections *connections = d->connections;
  const BusContextHooks *hooks = bus_context_get_hooks(connections->context);

  BusMatchmaker *matchmaker = bus_context_get_matchmaker(connections->context);
  if (d->match_rules != nullptr && matchmaker != nullptr)
    bus_matchmaker_disconnected(matchmaker, connection);
  // Whatever the store did not take back (or all of it, without a store).
  _kest_list_clear(&d->match_rules);
  d->n_match_rules = 0;

  release_owned_services(connection, d);

  if (hooks->dispatch_remove_connection != nullptr)
    hooks->dispatch_remove_connection(connection);

  clear_connection_functions(connection);

  // Messages that open transactions still hold for this connection are dropped, since it can no
  // longer receive them.
  bus_transaction_drop_connection_messages(connection);
  // The mark has to be taken back here; otherwise n_unqueued would never return to 0 and the timer
  // would keep running on its short interval.
  if (d->dispatch_unqueued) {
    d->dispatch_unqueued = false;
    connections->n_unqueued -= 1;
  }

  // A connection with a name is in the completed list and counted for its user; one without is in
  // the incomplete list and was never counted.
  if (d->name != nullptr) {
    _kest_list_remove_link(&connections->completed, d->link_in_connection_list);
    connections->n_completed -= 1;
    unsigned long uid;
    if (kest_connection_get_unix_user(connection, &uid)) {
      adjust_user_count(connections, uid, -1);
      detach_user_incoming(d);
    }
  } else {
    _kest_list_remove_link(&connections->incomplete, d->link_in_connection_list);
    connections->n_incomplete -= 1;
  }
  // The link was freed with its removal from the list, so the record must not free it again.
  d->link_in_connection_list = nullptr;

  bus_connection_drop_pending_replies(connections, connection);

  // This frees the record, so only the local copy of the set's pointer is used below. The
  // reference dropped next is the one taken in bus_connections_setup_connection.
  kest_connection_set_data(connection, bus_connection_data_slot, nullptr, nullptr);
  kest_connection_unref(connection);
  // Its descriptor is closed by now or soon; a server out of descriptors
  // tries again.
  bus_context_resume_accepting(connections->context);
}

// Being active means having a name. The answer is also false after the disconnection has been
// processed, when the record is gone.
bool bus_connection_is_active(KestConnection *connection) {
  BusConnectionData *d = data_of(connection);
  return d != nullptr && d->name != nullptr;
}

// Null both before registration and after disconnection. The text belongs to the record and is
// freed when the registration is undone or the record goes.
const char *bus_connection_get_name(KestConnection *connection) {
  BusConnectionData *d = data_of(connection);
  return d != nullptr ? d->name : nullptr;
}

const char *bus_connection_get_loginfo(KestConnection *connection) {
  // The cached text exists only for an active connection, so this test keeps null from being
  // returned.
  if (!bus_connection_is_active(connection))
    return "inactive";
  return data_of(connection)->cached_loginfo_string;
}

// Null until bus_connection_complete has run, as the client policy is made there. The record keeps
// its reference; the caller gets a borrowed pointer.
BusClientPolicy *bus_connection_get_policy(KestConnection *connection) { return data_of(connection)->policy; }

BusContext *bus_connection_get_context(KestConnection *connection) {
  return data_of(connection)->connections->context;
}

BusConnections *bus_connection_get_connections(KestConnection *connection) {
  return data_of(connection)->connections;
}

BusRegistry *bus_connection_get_registry(KestConnection *connection) {
  return bus_context_get_registry(bus_connection_get_context(connection));
}

BusActivation *bus_connection_get_activation(KestConnection *connection) {
  return bus_context_get_activation(bus_connection_get_context(connection));
}

BusMatchmaker *bus_connection_get_matchmaker(KestConnection *connection) {
  return bus_context_get_matchmaker(bus_connection_get_context(connection));
}

BusSELinuxID *bus_connection_get_selinux_id(KestConnection *connection) { return data_of(connection)->selinux_id; }

bool bus_connection_get_unix_groups(KestConnection *connection, kest_gid_t **groups, int *n_groups,
                                    KestError *) {
  *groups = nullptr;
  *n_groups = 0;
  unsigned long uid;
  // A connection without a Unix user has no groups, which is a valid answer and not a failure:
  // true with a null array and a count of 0. Otherwise the caller has to free the array.
  if (!kest_connection_get_unix_user(connection, &uid))
    return true;
  return _kest_unix_groups_from_uid(static_cast<kest_uid_t>(uid), groups, n_groups);
}

bool bus_connection_is_in_unix_group(KestConnection *connection, kest_gid_t gid) {
  kest_gid_t *groups = nullptr;
  int n_groups = 0;
  // A failed lookup counts as not being in the group, so the caller cannot tell the two apart.
  if (!bus_connection_get_unix_groups(connection, &groups, &n_groups, nullptr))
    return false;
  bool found = false;
  for (int i = 0; i < n_groups && !found; ++i)
    found = groups[i] == gid;
  kest_free(groups);
  return found;
}

// Answers true only the first time a connection is met in a round. With the set's stamp at 7 and
// the connection's at 6 it stores 7 and returns true; the next call returns false. Both start at
// 0, so a round has to begin with bus_connections_increment_stamp.
bool bus_connection_mark_stamp(KestConnection *connection) {
  BusConnectionData *d = data_of(connection);
  if (d->stamp == d->connections->stamp)
    return false;
  d->stamp = d->connections->stamp;
  return true;
}

bool bus_connection_add_match_rule(KestConnection *connection, BusMatchRule *rule) {
  BusConnectionData *d = data_of(connection);
  // The count grows only after the append has worked, so it always matches the list. The list
  // keeps the bare pointer to the rule.
  if (!_kest_list_append(&d->match_rules, rule))
    return false;
  d->n_match_rules += 1;
  return true;
}

void bus_connection_remove_match_rule(KestConnection *connection, BusMatchRule *rule) {
  BusConnectionData *d = data_of(connection);
  // The search runs from the end of the list, and a rule that is not there leaves the count alone.
  if (_kest_list_remove_last(&d->match_rules, rule))
    d->n_match_rules -= 1;
}

int bus_connection_get_n_match_rules(KestConnection *connection) { return data_of(connection)->n_match_rules; }

bool bus_connection_add_owned_service(KestConnection *connection, BusService *service) {
  BusConnectionData *d = data_of(connection);
  // False means that memory ran out, and the record is then unchanged.
  if (!_kest_list_append(&d->services_owned, service))
    return false;
  d->n_services_owned += 1;
  return true;
}

void bus_connection_add_owned_service_link(KestConnection *connection, KestList *link) {
  BusConnectionData *d = data_of(connection);
  // The link already exists, so unlike bus_connection_add_owned_service this cannot fail. The list
  // takes the link over.
  _kest_list_append_link(&d->services_owned, link);
  d->n_services_owned += 1;
}

void bus_connection_remove_owned_service(KestConnection *connection, BusService *service) {
  BusConnectionData *d = data_of(connection);
  // Tolerates a name that is no longer listed, so the count cannot go below the number of links.
  if (_kest_list_remove_last(&d->services_owned, service))
    d->n_services_owned -= 1;
}

int bus_connection_get_n_services_owned(KestConnection *connection) {
  return data_of(connection)->n_services_owned;
}

// Makes sure a complete "no memory" reply is ready, so that it can be sent later without
// allocating. A reply that is already there is kept while its destination matches the connection's
// present name, with no destination matching no name; otherwise it is dropped and made anew. If
// that fails, no reply is held at all.
bool bus_connection_preallocate_oom_error(KestConnection *connection) {
  BusConnectionData *d = data_of(connection);
  if (d->oom_preallocated != nullptr) {
    if (d->oom_fits_name)
      return true;
    // Kept while it is addressed as the connection now is.
    const char *destination = kest_message_get_destination(d->oom_message);
    if (destination == nullptr ? d->name == nullptr : d->name != nullptr && strcmp(destination, d->name) == 0) {
      d->oom_fits_name = true;
      return true;
    }
    drop_oom_preallocation(connection, d);
  }

  // The room for sending and the message are made into local variables and stored together at the
  // end, so the record holds both or neither.
  KestPreallocatedSend *preallocated = kest_connection_preallocate_send(connection);
  if (preallocated == nullptr)
    return false;
  KestMessage *message = kest_message_new(KEST_MESSAGE_TYPE_ERROR);
  const char *text = BUS_NO_MEMORY_MESSAGE;
  if (message == nullptr || !kest_message_set_error_name(message, KEST_ERROR_NO_MEMORY) ||
      (d->name != nullptr && !kest_message_set_destination(message, d->name)) ||
      !kest_message_set_sender(message, BUS_SERVICE_NAME) ||
      !kest_message_set_reply_serial(message, kPlaceholderReplySerial) ||
      !kest_message_append_args(message, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID)) {
    if (message != nullptr)
      kest_message_unref(message);
    kest_connection_free_preallocated_send(connection, preallocated);
    return false;
  }
  d->oom_message = message;
  d->oom_preallocated = preallocated;
  d->oom_fits_name = true;
  return true;
}

// Uses up the prepared reply, so bus_connection_preallocate_oom_error has to run again before the
// next one can be sent. With nothing prepared it returns silently.
void bus_connection_send_oom_error(KestConnection *connection, KestMessage *in_reply_to) {
  BusConnectionData *d = data_of(connection);
  if (d == nullptr || d->oom_preallocated == nullptr)
    return;
  // Overwrites the placeholder; the header field is already there, so only its value changes.
  kest_message_set_reply_serial(d->oom_message, kest_message_get_serial(in_reply_to));
  kest_connection_send_preallocated(connection, d->oom_preallocated, d->oom_message, nullptr);
  // Sending has consumed the reserved room, so the pointer is cleared and not freed. The message's
  // own reference is still held here and dropped next.
  d->oom_preallocated = nullptr;
  kest_message_unref(d->oom_message);
  d->oom_message = nullptr;
  d->oom_fits_name = false;
}

// Adds the message's size to the total of the sender's user. A connection without a counter,
// because it is not active or has no Unix user, is not charged, and that counts as success. False
// means that memory ran out.
bool bus_connection_charge_user_incoming(KestConnection *connection, KestMessage *message) {
  BusConnectionData *d = data_of(connection);
  if (d == nullptr || d->user_incoming == nullptr)
    return true;
  // A message dispatched again (held for an activation) is charged once.
  if (_kest_list_find_last(&message->counters, d->user_incoming) != nullptr)
    return true;
  return _kest_message_add_counter(message, d->user_incoming);
}

long bus_connection_get_user_incoming_bytes(KestConnection *connection) {
  BusConnectionData *d = data_of(connection);
  // -1 marks a connection that has no counter, as opposed to 0, where the user has one but nothing
  // is charged to it.
  if (d == nullptr || d->user_incoming == nullptr)
    return -1;
  return _kest_counter_get_size_value(d->user_incoming);
}

// Appends the next unique name to what is already in the string. The first names are ":1.0" and
// ":1.1"; after ":1.2147483647" the minor number becomes -1, which makes the next call go on with
// ":2.0" and avoids overflowing the int.
bool create_unique_client_name(BusContext *context, BusRegistry *registry, KestString *str) {
  const BusContextHooks *hooks = context != nullptr ? bus_context_get_hooks(context) : nullptr;
  int len = _kest_string_get_length(str);
  for (;;) {
    if (next_minor_number <= 0) {
      next_major_number += 1;
      next_minor_number = 0;
    }
    if (!_kest_string_append_printf(str, ":%d.%d", next_major_number, next_minor_number))
      return false;
    // Past the largest minor number the next major number begins.
    next_minor_number = next_minor_number == INT_MAX ? -1 : next_minor_number + 1;

    // Only the part appended here is looked up, not the text the caller had in the string before.
    const char *name = _kest_string_get_const_data(str) + len;
    if (hooks == nullptr || hooks->registry_lookup == nullptr || hooks->registry_lookup(registry, name) == nullptr)
      return true;
    // The name is already taken in the registry, so it is cut off again and the next number is
    // tried.
    _kest_string_set_length(str, len);
  }
}

// Sets what the next call starts from. For example, 1 and 2147483647 give ":1.2147483647" and then
// ":2.0", whereas 1 and 0 give ":2.0" at once.
void bus_connections_set_unique_name_counters_for_tests(int major, int minor) {
  next_major_number = major;
  next_minor_number = minor;
}

// Describes the connection to the policy code, which knows only a user record. That record is a
// local variable, so it is valid just for the length of the call below.
BusClientPolicy *bus_policy_create_client_policy(BusPolicy *policy, KestConnection *connection, KestError *error) {
  BusPolicyClientUser user{};
  unsigned long uid;
  user.has_uid = kest_connection_get_unix_user(connection, &uid);
  // 0 is also the uid of root, so has_uid must be looked at before this value is used.
  user.uid = user.has_uid ? static_cast<kest_uid_t>(uid) : 0;
  user.get_groups = connection_groups;
  user.data = connection;
  return bus_policy_create_client_policy_for_user(policy, &user, error);
}
