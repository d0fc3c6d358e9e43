// The cookie keyring, in a temporary home directory: the file format read
// and written, pruning by age, the choice of a cookie and the making of a
// new one, the lock file, the private-directory check and running out of
// memory.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kest/platform/credentials.h"
#include "kest/transport/keyring.h"
#include "kest/platform/lock-file.h"
#include "kest/kest-errors.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"
#include "tests/support/child-process.h"

namespace {

using testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so callers that must tell missing from
// empty use exists() as well.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and rewrites in place, so an existing file keeps its inode. That differs from
// replacing it by a rename, which the inode checks below can detect.
void write_file(const std::string &path, const std::string &contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string &path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0;
}

// The names are sorted because readdir returns them in no fixed order and the tests compare whole
// lists. A directory that cannot be opened gives an empty list.
std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr)
    return names;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The length is passed explicitly, so the copy does not stop at a NUL byte inside the string.
std::string str(const KestString *s) {
  return std::string(_kest_string_get_const_data(s), static_cast<size_t>(_kest_string_get_length(s)));
}

long now() { return static_cast<long>(time(nullptr)); }

// Takes long rather than int so that a test can also build lines the loader must refuse, such as
// id 2147483648, one above the largest 32-bit signed integer.
std::string line(long id, long created, const std::string &hex) {
  return std::to_string(id) + " " + std::to_string(created) + " " + hex + "\n";
}

// Shared between a test and record_wait(), which gets it through the hook's data pointer.
struct WaitLog {
  // The requested length of each wait in milliseconds, in the order of the calls.
  std::vector<int> waits;
  // Removes the lock file at this wait (1-based), as a writer that
  // finished would; 0: never.
  int release_at = 0;
  std::string lock_path;
};

// Returns at once instead of sleeping, so a test that goes through 32 waits of 250 ms does not
// spend the 8 seconds they ask for.
void record_wait(int milliseconds, void *data) {
  WaitLog *log = static_cast<WaitLog *>(data);
  log->waits.push_back(milliseconds);
  // The wait was pushed just before, so size() is its 1-based number and is at least 1 here. That
  // is why a release_at of 0 never matches.
  if (static_cast<int>(log->waits.size()) == log->release_at)
    unlink(log->lock_path.c_str());
}

// Well above the time the writers together hold the lock, so that no
// writer takes the lock for stale while another one works.
void short_sleep(int, void *) { usleep(50000); }

// Gives each test its own home directory and a recording wait hook. Both are settings of the
// library that outlast a test, so TearDown has to reset them.
struct KeyringTest : testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/kest-keyring-test-XXXXXX";
    const char *made = mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    home = made;
    // These names must match what the library derives from the home directory and the context.
    // OpeningCreatesPrivateDirectoryAndNamesFiles checks that they do.
    dir = home + "/.kest-keyrings";
    file = dir + "/org_ostrel_general";
    lock = file + ".lock";
    _kest_keyring_set_home_for_testing(home.c_str());
    wait_log.lock_path = lock;
    _kest_keyring_set_lock_wait_for_testing(record_wait, &wait_log);
  }

  // Runs after a failed assertion too, so it copes with a keyring that was never opened and a home
  // that was never made.
  void TearDown() override {
    if (keyring != nullptr)
      _kest_keyring_unref(keyring);
    _kest_keyring_set_home_for_testing(nullptr);
    // The hook's data points into this fixture object, which is destroyed after the test, so the
    // hook must not stay installed.
    _kest_keyring_set_lock_wait_for_testing(nullptr, nullptr);
    // An empty home means that mkdtemp failed and there is nothing to remove.
    if (!home.empty()) {
      // Gives the owner full access again whatever mode a test has set, so that rm can empty the
      // directory. The result is ignored because the directory may not exist.
      chmod(dir.c_str(), 0700);
      std::string command = "rm -rf '" + home + "'";
      EXPECT_EQ(system(command.c_str()), 0);
    }
  }

  // The umask can take bits away from the mode given to mkdir, but not from the one given to
  // chmod. Modes such as 0777 therefore need the second call.
  void make_dir(mode_t mode = 0700) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
  }

  // Opens the default context for this process's user.
  KestKeyring *open(const char *context = "org_ostrel_general", KestError *error_out = nullptr) {
    KestString ctx;
    _kest_string_init_const(&ctx, context);
    KestError error = KEST_ERROR_INIT;
    KestKeyring *k = _kest_keyring_new_for_credentials(nullptr, &ctx, &error);
    // A caller that passes error_out expects a failure and gets the error moved to it. For other
    // callers a null keyring is itself a test failure, reported with the library's message.
    if (error_out != nullptr)
      kest_move_error(&error, error_out);
    else if (k == nullptr)
      ADD_FAILURE() << "opening failed: " << error.message;
    kest_error_free(&error);
    return k;
  }

  // Lists the ids in the order the keyring holds them, which the tests compare with the order of
  // the lines in the file.
  std::vector<int> ids() const {
    std::vector<int> out;
    for (int i = 0; i < keyring->n_keys; ++i)
      out.push_back(keyring->keys[i].id);
    return out;
  }

  // An unknown id gives an empty string and not a failure, because _kest_keyring_get_hex_key then
  // succeeds without appending anything.
  std::string hex_key(int id) const {
    KestString s;
    EXPECT_TRUE(_kest_string_init(&s));
    EXPECT_TRUE(_kest_keyring_get_hex_key(keyring, id, &s));
    std::string out = str(&s);
    _kest_string_free(&s);
    return out;
  }

  // Besides returning the id, checks on each call that an error is set exactly when the id is
  // negative. The optional outputs are written only on failure, so they keep older text after a
  // success.
  int best_key(std::string *error_text = nullptr, std::string *error_name = nullptr) {
    KestError error = KEST_ERROR_INIT;
    int id = _kest_keyring_get_best_key(keyring, &error);
    if (id < 0) {
      EXPECT_TRUE(kest_error_is_set(&error));
      if (error_text != nullptr)
        *error_text = error.message;
      if (error_name != nullptr)
        *error_name = error.name;
    } else {
      EXPECT_FALSE(kest_error_is_set(&error));
    }
    kest_error_free(&error);
    return id;
  }

  // Identifies the file itself rather than its name: a file replaced by another with the same
  // contents shows a different number.
  ino_t inode(const std::string &path) {
    struct stat sb;
    EXPECT_EQ(stat(path.c_str(), &sb), 0);
    return sb.st_ino;
  }

  std::string home, dir, file, lock;
  // Owned by the fixture and released in TearDown. A test that releases it earlier must set it
  // back to null, or it would be released twice.
  KestKeyring *keyring = nullptr;
  WaitLog wait_log;
};

