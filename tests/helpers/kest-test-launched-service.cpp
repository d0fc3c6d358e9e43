// A service for the launch helper's tests.  It writes who it runs as, its
// arguments and its whole environment to the file named by its first
// argument, one "key=value" line each, and exits with status 0:
//
//   uid=65534
//   euid=65534
//   gid=65534
//   egid=65534
//   groups=65534
//   fd0=/dev/null   (what each standard descriptor was at start, or "closed")
//   fd1=...
//   fd2=...
//   arg=<each argument after the first>
//   env=<each environment entry>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  // Looked at before the report file takes the lowest free descriptor.
  std::string standard[3];
  for (int fd = 0; fd < 3; ++fd) {
    char link[PATH_MAX];
    ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    standard[fd] = fcntl(fd, F_GETFD) < 0 ? "closed" : len < 0 ? "open" : std::string(link, static_cast<size_t>(len));
  }
  FILE *out = fopen(argv[1], "w");
  if (out == nullptr)
    return 3;
  fprintf(out, "uid=%lu\neuid=%lu\ngid=%lu\negid=%lu\n", static_cast<unsigned long>(getuid()),
          static_cast<unsigned long>(geteuid()), static_cast<unsigned long>(getgid()),
          static_cast<unsigned long>(getegid()));

  gid_t groups[256];
  int n = getgroups(256, groups);
  fprintf(out, "groups=");
  for (int i = 0; i < n; ++i)
    fprintf(out, "%s%lu", i > 0 ? "," : "", static_cast<unsigned long>(groups[i]));
  fprintf(out, "\n");
  for (int fd = 0; fd < 3; ++fd)
    fprintf(out, "fd%d=%s\n", fd, standard[fd].c_str());

  for (int i = 2; i < argc; ++i)
    fprintf(out, "arg=%s\n", argv[i]);
  for (char **e = environ; e != nullptr && *e != nullptr; ++e)
    fprintf(out, "env=%s\n", *e);
  return fclose(out) == 0 ? 0 : 4;
}
