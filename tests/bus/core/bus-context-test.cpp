// Building the bus context from a configuration file and reloading it, in
// this process: start-up refusals, what the context takes from the file,
// what a reload changes and keeps, and allocation failures on both paths.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/core/bus-context.h"
#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/routing/dispatch.h"
#include "bus/driver/driver.h"
#include "bus/names/registry.h"
#include "kest/foundation/list.h"
#include "kest/platform/pipe.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::ScopedError;
using kest_test::ScopedString;
using kest_test::TempDir;

// write_config puts this after the body of every file it writes, so a test's body holds only the
// elements under test. It lets the default context send to any destination and own any name.
const char POLICY[] =
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n";

// lstat rather than stat, so a symbolic link counts as present even when its target is gone. Any
// lstat failure, not just a missing file, reads as absent.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Members are built in declaration order, so dir has to stay ahead of the two paths made from it.
// TearDown runs before the members are destroyed, so the context is released while its directory
// is still there.
class BusContextTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string config = dir.file("bus.conf");
  std::string socket = dir.file("socket");
  // Holds the reference the test must give back. A test that releases the context early has to set
  // this to null again, or TearDown would unref it a second time.
  BusContext *context = nullptr;

  void TearDown() override {
    if (context != nullptr)
      bus_context_unref(context);
  }

  // May be called again to replace the file before a reload. The ASSERT returns only from this
  // helper, so a failed write marks the test as failed but does not stop the caller.
  void write_config(const std::string &body) {
    ASSERT_TRUE(kest_test::write_file(config, "<busconfig>\n" + body + POLICY + "</busconfig>\n"));
  }

  std::string listen_here() const { return "  <listen>unix:path=" + socket + "</listen>\n"; }

  // The context for `config`, never forking and writing no PID file
  // unless asked to.
  BusContext *make(KestError *error, int flags = BUS_CONTEXT_FLAG_FORK_NEVER, const std::string &address = "") {
    // An empty address becomes a null pointer in the call below, which leaves the listen elements
    // of the file in force; a non-empty one replaces them.
    ScopedString file(config);
    ScopedString addr(address);
    return make_from(&file, error, flags, address.empty() ? nullptr : &addr);
  }
  // Takes the caller's string instead of building one, so the allocation sweep can make the file
  // name once, outside the swept call.
  BusContext *make_from(KestString *file, KestError *error, int flags, KestString *address = nullptr) {
    return bus_context_new(file, flags, nullptr, nullptr, address, error);
  }
};

// ---------------------------------------------------------------------------
// Refusals at start-up: the error, and nothing left behind.

struct RefusalCase {
  // Also used as the test name suffix, so it must be unique within the suite and a valid part of
  // an identifier.
  const char *name;
  std::string body;  // @DIR@ stands for the temporary directory
  std::string error_name;
  std::string message;  // @DIR@ likewise; a prefix when it ends in '*'
};

class BusContextRefusalTest : public BusContextTest, public ::testing::WithParamInterface<RefusalCase> {};

// Replaces every mark, searching from the start again each time, so it ends only if dir does not
// itself contain the mark. With dir "/tmp/x", "@DIR@/pid" becomes "/tmp/x/pid"; 5 is the length of
// the mark.
std::string with_dir(std::string text, const std::string &dir) {
  for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@"))
    text.replace(at, 5, dir);
  return text;
}

