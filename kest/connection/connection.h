// The connection's internals, for transports, servers, pending calls and
// the dispatching code.
//
// Locking: the connection lock (`mutex`, recursive) protects every field.
// Functions ending in _unlocked expect it held, those ending in _and_unlock
// release it.  The dispatch right and the I/O path are two tokens, each
// with its own small mutex and condition; they are only ever taken after
// dropping the connection lock, so a small mutex is never held together
// with it.
//
// A thread waiting for the I/O path waits for something the holder may do
// for it (write its queue, read its reply) or another thread may do (take
// its reply off the queue and complete its call).  Each of these ends
// with a wake-up of every waiter (the token's `events` count them), and a
// waiter gives up the wait at the first one, to look again at what it
// waits for.
#ifndef KEST_CONNECTION_INTERNAL_H
#define KEST_CONNECTION_INTERNAL_H

#include <cstdint>

#include "kest/connection/connection-token.h"
#include "kest/foundation/counter.h"
#include "kest/foundation/diagnostics.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/data-slot.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-connection.h"
#include "kest/kest-pending-call.h"
#include "kest/foundation/list.h"
#include "kest/foundation/threads-internal.h"
#include "kest/loop/main-loop.h"
#include "kest/loop/timeout.h"
#include "kest/transport/transport.h"
#include "kest/loop/watch.h"

struct KestTransport;
struct KestObjectTree;

// The signal every connection queues for itself once its peer is gone.
inline constexpr const char KEST_PATH_LOCAL[] = "/org/ostrel/Kest/Local";
inline constexpr const char KEST_INTERFACE_LOCAL[] = "org.ostrel.Kest.Local";
inline constexpr const char KEST_DISCONNECTED_MEMBER[] = "Disconnected";

struct KestConnection {
  KestAtomic refcount;

  KestRMutex *mutex;
  // The dispatch right and the I/O path, each held by one thread at a time.
  KestConnectionToken dispatch_token;
  KestConnectionToken io_path_token;

  // The outgoing queue, one send record per message: new messages go in at
  // the newest end, the transport writes from the oldest.
  KestPreallocatedSend *outgoing_newest;
  KestPreallocatedSend *outgoing_oldest;
  int n_outgoing;
  // Appended at the back, taken from the front.
  KestList *incoming_messages;
  int n_incoming;
  // The send records of messages whose last reference the connection
  // gives up (chained by `older`); released by _kest_connection_unlock
  // once the lock is dropped.
  KestPreallocatedSend *expired_sends;
  KestMessage *message_borrowed;

  // The totals of every queued outgoing message (no notification: the
  // connection charges and discharges it itself).
  KestCounter *outgoing_counter;

  KestTransport *transport;  // referenced
  KestWatchList *watches;
  KestTimeoutList *timeouts;
  // The application's filters (KestMessageFilter), in the order added.
  KestList *filter_list;
  KestRMutex *slot_mutex;
  KestDataSlotList slot_list;
  // Reply serial -> KestPendingCall, one reference each.
  KestHashTable *pending_replies;
  // Handlers registered for object paths; created and released by the
  // dispatching code, null until it does.
  KestObjectTree *objects;

  uint32_t client_serial;
  // Holds the prepared "Disconnected" signal until it is queued.
  KestList *disconnect_message_link;

  KestWakeupMainFunction wakeup_main_function;
  void *wakeup_main_data;
  KestFreeFunction free_wakeup_main_data;
  KestDispatchStatusFunction dispatch_status_function;
  void *dispatch_status_data;
  KestFreeFunction free_dispatch_status_data;
  KestDispatchStatus last_dispatch_status;

  // For a shared connection recorded under a server identity.
  char *server_guid;

  // Writing what a dispatch round queued, at the round's end (see
  // _kest_connection_defer_write).
  KestLoopRoundEndWork deferred_write;


  unsigned int shareable : 1;
  unsigned int exit_on_disconnect : 1;
  unsigned int route_peer_messages : 1;
  // The "Disconnected" signal has been taken out of the incoming queue.
  unsigned int disconnected_message_arrived : 1;
  // ... and that has been acted upon (shared records, exit).
  unsigned int disconnected_message_processed : 1;
  unsigned int have_connection_lock : 1;

  int32_t generation;
};

// A send slot, and once used the message's entry in the outgoing queue.
struct KestPreallocatedSend {
  KestConnection *connection;
  KestMessage *message;  // referenced while queued
  // The neighbours in the queue (or the next in a chain of records).
  KestPreallocatedSend *newer;
  KestPreallocatedSend *older;
  // What the outgoing counter was charged for the message.
  long size;
  long unix_fds;
};

// The reply timeout used for KEST_TIMEOUT_USE_DEFAULT.
inline constexpr int KEST_DEFAULT_TIMEOUT_MILLISECONDS = 25000;

// A new connection on the transport, which it references.  Null when
// memory runs out.
KestConnection *_kest_connection_new_for_transport(KestTransport *transport);

