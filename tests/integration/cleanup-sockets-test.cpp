// kest-cleanup-sockets run as a program on directories built by the tests:
// which entries it probes, deletes and keeps, the summary line and its
// counts, the retries for a listener that cannot take a connection, and
// the command line.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/child-process.h"
#include "tests/support/tool-process.h"
#include "tests/support/version-text.h"

namespace {

using kest_test::TempDir;
using kest_test::ToolRun;

const char kUsage[] = "kest-cleanup-sockets [--version] [--help] [--] [socketdir]\n";

std::string summary(int cleaned, const std::string &dir, int alive, int unknown) {
  return "Cleaned up " + std::to_string(cleaned) + " sockets in " + dir + "; " +
         std::to_string(alive) + " sockets are still in use; " + std::to_string(unknown) +
         " in unknown state\n";
}

// Runs the tool with args; `prepare`, when given, runs in the child just
// before the program is started and returns false to give up (its reason
// on standard error).
ToolRun run_tool(const std::vector<std::string> &args, const std::function<bool()> &prepare = {},
             int timeout_ms = 10000) {
  return kest_test::run_captured([&]() {
    // Opened before prepare(): a private /tmp may hide the build tree.
    int program = open(KEST_CLEANUP_SOCKETS_PATH, O_RDONLY | O_CLOEXEC);
    if (program < 0) {
      fprintf(stderr, "open: %s\n", strerror(errno));
      return 126;
    }
    if (prepare && !prepare())
      return 125;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("kest-cleanup-sockets"));
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fexecve(program, argv.data(), environ);
    fprintf(stderr, "exec: %s\n", strerror(errno));
    return 126;
  }, timeout_ms);
}

sockaddr_un address_of(const std::string &path) {
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A socket bound to path; -1 on failure.
int bound_socket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  sockaddr_un addr = address_of(path);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Leaves a socket file behind that nobody listens on.
void make_dead_socket(const std::string &path) {
  int fd = bound_socket(path);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  close(fd);
}

// Whether something listens on path: a connect succeeds.
bool accepts_connections(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un addr = address_of(path);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

mode_t type_of(const std::string &path) {
  struct stat sb;
  if (lstat(path.c_str(), &sb) != 0)
    return 0;
  return sb.st_mode & S_IFMT;
}

class CleanupSocketsTest : public testing::Test {
 protected:
  void TearDown() override {
    for (int fd : listeners_)
      close(fd);
  }

  // A socket with a listener that stays for the whole test.
  void make_live_socket(const std::string &path, int backlog = 16) {
    int fd = bound_socket(path);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(listen(fd, backlog), 0);
    listeners_.push_back(fd);
  }

  // Connects to path without accepting until connecting would block.
  void fill_backlog(const std::string &path) {
    for (int i = 0; i < 64; i++) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_un addr = address_of(path);
      int r = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
      if (r < 0) {
        int saved = errno;
        close(fd);
        ASSERT_EQ(saved, EAGAIN) << strerror(saved);
        return;
      }
      listeners_.push_back(fd);
    }
    FAIL() << "the backlog of " << path << " never filled";
  }

  TempDir dir_;
  std::vector<int> listeners_;
};

TEST_F(CleanupSocketsTest, DeletesDeadSocketsAndKeepsLiveOnes) {
  make_live_socket(dir_.file("kest-a"));
  make_live_socket(dir_.file("kest-live2"));
  // More candidates than the first allocation of the entry array.
  for (const char *name : {"kest-b", "kest-c", "kest-d", "kest-e", "kest-f"})
    make_dead_socket(dir_.file(name));
  make_dead_socket(dir_.file("other-socket"));
  make_dead_socket(dir_.file("xkest-socket"));

  ToolRun r = run_tool({"--", dir_.path()});

  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, summary(5, dir_.path(), 2, 0));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir_.entries(),
            (std::vector<std::string>{"kest-a", "kest-live2", "other-socket", "xkest-socket"}));
  // The probe left the listeners working.
  EXPECT_TRUE(accepts_connections(dir_.file("kest-a")));
}

