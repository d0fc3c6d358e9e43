// The connection's data path: sending, the two queues, the I/O path token,
// iterations of the transport, watches, flushing, and the dispatch status.
#include <atomic>
#include <climits>

#include "kest/connection/bus.h"
#include "kest/connection/connection.h"
#include "kest/foundation/fault-injection.h"
#include "kest/foundation/mem-pool.h"
#include "kest/wire/header.h"
#include "kest/message/message.h"
#include "kest/platform/monotonic-time.h"
#include "kest/connection/pending-call.h"
#include "kest/platform/process.h"
#include "kest/transport/transport.h"


// Moves messages between a connection's two queues and its transport, and works out when there is
// something to dispatch. A send appends a record to the outgoing list under the connection lock
// and tries to write at once unless told to leave it; the transport takes messages from the oldest
// end and reports them as sent. Received messages wait on the incoming list until they are popped
// or borrowed. Iterations and watch handling go through one I/O path token, so they run one at a
// time. After a write, a flush or a handled watch, the entry points that took the lock recompute
// the dispatch status, then release the lock before calling the application's function.
uint32_t _kest_connection_next_serial_unlocked(KestConnection *connection) {
  uint32_t serial = connection->client_serial++;
  // Zero means "no serial yet" in queue_preallocated_unlocked, so the counter skips it on
  // wrap-around: after 4294967295 is handed out, the next value is 1. This relies on the counter
  // starting out nonzero.
  if (connection->client_serial == 0)
    connection->client_serial = 1;
  return serial;
}

// Preallocation.

namespace {

// Exists while a connection does or a record is allocated, so that a
// connection sending one message at a time does not make and free it each
// time; guarded by _kest_lock_list, like the pool of list links the
// records stand in for.
KestMemPool *send_pool = nullptr;
// Successful attaches not yet detached. Records are counted apart, by the pool itself, because a
// record can still be allocated after the last detach.
int send_pool_users = 0;

// Needs _kest_lock_list held. Both counts must be zero: freeing the pool while a record is out
// would leave that record pointing into freed memory.
void free_send_pool_if_unused() {
  if (send_pool != nullptr && send_pool_users == 0 && send_pool->allocated_elements == 0) {
    _kest_mem_pool_free(send_pool);
    send_pool = nullptr;
  }
}

}  // namespace

// Returns false when the pool or its first block cannot be allocated. Nothing is counted then, so
// only a successful attach may be followed by a detach.
bool _kest_connection_send_pool_attach() {
  _kest_rmutex_lock(_kest_lock_list);
  if (send_pool == nullptr)
    send_pool = _kest_mem_pool_new(sizeof(KestPreallocatedSend), false);
  // The first block is made now, so that sending never makes one that
  // outlives it until the pool grows past it.
  void *element = send_pool != nullptr && send_pool->blocks == nullptr ? _kest_mem_pool_alloc(send_pool) : nullptr;
  // Only the block was wanted. Giving the element back brings allocated_elements down again, which
  // would otherwise keep the pool from ever being freed.
  if (element != nullptr)
    _kest_mem_pool_dealloc(send_pool, element);
  // The block is tested and not `element`, which is also null when an earlier caller had already
  // made the block.
  bool ok = send_pool != nullptr && send_pool->blocks != nullptr;
  if (ok)
    send_pool_users += 1;
  else
    free_send_pool_if_unused();
  _kest_rmutex_unlock(_kest_lock_list);
  return ok;
}

// Balances one successful attach. If records are still allocated the pool stays, and the return of
// the last one frees it.
void _kest_connection_send_pool_detach() {
  _kest_rmutex_lock(_kest_lock_list);
  send_pool_users -= 1;
  free_send_pool_if_unused();
  _kest_rmutex_unlock(_kest_lock_list);
}

KestPreallocatedSend *_kest_connection_alloc_send_record() {
  // Tested before the pool is touched, so a simulated failure can strike even when an existing
  // block could have served the record.
  if (_kest_fault_should_fail())
    return nullptr;
  _kest_rmutex_lock(_kest_lock_list);
  // With no connection attached the pool may not exist. It is then made for this record and freed
  // again when the record comes back.
  if (send_pool == nullptr)
    send_pool = _kest_mem_pool_new(sizeof(KestPreallocatedSend), false);
  auto *send = send_pool != nullptr ? static_cast<KestPreallocatedSend *>(_kest_mem_pool_alloc(send_pool)) : nullptr;
  // A pool made just above for a failed allocation has no user and no element, so no later call
  // would be due to release it.
  if (send == nullptr)
    free_send_pool_if_unused();
  _kest_rmutex_unlock(_kest_lock_list);
  return send;
}

// Takes the list lock itself. It returns the record's memory only: a message reference held by the
// record must be dealt with by the caller.
void _kest_connection_free_send_record(KestPreallocatedSend *send) {
  _kest_rmutex_lock(_kest_lock_list);
  _kest_mem_pool_dealloc(send_pool, send);
  free_send_pool_if_unused();
  _kest_rmutex_unlock(_kest_lock_list);
}

