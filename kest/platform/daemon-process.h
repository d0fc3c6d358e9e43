// Turning the bus daemon into a background process: forking, the PID
// file, the configured user and the open-file limit.
#ifndef KEST_DAEMON_PROCESS_H
#define KEST_DAEMON_PROCESS_H

#include "kest/kest-errors.h"
#include "kest/platform/system-ids.h"

struct KestString;
struct KestPipe;

// Forks.  The parent writes the child's PID to `pidfile` (may be null) and
// `print_pid_pipe` (may be null or invalid) and leaves with _exit(0); if
// that fails it sends SIGTERM to the child and returns false with `error`
// set.  The child detaches from its terminal (standard streams on
// /dev/null, standard error kept when KEST_DEBUG_OUTPUT is set, umask 022
// unless `keep_umask`, a new session) and returns true.
bool _kest_become_daemon(const KestString *pidfile, KestPipe *print_pid_pipe, KestError *error, bool keep_umask);

// Creates `filename` (which must not exist) with mode 0644 and writes
// "<pid>\n" to it.  On failure no file is left behind.
bool _kest_write_pid_file(const KestString *filename, unsigned long pid, KestError *error);
// The PID file (when `pidfile` is not null and not empty), then "<pid>\n"
// to the pipe (when it is valid).
bool _kest_write_pid_to_file_and_pipe(const KestString *pidfile, KestPipe *print_pid_pipe, kest_pid_t pid,
                                      KestError *error);

// Whether `user` exists.
bool _kest_verify_daemon_user(const char *user);
// Drops supplementary groups and switches group and user id to `user`'s.
bool _kest_change_to_daemon_user(const char *user, KestError *error);

// When running as root, raises the open-file limit to `limit` if it is
// lower.  Failures are ignored.
void _kest_request_file_descriptor_limit(unsigned int limit);

#endif
