/*
 * Checks the gone and stall rules by feeding ReceiverCheck events and asking for its verdict at
 * chosen times, without sleeping, and checks how sizes are written. The cases share one progress
 * entry, which supplies the byte count in the messages, while each gets its own ReceiverCheck so
 * no fetch state carries over.
 */
#include "core/transfer/receiver_watch.hpp"

#include <gtest/gtest.h>

#include "core/transfer/send_progress.hpp"

namespace bc::core::transfer {
namespace {

using Kind = TransferEvent::Kind;
using namespace std::chrono_literals;

// The clock is the caller's: each case steps it by hand.
TEST(ReceiverCheck, CountsAReceiverGoneOnlyFromAFetchThatBeganAndNeverAfterOneCompleted) {
  const std::string hash(64, 'c');
  progress_begin(9101, hash, 4096);
  const ReceiverWatch watch{.name = "Bee", .gone_grace = 3s, .stall = 30s};
  const auto t0 = ReceiverCheck::Clock::now();
  // The event, if there is one, is fed first and the verdict asked at the same instant. With an
  // abort at 1 s and a grace of 3 s, the step at 3 s has waited 2 s and passes, while the one at 4
  // s meets the limit exactly and fails.
  struct Step {
    std::optional<TransferEvent> event;
    std::chrono::seconds at;
    std::optional<std::string> failure;
  };
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing asked: no clock runs", {{std::nullopt, 3600s, std::nullopt}}},
      {"ended unfinished, none again within the grace",
       {{TransferEvent{hash, 0, Kind::started, 1}, 0s, std::nullopt},
        {TransferEvent{hash, 2048, Kind::aborted, 1}, 1s, std::nullopt},
        {std::nullopt, 3s, std::nullopt},
        {std::nullopt, 4s, "Bee went offline at 2.0 KB"}}},
      {"asked again within the grace",
       {{TransferEvent{hash, 0, Kind::started, 1}, 0s, std::nullopt},
        {TransferEvent{hash, 2048, Kind::aborted, 1}, 1s, std::nullopt},
        {TransferEvent{hash, 2048, Kind::started, 2}, 2s, std::nullopt},
        {std::nullopt, 20s, std::nullopt}}},
      {"a fetch that moves nothing for the stall limit",
       {{TransferEvent{hash, 0, Kind::started, 1}, 0s, std::nullopt},
        {std::nullopt, 29s, std::nullopt},
        {std::nullopt, 30s, "the transfer stalled: Bee took nothing for 30 s at 2.0 KB"}}},
      {"completed, then long quiet while the receiver puts it in place",
       {{TransferEvent{hash, 0, Kind::started, 1}, 0s, std::nullopt},
        {TransferEvent{hash, 4096, Kind::completed, 0}, 1s, std::nullopt},
        {std::nullopt, 600s, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The count then stays put through the case. The first check with a live fetch sees it differ
    // from the initial 0 and takes that as movement at 0 s, so the stall falls due at 30 s.
    progress_advance(hash, 2048);
    ReceiverCheck check(watch, 9101);
    for (const auto& step : c.steps) {
      if (step.event) check.seen(*step.event, t0 + step.at);
      EXPECT_EQ(check.failure(t0 + step.at), step.failure) << step.at.count() << " s";
    }
  }
  progress_end(9101, hash);
}

TEST(ShownSize, WritesSizesAsThePageDoes) {
  EXPECT_EQ(shown_size(0), "0 B");
  EXPECT_EQ(shown_size(1023), "1023 B");
  EXPECT_EQ(shown_size(1536), "1.5 KB");
  EXPECT_EQ(shown_size(169869312), "162.0 MB");
  // 5 * 2^50 bytes is 5120 * 2^40: past the last unit the number grows.
  EXPECT_EQ(shown_size(std::uint64_t{5} << 50), "5120.0 TB");
}

}  // namespace
}  // namespace bc::core::transfer
