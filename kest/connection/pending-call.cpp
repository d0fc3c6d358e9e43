// Pending calls, and the connection's side of them: sending with a reply,
// the table of calls waiting for replies, timing out, completing and
// blocking until a reply is there.
#include "kest/connection/pending-call.h"

#include "kest/connection/connection.h"
#include "kest/wire/header.h"
#include "kest/kest-message-args.h"
#include "kest/loop/main-loop.h"
#include "kest/message/message.h"
#include "kest/platform/monotonic-time.h"
#include "kest/transport/transport.h"

// Tracks method calls that wait for a reply, from sending to completion. A call enters the
// connection's table under the serial of its message, with a timeout unless it may wait without
// limit. A reply, a timeout error or a disconnection error completes it: the message is stored and
// the call marked completed under the connection's lock, and the notify function runs after the
// lock is released. A blocking caller drives the connection's I/O itself and picks its reply out
// of the incoming queue. The table and the caller hold separate references, and the last one must
// be released without the lock.
const char _kest_pending_call_no_reply_message[] =
    "Did not receive a reply. Possible causes include: the remote application did not send a reply, the message "
    "bus security policy blocked the reply, the reply timeout expired, or the network connection was broken.";

namespace {

// Serves the internal notify slot as well as the slots that applications allocate, so both kinds
// of data sit in the same slot_list of a call.
KestDataSlotAllocator slot_allocator;
// The slot holding every call's notification data; one reference per
// live call.
int32_t notify_user_data_slot = -1;

// Returning true reports the timeout as handled; false would ask for another run, as
// reply_handler_timeout does when memory is short.
bool timeout_of_released_call(void *) { return true; }

void pending_call_last_unref(KestPendingCall *pending) {
  // Read before the call is freed, because the reference to the connection is dropped last.
  KestConnection *connection = pending->connection;
  _kest_data_slot_list_free(&pending->slot_list);
  if (pending->timeout != nullptr) {
    // A driver may still hold the timeout; running it must not reach the
    // freed call.
    pending->timeout->handler = timeout_of_released_call;
    pending->timeout->handler_data = nullptr;
    _kest_timeout_unref(pending->timeout);
  }
  // A link that is still here carries a prepared error that was never used; the call owns both the
  // link and its message.
  if (pending->timeout_link != nullptr) {
    kest_message_unref(static_cast<KestMessage *>(pending->timeout_link->data));
    _kest_list_free_link(pending->timeout_link);
  }
  if (pending->reply != nullptr)
    kest_message_unref(pending->reply);
  kest_free(pending);
  // Gives back the reference to the notify slot that was taken when the call was created, after
  // the slot list that uses it has been freed.
  _kest_data_slot_allocator_free(&slot_allocator, &notify_user_data_slot);
  _kest_connection_unref(connection);
}

// The table's reference (or any other that may be the last) is dropped
// with the connection lock released, because the last one runs release
// functions of application data.
void drop_reference_unlocked(KestPendingCall *pending) {
  KestConnection *connection = pending->connection;
  // The lock is held on entry and on return but is released in between when this is the last
  // reference, so callers must not rely on state they read before.
  if (_kest_atomic_dec(&pending->refcount) != 1)
    return;
  // The call's own reference to the connection goes with the call. This one keeps the connection,
  // and the lock in it, alive until the lock has been taken again.
  _kest_connection_ref_unlocked(connection);
  _kest_connection_unlock(connection);
  pending_call_last_unref(pending);
  _kest_connection_lock(connection);
  _kest_connection_unref_unlocked(connection);
}

}  // namespace

// Pending-call internals.

