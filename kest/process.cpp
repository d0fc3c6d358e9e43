#include "kest/process.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <time.h>
#include <unistd.h>

unsigned long _kest_getpid() { return static_cast<unsigned long>(getpid()); }

bool _kest_check_setuid() {
  // AT_SECURE is set by the kernel for set-user-id, set-group-id and
  // capability-raising executions; it is the Linux form of issetugid().
  static int secure = -1;
  // -1 means not asked yet; later calls reuse the stored 0 or 1.
  if (secure < 0)
    secure = getauxval(AT_SECURE) != 0 ? 1 : 0;
  return secure == 1;
}

const char *_kest_getenv(const char *name) {
  if (_kest_check_setuid())
    return nullptr;
  return getenv(name);
}

void _kest_print_backtrace() {
  fprintf(stderr, "  Kest not compiled with backtrace support so unable to print a backtrace\n");
}

void _kest_abort() {
  _kest_print_backtrace();
  const char *block = _kest_getenv("KEST_BLOCK_ON_ABORT");
  if (block != nullptr && *block != '\0') {
    fprintf(stderr, "  Process %lu sleeping for gdb attach\n", _kest_getpid());
    struct timespec ts = {180, 0};
    nanosleep(&ts, nullptr);
  }
  abort();
  _exit(1);
}

// _exit skips atexit handlers and does not flush stdio buffers.
void _kest_exit(int code) { _exit(code); }
