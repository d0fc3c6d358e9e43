// Tests of the activation manager: the service-file cache and its
// re-checks, pending activations shared by several requests, direct starts
// of real programs, the launch helper's exit statuses, the systemd
// hand-off, the service environment and the time limit, run on the real
// main loop with requesters connected over socket pairs.
//
// Message routing and the bus driver are replaced by a small stand-in that
// the fixture drives: it answers Hello and RequestName (through the real
// name registry) of connecting services, and hands ActivationFailure
// signals to the manager.
#include "bus/activation/activation.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus/activation/activation-exit-codes.h"
#include "bus/core/connections.h"
#include "bus/core/bus-context.h"
#include "bus/core/context.h"
#include "bus/routing/dispatch.h"
#include "bus/policy/policy.h"
#include "bus/names/registry.h"
#include "bus/core/transaction.h"
#include "kest/loop/babysitter.h"
#include "kest/foundation/fault-injection.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest.h"
#include "kest/foundation/list.h"
#include "kest/loop/main-loop.h"
#include "kest/message/message.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"
#include "tests/support/connection-pair.h"
#include "tests/support/scoped.h"
#include "tests/support/service-record.h"

namespace {

using kest_test::read_service_runs;
using kest_test::ScopedError;
using kest_test::ServiceRun;
using kest_test::TempDir;
using Clock = std::chrono::steady_clock;

// Path of a program built for these tests. The directory is a compile-time string, so the result
// doesn't depend on where the test is run from.
std::string helper_path(const char *name) { return std::string(KEST_TEST_HELPER_DIR) + "/" + name; }

// The processes whose parent is this process, zombies included.
std::vector<pid_t> child_processes(bool *has_zombies = nullptr) {
  std::vector<pid_t> pids;
  if (has_zombies != nullptr)
    *has_zombies = false;
  DIR *proc = opendir("/proc");
  if (proc == nullptr)
    return pids;
  pid_t self = getpid();
  // Entries whose name isn't a plain number, such as "self", are passed over: strtol must consume
  // the whole name and at least one digit.
  while (struct dirent *ent = readdir(proc)) {
    char *end = nullptr;
    long pid = strtol(ent->d_name, &end, 10);
    if (end == ent->d_name || *end != '\0')
      continue;
    // A process may end while it is looked at.
    std::string text;
    if (FILE *f = fopen(("/proc/" + std::string(ent->d_name) + "/stat").c_str(), "r")) {
      char buf[512];
      // One byte of the buffer stays unused. The fields needed stand near the start of the line,
      // so a cut-off tail does no harm.
      size_t n = fread(buf, 1, sizeof buf - 1, f);
      fclose(f);
      text.assign(buf, n);
    }
    // The program name stands in parentheses and may itself contain spaces or parentheses, so the
    // last ")" is the one that ends it. For "12 (a) b) S 1 ..." reading resumes at "S", which
    // gives state S and parent 1. A process that vanished leaves the text empty and is skipped.
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
      continue;
    std::istringstream rest(text.substr(paren + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != self)
      continue;
    pids.push_back(static_cast<pid_t>(pid));
    if (state == 'Z' && has_zombies != nullptr)
      *has_zombies = true;
  }
  closedir(proc);
  return pids;
}

// Reaps this process's children that have ended, waiting at most
// timeout_ms for all of them to end; returns the ones still running.
std::vector<pid_t> reap_children(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    std::vector<pid_t> running;
    // The list is read again in each round, because services can become children of this process
    // while it waits, once their babysitter has gone.
    for (pid_t pid : child_processes()) {
      int status;
      // Zero means the child is still running. A child that ended is reaped by this very call, and
      // one that can no longer be waited for is treated as gone too.
      if (waitpid(pid, &status, WNOHANG) == 0)
        running.push_back(pid);
    }
    // An empty result means that no child was left running. After the deadline the result holds
    // the survivors, so callers test it for emptiness.
    if (running.empty() || Clock::now() >= deadline)
      return running;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ends every child still running, by its pid.
void end_children() {
  // A timeout of 0 makes one pass: it reaps what has ended and returns the rest. The blocking
  // waitpid after SIGKILL makes sure no zombie is carried into the next test or table row.
  for (pid_t pid : reap_children(0)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// A requester: the client end talks, the server end is the daemon's
// connection to it.
struct Peer {
  // Both ends live in this process, so one test loop can drive daemon and requester in turn.
  kest_test::ConnectionPair pair;
  std::string unique_name;
  // Owns one reference per message, handed over by kest_connection_pop_message and given back in
  // the destructor.
  std::vector<KestMessage *> received;
  ~Peer() {
    // The messages are released first, then the two ends are closed. A Peer must not be copied,
    // since both copies would release the same messages; the fixture therefore holds it by
    // unique_ptr.
    for (KestMessage *m : received)
      kest_message_unref(m);
    kest_test::close_pair(&pair);
  }
  KestConnection *daemon_side() { return pair.server; }
};

// What a requester got: a method return with its uint32, or an error.
struct Answer {
  std::string error_name;  // empty for a method return
  std::string text;        // the error text
  uint32_t code = 0;       // the method return's value
  std::string member;      // of a signal
};

// Flattens a message into plain values that can be compared after the message is gone. Missing or
// wrongly typed arguments leave the field at its default, so an unexpected reply shows up as a
// failed comparison.
Answer describe(KestMessage *message) {
  Answer a;
  int type = kest_message_get_type(message);
  if (type == KEST_MESSAGE_TYPE_ERROR) {
    a.error_name = kest_message_get_error_name(message);
    const char *text = nullptr;
    if (kest_message_get_args(message, nullptr, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID))
      a.text = text;
  } else if (type == KEST_MESSAGE_TYPE_METHOD_RETURN) {
    // The code stays 0 when the reply holds no uint32, as with the string reply to Hello.
    kest_message_get_args(message, nullptr, KEST_TYPE_UINT32, &a.code, KEST_TYPE_INVALID);
  } else if (const char *member = kest_message_get_member(message)) {
    a.member = member;
  }
  return a;
}

// What activation's delivery does without the daemon's routing: the
// message goes to its addressed recipient alone.
bool deliver_to_addressed_recipient(BusTransaction *transaction, KestConnection *, KestConnection *addressed_recipient,
                                    KestMessage *message, KestError *error) {
  // The transaction holds the message until it is executed, so a later cancel means the recipient
  // gets nothing. A failed send is reported as running out of memory, the case that request()
  // answers by cancelling.
  if (!bus_transaction_send(transaction, addressed_recipient, message)) {
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, BUS_NO_MEMORY_MESSAGE);
    return false;
  }
  return true;
}

// Holds one bus context with its registry, and the manager once start_manager has run. Tests write
// service files first, start the manager, add peers and then drive everything with pump(), since
// nothing moves between calls to it. The context and the registry are made by hand and released in
// a fixed order in TearDown.
class ActivationTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Services whose babysitter is gone become this process's children,
    // so the tests can see that none is left running and end them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The limits are roomy so that a test runs into one only when it sets it. Times are in
    // milliseconds. Tests that want a tighter limit change context_->limits before they start the
    // manager.
    limits_.activation_timeout = 10000;
    limits_.auth_timeout = 30000;
    limits_.reply_timeout = 30000;
    limits_.max_completed_connections = 100;
    limits_.max_incomplete_connections = 100;
    limits_.max_connections_per_user = 100;
    limits_.max_pending_activations = 100;
    limits_.max_services_per_connection = 100;
    limits_.max_match_rules_per_connection = 100;
    limits_.max_replies_per_connection = 100;
    limits_.max_incoming_bytes = limits_.max_outgoing_bytes = 1 << 20;
    limits_.max_message_size = 1 << 20;
    limits_.max_incoming_unix_fds = limits_.max_outgoing_unix_fds = limits_.max_message_unix_fds = 16;
    context_ = bus_context_new_with_limits(&limits_);
    ASSERT_NE(context_, nullptr);

    // Everyone may own names.
    BusPolicyRule *own = bus_policy_rule_new(BUS_POLICY_RULE_OWN, true);
    ASSERT_TRUE(bus_policy_append_default_rule(bus_context_get_policy(context_), own));
    bus_policy_rule_unref(own);
    registry_ = bus_registry_new(context_);
    ASSERT_NE(registry_, nullptr);
    // The fixture keeps its own reference and the context is given the bare pointer, which is why
    // the registry has a separate release in TearDown.
    context_->registry = registry_;

    // The registry tells activation about names that appear.
    BusRegistryHooks registry_hooks = *bus_registry_get_hooks(registry_);
    registry_hooks.activation_service_created = bus_activation_service_created;
    registry_hooks.activation_send_pending_auto_activation_messages =
        bus_activation_send_pending_auto_activation_messages;
    bus_registry_set_hooks(registry_, &registry_hooks);

    // Begins with every hook null, so whatever isn't set here stays switched off. The test class
    // for the daemon's own routing installs the real hooks over these later.
    BusContextHooks context_hooks = {};
    context_hooks.registry_lookup = [](BusRegistry *r, const char *name) { return bus_registry_lookup(r, name); };
    context_hooks.service_remove_owner = bus_service_remove_owner;
    context_hooks.dispatch_add_connection = add_route;
    context_hooks.dispatch_remove_connection = remove_route;
    bus_context_set_hooks(context_, &context_hooks);
    // The hook that adds a route is a plain function that receives nothing but the connection, so
    // it finds the fixture through this static pointer.
    current_ = this;

    ASSERT_FALSE(dir_.path().empty()) << "no temporary directory";
    services_ = dir_.path() + "/services";
    more_services_ = dir_.path() + "/more-services";
    record_ = dir_.path() + "/record";
    mkdir(services_.c_str(), 0700);
    mkdir(more_services_.c_str(), 0700);
  }

  void TearDown() override {
    // The peers go first, while the context and the registry that know their connections still
    // exist.
    peers_.clear();
    if (activation_ != nullptr)
      bus_activation_unref(activation_);
    if (server_ != nullptr) {
      kest_server_disconnect(server_);
      kest_server_unref(server_);
    }
    if (context_ != nullptr) {
      // The manager was released above, so the context must not see a stale pointer while it shuts
      // down its connections.
      context_->activation = nullptr;
      // Disconnecting the connections gives their names back.
      bus_context_unref(context_);
    }
    // Released after the context, because closing connections gives names back through the
    // registry. The processes are ended last, when nothing can start another one.
    if (registry_ != nullptr)
      bus_registry_unref(registry_);
    current_ = nullptr;
    end_children();
  }

  void write_file(const std::string &path, const std::string &text) {
    // Truncates, so writing to an existing path replaces the whole file, as the tests for edited
    // files need.
    std::ofstream out(path, std::ios::trunc);
    out << text;
  }

  // A service file in the first directory (or `dir`).
  void write_service(const std::string &file, const std::string &name, const std::string &exec,
                     const std::string &extra = "", const std::string &dir = "") {
    // The extra text goes behind the two required keys, so it must consist of whole lines that end
    // in a newline.
    std::string text = "[KEST Service]\nName=" + name + "\nExec=" + exec + "\n" + extra;
    write_file((dir.empty() ? services_ : dir) + "/" + file, text);
  }

  // Moves the file's modification time forward, so a re-check sees it as
  // changed even within the same second.
  void touch_later(const std::string &path, int seconds = 10) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Works from the file's own time, not from the clock, so the new time is certain to be later.
    // Both times are set to the same whole second.
    struct timespec times[2] = {{st.st_mtime + seconds, 0}, {st.st_mtime + seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  bool start_manager(std::vector<std::string> dirs = {}, const std::string &address = "unix:path=/tmp/test-bus") {
    // An empty list means the first service directory alone, the layout most tests use.
    if (dirs.empty())
      dirs = {services_};
    KestList *list = nullptr;
    // The list holds pointers into dirs, not copies. dirs is a by-value parameter that outlives
    // the list, so the pointers stay good until the list is cleared.
    for (const std::string &d : dirs)
      _kest_list_append(&list, const_cast<char *>(d.c_str()));
    KestString addr;
    _kest_string_init_const(&addr, address.c_str());
    ScopedError error;
    // The address is what started services receive as the bus to connect to. Tests whose services
    // don't connect back can pass a path where nobody listens.
    activation_ = bus_activation_new(context_, &addr, &list, &error);
    _kest_list_clear(&list);
    EXPECT_NE(activation_, nullptr) << error.message();
    if (activation_ != nullptr) {
      // Without the daemon's routing, messages go to their addressed
      // recipient alone.
      if (!through_the_bus_)
        bus_activation_set_delivery_for_testing(activation_, deliver_to_addressed_recipient);
      // The registry hooks and the route filter reach activation through the context or this
      // fixture, so both pointers have to be in place before the loop runs.
      context_->activation = activation_;
      // Services append to the record file, so a test can see each run.
      set_env("KEST_TEST_SERVICE_RECORD", record_);
    }
    return activation_ != nullptr;
  }

  void set_env(const std::string &key, const std::string &value) {
    ScopedError error;
    // ASSERT leaves this helper alone and not the calling test; the test still counts as failed.
    ASSERT_TRUE(bus_activation_set_environment_variable(activation_, key.c_str(), value.c_str(), &error));
  }

  Peer *add_peer() {
    auto peer = std::make_unique<Peer>();
    if (!kest_test::make_authenticated_pair(&peer->pair))
      return nullptr;
    // The server end is set up among the daemon's connections before it is completed with a name,
    // the same order a real connection follows when its Hello arrives.
    EXPECT_TRUE(bus_connections_setup_connection(context_->connections, peer->pair.server));
    // Unique names count up from ":1.10". The Hello handler uses the same counter, so peers and
    // started services can't get the same name.
    peer->unique_name = ":1." + std::to_string(next_unique_++);
    ScopedError error;
    EXPECT_TRUE(bus_connection_complete(peer->pair.server, peer->unique_name.c_str(), &error)) << error.message();
    peers_.push_back(std::move(peer));
    // The returned pointer stays good when more peers are added, because the vector moves the
    // unique_ptrs and not the peers. It ends with peers_.clear(), which some tests call between
    // table rows.
    return peers_.back().get();
  }

  KestMessage *make_request(Peer *peer, bool auto_start, const std::string &name) {
    KestMessage *m;
    // An auto-start request is an ordinary call to the absent service, which the manager holds
    // until the name appears. An explicit request is a call to the bus itself that asks for the
    // start and gets an answer of its own.
    if (auto_start) {
      m = kest_message_new_method_call(name.c_str(), "/org/example/Thing", "org.example.Thing", "Frob");
    } else {
      m = kest_message_new_method_call("org.ostrel.Kest", "/org/ostrel/Kest", "org.ostrel.Kest",
                                       "StartServiceByName");
      const char *n = name.c_str();
      uint32_t flags = 0;
      kest_message_append_args(m, KEST_TYPE_STRING, &n, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
    }
    // The request isn't sent through a connection, so the serial and the sender that a real one
    // would carry are filled in by hand. The first request of a test gets serial 1.
    kest_message_set_serial(m, next_serial_++);
    kest_message_set_sender(m, peer->unique_name.c_str());
    return m;
  }

  // Handles one request the way routing does: the error of a failed
  // activation becomes the error reply, and running out of memory cancels
  // the transaction.  Returns the error name, empty on success.
  std::string request(Peer *peer, bool auto_start, const std::string &name, std::string *text = nullptr) {
    KestMessage *m = make_request(peer, auto_start, name);
    BusTransaction *transaction = bus_transaction_new(context_);
    ScopedError error;
    // A true result doesn't mean that the service runs, only that the request was taken. The real
    // answer reaches the peer later, through pump().
    bool ok = bus_activation_activate_service(activation_, peer->daemon_side(), transaction, auto_start, m,
                                              name.c_str(), &error);
    if (ok) {
      bus_transaction_execute_and_free(transaction);
    } else if (error.name() == KEST_ERROR_NO_MEMORY) {
      // Cancelling undoes what the request had already registered. Other errors execute the
      // transaction instead, because the error reply itself travels in it.
      bus_transaction_cancel_and_free(transaction);
    } else {
      EXPECT_TRUE(bus_transaction_send_error_reply(transaction, peer->daemon_side(), &error.error, m));
      bus_transaction_execute_and_free(transaction);
    }
    // The test's reference can go at once; a held request has to survive in the manager by a
    // reference of its own.
    kest_message_unref(m);
    if (text != nullptr)
      *text = error.message();
    return error.name();
  }

  // Runs the daemon's loop and reads what the requesters got until
  // done() holds or timeout_ms pass.
  bool pump(const std::function<bool()> &done, int timeout_ms = 5000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      // Doesn't block: this thread also plays the requesters, so waiting inside the daemon's loop
      // would stop the client ends from being read.
      _kest_loop_iterate(context_->loop, false);
      for (auto &peer : peers_) {
        if (peer->pair.client == nullptr)
          continue;
        // The client ends belong to no loop, so their sockets are read and written here. Messages
        // are collected in order of arrival, which is why tests can look at received[0].
        kest_connection_read_write(peer->pair.client, 0);
        while (KestMessage *m = kest_connection_pop_message(peer->pair.client))
          peer->received.push_back(m);
      }
      // Tested after a full round and before the deadline, so even a timeout of 0 gives daemon and
      // clients one round of work.
      if (done())
        return true;
      if (Clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Keeps the loop going for a while, for checks that nothing more comes.
  void settle(int ms) {
    // The condition never holds, so this runs for the full time. Its result would be false and is
    // ignored.
    pump([] { return false; }, ms);
  }

  bool wait_for_answers(const std::vector<Peer *> &peers, size_t n = 1, int timeout_ms = 5000) {
    // Asks for at least n messages from each peer. A second, unwanted answer doesn't fail here, so
    // tests that care settle() afterwards and compare the exact count.
    return pump(
        [&] {
          for (Peer *p : peers)
            if (p->received.size() < n)
              return false;
          return true;
        },
        timeout_ms);
  }

  // The name appears: the service got it through the registry, which
  // tells activation, answers the request and forwards held messages.
  void name_taken(const std::string &name, KestConnection *owner) {
    // The registry change and the messages it causes are collected in one transaction. Nothing
    // reaches a requester until it is executed at the end.
    BusTransaction *transaction = bus_transaction_new(context_);
    ScopedError error;
    unsigned int result = 0;
    EXPECT_TRUE(bus_registry_acquire_service(registry_, owner, name.c_str(), 0, &result, transaction, &error))
        << error.message();
    // The name must have been free: had it belonged to another connection, the result would not be
    // primary owner.
    EXPECT_EQ(result, BUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    bus_transaction_execute_and_free(transaction);
  }

  void name_released(const std::string &name, KestConnection *owner) {
    // The counterpart to name_taken, used when a test needs the name to be free again before the
    // next request.
    BusTransaction *transaction = bus_transaction_new(context_);
    ScopedError error;
    unsigned int result = 0;
    EXPECT_TRUE(bus_registry_release_service(registry_, owner, name.c_str(), &result, transaction, &error));
    EXPECT_EQ(result, BUS_RELEASE_NAME_REPLY_RELEASED);
    bus_transaction_execute_and_free(transaction);
  }

  // Looks straight into the manager's table. Null means that nothing is waiting for that name. The
  // pointer is good only until the activation ends, so tests look it up again after each step.
  BusPendingActivation *pending(const std::string &name) {
    return static_cast<BusPendingActivation *>(
        _kest_hash_table_lookup_string(activation_->pending_activations, name.c_str()));
  }

  std::vector<std::string> list_names() {
    char **names = nullptr;
    int n = 0;
    EXPECT_TRUE(bus_activation_list_services(activation_, &names, &n));
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
      out.push_back(names[i]);
    kest_free_string_array(names);
    // Sorted so that tests can compare with a fixed list, whatever order the manager returns.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string find_exec(const std::string &name, std::string *error_name = nullptr) {
    ScopedError error;
    // The lookup also re-checks the files on disk, so calling this can change what list_names()
    // returns afterwards.
    BusActivationEntry *entry = bus_activation_find_entry(activation_, name.c_str(), &error);
    if (error_name != nullptr)
      *error_name = error.name();
    return entry != nullptr ? entry->exec : "";
  }

  // --- The routing stand-in for connections of started services ---------

  static bool add_route(KestConnection *connection) {
    // The fixture is passed as the filter's data, so the filter itself doesn't depend on the
    // static pointer.
    return kest_connection_add_filter(connection, route_filter, current_, nullptr);
  }
  static void remove_route(KestConnection *connection) {
    // Must name the same function and data as when the filter was added, since that pair
    // identifies it.
    kest_connection_remove_filter(connection, route_filter, current_);
  }

  static KestHandlerResult route_filter(KestConnection *connection, KestMessage *message, void *data) {
    return static_cast<ActivationTest *>(data)->route(connection, message);
  }

  KestHandlerResult route(KestConnection *connection, KestMessage *message) {
    if (kest_message_is_signal(message, BUS_SYSTEMD_ACTIVATOR_INTERFACE, "ActivationFailure")) {
      // The sender is stamped from the connection, not taken from the message, so the manager can
      // tell a real systemd from another peer. A connection that hasn't said Hello has no name,
      // and its message is passed on as it came.
      const char *name = bus_connection_get_name(connection);
      if (name != nullptr)
        kest_message_set_sender(message, name);
      kest_activation_systemd_failure(activation_, message);
      return KEST_HANDLER_RESULT_HANDLED;
    }
    if (kest_message_is_method_call(message, "org.ostrel.Kest", "Hello")) {
      // The name is assigned first and the reply sent after it, so by the time the service reads
      // its name the daemon already knows it.
      std::string name = ":1." + std::to_string(next_unique_++);
      ScopedError error;
      EXPECT_TRUE(bus_connection_complete(connection, name.c_str(), &error));
      KestMessage *reply = kest_message_new_method_return(message);
      const char *n = name.c_str();
      kest_message_append_args(reply, KEST_TYPE_STRING, &n, KEST_TYPE_INVALID);
      BusTransaction *transaction = bus_transaction_new(context_);
      EXPECT_TRUE(bus_transaction_send_from_driver(transaction, connection, reply));
      bus_transaction_execute_and_free(transaction);
      kest_message_unref(reply);
      return KEST_HANDLER_RESULT_HANDLED;
    }
    if (kest_message_is_method_call(message, "org.ostrel.Kest", "RequestName")) {
      const char *name = nullptr;
      uint32_t flags = 0;
      EXPECT_TRUE(kest_message_get_args(message, nullptr, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags,
                                        KEST_TYPE_INVALID));
      // As the driver does: the registry's effects and the reply in one
      // transaction.
      BusTransaction *transaction = bus_transaction_new(context_);
      ScopedError error;
      unsigned int result = 0;
      EXPECT_TRUE(bus_registry_acquire_service(registry_, connection, name, flags, &result, transaction, &error))
          << error.message();
      KestMessage *reply = kest_message_new_method_return(message);
      uint32_t code = result;
      // Reports the registry's own result code, so the service learns whether it became the owner.
      // The held calls released by the name change travel in the same transaction as this reply.
      kest_message_append_args(reply, KEST_TYPE_UINT32, &code, KEST_TYPE_INVALID);
      EXPECT_TRUE(bus_transaction_send_from_driver(transaction, connection, reply));
      bus_transaction_execute_and_free(transaction);
      kest_message_unref(reply);
      return KEST_HANDLER_RESULT_HANDLED;
    }
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // Listens where started services connect back to.
  std::string listen_for_services() {
    ScopedError error;
    // The socket lies in the test's temporary directory, so tests running side by side don't meet
    // at one path.
    std::string address = "unix:path=" + dir_.path() + "/bus";
    server_ = kest_server_listen(address.c_str(), &error);
    EXPECT_NE(server_, nullptr) << error.message();
    if (server_ == nullptr)
      return address;
    // Accepted connections are set up like those of the peers, but stay without a name until their
    // Hello comes through route().
    kest_server_set_new_connection_function(
        server_,
        [](KestServer *, KestConnection *connection, void *data) {
          auto *self = static_cast<ActivationTest *>(data);
          EXPECT_TRUE(bus_connections_setup_connection(self->context_->connections, connection));
        },
        this, nullptr);
    // Ties the server's socket to the daemon's loop. Without these watches pump() would not notice
    // that a service is connecting. The lambdas capture nothing, so they can be passed as C
    // callbacks with the loop as data.
    kest_server_set_watch_functions(
        server_,
        [](KestWatch *w, void *d) -> kest_bool_t { return _kest_loop_add_watch(static_cast<KestLoop *>(d), w); },
        [](KestWatch *w, void *d) { _kest_loop_remove_watch(static_cast<KestLoop *>(d), w); },
        [](KestWatch *w, void *d) { _kest_loop_toggle_watch(static_cast<KestLoop *>(d), w); }, context_->loop,
        nullptr);
    // The loop is given no toggle function for timeouts, hence the null.
    kest_server_set_timeout_functions(
        server_,
        [](KestTimeout *t, void *d) -> kest_bool_t { return _kest_loop_add_timeout(static_cast<KestLoop *>(d), t); },
        [](KestTimeout *t, void *d) { _kest_loop_remove_timeout(static_cast<KestLoop *>(d), t); }, nullptr,
        context_->loop, nullptr);
    return address;
  }

  static ActivationTest *current_;

  // Owns the directory that holds the service files, the record file and the socket.
  TempDir dir_;
  std::string services_;
  std::string more_services_;
  // File to which the test services append their arguments, environment and calls. A missing or
  // empty file means that nothing was started.
  std::string record_;
  BusLimits limits_ = {};
  BusContext *context_ = nullptr;
  BusActivation *activation_ = nullptr;
  // Set by the tests that run the daemon's routing.
  bool through_the_bus_ = false;
  BusRegistry *registry_ = nullptr;
  KestServer *server_ = nullptr;
  std::vector<std::unique_ptr<Peer>> peers_;
  // Starts at 10 and counts on for the whole test, across table rows too, so a unique name isn't
  // handed out twice.
  int next_unique_ = 10;
  uint32_t next_serial_ = 1;
};

ActivationTest *ActivationTest::current_ = nullptr;

// --- The service-file cache ------------------------------------------------

TEST_F(ActivationTest, LoadingKeepsGoodFilesAndSkipsTheRest) {
  write_service("a.service", "org.example.A", "/bin/a");
  // Three ways to be unusable: a group header that isn't closed, a missing command and a missing
  // name. None of them may stop the loading of the good files beside them.
  write_file(services_ + "/broken.service", "[KEST Service\nName=org.example.Broken\n");
  write_file(services_ + "/no-exec.service", "[KEST Service]\nName=org.example.NoExec\n");
  write_file(services_ + "/no-name.service", "[KEST Service]\nExec=/bin/x\n");
  // The content is fine but the file name doesn't end in ".service", so org.example.C must not
  // appear in the list.
  write_service("c.notservice", "org.example.C", "/bin/c");
  // The first directory read wins a name that two files provide.
  write_service("a-again.service", "org.example.A", "/bin/a-second", "", more_services_);
  write_service("b.service", "org.example.B", "/bin/b", "", more_services_);
  // A directory listed twice is read once.
  ASSERT_TRUE(start_manager({services_, dir_.path() + "/does-not-exist", more_services_, services_}));

  // Exactly two names from seven files. Had the second reading of a directory or the second file
  // for A counted, the list or the command of A would differ.
  EXPECT_EQ(list_names(), (std::vector<std::string>{"org.example.A", "org.example.B"}));
  EXPECT_EQ(find_exec("org.example.A"), "/bin/a");
  EXPECT_EQ(find_exec("org.example.B"), "/bin/b");
  std::string error_name;
  // A file without a command leaves no trace: asking for its name gives the same error as a name
  // nobody ever mentioned.
  EXPECT_EQ(find_exec("org.example.NoExec", &error_name), "");
  EXPECT_EQ(error_name, KEST_ERROR_SERVICE_UNKNOWN);
}

// Both the filled and the absent case matter, because later decisions depend on null: a launch
// helper needs a user, and a service without a unit is started directly.
TEST_F(ActivationTest, OptionalKeysAreKept) {
  write_service("a.service", "org.example.A", "/bin/a", "User=nobody\nSystemdService=a.service\n");
  write_service("b.service", "org.example.B", "/bin/b");
  ASSERT_TRUE(start_manager());
  ScopedError error;
  BusActivationEntry *a = bus_activation_find_entry(activation_, "org.example.A", &error);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->user, "nobody");
  EXPECT_STREQ(a->systemd_service, "a.service");
  BusActivationEntry *b = bus_activation_find_entry(activation_, "org.example.B", &error);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->user, nullptr);
  EXPECT_EQ(b->systemd_service, nullptr);
}

// The text is compared in full since it reaches the requester as the error reply.
TEST_F(ActivationTest, UnknownNameIsServiceUnknown) {
  ASSERT_TRUE(start_manager());
  ScopedError error;
  EXPECT_EQ(bus_activation_find_entry(activation_, "org.example.Nobody", &error), nullptr);
  EXPECT_EQ(error.name(), KEST_ERROR_SERVICE_UNKNOWN);
  EXPECT_EQ(error.message(), "The name org.example.Nobody was not provided by any .service files");
}

// How the cache follows files that change after it was built.
TEST_F(ActivationTest, CacheFollowsChangedFiles) {
  // One change to the directory and what the cache must say afterwards. names_after is read after
  // the lookup, so it includes whatever the lookup itself updated.
  struct Case {
    const char *what;
    std::function<void(ActivationTest *)> change;
    const char *lookup;          // the name asked for afterwards
    const char *expected_exec;   // "" when the lookup fails
    std::vector<std::string> names_after;
  };
  // Each row starts from two files, A in a.service and B in b.service. The changes differ in
  // whether the file vanishes, keeps its name, takes a new one or becomes unusable, and whether
  // its modification time tells of the edit.
  const Case cases[] = {
      {"a deleted file is gone and the directories are not read again",
       [](ActivationTest *t) {
         unlink((t->services_ + "/a.service").c_str());
         t->write_service("a2.service", "org.example.A", "/bin/a2");
       },
       "org.example.A", "", {"org.example.B"}},
      {"a new file is found on the first request for its name",
       [](ActivationTest *t) { t->write_service("n.service", "org.example.New", "/bin/new"); }, "org.example.New",
       "/bin/new", {"org.example.A", "org.example.B", "org.example.New"}},
      {"an edited command is read again",
       [](ActivationTest *t) {
         t->write_service("a.service", "org.example.A", "/bin/a-edited");
         t->touch_later(t->services_ + "/a.service");
       },
       "org.example.A", "/bin/a-edited", {"org.example.A", "org.example.B"}},
      {"a file edited to a new name serves a request for the old name",
       [](ActivationTest *t) {
         t->write_service("a.service", "org.example.Renamed", "/bin/renamed");
         t->touch_later(t->services_ + "/a.service");
       },
       "org.example.A", "/bin/renamed", {"org.example.B", "org.example.Renamed"}},
      {"a file edited into garbage keeps its old entry",
       [](ActivationTest *t) {
         t->write_file(t->services_ + "/a.service", "[KEST Service]\nName=org.example.A\n");
         t->touch_later(t->services_ + "/a.service");
       },
       "org.example.A", "/bin/a", {"org.example.A", "org.example.B"}},
      {"a file edited to a name another file provides drops out, serving this request as it was",
       [](ActivationTest *t) {
         t->write_service("a.service", "org.example.B", "/bin/a-as-b");
         t->touch_later(t->services_ + "/a.service");
       },
       "org.example.A", "/bin/a", {"org.example.B"}},
      {"an unchanged modification time is not read again",
       [](ActivationTest *t) {
         struct stat st;
         stat((t->services_ + "/a.service").c_str(), &st);
         t->write_service("a.service", "org.example.A", "/bin/a-unseen");
         struct timespec times[2] = {st.st_mtim, st.st_mtim};
         utimensat(AT_FDCWD, (t->services_ + "/a.service").c_str(), times, 0);
       },
       "org.example.A", "/bin/a", {"org.example.A", "org.example.B"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Builds the directory afresh for each row, so that files added or renamed by the previous row
    // can't influence this one.
    std::filesystem::remove_all(services_);
    mkdir(services_.c_str(), 0700);
    write_service("a.service", "org.example.A", "/bin/a");
    write_service("b.service", "org.example.B", "/bin/b");
    ASSERT_TRUE(start_manager());
    // The change comes after the manager has read the directory, so only a re-check during the
    // lookup can notice it.
    c.change(this);
    std::string error_name;
    EXPECT_EQ(find_exec(c.lookup, &error_name), c.expected_exec);
    if (std::string(c.expected_exec).empty()) {
      EXPECT_EQ(error_name, KEST_ERROR_SERVICE_UNKNOWN);
    }
    // B is asked for in every row, to show that a change to one file doesn't disturb the entry of
    // another.
    EXPECT_EQ(find_exec("org.example.B"), "/bin/b");
    EXPECT_EQ(list_names(), c.names_after);
    // The pointer is cleared as well, so that TearDown doesn't release the manager again if a
    // later row stops early.
    bus_activation_unref(activation_);
    activation_ = nullptr;
  }
}

// The service of a pending activation disappears from the new configuration. The waiting request
// must survive that, since its process is already on the way.
TEST_F(ActivationTest, ReloadReplacesTheCacheAndKeepsPendingActivations) {
  write_service("a.service", "org.example.A", helper_path("kest-test-service-exit-zero") + " 20000");
  write_service("b.service", "org.example.B", "/bin/b", "", more_services_);
  ASSERT_TRUE(start_manager());
  Peer *p = add_peer();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(request(p, false, "org.example.A"), "");

  KestList *list = nullptr;
  // The new list names just the second directory, so A is expected to leave the cache and B to
  // enter it.
  _kest_list_append(&list, const_cast<char *>(more_services_.c_str()));
  KestString addr;
  _kest_string_init_const(&addr, "unix:path=/tmp/other-bus");
  ScopedError error;
  ASSERT_TRUE(bus_activation_reload(activation_, &addr, &list, &error));
  _kest_list_clear(&list);

  EXPECT_EQ(list_names(), std::vector<std::string>{"org.example.B"});
  EXPECT_STREQ(activation_->server_address, "unix:path=/tmp/other-bus");
  // The cache and the pending activations are separate tables: A is gone from the first and still
  // in the second, with its one request counted.
  EXPECT_NE(pending("org.example.A"), nullptr);
  EXPECT_EQ(activation_->n_pending_activations, 1);
}

// Loading is repeated with allocations failing. Each run must either build a complete manager or
// return null with the out-of-memory error, and nothing in between.
TEST_F(ActivationTest, LoadingDirectoriesSurvivesAllocationFailures) {
  write_service("a.service", "org.example.A", "/bin/a", "User=nobody\n");
  write_service("b.service", "org.example.B", "/bin/b", "SystemdService=b.service\n");
  write_file(services_ + "/broken.service", "[KEST Service]\nName=org.example.Broken\n");
  write_service("c.service", "org.example.C", "/bin/c", "", more_services_);
  std::string dirs[] = {services_, more_services_};
  KestList *list = nullptr;
  for (const std::string &d : dirs)
    _kest_list_append(&list, const_cast<char *>(d.c_str()));
  KestString addr;
  _kest_string_init_const(&addr, "unix:path=/tmp/test-bus");
  // Shared by the lambdas below: run fills it in, and cleanup checks and releases it.
  BusActivation *made = nullptr;
  std::string last_error;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    ScopedError error;
    made = bus_activation_new(context_, &addr, &list, &error);
    if (made == nullptr)
      last_error = error.name();
    // A returned manager counts as success even if an allocation failed on the way; the cleanup
    // then proves that it is complete.
    return made != nullptr;
  };
  sweep.check_unchanged = [&] { EXPECT_EQ(last_error, KEST_ERROR_NO_MEMORY); };
  // A table that cannot grow keeps working at its size.
  sweep.failure_may_be_absorbed = true;
  sweep.cleanup = [&] {
    if (made != nullptr) {
      char **names = nullptr;
      int n = 0;
      // Failures are switched off before the result is examined, otherwise the check itself could
      // run out of memory.
      _kest_fault_disarm();
      EXPECT_TRUE(bus_activation_list_services(made, &names, &n));
      // A, B and C, but not the file without a command. A smaller number would mean that a failed
      // allocation had silently lost a service.
      EXPECT_EQ(n, 3);
      kest_free_string_array(names);
      bus_activation_unref(made);
      made = nullptr;
    }
  };
  // Demands a positive result, so a sweep that exercised nothing fails the test.
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  _kest_list_clear(&list);
}

// --- Starting directly -------------------------------------------------------

TEST_F(ActivationTest, ExplicitRequestIsAnsweredWhenTheNameAppears) {
  write_service("a.service", "org.example.A",
                helper_path("kest-test-service-exit-zero") + " 20000 'two words' \"double quoted\"\\s  spaced");
  // The command line tests splitting too. Quotes of either kind keep words together and vanish,
  // the \s of the file acts as a blank, and a run of blanks adds no empty argument.
  ASSERT_TRUE(start_manager());
  Peer *p = add_peer();
  Peer *service = add_peer();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(request(p, false, "org.example.A"), "");
  // Waits for the program's own record and not for an answer, since the request stays open while
  // the name is missing.
  ASSERT_TRUE(pump([&] { return read_service_runs(record_).size() == 1; }));
  std::vector<ServiceRun> runs = read_service_runs(record_);
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{helper_path("kest-test-service-exit-zero"), "20000", "two words", "double quoted",
                                      "spaced"}));
  // A running process isn't success yet. The answer must wait until the name has an owner.
  EXPECT_TRUE(p->received.empty());

  // The name goes to another peer and not to the started program, which shows that activation
  // follows the name and doesn't care which connection takes it.
  name_taken("org.example.A", service->daemon_side());
  ASSERT_TRUE(wait_for_answers({p}));
  Answer a = describe(p->received[0]);
  EXPECT_EQ(a.error_name, "");
  EXPECT_EQ(a.code, BUS_START_REPLY_SUCCESS);
  // The reply must belong to the request that was made: it was the first message of this test, so
  // it had serial 1.
  EXPECT_EQ(kest_message_get_reply_serial(p->received[0]), 1u);
  EXPECT_EQ(pending("org.example.A"), nullptr);
  EXPECT_EQ(activation_->n_pending_activations, 0);
}

// The owner took the name without being activated. The request must see that and answer directly,
// with nothing pending and no process started.
TEST_F(ActivationTest, NameWithAnOwnerAnswersAlreadyRunning) {
  write_service("a.service", "org.example.A", helper_path("kest-test-service-exit-zero"));
  ASSERT_TRUE(start_manager());
  Peer *p = add_peer();
  Peer *owner = add_peer();
  name_taken("org.example.A", owner->daemon_side());
  ASSERT_EQ(request(p, false, "org.example.A"), "");
  ASSERT_TRUE(wait_for_answers({p}));
  EXPECT_EQ(describe(p->received[0]).code, BUS_START_REPLY_ALREADY_RUNNING);
  EXPECT_EQ(pending("org.example.A"), nullptr);
  // Leaves time for a wrongly started program to write its record before the record is found
  // empty.
  settle(100);
  EXPECT_TRUE(read_service_runs(record_).empty());
}

// Two explicit requests and one held call for the same name. They join one pending activation and
// need a single process, yet each is served in its own way when the name appears.
TEST_F(ActivationTest, RequestsForOneNameShareOneProcess) {
  write_service("a.service", "org.example.A", helper_path("kest-test-service-exit-zero") + " 20000");
  ASSERT_TRUE(start_manager());
  Peer *first = add_peer();
  Peer *second = add_peer();
  Peer *held = add_peer();
  Peer *service = add_peer();
  ASSERT_EQ(request(first, false, "org.example.A"), "");
  ASSERT_EQ(request(second, false, "org.example.A"), "");
  ASSERT_EQ(request(held, true, "org.example.A"), "");
  // The manager counts requests, so three requests for one name count three, while the table has
  // one entry with three members.
  EXPECT_EQ(activation_->n_pending_activations, 3);
  ASSERT_NE(pending("org.example.A"), nullptr);
  EXPECT_EQ(pending("org.example.A")->n_entries, 3);
  ASSERT_TRUE(pump([&] { return read_service_runs(record_).size() == 1; }));

  name_taken("org.example.A", service->daemon_side());
  // The service peer is waited for as well, because the held call is delivered to the new owner
  // and not answered by the daemon.
  ASSERT_TRUE(wait_for_answers({first, second, service}));
  settle(100);
  EXPECT_EQ(describe(first->received[0]).code, BUS_START_REPLY_SUCCESS);
  EXPECT_EQ(describe(second->received[0]).code, BUS_START_REPLY_SUCCESS);
  // The held call reaches the new owner, still from its sender.
  ASSERT_EQ(service->received.size(), 1u);
  EXPECT_STREQ(kest_message_get_member(service->received[0]), "Frob");
  // The owner must see who really called, so that its reply goes back to that peer and not to the
  // daemon.
  EXPECT_EQ(kest_message_get_sender(service->received[0]), held->unique_name);
  // The held caller gets nothing from the daemon on success; a reply would be up to the service.
  EXPECT_TRUE(held->received.empty());
  EXPECT_EQ(read_service_runs(record_).size(), 1u);
  EXPECT_EQ(activation_->n_pending_activations, 0);
}

// Taking a name ends its activation inside the transaction. This test cancels that transaction and
// expects the activation to come back complete, ready for the next attempt.
TEST_F(ActivationTest, CancelledNameChangeKeepsTheRequestsWaiting) {
  write_service("a.service", "org.example.A", helper_path("kest-test-service-exit-zero") + " 20000");
  ASSERT_TRUE(start_manager());
  Peer *starter = add_peer();
  Peer *held = add_peer();
  Peer *service = add_peer();
  ASSERT_EQ(request(starter, false, "org.example.A"), "");
  ASSERT_EQ(request(held, true, "org.example.A"), "");
  ASSERT_TRUE(pump([&] { return read_service_runs(record_).size() == 1; }));

  // The name is taken in a transaction that is then cancelled: nothing is
  // sent and the activation waits on with both requests.
  BusTransaction *transaction = bus_transaction_new(context_);
  ScopedError error;
  unsigned int result = 0;
  ASSERT_TRUE(bus_registry_acquire_service(registry_, service->daemon_side(), "org.example.A", 0, &result,
                                           transaction, &error));
  // The entry leaves the table as soon as the name is acquired, before the transaction is
  // executed, so cancelling really has something to restore.
  EXPECT_EQ(pending("org.example.A"), nullptr);
  bus_transaction_cancel_and_free(transaction);
  ASSERT_NE(pending("org.example.A"), nullptr);
  EXPECT_EQ(pending("org.example.A")->n_entries, 2);
  EXPECT_EQ(activation_->n_pending_activations, 2);
  settle(100);
  EXPECT_TRUE(starter->received.empty());
  // Neither the success reply nor the held call may slip out of a cancelled transaction.
  EXPECT_TRUE(service->received.empty());

  // The second attempt is executed. Both requests are served, which shows that the restored
  // entries still hold their messages.
  name_taken("org.example.A", service->daemon_side());
  ASSERT_TRUE(wait_for_answers({starter, service}));
  EXPECT_EQ(describe(starter->received[0]).code, BUS_START_REPLY_SUCCESS);
  EXPECT_STREQ(kest_message_get_member(service->received[0]), "Frob");
  EXPECT_EQ(activation_->n_pending_activations, 0);
}

// Repeats the cancelled name change with allocations failing, so the restoring is tested from many
// half-finished states.
TEST_F(ActivationTest, NameChangeSurvivesAllocationFailures) {
  write_service("a.service", "org.example.A", helper_path("kest-test-service-exit-zero") + " 20000");
  ASSERT_TRUE(start_manager());
  Peer *starter = add_peer();
  Peer *held = add_peer();
  Peer *service = add_peer();
  Peer *warm_up = add_peer();
  // Taking and giving back another name first: the registry's pools keep
  // what they once held.
  name_taken("org.example.Other", warm_up->daemon_side());
  name_released("org.example.Other", warm_up->daemon_side());
  ASSERT_EQ(request(starter, false, "org.example.A"), "");
  ASSERT_EQ(request(held, true, "org.example.A"), "");
  ASSERT_TRUE(pump([&] { return read_service_runs(record_).size() == 1; }));

  // The message cache registers its clean-up on first use; let it.
  kest_message_unref(kest_message_new(KEST_MESSAGE_TYPE_SIGNAL));
  _kest_message_cache_flush();
  // Declared outside run so that its value survives the call, and set back to null once the
  // transaction has been freed.
  BusTransaction *transaction = nullptr;
  std::string last_error;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    transaction = bus_transaction_new(context_);
    // Even creating the transaction may fail. Then nothing has happened, and run reports the same
    // error as the later steps would.
    if (transaction == nullptr) {
      last_error = KEST_ERROR_NO_MEMORY;
      return false;
    }
    ScopedError error;
    unsigned int result = 0;
    // The failing call may have changed the registry, the pending table and the transaction in
    // part. Cancelling must lead back to the start from each of these states.
    bool ok = bus_registry_acquire_service(registry_, service->daemon_side(), "org.example.A", 0, &result,
                                           transaction, &error);
    last_error = error.name();
    // Cancelled whatever happened, so every run starts from the same
    // state; the name is taken for real afterwards.
    bus_transaction_cancel_and_free(transaction);
    transaction = nullptr;
    return ok;
  };
  sweep.check_unchanged = [&] {
    EXPECT_EQ(last_error, KEST_ERROR_NO_MEMORY);
  };
  sweep.cleanup = [&] {
    // Messages that could not be finished wait in the message cache.
    _kest_message_cache_flush();
    // Checked after successful runs too, since they are cancelled as well: the activation still
    // has its two requests and the name has no owner.
    ASSERT_NE(pending("org.example.A"), nullptr);
    EXPECT_EQ(pending("org.example.A")->n_entries, 2);
    EXPECT_EQ(bus_registry_lookup(registry_, "org.example.A"), nullptr);
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  settle(50);
  EXPECT_TRUE(starter->received.empty());
  EXPECT_TRUE(service->received.empty());
  // After all the simulated attempts, one real name change must give exactly one reply, so no run
  // may have queued a message that survived its cancellation.
  name_taken("org.example.A", service->daemon_side());
  ASSERT_TRUE(wait_for_answers({starter, service}));
  EXPECT_EQ(starter->received.size(), 1u);
  EXPECT_EQ(describe(starter->received[0]).code, BUS_START_REPLY_SUCCESS);
  EXPECT_EQ(activation_->n_pending_activations, 0);
}

// How a started program that fails ends its activation, for every request.
TEST_F(ActivationTest, FailedProgramAnswersEveryRequestWithTheSameError) {
  // One way for a program to fail, with the exact error name and text that the requesters must
  // receive.
  struct Case {
    const char *what;
    std::string exec;
    int timeout_ms;
    const char *error_name;
    std::string text;
  };
  const std::string crash = helper_path("kest-test-service-crash");
  const std::string exit3 = helper_path("kest-test-exit") + " exit 3";
  const std::string missing = dir_.path() + "/no-such-program";
  // The last row differs in kind: leaving with status 0 isn't a failure by itself, because a
  // program may hand over to another process. The activation waits for the name until its limit of
  // 300 ms is over.
  const Case cases[] = {
      {"a crash", crash, 10000, KEST_ERROR_SPAWN_CHILD_SIGNALED, "Process " + crash + " received signal 11"},
      {"a non-zero exit", exit3, 10000, KEST_ERROR_SPAWN_CHILD_EXITED,
       "Process " + helper_path("kest-test-exit") + " exited with status 3"},
      {"a program that cannot be run", missing, 10000, KEST_ERROR_SPAWN_EXEC_FAILED,
       "Failed to execute program " + missing + ": No such file or directory"},
      {"an exit with status 0 without the name waits for the time limit",
       helper_path("kest-test-service-exit-zero"), 300, KEST_ERROR_TIMED_OUT, "Activation of org.example.A timed out"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the requests are made. The rows that fail quickly keep 10 seconds, so a missed
    // failure can't pass as a timeout within the 5 seconds waited for answers.
    context_->limits.activation_timeout = c.timeout_ms;
    write_service("a.service", "org.example.A", c.exec);
    ASSERT_TRUE(start_manager());
    Peer *a = add_peer();
    Peer *b = add_peer();
    Peer *held = add_peer();
    ASSERT_EQ(request(a, false, "org.example.A"), "");
    ASSERT_EQ(request(b, false, "org.example.A"), "");
    ASSERT_EQ(request(held, true, "org.example.A"), "");
    ASSERT_TRUE(wait_for_answers({a, b, held}));
    // The held call gets the same error as the explicit requests, since its caller would otherwise
    // wait for a reply that can't come.
    for (Peer *p : {a, b, held}) {
      Answer ans = describe(p->received[0]);
      EXPECT_EQ(ans.error_name, c.error_name);
      EXPECT_EQ(ans.text, c.text);
    }
    // The entry is gone along with the answers, so a later request for the name would start the
    // program anew.
    EXPECT_EQ(pending("org.example.A"), nullptr);
    EXPECT_EQ(activation_->n_pending_activations, 0);
    // Nothing answers them a second time.
    settle(c.timeout_ms == 300 ? 400 : 100);
    for (Peer *p : {a, b, held})
      EXPECT_EQ(p->received.size(), 1u);
    // The peers go before the manager, and leftover processes are ended last, so the next row
    // starts without connections, pending requests or children.
    peers_.clear();
    bus_activation_unref(activation_);
    activation_ = nullptr;
    end_children();
  }
}

// Two names share one command line. When a process of that command fails, the activations of both
// may end together, and each requester must still get exactly one answer.
TEST_F(ActivationTest, FailureEndsOtherActivationsOfTheSameCommand) {
  std::string crash = helper_path("kest-test-service-crash");
  write_service("a.service", "org.example.A", crash);
  write_service("b.service", "org.example.B", crash);
  write_service("c.service", "org.example.C", helper_path("kest-test-service-exit-zero") + " 20000");
  ASSERT_TRUE(start_manager());
  Peer *a = add_peer();
  Peer *b = add_peer();
  Peer *c = add_peer();
  ASSERT_EQ(request(a, false, "org.example.A"), "");
  ASSERT_EQ(request(b, false, "org.example.B"), "");
  ASSERT_EQ(request(c, false, "org.example.C"), "");
  ASSERT_TRUE(wait_for_answers({a, b}));
  // Enough time for the failure of the second process to be noticed too. It must not answer
  // anybody again.
  settle(300);
  EXPECT_EQ(a->received.size(), 1u);
  EXPECT_EQ(b->received.size(), 1u);
  EXPECT_EQ(describe(a->received[0]).error_name, KEST_ERROR_SPAWN_CHILD_SIGNALED);
  EXPECT_EQ(describe(b->received[0]).error_name, KEST_ERROR_SPAWN_CHILD_SIGNALED);
  // C has a different command that keeps running, so it must be left waiting.
  EXPECT_TRUE(c->received.empty());
  EXPECT_NE(pending("org.example.C"), nullptr);
  EXPECT_EQ(activation_->n_pending_activations, 1);
}

TEST_F(ActivationTest, CommandThatCannotBeSplitFailsAtOnce) {
  // The closing quote is missing, so the failure comes before any process exists. The short time
  // limit below is there to show that no timer was left behind.
  write_service("a.service", "org.example.A", helper_path("kest-test-service-exit-zero") + " 'unclosed");
  context_->limits.activation_timeout = 200;
  ASSERT_TRUE(start_manager());
  Peer *p = add_peer();
  std::string text;
  // The error comes back from the request itself and isn't delivered later, unlike the failures of
  // a started program.
  EXPECT_EQ(request(p, false, "org.example.A", &text), KEST_ERROR_INVALID_ARGS);
  EXPECT_EQ(text, "Unclosed quotes in command line");
  EXPECT_EQ(pending("org.example.A"), nullptr);
  EXPECT_EQ(activation_->n_pending_activations, 0);
  // The error reply is the only answer: no time limit fires later.
  settle(400);
  ASSERT_EQ(p->received.size(), 1u);
  EXPECT_EQ(describe(p->received[0]).error_name, KEST_ERROR_INVALID_ARGS);
}

TEST_F(ActivationTest, PendingLimitCountsRequestsNotNames) {
  write_service("a.service", "org.example.A", helper_path("kest-test-service-exit-zero") + " 20000");
  write_service("b.service", "org.example.B", helper_path("kest-test-service-exit-zero") + " 20000");
  // The limit of 2 is used up by two requests for the same name.
  context_->limits.max_pending_activations = 2;
  ASSERT_TRUE(start_manager());
  Peer *p = add_peer();
  ASSERT_EQ(request(p, false, "org.example.A"), "");
  // Held calls count against the limit just like explicit requests.
  ASSERT_EQ(request(p, true, "org.example.A"), "");
  // A tests joining an existing activation and B tests starting a new one. Both are refused at the
  // limit, and B must leave no entry behind.
  for (const char *name : {"org.example.A", "org.example.B"}) {
    std::string text;
    EXPECT_EQ(request(p, false, name, &text), KEST_ERROR_LIMITS_EXCEEDED);
    EXPECT_EQ(text, std::string("The maximum number of pending activations has been reached, activation of ") +
                        name + " failed");
  }
  EXPECT_EQ(activation_->n_pending_activations, 2);
  EXPECT_EQ(pending("org.example.B"), nullptr);
}

// A service that misses its time limit must not live on unseen: the requester gets the timeout and
// the process is killed.
TEST_F(ActivationTest, TimeLimitEndsTheStartedProcess) {
  write_service("a.service", "org.example.A", helper_path("kest-test-service-exit-zero") + " 20000");
  context_->limits.activation_timeout = 300;
  ASSERT_TRUE(start_manager());
  Peer *p = add_peer();
  ASSERT_EQ(request(p, false, "org.example.A"), "");
  ASSERT_TRUE(pump([&] { return read_service_runs(record_).size() == 1; }));
  // The pid comes from the program's own record, because the manager's direct child is the
  // babysitter and not the service.
  long service_pid = read_service_runs(record_)[0].pid;
  ASSERT_TRUE(wait_for_answers({p}));
  EXPECT_EQ(describe(p->received[0]).error_name, KEST_ERROR_TIMED_OUT);
  // The killed service is reparented here once its babysitter is gone.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  bool ended = false;
  while (!ended && Clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(static_cast<pid_t>(service_pid), &status, WNOHANG);
    // Either the service has become a child of this process and waitpid shows that SIGKILL ended
    // it, or it can't be waited for here and kill with signal 0 shows that no such process exists.
    // A zombie still waiting for another parent meets neither condition, so the loop goes on.
    ended = (r == service_pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
            (r < 0 && kill(service_pid, 0) != 0);
    if (!ended)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
}

// Covers both roles a cancelled request can have: one that joined a running activation and one
// that created it.
TEST_F(ActivationTest, CancelledRequestUndoesOnlyWhatItDid) {
  write_service("a.service", "org.example.A", helper_path("kest-test-service-exit-zero") + " 20000");
  ASSERT_TRUE(start_manager());
  Peer *first = add_peer();
  Peer *joiner = add_peer();

  // A joining request whose transaction is cancelled leaves the others
  // waiting.
  ASSERT_EQ(request(first, false, "org.example.A"), "");
  KestMessage *m = make_request(joiner, false, "org.example.A");
  // The transaction is handled directly and not through request(), which would execute it on
  // success.
  BusTransaction *transaction = bus_transaction_new(context_);
  ScopedError error;
  ASSERT_TRUE(bus_activation_activate_service(activation_, joiner->daemon_side(), transaction, false, m,
                                              "org.example.A", &error));
  EXPECT_EQ(activation_->n_pending_activations, 2);
  bus_transaction_cancel_and_free(transaction);
  kest_message_unref(m);
  // Just the joiner's entry is taken away. The first request, the table entry and the process
  // stay.
  EXPECT_EQ(activation_->n_pending_activations, 1);
  ASSERT_NE(pending("org.example.A"), nullptr);
  EXPECT_EQ(pending("org.example.A")->n_entries, 1);
  Peer *service = add_peer();
  name_taken("org.example.A", service->daemon_side());
  ASSERT_TRUE(wait_for_answers({first}));
  settle(100);
  EXPECT_EQ(describe(first->received[0]).code, BUS_START_REPLY_SUCCESS);
  EXPECT_TRUE(joiner->received.empty());
  // The first part left a running service and an owned name. Both have to go, or the next request
  // would be answered as already running and leftover children would spoil the final check.
  end_children();
  name_released("org.example.A", service->daemon_side());

  // The request that started the process takes it all away.
  std::filesystem::remove(record_);
  m = make_request(first, false, "org.example.A");
  transaction = bus_transaction_new(context_);
  ASSERT_TRUE(bus_activation_activate_service(activation_, first->daemon_side(), transaction, false, m,
                                              "org.example.A", &error));
  ASSERT_NE(pending("org.example.A"), nullptr);
  // This request created the activation, so cancelling it removes the table entry and ends the
  // process as well.
  bus_transaction_cancel_and_free(transaction);
  kest_message_unref(m);
  EXPECT_EQ(pending("org.example.A"), nullptr);
  EXPECT_EQ(activation_->n_pending_activations, 0);
  // Waits up to five seconds, because the killed processes need a moment to end and be reaped.
  EXPECT_TRUE(reap_children(5000).empty());
}

// One of two requesters disconnects while the program is still failing. Its entry must not keep
// the other from getting its answer.
TEST_F(ActivationTest, RequesterThatLeftIsNotAnswered) {
  write_service("a.service", "org.example.A", helper_path("kest-test-service-crash"));
  ASSERT_TRUE(start_manager());
  Peer *gone = add_peer();
  Peer *stays = add_peer();
  ASSERT_EQ(request(gone, false, "org.example.A"), "");
  ASSERT_EQ(request(stays, true, "org.example.A"), "");
  // Closes the daemon's end, so the manager meets a connection that is no longer usable when it
  // sends the failure.
  kest_connection_close(gone->pair.server);
  ASSERT_TRUE(wait_for_answers({stays}));
  EXPECT_EQ(describe(stays->received[0]).error_name, KEST_ERROR_SPAWN_CHILD_SIGNALED);
  EXPECT_EQ(pending("org.example.A"), nullptr);
}

// --- The environment -----------------------------------------------------------

TEST_F(ActivationTest, ServicesGetTheEnvironmentAndTheBusVariables) {
  // A configured bus type and which of the bus variables a started service must or must not see
  // with it.
  struct Case {
    const char *type;  // null: no bus type configured
    std::map<std::string, bool> present;
  };
  // The type decides which address variable is set: the session one, the system one, or neither
  // for any other type. Without a type the type variable is missing as well.
  const Case cases[] = {
      {"session",
       {{"KEST_STARTER_BUS_TYPE", true}, {"KEST_SESSION_BUS_ADDRESS", true}, {"KEST_SYSTEM_BUS_ADDRESS", false}}},
      {"system",
       {{"KEST_STARTER_BUS_TYPE", true}, {"KEST_SESSION_BUS_ADDRESS", false}, {"KEST_SYSTEM_BUS_ADDRESS", true}}},
      {"custom",
       {{"KEST_STARTER_BUS_TYPE", true}, {"KEST_SESSION_BUS_ADDRESS", false}, {"KEST_SYSTEM_BUS_ADDRESS", false}}},
      {nullptr,
       {{"KEST_STARTER_BUS_TYPE", false}, {"KEST_SESSION_BUS_ADDRESS", false}, {"KEST_SYSTEM_BUS_ADDRESS", false}}},
  };
  write_service("a.service", "org.example.A", helper_path("kest-test-service-exit-zero") + " 20000");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type != nullptr ? c.type : "(none)");
    kest_free(context_->type);
    // The context's type string is replaced for each row, so the previous one is freed just
    // before.
    context_->type = c.type != nullptr ? strdup(c.type) : nullptr;
    std::filesystem::remove(record_);
    setenv("KEST_TEST_FROM_DAEMON", "copied", 1);
    setenv("KEST_TEST_WITH_EQUALS", "a=b=c", 1);
    // The manager copies the daemon's environment when it is created. Variables set before this
    // line reach the services, and the one set right after it must not.
    ASSERT_TRUE(start_manager({}, "unix:path=/tmp/the-bus"));
    setenv("KEST_TEST_LATE", "too late", 1);
    set_env("KEST_TEST_UPDATED", "first");
    // Setting a key twice must replace the value and not add a second line for the same name.
    set_env("KEST_TEST_UPDATED", "second");
    Peer *p = add_peer();
    ASSERT_EQ(request(p, false, "org.example.A"), "");
    ASSERT_TRUE(pump([&] { return read_service_runs(record_).size() == 1; }));
    std::map<std::string, std::string> env = read_service_runs(record_)[0].env;
    EXPECT_EQ(env["KEST_STARTER_ADDRESS"], "unix:path=/tmp/the-bus");
    EXPECT_EQ(env["KEST_TEST_FROM_DAEMON"], "copied");
    // The value contains "=" itself, so an entry may be split at the first one only.
    EXPECT_EQ(env["KEST_TEST_WITH_EQUALS"], "a=b=c");
    EXPECT_EQ(env.count("KEST_TEST_LATE"), 0u);
    EXPECT_EQ(env["KEST_TEST_UPDATED"], "second");
    for (const auto &[key, present] : c.present) {
      // The count is taken before env[key] is used, because operator[] on a map inserts a missing
      // key.
      EXPECT_EQ(env.count(key), present ? 1u : 0u) << key;
      if (present && key != "KEST_STARTER_BUS_TYPE") {
        EXPECT_EQ(env[key], "unix:path=/tmp/the-bus") << key;
      }
    }
    if (c.type != nullptr) {
      EXPECT_EQ(env["KEST_STARTER_BUS_TYPE"], c.type);
    }
    // setenv changes the test process itself, so the variables are removed before the next row
    // makes its manager.
    unsetenv("KEST_TEST_FROM_DAEMON");
    unsetenv("KEST_TEST_WITH_EQUALS");
    unsetenv("KEST_TEST_LATE");
    peers_.clear();
    bus_activation_unref(activation_);
    activation_ = nullptr;
    end_children();
  }
}

// --- The launch helper -------------------------------------------------------

TEST_F(ActivationTest, LaunchHelperExitStatusesBecomeErrors) {
  // What the helper's exit status must turn into for the requester.
  struct Case {
    int status;
    const char *error_name;
    const char *text;
  };
  // Statuses 1, 3 and 42 have no entry of their own as seen by the requester: they become the
  // general exit error with the number in the text.
  const Case cases[] = {
      {2, KEST_ERROR_NO_MEMORY, "Launcher could not run (out of memory)"},
      {3, KEST_ERROR_SPAWN_CHILD_EXITED, "Launch helper exited with unknown return code 3"},
      {4, KEST_ERROR_SPAWN_SETUP_FAILED, "Failed to setup environment correctly"},
      {5, KEST_ERROR_SPAWN_SERVICE_INVALID, "Bus name is not valid or missing"},
      {6, KEST_ERROR_SPAWN_SERVICE_NOT_FOUND, "Bus name not found in system service directory"},
      {7, KEST_ERROR_SPAWN_PERMISSIONS_INVALID, "The permission of the setuid helper is not correct"},
      {8, KEST_ERROR_SPAWN_FILE_INVALID, "The service file is incorrect or does not have all required attributes"},
      {9, KEST_ERROR_SPAWN_EXEC_FAILED, "Cannot launch daemon, file not found or permissions invalid"},
      {10, KEST_ERROR_INVALID_ARGS, "Invalid arguments to command line"},
      {11, KEST_ERROR_SPAWN_CHILD_SIGNALED, "Launched child was signaled, it probably crashed"},
      {1, KEST_ERROR_SPAWN_CHILD_EXITED, "Launch helper exited with unknown return code 1"},
      {42, KEST_ERROR_SPAWN_CHILD_EXITED, "Launch helper exited with unknown return code 42"},
  };
  std::string launch_helper = helper_path("kest-test-service-launch-helper");
  // With a helper configured, the manager runs it in place of the command, so the path in the
  // service file can be one that doesn't exist.
  context_->servicehelper = strdup(launch_helper.c_str());
  // The helper is run instead of the command of the file.
  write_service("a.service", "org.example.A", "/nonexistent/service", "User=nobody\n");
  ASSERT_TRUE(start_manager());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    std::filesystem::remove(record_);
    set_env("KEST_TEST_HELPER_EXIT", std::to_string(c.status));
    Peer *p = add_peer();
    ASSERT_EQ(request(p, false, "org.example.A"), "");
    ASSERT_TRUE(wait_for_answers({p}));
    Answer a = describe(p->received[0]);
    EXPECT_EQ(a.error_name, c.error_name);
    EXPECT_EQ(a.text, c.text);
    std::vector<ServiceRun> runs = read_service_runs(record_);
    ASSERT_EQ(runs.size(), 1u);
    // The helper gets the bus name and not the command: it has to look up the service file for
    // itself.
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{launch_helper, "org.example.A"}));
    // The entry must be gone before the next row, or its request would join the old activation and
    // no helper would run.
    EXPECT_EQ(pending("org.example.A"), nullptr);
  }
}

// The helper turns an error into a status and the daemon turns it back, each through a table. A
// row changed on one side alone would make the requester see a different error.
TEST_F(ActivationTest, ExitTablesOfBothSidesAgree) {
  for (const BusSpawnExitDescription &row : bus_spawn_exit_descriptions) {
    SCOPED_TRACE(row.exit_status);
    // What the helper reports for an error, the daemon reads back as an
    // error of that name.
    EXPECT_EQ(bus_spawn_exit_status_for_error(row.error_name), row.exit_status);
  }
  // An error that has no exit status of its own gives 0. The configuration error is checked by
  // itself, apart from the loop over the table.
  EXPECT_EQ(bus_spawn_exit_status_for_error(KEST_ERROR_FAILED), 0);
  EXPECT_EQ(bus_spawn_exit_status_for_error(KEST_ERROR_SPAWN_CONFIG_INVALID), BUS_SPAWN_EXIT_STATUS_CONFIG_INVALID);
}

// The helper switches to the service's user, so a file without one is refused before the helper
// runs.
TEST_F(ActivationTest, LaunchHelperNeedsAUser) {
  context_->servicehelper = strdup(helper_path("kest-test-service-launch-helper").c_str());
  context_->limits.activation_timeout = 200;
  write_service("a.service", "org.example.A", "/bin/a");
  ASSERT_TRUE(start_manager());
  Peer *p = add_peer();
  std::string text;
  EXPECT_EQ(request(p, false, "org.example.A", &text), KEST_ERROR_SPAWN_FILE_INVALID);
  // The newline at the end is part of the text that requesters receive.
  EXPECT_EQ(text, "Cannot do system-bus activation with no user\n");
  EXPECT_EQ(pending("org.example.A"), nullptr);
  EXPECT_EQ(activation_->n_pending_activations, 0);
  // Waits past the 200 ms limit to show that the refused activation left no timer that would
  // answer again.
  settle(400);
  EXPECT_EQ(p->received.size(), 1u);
  EXPECT_TRUE(read_service_runs(record_).empty());
}

// --- The systemd hand-off ----------------------------------------------------

class SystemdActivationTest : public ActivationTest {
 protected:
  void SetUp() override {
    ActivationTest::SetUp();
    // Switched on before any test starts its manager. The service A names a unit and also has a
    // working command, so a record entry would reveal that it was wrongly started directly.
    context_->systemd_activation = true;
    write_service("a.service", "org.example.A", helper_path("kest-test-service-exit-zero") + " 20000",
                  "SystemdService=example-a.service\n");
    write_service("systemd.service", BUS_SYSTEMD_SERVICE_NAME, helper_path("kest-test-service-exit-zero"));
  }

  Peer *systemd_owner() {
    Peer *systemd = add_peer();
    // Makes the peer the owner of systemd's name, which is how the manager finds where to send its
    // requests.
    name_taken(BUS_SYSTEMD_SERVICE_NAME, systemd->daemon_side());
    return systemd;
  }

  // The signal is addressed to systemd and sent in the name of the bus; its single argument is the
  // unit taken from the service file.
  void check_activation_request(KestMessage *m, const char *unit) {
    EXPECT_EQ(kest_message_get_type(m), KEST_MESSAGE_TYPE_SIGNAL);
    EXPECT_STREQ(kest_message_get_path(m), "/org/ostrel/Kest");
    EXPECT_STREQ(kest_message_get_interface(m), BUS_SYSTEMD_ACTIVATOR_INTERFACE);
    EXPECT_STREQ(kest_message_get_member(m), "ActivationRequest");
    EXPECT_STREQ(kest_message_get_sender(m), "org.ostrel.Kest");
    EXPECT_STREQ(kest_message_get_destination(m), BUS_SYSTEMD_SERVICE_NAME);
    const char *arg = nullptr;
    ASSERT_TRUE(kest_message_get_args(m, nullptr, KEST_TYPE_STRING, &arg, KEST_TYPE_INVALID));
    EXPECT_STREQ(arg, unit);
  }

  // Sends ActivationFailure from the client end of `from`, with as many of
  // the three strings as given.
  void send_failure(Peer *from, std::vector<std::string> args) {
    KestMessage *m = kest_message_new_signal("/org/ostrel/systemd1", BUS_SYSTEMD_ACTIVATOR_INTERFACE,
                                             "ActivationFailure");
    // Appends the strings one at a time, so a test can leave out the error name and text or send
    // no argument at all.
    for (const std::string &a : args) {
      const char *s = a.c_str();
      kest_message_append_args(m, KEST_TYPE_STRING, &s, KEST_TYPE_INVALID);
    }
    // Goes through the socket from the client end, so the daemon receives it in route(), with the
    // sender set there. Flushing writes it out before pump() runs.
    kest_connection_send(from->pair.client, m, nullptr);
    kest_message_unref(m);
    kest_connection_flush(from->pair.client);
  }
};

TEST_F(SystemdActivationTest, RequestGoesToSystemdAndItsFailureAnswersIt) {
  ASSERT_TRUE(start_manager());
  Peer *systemd = systemd_owner();
  Peer *a = add_peer();
  Peer *b = add_peer();
  ASSERT_EQ(request(a, false, "org.example.A"), "");
  ASSERT_EQ(request(b, true, "org.example.A"), "");
  ASSERT_TRUE(wait_for_answers({systemd}));
  settle(100);
  // The second requester joins the pending activation, so systemd must not be asked twice.
  ASSERT_EQ(systemd->received.size(), 1u);  // one request for both
  check_activation_request(systemd->received[0], "example-a.service");
  // The record stays empty because systemd is responsible for the process; the manager must not
  // run the command too.
  EXPECT_TRUE(read_service_runs(record_).empty());

  // The unit name links the failure to the waiting activation. The error name and text are passed
  // on unchanged to both requesters.
  send_failure(systemd, {"example-a.service", "org.example.Error.NoUnit", "no such unit"});
  ASSERT_TRUE(wait_for_answers({a, b}));
  for (Peer *p : {a, b}) {
    Answer ans = describe(p->received[0]);
    EXPECT_EQ(ans.error_name, "org.example.Error.NoUnit");
    EXPECT_EQ(ans.text, "no such unit");
  }
  EXPECT_EQ(pending("org.example.A"), nullptr);
}

// Three notices that must be ignored: one from a peer that doesn't own systemd's name, one for a
// unit nobody waits for, and one without arguments.
TEST_F(SystemdActivationTest, FailureNoticesThatDoNotCount) {
  ASSERT_TRUE(start_manager());
  Peer *systemd = systemd_owner();
  Peer *impostor = add_peer();
  Peer *a = add_peer();
  ASSERT_EQ(request(a, false, "org.example.A"), "");
  ASSERT_TRUE(wait_for_answers({systemd}));

  send_failure(impostor, {"example-a.service", "org.example.Error.Fake", "fake"});
  send_failure(systemd, {"other.service", "org.example.Error.Other", "other unit"});
  send_failure(systemd, {});
  // All three are sent before the wait, so a single quiet period covers them.
  settle(300);
  EXPECT_TRUE(a->received.empty());
  // The request must still be open, so that a genuine failure or the name itself can answer it
  // later.
  EXPECT_NE(pending("org.example.A"), nullptr);
}

TEST_F(SystemdActivationTest, IncompleteOrUnusableFailureStillAnswers) {
  struct Case {
    std::vector<std::string> args;
    const char *error_name;
    const char *text;
  };
  // A missing error name and one that breaks the name rules both become the general error. The
  // text is kept when there is one, so the requester still learns something.
  const Case cases[] = {
      {{"example-a.service"}, KEST_ERROR_FAILED, "Unknown error"},
      {{"example-a.service", "not an error name", "broken name"}, KEST_ERROR_FAILED, "broken name"},
  };
  ASSERT_TRUE(start_manager());
  Peer *systemd = systemd_owner();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // A new requester for each row, so that received[0] is the answer to this row's request.
    Peer *a = add_peer();
    ASSERT_EQ(request(a, false, "org.example.A"), "");
    send_failure(systemd, c.args);
    ASSERT_TRUE(wait_for_answers({a}));
    Answer ans = describe(a->received[0]);
    EXPECT_EQ(ans.error_name, c.error_name);
    EXPECT_EQ(ans.text, c.text);
    EXPECT_EQ(pending("org.example.A"), nullptr);
  }
}

TEST_F(SystemdActivationTest, WithoutSystemdTheRequestWaitsForIt) {
  ASSERT_TRUE(start_manager());
  Peer *a = add_peer();
  ASSERT_EQ(request(a, false, "org.example.A"), "");
  // systemd itself is activated, with the signal as its held message; with
  // systemd activation no process is started for it.
  ASSERT_NE(pending(BUS_SYSTEMD_SERVICE_NAME), nullptr);
  // One for A and one for systemd itself, although a single request was made.
  EXPECT_EQ(activation_->n_pending_activations, 2);
  settle(200);
  EXPECT_TRUE(read_service_runs(record_).empty());

  Peer *systemd = add_peer();
  name_taken(BUS_SYSTEMD_SERVICE_NAME, systemd->daemon_side());
  // Taking systemd's name releases the held signal, by the same path that delivers a held call to
  // a new owner.
  ASSERT_TRUE(wait_for_answers({systemd}));
  check_activation_request(systemd->received[0], "example-a.service");
  EXPECT_EQ(pending(BUS_SYSTEMD_SERVICE_NAME), nullptr);
  // Reaching systemd doesn't finish A: its activation goes on until A's name appears, a failure
  // arrives or time runs out.
  EXPECT_NE(pending("org.example.A"), nullptr);
}

// With systemd activation switched on, a file that names no unit is still started by its command,
// and systemd hears nothing of it.
TEST_F(SystemdActivationTest, ServiceWithoutUnitIsStartedDirectly) {
  write_service("b.service", "org.example.B", helper_path("kest-test-service-exit-zero") + " 20000");
  ASSERT_TRUE(start_manager());
  Peer *systemd = systemd_owner();
  Peer *b = add_peer();
  ASSERT_EQ(request(b, false, "org.example.B"), "");
  ASSERT_TRUE(pump([&] { return read_service_runs(record_).size() == 1; }));
  EXPECT_TRUE(systemd->received.empty());
}

// --- A service that connects back --------------------------------------------

TEST_F(ActivationTest, StartedServiceConnectsTakesItsNameAndGetsTheHeldCalls) {
  // The service is a real program that connects to this socket, says Hello and requests its name,
  // all answered by route(). The address must be known before the manager starts, since services
  // receive it from there.
  std::string address = listen_for_services();
  write_service("a.service", "org.example.A", helper_path("kest-test-service-take-name") + " org.example.A");
  ASSERT_TRUE(start_manager({}, address));
  Peer *explicit_request = add_peer();
  Peer *held = add_peer();
  ASSERT_EQ(request(explicit_request, false, "org.example.A"), "");
  ASSERT_EQ(request(held, true, "org.example.A"), "");
  ASSERT_TRUE(pump(
      [&] {
        std::vector<ServiceRun> runs = read_service_runs(record_);
        // Waits for both outcomes, because the reply to the starter and the service's note about
        // the held call arrive in no fixed order.
        return !explicit_request->received.empty() && runs.size() == 1 && !runs[0].calls.empty();
      },
      10000));
  EXPECT_EQ(describe(explicit_request->received[0]).code, BUS_START_REPLY_SUCCESS);
  std::vector<ServiceRun> runs = read_service_runs(record_);
  // The program writes down who called it. The sender must be the held requester, not the daemon
  // that forwarded the call.
  EXPECT_EQ(runs[0].calls, std::vector<std::string>{"Frob from " + held->unique_name});
  EXPECT_EQ(runs[0].env["KEST_STARTER_ADDRESS"], address);
  // The call itself was delivered and not refused, so the daemon has nothing to tell its caller.
  EXPECT_TRUE(held->received.empty());
  EXPECT_EQ(pending("org.example.A"), nullptr);
  EXPECT_EQ(activation_->n_pending_activations, 0);
}

// --- Allocation failures while starting --------------------------------------

TEST_F(ActivationTest, StartingSurvivesAllocationFailuresAndLeavesNoProcess) {
  // Each run tries to start the service with allocations failing. Whatever was reached, cancelling
  // must leave no pending entry and no process.
  write_service("a.service", "org.example.A", helper_path("kest-test-service-exit-zero") + " 20000");
  ASSERT_TRUE(start_manager());
  // The bus variables stay set once made; make them before counting.
  set_env("KEST_STARTER_ADDRESS", "unix:path=/tmp/test-bus");
  Peer *p = add_peer();
  ASSERT_NE(p, nullptr);
  // One message serves all runs, so its creation isn't among the allocations that are made to
  // fail. It is released after the sweep.
  KestMessage *m = make_request(p, false, "org.example.A");
  // One start and its cancellation first: the tables keep the entries
  // they once had in their pools.
  BusTransaction *transaction = bus_transaction_new(context_);
  {
    ScopedError error;
    ASSERT_TRUE(bus_activation_activate_service(activation_, p->daemon_side(), transaction, false, m,
                                                "org.example.A", &error));
    bus_transaction_cancel_and_free(transaction);
    transaction = nullptr;
    ASSERT_TRUE(reap_children(5000).empty());
  }
  std::string last_error;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    // Unlike in the name-change sweep, run leaves the transaction open. The two lambdas below
    // cancel it and check the result, with failures switched off.
    transaction = bus_transaction_new(context_);
    if (transaction == nullptr) {
      last_error = KEST_ERROR_NO_MEMORY;
      return false;
    }
    ScopedError error;
    bool ok = bus_activation_activate_service(activation_, p->daemon_side(), transaction, false, m,
                                              "org.example.A", &error);
    last_error = error.name();
    return ok;
  };
  sweep.check_unchanged = [&] {
    EXPECT_EQ(last_error, KEST_ERROR_NO_MEMORY);
    // Cancelling and reading the process list need memory themselves, so failures end before the
    // state is examined.
    _kest_fault_disarm();
    if (transaction != nullptr) {
      bus_transaction_cancel_and_free(transaction);
      transaction = nullptr;
    }
    EXPECT_EQ(pending("org.example.A"), nullptr);
    EXPECT_EQ(activation_->n_pending_activations, 0);
    // A failure can strike after the process was created, and cancelling must then end it;
    // otherwise it would outlive its request.
    EXPECT_TRUE(reap_children(5000).empty()) << "a started service is still running";
  };
  sweep.cleanup = [&] {
    _kest_fault_disarm();
    if (transaction != nullptr) {
      // Cancelling takes the activation and its process away.
      bus_transaction_cancel_and_free(transaction);
      transaction = nullptr;
    }
    EXPECT_TRUE(reap_children(5000).empty());
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  kest_message_unref(m);
}

}  // namespace

namespace {

// The same start through the daemon's own routing and bus driver: clients
// connect to a listening socket, register with Hello and ask the bus.
class ActivationThroughTheBusTest : public ActivationTest {
 public:
  void SetUp() override {
    ActivationTest::SetUp();
    // Keeps start_manager from installing the direct delivery, so held messages take the daemon's
    // normal route.
    through_the_bus_ = true;
    // The base fixture only lets names be owned. With real routing, sending and receiving are
    // checked against the policy too, so both are allowed here.
    for (BusPolicyRuleType type : {BUS_POLICY_RULE_SEND, BUS_POLICY_RULE_RECEIVE}) {
      BusPolicyRule *rule = bus_policy_rule_new(type, true);
      ASSERT_TRUE(bus_policy_append_default_rule(bus_context_get_policy(context_), rule));
      bus_policy_rule_unref(rule);
    }
    // Asking for the matchmaker makes sure there is one before routing, which consults it, is
    // switched on.
    ASSERT_NE(bus_context_get_matchmaker(context_), nullptr);
    bus_dispatch_install_hooks(context_);
  }

  void TearDown() override {
    // The clients are released before the base class takes down the server and the context they
    // are connected to.
    for (Client &c : clients_) {
      for (KestMessage *m : c.received)
        kest_message_unref(m);
      kest_connection_close(c.connection);
      kest_connection_unref(c.connection);
    }
    clients_.clear();
    // The context releases its matchmaker.
    ActivationTest::TearDown();
  }

  // A client on a real socket. It has no destructor, since the vector copies or moves its elements
  // as it grows; TearDown releases the messages and the connection.
  struct Client {
    KestConnection *connection;
    std::vector<KestMessage *> received;
    std::string unique_name;
  };

  // Runs the daemon's loop and reads what the clients got.
  bool pump_clients(const std::function<bool()> &done, int timeout_ms = 10000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Here the condition is tested before the first round, so an answer that has already been read
    // returns without waiting.
    while (!done()) {
      if (Clock::now() >= deadline)
        return false;
      _kest_loop_iterate(context_->loop, false);
      for (Client &c : clients_) {
        kest_connection_read_write(c.connection, 0);
        while (KestMessage *m = kest_connection_pop_message(c.connection))
          c.received.push_back(m);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Replies are found by serial, because other messages such as signals may arrive in between. The
  // result is borrowed from received and must not be released by the caller.
  KestMessage *reply_to(Client &c, uint32_t serial) {
    for (KestMessage *m : c.received)
      if (kest_message_get_reply_serial(m) == serial)
        return m;
    return nullptr;
  }

  // Sends a call and waits for its reply.
  KestMessage *call(size_t client, KestMessage *message) {
    uint32_t serial = 0;
    EXPECT_TRUE(kest_connection_send(clients_[client].connection, message, &serial));
    // Takes over the caller's reference, so a message passed to this function must not be used
    // afterwards.
    kest_message_unref(message);
    KestMessage *reply = nullptr;
    // The condition stores the reply it finds. When the time runs out, reply stays null and the
    // test has to check for that.
    pump_clients([&] { return (reply = reply_to(clients_[client], serial)) != nullptr; });
    return reply;
  }

  static KestMessage *bus_call(const char *member) {
    return kest_message_new_method_call("org.ostrel.Kest", "/org/ostrel/Kest", "org.ostrel.Kest", member);
  }

  // Connects and registers a client; its index.
  size_t connect_client(const std::string &address) {
    ScopedError error;
    KestConnection *connection = kest_connection_open_private(address.c_str(), &error);
    EXPECT_NE(connection, nullptr) << error.message();
    clients_.push_back(Client{connection, {}, ""});
    // Tests keep the index and not a reference, because adding another client may move the
    // vector's elements.
    size_t index = clients_.size() - 1;
    // The Hello goes out and its reply comes back through the daemon's loop, which runs in this
    // same thread inside call(). Other calls have to wait until the connection is registered.
    KestMessage *reply = call(index, bus_call("Hello"));
    const char *name = nullptr;
    if (reply != nullptr && kest_message_get_args(reply, nullptr, KEST_TYPE_STRING, &name, KEST_TYPE_INVALID))
      clients_[index].unique_name = name;
    EXPECT_FALSE(clients_[index].unique_name.empty());
    return index;
  }

  std::vector<Client> clients_;
};

TEST_F(ActivationThroughTheBusTest, HeldCallAndStartRequestShareTheStartedService) {
  // The socket must be listening before the manager and the clients are given its address. The
  // started service connects to the same socket as the two clients.
  std::string address = listen_for_services();
  write_service("a.service", "org.example.A", helper_path("kest-test-service-take-name") + " org.example.A");
  ASSERT_TRUE(start_manager({}, address));
  size_t caller = connect_client(address);
  size_t starter = connect_client(address);
  ASSERT_EQ(clients_.size(), 2u);

  // A call to the name that nobody owns yet waits for the service.
  KestMessage *frob = kest_message_new_method_call("org.example.A", "/org/example/Thing", "org.example.Thing", "Frob");
  // The caller wants no reply, so nothing depends on the service answering this call; its record
  // shows the delivery instead.
  kest_message_set_no_reply(frob, true);
  ASSERT_TRUE(kest_connection_send(clients_[caller].connection, frob, nullptr));
  kest_message_unref(frob);
  // Waits until the daemon has read the call and begun the activation. The start request from the
  // other client then surely joins it instead of beginning one.
  ASSERT_TRUE(pump_clients([&] { return pending("org.example.A") != nullptr; }));

  KestMessage *start = bus_call("StartServiceByName");
  const char *name = "org.example.A";
  uint32_t flags = 0;
  kest_message_append_args(start, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
  // Returns once the service has taken its name, because the daemon holds the answer back until
  // then.
  KestMessage *reply = call(starter, start);
  ASSERT_NE(reply, nullptr);
  Answer answer = describe(reply);
  EXPECT_EQ(answer.error_name, "") << answer.text;
  EXPECT_EQ(answer.code, BUS_START_REPLY_SUCCESS);

  // The reply may overtake the service's note about the held call, so the record is awaited
  // separately.
  ASSERT_TRUE(pump_clients([&] {
    std::vector<ServiceRun> runs = read_service_runs(record_);
    return runs.size() == 1 && !runs[0].calls.empty();
  }));
  std::vector<ServiceRun> runs = read_service_runs(record_);
  // One run and one call, with the sender's real unique name, shows that the two clients shared a
  // process and that routing kept the sender.
  EXPECT_EQ(runs[0].calls, std::vector<std::string>{"Frob from " + clients_[caller].unique_name});
  EXPECT_EQ(pending("org.example.A"), nullptr);
  EXPECT_EQ(activation_->n_pending_activations, 0);

  // Now that it runs, asking again answers at once.
  start = bus_call("StartServiceByName");
  kest_message_append_args(start, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
  // Same arguments as before, but the name has an owner now, so a different code comes back and no
  // activation begins.
  reply = call(starter, start);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(describe(reply).code, BUS_START_REPLY_ALREADY_RUNNING);
}

// The same error as from a direct lookup has to reach the client as an ordinary error reply, with
// name and text unchanged by the driver and the routing.
TEST_F(ActivationThroughTheBusTest, UnknownServiceIsRefusedThroughTheBus) {
  std::string address = listen_for_services();
  ASSERT_TRUE(start_manager({}, address));
  size_t client = connect_client(address);
  // No service file exists in this test, so the refusal comes at once and no process or time limit
  // is involved.
  KestMessage *start = bus_call("StartServiceByName");
  const char *name = "org.example.Nobody";
  uint32_t flags = 0;
  kest_message_append_args(start, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
  KestMessage *reply = call(client, start);
  ASSERT_NE(reply, nullptr);
  Answer answer = describe(reply);
  EXPECT_EQ(answer.error_name, KEST_ERROR_SERVICE_UNKNOWN);
  EXPECT_EQ(answer.text, "The name org.example.Nobody was not provided by any .service files");
}

}  // namespace