// A line as the keyring writes it: "<id> <time> <48 lower-case hex>\n",
// single spaces, nothing else.
struct WrittenLine {
  long id = -1;
  long created = -1;
  std::string hex;
};

// Deliberately stricter than the loader, which also accepts tabs, upper case and CRLF. It accepts
// exactly one line, so passing a whole file to it also proves that the file holds a single cookie.
bool parse_written_line(const std::string &text, WrittenLine *out) {
  size_t at = 0;
  // Reads decimal digits only, so a minus sign or an empty field fails.
  auto number = [&](long *value) {
    size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
      ++at;
    // Eighteen digits always fit in a 64-bit long, so std::stol below cannot throw for a value out
    // of range.
    if (at == start || at - start > 18)
      return false;
    *value = std::stol(text.substr(start, at - start));
    return true;
  };
  // The bounds test comes first, so nothing is read past the end. The position moves on even after
  // a mismatch, which does no harm because the callers give up then.
  auto expect = [&](char c) { return at < text.size() && text[at++] == c; };
  if (!number(&out->id) || !expect(' ') || !number(&out->created) || !expect(' '))
    return false;
  size_t hex_start = at;
  // Upper-case digits end the scan, so a secret written in upper case comes out short and fails
  // the length test.
  while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || (text[at] >= 'a' && text[at] <= 'f')))
    ++at;
  // A new secret has 24 bytes, and each byte takes two hex digits: 24 * 2 = 48.
  if (at - hex_start != 48)
    return false;
  out->hex = text.substr(hex_start, 48);
  // The newline must be the last byte. Text after it, such as a second cookie, makes the parse
  // fail.
  return expect('\n') && at == text.size();
}

