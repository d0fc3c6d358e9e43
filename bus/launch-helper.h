// kest-daemon-launch-helper: started (set-user-id root) by the system bus
// daemon with one bus name, it finds the service file for that name in the
// system service directories, becomes the service's user and executes the
// service in its place.  It reports a failure only through its exit status.
#ifndef KEST_BUS_LAUNCH_HELPER_H
#define KEST_BUS_LAUNCH_HELPER_H

#include "kest/kest-errors.h"

// Starts the service providing `bus_name`, reading the system bus
// configuration from `config_file`.  Returns only on failure, with `error`
// set; on success the service program has replaced this process.
void run_launch_helper(const char *bus_name, const char *config_file, KestError *error);

// The exit status for the failure in `error`.  An error the helper has no
// status for is written to standard error ("name: message") and gives
// BUS_SPAWN_EXIT_STATUS_SETUP_FAILED.
int bus_launch_helper_exit_status(const KestError *error);

#endif
