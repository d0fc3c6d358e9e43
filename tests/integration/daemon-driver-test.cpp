// The bus's own methods and the daemon's limits, as clients of a started
// kest-daemon see them: registration, names and their queue with the
// signals that go with them, listing and asking about names, match rules,
// peer credentials, the bus id, introspection, reload and the activation
// environment, every refusal with its text, and what each configured limit
// refuses or holds back once it is reached.
//
// Each fixture runs one daemon on a socket in its own temporary directory,
// from a configuration written there, and stops it by its pid; cases of a
// fixture use their own clients and names, so they do not depend on each
// other.  Cases that need settings of their own (OwnBusTest) start one
// daemon each.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kest/kest-bus.h"
#include "kest/kest-connection-handlers.h"
#include "kest/kest-connection.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "tests/support/bus-client.h"
#include "tests/support/child-process.h"
#include "tests/support/daemon-process.h"
#include "tests/support/raw-client.h"
#include "tests/support/hex-text.h"

namespace {

using kest_test::socket_path_of;

using kest_test::BusClient;
using kest_test::DaemonProcess;
using kest_test::MessagePtr;
using kest_test::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

const char *const DAEMON = KEST_DAEMON_PATH;
const int WAIT_MS = 20000;

const char NO_REPLY[] = "error org.ostrel.Kest.Error.NoReply: Message did not receive a reply (timeout by message bus)";

// ---------------------------------------------------------------------------
// Messages and their text.

KestMessage *bus_method(const char *member, const char *interface = KEST_INTERFACE_KEST) {
  return kest_message_new_method_call(KEST_SERVICE_KEST, KEST_PATH_KEST, interface, member);
}

KestMessage *with_string(KestMessage *message, const std::string &text) {
  const char *value = text.c_str();
  EXPECT_TRUE(kest_message_append_args(message, KEST_TYPE_STRING, &value, KEST_TYPE_INVALID));
  return message;
}

KestMessage *with_string_uint(KestMessage *message, const std::string &text, uint32_t number) {
  const char *value = text.c_str();
  EXPECT_TRUE(
      kest_message_append_args(message, KEST_TYPE_STRING, &value, KEST_TYPE_UINT32, &number, KEST_TYPE_INVALID));
  return message;
}

KestMessage *bus_method_s(const char *member, const std::string &text) { return with_string(bus_method(member), text); }

KestMessage *request_name(const std::string &name, uint32_t flags) {
  return with_string_uint(bus_method("RequestName"), name, flags);
}

// UpdateActivationEnvironment with `pairs` as its a{ss}, or with an a{sv}
// of the same strings when `as_variants`.
KestMessage *environment_update(const std::vector<std::pair<std::string, std::string>> &pairs,
                                bool as_variants = false) {
  KestMessage *call = bus_method("UpdateActivationEnvironment");
  KestMessageIter iter, array;
  kest_message_iter_init_append(call, &iter);
  EXPECT_TRUE(kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, as_variants ? "{sv}" : "{ss}", &array));
  for (const auto &[key, value] : pairs) {
    const char *k = key.c_str();
    const char *v = value.c_str();
    KestMessageIter entry, variant;
    EXPECT_TRUE(kest_message_iter_open_container(&array, KEST_TYPE_DICT_ENTRY, nullptr, &entry));
    EXPECT_TRUE(kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &k));
    if (as_variants) {
      EXPECT_TRUE(kest_message_iter_open_container(&entry, KEST_TYPE_VARIANT, "s", &variant));
      EXPECT_TRUE(kest_message_iter_append_basic(&variant, KEST_TYPE_STRING, &v));
      EXPECT_TRUE(kest_message_iter_close_container(&entry, &variant));
    } else {
      EXPECT_TRUE(kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &v));
    }
    EXPECT_TRUE(kest_message_iter_close_container(&array, &entry));
  }
  EXPECT_TRUE(kest_message_iter_close_container(&iter, &array));
  return call;
}

// The arguments from `iter` on: strings and numbers as they are, string
// arrays as [a,b], byte arrays as bytes(n).
std::string describe_args(KestMessageIter *iter) {
  std::string text;
  for (int type; (type = kest_message_iter_get_arg_type(iter)) != KEST_TYPE_INVALID; kest_message_iter_next(iter)) {
    if (!text.empty())
      text += " ";
    if (type == KEST_TYPE_STRING || type == KEST_TYPE_OBJECT_PATH || type == KEST_TYPE_SIGNATURE) {
      const char *s = nullptr;
      kest_message_iter_get_basic(iter, &s);
      text += s;
    } else if (type == KEST_TYPE_UINT32) {
      uint32_t u = 0;
      kest_message_iter_get_basic(iter, &u);
      text += std::to_string(u);
    } else if (type == KEST_TYPE_BOOLEAN) {
      kest_bool_t b = 0;
      kest_message_iter_get_basic(iter, &b);
      text += b ? "true" : "false";
    } else if (type == KEST_TYPE_ARRAY && kest_message_iter_get_element_type(iter) == KEST_TYPE_BYTE) {
      KestMessageIter sub;
      kest_message_iter_recurse(iter, &sub);
      const unsigned char *bytes = nullptr;
      int n = -1;
      kest_message_iter_get_fixed_array(&sub, &bytes, &n);
      text += "bytes(" + std::to_string(n) + ")";
    } else if (type == KEST_TYPE_ARRAY) {
      KestMessageIter sub;
      kest_message_iter_recurse(iter, &sub);
      std::string inner;
      for (; kest_message_iter_get_arg_type(&sub) != KEST_TYPE_INVALID; kest_message_iter_next(&sub)) {
        std::string item;
        if (kest_message_iter_get_arg_type(&sub) == KEST_TYPE_STRING) {
          const char *s = nullptr;
          kest_message_iter_get_basic(&sub, &s);
          item = s;
        } else {
          item = "?";
        }
        inner += (inner.empty() ? "" : ",") + item;
      }
      text += "[" + inner + "]";
    } else {
      text += "(type " + std::string(1, char(type)) + ")";
    }
  }
  return text;
}

// "return ARGS", "error NAME: TEXT", "signal MEMBER ARGS" or "call MEMBER ARGS".
std::string describe(KestMessage *message) {
  if (message == nullptr)
    return "(nothing)";
  KestMessageIter iter;
  kest_message_iter_init(message, &iter);
  std::string args = describe_args(&iter);
  auto with_args = [&](std::string head) { return args.empty() ? head : head + " " + args; };
  switch (kest_message_get_type(message)) {
    case KEST_MESSAGE_TYPE_METHOD_RETURN:
      return with_args("return");
    case KEST_MESSAGE_TYPE_ERROR:
      return "error " + std::string(kest_message_get_error_name(message)) + ": " + args;
    case KEST_MESSAGE_TYPE_SIGNAL:
      return with_args("signal " + std::string(kest_message_get_member(message)));
    case KEST_MESSAGE_TYPE_METHOD_CALL:
      return with_args("call " + std::string(kest_message_get_member(message)));
  }
  return "(unknown)";
}

// Sends `call` (taking it over) and waits for its answer, as text.
std::string ask(BusClient &client, KestMessage *call) {
  MessagePtr owned(call);
  KestError error = KEST_ERROR_INIT;
  MessagePtr reply(kest_connection_send_with_reply_and_block(client.connection(), call, WAIT_MS, &error));
  if (!reply) {
    std::string text = std::string("error ") + (error.name != nullptr ? error.name : "(none)") + ": " +
                       (error.message != nullptr ? error.message : "");
    kest_error_free(&error);
    return text;
  }
  return describe(reply.get());
}

// Sends `message` (taking it over) without waiting; its serial.
uint32_t send(BusClient &client, KestMessage *message) {
  MessagePtr owned(message);
  uint32_t serial = 0;
  EXPECT_TRUE(kest_connection_send(client.connection(), message, &serial));
  kest_connection_flush(client.connection());
  return serial;
}

// Everything that reached `client` before the bus answered a call made
// now: the bus writes to one connection in order, so whatever it queued
// for the client earlier has arrived by then.
std::vector<std::string> received(BusClient &client) {
  std::string id = ask(client, bus_method("GetId"));
  EXPECT_THAT(id, StartsWith("return ")) << "the client lost the bus";
  std::vector<std::string> texts;
  while (MessagePtr m = client.wait_for([](KestMessage *) { return true; }, 5))
    texts.push_back(describe(m.get()));
  return texts;
}

// The next message that answers `serial`, as text.
std::string answer_to(BusClient &client, uint32_t serial, int timeout_ms = WAIT_MS) {
  MessagePtr m = client.wait_for([&](KestMessage *m) { return kest_message_get_reply_serial(m) == serial; },
                                 timeout_ms);
  return describe(m.get());
}

// The next method call that reaches `client` with this member.
MessagePtr next_call(BusClient &client, const std::string &member) {
  return client.wait_for([&](KestMessage *m) {
    return kest_message_get_type(m) == KEST_MESSAGE_TYPE_METHOD_CALL && kest_message_get_member(m) != nullptr &&
           member == kest_message_get_member(m);
  });
}

KestMessage *call_to(const std::string &destination, const char *member) {
  return kest_message_new_method_call(destination.c_str(), "/org/example/Test", "org.example.Test", member);
}

KestMessage *signal_to(const std::string &destination, const char *member) {
  KestMessage *m = kest_message_new_signal("/org/example/Test", "org.example.Test", member);
  if (!destination.empty())
    kest_message_set_destination(m, destination.c_str());
  return m;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string limit(const char *name, long value) {
  return std::string("  <limit name=\"") + name + "\">" + std::to_string(value) + "</limit>\n";
}

// The test policy plus: every user may connect.
std::string any_user_policy() {
  return "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "  </policy>\n" +
         kest_test::allow_all_policy();
}

// A connected unix socket to `path` that has said nothing; -1 on failure.
int raw_socket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Whether the other end closed `fd` within `timeout_ms` (0: by now);
// anything it wrote before is read and dropped.
bool closed_by_peer(int fd, int timeout_ms) {
  long deadline = now_ms() + timeout_ms;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    long left = deadline - now_ms();
    if (poll(&p, 1, left > 0 ? int(left) : 0) <= 0)
      return false;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
      return true;
  }
}

