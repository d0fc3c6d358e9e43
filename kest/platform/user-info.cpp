// The reentrant lookups want a caller-supplied buffer; it starts at the
// size the system recommends and doubles while the system says it is too
// small, up to 1 MiB.
#include "kest/platform/user-info.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "kest/foundation/diagnostics.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-errors.h"

namespace {

// The largest buffer that is still doubled once more.
constexpr size_t MAX_BUFFER_BEFORE_DOUBLING = 524287;

size_t initial_buffer_size(int which) {
  long size = sysconf(which);
  return size > 0 ? static_cast<size_t>(size) : 1024;
}

void set_oom(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

// Runs `lookup(buffer, size, &result)` with a growing buffer.  Returns the
// lookup's error code (0 when it ran, with *result null when nothing was
// found), or -1 when no buffer could be allocated; the buffer is handed
// back through *buffer_out for the caller to free.
template <typename Entry, typename Lookup>
int run_lookup(int size_name, Lookup lookup, Entry *entry, Entry **result, char **buffer_out) {
  size_t size = initial_buffer_size(size_name);
  char *buffer = nullptr;
  int r;
  while (true) {
    char *bigger = static_cast<char *>(kest_realloc(buffer, size));
    if (bigger == nullptr) {
      kest_free(buffer);
      *buffer_out = nullptr;
      return -1;
    }
    buffer = bigger;
    *result = nullptr;
    r = lookup(entry, buffer, size, result);
    if (r == ERANGE && size <= MAX_BUFFER_BEFORE_DOUBLING) {
      size *= 2;
      continue;
    }
    break;
  }
  *buffer_out = buffer;
  return r;
}

bool fill_user_from_passwd(KestUserInfo *info, const struct passwd *pw, KestError *error) {
  info->uid = pw->pw_uid;
  info->primary_gid = pw->pw_gid;
  info->username = _kest_strdup(pw->pw_name);
  info->homedir = _kest_strdup(pw->pw_dir);
  info->group_ids = kest_new(kest_gid_t, 1);
  if (info->username == nullptr || info->homedir == nullptr || info->group_ids == nullptr) {
    _kest_user_info_free(info);
    set_oom(error);
    return false;
  }
  info->group_ids[0] = info->primary_gid;
  info->n_group_ids = 1;
  return true;
}

// `username` is null for a lookup by uid.
bool fill_user(KestUserInfo *info, kest_uid_t uid, const char *username, KestError *error) {
  *info = KestUserInfo{KEST_UID_UNSET, KEST_GID_UNSET, nullptr, 0, nullptr, nullptr};
  struct passwd pw;
  struct passwd *result;
  char *buffer;
  int r = run_lookup(
      _SC_GETPW_R_SIZE_MAX,
      [&](struct passwd *entry, char *buf, size_t size, struct passwd **res) {
        return username != nullptr ? getpwnam_r(username, entry, buf, size, res)
                                   : getpwuid_r(static_cast<uid_t>(uid), entry, buf, size, res);
      },
      &pw, &result, &buffer);
  if (r < 0) {
    set_oom(error);
    return false;
  }
  if (r != 0 || result == nullptr) {
    kest_free(buffer);
    kest_set_error(error, _kest_error_from_errno(r), "User \"%s\" unknown or no memory to allocate password entry\n",
                   username != nullptr ? username : "???");
    return false;
  }
  bool ok = fill_user_from_passwd(info, result, error);
  kest_free(buffer);
  return ok;
}

bool fill_group(KestGroupInfo *info, kest_gid_t gid, const char *groupname, KestError *error) {
  *info = KestGroupInfo{KEST_GID_UNSET, nullptr};
  struct group gr;
  struct group *result;
  char *buffer;
  int r = run_lookup(
      _SC_GETGR_R_SIZE_MAX,
      [&](struct group *entry, char *buf, size_t size, struct group **res) {
        return groupname != nullptr ? getgrnam_r(groupname, entry, buf, size, res)
                                    : getgrgid_r(static_cast<gid_t>(gid), entry, buf, size, res);
      },
      &gr, &result, &buffer);
  if (r < 0) {
    set_oom(error);
    return false;
  }
  if (r != 0 || result == nullptr) {
    kest_free(buffer);
    kest_set_error(error, _kest_error_from_errno(r), "Group %s unknown or failed to look it up\n",
                   groupname != nullptr ? groupname : "???");
    return false;
  }
  info->gid = result->gr_gid;
  info->groupname = _kest_strdup(result->gr_name);
  kest_free(buffer);
  if (info->groupname == nullptr) {
    set_oom(error);
    return false;
  }
  return true;
}

}  // namespace

bool _kest_user_info_fill(KestUserInfo *info, const KestString *username, KestError *error) {
  return fill_user(info, KEST_UID_UNSET, _kest_string_get_const_data(username), error);
}

bool _kest_user_info_fill_uid(KestUserInfo *info, kest_uid_t uid, KestError *error) {
  return fill_user(info, uid, nullptr, error);
}

bool _kest_group_info_fill(KestGroupInfo *info, const KestString *groupname, KestError *error) {
  return fill_group(info, KEST_GID_UNSET, _kest_string_get_const_data(groupname), error);
}

bool _kest_group_info_fill_gid(KestGroupInfo *info, kest_gid_t gid, KestError *error) {
  return fill_group(info, gid, nullptr, error);
}

void _kest_user_info_free(KestUserInfo *info) {
  kest_free(info->group_ids);
  kest_free(info->username);
  kest_free(info->homedir);
  info->group_ids = nullptr;
  info->n_group_ids = 0;
  info->username = nullptr;
  info->homedir = nullptr;
}

void _kest_user_info_free_allocated(KestUserInfo *info) {
  if (info == nullptr)
    return;
  _kest_user_info_free(info);
  kest_free(info);
}

void _kest_group_info_free(KestGroupInfo *info) {
  kest_free(info->groupname);
  info->groupname = nullptr;
}

void _kest_group_info_free_allocated(KestGroupInfo *info) {
  if (info == nullptr)
    return;
  _kest_group_info_free(info);
  kest_free(info);
}

bool _kest_is_a_number(const KestString *str, unsigned long *value) {
  int end;
  unsigned long v;
  if (!_kest_string_parse_uint(str, 0, &v, &end) || end != _kest_string_get_length(str))
    return false;
  if (value != nullptr)
    *value = v;
  return true;
}
