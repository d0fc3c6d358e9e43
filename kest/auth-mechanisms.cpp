// The authentication mechanisms: EXTERNAL (the socket credentials),
// KEST_COOKIE_SHA1 (a secret shared through the user's home directory) and
// ANONYMOUS.  Each server function either changes nothing and answers
// false (memory ran out), or finishes its step: it queues the answer and
// then commits the new state, so that a retried line gives the same
// result.
#include <string.h>

#include "kest/auth.h"
#include "kest/build-paths.h"
#include "kest/credentials.h"
#include "kest/kest-errors.h"
#include "kest/process.h"
#include "kest/string-buffer.h"
#include "kest/system-users.h"
#include "kest/user-database.h"
#include "kest/user-info.h"

namespace {

// Replaces *slot by `credentials`, taking over the reference.
void replace_credentials(KestCredentials **slot, KestCredentials *credentials) {
  _kest_credentials_unref(*slot);
  *slot = credentials;
}

// Stores `data` as the identity text the client claims, unless it is
// empty.  *stored tells whether anything was stored (to be undone when a
// later step runs out of memory).
bool store_identity(KestAuth *auth, const KestString *data, bool *stored) {
  *stored = false;
  if (_kest_string_get_length(data) == 0)
    return true;
  if (!_kest_string_copy(data, 0, &auth->identity, 0))
    return false;
  *stored = true;
  return true;
}

void undo_identity(KestAuth *auth, bool stored) {
  if (stored)
    _kest_string_set_length(&auth->identity, 0);
}

// Rejects; on a memory shortage the identity stored in this step is taken
// back so that the retry starts from the same state.
bool reject(KestAuth *auth, bool stored_identity) {
  if (_kest_auth_server_reject(auth))
    return true;
  undo_identity(auth, stored_identity);
  return false;
}

// Accepts with `desired` and `authorized` (both taken over), or, when the
// OK line cannot be queued, releases them and undoes the stored identity.
bool accept(KestAuth *auth, KestCredentials *desired, KestCredentials *authorized, bool stored_identity) {
  if (!_kest_auth_server_accept(auth)) {
    if (desired != nullptr)
      _kest_credentials_unref(desired);
    _kest_credentials_unref(authorized);
    undo_identity(auth, stored_identity);
    return false;
  }
  if (desired != nullptr)
    replace_credentials(&auth->desired_identity, desired);
  else
    _kest_credentials_clear(auth->desired_identity);
  replace_credentials(&auth->authorized_identity, authorized);
  return true;
}

// A copy of `base` with the listed fields of the peer credentials added.
KestCredentials *authorized_from(KestAuth *auth, const KestCredentials *base, bool with_audit_data) {
  KestCredentials *authorized = base != nullptr ? _kest_credentials_copy(base) : _kest_credentials_new();
  if (authorized == nullptr)
    return nullptr;
  if (!_kest_credentials_add_credential(authorized, KEST_CREDENTIAL_UNIX_PROCESS_ID, auth->credentials) ||
      (with_audit_data &&
       !_kest_credentials_add_credential(authorized, KEST_CREDENTIAL_ADT_AUDIT_DATA_ID, auth->credentials))) {
    _kest_credentials_unref(authorized);
    return nullptr;
  }
  return authorized;
}

bool append_euid(KestString *response) { return _kest_string_append_uint(response, _kest_geteuid()); }

// EXTERNAL.

bool handle_server_data_external_mech(KestAuth *auth, const KestString *data) {
  if (!_kest_credentials_include(auth->credentials, KEST_CREDENTIAL_UNIX_USER_ID))
    return _kest_auth_server_reject(auth);

  if (_kest_string_get_length(data) > 0 && _kest_string_get_length(&auth->identity) > 0)
    return _kest_auth_server_reject(auth);
  bool stored;
  if (!store_identity(auth, data, &stored))
    return false;

  if (_kest_string_get_length(&auth->identity) == 0 && !auth->already_asked_for_initial_response) {
    KestString empty;
    _kest_string_init_const(&empty, "");
    if (!_kest_auth_send_data(auth, &empty)) {
      undo_identity(auth, stored);
      return false;
    }
    auth->already_asked_for_initial_response = 1;
    _kest_auth_goto_waiting_for_data(auth);
    return true;
  }

  KestCredentials *desired;
  if (_kest_string_get_length(&auth->identity) > 0) {
    bool unknown;
    desired = _kest_auth_credentials_for_user(&auth->identity, &unknown);
    if (desired == nullptr) {
      if (unknown)
        return reject(auth, stored);
      undo_identity(auth, stored);
      return false;
    }
  } else {
    desired = _kest_credentials_copy(auth->credentials);
    if (desired == nullptr) {
      undo_identity(auth, stored);
      return false;
    }
  }

  if (!_kest_credentials_include(desired, KEST_CREDENTIAL_UNIX_USER_ID) ||
      !_kest_credentials_are_superset(auth->credentials, desired)) {
    _kest_credentials_unref(desired);
    return reject(auth, stored);
  }

  KestCredentials *authorized = authorized_from(auth, desired, true);
  if (authorized == nullptr) {
    _kest_credentials_unref(desired);
    undo_identity(auth, stored);
    return false;
  }
  return accept(auth, desired, authorized, stored);
}

bool handle_client_initial_response_external_mech(KestAuth *auth, KestString *response) {
  return append_euid(response);
}

// ANONYMOUS.

bool handle_server_data_anonymous_mech(KestAuth *auth, const KestString *data) {
  if (_kest_string_get_length(data) > 0 && !_kest_string_validate_utf8(data, 0, _kest_string_get_length(data)))
    return _kest_auth_server_reject(auth);
  // Only the process id: an anonymous peer has no user.
  KestCredentials *authorized = authorized_from(auth, nullptr, false);
  if (authorized == nullptr)
    return false;
  return accept(auth, nullptr, authorized, false);
}

bool handle_client_initial_response_anonymous_mech(KestAuth *auth, KestString *response) {
  return _kest_string_append(response, "libkest " KEST_PROJECT_VERSION);
}

// KEST_COOKIE_SHA1.

bool handle_server_data_cookie_sha1_mech(KestAuth *auth, const KestString *data) {
  return _kest_auth_server_reject(auth);
}

bool handle_client_initial_response_cookie_sha1_mech(KestAuth *auth, KestString *response) {
  return append_euid(response);
}

bool handle_client_data_cookie_sha1_mech(KestAuth *auth, const KestString *data) {
  return _kest_auth_send_error(auth, "Could not load cookie file");
}

void handle_shutdown_cookie_sha1_mech(KestAuth *auth) {
  auth->cookie_id = -1;
  _kest_string_set_length(&auth->challenge, 0);
}

}  // namespace

