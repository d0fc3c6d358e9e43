// The socket server: listening descriptors with one watch each, accepting
// peers into new connections, and the listeners for "tcp", "nonce-tcp",
// "unix" and "systemd" address entries.
#include <errno.h>

#include <cstring>

#include "kest/foundation/scope.h"
#include "kest/transport/address.h"
#include "kest/connection/connection.h"
#include "kest/foundation/diagnostics.h"
#include "kest/platform/fd-io.h"
#include "kest/platform/file-io.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "kest/platform/nonce.h"
#include "kest/platform/paths.h"
#include "kest/platform/random.h"
#include "kest/connection/server.h"
#include "kest/platform/socket-listen.h"
#include "kest/transport/socket-transport.h"
#include "kest/platform/sockets.h"
#include "kest/transport/transport.h"

namespace {

// Characters of the random part of a socket name made in a "tmpdir".
constexpr int TMPDIR_NAME_RANDOM_CHARS = 10;

void set_oom(KestError *error) { kest_set_error(error, KEST_ERROR_NO_MEMORY, "%s", _kest_no_memory_message); }

// Closes the sockets only. The array itself stays with the caller, which frees it separately.
void close_fds(const int *fds, int n_fds) {
  for (int i = 0; i < n_fds; ++i)
    _kest_close_socket(fds[i], nullptr);
}

// Null is accepted because only "nonce-tcp" servers have a nonce file. The file is deleted first,
// while the structure that names it still exists, and then the structure is freed.
void delete_noncefile(KestNonceFile *noncefile) {
  if (noncefile == nullptr)
    return;
  _kest_noncefile_delete(noncefile, nullptr);
  kest_free(noncefile);
}

// This cast relies on the base being the first member of KestServerSocket. socket_handle_watch
// relies on it too: it is registered with the KestServerSocket pointer as data and reads it back
// as a KestServer.
KestServerSocket *as_socket_server(KestServer *server) { return reinterpret_cast<KestServerSocket *>(server); }

// Drops the creator's reference. Invalidating comes first because somebody else may still hold a
// reference, and the watch must not go on naming a descriptor that is about to be closed.
void release_watch(KestWatch *watch) {
  _kest_watch_invalidate(watch);
  _kest_watch_unref(watch);
}

// Frees what the server owns in memory, plus the nonce file. Descriptors are not closed here and
// the socket's file is not removed here: both are done in socket_disconnect. The retry timeout is
// released before the base is finalized because releasing it still takes it off the base.
void socket_finalize(KestServer *server) {
  KestServerSocket *socket_server = as_socket_server(server);
  _kest_server_socket_release_accept_retry(socket_server);
  _kest_server_finalize_base(server);
  for (int i = 0; i < socket_server->n_fds; ++i) {
    if (socket_server->watch[i] != nullptr) {
      release_watch(socket_server->watch[i]);
      socket_server->watch[i] = nullptr;
    }
  }
  kest_free(socket_server->fds);
  kest_free(socket_server->watch);
  kest_free(socket_server->socket_name);
  delete_noncefile(socket_server->noncefile);
  kest_free(socket_server);
}

// Stops listening but leaves the structure and its arrays usable. The retry timeout goes first,
// which also clears the paused state, so that a later resume finds nothing to re-enable while the
// watches are being taken away.
void socket_disconnect(KestServer *server) {
  KestServerSocket *socket_server = as_socket_server(server);
  _kest_server_socket_release_accept_retry(socket_server);
  for (int i = 0; i < socket_server->n_fds; ++i) {
    if (socket_server->watch[i] != nullptr) {
      // The base must forget the watch before our reference goes. Clearing the slot afterwards
      // keeps socket_finalize from releasing the same watch a second time.
      _kest_server_remove_watch(server, socket_server->watch[i]);
      release_watch(socket_server->watch[i]);
      socket_server->watch[i] = nullptr;
    }
    if (socket_server->fds[i] >= 0) {
      _kest_close_socket(socket_server->fds[i], nullptr);
      // Marks the slot as closed, so that a second disconnect cannot close an unrelated descriptor
      // that has since been given the same number.
      socket_server->fds[i] = -1;
    }
  }
  // The name is set only for a socket whose file this server made, through "path" or "tmpdir". It
  // stays null for TCP, abstract and systemd sockets, so their disconnect deletes no file.
  if (socket_server->socket_name != nullptr) {
    KestString name;
    _kest_string_init_const(&name, socket_server->socket_name);
    _kest_delete_file(&name, nullptr);
  }
}

const KestServerVTable socket_vtable = {socket_finalize, socket_disconnect};

// Wraps an accepted socket in a transport and a connection and hands it to
// the new-connection function; with `nonce`, the transport first checks
// the peer's nonce.  Called locked; unlocks.  False when memory ran out
// (the socket is closed then).
bool handle_new_client_fd_and_unlock(KestServer *server, int client_fd, const KestNonceCheck *nonce) {
  // Until the transport exists the descriptor is ours to close. Afterwards it belongs to the
  // transport, which is why the later failure paths only drop the transport and do not close
  // client_fd themselves.
  KestTransport *transport = _kest_transport_new_for_socket(client_fd, &server->guid_hex, nullptr);
  if (transport == nullptr) {
    _kest_close_socket(client_fd, nullptr);
    _kest_server_unlock(server);
    return false;
  }
  if (nonce != nullptr)
    _kest_transport_socket_expect_nonce(transport, nonce);
  if (!_kest_transport_set_auth_mechanisms(transport, const_cast<const char **>(server->auth_mechanisms))) {
    _kest_transport_unref(transport);
    _kest_server_unlock(server);
    return false;
  }
  KestConnection *connection = _kest_connection_new_for_transport(transport);
  // Our reference is dropped whether or not the connection was made. A connection that was made
  // keeps the transport alive; otherwise this releases the transport and its socket.
  _kest_transport_unref(transport);
  if (connection == nullptr) {
    _kest_server_unlock(server);
    return false;
  }

  // The function runs unlocked, so it may call back into the server or drop the owner's last
  // reference. This extra reference keeps the server valid until the call returns. Function and
  // data are copied under the lock so that they form a matching pair even if another thread
  // replaces them.
  _kest_server_ref_unlocked(server);
  KestNewConnectionFunction function = server->new_connection_function;
  void *data = server->new_connection_data;
  _kest_server_unlock(server);

  if (function != nullptr)
    function(server, connection, data);
  kest_server_unref(server);

  // Nobody kept it: close it now rather than leave an orphan that only
  // authentication would ever look at again.
  _kest_connection_lock(connection);
  // This has to come while our own reference is still held, since that is the one reference being
  // tested for. With no new-connection function set nobody can have kept the connection, so it is
  // closed here.
  _kest_connection_close_if_only_one_ref(connection);
  kest_connection_unref(connection);
  return true;
}

// Accepts at most one peer for each call; others waiting in the backlog leave the descriptor
// readable and bring the handler back. It returns false only when memory ran out while the new
// connection was being set up. All other failures return true.
bool socket_handle_watch(KestWatch *watch, unsigned int condition, void *data) {
  auto *server = static_cast<KestServer *>(data);
  KestServerSocket *socket_server = as_socket_server(server);

  _kest_server_lock(server);
  if ((condition & KEST_WATCH_READABLE) == 0) {
    // Errors and hang-ups of a listening socket are of no interest.
    _kest_server_unlock(server);
    return true;
  }
  int listen_fd = kest_watch_get_unix_fd(watch);
  if (listen_fd < 0) {
    _kest_server_unlock(server);
    return true;
  }
  // The nonce is read by the new connection itself, as it arrives, so that
  // a peer that never sends it holds up nobody.  Without a readable nonce
  // nobody could be let in: the connection is left waiting in the backlog.
  KestNonceCheck nonce;
  // Remembered in a local because the lock is already dropped when the nonce is cleared at the
  // end, and because `nonce` is only initialized when this is true.
  bool with_nonce = socket_server->noncefile != nullptr;
  if (with_nonce && !_kest_nonce_check_init(&nonce, socket_server->noncefile, nullptr)) {
    _kest_server_unlock(server);
    return true;
  }
  int client_fd = _kest_accept(listen_fd);
  // errno is read before another call can overwrite it. Only running out of descriptors pauses the
  // watches; other accept errors are dropped and the watch stays enabled.
  if (client_fd < 0)
    _kest_server_socket_accept_failed(socket_server, errno);
  else
    _kest_server_socket_accept_succeeded(socket_server);
  // A socket left in blocking mode could stall the whole loop on one slow peer, so the peer is
  // dropped instead. Setting client_fd to -1 sends this case down the same exit as a failed
  // accept.
  if (client_fd >= 0 && !_kest_set_fd_nonblocking(client_fd, nullptr)) {
    _kest_close_socket(client_fd, nullptr);
    client_fd = -1;
  }
  if (client_fd < 0) {
    if (with_nonce)
      _kest_nonce_check_clear(&nonce);
    _kest_server_unlock(server);
    return true;
  }
  // The lock is released inside this call on every path, so no unlock may follow it.
  bool handled = handle_new_client_fd_and_unlock(server, client_fd, with_nonce ? &nonce : nullptr);
  if (with_nonce)
    _kest_nonce_check_clear(&nonce);
  return handled;
}

// Appends "key=" and the escaped value.
bool append_escaped_pair(KestString *address, const char *key, const char *value) {
  // The key is appended as it stands, so it must bring its own "=" and any leading comma, as
  // ",noncefile=" does. Only the value is escaped. On failure the address may already hold the key
  // without its value, so callers must discard it.
  KestString unescaped;
  _kest_string_init_const(&unescaped, value);
  return _kest_string_append(address, key) && _kest_address_append_escaped(address, &unescaped);
}

}  // namespace

