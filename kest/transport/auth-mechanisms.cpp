// The authentication mechanisms: EXTERNAL (the socket credentials),
// KEST_COOKIE_SHA1 (a secret shared through the user's home directory) and
// ANONYMOUS.  Each server function either changes nothing and answers
// false (memory ran out), or finishes its step: it queues the answer and
// then commits the new state, so that a retried line gives the same
// result.
#include <stdint.h>
#include <string.h>

#include "kest/transport/auth.h"
#include "kest/platform/build-paths.h"
#include "kest/platform/credentials.h"
#include "kest/kest-errors.h"
#include "kest/transport/keyring.h"
#include "kest/platform/process.h"
#include "kest/platform/random.h"
#include "kest/transport/sha1.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-users.h"
#include "kest/platform/user-database.h"
#include "kest/platform/user-info.h"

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

// Accepts with `desired` (null: keep the current one) and `authorized`,
// both taken over, or, when the OK line cannot be queued, releases them
// and undoes the stored identity.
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
  if (!accept(auth, nullptr, authorized, false))
    return false;
  _kest_credentials_clear(auth->desired_identity);
  return true;
}

bool handle_client_initial_response_anonymous_mech(KestAuth *auth, KestString *response) {
  return _kest_string_append(response, "libkest " KEST_PROJECT_VERSION);
}

// KEST_COOKIE_SHA1.

// Views of the text before the first blank of `text` from `start` on and
// of what follows the run of blanks after it; false when there is no
// blank.
bool split_at_blank(const KestString *text, int start, KestString *before, int *after) {
  int blank;
  if (!_kest_string_find_blank(text, start, &blank))
    return false;
  _kest_string_init_const_len(before, _kest_string_get_const_data(text) + start, blank - start);
  _kest_string_skip_blank(text, blank, after);
  return true;
}

void view_from(const KestString *text, int start, KestString *view) {
  _kest_string_init_const_len(view, _kest_string_get_const_data(text) + start, _kest_string_get_length(text) - start);
}

// Appends the hex SHA-1 of "server_challenge:client_challenge:cookie";
// the joined text holds the secret and is wiped before it is released.
bool append_cookie_hash(const KestString *server_challenge, const KestString *client_challenge,
                        const KestString *cookie, KestString *hash) {
  KestString to_hash;
  if (!_kest_string_init(&to_hash))
    return false;
  bool ok = _kest_string_copy(server_challenge, 0, &to_hash, 0) && _kest_string_append_byte(&to_hash, ':') &&
            _kest_string_copy(client_challenge, 0, &to_hash, _kest_string_get_length(&to_hash)) &&
            _kest_string_append_byte(&to_hash, ':') &&
            _kest_string_copy(cookie, 0, &to_hash, _kest_string_get_length(&to_hash)) &&
            _kest_sha1_compute_hex(&to_hash, hash);
  _kest_string_zero(&to_hash);
  _kest_string_free(&to_hash);
  return ok;
}

// The hex text of fresh random challenge bytes.
bool append_random_challenge(KestString *challenge) {
  KestString raw;
  if (!_kest_string_init(&raw))
    return false;
  bool ok = _kest_generate_random_bytes(&raw, KEST_AUTH_CHALLENGE_BYTES) &&
            _kest_string_hex_encode(&raw, 0, challenge, _kest_string_get_length(challenge));
  _kest_string_free(&raw);
  return ok;
}

// Compares without stopping at the first difference, so that the time
// taken tells nothing about how much of a guess was right.
bool equal_in_constant_time(const KestString *a, const KestString *b) {
  int len = _kest_string_get_length(a);
  if (len != _kest_string_get_length(b))
    return false;
  unsigned char diff = 0;
  for (int i = 0; i < len; ++i)
    diff |= _kest_string_get_byte(a, i) ^ _kest_string_get_byte(b, i);
  return diff == 0;
}

void free_secret(KestString *str) {
  _kest_string_zero(str);
  _kest_string_free(str);
}

