#include "core/signal/unknown_offers.hpp"

#include <string>

#include <gtest/gtest.h>

namespace bc::core::signal {
namespace {

using Announce = UnknownOfferAdmission::Announce;

class UnknownOffersTest : public ::testing::Test {
 protected:
  void SetUp() override { unknown_offers_testing::reset(); }
  void TearDown() override { unknown_offers_testing::reset(); }
  // How many of `n` offers from `sender` at `source` and `now` are recorded.
  static int recorded(const std::string& sender, std::int64_t now, int n,
                      const std::string& source = "192.0.2.1") {
    int kept = 0;
    for (int i = 0; i < n; ++i) kept += admit_unknown_offer(sender, source, now).record;
    return kept;
  }
};

TEST_F(UnknownOffersTest, ASenderGetsAFewAMinuteAndTheRestAreCountedForItsNextOne) {
  EXPECT_EQ(recorded("a", 1000, 10), 3);
  EXPECT_EQ(unrecorded_unknown_offers(), 7u);
  EXPECT_EQ(recorded("a", 1059, 1), 0);  // still the same minute, counted from its first
  const auto next = admit_unknown_offer("a", "192.0.2.1", 1060);
  EXPECT_TRUE(next.record);
  // Its minute was over, so the count was reported then and this one starts afresh.
  EXPECT_EQ(next.unrecorded_before, 0u);
  EXPECT_EQ(recorded("a", 1060, 5), 2);
  EXPECT_EQ(recorded("b", 1060, 1), 1);  // another sender has its own
}

// Keys cost nothing, addresses do. What each limit leaves honest people under attack: a
// machine's fresh keys take their address's share and no more, so a newcomer elsewhere is still
// recorded, and so are the newcomers of a household behind one address that is not attacking;
// only attackers with many addresses together reach the overall limit.
TEST_F(UnknownOffersTest, FreshKeysShareTheirAddressesFewAndLeaveOthersTheirs) {
  int kept = 0;
  for (int i = 0; i < 100; ++i)
    kept += recorded("key" + std::to_string(i), 5000, 1, "198.51.100.7");
  EXPECT_EQ(kept, static_cast<int>(kUnknownOffersPerSourcePerMinute));
  EXPECT_EQ(unrecorded_unknown_offers(), 100u - kUnknownOffersPerSourcePerMinute);
  // The same minute: a newcomer from elsewhere, and four of a household behind one address,
  // each offering twice, are all recorded.
  EXPECT_EQ(recorded("newcomer", 5001, 3, "203.0.113.9"), 3);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(recorded("home" + std::to_string(i), 5002, 2, "192.0.2.44"), 2);
  EXPECT_TRUE(admit_unknown_offer("late", "198.51.100.7", 5060).record);  // a new minute

  unknown_offers_testing::reset();
  kept = 0;
  for (int i = 0; i < 400; ++i)
    kept += recorded("k" + std::to_string(i), 7000, 1, "198.51." + std::to_string(i) + ".1");
  EXPECT_EQ(kept, static_cast<int>(kUnknownOffersPerMinute));
}

TEST_F(UnknownOffersTest, ASenderHeldBackByTheOverallLimitHearsOfItWithItsNextRecordedOffer) {
  EXPECT_TRUE(admit_unknown_offer("first", "s", 0).record);  // the overall minute starts at 0
  EXPECT_TRUE(admit_unknown_offer("a", "s", 50).record);     // a's own minute at 50
  for (int i = 0; i < static_cast<int>(kUnknownOffersPerMinute) - 2; ++i)
    admit_unknown_offer("k" + std::to_string(i), "s" + std::to_string(i), 50);
  EXPECT_FALSE(admit_unknown_offer("a", "s", 55).record);  // the overall limit, not its own
  const auto next = admit_unknown_offer("a", "s", 61);  // a new overall minute, a's still running
  EXPECT_TRUE(next.record);
  EXPECT_EQ(next.unrecorded_before, 1u);
}

TEST_F(UnknownOffersTest, AClockThatWentBackStartsTheMinutesAgain) {
  EXPECT_EQ(recorded("a", 1000, 5), 3);
  EXPECT_EQ(recorded("a", 900, 5), 3);
}

// The first offer is announced on its own; the rest of its window, recorded or not, is one
// summary, which the first of them starts; a flood that goes on is one summary a window, and a
// quiet window later the next offer is its own again.
TEST_F(UnknownOffersTest, ABurstIsOneSummaryAWindow) {
  const std::int64_t window = kUnknownOfferBurstWindow.count();
  EXPECT_EQ(admit_unknown_offer("a", "s", 100).announce, Announce::own);
  const auto started = admit_unknown_offer("b", "s", 101);
  EXPECT_EQ(started.announce, Announce::start_burst);
  for (int i = 0; i < 20; ++i) {
    const auto folded = admit_unknown_offer("a", "s", 102);  // mostly unrecorded
    EXPECT_EQ(folded.announce, Announce::folded);
    EXPECT_EQ(folded.burst, started.burst);
  }
  EXPECT_EQ(take_unknown_offer_burst(started.burst, 101 + window), 21u);
  const auto next = admit_unknown_offer("c", "t", 102 + window);
  EXPECT_EQ(next.announce, Announce::start_burst);
  EXPECT_NE(next.burst, started.burst);
  EXPECT_EQ(take_unknown_offer_burst(started.burst, 102 + window), 0u);  // not its burst
  EXPECT_EQ(take_unknown_offer_burst(next.burst, 102 + 2 * window), 1u);
  EXPECT_EQ(take_unknown_offer_burst(next.burst, 102 + 2 * window), 0u);
  EXPECT_EQ(admit_unknown_offer("d", "u", 102 + 3 * window).announce, Announce::own);
  // Forgotten meanwhile (a reset, as between tests), a burst's summary takes nothing.
  const auto forgotten = admit_unknown_offer("e", "u", 103 + 3 * window);
  unknown_offers_testing::reset();
  EXPECT_EQ(admit_unknown_offer("f", "u", 104 + 3 * window).announce, Announce::own);
  EXPECT_EQ(take_unknown_offer_burst(forgotten.burst, 105 + 3 * window), 0u);
  EXPECT_EQ(admit_unknown_offer("g", "u", 106 + 3 * window).announce, Announce::start_burst);
}

TEST(OfferSource, CountsIPv4ByAddressIPv6ByItsSlash64AndRelayedOffersTogether) {
  const struct {
    const char* address;
    bool relayed;
    const char* source;
  } cases[] = {
      {"192.0.2.7", false, "192.0.2.7"},
      {"::ffff:192.0.2.7", false, "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", false, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", false, "2001:db8:1:2::/64"},
      {"127.0.0.1", true, "relayed"},
      {"::1", true, "relayed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(offer_source(asio::ip::make_address(c.address), c.relayed), c.source) << c.address;
}

}  // namespace
}  // namespace bc::core::signal
