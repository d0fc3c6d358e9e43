// The steps of the launch helper, each stopping at the first failure.  The
// process runs set-user-id root on behalf of the system bus daemon, so it
// takes nothing from its environment: the configuration path and the
// daemon user are fixed when the program is built, the environment is
// emptied before anything else, and nothing is read for a caller other than
// the daemon user.
#include "bus/launch-helper/launch-helper.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "bus/common/bus-errors.h"
#include "bus/activation/activation-exit-codes.h"
#include "bus/config/config-loader.h"
#include "bus/config/config-parser.h"
#include "bus/activation/desktop-file.h"
#include "kest/platform/build-paths.h"
#include "kest/kest-memory.h"
#include "kest/foundation/list.h"
#include "kest/platform/paths.h"
#include "kest/platform/process.h"
#include "kest/foundation/shell-parse.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/user-info.h"
#include "kest/wire/validate.h"

namespace {

// The service sees these two variables and nothing else.
bool reset_environment(KestError *error) {
  if (!_kest_clearenv()) {
    kest_set_error(error, KEST_ERROR_SPAWN_SETUP_FAILED, "could not clear the environment");
    return false;
  }
  if (!_kest_setenv("KEST_STARTER_ADDRESS", KEST_SYSTEM_BUS_DEFAULT_ADDRESS) ||
      !_kest_setenv("KEST_STARTER_BUS_TYPE", "system")) {
    bus_set_oom(error);
    return false;
  }
  return true;
}

// Looks `username` up in the password database.  An unknown user is
// `unknown_error` with `format` (which takes the name); running out of
// memory stays NoMemory.
bool lookup_user(KestUserInfo *info, const char *username, const char *unknown_error, const char *format,
                 KestError *error) {
  KestString name;
  _kest_string_init_const(&name, username);
  KestError lookup_error = KEST_ERROR_INIT;
  if (_kest_user_info_fill(info, &name, &lookup_error))
    return true;
  if (bus_error_is_oom(&lookup_error))
    kest_move_error(&lookup_error, error);
  else {
    kest_error_free(&lookup_error);
    kest_set_error(error, unknown_error, format, username);
  }
  return false;
}

// Only the daemon user may run this program, and only a set-user-id root
// copy of it can switch users.
bool check_permissions(const char *daemon_user, KestError *error) {
  KestUserInfo info;
  if (!lookup_user(&info, daemon_user, KEST_ERROR_SPAWN_PERMISSIONS_INVALID, "cannot find user '%s'", error))
    return false;
  kest_uid_t uid = info.uid;
  _kest_user_info_free(&info);

  if (_kest_getuid() != uid) {
    kest_set_error(error, KEST_ERROR_SPAWN_PERMISSIONS_INVALID, "not invoked from user '%s'", daemon_user);
    return false;
  }
  if (_kest_geteuid() != 0) {
    kest_set_error(error, KEST_ERROR_SPAWN_PERMISSIONS_INVALID, "not setuid root");
    return false;
  }
  return true;
}

// The first "<bus name>.service" of the service directories, in their
// order, that loads.
BusDesktopFile *desktop_file_for_name(BusConfigParser *parser, const char *bus_name, KestError *error) {
  KestList **dirs = bus_config_parser_get_service_dirs(parser);
  KestString file_name;
  _kest_string_init_const(&file_name, bus_name);

  for (KestList *link = _kest_list_get_first_link(dirs); link != nullptr; link = _kest_list_get_next_link(dirs, link)) {
    KestString path;
    if (!_kest_string_init(&path)) {
      bus_set_oom(error);
      return nullptr;
    }
    if (!_kest_string_append(&path, static_cast<const char *>(link->data)) ||
        !_kest_concat_dir_and_file(&path, &file_name) || !_kest_string_append(&path, ".service")) {
      _kest_string_free(&path);
      bus_set_oom(error);
      return nullptr;
    }
    KestError load_error = KEST_ERROR_INIT;
    BusDesktopFile *desktop_file = bus_desktop_file_load(&path, &load_error);
    _kest_string_free(&path);
    if (desktop_file != nullptr)
      return desktop_file;
    if (bus_error_is_oom(&load_error)) {
      kest_move_error(&load_error, error);
      return nullptr;
    }
    kest_error_free(&load_error);
  }
  kest_set_error(error, KEST_ERROR_SPAWN_SERVICE_NOT_FOUND, "The name %s was not provided by any .service files",
                 bus_name);
  return nullptr;
}

// Gives up root for good: the user's groups, its primary group, then the
// user id itself (real, effective and saved ids alike, as root sets them).
bool switch_user(const char *username, KestError *error) {
  KestUserInfo info;
  if (!lookup_user(&info, username, KEST_ERROR_SPAWN_SETUP_FAILED, "cannot find user '%s'\n", error))
    return false;
  kest_uid_t uid = info.uid;
  kest_gid_t gid = info.primary_gid;
  _kest_user_info_free(&info);

  if (initgroups(username, static_cast<gid_t>(gid)) != 0) {
    kest_set_error(error, KEST_ERROR_SPAWN_SETUP_FAILED, "could not initialize groups");
    return false;
  }
  if (setgid(static_cast<gid_t>(gid)) != 0) {
    kest_set_error(error, KEST_ERROR_SPAWN_SETUP_FAILED, "cannot setgid group %i", static_cast<int>(gid));
    return false;
  }
  if (setuid(static_cast<uid_t>(uid)) != 0) {
    kest_set_error(error, KEST_ERROR_SPAWN_SETUP_FAILED, "cannot setuid user %i", static_cast<int>(uid));
    return false;
  }
  return true;
}

// Everything after the configuration is loaded: the configured daemon
// user, the service file, the user switch and the exec.
void launch_service(BusConfigParser *parser, const char *bus_name, KestError *error) {
  const char *configured_user = bus_config_parser_get_user(parser);
  if (!check_permissions(configured_user != nullptr ? configured_user : "", error))
    return;

  BusDesktopFile *desktop_file = desktop_file_for_name(parser, bus_name, error);
  if (desktop_file == nullptr)
    return;

  char *name = nullptr;
  char *exec = nullptr;
  char *user = nullptr;
  char **argv = nullptr;
  if (!bus_desktop_file_get_string(desktop_file, KEST_SERVICE_SECTION, KEST_SERVICE_NAME, &name, error))
    goto out;
  if (strcmp(name, bus_name) != 0) {
    kest_set_error(error, KEST_ERROR_SPAWN_FILE_INVALID, "Service '%s' does not match expected value", name);
    goto out;
  }
  if (!bus_desktop_file_get_string(desktop_file, KEST_SERVICE_SECTION, KEST_SERVICE_EXEC, &exec, error) ||
      !bus_desktop_file_get_string(desktop_file, KEST_SERVICE_SECTION, KEST_SERVICE_USER, &user, error))
    goto out;

  if (!switch_user(user, error))
    goto out;
  if (!_kest_shell_parse_argv(exec, nullptr, &argv, error))
    goto out;

  // The environment is the one reset_environment left; no PATH search.
  execv(argv[0], argv);
  kest_set_error(error, KEST_ERROR_SPAWN_EXEC_FAILED, "Failed to exec: %s", argv[0]);

out:
  kest_free_string_array(argv);
  kest_free(user);
  kest_free(exec);
  kest_free(name);
  bus_desktop_file_free(desktop_file);
}

}  // namespace