namespace {

// Returns null when no record can be had. The stored connection pointer is not a counted
// reference; it lets the public functions check that a record comes back to the connection it was
// made for. The list links and the counter charge are filled in on queueing.
KestPreallocatedSend *preallocate_send_unlocked(KestConnection *connection) {
  KestPreallocatedSend *preallocated = _kest_connection_alloc_send_record();
  if (preallocated == nullptr)
    return nullptr;
  preallocated->connection = connection;
  preallocated->message = nullptr;
  return preallocated;
}

void free_preallocated_send(KestPreallocatedSend *preallocated) { _kest_connection_free_send_record(preallocated); }

// write_now_unlocked calls this with the connection lock held, so the installed function runs
// under that lock.
void wakeup_main(KestConnection *connection) {
  if (connection->wakeup_main_function != nullptr)
    connection->wakeup_main_function(connection->wakeup_main_data);
}

// Since the block flag is missing, this does not wait for the I/O path. If another thread holds
// it, the message simply stays queued and the wake-up below is what draws attention to it.
void write_now_unlocked(KestConnection *connection) {
  // Write at once if the socket takes it; whatever is left waits for the
  // write watch.
  _kest_connection_do_iteration_unlocked(connection, nullptr, KEST_ITERATION_DO_WRITING, -1);
  if (connection->n_outgoing > 0)
    wakeup_main(connection);
}

void queue_preallocated_unlocked(KestConnection *connection, KestPreallocatedSend *preallocated,
                                 KestMessage *message, uint32_t *client_serial) {
  // The record now owns a reference to the message, so the caller may drop its own as soon as the
  // send returns.
  preallocated->message = kest_message_ref(message);
  // The charge is kept in the record so that exactly the same amounts are taken off when the
  // message is sent. A message charged at 200 bytes and 2 descriptors adds 200 and 2 here and -200
  // and -2 later.
  _kest_message_get_counter_charge(message, &preallocated->size, &preallocated->unix_fds);
  _kest_counter_adjust_size(connection->outgoing_counter, preallocated->size);
  _kest_counter_adjust_unix_fd(connection->outgoing_counter, preallocated->unix_fds);
  // `older` points towards the head, `newer` towards the tail. With A and B queued, adding C sets
  // C's `older` to B and B's `newer` to C; in an empty queue the record becomes both ends.
  preallocated->older = connection->outgoing_newest;
  preallocated->newer = nullptr;
  if (connection->outgoing_newest != nullptr)
    connection->outgoing_newest->newer = preallocated;
  else
    connection->outgoing_oldest = preallocated;
  connection->outgoing_newest = preallocated;
  connection->n_outgoing += 1;

  uint32_t serial = kest_message_get_serial(message);
  // A message that already carries a serial keeps it and the counter does not move. New serials
  // are drawn under the connection lock at the moment of queueing, so they follow the order of the
  // queue.
  if (serial == 0) {
    serial = _kest_connection_next_serial_unlocked(connection);
    _kest_header_set_serial(&message->header, serial);
  }
  if (client_serial != nullptr)
    *client_serial = serial;

  // Comes after the serial has been written into the header, which is the last change made to the
  // message here.
  _kest_message_lock(message);
}

void send_preallocated_unlocked_no_update(KestConnection *connection, KestPreallocatedSend *preallocated,
                                          KestMessage *message, uint32_t *client_serial) {
  // The record belongs to the queue from here on. The dispatch status is left alone, so the
  // caller, who still holds the lock, has to update it.
  queue_preallocated_unlocked(connection, preallocated, message, client_serial);
  write_now_unlocked(connection);
}

bool cannot_pass_fds(KestConnection *connection, KestMessage *message) {
  return kest_message_contains_unix_fds(message) && !_kest_transport_can_pass_unix_fd(connection->transport);
}

}  // namespace

// Reserving the record early takes its allocation, which can fail, out of the later send. A record
// must end up either sent or given to kest_connection_free_preallocated_send.
KestPreallocatedSend *kest_connection_preallocate_send(KestConnection *connection) {
  KEST_CHECK_CONNECTION(nullptr);
  _kest_connection_lock(connection);
  KestPreallocatedSend *preallocated = preallocate_send_unlocked(connection);
  _kest_connection_unlock(connection);
  return preallocated;
}

// Meant for a record that was not sent: sending hands it to the outgoing queue, which still links
// to it.
void kest_connection_free_preallocated_send(KestConnection *connection, KestPreallocatedSend *preallocated) {
  KEST_CHECK_CONNECTION_VOID();
  _kest_return_if_fail(preallocated != NULL);
  _kest_return_if_fail(connection == preallocated->connection);
  free_preallocated_send(preallocated);
}

namespace {

// Both sends of a preallocated message; `write` says whether to write at
// once.  The public one checks its arguments first.
void send_preallocated(KestConnection *connection, KestPreallocatedSend *preallocated, KestMessage *message,
                       uint32_t *client_serial, bool write) {
  _kest_connection_lock(connection);
  // There is no result to report the drop with. `client_serial` is not written in that case, and
  // the record is used up just as after a real send.
  if (cannot_pass_fds(connection, message)) {
    // Such a message is dropped; the preallocation is given back.
    _kest_connection_unlock(connection);
    free_preallocated_send(preallocated);
    return;
  }
  queue_preallocated_unlocked(connection, preallocated, message, client_serial);
  if (!write) {
    // Neither read nor written: the dispatch status is what it was, and
    // the write of the queue updates it.
    _kest_connection_unlock(connection);
    return;
  }
  // The status is computed after the write because it depends on whether the transport is still
  // connected, which the write may change.
  write_now_unlocked(connection);
  KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_update_dispatch_status_and_unlock(connection, status);
}

}  // namespace