TEST(KeyringContextTest, ValidContexts) {
  struct Case {
    // A std::string rather than a C string, because one of the cases contains a NUL byte.
    std::string context;
    bool valid;
  };
  const Case cases[] = {
      {"org_ostrel_general", true},
      {"a", true},
      {"A-b_c:9~", true},
      {"", false},
      {"a.b", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {"a b", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\rb", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "context \"" << c.context << "\"");
    KestString s;
    // The explicit length matters for the last case: taken as a C string, the three bytes a, NUL,
    // b would end after the valid context "a".
    _kest_string_init_const_len(&s, c.context.data(), static_cast<int>(c.context.size()));
    EXPECT_EQ(_kest_keyring_validate_context(&s), c.valid);
  }
}

TEST_F(KeyringTest, InvalidContextIsRefused) {
  // The context becomes a file name in the keyring directory. There ".." would name the home
  // directory, and "a/b" a file one level further down.
  for (const char *context : {"..", "a/b", "x.y", ""}) {
    SCOPED_TRACE(context);
    KestError error = KEST_ERROR_INIT;
    EXPECT_EQ(open(context, &error), nullptr);
    // The fixed name and text show that the context was refused as such, and not because some
    // later file operation failed.
    EXPECT_STREQ(error.name, KEST_ERROR_FAILED);
    EXPECT_STREQ(error.message, "Invalid context in keyring creation");
    kest_error_free(&error);
  }
  // Nothing was written outside the home directory, nor a keyring file.
  EXPECT_FALSE(exists(home + "/b"));
  EXPECT_TRUE(list_dir(dir).empty());
}

TEST_F(KeyringTest, OpeningCreatesPrivateDirectoryAndNamesFiles) {
  keyring = open();
  ASSERT_NE(keyring, nullptr);
  EXPECT_EQ(keyring->refcount, 1);
  EXPECT_EQ(keyring->n_keys, 0);
  EXPECT_EQ(str(&keyring->directory), dir);
  EXPECT_EQ(str(&keyring->filename), file);
  EXPECT_EQ(str(&keyring->filename_lock), lock);

  struct stat sb;
  ASSERT_EQ(stat(dir.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  // The mask covers the set-id and sticky bits besides the permissions, so the mode has to be
  // exactly 0700.
  EXPECT_EQ(sb.st_mode & 07777, 0700u);
  // Opening only reads: no file and no lock appear.
  EXPECT_TRUE(list_dir(dir).empty());

  // The helper passes null credentials, for which the keyring takes the effective user of this
  // process.
  EXPECT_EQ(_kest_credentials_get_unix_uid(keyring->credentials), static_cast<unsigned long>(geteuid()));
  // Taking a reference returns the same object with a higher count. The balancing unref must leave
  // the keyring alive, as TearDown still releases the first reference.
  EXPECT_EQ(_kest_keyring_ref(keyring), keyring);
  EXPECT_EQ(keyring->refcount, 2);
  _kest_keyring_unref(keyring);
  EXPECT_EQ(keyring->refcount, 1);
}

TEST_F(KeyringTest, EmptyHomeDirectoryIsRefused) {
  // Otherwise the keyring files would be named relative to the current
  // directory.
  _kest_keyring_set_home_for_testing("");
  KestError error = KEST_ERROR_INIT;
  EXPECT_EQ(open("org_ostrel_general", &error), nullptr);
  EXPECT_STREQ(error.name, KEST_ERROR_FAILED);
  EXPECT_EQ(std::string(error.message), "User " + std::to_string(geteuid()) + " has no home directory");
  kest_error_free(&error);
  // A relative path on purpose: it looks in the current directory, where files would land if the
  // empty home were simply joined with the name.
  EXPECT_FALSE(exists(".kest-keyrings"));
}

TEST_F(KeyringTest, CredentialsAreCopiedAndCompletedWithThisUser) {
  KestString ctx;
  _kest_string_init_const(&ctx, "org_ostrel_general");

  // A pid alone is completed with this process's user.
  KestCredentials *pid_only = _kest_credentials_new();
  ASSERT_NE(pid_only, nullptr);
  ASSERT_TRUE(_kest_credentials_add_pid(pid_only, 4242));
  KestError error = KEST_ERROR_INIT;
  keyring = _kest_keyring_new_for_credentials(pid_only, &ctx, &error);
  ASSERT_NE(keyring, nullptr) << error.message;
  EXPECT_EQ(_kest_credentials_get_unix_uid(keyring->credentials), static_cast<unsigned long>(geteuid()));
  // The user was filled in on the keyring's own copy, while the caller's object still has none.
  EXPECT_EQ(_kest_credentials_get_unix_uid(pid_only), KEST_UID_UNSET) << "the caller's credentials were changed";
  // The caller may drop its credentials while the keyring lives on, and the checks below still use
  // the keyring's copy.
  _kest_credentials_unref(pid_only);

  KestCredentials *other = _kest_credentials_new();
  ASSERT_NE(other, nullptr);
  // Any user id other than this process's will do, and adding one to it gives such an id.
  ASSERT_TRUE(_kest_credentials_add_unix_uid(other, static_cast<unsigned long>(geteuid()) + 1));
  KestCredentials *same = _kest_credentials_new_from_current_process();
  ASSERT_NE(same, nullptr);
  EXPECT_TRUE(_kest_keyring_is_for_credentials(keyring, same));
  EXPECT_FALSE(_kest_keyring_is_for_credentials(keyring, other));

  // A keyring opened for another user belongs to that user.
  KestKeyring *theirs = _kest_keyring_new_for_credentials(other, &ctx, &error);
  ASSERT_NE(theirs, nullptr) << error.message;
  EXPECT_TRUE(_kest_keyring_is_for_credentials(theirs, other));
  EXPECT_FALSE(_kest_keyring_is_for_credentials(theirs, same));
  _kest_keyring_unref(theirs);
  _kest_credentials_unref(other);
  _kest_credentials_unref(same);
}

// A plain test without the fixture, so that no home override is in force and the real lookup runs.
TEST(KeyringDirectoryTest, HomeDirectoryComesFromTheUserDatabase) {
  struct passwd *pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  // Copied into a string at once, because getpwuid may reuse its static storage in the later
  // calls.
  std::string expected = std::string(pw->pw_dir);
  // Exactly one slash must separate the parts: a home of "/root" gives "/root/.kest-keyrings", and
  // "/" gives "/.kest-keyrings".
  if (expected.empty() || expected.back() != '/')
    expected += "/";
  expected += ".kest-keyrings";

  KestCredentials *me = _kest_credentials_new_from_current_process();
  ASSERT_NE(me, nullptr);
  KestString directory;
  ASSERT_TRUE(_kest_string_init(&directory));
  // The prefix shows that the function appends to the string instead of replacing it, and that a
  // failure leaves earlier contents alone.
  ASSERT_TRUE(_kest_string_append(&directory, "kept:"));
  KestError error = KEST_ERROR_INIT;
  EXPECT_TRUE(_kest_append_keyring_directory_for_credentials(&directory, me, &error));
  EXPECT_EQ(str(&directory), "kept:" + expected);

  // A user the database does not know is an ordinary failure, not a lack
  // of memory (which callers would retry for ever).
  unsigned long unknown = 54321;
  // Counts upwards until the user database has no entry, so the test does not depend on which
  // accounts the machine has.
  while (getpwuid(static_cast<uid_t>(unknown)) != nullptr)
    ++unknown;
  KestCredentials *nobody_known = _kest_credentials_new();
  ASSERT_NE(nobody_known, nullptr);
  ASSERT_TRUE(_kest_credentials_add_unix_uid(nobody_known, unknown));
  // Cuts the string back to the five characters of "kept:" for the failing call.
  _kest_string_set_length(&directory, 5);
  EXPECT_FALSE(_kest_append_keyring_directory_for_credentials(&directory, nobody_known, &error));
  EXPECT_TRUE(kest_error_is_set(&error));
  EXPECT_FALSE(kest_error_has_name(&error, KEST_ERROR_NO_MEMORY));
  EXPECT_EQ(str(&directory), "kept:");
  kest_error_free(&error);

  _kest_string_free(&directory);
  _kest_credentials_unref(me);
  _kest_credentials_unref(nobody_known);
}

TEST_F(KeyringTest, LoadingKeepsValidLinesAndSkipsTheRest) {
  make_dir();
  long t = now();
  // One line of the file with the result expected for it. The lines are joined into a single file,
  // so a bad line must not spoil the ones after it.
  struct Line {
    std::string text;
    int kept_id;  // -1: skipped
    const char *hex;
  };
  const std::string h24 = "000102030405060708090a0b0c0d0e0f1011121314151617";
  // The times keep well away from the limits, so a few seconds passing during the test change
  // nothing: an age of 410 s is kept and 500 s is not, 200 s ahead is kept and 400 s is not.
  const Line lines[] = {
      {line(5, t - 500, "00ff"), -1, nullptr},   // expired
      {line(6, t + 400, "00ff"), -1, nullptr},   // too far ahead
      {line(7, t - 100, "00ff"), 7, "00ff"},     // short secret is fine
      {line(8, t - 10, h24), 8, h24.c_str()},
      {"9\t \t" + std::to_string(t - 20) + "  \tABCDEF\n", 9, "abcdef"},  // any blanks, either case
      {" 10 " + std::to_string(t - 30) + " 0a0b\n", 10, "0a0b"},
      {line(11, t + 200, "11"), 11, "11"},       // a little in the future
      {line(12, t - 410, "12"), 12, "12"},       // old, not yet expired
      {line(-1, t, "aa"), -1, nullptr},          // negative id
      {line(2147483648L, t, "aa"), -1, nullptr}, // id too large
      {line(2147483647L, t, "bb"), 2147483647, "bb"},
      {line(13, -5, "aa"), -1, nullptr},         // negative time
      {"14 " + std::to_string(t) + "\n", -1, nullptr},   // no secret
      {"15 " + std::to_string(t) + "  \n", -1, nullptr}, // blanks only
      {line(16, t, "00zz"), -1, nullptr},        // not hex
      {line(17, t, "0011 "), -1, nullptr},       // trailing blank
      {"18x " + std::to_string(t) + " aa\n", -1, nullptr},
      {"19 " + std::to_string(t) + "x aa\n", -1, nullptr},
      {"\n", -1, nullptr},
      {"garbage\n", -1, nullptr},
      {"20 " + std::to_string(t) + " cc\r\n", 20, "cc"},
      {line(7, t - 5, "dd"), 7, "dd"},           // duplicate ids are kept
      {"21 " + std::to_string(t) + " ee", 21, "ee"},  // last line without newline
  };
  // The file text and the expected ids are built in one pass, so the comparison also proves that
  // the loader keeps the order of the file.
  std::string contents;
  std::vector<int> expected_ids;
  for (const Line &l : lines) {
    contents += l.text;
    if (l.kept_id >= 0)
      expected_ids.push_back(l.kept_id);
  }
  write_file(file, contents);

  keyring = open();
  ASSERT_NE(keyring, nullptr);
  EXPECT_EQ(ids(), expected_ids);
  // The first two lines are skipped, so the first key is the cookie with id 7 created at t - 100,
  // not its later duplicate from t - 5.
  EXPECT_EQ(keyring->keys[0].creation_time, t - 100);
  // The secret is held as decoded bytes, so the four digits "00ff" have length 2.
  EXPECT_EQ(_kest_string_get_length(&keyring->keys[0].secret), 2);
  EXPECT_EQ(hex_key(7), "00ff");  // the first of the duplicates
  for (const Line &l : lines) {
    // Id 7 is left out because it occurs twice: a lookup finds "00ff", which would not match the
    // second entry's "dd".
    if (l.kept_id >= 0 && l.kept_id != 7) {
      EXPECT_EQ(hex_key(l.kept_id), l.hex) << l.text;
    }
  }
  // No such cookie: nothing appended, and still a success.
  EXPECT_EQ(hex_key(5), "");
  EXPECT_EQ(hex_key(99), "");
  // Loading never writes.
  EXPECT_EQ(read_file(file), contents);
}

TEST_F(KeyringTest, NonAsciiFileCountsAsEmpty) {
  make_dir();
  long t = now();
  // The first line is valid on its own, so a count of zero below shows that the whole file was
  // discarded and not just the line with the non-ASCII bytes.
  write_file(file, line(1, t, "aa") + "2 " + std::to_string(t) + " bb \xc3\xa9\n");
  std::string err = kest_test::capture_stderr([&] { keyring = open(); });
  ASSERT_NE(keyring, nullptr);
  EXPECT_EQ(err, "Secret keyring file contains non-ASCII! Ignoring existing contents\n");
  EXPECT_EQ(keyring->n_keys, 0);

  // A writer starts afresh: the file then holds only the new cookie.
  int id = -1;
  err = kest_test::capture_stderr([&] { id = best_key(); });
  ASSERT_GE(id, 0);
  std::string written = read_file(file);
  WrittenLine w;
  // Parsing the whole file as one line proves that neither of the old lines was carried over.
  ASSERT_TRUE(parse_written_line(written, &w)) << written;
  EXPECT_EQ(w.id, id);
}

TEST_F(KeyringTest, NewCookieIsWrittenInTheFileFormat) {
  keyring = open();
  ASSERT_NE(keyring, nullptr);
  // The creation time has whole seconds, so the clock readings before and after the call bound it
  // inclusively.
  long before = now();
  int id = best_key();
  long after = now();
  ASSERT_GE(id, 0);

  std::string written = read_file(file);
  WrittenLine w;
  ASSERT_TRUE(parse_written_line(written, &w)) << written;
  EXPECT_EQ(w.id, id);
  long created = w.created;
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  // The secret in the file must equal the one in memory, since other processes learn it only from
  // the file.
  EXPECT_EQ(w.hex, hex_key(id));
  ASSERT_EQ(keyring->n_keys, 1);
  EXPECT_EQ(_kest_string_get_length(&keyring->keys[0].secret), 24);

  struct stat sb;
  ASSERT_EQ(stat(file.c_str(), &sb), 0);
  // The file holds secrets, so its mode must be exactly 0600, with nothing for group or others.
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  // No lock and no temporary file are left behind.
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"org_ostrel_general"});
  EXPECT_TRUE(wait_log.waits.empty());

  // Another keyring of the same user reads the same cookie.
  KestKeyring *second = open();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->n_keys, 1);
  EXPECT_EQ(second->keys[0].id, id);
  EXPECT_EQ(second->keys[0].creation_time, created);
  KestError error = KEST_ERROR_INIT;
  // The cookie is only moments old, so the second keyring uses it instead of making one of its
  // own. Two processes of one user thus agree on a cookie.
  EXPECT_EQ(_kest_keyring_get_best_key(second, &error), id);
  _kest_keyring_unref(second);
}

