// Routing through a started kest-daemon, seen from its clients: what an
// unregistered client may send, the sender field, calls to names nobody
// owns, delivery to listeners and eavesdroppers, descriptors for clients
// that cannot take them, the bookkeeping of replies, and refusals by the
// security policy with the lines the daemon logs for them.
//
// Each fixture runs one daemon on a socket in a temporary directory; every
// case opens its own clients, so cases do not see each other's rules.
// Where a test must show that something did not arrive, the sender of it
// sends a marker afterwards: the daemon routes one sender's messages in
// order, so whatever was coming arrives before the marker.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kest/kest-bus.h"
#include "kest/kest-connection.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "tests/support/bus-client.h"
#include "tests/support/child-process.h"
#include "tests/support/daemon-process.h"
#include "tests/support/hex-text.h"

// Builds without the daemon skip every case.
#ifndef KEST_DAEMON_PATH
#define KEST_DAEMON_PATH ""
#endif

namespace {

using kest_test::BusClient;
using kest_test::MessagePtr;

const int WAIT_MS = 20000;
const char TEST_INTERFACE[] = "org.example.Test";
const char TEST_PATH[] = "/org/example/Test";
const char NOT_REGISTERED[] =
    "org.ostrel.Kest.Error.AccessDenied: Client tried to send a message other than Hello without being registered";

using Predicate = std::function<bool(KestMessage *)>;

MessagePtr call_to(const std::string &destination, const char *member = "Work",
                   const char *interface = TEST_INTERFACE) {
  return MessagePtr(kest_message_new_method_call(destination.c_str(), TEST_PATH, interface, member));
}

// A signal; to everyone when `destination` is empty.
MessagePtr signal_to(const std::string &destination, const char *member, const char *interface = TEST_INTERFACE) {
  MessagePtr m(kest_message_new_signal(TEST_PATH, interface, member));
  if (m && !destination.empty()) {
    EXPECT_TRUE(kest_message_set_destination(m.get(), destination.c_str()));
  }
  return m;
}

std::string text_or_empty(const char *text) { return text != nullptr ? text : ""; }

Predicate member_from(const std::string &sender, const std::string &member) {
  return [=](KestMessage *m) {
    return text_or_empty(kest_message_get_sender(m)) == sender && text_or_empty(kest_message_get_member(m)) == member;
  };
}

Predicate reply_to(uint32_t serial) {
  return [=](KestMessage *m) {
    int type = kest_message_get_type(m);
    return (type == KEST_MESSAGE_TYPE_METHOD_RETURN || type == KEST_MESSAGE_TYPE_ERROR) &&
           kest_message_get_reply_serial(m) == serial;
  };
}

// The message for which `wanted` holds among those that have reached the
// client by now (read without waiting), or null.
MessagePtr already_received(BusClient &c, const Predicate &wanted) {
  c.still_connected(0);
  return c.wait_for(wanted, 0);
}

// "name: message" of an error reply, "return" for a method return.
std::string outcome(KestMessage *reply) {
  if (reply == nullptr)
    return "(nothing)";
  if (kest_message_get_type(reply) != KEST_MESSAGE_TYPE_ERROR)
    return "return";
  KestError error = KEST_ERROR_INIT;
  kest_set_error_from_message(&error, reply);
  std::string text = text_or_empty(error.name) + ": " + text_or_empty(error.message);
  kest_error_free(&error);
  return text;
}

// How the daemon describes a connection of this process in its log lines:
// its uid, pid and the start of its command line.
std::string loginfo_of_this_process() {
  std::string command;
  int fd = open("/proc/self/cmdline", O_RDONLY);
  if (fd >= 0) {
    char buf[50];
    ssize_t n = read(fd, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(buf[i]);
      command += c == '\0' ? ' ' : (c < 32 || c > 127) ? '?' : static_cast<char>(c);
    }
    close(fd);
  }
  return "uid=" + std::to_string(getuid()) + " pid=" + std::to_string(getpid()) + " comm=\"" + command + "\"";
}

// The daemon's description of a refused message sent by a client of this
// process to `destination`, received by another client of this process
// (or by the bus, when `to_bus`).
std::string complaint(const std::string &what, int rules, const char *type, const std::string &sender,
                      const char *interface, const char *member, const char *error_name, int requested_reply,
                      const std::string &destination, bool to_bus = false) {
  static const std::string info = loginfo_of_this_process();
  return what + ", " + std::to_string(rules) + " matched rules; type=\"" + type + "\", sender=\"" + sender + "\" (" +
         info + ") interface=\"" + interface + "\" member=\"" + member + "\" error name=\"" + error_name +
         "\" requested_reply=\"" + std::to_string(requested_reply) + "\" destination=\"" + destination + "\" (" +
         (to_bus ? std::string("bus") : info) + ")";
}

// A client on a raw socket: it authenticates by hand without asking for
// descriptor passing, and writes and reads messages marshalled by the
// library.
class RawClient {
 public:
  explicit RawClient(const std::string &address) {
    const std::string prefix = "unix:path=";
    if (address.compare(0, prefix.size(), prefix) != 0)
      return;
    std::string path = address.substr(prefix.size(), address.find(',') - prefix.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      failure_ = "cannot connect to " + path;
      return;
    }
    std::string line;
    if (!write_all(std::string(1, '\0') + "AUTH EXTERNAL " + kest_test::hex_of(std::to_string(getuid())) + "\r\n") ||
        !kest_test::read_line(fd_, &line, WAIT_MS) || line.compare(0, 3, "OK ") != 0 ||
        !write_all("BEGIN\r\n")) {
      failure_ = "authentication failed: " + line;
      return;
    }
    authenticated_ = true;
  }
  ~RawClient() {
    if (fd_ >= 0)
      close(fd_);
  }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  bool authenticated() const { return authenticated_; }
  const std::string &failure() const { return failure_; }
  const std::string &name() const { return name_; }