// On success the server takes over the descriptors and the nonce file, but not the `fds` array,
// which is copied. On null the caller still owns everything it passed in and must close and delete
// it.
KestServer *_kest_server_new_for_socket(int *fds, int n_fds, const KestString *address, KestNonceFile *noncefile) {
  Owned<KestServerSocket> owned(static_cast<KestServerSocket *>(kest_malloc0(sizeof(KestServerSocket))));
  KestServerSocket *socket_server = owned.get();
  if (socket_server == nullptr)
    return nullptr;
  Owned<int> owned_fds(static_cast<int *>(kest_malloc(sizeof(int) * static_cast<size_t>(n_fds))));
  // Zeroed so that the cleanup below can tell watches already made from slots not yet reached.
  Owned<KestWatch *> owned_watches(
      static_cast<KestWatch **>(kest_malloc0(sizeof(KestWatch *) * static_cast<size_t>(n_fds))));
  if (!owned_fds || !owned_watches)
    return nullptr;
  socket_server->fds = owned_fds.get();
  socket_server->watch = owned_watches.get();
  // Declared after the owning pointers, so it runs before them on an early return, while the
  // arrays and the structure it reads still exist.
  Defer release_watches([&] {
    for (int i = 0; i < n_fds; ++i) {
      if (socket_server->watch[i] != nullptr)
        release_watch(socket_server->watch[i]);
    }
  });

  for (int i = 0; i < n_fds; ++i) {
    socket_server->fds[i] = fds[i];
    socket_server->watch[i] =
        _kest_watch_new(fds[i], KEST_WATCH_READABLE, true, socket_handle_watch, socket_server, nullptr);
    if (socket_server->watch[i] == nullptr)
      return nullptr;
  }
  socket_server->n_fds = n_fds;

  if (!_kest_server_init_base(&socket_server->base, &socket_vtable, address))
    return nullptr;

  _kest_server_lock(&socket_server->base);
  for (int i = 0; i < n_fds; ++i) {
    if (!_kest_server_add_watch(&socket_server->base, socket_server->watch[i])) {
      // Undoes only what was added. With three descriptors and a failure at i = 2, watches 0 and 1
      // are removed from the base here, and then release_watches drops all three on return.
      for (int j = 0; j < i; ++j)
        _kest_server_remove_watch(&socket_server->base, socket_server->watch[j]);
      _kest_server_unlock(&socket_server->base);
      _kest_server_finalize_base(&socket_server->base);
      return nullptr;
    }
  }
  _kest_server_unlock(&socket_server->base);

  // Taken over only after the last step that can fail, so that a null return never leaves the
  // nonce file with two owners. The dismiss and the takes then hand the rest to the server.
  socket_server->noncefile = noncefile;
  release_watches.dismiss();
  owned_watches.take();
  owned_fds.take();
  return &owned.take()->base;
}

