// Transports over real sockets: opening an address entry and every way it
// can be refused, the credentials byte and authentication between a
// client and a server end, admission of the authenticated peer, whole
// messages (large ones and ones with descriptors) in both directions, and
// the live-message limits that switch reading off and on.
//
// The ends run against a small stand-in connection that keeps the watch
// list and both message queues, and a loop that polls the enabled watches.
#include "kest/transport/transport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kest/transport/address.h"
#include "kest/transport/auth.h"
#include "kest/transport/autolaunch.h"
#include "kest/foundation/counter.h"
#include "kest/foundation/fault-injection.h"
#include "kest/platform/fd-io.h"
#include "kest/kest-address.h"
#include "kest/wire/marshal-basic.h"
#include "kest/message/message-loader.h"
#include "kest/message/message.h"
#include "kest/platform/nonce.h"
#include "kest/platform/process.h"
#include "kest/platform/socket-listen.h"
#include "kest/transport/socket-transport.h"
#include "kest/platform/sockets.h"
#include "kest/foundation/string-buffer.h"
#include "kest/loop/watch.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::ScopedError;
using kest_test::TempDir;

// Joins a client transport and a server transport over a real socket, mostly within one process
// and one thread, and checks what each side sees. A transport calls back into its FakeConnection
// through kFakeOps: writing takes messages from `outgoing`, and queueing puts finished ones into
// `incoming`. pump() is the event loop that alternates dispatching and polling until a condition
// holds. Pair sets up the usual case in the order listen, connect, accept, attach; tests then
// authenticate before they rely on messages flowing. The connection lock is a plain flag, so the
// callbacks can detect a second taking or a release without holding.
const char kGuid[] = "0123456789abcdef0123456789abcdef";
const char kOtherGuid[] = "ffffffffffffffffffffffffffffffff";

// ---------------------------------------------------------------------
// The stand-in connection.

// The stand-in connection's functions, handed to each transport it attaches.
extern const KestTransportConnectionOps kFakeOps;

// Passed to the transport as an opaque KestConnection pointer and cast back by fake(), so nothing
// may look inside it as a real connection. Both queues own one reference to each message they
// hold. `transport` stays null until attach(), and the state helpers that tests call on an end
// that may be unattached check for that.
struct FakeConnection {
  KestTransport *transport = nullptr;
  KestWatchList *watches = nullptr;
  std::deque<KestMessage *> outgoing;  // oldest first
  std::deque<KestMessage *> incoming;
  bool lock_held = false;
  int refs = 0;
  int status_updates = 0;  // times the transport had the dispatch status re-read

  FakeConnection() { watches = _kest_watch_list_new(); }
  // The order matters. The transport goes first, with the lock flag set as the release callbacks
  // expect, because disconnecting may still take its watches off through the callbacks and so
  // needs the watch list alive. The list follows, and then the references left in the queues are
  // given back.
  ~FakeConnection() {
    if (transport != nullptr) {
      lock_held = true;
      _kest_transport_disconnect(transport);
      _kest_transport_unref(transport);
    }
    _kest_watch_list_free(watches);
    for (KestMessage *m : outgoing)
      kest_message_unref(m);
    for (KestMessage *m : incoming)
      kest_message_unref(m);
  }

  KestConnection *as_connection() { return reinterpret_cast<KestConnection *>(this); }

  // Takes over the caller's reference, which the destructor releases. The pointer is stored before
  // the transport learns of the connection, so a callback made during that call already finds it.
  void attach(KestTransport *t) {
    transport = t;
    lock_held = true;
    EXPECT_TRUE(_kest_transport_set_connection(t, as_connection(), &kFakeOps));
    lock_held = false;
  }

  // What the connection does when asked for its dispatch status.
  void dispatch() {
    // An end that was not attached is passed over, so pump() can be given it. The result of
    // queueing is dropped: messages that could not be queued for lack of memory get another try at
    // the next dispatch.
    if (transport == nullptr)
      return;
    lock_held = true;
    _kest_transport_queue_messages(transport);
    lock_held = false;
  }

  // Queues a message and tries to write it at once, as sending does.
  void send(KestMessage *message) {
    // The queue takes over the caller's reference, and the message-sent callback gives it back, so
    // the message may be gone when this returns. The iteration does not block: what the socket
    // refuses stays at the front for the write watch to finish.
    outgoing.push_back(message);
    lock_held = true;
    _kest_transport_do_iteration(transport, KEST_ITERATION_DO_WRITING, -1);
    lock_held = false;
  }

  bool connected() const { return transport != nullptr && _kest_transport_get_is_connected(transport); }
  bool authenticated() const { return transport != nullptr && transport->authenticated; }

  // The cast is valid because each transport attached here runs over a socket, and it relies on
  // the general transport being the start of the socket one.
  KestTransportSocket *socket_transport() const { return reinterpret_cast<KestTransportSocket *>(transport); }
  bool read_watch_on() const {
    // A missing watch counts as switched off, so these helpers can also be asked after the
    // transport has dropped its watches.
    KestWatch *w = socket_transport()->read_watch;
    return w != nullptr && _kest_watch_get_enabled(w);
  }
  bool write_watch_on() const {
    KestWatch *w = socket_transport()->write_watch;
    return w != nullptr && _kest_watch_get_enabled(w);
  }
};

FakeConnection *fake(KestConnection *connection) { return reinterpret_cast<FakeConnection *>(connection); }

// The entries are matched to the members of KestTransportConnectionOps by position alone. Lock and
// unlock have the same signature, so swapping them would compile and show up as failures of the
// lock checks. The lambdas capture nothing, as plain function pointers require, and find their
// state through fake().
const KestTransportConnectionOps kFakeOps = {
    [](KestConnection *c) {
      EXPECT_FALSE(fake(c)->lock_held) << "connection lock taken twice";
      fake(c)->lock_held = true;
    },
    [](KestConnection *c) {
      EXPECT_TRUE(fake(c)->lock_held) << "connection lock released without being held";
      fake(c)->lock_held = false;
    },
    [](KestConnection *c) {
      fake(c)->refs += 1;
      return c;
    },
    [](KestConnection *c) { fake(c)->refs -= 1; },
    [](KestConnection *c, KestList *link) {
      // The message's reference moves from the list link into the queue, and then the empty link
      // is freed.
      fake(c)->incoming.push_back(static_cast<KestMessage *>(link->data));
      _kest_list_free_link(link);
    },
    [](KestConnection *c) { return !fake(c)->outgoing.empty(); },
    [](KestConnection *c) { return fake(c)->outgoing.front(); },
    [](KestConnection *c, KestMessage *message) {
      // Messages must be reported as sent in queue order. Popping releases the reference that the
      // queue held.
      EXPECT_EQ(fake(c)->outgoing.front(), message);
      fake(c)->outgoing.pop_front();
      kest_message_unref(message);
    },
    [](KestConnection *c, KestWatch *w) { return _kest_watch_list_add_watch(fake(c)->watches, w); },
    [](KestConnection *c, KestWatch *w) { _kest_watch_list_remove_watch(fake(c)->watches, w); },
    [](KestConnection *c, KestWatch *w, bool enabled) { _kest_watch_list_toggle_watch(fake(c)->watches, w, enabled); },
    [](KestWatch *w, unsigned int condition, void *data) {
      // Stands for the connection's watch handler: it takes the lock, passes the event on and lets
      // go. The result goes back to the caller of kest_watch_handle, where false means that the
      // event was not handled for lack of memory and should be tried again.
      FakeConnection *c = static_cast<FakeConnection *>(data);
      c->lock_held = true;
      bool ok = _kest_transport_handle_watch(c->transport, w, condition);
      c->lock_held = false;
      return ok;
    },
    [](KestConnection *c) {
      // Expects the lock held and releases it, then counts the request. Tests compare the count to
      // see that the connection was told to look for messages again.
      EXPECT_TRUE(fake(c)->lock_held) << "connection lock released without being held";
      fake(c)->lock_held = false;
      fake(c)->status_updates += 1;
    },
    [](KestConnection *c, KestMessage **messages, unsigned max) {
      unsigned n = 0;
      // Offers up to `max` of the oldest messages for one gathered write. They stay queued and no
      // reference is added; each leaves the queue when the transport reports it as sent.
      for (KestMessage *m : fake(c)->outgoing) {
        if (n == max)
          break;
        messages[n++] = m;
      }
      return n;
    },
};

// Connections ignore the broken-pipe signal; so does the stand-in.
const bool broken_pipe_ignored = (signal(SIGPIPE, SIG_IGN), true);

