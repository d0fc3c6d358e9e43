// Identifiers: their text form, generation, the files that keep one, the
// local machine identifier and its per-generation cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "kest/platform/build-paths.h"
#include "kest/kest-errors.h"
#include "kest/kest-machine-id.h"
#include "kest/kest-memory.h"
#include "kest/kest-uuidgen.h"
#include "kest/platform/machine-id.h"
#include "kest/platform/process.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/uuid.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"
#include "tests/support/scoped.h"

namespace {

using testing::HasSubstr;

using ScopedError = kest_test::ScopedError;

// Makes a directory of its own for each object and removes it, with whatever the test put there,
// on destruction.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array. The
    // pointer it returns leads into the same array, which is why the name is copied to `path_`
    // before the constructor ends.
    char templ[] = "/tmp/kest-machine-id-XXXXXX";
    const char *made = mkdtemp(templ);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string file(const char *name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces the whole contents and adds no newline of its own. An existing file is truncated in
// place and keeps its inode. A failed open ends only this helper; the calling test carries on with
// the failure recorded.
void write_file(const std::string &path, const std::string &contents) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(contents.data(), 1, contents.size(), f);
  fclose(f);
}

// A file that cannot be opened gives the marker "<missing>", which keeps it apart from an empty
// file, for which the result is "".
std::string read_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return "<missing>";
  std::string data;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    data.append(buf, n);
  fclose(f);
  return data;
}

// Written without the library's encoder, so that a fault there cannot hide behind the same fault
// in the expected value. The high half of a byte comes first: 0xab gives "ab" and 0x01 gives "01".
std::string hex_of(const KestGUID &uuid) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : uuid.as_bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Goes through the library's encoder, unlike hex_of(). The length is passed along, so the copy
// does not depend on a terminating zero.
std::string encode(const KestGUID &uuid) {
  KestString s;
  EXPECT_TRUE(_kest_string_init(&s));
  EXPECT_TRUE(_kest_uuid_encode(&uuid, &s));
  std::string text(_kest_string_get_const_data(&s), _kest_string_get_length(&s));
  _kest_string_free(&s);
  return text;
}

// `name` is set up over the characters of `path`, which stays alive for the whole call.
bool read_uuid(const std::string &path, KestGUID *uuid, bool create, KestError *error) {
  KestString name;
  _kest_string_init_const(&name, path.c_str());
  return _kest_read_uuid_file(&name, uuid, create, error);
}

const char sample_hex[] = "0123456789abcdeffedcba9876543210";

// The same sixteen bytes that sample_hex spells out, so the two can be compared with each other.
KestGUID sample_uuid() {
  KestGUID uuid;
  for (int i = 0; i < 16; i++) {
    static const unsigned char bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                            0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    uuid.as_bytes[i] = bytes[i];
  }
  return uuid;
}

// ---------------------------------------------------------------------------
// Text form and generation

TEST(Uuid, EncodesSixteenBytesAsLowerCaseHexAfterWhatIsThere) {
  KestGUID uuid = sample_uuid();
  KestString s;
  ASSERT_TRUE(_kest_string_init(&s));
  ASSERT_TRUE(_kest_string_append(&s, "guid="));
  ASSERT_TRUE(_kest_uuid_encode(&uuid, &s));
  EXPECT_EQ(std::string(_kest_string_get_const_data(&s)), std::string("guid=") + sample_hex);

  kest_test::AllocSweep sweep;
  sweep.run = [&] { return _kest_uuid_encode(&uuid, &s); };
  sweep.check_unchanged = [&] {
    EXPECT_EQ(std::string(_kest_string_get_const_data(&s)), std::string("guid=") + sample_hex);
  };
  // A successful run appends another 32 digits, taking the length from 37 to 69. Cutting it to 5 +
  // 32 brings back "guid=" and one identifier for the next attempt.
  sweep.cleanup = [&] { _kest_string_set_length(&s, 5 + 32); };
  EXPECT_GE(kest_test::run_alloc_sweep(sweep), 1);
  _kest_string_free(&s);
}

