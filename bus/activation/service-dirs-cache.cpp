// The cache of service files: which bus names the service directories
// provide and how to start each.  It is rebuilt on every reload and kept
// fresh lazily: a cached name has its file checked again before each use,
// and a name that is not cached makes every directory be read again.
//
// Every problem with one service file only skips that file; running out of
// memory ends the operation.
#include <string.h>

#include "bus/common/bus-errors.h"
#include "bus/activation/activation.h"
#include "bus/core/context.h"
#include "bus/activation/desktop-file.h"
#include "kest/platform/directory.h"
#include "kest/platform/file-io.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-memory.h"
#include "kest/foundation/list.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/string-buffer.h"

namespace {

BusActivationEntry *entry_ref(BusActivationEntry *entry) {
  entry->refcount += 1;
  return entry;
}

// Table value releasers; the tables hand them null for an entry that
// never got a value.
void entry_unref_void(void *entry) {
  if (entry != nullptr)
    bus_activation_entry_unref(static_cast<BusActivationEntry *>(entry));
}
void directory_unref_void(void *dir) {
  if (dir != nullptr)
    bus_service_directory_unref(static_cast<BusServiceDirectory *>(dir));
}

// Appends "dir/filename" to an initialised, empty string.
bool build_path(KestString *path, const char *dir, const char *filename) {
  return _kest_string_append(path, dir) && _kest_string_append(path, "/") && _kest_string_append(path, filename);
}

// Takes the entry out of the name table if the table holds it under its
// name (a file whose new name clashed is no longer there).
void remove_from_names(BusActivation *activation, BusActivationEntry *entry) {
  if (_kest_hash_table_lookup_string(activation->entries, entry->name) == entry)
    _kest_hash_table_remove_string(activation->entries, entry->name);
}

// The values a service file provides, read before anything is changed.
struct ServiceFileValues {
  char *name = nullptr;
  char *exec = nullptr;
  char *user = nullptr;
  char *systemd_service = nullptr;
  ~ServiceFileValues() {
    kest_free(name);
    kest_free(exec);
    kest_free(user);
    kest_free(systemd_service);
  }
};

// An optional key: absent is fine, only running out of memory fails.
bool get_optional(BusDesktopFile *desktop_file, const char *key, char **value, KestError *error) {
  KestError local = KEST_ERROR_INIT;
  if (bus_desktop_file_get_string(desktop_file, KEST_SERVICE_SECTION, key, value, &local))
    return true;
  if (bus_error_is_oom(&local)) {
    kest_move_error(&local, error);
    return false;
  }
  kest_error_free(&local);
  *value = nullptr;
  return true;
}

// Adds the service a loaded file describes, or updates the entry of a file
// that was read before.
bool update_desktop_file_entry(BusActivation *activation, BusServiceDirectory *s_dir, const char *filename,
                               BusDesktopFile *desktop_file, KestError *error) {
  KestString path;
  if (!_kest_string_init(&path)) {
    bus_set_oom(error);
    return false;
  }
  KestStat stat_buf;
  bool have_path = build_path(&path, s_dir->dir_c, filename);
  bool stat_ok = have_path && _kest_stat(&path, &stat_buf, nullptr);
  _kest_string_free(&path);
  if (!have_path) {
    bus_set_oom(error);
    return false;
  }
  if (!stat_ok) {
    kest_set_error(error, KEST_ERROR_FAILED, "Can't stat the service file\n");
    return false;
  }

  ServiceFileValues v;
  if (!bus_desktop_file_get_string(desktop_file, KEST_SERVICE_SECTION, KEST_SERVICE_NAME, &v.name, error) ||
      !bus_desktop_file_get_string(desktop_file, KEST_SERVICE_SECTION, KEST_SERVICE_EXEC, &v.exec, error) ||
      !get_optional(desktop_file, KEST_SERVICE_USER, &v.user, error) ||
      !get_optional(desktop_file, KEST_SERVICE_SYSTEMD_SERVICE, &v.systemd_service, error))
    return false;

  BusActivationEntry *entry =
      static_cast<BusActivationEntry *>(_kest_hash_table_lookup_string(s_dir->entries, filename));
  if (entry != nullptr) {
    // The file changed since it was read.
    entry_ref(entry);
    remove_from_names(activation, entry);
    if (_kest_hash_table_lookup_string(activation->entries, v.name) != nullptr) {
      kest_set_error(error, KEST_ERROR_FAILED,
                     "The new service name \"%s\" of service file \"%s\" is already in cache, ignoring\n", v.name,
                     filename);
      bus_activation_entry_unref(entry);
      return false;
    }
    // Swap the new values in; the old ones go with `v`.
    char *tmp = entry->name;
    entry->name = v.name;
    v.name = tmp;
    tmp = entry->exec;
    entry->exec = v.exec;
    v.exec = tmp;
    tmp = entry->user;
    entry->user = v.user;
    v.user = tmp;
    tmp = entry->systemd_service;
    entry->systemd_service = v.systemd_service;
    v.systemd_service = tmp;
    entry->mtime = stat_buf.mtime;
    bool inserted = _kest_hash_table_insert_string(activation->entries, entry->name, entry_ref(entry));
    if (!inserted) {
      bus_activation_entry_unref(entry);  // the reference meant for the table
      bus_set_oom(error);
    }
    bus_activation_entry_unref(entry);
    return inserted;
  }

  if (_kest_hash_table_lookup_string(activation->entries, v.name) != nullptr) {
    kest_set_error(error, KEST_ERROR_FAILED, "Service %s already exists in activation entry list\n", v.name);
    return false;
  }

  entry = kest_new0(BusActivationEntry, 1);
  if (entry == nullptr) {
    bus_set_oom(error);
    return false;
  }
  entry->refcount = 1;
  entry->s_dir = s_dir;
  entry->mtime = stat_buf.mtime;
  entry->filename = _kest_strdup(filename);
  if (entry->filename == nullptr) {
    bus_activation_entry_unref(entry);
    bus_set_oom(error);
    return false;
  }
  entry->name = v.name;
  entry->exec = v.exec;
  entry->user = v.user;
  entry->systemd_service = v.systemd_service;
  v.name = v.exec = v.user = v.systemd_service = nullptr;

  if (!_kest_hash_table_insert_string(activation->entries, entry->name, entry_ref(entry))) {
    bus_activation_entry_unref(entry);
    bus_activation_entry_unref(entry);
    bus_set_oom(error);
    return false;
  }
  if (!_kest_hash_table_insert_string(s_dir->entries, entry->filename, entry_ref(entry))) {
    bus_activation_entry_unref(entry);
    _kest_hash_table_remove_string(activation->entries, entry->name);
    bus_activation_entry_unref(entry);
    bus_set_oom(error);
    return false;
  }
  bus_activation_entry_unref(entry);
  return true;
}

// Loads one service file and adds or updates its entry.  Only running out
// of memory is a failure; any other problem skips the file.
bool load_service_file(BusActivation *activation, BusServiceDirectory *s_dir, const char *filename,
                       KestError *error) {
  KestString path;
  if (!_kest_string_init(&path)) {
    bus_set_oom(error);
    return false;
  }
  if (!build_path(&path, s_dir->dir_c, filename)) {
    _kest_string_free(&path);
    bus_set_oom(error);
    return false;
  }
  KestError local = KEST_ERROR_INIT;
  BusDesktopFile *desktop_file = bus_desktop_file_load(&path, &local);
  _kest_string_free(&path);
  if (desktop_file != nullptr) {
    update_desktop_file_entry(activation, s_dir, filename, desktop_file, &local);
    bus_desktop_file_free(desktop_file);
  }
  if (bus_error_is_oom(&local)) {
    kest_move_error(&local, error);
    return false;
  }
  kest_error_free(&local);
  return true;
}

// Re-checks a cached entry against its file.  *updated_entry receives the
// entry as it now is, or null when its file is gone (the entry is then
// dropped from both tables).  False only when memory runs out.
bool check_service_file(BusActivation *activation, BusActivationEntry *entry, BusActivationEntry **updated_entry,
                        KestError *error) {
  KestString path;
  if (!_kest_string_init(&path)) {
    bus_set_oom(error);
    return false;
  }
  if (!build_path(&path, entry->s_dir->dir_c, entry->filename)) {
    _kest_string_free(&path);
    bus_set_oom(error);
    return false;
  }
  KestStat stat_buf;
  if (!_kest_stat(&path, &stat_buf, nullptr)) {
    _kest_string_free(&path);
    BusServiceDirectory *s_dir = entry->s_dir;
    entry_ref(entry);
    remove_from_names(activation, entry);
    _kest_hash_table_remove_string(s_dir->entries, entry->filename);
    bus_activation_entry_unref(entry);
    *updated_entry = nullptr;
    return true;
  }

  *updated_entry = entry;
  if (stat_buf.mtime <= entry->mtime) {
    _kest_string_free(&path);
    return true;
  }

  KestError local = KEST_ERROR_INIT;
  BusDesktopFile *desktop_file = bus_desktop_file_load(&path, &local);
  _kest_string_free(&path);
  if (desktop_file != nullptr) {
    // The entry stays alive through its directory whatever happens here.
    update_desktop_file_entry(activation, entry->s_dir, entry->filename, desktop_file, &local);
    bus_desktop_file_free(desktop_file);
  }
  if (bus_error_is_oom(&local)) {
    kest_move_error(&local, error);
    return false;
  }
  kest_error_free(&local);
  return true;
}

// Reads every ".service" file of the directory into the cache, re-checking
// the files it has read before.
bool update_directory(BusActivation *activation, BusServiceDirectory *s_dir, KestError *error) {
  KestString dir;
  _kest_string_init_const(&dir, s_dir->dir_c);
  KestDirIter *iter = _kest_directory_open(&dir, error);
  if (iter == nullptr)
    return false;

  KestString filename;
  if (!_kest_string_init(&filename)) {
    _kest_directory_close(iter);
    bus_set_oom(error);
    return false;
  }
  bool ok = true;
  KestError read_error = KEST_ERROR_INIT;
  while (ok && _kest_directory_get_next_file(iter, &filename, &read_error)) {
    if (!_kest_string_ends_with_c_str(&filename, ".service"))
      continue;
    const char *name = _kest_string_get_const_data(&filename);
    BusActivationEntry *entry =
        static_cast<BusActivationEntry *>(_kest_hash_table_lookup_string(s_dir->entries, name));
    if (entry != nullptr) {
      BusActivationEntry *updated = nullptr;
      ok = check_service_file(activation, entry, &updated, error);
    } else {
      ok = load_service_file(activation, s_dir, name, error);
    }
  }
  if (ok && kest_error_is_set(&read_error)) {
    kest_move_error(&read_error, error);
    ok = false;
  }
  kest_error_free(&read_error);
  _kest_string_free(&filename);
  _kest_directory_close(iter);
  return ok;
}

BusServiceDirectory *service_directory_new(const char *dir_c) {
  BusServiceDirectory *s_dir = kest_new0(BusServiceDirectory, 1);
  if (s_dir == nullptr)
    return nullptr;
  s_dir->refcount = 1;
  s_dir->dir_c = _kest_strdup(dir_c);
  if (s_dir->dir_c != nullptr)
    s_dir->entries = _kest_hash_table_new(KEST_HASH_STRING, nullptr, entry_unref_void);
  if (s_dir->entries == nullptr) {
    bus_service_directory_unref(s_dir);
    return nullptr;
  }
  return s_dir;
}

}  // namespace