long now_ms() {
  using namespace std::chrono;
  // The steady clock keeps deadlines right when the system time is changed during a run.
  return long(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Polls the enabled watches of the given connections and lets them handle
// what happened, until done() holds or timeout_ms passed.
bool pump(const std::vector<FakeConnection *> &conns, const std::function<bool()> &done, int timeout_ms = 5000) {
  long deadline = now_ms() + timeout_ms;
  for (;;) {
    // Dispatching comes before the check, so that messages read in the previous round are in
    // `incoming` when done() looks.
    for (FakeConnection *c : conns)
      c->dispatch();
    if (done())
      return true;
    // The comparison is strict, so a limit of 0 still usually gives one round: started at
    // millisecond 1000, the deadline is 1000 and 1000 > 1000 is false. Some tests use this to give
    // an end a short turn.
    if (now_ms() > deadline)
      return false;

    std::vector<std::pair<FakeConnection *, KestWatch *>> watched;
    std::vector<struct pollfd> pfds;
    for (FakeConnection *c : conns) {
      for (KestList *link = _kest_list_get_first_link(&c->watches->watches); link != nullptr;
           link = _kest_list_get_next_link(&c->watches->watches, link)) {
        KestWatch *w = static_cast<KestWatch *>(link->data);
        if (!_kest_watch_get_enabled(w) || kest_watch_get_fd(w) < 0)
          continue;
        unsigned int flags = kest_watch_get_flags(w);
        short events = short(((flags & KEST_WATCH_READABLE) ? POLLIN : 0) | ((flags & KEST_WATCH_WRITABLE) ? POLLOUT : 0));
        // The extra reference keeps each watch alive for the whole round, since a handler may make
        // its transport drop watches that appear later in this list.
        watched.emplace_back(c, _kest_watch_ref(w));
        pfds.push_back({kest_watch_get_fd(w), events, 0});
      }
    }
    // The 20 ms cap returns control to the checks above even when no descriptor becomes ready.
    // With no enabled watch the call is merely a short sleep.
    int ready = poll(pfds.data(), nfds_t(pfds.size()), 20);
    for (size_t i = 0; ready > 0 && i < pfds.size(); ++i) {
      short r = pfds[i].revents;
      KestWatch *w = watched[i].second;
      // A handler that ran earlier in this round may have invalidated this watch, for example by
      // disconnecting. Its descriptor then reads as negative and the event is dropped.
      if (r == 0 || kest_watch_get_fd(w) < 0)
        continue;
      // poll reports errors and hang-ups without being asked for them, so they are passed on even
      // though `events` names just input and output.
      unsigned int condition = ((r & POLLIN) ? KEST_WATCH_READABLE : 0) | ((r & POLLOUT) ? KEST_WATCH_WRITABLE : 0) |
                               ((r & POLLERR) ? KEST_WATCH_ERROR : 0) | ((r & POLLHUP) ? KEST_WATCH_HANGUP : 0);
      // The result can be ignored. An event that failed for lack of memory leaves the descriptor
      // ready, so the next poll reports it again.
      kest_watch_handle(w, condition);
    }
    for (auto &entry : watched)
      _kest_watch_unref(entry.second);
  }
}

// ---------------------------------------------------------------------
// Messages.

// A signal whose body is one string of `payload` bytes (none for 0),
// carrying a duplicate of fd when fd >= 0.
KestMessage *make_message(uint32_t serial, size_t payload, int fd = -1) {
  KestMessage *m = kest_message_new_signal("/org/ostrel/Test", "org.ostrel.Test", "Ping");
  EXPECT_NE(m, nullptr);
  kest_message_set_serial(m, serial);
  if (payload > 0) {
    std::string text(payload, 'x');
    // The text depends on both position and serial, so shifted or swapped bytes show up in a
    // comparison. For serial 1 it starts 'b', 'i', 'p', since (0 + 1), (7 + 1) and (14 + 1) are 1,
    // 8 and 15.
    for (size_t i = 0; i < payload; ++i)
      text[i] = char('a' + (i * 7 + serial) % 26);
    const char *p = text.c_str();
    EXPECT_TRUE(_kest_marshal_write_basic(&m->body, 0, KEST_TYPE_STRING, &p, KEST_HOST_BYTE_ORDER, nullptr));
    // The signature field has to describe the body just written, here one string. A message
    // without payload gets neither.
    const char *signature = "s";
    EXPECT_TRUE(_kest_header_set_field_basic(&m->header, KEST_HEADER_FIELD_SIGNATURE, KEST_TYPE_SIGNATURE, &signature));
  }
  if (fd >= 0) {
    // The message gets its own duplicate, so the caller still has to close the descriptor it
    // passed in. The header field must state the same number as n_unix_fds, because the receiver
    // learns from it how many descriptors belong to the message.
    m->unix_fds = static_cast<int *>(kest_malloc(sizeof(int)));
    m->unix_fds[0] = dup(fd);
    m->n_unix_fds = 1;
    m->n_unix_fds_allocated = 1;
    uint32_t one = 1;
    EXPECT_TRUE(_kest_header_set_field_basic(&m->header, KEST_HEADER_FIELD_UNIX_FDS, KEST_TYPE_UINT32, &one));
  }
  return m;
}

// Gives the whole message as bytes, header included, so that equal strings mean equal messages.
// The length is passed explicitly because the bytes contain NULs. Take it before sending: a
// written message may already have been freed.
std::string wire_form(KestMessage *m) {
  char *data;
  int len;
  EXPECT_TRUE(kest_message_marshal(m, &data, &len));
  std::string bytes(data, size_t(len));
  kest_free(data);
  return bytes;
}

// Writes through the descriptor a message carries and reads it back from
// the pipe it should belong to.
bool descriptor_reaches(KestMessage *m, int pipe_read_end) {
  if (m->n_unix_fds != 1)
    return false;
  if (write(m->unix_fds[0], "!", 1) != 1)
    return false;
  struct pollfd pfd = {pipe_read_end, POLLIN, 0};
  // A zero timeout is enough, since a byte written to a pipe can be read at its other end at once.
  // If the descriptor belongs to some other pipe, the poll finds nothing and the answer is false.
  if (poll(&pfd, 1, 0) != 1)
    return false;
  char byte;
  return read(pipe_read_end, &byte, 1) == 1 && byte == '!';
}

// ---------------------------------------------------------------------
// Listening and connecting.

enum class Kind { Unix, Tcp, NonceTcp };

const char *kind_name(Kind kind) {
  switch (kind) {
    case Kind::Unix:
      return "unix";
    case Kind::Tcp:
      return "tcp";
    case Kind::NonceTcp:
      return "nonce-tcp";
  }
  return "?";
}

// A listening socket for one kind of address, with everything a client needs to reach it. It owns
// the socket, the temporary directory and, for nonce-tcp, the nonce file. Setup problems are
// recorded as test failures and leave fd_ at -1.
class Listener {
 public:
  explicit Listener(Kind kind) : kind_(kind) {
    ScopedError error;
    if (kind == Kind::Unix) {
      path_ = tmp_.file("socket");
      fd_ = _kest_listen_unix_socket(path_.c_str(), false, &error);
      EXPECT_GE(fd_, 0) << error.message();
      return;
    }
    if (kind == Kind::NonceTcp) {
      EXPECT_TRUE(_kest_noncefile_create(&nonce_, &error)) << error.message();
      // Remembered so that the destructor deletes the nonce file just where one was made; for the
      // other kinds nonce_ is not set up.
      have_nonce_ = true;
    }
    KestString port;
    EXPECT_TRUE(_kest_string_init(&port));
    int *fds = nullptr;
    // Port "0" lets the system choose a free port, which comes back in `port` and goes into the
    // addresses. This keeps tests that run side by side from colliding.
    int n = _kest_listen_tcp_socket("127.0.0.1", "0", "ipv4", &port, &fds, &error);
    EXPECT_EQ(n, 1) << error.message();
    if (n >= 1)
      fd_ = fds[0];
    for (int i = 1; i < n; ++i)
      close(fds[i]);
    kest_free(fds);
    port_ = _kest_string_get_const_data(&port);
    _kest_string_free(&port);
  }
  ~Listener() {
    if (fd_ >= 0)
      close(fd_);
    if (have_nonce_)
      _kest_noncefile_delete(&nonce_, nullptr);
  }

  // The address a client connects with, and the one its transport reports.
  std::string address() const {
    // The path values are escaped here because this text is going to be parsed. reported_address()
    // has them raw, as the transport gives them back, so the two differ as soon as a path contains
    // a character that needs escaping.
    switch (kind_) {
      case Kind::Unix:
        return "unix:path=" + escaped(path_);
      case Kind::Tcp:
        return "tcp:host=127.0.0.1,port=" + port_ + ",family=ipv4";
      case Kind::NonceTcp:
        return "nonce-tcp:host=127.0.0.1,port=" + port_ + ",family=ipv4,noncefile=" + escaped(nonce_path());
    }
    return "";
  }
  std::string reported_address() const {
    switch (kind_) {
      case Kind::Unix:
        return "unix:path=" + path_;
      case Kind::Tcp:
        return "tcp:host=127.0.0.1,port=" + port_ + ",family=ipv4";
      case Kind::NonceTcp:
        return "nonce-tcp:host=127.0.0.1,port=" + port_ + ",family=ipv4,noncefile=" + nonce_path();
    }
    return "";
  }

  // The next connection (its nonce checked for nonce-tcp), non-blocking.
  int accept() {
    // The wait is bounded, so a client that did not connect fails the test instead of hanging it.
    // The result is also -1 when the nonce is wrong, and the socket is closed then.
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1)
      return -1;
    int fd = _kest_accept(fd_);
    if (fd >= 0) {
      // Must come before the nonce is read: the check relies on a read returning with an
      // incomplete result, not blocking, when the bytes have yet to arrive.
      EXPECT_TRUE(_kest_set_fd_nonblocking(fd, nullptr));
    }
    if (fd >= 0 && kind_ == Kind::NonceTcp && !nonce_matches(fd)) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Reads and checks the nonce of the new connection, waiting for it at
  // most 5 s.
  bool nonce_matches(int fd) {
    KestNonceCheck check;
    if (!_kest_nonce_check_init(&check, &nonce_, nullptr))
      return false;
    for (;;) {
      // The nonce may come in pieces. The check keeps what it has so far, and the loop waits for
      // more input until the result is final.
      KestNonceCheckResult result = _kest_nonce_check_read(&check, fd, nullptr);
      if (result != KEST_NONCE_CHECK_INCOMPLETE)
        return result == KEST_NONCE_CHECK_MATCHED;
      struct pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, 5000) != 1) {
        _kest_nonce_check_clear(&check);
        return false;
      }
    }
  }

  // Accepts and closes whatever is waiting.
  void drain() {
    for (;;) {
      // With a zero timeout this returns as soon as nothing waits. The allocation sweep needs it,
      // because each successful open leaves a connection in the listen queue, which would fill up
      // in the end.
      struct pollfd pfd = {fd_, POLLIN, 0};
      if (poll(&pfd, 1, 0) != 1)
        return;
      int fd = _kest_accept(fd_);
      if (fd < 0)
        return;
      close(fd);
    }
  }

  Kind kind() const { return kind_; }
  const std::string &path() const { return path_; }
  TempDir &dir() { return tmp_; }

 private:
  static std::string escaped(const std::string &value) {
    char *e = kest_address_escape_value(value.c_str());
    std::string out = e;
    kest_free(e);
    return out;
  }
  std::string nonce_path() const { return _kest_string_get_const_data(&nonce_.path); }

  Kind kind_;
  // Members are destroyed after the destructor's body has run, so the directory is still there
  // while the socket is closed and the nonce file deleted.
  TempDir tmp_;
  std::string path_;
  std::string port_;
  KestNonceFile nonce_;
  bool have_nonce_ = false;
  int fd_ = -1;
};

