// A started kest-daemon holding a second user to its policy: a forked
// child that becomes `nobody` connects to the bus and is refused what the
// per-user and per-group rules deny it (sending, receiving, owning names,
// eavesdropping), the uid rules decide who may connect at all, a reload
// leaves registered connections their rules, sender fields cannot be
// forged, and replies nobody asked for are dropped.
//
// The children report what they saw, one line at a time, through a pipe.
// Everything here needs root to switch users and is skipped otherwise.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kest/kest-bus.h"
#include "kest/kest-connection.h"
#include "kest/kest-errors.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "tests/support/bus-client.h"
#include "tests/support/child-process.h"
#include "tests/support/daemon-process.h"

namespace {

using kest_test::BusClient;
using kest_test::DaemonProcess;
using kest_test::MessagePtr;
using kest_test::TempDir;

const int WAIT_MS = 20000;
// How long a test listens for a message that must not come.
const int QUIET_MS = 200;
const char PATH[] = "/org/example";
const char IFACE[] = "org.example.Iface";
const char NO_REPLY_TEXT[] =
    "Did not receive a reply. Possible causes include: the remote application "
    "did not send a reply, the message bus "
    "security policy blocked the reply, the reply timeout expired, or the "
    "network connection was broken.";

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string group;  // name of the primary group
};

bool lookup_nobody(Account *who) {
  struct passwd *pw = getpwnam("nobody");
  if (pw == nullptr)
    return false;
  who->uid = pw->pw_uid;
  who->gid = pw->pw_gid;
  struct group *gr = getgrgid(pw->pw_gid);
  if (gr == nullptr)
    return false;
  who->group = gr->gr_name;
  return true;
}

// The first 50 bytes of this process's command line as the daemon shows a
// peer's: NULs become spaces, other control and non-ASCII bytes '?'.
// Forked children share it.
std::string own_command() {
  std::string cmdline;
  kest_test::read_file("/proc/self/cmdline", &cmdline);
  cmdline = cmdline.substr(0, 50);
  for (char &c : cmdline) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u == 0)
      c = ' ';
    else if (u < 32 || u > 127)
      c = '?';
  }
  return cmdline;
}

// How the daemon describes a peer in refusals.
std::string loginfo(uid_t uid, pid_t pid) {
  return "uid=" + std::to_string(uid) + " pid=" + std::to_string(pid) + " comm=\"" + own_command() + "\"";
}

// The text of a refusal by the security check.
struct Refusal {
  std::string complaint;
  int matched_rules;
  std::string type;
  std::string sender, sender_info;
  std::string interface = "(unset)", member = "(unset)", error_name = "(unset)";
  bool requested_reply = false;
  std::string destination, recipient_info;

  std::string text() const {
    return complaint + ", " + std::to_string(matched_rules) + " matched rules; type=\"" + type + "\", sender=\"" +
           sender + "\" (" + sender_info + ") interface=\"" + interface + "\" member=\"" + member + "\" error name=\"" +
           error_name + "\" requested_reply=\"" + (requested_reply ? "1" : "0") + "\" destination=\"" + destination +
           "\" (" + recipient_info + ")";
  }
};

// Drops to `who` for good: groups, then group, then user.
bool become(const Account &who) {
  return setgroups(0, nullptr) == 0 && setgid(who.gid) == 0 && setuid(who.uid) == 0 && geteuid() == who.uid;
}

// A forked child that becomes another user and reports lines through a
// pipe.  It is waited for (and killed after the bound) when it goes.
class UserChild {
 public:
  UserChild() = default;
  UserChild(const UserChild &) = delete;
  UserChild &operator=(const UserChild &) = delete;
  ~UserChild() { finish(); }

  // Runs body(report_fd) in a child running as `who`; its result is the
  // exit status.  A child that cannot switch reports "cannot switch".
  bool start(const Account &who, const std::function<int(int)> &body) {
    int fds[2];
    if (pipe(fds) != 0)
      return false;
    pid_ = kest_test::fork_child([&]() {
      close(fds[0]);
      if (!become(who)) {
        kest_test::write_text(fds[1], "cannot switch\n");
        return 2;
      }
      return body(fds[1]);
    });
    close(fds[1]);
    from_ = fds[0];
    return pid_ > 0;
  }

  bool line(std::string *text) { return kest_test::read_line(from_, text, WAIT_MS); }

  // Every line until the child closes the pipe.
  std::vector<std::string> rest() {
    std::string all;
    kest_test::read_all(from_, WAIT_MS, &all);
    std::vector<std::string> lines;
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    return lines;
  }

