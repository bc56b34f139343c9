/*
 * Pins down the Base64 functions for all four variants: exact encodings, round trips, and the
 * refusal of text the chosen variant would not write. The refusal table compares complete messages
 * and so also fixes which fault is reported when a text has several. The last test replaces single
 * characters of a good text with each byte outside the alphabet and asks only that decoding fails.
 */
#include "core/engine/base64.hpp"

#include <gtest/gtest.h>

namespace bc::core::engine {
namespace {

TEST(Base64Test, EncodesEachVariant) {
  // The 24 bits split into the values 62, 63, 62, 63, so the output consists only of the two
  // symbols that differ between the alphabets.
  const std::string_view bytes = "\xFB\xFF\xBF";  // uses both variant-specific symbols
  EXPECT_EQ(base64_encode(bytes, Base64Variant::standard), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Variant::url_safe), "-_-_");
  struct Case {
    std::string_view plain;
    Base64Variant variant;
    std::string_view encoded;
  };
  // Lengths 1, 2 and 3 leave two, three and no symbols in the last group; "foob" adds a whole
  // group before a short one.
  const Case cases[] = {
      {"", Base64Variant::standard, ""},
      {"f", Base64Variant::standard, "Zg=="},
      {"fo", Base64Variant::standard, "Zm8="},
      {"foo", Base64Variant::standard, "Zm9v"},
      {"f", Base64Variant::standard_unpadded, "Zg"},
      {"fo", Base64Variant::url_safe, "Zm8="},
      {"fo", Base64Variant::url_safe_unpadded, "Zm8"},
      {"foob", Base64Variant::url_safe_unpadded, "Zm9vYg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64_encode(c.plain, c.variant), c.encoded);
    auto decoded = base64_decode(c.encoded, c.variant);
    ASSERT_TRUE(decoded) << decoded.error().full_text();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
  }
}

TEST(Base64Test, RoundTripsEveryLength) {
  for (auto variant : {Base64Variant::standard, Base64Variant::standard_unpadded,
                       Base64Variant::url_safe, Base64Variant::url_safe_unpadded}) {
    // Groups are 3 bytes long, so this range meets each remainder many times, the empty input
    // included.
    for (std::size_t length = 0; length < 70; ++length) {
      std::vector<std::uint8_t> bytes(length);
      // 37 is odd, so the values do not repeat within 256 positions and a lost or swapped byte
      // shows up in the comparison.
      for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
      auto decoded = base64_decode(base64_encode(bytes, variant), variant);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, bytes);
    }
  }
}

// Each fault reads as the decoder describes it: the first byte outside the alphabet with its value
// and offset, a lone symbol in the last group, wrong padding, or a last symbol whose spare bits
// are not zero.
TEST(Base64Test, RefusesWhatTheVariantDoesNotWriteSayingWhy) {
  struct Case {
    std::string_view text;
    Base64Variant variant;
    std::string_view error;
  };
  // The decoder checks symbols, then the place of each '=', a lone symbol, the padding count and
  // last the spare bits. "Zm9=" without padding shows the order: '9' has value 61 and leaves spare
  // bits set, yet the padding is reported. The last text is split in two literals because a hex
  // escape would take the following "AA" as more digits.
  const Case cases[] = {
      {"Zg", Base64Variant::standard, "Invalid padding"},   // padding missing
      {"Zg=", Base64Variant::standard, "Invalid padding"},  // padding short
      {"Zm8", Base64Variant::standard, "Invalid padding"},
      {"Zg==", Base64Variant::standard_unpadded, "Invalid padding"},  // padding present
      {"Zm8=", Base64Variant::url_safe_unpadded, "Invalid padding"},
      {"Zh==", Base64Variant::standard, "Invalid last symbol 104, offset 1."},  // spare bits set
      {"Zh", Base64Variant::url_safe_unpadded, "Invalid last symbol 104, offset 1."},
      {"Zm9=", Base64Variant::standard_unpadded, "Invalid padding"},
      {"Zm9", Base64Variant::url_safe, "Invalid padding"},
      {"Zm-", Base64Variant::url_safe_unpadded, "Invalid last symbol 45, offset 2."},
      {"-_-_", Base64Variant::standard, "Invalid symbol 45, offset 0."},  // url-safe in standard
      {"+/+/", Base64Variant::url_safe, "Invalid symbol 43, offset 0."},  // standard in url-safe
      {"Zm9v Yg", Base64Variant::standard_unpadded, "Invalid symbol 32, offset 4."},  // no blanks
      {"Zm9v\n", Base64Variant::standard, "Invalid symbol 10, offset 4."},
      {"Zg==Zg==", Base64Variant::standard, "Invalid symbol 61, offset 2."},  // after the padding
      {"Zg===", Base64Variant::standard, "Invalid symbol 61, offset 4."},
      {"Z===", Base64Variant::standard, "Invalid symbol 61, offset 1."},
      {"====", Base64Variant::standard, "Invalid symbol 61, offset 0."},
      {"Z", Base64Variant::standard_unpadded, "Invalid input length: 1"},  // a lone symbol
      {"Zm9vY", Base64Variant::url_safe_unpadded, "Invalid input length: 5"},
      {"Zm9vY", Base64Variant::standard, "Invalid input length: 5"},
      {"data:x", Base64Variant::standard, "Invalid symbol 58, offset 4."},
      {"\xC3\xA9"
       "AA",
       Base64Variant::standard, "Invalid symbol 195, offset 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = base64_decode(c.text, c.variant);
    ASSERT_FALSE(decoded);
    // Byte values are printed unsigned, so 0xC3 must read 195 even where `char` is signed.
    EXPECT_EQ(decoded.error().full_text(), c.error);
  }
}

// Only the variant's own 64 symbols (and '=' where it pads) are read: no other byte stands in
// for one of them, whatever the decoder underneath would take.
TEST(Base64Test, RefusesEveryByteOutsideTheAlphabet) {
  for (const auto variant : {Base64Variant::standard, Base64Variant::standard_unpadded,
                             Base64Variant::url_safe, Base64Variant::url_safe_unpadded}) {
    const std::string good = base64_encode(std::string_view("\xFB\xFF\xBF"), variant);
    // Spelled out here instead of being taken from the decoder, so that a wrong entry in the
    // decoder's own table cannot hide itself.
    const std::string alphabet =
        std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") +
        (variant == Base64Variant::standard || variant == Base64Variant::standard_unpadded ? "+/"
                                                                                           : "-_");
    for (int byte = 0; byte < 256; ++byte) {
      // '=' is not skipped, since it fits nowhere in this text. Even "+/+=" in the standard
      // variant, where the padding count is right, fails because '+' is 62 and leaves a spare bit
      // set.
      if (alphabet.find(static_cast<char>(byte)) != std::string::npos) continue;
      for (std::size_t at = 0; at < good.size(); ++at) {
        std::string text = good;
        text[at] = static_cast<char>(byte);
        auto decoded = base64_decode(text, variant);
        // The message is not compared because it depends on the position: '=' may be a bad symbol,
        // wrong padding or the cause of a bad last symbol.
        EXPECT_FALSE(decoded) << "byte " << byte << " at " << at << " in " << good;
      }
    }
  }
}

}  // namespace
}  // namespace bc::core::engine
