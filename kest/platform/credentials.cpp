// KestCredentials: the identity of a peer (user, process, security label);
// apart from how they are read from a socket.
#include "kest/platform/credentials.h"

#include <string.h>

#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "kest/platform/process.h"
#include "kest/foundation/string-buffer.h"

// Keeps a reference-counted record of who a peer is, in which each part (pid, uid, SID, audit
// data) is either set or holds a marker for absent: the UNSET constants for the numbers, null for
// the two pointers. A new record starts with one reference and all parts absent. The record owns
// its SID and audit data as private copies, made when they are added and freed when replaced or
// cleared. Merging, comparing and printing rely on the markers to skip absent parts, so code that
// changes a part must keep its marker meaningful.
KestCredentials *_kest_credentials_new() {
  KestCredentials *credentials = kest_new(KestCredentials, 1);
  if (credentials == nullptr)
    return nullptr;
  credentials->refcount = 1;
  credentials->unix_uid = KEST_UID_UNSET;
  credentials->pid = KEST_PID_UNSET;
  credentials->windows_sid = nullptr;
  credentials->adt_audit_data = nullptr;
  credentials->adt_audit_data_size = 0;
  return credentials;
}

// The half-filled record is released through unref rather than freed directly, so whatever it
// already owns goes with it.
KestCredentials *_kest_credentials_new_from_current_process() {
  KestCredentials *credentials = _kest_credentials_new();
  if (credentials == nullptr)
    return nullptr;
  if (!_kest_credentials_add_from_current_process(credentials)) {
    _kest_credentials_unref(credentials);
    return nullptr;
  }
  return credentials;
}

void _kest_credentials_ref(KestCredentials *credentials) { credentials->refcount += 1; }

// The caller must own a reference. When the count reaches 0, the clear has to come before the
// free, because the SID and audit buffers are reachable only through the object.
void _kest_credentials_unref(KestCredentials *credentials) {
  credentials->refcount -= 1;
  if (credentials->refcount == 0) {
    _kest_credentials_clear(credentials);
    kest_free(credentials);
  }
}

bool _kest_credentials_add_pid(KestCredentials *credentials, unsigned long pid) {
  credentials->pid = pid;
  return true;
}

bool _kest_credentials_add_unix_uid(KestCredentials *credentials, unsigned long uid) {
  credentials->unix_uid = uid;
  return true;
}

// Copies before freeing the old SID, so a failed allocation leaves the record unchanged and the
// argument may even be the record's own string. A null copy is a failure only when a string was
// given; otherwise it replaces the stored SID and leaves that part absent.
bool _kest_credentials_add_windows_sid(KestCredentials *credentials, const char *windows_sid) {
  char *copy = _kest_strdup(windows_sid);
  if (copy == nullptr && windows_sid != nullptr)
    return false;
  kest_free(credentials->windows_sid);
  credentials->windows_sid = copy;
  return true;
}

// Null data or a size of 0 or less removes the audit data instead of storing an empty block. A
// pointer with size 0, for instance, ends as null and 0, and _kest_credentials_include then
// reports the part as absent.
bool _kest_credentials_add_adt_audit_data(KestCredentials *credentials, const void *audit_data,
                                          int32_t size) {
  void *copy = nullptr;
  if (audit_data != nullptr && size > 0) {
    copy = _kest_memdup(audit_data, static_cast<size_t>(size));
    if (copy == nullptr)
      return false;
  } else {
    // Keeps pointer and size in step: the size is above 0 exactly when the pointer is not null.
    size = 0;
  }
  kest_free(credentials->adt_audit_data);
  credentials->adt_audit_data = copy;
  credentials->adt_audit_data_size = size;
  return true;
}

bool _kest_credentials_include(const KestCredentials *credentials, KestCredentialType type) {
  switch (type) {
    case KEST_CREDENTIAL_UNIX_PROCESS_ID:
      return credentials->pid != KEST_PID_UNSET;
    case KEST_CREDENTIAL_UNIX_USER_ID:
      return credentials->unix_uid != KEST_UID_UNSET;
    case KEST_CREDENTIAL_WINDOWS_SID:
      return credentials->windows_sid != nullptr;
    case KEST_CREDENTIAL_ADT_AUDIT_DATA_ID:
      return credentials->adt_audit_data != nullptr;
  }
  // Reached only by a value outside the four cases, which counts as not included.
  return false;
}

