// kest-launch: the command line, starting the daemon through two forks, and
// reporting its address and pid (shell assignments, plain lines, a binary
// record, or the environment of a program run in its place).
//
// Process layout: the launcher forks A; A forks B, which becomes the daemon
// (the daemon forks itself into the background, so B exits soon), and then
// A forks the babysitter C and exits once B is gone.  The daemon reports its
// address and pid on two pipes to the launcher; the launcher passes the pid
// on to C through a third pipe once it knows whether this bus is kept.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kest/kest.h>

#include "tool-config.h"
#include "launch/launch.h"

// The daemon to start; a test build points it elsewhere.
#ifndef KEST_LAUNCH_DAEMON_PATH
#define KEST_LAUNCH_DAEMON_PATH KEST_BINDIR "/kest-daemon"
#endif
// A test build may also give the daemon a configuration file of its own
// where the installed program asks for the session configuration.
#ifdef KEST_LAUNCH_SESSION_CONFIG_FILE
constexpr const char *kDefaultConfigFile = KEST_LAUNCH_SESSION_CONFIG_FILE;
#else
constexpr const char *kDefaultConfigFile = nullptr;
#endif

char *machine_uuid = nullptr;

namespace {
// Kept until exit, like everything the launcher reads.
char *config_file = nullptr;
char *published_address = nullptr;
}  // namespace

void verbose(const char *format, ...) {
  static int verbose_mode = -1;
  if (verbose_mode < 0)
    verbose_mode = getenv("KEST_VERBOSE") != nullptr;
  if (!verbose_mode)
    return;
  // One write per line: the launcher, its children and the babysitter
  // share standard error.
  char line[1024];
  int len = snprintf(line, sizeof line, "%lu: ", (unsigned long)getpid());
  va_list args;
  va_start(args, format);
  vsnprintf(line + len, sizeof line - (size_t)len, format, args);
  va_end(args);
  ssize_t ignored = write(2, line, strlen(line));
  (void)ignored;
}

