// A stand-in for the bus daemon, for tests of the programs that start it.
// It understands the start-up options a launcher passes (--fork,
// --print-address[=FD], --print-pid[=FD], --session, --config-file[=FILE]),
// listens on a socket in the directory named by KEST_TEST_FAKE_DAEMON_DIR
// (or TMPDIR, or /tmp), prints the address "unix:path=..." of that socket
// and its pid, and then stays until it is killed or until a connection
// that it accepted hangs up.  It never speaks the bus protocol.
//
// Every start and its end are appended as lines to "log" in that
// directory:
//   start PID ARG...      when the options are read
//   ready PID ADDRESS     once listening and reported
//   accepted PID          for every connection
//   end PID REASON        (signal N, peer-closed, time-limit)
// Before forking it writes "kest-test-fake-daemon: starting" on standard
// error, so that tests see where that went.
//
// It ends itself after 120 seconds so that a broken test leaves nothing
// running for long.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kLifetimeSeconds = 120;

char log_path[4096];
volatile sig_atomic_t got_signal = 0;

void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *format, ...) {
  FILE *f = fopen(log_path, "a");
  if (f == nullptr)
    return;
  va_list args;
  va_start(args, format);
  vfprintf(f, format, args);
  va_end(args);
  fputc('\n', f);
  fclose(f);
}

void on_signal(int signo) { got_signal = signo; }

// "" means standard output.
bool parse_fd(const char *text, int *fd) {
  if (*text == '\0') {
    *fd = 1;
    return true;
  }
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (*end != '\0' || v < 0 || v > 65535)
    return false;
  *fd = (int)v;
  return true;
}

void write_all(int fd, const char *text) {
  size_t len = strlen(text);
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text += n;
    len -= (size_t)n;
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *dir = getenv("KEST_TEST_FAKE_DAEMON_DIR");
  if (dir == nullptr || *dir == '\0')
    dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0')
    dir = "/tmp";
  snprintf(log_path, sizeof log_path, "%s/log", dir);

  {
    char line[8192];
    int at = snprintf(line, sizeof line, "start %ld", (long)getpid());
    for (int i = 1; i < argc && at < (int)sizeof line; ++i)
      at += snprintf(line + at, sizeof line - (size_t)at, " %s", argv[i]);
    log_line("%s", line);
  }

  bool fork_flag = false;
  bool have_config = false;
  bool print_address = false;
  bool print_pid = false;
  const char *address_fd_text = "";
  const char *pid_fd_text = "";
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *prev = i > 1 ? argv[i - 1] : "";
    if (strcmp(a, "--fork") == 0) {
      fork_flag = true;
    } else if (strcmp(a, "--session") == 0 || strncmp(a, "--config-file=", 14) == 0 ||
               strcmp(prev, "--config-file") == 0) {
      have_config = true;
    } else if (strcmp(a, "--config-file") == 0) {
    } else if (strncmp(a, "--print-address=", 16) == 0) {
      print_address = true;
      address_fd_text = a + 16;
    } else if (strcmp(prev, "--print-address") == 0) {
      address_fd_text = a;
    } else if (strcmp(a, "--print-address") == 0) {
      print_address = true;
    } else if (strncmp(a, "--print-pid=", 12) == 0) {
      print_pid = true;
      pid_fd_text = a + 12;
    } else if (strcmp(prev, "--print-pid") == 0) {
      pid_fd_text = a;
    } else if (strcmp(a, "--print-pid") == 0) {
      print_pid = true;
    } else {
      fprintf(stderr, "kest-test-fake-daemon: unknown argument %s\n", a);
      return 1;
    }
  }
  int address_fd = -1;
  int pid_fd = -1;
  if (!have_config || (print_address && !parse_fd(address_fd_text, &address_fd)) ||
      (print_pid && !parse_fd(pid_fd_text, &pid_fd))) {
    fprintf(stderr, "kest-test-fake-daemon: bad command line\n");
    return 1;
  }
  fprintf(stderr, "kest-test-fake-daemon: starting\n");

  // The parent of a forking start leaves once the child has reported.
  int ready_pipe[2] = {-1, -1};
  if (fork_flag) {
    if (pipe(ready_pipe) < 0)
      return 1;
    pid_t child = fork();
    if (child < 0)
      return 1;
    if (child > 0) {
      close(ready_pipe[1]);
      char byte;
      ssize_t n;
      do {
        n = read(ready_pipe[0], &byte, 1);
      } while (n < 0 && errno == EINTR);
      _exit(n == 1 ? 0 : 1);
    }
    close(ready_pipe[0]);
    setsid();
  }

  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = on_signal;
  sigemptyset(&act.sa_mask);
  sigaction(SIGTERM, &act, nullptr);
  sigaction(SIGINT, &act, nullptr);
  sigaction(SIGHUP, &act, nullptr);

  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s/bus-%ld", dir, (long)getpid());
  int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0 || bind(listen_fd, (struct sockaddr *)&sa, sizeof sa) < 0 || listen(listen_fd, 8) < 0) {
    fprintf(stderr, "kest-test-fake-daemon: cannot listen on %s: %s\n", sa.sun_path, strerror(errno));
    return 1;
  }

  char text[4200];
  snprintf(text, sizeof text, "unix:path=%s\n", sa.sun_path);
  if (print_address)
    write_all(address_fd, text);
  char pid_text[32];
  snprintf(pid_text, sizeof pid_text, "%ld\n", (long)getpid());
  if (print_pid)
    write_all(pid_fd, pid_text);
  if (print_address && address_fd > 2)
    close(address_fd);
  if (print_pid && pid_fd > 2)
    close(pid_fd);
  log_line("ready %ld unix:path=%s", (long)getpid(), sa.sun_path);

  if (fork_flag) {
    // Like a daemon in the background: the caller's descriptors go.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      const char *debug = getenv("KEST_DEBUG_OUTPUT");
      if (debug == nullptr || *debug == '\0')
        dup2(null_fd, 2);
      if (null_fd > 2)
        close(null_fd);
    }
    write_all(ready_pipe[1], "r");
    close(ready_pipe[1]);
  }

  struct pollfd fds[2] = {{listen_fd, POLLIN, 0}, {-1, POLLIN, 0}};
  time_t deadline = time(nullptr) + kLifetimeSeconds;
  const char *reason = "time-limit";
  while (time(nullptr) < deadline) {
    if (got_signal)
      break;
    int ready = poll(fds, 2, 1000);
    if (got_signal)
      break;
    if (ready <= 0)
      continue;
    if (fds[0].revents & POLLIN) {
      int fd = accept(listen_fd, nullptr, nullptr);
      if (fd >= 0) {
        log_line("accepted %ld", (long)getpid());
        if (fds[1].fd >= 0)
          close(fds[1].fd);
        fds[1].fd = fd;
      }
    }
    if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[256];
      ssize_t n = read(fds[1].fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        reason = "peer-closed";
        break;
      }
    }
  }
  unlink(sa.sun_path);
  if (got_signal)
    log_line("end %ld signal %d", (long)getpid(), (int)got_signal);
  else
    log_line("end %ld %s", (long)getpid(), reason);
  return 0;
}
