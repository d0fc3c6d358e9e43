/*
 * Compares the user and group lookups with what getpwnam, getpwuid and getgrgid return on the
 * machine at run time. The UserDatabaseTest fixture gives its tests a private KestUserDatabase and
 * looks inside the four hash tables to see what a lookup cached. The SystemUsers tests call
 * functions that take no database argument; those that need one share a single system database per
 * process, so its cached state carries over from test to test unless flushed or shut down. The
 * accounts root and nobody have to exist, and uid and gid 3999999999 must be unassigned.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kest/platform/credentials.h"
#include "kest/foundation/fault-injection.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-users.h"
#include "kest/platform/user-database.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::TempDir;

using Error = kest_test::ScopedError;

// Lets a plain C string be passed where a KestString pointer is wanted. Text built at run time is
// held in a named std::string declared before the wrapper, so that it outlives it; keep to that in
// new tests.
struct ConstStr {
  KestString s;
  explicit ConstStr(const char *text) { _kest_string_init_const(&s, text); }
  // Yields the inner string, so `&name` goes straight into a kest call. The address of the wrapper
  // itself can't be taken with `&`.
  KestString *operator&() { return &s; }
};

// The system's view of a user, for comparison.
struct Expected {
  // Has to be checked before the other fields: the default uid and gid of 0 would otherwise pass
  // for root's.
  bool found = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, home;
};

// Copies the strings out, because getpwnam and getpwuid may return static storage that the next
// such call overwrites. A null entry gives `found == false` instead of a crash, and the tests
// assert on that first.
Expected from_passwd(struct passwd *pw) {
  Expected e;
  if (pw != nullptr) {
    e.found = true;
    e.uid = pw->pw_uid;
    e.gid = pw->pw_gid;
    e.name = pw->pw_name;
    e.home = pw->pw_dir;
  }
  return e;
}

// Holds one reference to a database of its own for each test, so records cached by one test can't
// answer a lookup in another.
class UserDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = _kest_user_database_new();
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override { _kest_user_database_unref(db_); }

  // Adds up table entries, not distinct records: one cached user sits in `users` and in
  // `users_by_name` and so counts as 2. The tests only compare the sum with 0, which also catches
  // a record left in just one of its two tables.
  int cached_records() const {
    return _kest_hash_table_get_n_entries(db_->users) + _kest_hash_table_get_n_entries(db_->users_by_name) +
           _kest_hash_table_get_n_entries(db_->groups) + _kest_hash_table_get_n_entries(db_->groups_by_name);
  }

  // Whether a lookup makes no allocation at all, i.e. is answered from the
  // cache: with every allocation failing it must still succeed.
  bool answered_from_cache(const std::function<const void *()> &lookup) {
    if (!kest_fault_injection_enabled)
      return false;
    _kest_fault_fail_nth_allocation(1, true);
    const void *found = lookup();
    // Read before disarming, while the state still belongs to this lookup alone.
    bool injected = _kest_fault_was_injected();
    // Without this the test's later kest allocations would go on failing.
    _kest_fault_disarm();
    // Both halves are needed: a lookup might succeed in spite of a failed allocation, and one that
    // finds nothing might not allocate at all.
    return found != nullptr && !injected;
  }

  // The allocation sweep replaces this pointer between runs, so lookup lambdas read it through
  // `this` at each call and must not keep a copy.
  KestUserDatabase *db_ = nullptr;
};

// ---------------------------------------------------------------------
// Looking users up.

struct UserCase {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits or
  // underscores.
  const char *label;
  const char *name;  // null: look up by uid
  uid_t uid;         // for lookups by uid
  // The account whose password entry is expected. It differs from `name` where the lookup goes by
  // number: "0" must lead to root.
  const char *system_name;
};

class UserLookupTest : public UserDatabaseTest, public testing::WithParamInterface<UserCase> {};

// Reads the expected entry from the system first, then looks the user up by name or, when the case
// has no name, by uid. Either way the same record contents must come back.
TEST_P(UserLookupTest, MatchesThePasswordDatabase) {
  const UserCase &c = GetParam();
  Expected want = from_passwd(getpwnam(c.system_name));
  ASSERT_TRUE(want.found) << c.system_name << " is not in the password database";

  Error error;
  const KestUserInfo *info;
  if (c.name != nullptr) {
    ConstStr name(c.name);
    ASSERT_TRUE(_kest_user_database_get_username(db_, &name, &info, &error)) << error.message();
  } else {
    ASSERT_TRUE(_kest_user_database_get_uid(db_, c.uid, &info, &error)) << error.message();
  }
  EXPECT_EQ(info->uid, want.uid);
  EXPECT_EQ(info->primary_gid, want.gid);
  EXPECT_EQ(std::string(info->username), want.name);
  EXPECT_EQ(std::string(info->homedir), want.home);
  // Asserted rather than expected, because the next line reads element 0 and must not run on an
  // empty list.
  ASSERT_EQ(info->n_group_ids, 1) << "only the primary group is reported";
  EXPECT_EQ(info->group_ids[0], want.gid);
}

INSTANTIATE_TEST_SUITE_P(Users, UserLookupTest,
                         testing::Values(UserCase{"RootByName", "root", 0, "root"},
                                         UserCase{"RootByUid", nullptr, 0, "root"},
                                         UserCase{"NumericNameIsAUid", "0", 0, "root"},
                                         UserCase{"Nobody", "nobody", 0, "nobody"}),
                         [](const testing::TestParamInfo<UserCase> &info) { return std::string(info.param.label); });

// The uid of nobody differs between systems, so the number is taken from the password database.
// Where it is 65534, for example, the lookup of the name "65534" must return the record of nobody.
TEST_F(UserDatabaseTest, NumericNameOfNobodysUidFindsNobody) {
  struct passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  std::string number = std::to_string(pw->pw_uid);
  ConstStr name(number.c_str());
  Error error;
  const KestUserInfo *info;
  ASSERT_TRUE(_kest_user_database_get_username(db_, &name, &info, &error));
  EXPECT_EQ(std::string(info->username), "nobody");
}

TEST_F(UserDatabaseTest, UnknownUsersAndGroupsAreReportedAndNotCached) {
  struct Case {
    const char *label;
    // One signature for all four lookups, so user and group functions with different result types
    // can share the loop below.
    std::function<bool(KestError *)> lookup;
    const char *message;
  };
  const Case cases[] = {
      {"user by name",
       [&](KestError *e) {
         ConstStr n("kest-no-such-user");
         const KestUserInfo *info;
         return _kest_user_database_get_username(db_, &n, &info, e);
       },
       "User \"kest-no-such-user\" unknown or no memory to allocate password entry\n"},
      {"user by uid",
       [&](KestError *e) {
         const KestUserInfo *info;
         return _kest_user_database_get_uid(db_, 3999999999ul, &info, e);
       },
       "User \"???\" unknown or no memory to allocate password entry\n"},
      {"group by name",
       [&](KestError *e) {
         ConstStr n("kest-no-such-group");
         const KestGroupInfo *info;
         return _kest_user_database_get_groupname(db_, &n, &info, e);
       },
       "Group kest-no-such-group unknown or failed to look it up\n"},
      {"group by gid",
       [&](KestError *e) {
         const KestGroupInfo *info;
         return _kest_user_database_get_gid(db_, 3999999999ul, &info, e);
       },
       "Group ??? unknown or failed to look it up\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh for each case, so the name and message checked can't be left over from the case
    // before.
    Error error;
    EXPECT_FALSE(c.lookup(&error));
    EXPECT_EQ(error.name(), KEST_ERROR_FAILED);
    EXPECT_EQ(error.message(), c.message);
  }
  // Counted once after all four lookups; a single entry left in any of the tables makes the sum
  // nonzero.
  EXPECT_EQ(cached_records(), 0);
}

TEST_F(UserDatabaseTest, SecondLookupsComeFromTheCacheUntilAFlush) {
  ConstStr root("root");
  Error error;
  const KestUserInfo *first = _kest_user_database_lookup(db_, KEST_UID_UNSET, &root, &error);
  ASSERT_NE(first, nullptr);

  EXPECT_TRUE(answered_from_cache([&] { return _kest_user_database_lookup(db_, KEST_UID_UNSET, &root, nullptr); }))
      << "by name";
  EXPECT_TRUE(answered_from_cache([&] { return _kest_user_database_lookup(db_, 0, nullptr, nullptr); }))
      << "by uid, after a lookup by name";
  // The same pointer, not just equal contents: both tables lead to one shared record.
  EXPECT_EQ(_kest_user_database_lookup(db_, 0, nullptr, nullptr), first);

  // Records handed out earlier are not to be used past this point, so `first` isn't touched again
  // and the later lookup is judged by its contents.
  _kest_user_database_flush(db_);
  EXPECT_EQ(cached_records(), 0);
  if (kest_fault_injection_enabled) {
    EXPECT_FALSE(answered_from_cache([&] { return _kest_user_database_lookup(db_, 0, nullptr, nullptr); }))
        << "after a flush the system is asked again";
  }
  const KestUserInfo *again = _kest_user_database_lookup(db_, 0, nullptr, &error);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(again->username), "root");
}

// Plants a record by hand so that no second account with uid 0 is needed on the machine. Looking
// up "root" misses in the name table, goes to the system and comes back with uid 0, which the
// alias already occupies; the new record has to push it out of both tables.
TEST_F(UserDatabaseTest, ANewNameForACachedUidReplacesTheOldRecordEntirely) {
  // An alias record for uid 0 as a second account of the same uid would
  // leave it.
  KestUserInfo *alias = kest_new0(KestUserInfo, 1);
  ASSERT_NE(alias, nullptr);
  alias->uid = 0;
  alias->username = _kest_strdup("kest-alias");
  alias->homedir = _kest_strdup("/nowhere");
  // Both inserts are needed to look like a normally cached user. From here on the record belongs
  // to the database, and the test never frees it.
  ASSERT_TRUE(_kest_hash_table_insert_uintptr(db_->users, 0, alias));
  ASSERT_TRUE(_kest_hash_table_insert_string(db_->users_by_name, alias->username, alias));

  ConstStr root("root");
  Error error;
  const KestUserInfo *info = _kest_user_database_lookup(db_, KEST_UID_UNSET, &root, &error);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::string(info->username), "root");
  // The alias is gone from both tables: its name must not lead to freed
  // memory.
  EXPECT_EQ(_kest_hash_table_lookup_string(db_->users_by_name, "kest-alias"), nullptr);
  EXPECT_EQ(_kest_user_database_lookup(db_, 0, nullptr, &error), info);
  EXPECT_EQ(_kest_hash_table_get_n_entries(db_->users), 1);
  // Would be 2 if only the uid entry had been replaced, with "kest-alias" still there beside
  // "root".
  EXPECT_EQ(_kest_hash_table_get_n_entries(db_->users_by_name), 1);
}

TEST_F(UserDatabaseTest, GroupsAreFoundByNameNumberAndGidAndCached) {
  struct group *gr = getgrgid(0);
  ASSERT_NE(gr, nullptr);
  // Taken from the system because the group with gid 0 isn't called root everywhere, and copied
  // because getgrgid may reuse its storage.
  std::string root_group = gr->gr_name;
  Error error;
  const KestGroupInfo *by_name;
  ConstStr name(root_group.c_str());
  ASSERT_TRUE(_kest_user_database_get_groupname(db_, &name, &by_name, &error));
  EXPECT_EQ(by_name->gid, 0u);
  EXPECT_EQ(std::string(by_name->groupname), root_group);

  const KestGroupInfo *by_number;
  ConstStr zero("0");
  ASSERT_TRUE(_kest_user_database_get_groupname(db_, &zero, &by_number, &error));
  // The name "0" is taken as gid 0 and ends at the record already cached, rather than adding a
  // second one.
  EXPECT_EQ(by_number, by_name);
  EXPECT_TRUE(answered_from_cache([&] { return _kest_user_database_lookup_group(db_, 0, nullptr, nullptr); }));
}

// Runs each lookup under the allocation sweep. A lookup either returns a record or fails with the
// no-memory error and leaves all four tables empty; reporting the user or group as unknown instead
// would fail the test.
TEST_F(UserDatabaseTest, AllocationFailuresCacheNothing) {
  struct Case {
    const char *label;
    std::function<const void *(KestError *)> lookup;
  };
  const Case cases[] = {
      {"user by name",
       [&](KestError *e) {
         ConstStr n("nobody");
         return static_cast<const void *>(_kest_user_database_lookup(db_, KEST_UID_UNSET, &n, e));
       }},
      {"user by uid", [&](KestError *e) { return static_cast<const void *>(_kest_user_database_lookup(db_, 0, nullptr, e)); }},
      {"group by name",
       [&](KestError *e) {
         // A numeric name, so the case doesn't depend on what the group with gid 0 is called.
         ConstStr n("0");
         return static_cast<const void *>(_kest_user_database_lookup_group(db_, KEST_GID_UNSET, &n, e));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    kest_test::AllocSweep sweep;
    sweep.run = [&] {
      Error error;
      const void *found = c.lookup(&error);
      if (found == nullptr) {
        EXPECT_EQ(error.name(), KEST_ERROR_NO_MEMORY);
      }
      return found != nullptr;
    };
    // Holds only for a failed run, since a successful lookup leaves its record in the tables.
    sweep.check_unchanged = [&] { EXPECT_EQ(cached_records(), 0); };
    // A fresh database for every run: the tables keep the storage of
    // removed entries for reuse, which a flush does not give back.
    sweep.cleanup = [&] {
      _kest_user_database_unref(db_);
      db_ = _kest_user_database_new();
      ASSERT_NE(db_, nullptr);
    };
    // A sweep that met no allocation would have tested nothing.
    EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  }
}

// Leading digits are not enough: "12ab" and "10 " are refused for what follows the number, and the
// empty string for having no digits.
TEST(UserNumbers, IsANumberNeedsTheWholeString) {
  struct Case {
    const char *text;
    bool number;
    unsigned long value;
  };
  for (const Case &c : {Case{"0", true, 0}, Case{"1000", true, 1000}, Case{"", false, 0}, Case{"12ab", false, 0},
                        Case{"root", false, 0}, Case{"10 ", false, 0}}) {
    SCOPED_TRACE(c.text);
    ConstStr s(c.text);
    // Differs from every expected value, so a success that never wrote the result is noticed.
    unsigned long v = 12345;
    EXPECT_EQ(_kest_is_a_number(&s, &v), c.number);
    // After a refusal the content of `v` is left open; the test doesn't pin it down.
    if (c.number) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// ---------------------------------------------------------------------
// The system database.

TEST(SystemUsers, UserIdsGroupsAndHomeDirectories) {
  Expected nobody = from_passwd(getpwnam("nobody"));
  ASSERT_TRUE(nobody.found);
  kest_uid_t uid = 12345;
  kest_gid_t gid = 12345;
  ConstStr name("nobody");
  ASSERT_TRUE(_kest_get_user_id_and_primary_group(&name, &uid, &gid));
  EXPECT_EQ(uid, nobody.uid);
  EXPECT_EQ(gid, nobody.gid);
  // Both results are optional; a caller may pass null to learn only whether the user exists.
  ASSERT_TRUE(_kest_get_user_id_and_primary_group(&name, nullptr, nullptr));
  // Starts at 1 so that the expected 0 has to be written by the call.
  kest_uid_t from_config = 1;
  ConstStr zero("0");
  ASSERT_TRUE(_kest_parse_unix_user_from_config(&zero, &from_config));
  EXPECT_EQ(from_config, 0u);

  ConstStr unknown("kest-no-such-user");
  EXPECT_FALSE(_kest_get_user_id(&unknown, &uid));

  kest_gid_t *groups = nullptr;
  int n_groups = -1;
  ASSERT_TRUE(_kest_groups_from_uid(nobody.uid, &groups, &n_groups));
  ASSERT_EQ(n_groups, 1);
  EXPECT_EQ(groups[0], nobody.gid);
  // The array belongs to the caller and is released with kest_free.
  kest_free(groups);
  EXPECT_FALSE(_kest_groups_from_uid(3999999999ul, &groups, &n_groups));

  KestString home;
  ASSERT_TRUE(_kest_string_init(&home));
  ASSERT_TRUE(_kest_homedir_from_uid(nobody.uid, &home));
  EXPECT_EQ(std::string(_kest_string_get_const_data(&home)), nobody.home);
  // Emptied so that the next comparison can't pass on text left by the lookup by uid.
  _kest_string_set_length(&home, 0);
  ASSERT_TRUE(_kest_homedir_from_username(&name, &home));
  EXPECT_EQ(std::string(_kest_string_get_const_data(&home)), nobody.home);
  _kest_string_free(&home);
}

// Uses one credentials object for both attempts. The unknown user has to come first, since the uid
// can only be seen to be unset before nobody is added.
TEST(SystemUsers, CredentialsFromAUser) {
  Expected nobody = from_passwd(getpwnam("nobody"));
  ASSERT_TRUE(nobody.found);
  KestCredentials *credentials = _kest_credentials_new();
  ASSERT_NE(credentials, nullptr);
  ConstStr unknown("kest-no-such-user");
  EXPECT_FALSE(_kest_credentials_add_from_user(credentials, &unknown));
  EXPECT_EQ(_kest_credentials_get_unix_uid(credentials), KEST_UID_UNSET) << "nothing added for an unknown user";
  ConstStr name("nobody");
  ASSERT_TRUE(_kest_credentials_add_from_user(credentials, &name));
  EXPECT_EQ(_kest_credentials_get_unix_uid(credentials), nobody.uid);
  _kest_credentials_unref(credentials);
}

TEST(SystemUsers, CurrentProcessUserSurvivesAFlush) {
  Expected me = from_passwd(getpwuid(getuid()));
  ASSERT_TRUE(me.found);
  // These strings are lent by the library: the test neither frees them nor reads them after the
  // flush, but asks for the name again.
  const KestString *username = nullptr;
  const KestString *homedir = nullptr;
  ASSERT_TRUE(_kest_username_from_current_process(&username));
  ASSERT_TRUE(_kest_homedir_from_current_process(&homedir));
  EXPECT_EQ(std::string(_kest_string_get_const_data(username)), me.name);
  EXPECT_EQ(std::string(_kest_string_get_const_data(homedir)), me.home);

  _kest_flush_caches();
  const KestString *after = nullptr;
  ASSERT_TRUE(_kest_username_from_current_process(&after));
  EXPECT_EQ(std::string(_kest_string_get_const_data(after)), me.name);

  // Held from fetching the system database until the last look into its tables, so that nobody
  // changes them in between.
  _kest_user_database_lock_system();
  KestUserDatabase *db = _kest_user_database_get_system();
  ASSERT_NE(db, nullptr);
  // Checked after the second username call, so it also shows that this call didn't put a user
  // record back into the cache.
  EXPECT_EQ(_kest_hash_table_get_n_entries(db->users), 0) << "the flush emptied the system cache";
  // The lock is recursive: a holder may call functions that take it.
  kest_uid_t uid;
  ConstStr root("root");
  EXPECT_TRUE(_kest_get_user_id(&root, &uid));
  _kest_user_database_unlock_system();
}

TEST(SystemUsers, ConsoleOwnershipOrConsoleFile) {
  TempDir dir;
  std::string device = dir.file("console");
  ASSERT_TRUE(kest_test::write_file(device, ""));
  // The trailing slash matters, because the file for nobody is made further down by appending the
  // bare name to this path.
  std::string console_dir = dir.file("users/");
  ASSERT_EQ(mkdir(console_dir.c_str(), 0700), 0);
  // Points the console checks at files the test controls, so the result doesn't depend on who is
  // logged in on the machine.
  _kest_console_set_paths_for_testing(device.c_str(), console_dir.c_str());

  Expected nobody = from_passwd(getpwnam("nobody"));
  ASSERT_TRUE(nobody.found);
  // The device file was created by this process, so running as nobody would make that account its
  // owner and turn the refusal expected below into a success.
  ASSERT_NE(nobody.uid, getuid());
  Error e1, e2, e3, e4;
  EXPECT_TRUE(_kest_is_console_user(getuid(), &e1)) << "the owner of the console device is at the console";
  EXPECT_FALSE(_kest_is_console_user(nobody.uid, &e2));
  // False without an error means a plain no, as opposed to a check that couldn't be carried out.
  EXPECT_FALSE(kest_error_is_set(&e2));
  // The file is empty; its name alone changes the answer for nobody from false to true.
  ASSERT_TRUE(kest_test::write_file(console_dir + "nobody", ""));
  EXPECT_TRUE(_kest_unix_user_is_at_console(nobody.uid, &e3)) << "a file named after the user counts";
  EXPECT_FALSE(_kest_is_console_user(3999999999ul, &e4)) << "an unknown user is not at the console";
  EXPECT_FALSE(kest_error_is_set(&e4));
  // The paths are process-wide and would otherwise still lead into this test's temporary
  // directory.
  _kest_console_set_paths_for_testing(nullptr, nullptr);
}

// Group and others may have search permission but neither read nor write. Masked with 066, mode
// 0711 leaves 0 and is accepted, while 0750 leaves 040 and 0702 leaves 02, and both are refused.
TEST(SystemUsers, PrivateDirectoryCheck) {
  struct Case {
    mode_t mode;
    bool ok;
  };
  TempDir dir;
  for (Case c : {Case{0700, true}, Case{0711, true}, Case{0750, false}, Case{0720, false}, Case{0704, false},
                 Case{0702, false}}) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode);
    std::string path = dir.file("keyring");
    // Clears away the directory of the previous case. In the first round there is none and the
    // call fails, so its result isn't checked.
    rmdir(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // Set separately because mkdir applies the umask: with 022, asking for 0720 would create 0700
    // and the case would test the wrong mode.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    ConstStr name(path.c_str());
    Error error;
    EXPECT_EQ(_kest_check_dir_is_private_to_user(&name, getuid(), &error), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error.name(), KEST_ERROR_FAILED);
      EXPECT_EQ(error.message(), path + " directory is not private to the user");
    }
  }
  std::string missing = dir.file("missing");
  ConstStr name(missing.c_str());
  Error error;
  EXPECT_FALSE(_kest_check_dir_is_private_to_user(&name, getuid(), &error));
  // A missing directory has its own error name, so callers can tell it from one with the wrong
  // owner or mode.
  EXPECT_EQ(error.name(), KEST_ERROR_FILE_NOT_FOUND);
}

// Mode bits are not enough: a private directory is the user's own and is
// really a directory, not a link to one or a file.
TEST(SystemUsers, PrivateDirectoryMustBeTheUsersOwnDirectory) {
  TempDir dir;
  std::string real = dir.file("real");
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  std::string link = dir.file("link");
  // The target would pass on its own, so a refusal can only come from the link.
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  std::string file = dir.file("file");
  ASSERT_TRUE(kest_test::write_file(file, ""));
  // No access for group or others, so the file is refused for its type and not for its mode.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);

  struct Case {
    const char *name;
    std::string path;
    kest_uid_t uid;
    bool ok;
  } cases[] = {
      {"own directory", real, getuid(), true},
      {"somebody else's directory", real, getuid() + 1, false},
      {"link to the own directory", link, getuid(), false},
      {"regular file", file, getuid(), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConstStr name(c.path.c_str());
    Error error;
    EXPECT_EQ(_kest_check_dir_is_private_to_user(&name, c.uid, &error), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error.name(), KEST_ERROR_FAILED);
      EXPECT_EQ(error.message(), c.path + " directory is not private to the user");
    }
  }

  // A directory given to another user is that user's, and no longer ours.
  if (getuid() != 0)
    GTEST_SKIP() << "giving a directory to nobody needs root";
  struct passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr)
    GTEST_SKIP() << "no account nobody";
  // Comes after the loop, whose first case needs the directory to be still our own.
  ASSERT_EQ(chown(real.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ConstStr name(real.c_str());
  Error mine, theirs;
  // The uid is 0 at this point, so even root is refused a directory that belongs to somebody else.
  EXPECT_FALSE(_kest_check_dir_is_private_to_user(&name, getuid(), &mine));
  EXPECT_TRUE(_kest_check_dir_is_private_to_user(&name, nobody->pw_uid, &theirs)) << theirs.message();
}

TEST(SystemUsers, CreatingTheSystemDatabaseSurvivesAllocationFailures) {
  // In a child: the sweep needs a process whose system database does not
  // exist yet, and ends with kest_shutdown to release it.
  pid_t pid = kest_test::fork_child([] {
    // The fork copies any system database that earlier tests created; it has to go before the
    // first run.
    kest_shutdown();
    kest_test::AllocSweep sweep;
    sweep.run = [] {
      kest_uid_t uid = 1;
      ConstStr root("root");
      return _kest_get_user_id(&root, &uid) && uid == 0;
    };
    // Makes every run create the database anew, so the allocations made while creating it are part
    // of each run.
    sweep.cleanup = [] { kest_shutdown(); };
    int allocations = kest_test::run_alloc_sweep(sweep);
    // Failures recorded in the child stay in its memory, so the exit status has to carry them to
    // the parent. A sweep without allocations counts as a failure too.
    return testing::Test::HasFailure() || allocations <= 0 ? 1 : 0;
  });
  int status = -1;
  ASSERT_TRUE(kest_test::wait_child(pid, 30000, &status));
  // The exit code means something only after a normal exit, so a child killed by a signal fails on
  // the first half.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the child's report above";
}

// The owner is judged by the effective uid, and the neighbouring uid must not match. A Windows
// user id is not accepted as the owner either.
TEST(SystemUsers, ProcessOwner) {
  EXPECT_TRUE(_kest_unix_user_is_process_owner(geteuid()));
  EXPECT_FALSE(_kest_unix_user_is_process_owner(geteuid() + 1));
  EXPECT_FALSE(_kest_windows_user_is_process_owner("S-1-5-18"));
}

}  // namespace
