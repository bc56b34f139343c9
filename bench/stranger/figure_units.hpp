// The units the stranger figures print in, shared by their files.
#pragma once

#include <chrono>
#include <cstdint>

namespace bc::bench::stranger {

inline double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bc::bench::stranger
