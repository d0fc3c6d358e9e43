// kest-uuidgen run as a program: new identifiers, reading and creating
// identifier files, the machine identifier, the command line and its exit
// statuses.
//
// Runs that work on the machine identifier happen in a private mount
// namespace where the directory of the machine identifier file is a
// temporary directory and the operating system's file is a temporary file,
// so no test reads or writes the real ones.  They need root.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "kest/platform/build-paths.h"
#include "tests/support/child-process.h"
#include "tests/support/tool-process.h"
#include "tests/support/version-text.h"

namespace {

using kest_test::TempDir;
using kest_test::ToolRun;
using testing::HasSubstr;

// Starts the kest-uuidgen program in a child process for each run and compares its exit status,
// standard output and standard error with the expected text. Runs go through run_tool, whose
// prepare hook changes the child alone: it redirects output, sets the file creation mask or enters
// a mount namespace. The fixtures own temporary directories that the parent fills before a run and
// inspects after it. Tables of cases drive the command-line and reading tests, while tests that
// need several runs in a row, such as ensure, ensure again, then get, are written out.
const char kIdA[] = "0123456789abcdef0123456789abcdef";
// Differs from kIdA so that the output shows which file was read: in the machine identifier tests
// kIdA is written to the own file and kIdB to the system's. Neither has a line feed; the tests add
// it when they write a file.
const char kIdB[] = "fedcba9876543210fedcba9876543210";
const char kBothModes[] = "Can't specify both --get and --ensure\n";

// The name is a parameter because the tool prints the name it was started under in some usage
// errors and the fixed "kest-uuidgen" in others.
std::string usage(const std::string &name) {
  return "Usage: " + name + " [--ensure[=FILENAME]] [--get[=FILENAME]]\n";
}

// 32 lower-case hexadecimal digits and a line feed.
bool is_identifier_line(const std::string &s) {
  // The first character that is not a lower-case digit must be at index 32, the line feed itself.
  // A line feed or an upper-case letter any earlier gives a smaller index and fails.
  return s.size() == 33 && s.back() == '\n' &&
         s.find_first_not_of("0123456789abcdef") == 32;
}

// Runs the tool under the name argv0 with args; `prepare`, when given,
// runs in the child just before the program starts and returns false to
// give up (exit status 125, its reason on standard error).
ToolRun run_tool(const std::vector<std::string> &args, const std::function<bool()> &prepare = {},
                 const std::string &argv0 = "kest-uuidgen") {
  // The callable runs in the child and its return value becomes the exit status, so 125 (prepare
  // gave up) and 126 (exec failed) stay apart from the 0 and 1 expected of the tool.
  return kest_test::run_captured([&]() {
    if (prepare && !prepare())
      return 125;
    // The pointers borrow from args and argv0, which outlive the execv call. The casts are needed
    // only because execv takes non-const pointers.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(argv0.c_str()));
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(KEST_UUIDGEN_PATH, argv.data());
    // Reached only when execv fails, since on success it does not return.
    fprintf(stderr, "exec: %s\n", strerror(errno));
    return 126;
  }, 10000);
}

// lstat does not follow links, so a dangling symbolic link counts as existing. Any lstat error
// counts as absent.
bool exists(const std::string &path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0;
}

// The marker keeps a file that cannot be read distinct from an empty one, and it can never pass
// for an identifier line.
std::string read_or_missing(const std::string &path) {
  std::string contents;
  return kest_test::read_file(path, &contents) ? contents : "<missing>";
}

// Includes the set-user-ID, set-group-ID and sticky bits, so a comparison with 0644 also rules
// those out. A failed stat gives 0, which fails that comparison.
mode_t permissions_of(const std::string &path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : 0;
}

TEST(UuidgenTest, WithoutArgumentsPrintsAFreshIdentifier) {
  ToolRun first = run_tool({});
  ToolRun second = run_tool({});
  for (const ToolRun *r : {&first, &second}) {
    ASSERT_TRUE(r->finished);
    EXPECT_EQ(r->exit_status, 0);
    EXPECT_TRUE(is_identifier_line(r->out)) << r->out;
    EXPECT_EQ(r->err, "");
  }
  // Two runs must differ, which a constant identifier would not survive.
  EXPECT_NE(first.out, second.out);
}

// Output that cannot be written is a failure, not a silent success.
TEST(UuidgenTest, UnwritableOutputFails) {
  // On Linux every write to /dev/full fails with ENOSPC, the error text expected below.
  if (!exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  ASSERT_TRUE(kest_test::write_file(dir.file("id"), std::string(kIdA) + "\n"));
  // Runs in the child and replaces only descriptor 1, so the error message on standard error is
  // still captured. If the open or dup2 fails, the run ends with 125 and the status check reports
  // it.
  auto full_output = []() {
    int fd = open("/dev/full", O_WRONLY);
    return fd >= 0 && dup2(fd, 1) == 1;
  };
  // Covers both sources of output: an identifier just generated and one read from a file.
  for (const std::vector<std::string> &args : {std::vector<std::string>{},
                                               std::vector<std::string>{"--get=" + dir.file("id")}}) {
    ToolRun r = run_tool(args, full_output);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Failed to write to standard output: No space left on device\n");
  }
}

// Command lines that end before any file is looked at.  "$F1" and "$F2"
// stand for files in a temporary directory that do not exist and must
// not come to exist.
struct UsageCase {
  // The initializers are positional and err comes before out. Failing cases leave out at its empty
  // default, while successful ones pass "" for err first.
  const char *name;
  std::vector<std::string> args;
  int exit_status;
  std::string err;
  std::string out = "";
};
// GoogleTest finds this overload by argument type and prints the case name instead of the object's
// bytes.
void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

// GoogleTest builds a new fixture for each case, so every case starts with its own empty
// directory.
class UuidgenUsageTest : public testing::TestWithParam<UsageCase> {
 protected:
  TempDir dir_;
};

// The program is started under this name to tell the invoked name from
// the fixed one.
const char kInvokedAs[] = "/some/path/my-uuidgen";

TEST_P(UuidgenUsageTest, StatusAndMessage) {
  const UsageCase &c = GetParam();
  std::vector<std::string> args;
  for (std::string a : c.args) {
    for (const char *var : {"$F1", "$F2"}) {
      // For "--ensure=$F1" the match is at 9 and the 3 characters of "$F1" give way to the path of
      // F1, var + 1 having skipped the dollar sign. Only the first occurrence of each variable in
      // an argument is replaced.
      size_t at = a.find(var);
      if (at != std::string::npos)
        a.replace(at, 3, dir_.file(var + 1));
    }
    args.push_back(a);
  }

  ToolRun r = run_tool(args, {}, kInvokedAs);

  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, c.exit_status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  // An empty directory proves that a command line with --ensure=$F1 ended before the file was
  // made.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{});
}

// Arguments count from left to right: --help before --bogus succeeds, the reverse order fails.
// Usage goes to standard output with status 0 when asked for, and to standard error with status 1
// otherwise. The names become part of the test names, so they must be unique and hold only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, UuidgenUsageTest,
    testing::Values(
        // Asked for, the usage text goes to standard output.
        UsageCase{"Help", {"--help"}, 0, "", usage(kInvokedAs)},
        UsageCase{"HelpEndsBeforeABadArgument", {"--help", "--bogus"}, 0, "", usage(kInvokedAs)},
        UsageCase{"HelpEndsBeforeAnyAction", {"--ensure=$F1", "--help"}, 0, "", usage(kInvokedAs)},
        UsageCase{"Version", {"--version"}, 0, "", kest_test::version_text("kest-uuidgen (Kest)")},
        UsageCase{"VersionEndsBeforeAnyAction", {"--ensure=$F1", "--version", "--bogus"}, 0, "",
                  kest_test::version_text("kest-uuidgen (Kest)")},
        UsageCase{"VersionWithAValue", {"--version=x"}, 1, usage(kInvokedAs)},
        UsageCase{"BadArgumentEndsBeforeHelp", {"--bogus", "--help"}, 1, usage(kInvokedAs)},
        UsageCase{"ShortHelpIsUnknown", {"-h"}, 1, usage(kInvokedAs)},
        UsageCase{"BareWord", {"file"}, 1, usage(kInvokedAs)},
        UsageCase{"FileNameAsASeparateArgument", {"--get", "$F1"}, 1, usage(kInvokedAs)},
        UsageCase{"HelpWithAValue", {"--help=x"}, 1, usage(kInvokedAs)},
        UsageCase{"GetFollowedByLetters", {"--getx"}, 1, usage("kest-uuidgen")},
        UsageCase{"EnsureFollowedByLetters", {"--ensured=$F1"}, 1, usage("kest-uuidgen")},
        UsageCase{"LettersEndBeforeHelp", {"--getfoo", "--help"}, 1, usage("kest-uuidgen")},
        UsageCase{"BothModes", {"--get", "--ensure"}, 1, kBothModes},
        UsageCase{"BothModesWithFiles", {"--ensure=$F1", "--get=$F2"}, 1, kBothModes},
        UsageCase{"GetWithFileThenBareEnsure", {"--get=$F1", "--ensure"}, 1, kBothModes},
        UsageCase{"SameModeTwiceIsFine", {"--get=$F1", "--get=$F2", "--help"}, 0, "",
                  usage(kInvokedAs)}),
    [](const testing::TestParamInfo<UsageCase> &info) { return info.param.name; });

// Reading named files.  In args, out and err, "$NAME" stands for the path
// of the file NAME in the fixture's directory.
struct GetCase {
  // Positional like UsageCase, but here out comes before err.
  const char *name;
  std::vector<std::string> args;
  int exit_status;
  std::string out;
  std::string err;
};
void PrintTo(const GetCase &c, std::ostream *os) { *os << c.name; }

class UuidgenFileTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kest_test::write_file(dir_.file("a"), std::string(kIdA) + "\n"));
    ASSERT_TRUE(kest_test::write_file(dir_.file("b"), std::string(kIdB) + "\n"));
    // kIdB in upper case with white space around it. The tool has to trim it and lower the case
    // for the output to equal kB.
    ASSERT_TRUE(kest_test::write_file(dir_.file("upper"), "\n \tFEDCBA9876543210FEDCBA9876543210 \r\n\n"));
    ASSERT_TRUE(kest_test::write_file(dir_.file("empty"), ""));
    // Exactly 32 characters long, so it passes the length check and fails only on the leading x.
    // The file "short" holds valid digits but just 16 of them, so it fails on length.
    ASSERT_TRUE(kest_test::write_file(dir_.file("badhex"), "x123456789abcdef0123456789abcdef\n"));
    ASSERT_TRUE(kest_test::write_file(dir_.file("short"), "0123456789abcdef\n"));
  }

  // Replaces "$name" by the path of the file name.
  std::string expand(std::string s) const {
    // In "--get=$a" the dollar sign is at 6 and end stops at 8, so two characters are replaced by
    // the path. A name runs over letters, digits and '-', so the quote after '$empty' ends it. The
    // search restarts at the beginning each time, so the directory's path must not contain a
    // dollar sign.
    for (size_t at; (at = s.find('$')) != std::string::npos;) {
      size_t end = at + 1;
      // The cast is needed because isalnum is undefined for negative char values.
      while (end < s.size() && (isalnum(static_cast<unsigned char>(s[end])) || s[end] == '-'))
        end++;
      s.replace(at, end - at, dir_.file(s.substr(at + 1, end - at - 1)));
    }
    return s;
  }

  // Expands each argument by itself without splitting it, so "--get $a" reaches the tool as one
  // argument with a space inside.
  std::vector<std::string> expand_all(const std::vector<std::string> &args) const {
    std::vector<std::string> out;
    for (const std::string &a : args)
      out.push_back(expand(a));
    return out;
  }

  TempDir dir_;
};