// Parses address and opens its first entry.
KestTransport *open_address(const std::string &address, KestError *error) {
  // Parsing and opening report through the same error, so a caller can't tell from a null result
  // which step failed, just from the error's name. The entries are freed right after opening, as
  // the transport no longer needs them.
  KestAddressEntry **entries;
  int n;
  if (!kest_parse_address(address.c_str(), &entries, &n, error))
    return nullptr;
  KestTransport *transport = _kest_transport_open(entries[0], error);
  kest_address_entries_free(entries);
  return transport;
}

KestTransport *server_transport(int fd) {
  // Being given a guid is what makes this the server end; a client that authenticates reads kGuid
  // back as its server's identity. The result may be null, which Pair checks before attaching.
  KestString guid;
  _kest_string_init_const(&guid, kGuid);
  return _kest_transport_new_for_socket(fd, &guid, nullptr);
}

// Keeps the cookie mechanism (which would use the keyring in the home
// directory) out of every conversation here.
const char *kNoCookie[] = {"EXTERNAL", "ANONYMOUS", nullptr};
const char *kAnonymousOnly[] = {"ANONYMOUS", nullptr};

struct PairOptions {
  // Appended to the listener's address as it stands, so a value has to bring its own comma, as in
  // ",guid=...".
  std::string address_suffix;
  const char **server_mechanisms = kNoCookie;
  bool allow_anonymous = false;
};

// A client end opened from the listener's address and the server end of
// the accepted socket, both attached to stand-in connections.
struct Pair {
  // Members are destroyed in reverse order: the server end, then the client end, then the listener
  // with its socket and files. The paths in the addresses thus stay valid while the transports
  // live.
  Listener listener;
  FakeConnection client;
  FakeConnection server;

  explicit Pair(Kind kind, const PairOptions &options = PairOptions()) : listener(kind) {
    ScopedError error;
    // Connecting completes before accept() is called, since the system queues the new connection.
    // That is why one thread can do both. For nonce-tcp the client has to send its nonce while
    // opening, because accept() below waits for it before the client is attached.
    KestTransport *c = open_address(listener.address() + options.address_suffix, &error);
    EXPECT_NE(c, nullptr) << error.name() << ": " << error.message();
    if (c == nullptr)
      return;
    // Set before attaching, so the list is in place when the conversation starts.
    EXPECT_TRUE(_kest_transport_set_auth_mechanisms(c, kNoCookie));
    int fd = listener.accept();
    EXPECT_GE(fd, 0);
    KestTransport *s = fd >= 0 ? server_transport(fd) : nullptr;
    EXPECT_NE(s, nullptr);
    if (s == nullptr) {
      // The client was not attached, so its reference is dropped here. Both `transport` members
      // stay null and ready() turns false.
      _kest_transport_unref(c);
      return;
    }
    EXPECT_TRUE(_kest_transport_set_auth_mechanisms(s, options.server_mechanisms));
    // TCP peers have no socket credentials: they get in as anonymous.
    _kest_transport_set_allow_anonymous(s, options.allow_anonymous || kind != Kind::Unix);
    client.attach(c);
    server.attach(s);
  }

  // A constructor can't return a failure, so each test asserts this before it touches either
  // transport.
  bool ready() const { return client.transport != nullptr && server.transport != nullptr; }

  bool pump_until(const std::function<bool()> &done, int timeout_ms = 5000) {
    return pump({&client, &server}, done, timeout_ms);
  }
  bool authenticate() {
    // Waits for both ends, because the client counts as authenticated once it has sent BEGIN,
    // before the server has read it.
    return pump_until([&] { return client.authenticated() && server.authenticated(); });
  }
};

// ---------------------------------------------------------------------
// Opening.