// ---------------------------------------------------------------------------
// A daemon per fixture.

class BusTest : public testing::Test {
 protected:
  // Starts a daemon with `extra` configuration elements, in which @DIR@
  // stands for the daemon's directory, and `policy`; `prepare` may fill
  // the directory first.
  static void start_daemon(const std::string &extra, const std::function<void(const std::string &)> &prepare = {},
                           const std::string &policy = any_user_policy(), const std::string &listen = "") {
    dir_ = new TempDir();
    chmod(dir_->path().c_str(), 0755);
    if (prepare)
      prepare(dir_->path());
    daemon_ = new DaemonProcess(DAEMON);
    std::string extra_text = replace_all(extra, "@DIR@", dir_->path());
    if (!daemon_->start_bus(dir_->path(),
                            kest_test::bus_config_text({listen.empty() ? "unix:path=" + dir_->path() + "/s" : listen},
                                                       extra_text, policy)))
      return;
    // Clients of other users need to reach the socket.
    chmod((dir_->path() + "/s").c_str(), 0777);
  }
  // Stops it with SIGTERM: an orderly exit (no leak in sanitizer builds).
  static void stop_daemon() {
    if (daemon_ != nullptr && daemon_->running()) {
      int status = daemon_->stop(SIGTERM);
      EXPECT_EQ(status, 0) << daemon_->read_rest_of_err(2000);
    }
    delete daemon_;
    daemon_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  static void TearDownTestSuite() { stop_daemon(); }

  void SetUp() override {
    ASSERT_TRUE(daemon_ != nullptr && daemon_->running() && !daemon_->address().empty())
        << "no daemon; its errors: " << (daemon_ != nullptr ? daemon_->err_text() : "");
  }

  static const std::string &address() { return daemon_->address(); }

  // A registered client (the test fails when it cannot be had), past the
  // NameAcquired of its unique name that follows the answer to Hello.
  std::unique_ptr<BusClient> client() {
    auto c = std::make_unique<BusClient>(address());
    EXPECT_TRUE(c->connected()) << c->failure();
    if (c->connected()) {
      EXPECT_EQ(describe(c->wait_for_signal("NameAcquired").get()), "signal NameAcquired " + c->name());
    }
    return c;
  }

  static TempDir *dir_;
  static DaemonProcess *daemon_;
};

TempDir *BusTest::dir_ = nullptr;
DaemonProcess *BusTest::daemon_ = nullptr;

// The bus with its default limits and one service directory.
const char SERVICE_FILE[] =
    "[KEST Service]\n"
    "Name=org.example.Activatable\n"
    "Exec=/nonexistent/kest-test-service\n";

class DriverTest : public BusTest {
 protected:
  static void SetUpTestSuite() {
    start_daemon("  <servicedir>@DIR@/services</servicedir>\n", [](const std::string &dir) {
      mkdir((dir + "/services").c_str(), 0755);
      EXPECT_TRUE(kest_test::write_file(dir + "/services/activatable.service", SERVICE_FILE));
    });
  }
  static std::string services() { return dir_->path() + "/services"; }
};

// ---------------------------------------------------------------------------
// Registration.

TEST_F(DriverTest, HelloNamesTheClientOnceAndIsAnnounced) {
  auto listener = client();
  ASSERT_EQ(listener->add_match("type='signal',member='NameOwnerChanged'"), "");

  BusClient fresh(address(), false);
  ASSERT_TRUE(fresh.connected()) << fresh.failure();
  // Nothing but Hello before Hello.
  EXPECT_EQ(ask(fresh, bus_method("GetId")),
            "error org.ostrel.Kest.Error.AccessDenied: Client tried to send a message other than Hello without "
            "being registered");
  std::string welcome = ask(fresh, bus_method("Hello"));
  ASSERT_THAT(welcome, StartsWith("return :1."));
  std::string name = welcome.substr(strlen("return "));
  EXPECT_EQ(describe(fresh.wait_for_signal("NameAcquired").get()), "signal NameAcquired " + name);
  MessagePtr announced = listener->wait_for([&](KestMessage *m) {
    const char *first = nullptr;
    return kest_message_is_signal(m, KEST_INTERFACE_KEST, "NameOwnerChanged") &&
           kest_message_get_args(m, nullptr, KEST_TYPE_STRING, &first, KEST_TYPE_INVALID) && name == first;
  });
  EXPECT_EQ(describe(announced.get()), "signal NameOwnerChanged " + name + "  " + name);
  EXPECT_STREQ(kest_message_get_sender(announced.get()), KEST_SERVICE_KEST);

  EXPECT_EQ(ask(fresh, bus_method("Hello")), "error org.ostrel.Kest.Error.Failed: Already handled an Hello message");
  // Still the same name.
  EXPECT_EQ(ask(fresh, bus_method_s("GetNameOwner", name)), "return " + name);
}

// ---------------------------------------------------------------------------
// Every refusal of the driver, with its text.  "@ME@" stands for the
// caller's unique name.

struct Refusal {
  const char *label;
  std::function<KestMessage *(const std::string &me)> make;
  const char *expected;
};

class DriverRefusalTest : public DriverTest, public testing::WithParamInterface<Refusal> {};

TEST_P(DriverRefusalTest, AnswersWithItsError) {
  auto c = client();
  ASSERT_TRUE(c->connected());
  EXPECT_EQ(ask(*c, GetParam().make(c->name())), replace_all(GetParam().expected, "@ME@", c->name()));
  // The refusal did not disturb the connection: nothing else came, and
  // the bus still answers.
  EXPECT_EQ(received(*c), std::vector<std::string>());
}

KestMessage *calling(const char *member, const char *interface) { return bus_method(member, interface); }

const Refusal kRefusals[] = {
    {"RequestNameWithOneArgument", [](const std::string &) { return bus_method_s("RequestName", "org.example.N"); },
     "error org.ostrel.Kest.Error.InvalidArgs: Call to RequestName has wrong args (s, expected su)\n"},
    {"HelloWithAnArgument", [](const std::string &) { return bus_method_s("Hello", "x"); },
     "error org.ostrel.Kest.Error.InvalidArgs: Call to Hello has wrong args (s, expected )\n"},
    {"GetNameOwnerWithoutArgument", [](const std::string &) { return bus_method("GetNameOwner"); },
     "error org.ostrel.Kest.Error.InvalidArgs: Call to GetNameOwner has wrong args (, expected s)\n"},
    {"EnvironmentOfVariants",
     [](const std::string &) { return environment_update({{"KEST_TEST_X", "1"}}, true); },
     "error org.ostrel.Kest.Error.InvalidArgs: Call to UpdateActivationEnvironment has wrong args (a{sv}, expected "
     "a{ss})\n"},
    {"UnknownMethod", [](const std::string &) { return calling("Frobnicate", KEST_INTERFACE_KEST); },
     "error org.ostrel.Kest.Error.UnknownMethod: org.ostrel.Kest does not understand message Frobnicate"},
    {"UnknownMethodWithoutInterface", [](const std::string &) { return calling("Frobnicate", nullptr); },
     "error org.ostrel.Kest.Error.UnknownMethod: org.ostrel.Kest does not understand message Frobnicate"},
    {"NoCredentialsMethod", [](const std::string &me) { return bus_method_s("GetConnectionCredentials", me); },
     "error org.ostrel.Kest.Error.UnknownMethod: org.ostrel.Kest does not understand message "
     "GetConnectionCredentials"},
    {"UnknownInterface", [](const std::string &) { return calling("Frobnicate", "org.example.Foo"); },
     "error org.ostrel.Kest.Error.UnknownInterface: org.ostrel.Kest does not understand message Frobnicate"},
    {"PeerPing", [](const std::string &) { return calling("Ping", KEST_INTERFACE_PEER); },
     "error org.ostrel.Kest.Error.UnknownInterface: org.ostrel.Kest does not understand message Ping"},
    {"PeerGetMachineId", [](const std::string &) { return calling("GetMachineId", KEST_INTERFACE_PEER); },
     "error org.ostrel.Kest.Error.UnknownInterface: org.ostrel.Kest does not understand message GetMachineId"},
    {"HelloOfIntrospectable", [](const std::string &) { return calling("Hello", KEST_INTERFACE_INTROSPECTABLE); },
     "error org.ostrel.Kest.Error.UnknownMethod: org.ostrel.Kest does not understand message Hello"},
    {"UnixUserOfTheBus",
     [](const std::string &) { return bus_method_s("GetConnectionUnixUser", KEST_SERVICE_KEST); },
     "error org.ostrel.Kest.Error.NameHasNoOwner: Could not get UID of name 'org.ostrel.Kest': no such name"},
    {"UnixUserOfNobody",
     [](const std::string &) { return bus_method_s("GetConnectionUnixUser", "org.example.Nobody"); },
     "error org.ostrel.Kest.Error.NameHasNoOwner: Could not get UID of name 'org.example.Nobody': no such name"},
    {"PidOfNobody", [](const std::string &) { return bus_method_s("GetConnectionUnixProcessID", ":1.99999"); },
     "error org.ostrel.Kest.Error.NameHasNoOwner: Could not get PID of name ':1.99999': no such name"},
    {"AuditDataOfNobody",
     [](const std::string &) { return bus_method_s("GetAdtAuditSessionData", "org.example.Nobody"); },
     "error org.ostrel.Kest.Error.NameHasNoOwner: Could not get audit session data of name 'org.example.Nobody': "
     "no such name"},
    {"AuditDataOfTheCaller", [](const std::string &me) { return bus_method_s("GetAdtAuditSessionData", me); },
     "error org.ostrel.Kest.Error.AdtAuditDataUnknown: Could not determine audit session data for '@ME@'"},
    {"SecurityContextOfNobody",
     [](const std::string &) { return bus_method_s("GetConnectionSELinuxSecurityContext", "org.example.Nobody"); },
     "error org.ostrel.Kest.Error.NameHasNoOwner: Could not get security context of name 'org.example.Nobody': no "
     "such name"},
    {"SecurityContextOfTheCaller",
     [](const std::string &me) { return bus_method_s("GetConnectionSELinuxSecurityContext", me); },
     "error org.ostrel.Kest.Error.SELinuxSecurityContextUnknown: Could not determine security context for '@ME@'"},
    {"OwnerOfNobody", [](const std::string &) { return bus_method_s("GetNameOwner", "org.example.Nobody"); },
     "error org.ostrel.Kest.Error.NameHasNoOwner: Could not get owner of name 'org.example.Nobody': no such name"},
    {"QueueOfNobody", [](const std::string &) { return bus_method_s("ListQueuedOwners", "org.example.Nobody"); },
     "error org.ostrel.Kest.Error.NameHasNoOwner: Could not get owners of name 'org.example.Nobody': no such name"},
    {"StartUnknownService",
     [](const std::string &) { return with_string_uint(bus_method("StartServiceByName"), "org.example.Unknown", 0); },
     "error org.ostrel.Kest.Error.ServiceUnknown: The name org.example.Unknown was not provided by any .service "
     "files"},
    {"RemoveMatchNeverAdded", [](const std::string &) { return bus_method_s("RemoveMatch", "type='signal'"); },
     "error org.ostrel.Kest.Error.MatchRuleNotFound: The given match rule wasn't found and can't be removed"},
    {"RemoveMatchInvalid", [](const std::string &) { return bus_method_s("RemoveMatch", "member='a.b'"); },
     "error org.ostrel.Kest.Error.MatchRuleInvalid: Member name 'a.b' is invalid\n"},
    {"AddMatchBadType", [](const std::string &) { return bus_method_s("AddMatch", "type='signal' "); },
     "error org.ostrel.Kest.Error.MatchRuleInvalid: Invalid message type (signal ) in match rule\n"},
    {"AddMatchUnbalancedQuote", [](const std::string &) { return bus_method_s("AddMatch", "member='Foo"); },
     "error org.ostrel.Kest.Error.MatchRuleInvalid: Unbalanced quotation marks in match rule"},
    {"AddMatchUnknownKey", [](const std::string &) { return bus_method_s("AddMatch", "colour='red'"); },
     "error org.ostrel.Kest.Error.MatchRuleInvalid: Unknown key \"colour\" in match rule"},
    {"AddMatchKeyTwice", [](const std::string &) { return bus_method_s("AddMatch", "type='signal',type='error'"); },
     "error org.ostrel.Kest.Error.MatchRuleInvalid: Key type specified twice in match rule\n"},
    {"AddMatchTooLong",
     [](const std::string &) { return bus_method_s("AddMatch", "member='" + std::string(1016, 'a') + "'"); },
     "error org.ostrel.Kest.Error.LimitsExceeded: Match rule text is 1025 bytes, maximum is 1024"},
    {"RequestInvalidName", [](const std::string &) { return request_name("org..example", 0); },
     "error org.ostrel.Kest.Error.InvalidArgs: Requested bus name \"org..example\" is not valid"},
    {"RequestUniqueName", [](const std::string &) { return request_name(":1.9", 0); },
     "error org.ostrel.Kest.Error.InvalidArgs: Cannot acquire a service starting with ':' such as \":1.9\""},
    {"RequestTheBusName", [](const std::string &) { return request_name(KEST_SERVICE_KEST, 0); },
     "error org.ostrel.Kest.Error.InvalidArgs: Connection \"@ME@\" is not allowed to own the service "
     "\"org.ostrel.Kest\"because it is reserved for Kest' use only"},
    {"ReleaseInvalidName", [](const std::string &) { return bus_method_s("ReleaseName", "nodots"); },
     "error org.ostrel.Kest.Error.InvalidArgs: Given bus name \"nodots\" is not valid"},
    {"ReleaseUniqueName", [](const std::string &me) { return bus_method_s("ReleaseName", me); },
     "error org.ostrel.Kest.Error.InvalidArgs: Cannot release a service starting with ':' such as \"@ME@\""},
    {"ReleaseTheBusName", [](const std::string &) { return bus_method_s("ReleaseName", KEST_SERVICE_KEST); },
     "error org.ostrel.Kest.Error.InvalidArgs: Cannot release the org.ostrel.Kest service because it is owned by "
     "the bus"},
};

INSTANTIATE_TEST_SUITE_P(Calls, DriverRefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal> &info) { return info.param.label; });

