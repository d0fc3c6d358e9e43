// KestTransport: the base under every transport (authentication, admission,
// received messages, live-message limits).
#include "kest/transport/transport.h"

#include <string.h>

#include "kest/transport/address.h"
#include "kest/transport/auth.h"
#include "kest/foundation/counter.h"
#include "kest/platform/credentials.h"
#include "kest/foundation/diagnostics.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/scope.h"
#include "kest/message/message-loader.h"
#include "kest/message/message.h"
#include "kest/foundation/string-buffer.h"
#include "kest/loop/watch.h"

namespace {

// Called by the live-message counter when released messages took a total
// across a limit, without the connection lock.  Below the limits again,
// messages the loader already holds may be taken: nothing on the socket
// will say so, so the connection is told its dispatch status.
void live_messages_notify(KestCounter *, void *user_data) {
  KestTransport *transport = static_cast<KestTransport *>(user_data);
  KestConnection *connection = transport->connection;
  if (connection == nullptr)
    return;
  const KestTransportConnectionOps *ops = transport->connection_ops;
  ops->lock(connection);
  _kest_transport_ref(transport);
  if (transport->vtable->live_messages_changed != nullptr)
    transport->vtable->live_messages_changed(transport);
  bool below_limits = !transport->disconnected &&
                      _kest_counter_get_size_value(transport->live_messages) < transport->max_live_messages_size &&
                      _kest_counter_get_unix_fd_value(transport->live_messages) < transport->max_live_messages_unix_fds;
  _kest_transport_unref(transport);
  if (below_limits)
    ops->update_dispatch_status_and_unlock(connection);
  else
    ops->unlock(connection);
}

void arm_live_messages_counter(KestTransport *transport) {
  _kest_counter_set_notify(transport->live_messages, transport->max_live_messages_size,
                           transport->max_live_messages_unix_fds, live_messages_notify, transport);
}

// Moves the bytes that followed the last authentication line into the
// loader.  False (nothing moved) when memory ran out.
bool recover_unused_bytes(KestTransport *transport) {
  const KestString *unused;
  _kest_auth_get_unused_bytes(transport->auth, &unused);
  KestString *buffer;
  bool ok;
  if (_kest_auth_needs_decoding(transport->auth)) {
    KestString plaintext;
    if (!_kest_string_init(&plaintext))
      return false;
    if (!_kest_auth_decode_data(transport->auth, unused, &plaintext)) {
      _kest_string_free(&plaintext);
      return false;
    }
    _kest_message_loader_get_buffer(transport->loader, &buffer);
    int orig_len = _kest_string_get_length(buffer);
    ok = _kest_string_move(&plaintext, 0, buffer, orig_len);
    _kest_message_loader_return_buffer(transport->loader, buffer, _kest_string_get_length(buffer) - orig_len);
    _kest_string_free(&plaintext);
  } else {
    _kest_message_loader_get_buffer(transport->loader, &buffer);
    int orig_len = _kest_string_get_length(buffer);
    ok = _kest_string_copy(unused, 0, buffer, orig_len);
    _kest_message_loader_return_buffer(transport->loader, buffer, _kest_string_get_length(buffer) - orig_len);
  }
  if (!ok)
    return false;
  _kest_auth_delete_unused_bytes(transport->auth);
  return true;
}

// The default admission rule of a server: anonymous peers when allowed,
// the superuser, and the user this process runs as.  *oom is set when the
// answer could not be found for lack of memory.
bool allowed_by_default_rule(KestTransport *transport, const KestCredentials *identity, bool *oom) {
  *oom = false;
  if (transport->allow_anonymous)
    return true;
  if (_kest_credentials_include(identity, KEST_CREDENTIAL_UNIX_USER_ID) &&
      _kest_credentials_get_unix_uid(identity) == 0)
    return true;
  KestCredentials *ours = _kest_credentials_new_from_current_process();
  if (ours == nullptr) {
    *oom = true;
    return false;
  }
  bool same = _kest_credentials_same_user(ours, identity);
  _kest_credentials_unref(ours);
  return same;
}

}  // namespace

