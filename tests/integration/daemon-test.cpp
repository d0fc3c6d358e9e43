// kest-daemon as a program: its command line, start-up failures, the
// printed address and PID, forking, reloading on SIGHUP and the orderly
// stop on SIGTERM.
//
// Every daemon runs on a socket in a temporary directory, from a
// configuration the test writes there, and is stopped by its pid.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kest/platform/build-paths.h"
#include "kest/kest-connection.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "tests/support/child-process.h"
#include "tests/support/daemon-process.h"
#include "tests/support/raw-client.h"
#include "tests/support/hex-text.h"
#include "tests/support/version-text.h"

namespace {

using kest_test::socket_path_of;

using kest_test::TempDir;

const char *const DAEMON = KEST_DAEMON_PATH;
const int WAIT_MS = 20000;

const char USAGE[] =
    "kest-daemon [--version] [--session] [--system] [--config-file=FILE] [--print-address[=DESCRIPTOR]] "
    "[--print-pid[=DESCRIPTOR]] [--fork] [--nofork] [--introspect] [--address=ADDRESS] [--systemd-activation] "
    "[--nopidfile]\n";

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A configuration listening on the given addresses, with a policy that
// allows everything, plus `extra` elements.
std::string config_text(const std::vector<std::string> &listen, const std::string &extra = "") {
  return kest_test::bus_config_text(listen, extra);
}

// A started kest-daemon with its standard output and error on pipes.
struct Daemon : kest_test::DaemonProcess {
  Daemon() : DaemonProcess(DAEMON) {}
};

using kest_test::read_line;

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Connects to the socket and authenticates as this process's user; the
// server's first answer line, or "" when it gives none within WAIT_MS.
std::string authenticate(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0)
    return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string line;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + kest_test::hex_of(std::to_string(getuid())) + "\r\n";
    if (write(fd, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size()))
      read_line(fd, &line);
  }
  close(fd);
  return line;
}

// Waits until no process has the pid any more.
bool wait_gone(pid_t pid) {
  long deadline = now_ms() + WAIT_MS;
  while (kill(pid, 0) == 0 || errno != ESRCH) {
    if (now_ms() > deadline)
      return false;
    usleep(10000);
  }
  return true;
}

// A private connection to a running bus that calls the bus's own methods.
class BusClient {
 public:
  explicit BusClient(const std::string &address) {
    KestError error = KEST_ERROR_INIT;
    connection_ = kest_connection_open_private(address.c_str(), &error);
    kest_error_free(&error);
  }
  ~BusClient() {
    if (connection_ != nullptr) {
      kest_connection_close(connection_);
      kest_connection_unref(connection_);
    }
  }
  BusClient(const BusClient &) = delete;
  BusClient &operator=(const BusClient &) = delete;

  bool connected() const { return connection_ != nullptr; }

  // Calls a method of the bus without arguments.  "" on success (with a
  // string result in *result when there is one), otherwise the error's
  // name, ": " and its message.
  // With `name`, the call carries it and the flags 0 (for RequestName).
  std::string call(const char *member, std::string *result = nullptr, const char *name = nullptr) {
    KestMessage *call = kest_message_new_method_call("org.ostrel.Kest", "/org/ostrel/Kest", "org.ostrel.Kest", member);
    if (call == nullptr)
      return "no memory";
    uint32_t flags = 0;
    if (name != nullptr &&
        !kest_message_append_args(call, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID)) {
      kest_message_unref(call);
      return "no memory";
    }
    KestError error = KEST_ERROR_INIT;
    KestMessage *reply = kest_connection_send_with_reply_and_block(connection_, call, WAIT_MS, &error);
    kest_message_unref(call);
    std::string outcome;
    if (reply == nullptr) {
      outcome = std::string(error.name) + ": " + (error.message != nullptr ? error.message : "");
      kest_error_free(&error);
      return outcome;
    }
    const char *text = nullptr;
    if (result != nullptr && kest_message_get_args(reply, &error, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID))
      *result = text;
    kest_error_free(&error);
    kest_message_unref(reply);
    return outcome;
  }

 private:
  KestConnection *connection_ = nullptr;
};

// ---------------------------------------------------------------------------
// The command line, with no daemon started.