KestServer *_kest_server_new_for_tcp_socket(const char *host, const char *bind, const char *port,
                                            const char *family, KestError *error, bool use_nonce) {
  if (host == nullptr)
    host = "localhost";
  if (port == nullptr)
    port = "0";
  // Must follow the default for host. With both null the server binds to "localhost"; "*" becomes
  // null for the listen function, while the address still names host for clients.
  if (bind == nullptr)
    bind = host;
  else if (strcmp(bind, "*") == 0)
    bind = nullptr;

  KestString address;
  KestString port_str;
  if (!_kest_string_init(&address)) {
    set_oom(error);
    return nullptr;
  }
  Defer free_address([&] { _kest_string_free(&address); });
  if (!_kest_string_init(&port_str)) {
    set_oom(error);
    return nullptr;
  }
  Defer free_port_str([&] { _kest_string_free(&port_str); });

  KestNonceFile *noncefile = nullptr;
  int *listen_fds = nullptr;
  // One name can give several listening sockets. port_str receives the port really bound, which
  // matters when "0" let the system choose, so the address can only be built after this call.
  int nlisten_fds = _kest_listen_tcp_socket(bind, port, family, &port_str, &listen_fds, error);
  Owned<int> owned_fds(listen_fds);
  if (nlisten_fds <= 0)
    return nullptr;
  // Until the server has them, the sockets and the nonce file are ours.
  Defer close_sockets([&] {
    close_fds(listen_fds, nlisten_fds);
    delete_noncefile(noncefile);
  });

  // For example, with no host or family given and port 40001 bound, this yields
  // "tcp:host=localhost,port=40001".
  if (!_kest_string_append(&address, use_nonce ? "nonce-tcp:" : "tcp:") ||
      !append_escaped_pair(&address, "host=", host) || !_kest_string_append(&address, ",port=") ||
      !_kest_string_copy(&port_str, 0, &address, _kest_string_get_length(&address)) ||
      (family != nullptr &&
       (!_kest_string_append(&address, ",family=") || !_kest_string_append(&address, family)))) {
    set_oom(error);
    return nullptr;
  }

  if (use_nonce) {
    noncefile = static_cast<KestNonceFile *>(kest_malloc0(sizeof(KestNonceFile)));
    if (noncefile == nullptr) {
      set_oom(error);
      return nullptr;
    }
    if (!_kest_noncefile_create(noncefile, error)) {
      // No file was made, so only the structure is freed. The reset to null matters: close_sockets
      // sees this variable by reference and would otherwise delete and free it again.
      kest_free(noncefile);
      noncefile = nullptr;
      return nullptr;
    }
    if (!append_escaped_pair(&address, ",noncefile=",
                             _kest_string_get_const_data(_kest_noncefile_get_path(noncefile)))) {
      set_oom(error);
      return nullptr;
    }
  }

  KestServer *server = _kest_server_new_for_socket(listen_fds, nlisten_fds, &address, noncefile);
  if (server == nullptr) {
    set_oom(error);
    return nullptr;
  }
  // The server now owns the sockets and the nonce file. The array of descriptors is still freed on
  // return, as the server has its own copy.
  close_sockets.dismiss();
  return server;
}

