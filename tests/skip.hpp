#pragma once
// A test that cannot run on this machine for want of something it names (a package, root, a
// mount or network namespace of its own, a kernel feature) is skipped with what it wanted. Where
// CI runs (CI set to anything but "" or "false"), every test is meant to run, so the same want is
// a failure that says what was missing instead of a quiet skip.
//   BC_SKIP_UNLESS_CI() << "pam_wrapper is not installed";     in place of GTEST_SKIP()

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace bc::testing {

inline bool ci_runs_every_test() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) != "" && std::string_view(ci) != "false";
}

}  // namespace bc::testing

#define BC_SKIP_UNLESS_CI()                                                                     \
  return ::testing::internal::AssertHelper(                                                     \
             ::bc::testing::ci_runs_every_test() ? ::testing::TestPartResult::kFatalFailure     \
                                                 : ::testing::TestPartResult::kSkip,            \
             __FILE__, __LINE__,                                                                \
             ::bc::testing::ci_runs_every_test() ? "CI runs every test, and this one cannot run " \
                                                   "here"                                       \
                                                 : "Skipped") = ::testing::Message()
