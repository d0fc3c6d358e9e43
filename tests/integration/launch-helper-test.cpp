// kest-daemon-launch-helper: its command line, its exit statuses, the
// invoker check, the user, environment and descriptors the started service
// gets, and its reading of the system configuration (the daemon's).
//
// The programs under test are copies built to read their configuration from
// KEST_TEST_LAUNCH_HELPER_CONFIG, a file in the build tree that each case
// writes.  The cases run in two ways: a set-user-id root copy built for the
// daemon user "daemon" and started by that account (the way the system bus
// starts it), and the plain program built for root as the daemon user and
// started by root, which needs no set-user-id bit and so also runs under
// the sanitizers.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bus/config/config-loader.h"
#include "bus/config/config-parser.h"
#include "kest/platform/build-paths.h"
#include "kest/foundation/list.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEST_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KEST_TEST_SANITIZED 1
#endif
#endif

namespace {

using kest_test::TempDir;

const char USAGE[] = "kest-daemon-launch-helper service.to.activate\n";
// Services of the system bus learn its configured address.
const char STARTER_ADDRESS[] = "KEST_STARTER_ADDRESS=" KEST_SYSTEM_BUS_DEFAULT_ADDRESS;
const char STARTER_BUS_TYPE[] = "KEST_STARTER_BUS_TYPE=system";
const char SERVICE_NAME[] = "org.example.Launched";
const int HELPER_TIMEOUT_MS = 20000;

bool sanitized() {
#ifdef KEST_TEST_SANITIZED
  return true;
#else
  return false;
#endif
}

void replace_all(std::string *text, const std::string &from, const std::string &to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool copy_file(const std::string &from, const std::string &to, mode_t mode) {
  std::string bytes;
  return kest_test::read_file(from, &bytes) && kest_test::write_file(to, bytes) && chown(to.c_str(), 0, 0) == 0 &&
         chmod(to.c_str(), mode) == 0;
}

bool make_dir(const std::string &path, mode_t mode) {
  return (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) && chmod(path.c_str(), mode) == 0;
}

// An account and its primary group, with the groups it would get.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;

  static bool lookup(const std::string &name, Account *account) {
    struct passwd *pw = getpwnam(name.c_str());
    if (pw == nullptr)
      return false;
    account->name = name;
    account->uid = pw->pw_uid;
    account->gid = pw->pw_gid;
    return true;
  }

  // The supplementary groups the account gets from the group database,
  // as the service reports them ("1,2,3", sorted).
  std::string groups() const {
    int n = 64;
    std::vector<gid_t> list(n);
    while (getgrouplist(name.c_str(), gid, list.data(), &n) < 0)
      list.resize(n);
    list.resize(n);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    std::string text;
    for (gid_t g : list)
      text += (text.empty() ? "" : ",") + std::to_string(g);
    return text;
  }
};

struct Outcome {
  bool finished = false;  // exited within the time limit
  int status = -1;        // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Starts `program` with `args` as `who` (root when null) from a forked
// child, with an environment that a privileged program must not pass on,
// and collects its output and exit status.  With `closed_standard`, it
// starts with descriptors 0, 1 and 2 closed (and nothing is collected).
Outcome run_program(const std::string &program, const Account *who, const std::vector<std::string> &args,
                    bool closed_standard = false) {
  Outcome outcome;
  int out[2], err[2];
  if (pipe(out) != 0)
    return outcome;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return outcome;
  }
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=/root",
      "KEST_STARTER_ADDRESS=unix:path=/tmp/not-the-system-bus",
      "KEST_SYSTEM_BUS_ADDRESS=unix:path=/tmp/not-the-system-bus",
      "KEST_FATAL_WARNINGS=1",
      "KEST_TEST_INHERITED=yes",
  };
  for (char **e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("ASAN_", 0) == 0 || entry.rfind("UBSAN_", 0) == 0 || entry.rfind("LSAN_", 0) == 0)
      env.push_back(entry);
  }
  std::vector<char *> argv = {const_cast<char *>(program.c_str())};
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (const std::string &e : env)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = kest_test::fork_child([&] {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    if (who != nullptr && (initgroups(who->name.c_str(), who->gid) != 0 || setgid(who->gid) != 0 ||
                           setuid(who->uid) != 0))
      return 126;
    if (closed_standard) {
      close(0);
      close(1);
      close(2);
    }
    execve(program.c_str(), argv.data(), envp.data());
    return 127;
  });
  close(out[1]);
  close(err[1]);
  kest_test::read_all(out[0], HELPER_TIMEOUT_MS, &outcome.out);
  kest_test::read_all(err[0], HELPER_TIMEOUT_MS, &outcome.err);
  close(out[0]);
  close(err[0]);
  int status = 0;
  if (pid > 0 && kest_test::wait_child(pid, HELPER_TIMEOUT_MS, &status)) {
    outcome.finished = true;
    if (WIFEXITED(status))
      outcome.status = WEXITSTATUS(status);
  }
  return outcome;
}

