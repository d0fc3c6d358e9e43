// kest-daemon-launch-helper: started (set-user-id root) by the system bus
// daemon with one bus name, it finds the service file for that name in the
// system service directories, becomes the service's user and executes the
// service in its place.  It reports a failure only through its exit status.
#ifndef KEST_BUS_LAUNCH_HELPER_H
#define KEST_BUS_LAUNCH_HELPER_H

#include "kest/kest-errors.h"

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so
// that no file opened later becomes a standard stream.  False when that
// cannot be done.
bool bus_launch_helper_open_standard_descriptors();

// Starts the service providing `bus_name` for the caller `daemon_user` (the
// account the system bus runs as), reading the system bus configuration
// from `config_file` only once the caller is known to be that account and
// the program runs set-user-id root; the configuration's <user> must name
// the same account.  Returns only on failure, with `error` set; on success
// the service program has replaced this process.
void run_launch_helper(const char *bus_name, const char *config_file, const char *daemon_user, KestError *error);

// The exit status for the failure in `error`.  An error the helper has no
// status for is written to standard error ("name: message") and gives
// BUS_SPAWN_EXIT_STATUS_SETUP_FAILED.
int bus_launch_helper_exit_status(const KestError *error);

#endif
