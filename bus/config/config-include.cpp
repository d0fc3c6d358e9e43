// Inclusion of other configuration files and of directories of them, and
// the merge of an included file's results into the including parser.
#include <string.h>
#include <sys/stat.h>

#include "bus/common/bus-errors.h"
#include "bus/config/config-loader.h"
#include "bus/config/config-parser-internal.h"
#include "bus/config/config-parser.h"
#include "bus/policy/policy.h"
#include "kest/foundation/diagnostics.h"
#include "kest/platform/directory.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "kest/platform/paths.h"
#include "kest/platform/system-log.h"

namespace {

// Whether `name` is a file along the chain being included: the same name,
// or another name of the same file (a different spelling of the path, a
// link), which would otherwise include itself without end.
bool is_being_included(BusConfigParser *parser, const char *name) {
  struct stat candidate;
  // A failed stat, as for a file that does not exist, leaves only the comparison of names below.
  bool have_candidate = stat(name, &candidate) == 0;
  KestList **chain = parser->included_files;
  for (KestList *link = _kest_list_get_first_link(chain); link != nullptr; link = _kest_list_get_next_link(chain, link)) {
    const char *other = static_cast<const char *>(link->data);
    if (strcmp(other, name) == 0)
      return true;
    struct stat sb;
    // An inode number is unique only within one device, so both numbers have to match.
    if (have_candidate && stat(other, &sb) == 0 && sb.st_dev == candidate.st_dev && sb.st_ino == candidate.st_ino)
      return true;
  }
  return false;
}

// Ownership passes to `to`, and clearing the source keeps the included parser's unref from freeing
// the string again. A null source leaves the including file's value alone, so only settings the
// included file really made replace earlier ones.
bool move_string(char **to, char **from) {
  if (*from != nullptr) {
    kest_free(*to);
    *to = *from;
    *from = nullptr;
  }
  return true;
}

// Moves the links themselves, front to end, so document order survives and no memory is needed.
void move_list(KestList **to, KestList **from) {
  while (*from != nullptr) {
    KestList *link = _kest_list_pop_first_link(from);
    _kest_list_append_link(to, link);
  }
}

// Drains `included` into `parser`. The steps that can run out of memory come first; everything
// after the context table only relinks or swaps pointers. A failure may leave `parser` partly
// merged, which is why callers must give up on it.
bool merge_included(BusConfigParser *parser, BusConfigParser *included, KestError *error) {
  if (!bus_policy_merge(parser->policy, included->policy)) {
    bus_set_oom(error);
    return false;
  }

  KestHashIter iter;
  _kest_hash_iter_init(included->service_context_table, &iter);
  while (_kest_hash_iter_next(&iter)) {
    // The included table still owns its strings and frees them with itself, so the including table
    // gets copies.
    char *key = _kest_strdup(_kest_hash_iter_get_string_key(&iter));
    char *value = _kest_strdup(static_cast<const char *>(_kest_hash_iter_get_value(&iter)));
    if (key == nullptr || value == nullptr ||
        !_kest_hash_table_insert_string(parser->service_context_table, key, value)) {
      kest_free(key);
      kest_free(value);
      bus_set_oom(error);
      return false;
    }
  }

  move_string(&parser->user, &included->user);
  move_string(&parser->bus_type, &included->bus_type);
  move_string(&parser->pidfile, &included->pidfile);
  move_string(&parser->servicehelper, &included->servicehelper);

  // <syslog/> and <allow_anonymous/> count only where they stand in the
  // top-level file; an included file does not pass them on.
  if (included->fork)
    parser->fork = true;
  // These flags can be turned on by an included file but not off, since a clear flag may just mean
  // the element was absent.
  if (included->keep_umask)
    parser->keep_umask = true;

  move_list(&parser->listen_on, &included->listen_on);
  move_list(&parser->mechanisms, &included->mechanisms);
  move_list(&parser->conf_dirs, &included->conf_dirs);
  while (included->service_dirs != nullptr) {
    KestList *link = _kest_list_pop_first_link(&included->service_dirs);
    char *dir = static_cast<char *>(link->data);
    bool duplicate = false;
    for (KestList *l = _kest_list_get_first_link(&parser->service_dirs); l != nullptr;
         l = _kest_list_get_next_link(&parser->service_dirs, l))
      duplicate = duplicate || strcmp(static_cast<const char *>(l->data), dir) == 0;
    // The list must hold no two equal strings, so the first occurrence keeps its place and the
    // later one is freed together with its link.
    if (duplicate) {
      kest_free(dir);
      _kest_list_free_link(link);
    } else {
      _kest_list_append_link(&parser->service_dirs, link);
    }
  }
  return true;
}

}  // namespace