KestPendingCall *_kest_pending_call_new_unlocked(KestConnection *connection, int timeout_milliseconds,
                                                 KestTimeoutHandler timeout_handler) {
  if (timeout_milliseconds == -1)
    timeout_milliseconds = KEST_DEFAULT_TIMEOUT_MILLISECONDS;
  // Comes first, so that every later failure has to give the slot reference back before it
  // returns.
  if (!_kest_data_slot_allocator_alloc(&slot_allocator, &_kest_lock_pending_call_slots, &notify_user_data_slot))
    return nullptr;
  auto *pending = static_cast<KestPendingCall *>(kest_malloc0(sizeof(KestPendingCall)));
  if (pending == nullptr) {
    _kest_data_slot_allocator_free(&slot_allocator, &notify_user_data_slot);
    return nullptr;
  }
  // Without a limit the timeout stays null, which the blocking loop reads as waiting for as long
  // as it takes.
  if (timeout_milliseconds != KEST_TIMEOUT_INFINITE) {
    pending->timeout = _kest_timeout_new(timeout_milliseconds, timeout_handler, pending, nullptr);
    if (pending->timeout == nullptr) {
      kest_free(pending);
      _kest_data_slot_allocator_free(&slot_allocator, &notify_user_data_slot);
      return nullptr;
    }
  }
  pending->refcount.value = 1;
  // The time limit of a blocking caller counts from here and not from the moment it starts to
  // block.
  _kest_get_monotonic_time(&pending->start_sec, &pending->start_usec);
  _kest_data_slot_list_init(&pending->slot_list);
  // Taken after the last step that can fail, so the error paths above have no connection reference
  // to drop.
  pending->connection = _kest_connection_ref_unlocked(connection);
  return pending;
}

namespace {

// Keeps `reply` as the prepared error; false (reply released) when no
// link can be had.
bool keep_timeout_error(KestPendingCall *pending, KestMessage *reply) {
  // The new link is allocated before the old error is dropped, so a failure leaves an earlier
  // prepared error in place.
  KestList *link = _kest_list_alloc_link(reply);
  if (link == nullptr) {
    kest_message_unref(reply);
    return false;
  }
  if (pending->timeout_link != nullptr) {
    kest_message_unref(static_cast<KestMessage *>(pending->timeout_link->data));
    _kest_list_free_link(pending->timeout_link);
  }
  pending->timeout_link = link;
  return true;
}

}  // namespace

bool _kest_pending_call_set_timeout_error_unlocked(KestPendingCall *pending, KestMessage *message, uint32_t serial) {
  if (kest_message_get_sender(message) == nullptr) {
    // Everything the error says is known already (no destination, this
    // serial), so it is made only if the call does time out or fail.
    if (pending->timeout_link != nullptr) {
      kest_message_unref(static_cast<KestMessage *>(pending->timeout_link->data));
      _kest_list_free_link(pending->timeout_link);
      pending->timeout_link = nullptr;
    }
    pending->timeout_error_deferred = true;
    pending->reply_serial = serial;
    return true;
  }
  KestMessage *reply = kest_message_new_error(message, KEST_ERROR_NO_REPLY, _kest_pending_call_no_reply_message);
  if (reply == nullptr)
    return false;
  // The call may have been given its serial only now.
  if (!kest_message_set_reply_serial(reply, serial)) {
    kest_message_unref(reply);
    return false;
  }
  if (!keep_timeout_error(pending, reply))
    return false;
  pending->timeout_error_deferred = false;
  pending->reply_serial = serial;
  return true;
}

// Calling this again is harmless: once the error has been made, the flag is off and nothing
// happens. A failure leaves the flag on, so the attempt can be repeated.
bool _kest_pending_call_make_timeout_error_unlocked(KestPendingCall *pending) {
  if (!pending->timeout_error_deferred)
    return true;
  KestMessage *reply = _kest_message_new_error_reply(nullptr, pending->reply_serial, KEST_ERROR_NO_REPLY,
                                                     _kest_pending_call_no_reply_message);
  // keep_timeout_error releases the reply itself when it fails, so there is nothing to free on
  // this path.
  if (reply == nullptr || !keep_timeout_error(pending, reply))
    return false;
  pending->timeout_error_deferred = false;
  return true;
}

bool _kest_pending_call_queue_timeout_error_unlocked(KestPendingCall *pending, KestConnection *connection) {
  if (!_kest_pending_call_make_timeout_error_unlocked(pending))
    return false;
  // The error has been used already. True tells the caller that there is no reason to try again.
  if (pending->timeout_link == nullptr)
    return true;
  _kest_connection_queue_synthesized_message_link(connection, pending->timeout_link);
  // The queue owns the link now; left in place, it would be freed a second time with the call.
  pending->timeout_link = nullptr;
  return true;
}