TEST(Uuid, GeneratedIdentifiersEndInTheirCreationTime) {
  // The same clock the generator reads: time() may lag it by a tick.
  long before = 0, after = 0, microseconds = 0;
  // The clock is read before and after both identifiers are made, so their time stamps must lie
  // between the two readings, ends included.
  _kest_get_real_time(&before, &microseconds);
  KestGUID a, b;
  _kest_generate_uuid(&a);
  _kest_generate_uuid(&b);
  _kest_get_real_time(&after, &microseconds);

  for (const KestGUID *uuid : {&a, &b}) {
    std::string text = encode(*uuid);
    ASSERT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    // The last 8 of the 32 digits, four bytes, hold the creation time in seconds as one
    // hexadecimal number; "0000003c" at the end would mean 60.
    unsigned long stamp = strtoul(text.substr(24).c_str(), nullptr, 16);
    // The stamp has room for 32 bits only, so the clock value is cut to the same width before the
    // comparison.
    EXPECT_GE(stamp, static_cast<unsigned long>(static_cast<uint32_t>(before)));
    EXPECT_LE(stamp, static_cast<unsigned long>(static_cast<uint32_t>(after)));
  }
  // Both were probably made within the same second, so the last eight digits may well be equal;
  // the 24 before them have to differ.
  EXPECT_NE(encode(a).substr(0, 24), encode(b).substr(0, 24)) << "the random part must differ";
}

// ---------------------------------------------------------------------------
// Identifier files

TEST(UuidFile, ReadingRules) {
  TempDir dir;
  const std::string path = dir.file("machine-id");
  const std::string upper = "0123456789ABCDEFFEDCBA9876543210";
  // The rows follow the checks in order: white space around the text is dropped, then the length
  // must be 32, then the digits are decoded. A space put inside makes 33. Two identifiers on two
  // lines make 32 + 1 + 32 = 65, as the newline between them counts and the last one is trimmed.
  struct Case {
    const char *what;
    std::string contents;
    const char *error_name;  // null: success with sample_hex
    std::string message;     // "%s" is replaced by the file name
  } cases[] = {
      {"as written", std::string(sample_hex) + "\n", nullptr, ""},
      {"surrounding blank lines and spaces", std::string(" \t\r\n\n  ") + sample_hex + " \r\n\t\n",
       nullptr, ""},
      {"upper case", upper, nullptr, ""},
      {"empty", "", KEST_ERROR_INVALID_FILE_CONTENT,
       "UUID file '%s' should contain a hex string of length 32, not length 0, with no other text"},
      {"space inside, 33 characters", std::string(sample_hex).insert(16, " "),
       KEST_ERROR_INVALID_FILE_CONTENT,
       "UUID file '%s' should contain a hex string of length 32, not length 33, with no other text"},
      {"space inside, 32 characters", std::string(sample_hex).replace(15, 1, " "),
       KEST_ERROR_INVALID_FILE_CONTENT,
       "UUID file '%s' contains 8 bytes of hex-encoded data instead of 16"},
      {"first character not hex", std::string("g") + (sample_hex + 1),
       KEST_ERROR_INVALID_FILE_CONTENT, "UUID file '%s' contains invalid hex data"},
      {"five digits then a stray character", std::string("abcde") + "x" + (sample_hex + 6),
       KEST_ERROR_INVALID_FILE_CONTENT,
       "UUID file '%s' contains 3 bytes of hex-encoded data instead of 16"},
      {"two identifiers", std::string(sample_hex) + "\n" + sample_hex + "\n",
       KEST_ERROR_INVALID_FILE_CONTENT,
       "UUID file '%s' should contain a hex string of length 32, not length 65, with no other text"},
  };
  // Decoding stops at the first character that is not a digit, and a half-filled byte is counted.
  // With the space at position 15 there are 15 digits before it, hence 8 bytes; five digits give
  // 3. A stray character at the very start leaves no byte at all and has a message of its own.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, c.contents);
    KestGUID uuid = sample_uuid();
    uuid.as_bytes[0] = 0xee;  // must be overwritten on success, kept on failure
    ScopedError error;
    KestString name;
    _kest_string_init_const(&name, path.c_str());
    bool ok = _kest_read_uuid_file_without_creating(&name, &uuid, &error);
    if (c.error_name == nullptr) {
      EXPECT_TRUE(ok) << error.message();
      EXPECT_EQ(hex_of(uuid), sample_hex);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error.name(), c.error_name);
      std::string expected = c.message;
      // Each failing row must contain "%s". Without it find() returns npos and replace() throws.
      expected.replace(expected.find("%s"), 2, path);
      EXPECT_EQ(error.message(), expected);
      EXPECT_EQ(uuid.as_bytes[0], 0xee);
    }
  }
}