void kest_connection_send_preallocated(KestConnection *connection, KestPreallocatedSend *preallocated,
                                       KestMessage *message, uint32_t *client_serial) {
  KEST_CHECK_CONNECTION_VOID();
  _kest_return_if_fail(preallocated != NULL);
  _kest_return_if_fail(message != NULL);
  _kest_return_if_fail(preallocated->connection == connection);
  // A method call must name a member and a signal both an interface and a member; other types pass
  // unchecked. A failed check comes before the record is used, so it remains the caller's.
  _kest_return_if_fail(kest_message_get_type(message) != KEST_MESSAGE_TYPE_METHOD_CALL ||
                       kest_message_get_member(message) != NULL);
  _kest_return_if_fail(kest_message_get_type(message) != KEST_MESSAGE_TYPE_SIGNAL ||
                       (kest_message_get_interface(message) != NULL && kest_message_get_member(message) != NULL));
  send_preallocated(connection, preallocated, message, client_serial, true);
}

// The caller answers for the checks made by the public variant. With `write` false the message
// waits for _kest_connection_write_queued or another iteration that writes.
void _kest_connection_send_preallocated_unchecked(KestConnection *connection, KestPreallocatedSend *preallocated,
                                                  KestMessage *message, bool write) {
  send_preallocated(connection, preallocated, message, nullptr, write);
}

// Lets several sends made with `write` false share one write attempt: queue three messages, call
// this once, and the transport is asked to write a single time.
void _kest_connection_write_queued(KestConnection *connection) {
  KEST_CHECK_CONNECTION_VOID();
  _kest_connection_lock(connection);
  write_now_unlocked(connection);
  KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_update_dispatch_status_and_unlock(connection, status);
}

namespace {

// Drops the reference taken by _kest_connection_defer_write. That has to come last, since it may
// be the one keeping the connection alive during the write.
void write_deferred(void *data) {
  auto *connection = static_cast<KestConnection *>(data);
  _kest_connection_write_queued(connection);
  _kest_connection_unref(connection);
}

}  // namespace

void _kest_connection_defer_write(KestConnection *connection, KestLoop *loop) {
  // One queued write covers everything queued before it runs. Going on here would also take a
  // second reference that the single run of write_deferred would not drop.
  if (connection->deferred_write.queued)
    return;
  connection->deferred_write.run = write_deferred;
  // The loop holds only a bare pointer, so this reference keeps the connection alive until
  // write_deferred has run.
  connection->deferred_write.data = kest_connection_ref(connection);
  _kest_loop_run_at_round_end(loop, &connection->deferred_write);
}

// Needs the lock held and leaves it held. False means no record could be allocated: the message is
// not queued and gets no serial. On success the caller still has to update the dispatch status.
bool _kest_connection_send_unlocked_no_update(KestConnection *connection, KestMessage *message,
                                              uint32_t *client_serial) {
  KestPreallocatedSend *preallocated = preallocate_send_unlocked(connection);
  if (preallocated == nullptr)
    return false;
  send_preallocated_unlocked_no_update(connection, preallocated, message, client_serial);
  return true;
}

// The lock is released on both paths. A failed send changed no queue, so it skips the status
// update.
bool _kest_connection_send_and_unlock(KestConnection *connection, KestMessage *message, uint32_t *client_serial) {
  if (!_kest_connection_send_unlocked_no_update(connection, message, client_serial)) {
    _kest_connection_unlock(connection);
    return false;
  }
  KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_update_dispatch_status_and_unlock(connection, status);
  return true;
}

kest_bool_t kest_connection_send(KestConnection *connection, KestMessage *message, uint32_t *client_serial) {
  KEST_CHECK_CONNECTION(false);
  _kest_return_val_if_fail(message != NULL, false);
  _kest_connection_lock(connection);
  // Tested under the lock and before anything is allocated. The caller sees the same false as for
  // a failed allocation.
  if (cannot_pass_fds(connection, message)) {
    _kest_connection_unlock(connection);
    return false;
  }
  return _kest_connection_send_and_unlock(connection, message, client_serial);
}

// The outgoing queue, as the transport sees it.

bool _kest_connection_has_messages_to_send_unlocked(KestConnection *connection) {
  return connection->outgoing_oldest != nullptr;
}

// The message stays at the head of the queue, and no reference is added for the caller. It leaves
// the queue through _kest_connection_message_sent_unlocked.
KestMessage *_kest_connection_get_message_to_send(KestConnection *connection) {
  return connection->outgoing_oldest != nullptr ? connection->outgoing_oldest->message : nullptr;
}

// Fills the array from the oldest message on, without removing anything or adding references. With
// five messages queued and `max` 3 it stores the first three and returns 3; an empty queue gives
// 0.
unsigned _kest_connection_peek_messages_to_send(KestConnection *connection, KestMessage **messages,
                                                unsigned max) {
  unsigned n = 0;
  for (KestPreallocatedSend *send = connection->outgoing_oldest; send != nullptr && n < max; send = send->newer)
    messages[n++] = send->message;
  return n;
}

