// Ending the process on a fatal fault: the backtrace note, the optional wait
// for a debugger, abort().  In foundation so that diagnostics can end the
// process without the platform layer.
#include "kest/foundation/abort.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "kest/foundation/environment.h"

namespace {

// Three minutes, for a debugger to attach when KEST_BLOCK_ON_ABORT asks.
void wait_for_debugger() {
  struct timespec ts;
  ts.tv_sec = 180;
  ts.tv_nsec = 0;
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

}  // namespace

void _kest_print_backtrace() {
  fprintf(stderr, "  Kest not compiled with backtrace support so unable to print a backtrace\n");
}

void _kest_abort() {
  _kest_print_backtrace();
  const char *block = _kest_getenv("KEST_BLOCK_ON_ABORT");
  if (block != nullptr && *block != '\0') {
    fprintf(stderr, "  Process %lu sleeping for gdb attach\n", _kest_getpid());
    wait_for_debugger();
  }
  abort();
  _exit(1);
}
