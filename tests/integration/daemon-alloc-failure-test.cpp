// The daemon running out of memory while it handles one client message.
//
// kest-test-daemon is kest-daemon with its test-only interface enabled
// (bus/testing-hooks.h): a client can make the n-th allocation fail while
// the daemon handles its next message, and can read the daemon's state.
// For every bus method (and the peer calls and an unknown method sent to
// the bus), for a routed method call and its reply, for a call that starts
// a service and for a broadcast signal, the sweeps below fail allocation 1,
// 2, 3, ... (or every allocation from that one on) until the message is
// handled without a failure.  Each time the client must get its normal
// answer or exactly the out-of-memory error; after an out-of-memory error
// no name, queue entry, match rule or owed reply may have changed, nothing
// of the failed message may have reached anybody, and the daemon must go
// on serving.  At the end the daemon must stop cleanly on SIGTERM (in the
// ASan build a leak makes that status nonzero) with about as many blocks
// allocated as before the sweep.
#include <signal.h>
#include <string.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kest/kest-bus.h"
#include "kest/kest-connection-handlers.h"
#include "kest/kest-connection.h"
#include "kest/kest-errors.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "tests/support/bus-client.h"
#include "tests/support/child-process.h"
#include "tests/support/daemon-process.h"

namespace {

using kest_test::BusClient;
using kest_test::MessagePtr;

const char NO_MEMORY[] = "org.ostrel.Kest.Error.NoMemory: Memory allocation failure in message bus";
const char TESTING_INTERFACE[] = "org.ostrel.Kest.Testing";
const char ACTIVATABLE[] = "org.example.Activatable";
const char TEST_INTERFACE[] = "org.example.Test";
const char DENIED_INTERFACE[] = "org.example.Denied";
// Far more than any single message costs the daemon.
const int MAX_RUNS = 3000;
// Blocks that caches may keep after a sweep.
const int64_t BLOCK_SLACK = 16;

bool any_message(KestMessage *) { return true; }

// A bus method call; arguments are appended by the caller.
MessagePtr method(const char *interface, const char *member) {
  return MessagePtr(kest_message_new_method_call(KEST_SERVICE_KEST, KEST_PATH_KEST, interface, member));
}

MessagePtr bus_method(const char *member) { return method(KEST_INTERFACE_KEST, member); }

MessagePtr bus_method_s(const char *member, const std::string &arg) {
  MessagePtr m = bus_method(member);
  const char *s = arg.c_str();
  kest_message_append_args(m.get(), KEST_TYPE_STRING, &s, KEST_TYPE_INVALID);
  return m;
}

MessagePtr bus_method_su(const char *member, const std::string &arg, uint32_t u) {
  MessagePtr m = bus_method(member);
  const char *s = arg.c_str();
  kest_message_append_args(m.get(), KEST_TYPE_STRING, &s, KEST_TYPE_UINT32, &u, KEST_TYPE_INVALID);
  return m;
}

// "" for a method return, else "error.name: message".
std::string call_outcome(BusClient &client, KestMessage *call, MessagePtr *reply = nullptr) {
  std::string error;
  MessagePtr answer = client.call(call, &error);
  if (!answer)
    return error;
  if (reply != nullptr)
    *reply = std::move(answer);
  return "";
}

std::string error_name(const std::string &outcome) { return outcome.substr(0, outcome.find(": ")); }

uint32_t reply_u(KestMessage *reply) {
  uint32_t value = 0;
  EXPECT_TRUE(kest_message_get_args(reply, nullptr, KEST_TYPE_UINT32, &value, KEST_TYPE_INVALID));
  return value;
}

std::vector<std::string> reply_strings(KestMessage *reply) {
  char **names = nullptr;
  int n = 0;
  std::vector<std::string> result;
  if (!kest_message_get_args(reply, nullptr, KEST_TYPE_ARRAY, KEST_TYPE_STRING, &names, &n, KEST_TYPE_INVALID)) {
    ADD_FAILURE() << "reply is not an array of strings";
    return result;
  }
  for (int i = 0; i < n; i++)
    result.emplace_back(names[i]);
  kest_free_string_array(names);
  return result;
}

// What the test-only interface reports.
struct DaemonState {
  bool injected = false;
  int64_t live_blocks = 0;
  uint32_t names = 0;
  uint32_t rules = 0;
  uint32_t pending = 0;
};

DaemonState get_state(BusClient &client, const std::string &name = "") {
  DaemonState state;
  MessagePtr call = method(TESTING_INTERFACE, "GetState");
  const char *s = name.c_str();
  kest_message_append_args(call.get(), KEST_TYPE_STRING, &s, KEST_TYPE_INVALID);
  MessagePtr reply;
  std::string outcome = call_outcome(client, call.get(), &reply);
  if (!outcome.empty()) {
    ADD_FAILURE() << "GetState: " << outcome;
    return state;
  }
  kest_bool_t injected = false;
  EXPECT_TRUE(kest_message_get_args(reply.get(), nullptr, KEST_TYPE_BOOLEAN, &injected, KEST_TYPE_INT64,
                                    &state.live_blocks, KEST_TYPE_UINT32, &state.names, KEST_TYPE_UINT32,
                                    &state.rules, KEST_TYPE_UINT32, &state.pending, KEST_TYPE_INVALID));
  state.injected = injected;
  return state;
}

// With `persistent`, every allocation from the n-th on fails.
void arm(BusClient &client, uint32_t n, bool persistent = false) {
  MessagePtr call = method(TESTING_INTERFACE, persistent ? "FailAllocationsFrom" : "FailAllocation");
  kest_message_append_args(call.get(), KEST_TYPE_UINT32, &n, KEST_TYPE_INVALID);
  ASSERT_EQ("", call_outcome(client, call.get()));
}

// Everything this process has received from the bus so far, taken out.
// A message the bus sent before answering a call of this client is here
// once that answer has come, since it came first on the socket.
std::vector<MessagePtr> take_received(BusClient &client) {
  std::vector<MessagePtr> received;
  while (MessagePtr kept = client.wait_for(any_message, 0))
    received.push_back(std::move(kept));
  kest_connection_read_write(client.connection(), 0);
  while (KestMessage *message = kest_connection_pop_message(client.connection()))
    received.emplace_back(message);
  return received;
}

// Drops everything received so far; returns how many.
int drain(BusClient &client) { return static_cast<int>(take_received(client).size()); }

// Takes everything received so far; returns the number for which `wanted`
// holds.
int count_received(BusClient &client, const std::function<bool(KestMessage *)> &wanted) {
  int n = 0;
  for (const auto &message : take_received(client))
    n += wanted(message.get());
  return n;
}

// Messages received so far that answer `serial`; everything is taken out.
int replies_to(BusClient &client, uint32_t serial) {
  return count_received(client, [serial](KestMessage *m) { return kest_message_get_reply_serial(m) == serial; });
}

// The answer to `serial` if it has been received; everything is taken out.
MessagePtr reply_to(BusClient &client, uint32_t serial) {
  MessagePtr answer;
  for (auto &message : take_received(client)) {
    if (kest_message_get_reply_serial(message.get()) == serial)
      answer = std::move(message);
  }
  return answer;
}

// The names, their queues and the owed replies as the bus reports them.
struct Snapshot {
  std::map<std::string, std::vector<std::string>> queues;  // name -> owners
  uint32_t caller_rules = 0;
  uint32_t pending = 0;
  bool operator==(const Snapshot &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Snapshot &s) {
  for (const auto &[name, owners] : s.queues) {
    out << name << " [";
    for (const auto &owner : owners)
      out << " " << owner;
    out << " ] ";
  }
  return out << "rules=" << s.caller_rules << " pending=" << s.pending;
}

struct Fixture;

// One bus method as the sweep runs it.
struct MethodCase {
  const char *label;
  // Runs once, before the sweep.
  std::function<void(Fixture &)> setup;
  // Runs before every attempt, without a failure armed.
  std::function<void(Fixture &)> before_each;
  std::function<MessagePtr(Fixture &)> make_call;
  // The normal answer: "" for a method return, else the error name.
  std::string expected;
  // Checks a method return further.
  std::function<void(Fixture &, KestMessage *)> check_reply;
  // Runs after every attempt that succeeded, to let the next one start
  // from the same state.
  std::function<void(Fixture &)> after_success;
  // What the call made stays (a started service): live blocks are not
  // compared.
  bool keeps_blocks = false;
  // Runs once after the sweep.
  std::function<void(Fixture &)> at_end;
  // Runs after every attempt that failed, once the state is checked.
  std::function<void(Fixture &)> after_failure;
};

struct Fixture {
  kest_test::TempDir dir;
  kest_test::DaemonProcess daemon{KEST_TEST_DAEMON_PATH};
  // The client whose messages fail; `peer` owns names and answers calls;
  // `listener` sees every broadcast signal.
  std::unique_ptr<BusClient> caller, peer, listener;
  // The client that sends the message under test (normally `caller`).
  BusClient *calling = nullptr;
  std::unique_ptr<BusClient> fresh;
  // Every allocation from the n-th on fails, not just the n-th.
  bool persistent = false;