TEST_P(BusContextRefusalTest, FailsAndLeavesNothing) {
  const RefusalCase &c = GetParam();
  // Made for every case, though only ExistingPidFile names it in its configuration. In the others
  // it is a bystander that must still be there at the end.
  ASSERT_TRUE(kest_test::write_file(dir.file("pid"), "1\n"));
  write_config(with_dir(c.body, dir.path()));
  ScopedError error;
  // The PID file flag is needed for ExistingPidFile: without it an existing file is ignored. The
  // result goes into the fixture's member so that TearDown releases it should creation succeed
  // after all.
  context = make(&error, BUS_CONTEXT_FLAG_FORK_NEVER | BUS_CONTEXT_FLAG_WRITE_PID_FILE);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(error.name(), c.error_name);
  std::string expected = with_dir(c.message, dir.path());
  // rfind with position 0 can match only at the start, so this is a prefix test. A message of just
  // "*" leaves an empty prefix and accepts any text, which suits errors whose wording is not
  // pinned here.
  if (!expected.empty() && expected.back() == '*')
    EXPECT_EQ(error.message().rfind(expected.substr(0, expected.size() - 1), 0), 0u) << error.message();
  else
    EXPECT_EQ(error.message(), expected);
  EXPECT_FALSE(exists(socket));
  // Only the PID file the test made is there.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"bus.conf", "pid"}));
}

