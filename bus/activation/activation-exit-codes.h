// The exit statuses of the launch helper, the one channel through which
// it reports why a service could not be started.  The helper turns the
// error of its failed step into a status; the daemon turns the status it
// reads back from the babysitter into an error for the waiting requesters.
#ifndef KEST_BUS_ACTIVATION_EXIT_CODES_H
#define KEST_BUS_ACTIVATION_EXIT_CODES_H

#include <string.h>

#include "kest/kest-errors.h"

enum BusSpawnExitStatus {
  BUS_SPAWN_EXIT_STATUS_NO_MEMORY = 2,
  BUS_SPAWN_EXIT_STATUS_CONFIG_INVALID = 3,
  BUS_SPAWN_EXIT_STATUS_SETUP_FAILED = 4,
  BUS_SPAWN_EXIT_STATUS_NAME_INVALID = 5,
  BUS_SPAWN_EXIT_STATUS_SERVICE_NOT_FOUND = 6,
  BUS_SPAWN_EXIT_STATUS_PERMISSIONS_INVALID = 7,
  BUS_SPAWN_EXIT_STATUS_FILE_INVALID = 8,
  BUS_SPAWN_EXIT_STATUS_EXEC_FAILED = 9,
  BUS_SPAWN_EXIT_STATUS_INVALID_ARGS = 10,
  BUS_SPAWN_EXIT_STATUS_CHILD_SIGNALED = 11,
};

// How the daemon describes a helper that ended with one of these statuses.
struct BusSpawnExitDescription {
  int exit_status;
  const char *error_name;
  const char *text;
};

// Statuses not listed here are reported as KEST_ERROR_SPAWN_CHILD_EXITED
// with BUS_SPAWN_UNKNOWN_EXIT_TEXT.  Status 3 is not listed: the helper's
// configuration errors reach the daemon as status 4.
inline constexpr BusSpawnExitDescription bus_spawn_exit_descriptions[] = {
    {BUS_SPAWN_EXIT_STATUS_NO_MEMORY, KEST_ERROR_NO_MEMORY, "Launcher could not run (out of memory)"},
    {BUS_SPAWN_EXIT_STATUS_SETUP_FAILED, KEST_ERROR_SPAWN_SETUP_FAILED, "Failed to setup environment correctly"},
    {BUS_SPAWN_EXIT_STATUS_NAME_INVALID, KEST_ERROR_SPAWN_SERVICE_INVALID, "Bus name is not valid or missing"},
    {BUS_SPAWN_EXIT_STATUS_SERVICE_NOT_FOUND, KEST_ERROR_SPAWN_SERVICE_NOT_FOUND,
     "Bus name not found in system service directory"},
    {BUS_SPAWN_EXIT_STATUS_PERMISSIONS_INVALID, KEST_ERROR_SPAWN_PERMISSIONS_INVALID,
     "The permission of the setuid helper is not correct"},
    // The helper exits with this status for a service file it rejects, so
    // the error says that, not a permission problem.
    {BUS_SPAWN_EXIT_STATUS_FILE_INVALID, KEST_ERROR_SPAWN_FILE_INVALID,
     "The service file is incorrect or does not have all required attributes"},
    {BUS_SPAWN_EXIT_STATUS_EXEC_FAILED, KEST_ERROR_SPAWN_EXEC_FAILED,
     "Cannot launch daemon, file not found or permissions invalid"},
    {BUS_SPAWN_EXIT_STATUS_INVALID_ARGS, KEST_ERROR_INVALID_ARGS, "Invalid arguments to command line"},
    {BUS_SPAWN_EXIT_STATUS_CHILD_SIGNALED, KEST_ERROR_SPAWN_CHILD_SIGNALED,
     "Launched child was signaled, it probably crashed"},
};

inline constexpr const char BUS_SPAWN_UNKNOWN_EXIT_TEXT[] = "Launch helper exited with unknown return code %i";

// The daemon's side: the row for an exit status, or null when the status
// is not one the helper gives meaning to.
inline const BusSpawnExitDescription *bus_spawn_exit_description(int exit_status) {
  for (const BusSpawnExitDescription &row : bus_spawn_exit_descriptions)
    if (row.exit_status == exit_status)
      return &row;
  return nullptr;
}

// The helper's side: the status for the error of its failed step, or 0
// for an error it has no status for (the helper then prints the error and
// exits with BUS_SPAWN_EXIT_STATUS_SETUP_FAILED).
inline int bus_spawn_exit_status_for_error(const char *error_name) {
  static constexpr struct {
    const char *error_name;
    int exit_status;
  } statuses[] = {
      {KEST_ERROR_NO_MEMORY, BUS_SPAWN_EXIT_STATUS_NO_MEMORY},
      {KEST_ERROR_SPAWN_CONFIG_INVALID, BUS_SPAWN_EXIT_STATUS_CONFIG_INVALID},
      {KEST_ERROR_SPAWN_SETUP_FAILED, BUS_SPAWN_EXIT_STATUS_SETUP_FAILED},
      {KEST_ERROR_SPAWN_SERVICE_INVALID, BUS_SPAWN_EXIT_STATUS_NAME_INVALID},
      {KEST_ERROR_SPAWN_SERVICE_NOT_FOUND, BUS_SPAWN_EXIT_STATUS_SERVICE_NOT_FOUND},
      {KEST_ERROR_SPAWN_PERMISSIONS_INVALID, BUS_SPAWN_EXIT_STATUS_PERMISSIONS_INVALID},
      {KEST_ERROR_SPAWN_FILE_INVALID, BUS_SPAWN_EXIT_STATUS_FILE_INVALID},
      {KEST_ERROR_SPAWN_EXEC_FAILED, BUS_SPAWN_EXIT_STATUS_EXEC_FAILED},
      {KEST_ERROR_INVALID_ARGS, BUS_SPAWN_EXIT_STATUS_INVALID_ARGS},
      {KEST_ERROR_SPAWN_CHILD_SIGNALED, BUS_SPAWN_EXIT_STATUS_CHILD_SIGNALED},
  };
  for (const auto &row : statuses)
    if (strcmp(row.error_name, error_name) == 0)
      return row.exit_status;
  return 0;
}

#endif