  // The exit status, or -1 when the child had to be killed.
  int finish() {
    int status = -1;
    if (pid_ > 0) {
      int st = 0;
      if (kest_test::wait_child(pid_, WAIT_MS, &st) && WIFEXITED(st))
        status = WEXITSTATUS(st);
      pid_ = -1;
    }
    if (from_ >= 0) {
      close(from_);
      from_ = -1;
    }
    return status;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
};

// Child side: "error.name: message", or "" when `message` is not an error.
std::string error_of(KestMessage *message) {
  if (kest_message_get_type(message) != KEST_MESSAGE_TYPE_ERROR)
    return "";
  const char *text = nullptr;
  KestError error = KEST_ERROR_INIT;
  kest_message_get_args(message, &error, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID);
  kest_error_free(&error);
  return std::string(kest_message_get_error_name(message)) + ": " + (text != nullptr ? text : "");
}

bool is_reply_to(KestMessage *message, uint32_t serial) {
  int type = kest_message_get_type(message);
  return (type == KEST_MESSAGE_TYPE_METHOD_RETURN || type == KEST_MESSAGE_TYPE_ERROR) &&
         kest_message_get_reply_serial(message) == serial;
}

bool has_example_interface(KestMessage *message) {
  const char *interface = kest_message_get_interface(message);
  return interface != nullptr && std::string(interface).rfind("org.example.", 0) == 0;
}

// "interface.member" of a message.
std::string name_of(KestMessage *message) {
  const char *interface = kest_message_get_interface(message);
  const char *member = kest_message_get_member(message);
  return std::string(interface != nullptr ? interface : "(none)") + "." + (member != nullptr ? member : "(none)");
}

// A method call without reply wanted, or with; null interface allowed.
KestMessage *new_call(const std::string &destination, const char *interface, const char *member,
                      bool no_reply = false) {
  KestMessage *call = kest_message_new_method_call(destination.c_str(), PATH, interface, member);
  if (call != nullptr && no_reply)
    kest_message_set_no_reply(call, true);
  return call;
}

KestMessage *new_signal(const std::string &destination, const char *interface, const char *member) {
  KestMessage *signal = kest_message_new_signal(PATH, interface, member);
  if (signal != nullptr && !destination.empty())
    kest_message_set_destination(signal, destination.c_str());
  return signal;
}

// Child side: connects and registers; reports "name <unique name>" or
// "refused <why>".  Null when refused.
std::unique_ptr<BusClient> connect_and_report(const std::string &address, int report) {
  auto client = std::make_unique<BusClient>(address);
  if (!client->connected()) {
    kest_test::write_text(report, "refused " + client->failure() + "\n");
    return nullptr;
  }
  kest_test::write_text(report, "name " + client->name() + "\n");
  return client;
}

// Parent side: the unique name a child reported, "" (with a failure) if
// it reported something else.
std::string read_child_name(UserChild *child) {
  std::string line;
  EXPECT_TRUE(child->line(&line)) << "no report from the child";
  if (line.rfind("name ", 0) != 0) {
    ADD_FAILURE() << "the child did not register: " << line;
    return "";
  }
  return line.substr(5);
}

// Makes a socket in the test directory reachable for another user.
bool open_to_others(const std::string &dir, const std::string &socket) {
  return chmod(dir.c_str(), 0755) == 0 && chmod(socket.c_str(), 0777) == 0;
}

// Whether `who` may open the socket: the directories above the test's own
// may keep other users out.
bool reachable_by(const Account &who, const std::string &socket) {
  UserChild child;
  return child.start(who, [&](int) { return access(socket.c_str(), R_OK | W_OK) == 0 ? 0 : 1; }) && child.finish() == 0;
}

const char OUT_OF_REACH[] = "the temporary directory is out of reach for nobody";

// The per-user and per-group rules under test, above default rules that
// allow everything (replies only when they were asked for) to everyone.
std::string policy_text(const Account &nobody) {
  return "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "  <policy group=\"" +
         nobody.group +
         "\">\n"
         "    <deny send_destination=\"org.example.GroupDenied\"/>\n"
         "    <deny own=\"org.example.GroupOwned\"/>\n"
         "  </policy>\n"
         "  <policy user=\"nobody\">\n"
         "    <deny send_destination=\"org.example.Denied\"/>\n"
         "    <deny send_interface=\"org.example.DeniedInterface\"/>\n"
         "    <deny send_interface=\"org.example.Iface\" send_member=\"DeniedMember\"/>\n"
         "    <deny send_destination=\"org.ostrel.Kest\" send_interface=\"org.ostrel.Kest\"\n"
         "          send_member=\"ListNames\"/>\n"
         "    <deny receive_interface=\"org.example.NoReceive\"/>\n"
         "    <deny receive_sender=\"org.example.Shunned\"/>\n"
         "    <deny own=\"org.example.Reserved\"/>\n"
         "    <deny own_prefix=\"org.example.Tree\"/>\n"
         "    <deny eavesdrop=\"true\" receive_interface=\"org.example.Secret\"/>\n"
         "  </policy>\n"
         // Only warned about; its rules apply to nobody.
         "  <policy user=\"kest-no-such-user\">\n"
         "    <deny own=\"*\"/>\n"
         "    <deny send_destination=\"*\"/>\n"
         "  </policy>\n";
}

class PolicyUserTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !lookup_nobody(&nobody_))
      return;
    dir_ = new TempDir();
    daemon_ = new DaemonProcess(KEST_DAEMON_PATH);
    std::string socket = dir_->file("s");
    if (daemon_->start_bus(dir_->path(),
                           kest_test::bus_config_text({"unix:path=" + socket}, "", policy_text(nobody_))) &&
        open_to_others(dir_->path(), socket)) {
      address_ = daemon_->address();
      reachable_ = reachable_by(nobody_, socket);
    }
  }

  static void TearDownTestSuite() {
    if (daemon_ != nullptr && daemon_->running()) {
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->err_text();
    }
    delete daemon_;
    daemon_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    address_.clear();
  }

  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to run a client as another user";
    if (!lookup_nobody(&nobody_))
      GTEST_SKIP() << "needs the account nobody and its group";
    ASSERT_FALSE(address_.empty()) << "the daemon did not start";
    if (!reachable_)
      GTEST_SKIP() << OUT_OF_REACH;
  }

  // A registered root client.
  static std::unique_ptr<BusClient> root_client() {
    auto client = std::make_unique<BusClient>(address_);
    EXPECT_TRUE(client->connected()) << client->failure();
    return client;
  }

  static void own(BusClient *client, const char *name) {
    KestError error = KEST_ERROR_INIT;
    EXPECT_EQ(kest_bus_request_name(client->connection(), name, KEST_NAME_FLAG_DO_NOT_QUEUE, &error),
              KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        << name << ": " << (error.message != nullptr ? error.message : "");
    kest_error_free(&error);
  }

  static Account nobody_;
  static TempDir *dir_;
  static DaemonProcess *daemon_;
  static std::string address_;
  static bool reachable_;
};

Account PolicyUserTest::nobody_;
TempDir *PolicyUserTest::dir_ = nullptr;
DaemonProcess *PolicyUserTest::daemon_ = nullptr;
std::string PolicyUserTest::address_;
bool PolicyUserTest::reachable_ = false;

