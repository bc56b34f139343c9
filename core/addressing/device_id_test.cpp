/*
 * Checks which texts are read as a device id and which message each refusal gives. One table
 * varies the text form of a single known key, a second varies the 32 bytes to probe the curve
 * check, and a loop feeds in fresh libsodium keys. Because the length of the text alone selects
 * hexadecimal or base32, several cases differ by just one character.
 */
#include "core/addressing/device_id.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "core/engine/base32.hpp"
#include "core/engine/hex.hpp"

namespace bc::core::addressing {
namespace {

// The lambda takes unsigned char because toupper is undefined for negative values other than EOF.
// Digits pass through unchanged.
std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The public key of the first test vector of RFC 8032.
constexpr std::string_view kRfcKey =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(DeviceId, ReadsEveryAcceptedFormAndRefusesTheRest) {
  std::array<std::uint8_t, 32> bytes{};
  std::ranges::copy(*engine::hex_decode(kRfcKey), bytes.begin());
  const std::string base32 = engine::base32_encode(bytes);
  // 32 bytes are 256 bits and 52 characters hold 260, so the last character has four spare bits
  // that must be zero.
  ASSERT_EQ(base32.size(), 52u);

  struct Case {
    std::string text;
    bool accepted;
    std::string_view cause;
  };
  // Adding "a" gives 53 characters, 265 bits: 33 whole bytes and one spare bit, so decoding works
  // and the size check refuses it. With 51 or 54 characters, 7 or 6 bits are left over, which no
  // whole number of bytes produces. An empty text decodes to zero bytes and also fails on size.
  const std::vector<Case> cases = {
      {std::string(kRfcKey), true, ""},
      {upper(std::string(kRfcKey)), false, "invalid hexadecimal device id"},
      {base32, true, ""},
      {upper(base32), true, ""},
      // Mixed case base32 is still base32.
      {upper(base32.substr(0, 20)) + base32.substr(20), true, ""},
      {base32.substr(0, 51), false, "invalid base32 device id"},
      {base32 + "a", false, "device id must be 32 bytes"},
      {base32 + "aa", false, "invalid base32 device id"},
      // Non-zero bits after the last whole byte.
      {base32.substr(0, 51) + "b", false, "invalid base32 device id"},
      {std::string(kRfcKey).substr(0, 63), false, "invalid base32 device id"},
      {std::string(kRfcKey) + "0", false, "invalid base32 device id"},
      {std::string(kRfcKey).substr(0, 63) + "g", false, "invalid hexadecimal device id"},
      {"", false, "device id must be 32 bytes"},
      // Not trimmed here: surrounding spaces make it another length.
      {" " + std::string(kRfcKey), false, "invalid base32 device id"},
  };
  for (const auto& c : cases) {
    auto id = parse_device_id(c.text);
    EXPECT_EQ(id.has_value(), c.accepted) << c.text;
    if (id) {
      // Each accepted form must lead to the same canonical text, whatever form was read.
      EXPECT_EQ(id->to_hex(), kRfcKey) << c.text;
    } else {
      EXPECT_EQ(id.error().message(), c.cause) << c.text;
    }
  }
}

TEST(DeviceId, ChecksPointDecompressionNotSubgroupMembership) {
  struct Case {
    std::string_view hex;
    bool point;
    std::string_view why;
  };
  const std::vector<Case> cases = {
      {kRfcKey, true, "an ordinary public key"},
      {"0100000000000000000000000000000000000000000000000000000000000000", true,
       "the neutral element (small order)"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true,
       "y = -1, the point of order two"},
      {"0300000000000000000000000000000000000000000000000000000000000000", true, "y = 3"},
      {"0300000000000000000000000000000000000000000000000000000000000080", true,
       "y = 3 with the other x"},
      {"0100000000000000000000000000000000000000000000000000000000000080", false,
       "x = 0 written negative"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false,
       "x = 0 written negative (y = -1)"},
      {"0200000000000000000000000000000000000000000000000000000000000000", false,
       "y = 2 is not on the curve"},
      {"0700000000000000000000000000000000000000000000000000000000000000", false,
       "y = 7 is not on the curve"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false,
       "y = p is not canonical"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false,
       "y = p + 1 is not canonical"},
  };
  for (const auto& c : cases) {
    // Every text here is 64 lower-case hexadecimal digits, so decoding succeeds and a refusal can
    // come only from the curve check.
    auto id = parse_device_id(c.hex);
    EXPECT_EQ(id.has_value(), c.point) << c.why;
    if (!id) {
      EXPECT_EQ(id.error().message(), "not a valid Ed25519 public key") << c.why;
    }
  }
  // libsodium's stricter check refuses the small-order neutral element that device ids accept.
  ASSERT_GE(sodium_init(), 0);
  // Index 1 is the neutral element in the table above; moving the rows would change what is tested
  // here.
  auto neutral = engine::hex_decode(cases[1].hex);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(neutral->data()), 0);
}

TEST(DeviceId, EveryGeneratedKeyReads) {
  // sodium_init returns 1 when the library is already initialised, for instance by an earlier
  // test, so only a negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 200; ++i) {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    auto id = parse_device_id(engine::base32_encode(pk));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->bytes(), pk);
    EXPECT_TRUE(parse_device_id(id->to_hex()).has_value());
  }
}

}  // namespace
}  // namespace bc::core::addressing
