/*
 * Checks the Base32 encoder and decoder against fixed vectors, against each other on random bytes,
 * and on malformed text. Refusals are compared by their whole message, so changing the wording,
 * the reported position or the order of the decoder's checks can fail a test even when the text is
 * still refused.
 */
#include "core/engine/base32.hpp"

#include <gtest/gtest.h>

#include <random>

namespace bc::core::engine {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The test vectors of RFC 4648 section 10, without padding and in lower case.
TEST(Base32Test, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  // Plain lengths 0 to 6 reach each tail the encoder can leave: 0, 2, 4, 5 or 7 characters after
  // the last whole group of 8.
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base32_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base32_encoded_length(plain.size()), encoded.size());
    auto decoded = base32_decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error().full_text();
    EXPECT_EQ(*decoded, bytes_of(plain));
    std::string upper(encoded);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto decoded_upper = base32_decode(upper);
    ASSERT_TRUE(decoded_upper);
    EXPECT_EQ(*decoded_upper, bytes_of(plain));
  }
}

TEST(Base32Test, RoundTripsRandomBytesOfEveryLength) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  // Groups are 5 bytes long, so lengths up to 40 meet each remainder several times, with and
  // without whole groups before it.
  for (std::size_t length = 0; length <= 40; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const auto text = base32_encode(bytes);
    auto decoded = base32_decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes);
  }
  // A 32-byte key is 52 characters.
  EXPECT_EQ(base32_encode(std::vector<std::uint8_t>(32, 0xAB)).size(), 52u);
}

TEST(Base32Test, RefusesMalformedText) {
  // Cases meant to fail on a symbol need an acceptable length, because the length is checked
  // first: "my1a" has 4 characters and so gets as far as the '1' at position 2.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"my======", "invalid base32 symbol at 2"},  // padding is not accepted
      {"m", "invalid base32 length at 0"},        {"mzx", "invalid base32 length at 0"},
      {"mzxw6y", "invalid base32 length at 0"},   {"mzxw6ytbm", "invalid base32 length at 8"},
      {"mz", "non-zero trailing bits at 1"},   // "f" is "my"; 'z' leaves bits set
      {"my1a", "invalid base32 symbol at 2"},  // '1' is outside the alphabet
      {"my8a", "invalid base32 symbol at 2"},     {"m y ", "invalid base32 symbol at 1"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto decoded = base32_decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().full_text(), message);
  }
}

}  // namespace
}  // namespace bc::core::engine
