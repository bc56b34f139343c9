// Device ids: a device is named by its Ed25519 public key (32 bytes), always written as 64
// lower-case hexadecimal digits.
//
// Reading (`parse_device_id`) accepts two input forms:
//   - a text of exactly 64 bytes: lower-case hexadecimal digits only (upper case is refused);
//   - any other length: unpadded RFC 4648 base32 in either letter case that decodes to exactly
//     32 bytes (52 characters whose leftover final bits are zero).
// In both forms the 32 bytes must decompress to a point of the Ed25519 curve. That is the plain
// decompression check of the compressed Edwards form (y below the field prime, (y^2-1)/(d*y^2+1)
// a square, no negative zero x); points of small order pass. No trimming happens here.
//
// Failures are EngineErrors whose message describes the key error ("invalid hexadecimal device
// id", "invalid base32 device id", "device id must be 32 bytes", "not a valid Ed25519 public
// key"); callers put their own context around them.
//
// Thread: pure functions.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/error.hpp"

namespace bc::core::addressing {

using engine::Result;

class DeviceId {
 public:
  DeviceId() = default;
  explicit DeviceId(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  // The canonical text: 64 lower-case hexadecimal digits.
  std::string to_hex() const;

  auto operator<=>(const DeviceId&) const = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

Result<DeviceId> parse_device_id(std::string_view text);

// True when the 32 bytes are the compressed form of a point on the Ed25519 curve.
bool is_curve_point(std::span<const std::uint8_t, 32> bytes);

}  // namespace bc::core::addressing