// How the helper is started.
struct Mode {
  const char *name;
  const char *program;      // built to accept daemon_user as its caller
  const char *invoker;      // the account that starts it; "root" for root itself
  const char *daemon_user;  // the <user> of the configuration
  bool set_user_id_copy;    // a set-user-id root copy, else the plain program
};

void PrintTo(const Mode &mode, std::ostream *os) { *os << mode.name; }

const Mode modes[] = {
    {"SetUserIdCopyStartedByDaemonUser", KEST_TEST_LAUNCH_HELPER_FOR_DAEMON, "daemon", "daemon", true},
    {"PlainProgramStartedByRoot", KEST_TEST_LAUNCH_HELPER_FOR_ROOT, "root", "root", false},
};

// A temporary tree for one case:
//   bin/       the helper copy and the service program (0755)
//   services/  services2/   the two service directories of the default
//              configuration
//   out/       where the service writes its report (writable for all)
// Texts given to the fixture may use @TMP@, @USER@ (the configured daemon
// user), @SERVICE@ (the service program), @OUT@ (its report file) and
// @CONF@ (the configuration file).
class LaunchHelperTest : public testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (getuid() != 0)
      GTEST_SKIP() << "needs root to switch users and to make a set-user-id copy";
    const Mode &mode = GetParam();
    if (mode.set_user_id_copy && sanitized())
      GTEST_SKIP() << "sanitizer runtimes refuse to run set-user-id";
    if (!Account::lookup("nobody", &nobody_) || !Account::lookup("daemon", &daemon_))
      GTEST_SKIP() << "needs the accounts nobody and daemon";
    invoker_is_root_ = std::string(mode.invoker) == "root";
    if (!invoker_is_root_) {
      ASSERT_TRUE(Account::lookup(mode.invoker, &invoker_));
    }
    struct statvfs fs;
    ASSERT_EQ(statvfs(tmp_.path().c_str(), &fs), 0);
    if (mode.set_user_id_copy && (fs.f_flag & ST_NOSUID) != 0)
      GTEST_SKIP() << "the temporary directory does not honour set-user-id bits";

    ASSERT_TRUE(make_dir(tmp_.path(), 0755));
    for (const char *dir : {"bin", "services", "services2"})
      ASSERT_TRUE(make_dir(tmp_.file(dir), 0755));
    ASSERT_TRUE(make_dir(tmp_.file("out"), 0777));
    helper_ = tmp_.file("bin/kest-daemon-launch-helper");
    plain_helper_ = tmp_.file("bin/plain-launch-helper");
    service_ = tmp_.file("bin/kest-test-launched-service");
    ASSERT_TRUE(copy_file(mode.program, helper_, mode.set_user_id_copy ? 04755 : 0755));
    ASSERT_TRUE(copy_file(mode.program, plain_helper_, 0755));
    ASSERT_TRUE(copy_file(std::string(KEST_TEST_HELPER_DIR) + "/kest-test-launched-service", service_, 0755));

    std::string conf_dir = KEST_TEST_LAUNCH_HELPER_CONFIG;
    conf_dir.erase(conf_dir.rfind('/'));
    ASSERT_TRUE(make_dir(conf_dir, 0755));
    unlink(KEST_TEST_LAUNCH_HELPER_CONFIG);
  }

  void TearDown() override { unlink(KEST_TEST_LAUNCH_HELPER_CONFIG); }

  std::string expand(std::string text) const {
    replace_all(&text, "@TMP@", tmp_.path());
    replace_all(&text, "@USER@", GetParam().daemon_user);
    replace_all(&text, "@SERVICE@", service_);
    replace_all(&text, "@OUT@", report_path());
    replace_all(&text, "@CONF@", KEST_TEST_LAUNCH_HELPER_CONFIG);
    return text;
  }

  std::string report_path() const { return tmp_.file("out/report"); }

  // Writes the configuration (the default one for an empty text) and the
  // files (path below the temporary directory -> contents).
  void prepare(const std::string &config, const std::map<std::string, std::string> &files) {
    std::string text = config.empty() ? default_config() : config;
    ASSERT_TRUE(kest_test::write_file(KEST_TEST_LAUNCH_HELPER_CONFIG, expand(text)));
    for (const auto &[path, contents] : files) {
      std::string full = tmp_.file(path);
      std::string dir = full.substr(0, full.rfind('/'));
      ASSERT_TRUE(make_dir(dir, 0755));
      ASSERT_TRUE(kest_test::write_file(full, expand(contents)));
    }
    unlink(report_path().c_str());
  }

  static std::string default_config() {
    return "<!DOCTYPE busconfig>\n"
           "<busconfig>\n"
           "  <listen>unix:tmpdir=/tmp</listen>\n"
           "  <user>@USER@</user>\n"
           "  <servicedir>@TMP@/services</servicedir>\n"
           "  <servicedir>@TMP@/services2</servicedir>\n"
           "</busconfig>\n";
  }

  Outcome run(const std::vector<std::string> &args, bool closed_standard = false) {
    return run_program(helper_, invoker(), args, closed_standard);
  }
  Outcome run_as(const std::string &program, const Account *who, const std::vector<std::string> &args) {
    return run_program(program, who, args);
  }
  const Account *invoker() const { return invoker_is_root_ ? nullptr : &invoker_; }

  bool report_exists() const {
    struct stat sb;
    return stat(report_path().c_str(), &sb) == 0;
  }

  TempDir tmp_;
  Account nobody_, daemon_, invoker_;
  bool invoker_is_root_ = true;
  std::string helper_, plain_helper_, service_;
};