TEST_F(KeyringTest, BestKeyChoiceAndRecreation) {
  struct Case {
    const char *name;
    std::vector<std::pair<int, long>> cookies;  // id, age in seconds
    int expected;                               // -1: a new cookie
    std::vector<int> kept_in_file;              // old cookies the new file keeps
  };
  // The ages stand for three ranges: up to 200 s a cookie is used, from 350 to 400 s it is too old
  // to use but is kept in the file, and at 500 s it has expired. A negative age is a time in the
  // future.
  const Case cases[] = {
      {"recent cookie is used without writing", {{3, 200}}, 3, {}},
      {"first recent one in file order", {{1, 400}, {2, 100}, {3, 50}}, 2, {}},
      {"cookie from the near future counts as recent", {{4, -100}}, 4, {}},
      {"newest is too old for challenges", {{5, 380}, {6, 350}}, -1, {5, 6}},
      {"expired ones are pruned on writing", {{7, 500}, {8, 350}}, -1, {8}},
      {"empty file", {}, -1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so no file or cookie is left over from the one
    // before.
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    make_dir();
    long t = now();
    std::string contents;
    for (auto [id, age] : c.cookies)
      contents += line(id, t - age, "abcd");
    write_file(file, contents);
    // Taken before the keyring is opened, so a rewrite at any later step shows up.
    ino_t old_inode = inode(file);

    keyring = open();
    ASSERT_NE(keyring, nullptr);
    int id = best_key();
    ASSERT_GE(id, 0);
    if (c.expected >= 0) {
      EXPECT_EQ(id, c.expected);
      EXPECT_EQ(read_file(file), contents);
      // Equal contents alone would not reveal that the file had been replaced by an identical one.
      // The inode does.
      EXPECT_EQ(inode(file), old_inode) << "the file was rewritten";
    } else {
      // Rebuilds the lines that should survive, in file order. For cookies {7, 500 s} and {8, 350
      // s} with 8 kept, this is just the line of cookie 8.
      std::string expected_old;
      for (auto [old_id, age] : c.cookies) {
        EXPECT_NE(id, old_id);
        for (int kept : c.kept_in_file) {
          if (kept == old_id)
            expected_old += line(old_id, t - age, "abcd");
        }
      }
      std::string written = read_file(file);
      ASSERT_GE(written.size(), expected_old.size());
      EXPECT_EQ(written.substr(0, expected_old.size()), expected_old);
      WrittenLine w;
      // What follows the surviving lines must parse as exactly one line, so the new cookie comes
      // last and nothing else was added.
      ASSERT_TRUE(parse_written_line(written.substr(expected_old.size()), &w)) << written;
      EXPECT_EQ(w.id, id);
      std::vector<int> expected_ids = c.kept_in_file;
      expected_ids.push_back(id);
      EXPECT_EQ(ids(), expected_ids);
      // The cookie just made is now the recent one.
      EXPECT_EQ(best_key(), id);
    }
    _kest_keyring_unref(keyring);
    // The next case opens its own keyring, and TearDown must not release this one again.
    keyring = nullptr;
  }
}

TEST_F(KeyringTest, RewritingNormalisesTheLines) {
  make_dir();
  long t = now();
  // At 350 s the cookie is too old to be used, which forces a write, but young enough to survive
  // pruning. It therefore passes through the writer and comes out with single spaces, lower-case
  // digits and a bare newline.
  write_file(file, "7 \t " + std::to_string(t - 350) + "\t\tABCD\r\n");
  keyring = open();
  ASSERT_NE(keyring, nullptr);
  int id = best_key();
  ASSERT_GE(id, 0);
  std::string written = read_file(file);
  std::string first = line(7, t - 350, "abcd");
  ASSERT_GE(written.size(), first.size());
  EXPECT_EQ(written.substr(0, first.size()), first);
}

TEST_F(KeyringTest, FileNeverHoldsMoreThan256Cookies) {
  make_dir();
  long t = now();
  std::string contents;
  // Ids 1000 to 1299, all too old to be used but not expired, so that asking for a key forces a
  // write with the file already over the limit.
  for (int i = 0; i < 300; ++i)
    contents += line(1000 + i, t - 350, "0102");
  write_file(file, contents);

  keyring = open();
  ASSERT_NE(keyring, nullptr);
  // Loading stops at the limit: the first 256 lines are kept, ids 1000 to 1255, and the other 44
  // are ignored.
  ASSERT_EQ(keyring->n_keys, 256);
  EXPECT_EQ(keyring->keys[0].id, 1000);
  EXPECT_EQ(keyring->keys[255].id, 1255);

  int id = best_key();
  ASSERT_GE(id, 0);
  ASSERT_EQ(keyring->n_keys, 256);
  // Room for the new cookie comes from dropping the last loaded one: 1000 to 1254 are 255 cookies,
  // and the new one is number 256.
  EXPECT_EQ(keyring->keys[254].id, 1254);
  EXPECT_EQ(keyring->keys[255].id, id);
  std::string written = read_file(file);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 256);
}

