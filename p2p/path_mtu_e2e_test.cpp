// Paths narrower than Ethernet, built by this test from network namespaces: a flat link of MTU
// 1280 (a VPN or tunnel), a routed IPv6 path with one 1492 link (PPPoE), and a NAT with a 1460
// WAN link (DS-Lite); a flat 1500 LAN beside them. Two test peers in their own processes
// connect directly and move a few MB; the packet size the path settled on is checked against
// what the path carries. A connection that starts wider than its path carries nothing.
//
// Needs root, unshare, nsenter, ip (and nft for the NAT); skipped, saying why, where it cannot
// build the namespaces. No packet leaves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "p2p/testing/netns.hpp"
#include "tests/skip.hpp"

namespace bc::p2p {
namespace {

using namespace std::chrono_literals;
using testing::Child;
namespace netns = testing::netns;

constexpr const char* kBytes = "3000000";

struct Case {
  const char* name;
  // Builds the network in lab (namespaces "dialler" and "server"); "" or why it could not.
  std::function<std::string(netns::Lab&)> build;
  std::string server_bind;  // the address the serving peer binds and is dialled at
  std::size_t widest;       // the largest UDP payload the path carries
};

// Two hosts on one link of the given MTU.
std::string flat(netns::Lab& lab, const std::string& mtu, bool v6) {
  auto& d = lab.add("dialler");
  auto& s = lab.add("server");
  auto a = lab.ifname("bcma"), b = lab.ifname("bcmb");
  if (auto why = lab.veth(d, a, s, b); !why.empty()) return why;
  if (v6)
    return lab.steps({{&d, {"ip", "addr", "add", "fd00:77::1/64", "dev", a, "nodad"}},
                      {&d, {"ip", "link", "set", a, "mtu", mtu, "up"}},
                      {&s, {"ip", "addr", "add", "fd00:77::2/64", "dev", b, "nodad"}},
                      {&s, {"ip", "link", "set", b, "mtu", mtu, "up"}}});
  return lab.steps({{&d, {"ip", "addr", "add", "192.168.77.1/24", "dev", a}},
                    {&d, {"ip", "link", "set", a, "mtu", mtu, "up"}},
                    {&s, {"ip", "addr", "add", "192.168.77.2/24", "dev", b}},
                    {&s, {"ip", "link", "set", b, "mtu", mtu, "up"}}});
}

// dialler --1500-- router --1492-- server, IPv6 only, no NAT: the dialler learns the narrow
// link from the router's ICMPv6 Packet Too Big.
std::string routed_v6(netns::Lab& lab) {
  auto& d = lab.add("dialler");
  auto& r = lab.add("router");
  auto& s = lab.add("server");
  auto da = lab.ifname("bcmd"), ra = lab.ifname("bcmr"), rb = lab.ifname("bcmq"), sb = lab.ifname("bcms");
  if (auto why = lab.veth(d, da, r, ra); !why.empty()) return why;
  if (auto why = lab.veth(r, rb, s, sb); !why.empty()) return why;
  return lab.steps({{&d, {"ip", "addr", "add", "fd00:1::2/64", "dev", da, "nodad"}},
                    {&d, {"ip", "link", "set", da, "up"}},
                    {&d, {"ip", "route", "add", "default", "via", "fd00:1::1"}},
                    {&r, {"ip", "addr", "add", "fd00:1::1/64", "dev", ra, "nodad"}},
                    {&r, {"ip", "link", "set", ra, "up"}},
                    {&r, {"ip", "addr", "add", "fd00:2::1/64", "dev", rb, "nodad"}},
                    {&r, {"ip", "link", "set", rb, "mtu", "1492", "up"}},
                    {&r, {"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/all/forwarding"}},
                    {&s, {"ip", "addr", "add", "fd00:2::2/64", "dev", sb, "nodad"}},
                    {&s, {"ip", "link", "set", sb, "mtu", "1492", "up"}},
                    {&s, {"ip", "route", "add", "default", "via", "fd00:2::1"}}});
}

// dialler (10.1.0.2) behind a masquerading router whose WAN link (to the server) is 1460.
std::string nat_wan(netns::Lab& lab) {
  auto& d = lab.add("dialler");
  auto& r = lab.add("router");
  auto& s = lab.add("server");
  auto da = lab.ifname("bcnd"), ra = lab.ifname("bcnr"), rb = lab.ifname("bcnq"), sb = lab.ifname("bcns");
  if (auto why = lab.veth(d, da, r, ra); !why.empty()) return why;
  if (auto why = lab.veth(r, rb, s, sb); !why.empty()) return why;
  auto rules = std::filesystem::temp_directory_path() / ("bc-mtu-nat-" + std::to_string(getpid()) + ".nft");
  std::ofstream(rules) << "table ip brindlecove_mtu_nat {\n"
                          "  chain postrouting {\n"
                          "    type nat hook postrouting priority 100;\n"
                          "    oifname \"" << rb << "\" masquerade\n"
                          "  }\n"
                          "}\n";
  auto why = lab.steps({{&d, {"ip", "addr", "add", "10.1.0.2/24", "dev", da}},
                        {&d, {"ip", "link", "set", da, "up"}},
                        {&d, {"ip", "route", "add", "default", "via", "10.1.0.1"}},
                        {&r, {"ip", "addr", "add", "10.1.0.1/24", "dev", ra}},
                        {&r, {"ip", "link", "set", ra, "up"}},
                        {&r, {"ip", "addr", "add", "203.0.113.1/24", "dev", rb}},
                        {&r, {"ip", "link", "set", rb, "mtu", "1460", "up"}},
                        {&r, {"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}},
                        {&r, {"nft", "-f", rules.string()}},
                        {&s, {"ip", "addr", "add", "203.0.113.2/24", "dev", sb}},
                        {&s, {"ip", "link", "set", sb, "mtu", "1460", "up"}}});
  std::filesystem::remove(rules);
  return why;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NarrowPath : public ::testing::TestWithParam<Case> {};

TEST_P(NarrowPath, CarriesBytesInPacketsThatFitIt) {
  const Case& c = GetParam();
  netns::Lab lab;
  if (auto why = lab.usable({"nft"}); !why.empty()) BC_SKIP_UNLESS_CI() << why << ": the path test does not run";
  if (auto why = c.build(lab); !why.empty()) BC_SKIP_UNLESS_CI() << "the network could not be built: " << why;

  auto server = lab.start_in(lab["server"], {BC_P2P_TEST_PEER, "serve", "--bind", c.server_bind});
  auto address = server->line();
  ASSERT_TRUE(address && address->starts_with("ADDRESS ")) << "the serving peer did not start";
  auto dialler = lab.start_in(lab["dialler"], {BC_P2P_TEST_PEER, "serve", "--bind",
                                               c.server_bind.starts_with("[") ? "[::]:0" : "0.0.0.0:0"});
  ASSERT_TRUE(dialler->line()) << "the dialling peer did not start";

  dialler->send("dial test/hold " + address->substr(8));
  auto connected = dialler->line(20s);
  ASSERT_TRUE(connected) << "no answer to the dial";
  ASSERT_TRUE(connected->starts_with("CONNECTED direct ")) << *connected;

  // A path wider than the first packets carried nothing at all here: the bytes never came.
  dialler->send(std::string("send ") + kBytes);
  auto sent = dialler->line(20s);
  ASSERT_TRUE(sent) << "no answer in 20 s to a transfer of " << kBytes << " bytes";
  ASSERT_TRUE(sent->starts_with(std::string("SENT ") + kBytes + " ")) << *sent;

  dialler->send("paths");
  auto path = dialler->line(5s);
  ASSERT_TRUE(path && path->starts_with("PATH direct ")) << path.value_or("-");
  const std::size_t size = std::stoul(path->substr(path->rfind(' ') + 1));
  EXPECT_LE(size, c.widest) << *path;
  // Discovery found the path's size, or at least kept QUIC's floor.
  EXPECT_GE(size, 1200u) << *path;
  std::printf("%s: %s, %s\n", c.name, sent->c_str(), path->c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NarrowPath,
    ::testing::Values(
        Case{"veth1280", [](netns::Lab& l) { return flat(l, "1280", false); }, "192.168.77.2:4700", 1252},
        Case{"veth1280v6", [](netns::Lab& l) { return flat(l, "1280", true); }, "[fd00:77::2]:4700", 1232},
        Case{"routedv6_1492", routed_v6, "[fd00:2::2]:4700", 1444},
        Case{"nat_wan1460", nat_wan, "203.0.113.2:4700", 1432}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// dialler --1500-- router --1500-- server, IPv4, routed, with the router's ICMP filtered (it
// sends no "fragmentation needed"), and its link to the server held to 100 Mbit/s so that a
// transfer lasts long enough to narrow under it.
std::string filtered_router(netns::Lab& lab, const std::string& narrow_link) {
  auto& d = lab.add("dialler");
  auto& r = lab.add("router");
  auto& s = lab.add("server");
  auto da = lab.ifname("bcbd"), ra = lab.ifname("bcbr");
  if (auto why = lab.veth(d, da, r, ra); !why.empty()) return why;
  if (auto why = lab.veth(r, narrow_link, s, lab.ifname("bcbs")); !why.empty()) return why;
  auto rules =
      std::filesystem::temp_directory_path() / ("bc-mtu-hole-" + std::to_string(getpid()) + ".nft");
  std::ofstream(rules) << "table ip brindlecove_mtu_hole {\n"
                          "  chain output {\n"
                          "    type filter hook output priority 0;\n"
                          "    icmp type destination-unreachable drop\n"
                          "  }\n"
                          "}\n";
  auto why = lab.steps({{&d, {"ip", "addr", "add", "192.168.10.2/24", "dev", da}},
                        {&d, {"ip", "link", "set", da, "up"}},
                        {&d, {"ip", "route", "add", "default", "via", "192.168.10.1"}},
                        {&r, {"ip", "addr", "add", "192.168.10.1/24", "dev", ra}},
                        {&r, {"ip", "link", "set", ra, "up"}},
                        {&r, {"ip", "addr", "add", "192.168.20.1/24", "dev", narrow_link}},
                        {&r, {"ip", "link", "set", narrow_link, "up"}},
                        {&r, {"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}},
                        {&r, {"nft", "-f", rules.string()}},
                        {&r,
                         {"tc", "qdisc", "add", "dev", narrow_link, "root", "tbf", "rate",
                          "100mbit", "burst", "32kb", "latency", "50ms"}},
                        {&s, {"ip", "addr", "add", "192.168.20.2/24", "dev", lab.ifname("bcbs")}},
                        {&s, {"ip", "link", "set", lab.ifname("bcbs"), "up"}},
                        {&s, {"ip", "route", "add", "default", "via", "192.168.20.1"}}});
  std::filesystem::remove(rules);
  return why;
}

// A path that narrows under a transfer where no ICMP says so (a tunnel set up on the way, a
// router that filters ICMP): every packet as wide as discovery found is lost, while the
// receiver's small acknowledgements and pings still pass, so nothing times out either. The
// sender must notice the loss of its wide packets alone and fall back to QUIC's floor.
TEST(SilentNarrowing, ATransferGoesOnInSmallerPacketsWhenWidePacketsVanish) {
  netns::Lab lab;
  if (auto why = lab.usable({"nft", "tc"}); !why.empty())
    BC_SKIP_UNLESS_CI() << why << ": the path test does not run";
  const auto narrow_link = lab.ifname("bcbq");
  if (auto why = filtered_router(lab, narrow_link); !why.empty())
    BC_SKIP_UNLESS_CI() << "the network could not be built: " << why;
  auto server =
      lab.start_in(lab["server"], {BC_P2P_TEST_PEER, "serve", "--bind", "192.168.20.2:4700"});
  auto address = server->line();
  ASSERT_TRUE(address && address->starts_with("ADDRESS ")) << "the serving peer did not start";
  auto dialler = lab.start_in(lab["dialler"], {BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:0"});
  ASSERT_TRUE(dialler->line()) << "the dialling peer did not start";
  dialler->send("dial test/hold " + address->substr(8));
  auto connected = dialler->line(20s);
  ASSERT_TRUE(connected && connected->starts_with("CONNECTED direct ")) << connected.value_or("-");
  // Discovery first finds the path's full width.
  dialler->send("send 2000000");
  auto sent = dialler->line(20s);
  ASSERT_TRUE(sent && sent->starts_with("SENT ")) << sent.value_or("-");
  dialler->send("paths");
  auto path = dialler->line(5s);
  ASSERT_TRUE(path && path->starts_with("PATH direct ")) << path.value_or("-");
  ASSERT_GE(std::stoul(path->substr(path->rfind(' ') + 1)), 1400u)
      << "discovery did not widen: " << *path;

  // 20 MB at 100 Mbit/s takes over a second and a half: the link narrows a fifth of the way.
  dialler->send("send 20000000");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(lab.in(lab["router"], {"ip", "link", "set", narrow_link, "mtu", "1280"}), "");
  sent = dialler->line(20s);
  ASSERT_TRUE(sent) << "no answer in 20 s: the transfer stalled on the narrowed path";
  ASSERT_TRUE(sent->starts_with("SENT 20000000 ")) << *sent;
  dialler->send("paths");
  path = dialler->line(5s);
  ASSERT_TRUE(path && path->starts_with("PATH direct ")) << path.value_or("-");
  EXPECT_LE(std::stoul(path->substr(path->rfind(' ') + 1)), 1252u) << *path;
  std::printf("narrowed silently: %s, %s\n", sent->c_str(), path->c_str());
}

// On an Ethernet LAN discovery climbs from the small start to (nearly) Ethernet's size.
TEST(LanPath, DiscoveryReachesEthernetSize) {
  netns::Lab lab;
  if (auto why = lab.usable({}); !why.empty()) BC_SKIP_UNLESS_CI() << why << ": the path test does not run";
  if (auto why = flat(lab, "1500", false); !why.empty()) BC_SKIP_UNLESS_CI() << "the network could not be built: " << why;
  auto server = lab.start_in(lab["server"], {BC_P2P_TEST_PEER, "serve", "--bind", "192.168.77.2:4700"});
  auto address = server->line();
  ASSERT_TRUE(address && address->starts_with("ADDRESS "));
  auto dialler = lab.start_in(lab["dialler"], {BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:0"});
  ASSERT_TRUE(dialler->line());
  dialler->send("dial test/hold " + address->substr(8));
  auto connected = dialler->line(20s);
  ASSERT_TRUE(connected && connected->starts_with("CONNECTED direct ")) << connected.value_or("-");
  dialler->send("send 1000000");
  auto sent = dialler->line(20s);
  ASSERT_TRUE(sent && sent->starts_with("SENT ")) << sent.value_or("-");
  dialler->send("paths");
  auto path = dialler->line(5s);
  ASSERT_TRUE(path);
  // ngtcp2 0.12's widest probe is PPPoE's 1444 bytes (1492 less IPv6's headers), 8 short of
  // Ethernet's 1452.
  EXPECT_GE(std::stoul(path->substr(path->rfind(' ') + 1)), 1444u) << *path;
}

}  // namespace
}  // namespace bc::p2p
