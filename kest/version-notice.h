// The lines every program prints under its name and version when asked
// for --version, so that all of them state the licence the same way.
#ifndef KEST_VERSION_NOTICE_H
#define KEST_VERSION_NOTICE_H

#include "kest/build-paths.h"

#define KEST_COPYING_NOTICE                                                       \
  "Copyright (C) the Kest developers.\n"                                          \
  "This is free software; see the source for copying conditions (MIT licence).\n" \
  "There is NO warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n"

#endif