// A service file for SERVICE_NAME that starts the reporting service as
// `user`.
std::string service_file(const std::string &user = "nobody") {
  return std::string("[KEST Service]\nName=") + SERVICE_NAME + "\nExec=@SERVICE@ @OUT@\nUser=" + user + "\n";
}

// Asked for help or the version, the helper answers on standard output;
// with a wrong number of arguments it shows its usage on standard error.
// Any caller may ask, and nothing is started.
TEST_P(LaunchHelperTest, UsageAndVersion) {
  prepare("", {{std::string("services/") + SERVICE_NAME + ".service", service_file()}});
  const std::string version = std::string("Kest message bus launch helper ") + KEST_PROJECT_VERSION +
                              "\nCopyright (C) the Kest developers.\n"
         "This is free software; see the source for copying conditions (MIT licence).\n"
         "There is NO warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{}, "", USAGE},
      {{SERVICE_NAME, SERVICE_NAME}, "", USAGE},
      {{"--help", SERVICE_NAME}, "", USAGE},
      {{"--help"}, USAGE, ""},
      {{"-h"}, USAGE, ""},
      {{"-?"}, USAGE, ""},
      {{"--version"}, version, ""},
  };
  for (const Account *who : {invoker(), static_cast<const Account *>(&nobody_)}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args) + (who == &nobody_ ? " by nobody" : ""));
      Outcome o = run_program(helper_, who, c.args);
      ASSERT_TRUE(o.finished);
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, c.err);
      EXPECT_FALSE(report_exists()) << "the service was started";
    }
  }
}

struct FailureCase {
  const char *name;
  std::string bus_name;
  std::string config;  // empty: the default configuration
  std::map<std::string, std::string> files;
  int status;
  std::string err;          // standard error, exactly ...
  bool err_is_prefix = false;  // ... or its beginning
};

const std::string in_services = std::string("services/") + SERVICE_NAME + ".service";

