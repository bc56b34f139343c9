// A few hundred generated inputs of the salvage's fuzz target in every test run (the driver
// bc_salvage_fuzz runs as many as asked, and replays a saved input).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/salvage_fuzz.hpp"

namespace bc::tests::fuzz {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (const auto byte : bytes) {
    std::snprintf(two, sizeof two, "%02x", byte);
    out += two;
  }
  return out;
}

TEST(SalvageFuzz, GeneratedDamageNeverBreaksWhatTheSalvagePromises) {
  const char* asked = std::getenv("BC_FUZZ_RUNS");
  const int runs = asked != nullptr ? std::atoi(asked) : 300;
  DamageGenerator generator(0x5a17a6e);
  int failures = 0;
  for (int i = 0; i < runs && failures < 3; ++i) {
    const auto input = generator.next();
    if (const auto broken = salvage_one(input)) {
      ++failures;
      ADD_FAILURE() << "input " << i << " (" << hex(input) << "): " << *broken;
    }
  }
}

// Page 1 written over, through the whole start: the history is used whole or salvaged, never left
// unusable or promised a rebuild.
TEST(SalvageFuzz, FirstPageDamageNeverLeavesTheHistoryUnusable) {
  const char* asked = std::getenv("BC_FUZZ_RUNS");
  const int runs = asked != nullptr ? std::atoi(asked) : 200;
  DamageGenerator generator(0x1f1257);
  int failures = 0;
  for (int i = 0; i < runs && failures < 3; ++i) {
    const auto input = generator.next_on_first_page();
    if (const auto broken = start_one(input)) {
      ++failures;
      ADD_FAILURE() << "input " << i << " (" << hex(input) << "): " << *broken;
    }
  }
}

// The edits of an input land where they say, and an input that is too short for an edit changes
// nothing: the empty input is the template itself, which salvages whole.
TEST(SalvageFuzz, TheTemplateItselfSalvagesWhole) { EXPECT_EQ(salvage_one({}), std::nullopt); }

}  // namespace
}  // namespace bc::tests::fuzz
