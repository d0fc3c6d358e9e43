// Lock files, taken without waiting and taken over atomically when stale;
// apart for the keyring and any other user of exclusive files.
#include "kest/platform/lock-file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kest/foundation/diagnostics.h"
#include "kest/platform/random.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-errors.h"

namespace {

// Characters of the random part of the fresh file's temporary name.
constexpr int FRESH_NAME_RANDOM_CHARS = 12;

void set_oom(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

const char *text(const KestString *str) { return _kest_string_get_const_data(str); }

void set_errno_error(KestError *error, const char *what, const char *name, int saved) {
  kest_set_error(error, _kest_error_from_errno(saved), "%s %s: %s", what, name, _kest_strerror(saved));
}

// Creates an empty file exclusively; the errno of the failure, or 0.
int create_exclusively(const char *name) {
  int fd;
  do {
    fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return errno;
  close(fd);
  return 0;
}

void fill_state(const struct stat *sb, KestLockFileState *state) {
  state->device = static_cast<unsigned long long>(sb->st_dev);
  state->inode = static_cast<unsigned long long>(sb->st_ino);
  state->mtime_sec = static_cast<long>(sb->st_mtim.tv_sec);
  state->mtime_nsec = static_cast<long>(sb->st_mtim.tv_nsec);
  state->regular = S_ISREG(sb->st_mode);
}

bool get_state(const char *name, KestLockFileState *state) {
  struct stat sb;
  if (lstat(name, &sb) < 0)
    return false;
  fill_state(&sb, state);
  return true;
}

// Swaps the two names in one step.
int exchange(const char *a, const char *b) {
  if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) < 0)
    return errno;
  return 0;
}

}  // namespace

KestLockFileResult _kest_lock_file_create(const KestString *name, KestError *error) {
  int saved = create_exclusively(text(name));
  if (saved == 0)
    return KEST_LOCK_FILE_TAKEN;
  if (saved == EEXIST)
    return KEST_LOCK_FILE_BUSY;
  set_errno_error(error, "Could not create lock file", text(name), saved);
  return KEST_LOCK_FILE_FAILED;
}

bool _kest_lock_file_get_state(const KestString *name, KestLockFileState *state) {
  return get_state(text(name), state);
}

bool _kest_lock_file_state_equal(const KestLockFileState *a, const KestLockFileState *b) {
  return a->device == b->device && a->inode == b->inode && a->mtime_sec == b->mtime_sec &&
         a->mtime_nsec == b->mtime_nsec && a->regular == b->regular;
}

KestLockFileResult _kest_lock_file_take_over(const KestString *name, const KestLockFileState *stale,
                                             KestError *error) {
  // A directory or a link in the lock's place is nobody's lock file to
  // take over.
  if (!stale->regular)
    return KEST_LOCK_FILE_BUSY;

  KestString fresh;
  if (!_kest_string_init(&fresh)) {
    set_oom(error);
    return KEST_LOCK_FILE_FAILED;
  }
  if (!_kest_string_copy(name, 0, &fresh, 0) || !_kest_string_append_byte(&fresh, '.') ||
      !_kest_generate_random_ascii(&fresh, FRESH_NAME_RANDOM_CHARS)) {
    _kest_string_free(&fresh);
    set_oom(error);
    return KEST_LOCK_FILE_FAILED;
  }
  const char *fresh_name = text(&fresh);
  const char *lock_name = text(name);

  int saved = create_exclusively(fresh_name);
  if (saved != 0) {
    set_errno_error(error, "Could not create lock file", fresh_name, saved);
    _kest_string_free(&fresh);
    return KEST_LOCK_FILE_FAILED;
  }

  KestLockFileResult result;
  saved = exchange(fresh_name, lock_name);
  if (saved == ENOENT) {
    // The lock went away meanwhile: the name is free for an ordinary try.
    unlink(fresh_name);
    result = _kest_lock_file_create(name, error);
  } else if (saved != 0) {
    unlink(fresh_name);
    set_errno_error(error, "Could not take over lock file", lock_name, saved);
    result = KEST_LOCK_FILE_FAILED;
  } else {
    // Our file holds the lock's name now; what had it is under the
    // temporary name.
    KestLockFileState taken;
    if (get_state(fresh_name, &taken) && _kest_lock_file_state_equal(&taken, stale)) {
      unlink(fresh_name);
      result = KEST_LOCK_FILE_TAKEN;
    } else {
      // Somebody's live lock: give it its name back.  Should its holder
      // have released it (removing our file) meanwhile, the name stays
      // free and its old file goes.
      exchange(fresh_name, lock_name);
      unlink(fresh_name);
      result = KEST_LOCK_FILE_BUSY;
    }
  }
  _kest_string_free(&fresh);
  return result;
}

bool _kest_lock_file_release(const KestString *name, KestError *error) {
  if (unlink(text(name)) < 0) {
    set_errno_error(error, "Failed to delete file", text(name), errno);
    return false;
  }
  return true;
}