  bool start() {
    mkdir(dir.file("services").c_str(), 0700);
    if (!add_service(ACTIVATABLE))
      return false;
    std::string extra = "  <servicedir>" + dir.file("services") + "</servicedir>\n";
    // Calls of one interface are refused, so that a refusal is tried too.
    std::string policy = kest_test::allow_all_policy() +
                         "  <policy context=\"default\">\n"
                         "    <deny send_type=\"method_call\" send_interface=\"" + std::string(DENIED_INTERFACE) + "\"/>\n"
                         "  </policy>\n";
    // Started services record the calls they get there.
    if (!daemon.start_bus(dir.path(), kest_test::bus_config_text({"unix:path=" + dir.file("s")}, extra, policy), {},
                          {"KEST_TEST_SERVICE_RECORD=" + dir.file("record")}))
      return false;
    caller = std::make_unique<BusClient>(daemon.address());
    peer = std::make_unique<BusClient>(daemon.address());
    listener = std::make_unique<BusClient>(daemon.address());
    if (!caller->connected() || !peer->connected() || !listener->connected())
      return false;
    // The listener also sees every call to the bus, so that a failure
    // after the driver's part is tried too.
    if (listener->add_match("type='signal'") != "" ||
        listener->add_match("eavesdrop='true',type='method_call',destination='org.ostrel.Kest'") != "")
      return false;
    calling = caller.get();
    // NameAcquired and the like.
    drain(*caller);
    drain(*peer);
    drain(*listener);
    return true;
  }

  // A service file for `name`, whose program takes that name.
  bool add_service(const std::string &name) {
    std::string text = "[KEST Service]\nName=" + name + "\nExec=" KEST_TEST_HELPER_DIR "/kest-test-service-take-name " +
                       name + "\n";
    return kest_test::write_file(dir.file("services/") + name + ".service", text);
  }

  // Services started through StartServiceByName: a fresh one for every
  // attempt, since a started one stays.
  int service_serial = 0;
  std::string service;
  std::vector<std::string> started;

