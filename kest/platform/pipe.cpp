// KestPipe: a descriptor written to for addresses and PIDs; apart so that
// the daemon's --print-address and --print-pid share it.
#include "kest/platform/pipe.h"

#include <errno.h>

#include "kest/platform/fd-io.h"
#include "kest/platform/system-errors.h"

// A thin holder for one descriptor, where any negative number counts as invalid; nothing here
// opens a descriptor.
void _kest_pipe_init(KestPipe *pipe, int fd) { pipe->fd = fd; }

void _kest_pipe_init_stdout(KestPipe *pipe) { _kest_pipe_init(pipe, 1); }

bool _kest_pipe_is_valid(const KestPipe *pipe) { return pipe->fd >= 0; }

bool _kest_pipe_is_stdout_or_stderr(const KestPipe *pipe) { return pipe->fd == 1 || pipe->fd == 2; }

// Only forgets the number; the descriptor itself stays open.
void _kest_pipe_invalidate(KestPipe *pipe) { pipe->fd = -1; }

// A short count is returned as it is, without an error, so the caller has to compare it with len.
int _kest_pipe_write(KestPipe *pipe, const KestString *buffer, int start, int len, KestError *error) {
  int written = _kest_write(pipe->fd, buffer, start, len);
  if (written < 0)
    kest_set_error(error, KEST_ERROR_FAILED, "Writing to pipe: %s\n", _kest_strerror(errno));
  return written;
}

int _kest_pipe_close(KestPipe *pipe, KestError *error) {
  // When closing fails, the pipe keeps its descriptor number and still counts as valid.
  if (!_kest_close(pipe->fd, error))
    return -1;
  _kest_pipe_invalidate(pipe);
  return 0;
}
