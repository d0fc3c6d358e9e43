// Programs started under a babysitter process that reports how they
// ended; apart because only activation starts programs this way.
#include "kest/loop/babysitter.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kest/foundation/diagnostics.h"
#include "kest/platform/fd-io.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "kest/platform/monotonic-time.h"
#include "kest/loop/poll.h"
#include "kest/platform/process.h"
#include "kest/platform/signals.h"
#include "kest/platform/system-errors.h"
#include "kest/loop/watch.h"

namespace {

// Every message is two native-endian 32-bit ints, a code and a value,
// written in one go.
enum : int32_t {
  SITTER_MSG_CHILD_STATUS = 0,     // babysitter: the program's raw wait status
  SITTER_MSG_FORK_FAILED = 1,      // babysitter: errno of the failed fork
  SITTER_MSG_EXEC_FAILED = 2,      // program's process: errno of the failed exec
  SITTER_MSG_GRANDCHILD_PID = 3,   // babysitter: the program's process id
};

enum ReadStatus { READ_STATUS_OK = 0, READ_STATUS_ERROR = 1, READ_STATUS_EOF = 2 };

constexpr int16_t kPollIn = POLLIN;
constexpr int16_t kPollErr = POLLERR;
constexpr int16_t kPollHup = POLLHUP;

bool live_children(const KestBabysitter *sitter) {
  return sitter->socket_to_babysitter >= 0 || sitter->error_pipe_from_child >= 0;
}

long monotonic_ms() {
  long sec = 0;
  long usec = 0;
  _kest_get_monotonic_time(&sec, &usec);
  return sec * 1000 + usec / 1000;
}

// ---------------------------------------------------------------------
// The daemon's side.

ReadStatus read_exactly(int fd, void *buffer, size_t n_bytes, KestError *error) {
  size_t got = 0;
  while (got < n_bytes) {
    ssize_t n = read(fd, static_cast<char *>(buffer) + got, n_bytes - got);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      kest_set_error(error, KEST_ERROR_SPAWN_FAILED, "Failed to read from child pipe (%s)",
                     _kest_strerror(errno));
      return READ_STATUS_ERROR;
    }
    if (n == 0)
      return READ_STATUS_EOF;
    got += static_cast<size_t>(n);
  }
  return READ_STATUS_OK;
}

ReadStatus read_int(int fd, int32_t *value, const char *failure_format) {
  KestError error;
  kest_error_init(&error);
  ReadStatus r = read_exactly(fd, value, sizeof(*value), &error);
  if (r == READ_STATUS_ERROR) {
    _kest_warn(failure_format, fd, error.message);
    kest_error_free(&error);
  }
  return r;
}

// Reads one message and records what it says.
ReadStatus read_data(KestBabysitter *sitter, int fd) {
  int32_t what = 0;
  ReadStatus r = read_int(fd, &what, "Failed to read data from fd %d: %s\n");
  if (r != READ_STATUS_OK)
    return r;

  int32_t value = 0;
  switch (what) {
    case SITTER_MSG_CHILD_STATUS:
    case SITTER_MSG_FORK_FAILED:
    case SITTER_MSG_EXEC_FAILED:
      r = read_int(fd, &value, "Failed to read arg from fd %d: %s\n");
      if (r != READ_STATUS_OK)
        return r;
      if (what == SITTER_MSG_CHILD_STATUS) {
        sitter->have_child_status = true;
        sitter->status = value;
        // The status may come after the exec failure it follows: keep
        // that error number for the report.
        if (!sitter->have_exec_errnum && !sitter->have_fork_errnum)
          sitter->errnum = 0;
      } else if (what == SITTER_MSG_FORK_FAILED) {
        sitter->have_fork_errnum = true;
        sitter->errnum = value;
      } else {
        sitter->have_exec_errnum = true;
        sitter->errnum = value;
      }
      break;
    case SITTER_MSG_GRANDCHILD_PID:
      r = read_int(fd, &value, "Failed to read PID from fd %d: %s\n");
      if (r != READ_STATUS_OK)
        return r;
      sitter->grandchild_pid = static_cast<pid_t>(value);
      break;
    default:
      _kest_warn("Unknown message received from babysitter process\n");
      break;
  }
  return READ_STATUS_OK;
}

// Takes the watch out of the list (the loop finds it by its descriptor,
// so before invalidating it) and closes the descriptor.
void close_watched_fd(KestBabysitter *sitter, int *fd, KestWatch **watch) {
  if (*watch != nullptr) {
    _kest_watch_list_remove_watch(sitter->watches, *watch);
    _kest_watch_invalidate(*watch);
    _kest_watch_unref(*watch);
    *watch = nullptr;
  }
  if (*fd >= 0) {
    _kest_close(*fd, nullptr);
    *fd = -1;
  }
}