bool bus_config_include_file(BusConfigParser *parser, const KestString *filename, bool ignore_missing,
                             KestError *error) {
  const char *name = _kest_string_get_const_data(filename);
  if (is_being_included(parser, name)) {
    bus_config_set_failed(error, "Circular inclusion of file '%s'", name);
    return false;
  }
  // The chain borrows `name` from `filename`, so the entry must come off again before this
  // function returns.
  if (!_kest_list_append(parser->included_files, const_cast<char *>(name))) {
    bus_set_oom(error);
    return false;
  }

  KestError tmp_error = KEST_ERROR_INIT;
  BusConfigParser *included = bus_config_load(filename, false, parser, &tmp_error);
  // Removed whether or not the load succeeded. The chain thus holds only files still open, and
  // including the same file twice in a row is not taken for a circle.
  _kest_list_remove_last(parser->included_files, const_cast<char *>(name));

  if (included == nullptr) {
    if (ignore_missing && kest_error_has_name(&tmp_error, KEST_ERROR_FILE_NOT_FOUND)) {
      kest_error_free(&tmp_error);
      return true;
    }
    kest_move_error(&tmp_error, error);
    return false;
  }

  bool ok = merge_included(parser, included, error);
  // The included parser started from a copy of these limits, so copying the whole struct back
  // keeps the earlier values and adds its changes.
  if (ok)
    parser->limits = included->limits;
  bus_config_parser_unref(included);
  return ok;
}

bool bus_config_include_dir(BusConfigParser *parser, const KestString *dirname, KestError *error) {
  KestDirIter *dir = _kest_directory_open(dirname, error);
  if (dir == nullptr)
    return false;

  KestString entry, path;
  // Both results are kept apart so that the cleanup frees only the strings that were set up.
  bool entry_ok = _kest_string_init(&entry);
  bool path_ok = _kest_string_init(&path);
  bool ok = entry_ok && path_ok;
  if (!ok)
    bus_set_oom(error);

  KestError tmp_error = KEST_ERROR_INIT;
  while (ok && _kest_directory_get_next_file(dir, &entry, &tmp_error)) {
    if (!_kest_string_ends_with_c_str(&entry, ".conf"))
      continue;
    _kest_string_set_length(&path, 0);
    if (!_kest_string_copy(dirname, 0, &path, 0) || !_kest_concat_dir_and_file(&path, &entry)) {
      bus_set_oom(error);
      ok = false;
      break;
    }
    // Missing files are ignored because an entry may vanish between the listing and the load.
    // Other errors cost only this file: nothing is merged until it has loaded completely.
    if (!bus_config_include_file(parser, &path, true, &tmp_error)) {
      // Running out of memory is not a fault of the file: skipping it
      // would load the configuration without it.
      if (bus_error_is_oom(&tmp_error)) {
        kest_move_error(&tmp_error, error);
        ok = false;
        break;
      }
      _kest_system_log(KEST_SYSTEM_LOG_INFO, "Encountered error '%s' while parsing '%s'\n", tmp_error.message,
                       _kest_string_get_const_data(&path));
      kest_error_free(&tmp_error);
    }
  }
  // The loop also ends when reading the directory fails, and only the error tells that from the
  // last entry. Errors of skipped files were freed above, so they cannot be mistaken for it.
  if (ok && kest_error_is_set(&tmp_error)) {
    kest_move_error(&tmp_error, error);
    ok = false;
  }
  kest_error_free(&tmp_error);
  _kest_directory_close(dir);
  if (entry_ok)
    _kest_string_free(&entry);
  if (path_ok)
    _kest_string_free(&path);
  if (!ok)
    return false;

  // Recorded only after the whole directory was processed, and as a copy, because the caller frees
  // its path afterwards.
  char *copy = nullptr;
  if (!_kest_string_copy_data(dirname, &copy) || !_kest_list_append(&parser->conf_dirs, copy)) {
    kest_free(copy);
    bus_set_oom(error);
    return false;
  }
  return true;
}
