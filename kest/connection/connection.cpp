// The connection object: creation, references, locking, closing, state
// queries, settings and application data.
#include "kest/connection/connection.h"

#include <cstring>

#include "kest/foundation/diagnostics.h"
#include "kest/foundation/fault-injection.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "kest/message/message.h"
#include "kest/connection/pending-call.h"
#include "kest/platform/signals.h"
#include "kest/transport/transport.h"

namespace {

// Entered with the connection lock held and returns with it released; the status is worked out
// under that same lock, so it matches the queues at that moment.
void update_dispatch_status_and_unlock(KestConnection *connection) {
  _kest_connection_update_dispatch_status_and_unlock(connection,
                                                     _kest_connection_get_dispatch_status_unlocked(connection));
}

// The functions the transport calls on its connection, handed over with it.
const KestTransportConnectionOps transport_connection_ops = {
    _kest_connection_lock,
    _kest_connection_unlock,
    _kest_connection_ref_unlocked,
    _kest_connection_unref_unlocked,
    _kest_connection_queue_received_message_link,
    _kest_connection_has_messages_to_send_unlocked,
    _kest_connection_get_message_to_send,
    _kest_connection_message_sent_unlocked,
    _kest_connection_add_watch_unlocked,
    _kest_connection_remove_watch_unlocked,
    _kest_connection_toggle_watch_unlocked,
    _kest_connection_handle_watch,
    update_dispatch_status_and_unlock,
    _kest_connection_peek_messages_to_send,
};

// One allocator for the whole process, so a slot number means the same on every connection; the
// values themselves sit in each connection's slot_list.
KestDataSlotAllocator slot_allocator;
// Read when a connection is created, so changing it affects only connections made afterwards.
bool change_sigpipe = true;

// Releases data handed back from a setter once no lock is held.
struct OldData {
  void *data = nullptr;
  KestFreeFunction free_function = nullptr;
  // Does nothing if no free function was set, and clears both fields so that a second call does
  // nothing either. A free function is called even when its data is null.
  void release() {
    if (free_function != nullptr)
      free_function(data);
    free_function = nullptr;
    data = nullptr;
  }
};

void free_message_list(KestList **list) {
  while (*list != nullptr)
    kest_message_unref(static_cast<KestMessage *>(_kest_list_pop_first(list)));
}

// Runs once the count has reached zero and the transport is no longer connected. The order
// matters: whatever may still call into the connection goes first, the transport outlives the
// setters that reach through it, and the mutexes go last because the setters lock them.
void connection_last_unref(KestConnection *connection) {
  // Handlers and registrations of the dispatching code go first: their
  // release functions may still look at the connection.
  _kest_connection_dispatch_state_free(connection);

  // Setting null functions is how the application's data is released: each setter swaps out the
  // old data and runs its free function after unlocking. The two user functions live in the
  // transport, so this has to come before the transport reference is dropped.
  kest_connection_set_dispatch_status_function(connection, nullptr, nullptr, nullptr);
  kest_connection_set_wakeup_main_function(connection, nullptr, nullptr, nullptr);
  kest_connection_set_unix_user_function(connection, nullptr, nullptr, nullptr);
  kest_connection_set_windows_user_function(connection, nullptr, nullptr, nullptr);

  _kest_watch_list_free(connection->watches);
  connection->watches = nullptr;
  _kest_timeout_list_free(connection->timeouts);
  connection->timeouts = nullptr;

  _kest_data_slot_list_free(&connection->slot_list);

  // Pending calls reference the connection, so the table is normally
  // empty by now; whatever is left loses the table's reference.
  if (connection->pending_replies != nullptr) {
    // A new iterator each round avoids going on with one whose entry was removed. The entry leaves
    // the table before its reference is dropped, so the table never points at a call that may be
    // gone.
    for (;;) {
      KestHashIter iter;
      _kest_hash_iter_init(connection->pending_replies, &iter);
      if (!_kest_hash_iter_next(&iter))
        break;
      auto *pending = static_cast<KestPendingCall *>(_kest_hash_iter_get_value(&iter));
      _kest_hash_iter_remove_entry(&iter);
      kest_pending_call_unref(pending);
    }
    _kest_hash_table_unref(connection->pending_replies);
  }

  // Walks from the oldest record through newer, reading the link before the record is freed. The
  // counter is taken back by what each message added: a queued message of 200 bytes with 2
  // descriptors adjusts it by -200 and -2.
  while (connection->outgoing_oldest != nullptr) {
    KestPreallocatedSend *send = connection->outgoing_oldest;
    connection->outgoing_oldest = send->newer;
    _kest_counter_adjust_size(connection->outgoing_counter, -send->size);
    _kest_counter_adjust_unix_fd(connection->outgoing_counter, -send->unix_fds);
    kest_message_unref(send->message);
    _kest_connection_free_send_record(send);
  }
  connection->outgoing_newest = nullptr;
  free_message_list(&connection->incoming_messages);
  // These records are chained through older instead, and the outgoing counter is not adjusted for
  // them.
  while (connection->expired_sends != nullptr) {
    KestPreallocatedSend *send = connection->expired_sends;
    connection->expired_sends = send->older;
    kest_message_unref(send->message);
    _kest_connection_free_send_record(send);
  }
  // Dropped only after the loop over the outgoing queue, which still adjusts it.
  _kest_counter_unref(connection->outgoing_counter);
  // Balances the attach in _kest_connection_new_for_transport, and comes after the last send
  // record has been freed.
  _kest_connection_send_pool_detach();

  _kest_transport_unref(connection->transport);

  // The link is made when the connection is created; it is null here if it has been taken for the
  // queue since, and then the message is no longer this function's to release.
  if (connection->disconnect_message_link != nullptr) {
    kest_message_unref(static_cast<KestMessage *>(connection->disconnect_message_link->data));
    _kest_list_free_link(connection->disconnect_message_link);
  }

  // Forgetting a shared connection has already freed this and set it to null, so this catches a
  // guid that was never forgotten.
  kest_free(connection->server_guid);

  _kest_connection_token_free(&connection->dispatch_token);
  _kest_connection_token_free(&connection->io_path_token);
  _kest_rmutex_free_at_location(&connection->slot_mutex);
  _kest_rmutex_free_at_location(&connection->mutex);
  kest_free(connection);
}

// Undoes a partly built connection (before a transport is attached).
void free_partial_connection(KestConnection *connection, KestWatchList *watches, KestTimeoutList *timeouts,
                             KestHashTable *pending_replies, KestList *disconnect_link, KestCounter *counter) {
  // Takes the parts as arguments because most failures come before they are stored in the
  // connection; null stands for a part not made yet. The transport is left alone, as the
  // connection holds no reference to it until attaching has succeeded.
  if (watches != nullptr)
    _kest_watch_list_free(watches);
  if (timeouts != nullptr)
    _kest_timeout_list_free(timeouts);
  if (pending_replies != nullptr)
    _kest_hash_table_unref(pending_replies);
  if (disconnect_link != nullptr) {
    kest_message_unref(static_cast<KestMessage *>(disconnect_link->data));
    _kest_list_free_link(disconnect_link);
  }
  if (counter != nullptr)
    _kest_counter_unref(counter);
  if (connection != nullptr) {
    _kest_connection_token_free(&connection->dispatch_token);
    _kest_connection_token_free(&connection->io_path_token);
    _kest_rmutex_free_at_location(&connection->slot_mutex);
    _kest_rmutex_free_at_location(&connection->mutex);
    kest_free(connection);
  }
}

}  // namespace

