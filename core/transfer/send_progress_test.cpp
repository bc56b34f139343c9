/*
 * Checks the registry through its public functions alone: clamping, unknown keys, restarts, two
 * sends of one content, and reports from several threads. Each test begins its own entries and
 * ends them again, so nothing is left for the next test in the same process.
 */
#include "core/transfer/send_progress.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace bc::core::transfer {
namespace {

// The registry is process-wide: every test uses ids and hashes of its own.
std::string hash_text(char c) { return std::string(64, c); }

TEST(SendProgressTest, AdvanceClampsToTotalNeverGoesBackAndSwitchesToSending) {
  struct Step {
    std::uint64_t offset;
    std::uint64_t expected;
  };
  // With total 0 every offset clamps to 0, yet the phase still becomes "sending". The last case
  // shows that counts at the top of the 64-bit range pass through unchanged.
  const struct {
    std::uint64_t total;
    std::vector<Step> steps;
  } cases[] = {
      {100, {{40, 40}, {10, 40}, {100, 100}, {500, 100}, {0, 100}}},
      {100, {{1000, 100}}},
      {0, {{0, 0}, {5, 0}, {UINT64_MAX, 0}}},
      {UINT64_MAX, {{UINT64_MAX - 1, UINT64_MAX - 1}, {UINT64_MAX, UINT64_MAX}}},
  };
  std::int64_t id = 1000;
  for (const auto& c : cases) {
    ++id;
    // The appended id (1001 to 1004) gives each case a mapping of its own.
    const auto hash = hash_text('a') + std::to_string(id);
    progress_begin(id, hash, c.total);
    // Starts from a phase other than "preparing", to show that a report switches any earlier phase
    // to "sending".
    progress_set_phase(id, "waiting");
    for (const auto& s : c.steps) {
      progress_advance(hash, s.offset);
      auto p = progress_get(id);
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, (SendProgress{"sending", id, s.expected, c.total})) << id << " @" << s.offset;
    }
    progress_end(id, hash);
  }
}

TEST(SendProgressTest, UnknownHashesAndIdsChangeNothing) {
  const auto hash = hash_text('b');
  progress_begin(2001, hash, 50);
  progress_advance(hash_text('c'), 10);
  EXPECT_EQ(*progress_get(2001), (SendProgress{"preparing", 2001, 0, 50}));

  progress_set_phase(2002, "sending");
  EXPECT_FALSE(progress_get(2002));
  // Neither the id nor the hash is known here, so the running send 2001 must stay untouched.
  progress_end(2002, hash_text('c'));
  EXPECT_TRUE(progress_get(2001));

  progress_end(2001, hash);
  EXPECT_FALSE(progress_get(2001));
  progress_advance(hash, 10);  // the mapping went with the entry
  EXPECT_FALSE(progress_get(2001));
  progress_end(2001, hash);  // a second end does nothing
}

TEST(SendProgressTest, BeginTwiceResetsTheEntry) {
  const auto hash = hash_text('d');
  progress_begin(3001, hash, 10);
  progress_advance(hash, 7);
  progress_begin(3001, hash, 20);
  // The 7 of 10 already counted are dropped: the second begin starts over at 0 of 20.
  EXPECT_EQ(*progress_get(3001), (SendProgress{"preparing", 3001, 0, 20}));
  progress_set_phase(3001, "waiting");
  EXPECT_EQ(progress_get(3001)->phase, "waiting");
  progress_end(3001, hash);
}

// The same content sent twice: the hash maps to the later send, and ending the earlier send must
// leave the later one receiving its reports.
TEST(SendProgressTest, EndingAnEarlierSendOfTheSameHashKeepsTheLaterOne) {
  const auto hash = hash_text('e');
  progress_begin(4001, hash, 100);
  progress_begin(4002, hash, 100);
  progress_end(4001, hash);
  EXPECT_FALSE(progress_get(4001));
  // The hash still leads to 4002, because ending 4001 found the mapping pointing to another id and
  // left it in place.
  progress_advance(hash, 60);
  ASSERT_TRUE(progress_get(4002));
  EXPECT_EQ(progress_get(4002)->transferred, 60u);
  progress_end(4002, hash);
  progress_begin(4003, hash, 100);  // a fresh send of the hash maps anew
  progress_advance(hash, 5);
  EXPECT_EQ(progress_get(4003)->transferred, 5u);
  progress_end(4003, hash);
}

TEST(SendProgressTest, ConcurrentReportsKeepTheMaximum) {
  const auto hash = hash_text('f');
  progress_begin(5001, hash, 1'000'000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // The four threads together report each offset from 0 to 39,999 once, in an unpredictable
      // order. The total of 1,000,000 is far above that, so clamping plays no part.
      for (std::uint64_t i = 0; i < 10'000; ++i) progress_advance(hash, i * 4 + t);
    });
  for (auto& t : threads) t.join();
  // The highest offset is the last one of thread 3: 9,999 * 4 + 3 = 39,999. A lost update could
  // leave a smaller count.
  EXPECT_EQ(progress_get(5001)->transferred, 9'999u * 4 + 3);
  progress_end(5001, hash);
}

}  // namespace
}  // namespace bc::core::transfer