TEST(UuidFile, FileLayerErrorsArePassedOn) {
  TempDir dir;
  KestGUID uuid;
  ScopedError missing;
  // The identifier file is absent and the flag is off, so the error of the file layer has to come
  // through with its name and path intact.
  EXPECT_FALSE(read_uuid(dir.file("missing"), &uuid, false, &missing));
  EXPECT_EQ(missing.name(), KEST_ERROR_FILE_NOT_FOUND);
  EXPECT_THAT(missing.message(), HasSubstr(dir.file("missing")));
  EXPECT_EQ(read_file(dir.file("missing")), "<missing>") << "nothing is created without the flag";
}

TEST(UuidFile, CreatedWhenMissingWithMode0644AndReadsBack) {
  TempDir dir;
  const std::string path = dir.file("machine-id");
  mode_t old_umask = umask(077);  // the mode must not depend on the umask
  KestGUID created;
  ScopedError error;
  bool ok = read_uuid(path, &created, true, &error);
  // Put back before the assertion, which would leave the function on failure and let the umask
  // spill over into later tests.
  umask(old_umask);
  ASSERT_TRUE(ok) << error.message();

  const std::string contents = read_file(path);
  EXPECT_EQ(contents, encode(created) + "\n");
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);

  // Reading it again, with or without the flag, gives the same identifier
  // and leaves the file as it is.
  for (bool create : {false, true}) {
    KestGUID again;
    ScopedError e;
    ASSERT_TRUE(read_uuid(path, &again, create, &e)) << e.message();
    EXPECT_EQ(hex_of(again), hex_of(created));
    EXPECT_EQ(read_file(path), contents);
  }
}

TEST(UuidFile, BadContentIsNeverOverwritten) {
  TempDir dir;
  const std::string path = dir.file("machine-id");
  const std::string bad = "this is not an identifier\n";
  write_file(path, bad);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  KestGUID uuid;
  ScopedError error;
  // The create flag is set on purpose: it applies to a missing file, and one with unusable content
  // still has to be left alone.
  EXPECT_FALSE(read_uuid(path, &uuid, true, &error));
  EXPECT_EQ(error.name(), KEST_ERROR_INVALID_FILE_CONTENT);
  EXPECT_EQ(read_file(path), bad);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // Replacing a file by rename gives it a new inode, so this catches a rewrite that happened to
  // put the same text back.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file must not have been replaced";
}

TEST(UuidFile, CreationFailureIsReportedButTheIdentifierIsKept) {
  TempDir dir;
  const std::string path = dir.file("no-such-dir/machine-id");
  // Starts from a known value, so that a change in it proves a new identifier was stored despite
  // the failed save.
  KestGUID uuid = sample_uuid();
  ScopedError error;
  EXPECT_FALSE(read_uuid(path, &uuid, true, &error));
  EXPECT_TRUE(error.name() != "") << "saving into a missing directory must fail";
  EXPECT_NE(hex_of(uuid), sample_hex) << "the new identifier is handed back all the same";
}