namespace {

KestConnection *new_for_transport(KestTransport *transport) {
  // Each part is made only if the one before it succeeded, so the single test of connection below
  // covers all four allocations, and the parts that do exist are handed over for freeing.
  KestWatchList *watches = _kest_watch_list_new();
  KestTimeoutList *timeouts = watches != nullptr ? _kest_timeout_list_new() : nullptr;
  KestHashTable *pending_replies =
      timeouts != nullptr ? _kest_hash_table_new(KEST_HASH_INT, nullptr, nullptr) : nullptr;
  auto *connection =
      pending_replies != nullptr ? static_cast<KestConnection *>(kest_malloc0(sizeof(KestConnection))) : nullptr;
  if (connection == nullptr) {
    free_partial_connection(nullptr, watches, timeouts, pending_replies, nullptr, nullptr);
    return nullptr;
  }

  _kest_rmutex_new_at_location(&connection->mutex);
  // The chain stops at the first failure. The connection's memory started out zeroed, so
  // slot_mutex is then still null, and testing it alone tells whether all the locks and tokens
  // were made.
  if (connection->mutex != nullptr && _kest_connection_token_init(&connection->io_path_token) &&
      _kest_connection_token_init(&connection->dispatch_token))
    _kest_rmutex_new_at_location(&connection->slot_mutex);
  if (connection->slot_mutex == nullptr) {
    free_partial_connection(connection, watches, timeouts, pending_replies, nullptr, nullptr);
    return nullptr;
  }

  // The signal and its list link are made now, so a lack of memory shows as a failed creation
  // instead of when the connection is lost.
  KestMessage *disconnected = kest_message_new_signal(KEST_PATH_LOCAL, KEST_INTERFACE_LOCAL, KEST_DISCONNECTED_MEMBER);
  KestList *disconnect_link = disconnected != nullptr ? _kest_list_alloc_link(disconnected) : nullptr;
  if (disconnect_link == nullptr) {
    if (disconnected != nullptr)
      kest_message_unref(disconnected);
    free_partial_connection(connection, watches, timeouts, pending_replies, nullptr, nullptr);
    return nullptr;
  }
  KestCounter *counter = _kest_counter_new();
  if (counter == nullptr) {
    free_partial_connection(connection, watches, timeouts, pending_replies, disconnect_link, nullptr);
    return nullptr;
  }

  // By default SIGPIPE ends the process when it writes to a socket whose other end is gone, so
  // this is dealt with before the transport is put to use.
  if (change_sigpipe)
    _kest_disable_sigpipe();

  // The one reference belongs to the caller. Plain assignments are enough here, since no other
  // thread can know the connection before it is attached and returned.
  connection->refcount.value = 1;
  connection->transport = transport;
  connection->watches = watches;
  connection->timeouts = timeouts;
  connection->pending_replies = pending_replies;
  connection->disconnect_message_link = disconnect_link;
  connection->outgoing_counter = counter;
  connection->client_serial = 1;
  connection->last_dispatch_status = KEST_DISPATCH_COMPLETE;
  // kest_connection_ref, unref and close compare this with the current generation and refuse a
  // connection that was made in an earlier one.
  connection->generation = _kest_current_generation;
  _kest_data_slot_list_init(&connection->slot_list);

  // If this fails there is no dispatch state to undo; any failure after it has to free that state
  // before the rest, as the next step does.
  if (!_kest_connection_dispatch_state_init(connection)) {
    free_partial_connection(connection, watches, timeouts, pending_replies, disconnect_link, counter);
    return nullptr;
  }

  // Once attached, the transport can call the functions in the table, and the _unlocked ones among
  // them count on the connection lock being held.
  _kest_connection_lock(connection);
  if (!_kest_transport_set_connection(transport, connection, &transport_connection_ops)) {
    _kest_connection_unlock(connection);
    _kest_connection_dispatch_state_free(connection);
    free_partial_connection(connection, watches, timeouts, pending_replies, disconnect_link, counter);
    return nullptr;
  }
  // Taken only on success. The caller keeps its own reference in either case and drops it when it
  // needs the transport no more.
  _kest_transport_ref(transport);
  _kest_connection_unlock(connection);
  return connection;
}

}  // namespace

