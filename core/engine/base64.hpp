// Base64 in the four variants the engine's formats name, through libsodium.
//
// Decoding is strict for every variant: the exact alphabet of the variant, padding present for the
// padded variants and absent for the unpadded ones, no white space or other ignored characters,
// zero bits after the last whole byte, and the whole text consumed (no end pointer, so nothing
// stops early at '='). A failure is the EngineError "invalid base64".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::engine {

enum class Base64Variant {
  standard,           // A-Z a-z 0-9 + /, padded with '='
  standard_unpadded,  // A-Z a-z 0-9 + /
  url_safe,           // A-Z a-z 0-9 - _, padded with '='
  url_safe_unpadded,  // A-Z a-z 0-9 - _
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant);
std::string base64_encode(std::string_view bytes, Base64Variant variant);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Variant variant);

}  // namespace bc::core::engine
