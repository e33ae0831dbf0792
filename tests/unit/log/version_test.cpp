#include "pkg/version/version.h"

#include <gtest/gtest.h>

namespace {

TEST(Version, IsWhatTheBuildSet) {
  // The test is built with the same setting as the library.
  EXPECT_EQ(version::V(), EXPECTED_VERSION);
  EXPECT_FALSE(version::V().empty());
}

}  // namespace