namespace {

enum { READ_END = 0, WRITE_END = 1 };

constexpr size_t kMaxAddressLen = 512;
constexpr size_t kMaxPidLen = 64;
constexpr size_t kUuidLen = 32;

// Every option of the manual page, on standard output.
[[noreturn]] void usage() {
  printf("kest-launch [--version] [--help] [-h] [-?] [--sh-syntax] [-s] [--csh-syntax] [-c] [--auto-syntax]"
         " [--binary-syntax] [--close-stderr] [--exit-with-session] [--autolaunch=MACHINEID]"
         " [--autolaunch MACHINEID] [--config-file=FILENAME] [--config-file FILENAME] [--]"
         " [program [arguments ...]]\n");
  exit(0);
}

[[noreturn]] void version() {
  printf("Kest Message Bus Launcher %s\n" KEST_COPYING_NOTICE, KEST_PROJECT_VERSION);
  exit(0);
}

void save_machine_uuid(const char *uuid_arg) {
  if (strlen(uuid_arg) != kUuidLen) {
    fprintf(stderr, "machine ID '%s' looks like it's the wrong length, should be 32 hex digits", uuid_arg);
    exit(1);
  }
  machine_uuid = strdup(uuid_arg);
  if (machine_uuid == nullptr) {
    fprintf(stderr, "Out of memory!\n");
    exit(1);
  }
}

// The machine identifier as every program of the bus reads it: from Kest's
// own file, or else from the operating system's.
bool read_machine_uuid_if_needed() {
  if (machine_uuid != nullptr)
    return true;
  KestError error = KEST_ERROR_INIT;
  char *uuid = kest_try_get_local_machine_id(&error);
  if (uuid == nullptr) {
    verbose("No machine identifier: %s\n", error.message);
    kest_error_free(&error);
    return false;
  }
  machine_uuid = strdup(uuid);
  kest_free(uuid);
  if (machine_uuid == nullptr)
    return false;
  verbose("Machine identifier is %s\n", machine_uuid);
  return true;
}

struct Syntax {
  bool c_shell = false;
  bool bourne_shell = false;
  bool binary = false;
};

void print_variables(const char *bus_address, pid_t bus_pid, long bus_wid, const Syntax &syntax) {
  if (syntax.binary) {
    int32_t pid32 = (int32_t)bus_pid;
    int64_t wid64 = (int64_t)bus_wid;
    fwrite(bus_address, 1, strlen(bus_address) + 1, stdout);
    fwrite(&pid32, 1, sizeof pid32, stdout);
    fwrite(&wid64, 1, sizeof wid64, stdout);
    return;
  }
  if (syntax.c_shell) {
    printf("setenv KEST_SESSION_BUS_ADDRESS '%s';\n", bus_address);
    printf("set KEST_SESSION_BUS_PID=%ld;\n", (long)bus_pid);
    if (bus_wid != 0)
      printf("set KEST_SESSION_BUS_WINDOWID=%ld;\n", bus_wid);
    return;
  }
  if (syntax.bourne_shell) {
    printf("KEST_SESSION_BUS_ADDRESS='%s';\n", bus_address);
    printf("export KEST_SESSION_BUS_ADDRESS;\n");
    printf("KEST_SESSION_BUS_PID=%ld;\n", (long)bus_pid);
    if (bus_wid != 0)
      printf("KEST_SESSION_BUS_WINDOWID=%ld;\n", bus_wid);
    return;
  }
  printf("KEST_SESSION_BUS_ADDRESS=%s\n", bus_address);
  printf("KEST_SESSION_BUS_PID=%ld\n", (long)bus_pid);
  if (bus_wid != 0)
    printf("KEST_SESSION_BUS_WINDOWID=%ld\n", bus_wid);
}

// Reports the bus and leaves: runs the program, or prints the variables.
[[noreturn]] void pass_info(const char *runprog, const char *bus_address, pid_t bus_pid, long bus_wid,
                            const Syntax &syntax, int argc, char **argv, int remaining_args) {
  if (runprog != nullptr) {
    if (setenv("KEST_SESSION_BUS_ADDRESS", bus_address, 1) < 0) {
      fprintf(stderr, "Out of memory!\n");
      exit(1);
    }
    int n_args = remaining_args < argc ? argc - remaining_args : 0;
    char **args = (char **)malloc(sizeof(char *) * (size_t)(n_args + 2));
    if (args == nullptr) {
      fprintf(stderr, "Out of memory!\n");
      exit(1);
    }
    args[0] = const_cast<char *>(runprog);
    for (int i = 0; i < n_args; ++i)
      args[i + 1] = argv[remaining_args + i];
    args[n_args + 1] = nullptr;
    verbose("Running %s\n", runprog);
    execvp(runprog, args);
    fprintf(stderr, "Couldn't exec %s: %s\n", runprog, strerror(errno));
    exit(1);
  }

  print_variables(bus_address, bus_pid, bus_wid, syntax);
  verbose("kest-launch exiting\n");
  fflush(stdout);
  fflush(stderr);
  close(1);
  close(2);
  exit(0);
}

enum ReadStatus { READ_STATUS_OK, READ_STATUS_ERROR, READ_STATUS_EOF };

// Reads one line of at most maxlen - 1 bytes into buf; a trailing line feed
// is removed.  End of file before any byte is READ_STATUS_EOF.
ReadStatus read_line(int fd, char *buf, size_t maxlen) {
  size_t bytes = 0;
  memset(buf, 0, maxlen);
  while (bytes < maxlen - 1) {
    ssize_t n = read(fd, buf + bytes, 1);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return READ_STATUS_ERROR;
    }
    if (n == 0)
      break;
    bytes += (size_t)n;
    if (buf[bytes - 1] == '\n')
      break;
  }
  if (bytes == 0)
    return READ_STATUS_EOF;
  if (buf[bytes - 1] == '\n')
    buf[bytes - 1] = '\0';
  return READ_STATUS_OK;
}

void write_pid(int fd, pid_t pid) {
  int32_t value = (int32_t)pid;
  size_t bytes = 0;
  while (bytes < sizeof value) {
    ssize_t n = write(fd, (const char *)&value + bytes, sizeof value - bytes);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      fprintf(stderr, "Failed to write data to pipe! %s\n", strerror(errno));
      exit(1);
    }
    bytes += (size_t)n;
  }
}

[[noreturn]] void fork_failed() {
  fprintf(stderr, "Failed to fork: %s\n", strerror(errno));
  exit(1);
}

