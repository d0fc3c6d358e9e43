#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kest/platform/build-paths.h"
#include "kest/kest-memory.h"
#include "kest/foundation/list.h"
#include "kest/foundation/memory-internal.h"
#include "kest/platform/paths.h"
#include "kest/platform/standard-dirs.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-users.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

namespace {

using Str = kest_test::ScopedString;

// Takes the strings out of a list of allocated strings, freeing it.
std::vector<std::string> drain(KestList **list) {
  std::vector<std::string> out;
  while (char *s = static_cast<char *>(_kest_list_pop_first(list))) {
    out.push_back(s);
    kest_free(s);
  }
  return out;
}

TEST(Paths, Dirname) {
  struct Case {
    const char *in, *out;
  };
  for (Case c : {Case{"/foo", "/"}, Case{"foo", "."}, Case{"/a//b", "/a"}, Case{"", "."}, Case{"/", "/"},
                 Case{"//", "/"}, Case{"a/b/", "a"}, Case{"a/b//c", "a/b"}, Case{"/a/b/c", "/a/b"},
                 Case{"foo/", "."}, Case{"//x", "/"}}) {
    SCOPED_TRACE(c.in);
    Str in(c.in);
    Str out("dir=");
    ASSERT_TRUE(_kest_string_get_dirname(&in, &out));
    EXPECT_EQ(out.text(), std::string("dir=") + c.out);
  }
}

TEST(Paths, ConcatPutsExactlyOneSlashBetween) {
  struct Case {
    const char *dir, *file, *out;
  };
  for (Case c : {Case{"/a", "b", "/a/b"}, Case{"/a/", "b", "/a/b"}, Case{"/a", "/b", "/a/b"},
                 Case{"/a/", "/b", "/a/b"}, Case{"", "b", ""}, Case{"/a", "", "/a"}}) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.file);
    Str dir(c.dir);
    Str file(c.file);
    ASSERT_TRUE(_kest_concat_dir_and_file(&dir, &file));
    EXPECT_EQ(dir.text(), c.out);
  }
}

TEST(Paths, Absolute) {
  for (auto [path, absolute] : std::vector<std::pair<const char *, bool>>{{"/", true}, {"/a", true}, {"a", false},
                                                                         {"", false}, {"./a", false}}) {
    Str p(path);
    EXPECT_EQ(_kest_path_is_absolute(&p), absolute) << path;
  }
}

TEST(Paths, SplitTrimsSkipsEmptyPiecesAndAppendsTheSuffix) {
  Str dirs(" /usr/share :: /opt/x/ :\t:/last");
  KestList *list = nullptr;
  ASSERT_TRUE(_kest_list_append(&list, _kest_strdup("existing")));
  ASSERT_TRUE(_kest_split_paths_and_append(&dirs, "kest-1/services", &list));
  EXPECT_EQ(drain(&list), (std::vector<std::string>{"existing", "/usr/share/kest-1/services",
                                                    "/opt/x/kest-1/services", "/last/kest-1/services"}));
}

TEST(Paths, SplitAddsNothingWhenMemoryRunsOut) {
  Str dirs("/a:/b:/c");
  KestList *list = nullptr;
  ASSERT_TRUE(_kest_list_append(&list, _kest_strdup("existing")));
  kest_test::AllocSweep sweep;
  sweep.run = [&] { return _kest_split_paths_and_append(&dirs, "/s", &list); };
  sweep.check_unchanged = [&] { EXPECT_EQ(_kest_list_get_length(&list), 1); };
  sweep.cleanup = [&] {
    while (_kest_list_get_length(&list) > 1)
      kest_free(_kest_list_pop_last(&list));
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  drain(&list);
}

TEST(Paths, TmpdirTakesTheFirstVariableSetAndIsChosenOnce) {
  struct Case {
    const char *tmpdir, *tmp, *temp, *expected;
  };
  for (Case c : {Case{"/t1", "/t2", "/t3", "/t1"}, Case{nullptr, "/t2", "/t3", "/t2"},
                 Case{nullptr, nullptr, "/t3", "/t3"}, Case{nullptr, nullptr, nullptr, "/tmp"},
                 Case{"", "/t2", nullptr, "/t2"}}) {
    kest_test::TempDir unused;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = kest_test::fork_child([&] {
      close(fds[0]);
      auto set = [](const char *name, const char *value) {
        if (value != nullptr)
          setenv(name, value, 1);
        else
          unsetenv(name);
      };
      set("TMPDIR", c.tmpdir);
      set("TMP", c.tmp);
      set("TEMP", c.temp);
      std::string first = _kest_get_tmpdir();
      setenv("TMPDIR", "/changed", 1);
      std::string second = _kest_get_tmpdir();
      kest_test::write_text(fds[1], first + " " + second);
      return 0;
    });
    close(fds[1]);
    std::string text;
    EXPECT_TRUE(kest_test::read_all(fds[0], 10000, &text));
    close(fds[0]);
    ASSERT_TRUE(kest_test::wait_child(pid, 10000, nullptr));
    EXPECT_EQ(text, std::string(c.expected) + " " + c.expected);
  }
}

// ---------------------------------------------------------------------
// Standard locations.

TEST(StandardDirs, ConfigFiles) {
  Str system;
  Str session;
  ASSERT_TRUE(_kest_append_system_config_file(&system));
  ASSERT_TRUE(_kest_append_session_config_file(&session));
  EXPECT_EQ(system.text(), KEST_SYSTEM_CONFIG_FILE);
  EXPECT_EQ(session.text(), KEST_SESSION_CONFIG_FILE);
}

TEST(StandardDirs, SystemServiceDirectories) {
  KestList *list = nullptr;
  ASSERT_TRUE(_kest_get_standard_system_servicedirs(&list));
  std::string datadir = KEST_DATADIR;
  EXPECT_EQ(drain(&list),
            (std::vector<std::string>{"/usr/local/share/kest-1/system-services", "/usr/share/kest-1/system-services",
                                      datadir + "/kest-1/system-services", "/lib/kest-1/system-services"}));
}

// Runs the session lookup in a child with the given XDG variables.
std::string session_dirs_in_child(const char *data_home, const char *data_dirs) {
  return kest_test::output_of_child(1, [&] {
    if (data_home != nullptr)
      setenv("XDG_DATA_HOME", data_home, 1);
    else
      unsetenv("XDG_DATA_HOME");
    if (data_dirs != nullptr)
      setenv("XDG_DATA_DIRS", data_dirs, 1);
    else
      unsetenv("XDG_DATA_DIRS");
    KestList *list = nullptr;
    if (!_kest_get_standard_session_servicedirs(&list))
      return 1;
    std::string text;
    for (const std::string &s : drain(&list))
      text += s + "\n";
    kest_test::write_text(1, text);
    return 0;
  });
}

TEST(StandardDirs, SessionServiceDirectories) {
  std::string datadir = KEST_DATADIR;
  EXPECT_EQ(session_dirs_in_child("/home/u/data", "/d1:/d2"),
            "/home/u/data/kest-1/services\n/d1/kest-1/services\n/d2/kest-1/services\n" + datadir +
                "/kest-1/services\n");

  const KestString *home;
  ASSERT_TRUE(_kest_homedir_from_current_process(&home));
  std::string homedir = _kest_string_get_const_data(home);
  EXPECT_EQ(session_dirs_in_child(nullptr, nullptr),
            homedir + "/.local/share/kest-1/services\n/usr/local/share/kest-1/services\n/usr/share/kest-1/services\n" +
                datadir + "/kest-1/services\n");
}

}  // namespace
