// Base32 with the RFC 4648 alphabet (A-Z, 2-7) and no padding, as tickets and device ids use it.
//
// base32_encode writes lower-case letters. base32_decode accepts either case and is strict: it
// refuses '=' and every other character outside the alphabet, a length that no byte string
// encodes to (1, 3 or 6 characters modulo 8), and non-zero bits after the last whole byte.
// Failures name the offending position.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::engine {

std::string base32_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> base32_decode(std::string_view text);
// The number of characters base32_encode writes for `byte_count` bytes.
std::size_t base32_encoded_length(std::size_t byte_count);

}  // namespace bc::core::engine