void _kest_pending_call_set_reply_unlocked(KestPendingCall *pending, KestMessage *message) {
  // The call ends up with a reference of its own either way: a passed message gets a new one,
  // while the prepared error brings along the one its link held.
  if (message != nullptr) {
    kest_message_ref(message);
  } else {
    // Completing cannot fail: wait until the error can be made.
    while (!_kest_pending_call_make_timeout_error_unlocked(pending))
      _kest_wait_for_memory();
    // The link can be missing when the error was queued earlier; message then stays null and the
    // call completes without a reply.
    if (pending->timeout_link != nullptr) {
      message = static_cast<KestMessage *>(pending->timeout_link->data);
      _kest_list_free_link(pending->timeout_link);
      pending->timeout_link = nullptr;
    }
  }
  if (pending->reply != nullptr)
    kest_message_unref(pending->reply);
  pending->reply = message;
}

void _kest_pending_call_mark_completed_unlocked(KestPendingCall *pending, KestPendingCallNotifyFunction *function,
                                                void **user_data) {
  // The function and its data are fetched in the same locked section, so a concurrent
  // kest_pending_call_set_notify cannot leave a mixed pair.
  pending->completed = true;
  *function = pending->function;
  *user_data = _kest_data_slot_list_get(&slot_allocator, &pending->slot_list, notify_user_data_slot);
}

// Leaves the reply, the table and the timeout alone. The caller needs a reference of its own,
// since the call is used after the lock is released.
void _kest_pending_call_complete(KestPendingCall *pending) {
  KestConnection *connection = _kest_pending_call_get_connection_and_lock(pending);
  KestPendingCallNotifyFunction function;
  void *user_data;
  _kest_pending_call_mark_completed_unlocked(pending, &function, &user_data);
  _kest_connection_unlock(connection);
  if (function != nullptr)
    function(pending, user_data);
}

KestPendingCall *_kest_pending_call_ref_unlocked(KestPendingCall *pending) {
  _kest_atomic_inc(&pending->refcount);
  return pending;
}

void _kest_pending_call_unref_and_unlock(KestPendingCall *pending) {
  // Once the count is lowered, another thread may free the call. The connection is therefore read
  // first, and the call is touched again only if this was the last reference.
  KestConnection *connection = pending->connection;
  int32_t old = _kest_atomic_dec(&pending->refcount);
  _kest_connection_unlock(connection);
  if (old == 1)
    pending_call_last_unref(pending);
}

KestConnection *_kest_pending_call_get_connection_and_lock(KestPendingCall *pending) {
  // The connection is set when the call is created and stays the same, so it can be read before
  // its lock is held.
  _kest_connection_lock(pending->connection);
  return pending->connection;
}

// The accessors from here on take no lock. The caller must hold it, as other threads change these
// fields.
KestConnection *_kest_pending_call_get_connection_unlocked(KestPendingCall *pending) { return pending->connection; }
KestTimeout *_kest_pending_call_get_timeout_unlocked(KestPendingCall *pending) { return pending->timeout; }
bool _kest_pending_call_is_timeout_added_unlocked(KestPendingCall *pending) { return pending->timeout_added; }
void _kest_pending_call_set_timeout_added_unlocked(KestPendingCall *pending, bool is_added) {
  pending->timeout_added = is_added;
}
uint32_t _kest_pending_call_get_reply_serial_unlocked(KestPendingCall *pending) { return pending->reply_serial; }
bool _kest_pending_call_get_completed_unlocked(KestPendingCall *pending) { return pending->completed; }

// The connection's table of pending calls.

KestPendingCall *_kest_connection_find_pending_call_unlocked(KestConnection *connection, uint32_t reply_serial) {
  // Most connections (all of the daemon's) wait for no reply.
  if (connection->pending_replies == nullptr || _kest_hash_table_get_n_entries(connection->pending_replies) == 0)
    return nullptr;
  // A serial above 2147483647 turns into a negative key. Insertion, lookup and removal convert it
  // the same way, so they still agree.
  return static_cast<KestPendingCall *>(
      _kest_hash_table_lookup_int(connection->pending_replies, static_cast<int>(reply_serial)));
}