// ---------------------------------------------------------------------------
// Questions about names and peers.

TEST_F(DriverTest, AnswersAboutNamesAndTheCallersCredentials) {
  auto c = client();
  ASSERT_TRUE(c->connected());
  const std::string &me = c->name();
  ASSERT_EQ(ask(*c, request_name("org.example.Asked", 0)), "return 1");

  // "[a,b,c]" becomes ",a,b,c," for finding whole names.
  auto listed = [&] {
    std::string names = ask(*c, bus_method("ListNames"));
    EXPECT_THAT(names, StartsWith("return [org.ostrel.Kest,"));
    return "," + names.substr(strlen("return ["), names.size() - strlen("return [") - 1) + ",";
  };
  EXPECT_THAT(listed(), HasSubstr("," + me + ","));
  EXPECT_THAT(listed(), HasSubstr(",org.example.Asked,"));

  EXPECT_EQ(ask(*c, bus_method_s("NameHasOwner", KEST_SERVICE_KEST)), "return true");
  EXPECT_EQ(ask(*c, bus_method_s("NameHasOwner", me)), "return true");
  EXPECT_EQ(ask(*c, bus_method_s("NameHasOwner", "org.example.Asked")), "return true");
  EXPECT_EQ(ask(*c, bus_method_s("NameHasOwner", "org.example.Nobody")), "return false");
  EXPECT_EQ(ask(*c, bus_method_s("GetNameOwner", KEST_SERVICE_KEST)), "return org.ostrel.Kest");
  EXPECT_EQ(ask(*c, bus_method_s("GetNameOwner", "org.example.Asked")), "return " + me);
  EXPECT_EQ(ask(*c, bus_method_s("ListQueuedOwners", KEST_SERVICE_KEST)), "return [org.ostrel.Kest]");
  EXPECT_EQ(ask(*c, bus_method_s("ListQueuedOwners", me)), "return [" + me + "]");

  // Credentials by unique and by well-known name.
  for (const std::string &name : {me, std::string("org.example.Asked")}) {
    EXPECT_EQ(ask(*c, bus_method_s("GetConnectionUnixUser", name)), "return " + std::to_string(getuid()));
    EXPECT_EQ(ask(*c, bus_method_s("GetConnectionUnixProcessID", name)), "return " + std::to_string(getpid()));
  }

  // The bus id: 32 lowercase hex digits, the same for every client.
  std::string id = ask(*c, bus_method("GetId"));
  ASSERT_THAT(id, testing::MatchesRegex("return [0-9a-f]{32}"));
  auto other = client();
  EXPECT_EQ(ask(*other, bus_method("GetId")), id);

  // Once released, the name is gone from every answer.
  EXPECT_EQ(ask(*c, bus_method_s("ReleaseName", "org.example.Asked")), "return 1");
  EXPECT_EQ(ask(*c, bus_method_s("NameHasOwner", "org.example.Asked")), "return false");
  EXPECT_THAT(listed(), testing::Not(HasSubstr(",org.example.Asked,")));
}

TEST_F(DriverTest, ActivatableNamesComeFromTheServiceDirectoryAndFollowReload) {
  auto c = client();
  ASSERT_TRUE(c->connected());
  EXPECT_EQ(ask(*c, bus_method("ListActivatableNames")), "return [org.ostrel.Kest,org.example.Activatable]");

  // An activatable name that already has an owner is not started: the
  // answer is "already running".
  auto owner = client();
  ASSERT_EQ(ask(*owner, request_name("org.example.Activatable", 0)), "return 1");
  EXPECT_EQ(ask(*c, with_string_uint(bus_method("StartServiceByName"), "org.example.Activatable", 0)), "return 2");

  // A reload reads the directory again.
  ASSERT_TRUE(kest_test::write_file(services() + "/second.service",
                                    "[KEST Service]\nName=org.example.Second\nExec=/nonexistent/kest-test-second\n"));
  size_t from = daemon_->err_text().size();
  EXPECT_EQ(ask(*c, bus_method("ReloadConfig")), "return");
  EXPECT_TRUE(daemon_->wait_for_err("Reloaded configuration\n", from)) << daemon_->err_text();
  std::string names = ask(*c, bus_method("ListActivatableNames"));
  EXPECT_THAT(names, StartsWith("return [org.ostrel.Kest,"));
  EXPECT_THAT(names, HasSubstr("org.example.Activatable"));
  EXPECT_THAT(names, HasSubstr("org.example.Second"));
  unlink((services() + "/second.service").c_str());
  EXPECT_EQ(ask(*c, bus_method("ReloadConfig")), "return");
  EXPECT_EQ(ask(*c, bus_method("ListActivatableNames")), "return [org.ostrel.Kest,org.example.Activatable]");
}