TEST_F(CleanupSocketsTest, EmptyDirectoryAndOneWithoutCandidates) {
  ToolRun empty = run_tool({"--", dir_.path()});
  ASSERT_TRUE(empty.finished);
  EXPECT_EQ(empty.exit_status, 0);
  EXPECT_EQ(empty.out, summary(0, dir_.path(), 0, 0));
  EXPECT_EQ(empty.err, "");

  make_dead_socket(dir_.file("kes-short"));
  make_dead_socket(dir_.file("KEST-upper"));
  ToolRun others = run_tool({"--", dir_.path()});
  ASSERT_TRUE(others.finished);
  EXPECT_EQ(others.exit_status, 0);
  EXPECT_EQ(others.out, summary(0, dir_.path(), 0, 0));
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"KEST-upper", "kes-short"}));
}

// Entries named like sockets that are not sockets.  A connect to any of
// them is refused too, so only looking at the type keeps them.
struct NotSocketCase {
  const char *name;
  std::function<void(const TempDir &)> make;  // creates dir/kest-x
  mode_t type;
};
void PrintTo(const NotSocketCase &c, std::ostream *os) { *os << c.name; }

class CleanupNotSocketTest : public CleanupSocketsTest,
                             public testing::WithParamInterface<NotSocketCase> {};

TEST_P(CleanupNotSocketTest, LeftUntouchedAndCountedNowhere) {
  const NotSocketCase &c = GetParam();
  c.make(dir_);
  ASSERT_EQ(type_of(dir_.file("kest-x")), c.type);
  make_dead_socket(dir_.file("kest-dead"));

  ToolRun r = run_tool({"--", dir_.path()});

  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, summary(1, dir_.path(), 0, 0));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(type_of(dir_.file("kest-x")), c.type);
  EXPECT_EQ(type_of(dir_.file("kest-dead")), 0u);
  if (c.type == S_IFREG) {
    std::string contents;
    ASSERT_TRUE(kest_test::read_file(dir_.file("kest-x"), &contents));
    EXPECT_EQ(contents, "user data\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CleanupNotSocketTest,
    testing::Values(
        NotSocketCase{"RegularFile",
                      [](const TempDir &d) {
                        ASSERT_TRUE(kest_test::write_file(d.file("kest-x"), "user data\n"));
                      },
                      S_IFREG},
        NotSocketCase{"Directory",
                      [](const TempDir &d) {
                        ASSERT_EQ(mkdir(d.file("kest-x").c_str(), 0700), 0);
                        // Never looked into.
                        make_dead_socket(d.file("kest-x/kest-inner"));
                      },
                      S_IFDIR},
        NotSocketCase{"SymlinkToDeadSocket",
                      [](const TempDir &d) {
                        make_dead_socket(d.file("target-socket"));
                        ASSERT_EQ(symlink("target-socket", d.file("kest-x").c_str()), 0);
                      },
                      S_IFLNK},
        NotSocketCase{"DanglingSymlink",
                      [](const TempDir &d) {
                        ASSERT_EQ(symlink("nowhere", d.file("kest-x").c_str()), 0);
                      },
                      S_IFLNK},
        NotSocketCase{"Fifo",
                      [](const TempDir &d) {
                        ASSERT_EQ(mkfifo(d.file("kest-x").c_str(), 0600), 0);
                      },
                      S_IFIFO}),
    [](const testing::TestParamInfo<NotSocketCase> &info) { return info.param.name; });

// The address's path field holds 107 bytes and a terminating zero: a
// longer name is probed under its first 107 bytes, which here name no
// file, so the socket is neither deleted nor counted as cleaned.
TEST_F(CleanupSocketsTest, NamesAreCutToTheAddressPathField) {
  const size_t field = sizeof(sockaddr_un{}.sun_path) - 1;
  ASSERT_EQ(field, 107u);
  std::string prefix = dir_.path() + "/kest-";
  ASSERT_LT(prefix.size(), field);
  std::string fits = "kest-" + std::string(field - prefix.size(), 'f');
  std::string too_long = "kest-" + std::string(field + 1 - prefix.size(), 'l');
  ASSERT_EQ(dir_.file(fits).size(), field);
  ASSERT_EQ(dir_.file(too_long).size(), field + 1);

  // Bound under the short relative name, as a daemon started in the
  // directory would.
  int status = 0;
  pid_t pid = kest_test::fork_child([&]() {
    if (chdir(dir_.path().c_str()) != 0)
      return 1;
    for (const std::string &name : {fits, too_long}) {
      int fd = bound_socket(name);
      if (fd < 0)
        return 2;
      close(fd);
    }
    return 0;
  });
  ASSERT_TRUE(kest_test::wait_child(pid, 10000, &status));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ToolRun r = run_tool({"--", dir_.path()});

  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, summary(1, dir_.path(), 0, 1));
  EXPECT_EQ(r.err, "Warning: unexpected error connecting to socket " + dir_.file(too_long) +
                       ": No such file or directory\n");
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{too_long});
}