bool _kest_transport_init_base(KestTransport *transport, const KestTransportVTable *vtable,
                               const KestString *server_guid, const KestString *address) {
  memset(transport, 0, sizeof(*transport));
  // On failure everything made so far goes, and the record is left zeroed.
  Defer clear([&] { memset(transport, 0, sizeof(*transport)); });
  transport->loader = _kest_message_loader_new();
  if (transport->loader == nullptr)
    return false;
  Defer free_loader([&] { _kest_message_loader_unref(transport->loader); });
  transport->auth = server_guid != nullptr ? _kest_auth_server_new(server_guid) : _kest_auth_client_new();
  if (transport->auth == nullptr)
    return false;
  Defer free_auth([&] { _kest_auth_unref(transport->auth); });
  transport->live_messages = _kest_counter_new();
  if (transport->live_messages == nullptr)
    return false;
  Defer free_live_messages([&] { _kest_counter_unref(transport->live_messages); });
  transport->credentials = _kest_credentials_new();
  if (transport->credentials == nullptr)
    return false;
  Defer free_credentials([&] { _kest_credentials_unref(transport->credentials); });
  if (server_guid == nullptr && address != nullptr && !_kest_string_copy_data(address, &transport->address))
    return false;

  transport->refcount = 1;
  transport->vtable = vtable;
  transport->is_server = server_guid != nullptr;
  transport->send_credentials_pending = !transport->is_server;
  transport->receive_credentials_pending = transport->is_server;
  transport->max_live_messages_size = KEST_TRANSPORT_DEFAULT_MAX_LIVE_MESSAGES_SIZE;
  transport->max_live_messages_unix_fds = KEST_TRANSPORT_DEFAULT_MAX_LIVE_MESSAGES_UNIX_FDS;
  arm_live_messages_counter(transport);
  free_credentials.dismiss();
  free_live_messages.dismiss();
  free_auth.dismiss();
  free_loader.dismiss();
  clear.dismiss();
  return true;
}

void _kest_transport_finalize_base(KestTransport *transport) {
  // Not through _kest_transport_disconnect: its reference would bring the
  // count back to zero and finalize a second time.
  if (!transport->disconnected) {
    transport->vtable->disconnect(transport);
    transport->disconnected = true;
  }
  if (transport->free_unix_user_data != nullptr)
    transport->free_unix_user_data(transport->unix_user_data);
  if (transport->free_windows_user_data != nullptr)
    transport->free_windows_user_data(transport->windows_user_data);
  _kest_message_loader_unref(transport->loader);
  _kest_auth_unref(transport->auth);
  _kest_counter_set_notify(transport->live_messages, 0, 0, nullptr, nullptr);
  _kest_counter_unref(transport->live_messages);
  kest_free(transport->address);
  kest_free(transport->expected_guid);
  _kest_credentials_unref(transport->credentials);
}

KestTransport *_kest_transport_ref(KestTransport *transport) {
  transport->refcount += 1;
  return transport;
}

void _kest_transport_unref(KestTransport *transport) {
  transport->refcount -= 1;
  if (transport->refcount == 0)
    transport->vtable->finalize(transport);
}

void _kest_transport_disconnect(KestTransport *transport) {
  if (transport->disconnected)
    return;
  _kest_transport_ref(transport);
  transport->vtable->disconnect(transport);
  transport->disconnected = true;
  _kest_transport_unref(transport);
}

