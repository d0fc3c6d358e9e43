// KestKeyring: the secret cookies that prove, for the cookie
// authentication mechanism, that both ends run as the same user.  They
// live in one file per context in the user's ~/.kest-keyrings directory,
// one cookie per line ("<id> <creation time> <hex secret>\n"); writers
// serialise through "<file>.lock".
#ifndef KEST_KEYRING_H
#define KEST_KEYRING_H

#include <cstdint>

#include "kest/kest-errors.h"
#include "kest/foundation/string-buffer.h"

struct KestCredentials;

struct KestKey {
  int32_t id;          // never negative
  long creation_time;  // seconds since the epoch
  KestString secret;   // 24 random bytes when made here
};

struct KestKeyring {
  int refcount;
  KestString directory;
  KestString filename;       // directory + "/" + context
  KestString filename_lock;  // filename + ".lock"
  KestKey *keys;
  int n_keys;
  KestCredentials *credentials;  // the user the keyring belongs to
};

// Limits of the file and ages of the cookies, in seconds.
inline constexpr int KEST_KEYRING_MAX_KEYS = 256;
inline constexpr long KEST_KEYRING_NEW_KEY_AGE = 300;    // younger: used for new challenges
inline constexpr long KEST_KEYRING_EXPIRE_AGE = 420;     // older: dropped
inline constexpr long KEST_KEYRING_MAX_FUTURE = 300;     // further ahead: dropped
// A writer that may wait for the lock tries this often, this far apart;
// a lock file unchanged for KEST_KEYRING_STALE_LOCK_AGE seconds is left
// over from a writer that died.
inline constexpr int KEST_KEYRING_LOCK_ATTEMPTS = 32;
inline constexpr int KEST_KEYRING_LOCK_WAIT_MS = 250;
inline constexpr long KEST_KEYRING_STALE_LOCK_AGE = KEST_KEYRING_LOCK_ATTEMPTS * KEST_KEYRING_LOCK_WAIT_MS / 1000;
inline constexpr int KEST_KEYRING_SECRET_BYTES = 24;

// Opens the keyring of the credentials' user (null: this process's user)
// for `context`, loading what the file holds.  Null with `error` set.
KestKeyring *_kest_keyring_new_for_credentials(const KestCredentials *credentials, const KestString *context,
                                               KestError *error);
KestKeyring *_kest_keyring_ref(KestKeyring *keyring);
void _kest_keyring_unref(KestKeyring *keyring);

// Non-empty ASCII without '/', '\\', '.', space, tab, newline or carriage
// return: usable as a file name inside the keyring directory.
bool _kest_keyring_validate_context(const KestString *context);

// Reads the file again, dropping malformed lines and cookies too old or
// too far in the future.  With `add_new`, under the lock, also adds a new
// cookie and writes the file back; a lock file that exists is waited for
// (KEST_KEYRING_LOCK_ATTEMPTS times), any other failure to take the lock
// fails at once.  On failure the loaded cookies stay.  The directory must
// be private to the keyring's user (_kest_check_dir_is_private_to_user).
bool _kest_keyring_reload(KestKeyring *keyring, bool add_new, KestError *error);

// The id of the first cookie young enough for a new challenge, making one
// if there is none; -1 with `error` set on failure.  For the server side
// of a conversation: it never waits.  When another writer holds the lock,
// nothing is written and a recent cookie that writer has saved is used if
// there is one.
int _kest_keyring_get_best_key(KestKeyring *keyring, KestError *error);
bool _kest_keyring_is_for_credentials(const KestKeyring *keyring, const KestCredentials *credentials);
// Appends the hex form of cookie `key_id`'s secret, or nothing when there
// is no such cookie; false only when memory runs out.
bool _kest_keyring_get_hex_key(const KestKeyring *keyring, int key_id, KestString *hex_key);

// Appends the user's home directory joined with ".kest-keyrings".  Fails
// with NoMemory, or with the user lookup's error.
bool _kest_append_keyring_directory_for_credentials(KestString *directory, const KestCredentials *credentials,
                                                    KestError *error);

// Test hooks.  The home directory used instead of the user database's for
// every user (null: the database again), and the function that waits
// between attempts to take the lock (null: sleeping).
void _kest_keyring_set_home_for_testing(const char *home);
typedef void (*KestKeyringLockWaitFunction)(int milliseconds, void *data);
void _kest_keyring_set_lock_wait_for_testing(KestKeyringLockWaitFunction wait, void *data);

#endif
