// The replies the bus is waiting for: one entry for every method call it
// forwarded from one connection to another, until the reply is delivered,
// the call times out, or the caller goes away.
#include <cstddef>

#include "bus/common/bus-errors.h"
#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/core/expire-list.h"
#include "bus/core/record-cache.h"
#include "bus/core/transaction.h"
#include "kest/kest-memory.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/list.h"
#include "kest/platform/monotonic-time.h"

namespace {

constexpr const char kNoReplyText[] = "Message did not receive a reply (timeout by message bus)";

}  // namespace

// An entry is on its caller's pending_calls list exactly while it is on
// the set's pending-reply list.
struct BusPendingReply {
  BusExpireItem expire_item;        // first, so the item is the entry
  KestConnection *will_get_reply;   // the caller
  KestConnection *will_send_reply;  // the callee; null once it is gone
  uint32_t reply_serial;            // the serial of the call
  BusPendingReply *caller_prev;
  BusPendingReply *caller_next;
};

namespace {

BusPendingReply **caller_list(BusPendingReply *pending) {
  BusConnectionData *d = bus_connection_get_data(pending->will_get_reply);
  return d != nullptr ? &d->pending_calls : nullptr;
}

// Puts the entry on the set's list and its caller's.
void link_pending(BusExpireList *list, BusPendingReply *pending) {
  if (BusPendingReply **calls = caller_list(pending)) {
    pending->caller_prev = nullptr;
    pending->caller_next = *calls;
    if (*calls != nullptr)
      (*calls)->caller_prev = pending;
    *calls = pending;
  }
  pending->expire_item.link.data = pending;
  bus_expire_list_add_link(list, &pending->expire_item.link);
}

// Takes the entry off both lists.
void unlink_pending(BusExpireList *list, BusPendingReply *pending) {
  bus_expire_list_unlink(list, &pending->expire_item.link);
  BusPendingReply **calls = caller_list(pending);
  if (calls == nullptr)
    return;
  if (pending->caller_prev != nullptr)
    pending->caller_prev->caller_next = pending->caller_next;
  else if (*calls == pending)
    *calls = pending->caller_next;
  if (pending->caller_next != nullptr)
    pending->caller_next->caller_prev = pending->caller_prev;
  pending->caller_prev = nullptr;
  pending->caller_next = nullptr;
}

struct CancelPendingReplyData {
  BusPendingReply *pending;
  BusConnections *connections;
};

// While the transaction that carries a reply is open, the entry's link is
// held here, out of the list; null once it has been given back.
struct CheckPendingReplyData {
  KestList *link;
  BusConnections *connections;
};

BusPendingReply *pending_of(KestList *link) { return static_cast<BusPendingReply *>(link->data); }

void cancel_pending_reply(void *data) {
  auto *d = static_cast<CancelPendingReplyData *>(data);
  // The entry may be gone already (its caller went away): it is looked
  // for by address before it is touched.
  BusExpireList *list = d->connections->pending_replies;
  if (bus_expire_list_contains_item(list, &d->pending->expire_item)) {
    unlink_pending(list, d->pending);
    bus_record_free(d->pending);
  }
}

void cancel_check_pending_reply(void *data) {
  auto *d = static_cast<CheckPendingReplyData *>(data);
  link_pending(d->connections->pending_replies, pending_of(d->link));
  d->link = nullptr;
}

// The data lives in the hook: only the entry is released here.
void check_pending_reply_data_release(void *data) {
  auto *d = static_cast<CheckPendingReplyData *>(data);
  if (d->link != nullptr) {
    // Delivered: the reply is no longer owed (the link is the entry's).
    bus_record_free(d->link->data);
  }
}

// Hands each entry of `caller` to `visit` (newest first) until it says
// false.  A connection without a daemon record has its entries found on
// the set's list.
template <typename Visit>
void for_each_call_of(BusExpireList *list, KestConnection *caller, Visit visit) {
  BusConnectionData *d = bus_connection_get_data(caller);
  if (d != nullptr) {
    for (BusPendingReply *pending = d->pending_calls; pending != nullptr;) {
      BusPendingReply *next = pending->caller_next;
      if (!visit(pending))
        return;
      pending = next;
    }
    return;
  }
  for (KestList *link = bus_expire_list_get_first_link(list); link != nullptr;
       link = bus_expire_list_get_next_link(list, link)) {
    if (pending_of(link)->will_get_reply == caller && !visit(pending_of(link)))
      return;
  }
}

// The expiry of one entry: the caller gets a NoReply error from the bus.
bool bus_pending_reply_expired(BusExpireList *list, KestList *link, void *data) {
  auto *connections = static_cast<BusConnections *>(data);
  BusPendingReply *pending = pending_of(link);

  BusTransaction *transaction = bus_transaction_new(bus_connections_get_context(connections));
  if (transaction == nullptr)
    return false;

  KestMessage *message = kest_message_new(KEST_MESSAGE_TYPE_ERROR);
  const char *text = kNoReplyText;
  bool ok = message != nullptr;
  if (ok) {
    kest_message_set_no_reply(message, true);
    ok = kest_message_set_reply_serial(message, pending->reply_serial) &&
         kest_message_set_error_name(message, KEST_ERROR_NO_REPLY) &&
         kest_message_append_args(message, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID) &&
         bus_transaction_send_from_driver(transaction, pending->will_get_reply, message);
  }
  if (message != nullptr)
    kest_message_unref(message);
  if (!ok) {
    bus_transaction_cancel_and_free(transaction);
    return false;
  }

  unlink_pending(list, pending);
  bus_record_free(pending);
  bus_transaction_execute_and_free(transaction);
  return true;
}

}  // namespace

