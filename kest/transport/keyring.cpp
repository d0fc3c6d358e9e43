// The cookie keyring.  Readers take no lock and rely on the file being
// replaced atomically; a writer takes the lock file, re-reads, prunes,
// adds one cookie and saves the whole file.
#include "kest/transport/keyring.h"

#include <climits>
#include <cstring>
#include <new>

#include "kest/platform/credentials.h"
#include "kest/foundation/diagnostics.h"
#include "kest/platform/directory.h"
#include "kest/platform/file-io.h"
#include "kest/kest-memory.h"
#include "kest/platform/lock-file.h"
#include "kest/foundation/memory-internal.h"
#include "kest/platform/paths.h"
#include "kest/platform/process.h"
#include "kest/platform/random.h"
#include "kest/platform/system-users.h"
#include "kest/platform/user-info.h"

namespace {

const char keyring_subdirectory[] = ".kest-keyrings";

const char *home_for_testing = nullptr;

void default_lock_wait(int milliseconds, void *) { _kest_sleep_milliseconds(milliseconds); }

KestKeyringLockWaitFunction lock_wait = default_lock_wait;
void *lock_wait_data = nullptr;

void set_oom(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

long now_seconds() {
  long tv_sec;
  _kest_get_real_time(&tv_sec, nullptr);
  return tv_sec;
}

// Key arrays: every key's secret is initialised; secrets are wiped before
// their memory goes back.
void free_keys(KestKey *keys, int n_keys) {
  for (int i = 0; i < n_keys; ++i) {
    _kest_string_zero(&keys[i].secret);
    _kest_string_free(&keys[i].secret);
  }
  kest_free(keys);
}

void free_secret_text(KestString *str) {
  _kest_string_zero(str);
  _kest_string_free(str);
}

bool find_key(const KestKey *keys, int n_keys, int id, int *index) {
  for (int i = 0; i < n_keys; ++i) {
    if (keys[i].id == id) {
      if (index != nullptr)
        *index = i;
      return true;
    }
  }
  return false;
}

// A decimal number, optionally negative, within [start, end); *next is
// the first byte after it.  False when there are no digits or it does not
// fit in a long.
bool parse_decimal(const KestString *str, int start, int end, long *value, int *next) {
  int i = start;
  bool negative = false;
  if (i < end && _kest_string_get_byte(str, i) == '-') {
    negative = true;
    ++i;
  }
  int digits_start = i;
  long v = 0;
  for (; i < end; ++i) {
    unsigned char c = _kest_string_get_byte(str, i);
    if (c < '0' || c > '9')
      break;
    int digit = c - '0';
    if (v > (LONG_MAX - digit) / 10)
      return false;
    v = v * 10 + digit;
  }
  if (i == digits_start)
    return false;
  *value = negative ? -v : v;
  *next = i;
  return true;
}

int skip_blanks(const KestString *str, int start, int end) {
  while (start < end) {
    unsigned char c = _kest_string_get_byte(str, start);
    if (c != ' ' && c != '\t')
      break;
    ++start;
  }
  return start;
}

// Parses the line [start, end) of a keyring file into *key (whose secret
// is an initialised, empty string).  False for a line to skip; sets
// *out_of_memory when that is why.
bool parse_key_line(const KestString *contents, int start, int end, long now, KestKey *key, bool *out_of_memory) {
  long id, creation_time;
  int pos = skip_blanks(contents, start, end);
  if (!parse_decimal(contents, pos, end, &id, &pos) || id < 0 || id > INT32_MAX)
    return false;
  pos = skip_blanks(contents, pos, end);
  if (!parse_decimal(contents, pos, end, &creation_time, &pos))
    return false;
  if (creation_time < 0 || creation_time - now > KEST_KEYRING_MAX_FUTURE ||
      now - creation_time > KEST_KEYRING_EXPIRE_AGE)
    return false;
  pos = skip_blanks(contents, pos, end);
  if (pos == end)
    return false;

  int hex_end;
  if (!_kest_string_hex_decode(contents, pos, &hex_end, &key->secret, 0)) {
    *out_of_memory = true;
    return false;
  }
  if (hex_end != end) {
    _kest_string_zero(&key->secret);
    _kest_string_set_length(&key->secret, 0);
    return false;
  }
  key->id = static_cast<int32_t>(id);
  key->creation_time = creation_time;
  return true;
}

// Reads the cookies of `contents` that are still valid at `now`, at most
// `max_keys` of them, into a new array.  False only when memory runs out.
bool parse_keys(const KestString *contents, long now, int max_keys, KestKey **keys_return, int *n_keys_return) {
  KestKey *keys = nullptr;
  int n_keys = 0;
  int allocated = 0;
  int len = _kest_string_get_length(contents);
  int line_start = 0;

  while (line_start < len && n_keys < max_keys) {
    int eol, eol_len;
    if (!_kest_string_find_eol(contents, line_start, &eol, &eol_len)) {
      eol = len;
      eol_len = 0;
    }

    if (n_keys == allocated) {
      int new_allocated = allocated == 0 ? 8 : allocated * 2;
      if (new_allocated > max_keys)
        new_allocated = max_keys;
      KestKey *bigger =
          static_cast<KestKey *>(kest_realloc(keys, sizeof(KestKey) * static_cast<size_t>(new_allocated)));
      if (bigger == nullptr) {
        free_keys(keys, n_keys);
        return false;
      }
      keys = bigger;
      allocated = new_allocated;
    }

    KestKey *key = &keys[n_keys];
    if (!_kest_string_init(&key->secret)) {
      free_keys(keys, n_keys);
      return false;
    }
    bool out_of_memory = false;
    bool parsed = parse_key_line(contents, line_start, eol, now, key, &out_of_memory);
    if (out_of_memory) {
      _kest_string_free(&key->secret);
      free_keys(keys, n_keys);
      return false;
    }
    if (parsed)
      ++n_keys;
    else
      _kest_string_free(&key->secret);
    line_start = eol + eol_len;
  }

  *keys_return = keys;
  *n_keys_return = n_keys;
  return true;
}

// Appends one cookie with a fresh id and secret created `now`; the array
// must have room for it.
bool add_new_key(KestKey *keys, int *n_keys, long now, KestError *error) {
  int32_t id;
  while (true) {
    unsigned char bytes[4];
    _kest_generate_random_bytes_buffer(reinterpret_cast<char *>(bytes), 4);
    uint32_t raw = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                   (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    // -2147483648 has no positive counterpart: draw again.
    if (raw == 0x80000000u)
      continue;
    int32_t value = static_cast<int32_t>(raw);
    id = value < 0 ? -value : value;
    if (!find_key(keys, *n_keys, id, nullptr))
      break;
  }

  KestKey *key = &keys[*n_keys];
  if (!_kest_string_init_preallocated(&key->secret, KEST_KEYRING_SECRET_BYTES)) {
    set_oom(error);
    return false;
  }
  if (!_kest_generate_random_bytes(&key->secret, KEST_KEYRING_SECRET_BYTES)) {
    _kest_string_free(&key->secret);
    set_oom(error);
    return false;
  }
  key->id = id;
  key->creation_time = now;
  *n_keys += 1;
  return true;
}

// Appends the secret in lower-case hex straight to `out` (no temporary
// copy of it is left behind); on failure `out` is as it was.
bool append_secret_hex(const KestString *secret, KestString *out) {
  int orig_len = _kest_string_get_length(out);
  if (!_kest_string_alloc_space(out, 2 * _kest_string_get_length(secret)))
    return false;
  for (int i = 0; i < _kest_string_get_length(secret); ++i) {
    if (!_kest_string_append_byte_as_hex(out, _kest_string_get_byte(secret, i))) {
      _kest_string_set_length(out, orig_len);
      return false;
    }
  }
  return true;
}

// The file form of the cookies: "<id> <time> <hex secret>\n" per cookie.
bool format_keys(const KestKey *keys, int n_keys, KestString *out) {
  for (int i = 0; i < n_keys; ++i) {
    if (!_kest_string_append_int(out, keys[i].id) || !_kest_string_append_byte(out, ' ') ||
        !_kest_string_append_int(out, keys[i].creation_time) || !_kest_string_append_byte(out, ' ') ||
        !append_secret_hex(&keys[i].secret, out) || !_kest_string_append_byte(out, '\n'))
      return false;
  }
  return true;
}

// How a writer that finds the lock taken goes on.
enum class LockWait {
  // Gives up at once: the server side, which must never hold up its loop.
  Never,
  // Tries again 32 times, waiting between attempts.
  Retry,
};

enum class LockOutcome { Taken, Busy, Failed };

// Whether a lock file that has not changed for this long is left over
// from a writer that died: no writer holds it for more than an instant.
bool is_old(const KestLockFileState *state, long now) {
  return now - state->mtime_sec >= KEST_KEYRING_STALE_LOCK_AGE;
}

// Takes the lock file.  Only a lock file that exists is worth waiting
// for, and only with LockWait::Retry; any other failure to create it ends
// the attempt at once.  A lock file that is old, or that stayed the same
// through all the waiting, is taken to be left over from a writer that
// died, and is taken over atomically.
LockOutcome take_lock(KestKeyring *keyring, LockWait wait, KestError *error) {
  KestLockFileState first = {};
  bool have_first = false;
  for (int attempt = 0;; ++attempt) {
    switch (_kest_lock_file_create(&keyring->filename_lock, error)) {
      case KEST_LOCK_FILE_TAKEN:
        return LockOutcome::Taken;
      case KEST_LOCK_FILE_FAILED:
        return LockOutcome::Failed;
      case KEST_LOCK_FILE_BUSY:
        break;
    }
    bool last = wait == LockWait::Never || attempt >= KEST_KEYRING_LOCK_ATTEMPTS;
    KestLockFileState state;
    if (_kest_lock_file_get_state(&keyring->filename_lock, &state)) {
      if (!have_first) {
        first = state;
        have_first = true;
      }
      if (is_old(&state, now_seconds()) || (last && wait == LockWait::Retry && _kest_lock_file_state_equal(&state, &first))) {
        switch (_kest_lock_file_take_over(&keyring->filename_lock, &state, error)) {
          case KEST_LOCK_FILE_TAKEN:
            return LockOutcome::Taken;
          case KEST_LOCK_FILE_FAILED:
            return LockOutcome::Failed;
          case KEST_LOCK_FILE_BUSY:
            break;
        }
      }
    } else if (!last) {
      // Released just now: try again without waiting.
      continue;
    }
    if (last)
      return LockOutcome::Busy;
    lock_wait(KEST_KEYRING_LOCK_WAIT_MS, lock_wait_data);
  }
}

void release_lock(KestKeyring *keyring) {
  KestError error = KEST_ERROR_INIT;
  if (!_kest_lock_file_release(&keyring->filename_lock, &error)) {
    _kest_warn("Failed to delete lock file: %s\n", error.message);
    kest_error_free(&error);
  }
}

// The load and, with `add_new`, the write; the caller holds the lock then.
bool load_and_maybe_add(KestKeyring *keyring, bool add_new, long now, KestError *error) {
  KestString contents;
  if (!_kest_string_init(&contents)) {
    set_oom(error);
    return false;
  }

  KestError read_error = KEST_ERROR_INIT;
  if (!_kest_file_get_contents(&contents, &keyring->filename, &read_error)) {
    // A missing or unreadable file counts as empty, but not a read that
    // ran out of memory: writing then would throw away every cookie.
    bool out_of_memory = kest_error_has_name(&read_error, KEST_ERROR_NO_MEMORY);
    kest_error_free(&read_error);
    if (out_of_memory) {
      free_secret_text(&contents);
      set_oom(error);
      return false;
    }
  }

  if (!_kest_string_validate_ascii(&contents, 0, _kest_string_get_length(&contents))) {
    _kest_warn("Secret keyring file contains non-ASCII! Ignoring existing contents\n");
    _kest_string_zero(&contents);
    _kest_string_set_length(&contents, 0);
  }

  KestKey *keys = nullptr;
  int n_keys = 0;
  int max_keys = add_new ? KEST_KEYRING_MAX_KEYS - 1 : KEST_KEYRING_MAX_KEYS;
  bool parsed = parse_keys(&contents, now, max_keys, &keys, &n_keys);
  free_secret_text(&contents);
  if (!parsed) {
    set_oom(error);
    return false;
  }

  if (add_new) {
    KestKey *bigger = static_cast<KestKey *>(kest_realloc(keys, sizeof(KestKey) * static_cast<size_t>(n_keys + 1)));
    if (bigger == nullptr) {
      free_keys(keys, n_keys);
      set_oom(error);
      return false;
    }
    keys = bigger;
    if (!add_new_key(keys, &n_keys, now, error)) {
      free_keys(keys, n_keys);
      return false;
    }

    // Room for every line up front, so that growing leaves no copies of
    // the secrets in freed memory.
    int text_size = 0;
    for (int i = 0; i < n_keys; ++i)
      text_size += 40 + 2 * _kest_string_get_length(&keys[i].secret);
    KestString text;
    if (!_kest_string_init_preallocated(&text, text_size)) {
      free_keys(keys, n_keys);
      set_oom(error);
      return false;
    }
    if (!format_keys(keys, n_keys, &text)) {
      free_secret_text(&text);
      free_keys(keys, n_keys);
      set_oom(error);
      return false;
    }
    bool saved = _kest_string_save_to_file(&text, &keyring->filename, false, error);
    free_secret_text(&text);
    if (!saved) {
      free_keys(keys, n_keys);
      return false;
    }
  }

  free_keys(keyring->keys, keyring->n_keys);
  keyring->keys = keys;
  keyring->n_keys = n_keys;
  return true;
}

// The load, and with `add_new` the write under the lock.  *busy (when
// given) tells that the write failed only because another writer held
// the lock.
bool reload(KestKeyring *keyring, bool add_new, LockWait wait, bool *busy, KestError *error) {
  if (busy != nullptr)
    *busy = false;
  if (!_kest_check_dir_is_private_to_user(&keyring->directory,
                                          static_cast<kest_uid_t>(_kest_credentials_get_unix_uid(keyring->credentials)),
                                          error))
    return false;

  long now = now_seconds();

  if (add_new) {
    KestError lock_error = KEST_ERROR_INIT;
    LockOutcome outcome = take_lock(keyring, wait, &lock_error);
    if (outcome != LockOutcome::Taken) {
      bool out_of_memory = kest_error_has_name(&lock_error, KEST_ERROR_NO_MEMORY);
      kest_error_free(&lock_error);
      if (out_of_memory) {
        set_oom(error);
        return false;
      }
      if (busy != nullptr)
        *busy = outcome == LockOutcome::Busy;
      kest_set_error_const(error, KEST_ERROR_FAILED, "Could not lock keyring file to add to it");
      return false;
    }
  }

  bool ok = load_and_maybe_add(keyring, add_new, now, error);

  if (add_new)
    release_lock(keyring);
  return ok;
}

int find_recent_key(const KestKeyring *keyring, long now) {
  for (int i = 0; i < keyring->n_keys; ++i) {
    if (now - keyring->keys[i].creation_time < KEST_KEYRING_NEW_KEY_AGE)
      return keyring->keys[i].id;
  }
  return -1;
}

}  // namespace

void _kest_keyring_set_home_for_testing(const char *home) { home_for_testing = home; }

void _kest_keyring_set_lock_wait_for_testing(KestKeyringLockWaitFunction wait, void *data) {
  lock_wait = wait != nullptr ? wait : default_lock_wait;
  lock_wait_data = wait != nullptr ? data : nullptr;
}

bool _kest_append_keyring_directory_for_credentials(KestString *directory, const KestCredentials *credentials,
                                                    KestError *error) {
  int orig_len = _kest_string_get_length(directory);
  KestString subdirectory;
  _kest_string_init_const(&subdirectory, keyring_subdirectory);

  if (home_for_testing != nullptr) {
    if (!_kest_string_append(directory, home_for_testing))
      goto oom;
  } else {
    KestUserInfo info;
    if (!_kest_user_info_fill_uid(&info, static_cast<kest_uid_t>(_kest_credentials_get_unix_uid(credentials)), error))
      return false;
    bool appended = _kest_string_append(directory, info.homedir);
    _kest_user_info_free(&info);
    if (!appended)
      goto oom;
  }
  // Without a home directory the names would fall back to the current
  // directory: refuse instead.
  if (_kest_string_get_length(directory) == orig_len) {
    kest_set_error(error, KEST_ERROR_FAILED, "User %lu has no home directory",
                   _kest_credentials_get_unix_uid(credentials));
    return false;
  }
  if (!_kest_concat_dir_and_file(directory, &subdirectory))
    goto oom;
  return true;

oom:
  _kest_string_set_length(directory, orig_len);
  set_oom(error);
  return false;
}

bool _kest_keyring_validate_context(const KestString *context) {
  int len = _kest_string_get_length(context);
  if (len == 0 || !_kest_string_validate_ascii(context, 0, len))
    return false;
  for (int i = 0; i < len; ++i) {
    switch (_kest_string_get_byte(context, i)) {
      case '/':
      case '\\':
      case '.':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        return false;
      default:
        break;
    }
  }
  return true;
}

KestKeyring *_kest_keyring_new_for_credentials(const KestCredentials *credentials, const KestString *context,
                                               KestError *error) {
  if (_kest_check_setuid()) {
    kest_set_error_const(error, KEST_ERROR_NOT_SUPPORTED, "Unable to create Kest keyring when setuid");
    return nullptr;
  }

  KestKeyring *keyring = kest_new0(KestKeyring, 1);
  if (keyring == nullptr) {
    set_oom(error);
    return nullptr;
  }
  keyring->refcount = 1;
  bool directory_ok = _kest_string_init(&keyring->directory);
  bool filename_ok = _kest_string_init(&keyring->filename);
  bool lock_ok = _kest_string_init(&keyring->filename_lock);
  if (!directory_ok || !filename_ok || !lock_ok) {
    // Freeing a string that failed to initialise is harmless.
    _kest_keyring_unref(keyring);
    set_oom(error);
    return nullptr;
  }

  keyring->credentials = credentials != nullptr ? _kest_credentials_copy(credentials)
                                                : _kest_credentials_new_from_current_process();
  if (keyring->credentials == nullptr ||
      (!_kest_credentials_include(keyring->credentials, KEST_CREDENTIAL_UNIX_USER_ID) &&
       !_kest_credentials_add_from_current_process(keyring->credentials))) {
    _kest_keyring_unref(keyring);
    set_oom(error);
    return nullptr;
  }

  if (!_kest_append_keyring_directory_for_credentials(&keyring->directory, keyring->credentials, error)) {
    _kest_keyring_unref(keyring);
    return nullptr;
  }

  if (!_kest_keyring_validate_context(context)) {
    _kest_keyring_unref(keyring);
    kest_set_error_const(error, KEST_ERROR_FAILED, "Invalid context in keyring creation");
    return nullptr;
  }

  if (!_kest_string_copy(&keyring->directory, 0, &keyring->filename, 0) ||
      !_kest_concat_dir_and_file(&keyring->filename, context) ||
      !_kest_string_copy(&keyring->filename, 0, &keyring->filename_lock, 0) ||
      !_kest_string_append(&keyring->filename_lock, ".lock")) {
    _kest_keyring_unref(keyring);
    set_oom(error);
    return nullptr;
  }

  // The keyring may well start empty (no directory or file yet, or a
  // directory that is not private): only lack of memory is a failure.
  KestError load_error = KEST_ERROR_INIT;
  if (!_kest_keyring_reload(keyring, false, &load_error)) {
    bool out_of_memory = kest_error_has_name(&load_error, KEST_ERROR_NO_MEMORY);
    kest_error_free(&load_error);
    if (out_of_memory) {
      _kest_keyring_unref(keyring);
      set_oom(error);
      return nullptr;
    }
  }

  KestError dir_error = KEST_ERROR_INIT;
  if (!_kest_create_directory(&keyring->directory, &dir_error))
    kest_error_free(&dir_error);

  return keyring;
}

KestKeyring *_kest_keyring_ref(KestKeyring *keyring) {
  keyring->refcount += 1;
  return keyring;
}

void _kest_keyring_unref(KestKeyring *keyring) {
  keyring->refcount -= 1;
  if (keyring->refcount > 0)
    return;
  _kest_string_free(&keyring->directory);
  _kest_string_free(&keyring->filename);
  _kest_string_free(&keyring->filename_lock);
  free_keys(keyring->keys, keyring->n_keys);
  if (keyring->credentials != nullptr)
    _kest_credentials_unref(keyring->credentials);
  kest_free(keyring);
}

bool _kest_keyring_reload(KestKeyring *keyring, bool add_new, KestError *error) {
  return reload(keyring, add_new, LockWait::Retry, nullptr, error);
}

int _kest_keyring_get_best_key(KestKeyring *keyring, KestError *error) {
  int id = find_recent_key(keyring, now_seconds());
  if (id >= 0)
    return id;

  // Never waiting for the lock: when another writer holds it, that writer
  // is adding a cookie, so what the file holds is read instead.
  bool busy = false;
  KestError write_error = KEST_ERROR_INIT;
  if (!reload(keyring, true, LockWait::Never, &busy, &write_error)) {
    if (!busy) {
      kest_move_error(&write_error, error);
      return -1;
    }
    KestError read_error = KEST_ERROR_INIT;
    if (!reload(keyring, false, LockWait::Never, nullptr, &read_error)) {
      kest_error_free(&write_error);
      kest_move_error(&read_error, error);
      return -1;
    }
    id = find_recent_key(keyring, now_seconds());
    if (id < 0)
      kest_move_error(&write_error, error);
    else
      kest_error_free(&write_error);
    return id;
  }

  id = find_recent_key(keyring, now_seconds());
  if (id >= 0)
    return id;

  kest_set_error_const(error, KEST_ERROR_FAILED,
                       "No recent-enough key found in keyring, and unable to create a new key");
  return -1;
}

bool _kest_keyring_is_for_credentials(const KestKeyring *keyring, const KestCredentials *credentials) {
  return _kest_credentials_same_user(keyring->credentials, credentials);
}

bool _kest_keyring_get_hex_key(const KestKeyring *keyring, int key_id, KestString *hex_key) {
  int index;
  if (!find_key(keyring->keys, keyring->n_keys, key_id, &index))
    return true;
  return append_secret_hex(&keyring->keys[index].secret, hex_key);
}
