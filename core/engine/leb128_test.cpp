/*
 * Checks the LEB128 encoder and decoder against fixed byte strings: the first test runs each pair
 * both ways, the second checks which refusal a bad input gets.
 */
#include "core/engine/leb128.hpp"

#include <gtest/gtest.h>

namespace bc::core::engine {
namespace {

TEST(Leb128Test, EncodesAndDecodes) {
  // The values straddle points where a byte is added, 127 to 128 and 16383 to 16384. 300 is 2 *
  // 128 + 44, so 44 with the high bit set gives AC, and 02 follows.
  const std::pair<std::uint64_t, std::vector<std::uint8_t>> cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& [value, bytes] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(leb128_encode(value), bytes);
    std::vector<std::uint8_t> with_tail = bytes;
    with_tail.push_back(0xEE);  // what follows is left alone
    auto decoded = leb128_decode(with_tail);
    ASSERT_TRUE(decoded) << decoded.error().full_text();
    EXPECT_EQ(decoded->value, value);
    EXPECT_EQ(decoded->length, bytes.size());
  }
}

TEST(Leb128Test, RefusesTruncatedOverlongAndOverflowingValues) {
  // The order of the decoder's checks decides the message: a tenth byte of 02 or 81 is too large,
  // while a tenth byte of 00 passes that check and is refused as overlong.
  const std::pair<std::vector<std::uint8_t>, std::string_view> cases[] = {
      {{}, "truncated LEB128 value"},
      {{0x80}, "truncated LEB128 value"},
      {{0xFF, 0xFF}, "truncated LEB128 value"},
      {{0x80, 0x00}, "overlong LEB128 value"},
      {{0xFF, 0x80, 0x00}, "overlong LEB128 value"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       "LEB128 value does not fit in 64 bits"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00},
       "LEB128 value does not fit in 64 bits"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "overlong LEB128 value"},
  };
  for (const auto& [bytes, message] : cases) {
    auto decoded = leb128_decode(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().full_text(), message);
  }
}

}  // namespace
}  // namespace bc::core::engine
