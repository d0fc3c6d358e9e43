// Becoming a daemon: forking, the PID file and pipe, dropping to the
// daemon user; apart because only the daemon does it.
#include "kest/platform/daemon-process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kest/foundation/diagnostics.h"
#include "kest/platform/pipe.h"
#include "kest/platform/process.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-errors.h"
#include "kest/platform/system-users.h"

namespace {

bool write_pid_to_pipe(KestPipe *print_pid_pipe, kest_pid_t pid, KestError *error);

void detach_child(bool keep_umask) {
  int dev_null = open("/dev/null", O_RDWR);
  if (dev_null >= 0) {
    dup2(dev_null, 0);
    dup2(dev_null, 1);
    const char *debug = _kest_getenv("KEST_DEBUG_OUTPUT");
    if (debug == nullptr || *debug == '\0')
      dup2(dev_null, 2);
    if (dev_null > 2)
      close(dev_null);
  }
  if (!keep_umask)
    umask(022);
  setsid();
}

}  // namespace

bool _kest_become_daemon(const KestString *pidfile, KestPipe *print_pid_pipe, KestError *error, bool keep_umask) {
  if (chdir("/") < 0) {
    kest_set_error(error, KEST_ERROR_FAILED, "Could not chdir() to root directory");
    return false;
  }

  pid_t child = fork();
  if (child < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to fork daemon: %s", _kest_strerror(saved));
    return false;
  }
  if (child == 0) {
    detach_child(keep_umask);
    return true;
  }

  if (!_kest_write_pid_to_file_and_pipe(pidfile, print_pid_pipe, static_cast<kest_pid_t>(child), error)) {
    kill(child, SIGTERM);
    return false;
  }
  _exit(0);
}

bool _kest_write_pid_file(const KestString *filename, unsigned long pid, KestError *error) {
  const char *name = _kest_string_get_const_data(filename);
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to open \"%s\": %s", name, _kest_strerror(saved));
    return false;
  }

  // A PID file that was created but not completed is removed again: it
  // would otherwise stop the next start, which refuses existing files.
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to fdopen fd %d: %s", fd, _kest_strerror(saved));
    close(fd);
    unlink(name);
    return false;
  }
  if (fprintf(f, "%lu\n", pid) < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to write to \"%s\": %s", name,
                   _kest_strerror(saved));
    fclose(f);
    unlink(name);
    return false;
  }
  if (fclose(f) == EOF) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to close \"%s\": %s", name, _kest_strerror(saved));
    unlink(name);
    return false;
  }
  return true;
}

bool _kest_write_pid_to_file_and_pipe(const KestString *pidfile, KestPipe *print_pid_pipe, kest_pid_t pid,
                                      KestError *error) {
  bool wrote_file = false;
  if (pidfile != nullptr && _kest_string_get_length(pidfile) > 0) {
    if (!_kest_write_pid_file(pidfile, pid, error))
      return false;
    wrote_file = true;
  }
  if (print_pid_pipe == nullptr || !_kest_pipe_is_valid(print_pid_pipe))
    return true;
  if (!write_pid_to_pipe(print_pid_pipe, pid, error)) {
    // The caller gives up on this process; its PID file must not stay.
    if (wrote_file)
      unlink(_kest_string_get_const_data(pidfile));
    return false;
  }
  return true;
}

namespace {

bool write_pid_to_pipe(KestPipe *print_pid_pipe, kest_pid_t pid, KestError *error) {
  KestString text;
  if (!_kest_string_init(&text)) {
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    return false;
  }
  if (!_kest_string_append_uint(&text, pid) || !_kest_string_append(&text, "\n")) {
    _kest_string_free(&text);
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    return false;
  }
  int len = _kest_string_get_length(&text);
  int written = _kest_pipe_write(print_pid_pipe, &text, 0, len, error);
  _kest_string_free(&text);
  if (written != len) {
    if (error != nullptr && !kest_error_is_set(error))
      kest_set_error(error, KEST_ERROR_FAILED, "Printing message bus PID: did not write enough bytes\n");
    return false;
  }
  return true;
}

}  // namespace

bool _kest_verify_daemon_user(const char *user) {
  KestString name;
  _kest_string_init_const(&name, user);
  return _kest_get_user_id_and_primary_group(&name, nullptr, nullptr);
}

bool _kest_change_to_daemon_user(const char *user, KestError *error) {
  kest_uid_t uid;
  kest_gid_t gid;
  KestString name;
  _kest_string_init_const(&name, user);
  if (!_kest_get_user_id_and_primary_group(&name, &uid, &gid)) {
    kest_set_error(error, KEST_ERROR_FAILED, "User '%s' does not appear to exist?", user);
    return false;
  }
  if (setgroups(0, nullptr) < 0)
    _kest_warn("Failed to drop supplementary groups: %s\n", _kest_strerror(errno));
  if (setgid(static_cast<gid_t>(gid)) < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to set GID to %lu: %s", gid, _kest_strerror(saved));
    return false;
  }
  if (setuid(static_cast<uid_t>(uid)) < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to set UID to %lu: %s", uid, _kest_strerror(saved));
    return false;
  }
  return true;
}

void _kest_request_file_descriptor_limit(unsigned int limit) {
  if (getuid() != 0)
    return;
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) < 0)
    return;
  if (lim.rlim_cur >= limit)
    return;
  lim.rlim_cur = limit;
  lim.rlim_max = limit;
  setrlimit(RLIMIT_NOFILE, &lim);
}
