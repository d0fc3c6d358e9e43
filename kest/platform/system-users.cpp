// The operating system's users and groups through the cached user
// database: lookups by name and id, the daemon user, group lists.
#include "kest/platform/system-users.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kest/platform/credentials.h"
#include "kest/foundation/diagnostics.h"
#include "kest/platform/file-io.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "kest/platform/process.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-errors.h"
#include "kest/foundation/threads-internal.h"
#include "kest/platform/user-database.h"

namespace {

// Answers who a user is, which groups and home directory they have and whether they are at the
// console, using one process-wide database built on first use. Most lookups go through
// with_system_db, which holds the system users lock while a callback copies what it needs out of
// the entry. The name and home directory of the process's own user are set up together with the
// database and released with it. A failed build is not remembered, so the next call tries again.
KestUserDatabase *system_db = nullptr;
// Callers receive pointers to these two strings, not copies, so such pointers must not be freed
// and go stale at shutdown.
KestString process_username;
KestString process_homedir;

const char default_console_device[] = "/dev/console";
const char default_console_directory[] = "/var/run/console/";
// Kept as pointers so that tests can redirect them. The directory must end in a slash because the
// user name is appended directly: "/var/run/console/" and "ann" give "/var/run/console/ann".
const char *console_device = default_console_device;
const char *console_directory = default_console_directory;

void set_oom(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

void shutdown_system_db(void *) {
  _kest_user_database_unref(system_db);
  // Back to null so that a later lookup builds a new database instead of using the released one.
  system_db = nullptr;
  _kest_string_free(&process_username);
  _kest_string_free(&process_homedir);
}

// Returns a database only if the process's own user can be looked up, otherwise null with
// everything undone. The labels at the end run in reverse order of set-up, so each goto releases
// just what exists at that point.
KestUserDatabase *create_system_db() {
  KestUserDatabase *db = _kest_user_database_new();
  if (db == nullptr)
    return nullptr;

  KestError error = KEST_ERROR_INIT;
  const KestUserInfo *info = _kest_user_database_lookup(db, _kest_getuid(), nullptr, &error);
  if (info == nullptr) {
    if (!kest_error_has_name(&error, KEST_ERROR_NO_MEMORY))
      _kest_warn("Could not get password database information for UID of current process: %s\n", error.message);
    kest_error_free(&error);
    _kest_user_database_unref(db);
    return nullptr;
  }

  if (!_kest_string_init(&process_username))
    goto fail_db;
  if (!_kest_string_init(&process_homedir))
    goto fail_username;
  // Registration comes last. Had it come before a step that failed, shutdown would free strings
  // the labels below had already freed.
  if (!_kest_string_append(&process_username, info->username) ||
      !_kest_string_append(&process_homedir, info->homedir) ||
      !_kest_register_shutdown_func(shutdown_system_db, nullptr))
    goto fail_homedir;
  return db;

fail_homedir:
  _kest_string_free(&process_homedir);
fail_username:
  _kest_string_free(&process_username);
fail_db:
  _kest_user_database_unref(db);
  return nullptr;
}

// Runs `fn(db)` under the lock with the system database; false when there
// is none.
template <typename Fn>
bool with_system_db(Fn fn) {
  // A missing database and a false from fn look the same to the caller. Whatever fn needs from an
  // entry must be copied before the unlock, since another thread may flush the cache afterwards.
  _kest_user_database_lock_system();
  KestUserDatabase *db = _kest_user_database_get_system();
  bool ok = db != nullptr && fn(db);
  _kest_user_database_unlock_system();
  return ok;
}

}  // namespace

void _kest_user_database_lock_system() { _kest_rmutex_lock(_kest_lock_system_users); }

void _kest_user_database_unlock_system() { _kest_rmutex_unlock(_kest_lock_system_users); }

// Call with the system users lock held, and keep it while using the result. Without it two threads
// could both see null and each build a database.
KestUserDatabase *_kest_user_database_get_system() {
  if (system_db == nullptr)
    system_db = create_system_db();
  return system_db;
}

void _kest_user_database_flush_system() {
  _kest_user_database_lock_system();
  // A database that does not exist yet is not created just to be flushed.
  if (system_db != nullptr)
    _kest_user_database_flush(system_db);
  _kest_user_database_unlock_system();
}

void _kest_flush_caches() { _kest_user_database_flush_system(); }

bool _kest_username_from_current_process(const KestString **username) {
  // The callback ignores the database; going through with_system_db ensures that process_username
  // has been filled in.
  return with_system_db([&](KestUserDatabase *) {
    *username = &process_username;
    return true;
  });
}

bool _kest_homedir_from_current_process(const KestString **homedir) {
  return with_system_db([&](KestUserDatabase *) {
    *homedir = &process_homedir;
    return true;
  });
}

bool _kest_homedir_from_username(const KestString *username, KestString *homedir) {
  return with_system_db([&](KestUserDatabase *db) {
    const KestUserInfo *info;
    // Appends to homedir, so text already there stays in front.
    return _kest_user_database_get_username(db, username, &info, nullptr) &&
           _kest_string_append(homedir, info->homedir);
  });
}

bool _kest_homedir_from_uid(kest_uid_t uid, KestString *homedir) {
  return with_system_db([&](KestUserDatabase *db) {
    const KestUserInfo *info;
    return _kest_user_database_get_uid(db, uid, &info, nullptr) && _kest_string_append(homedir, info->homedir);
  });
}

bool _kest_get_user_id(const KestString *username, kest_uid_t *uid) {
  return _kest_get_user_id_and_primary_group(username, uid, nullptr);
}

bool _kest_get_user_id_and_primary_group(const KestString *username, kest_uid_t *uid_p, kest_gid_t *gid_p) {
  return with_system_db([&](KestUserDatabase *db) {
    const KestUserInfo *info;
    if (!_kest_user_database_get_username(db, username, &info, nullptr))
      return false;
    // Either result may be null when the caller wants only the other one, as _kest_get_user_id
    // does for the group.
    if (uid_p != nullptr)
      *uid_p = info->uid;
    if (gid_p != nullptr)
      *gid_p = info->primary_gid;
    return true;
  });
}

bool _kest_get_group_id(const KestString *groupname, kest_gid_t *gid) {
  return with_system_db([&](KestUserDatabase *db) {
    const KestGroupInfo *info;
    if (!_kest_user_database_get_groupname(db, groupname, &info, nullptr))
      return false;
    *gid = info->gid;
    return true;
  });
}

bool _kest_parse_unix_user_from_config(const KestString *username, kest_uid_t *uid_p) {
  return _kest_get_user_id(username, uid_p);
}

bool _kest_parse_unix_group_from_config(const KestString *groupname, kest_gid_t *gid_p) {
  return _kest_get_group_id(groupname, gid_p);
}

bool _kest_credentials_add_from_user(KestCredentials *credentials, const KestString *username) {
  kest_uid_t uid;
  // An unknown name leaves credentials untouched. Only the uid is added, not the user's groups.
  if (!_kest_get_user_id(username, &uid))
    return false;
  return _kest_credentials_add_unix_uid(credentials, uid);
}

bool _kest_groups_from_uid(kest_uid_t uid, kest_gid_t **group_ids, int *n_group_ids) {
  *group_ids = nullptr;
  *n_group_ids = 0;
  // The results were cleared above, so every failure leaves null and 0. A user without groups
  // succeeds with that same pair, so only the return value tells them apart. Otherwise the caller
  // gets its own copy of the array.
  return with_system_db([&](KestUserDatabase *db) {
    const KestUserInfo *info;
    if (!_kest_user_database_get_uid(db, uid, &info, nullptr))
      return false;
    if (info->n_group_ids > 0) {
      kest_gid_t *copy = kest_new(kest_gid_t, info->n_group_ids);
      if (copy == nullptr)
        return false;
      memcpy(copy, info->group_ids, sizeof(kest_gid_t) * static_cast<size_t>(info->n_group_ids));
      *group_ids = copy;
      *n_group_ids = info->n_group_ids;
    }
    return true;
  });
}

bool _kest_unix_groups_from_uid(kest_uid_t uid, kest_gid_t **group_ids, int *n_group_ids) {
  return _kest_groups_from_uid(uid, group_ids, n_group_ids);
}

void _kest_console_set_paths_for_testing(const char *device, const char *directory) {
  console_device = device != nullptr ? device : default_console_device;
  console_directory = directory != nullptr ? directory : default_console_directory;
}

// False means either that no entry exists for the user or that memory ran out; only the second
// sets error.
bool _kest_user_at_console(const char *username, KestError *error) {
  KestString path;
  if (!_kest_string_init(&path)) {
    set_oom(error);
    return false;
  }
  if (!_kest_string_append(&path, console_directory) || !_kest_string_append(&path, username)) {
    _kest_string_free(&path);
    set_oom(error);
    return false;
  }
  // Existence alone decides; the file's contents are not read.
  bool result = _kest_file_exists(_kest_string_get_const_data(&path));
  _kest_string_free(&path);
  return result;
}

bool _kest_is_console_user(kest_uid_t uid, KestError *error) {
  struct stat sb;
  // Owning the console device is enough and avoids the database. A failed stat is not an error and
  // falls through to the directory check.
  if (stat(console_device, &sb) == 0 && static_cast<kest_uid_t>(sb.st_uid) == uid)
    return true;

  // Locked by hand instead of through with_system_db, because a missing database sets an error of
  // its own here. The lock stays held while _kest_user_at_console reads info->username.
  _kest_user_database_lock_system();
  KestUserDatabase *db = _kest_user_database_get_system();
  if (db == nullptr) {
    kest_set_error(error, KEST_ERROR_FAILED, "Could not get system database.");
    _kest_user_database_unlock_system();
    return false;
  }
  KestError lookup_error = KEST_ERROR_INIT;
  const KestUserInfo *info = _kest_user_database_lookup(db, uid, nullptr, &lookup_error);
  bool result = false;
  if (info != nullptr) {
    result = _kest_user_at_console(info->username, error);
  } else if (kest_error_has_name(&lookup_error, KEST_ERROR_NO_MEMORY)) {
    // An unknown user is simply not at the console; lack of memory is
    // an answer we cannot give.
    set_oom(error);
  }
  kest_error_free(&lookup_error);
  _kest_user_database_unlock_system();
  return result;
}

bool _kest_unix_user_is_at_console(kest_uid_t uid, KestError *error) { return _kest_is_console_user(uid, error); }

// Compares with the effective uid, whereas create_system_db looks up the result of _kest_getuid;
// the two can differ in a set-uid process.
bool _kest_unix_user_is_process_owner(kest_uid_t uid) { return uid == _kest_geteuid(); }

bool _kest_windows_user_is_process_owner(const char *) { return false; }

bool _kest_check_dir_is_private_to_user(const KestString *dir, kest_uid_t uid, KestError *error) {
  const char *name = _kest_string_get_const_data(dir);
  struct stat sb;
  // The directory itself, not what a link in its place points to.
  if (lstat(name, &sb) < 0) {
    // Saved at once, since building the message could change errno before its second use.
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to stat \"%s\": %s", name, _kest_strerror(saved));
    return false;
  }
  // Mode 0700 passes when uid owns the directory; 0750 fails because the group may read it.
  if (!S_ISDIR(sb.st_mode) || sb.st_uid != uid || (sb.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    kest_set_error(error, KEST_ERROR_FAILED, "%s directory is not private to the user", name);
    return false;
  }
  return true;
}
