/*
 * Turns bytes into lower-case hex and back, returning malformed text as an error value. The
 * fixed-size decoder checks the length first and leaves the rest to the general one, which looks
 * up one character at a time.
 */
#include "core/engine/hex.hpp"

namespace bc::core::engine {

namespace {

// Gives 0 to 15, or -1 for a refused character, so callers test the sign; 'b' gives 1 + 10 = 11.
int hex_value(char c, HexCase accepted) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (accepted == HexCase::either && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text, HexCase accepted) {
  if (text.size() % 2 != 0) return fail("odd number of hex digits");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i], accepted);
    const int lo = hex_value(text[i + 1], accepted);
    // The high digit is tested first, so the leftmost bad character is reported: "0x" names
    // position 1.
    if (hi < 0 || lo < 0) {
      return fail(EngineError::formatted("invalid hex character at {}",
                                         {std::to_string(hi < 0 ? i : i + 1)}));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

Result<std::array<std::uint8_t, 32>> hex_decode_32(std::string_view text, HexCase accepted) {
  // 64 digits decode to exactly 32 bytes, which keeps the unbounded copy below inside the array.
  if (text.size() != 64) return fail("expected 64 hex digits");
  auto bytes = hex_decode(text, accepted);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace bc::core::engine