// Server, first response: the user's name or id.  Choose a cookie of that
// user's keyring and challenge the client with it.
bool handle_server_cookie_first_response(KestAuth *auth, const KestString *data) {
  _kest_string_set_length(&auth->challenge, 0);

  if (_kest_string_get_length(data) > 0 && _kest_string_get_length(&auth->identity) > 0)
    return _kest_auth_server_reject(auth);
  bool stored;
  if (!store_identity(auth, data, &stored))
    return false;

  bool unknown;
  KestCredentials *desired = _kest_auth_credentials_for_user(&auth->identity, &unknown);
  if (desired == nullptr) {
    if (unknown)
      return reject(auth, stored);
    undo_identity(auth, stored);
    return false;
  }

  // Only root can read another user's keyring; any other server would
  // only meet files it may not open or write.
  kest_uid_t euid = _kest_geteuid();
  if (euid != 0 && static_cast<kest_uid_t>(_kest_credentials_get_unix_uid(desired)) != euid) {
    _kest_credentials_unref(desired);
    return reject(auth, stored);
  }

  if (auth->keyring != nullptr && !_kest_keyring_is_for_credentials(auth->keyring, desired))
    _kest_auth_release_keyring(auth);

  KestError error = KEST_ERROR_INIT;
  if (auth->keyring == nullptr) {
    auth->keyring = _kest_keyring_new_for_credentials(desired, &auth->context, &error);
    if (auth->keyring == nullptr) {
      bool out_of_memory = kest_error_has_name(&error, KEST_ERROR_NO_MEMORY);
      kest_error_free(&error);
      _kest_credentials_unref(desired);
      if (out_of_memory) {
        undo_identity(auth, stored);
        return false;
      }
      return reject(auth, stored);
    }
  }

  int cookie_id = _kest_keyring_get_best_key(auth->keyring, &error);
  if (cookie_id < 0) {
    bool out_of_memory = kest_error_has_name(&error, KEST_ERROR_NO_MEMORY);
    kest_error_free(&error);
    _kest_credentials_unref(desired);
    if (out_of_memory) {
      undo_identity(auth, stored);
      return false;
    }
    return reject(auth, stored);
  }

  KestString challenge, payload;
  bool challenge_ok = _kest_string_init(&challenge);
  bool payload_ok = _kest_string_init(&payload);
  bool ok = challenge_ok && payload_ok && append_random_challenge(&challenge) &&
            _kest_string_copy(&auth->context, 0, &payload, 0) && _kest_string_append_byte(&payload, ' ') &&
            _kest_string_append_int(&payload, cookie_id) && _kest_string_append_byte(&payload, ' ') &&
            _kest_string_copy(&challenge, 0, &payload, _kest_string_get_length(&payload)) &&
            _kest_auth_send_data(auth, &payload);
  if (ok) {
    auth->cookie_id = cookie_id;
    _kest_auth_swap_strings(&challenge, &auth->challenge);
    replace_credentials(&auth->desired_identity, desired);
    _kest_auth_goto_waiting_for_data(auth);
  } else {
    _kest_credentials_unref(desired);
    undo_identity(auth, stored);
  }
  if (payload_ok)
    _kest_string_free(&payload);
  if (challenge_ok)
    _kest_string_free(&challenge);
  return ok;
}

// Server, second response: "client_challenge hash".
bool handle_server_cookie_second_response(KestAuth *auth, const KestString *data) {
  KestString client_challenge, client_hash;
  int hash_start;
  if (!split_at_blank(data, 0, &client_challenge, &hash_start))
    return _kest_auth_server_reject(auth);
  view_from(data, hash_start, &client_hash);
  if (_kest_string_get_length(&client_challenge) == 0 || _kest_string_get_length(&client_hash) == 0)
    return _kest_auth_server_reject(auth);

  KestString cookie, expected;
  if (!_kest_string_init(&cookie))
    return false;
  if (!_kest_string_init(&expected)) {
    _kest_string_free(&cookie);
    return false;
  }
  // A cookie pruned from the keyring since the challenge leaves the
  // expected hash empty, which nothing matches.
  bool ok = _kest_keyring_get_hex_key(auth->keyring, auth->cookie_id, &cookie) &&
            (_kest_string_get_length(&cookie) == 0 ||
             append_cookie_hash(&auth->challenge, &client_challenge, &cookie, &expected));
  free_secret(&cookie);
  if (!ok) {
    _kest_string_free(&expected);
    return false;
  }
  bool matches = _kest_string_get_length(&expected) > 0 && equal_in_constant_time(&expected, &client_hash);
  _kest_string_free(&expected);
  if (!matches)
    return _kest_auth_server_reject(auth);

  KestCredentials *authorized = authorized_from(auth, auth->desired_identity, false);
  if (authorized == nullptr)
    return false;
  return accept(auth, nullptr, authorized, false);
}

