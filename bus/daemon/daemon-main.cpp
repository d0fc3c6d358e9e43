// kest-daemon: reads its command line, builds the bus context, and runs
// the main loop until SIGTERM or SIGINT (or a fatal reload-pipe failure)
// stops it.
//
// Signals never do real work in the handler: SIGHUP writes 'r', SIGTERM
// and SIGINT write 'q' to a socket pair whose read end the main loop
// watches, so a reload and an orderly stop both happen on the main thread.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bus/core/bus-context.h"
#include "bus/driver/driver.h"
#include "bus/policy/selinux.h"
#ifdef KEST_TEST_DAEMON
#include "bus/daemon/testing-hooks.h"
#endif
#include "kest/platform/build-paths.h"
#include "kest/foundation/diagnostics.h"
#include "kest/platform/fd-io.h"
#include "kest/transport/keyring.h"
#include "kest/kest-memory.h"
#include "kest/loop/main-loop.h"
#include "kest/platform/pipe.h"
#include "kest/platform/signals.h"
#include "kest/platform/paths.h"
#include "kest/foundation/string-buffer.h"
#include "kest/loop/watch.h"

namespace {

BusContext *context;
// [0] is watched by the loop, [1] is written by the signal handler.
int reload_pipe[2] = {-1, -1};
KestWatch *reload_pipe_watch;
// Set by the SIGHUP handler when it writes 'r', cleared when the loop reads
// it: a storm of SIGHUPs then puts one byte into the pipe, not one per
// signal, and the pipe keeps room for the stop signals' 'q', which is also
// written once.
volatile sig_atomic_t reload_pending;
volatile sig_atomic_t quit_pending;

// Asked for (--help), the usage text goes to standard output with status
// 0; as a complaint, to standard error with status 1.
[[noreturn]] void usage(bool asked_for = false) {
  fprintf(asked_for ? stdout : stderr,
          "kest-daemon [--version] [--session] [--system] [--config-file=FILE] "
          "[--print-address[=DESCRIPTOR]] [--print-pid[=DESCRIPTOR]] [--fork] [--nofork] [--introspect] "
          "[--address=ADDRESS] [--systemd-activation] [--nopidfile]\n");
  exit(asked_for ? 0 : 1);
}

[[noreturn]] void version() {
  printf("Kest message bus daemon %s\n" KEST_COPYING_NOTICE, KEST_PROJECT_VERSION);
  exit(0);
}

void introspect() {
  KestString xml;
  if (!_kest_string_init(&xml))
    goto oom;
  if (!bus_driver_generate_introspect_string(&xml)) {
    _kest_string_free(&xml);
    goto oom;
  }
  printf("%s\n", _kest_string_get_const_data(&xml));
  _kest_string_free(&xml);
  exit(0);
oom:
  _kest_warn("Can not introspect - Out of memory\n");
  exit(1);
}

// Stores one option value; a second non-empty value is refused.
void set_value(KestString *value, const char *text, const char *check_name, const char *already_format) {
  if (_kest_string_get_length(value) > 0) {
    fprintf(stderr, already_format, check_name, _kest_string_get_const_data(value));
    exit(1);
  }
  if (!_kest_string_append(value, text))
    exit(1);
}

void set_config_file(KestString *config_file, const char *file, const char *check_name) {
  set_value(config_file, file, check_name, "--%s specified but configuration file %s already requested\n");
}

// A relative configuration file name is made absolute against the working
// directory the daemon was started in: a daemon that forks works in "/"
// afterwards, and every reload opens the file again.
void make_absolute(KestString *config_file) {
  if (_kest_path_is_absolute(config_file))
    return;
  char cwd[PATH_MAX];
  KestString absolute;
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    fprintf(stderr, "Failed to start message bus: Could not find the working directory for \"%s\": %s\n",
            _kest_string_get_const_data(config_file), strerror(errno));
    exit(1);
  }
  if (!_kest_string_init(&absolute) || !_kest_string_append(&absolute, cwd) ||
      !_kest_concat_dir_and_file(&absolute, config_file) ||
      !_kest_string_replace_len(&absolute, 0, _kest_string_get_length(&absolute), config_file, 0,
                                _kest_string_get_length(config_file)))
    exit(1);
  _kest_string_free(&absolute);
}

// A descriptor given on the command line: a whole decimal number from 0 to
// 2147483647.  Otherwise prints the complaint and exits.
int parse_descriptor(const KestString *text) {
  const char *s = _kest_string_get_const_data(text);
  char *end = nullptr;
  errno = 0;
  long value = strtol(s, &end, 10);
  if (s[0] == '\0' || *end != '\0' || errno != 0 || value < 0 || value > INT_MAX) {
    fprintf(stderr, "Invalid file descriptor: \"%s\"\n", s);
    exit(1);
  }
  return static_cast<int>(value);
}

