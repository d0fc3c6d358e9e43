// The server base: identity, reported address, lock, watch and timeout
// lists, application data, the new-connection function, and listening
// on an address by trying every listener on every entry.
#include "kest/connection/server.h"

#include <cstring>

#include "kest/foundation/scope.h"
#include "kest/transport/address.h"
#include "kest/foundation/diagnostics.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"

namespace {

KestDataSlotAllocator slot_allocator;

typedef KestServerListenResult (*Listener)(KestAddressEntry *entry, KestServer **server_p, KestError *error);

const Listener listeners[] = {
    _kest_server_listen_socket,
    _kest_server_listen_platform_specific,
};

}  // namespace

bool _kest_server_init_base(KestServer *server, const KestServerVTable *vtable, const KestString *address) {
  server->vtable = vtable;
  server->refcount.value = 1;
  _kest_data_slot_list_init(&server->slot_list);

  _kest_generate_uuid(&server->guid);
  if (!_kest_string_init(&server->guid_hex))
    return false;
  Defer free_hex([&] { _kest_string_free(&server->guid_hex); });
  if (!_kest_uuid_encode(&server->guid, &server->guid_hex))
    return false;
  if (!_kest_string_init(&server->address))
    return false;
  Defer free_address([&] { _kest_string_free(&server->address); });
  if (!_kest_string_copy(address, 0, &server->address, 0) || !_kest_string_append(&server->address, ",guid=") ||
      !_kest_string_copy(&server->guid_hex, 0, &server->address, _kest_string_get_length(&server->address)))
    return false;

  _kest_rmutex_new_at_location(&server->mutex);
  if (server->mutex == nullptr)
    return false;
  Defer free_mutex([&] { _kest_rmutex_free_at_location(&server->mutex); });
  server->watches = _kest_watch_list_new();
  if (server->watches == nullptr)
    return false;
  Defer free_watches([&] {
    _kest_watch_list_free(server->watches);
    server->watches = nullptr;
  });
  server->timeouts = _kest_timeout_list_new();
  if (server->timeouts == nullptr)
    return false;
  free_watches.dismiss();
  free_mutex.dismiss();
  free_address.dismiss();
  free_hex.dismiss();
  return true;
}

void _kest_server_finalize_base(KestServer *server) {
  _kest_data_slot_list_free(&server->slot_list);
  kest_server_set_new_connection_function(server, nullptr, nullptr, nullptr);
  _kest_watch_list_free(server->watches);
  server->watches = nullptr;
  _kest_timeout_list_free(server->timeouts);
  server->timeouts = nullptr;
  _kest_rmutex_free_at_location(&server->mutex);
  _kest_string_free(&server->address);
  kest_free_string_array(server->auth_mechanisms);
  server->auth_mechanisms = nullptr;
  _kest_string_free(&server->guid_hex);
}

void _kest_server_lock(KestServer *server) {
  _kest_rmutex_lock(server->mutex);
  server->have_server_lock = true;
}

void _kest_server_unlock(KestServer *server) {
  server->have_server_lock = false;
  _kest_rmutex_unlock(server->mutex);
}

void _kest_server_ref_unlocked(KestServer *server) { _kest_atomic_inc(&server->refcount); }

void _kest_server_unref_unlocked(KestServer *server) {
  if (_kest_atomic_dec(&server->refcount) != 1)
    return;
  _kest_server_unlock(server);
  server->vtable->finalize(server);
}

namespace {

// Runs one change of a list with the list taken out of the server and the
// lock dropped, so that the driver's callbacks may call back into us.
template <typename List, typename Op>
bool change_list(KestServer *server, List *KestServer::*field, Op op) {
  List *list = server->*field;
  if (list == nullptr)
    return false;
  server->*field = nullptr;
  _kest_server_ref_unlocked(server);
  _kest_server_unlock(server);
  bool ok = op(list);
  _kest_server_lock(server);
  server->*field = list;
  _kest_server_unref_unlocked(server);
  return ok;
}

}  // namespace

bool _kest_server_add_watch(KestServer *server, KestWatch *watch) {
  return change_list(server, &KestServer::watches,
                     [watch](KestWatchList *list) { return _kest_watch_list_add_watch(list, watch); });
}

void _kest_server_remove_watch(KestServer *server, KestWatch *watch) {
  change_list(server, &KestServer::watches, [watch](KestWatchList *list) {
    _kest_watch_list_remove_watch(list, watch);
    return true;
  });
}

void _kest_server_toggle_watch(KestServer *server, KestWatch *watch, bool enabled) {
  change_list(server, &KestServer::watches, [watch, enabled](KestWatchList *list) {
    _kest_watch_list_toggle_watch(list, watch, enabled);
    return true;
  });
}