// Grandchild B: becomes the daemon.
[[noreturn]] void exec_daemon(int bus_pid_to_launcher_pipe[2], int bus_address_to_launcher_pipe[2],
                              int bus_pid_to_babysitter_pipe[2], const char *config_file) {
  close(bus_pid_to_launcher_pipe[READ_END]);
  close(bus_address_to_launcher_pipe[READ_END]);
  close(bus_pid_to_babysitter_pipe[READ_END]);
  close(bus_pid_to_babysitter_pipe[WRITE_END]);

  char write_pid_fd_as_string[32];
  char write_address_fd_as_string[32];
  snprintf(write_pid_fd_as_string, sizeof write_pid_fd_as_string, "%d", bus_pid_to_launcher_pipe[WRITE_END]);
  snprintf(write_address_fd_as_string, sizeof write_address_fd_as_string, "%d",
           bus_address_to_launcher_pipe[WRITE_END]);

  verbose("Calling exec()\n");
  const char *daemon = KEST_LAUNCH_DAEMON_PATH;
  const char *args[9] = {daemon, "--fork", "--print-pid", write_pid_fd_as_string, "--print-address",
                         write_address_fd_as_string, nullptr, nullptr, nullptr};
  if (config_file == nullptr)
    config_file = kDefaultConfigFile;
  if (config_file != nullptr) {
    args[6] = "--config-file";
    args[7] = config_file;
  } else {
    args[6] = "--session";
  }
  execv(daemon, const_cast<char *const *>(args));
  fprintf(stderr, "Failed to execute message bus daemon %s: %s.  Will try again without full path.\n", daemon,
          strerror(errno));
  args[0] = "kest-daemon";
  execvp("kest-daemon", const_cast<char *const *>(args));
  fprintf(stderr, "Failed to execute message bus daemon: %s\n", strerror(errno));
  exit(1);
}

// What the command line asks for.
struct LaunchOptions {
  const char *runprog = nullptr;
  int remaining_args = 0;
  Syntax syntax;
  bool exit_with_session = false;
  bool close_stderr = false;
  bool autolaunch = false;
};

// The pipes between the launcher, the babysitter and the daemon.
struct LaunchPipes {
  int bus_pid_to_launcher[2];
  int bus_address_to_launcher[2];
  int bus_pid_to_babysitter[2];
};

// Reads the options up to the program to run; exits on one it does not
// accept.  --config-file and --autolaunch's identifier go to their globals.
LaunchOptions parse_command_line(int argc, char **argv) {
  LaunchOptions o;
  bool auto_shell_syntax = false;
  bool requires_arg = false;

  const char *prev_arg = nullptr;
  int i = 1;
  while (i < argc) {
    const char *arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0 || strcmp(arg, "-?") == 0) {
      usage();
    } else if (strcmp(arg, "--version") == 0) {
      version();
    } else if (strcmp(arg, "--auto-syntax") == 0) {
      auto_shell_syntax = true;
    } else if (strcmp(arg, "-c") == 0 || strcmp(arg, "--csh-syntax") == 0) {
      o.syntax.c_shell = true;
    } else if (strcmp(arg, "-s") == 0 || strcmp(arg, "--sh-syntax") == 0) {
      o.syntax.bourne_shell = true;
    } else if (strcmp(arg, "--binary-syntax") == 0) {
      o.syntax.binary = true;
    } else if (strcmp(arg, "--exit-with-session") == 0) {
      o.exit_with_session = true;
    } else if (strcmp(arg, "--close-stderr") == 0) {
      o.close_stderr = true;
    } else if (strncmp(arg, "--autolaunch=", 13) == 0 ||
               (prev_arg != nullptr && strcmp(prev_arg, "--autolaunch") == 0)) {
      if (o.autolaunch) {
        fprintf(stderr, "--autolaunch given twice\n");
        exit(1);
      }
      o.autolaunch = true;
      bool attached = strncmp(arg, "--autolaunch=", 13) == 0;
      save_machine_uuid(attached ? arg + 13 : arg);
      if (!attached)
        requires_arg = false;
    } else if (strcmp(arg, "--autolaunch") == 0) {
      requires_arg = true;
    } else if (strncmp(arg, "--config-file=", 14) == 0 ||
               (prev_arg != nullptr && strcmp(prev_arg, "--config-file") == 0)) {
      if (config_file != nullptr) {
        fprintf(stderr, "--config-file given twice\n");
        exit(1);
      }
      bool attached = strncmp(arg, "--config-file=", 14) == 0;
      config_file = strdup(attached ? arg + 14 : arg);
      if (config_file == nullptr) {
        fprintf(stderr, "Out of memory!\n");
        exit(1);
      }
      if (!attached)
        requires_arg = false;
    } else if (strcmp(arg, "--config-file") == 0) {
      requires_arg = true;
    } else if (strcmp(arg, "--") == 0) {
      if (i + 1 < argc) {
        o.runprog = argv[i + 1];
        o.remaining_args = i + 2;
      }
      break;
    } else if (arg[0] != '-') {
      o.runprog = arg;
      o.remaining_args = i + 1;
      break;
    } else {
      fprintf(stderr, "Option `%s' is unknown.\n", arg);
      exit(1);
    }
    prev_arg = arg;
    ++i;
  }
  if (requires_arg && i >= argc) {
    fprintf(stderr, "Option `%s' requires an argument.\n", prev_arg);
    exit(1);
  }

  if (auto_shell_syntax) {
    const char *shell = getenv("SHELL");
    size_t len = shell != nullptr ? strlen(shell) : 0;
    if (len >= 3 && strcmp(shell + len - 3, "csh") == 0)
      o.syntax.c_shell = true;
    else
      o.syntax.bourne_shell = true;
  }

  return o;
}

