// Started with a socket as standard input and output.  Writes one line
// "pid=PID extra-fds=N argv1=ARG", where N counts the open descriptors
// above 2, then echoes every line it reads back prefixed with "echo: "
// until end of input.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

int count_extra_fds() {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return -1;
  int own = dirfd(dir);
  int n = 0;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    int fd = atoi(entry->d_name);
    if (fd > 2 && fd != own)
      n++;
  }
  closedir(dir);
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  printf("pid=%ld extra-fds=%d argv1=%s\n", static_cast<long>(getpid()), count_extra_fds(),
         argc > 1 ? argv[1] : "");
  fflush(stdout);
  char line[256];
  while (fgets(line, sizeof(line), stdin) != nullptr) {
    printf("echo: %s", line);
    fflush(stdout);
  }
  return 0;
}