// The rules of a policy for an account that does not exist are dropped
// with a warning: they hold neither nobody nor root back.
TEST_F(PolicyUserTest, PolicyOfUnknownUserIsDropped) {
  EXPECT_TRUE(daemon_->wait_for_err("Unknown username \"kest-no-such-user\" in message bus configuration file\n"));
  auto root = root_client();
  own(root.get(), "org.example.RootMayOwn");
  UserChild child;
  ASSERT_TRUE(child.start(nobody_, [&](int report) {
    auto client = connect_and_report(address_, report);
    if (!client)
      return 1;
    KestError error = KEST_ERROR_INIT;
    int answer = kest_bus_request_name(client->connection(), "org.example.NobodyMayOwn", 0, &error);
    kest_error_free(&error);
    kest_test::write_text(report, "own " + std::to_string(answer) + "\n");
    return 0;
  }));
  ASSERT_FALSE(read_child_name(&child).empty());
  EXPECT_EQ(child.rest(), std::vector<std::string>{"own 1"});
  EXPECT_EQ(child.finish(), 0);
}

// What nobody may not send.  Destinations: the bus, names owned by root
// clients (org.example.Denied, org.example.Open, org.example.GroupDenied) or
// "@denied-owner", the unique name of the owner of org.example.Denied,
// and "@denied-queued", that of a client waiting in its queue.
struct SendCase {
  const char *name;
  const char *destination;
  const char *interface;  // null: the call has none
  const char *member;
  int matched_rules;  // 0: allowed, answered by the recipient
};

const SendCase SEND_CASES[] = {
    {"DeniedDestination", "org.example.Denied", IFACE, "Call", 2},
    // The rule names a well-known name; it covers its owner's unique name.
    {"OwnerOfDeniedDestination", "@denied-owner", IFACE, "Call", 2},
    {"QueuedForDeniedDestination", "@denied-queued", IFACE, "Call", 2},
    {"DeniedInterface", "org.example.Open", "org.example.DeniedInterface", "Call", 2},
    {"DeniedMember", "org.example.Open", IFACE, "DeniedMember", 2},
    // A deny rule naming an interface also stops calls without one.
    {"NoInterface", "org.example.Open", nullptr, "Call", 2},
    {"NoInterfaceDeniedMember", "org.example.Open", nullptr, "DeniedMember", 3},
    {"GroupDeniedDestination", "org.example.GroupDenied", IFACE, "Call", 2},
    {"BusMethod", KEST_SERVICE_KEST, KEST_INTERFACE_KEST, "ListNames", 2},
    {"OtherBusMethod", KEST_SERVICE_KEST, KEST_INTERFACE_KEST, "GetId", 0},
    {"OtherMember", "org.example.Open", IFACE, "AllowedMember", 0},
    {"OtherInterface", "org.example.Open", "org.example.Other", "DeniedMember", 0},
};

// Each call gets exactly one answer: the refusal with its text for the
// denied ones, the recipient's reply for the others, and the denied
// calls never reach anybody.
TEST_F(PolicyUserTest, SendDeniedByUserAndGroupRules) {
  auto denied_owner = root_client();
  auto open_owner = root_client();
  auto group_denied_owner = root_client();
  own(denied_owner.get(), "org.example.Denied");
  own(open_owner.get(), "org.example.Open");
  own(group_denied_owner.get(), "org.example.GroupDenied");
  ASSERT_EQ(open_owner->add_match("type='signal',path='/org/example'"), "");
  auto denied_queued = root_client();
  KestError error = KEST_ERROR_INIT;
  ASSERT_EQ(kest_bus_request_name(denied_queued->connection(), "org.example.Denied", 0, &error),
            KEST_REQUEST_NAME_REPLY_IN_QUEUE);
  const std::string denied_owner_name = denied_owner->name();
  const std::string denied_queued_name = denied_queued->name();
  auto destination_of = [&](const SendCase &c) {
    std::string destination = c.destination;
    if (destination == "@denied-owner")
      return denied_owner_name;
    if (destination == "@denied-queued")
      return denied_queued_name;
    return destination;
  };

  UserChild child;
  ASSERT_TRUE(child.start(nobody_, [&](int report) {
    auto client = connect_and_report(address_, report);
    if (!client)
      return 1;
    std::vector<uint32_t> serials;
    for (const SendCase &c : SEND_CASES) {
      MessagePtr call(new_call(destination_of(c), c.interface, c.member));
      uint32_t serial = 0;
      if (!call || !kest_connection_send(client->connection(), call.get(), &serial))
        return 1;
      serials.push_back(serial);
    }
    // Broadcasts: the refused one is dropped without an answer.
    std::vector<uint32_t> signal_serials;
    for (const char *interface : {"org.example.DeniedInterface", IFACE}) {
      MessagePtr signal(new_signal("", interface, "Broadcast"));
      uint32_t serial = 0;
      if (!signal || !kest_connection_send(client->connection(), signal.get(), &serial))
        return 1;
      signal_serials.push_back(serial);
    }
    MessagePtr finish(new_call("org.example.Open", IFACE, "Finish", true));
    client->send(finish.get());
    for (size_t i = 0; i < serials.size(); ++i) {
      uint32_t serial = serials[i];
      MessagePtr reply = client->wait_for([serial](KestMessage *m) { return is_reply_to(m, serial); });
      std::string outcome = !reply                                                          ? "no answer"
                            : kest_message_get_type(reply.get()) == KEST_MESSAGE_TYPE_ERROR ? error_of(reply.get())
                                                                                            : "answered";
      kest_test::write_text(report, std::string(SEND_CASES[i].name) + "\t" + outcome + "\n");
    }
    int answers = client->count_for(
        [&](KestMessage *m) { return is_reply_to(m, signal_serials[0]) || is_reply_to(m, signal_serials[1]); },
        QUIET_MS);
    kest_test::write_text(report, "Broadcasts\t" + std::to_string(answers) + " answers\n");
    return 0;
  }));
  const pid_t child_pid = child.pid();
  std::string child_name = read_child_name(&child);
  ASSERT_FALSE(child_name.empty());

  // The owner of org.example.Open answers what reaches it, up to Finish.
  std::vector<std::string> reached;
  for (;;) {
    MessagePtr call = open_owner->wait_for([](KestMessage *m) {
      return kest_message_get_type(m) == KEST_MESSAGE_TYPE_METHOD_CALL && has_example_interface(m);
    });
    if (!call)
      break;
    EXPECT_STREQ(kest_message_get_sender(call.get()), child_name.c_str());
    if (std::string(kest_message_get_member(call.get())) == "Finish")
      break;
    reached.push_back(name_of(call.get()));
    MessagePtr reply(kest_message_new_method_return(call.get()));
    ASSERT_TRUE(open_owner->send(reply.get()));
  }
  EXPECT_EQ(reached, (std::vector<std::string>{"org.example.Iface.AllowedMember", "org.example.Other.DeniedMember"}));
  // The broadcasts came before Finish.
  std::vector<std::string> signals;
  while (MessagePtr signal = open_owner->wait_for(
             [](KestMessage *m) {
               return kest_message_get_type(m) == KEST_MESSAGE_TYPE_SIGNAL && has_example_interface(m);
             },
             0))
    signals.push_back(name_of(signal.get()));
  EXPECT_EQ(signals, std::vector<std::string>{"org.example.Iface.Broadcast"});

  std::vector<std::string> report = child.rest();
  EXPECT_EQ(child.finish(), 0);
  ASSERT_EQ(report.size(), std::size(SEND_CASES) + 1);
  EXPECT_EQ(report.back(), "Broadcasts\t0 answers");
  report.pop_back();
  for (size_t i = 0; i < report.size(); ++i) {
    const SendCase &c = SEND_CASES[i];
    std::string expected = "answered";
    if (c.matched_rules > 0) {
      Refusal r{"Rejected send message", c.matched_rules, "method_call", child_name, loginfo(nobody_.uid, child_pid)};
      if (c.interface != nullptr)
        r.interface = c.interface;
      r.member = c.member;
      r.destination = destination_of(c);
      r.recipient_info = r.destination == KEST_SERVICE_KEST ? "bus" : loginfo(0, getpid());
      expected = std::string(KEST_ERROR_ACCESS_DENIED) + ": " + r.text();
    }
    EXPECT_EQ(report[i], std::string(c.name) + "\t" + expected) << c.name;
  }

  auto any_call = [](KestMessage *m) {
    return kest_message_get_type(m) == KEST_MESSAGE_TYPE_METHOD_CALL && has_example_interface(m);
  };
  EXPECT_EQ(denied_owner->count_for(any_call, QUIET_MS), 0);
  EXPECT_EQ(group_denied_owner->count_for(any_call, QUIET_MS), 0);
  EXPECT_EQ(denied_queued->count_for(any_call, QUIET_MS), 0);
}

