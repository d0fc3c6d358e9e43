/*
 * Plays a bus inside a forked child process, so a test talks to it over a real socket. start()
 * forks; the child's run_bus() opens the log, listens, and reports its address through a pipe,
 * which the parent waits for before it returns. From then on one TestMainLoop in the child drives
 * the server and its connections, with the shared state in a single BusState. Messages from a
 * connection enter through bus_filter(), which answers calls to the bus, or logs and passes on the
 * rest. After startup the parent learns what happened only from the log file, which log(), count()
 * and wait_for() read again on each call.
 */
#include "tests/support/fake-bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "kest/kest.h"
#include "tests/support/child-process.h"
#include "tests/support/test-main-loop.h"

namespace kest_test {

namespace {

// Two minutes, after which run_until() in run_bus() gives up and the child ends by itself.
constexpr int kBusLifetimeMs = 120000;

struct Client {
  // Holds one reference, taken in on_new_connection() and given back when bus_filter() sees
  // "Disconnected".
  KestConnection *connection;
  std::string unique_name;  // empty until "Hello"
  // Accepted "AddMatch" calls less accepted "RemoveMatch" calls. Above 0 the client gets copies of
  // what the others send; the rule texts are not kept.
  int n_rules = 0;
};

struct BusState {
  TestMainLoop loop;
  std::vector<Client> clients;
  // Only ever goes up, so the name of a client that has left is not given out again.
  int next_unique = 0;
  int log_fd = -1;