void _kest_connection_message_sent_unlocked(KestConnection *connection, KestMessage *message) {
  KestPreallocatedSend *send = connection->outgoing_oldest;
  // Messages leave strictly from the old end. A report for a message that is not at the head, or
  // for an empty queue, changes nothing.
  if (send == nullptr || send->message != message)
    return;
  connection->outgoing_oldest = send->newer;
  if (send->newer != nullptr)
    send->newer->older = nullptr;
  else
    connection->outgoing_newest = nullptr;
  connection->n_outgoing -= 1;
  _kest_counter_adjust_size(connection->outgoing_counter, -send->size);
  _kest_counter_adjust_unix_fd(connection->outgoing_counter, -send->unix_fds);
  // Notified after both amounts are off the counter, so that whoever is told sees the final
  // values.
  _kest_counter_notify(connection->outgoing_counter);
  // The message is released once the lock is dropped.
  send->older = connection->expired_sends;
  // The record is out of the queue, so its `older` field is free to serve as the link of this
  // singly linked list.
  connection->expired_sends = send;
}

// The incoming queue.

void _kest_connection_queue_received_message_link(KestConnection *connection, KestList *link) {
  auto *message = static_cast<KestMessage *>(link->data);
  // The caller's link itself goes into the list, so queueing a message that was already read needs
  // no allocation here.
  _kest_list_append_link(&connection->incoming_messages, link);

  // A reply stops the clock of its call at once.
  uint32_t reply_serial = kest_message_get_reply_serial(message);
  // Zero marks a message that is not a reply. For a reply only the timeout is stopped; this
  // function does not complete the call, whose reply now waits in the queue.
  if (reply_serial != 0) {
    KestPendingCall *pending = _kest_connection_find_pending_call_unlocked(connection, reply_serial);
    if (pending != nullptr && _kest_pending_call_is_timeout_added_unlocked(pending)) {
      _kest_connection_remove_timeout_unlocked(connection, _kest_pending_call_get_timeout_unlocked(pending));
      // The flag must follow the timeout list, or a later removal would be tried on a timeout that
      // is no longer there.
      _kest_pending_call_set_timeout_added_unlocked(pending, false);
    }
  }
  // n_incoming has to match the length of the list at each change, because the status functions
  // read the count and not the list.
  connection->n_incoming += 1;
  wakeup_main(connection);
}

// For messages made on this side. Unlike the function above it does not look up a pending call, so
// it leaves call timeouts running.
void _kest_connection_queue_synthesized_message_link(KestConnection *connection, KestList *link) {
  _kest_list_append_link(&connection->incoming_messages, link);
  connection->n_incoming += 1;
  wakeup_main(connection);
}

namespace {

// A peer's message never uses the local interface (the loader refuses it),
// so before the connection queued its own "Disconnected" signal (while it
// still holds the link) no queued message can be that signal.
bool is_disconnected_signal(KestConnection *connection, KestMessage *message) {
  // The pointer test comes first, so as long as the link is held the string comparisons are
  // skipped for each message taken.
  return connection->disconnect_message_link == nullptr &&
         kest_message_is_signal(message, KEST_INTERFACE_LOCAL, KEST_DISCONNECTED_MEMBER) &&
         kest_message_has_path(message, KEST_PATH_LOCAL);
}

// Only records that the signal was taken. Acting on it is left to the next
// _kest_connection_update_dispatch_status_and_unlock.
void note_message_taken(KestConnection *connection, KestMessage *message) {
  if (is_disconnected_signal(connection, message))
    connection->disconnected_message_arrived = true;
}

}  // namespace

KestList *_kest_connection_pop_message_link_unlocked(KestConnection *connection) {
  // A borrowed message is still the head of the list, so a pop now would take it away from its
  // borrower.
  if (connection->message_borrowed != nullptr)
    return nullptr;
  KestList *link = _kest_list_pop_first_link(&connection->incoming_messages);
  if (link == nullptr)
    return nullptr;
  connection->n_incoming -= 1;
  note_message_taken(connection, static_cast<KestMessage *>(link->data));
  return link;
}

// The link is freed but the message is not unreferenced: the reference the queue held passes to
// the caller.
KestMessage *_kest_connection_pop_message_unlocked(KestConnection *connection) {
  KestList *link = _kest_connection_pop_message_link_unlocked(connection);
  if (link == nullptr)
    return nullptr;
  auto *message = static_cast<KestMessage *>(link->data);
  _kest_list_free_link(link);
  return message;
}

// Undoes a pop. Prepending restores the original order, and clearing the flag postpones the
// handling of a disconnection until the signal is taken again. A disconnection already processed
// stays processed.
void _kest_connection_putback_message_link_unlocked(KestConnection *connection, KestList *link) {
  _kest_list_prepend_link(&connection->incoming_messages, link);
  connection->n_incoming += 1;
  if (is_disconnected_signal(connection, static_cast<KestMessage *>(link->data)))
    connection->disconnected_message_arrived = false;
}

// Watches and timeouts of the transport and the pending calls.

bool _kest_connection_add_watch_unlocked(KestConnection *connection, KestWatch *watch) {
  // Without a watch list adding reports failure, just as when the list refuses the watch; removing
  // and toggling then do nothing. Timeouts below follow the same rule.
  return connection->watches != nullptr && _kest_watch_list_add_watch(connection->watches, watch);
}

void _kest_connection_remove_watch_unlocked(KestConnection *connection, KestWatch *watch) {
  if (connection->watches != nullptr)
    _kest_watch_list_remove_watch(connection->watches, watch);
}

