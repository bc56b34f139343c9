// The current time as whole Unix seconds, as every table of history.db stores times: any fraction
// dropped, 0 when the system clock reads earlier than 1970.
//
// The system clock is set by people and by time services, and may jump either way; a length of
// time is taken from since_boot() instead (see live_transfers.hpp), which neither jumps nor, as
// the steady clock does, stops while the machine is suspended.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace bc::core::engine {

namespace unix_now_testing {
// Seconds added to the system clock's reading: a test device's clock set back or forward while it
// runs. Nothing in the product sets it.
inline std::atomic<std::int64_t> offset{0};
// Seconds the machine spent suspended, as a test plays a suspend: a resume finds the system clock
// that much further on. Nothing in the product sets it.
inline std::atomic<std::int64_t> suspended{0};
}  // namespace unix_now_testing

inline std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count() +
                       unix_now_testing::offset.load(std::memory_order_relaxed) +
                       unix_now_testing::suspended.load(std::memory_order_relaxed);
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// The time since the machine started, suspends included (CLOCK_BOOTTIME), plus what a test plays
// as time suspended: how long something took, whatever the system clock did meanwhile.
inline std::chrono::nanoseconds since_boot() {
  struct timespec now {};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec + unix_now_testing::suspended.load(std::memory_order_relaxed)) +
         std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace bc::core::engine
