// The version macros of the public headers and the library's own version
// both come from the project version.
#include <gtest/gtest.h>

#include <string>

#include "kest/kest.h"

namespace {

TEST(Version, MacrosAndRuntimeVersionAreTheProjectVersion) {
  int major = -1, minor = -1, micro = -1;
  kest_get_version(&major, &minor, &micro);
  EXPECT_EQ(major, KEST_MAJOR_VERSION);
  EXPECT_EQ(minor, KEST_MINOR_VERSION);
  EXPECT_EQ(micro, KEST_MICRO_VERSION);
  EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro), KEST_TEST_PROJECT_VERSION);
  EXPECT_STREQ(KEST_VERSION_STRING, KEST_TEST_PROJECT_VERSION);
  EXPECT_EQ(KEST_VERSION, (major << 16) | (minor << 8) | micro);
}

TEST(Version, EachPartMayBeLeftOut) {
  int minor = -1;
  kest_get_version(nullptr, &minor, nullptr);
  EXPECT_EQ(minor, KEST_MINOR_VERSION);
  kest_get_version(nullptr, nullptr, nullptr);
}

}  // namespace
