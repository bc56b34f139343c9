#include "p2p/detail/hole_punch.hpp"

#include <gtest/gtest.h>

namespace bc::p2p::detail {
namespace {

PunchToken token(std::uint8_t seed) {
  PunchToken t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i);
  return t;
}

TEST(HolePunch, PunchPacketsCarryTheirTokenAndAreNeverQuic) {
  auto p = make_punch_packet(token(7));
  EXPECT_EQ(p[0] & 0x40, 0) << "the QUIC fixed bit must be clear";
  auto back = read_punch_packet(p.data(), p.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, token(7));
  auto bent = p;
  bent[3] ^= 1;
  EXPECT_FALSE(read_punch_packet(bent.data(), bent.size()));
  EXPECT_FALSE(read_punch_packet(p.data(), p.size() - 1));
  bent = p;
  bent[0] = 0x40;
  EXPECT_FALSE(read_punch_packet(bent.data(), bent.size()));
}

// A moved packet is a punch of another kind: neither is taken for the other.
TEST(HolePunch, MovedPacketsCarryTheirTokenAndAreNoPunches) {
  auto m = make_moved_packet(token(9));
  EXPECT_EQ(m[0] & 0x40, 0) << "the QUIC fixed bit must be clear";
  auto back = read_moved_packet(m.data(), m.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, token(9));
  EXPECT_FALSE(read_punch_packet(m.data(), m.size()));
  auto p = make_punch_packet(token(9));
  EXPECT_FALSE(read_moved_packet(p.data(), p.size()));
  EXPECT_FALSE(read_moved_packet(m.data(), m.size() - 1));
}

TEST(HolePunch, CandidatesRoundTripAndUnusableAddressesAreDropped) {
  Candidates c;
  c.token = token(1);
  c.have_yours = true;
  c.addresses = {{asio::ip::make_address("203.0.113.9"), 4000},
                 {asio::ip::make_address("2001:db8::1"), 4001},
                 {asio::ip::make_address("0.0.0.0"), 4002},
                 {asio::ip::make_address("10.0.0.1"), 0}};
  auto d = decode_candidates(encode_candidates(c));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->token, c.token);
  EXPECT_TRUE(d->have_yours);
  ASSERT_EQ(d->addresses.size(), 2u);
  EXPECT_EQ(d->addresses[0], c.addresses[0]);
  EXPECT_EQ(d->addresses[1], c.addresses[1]);
}

TEST(HolePunch, MalformedCandidatesAreIgnored) {
  Candidates c;
  c.token = token(2);
  c.addresses = {{asio::ip::make_address("203.0.113.9"), 4000}};
  auto good = encode_candidates(c);
  ASSERT_TRUE(decode_candidates(good));
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(decode_candidates(std::span(good).first(n))) << "truncated to " << n;
  auto longer = good;
  longer.push_back(0);
  EXPECT_FALSE(decode_candidates(longer));
  auto bad_type = good;
  bad_type[0] = 9;
  EXPECT_FALSE(decode_candidates(bad_type));
  auto bad_family = good;
  bad_family[1 + kPunchTokenSize + 2] = 5;
  EXPECT_FALSE(decode_candidates(bad_family));
  auto too_many = good;
  too_many[1 + kPunchTokenSize + 1] = static_cast<std::uint8_t>(kMaxCandidates + 1);
  EXPECT_FALSE(decode_candidates(too_many));
}

// A peer elsewhere is probed at its public addresses first (its reflexive one among them), then
// its private ones, and never where it would reach this machine; a peer on this machine, which
// lists nothing else, at those.
TEST(HolePunch, ProbeOrderPutsPublicAddressesFirstAndSkipsThoseThatReachThisMachine) {
  auto at = [](const char* ip, unsigned short port) {
    return asio::ip::udp::endpoint(asio::ip::make_address(ip), port);
  };
  const std::vector<asio::ip::address> own = {asio::ip::make_address("127.0.0.1"),
                                              asio::ip::make_address("::1"),
                                              asio::ip::make_address("10.2.0.2")};
  struct Case {
    std::vector<asio::ip::udp::endpoint> listed, expected;
  };
  const Case cases[] = {
      // As the sender behind a NAT lists them: its LAN, loopback, an address this side holds
      // too, its reflexive one last.
      {{at("10.1.0.2", 4000), at("127.0.0.1", 4000), at("10.2.0.2", 4000), at("::1", 4001),
        at("198.51.100.2", 4000)},
       {at("198.51.100.2", 4000), at("10.1.0.2", 4000)}},
      // Carrier-grade NAT space, link-local and unique-local addresses are private too.
      {{at("100.64.3.4", 1), at("fd00::5", 2), at("2001:db8::7", 3), at("169.254.1.1", 4)},
       {at("2001:db8::7", 3), at("100.64.3.4", 1), at("fd00::5", 2), at("169.254.1.1", 4)}},
      // A peer on this machine.
      {{at("127.0.0.1", 5000), at("::1", 5001)}, {at("127.0.0.1", 5000), at("::1", 5001)}},
      // Listed twice, probed once.
      {{at("203.0.113.9", 6), at("203.0.113.9", 6)}, {at("203.0.113.9", 6)}},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_order(c.listed, own), c.expected);
}

}  // namespace
}  // namespace bc::p2p::detail
