// The units the stranger figures print in, shared by their files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace bc::bench::stranger {

inline double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// "ok", or "failed (<the device's error>)", for a device's answer.
inline std::string outcome(const nlohmann::json& reply) {
  if (reply.value("ok", false)) return "ok";
  return "failed (" + reply.value("error", reply.dump()) + ")";
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bc::bench::stranger