struct CommandLineCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string err;       // the whole of standard error
  std::string out = "";  // the whole of standard output
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, ExitStatusAndMessage) {
  const CommandLineCase &c = GetParam();
  Daemon d;
  d.start(c.args);
  std::string out;
  kest_test::read_all(d.out, WAIT_MS, &out);
  EXPECT_EQ(d.read_rest_of_err(), c.err);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(d.wait_exit(), c.status);
}

const std::string SYSTEM_FILE = KEST_SYSTEM_CONFIG_FILE;

INSTANTIATE_TEST_SUITE_P(
    Daemon, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"NoArguments", {}, 1, "No configuration file specified.\n" + std::string(USAGE)},
        // Asked for, the usage text goes to standard output with status 0.
        CommandLineCase{"Help", {"--help"}, 0, "", USAGE},
        CommandLineCase{"ShortHelp", {"-?"}, 0, "", USAGE},
        CommandLineCase{"LetterHelp", {"-h"}, 0, "", USAGE},
        CommandLineCase{"HelpBeforeAnythingIsStarted", {"--config-file=/nonexistent/kest.conf", "--help"}, 0, "", USAGE},
        CommandLineCase{"UnknownOption", {"--config-file=/nonexistent/kest.conf", "--bogus"}, 1, USAGE},
        CommandLineCase{"SystemThenSession",
                        {"--system", "--session"},
                        1,
                        "--session specified but configuration file " + SYSTEM_FILE + " already requested\n"},
        // --system after --config-file is the option, not the file name.
        CommandLineCase{"ConfigFileThenSystem",
                        {"--config-file", "--system", "--session"},
                        1,
                        "--session specified but configuration file " + SYSTEM_FILE + " already requested\n"},
        CommandLineCase{"TwoConfigFiles",
                        {"--config-file=/a.conf", "--config-file", "/b.conf"},
                        1,
                        "--config-file specified but configuration file /a.conf already requested\n"},
        CommandLineCase{"TwoAddresses",
                        {"--address", "unix:path=/a", "--address=unix:path=/b"},
                        1,
                        "--address specified but address unix:path=/a already requested\n"},
        CommandLineCase{"TwoAddressDescriptors",
                        {"--print-address=3", "--print-address", "4"},
                        1,
                        "--print-address specified but printing address to 3 already requested\n"},
        CommandLineCase{"TwoPidDescriptors",
                        {"--print-pid", "5", "--print-pid=6"},
                        1,
                        "--print-pid specified but printing pid to 5 already requested\n"},
        CommandLineCase{"AddressDescriptorNotANumber",
                        {"--config-file=/nonexistent/kest.conf", "--print-address=abc"},
                        1,
                        "Invalid file descriptor: \"abc\"\n"},
        CommandLineCase{"AddressDescriptorNegative",
                        {"--config-file=/nonexistent/kest.conf", "--print-address=-1"},
                        1,
                        "Invalid file descriptor: \"-1\"\n"},
        CommandLineCase{"PidDescriptorTooLarge",
                        {"--config-file=/nonexistent/kest.conf", "--print-pid", "2147483648"},
                        1,
                        "Invalid file descriptor: \"2147483648\"\n"},
        CommandLineCase{"PidDescriptorTrailingText",
                        {"--config-file=/nonexistent/kest.conf", "--print-pid=7x"},
                        1,
                        "Invalid file descriptor: \"7x\"\n"}),
    [](const ::testing::TestParamInfo<CommandLineCase> &info) { return std::string(info.param.name); });

TEST(DaemonCommandLine, VersionExitsZero) {
  Daemon d;
  d.start({"--version"});
  std::string out;
  ASSERT_TRUE(kest_test::read_all(d.out, WAIT_MS, &out));
  EXPECT_EQ(out, kest_test::version_text("Kest message bus daemon"));
  EXPECT_EQ(d.read_rest_of_err(), "");
  EXPECT_EQ(d.wait_exit(), 0);
}