void _kest_connection_toggle_watch_unlocked(KestConnection *connection, KestWatch *watch, bool enabled) {
  if (connection->watches != nullptr)
    _kest_watch_list_toggle_watch(connection->watches, watch, enabled);
}

bool _kest_connection_add_timeout_unlocked(KestConnection *connection, KestTimeout *timeout) {
  return connection->timeouts != nullptr && _kest_timeout_list_add_timeout(connection->timeouts, timeout);
}

void _kest_connection_remove_timeout_unlocked(KestConnection *connection, KestTimeout *timeout) {
  if (connection->timeouts != nullptr)
    _kest_timeout_list_remove_timeout(connection->timeouts, timeout);
}

void _kest_connection_toggle_timeout_unlocked(KestConnection *connection, KestTimeout *timeout, bool enabled) {
  if (connection->timeouts != nullptr)
    _kest_timeout_list_toggle_timeout(connection->timeouts, timeout, enabled);
}

// The I/O path token.

namespace {

uint32_t io_path_events_seen(KestConnection *connection) {
  return _kest_connection_token_events(&connection->io_path_token);
}

// Takes the path if it is free, or once its holder gives it up within
// timeout_milliseconds (-1: however long that takes).  The wait ends
// early, without the path, at the first wake-up of the waiters after
// `seen` was read.  The connection lock is released meanwhile.
[[gnu::noinline]] bool acquire_io_path_threaded(KestConnection *connection, int timeout_milliseconds,
                                                uint32_t seen) {
  // Another thread may drop its reference while the lock is released, and the lock is still needed
  // afterwards.
  _kest_connection_ref_unlocked(connection);
  _kest_connection_unlock(connection);
  // Waiting with the connection lock held would block the holder of the path, which needs that
  // lock to finish its iteration and release the token.
  bool we_acquired = _kest_connection_token_acquire(&connection->io_path_token, timeout_milliseconds, &seen);
  // Both queues may have changed during the wait, so callers have to look at the connection's
  // state again even when they got the path.
  _kest_connection_lock(connection);
  _kest_connection_unref_unlocked(connection);
  return we_acquired;
}

inline bool acquire_io_path(KestConnection *connection, int timeout_milliseconds, uint32_t seen) {
  // Without threads the path is free or held further up this stack.
  if (!_kest_threads_initialized())
    return _kest_connection_token_acquire(&connection->io_path_token, timeout_milliseconds, &seen);
  return acquire_io_path_threaded(connection, timeout_milliseconds, seen);
}

// Waiters can be waiting for different replies, and the iteration just ended may have queued any
// of them, so the release is not aimed at a single thread.
void release_io_path(KestConnection *connection) {
  _kest_connection_token_release_to_all(&connection->io_path_token);
}

// Another thread's iteration may have read the reply, which then sits in the queue while its call
// is not yet completed. The queue is searched from its oldest message.
bool reply_is_queued(KestConnection *connection, uint32_t reply_serial) {
  for (KestList *link = _kest_list_get_first_link(&connection->incoming_messages); link != nullptr;
       link = _kest_list_get_next_link(&connection->incoming_messages, link)) {
    if (kest_message_get_reply_serial(static_cast<KestMessage *>(link->data)) == reply_serial)
      return true;
  }
  return false;
}

// Whether what the caller of an iteration waits for is there: its call
// completed or its reply queued, or (flushing) the outgoing queue written.
bool wait_is_over(KestConnection *connection, KestPendingCall *pending, bool until_written) {
  if (until_written && connection->n_outgoing == 0)
    return true;
  // With no pending call and `until_written` false this is false, so a plain iteration is not cut
  // short by these checks.
  return pending != nullptr && (_kest_pending_call_get_completed_unlocked(pending) ||
                                reply_is_queued(connection, _kest_pending_call_get_reply_serial_unlocked(pending)));
}

void iterate_unlocked(KestConnection *connection, KestPendingCall *pending, bool until_written, unsigned int flags,
                      int timeout_milliseconds) {
  // Read before looking, so that a wake-up after the look ends the wait.
  uint32_t seen = io_path_events_seen(connection);
  if (wait_is_over(connection, pending, until_written))
    return;
  // The timeout applies to the path only with the block flag: write_now_unlocked passes -1 without
  // it, which becomes a wait of 0. Giving up is not reported, so callers that need a result must
  // check the state themselves, as the flush loop does.
  if (!acquire_io_path(connection, (flags & KEST_ITERATION_BLOCK) != 0 ? timeout_milliseconds : 0, seen))
    return;
  // The previous holder may have done the work while this thread waited
  // (without threads nobody else holds it, and nothing was waited for).
  if (!_kest_threads_initialized() || !wait_is_over(connection, pending, until_written)) {
    // Read here and not earlier, because waiting for the path releases the lock and another thread
    // may have emptied the queue. With nothing to write there is no point in asking the transport
    // to.
    if (connection->n_outgoing == 0)
      flags &= ~KEST_ITERATION_DO_WRITING;
    _kest_transport_do_iteration(connection->transport, flags, timeout_milliseconds);
  }
  // Also reached when the iteration was skipped; otherwise the other waiters would never get the
  // path.
  release_io_path(connection);
}

}  // namespace

void _kest_connection_do_iteration_unlocked(KestConnection *connection, KestPendingCall *pending, unsigned int flags,
                                            int timeout_milliseconds) {
  iterate_unlocked(connection, pending, false, flags, timeout_milliseconds);
}

