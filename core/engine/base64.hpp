// Base64 in the four variants the engine's formats name, through libsodium.
//
// Encoding goes through libsodium. Decoding is ours and strict for every variant: the exact
// alphabet of the variant, padding present (and exact) for the padded variants and absent for the
// unpadded ones, no white space or other ignored characters, and zero bits after the last whole
// byte. A failure is an EngineError holding the decoder's description of the first fault, in the
// order the checks run: "Invalid symbol {byte}, offset {index}." for a byte outside the alphabet
// (a '=' that does not end the text included), "Invalid input length: {n}" for a lone symbol in
// the last group of four (n symbols before the padding), "Invalid padding", then "Invalid last
// symbol {byte}, offset {index}." for spare bits that are not zero.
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

inline constexpr std::string_view kBase64InvalidSymbol = "Invalid symbol {}, offset {}.";
inline constexpr std::string_view kBase64InvalidLength = "Invalid input length: {}";
inline constexpr std::string_view kBase64InvalidPadding = "Invalid padding";
inline constexpr std::string_view kBase64InvalidLastSymbol = "Invalid last symbol {}, offset {}.";

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant);
std::string base64_encode(std::string_view bytes, Base64Variant variant);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Variant variant);

}  // namespace bc::core::engine
