// The process-wide user database and the lookups built on it.  Every
// function here takes the system-users lock itself; callers that work on
// the database directly hold it between _kest_user_database_lock_system
// and _kest_user_database_unlock_system (it is recursive).
#ifndef KEST_SYSTEM_USERS_H
#define KEST_SYSTEM_USERS_H

#include "kest/kest-errors.h"
#include "kest/platform/system-ids.h"

struct KestCredentials;
struct KestString;
struct KestUserDatabase;

void _kest_user_database_lock_system();
void _kest_user_database_unlock_system();
// The system database, created on first use; null when it cannot be
// created.  REQUIRES: the system-users lock held.
KestUserDatabase *_kest_user_database_get_system();
// Empties the system database's caches (the current process's user name
// and home directory stay).
void _kest_user_database_flush_system();
// Forgets every cache of system information.
void _kest_flush_caches();

// The current process's user name and home directory, cached with the
// system database.  The strings are not to be freed or changed.
bool _kest_username_from_current_process(const KestString **username);
bool _kest_homedir_from_current_process(const KestString **homedir);

// Append the home directory of a user to `homedir`.
bool _kest_homedir_from_username(const KestString *username, KestString *homedir);
bool _kest_homedir_from_uid(kest_uid_t uid, KestString *homedir);

// A user name made only of digits is taken as a uid.  Either out-pointer
// may be null.
bool _kest_get_user_id(const KestString *username, kest_uid_t *uid);
bool _kest_get_user_id_and_primary_group(const KestString *username, kest_uid_t *uid_p, kest_gid_t *gid_p);
bool _kest_get_group_id(const KestString *groupname, kest_gid_t *gid);
// The user and group attributes of policy rules.
bool _kest_parse_unix_user_from_config(const KestString *username, kest_uid_t *uid_p);
bool _kest_parse_unix_group_from_config(const KestString *groupname, kest_gid_t *gid_p);

// Adds the uid of `username` (a name, or a uid written as a number) to
// `credentials`; false when the user is unknown or memory runs out.
bool _kest_credentials_add_from_user(KestCredentials *credentials, const KestString *username);

// A newly allocated copy of the user's group ids (free with kest_free);
// *n_group_ids 0 and *group_ids null when the user has none.
bool _kest_groups_from_uid(kest_uid_t uid, kest_gid_t **group_ids, int *n_group_ids);
bool _kest_unix_groups_from_uid(kest_uid_t uid, kest_gid_t **group_ids, int *n_group_ids);

// Whether the user owns the console device or has a file of its name in
// the console directory.  False without `error` set means "not at the
// console".
bool _kest_is_console_user(kest_uid_t uid, KestError *error);
bool _kest_unix_user_is_at_console(kest_uid_t uid, KestError *error);
bool _kest_user_at_console(const char *username, KestError *error);
// For tests: the console device and the directory of console users
// (null restores the system's).
void _kest_console_set_paths_for_testing(const char *device, const char *directory);

bool _kest_unix_user_is_process_owner(kest_uid_t uid);
bool _kest_windows_user_is_process_owner(const char *windows_sid);

// Refuses a directory that is not private to user `uid`: one that is a
// symbolic link or no directory at all, that another user owns, or that
// its group or others may read or write.
bool _kest_check_dir_is_private_to_user(const KestString *dir, kest_uid_t uid, KestError *error);

#endif