unsigned long _kest_credentials_get_pid(const KestCredentials *credentials) {
  return credentials->pid;
}

unsigned long _kest_credentials_get_unix_uid(const KestCredentials *credentials) {
  return credentials->unix_uid;
}

const char *_kest_credentials_get_windows_sid(const KestCredentials *credentials) {
  return credentials->windows_sid;
}

const void *_kest_credentials_get_adt_audit_data(const KestCredentials *credentials) {
  return credentials->adt_audit_data;
}

int32_t _kest_credentials_get_adt_audit_data_size(const KestCredentials *credentials) {
  return credentials->adt_audit_data_size;
}

// Each part set in possible_subset must be set to an equal value in credentials; absent parts
// demand nothing, so an empty record is a subset of any other. With uid 1000 and pid 42 against
// uid 1000 alone, the first is a superset of the second, but not the reverse, since pid 42 differs
// from the unset marker.
bool _kest_credentials_are_superset(const KestCredentials *credentials,
                                    const KestCredentials *possible_subset) {
  if (possible_subset->pid != KEST_PID_UNSET && possible_subset->pid != credentials->pid)
    return false;
  if (possible_subset->unix_uid != KEST_UID_UNSET &&
      possible_subset->unix_uid != credentials->unix_uid)
    return false;
  if (possible_subset->windows_sid != nullptr &&
      (credentials->windows_sid == nullptr ||
       strcmp(possible_subset->windows_sid, credentials->windows_sid) != 0))
    return false;
  // The sizes are compared before the bytes, so memcmp cannot read past the end of the shorter
  // block.
  if (possible_subset->adt_audit_data != nullptr &&
      (credentials->adt_audit_data == nullptr ||
       credentials->adt_audit_data_size != possible_subset->adt_audit_data_size ||
       memcmp(credentials->adt_audit_data, possible_subset->adt_audit_data,
              static_cast<size_t>(credentials->adt_audit_data_size)) != 0))
    return false;
  return true;
}

bool _kest_credentials_are_empty(const KestCredentials *credentials) {
  return credentials->pid == KEST_PID_UNSET && credentials->unix_uid == KEST_UID_UNSET &&
         credentials->windows_sid == nullptr && credentials->adt_audit_data == nullptr;
}

// Looks only at the parts that name a user. A record holding just a pid is anonymous, yet not
// empty.
bool _kest_credentials_are_anonymous(const KestCredentials *credentials) {
  return credentials->unix_uid == KEST_UID_UNSET && credentials->windows_sid == nullptr;
}

// Copies one part. When other_credentials lacks it, the target keeps its own value and the result
// is still true, so success does not prove that the part is now present.
bool _kest_credentials_add_credential(KestCredentials *credentials, KestCredentialType which,
                                      const KestCredentials *other_credentials) {
  switch (which) {
    case KEST_CREDENTIAL_UNIX_PROCESS_ID:
      if (other_credentials->pid != KEST_PID_UNSET)
        return _kest_credentials_add_pid(credentials, other_credentials->pid);
      return true;
    case KEST_CREDENTIAL_UNIX_USER_ID:
      if (other_credentials->unix_uid != KEST_UID_UNSET)
        return _kest_credentials_add_unix_uid(credentials, other_credentials->unix_uid);
      return true;
    case KEST_CREDENTIAL_ADT_AUDIT_DATA_ID:
      if (other_credentials->adt_audit_data != nullptr)
        return _kest_credentials_add_adt_audit_data(credentials, other_credentials->adt_audit_data,
                                                    other_credentials->adt_audit_data_size);
      return true;
    case KEST_CREDENTIAL_WINDOWS_SID:
      if (other_credentials->windows_sid != nullptr)
        return _kest_credentials_add_windows_sid(credentials, other_credentials->windows_sid);
      return true;
  }
  return true;
}

