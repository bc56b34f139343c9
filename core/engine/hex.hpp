// Hexadecimal text of byte strings, most significant nibble of each byte first.
//
// hex_encode writes lower-case digits. hex_decode refuses an odd length and any character that is
// not a hex digit; upper-case letters are refused unless the caller allows them (device ids and
// hashes are always written in lower case, so readers of those refuse upper case).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::engine {

enum class HexCase { lower_only, either };

std::string hex_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text,
                                             HexCase accepted = HexCase::lower_only);
// Exactly 32 bytes (64 digits), as keys and hashes are written.
Result<std::array<std::uint8_t, 32>> hex_decode_32(std::string_view text,
                                                   HexCase accepted = HexCase::lower_only);

}  // namespace bc::core::engine