// A call and a signal that nobody's receive rules refuse (by interface,
// by sender) reach nobody and are logged; the sender is not told (no
// error, no reply).  The
// same sender's allowed call is answered, although it owns a name that
// nobody may not send to: a deny rule never stops a requested reply.
TEST_F(PolicyUserTest, ReceiveDeniedByUserRules) {
  auto sender = root_client();
  own(sender.get(), "org.example.Denied");
  auto shunned = root_client();
  own(shunned.get(), "org.example.Shunned");

  UserChild child;
  ASSERT_TRUE(child.start(nobody_, [&](int report) {
    auto client = connect_and_report(address_, report);
    if (!client)
      return 1;
    for (;;) {
      MessagePtr m = client->wait_for(has_example_interface);
      if (!m)
        return 1;
      kest_test::write_text(report, "got " + name_of(m.get()) + "\n");
      std::string member = kest_message_get_member(m.get());
      if (member == "Finish")
        return 0;
      if (member == "Echo") {
        MessagePtr reply(kest_message_new_method_return(m.get()));
        if (!reply || !client->send(reply.get()))
          return 1;
      }
    }
  }));
  const pid_t child_pid = child.pid();
  std::string child_name = read_child_name(&child);
  ASSERT_FALSE(child_name.empty());
  size_t log_from = daemon_->err_text().size();

  MessagePtr refused_call(new_call(child_name, "org.example.NoReceive", "Call"));
  uint32_t refused_serial = 0;
  ASSERT_TRUE(kest_connection_send(sender->connection(), refused_call.get(), &refused_serial));
  MessagePtr refused_signal(new_signal(child_name, "org.example.NoReceive", "Signal"));
  ASSERT_TRUE(sender->send(refused_signal.get()));
  MessagePtr shunned_call(new_call(child_name, IFACE, "FromShunned"));
  uint32_t shunned_serial = 0;
  ASSERT_TRUE(kest_connection_send(shunned->connection(), shunned_call.get(), &shunned_serial));
  kest_connection_flush(shunned->connection());
  // The shunned call is handled before the sender's next one: the bus
  // answers each client's messages in order, and this one's call to the
  // bus comes after it.
  ASSERT_EQ(shunned->call_bus("GetId", nullptr, KEST_TYPE_INVALID), "");
  std::string error;
  MessagePtr echo(new_call(child_name, IFACE, "Echo"));
  MessagePtr reply = sender->call(echo.get(), &error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(kest_message_get_type(reply.get()), KEST_MESSAGE_TYPE_METHOD_RETURN);
  MessagePtr finish(new_call(child_name, IFACE, "Finish", true));
  ASSERT_TRUE(sender->send(finish.get()));

  EXPECT_EQ(child.rest(), (std::vector<std::string>{"got org.example.Iface.Echo", "got org.example.Iface.Finish"}));
  EXPECT_EQ(child.finish(), 0);
  // Anything owed for the refused call was queued before the echo's reply.
  EXPECT_EQ(sender->count_for([&](KestMessage *m) { return is_reply_to(m, refused_serial); }, QUIET_MS), 0);
  // Its answer, if any, came before that of GetId: one read finds it.
  EXPECT_EQ(shunned->count_for([&](KestMessage *m) { return is_reply_to(m, shunned_serial); }, 50), 0);

  Refusal r{"Rejected receive message", 2, "method_call", sender->name(), loginfo(0, getpid())};
  r.interface = "org.example.NoReceive";
  r.member = "Call";
  r.destination = child_name;
  r.recipient_info = loginfo(nobody_.uid, child_pid);
  EXPECT_TRUE(daemon_->wait_for_err(r.text() + "\n", log_from)) << daemon_->err_text().substr(log_from);
  r.type = "signal";
  r.member = "Signal";
  EXPECT_TRUE(daemon_->wait_for_err(r.text() + "\n", log_from)) << daemon_->err_text().substr(log_from);
  r.type = "method_call";
  r.sender = shunned->name();
  r.interface = IFACE;
  r.member = "FromShunned";
  EXPECT_TRUE(daemon_->wait_for_err(r.text() + "\n", log_from)) << daemon_->err_text().substr(log_from);
}

// RequestName as nobody: exact names, prefixes (which cover the name
// itself and its dotted children only) and group rules refuse; other
// names are granted.  Root may own the names nobody may not.
TEST_F(PolicyUserTest, OwnDeniedByUserAndGroupRules) {
  struct OwnCase {
    const char *name;
    bool allowed;
  };
  static const OwnCase CASES[] = {
      {"org.example.Reserved", false},      {"org.example.Tree", false},     {"org.example.Tree.Leaf", false},
      {"org.example.Tree.Leaf.Bud", false}, {"org.example.TreeHouse", true}, {"org.example.GroupOwned", false},
      {"org.example.Free", true},
  };

  UserChild child;
  ASSERT_TRUE(child.start(nobody_, [&](int report) {
    auto client = connect_and_report(address_, report);
    if (!client)
      return 1;
    for (const OwnCase &c : CASES) {
      KestError error = KEST_ERROR_INIT;
      int answer = kest_bus_request_name(client->connection(), c.name, KEST_NAME_FLAG_DO_NOT_QUEUE, &error);
      std::string outcome = answer >= 0
                                ? std::to_string(answer)
                                : std::string(error.name) + ": " + (error.message != nullptr ? error.message : "");
      kest_error_free(&error);
      kest_test::write_text(report, std::string(c.name) + "\t" + outcome + "\n");
    }
    return 0;
  }));
  std::string child_name = read_child_name(&child);
  ASSERT_FALSE(child_name.empty());
  std::vector<std::string> report = child.rest();
  EXPECT_EQ(child.finish(), 0);

  std::vector<std::string> expected;
  for (const OwnCase &c : CASES)
    expected.push_back(std::string(c.name) + "\t" +
                       (c.allowed ? std::to_string(KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER)
                                  : std::string(KEST_ERROR_ACCESS_DENIED) + ": Connection \"" + child_name +
                                        "\" is not allowed to own the service \"" + c.name +
                                        "\" due to security policies in the configuration file"));
  EXPECT_EQ(report, expected);

  auto root = root_client();
  for (const OwnCase &c : CASES)
    own(root.get(), c.name);
}

// nobody eavesdrops on everything; its deny rule with eavesdrop="true"
// keeps it from copies of org.example.Secret messages addressed to
// others, but not from those addressed to it nor from broadcasts.
TEST_F(PolicyUserTest, EavesdroppingLimitedByUserRules) {
  auto sender = root_client();
  auto addressee = root_client();

  UserChild child;
  ASSERT_TRUE(child.start(nobody_, [&](int report) {
    auto client = connect_and_report(address_, report);
    if (!client)
      return 1;
    std::string outcome = client->add_match("eavesdrop='true'");
    kest_test::write_text(report, "match " + outcome + "\n");
    if (!outcome.empty())
      return 1;
    for (;;) {
      MessagePtr m = client->wait_for(has_example_interface);
      if (!m)
        return 1;
      std::string member = kest_message_get_member(m.get());
      if (member == "Finish")
        return 0;
      const char *destination = kest_message_get_destination(m.get());
      bool to_me = destination != nullptr && destination == client->name();
      kest_test::write_text(report, name_of(m.get()) +
                                        (to_me                    ? " to me"
                                         : destination != nullptr ? " to other"
                                                                  : "") +
                                        "\n");
    }
  }));
  std::string child_name = read_child_name(&child);
  ASSERT_FALSE(child_name.empty());
  std::string line;
  ASSERT_TRUE(child.line(&line));
  ASSERT_EQ(line, "match ");

  ASSERT_EQ(addressee->add_match("type='signal',interface='org.example.Secret'"), "");
  const std::string other = addressee->name();
  std::vector<MessagePtr> messages;
  messages.emplace_back(new_call(other, "org.example.Open", "Call", true));
  messages.emplace_back(new_call(other, "org.example.Secret", "Call", true));
  messages.emplace_back(new_signal(other, "org.example.Secret", "Signal"));
  messages.emplace_back(new_signal("", "org.example.Secret", "Broadcast"));
  messages.emplace_back(new_call(child_name, "org.example.Secret", "Direct", true));
  messages.emplace_back(new_call(child_name, IFACE, "Finish", true));
  for (const MessagePtr &m : messages)
    ASSERT_TRUE(sender->send(m.get()));

  EXPECT_EQ(child.rest(), (std::vector<std::string>{"org.example.Open.Call to other", "org.example.Secret.Broadcast",
                                                    "org.example.Secret.Direct to me"}));
  EXPECT_EQ(child.finish(), 0);
  // The addressee itself got all of its own.
  std::vector<std::string> got;
  while (MessagePtr m = addressee->wait_for(has_example_interface, QUIET_MS))
    got.push_back(name_of(m.get()));
  EXPECT_EQ(got, (std::vector<std::string>{"org.example.Open.Call", "org.example.Secret.Call",
                                           "org.example.Secret.Signal", "org.example.Secret.Broadcast"}));
}

// nobody writes other names into the sender field: a root client's
// unique name, a well-known name that client owns, the bus's own name.
// The recipient sees nobody's unique name every time, also on the Hello
// it eavesdrops (sent before nobody had a name), and the reply to a
// forged call goes back to nobody, not to the name it claimed.
TEST_F(PolicyUserTest, ForgedSenderIsReplaced) {
  auto recipient = root_client();
  auto impersonated = root_client();
  own(impersonated.get(), "org.example.Impersonated");
  ASSERT_EQ(recipient->add_match("type='signal',interface='org.example.Forged'"), "");
  ASSERT_EQ(recipient->add_match("eavesdrop='true',interface='org.ostrel.Kest',member='Hello'"), "");
  const std::string recipient_name = recipient->name();
  const std::vector<std::string> forged = {impersonated->name(), "org.example.Impersonated", KEST_SERVICE_KEST};

  UserChild child;
  ASSERT_TRUE(child.start(nobody_, [&](int report) {
    auto client = std::make_unique<BusClient>(address_, false);
    MessagePtr hello(kest_message_new_method_call(KEST_SERVICE_KEST, KEST_PATH_KEST, KEST_INTERFACE_KEST, "Hello"));
    if (!client->connected() || !hello || !kest_message_set_sender(hello.get(), forged[0].c_str()))
      return 1;
    std::string error;
    MessagePtr welcome = client->call(hello.get(), &error);
    KestError e = KEST_ERROR_INIT;
    const char *unique_name = nullptr;
    if (!welcome || !kest_message_get_args(welcome.get(), &e, KEST_TYPE_STRING, &unique_name, KEST_TYPE_INVALID) ||
        !kest_bus_set_unique_name(client->connection(), unique_name)) {
      kest_test::write_text(report, "no Hello: " + error + "\n");
      kest_error_free(&e);
      return 1;
    }
    kest_test::write_text(report, std::string("name ") + unique_name + "\n");
    for (const std::string &name : forged) {
      MessagePtr unicast(new_signal(recipient_name, "org.example.Forged", "Unicast"));
      MessagePtr broadcast(new_signal("", "org.example.Forged", "Broadcast"));
      if (!unicast || !broadcast || !kest_message_set_sender(unicast.get(), name.c_str()) ||
          !kest_message_set_sender(broadcast.get(), name.c_str()) || !client->send(unicast.get()) ||
          !client->send(broadcast.get()))
        return 1;
    }
    MessagePtr call(new_call(recipient_name, "org.example.Forged", "Call"));
    if (!call || !kest_message_set_sender(call.get(), forged[0].c_str()))
      return 1;
    error.clear();
    MessagePtr reply = client->call(call.get(), &error);
    kest_test::write_text(report, reply ? "reply from " + std::string(kest_message_get_sender(reply.get())) + "\n"
                                        : "no reply: " + error + "\n");
    return 0;
  }));
  std::string child_name = read_child_name(&child);
  ASSERT_FALSE(child_name.empty());

  MessagePtr hello = recipient->wait_for([](KestMessage *m) { return kest_message_has_member(m, "Hello"); });
  ASSERT_TRUE(hello);
  EXPECT_STREQ(kest_message_get_sender(hello.get()), child_name.c_str());
  for (size_t i = 0; i < 2 * forged.size(); ++i) {
    MessagePtr signal = recipient->wait_for(has_example_interface);
    ASSERT_TRUE(signal) << "signal " << i;
    EXPECT_EQ(name_of(signal.get()), i % 2 == 0 ? "org.example.Forged.Unicast" : "org.example.Forged.Broadcast");
    EXPECT_STREQ(kest_message_get_sender(signal.get()), child_name.c_str()) << "forged " << forged[i / 2];
  }
  MessagePtr call = recipient->wait_for(has_example_interface);
  ASSERT_TRUE(call);
  EXPECT_EQ(name_of(call.get()), "org.example.Forged.Call");
  EXPECT_STREQ(kest_message_get_sender(call.get()), child_name.c_str());
  MessagePtr reply(kest_message_new_method_return(call.get()));
  ASSERT_TRUE(recipient->send(reply.get()));

  EXPECT_EQ(child.rest(), std::vector<std::string>{"reply from " + recipient_name});
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(impersonated->count_for([](KestMessage *m) { return kest_message_get_type(m) != KEST_MESSAGE_TYPE_SIGNAL; },
                                    QUIET_MS),
            0);
}

// Under default rules that only allow requested replies, a method return
// or error nobody asked for, and a second reply to an answered call, are
// refused with the send refusal and never reach the addressee; the one
// requested reply does.
TEST_F(PolicyUserTest, UnrequestedRepliesAreDropped) {
  auto caller = root_client();
  auto replier = root_client();

  MessagePtr call(new_call(replier->name(), IFACE, "Call"));
  uint32_t call_serial = 0;
  ASSERT_TRUE(kest_connection_send(caller->connection(), call.get(), &call_serial));
  kest_connection_flush(caller->connection());
  MessagePtr received = replier->wait_for(has_example_interface);
  ASSERT_TRUE(received);

  struct ReplyCase {
    const char *name;
    int type;
    uint32_t reply_serial;
  };
  const ReplyCase cases[] = {
      {"Requested", KEST_MESSAGE_TYPE_METHOD_RETURN, call_serial},
      {"Again", KEST_MESSAGE_TYPE_METHOD_RETURN, call_serial},
      {"AgainAsError", KEST_MESSAGE_TYPE_ERROR, call_serial},
      {"NeverCalled", KEST_MESSAGE_TYPE_METHOD_RETURN, call_serial + 1000},
      {"NeverCalledError", KEST_MESSAGE_TYPE_ERROR, call_serial + 1000},
  };
  for (const ReplyCase &c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr reply(kest_message_new(c.type));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(kest_message_set_destination(reply.get(), caller->name().c_str()));
    ASSERT_TRUE(kest_message_set_reply_serial(reply.get(), c.reply_serial));
    if (c.type == KEST_MESSAGE_TYPE_ERROR) {
      ASSERT_TRUE(kest_message_set_error_name(reply.get(), "org.example.Error.Bogus"));
    }
    uint32_t serial = 0;
    ASSERT_TRUE(kest_connection_send(replier->connection(), reply.get(), &serial));
    kest_connection_flush(replier->connection());

    if (c.reply_serial == call_serial && std::string(c.name) == "Requested") {
      MessagePtr got = caller->wait_for([&](KestMessage *m) { return is_reply_to(m, call_serial); });
      ASSERT_TRUE(got);
      EXPECT_EQ(kest_message_get_type(got.get()), KEST_MESSAGE_TYPE_METHOD_RETURN);
      continue;
    }
    MessagePtr refusal = replier->wait_for([&](KestMessage *m) { return is_reply_to(m, serial); });
    ASSERT_TRUE(refusal);
    Refusal r{"Rejected send message", 0, c.type == KEST_MESSAGE_TYPE_ERROR ? "error" : "method_return",
              replier->name(), loginfo(0, getpid())};
    if (c.type == KEST_MESSAGE_TYPE_ERROR)
      r.error_name = "org.example.Error.Bogus";
    r.destination = caller->name();
    r.recipient_info = loginfo(0, getpid());
    EXPECT_EQ(error_of(refusal.get()), std::string(KEST_ERROR_ACCESS_DENIED) + ": " + r.text());
  }
  EXPECT_EQ(caller->count_for([](KestMessage *m) { return kest_message_get_reply_serial(m) != 0; }, QUIET_MS), 0);
}

// A reload changes the rules for connections that register afterwards
// only: a nobody client registered before keeps its rules through two
// reloads (a new per-user send denial, then a connect denial), while new
// nobody clients get the send refusal and then are not let in at all.
TEST(PolicyReloadTest, RegisteredConnectionsKeepTheirRules) {
  Account nobody;
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as another user";
  if (!lookup_nobody(&nobody))
    GTEST_SKIP() << "needs the account nobody and its group";
  const std::string defaults =
      "    <allow user=\"*\"/>\n    <allow send_destination=\"*\"/>\n    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n";
  const std::string deny_send =
      "  <policy user=\"nobody\">\n    <deny send_destination=\"org.example.Open\"/>\n  </policy>\n";
  TempDir dir;
  const std::string socket = dir.file("s");
  auto config = [&](const std::string &more_defaults, const std::string &more) {
    return kest_test::bus_config_text(
        {"unix:path=" + socket}, "",
        "  <policy context=\"default\">\n" + defaults + more_defaults + "  </policy>\n" + more);
  };

  DaemonProcess daemon(KEST_DAEMON_PATH);
  ASSERT_TRUE(daemon.start_bus(dir.path(), config("", "")));
  ASSERT_TRUE(open_to_others(dir.path(), socket));
  if (!reachable_by(nobody, socket))
    GTEST_SKIP() << OUT_OF_REACH;
  const std::string address = daemon.address();
  BusClient root(address);
  ASSERT_TRUE(root.connected()) << root.failure();
  KestError error = KEST_ERROR_INIT;
  ASSERT_EQ(kest_bus_request_name(root.connection(), "org.example.Open", KEST_NAME_FLAG_DO_NOT_QUEUE, &error),
            KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER);

  // Calls org.example.Open and the bus; reports "<call outcome> <GetId outcome>".
  auto call_open_and_bus = [](BusClient *client) {
    std::string error;
    MessagePtr call(new_call("org.example.Open", IFACE, "Call"));
    MessagePtr reply = client->call(call.get(), &error);
    std::string bus = client->call_bus("GetId", nullptr, KEST_TYPE_INVALID);
    return (reply ? std::string("answered") : error) + " " + (bus.empty() ? "id" : bus);
  };
  UserChild early;
  ASSERT_TRUE(early.start(nobody, [&](int report) {
    auto client = connect_and_report(address, report);
    if (!client)
      return 1;
    for (;;) {
      MessagePtr m = client->wait_for(has_example_interface);
      if (!m || std::string(kest_message_get_member(m.get())) == "Finish")
        return m ? 0 : 1;
      kest_test::write_text(report, call_open_and_bus(client.get()) + "\n");
    }
  }));
  std::string early_name = read_child_name(&early);
  ASSERT_FALSE(early_name.empty());

  // Lets the early client call once, answering its call to org.example.Open.
  auto early_round = [&]() {
    MessagePtr proceed(new_call(early_name, IFACE, "Proceed", true));
    EXPECT_TRUE(root.send(proceed.get()));
    MessagePtr call = root.wait_for(has_example_interface);
    EXPECT_TRUE(call);
    if (call) {
      MessagePtr reply(kest_message_new_method_return(call.get()));
      EXPECT_TRUE(root.send(reply.get()));
    }
    std::string line;
    EXPECT_TRUE(early.line(&line));
    return line;
  };
  auto reload = [&](const std::string &text) {
    ASSERT_TRUE(kest_test::write_file(daemon.config_path(), text));
    ASSERT_EQ(root.call_bus("ReloadConfig", nullptr, KEST_TYPE_INVALID), "");
  };
  // A nobody client that registers now and calls org.example.Open.
  auto late_client = [&](std::vector<std::string> *report) {
    UserChild late;
    ASSERT_TRUE(late.start(nobody, [&](int out) {
      auto client = connect_and_report(address, out);
      if (client)
        kest_test::write_text(out, call_open_and_bus(client.get()) + "\n");
      return 0;
    }));
    *report = late.rest();
    EXPECT_EQ(late.finish(), 0);
  };

  EXPECT_EQ(early_round(), "answered id");

  reload(config("", deny_send));
  EXPECT_EQ(early_round(), "answered id");
  std::vector<std::string> report;
  late_client(&report);
  ASSERT_EQ(report.size(), 2u);
  ASSERT_EQ(report[0].rfind("name ", 0), 0u) << report[0];
  EXPECT_EQ(report[1].rfind(std::string(KEST_ERROR_ACCESS_DENIED) +
                                ": Rejected send message, 2 matched rules; "
                                "type=\"method_call\", sender=\"" +
                                report[0].substr(5) + "\"",
                            0),
            0u)
      << report[1];
  EXPECT_EQ(report[1].substr(report[1].size() - 3), " id");

  reload(config("    <deny user=\"nobody\"/>\n", deny_send));
  EXPECT_EQ(early_round(), "answered id");
  late_client(&report);
  EXPECT_EQ(report, std::vector<std::string>{"refused " KEST_ERROR_NO_REPLY ": " + std::string(NO_REPLY_TEXT)});

  MessagePtr finish(new_call(early_name, IFACE, "Finish", true));
  ASSERT_TRUE(root.send(finish.get()));
  EXPECT_EQ(early.rest(), std::vector<std::string>{});
  EXPECT_EQ(early.finish(), 0);
  root.close();
  EXPECT_EQ(daemon.stop(), 0) << daemon.err_text();
}

// Who may connect: the uid and group rules of the default and mandatory
// policies, the last match deciding, and without any the daemon's own
// user only.  Each case runs its own daemon; "GROUP" stands for nobody's
// primary group.
struct ConnectCase {
  const char *name;
  std::string default_rules;
  std::string mandatory_rules;
  bool nobody_connects;
  bool root_connects;
};
void PrintTo(const ConnectCase &c, std::ostream *os) { *os << c.name; }

class ConnectRuleTest : public testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectRuleTest, DecidesWhoMayConnect) {
  const ConnectCase &c = GetParam();
  Account nobody;
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as another user";
  if (!lookup_nobody(&nobody))
    GTEST_SKIP() << "needs the account nobody and its group";
  auto with_group = [&](std::string rules) {
    for (size_t at; (at = rules.find("GROUP")) != std::string::npos;)
      rules.replace(at, 5, nobody.group);
    return rules;
  };
  std::string policy = "  <policy context=\"default\">\n" + with_group(c.default_rules) +
                       "    <allow send_destination=\"*\"/>\n    <allow eavesdrop=\"true\"/>\n"
                       "    <allow own=\"*\"/>\n  </policy>\n";
  if (!c.mandatory_rules.empty())
    policy += "  <policy context=\"mandatory\">\n" + with_group(c.mandatory_rules) + "  </policy>\n";

