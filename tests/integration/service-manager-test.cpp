// The service-manager files of the build tree: the bus started the way its
// units start it (through a socket-activating service manager's test tool,
// with the unit's own command line), the socket unit listening where
// clients look for the system bus, and the sysusers.d and tmpfiles.d
// entries making the bus's account and runtime directory in a scratch root.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kest/platform/build-paths.h"
#include "kest/kest-protocol.h"
#include "tests/support/bus-client.h"
#include "tests/support/child-process.h"
#include "tests/support/tool-process.h"

namespace {

using kest_test::BusClient;
using kest_test::TempDir;

const char kSocketActivate[] = "/usr/bin/systemd-socket-activate";
const char kUnitDir[] = KEST_TEST_BINARY_DIR "/systemd";

std::string read_text(const std::string &path) {
  std::string text;
  EXPECT_TRUE(kest_test::read_file(path, &text)) << path;
  return text;
}

// The value of the first "key=" line of a unit file ("" when missing).
std::string unit_value(const std::string &unit_text, const std::string &key) {
  std::istringstream lines(unit_text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(key + "=", 0) == 0)
      return line.substr(key.size() + 1);
  return "";
}

std::vector<std::string> split_words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string word;
  while (in >> word)
    words.push_back(word);
  return words;
}

std::string stand_in_user() { return getpwnam("nobody") != nullptr ? "nobody" : "daemon"; }

// A copy of the build tree's system configuration in `dir` that runs as an
// existing account when the bus's own one is missing (only a system install
// creates it).
std::string system_config_in(const TempDir &dir) {
  std::string text = read_text(KEST_TEST_BINARY_DIR "/config/system.conf");
  if (getpwnam(KEST_TEST_DAEMON_USER) == nullptr) {
    const std::string user = "<user>" KEST_TEST_DAEMON_USER "</user>";
    size_t at = text.find(user);
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos)
      text.replace(at, user.size(), "<user>" + stand_in_user() + "</user>");
  }
  std::string path = dir.file("system.conf");
  EXPECT_TRUE(kest_test::write_file(path, text));
  mkdir(dir.file("system.d").c_str(), 0755);
  return path;
}

struct UnitCase {
  const char *label;
  const char *service;      // below build/*/systemd
  const char *bus_option;   // the option that selects the installed configuration
  bool needs_root;          // the system bus switches to its own user
};

class ServiceManagerTest : public ::testing::TestWithParam<UnitCase> {};

// The unit's command line under the service manager's socket-activation
// tool, with the program replaced by the built daemon and the installed
// configuration by the build tree's: the bus takes the socket it is handed,
// answers on it and stops on SIGTERM.
TEST_P(ServiceManagerTest, UnitCommandLineServesTheHandedSocket) {
  const UnitCase &c = GetParam();
  if (access(kSocketActivate, X_OK) != 0)
    GTEST_SKIP() << "no " << kSocketActivate;
  if (c.needs_root && getuid() != 0)
    GTEST_SKIP() << "the system bus switches to its configured user";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);

  std::vector<std::string> command = split_words(unit_value(read_text(std::string(kUnitDir) + "/" + c.service), "ExecStart"));
  ASSERT_GE(command.size(), 2u);
  EXPECT_EQ(command[0], KEST_BINDIR "/kest-daemon");
  command[0] = KEST_DAEMON_PATH;
  bool replaced = false;
  for (std::string &word : command) {
    if (word == c.bus_option) {
      word = "--config-file=" + (c.needs_root ? system_config_in(dir) : std::string(KEST_TEST_BINARY_DIR "/config/session.conf"));
      replaced = true;
    }
  }
  ASSERT_TRUE(replaced) << "no " << c.bus_option << " in the unit's command line";

  const std::string socket = dir.file("bus_socket");
  std::vector<std::string> args = {kSocketActivate, "-l", socket};
  args.insert(args.end(), command.begin(), command.end());
  const std::string err_path = dir.file("err");
  pid_t pid = kest_test::fork_child([&]() {
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 1);
    dup2(err, 2);
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 127;
  });
  ASSERT_GT(pid, 0);

  // The tool binds the socket and then runs the daemon in its own process.
  for (int waited = 0; waited < 10000 && access(socket.c_str(), F_OK) != 0; waited += 10)
    usleep(10000);
  {
    BusClient client("unix:path=" + socket);
    ASSERT_TRUE(client.connected()) << client.failure() << "\n" << read_text(err_path);
    EXPECT_EQ(client.call_bus("GetId", nullptr, KEST_TYPE_INVALID), "");
    std::string owner;
    EXPECT_EQ(client.call_bus_string("GetNameOwner", "org.ostrel.Kest", &owner), "");
    EXPECT_EQ(owner, "org.ostrel.Kest");
  }

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(kest_test::wait_child(pid, 10000, &status)) << read_text(err_path);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_text(err_path);
}