// Ends the waits in acquire_io_path without handing over the path, so that threads look again at
// what they are waiting for.
void _kest_connection_wake_io_path_waiters(KestConnection *connection) {
  _kest_connection_token_wake_all(&connection->io_path_token);
}

bool _kest_connection_handle_watch(KestWatch *watch, unsigned int condition, void *data) {
  auto *connection = static_cast<KestConnection *>(data);
  _kest_connection_lock(connection);
  // Waits at most one millisecond, so a loop is not held up by a thread blocking in an iteration.
  // A busy path still returns true; false can only come from the transport.
  if (!acquire_io_path(connection, 1, io_path_events_seen(connection))) {
    // Whoever holds the path does the work.
    _kest_connection_unlock(connection);
    return true;
  }
  bool result = _kest_transport_handle_watch(connection->transport, watch, condition);
  // Given up before the status update, which may call the application's function: a send made from
  // there needs the path itself.
  release_io_path(connection);
  KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_update_dispatch_status_and_unlock(connection, status);
  return result;
}

// Blocking helpers.

void _kest_connection_flush_unlocked(KestConnection *connection) {
  // One iteration may write only part of the queue, or return without the path, hence the loop.
  // Reading goes on as well, because a peer that is stuck writing to us might not read what we
  // send. A lost connection ends the loop even with messages left.
  while (connection->n_outgoing > 0 && _kest_transport_get_is_connected(connection->transport))
    iterate_unlocked(connection, nullptr, true,
                     KEST_ITERATION_DO_READING | KEST_ITERATION_DO_WRITING | KEST_ITERATION_BLOCK, -1);
}

void kest_connection_flush(KestConnection *connection) {
  KEST_CHECK_CONNECTION_VOID();
  _kest_connection_lock(connection);
  _kest_connection_flush_unlocked(connection);
  // Flushing also reads, so messages may have arrived that the application has to hear of.
  KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_update_dispatch_status_and_unlock(connection, status);
}

// Chooses how long to wait for memory within a caller's timeout: 50 gives 0, 600 gives 200, 1000
// gives 333, and 5000 as well as -1 (no limit) give 1000.
int _kest_connection_memory_pause_milliseconds(int timeout_milliseconds) {
  if (timeout_milliseconds == -1)
    return 1000;
  if (timeout_milliseconds < 100)
    return 0;
  if (timeout_milliseconds <= 1000)
    return timeout_milliseconds / 3;
  return 1000;
}

namespace {

// The lock is released during the sleep so that other threads can go on and perhaps free memory.
// Callers must read the connection's state anew; a pause of 0 keeps the lock throughout.
void memory_pause_unlocked(KestConnection *connection, int timeout_milliseconds) {
  int pause = _kest_connection_memory_pause_milliseconds(timeout_milliseconds);
  if (pause <= 0)
    return;
  _kest_connection_unlock(connection);
  _kest_sleep_milliseconds(pause);
  _kest_connection_lock(connection);
}

bool read_write_dispatch(KestConnection *connection, int timeout_milliseconds, bool dispatch) {
  // Handlers run by the dispatch may drop the last outside reference, and the connection is still
  // used after them.
  kest_connection_ref(connection);
  KestDispatchStatus status = kest_connection_get_dispatch_status(connection);
  // Queued messages are dispatched before any I/O, so the call does not block while there is work.
  // Without `dispatch` the same status goes on to the iteration below. Each of the three branches
  // ends with the lock held, which the common tail releases.
  if (dispatch && status == KEST_DISPATCH_DATA_REMAINS) {
    kest_connection_dispatch(connection);
    _kest_connection_lock(connection);
  } else if (status == KEST_DISPATCH_NEED_MEMORY) {
    int pause = _kest_connection_memory_pause_milliseconds(timeout_milliseconds);
    if (pause > 0)
      _kest_sleep_milliseconds(pause);
    _kest_connection_lock(connection);
  } else {
    _kest_connection_lock(connection);
    // Tested again under the lock, as the status call released it and the transport may have been
    // disconnected since.
    if (_kest_transport_get_is_connected(connection->transport))
      _kest_connection_do_iteration_unlocked(
          connection, nullptr, KEST_ITERATION_DO_READING | KEST_ITERATION_DO_WRITING | KEST_ITERATION_BLOCK,
          timeout_milliseconds);
  }
  bool progress_possible;
  // When dispatching, true lasts until the "Disconnected" signal has been queued and the queue is
  // empty, so a loop on this result also delivers that signal. For plain reading and writing it
  // turns false once the transport is disconnected, even if received messages are still queued.
  if (dispatch)
    progress_possible = connection->n_incoming > 0 || connection->disconnect_message_link != nullptr;
  else
    progress_possible = _kest_transport_get_is_connected(connection->transport);
  _kest_connection_unlock(connection);
  kest_connection_unref(connection);
  return progress_possible;
}

}  // namespace

void _kest_connection_memory_pause_unlocked(KestConnection *connection, int timeout_milliseconds) {
  memory_pause_unlocked(connection, timeout_milliseconds);
}

kest_bool_t kest_connection_read_write_dispatch(KestConnection *connection, int timeout_milliseconds) {
  KEST_CHECK_CONNECTION(false);
  _kest_return_val_if_fail(timeout_milliseconds >= 0 || timeout_milliseconds == -1, false);
  return read_write_dispatch(connection, timeout_milliseconds, true);
}