TEST(TransportOpenTest, RefusedEntriesReportTheirExactError) {
  // Names and texts are compared in full, down to the trailing newline of the abstract-socket
  // message, so a change of wording shows up here. The rows also fix which complaint wins: an
  // address with both path and tmpdir is refused for the tmpdir.
  struct Case {
    const char *address;
    const char *error_name;
    const char *message;
  } cases[] = {
      {"foo:bar=1", KEST_ERROR_BAD_ADDRESS,
       "Unknown address type (examples of valid types are \"tcp\" and on UNIX \"unix\")"},
      {"tcp:host=localhost", KEST_ERROR_BAD_ADDRESS, "Server address of type tcp was missing argument port"},
      {"tcp:host=localhost,port=1,noncefile=/tmp/n", KEST_ERROR_BAD_ADDRESS,
       "Server address of type tcp was missing argument noncefile"},
      {"nonce-tcp:host=localhost,port=1", KEST_ERROR_BAD_ADDRESS,
       "Server address of type nonce-tcp was missing argument noncefile"},
      {"nonce-tcp:noncefile=/tmp/n", KEST_ERROR_BAD_ADDRESS,
       "Server address of type nonce-tcp was missing argument port"},
      {"unix:tmpdir=/tmp", KEST_ERROR_BAD_ADDRESS,
       "Could not parse server address: cannot use the \"tmpdir\" option for an address to connect to, only in "
       "an address to listen on"},
      {"unix:path=/tmp/x,tmpdir=/tmp", KEST_ERROR_BAD_ADDRESS,
       "Could not parse server address: cannot use the \"tmpdir\" option for an address to connect to, only in "
       "an address to listen on"},
      {"unix:path=/tmp/x,abstract=x", KEST_ERROR_BAD_ADDRESS,
       "Could not parse server address: can't specify both \"path\" and \"abstract\" options in an address"},
      {"unix:", KEST_ERROR_BAD_ADDRESS, "Server address of type unix was missing argument path or abstract"},
      {"unix:abstract=kest-test", KEST_ERROR_NOT_SUPPORTED,
       "Operating system does not support abstract socket namespace\n"},
      {"unixexec:argv1=x", KEST_ERROR_BAD_ADDRESS, "Could not parse server address: No process path specified"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    ScopedError error;
    EXPECT_EQ(open_address(c.address, &error), nullptr);
    EXPECT_EQ(error.name(), c.error_name);
    EXPECT_EQ(error.message(), c.message);
  }
}

TEST(TransportOpenTest, NothingListeningFailsToConnect) {
  TempDir tmp;
  std::string closed_port_address;
  {
    // The listener is closed at the end of the block, so the address names a port that was valid a
    // moment ago and that nobody listens on now.
    Listener tcp(Kind::Tcp);
    closed_port_address = tcp.address();
  }
  for (const std::string &address : {"unix:path=" + tmp.file("nobody-here"), closed_port_address}) {
    SCOPED_TRACE(address);
    ScopedError error;
    EXPECT_EQ(open_address(address, &error), nullptr);
    EXPECT_FALSE(error.name().empty());
    // The name depends on the system's error and is left open. It must not be the bad-address
    // error, which would mean that the test did not get as far as connecting.
    EXPECT_NE(error.name(), KEST_ERROR_BAD_ADDRESS);
  }
}

TEST(TransportOpenTest, AutolaunchNeedsADisplay) {
  const char *saved = getenv("DISPLAY");
  // Copied because changing the environment may invalidate the pointer that getenv returned.
  // `saved` itself is later compared with null only, to tell an unset variable from an empty one.
  std::string saved_value = saved != nullptr ? saved : "";
  for (const char *display : {static_cast<const char *>(nullptr), ""}) {
    if (display == nullptr)
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", display, 1);
    ScopedError error;
    EXPECT_EQ(open_address("autolaunch:", &error), nullptr);
    EXPECT_EQ(error.name(), KEST_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(error.message(), "Unable to autolaunch a kest-daemon without a $DISPLAY for X11");
  }
  if (saved != nullptr)
    setenv("DISPLAY", saved_value.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

TEST(TransportOpenTest, SubprocessOutputIsCollectedAndAFailureCutsItBack) {
  struct Case {
    const char *script;
    bool ok;
    // The explicit length 16 keeps the NUL in the expected text: 12 characters of "unix:path=/x",
    // the NUL and "abc". A plain literal would end at the NUL.
    std::string output;  // appended after "old:" on success
    std::string message;
  } cases[] = {
      {"printf 'unix:path=/x\\0abc'", true, std::string("unix:path=/x\0abc", 16), ""},
      {"echo out; echo broken >&2; exit 3", false, "",
       "/bin/sh terminated abnormally with the following error: broken\n"},
      {"echo out; exit 1", false, "", "/bin/sh terminated abnormally without any error message"},
      {"kill -9 $$", false, "", "/bin/sh terminated abnormally without any error message"},
      {"read line; echo \"[$line]\"", true, "[]\n", ""},  // standard input is /dev/null
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    KestString result;
    ASSERT_TRUE(_kest_string_init(&result));
    // The text already present shows both rules: output is appended behind it, and after a failure
    // nothing but "old:" remains, even where the script had printed "out" before it failed.
    ASSERT_TRUE(_kest_string_append(&result, "old:"));
    const char *argv[] = {"/bin/sh", "-c", c.script, nullptr};
    ScopedError error;
    EXPECT_EQ(_read_subprocess_line_argv("/bin/sh", false, argv, &result, &error), c.ok);
    std::string got(_kest_string_get_const_data(&result), size_t(_kest_string_get_length(&result)));
    if (c.ok) {
      EXPECT_EQ(got, "old:" + c.output);
    } else {
      EXPECT_EQ(got, "old:");
      EXPECT_EQ(error.name(), KEST_ERROR_SPAWN_EXEC_FAILED);
      EXPECT_EQ(error.message(), c.message);
    }
    _kest_string_free(&result);
  }
}

TEST(TransportOpenTest, OpeningUnderAllocationFailureLeavesNothingBehind) {
  for (Kind kind : {Kind::Unix, Kind::NonceTcp}) {
    SCOPED_TRACE(kind_name(kind));
    Listener listener(kind);
    KestAddressEntry **entries;
    int n;
    ScopedError parse_error;
    // Parsed outside the sweep, so the injected failures hit the opening alone. The guid in the
    // address gives the cleanup an identity to check without any authentication.
    ASSERT_TRUE(kest_parse_address((listener.address() + ",guid=" + kGuid).c_str(), &entries, &n, &parse_error));
    KestTransport *transport = nullptr;
    kest_test::AllocSweep sweep;
    // The message loader goes without its initial reserve when that fails.
    sweep.failure_may_be_absorbed = true;
    sweep.run = [&] {
      ScopedError error;
      transport = _kest_transport_open(entries[0], &error);
      if (transport == nullptr) {
        // A failed run must blame memory. Another error name would mean that a failed allocation
        // was mistaken for, say, a bad address or a refused connection.
        EXPECT_EQ(error.name(), KEST_ERROR_NO_MEMORY) << error.message();
      }
      return transport != nullptr;
    };
    sweep.cleanup = [&] {
      if (transport != nullptr) {
        EXPECT_STREQ(_kest_transport_get_server_id(transport), kGuid);
        _kest_transport_unref(transport);
      }
      // Reset so that a cleanup after a failed run does not release the transport of an earlier
      // one again.
      transport = nullptr;
      listener.drain();
    };
    EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
    kest_address_entries_free(entries);
  }
}

// ---------------------------------------------------------------------
// Authentication and message exchange.

class TransportKindTest : public ::testing::TestWithParam<Kind> {};

TEST_P(TransportKindTest, EndsAuthenticateAndExchangeWholeMessages) {
  Pair pair(GetParam());
  ASSERT_TRUE(pair.ready());
  // Before anything happens: the client has its credentials byte to
  // send, the server only waits for input.
  EXPECT_TRUE(pair.client.write_watch_on());
  EXPECT_FALSE(pair.server.write_watch_on());
  EXPECT_TRUE(pair.server.read_watch_on());
  EXPECT_STREQ(_kest_transport_get_server_id(pair.client.transport), nullptr);

  ASSERT_TRUE(pair.authenticate());
  EXPECT_EQ(_kest_transport_get_address(pair.client.transport), pair.listener.reported_address());
  EXPECT_EQ(_kest_transport_get_address(pair.server.transport), nullptr);
  EXPECT_STREQ(_kest_transport_get_server_id(pair.client.transport), kGuid);
  EXPECT_EQ(_kest_transport_get_server_id(pair.server.transport), nullptr);

  bool local = GetParam() == Kind::Unix;
  EXPECT_EQ(_kest_transport_can_pass_unix_fd(pair.client.transport), local);
  EXPECT_EQ(_kest_transport_can_pass_unix_fd(pair.server.transport), local);
  unsigned long uid, pid;
  EXPECT_EQ(_kest_transport_get_unix_user(pair.server.transport, &uid), local);
  // uid starts out unset, so this also checks that the call writes a value when it answers false.
  EXPECT_EQ(uid, local ? _kest_geteuid() : 2147483647ul);
  EXPECT_EQ(_kest_transport_get_is_anonymous(pair.server.transport), !local);
  if (local) {
    EXPECT_TRUE(_kest_transport_get_unix_process_id(pair.server.transport, &pid));
    EXPECT_EQ(pid, _kest_getpid());
  }

  // Small, larger than one read, and larger than the socket buffer.
  std::vector<KestMessage *> sent = {make_message(1, 0), make_message(2, 5000), make_message(3, 400000),
                                     make_message(4, 10)};
  std::vector<std::string> wire;
  // The bytes are recorded before sending, because sending hands over the references and the
  // pointers in `sent` must not be followed afterwards. Just the number of entries is used from
  // then on.
  for (KestMessage *m : sent)
    wire.push_back(wire_form(m));
  for (KestMessage *m : sent)
    pair.client.send(m);
  ASSERT_TRUE(pair.pump_until([&] { return pair.server.incoming.size() == sent.size(); }));
  // Compared inside EXPECT_TRUE so that a mismatch in the 400000-byte message does not print both
  // texts.
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_TRUE(wire_form(pair.server.incoming[i]) == wire[i]) << "message " << i;
  EXPECT_TRUE(pair.client.outgoing.empty());
  // With an empty queue the watch has to be off; a writable socket would otherwise wake the loop
  // again and again.
  EXPECT_FALSE(pair.client.write_watch_on());

  // And the other way.
  KestMessage *reply = make_message(9, 3000);
  std::string reply_wire = wire_form(reply);
  pair.server.send(reply);
  ASSERT_TRUE(pair.pump_until([&] { return pair.client.incoming.size() == 1; }));
  EXPECT_TRUE(wire_form(pair.client.incoming[0]) == reply_wire);
  EXPECT_TRUE(pair.client.connected());
  EXPECT_TRUE(pair.server.connected());
}

INSTANTIATE_TEST_SUITE_P(Kinds, TransportKindTest, ::testing::Values(Kind::Unix, Kind::Tcp, Kind::NonceTcp),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                           // These names become part of the test names, where a hyphen is not
                           // allowed, so kind_name() with its "nonce-tcp" can't be used.
                           switch (info.param) {
                             case Kind::Unix:
                               return std::string("Unix");
                             case Kind::Tcp:
                               return std::string("Tcp");
                             case Kind::NonceTcp:
                               return std::string("NonceTcp");
                           }
                           return std::string("Unknown");
                         });

TEST(TransportMessagesTest, DescriptorsTravelWithTheirOwnMessageOnly) {
  Pair pair(Kind::Unix);
  ASSERT_TRUE(pair.ready());
  ASSERT_TRUE(pair.authenticate());
  int first[2], second[2];
  ASSERT_EQ(pipe(first), 0);
  ASSERT_EQ(pipe(second), 0);
  // The first message needs several writes; its descriptor must go with
  // the first of them only, or the second message would receive it.
  pair.client.send(make_message(1, 400000, first[1]));
  pair.client.send(make_message(2, 10, second[1]));
  pair.client.send(make_message(3, 10));
  ASSERT_TRUE(pair.pump_until([&] { return pair.server.incoming.size() == 3; }));
  EXPECT_TRUE(descriptor_reaches(pair.server.incoming[0], first[0]));
  EXPECT_TRUE(descriptor_reaches(pair.server.incoming[1], second[0]));
  EXPECT_EQ(pair.server.incoming[2]->n_unix_fds, 0u);
  EXPECT_TRUE(pair.server.connected());
  // The messages carried duplicates, so all four descriptors are still the test's own to close.
  for (int fd : {first[0], first[1], second[0], second[1]})
    close(fd);
}

TEST(TransportMessagesTest, BlockingIterationsAloneCarryTheClient) {
  Pair pair(Kind::Unix);
  ASSERT_TRUE(pair.ready());
  // The client's watches are never handled: only its own iterations,
  // which wait in poll with the connection lock released, move it.
  auto iterate_client = [&](unsigned int flags) {
    // The flag is raised as a real caller would hold the lock. While waiting, the transport lets
    // go of it through the callbacks, which check the pairing, and it has to hold it again on
    // return. The dispatch afterwards moves what was read into `incoming`.
    pair.client.lock_held = true;
    _kest_transport_do_iteration(pair.client.transport, flags, 20);
    EXPECT_TRUE(pair.client.lock_held) << "the lock must be taken again after polling";
    pair.client.lock_held = false;
    pair.client.dispatch();
  };
  auto run = [&](unsigned int flags, const std::function<bool()> &done) {
    long deadline = now_ms() + 5000;
    while (!done() && now_ms() < deadline) {
      iterate_client(flags);
      // A condition that does not hold and a limit of 0 give the server a short turn, so its side
      // of the conversation advances between the client's iterations.
      pump({&pair.server}, [] { return false; }, 0);
    }
    return done();
  };
  const unsigned int all = KEST_ITERATION_DO_READING | KEST_ITERATION_DO_WRITING | KEST_ITERATION_BLOCK;
  ASSERT_TRUE(run(all, [&] { return pair.client.authenticated() && pair.server.authenticated(); }));

  KestMessage *big = make_message(1, 400000);
  std::string wire = wire_form(big);
  // Pushed straight into the queue, since send() would write at once and this test wants the
  // iterations to do all the writing.
  pair.client.outgoing.push_back(big);
  ASSERT_TRUE(run(KEST_ITERATION_DO_WRITING | KEST_ITERATION_BLOCK, [&] { return pair.client.outgoing.empty(); }));
  ASSERT_TRUE(pair.pump_until([&] { return pair.server.incoming.size() == 1; }));
  EXPECT_TRUE(wire_form(pair.server.incoming[0]) == wire);

  pair.server.send(make_message(2, 100));
  ASSERT_TRUE(run(KEST_ITERATION_DO_READING | KEST_ITERATION_BLOCK, [&] { return pair.client.incoming.size() == 1; }));
  EXPECT_EQ(kest_message_get_serial(pair.client.incoming[0]), 2u);

  // Without reading or writing asked for, an iteration does nothing.
  pair.server.send(make_message(3, 100));
  for (int i = 0; i < 5; ++i) {
    // The message just sent is waiting in the socket, so an iteration that read without being
    // asked would show up as a second entry in `incoming`.
    iterate_client(KEST_ITERATION_BLOCK);
    pump({&pair.server}, [] { return false; }, 0);
  }
  EXPECT_EQ(pair.client.incoming.size(), 1u);
}

TEST(TransportMessagesTest, OneWatchEventMovesAboutThePerCallAmountOnly) {
  Pair pair(Kind::Unix);
  ASSERT_TRUE(pair.ready());
  ASSERT_TRUE(pair.authenticate());
  // Several calls' worth, with room in the socket for more than two.
  int sndbuf = 4 * KEST_SOCKET_MAX_BYTES_PER_ITERATION;
  ASSERT_EQ(setsockopt(pair.client.socket_transport()->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)), 0);
  KestMessage *first = make_message(1, 100);
  const size_t size = wire_form(first).size();
  // All messages here have the same payload and so the same size, which lets byte counts be worked
  // out as size times count. Dividing, rounding down and adding one gives a total just above eight
  // per-call amounts.
  const int n = int(8 * size_t(KEST_SOCKET_MAX_BYTES_PER_ITERATION) / size) + 1;
  pair.client.outgoing.push_back(first);
  for (int i = 2; i <= n; ++i)
    pair.client.outgoing.push_back(make_message(uint32_t(i), 100));
  ASSERT_GT(size * size_t(n), size_t(3 * KEST_SOCKET_MAX_BYTES_PER_ITERATION));

  // One writable event on the client: it stops once it has written more
  // than the per-call amount.
  KestWatch *write_watch = pair.client.socket_transport()->write_watch;
  ASSERT_TRUE(kest_watch_handle(write_watch, KEST_WATCH_WRITABLE));
  // Counts the messages that left the queue whole. A message that is partly written is still
  // queued and adds nothing, so this is a lower bound of what was written.
  size_t written = size * size_t(n - int(pair.client.outgoing.size()));
  EXPECT_GT(written, 0u);
  EXPECT_LE(written, size_t(KEST_SOCKET_MAX_BYTES_PER_ITERATION) + size);
  EXPECT_TRUE(pair.client.write_watch_on());

  // Write on while the socket takes it (its buffer may fill first); then
  // one readable event on the server reads at most two reads' worth.
  pump({&pair.client}, [&] { return pair.client.outgoing.empty(); }, 300);
  size_t pending = size * size_t(n - int(pair.client.outgoing.size()));
  // More must be waiting than the server may take in one event. Otherwise the upper limit checked
  // below would hold simply because the data ran out.
  ASSERT_GT(pending, size_t(2 * KEST_SOCKET_MAX_BYTES_PER_ITERATION) + size);
  KestWatch *read_watch = pair.server.socket_transport()->read_watch;
  ASSERT_TRUE(kest_watch_handle(read_watch, KEST_WATCH_READABLE));
  // No dispatch has run since the event, so these messages were queued by the read handler itself.
  EXPECT_GT(pair.server.incoming.size(), 0u);
  EXPECT_LE(pair.server.incoming.size() * size, size_t(2 * KEST_SOCKET_MAX_BYTES_PER_ITERATION));
  ASSERT_TRUE(pair.pump_until([&] { return pair.server.incoming.size() == size_t(n); }));
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(kest_message_get_serial(pair.server.incoming[size_t(i)]), uint32_t(i + 1));
}

// Write system calls this process has made so far, or -1 where the
// system does not count them.
long write_calls_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value;
  // Each line is a key with its colon and a number, so the key compares as "syscw:". If the file
  // is missing, the first extraction fails and the function ends with -1.
  while (io >> key >> value)
    if (key == "syscw:")
      return value;
  return -1;
}

// What a dispatch round queues for one recipient, up to the write budget
// of small messages, goes out in a couple of writes, not one per few
// dozen messages.
TEST(TransportMessagesTest, ABudgetOfSmallMessagesGoesOutInAFewWrites) {
  if (write_calls_so_far() < 0)
    GTEST_SKIP() << "this system does not count write calls";
  Pair pair(Kind::Unix);
  ASSERT_TRUE(pair.ready());
  ASSERT_TRUE(pair.authenticate());
  int sndbuf = 4 * KEST_SOCKET_MAX_BYTES_PER_ITERATION;
  ASSERT_EQ(setsockopt(pair.client.socket_transport()->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)), 0);
  const int n = 300;
  size_t bytes = 0;
  for (int i = 1; i <= n; ++i) {
    KestMessage *m = make_message(uint32_t(i), 64);
    bytes += wire_form(m).size();
    pair.client.outgoing.push_back(m);
  }
  // The total must stay below the per-call amount, or the handler would stop early and leave
  // messages queued for a reason that has nothing to do with gathering.
  ASSERT_LT(bytes, size_t(KEST_SOCKET_MAX_BYTES_PER_ITERATION));

  // Both samples are taken right around the handler, and taking one only reads, so it does not add
  // to the count. Nothing that writes may be put between them.
  long before = write_calls_so_far();
  ASSERT_TRUE(kest_watch_handle(pair.client.socket_transport()->write_watch, KEST_WATCH_WRITABLE));
  long writes = write_calls_so_far() - before;
  EXPECT_TRUE(pair.client.outgoing.empty());
  EXPECT_LE(writes, 2) << "messages per write: " << n / (writes > 0 ? writes : 1);
  ASSERT_TRUE(pair.pump_until([&] { return pair.server.incoming.size() == size_t(n); }));
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(kest_message_get_serial(pair.server.incoming[size_t(i)]), uint32_t(i + 1));
}