// Attaches to the send pool once for each connection. If creation fails the attachment is given
// back here, otherwise connection_last_unref gives it back, so the two always balance.
KestConnection *_kest_connection_new_for_transport(KestTransport *transport) {
  if (!_kest_connection_send_pool_attach())
    return nullptr;
  KestConnection *connection = new_for_transport(transport);
  if (connection == nullptr)
    _kest_connection_send_pool_detach();
  return connection;
}

// Unlocks and then lets go of messages whose sending is over. The list is detached while the lock
// is held, so another thread that locks next finds it empty and no record is freed twice.
void _kest_connection_unlock_releasing(KestConnection *connection) {
  KestPreallocatedSend *sends = connection->expired_sends;
  connection->expired_sends = nullptr;
  connection->have_connection_lock = false;
  _kest_rmutex_unlock(connection->mutex);
  // Done without the lock because releasing a message can run code that wants the connection. The
  // older link is read first, as the record holding it is freed at the end of the round.
  while (sends != nullptr) {
    KestPreallocatedSend *send = sends;
    sends = send->older;
    kest_message_unref(send->message);
    _kest_connection_free_send_record(send);
  }
}

KestConnection *kest_connection_ref(KestConnection *connection) {
  _kest_return_val_if_fail(connection != NULL, nullptr);
  // A connection left over from an earlier generation gets no new reference, and the caller
  // receives null.
  _kest_return_val_if_fail(connection->generation == _kest_current_generation, nullptr);
  _kest_atomic_inc(&connection->refcount);
  return connection;
}

