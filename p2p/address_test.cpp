#include "p2p/address.hpp"

#include <gtest/gtest.h>

namespace bc::p2p {
namespace {

TEST(Address, SocketAddressesRoundTrip) {
  for (std::string text : {"127.0.0.1:0", "127.0.0.1:65535", "[::1]:4433", "[fe80::1]:1"}) {
    auto ep = parse_socket_address(text);
    ASSERT_TRUE(ep) << text;
    EXPECT_EQ(format_socket_address(*ep), text);
  }
}

TEST(Address, RefusesMalformedSocketAddresses) {
  for (std::string text : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                           "[::1:80", "::1:80x", "host:80", "[::1]80"}) {
    EXPECT_FALSE(parse_socket_address(text)) << text;
  }
}

TEST(Address, PeerAddressesRoundTripWithAndWithoutRelay) {
  PeerAddress a{SecretKey::generate().public_key(), std::nullopt,
                {*parse_socket_address("127.0.0.1:5"), *parse_socket_address("[::1]:6")}};
  PeerAddress b{SecretKey::generate().public_key(), "https://relay.test/", {}};
  for (const auto& addr : {a, b}) {
    auto back = parse_peer_address(format_peer_address(addr));
    ASSERT_TRUE(back) << format_peer_address(addr);
    EXPECT_EQ(*back, addr);
  }
  EXPECT_FALSE(parse_peer_address(""));
  EXPECT_FALSE(parse_peer_address("nothex 127.0.0.1:5"));
  EXPECT_FALSE(parse_peer_address(a.id.to_hex() + " notanaddress"));
}

}  // namespace
}  // namespace bc::p2p