bool _kest_connection_attach_pending_call_unlocked(KestConnection *connection, KestPendingCall *pending) {
  KestTimeout *timeout = pending->timeout;
  if (timeout != nullptr) {
    // The timeout is added before the table entry, so a failed insertion has to remove it again to
    // leave the connection as it was.
    if (!_kest_connection_add_timeout_unlocked(connection, timeout))
      return false;
    pending->timeout_added = true;
  }
  if (!_kest_hash_table_insert_int(connection->pending_replies, static_cast<int>(pending->reply_serial), pending)) {
    if (timeout != nullptr) {
      _kest_connection_remove_timeout_unlocked(connection, timeout);
      pending->timeout_added = false;
    }
    return false;
  }
  // The table's reference is taken only after the insertion has succeeded; on failure the caller's
  // reference remains the only change to account for.
  _kest_pending_call_ref_unlocked(pending);
  return true;
}

void _kest_connection_detach_pending_call_unlocked(KestConnection *connection, KestPendingCall *pending) {
  // The flag tells whether the connection still has the timeout, so a second detach does not
  // remove it twice.
  if (pending->timeout_added) {
    _kest_connection_remove_timeout_unlocked(connection, pending->timeout);
    pending->timeout_added = false;
  }
  // One search finds the entry and removes it.
  KestHashIter iter;
  void *key = reinterpret_cast<void *>(static_cast<intptr_t>(static_cast<int>(pending->reply_serial)));
  // Comparing the value protects another call stored under the same serial. It also makes
  // detaching a call that has already left the table harmless.
  if (_kest_hash_iter_lookup(connection->pending_replies, key, false, &iter) &&
      _kest_hash_iter_get_value(&iter) == pending) {
    _kest_hash_iter_remove_entry(&iter);
    // This can release the lock for a while and free the call, so a caller that goes on using it
    // needs its own reference.
    drop_reference_unlocked(pending);
  }
}

void _kest_connection_detach_pending_call_and_unlock(KestConnection *connection, KestPendingCall *pending) {
  // With this extra reference, dropping the table's one cannot be the last, so the lock is held
  // throughout and a final release happens only after unlocking.
  _kest_pending_call_ref_unlocked(pending);
  _kest_connection_detach_pending_call_unlocked(connection, pending);
  _kest_pending_call_unref_and_unlock(pending);
}

void _kest_connection_remove_pending_call(KestConnection *connection, KestPendingCall *pending) {
  _kest_connection_lock(connection);
  _kest_connection_detach_pending_call_and_unlock(connection, pending);
}

void _kest_connection_complete_pending_call_and_unlock(KestConnection *connection, KestPendingCall *pending,
                                                       KestMessage *message) {
  // A null message stands for the prepared "no reply" error. The reply is stored before the call
  // is marked completed, so nobody finds a completed call whose reply is still to come.
  _kest_pending_call_set_reply_unlocked(pending, message);
  // In case nobody else holds a reference.
  _kest_pending_call_ref_unlocked(pending);
  // Completed under the lock, so that threads blocking on the call see it
  // together with its reply; notified without it.
  KestPendingCallNotifyFunction function;
  void *user_data;
  _kest_pending_call_mark_completed_unlocked(pending, &function, &user_data);
  // Unlocks. The reference taken above keeps the call valid for the lines below, and through the
  // call the connection too.
  _kest_connection_detach_pending_call_and_unlock(connection, pending);
  // A thread blocking on the call may be waiting for the I/O path.
  _kest_connection_wake_io_path_waiters(connection);
  if (function != nullptr)
    function(pending, user_data);
  kest_pending_call_unref(pending);
}

