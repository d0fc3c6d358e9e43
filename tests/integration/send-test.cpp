// kest-send: the contents arguments turned into message arguments (built
// in-process and shown with the printer), the command line and its exit
// statuses, and whole runs against a stand-in bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "tests/support/child-process.h"
#include "tests/support/fake-bus.h"
#include "tests/support/test-daemon.h"
#include "tests/support/tool-process.h"
#include "tests/support/version-text.h"
#include "tools/message-printer/message-printer.h"
#include "tools/send/send-contents.h"

namespace {

using kest_test::FakeBus;
using kest_test::TempDir;
using kest_test::ToolRun;
using testing::HasSubstr;
using testing::StartsWith;

#ifdef KEST_DAEMON_PATH
const char *const kDaemonPath = KEST_DAEMON_PATH;
#else
const char *const kDaemonPath = nullptr;
#endif

const char kNoReplyText[] =
    "Did not receive a reply. Possible causes include: the remote application did not send a reply, the message bus "
    "security policy blocked the reply, the reply timeout expired, or the network connection was broken.";

std::string usage() {
  return "Usage: kest-send [--help] [--system | --session | --address=ADDRESS] [--dest=NAME] [--type=TYPE] "
         "[--print-reply[=literal]] [--reply-timeout=MSEC] <destination object path> <message name> "
         "[contents ...]\n";
}

ToolRun send(const std::vector<std::string> &args, const kest_test::EnvChanges &env = {}) {
  return kest_test::run_tool(KEST_SEND_PATH, "kest-send", args, env);
}

// Runs fn with standard output (or error) going to a temporary file and
// returns what was written.
std::string capture_fd(int fd, const std::function<void()> &fn) {
  fflush(nullptr);
  FILE *f = tmpfile();
  int saved = dup(fd);
  dup2(fileno(f), fd);
  fn();
  fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  std::string text = kest_test::contents_of(f);
  fclose(f);
  return text;
}

// The arguments one contents item becomes, as the printer shows them (the
// header line left out), or the complaint on standard error.
struct Built {
  bool ok;
  std::string printed;
  std::string err;
};

Built build(const std::string &item) {
  Built b{};
  KestMessage *message = kest_message_new_signal("/p", "a.b", "M");
  if (message == nullptr)
    return b;
  KestMessageIter iter;
  kest_message_iter_init_append(message, &iter);
  b.err = capture_fd(2, [&] { b.ok = append_contents_arg(&iter, "send", item.c_str()); });
  if (b.ok) {
    std::string all = capture_fd(1, [&] { print_message(message, KEST_FALSE); });
    b.printed = all.substr(all.find('\n') + 1);
  }
  kest_message_unref(message);
  return b;
}

struct ContentsCase {
  const char *item;
  const char *printed;
};

TEST(SendContentsTest, ItemsBecomeArguments) {
  const ContentsCase cases[] = {
      // Numbers: base 0, trailing text ignored, no number is 0, low bits kept.
      {"int32:0x10", "   int32 16\n"},
      {"int32:010", "   int32 8\n"},
      {"int32:12abc", "   int32 12\n"},
      {"int32:abc", "   int32 0\n"},
      {"int32:-7", "   int32 -7\n"},
      {"byte:300", "   byte 44\n"},
      {"byte:0xff", "   byte 255\n"},
      {"int16:70000", "   int16 4464\n"},
      {"uint16:-1", "   uint16 65535\n"},
      {"uint32:4294967297", "   uint32 1\n"},
      {"int64:-0x10", "   int64 -16\n"},
      {"uint64:18446744073709551615", "   uint64 18446744073709551615\n"},
      {"double:2.5", "   double 2.5\n"},
      {"double:1e3x", "   double 1000\n"},
      // Text: everything after the first colon, an empty type is string.
      {"string:hello", "   string \"hello\"\n"},
      {"string:a:b", "   string \"a:b\"\n"},
      {":plain", "   string \"plain\"\n"},
      {"string:", "   string \"\"\n"},
      {"objpath:/a/b", "   object path \"/a/b\"\n"},
      {"boolean:true", "   boolean true\n"},
      {"boolean:false", "   boolean false\n"},
      // Containers.
      {"variant:boolean:true", "   variant       boolean true\n"},
      {"variant::text", "   variant       string \"text\"\n"},
      {"array:int32:1,2,3", "   array [\n      int32 1\n      int32 2\n      int32 3\n   ]\n"},
      {"array:string:", "   array [\n   ]\n"},
      {"array:string:a,,b", "   array [\n      string \"a\"\n      string \"b\"\n   ]\n"},
      {"array:byte:65,66", "   array of bytes \"AB\"\n"},
      {"dict:string:int32:a,1,b,2",
       "   array [\n      dict entry(\n         string \"a\"\n         int32 1\n      )\n"
       "      dict entry(\n         string \"b\"\n         int32 2\n      )\n   ]\n"},
      {"dict:uint16:boolean:", "   array [\n   ]\n"},
  };
  for (const ContentsCase &c : cases) {
    SCOPED_TRACE(c.item);
    Built b = build(c.item);
    EXPECT_TRUE(b.ok) << b.err;
    EXPECT_EQ(b.printed, c.printed);
    EXPECT_EQ(b.err, "");
  }
}

TEST(SendContentsTest, BadItemsAreReported) {
  const ContentsCase cases[] = {
      {"int32", "send: Data item \"int32\" is badly formed\n"},
      {"-x", "send: Data item \"-x\" is badly formed\n"},
      // Past the first colon only the part before it is shown.
      {"array:int32", "send: Data item \"array\" is badly formed\n"},
      {"variant:5", "send: Data item \"variant\" is badly formed\n"},
      {"dict:string:int32", "send: Data item \"dict\" is badly formed\n"},
      {"boolean:yes", "send: Expected \"true\" or \"false\" instead of \"yes\"\n"},
      {"array:boolean:true,1", "send: Expected \"true\" or \"false\" instead of \"1\"\n"},
      {"float:1", "send: Unknown type \"float\"\n"},
      {"array:array:1", "send: Unknown type \"array\"\n"},
      {"variant:dict:1", "send: Unknown type \"dict\"\n"},
      {"dict:string::a,1", "send: Unknown type \"\"\n"},
      {"dict:float:int32:a,1", "send: Unknown type \"float\"\n"},
      {"dict:string:int32:a,1,b", "send: Malformed dictionary\n"},
      {"objpath:", "send: Object path was not valid: ''\n"},
      {"variant:objpath:/a//b", "send: Object path was not valid: '/a//b'\n"},
      {"dict:objpath:int32:/a,1,x,2", "send: Object path was not valid: 'x'\n"},
      {"array:string:a,\xc3", "send: String was not valid UTF-8\n"},
  };
  for (const ContentsCase &c : cases) {
    SCOPED_TRACE(c.item);
    Built b = build(c.item);
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.err, c.printed);
  }
}