bool _kest_transport_decide_authenticated(KestTransport *transport) {
  if (transport->disconnected)
    return false;

  // The user check may drop the last reference anybody else holds on the
  // connection.
  const KestTransportConnectionOps *ops = transport->connection_ops;
  KestConnection *connection = transport->connection;
  if (connection != nullptr)
    ops->ref_unlocked(connection);

  bool maybe_authenticated = !(transport->send_credentials_pending || transport->receive_credentials_pending) &&
                             _kest_auth_do_work(transport->auth) == KEST_AUTH_STATE_AUTHENTICATED;

  if (maybe_authenticated && !transport->is_server) {
    const char *server_guid = _kest_auth_get_guid_from_server(transport->auth);
    if (transport->expected_guid != nullptr &&
        (server_guid == nullptr || strcmp(transport->expected_guid, server_guid) != 0)) {
      _kest_transport_disconnect(transport);
      maybe_authenticated = false;
    }
  }

  if (maybe_authenticated && transport->is_server) {
    const KestCredentials *identity = _kest_auth_get_identity(transport->auth);
    if (transport->unix_user_function != nullptr &&
        _kest_credentials_include(identity, KEST_CREDENTIAL_UNIX_USER_ID)) {
      KestAllowUnixUserFunction function = transport->unix_user_function;
      void *data = transport->unix_user_data;
      unsigned long uid = _kest_credentials_get_unix_uid(identity);
      if (connection != nullptr)
        ops->unlock(connection);
      bool allow = function(connection, uid, data);
      if (connection != nullptr)
        ops->lock(connection);
      if (!allow) {
        _kest_transport_disconnect(transport);
        maybe_authenticated = false;
      } else if (transport->disconnected) {
        // Closed by somebody else while the check ran unlocked.
        maybe_authenticated = false;
      }
    } else {
      bool oom;
      if (!allowed_by_default_rule(transport, identity, &oom)) {
        if (!oom)
          _kest_transport_disconnect(transport);
        maybe_authenticated = false;
      }
    }
  }

  transport->authenticated = maybe_authenticated;
  if (connection != nullptr)
    ops->unref_unlocked(connection);
  return maybe_authenticated;
}

bool _kest_transport_get_is_anonymous(KestTransport *transport) {
  if (!transport->authenticated)
    return true;
  return _kest_credentials_are_anonymous(_kest_auth_get_identity(transport->auth));
}

bool _kest_transport_can_pass_unix_fd(KestTransport *transport) {
  return _kest_auth_get_unix_fd_negotiated(transport->auth);
}

const char *_kest_transport_get_address(KestTransport *transport) { return transport->address; }

const char *_kest_transport_get_server_id(KestTransport *transport) {
  if (transport->is_server)
    return nullptr;
  if (transport->authenticated)
    return _kest_auth_get_guid_from_server(transport->auth);
  return transport->expected_guid;
}

bool _kest_transport_handle_watch(KestTransport *transport, KestWatch *watch, unsigned int condition) {
  if (transport->disconnected)
    return true;
  if (watch->fd < 0) {
    _kest_warn_check_failed("Tried to handle an invalidated watch; this watch should have been removed\n");
    return true;
  }
  _kest_watch_sanitize_condition(watch, &condition);
  _kest_transport_ref(transport);
  _kest_watch_ref(watch);
  bool retval = transport->vtable->handle_watch(transport, watch, condition);
  _kest_watch_unref(watch);
  _kest_transport_unref(transport);
  return retval;
}

bool _kest_transport_set_connection(KestTransport *transport, KestConnection *connection,
                                    const KestTransportConnectionOps *ops) {
  transport->connection = connection;
  transport->connection_ops = ops;
  _kest_transport_ref(transport);
  bool ok = transport->vtable->connection_set(transport);
  if (!ok) {
    transport->connection = nullptr;
    transport->connection_ops = nullptr;
  }
  _kest_transport_unref(transport);
  return ok;
}

bool _kest_transport_get_socket_fd(KestTransport *transport, int *fd_p) {
  if (transport->disconnected || transport->vtable->get_socket_fd == nullptr)
    return false;
  _kest_transport_ref(transport);
  bool ok = transport->vtable->get_socket_fd(transport, fd_p);
  _kest_transport_unref(transport);
  return ok;
}

void _kest_transport_do_iteration(KestTransport *transport, unsigned int flags, int timeout_milliseconds) {
  if ((flags & (KEST_ITERATION_DO_WRITING | KEST_ITERATION_DO_READING)) == 0)
    return;
  if (transport->disconnected)
    return;
  _kest_transport_ref(transport);
  transport->vtable->do_iteration(transport, flags, timeout_milliseconds);
  _kest_transport_unref(transport);
}