void bus_activation_entry_unref(BusActivationEntry *entry) {
  entry->refcount -= 1;
  if (entry->refcount > 0)
    return;
  kest_free(entry->name);
  kest_free(entry->exec);
  kest_free(entry->user);
  kest_free(entry->systemd_service);
  kest_free(entry->filename);
  kest_free(entry);
}

void bus_service_directory_unref(BusServiceDirectory *dir) {
  dir->refcount -= 1;
  if (dir->refcount > 0)
    return;
  if (dir->entries != nullptr)
    _kest_hash_table_unref(dir->entries);
  kest_free(dir->dir_c);
  kest_free(dir);
}

bool bus_activation_reload(BusActivation *activation, const KestString *address, KestList **directories,
                           KestError *error) {
  char *new_address = nullptr;
  if (!_kest_string_copy_data(address, &new_address)) {
    bus_set_oom(error);
    return false;
  }
  KestHashTable *entries = _kest_hash_table_new(KEST_HASH_STRING, nullptr, entry_unref_void);
  KestHashTable *dirs = _kest_hash_table_new(KEST_HASH_STRING, nullptr, directory_unref_void);
  if (entries == nullptr || dirs == nullptr) {
    if (entries != nullptr)
      _kest_hash_table_unref(entries);
    if (dirs != nullptr)
      _kest_hash_table_unref(dirs);
    kest_free(new_address);
    bus_set_oom(error);
    return false;
  }

  kest_free(activation->server_address);
  activation->server_address = new_address;
  // The old directories go first: their tables refer to the old entries.
  if (activation->directories != nullptr)
    _kest_hash_table_unref(activation->directories);
  activation->directories = dirs;
  if (activation->entries != nullptr)
    _kest_hash_table_unref(activation->entries);
  activation->entries = entries;

  for (KestList *link = _kest_list_get_first_link(directories); link != nullptr;
       link = _kest_list_get_next_link(directories, link)) {
    const char *dir_c = static_cast<const char *>(link->data);
    if (_kest_hash_table_lookup_string(activation->directories, dir_c) != nullptr)
      continue;  // listed twice: read once
    BusServiceDirectory *s_dir = service_directory_new(dir_c);
    if (s_dir == nullptr) {
      bus_set_oom(error);
      return false;
    }
    if (!_kest_hash_table_insert_string(activation->directories, s_dir->dir_c, s_dir)) {
      bus_service_directory_unref(s_dir);
      bus_set_oom(error);
      return false;
    }
    KestError local = KEST_ERROR_INIT;
    if (!update_directory(activation, s_dir, &local) && bus_error_is_oom(&local)) {
      kest_move_error(&local, error);
      return false;
    }
    kest_error_free(&local);
  }
  return true;
}