// A client writes the messages it queued before it was authenticated
// right behind its BEGIN.  However many there are, the server takes them
// as messages: what it reads with BEGIN stays within the authentication
// buffer's limit.
TEST(TransportMessagesTest, MessagesRightBehindBeginReachTheServer) {
  Pair pair(Kind::Unix);
  ASSERT_TRUE(pair.ready());
  const int n = 40;  // 40 KiB, beyond the authentication buffer's limit
  for (int i = 1; i <= n; ++i)
    pair.client.outgoing.push_back(make_message(uint32_t(i), 1024));
  // The server answers the AUTH line; it has not read BEGIN when the
  // client is done, and the client writes its messages before it does.
  ASSERT_TRUE(pump({&pair.client, &pair.server}, [&] { return pair.client.authenticated(); }));
  ASSERT_FALSE(pair.server.authenticated());
  // Pumping the client alone makes all messages pile up in the socket behind BEGIN, so the
  // server's next reads meet them together.
  ASSERT_TRUE(pump({&pair.client}, [&] { return pair.client.outgoing.empty(); }));
  // A disconnect ends the wait as well, so a server that refuses the stream fails the test at once
  // instead of after the time limit.
  ASSERT_TRUE(pump({&pair.server}, [&] { return pair.server.incoming.size() == size_t(n) || !pair.server.connected(); }));
  EXPECT_TRUE(pair.server.connected());
  ASSERT_EQ(pair.server.incoming.size(), size_t(n));
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(kest_message_get_serial(pair.server.incoming[size_t(i)]), uint32_t(i + 1));
}

// Queues of small messages are written several to a write.  Whatever the
// mix (descriptors in between, a large message behind small ones), the
// peer gets every message whole, in order, with its own descriptor.
TEST(TransportMessagesTest, QueuedSmallMessagesArriveWholeAndInOrder) {
  struct Case {
    const char *name;
    // Payload sizes in queue order; negative: that size with a descriptor.
    std::vector<int> payloads;
  };
  std::vector<int> small, around_descriptors, around_large;
  // The sizes run 0, 13, 26, ... and wrap at 70, as in 6 * 13 = 78, which gives 8. Size 0 makes a
  // message without a body.
  for (int i = 0; i < 300; ++i)
    small.push_back((i * 13) % 70);
  // The three marked entries become -30, -20 and -30: 20 % 3 is 2, 40 % 3 is 1 and 41 % 3 is 2.
  // Entries 40 and 41 are neighbours, so two messages with descriptors directly follow each other.
  for (int i = 0; i < 60; ++i)
    around_descriptors.push_back(i == 20 || i == 40 || i == 41 ? -(i % 3 + 1) * 10 : i % 50);
  // The large message sits behind 30 small ones and is followed by a medium one, so a gathered run
  // has to end and start again around it.
  for (int i = 0; i < 60; ++i)
    around_large.push_back(i == 30 ? 400000 : i == 31 ? 3000 : i % 40);
  const Case cases[] = {{"small ones", small},
                        {"descriptors between small ones", around_descriptors},
                        {"a large one after small ones", around_large}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(Kind::Unix);
    ASSERT_TRUE(pair.ready());
    ASSERT_TRUE(pair.authenticate());
    std::vector<std::string> wire;
    std::vector<std::pair<size_t, int>> descriptors;  // message index, pipe read end
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      int payload = c.payloads[i];
      int fd = -1;
      if (payload < 0) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        descriptors.push_back({i, p[0]});
        fd = p[1];
        payload = -payload;
      }
      KestMessage *m = make_message(uint32_t(i + 1), size_t(payload), fd);
      if (fd >= 0)
        close(fd);
      // Recorded before the message is queued, because the last one is sent below and may then be
      // gone.
      wire.push_back(wire_form(m));
      // The last one is sent, which writes the whole queue as far as the
      // socket takes it.
      if (i + 1 < c.payloads.size())
        pair.client.outgoing.push_back(m);
      else
        pair.client.send(m);
    }
    ASSERT_TRUE(pair.pump_until([&] { return pair.server.incoming.size() == wire.size(); }));
    for (size_t i = 0; i < wire.size(); ++i) {
      EXPECT_TRUE(wire_form(pair.server.incoming[i]) == wire[i]) << "message " << i;
      bool expect_fd = false;
      for (auto &d : descriptors)
        expect_fd = expect_fd || d.first == i;
      // A descriptor attached to the wrong message fails here twice: one message has too many and
      // another has none.
      EXPECT_EQ(pair.server.incoming[i]->n_unix_fds, expect_fd ? 1u : 0u) << "message " << i;
    }
    for (auto &d : descriptors) {
      EXPECT_TRUE(descriptor_reaches(pair.server.incoming[d.first], d.second)) << "message " << d.first;
      close(d.second);
    }
    EXPECT_TRUE(pair.client.outgoing.empty());
    // Zero means that no message is half written. The count must start afresh after each finished
    // message, or the next one would begin at the wrong offset.
    EXPECT_EQ(pair.client.socket_transport()->message_bytes_written, 0);
    EXPECT_TRUE(pair.server.connected());
  }
}

