// Two homes, each behind a NAT router of its own, and a relay on the public side between them,
// built by this test from network namespaces:
//
//   [home1] 10.1.0.2 - 10.1.0.1 [router1] 198.51.100.2 - 198.51.100.1 [public] 203.0.113.1
//                                                           relay             |
//   [home2] 10.2.0.2 - 10.2.0.1 [router2] 203.0.113.2 ------------------------+
//
// Each router masquerades its home behind its public address and lets nothing in that its home
// did not ask for (forwarded or to itself), as home routers do. With masquerade's default the
// router keeps a socket's port towards every destination, so the address the relay sees for a
// device is the one a peer can punch towards: both sides learn it from the relay's UDP answer,
// punch, and the connection moves off the relay. With "masquerade random" every destination
// gets a port of its own and the relay must carry the connection.
//
// Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN), unshare, nsenter, ip and nft; skipped with a
// message saying what is missing otherwise (p2p/testing/netns.hpp builds the namespaces). No
// packet leaves these namespaces.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "p2p/testing/netns.hpp"
#include "tests/skip.hpp"

namespace bc::relay {
namespace {

using namespace std::chrono_literals;
using p2p::testing::Child;
using p2p::testing::netns::Namespace;

enum class Mapping { keeps_port, per_destination };
// What a router does with a packet to its own address that its home did not ask for: drops it
// (as home routers do), or takes it in and answers it (a Linux box whose rules filter only what
// it forwards), which leaves a record in its connection tracking.
enum class Unasked { dropped, taken };

class TwoHomes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lab_.usable({"nft"}); !why.empty())
      BC_SKIP_UNLESS_CI() << why << ": the two-homes test does not run";
    dir_ = std::filesystem::temp_directory_path() / ("bc-homes-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Builds the network; false (and the test skipped) where a tool refuses.
  bool build(Mapping mapping, Unasked unasked = Unasked::dropped) {
    home1_ = &lab_.add("home1");
    router1_ = &lab_.add("router1");
    public_ = &lab_.add("public");
    router2_ = &lab_.add("router2");
    home2_ = &lab_.add("home2");
    // Built by us, with a tool that refused: most likely a kernel without nf_tables.
    why_skipped_ = wire(mapping, unasked);
    return why_skipped_.empty();
  }

  // A router's rules: masquerade out of `wan`, forward only what `lan` asked for, take nothing
  // unasked on `wan` for itself.
  std::string router_rules(const std::string& name, const std::string& lan, const std::string& wan,
                           Mapping mapping, Unasked unasked) {
    const std::string input = unasked == Unasked::taken
                                  ? ""
                                  : "  chain input {\n"
                                    "    type filter hook input priority 0; policy accept;\n"
                                    "    iifname \"" +
                                        wan +
                                        "\" ct state established,related accept\n"
                                        "    iifname \"" +
                                        wan +
                                        "\" drop\n"
                                        "  }\n";
    auto path = dir_ / (name + ".nft");
    std::ofstream(path) << "table ip brindlecove_home {\n"
                           "  chain postrouting {\n"
                           "    type nat hook postrouting priority 100;\n"
                           "    oifname \""
                        << wan << "\" masquerade"
                        << (mapping == Mapping::per_destination ? " random" : "")
                        << "\n"
                           "  }\n"
                           "  chain forward {\n"
                           "    type filter hook forward priority 0; policy drop;\n"
                           "    ct state established,related accept\n"
                           "    iifname \""
                        << lan << "\" oifname \"" << wan
                        << "\" accept\n"
                           "  }\n"
                        << input << "}\n";
    return path.string();
  }

  std::string wire(Mapping mapping, Unasked unasked) {
    std::string h1 = lab_.ifname("bch1"), r1l = lab_.ifname("bcl1"), r1w = lab_.ifname("bcw1"),
                p1 = lab_.ifname("bcp1");
    std::string h2 = lab_.ifname("bch2"), r2l = lab_.ifname("bcl2"), r2w = lab_.ifname("bcw2"),
                p2 = lab_.ifname("bcp2");
    if (auto why = lab_.veth(*home1_, h1, *router1_, r1l); !why.empty()) return why;
    if (auto why = lab_.veth(*router1_, r1w, *public_, p1); !why.empty()) return why;
    if (auto why = lab_.veth(*home2_, h2, *router2_, r2l); !why.empty()) return why;
    if (auto why = lab_.veth(*router2_, r2w, *public_, p2); !why.empty()) return why;
    auto rules1 = router_rules("router1", r1l, r1w, mapping, unasked);
    auto rules2 = router_rules("router2", r2l, r2w, mapping, unasked);
    const std::string forward = "echo 1 > /proc/sys/net/ipv4/ip_forward";
    return lab_.steps({
        {home1_, {"ip", "addr", "add", "10.1.0.2/24", "dev", h1}},
        {home1_, {"ip", "link", "set", h1, "up"}},
        {home1_, {"ip", "route", "add", "default", "via", "10.1.0.1"}},
        {router1_, {"ip", "addr", "add", "10.1.0.1/24", "dev", r1l}},
        {router1_, {"ip", "link", "set", r1l, "up"}},
        {router1_, {"ip", "addr", "add", "198.51.100.2/24", "dev", r1w}},
        {router1_, {"ip", "link", "set", r1w, "up"}},
        {router1_, {"ip", "route", "add", "default", "via", "198.51.100.1"}},
        {router1_, {"/bin/sh", "-c", forward}},
        {router1_, {"nft", "-f", rules1}},
        {public_, {"ip", "addr", "add", "198.51.100.1/24", "dev", p1}},
        {public_, {"ip", "link", "set", p1, "up"}},
        {public_, {"ip", "addr", "add", "203.0.113.1/24", "dev", p2}},
        {public_, {"ip", "link", "set", p2, "up"}},
        {public_, {"/bin/sh", "-c", forward}},
        {router2_, {"ip", "addr", "add", "10.2.0.1/24", "dev", r2l}},
        {router2_, {"ip", "link", "set", r2l, "up"}},
        {router2_, {"ip", "addr", "add", "203.0.113.2/24", "dev", r2w}},
        {router2_, {"ip", "link", "set", r2w, "up"}},
        {router2_, {"ip", "route", "add", "default", "via", "203.0.113.1"}},
        {router2_, {"/bin/sh", "-c", forward}},
        {router2_, {"nft", "-f", rules2}},
        {home2_, {"ip", "addr", "add", "10.2.0.2/24", "dev", h2}},
        {home2_, {"ip", "link", "set", h2, "up"}},
        {home2_, {"ip", "route", "add", "default", "via", "10.2.0.1"}},
    });
  }

  std::string start_relay() {
    relay_ = lab_.start_in(*public_,
                           {BC_RELAY_BINARY, "--listen", "198.51.100.1:0", "--max-rate", "0"});
    auto url = relay_->line();
    return url && url->starts_with("relay://") ? *url : std::string();
  }

  // A test peer in `ns` (with `extra` arguments); its printed address (empty when it did not
  // start).
  std::string start_peer(std::unique_ptr<Child>& peer, const Namespace& ns,
                         const std::string& relay, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:0"};
    if (!relay.empty()) args.insert(args.end(), {"--relay", relay});
    args.insert(args.end(), extra.begin(), extra.end());
    peer = lab_.start_in(ns, args);
    auto line = peer->line();
    return line && line->starts_with("ADDRESS ") ? line->substr(8) : std::string();
  }

  // Sends `command` until `want` starts the answer, for up to `limit`; the last answer otherwise.
  std::string poll(Child& c, const std::string& command, const std::string& want, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      c.send(command);
      auto line = c.line(5s);
      if (!line) return "no answer";
      last = *line;
      if (line->starts_with(want)) return last;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }

  p2p::testing::netns::Lab lab_;
  Namespace *home1_ = nullptr, *router1_ = nullptr, *public_ = nullptr, *router2_ = nullptr,
            *home2_ = nullptr;
  std::unique_ptr<Child> relay_;
  std::filesystem::path dir_;
  std::string why_skipped_;
};

#define BUILD_OR_SKIP(...)                                                                     \
  do {                                                                                         \
    if (!build(__VA_ARGS__)) BC_SKIP_UNLESS_CI() << "the homes could not be built: " << why_skipped_; \
  } while (0)

TEST_F(TwoHomes, PortKeepingNatsPunchThroughAndTheBytesMoveDirectly) {
  BUILD_OR_SKIP(Mapping::keeps_port);
  auto url = start_relay();
  ASSERT_FALSE(url.empty()) << "the relay did not start";
  std::unique_ptr<Child> a, b;
  auto a_address = start_peer(a, *home1_, url);
  ASSERT_NE(a_address.find("relay="), std::string::npos) << "peer A is not online: " << a_address;
  ASSERT_FALSE(start_peer(b, *home2_, url).empty()) << "peer B did not start";

  b->send("dial test/hold " + a_address);
  auto connected = b->line(20s);
  ASSERT_TRUE(connected) << "no answer to the dial";
  ASSERT_TRUE(connected->starts_with("CONNECTED ")) << *connected;

  // Each side reaches the other at its router's public address.
  auto b_path = poll(*b, "paths", "PATH direct 198.51.100.2:", 10s);
  EXPECT_TRUE(b_path.starts_with("PATH direct 198.51.100.2:")) << "the dialler stayed on: " << b_path;
  auto a_path = poll(*a, "inpaths", "PATH direct 203.0.113.2:", 5s);
  EXPECT_TRUE(a_path.starts_with("PATH direct 203.0.113.2:")) << "the accepting side stayed on: " << a_path;
  b->send("echo between two homes");
  auto echoed = b->line(10s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "ECHO between two homes");
  EXPECT_TRUE(poll(*b, "paths", "PATH direct 198.51.100.2:", 2s).starts_with("PATH direct 198.51.100.2:"));
}

// Routers that take unasked packets to their own address in: the first punch to reach one
// before its own side punched would hold the router's port, and its side's punch would leave
// from another. Every try (new peers, new ports) still goes direct on both sides.
TEST_F(TwoHomes, RoutersThatTakeUnaskedPacketsInStillLetEveryTryGoDirect) {
  BUILD_OR_SKIP(Mapping::keeps_port, Unasked::taken);
  auto url = start_relay();
  ASSERT_FALSE(url.empty()) << "the relay did not start";
  constexpr int kTries = 4;
  int direct = 0;
  for (int n = 1; n <= kTries; ++n) {
    std::unique_ptr<Child> a, b;
    auto a_address = start_peer(a, *home1_, url);
    ASSERT_NE(a_address.find("relay="), std::string::npos) << "peer A is not online: " << a_address;
    ASSERT_FALSE(start_peer(b, *home2_, url).empty()) << "peer B did not start";
    b->send("dial test/hold " + a_address);
    auto connected = b->line(20s);
    ASSERT_TRUE(connected) << "no answer to the dial";
    ASSERT_TRUE(connected->starts_with("CONNECTED ")) << *connected;
    auto b_path = poll(*b, "paths", "PATH direct 198.51.100.2:", 10s);
    auto a_path = poll(*a, "inpaths", "PATH direct 203.0.113.2:", 5s);
    const bool both = b_path.starts_with("PATH direct 198.51.100.2:") &&
                      a_path.starts_with("PATH direct 203.0.113.2:");
    EXPECT_TRUE(both) << "try " << n << ": the dialler is on " << b_path << ", the other side on "
                      << a_path;
    if (both) ++direct;
  }
  EXPECT_EQ(direct, kTries);
}

TEST_F(TwoHomes, NatsMappingPerDestinationKeepTheRelay) {
  BUILD_OR_SKIP(Mapping::per_destination);
  auto url = start_relay();
  ASSERT_FALSE(url.empty()) << "the relay did not start";
  std::unique_ptr<Child> a, b;
  auto a_address = start_peer(a, *home1_, url);
  ASSERT_NE(a_address.find("relay="), std::string::npos) << "peer A is not online: " << a_address;
  ASSERT_FALSE(start_peer(b, *home2_, url).empty()) << "peer B did not start";

  b->send("dial test/hold " + a_address);
  auto connected = b->line(20s);
  ASSERT_TRUE(connected) << "no answer to the dial";
  EXPECT_TRUE(connected->starts_with("CONNECTED relayed ")) << *connected;
  b->send("echo through the relay");
  auto echoed = b->line(10s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "ECHO through the relay");
  b->send("paths");
  auto path = b->line(5s);
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with("PATH relayed ")) << *path;
}