KestServer *_kest_server_new_for_domain_socket(const char *path, bool abstract, KestError *error) {
  KestString address;
  if (!_kest_string_init(&address)) {
    set_oom(error);
    return nullptr;
  }
  Defer free_address([&] { _kest_string_free(&address); });
  if (!_kest_string_append(&address, "unix:") || !append_escaped_pair(&address, abstract ? "abstract=" : "path=", path)) {
    set_oom(error);
    return nullptr;
  }
  // Copied before listening, so that running out of memory here leaves no socket file behind. It
  // stays empty for an abstract name, and later serves as the test for whether there is a file to
  // remove.
  Owned<char> path_copy;
  if (!abstract) {
    path_copy.reset(_kest_strdup(path));
    if (!path_copy) {
      set_oom(error);
      return nullptr;
    }
  }

  int listen_fd = _kest_listen_unix_socket(path, abstract, error);
  if (listen_fd < 0)
    return nullptr;

  KestServer *server = _kest_server_new_for_socket(&listen_fd, 1, &address, nullptr);
  if (server == nullptr) {
    set_oom(error);
    _kest_close_socket(listen_fd, nullptr);
    // Listening created the file and there is no server whose disconnect would delete it, so it is
    // removed here.
    if (path_copy) {
      KestString name;
      _kest_string_init_const(&name, path_copy.get());
      _kest_delete_file(&name, nullptr);
    }
    return nullptr;
  }
  if (path_copy)
    _kest_server_socket_own_filename(server, path_copy.take());
  return server;
}