namespace {

// The handler of every pending call's timeout: the prepared error goes
// into the incoming queue, where it completes the call like a reply.
bool reply_handler_timeout(void *data) {
  auto *pending = static_cast<KestPendingCall *>(data);
  KestConnection *connection = _kest_pending_call_get_connection_and_lock(pending);
  // Both references are needed because updating the dispatch status releases the lock, after which
  // other threads may drop theirs.
  _kest_connection_ref_unlocked(connection);
  _kest_pending_call_ref_unlocked(pending);
  // A driver may still run a timeout that was removed a moment ago, when
  // the reply arrived: the prepared error must not follow the reply then.
  bool handled = true;
  if (pending->timeout_added && !pending->completed) {
    if (_kest_pending_call_queue_timeout_error_unlocked(pending, connection)) {
      // Only the timeout goes. The call stays in the table, so that the queued error finds it by
      // its serial when it is dispatched.
      _kest_connection_remove_timeout_unlocked(connection, pending->timeout);
      pending->timeout_added = false;
    } else {
      // Out of memory: the timeout stays and fires again.
      handled = false;
    }
  }
  KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_update_dispatch_status_and_unlock(connection, status);
  kest_pending_call_unref(pending);
  kest_connection_unref(connection);
  // False asks for the timeout to be run again later.
  return handled;
}

// Takes the reply to the call out of the incoming queue, if it is there.
KestMessage *take_queued_reply_unlocked(KestConnection *connection, uint32_t reply_serial) {
  for (KestList *link = _kest_list_get_first_link(&connection->incoming_messages); link != nullptr;
       link = _kest_list_get_next_link(&connection->incoming_messages, link)) {
    auto *message = static_cast<KestMessage *>(link->data);
    if (kest_message_get_reply_serial(message) == reply_serial) {
      _kest_list_remove_link(&connection->incoming_messages, link);
      // The counter has to follow the list, since the link was taken out here and not by the usual
      // dispatch.
      connection->n_incoming -= 1;
      // The reference that the queue held passes to the caller.
      return message;
    }
  }
  return nullptr;
}

// Completes the call with its queued reply and unlocks; false (still
// locked) when the reply is not queued.
bool complete_with_queued_reply_and_unlock(KestConnection *connection, KestPendingCall *pending) {
  KestMessage *reply = take_queued_reply_unlocked(connection, pending->reply_serial);
  if (reply == nullptr)
    return false;
  _kest_connection_complete_pending_call_and_unlock(connection, pending, reply);
  // The call took its own reference when the reply was set, so the one from the queue is dropped.
  kest_message_unref(reply);
  // Completing the call released the lock. It is taken again because the queue is now shorter and
  // the dispatch status may have changed.
  _kest_connection_lock(connection);
  KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_update_dispatch_status_and_unlock(connection, status);
  return true;
}

// Null when memory runs out at any step. Completing the call with null then falls back to the
// prepared "no reply" error.
KestMessage *make_disconnected_error(uint32_t reply_serial) {
  KestMessage *error = kest_message_new(KEST_MESSAGE_TYPE_ERROR);
  if (error == nullptr)
    return nullptr;
  const char *text = "Connection was disconnected before a reply was received";
  if (!kest_message_set_error_name(error, KEST_ERROR_DISCONNECTED) ||
      !kest_message_set_reply_serial(error, reply_serial) ||
      !kest_message_append_args(error, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID)) {
    kest_message_unref(error);
    return nullptr;
  }
  kest_message_set_no_reply(error, true);
  return error;
}

long elapsed_milliseconds_since(long start_sec, long start_usec, bool *clock_went_back) {
  long now_sec, now_usec;
  _kest_get_monotonic_time(&now_sec, &now_usec);
  *clock_went_back = now_sec < start_sec;
  // The microsecond part may be negative and corrects the seconds. From 10 s 900000 us to 12 s
  // 100000 us this gives 2000 - 800 = 1200.
  return (now_sec - start_sec) * 1000 + (now_usec - start_usec) / 1000;
}

}  // namespace