void close_socket_to_babysitter(KestBabysitter *sitter) {
  close_watched_fd(sitter, &sitter->socket_to_babysitter, &sitter->sitter_watch);
}

void close_error_pipe_from_child(KestBabysitter *sitter) {
  close_watched_fd(sitter, &sitter->error_pipe_from_child, &sitter->error_watch);
}

void handle_descriptor(KestBabysitter *sitter, int fd, int revents) {
  bool close_it = false;
  if (revents & kPollIn)
    close_it = read_data(sitter, fd) != READ_STATUS_OK;
  else if (revents & (kPollErr | kPollHup))
    close_it = true;
  if (!close_it)
    return;
  if (fd == sitter->error_pipe_from_child)
    close_error_pipe_from_child(sitter);
  else if (fd == sitter->socket_to_babysitter)
    close_socket_to_babysitter(sitter);
}

int poll_retrying(KestPollFD *fds, int n_fds, int timeout_ms) {
  int ret;
  do {
    ret = _kest_poll(fds, n_fds, timeout_ms);
  } while (ret < 0 && errno == EINTR && timeout_ms == 0);
  return ret;
}

// Handles whatever is ready on the open descriptors.  When nothing is and
// wait_ms > 0, waits up to that long (an interruption ends the wait
// early).  Returns whether anything was ready.
bool babysitter_iteration(KestBabysitter *sitter, int wait_ms) {
  KestPollFD fds[2];
  int n_fds = 0;
  if (sitter->error_pipe_from_child >= 0)
    fds[n_fds++] = {sitter->error_pipe_from_child, kPollIn, 0};
  if (sitter->socket_to_babysitter >= 0)
    fds[n_fds++] = {sitter->socket_to_babysitter, kPollIn, 0};
  if (n_fds == 0)
    return false;

  int ret = poll_retrying(fds, n_fds, 0);
  if (ret == 0 && wait_ms > 0) {
    for (int i = 0; i < n_fds; i++)
      fds[i].revents = 0;
    ret = poll_retrying(fds, n_fds, wait_ms);
  }
  if (ret <= 0)
    return false;

  // The descriptors are compared with the current ones: handling the
  // first may have closed it.
  for (int i = n_fds - 1; i >= 0; i--) {
    if (fds[i].revents != 0 &&
        (fds[i].fd == sitter->error_pipe_from_child || fds[i].fd == sitter->socket_to_babysitter))
      handle_descriptor(sitter, fds[i].fd, fds[i].revents);
  }
  return true;
}

void drain_without_waiting(KestBabysitter *sitter) {
  while (live_children(sitter) && babysitter_iteration(sitter, 0)) {
  }
}

bool babysitter_watch_callback(KestWatch *watch, unsigned int condition, void *data) {
  KestBabysitter *sitter = static_cast<KestBabysitter *>(data);
  int revents = 0;
  if (condition & KEST_WATCH_READABLE)
    revents |= kPollIn;
  if (condition & KEST_WATCH_ERROR)
    revents |= kPollErr;
  if (condition & KEST_WATCH_HANGUP)
    revents |= kPollHup;

  _kest_babysitter_ref(sitter);
  int fd = kest_watch_get_socket(watch);
  if (fd >= 0 && (fd == sitter->error_pipe_from_child || fd == sitter->socket_to_babysitter))
    handle_descriptor(sitter, fd, revents);
  drain_without_waiting(sitter);

  if (sitter->socket_to_babysitter < 0 && sitter->finished_cb != nullptr) {
    KestBabysitterFinishedFunc finished = sitter->finished_cb;
    sitter->finished_cb = nullptr;
    finished(sitter, sitter->finished_data);
  }
  _kest_babysitter_unref(sitter);
  return true;
}

KestBabysitter *babysitter_new() {
  KestBabysitter *sitter = static_cast<KestBabysitter *>(kest_malloc0(sizeof(KestBabysitter)));
  if (sitter == nullptr)
    return nullptr;
  sitter->refcount = 1;
  sitter->socket_to_babysitter = -1;
  sitter->error_pipe_from_child = -1;
  sitter->sitter_pid = -1;
  sitter->grandchild_pid = -1;
  sitter->watches = _kest_watch_list_new();
  if (sitter->watches == nullptr) {
    kest_free(sitter);
    return nullptr;
  }
  return sitter;
}

