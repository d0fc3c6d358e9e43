// The cache of user and group records, keyed by name and id; apart from
// the lookups so that one lock and one lifetime govern the cache.
#include "kest/platform/user-database.h"

#include <stdint.h>

#include "kest/foundation/diagnostics.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-memory.h"
#include "kest/foundation/string-buffer.h"

namespace {

void set_oom(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

void free_user(void *p) { _kest_user_info_free_allocated(static_cast<KestUserInfo *>(p)); }
void free_group(void *p) { _kest_group_info_free_allocated(static_cast<KestGroupInfo *>(p)); }

// With no id given, a name that is a number is the id itself.
unsigned long effective_id(unsigned long id, const KestString *name) {
  unsigned long n;
  if (id == KEST_UID_UNSET && name != nullptr && _kest_is_a_number(name, &n))
    return n;
  return id;
}

// Drops the record cached for `uid`, and its name entry first (the name
// table does not own its values) unless that name now stands for another
// record.
void forget_user(KestUserDatabase *db, kest_uid_t uid) {
  KestUserInfo *old = static_cast<KestUserInfo *>(_kest_hash_table_lookup_uintptr(db->users, uid));
  if (old == nullptr)
    return;
  if (_kest_hash_table_lookup_string(db->users_by_name, old->username) == old)
    _kest_hash_table_remove_string(db->users_by_name, old->username);
  _kest_hash_table_remove_uintptr(db->users, uid);
}

void forget_group(KestUserDatabase *db, kest_gid_t gid) {
  KestGroupInfo *old = static_cast<KestGroupInfo *>(_kest_hash_table_lookup_uintptr(db->groups, gid));
  if (old == nullptr)
    return;
  if (_kest_hash_table_lookup_string(db->groups_by_name, old->groupname) == old)
    _kest_hash_table_remove_string(db->groups_by_name, old->groupname);
  _kest_hash_table_remove_uintptr(db->groups, gid);
}

// Caches a freshly filled record under its id and its name.  Another
// record for the same id (two names can share one id) is replaced.  On
// failure `info` is freed and nothing new is cached.
bool cache_user(KestUserDatabase *db, KestUserInfo *info, KestError *error) {
  forget_user(db, info->uid);
  if (!_kest_hash_table_insert_uintptr(db->users, info->uid, info)) {
    _kest_user_info_free_allocated(info);
    set_oom(error);
    return false;
  }
  if (!_kest_hash_table_insert_string(db->users_by_name, info->username, info)) {
    _kest_hash_table_remove_uintptr(db->users, info->uid);
    set_oom(error);
    return false;
  }
  return true;
}

bool cache_group(KestUserDatabase *db, KestGroupInfo *info, KestError *error) {
  forget_group(db, info->gid);
  if (!_kest_hash_table_insert_uintptr(db->groups, info->gid, info)) {
    _kest_group_info_free_allocated(info);
    set_oom(error);
    return false;
  }
  if (!_kest_hash_table_insert_string(db->groups_by_name, info->groupname, info)) {
    _kest_hash_table_remove_uintptr(db->groups, info->gid);
    set_oom(error);
    return false;
  }
  return true;
}

}  // namespace

KestUserDatabase *_kest_user_database_new() {
  KestUserDatabase *db = kest_new0(KestUserDatabase, 1);
  if (db == nullptr)
    return nullptr;
  db->refcount = 1;
  db->users = _kest_hash_table_new(KEST_HASH_UINTPTR, nullptr, free_user);
  db->groups = _kest_hash_table_new(KEST_HASH_UINTPTR, nullptr, free_group);
  db->users_by_name = _kest_hash_table_new(KEST_HASH_STRING, nullptr, nullptr);
  db->groups_by_name = _kest_hash_table_new(KEST_HASH_STRING, nullptr, nullptr);
  if (db->users == nullptr || db->groups == nullptr || db->users_by_name == nullptr ||
      db->groups_by_name == nullptr) {
    _kest_user_database_unref(db);
    return nullptr;
  }
  return db;
}

KestUserDatabase *_kest_user_database_ref(KestUserDatabase *db) {
  db->refcount += 1;
  return db;
}

void _kest_user_database_unref(KestUserDatabase *db) {
  db->refcount -= 1;
  if (db->refcount > 0)
    return;
  // The name tables point into the records: drop them first.
  if (db->users_by_name != nullptr)
    _kest_hash_table_unref(db->users_by_name);
  if (db->groups_by_name != nullptr)
    _kest_hash_table_unref(db->groups_by_name);
  if (db->users != nullptr)
    _kest_hash_table_unref(db->users);
  if (db->groups != nullptr)
    _kest_hash_table_unref(db->groups);
  kest_free(db);
}

void _kest_user_database_flush(KestUserDatabase *db) {
  _kest_hash_table_remove_all(db->users_by_name);
  _kest_hash_table_remove_all(db->groups_by_name);
  _kest_hash_table_remove_all(db->users);
  _kest_hash_table_remove_all(db->groups);
}

const KestUserInfo *_kest_user_database_lookup(KestUserDatabase *db, kest_uid_t uid, const KestString *username,
                                               KestError *error) {
  uid = effective_id(uid, username);

  KestUserInfo *info;
  if (uid != KEST_UID_UNSET)
    info = static_cast<KestUserInfo *>(_kest_hash_table_lookup_uintptr(db->users, uid));
  else
    info = static_cast<KestUserInfo *>(
        _kest_hash_table_lookup_string(db->users_by_name, _kest_string_get_const_data(username)));
  if (info != nullptr)
    return info;

  info = kest_new0(KestUserInfo, 1);
  if (info == nullptr) {
    set_oom(error);
    return nullptr;
  }
  bool filled = uid != KEST_UID_UNSET ? _kest_user_info_fill_uid(info, uid, error)
                                      : _kest_user_info_fill(info, username, error);
  if (!filled) {
    kest_free(info);
    return nullptr;
  }
  if (!cache_user(db, info, error))
    return nullptr;
  return info;
}

const KestGroupInfo *_kest_user_database_lookup_group(KestUserDatabase *db, kest_gid_t gid,
                                                      const KestString *groupname, KestError *error) {
  gid = effective_id(gid, groupname);

  KestGroupInfo *info;
  if (gid != KEST_GID_UNSET)
    info = static_cast<KestGroupInfo *>(_kest_hash_table_lookup_uintptr(db->groups, gid));
  else
    info = static_cast<KestGroupInfo *>(
        _kest_hash_table_lookup_string(db->groups_by_name, _kest_string_get_const_data(groupname)));
  if (info != nullptr)
    return info;

  info = kest_new0(KestGroupInfo, 1);
  if (info == nullptr) {
    set_oom(error);
    return nullptr;
  }
  bool filled = gid != KEST_GID_UNSET ? _kest_group_info_fill_gid(info, gid, error)
                                      : _kest_group_info_fill(info, groupname, error);
  if (!filled) {
    kest_free(info);
    return nullptr;
  }
  if (!cache_group(db, info, error))
    return nullptr;
  return info;
}

bool _kest_user_database_get_uid(KestUserDatabase *db, kest_uid_t uid, const KestUserInfo **info,
                                 KestError *error) {
  *info = _kest_user_database_lookup(db, uid, nullptr, error);
  return *info != nullptr;
}

bool _kest_user_database_get_username(KestUserDatabase *db, const KestString *username, const KestUserInfo **info,
                                      KestError *error) {
  *info = _kest_user_database_lookup(db, KEST_UID_UNSET, username, error);
  return *info != nullptr;
}

bool _kest_user_database_get_gid(KestUserDatabase *db, kest_gid_t gid, const KestGroupInfo **info,
                                 KestError *error) {
  *info = _kest_user_database_lookup_group(db, gid, nullptr, error);
  return *info != nullptr;
}

bool _kest_user_database_get_groupname(KestUserDatabase *db, const KestString *groupname,
                                       const KestGroupInfo **info, KestError *error) {
  *info = _kest_user_database_lookup_group(db, KEST_GID_UNSET, groupname, error);
  return *info != nullptr;
}