bool handle_server_data_cookie_sha1_mech(KestAuth *auth, const KestString *data) {
  if (auth->cookie_id < 0)
    return handle_server_cookie_first_response(auth, data);
  return handle_server_cookie_second_response(auth, data);
}

bool handle_client_initial_response_cookie_sha1_mech(KestAuth *auth, KestString *response) {
  return append_euid(response);
}

// Parses the whole of `text` as a decimal cookie id (an optional sign
// and digits, within 32 bits).
bool parse_cookie_id(const KestString *text, int *id) {
  int len = _kest_string_get_length(text);
  int i = 0;
  bool negative = false;
  if (i < len && (_kest_string_get_byte(text, i) == '-' || _kest_string_get_byte(text, i) == '+')) {
    negative = _kest_string_get_byte(text, i) == '-';
    ++i;
  }
  if (i == len)
    return false;
  int64_t value = 0;
  for (; i < len; ++i) {
    unsigned char c = _kest_string_get_byte(text, i);
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1)
      return false;
  }
  if (negative)
    value = -value;
  if (value < INT32_MIN || value > INT32_MAX)
    return false;
  *id = static_cast<int>(value);
  return true;
}

// Client: the server's "context id challenge"; answer with our own
// challenge and the hash of both with the cookie.
bool handle_client_data_cookie_sha1_mech(KestAuth *auth, const KestString *data) {
  const char *malformed = "Server did not send context/ID/challenge properly";
  KestString context, id_text, server_challenge;
  int id_start, challenge_start;
  if (!split_at_blank(data, 0, &context, &id_start) || !split_at_blank(data, id_start, &id_text, &challenge_start))
    return _kest_auth_send_error(auth, malformed);
  view_from(data, challenge_start, &server_challenge);

  if (!_kest_keyring_validate_context(&context))
    return _kest_auth_send_error(auth, "Server sent invalid cookie context");
  int cookie_id;
  if (!parse_cookie_id(&id_text, &cookie_id))
    return _kest_auth_send_error(auth, "Could not parse cookie ID as an integer");
  if (_kest_string_get_length(&server_challenge) == 0)
    return _kest_auth_send_error(auth, "Empty server challenge string");

  if (auth->keyring == nullptr) {
    KestError error = KEST_ERROR_INIT;
    auth->keyring = _kest_keyring_new_for_credentials(nullptr, &context, &error);
    if (auth->keyring == nullptr) {
      bool out_of_memory = kest_error_has_name(&error, KEST_ERROR_NO_MEMORY);
      kest_error_free(&error);
      if (out_of_memory)
        return false;
      return _kest_auth_send_error(auth, "Could not load cookie file");
    }
  }

  KestString cookie, client_challenge, answer;
  bool cookie_ok = _kest_string_init(&cookie);
  bool challenge_ok = _kest_string_init(&client_challenge);
  bool answer_ok = _kest_string_init(&answer);
  bool ok = cookie_ok && challenge_ok && answer_ok && _kest_keyring_get_hex_key(auth->keyring, cookie_id, &cookie);
  if (ok && _kest_string_get_length(&cookie) == 0) {
    ok = _kest_auth_send_error(auth, "Don't have the requested cookie ID");
  } else if (ok) {
    ok = append_random_challenge(&client_challenge) && _kest_string_copy(&client_challenge, 0, &answer, 0) &&
         _kest_string_append_byte(&answer, ' ') &&
         append_cookie_hash(&server_challenge, &client_challenge, &cookie, &answer) &&
         _kest_auth_send_data(auth, &answer);
  }
  if (cookie_ok)
    free_secret(&cookie);
  if (challenge_ok)
    _kest_string_free(&client_challenge);
  if (answer_ok)
    _kest_string_free(&answer);
  return ok;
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

void _kest_auth_release_keyring(KestAuth *auth) {
  if (auth->keyring != nullptr)
    _kest_keyring_unref(auth->keyring);
  auth->keyring = nullptr;
}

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