TEST_F(KeyringTest, DirectoryMustBePrivate) {
  struct Case {
    mode_t mode;
    bool accepted;
  };
  // Reading or writing by group or others is refused. Mode 0711 passes because the search bit
  // alone allows neither listing the directory nor changing it.
  const Case cases[] = {
      {0700, true}, {0711, true}, {0750, false}, {0720, false}, {0704, false}, {0702, false}, {0777, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << c.mode);
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    make_dir();
    long t = now();
    // An age of 350 s makes best_key() try to add a cookie, so the accepted modes are tested for
    // writing and not only for reading.
    write_file(file, line(3, t - 350, "abcd"));
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);

    keyring = open();
    ASSERT_NE(keyring, nullptr) << "opening never fails on the directory";
    std::string text, name;
    int id = best_key(&text, &name);
    if (c.accepted) {
      EXPECT_GE(id, 0);
      // The old cookie and the new one.
      EXPECT_EQ(keyring->n_keys, 2);
    } else {
      // Not even read: the cookies of an unsafe directory are not trusted.
      EXPECT_EQ(keyring->n_keys, 0);
      EXPECT_EQ(id, -1);
      EXPECT_EQ(name, KEST_ERROR_FAILED);
      EXPECT_EQ(text, dir + " directory is not private to the user");
      EXPECT_EQ(read_file(file), line(3, t - 350, "abcd"));
      EXPECT_FALSE(exists(lock));
    }
    _kest_keyring_unref(keyring);
    keyring = nullptr;
  }
}

// Mode bits are not enough: the directory must be the user's own, and a
// directory itself rather than a link to one.
TEST_F(KeyringTest, DirectoryMustBeTheUsersOwn) {
  long t = now();
  std::string elsewhere = home + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  // Recent on purpose: if the link were followed, best_key() would return 3 without any write, so
  // the -1 below proves that the cookie was not read.
  write_file(elsewhere + "/org_ostrel_general", line(3, t - 100, "abcd"));
  // The target has mode 0700 and belongs to this user, so being a link is the only reason to
  // refuse it.
  ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
  keyring = open();
  ASSERT_NE(keyring, nullptr);
  EXPECT_EQ(keyring->n_keys, 0) << "cookies were read through a link";
  std::string text;
  EXPECT_EQ(best_key(&text), -1);
  EXPECT_EQ(text, dir + " directory is not private to the user");
  EXPECT_EQ(list_dir(elsewhere), std::vector<std::string>{"org_ostrel_general"});
  _kest_keyring_unref(keyring);
  keyring = nullptr;
  // Removes the link and not its target, which makes the name free for the real directory made
  // further down.
  ASSERT_EQ(unlink(dir.c_str()), 0);

  if (getuid() != 0)
    GTEST_SKIP() << "directories of other users need root";
  struct passwd *pw = getpwnam("nobody");
  if (pw == nullptr)
    GTEST_SKIP() << "no account nobody";
  uid_t nobody = pw->pw_uid;
  gid_t nobody_group = pw->pw_gid;
  // mkdtemp creates the home with mode 0700, and without this the child running as nobody could
  // not reach the keyring directory in it.
  ASSERT_EQ(chmod(home.c_str(), 0755), 0);

  // Somebody else's directory, private by its mode bits, for this user.
  make_dir();
  write_file(file, line(3, t - 350, "abcd"));
  ASSERT_EQ(chown(dir.c_str(), nobody, nobody_group), 0);
  keyring = open();
  ASSERT_NE(keyring, nullptr);
  EXPECT_EQ(keyring->n_keys, 0);
  EXPECT_EQ(best_key(&text), -1);
  EXPECT_EQ(text, dir + " directory is not private to the user");
  EXPECT_EQ(read_file(file), line(3, t - 350, "abcd"));
  _kest_keyring_unref(keyring);
  keyring = nullptr;

  // For nobody it is its own: nobody may write a cookie there, but not
  // into this user's directory.
  for (bool owned_by_nobody : {true, false}) {
    SCOPED_TRACE(owned_by_nobody ? "nobody's directory" : "root's directory");
    ASSERT_EQ(chown(dir.c_str(), owned_by_nobody ? nobody : 0, owned_by_nobody ? nobody_group : 0), 0);
    pid_t pid = kest_test::fork_child([&] {
      // The group is changed first, because after setuid the process no longer has the privilege
      // to change it. The exit codes tell the outcomes apart: 0 a cookie, 1 none, 3 the change of
      // user failed, 4 opening failed.
      if (setgid(nobody_group) != 0 || setuid(nobody) != 0)
        return 3;
      KestCredentials *credentials = _kest_credentials_new_from_current_process();
      KestString ctx;
      _kest_string_init_const(&ctx, "org_ostrel_general");
      KestError error = KEST_ERROR_INIT;
      KestKeyring *theirs = _kest_keyring_new_for_credentials(credentials, &ctx, &error);
      _kest_credentials_unref(credentials);
      if (theirs == nullptr)
        return 4;
      int id = _kest_keyring_get_best_key(theirs, &error);
      kest_error_free(&error);
      _kest_keyring_unref(theirs);
      return id >= 0 ? 0 : 1;
    });
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_TRUE(kest_test::wait_child(pid, 20000, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), owned_by_nobody ? 0 : 1);
  }
}

