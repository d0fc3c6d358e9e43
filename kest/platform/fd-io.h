// Plain descriptors: reading into and writing from string buffers, and
// the descriptor flags the library relies on.  Reads and writes retry when
// a signal interrupts them.
#ifndef KEST_FD_IO_H
#define KEST_FD_IO_H

#include "kest/kest-errors.h"

struct KestString;

// Reads up to `count` bytes and appends them to `buffer`.  Returns the
// number of bytes read (0 at end of file) or -1 with errno set; on failure
// `buffer` keeps its length.  When `buffer` cannot grow, errno is ENOMEM.
int _kest_read(int fd, KestString *buffer, int count);
// Writes `len` bytes of `buffer` from `start`; bytes written or -1.
int _kest_write(int fd, const KestString *buffer, int start, int len);
// One writev of both pieces; `buffer2` may be null.  Bytes written or -1.
int _kest_write_two(int fd, const KestString *buffer1, int start1, int len1,
                    const KestString *buffer2, int start2, int len2);

bool _kest_close(int fd, KestError *error);
// A new descriptor >= 3 for the same file, marked close-on-exec; -1 on
// failure.
int _kest_dup(int fd, KestError *error);
bool _kest_set_fd_nonblocking(int fd, KestError *error);
void _kest_fd_set_close_on_exec(int fd);
// Closes every descriptor from 3 up to the open-file maximum.
void _kest_close_all();

// A connected pair of local stream sockets, both close-on-exec, and
// non-blocking unless `blocking`.  On failure nothing stays open.
bool _kest_full_duplex_pipe(int *fd1, int *fd2, bool blocking, KestError *error);

#endif