  TempDir dir;
  DaemonProcess daemon(KEST_DAEMON_PATH);
  std::string socket = dir.file("s");
  ASSERT_TRUE(daemon.start_bus(dir.path(), kest_test::bus_config_text({"unix:path=" + socket}, "", policy)));
  ASSERT_TRUE(open_to_others(dir.path(), socket));
  if (!reachable_by(nobody, socket))
    GTEST_SKIP() << OUT_OF_REACH;
  const std::string address = daemon.address();

  UserChild child;
  ASSERT_TRUE(child.start(nobody, [&](int report) {
    auto client = connect_and_report(address, report);
    if (client)
      kest_test::write_text(report, "id " + client->call_bus("GetId", nullptr, KEST_TYPE_INVALID) + "\n");
    return 0;
  }));
  std::vector<std::string> report = child.rest();
  EXPECT_EQ(child.finish(), 0);
  ASSERT_FALSE(report.empty());
  if (c.nobody_connects) {
    EXPECT_EQ(report[0].rfind("name :", 0), 0u) << report[0];
    EXPECT_EQ(report, (std::vector<std::string>{report[0], "id "}));
  } else {
    // The daemon closes the connection right after authenticating it, so
    // the Hello already sent is never answered.
    EXPECT_EQ(report, std::vector<std::string>{"refused " KEST_ERROR_NO_REPLY ": " + std::string(NO_REPLY_TEXT)});
  }

