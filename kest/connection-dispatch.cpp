// Dispatching received messages: the dispatch right and the step that
// takes one message off the queue and hands it on.
//
// A reply is handed to the pending call waiting for it.  Every other
// message goes to run_handlers_unlocked, the one place where the peer
// interface, the application's filters and the object-path handlers are
// to be consulted (and where an unhandled method call is to be answered
// with an error).  Until they are, such messages are dropped.
#include "kest/connection.h"
#include "kest/message.h"
#include "kest/pending-call.h"

// Waits until no other thread dispatches, then takes the right. Called and returns with the
// connection lock held, but drops it in between, so whatever was read from the connection before,
// the queue above all, has to be read again.
void _kest_connection_acquire_dispatch(KestConnection *connection) {
  _kest_connection_ref_unlocked(connection);
  // The holder needs the connection lock to finish its message and give the right back, so waiting
  // with the lock held would block both threads. The reference taken before keeps the connection
  // alive meanwhile.
  _kest_connection_unlock(connection);

  _kest_cmutex_lock(connection->dispatch_mutex);
  // Without thread support a holder can only be this thread itself.
  if (_kest_threads_initialized()) {
    // A wake-up does not promise a free right, as another thread may have taken it first, hence
    // the loop.
    while (connection->dispatch_acquired)
      _kest_condvar_wait(connection->dispatch_cond, connection->dispatch_mutex);
  }
  connection->dispatch_acquired = true;
  _kest_cmutex_unlock(connection->dispatch_mutex);

  _kest_connection_lock(connection);
  _kest_connection_unref_unlocked(connection);
}

// The callers here hold the connection lock, so dispatch_mutex is taken inside it. The acquiring
// side drops the connection lock first and never holds the two the other way round.
void _kest_connection_release_dispatch(KestConnection *connection) {
  _kest_cmutex_lock(connection->dispatch_mutex);
  connection->dispatch_acquired = false;
  // One waiter is enough, since only one thread can hold the right.
  _kest_condvar_wake_one(connection->dispatch_cond);
  _kest_cmutex_unlock(connection->dispatch_mutex);
}

bool _kest_connection_dispatch_state_init(KestConnection *) { return true; }

void _kest_connection_dispatch_state_free(KestConnection *connection) {
  // Filters are released here, their function cleared first so that a
  // dispatch in progress skips them.
  _kest_list_clear(&connection->filter_list);
}

namespace {

// Called with the lock held; returns with it held.
KestHandlerResult run_handlers_unlocked(KestConnection *, KestMessage *) {
  return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace

KestDispatchStatus kest_connection_dispatch(KestConnection *connection) {
  KEST_CHECK_CONNECTION(KEST_DISPATCH_COMPLETE);

  _kest_connection_lock(connection);
  KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
  if (status != KEST_DISPATCH_DATA_REMAINS) {
    _kest_connection_update_dispatch_status_and_unlock(connection, status);
    return status;
  }

  _kest_connection_ref_unlocked(connection);
  _kest_connection_acquire_dispatch(connection);
  KestList *link = _kest_connection_pop_message_link_unlocked(connection);
  if (link == nullptr) {
    // Another thread dispatched it meanwhile, or this very thread holds a
    // borrowed message (and with it the right, which stays its own).
    if (connection->message_borrowed == nullptr)
      _kest_connection_release_dispatch(connection);
  } else {
    auto *message = static_cast<KestMessage *>(link->data);
    KestHandlerResult result;
    uint32_t reply_serial = kest_message_get_reply_serial(message);
    KestPendingCall *pending =
        reply_serial != 0 ? _kest_connection_find_pending_call_unlocked(connection, reply_serial) : nullptr;
    if (pending != nullptr) {
      _kest_connection_complete_pending_call_and_unlock(connection, pending, message);
      _kest_connection_lock(connection);
      result = KEST_HANDLER_RESULT_HANDLED;
    } else {
      result = run_handlers_unlocked(connection, message);
    }

    if (result == KEST_HANDLER_RESULT_NEED_MEMORY) {
      // Offered again later; handlers must tolerate seeing it twice.
      _kest_connection_putback_message_link_unlocked(connection, link);
      _kest_connection_release_dispatch(connection);
    } else {
      _kest_list_free_link(link);
      _kest_connection_release_dispatch(connection);
      _kest_connection_unlock(connection);
      kest_message_unref(message);
      _kest_connection_lock(connection);
    }
  }

  status = _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_update_dispatch_status_and_unlock(connection, status);
  kest_connection_unref(connection);
  return status;
}
