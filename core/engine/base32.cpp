/*
 * Moves bits through a 32-bit `buffer`: both directions push input in at the low end and take
 * output from just above the `bits` still pending. The encoder fills its last symbol with zero
 * bits and the decoder refuses leftover bits that are not zero, so, letter case aside, each byte
 * string has exactly one accepted spelling.
 */
#include "core/engine/base32.hpp"

namespace bc::core::engine {

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

int symbol_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::size_t base32_encoded_length(std::size_t byte_count) { return (byte_count * 8 + 4) / 5; }

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(base32_encoded_length(bytes.size()));
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t b : bytes) {
    // At most 4 bits are pending here, so no more than 12 are live after the shift and the stale
    // ones above them do no harm.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 0x1F];
    }
  }
  // One byte leaves 3 bits, moved up by 2 to fill a symbol: 0x66 is 01100 ('m'), then 110 becomes
  // 11000 ('y').
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

Result<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  // 8 characters carry 5 bytes; a final group of 1, 3 or 6 characters ends mid-symbol and no byte
  // string encodes to it.
  const std::size_t tail = text.size() % 8;
  // Checked before any symbol, so text with both faults reports its length; 9 characters give
  // position 8, where the incomplete group starts.
  if (tail == 1 || tail == 3 || tail == 6) {
    return fail(EngineError::formatted("invalid base32 length at {}",
                                       {std::to_string(text.size() - tail)}));
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int value = symbol_value(text[i]);
    if (value < 0) {
      return fail(EngineError::formatted("invalid base32 symbol at {}", {std::to_string(i)}));
    }
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // Empty text has `bits` 0 and so a zero mask, which keeps `text.size() - 1` from being computed
  // on size 0.
  if ((buffer & ((1u << bits) - 1)) != 0) {
    return fail(
        EngineError::formatted("non-zero trailing bits at {}", {std::to_string(text.size() - 1)}));
  }
  return out;
}

}  // namespace bc::core::engine