TEST_F(KeyringTest, FailedReloadKeepsLoadedCookies) {
  make_dir();
  long t = now();
  // Both cookies are too old to be used, so best_key() further down cannot answer from memory and
  // has to go back to the directory.
  write_file(file, line(3, t - 350, "abcd") + line(4, t - 360, "ef01"));
  keyring = open();
  ASSERT_NE(keyring, nullptr);
  ASSERT_EQ(ids(), (std::vector<int>{3, 4}));

  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  KestError error = KEST_ERROR_INIT;
  // With false the reload only reads the file. With true it also adds a new cookie and writes the
  // file.
  EXPECT_FALSE(_kest_keyring_reload(keyring, false, &error));
  EXPECT_STREQ(error.message, (dir + " directory is not private to the user").c_str());
  kest_error_free(&error);
  // The keys in memory are replaced only by a load that succeeded, so a failed one leaves ids and
  // secrets usable.
  EXPECT_EQ(ids(), (std::vector<int>{3, 4}));
  EXPECT_EQ(hex_key(4), "ef01");

  // A directory that has gone away fails too.
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  EXPECT_EQ(best_key(), -1);
  EXPECT_EQ(ids(), (std::vector<int>{3, 4}));
}

// A writer that may wait (the client side) waits only for a lock file
// that exists, and takes over one that stayed the same through all 32
// waits.
TEST_F(KeyringTest, StaleLockIsTakenOverAfter32Waits) {
  make_dir();
  // The lock file is new, so its age does not count against it. Only the 32 waits without a change
  // make it stale.
  write_file(lock, "");
  keyring = open();
  ASSERT_NE(keyring, nullptr);
  KestError error = KEST_ERROR_INIT;
  EXPECT_TRUE(_kest_keyring_reload(keyring, true, &error)) << error.message;
  kest_error_free(&error);
  // Compares the number of waits and the length of each: 32 entries of 250 ms.
  EXPECT_EQ(wait_log.waits, std::vector<int>(32, 250));
  EXPECT_FALSE(exists(lock));
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"org_ostrel_general"}) << "a temporary lock file was left";
  WrittenLine w;
  std::string written = read_file(file);
  ASSERT_TRUE(parse_written_line(written, &w)) << written;
}

TEST_F(KeyringTest, LockReleasedByItsHolderIsTakenAtTheNextAttempt) {
  make_dir();
  write_file(lock, "");
  // The hook removes the lock during the third wait, so the attempt after it succeeds and no
  // fourth wait is recorded.
  wait_log.release_at = 3;
  keyring = open();
  ASSERT_NE(keyring, nullptr);
  KestError error = KEST_ERROR_INIT;
  EXPECT_TRUE(_kest_keyring_reload(keyring, true, &error)) << error.message;
  kest_error_free(&error);
  EXPECT_EQ(wait_log.waits, std::vector<int>(3, 250));
  EXPECT_FALSE(exists(lock));
}

// The server side never waits: with the lock held by another writer it
// writes nothing, and uses a recent cookie that writer has saved, or
// fails.
TEST_F(KeyringTest, ServerSideNeverWaitsForTheLock) {
  make_dir();
  long t = now();
  // Too old to be used, so best_key() wants to add a cookie and needs the lock.
  write_file(file, line(3, t - 350, "abcd"));
  keyring = open();
  ASSERT_NE(keyring, nullptr);
  // Created only now, so the lock is fresh and counts as held by an active writer.
  write_file(lock, "");

  std::string text, name;
  EXPECT_EQ(best_key(&text, &name), -1);
  EXPECT_EQ(name, KEST_ERROR_FAILED);
  EXPECT_EQ(text, "Could not lock keyring file to add to it");
  EXPECT_TRUE(wait_log.waits.empty()) << "the server side waited";
  EXPECT_EQ(read_file(file), line(3, t - 350, "abcd"));
  EXPECT_TRUE(exists(lock)) << "the other writer's lock was touched";

  // The other writer saves its new cookie: that one is used.
  write_file(file, line(3, t - 350, "abcd") + line(9, t - 1, "0102"));
  // The file is read again even though the lock could not be taken, and cookie 9, one second old,
  // is recent enough to use. The lock then no longer matters.
  EXPECT_EQ(best_key(), 9);
  EXPECT_TRUE(wait_log.waits.empty());
  EXPECT_EQ(read_file(file), line(3, t - 350, "abcd") + line(9, t - 1, "0102"));
  EXPECT_TRUE(exists(lock));
}

// A lock file that has not changed for longer than any writer holds one is
// taken over at once, by either side.
TEST_F(KeyringTest, OldLockIsTakenOverWithoutWaiting) {
  for (bool server_side : {true, false}) {
    SCOPED_TRACE(server_side ? "server side" : "client side");
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    make_dir();
    write_file(lock, "");
    // Five seconds beyond the limit, so the lock counts as old however the seconds are rounded.
    // The two entries are the access and the modification time.
    struct timespec old_times[2] = {{now() - KEST_KEYRING_STALE_LOCK_AGE - 5, 0},
                                    {now() - KEST_KEYRING_STALE_LOCK_AGE - 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), old_times, 0), 0);
    // The log belongs to the fixture, so entries from the first pass would otherwise count in the
    // second.
    wait_log.waits.clear();
    keyring = open();
    ASSERT_NE(keyring, nullptr);
    if (server_side) {
      // The directory has no keyring file, so a key can only come from a write that got past the
      // old lock.
      EXPECT_GE(best_key(), 0);
    } else {
      KestError error = KEST_ERROR_INIT;
      EXPECT_TRUE(_kest_keyring_reload(keyring, true, &error)) << error.message;
      kest_error_free(&error);
    }
    EXPECT_TRUE(wait_log.waits.empty());
    EXPECT_FALSE(exists(lock));
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"org_ostrel_general"});
    _kest_keyring_unref(keyring);
    keyring = nullptr;
  }
}

TEST_F(KeyringTest, LockThatCannotBeTakenFailsTheWrite) {
  // A directory in the lock's place cannot be created over, and is no
  // lock file to take over: the client side gives up after its waits,
  // the server side at once.
  for (bool server_side : {true, false}) {
    SCOPED_TRACE(server_side ? "server side" : "client side");
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    make_dir();
    long t = now();
    write_file(file, line(3, t - 350, "abcd"));
    // Creating a lock file here fails because the name exists, just as with a held lock, so the
    // client side goes through all its waits before it gives up.
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
    wait_log.waits.clear();
    keyring = open();
    ASSERT_NE(keyring, nullptr);
    std::string text, name;
    if (server_side) {
      EXPECT_EQ(best_key(&text, &name), -1);
    } else {
      KestError error = KEST_ERROR_INIT;
      EXPECT_FALSE(_kest_keyring_reload(keyring, true, &error));
      // If the reload succeeded against expectation, the fields may be null, and a std::string
      // must not be built from a null pointer.
      text = error.message != nullptr ? error.message : "";
      name = error.name != nullptr ? error.name : "";
      kest_error_free(&error);
    }
    EXPECT_EQ(name, KEST_ERROR_FAILED);
    EXPECT_EQ(text, "Could not lock keyring file to add to it");
    EXPECT_EQ(wait_log.waits.size(), server_side ? 0u : 32u);
    EXPECT_EQ(ids(), std::vector<int>{3});
    EXPECT_EQ(read_file(file), line(3, t - 350, "abcd"));
    struct stat sb;
    EXPECT_EQ(stat(lock.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode)) << "somebody else's lock was touched";
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"org_ostrel_general", "org_ostrel_general.lock"}));
    _kest_keyring_unref(keyring);
    keyring = nullptr;
    rmdir(lock.c_str());
  }
}

