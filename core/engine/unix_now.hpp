// The current time as whole Unix seconds, as every table of history.db stores times: any fraction
// dropped, 0 when the system clock reads earlier than 1970.
#pragma once

#include <chrono>
#include <cstdint>

namespace bc::core::engine {

inline std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace bc::core::engine