void signal_handler(int sig) {
  static const char reload_failed[] = "Unable to write to reload pipe - buffer full?\n";
  static const char quit_failed[] =
      "Unable to write termination signal to pipe - buffer full?\nWill exit instead.\n";
  int saved_errno = errno;
  switch (sig) {
    case SIGHUP: {
      // A full pipe means a reload is pending already; losing this one
      // changes nothing.
      if (reload_pipe[1] > 0 && !reload_pending) {
        char action = 'r';
        if (write(reload_pipe[1], &action, 1) != 1) {
          ssize_t ignored = write(2, reload_failed, sizeof reload_failed - 1);
          (void)ignored;
        } else {
          reload_pending = 1;
        }
      }
      break;
    }
    case SIGTERM:
    case SIGINT: {
      // Both are the orderly stop (Ctrl-C on a daemon in the foreground
      // included), which removes the sockets and the PID file.
      char action = 'q';
      if (quit_pending)
        break;
      if (reload_pipe[1] < 0 || write(reload_pipe[1], &action, 1) != 1) {
        ssize_t ignored = write(2, quit_failed, sizeof quit_failed - 1);
        (void)ignored;
        _exit(1);
      }
      quit_pending = 1;
      break;
    }
    default:
      break;
  }
  errno = saved_errno;
}

void close_reload_pipe() {
  if (reload_pipe_watch != nullptr) {
    _kest_loop_remove_watch(bus_context_get_loop(context), reload_pipe_watch);
    _kest_watch_invalidate(reload_pipe_watch);
    _kest_watch_unref(reload_pipe_watch);
    reload_pipe_watch = nullptr;
  }
  for (int &fd : reload_pipe) {
    if (fd >= 0)
      _kest_close(fd, nullptr);
    fd = -1;
  }
}

bool handle_reload_watch(KestWatch *, unsigned int, void *) {
  // A plain read: this must work when memory has run out.
  char action = '\0';
  ssize_t n;
  do {
    n = reload_pipe[0] >= 0 ? read(reload_pipe[0], &action, 1) : -1;
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    _kest_warn("Couldn't read from reload pipe.\n");
    close_reload_pipe();
    return true;
  }

  switch (action) {
    case 'r': {
      reload_pending = 0;
      KestError error;
      kest_error_init(&error);
      if (!bus_context_reload_config(context, &error)) {
        _kest_warn("Unable to reload configuration: %s\n", error.message);
        kest_error_free(&error);
      }
      break;
    }
    case 'q':
      _kest_loop_quit(bus_context_get_loop(context));
      break;
    default:
      break;
  }
  return true;
}