  Snapshot snapshot() {
    Snapshot s;
    MessagePtr call = bus_method("ListNames");
    MessagePtr reply;
    EXPECT_EQ("", call_outcome(*peer, call.get(), &reply));
    if (reply) {
      for (const auto &name : reply_strings(reply.get())) {
        // A unique name is owned by its connection alone.
        if (name[0] == ':') {
          s.queues[name] = {name};
          continue;
        }
        MessagePtr queued;
        MessagePtr q = bus_method_s("ListQueuedOwners", name);
        EXPECT_EQ("", call_outcome(*peer, q.get(), &queued)) << name;
        s.queues[name] = queued ? reply_strings(queued.get()) : std::vector<std::string>{};
      }
    }
    DaemonState state = get_state(*calling);
    s.caller_rules = state.rules;
    s.pending = state.pending;
    return s;
  }

  // Broadcast signals, and calls to the bus by others than the peer and
  // the listener, that the listener got since the last call.
  int listener_signals() {
    EXPECT_EQ("", call_outcome(*listener, bus_method("GetId").get()));
    return count_received(*listener, [this](KestMessage *m) {
      const char *sender = kest_message_get_sender(m);
      return kest_message_get_type(m) == KEST_MESSAGE_TYPE_SIGNAL ||
             (kest_message_get_type(m) == KEST_MESSAGE_TYPE_METHOD_CALL && sender != nullptr &&
              peer->name() != sender && listener->name() != sender);
    });
  }
};

void expect_services_running(Fixture &f, const std::string &prefix, std::vector<std::string> expected) {
  std::sort(expected.begin(), expected.end());
  auto running = [&] {
    MessagePtr names;
    EXPECT_EQ("", call_outcome(*f.peer, bus_method("ListNames").get(), &names));
    std::vector<std::string> found;
    if (names) {
      for (const auto &name : reply_strings(names.get()))
        if (name.rfind(prefix, 0) == 0)
          found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  for (int i = 0; i < 200; i++) {
    std::vector<std::string> now = running();
    if (std::includes(now.begin(), now.end(), expected.begin(), expected.end()))
      break;
    usleep(50 * 1000);
  }
  // A service started by a failed call would be about as quick.
  usleep(300 * 1000);
  EXPECT_EQ(expected, running());
}

// Fails allocation 1, 2, ... of handling c's call until one attempt is
// handled without an injected failure; checks every attempt.  Returns the
// number of attempts.
int sweep_method(Fixture &f, const MethodCase &c) {
  for (int n = 1; n <= MAX_RUNS; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    f.calling = f.caller.get();
    if (c.before_each)
      c.before_each(f);
    if (::testing::Test::HasFatalFailure())
      return -1;
    Snapshot before = f.snapshot();
    drain(*f.calling);
    drain(*f.listener);
    drain(*f.peer);

    arm(*f.calling, n, f.persistent);
    MessagePtr call = c.make_call(f);
    MessagePtr reply;
    std::string outcome = call_outcome(*f.calling, call.get(), &reply);
    DaemonState state = get_state(*f.calling);

    if (outcome == NO_MEMORY) {
      EXPECT_TRUE(state.injected) << "allocation " << n;
      EXPECT_EQ(before, f.snapshot()) << "allocation " << n << " failed, but its call changed the bus";
      EXPECT_EQ(0, f.listener_signals()) << "allocation " << n << " failed, but a signal went out";
      EXPECT_EQ(0, drain(*f.calling)) << "allocation " << n << " failed, but the caller got more than its error";
      EXPECT_EQ(0, drain(*f.peer)) << "allocation " << n << " failed, but the peer got something";
      if (c.after_failure)
        c.after_failure(f);
    } else {
      EXPECT_EQ(c.expected, error_name(outcome)) << "allocation " << n << ": " << outcome;
      if (c.check_reply && reply)
        c.check_reply(f, reply.get());

      if (c.after_success)
        c.after_success(f);
      if (!state.injected)
        return n;
    }
    if (::testing::Test::HasFailure())
      return -1;
  }
  ADD_FAILURE() << "still failing after " << MAX_RUNS << " allocations";
  return -1;
}

const char TAKEN[] = "org.example.Taken";   // owned by `peer`
const char MINE[] = "org.example.Mine";     // asked for by `caller`
const char RULE[] = "type='signal',interface='org.example.Test',member='Tick'";
const char EAVESDROP_RULE[] = "eavesdrop='true',interface='org.example.Test'";

void request(BusClient &client, const char *name, uint32_t flags, uint32_t expected_result) {
  MessagePtr reply;
  ASSERT_EQ("", call_outcome(client, bus_method_su("RequestName", name, flags).get(), &reply));
  EXPECT_EQ(expected_result, reply_u(reply.get())) << name;
}

void release(BusClient &client, const char *name) {
  ASSERT_EQ("", call_outcome(client, bus_method_s("ReleaseName", name).get()));
}

// Waits until every service in `expected` owns its name, then checks that
// no other service whose name begins with `prefix` came up.
void expect_services_running(Fixture &f, const std::string &prefix, std::vector<std::string> expected);

std::function<void(Fixture &, KestMessage *)> expect_u(uint32_t value) {
  return [value](Fixture &, KestMessage *reply) { EXPECT_EQ(value, reply_u(reply)); };
}

std::function<void(Fixture &)> peer_owns_taken(uint32_t flags) {
  return [flags](Fixture &f) { request(*f.peer, TAKEN, flags, KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER); };
}

std::vector<MethodCase> method_cases() {
  auto plain = [](const char *member) { return [member](Fixture &) { return bus_method(member); }; };
  auto of_peer = [](const char *member) {
    return [member](Fixture &f) { return bus_method_s(member, f.peer->name()); };
  };
  return {
      {"Hello", {},
       [](Fixture &f) {
         f.fresh = std::make_unique<BusClient>(f.daemon.address(), false);
         ASSERT_TRUE(f.fresh->connected());
         f.calling = f.fresh.get();
       },
       plain("Hello"), "",
       [](Fixture &f, KestMessage *reply) {
         const char *name = nullptr;
         EXPECT_TRUE(kest_message_get_args(reply, nullptr, KEST_TYPE_STRING, &name, KEST_TYPE_INVALID));
         EXPECT_EQ(':', name != nullptr ? name[0] : '\0');
       },
       [](Fixture &f) { f.fresh.reset(); }, false, {},
       // The connection may try again.
       [](Fixture &f) {
         MessagePtr reply;
         ASSERT_EQ("", call_outcome(*f.fresh, bus_method("Hello").get(), &reply));
         const char *name = nullptr;
         ASSERT_TRUE(kest_message_get_args(reply.get(), nullptr, KEST_TYPE_STRING, &name, KEST_TYPE_INVALID));
         // Gone again before the next attempt looks at the names.
         std::string unique_name = name;
         f.fresh.reset();
         for (int i = 0; i < 500 && f.peer->call_bus_string("GetNameOwner", unique_name).empty(); i++)
           usleep(10 * 1000);
       }},
      {"RequestNameNew", {}, {}, [](Fixture &) { return bus_method_su("RequestName", MINE, 0); }, "",
       expect_u(KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER), [](Fixture &f) { release(*f.caller, MINE); }},
      {"RequestNameQueued", peer_owns_taken(0), {}, [](Fixture &) { return bus_method_su("RequestName", TAKEN, 0); },
       "", expect_u(KEST_REQUEST_NAME_REPLY_IN_QUEUE), [](Fixture &f) { release(*f.caller, TAKEN); }},
      {"RequestNameReplacing", peer_owns_taken(KEST_NAME_FLAG_ALLOW_REPLACEMENT), {},
       [](Fixture &) { return bus_method_su("RequestName", TAKEN, KEST_NAME_FLAG_REPLACE_EXISTING); }, "",
       expect_u(KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER), [](Fixture &f) { release(*f.caller, TAKEN); }},
      {"RequestNameExists", peer_owns_taken(0), {},
       [](Fixture &) { return bus_method_su("RequestName", TAKEN, KEST_NAME_FLAG_DO_NOT_QUEUE); }, "",
       expect_u(KEST_REQUEST_NAME_REPLY_EXISTS), {}},
      {"RequestNameAlreadyOwner",
       [](Fixture &f) { request(*f.caller, MINE, 0, KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER); }, {},
       [](Fixture &) { return bus_method_su("RequestName", MINE, 0); }, "",
       expect_u(KEST_REQUEST_NAME_REPLY_ALREADY_OWNER), {}},
      {"ReleaseNameOwned", {},
       [](Fixture &f) {
         MessagePtr reply;
         ASSERT_EQ("", call_outcome(*f.caller, bus_method_su("RequestName", MINE, 0).get(), &reply));
       },
       [](Fixture &) { return bus_method_s("ReleaseName", MINE); }, "", expect_u(KEST_RELEASE_NAME_REPLY_RELEASED),
       {}},
      {"ReleaseNameToQueue", {},
       [](Fixture &f) {
         MessagePtr reply;
         ASSERT_EQ("", call_outcome(*f.caller, bus_method_su("RequestName", TAKEN, 0).get(), &reply));
         ASSERT_EQ("", call_outcome(*f.peer, bus_method_su("RequestName", TAKEN, 0).get(), &reply));
       },
       [](Fixture &) { return bus_method_s("ReleaseName", TAKEN); }, "", expect_u(KEST_RELEASE_NAME_REPLY_RELEASED),
       [](Fixture &f) { release(*f.peer, TAKEN); }},
      {"ReleaseNameNotOwner", peer_owns_taken(0), {}, [](Fixture &) { return bus_method_s("ReleaseName", TAKEN); },
       "", expect_u(KEST_RELEASE_NAME_REPLY_NOT_OWNER), {}},
      {"ListNames", peer_owns_taken(0), {}, plain("ListNames"), "",
       [](Fixture &f, KestMessage *reply) {
         std::vector<std::string> names = reply_strings(reply);
         EXPECT_NE(names.end(), std::find(names.begin(), names.end(), TAKEN));
         EXPECT_NE(names.end(), std::find(names.begin(), names.end(), f.caller->name()));
       },
       {}},
      {"ListActivatableNames", {}, {}, plain("ListActivatableNames"), "",
       [](Fixture &, KestMessage *reply) {
         std::vector<std::string> names = reply_strings(reply);
         EXPECT_NE(names.end(), std::find(names.begin(), names.end(), ACTIVATABLE));
       },
       {}},
      {"NameHasOwner", peer_owns_taken(0), {}, [](Fixture &) { return bus_method_s("NameHasOwner", TAKEN); }, "",
       [](Fixture &, KestMessage *reply) {
         kest_bool_t has = false;
         EXPECT_TRUE(kest_message_get_args(reply, nullptr, KEST_TYPE_BOOLEAN, &has, KEST_TYPE_INVALID));
         EXPECT_TRUE(has);
       },
       {}},
      {"GetNameOwner", peer_owns_taken(0), {}, [](Fixture &) { return bus_method_s("GetNameOwner", TAKEN); }, "",
       [](Fixture &f, KestMessage *reply) {
         const char *owner = nullptr;
         EXPECT_TRUE(kest_message_get_args(reply, nullptr, KEST_TYPE_STRING, &owner, KEST_TYPE_INVALID));
         EXPECT_EQ(f.peer->name(), owner != nullptr ? owner : "");
       },
       {}},
      {"GetNameOwnerUnknown", {}, {}, [](Fixture &) { return bus_method_s("GetNameOwner", "org.example.Nobody"); },
       KEST_ERROR_NAME_HAS_NO_OWNER, {}, {}},
      {"ListQueuedOwners",
       [](Fixture &f) {
         request(*f.peer, TAKEN, 0, KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER);
         request(*f.listener, TAKEN, 0, KEST_REQUEST_NAME_REPLY_IN_QUEUE);
       },
       {}, [](Fixture &) { return bus_method_s("ListQueuedOwners", TAKEN); }, "",
       [](Fixture &f, KestMessage *reply) {
         EXPECT_EQ((std::vector<std::string>{f.peer->name(), f.listener->name()}), reply_strings(reply));
       },
       {}},
      {"StartServiceByNameRunning",
       [](Fixture &f) { request(*f.peer, ACTIVATABLE, 0, KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER); }, {},
       [](Fixture &) { return bus_method_su("StartServiceByName", ACTIVATABLE, 0); }, "",
       expect_u(KEST_START_REPLY_ALREADY_RUNNING), {}},
      {"StartServiceByNameUnknown", {}, {},
       [](Fixture &) { return bus_method_su("StartServiceByName", "org.example.NoService", 0); },
       KEST_ERROR_SERVICE_UNKNOWN, {}, {}},
      {"StartServiceByNameStarts", {},
       [](Fixture &f) {
         // The directory is read again on every start: it stays small.
         if (!f.service.empty())
           unlink((f.dir.file("services/") + f.service + ".service").c_str());
         f.service = std::string(ACTIVATABLE) + ".S" + std::to_string(++f.service_serial);
         ASSERT_TRUE(f.add_service(f.service));
       },
       [](Fixture &f) { return bus_method_su("StartServiceByName", f.service, 0); }, "",
       [](Fixture &f, KestMessage *reply) {
         EXPECT_EQ(KEST_START_REPLY_SUCCESS, reply_u(reply));
         f.started.push_back(f.service);
       },
       {}, true,
       [](Fixture &f) { expect_services_running(f, std::string(ACTIVATABLE) + ".S", f.started); }},
      {"AddMatch", {}, {}, [](Fixture &) { return bus_method_s("AddMatch", RULE); }, "", {},
       [](Fixture &f) { ASSERT_EQ("", call_outcome(*f.caller, bus_method_s("RemoveMatch", RULE).get())); }},
      {"RemoveMatch", {},
       [](Fixture &f) {
         if (get_state(*f.caller).rules == 0) {
           ASSERT_EQ("", f.caller->add_match(RULE));
         }
       },
       [](Fixture &) { return bus_method_s("RemoveMatch", RULE); }, "", {}, {}},
      {"RemoveMatchNotFound", {}, {}, [](Fixture &) { return bus_method_s("RemoveMatch", RULE); },
       KEST_ERROR_MATCH_RULE_NOT_FOUND, {}, {}},
      {"GetConnectionUnixUser", {}, {}, of_peer("GetConnectionUnixUser"), "", expect_u(getuid()), {}},
      {"GetConnectionUnixProcessID", {}, {}, of_peer("GetConnectionUnixProcessID"), "", expect_u(getpid()), {}},
      {"GetConnectionCredentials", {}, {}, of_peer("GetConnectionCredentials"), KEST_ERROR_UNKNOWN_METHOD, {}, {}},
      {"GetAdtAuditSessionData", {}, {}, of_peer("GetAdtAuditSessionData"), KEST_ERROR_ADT_AUDIT_DATA_UNKNOWN, {},
       {}},
      {"GetConnectionSELinuxSecurityContext", {}, {}, of_peer("GetConnectionSELinuxSecurityContext"),
       KEST_ERROR_SELINUX_SECURITY_CONTEXT_UNKNOWN, {}, {}},
      {"GetId", {}, {}, plain("GetId"), "", {}, {}},
      {"GetStats", {}, {}, [](Fixture &) { return method("org.ostrel.Kest.Debug.Stats", "GetStats"); }, "", {}, {}},
      {"GetConnectionStats", {}, {},
       [](Fixture &f) {
         MessagePtr m = method("org.ostrel.Kest.Debug.Stats", "GetConnectionStats");
         const char *name = f.peer->name().c_str();
         kest_message_append_args(m.get(), KEST_TYPE_STRING, &name, KEST_TYPE_INVALID);
         return m;
       },
       "", {}, {}},
      {"ReloadConfig", {}, {}, plain("ReloadConfig"), "", {}, {}},
      {"UpdateActivationEnvironment", {}, {},
       [](Fixture &) {
         MessagePtr m = bus_method("UpdateActivationEnvironment");
         KestMessageIter iter, dict, entry;
         kest_message_iter_init_append(m.get(), &iter);
         kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, "{ss}", &dict);
         const char *keys[] = {"KEST_TEST_A", "KEST_TEST_B"};
         const char *values[] = {"one", "two"};
         for (int i = 0; i < 2; i++) {
           kest_message_iter_open_container(&dict, KEST_TYPE_DICT_ENTRY, nullptr, &entry);
           kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &keys[i]);
           kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &values[i]);
           kest_message_iter_close_container(&dict, &entry);
         }
         kest_message_iter_close_container(&iter, &dict);
         return m;
       },
       "", {}, {}},
      {"Introspect", {}, {}, [](Fixture &) { return method("org.ostrel.Kest.Introspectable", "Introspect"); }, "",
       [](Fixture &, KestMessage *reply) {
         const char *xml = nullptr;
         EXPECT_TRUE(kest_message_get_args(reply, nullptr, KEST_TYPE_STRING, &xml, KEST_TYPE_INVALID));
         EXPECT_NE(nullptr, xml != nullptr ? strstr(xml, "RequestName") : nullptr);
       },
       {}},
      {"RoutedCallRefused", {}, {},
       [](Fixture &f) {
         return MessagePtr(
             kest_message_new_method_call(f.peer->name().c_str(), "/org/example", DENIED_INTERFACE, "Echo"));
       },
       KEST_ERROR_ACCESS_DENIED, {}, {}},
      {"RoutedCallToNobody", {}, {},
       [](Fixture &) {
         MessagePtr m(kest_message_new_method_call("org.example.Nobody", "/org/example", TEST_INTERFACE, "Echo"));
         kest_message_set_auto_start(m.get(), false);
         return m;
       },
       KEST_ERROR_NAME_HAS_NO_OWNER, {}, {}},
      {"UnknownMethod", {}, {}, plain("Frobnicate"), KEST_ERROR_UNKNOWN_METHOD, {}, {}},
      {"PeerPing", {}, {}, [](Fixture &) { return method(KEST_INTERFACE_PEER, "Ping"); },
       KEST_ERROR_UNKNOWN_INTERFACE, {}, {}},
      {"PeerGetMachineId", {}, {}, [](Fixture &) { return method(KEST_INTERFACE_PEER, "GetMachineId"); },
       KEST_ERROR_UNKNOWN_INTERFACE, {}, {}},
  };
}

// For GoogleTest's messages.
void PrintTo(const MethodCase &c, std::ostream *out) { *out << c.label; }

class DaemonAllocFailure : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(f.start()) << f.daemon.err_text(); }

  // The daemon's live blocks now (it has settled after the last call).
  int64_t live_blocks() { return get_state(*f.peer).live_blocks; }

  // Live blocks once they are down to `limit` (a closed client's
  // disconnection is handled a little later), or after 5 s.
  int64_t settled_blocks(int64_t limit) {
    int64_t blocks = live_blocks();
    for (int i = 0; i < 100 && blocks > limit; i++) {
      usleep(50 * 1000);
      blocks = live_blocks();
    }
    return blocks;
  }

  // The end of a sweep that took n attempts: it ended within its bound
  // after at least one failed attempt, the daemon's live blocks are back
  // to what they were before it, and the daemon stops cleanly.
  void finish_sweep(int n, int64_t before_blocks) {
    EXPECT_LT(n, MAX_RUNS);
    EXPECT_GT(n, 1);
    RecordProperty("allocations", n - 1);
    int64_t after_blocks = settled_blocks(before_blocks + BLOCK_SLACK);
    RecordProperty("blocks", std::to_string(before_blocks) + " -> " + std::to_string(after_blocks));
    EXPECT_LE(after_blocks, before_blocks + BLOCK_SLACK);
    expect_clean_stop();
  }

  void expect_clean_stop() {
    f.fresh.reset();
    f.caller.reset();
    f.peer.reset();
    f.listener.reset();
    EXPECT_EQ(0, f.daemon.stop(SIGTERM)) << f.daemon.err_text();
  }

  Fixture f;
};