const KestAuthMechanismHandler _kest_auth_all_mechanisms[] = {
    {"EXTERNAL", handle_server_data_external_mech, nullptr, nullptr, nullptr,
     handle_client_initial_response_external_mech, nullptr, nullptr, nullptr, nullptr},
    {"KEST_COOKIE_SHA1", handle_server_data_cookie_sha1_mech, nullptr, nullptr, handle_shutdown_cookie_sha1_mech,
     handle_client_initial_response_cookie_sha1_mech, handle_client_data_cookie_sha1_mech, nullptr, nullptr,
     handle_shutdown_cookie_sha1_mech},
    {"ANONYMOUS", handle_server_data_anonymous_mech, nullptr, nullptr, nullptr,
     handle_client_initial_response_anonymous_mech, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

void _kest_auth_release_keyring(KestAuth *auth) { auth->keyring = nullptr; }

KestCredentials *_kest_auth_credentials_for_user(const KestString *identity, bool *unknown) {
  *unknown = false;
  int len = _kest_string_get_length(identity);
  // The name goes to the system as a C string: a NUL inside would cut it
  // short and name another user than the one claimed.
  if (len == 0 || memchr(_kest_string_get_const_data(identity), '\0', static_cast<size_t>(len)) != nullptr) {
    *unknown = true;
    return nullptr;
  }

  KestError error = KEST_ERROR_INIT;
  kest_uid_t uid = KEST_UID_UNSET;
  bool found;
  _kest_user_database_lock_system();
  KestUserDatabase *db = _kest_user_database_get_system();
  if (db != nullptr) {
    const KestUserInfo *info = _kest_user_database_lookup(db, KEST_UID_UNSET, identity, &error);
    found = info != nullptr;
    if (found)
      uid = info->uid;
  } else {
    // Without the system database (it could not be created), ask the
    // system directly, which still tells a shortage from an unknown user.
    KestUserInfo info;
    unsigned long number;
    found = _kest_is_a_number(identity, &number) ? _kest_user_info_fill_uid(&info, number, &error)
                                                 : _kest_user_info_fill(&info, identity, &error);
    if (found) {
      uid = info.uid;
      _kest_user_info_free(&info);
    }
  }
  _kest_user_database_unlock_system();

  if (!found) {
    *unknown = !kest_error_has_name(&error, KEST_ERROR_NO_MEMORY);
    kest_error_free(&error);
    return nullptr;
  }
  KestCredentials *credentials = _kest_credentials_new();
  if (credentials == nullptr)
    return nullptr;
  if (!_kest_credentials_add_unix_uid(credentials, uid)) {
    _kest_credentials_unref(credentials);
    return nullptr;
  }
  return credentials;
}
