// Unsigned LEB128: seven bits per byte, least significant group first, the high bit set on every
// byte but the last.
//
// Decoding refuses a truncated value (input ends while the high bit is set), an overlong one (a
// final zero group after the first byte, e.g. 80 00 for zero) and one that does not fit in 64
// bits (an eleventh byte, or a tenth byte above 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::engine {

// At most this many bytes encode a 64-bit value.
inline constexpr std::size_t kMaxLeb128Length = 10;

void leb128_append(std::vector<std::uint8_t>& out, std::uint64_t value);
std::vector<std::uint8_t> leb128_encode(std::uint64_t value);

struct Leb128Value {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes consumed from the front of the input
};
// Decodes one value from the front of `bytes`.
Result<Leb128Value> leb128_decode(std::span<const std::uint8_t> bytes);

}  // namespace bc::core::engine
