// Creating, removing and listing directories.
#ifndef KEST_DIRECTORY_H
#define KEST_DIRECTORY_H

#include "kest/kest-errors.h"

struct KestString;
struct KestDirIter;

// mkdir with mode 0700; a directory that already exists counts as success.
bool _kest_create_directory(const KestString *filename, KestError *error);
bool _kest_delete_directory(const KestString *filename, KestError *error);

// An open directory stream, or null with `error` set.
KestDirIter *_kest_directory_open(const KestString *filename, KestError *error);
// Replaces the contents of `filename` by the next entry other than "." and
// "..".  False at the end, with `error` set only if reading failed.
bool _kest_directory_get_next_file(KestDirIter *iter, KestString *filename, KestError *error);
void _kest_directory_close(KestDirIter *iter);

#endif