void _kest_connection_block_pending_call(KestPendingCall *pending) {
  KestConnection *connection = _kest_pending_call_get_connection_and_lock(pending);
  // The reply is already there, so no I/O is needed and no reference has been taken that would
  // have to be dropped.
  if (pending->completed) {
    _kest_connection_unlock(connection);
    return;
  }
  // The call's reference holds the connection too: the call keeps one
  // until its last reference goes.
  _kest_pending_call_ref_unlocked(pending);

  int timeout_milliseconds = pending->timeout != nullptr ? pending->timeout->interval : -1;
  // The queue (the call among it) is written in the same rounds that read
  // the reply, so a peer that stops reading holds the caller no longer
  // than the call's timeout.
  const unsigned int flags = KEST_ITERATION_DO_READING | KEST_ITERATION_DO_WRITING | KEST_ITERATION_BLOCK;
  bool timed_out = false;
  for (;;) {
    // Read anew in each round, because an iteration may have queued messages or released the lock
    // to other threads.
    KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
    if (pending->completed) {
      // Another thread dispatched the reply.
      _kest_connection_update_dispatch_status_and_unlock(connection, status);
      break;
    }
    // The queue is searched before the connection state is tested, so a reply that arrived just
    // before a disconnection is still delivered.
    if (status == KEST_DISPATCH_DATA_REMAINS && complete_with_queued_reply_and_unlock(connection, pending))
      break;
    if (!_kest_transport_get_is_connected(connection->transport)) {
      KestMessage *error = make_disconnected_error(pending->reply_serial);
      _kest_connection_complete_pending_call_and_unlock(connection, pending, error);
      if (error != nullptr)
        kest_message_unref(error);
      break;
    }
    int remaining = -1;
    if (timeout_milliseconds != -1) {
      bool clock_went_back;
      long elapsed = elapsed_milliseconds_since(pending->start_sec, pending->start_usec, &clock_went_back);
      // With a timeout of 0 this ends the first round, after the queue has been searched once. A
      // clock that went back counts as expired, since the time waited is then unknown.
      if (clock_went_back || elapsed >= timeout_milliseconds) {
        timed_out = true;
        break;
      }
      // At least 1 here, because the equal case has left the loop. With a timeout of 25000 and
      // 1200 elapsed, 23800 remain.
      remaining = static_cast<int>(timeout_milliseconds - elapsed);
    }
    // An iteration could not make progress without memory, so the loop pauses and then tries
    // again, still within the time limit.
    if (status == KEST_DISPATCH_NEED_MEMORY)
      _kest_connection_memory_pause_unlocked(connection, remaining);
    else
      // With the call passed, the round is skipped (or the wait for the
      // I/O path given up) as soon as another thread has queued the reply
      // or completed the call; the loop then finds it.
      _kest_connection_do_iteration_unlocked(connection, pending, flags, remaining);
  }
  if (timed_out) {
    // Still locked here.
    _kest_connection_complete_pending_call_and_unlock(connection, pending, nullptr);
    _kest_connection_lock(connection);
    KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
    _kest_connection_update_dispatch_status_and_unlock(connection, status);
  }
  kest_pending_call_unref(pending);
}

// Sending with a reply.

kest_bool_t kest_connection_send_with_reply(KestConnection *connection, KestMessage *message,
                                            KestPendingCall **pending_return, int timeout_milliseconds) {
  KEST_CHECK_CONNECTION(false);
  _kest_return_val_if_fail(message != NULL, false);
  _kest_return_val_if_fail(timeout_milliseconds >= 0 || timeout_milliseconds == -1, false);
  if (pending_return != nullptr)
    *pending_return = nullptr;

  _kest_connection_lock(connection);
  // The result is true although nothing was sent, so callers have to test *pending_return: null
  // means that there is no call to wait for.
  if ((kest_message_contains_unix_fds(message) && !_kest_transport_can_pass_unix_fd(connection->transport)) ||
      !_kest_transport_get_is_connected(connection->transport)) {
    _kest_connection_unlock(connection);
    return true;
  }

  KestPendingCall *pending = _kest_pending_call_new_unlocked(connection, timeout_milliseconds, reply_handler_timeout);
  if (pending == nullptr) {
    _kest_connection_unlock(connection);
    return false;
  }

  // The serial is settled before sending because the table uses it as key. A message that already
  // has one keeps it.
  uint32_t serial = kest_message_get_serial(message);
  bool given_serial = false;
  if (serial == 0) {
    serial = _kest_connection_next_serial_unlocked(connection);
    _kest_header_set_serial(&message->header, serial);
    given_serial = true;
  }
  // The call is registered before the message is queued. The other way round, a failure here would
  // be reported for a message that is already on its way.
  if (!_kest_pending_call_set_timeout_error_unlocked(pending, message, serial) ||
      !_kest_connection_attach_pending_call_unlocked(connection, pending)) {
    // Puts back the 0, so that the message is as the caller passed it and a new attempt draws a
    // fresh serial.
    if (given_serial)
      _kest_header_set_serial(&message->header, 0);
    // The table holds no reference at this point, so this drops the only one and frees the call
    // after unlocking.
    _kest_pending_call_unref_and_unlock(pending);
    return false;
  }
  if (!_kest_connection_send_unlocked_no_update(connection, message, nullptr)) {
    if (given_serial)
      _kest_header_set_serial(&message->header, 0);
    // Drops the table's reference and the timeout; the reference from creation is still there and
    // goes with the next line.
    _kest_connection_detach_pending_call_unlocked(connection, pending);
    _kest_pending_call_unref_and_unlock(pending);
    return false;
  }

  // The reference from creation passes to the caller, while the table keeps its own until the call
  // completes or is cancelled.
  if (pending_return != nullptr) {
    *pending_return = pending;
  } else {
    // Nobody waits: the reply will be dispatched like any other message.
    _kest_connection_detach_pending_call_unlocked(connection, pending);
    drop_reference_unlocked(pending);
  }
  KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_update_dispatch_status_and_unlock(connection, status);
  return true;
}

