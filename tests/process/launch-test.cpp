#include <gtest/gtest.h>
TEST(LaunchTest, Placeholder) {}