TEST_F(DriverTest, IntrospectionIsTheDocumentTheDaemonPrints) {
  auto c = client();
  ASSERT_TRUE(c->connected());
  std::string answer = ask(*c, bus_method("Introspect", KEST_INTERFACE_INTROSPECTABLE));
  ASSERT_THAT(answer, StartsWith("return <!DOCTYPE node PUBLIC \"-//ostrel//DTD KEST Object Introspection 1.0//EN\"\n"));
  std::string xml = answer.substr(strlen("return "));
  EXPECT_THAT(xml, testing::EndsWith("  </interface>\n</node>\n"));
  EXPECT_THAT(xml, HasSubstr("    <method name=\"RequestName\">\n      <arg direction=\"in\" type=\"s\"/>\n"
                             "      <arg direction=\"in\" type=\"u\"/>\n      <arg direction=\"out\" type=\"u\"/>\n"
                             "    </method>\n"));
  EXPECT_THAT(xml, HasSubstr("    <signal name=\"NameAcquired\">\n      <arg type=\"s\"/>\n    </signal>\n"));
  // Without an interface it is answered all the same.
  EXPECT_EQ(ask(*c, bus_method("Introspect", nullptr)), answer);

  DaemonProcess printer(DAEMON);
  ASSERT_TRUE(printer.start({"--introspect"}));
  std::string printed;
  EXPECT_TRUE(kest_test::read_all(printer.out, WAIT_MS, &printed));
  EXPECT_EQ(printer.wait_exit(), 0);
  EXPECT_EQ(printed, xml + "\n");
}

// Only the plain acknowledgements honour the no-reply flag; every other
// answer comes all the same.
TEST_F(DriverTest, NoReplyFlagSilencesOnlyAcknowledgements) {
  auto listener = client();
  auto sender = client();
  ASSERT_TRUE(sender->connected());

  KestMessage *add = bus_method_s("AddMatch", "type='signal',interface='org.example.Test',member='Quiet'");
  kest_message_set_no_reply(add, true);
  send(*listener, add);
  EXPECT_EQ(received(*listener), std::vector<std::string>());
  // The rule was added nonetheless.
  send(*sender, signal_to("", "Quiet"));
  EXPECT_EQ(received(*sender), std::vector<std::string>());
  EXPECT_THAT(received(*listener), ElementsAre("signal Quiet"));

  KestMessage *request = request_name("org.example.Unasked", 0);
  kest_message_set_no_reply(request, true);
  uint32_t serial = send(*sender, request);
  EXPECT_EQ(answer_to(*sender, serial), "return 1");
  KestMessage *reload = bus_method("ReloadConfig");
  kest_message_set_no_reply(reload, true);
  serial = send(*sender, reload);
  EXPECT_EQ(answer_to(*sender, serial), "return");
  // A signal to the bus is not answered.
  send(*sender, kest_message_new_signal(KEST_PATH_KEST, KEST_INTERFACE_KEST, "Hello"));
  KestMessage *to_bus = kest_message_new_signal(KEST_PATH_KEST, KEST_INTERFACE_KEST, "GetId");
  kest_message_set_destination(to_bus, KEST_SERVICE_KEST);
  send(*sender, to_bus);
  KestMessage *refused = bus_method_s("RemoveMatch", "member='Never'");
  kest_message_set_no_reply(refused, true);
  serial = send(*sender, refused);
  EXPECT_EQ(answer_to(*sender, serial),
            "error org.ostrel.Kest.Error.MatchRuleNotFound: The given match rule wasn't found and can't be removed");
  EXPECT_THAT(received(*sender), ElementsAre("signal NameAcquired org.example.Unasked"));
}

TEST_F(DriverTest, MatchRulesSelectBroadcastsUntilRemoved) {
  auto listener = client();
  auto sender = client();
  ASSERT_TRUE(sender->connected());
  const std::string rule = "type='signal',interface='org.example.Test',member='Tick'";
  // The same rule twice: removing it once leaves one copy.
  ASSERT_EQ(listener->add_match(rule), "");
  ASSERT_EQ(listener->add_match(rule), "");

  auto tick = [&] {
    send(*sender, signal_to("", "Tick"));
    EXPECT_EQ(received(*sender), std::vector<std::string>());
    return received(*listener);
  };
  // Two rules of one client: one copy.
  EXPECT_THAT(tick(), ElementsAre("signal Tick"));
  EXPECT_EQ(ask(*listener, bus_method_s("RemoveMatch", rule)), "return");
  EXPECT_THAT(tick(), ElementsAre("signal Tick"));
  EXPECT_EQ(ask(*listener, bus_method_s("RemoveMatch", rule)), "return");
  EXPECT_EQ(tick(), std::vector<std::string>());
  EXPECT_EQ(ask(*listener, bus_method_s("RemoveMatch", rule)),
            "error org.ostrel.Kest.Error.MatchRuleNotFound: The given match rule wasn't found and can't be removed");

  // A rule for a well-known sender follows the name's ownership.
  ASSERT_EQ(listener->add_match("interface='org.example.Test',member='Owned',sender='org.example.Sender'"), "");
  auto owned = [&] {
    send(*sender, signal_to("", "Owned"));
    EXPECT_EQ(received(*sender), std::vector<std::string>());
    return received(*listener);
  };
  EXPECT_EQ(owned(), std::vector<std::string>());
  ASSERT_EQ(ask(*sender, request_name("org.example.Sender", 0)), "return 1");
  EXPECT_THAT(received(*sender), ElementsAre("signal NameAcquired org.example.Sender"));
  EXPECT_THAT(owned(), ElementsAre("signal Owned"));
  ASSERT_EQ(ask(*sender, bus_method_s("ReleaseName", "org.example.Sender")), "return 1");
  EXPECT_THAT(received(*sender), ElementsAre("signal NameLost org.example.Sender"));
  EXPECT_EQ(owned(), std::vector<std::string>());

  // A signal addressed to someone else reaches a rule only with eavesdrop.
  auto target = client();
  ASSERT_EQ(listener->add_match("interface='org.example.Test',member='Aside'"), "");
  send(*sender, signal_to(target->name(), "Aside"));
  EXPECT_EQ(received(*sender), std::vector<std::string>());
  EXPECT_THAT(received(*target), ElementsAre("signal Aside"));
  EXPECT_EQ(received(*listener), std::vector<std::string>());
  ASSERT_EQ(listener->add_match("interface='org.example.Test',member='Aside',eavesdrop='true'"), "");
  send(*sender, signal_to(target->name(), "Aside"));
  EXPECT_EQ(received(*sender), std::vector<std::string>());
  EXPECT_THAT(received(*target), ElementsAre("signal Aside"));
  EXPECT_THAT(received(*listener), ElementsAre("signal Aside"));
}

// A call owes one reply: a second call with the serial of one still
// unanswered is refused; once it is answered, the serial may be used again.
TEST_F(DriverTest, ACallWithTheSerialOfAnOutstandingOneIsRefused) {
  auto caller = client();
  auto callee = client();
  ASSERT_TRUE(callee->connected());
  auto call_with_serial = [&](const char *member) {
    KestMessage *m = call_to(callee->name(), member);
    kest_message_set_serial(m, 50000);
    return m;
  };
  EXPECT_EQ(send(*caller, call_with_serial("First")), 50000u);
  send(*caller, call_with_serial("Again"));
  EXPECT_EQ(answer_to(*caller, 50000),
            "error org.ostrel.Kest.Error.AccessDenied: Message has the same reply serial as a currently-outstanding "
            "existing method call");
  MessagePtr first = next_call(*callee, "First");
  ASSERT_TRUE(first);
  EXPECT_EQ(received(*callee), std::vector<std::string>());
  send(*callee, kest_message_new_method_return(first.get()));
  EXPECT_EQ(answer_to(*caller, 50000), "return");
  send(*caller, call_with_serial("Later"));
  EXPECT_TRUE(next_call(*callee, "Later"));
  EXPECT_EQ(received(*caller), std::vector<std::string>());
}

// ---------------------------------------------------------------------------
// RequestName and ReleaseName: A owns a name with some flags, then B asks
// for it with others.

struct NameCase {
  const char *label;
  uint32_t owner_flags;
  uint32_t requester_flags;
  uint32_t result;    // B's result
  const char *queue;  // the queue afterwards, primary first
};

class NameFlagsTest : public DriverTest, public testing::WithParamInterface<NameCase> {};

const uint32_t ALLOW = 1, REPLACE = 2, NO_QUEUE = 4;

TEST_P(NameFlagsTest, RequestResultQueueAndSignals) {
  const NameCase &c = GetParam();
  const std::string name = std::string("org.example.Flags.") + c.label;
  auto listener = client();
  auto a = client();
  auto b = client();
  ASSERT_TRUE(b->connected());
  ASSERT_EQ(listener->add_match("type='signal',member='NameOwnerChanged',arg0='" + name + "'"), "");

  EXPECT_EQ(ask(*a, request_name(name, c.owner_flags)), "return 1");
  EXPECT_THAT(received(*a), ElementsAre("signal NameAcquired " + name));
  EXPECT_THAT(received(*listener), ElementsAre("signal NameOwnerChanged " + name + "  " + a->name()));

  EXPECT_EQ(ask(*b, request_name(name, c.requester_flags)), "return " + std::to_string(c.result));
  std::string queue = c.queue;
  std::string expected_queue;
  for (char who : queue)
    expected_queue += (expected_queue.empty() ? "" : ",") + (who == 'A' ? a->name() : b->name());
  EXPECT_EQ(ask(*listener, bus_method_s("ListQueuedOwners", name)), "return [" + expected_queue + "]");
  const bool replaced = queue[0] == 'B';
  EXPECT_EQ(ask(*listener, bus_method_s("GetNameOwner", name)), "return " + (replaced ? b->name() : a->name()));
  if (replaced) {
    EXPECT_THAT(received(*a), ElementsAre("signal NameLost " + name));
    EXPECT_THAT(received(*b), ElementsAre("signal NameAcquired " + name));
    EXPECT_THAT(received(*listener),
                ElementsAre("signal NameOwnerChanged " + name + " " + a->name() + " " + b->name()));
  } else {
    EXPECT_EQ(received(*a), std::vector<std::string>());
    EXPECT_EQ(received(*b), std::vector<std::string>());
    EXPECT_EQ(received(*listener), std::vector<std::string>());
  }

  // The primary owner lets go: the next in the queue, if any, gets it.
  BusClient &primary = replaced ? *b : *a;
  BusClient &other = replaced ? *a : *b;
  EXPECT_EQ(ask(primary, bus_method_s("ReleaseName", name)), "return 1");
  EXPECT_THAT(received(primary), ElementsAre("signal NameLost " + name));
  if (queue.size() == 2) {
    EXPECT_THAT(received(other), ElementsAre("signal NameAcquired " + name));
    EXPECT_THAT(received(*listener),
                ElementsAre("signal NameOwnerChanged " + name + " " + primary.name() + " " + other.name()));
    EXPECT_EQ(ask(other, bus_method_s("ReleaseName", name)), "return 1");
    EXPECT_THAT(received(other), ElementsAre("signal NameLost " + name));
    EXPECT_THAT(received(*listener), ElementsAre("signal NameOwnerChanged " + name + " " + other.name() + " "));
  } else {
    EXPECT_EQ(received(other), std::vector<std::string>());
    EXPECT_THAT(received(*listener), ElementsAre("signal NameOwnerChanged " + name + " " + primary.name() + " "));
    // Not in the queue: nothing to release.
    EXPECT_EQ(ask(other, bus_method_s("ReleaseName", name)), "return 2");
  }
  EXPECT_EQ(ask(*listener, bus_method_s("NameHasOwner", name)), "return false");
}