TEST(UuidFileAllocation, ReadingFailsCleanlyAndNeverReplacesAGoodFile) {
  TempDir dir;
  const std::string path = dir.file("machine-id");
  // The leading space is accepted on reading but is not how the library writes the file. Should an
  // attempt save the identifier anew, even with the same value, the text would no longer match.
  const std::string good = std::string(" ") + sample_hex + "\n";
  write_file(path, good);

  for (bool create : {false, true}) {
    SCOPED_TRACE(create ? "with create" : "without create");
    KestGUID uuid;
    KestError error = KEST_ERROR_INIT;
    kest_test::AllocSweep sweep;
    sweep.run = [&] {
      // Cleared before each attempt, so an identifier left over from an earlier one cannot pass
      // for a result of this one.
      memset(&uuid, 0, sizeof(uuid));
      return read_uuid(path, &uuid, create, &error);
    };
    sweep.check_unchanged = [&] {
      // The name is null while no error is set, and a std::string must not be built from null.
      EXPECT_EQ(error.name ? std::string(error.name) : "", KEST_ERROR_NO_MEMORY);
      // Running short of memory is no reason to write a new identifier.
      EXPECT_EQ(read_file(path), good);
    };
    // A null error name marks an attempt that succeeded, and then the identifier is checked too.
    // The error object is shared by the attempts and has to be freed before the next one uses it.
    sweep.cleanup = [&] {
      if (error.name == nullptr) {
        EXPECT_EQ(hex_of(uuid), sample_hex);
      }
      kest_error_free(&error);
    };
    EXPECT_GE(kest_test::run_alloc_sweep(sweep), 2);
  }
}

TEST(UuidFileAllocation, CreatingFailsCleanly) {
  TempDir dir;
  const std::string path = dir.file("machine-id");
  KestGUID uuid;
  KestError error = KEST_ERROR_INIT;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    KestString name;
    _kest_string_init_const(&name, path.c_str());
    // Calls the creating step directly, without the read that read_uuid() does first, so the sweep
    // covers the allocations of creation alone.
    return _kest_create_uuid_file_exclusively(&name, &uuid, &error);
  };
  sweep.check_unchanged = [&] {
    EXPECT_EQ(error.name ? std::string(error.name) : "", KEST_ERROR_NO_MEMORY);
    EXPECT_EQ(read_file(path), "<missing>");
  };
  sweep.cleanup = [&] {
    if (error.name == nullptr) {
      EXPECT_EQ(read_file(path), encode(uuid) + "\n");
    }
    kest_error_free(&error);
    // The next attempt needs a path with no file on it, and so does check_unchanged. After a
    // failed attempt there is nothing to remove, and the result of unlink is ignored.
    unlink(path.c_str());
  };
  EXPECT_GE(kest_test::run_alloc_sweep(sweep), 2);
}

// ---------------------------------------------------------------------------
// The local machine identifier

class MachineId : public testing::Test {
 protected:
  void SetUp() override {
    // Only the names are set here; neither file exists until a test writes it.
    own_ = dir_.file("own-machine-id");
    system_ = dir_.file("system-machine-id");
    _kest_set_machine_uuid_files_for_testing(own_.c_str(), system_.c_str());
    // Each test starts with a cache that has not been filled.
    kest_shutdown();
  }
  // Runs before the members are destroyed, so the library is not left with names taken from
  // strings that are gone.
  void TearDown() override { _kest_set_machine_uuid_files_for_testing(nullptr, nullptr); }

  // Asks for the identifier through the call that keeps it for the generation, whereas
  // _kest_read_local_machine_uuid() and kest_try_get_local_machine_id() go to the files.
  std::string cached() {
    KestString s;
    EXPECT_TRUE(_kest_string_init(&s));
    EXPECT_TRUE(_kest_get_local_machine_uuid_encoded(&s));
    std::string text(_kest_string_get_const_data(&s), _kest_string_get_length(&s));
    _kest_string_free(&s);
    return text;
  }

  TempDir dir_;
  std::string own_;
  std::string system_;
};

// Shares no byte position with sample_hex, so a result shows clearly which file it came from.
const char other_hex[] = "ffeeddccbbaa99887766554433221100";

