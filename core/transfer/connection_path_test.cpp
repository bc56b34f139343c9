#include "core/transfer/connection_path.hpp"

#include <gtest/gtest.h>

namespace bc::core::transfer {
namespace {

using std::chrono::nanoseconds;

p2p::PathInfo path(const char* ip, nanoseconds rtt, bool relayed = false) {
  return {{asio::ip::make_address(ip), 1}, rtt, relayed};
}

TEST(ConnectionPath, LocalRanges) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {{"172.15.0.1", false},  {"172.32.0.1", false},
               {"172.16.0.1", true},   {"172.31.255.255", true},
               {"169.254.1.1", true},  {"169.253.1.1", false},
               {"192.169.0.1", false}, {"192.168.3.4", true},
               {"10.1.2.3", true},     {"127.0.0.1", true},
               {"8.8.8.8", false},     {"::ffff:10.0.0.1", false},
               {"fd12::1", true},      {"fe80::1", true},
               {"fec0::1", false},     {"::", false},
               {"::1", true},          {"2001:db8::1", false}};
  for (const auto& c : cases)
    EXPECT_EQ(is_local_address(asio::ip::make_address(c.ip)), c.local) << c.ip;
}

TEST(ConnectionPath, Texts) {
  EXPECT_EQ(describe_paths({}), "connecting\u2026");
  EXPECT_EQ(describe_paths({path("192.168.1.2", nanoseconds(1'999'900))}),
            "direct \u00b7 LAN (1 ms)");
  EXPECT_EQ(describe_paths({path("8.8.8.8", nanoseconds(42'000'000))}),
            "direct \u00b7 internet (42 ms)");
  EXPECT_EQ(describe_paths({path("8.8.8.8", nanoseconds(7'500'000), true)}),
            "relayed (7 ms) \u2014 both sides behind strict NATs");
  // A relay that confirms no public address of this device is why its path is relayed; a
  // direct path has nothing to explain.
  EXPECT_EQ(describe_paths({path("8.8.8.8", nanoseconds(7'500'000), true)}, true),
            "relayed (7 ms) \u2014 this relay cannot confirm your public address");
  EXPECT_EQ(describe_paths({path("8.8.8.8", nanoseconds(42'000'000))}, true),
            "direct \u00b7 internet (42 ms)");
  // The first path is the chosen one.
  EXPECT_EQ(
      describe_paths({path("10.0.0.1", nanoseconds(0)), path("8.8.8.8", nanoseconds(5'000'000))}),
      "direct \u00b7 LAN (0 ms)");
}

// Each way a connection starts, and what its text may claim: a relayed path blames the NATs only
// once its punch round found no direct path; while the round goes on (a public peer, a NAT on one
// side only) it says what is known.
TEST(ConnectionPath, EveryStartModeSaysOnlyWhatIsKnown) {
  auto at = [](const char* ip, bool relayed, bool punching) {
    p2p::PathInfo p = path(ip, nanoseconds(17'000'000), relayed);
    p.punching = punching;
    return p;
  };
  struct Case {
    const char* mode;
    p2p::PathInfo path;
    bool public_unconfirmed;
    const char* text;
  } cases[] = {
      {"relayed, punching", at("127.0.0.1", true, true), false,
       "relayed (17 ms) \u2014 looking for a direct path"},
      {"relayed, the round found nothing", at("127.0.0.1", true, false), false,
       "relayed (17 ms) \u2014 both sides behind strict NATs"},
      {"relayed, a relay that confirms nothing", at("127.0.0.1", true, true), true,
       "relayed (17 ms) \u2014 this relay cannot confirm your public address"},
      {"direct from the dial", at("203.0.113.7", false, false), false,
       "direct \u00b7 internet (17 ms)"},
      {"punched", at("198.51.100.2", false, false), false, "direct \u00b7 internet (17 ms)"},
      {"LAN", at("192.168.1.20", false, false), false, "direct \u00b7 LAN (17 ms)"},
      {"IPv6 only, LAN", at("fd00::20", false, false), false, "direct \u00b7 LAN (17 ms)"},
      {"IPv6 only, internet", at("2001:db8::20", false, false), false,
       "direct \u00b7 internet (17 ms)"},
      {"IPv6 only, relayed, punching", at("::1", true, true), false,
       "relayed (17 ms) \u2014 looking for a direct path"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_paths({c.path}, c.public_unconfirmed), c.text) << c.mode;
}

}  // namespace
}  // namespace bc::core::transfer