  // Gives the message the next serial and writes it, with the message
  // type byte replaced by `type` when that is not 0; the serial, or 0.
  uint32_t send(KestMessage *message, int type = 0) {
    kest_message_set_serial(message, ++serial_);
    char *data = nullptr;
    int len = 0;
    if (!kest_message_marshal(message, &data, &len))
      return 0;
    if (type != 0)
      data[1] = static_cast<char>(type);
    bool written = write_all(std::string(data, static_cast<size_t>(len)));
    kest_free(data);
    return written ? serial_ : 0;
  }

  // The first message read for which `wanted` holds (others are dropped),
  // or null after `timeout_ms` or at the end of the stream.
  MessagePtr wait_for(const Predicate &wanted, int timeout_ms = WAIT_MS) {
    for (;;) {
      MessagePtr m = next(timeout_ms);
      if (!m || wanted(m.get()))
        return m;
    }
  }

  // A call to the bus and its answer; with `sender`, the call claims to
  // come from there.
  MessagePtr call_bus(const char *member, const char *argument, const char *sender = nullptr) {
    MessagePtr call(kest_message_new_method_call(KEST_SERVICE_KEST, "/org/ostrel/Kest", KEST_SERVICE_KEST, member));
    if (sender != nullptr) {
      EXPECT_TRUE(kest_message_set_sender(call.get(), sender));
    }
    if (argument != nullptr) {
      EXPECT_TRUE(kest_message_append_args(call.get(), KEST_TYPE_STRING, &argument, KEST_TYPE_INVALID));
    }
    uint32_t serial = send(call.get());
    return serial != 0 ? wait_for(reply_to(serial)) : MessagePtr();
  }

  bool hello(const char *sender = nullptr) {
    MessagePtr reply = call_bus("Hello", nullptr, sender);
    const char *name = nullptr;
    KestError error = KEST_ERROR_INIT;
    if (!reply || !kest_message_get_args(reply.get(), &error, KEST_TYPE_STRING, &name, KEST_TYPE_INVALID)) {
      kest_error_free(&error);
      return false;
    }
    name_ = name;
    return true;
  }

 private:
  bool write_all(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0)
        return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  MessagePtr next(int timeout_ms) {
    for (;;) {
      int needed = kest_message_demarshal_bytes_needed(buffer_.data(), static_cast<int>(buffer_.size()));
      if (needed < 0)
        return MessagePtr();
      if (needed > 0 && buffer_.size() >= static_cast<size_t>(needed)) {
        KestError error = KEST_ERROR_INIT;
        KestMessage *m = kest_message_demarshal(buffer_.data(), needed, &error);
        EXPECT_NE(m, nullptr) << text_or_empty(error.message);
        kest_error_free(&error);
        buffer_.erase(0, static_cast<size_t>(needed));
        return MessagePtr(m);
      }
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0)
        return MessagePtr();
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0)
        return MessagePtr();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  bool authenticated_ = false;
  std::string failure_;
  std::string name_;
  uint32_t serial_ = 0;
  std::string buffer_;
};

// One daemon for all cases of a fixture, with the configuration elements
// `Config::extra()` and the policy `Config::policy()`.
template <typename Config>
class DaemonFixture : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (KEST_DAEMON_PATH[0] == '\0')
      return;
    dir_ = new kest_test::TempDir();
    daemon_ = new kest_test::DaemonProcess(KEST_DAEMON_PATH);
    if (!daemon_->start_bus(dir_->path(), kest_test::bus_config_text({"unix:path=" + dir_->file("s")},
                                                                     Config::extra(), Config::policy()))) {
      delete daemon_;
      daemon_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (daemon_ != nullptr) {
      // Under ASan a leak in the daemon shows as a failed exit status.
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->err_text();
      delete daemon_;
      daemon_ = nullptr;
    }
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (KEST_DAEMON_PATH[0] == '\0')
      GTEST_SKIP() << "kest-daemon is not built";
    ASSERT_NE(daemon_, nullptr) << "the daemon did not start";
  }

  static kest_test::DaemonProcess &daemon() { return *daemon_; }

  // A registered client with the given match rules, plus one for the
  // markers.
  std::unique_ptr<BusClient> client(const std::vector<std::string> &rules = {}) {
    auto c = std::make_unique<BusClient>(daemon_->address());
    EXPECT_TRUE(c->connected()) << c->failure();
    if (!c->connected())
      return c;
    for (const auto &rule : rules)
      EXPECT_EQ(c->add_match(rule), "") << rule;
    EXPECT_EQ(c->add_match("member='Marker'"), "");
    return c;
  }

  // The sender broadcasts a marker, which every client() gets.
  static void send_marker(BusClient &sender) {
    MessagePtr marker = signal_to("", "Marker");
    ASSERT_TRUE(sender.send(marker.get()));
  }
  // Waits for the marker from `sender`, then counts (and drops) what came
  // before it for which `wanted` holds; -1 when the marker never came.
  static int count_until_marker(BusClient &c, const std::string &sender, const Predicate &wanted) {
    if (!c.wait_for(member_from(sender, "Marker")))
      return -1;
    return c.count_for(wanted, 0);
  }

  static kest_test::TempDir *dir_;
  static kest_test::DaemonProcess *daemon_;
};