namespace {

bool over_live_limits(KestTransport *transport) {
  return _kest_counter_get_size_value(transport->live_messages) >= transport->max_live_messages_size ||
         _kest_counter_get_unix_fd_value(transport->live_messages) >= transport->max_live_messages_unix_fds;
}

// Until authentication is decided and the bytes that followed it are the
// loader's, the loader is not asked.  False, with *status set, while that
// is so.
[[gnu::noinline]] bool make_loader_ready(KestTransport *transport, KestDispatchStatus *status) {
  if (!_kest_transport_get_is_authenticated(transport)) {
    if (_kest_auth_do_work(transport->auth) == KEST_AUTH_STATE_WAITING_FOR_MEMORY) {
      *status = KEST_DISPATCH_NEED_MEMORY;
      return false;
    }
    if (!_kest_transport_get_is_authenticated(transport)) {
      *status = KEST_DISPATCH_COMPLETE;
      return false;
    }
  }
  if (!transport->unused_bytes_recovered) {
    if (!recover_unused_bytes(transport)) {
      *status = KEST_DISPATCH_NEED_MEMORY;
      return false;
    }
    transport->unused_bytes_recovered = true;
  }
  return true;
}

}  // namespace

KestDispatchStatus _kest_transport_get_dispatch_status(KestTransport *transport) {
  if (over_live_limits(transport))
    return KEST_DISPATCH_COMPLETE;

  if (!transport->authenticated || !transport->unused_bytes_recovered) {
    KestDispatchStatus status;
    if (!make_loader_ready(transport, &status))
      return status;
  }

  // The loader cuts every complete message out of its buffer at once:
  // while one of them waits, there is nothing more to cut.
  if (_kest_message_loader_peek_message(transport->loader) != nullptr)
    return KEST_DISPATCH_DATA_REMAINS;
  if (!_kest_message_loader_queue_messages(transport->loader))
    return KEST_DISPATCH_NEED_MEMORY;
  if (_kest_message_loader_peek_message(transport->loader) != nullptr)
    return KEST_DISPATCH_DATA_REMAINS;
  return KEST_DISPATCH_COMPLETE;
}

namespace {

// Hands the loader's messages to the connection while the status says
// data remains and the live-message limits allow; returns the status
// after the last one.
[[gnu::noinline]] KestDispatchStatus hand_over_messages(KestTransport *transport, bool loader_asked) {
  const KestTransportConnectionOps *ops = transport->connection_ops;
  KestDispatchStatus status = KEST_DISPATCH_DATA_REMAINS;
  while (status == KEST_DISPATCH_DATA_REMAINS) {
    KestList *link = _kest_message_loader_pop_message_link(transport->loader);
    KestMessage *message = static_cast<KestMessage *>(link->data);
    if (!_kest_message_add_counter(message, transport->live_messages)) {
      _kest_message_loader_putback_message_link(transport->loader, link);
      status = KEST_DISPATCH_NEED_MEMORY;
      break;
    }
    // The counter's own notification would take the connection lock,
    // which is held already.
    if (transport->vtable->live_messages_changed != nullptr)
      transport->vtable->live_messages_changed(transport);
    ops->queue_received_message_link(transport->connection, link);

    if (over_live_limits(transport)) {
      status = KEST_DISPATCH_COMPLETE;
    } else if (_kest_message_loader_peek_message(transport->loader) != nullptr) {
      status = KEST_DISPATCH_DATA_REMAINS;
    } else if (loader_asked) {
      status = KEST_DISPATCH_COMPLETE;
    } else {
      loader_asked = true;
      status = _kest_transport_get_dispatch_status(transport);
    }
  }
  return status;
}

}  // namespace

KestDispatchStatus _kest_transport_queue_messages_get_status(KestTransport *transport) {
  // The full status asks the loader to cut messages when none waits; it
  // cuts every complete one at once, so once asked it need not be asked
  // again while its messages are handed over.
  bool loader_asked = _kest_message_loader_peek_message(transport->loader) == nullptr;
  KestDispatchStatus status = _kest_transport_get_dispatch_status(transport);
  if (status == KEST_DISPATCH_DATA_REMAINS)
    status = hand_over_messages(transport, loader_asked);
  if (_kest_message_loader_get_is_corrupted(transport->loader))
    _kest_transport_disconnect(transport);
  return status;
}