// Each method with one allocation failing, and with every allocation from
// one on failing (so that the failure paths run short of memory too).
class DaemonMethodAllocFailure : public DaemonAllocFailure,
                                 public ::testing::WithParamInterface<std::tuple<MethodCase, bool>> {};

TEST_P(DaemonMethodAllocFailure, EveryFailureIsReportedAndUndone) {
  const MethodCase &c = std::get<0>(GetParam());
  f.persistent = std::get<1>(GetParam());
  if (c.setup)
    c.setup(f);
  ASSERT_FALSE(HasFailure());
  int64_t before = live_blocks();
  int runs = sweep_method(f, c);
  if (runs > 0) {
    EXPECT_GT(runs, 1) << "the call made no allocation";
  }
  RecordProperty("allocations", runs - 1);
  if (c.at_end)
    c.at_end(f);
  // What the sweep left behind, cached pool blocks and the like aside.
  int64_t after = c.keeps_blocks ? live_blocks() : settled_blocks(before + BLOCK_SLACK);
  RecordProperty("blocks", std::to_string(before) + " -> " + std::to_string(after));
  if (!c.keeps_blocks) {
    EXPECT_LE(after, before + BLOCK_SLACK) << "before " << before << ", after " << after;
  }
  expect_clean_stop();
}

