// Transactions: queued messages with their reserved send slots, and the
// cancel hooks that undo everything else.
#include "bus/core/transaction.h"

#include "bus/common/bus-errors.h"
#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/core/record-cache.h"
#include "bus/driver/stats.h"
#include "kest/connection/connection.h"
#include "kest/kest-connection.h"
#include "kest/kest-message.h"
#include "kest/foundation/diagnostics.h"
#include "kest/foundation/list.h"
#include "kest/loop/main-loop.h"
#include "kest/transport/transport.h"

namespace {

// One queued message, kept in its recipient's transaction_messages list
// through its own link (whose data is the record).  The first record of a
// recipient in a transaction also puts the recipient on the transaction's
// connections list, through `connection_link` (whose data is the
// connection).
struct MessageToSend {
  KestList link;
  KestList connection_link;
  BusTransaction *transaction;
  KestMessage *message;                // one reference
  KestPreallocatedSend *preallocated;  // a send slot of the connection
  bool holds_connection_link;
};

KestConnection *connection_of(const MessageToSend *to_send) {
  return static_cast<KestConnection *>(to_send->connection_link.data);
}

// Kept in the transaction's cancel_hooks list through its own link.  Data
// kept in the hook is in `inline_data`, and `data` points there.
struct CancelHook {
  KestList link;
  BusTransactionCancelFunction cancel_function;
  KestFreeFunction free_data_function;
  void *data;
  alignas(void *) unsigned char inline_data[BUS_TRANSACTION_HOOK_DATA_SIZE];
};

// Releases a record that was never sent: its message reference and its
// unused send slot.
void message_to_send_free(MessageToSend *to_send) {
  if (to_send->message != nullptr)
    kest_message_unref(to_send->message);
  if (to_send->preallocated != nullptr)
    kest_connection_free_preallocated_send(connection_of(to_send), to_send->preallocated);
  bus_record_free(to_send);
}

// Whether the list holds a record of `transaction` other than `except`.
bool has_other_record(KestList **messages, BusTransaction *transaction, KestList *except) {
  for (KestList *link = _kest_list_get_first_link(messages); link != nullptr;
       link = _kest_list_get_next_link(messages, link)) {
    if (link != except && static_cast<MessageToSend *>(link->data)->transaction == transaction)
      return true;
  }
  return false;
}

// Unlinks every record of the transaction from the connection's list and
// hands each to `consume` (which frees it).  Walks from the oldest.
template <typename Consume>
void take_records(BusConnectionData *d, BusTransaction *transaction, Consume consume) {
  KestList **messages = &d->transaction_messages;
  KestList *link = _kest_list_get_last_link(messages);
  while (link != nullptr) {
    KestList *prev = _kest_list_get_prev_link(messages, link);
    auto *to_send = static_cast<MessageToSend *>(link->data);
    if (to_send->transaction == transaction) {
      _kest_list_unlink(messages, link);
      consume(to_send);
    }
    link = prev;
  }
}

// The next connection of the transaction, taken off its list (the link
// belongs to one of the connection's records).
KestConnection *pop_connection(BusTransaction *transaction) {
  return static_cast<KestConnection *>(_kest_list_pop_first_link(&transaction->connections)->data);
}

void free_cancel_hooks(BusTransaction *transaction) {
  while (transaction->cancel_hooks != nullptr) {
    auto *hook = static_cast<CancelHook *>(_kest_list_pop_first_link(&transaction->cancel_hooks)->data);
    if (hook->free_data_function != nullptr)
      hook->free_data_function(hook->data);
    bus_record_free(hook);
  }
}

}  // namespace

BusTransaction *bus_transaction_new(BusContext *context) {
  BusTransaction *transaction = bus_record_new0<BusTransaction>();
  if (transaction == nullptr)
    return nullptr;
  transaction->context = context;
  return transaction;
}

BusContext *bus_transaction_get_context(BusTransaction *transaction) { return transaction->context; }

BusConnections *bus_transaction_get_connections(BusTransaction *transaction) {
  return bus_context_get_connections(transaction->context);
}

bool bus_transaction_send(BusTransaction *transaction, KestConnection *connection, KestMessage *message) {
  // A vanished peer (or one the set has already let go of) gets nothing.
  // The daemon's connections are used by its one thread only: the state
  // is read without the connection's lock.
  BusConnectionData *d = bus_connection_get_data(connection);
  if (d == nullptr || !_kest_transport_get_is_connected(connection->transport))
    return true;

  MessageToSend *to_send = bus_record_new0<MessageToSend>();
  if (to_send == nullptr)
    return false;
  to_send->transaction = transaction;
  to_send->connection_link.data = connection;
  to_send->preallocated = kest_connection_preallocate_send(connection);
  if (to_send->preallocated == nullptr) {
    message_to_send_free(to_send);
    return false;
  }
  to_send->message = kest_message_ref(message);

  KestList *record_link = &to_send->link;
  record_link->data = to_send;
  _kest_list_prepend_link(&d->transaction_messages, record_link);
  if (!has_other_record(&d->transaction_messages, transaction, record_link)) {
    _kest_list_prepend_link(&transaction->connections, &to_send->connection_link);
    to_send->holds_connection_link = true;
  }
  return true;
}