// Received messages stay in the incoming queue, to be fetched by borrowing or popping.
kest_bool_t kest_connection_read_write(KestConnection *connection, int timeout_milliseconds) {
  KEST_CHECK_CONNECTION(false);
  _kest_return_val_if_fail(timeout_milliseconds >= 0 || timeout_milliseconds == -1, false);
  return read_write_dispatch(connection, timeout_milliseconds, false);
}

// The dispatch status.

namespace {

// Every pending call of a connection whose peer is gone completes with its
// timeout error, its notification included.  The table is emptied one
// entry at a time because completing drops the lock.
void complete_all_pending_calls_unlocked(KestConnection *connection) {
  for (;;) {
    KestHashIter iter;
    // The iterator is started afresh each round, since the table may have changed while the lock
    // was released. The loop relies on completion taking the call out of the table.
    _kest_hash_iter_init(connection->pending_replies, &iter);
    if (!_kest_hash_iter_next(&iter))
      break;
    auto *pending = static_cast<KestPendingCall *>(_kest_hash_iter_get_value(&iter));
    _kest_connection_complete_pending_call_and_unlock(connection, pending, nullptr);
    _kest_connection_lock(connection);
  }
}

}  // namespace

namespace {

// The status of a connection whose peer is gone: the outgoing queue is
// dropped and, once everything received is queued, the pending calls
// complete and the "Disconnected" signal is queued.  Out of line, away
// from the path of a connected peer.
[[gnu::noinline]] KestDispatchStatus disconnected_dispatch_status_unlocked(KestConnection *connection,
                                                                         KestDispatchStatus status) {
  _kest_bus_notify_shared_connection_disconnected_unlocked(connection);
  // Nothing queued for a dead peer will ever be written.
  while (connection->n_outgoing > 0)
    _kest_connection_message_sent_unlocked(connection, _kest_connection_get_message_to_send(connection));
  // Waits until the transport has handed over everything it received. Acting sooner could fail a
  // call whose reply was already there, and put the signal ahead of real messages.
  if (status == KEST_DISPATCH_COMPLETE && connection->disconnect_message_link != nullptr) {
    complete_all_pending_calls_unlocked(connection);
    // Completing dropped the lock: another thread may have queued the
    // signal meanwhile.
    if (connection->disconnect_message_link != nullptr) {
      _kest_connection_queue_synthesized_message_link(connection, connection->disconnect_message_link);
      // The queue owns the link now. Clearing the field keeps the signal from being queued twice
      // and lets is_disconnected_signal recognise it when it is taken.
      connection->disconnect_message_link = nullptr;
    }
    status = KEST_DISPATCH_DATA_REMAINS;
  }
  if (status == KEST_DISPATCH_COMPLETE && connection->n_incoming > 0)
    status = KEST_DISPATCH_DATA_REMAINS;
  return status;
}

// The status changed with a function to tell, or a disconnection is to be
// acted upon: the connection is held over the unlock and the call.
[[gnu::noinline]] void announce_dispatch_status_and_unlock(KestConnection *connection, KestDispatchStatus new_status,
                                                           bool changed) {
  _kest_connection_ref_unlocked(connection);

  // Runs once, after the application has taken the "Disconnected" signal and not when the peer
  // went away. With exit_on_disconnect set, the process ends here and the status function is not
  // called.
  if (connection->disconnected_message_arrived && !connection->disconnected_message_processed) {
    connection->disconnected_message_processed = true;
    _kest_connection_forget_shared_unlocked(connection);
    if (connection->exit_on_disconnect) {
      _kest_connection_unlock(connection);
      _kest_exit(1);
    }
  }

  // Copied under the lock, because another thread may install a different function and data once
  // it is released.
  KestDispatchStatusFunction function = connection->dispatch_status_function;
  void *data = connection->dispatch_status_data;
  _kest_connection_unlock(connection);
  // Called without the lock, so the function may use the connection. It is skipped when this
  // function was entered only for the disconnection.
  if (changed && function != nullptr)
    function(connection, new_status, data);
  _kest_connection_unref(connection);
}

}  // namespace

KestDispatchStatus _kest_connection_get_dispatch_status_unlocked(KestConnection *connection) {
  // Returns without asking the transport, so the cleanup after a lost peer waits until the
  // messages received earlier have been taken.
  if (connection->n_incoming > 0)
    return KEST_DISPATCH_DATA_REMAINS;
  // The transport's status once everything it holds is queued here.
  KestDispatchStatus status = _kest_transport_queue_messages_get_status(connection->transport);
  // Comes before the connection test: the transport may still hold messages it could not queue, so
  // a disconnection must not be concluded yet.
  if (status == KEST_DISPATCH_NEED_MEMORY)
    return KEST_DISPATCH_NEED_MEMORY;
  if (!_kest_transport_get_is_connected(connection->transport))
    return disconnected_dispatch_status_unlocked(connection, status);
  // The transport call above may itself have queued messages, in which case "complete" no longer
  // describes the connection.
  if (status == KEST_DISPATCH_COMPLETE && connection->n_incoming > 0)
    status = KEST_DISPATCH_DATA_REMAINS;
  return status;
}

