// kest-ctl as a program against a real kest-daemon: its command-line and
// argument errors with their exact lines, typed calls whose printed replies
// read back as arguments, names, objects and introspection of a test
// service, monitoring parsed as JSON, a capture checked byte for byte, the
// bus's statistics after known traffic, and who may read a connection's
// statistics on a system bus.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kest/kest-bus.h"
#include "kest/kest-connection.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "tests/support/bus-client.h"
#include "tests/support/child-process.h"
#include "tests/support/daemon-process.h"
#include "tests/support/tool-process.h"

namespace {

using kest_test::BackgroundTool;
using kest_test::BusClient;
using kest_test::DaemonProcess;
using kest_test::MessagePtr;
using kest_test::TempDir;
using kest_test::ToolRun;
using json = nlohmann::json;

// The build passes in the helper directory as KEST_TEST_HELPER_DIR, so the tests run the service
// that was built with them. start_service is what launches it.
const std::string kService = std::string(KEST_TEST_HELPER_DIR) + "/kest-test-ctl-service";

// Runs kest-ctl with exactly these arguments, adding no address. Tests without a daemon and reads
// of a saved capture come here directly; tests against the fixture's bus go through run(), which
// puts the address in front. The env changes default to none.
ToolRun ctl(const std::vector<std::string> &args, const kest_test::EnvChanges &env = {}) {
  return kest_test::run_tool(KEST_CTL_PATH, "kest-ctl", args, env);
}

// Splits printed words as a POSIX shell does for the quoting kest-ctl
// uses: bare words and single-quoted parts, with '\'' for a quote.
std::vector<std::string> shell_split(const std::string &line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word at all: word is empty in both cases, but after '' in_word is
  // true and the empty word is kept.
  bool in_word = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    // A quoted part extends the current word, it does not begin a new one. For 'it'\''s' the first
    // part gives it, the backslash branch adds a quote, and the last part adds s, which makes the
    // single word it's.
    if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      word += line.substr(i + 1, end - i - 1);
      i = end;
      // Set even when nothing stood between the quotes, so that s '' splits into s and an empty
      // word, just as the empty string argument was first passed.
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      // Outside quotes a backslash takes the next character literally. The i + 1 test above keeps
      // this from reading past the end; a backslash that ends the line is taken as an ordinary
      // character.
      word += line[++i];
      in_word = true;
    } else if (c == ' ' || c == '\n') {
      // A run of blanks, or the newline that ends the output, closes at most one word, since
      // in_word is false again after the first of them.
      if (in_word)
        words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // Keeps the last word when the line does not end in a blank or newline.
  if (in_word)
    words.push_back(word);
  return words;
}

// Gives each test its own directory and its own daemon listening on a socket in it, so that names,
// rules and counters from one test never show up in another. Tests that need a different
// configuration stop the daemon and call start_bus again, which replaces daemon_; address() and
// run() then follow the new one.
class CtlTest : public testing::Test {
 protected:
  // The configuration is built here and not in a constructor, because a virtual call during base
  // construction would not reach a derived class's extra_config().
  void SetUp() override { start_bus(kest_test::bus_config_text({"unix:path=" + dir_.file("socket")}, extra_config())); }

  // Configuration text that a derived fixture adds to the bus's file. It is called before the
  // daemon starts, so an override can also prepare files the daemon will need.
  virtual std::string extra_config() { return ""; }

  // Also called in the middle of a test, after the running daemon was stopped, with a new socket
  // name. The ASSERT leaves just this function; when it fails during SetUp, gtest skips the test
  // body.
  void start_bus(const std::string &config) {
    daemon_ = std::make_unique<DaemonProcess>(KEST_DAEMON_PATH);
    ASSERT_TRUE(daemon_->start_bus(dir_.path(), config));
  }
  void TearDown() override {
    // Some tests stop the daemon themselves to end a monitor or a capture, so it may already be
    // down here.
    if (daemon_ != nullptr && daemon_->running())
      daemon_->stop();
  }

  // Asks daemon_ anew at each call, since a test may have replaced the daemon in the meantime.
  std::string address() const { return "--address=" + daemon_->address(); }

