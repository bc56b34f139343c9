// The readiness lines as the shipped program has them (compiled without BC_TEST_SEAMS): with
// BRINDLECOVE_BENCH_FIRST_PAINT set, the program still prints nothing of its own accord.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/shell/first_paint.hpp"

namespace bc::desktop::shell {
namespace {

TEST(ProductReadiness, TheFirstPaintVariableIsNeverRead) {
  ::setenv(kFirstPaintVariable, "1", 1);
  EXPECT_FALSE(readiness_lines_wanted());
  ::testing::internal::CaptureStdout();
  report_activation();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::unsetenv(kFirstPaintVariable);
}

}  // namespace
}  // namespace bc::desktop::shell