bool _kest_server_add_timeout(KestServer *server, KestTimeout *timeout) {
  return change_list(server, &KestServer::timeouts,
                     [timeout](KestTimeoutList *list) { return _kest_timeout_list_add_timeout(list, timeout); });
}

void _kest_server_remove_timeout(KestServer *server, KestTimeout *timeout) {
  change_list(server, &KestServer::timeouts, [timeout](KestTimeoutList *list) {
    _kest_timeout_list_remove_timeout(list, timeout);
    return true;
  });
}

void _kest_server_toggle_timeout(KestServer *server, KestTimeout *timeout, bool enabled) {
  change_list(server, &KestServer::timeouts, [timeout, enabled](KestTimeoutList *list) {
    _kest_timeout_list_toggle_timeout(list, timeout, enabled);
    return true;
  });
}

KestServer *kest_server_listen(const char *address, KestError *error) {
  _kest_return_val_if_fail(address != NULL, NULL);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), NULL);

  KestAddressEntry **entries = nullptr;
  int len = 0;
  if (!kest_parse_address(address, &entries, &len, error))
    return nullptr;

  KestServer *server = nullptr;
  KestError first_connect_error = KEST_ERROR_INIT;
  bool handled_once = false;
  bool stop = false;
  for (int i = 0; i < len && !stop; ++i) {
    for (Listener listener : listeners) {
      KestError tmp_error = KEST_ERROR_INIT;
      KestServerListenResult result = listener(entries[i], &server, &tmp_error);
      if (result == KEST_SERVER_LISTEN_OK) {
        kest_error_free(&tmp_error);
        stop = true;
        break;
      }
      if (result == KEST_SERVER_LISTEN_NOT_HANDLED) {
        kest_error_free(&tmp_error);
        continue;
      }
      handled_once = true;
      if (result == KEST_SERVER_LISTEN_BAD_ADDRESS) {
        kest_move_error(&tmp_error, error);
        stop = true;
        break;
      }
      // DID_NOT_CONNECT (or ADDRESS_ALREADY_USED): remember the first
      // such error and go on.
      if (!kest_error_is_set(&first_connect_error))
        kest_move_error(&tmp_error, &first_connect_error);
      else
        kest_error_free(&tmp_error);
    }
  }

  if (server == nullptr && (error == nullptr || !kest_error_is_set(error))) {
    if (!handled_once) {
      if (len == 0)
        kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "Empty address '%s'", address);
      else
        kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "Unknown address type '%s'",
                       kest_address_entry_get_method(entries[0]));
    } else if (kest_error_is_set(&first_connect_error)) {
      kest_move_error(&first_connect_error, error);
    } else {
      kest_set_error(error, KEST_ERROR_FAILED, "Could not listen on address '%s'", address);
    }
  }
  kest_error_free(&first_connect_error);
  kest_address_entries_free(entries);
  return server;
}

KestServer *kest_server_ref(KestServer *server) {
  _kest_return_val_if_fail(server != NULL, NULL);
  int32_t old_refcount = _kest_atomic_inc(&server->refcount);
  if (old_refcount <= 0)
    _kest_atomic_dec(&server->refcount);
  _kest_return_val_if_fail(old_refcount > 0, NULL);
  return server;
}

void kest_server_unref(KestServer *server) {
  _kest_return_if_fail(server != NULL);
  int32_t old_refcount = _kest_atomic_dec(&server->refcount);
  if (old_refcount <= 0)
    _kest_atomic_inc(&server->refcount);
  _kest_return_if_fail(old_refcount > 0);
  if (old_refcount != 1)
    return;
  // A server released while still listening would leave its sockets open
  // (and its socket file behind): stop listening first.
  if (!server->disconnected) {
    _kest_server_lock(server);
    _kest_server_ref_unlocked(server);
    server->disconnected = true;
    server->vtable->disconnect(server);
    _kest_atomic_dec(&server->refcount);
    _kest_server_unlock(server);
  }
  server->vtable->finalize(server);
}

void kest_server_disconnect(KestServer *server) {
  _kest_return_if_fail(server != NULL);
  _kest_server_lock(server);
  _kest_server_ref_unlocked(server);
  if (!server->disconnected) {
    server->disconnected = true;
    server->vtable->disconnect(server);
  }
  _kest_server_unlock(server);
  kest_server_unref(server);
}

kest_bool_t kest_server_get_is_connected(KestServer *server) {
  _kest_return_val_if_fail(server != NULL, KEST_FALSE);
  _kest_server_lock(server);
  bool connected = !server->disconnected;
  _kest_server_unlock(server);
  return connected;
}

char *kest_server_get_address(KestServer *server) {
  _kest_return_val_if_fail(server != NULL, NULL);
  char *copy = nullptr;
  _kest_server_lock(server);
  if (!_kest_string_copy_data(&server->address, &copy))
    copy = nullptr;
  _kest_server_unlock(server);
  return copy;
}