const NameCase kNameCases[] = {
    {"Plain", 0, 0, 2, "AB"},
    {"DoNotQueue", 0, NO_QUEUE, 3, "A"},
    {"ReplaceRefused", 0, REPLACE, 2, "AB"},
    {"ReplaceRefusedDoNotQueue", 0, REPLACE | NO_QUEUE, 3, "A"},
    {"AllowedButNotAsked", ALLOW, 0, 2, "AB"},
    {"AllowedDoNotQueue", ALLOW, NO_QUEUE, 3, "A"},
    {"Replaced", ALLOW, REPLACE, 1, "BA"},
    {"ReplacedDoNotQueue", ALLOW, REPLACE | NO_QUEUE, 1, "BA"},
    {"ReplacedOwnerDoesNotQueue", ALLOW | NO_QUEUE, REPLACE, 1, "B"},
    {"ReplaceRefusedOwnerDoesNotQueue", NO_QUEUE, REPLACE, 2, "AB"},
};

INSTANTIATE_TEST_SUITE_P(Flags, NameFlagsTest, testing::ValuesIn(kNameCases),
                         [](const testing::TestParamInfo<NameCase> &info) { return info.param.label; });

TEST_F(NameFlagsTest, RequestsOfOwnersAlreadyInTheQueue) {
  const std::string name = "org.example.Queue";
  auto a = client();
  auto b = client();
  auto c = client();
  ASSERT_TRUE(c->connected());
  auto queue = [&] { return ask(*a, bus_method_s("ListQueuedOwners", name)); };

  EXPECT_EQ(ask(*a, request_name(name, ALLOW)), "return 1");
  // The owner asking again: already owner, its flags replaced (it no
  // longer allows replacement).
  EXPECT_EQ(ask(*a, request_name(name, 0)), "return 4");
  EXPECT_EQ(ask(*b, request_name(name, 0)), "return 2");
  // Asking to replace an owner that does not allow it still queues the
  // caller first in line.
  EXPECT_EQ(ask(*c, request_name(name, REPLACE)), "return 2");
  EXPECT_EQ(queue(), "return [" + a->name() + "," + c->name() + "," + b->name() + "]");
  // So does a queued owner asking again to replace.
  auto d = client();
  EXPECT_EQ(ask(*d, request_name(name, 0)), "return 2");
  EXPECT_EQ(queue(), "return [" + a->name() + "," + c->name() + "," + b->name() + "," + d->name() + "]");
  EXPECT_EQ(ask(*d, request_name(name, REPLACE)), "return 2");
  EXPECT_EQ(queue(), "return [" + a->name() + "," + d->name() + "," + c->name() + "," + b->name() + "]");
  // A queued owner asking not to queue leaves the queue.
  EXPECT_EQ(ask(*b, request_name(name, NO_QUEUE)), "return 3");
  EXPECT_EQ(queue(), "return [" + a->name() + "," + d->name() + "," + c->name() + "]");
  // Leaving the queue without being primary sends no signal.
  EXPECT_EQ(ask(*c, bus_method_s("ReleaseName", name)), "return 1");
  EXPECT_EQ(received(*c), std::vector<std::string>());
  EXPECT_EQ(ask(*b, bus_method_s("ReleaseName", name)), "return 3");
  EXPECT_EQ(queue(), "return [" + a->name() + "," + d->name() + "]");
  // Of all that, the primary owner heard only that it got the name.
  EXPECT_THAT(received(*a), ElementsAre("signal NameAcquired " + name));
  EXPECT_EQ(received(*b), std::vector<std::string>());
}

TEST_F(NameFlagsTest, ADisconnectingOwnerGivesUpItsNamesNewestFirst) {
  auto listener = client();
  auto a = client();
  auto b = client();
  ASSERT_TRUE(b->connected());
  ASSERT_EQ(listener->add_match("type='signal',member='NameOwnerChanged',arg0namespace='org.example.Leaving'"), "");
  ASSERT_EQ(listener->add_match("type='signal',member='NameOwnerChanged',arg0='" + a->name() + "'"), "");
  ASSERT_EQ(ask(*a, request_name("org.example.Leaving.One", 0)), "return 1");
  ASSERT_EQ(ask(*a, request_name("org.example.Leaving.Two", 0)), "return 1");
  ASSERT_EQ(ask(*b, request_name("org.example.Leaving.One", 0)), "return 2");
  received(*listener);
  const std::string gone = a->name();
  a->close();

  std::vector<std::string> seen;
  for (int i = 0; i < 3; i++)
    seen.push_back(describe(listener->wait_for_signal("NameOwnerChanged").get()));
  EXPECT_THAT(seen, ElementsAre("signal NameOwnerChanged org.example.Leaving.Two " + gone + " ",
                                "signal NameOwnerChanged org.example.Leaving.One " + gone + " " + b->name(),
                                "signal NameOwnerChanged " + gone + " " + gone + " "));
  EXPECT_THAT(received(*b), ElementsAre("signal NameAcquired org.example.Leaving.One"));
  EXPECT_EQ(ask(*b, bus_method_s("GetNameOwner", "org.example.Leaving.One")), "return " + b->name());
}

// ---------------------------------------------------------------------------
// The activation environment and the credentials of another user.

TEST_F(DriverTest, RootMayUpdateTheActivationEnvironment) {
  // The daemon runs as this test's user, which may.
  auto c = client();
  ASSERT_TRUE(c->connected());
  EXPECT_EQ(ask(*c, environment_update({{"KEST_TEST_A", "one"}, {"KEST_TEST_B", "two"}})), "return");
  EXPECT_EQ(ask(*c, environment_update({})), "return");
}

// The child's side: connect as `uid`, say Hello, report the unique name and
// the answer to an environment update on `out`, then wait until `go`
// closes so the parent can ask about this connection.
int other_user_client(uid_t uid, gid_t gid, const std::string &address, int out, int go) {
  alarm(30);
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    kest_test::write_text(out, "setuid failed\n");
    return 2;
  }
  BusClient c(address);
  if (!c.connected()) {
    kest_test::write_text(out, "no connection: " + c.failure() + "\n");
    return 3;
  }
  kest_test::write_text(out, c.name() + "\n");
  kest_test::write_text(out, ask(c, environment_update({{"KEST_TEST_CHILD", "x"}})) + "\n");
  char byte;
  while (read(go, &byte, 1) > 0) {
  }
  return 0;
}

TEST_F(DriverTest, AnotherUserMayNotUpdateTheActivationEnvironment) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as another user";
  passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr)
    GTEST_SKIP() << "no user nobody";
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;
  int out[2], go[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(go), 0);
  std::string bus = address();
  pid_t pid = kest_test::fork_child([&] {
    close(out[0]);
    close(go[1]);
    return other_user_client(uid, gid, bus, out[1], go[0]);
  });
  close(out[1]);
  close(go[0]);
  ASSERT_GT(pid, 0);

  std::string name, answer;
  bool named = kest_test::read_line(out[0], &name);
  bool answered = named && kest_test::read_line(out[0], &answer);
  if (answered) {
    EXPECT_EQ(answer, "error org.ostrel.Kest.Error.AccessDenied: Connection \"" + name +
                          "\" is not allowed to update the activation environment: only root and the bus's own user "
                          "may");
    // What the bus says about the child's connection.
    auto c = client();
    EXPECT_EQ(ask(*c, bus_method_s("GetConnectionUnixUser", name)), "return " + std::to_string(uid));
    EXPECT_EQ(ask(*c, bus_method_s("GetConnectionUnixProcessID", name)), "return " + std::to_string(pid));
  }
  close(go[1]);
  int status = -1;
  EXPECT_TRUE(kest_test::wait_child(pid, WAIT_MS, &status));
  close(out[0]);
  ASSERT_TRUE(answered) << "child said: " << name << " (status " << status << ")";
  EXPECT_EQ(status, 0);
}

// ---------------------------------------------------------------------------
// Limits of names, match rules, pending replies, queued bytes and message
// size, all set low in one daemon.

class LimitsTest : public BusTest {
 protected:
  static void SetUpTestSuite() {
    start_daemon(limit("max_names_per_connection", 3) + limit("max_match_rules_per_connection", 3) +
                 limit("max_replies_per_connection", 2) + limit("max_outgoing_bytes", 100000) +
                 limit("max_message_size", 65536) + limit("max_incomplete_connections", 2) +
                 limit("max_pending_service_starts", 0) + "  <servicedir>@DIR@/services</servicedir>\n",
                 [](const std::string &dir) {
                   mkdir((dir + "/services").c_str(), 0755);
                   EXPECT_TRUE(kest_test::write_file(dir + "/services/activatable.service", SERVICE_FILE));
                 });
  }
};