INSTANTIATE_TEST_SUITE_P(Methods, DaemonMethodAllocFailure,
                         ::testing::Combine(::testing::ValuesIn(method_cases()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<MethodCase, bool>> &info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) ? "_FromThenOn" : "_Once");
                         });

// The routed messages, with one allocation failing and with every
// allocation from one on failing.
class DaemonRoutedAllocFailure : public DaemonAllocFailure, public ::testing::WithParamInterface<bool> {};

// A method call from `caller` to `peer` with a reply wanted: either it
// reaches the peer with the reply recorded as owed, or the caller gets the
// out-of-memory error, the peer nothing and no reply is owed.
TEST_P(DaemonRoutedAllocFailure, RoutedMethodCall) {
  // The listener eavesdrops, so that a failure can come after the copy
  // for the peer has been queued.
  ASSERT_EQ("", f.listener->add_match(EAVESDROP_RULE));
  int64_t before_blocks = live_blocks();
  int n = 1;
  for (; n <= MAX_RUNS; n++) {
    f.listener_signals();  // what it saw before
    uint32_t pending_before = get_state(*f.caller).pending;
    arm(*f.caller, n, GetParam());
    MessagePtr call(kest_message_new_method_call(f.peer->name().c_str(), "/org/example", TEST_INTERFACE, "Echo"));
    ASSERT_TRUE(f.caller->send(call.get()));
    uint32_t serial = kest_message_get_serial(call.get());
    DaemonState state = get_state(*f.caller);
    MessagePtr error = reply_to(*f.caller, serial);
    if (error) {
      std::string name = kest_message_get_error_name(error.get()) ? kest_message_get_error_name(error.get()) : "";
      ASSERT_EQ(KEST_ERROR_NO_MEMORY, name) << "allocation " << n;
      EXPECT_TRUE(state.injected);
      EXPECT_EQ(pending_before, state.pending) << "allocation " << n << " failed, but a reply is owed";
      EXPECT_EQ("", call_outcome(*f.peer, bus_method("GetId").get()));
      EXPECT_EQ(0, drain(*f.peer)) << "allocation " << n << " failed, but the call went out";
      EXPECT_EQ(0, f.listener_signals());
      continue;
    }
    EXPECT_EQ(pending_before + 1, state.pending) << "allocation " << n;
    MessagePtr received = f.peer->wait_for([](KestMessage *m) { return kest_message_is_method_call(m, TEST_INTERFACE, "Echo"); });
    ASSERT_TRUE(received) << "allocation " << n;
    MessagePtr reply(kest_message_new_method_return(received.get()));
    ASSERT_TRUE(f.peer->send(reply.get()));
    EXPECT_TRUE(f.caller->wait_for([serial](KestMessage *m) { return kest_message_get_reply_serial(m) == serial; }));
    EXPECT_EQ(pending_before, get_state(*f.caller).pending);
    if (!state.injected)
      break;
  }
  finish_sweep(n, before_blocks);
}

