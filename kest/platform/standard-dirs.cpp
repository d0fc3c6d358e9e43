// Session services are looked for under the user's data directory first,
// then under each system data directory, then under the data directory
// the system was installed with.
#include "kest/platform/standard-dirs.h"

#include "kest/platform/build-paths.h"
#include "kest/platform/paths.h"
#include "kest/platform/process.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-users.h"

// Supplies the default configuration file paths and builds the service directory lists. Each list
// starts as one colon-separated string in a temporary buffer, which is then split with a suffix
// naming the service subdirectory. The order of the appends is therefore the search order. The
// session list depends on the environment and the current user's home directory, while the system
// list is fixed.
bool _kest_append_system_config_file(KestString *str) { return _kest_string_append(str, KEST_SYSTEM_CONFIG_FILE); }

bool _kest_append_session_config_file(KestString *str) { return _kest_string_append(str, KEST_SESSION_CONFIG_FILE); }

namespace {

bool build_session_dirs(KestString *dirs) {
  const char *data_home = _kest_getenv("XDG_DATA_HOME");
  if (data_home != nullptr) {
    if (!_kest_string_append(dirs, data_home))
      return false;
  } else {
    const KestString *homedir;
    if (!_kest_homedir_from_current_process(&homedir))
      return false;
    // Copies the whole home directory onto the end of dirs. With neither variable set and a home
    // of /home/ann, dirs ends up as "/home/ann/.local/share:/usr/local/share:/usr/share:" followed
    // by KEST_DATADIR.
    if (!_kest_string_copy(homedir, 0, dirs, _kest_string_get_length(dirs)) ||
        !_kest_string_append(dirs, "/.local/share"))
      return false;
  }
  if (!_kest_string_append(dirs, ":"))
    return false;

  const char *data_dirs = _kest_getenv("XDG_DATA_DIRS");
  if (data_dirs != nullptr) {
    if (!_kest_string_append(dirs, data_dirs) || !_kest_string_append(dirs, ":"))
      return false;
  } else if (!_kest_string_append(dirs, "/usr/local/share:/usr/share:")) {
    return false;
  }
  return _kest_string_append(dirs, KEST_DATADIR);
}

}  // namespace

bool _kest_get_standard_session_servicedirs(KestList **dirs) {
  KestString servicedir_path;
  if (!_kest_string_init(&servicedir_path))
    return false;
  bool ok = build_session_dirs(&servicedir_path) &&
            _kest_split_paths_and_append(&servicedir_path, "/kest-1/services", dirs);
  _kest_string_free(&servicedir_path);
  return ok;
}

bool _kest_get_standard_system_servicedirs(KestList **dirs) {
  KestString servicedir_path;
  if (!_kest_string_init(&servicedir_path))
    return false;
  // No environment variable is consulted here, so the caller's environment cannot change where
  // system services come from. The && chain stops at the first failed append, and the buffer is
  // freed either way.
  bool ok = _kest_string_append(&servicedir_path, "/usr/local/share:/usr/share:") &&
            _kest_string_append(&servicedir_path, KEST_DATADIR) && _kest_string_append(&servicedir_path, ":/lib") &&
            _kest_split_paths_and_append(&servicedir_path, "/kest-1/system-services", dirs);
  _kest_string_free(&servicedir_path);
  return ok;
}