TEST_F(LimitsTest, NamesBeyondTheLimitAreRefused) {
  auto c = client();
  auto holder = client();
  ASSERT_TRUE(holder->connected());
  const std::string refusal = "error org.ostrel.Kest.Error.LimitsExceeded: Connection \"" + c->name() +
                              "\" is not allowed to own more services (increase limits in configuration file if "
                              "required)";
  // The unique name is the first of three.
  EXPECT_EQ(ask(*c, request_name("org.example.Limit.One", 0)), "return 1");
  EXPECT_EQ(ask(*c, request_name("org.example.Limit.Two", 0)), "return 1");
  EXPECT_EQ(ask(*c, request_name("org.example.Limit.Three", 0)), refusal);
  EXPECT_EQ(ask(*c, bus_method_s("NameHasOwner", "org.example.Limit.Three")), "return false");
  // The limit is checked before anything else, so even asking again for
  // a name it has is refused at the limit.
  EXPECT_EQ(ask(*c, request_name("org.example.Limit.Two", ALLOW)), refusal);

  // A place in a queue counts like an owned name.
  ASSERT_EQ(ask(*holder, request_name("org.example.Limit.Held", 0)), "return 1");
  EXPECT_EQ(ask(*c, bus_method_s("ReleaseName", "org.example.Limit.Two")), "return 1");
  EXPECT_EQ(ask(*c, request_name("org.example.Limit.Held", 0)), "return 2");
  EXPECT_EQ(ask(*c, request_name("org.example.Limit.Three", 0)), refusal);
  EXPECT_EQ(ask(*c, bus_method_s("ReleaseName", "org.example.Limit.Held")), "return 1");
  EXPECT_EQ(ask(*c, request_name("org.example.Limit.Three", 0)), "return 1");
}

TEST_F(LimitsTest, MatchRulesBeyondTheLimitAreRefused) {
  auto c = client();
  ASSERT_TRUE(c->connected());
  for (const char *rule : {"member='One'", "member='Two'", "member='Three'"})
    EXPECT_EQ(c->add_match(rule), "") << rule;
  const std::string refusal = "error org.ostrel.Kest.Error.LimitsExceeded: Connection \"" + c->name() +
                              "\" is not allowed to add more match rules (increase limits in configuration file if "
                              "required)";
  EXPECT_EQ(ask(*c, bus_method_s("AddMatch", "member='Four'")), refusal);
  EXPECT_EQ(ask(*c, bus_method_s("AddMatch", "member='One'")), refusal);
  EXPECT_EQ(ask(*c, bus_method_s("RemoveMatch", "member='Two'")), "return");
  EXPECT_EQ(ask(*c, bus_method_s("AddMatch", "member='Four'")), "return");
  // Another client has its own count.
  auto other = client();
  EXPECT_EQ(other->add_match("member='One'"), "");
}

TEST_F(LimitsTest, PendingRepliesPerCallerAreLimited) {
  auto caller = client();
  auto other = client();
  auto callee = client();
  ASSERT_TRUE(callee->connected());

  uint32_t first = send(*caller, call_to(callee->name(), "First"));
  uint32_t second = send(*caller, call_to(callee->name(), "Second"));
  EXPECT_EQ(ask(*caller, call_to(callee->name(), "Third")),
            "error org.ostrel.Kest.Error.LimitsExceeded: The maximum number of pending replies per connection has "
            "been reached");
  // Other callers are not affected.
  uint32_t others = send(*other, call_to(callee->name(), "Other"));
  MessagePtr first_call = next_call(*callee, "First");
  ASSERT_TRUE(first_call);
  ASSERT_TRUE(next_call(*callee, "Second"));
  ASSERT_TRUE(next_call(*callee, "Other"));
  EXPECT_EQ(received(*callee), std::vector<std::string>());

  // An answered call makes room for another.
  send(*callee, kest_message_new_method_return(first_call.get()));
  EXPECT_EQ(answer_to(*caller, first), "return");
  uint32_t fourth = send(*caller, call_to(callee->name(), "Fourth"));
  EXPECT_TRUE(next_call(*callee, "Fourth"));

  // A callee that goes away owes its callers nothing any more: each gets
  // the bus's NoReply error at once.
  callee->close();
  EXPECT_EQ(answer_to(*caller, second), NO_REPLY);
  EXPECT_EQ(answer_to(*caller, fourth), NO_REPLY);
  EXPECT_EQ(answer_to(*other, others), NO_REPLY);
}

// A client that stops reading: once more than max_outgoing_bytes wait for
// it in the daemon, further messages to it are refused, and the sender is
// told so.
TEST_F(LimitsTest, AFullOutgoingQueueRefusesFurtherMessages) {
  auto sender = client();
  auto sleeper = client();
  ASSERT_TRUE(sleeper->connected());
  std::vector<unsigned char> payload(40000, 'x');
  const unsigned char *bytes = payload.data();
  size_t from = daemon_->err_text().size();

  std::string refusal;
  int sent = 0;
  for (; sent < 200 && refusal.empty(); sent++) {
    KestMessage *m = signal_to(sleeper->name(), "Burst");
    ASSERT_TRUE(
        kest_message_append_args(m, KEST_TYPE_ARRAY, KEST_TYPE_BYTE, &bytes, int(payload.size()), KEST_TYPE_INVALID));
    send(*sender, m);
    // The bus has handled the signal once it answers the next call.
    for (const std::string &text : received(*sender))
      if (refusal.empty())
        refusal = text;
  }
  ASSERT_FALSE(refusal.empty()) << "no refusal after " << sent << " messages of " << payload.size() << " bytes";
  EXPECT_THAT(refusal, StartsWith("error org.ostrel.Kest.Error.LimitsExceeded: Rejected: destination has a full "
                                  "message queue, 0 matched rules; type=\"signal\", sender=\"" +
                                  sender->name() + "\""));
  EXPECT_THAT(refusal, HasSubstr("member=\"Burst\""));
  EXPECT_THAT(refusal, HasSubstr("destination=\"" + sleeper->name() + "\""));
  EXPECT_TRUE(daemon_->wait_for_err("Rejected: destination has a full message queue", from));

  // Everything queued before the refusal arrives once the client reads
  // again, and then it is served as before.
  int bursts = 0;
  while (bursts < sent - 1 && sleeper->wait_for_signal("Burst"))
    bursts++;
  EXPECT_EQ(bursts, sent - 1);
  EXPECT_EQ(received(*sleeper), std::vector<std::string>());
  send(*sender, signal_to(sleeper->name(), "After"));
  EXPECT_EQ(received(*sender), std::vector<std::string>());
  EXPECT_THAT(received(*sleeper), ElementsAre("signal After"));
}

TEST_F(LimitsTest, AMessageAboveTheSizeLimitEndsItsSendersConnection) {
  auto sender = client();
  auto bystander = client();
  ASSERT_TRUE(bystander->connected());
  ASSERT_EQ(bystander->add_match("interface='org.example.Test'"), "");
  auto signal_of = [](size_t size) {
    KestMessage *m = signal_to("", "Sized");
    std::vector<unsigned char> payload(size, 'y');
    const unsigned char *bytes = payload.data();
    EXPECT_TRUE(kest_message_append_args(m, KEST_TYPE_ARRAY, KEST_TYPE_BYTE, &bytes, int(payload.size()),
                                         KEST_TYPE_INVALID));
    return m;
  };
  send(*sender, signal_of(60000));
  EXPECT_EQ(received(*sender), std::vector<std::string>());
  EXPECT_THAT(received(*bystander), ElementsAre("signal Sized bytes(60000)"));

  send(*sender, signal_of(70000));
  for (int i = 0; i < 100 && sender->still_connected(100); i++) {
  }
  EXPECT_FALSE(sender->still_connected());
  EXPECT_EQ(received(*bystander), std::vector<std::string>());
}

// With no service starts allowed, none is started.
TEST_F(LimitsTest, ServiceStartsBeyondTheLimitAreRefused) {
  auto c = client();
  ASSERT_TRUE(c->connected());
  EXPECT_EQ(ask(*c, with_string_uint(bus_method("StartServiceByName"), "org.example.Activatable", 0)),
            "error org.ostrel.Kest.Error.LimitsExceeded: The maximum number of pending activations has been "
            "reached, activation of org.example.Activatable failed");
  EXPECT_EQ(received(*c), std::vector<std::string>());
}

// Too many connections still authenticating: the oldest is closed.
TEST_F(LimitsTest, TheOldestOfTooManyIncompleteConnectionsIsClosed) {
  const std::string path = socket_path_of(address());
  // A registered client is answered whatever the others do.
  auto c = client();
  ASSERT_TRUE(c->connected());
  int first = raw_socket(path);
  int second = raw_socket(path);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_FALSE(closed_by_peer(first, 200));
  int third = raw_socket(path);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(closed_by_peer(first, WAIT_MS));
  EXPECT_FALSE(closed_by_peer(second, 0));
  EXPECT_FALSE(closed_by_peer(third, 0));
  EXPECT_THAT(ask(*c, bus_method("GetId")), StartsWith("return "));
  for (int fd : {first, second, third})
    close(fd);
}

// ---------------------------------------------------------------------------
// Limits on what waits inside the daemon: received messages that are not
// yet gone (bytes and descriptors, per sender) and descriptors queued for
// one recipient.  A recipient that does not read is stalled first with one
// signal larger than what the kernel holds for it, so that everything sent
// to it afterwards stays in the daemon's queue until it reads.

// What `fd` of process `pid` refers to ("pipe:[123]", "socket:[45]", a
// path); "" when it cannot be read.
std::string descriptor_target(pid_t pid, const std::string &fd) {
  char target[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, size_t(n)) : "";
}