// With --autolaunch, a bus already published on the display is reported
// and the program ends; otherwise the display is opened when the machine
// identifier allows.
void report_published_bus(LaunchOptions &o, int argc, char **argv) {
  verbose("Autolaunch enabled: %d\n", (int)o.autolaunch);

  if (o.autolaunch) {
    if (machine_uuid == nullptr) {
      fprintf(stderr, "Machine UUID not provided as arg to --autolaunch\n");
      exit(1);
    }
    // The bus ends with the X session that found it.
    o.exit_with_session = true;
    if (!x11_init()) {
      fprintf(stderr, "Autolaunch error: X11 initialization failed.\n");
      exit(1);
    }
    pid_t pid = 0;
    long wid = 0;
    if (!x11_get_address(&published_address, &pid, &wid)) {
      fprintf(stderr, "Autolaunch error: X11 communication error.\n");
      exit(1);
    }
    if (published_address != nullptr) {
      verbose("The session bus is already published, reusing it\n");
      pass_info(o.runprog, published_address, pid, wid, o.syntax, argc, argv, o.remaining_args);
    }
  } else if (read_machine_uuid_if_needed()) {
    x11_init();
  }
}

// Forks the babysitter's intermediate parent, which starts the daemon and
// then babysits it (never returning); the launcher gets its pid back.
pid_t start_babysitter_and_daemon(const LaunchOptions &o, LaunchPipes &p) {
  if (pipe(p.bus_pid_to_launcher) < 0 || pipe(p.bus_address_to_launcher) < 0 || pipe(p.bus_pid_to_babysitter) < 0) {
    fprintf(stderr, "Failed to create pipe: %s\n", strerror(errno));
    exit(1);
  }

  fflush(stdout);
  fflush(stderr);
  pid_t ret = fork();
  if (ret < 0)
    fork_failed();

  if (ret == 0) {
    // A.  The X connection stays open underneath: it belongs to the
    // launcher, and the window published through it lives as long as one
    // process holds the connection.
    xdisplay = nullptr;
    if (o.close_stderr) {
      int fd = open("/dev/null", O_WRONLY);
      if (fd < 0) {
        fprintf(stderr, "Internal error: cannot open /dev/null: %s", strerror(errno));
        exit(1);
      }
      dup2(fd, 2);
      if (fd != 2)
        close(fd);
    }
    verbose("=== Babysitter's intermediate parent created\n");
    pid_t daemon_parent = fork();
    if (daemon_parent < 0)
      fork_failed();
    if (daemon_parent == 0) {
      verbose("=== Bus exec process created\n");
      exec_daemon(p.bus_pid_to_launcher, p.bus_address_to_launcher, p.bus_pid_to_babysitter, config_file);
    }
    verbose("=== Babysitter's intermediate parent continues\n");
    close(p.bus_pid_to_launcher[READ_END]);
    close(p.bus_pid_to_launcher[WRITE_END]);
    close(p.bus_address_to_launcher[READ_END]);
    close(p.bus_address_to_launcher[WRITE_END]);
    close(p.bus_pid_to_babysitter[WRITE_END]);
    babysit(o.exit_with_session, daemon_parent, p.bus_pid_to_babysitter[READ_END]);
  }
  return ret;
}

