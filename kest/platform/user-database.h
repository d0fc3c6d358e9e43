// KestUserDatabase: a cache in front of the password and group databases.
// Only successful lookups are cached; records stay valid until the next
// flush or the last unref.
#ifndef KEST_USER_DATABASE_H
#define KEST_USER_DATABASE_H

#include "kest/kest-errors.h"
#include "kest/platform/system-ids.h"
#include "kest/platform/user-info.h"

struct KestHashTable;
struct KestString;

struct KestUserDatabase {
  int refcount;
  KestHashTable *users;           // uid -> KestUserInfo, owning
  KestHashTable *groups;          // gid -> KestGroupInfo, owning
  KestHashTable *users_by_name;   // name -> the same KestUserInfo
  KestHashTable *groups_by_name;  // name -> the same KestGroupInfo
};

KestUserDatabase *_kest_user_database_new();
KestUserDatabase *_kest_user_database_ref(KestUserDatabase *db);
void _kest_user_database_unref(KestUserDatabase *db);
// Forgets every cached record.
void _kest_user_database_flush(KestUserDatabase *db);

// The user with `uid`, or (with uid KEST_UID_UNSET) named `username`; a
// name made only of a number stands for that uid.  Null with `error` set
// when the user is unknown or memory runs out.
const KestUserInfo *_kest_user_database_lookup(KestUserDatabase *db, kest_uid_t uid, const KestString *username,
                                               KestError *error);
const KestGroupInfo *_kest_user_database_lookup_group(KestUserDatabase *db, kest_gid_t gid,
                                                      const KestString *groupname, KestError *error);

bool _kest_user_database_get_uid(KestUserDatabase *db, kest_uid_t uid, const KestUserInfo **info,
                                 KestError *error);
bool _kest_user_database_get_username(KestUserDatabase *db, const KestString *username, const KestUserInfo **info,
                                      KestError *error);
bool _kest_user_database_get_gid(KestUserDatabase *db, kest_gid_t gid, const KestGroupInfo **info,
                                 KestError *error);
bool _kest_user_database_get_groupname(KestUserDatabase *db, const KestString *groupname,
                                       const KestGroupInfo **info, KestError *error);

#endif