// Takes ownership of `filename`, which must come from the Kest allocator, and frees any earlier
// name. The file is deleted when the server disconnects.
void _kest_server_socket_own_filename(KestServer *server, char *filename) {
  KestServerSocket *socket_server = as_socket_server(server);
  kest_free(socket_server->socket_name);
  socket_server->socket_name = filename;
}

// Handles "tcp" and "nonce-tcp" only. For other methods it leaves `error` untouched and returns
// NOT_HANDLED, so the caller can offer the entry to another listener. Missing host, bind and port
// values get their defaults in _kest_server_new_for_tcp_socket.
KestServerListenResult _kest_server_listen_socket(KestAddressEntry *entry, KestServer **server_p, KestError *error) {
  *server_p = nullptr;
  const char *method = kest_address_entry_get_method(entry);
  bool tcp = strcmp(method, "tcp") == 0;
  bool nonce_tcp = strcmp(method, "nonce-tcp") == 0;
  if (!tcp && !nonce_tcp)
    return KEST_SERVER_LISTEN_NOT_HANDLED;

  *server_p = _kest_server_new_for_tcp_socket(
      kest_address_entry_get_value(entry, "host"), kest_address_entry_get_value(entry, "bind"),
      kest_address_entry_get_value(entry, "port"), kest_address_entry_get_value(entry, "family"), error, nonce_tcp);
  return *server_p != nullptr ? KEST_SERVER_LISTEN_OK : KEST_SERVER_LISTEN_DID_NOT_CONNECT;
}