inline void _kest_connection_lock(KestConnection *connection) {
  _kest_rmutex_lock(connection->mutex);
  connection->have_connection_lock = true;
}
// Send records come from one pool shared by every connection (no lock of
// a connection needed).  Allocating is a failure point of the tests'
// failure injection, as an allocation of its own; null when memory runs
// out.
KestPreallocatedSend *_kest_connection_alloc_send_record();
void _kest_connection_free_send_record(KestPreallocatedSend *send);
// Every connection is a user of the pool from its creation to its
// finalisation: the pool stays while any is alive.  Attaching makes the
// pool and its first block when there are none; false when memory runs
// out.
bool _kest_connection_send_pool_attach();
void _kest_connection_send_pool_detach();
// _kest_connection_unlock when the connection gave up messages.
void _kest_connection_unlock_releasing(KestConnection *connection);
// Releases the lock, then the messages the connection gave up meanwhile.
inline void _kest_connection_unlock(KestConnection *connection) {
  if (connection->expired_sends != nullptr) {
    _kest_connection_unlock_releasing(connection);
    return;
  }
  connection->have_connection_lock = false;
  _kest_rmutex_unlock(connection->mutex);
}
inline KestConnection *_kest_connection_ref_unlocked(KestConnection *connection) {
  _kest_atomic_inc(&connection->refcount);
  return connection;
}
// Must not drop the last reference.
inline void _kest_connection_unref_unlocked(KestConnection *connection) { _kest_atomic_dec(&connection->refcount); }
// The last reference is gone (the lock not held): the connection is
// finalised, unless its peer is still connected, which is reported as
// kest_connection_unref reports it.
void _kest_connection_last_reference_dropped(KestConnection *connection);
// kest_connection_unref for the library's own references, on a connection
// it knows to be live: the same without the argument checks.
inline void _kest_connection_unref(KestConnection *connection) {
  if (_kest_atomic_dec(&connection->refcount) == 1)
    _kest_connection_last_reference_dropped(connection);
}

// Closes the connection when the caller holds the only reference, then
// unlocks either way.
void _kest_connection_close_if_only_one_ref(KestConnection *connection);
// Closes a connection whether it is shared or not (servers, the bus code).
void _kest_connection_close_possibly_shared(KestConnection *connection);

// The transport hands over a received message in a link; the connection
// takes over the link and the message reference.
void _kest_connection_queue_received_message_link(KestConnection *connection, KestList *link);
// A message the connection made itself (no reply check).
void _kest_connection_queue_synthesized_message_link(KestConnection *connection, KestList *link);

bool _kest_connection_has_messages_to_send_unlocked(KestConnection *connection);
// The oldest queued outgoing message, still queued; null when none.
KestMessage *_kest_connection_get_message_to_send(KestConnection *connection);
// Fills messages with up to max of the oldest queued messages, oldest
// first, leaving them queued; returns how many.
unsigned _kest_connection_peek_messages_to_send(KestConnection *connection, KestMessage **messages,
                                                unsigned max);
// The transport wrote the oldest message completely.
void _kest_connection_message_sent_unlocked(KestConnection *connection, KestMessage *message);

// Watch and timeout list bookkeeping; they do nothing (adding fails) once
// the lists are gone.
bool _kest_connection_add_watch_unlocked(KestConnection *connection, KestWatch *watch);
void _kest_connection_remove_watch_unlocked(KestConnection *connection, KestWatch *watch);
void _kest_connection_toggle_watch_unlocked(KestConnection *connection, KestWatch *watch, bool enabled);
bool _kest_connection_add_timeout_unlocked(KestConnection *connection, KestTimeout *timeout);
void _kest_connection_remove_timeout_unlocked(KestConnection *connection, KestTimeout *timeout);
void _kest_connection_toggle_timeout_unlocked(KestConnection *connection, KestTimeout *timeout, bool enabled);

// The handler of every transport watch; data is the connection.
bool _kest_connection_handle_watch(KestWatch *watch, unsigned int condition, void *data);

// One round of transport I/O under the I/O path.  With a pending call, the
// round is skipped when that call has completed or its reply is queued,
// whether that is so at once or becomes so while waiting for the path.
// Returns early, without a round, when another thread released the path
// or completed a pending call meanwhile: callers loop, checking what they
// wait for each time.
void _kest_connection_do_iteration_unlocked(KestConnection *connection, KestPendingCall *pending,
                                            unsigned int flags, int timeout_milliseconds);
// Wakes every thread waiting for the I/O path, to look again at what it
// waits for; called without the connection lock after completing a
// pending call.
void _kest_connection_wake_io_path_waiters(KestConnection *connection);

// Queues the message (taking a reference) and unlocks.  False when memory
// runs out; nothing is queued then.
bool _kest_connection_send_and_unlock(KestConnection *connection, KestMessage *message, uint32_t *client_serial);
// The same without unlocking.
bool _kest_connection_send_unlocked_no_update(KestConnection *connection, KestMessage *message,
                                              uint32_t *client_serial);

KestDispatchStatus _kest_connection_get_dispatch_status_unlocked(KestConnection *connection);
void _kest_connection_update_dispatch_status_and_unlock(KestConnection *connection, KestDispatchStatus new_status);