// The reply to such a call: either it reaches the caller and is no longer
// owed, or its sender gets the out-of-memory error, the caller nothing, and
// the reply is still owed (a second reply gets through).
TEST_P(DaemonRoutedAllocFailure, RoutedReply) {
  ASSERT_EQ("", f.listener->add_match("eavesdrop='true',type='method_return',sender='" + f.peer->name() + "'"));
  int64_t before_blocks = live_blocks();
  MessagePtr received;
  uint32_t serial = 0;
  int n = 1;
  for (; n <= MAX_RUNS; n++) {
    if (!received) {
      MessagePtr call(kest_message_new_method_call(f.peer->name().c_str(), "/org/example", TEST_INTERFACE, "Echo"));
      ASSERT_TRUE(f.caller->send(call.get()));
      serial = kest_message_get_serial(call.get());
      received = f.peer->wait_for([](KestMessage *m) { return kest_message_is_method_call(m, TEST_INTERFACE, "Echo"); });
      ASSERT_TRUE(received);
    }
    uint32_t pending_before = get_state(*f.peer).pending;
    ASSERT_EQ(1u, pending_before);
    f.listener_signals();
    arm(*f.peer, n, GetParam());
    MessagePtr reply(kest_message_new_method_return(received.get()));
    const char *text = "echo";
    kest_message_append_args(reply.get(), KEST_TYPE_STRING, &text, KEST_TYPE_INVALID);
    ASSERT_TRUE(f.peer->send(reply.get()));
    uint32_t reply_serial = kest_message_get_serial(reply.get());
    DaemonState state = get_state(*f.peer);
    int errors = replies_to(*f.peer, reply_serial);
    EXPECT_EQ("", call_outcome(*f.caller, bus_method("GetId").get()));
    int delivered = replies_to(*f.caller, serial);
    EXPECT_EQ("", call_outcome(*f.listener, bus_method("GetId").get()));
    int eavesdropped = replies_to(*f.listener, serial);
    if (errors > 0) {
      EXPECT_TRUE(state.injected);
      EXPECT_EQ(1, errors);
      EXPECT_EQ(0, delivered) << "allocation " << n << " failed, but the reply went out";
      EXPECT_EQ(0, eavesdropped) << "allocation " << n << " failed, but the reply went out";
      EXPECT_EQ(1u, state.pending) << "allocation " << n << " failed, and the reply is no longer owed";
      continue;
    }
    EXPECT_EQ(1, delivered) << "allocation " << n;
    EXPECT_EQ(1, eavesdropped) << "allocation " << n;
    EXPECT_EQ(0u, state.pending) << "allocation " << n;
    received = MessagePtr();
    if (!state.injected)
      break;
  }
  finish_sweep(n, before_blocks);
}

