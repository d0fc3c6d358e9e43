// kest-daemon starting services on demand, as a program: service files in
// a directory of its configuration, calls that start a service and are
// answered by it, StartServiceByName, requests that share one start,
// services that fail or take too long, the environment services get, and
// service files that appear or go while the daemon runs.
//
// One daemon serves each fixture; every case uses bus names of its own.
// The services are the programs of tests/helpers.  This process is a
// subreaper, so a service whose babysitter is gone becomes its child;
// every service a case started has ended (by itself or ended by its pid)
// before the case is over.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kest/kest-bus.h"
#include "kest/kest-message-args.h"
#include "kest/kest-protocol.h"
#include "tests/support/bus-client.h"
#include "tests/support/child-process.h"
#include "tests/support/daemon-process.h"
#include "tests/support/service-record.h"

namespace {

using kest_test::BusClient;
using kest_test::MessagePtr;
using kest_test::read_service_runs;
using kest_test::ServiceRun;

const int WAIT_MS = 20000;

std::string helper(const char *name) { return std::string(KEST_TEST_HELPER_DIR) + "/" + name; }

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Whether `pid` still runs one of the test's helper programs (a zombie
// does not count; a zombie child of this process is reaped).
bool runs_helper(pid_t pid) {
  int status;
  if (waitpid(pid, &status, WNOHANG) == pid)
    return false;
  std::string stat_text;
  if (!kest_test::read_file("/proc/" + std::to_string(pid) + "/stat", &stat_text))
    return false;
  size_t paren = stat_text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat_text.size() || stat_text[paren + 2] == 'Z')
    return false;
  std::string cmdline;
  kest_test::read_file("/proc/" + std::to_string(pid) + "/cmdline", &cmdline);
  return cmdline.rfind(KEST_TEST_HELPER_DIR, 0) == 0;
}

// Waits until `pid` no longer runs a helper.
bool wait_gone(pid_t pid, int timeout_ms = WAIT_MS) {
  long deadline = now_ms() + timeout_ms;
  while (runs_helper(pid)) {
    if (now_ms() > deadline)
      return false;
    usleep(10000);
  }
  return true;
}

// Ends a service by its pid: SIGTERM, and SIGKILL when that is not enough.
void end_service(pid_t pid) {
  if (!runs_helper(pid))
    return;
  kill(pid, SIGTERM);
  if (!wait_gone(pid, 5000)) {
    kill(pid, SIGKILL);
    wait_gone(pid, 5000);
  }
}

// What a request got back: "return" with the reply's first argument, or
// "error.name: text".
std::string outcome(KestMessage *reply) {
  if (reply == nullptr)
    return "(no answer)";
  const char *text = nullptr;
  uint32_t code = 0;
  if (kest_message_get_type(reply) == KEST_MESSAGE_TYPE_ERROR) {
    kest_message_get_args(reply, nullptr, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID);
    return std::string(kest_message_get_error_name(reply)) + ": " + (text != nullptr ? text : "");
  }
  if (kest_message_get_args(reply, nullptr, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID))
    return std::string("return ") + text;
  if (kest_message_get_args(reply, nullptr, KEST_TYPE_UINT32, &code, KEST_TYPE_INVALID))
    return "return " + std::to_string(code);
  return "return";
}

// A call of the test service's interface on `name`.
KestMessage *service_call(const std::string &name, const char *member, const char *argument = nullptr) {
  KestMessage *call =
      kest_message_new_method_call(name.c_str(), "/org/example/Thing", "org.example.Thing", member);
  if (call != nullptr && argument != nullptr)
    kest_message_append_args(call, KEST_TYPE_STRING, &argument, KEST_TYPE_INVALID);
  return call;
}