template <typename Config>
kest_test::TempDir *DaemonFixture<Config>::dir_ = nullptr;
template <typename Config>
kest_test::DaemonProcess *DaemonFixture<Config>::daemon_ = nullptr;

struct AllowAll {
  static std::string extra() { return ""; }
  static std::string policy() { return kest_test::allow_all_policy(); }
};

using RoutingTest = DaemonFixture<AllowAll>;

// ---------------------------------------------------------------------------
// Clients that have not said Hello.

struct UnregisteredCall {
  const char *name;
  const char *interface;
  const char *member;
};

TEST_F(RoutingTest, AnUnregisteredClientMaySendTheBusNothingButHello) {
  BusClient early(daemon().address(), false);
  ASSERT_TRUE(early.connected()) << early.failure();
  const UnregisteredCall cases[] = {
      {"a bus method", KEST_SERVICE_KEST, "ListNames"},
      {"Hello without interface", nullptr, "Hello"},
      {"Hello of another interface", TEST_INTERFACE, "Hello"},
      {"a peer method addressed to the bus", "org.ostrel.Kest.Peer", "Ping"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr call(kest_message_new_method_call(KEST_SERVICE_KEST, "/org/ostrel/Kest", c.interface, c.member));
    std::string error;
    EXPECT_FALSE(early.call(call.get(), &error));
    EXPECT_EQ(error, NOT_REGISTERED);
  }
  // None of that cost the client its connection: it may still register.
  KestError error = KEST_ERROR_INIT;
  EXPECT_TRUE(kest_bus_register(early.connection(), &error)) << text_or_empty(error.message);
  kest_error_free(&error);
}

enum class Addressing { CALL_TO_NAME, SIGNAL_TO_NAME, BROADCAST, CALL_TO_NOBODY };

struct EarlyMessageCase {
  const char *name;
  Addressing addressing;
};

TEST_F(RoutingTest, AnUnregisteredClientSendingToAnyoneButTheBusIsDisconnected) {
  auto target = client({"interface='org.example.Test'"});
  auto eavesdropper = client({"interface='org.example.Test',eavesdrop='true'"});
  auto marker_sender = client();
  ASSERT_TRUE(eavesdropper->connected() && marker_sender->connected());
  const EarlyMessageCase cases[] = {
      {"method call to a name", Addressing::CALL_TO_NAME},
      {"signal to a name", Addressing::SIGNAL_TO_NAME},
      {"broadcast signal", Addressing::BROADCAST},
      {"method call to a name nobody owns", Addressing::CALL_TO_NOBODY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    BusClient early(daemon().address(), false);
    ASSERT_TRUE(early.connected()) << early.failure();
    MessagePtr m = c.addressing == Addressing::CALL_TO_NAME     ? call_to(target->name(), "Early")
                   : c.addressing == Addressing::SIGNAL_TO_NAME ? signal_to(target->name(), "Early")
                   : c.addressing == Addressing::BROADCAST      ? signal_to("", "Early")
                                                                : call_to("org.example.Nobody", "Early");
    ASSERT_TRUE(early.send(m.get()));
    bool closed = false;
    for (int i = 0; i < WAIT_MS / 100 && !closed; ++i)
      closed = !early.still_connected(100);
    EXPECT_TRUE(closed);
    // No answer: nothing but the connection's own notice that it closed.
    EXPECT_EQ(early.count_for(
                  [](KestMessage *r) { return !kest_message_is_signal(r, "org.ostrel.Kest.Local", "Disconnected"); },
                  0),
              0);
    // And nobody saw the message.
    send_marker(*marker_sender);
    auto early_one = [](KestMessage *r) { return text_or_empty(kest_message_get_member(r)) == "Early"; };
    EXPECT_EQ(count_until_marker(*target, marker_sender->name(), early_one), 0);
    EXPECT_EQ(count_until_marker(*eavesdropper, marker_sender->name(), early_one), 0);
  }
}

// ---------------------------------------------------------------------------
// The sender field.

TEST_F(RoutingTest, TheSenderFieldIsTheSendersUniqueNameWhateverTheClientPutThere) {
  auto sender = client();
  auto recipient = client({"interface='org.example.Test'"});
  auto eavesdropper = client({"interface='org.example.Test',eavesdrop='true'"});
  ASSERT_TRUE(eavesdropper->connected());
  const std::string forged_names[] = {recipient->name(), "org.example.Impostor", KEST_SERVICE_KEST};
  const EarlyMessageCase kinds[] = {
      {"method call", Addressing::CALL_TO_NAME},
      {"signal to a name", Addressing::SIGNAL_TO_NAME},
      {"broadcast", Addressing::BROADCAST},
  };
  for (const auto &forged : forged_names) {
    for (const auto &kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + " claiming to be from " + forged);
      MessagePtr m = kind.addressing == Addressing::CALL_TO_NAME     ? call_to(recipient->name(), "Forged")
                     : kind.addressing == Addressing::SIGNAL_TO_NAME ? signal_to(recipient->name(), "Forged")
                                                                     : signal_to("", "Forged");
      ASSERT_TRUE(kest_message_set_sender(m.get(), forged.c_str()));
      ASSERT_TRUE(sender->send(m.get()));
      for (BusClient *c : {recipient.get(), eavesdropper.get()}) {
        MessagePtr got =
            c->wait_for([](KestMessage *r) { return text_or_empty(kest_message_get_member(r)) == "Forged"; });
        ASSERT_TRUE(got);
        EXPECT_EQ(text_or_empty(kest_message_get_sender(got.get())), sender->name());
      }
    }
  }

  // Hello comes from a client without a name yet; eavesdroppers see it
  // with the name it was given.
  auto hello_watcher = client({"eavesdrop='true',destination='org.ostrel.Kest',member='Hello'"});
  RawClient raw(daemon().address());
  ASSERT_TRUE(raw.authenticated()) << raw.failure();
  ASSERT_TRUE(raw.hello("org.example.Impostor"));
  MessagePtr hello = hello_watcher->wait_for(
      [](KestMessage *m) { return kest_message_get_type(m) == KEST_MESSAGE_TYPE_METHOD_CALL; });
  ASSERT_TRUE(hello);
  EXPECT_EQ(text_or_empty(kest_message_get_sender(hello.get())), raw.name());
}

// ---------------------------------------------------------------------------
// Calls to names nobody owns.

struct NobodyCase {
  const char *name;
  const char *destination;
  bool auto_start;
  bool no_reply;
  const char *expected;
};

TEST_F(RoutingTest, CallsToNamesNobodyOwnsAreAnsweredWithAnError) {
  auto caller = client();
  ASSERT_TRUE(caller->connected());
  const NobodyCase cases[] = {
      {"well-known name", "org.example.Nobody", false, false,
       "org.ostrel.Kest.Error.NameHasNoOwner: Name \"org.example.Nobody\" does not exist"},
      {"unique name never given", ":1.999999", false, false,
       "org.ostrel.Kest.Error.NameHasNoOwner: Name \":1.999999\" does not exist"},
      {"call that wants no reply", "org.example.Nobody", false, true,
       "org.ostrel.Kest.Error.NameHasNoOwner: Name \"org.example.Nobody\" does not exist"},
      {"with auto-start, no service provides it", "org.example.Nobody", true, false,
       "org.ostrel.Kest.Error.ServiceUnknown: The name org.example.Nobody was not provided by any .service files"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr call = call_to(c.destination);
    kest_message_set_auto_start(call.get(), c.auto_start);
    kest_message_set_no_reply(call.get(), c.no_reply);
    ASSERT_TRUE(caller->send(call.get()));
    MessagePtr reply = caller->wait_for(reply_to(kest_message_get_serial(call.get())));
    EXPECT_EQ(outcome(reply.get()), c.expected);
    EXPECT_EQ(text_or_empty(kest_message_get_sender(reply.get())), KEST_SERVICE_KEST);
  }
}

struct UnroutedCase {
  const char *name;
  const char *destination;
  const char *interface;
  const char *member;
  const char *expected;
};

// Calls without destination are answered by the daemon's end of the
// connection, a peer call to the bus by the bus; none of them is shown to
// eavesdroppers.
TEST_F(RoutingTest, CallsWithoutDestinationAreNotRouted) {
  auto caller = client();
  auto eavesdropper = client({"eavesdrop='true',type='method_call'"});
  ASSERT_TRUE(eavesdropper->connected());
  const UnroutedCase cases[] = {
      {"peer ping", nullptr, "org.ostrel.Kest.Peer", "Ping", "return"},
      {"other call", nullptr, TEST_INTERFACE, "Work",
       "org.ostrel.Kest.Error.UnknownMethod: Method \"Work\" with signature \"\" on interface \"org.example.Test\" "
       "doesn't exist\n"},
      {"peer ping addressed to the bus", KEST_SERVICE_KEST, "org.ostrel.Kest.Peer", "Ping",
       "org.ostrel.Kest.Error.UnknownInterface: org.ostrel.Kest does not understand message Ping"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr call(kest_message_new_method_call(c.destination, TEST_PATH, c.interface, c.member));
    ASSERT_TRUE(caller->send(call.get()));
    EXPECT_EQ(outcome(caller->wait_for(reply_to(kest_message_get_serial(call.get()))).get()), c.expected);
    send_marker(*caller);
    EXPECT_EQ(count_until_marker(*eavesdropper, caller->name(), member_from(caller->name(), c.member)), 0);
  }
}

// Messages of a type the bus does not know are accepted from the socket but
// never routed: refused with an answer when addressed, ignored otherwise.
TEST_F(RoutingTest, MessagesOfUnknownTypeAreRefused) {
  auto recipient = client({"eavesdrop='true'"});
  ASSERT_TRUE(recipient->connected());
  RawClient raw(daemon().address());
  ASSERT_TRUE(raw.authenticated()) << raw.failure();
  ASSERT_TRUE(raw.hello());
  const struct {
    const char *name;
    std::string destination;
    const char *answer;  // "" for none
  } cases[] = {
      {"to the bus", KEST_SERVICE_KEST,
       "org.ostrel.Kest.Error.AccessDenied: Message bus will not accept messages of unknown type\n"},
      {"to a client", recipient->name(),
       "org.ostrel.Kest.Error.AccessDenied: Message bus will not accept messages of unknown type\n"},
      {"without destination", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr m = signal_to(c.destination, "Strange");
    uint32_t serial = raw.send(m.get(), 9);
    ASSERT_NE(serial, 0u);
    // The answer to a later call comes after any answer to this message.
    MessagePtr sync(kest_message_new_method_call(KEST_SERVICE_KEST, "/org/ostrel/Kest", KEST_SERVICE_KEST, "GetId"));
    uint32_t sync_serial = raw.send(sync.get());
    MessagePtr answer = raw.wait_for([&](KestMessage *r) {
      return kest_message_get_reply_serial(r) == serial || kest_message_get_reply_serial(r) == sync_serial;
    });
    ASSERT_TRUE(answer);
    if (kest_message_get_reply_serial(answer.get()) == serial) {
      EXPECT_EQ(outcome(answer.get()), c.answer);
      answer = raw.wait_for(reply_to(sync_serial));
    } else {
      EXPECT_EQ(c.answer, std::string());
    }
    EXPECT_EQ(outcome(answer.get()), "return");
    MessagePtr marker = signal_to("", "Marker");
    ASSERT_NE(raw.send(marker.get()), 0u);
    EXPECT_EQ(count_until_marker(*recipient, raw.name(), member_from(raw.name(), "Strange")), 0);
  }
}

// ---------------------------------------------------------------------------
// Broadcasts, unicasts and eavesdroppers.

TEST_F(RoutingTest, BroadcastsReachEveryMatchingListenerOnceTheSenderToo) {
  auto sender = client({"member='News'"});
  auto twice = client({"type='signal'", "interface='org.example.Test'"});
  auto other = client({"member='News'"});
  auto deaf = client({"member='Other'"});
  ASSERT_TRUE(deaf->connected());
  MessagePtr news = signal_to("", "News");
  ASSERT_TRUE(sender->send(news.get()));
  send_marker(*sender);
  auto is_news = member_from(sender->name(), "News");
  EXPECT_EQ(count_until_marker(*sender, sender->name(), is_news), 1);
  EXPECT_EQ(count_until_marker(*twice, sender->name(), is_news), 1);
  EXPECT_EQ(count_until_marker(*other, sender->name(), is_news), 1);
  EXPECT_EQ(count_until_marker(*deaf, sender->name(), is_news), 0);
}

// The daemon takes a bounded amount from each client per turn: while one
// client floods it with large messages, another's calls are answered in
// between them, not once the flood is over.  Counted in messages: the
// flooder (a child) counts what it has written, which the daemon must have
// read but for what the socket holds.
TEST_F(RoutingTest, CallsAreAnsweredInBetweenAnotherClientsFloodOfLargeMessages) {
  constexpr int kFlood = 64;      // signals of 1 MiB that nobody listens to
  constexpr int kWanted = 10;     // calls to see answered in the middle of it
  auto *written = static_cast<std::atomic<int> *>(
      mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(written, MAP_FAILED);
  new (written) std::atomic<int>(0);
  auto caller = client();
  ASSERT_TRUE(caller->connected());

  std::string address = daemon().address();
  pid_t flooder = kest_test::fork_child([&] {
    BusClient c(address);
    MessagePtr flood = signal_to("", "Flood", "org.example.Nobody");
    std::vector<unsigned char> payload(1 << 20, 0x5a);
    const unsigned char *bytes = payload.data();
    if (!c.connected() || !kest_message_append_args(flood.get(), KEST_TYPE_ARRAY, KEST_TYPE_BYTE, &bytes,
                                                    static_cast<int>(payload.size()), KEST_TYPE_INVALID))
      return 1;
    for (int i = 0; i < kFlood; i++) {
      if (!c.send(flood.get()))
        return 1;
      written->fetch_add(1);
    }
    return 0;
  });
  ASSERT_GT(flooder, 0);

  // Calls once the flood has begun, each answered before the next goes.
  int calls = 0, in_between = 0;
  while (written->load() == 0 && calls++ < 100000)
    usleep(100);
  while (in_between < kWanted && written->load() < kFlood) {
    MessagePtr reply;
    ASSERT_EQ(caller->call_bus("GetId", &reply, KEST_TYPE_INVALID), "");
    if (written->load() < kFlood)
      in_between++;
  }
  int status = -1;
  EXPECT_TRUE(kest_test::wait_child(flooder, WAIT_MS, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(written->load(), kFlood);
  EXPECT_GE(in_between, kWanted) << "calls answered while the flood was still being read";
  munmap(written, sizeof(std::atomic<int>));
}

enum class Kind { BROADCAST, CALL, CALL_TO_WELL_KNOWN_NAME, SIGNAL, RETURN, ERROR, CALL_TO_BUS };

struct OverheardCase {
  const char *name;
  Kind kind;
  const char *rule;  // the listeners' rule; eavesdroppers add eavesdrop='true'
  int to_recipient;  // copies `to` gets: it is addressed, or eavesdrops on calls to the bus
  int to_plain;      // copies a listener with the plain rule gets
};

class OverheardTest : public RoutingTest, public testing::WithParamInterface<OverheardCase> {};

// One client sends a message addressed to another (or to the bus, or to
// nobody); the addressed recipient has an eavesdropping rule for it too
// and still gets one copy, a listener with the plain rule only gets
// broadcasts, an eavesdropper gets one copy of everything.
TEST_P(OverheardTest, ListenersGetBroadcastsEavesdroppersEverything) {
  const OverheardCase &c = GetParam();
  std::string eavesdropping = std::string(c.rule) + ",eavesdrop='true'";
  auto from = client();
  auto to = client({eavesdropping});
  auto plain = client({c.rule});
  auto eavesdropper = client({eavesdropping});
  ASSERT_TRUE(eavesdropper->connected());

  MessagePtr m;
  switch (c.kind) {
    case Kind::BROADCAST:
      m = signal_to("", "News");
      break;
    case Kind::CALL:
      m = call_to(to->name());
      break;
    case Kind::CALL_TO_WELL_KNOWN_NAME:
      // Only the primary owner gets it, not the one waiting in line.
      ASSERT_EQ(kest_bus_request_name(to->connection(), "org.example.Service", 0, nullptr), 1);
      ASSERT_EQ(kest_bus_request_name(plain->connection(), "org.example.Service", 0, nullptr), 2);
      m = call_to("org.example.Service");
      break;
    case Kind::SIGNAL:
      m = signal_to(to->name(), "Private");
      break;
    case Kind::RETURN:
    case Kind::ERROR: {
      // The reply goes back to the caller, so here the roles change.
      MessagePtr call = call_to(from->name());
      ASSERT_TRUE(to->send(call.get()));
      MessagePtr got = from->wait_for(member_from(to->name(), "Work"));
      ASSERT_TRUE(got);
      m = MessagePtr(c.kind == Kind::RETURN ? kest_message_new_method_return(got.get())
                                            : kest_message_new_error(got.get(), "org.example.Error.Failed", "no"));
      break;
    }
    case Kind::CALL_TO_BUS:
      m = MessagePtr(kest_message_new_method_call(KEST_SERVICE_KEST, "/org/ostrel/Kest", KEST_SERVICE_KEST, "GetId"));
      break;
  }
  ASSERT_TRUE(from->send(m.get()));
  uint32_t serial = kest_message_get_serial(m.get());
  auto is_it = [&](KestMessage *r) {
    return text_or_empty(kest_message_get_sender(r)) == from->name() && kest_message_get_serial(r) == serial;
  };
  send_marker(*from);
  EXPECT_EQ(count_until_marker(*to, from->name(), is_it), c.to_recipient);
  EXPECT_EQ(count_until_marker(*plain, from->name(), is_it), c.to_plain);
  EXPECT_EQ(count_until_marker(*eavesdropper, from->name(), is_it), 1);
  if (c.kind == Kind::CALL_TO_BUS) {
    EXPECT_EQ(outcome(from->wait_for(reply_to(serial)).get()), "return");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routing, OverheardTest,
    testing::Values(OverheardCase{"Broadcast", Kind::BROADCAST, "member='News'", 1, 1},
                    OverheardCase{"MethodCall", Kind::CALL, "member='Work'", 1, 0},
                    OverheardCase{"MethodCallToWellKnownName", Kind::CALL_TO_WELL_KNOWN_NAME, "member='Work'", 1, 0},
                    OverheardCase{"MethodCallByDestination", Kind::CALL_TO_WELL_KNOWN_NAME,
                                  "destination='org.example.Service'", 1, 0},
                    OverheardCase{"UnicastSignal", Kind::SIGNAL, "member='Private'", 1, 0},
                    OverheardCase{"MethodReturn", Kind::RETURN, "type='method_return'", 1, 0},
                    OverheardCase{"ErrorReply", Kind::ERROR, "type='error'", 1, 0},
                    OverheardCase{"CallToTheBus", Kind::CALL_TO_BUS, "destination='org.ostrel.Kest',member='GetId'", 1,
                                  0}),
    [](const testing::TestParamInfo<OverheardCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Descriptors.

TEST_F(RoutingTest, MessagesWithDescriptorsGoOnlyToClientsThatCanTakeThem) {
  auto sender = client();
  auto able = client({"interface='org.example.Test',eavesdrop='true'"});
  ASSERT_TRUE(able->connected());
  if (!kest_connection_can_send_type(sender->connection(), KEST_TYPE_UNIX_FD))
    GTEST_SKIP() << "descriptors cannot be passed here";
  RawClient unable(daemon().address());
  ASSERT_TRUE(unable.authenticated()) << unable.failure();
  ASSERT_TRUE(unable.hello());
  EXPECT_EQ(outcome(unable.call_bus("AddMatch", "interface='org.example.Test',eavesdrop='true'").get()), "return");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto with_fd = [&](MessagePtr m) {
    EXPECT_TRUE(kest_message_append_args(m.get(), KEST_TYPE_UNIX_FD, &fds[0], KEST_TYPE_INVALID));
    return m;
  };
  const std::string not_supported =
      "org.ostrel.Kest.Error.NotSupported: Tried to send message with Unix file descriptorsto a client that doesn't "
      "support that.";
  struct {
    const char *name;
    MessagePtr message;
    std::string answer;  // to the sender; "" for none
    int to_able;
  } cases[] = {
      {"method call to the client", with_fd(call_to(unable.name(), "Handle")), not_supported, 0},
      {"signal to the client", with_fd(signal_to(unable.name(), "Handle")), not_supported, 0},
      {"broadcast", with_fd(signal_to("", "Handle")), "", 1},
      {"method call to another client", with_fd(call_to(able->name(), "Handle")), "", 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sender->send(c.message.get()));
    uint32_t serial = kest_message_get_serial(c.message.get());
    // The sender's next call to the bus is answered after any answer to
    // this message.
    ASSERT_EQ(sender->call_bus("GetId", nullptr, KEST_TYPE_INVALID), "");
    MessagePtr answer = already_received(*sender, reply_to(serial));
    EXPECT_EQ(answer ? outcome(answer.get()) : "", c.answer);
    auto handle = member_from(sender->name(), "Handle");
    send_marker(*sender);
    EXPECT_EQ(count_until_marker(*able, sender->name(), handle), c.to_able);
    // The client without descriptors never sees any of them.
    MessagePtr next = unable.wait_for([&](KestMessage *m) {
      return text_or_empty(kest_message_get_sender(m)) == sender->name();
    });
    EXPECT_EQ(text_or_empty(kest_message_get_member(next.get())), "Marker");
  }
  close(fds[0]);
  close(fds[1]);
}

// ---------------------------------------------------------------------------
// The security policy: a default policy that allows sending and receiving
// without eavesdropping (so only requested replies pass), with rules that
// refuse or watch some interfaces.

struct Restricted {
  static std::string extra() { return ""; }
  static std::string policy() {
    return "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <deny send_interface=\"org.example.Forbidden\"/>\n"
           "    <deny receive_interface=\"org.example.Secret\"/>\n"
           "    <allow send_interface=\"org.example.Watched\" log=\"true\"/>\n"
           "  </policy>\n";
  }
};

class PolicyTest : public DaemonFixture<Restricted> {
 protected:
  // Ends a case: the caller makes a call to the bus that the policy
  // refuses and logs.  Its answer comes after every answer to what the
  // caller sent before, and its log line after every line logged for
  // that.  Returns the daemon's standard error from `from` up to and
  // including that line, without the line.
  std::string settle(BusClient &caller, size_t from) {
    MessagePtr call(
        kest_message_new_method_call(KEST_SERVICE_KEST, "/org/ostrel/Kest", "org.example.Forbidden", "Settle"));
    std::string error;
    EXPECT_FALSE(caller.call(call.get(), &error));
    std::string line = complaint("Rejected send message", 2, "method_call", caller.name(), "org.example.Forbidden",
                                 "Settle", "(unset)", 0, KEST_SERVICE_KEST, true);
    EXPECT_EQ(error, std::string(KEST_ERROR_ACCESS_DENIED) + ": " + line);
    line += "\n";
    if (!daemon().wait_for_err(line, from))
      return "(the daemon did not log: " + line + ")";
    std::string log = daemon().err_text().substr(from);
    size_t at = log.find(line);
    return log.substr(0, at) + log.substr(at + line.size());
  }
};

struct RefusalCase {
  const char *name;
  bool call;            // a method call, else a signal
  bool broadcast;       // a signal to nobody in particular
  const char *interface;  // null for none
  const char *complaint;  // "" when nothing is logged
  int log_lines;          // how often it is logged
  bool answered;          // the sender gets AccessDenied with the complaint
  int delivered;          // copies the recipient gets
};

class RefusalTest : public PolicyTest, public testing::WithParamInterface<RefusalCase> {};

// The recipient listens to every signal without destination and an
// eavesdropper to everything; the policy lets the eavesdropper see
// nothing, silently.
TEST_P(RefusalTest, RefusalsAreAnsweredAndLoggedAsThePolicySays) {
  const RefusalCase &c = GetParam();
  auto caller = client();
  auto callee = client({"type='signal'"});
  auto eavesdropper = client({"eavesdrop='true'"});
  ASSERT_TRUE(eavesdropper->connected());
  size_t from = daemon().err_text().size();

  const char *member = c.call ? "Work" : "Notice";
  MessagePtr m = c.call ? call_to(callee->name(), member, c.interface)
                        : signal_to(c.broadcast ? "" : callee->name(), member, c.interface);
  ASSERT_TRUE(caller->send(m.get()));
  uint32_t serial = kest_message_get_serial(m.get());
  std::string log = settle(*caller, from);

  std::string expected_log;
  std::string line = complaint(c.complaint, 2, c.call ? "method_call" : "signal", caller->name(),
                               c.interface != nullptr ? c.interface : "(unset)", member,
                               "(unset)", 0, callee->name());
  for (int i = 0; i < c.log_lines; ++i)
    expected_log += line + "\n";
  EXPECT_EQ(log, expected_log);
  MessagePtr answer = already_received(*caller, reply_to(serial));
  EXPECT_EQ(answer ? outcome(answer.get()) : "", c.answered ? std::string(KEST_ERROR_ACCESS_DENIED) + ": " + line : "");

  auto is_it = member_from(caller->name(), member);
  send_marker(*caller);
  EXPECT_EQ(count_until_marker(*callee, caller->name(), is_it), c.delivered);
  EXPECT_EQ(count_until_marker(*eavesdropper, caller->name(), is_it), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Policy, RefusalTest,
    testing::Values(
        RefusalCase{"Allowed", true, false, "org.example.Test", "", 0, false, 1},
        RefusalCase{"RefusedSend", true, false, "org.example.Forbidden", "Rejected send message", 1, true, 0},
        // A rule that refuses an interface refuses calls without one too.
        RefusalCase{"RefusedCallWithoutInterface", true, false, nullptr, "Rejected send message", 1, true, 0},
        RefusalCase{"RefusedSignal", false, false, "org.example.Forbidden", "Rejected send message", 1, true, 0},
        // Refusals of a broadcast's copies are neither answered nor logged.
        RefusalCase{"RefusedBroadcast", false, true, "org.example.Forbidden", "", 0, false, 0},
        RefusalCase{"RefusedReceive", true, false, "org.example.Secret", "Rejected receive message", 1, false, 0},
        RefusalCase{"RefusedSignalReceive", false, false, "org.example.Secret", "Rejected receive message", 1, false,
                    0},
        RefusalCase{"RefusedBroadcastReceive", false, true, "org.example.Secret", "", 0, false, 0},
        // Logged once for the recipient and once for the eavesdropper's
        // copy, which the eavesdropper's receive rules then refuse.
        RefusalCase{"Watched", true, false, "org.example.Watched", "Would reject message", 2, false, 1}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// Replies pass only when the recipient asked the sender for them: once
// each.  Every refused one is answered and logged.
TEST_F(PolicyTest, OnlyRequestedRepliesPassOnce) {
  auto caller = client();
  auto callee = client();
  auto third = client();
  ASSERT_TRUE(third->connected());

  MessagePtr call = call_to(callee->name());
  ASSERT_TRUE(caller->send(call.get()));
  MessagePtr received = callee->wait_for(member_from(caller->name(), "Work"));
  ASSERT_TRUE(received);
  // A call that the callee's receive rules refused owes no reply either.
  size_t secret_from = daemon().err_text().size();
  MessagePtr secret = call_to(callee->name(), "Work", "org.example.Secret");
  ASSERT_TRUE(caller->send(secret.get()));
  EXPECT_EQ(settle(*caller, secret_from),
            complaint("Rejected receive message", 2, "method_call", caller->name(), "org.example.Secret", "Work",
                      "(unset)", 0, callee->name()) +
                "\n");
  // Nor does a call that asks for none.
  MessagePtr no_reply = call_to(callee->name(), "Quietly");
  kest_message_set_no_reply(no_reply.get(), true);
  ASSERT_TRUE(caller->send(no_reply.get()));
  ASSERT_TRUE(callee->wait_for(member_from(caller->name(), "Quietly")));

  auto reply_with_serial = [&](uint32_t reply_serial, bool error) {
    MessagePtr r(kest_message_new(error ? KEST_MESSAGE_TYPE_ERROR : KEST_MESSAGE_TYPE_METHOD_RETURN));
    EXPECT_TRUE(kest_message_set_reply_serial(r.get(), reply_serial));
    EXPECT_TRUE(kest_message_set_destination(r.get(), caller->name().c_str()));
    if (error) {
      EXPECT_TRUE(kest_message_set_error_name(r.get(), "org.example.Error.Failed"));
    }
    return r;
  };
  const uint32_t call_serial = kest_message_get_serial(call.get());
  struct {
    const char *name;
    BusClient *from;
    uint32_t reply_serial;
    bool error;
    bool passes;
  } steps[] = {
      {"reply to a call never made", callee.get(), 99999, false, false},
      {"reply by another than the one called", third.get(), call_serial, false, false},
      {"reply to the call the receive rules refused", callee.get(), kest_message_get_serial(secret.get()), false,
       false},
      {"reply to a call that wanted none", callee.get(), kest_message_get_serial(no_reply.get()), false, false},
      {"the reply asked for", callee.get(), call_serial, false, true},
      {"a second reply", callee.get(), call_serial, false, false},
      {"an error after the reply", callee.get(), call_serial, true, false},
  };
  for (auto &s : steps) {
    SCOPED_TRACE(s.name);
    size_t from = daemon().err_text().size();
    MessagePtr reply = reply_with_serial(s.reply_serial, s.error);
    ASSERT_TRUE(s.from->send(reply.get()));
    uint32_t serial = kest_message_get_serial(reply.get());
    std::string log = settle(*s.from, from);
    std::string line = complaint("Rejected send message", 1, s.error ? "error" : "method_return", s.from->name(),
                                 "(unset)", "(unset)", s.error ? "org.example.Error.Failed" : "(unset)", 0,
                                 caller->name());
    EXPECT_EQ(log, s.passes ? "" : line + "\n");
    MessagePtr answer = already_received(*s.from, reply_to(serial));
    EXPECT_EQ(answer ? outcome(answer.get()) : "",
              s.passes ? "" : std::string(KEST_ERROR_ACCESS_DENIED) + ": " + line);

    send_marker(*s.from);
    EXPECT_EQ(count_until_marker(*caller, s.from->name(), reply_to(s.reply_serial)), s.passes ? 1 : 0);
  }
}

// ---------------------------------------------------------------------------
// A recipient that does not read.

struct SmallQueues {
  static std::string extra() { return "  <limit name=\"max_outgoing_bytes\">65536</limit>\n"; }
  static std::string policy() { return kest_test::allow_all_policy(); }
};

using FullQueueTest = DaemonFixture<SmallQueues>;

// A message far larger than a socket takes at once stays queued in the
// daemon while its recipient reads nothing; until the recipient catches
// up, further messages to it are refused, answered and logged.
TEST_F(FullQueueTest, MessagesToAClientWithAFullQueueAreRefused) {
  auto sender = client();
  auto recipient = client();
  ASSERT_TRUE(recipient->connected());
  std::vector<unsigned char> payload(8 << 20, 'x');
  const unsigned char *bytes = payload.data();
  MessagePtr burst = signal_to(recipient->name(), "Burst");
  ASSERT_TRUE(kest_message_append_args(burst.get(), KEST_TYPE_ARRAY, KEST_TYPE_BYTE, &bytes,
                                       static_cast<int>(payload.size()), KEST_TYPE_INVALID));
  ASSERT_TRUE(sender->send(burst.get()));

  size_t from = daemon().err_text().size();
  std::string line = complaint("Rejected: destination has a full message queue", 0, "method_call", sender->name(),
                               TEST_INTERFACE, "Work", "(unset)", 0, recipient->name());
  std::string error;
  EXPECT_FALSE(sender->call(call_to(recipient->name()).get(), &error));
  EXPECT_EQ(error, "org.ostrel.Kest.Error.LimitsExceeded: " + line);
  EXPECT_TRUE(daemon().wait_for_err(line + "\n", from));

  // The recipient gets what was queued, and nothing that was refused.
  MessagePtr got = recipient->wait_for(member_from(sender->name(), "Burst"));
  EXPECT_TRUE(got);
  send_marker(*sender);
  EXPECT_EQ(count_until_marker(*recipient, sender->name(), member_from(sender->name(), "Work")), 0);
  // Now that it has caught up, calls reach it again.
  MessagePtr call = call_to(recipient->name());
  ASSERT_TRUE(sender->send(call.get()));
  EXPECT_TRUE(recipient->wait_for(member_from(sender->name(), "Work")));
}

}  // namespace