// Takes WithParamInterface rather than TestWithParam, because UuidgenFileTest already derives from
// testing::Test and a second such base would be ambiguous.
class UuidgenGetTest : public UuidgenFileTest, public testing::WithParamInterface<GetCase> {};

TEST_P(UuidgenGetTest, PrintsTheIdentifierOrTheError) {
  const GetCase &c = GetParam();
  std::vector<std::string> before = dir_.entries();

  ToolRun r = run_tool(expand_all(c.args));

  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, c.exit_status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, expand(c.err));
  // Reading never creates or replaces a file.
  EXPECT_EQ(dir_.entries(), before);
  EXPECT_EQ(read_or_missing(dir_.file("a")), std::string(kIdA) + "\n");
}

// The identifiers as the tool prints them, with the line feed.
const std::string kA = std::string(kIdA) + "\n";
const std::string kB = std::string(kIdB) + "\n";

// The last file name given wins, and a bare or empty --get after it does not clear it. White space
// between the option and the name is skipped.
INSTANTIATE_TEST_SUITE_P(
    Files, UuidgenGetTest,
    testing::Values(
        GetCase{"AfterEquals", {"--get=$a"}, 0, kA, ""},
        GetCase{"AfterSpace", {"--get $a"}, 0, kA, ""},
        GetCase{"AfterEqualsAndSpaces", {"--get=  $a"}, 0, kA, ""},
        GetCase{"WhiteSpaceAndUpperCase", {"--get=$upper"}, 0, kB, ""},
        GetCase{"LastFileWins", {"--get=$b", "--get=$a"}, 0, kA, ""},
        GetCase{"BareOptionKeepsTheFile", {"--get=$a", "--get"}, 0, kA, ""},
        GetCase{"EmptyValueKeepsTheFile", {"--get=$a", "--get="}, 0, kA, ""},
        GetCase{"EmptyFile",
                {"--get=$empty"},
                1,
                "",
                "UUID file '$empty' should contain a hex string of length 32, not length 0, with "
                "no other text\n"},
        GetCase{"ShortFile",
                {"--get=$short"},
                1,
                "",
                "UUID file '$short' should contain a hex string of length 32, not length 16, with "
                "no other text\n"},
        GetCase{"InvalidHex", {"--get=$badhex"}, 1, "", "UUID file '$badhex' contains invalid hex data\n"}),
    [](const testing::TestParamInfo<GetCase> &info) { return info.param.name; });