struct UsageCase {
  const char *label;
  std::vector<std::string> args;
  std::string err;
  int status;
  std::string out = "";
};

TEST(SendCommandLineTest, UsageErrorsAndExitStatuses) {
  const std::vector<UsageCase> cases = {
      {"no arguments", {}, usage(), 1},
      {"only a path", {"/p"}, usage(), 1},
      // Asked for, the usage text goes to standard output.
      {"help alone", {"--help"}, "", 0, usage()},
      {"help before a path", {"--help", "/p"}, "", 0, usage()},
      {"help among options", {"--session", "--help", "/p", "a.b"}, "", 0, usage()},
      {"version alone", {"--version"}, "", 0, kest_test::version_text("kest-send (Kest)")},
      {"version among options", {"--system", "--version", "/p", "a.b"}, "", 0, kest_test::version_text("kest-send (Kest)")},

      {"unknown option", {"--bogus", "/p", "a.b"}, usage(), 1},
      {"options but no message name", {"--session", "/p"}, usage(), 1},
      {"address without a value", {"--address", "/p", "a.b"}, "\"--address=\" requires an ADDRESS\n" + usage(), 1},
      {"address with system",
       {"--address=unix:path=/nonexistent", "--system", "/p", "a.b"},
       "\"--address\" may not be used with \"--system\" or \"--session\"\n" + usage(),
       1},
      {"session with address",
       {"--session", "--address=unix:path=/nonexistent", "/p", "a.b"},
       "\"--address\" may not be used with \"--system\" or \"--session\"\n" + usage(),
       1},
      {"error type", {"--type=error", "/p", "a.b"}, "Message type \"error\" is not supported\n", 1},
      {"unknown type", {"--type=bogus", "/p", "a.b"}, "Message type \"bogus\" is not supported\n", 1},
  };
  for (const UsageCase &c : cases) {
    SCOPED_TRACE(c.label);
    ToolRun r = send(c.args);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(SendCommandLineTest, UnreachableBusIsReported) {
  TempDir dir;
  std::string address = "unix:path=" + dir.file("nothing");
  std::string reason = "Failed to connect to socket " + dir.file("nothing") + ": No such file or directory\n";
  struct Case {
    std::vector<std::string> args;
    kest_test::EnvChanges env;
    std::string err;
  };
  const Case cases[] = {
      {{"--address=" + address, "/p", "a.b"}, {}, "Failed to open connection to \"" + address + "\" message bus: " + reason},
      {{"/p", "a.b"}, {{"KEST_SESSION_BUS_ADDRESS", address}}, "Failed to open connection to \"session\" message bus: " + reason},
      {{"--system", "/p", "a.b"}, {{"KEST_SYSTEM_BUS_ADDRESS", address}}, "Failed to open connection to \"system\" message bus: " + reason},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    ToolRun r = send(c.args, c.env);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// Runs against the stand-in bus, reached as the session bus.
class SendOverBusTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.start(dir_.path())); }
  kest_test::EnvChanges session() const { return {{"KEST_SESSION_BUS_ADDRESS", bus_.address()}}; }
  ToolRun send_session(const std::vector<std::string> &args) { return send(args, session()); }

  TempDir dir_;
  FakeBus bus_;
};

TEST_F(SendOverBusTest, SignalIsSentWithItsContents) {
  ToolRun r = send_session({"/org/x", "org.example.Iface.Changed", "int32:5", "array:string:a,b", "dict:string:byte:k,1"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(bus_.wait_for([](const std::string &log) { return log.find("signal ") != std::string::npos; }));
  EXPECT_EQ(bus_.log(), "Hello\nsignal /org/x org.example.Iface Changed iasa{sy}\n");
}

TEST_F(SendOverBusTest, BusChoiceAndAddress) {
  struct Case {
    const char *label;
    const char *option;    // "--address=" is followed by the bus's address
    const char *variable;  // the variable that names the bus, if any
    const char *log;       // an address given directly is not registered with the bus
  };
  const Case cases[] = {
      {"system bus", "--system", "KEST_SYSTEM_BUS_ADDRESS", "Hello\nsignal /a b.c D \n"},
      {"session is the default", "--session", "KEST_SESSION_BUS_ADDRESS", "Hello\nsignal /a b.c D \n"},
      {"address", "--address=", nullptr, "signal /a b.c D \n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string option = c.option;
    kest_test::EnvChanges env;
    if (c.variable != nullptr)
      env.push_back({c.variable, bus_.address()});
    else
      option += bus_.address();
    ToolRun r = send({option, "/a", "b.c.D"}, env);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(bus_.wait_for([&](const std::string &log) { return log == c.log; })) << bus_.log();
    bus_.stop();
    ASSERT_TRUE(bus_.start(dir_.path()));
  }
}

TEST_F(SendOverBusTest, MethodCallWithoutPrintReplyDoesNotWait) {
  // Nobody answers "Ignore".  A tool waiting for the reply would run into
  // the 25 s default timeout, past the 20 s that run_tool allows.
  ToolRun r = send_session({"--type=method_call", "--dest=org.example.Echo", "/p", "org.example.I.Ignore", "uint32:1"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(bus_.wait_for([](const std::string &log) { return log.find("method_call") != std::string::npos; }));
  EXPECT_EQ(bus_.count("method_call /p org.example.I Ignore u"), 1);
}

TEST_F(SendOverBusTest, PrintReplyShowsTheReply) {
  struct Case {
    const char *label;
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"typed",
       {"--print-reply", "--dest=org.example.Echo", "/p", "org.example.I.Echo", "int32:5", "string:x",
        "variant:uint16:7"},
       "method return sender=(null sender) -> dest=(null destination) reply_serial=2\n"
       "   int32 5\n   string \"x\"\n   variant       uint16 7\n"},
      {"no arguments", {"--print-reply", "--dest=org.example.Echo", "/p", "org.example.I.Echo"},
       "method return sender=(null sender) -> dest=(null destination) reply_serial=2\n"},
      // Literal values come one per line, not indented, each ending its line.
      {"literal", {"--print-reply=literal", "--dest=org.example.Echo", "/p", "org.example.I.Echo", "string:ab", "string:cd"},
       "ab\ncd\n"},
      {"literal numbers stay typed",
       {"--print-reply=literal", "--dest=org.example.Echo", "/p", "org.example.I.Echo", "int32:3"}, "int32 3\n"},
      {"literal containers",
       {"--print-reply=literal", "--dest=org.example.Echo", "/p", "org.example.I.Echo", "array:objpath:/a,/b",
        "variant::v"},
       "array [\n/a\n/b\n]\nvariant v\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ToolRun r = send_session(c.args);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(SendOverBusTest, PrintReplyFailures) {
  struct Case {
    const char *label;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"error reply", {"--print-reply", "--dest=org.example.Echo", "/p", "org.example.I.Fail"},
       "Error org.example.Failed: failed on purpose\n"},
      {"no reply in time", {"--print-reply", "--reply-timeout=200", "--dest=org.example.Echo", "/p", "org.example.I.Ignore"},
       std::string("Error org.ostrel.Kest.Error.NoReply: ") + kNoReplyText + "\n"},
      // A signal gets no reply: the wait ends with the timeout.
      {"signal with print-reply", {"--print-reply", "--reply-timeout=200", "--type=signal", "/p", "org.example.I.Sig"},
       std::string("Error org.ostrel.Kest.Error.NoReply: ") + kNoReplyText + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ToolRun r = send_session(c.args);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(bus_.count("signal /p org.example.I Sig "), 1) << bus_.log();
}

TEST_F(SendOverBusTest, BadNamesAndContentsSendNothing) {
  struct Case {
    const char *label;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"signal without dot", {"/p", "NoDot"}, "Must use org.mydomain.Interface.Signal notation, no dot in \"NoDot\"\n"},
      {"method without dot", {"--print-reply", "/p", "NoDot"},
       "Must use org.mydomain.Interface.Method notation, no dot in \"NoDot\"\n"},
      {"option-like contents", {"/p", "a.b.C", "--system"}, "kest-send: Data item \"--system\" is badly formed\n"},
      {"bad boolean", {"/p", "a.b.C", "int32:1", "boolean:yes"},
       "kest-send: Expected \"true\" or \"false\" instead of \"yes\"\n"},
      // Names the library would reject as misuse are reported as bad input.
      {"empty path element", {"/not//valid", "org.x.Y.z"}, "Object path was not valid: '/not//valid'\n"},
      {"relative path", {"--print-reply", "p", "org.x.Y.z"}, "Object path was not valid: 'p'\n"},
      {"interface of one element", {"/p", "Iface.M"}, "Interface name was not valid: 'Iface'\n"},
      {"interface with empty element", {"/p", "org..x.M"}, "Interface name was not valid: 'org..x'\n"},
      {"member starting with a digit", {"/p", "org.x.9M"}, "Member name was not valid: '9M'\n"},
      {"empty member", {"--type=method_call", "/p", "org.x."}, "Member name was not valid: ''\n"},
      {"bad destination", {"--dest=not a name", "/p", "org.x.M"}, "Bus name was not valid: 'not a name'\n"},
      {"empty destination", {"--print-reply", "--dest=", "/p", "org.x.M"}, "Bus name was not valid: ''\n"},
      {"bad objpath item", {"/p", "a.b.C", "objpath:rel"}, "kest-send: Object path was not valid: 'rel'\n"},
      {"bad objpath in an array", {"/p", "a.b.C", "array:objpath:/a,/b/"},
       "kest-send: Object path was not valid: '/b/'\n"},
      {"string not UTF-8", {"/p", "a.b.C", "string:\xff"}, "kest-send: String was not valid UTF-8\n"},
  };
  // With the default, fatal setting of warnings: no input may reach a
  // library check that would abort.
  kest_test::EnvChanges env = session();
  env.push_back({"KEST_FATAL_WARNINGS", std::nullopt});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ToolRun r = send(c.args, env);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(bus_.log().find("method_call"), std::string::npos) << bus_.log();
  EXPECT_EQ(bus_.log().find("signal"), std::string::npos) << bus_.log();
}

// Against the real bus: its own methods answer, and a call to a name
// nobody owns comes back as an error.
TEST(SendDaemonTest, PrintReplyFromTheDaemon) {
  if (kDaemonPath == nullptr)
    GTEST_SKIP() << "kest-daemon is not built";
  TempDir dir;
  kest_test::TestDaemon daemon;
  ASSERT_TRUE(daemon.start(kDaemonPath, dir.path()));
  kest_test::EnvChanges env = {{"KEST_SESSION_BUS_ADDRESS", daemon.address()}};
  const std::vector<std::string> bus = {"--dest=org.ostrel.Kest", "/org/ostrel/Kest"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), bus.begin(), bus.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  ToolRun r = send(with({"--print-reply"}, {"org.ostrel.Kest.NameHasOwner", "string:org.ostrel.Kest"}), env);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "method return sender=org.ostrel.Kest -> dest=:1.0 reply_serial=2\n   boolean true\n");

  r = send(with({"--print-reply=literal"}, {"org.ostrel.Kest.GetId"}), env);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9a-f]{32}\n"))) << r.out;

  r = send({"--print-reply", "--dest=org.example.Nobody", "/p", "org.example.I.M"}, env);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, StartsWith("Error org.ostrel.Kest.Error."));

  r = send({"/org/x", "org.example.I.Changed", "int32:1"}, env);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The system bus is found through its variable the same way.
  r = send({"--system", "--print-reply", "--dest=org.ostrel.Kest", "/org/ostrel/Kest", "org.ostrel.Kest.NameHasOwner",
            "string:org.example.Silent"},
           {{"KEST_SYSTEM_BUS_ADDRESS", daemon.address()}});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "method return sender=org.ostrel.Kest -> dest=:1.4 reply_serial=2\n   boolean false\n");

  // A name whose owner never answers: the reply timeout ends the wait.
  KestError error;
  kest_error_init(&error);
  KestConnection *silent = kest_connection_open_private(daemon.address().c_str(), &error);
  ASSERT_NE(silent, nullptr) << error.message;
  ASSERT_TRUE(kest_bus_register(silent, &error)) << error.message;
  ASSERT_EQ(kest_bus_request_name(silent, "org.example.Silent", 0, &error), KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  r = send({"--print-reply", "--reply-timeout=300", "--dest=org.example.Silent", "/p", "org.example.I.M"}, env);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, std::string("Error org.ostrel.Kest.Error.NoReply: ") + kNoReplyText + "\n");
  kest_connection_close(silent);
  kest_connection_unref(silent);
  kest_shutdown();
}

}  // namespace
