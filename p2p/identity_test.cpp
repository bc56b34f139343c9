/*
 * Checks key derivation against a published vector, seed length limits, and that hex ids survive a
 * round trip while malformed ones are refused.
 */
#include "p2p/identity.hpp"

#include <gtest/gtest.h>

namespace bc::p2p {
namespace {

TEST(Identity, DerivesThePublicKeyFromTheSeed) {
  // RFC 8032, section 7.1, test 1.
  auto seed = EndpointId::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // The id parser doubles as a hex decoder here, since a seed is also 32 bytes.
  ASSERT_TRUE(seed);
  auto key = SecretKey::from_seed(seed->bytes());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key().to_hex(),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(Identity, RefusesSeedsOfTheWrongSize) {
  // One byte either side of the required 32.
  std::vector<std::uint8_t> short_seed(31), long_seed(33);
  EXPECT_FALSE(SecretKey::from_seed(short_seed));
  EXPECT_FALSE(SecretKey::from_seed(long_seed));
}

TEST(Identity, GeneratedKeysDiffer) {
  EXPECT_NE(SecretKey::generate().public_key(), SecretKey::generate().public_key());
}

TEST(Identity, HexRoundTripsAndRefusesMalformedText) {
  auto id = SecretKey::generate().public_key();
  EXPECT_EQ(EndpointId::from_hex(id.to_hex()), id);
  std::string upper = id.to_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(EndpointId::from_hex(upper), id);
  // The first three fail on length; the 64 g's pass that check and fail on the first digit.
  for (std::string bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')}) {
    auto r = EndpointId::from_hex(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::invalid_argument);
  }
}

}  // namespace
}  // namespace bc::p2p
