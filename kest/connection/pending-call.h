// The pending call's internals.  All of its state is protected by the
// lock of the connection it belongs to.
#ifndef KEST_PENDING_CALL_INTERNAL_H
#define KEST_PENDING_CALL_INTERNAL_H

#include <cstdint>

#include "kest/foundation/data-slot.h"
#include "kest/kest-pending-call.h"
#include "kest/foundation/list.h"
#include "kest/foundation/threads-internal.h"
#include "kest/loop/timeout.h"

struct KestPendingCall {
  KestAtomic refcount;
  KestDataSlotList slot_list;
  KestPendingCallNotifyFunction function;
  KestConnection *connection;  // referenced
  KestMessage *reply;          // once completed, until stolen
  KestTimeout *timeout;        // null when the call never times out
  // Holds the prepared timeout error until it is used.  For a call
  // without a sender field (every call a client sends) the error is made
  // only when it is needed: timeout_error_deferred is then set and the
  // link stays null until then.
  KestList *timeout_link;
  uint32_t reply_serial;
  // When the call was made, on the monotonic clock: its timeout runs from
  // then, however long sending it takes.
  long start_sec;
  long start_usec;
  unsigned int completed : 1;
  unsigned int timeout_added : 1;
  unsigned int timeout_error_deferred : 1;
};

// The text of the prepared timeout error.
extern const char _kest_pending_call_no_reply_message[];

// A new call on the connection with one reference.  timeout_milliseconds
// -1 means the default, KEST_TIMEOUT_INFINITE no timeout; the timeout
// runs timeout_handler with the call as data.  Null when memory runs out.
KestPendingCall *_kest_pending_call_new_unlocked(KestConnection *connection, int timeout_milliseconds,
                                                 KestTimeoutHandler timeout_handler);
// Prepares the error reply used when the call times out (or the
// connection is lost) for the call `message` sent with `serial`, and
// records the serial.  A call without a sender only records that the
// error is still to be made.  False when memory runs out.
bool _kest_pending_call_set_timeout_error_unlocked(KestPendingCall *pending, KestMessage *message,
                                                   uint32_t serial);
// Makes the deferred timeout error, if it is still to be made.  False
// when memory runs out (nothing changed).
bool _kest_pending_call_make_timeout_error_unlocked(KestPendingCall *pending);
// Moves the prepared error into the connection's incoming queue.  False
// when the deferred error cannot be made for lack of memory.
bool _kest_pending_call_queue_timeout_error_unlocked(KestPendingCall *pending, KestConnection *connection);
// Stores the reply (referencing it); null takes the prepared error.
void _kest_pending_call_set_reply_unlocked(KestPendingCall *pending, KestMessage *message);
// Marks the call completed; call with the connection locked.  Returns the
// notification to run once it is unlocked.
void _kest_pending_call_mark_completed_unlocked(KestPendingCall *pending, KestPendingCallNotifyFunction *function,
                                                void **user_data);
// Marks the call completed and runs its notification; call unlocked.
void _kest_pending_call_complete(KestPendingCall *pending);

KestPendingCall *_kest_pending_call_ref_unlocked(KestPendingCall *pending);
// Drops a reference and unlocks the connection; the last reference frees
// the call once the lock is dropped.
void _kest_pending_call_unref_and_unlock(KestPendingCall *pending);

KestConnection *_kest_pending_call_get_connection_and_lock(KestPendingCall *pending);
KestConnection *_kest_pending_call_get_connection_unlocked(KestPendingCall *pending);
KestTimeout *_kest_pending_call_get_timeout_unlocked(KestPendingCall *pending);
bool _kest_pending_call_is_timeout_added_unlocked(KestPendingCall *pending);
void _kest_pending_call_set_timeout_added_unlocked(KestPendingCall *pending, bool is_added);
uint32_t _kest_pending_call_get_reply_serial_unlocked(KestPendingCall *pending);
bool _kest_pending_call_get_completed_unlocked(KestPendingCall *pending);

#endif