  Client *find(KestConnection *connection) {
    for (Client &c : clients)
      if (c.connection == connection)
        return &c;
    return nullptr;
  }
  Client *find_name(const char *name) {
    // Clients that have not said "Hello" are passed over, so looking up an empty name finds
    // nobody.
    for (Client &c : clients)
      if (!c.unique_name.empty() && c.unique_name == name)
        return &c;
    return nullptr;
  }
  // One write per line to a file opened with O_APPEND, so the test can read the log while the bus
  // is running.
  void log(const std::string &line) { write_text(log_fd, line + "\n"); }
};

const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

// Copies the arguments from src (a reader) to dst (an append iterator).
bool copy_args(KestMessageIter *src, KestMessageIter *dst) {
  // Walks the arguments at one level and calls itself for containers, so nesting of any depth
  // follows the depth of the message. The type is read again after each step, and
  // KEST_TYPE_INVALID marks the end of the level.
  for (int type = kest_message_iter_get_arg_type(src); type != KEST_TYPE_INVALID;
       kest_message_iter_next(src), type = kest_message_iter_get_arg_type(src)) {
    if (kest_type_is_basic(type)) {
      uint64_t value = 0;  // large enough for every basic value, strings as pointers
      kest_message_iter_get_basic(src, &value);
      if (!kest_message_iter_append_basic(dst, type, &value))
        return false;
      continue;
    }
    KestMessageIter src_sub, dst_sub;
    kest_message_iter_recurse(src, &src_sub);
    char *contained = nullptr;
    if (type == KEST_TYPE_VARIANT) {
      // A variant's content type is not part of the outer signature, so it has to be asked of the
      // iterator inside it.
      contained = kest_message_iter_get_signature(&src_sub);
    } else if (type == KEST_TYPE_ARRAY) {
      // An array's signature is 'a' followed by its element type, so skipping one character gives
      // what open_container needs: "a{sv}" becomes "{sv}". Taking it from the outer iterator works
      // for an empty array too. Other containers pass null.
      char *whole = kest_message_iter_get_signature(src);
      if (whole != nullptr) {
        contained = strdup(whole + 1);
        kest_free(whole);
      }
    }
    // The order matters: the container is opened, filled and only then closed, and a failure at
    // one step skips those after it.
    bool ok = kest_message_iter_open_container(dst, type, contained, &dst_sub) && copy_args(&src_sub, &dst_sub) &&
              kest_message_iter_close_container(dst, &dst_sub);
    // The two strings come from different allocators: the variant's from the library, the array's
    // from strdup().
    if (type == KEST_TYPE_VARIANT)
      kest_free(contained);
    else
      free(contained);
    if (!ok)
      return false;
  }
  return true;
}

// Uses up the caller's reference. Null is accepted, so a reply that could not be created can be
// passed straight in.
void send_and_release(KestConnection *connection, KestMessage *message) {
  if (message == nullptr)
    return;
  kest_connection_send(connection, message, nullptr);
  kest_message_unref(message);
}

// The variable arguments are the addresses of the values, as pairs of type and pointer, closed by
// KEST_TYPE_INVALID. For a string that means the address of a const char * variable, which is why
// callers keep one in a local.
KestMessage *reply_with(KestMessage *call, int first_type, ...) {
  KestMessage *reply = kest_message_new_method_return(call);
  if (reply == nullptr)
    return nullptr;
  va_list args;
  va_start(args, first_type);
  kest_message_append_args_valist(reply, first_type, args);
  va_end(args);
  return reply;
}

// The bus's own methods.
void handle_bus_call(BusState *bus, Client *client, KestMessage *call) {
  KestConnection *connection = client->connection;
  const char *member = or_empty(kest_message_get_member(call));
  const char *name = nullptr;
  uint32_t flags = 0;
  // Calls carry a name with flags or a name alone, so both shapes are tried and errors are
  // ignored. For a call with neither, the starting values count: flags 0 and a null name, which
  // or_empty() turns into "".
  kest_message_get_args(call, nullptr, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
  kest_message_get_args(call, nullptr, KEST_TYPE_STRING, &name, KEST_TYPE_INVALID);
  KestMessage *reply = nullptr;

  if (strcmp(member, "Hello") == 0) {
    bus->log("Hello");
    if (!client->unique_name.empty()) {
      reply = kest_message_new_error(call, KEST_ERROR_FAILED, "Already handled an Hello message");
    } else {
      // The name is stored before the reply is built, because the reply reads it from there. From
      // here on find_name() can find this client.
      client->unique_name = ":1." + std::to_string(bus->next_unique++);
      const char *unique = client->unique_name.c_str();
      reply = reply_with(call, KEST_TYPE_STRING, &unique, KEST_TYPE_INVALID);
    }
  } else if (strcmp(member, "AddMatch") == 0 || strcmp(member, "RemoveMatch") == 0) {
    bus->log(std::string(member) + " " + or_empty(name));
    if (name != nullptr && strstr(name, "refuse") != nullptr) {
      reply = kest_message_new_error(call, KEST_ERROR_MATCH_RULE_INVALID, "The rule was refused on purpose");
    } else {
      // Counts calls, not distinct rules: two "AddMatch" and one "RemoveMatch" leave 1, so copies
      // keep coming. A refused rule returns an error above and leaves the count alone.
      client->n_rules += strcmp(member, "AddMatch") == 0 ? 1 : -1;
      reply = kest_message_new_method_return(call);
    }
  } else if (strcmp(member, "RequestName") == 0) {
    bus->log("RequestName " + std::string(or_empty(name)) + " " + std::to_string(flags));
    uint32_t code = strcmp(or_empty(name), "org.example.Taken") == 0 ? 3 : 1;
    reply = reply_with(call, KEST_TYPE_UINT32, &code, KEST_TYPE_INVALID);
  } else if (strcmp(member, "ReleaseName") == 0) {
    bus->log("ReleaseName " + std::string(or_empty(name)));
    uint32_t code = 1;
    reply = reply_with(call, KEST_TYPE_UINT32, &code, KEST_TYPE_INVALID);
  } else if (strcmp(member, "NameHasOwner") == 0) {
    bus->log("NameHasOwner " + std::string(or_empty(name)));
    // A unique name has an owner only while its client is connected, since bus_filter() drops the
    // entry on disconnect.
    kest_bool_t has = strcmp(or_empty(name), "org.example.Owned") == 0 || bus->find_name(or_empty(name)) != nullptr;
    reply = reply_with(call, KEST_TYPE_BOOLEAN, &has, KEST_TYPE_INVALID);
  } else if (strcmp(member, "StartServiceByName") == 0) {
    bus->log("StartServiceByName " + std::string(or_empty(name)) + " " + std::to_string(flags));
    uint32_t code = 2;
    reply = reply_with(call, KEST_TYPE_UINT32, &code, KEST_TYPE_INVALID);
  } else if (strcmp(member, "GetConnectionUnixUser") == 0) {
    bus->log("GetConnectionUnixUser " + std::string(or_empty(name)));
    if (bus->find_name(or_empty(name)) != nullptr) {
      uint32_t uid = (uint32_t) getuid();
      reply = reply_with(call, KEST_TYPE_UINT32, &uid, KEST_TYPE_INVALID);
    } else {
      reply = kest_message_new_error(call, KEST_ERROR_NAME_HAS_NO_OWNER, "Could not get UID of name: no such name");
    }
  } else if (strcmp(member, "GetId") == 0) {
    bus->log("GetId");
    const char *id = kFakeBusId;
    reply = reply_with(call, KEST_TYPE_STRING, &id, KEST_TYPE_INVALID);
  } else {
    bus->log(std::string("unknown ") + member);
    reply = kest_message_new_error(call, KEST_ERROR_UNKNOWN_METHOD, "Unknown method");
  }
  send_and_release(connection, reply);
}

// The service "org.example.Echo", which the bus plays itself.
void handle_echo_call(Client *client, KestMessage *call) {
  const char *member = or_empty(kest_message_get_member(call));
  KestMessage *reply = nullptr;
  if (strcmp(member, "Echo") == 0) {
    reply = kest_message_new_method_return(call);
    KestMessageIter src, dst;
    if (reply != nullptr) {
      kest_message_iter_init(call, &src);
      kest_message_iter_init_append(reply, &dst);
      copy_args(&src, &dst);
    }
  } else if (strcmp(member, "Fail") == 0) {
    reply = kest_message_new_error(call, "org.example.Failed", "failed on purpose");
  } else if (strcmp(member, "Ignore") == 0) {
    // Returns without any reply, so a test can see how a caller behaves when no answer comes.
    return;
  } else {
    reply = kest_message_new_error(call, KEST_ERROR_UNKNOWN_METHOD, "Unknown method");
  }
  send_and_release(client->connection, reply);
}

// Sends a copy of message, as coming from `from`, to `to`.
void forward(const Client &from, KestMessage *message, KestConnection *to) {
  // Works on a copy because the same received message may go to several receivers, and the
  // sender's name is set on what is sent.
  KestMessage *copy = kest_message_copy(message);
  if (copy == nullptr)
    return;
  kest_message_set_serial(copy, kest_message_get_serial(message));
  if (!from.unique_name.empty())
    kest_message_set_sender(copy, from.unique_name.c_str());
  send_and_release(to, copy);
}

// Runs for messages on each accepted connection, with the BusState as data. Calls addressed to the
// bus end at handle_bus_call() and are not copied to clients with rules; other messages are logged
// first and then passed on.
KestHandlerResult bus_filter(KestConnection *connection, KestMessage *message, void *data) {
  auto *bus = static_cast<BusState *>(data);
  if (kest_message_is_signal(message, "org.ostrel.Kest.Local", "Disconnected")) {
    for (auto it = bus->clients.begin(); it != bus->clients.end(); ++it) {
      if (it->connection == connection) {
        // The loop lets go of the connection before the client's reference is dropped, so it keeps
        // no pointer to a released one. TestMainLoop::dispatch_all() holds a reference of its own
        // while this handler runs. The erase makes the iterator invalid, so the search must stop
        // here.
        bus->loop.detach(connection);
        bus->clients.erase(it);
        kest_connection_unref(connection);
        break;
      }
    }
    return KEST_HANDLER_RESULT_HANDLED;
  }
  Client *client = bus->find(connection);
  if (client == nullptr)
    return KEST_HANDLER_RESULT_HANDLED;

  int type = kest_message_get_type(message);
  const char *destination = kest_message_get_destination(message);
  if (type == KEST_MESSAGE_TYPE_METHOD_CALL && destination != nullptr && strcmp(destination, "org.ostrel.Kest") == 0) {
    handle_bus_call(bus, client, message);
    return KEST_HANDLER_RESULT_HANDLED;
  }

  // A missing path, interface or member leaves its place empty but keeps its space. With all three
  // missing, the type and the signature stand four spaces apart, which matters to tests that
  // compare whole lines with count().
  bus->log(std::string(kest_message_type_to_string(type)) + " " + or_empty(kest_message_get_path(message)) + " " +
           or_empty(kest_message_get_interface(message)) + " " + or_empty(kest_message_get_member(message)) + " " +
           kest_message_get_signature(message));

  Client sender = *client;  // the handlers below may change the client list
  for (const Client &other : std::vector<Client>(bus->clients)) {
    // The sender does not get its own message back, whatever rules it has.
    if (other.connection != connection && other.n_rules > 0)
      forward(sender, message, other.connection);
  }
  if (type == KEST_MESSAGE_TYPE_METHOD_CALL && destination != nullptr) {
    if (strcmp(destination, "org.example.Echo") == 0) {
      handle_echo_call(client, message);
    } else if (Client *target = bus->find_name(destination); target != nullptr && target->n_rules == 0) {
      // Reached only for a target without rules. One with rules has already had its copy from the
      // loop above and would otherwise get the call twice.
      forward(sender, message, target->connection);
    }
  }
  return KEST_HANDLER_RESULT_HANDLED;
}

void on_new_connection(KestServer *, KestConnection *connection, void *data) {
  auto *bus = static_cast<BusState *>(data);
  // Keeps the connection beyond this callback. The reference passes to the Client entry below, or
  // is dropped at once if the setup fails.
  kest_connection_ref(connection);
  if (!bus->loop.attach(connection) || !kest_connection_add_filter(connection, bus_filter, bus, nullptr)) {
    kest_connection_close(connection);
    kest_connection_unref(connection);
    return;
  }
  bus->clients.push_back(Client{connection, "", 0});
}

// The body of the child process; what it returns is handed to fork_child(), with a different
// number for each step that can fail. The log is opened before the address is reported, so the
// file exists by the time start() succeeds.
int run_bus(const std::string &socket_path, const std::string &log_path, int report_fd) {
  BusState bus;
  bus.log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (bus.log_fd < 0)
    return 2;
  KestError error;
  kest_error_init(&error);
  KestServer *server = kest_server_listen(("unix:path=" + socket_path).c_str(), &error);
  if (server == nullptr) {
    // This text does not begin with "unix:", so start() takes it as a failure and shows it in the
    // test's output.
    write_text(report_fd, std::string("listen failed: ") + or_empty(error.message));
    return 3;
  }
  kest_server_set_new_connection_function(server, on_new_connection, &bus, nullptr);
  if (!bus.loop.attach(server))
    return 4;
  char *address = kest_server_get_address(server);
  if (address == nullptr)
    return 5;
  // Reported only once the server is attached to the loop, so a client that connects on seeing the
  // address will be served.
  write_text(report_fd, address);
  kest_free(address);
  // Closes the child's write end, so the parent's read meets the end of the pipe while the bus
  // goes on running.
  close(report_fd);

  // Serves until killed, or ends by itself should the test forget it.
  bus.loop.run_until([] { return false; }, kBusLifetimeMs);
  return 0;
}

}  // namespace

bool FakeBus::start(const std::string &dir) {
  log_path_ = dir + "/fake-bus.log";
  unlink(log_path_.c_str());  // a bus started again in the same place logs afresh
  std::string socket_path = dir + "/fake-bus-socket";
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return false;
  }
  pid_ = fork_child([&] {
    close(fds[0]);
    return run_bus(socket_path, log_path_, fds[1]);
  });
  // The parent's own copy of the write end has to go too, or the pipe would not end when the child
  // closes its copy.
  close(fds[1]);
  std::string report;
  bool done = pid_ > 0 && read_all(fds[0], 10000, &report);
  close(fds[0]);
  // rfind() with position 0 tests only the beginning of the report. A child that ended without
  // writing leaves it empty and fails here as well.
  if (!done || report.rfind("unix:", 0) != 0) {
    ADD_FAILURE() << "the fake bus did not start: " << report;
    stop();
    return false;
  }
  address_ = report;
  return true;
}

// Does nothing when no child is running, so it can be called again, by the destructor for
// instance. The child is waited for after the signal, and the pid is then forgotten so that it is
// not signalled twice.
void FakeBus::stop() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  int status;
  wait_child(pid_, 10000, &status);
  pid_ = -1;
}

std::string FakeBus::log() const {
  std::string text;
  read_file(log_path_, &text);
  return text;
}

// Compares whole lines: with "Hello", "Hello" and "GetId" in the log, "Hello" gives 2 and "Hell"
// gives 0.
int FakeBus::count(const std::string &line) const {
  std::istringstream in(log());
  int n = 0;
  for (std::string l; std::getline(in, l);)
    n += l == line;
  return n;
}

// Looks at the log about every 10 ms. The condition is tested before the clock, so it is tried at
// least once even with a timeout of 0, and once more after the last sleep.
bool FakeBus::wait_for(const std::function<bool(const std::string &)> &done, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done(log())) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kest_test
