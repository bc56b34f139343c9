// A client's pace at the relay, on a clock of the test's own whose sleeps run late as real ones
// do: the time a client needs for its bytes is what its rate says, however late the sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "relay/send_pace.hpp"

namespace bc::relay {
namespace {

using Seconds = std::chrono::duration<double>;

// Time passes only in sleeps, each `late` past what was asked.
struct LateClock {
  using time_point = std::chrono::time_point<std::chrono::steady_clock, Seconds>;
  time_point* now_at;
  Seconds late;
  int* sleeps;
  time_point now() const { return *now_at; }
  void sleep_for(Seconds d) const {
    *now_at += d + late;
    ++*sleeps;
  }
};

struct Run {
  Seconds elapsed;
  int sleeps = 0;
};

// `frames` frames of `bytes` each, sent back to back, then `idle`, then `after` more.
Run send(std::uint64_t rate, Seconds late, int frames, std::size_t bytes, Seconds idle = Seconds(0),
         int after = 0) {
  LateClock::time_point now{};
  Run run;
  SendPace<LateClock> pace(rate, LateClock{&now, late, &run.sleeps});
  for (int i = 0; i < frames; ++i) pace.take(bytes);
  now += idle;
  for (int i = 0; i < after; ++i) pace.take(bytes);
  run.elapsed = now.time_since_epoch();
  return run;
}

constexpr std::uint64_t kRate = 16ull << 20;

TEST(SendPace, AClientGetsItsRateHoweverLateItsSleepsRun) {
  // 20,000 datagrams of 1452 bytes: the first second's worth is the burst, the rest at the rate.
  constexpr int kFrames = 20000;
  constexpr std::size_t kBytes = 1452;
  const double at_rate = (static_cast<double>(kFrames) * kBytes - kRate) / kRate;
  for (double late_us : {0.0, 30.0, 200.0, 2000.0}) {
    SCOPED_TRACE("sleeps " + std::to_string(late_us) + " us late");
    auto run = send(kRate, Seconds(late_us / 1e6), kFrames, kBytes);
    ASSERT_GT(run.sleeps, 0);
    // Never faster than the rate; slower by no more than the last sleep's lateness.
    EXPECT_GE(run.elapsed.count(), at_rate - 1e-9);
    EXPECT_LE(run.elapsed.count(), at_rate + late_us / 1e6 + 1e-6);
  }
}

TEST(SendPace, SmallFramesCountAsSmallDatagramsAndAnIdleClientSavesOneSecondAtMost) {
  // Frames of 10 bytes cost 64 each: a second's worth of them after the burst takes a second.
  const int per_second = static_cast<int>(kRate / SendPace<LateClock>::kMinFrameCost);
  EXPECT_NEAR(send(kRate, Seconds(0), 2 * per_second, 10).elapsed.count(), 1.0, 1e-3);
  // Ten idle seconds refill one second's worth, not ten: 3 s of bytes after them take 2 s.
  constexpr std::size_t kBytes = 1 << 16;
  const int three_seconds = static_cast<int>(3 * kRate / kBytes);
  const int one_second = static_cast<int>(kRate / kBytes);
  auto run = send(kRate, Seconds(0), one_second, kBytes, Seconds(10), three_seconds);
  EXPECT_NEAR(run.elapsed.count(), 10.0 + 2.0, 1e-3);
}

TEST(SendPace, NoLimitNeverWaits) {
  auto run = send(0, Seconds(0), 100000, 1452);
  EXPECT_EQ(run.sleeps, 0);
  EXPECT_EQ(run.elapsed.count(), 0.0);
}

}  // namespace
}  // namespace bc::relay