// A method call to a name that nobody owns yet, which starts the service
// that provides it: either the service comes up and gets the call, or the
// caller gets the out-of-memory error and no service comes up.
TEST_P(DaemonRoutedAllocFailure, RoutedCallStartsService) {
  const std::string prefix = std::string(ACTIVATABLE) + ".A";
  std::vector<std::string> started;
  std::string service;
  int n = 1;
  for (; n <= MAX_RUNS; n++) {
    // A fresh service each time (one that started stays); the directory
    // is read again on every start, so it stays small.
    if (!service.empty())
      unlink((f.dir.file("services/") + service + ".service").c_str());
    service = prefix + std::to_string(n);
    ASSERT_TRUE(f.add_service(service));
    uint32_t pending_before = get_state(*f.caller).pending;

    arm(*f.caller, n, GetParam());
    MessagePtr call(kest_message_new_method_call(service.c_str(), "/org/example", TEST_INTERFACE, "Echo"));
    ASSERT_TRUE(f.caller->send(call.get()));
    uint32_t serial = kest_message_get_serial(call.get());
    DaemonState state = get_state(*f.caller);
    MessagePtr error = reply_to(*f.caller, serial);
    if (error) {
      const char *name = kest_message_get_error_name(error.get());
      ASSERT_STREQ(KEST_ERROR_NO_MEMORY, name != nullptr ? name : "") << "allocation " << n;
      EXPECT_TRUE(state.injected);
      // (A service started earlier may have got its call meanwhile.)
      if (started.empty()) {
        EXPECT_EQ(pending_before, state.pending) << "allocation " << n << " failed, but a reply is owed";
      }
      continue;
    }
    started.push_back(service);
    if (!state.injected)
      break;
  }
  EXPECT_LT(n, MAX_RUNS);
  EXPECT_GT(n, 1);
  RecordProperty("allocations", n - 1);
  expect_services_running(f, prefix, started);
  expect_clean_stop();
}

