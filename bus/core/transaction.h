// Transactions: everything the daemon does in answer to one incoming
// message, collected and then either executed together or cancelled
// together.
//
// Queuing a message reserves the memory needed to send it, so executing
// cannot fail.  Changes to other daemon state are undone on cancellation
// by the cancel hooks their makers register.  A transaction is not
// reference counted: the one handler that creates it executes or cancels
// it, which also frees it.
#ifndef KEST_BUS_TRANSACTION_H
#define KEST_BUS_TRANSACTION_H

#include "kest/kest-errors.h"
#include "kest/kest-memory.h"

struct BusConnections;
struct BusContext;
struct KestConnection;
struct KestList;
struct KestMessage;
struct KestPreallocatedSend;

struct BusTransaction {
  // Connections with at least one message queued here (not referenced),
  // the one that got its first message most recently first.
  KestList *connections;
  BusContext *context;
  KestList *cancel_hooks;  // CancelHook, newest first
};

typedef void (*BusTransactionCancelFunction)(void *data);

// Null when memory runs out.
BusTransaction *bus_transaction_new(BusContext *context);
BusContext *bus_transaction_get_context(BusTransaction *transaction);
BusConnections *bus_transaction_get_connections(BusTransaction *transaction);

// Queues the message (taking a reference) for a connection the connection
// set tracks.  A connection that is no longer connected gets nothing and
// the result is true; false only when memory runs out, with nothing queued.
bool bus_transaction_send(BusTransaction *transaction, KestConnection *connection, KestMessage *message);
// Queues a message from the bus itself: the sender becomes the bus's name,
// the destination the connection's unique name (when it has one), and the
// no-reply flag is set.  A message the security check refuses is silently
// not queued.  False only when memory runs out.
bool bus_transaction_send_from_driver(BusTransaction *transaction, KestConnection *connection, KestMessage *message);
// An error reply to `in_reply_to` with the error's name and text, from the
// bus.  False only when memory runs out.
bool bus_transaction_send_error_reply(BusTransaction *transaction, KestConnection *connection,
                                      const KestError *error, KestMessage *in_reply_to);

// cancel_function(data) runs if the transaction is cancelled (newest hook
// first); free_data_function(data) runs when it is freed, cancelled or
// not.  Either may be null.  False when memory runs out; nothing is
// registered then and `data` stays the caller's.
bool bus_transaction_add_cancel_hook(BusTransaction *transaction, BusTransactionCancelFunction cancel_function,
                                     void *data, KestFreeFunction free_data_function);
// The same with the hook's data kept in the hook itself: returns zeroed
// room for `size` bytes (at most BUS_TRANSACTION_HOOK_DATA_SIZE), which
// lives until release_function (may be null) has run on it when the
// transaction is freed.  Null when memory runs out; nothing is registered
// then.
inline constexpr size_t BUS_TRANSACTION_HOOK_DATA_SIZE = 32;
void *bus_transaction_add_cancel_hook_with_data(BusTransaction *transaction,
                                                BusTransactionCancelFunction cancel_function, size_t size,
                                                KestFreeFunction release_function);

// Sends every queued message (connections in reverse order of their first
// message, each connection's messages in the order queued), runs the free
// functions of the hooks and frees the transaction.
void bus_transaction_execute_and_free(BusTransaction *transaction);
// Drops every queued message, runs the cancel functions and then the free
// functions of the hooks, and frees the transaction.
void bus_transaction_cancel_and_free(BusTransaction *transaction);

// For a connection that went away: drops every message that open
// transactions hold for it and takes it off those transactions.
void bus_transaction_drop_connection_messages(KestConnection *connection);

#endif