bool bus_transaction_send_from_driver(BusTransaction *transaction, KestConnection *connection,
                                      KestMessage *message) {
  if (!kest_message_set_sender(message, BUS_SERVICE_NAME))
    return false;
  const char *name = bus_connection_get_name(connection);
  if (name != nullptr && !kest_message_set_destination(message, name))
    return false;
  kest_message_set_no_reply(message, true);

  const BusContextHooks *hooks = bus_context_get_hooks(transaction->context);
  if (hooks->check_security_policy != nullptr &&
      !hooks->check_security_policy(transaction->context, transaction, nullptr, connection, connection, message,
                                    nullptr))
    return true;

  return bus_transaction_send(transaction, connection, message);
}

bool bus_transaction_send_error_reply(BusTransaction *transaction, KestConnection *connection,
                                      const KestError *error, KestMessage *in_reply_to) {
  KestMessage *reply = kest_message_new_error(in_reply_to, error->name, error->message);
  if (reply == nullptr)
    return false;
  bool ok = bus_transaction_send_from_driver(transaction, connection, reply);
  kest_message_unref(reply);
  return ok;
}

bool bus_transaction_add_cancel_hook(BusTransaction *transaction, BusTransactionCancelFunction cancel_function,
                                     void *data, KestFreeFunction free_data_function) {
  CancelHook *hook = bus_record_new0<CancelHook>();
  if (hook == nullptr)
    return false;
  hook->cancel_function = cancel_function;
  hook->free_data_function = free_data_function;
  hook->data = data;
  hook->link.data = hook;
  _kest_list_prepend_link(&transaction->cancel_hooks, &hook->link);
  return true;
}

void *bus_transaction_add_cancel_hook_with_data(BusTransaction *transaction,
                                                BusTransactionCancelFunction cancel_function, size_t size,
                                                KestFreeFunction release_function) {
  _kest_return_val_if_fail(size <= BUS_TRANSACTION_HOOK_DATA_SIZE, nullptr);
  CancelHook *hook = bus_record_new0<CancelHook>();
  if (hook == nullptr)
    return nullptr;
  hook->cancel_function = cancel_function;
  hook->free_data_function = release_function;
  hook->data = hook->inline_data;
  hook->link.data = hook;
  _kest_list_prepend_link(&transaction->cancel_hooks, &hook->link);
  return hook->data;
}

void bus_transaction_execute_and_free(BusTransaction *transaction) {
  // Within a dispatch round, each recipient is written once at its end
  // with everything the round queued for it.
  KestLoop *loop = bus_context_get_loop(transaction->context);
  bool defer = loop != nullptr && _kest_loop_can_defer_writes(loop);
  while (transaction->connections != nullptr) {
    KestConnection *connection = pop_connection(transaction);
    BusConnectionData *d = bus_connection_get_data(connection);
    int n_sent = 0;
    take_records(d, transaction, [connection, defer, &n_sent](MessageToSend *to_send) {
      _kest_connection_send_preallocated_unchecked(connection, to_send->preallocated, to_send->message, !defer);
      to_send->preallocated = nullptr;
      message_to_send_free(to_send);
      n_sent++;
    });
    bus_stats_note_delivered(connection, d, n_sent);
    if (defer)
      _kest_connection_defer_write(connection, loop);
  }
  free_cancel_hooks(transaction);
  bus_record_free(transaction);
}

void bus_transaction_cancel_and_free(BusTransaction *transaction) {
  while (transaction->connections != nullptr) {
    KestConnection *connection = pop_connection(transaction);
    take_records(bus_connection_get_data(connection), transaction,
                 [](MessageToSend *to_send) { message_to_send_free(to_send); });
  }
  for (KestList *link = _kest_list_get_first_link(&transaction->cancel_hooks); link != nullptr;
       link = _kest_list_get_next_link(&transaction->cancel_hooks, link)) {
    auto *hook = static_cast<CancelHook *>(link->data);
    if (hook->cancel_function != nullptr)
      hook->cancel_function(hook->data);
  }
  free_cancel_hooks(transaction);
  bus_record_free(transaction);
}

void bus_transaction_drop_connection_messages(KestConnection *connection) {
  BusConnectionData *d = bus_connection_get_data(connection);
  if (d == nullptr)
    return;
  while (d->transaction_messages != nullptr) {
    auto *to_send = static_cast<MessageToSend *>(_kest_list_pop_first_link(&d->transaction_messages)->data);
    // One record of each transaction holds the connection's entry there.
    if (to_send->holds_connection_link)
      _kest_list_unlink(&to_send->transaction->connections, &to_send->connection_link);
    message_to_send_free(to_send);
  }
}