bool bus_launch_helper_open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    // The lowest free descriptor: this one, as the lower ones are open.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd != fd) {
      if (null_fd >= 0)
        close(null_fd);
      return false;
    }
  }
  return true;
}

void run_launch_helper(const char *bus_name, const char *config_file, const char *daemon_user, KestError *error) {
  if (!reset_environment(error))
    return;

  // Nothing is read as root for anyone but the daemon user.
  if (!check_permissions(daemon_user, error))
    return;

  if (!_kest_check_is_valid_bus_name(bus_name)) {
    kest_set_error(error, KEST_ERROR_SPAWN_SERVICE_INVALID, "bus name '%s' is not a valid bus name\n", bus_name);
    return;
  }

  KestString file;
  _kest_string_init_const(&file, config_file);
  BusConfigParser *parser = bus_config_load(&file, true, nullptr, error);
  if (parser == nullptr)
    return;
  launch_service(parser, bus_name, error);
  bus_config_parser_unref(parser);
}

int bus_launch_helper_exit_status(const KestError *error) {
  int status = bus_spawn_exit_status_for_error(error->name);
  if (status != 0)
    return status;
  fprintf(stderr, "%s: %s\n", error->name, error->message);
  return BUS_SPAWN_EXIT_STATUS_SETUP_FAILED;
}