TEST_F(MachineId, OwnFileFirstThenTheSystemFile) {
  struct Case {
    const char *what;
    const char *own;     // null: missing
    const char *system;  // null: missing
    bool create;
    const char *expected;  // null: failure; "new": a newly created own file
  } cases[] = {
      {"own file wins", sample_hex, other_hex, false, sample_hex},
      {"system file when own is missing", nullptr, other_hex, false, other_hex},
      {"own file created even with a system file", nullptr, other_hex, true, "new"},
      {"bad own file falls back", "garbage", other_hex, true, other_hex},
      {"nothing to read", nullptr, nullptr, false, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so files left by the previous case, including one the library
    // created, have to go first.
    unlink(own_.c_str());
    unlink(system_.c_str());
    if (c.own)
      write_file(own_, std::string(c.own) + "\n");
    if (c.system)
      write_file(system_, std::string(c.system) + "\n");

    KestGUID uuid;
    ScopedError error;
    bool ok = _kest_read_local_machine_uuid(&uuid, c.create, &error);
    // Three outcomes are told apart: failure, a newly created own file, and an identifier read
    // from one of the two files. With nothing to read, the system file is the last one tried, and
    // its error is the one reported.
    if (c.expected == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error.name(), KEST_ERROR_FILE_NOT_FOUND);
      EXPECT_THAT(error.message(), HasSubstr(system_)) << "the error is the system file's";
      EXPECT_EQ(read_file(own_), "<missing>");
    } else if (strcmp(c.expected, "new") == 0) {
      ASSERT_TRUE(ok) << error.message();
      // The new identifier must be the one saved, and it must not simply be a copy of the system
      // file's.
      EXPECT_EQ(read_file(own_), hex_of(uuid) + "\n");
      EXPECT_NE(hex_of(uuid), other_hex);
    } else {
      ASSERT_TRUE(ok) << error.message();
      EXPECT_EQ(hex_of(uuid), c.expected);
      if (c.own == nullptr) {
        EXPECT_EQ(read_file(own_), "<missing>") << "without the flag nothing is created";
      }
    }
    EXPECT_EQ(read_file(system_), c.system ? std::string(c.system) + "\n" : "<missing>")
        << "the system file is only ever read";
  }
}

TEST_F(MachineId, CachedForTheGenerationAndReadAgainAfterShutdown) {
  write_file(own_, std::string(sample_hex) + "\n");
  EXPECT_EQ(cached(), sample_hex);

  // The file now disagrees with the cache, so the next answer shows which of the two was used.
  write_file(own_, std::string(other_hex) + "\n");
  EXPECT_EQ(cached(), sample_hex) << "same generation: the file is not read again";

  // Shutting down ends the generation and drops the cached identifier, so the next call has to go
  // to the file.
  kest_shutdown();
  EXPECT_EQ(cached(), other_hex);
}

TEST_F(MachineId, UnreadableIdentifierWarnsOnceAndARandomOneStandsIn) {
  std::string first, second;
  // Both calls run inside one capture, so a warning given a second time would show up in the text.
  std::string warnings = kest_test::capture_stderr([&] {
    first = cached();
    second = cached();
  });
  EXPECT_THAT(warnings,
              HasSubstr("Kest library appears to be incorrectly set up; failed to read machine "
                        "uuid: Failed to open \"" +
                        system_));
  EXPECT_THAT(warnings, HasSubstr("\nSee the manual page for kest-uuidgen to correct this issue.\n"));
  // First and last position are equal when the phrase occurs once. They would also be equal if it
  // did not occur at all, which the check for the warning above rules out.
  EXPECT_EQ(warnings.find("incorrectly set up"), warnings.rfind("incorrectly set up"))
      << "the warning is given once per generation";
  ASSERT_EQ(first.size(), 32u);
  // The random identifier is kept like a real one; were it made anew for each call, the two would
  // differ.
  EXPECT_EQ(first, second);
  EXPECT_EQ(read_file(own_), "<missing>") << "the cached form never creates the file";

  // Fixing the file takes effect with the next generation.
  write_file(own_, std::string(sample_hex) + "\n");
  kest_shutdown();
  EXPECT_EQ(cached(), sample_hex);
}

