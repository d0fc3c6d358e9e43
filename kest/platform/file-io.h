// Whole-file reading and atomic writing, and single-file operations.
// Every failure is reported through `error` with the file name and the
// system's error text.
#ifndef KEST_FILE_IO_H
#define KEST_FILE_IO_H

#include "kest/kest-errors.h"

struct KestString;

// Files larger than this are refused by _kest_file_get_contents.
inline constexpr unsigned long KEST_MAX_FILE_CONTENTS = 1048576;

struct KestStat {
  unsigned long mode;
  unsigned long nlink;
  unsigned long uid;
  unsigned long gid;
  unsigned long size;
  unsigned long atime;
  unsigned long mtime;
  unsigned long ctime;
};

// Appends the contents of a regular file of at most
// KEST_MAX_FILE_CONTENTS bytes to `str`.  An empty file of any kind reads
// as nothing.  On failure `str` is as it was.
bool _kest_file_get_contents(KestString *str, const KestString *filename, KestError *error);

// Replaces `filename` by a file holding `str`, through a temporary file in
// the same directory that is renamed over it, so that a reader sees either
// the old or the new contents.  The new file has mode 0644 when
// `world_readable`, else 0600.  On failure the temporary file is removed.
bool _kest_string_save_to_file(const KestString *str, const KestString *filename, bool world_readable,
                               KestError *error);

bool _kest_make_file_world_readable(const KestString *filename, KestError *error);
// Creates an empty file with mode 0600; fails when it already exists.
bool _kest_create_file_exclusively(const KestString *filename, KestError *error);
bool _kest_delete_file(const KestString *filename, KestError *error);
bool _kest_file_exists(const char *file);
bool _kest_stat(const KestString *filename, KestStat *statbuf, KestError *error);

#endif