  BusClient root(address);
  EXPECT_EQ(root.connected(), c.root_connects) << root.failure();
  EXPECT_EQ(daemon.stop(), 0) << daemon.err_text();
}

const std::string ALLOW_ALL = "    <allow user=\"*\"/>\n";
const std::string DENY_NOBODY = "    <deny user=\"nobody\"/>\n";
const std::string ALLOW_NOBODY = "    <allow user=\"nobody\"/>\n";

INSTANTIATE_TEST_SUITE_P(
    Rules, ConnectRuleTest,
    testing::Values(ConnectCase{"NoUserRules", "", "", false, true},
                    ConnectCase{"AllowEveryUser", ALLOW_ALL, "", true, true},
                    ConnectCase{"DenyAfterAllowEveryUser", ALLOW_ALL + DENY_NOBODY, "", false, true},
                    ConnectCase{"AllowAfterDeny", DENY_NOBODY + ALLOW_NOBODY, "", true, true},
                    ConnectCase{"AllowThatUser", ALLOW_NOBODY, "", true, true},
                    ConnectCase{"AllowThatGroup", "    <allow group=\"GROUP\"/>\n", "", true, true},
                    ConnectCase{"DenyGroupAfterAllowUser", ALLOW_NOBODY + "    <deny group=\"GROUP\"/>\n", "", false,
                                true},
                    ConnectCase{"MandatoryDenyOverridesDefault", ALLOW_ALL, DENY_NOBODY, false, true},
                    ConnectCase{"DenyEveryUserRefusesTheOwnUserToo", "    <deny user=\"*\"/>\n", "", false, false}),
    [](const testing::TestParamInfo<ConnectCase> &info) { return std::string(info.param.name); });

}  // namespace
