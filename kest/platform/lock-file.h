// Lock files: a file created exclusively marks that its creator holds the
// lock until it removes the file again.  Taking a lock never waits; a
// lock file left behind by a holder that died is taken over atomically,
// so that two takers can never both come out holding it.
#ifndef KEST_LOCK_FILE_H
#define KEST_LOCK_FILE_H

#include "kest/kest-errors.h"

struct KestString;

enum KestLockFileResult {
  KEST_LOCK_FILE_TAKEN,  // the caller holds the lock
  KEST_LOCK_FILE_BUSY,   // somebody else's lock file is in the way
  KEST_LOCK_FILE_FAILED  // the lock cannot be taken at all; error set
};

// What a lock file was when it was looked at: which file, and when it
// was last changed.
struct KestLockFileState {
  unsigned long long device;
  unsigned long long inode;
  long mtime_sec;
  long mtime_nsec;
  bool regular;  // a plain file, not a directory, link or anything else
};

// One attempt at creating the lock file `name` (mode 0600).  BUSY only
// when something already has that name; any other failure is FAILED.
KestLockFileResult _kest_lock_file_create(const KestString *name, KestError *error);

// Looks at what has the name `name`, without following a symbolic link;
// false when nothing does (or it cannot be looked at).
bool _kest_lock_file_get_state(const KestString *name, KestLockFileState *state);
bool _kest_lock_file_state_equal(const KestLockFileState *a, const KestLockFileState *b);

// Takes over the lock file `name` that was found as `stale`: a fresh lock
// file is swapped into its place in one step, and the file taken out is
// checked to be that same stale one.  When it is not (its holder released
// it and somebody else took the lock meanwhile), the swap is undone, in
// one step as well, and the answer is BUSY.  Only a regular file is ever
// taken over.  When the name is free by then, this is one more attempt at
// creating it.
KestLockFileResult _kest_lock_file_take_over(const KestString *name, const KestLockFileState *stale,
                                             KestError *error);

// Removes the lock file the caller holds.
bool _kest_lock_file_release(const KestString *name, KestError *error);

#endif
