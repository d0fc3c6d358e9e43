// kest-cleanup-sockets: removes the socket files that bus daemons left
// behind in a directory.  Each "kest-" socket is probed with a connect: a
// refused connection means nobody listens and the file is deleted, an
// accepted one means it is in use.  A listener whose backlog is full is
// probed again every 2 seconds, at most 6 times.
//
// Only sockets are ever probed or deleted: a regular file, directory or
// symbolic link named "kest-..." is left alone and counted nowhere, since a
// connect to a file that is not a socket is refused as well and would
// otherwise look dead.
//
// Standalone: uses only the operating system.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "tool-config.h"

namespace {

enum SocketStatus {
  SOCKET_UNKNOWN = 0,           // not yet decided; probed again on the next pass
  SOCKET_FAILED_TO_HANDLE = 1,  // given up on
  SOCKET_DEAD = 2,              // the connection was refused: nobody listens
  SOCKET_ALIVE = 3,             // the connection succeeded: in use
  SOCKET_UNLINKED = 4,          // dead and removed
};

struct SocketEntry {
  char *name;  // directory, "/" and file name
  int fd;      // probing descriptor, -1 when none is open
  SocketStatus status;
  int n_retries;  // connection attempts made so far
};

constexpr int kMaxRetries = 5;
constexpr char kPrefix[] = "kest-";

int alive_count = 0;
int cleaned_count = 0;
int unhandled_count = 0;

void *xmalloc(size_t size) {
  void *p = malloc(size);
  if (p == nullptr) {
    fprintf(stderr, "Allocation of %d bytes failed\n", (int)size);
    exit(1);
  }
  return p;
}

void *xrealloc(void *old, size_t size) {
  void *p = realloc(old, size);
  if (p == nullptr) {
    fprintf(stderr, "Reallocation of %d bytes failed\n", (int)size);
    exit(1);
  }
  return p;
}

SocketEntry *socket_entry_new(const char *dir, const char *fname) {
  SocketEntry *se = static_cast<SocketEntry *>(xmalloc(sizeof(SocketEntry)));
  size_t dirlen = strlen(dir);
  size_t len = dirlen + 1 + strlen(fname) + 1;
  se->name = static_cast<char *>(xmalloc(len));
  memcpy(se->name, dir, dirlen);
  se->name[dirlen] = '/';
  strcpy(se->name + dirlen + 1, fname);
  se->fd = -1;
  se->status = SOCKET_UNKNOWN;
  se->n_retries = 0;
  return se;
}

void free_socket_entry(SocketEntry *se) {
  if (se->fd >= 0)
    close(se->fd);
  free(se->name);
  free(se);
}

bool is_socket(const char *path) {
  struct stat sb;
  return lstat(path, &sb) == 0 && S_ISSOCK(sb.st_mode);
}

// Collects the sockets of dirname whose names begin with "kest-".
void read_sockets(const char *dirname, SocketEntry ***entries_p, int *n_entries_p) {
  DIR *dirh = opendir(dirname);
  if (dirh == nullptr) {
    fprintf(stderr, "Failed to open directory %s: %s\n", dirname, strerror(errno));
    exit(1);
  }

  int allocated = 2;
  int n_entries = 0;
  SocketEntry **entries =
      static_cast<SocketEntry **>(xmalloc(sizeof(SocketEntry *) * (size_t)allocated));

  while (struct dirent *dent = readdir(dirh)) {
    if (strncmp(dent->d_name, kPrefix, sizeof kPrefix - 1) != 0)
      continue;

    SocketEntry *se = socket_entry_new(dirname, dent->d_name);
    if (!is_socket(se->name)) {
      free_socket_entry(se);
      continue;
    }

    if (n_entries == allocated) {
      allocated *= 2;
      entries = static_cast<SocketEntry **>(
          xrealloc(entries, sizeof(SocketEntry *) * (size_t)allocated));
    }
    entries[n_entries++] = se;
  }

  closedir(dirh);
  *entries_p = entries;
  *n_entries_p = n_entries;
}

SocketStatus open_socket(SocketEntry *se) {
  if (se->n_retries > kMaxRetries) {
    fprintf(stderr,
            "Warning: giving up on socket %s after several retries; unable to determine "
            "socket's status\n",
            se->name);
    return SOCKET_FAILED_TO_HANDLE;
  }
  se->n_retries++;

  se->fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (se->fd < 0) {
    fprintf(stderr, "Warning: failed to open a socket to use for connecting: %s\n",
            strerror(errno));
    return SOCKET_UNKNOWN;
  }

  if (fcntl(se->fd, F_SETFL, O_NONBLOCK) < 0) {
    fprintf(stderr, "Warning: failed set socket %s nonblocking: %s\n", se->name,
            strerror(errno));
    return SOCKET_UNKNOWN;
  }

  // A name longer than the path field is cut short for the connect.
  struct sockaddr_un saddr;
  memset(&saddr, 0, sizeof saddr);
  saddr.sun_family = AF_UNIX;
  strncpy(saddr.sun_path, se->name, sizeof saddr.sun_path - 1);

  int result;
  do {
    result = connect(se->fd, reinterpret_cast<struct sockaddr *>(&saddr), sizeof saddr);
  } while (result < 0 && errno == EINTR);

  if (result == 0)
    return SOCKET_ALIVE;
  switch (errno) {
    case EAGAIN:
    case EINPROGRESS:
      return SOCKET_UNKNOWN;
    case ECONNREFUSED:
      return SOCKET_DEAD;
    default:
      fprintf(stderr, "Warning: unexpected error connecting to socket %s: %s\n", se->name,
              strerror(errno));
      return SOCKET_FAILED_TO_HANDLE;
  }
}

// One pass over the undecided entries; true when none is left undecided.
bool handle_sockets(SocketEntry **entries, int n_entries) {
  for (int i = 0; i < n_entries; i++) {
    SocketEntry *se = entries[i];
    if (se->status != SOCKET_UNKNOWN)
      continue;

    SocketStatus status = open_socket(se);
    switch (status) {
      case SOCKET_DEAD:
        // Counted even when the file cannot be deleted.
        cleaned_count++;
        if (unlink(se->name) < 0) {
          fprintf(stderr, "Warning: Failed to delete %s: %s\n", se->name, strerror(errno));
          se->status = SOCKET_FAILED_TO_HANDLE;
        } else {
          se->status = SOCKET_UNLINKED;
        }
        break;
      case SOCKET_ALIVE:
        alive_count++;
        se->status = status;
        break;
      default:
        se->status = status;
        break;
    }

    if (se->fd >= 0) {
      close(se->fd);
      se->fd = -1;
    }
  }

  int n_unknown = 0;
  for (int i = 0; i < n_entries; i++) {
    if (entries[i]->status == SOCKET_UNKNOWN)
      n_unknown++;
  }
  return n_unknown == 0;
}

void clean_dir(const char *dirname) {
  SocketEntry **entries;
  int n_entries;
  read_sockets(dirname, &entries, &n_entries);

  // Ends: an entry is given up on after its sixth attempt.
  while (!handle_sockets(entries, n_entries)) {
    fprintf(stderr, "Unable to determine state of some sockets, retrying in 2 seconds\n");
    sleep(2);
  }

  unhandled_count += n_entries - alive_count - cleaned_count;

  for (int i = 0; i < n_entries; i++)
    free_socket_entry(entries[i]);
  free(entries);
}

// Asked for, the usage text goes to standard output with status 0; as a
// complaint, to standard error with status 1.
[[noreturn]] void usage(int ecode) {
  fprintf(ecode == 0 ? stdout : stderr, "kest-cleanup-sockets [--version] [--help] [--] [socketdir]\n");
  exit(ecode);
}

[[noreturn]] void version() {
  printf("kest-cleanup-sockets (Kest) %s\n" KEST_COPYING_NOTICE, KEST_PROJECT_VERSION);
  exit(0);
}

void set_dirname(const char **dirname, const char *arg) {
  if (*dirname != nullptr) {
    fprintf(stderr, "kest-cleanup-sockets only supports a single directory name\n");
    exit(1);
  }
  *dirname = arg;
}

}  // namespace

int main(int argc, char **argv) {
  // The directory is the one argument that is not an option; after "--"
  // every argument is taken as the directory, one beginning with "-" too
  // (except the help options).
  const char *dirname = nullptr;
  bool saw_doubledash = false;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0 || strcmp(arg, "-?") == 0) {
      usage(0);
    } else if (saw_doubledash) {
      set_dirname(&dirname, arg);
    } else if (strcmp(arg, "--") == 0) {
      saw_doubledash = true;
    } else if (strcmp(arg, "--version") == 0) {
      version();
    } else if (arg[0] == '-') {
      usage(1);
    } else {
      set_dirname(&dirname, arg);
    }
  }

  if (dirname == nullptr)
    dirname = "/tmp";

  clean_dir(dirname);

  printf("Cleaned up %d sockets in %s; %d sockets are still in use; %d in unknown state\n",
         cleaned_count, dirname, alive_count, unhandled_count);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "Failed to write to standard output: %s\n", strerror(errno));
    exit(1);
  }
  return 0;
}
