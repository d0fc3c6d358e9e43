// Moving messages through a client and a server socket transport over a
// local socket pair: write, read, cut into messages and queue, for small
// and large messages.  The transports run against a minimal stand-in
// connection (queues and a watch list) driven by poll.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>

#include <deque>
#include <string>
#include <vector>

#include "kest/platform/fd-io.h"
#include "kest/wire/header.h"
#include "kest/kest-memory.h"
#include "kest/kest-message.h"
#include "kest/wire/marshal-basic.h"
#include "kest/message/message.h"
#include "kest/transport/socket-transport.h"
#include "kest/transport/transport.h"
#include "kest/loop/watch.h"

namespace {

// Drives two transports over one socket pair by hand. Each end's Conn holds its queues and watch
// list, and the ops table leads its transport back to that Conn. A message pushed to the client's
// outgoing queue is written by the client transport and ends up in the server's incoming queue.
// step does one poll round for both ends, first to finish the handshake in TransportPair and later
// while a benchmark waits for its messages. Everything runs on one thread, so neither end moves
// unless a call drives it.
struct Conn {
  KestTransport *transport = nullptr;
  KestWatchList *watches = _kest_watch_list_new();
  std::deque<KestMessage *> outgoing;
  std::deque<KestMessage *> incoming;
};

// Undoes the cast made in TransportPair: the pointer the transport carries is the address of a
// Conn, so it must not be passed to real connection functions.
Conn *conn(KestConnection *c) { return reinterpret_cast<Conn *>(c); }

// The entries are matched to the struct by position, so their order must follow its declaration.
const KestTransportConnectionOps kOps = {
    [](KestConnection *) {},
    [](KestConnection *) {},
    [](KestConnection *c) { return c; },
    [](KestConnection *) {},
    [](KestConnection *c, KestList *link) {
      // The queue takes over the message's reference, and the benchmark drops it after counting
      // the message.
      conn(c)->incoming.push_back(static_cast<KestMessage *>(link->data));
      _kest_list_free_link(link);
    },
    [](KestConnection *c) { return !conn(c)->outgoing.empty(); },
    [](KestConnection *c) { return conn(c)->outgoing.front(); },
    [](KestConnection *c, KestMessage *m) {
      // Drops the reference the benchmark added when it pushed the message.
      conn(c)->outgoing.pop_front();
      kest_message_unref(m);
    },
    [](KestConnection *c, KestWatch *w) { return _kest_watch_list_add_watch(conn(c)->watches, w); },
    [](KestConnection *c, KestWatch *w) { _kest_watch_list_remove_watch(conn(c)->watches, w); },
    [](KestConnection *c, KestWatch *w, bool on) { _kest_watch_list_toggle_watch(conn(c)->watches, w, on); },
    [](KestWatch *w, unsigned int condition, void *data) {
      return _kest_transport_handle_watch(static_cast<Conn *>(data)->transport, w, condition);
    },
    [](KestConnection *) {},
    [](KestConnection *c, KestMessage **messages, unsigned max) {
      // Copies up to max pointers from the front without taking references, since the messages
      // stay queued until the entry above pops them. With 64 queued and a max of 16, it returns
      // 16.
      unsigned n = 0;
      for (KestMessage *m : conn(c)->outgoing) {
        if (n == max)
          break;
        messages[n++] = m;
      }
      return n;
    },
};

// The same without a view of the queue: the transport writes one message
// per write, as a baseline for gathering.
const KestTransportConnectionOps kOpsOneByOne = [] {
  KestTransportConnectionOps ops = kOps;
  ops.peek_messages_to_send_unlocked = nullptr;
  return ops;
}();

// One round of polling both ends' enabled watches and handling them.
void step(Conn *a, Conn *b) {
  std::vector<KestWatch *> watched;
  std::vector<struct pollfd> pfds;
  for (Conn *c : {a, b}) {
    _kest_transport_queue_messages(c->transport);
    for (KestList *l = _kest_list_get_first_link(&c->watches->watches); l != nullptr;
         l = _kest_list_get_next_link(&c->watches->watches, l)) {
      KestWatch *w = static_cast<KestWatch *>(l->data);
      if (!_kest_watch_get_enabled(w))
        continue;
      unsigned int f = kest_watch_get_flags(w);
      // A handler may remove watches while the round is still running, so each one is referenced
      // until the round ends. watched and pfds grow together, and index i means the same watch in
      // both.
      watched.push_back(_kest_watch_ref(w));
      pfds.push_back({kest_watch_get_fd(w), short(((f & KEST_WATCH_READABLE) ? POLLIN : 0) |
                                                  ((f & KEST_WATCH_WRITABLE) ? POLLOUT : 0)),
                      0});
    }
  }
  // Waits at most 100 ms, so a round with nothing ready still returns to the caller's loop
  // condition.
  poll(pfds.data(), nfds_t(pfds.size()), 100);
  for (size_t i = 0; i < pfds.size(); ++i) {
    short r = pfds[i].revents;
    if (r != 0 && kest_watch_get_fd(watched[i]) >= 0)
      kest_watch_handle(watched[i], ((r & POLLIN) ? KEST_WATCH_READABLE : 0) |
                                        ((r & POLLOUT) ? KEST_WATCH_WRITABLE : 0) |
                                        ((r & POLLHUP) ? KEST_WATCH_HANGUP : 0));
  }
  for (KestWatch *w : watched)
    _kest_watch_unref(w);
}

KestMessage *message_of_size(int total) {
  KestMessage *m = kest_message_new_signal("/a", "a.b", "C");
  kest_message_set_serial(m, 1);
  const char *signature = "s";
  _kest_header_set_field_basic(&m->header, KEST_HEADER_FIELD_SIGNATURE, KEST_TYPE_SIGNATURE, &signature);
  // A string body takes 4 bytes of length, the text and a closing nul, hence the 5. With a 64-byte
  // header and a total of 128, the text gets 59 bytes and the body 64. The signature must be set
  // before this, because it lengthens the header.
  int text_len = total - _kest_string_get_length(&m->header.data) - 5;
  // When the header alone already uses up the total, the text is empty and the message comes out
  // larger than asked.
  std::string text(text_len > 0 ? size_t(text_len) : 0, 'a');
  const char *value = text.c_str();
  _kest_marshal_write_basic(&m->body, 0, KEST_TYPE_STRING, &value, KEST_HOST_BYTE_ORDER, nullptr);
  kest_message_lock(m);
  return m;
}

// Two socket transports over a socket pair, authenticated with each
// other, using the ops given.
struct TransportPair {
  Conn client, server;
  bool ready = false;

