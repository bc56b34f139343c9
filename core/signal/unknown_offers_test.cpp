#include "core/signal/unknown_offers.hpp"

#include <string>

#include <gtest/gtest.h>

namespace bc::core::signal {
namespace {

class UnknownOffersTest : public ::testing::Test {
 protected:
  void SetUp() override { unknown_offers_testing::reset(); }
  void TearDown() override { unknown_offers_testing::reset(); }
  // How many of `n` offers from `sender` at `now` are recorded.
  static int recorded(const std::string& sender, std::int64_t now, int n) {
    int kept = 0;
    for (int i = 0; i < n; ++i) kept += admit_unknown_offer(sender, now).record;
    return kept;
  }
};

TEST_F(UnknownOffersTest, ASenderGetsAFewAMinuteAndTheRestAreCountedForItsNextOne) {
  EXPECT_EQ(recorded("a", 1000, 10), 3);
  EXPECT_EQ(unrecorded_unknown_offers(), 7u);
  EXPECT_EQ(recorded("a", 1059, 1), 0);  // still the same minute, counted from its first
  const auto next = admit_unknown_offer("a", 1060);
  EXPECT_TRUE(next.record);
  // Its minute was over, so the count was reported then and this one starts afresh.
  EXPECT_EQ(next.unrecorded_before, 0u);
  EXPECT_EQ(recorded("a", 1060, 5), 2);
  EXPECT_EQ(recorded("b", 1060, 1), 1);  // another sender has its own
}

TEST_F(UnknownOffersTest, FreshKeysTogetherGetNoMoreThanTheOverallLimit) {
  int kept = 0;
  for (int i = 0; i < 100; ++i) kept += admit_unknown_offer("key" + std::to_string(i), 5000).record;
  EXPECT_EQ(kept, static_cast<int>(kUnknownOffersPerMinute));
  EXPECT_EQ(unrecorded_unknown_offers(), 100u - kUnknownOffersPerMinute);
  EXPECT_TRUE(admit_unknown_offer("late", 5060).record);
}

TEST_F(UnknownOffersTest, ASenderHeldBackByTheOverallLimitHearsOfItWithItsNextRecordedOffer) {
  EXPECT_TRUE(admit_unknown_offer("first", 0).record);  // the overall minute starts at 0
  EXPECT_TRUE(admit_unknown_offer("a", 50).record);     // a's own minute at 50
  for (int i = 0; i < static_cast<int>(kUnknownOffersPerMinute) - 2; ++i)
    admit_unknown_offer("k" + std::to_string(i), 50);
  EXPECT_FALSE(admit_unknown_offer("a", 55).record);  // the overall limit, not its own
  const auto next = admit_unknown_offer("a", 61);     // a new overall minute, a's still running
  EXPECT_TRUE(next.record);
  EXPECT_EQ(next.unrecorded_before, 1u);
}

TEST_F(UnknownOffersTest, AClockThatWentBackStartsTheMinutesAgain) {
  EXPECT_EQ(recorded("a", 1000, 5), 3);
  EXPECT_EQ(recorded("a", 900, 5), 3);
}

}  // namespace
}  // namespace bc::core::signal
