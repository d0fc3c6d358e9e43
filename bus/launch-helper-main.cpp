// kest-daemon-launch-helper SERVICE.NAME
//
// The system configuration file is fixed when the program is built; no
// option or variable changes it.
#include <stdio.h>
#include <string.h>

#include "bus/launch-helper.h"
#include "kest/build-paths.h"

#ifndef KEST_LAUNCH_HELPER_CONFIG_FILE
#define KEST_LAUNCH_HELPER_CONFIG_FILE KEST_SYSTEM_CONFIG_FILE
#endif

int main(int argc, char **argv) {
  if (argc != 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "-?") == 0) {
    fprintf(stderr, "kest-daemon-activation-helper service.to.activate\n");
    return 0;
  }

  KestError error = KEST_ERROR_INIT;
  run_launch_helper(argv[1], KEST_LAUNCH_HELPER_CONFIG_FILE, &error);
  int status = bus_launch_helper_exit_status(&error);
  kest_error_free(&error);
  return status;
}