TEST_F(MachineId, RunningOutOfMemoryIsNotTakenForAMissingIdentifier) {
  // A good file is in place throughout, so neither a warning nor a random identifier has any
  // excuse here.
  write_file(own_, std::string(sample_hex) + "\n");
  KestString s;
  ASSERT_TRUE(_kest_string_init(&s));
  std::string warnings;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    bool ok = false;
    // Output from each attempt is added up, so the check after the sweep sees a warning from
    // whichever attempt gave it.
    warnings += kest_test::capture_stderr([&] { ok = _kest_get_local_machine_uuid_encoded(&s); });
    return ok;
  };
  sweep.check_unchanged = [&] { EXPECT_EQ(_kest_string_get_length(&s), 0); };
  sweep.cleanup = [&] {
    // The string has text in it only after a successful attempt. If an earlier failure had put a
    // random identifier in the cache, it would come out here in place of the one in the file.
    if (_kest_string_get_length(&s) > 0) {
      EXPECT_EQ(std::string(_kest_string_get_const_data(&s)), sample_hex)
          << "a shortage must not leave a random identifier in the cache";
    }
    _kest_string_set_length(&s, 0);
  };
  EXPECT_GE(kest_test::run_alloc_sweep(sweep), 1);
  EXPECT_EQ(warnings, "");
  _kest_string_free(&s);
}

