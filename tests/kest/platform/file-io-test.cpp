/*
 * Checks reading, saving, creating, deleting and listing files and directories by running the
 * library calls in a fresh temporary directory and then looking at the disk with independent means
 * such as stat and plain reads. Failures are checked twice over: the error name and text must
 * match, and the string, the old file and the directory listing must be as they were. Cases that
 * could hang, or that need altered process limits, run in a forked child which reports through its
 * exit status or a pipe. The saving tests share a fixture that fixes the umask, since permissions
 * of new files depend on it.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kest/platform/directory.h"
#include "kest/platform/file-io.h"
#include "kest/kest-errors.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::TempDir;
using testing::MatchesRegex;

// An owned KestString for the length of a test.
using Str = kest_test::ScopedString;

using Error = kest_test::ScopedError;

// Names in `dir` other than `keep`.
std::vector<std::string> leftovers(const TempDir &dir, const std::string &keep) {
  // Keeps the order that entries() gives. A missing `keep` goes unnoticed, so an empty result says
  // only that nothing else is there.
  std::vector<std::string> names;
  for (const std::string &n : dir.entries())
    if (n != keep)
      names.push_back(n);
  return names;
}

// ---------------------------------------------------------------------
// Reading whole files.

struct ContentsCase {
  // Becomes the last part of the test name, so it may hold only letters and digits.
  const char *label;
  size_t size;  // bytes of 'x'; SIZE_MAX: the path is a directory
  bool ok;
  // Used as a snprintf format with the path as its sole argument, and null in the rows that
  // succeed.
  const char *message;  // %s: the path
};

class FileContentsTest : public testing::TestWithParam<ContentsCase> {};

TEST_P(FileContentsTest, ReadsOrRefuses) {
  const ContentsCase &c = GetParam();
  TempDir dir;
  std::string path = dir.file("f");
  std::string data;
  if (c.size == SIZE_MAX) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  } else {
    data.assign(c.size, 'x');
    ASSERT_TRUE(kest_test::write_file(path, data));
  }

  // The prefix shows two things at once: a successful read appends to the string, and a failed one
  // has to bring it back to exactly this text.
  Str contents("prefix:");
  Str filename(path);
  Error error;
  bool ok = _kest_file_get_contents(&contents, &filename, &error);
  EXPECT_EQ(ok, c.ok);
  if (c.ok) {
    EXPECT_FALSE(kest_error_is_set(&error));
    EXPECT_EQ(contents.text(), "prefix:" + data);
  } else {
    char expected[512];
    snprintf(expected, sizeof expected, c.message, path.c_str());
    EXPECT_EQ(error.name(), KEST_ERROR_FAILED);
    EXPECT_EQ(error.message(), expected);
    EXPECT_EQ(contents.text(), "prefix:") << "a failed read must leave the string as it was";
  }
}

// The sizes close in on the limit: 1048576 bytes are still read and 1048577 are refused. 200000 is
// well below it, but large enough that the contents need not arrive in a single read.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FileContentsTest,
    testing::Values(ContentsCase{"Empty", 0, true, nullptr}, ContentsCase{"Small", 10, true, nullptr},
                    ContentsCase{"LargerThanOneRead", 200000, true, nullptr},
                    ContentsCase{"ExactlyOneMiB", 1048576, true, nullptr},
                    ContentsCase{"OneByteTooMany", 1048577, false, "File size 1048577 of \"%s\" is too large."},
                    ContentsCase{"TwoMiB", 2097152, false, "File size 2097152 of \"%s\" is too large."},
                    ContentsCase{"Directory", SIZE_MAX, false, "\"%s\" is not a regular file"}),
    [](const testing::TestParamInfo<ContentsCase> &info) { return std::string(info.param.label); });

TEST(FileContents, MissingFileIsFileNotFound) {
  TempDir dir;
  std::string path = dir.file("missing");
  Str contents;
  Str filename(path);
  Error error;
  EXPECT_FALSE(_kest_file_get_contents(&contents, &filename, &error));
  EXPECT_EQ(error.name(), KEST_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(error.message(), "Failed to open \"" + path + "\": No such file or directory");
}

TEST(FileContents, EmptyNonRegularFilesReadAsNothingWithoutBlocking) {
  TempDir dir;
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // /dev/null is a character device of size 0; a FIFO without a writer
  // would block a plain open, so the reads run in a child with a bound.
  pid_t pid = kest_test::fork_child([&] {
    for (const std::string &path : {std::string("/dev/null"), fifo}) {
      // Both paths yield no bytes, so success has to leave this text exactly as it is.
      Str contents("kept");
      Str filename(path);
      Error error;
      if (!_kest_file_get_contents(&contents, &filename, &error) || contents.text() != "kept")
        return 1;
    }
    return 0;
  });
  int status = -1;
  ASSERT_TRUE(kest_test::wait_child(pid, 10000, &status)) << "reading blocked";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FileContents, AllocationFailuresLeaveTheStringUnchanged) {
  TempDir dir;
  std::string path = dir.file("f");
  ASSERT_TRUE(kest_test::write_file(path, std::string(150000, 'q')));
  Str filename(path);
  Str contents("abc");
  kest_test::AllocSweep sweep;
  // Each attempt gets a fresh error object, so the name checked belongs to this attempt and not to
  // an earlier one.
  sweep.run = [&] {
    Error error;
    bool ok = _kest_file_get_contents(&contents, &filename, &error);
    if (!ok) {
      EXPECT_EQ(error.name(), KEST_ERROR_NO_MEMORY);
    }
    return ok;
  };
  sweep.check_unchanged = [&] { EXPECT_EQ(contents.text(), "abc"); };
  // A successful run leaves 3 + 150000 bytes in the string. Cutting it back to 3 restores "abc",
  // which the comparison after the sweep expects.
  sweep.cleanup = [&] { (void)_kest_string_set_length(&contents, 3); };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  EXPECT_EQ(contents.text(), "abc");
}

// ---------------------------------------------------------------------
// Saving atomically.

mode_t file_mode(const std::string &path) {
  // Returns the permission bits together with setuid, setgid and sticky, without the file type. A
  // failed stat gives 0, which differs from the modes the tests ask for.
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0)
    return 0;
  return sb.st_mode & 07777;
}

class SaveTest : public testing::Test {
 protected:
  // The umask belongs to the whole process, so it is set to a known value for each test and put
  // back afterwards, even when the test body changes it again.
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }

  bool save(const std::string &path, const std::string &data, bool world_readable, KestError *error) {
    Str contents(data);
    Str filename(path);
    return _kest_string_save_to_file(&contents, &filename, world_readable, error);
  }

  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(SaveTest, CreatesAndReplacesWithTheRequestedMode) {
  struct Case {
    bool world_readable;
    mode_t mode;
  };
  // The second save replaces an existing file, and the mode is read after it. That covers the case
  // where the mode has to be right on the replacement and not just on a file made for the first
  // time.
  for (Case c : {Case{true, 0644}, Case{false, 0600}}) {
    SCOPED_TRACE(c.world_readable ? "world readable" : "private");
    std::string path = dir_.file(c.world_readable ? "public" : "private");
    Error first;
    ASSERT_TRUE(save(path, "first", c.world_readable, &first));
    Error second;
    ASSERT_TRUE(save(path, "second version", c.world_readable, &second));
    std::string read;
    ASSERT_TRUE(kest_test::read_file(path, &read));
    EXPECT_EQ(read, "second version");
    EXPECT_EQ(file_mode(path), c.mode);
  }
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"private", "public"})) << "no temporary file may remain";
}

TEST_F(SaveTest, WorldReadableIgnoresTheUmask) {
  // Under this umask a plain create with 0644 would end as 0644 & ~077 = 0600, so the expected
  // 0644 shows that the mode is set apart from creation.
  umask(077);
  std::string path = dir_.file("f");
  Error error;
  ASSERT_TRUE(save(path, "x", true, &error));
  EXPECT_EQ(file_mode(path), 0644);
}

TEST_F(SaveTest, TargetThatIsADirectoryFailsAndLeavesNoTemporaryFile) {
  std::string path = dir_.file("target");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  Error error;
  // A file cannot be renamed over a directory, so this failure comes at the last step, when the
  // temporary file already exists and has to be removed.
  EXPECT_FALSE(save(path, "data", false, &error));
  EXPECT_EQ(error.name(), KEST_ERROR_FAILED);
  // The temporary name is the target path, a dot and eight letters or digits, which places it in
  // the same directory. Rename works only within one file system.
  EXPECT_THAT(error.message(), MatchesRegex("Could not rename " + path + "\\.[A-Za-z0-9]{8} to " + path +
                                            ": Is a directory"));
  EXPECT_TRUE(leftovers(dir_, "target").empty());
}

TEST_F(SaveTest, MissingDirectoryFailsToCreate) {
  // Since the temporary file sits beside the target, a missing parent directory already shows at
  // its creation, and the message names the temporary path.
  std::string path = dir_.file("no-such-dir/f");
  Error error;
  EXPECT_FALSE(save(path, "data", true, &error));
  EXPECT_EQ(error.name(), KEST_ERROR_FILE_NOT_FOUND);
  EXPECT_THAT(error.message(), MatchesRegex("Could not create " + path + "\\.[A-Za-z0-9]{8}: No such file or directory"));
}

TEST_F(SaveTest, FailedWriteRemovesTheTemporaryFileAndKeepsTheOldContents) {
  // A file size limit makes the write fail with EFBIG; it is set in a
  // child so that the test process keeps its limits.
  std::string path = dir_.file("f");
  ASSERT_TRUE(kest_test::write_file(path, "old"));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = kest_test::fork_child([&] {
    close(fds[0]);
    // By default SIGXFSZ would kill the child at the limit. Ignored, it lets the write return
    // EFBIG, which the save can then report.
    signal(SIGXFSZ, SIG_IGN);
    // The 5000 bytes to be saved cannot fit under 1000, so the write must fail part of the way.
    // The limit covers regular files and does not touch the report sent through the pipe.
    struct rlimit lim = {1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
      return 2;
    Error error;
    bool ok = save(path, std::string(5000, 'n'), false, &error);
    kest_test::write_text(fds[1], error.name() + "\n" + error.message());
    // The exit codes tell the outcomes apart: 0 for the expected failure, 1 for a save that went
    // through, 2 when the limit could not be set.
    return ok ? 1 : 0;
  });
  // The child holds the other copy of the write end; with this one closed, its exit brings end of
  // file to the reader.
  close(fds[1]);
  std::string report;
  EXPECT_TRUE(kest_test::read_all(fds[0], 10000, &report));
  close(fds[0]);
  int status = -1;
  ASSERT_TRUE(kest_test::wait_child(pid, 10000, &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << report;
  EXPECT_THAT(report, MatchesRegex(std::string(KEST_ERROR_FAILED) + "\nCould not write to " + path +
                                   "\\.[A-Za-z0-9]{8}: File too large"));
  std::string read;
  ASSERT_TRUE(kest_test::read_file(path, &read));
  EXPECT_EQ(read, "old");
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"f"}));
}

TEST_F(SaveTest, ReaderSeesOnlyWholeVersionsWhileAWriterSavesRepeatedly) {
  std::string path = dir_.file("f");
  // The versions differ in both letter and length, so a cut-off file, or a mixture of the two,
  // equals neither.
  const std::string a(300000, 'a');
  const std::string b(200000, 'b');
  ASSERT_TRUE(kest_test::write_file(path, a));

  constexpr int kSaves = 200;
  pid_t writer = kest_test::fork_child([&] {
    // Even rounds write `b` and odd rounds write `a`. The file starts as `a`, so each save,
    // including the first, changes the contents.
    for (int i = 0; i < kSaves; ++i) {
      Error error;
      if (!save(path, i % 2 == 0 ? b : a, true, &error))
        return 1;
    }
    return 0;
  });

  int reads = 0;
  int bad = 0;
  int status = -1;
  bool writer_done = false;
  for (int i = 0; i < 100000 && !writer_done; ++i) {
    Str contents;
    Str filename(path);
    Error error;
    if (_kest_file_get_contents(&contents, &filename, &error)) {
      std::string text = contents.text();
      if (text != a && text != b)
        ++bad;
      ++reads;
    } else {
      ++bad;
    }
    // With WNOHANG the call returns 0 while the writer still runs and its pid once it has ended,
    // which also reaps it and fills `status`.
    writer_done = waitpid(writer, &status, WNOHANG) == writer;
  }
  // Reached only if the round limit ran out first. A child already reaped in the loop cannot be
  // waited for a second time.
  if (!writer_done) {
    ASSERT_TRUE(kest_test::wait_child(writer, 30000, &status));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Without at least one good read, a count of no bad ones would mean little.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0) << "a reader saw a partial or missing file";
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"f"}));
}

TEST_F(SaveTest, AllocationFailuresKeepTheOldFileAndLeaveNoTemporaryFile) {
  std::string path = dir_.file("f");
  ASSERT_TRUE(kest_test::write_file(path, "old"));
  kest_test::AllocSweep sweep;
  bool saved = false;
  // Uses the plain string and error types, so the error has to start from KEST_ERROR_INIT and be
  // freed by hand before the attempt returns.
  sweep.run = [&] {
    KestString contents;
    KestString filename;
    _kest_string_init_const(&contents, "new contents");
    _kest_string_init_const(&filename, path.c_str());
    KestError error = KEST_ERROR_INIT;
    saved = _kest_string_save_to_file(&contents, &filename, true, &error);
    if (!saved) {
      EXPECT_EQ(std::string(error.name), KEST_ERROR_NO_MEMORY);
    }
    kest_error_free(&error);
    return saved;
  };
  // After a failed attempt the target still has its old text and stands alone in the directory,
  // wherever in the save the allocation failed.
  sweep.check_unchanged = [&] {
    std::string read;
    ASSERT_TRUE(kest_test::read_file(path, &read));
    EXPECT_EQ(read, "old");
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"f"}));
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  std::string read;
  ASSERT_TRUE(kest_test::read_file(path, &read));
  EXPECT_EQ(read, "new contents");
}

// ---------------------------------------------------------------------
// Single files and directories.

TEST(FileOperations, CreateExclusivelyDeleteAndMakeWorldReadable) {
  // The blocks below build on each other: the file is created, refused a second time, opened up to
  // 0644, deleted, and then found missing by both delete and chmod. Their order cannot be changed.
  TempDir dir;
  mode_t old_umask = umask(022);
  std::string path = dir.file("f");
  Str filename(path);
  {
    Error error;
    ASSERT_TRUE(_kest_create_file_exclusively(&filename, &error));
    EXPECT_EQ(file_mode(path), 0600);
    EXPECT_TRUE(_kest_file_exists(path.c_str()));
  }
  {
    Error error;
    EXPECT_FALSE(_kest_create_file_exclusively(&filename, &error));
    EXPECT_EQ(error.name(), KEST_ERROR_FAILED);
    EXPECT_EQ(error.message(), "Could not create file " + path + ": File exists\n");
  }
  {
    Error error;
    ASSERT_TRUE(_kest_make_file_world_readable(&filename, &error));
    EXPECT_EQ(file_mode(path), 0644);
  }
  {
    Error error;
    ASSERT_TRUE(_kest_delete_file(&filename, &error));
    EXPECT_FALSE(_kest_file_exists(path.c_str()));
  }
  {
    Error error;
    EXPECT_FALSE(_kest_delete_file(&filename, &error));
    EXPECT_EQ(error.name(), KEST_ERROR_FAILED);
    EXPECT_EQ(error.message(), "Failed to delete file " + path + ": No such file or directory\n");
  }
  {
    Error error;
    EXPECT_FALSE(_kest_make_file_world_readable(&filename, &error));
    EXPECT_EQ(error.message(), "Could not change permissions of file " + path + ": No such file or directory\n");
  }
  umask(old_umask);
}

TEST(FileOperations, StatFillsTheFields) {
  TempDir dir;
  std::string path = dir.file("f");
  ASSERT_TRUE(kest_test::write_file(path, "12345"));
  // Sets the mode outright, so the expected 0640 does not depend on the umask.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  Str filename(path);
  KestStat sb;
  Error error;
  ASSERT_TRUE(_kest_stat(&filename, &sb, &error));
  EXPECT_EQ(sb.size, 5u);
  EXPECT_EQ(sb.mode & 07777, 0640u);
  EXPECT_TRUE(S_ISREG(sb.mode));
  EXPECT_EQ(sb.nlink, 1u);
  EXPECT_EQ(sb.uid, static_cast<unsigned long>(getuid()));
  EXPECT_EQ(sb.gid, static_cast<unsigned long>(getgid()));

  Str missing(dir.file("missing"));
  Error missing_error;
  EXPECT_FALSE(_kest_stat(&missing, &sb, &missing_error));
  EXPECT_EQ(missing_error.name(), KEST_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing_error.message(), "No such file or directory");
}

TEST(Directories, CreateIsIdempotentForDirectoriesOnly) {
  TempDir dir;
  std::string path = dir.file("d");
  Str name(path);
  Error e1, e2;
  ASSERT_TRUE(_kest_create_directory(&name, &e1));
  // Only the permission bits are compared, so a setgid bit inherited from the parent directory
  // makes no difference.
  EXPECT_EQ(file_mode(path) & 0777, 0700u);
  EXPECT_TRUE(_kest_create_directory(&name, &e2)) << "an existing directory counts as success";

  // A file where the directory should be is not success.
  std::string file_path = dir.file("file");
  // mkdir fails with EEXIST for a file just as for a directory, so the errno alone cannot tell
  // this case from the success above.
  ASSERT_TRUE(kest_test::write_file(file_path, ""));
  Str file_name(file_path);
  Error e3;
  EXPECT_FALSE(_kest_create_directory(&file_name, &e3));
  EXPECT_EQ(e3.name(), KEST_ERROR_FILE_EXISTS);
  EXPECT_EQ(e3.message(), "Failed to create directory " + file_path + ": File exists\n");

  // Only the last path component is ever created; here the parents are missing too, and the call
  // fails.
  Str deep(dir.file("no/such/parent"));
  Error e4;
  EXPECT_FALSE(_kest_create_directory(&deep, &e4));
  EXPECT_EQ(e4.name(), KEST_ERROR_FILE_NOT_FOUND);
}

TEST(Directories, DeleteRefusesANonEmptyDirectory) {
  TempDir dir;
  std::string path = dir.file("d");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_TRUE(kest_test::write_file(path + "/inner", ""));
  Str name(path);
  Error error;
  EXPECT_FALSE(_kest_delete_directory(&name, &error));
  EXPECT_EQ(error.name(), KEST_ERROR_FAILED);
  EXPECT_EQ(error.message(), "Failed to remove directory " + path + ": Directory not empty\n");
  // With the entry gone the same call succeeds, which shows that the contents were the reason for
  // the refusal.
  ASSERT_EQ(unlink((path + "/inner").c_str()), 0);
  Error again;
  EXPECT_TRUE(_kest_delete_directory(&name, &again));
  EXPECT_FALSE(_kest_file_exists(path.c_str()));
}

TEST(Directories, IterationListsEveryEntryButDotAndDotDot) {
  TempDir dir;
  for (const char *n : {"a", "b.service", ".hidden"})
    ASSERT_TRUE(kest_test::write_file(dir.file(n), ""));
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);

  Str name(dir.path());
  Error error;
  KestDirIter *iter = _kest_directory_open(&name, &error);
  ASSERT_NE(iter, nullptr);
  std::vector<std::string> seen;
  // Starts with text in it, so the names collected below come out right only if each call replaces
  // the string and does not append.
  Str entry("previous contents");
  // The loop ends in the same way at the end of the directory and on a failure; the error checked
  // after it tells the two apart.
  while (_kest_directory_get_next_file(iter, &entry, &error))
    seen.push_back(entry.text());
  EXPECT_FALSE(kest_error_is_set(&error)) << "the end of a directory is not an error";
  _kest_directory_close(iter);
  // Directory order is not defined, so the names are sorted first. A dot sorts before letters,
  // which puts ".hidden" at the front.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{".hidden", "a", "b.service", "sub"}));
}

TEST(Directories, OpeningAMissingDirectoryFails) {
  TempDir dir;
  std::string path = dir.file("missing");
  Str name(path);
  Error error;
  EXPECT_EQ(_kest_directory_open(&name, &error), nullptr);
  EXPECT_EQ(error.name(), KEST_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(error.message(), "Failed to read directory \"" + path + "\": No such file or directory");
}

}  // namespace
