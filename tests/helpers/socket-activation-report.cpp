// Run by a socket-activating service manager: takes the listening sockets
// it was handed and reports on standard output what it received.  With
// sockets: one line "ok n=N nonblocking=B cloexec=B env-cleared=B", then it
// accepts one connection on the first socket (waiting at most 10 seconds),
// writes "hello\n" to it and exits 0.  Without: "error NAME: MESSAGE" and
// "fd3-open=B", exit 1.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/platform/socket-listen.h"
#include "kest/platform/sockets.h"

int main() {
  KestError error = KEST_ERROR_INIT;
  int *fds = nullptr;
  int n = _kest_listen_systemd_sockets(&fds, &error);
  if (n < 0) {
    printf("error %s: %s\n", error.name, error.message);
    printf("fd3-open=%d\n", fcntl(3, F_GETFD) != -1 ? 1 : 0);
    kest_error_free(&error);
    return 1;
  }

  bool nonblocking = true;
  bool cloexec = true;
  for (int i = 0; i < n; i++) {
    if ((fcntl(fds[i], F_GETFL) & O_NONBLOCK) == 0)
      nonblocking = false;
    if ((fcntl(fds[i], F_GETFD) & FD_CLOEXEC) == 0)
      cloexec = false;
  }
  bool env_cleared = getenv("LISTEN_FDS") == nullptr && getenv("LISTEN_PID") == nullptr;
  printf("ok n=%d nonblocking=%d cloexec=%d env-cleared=%d\n", n, nonblocking ? 1 : 0,
         cloexec ? 1 : 0, env_cleared ? 1 : 0);
  fflush(stdout);

  struct pollfd pfd = {fds[0], POLLIN, 0};
  if (poll(&pfd, 1, 10000) != 1)
    return 2;
  int client = _kest_accept(fds[0]);
  if (client < 0)
    return 3;
  ssize_t written = write(client, "hello\n", 6);
  close(client);
  kest_free(fds);
  return written == 6 ? 0 : 4;
}