void _kest_connection_update_dispatch_status_and_unlock(KestConnection *connection, KestDispatchStatus new_status) {
  bool changed = new_status != connection->last_dispatch_status;
  // Stored before the lock is released, so that a second thread arriving with the same status
  // finds no change and does not announce it again.
  connection->last_dispatch_status = new_status;
  bool disconnection_to_process =
      connection->disconnected_message_arrived && !connection->disconnected_message_processed;
  if (!disconnection_to_process && (!changed || connection->dispatch_status_function == nullptr)) {
    // Nothing to call: the connection is not used past the unlock.
    _kest_connection_unlock(connection);
    return;
  }
  announce_dispatch_status_and_unlock(connection, new_status, changed);
}

// More than a plain read: it can queue received messages and, once the peer is gone, complete
// pending calls. It does not touch last_dispatch_status, so a change found here is left for the
// next update to announce.
KestDispatchStatus kest_connection_get_dispatch_status(KestConnection *connection) {
  KEST_CHECK_CONNECTION(KEST_DISPATCH_COMPLETE);
  _kest_connection_lock(connection);
  KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_unlock(connection);
  return status;
}

// Taking messages without dispatching.

KestMessage *kest_connection_borrow_message(KestConnection *connection) {
  KEST_CHECK_CONNECTION(nullptr);
  KestDispatchStatus status = kest_connection_get_dispatch_status(connection);
  if (status != KEST_DISPATCH_DATA_REMAINS)
    return nullptr;
  _kest_connection_lock(connection);
  _kest_connection_acquire_dispatch(connection);
  auto *message = static_cast<KestMessage *>(_kest_list_get_first(&connection->incoming_messages));
  // The lock was released after the status was read, so another thread may have taken the message
  // by now. The dispatch right is then given back at once.
  if (message != nullptr) {
    // The message stays at the head of the list and in n_incoming. The dispatch right is kept
    // until it is returned or stolen.
    connection->message_borrowed = message;
    // Borrowing the "Disconnected" signal counts as taking it. If it is returned and taken again
    // later, the processed flag prevents a second round of handling.
    note_message_taken(connection, message);
  } else {
    _kest_connection_release_dispatch(connection);
  }
  _kest_connection_unlock(connection);
  return message;
}

// The checks of returning and stealing a borrowed message, made under the
// lock; a failed check unlocks and reports.
#define CHECK_BORROWED_AND_LOCK()                                                            \
  do {                                                                                       \
    _kest_connection_lock(connection);                                                       \
    const char *failed = nullptr;                                                            \
    if (message != connection->message_borrowed)                                             \
      failed = "message == connection->message_borrowed";                                   \
    else if (!connection->dispatch_token.held)                                               \
      failed = "connection->dispatch_acquired";                                             \
    if (failed != nullptr) {                                                                 \
      _kest_connection_unlock(connection);                                                   \
      _kest_warn_check_failed(_kest_return_if_fail_warning_format, "unknown function", failed, \
                              __FILE__, __LINE__);                                           \
      return;                                                                                \
    }                                                                                        \
  } while (0)

void kest_connection_return_message(KestConnection *connection, KestMessage *message) {
  KEST_CHECK_CONNECTION_VOID();
  _kest_return_if_fail(message != NULL);
  CHECK_BORROWED_AND_LOCK();
  // The message never left the list, so there is nothing to put back: it is still the oldest and
  // will be the next one taken.
  connection->message_borrowed = nullptr;
  // Released before the status update, since the application's function may want to dispatch.
  _kest_connection_release_dispatch(connection);
  KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_update_dispatch_status_and_unlock(connection, status);
}

void kest_connection_steal_borrowed_message(KestConnection *connection, KestMessage *message) {
  KEST_CHECK_CONNECTION_VOID();
  _kest_return_if_fail(message != NULL);
  CHECK_BORROWED_AND_LOCK();
  // The head is taken without comparing it with `message`. This relies on pops being refused while
  // a message is borrowed, which keeps the borrowed one in front. The queue's reference passes to
  // the caller.
  KestList *link = _kest_list_pop_first_link(&connection->incoming_messages);
  if (link != nullptr) {
    _kest_list_free_link(link);
    connection->n_incoming -= 1;
  }
  connection->message_borrowed = nullptr;
  _kest_connection_release_dispatch(connection);
  KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_update_dispatch_status_and_unlock(connection, status);
}

// Does not wait for input: it returns null when nothing is queued or ready in the transport. The
// caller receives the queue's reference to the message.
KestMessage *kest_connection_pop_message(KestConnection *connection) {
  KEST_CHECK_CONNECTION(nullptr);
  KestDispatchStatus status = kest_connection_get_dispatch_status(connection);
  if (status != KEST_DISPATCH_DATA_REMAINS)
    return nullptr;
  _kest_connection_lock(connection);
  _kest_connection_acquire_dispatch(connection);
  // Can still be null, either because another thread emptied the queue after the status was read
  // or because a message is borrowed.
  KestMessage *message = _kest_connection_pop_message_unlocked(connection);
  // A message borrowed by this very thread keeps the right with it.
  if (connection->message_borrowed == nullptr)
    _kest_connection_release_dispatch(connection);
  // Computed afresh, as the pop may have emptied the queue. If the "Disconnected" signal was
  // popped, the update that follows acts on it.
  status = _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_update_dispatch_status_and_unlock(connection, status);
  return message;
}
