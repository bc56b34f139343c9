// An endpoint bound to a wildcard address on a machine with more than one address answers every
// datagram from the address that datagram was sent to, whatever source the kernel's route would
// pick. A dialler behind a NAT that dialled one of the peer's addresses only lets in answers
// from that address; answers from another are dropped and the dial never completes.
//
// Needs root, unshare, nsenter, ip and nft; skipped, saying why, where it cannot build the
// namespaces. No packet leaves them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>

#include "p2p/testing/netns.hpp"
#include "tests/skip.hpp"

namespace bc::p2p {
namespace {

using namespace std::chrono_literals;
namespace netns = testing::netns;

// The source the namespace's routes pick towards `to` ("ip route get"), or "" when none.
std::string route_source(netns::Lab& lab, const netns::Namespace& ns, const std::string& to) {
  auto o = netns::run({lab.tool("nsenter"), ns.net(), lab.tool("ip"), "route", "get", to});
  auto at = o.output.find(" src ");
  if (!o.ok() || at == std::string::npos) return {};
  auto from = at + 5;
  return o.output.substr(from, o.output.find_first_of(" \n", from) - from);
}

// --- one datagram, one answer, on loopback -----------------------------------------------

// A UDP socket made inside `ns` (a socket stays in the namespace it was made in), bound to
// `bind`; -1 when it cannot be made.
int socket_in(const netns::Namespace& ns, const asio::ip::udp::endpoint& bind) {
  int fd = -1;
  std::thread([&] {
    const std::string path = "/proc/" + ns.pid() + "/ns/net";
    int nsfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    const bool entered = ::setns(nsfd, CLONE_NEWNET) == 0;
    ::close(nsfd);
    if (!entered) return;
    fd = ::socket(bind.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, bind.data(), static_cast<socklen_t>(bind.size())) != 0) {
      ::close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

// Datagrams that any endpoint answers without a connection.
std::vector<std::uint8_t> unknown_version_initial() {
  // A long header of a version no one speaks, padded as a client's first datagram is.
  std::vector<std::uint8_t> d(1200, 0);
  d[0] = 0xc0;
  d[1] = 0x1a, d[2] = 0x2a, d[3] = 0x3a, d[4] = 0x4a;
  d[5] = 8;
  for (int i = 0; i < 8; ++i) d[6 + i] = static_cast<std::uint8_t>(0x10 + i);
  d[14] = 8;
  for (int i = 0; i < 8; ++i) d[15 + i] = static_cast<std::uint8_t>(0x20 + i);
  return d;
}

std::vector<std::uint8_t> short_header_for_no_connection() {
  // A short header to a connection id the endpoint never gave out: answered by a stateless
  // reset.
  std::vector<std::uint8_t> d(100, 0x5a);
  d[0] = 0x40;
  return d;
}

struct Asked {
  const char* family;
  const char* client;  // where the asking socket is bound
  std::vector<const char*> dialled;
};

TEST(WildcardEndpoint, AnswersEveryDatagramFromTheAddressItWasSentTo) {
  netns::Lab lab;
  if (auto why = lab.usable({}); !why.empty())
    BC_SKIP_UNLESS_CI() << why << ": the test does not run";
  auto& host = lab.add("host");
  if (auto why = lab.steps({{&host, {"ip", "addr", "add", "::2/128", "dev", "lo", "nodad"}},
                            {&host, {"ip", "addr", "add", "::3/128", "dev", "lo", "nodad"}},
                            {&host, {"ip", "addr", "add", "::9/128", "dev", "lo", "nodad"}}});
      !why.empty())
    BC_SKIP_UNLESS_CI() << "the network could not be built: " << why;
  auto peer = lab.start_in(host, {BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:4700", "--bind",
                                  "[::]:4700"});
  auto address = peer->line();
  ASSERT_TRUE(address && address->starts_with("ADDRESS ")) << "the peer did not start";

  // The route back to 127.0.0.9 leaves from 127.0.0.1, and the one back to ::9 from ::9.
  const std::vector<Asked> table{{"IPv4", "127.0.0.9", {"127.0.0.2", "127.0.0.3", "127.0.0.1"}},
                                 {"IPv6", "::9", {"::2", "::3", "::1"}}};
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> datagrams{
      {"version negotiation", unknown_version_initial()},
      {"stateless reset", short_header_for_no_connection()}};
  for (const auto& row : table) {
    int fd = socket_in(host, {asio::ip::make_address(row.client), 0});
    ASSERT_GE(fd, 0) << row.family;
    for (const char* dialled : row.dialled) {
      for (const auto& [kind, datagram] : datagrams) {
        const asio::ip::udp::endpoint to(asio::ip::make_address(dialled), 4700);
        ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, to.data(),
                           static_cast<socklen_t>(to.size())),
                  static_cast<ssize_t>(datagram.size()));
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no " << kind << " came back from " << dialled;
        std::array<std::uint8_t, 2048> buf;
        asio::ip::udp::endpoint from;
        socklen_t from_len = static_cast<socklen_t>(from.capacity());
        ASSERT_GT(::recvfrom(fd, buf.data(), buf.size(), 0, from.data(), &from_len), 0);
        from.resize(from_len);
        EXPECT_EQ(from, to) << row.family << " " << kind << " sent to " << dialled
                            << " came back from " << from.address().to_string();
      }
    }
    ::close(fd);
  }
}

// --- a connection through a NAT ----------------------------------------------------------

struct Network {
  const char* name;
  bool v6;
  std::vector<const char*> server_addresses;  // all on one interface
  const char* router_wan;
};

void PrintTo(const Network& n, std::ostream* os) { *os << n.name; }

// dialler -- router (masquerades, forwards and takes in only what was asked for) -- server, the
// server holding every one of `n.server_addresses` on its one interface.
std::string build(netns::Lab& lab, const Network& n) {
  auto& d = lab.add("dialler");
  auto& r = lab.add("router");
  auto& s = lab.add("server");
  auto da = lab.ifname("bcad"), rl = lab.ifname("bcal"), rw = lab.ifname("bcaw"),
       sa = lab.ifname("bcas");
  if (auto why = lab.veth(d, da, r, rl); !why.empty()) return why;
  if (auto why = lab.veth(r, rw, s, sa); !why.empty()) return why;
  auto rules =
      std::filesystem::temp_directory_path() / ("bc-answer-" + std::to_string(getpid()) + ".nft");
  std::ofstream(rules) << "table inet brindlecove_answer {\n"
                          "  chain postrouting {\n"
                          "    type nat hook postrouting priority 100;\n"
                          "    oifname \"" << rw << "\" masquerade\n"
                          "  }\n"
                          "  chain forward {\n"
                          "    type filter hook forward priority 0; policy drop;\n"
                          "    ct state established,related accept\n"
                          "    iifname \"" << rl << "\" oifname \"" << rw << "\" accept\n"
                          "  }\n"
                          "  chain input {\n"
                          "    type filter hook input priority 0; policy accept;\n"
                          "    iifname \"" << rw << "\" ct state established,related accept\n"
                          // Neighbour discovery, without which IPv6 reaches no one: ICMPv6 by its
                          // number, which a root without /etc/protocols has no name for.
                          "    meta l4proto 58 accept\n"
                          "    iifname \"" << rw << "\" drop\n"
                          "  }\n"
                          "}\n";
  const std::string lan = n.v6 ? "fd00:a1::" : "10.61.0.";
  const std::string plen = n.v6 ? "/64" : "/24";
  std::vector<netns::Lab::Step> steps{
      {&d, {"ip", "addr", "add", lan + "2" + plen, "dev", da, "nodad"}},
      {&d, {"ip", "link", "set", da, "up"}},
      {&d, {"ip", "route", "add", "default", "via", lan + "1"}},
      {&r, {"ip", "addr", "add", lan + "1" + plen, "dev", rl, "nodad"}},
      {&r, {"ip", "link", "set", rl, "up"}},
      {&r, {"ip", "addr", "add", std::string(n.router_wan) + plen, "dev", rw, "nodad"}},
      {&r, {"ip", "link", "set", rw, "up"}},
      {&r, {"/bin/sh", "-c",
            n.v6 ? "echo 1 > /proc/sys/net/ipv6/conf/all/forwarding"
                 : "echo 1 > /proc/sys/net/ipv4/ip_forward"}},
      {&r, {"nft", "-f", rules.string()}},
      {&s, {"ip", "link", "set", sa, "up"}}};
  for (const char* a : n.server_addresses)
    steps.push_back({&s, {"ip", "addr", "add", std::string(a) + plen, "dev", sa, "nodad"}});
  auto why = lab.steps(steps);
  std::filesystem::remove(rules);
  return why;
}

class BehindNat : public ::testing::TestWithParam<Network> {};

TEST_P(BehindNat, ADialToTheAddressTheRouteWouldNotAnswerFromGoesDirect) {
  const Network& n = GetParam();
  netns::Lab lab;
  if (auto why = lab.usable({"nft"}); !why.empty())
    BC_SKIP_UNLESS_CI() << why << ": the test does not run";
  if (auto why = build(lab, n); !why.empty())
    BC_SKIP_UNLESS_CI() << "the network could not be built: " << why;

  // Of the server's addresses, one its route back to the router does not leave from.
  const auto picked = route_source(lab, lab["server"], n.router_wan);
  ASSERT_FALSE(picked.empty()) << "no route from the server to " << n.router_wan;
  std::string other;
  for (const char* a : n.server_addresses)
    if (asio::ip::make_address(a) != asio::ip::make_address(picked)) other = a;
  ASSERT_FALSE(other.empty()) << "every server address is " << picked;

  auto server = lab.start_in(lab["server"], {BC_P2P_TEST_PEER, "serve", "--bind",
                                             n.v6 ? "[::]:4700" : "0.0.0.0:4700"});
  auto address = server->line();
  ASSERT_TRUE(address && address->starts_with("ADDRESS ")) << "the serving peer did not start";
  const auto id = address->substr(8, address->find(' ', 8) - 8);
  auto dialler = lab.start_in(lab["dialler"], {BC_P2P_TEST_PEER, "serve", "--handshake-ms", "4000",
                                               "--bind", n.v6 ? "[::]:0" : "0.0.0.0:0"});
  ASSERT_TRUE(dialler->line()) << "the dialling peer did not start";

  const auto at = n.v6 ? "[" + other + "]:4700" : other + ":4700";
  dialler->send("dial test/hold " + id + " " + at);
  auto connected = dialler->line(20s);
  ASSERT_TRUE(connected) << "no answer to the dial of " << at;
  ASSERT_TRUE(connected->starts_with("CONNECTED direct "))
      << "the dial of " << at << " (the route answers from " << picked << "): " << *connected;
  dialler->send("send 1000000");
  auto sent = dialler->line(20s);
  ASSERT_TRUE(sent && sent->starts_with("SENT 1000000 ")) << sent.value_or("no answer in 20 s");
}

INSTANTIATE_TEST_SUITE_P(
    TwoAddresses, BehindNat,
    ::testing::Values(Network{"v4", false, {"203.0.113.2", "203.0.113.3"}, "203.0.113.1"},
                      Network{"v6", true, {"2001:db8:a2::2", "2001:db8:a2::3"}, "2001:db8:a2::1"}),
    [](const ::testing::TestParamInfo<Network>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace bc::p2p
