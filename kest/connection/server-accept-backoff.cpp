// A socket server out of descriptors: accept fails at once for as long as
// the process has none left, so the listening watches are disabled and
// polled again after a short timeout, or as soon as the owner has closed
// a connection.  Connections already accepted are served meanwhile.
#include <errno.h>

#include "kest/connection/server.h"

namespace {

KestServerSocket *as_socket_server(KestServer *server) { return reinterpret_cast<KestServerSocket *>(server); }

void set_watches_enabled(KestServerSocket *socket_server, bool enabled) {
  for (int i = 0; i < socket_server->n_fds; ++i) {
    if (socket_server->watch[i] != nullptr)
      _kest_server_toggle_watch(&socket_server->base, socket_server->watch[i], enabled);
  }
}

// Called locked.
void resume_locked(KestServerSocket *socket_server) {
  if (!socket_server->accept_paused)
    return;
  socket_server->accept_paused = false;
  if (socket_server->accept_retry != nullptr)
    _kest_server_toggle_timeout(&socket_server->base, socket_server->accept_retry, false);
  if (!socket_server->base.disconnected)
    set_watches_enabled(socket_server, true);
}

bool accept_retry_handler(void *data) {
  auto *server = static_cast<KestServer *>(data);
  _kest_server_lock(server);
  resume_locked(as_socket_server(server));
  _kest_server_unlock(server);
  return true;
}

}  // namespace

void _kest_server_socket_accept_failed(KestServerSocket *socket_server, int errno_value) {
  if (errno_value != EMFILE && errno_value != ENFILE)
    return;
  KestServer *server = &socket_server->base;
  if (socket_server->accept_retry == nullptr) {
    KestTimeout *timeout = _kest_timeout_new(KEST_SERVER_ACCEPT_RETRY_MS, accept_retry_handler, server, nullptr);
    if (timeout == nullptr)
      return;  // the watch stays armed: accept is tried again at once
    _kest_timeout_set_enabled(timeout, false);
    if (!_kest_server_add_timeout(server, timeout)) {
      _kest_timeout_unref(timeout);
      return;
    }
    socket_server->accept_retry = timeout;
  }
  if (!socket_server->accept_paused) {
    socket_server->accept_paused = true;
    set_watches_enabled(socket_server, false);
    _kest_server_toggle_timeout(server, socket_server->accept_retry, true);
  }
  if (!socket_server->accept_pause_reported) {
    socket_server->accept_pause_reported = true;
    if (server->accept_paused_function != nullptr)
      server->accept_paused_function(server, errno_value, server->accept_paused_data);
  }
}

void _kest_server_socket_accept_succeeded(KestServerSocket *socket_server) {
  socket_server->accept_pause_reported = false;
}

void _kest_server_socket_release_accept_retry(KestServerSocket *socket_server) {
  if (socket_server->accept_retry == nullptr)
    return;
  _kest_server_remove_timeout(&socket_server->base, socket_server->accept_retry);
  _kest_timeout_unref(socket_server->accept_retry);
  socket_server->accept_retry = nullptr;
  socket_server->accept_paused = false;
}

void _kest_server_resume_accepting(KestServer *server) {
  // Every server is a socket server.
  _kest_server_lock(server);
  resume_locked(as_socket_server(server));
  _kest_server_unlock(server);
}

void _kest_server_set_accept_paused_function(KestServer *server, KestServerAcceptPausedFunction function,
                                             void *data) {
  _kest_server_lock(server);
  server->accept_paused_function = function;
  server->accept_paused_data = data;
  _kest_server_unlock(server);
}