BusExpireList *bus_connections_new_pending_replies(BusConnections *connections, int expire_after) {
  return bus_expire_list_new(bus_context_get_loop(bus_connections_get_context(connections)), expire_after,
                             bus_pending_reply_expired, connections);
}

int bus_connections_count_pending_replies(BusConnections *connections, KestConnection *caller) {
  KestList **items = &connections->pending_replies->items;
  int n = 0;
  for (KestList *link = _kest_list_get_first_link(items); link != nullptr; link = _kest_list_get_next_link(items, link))
    if (caller == nullptr || pending_of(link)->will_get_reply == caller)
      n++;
  return n;
}

bool bus_connections_expect_reply(BusConnections *connections, BusTransaction *transaction,
                                  KestConnection *will_get_reply, KestConnection *will_send_reply,
                                  KestMessage *reply_to_this, KestError *error) {
  if (kest_message_get_no_reply(reply_to_this))
    return true;

  uint32_t reply_serial = kest_message_get_serial(reply_to_this);
  BusExpireList *list = connections->pending_replies;
  int count = 0;
  bool same_serial = false;
  for_each_call_of(list, will_get_reply, [&](BusPendingReply *pending) {
    if (pending->reply_serial == reply_serial && pending->will_send_reply == will_send_reply) {
      same_serial = true;
      return false;
    }
    count += 1;
    return true;
  });
  if (same_serial) {
    kest_set_error(error, KEST_ERROR_ACCESS_DENIED,
                   "Message has the same reply serial as a currently-outstanding existing method call");
    return false;
  }

  if (count >= bus_context_get_max_replies_per_connection(bus_connections_get_context(connections))) {
    kest_set_error(error, KEST_ERROR_LIMITS_EXCEEDED,
                   "The maximum number of pending replies per connection has been reached");
    return false;
  }

  BusPendingReply *pending = bus_record_new0<BusPendingReply>();
  if (pending == nullptr) {
    bus_set_oom(error);
    return false;
  }
  pending->will_get_reply = will_get_reply;
  pending->will_send_reply = will_send_reply;
  pending->reply_serial = reply_serial;
  // Stamped before it is listed: with no reply timeout, a stamped entry
  // needs no run of the expiry timer.
  _kest_get_monotonic_time(&pending->expire_item.added_tv_sec, &pending->expire_item.added_tv_usec);

  auto *cancel_data = static_cast<CancelPendingReplyData *>(bus_transaction_add_cancel_hook_with_data(
      transaction, cancel_pending_reply, sizeof(CancelPendingReplyData), nullptr));
  if (cancel_data == nullptr) {
    bus_record_free(pending);
    bus_set_oom(error);
    return false;
  }
  link_pending(list, pending);
  cancel_data->pending = pending;
  cancel_data->connections = connections;
  return true;
}

bool bus_connections_check_reply(BusConnections *connections, BusTransaction *transaction,
                                 KestConnection *sending_reply, KestConnection *receiving_reply,
                                 KestMessage *reply, KestError *error) {
  uint32_t reply_serial = kest_message_get_reply_serial(reply);
  BusExpireList *list = connections->pending_replies;
  BusPendingReply *found = nullptr;
  for_each_call_of(list, receiving_reply, [&](BusPendingReply *pending) {
    if (pending->reply_serial == reply_serial && pending->will_send_reply == sending_reply)
      found = pending;
    return found == nullptr;
  });
  if (found == nullptr)
    return false;

  auto *check_data = static_cast<CheckPendingReplyData *>(bus_transaction_add_cancel_hook_with_data(
      transaction, cancel_check_pending_reply, sizeof(CheckPendingReplyData), check_pending_reply_data_release));
  if (check_data == nullptr) {
    bus_set_oom(error);
    return false;
  }
  check_data->connections = connections;
  unlink_pending(list, found);
  check_data->link = &found->expire_item.link;
  return true;
}

void bus_connection_drop_pending_replies(BusConnections *connections, KestConnection *connection) {
  BusExpireList *list = connections->pending_replies;
  bool recheck = false;
  KestList *link = bus_expire_list_get_first_link(list);
  while (link != nullptr) {
    KestList *next = bus_expire_list_get_next_link(list, link);
    BusPendingReply *pending = pending_of(link);
    if (pending->will_get_reply == connection) {
      unlink_pending(list, pending);
      bus_record_free(pending);
    } else if (pending->will_send_reply == connection) {
      // Its callers hear at once that no reply will come.
      pending->will_send_reply = nullptr;
      pending->expire_item.added_tv_sec = 0;
      pending->expire_item.added_tv_usec = 0;
      recheck = true;
    }
    link = next;
  }
  if (recheck)
    bus_expire_list_recheck_immediately(list);
}