// Every case has a service program that would write its report, so a
// report proves that something was started that should not have been.
const std::vector<FailureCase> failure_cases = {
    {"NameNotValid", "org..example", "", {{in_services, service_file()}}, 5, ""},
    {"BusNameClimbingOutOfTheServiceDirectory", "../services/org.example.Launched", "",
     {{in_services, service_file()}}, 5, ""},
    {"EmptyBusName", "", "", {}, 5, ""},
    {"NoServiceFileForTheName", "org.example.Missing", "", {{in_services, service_file()}}, 6, ""},
    {"ServiceFileOnlyInADirectoryNotConfigured", SERVICE_NAME, "",
     {{std::string("elsewhere/") + SERVICE_NAME + ".service", service_file()}}, 6, ""},
    {"ServiceDirectoryOfAnIncludedFileNotIncluded", SERVICE_NAME,
     "<busconfig><listen>unix:tmpdir=/tmp</listen><user>@USER@</user>"
     "<include ignore_missing=\"yes\">@TMP@/missing.conf</include><includedir>@TMP@/conf.d</includedir>"
     "</busconfig>",
     {{"conf.d/more.conf.disabled", "<busconfig><servicedir>@TMP@/elsewhere</servicedir></busconfig>"},
      {std::string("elsewhere/") + SERVICE_NAME + ".service", service_file()}},
     6, ""},
    {"FileProvidesAnotherName", SERVICE_NAME, "",
     {{in_services, "[KEST Service]\nName=org.example.Other\nExec=@SERVICE@ @OUT@\nUser=nobody\n"}}, 8, ""},
    {"FileWithoutName", SERVICE_NAME, "", {{in_services, "[KEST Service]\nExec=@SERVICE@ @OUT@\nUser=nobody\n"}}, 4,
     "org.ostrel.Kest.Error.Failed: No \"Name\" key in .service file\n\n"},
    {"FileWithoutExec", SERVICE_NAME, "", {{in_services, std::string("[KEST Service]\nName=") + SERVICE_NAME +
                                                            "\nUser=nobody\n"}},
     4, "org.ostrel.Kest.Error.Failed: No \"Exec\" key in .service file\n\n"},
    {"FileWithoutUser", SERVICE_NAME, "",
     {{in_services, std::string("[KEST Service]\nName=") + SERVICE_NAME + "\nExec=@SERVICE@ @OUT@\n"}}, 4,
     "org.ostrel.Kest.Error.Failed: No \"User\" key in .service file\n\n"},
    {"KeysOutsideTheServiceSection", SERVICE_NAME, "",
     {{in_services, std::string("[Other]\nName=") + SERVICE_NAME + "\nExec=@SERVICE@ @OUT@\nUser=nobody\n"}}, 4,
     "org.ostrel.Kest.Error.Failed: No \"Name\" key in .service file\n\n"},
    {"UnknownServiceUser", SERVICE_NAME, "", {{in_services, service_file("kest-no-such-user")}}, 4, ""},
    {"ProgramDoesNotExist", SERVICE_NAME, "",
     {{in_services, std::string("[KEST Service]\nName=") + SERVICE_NAME +
                        "\nExec=@TMP@/bin/no-such-program @OUT@\nUser=nobody\n"}},
     9, ""},
    {"ProgramNameIsNotSearchedInPath", SERVICE_NAME, "",
     {{in_services, std::string("[KEST Service]\nName=") + SERVICE_NAME + "\nExec=true\nUser=nobody\n"}}, 9, ""},
    {"ExecWithUnclosedQuote", SERVICE_NAME, "",
     {{in_services,
       std::string("[KEST Service]\nName=") + SERVICE_NAME + "\nExec=@SERVICE@ \"@OUT@\nUser=nobody\n"}},
     10, ""},
    {"EmptyExec", SERVICE_NAME, "",
     {{in_services, std::string("[KEST Service]\nName=") + SERVICE_NAME + "\nExec=\nUser=nobody\n"}}, 10, ""},
    {"MalformedConfiguration", SERVICE_NAME, "<busconfig><listen>unix:tmpdir=/tmp</listen><user>@USER@</user>", {{in_services, service_file()}}, 4,
     "org.ostrel.Kest.Error.Failed: Error in file @CONF@, line ", true},
    {"ConfigurationTheDaemonRefuses", SERVICE_NAME,
     "<busconfig><listen>unix:tmpdir=/tmp</listen><user>@USER@</user><frobnicate/>"
     "<servicedir>@TMP@/services</servicedir></busconfig>",
     {{in_services, service_file()}}, 4, "org.ostrel.Kest.Error.Failed: ", true},
    {"MissingIncludedFile", SERVICE_NAME,
     "<busconfig><listen>unix:tmpdir=/tmp</listen><user>@USER@</user><include>@TMP@/missing.conf</include>"
     "<servicedir>@TMP@/services</servicedir></busconfig>",
     {{in_services, service_file()}}, 4, "org.ostrel.Kest.Error.FileNotFound: ", true},
    {"ConfiguredUserIsNotTheCaller", SERVICE_NAME,
     "<busconfig><listen>unix:tmpdir=/tmp</listen><user>nobody</user><servicedir>@TMP@/services</servicedir>"
     "</busconfig>",
     {{in_services, service_file()}}, 7, ""},
    {"NoDaemonUserConfigured", SERVICE_NAME,
     "<busconfig><listen>unix:tmpdir=/tmp</listen><servicedir>@TMP@/services</servicedir></busconfig>",
     {{in_services, service_file()}}, 7, ""},
    {"LastDaemonUserNamesNoAccount", SERVICE_NAME,
     "<busconfig><listen>unix:tmpdir=/tmp</listen><user>@USER@</user><user>x</user>"
     "<servicedir>@TMP@/services</servicedir></busconfig>",
     {{in_services, service_file()}}, 7, ""},
};

