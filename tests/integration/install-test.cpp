// Installing the build tree: into a temporary prefix and into a DESTDIR,
// as a new user would.  What lands where, with which modes; nothing written
// outside the install's root and no account created; programs built against
// the installed tree alone (pkg-config and find_package); the installed
// tools run without LD_LIBRARY_PATH; the installed units verify; every
// installed program is hardened.
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kest/platform/build-paths.h"
#include "tests/support/child-process.h"
#include "tests/support/tool-process.h"

namespace {

using kest_test::EnvChanges;
using kest_test::TempDir;
using kest_test::ToolRun;

const int kInstallMs = 120000;

// The environment of every command: no library path and nothing that could
// point a build at the build tree.
EnvChanges clean_env(EnvChanges extra = {}) {
  EnvChanges env = {{"LD_LIBRARY_PATH", std::nullopt}, {"PKG_CONFIG_PATH", std::nullopt},
                    {"CMAKE_PREFIX_PATH", std::nullopt}, {"DESTDIR", std::nullopt}};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

ToolRun run(const std::string &program, const std::vector<std::string> &args, const EnvChanges &env = clean_env(),
            int timeout_ms = kInstallMs) {
  return kest_test::run_tool(program, program, args, env, timeout_ms);
}

std::string describe(const ToolRun &r) {
  return "status " + std::to_string(r.exit_status) + (r.finished ? "" : " (killed)") + "\nout:\n" + r.out + "\nerr:\n" + r.err;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      lines.push_back(line);
  return lines;
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

std::string real_path(const std::string &path) {
  char *resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved != nullptr ? resolved : "(" + path + " not found)";
  free(resolved);
  return result;
}

// Where the dynamic linker finds libkest-1 for `program`, without
// LD_LIBRARY_PATH ("" when it does not).
std::string library_found_for(const std::string &program);

// Whether the account of the bus exists now (it must not come and go).
bool daemon_account_exists() { return getpwnam(KEST_TEST_DAEMON_USER) != nullptr; }

// Installs the build tree with `args` (DESTDIR `destdir`, "" for none) and
// checks that every file the install reports and records lies below `root`
// and is there.  The manifest names files without DESTDIR.
void install(const std::vector<std::string> &args, const std::string &destdir, const std::string &root) {
  std::vector<std::string> all = {"--install", KEST_TEST_BINARY_DIR};
  all.insert(all.end(), args.begin(), args.end());
  ToolRun r = run(KEST_TEST_CMAKE, all, destdir.empty() ? clean_env() : clean_env({{"DESTDIR", destdir}}));
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  for (const std::string &line : lines_of(r.out)) {
    for (const char *verb : {"-- Installing: ", "-- Up-to-date: "}) {
      if (starts_with(line, verb)) {
        EXPECT_TRUE(starts_with(line.substr(strlen(verb)), root + "/")) << line;
      }
    }
  }
  std::string manifest;
  ASSERT_TRUE(kest_test::read_file(KEST_TEST_BINARY_DIR "/install_manifest.txt", &manifest));
  ASSERT_FALSE(manifest.empty());
  for (const std::string &line : lines_of(manifest)) {
    struct stat sb;
    EXPECT_TRUE(starts_with(destdir + line, root + "/")) << line;
    EXPECT_EQ(lstat((destdir + line).c_str(), &sb), 0) << destdir + line;
  }
}

struct Expected {
  std::string path;
  mode_t type;
  mode_t mode;
};

void expect_tree(const std::vector<Expected> &expected) {
  for (const Expected &e : expected) {
    struct stat sb;
    if (lstat(e.path.c_str(), &sb) != 0) {
      ADD_FAILURE() << "missing " << e.path;
      continue;
    }
    EXPECT_EQ(sb.st_mode & S_IFMT, e.type) << e.path;
    EXPECT_EQ(sb.st_mode & 07777, e.mode) << e.path << " has mode " << std::oct << (sb.st_mode & 07777);
  }
}

// The installed tree below `root` (the prefix, or DESTDIR + prefix) whose
// configuration and state directories are `etc` and `var`.
std::vector<Expected> expected_tree(const std::string &root, const std::string &etc, const std::string &var) {
  std::vector<Expected> tree;
  for (const char *program : {"kest-daemon", "kest-send", "kest-monitor", "kest-launch", "kest-cleanup-sockets", "kest-uuidgen", "kest-ctl"})
    tree.push_back({root + "/" KEST_TEST_INSTALL_BINDIR "/" + program, S_IFREG, 0755});
  // Only root and the bus's group may run the helper, as root.
  tree.push_back({root + "/" KEST_TEST_INSTALL_LIBEXECDIR "/kest-daemon-launch-helper", S_IFREG, 04750});
  const std::string lib = root + "/" KEST_TEST_INSTALL_LIBDIR;
  tree.push_back({lib + "/libkest-1.so." KEST_TEST_PROJECT_VERSION, S_IFREG, 0644});
  tree.push_back({lib + "/libkest-1.so.1", S_IFLNK, 0777});
  tree.push_back({lib + "/pkgconfig/kest-1.pc", S_IFREG, 0644});
  for (const char *file : {"Kest1Config.cmake", "Kest1ConfigVersion.cmake", "Kest1Targets.cmake"})
    tree.push_back({lib + "/cmake/Kest1/" + file, S_IFREG, 0644});
  for (const char *header : {"kest.h", "kest-version.h", "kest-bus.h"})
    tree.push_back({root + "/" KEST_TEST_INSTALL_INCLUDEDIR "/kest-1.0/kest/" + header, S_IFREG, 0644});
  tree.push_back({etc + "/kest-1/system.conf", S_IFREG, 0644});
  tree.push_back({etc + "/kest-1/session.conf", S_IFREG, 0644});
  tree.push_back({etc + "/kest-1/system.d", S_IFDIR, 0755});
  tree.push_back({var + "/run/kest", S_IFDIR, 0755});
  for (const char *unit : {"kest.service", "kest.socket"}) {
    tree.push_back({root + "/" KEST_TEST_SYSTEMD_SYSTEM_UNIT_DIR "/" + unit, S_IFREG, 0644});
    tree.push_back({root + "/" KEST_TEST_SYSTEMD_USER_UNIT_DIR "/" + unit, S_IFREG, 0644});
  }
  tree.push_back({root + "/" KEST_TEST_SYSUSERS_DIR "/kest.conf", S_IFREG, 0644});
  tree.push_back({root + "/" KEST_TEST_TMPFILES_DIR "/kest.conf", S_IFREG, 0644});
  tree.push_back({root + "/" KEST_TEST_INSTALL_DOCDIR "/LICENSE", S_IFREG, 0644});
  tree.push_back({root + "/" KEST_TEST_INSTALL_MANDIR "/man1/kest-daemon.1", S_IFREG, 0644});
  tree.push_back({root + "/" KEST_TEST_INSTALL_MANDIR "/man8/kest-daemon-launch-helper.8", S_IFREG, 0644});
  return tree;
}

// A staging or relocated install gives nothing to the bus's account.
void expect_helper_not_given_away(const std::string &helper) {
  struct stat sb;
  ASSERT_EQ(stat(helper.c_str(), &sb), 0) << helper;
  EXPECT_EQ(sb.st_uid, getuid());
  EXPECT_EQ(sb.st_gid, getgid());
}

std::string c_flags() { return KEST_TEST_CONSUMER_FLAGS; }

// Builds tests/consumer/consumer.c with the flags `pkg-config kest-1` gives
// and runs it; `lib` is where the library is, for the program's RUNPATH.
void build_with_pkg_config(const TempDir &dir, const EnvChanges &pkg_env, const std::string &root, const std::string &lib) {
  ToolRun flags = run("/usr/bin/pkg-config", {"--cflags", "--libs", "kest-1"}, clean_env(pkg_env));
  ASSERT_EQ(flags.exit_status, 0) << describe(flags);
  std::vector<std::string> args;
  std::istringstream words(flags.out + " " + c_flags());
  for (std::string w; words >> w;) {
    if (starts_with(w, "-I") || starts_with(w, "-L")) {
      EXPECT_TRUE(starts_with(w.substr(2), root + "/")) << w << " is outside the installed tree";
    }
    args.push_back(w);
  }
  const std::string program = dir.file("consumer-pkg-config");
  args.insert(args.begin(), {KEST_TEST_SOURCE_DIR "/tests/consumer/consumer.c", "-o", program, "-Wl,-rpath," + lib});
  ToolRun cc = run(KEST_TEST_C_COMPILER, args);
  ASSERT_EQ(cc.exit_status, 0) << describe(cc);
  ToolRun ran = run(program, {});
  EXPECT_EQ(ran.exit_status, 0) << describe(ran);
  EXPECT_EQ(ran.out, "compiled " KEST_TEST_PROJECT_VERSION " runs " KEST_TEST_PROJECT_VERSION "\n");
}

// The installed tools find the installed library by themselves, and the
// installed daemon and kest-send talk.
void run_installed_tools(const TempDir &dir, const std::string &bin, const std::string &lib, const std::string &session_conf) {
  for (const char *tool : {"kest-send", "kest-monitor", "kest-uuidgen"})
    EXPECT_EQ(library_found_for(bin + "/" + tool), real_path(lib + "/libkest-1.so.1")) << tool;
  ToolRun uuid = run(bin + "/kest-uuidgen", {});
  EXPECT_EQ(uuid.exit_status, 0) << describe(uuid);
  EXPECT_EQ(uuid.out.size(), 33u) << uuid.out;

  kest_test::BackgroundTool daemon;
  const std::string socket = dir.file("bus-socket");
  ASSERT_TRUE(daemon.start(dir.path(), bin + "/kest-daemon", "kest-daemon",
                           {"--config-file=" + session_conf, "--address=unix:path=" + socket, "--print-address", "--nofork"},
                           clean_env()));
  ASSERT_TRUE(daemon.wait_for_output([](const std::string &out) { return out.find('\n') != std::string::npos; }))
      << daemon.err();
  ToolRun send = run(bin + "/kest-send", {"--session", "--print-reply", "--dest=org.ostrel.Kest",
                                          "/org/ostrel/Kest", "org.ostrel.Kest.GetNameOwner", "string:org.ostrel.Kest"},
                     clean_env({{"KEST_SESSION_BUS_ADDRESS", "unix:path=" + socket}}));
  EXPECT_EQ(send.exit_status, 0) << describe(send);
  EXPECT_NE(send.out.find("org.ostrel.Kest"), std::string::npos) << send.out;
}

std::string library_found_for(const std::string &program) {
  ToolRun trace = run(program, {}, clean_env({{"LD_TRACE_LOADED_OBJECTS", "1"}}));
  const std::string key = "libkest-1.so.1 => ";
  size_t at = trace.out.find(key);
  if (at == std::string::npos)
    return "";
  at += key.size();
  return real_path(trace.out.substr(at, trace.out.find(' ', at) - at));
}

class InstallTest : public ::testing::Test {
 protected:
  TempDir dir;
  bool account_before = daemon_account_exists();
  void TearDown() override { EXPECT_EQ(daemon_account_exists(), account_before) << "the install changed the accounts"; }
};

// `cmake --install --prefix P` into a fresh directory: everything below P,
// usable from there.
TEST_F(InstallTest, IntoATemporaryPrefix) {
  if (!KEST_TEST_INSTALL_RELOCATABLE)
    GTEST_SKIP() << "install directories were set explicitly: a prefix install would write outside the prefix";
  const std::string prefix = dir.file("prefix");
  install({"--prefix", prefix}, "", prefix);
  expect_tree(expected_tree(prefix, prefix + "/etc", prefix + "/var"));
  expect_helper_not_given_away(prefix + "/" KEST_TEST_INSTALL_LIBEXECDIR "/kest-daemon-launch-helper");

  std::string pc;
  ASSERT_TRUE(kest_test::read_file(prefix + "/" KEST_TEST_INSTALL_LIBDIR "/pkgconfig/kest-1.pc", &pc));
  EXPECT_NE(pc.find("prefix=" + prefix + "\n"), std::string::npos) << pc;
  EXPECT_NE(pc.find("libdir=${prefix}/" KEST_TEST_INSTALL_LIBDIR "\n"), std::string::npos) << pc;
  EXPECT_NE(pc.find("includedir=${prefix}/" KEST_TEST_INSTALL_INCLUDEDIR "\n"), std::string::npos) << pc;
  EXPECT_NE(pc.find("Version: " KEST_TEST_PROJECT_VERSION "\n"), std::string::npos) << pc;

  const std::string lib = prefix + "/" KEST_TEST_INSTALL_LIBDIR;
  build_with_pkg_config(dir, {{"PKG_CONFIG_LIBDIR", lib + "/pkgconfig"}}, prefix, lib);

  // find_package(Kest1) finds the installed package and nothing else.
  const std::string build = dir.file("consumer-cmake");
  ToolRun configure = run(KEST_TEST_CMAKE, {"-G", "Ninja", "-S", KEST_TEST_SOURCE_DIR "/tests/consumer", "-B", build,
                                            "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
                                            "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF", "-DCMAKE_C_FLAGS=" + c_flags(),
                                            "-DCMAKE_EXE_LINKER_FLAGS=" + c_flags(), "-DKest1_DIR=" + lib + "/cmake/Kest1"});
  ASSERT_EQ(configure.exit_status, 0) << describe(configure);
  ToolRun built = run(KEST_TEST_CMAKE, {"--build", build});
  ASSERT_EQ(built.exit_status, 0) << describe(built);
  ToolRun ran = run(build + "/consumer", {});
  EXPECT_EQ(ran.exit_status, 0) << describe(ran);
  EXPECT_EQ(ran.out, "compiled " KEST_TEST_PROJECT_VERSION " runs " KEST_TEST_PROJECT_VERSION "\n");
  EXPECT_EQ(library_found_for(build + "/consumer"), real_path(lib + "/libkest-1.so.1"));

  if (std::string(KEST_TEST_INSTALL_RPATH).empty())
    GTEST_SKIP() << "the library directory is a system one: the installed tools carry no RUNPATH";
  run_installed_tools(dir, prefix + "/" KEST_TEST_INSTALL_BINDIR, lib, prefix + "/etc/kest-1/session.conf");
}

// A staging install for a package: DESTDIR with the configured prefix puts
// every file at its configured path below DESTDIR.
TEST_F(InstallTest, IntoADestdir) {
  const std::string destdir = dir.file("stage");
  install({}, destdir, destdir);
  const std::string system_conf = KEST_SYSTEM_CONFIG_FILE;
  const std::string etc = destdir + system_conf.substr(0, system_conf.rfind("/kest-1/"));
  const std::string address = KEST_SYSTEM_BUS_DEFAULT_ADDRESS;
  const std::string run_dir = address.substr(strlen("unix:path="), address.rfind('/') - strlen("unix:path="));
  if (KEST_TEST_INSTALL_RELOCATABLE) {
    std::vector<Expected> tree = expected_tree(destdir + KEST_TEST_INSTALL_PREFIX, etc, destdir + run_dir + "/../..");
    expect_tree(tree);
  }
  struct stat sb;
  EXPECT_EQ(stat((destdir + run_dir).c_str(), &sb), 0) << run_dir;
  EXPECT_EQ(stat((destdir + KEST_SYSTEM_CONFIG_FILE).c_str(), &sb), 0);
  EXPECT_EQ(stat((destdir + KEST_SESSION_CONFIG_FILE).c_str(), &sb), 0);
  const std::string helper = destdir + KEST_LIBEXECDIR "/kest-daemon-launch-helper";
  ASSERT_EQ(stat(helper.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 04750u);
  expect_helper_not_given_away(helper);

  // pkg-config of the staged tree, through its sysroot.
  const std::string lib = destdir + KEST_TEST_INSTALL_FULL_LIBDIR;
  build_with_pkg_config(dir, {{"PKG_CONFIG_LIBDIR", lib + "/pkgconfig"}, {"PKG_CONFIG_SYSROOT_DIR", destdir}}, destdir, lib);
  if (!std::string(KEST_TEST_INSTALL_RPATH).empty())
    run_installed_tools(dir, destdir + KEST_BINDIR, lib, destdir + KEST_SESSION_CONFIG_FILE);
}

// The units as installed pass `systemd-analyze verify`, system and user
// ones; their programs are looked for where the test installed them.
TEST_F(InstallTest, InstalledUnitsVerify) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0)
    GTEST_SKIP() << "no systemd-analyze";
  const std::string destdir = dir.file("stage");
  install({}, destdir, destdir);
  const std::string runtime = dir.file("runtime");
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  struct Case {
    const char *unit_dir;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {KEST_TEST_SYSTEMD_SYSTEM_UNIT_DIR, {}},
      {KEST_TEST_SYSTEMD_USER_UNIT_DIR, {"--user"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.unit_dir);
    std::string from = std::string(c.unit_dir);
    from = (from[0] == '/' ? destdir : destdir + KEST_TEST_INSTALL_PREFIX + "/") + from;
    const std::string to = dir.file(c.options.empty() ? "system" : "user");
    ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
    std::vector<std::string> args = c.options;
    args.push_back("verify");
    for (const char *unit : {"kest.socket", "kest.service"}) {
      std::string text;
      ASSERT_TRUE(kest_test::read_file(from + "/" + unit, &text)) << from;
      for (size_t at; (at = text.find("=" KEST_BINDIR "/")) != std::string::npos;)
        text.replace(at + 1, strlen(KEST_BINDIR), destdir + KEST_BINDIR);
      ASSERT_TRUE(kest_test::write_file(to + "/" + unit, text));
      args.push_back(to + "/" + unit);
    }
    ToolRun verify = run("/usr/bin/systemd-analyze", args,
                         clean_env({{"MANPATH", destdir + KEST_TEST_INSTALL_PREFIX + "/" KEST_TEST_INSTALL_MANDIR},
                                    {"XDG_RUNTIME_DIR", runtime},
                                    {"HOME", runtime}}));
    EXPECT_EQ(verify.exit_status, 0) << describe(verify);
    EXPECT_EQ(verify.out + verify.err, "") << describe(verify);
  }
}

// Every installed program is position-independent, fully RELRO with
// immediate binding, and carries the stack protector (and, in optimised
// builds, the checked string functions).
TEST_F(InstallTest, InstalledProgramsAreHardened) {
  const std::string destdir = dir.file("stage");
  install({}, destdir, destdir);
  std::vector<std::string> programs;
  for (const char *p : {"kest-daemon", "kest-send", "kest-monitor", "kest-launch", "kest-cleanup-sockets", "kest-uuidgen", "kest-ctl"})
    programs.push_back(destdir + KEST_BINDIR "/" + p);
  programs.push_back(destdir + KEST_LIBEXECDIR "/kest-daemon-launch-helper");
  for (const std::string &program : programs) {
    SCOPED_TRACE(program);
    ToolRun header = run("/usr/bin/readelf", {"--file-header", "--program-headers", "--dynamic", "--dyn-syms", "--wide", program});
    ASSERT_EQ(header.exit_status, 0) << describe(header);
    EXPECT_NE(header.out.find("DYN (Position-Independent Executable file)"), std::string::npos);
    EXPECT_NE(header.out.find("GNU_RELRO"), std::string::npos);
    EXPECT_NE(header.out.find("BIND_NOW"), std::string::npos);
    EXPECT_NE(header.out.find("__stack_chk_fail"), std::string::npos);
    bool checked = false;
    for (const std::string &line : lines_of(header.out))
      checked = checked || (line.find("_chk@") != std::string::npos && line.find("__stack_chk_fail") == std::string::npos);
    if (KEST_TEST_FORTIFIED) {
      EXPECT_TRUE(checked) << "no checked string or memory functions";
    }
  }
}

// The licence at the top of the tree is installed with the programs, and
// their version texts name it.
TEST_F(InstallTest, LicenceIsInstalledAndNamedByTheVersionTexts) {
  const std::string destdir = dir.file("stage");
  install({}, destdir, destdir);
  std::string licence, installed;
  ASSERT_TRUE(kest_test::read_file(KEST_TEST_SOURCE_DIR "/LICENSE", &licence));
  EXPECT_EQ(licence.rfind("MIT License\n", 0), 0u);
  ASSERT_TRUE(kest_test::read_file(destdir + KEST_TEST_INSTALL_PREFIX "/" KEST_TEST_INSTALL_DOCDIR "/LICENSE", &installed));
  EXPECT_EQ(installed, licence);
  for (const char *program : {"kest-daemon", "kest-launch"}) {
    ToolRun version = run(destdir + KEST_BINDIR "/" + program, {"--version"});
    EXPECT_EQ(version.exit_status, 0) << program << describe(version);
    EXPECT_NE(version.out.find(" " KEST_TEST_PROJECT_VERSION "\n"), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("This is free software; see the source for copying conditions (MIT licence).\n"),
              std::string::npos)
        << version.out;
  }
}

}  // namespace
