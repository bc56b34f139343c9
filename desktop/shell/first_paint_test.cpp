// The readiness lines in a test build: printed only while BRINDLECOVE_BENCH_FIRST_PAINT is set.
#include "desktop/shell/first_paint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace bc::desktop::shell {
namespace {

TEST(TestReadiness, TheLinesComeOnlyWhileTheVariableIsSet) {
  ::unsetenv(kFirstPaintVariable);
  EXPECT_FALSE(readiness_lines_wanted());
  ::testing::internal::CaptureStdout();
  report_activation();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::setenv(kFirstPaintVariable, "1", 1);
  EXPECT_TRUE(readiness_lines_wanted());
  ::testing::internal::CaptureStdout();
  report_activation();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "activated\n");
  ::unsetenv(kFirstPaintVariable);
}

}  // namespace
}  // namespace bc::desktop::shell