// A listener that cannot take another connection is probed on each of six
// passes, two seconds apart, then given up on; a dead socket beside it is
// removed on the first pass and counted once.  Takes about 12 seconds.
TEST_F(CleanupSocketsTest, GivesUpOnAListenerWithAFullBacklog) {
  make_live_socket(dir_.file("kest-busy"), 0);
  fill_backlog(dir_.file("kest-busy"));
  make_dead_socket(dir_.file("kest-dead"));

  ToolRun r = run_tool({"--", dir_.path()}, {}, 60000);

  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, summary(1, dir_.path(), 0, 1));
  std::string expected_err;
  for (int i = 0; i < 6; i++)
    expected_err += "Unable to determine state of some sockets, retrying in 2 seconds\n";
  expected_err += "Warning: giving up on socket " + dir_.file("kest-busy") +
                  " after several retries; unable to determine socket's status\n";
  EXPECT_EQ(r.err, expected_err);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"kest-busy"});
}

// A dead socket in a directory the user may not write to: the deletion
// fails with a warning and still counts as cleaned up.
TEST_F(CleanupSocketsTest, FailedDeletionCountsAsCleanedUp) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run the tool as another user";
  struct passwd *pw = getpwnam("nobody");
  if (pw == nullptr)
    GTEST_SKIP() << "no user nobody";
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;

  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  std::string dead = dir_.file("kest-dead");
  make_dead_socket(dead);
  // Writable, so the connect is refused rather than denied.
  ASSERT_EQ(chmod(dead.c_str(), 0777), 0);

  ToolRun r = run_tool({"--", dir_.path()}, [&]() {
    return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
  });

  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, summary(1, dir_.path(), 0, 0));
  EXPECT_EQ(r.err, "Warning: Failed to delete " + dead + ": Permission denied\n");
  EXPECT_EQ(type_of(dead), static_cast<mode_t>(S_IFSOCK));
}

// The command line.  "$DIR" stands for the test's directory, "$MISSING"
// for a name in it that does not exist.
struct ArgsCase {
  const char *name;
  std::vector<std::string> args;
  int exit_status;
  std::string out;
  std::string err;
};
void PrintTo(const ArgsCase &c, std::ostream *os) { *os << c.name; }

class CleanupArgsTest : public CleanupSocketsTest, public testing::WithParamInterface<ArgsCase> {
 protected:
  std::string expand(const std::string &s) const {
    if (s == "$DIR")
      return dir_.path();
    if (s == "$MISSING")
      return dir_.file("missing");
    std::string out = s;
    for (size_t at; (at = out.find("$MISSING")) != std::string::npos;)
      out.replace(at, 8, dir_.file("missing"));
    for (size_t at; (at = out.find("$DIR")) != std::string::npos;)
      out.replace(at, 4, dir_.path());
    return out;
  }
};

TEST_P(CleanupArgsTest, StatusAndOutput) {
  const ArgsCase &c = GetParam();
  make_dead_socket(dir_.file("kest-dead"));
  std::vector<std::string> args;
  for (const std::string &a : c.args)
    args.push_back(expand(a));

  ToolRun r = run_tool(args);

  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, c.exit_status);
  EXPECT_EQ(r.out, expand(c.out));
  EXPECT_EQ(r.err, expand(c.err));
  // Only a run that reached its summary touched the directory.
  bool cleaned = c.out.rfind("Cleaned up ", 0) == 0;
  EXPECT_EQ(type_of(dir_.file("kest-dead")), cleaned ? 0u : static_cast<mode_t>(S_IFSOCK));
}