char *kest_server_get_id(KestServer *server) {
  _kest_return_val_if_fail(server != NULL, NULL);
  char *copy = nullptr;
  _kest_server_lock(server);
  if (!_kest_string_copy_data(&server->guid_hex, &copy))
    copy = nullptr;
  _kest_server_unlock(server);
  return copy;
}

void kest_server_set_new_connection_function(KestServer *server, KestNewConnectionFunction function, void *data,
                                             KestFreeFunction free_data_function) {
  _kest_return_if_fail(server != NULL);
  _kest_server_lock(server);
  void *old_data = server->new_connection_data;
  KestFreeFunction old_free = server->new_connection_free_data_function;
  server->new_connection_function = function;
  server->new_connection_data = data;
  server->new_connection_free_data_function = free_data_function;
  _kest_server_unlock(server);
  if (old_free != nullptr)
    old_free(old_data);
}

kest_bool_t kest_server_set_watch_functions(KestServer *server, KestAddWatchFunction add_function,
                                            KestRemoveWatchFunction remove_function,
                                            KestWatchToggledFunction toggled_function, void *data,
                                            KestFreeFunction free_data_function) {
  _kest_return_val_if_fail(server != NULL, KEST_FALSE);
  _kest_server_lock(server);
  if (server->watches == nullptr) {
    _kest_warn_check_failed("Re-entrant call to %s\n", "kest_server_set_watch_functions");
    _kest_server_unlock(server);
    return KEST_FALSE;
  }
  bool ok = change_list(server, &KestServer::watches, [&](KestWatchList *list) {
    return _kest_watch_list_set_functions(list, add_function, remove_function, toggled_function, data,
                                          free_data_function);
  });
  _kest_server_unlock(server);
  return ok;
}

kest_bool_t kest_server_set_timeout_functions(KestServer *server, KestAddTimeoutFunction add_function,
                                              KestRemoveTimeoutFunction remove_function,
                                              KestTimeoutToggledFunction toggled_function, void *data,
                                              KestFreeFunction free_data_function) {
  _kest_return_val_if_fail(server != NULL, KEST_FALSE);
  _kest_server_lock(server);
  if (server->timeouts == nullptr) {
    _kest_warn_check_failed("Re-entrant call to %s\n", "kest_server_set_timeout_functions");
    _kest_server_unlock(server);
    return KEST_FALSE;
  }
  bool ok = change_list(server, &KestServer::timeouts, [&](KestTimeoutList *list) {
    return _kest_timeout_list_set_functions(list, add_function, remove_function, toggled_function, data,
                                            free_data_function);
  });
  _kest_server_unlock(server);
  return ok;
}

kest_bool_t kest_server_set_auth_mechanisms(KestServer *server, const char **mechanisms) {
  _kest_return_val_if_fail(server != NULL, KEST_FALSE);
  char **copy = nullptr;
  if (mechanisms != nullptr) {
    copy = _kest_dup_string_array(mechanisms);
    if (copy == nullptr)
      return KEST_FALSE;
  }
  _kest_server_lock(server);
  char **old = server->auth_mechanisms;
  server->auth_mechanisms = copy;
  _kest_server_unlock(server);
  kest_free_string_array(old);
  return KEST_TRUE;
}

kest_bool_t kest_server_allocate_data_slot(int32_t *slot_p) {
  _kest_return_val_if_fail(slot_p != NULL, KEST_FALSE);
  return _kest_data_slot_allocator_alloc(&slot_allocator, &_kest_lock_server_slots, slot_p);
}

void kest_server_free_data_slot(int32_t *slot_p) {
  _kest_return_if_fail(slot_p != NULL);
  _kest_return_if_fail(*slot_p >= 0);
  _kest_data_slot_allocator_free(&slot_allocator, slot_p);
}

kest_bool_t kest_server_set_data(KestServer *server, int slot, void *data, KestFreeFunction free_data_func) {
  _kest_return_val_if_fail(server != NULL, KEST_FALSE);
  KestFreeFunction old_free = nullptr;
  void *old_data = nullptr;
  _kest_server_lock(server);
  bool ok = _kest_data_slot_list_set(&slot_allocator, &server->slot_list, slot, data, free_data_func, &old_free,
                                     &old_data);
  _kest_server_unlock(server);
  if (ok && old_free != nullptr)
    old_free(old_data);
  return ok;
}

void *kest_server_get_data(KestServer *server, int slot) {
  _kest_return_val_if_fail(server != NULL, NULL);
  _kest_server_lock(server);
  void *data = _kest_data_slot_list_get(&slot_allocator, &server->slot_list, slot);
  _kest_server_unlock(server);
  return data;
}