// The public reading: the same files in the same order as the library's
// own, read afresh each time, never created, always in lower case.
TEST_F(MachineId, PublicReadingFollowsTheLibrarysFilesEachTime) {
  // The same identifier in capitals. Reading must accept it, while the result has to come back as
  // other_hex itself.
  std::string upper = other_hex;
  for (char &ch : upper)
    ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  // Unlike the earlier table, the contents are written exactly as given, so a row can supply its
  // own blank lines and spaces. An empty string here means that the file is not made at all, not
  // that it is empty.
  struct Case {
    const char *what;
    std::string own;     // empty: missing
    std::string system;  // empty: missing
    const char *expected;  // null: failure
  } cases[] = {
      {"own file wins", std::string(sample_hex) + "\n", std::string(other_hex) + "\n", sample_hex},
      {"system file when own is missing", "", std::string(other_hex) + "\n", other_hex},
      {"bad own file falls back", "garbage\n", std::string(other_hex) + "\n", other_hex},
      {"upper case read, lower case given", "\n  " + upper + "\n", "", other_hex},
      {"nothing to read", "", "", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(own_.c_str());
    unlink(system_.c_str());
    if (!c.own.empty())
      write_file(own_, c.own);
    if (!c.system.empty())
      write_file(system_, c.system);
    ScopedError error;
    char *id = kest_try_get_local_machine_id(&error);
    if (c.expected == nullptr) {
      EXPECT_EQ(id, nullptr);
      EXPECT_EQ(error.name(), KEST_ERROR_FILE_NOT_FOUND);
      EXPECT_THAT(error.message(), HasSubstr(system_));
    } else {
      ASSERT_NE(id, nullptr) << error.message();
      EXPECT_STREQ(id, c.expected);
    }
    // The caller owns the returned string. In the failing row `id` is null when it gets here.
    kest_free(id);
    EXPECT_EQ(read_file(own_), c.own.empty() ? "<missing>" : c.own) << "never created or changed";
  }

  // Not cached: a changed file is read again at once.
  write_file(own_, std::string(sample_hex) + "\n");
  // The error argument may be null when the caller does not want the details.
  char *first = kest_try_get_local_machine_id(nullptr);
  write_file(own_, std::string(other_hex) + "\n");
  char *second = kest_try_get_local_machine_id(nullptr);
  EXPECT_STREQ(first, sample_hex);
  EXPECT_STREQ(second, other_hex);
  kest_free(first);
  kest_free(second);

  // Shared by the two functions of the sweep below: the first fills it, the second checks and
  // releases it. The own file still holds other_hex from the step above, so that is the expected
  // value.
  char *id = nullptr;
  ScopedError error;
  EXPECT_GE(kest_test::run_alloc_sweep(
                [&] {
                  // The error outlives a single attempt, so what the last one left in it is
                  // released before it is passed in again.
                  kest_error_free(&error);
                  id = kest_try_get_local_machine_id(&error);
                  if (id == nullptr) {
                    EXPECT_EQ(error.name(), KEST_ERROR_NO_MEMORY);
                  }
                  return id != nullptr;
                },
                [&] {
                  if (id != nullptr) {
                    EXPECT_STREQ(id, other_hex);
                  }
                  kest_free(id);
                  // Set back to null, so a later attempt cannot release or check the old string
                  // again.
                  id = nullptr;
                }),
            1);
}

// Kest's own identifier file must outlast a reboot, so it is not kept in
// the run-time directory, which is emptied at every boot.
TEST(MachineIdFiles, OwnFileIsNotInTheRunTimeDirectory) {
  const std::string own = KEST_MACHINE_UUID_FILE;
  // With a start position of 0, rfind() can match only at the very beginning, which makes it a
  // test for a prefix.
  EXPECT_EQ(own.rfind("/var/run/", 0), std::string::npos) << own;
  EXPECT_EQ(own.rfind("/run/", 0), std::string::npos) << own;
  // Catches a run-time directory below another prefix: "/usr/local/var/run/lib/kest/machine-id"
  // passes both prefix tests and has the right ending, yet lies under "run".
  EXPECT_EQ(own.find("/run/lib/"), std::string::npos) << own;
  EXPECT_THAT(own, testing::EndsWith("/lib/kest/machine-id"));
}

// ---------------------------------------------------------------------------
// Entry points behind the identifier tool

TEST_F(MachineId, ToolEntryPoints) {
  // A named file: created only with the flag, then read back.
  const std::string named = dir_.file("named-id");
  // Starts as null, so the check after the failed call shows that no string was handed out.
  char *text = nullptr;
  ScopedError missing;
  EXPECT_FALSE(kest_internal_do_not_use_get_uuid(named.c_str(), &text, KEST_FALSE, &missing));
  EXPECT_EQ(missing.name(), KEST_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(text, nullptr);

  ScopedError error;
  ASSERT_TRUE(kest_internal_do_not_use_get_uuid(named.c_str(), &text, KEST_TRUE, &error))
      << error.message();
  // The file ends in a newline, but the string given to the caller does not.
  EXPECT_EQ(read_file(named), std::string(text) + "\n");
  // Copied, because `text` is freed and then filled again by the next call.
  std::string created = text;
  kest_free(text);
  ASSERT_TRUE(kest_internal_do_not_use_get_uuid(named.c_str(), &text, KEST_FALSE, &error));
  EXPECT_EQ(std::string(text), created);
  kest_free(text);

  // No file name: the machine identifier.
  write_file(system_, std::string(other_hex) + "\n");
  // The own file does not exist at this point and creation is off, so the answer comes from the
  // system file.
  ASSERT_TRUE(kest_internal_do_not_use_get_uuid(nullptr, &text, KEST_FALSE, &error));
  EXPECT_STREQ(text, other_hex);
  kest_free(text);

  // A fresh identifier each time.
  char *a = nullptr;
  char *b = nullptr;
  ASSERT_TRUE(kest_internal_do_not_use_create_uuid(&a));
  ASSERT_TRUE(kest_internal_do_not_use_create_uuid(&b));
  EXPECT_EQ(strlen(a), 32u);
  EXPECT_EQ(std::string(a).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_STRNE(a, b);
  kest_free(a);
  kest_free(b);
  // The string was just freed, and the sweep below frees `a` after its attempts; without the
  // reset, an attempt that left it untouched would free it twice.
  a = nullptr;

  EXPECT_GE(kest_test::run_alloc_sweep(
                [&] { return kest_internal_do_not_use_create_uuid(&a) != 0; },
                [&] {
                  kest_free(a);
                  a = nullptr;
                }),
            1);
}

}  // namespace