  explicit TransportPair(const KestTransportConnectionOps *ops) {
    // Without this, writing to a socket whose other end has closed would end the whole process.
    // The setting stays in force for the process.
    signal(SIGPIPE, SIG_IGN);
    int fd1, fd2;
    if (!_kest_full_duplex_pipe(&fd1, &fd2, false, nullptr))
      return;
    KestString guid, address;
    _kest_string_init_const(&guid, "0123456789abcdef0123456789abcdef");
    _kest_string_init_const(&address, "unix:path=/bench");
    client.transport = _kest_transport_new_for_socket(fd1, nullptr, &address);
    server.transport = _kest_transport_new_for_socket(fd2, &guid, nullptr);
    _kest_transport_set_connection(client.transport, reinterpret_cast<KestConnection *>(&client), ops);
    _kest_transport_set_connection(server.transport, reinterpret_cast<KestConnection *>(&server), ops);
    // Authentication needs several exchanges, so both ends are stepped together. The cap of 1000
    // rounds makes a stuck handshake end with ready still false.
    for (int i = 0; i < 1000 && !(client.transport->authenticated && server.transport->authenticated); ++i)
      step(&client, &server);
    ready = client.transport->authenticated && server.transport->authenticated;
  }
  TransportPair(const TransportPair &) = delete;
  TransportPair &operator=(const TransportPair &) = delete;
  ~TransportPair() {
    for (Conn *c : {&client, &server}) {
      // The transports are null when the socket pair could not be made. The watch list goes last,
      // because the remove-watch entry of the ops works on it.
      if (c->transport != nullptr) {
        _kest_transport_disconnect(c->transport);
        _kest_transport_unref(c->transport);
      }
      _kest_watch_list_free(c->watches);
    }
  }
};

void BM_SocketTransportOneWay(benchmark::State &state) {
  TransportPair pair(&kOps);
  if (!pair.ready) {
    state.SkipWithError("no authenticated socket pair");
    return;
  }
  Conn &client = pair.client, &server = pair.server;
  KestMessage *message = message_of_size(int(state.range(0)));
  for (auto _ : state) {
    client.outgoing.push_back(kest_message_ref(message));
    _kest_transport_do_iteration(client.transport, KEST_ITERATION_DO_WRITING, -1);
    // One write need not carry a whole large message, so both ends are stepped: the client can
    // finish writing while the server reads.
    while (server.incoming.empty() && _kest_transport_get_is_connected(server.transport))
      step(&client, &server);
    kest_message_unref(server.incoming.front());
    server.incoming.pop_front();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  kest_message_unref(message);
}
BENCHMARK(BM_SocketTransportOneWay)->Arg(128)->Arg(2048)->Arg(65536)->Arg(1 << 20);

// Bursts of 64 queued messages of range(0) bytes, written one per write
// (range(1) = 0) or gathered several to a write (range(1) = 1).
void BM_SocketTransportQueuedBurst(benchmark::State &state) {
  TransportPair pair(state.range(1) != 0 ? &kOps : &kOpsOneByOne);
  if (!pair.ready) {
    state.SkipWithError("no authenticated socket pair");
    return;
  }
  Conn &client = pair.client, &server = pair.server;
  constexpr size_t kBurst = 64;
  KestMessage *message = message_of_size(int(state.range(0)));
  for (auto _ : state) {
    for (size_t i = 0; i < kBurst; ++i)
      client.outgoing.push_back(kest_message_ref(message));
    // The server is not stepped in this loop, so the burst has to fit in what the sockets buffer.
    // The largest case here is 64 * 1024 = 65536 bytes.
    while (!client.outgoing.empty() && _kest_transport_get_is_connected(client.transport))
      _kest_transport_do_iteration(client.transport, KEST_ITERATION_DO_WRITING, -1);
    while (server.incoming.size() < kBurst && _kest_transport_get_is_connected(server.transport))
      step(&client, &server);
    for (KestMessage *m : server.incoming)
      kest_message_unref(m);
    server.incoming.clear();
  }
  // Counts messages rather than bytes, which lets the two write modes be compared directly at each
  // size.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBurst));
  kest_message_unref(message);
}
BENCHMARK(BM_SocketTransportQueuedBurst)->ArgsProduct({{64, 200, 1024}, {0, 1}});

}  // namespace