  // The vector is taken by value, so that the address can be inserted without changing the
  // caller's list. The option goes in front of the command word, which leaves the command's own
  // arguments in their places.
  ToolRun run(std::vector<std::string> args) {
    args.insert(args.begin(), address());
    return ctl(args);
  }
  // Runs and expects success; the output.
  std::string ok(const std::vector<std::string> &args) {
    // Success means three things: the tool ended in time, its exit status is 0 and it wrote
    // nothing to standard error. These are EXPECTs, so the output is returned even after a
    // failure; a caller that parses it as JSON may then fail a second time with a parse exception.
    ToolRun r = run(args);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  void start_service(BackgroundTool *service, const std::string &name) {
    // The name passed after the path becomes the program's first argument word; ListAndStatus
    // later expects it at the start of the reported command line.
    ASSERT_TRUE(service->start(dir_.path(), kService, "kest-test-ctl-service", {daemon_->address(), name}));
    // Waiting for the ready line keeps the test's first call from racing with the service's start.
    // The output must be exactly that line, so anything else printed first makes the wait fail.
    ASSERT_TRUE(service->wait_for_output([](const std::string &out) { return out == "ready\n"; })) << service->err();
  }

  // Declared before daemon_ so that it is destroyed after it: the directory with the socket
  // outlives the daemon object.
  TempDir dir_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// ---------------------------------------------------------------------------
// The command line and argument errors.

TEST(CtlCommandLineTest, ErrorsNameWhatFailed) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // No bus is started for these, and the expected lines name the argument at fault and not a
  // failed connection. So the table also checks that kest-ctl looks at its command line before it
  // tries to connect.
  const Case cases[] = {
      {{}, "kest-ctl: no command given (try kest-ctl --help)\n"},
      {{"frob"}, "kest-ctl: unknown command \"frob\" (try kest-ctl --help)\n"},
      {{"list", "--frob"}, "kest-ctl: unknown option \"--frob\" (try kest-ctl --help)\n"},
      {{"list", "--xml"}, "kest-ctl: list does not take the option --xml\n"},
      {{"list", "extra"}, "kest-ctl: too many arguments for list: \"extra\" is one too many (it takes no arguments)\n"},
      {{"call", "a.b", "/"}, "kest-ctl: call needs NAME PATH INTERFACE METHOD [SIGNATURE [ARGUMENT...]]\n"},
      {{"introspect", "a.b"}, "kest-ctl: introspect needs NAME PATH\n"},
      {{"call", "a.b", "x", "a.b", "M"}, "kest-ctl: \"x\" is not a valid object path\n"},
      {{"emit", "/", "nodot", "M"}, "kest-ctl: \"nodot\" is not a valid interface name\n"},
      {{"--system", "--session", "list"}, "kest-ctl: only one of --session, --system and --address= may be given\n"},
      {{"call", "--timeout=soon", "a.b", "/", "a.b", "M"}, "kest-ctl: --timeout=soon: not a number of milliseconds\n"},
      {{"call", "--expect-reply=maybe", "a.b", "/", "a.b", "M"},
       "kest-ctl: --expect-reply= takes yes or no, not \"maybe\"\n"},
  };
  for (const Case &c : cases) {
    // All cases share the assertions below, so the trace is what tells which argument list failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    ToolRun r = ctl(c.args);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  ToolRun help = ctl({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.out, testing::StartsWith("Usage: kest-ctl [--session | --system | --address=ADDRESS] COMMAND"));
}

TEST(CtlCommandLineTest, UnreachableBusIsOneLine) {
  TempDir dir;
  // Pointing the session address at a socket nobody created, in a fresh directory, keeps the test
  // away from a session bus that may be running on the machine.
  ToolRun r = ctl({"list"}, {{"KEST_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("none")}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "kest-ctl: cannot connect to the session bus: Failed to connect to socket " + dir.file("none") +
                       ": No such file or directory\n");
}

TEST_F(CtlTest, ArgumentErrorsNameTheArgument) {
  struct Case {
    std::vector<std::string> values;  // signature and arguments
    std::string err;
  };
  // Arguments are numbered from 1 after the signature, and counts and variant signatures are
  // numbered too. For ai 2 1, argument 1 is the count, argument 2 the first element, and the
  // missing second element is argument 3. For a{sv} 1 k, the count is 1, the key is 2 and the
  // variant's signature would be 3. The range cases take the first value outside the type, such as
  // 256 for a byte or -32769 for int16, so a limit that is off by one is noticed.
  const Case cases[] = {
      {{"a{"}, "invalid signature \"a{\": Dict entry started but not ended"},
      {{"ii", "1"}, "signature \"ii\" needs more arguments: argument 2 (int32) is missing"},
      {{"i", "1", "2"}, "signature \"i\" takes fewer arguments: argument 2 (\"2\") is left over"},
      {{"ai", "2", "1"}, "signature \"ai\" needs more arguments: argument 3 (int32) is missing"},
      {{"a{sv}", "1", "k"}, "signature \"a{sv}\" needs more arguments: argument 3 (variant signature) is missing"},
      {{"y", "256"}, "argument 1 (\"256\"): out of range for byte (0 to 255)"},
      {{"y", "-1"}, "argument 1 (\"-1\"): out of range for byte (0 to 255)"},
      {{"n", "-32769"}, "argument 1 (\"-32769\"): out of range for int16 (-32768 to 32767)"},
      {{"q", "65536"}, "argument 1 (\"65536\"): out of range for uint16 (0 to 65535)"},
      {{"i", "2147483648"}, "argument 1 (\"2147483648\"): out of range for int32 (-2147483648 to 2147483647)"},
      {{"u", "4294967296"}, "argument 1 (\"4294967296\"): out of range for uint32 (0 to 4294967295)"},
      {{"x", "9223372036854775808"},
       "argument 1 (\"9223372036854775808\"): out of range for int64 (-9223372036854775808 to 9223372036854775807)"},
      {{"t", "18446744073709551616"},
       "argument 1 (\"18446744073709551616\"): out of range for uint64 (0 to 18446744073709551615)"},
      {{"i", "12x"}, "argument 1 (\"12x\"): not a valid int32"},
      {{"i", ""}, "argument 1 (\"\"): not a valid int32"},
      {{"si", "a", " 1"}, "argument 2 (\" 1\"): not a valid int32"},
      {{"d", "1.5.2"}, "argument 1 (\"1.5.2\"): not a valid double"},
      {{"d", "1e999"}, "argument 1 (\"1e999\"): out of range for double"},
      {{"b", "yes"}, "argument 1 (\"yes\"): not a boolean (true or false)"},
      {{"ai", "-1"}, "argument 1 (\"-1\"): not a valid element count"},
      {{"v", "ii", "1", "2"}, "argument 1 (\"ii\"): not a single complete type for a variant"},
      {{"o", "a/b"}, "argument 1 (\"a/b\"): not a valid object path"},
      {{"g", "a{"}, "argument 1 (\"a{\"): not a valid signature"},
      {{"h", "fd:987"}, "argument 1 (\"fd:987\"): that descriptor is not open"},
      {{"h", dir_.file("missing")}, "argument 1 (\"" + dir_.file("missing") + "\"): cannot open: No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    // emit is used because a signal needs no receiver: a failure can then come from the values
    // alone and not from a missing service.
    std::vector<std::string> args = {"emit", "/a", "org.example.I", "Changed"};
    args.insert(args.end(), c.values.begin(), c.values.end());
    ToolRun r = run(args);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "kest-ctl: " + c.err + "\n");
  }
  // By default the bus may try to start a service for the name, so the error is about missing
  // service files. With --no-auto-start below, the same name fails as having no owner.
  ToolRun unknown = run({"call", "org.example.Nobody", "/a", "org.example.I", "M"});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_EQ(unknown.err,
            "kest-ctl: org.example.I.M on org.example.Nobody /a failed: org.ostrel.Kest.Error.ServiceUnknown: The name "
            "org.example.Nobody was not provided by any .service files\n");
  ToolRun no_start = run({"call", "--no-auto-start", "org.example.Nobody", "/a", "org.example.I", "M"});
  EXPECT_EQ(no_start.err,
            "kest-ctl: org.example.I.M on org.example.Nobody /a failed: org.ostrel.Kest.Error.NameHasNoOwner: Name "
            "\"org.example.Nobody\" does not exist\n");
  // status has to find the owner first, so an unknown name fails at that step, with the bus's
  // wording for an owner lookup and not for a call.
  ToolRun status = run({"status", "org.example.Nobody"});
  EXPECT_EQ(status.exit_status, 1);
  EXPECT_EQ(status.err,
            "kest-ctl: org.example.Nobody has no owner: org.ostrel.Kest.Error.NameHasNoOwner: Could not get owner of "
            "name 'org.example.Nobody': no such name\n");
}

// ---------------------------------------------------------------------------
// Calls: every type and nesting, the printed reply fed back as arguments.

TEST_F(CtlTest, CallRepliesReadBackAsArguments) {
  BackgroundTool service;
  start_service(&service, "org.example.Calc");
  struct Case {
    std::vector<std::string> args;
    std::string printed;
  };
  // The output is in a normal form and can differ from the input: 0x7f comes back as 127 and
  // -1e300 as -1e+300. Quotes appear where a shell would need them, as in 'a{sv}' or ''. In
  // aa{s(iv)} 2 1 k 5 b false 0 there are two dictionaries: the first has one entry, key k with
  // the struct of 5 and a boolean variant false, and the second has 0 entries.
  const Case cases[] = {
      {{"y", "255"}, "y 255"},
      {{"y", "0x7f"}, "y 127"},
      {{"b", "true"}, "b true"},
      {{"n", "-32768"}, "n -32768"},
      {{"q", "65535"}, "q 65535"},
      {{"i", "-2147483648"}, "i -2147483648"},
      {{"u", "4294967295"}, "u 4294967295"},
      {{"x", "-9223372036854775808"}, "x -9223372036854775808"},
      {{"t", "18446744073709551615"}, "t 18446744073709551615"},
      {{"d", "0.1"}, "d 0.1"},
      {{"d", "-1e300"}, "d -1e+300"},
      {{"s", "hello world"}, "s 'hello world'"},
      {{"s", ""}, "s ''"},
      {{"s", "it's"}, "s 'it'\\''s'"},
      {{"o", "/a/b"}, "o /a/b"},
      {{"g", "a{sv}"}, "g 'a{sv}'"},
      {{"ai", "3", "1", "2", "3"}, "ai 3 1 2 3"},
      {{"ai", "0"}, "ai 0"},
      {{"ay", "2", "0", "255"}, "ay 2 0 255"},
      {{"a{sv}", "2", "key1", "s", "hello", "key2", "i", "7"}, "'a{sv}' 2 key1 s hello key2 i 7"},
      {{"a{ys}", "1", "3", "x"}, "'a{ys}' 1 3 x"},
      {{"(ias)", "1", "2", "a", "b"}, "'(ias)' 1 2 a b"},
      {{"v", "(ii)", "1", "2"}, "v '(ii)' 1 2"},
      {{"v", "v", "s", "deep"}, "v v s deep"},
      {{"aa{s(iv)}", "2", "1", "k", "5", "b", "false", "0"}, "'aa{s(iv)}' 2 1 k 5 b false 0"},
      {{"sa(yv)d", "x", "1", "9", "as", "2", "p", "q", "2.5"}, "'sa(yv)d' x 1 9 as 2 p q 2.5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.printed);
    std::vector<std::string> args = {"call", "org.example.Calc", "/org/example/Calc", "org.example.Echo", "Echo"};
    // Copied before the case's values are added, so it holds just the call itself and can take the
    // printed words instead.
    std::vector<std::string> again = args;
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out = ok(args);
    EXPECT_EQ(out, c.printed + "\n");
    // The printed line begins with the signature, so its words are a complete argument list for a
    // second call. That call must print the same line again, which proves the output loses neither
    // type nor value.
    std::vector<std::string> words = shell_split(out);
    again.insert(again.end(), words.begin(), words.end());
    EXPECT_EQ(ok(again), out);
  }

  // A descriptor goes as a file or as fd:N; the reply carries a new one.
  ASSERT_TRUE(kest_test::write_file(dir_.file("file"), "x"));
  // The number in the reply is whatever descriptor the tool was given on receipt, which the test
  // cannot know, so just the form is matched.
  std::string fd_out = ok({"call", "org.example.Calc", "/org/example/Calc", "org.example.Echo", "Echo", "h",
                           dir_.file("file")});
  EXPECT_TRUE(std::regex_match(fd_out, std::regex("h fd:[0-9]+\n"))) << fd_out;
  // Descriptor 2 is the tool's own standard error, which is open because run_tool captures it.
  // That makes it a descriptor the test can name without opening one.
  EXPECT_TRUE(std::regex_match(
      ok({"call", "org.example.Calc", "/org/example/Calc", "org.example.Echo", "Echo", "h", "fd:2"}),
      std::regex("h fd:[0-9]+\n")));

  // JSON: typed values.
  json reply = json::parse(ok({"call", "--json", "org.example.Calc", "/org/example/Calc", "org.example.Echo", "Echo",
                               "a{sv}(tb)ay", "2", "k", "s", "v", "n", "(ii)", "1", "2", "18446744073709551615",
                               "true", "1", "7"}));
  EXPECT_EQ(reply["signature"], "a{sv}(tb)ay");
  // The body is an array with one element per top-level type. The dictionary becomes an object,
  // the struct and the byte array become arrays, and each variant keeps its signature beside its
  // value. The largest uint64 checks that big integers are not rounded through a double. Comparing
  // parsed values leaves spacing and key order open.
  EXPECT_EQ(reply["body"], json::parse(R"J([{"k":{"signature":"s","value":"v"},"n":{"signature":"(ii)","value":[1,2]}},)J"
                                       R"J([18446744073709551615,true],[7]])J"));

  // Nothing printed for an empty reply; an error reply is the failure line.
  EXPECT_EQ(ok({"call", "org.example.Calc", "/org/example/Calc", "org.example.Echo", "Echo"}), "");
  ToolRun bad = run({"call", "org.example.Calc", "/org/example/Calc", "org.example.Calc", "Nope"});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.err,
            "kest-ctl: org.example.Calc.Nope on org.example.Calc /org/example/Calc failed: org.example.Error.Unknown: "
            "no such method\n");
  // With no reply expected, the call goes and nothing is printed.
  EXPECT_EQ(ok({"call", "--expect-reply=no", "org.example.Calc", "/org/example/Calc", "org.example.Calc", "Nope"}), "");
}

// ---------------------------------------------------------------------------
// Objects and introspection of the test service.

TEST_F(CtlTest, TreeAndIntrospect) {
  BackgroundTool service;
  start_service(&service, "org.example.Calc");
  // A child followed by a sibling gets the tee, and a bar runs down past its own children; the
  // last child gets the corner and blanks below it. Calc with Sub under it and Other after it
  // covers both.
  EXPECT_EQ(ok({"tree", "org.example.Calc"}),
            "/\n"
            "└─ /org\n"
            "   └─ /org/example\n"
            "      ├─ /org/example/Calc\n"
            "      │  └─ /org/example/Calc/Sub\n"
            "      └─ /org/example/Other\n");
  // With a path given, that object becomes the root and nothing above or beside it is shown.
  EXPECT_EQ(ok({"tree", "org.example.Calc", "/org/example/Calc"}), "/org/example/Calc\n└─ /org/example/Calc/Sub\n");
  json tree = json::parse(ok({"tree", "--json", "org.example.Calc", "/org/example"}));
  EXPECT_EQ(tree, json::parse(R"({"path":"/org/example","children":[{"path":"/org/example/Calc","children":)"
                              R"([{"path":"/org/example/Calc/Sub","children":[]}]},)"
                              R"({"path":"/org/example/Other","children":[]}]})"));

  // This prints what the service declares, not what it accepts: Echo is shown without arguments
  // although it returns whatever it is sent. An argument without a name, such as the second one of
  // Changed, is printed as its type alone.
  EXPECT_EQ(ok({"introspect", "org.example.Calc", "/org/example/Calc"}),
            "interface org.example.Calc\n"
            "  annotation org.example.Version = \"2\"\n"
            "  method Add(i a, i b) -> (i sum)\n"
            "    annotation org.example.Deprecated = \"true\"\n"
            "  method Reset() -> ()\n"
            "  signal Changed(s name, v)\n"
            "  property Count u read\n"
            "interface org.example.Echo\n"
            "  method Echo() -> ()\n"
            "node Sub\n");
  std::string xml = ok({"introspect", "--xml", "org.example.Calc", "/org/example/Other"});
  // Just the end is compared, so whatever the service sends ahead of the empty node element is
  // left open.
  EXPECT_THAT(xml, testing::EndsWith("<node>\n</node>\n"));
  json doc = json::parse(ok({"introspect", "--json", "org.example.Calc", "/org/example/Calc"}));
  // The types of all input arguments are joined into one signature: a and b are both i, which
  // gives ii.
  EXPECT_EQ(doc["interfaces"][0]["methods"][0]["in"], "ii");
  EXPECT_EQ(doc["interfaces"][0]["methods"][0]["out"], "i");
  EXPECT_EQ(doc["interfaces"][0]["methods"][0]["annotations"]["org.example.Deprecated"], "true");
  EXPECT_EQ(doc["nodes"], json::parse(R"(["Sub"])"));

  // The bus lists its statistics interface.
  EXPECT_THAT(ok({"introspect", "org.ostrel.Kest", "/org/ostrel/Kest"}),
              testing::HasSubstr("interface org.ostrel.Kest.Debug.Stats\n"
                                 "  method GetStats() -> (a{sv})\n"
                                 "  method GetConnectionStats(s) -> (a{sv})\n"));
  ToolRun gone = run({"introspect", "org.example.Calc", "/nowhere"});
  EXPECT_EQ(gone.exit_status, 1);
  EXPECT_EQ(gone.err, "kest-ctl: cannot introspect org.example.Calc /nowhere: org.example.Error.NoObject: no such object\n");
}

// ---------------------------------------------------------------------------
// Names: list and status against a bus with clients, a queued owner and an
// activatable service.

class CtlNamesTest : public CtlTest {
 protected:
  // Runs from SetUp before the daemon is started, so the service directory and its file are in
  // place by the time the daemon reads its configuration.
  std::string extra_config() override {
    mkdir(dir_.file("services").c_str(), 0755);
    // Makes Sleeper a name that can be activated but has no owner. The test just lists it, so the
    // program behind it is never needed.
    kest_test::write_file(dir_.file("services/activatable.service"),
                          "[KEST Service]\nName=org.example.Sleeper\nExec=/bin/false\n");
    return "  <servicedir>" + dir_.file("services") + "</servicedir>\n";
  }
};

std::string own_comm() {
  std::string comm;
  // Reads the kernel's short name of the test process itself. The kernel ends it with a newline,
  // which is removed so that it compares equal to the command the tool reports.
  kest_test::read_file("/proc/self/comm", &comm);
  if (!comm.empty() && comm.back() == '\n')
    comm.pop_back();
  return comm;
}

std::vector<std::string> columns(const std::string &line) {
  // Splits at runs of whitespace, so column widths do not matter. It gives one word per cell
  // because the tool prints a dash where a cell would be empty.
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;)
    out.push_back(w);
  return out;
}

TEST_F(CtlNamesTest, ListAndStatus) {
  BackgroundTool service;
  start_service(&service, "org.example.Calc");
  BusClient waiting(daemon_->address());
  ASSERT_TRUE(waiting.connected()) << waiting.failure();
  KestError error;
  kest_error_init(&error);
  // The service is started first and already owns the name, and flags of 0 do not forbid queueing,
  // so this request is put in the queue. That is what fills the queued fields checked below.
  ASSERT_EQ(kest_bus_request_name(waiting.connection(), "org.example.Calc", 0, &error), 2);  // in the queue
  // Nothing sends this signal. The rule is there to be counted: this client must show 1 match rule
  // below while the service shows 0.
  ASSERT_EQ(waiting.add_match("type='signal',member='Nothing'"), "");

  json list = json::parse(ok({"list", "--json"}));
  ASSERT_TRUE(list.is_array());
  // Well-known names first, then unique ones in order; the tool is last.
  std::vector<std::string> names;
  for (const json &row : list)
    names.push_back(row["name"]);
  // Two well-known names and three unique ones: the service, the waiting client and the connection
  // of the kest-ctl run that makes the list.
  ASSERT_EQ(names.size(), 5u) << list.dump();
  EXPECT_EQ(names[0], "org.example.Calc");
  EXPECT_EQ(names[1], "org.ostrel.Kest");
  const json &calc = list[0];
  std::string service_name = calc["owner"];
  EXPECT_EQ(names[2], service_name);
  EXPECT_EQ(names[3], waiting.name());
  // Linux keeps 15 bytes of a process name, so kest-test-ctl-service is cut to kest-test-ctl-s.
  // The full name appears in the command line that status reports.
  EXPECT_EQ(calc["command"], "kest-test-ctl-s");
  EXPECT_EQ(calc["uid"], getuid());
  EXPECT_EQ(calc["user"], getpwuid(getuid())->pw_name);
  EXPECT_EQ(calc["queued"], json::array({waiting.name()}));
  EXPECT_EQ(calc["activatable"], false);
  // The bus's own row has no process id: null in JSON and a dash in the text form.
  EXPECT_EQ(list[1]["pid"], nullptr);
  // The waiting client lives inside the test program, so its row must show the test's own process
  // id and command name.
  EXPECT_EQ(list[3]["pid"], getpid());
  EXPECT_EQ(list[3]["command"], own_comm());

  // The text form: the same rows, in aligned columns.
  std::string text = ok({"list"});
  std::vector<std::string> lines;
  // The text ends in a newline, so one more getline is tried after the last row. It fails and adds
  // nothing, which keeps an empty line out of the count below.
  for (std::istringstream in(text); !in.eof();) {
    std::string line;
    if (std::getline(in, line))
      lines.push_back(line);
  }
  // The heading and the same five rows as in the JSON list; this second run of the tool has again
  // one connection of its own.
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_EQ(columns(lines[0]), (std::vector<std::string>{"NAME", "OWNER", "PID", "USER", "COMMAND", "ACTIVATABLE",
                                                         "QUEUED"}));
  std::string pid = std::to_string(calc["pid"].get<long>());
  std::string user = calc["user"];
  EXPECT_EQ(columns(lines[1]), (std::vector<std::string>{"org.example.Calc", service_name, pid, user,
                                                         "kest-test-ctl-s", "-", waiting.name()}));
  EXPECT_EQ(columns(lines[2]), (std::vector<std::string>{"org.ostrel.Kest", "org.ostrel.Kest", "-", "-", "-", "-", "-"}));
  // In each row a cell must begin exactly under its heading: a blank just before that position and
  // no blank at it. NAME is left out because it starts at 0, where there is no character before it
  // to test.
  for (const char *heading : {"OWNER", "PID", "USER", "COMMAND", "ACTIVATABLE", "QUEUED"}) {
    size_t at = lines[0].find(heading);
    for (size_t i = 1; i < lines.size(); i++)
      EXPECT_TRUE(lines[i].size() > at && lines[i][at - 1] == ' ' && lines[i][at] != ' ')
          << heading << " misaligned in " << lines[i];
  }

  // Unique names only, activatable ones too.
  json unique = json::parse(ok({"list", "--json", "--unique"}));
  // The service, the waiting client and the tool itself; both well-known names are gone.
  ASSERT_EQ(unique.size(), 3u);
  EXPECT_EQ(unique[0]["name"], service_name);
  json all = json::parse(ok({"list", "--json", "--activatable"}));
  // The five names from before and Sleeper, which sorts between Calc and the bus's name although
  // nobody owns it.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[1]["name"], "org.example.Sleeper");
  EXPECT_EQ(all[1]["activatable"], true);
  EXPECT_EQ(all[1]["running"], false);
  EXPECT_EQ(all[1]["owner"], nullptr);
  EXPECT_THAT(ok({"list", "--activatable"}),
              testing::ContainsRegex("\norg\\.example\\.Sleeper +- +- +- +- +yes +-\n"));

  // Status: the owner, credentials, command line, names and figures.
  json status = json::parse(ok({"status", "--json", "org.example.Calc"}));
  EXPECT_EQ(status["owner"], service_name);
  EXPECT_EQ(status["pid"], calc["pid"]);
  // The argument words joined with blanks. The first is the name given in start_service, not the
  // path the program was run from.
  EXPECT_EQ(status["command_line"], "kest-test-ctl-service " + daemon_->address() + " org.example.Calc");
  EXPECT_EQ(status["names"], json::array({"org.example.Calc", service_name}));
  EXPECT_EQ(status["queued"], json::array({waiting.name()}));
  EXPECT_EQ(status["stats"]["UniqueName"], service_name);
  // The unique name counts as owned too, so Calc and the unique name make 2.
  EXPECT_EQ(status["stats"]["NamesOwned"], 2);
  EXPECT_EQ(status["stats"]["MatchRules"], 0);
  json waiting_status = json::parse(ok({"status", "--json", waiting.name()}));
  // Waiting in the queue for Calc does not make it one of this client's names.
  EXPECT_EQ(waiting_status["names"], json::array({waiting.name()}));
  EXPECT_EQ(waiting_status["stats"]["MatchRules"], 1);
  std::string status_text = ok({"status", "org.example.Calc"});
  EXPECT_THAT(status_text, testing::StartsWith("Name:                    org.example.Calc\n"
                                               "Owner:                   " + service_name + "\n"
                                               "PID:                     " + pid + "\n"));
  EXPECT_THAT(status_text, testing::HasSubstr("\nNames:                   org.example.Calc " + service_name + "\n"
                                              "Queued owners:           " + waiting.name() + "\n"
                                              "Match rules:             0\n"));
}

// ---------------------------------------------------------------------------
// Monitoring as JSON, and a capture.

TEST_F(CtlTest, MonitorJsonIsParsedByAJsonParser) {
  BackgroundTool monitor;
  ASSERT_TRUE(monitor.start(dir_.path(), KEST_CTL_PATH, "kest-ctl", {address(), "monitor", "--json", "interface='org.example.I'"}));
  // The rule is in place once a probe signal shows up.
  BusClient sender(daemon_->address());
  ASSERT_TRUE(sender.connected());
  // Expects one complete JSON document per line; a line that is not valid JSON throws and fails
  // the test.
  auto lines_of = [](const std::string &out) {
    std::vector<json> parsed;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      parsed.push_back(json::parse(line));
    return parsed;
  };
  // The tool does not announce that its rule is in place, and signals sent before that are missed.
  // So a probe is sent again and again, each time waiting up to 50 ms for it to appear; 200 rounds
  // make about 10 seconds at most.
  bool ready = false;
  for (int i = 0; i < 200 && !ready; i++) {
    KestMessage *probe = kest_message_new_signal("/p", "org.example.I", "Probe");
    sender.send(probe);
    kest_message_unref(probe);
    ready = monitor.wait_for_output([](const std::string &out) { return out.find("Probe") != std::string::npos; }, 50);
  }
  ASSERT_TRUE(ready) << monitor.err();

  ok({"emit", "/org/x", "org.example.I", "Changed", "a{sv}ax(sd)", "2", "key1", "s", "hello", "key2", "i", "7", "2",
      "-1", "9223372036854775807", "tab\there", "0.5"});
  ASSERT_TRUE(monitor.wait_for_output([](const std::string &out) { return out.find("Changed") != std::string::npos; }));
  // Must come after Changed was seen in the output. Losing the bus is what ends the monitor, and
  // the next lines require that it treats this as a normal end, with status 0.
  daemon_->stop();
  ToolRun r = monitor.finish();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<json> messages = lines_of(r.out);
  // Will point into messages, which is not changed after this, so the pointer stays valid. The
  // probes are in the same list, hence the search by member.
  const json *changed = nullptr;
  for (const json &m : messages) {
    EXPECT_TRUE(m.contains("timestamp") && m["timestamp"].is_number_unsigned()) << m.dump();
    if (m["member"] == "Changed")
      changed = &m;
  }
  ASSERT_NE(changed, nullptr) << r.out;
  // In this raw string \t is a JSON escape that the parser turns into a tab, while in the emit
  // arguments above C++ has already made it one. Both sides therefore compare the same character.
  json expected = json::parse(R"J({"type":"signal","reply_serial":null,"destination":null,"path":"/org/x",
      "interface":"org.example.I","member":"Changed","error_name":null,"signature":"a{sv}ax(sd)",
      "body":[{"key1":{"signature":"s","value":"hello"},"key2":{"signature":"i","value":7}},
              [-1,9223372036854775807],["tab\there",0.5]]})J");
  // Compares the keys listed in expected and no others. The serial, sender and timestamp are not
  // fixed text and are checked one by one below.
  for (auto &[key, value] : expected.items())
    EXPECT_EQ((*changed)[key], value) << key;
  // Each kest-ctl run has its own connection. Its Hello takes serial 1, so the signal gets 2.
  EXPECT_EQ((*changed)["serial"], 2);
  EXPECT_TRUE((*changed)["sender"].get<std::string>().rfind(":1.", 0) == 0);
  // time() drops the fraction of a second, so a correct stamp can be ahead of now_us: a stamp of
  // 10.9 s against 10 s on the clock. The 2 second margin above allows for that, and the 60
  // seconds below for a slow run.
  uint64_t now_us = static_cast<uint64_t>(time(nullptr)) * 1000000u;
  uint64_t stamp = (*changed)["timestamp"];
  EXPECT_LE(stamp, now_us + 2000000u);
  EXPECT_GE(stamp + 60000000u, now_us);
}

uint32_t u32_at(const std::string &data, size_t at) {
  uint32_t v;
  // memcpy is used because the offset need not be aligned for a 32-bit read. The value is taken in
  // the host's byte order, and the caller must make sure that four bytes are there.
  memcpy(&v, data.data() + at, 4);
  return v;
}

TEST_F(CtlTest, CaptureHoldsTheExactWireBytes) {
  BackgroundTool capture;
  ASSERT_TRUE(capture.start(dir_.path(), KEST_CTL_PATH, "kest-ctl", {address(), "capture", "member='Tick'"}));
  BusClient sender(daemon_->address());
  BusClient receiver(daemon_->address());
  // Uses the same rule as the capture, so this client receives the very messages the capture
  // should record and can serve as the reference.
  ASSERT_EQ(receiver.add_match("member='Tick'"), "");
  // Wait until the capture's rule is there: the bus counts both rules.
  for (int i = 0; i < 400; i++) {
    json stats = json::parse(ok({"stats", "--json"}));
    // One rule is the receiver's and the other the capture's; the stats runs that poll here add
    // none. Ticks sent before the count reaches 2 could be missing from the file.
    if (stats["MatchRules"] == 2)
      break;
    usleep(10000);
  }
  std::vector<std::string> sent;
  for (int i = 0; i < 3; i++) {
    KestMessage *tick = kest_message_new_signal("/t", "org.example.Clock", "Tick");
    int32_t n = i;
    // The second text has single quotes in it, so that printing the capture further down has to
    // escape them.
    const char *text = i == 1 ? "with 'quotes'" : "plain";
    kest_message_append_args(tick, KEST_TYPE_INT32, &n, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID);
    ASSERT_TRUE(sender.send(tick));
    kest_message_unref(tick);
    // Waiting for each tick before the next is sent keeps the reference list in sending order.
    MessagePtr got = receiver.wait_for_signal("Tick");
    ASSERT_TRUE(got);
    char *data = nullptr;
    int len = 0;
    // The received copy is marshalled and not tick itself, because the bus fills in the sender and
    // the capture holds messages in that form.
    ASSERT_TRUE(kest_message_marshal(got.get(), &data, &len));
    // Built with an explicit length, since a marshalled message contains zero bytes that would end
    // a C string early.
    sent.emplace_back(data, static_cast<size_t>(len));
    kest_free(data);
  }
  // The file is complete once the last record is in it.
  std::string file;
  for (int i = 0; i < 500; i++) {
    // A pcap file has a header of 24 bytes, and each record has 16 bytes in front of its data.
    // Three messages of 120 bytes would make 24 + 3 * 136 = 432.
    size_t want = 24;
    for (const std::string &s : sent)
      want += 16 + s.size();
    file = capture.out();
    if (file.size() >= want)
      break;
    usleep(10000);
  }
  daemon_->stop();
  ToolRun r = capture.finish();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The polling loop may have read the file while it was still growing, so the checks use the
  // output as it stands after the tool has ended.
  file = r.out;

  ASSERT_GE(file.size(), 24u);
  EXPECT_EQ(u32_at(file, 0), 0xa1b2c3d4u);
  // Major version 2 and minor version 4 as two 16-bit numbers, low byte first. The length is given
  // because the literal contains zero bytes.
  EXPECT_EQ(file.substr(4, 4), std::string("\x02\x00\x04\x00", 4));
  EXPECT_EQ(u32_at(file, 20), 231u);
  std::vector<std::string> records;
  // Walks record by record. A record's header holds seconds, microseconds, the stored length and
  // the original length, at offsets 0, 4, 8 and 12. The two lengths must agree, meaning that no
  // message was shortened, and the microseconds must stay below one second. The stored length
  // leads to the next record.
  for (size_t at = 24; at + 16 <= file.size();) {
    uint32_t incl = u32_at(file, at + 8);
    EXPECT_EQ(u32_at(file, at + 12), incl);
    EXPECT_LT(u32_at(file, at + 4), 1000000u);
    records.push_back(file.substr(at + 16, incl));
    at += 16 + incl;
  }
  // Equality covers the number of records, their order and every byte.
  EXPECT_EQ(records, sent);

  std::string saved = dir_.file("saved.pcap");
  ASSERT_TRUE(kest_test::write_file(saved, file));
  // Reading a file needs no bus, so this goes through ctl() without an address, and the daemon is
  // already stopped.
  ToolRun read = ctl({"capture", "--read", saved});
  EXPECT_EQ(read.exit_status, 0) << read.err;
  // The four backslashes in the literal are two in the expression and match one in the output, so
  // the second alternative is the shell-quoted form of with 'quotes'. The groups capture the
  // number and the text; times, serials and senders may be any digits.
  std::regex line(
      "signal time=[0-9]+\\.[0-9]{6} serial=[0-9]+ sender=:1\\.[0-9]+ path=/t interface=org\\.example\\.Clock "
      "member=Tick signature=is no_reply\n  is ([0-9]) (plain|'with '\\\\''quotes'\\\\''')\n");
  std::vector<std::string> bodies;
  for (std::sregex_iterator it(read.out.begin(), read.out.end(), line), end; it != end; ++it)
    bodies.push_back((*it)[1].str() + " " + (*it)[2].str());
  EXPECT_EQ(bodies, (std::vector<std::string>{"0 plain", "1 'with '\\''quotes'\\'''", "2 plain"})) << read.out;
  // Gives the file with an equals sign, where the run before gave it as a separate word; both
  // forms must work. The first argument of each tick was its index, so line n must hold n.
  ToolRun read_json = ctl({"capture", "--read=" + saved, "--json"});
  std::istringstream in(read_json.out);
  int n = 0;
  for (std::string l; std::getline(in, l); n++)
    EXPECT_EQ(json::parse(l)["body"][0], n);
  EXPECT_EQ(n, 3);

  // With the last byte gone, the final record's header promises one byte more than the file has,
  // which must be reported and not passed over.
  ASSERT_TRUE(kest_test::write_file(saved, file.substr(0, file.size() - 1)));
  ToolRun cut = ctl({"capture", "--read", saved});
  EXPECT_EQ(cut.exit_status, 1);
  EXPECT_EQ(cut.err, "kest-ctl: " + saved + ": a record is cut short\n");
}

// ---------------------------------------------------------------------------
// Statistics after known traffic.

class CtlStatsTest : public CtlTest {
 protected:
  std::string extra_config() override { return ""; }
};

TEST_F(CtlStatsTest, FiguresAfterKnownTraffic) {
  // Set up with a refusing policy: calls to one interface are denied.
  daemon_->stop();
  // A new daemon process counts from zero, so the figures below come from this test's traffic
  // alone. It gets another socket name than the one SetUp used.
  start_bus(kest_test::bus_config_text({"unix:path=" + dir_.file("socket2")}, "",
                                       kest_test::allow_all_policy() +
                                           "  <policy context=\"default\">\n"
                                           "    <deny send_interface=\"org.example.Forbidden\"/>\n"
                                           "  </policy>\n"));
  BusClient sender(daemon_->address());
  BusClient listener(daemon_->address());
  ASSERT_EQ(listener.add_match("member='Tick'"), "");
  for (int i = 0; i < 5; i++) {
    KestMessage *tick = kest_message_new_signal("/t", "org.example.Clock", "Tick");
    ASSERT_TRUE(sender.send(tick));
    kest_message_unref(tick);
    // Each signal has reached the listener before the next step, so none is still under way when
    // the figures are read.
    ASSERT_TRUE(listener.wait_for_signal("Tick"));
  }
  std::string error;
  KestMessage *call = kest_message_new_method_call(listener.name().c_str(), "/", "org.example.Forbidden", "M");
  EXPECT_FALSE(sender.call(call, &error));
  kest_message_unref(call);
  EXPECT_THAT(error, testing::StartsWith("org.ostrel.Kest.Error.AccessDenied: Rejected send message"));

  json stats = json::parse(ok({"stats", "--json"}));
  // Calls: two Hello, AddMatch, the refused call, and the tool's Hello and
  // GetStats; the refused call is routed (and refused) once.
  EXPECT_EQ(stats["MethodCallsRouted"], 6) << stats.dump();
  EXPECT_EQ(stats["SignalsRouted"], 5);
  // The bus has answered Hello and AddMatch and refused a call by now, yet both figures are 0:
  // replies and errors that the bus itself makes are not counted as routed. The total below is
  // therefore 6 calls and 5 signals.
  EXPECT_EQ(stats["MethodReturnsRouted"], 0);
  EXPECT_EQ(stats["ErrorsRouted"], 0);
  EXPECT_EQ(stats["MessagesRouted"], 11);
  EXPECT_EQ(stats["MessagesRefusedByPolicy"], 1);
  // The sender, the listener and the kest-ctl run that asks. BusNames below is also 3, one unique
  // name for each, so the bus's own name is not included.
  EXPECT_EQ(stats["CompleteConnections"], 3);
  EXPECT_EQ(stats["IncompleteConnections"], 0);
  EXPECT_EQ(stats["MatchRules"], 1);
  EXPECT_EQ(stats["BusNames"], 3);
  EXPECT_EQ(stats["PendingReplies"], 0);
  EXPECT_EQ(stats["PendingActivations"], 0);
  EXPECT_TRUE(stats["Uptime"].is_number_unsigned());

  json listener_stats = json::parse(ok({"stats", "--json", listener.name()}));
  EXPECT_EQ(listener_stats["UniqueName"], listener.name());
  EXPECT_EQ(listener_stats["MessagesSent"], 2);      // Hello, AddMatch
  EXPECT_EQ(listener_stats["MessagesReceived"], 8);  // their replies, NameAcquired, five signals
  EXPECT_EQ(listener_stats["MatchRules"], 1);
  EXPECT_EQ(listener_stats["NamesOwned"], 1);
  EXPECT_EQ(listener_stats["OutgoingMessages"], 0);
  EXPECT_EQ(listener_stats["PendingReplies"], 0);

  // A listener that stops reading makes the bus hold messages for it; the
  // peaks remember that after it has caught up.
  std::string big(60000, 'x');
  for (int i = 0; i < 60; i++) {
    KestMessage *tick = kest_message_new_signal("/t", "org.example.Clock", "Tick");
    const char *text = big.c_str();
    kest_message_append_args(tick, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID);
    ASSERT_TRUE(sender.send(tick));
    kest_message_unref(tick);
  }
  json held;
  for (int i = 0; i < 200; i++) {
    held = json::parse(ok({"stats", "--json", listener.name()}));
    // The 8 messages from before and the 60 new ones. Messages still held in the bus are included,
    // as the next checks find some outstanding at this same count.
    if (held["MessagesReceived"] == 68)
      break;
    usleep(10000);
  }
  EXPECT_EQ(held["MessagesReceived"], 68);
  EXPECT_GT(held["OutgoingMessages"].get<long>(), 0);
  EXPECT_GT(held["OutgoingBytes"].get<long>(), 60000);
  EXPECT_GE(held["PeakOutgoingMessages"], held["OutgoingMessages"]);
  json bus_held = json::parse(ok({"stats", "--json"}));
  EXPECT_GT(bus_held["BytesQueued"].get<long>(), 60000);
  // The peak for the whole bus covers the queues of all connections together, so it cannot be
  // below the peak of one.
  EXPECT_GE(bus_held["PeakQueuedMessages"], held["PeakOutgoingMessages"]);
  // Reading all sixty is what empties the queue; until here the listener had not read any of them.
  for (int i = 0; i < 60; i++)
    ASSERT_TRUE(listener.wait_for_signal("Tick"));
  json after = json::parse(ok({"stats", "--json", listener.name()}));
  EXPECT_EQ(after["OutgoingMessages"], 0);
  // held was taken after all 68 messages had been counted, so no later message could raise the
  // peak, and draining the queue must not lower it.
  EXPECT_EQ(after["PeakOutgoingMessages"], held["PeakOutgoingMessages"]);

  // The readable form: one figure a line.
  EXPECT_THAT(ok({"stats"}), testing::ContainsRegex("(^|\n)SignalsRouted: +65\n"));
}

// ---------------------------------------------------------------------------
// Who may read a connection's statistics on a system bus.

bool become_nobody() {
  struct passwd *pw = getpwnam("nobody");
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // The extra groups are dropped first, then the group is set, and the user last. There is no way
  // back afterwards, so it is called inside run_captured's function and not in the test's own
  // process. A missing account or a failed step gives false.
  return pw != nullptr && setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

TEST_F(CtlTest, SystemBusLimitsConnectionStatistics) {
  // Changing to another user takes root, so the test is skipped elsewhere and not failed.
  if (geteuid() != 0 || getpwnam("nobody") == nullptr)
    GTEST_SKIP() << "needs root and the account nobody";
  daemon_->stop();
  std::string config = kest_test::bus_config_text({"unix:path=" + dir_.file("system-socket")}, "",
                                                  "  <policy context=\"default\">\n    <allow user=\"*\"/>\n  </policy>\n" +
                                                      kest_test::allow_all_policy());
  // bus_config_text writes a session bus, and this turns it into a system bus. The text must be
  // present, because replace throws when find returns npos.
  config.replace(config.find("<type>session</type>"), strlen("<type>session</type>"), "<type>system</type>");
  start_bus(config);
  // The child will run as nobody, who needs to pass through the directory and to have write
  // permission on the socket in order to connect.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.file("system-socket").c_str(), 0777), 0);
  BusClient root_client(daemon_->address());
  ASSERT_TRUE(root_client.connected());
  std::string address = daemon_->address();
  std::string root_name = root_client.name();

  // Root may read anyone's.
  EXPECT_EQ(json::parse(ok({"stats", "--json", root_name}))["UniqueName"], root_name);

  // nobody: the bus's figures, its own connection's, not root's.
  ToolRun as_nobody = kest_test::run_captured(
      [&]() {
        // Each early exit has its own status, so the check of exit_status below shows whether
        // changing the user or connecting failed.
        if (!become_nobody())
          return 3;
        // Opened after the change of user, so that the bus sees nobody as its owner.
        BusClient own(address);
        if (!own.connected())
          return 4;
        ToolRun bus = ctl({"--address=" + address, "stats", "--json"});
        // The tool asks over its own connection about this other one. What the two share is the
        // user, so success shows that the user decides and not the connection.
        ToolRun mine = ctl({"--address=" + address, "stats", "--json", own.name()});
        ToolRun roots = ctl({"--address=" + address, "stats", root_name});
        printf("%d\n%s%d\n%s%d\n%s", bus.exit_status, bus.out.c_str(), mine.exit_status, mine.out.c_str(),
               roots.exit_status, roots.err.c_str());
        printf("own %s\n", own.name().c_str());
        // Pushes out the buffered text before returning, so that it does not depend on how the
        // child process ends.
        fflush(stdout);
        return 0;
      },
      60000);
  ASSERT_TRUE(as_nobody.finished);
  ASSERT_EQ(as_nobody.exit_status, 0) << as_nobody.err;
  std::vector<std::string> lines;
  std::istringstream in(as_nobody.out);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  // A status and one line of JSON for each of the two allowed requests, a status and the error
  // line for the refused one, and the line with nobody's own name.
  ASSERT_EQ(lines.size(), 7u) << as_nobody.out;
  EXPECT_EQ(lines[0], "0");
  // Root's client, nobody's own client and the tool's connection; the earlier stats run has
  // already disconnected.
  EXPECT_EQ(json::parse(lines[1])["CompleteConnections"].get<int>(), 3);
  EXPECT_EQ(lines[2], "0");
  // Cuts off the four characters "own " to leave the unique name.
  EXPECT_EQ(json::parse(lines[3])["UniqueName"], lines[6].substr(4));
  EXPECT_EQ(lines[4], "1");
  std::string uid = std::to_string(getpwnam("nobody")->pw_uid);
  // The connection named in the message is that of the refused tool run, whose number is not known
  // beforehand, so any digits are accepted. The uid must be nobody's, and the expression has to
  // match the whole line.
  EXPECT_THAT(lines[5], testing::MatchesRegex(
                            "kest-ctl: cannot get the statistics of " + root_name +
                            ": org\\.ostrel\\.Kest\\.Error\\.AccessDenied: Connection :1\\.[0-9]+ \\(uid " + uid +
                            "\\) is not allowed to read the statistics of '" + root_name +
                            "': only root, the bus's own user and the connection's own user may"));
}

// On a session bus anyone may read any connection's figures.
TEST_F(CtlTest, SessionBusOpensConnectionStatistics) {
  if (geteuid() != 0 || getpwnam("nobody") == nullptr)
    GTEST_SKIP() << "needs root and the account nobody";
  daemon_->stop();
  // The type stays session this time, and the policy again lets other users connect, so the kind
  // of bus is what differs from the test before.
  start_bus(kest_test::bus_config_text({"unix:path=" + dir_.file("open-socket")}, "",
                                       "  <policy context=\"default\">\n    <allow user=\"*\"/>\n  </policy>\n" +
                                           kest_test::allow_all_policy()));
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.file("open-socket").c_str(), 0777), 0);
  BusClient root_client(daemon_->address());
  std::string address = daemon_->address();
  std::string root_name = root_client.name();
  ToolRun as_nobody = kest_test::run_captured(
      [&]() {
        if (!become_nobody())
          return 3;
        ToolRun r = ctl({"--address=" + address, "stats", "--json", root_name});
        printf("%d %s", r.exit_status, r.err.c_str());
        fflush(stdout);
        return 0;
      },
      60000);
  // Status 0 followed by an empty error text. If the child could not become nobody, it would have
  // printed nothing and this comparison would fail as well.
  EXPECT_EQ(as_nobody.out, "0 ");
}

}  // namespace
