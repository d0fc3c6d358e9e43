// The babysitter: a process that outlives the launcher, learns the daemon's
// pid from it and, when asked to, ends the daemon together with the login
// session (the X connection, or else the terminal on standard input).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launch/launch.h"

pid_t bus_pid_to_kill = 0;
volatile sig_atomic_t got_sighup = 0;
bool in_babysitter = false;

void kill_bus() {
  // A pid that is not positive would name a process group or every process.
  if (bus_pid_to_kill <= 0)
    return;
  verbose("Killing message bus and exiting babysitter\n");
  kill(bus_pid_to_kill, SIGTERM);
  sleep(3);
  kill(bus_pid_to_kill, SIGKILL);
}

void kill_bus_and_exit(int status) {
  // The caller may be waiting for our output to end.
  close(0);
  close(1);
  close(2);
  kill_bus();
  _exit(status);
}

namespace {

enum ReadStatus { READ_STATUS_OK, READ_STATUS_ERROR, READ_STATUS_EOF };

ReadStatus read_pid(int fd, pid_t *buf) {
  int32_t value = 0;
  size_t bytes = 0;
  while (bytes < sizeof value) {
    ssize_t n = read(fd, (char *)&value + bytes, sizeof value - bytes);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return READ_STATUS_ERROR;
    }
    if (n == 0)
      return READ_STATUS_EOF;
    bytes += (size_t)n;
  }
  *buf = (pid_t)value;
  return READ_STATUS_OK;
}

// The way from the signal handler into the wait: the handler writes one
// byte, and the wait watches the read end, so a signal that arrives after
// the flag was last looked at still ends the wait.  Both ends are
// non-blocking and closed on exec.
int wake_pipe[2] = {-1, -1};

void signal_handler(int) {
  int saved_errno = errno;
  got_sighup = 1;
  char byte = 0;
  ssize_t ignored = write(wake_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

void exit_if_signalled() {
  if (got_sighup) {
    verbose("Got SIGHUP, exiting\n");
    kill_bus_and_exit(0);
  }
}

bool make_wake_pipe() {
  if (pipe(wake_pipe) < 0)
    return false;
  for (int fd : wake_pipe) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
      return false;
  }
  return true;
}

[[noreturn]] void kill_bus_when_session_ends() {
  if (!make_wake_pipe()) {
    fprintf(stderr, "Failed to create pipe: %s\n", strerror(errno));
    exit(1);
  }
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = signal_handler;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;
  sigaction(SIGHUP, &act, nullptr);
  sigaction(SIGINT, &act, nullptr);
  sigaction(SIGTERM, &act, nullptr);

  int x_fd = -1;
  int tty_fd = -1;
  if (xdisplay != nullptr) {
    x_fd = ConnectionNumber(xdisplay);
    verbose("Session lifetime is the X connection\n");
  } else if (isatty(0)) {
    tty_fd = 0;
    verbose("Session lifetime is the terminal on standard input\n");
  }
  if (x_fd < 0 && tty_fd < 0) {
    fprintf(stderr,
            "No terminal on standard input and no X display; cannot attach message bus to session lifetime\n");
    exit(1);
  }

  for (;;) {
    x11_handle_event();
    exit_if_signalled();

    // Waiting for the terminal or X, or for the wake pipe.
    struct pollfd fds[3];
    nfds_t n_fds = 0;
    fds[n_fds++] = {wake_pipe[0], POLLIN, 0};
    int tty_index = -1;
    if (tty_fd >= 0) {
      tty_index = (int)n_fds;
      fds[n_fds++] = {tty_fd, POLLIN, 0};
    }
    if (x_fd >= 0)
      fds[n_fds++] = {x_fd, POLLIN, 0};
    int ready = poll(fds, n_fds, -1);
    exit_if_signalled();
    if (ready < 0 || tty_index < 0)
      continue;  // interrupted, or X events to drain
    short revents = fds[tty_index].revents;
    if ((revents & (POLLIN | POLLHUP)) != 0) {
      char discard[512];
      ssize_t n = read(tty_fd, discard, sizeof discard);
      if (n == 0) {
        verbose("Got EOF on the terminal, exiting\n");
        kill_bus_and_exit(0);
      }
      if (n < 0 && errno != EINTR) {
        fprintf(stderr, "kest-launch: error reading from stdin: %s\n", strerror(errno));
        kill_bus_and_exit(0);
      }
    } else if ((revents & (POLLERR | POLLNVAL)) != 0) {
      verbose("Error condition on the terminal, exiting\n");
      kill_bus_and_exit(0);
    }
  }
}

}  // namespace

void babysit(bool exit_with_session, pid_t child_pid, int read_bus_pid_fd) {
  verbose("babysitting, exit_with_session = %d, child_pid = %ld, read_bus_pid_fd = %d\n", (int)exit_with_session,
          (long)child_pid, read_bus_pid_fd);

  if (chdir("/") < 0) {
    fprintf(stderr, "Could not change to root directory: %s\n", strerror(errno));
    exit(1);
  }

  int dev_null_fd = open("/dev/null", O_RDWR);
  if (dev_null_fd >= 0) {
    // The terminal stays on standard input when it is the session to watch.
    if (!exit_with_session)
      dup2(dev_null_fd, 0);
    dup2(dev_null_fd, 1);
    const char *debug = getenv("KEST_DEBUG_OUTPUT");
    if (debug == nullptr || *debug == '\0')
      dup2(dev_null_fd, 2);
    if (dev_null_fd > 2)
      close(dev_null_fd);
  } else {
    fprintf(stderr, "Failed to open /dev/null: %s\n", strerror(errno));
  }

  // The babysitter's own X connection is opened here, before it is forked:
  // the launcher reports the bus only after this process has left, so the
  // connection already exists when the session can first end, and a
  // display that goes away right after the report still ends the bus.
  if (exit_with_session)
    x11_open_display();

  pid_t ret = fork();
  if (ret < 0) {
    fprintf(stderr, "fork() failed in babysitter: %s\n", strerror(errno));
    exit(1);
  }
  if (ret > 0) {
    // The daemon's first process leaves as soon as the daemon runs in the
    // background; then this one is done.
    int status;
    while (waitpid(child_pid, &status, 0) < 0) {
      if (errno != EINTR) {
        fprintf(stderr, "Failed waitpid() waiting for bus daemon's parent\n");
        exit(1);
      }
    }
    verbose("Babysitter's child process exited\n");
    exit(0);
  }

  in_babysitter = true;
  verbose("=== Babysitter process created\n");
  pid_t pid = 0;
  switch (read_pid(read_bus_pid_fd, &pid)) {
    case READ_STATUS_OK:
      break;
    case READ_STATUS_ERROR:
      fprintf(stderr, "Error in kest-launch reading PID from bus daemon: %s\n", strerror(errno));
      exit(1);
    case READ_STATUS_EOF:
      fprintf(stderr, "EOF in kest-launch reading PID from bus daemon\n");
      exit(1);
  }
  bus_pid_to_kill = pid;
  close(read_bus_pid_fd);
  verbose("Got daemon pid %ld from the launcher\n", (long)pid);

  if (exit_with_session)
    kill_bus_when_session_ends();
  exit(0);
}