KestMessage *start_call(const std::string &name) {
  KestMessage *call =
      kest_message_new_method_call(KEST_SERVICE_KEST, KEST_PATH_KEST, KEST_INTERFACE_KEST, "StartServiceByName");
  const char *n = name.c_str();
  uint32_t flags = 0;
  if (call != nullptr)
    kest_message_append_args(call, KEST_TYPE_STRING, &n, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
  return call;
}

KestMessage *environment_update(const std::vector<std::pair<std::string, std::string>> &pairs) {
  KestMessage *call = kest_message_new_method_call(KEST_SERVICE_KEST, KEST_PATH_KEST, KEST_INTERFACE_KEST,
                                                   "UpdateActivationEnvironment");
  KestMessageIter iter, array;
  kest_message_iter_init_append(call, &iter);
  kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, "{ss}", &array);
  for (const auto &[key, value] : pairs) {
    KestMessageIter entry;
    const char *k = key.c_str(), *v = value.c_str();
    kest_message_iter_open_container(&array, KEST_TYPE_DICT_ENTRY, nullptr, &entry);
    kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &k);
    kest_message_iter_append_basic(&entry, KEST_TYPE_STRING, &v);
    kest_message_iter_close_container(&array, &entry);
  }
  kest_message_iter_close_container(&iter, &array);
  return call;
}

// Sends `message` (taking it) without waiting; its serial.
uint32_t send_request(BusClient &client, KestMessage *message) {
  uint32_t serial = 0;
  EXPECT_TRUE(kest_connection_send(client.connection(), message, &serial));
  kest_connection_flush(client.connection());
  kest_message_unref(message);
  return serial;
}

MessagePtr wait_reply(BusClient &client, uint32_t serial) {
  return client.wait_for([serial](KestMessage *m) { return kest_message_get_reply_serial(m) == serial; }, WAIT_MS);
}

// Sends `message` (taking it) and waits for its answer.
std::string ask(BusClient &client, KestMessage *message) {
  uint32_t serial = send_request(client, message);
  MessagePtr reply = wait_reply(client, serial);
  return outcome(reply.get());
}

// A daemon with one service directory, the services' record file, and
// the activation time limit `timeout_ms`.
struct ActivationBus {
  kest_test::TempDir dir;
  kest_test::DaemonProcess daemon{KEST_DAEMON_PATH};
  std::string services;
  std::string record;

  bool start(int timeout_ms) {
    services = dir.file("services");
    record = dir.file("record");
    if (mkdir(services.c_str(), 0700) != 0)
      return false;
    std::string extra = "  <servicedir>" + services + "</servicedir>\n" +
                        "  <limit name=\"service_start_timeout\">" + std::to_string(timeout_ms) + "</limit>\n";
    return daemon.start_bus(dir.path(), kest_test::bus_config_text({"unix:path=" + dir.file("s")}, extra), {},
                            {"KEST_TEST_SERVICE_RECORD=" + record});
  }
};

template <int TimeoutMs>
class ActivationFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // Services whose babysitter is gone become children of this process.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    bus_ = new ActivationBus;
    if (!bus_->start(TimeoutMs)) {
      delete bus_;
      bus_ = nullptr;
    }
  }

  static void TearDownTestSuite() {
    if (bus_ == nullptr)
      return;
    // A nonzero status also reports leaks in sanitizer builds.
    EXPECT_EQ(bus_->daemon.stop(SIGTERM), 0) << bus_->daemon.err_text();
    delete bus_;
    bus_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(bus_, nullptr) << "the daemon did not start";
    ASSERT_TRUE(bus_->daemon.running());
    runs_before_ = read_service_runs(bus_->record).size();
  }

  // Ends every service this case started that still runs.
  void TearDown() override {
    if (bus_ == nullptr)
      return;
    for (const ServiceRun &run : runs())
      end_service(static_cast<pid_t>(run.pid));
  }

  const std::string &address() { return bus_->daemon.address(); }

  void write_service(const std::string &file, const std::string &name, const std::string &exec) {
    ASSERT_TRUE(kest_test::write_file(bus_->services + "/" + file,
                                      "[KEST Service]\nName=" + name + "\nExec=" + exec + "\n"));
  }

  // The starts of services since this case began, all or those for one
  // bus name (their first argument).
  std::vector<ServiceRun> runs(const std::string &name = "") {
    std::vector<ServiceRun> all = read_service_runs(bus_->record);
    std::vector<ServiceRun> mine;
    for (size_t i = runs_before_; i < all.size(); i++)
      if (name.empty() || (all[i].args.size() > 1 && all[i].args[1] == name))
        mine.push_back(all[i]);
    return mine;
  }

  bool wait_for_runs(const std::string &name, size_t n) {
    long deadline = now_ms() + WAIT_MS;
    while (runs(name).size() < n) {
      if (now_ms() > deadline)
        return false;
      usleep(10000);
    }
    return true;
  }

  std::string owner_of(BusClient &client, const std::string &name) {
    std::string owner;
    std::string error = client.call_bus_string("GetNameOwner", name, &owner);
    return error.empty() ? owner : error;
  }

  static ActivationBus *bus_;
  size_t runs_before_ = 0;
};

