// Starting programs under a babysitter.
//
// The daemon never waits for the programs it starts.  It forks a small
// supervising process, the babysitter, which forks the program and waits
// for it; the babysitter reports the program's process id and, later, how
// it ended over a socket, and the program reports a failed exec over a
// pipe.  The daemon's main loop watches both descriptors through the
// babysitter's watch list.  If the daemon goes away, the babysitter exits
// and the program keeps running.
#ifndef KEST_BABYSITTER_H
#define KEST_BABYSITTER_H

#include <sys/types.h>

#include "kest/kest-errors.h"
#include "kest/kest-watch.h"

struct KestWatchList;
struct KestBabysitter;

// Called once, from the watch handler, when the program has ended.
typedef void (*KestBabysitterFinishedFunc)(KestBabysitter *sitter, void *data);
// Runs in the program's process just before the exec.
typedef void (*KestSpawnChildSetupFunc)(void *user_data);

struct KestBabysitter {
  int refcount;
  char *executable;          // copy of argv[0], for messages
  int socket_to_babysitter;  // -1 once closed
  int error_pipe_from_child; // -1 once closed
  pid_t sitter_pid;          // -1 when there is none
  pid_t grandchild_pid;      // -1 until the babysitter has reported it
  KestWatchList *watches;
  KestWatch *error_watch;
  KestWatch *sitter_watch;
  KestBabysitterFinishedFunc finished_cb;
  void *finished_data;
  int errnum;  // of a failed fork or exec
  int status;  // the program's raw wait status
  unsigned int have_child_status : 1;
  unsigned int have_fork_errnum : 1;
  unsigned int have_exec_errnum : 1;
};

// How long _kest_babysitter_kill_child waits for the babysitter to report
// the program's process id before it gives up.
inline constexpr int KEST_BABYSITTER_KILL_WAIT_MS = 3000;

// Runs argv[0] (a path; PATH is not searched) with argv and env (a
// null-terminated vector of "NAME=value" strings, or null for this
// process's own environment) under a new babysitter.  child_setup, when
// not null, runs in the program's process just before the exec.  On
// success env is taken over (and freed), the babysitter goes to *sitter_p
// (or is dropped when sitter_p is null) and true is returned; on failure
// env stays the caller's and nothing is left running.
bool _kest_spawn_async_with_babysitter(KestBabysitter **sitter_p, char **argv, char **env,
                                       KestSpawnChildSetupFunc child_setup, void *user_data,
                                       KestError *error);

KestBabysitter *_kest_babysitter_ref(KestBabysitter *sitter);
// The last reference closes the descriptors and reaps the babysitter,
// killing it if it still runs (the program is left alone).
void _kest_babysitter_unref(KestBabysitter *sitter);

// Announces the babysitter's two watches to a main loop.
bool _kest_babysitter_set_watch_functions(KestBabysitter *sitter, KestAddWatchFunction add_function,
                                          KestRemoveWatchFunction remove_function,
                                          KestWatchToggledFunction toggled_function, void *data,
                                          KestFreeFunction free_data_function);
void _kest_babysitter_set_result_function(KestBabysitter *sitter, KestBabysitterFinishedFunc finished,
                                          void *user_data);

// These read whatever has arrived without waiting.
bool _kest_babysitter_get_child_exited(KestBabysitter *sitter);
// True only when the program exited normally; *status is its exit code.
bool _kest_babysitter_get_child_exit_status(KestBabysitter *sitter, int *status);
// Describes how the program ended; sets nothing while it has not.
void _kest_babysitter_set_child_exit_error(KestBabysitter *sitter, KestError *error);

// Sends the program SIGKILL.  Waits up to KEST_BABYSITTER_KILL_WAIT_MS for
// its process id if the babysitter has not reported it yet; when it still
// has not, warns and kills nothing.
void _kest_babysitter_kill_child(KestBabysitter *sitter);

#endif
