/*
 * Packs a 64-bit value into seven-bit groups and unpacks it again, accepting only the shortest
 * spelling of each value.
 */
#include "core/engine/leb128.hpp"

namespace bc::core::engine {

void leb128_append(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // The test comes last so that zero still yields one byte.
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

std::vector<std::uint8_t> leb128_encode(std::uint64_t value) {
  std::vector<std::uint8_t> out;
  leb128_append(out, value);
  return out;
}

Result<Leb128Value> leb128_decode(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t byte = bytes[i];
    // The tenth byte is shifted by 63, so only its lowest bit fits. A set high bit also exceeds 1,
    // so no shift ever reaches 70.
    if (i == kMaxLeb128Length - 1 && byte > 1) return fail("LEB128 value does not fit in 64 bits");
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      if (byte == 0 && i > 0) return fail("overlong LEB128 value");
      return Leb128Value{value, i + 1};
    }
  }
  return fail("truncated LEB128 value");
}

}  // namespace bc::core::engine