template <int TimeoutMs>
ActivationBus *ActivationFixture<TimeoutMs>::bus_ = nullptr;

// A limit well above any start, so only the time-limit cases reach it.
using DaemonActivationTest = ActivationFixture<60000>;
// A short limit for services that never take their name.
using DaemonActivationTimeLimitTest = ActivationFixture<1000>;

TEST_F(DaemonActivationTest, AutoStartFlagDecidesWhetherACallStartsTheService) {
  write_service("auto.service", "org.example.Auto", helper("kest-test-service-answer") + " org.example.Auto");
  BusClient client(address());
  ASSERT_TRUE(client.connected()) << client.failure();

  // Without auto-start, a name nobody owns is an error and nothing starts.
  KestMessage *quiet = service_call("org.example.Auto", "Frob");
  kest_message_set_auto_start(quiet, false);
  EXPECT_EQ(ask(client, quiet), "org.ostrel.Kest.Error.NameHasNoOwner: Name \"org.example.Auto\" does not exist");
  EXPECT_EQ(runs().size(), 0u);

  // With it, the call starts the service, waits for it and is answered by
  // the service itself.
  uint32_t serial = send_request(client, service_call("org.example.Auto", "Frob"));
  MessagePtr reply = wait_reply(client, serial);
  ASSERT_TRUE(reply);
  std::string owner = owner_of(client, "org.example.Auto");
  EXPECT_EQ(outcome(reply.get()), "return answered by " + owner);
  ASSERT_NE(kest_message_get_sender(reply.get()), nullptr);
  EXPECT_EQ(kest_message_get_sender(reply.get()), owner);
  EXPECT_EQ(runs("org.example.Auto").size(), 1u);

  // A call without auto-start now reaches the running service.
  quiet = service_call("org.example.Auto", "Frob");
  kest_message_set_auto_start(quiet, false);
  EXPECT_EQ(ask(client, quiet), "return answered by " + owner);
  EXPECT_EQ(runs("org.example.Auto").size(), 1u);
}

TEST_F(DaemonActivationTest, StartServiceByNameAnswersStartedThenAlreadyRunning) {
  write_service("start.service", "org.example.Start", helper("kest-test-service-answer") + " org.example.Start");
  BusClient client(address());
  ASSERT_TRUE(client.connected()) << client.failure();

  EXPECT_EQ(ask(client, start_call("org.example.Start")), "return 1");
  // The answer comes once the service has its name.
  std::string owner = owner_of(client, "org.example.Start");
  EXPECT_EQ(owner.rfind(":", 0), 0u) << owner;
  EXPECT_EQ(ask(client, start_call("org.example.Start")), "return 2");
  EXPECT_EQ(runs("org.example.Start").size(), 1u);

  EXPECT_EQ(ask(client, start_call("org.example.Nobody")),
            "org.ostrel.Kest.Error.ServiceUnknown: The name org.example.Nobody was not provided by any .service "
            "files");
}