TEST_F(UuidgenFileTest, GetOfAMissingFileFailsWithoutCreatingIt) {
  ToolRun r = run_tool({"--get=" + dir_.file("missing")});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  // Only the path is required in the message; the rest of its wording is left open.
  EXPECT_THAT(r.err, HasSubstr(dir_.file("missing")));
  EXPECT_FALSE(exists(dir_.file("missing")));
}

TEST_F(UuidgenFileTest, EnsureCreatesAMissingFileOnceAndReadableByAll) {
  std::string path = dir_.file("new");
  // The file is world-readable whatever the caller's file creation mask.
  auto strict_umask = []() {
    // Set in the child and kept across execv. With this mask a file made with mode 0644 would end
    // up 0600, so the 0644 expected below shows that the tool sets the permissions itself.
    umask(077);
    return true;
  };

  ToolRun created = run_tool({"--ensure=" + path}, strict_umask);
  ASSERT_TRUE(created.finished);
  EXPECT_EQ(created.exit_status, 0);
  EXPECT_EQ(created.out, "");
  EXPECT_EQ(created.err, "");
  std::string id = read_or_missing(path);
  EXPECT_TRUE(is_identifier_line(id)) << id;
  EXPECT_EQ(permissions_of(path), 0644u);

  // The option and path are one argument here, joined by a space. The second run must accept the
  // existing file and leave the identifier as it was.
  ToolRun again = run_tool({"--ensure " + path});
  ASSERT_TRUE(again.finished);
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(read_or_missing(path), id);

  ToolRun got = run_tool({"--get=" + path});
  ASSERT_TRUE(got.finished);
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.out, id);
}

