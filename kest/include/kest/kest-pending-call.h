/* Pending calls: a method call sent on a connection whose reply has not
 * arrived yet.  It completes exactly once, with the reply, with a timeout
 * error ("org.ostrel.Kest.Error.NoReply") or with a disconnection error. */
#ifndef KEST_PENDING_CALL_H
#define KEST_PENDING_CALL_H

#include <kest/kest-connection.h>
#include <kest/kest-macros.h>
#include <kest/kest-memory.h>
#include <kest/kest-message.h>
#include <kest/kest-types.h>

KEST_BEGIN_DECLS

/* Called once, with the connection unlocked, when the call completes. */
typedef void (*KestPendingCallNotifyFunction)(KestPendingCall *pending, void *user_data);

/* The default reply timeout, used for -1. */
#define KEST_TIMEOUT_USE_DEFAULT (-1)
/* A timeout that never expires. */
#define KEST_TIMEOUT_INFINITE ((int)0x7fffffff)

KEST_EXPORT KestPendingCall *kest_pending_call_ref(KestPendingCall *pending);
KEST_EXPORT void kest_pending_call_unref(KestPendingCall *pending);
/* False when memory runs out.  Installing it on a call that has already
 * completed does not call it. */
KEST_EXPORT kest_bool_t kest_pending_call_set_notify(KestPendingCall *pending,
                                                     KestPendingCallNotifyFunction function, void *user_data,
                                                     KestFreeFunction free_user_data);
/* Forgets the call: a reply that arrives later is dispatched like any
 * other message. */
KEST_EXPORT void kest_pending_call_cancel(KestPendingCall *pending);
KEST_EXPORT kest_bool_t kest_pending_call_get_completed(KestPendingCall *pending);
/* The reply, now owned by the caller; only once, after completion. */
KEST_EXPORT KestMessage *kest_pending_call_steal_reply(KestPendingCall *pending);
/* Waits until the call completes. */
KEST_EXPORT void kest_pending_call_block(KestPendingCall *pending);

/* Application data attached to pending calls. */
KEST_EXPORT kest_bool_t kest_pending_call_allocate_data_slot(int32_t *slot_p);
KEST_EXPORT void kest_pending_call_free_data_slot(int32_t *slot_p);
KEST_EXPORT kest_bool_t kest_pending_call_set_data(KestPendingCall *pending, int32_t slot, void *data,
                                                   KestFreeFunction free_data_func);
KEST_EXPORT void *kest_pending_call_get_data(KestPendingCall *pending, int32_t slot);

KEST_END_DECLS

#endif