TEST_F(DaemonActivationTest, RequestsArrivingTogetherShareOneStart) {
  // The service takes its name only once the gate file exists, so every
  // request below arrives while it is being started.
  std::string gate = bus_->dir.file("shared-gate");
  write_service("shared.service", "org.example.Shared",
                helper("kest-test-service-answer") + " org.example.Shared --gate=" + gate);
  BusClient first(address()), second(address());
  ASSERT_TRUE(first.connected()) << first.failure();
  ASSERT_TRUE(second.connected()) << second.failure();

  uint32_t call_1 = send_request(first, service_call("org.example.Shared", "Frob"));
  uint32_t call_2 = send_request(second, service_call("org.example.Shared", "Frob"));
  uint32_t start = send_request(second, start_call("org.example.Shared"));
  // A connection's messages are handled in order: once these are
  // answered, the bus has taken the requests above.
  EXPECT_EQ(first.call_bus("GetId", nullptr, KEST_TYPE_INVALID), "");
  EXPECT_EQ(second.call_bus("GetId", nullptr, KEST_TYPE_INVALID), "");
  ASSERT_TRUE(wait_for_runs("org.example.Shared", 1));
  ASSERT_TRUE(kest_test::write_file(gate, ""));

  MessagePtr reply_1 = wait_reply(first, call_1);
  MessagePtr reply_2 = wait_reply(second, call_2);
  MessagePtr start_reply = wait_reply(second, start);
  std::string owner = owner_of(first, "org.example.Shared");
  EXPECT_EQ(outcome(reply_1.get()), "return answered by " + owner);
  EXPECT_EQ(outcome(reply_2.get()), "return answered by " + owner);
  EXPECT_EQ(outcome(start_reply.get()), "return 1");
  EXPECT_EQ(runs("org.example.Shared").size(), 1u);
}

TEST_F(DaemonActivationTest, ServiceThatEndsWithoutItsNameFailsEveryRequest) {
  struct Case {
    const char *name;
    std::string program;
    std::string args;
    std::string expected;  // after the error name and ": Process PROGRAM "
  };
  const std::string crash = helper("kest-test-service-crash");
  const std::string exiter = helper("kest-test-exit");
  const Case cases[] = {
      {"org.example.Crash", crash, "", "org.ostrel.Kest.Error.Spawn.ChildSignaled: Process " + crash +
                                           " received signal 11"},
      {"org.example.Fails", exiter, " exit 3", "org.ostrel.Kest.Error.Spawn.ChildExited: Process " + exiter +
                                                   " exited with status 3"},
  };
  BusClient caller(address()), starter(address());
  ASSERT_TRUE(caller.connected()) << caller.failure();
  ASSERT_TRUE(starter.connected()) << starter.failure();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_service(std::string(c.name) + ".service", c.name, c.program + c.args);
    uint32_t call = send_request(caller, service_call(c.name, "Frob"));
    uint32_t start = send_request(starter, start_call(c.name));
    MessagePtr call_reply = wait_reply(caller, call);
    MessagePtr start_reply = wait_reply(starter, start);
    EXPECT_EQ(outcome(call_reply.get()), c.expected);
    EXPECT_EQ(outcome(start_reply.get()), c.expected);
    EXPECT_EQ(owner_of(caller, c.name),
              std::string("org.ostrel.Kest.Error.NameHasNoOwner: Could not get owner of name '") + c.name +
                  "': no such name");
  }
}

