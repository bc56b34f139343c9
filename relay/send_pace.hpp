// The pace one client's frames are read at by the relay: a token bucket holding up to one second
// of the client's rate. A frame that overdraws it makes its reader sleep off the debt before it
// reads the next one, so the excess waits in the client's own TCP buffers.
//
// A sleep runs past its time (tens of microseconds, against some 85 per datagram at 16 MiB/s):
// the bucket refills from the clock, never from what was asked of the sleep, so the overshoot
// is credited to the frames after it. Forgetting it held clients to about half their rate.
//
// Timing supplies now() and sleep_for(std::chrono::duration<double>); tests pass a clock of
// their own. One pace per client, used by its reader thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace bc::relay {

struct SteadyTiming {
  using time_point = std::chrono::steady_clock::time_point;
  time_point now() const { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::duration<double> d) const { std::this_thread::sleep_for(d); }
};

template <class Timing = SteadyTiming>
class SendPace {
 public:
  // Every frame counts at least this much, so that lookups and records cannot be sent faster
  // than datagrams.
  static constexpr std::size_t kMinFrameCost = 64;

  // rate: bytes per second; 0 for no limit. The bucket starts full.
  explicit SendPace(std::uint64_t rate, Timing timing = {})
      : timing_(std::move(timing)),
        rate_(static_cast<double>(rate)),
        tokens_(rate_),
        last_(timing_.now()) {}

  // Counts a frame of `bytes` and returns once the client is back within its rate.
  void take(std::size_t bytes) {
    if (rate_ == 0) return;
    auto now = timing_.now();
    tokens_ = std::min(rate_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
    tokens_ -= static_cast<double>(std::max(bytes, kMinFrameCost));
    if (tokens_ < 0) timing_.sleep_for(std::chrono::duration<double>(-tokens_ / rate_));
  }

 private:
  Timing timing_;
  double rate_;
  double tokens_;
  typename Timing::time_point last_;
};

}  // namespace bc::relay