// Creates a read watch on fd and puts it into the babysitter's list.
bool add_read_watch(KestBabysitter *sitter, int fd, KestWatch **watch_p) {
  KestWatch *watch = _kest_watch_new(fd, KEST_WATCH_READABLE, true, babysitter_watch_callback, sitter, nullptr);
  if (watch == nullptr)
    return false;
  if (!_kest_watch_list_add_watch(sitter->watches, watch)) {
    _kest_watch_invalidate(watch);
    _kest_watch_unref(watch);
    return false;
  }
  *watch_p = watch;
  return true;
}

// ---------------------------------------------------------------------
// The babysitter's and the program's processes.  Nothing here returns;
// both leave with _exit so that nothing of the daemon's exit handling runs
// twice.

// Write end of the babysitter's pipe for child-exit notices.
int babysit_sigchld_pipe = -1;

void write_all_or_exit(int fd, const void *buffer, size_t n_bytes) {
  size_t done = 0;
  while (done < n_bytes) {
    ssize_t n = write(fd, static_cast<const char *>(buffer) + done, n_bytes - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      _kest_warn("Failed to write data to pipe!\n");
      _kest_exit(1);
    }
    done += static_cast<size_t>(n);
  }
}

void write_message(int fd, int32_t code, int32_t value) {
  int32_t message[2] = {code, value};
  write_all_or_exit(fd, message, sizeof(message));
}

[[noreturn]] void write_errno_and_exit(int fd, int32_t code) {
  int32_t err = errno;
  write_message(fd, code, err);
  _kest_exit(1);
}

void babysit_signal_handler(int) {
  int saved_errno = errno;
  char b = '\0';
  while (write(babysit_sigchld_pipe, &b, 1) < 0 && errno == EINTR) {
  }
  errno = saved_errno;
}

void check_babysit_events(pid_t grandchild_pid, int parent_pipe, int revents) {
  int status = 0;
  pid_t ret;
  do {
    ret = waitpid(-1, &status, WNOHANG);
  } while (ret < 0 && errno == EINTR);

  if (ret == 0) {
    // Still running.
  } else if (ret < 0) {
    _kest_warn("unexpected waitpid() failure in check_babysit_events(): %s\n", _kest_strerror(errno));
    _kest_exit(1);
  } else if (ret == grandchild_pid) {
    write_message(parent_pipe, SITTER_MSG_CHILD_STATUS, status);
    _kest_exit(0);
  } else {
    _kest_warn("waitpid() reaped pid %d that we've never heard of\n", static_cast<int>(ret));
    _kest_exit(1);
  }

  // The daemon closed its end (or went away): leave the program running.
  if (revents & (kPollErr | kPollHup))
    _kest_exit(0);
}

[[noreturn]] void babysit(pid_t grandchild_pid, int parent_pipe) {
  int sigchld_pipe[2];
  if (pipe2(sigchld_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
    _kest_warn("Not enough file descriptors to create pipe in babysitter process\n");
    _kest_exit(1);
  }
  babysit_sigchld_pipe = sigchld_pipe[1];
  _kest_set_signal_handler(SIGCHLD, babysit_signal_handler);

  write_message(parent_pipe, SITTER_MSG_GRANDCHILD_PID, static_cast<int32_t>(grandchild_pid));

  // The program may have ended before the handler was in place.
  check_babysit_events(grandchild_pid, parent_pipe, 0);

  while (true) {
    KestPollFD fds[2] = {{parent_pipe, kPollIn, 0}, {sigchld_pipe[0], kPollIn, 0}};
    int ret = _kest_poll(fds, 2, -1);
    if (ret < 0) {
      if (errno == EINTR)
        continue;
      _kest_warn("_kest_poll() error: %s\n", _kest_strerror(errno));
      _kest_exit(1);
    }
    if (fds[0].revents != 0) {
      check_babysit_events(grandchild_pid, parent_pipe, fds[0].revents);
    } else if (fds[1].revents & kPollIn) {
      char b;
      (void)!read(sigchld_pipe[0], &b, 1);
      check_babysit_events(grandchild_pid, parent_pipe, 0);
    }
  }
}

[[noreturn]] void do_exec(int child_err_report_fd, char **argv, char **env, KestSpawnChildSetupFunc child_setup,
                          void *user_data) {
  // The program starts with SIGPIPE ignored.
  signal(SIGPIPE, SIG_IGN);
  if (child_setup != nullptr)
    child_setup(user_data);
  if (env != nullptr)
    execve(argv[0], argv, env);
  else
    execv(argv[0], argv);
  write_errno_and_exit(child_err_report_fd, SITTER_MSG_EXEC_FAILED);
}

// The babysitter needs only its socket to the daemon (and the standard
// descriptors for warnings).  Every other descriptor it inherited is a copy
// of one of the daemon's, such as a client's connection: held here for as
// long as the program runs, it would keep that peer from seeing the end of
// the connection when the daemon closes it.  The program has its own
// copies from the fork before this.
void close_all_but(int keep) {
  if (keep > 3)
    close_range(3, static_cast<unsigned int>(keep - 1), 0);
  unsigned int above = keep >= 3 ? static_cast<unsigned int>(keep + 1) : 3;
  if (close_range(above, ~0U, 0) == 0)
    return;
  // Without close_range, every possible descriptor.
  long max_fd = sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536)
    max_fd = 65536;
  for (int fd = 3; fd < max_fd; ++fd)
    if (fd != keep)
      close(fd);
}