// The document the bus object answers Introspect with, and a line feed.
TEST(DaemonCommandLine, IntrospectPrintsTheBusInterface) {
  Daemon d;
  d.start({"--introspect"});
  std::string out;
  ASSERT_TRUE(kest_test::read_all(d.out, WAIT_MS, &out));
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_EQ(out.rfind("<!DOCTYPE node PUBLIC \"-//ostrel//DTD KEST Object Introspection 1.0//EN\"\n", 0), 0u) << out;
  EXPECT_NE(out.find("<interface name=\"org.ostrel.Kest\">"), std::string::npos) << out;
  ASSERT_GE(out.size(), 9u);
  EXPECT_EQ(out.substr(out.size() - 9), "</node>\n\n");
}

// Both spellings of --config-file name the same file.
TEST(DaemonCommandLine, ConfigFileSpellingsAreEquivalent) {
  TempDir dir;
  std::string missing = dir.file("missing.conf");
  std::string errs[2];
  int i = 0;
  for (const auto &args : {std::vector<std::string>{"--config-file=" + missing},
                           std::vector<std::string>{"--config-file", missing}}) {
    Daemon d;
    d.start(args);
    errs[i] = d.read_rest_of_err();
    EXPECT_EQ(d.wait_exit(), 1);
    ++i;
  }
  EXPECT_EQ(errs[0], errs[1]);
  EXPECT_EQ(errs[0].rfind("Failed to start message bus: ", 0), 0u) << errs[0];
  EXPECT_NE(errs[0].find(missing), std::string::npos) << errs[0];
}

// ---------------------------------------------------------------------------
// Start-up and the orderly stop.

// The account a test runs the system bus as when the configured one is
// missing (it is created only by a system install).
std::string stand_in_user() { return getpwnam("nobody") != nullptr ? "nobody" : "daemon"; }

class DaemonRunTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string config = dir.file("bus.conf");
  std::string socket = dir.file("socket");

  void write_config(const std::string &text) { ASSERT_TRUE(kest_test::write_file(config, text)); }
};

TEST_F(DaemonRunTest, PrintsAddressServesAndCleansUpOnSigterm) {
  std::string pidfile = dir.file("pid");
  write_config(config_text({"unix:path=" + socket}, "  <pidfile>" + pidfile + "</pidfile>\n"));
  Daemon d;
  d.start({"--config-file=" + config, "--print-address", "--nofork", "--print-pid=@PID_FD@"});
  std::string address, pid_line;
  ASSERT_TRUE(read_line(d.out, &address));
  EXPECT_EQ(socket_path_of(address), socket) << address;
  EXPECT_NE(address.find(",guid="), std::string::npos) << address;
  ASSERT_TRUE(read_line(d.pid_fd, &pid_line));
  EXPECT_EQ(pid_line, std::to_string(d.pid()));

  std::string pid_text;
  ASSERT_TRUE(kest_test::read_file(pidfile, &pid_text));
  EXPECT_EQ(pid_text, std::to_string(d.pid()) + "\n");
  // The answer also shows that the handlers are installed.
  EXPECT_EQ(authenticate(socket).rfind("OK ", 0), 0u);

  kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_FALSE(exists(socket));
  EXPECT_FALSE(exists(pidfile));
}

// Ctrl-C on a daemon in the foreground is the same orderly stop.
TEST_F(DaemonRunTest, SigintStopsLikeSigterm) {
  std::string pidfile = dir.file("pid");
  write_config(config_text({"unix:path=" + socket}, "  <pidfile>" + pidfile + "</pidfile>\n"));
  Daemon d;
  d.start({"--config-file=" + config, "--print-address", "--nofork"});
  std::string address;
  ASSERT_TRUE(read_line(d.out, &address));
  // The answer shows that the handlers are installed.
  ASSERT_EQ(authenticate(socket).rfind("OK ", 0), 0u);
  ASSERT_TRUE(exists(pidfile));

  kill(d.pid(), SIGINT);
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_FALSE(exists(socket));
  EXPECT_FALSE(exists(pidfile));
}

