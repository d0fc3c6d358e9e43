// The text every program prints for --version: its own first line, then
// the same copyright and licence lines.
#ifndef KEST_TESTS_SUPPORT_VERSION_TEXT_H
#define KEST_TESTS_SUPPORT_VERSION_TEXT_H

#include <string>

#include "kest/platform/build-paths.h"

namespace kest_test {

// `name` is what comes before the version on the first line.
inline std::string version_text(const std::string &name) {
  return name + " " KEST_PROJECT_VERSION "\n"
         "Copyright (C) the Kest developers.\n"
         "This is free software; see the source for copying conditions (MIT licence).\n"
         "There is NO warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n";
}

}  // namespace kest_test

#endif
