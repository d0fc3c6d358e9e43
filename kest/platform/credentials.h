// What is known about the process at the other end of a connection: its
// process id, its user id, a textual security identifier and audit session
// data.  Each field may be unset.
#ifndef KEST_CREDENTIALS_H
#define KEST_CREDENTIALS_H

#include <cstdint>

#include "kest/platform/system-ids.h"

struct KestString;

enum KestCredentialType {
  KEST_CREDENTIAL_UNIX_PROCESS_ID = 0,
  KEST_CREDENTIAL_UNIX_USER_ID = 1,
  KEST_CREDENTIAL_ADT_AUDIT_DATA_ID = 2,
  KEST_CREDENTIAL_WINDOWS_SID = 3,
};

// Reference counted; created with a count of 1.
// An unset pid or user id holds KEST_PID_UNSET or KEST_UID_UNSET.
struct KestCredentials {
  int32_t refcount;
  unsigned long unix_uid;
  unsigned long pid;
  char *windows_sid;
  void *adt_audit_data;
  int32_t adt_audit_data_size;
};

KestCredentials *_kest_credentials_new();
KestCredentials *_kest_credentials_new_from_current_process();
void _kest_credentials_ref(KestCredentials *credentials);
void _kest_credentials_unref(KestCredentials *credentials);

bool _kest_credentials_add_pid(KestCredentials *credentials, unsigned long pid);
bool _kest_credentials_add_unix_uid(KestCredentials *credentials, unsigned long uid);
// These two store a copy, replacing any earlier value; false only when
// memory runs out, with the credentials unchanged.
bool _kest_credentials_add_windows_sid(KestCredentials *credentials, const char *windows_sid);
bool _kest_credentials_add_adt_audit_data(KestCredentials *credentials, const void *audit_data,
                                          int32_t size);

bool _kest_credentials_include(const KestCredentials *credentials, KestCredentialType type);
unsigned long _kest_credentials_get_pid(const KestCredentials *credentials);
unsigned long _kest_credentials_get_unix_uid(const KestCredentials *credentials);
const char *_kest_credentials_get_windows_sid(const KestCredentials *credentials);
const void *_kest_credentials_get_adt_audit_data(const KestCredentials *credentials);
int32_t _kest_credentials_get_adt_audit_data_size(const KestCredentials *credentials);

// Every field set in possible_subset is set in credentials to the same value.
bool _kest_credentials_are_superset(const KestCredentials *credentials,
                                    const KestCredentials *possible_subset);
bool _kest_credentials_are_empty(const KestCredentials *credentials);
// Neither a user id nor a security identifier is known.
bool _kest_credentials_are_anonymous(const KestCredentials *credentials);

// Copies one field (if set in other_credentials), or all four.  False only
// when memory runs out.
bool _kest_credentials_add_credential(KestCredentials *credentials, KestCredentialType which,
                                      const KestCredentials *other_credentials);
bool _kest_credentials_add_credentials(KestCredentials *credentials,
                                       const KestCredentials *other_credentials);

void _kest_credentials_clear(KestCredentials *credentials);
KestCredentials *_kest_credentials_copy(const KestCredentials *credentials);
bool _kest_credentials_same_user(const KestCredentials *credentials,
                                 const KestCredentials *other_credentials);

// Appends "uid=N pid=N sid=S" for the fields that are set; false when
// memory runs out, with the string unchanged.
bool _kest_credentials_to_string_append(const KestCredentials *credentials, KestString *string);

// Adds this process's id and effective user id.
bool _kest_credentials_add_from_current_process(KestCredentials *credentials);

#endif