// Waits for the intermediate parent and reads the address and the pid the
// daemon printed; exits when either is missing.
pid_t read_bus_report(pid_t intermediate, LaunchPipes &p, char *bus_address, size_t address_size) {
  verbose("=== Parent kest-launch continues\n");
  close(p.bus_pid_to_launcher[WRITE_END]);
  close(p.bus_address_to_launcher[WRITE_END]);
  close(p.bus_pid_to_babysitter[READ_END]);

  int status;
  while (waitpid(intermediate, &status, 0) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "Failed to waitpid() for babysitter intermediate process: %s\n", strerror(errno));
      exit(1);
    }
  }
  verbose("Waited for babysitter intermediate process\n");

  switch (read_line(p.bus_address_to_launcher[READ_END], bus_address, address_size)) {
    case READ_STATUS_OK:
      break;
    case READ_STATUS_EOF:
      fprintf(stderr, "EOF in kest-launch reading address from bus daemon\n");
      exit(1);
    case READ_STATUS_ERROR:
      fprintf(stderr, "Error in kest-launch reading address from bus daemon: %s\n", strerror(errno));
      exit(1);
  }
  close(p.bus_address_to_launcher[READ_END]);

  char bus_pid_text[kMaxPidLen];
  switch (read_line(p.bus_pid_to_launcher[READ_END], bus_pid_text, sizeof bus_pid_text)) {
    case READ_STATUS_OK:
      break;
    case READ_STATUS_EOF:
      fprintf(stderr, "EOF reading PID from bus daemon\n");
      exit(1);
    case READ_STATUS_ERROR:
      fprintf(stderr, "Error reading PID from bus daemon: %s\n", strerror(errno));
      exit(1);
  }
  close(p.bus_pid_to_launcher[READ_END]);

  char *end = nullptr;
  errno = 0;
  long parsed = strtol(bus_pid_text, &end, 0);
  if (end == bus_pid_text || errno != 0) {
    fprintf(stderr, "Failed to parse bus PID \"%s\": %s\n", bus_pid_text, strerror(errno));
    exit(1);
  }
  return (pid_t)parsed;
}

// Publishes the new bus on the display when there is one; the window to
// report.  A bus another launcher published meanwhile is reported instead
// and the new one ended.
long publish_bus(const LaunchOptions &o, const char *bus_address, pid_t bus_pid, int argc, char **argv) {
  long wid = 0;
  if (xdisplay != nullptr) {
    long own_wid = 0;
    bool saved = x11_save_address(bus_address, bus_pid, &own_wid);
    if (saved) {
      wid = own_wid;
    } else if (o.autolaunch) {
      // Another launcher may have won the race for the selection.
      pid_t pid = 0;
      long other_wid = 0;
      if (x11_get_address(&published_address, &pid, &other_wid) && published_address != nullptr) {
        if (own_wid != 0 && other_wid == own_wid) {
          // Published by us; only the session file failed.
          wid = own_wid;
        } else {
          verbose("Another bus was published meanwhile, reporting it\n");
          kill_bus();
          pass_info(o.runprog, published_address, pid, other_wid, o.syntax, argc, argv, o.remaining_args);
        }
      }
    }
  }
  return wid;
}

}  // namespace

int main(int argc, char **argv) {
  LaunchOptions options = parse_command_line(argc, argv);
  report_published_bus(options, argc, argv);

  LaunchPipes pipes;
  pid_t intermediate = start_babysitter_and_daemon(options, pipes);
  char bus_address[kMaxAddressLen];
  pid_t bus_pid = read_bus_report(intermediate, pipes, bus_address, sizeof bus_address);
  verbose("Bus address %s, pid %ld\n", bus_address, (long)bus_pid);
  // From here on, a lost X connection must not leave the daemon behind.
  bus_pid_to_kill = bus_pid;

  long wid = publish_bus(options, bus_address, bus_pid, argc, argv);

  write_pid(pipes.bus_pid_to_babysitter[WRITE_END], bus_pid);
  close(pipes.bus_pid_to_babysitter[WRITE_END]);

  pass_info(options.runprog, bus_address, bus_pid, wid, options.syntax, argc, argv, options.remaining_args);
}