TEST_P(LaunchHelperTest, FailuresEndWithTheirExitStatusAndStartNothing) {
  for (const FailureCase &c : failure_cases) {
    SCOPED_TRACE(c.name);
    prepare(c.config, c.files);
    Outcome o = run({c.bus_name});
    ASSERT_TRUE(o.finished) << "the helper did not end";
    EXPECT_EQ(o.status, c.status);
    std::string err = expand(c.err);
    if (c.err_is_prefix)
      EXPECT_THAT(o.err, testing::StartsWith(err));
    else
      EXPECT_EQ(o.err, err);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(report_exists()) << "the service was started";
    for (const auto &file : c.files)
      unlink(tmp_.file(file.first).c_str());
  }
}

TEST_P(LaunchHelperTest, MissingConfigurationFile) {
  prepare("", {{in_services, service_file()}});
  unlink(KEST_TEST_LAUNCH_HELPER_CONFIG);
  Outcome o = run({SERVICE_NAME});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.status, 4);
  EXPECT_THAT(o.err, testing::StartsWith("org.ostrel.Kest.Error.FileNotFound: "));
  EXPECT_FALSE(report_exists());
}

// "3,1,3,2" -> "1,2,3".
std::string sorted_numbers(const std::string &list) {
  std::vector<unsigned long> numbers;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos)
      end = list.size();
    numbers.push_back(std::stoul(list.substr(start, end - start)));
    start = end + 1;
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::string text;
  for (unsigned long n : numbers)
    text += (text.empty() ? "" : ",") + std::to_string(n);
  return text;
}

// The parts of the report the cases look at.
struct Report {
  std::map<std::string, std::string> ids;  // uid, euid, gid, egid, groups
  std::vector<std::string> args;
  std::vector<std::string> env;

  static Report parse(const std::string &text) {
    Report r;
    for (const std::string &line : lines_of(text)) {
      size_t eq = line.find('=');
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "arg")
        r.args.push_back(value);
      else if (key == "env")
        r.env.push_back(value);
      else
        r.ids[key] = key == "groups" ? sorted_numbers(value) : value;
    }
    std::sort(r.env.begin(), r.env.end());
    return r;
  }
};

struct SuccessCase {
  const char *name;
  std::string config;  // empty: the default configuration
  std::map<std::string, std::string> files;
  std::string user;  // the account the service must run as
  std::vector<std::string> args;
};