// A receiver with no relay of its own dials the sender's address, which names the sender's
// relay: the relay is dialled too, and it is the only way in.
TEST_F(TwoHomes, AReceiverWithNoRelayDialsThroughTheOneTheAddressNames) {
  BUILD_OR_SKIP(Mapping::per_destination);
  auto url = start_relay();
  ASSERT_FALSE(url.empty()) << "the relay did not start";
  std::unique_ptr<Child> a, b;
  auto a_address = start_peer(a, *home1_, url);
  ASSERT_NE(a_address.find("relay="), std::string::npos) << "peer A is not online: " << a_address;
  auto b_address = start_peer(b, *home2_, "");
  ASSERT_FALSE(b_address.empty()) << "peer B did not start";
  ASSERT_EQ(b_address.find("relay="), std::string::npos) << b_address;

  b->send("dial test/hold " + a_address);
  auto connected = b->line(20s);
  ASSERT_TRUE(connected) << "no answer to the dial";
  EXPECT_TRUE(connected->starts_with("CONNECTED relayed ")) << *connected;
  b->send("echo by the sender's relay");
  auto echoed = b->line(10s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "ECHO by the sender's relay");
}

// What changes under a direct connection between the homes: home 1's address (the side that
// accepted), home 2's (the side that dialled), or neither, an address being added on each home's
// loopback instead.
struct NetworkChange {
  const char* name;
  int moving_home;  // 1, 2, or 0 for none
};