// The dispatch right: at most one thread dispatches (or holds a borrowed
// message) at a time.  Both expect the connection lock held; acquiring
// drops it while waiting.
void _kest_connection_acquire_dispatch_threaded(KestConnection *connection);
inline void _kest_connection_acquire_dispatch(KestConnection *connection) {
  // Without threads the right is free or held further up this stack.
  if (!_kest_threads_initialized()) {
    _kest_connection_token_acquire(&connection->dispatch_token, -1, nullptr);
    return;
  }
  _kest_connection_acquire_dispatch_threaded(connection);
}
inline void _kest_connection_release_dispatch(KestConnection *connection) {
  _kest_connection_token_release_to_one(&connection->dispatch_token);
}

// The first queued message, taken off the queue (noting the "Disconnected"
// signal); null when the queue is empty or a message is borrowed.  The
// caller owns the reference (and, for the link variant, the link).
KestMessage *_kest_connection_pop_message_unlocked(KestConnection *connection);
KestList *_kest_connection_pop_message_link_unlocked(KestConnection *connection);
// Puts a message that could not be handled back at the head of the queue,
// in the link it was taken out with.
void _kest_connection_putback_message_link_unlocked(KestConnection *connection, KestList *link);

// Writes until the outgoing queue is empty or the peer is gone.
void _kest_connection_flush_unlocked(KestConnection *connection);

// kest_connection_send_preallocated without the argument checks, and with
// write false without the write: the message then waits in the outgoing
// queue for _kest_connection_write_queued (or any later write), so that
// what several sends queued goes out in one write.  The caller passes a
// live connection, its own preallocation and a message fit to send (the
// daemon's routed messages, which the loader checked, and its own).
void _kest_connection_send_preallocated_unchecked(KestConnection *connection, KestPreallocatedSend *preallocated,
                                                  KestMessage *message, bool write);
// Writes what the socket takes of the outgoing queue at once, leaving the
// rest to the write watch, as a send does.
void _kest_connection_write_queued(KestConnection *connection);
// Notes that the connection has messages queued unwritten, for the end of
// the loop's dispatch round to write (once, however many were queued);
// takes a reference until then.  Only while _kest_loop_can_defer_writes.
void _kest_connection_defer_write(KestConnection *connection, KestLoop *loop);
// How long to wait for memory within a timeout: -1 -> 1000 ms, below 100
// -> 0, up to 1000 -> a third, above -> 1000 ms.
int _kest_connection_memory_pause_milliseconds(int timeout_milliseconds);
// Sleeps that long with the lock dropped.
void _kest_connection_memory_pause_unlocked(KestConnection *connection, int timeout_milliseconds);

// Pending calls.
bool _kest_connection_attach_pending_call_unlocked(KestConnection *connection, KestPendingCall *pending);
void _kest_connection_detach_pending_call_unlocked(KestConnection *connection, KestPendingCall *pending);
void _kest_connection_detach_pending_call_and_unlock(KestConnection *connection, KestPendingCall *pending);
// Locks, detaches and unlocks.
void _kest_connection_remove_pending_call(KestConnection *connection, KestPendingCall *pending);
void _kest_connection_block_pending_call(KestPendingCall *pending);
// The pending call registered for the reply serial, or null.
KestPendingCall *_kest_connection_find_pending_call_unlocked(KestConnection *connection, uint32_t reply_serial);
// Stores the reply (null: the prepared timeout error), detaches the call,
// unlocks and runs its notification.
void _kest_connection_complete_pending_call_and_unlock(KestConnection *connection, KestPendingCall *pending,
                                                       KestMessage *message);

// State of the dispatching code (filters, object paths): created with the
// connection and released first when it is finalised.
bool _kest_connection_dispatch_state_init(KestConnection *connection);
void _kest_connection_dispatch_state_free(KestConnection *connection);

// The next serial to give out (never 0).
uint32_t _kest_connection_next_serial_unlocked(KestConnection *connection);

// Removes the connection from the shared-connection records, dropping
// their reference; nothing for a connection that is not recorded.
void _kest_connection_forget_shared_unlocked(KestConnection *connection);

// Argument checks of every public function that takes a connection.
// kest_connection_get_data for the library's and the daemon's own callers,
// which pass a live connection and an allocated slot: the same lookup
// without the argument checks.
inline void *_kest_connection_get_data_unchecked(KestConnection *connection, int32_t slot) {
  _kest_rmutex_lock(connection->slot_mutex);
  void *data = slot < connection->slot_list.n_slots ? connection->slot_list.slots[slot].data : nullptr;
  _kest_rmutex_unlock(connection->slot_mutex);
  return data;
}

#define KEST_CHECK_CONNECTION(value)                                                     \
  do {                                                                                   \
    _kest_return_val_if_fail(connection != NULL, value);                                 \
    _kest_return_val_if_fail(connection->generation == _kest_current_generation, value); \
  } while (0)

#define KEST_CHECK_CONNECTION_VOID()                                              \
  do {                                                                            \
    _kest_return_if_fail(connection != NULL);                                     \
    _kest_return_if_fail(connection->generation == _kest_current_generation);     \
  } while (0)

#endif