// A lock file that cannot be created for any reason but "exists" is not
// waited for, on either side.
TEST_F(KeyringTest, LockThatCannotBeCreatedFailsAtOnce) {
  make_dir();
  // The keyring file's name fits, the lock's (".lock" added) is too long.
  std::string context(252, 'c');
  keyring = open(context.c_str());
  ASSERT_NE(keyring, nullptr);
  KestError error = KEST_ERROR_INIT;
  EXPECT_FALSE(_kest_keyring_reload(keyring, true, &error));
  EXPECT_STREQ(error.message, "Could not lock keyring file to add to it");
  kest_error_free(&error);
  EXPECT_TRUE(wait_log.waits.empty());
  // The server side has to fail the same way, and the wait log must still be empty after both.
  EXPECT_EQ(best_key(), -1);
  EXPECT_TRUE(wait_log.waits.empty());
  EXPECT_TRUE(list_dir(dir).empty());
}

// Taking over a stale lock: exactly one of several takers gets it, and a
// lock somebody created after the stale one went is never taken.
TEST_F(KeyringTest, StaleLockTakeoverLeavesOneHolder) {
  make_dir();
  KestString name;
  _kest_string_init_const(&name, lock.c_str());

  // The stale lock was released and somebody else took the lock anew.
  write_file(lock, "");
  KestLockFileState stale;
  // Records what the stale lock looks like. The take-over compares the file against this state, so
  // it can tell when another lock has appeared under the same name.
  ASSERT_TRUE(_kest_lock_file_get_state(&name, &stale));
  ino_t stale_inode = inode(lock);
  std::string kept = dir + "/kept";
  ASSERT_EQ(link(lock.c_str(), kept.c_str()), 0);  // keeps the inode from being reused
  ASSERT_EQ(unlink(lock.c_str()), 0);
  write_file(lock, "new holder");
  ino_t holder_inode = inode(lock);
  ASSERT_NE(holder_inode, stale_inode);
  KestError error = KEST_ERROR_INIT;
  // Busy is an ordinary outcome and sets no error: the lock present now is not the one recorded as
  // stale.
  EXPECT_EQ(_kest_lock_file_take_over(&name, &stale, &error), KEST_LOCK_FILE_BUSY);
  EXPECT_FALSE(kest_error_is_set(&error));
  EXPECT_EQ(inode(lock), holder_inode) << "the new holder's lock was replaced";
  EXPECT_EQ(read_file(lock), "new holder");
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"kept", "org_ostrel_general.lock"}));
  ASSERT_EQ(unlink(lock.c_str()), 0);
  ASSERT_EQ(unlink(kept.c_str()), 0);

  // Several takers of the same stale lock at once: one holds it after.
  constexpr int kTakers = 8;
  for (int round = 0; round < 5; ++round) {
    write_file(lock, "");
    // Taken once before the forks, so all the children try to take over the very same lock.
    ASSERT_TRUE(_kest_lock_file_get_state(&name, &stale));
    // The pipe is a starting gate. A read reports end of file only when no process has the write
    // end open any more, so the children block until the parent closes its copy.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kTakers; ++i) {
      pid_t pid = kest_test::fork_child([&] {
        char go;
        // Each child has to close its inherited write end, or its own copy would keep the read
        // from ever ending.
        close(pipe_fds[1]);
        if (read(pipe_fds[0], &go, 1) != 0)
          return 3;
        KestError e = KEST_ERROR_INIT;
        KestLockFileResult r = _kest_lock_file_take_over(&name, &stale, &e);
        // Exit codes: 0 took the lock, 1 another taker was faster, 2 an error.
        return r == KEST_LOCK_FILE_TAKEN ? 0 : r == KEST_LOCK_FILE_BUSY ? 1 : 2;
      });
      ASSERT_GT(pid, 0);
      pids.push_back(pid);
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);  // all start together
    int taken = 0;
    for (pid_t pid : pids) {
      int status = -1;
      ASSERT_TRUE(kest_test::wait_child(pid, 20000, &status));
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_NE(WEXITSTATUS(status), 2) << "a taker failed";
      if (WEXITSTATUS(status) == 0)
        ++taken;
    }
    EXPECT_EQ(taken, 1) << "round " << round;
    // The lock is a file and outlives the child that took it, so it must still be there after
    // every child has exited.
    EXPECT_TRUE(exists(lock));
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"org_ostrel_general.lock"}) << "temporary files were left";
    ASSERT_EQ(unlink(lock.c_str()), 0);
  }
}

TEST_F(KeyringTest, ConcurrentWritersLoseNoCookie) {
  // Each child adds cookies one at a time; the lock must serialise the
  // read-modify-write so that the file ends with all of them.
  constexpr int kChildren = 4;
  constexpr int kCookiesEach = 15;
  keyring = open();  // creates the directory
  ASSERT_NE(keyring, nullptr);

  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = kest_test::fork_child([&] {
      // These children really have to sleep. With record_wait() the 32 waits would pass in an
      // instant, and a lock held by a working writer would be taken for stale.
      _kest_keyring_set_lock_wait_for_testing(short_sleep, nullptr);
      KestKeyring *mine = open();
      if (mine == nullptr)
        return 1;
      for (int i = 0; i < kCookiesEach; ++i) {
        KestError error = KEST_ERROR_INIT;
        if (!_kest_keyring_reload(mine, true, &error))
          return 2;
      }
      return 0;
    });
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = -1;
    // Expectations rather than assertions, so that the loop goes on and waits for the remaining
    // children after one has failed.
    EXPECT_TRUE(kest_test::wait_child(pid, 60000, &status)) << "writer " << pid << " did not finish";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  KestError error = KEST_ERROR_INIT;
  // Reads the final file without adding to it, so the count is that of the children's cookies
  // alone.
  ASSERT_TRUE(_kest_keyring_reload(keyring, false, &error)) << error.message;
  EXPECT_EQ(keyring->n_keys, kChildren * kCookiesEach);
  std::vector<int> all = ids();
  // A set keeps one of each id, so its size equals the number of keys only if no two cookies share
  // one.
  std::set<int> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(keyring->n_keys)) << "two cookies share an id";
  EXPECT_FALSE(exists(lock));
}

