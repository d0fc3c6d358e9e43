// File name manipulation and the temporary directory; apart as name rules
// shared by the platform files.
#include "kest/platform/paths.h"

#include <string.h>

#include "kest/kest-memory.h"
#include "kest/foundation/list.h"
#include "kest/platform/process.h"
#include "kest/foundation/string-buffer.h"

// Works on path text alone, without touching the file system, except that _kest_get_tmpdir
// consults the environment. Results are appended to strings the caller owns, and false means that
// memory ran out. Splitting a path list builds each entry with _kest_concat_dir_and_file, so a
// suffix is joined under the same slash rules as any other component.
bool _kest_concat_dir_and_file(KestString *dir, const KestString *next_component) {
  int dir_len = _kest_string_get_length(dir);
  int file_len = _kest_string_get_length(next_component);
  if (dir_len == 0 || file_len == 0)
    return true;
  bool dir_ends_in_slash = _kest_string_get_byte(dir, dir_len - 1) == '/';
  bool file_starts_with_slash = _kest_string_get_byte(next_component, 0) == '/';
  if (dir_ends_in_slash && file_starts_with_slash)
    return _kest_string_copy_len(next_component, 1, file_len - 1, dir, dir_len);
  if (!dir_ends_in_slash && !file_starts_with_slash) {
    if (!_kest_string_append_byte(dir, '/'))
      return false;
    // If the copy fails, the slash just added is cut off again, so dir ends up as it was.
    if (!_kest_string_copy(next_component, 0, dir, dir_len + 1)) {
      (void)_kest_string_set_length(dir, dir_len);
      return false;
    }
    return true;
  }
  return _kest_string_copy(next_component, 0, dir, dir_len);
}

bool _kest_path_is_absolute(const KestString *path) {
  return _kest_string_get_length(path) > 0 && _kest_string_get_byte(path, 0) == '/';
}

bool _kest_string_get_dirname(const KestString *filename, KestString *dirname) {
  int end = _kest_string_get_length(filename);
  if (end == 0)
    return _kest_string_append(dirname, ".");

  // Trailing slashes, but not a leading one.
  while (end > 1 && _kest_string_get_byte(filename, end - 1) == '/')
    --end;
  // For "/a//b", sep first stops at 3, the slash before "b". The loop over repeated slashes then
  // moves it to 2, and the two bytes "/a" are copied.
  int sep = end - 1;
  while (sep >= 0 && _kest_string_get_byte(filename, sep) != '/')
    --sep;
  if (sep < 0)
    return _kest_string_append(dirname, ".");
  // The slashes before the last component.
  while (sep > 0 && _kest_string_get_byte(filename, sep - 1) == '/')
    --sep;
  // Only the root is left, as for "/foo" or "//foo"; copying sep bytes would give an empty name.
  if (sep == 0)
    return _kest_string_append(dirname, "/");
  return _kest_string_copy_len(filename, 0, sep, dirname, _kest_string_get_length(dirname));
}

namespace {

// Frees the data of the links added after `old_length` links.
void remove_added(KestList **list, int old_length) {
  // Popping from the end is right because new entries are only appended; those the caller already
  // had stay.
  while (_kest_list_get_length(list) > old_length)
    kest_free(_kest_list_pop_last(list));
}

}  // namespace

bool _kest_split_paths_and_append(const KestString *dirs, const char *suffix, KestList **dir_list) {
  int old_length = _kest_list_get_length(dir_list);
  KestString suffix_str;
  _kest_string_init_const(&suffix_str, suffix);

  int len = _kest_string_get_length(dirs);
  int start = 0;
  // The bound is inclusive so that the piece after a last ':' is handled too. "a: :b" gives "a", "
  // " and "b", of which the blank one is skipped; then start is 6, past the length 5, and the loop
  // ends.
  while (start <= len) {
    int end;
    if (!_kest_string_find(dirs, start, ":", &end))
      end = len;

    KestString piece;
    if (!_kest_string_init(&piece)) {
      remove_added(dir_list, old_length);
      return false;
    }
    char *copy = nullptr;
    bool ok = _kest_string_copy_len(dirs, start, end - start, &piece, 0);
    if (ok) {
      _kest_string_chop_white(&piece);
      if (_kest_string_get_length(&piece) > 0) {
        ok = _kest_concat_dir_and_file(&piece, &suffix_str) && _kest_string_steal_data(&piece, &copy);
        // The list takes over the stolen block only if the append succeeds; otherwise it is still
        // ours to free.
        if (ok && !_kest_list_append(dir_list, copy)) {
          kest_free(copy);
          ok = false;
        }
      }
    }
    _kest_string_free(&piece);
    if (!ok) {
      remove_added(dir_list, old_length);
      return false;
    }
    start = end + 1;
  }
  return true;
}

const char *_kest_get_tmpdir() {
  // Kept for the life of the process, so later changes to these variables do not alter which one
  // was chosen.
  static const char *tmpdir = nullptr;
  if (tmpdir == nullptr) {
    const char *names[] = {"TMPDIR", "TMP", "TEMP"};
    for (const char *name : names) {
      const char *value = _kest_getenv(name);
      if (value != nullptr && *value != '\0') {
        tmpdir = value;
        break;
      }
    }
    if (tmpdir == nullptr)
      tmpdir = "/tmp";
  }
  return tmpdir;
}