TEST_P(LaunchHelperTest, ServiceRunsAsItsUserWithOnlyTheStarterVariables) {
  const std::vector<SuccessCase> cases = {
      {"PlainServiceFile", "", {{in_services, service_file()}}, "nobody", {}},
      {"ServiceAsTheDaemonUser", "", {{in_services, service_file("daemon")}}, "daemon", {}},
      // The file's escapes are resolved before the line is split: the two
      // backslashes in the file are one for the splitter.
      {"QuotedArguments", "",
       {{in_services, std::string("[KEST Service]\nName=") + SERVICE_NAME +
                          "\nExec=@SERVICE@ '@OUT@' \"two words\" 'it''s' back\\\\ slash\nUser=nobody\n"}},
       "nobody",
       {"two words", "its", "back slash"}},
      // A broken file for the name in the first directory is passed over.
      {"FirstDirectoryHasABrokenFile", "",
       {{in_services, "[KEST Service\n"},
        {std::string("services2/") + SERVICE_NAME + ".service", service_file()}},
       "nobody",
       {}},
      {"FirstDirectoryWinsOverTheSecond", "",
       {{in_services, service_file()}, {std::string("services2/") + SERVICE_NAME + ".service", service_file("daemon")}},
       "nobody",
       {}},
      // The configuration is read as the daemon reads it: the last <user>
      // counts, included files and directories are read, and a relative
      // service directory belongs to the directory of its own file.
      {"LastDaemonUserCounts",
       "<busconfig><listen>unix:tmpdir=/tmp</listen><user>x</user><user>@USER@</user>"
       "<servicedir>@TMP@/services</servicedir></busconfig>",
       {{in_services, service_file()}},
       "nobody",
       {}},
      {"ServiceDirectoryInAnIncludedFile",
       "<busconfig><listen>unix:tmpdir=/tmp</listen><user>@USER@</user><include>@TMP@/more.conf</include>"
       "</busconfig>",
       {{"more.conf", "<busconfig><servicedir>@TMP@/elsewhere</servicedir></busconfig>"},
        {std::string("elsewhere/") + SERVICE_NAME + ".service", service_file()}},
       "nobody",
       {}},
      {"RelativeServiceDirectoryOfAFileInAnIncludedDirectory",
       "<busconfig><listen>unix:tmpdir=/tmp</listen><user>@USER@</user><includedir>@TMP@/conf.d</includedir>"
       "<servicedir>@TMP@/services</servicedir></busconfig>",
       {{"conf.d/more.conf", "<busconfig><servicedir>../elsewhere</servicedir></busconfig>"},
        {std::string("elsewhere/") + SERVICE_NAME + ".service", service_file("daemon")},
        {in_services, service_file()}},
       "daemon",
       {}},
      {"DaemonUserOnlyInAnIncludedFile",
       "<busconfig><listen>unix:tmpdir=/tmp</listen><include>@TMP@/more.conf</include>"
       "<servicedir>@TMP@/services</servicedir></busconfig>",
       {{"more.conf", "<busconfig><user>@USER@</user></busconfig>"}, {in_services, service_file()}},
       "nobody",
       {}},
  };
  for (const SuccessCase &c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c.config, c.files);
    Outcome o = run({SERVICE_NAME});
    ASSERT_TRUE(o.finished) << "the service did not end";
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    std::string text;
    ASSERT_TRUE(kest_test::read_file(report_path(), &text)) << "the service did not run";
    Report report = Report::parse(text);

    Account expected;
    ASSERT_TRUE(Account::lookup(c.user, &expected));
    std::string uid = std::to_string(expected.uid), gid = std::to_string(expected.gid);
    EXPECT_EQ(report.ids["uid"], uid);
    EXPECT_EQ(report.ids["euid"], uid);
    EXPECT_EQ(report.ids["gid"], gid);
    EXPECT_EQ(report.ids["egid"], gid);
    EXPECT_EQ(report.ids["groups"], expected.groups()) << "root's groups kept?";
    EXPECT_EQ(report.args, c.args);
    EXPECT_THAT(report.env, testing::ElementsAre(STARTER_ADDRESS, STARTER_BUS_TYPE));

    for (const auto &file : c.files)
      unlink(tmp_.file(file.first).c_str());
  }
}

// Only the daemon user the program was built for may have a service
// started, and only a set-user-id root program can do it.  The caller is
// checked before the configuration is read: a wrong one learns nothing from
// it, whether it is valid (with a service file there each time), names the
// caller as its <user>, is malformed or missing.
TEST_P(LaunchHelperTest, RefusesAWrongInvokerBeforeReadingTheConfiguration) {
  struct Run {
    const char *name;
    std::string program;
    const Account *who;
  };
  std::vector<Run> runs;
  if (GetParam().set_user_id_copy) {
    runs.push_back({"OtherUser", helper_, &nobody_});
    runs.push_back({"Root", helper_, nullptr});
    runs.push_back({"DaemonUserWithoutSetUserIdBit", plain_helper_, &daemon_});
  } else {
    runs.push_back({"OtherUser", helper_, &nobody_});
    runs.push_back({"DaemonUser", helper_, &daemon_});
  }
  struct Config {
    const char *name;
    std::string text;  // empty: the default configuration
    bool present;
  };
  const std::vector<Config> configs = {
      {"Valid", "", true},
      {"NamingTheCallerAsItsUser",
       "<busconfig><listen>unix:tmpdir=/tmp</listen><user>@CALLER@</user>"
       "<servicedir>@TMP@/services</servicedir></busconfig>",
       true},
      {"Malformed", "<busconfig><user>", true},
      {"Missing", "", false},
  };
  for (const Config &config : configs) {
    for (const Run &r : runs) {
      SCOPED_TRACE(std::string(config.name) + " " + r.name);
      std::string text = config.text;
      replace_all(&text, "@CALLER@", r.who != nullptr ? r.who->name : "root");
      prepare(text, {{in_services, service_file()}});
      if (!config.present)
        unlink(KEST_TEST_LAUNCH_HELPER_CONFIG);
      Outcome o = run_as(r.program, r.who, {SERVICE_NAME});
      ASSERT_TRUE(o.finished);
      EXPECT_EQ(o.status, 7);
      EXPECT_EQ(o.err, "");
      EXPECT_FALSE(report_exists()) << "the service was started";
    }
  }
}