// Out of line, so that dropping any other reference costs no more than
// the count.
[[gnu::noinline]] void _kest_connection_last_reference_dropped(KestConnection *connection) {
  // The count is already zero; the lock is held just long enough to read the two facts, and is
  // released before anything is reported or the mutex itself is freed.
  _kest_connection_lock(connection);
  bool connected = _kest_transport_get_is_connected(connection->transport);
  bool shared = connection->shareable;
  _kest_connection_unlock(connection);
  // A connection that is still connected is not torn down: after the warning it stays allocated.
  // This is why code that drops a last reference has to close the connection beforehand.
  if (connected) {
    _kest_warn_check_failed(
        "The last reference on a connection was dropped without closing the connection. This is a bug in an "
        "application. See kest_connection_unref() documentation for details.\n%s",
        shared ? "Most likely, the application called unref() too many times and removed a reference belonging "
                 "to libkest, since this is a shared connection.\n"
               : "Most likely, the application was supposed to call kest_connection_close(), since this is a "
                 "private connection.\n");
    return;
  }
  connection_last_unref(connection);
}

void kest_connection_unref(KestConnection *connection) {
  _kest_return_if_fail(connection != NULL);
  _kest_return_if_fail(connection->generation == _kest_current_generation);
  _kest_connection_unref(connection);
}

namespace {

// Entered with the lock held and returns with it released. Updating the status unlocks and can
// call the application's status function, which may drop references, so an extra one keeps the
// connection alive until the end.
void close_possibly_shared_and_unlock(KestConnection *connection) {
  _kest_connection_ref_unlocked(connection);
  _kest_transport_disconnect(connection->transport);
  // Worked out after the disconnect, because losing the transport can leave new work to dispatch,
  // such as the "Disconnected" signal.
  KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_update_dispatch_status_and_unlock(connection, status);
  kest_connection_unref(connection);
}

}  // namespace

// Skips the shareable test that kest_connection_close makes, so the library can close its shared
// connections with it, at shutdown or when recording one fails.
void _kest_connection_close_possibly_shared(KestConnection *connection) {
  _kest_connection_lock(connection);
  close_possibly_shared_and_unlock(connection);
}

// The caller must hold the lock, and it is released on both paths. With a count of 1 the closing
// code raises it to 2 and brings it back to 1, so the caller still has its reference to drop.
void _kest_connection_close_if_only_one_ref(KestConnection *connection) {
  if (_kest_atomic_get(&connection->refcount) == 1)
    close_possibly_shared_and_unlock(connection);
  else
    _kest_connection_unlock(connection);
}

void kest_connection_close(KestConnection *connection) {
  _kest_return_if_fail(connection != NULL);
  _kest_return_if_fail(connection->generation == _kest_current_generation);
  _kest_connection_lock(connection);
  // shareable is read under the lock, which is released before the warning. Closing a private
  // connection drops none of the caller's references, so an unref is still needed afterwards.
  if (connection->shareable) {
    _kest_connection_unlock(connection);
    _kest_warn_check_failed(
        "Applications must not close shared connections - see kest_connection_close() docs. This is a bug in the "
        "application.\n");
    return;
  }
  close_possibly_shared_and_unlock(connection);
}

// State.

kest_bool_t kest_connection_get_is_connected(KestConnection *connection) {
  KEST_CHECK_CONNECTION(false);
  // The lock makes the reading consistent, but the answer can be out of date as soon as it is
  // released. The other state queries here share that limit.
  _kest_connection_lock(connection);
  bool result = _kest_transport_get_is_connected(connection->transport);
  _kest_connection_unlock(connection);
  return result;
}

kest_bool_t kest_connection_get_is_authenticated(KestConnection *connection) {
  KEST_CHECK_CONNECTION(false);
  _kest_connection_lock(connection);
  bool result = _kest_transport_get_is_authenticated(connection->transport);
  _kest_connection_unlock(connection);
  return result;
}

kest_bool_t kest_connection_get_is_anonymous(KestConnection *connection) {
  KEST_CHECK_CONNECTION(false);
  _kest_connection_lock(connection);
  bool result = _kest_transport_get_is_anonymous(connection->transport);
  _kest_connection_unlock(connection);
  return result;
}