[[noreturn]] void run_babysitter_process(int error_pipe_write_end, int socket_end, char **argv, char **env,
                                         KestSpawnChildSetupFunc child_setup, void *user_data) {
  // Writing to a daemon that went away ends the babysitter.
  signal(SIGPIPE, SIG_DFL);

  pid_t grandchild_pid = fork();
  if (grandchild_pid < 0)
    write_errno_and_exit(socket_end, SITTER_MSG_FORK_FAILED);
  if (grandchild_pid == 0)
    do_exec(error_pipe_write_end, argv, env, child_setup, user_data);

  // Only the program may hold the error pipe open, so that the daemon sees
  // its end of file as soon as the exec has succeeded.
  close(error_pipe_write_end);
  close_all_but(socket_end);
  babysit(grandchild_pid, socket_end);
}

}  // namespace

bool _kest_spawn_async_with_babysitter(KestBabysitter **sitter_p, char **argv, char **env,
                                       KestSpawnChildSetupFunc child_setup, void *user_data,
                                       KestError *error) {
  if (sitter_p != nullptr)
    *sitter_p = nullptr;

  KestBabysitter *sitter = babysitter_new();
  if (sitter == nullptr) {
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    return false;
  }

  int error_pipe_write_end = -1;
  int socket_sitter_end = -1;
  auto fail = [&]() {
    if (error_pipe_write_end >= 0)
      _kest_close(error_pipe_write_end, nullptr);
    if (socket_sitter_end >= 0)
      _kest_close(socket_sitter_end, nullptr);
    _kest_babysitter_unref(sitter);
    return false;
  };

  sitter->executable = _kest_strdup(argv[0]);
  if (sitter->executable == nullptr) {
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    return fail();
  }

  int error_pipe[2];
  if (pipe2(error_pipe, O_CLOEXEC) < 0) {
    kest_set_error(error, KEST_ERROR_SPAWN_FAILED,
                   "Failed to create pipe for communicating with child process (%s)", _kest_strerror(errno));
    return fail();
  }
  sitter->error_pipe_from_child = error_pipe[0];
  error_pipe_write_end = error_pipe[1];

  int socket_daemon_end = -1;
  if (!_kest_full_duplex_pipe(&socket_daemon_end, &socket_sitter_end, true, error))
    return fail();
  sitter->socket_to_babysitter = socket_daemon_end;

  if (!add_read_watch(sitter, sitter->error_pipe_from_child, &sitter->error_watch) ||
      !add_read_watch(sitter, sitter->socket_to_babysitter, &sitter->sitter_watch)) {
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    return fail();
  }

  pid_t pid = fork();
  if (pid < 0) {
    kest_set_error(error, KEST_ERROR_SPAWN_FORK_FAILED, "Failed to fork (%s)", _kest_strerror(errno));
    return fail();
  }
  if (pid == 0) {
    _kest_close(sitter->error_pipe_from_child, nullptr);
    _kest_close(sitter->socket_to_babysitter, nullptr);
    run_babysitter_process(error_pipe_write_end, socket_sitter_end, argv, env, child_setup, user_data);
  }

  _kest_close(error_pipe_write_end, nullptr);
  _kest_close(socket_sitter_end, nullptr);
  sitter->sitter_pid = pid;
  kest_free_string_array(env);

  if (sitter_p != nullptr)
    *sitter_p = sitter;
  else
    _kest_babysitter_unref(sitter);
  return true;
}

KestBabysitter *_kest_babysitter_ref(KestBabysitter *sitter) {
  sitter->refcount += 1;
  return sitter;
}