// A peer that takes a few bytes at a time from a small socket buffer makes
// writes stop at arbitrary points of a gathered run.  After every writable
// event the bytes the client counts as written (messages reported sent plus
// its count for the one in progress) are exactly what the peer has read
// or still can read; in the end the peer has every byte once, in order,
// and each descriptor arrives with the first bytes of its own message.
TEST(TransportMessagesTest, SlowPeerGetsEveryByteOnceThroughPartialWrites) {
  for (Kind kind : {Kind::Unix, Kind::Tcp}) {
    SCOPED_TRACE(kind_name(kind));
    Pair pair(kind);
    ASSERT_TRUE(pair.ready());
    ASSERT_TRUE(pair.authenticate());
    int client_fd, server_fd;
    ASSERT_TRUE(_kest_transport_get_socket_fd(pair.client.transport, &client_fd));
    // After authentication the server's transport is not run any more. The test reads its socket
    // directly and so decides how fast the peer takes the bytes.
    ASSERT_TRUE(_kest_transport_get_socket_fd(pair.server.transport, &server_fd));
    bool local = kind == Kind::Unix;
    // A small send buffer fills up quickly, which makes the system accept parts of a gathered
    // write.
    int small = 4096;
    ASSERT_EQ(setsockopt(client_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    std::string expected;
    std::vector<size_t> ends;                         // stream offset after each message
    std::vector<std::pair<size_t, int>> descriptors;  // stream offset of its message, pipe read end
    for (int i = 0; i < 400; ++i) {
      // Message 20 has a body of a million bytes, every 61st one from 0 on has 2500, and the rest
      // stay below 90, such as (4 * 29) % 90 = 26. Large and small messages thus meet at many
      // different offsets.
      size_t payload = i == 20 ? 1000000 : i % 61 == 0 ? 2500 : size_t((i * 29) % 90);
      int p[2] = {-1, -1};
      if (local && i % 37 == 5) {
        ASSERT_EQ(pipe(p), 0);
        // Taken before this message's bytes are appended, so it is the offset of the message's
        // first byte.
        descriptors.push_back({expected.size(), p[0]});
      }
      KestMessage *m = make_message(uint32_t(i + 1), payload, p[1]);
      if (p[1] >= 0)
        close(p[1]);
      expected += wire_form(m);
      ends.push_back(expected.size());
      pair.client.outgoing.push_back(m);
    }

    std::string received;
    std::vector<std::pair<size_t, size_t>> fd_reads;  // byte range of each read that brought a descriptor
    std::vector<int> received_fds;
    int partial_events = 0;
    // The read sizes are repeated in turn and hardly ever match a message boundary. None may
    // exceed the 1024 bytes of `buffer`.
    const size_t steps[] = {1, 7, 3, 64, 13, 2, 250, 5, 31, 1024, 11};
    size_t step = 0;
    long deadline = now_ms() + 20000;
    KestWatch *write_watch = pair.client.socket_transport()->write_watch;
    while (received.size() < expected.size() && now_ms() < deadline) {
      struct pollfd pfd = {client_fd, POLLOUT, 0};
      if (!pair.client.outgoing.empty() && poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT)) {
        ASSERT_TRUE(kest_watch_handle(write_watch, KEST_WATCH_WRITABLE));
        ASSERT_TRUE(pair.client.connected());
        int in_progress = pair.client.socket_transport()->message_bytes_written;
        size_t n_sent = ends.size() - pair.client.outgoing.size();
        // With ends at 100, 250 and 400 and two messages still queued, one has been sent; 30 bytes
        // of progress then give 100 + 30 = 130.
        size_t counted = (n_sent > 0 ? ends[n_sent - 1] : 0) + size_t(in_progress);
        ASSERT_LE(counted, expected.size());
        if (in_progress > 0)
          partial_events += 1;
        // On a Unix socket, written bytes can be read by the peer at once, so the sum must match
        // exactly after each event. Over TCP they may still be on their way, so there the bytes
        // are compared at the end.
        if (local) {
          int unread = 0;
          ASSERT_EQ(ioctl(server_fd, FIONREAD, &unread), 0);
          ASSERT_EQ(counted, received.size() + size_t(unread));
        }
      }

      char buffer[1024];
      size_t want = steps[step++ % (sizeof steps / sizeof steps[0])];
      struct iovec iov = {buffer, want};
      // The union gives the byte array the alignment that a cmsghdr needs. It has room for four
      // descriptors.
      union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(int) * 4)];
      } control;
      struct msghdr msg = {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = &control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(server_fd, &msg, MSG_CMSG_CLOEXEC);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        struct pollfd both[2] = {{server_fd, POLLIN, 0}, {client_fd, POLLOUT, 0}};
        // The client's socket is watched just while it has messages to write. Once the queue is
        // empty, a writable socket would end each wait at once and turn this loop into a busy one.
        poll(both, pair.client.outgoing.empty() ? 1 : 2, 20);
        continue;
      }
      ASSERT_GT(n, 0) << "the peer's stream ended or failed";
      for (struct cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
          continue;
        // The length includes the control header, so that part is taken off first: 8 bytes of data
        // make two 4-byte descriptors.
        size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t k = 0; k < count; ++k) {
          int fd;
          memcpy(&fd, CMSG_DATA(cm) + k * sizeof(int), sizeof fd);
          received_fds.push_back(fd);
          // Must be recorded before the bytes are appended, while received.size() is still the
          // offset at which this read began.
          fd_reads.push_back({received.size(), received.size() + size_t(n)});
        }
      }
      received.append(buffer, size_t(n));
    }

    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the bytes differ";
    EXPECT_TRUE(pair.client.outgoing.empty());
    EXPECT_EQ(pair.client.socket_transport()->message_bytes_written, 0);
    EXPECT_GT(partial_events, 0) << "no write stopped inside a message";
    ASSERT_EQ(received_fds.size(), descriptors.size());
    for (size_t k = 0; k < descriptors.size(); ++k) {
      size_t start = descriptors[k].first;
      // The read that brings a descriptor has to cover the first byte of its message. For a
      // message starting at offset 500, a read of [498, 505) passes, one of [501, 510) came too
      // late and one of [490, 500) too early.
      EXPECT_LE(fd_reads[k].first, start) << "descriptor " << k << " came before its message";
      EXPECT_LT(start, fd_reads[k].second) << "descriptor " << k << " came after its message began";
      // Writing through the k-th descriptor received and reading from the k-th pipe also proves
      // that the descriptors kept their order.
      if (write(received_fds[k], "!", 1) == 1) {
        char byte = 0;
        EXPECT_EQ(read(descriptors[k].second, &byte, 1), 1);
        EXPECT_EQ(byte, '!');
      } else {
        ADD_FAILURE() << "descriptor " << k << " is not a pipe's write end";
      }
      close(received_fds[k]);
      close(descriptors[k].second);
    }
  }
}

// Passing a descriptor needs memory; without it the write watch handler
// fails (the loop retries it later), nothing is written and the queue and
// the connection stay as they were.
TEST(TransportMessagesTest, WritingADescriptorUnderAllocationFailureKeepsTheQueue) {
  Pair pair(Kind::Unix);
  ASSERT_TRUE(pair.ready());
  ASSERT_TRUE(pair.authenticate());
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::vector<std::string> wire;
  for (int i = 0; i < 3; ++i) {
    KestMessage *m = make_message(uint32_t(i + 1), 20, i == 0 ? p[1] : -1);
    wire.push_back(wire_form(m));
    pair.client.outgoing.push_back(m);
  }
  close(p[1]);
  KestWatch *write_watch = pair.client.socket_transport()->write_watch;
  // Every allocation fails, so whichever the write makes does.
  _kest_fault_fail_nth_allocation(1, true);
  // The outcome is kept in variables and the injection switched off before anything else runs, so
  // the checks and the retry are not hit by injected failures.
  bool handled = kest_watch_handle(write_watch, KEST_WATCH_WRITABLE) != 0;
  bool injected = _kest_fault_was_injected();
  _kest_fault_disarm();
  // Without injection the handler has simply sent the messages, so none of the checks below could
  // hold.
  if (!kest_fault_injection_enabled)
    GTEST_SKIP() << "allocation failures are not compiled in";
  EXPECT_TRUE(injected);
  EXPECT_FALSE(handled);
  EXPECT_TRUE(pair.client.connected());
  EXPECT_EQ(pair.client.outgoing.size(), wire.size());
  EXPECT_EQ(pair.client.socket_transport()->message_bytes_written, 0);
  int unread = -1;
  int server_fd;
  ASSERT_TRUE(_kest_transport_get_socket_fd(pair.server.transport, &server_fd));
  // Asks the system how much the server could read. Zero shows that not even part of the first
  // message went out, so the retry may start from its first byte.
  ASSERT_EQ(ioctl(server_fd, FIONREAD, &unread), 0);
  EXPECT_EQ(unread, 0);

  // The retry sends everything.
  EXPECT_TRUE(kest_watch_handle(write_watch, KEST_WATCH_WRITABLE));
  ASSERT_TRUE(pair.pump_until([&] { return pair.server.incoming.size() == wire.size(); }));
  for (size_t i = 0; i < wire.size(); ++i)
    EXPECT_TRUE(wire_form(pair.server.incoming[i]) == wire[i]) << "message " << i;
  EXPECT_TRUE(descriptor_reaches(pair.server.incoming[0], p[0]));
  close(p[0]);
}