// A caller that closed the standard descriptors gets none of its files
// read or written through them: the helper puts /dev/null there first, and
// the service starts with it.  (The C runtime of a set-user-id program
// may already have opened /dev/full or /dev/null there itself.)
TEST_P(LaunchHelperTest, ClosedStandardDescriptorsBecomeDevNull) {
  prepare("", {{in_services, service_file()}});
  Outcome o = run({SERVICE_NAME}, true);
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.status, 0);
  std::string text;
  ASSERT_TRUE(kest_test::read_file(report_path(), &text)) << "the service did not run";
  Report report = Report::parse(text);
  for (const char *fd : {"fd0", "fd1", "fd2"}) {
    SCOPED_TRACE(fd);
    if (GetParam().set_user_id_copy)
      EXPECT_THAT(report.ids[fd], testing::AnyOf("/dev/null", "/dev/full"));
    else
      EXPECT_EQ(report.ids[fd], "/dev/null");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LaunchHelperTest, testing::ValuesIn(modes),
                         [](const testing::TestParamInfo<Mode> &info) { return std::string(info.param.name); });

// The reduced configuration parser, driven by the loader in this process.

struct Settings {
  std::string user;
  std::string type;
  std::string servicehelper;
  std::vector<std::string> service_dirs;
};

std::vector<std::string> strings_of(KestList **list) {
  std::vector<std::string> result;
  for (KestList *link = _kest_list_get_first_link(list); link != nullptr; link = _kest_list_get_next_link(list, link))
    result.push_back(static_cast<const char *>(link->data));
  return result;
}

// Loads `text` as the top-level file `dir`/system.conf.
BusConfigParser *load(const TempDir &dir, const std::string &text, KestError *error) {
  std::string path = dir.file("system.conf");
  EXPECT_TRUE(kest_test::write_file(path, text));
  kest_test::ScopedString file(path);
  return bus_config_load(file.get(), true, nullptr, error);
}

bool load_settings(const TempDir &dir, const std::string &text, Settings *settings, KestError *error) {
  BusConfigParser *parser = load(dir, text, error);
  if (parser == nullptr)
    return false;
  auto or_empty = [](const char *value) { return std::string(value != nullptr ? value : ""); };
  settings->user = or_empty(bus_config_parser_get_user(parser));
  settings->type = or_empty(bus_config_parser_get_type(parser));
  settings->servicehelper = or_empty(bus_config_parser_get_servicehelper(parser));
  settings->service_dirs = strings_of(bus_config_parser_get_service_dirs(parser));
  bus_config_parser_unref(parser);
  return true;
}

std::vector<std::string> standard_system_dirs() {
  std::vector<std::string> dirs;
  for (std::string base : {"/usr/local/share", "/usr/share", KEST_DATADIR, "/lib"}) {
    std::string dir = base + "/kest-1/system-services";
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
      dirs.push_back(dir);
  }
  return dirs;
}

