// The socket transport: its watches, reads and writes per iteration and
// blocking iterations; the one concrete transport.
#include "kest/transport/socket-transport.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>

#include "kest/transport/address.h"
#include "kest/transport/auth.h"
#include "kest/foundation/counter.h"
#include "kest/foundation/diagnostics.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "kest/message/message-loader.h"
#include "kest/message/message.h"
#include "kest/loop/poll.h"
#include "kest/platform/socket-connect.h"
#include "kest/platform/sockets.h"
#include "kest/foundation/scope.h"
#include "kest/loop/watch.h"

namespace {

// Moves bytes between a socket and the connection that owns the transport, first for the handshake
// and then for messages. Events arrive through socket_handle_watch or socket_do_iteration, which
// go through do_authentication until the peer is authenticated and then use do_reading and
// do_writing. Two watches, switched by check_read_watch and check_write_watch, decide which events
// are reported. Work left half done is remembered in the transport, for example in
// message_bytes_written, and resumed on a later event. The functions at the end turn address
// entries into connected descriptors and wrap them in transports.
void set_oom(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

// The cast holds only while `base` is the first member of KestTransportSocket and the transport
// came from _kest_transport_new_for_socket; the functions in socket_vtable rely on both.
KestTransportSocket *as_socket(KestTransport *transport) { return reinterpret_cast<KestTransportSocket *>(transport); }

// The functions of the connection that owns the transport.
const KestTransportConnectionOps *ops(const KestTransport *transport) { return transport->connection_ops; }

// POSIX lets the two codes differ, so both are tested. Callers pass a saved errno because calls
// made since the failure may have changed it.
bool is_would_block(int saved_errno) { return saved_errno == EAGAIN || saved_errno == EWOULDBLOCK; }

// Runs both on disconnecting and on finalizing, so either watch may be gone already; the null left
// behind makes a second run skip it. The connection is told to remove a watch while it is still
// valid, and only then is the watch invalidated and its reference dropped.
void free_watches(KestTransportSocket *socket_transport) {
  KestConnection *connection = socket_transport->base.connection;
  KestWatch **watches[2] = {&socket_transport->read_watch, &socket_transport->write_watch};
  for (KestWatch **watch : watches) {
    if (*watch == nullptr)
      continue;
    if (connection != nullptr)
      ops(&socket_transport->base)->remove_watch_unlocked(connection, *watch);
    _kest_watch_invalidate(*watch);
    _kest_watch_unref(*watch);
    *watch = nullptr;
  }
}

// The write watch is on only while something waits to go out: a socket is writable most of the
// time, and a watch left on with nothing to send would wake the loop again and again. Before
// authentication the handshake gives the answer, afterwards the connection's queue.
void check_write_watch(KestTransport *transport) {
  KestTransportSocket *socket_transport = as_socket(transport);
  if (transport->connection == nullptr || transport->disconnected)
    return;
  // Once authenticated, deciding runs no code of anyone else's, and a
  // watch already in the wanted state is left alone.
  if (_kest_transport_get_is_authenticated(transport) && socket_transport->write_watch != nullptr &&
      ops(transport)->has_messages_to_send_unlocked(transport->connection) ==
          _kest_watch_get_enabled(socket_transport->write_watch))
    return;
  // Keeps the transport alive to the end of the function, even if the authentication step
  // disconnects and other references are dropped.
  _kest_transport_ref(transport);
  bool needed;
  if (_kest_transport_get_is_authenticated(transport)) {
    needed = ops(transport)->has_messages_to_send_unlocked(transport->connection);
  } else if (socket_transport->nonce_pending) {
    needed = false;  // nothing goes out before the nonce is checked
  } else if (transport->send_credentials_pending) {
    needed = true;
  } else {
    KestAuthState state = _kest_auth_do_work(transport->auth);
    // Waiting for memory counts as work to do: the next writable event then runs do_authentication
    // again, and that is the retry.
    needed = state == KEST_AUTH_STATE_HAVE_BYTES_TO_SEND || state == KEST_AUTH_STATE_WAITING_FOR_MEMORY;
  }
  // Deciding authentication may have disconnected us.
  if (!transport->disconnected)
    ops(transport)->toggle_watch_unlocked(transport->connection, socket_transport->write_watch, needed);
  _kest_transport_unref(transport);
}

// Both comparisons are strict, so reaching a maximum already stops reading. With a size maximum of
// 1000, a live size of 999 still allows a read, and that read may take the size past 1000.
bool below_live_limits(KestTransport *transport) {
  return _kest_counter_get_size_value(transport->live_messages) < transport->max_live_messages_size &&
         _kest_counter_get_unix_fd_value(transport->live_messages) < transport->max_live_messages_unix_fds;
}

// Switching the read watch off is how the live-message limits hold the peer back: unread data
// stays in the socket. socket_live_messages_changed comes back here when the counts move, and
// do_reading asks again before each read.
void check_read_watch(KestTransport *transport) {
  KestTransportSocket *socket_transport = as_socket(transport);
  if (transport->connection == nullptr || transport->disconnected)
    return;
  if (_kest_transport_get_is_authenticated(transport) && socket_transport->read_watch != nullptr &&
      below_live_limits(transport) == _kest_watch_get_enabled(socket_transport->read_watch))
    return;
  _kest_transport_ref(transport);
  bool needed;
  if (_kest_transport_get_is_authenticated(transport)) {
    needed = _kest_counter_get_size_value(transport->live_messages) < transport->max_live_messages_size &&
             _kest_counter_get_unix_fd_value(transport->live_messages) < transport->max_live_messages_unix_fds;
  } else if (socket_transport->nonce_pending || transport->receive_credentials_pending) {
    needed = true;
  } else {
    // With bytes waiting to be sent the read watch stays off, as it is the other side's turn only
    // after they have gone. AUTHENTICATED on a transport that is not yet authenticated means that
    // admitting the peer is still to be finished, so a read event has to bring the retry.
    KestAuthState state = _kest_auth_do_work(transport->auth);
    needed = state == KEST_AUTH_STATE_WAITING_FOR_INPUT || state == KEST_AUTH_STATE_WAITING_FOR_MEMORY ||
             state == KEST_AUTH_STATE_AUTHENTICATED;
  }
  if (!transport->disconnected)
    ops(transport)->toggle_watch_unlocked(transport->connection, socket_transport->read_watch, needed);
  _kest_transport_unref(transport);
}

// The one-byte handshake before authentication.  False only when memory
// ran out; an I/O failure disconnects.
bool exchange_credentials(KestTransport *transport, bool do_reading, bool do_writing) {
  KestTransportSocket *socket_transport = as_socket(transport);
  // The two flags clear separately, so a byte sent on one event is not sent again when the peer's
  // byte arrives on a later one. After a disconnect the flag stays set and true is returned, which
  // makes do_authentication leave its loop without reporting a shortage of memory.
  if (do_writing && transport->send_credentials_pending) {
    KestError error = KEST_ERROR_INIT;
    if (_kest_send_credentials_socket(socket_transport->fd, &error)) {
      transport->send_credentials_pending = false;
    } else {
      kest_error_free(&error);
      _kest_transport_disconnect(transport);
      return true;
    }
  }
  if (do_reading && transport->receive_credentials_pending) {
    KestError error = KEST_ERROR_INIT;
    if (_kest_read_credentials_socket(socket_transport->fd, transport->credentials, &error)) {
      transport->receive_credentials_pending = false;
    } else {
      kest_error_free(&error);
      _kest_transport_disconnect(transport);
      return true;
    }
  }
  // The credentials are handed to the conversation only when both directions are done.
  // do_authentication comes through here on each pass of its loop, so they are set again each
  // time; a false result is the shortage of memory.
  if (!(transport->send_credentials_pending || transport->receive_credentials_pending))
    return _kest_auth_set_credentials(transport->auth, transport->credentials);
  return true;
}

// Reads what has arrived of the peer's nonce.  A wrong nonce, end of
// stream or an error disconnects.
void read_nonce(KestTransport *transport) {
  KestTransportSocket *socket_transport = as_socket(transport);
  // An incomplete nonce leaves nonce_pending set, so the next readable event continues the check.
  // A match clears it and lets the credentials handshake begin on a later call.
  switch (_kest_nonce_check_read(&socket_transport->nonce_check, socket_transport->fd, nullptr)) {
    case KEST_NONCE_CHECK_MATCHED:
      socket_transport->nonce_pending = false;
      break;
    case KEST_NONCE_CHECK_INCOMPLETE:
      break;
    case KEST_NONCE_CHECK_FAILED:
      socket_transport->nonce_pending = false;
      _kest_transport_disconnect(transport);
      break;
  }
}

// True when bytes were read.  End of stream and errors other than "would
// block" and lack of memory (*oom) disconnect.
bool read_data_into_auth(KestTransport *transport, bool *oom) {
  KestTransportSocket *socket_transport = as_socket(transport);
  *oom = false;
  KestString *buffer;
  _kest_auth_get_buffer(transport->auth, &buffer);
  int bytes_read = _kest_read_socket(socket_transport->fd, buffer, KEST_SOCKET_MAX_AUTH_BYTES_PER_READ);
  int saved_errno = errno;
  // The buffer goes back whatever the read gave, with 0 bytes after an error or end of stream.
  // errno was saved first because this call may change it.
  _kest_auth_return_buffer(transport->auth, buffer, bytes_read > 0 ? bytes_read : 0);
  if (bytes_read > 0)
    return true;
  // Lack of memory and "would block" keep the connection, the first reported through *oom. A
  // result of 0 is end of stream; it is not negative, so it falls through to the disconnect.
  if (bytes_read < 0 && saved_errno == ENOMEM)
    *oom = true;
  else if (!(bytes_read < 0 && is_would_block(saved_errno)))
    _kest_transport_disconnect(transport);
  return false;
}

// True when bytes were written.
bool write_data_from_auth(KestTransport *transport) {
  KestTransportSocket *socket_transport = as_socket(transport);
  const KestString *buffer;
  if (!_kest_auth_get_bytes_to_send(transport->auth, &buffer))
    return false;
  // A short write is normal. With 30 bytes waiting and 10 taken, the conversation is told 10 and
  // the loop in do_authentication asks it again.
  int bytes_written = _kest_write_socket(socket_transport->fd, buffer, 0, _kest_string_get_length(buffer));
  int saved_errno = errno;
  if (bytes_written > 0) {
    _kest_auth_bytes_sent(transport->auth, bytes_written);
    return true;
  }
  // A write of 0 bytes neither counts as progress nor disconnects; the caller stops and waits for
  // the next writable event.
  if (bytes_written < 0 && !is_would_block(saved_errno))
    _kest_transport_disconnect(transport);
  return false;
}

// Runs the credentials handshake and the authentication conversation as
// far as the socket allows.  False only when memory ran out.
bool do_authentication(KestTransport *transport, bool do_reading, bool do_writing, bool *auth_completed) {
  // An already authenticated transport reports *auth_completed as false, which lets the caller go
  // straight on to messages.
  bool orig_auth_state = _kest_transport_get_is_authenticated(transport);
  if (orig_auth_state) {
    if (auth_completed != nullptr)
      *auth_completed = false;
    return true;
  }

  _kest_transport_ref(transport);
  bool oom = false;
  // Each pass does one step and asks the conversation again, so with both directions allowed an
  // answer can be written right after the input that caused it. A watch allows only one direction;
  // when the other is needed the loop stops, and the watch checks below turn on the watch that
  // will continue.
  while (!_kest_transport_get_is_authenticated(transport) && _kest_transport_get_is_connected(transport)) {
    // The nonce comes first; the bytes after it are read when the watch
    // reports them (the credentials byte may not have arrived yet).
    if (as_socket(transport)->nonce_pending) {
      if (do_reading)
        read_nonce(transport);
      break;
    }
    if (!exchange_credentials(transport, do_reading, do_writing)) {
      oom = true;
      break;
    }
    // The credentials byte shares the stream with the conversation, so no conversation bytes are
    // read or written here until it has gone both ways.
    if (transport->send_credentials_pending || transport->receive_credentials_pending)
      break;

    bool stop = false;
    switch (_kest_auth_do_work(transport->auth)) {
      case KEST_AUTH_STATE_WAITING_FOR_INPUT:
        if (!do_reading || !read_data_into_auth(transport, &oom))
          stop = true;
        break;
      case KEST_AUTH_STATE_WAITING_FOR_MEMORY:
        oom = true;
        stop = true;
        break;
      case KEST_AUTH_STATE_HAVE_BYTES_TO_SEND:
        if (!do_writing || !write_data_from_auth(transport))
          stop = true;
        break;
      // Needs no `stop`: once disconnected, the loop condition is false.
      case KEST_AUTH_STATE_NEED_DISCONNECT:
        _kest_transport_disconnect(transport);
        break;
      case KEST_AUTH_STATE_AUTHENTICATED:
        // Only a shortage of memory while admitting the peer leaves a
        // finished conversation unauthenticated and connected; retry
        // later rather than spin here.
        if (!_kest_transport_get_is_authenticated(transport) && _kest_transport_get_is_connected(transport)) {
          oom = true;
          stop = true;
        }
        break;
    }
    if (stop)
      break;
  }

  // orig_auth_state is false past the early return, so a difference means that this call completed
  // the authentication.
  if (auth_completed != nullptr)
    *auth_completed = orig_auth_state != _kest_transport_get_is_authenticated(transport);
  // Settled again whatever ended the loop, since any step may have changed which direction is
  // awaited. The reference taken above keeps the transport valid until both checks are done.
  check_read_watch(transport);
  check_write_watch(transport);
  _kest_transport_unref(transport);
  return !oom;
}

// Small messages are gathered into one write: up to this many vectors
// (two per message: header and body) and messages per write.  A round of
// the daemon queues a recipient up to the 64 KiB write budget of small
// messages (some 350 signals of 64 bytes); 256 of them per write take it
// in two writes rather than eleven.  The arrays live on the stack (11 KiB).
constexpr int kMaxWriteVectors = 512;
// At two vectors a message, 512 vectors hold 256 messages, so a full batch cannot outgrow the
// vector array.
constexpr unsigned kMaxMessagesPerWrite = kMaxWriteVectors / 2;
#ifdef IOV_MAX
// writev refuses a call with more than IOV_MAX vectors, so a larger constant has to fail at build
// time.
static_assert(kMaxWriteVectors <= IOV_MAX, "too many vectors for one write");
#endif

// Empty pieces are left out, so a message without a body takes one vector. The vectors point into
// the strings themselves, which must stay unchanged until the write returns. The const_cast is
// needed only because iovec serves reading too; writev does not modify the data.
void add_vector(struct iovec *vectors, int *n_vectors, const KestString *data, int start, int len) {
  if (len <= 0)
    return;
  vectors[*n_vectors].iov_base = const_cast<char *>(_kest_string_get_const_data(data) + start);
  vectors[*n_vectors].iov_len = size_t(len);
  *n_vectors += 1;
}

// Repeats a call that a signal interrupted before anything was written. Other errors come back as
// -1 with errno still set for the caller.
int write_vectors(int fd, const struct iovec *vectors, int n_vectors) {
  ssize_t n;
  do {
    n = writev(fd, vectors, n_vectors);
  } while (n < 0 && errno == EINTR);
  return int(n);
}

// On a transport that cannot pass descriptors each message counts as carrying none and takes the
// plain path.
bool message_carries_fds(KestTransport *transport, KestMessage *message) {
  if (!_kest_transport_can_pass_unix_fd(transport))
    return false;
  const int *fds;
  unsigned n_fds;
  _kest_message_get_unix_fds(message, &fds, &n_fds);
  return n_fds > 0;
}

// Writes queued messages, about max_bytes_written_per_iteration bytes at
// most.  Messages are written in place; false only when memory for
// passing descriptors ran out, with nothing of that message written.
//
// Each write takes the rest of the oldest message and, behind it, as many
// whole following messages as the per-call amount would have let the loop
// write one by one (a message is written while no more than that amount
// went before it) and as fit in the vectors.  A message with descriptors
// is always written alone, its descriptors with its first bytes.
bool do_writing(KestTransport *transport) {
  KestTransportSocket *socket_transport = as_socket(transport);
  if (!_kest_transport_get_is_authenticated(transport) || transport->disconnected)
    return true;

  const int budget = socket_transport->max_bytes_written_per_iteration;
  int total = 0;
  // The budget is tested before a write, not inside it. With a budget of 100 and 90 bytes written,
  // a message of 500 is still started, so a message larger than the budget can go out too.
  while (!transport->disconnected && ops(transport)->has_messages_to_send_unlocked(transport->connection) &&
         total <= budget) {
    KestMessage *batch[kMaxMessagesPerWrite];
    unsigned n_queued;
    // The peek operation is optional. Without it the loop handles one message per write, as a
    // batch of one.
    if (ops(transport)->peek_messages_to_send_unlocked != nullptr) {
      n_queued = ops(transport)->peek_messages_to_send_unlocked(transport->connection, batch, kMaxMessagesPerWrite);
    } else {
      batch[0] = ops(transport)->get_message_to_send(transport->connection);
      n_queued = 1;
    }
    if (n_queued == 0)
      break;

    KestMessage *message = batch[0];
    // Locked before its data is fetched: a message must not change once some of its bytes may be
    // on the wire.
    _kest_message_lock(message);
    const KestString *header;
    const KestString *body;
    _kest_message_get_network_data(message, &header, &body);
    int header_len = _kest_string_get_length(header);
    int body_len = _kest_string_get_length(body);
    // Not zero when an earlier write ended inside this message. With a header of 100 bytes, a body
    // of 50 and 120 already written, lengths[0] is 30 and the only vector starts 20 bytes into the
    // body.
    int written_before = socket_transport->message_bytes_written;
    // What each message of this write still needs, the first one's rest
    // included.
    int lengths[kMaxMessagesPerWrite];
    lengths[0] = header_len + body_len - written_before;
    unsigned n_batch = 1;

    int bytes_written;
    // Descriptors travel with a message's first bytes. Once some of it has been written they have
    // gone as well, so the rest is sent as plain data; sending them again would give the peer
    // duplicates.
    if (written_before == 0 && message_carries_fds(transport, message)) {
      const int *fds;
      unsigned n_fds;
      _kest_message_get_unix_fds(message, &fds, &n_fds);
      bytes_written = _kest_write_socket_with_unix_fds_two(socket_transport->fd, header, 0, header_len, body, 0,
                                                           body_len, fds, int(n_fds));
    } else {
      struct iovec vectors[kMaxWriteVectors];
      int n_vectors = 0;
      if (written_before < header_len) {
        add_vector(vectors, &n_vectors, header, written_before, header_len - written_before);
        add_vector(vectors, &n_vectors, body, 0, body_len);
      } else {
        add_vector(vectors, &n_vectors, body, written_before - header_len, lengths[0]);
      }
      // `gathered` is what `total` would be had the messages been written one by one. With a
      // budget of 100 and messages of 60, 60 and 10 bytes, the second joins at 60 but the third
      // does not at 120. The batch also ends before a message with descriptors, which has to begin
      // a write of its own.
      int gathered = total + lengths[0];
      while (n_batch < n_queued && gathered <= budget && n_vectors + 2 <= kMaxWriteVectors &&
             !message_carries_fds(transport, batch[n_batch])) {
        KestMessage *next = batch[n_batch];
        _kest_message_lock(next);
        _kest_message_get_network_data(next, &header, &body);
        header_len = _kest_string_get_length(header);
        body_len = _kest_string_get_length(body);
        add_vector(vectors, &n_vectors, header, 0, header_len);
        add_vector(vectors, &n_vectors, body, 0, body_len);
        lengths[n_batch] = header_len + body_len;
        gathered += lengths[n_batch];
        n_batch += 1;
      }
      bytes_written = write_vectors(socket_transport->fd, vectors, n_vectors);
    }

    if (bytes_written < 0) {
      int saved_errno = errno;
      // Passing descriptors needs a control block; without memory for it
      // nothing was written and the message is tried again later.
      if (saved_errno == ENOMEM)
        return false;
      // A closed peer is noticed by the read side, which may still find
      // messages it sent before closing.
      if (!is_would_block(saved_errno) && saved_errno != EPIPE)
        _kest_transport_disconnect(transport);
      // Nothing was counted, so the queue and message_bytes_written stay as they were and a later
      // write resumes at the same byte.
      break;
    }
    total += bytes_written;

    // Report the messages written completely, oldest first; the rest of
    // the count belongs to the one written in part.
    int remaining = bytes_written;
    // With messages of 50, 60 and 70 bytes and 120 written, the first is reported and leaves 70,
    // the second is reported and leaves 10, and the third stays at the head of the queue with
    // message_bytes_written at 10.
    for (unsigned i = 0; i < n_batch && remaining > 0; ++i) {
      // Being told of a sent message may run code; the messages written
      // behind it must still be the next ones queued.
      if (i > 0 && (!ops(transport)->has_messages_to_send_unlocked(transport->connection) ||
                    ops(transport)->get_message_to_send(transport->connection) != batch[i]))
        break;
      if (remaining < lengths[i]) {
        // Added rather than assigned, because the first message of the batch may have been partly
        // written before this call.
        socket_transport->message_bytes_written += remaining;
        break;
      }
      remaining -= lengths[i];
      // Cleared before the report, since the next message starts at its first byte and the report
      // may run other code.
      socket_transport->message_bytes_written = 0;
      ops(transport)->message_sent_unlocked(transport->connection, batch[i]);
    }
  }
  return true;
}

// Reads and queues messages, about max_bytes_read_per_iteration bytes at
// most, while the live-message limits allow.  False only when memory ran
// out.
bool do_reading(KestTransport *transport) {
  KestTransportSocket *socket_transport = as_socket(transport);
  if (!_kest_transport_get_is_authenticated(transport))
    return true;

  int total = 0;
  for (;;) {
    // Asked before each read because the messages queued by the last pass may have reached the
    // live limits. In the test below `disconnected` comes before the watch, since disconnecting
    // leaves read_watch null.
    check_read_watch(transport);
    if (total > socket_transport->max_bytes_read_per_iteration || transport->disconnected ||
        !_kest_watch_get_enabled(socket_transport->read_watch))
      return true;

    KestString *buffer;
    _kest_message_loader_get_buffer(transport->loader, &buffer);
    int budget = socket_transport->max_bytes_read_per_iteration;
    // The usual size grows with the traffic but is held to the iteration's budget here. The loader
    // can answer with a different size, and then the read says nothing about what size to use
    // next.
    int usual = socket_transport->next_read_size < budget ? socket_transport->next_read_size : budget;
    int wanted = _kest_message_loader_get_read_size(transport->loader, budget, usual);
    int bytes_read;
    int saved_errno;
    if (_kest_transport_can_pass_unix_fd(transport)) {
      int *fds;
      unsigned room;
      if (!_kest_message_loader_get_unix_fds(transport->loader, &fds, &room)) {
        // A buffer taken from the loader must be returned on each path, here with 0 bytes because
        // nothing was read.
        _kest_message_loader_return_buffer(transport->loader, buffer, 0);
        return false;
      }
      int n_fds = int(room);
      bytes_read = _kest_read_socket_with_unix_fds(socket_transport->fd, buffer, wanted, fds, &n_fds);
      saved_errno = errno;
      // Descriptors and bytes both go back to the loader before _kest_transport_queue_messages
      // looks for complete messages, so a message finds the descriptors that came with it. After a
      // failed read 0 of each are returned.
      _kest_message_loader_return_unix_fds(transport->loader, fds, bytes_read < 0 ? 0 : unsigned(n_fds));
    } else {
      bytes_read = _kest_read_socket(socket_transport->fd, buffer, wanted);
      saved_errno = errno;
    }
    _kest_message_loader_return_buffer(transport->loader, buffer, bytes_read < 0 ? 0 : bytes_read);

    if (bytes_read < 0) {
      if (saved_errno == ENOMEM)
        return false;
      if (!is_would_block(saved_errno))
        _kest_transport_disconnect(transport);
      return true;
    }
    if (bytes_read == 0) {
      _kest_transport_disconnect(transport);
      return true;
    }
    total += bytes_read;
    // A full read of 2048 bytes makes the next one ask for 4096, as far as the budget allows; a
    // short read falls back to the first size. Since `usual` never exceeds the budget, the stored
    // size stays within twice the budget.
    if (wanted == usual)
      socket_transport->next_read_size = bytes_read < wanted ? KEST_SOCKET_FIRST_READ_SIZE : 2 * wanted;
    if (!_kest_transport_queue_messages(transport))
      return false;
    // A short read emptied the socket (or stopped at a descriptor
    // boundary): another read now would only report that it would block,
    // and the watch reports whatever arrives later.
    if (bytes_read < wanted)
      return true;
  }
}

// The watches go before _kest_transport_finalize_base because free_watches still reads
// base.connection, and the struct goes last because `base` lies inside it. Closing the descriptor
// belongs to socket_disconnect.
void socket_finalize(KestTransport *transport) {
  KestTransportSocket *socket_transport = as_socket(transport);
  _kest_nonce_check_clear(&socket_transport->nonce_check);
  free_watches(socket_transport);
  _kest_string_free(&socket_transport->encoded_outgoing);
  _kest_string_free(&socket_transport->encoded_incoming);
  _kest_transport_finalize_base(transport);
  kest_free(socket_transport);
}

bool socket_handle_watch(KestTransport *transport, KestWatch *watch, unsigned int flags) {
  KestTransportSocket *socket_transport = as_socket(transport);
  // After free_watches both members are null, so an event still under way for an old watch ends
  // here and counts as handled.
  if (watch != socket_transport->read_watch && watch != socket_transport->write_watch)
    return true;

  // A hangup on the write watch is left alone while reading is enabled, because bytes the peer
  // sent before closing may still be waiting and the read watch gets its own event. With reading
  // disabled nothing else would notice, so the disconnect happens here. A hangup that comes with
  // READABLE is read first.
  if (!(flags & KEST_WATCH_READABLE) && (flags & (KEST_WATCH_HANGUP | KEST_WATCH_ERROR)) &&
      (watch == socket_transport->read_watch || !_kest_watch_get_enabled(socket_transport->read_watch))) {
    _kest_transport_disconnect(transport);
    return true;
  }

  if (watch == socket_transport->read_watch && (flags & KEST_WATCH_READABLE)) {
    bool auth_finished;
    if (!do_authentication(transport, true, false, &auth_finished))
      return false;
    // Right after authentication the connection first takes the bytes
    // that followed it; reading waits for the next event.
    if (!auth_finished && !do_reading(transport))
      return false;
  } else if (watch == socket_transport->write_watch && (flags & KEST_WATCH_WRITABLE)) {
    // Unlike on the reading side, messages may go out in the same event that completed
    // authentication; if it is not complete, do_writing returns at once.
    if (!do_authentication(transport, false, true, nullptr))
      return false;
    if (!do_writing(transport))
      return false;
    // An emptied queue must switch the watch off, or the writable socket would be reported again
    // immediately.
    check_write_watch(transport);
  }
  return true;
}

// The watches go before the descriptor is closed, so that the loop does not poll a number the
// system may already have given to another file. The -1 makes a repeated call skip the close.
void socket_disconnect(KestTransport *transport) {
  KestTransportSocket *socket_transport = as_socket(transport);
  free_watches(socket_transport);
  if (socket_transport->fd >= 0)
    _kest_close_socket(socket_transport->fd, nullptr);
  socket_transport->fd = -1;
}

// The handlers are set first, so that the connection never receives a watch without one. If the
// second watch cannot be added the first is taken back, leaving the connection with neither; the
// transport still owns both. The watches were created disabled, and the two checks at the end give
// them their first real state.
bool socket_connection_set(KestTransport *transport) {
  KestTransportSocket *socket_transport = as_socket(transport);
  KestConnection *connection = transport->connection;
  _kest_watch_set_handler(socket_transport->write_watch, ops(transport)->handle_watch, connection, nullptr);
  _kest_watch_set_handler(socket_transport->read_watch, ops(transport)->handle_watch, connection, nullptr);
  if (!ops(transport)->add_watch_unlocked(connection, socket_transport->write_watch))
    return false;
  if (!ops(transport)->add_watch_unlocked(connection, socket_transport->read_watch)) {
    ops(transport)->remove_watch_unlocked(connection, socket_transport->write_watch);
    return false;
  }
  check_read_watch(transport);
  check_write_watch(transport);
  return true;
}

void socket_do_iteration(KestTransport *transport, unsigned int flags, int timeout_milliseconds) {
  KestTransportSocket *socket_transport = as_socket(transport);
  KestPollFD poll_fd = {socket_transport->fd, 0, 0};

  if (_kest_transport_get_is_authenticated(transport)) {
    // A caller that only wants to write, without waiting, gets its write tried at once, and an
    // emptied queue saves the poll. What is left goes on to the poll below, which tells whether
    // the socket can take more.
    if ((flags & KEST_ITERATION_DO_WRITING) && !(flags & (KEST_ITERATION_DO_READING | KEST_ITERATION_BLOCK)) &&
        !transport->disconnected && ops(transport)->has_messages_to_send_unlocked(transport->connection)) {
      do_writing(transport);
      if (transport->disconnected || !ops(transport)->has_messages_to_send_unlocked(transport->connection))
        goto out;
    }
    if (flags & KEST_ITERATION_DO_READING)
      poll_fd.events |= POLLIN;
    if (flags & KEST_ITERATION_DO_WRITING)
      poll_fd.events |= POLLOUT;
  } else {
    if (socket_transport->nonce_pending) {
      poll_fd.events |= POLLIN;
    } else {
      // The caller's flags do not choose the events here: the handshake may need either direction
      // to get any further, whichever was asked for.
      KestAuthState state = _kest_auth_do_work(transport->auth);
      if (transport->receive_credentials_pending || state == KEST_AUTH_STATE_WAITING_FOR_INPUT)
        poll_fd.events |= POLLIN;
      if (transport->send_credentials_pending || state == KEST_AUTH_STATE_HAVE_BYTES_TO_SEND)
        poll_fd.events |= POLLOUT;
    }
  }

  if (poll_fd.events != 0 && !transport->disconnected) {
    poll_fd.fd = socket_transport->fd;
    bool block = (flags & KEST_ITERATION_BLOCK) != 0;
    int poll_timeout = block ? timeout_milliseconds : 0;
    // The connection's lock is released only around a wait that can last, so that other threads
    // can use the connection meanwhile. A poll with timeout 0 returns at once and keeps it.
    if (block)
      ops(transport)->unlock(transport->connection);
    int poll_res;
    do {
      poll_res = _kest_poll(&poll_fd, 1, poll_timeout);
    } while (poll_res < 0 && errno == EINTR);
    if (block)
      ops(transport)->lock(transport->connection);

    // Another thread may have closed the transport while we waited.
    if (poll_res >= 0 && !transport->disconnected) {
      if (poll_res == 0)
        poll_fd.revents = 0;
      if (poll_fd.revents & POLLERR) {
        _kest_transport_disconnect(transport);
      } else {
        bool need_read = (poll_fd.revents & POLLIN) != 0;
        bool need_write = (poll_fd.revents & POLLOUT) != 0;
        bool auth_completed;
        if (!do_authentication(transport, need_read, need_write, &auth_completed))
          goto out;
        // Reading waits for a later call, as in socket_handle_watch, so that the connection can
        // first take the bytes that followed the handshake.
        if (auth_completed)
          goto out;
        if (need_read && (flags & KEST_ITERATION_DO_READING))
          do_reading(transport);
        if (need_write && (flags & KEST_ITERATION_DO_WRITING))
          do_writing(transport);
      }
    }
  }

out:
  // The early exits come here too, so the write watch matches the queue again however the
  // iteration ended. After a disconnect the watch is null and there is nothing to settle.
  if (socket_transport->write_watch != nullptr)
    check_write_watch(transport);
}

// A read watch switched off by the limits reports no event that could switch it on again, so the
// change in the counts has to do it.
void socket_live_messages_changed(KestTransport *transport) { check_read_watch(transport); }

bool socket_get_socket_fd(KestTransport *transport, int *fd_p) {
  *fd_p = as_socket(transport)->fd;
  return true;
}

const KestTransportVTable socket_vtable = {
    socket_finalize,     socket_handle_watch,          socket_disconnect,    socket_connection_set,
    socket_do_iteration, socket_live_messages_changed, socket_get_socket_fd,
};

// Wraps fd in a client transport reporting address; on failure the socket
// is closed and error set.
KestTransport *wrap_client_socket(int fd, const KestString *address, KestError *error) {
  // Takes over fd: _kest_transport_new_for_socket leaves it open when it fails, so it is closed
  // here and callers have only their address string to free.
  KestTransport *transport = _kest_transport_new_for_socket(fd, nullptr, address);
  if (transport == nullptr) {
    set_oom(error);
    _kest_close_socket(fd, nullptr);
  }
  return transport;
}

}  // namespace

// Each piece registers its release as soon as it exists, so an early return undoes them in reverse
// order, the struct last. On failure fd stays open and remains the caller's; on success the
// transport closes it when it disconnects. Both watches start disabled and without a handler until
// socket_connection_set supplies one.
KestTransport *_kest_transport_new_for_socket(int fd, const KestString *server_guid, const KestString *address) {
  Owned<KestTransportSocket> owned(static_cast<KestTransportSocket *>(kest_malloc0(sizeof(KestTransportSocket))));
  KestTransportSocket *socket_transport = owned.get();
  if (socket_transport == nullptr)
    return nullptr;
  if (!_kest_string_init(&socket_transport->encoded_outgoing))
    return nullptr;
  Defer free_outgoing([&] { _kest_string_free(&socket_transport->encoded_outgoing); });
  if (!_kest_string_init(&socket_transport->encoded_incoming))
    return nullptr;
  Defer free_incoming([&] { _kest_string_free(&socket_transport->encoded_incoming); });
  socket_transport->write_watch = _kest_watch_new(fd, KEST_WATCH_WRITABLE, false, nullptr, nullptr, nullptr);
  if (socket_transport->write_watch == nullptr)
    return nullptr;
  Defer drop_write_watch([&] {
    _kest_watch_invalidate(socket_transport->write_watch);
    _kest_watch_unref(socket_transport->write_watch);
  });
  socket_transport->read_watch = _kest_watch_new(fd, KEST_WATCH_READABLE, false, nullptr, nullptr, nullptr);
  if (socket_transport->read_watch == nullptr)
    return nullptr;
  Defer drop_read_watch([&] {
    _kest_watch_invalidate(socket_transport->read_watch);
    _kest_watch_unref(socket_transport->read_watch);
  });
  // The last step that can fail, because no release is registered for it; a failing step placed
  // after it would have to undo the base as well.
  if (!_kest_transport_init_base(&socket_transport->base, &socket_vtable, server_guid, address))
    return nullptr;

  _kest_auth_set_unix_fd_possible(socket_transport->base.auth, _kest_socket_can_pass_unix_fd(fd));
  socket_transport->fd = fd;
  socket_transport->max_bytes_read_per_iteration = KEST_SOCKET_MAX_BYTES_PER_ITERATION;
  socket_transport->next_read_size = KEST_SOCKET_FIRST_READ_SIZE;
  socket_transport->max_bytes_written_per_iteration = KEST_SOCKET_MAX_BYTES_PER_ITERATION;
  socket_transport->message_bytes_written = 0;
  // From here the transport owns the pieces and socket_finalize releases them. A guard left active
  // would free its string or watch on return, and the transport would point at freed memory.
  drop_read_watch.dismiss();
  drop_write_watch.dismiss();
  free_incoming.dismiss();
  free_outgoing.dismiss();
  return &owned.take()->base;
}

// Must be called before the handshake begins. While nonce_pending is set, do_authentication does
// nothing but read the nonce, and the watch checks ask for reading and refuse writing.
void _kest_transport_socket_expect_nonce(KestTransport *transport, const KestNonceCheck *check) {
  KestTransportSocket *socket_transport = as_socket(transport);
  socket_transport->nonce_check = *check;
  socket_transport->nonce_pending = true;
}

KestTransport *_kest_transport_new_for_tcp_socket(const char *host, const char *port, const char *family,
                                                  const char *noncefile, KestError *error) {
  // The address is built before connecting, so that a shortage of memory here costs no connection.
  // A null family leaves its key out; a noncefile changes the prefix and adds a key at the end.
  KestString address;
  if (!_kest_string_init(&address)) {
    set_oom(error);
    return nullptr;
  }
  if (host == nullptr)
    host = "localhost";
  // The values are reported as given.
  bool ok = _kest_string_append(&address, noncefile != nullptr ? "nonce-tcp:" : "tcp:") &&
            _kest_string_append(&address, "host=") && _kest_string_append(&address, host) &&
            _kest_string_append(&address, ",port=") && _kest_string_append(&address, port) &&
            (family == nullptr ||
             (_kest_string_append(&address, ",family=") && _kest_string_append(&address, family))) &&
            (noncefile == nullptr ||
             (_kest_string_append(&address, ",noncefile=") && _kest_string_append(&address, noncefile)));
  if (!ok) {
    _kest_string_free(&address);
    set_oom(error);
    return nullptr;
  }
  int fd = _kest_connect_tcp_socket_with_nonce(host, port, family, noncefile, error);
  if (fd < 0) {
    _kest_string_free(&address);
    return nullptr;
  }
  // On failure the descriptor is already closed and error set, so only the string is left to free.
  KestTransport *transport = wrap_client_socket(fd, &address, error);
  _kest_string_free(&address);
  return transport;
}

// An abstract name is a Linux socket name outside the file system; `abstract` picks both the key
// in the reported address and the way to connect. Address string and descriptor are handled as in
// the TCP version.
KestTransport *_kest_transport_new_for_domain_socket(const char *path, bool abstract, KestError *error) {
  KestString address;
  if (!_kest_string_init(&address)) {
    set_oom(error);
    return nullptr;
  }
  if (!_kest_string_append(&address, abstract ? "unix:abstract=" : "unix:path=") ||
      !_kest_string_append(&address, path)) {
    _kest_string_free(&address);
    set_oom(error);
    return nullptr;
  }
  int fd = _kest_connect_unix_socket(path, abstract, error);
  if (fd < 0) {
    _kest_string_free(&address);
    return nullptr;
  }
  KestTransport *transport = wrap_client_socket(fd, &address, error);
  _kest_string_free(&address);
  return transport;
}

// NOT_HANDLED leaves `error` and *transport_p untouched, so the caller can offer the entry to
// another opener. BAD_ADDRESS means that the entry itself cannot be used, DID_NOT_CONNECT that it
// was well formed but no transport came of it.
KestTransportOpenResult _kest_transport_open_socket(KestAddressEntry *entry, KestTransport **transport_p,
                                                    KestError *error) {
  const char *method = kest_address_entry_get_method(entry);
  bool is_tcp = strcmp(method, "tcp") == 0;
  bool is_nonce_tcp = strcmp(method, "nonce-tcp") == 0;
  if (!is_tcp && !is_nonce_tcp)
    return KEST_TRANSPORT_OPEN_NOT_HANDLED;

  const char *host = kest_address_entry_get_value(entry, "host");
  const char *port = kest_address_entry_get_value(entry, "port");
  const char *family = kest_address_entry_get_value(entry, "family");
  const char *noncefile = kest_address_entry_get_value(entry, "noncefile");
  // True for "tcp" with a noncefile and for "nonce-tcp" without one: the second method requires
  // the key and the first refuses it.
  if (is_nonce_tcp != (noncefile != nullptr)) {
    _kest_set_bad_address(error, method, "noncefile", nullptr);
    return KEST_TRANSPORT_OPEN_BAD_ADDRESS;
  }
  if (port == nullptr) {
    _kest_set_bad_address(error, method, "port", nullptr);
    return KEST_TRANSPORT_OPEN_BAD_ADDRESS;
  }
  *transport_p = _kest_transport_new_for_tcp_socket(host, port, family, noncefile, error);
  return *transport_p != nullptr ? KEST_TRANSPORT_OPEN_OK : KEST_TRANSPORT_OPEN_DID_NOT_CONNECT;
}

namespace {

KestTransportOpenResult open_unixexec(KestAddressEntry *entry, KestTransport **transport_p, KestError *error) {
  const char *path = kest_address_entry_get_value(entry, "path");
  if (path == nullptr) {
    _kest_set_bad_address(error, nullptr, nullptr, "No process path specified");
    return KEST_TRANSPORT_OPEN_BAD_ADDRESS;
  }

  // argv1, argv2, ... up to the first gap; argv0 defaults to the path.
  unsigned n_args = 1;
  // With argv1 and argv3 but no argv2 the loop stops at n_args 2, so argv0 and argv1 are used and
  // argv3 is ignored.
  for (;; ++n_args) {
    char key[32];
    snprintf(key, sizeof key, "argv%u", n_args);
    if (kest_address_entry_get_value(entry, key) == nullptr)
      break;
  }
  // One slot more than there are arguments; kest_malloc0 zeroes it, and that gives the null
  // pointer that must end an argument vector.
  const char **argv = static_cast<const char **>(kest_malloc0(sizeof(char *) * (n_args + 1)));
  KestString address;
  bool address_ok = false;
  if (argv == nullptr || !_kest_string_init(&address)) {
    // `address` needs no freeing here: its initialisation either failed or was never reached.
    kest_free(argv);
    set_oom(error);
    return KEST_TRANSPORT_OPEN_DID_NOT_CONNECT;
  }
  KestString value;
  _kest_string_init_const(&value, path);
  bool ok = _kest_string_append(&address, "unixexec:path=") && _kest_address_append_escaped(&address, &value);
  // Fills argv and the reported address together, so the address shows the arguments really
  // passed, the default argv0 included. Values are escaped because a comma inside one would
  // otherwise read as the start of another key. The pointers are borrowed from the entry, so only
  // the array is freed below.
  for (unsigned i = 0; ok && i < n_args; ++i) {
    char key[32];
    snprintf(key, sizeof key, "argv%u", i);
    const char *arg = kest_address_entry_get_value(entry, key);
    argv[i] = arg != nullptr ? arg : path;
    _kest_string_init_const(&value, argv[i]);
    ok = _kest_string_append_printf(&address, ",argv%u=", i) && _kest_address_append_escaped(&address, &value);
  }
  address_ok = ok;
  // Stays the result unless a transport is made, which covers lack of memory, a process that could
  // not be started and a failed wrapping alike.
  KestTransportOpenResult result = KEST_TRANSPORT_OPEN_DID_NOT_CONNECT;
  if (!address_ok) {
    set_oom(error);
  } else {
    int fd = _kest_connect_exec(path, const_cast<char *const *>(argv), error);
    if (fd >= 0) {
      *transport_p = wrap_client_socket(fd, &address, error);
      if (*transport_p != nullptr)
        result = KEST_TRANSPORT_OPEN_OK;
    }
  }
  _kest_string_free(&address);
  kest_free(argv);
  return result;
}

}  // namespace

KestTransportOpenResult _kest_transport_open_unix_socket(KestAddressEntry *entry, KestTransport **transport_p,
                                                         KestError *error) {
  const char *method = kest_address_entry_get_method(entry);
  if (strcmp(method, "unixexec") == 0)
    return open_unixexec(entry, transport_p, error);
  if (strcmp(method, "unix") != 0)
    return KEST_TRANSPORT_OPEN_NOT_HANDLED;

  const char *path = kest_address_entry_get_value(entry, "path");
  const char *tmpdir = kest_address_entry_get_value(entry, "tmpdir");
  const char *abstract = kest_address_entry_get_value(entry, "abstract");
  // These checks come before any attempt to connect. Past them exactly one of `path` and
  // `abstract` is set, which is why the choice at the end needs to test `path` alone.
  if (tmpdir != nullptr) {
    _kest_set_bad_address(error, nullptr, nullptr,
                          "cannot use the \"tmpdir\" option for an address to connect to, only in an address to "
                          "listen on");
    return KEST_TRANSPORT_OPEN_BAD_ADDRESS;
  }
  if (path != nullptr && abstract != nullptr) {
    _kest_set_bad_address(error, nullptr, nullptr, "can't specify both \"path\" and \"abstract\" options in an address");
    return KEST_TRANSPORT_OPEN_BAD_ADDRESS;
  }
  if (path == nullptr && abstract == nullptr) {
    _kest_set_bad_address(error, "unix", "path or abstract", nullptr);
    return KEST_TRANSPORT_OPEN_BAD_ADDRESS;
  }
  *transport_p = path != nullptr ? _kest_transport_new_for_domain_socket(path, false, error)
                                 : _kest_transport_new_for_domain_socket(abstract, true, error);
  return *transport_p != nullptr ? KEST_TRANSPORT_OPEN_OK : KEST_TRANSPORT_OPEN_DID_NOT_CONNECT;
}