TEST(TransportMessagesTest, CorruptStreamDisconnects) {
  Pair pair(Kind::Unix);
  ASSERT_TRUE(pair.ready());
  ASSERT_TRUE(pair.authenticate());
  int fd;
  ASSERT_TRUE(_kest_transport_get_socket_fd(pair.client.transport, &fd));
  // A header that declares a protocol version nobody speaks.
  const char garbage[16] = {'l', 4, 0, 99, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // Written past the client's transport, directly into its socket, so that the server meets bytes
  // that no transport would have produced.
  ASSERT_EQ(write(fd, garbage, sizeof garbage), ssize_t(sizeof garbage));
  EXPECT_TRUE(pair.pump_until([&] { return !pair.server.connected(); }));
  EXPECT_TRUE(pair.server.incoming.empty());
  // A disconnected transport must no longer give out its descriptor, whose number may soon belong
  // to something else.
  EXPECT_FALSE(_kest_transport_get_socket_fd(pair.server.transport, &fd));
}

TEST(TransportGuidTest, ClientDisconnectsRightAfterAnOkLineWithAnotherGuid) {
  struct Case {
    const char *guid;
    bool accepted;
  } cases[] = {{kGuid, true}, {kOtherGuid, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.guid);
    PairOptions options;
    options.address_suffix = std::string(",guid=") + c.guid;
    Pair pair(Kind::Unix, options);
    ASSERT_TRUE(pair.ready());
    // Until authenticated the demanded identity stands for the server's.
    EXPECT_STREQ(_kest_transport_get_server_id(pair.client.transport), c.guid);
    // Either outcome ends the wait, so its result says nothing; the next two checks tell
    // acceptance from refusal.
    pair.pump_until([&] { return pair.client.authenticated() || !pair.client.connected(); });
    EXPECT_EQ(pair.client.authenticated(), c.accepted);
    EXPECT_EQ(pair.client.connected(), c.accepted);
    // The server did send its OK line.
    std::string server_state = _kest_auth_get_state_name(pair.server.transport->auth);
    // Both states come after the OK line. This shows that the server was content and that the
    // refusal came from the client comparing guids.
    EXPECT_TRUE(server_state == "WaitingForBegin" || server_state == "Authenticated") << server_state;
    if (!c.accepted) {
      EXPECT_TRUE(pair.pump_until([&] { return !pair.server.connected(); }));
    }
  }
}

TEST(TransportAuthTest, ClientClosingBeforeTheCredentialsByteDisconnectsTheServer) {
  Listener listener(Kind::Unix);
  ScopedError error;
  {
    KestTransport *t = open_address(listener.address(), &error);
    ASSERT_NE(t, nullptr) << error.message();
    // Dropping the transport unattached closes the socket unsent.
    _kest_transport_unref(t);
  }
  // A connection that its client has already closed still waits in the listen queue, so accepting
  // it works. The server finds out when it first reads.
  int fd = listener.accept();
  ASSERT_GE(fd, 0);
  FakeConnection server;
  server.attach(server_transport(fd));
  EXPECT_TRUE(pump({&server}, [&] { return !server.connected(); }));
  EXPECT_FALSE(server.authenticated());
  // Each reference that the transport took on the connection while working must have been given
  // back, even though the work ended in a disconnect.
  EXPECT_EQ(server.refs, 0);
}

// Records the calls of a unix user check.
struct UserCheck {
  bool answer = true;
  bool close_first = false;  // closes the transport, as another thread could
  int calls = 0;
  unsigned long uid = 0;
  bool lock_was_held = false;
  FakeConnection *connection = nullptr;
  int frees = 0;
};

kest_bool_t check_user(KestConnection *connection, unsigned long uid, void *data) {
  UserCheck *check = static_cast<UserCheck *>(data);
  check->calls += 1;
  check->uid = uid;
  check->lock_was_held = fake(connection)->lock_held;
  check->connection = fake(connection);
  // Permitted because the check runs without the connection lock. The answer returned afterwards
  // is still "admit", so the transport has to look at its own state again before it admits the
  // peer.
  if (check->close_first)
    _kest_transport_disconnect(fake(connection)->transport);
  return check->answer;
}

void count_free(void *data) { static_cast<UserCheck *>(data)->frees += 1; }

TEST(TransportAuthTest, AdmissionOfTheAuthenticatedPeer) {
  struct Case {
    const char *name;
    const char **server_mechanisms;
    bool allow_anonymous;
    int user_check;  // -1: none, 0 refuses, 1 admits, 2 closes and admits
    bool admitted;
    bool check_called;
  } cases[] = {
      {"same user by default", kNoCookie, false, -1, true, false},
      {"anonymous refused by default", kAnonymousOnly, false, -1, false, false},
      {"anonymous allowed", kAnonymousOnly, true, -1, true, false},
      {"user check refuses", kNoCookie, false, 0, false, true},
      {"user check admits", kNoCookie, false, 1, true, true},
      {"user check admits a peer closed meanwhile", kNoCookie, false, 2, false, true},
      {"user check not asked about an anonymous peer", kAnonymousOnly, true, 0, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PairOptions options;
    options.server_mechanisms = c.server_mechanisms;
    options.allow_anonymous = c.allow_anonymous;
    // Declared outside the inner block because the transport, which dies with `pair`, calls
    // count_free on it. The count can be read just after that block.
    UserCheck check;
    {
      Pair pair(Kind::Unix, options);
      ASSERT_TRUE(pair.ready());
      if (c.user_check >= 0) {
        // Values 1 and 2 both answer yes, and 2 also closes the transport first. With -1 no
        // function is installed and the transport's own rule decides.
        check.answer = c.user_check != 0;
        check.close_first = c.user_check == 2;
        void *old_data;
        KestFreeFunction old_free;
        _kest_transport_set_unix_user_function(pair.server.transport, check_user, &check, count_free, &old_data,
                                               &old_free);
        // The setter hands back what was installed before, and a new transport has nothing
        // installed.
        EXPECT_EQ(old_data, nullptr);
        EXPECT_EQ(old_free, nullptr);
      }
      pair.pump_until([&] { return pair.server.authenticated() || !pair.server.connected(); });
      EXPECT_EQ(pair.server.authenticated(), c.admitted);
      EXPECT_EQ(pair.server.connected(), c.admitted);
      EXPECT_EQ(check.calls > 0, c.check_called);
      if (c.check_called) {
        // Must be exactly one: pumping goes through the transport many times, and the check may
        // not be repeated for the same peer.
        EXPECT_EQ(check.calls, 1);
        EXPECT_EQ(check.uid, _kest_geteuid());
        EXPECT_FALSE(check.lock_was_held) << "the user check must run without the connection lock";
        EXPECT_EQ(check.connection, &pair.server);
      }
      if (c.admitted) {
        EXPECT_EQ(_kest_transport_get_is_anonymous(pair.server.transport), c.server_mechanisms == kAnonymousOnly);
        EXPECT_EQ(pair.server.refs, 0);
      }
    }
    // The check's data is released with the transport.
    EXPECT_EQ(check.frees, c.user_check >= 0 ? 1 : 0);
  }
}

// Looks up a user for the tests that need a second one.
bool other_user(uid_t *uid, gid_t *gid) {
  for (const char *name : {"nobody", "daemon"}) {
    struct passwd *pw = getpwnam(name);
    // An entry with user 0 would not be a second user for a test that runs as root, so it is
    // passed over.
    if (pw != nullptr && pw->pw_uid != 0) {
      *uid = pw->pw_uid;
      *gid = pw->pw_gid;
      return true;
    }
  }
  return false;
}

// The user has to change last. Once user 0 is given up, the process no longer has the right to
// change its groups.
bool become(uid_t uid, gid_t gid) { return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0; }

TEST(TransportAuthTest, DefaultRuleWithAPeerOfAnotherUser) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run a peer as another user";
  uid_t uid;
  gid_t gid;
  if (!other_user(&uid, &gid))
    GTEST_SKIP() << "no second user";

  // A client running as the other user: refused unless anonymous peers
  // are allowed.
  for (bool allow_anonymous : {false, true}) {
    SCOPED_TRACE(allow_anonymous ? "anonymous allowed" : "default rule");
    Listener listener(Kind::Unix);
    // The other user must be able to pass through the directory and write to the socket file in
    // order to connect.
    ASSERT_EQ(chmod(listener.dir().path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(listener.path().c_str(), 0777), 0);
    std::string address = listener.address();
    // The exit status tells where the child stopped: 2 for changing the user, 3 for opening, 1
    // when the server had not closed within the time limit, and 0 when it had.
    pid_t child = kest_test::fork_child([&] {
      if (!become(uid, gid))
        return 2;
      ScopedError error;
      KestTransport *t = open_address(address, &error);
      if (t == nullptr)
        return 3;
      _kest_transport_set_auth_mechanisms(t, kNoCookie);
      FakeConnection client;
      client.attach(t);
      // Runs until the server has decided and closed.  (The client
      // counts as authenticated either way: the server decides after
      // BEGIN.)
      return pump({&client}, [&] { return !client.connected(); }, 5000) ? 0 : 1;
    });
    int fd = listener.accept();
    ASSERT_GE(fd, 0);
    FakeConnection server;
    server.attach(server_transport(fd));
    _kest_transport_set_auth_mechanisms(server.transport, kNoCookie);
    _kest_transport_set_allow_anonymous(server.transport, allow_anonymous);
    pump({&server}, [&] { return server.authenticated() || !server.connected(); });
    EXPECT_EQ(server.authenticated(), allow_anonymous);
    unsigned long peer_uid;
    if (allow_anonymous) {
      // The peer is let in although its user does not match, not because it is nameless: its user
      // id is still known and reported.
      EXPECT_TRUE(_kest_transport_get_unix_user(server.transport, &peer_uid));
      EXPECT_EQ(peer_uid, uid);
    }
    // An admitted child is still connected and waits for exactly this. Without it the child would
    // run into its limit and return 1.
    _kest_transport_disconnect(server.transport);
    int status;
    // Longer than the child's own limit of 5 s, so a child that gives up can still deliver its
    // status.
    ASSERT_TRUE(kest_test::wait_child(child, 10000, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  // A server running as the other user admits a peer authenticated as 0.
  TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
  std::string path = tmp.file("socket");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = kest_test::fork_child([&] {
    close(ready[0]);
    if (!become(uid, gid))
      return 2;
    int listen_fd = _kest_listen_unix_socket(path.c_str(), false, nullptr);
    if (listen_fd < 0)
      return 3;
    // Tells the parent that the socket exists and listens. Connecting any earlier could find no
    // socket at the path.
    kest_test::write_text(ready[1], "r");
    struct pollfd pfd = {listen_fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1)
      return 4;
    int fd = _kest_accept(listen_fd);
    if (fd < 0 || !_kest_set_fd_nonblocking(fd, nullptr))
      return 5;
    FakeConnection server;
    server.attach(server_transport(fd));
    _kest_transport_set_auth_mechanisms(server.transport, kNoCookie);
    pump({&server}, [&] { return server.authenticated() || !server.connected(); }, 5000);
    return server.authenticated() ? 0 : 1;
  });
  // With the parent's copy closed, a child that ends early leaves the pipe without a writer. The
  // poll below then wakes up and the read returns 0, which fails the test instead of blocking it.
  close(ready[1]);
  struct pollfd pfd = {ready[0], POLLIN, 0};
  char signal = 0;
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  ASSERT_EQ(read(ready[0], &signal, 1), 1);
  close(ready[0]);
  ASSERT_EQ(signal, 'r');
  ScopedError error;
  KestTransport *t = open_address("unix:path=" + path, &error);
  ASSERT_NE(t, nullptr) << error.message();
  _kest_transport_set_auth_mechanisms(t, kNoCookie);
  FakeConnection client;
  client.attach(t);
  pump({&client}, [&] { return client.authenticated() || !client.connected(); });
  EXPECT_TRUE(client.authenticated());
  int status;
  ASSERT_TRUE(kest_test::wait_child(child, 10000, &status));
  ASSERT_TRUE(WIFEXITED(status));
  // The verdict comes from the child, since the client counts as authenticated before the server
  // has decided.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------
// Live-message limits.

TEST(TransportLimitsTest, ReachingTheLiveLimitStopsReadingAndReleasingResumesIt) {
  struct Case {
    const char *name;
    bool by_descriptors;
  } cases[] = {{"bytes", false}, {"descriptors", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(Kind::Unix);
    ASSERT_TRUE(pair.ready());
    ASSERT_TRUE(pair.authenticate());
    KestTransport *server = pair.server.transport;
    if (c.by_descriptors) {
      _kest_transport_set_max_received_unix_fds(server, 1);
      EXPECT_EQ(_kest_transport_get_max_received_unix_fds(server), 1);
    } else {
      // A limit of 1 is reached by any single message. The limit does not refuse that message; it
      // stops further reading until the total has dropped again.
      _kest_transport_set_max_received_size(server, 1);
      EXPECT_EQ(_kest_transport_get_max_received_size(server), 1);
    }
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    for (uint32_t serial = 1; serial <= 3; ++serial)
      pair.client.send(make_message(serial, 100, c.by_descriptors ? p[1] : -1));

    ASSERT_TRUE(pair.pump_until([&] { return pair.server.incoming.size() == 1; }));
    // Give the rest every chance to arrive: it must not.
    pair.pump_until([] { return false; }, 200);
    EXPECT_EQ(pair.server.incoming.size(), 1u);
    EXPECT_FALSE(pair.server.read_watch_on());
    pair.server.lock_held = true;
    // Must report nothing to do even though two messages are still on their way, or the connection
    // would keep dispatching without getting anywhere.
    EXPECT_EQ(_kest_transport_get_dispatch_status(server), KEST_DISPATCH_COMPLETE);
    pair.server.lock_held = false;

    // Releasing the message brings the totals back under the limit.  The
    // connection is told to look again: what the loader already holds
    // would not wake the read watch.
    int updates = pair.server.status_updates;
    // The lock flag has to be down here. Releasing the message makes the transport take the lock
    // through the callbacks, which would report a second taking.
    kest_message_unref(pair.server.incoming.front());
    pair.server.incoming.pop_front();
    EXPECT_TRUE(pair.server.read_watch_on());
    EXPECT_EQ(pair.server.status_updates, updates + 1);
    ASSERT_TRUE(pair.pump_until([&] { return pair.server.incoming.size() == 1; }));
    EXPECT_EQ(kest_message_get_serial(pair.server.incoming[0]), 2u);
    // The second message reaches the limit again, so reading stops once more; the limit is not a
    // one-time event.
    EXPECT_FALSE(pair.server.read_watch_on());
    close(p[0]);
    close(p[1]);
  }
}

TEST(TransportLimitsTest, DefaultsAndMessageSizeLimitsPassThrough) {
  Pair pair(Kind::Unix);
  ASSERT_TRUE(pair.ready());
  KestTransport *t = pair.server.transport;
  EXPECT_EQ(_kest_transport_get_max_received_size(t), 66060288);
  EXPECT_EQ(_kest_transport_get_max_received_unix_fds(t), 4096);
  _kest_transport_set_max_message_size(t, 4096);
  EXPECT_EQ(_kest_transport_get_max_message_size(t), 4096);
  // Asks the loader directly, because the loader is what applies the limit while it cuts messages
  // out of the stream.
  EXPECT_EQ(_kest_message_loader_get_max_message_size(t->loader), 4096);
  _kest_transport_set_max_message_unix_fds(t, 7);
  EXPECT_EQ(_kest_transport_get_max_message_unix_fds(t), 7);
  // A message over the size limit corrupts the stream.
  ASSERT_TRUE(pair.authenticate());
  pair.client.send(make_message(1, 5000));
  EXPECT_TRUE(pair.pump_until([&] { return !pair.server.connected(); }));
  EXPECT_TRUE(pair.server.incoming.empty());
}

TEST(TransportLimitsTest, QueueingUnderAllocationFailureKeepsTheMessage) {
  Pair pair(Kind::Unix);
  ASSERT_TRUE(pair.ready());
  ASSERT_TRUE(pair.authenticate());
  KestTransport *server = pair.server.transport;
  KestMessage *m = make_message(5, 300);
  std::string bytes = wire_form(m);
  kest_message_unref(m);
  // Done here and again in each cleanup, so that all runs start from the same state and make the
  // same allocations.
  _kest_message_cache_flush();

  auto loader_bytes = [&] { return _kest_string_get_length(&server->loader->data); };
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    KestString *buffer;
    _kest_message_loader_get_buffer(server->loader, &buffer);
    bool fed = _kest_string_append_len(buffer, bytes.data(), int(bytes.size()));
    // The buffer is on loan and must go back even when the append failed, then with a count of 0.
    // The same holds in the cleanup.
    _kest_message_loader_return_buffer(server->loader, buffer, fed ? int(bytes.size()) : 0);
    if (!fed)
      return false;
    pair.server.lock_held = true;
    bool ok = _kest_transport_queue_messages(server);
    pair.server.lock_held = false;
    // The result and the queue have to agree: no success without the message and no failure with
    // it.
    EXPECT_EQ(ok, pair.server.incoming.size() == 1);
    return ok;
  };
  sweep.check_unchanged = [&] {
    EXPECT_TRUE(pair.server.incoming.empty());
    // A failed run must not leave the message counted as live, because nobody would later release
    // it and the total would creep towards the limit.
    EXPECT_EQ(_kest_counter_get_size_value(server->live_messages), 0);
    EXPECT_TRUE(pair.server.connected());
  };
  sweep.cleanup = [&] {
    if (!pair.server.incoming.empty()) {
      EXPECT_EQ(wire_form(pair.server.incoming[0]), bytes);
      EXPECT_GT(_kest_counter_get_size_value(server->live_messages), 0);
    }
    // Releasing the queued messages has to bring the live total back to 0, which is checked right
    // after.
    for (KestMessage *queued : pair.server.incoming)
      kest_message_unref(queued);
    pair.server.incoming.clear();
    EXPECT_EQ(_kest_counter_get_size_value(server->live_messages), 0);
    // Whatever a failed run left in the buffer or cut but kept in the
    // loader goes.
    while (KestMessage *kept = _kest_message_loader_pop_message(server->loader))
      kest_message_unref(kept);
    KestString *buffer;
    _kest_message_loader_get_buffer(server->loader, &buffer);
    _kest_string_set_length(buffer, 0);
    _kest_message_loader_return_buffer(server->loader, buffer, 0);
    _kest_message_cache_flush();
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  EXPECT_EQ(loader_bytes(), 0);
}

TEST(TransportWatchTest, HandlingAnInvalidatedWatchWarnsAndDoesNothing) {
  Pair pair(Kind::Unix);
  ASSERT_TRUE(pair.ready());
  // This watch is in no list, so it is not polled; it exists to be passed in after it was
  // invalidated, as may happen when an event arrives late.
  KestWatch *stale = _kest_watch_new(0, KEST_WATCH_READABLE, true, nullptr, nullptr, nullptr);
  ASSERT_NE(stale, nullptr);
  _kest_watch_invalidate(stale);
  std::string err = kest_test::capture_stderr([&] {
    // The answer is true although nothing was done, since false would ask the caller to deliver
    // the same event again.
    EXPECT_TRUE(_kest_transport_handle_watch(pair.server.transport, stale, KEST_WATCH_READABLE));
  });
  EXPECT_NE(err.find("Tried to handle an invalidated watch; this watch should have been removed\n"), std::string::npos)
      << err;
  EXPECT_TRUE(pair.server.connected());
  _kest_watch_unref(stale);
}

}  // namespace