// Parts set in other_credentials overwrite those here, and absent ones leave them alone: uid 1000
// with pid 42, merged with uid 0 alone, gives uid 0 with pid 42.
bool _kest_credentials_add_credentials(KestCredentials *credentials,
                                       const KestCredentials *other_credentials) {
  // The owned parts are copied first, so that running out of memory
  // leaves credentials exactly as they were.
  void *audit_copy = nullptr;
  if (other_credentials->adt_audit_data != nullptr) {
    audit_copy = _kest_memdup(other_credentials->adt_audit_data,
                              static_cast<size_t>(other_credentials->adt_audit_data_size));
    if (audit_copy == nullptr)
      return false;
  }
  char *sid_copy = nullptr;
  if (other_credentials->windows_sid != nullptr) {
    sid_copy = _kest_strdup(other_credentials->windows_sid);
    if (sid_copy == nullptr) {
      // The record does not own the audit copy yet, so nothing else would free it.
      kest_free(audit_copy);
      return false;
    }
  }

  if (other_credentials->pid != KEST_PID_UNSET)
    credentials->pid = other_credentials->pid;
  if (other_credentials->unix_uid != KEST_UID_UNSET)
    credentials->unix_uid = other_credentials->unix_uid;
  // From here on nothing can fail. A copy exists only if the other side had that part, and its
  // ownership passes to the record.
  if (audit_copy != nullptr) {
    kest_free(credentials->adt_audit_data);
    credentials->adt_audit_data = audit_copy;
    credentials->adt_audit_data_size = other_credentials->adt_audit_data_size;
  }
  if (sid_copy != nullptr) {
    kest_free(credentials->windows_sid);
    credentials->windows_sid = sid_copy;
  }
  return true;
}

// Resetting the pointers after freeing them lets the record be filled again, and keeps a later
// clear or final unref from freeing them twice. The reference count is untouched.
void _kest_credentials_clear(KestCredentials *credentials) {
  credentials->pid = KEST_PID_UNSET;
  credentials->unix_uid = KEST_UID_UNSET;
  kest_free(credentials->windows_sid);
  credentials->windows_sid = nullptr;
  kest_free(credentials->adt_audit_data);
  credentials->adt_audit_data = nullptr;
  credentials->adt_audit_data_size = 0;
}

// Merging into an empty record yields an independent duplicate with its own buffers and a single
// reference, whatever the count of the source.
KestCredentials *_kest_credentials_copy(const KestCredentials *credentials) {
  KestCredentials *copy = _kest_credentials_new();
  if (copy == nullptr)
    return nullptr;
  if (!_kest_credentials_add_credentials(copy, credentials)) {
    _kest_credentials_unref(copy);
    return nullptr;
  }
  return copy;
}

// Compares uid and SID, and both must agree; pid and audit data play no part, so two processes of
// one user match.
bool _kest_credentials_same_user(const KestCredentials *credentials,
                                 const KestCredentials *other_credentials) {
  if (credentials->unix_uid != other_credentials->unix_uid)
    return false;
  // With at least one SID null, the pointers are equal only if both are, which also keeps null
  // away from strcmp.
  if (credentials->windows_sid == nullptr || other_credentials->windows_sid == nullptr)
    return credentials->windows_sid == other_credentials->windows_sid;
  return strcmp(credentials->windows_sid, other_credentials->windows_sid) == 0;
}

// Appends the set parts separated by single spaces, such as "uid=1000 pid=42". Audit data is not
// printed, and a record without the other three parts appends nothing and succeeds.
bool _kest_credentials_to_string_append(const KestCredentials *credentials, KestString *string) {
  int32_t old_len = _kest_string_get_length(string);
  bool join = false;
  if (credentials->unix_uid != KEST_UID_UNSET) {
    if (!_kest_string_append_printf(string, "uid=%lu", credentials->unix_uid))
      goto oom;
    // Tells the next part to put a space before itself; a pid without a uid therefore prints as
    // "pid=42" with no leading space.
    join = true;
  }
  if (credentials->pid != KEST_PID_UNSET) {
    if (!_kest_string_append_printf(string, "%spid=%lu", join ? " " : "", credentials->pid))
      goto oom;
    join = true;
  }
  if (credentials->windows_sid != nullptr) {
    if (!_kest_string_append_printf(string, "%ssid=%s", join ? " " : "", credentials->windows_sid))
      goto oom;
  }
  return true;

oom:
  // Cuts off the parts already appended, so the caller gets its string back with the earlier text
  // only.
  _kest_string_set_length(string, old_len);
  return false;
}

// Overwrites pid and uid and leaves any SID or audit data in place.
bool _kest_credentials_add_from_current_process(KestCredentials *credentials) {
  // The effective user id is what the peer-credentials query reports for
  // the other side, so this process is described the same way.
  return _kest_credentials_add_pid(credentials, _kest_getpid()) &&
         _kest_credentials_add_unix_uid(credentials, _kest_geteuid());
}
