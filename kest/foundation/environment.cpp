// The process's own id and its environment as every layer may read them:
// apart from the platform's process services so that diagnostics can use
// them from the bottom layer.
#include "kest/foundation/environment.h"

#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

unsigned long _kest_getpid() { return static_cast<unsigned long>(getpid()); }

bool _kest_check_setuid() {
  // AT_SECURE is set by the kernel for set-user-id, set-group-id and
  // capability-raising executions; it is the Linux form of issetugid().
  static int secure = -1;
  if (secure < 0)
    secure = getauxval(AT_SECURE) != 0 ? 1 : 0;
  return secure == 1;
}

const char *_kest_getenv(const char *name) {
  if (_kest_check_setuid())
    return nullptr;
  return getenv(name);
}