namespace {

// The socket path for a "tmpdir" entry: the directory, "/", "kest-" and
// random letters and digits.
bool make_tmpdir_path(const char *tmpdir, KestString *full_path) {
  // For "/tmp" the result is "/tmp/kest-" followed by ten random characters. full_path must
  // already be initialized, and may be partly filled when this returns false.
  KestString name;
  if (!_kest_string_init(&name))
    return false;
  KestString dir;
  _kest_string_init_const(&dir, tmpdir);
  bool ok = _kest_string_append(&name, "kest-") && _kest_generate_random_ascii(&name, TMPDIR_NAME_RANDOM_CHARS) &&
            _kest_string_copy(&dir, 0, full_path, 0) && _kest_concat_dir_and_file(full_path, &name);
  _kest_string_free(&name);
  return ok;
}

KestServerListenResult listen_systemd(KestServer **server_p, KestError *error) {
  int *fds = nullptr;
  int n_fds = _kest_listen_systemd_sockets(&fds, error);
  if (n_fds < 0)
    return KEST_SERVER_LISTEN_DID_NOT_CONNECT;

  KestString address;
  if (!_kest_string_init(&address)) {
    set_oom(error);
    close_fds(fds, n_fds);
    kest_free(fds);
    return KEST_SERVER_LISTEN_DID_NOT_CONNECT;
  }
  bool ok = true;
  for (int i = 0; ok && i < n_fds; ++i) {
    // One server covers all the sockets passed in, so its address lists each of them, separated by
    // ";": two sockets give "first;second".
    if (i > 0 && !_kest_string_append(&address, ";")) {
      set_oom(error);
      ok = false;
    } else if (!_kest_append_address_from_socket(fds[i], &address, error)) {
      ok = false;
    }
  }
  if (ok) {
    *server_p = _kest_server_new_for_socket(fds, n_fds, &address, nullptr);
    if (*server_p == nullptr) {
      set_oom(error);
      ok = false;
    }
  }
  // A failed _kest_server_new_for_socket leaves the descriptors with us, so this one close serves
  // every failure in the block above. The array is freed in either case.
  if (!ok)
    close_fds(fds, n_fds);
  _kest_string_free(&address);
  kest_free(fds);
  return ok ? KEST_SERVER_LISTEN_OK : KEST_SERVER_LISTEN_DID_NOT_CONNECT;
}

}  // namespace

KestServerListenResult _kest_server_listen_platform_specific(KestAddressEntry *entry, KestServer **server_p,
                                                             KestError *error) {
  *server_p = nullptr;
  const char *method = kest_address_entry_get_method(entry);

  if (strcmp(method, "systemd") == 0)
    return listen_systemd(server_p, error);
  if (strcmp(method, "unix") != 0)
    return KEST_SERVER_LISTEN_NOT_HANDLED;

  const char *path = kest_address_entry_get_value(entry, "path");
  const char *tmpdir = kest_address_entry_get_value(entry, "tmpdir");
  const char *abstract = kest_address_entry_get_value(entry, "abstract");
  // Each test counts as 0 or 1, so giving both "path" and "abstract" makes 2 and is refused below.
  // Past these checks exactly one of the three is set.
  int given = (path != nullptr) + (tmpdir != nullptr) + (abstract != nullptr);
  if (given == 0) {
    _kest_set_bad_address(error, "unix", "path or tmpdir or abstract", nullptr);
    return KEST_SERVER_LISTEN_BAD_ADDRESS;
  }
  if (given > 1) {
    kest_set_error(error, KEST_ERROR_BAD_ADDRESS,
                   "cannot specify two of \"path\" and \"tmpdir\" and \"abstract\" at the same time");
    return KEST_SERVER_LISTEN_BAD_ADDRESS;
  }

  if (tmpdir != nullptr) {
    KestString full_path;
    if (!_kest_string_init(&full_path)) {
      set_oom(error);
      return KEST_SERVER_LISTEN_DID_NOT_CONNECT;
    }
    if (!make_tmpdir_path(tmpdir, &full_path)) {
      _kest_string_free(&full_path);
      set_oom(error);
      return KEST_SERVER_LISTEN_DID_NOT_CONNECT;
    }
    *server_p = _kest_server_new_for_domain_socket(_kest_string_get_const_data(&full_path), false, error);
    // Can be freed at once, even on success: the server keeps its own copy of the path for
    // deleting the file later.
    _kest_string_free(&full_path);
  } else if (path != nullptr) {
    *server_p = _kest_server_new_for_domain_socket(path, false, error);
  } else {
    *server_p = _kest_server_new_for_domain_socket(abstract, true, error);
  }
  return *server_p != nullptr ? KEST_SERVER_LISTEN_OK : KEST_SERVER_LISTEN_DID_NOT_CONNECT;
}
