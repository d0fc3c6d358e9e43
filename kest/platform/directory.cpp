// Creating, removing and listing directories; apart so that service and
// configuration directories are read one way.
#include "kest/platform/directory.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kest/kest-memory.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-errors.h"

struct KestDirIter {
  DIR *d;
};

bool _kest_create_directory(const KestString *filename, KestError *error) {
  const char *name = _kest_string_get_const_data(filename);
  if (mkdir(name, 0700) == 0)
    return true;
  int saved = errno;
  if (saved == EEXIST) {
    // Only a directory is what the caller asked for; a file or a socket
    // of that name is not.
    struct stat sb;
    if (stat(name, &sb) == 0 && S_ISDIR(sb.st_mode))
      return true;
  }
  kest_set_error(error, _kest_error_from_errno(saved), "Failed to create directory %s: %s\n", name,
                 _kest_strerror(saved));
  return false;
}

bool _kest_delete_directory(const KestString *filename, KestError *error) {
  const char *name = _kest_string_get_const_data(filename);
  if (rmdir(name) < 0) {
    kest_set_error(error, KEST_ERROR_FAILED, "Failed to remove directory %s: %s\n", name, _kest_strerror(errno));
    return false;
  }
  return true;
}

KestDirIter *_kest_directory_open(const KestString *filename, KestError *error) {
  const char *name = _kest_string_get_const_data(filename);
  KestDirIter *iter = kest_new0(KestDirIter, 1);
  if (iter == nullptr) {
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, "Could not allocate memory for directory iterator");
    return nullptr;
  }
  iter->d = opendir(name);
  if (iter->d == nullptr) {
    int saved = errno;
    kest_free(iter);
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to read directory \"%s\": %s", name,
                   _kest_strerror(saved));
    return nullptr;
  }
  return iter;
}

bool _kest_directory_get_next_file(KestDirIter *iter, KestString *filename, KestError *error) {
  while (true) {
    errno = 0;
    struct dirent *ent = readdir(iter->d);
    if (ent == nullptr) {
      if (errno != 0)
        kest_set_error(error, _kest_error_from_errno(errno), "%s", _kest_strerror(errno));
      return false;
    }
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0)
      continue;
    if (!_kest_string_set_length(filename, 0) || !_kest_string_append(filename, ent->d_name)) {
      kest_set_error_const(error, KEST_ERROR_NO_MEMORY, "No memory to read directory entry");
      return false;
    }
    return true;
  }
}

void _kest_directory_close(KestDirIter *iter) {
  closedir(iter->d);
  kest_free(iter);
}
