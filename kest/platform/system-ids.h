// Process, user and group ids as the library stores them.
#ifndef KEST_SYSTEM_IDS_H
#define KEST_SYSTEM_IDS_H

typedef unsigned long kest_pid_t;
typedef unsigned long kest_uid_t;
typedef unsigned long kest_gid_t;

// All bits set: no id known.
#define KEST_PID_UNSET ((kest_pid_t) -1)
#define KEST_UID_UNSET ((kest_uid_t) -1)
#define KEST_GID_UNSET ((kest_gid_t) -1)

#endif