TEST_F(KeyringTest, OpeningOutOfMemory) {
  make_dir();
  long t = now();
  // One short secret and one of full length, so the sweep goes through loading more than one key.
  write_file(file, line(3, t - 100, "abcd") + line(4, t - 50, "000102030405060708090a0b0c0d0e0f1011121314151617"));
  KestString ctx;
  _kest_string_init_const(&ctx, "org_ostrel_general");
  KestKeyring *opened = nullptr;
  kest_test::AllocSweep sweep;
  // Returns whether opening succeeded. Lack of memory is the one failure accepted, and opened
  // stays null then, which the cleanup relies on.
  sweep.run = [&] {
    KestError error = KEST_ERROR_INIT;
    opened = _kest_keyring_new_for_credentials(nullptr, &ctx, &error);
    if (opened == nullptr) {
      EXPECT_STREQ(error.name, KEST_ERROR_NO_MEMORY);
      kest_error_free(&error);
      return false;
    }
    // A load that ran short of memory must not pass for an empty file.
    EXPECT_EQ(opened->n_keys, 2);
    return true;
  };
  sweep.cleanup = [&] {
    if (opened != nullptr)
      _kest_keyring_unref(opened);
    opened = nullptr;
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

TEST_F(KeyringTest, WritingOutOfMemoryChangesNothing) {
  make_dir();
  long t = now();
  // Two cookies that survive pruning, so a successful run gives exactly three keys and the cleanup
  // can recognise it by that count.
  const std::string contents = line(3, t - 350, "abcd") + line(4, t - 360, "ef01");
  write_file(file, contents);
  keyring = open();
  ASSERT_NE(keyring, nullptr);

  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    KestError error = KEST_ERROR_INIT;
    bool ok = _kest_keyring_reload(keyring, true, &error);
    if (!ok) {
      EXPECT_STREQ(error.name, KEST_ERROR_NO_MEMORY);
      kest_error_free(&error);
    }
    return ok;
  };
  // A failed write must leave the keys in memory and the file as they were, and remove the lock
  // and any temporary file too.
  sweep.check_unchanged = [&] {
    EXPECT_EQ(ids(), (std::vector<int>{3, 4}));
    EXPECT_EQ(read_file(file), contents);
    EXPECT_FALSE(exists(lock));
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"org_ostrel_general"});
  };
  int added = -1;
  sweep.cleanup = [&] {
    // Undo the successful run, so that the leak check sees as many blocks
    // as before it.
    if (keyring->n_keys == 3) {
      // The old cookies keep their places, so the new one is at index 2.
      EXPECT_EQ(ids()[0], 3);
      EXPECT_EQ(ids()[1], 4);
      added = keyring->keys[2].id;
      // The secret has memory of its own and must be freed before the count hides it, or the leak
      // check would report it.
      _kest_string_free(&keyring->keys[2].secret);
      keyring->n_keys = 2;
      EXPECT_THAT(read_file(file), testing::StartsWith(contents));
      // Puts the file back to two cookies as well. A later reload would otherwise read the third
      // one again.
      write_file(file, contents);
    }
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  // Still -1 if no run ever succeeded, in which case the success path would not have been tested.
  EXPECT_GE(added, 0);
}

TEST_F(KeyringTest, HexKeyOutOfMemoryLeavesOutputUnchanged) {
  make_dir();
  const std::string h24 = "000102030405060708090a0b0c0d0e0f1011121314151617";
  write_file(file, line(3, now() - 100, h24));
  keyring = open();
  ASSERT_NE(keyring, nullptr);
  KestString out;
  ASSERT_TRUE(_kest_string_init(&out));
  ASSERT_TRUE(_kest_string_append(&out, "kept"));
  kest_test::AllocSweep sweep;
  sweep.run = [&] { return _kest_keyring_get_hex_key(keyring, 3, &out); };
  sweep.check_unchanged = [&] { EXPECT_EQ(str(&out), "kept"); };
  sweep.cleanup = [&] {
    // A failed run leaves the prefix alone and a successful one appends all 48 digits. Nothing in
    // between is allowed, so a partial append fails here.
    EXPECT_THAT(str(&out), testing::AnyOf("kept", "kept" + h24));
    // Cuts back to the four characters of "kept", the state each run starts from.
    _kest_string_set_length(&out, 4);
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  _kest_string_free(&out);
}

TEST_F(KeyringTest, RefusedInASetUserIdProcess) {
  std::string probe = std::string(KEST_TEST_HELPER_DIR) + "/keyring-setuid-probe";
  // Runs the given program with the test's home as its argument and returns what it prints on
  // standard output. The 127 is reached only if execl fails.
  auto run_probe = [&](const std::string &program) {
    return kest_test::output_of_child(1, [&] {
      execl(program.c_str(), program.c_str(), home.c_str(), static_cast<char *>(nullptr));
      return 127;
    });
  };
  // The unprivileged run comes first to show that the probe can open a keyring at all, so that the
  // later refusal is due to the set-user-id bit.
  EXPECT_EQ(run_probe(probe), "opened\n");
  // That run has created the directory. It must go, or the final check that no directory appeared
  // would mean nothing.
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);

  if (getuid() != 0)
    GTEST_SKIP() << "needs root to make a set-user-id copy";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes refuse to run set-user-id";
#endif
  struct passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  kest_test::TempDir bin;
  std::string copy = bin.file("keyring-setuid-probe");
  std::string bytes;
  ASSERT_TRUE(kest_test::read_file(probe, &bytes));
  ASSERT_TRUE(kest_test::write_file(copy, bytes));
  // Done before the chmod below, because changing the owner can clear the set-user-id bit.
  ASSERT_EQ(chown(copy.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
  // The home is writable for the probe's user, so only the refusal keeps
  // the directory from appearing.
  ASSERT_EQ(chmod(home.c_str(), 0777), 0);
  std::string text = run_probe(copy);
  struct stat sb;
  // On a file system mounted without set-user-id support the copy runs as plain root. An opened
  // keyring whose directory belongs to user 0 is the sign of that, and the test then has nothing
  // to check.
  if (text == "opened\n" && stat(dir.c_str(), &sb) == 0 && sb.st_uid == 0)
    GTEST_SKIP() << "the temporary directory does not honour set-user-id bits";
  EXPECT_EQ(text, "org.ostrel.Kest.Error.NotSupported: Unable to create Kest keyring when setuid\n");
  EXPECT_FALSE(exists(dir));
}

}  // namespace