// Calls to a service that is being started already: each either waits
// with the others and reaches the service once it is up, or gets the
// out-of-memory error and never reaches it.
TEST_F(DaemonAllocFailure, RoutedCallJoinsStartingService) {
  const std::string service = std::string(ACTIVATABLE) + ".Slow";
  // Slow to come up, so that every call below finds it being started.
  ASSERT_TRUE(kest_test::write_file(f.dir.file("services/") + service + ".service",
                                    "[KEST Service]\nName=" + service + "\nExec=/bin/sh -c 'sleep 4; exec " +
                                        KEST_TEST_HELPER_DIR "/kest-test-service-take-name " + service + "'\n"));
  auto send_call = [&](const std::string &member) {
    MessagePtr call(kest_message_new_method_call(service.c_str(), "/org/example", TEST_INTERFACE, member.c_str()));
    EXPECT_TRUE(f.caller->send(call.get()));
    return kest_message_get_serial(call.get());
  };
  send_call("First");
  EXPECT_EQ(0, drain(*f.caller));  // the activation is under way

  std::vector<std::string> delivered = {"First"};
  int attempts = 0;
  for (bool persistent : {false, true}) {
    int n = 1;
    for (; n <= MAX_RUNS; n++, attempts++) {
      std::string member = "Call" + std::to_string(attempts);
      arm(*f.caller, n, persistent);
      uint32_t serial = send_call(member);
      DaemonState state = get_state(*f.caller);
      MessagePtr error = reply_to(*f.caller, serial);
      if (error) {
        const char *name = kest_message_get_error_name(error.get());
        ASSERT_STREQ(KEST_ERROR_NO_MEMORY, name != nullptr ? name : "") << "allocation " << n;
        EXPECT_TRUE(state.injected);
        continue;
      }
      delivered.push_back(member);
      if (!state.injected)
        break;
    }
    EXPECT_LT(n, MAX_RUNS);
    EXPECT_GT(n, 1);
  }
  RecordProperty("attempts", attempts);
  ASSERT_NE("", f.peer->call_bus_string("GetNameOwner", service)) << "the service came up before the sweep ended";

  // Once it is up, it has got exactly the calls that were accepted.
  std::vector<std::string> recorded;
  for (int i = 0; i < 300; i++) {
    recorded.clear();
    FILE *record = fopen(f.dir.file("record").c_str(), "r");
    char line[512];
    while (record != nullptr && fgets(line, sizeof line, record) != nullptr) {
      if (strncmp(line, "call=", 5) == 0)
        recorded.emplace_back(line + 5, strcspn(line + 5, " \n"));
    }
    if (record != nullptr)
      fclose(record);
    if (recorded.size() >= delivered.size())
      break;
    usleep(50 * 1000);
  }
  usleep(200 * 1000);
  std::sort(recorded.begin(), recorded.end());
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, recorded);
  expect_clean_stop();
}

// A broadcast signal that the listener's rule selects: it reaches the
// listener once, or the sender gets the out-of-memory error and nobody the
// signal.
TEST_P(DaemonRoutedAllocFailure, BroadcastSignal) {
  // Two listeners, so that a failure can come between their copies.
  ASSERT_EQ("", f.peer->add_match(RULE));
  drain(*f.peer);
  int64_t before_blocks = live_blocks();
  int n = 1;
  for (; n <= MAX_RUNS; n++) {
    f.listener_signals();
    arm(*f.caller, n, GetParam());
    MessagePtr signal(kest_message_new_signal("/org/example", TEST_INTERFACE, "Tick"));
    ASSERT_TRUE(f.caller->send(signal.get()));
    uint32_t serial = kest_message_get_serial(signal.get());
    DaemonState state = get_state(*f.caller);
    int errors = replies_to(*f.caller, serial);
    int delivered = f.listener_signals();
    EXPECT_EQ("", call_outcome(*f.peer, bus_method("GetId").get()));
    int delivered_to_peer = drain(*f.peer);
    if (errors > 0) {
      EXPECT_TRUE(state.injected);
      EXPECT_EQ(1, errors);
      EXPECT_EQ(0, delivered) << "allocation " << n << " failed, but the signal went out";
      EXPECT_EQ(0, delivered_to_peer) << "allocation " << n << " failed, but the signal went out";
      continue;
    }
    EXPECT_EQ(1, delivered) << "allocation " << n;
    EXPECT_EQ(1, delivered_to_peer) << "allocation " << n;
    if (!state.injected)
      break;
  }
  finish_sweep(n, before_blocks);
}

INSTANTIATE_TEST_SUITE_P(Messages, DaemonRoutedAllocFailure, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "FromThenOn" : "Once";
                         });

// The installed daemon has no test interface: the calls reach the driver,
// which does not know it.
TEST(InstalledDaemon, HasNoTestingInterface) {
  kest_test::TempDir dir;
  kest_test::DaemonProcess daemon(KEST_DAEMON_PATH);
  ASSERT_TRUE(daemon.start_bus(dir.path(), kest_test::bus_config_text({"unix:path=" + dir.file("s")})));
  {
    BusClient client(daemon.address());
    ASSERT_TRUE(client.connected()) << client.failure();
    MessagePtr call = method(TESTING_INTERFACE, "FailAllocation");
    uint32_t n = 1;
    kest_message_append_args(call.get(), KEST_TYPE_UINT32, &n, KEST_TYPE_INVALID);
    EXPECT_EQ(KEST_ERROR_UNKNOWN_INTERFACE, error_name(call_outcome(client, call.get())));
    MessagePtr reply;
    EXPECT_EQ("", call_outcome(client, bus_method("GetId").get(), &reply));
  }
  EXPECT_EQ(0, daemon.stop(SIGTERM));
}

}  // namespace
