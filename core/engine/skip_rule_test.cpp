// A test that lacks something it needs is skipped with what it wanted, except where CI runs,
// which must run every test: there the same want fails the test and says what was missing.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/skip.hpp"

namespace bc::core::engine {
namespace {

// Runs only as the child of the case below: it wants what no machine has.
TEST(SkipRuleChild, WantsWhatNoMachineHas) {
  if (!std::getenv("BC_SKIP_RULE_CHILD")) GTEST_SKIP() << "only runs as the child of SkipRule";
  BC_SKIP_UNLESS_CI() << "the package no-such-package is not installed";
}

struct Outcome {
  int status = -1;
  std::string output;
};

// This test binary once more, running only the child above, with CI set as given (nullptr: unset).
Outcome run_child(const char* ci) {
  std::string command = "env -u CI BC_SKIP_RULE_CHILD=1 ";
  if (ci != nullptr) command += std::string("CI='") + ci + "' ";
  command += "/proc/" + std::to_string(::getpid()) +
             "/exe --gtest_filter=SkipRuleChild.WantsWhatNoMachineHas 2>&1";
  Outcome outcome;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::array<char, 4096> buffer;
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) outcome.output += buffer.data();
  const int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(SkipRule, AWantIsASkipOutsideCiAndAFailureWhereCiRuns) {
  struct Case {
    const char* ci;
    bool fails;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"false", false},
                        Case{"true", true}, Case{"1", true}}) {
    SCOPED_TRACE(c.ci == nullptr ? "CI unset" : std::string("CI=") + c.ci);
    const Outcome outcome = run_child(c.ci);
    EXPECT_NE(outcome.output.find("the package no-such-package is not installed"),
              std::string::npos)
        << outcome.output;
    if (c.fails) {
      EXPECT_NE(outcome.status, 0) << outcome.output;
      EXPECT_NE(outcome.output.find("CI runs every test, and this one cannot run here"),
                std::string::npos)
          << outcome.output;
    } else {
      EXPECT_EQ(outcome.status, 0) << outcome.output;
      EXPECT_NE(outcome.output.find("[  SKIPPED ]"), std::string::npos) << outcome.output;
    }
  }
}

}  // namespace
}  // namespace bc::core::engine