TEST_F(DaemonRunTest, NopidfileWritesNoPidFile) {
  std::string pidfile = dir.file("pid");
  write_config(config_text({"unix:path=" + socket}, "  <pidfile>" + pidfile + "</pidfile>\n"));
  Daemon d;
  d.start({"--config-file=" + config, "--print-address", "--nopidfile"});
  std::string address;
  ASSERT_TRUE(read_line(d.out, &address));
  EXPECT_FALSE(exists(pidfile));
  ASSERT_EQ(authenticate(socket).rfind("OK ", 0), 0u);
  kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(DaemonRunTest, ExistingPidFileStopsStartBeforeListening) {
  std::string pidfile = dir.file("pid");
  ASSERT_TRUE(kest_test::write_file(pidfile, "1\n"));
  write_config(config_text({"unix:path=" + socket}, "  <pidfile>" + pidfile + "</pidfile>\n"));
  Daemon d;
  d.start({"--config-file=" + config, "--print-address"});
  EXPECT_EQ(d.read_rest_of_err(), "Failed to start message bus: The pid file \"" + pidfile +
                                      "\" exists, if the message bus is not running, remove this file\n");
  EXPECT_EQ(d.wait_exit(), 1);
  EXPECT_FALSE(exists(socket));
  // Somebody else's PID file stays.
  EXPECT_TRUE(exists(pidfile));
}

// A PID descriptor that is not open fails the start after the PID file was
// written; neither the file nor the socket stays.
TEST_F(DaemonRunTest, UnwritablePidDescriptorLeavesNoFiles) {
  std::string pidfile = dir.file("pid");
  write_config(config_text({"unix:path=" + socket}, "  <pidfile>" + pidfile + "</pidfile>\n"));
  Daemon d;
  d.start({"--config-file=" + config, "--print-pid=1000"});
  EXPECT_EQ(d.read_rest_of_err().rfind("Failed to start message bus: ", 0), 0u) << d.err_text();
  EXPECT_EQ(d.wait_exit(), 1);
  EXPECT_FALSE(exists(pidfile));
  EXPECT_FALSE(exists(socket));
}

TEST_F(DaemonRunTest, AddressJoinsServersLastFirst) {
  std::string second = dir.file("second");
  write_config(config_text({"unix:path=" + socket, "unix:path=" + second}));
  Daemon d;
  d.start({"--config-file=" + config, "--print-address"});
  std::string address;
  ASSERT_TRUE(read_line(d.out, &address));
  size_t semicolon = address.find(';');
  ASSERT_NE(semicolon, std::string::npos) << address;
  EXPECT_EQ(socket_path_of(address), second);
  EXPECT_EQ(socket_path_of(address.substr(semicolon + 1)), socket);
  ASSERT_EQ(authenticate(second).rfind("OK ", 0), 0u);
  kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_FALSE(exists(socket));
  EXPECT_FALSE(exists(second));
}

TEST_F(DaemonRunTest, CommandLineAddressReplacesConfiguredOnes) {
  std::string other = dir.file("other");
  write_config(config_text({"unix:path=" + socket}));
  Daemon d;
  d.start({"--config-file=" + config, "--print-address=@ADDRESS_FD@", "--address=unix:path=" + other});
  std::string address;
  ASSERT_TRUE(read_line(d.address_fd, &address));
  EXPECT_EQ(address.find(';'), std::string::npos) << address;
  EXPECT_EQ(socket_path_of(address), other);
  EXPECT_FALSE(exists(socket));
  ASSERT_EQ(authenticate(other).rfind("OK ", 0), 0u);
  kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_FALSE(exists(other));
}

// A second bus on the socket of a running one fails to start and leaves
// the first one reachable, whether the address comes from the
// configuration or from --address; a socket file nobody listens on is
// taken over.
TEST_F(DaemonRunTest, RunningBusKeepsItsSocket) {
  write_config(config_text({"unix:path=" + socket}));
  Daemon first;
  first.start({"--config-file=" + config, "--print-address", "--nofork", "--nopidfile"});
  std::string address;
  ASSERT_TRUE(read_line(first.out, &address));
  ASSERT_EQ(authenticate(socket).rfind("OK ", 0), 0u);

  std::string other_config = dir.file("other.conf");
  ASSERT_TRUE(kest_test::write_file(other_config, config_text({"unix:path=" + dir.file("elsewhere")})));
  const std::string in_use =
      "Failed to start message bus: Address already in use: a server is listening on socket \"" + socket + "\"\n";
  for (const auto &args : {std::vector<std::string>{"--config-file=" + config},
                           std::vector<std::string>{"--config-file=" + other_config, "--address=unix:path=" + socket}}) {
    SCOPED_TRACE(args.back());
    Daemon second;
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--print-address", "--nofork", "--nopidfile"});
    second.start(all);
    std::string out;
    kest_test::read_all(second.out, WAIT_MS, &out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(second.read_rest_of_err(), in_use);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_TRUE(exists(socket));
    EXPECT_EQ(authenticate(socket).rfind("OK ", 0), 0u) << "the first bus lost its socket";
  }
  EXPECT_FALSE(exists(dir.file("elsewhere")));

  // Killed, the first bus leaves a stale socket file behind.
  EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(exists(socket));
  Daemon third;
  third.start({"--config-file=" + config, "--print-address", "--nofork", "--nopidfile"});
  ASSERT_TRUE(read_line(third.out, &address)) << third.err_text();
  EXPECT_EQ(authenticate(socket).rfind("OK ", 0), 0u);
  kill(third.pid(), SIGTERM);
  EXPECT_EQ(third.wait_exit(), 0);
  EXPECT_FALSE(exists(socket));
}

TEST_F(DaemonRunTest, ListenFailureIsAStartFailure) {
  write_config(config_text({"unix:path=" + dir.file("no-such-dir/socket")}));
  Daemon d;
  d.start({"--config-file=" + config, "--print-address"});
  std::string out;
  kest_test::read_all(d.out, WAIT_MS, &out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(d.read_rest_of_err().rfind("Failed to start message bus: ", 0), 0u) << d.err_text();
  EXPECT_EQ(d.wait_exit(), 1);
}

// --fork: the parent leaves with 0 once the child's PID is out; the
// address and PID arrive on the given descriptors; SIGTERM stops the
// child, which removes its socket and PID file.
TEST_F(DaemonRunTest, ForkPrintsPidAndAddressToDescriptors) {
  std::string pidfile = dir.file("pid");
  write_config(config_text({"unix:path=" + socket}, "  <pidfile>" + pidfile + "</pidfile>\n"));
  Daemon d;
  d.start({"--config-file=" + config, "--fork", "--print-address=@ADDRESS_FD@", "--print-pid=@PID_FD@"});
  std::string address, pid_line;
  ASSERT_TRUE(read_line(d.address_fd, &address));
  ASSERT_TRUE(read_line(d.pid_fd, &pid_line));
  pid_t parent = d.pid();
  EXPECT_EQ(d.wait_exit(), 0);
  pid_t child = static_cast<pid_t>(atol(pid_line.c_str()));
  ASSERT_GT(child, 0) << pid_line;
  EXPECT_NE(child, parent);
  EXPECT_EQ(socket_path_of(address), socket);
  std::string pid_text;
  EXPECT_TRUE(kest_test::read_file(pidfile, &pid_text));
  EXPECT_EQ(pid_text, pid_line + "\n");
  EXPECT_EQ(authenticate(socket).rfind("OK ", 0), 0u);

  ASSERT_EQ(kill(child, SIGTERM), 0);
  if (!wait_gone(child)) {
    kill(child, SIGKILL);
    FAIL() << "the background daemon did not stop";
  }
  EXPECT_FALSE(exists(socket));
  EXPECT_FALSE(exists(pidfile));
}

// ---------------------------------------------------------------------------
// Reloading on SIGHUP.

// A configuration file named relative to the directory the daemon started
// in is still found by a reload after --fork moved the daemon to "/".
TEST_F(DaemonRunTest, RelativeConfigFileIsReloadedAfterForking) {
  write_config(config_text({"unix:path=" + socket}));
  Daemon d;
  d.working_dir = dir.path();
  d.start({"--config-file", "bus.conf", "--fork", "--nopidfile", "--print-address=@ADDRESS_FD@",
           "--print-pid=@PID_FD@"});
  std::string address, pid_line;
  ASSERT_TRUE(read_line(d.address_fd, &address)) << d.read_rest_of_err();
  ASSERT_TRUE(read_line(d.pid_fd, &pid_line));
  EXPECT_EQ(d.wait_exit(), 0);
  pid_t child = static_cast<pid_t>(atol(pid_line.c_str()));
  ASSERT_GT(child, 0) << pid_line;

  {
    BusClient client(address);
    ASSERT_TRUE(client.connected());
    std::string name;
    EXPECT_EQ(client.call("Hello", &name), "");
    EXPECT_EQ(client.call("ReloadConfig"), "");
    // The reload read the file: a broken one is reported by its full name.
    write_config("<busconfig>");
    std::string broken = client.call("ReloadConfig");
    EXPECT_NE(broken.find(config), std::string::npos) << broken;
  }

  ASSERT_EQ(kill(child, SIGTERM), 0);
  if (!wait_gone(child)) {
    kill(child, SIGKILL);
    FAIL() << "the background daemon did not stop";
  }
  EXPECT_FALSE(exists(socket));
}

TEST_F(DaemonRunTest, SighupReloadsAndABrokenFileKeepsTheBusServing) {
  write_config(config_text({"unix:path=" + socket}));
  Daemon d;
  d.start({"--config-file=" + config, "--print-address", "--nofork"});
  std::string address;
  ASSERT_TRUE(read_line(d.out, &address));
  // The address is printed before the signal handlers are installed; an
  // answer on the socket shows that the main loop runs.
  ASSERT_EQ(authenticate(socket).rfind("OK ", 0), 0u);

  kill(d.pid(), SIGHUP);
  ASSERT_TRUE(d.wait_for_err("Reloaded configuration\n")) << d.err_text();

  size_t mark = d.err_text().size();
  write_config("<busconfig><listen>unix:path=/tmp/x</listen>");
  kill(d.pid(), SIGHUP);
  ASSERT_TRUE(d.wait_for_err("Unable to reload configuration: Error in file " + config, mark)) << d.err_text();
  EXPECT_EQ(authenticate(socket).rfind("OK ", 0), 0u);

  // A file naming a limit that does not exist is refused the same way.
  mark = d.err_text().size();
  write_config(config_text({"unix:path=" + socket}, "  <limit name=\"no_such_limit\">1</limit>\n"));
  kill(d.pid(), SIGHUP);
  ASSERT_TRUE(d.wait_for_err("Unable to reload configuration: There is no limit called \"no_such_limit\"", mark))
      << d.err_text();

  mark = d.err_text().size();
  write_config(config_text({"unix:path=" + socket}));
  kill(d.pid(), SIGHUP);
  ASSERT_TRUE(d.wait_for_err("Reloaded configuration\n", mark)) << d.err_text();
  EXPECT_EQ(authenticate(socket).rfind("OK ", 0), 0u);

  kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

// ReloadConfig reloads like SIGHUP, and hands a failure back to the caller.
TEST_F(DaemonRunTest, ReloadConfigMethodReportsFailureWhileTheBusKeepsServing) {
  write_config(config_text({"unix:path=" + socket}));
  Daemon d;
  d.start({"--config-file=" + config, "--print-address"});
  std::string address;
  ASSERT_TRUE(read_line(d.out, &address));

  BusClient client(address);
  ASSERT_TRUE(client.connected());
  std::string name;
  ASSERT_EQ(client.call("Hello", &name), "");
  EXPECT_EQ(name, ":1.0");

  EXPECT_EQ(client.call("ReloadConfig"), "");
  ASSERT_TRUE(d.wait_for_err("Reloaded configuration\n")) << d.err_text();

  write_config(config_text({}));
  EXPECT_EQ(client.call("ReloadConfig"),
            "org.ostrel.Kest.Error.Failed: Configuration file needs one or more <listen> elements giving addresses");
  ASSERT_TRUE(d.wait_for_err("Unable to reload configuration: Configuration file needs one or more")) << d.err_text();

  // Still serving: the same client and a new one are answered.
  std::string id;
  EXPECT_EQ(client.call("GetId", &id), "");
  EXPECT_EQ(id.size(), 32u);
  BusClient second(address);
  ASSERT_TRUE(second.connected());
  EXPECT_EQ(second.call("Hello", &name), "");
  EXPECT_EQ(name, ":1.1");

  kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

// The system configuration of the build tree: every user may connect and
// call the bus, but owning a name needs a policy file.  The daemon switches
// to the configured user, so this needs root.
TEST_F(DaemonRunTest, SystemConfigurationLetsUsersCallTheBusButNotOwnNames) {
  if (getuid() != 0)
    GTEST_SKIP() << "the system bus switches to its configured user";
  std::string system_config = KEST_TEST_BINARY_DIR "/config/system.conf";
  if (getpwnam(KEST_TEST_DAEMON_USER) == nullptr) {
    // The bus's own account exists only where it was installed: the same
    // configuration then runs as a stand-in account.
    std::string text;
    ASSERT_TRUE(kest_test::read_file(system_config, &text));
    const std::string user = "<user>" KEST_TEST_DAEMON_USER "</user>";
    size_t at = text.find(user);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, user.size(), "<user>" + stand_in_user() + "</user>");
    system_config = dir.file("system.conf");
    ASSERT_TRUE(kest_test::write_file(system_config, text));
    ASSERT_EQ(mkdir(dir.file("system.d").c_str(), 0755), 0);
  }
  Daemon d;
  d.start({"--config-file=" + system_config, "--nofork", "--nopidfile",
           "--address=unix:path=" + socket, "--print-address"});
  std::string address;
  ASSERT_TRUE(read_line(d.out, &address)) << d.read_rest_of_err();

  BusClient client(address);
  ASSERT_TRUE(client.connected());
  std::string name, id;
  ASSERT_EQ(client.call("Hello", &name), "");
  EXPECT_EQ(client.call("GetId", &id), "");
  EXPECT_EQ(id.size(), 32u);
  std::string refusal = client.call("RequestName", nullptr, "org.example.Unlisted");
  EXPECT_EQ(refusal.rfind("org.ostrel.Kest.Error.AccessDenied: ", 0), 0u) << refusal;

  kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

// Signals that arrive together are coalesced or handled one by one, never
// an error.
TEST_F(DaemonRunTest, QuickSighupsThenSigterm) {
  write_config(config_text({"unix:path=" + socket}));
  Daemon d;
  d.start({"--config-file=" + config, "--print-address"});
  std::string address;
  ASSERT_TRUE(read_line(d.out, &address));
  ASSERT_EQ(authenticate(socket).rfind("OK ", 0), 0u);
  kill(d.pid(), SIGHUP);
  kill(d.pid(), SIGHUP);
  ASSERT_TRUE(d.wait_for_err("Reloaded configuration\n")) << d.err_text();
  kill(d.pid(), SIGTERM);
  std::string err = d.read_rest_of_err();
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_EQ(err.find("Unable"), std::string::npos) << err;
  EXPECT_FALSE(exists(socket));
}

}  // namespace

namespace {

// A bus that switches to its own user still removes its PID file and
// socket at the end, when that user owns the directory they are in (the
// install gives the PID directory to that user).
TEST_F(DaemonRunTest, BusRunningAsItsOwnUserRemovesItsFilesOnSigterm) {
  if (getuid() != 0)
    GTEST_SKIP() << "switching users needs root";
  const std::string user = getpwnam(KEST_TEST_DAEMON_USER) != nullptr ? KEST_TEST_DAEMON_USER : stand_in_user();
  struct passwd *pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr) << user;
  std::string run = dir.file("run");
  ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(chown(run.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string pidfile = run + "/bus.pid";
  std::string run_socket = run + "/socket";
  write_config(config_text({"unix:path=" + run_socket}, "  <user>" + user + "</user>\n  <pidfile>" +
                                                            pidfile + "</pidfile>\n  <policy context=\"default\">"
                                                                      "<allow user=\"*\"/></policy>\n"));
  for (int round = 0; round < 2; ++round) {
    Daemon d;
    d.start({"--config-file=" + config, "--print-address", "--nofork"});
    std::string address;
    ASSERT_TRUE(read_line(d.out, &address)) << d.read_rest_of_err();
    ASSERT_EQ(authenticate(run_socket).rfind("OK ", 0), 0u);
    EXPECT_TRUE(exists(pidfile));
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.err_text();
    // Both gone, so the second round starts again.
    EXPECT_FALSE(exists(pidfile));
    EXPECT_FALSE(exists(run_socket));
  }
}

}  // namespace