// What each open descriptor of `pid` refers to; one closed while it is
// listed is left out.
std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> targets;
  DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr)
    return targets;
  while (dirent *entry = readdir(dir)) {
    std::string target = entry->d_name[0] != '.' ? descriptor_target(pid, entry->d_name) : "";
    if (!target.empty())
      targets.push_back(target);
  }
  closedir(dir);
  return targets;
}

// How many descriptors of `pid` refer to `target`.
int held(pid_t pid, const std::string &target) {
  int n = 0;
  for (const std::string &t : descriptors_of(pid))
    n += t == target;
  return n;
}

// How many descriptors of `pid` are not sockets: clients come and go
// through sockets, so anything else the daemon holds beyond its own few
// was passed to it.
int held_besides_sockets(pid_t pid) {
  int n = 0;
  for (const std::string &t : descriptors_of(pid))
    n += t.compare(0, 7, "socket:") != 0;
  return n;
}

// Whether `holds` comes true within `timeout_ms`.
bool comes_true(const std::function<bool()> &holds, int timeout_ms = WAIT_MS) {
  for (long deadline = now_ms() + timeout_ms;; usleep(10000)) {
    if (holds())
      return true;
    if (now_ms() > deadline)
      return false;
  }
}

KestMessage *with_bytes(KestMessage *message, size_t size) {
  std::vector<unsigned char> payload(size, 'z');
  const unsigned char *bytes = payload.data();
  EXPECT_TRUE(
      kest_message_append_args(message, KEST_TYPE_ARRAY, KEST_TYPE_BYTE, &bytes, int(size), KEST_TYPE_INVALID));
  return message;
}

KestMessage *with_fds(KestMessage *message, int fd, int count) {
  for (int i = 0; i < count; i++)
    EXPECT_TRUE(kest_message_append_args(message, KEST_TYPE_UNIX_FD, &fd, KEST_TYPE_INVALID));
  return message;
}

// What the descriptors `message` carries refer to, as seen by this process.
std::vector<std::string> carried(KestMessage *message) {
  std::vector<std::string> targets;
  KestMessageIter iter;
  kest_message_iter_init(message, &iter);
  for (; kest_message_iter_get_arg_type(&iter) == KEST_TYPE_UNIX_FD; kest_message_iter_next(&iter)) {
    int fd = -1;
    kest_message_iter_get_basic(&iter, &fd);
    targets.push_back(descriptor_target(getpid(), std::to_string(fd)));
    if (fd >= 0)
      close(fd);
  }
  return targets;
}

// The size of a local socket's send buffer: about what the kernel holds
// for a peer that does not read.
long send_buffer_size() {
  int sv[2];
  int size = 0;
  socklen_t length = sizeof size;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    return 0;
  getsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, &length);
  close(sv[0]);
  close(sv[1]);
  return size;
}

class QueueLimitsTest : public BusTest {
 protected:
  static void SetUpTestSuite() {
    // The stalling signal is a few times the send buffer, and stays below
    // its sender's incoming limit, so that the bus still answers the
    // filler (and the first case has room for a large message).
    filler_size_ = 4 * size_t(send_buffer_size());
    max_incoming_bytes_ = long(filler_size_) + 100000;
    start_daemon(limit("max_incoming_bytes", max_incoming_bytes_) + limit("max_incoming_unix_fds", 4) +
                 limit("max_outgoing_unix_fds", 2));
  }

  void SetUp() override {
    BusTest::SetUp();
    ASSERT_EQ(pipe(pipe_), 0);
    pipe_target_ = descriptor_target(getpid(), std::to_string(pipe_[0]));
    ASSERT_THAT(pipe_target_, StartsWith("pipe:"));
    baseline_ = held_besides_sockets(daemon_->pid());
    recipient_ = client();
    filler_ = client();
    sender_ = client();
    ASSERT_TRUE(recipient_->connected() && filler_->connected() && sender_->connected());
    ASSERT_TRUE(kest_connection_can_send_type(sender_->connection(), KEST_TYPE_UNIX_FD))
        << "descriptors cannot be passed to the bus";
    // The bus has queued the whole signal for the recipient once it
    // answers the filler's next call.
    send(*filler_, with_bytes(signal_to(recipient_->name(), "Filler"), filler_size_));
    ASSERT_EQ(received(*filler_), std::vector<std::string>());
  }

  void TearDown() override {
    close(pipe_[0]);
    close(pipe_[1]);
  }

  // The recipient reads again: the signal that stalled it comes first.
  void recipient_reads() {
    MessagePtr filler = recipient_->wait_for_signal("Filler");
    ASSERT_TRUE(filler) << "the recipient never got the stalling signal";
    EXPECT_EQ(describe(filler.get()), "signal Filler bytes(" + std::to_string(filler_size_) + ")");
  }

  // The daemon holds none of the descriptors passed to it any more.
  void expect_descriptors_released() {
    pid_t pid = daemon_->pid();
    EXPECT_TRUE(comes_true([&] { return held(pid, pipe_target_) == 0; })) << held(pid, pipe_target_) << " left";
    EXPECT_TRUE(comes_true([&] { return held_besides_sockets(pid) == baseline_; }))
        << held_besides_sockets(pid) << " descriptors besides sockets, " << baseline_ << " before";
  }

  static size_t filler_size_;
  static long max_incoming_bytes_;
  int pipe_[2] = {-1, -1};
  std::string pipe_target_;
  int baseline_ = 0;
  std::unique_ptr<BusClient> recipient_, filler_, sender_;
};

size_t QueueLimitsTest::filler_size_ = 0;
long QueueLimitsTest::max_incoming_bytes_ = 0;

// A sender whose messages waiting in the daemon reach max_incoming_bytes
// is not read from until enough of them are gone; nothing it sent is lost,
// and the rest of the bus is served meanwhile.  The message that crosses
// the limit is small and followed at once by a call, so that the call is
// usually read with it and waits inside the daemon, not in the socket.
TEST_F(QueueLimitsTest, ASenderIsNotReadFromWhileItsMessagesFillTheIncomingLimit) {
  send(*sender_, with_bytes(signal_to(recipient_->name(), "Big"), size_t(max_incoming_bytes_) - 1000));
  send(*sender_, with_bytes(signal_to(recipient_->name(), "Small"), 1500));
  uint32_t call = send(*sender_, bus_method("GetId"));
  EXPECT_EQ(answer_to(*sender_, call, 300), "(nothing)");
  auto other = client();
  EXPECT_THAT(ask(*other, bus_method("GetId")), StartsWith("return "));
  EXPECT_EQ(answer_to(*sender_, call, 200), "(nothing)");

  recipient_reads();
  EXPECT_EQ(describe(recipient_->wait_for_signal("Big").get()),
            "signal Big bytes(" + std::to_string(max_incoming_bytes_ - 1000) + ")");
  EXPECT_EQ(describe(recipient_->wait_for_signal("Small").get()), "signal Small bytes(1500)");
  EXPECT_THAT(answer_to(*sender_, call), StartsWith("return "));
  EXPECT_EQ(received(*sender_), std::vector<std::string>());
  EXPECT_EQ(received(*recipient_), std::vector<std::string>());
}

// Descriptors count the same way: once four or more wait in the daemon
// for a stalled recipient, nothing more is read from their sender, so the
// next descriptor stays in the socket, not in the daemon.  A message that
// alone goes past the limit is still taken.
TEST_F(QueueLimitsTest, ASenderIsNotReadFromWhileItsDescriptorsFillTheIncomingLimit) {
  pid_t pid = daemon_->pid();
  send(*sender_, with_fds(signal_to(recipient_->name(), "First"), pipe_[0], 1));
  send(*sender_, with_fds(signal_to(recipient_->name(), "Second"), pipe_[0], 4));
  send(*sender_, with_fds(signal_to(recipient_->name(), "Third"), pipe_[0], 1));
  uint32_t call = send(*sender_, bus_method("GetId"));
  EXPECT_TRUE(comes_true([&] { return held(pid, pipe_target_) == 5; })) << held(pid, pipe_target_);
  EXPECT_EQ(answer_to(*sender_, call, 300), "(nothing)");
  EXPECT_EQ(held(pid, pipe_target_), 5);
  auto other = client();
  EXPECT_THAT(ask(*other, bus_method("GetId")), StartsWith("return "));

  // Reading resumes once Second is written out (First alone is under the
  // limit); the recipient's queue is empty again by then, so Third is not
  // refused for max_outgoing_unix_fds.
  recipient_reads();
  for (auto [member, count] : {std::pair{"First", 1}, {"Second", 4}, {"Third", 1}}) {
    MessagePtr m = recipient_->wait_for_signal(member);
    ASSERT_TRUE(m) << member;
    EXPECT_EQ(carried(m.get()), std::vector<std::string>(size_t(count), pipe_target_)) << member;
  }
  EXPECT_THAT(answer_to(*sender_, call), StartsWith("return "));
  expect_descriptors_released();
}

// A recipient with more than max_outgoing_unix_fds descriptors waiting for
// it gets no more messages: their sender is told, and the refused
// message's descriptors are closed at once.
TEST_F(QueueLimitsTest, AFullDescriptorQueueRefusesFurtherMessages) {
  pid_t pid = daemon_->pid();
  size_t from = daemon_->err_text().size();
  for (const char *member : {"One", "Two", "Three", "Four"})
    send(*sender_, with_fds(signal_to(recipient_->name(), member), pipe_[0], 1));
  // Three wait (the queue held 0, 1 and 2 when they came); the fourth is
  // refused.
  std::vector<std::string> answers = received(*sender_);
  ASSERT_EQ(answers.size(), 1u) << testing::PrintToString(answers);
  EXPECT_THAT(answers[0], StartsWith("error org.ostrel.Kest.Error.LimitsExceeded: Rejected: destination has a full "
                                     "message queue, 0 matched rules; type=\"signal\", sender=\"" +
                                     sender_->name() + "\""));
  EXPECT_THAT(answers[0], HasSubstr("member=\"Four\""));
  EXPECT_THAT(answers[0], HasSubstr("destination=\"" + recipient_->name() + "\""));
  EXPECT_TRUE(daemon_->wait_for_err("Rejected: destination has a full message queue", from));
  EXPECT_TRUE(comes_true([&] { return held(pid, pipe_target_) == 3; })) << held(pid, pipe_target_);

  recipient_reads();
  for (const char *member : {"One", "Two", "Three"}) {
    MessagePtr m = recipient_->wait_for_signal(member);
    ASSERT_TRUE(m) << member;
    EXPECT_EQ(carried(m.get()), std::vector<std::string>{pipe_target_}) << member;
  }
  EXPECT_EQ(received(*recipient_), std::vector<std::string>());
  expect_descriptors_released();

  // Once the queue is empty, descriptors go through again.
  send(*sender_, with_fds(signal_to(recipient_->name(), "After"), pipe_[0], 1));
  EXPECT_EQ(received(*sender_), std::vector<std::string>());
  MessagePtr after = recipient_->wait_for_signal("After");
  ASSERT_TRUE(after);
  EXPECT_EQ(carried(after.get()), std::vector<std::string>{pipe_target_});
  expect_descriptors_released();
}