char *kest_connection_get_server_id(KestConnection *connection) {
  KEST_CHECK_CONNECTION(nullptr);
  _kest_connection_lock(connection);
  // Copied while the lock is held, since the transport's string is not protected afterwards. The
  // caller owns the copy; null can also mean that memory ran out.
  char *id = _kest_strdup(_kest_transport_get_server_id(connection->transport));
  _kest_connection_unlock(connection);
  return id;
}

kest_bool_t kest_connection_can_send_type(KestConnection *connection, int type) {
  KEST_CHECK_CONNECTION(false);
  if (!kest_type_is_valid(type))
    return false;
  // File descriptors are the one type that depends on the transport. Any other valid type is
  // accepted without taking the lock, and an invalid type code gives false.
  if (type != KEST_TYPE_UNIX_FD)
    return true;
  _kest_connection_lock(connection);
  bool result = _kest_transport_can_pass_unix_fd(connection->transport);
  _kest_connection_unlock(connection);
  return result;
}

kest_bool_t kest_connection_get_socket(KestConnection *connection, int *fd) {
  KEST_CHECK_CONNECTION(false);
  _kest_return_val_if_fail(fd != NULL, false);
  _kest_connection_lock(connection);
  bool result = _kest_transport_get_socket_fd(connection->transport, fd);
  _kest_connection_unlock(connection);
  return result;
}

kest_bool_t kest_connection_get_unix_fd(KestConnection *connection, int *fd) {
  KEST_CHECK_CONNECTION(false);
  _kest_return_val_if_fail(fd != NULL, false);
  return kest_connection_get_socket(connection, fd);
}

kest_bool_t kest_connection_get_unix_user(KestConnection *connection, unsigned long *uid) {
  KEST_CHECK_CONNECTION(false);
  _kest_return_val_if_fail(uid != NULL, false);
  _kest_connection_lock(connection);
  // Authentication is tested first and cuts the expression short, so before it is complete the
  // result is false and *uid keeps its old value. The other identity queries below are guarded in
  // the same way.
  bool result = _kest_transport_get_is_authenticated(connection->transport) &&
                _kest_transport_get_unix_user(connection->transport, uid);
  _kest_connection_unlock(connection);
  return result;
}

kest_bool_t kest_connection_get_unix_process_id(KestConnection *connection, unsigned long *pid) {
  KEST_CHECK_CONNECTION(false);
  _kest_return_val_if_fail(pid != NULL, false);
  _kest_connection_lock(connection);
  bool result = _kest_transport_get_is_authenticated(connection->transport) &&
                _kest_transport_get_unix_process_id(connection->transport, pid);
  _kest_connection_unlock(connection);
  return result;
}

kest_bool_t kest_connection_get_adt_audit_session_data(KestConnection *connection, void **data,
                                                       int32_t *data_size) {
  KEST_CHECK_CONNECTION(false);
  _kest_return_val_if_fail(data != NULL, false);
  _kest_return_val_if_fail(data_size != NULL, false);
  _kest_connection_lock(connection);
  // Starts at zero and is stored whatever the outcome, so *data_size is 0 if the connection is not
  // authenticated, while *data is then left as it was.
  int size = 0;
  bool result = _kest_transport_get_is_authenticated(connection->transport) &&
                _kest_transport_get_adt_audit_session_data(connection->transport, data, &size);
  *data_size = size;
  _kest_connection_unlock(connection);
  return result;
}

kest_bool_t kest_connection_get_windows_user(KestConnection *connection, char **windows_sid_p) {
  KEST_CHECK_CONNECTION(false);
  _kest_return_val_if_fail(windows_sid_p != NULL, false);
  _kest_connection_lock(connection);
  bool result = _kest_transport_get_is_authenticated(connection->transport) &&
                _kest_transport_get_windows_user(connection->transport, windows_sid_p);
  _kest_connection_unlock(connection);
  return result;
}

kest_bool_t kest_connection_has_messages_to_send(KestConnection *connection) {
  KEST_CHECK_CONNECTION(false);
  _kest_connection_lock(connection);
  bool result = _kest_connection_has_messages_to_send_unlocked(connection);
  _kest_connection_unlock(connection);
  return result;
}

