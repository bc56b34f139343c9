#include "core/engine/base64.hpp"

#include <gtest/gtest.h>

namespace bc::core::engine {
namespace {

TEST(Base64Test, EncodesEachVariant) {
  const std::string_view bytes = "\xFB\xFF\xBF";  // uses both variant-specific symbols
  EXPECT_EQ(base64_encode(bytes, Base64Variant::standard), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Variant::url_safe), "-_-_");
  struct Case {
    std::string_view plain;
    Base64Variant variant;
    std::string_view encoded;
  };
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
    for (std::size_t length = 0; length < 70; ++length) {
      std::vector<std::uint8_t> bytes(length);
      for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
      auto decoded = base64_decode(base64_encode(bytes, variant), variant);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, bytes);
    }
  }
}

TEST(Base64Test, RefusesWhatTheVariantDoesNotWrite) {
  struct Case {
    std::string_view text;
    Base64Variant variant;
  };
  const Case cases[] = {
      {"Zg", Base64Variant::standard},             // padding missing
      {"Zg=", Base64Variant::standard},            // padding short
      {"Zg==", Base64Variant::standard_unpadded},  // padding present
      {"Zm8=", Base64Variant::url_safe_unpadded},
      {"Zh==", Base64Variant::standard},  // non-zero trailing bits
      {"Zh", Base64Variant::url_safe_unpadded},
      {"-_-_", Base64Variant::standard},              // url-safe symbols in standard text
      {"+/+/", Base64Variant::url_safe},              // standard symbols in url-safe text
      {"Zm9v Yg", Base64Variant::standard_unpadded},  // white space is not ignored
      {"Zm9v\n", Base64Variant::standard},
      {"Zg==Zg==", Base64Variant::standard},    // text after the padding
      {"Z", Base64Variant::standard_unpadded},  // a lone symbol carries no byte
      {"Zm9vY", Base64Variant::url_safe_unpadded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = base64_decode(c.text, c.variant);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().full_text(), "invalid base64");
  }
}

// Only the variant's own 64 symbols (and '=' where it pads) are read: no other byte stands in
// for one of them, whatever the decoder underneath would take.
TEST(Base64Test, RefusesEveryByteOutsideTheAlphabet) {
  for (const auto variant : {Base64Variant::standard, Base64Variant::standard_unpadded,
                             Base64Variant::url_safe, Base64Variant::url_safe_unpadded}) {
    const std::string good = base64_encode(std::string_view("\xFB\xFF\xBF"), variant);
    const std::string alphabet =
        std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") +
        (variant == Base64Variant::standard || variant == Base64Variant::standard_unpadded ? "+/"
                                                                                           : "-_");
    for (int byte = 0; byte < 256; ++byte) {
      if (alphabet.find(static_cast<char>(byte)) != std::string::npos) continue;
      for (std::size_t at = 0; at < good.size(); ++at) {
        std::string text = good;
        text[at] = static_cast<char>(byte);
        auto decoded = base64_decode(text, variant);
        EXPECT_FALSE(decoded) << "byte " << byte << " at " << at << " in " << good;
      }
    }
  }
}

}  // namespace
}  // namespace bc::core::engine