void _kest_transport_set_max_message_size(KestTransport *transport, long size) {
  _kest_message_loader_set_max_message_size(transport->loader, size);
}

long _kest_transport_get_max_message_size(KestTransport *transport) {
  return _kest_message_loader_get_max_message_size(transport->loader);
}

void _kest_transport_set_max_message_unix_fds(KestTransport *transport, long n) {
  _kest_message_loader_set_max_message_unix_fds(transport->loader, n);
}

long _kest_transport_get_max_message_unix_fds(KestTransport *transport) {
  return _kest_message_loader_get_max_message_unix_fds(transport->loader);
}

void _kest_transport_set_max_received_size(KestTransport *transport, long size) {
  transport->max_live_messages_size = size;
  arm_live_messages_counter(transport);
}

long _kest_transport_get_max_received_size(KestTransport *transport) { return transport->max_live_messages_size; }

void _kest_transport_set_max_received_unix_fds(KestTransport *transport, long n) {
  transport->max_live_messages_unix_fds = n;
  arm_live_messages_counter(transport);
}

long _kest_transport_get_max_received_unix_fds(KestTransport *transport) {
  return transport->max_live_messages_unix_fds;
}

bool _kest_transport_get_unix_user(KestTransport *transport, unsigned long *uid) {
  *uid = 2147483647;
  if (!transport->authenticated)
    return false;
  const KestCredentials *identity = _kest_auth_get_identity(transport->auth);
  if (!_kest_credentials_include(identity, KEST_CREDENTIAL_UNIX_USER_ID))
    return false;
  *uid = _kest_credentials_get_unix_uid(identity);
  return true;
}

bool _kest_transport_get_unix_process_id(KestTransport *transport, unsigned long *pid) {
  *pid = KEST_PID_UNSET;
  if (!transport->authenticated)
    return false;
  const KestCredentials *identity = _kest_auth_get_identity(transport->auth);
  if (!_kest_credentials_include(identity, KEST_CREDENTIAL_UNIX_PROCESS_ID))
    return false;
  *pid = _kest_credentials_get_pid(identity);
  return true;
}

bool _kest_transport_get_adt_audit_session_data(KestTransport *transport, void **data, int *data_size) {
  *data = nullptr;
  *data_size = 0;
  if (!transport->authenticated)
    return false;
  const KestCredentials *identity = _kest_auth_get_identity(transport->auth);
  if (!_kest_credentials_include(identity, KEST_CREDENTIAL_ADT_AUDIT_DATA_ID))
    return false;
  *data = const_cast<void *>(_kest_credentials_get_adt_audit_data(identity));
  *data_size = _kest_credentials_get_adt_audit_data_size(identity);
  return true;
}

bool _kest_transport_get_windows_user(KestTransport *transport, char **windows_sid_p) {
  (void)transport;
  *windows_sid_p = nullptr;
  return false;
}

void _kest_transport_set_unix_user_function(KestTransport *transport, KestAllowUnixUserFunction function,
                                            void *data, KestFreeFunction free_data_function, void **old_data,
                                            KestFreeFunction *old_free_data_function) {
  *old_data = transport->unix_user_data;
  *old_free_data_function = transport->free_unix_user_data;
  transport->unix_user_function = function;
  transport->unix_user_data = data;
  transport->free_unix_user_data = free_data_function;
}

void _kest_transport_set_windows_user_function(KestTransport *transport, KestAllowWindowsUserFunction function,
                                               void *data, KestFreeFunction free_data_function, void **old_data,
                                               KestFreeFunction *old_free_data_function) {
  *old_data = transport->windows_user_data;
  *old_free_data_function = transport->free_windows_user_data;
  transport->windows_user_function = function;
  transport->windows_user_data = data;
  transport->free_windows_user_data = free_data_function;
}

bool _kest_transport_set_auth_mechanisms(KestTransport *transport, const char **mechanisms) {
  return _kest_auth_set_mechanisms(transport->auth, mechanisms);
}

void _kest_transport_set_allow_anonymous(KestTransport *transport, bool value) {
  transport->allow_anonymous = value;
}
