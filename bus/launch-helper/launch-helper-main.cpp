// kest-daemon-launch-helper SERVICE.NAME
//
// The system configuration file and the daemon user (the only caller
// accepted) are fixed when the program is built; no option or variable
// changes them.
#include <stdio.h>
#include <string.h>

#include "bus/activation/activation-exit-codes.h"
#include "bus/launch-helper/launch-helper.h"
#include "kest/platform/build-paths.h"

#ifndef KEST_LAUNCH_HELPER_CONFIG_FILE
#define KEST_LAUNCH_HELPER_CONFIG_FILE KEST_SYSTEM_CONFIG_FILE
#endif
#ifndef KEST_LAUNCH_HELPER_DAEMON_USER
#error "KEST_LAUNCH_HELPER_DAEMON_USER must name the account the system bus runs as"
#endif

namespace {

const char USAGE[] = "kest-daemon-launch-helper service.to.activate\n";

bool is_help(const char *arg) { return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0 || strcmp(arg, "-?") == 0; }

}  // namespace

int main(int argc, char **argv) {
  // Before anything is written or opened: a caller that closed one of the
  // standard descriptors must not have a file opened later take its place.
  if (!bus_launch_helper_open_standard_descriptors())
    return BUS_SPAWN_EXIT_STATUS_SETUP_FAILED;

  if (argc == 2 && is_help(argv[1])) {
    fputs(USAGE, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("Kest message bus launch helper %s\n" KEST_COPYING_NOTICE, KEST_PROJECT_VERSION);
    return 0;
  }
  if (argc != 2) {
    fputs(USAGE, stderr);
    return 0;
  }

  KestError error = KEST_ERROR_INIT;
  run_launch_helper(argv[1], KEST_LAUNCH_HELPER_CONFIG_FILE, KEST_LAUNCH_HELPER_DAEMON_USER, &error);
  int status = bus_launch_helper_exit_status(&error);
  kest_error_free(&error);
  return status;
}