KestMessage *kest_connection_send_with_reply_and_block(KestConnection *connection, KestMessage *message,
                                                       int timeout_milliseconds, KestError *error) {
  KEST_CHECK_CONNECTION(nullptr);
  _kest_return_val_if_fail(message != NULL, nullptr);
  _kest_return_val_if_fail(timeout_milliseconds >= 0 || timeout_milliseconds == -1, nullptr);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), nullptr);

  _kest_connection_lock(connection);
  // Tested separately because kest_connection_send_with_reply answers this case and a closed
  // connection in the same way. After this test, a null call can be reported as disconnected.
  bool cannot_pass =
      kest_message_contains_unix_fds(message) && !_kest_transport_can_pass_unix_fd(connection->transport);
  _kest_connection_unlock(connection);
  if (cannot_pass) {
    kest_set_error(error, KEST_ERROR_FAILED, "Cannot send file descriptors on this connection.");
    return nullptr;
  }

  KestPendingCall *pending = nullptr;
  if (!kest_connection_send_with_reply(connection, message, &pending, timeout_milliseconds)) {
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    return nullptr;
  }
  if (pending == nullptr) {
    kest_set_error(error, KEST_ERROR_DISCONNECTED, "Connection is closed");
    return nullptr;
  }

  kest_pending_call_block(pending);
  _kest_connection_lock(connection);
  // The reply is moved out under the lock together with its reference, so releasing the call does
  // not release the reply.
  KestMessage *reply = pending->reply;
  pending->reply = nullptr;
  _kest_connection_unlock(connection);
  kest_pending_call_unref(pending);

  if (reply == nullptr) {
    // Only when not even the prepared error was left to complete with.
    kest_set_error(error, KEST_ERROR_NO_REPLY, "%s", _kest_pending_call_no_reply_message);
    return nullptr;
  }
  // An error reply is turned into the caller's error and null is returned, so a message handed
  // back is not an error.
  if (kest_set_error_from_message(error, reply)) {
    kest_message_unref(reply);
    return nullptr;
  }
  return reply;
}

// Public pending-call functions.

KestPendingCall *kest_pending_call_ref(KestPendingCall *pending) {
  _kest_return_val_if_fail(pending != NULL, nullptr);
  _kest_atomic_inc(&pending->refcount);
  return pending;
}

void kest_pending_call_unref(KestPendingCall *pending) {
  _kest_return_if_fail(pending != NULL);
  // No lock may be held here: the last reference runs release functions of application data and
  // drops the call's reference to the connection.
  if (_kest_atomic_dec(&pending->refcount) == 1)
    pending_call_last_unref(pending);
}

// Replaces an earlier function and its data. A function set after the call has completed is stored
// but not called from here, so callers should check for completion themselves.
kest_bool_t kest_pending_call_set_notify(KestPendingCall *pending, KestPendingCallNotifyFunction function,
                                         void *user_data, KestFreeFunction free_user_data) {
  _kest_return_val_if_fail(pending != NULL, false);
  KestConnection *connection = _kest_pending_call_get_connection_and_lock(pending);
  KestFreeFunction old_free = nullptr;
  void *old_data = nullptr;
  bool ok = _kest_data_slot_list_set(&slot_allocator, &pending->slot_list, notify_user_data_slot, user_data,
                                     free_user_data, &old_free, &old_data);
  // The function changes only if its data could be stored, so the two stay a matching pair when
  // memory runs out.
  if (ok)
    pending->function = function;
  _kest_connection_unlock(connection);
  // Runs after unlocking, since the release function is application code and may call back into
  // the connection.
  if (ok && old_free != nullptr)
    old_free(old_data);
  return ok;
}