void setup_reload_pipe(KestLoop *loop) {
  KestError error;
  kest_error_init(&error);
  if (!_kest_full_duplex_pipe(&reload_pipe[0], &reload_pipe[1], true, &error)) {
    _kest_warn("Unable to create reload pipe: %s\n", error.message);
    kest_error_free(&error);
    exit(1);
  }
  // The signal handler must never wait for the loop, which runs on the
  // thread it interrupted: a full pipe makes its write fail instead.
  if (!_kest_set_fd_nonblocking(reload_pipe[1], &error)) {
    _kest_warn("Unable to create reload pipe: %s\n", error.message);
    kest_error_free(&error);
    exit(1);
  }
  reload_pipe_watch = _kest_watch_new(reload_pipe[0], KEST_WATCH_READABLE, true, handle_reload_watch, nullptr, nullptr);
  if (reload_pipe_watch == nullptr) {
    _kest_warn("Unable to create reload watch: %s\n", "Not enough memory");
    exit(1);
  }
  if (!_kest_loop_add_watch(loop, reload_pipe_watch)) {
    _kest_warn("Unable to add reload watch to main loop: %s\n", "Not enough memory");
    exit(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // SIGHUP, SIGTERM and SIGINT stay blocked until their handlers and the
  // reload pipe exist: the default action of each would kill the daemon
  // while it starts.  One that arrives meanwhile is handled once the loop
  // runs.
  sigset_t start_signals, old_mask;
  sigemptyset(&start_signals);
  sigaddset(&start_signals, SIGHUP);
  sigaddset(&start_signals, SIGTERM);
  sigaddset(&start_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &start_signals, &old_mask);

#ifdef KEST_TEST_DAEMON
  // kest-test-daemon: the same daemon, answering the test-only interface,
  // and with KEST_TEST_KEYRING_HOME the home directory of every user's
  // cookie keyring.
  bus_testing_hooks_enable();
  if (const char *keyring_home = getenv("KEST_TEST_KEYRING_HOME"))
    _kest_keyring_set_home_for_testing(keyring_home);
#endif
  KestString config_file, address, addr_fd, pid_fd;
  if (!_kest_string_init(&config_file) || !_kest_string_init(&address) || !_kest_string_init(&addr_fd) ||
      !_kest_string_init(&pid_fd))
    return 1;
  bool print_address = false;
  bool print_pid = false;
  int flags = BUS_CONTEXT_FLAG_WRITE_PID_FILE;

  const char *prev_arg = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    auto prev_is = [&](const char *option) { return prev_arg != nullptr && strcmp(prev_arg, option) == 0; };
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0 || strcmp(arg, "-?") == 0) {
      usage(true);
    } else if (strcmp(arg, "--version") == 0) {
      version();
    } else if (strcmp(arg, "--introspect") == 0) {
      introspect();
    } else if (strcmp(arg, "--nofork") == 0) {
      flags &= ~BUS_CONTEXT_FLAG_FORK_ALWAYS;
      flags |= BUS_CONTEXT_FLAG_FORK_NEVER;
    } else if (strcmp(arg, "--fork") == 0) {
      flags &= ~BUS_CONTEXT_FLAG_FORK_NEVER;
      flags |= BUS_CONTEXT_FLAG_FORK_ALWAYS;
    } else if (strcmp(arg, "--nopidfile") == 0) {
      flags &= ~BUS_CONTEXT_FLAG_WRITE_PID_FILE;
    } else if (strcmp(arg, "--systemd-activation") == 0) {
      flags |= BUS_CONTEXT_FLAG_SYSTEMD_ACTIVATION;
    } else if (strcmp(arg, "--system") == 0) {
      set_config_file(&config_file, KEST_SYSTEM_CONFIG_FILE, "system");
    } else if (strcmp(arg, "--session") == 0) {
      set_config_file(&config_file, KEST_SESSION_CONFIG_FILE, "session");
    } else if (strncmp(arg, "--config-file=", 14) == 0) {
      set_config_file(&config_file, strchr(arg, '=') + 1, "config-file");
    } else if (prev_is("--config-file")) {
      set_config_file(&config_file, arg, "config-file");
    } else if (strcmp(arg, "--config-file") == 0) {
      // The next argument is the file.
    } else if (strncmp(arg, "--address=", 10) == 0) {
      set_value(&address, arg + 10, "address", "--%s specified but address %s already requested\n");
    } else if (prev_is("--address")) {
      set_value(&address, arg, "address", "--%s specified but address %s already requested\n");
    } else if (strcmp(arg, "--address") == 0) {
      // The next argument is the address.
    } else if (strncmp(arg, "--print-address=", 16) == 0) {
      set_value(&addr_fd, arg + 16, "print-address", "--%s specified but printing address to %s already requested\n");
      print_address = true;
    } else if (prev_is("--print-address")) {
      set_value(&addr_fd, arg, "print-address", "--%s specified but printing address to %s already requested\n");
      print_address = true;
    } else if (strcmp(arg, "--print-address") == 0) {
      print_address = true;
    } else if (strncmp(arg, "--print-pid=", 12) == 0) {
      set_value(&pid_fd, arg + 12, "print-pid", "--%s specified but printing pid to %s already requested\n");
      print_pid = true;
    } else if (prev_is("--print-pid")) {
      set_value(&pid_fd, arg, "print-pid", "--%s specified but printing pid to %s already requested\n");
      print_pid = true;
    } else if (strcmp(arg, "--print-pid") == 0) {
      print_pid = true;
    } else {
      usage();
    }
    prev_arg = arg;
  }

  if (_kest_string_get_length(&config_file) == 0) {
    fprintf(stderr, "No configuration file specified.\n");
    usage();
  }
  make_absolute(&config_file);

  KestPipe print_addr_pipe, print_pid_pipe;
  _kest_pipe_init(&print_addr_pipe, -1);
  _kest_pipe_init(&print_pid_pipe, -1);
  if (print_address) {
    if (_kest_string_get_length(&addr_fd) == 0)
      _kest_pipe_init_stdout(&print_addr_pipe);
    else
      _kest_pipe_init(&print_addr_pipe, parse_descriptor(&addr_fd));
  }
  if (print_pid) {
    if (_kest_string_get_length(&pid_fd) == 0)
      _kest_pipe_init_stdout(&print_pid_pipe);
    else
      _kest_pipe_init(&print_pid_pipe, parse_descriptor(&pid_fd));
  }
  _kest_string_free(&addr_fd);
  _kest_string_free(&pid_fd);

  if (!bus_selinux_pre_init()) {
    _kest_warn("SELinux pre-initialization failed\n");
    return 1;
  }

  KestError error;
  kest_error_init(&error);
  context = bus_context_new(&config_file, flags, &print_addr_pipe, &print_pid_pipe,
                            _kest_string_get_length(&address) > 0 ? &address : nullptr, &error);
  _kest_string_free(&config_file);
  _kest_string_free(&address);
  if (context == nullptr) {
    _kest_warn("Failed to start message bus: %s\n", error.message);
    kest_error_free(&error);
    return 1;
  }

  // From here on this may be the background child.
  setup_reload_pipe(bus_context_get_loop(context));
  _kest_set_signal_handler(SIGTERM, signal_handler);
  _kest_set_signal_handler(SIGINT, signal_handler);
  _kest_set_signal_handler(SIGHUP, signal_handler);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);

  _kest_loop_run(bus_context_get_loop(context));

  bus_context_shutdown(context);
  close_reload_pipe();
  bus_context_unref(context);
  context = nullptr;
  bus_selinux_shutdown();
  return 0;
}