long kest_connection_get_outgoing_size(KestConnection *connection) {
  KEST_CHECK_CONNECTION(0);
  _kest_connection_lock(connection);
  // Covers messages still counted as outgoing. If messages of 100 and 250 bytes are counted this
  // gives 350, and it falls as their sizes are taken off again.
  long result = _kest_counter_get_size_value(connection->outgoing_counter);
  _kest_connection_unlock(connection);
  return result;
}

long kest_connection_get_outgoing_unix_fds(KestConnection *connection) {
  KEST_CHECK_CONNECTION(0);
  _kest_connection_lock(connection);
  long result = _kest_counter_get_unix_fd_value(connection->outgoing_counter);
  _kest_connection_unlock(connection);
  return result;
}

// Driving.

kest_bool_t kest_connection_set_watch_functions(KestConnection *connection, KestAddWatchFunction add_function,
                                                KestRemoveWatchFunction remove_function,
                                                KestWatchToggledFunction toggled_function, void *data,
                                                KestFreeFunction free_data_function) {
  KEST_CHECK_CONNECTION(false);
  _kest_connection_lock(connection);
  // The list keeps the functions and their data itself and hands no old data back, so there is
  // nothing to release after unlocking, unlike in the setters below. The result is false if the
  // list refuses the functions.
  bool result = connection->watches != nullptr &&
                _kest_watch_list_set_functions(connection->watches, add_function, remove_function,
                                               toggled_function, data, free_data_function);
  _kest_connection_unlock(connection);
  return result;
}

kest_bool_t kest_connection_set_timeout_functions(KestConnection *connection, KestAddTimeoutFunction add_function,
                                                  KestRemoveTimeoutFunction remove_function,
                                                  KestTimeoutToggledFunction toggled_function, void *data,
                                                  KestFreeFunction free_data_function) {
  KEST_CHECK_CONNECTION(false);
  _kest_connection_lock(connection);
  bool result = connection->timeouts != nullptr &&
                _kest_timeout_list_set_functions(connection->timeouts, add_function, remove_function,
                                                 toggled_function, data, free_data_function);
  _kest_connection_unlock(connection);
  return result;
}

void kest_connection_set_wakeup_main_function(KestConnection *connection, KestWakeupMainFunction wakeup_main_function,
                                              void *data, KestFreeFunction free_data_function) {
  KEST_CHECK_CONNECTION_VOID();
  _kest_connection_lock(connection);
  // The old data is saved before the fields are overwritten and released after unlocking, because
  // its free function belongs to the application and may call back into this connection.
  OldData old{connection->wakeup_main_data, connection->free_wakeup_main_data};
  connection->wakeup_main_function = wakeup_main_function;
  connection->wakeup_main_data = data;
  connection->free_wakeup_main_data = free_data_function;
  _kest_connection_unlock(connection);
  old.release();
}

void kest_connection_set_dispatch_status_function(KestConnection *connection, KestDispatchStatusFunction function,
                                                  void *data, KestFreeFunction free_data_function) {
  KEST_CHECK_CONNECTION_VOID();
  _kest_connection_lock(connection);
  // Function, data and free function are replaced under one lock, so a reader holding it never
  // sees a new function paired with old data.
  OldData old{connection->dispatch_status_data, connection->free_dispatch_status_data};
  connection->dispatch_status_function = function;
  connection->dispatch_status_data = data;
  connection->free_dispatch_status_data = free_data_function;
  _kest_connection_unlock(connection);
  old.release();
}

// Settings.

void kest_connection_set_exit_on_disconnect(KestConnection *connection, kest_bool_t exit_on_disconnect) {
  KEST_CHECK_CONNECTION_VOID();
  _kest_connection_lock(connection);
  // Any value other than zero counts as true, so 2 is stored as true.
  connection->exit_on_disconnect = exit_on_disconnect != 0;
  _kest_connection_unlock(connection);
}

void kest_connection_set_route_peer_messages(KestConnection *connection, kest_bool_t value) {
  KEST_CHECK_CONNECTION_VOID();
  _kest_connection_lock(connection);
  connection->route_peer_messages = value != 0;
  _kest_connection_unlock(connection);
}

void kest_connection_set_allow_anonymous(KestConnection *connection, kest_bool_t value) {
  KEST_CHECK_CONNECTION_VOID();
  _kest_connection_lock(connection);
  _kest_transport_set_allow_anonymous(connection->transport, value != 0);
  _kest_connection_unlock(connection);
}