void _kest_babysitter_unref(KestBabysitter *sitter) {
  sitter->refcount -= 1;
  if (sitter->refcount > 0)
    return;

  close_socket_to_babysitter(sitter);
  close_error_pipe_from_child(sitter);

  if (sitter->sitter_pid > 0) {
    int status = 0;
    // The babysitter exits once it sees its socket close; one still
    // running is killed (the program is not).
    pid_t ret = waitpid(sitter->sitter_pid, &status, WNOHANG);
    if (ret == 0) {
      kill(sitter->sitter_pid, SIGKILL);
      do {
        ret = waitpid(sitter->sitter_pid, &status, 0);
      } while (ret < 0 && errno == EINTR);
    }
    if (ret < 0) {
      if (errno == ECHILD)
        _kest_warn("Babysitter process not available to be reaped; should not happen\n");
      else
        _kest_warn("Unexpected error %d in waitpid() for babysitter: %s\n", errno, _kest_strerror(errno));
    }
    sitter->sitter_pid = -1;
  }

  if (sitter->watches != nullptr)
    _kest_watch_list_free(sitter->watches);
  kest_free(sitter->executable);
  kest_free(sitter);
}

bool _kest_babysitter_set_watch_functions(KestBabysitter *sitter, KestAddWatchFunction add_function,
                                          KestRemoveWatchFunction remove_function,
                                          KestWatchToggledFunction toggled_function, void *data,
                                          KestFreeFunction free_data_function) {
  return _kest_watch_list_set_functions(sitter->watches, add_function, remove_function, toggled_function, data,
                                        free_data_function);
}

void _kest_babysitter_set_result_function(KestBabysitter *sitter, KestBabysitterFinishedFunc finished,
                                          void *user_data) {
  sitter->finished_cb = finished;
  sitter->finished_data = user_data;
}

bool _kest_babysitter_get_child_exited(KestBabysitter *sitter) {
  drain_without_waiting(sitter);
  // The babysitter exits right after reporting the status.
  return sitter->socket_to_babysitter < 0;
}

bool _kest_babysitter_get_child_exit_status(KestBabysitter *sitter, int *status) {
  drain_without_waiting(sitter);
  if (!sitter->have_child_status || !WIFEXITED(sitter->status))
    return false;
  *status = WEXITSTATUS(sitter->status);
  return true;
}

void _kest_babysitter_set_child_exit_error(KestBabysitter *sitter, KestError *error) {
  if (!_kest_babysitter_get_child_exited(sitter))
    return;

  if (sitter->have_exec_errnum) {
    kest_set_error(error, KEST_ERROR_SPAWN_EXEC_FAILED, "Failed to execute program %s: %s", sitter->executable,
                   _kest_strerror(sitter->errnum));
  } else if (sitter->have_fork_errnum) {
    kest_set_error(error, KEST_ERROR_NO_MEMORY, "Failed to fork a new process %s: %s", sitter->executable,
                   _kest_strerror(sitter->errnum));
  } else if (sitter->have_child_status) {
    if (WIFEXITED(sitter->status))
      kest_set_error(error, KEST_ERROR_SPAWN_CHILD_EXITED, "Process %s exited with status %d", sitter->executable,
                     WEXITSTATUS(sitter->status));
    else if (WIFSIGNALED(sitter->status))
      kest_set_error(error, KEST_ERROR_SPAWN_CHILD_SIGNALED, "Process %s received signal %d", sitter->executable,
                     WTERMSIG(sitter->status));
    else
      kest_set_error(error, KEST_ERROR_FAILED, "Process %s exited abnormally", sitter->executable);
  } else {
    kest_set_error(error, KEST_ERROR_FAILED, "Process %s exited, reason unknown", sitter->executable);
  }
}

void _kest_babysitter_kill_child(KestBabysitter *sitter) {
  // Waiting for the process id is bounded: a babysitter that never
  // reports it (stopped, or stuck) must not hang the daemon.
  long deadline = monotonic_ms() + KEST_BABYSITTER_KILL_WAIT_MS;
  while (live_children(sitter) && sitter->grandchild_pid == -1) {
    long remaining = deadline - monotonic_ms();
    if (remaining <= 0)
      break;
    babysitter_iteration(sitter, static_cast<int>(remaining));
  }

  if (sitter->grandchild_pid == -1) {
    if (live_children(sitter))
      _kest_warn("Babysitter for %s did not report the process id within %d ms; not killing the process\n",
                 sitter->executable, KEST_BABYSITTER_KILL_WAIT_MS);
    return;
  }
  // Once its status has arrived the program has been reaped, and its
  // process id may already belong to another process.
  drain_without_waiting(sitter);
  if (sitter->have_child_status)
    return;
  kill(sitter->grandchild_pid, SIGKILL);
}