INSTANTIATE_TEST_SUITE_P(Units, ServiceManagerTest,
                         ::testing::Values(UnitCase{"system", "system/kest.service", "--system", true},
                                           UnitCase{"session", "user/kest.service", "--session", false}),
                         [](const ::testing::TestParamInfo<UnitCase> &info) { return std::string(info.param.label); });

// Clients, the daemon's configuration and the socket unit share the one
// configured address, in the runtime directory that tmpfiles.d creates for
// the bus's user; the forked system bus logs to the system log.
TEST(ServiceManagerFiles, SystemBusAddressIsTheSameEverywhere) {
  const std::string address = KEST_SYSTEM_BUS_DEFAULT_ADDRESS;
  ASSERT_EQ(address.rfind("unix:path=", 0), 0u) << address;
  const std::string path = address.substr(strlen("unix:path="));
  EXPECT_NE(path.rfind("/tmp/", 0), 0u) << "the system bus socket must not be in a world-writable directory";

  const std::string system_conf = read_text(KEST_TEST_BINARY_DIR "/config/system.conf");
  EXPECT_NE(system_conf.find("<listen>" + address + "</listen>"), std::string::npos) << system_conf;
  EXPECT_NE(system_conf.find("<syslog/>"), std::string::npos) << system_conf;
  EXPECT_NE(system_conf.find("<user>" KEST_TEST_DAEMON_USER "</user>"), std::string::npos) << system_conf;

  EXPECT_EQ(unit_value(read_text(std::string(kUnitDir) + "/system/kest.socket"), "ListenStream"), path);
  const std::string run_dir = path.substr(0, path.rfind('/'));
  const std::string tmpfiles = read_text(std::string(kUnitDir) + "/tmpfiles.d/kest.conf");
  EXPECT_NE(tmpfiles.find("\nd " + run_dir + " 0755 " KEST_TEST_DAEMON_USER " " KEST_TEST_DAEMON_USER " "), std::string::npos)
      << tmpfiles;
}

// In a scratch root, the sysusers.d entry creates the bus's account and the
// tmpfiles.d entry then gives it its runtime directory, writable by it alone.
TEST(ServiceManagerFiles, SysusersAndTmpfilesEntriesMakeTheAccountAndItsDirectory) {
  if (getuid() != 0)
    GTEST_SKIP() << "giving the directory to the account needs root";
  if (access("/usr/bin/systemd-sysusers", X_OK) != 0 || access("/usr/bin/systemd-tmpfiles", X_OK) != 0)
    GTEST_SKIP() << "no systemd-sysusers or systemd-tmpfiles";
  TempDir root;
  ASSERT_EQ(mkdir(root.file("etc").c_str(), 0755), 0);
  // As on the machines the units are for, /var/run is /run.
  ASSERT_EQ(mkdir(root.file("run").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.file("var").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../run", root.file("var/run").c_str()), 0);

  kest_test::ToolRun users = kest_test::run_tool("/usr/bin/systemd-sysusers", "systemd-sysusers",
                                                 {"--root=" + root.path(), std::string(kUnitDir) + "/sysusers.d/kest.conf"});
  ASSERT_EQ(users.exit_status, 0) << users.err;
  std::string passwd = read_text(root.file("etc/passwd"));
  size_t line = passwd.find(KEST_TEST_DAEMON_USER ":x:");
  ASSERT_EQ(line == 0 || (line != std::string::npos && passwd[line - 1] == '\n'), true) << passwd;
  // name:x:uid:gid:...
  std::vector<std::string> fields;
  std::string rest = passwd.substr(line, passwd.find('\n', line) - line);
  for (size_t at; (at = rest.find(':')) != std::string::npos; rest.erase(0, at + 1))
    fields.push_back(rest.substr(0, at));
  fields.push_back(rest);
  ASSERT_EQ(fields.size(), 7u) << passwd;
  EXPECT_LT(std::stoul(fields[2]), 1000u) << "a system account";
  EXPECT_EQ(fields[6], "/usr/sbin/nologin");

  kest_test::ToolRun files = kest_test::run_tool("/usr/bin/systemd-tmpfiles", "systemd-tmpfiles",
                                                 {"--root=" + root.path(), "--create", std::string(kUnitDir) + "/tmpfiles.d/kest.conf"});
  ASSERT_EQ(files.exit_status, 0) << files.err;
  const std::string path = std::string(KEST_SYSTEM_BUS_DEFAULT_ADDRESS).substr(strlen("unix:path="));
  struct stat sb;
  ASSERT_EQ(stat((root.path() + path.substr(0, path.rfind('/'))).c_str(), &sb), 0) << files.err;
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  EXPECT_EQ(sb.st_uid, std::stoul(fields[2]));
  EXPECT_EQ(sb.st_gid, std::stoul(fields[3]));
}

}  // namespace
