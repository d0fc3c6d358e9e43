// The session file: ~/.kest/session-bus/MACHINE-DISPLAY tells processes of
// the same machine and display where the published bus is, for those that
// cannot ask the X server.
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launch/launch.h"

namespace {

const char kSessionDir[] = "/.kest";
const char kSessionBusDir[] = "/.kest/session-bus";

// The home directory; without one the program cannot go on.  The daemon
// already runs at this point, so it is ended first rather than left behind.
const char *get_homedir() {
  const char *home = getenv("HOME");
  if (home == nullptr) {
    struct passwd *pw = getpwuid(getuid());
    if (pw != nullptr)
      home = pw->pw_dir;
  }
  if (home == nullptr) {
    fprintf(stderr, "Can't get user home directory\n");
    kill_bus();
    exit(1);
  }
  return home;
}

// The display name without screen number, without a local host name and
// with every remaining ':' as '_': ":0.0" gives "0", "host:10.0" gives
// "host_10".  Malloc'ed; null without a display.
char *display_part() {
  const char *raw = getenv("DISPLAY");
  if (raw == nullptr)
    return nullptr;
  char *display = strdup(raw);
  if (display == nullptr)
    return nullptr;
  char *colon = strrchr(display, ':');
  if (colon != nullptr) {
    char *dot = strchr(colon, '.');
    if (dot != nullptr)
      *dot = '\0';
  }
  const char *p = display;
  if (strncmp(p, "localhost.localdomain:", 22) == 0)
    p += 22;
  if (strncmp(p, "localhost:", 10) == 0)
    p += 10;
  if (*p == ':')
    ++p;
  char *part = strdup(p);
  free(display);
  if (part == nullptr)
    return nullptr;
  for (char *q = part; *q != '\0'; ++q)
    if (*q == ':')
      *q = '_';
  return part;
}

char *concat(const char *a, const char *b, const char *c = "", const char *d = "", const char *e = "") {
  size_t len = strlen(a) + strlen(b) + strlen(c) + strlen(d) + strlen(e) + 1;
  char *s = (char *)malloc(len);
  if (s != nullptr)
    snprintf(s, len, "%s%s%s%s%s", a, b, c, d, e);
  return s;
}

// Creates one directory of the path; other failures than "exists" are
// reported and left for the file creation to fail on.
void ensure_dir(const char *home, const char *sub) {
  char *dir = concat(home, sub);
  if (dir == nullptr)
    return;
  if (mkdir(dir, 0700) < 0 && errno != EEXIST)
    fprintf(stderr, "Unable to create %s\n", dir);
  free(dir);
}

}  // namespace

bool write_session_file(const char *address, pid_t pid, long wid) {
  if (machine_uuid == nullptr)
    return false;
  const char *home = get_homedir();
  char *part = display_part();
  if (part == nullptr)
    return false;
  char *path = concat(home, kSessionBusDir, "/", machine_uuid, "-");
  char *full = path != nullptr ? concat(path, part) : nullptr;
  free(path);
  free(part);
  if (full == nullptr)
    return false;

  ensure_dir(home, kSessionDir);
  ensure_dir(home, kSessionBusDir);

  FILE *f = fopen(full, "w");
  if (f == nullptr) {
    verbose("Unable to write session file %s: %s\n", full, strerror(errno));
    free(full);
    return false;
  }
  fprintf(f,
          "# This file allows processes on the machine with id %s using \n"
          "# display %s to find the Kest session bus with the below address.\n"
          "# If the KEST_SESSION_BUS_ADDRESS environment variable is set, it will\n"
          "# be used rather than this file.\n"
          "# See \"man kest-launch\" for more details.\n"
          "KEST_SESSION_BUS_ADDRESS=%s\n"
          "KEST_SESSION_BUS_PID=%ld\n"
          "KEST_SESSION_BUS_WINDOWID=%ld\n",
          machine_uuid, getenv("DISPLAY"), address, (long)pid, wid);
  bool ok = !ferror(f);
  if (fclose(f) != 0)
    ok = false;
  if (!ok)
    verbose("Unable to write session file %s\n", full);
  free(full);
  return ok;
}
