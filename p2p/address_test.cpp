/*
 * Tests the text forms of socket and peer addresses, the reading of relay URLs, and the prefix
 * comparison of InterfaceNetwork. Round trips feed parser and formatter into each other, and lists
 * of bad input must be refused. One test changes the process environment and captures stderr, so
 * its steps from setting the variable to removing it must stay in order.
 */
#include "p2p/address.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "p2p/endpoint.hpp"
#include "p2p/identity.hpp"
#include "p2p/relay_protocol.hpp"

namespace bc::p2p {
namespace {

TEST(Address, SocketAddressesRoundTrip) {
  // Each text is already in the form the formatter prints, as the comparison is by exact spelling.
  // Ports 0 and 65535 are the ends of the range.
  for (std::string text : {"127.0.0.1:0", "127.0.0.1:65535", "[::1]:4433", "[fe80::1]:1"}) {
    auto ep = parse_socket_address(text);
    ASSERT_TRUE(ep) << text;
    EXPECT_EQ(format_socket_address(*ep), text);
  }
}

TEST(Address, RefusesMalformedSocketAddresses) {
  // The cases fail at different steps, among them a missing colon, an empty port, a port out of
  // range, a sign, an unclosed bracket and a host name.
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
  // The id is valid here, so the refusal comes from the second word.
  EXPECT_FALSE(parse_peer_address(a.id.to_hex() + " notanaddress"));
}

TEST(Address, RelayUrlsWithAnIpv6ZoneAreRefusedWhereTheyAreRead) {
  const std::string key = SecretKey::generate().public_key().to_hex();
  const std::vector<std::string> kept = {"relay://127.0.0.1:443/" + key, "relay://[::1]:443/" + key,
                                         "relay://[fe80::1]:443/" + key};
  // The link-local address is also in kept without a zone, so the zone alone decides. %0 needs its
  // own case: scope 0 is also what an address without a zone has, so the number could not tell
  // them apart.
  const std::vector<std::string> zoned = {"relay://[fe80::1%1]:443/" + key,
                                          "relay://[fe80::1%lo]:443/" + key,
                                          "relay://[fe80::1%0]:443/" + key};
  for (const auto& url : kept) EXPECT_TRUE(parse_relay_url(url)) << url;
  for (const auto& url : zoned) EXPECT_FALSE(parse_relay_url(url)) << url;

  std::string listed;
  // Puts a refused URL before each good one, with a space and a comma as separators, so a bad
  // entry must not end the reading. The shared index needs zoned to be at least as long as kept.
  for (std::size_t i = 0; i < kept.size(); ++i) listed += zoned[i] + " " + kept[i] + ",";
  ::setenv("BRINDLECOVE_RELAYS", listed.c_str(), 1);
  ::testing::internal::CaptureStderr();
  const auto urls = relay_urls_from_environment();
  const std::string warned = ::testing::internal::GetCapturedStderr();
  ::unsetenv("BRINDLECOVE_RELAYS");
  // The good URLs must come back in the order they were listed.
  EXPECT_EQ(urls, kept);
  for (const auto& url : zoned) {
    EXPECT_NE(warned.find("ignoring " + url + ", not a relay URL"), std::string::npos) << warned;
  }
}

TEST(InterfaceNetwork, ContainsWhatItsPrefixCovers) {
  // Prefixes 12 and 30 end inside a byte. Under 12 the second bytes 16 and 31 both mask to 16,
  // while 32 stays 32; under 30 the last bytes 20 and 23 both mask to 20, while 24 stays 24. The
  // mapped address must match as IPv4, and the last two cases mix families.
  struct Case {
    const char* network;
    unsigned prefix;
    const char* address;
    bool inside;
  } cases[] = {
      {"10.77.0.1", 24, "10.77.0.9", true},       {"10.77.0.1", 24, "10.77.1.9", false},
      {"172.16.5.1", 12, "172.31.255.1", true},   {"172.16.5.1", 12, "172.32.0.1", false},
      {"192.168.1.20", 30, "192.168.1.23", true}, {"192.168.1.20", 30, "192.168.1.24", false},
      {"10.0.0.1", 0, "203.0.113.9", true},       {"10.77.0.1", 24, "::ffff:10.77.0.3", true},
      {"fd00:1::2", 64, "fd00:1::99", true},      {"fd00:1::2", 64, "fd00:2::99", false},
      {"fd00:1::2", 64, "10.77.0.9", false},      {"10.77.0.1", 24, "fd00:1::2", false},
  };
  for (const auto& c : cases) {
    InterfaceNetwork n{asio::ip::make_address(c.network), c.prefix};
    EXPECT_EQ(n.contains(asio::ip::make_address(c.address)), c.inside)
        << c.network << "/" << c.prefix << " and " << c.address;
  }
}

}  // namespace
}  // namespace bc::p2p
