// User and group records filled from the password and group databases.
#ifndef KEST_USER_INFO_H
#define KEST_USER_INFO_H

#include "kest/kest-errors.h"
#include "kest/platform/system-ids.h"

struct KestString;

struct KestUserInfo {
  kest_uid_t uid;
  kest_gid_t primary_gid;
  // Only the primary group: supplementary memberships are not looked up.
  kest_gid_t *group_ids;
  int n_group_ids;
  char *username;
  char *homedir;
};

struct KestGroupInfo {
  kest_gid_t gid;
  char *groupname;
};

// Fill `info` (whose previous contents are ignored) from the system.  On
// failure `info` holds nothing that needs freeing.
bool _kest_user_info_fill(KestUserInfo *info, const KestString *username, KestError *error);
bool _kest_user_info_fill_uid(KestUserInfo *info, kest_uid_t uid, KestError *error);
bool _kest_group_info_fill(KestGroupInfo *info, const KestString *groupname, KestError *error);
bool _kest_group_info_fill_gid(KestGroupInfo *info, kest_gid_t gid, KestError *error);

// Release what a record owns; the _allocated forms also free the record.
void _kest_user_info_free(KestUserInfo *info);
void _kest_user_info_free_allocated(KestUserInfo *info);
void _kest_group_info_free(KestGroupInfo *info);
void _kest_group_info_free_allocated(KestGroupInfo *info);

// Whether the whole of `str` parses as an unsigned number (stored in
// *value).
bool _kest_is_a_number(const KestString *str, unsigned long *value);

#endif