// ---------------------------------------------------------------------------
// Cases that need a daemon of their own: limits on connections, reload,
// anonymous clients, the environment of started services.

class OwnBusTest : public BusTest {
 protected:
  void TearDown() override { stop_daemon(); }
  void SetUp() override {}
  bool start(const std::string &extra) {
    start_daemon(extra);
    return daemon_ != nullptr && daemon_->running();
  }
};

// Hello is refused with `refusal` while `limit` clients are registered, and
// accepted again once one of them has gone.
void refuses_beyond(const std::string &address, int limit, const std::string &refusal) {
  std::vector<std::unique_ptr<BusClient>> clients;
  for (int i = 0; i < limit; i++) {
    clients.push_back(std::make_unique<BusClient>(address));
    ASSERT_TRUE(clients.back()->connected()) << clients.back()->failure();
    EXPECT_EQ(clients.back()->name(), ":1." + std::to_string(i));
  }
  BusClient refused(address);
  EXPECT_FALSE(refused.connected());
  EXPECT_EQ(refused.failure(), refusal);

  // A refused Hello leaves the connection unregistered and free to try
  // again: once a place is free (the daemon notices the departure in its
  // own time), the same connection is registered.
  BusClient waiting(address, false);
  ASSERT_TRUE(waiting.connected());
  EXPECT_EQ(ask(waiting, bus_method("Hello")), "error " + refusal);
  clients.front()->close();
  std::string answer;
  for (int i = 0; i < 500; i++) {
    answer = ask(waiting, bus_method("Hello"));
    if (answer != "error " + refusal)
      break;
    usleep(20000);
  }
  EXPECT_THAT(answer, StartsWith("return :1."));
  // And the place is taken again.
  BusClient late(address);
  EXPECT_EQ(late.failure(), refusal);
}

TEST_F(OwnBusTest, ConnectionsPerUser) {
  ASSERT_TRUE(start(limit("max_connections_per_user", 2)));
  refuses_beyond(address(), 2,
                 "org.ostrel.Kest.Error.LimitsExceeded: The maximum number of active connections for UID " +
                     std::to_string(getuid()) + " has been reached");
}

TEST_F(OwnBusTest, CompletedConnections) {
  ASSERT_TRUE(start(limit("max_completed_connections", 2)));
  refuses_beyond(address(), 2,
                 "org.ostrel.Kest.Error.LimitsExceeded: The maximum number of active connections has been reached");
}

// A reload replaces the limits for every later check.
TEST_F(OwnBusTest, ReloadedLimitsApplyToLaterChecks) {
  auto config = [](long rules) {
    return kest_test::bus_config_text({"unix:path=" + dir_->path() + "/s"},
                                      limit("max_match_rules_per_connection", rules), any_user_policy());
  };
  ASSERT_TRUE(start(limit("max_match_rules_per_connection", 1)));
  ASSERT_EQ(config(1), [] {
    std::string text;
    kest_test::read_file(daemon_->config_path(), &text);
    return text;
  }());
  auto c = client();
  ASSERT_TRUE(c->connected());
  EXPECT_EQ(c->add_match("member='One'"), "");
  const std::string refusal = "org.ostrel.Kest.Error.LimitsExceeded: Connection \"" + c->name() +
                              "\" is not allowed to add more match rules (increase limits in configuration file if "
                              "required)";
  EXPECT_EQ(c->add_match("member='Two'"), refusal);

  ASSERT_TRUE(kest_test::write_file(daemon_->config_path(), config(2)));
  EXPECT_EQ(ask(*c, bus_method("ReloadConfig")), "return");
  EXPECT_EQ(c->add_match("member='Two'"), "");
  EXPECT_EQ(c->add_match("member='Three'"), refusal);
}

// What UpdateActivationEnvironment sets is the environment of the
// services the bus starts afterwards.
TEST_F(OwnBusTest, StartedServicesGetTheUpdatedEnvironment) {
  std::string probe;
  start_daemon("  <servicedir>@DIR@/services</servicedir>\n", [&](const std::string &dir) {
    probe = dir + "/probe.sh";
    mkdir((dir + "/services").c_str(), 0755);
    // It writes what it got and fails, so that the start ends at once.
    EXPECT_TRUE(kest_test::write_file(probe, "#!/bin/sh\nprintf '%s,%s\\n' \"$KEST_TEST_A\" \"$KEST_TEST_B\" > \"" +
                                                 dir + "/seen\"\nexit 1\n"));
    chmod(probe.c_str(), 0755);
    EXPECT_TRUE(kest_test::write_file(dir + "/services/probe.service",
                                      "[KEST Service]\nName=org.example.Probe\nExec=" + probe + "\n"));
  });
  ASSERT_TRUE(daemon_->running());
  auto c = client();
  ASSERT_TRUE(c->connected());
  const std::string failed =
      "error org.ostrel.Kest.Error.Spawn.ChildExited: Process " + probe + " exited with status 1";
  std::string seen;
  auto start_probe = [&] {
    unlink((dir_->path() + "/seen").c_str());
    EXPECT_EQ(ask(*c, with_string_uint(bus_method("StartServiceByName"), "org.example.Probe", 0)), failed);
    seen.clear();
    kest_test::read_file(dir_->path() + "/seen", &seen);
    return seen;
  };
  EXPECT_EQ(start_probe(), ",\n");
  EXPECT_EQ(ask(*c, environment_update({{"KEST_TEST_A", "one"}, {"KEST_TEST_B", "two words"}})), "return");
  EXPECT_EQ(start_probe(), "one,two words\n");
  // A later value replaces an earlier one.
  EXPECT_EQ(ask(*c, environment_update({{"KEST_TEST_A", "three"}})), "return");
  EXPECT_EQ(start_probe(), "three,two words\n");
}

// A client that authenticated anonymously over TCP has no user and no
// process the bus knows of.
TEST_F(OwnBusTest, AnonymousClientsHaveNoCredentials) {
  start_daemon("  <auth>ANONYMOUS</auth>\n  <allow_anonymous/>\n" + limit("max_connections_per_user", 1), {},
               any_user_policy(), "tcp:host=127.0.0.1,port=0");
  ASSERT_TRUE(daemon_->running());
  ASSERT_THAT(address(), StartsWith("tcp:host=127.0.0.1,port="));
  // Without a user, the per-user limit does not apply.
  auto first = client();
  auto second = client();
  ASSERT_TRUE(second->connected());
  EXPECT_EQ(ask(*first, bus_method_s("GetConnectionUnixUser", second->name())),
            "error org.ostrel.Kest.Error.Failed: Could not determine UID for '" + second->name() + "'");
  EXPECT_EQ(ask(*first, bus_method_s("GetConnectionUnixProcessID", second->name())),
            "error org.ostrel.Kest.Error.UnixProcessIdUnknown: Could not determine PID for '" + second->name() + "'");
}

// Connections that do not register in time are closed; calls nobody
// answers are answered by the bus.
TEST_F(OwnBusTest, AuthenticationAndReplyTimeouts) {
  ASSERT_TRUE(start(limit("auth_timeout", 2000) + limit("reply_timeout", 300)));
  const std::string path = socket_path_of(address());
  auto caller = client();
  auto callee = client();
  ASSERT_TRUE(callee->connected());

  // One says nothing; one authenticates and never says Hello.
  int silent = raw_socket(path);
  int authenticated = raw_socket(path);
  ASSERT_GE(silent, 0);
  ASSERT_GE(authenticated, 0);
  std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + kest_test::hex_of(std::to_string(getuid())) + "\r\n";
  ASSERT_EQ(write(authenticated, auth.data(), auth.size()), ssize_t(auth.size()));
  std::string line;
  ASSERT_TRUE(kest_test::read_line(authenticated, &line));
  EXPECT_THAT(line, StartsWith("OK "));
  ASSERT_EQ(write(authenticated, "BEGIN\r\n", 7), 7);

  // A call with no reply wanted is never answered; one that wants a reply
  // gets the bus's NoReply when the callee keeps quiet.
  KestMessage *quiet = call_to(callee->name(), "Quiet");
  kest_message_set_no_reply(quiet, true);
  send(*caller, quiet);
  uint32_t waiting = send(*caller, call_to(callee->name(), "Waiting"));
  EXPECT_EQ(answer_to(*caller, waiting), NO_REPLY);
  EXPECT_EQ(received(*caller), std::vector<std::string>());
  EXPECT_TRUE(next_call(*callee, "Quiet"));
  EXPECT_TRUE(next_call(*callee, "Waiting"));

  EXPECT_TRUE(closed_by_peer(silent, WAIT_MS));
  EXPECT_TRUE(closed_by_peer(authenticated, WAIT_MS));
  close(silent);
  close(authenticated);
  // Registered clients stay.
  EXPECT_THAT(ask(*caller, bus_method("GetId")), StartsWith("return "));
}

}  // namespace