// The helper reads the configuration with the daemon's own reader, so the
// two agree on the daemon user and the service directories.
TEST(LaunchHelperConfigTest, ReadsWhatTheDaemonReads) {
  TempDir dir;
  ASSERT_TRUE(make_dir(dir.file("conf.d"), 0755));
  ASSERT_TRUE(kest_test::write_file(dir.file("more.conf"),
                                    "<busconfig><user>included</user><servicedir>/included</servicedir></busconfig>"));
  ASSERT_TRUE(kest_test::write_file(dir.file("conf.d/a.conf"),
                                    "<busconfig><servicedir>relative</servicedir></busconfig>"));
  ASSERT_TRUE(kest_test::write_file(dir.file("conf.d/b.conf.off"),
                                    "<busconfig><servicedir>/not-read</servicedir></busconfig>"));
  std::vector<std::string> standard = standard_system_dirs();
  std::vector<std::string> standard_after_usr_share = {"/usr/share/kest-1/system-services"};
  for (const std::string &d : standard)
    if (d != standard_after_usr_share[0])
      standard_after_usr_share.push_back(d);

  struct Case {
    const char *name;
    std::string text;  // inside <busconfig>, after a <listen>
    Settings expected;
  };
  const std::vector<Case> cases = {
      {"Nothing", "", {"", "", "", {}}},
      {"Texts", "<user>daemon</user><type>system</type><servicehelper>/x/helper</servicehelper>",
       {"daemon", "system", "/x/helper", {}}},
      {"LastTextCounts", "<user>a</user><user>b</user><type>m</type><type>sys</type>", {"b", "sys", "", {}}},
      {"ServiceDirsResolvedAgainstTheFileAndKeptOnce",
       "<servicedir>relative/dir</servicedir><servicedir>/abs</servicedir><servicedir>/abs</servicedir>",
       {"", "", "", {dir.file("relative/dir"), "/abs"}}},
      {"IncludedFilesAndDirectoriesAreRead",
       "<user>top</user><include>more.conf</include><include ignore_missing=\"yes\">missing.conf</include>"
       "<includedir>conf.d</includedir>",
       {"included", "", "", {"/included", dir.file("conf.d/relative")}}},
      {"StandardSystemDirsOnceEach", "<standard_system_servicedirs/><standard_system_servicedirs/>",
       {"", "", "", standard}},
      {"StandardSystemDirsAfterAnEqualServiceDir",
       "<servicedir>/usr/share/kest-1/system-services</servicedir><standard_system_servicedirs/>",
       {"", "", "", standard_after_usr_share}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kest_test::ScopedError error;
    Settings got;
    ASSERT_TRUE(load_settings(dir, "<busconfig><listen>unix:tmpdir=/tmp</listen>" + c.text + "</busconfig>", &got,
                              &error))
        << error.name() << ": " << error.message();
    EXPECT_EQ(got.user, c.expected.user);
    EXPECT_EQ(got.type, c.expected.type);
    EXPECT_EQ(got.servicehelper, c.expected.servicehelper);
    EXPECT_EQ(got.service_dirs, c.expected.service_dirs);
  }
}

TEST(LaunchHelperConfigTest, UnreadableOrMalformedFilesFail) {
  TempDir dir;
  struct Case {
    const char *name;
    std::string text;  // empty: no file at all
    std::string error_name;
    std::string message_start;
  };
  const std::string path = dir.file("system.conf");
  const std::vector<Case> cases = {
      {"Unclosed", "<busconfig><user>a</user>", "org.ostrel.Kest.Error.Failed", "Error in file " + path + ", line 1, "},
      {"Mismatched", "<busconfig></user>", "org.ostrel.Kest.Error.Failed", "Error in file " + path + ", line 1, "},
      {"Empty", " ", "org.ostrel.Kest.Error.Failed", "Error in file " + path + ", line 1, "},
      {"Missing", "", "org.ostrel.Kest.Error.FileNotFound", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    kest_test::ScopedError error;
    BusConfigParser *parser;
    if (c.text.empty()) {
      kest_test::ScopedString file(path);
      parser = bus_config_load(file.get(), true, nullptr, &error);
    } else {
      parser = load(dir, c.text, &error);
    }
    EXPECT_EQ(parser, nullptr);
    if (parser != nullptr)
      bus_config_parser_unref(parser);
    EXPECT_EQ(error.name(), c.error_name);
    EXPECT_THAT(error.message(), testing::StartsWith(c.message_start));
  }
}

TEST(LaunchHelperConfigTest, LoadingSurvivesEveryAllocationFailure) {
  TempDir dir;
  std::string text =
      "<busconfig>\n  <listen>unix:tmpdir=/tmp</listen>\n  <user>mon</user><user>daemon</user>\n"
      "  <type>system</type>\n  <servicehelper>/x/helper</servicehelper>\n  <servicedir>/a</servicedir>\n"
      "  <standard_system_servicedirs/>\n  <include>other.conf</include>\n"
      "  <includedir>conf.d</includedir>\n</busconfig>\n";
  std::string path = dir.file("system.conf");
  ASSERT_TRUE(kest_test::write_file(path, text));
  ASSERT_TRUE(kest_test::write_file(dir.file("other.conf"), "<busconfig><servicedir>/b</servicedir></busconfig>"));
  ASSERT_TRUE(make_dir(dir.file("conf.d"), 0755));
  ASSERT_TRUE(kest_test::write_file(dir.file("conf.d/c.conf"), "<busconfig><servicedir>/c</servicedir></busconfig>"));
  kest_test::ScopedString file(path);
  BusConfigParser *parser = nullptr;
  kest_test::ScopedError error;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    kest_error_free(&error);
    parser = bus_config_load(file.get(), true, nullptr, &error);
    if (parser == nullptr) {
      EXPECT_EQ(error.name(), "org.ostrel.Kest.Error.NoMemory");
    }
    return parser != nullptr;
  };
  sweep.cleanup = [&] {
    if (parser != nullptr) {
      EXPECT_STREQ(bus_config_parser_get_user(parser), "daemon");
      EXPECT_EQ(strings_of(bus_config_parser_get_service_dirs(parser)).size(), 3 + standard_system_dirs().size());
      bus_config_parser_unref(parser);
    }
    parser = nullptr;
    kest_error_free(&error);
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

}  // namespace
