// Prints whether the process counts as set-user-id and what the library's
// environment lookup gives for the variable named in argv[1].
#include <stdio.h>

#include "kest/platform/process.h"

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  const char *value = _kest_getenv(argv[1]);
  printf("setuid=%d value=%s\n", _kest_check_setuid() ? 1 : 0, value != nullptr ? value : "(none)");
  return 0;
}
