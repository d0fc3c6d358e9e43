// Exit statuses of kest-daemon-launch-helper.  The helper ends with one of
// these when it cannot start a service; the daemon reads the status back
// and turns it into the error reply for the waiting requesters.  Both sides
// use this one list.
#ifndef KEST_BUS_ACTIVATION_EXIT_CODES_H
#define KEST_BUS_ACTIVATION_EXIT_CODES_H

#define BUS_SPAWN_EXIT_NO_MEMORY 2
#define BUS_SPAWN_EXIT_CONFIG_INVALID 3
#define BUS_SPAWN_EXIT_SETUP_FAILED 4
#define BUS_SPAWN_EXIT_NAME_INVALID 5
#define BUS_SPAWN_EXIT_SERVICE_NOT_FOUND 6
#define BUS_SPAWN_EXIT_PERMISSIONS_INVALID 7
#define BUS_SPAWN_EXIT_FILE_INVALID 8
#define BUS_SPAWN_EXIT_EXEC_FAILED 9
#define BUS_SPAWN_EXIT_INVALID_ARGS 10
#define BUS_SPAWN_EXIT_CHILD_SIGNALED 11

#endif
