/*
 * Checks the hex functions against fixed texts: a round trip, decoding in both letter cases, the
 * exact message for malformed input, and the length and case rules of the 32-byte form.
 */
#include "core/engine/hex.hpp"

#include <gtest/gtest.h>

namespace bc::core::engine {
namespace {

TEST(HexTest, EncodesLowerCaseAndRoundTrips) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0xFF};
  EXPECT_EQ(hex_encode(bytes), "0001abcdefff");
  auto decoded = hex_decode("0001abcdefff");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes);
  auto either = hex_decode("0001ABCDEFFF", HexCase::either);
  ASSERT_TRUE(either);
  EXPECT_EQ(*either, bytes);
}

TEST(HexTest, RefusesMalformedText) {
  // "AB" fails only because lower case is the default; two spaces are both bad, and the first is
  // reported.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "odd number of hex digits"},  {"AB", "invalid hex character at 0"},
      {"aG", "invalid hex character at 1"}, {"0x", "invalid hex character at 1"},
      {"  ", "invalid hex character at 0"},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = hex_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().full_text(), message);
  }
  EXPECT_FALSE(hex_decode_32(std::string(62, 'a')));
  // The length is right here, so the refusal comes from the upper-case letters.
  EXPECT_FALSE(hex_decode_32(std::string(64, 'A')));
  auto key = hex_decode_32(std::string(64, 'f'));
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[31], 0xFF);
}

}  // namespace
}  // namespace bc::core::engine
