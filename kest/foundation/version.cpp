// The version of the library that runs, which may be newer than the one a
// program was compiled against.
#include "kest/kest-version.h"

void kest_get_version(int *major_version_p, int *minor_version_p, int *micro_version_p) {
  if (major_version_p != nullptr)
    *major_version_p = KEST_MAJOR_VERSION;
  if (minor_version_p != nullptr)
    *minor_version_p = KEST_MINOR_VERSION;
  if (micro_version_p != nullptr)
    *micro_version_p = KEST_MICRO_VERSION;
}