// A file whose content is not an identifier is reported and never replaced.
TEST_F(UuidgenFileTest, EnsureNeverReplacesBadContent) {
  const struct {
    const char *file;
    std::string err;
  } cases[] = {
      {"empty",
       "UUID file '$empty' should contain a hex string of length 32, not length 0, with no other "
       "text\n"},
      {"badhex", "UUID file '$badhex' contains invalid hex data\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = dir_.file(c.file);
    std::string before = read_or_missing(path);

    ToolRun r = run_tool({"--ensure=" + path});

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expand(c.err));
    EXPECT_EQ(read_or_missing(path), before);
  }
}

TEST_F(UuidgenFileTest, EnsureReportsAFileThatCannotBeWritten) {
  // The parent directory is missing, and the last check makes sure the tool does not create it.
  std::string path = dir_.file("no-such-dir/id");
  ToolRun r = run_tool({"--ensure=" + path});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_FALSE(exists(dir_.file("no-such-dir")));
}

// The machine identifier, with its files replaced by temporary ones in a
// private mount namespace.
class UuidgenMachineIdTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private mount namespace";
    // Determined in the parent, before any mount, because a bind mount needs an existing target.
    // The child gets the value with its copy of the fixture.
    system_bound_ = exists(KEST_SYSTEM_MACHINE_UUID_FILE);
    ASSERT_TRUE(kest_test::write_file(system_.file("machine-id"), std::string(kIdB) + "\n"));
    // A trial run with --help, which looks at no file, finds out whether the mounts work here.
    // Status 125 means enter_namespace gave up, for example in a container without the privilege,
    // and the test is skipped instead of failed.
    ToolRun probe = run_tool({"--help"}, [this]() { return enter_namespace(); });
    ASSERT_TRUE(probe.finished);
    if (probe.exit_status == 125)
      GTEST_SKIP() << "no private mount namespace: " << probe.err;
  }

  // The machine identifier file as the test sees it.
  std::string own_file() const {
    // Only the last path component matters, since own_ is mounted on the directory: a configured
    // /a/b/id is the file id in own_. The parent stays outside the namespace and reaches the file
    // through own_ directly.
    std::string configured = KEST_MACHINE_UUID_FILE;
    return own_.file(configured.substr(configured.rfind('/') + 1));
  }

  void need_system_file() {
    if (!system_bound_)
      GTEST_SKIP() << KEST_SYSTEM_MACHINE_UUID_FILE << " does not exist to be replaced";
  }

  // Each call enters a new namespace, and its mounts vanish with the child. Only the contents of
  // own_ and system_ carry over from one run to the next.
  ToolRun run_in_namespace(const std::vector<std::string> &args) {
    return run_tool(args, [this]() { return enter_namespace(); });
  }

 private:
  // Always returns false, so a caller can report and give up in one statement. In the trial run
  // the text becomes part of the skip message.
  static bool fail(const char *what, const std::string &path) {
    fprintf(stderr, "%s %s: %s\n", what, path.c_str(), strerror(errno));
    return false;
  }

  // In the child: makes the machine identifier file's directory own_ and
  // the operating system's file system_/machine-id.  A directory that does
  // not exist is made on a fresh file system mounted over its nearest
  // existing ancestor.
  bool enter_namespace() {
    if (unshare(CLONE_NEWNS) != 0)
      return fail("unshare", "");
    // Must come before the other mounts. Where the root mount is shared, as is usual under
    // systemd, mounts made here would otherwise spread to the rest of the system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return fail("make private", "/");

    std::string configured = KEST_MACHINE_UUID_FILE;
    // For /a/b/id this is /a/b. A file directly under the root gives an empty string and is
    // refused, so nothing is ever mounted over the root directory.
    std::string dir = configured.substr(0, configured.rfind('/'));
    if (dir.empty() || dir[0] != '/')
      return fail("unusable machine id path", configured);
    if (!exists(dir)) {
      // With dir /a/b/c and only /a existing, this steps through /a/b to /a. If not even the first
      // component exists, the string becomes empty and the run gives up.
      std::string ancestor = dir;
      while (!ancestor.empty() && !exists(ancestor))
        ancestor = ancestor.substr(0, ancestor.rfind('/'));
      if (ancestor.empty())
        return fail("no ancestor to cover for", dir);
      // Hides what is below the ancestor, in this namespace only, so the mkdir calls that follow
      // leave the real file system untouched.
      if (mount("tmpfs", ancestor.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return fail("mount tmpfs on", ancestor);
      // Makes one level per turn. With ancestor /a and dir /a/b/c, at starts at 2, the next slash
      // is at 4 and /a/b is made; then no slash is left, part is the whole path and the loop ends.
      for (size_t at = ancestor.size();;) {
        size_t next = dir.find('/', at + 1);
        std::string part = dir.substr(0, next);
        if (mkdir(part.c_str(), 0755) != 0)
          return fail("mkdir", part);
        if (next == std::string::npos)
          break;
        at = next;
      }
    }
    // Comes after the directories are made, because the target must exist. Files the tool writes
    // there land in own_, where the parent can read them after the child has ended.
    if (mount(own_.path().c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return fail("bind over", dir);
    if (system_bound_ && mount(system_.file("machine-id").c_str(), KEST_SYSTEM_MACHINE_UUID_FILE,
                               nullptr, MS_BIND, nullptr) != 0)
      return fail("bind over", KEST_SYSTEM_MACHINE_UUID_FILE);
    return true;
  }

 protected:
  TempDir own_;
  TempDir system_;
  bool system_bound_ = false;
};

TEST_F(UuidgenMachineIdTest, GetPrefersTheOwnFile) {
  ASSERT_TRUE(kest_test::write_file(own_file(), std::string(kIdA) + "\n"));
  // A bare option and one with an empty value both mean the machine identifier. When the system's
  // file is bound it holds kIdB, so kA can only come from the own file.
  for (const char *arg : {"--get", "--get="}) {
    SCOPED_TRACE(arg);
    ToolRun r = run_in_namespace({arg});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, kA);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(UuidgenMachineIdTest, GetFallsBackToTheSystemFileAndCreatesNothing) {
  need_system_file();
  ToolRun r = run_in_namespace({"--get"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, kB);
  EXPECT_EQ(r.err, "");
  // Falling back must not leave a copy behind in the own directory.
  EXPECT_EQ(own_.entries(), std::vector<std::string>{});
}

TEST_F(UuidgenMachineIdTest, EnsureCreatesTheOwnFileEvenWhenTheSystemFileExists) {
  ToolRun created = run_in_namespace({"--ensure"});
  ASSERT_TRUE(created.finished);
  EXPECT_EQ(created.exit_status, 0);
  EXPECT_EQ(created.out, "");
  EXPECT_EQ(created.err, "");
  std::string id = read_or_missing(own_file());
  EXPECT_TRUE(is_identifier_line(id)) << id;
  // The new identifier is generated, not copied from the operating system's file.
  EXPECT_NE(id, kB);
  EXPECT_EQ(permissions_of(own_file()), 0644u);

  ToolRun again = run_in_namespace({"--ensure="});
  ASSERT_TRUE(again.finished);
  EXPECT_EQ(again.exit_status, 0);
  // The same identifier after a second run shows that --ensure with an empty value also keeps an
  // existing file.
  EXPECT_EQ(read_or_missing(own_file()), id);

  ToolRun got = run_in_namespace({"--get"});
  ASSERT_TRUE(got.finished);
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.out, id);
  // The system's file must keep its content through all three runs.
  EXPECT_EQ(read_or_missing(system_.file("machine-id")), kB);
}

TEST_F(UuidgenMachineIdTest, EnsureLeavesAnExistingOwnFile) {
  ASSERT_TRUE(kest_test::write_file(own_file(), std::string(kIdA) + "\n"));
  ToolRun r = run_in_namespace({"--ensure"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_or_missing(own_file()), kA);
}

// A machine identifier file with bad content is never replaced; the
// operating system's identifier stands in.
TEST_F(UuidgenMachineIdTest, BadOwnFileIsKeptAndTheSystemFileRead) {
  need_system_file();
  ASSERT_TRUE(kest_test::write_file(own_file(), "not an identifier\n"));
  for (const char *arg : {"--ensure", "--get"}) {
    SCOPED_TRACE(arg);
    ToolRun r = run_in_namespace({arg});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 0);
    // Both options succeed despite the bad file, but --ensure prints nothing while --get prints
    // the system's identifier.
    EXPECT_EQ(r.out, std::string(arg) == "--get" ? kB : "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_or_missing(own_file()), "not an identifier\n");
  }
}

// A named file is used instead of the machine identifier.
TEST_F(UuidgenMachineIdTest, NamedFileIsUsedInsteadOfTheMachineId) {
  ASSERT_TRUE(kest_test::write_file(own_file(), std::string(kIdA) + "\n"));
  std::string other = system_.file("other-id");
  ToolRun created = run_in_namespace({"--ensure=" + other});
  ASSERT_TRUE(created.finished);
  EXPECT_EQ(created.exit_status, 0);
  std::string id = read_or_missing(other);
  EXPECT_TRUE(is_identifier_line(id)) << id;
  // The named file gets an identifier of its own, not a copy of the machine's, and the machine's
  // file stays as it was.
  EXPECT_NE(id, kA);
  EXPECT_EQ(read_or_missing(own_file()), kA);
}

}  // namespace
