// Opening connections from addresses, and the process-wide records of
// shared connections: one per server identity, plus those whose address
// named no identity.
#include "kest/transport/address.h"
#include "kest/connection/connection.h"
#include "kest/kest-address.h"
#include "kest/message/message.h"
#include "kest/transport/transport.h"

namespace {

// Both guarded by _kest_lock_shared_connections.  The table maps a server
// identity (owned copy) to a connection; each record holds one reference.
KestHashTable *shared_connections;
// Connections whose address has no guid cannot be found again by lookup_shared; they are listed
// only so that shutdown can close them and forgetting can drop the reference.
KestList *shared_connections_no_guid;

// Must be called without the table lock, since closing and forgetting take the connection lock
// first and the table lock inside it. The reference taken here keeps the connection alive after
// the records have dropped theirs.
void close_connection_on_shutdown(KestConnection *connection) {
  kest_connection_ref(connection);
  _kest_connection_lock(connection);
  // Releasing memory must not end the process.
  connection->exit_on_disconnect = false;
  _kest_connection_unlock(connection);
  _kest_connection_close_possibly_shared(connection);
  // Taking the "Disconnected" signal removes the connection from the
  // records.
  for (KestMessage *message = kest_connection_pop_message(connection); message != nullptr;
       message = kest_connection_pop_message(connection))
    kest_message_unref(message);
  // Should the signal not have come through (no memory for it), the
  // records let go here.
  _kest_connection_lock(connection);
  _kest_connection_forget_shared_unlocked(connection);
  _kest_connection_unlock(connection);
  kest_connection_unref(connection);
}

void shared_connections_shutdown(void *) {
  _kest_rmutex_lock(_kest_lock_shared_connections);
  // The lock is dropped while a connection closes, so the table can change meanwhile; each round
  // starts a new iterator and takes whatever entry comes first. The loop moves on because closing
  // a connection removes its entry.
  while (shared_connections != nullptr && _kest_hash_table_get_n_entries(shared_connections) > 0) {
    KestHashIter iter;
    _kest_hash_iter_init(shared_connections, &iter);
    _kest_hash_iter_next(&iter);
    auto *connection = static_cast<KestConnection *>(_kest_hash_iter_get_value(&iter));
    _kest_rmutex_unlock(_kest_lock_shared_connections);
    close_connection_on_shutdown(connection);
    _kest_rmutex_lock(_kest_lock_shared_connections);
  }
  // The table has no function to free its values, so it must be empty here: dropping it would not
  // give back the references its entries hold.
  if (shared_connections != nullptr)
    _kest_hash_table_unref(shared_connections);
  shared_connections = nullptr;

  while (shared_connections_no_guid != nullptr) {
    auto *connection = static_cast<KestConnection *>(_kest_list_get_first(&shared_connections_no_guid));
    _kest_rmutex_unlock(_kest_lock_shared_connections);
    close_connection_on_shutdown(connection);
    _kest_rmutex_lock(_kest_lock_shared_connections);
  }
  _kest_rmutex_unlock(_kest_lock_shared_connections);
}

// False only when memory runs out; *result is a connected shared
// connection with a new reference, or null.
bool lookup_shared(KestAddressEntry *entry, KestConnection **result) {
  *result = nullptr;
  _kest_rmutex_lock(_kest_lock_shared_connections);
  if (shared_connections == nullptr) {
    shared_connections = _kest_hash_table_new(KEST_HASH_STRING, kest_free, nullptr);
    if (shared_connections == nullptr) {
      _kest_rmutex_unlock(_kest_lock_shared_connections);
      return false;
    }
    // A table never stays without its shutdown function: if registering fails the table goes too,
    // and the next call tries both again.
    if (!_kest_register_shutdown_func(shared_connections_shutdown, nullptr)) {
      _kest_hash_table_unref(shared_connections);
      shared_connections = nullptr;
      _kest_rmutex_unlock(_kest_lock_shared_connections);
      return false;
    }
  }
  const char *guid = kest_address_entry_get_value(entry, "guid");
  KestConnection *connection =
      guid != nullptr ? static_cast<KestConnection *>(_kest_hash_table_lookup_string(shared_connections, guid))
                      : nullptr;
  // Referenced before the table lock goes, as another thread could otherwise forget the connection
  // and drop the last reference in between.
  if (connection != nullptr)
    kest_connection_ref(connection);
  _kest_rmutex_unlock(_kest_lock_shared_connections);

  // The connection lock is taken only after the table lock is dropped:
  // forgetting a connection takes them the other way round.
  if (connection != nullptr) {
    if (kest_connection_get_is_connected(connection))
      *result = connection;
    else
      kest_connection_unref(connection);
  }
  return true;
}

// Records a new shared connection; false when memory runs out.
bool record_shared(KestAddressEntry *entry, KestConnection *connection) {
  const char *guid = kest_address_entry_get_value(entry, "guid");
  _kest_connection_lock(connection);
  // Set before recording and left set on failure, so kest_connection_close refuses the connection
  // from here on and the library has to close it itself.
  connection->shareable = true;
  _kest_connection_unlock(connection);
  if (guid == nullptr) {
    _kest_rmutex_lock(_kest_lock_shared_connections);
    bool ok = _kest_list_prepend(&shared_connections_no_guid, connection);
    if (ok)
      kest_connection_ref(connection);
    _kest_rmutex_unlock(_kest_lock_shared_connections);
    return ok;
  }
  // Two copies for two owners: the table frees key, while the connection frees server_guid when it
  // is forgotten or destroyed.
  char *key = _kest_strdup(guid);
  char *server_guid = _kest_strdup(guid);
  if (key == nullptr || server_guid == nullptr) {
    kest_free(key);
    kest_free(server_guid);
    return false;
  }
  _kest_rmutex_lock(_kest_lock_shared_connections);
  // The table is tested again because shutdown may have dropped it since lookup_shared made it;
  // that counts as failure too. Neither copy has been handed over then, so both are freed below.
  bool ok = shared_connections != nullptr && _kest_hash_table_insert_string(shared_connections, key, connection);
  if (ok)
    kest_connection_ref(connection);
  _kest_rmutex_unlock(_kest_lock_shared_connections);
  if (!ok) {
    kest_free(key);
    kest_free(server_guid);
    return false;
  }
  // Taken only after the table lock is released, to keep the order of connection lock first, table
  // lock second.
  _kest_connection_lock(connection);
  connection->server_guid = server_guid;
  _kest_connection_unlock(connection);
  return true;
}

KestConnection *connection_try_from_address_entry(KestAddressEntry *entry, KestError *error) {
  // The new connection takes a transport reference of its own, so the one from opening is dropped
  // whether or not a connection was made.
  KestTransport *transport = _kest_transport_open(entry, error);
  if (transport == nullptr)
    return nullptr;
  KestConnection *connection = _kest_connection_new_for_transport(transport);
  _kest_transport_unref(transport);
  if (connection == nullptr)
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
  return connection;
}

// Tries the entries in order until one yields a connection. If three entries fail with errors A, B
// and C, the caller gets A; if the second succeeds, A is freed and error stays unset. A shared
// open looks for a recorded connection before opening an entry.
KestConnection *connection_open_internal(const char *address, bool shared, KestError *error) {
  KestAddressEntry **entries = nullptr;
  int len = 0;
  if (!kest_parse_address(address, &entries, &len, error))
    return nullptr;

  KestConnection *connection = nullptr;
  KestError first_error = KEST_ERROR_INIT;
  for (int i = 0; i < len && connection == nullptr; i++) {
    KestError tmp_error = KEST_ERROR_INIT;
    if (shared && !lookup_shared(entries[i], &connection))
      kest_set_error_const(&tmp_error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    if (connection == nullptr && !kest_error_is_set(&tmp_error)) {
      connection = connection_try_from_address_entry(entries[i], &tmp_error);
      if (connection != nullptr && shared && !record_shared(entries[i], connection)) {
        // Dropping the last reference on a connected connection only warns and leaves it
        // allocated, so it is closed first.
        _kest_connection_close_possibly_shared(connection);
        kest_connection_unref(connection);
        connection = nullptr;
        kest_set_error_const(&tmp_error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
      }
    }
    if (connection == nullptr) {
      if (i == 0)
        kest_move_error(&tmp_error, &first_error);
      else
        kest_error_free(&tmp_error);
    }
  }
  if (connection == nullptr)
    kest_move_error(&first_error, error);
  else
    kest_error_free(&first_error);
  kest_address_entries_free(entries);
  return connection;
}

}  // namespace

// Called with the connection lock held. A second call does no harm: server_guid is null by then,
// so the list is searched, nothing is found and no reference is dropped.
void _kest_connection_forget_shared_unlocked(KestConnection *connection) {
  if (!connection->shareable)
    return;
  bool removed = false;
  _kest_rmutex_lock(_kest_lock_shared_connections);
  if (connection->server_guid != nullptr) {
    // Another connection may hold the entry for the same identity, so the entry goes only if it is
    // this one's.
    if (shared_connections != nullptr &&
        _kest_hash_table_lookup_string(shared_connections, connection->server_guid) == connection)
      removed = _kest_hash_table_remove_string(shared_connections, connection->server_guid);
  } else {
    removed = _kest_list_remove(&shared_connections_no_guid, connection);
  }
  _kest_rmutex_unlock(_kest_lock_shared_connections);
  kest_free(connection->server_guid);
  connection->server_guid = nullptr;
  // The caller holds a reference of its own, so this is not the last.
  if (removed)
    _kest_connection_unref_unlocked(connection);
}

KestConnection *kest_connection_open(const char *address, KestError *error) {
  _kest_return_val_if_fail(address != NULL, nullptr);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), nullptr);
  return connection_open_internal(address, true, error);
}

// Neither looked up nor recorded, so each successful call gives a new connection, which the caller
// may end with kest_connection_close.
KestConnection *kest_connection_open_private(const char *address, KestError *error) {
  _kest_return_val_if_fail(address != NULL, nullptr);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), nullptr);
  return connection_open_internal(address, false, error);
}