void PrintTo(const NetworkChange& change, std::ostream* os) { *os << change.name; }

std::string change_name(const ::testing::TestParamInfo<NetworkChange>& info) {
  return info.param.name;
}

class NetworkChanges : public TwoHomes, public ::testing::WithParamInterface<NetworkChange> {
 protected:
  // "PATH <kind> <remote>" of a "paths" answer, without the packet size (which grows as path-MTU
  // discovery goes on).
  static std::string route(const std::string& path) { return path.substr(0, path.rfind(' ')); }
  // Home `n` moves to another address, as in another Wi-Fi: what was sent to or from the old one
  // goes nowhere, the relay's connection from it too.
  std::string move(int n) {
    const std::string dev = lab_.ifname("bch" + std::to_string(n));
    const std::string net = "10." + std::to_string(n) + ".0.";
    const Namespace* home = n == 1 ? home1_ : home2_;
    return lab_.steps({{home, {"ip", "addr", "del", net + "2/24", "dev", dev}},
                       {home, {"ip", "addr", "add", net + "3/24", "dev", dev}},
                       {home, {"ip", "route", "replace", "default", "via", net + "1"}}});
  }
};

// A device that moves punches again as soon as the kernel says its address changed. The
// dead-path rule, which would also find the path dead, is held off for a minute on both sides,
// so only the network watch can explain a quick move to a new direct path. A change that
// touches no path leaves the direct path as it is.
TEST_P(NetworkChanges, ADirectConnectionPunchesAgainWhenItsDeviceMoves) {
  BUILD_OR_SKIP(Mapping::keeps_port);
  auto url = start_relay();
  ASSERT_FALSE(url.empty()) << "the relay did not start";
  const std::vector<std::string> slow_dead_path{"--dead-after-ms", "60000"};
  std::unique_ptr<Child> a, b;
  auto a_address = start_peer(a, *home1_, url, slow_dead_path);
  ASSERT_NE(a_address.find("relay="), std::string::npos) << "peer A is not online: " << a_address;
  ASSERT_FALSE(start_peer(b, *home2_, url, slow_dead_path).empty()) << "peer B did not start";
  b->send("dial test/hold " + a_address);
  auto connected = b->line(20s);
  ASSERT_TRUE(connected) << "no answer to the dial";
  ASSERT_TRUE(connected->starts_with("CONNECTED ")) << *connected;
  const auto b_path = poll(*b, "paths", "PATH direct 198.51.100.2:", 10s);
  ASSERT_TRUE(b_path.starts_with("PATH direct 198.51.100.2:"))
      << "the dialler stayed on " << b_path;
  const auto a_path = poll(*a, "inpaths", "PATH direct 203.0.113.2:", 5s);
  ASSERT_TRUE(a_path.starts_with("PATH direct 203.0.113.2:")) << "A stayed on " << a_path;

  const int moving = GetParam().moving_home;
  if (moving == 0) {
    ASSERT_EQ(lab_.steps({{home1_, {"ip", "addr", "add", "192.0.2.1/32", "dev", "lo"}},
                          {home2_, {"ip", "addr", "add", "192.0.2.2/32", "dev", "lo"}}}),
              "");
    // Past the watch's settling (200 ms) and what a new round would take: the path never left.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_EQ(route(poll(*b, "paths", "PATH", 1s)), route(b_path));
      std::this_thread::sleep_for(100ms);
    }
  } else {
    ASSERT_EQ(move(moving), "");
    // The side that stayed sees the mover directly at its router's new mapping (another port:
    // the old one still holds the mover's old address). Nothing else here would get it there
    // within a minute; the connection's idle timeout (30 s) would end it first.
    auto& stayed = moving == 1 ? *b : *a;
    const std::string command = moving == 1 ? "paths" : "inpaths";
    const std::string want = moving == 1 ? "PATH direct 198.51.100.2:" : "PATH direct 203.0.113.2:";
    const auto before = route(moving == 1 ? b_path : a_path);
    std::string now;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      now = route(poll(stayed, command, "PATH", 1s));
      if (now.starts_with(want) && now != before) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(now.starts_with(want) && now != before)
        << "10 s after the move the connection is on " << now << " (before the move: " << before
        << ")";
  }
  b->send("echo after the change");
  auto echoed = b->line(10s);
  ASSERT_TRUE(echoed) << "no echo after the change";
  EXPECT_EQ(*echoed, "ECHO after the change");
  if (moving == 0) {
    EXPECT_EQ(route(poll(*b, "paths", "PATH", 1s)), route(b_path));
  }
}

INSTANTIATE_TEST_SUITE_P(Moves, NetworkChanges,
                         ::testing::Values(NetworkChange{"TheAcceptingSideMoves", 1},
                                           NetworkChange{"TheDiallingSideMoves", 2},
                                           NetworkChange{"AnUnrelatedAddressIsAdded", 0}),
                         change_name);

}  // namespace
}  // namespace bc::relay
