// "autolaunch:" addresses: finding or starting the session bus through
// kest-launch; apart because only that address kind needs it.
#include "kest/transport/autolaunch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kest/platform/build-paths.h"
#include "kest/foundation/diagnostics.h"
#include "kest/platform/fd-io.h"
#include "kest/platform/machine-id.h"
#include "kest/platform/process.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-errors.h"

namespace {

void set_oom(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

void close_pipe(int fds[2]) {
  for (int i = 0; i < 2; ++i)
    if (fds[i] >= 0) {
      close(fds[i]);
      fds[i] = -1;
    }
}

// Runs in the forked child: nothing here may allocate.
[[noreturn]] void exec_child(const char *progpath, const char *fallback, const char *const *argv,
                             int out_fd, int err_fd) {
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
    _exit(1);
  _kest_close_all();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(progpath, const_cast<char *const *>(argv));
  if (fallback != nullptr)
    execvp(fallback, const_cast<char *const *>(argv));
  _exit(1);
}

// Reads both pipes until both reach end of file.  False when memory ran
// out or a read failed.
bool collect_output(int out_fd, int err_fd, KestString *out, KestString *err) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  KestString *targets[2] = {out, err};
  bool ok = true;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      int n = _kest_read(fds[i].fd, targets[i], 1024);
      if (n < 0)
        ok = false;
      if (n <= 0)
        fds[i].fd = -1;  // a negative descriptor is skipped by poll
    }
  }
  return ok;
}

}  // namespace

bool _read_subprocess_line_argv(const char *progpath, bool path_fallback, const char *const *argv,
                                KestString *result, KestError *error) {
  int orig_len = _kest_string_get_length(result);
  const char *fallback = nullptr;
  if (path_fallback) {
    const char *slash = strrchr(progpath, '/');
    fallback = slash != nullptr ? slash + 1 : progpath;
  }

  KestString err_text;
  if (!_kest_string_init(&err_text)) {
    set_oom(error);
    return false;
  }

  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigprocmask(SIG_BLOCK, &block, &old_mask);

  bool ok = false;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  pid_t pid = -1;
  if (pipe2(out_pipe, O_CLOEXEC) < 0 || pipe2(err_pipe, O_CLOEXEC) < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to create a pipe to call %s: %s", progpath,
                   _kest_strerror(saved));
    goto out;
  }

  pid = fork();
  if (pid < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to fork() to call %s: %s", progpath,
                   _kest_strerror(saved));
    goto out;
  }
  if (pid == 0)
    exec_child(progpath, fallback, argv, out_pipe[1], err_pipe[1]);

  close(out_pipe[1]);
  out_pipe[1] = -1;
  close(err_pipe[1]);
  err_pipe[1] = -1;
  {
    bool read_ok = collect_output(out_pipe[0], err_pipe[0], result, &err_text);
    int status = 0;
    pid_t waited;
    do {
      waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);

    if (!read_ok) {
      set_oom(error);
    } else if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      if (_kest_string_get_length(&err_text) > 0)
        kest_set_error(error, KEST_ERROR_SPAWN_EXEC_FAILED, "%s terminated abnormally with the following error: %s",
                       progpath, _kest_string_get_const_data(&err_text));
      else
        kest_set_error(error, KEST_ERROR_SPAWN_EXEC_FAILED, "%s terminated abnormally without any error message",
                       progpath);
    } else {
      ok = true;
    }
  }

out:
  close_pipe(out_pipe);
  close_pipe(err_pipe);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  _kest_string_free(&err_text);
  if (!ok)
    _kest_string_set_length(result, orig_len);
  return ok;
}

bool _kest_get_autolaunch_address(const char *scope, KestString *address, KestError *error) {
  (void)scope;
  if (_kest_check_setuid()) {
    kest_set_error_const(error, KEST_ERROR_NOT_SUPPORTED, "Unable to autolaunch when setuid");
    return false;
  }
  const char *display = _kest_getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') {
    kest_set_error_const(error, KEST_ERROR_NOT_SUPPORTED,
                         "Unable to autolaunch a kest-daemon without a $DISPLAY for X11");
    return false;
  }

  KestString uuid;
  if (!_kest_string_init(&uuid)) {
    set_oom(error);
    return false;
  }
  if (!_kest_get_local_machine_uuid_encoded(&uuid)) {
    _kest_string_free(&uuid);
    set_oom(error);
    return false;
  }

  const char *progpath = KEST_BINDIR "/kest-launch";
  const char *argv[] = {progpath, "--autolaunch", _kest_string_get_const_data(&uuid), "--binary-syntax",
                        "--close-stderr", nullptr};
  int orig_len = _kest_string_get_length(address);
  bool ok = _read_subprocess_line_argv(progpath, true, argv, address, error);
  _kest_string_free(&uuid);
  if (!ok)
    return false;

  // The launcher's binary record is the address, a zero byte, then its
  // process and window ids: keep the address only.
  const char *data = _kest_string_get_const_data(address);
  int len = _kest_string_get_length(address);
  for (int i = orig_len; i < len; ++i)
    if (data[i] == '\0') {
      _kest_string_set_length(address, i);
      break;
    }
  return true;
}