BusActivationEntry *bus_activation_find_entry(BusActivation *activation, const char *name, KestError *error) {
  BusActivationEntry *entry =
      static_cast<BusActivationEntry *>(_kest_hash_table_lookup_string(activation->entries, name));
  if (entry != nullptr) {
    if (!check_service_file(activation, entry, &entry, error))
      return nullptr;
  } else {
    KestHashIter iter;
    _kest_hash_iter_init(activation->directories, &iter);
    while (_kest_hash_iter_next(&iter)) {
      BusServiceDirectory *s_dir = static_cast<BusServiceDirectory *>(_kest_hash_iter_get_value(&iter));
      KestError local = KEST_ERROR_INIT;
      if (!update_directory(activation, s_dir, &local) && bus_error_is_oom(&local)) {
        kest_move_error(&local, error);
        return nullptr;
      }
      kest_error_free(&local);
    }
    entry = static_cast<BusActivationEntry *>(_kest_hash_table_lookup_string(activation->entries, name));
  }
  if (entry == nullptr) {
    kest_set_error(error, KEST_ERROR_SERVICE_UNKNOWN, "The name %s was not provided by any .service files", name);
    return nullptr;
  }
  return entry;
}

bool bus_activation_list_services(BusActivation *activation, char ***listp, int *array_len) {
  int length = _kest_hash_table_get_n_entries(activation->entries);
  char **list = kest_new0(char *, length + 1);
  if (list == nullptr)
    return false;
  KestHashIter iter;
  _kest_hash_iter_init(activation->entries, &iter);
  int i = 0;
  while (_kest_hash_iter_next(&iter)) {
    BusActivationEntry *entry = static_cast<BusActivationEntry *>(_kest_hash_iter_get_value(&iter));
    list[i] = _kest_strdup(entry->name);
    if (list[i] == nullptr) {
      kest_free_string_array(list);
      return false;
    }
    i++;
  }
  *listp = list;
  if (array_len != nullptr)
    *array_len = i;
  return true;
}