const std::string kCleanedDir = "Cleaned up 1 sockets in $DIR; 0 sockets are still in use; 0 in unknown state\n";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, CleanupArgsTest,
    testing::Values(
        ArgsCase{"DirectoryAfterDoubleDash", {"--", "$DIR"}, 0, kCleanedDir, ""},
        ArgsCase{"DirectoryWithoutDoubleDash", {"$DIR"}, 0, kCleanedDir, ""},
        ArgsCase{"DirectoryBeforeDoubleDash", {"$DIR", "--"}, 0, kCleanedDir, ""},
        // Asked for, the usage text goes to standard output.
        ArgsCase{"LongHelp", {"--help"}, 0, kUsage, ""},
        ArgsCase{"ShortHelp", {"-h"}, 0, kUsage, ""},
        ArgsCase{"QuestionMarkHelp", {"-?"}, 0, kUsage, ""},
        ArgsCase{"HelpAfterDoubleDash", {"--", "-h"}, 0, kUsage, ""},
        ArgsCase{"HelpAfterDirectory", {"--", "$DIR", "--help"}, 0, kUsage, ""},
        ArgsCase{"HelpAfterDirectoryWithoutDoubleDash", {"$DIR", "-?"}, 0, kUsage, ""},
        ArgsCase{"Version", {"--version"}, 0, kest_test::version_text("kest-cleanup-sockets (Kest)"), ""},
        ArgsCase{"VersionEndsBeforeTheDirectory", {"--version", "$DIR"}, 0,
                 kest_test::version_text("kest-cleanup-sockets (Kest)"), ""},
        ArgsCase{"UnknownOption", {"-x"}, 1, "", kUsage},
        ArgsCase{"UnknownOptionBeforeDirectory", {"--bogus", "--", "$DIR"}, 1, "", kUsage},
        ArgsCase{"UnknownOptionAfterDirectory", {"$DIR", "--bogus"}, 1, "", kUsage},
        ArgsCase{"TwoDirectories",
                 {"--", "$DIR", "$DIR"},
                 1,
                 "",
                 "kest-cleanup-sockets only supports a single directory name\n"},
        ArgsCase{"TwoDirectoriesWithoutDoubleDash",
                 {"$DIR", "$DIR"},
                 1,
                 "",
                 "kest-cleanup-sockets only supports a single directory name\n"},
        ArgsCase{"DirectoryOnEachSideOfDoubleDash",
                 {"$DIR", "--", "$DIR"},
                 1,
                 "",
                 "kest-cleanup-sockets only supports a single directory name\n"},
        ArgsCase{"SecondDoubleDashIsADirectory",
                 {"--", "$DIR", "--"},
                 1,
                 "",
                 "kest-cleanup-sockets only supports a single directory name\n"},
        ArgsCase{"MissingDirectory",
                 {"--", "$MISSING"},
                 1,
                 "",
                 "Failed to open directory $MISSING: No such file or directory\n"},
        ArgsCase{"MissingDirectoryWithoutDoubleDash",
                 {"$MISSING"},
                 1,
                 "",
                 "Failed to open directory $MISSING: No such file or directory\n"}),
    [](const testing::TestParamInfo<ArgsCase> &info) { return info.param.name; });

// After "--", a name beginning with "-" is the directory.
TEST_F(CleanupSocketsTest, DashNameAfterDoubleDashIsTheDirectory) {
  ASSERT_EQ(mkdir(dir_.file("-x").c_str(), 0700), 0);
  make_dead_socket(dir_.file("-x/kest-dead"));

  ToolRun r = run_tool({"--", "-x"}, [&]() { return chdir(dir_.path().c_str()) == 0; });

  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, summary(1, "-x", 0, 0));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(type_of(dir_.file("-x/kest-dead")), 0u);
}

// The default directory /tmp, seen by the tool as an empty file system of
// its own so that nothing outside the test is touched: the run happens in
// a private mount namespace.  Needs root.
class CleanupDefaultDirTest : public CleanupSocketsTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private /tmp";
  }

  // In the child: a fresh /tmp holding a dead socket and a live one whose
  // listener the tool inherits.
  static bool private_tmp() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
      fprintf(stderr, "private /tmp: %s\n", strerror(errno));
      return false;
    }
    int dead = bound_socket("/tmp/kest-dead");
    int live = bound_socket("/tmp/kest-live");
    if (dead < 0 || live < 0 || listen(live, 4) != 0)
      return false;
    close(dead);
    return true;
  }
};

TEST_F(CleanupDefaultDirTest, CleansTmpWithoutADirectory) {
  const std::vector<std::vector<std::string>> command_lines = {{}, {"--"}};
  for (const auto &args : command_lines) {
    SCOPED_TRACE(args.empty() ? std::string("no arguments") : args[0]);
    ToolRun r = run_tool(args, private_tmp);
    ASSERT_TRUE(r.finished);
    if (r.exit_status == 125 && r.err.find("private /tmp") != std::string::npos)
      GTEST_SKIP() << r.err;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, summary(1, "/tmp", 1, 0));
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
