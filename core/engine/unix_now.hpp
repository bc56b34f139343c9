// The current time as whole Unix seconds, as every table of history.db stores times: any fraction
// dropped, 0 when the system clock reads earlier than 1970.
//
// The system clock is set by people and by time services, and may jump either way; a length of
// time is taken from the steady clock instead (see live_transfers.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace bc::core::engine {

namespace unix_now_testing {
// Seconds added to the system clock's reading: a test device's clock set back or forward while it
// runs. Nothing in the product sets it.
inline std::atomic<std::int64_t> offset{0};
}  // namespace unix_now_testing

inline std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count() +
                       unix_now_testing::offset.load(std::memory_order_relaxed);
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace bc::core::engine
