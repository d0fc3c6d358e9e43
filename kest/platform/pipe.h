// KestPipe: one descriptor the daemon prints its address or PID to.
#ifndef KEST_PIPE_H
#define KEST_PIPE_H

#include "kest/kest-errors.h"

struct KestString;

struct KestPipe {
  int fd;  // -1: invalid
};

void _kest_pipe_init(KestPipe *pipe, int fd);
void _kest_pipe_init_stdout(KestPipe *pipe);
bool _kest_pipe_is_valid(const KestPipe *pipe);
bool _kest_pipe_is_stdout_or_stderr(const KestPipe *pipe);
void _kest_pipe_invalidate(KestPipe *pipe);
// Bytes written, or a negative value with `error` set.
int _kest_pipe_write(KestPipe *pipe, const KestString *buffer, int start, int len, KestError *error);
// 0 on success (the pipe becomes invalid), -1 with `error` set.
int _kest_pipe_close(KestPipe *pipe, KestError *error);

#endif