// Every case but NoListen names a usable socket first, so the check that the socket is absent has
// something to catch if a refusal comes after listening began.
INSTANTIATE_TEST_SUITE_P(
    Start, BusContextRefusalTest,
    ::testing::Values(
        RefusalCase{"ExistingPidFile",
                    "  <listen>unix:path=@DIR@/socket</listen>\n  <pidfile>@DIR@/pid</pidfile>\n",
                    KEST_ERROR_FAILED,
                    "The pid file \"@DIR@/pid\" exists, if the message bus is not running, remove this file"},
        RefusalCase{"UnknownUser",
                    "  <listen>unix:path=@DIR@/socket</listen>\n  <user>no-such-user-kest</user>\n",
                    KEST_ERROR_FAILED, "Could not get UID and GID for username \"no-such-user-kest\""},
        // The first server is given up again when the second cannot listen.
        RefusalCase{"SecondListenFails",
                    "  <listen>unix:path=@DIR@/socket</listen>\n"
                    "  <listen>unix:path=@DIR@/missing/socket</listen>\n",
                    KEST_ERROR_FILE_NOT_FOUND, "*"},
        RefusalCase{"BadAddress", "  <listen>unix:path=@DIR@/socket</listen>\n  <listen>nosuch:</listen>\n",
                    KEST_ERROR_BAD_ADDRESS, "Unknown address type 'nosuch'"},
        RefusalCase{"NoListen", "", KEST_ERROR_FAILED,
                    "Configuration file needs one or more <listen> elements giving addresses"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// No configuration is written first, so the path names a file that is not in the temporary
// directory.
TEST_F(BusContextTest, MissingConfigurationFile) {
  ScopedError error;
  context = make(&error);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(error.name(), KEST_ERROR_FILE_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// What the context takes from the file.

struct PrefixCase {
  const char *name;
  std::string type_element;
  // The log prefix must begin with prefix_start and finish with prefix_end; whatever lies between
  // them is left unchecked.
  std::string prefix_start;
  std::string prefix_end;
};

class BusContextPrefixTest : public BusContextTest, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(BusContextPrefixTest, LogPrefixFollowsBusType) {
  const PrefixCase &c = GetParam();
  write_config(listen_here() + c.type_element);
  ScopedError error;
  context = make(&error);
  ASSERT_NE(context, nullptr) << error.message();
  std::string prefix = context->log_prefix;
  EXPECT_EQ(prefix.rfind(c.prefix_start, 0), 0u) << prefix;
  // Stops here if the prefix is too short: the subtraction below would wrap around and substr
  // would throw. It also keeps the two parts from overlapping. For System that means at least 9
  // characters, the length of "[system] ".
  ASSERT_GE(prefix.size(), c.prefix_start.size() + c.prefix_end.size()) << prefix;
  EXPECT_EQ(prefix.substr(prefix.size() - c.prefix_end.size()), c.prefix_end) << prefix;
}

// The uid and pid are read in the test process. They match what the context reports because it is
// created in this same process and never forks. With uid 1000 and pid 42, Session expects a prefix
// starting "[session uid=1000 pid=42" and ending "] ".
INSTANTIATE_TEST_SUITE_P(
    Start, BusContextPrefixTest,
    ::testing::Values(PrefixCase{"System", "  <type>system</type>\n", "[system] ", ""},
                      PrefixCase{"Session", "  <type>session</type>\n",
                                 "[session uid=" + std::to_string(getuid()) + " pid=" + std::to_string(getpid()), "] "},
                      PrefixCase{"OtherType", "  <type>other</type>\n", "", ""},
                      PrefixCase{"NoType", "", "", ""}),
    [](const ::testing::TestParamInfo<PrefixCase> &info) { return std::string(info.param.name); });

TEST_F(BusContextTest, TakesSettingsAndPrintsTheAddress) {
  write_config(listen_here() +
               "  <type>session</type>\n  <syslog/>\n  <keep_umask/>\n  <allow_anonymous/>\n"
               "  <servicehelper>/helper</servicehelper>\n"
               "  <limit name=\"max_names_per_connection\">7</limit>\n");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  KestPipe print_pipe;
  // The write end goes to the context, which closes it; the test keeps fds[0] to read from and
  // closes that itself.
  _kest_pipe_init(&print_pipe, fds[1]);
  ScopedString file(config);
  ScopedError error;
  // Called directly because the fixture's helpers always pass null for the pipe.
  context = bus_context_new(&file, BUS_CONTEXT_FLAG_FORK_NEVER | BUS_CONTEXT_FLAG_SYSTEMD_ACTIVATION, &print_pipe,
                            nullptr, nullptr, &error);
  ASSERT_NE(context, nullptr) << error.message();
  // The pipe is closed after printing, so the reader sees the end.
  EXPECT_FALSE(_kest_pipe_is_valid(&print_pipe));
  std::string printed;
  // Reading after creation in the same thread works because the single address line fits in the
  // pipe's buffer. Reaching the end of the data depends on the write end having been closed.
  ASSERT_TRUE(kest_test::read_all(fds[0], 10000, &printed));
  close(fds[0]);
  EXPECT_EQ(printed, std::string(bus_context_get_address(context)) + "\n");
  // The reported address is the configured one with a guid added, so only the part up to the guid
  // can be compared with a fixed text.
  EXPECT_EQ(std::string(bus_context_get_address(context)).rfind("unix:path=" + socket + ",guid=", 0), 0u);

  EXPECT_STREQ(bus_context_get_type(context), "session");
  EXPECT_STREQ(bus_context_get_servicehelper(context), "/helper");
  EXPECT_EQ(bus_context_get_max_services_per_connection(context), 7);
  EXPECT_TRUE(bus_context_get_systemd_activation(context));
  EXPECT_TRUE(context->syslog);
  EXPECT_TRUE(context->keep_umask);
  EXPECT_TRUE(context->allow_anonymous);
  EXPECT_FALSE(context->fork);
  EXPECT_NE(bus_context_get_registry(context), nullptr);
  EXPECT_NE(bus_context_get_activation(context), nullptr);
  EXPECT_NE(bus_context_get_connections(context), nullptr);
  EXPECT_NE(bus_context_get_matchmaker(context), nullptr);
  EXPECT_TRUE(exists(socket));

  // Releasing the context stops listening.
  bus_context_unref(context);
  context = nullptr;
  EXPECT_FALSE(exists(socket));
}

TEST_F(BusContextTest, PidFileWrittenAndRemovedOnRelease) {
  std::string pidfile = dir.file("pid");
  write_config(listen_here() + "  <pidfile>" + pidfile + "</pidfile>\n");
  ScopedError error;
  context = make(&error, BUS_CONTEXT_FLAG_FORK_NEVER | BUS_CONTEXT_FLAG_WRITE_PID_FILE);
  ASSERT_NE(context, nullptr) << error.message();
  std::string text;
  ASSERT_TRUE(kest_test::read_file(pidfile, &text));
  // The PID is the test's own, since the context was told never to fork.
  EXPECT_EQ(text, std::to_string(getpid()) + "\n");
  bus_context_unref(context);
  context = nullptr;
  EXPECT_FALSE(exists(pidfile));
}

TEST_F(BusContextTest, PidFileIgnoredWithoutTheFlag) {
  std::string pidfile = dir.file("pid");
  // The same set-up as the ExistingPidFile refusal; only the missing flag makes creation succeed
  // here.
  ASSERT_TRUE(kest_test::write_file(pidfile, "1\n"));
  write_config(listen_here() + "  <pidfile>" + pidfile + "</pidfile>\n");
  ScopedError error;
  context = make(&error);
  ASSERT_NE(context, nullptr) << error.message();
  bus_context_unref(context);
  context = nullptr;
  // Neither refused nor removed.
  EXPECT_TRUE(exists(pidfile));
}

TEST_F(BusContextTest, AddressArgumentReplacesListenElements) {
  write_config(listen_here());
  std::string other = dir.file("other");
  ScopedError error;
  context = make(&error, BUS_CONTEXT_FLAG_FORK_NEVER, "unix:path=" + other);
  ASSERT_NE(context, nullptr) << error.message();
  EXPECT_EQ(_kest_list_get_length(&context->servers), 1);
  // The comma ends the path, so a longer path that merely starts with this one would not match.
  EXPECT_EQ(std::string(bus_context_get_address(context)).rfind("unix:path=" + other + ",", 0), 0u);
  EXPECT_FALSE(exists(socket));
  EXPECT_TRUE(exists(other));
}

// ---------------------------------------------------------------------------
// Reloading.

TEST_F(BusContextTest, ReloadChangesLimitsAndPolicyButNotServers) {
  write_config(listen_here() + "  <limit name=\"max_names_per_connection\">7</limit>\n");
  ScopedError error;
  context = make(&error);
  ASSERT_NE(context, nullptr) << error.message();
  // Copied into a string, so the later comparison does not rely on the context's own storage
  // lasting through the reload.
  std::string address = bus_context_get_address(context);
  // Kept only to compare pointers. After the reload it may refer to a released policy and must not
  // be dereferenced.
  BusPolicy *old_policy = bus_context_get_policy(context);

  // Another listen address in the new file changes nothing about listening.
  write_config(listen_here() + "  <listen>unix:path=" + dir.file("other") + "</listen>\n" +
               "  <limit name=\"max_names_per_connection\">9</limit>\n  <servicehelper>/new</servicehelper>\n");
  ScopedError reload_error;
  ASSERT_TRUE(bus_context_reload_config(context, &reload_error)) << reload_error.message();
  EXPECT_EQ(bus_context_get_max_services_per_connection(context), 9);
  EXPECT_NE(bus_context_get_policy(context), old_policy);
  EXPECT_STREQ(bus_context_get_servicehelper(context), "/new");
  EXPECT_EQ(bus_context_get_address(context), address);
  EXPECT_EQ(_kest_list_get_length(&context->servers), 1);
  EXPECT_FALSE(exists(dir.file("other")));
}

TEST_F(BusContextTest, FailedReloadKeepsTheBus) {
  write_config(listen_here() + "  <limit name=\"max_names_per_connection\">7</limit>\n");
  ScopedError error;
  context = make(&error);
  ASSERT_NE(context, nullptr) << error.message();
  std::string address = bus_context_get_address(context);
  BusPolicy *policy = bus_context_get_policy(context);

  // Written directly, since write_config would add the closing tag whose absence breaks this file.
  // The limit of 9 comes before the break, so a reload that applied elements as it read them would
  // show 9 instead of 7 below.
  ASSERT_TRUE(kest_test::write_file(config, "<busconfig><limit name=\"max_names_per_connection\">9</limit>"));
  ScopedError reload_error;
  EXPECT_FALSE(bus_context_reload_config(context, &reload_error));
  EXPECT_EQ(reload_error.name(), KEST_ERROR_FAILED);
  // Only the start is compared; the line number and the parser's own wording after it are left
  // open.
  EXPECT_EQ(reload_error.message().rfind("Error in file " + config + ", line ", 0), 0u) << reload_error.message();
  // Nothing of the broken file was taken.
  EXPECT_EQ(bus_context_get_max_services_per_connection(context), 7);
  EXPECT_EQ(bus_context_get_policy(context), policy);
  EXPECT_EQ(bus_context_get_address(context), address);
  EXPECT_TRUE(exists(socket));
}

// ---------------------------------------------------------------------------
// Allocation failures.

TEST_F(BusContextTest, CreationSurvivesEveryAllocationFailure) {
  // Two sockets and a PID file give creation several things to undo, so failures at different
  // points leave different amounts of work to clean up.
  write_config(listen_here() + "  <listen>unix:path=" + dir.file("second") + "</listen>\n  <type>session</type>\n" +
               "  <auth>EXTERNAL</auth>\n  <pidfile>" + dir.file("pid") + "</pidfile>\n");
  kest_test::AllocSweep sweep;
  // Hash tables skip a rebuild they cannot allocate.
  sweep.failure_may_be_absorbed = true;
  ScopedString file(config);
  // Shared by the three callbacks below: run makes a fresh error, check_unchanged inspects it and
  // cleanup deletes it, so no attempt starts with an error already set.
  ScopedError *error = nullptr;
  sweep.run = [&]() {
    error = new ScopedError;
    // Dereferencing first matters: & applied to the wrapper gives the KestError pointer the call
    // takes, not a pointer to the wrapper.
    context = make_from(&file, &*error, BUS_CONTEXT_FLAG_FORK_NEVER | BUS_CONTEXT_FLAG_WRITE_PID_FILE);
    return context != nullptr;
  };
  sweep.check_unchanged = [&]() {
    EXPECT_TRUE(error->is_set());
    // Both sockets and the PID file must be gone, whichever of them had been made before the
    // failure.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"bus.conf"});
  };
  // Handles successful and failed attempts alike. Releasing the context also removes its PID file;
  // if that stayed behind, the next creation would be refused for an existing PID file rather than
  // for lack of memory.
  sweep.cleanup = [&]() {
    if (context != nullptr)
      bus_context_unref(context);
    context = nullptr;
    delete error;
    error = nullptr;
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

TEST_F(BusContextTest, ReloadSurvivesEveryAllocationFailure) {
  write_config(listen_here());
  ScopedError error;
  context = make(&error);
  ASSERT_NE(context, nullptr) << error.message();
  std::string address = bus_context_get_address(context);
  // Replaced once, before the sweep, so each attempt reloads the same new file.
  write_config(listen_here() + "  <limit name=\"max_names_per_connection\">9</limit>\n");
  kest_test::AllocSweep sweep;
  sweep.failure_may_be_absorbed = true;
  ScopedError *reload_error = nullptr;
  sweep.run = [&]() {
    reload_error = new ScopedError;
    // Every attempt works on the one context made above, so a failed reload must leave it fit to
    // be reloaded again.
    return bus_context_reload_config(context, &*reload_error);
  };
  sweep.check_unchanged = [&]() {
    EXPECT_TRUE(reload_error->is_set());
    EXPECT_EQ(bus_context_get_address(context), address);
  };
  // Frees just the error; the context has to last for the next attempt and the check after the
  // sweep, and TearDown releases it.
  sweep.cleanup = [&]() {
    delete reload_error;
    reload_error = nullptr;
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  // The first file set no such limit, so the 9 comes from a reload that got through.
  EXPECT_EQ(bus_context_get_max_services_per_connection(context), 9);
}

}  // namespace