void kest_connection_set_unix_user_function(KestConnection *connection, KestAllowUnixUserFunction function,
                                            void *data, KestFreeFunction free_data_function) {
  KEST_CHECK_CONNECTION_VOID();
  OldData old;
  _kest_connection_lock(connection);
  // The transport keeps this setting, so it hands the previous data back through the last two
  // arguments; they stay null if there was none, and release then does nothing.
  _kest_transport_set_unix_user_function(connection->transport, function, data, free_data_function, &old.data,
                                         &old.free_function);
  _kest_connection_unlock(connection);
  old.release();
}

void kest_connection_set_windows_user_function(KestConnection *connection, KestAllowWindowsUserFunction function,
                                               void *data, KestFreeFunction free_data_function) {
  KEST_CHECK_CONNECTION_VOID();
  OldData old;
  _kest_connection_lock(connection);
  _kest_transport_set_windows_user_function(connection->transport, function, data, free_data_function, &old.data,
                                            &old.free_function);
  _kest_connection_unlock(connection);
  old.release();
}

// Makes a locked setter and getter for one limit kept by the transport. With max_message_size it
// defines kest_connection_set_max_message_size and kest_connection_get_max_message_size, so a new
// limit needs transport functions named to the same pattern.
#define CONNECTION_LIMIT(name)                                                         \
  void kest_connection_set_##name(KestConnection *connection, long value) {            \
    KEST_CHECK_CONNECTION_VOID();                                                           \
    _kest_connection_lock(connection);                                                 \
    _kest_transport_set_##name(connection->transport, value);                          \
    _kest_connection_unlock(connection);                                               \
  }                                                                                    \
  long kest_connection_get_##name(KestConnection *connection) {                        \
    KEST_CHECK_CONNECTION(0);                                                               \
    _kest_connection_lock(connection);                                                 \
    long value = _kest_transport_get_##name(connection->transport);                    \
    _kest_connection_unlock(connection);                                               \
    return value;                                                                      \
  }

CONNECTION_LIMIT(max_message_size)
CONNECTION_LIMIT(max_message_unix_fds)
CONNECTION_LIMIT(max_received_size)
CONNECTION_LIMIT(max_received_unix_fds)

void kest_connection_set_change_sigpipe(kest_bool_t change) { change_sigpipe = change != 0; }

// Application data.

kest_bool_t kest_connection_allocate_data_slot(int32_t *slot_p) {
  _kest_return_val_if_fail(slot_p != NULL, false);
  // Allocation has a process-wide lock of its own because a slot belongs to no single connection.
  return _kest_data_slot_allocator_alloc(&slot_allocator, &_kest_lock_connection_slots, slot_p);
}

void kest_connection_free_data_slot(int32_t *slot_p) {
  _kest_return_if_fail(slot_p != NULL);
  // A negative number marks a slot that was not allocated, and it is refused before the allocator
  // sees it.
  _kest_return_if_fail(*slot_p >= 0);
  _kest_data_slot_allocator_free(&slot_allocator, slot_p);
}

kest_bool_t kest_connection_set_data(KestConnection *connection, int32_t slot, void *data,
                                     KestFreeFunction free_data_func) {
  KEST_CHECK_CONNECTION(false);
  _kest_return_val_if_fail(slot >= 0, false);
  OldData old;
  // Slots have their own mutex, so reading or storing application data does not wait for a thread
  // that holds the connection lock.
  _kest_rmutex_lock(connection->slot_mutex);
  bool result = _kest_data_slot_list_set(&slot_allocator, &connection->slot_list, slot, data, free_data_func,
                                         &old.free_function, &old.data);
  _kest_rmutex_unlock(connection->slot_mutex);
  // If storing fails, nothing old is released and the new data stays with the caller, who has to
  // free it. On success the replaced data is freed here, after the slot mutex is released.
  if (result)
    old.release();
  return result;
}

void *kest_connection_get_data(KestConnection *connection, int32_t slot) {
  KEST_CHECK_CONNECTION(nullptr);
  _kest_return_val_if_fail(slot >= 0, nullptr);
  // The mutex protects the lookup only, not the data: once it is released, another thread that
  // sets the same slot can have this pointer freed, so callers must arrange that between
  // themselves.
  _kest_rmutex_lock(connection->slot_mutex);
  void *data = _kest_data_slot_list_get(&slot_allocator, &connection->slot_list, slot);
  _kest_rmutex_unlock(connection->slot_mutex);
  return data;
}