TEST_F(DaemonActivationTest, ServicesGetTheUpdatedEnvironmentAndTheStarterBus) {
  write_service("env-a.service", "org.example.EnvA", helper("kest-test-service-answer") + " org.example.EnvA");
  write_service("env-b.service", "org.example.EnvB", helper("kest-test-service-answer") + " org.example.EnvB");
  BusClient client(address());
  ASSERT_TRUE(client.connected()) << client.failure();

  EXPECT_EQ(ask(client, environment_update({{"KEST_TEST_ACTIVATION_VAR", "first value"},
                                            {"KEST_TEST_ACTIVATION_EQUALS", "a=b c"}})),
            "return");
  // The service answers through the starter bus, so it found its way back.
  EXPECT_EQ(ask(client, service_call("org.example.EnvA", "Env", "KEST_TEST_ACTIVATION_VAR")), "return first value");
  EXPECT_EQ(ask(client, service_call("org.example.EnvA", "Env", "KEST_TEST_ACTIVATION_EQUALS")), "return a=b c");
  EXPECT_EQ(ask(client, service_call("org.example.EnvA", "Env", "KEST_STARTER_ADDRESS")), "return " + address());
  EXPECT_EQ(ask(client, service_call("org.example.EnvA", "Env", "KEST_STARTER_BUS_TYPE")), "return session");
  EXPECT_EQ(ask(client, service_call("org.example.EnvA", "Env", "KEST_SESSION_BUS_ADDRESS")), "return " + address());
  // The daemon's own environment is passed on too.
  std::string record = bus_->record;
  EXPECT_EQ(ask(client, service_call("org.example.EnvA", "Env", "KEST_TEST_SERVICE_RECORD")), "return " + record);

  // A later update reaches the next service started.
  EXPECT_EQ(ask(client, environment_update({{"KEST_TEST_ACTIVATION_VAR", "second value"}})), "return");
  EXPECT_EQ(ask(client, service_call("org.example.EnvB", "Env", "KEST_TEST_ACTIVATION_VAR")), "return second value");
  EXPECT_EQ(ask(client, service_call("org.example.EnvB", "Env", "KEST_TEST_ACTIVATION_EQUALS")), "return a=b c");
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(DaemonActivationTest, ServiceFilesThatComeAndGoWhileTheDaemonRuns) {
  const std::string service = helper("kest-test-service-answer");
  BusClient client(address());
  ASSERT_TRUE(client.connected()) << client.failure();
  auto activatable = [&]() {
    MessagePtr reply;
    std::set<std::string> names;
    EXPECT_EQ(client.call_bus("ListActivatableNames", &reply, KEST_TYPE_INVALID), "");
    char **list = nullptr;
    int n = 0;
    if (reply && kest_message_get_args(reply.get(), nullptr, KEST_TYPE_ARRAY, KEST_TYPE_STRING, &list, &n,
                                       KEST_TYPE_INVALID)) {
      for (int i = 0; i < n; i++)
        names.insert(list[i]);
      kest_free_string_array(list);
    }
    return names;
  };

  // A file added after the cache was built is found when its name is
  // first asked for.
  write_service("late.service", "org.example.Late", service + " org.example.Late");
  EXPECT_EQ(ask(client, start_call("org.example.Late")), "return 1");

  // ReloadConfig reads the directory again.
  write_service("listed.service", "org.example.Listed", service + " org.example.Listed");
  write_service("gone.service", "org.example.Gone", service + " org.example.Gone");
  EXPECT_EQ(client.call_bus("ReloadConfig", nullptr, KEST_TYPE_INVALID), "");
  std::set<std::string> names = activatable();
  EXPECT_EQ(names.count("org.example.Listed"), 1u);
  EXPECT_EQ(names.count("org.example.Gone"), 1u);

  // A file removed since then no longer starts anything.
  ASSERT_EQ(unlink((bus_->services + "/gone.service").c_str()), 0);
  EXPECT_EQ(ask(client, start_call("org.example.Gone")),
            "org.ostrel.Kest.Error.ServiceUnknown: The name org.example.Gone was not provided by any .service files");
  EXPECT_EQ(activatable().count("org.example.Gone"), 0u);
  std::string answer = ask(client, service_call("org.example.Listed", "Frob"));
  EXPECT_EQ(answer, "return answered by " + owner_of(client, "org.example.Listed"));
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(DaemonActivationTimeLimitTest, ServiceThatNeverTakesItsNameTimesOut) {
  struct Case {
    const char *name;
    const char *wait_ms;  // how long the service lives
  };
  // One that would outlive the limit and one that leaves at once with
  // status 0, which is no failure by itself.
  const Case cases[] = {{"org.example.Slow", "60000"}, {"org.example.Quiet", "0"}};
  BusClient caller(address()), starter(address());
  ASSERT_TRUE(caller.connected()) << caller.failure();
  ASSERT_TRUE(starter.connected()) << starter.failure();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_service(std::string(c.name) + ".service", c.name,
                  helper("kest-test-service-exit-zero") + " " + c.wait_ms + " " + c.name);
    uint32_t call = send_request(caller, service_call(c.name, "Frob"));
    uint32_t start = send_request(starter, start_call(c.name));
    MessagePtr call_reply = wait_reply(caller, call);
    MessagePtr start_reply = wait_reply(starter, start);
    std::string expected = std::string("org.ostrel.Kest.Error.TimedOut: Activation of ") + c.name + " timed out";
    EXPECT_EQ(outcome(call_reply.get()), expected);
    EXPECT_EQ(outcome(start_reply.get()), expected);
  }
  // The daemon ended the slow one.
  std::vector<ServiceRun> slow;
  for (const ServiceRun &run : runs())
    if (run.args.size() > 2 && run.args[2] == "org.example.Slow")
      slow.push_back(run);
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_TRUE(wait_gone(static_cast<pid_t>(slow[0].pid)));
}

}  // namespace