// Takes the call out of the table and removes its timeout without marking it completed or
// notifying anyone. The caller's own reference is not dropped.
void kest_pending_call_cancel(KestPendingCall *pending) {
  _kest_return_if_fail(pending != NULL);
  _kest_connection_remove_pending_call(pending->connection, pending);
}

kest_bool_t kest_pending_call_get_completed(KestPendingCall *pending) {
  _kest_return_val_if_fail(pending != NULL, false);
  KestConnection *connection = _kest_pending_call_get_connection_and_lock(pending);
  bool completed = pending->completed;
  _kest_connection_unlock(connection);
  return completed;
}

KestMessage *kest_pending_call_steal_reply(KestPendingCall *pending) {
  _kest_return_val_if_fail(pending != NULL, nullptr);
  KestConnection *connection = _kest_pending_call_get_connection_and_lock(pending);
  const char *failed = nullptr;
  // Both conditions are tested in one locked section. A second call finds the reply gone and gets
  // null with a warning, as the first one took it over.
  if (!pending->completed)
    failed = "pending->completed";
  else if (pending->reply == nullptr)
    failed = "pending->reply != NULL";
  if (failed != nullptr) {
    _kest_connection_unlock(connection);
    _kest_warn_check_failed(_kest_return_if_fail_warning_format, "unknown function", failed, __FILE__, __LINE__);
    return nullptr;
  }
  // The reference moves to the caller, who has to release the message; clearing the field keeps
  // the call from releasing it too.
  KestMessage *reply = pending->reply;
  pending->reply = nullptr;
  _kest_connection_unlock(connection);
  return reply;
}

void kest_pending_call_block(KestPendingCall *pending) {
  _kest_return_if_fail(pending != NULL);
  _kest_connection_block_pending_call(pending);
}

kest_bool_t kest_pending_call_allocate_data_slot(int32_t *slot_p) {
  _kest_return_val_if_fail(slot_p != NULL, false);
  // Uses the same allocator as the notify slot, so an application's slot cannot coincide with it
  // while both are in use.
  return _kest_data_slot_allocator_alloc(&slot_allocator, &_kest_lock_pending_call_slots, slot_p);
}

void kest_pending_call_free_data_slot(int32_t *slot_p) {
  _kest_return_if_fail(slot_p != NULL);
  // A slot that was never allocated, or one already given back and reset to a negative number, is
  // refused here.
  _kest_return_if_fail(*slot_p >= 0);
  _kest_data_slot_allocator_free(&slot_allocator, slot_p);
}

kest_bool_t kest_pending_call_set_data(KestPendingCall *pending, int32_t slot, void *data,
                                       KestFreeFunction free_data_func) {
  _kest_return_val_if_fail(pending != NULL, false);
  _kest_return_val_if_fail(slot >= 0, false);
  KestConnection *connection = _kest_pending_call_get_connection_and_lock(pending);
  KestFreeFunction old_free = nullptr;
  void *old_data = nullptr;
  // The previous value is handed out through old_free and old_data instead of being released
  // inside, because the lock is held here.
  bool ok = _kest_data_slot_list_set(&slot_allocator, &pending->slot_list, slot, data, free_data_func, &old_free,
                                     &old_data);
  _kest_connection_unlock(connection);
  // On failure the old data is still in the slot and must not be released.
  if (ok && old_free != nullptr)
    old_free(old_data);
  return ok;
}

void *kest_pending_call_get_data(KestPendingCall *pending, int32_t slot) {
  _kest_return_val_if_fail(pending != NULL, nullptr);
  _kest_return_val_if_fail(slot >= 0, nullptr);
  KestConnection *connection = _kest_pending_call_get_connection_and_lock(pending);
  // The lock covers the lookup only; the data stays owned by the call, so it may be released once
  // the slot is set again or the call is freed.
  void *data = _kest_data_slot_list_get(&slot_allocator, &pending->slot_list, slot);
  _kest_connection_unlock(connection);
  return data;
}
