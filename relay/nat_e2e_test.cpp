// Two private networks with a NAT between them, built by this test from network namespaces:
//
//   [inside]  10.1.0.2 --- 10.1.0.1 [router] 203.0.113.1 --- 203.0.113.2 [outside]
//   peer A (serves)             masquerades inside -> outside;    relay, peer B (dials)
//                               forwards nothing unsolicited in
//
// B dials A by A's address (its relay and its private addresses, which B cannot reach). The
// connection comes up through the relay, hole punching finds the NAT's mapping for A, and the
// connection moves to a direct path through the NAT on both sides.
//
// Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN), unshare, nsenter, ip and nft; skipped with a
// message saying what is missing otherwise (p2p/testing/netns.hpp builds the namespaces). No
// packet leaves those namespaces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/address.hpp"
#include "p2p/testing/netns.hpp"
#include "tests/skip.hpp"

namespace bc::relay {
namespace {

using namespace std::chrono_literals;
using p2p::testing::Child;

class NatNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lab_.usable({"nft"}); !why.empty()) BC_SKIP_UNLESS_CI() << why << ": the NAT test does not run";
    inside_ = &lab_.add("inside");
    router_ = &lab_.add("router");
    outside_ = &lab_.add("outside");
    dir_ = std::filesystem::temp_directory_path() / ("bc-nat-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    if (auto why = build(); !why.empty()) {
      // Built by us, with a tool that refused: most likely a kernel without nf_tables.
      BC_SKIP_UNLESS_CI() << "the NAT could not be built: " << why;
    }
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string build() {
    std::string a = lab_.ifname("bcna"), ra = lab_.ifname("bcra"), b = lab_.ifname("bcnb"),
                rb = lab_.ifname("bcrb");
    if (auto why = lab_.veth(*inside_, a, *router_, ra); !why.empty()) return why;
    if (auto why = lab_.veth(*outside_, b, *router_, rb); !why.empty()) return why;
    std::ofstream(dir_ / "nat.nft") << "table ip brindlecove_nat {\n"
                                       "  chain postrouting {\n"
                                       "    type nat hook postrouting priority 100;\n"
                                       "    oifname \"" << rb << "\" masquerade\n"
                                       "  }\n"
                                       "  chain forward {\n"
                                       "    type filter hook forward priority 0; policy drop;\n"
                                       "    ct state established,related accept\n"
                                       "    iifname \"" << ra << "\" oifname \"" << rb << "\" accept\n"
                                       "  }\n"
                                       "}\n";
    return lab_.steps({
        {inside_, {"ip", "addr", "add", "10.1.0.2/24", "dev", a}},
        {inside_, {"ip", "link", "set", a, "up"}},
        {inside_, {"ip", "route", "add", "default", "via", "10.1.0.1"}},
        {router_, {"ip", "addr", "add", "10.1.0.1/24", "dev", ra}},
        {router_, {"ip", "link", "set", ra, "up"}},
        {router_, {"ip", "addr", "add", "203.0.113.1/24", "dev", rb}},
        {router_, {"ip", "link", "set", rb, "up"}},
        {router_, {"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}},
        {router_, {"nft", "-f", (dir_ / "nat.nft").string()}},
        {outside_, {"ip", "addr", "add", "203.0.113.2/24", "dev", b}},
        {outside_, {"ip", "link", "set", b, "up"}},
        // B could route to the inside; the router's forwarding rules are what stop it.
        {outside_, {"ip", "route", "add", "10.1.0.0/24", "via", "203.0.113.1"}}});
  }

  std::unique_ptr<Child> start_in(const p2p::testing::netns::Namespace& ns, std::vector<std::string> args) {
    return lab_.start_in(ns, std::move(args));
  }

  // Sends `command` until `want` starts the answer, for up to `limit`.
  std::optional<std::string> poll(Child& c, const std::string& command, const std::string& want,
                                  std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      c.send(command);
      auto line = c.line(5s);
      if (!line) return std::nullopt;
      if (line->starts_with(want)) return line;
      last = *line;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "still \"" << last << "\" after " << command;
    return std::nullopt;
  }

  p2p::testing::netns::Lab lab_;
  p2p::testing::netns::Namespace *inside_ = nullptr, *router_ = nullptr, *outside_ = nullptr;
  std::filesystem::path dir_;
};

TEST_F(NatNetwork, AConnectionStartsOnTheRelayAndMovesToADirectPathThroughTheNat) {
  auto relay = start_in(*outside_, {BC_RELAY_BINARY, "--listen", "203.0.113.2:0", "--max-rate", "0"});
  auto url = relay->line();
  ASSERT_TRUE(url && url->starts_with("relay://")) << "the relay did not start";

  auto a = start_in(*inside_, {BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:0", "--relay", *url});
  auto a_line = a->line();
  ASSERT_TRUE(a_line && a_line->starts_with("ADDRESS ")) << "peer A did not start";
  std::string a_address = a_line->substr(8);
  ASSERT_NE(a_address.find("relay="), std::string::npos) << "peer A is not online: " << a_address;
  ASSERT_NE(a_address.find("10.1.0.2:"), std::string::npos) << a_address;

  auto b = start_in(*outside_, {BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:0", "--relay", *url});
  auto b_line = b->line();
  ASSERT_TRUE(b_line && b_line->starts_with("ADDRESS ")) << "peer B did not start";
  ASSERT_NE(b_line->find("relay="), std::string::npos) << "peer B is not online: " << *b_line;

  // A's private addresses are out of B's reach; only the relay answers.
  b->send("dial test/hold " + a_address);
  auto connected = b->line(30s);
  ASSERT_TRUE(connected) << "no answer to the dial";
  EXPECT_TRUE(connected->starts_with("CONNECTED relayed ")) << *connected;

  // B sees A at the router's outside address (the NAT's mapping), A sees B as it is.
  auto b_path = poll(*b, "paths", "PATH direct 203.0.113.1:");
  EXPECT_TRUE(b_path) << "the dialler stayed on the relay";
  auto a_path = poll(*a, "inpaths", "PATH direct 203.0.113.2:");
  EXPECT_TRUE(a_path) << "the accepting side stayed on the relay";

  b->send("echo through the NAT");
  auto echoed = b->line(20s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "ECHO through the NAT");
  auto still = poll(*b, "paths", "PATH direct 203.0.113.1:", 5s);
  EXPECT_TRUE(still);
  std::printf("dialler: %s\naccepting side: %s\n", b_path.value_or("-").c_str(),
              a_path.value_or("-").c_str());
}

// A device whose addresses change (a second network joined, its address there changed) is found
// at the addresses it has now: a peer that looks it up through the relay a moment later learns
// the new one and no longer the old, without waiting for the record's periodic renewal.
TEST_F(NatNetwork, ALookupNamesTheAddressesADeviceHasNowRightAfterTheyChange) {
  auto relay =
      start_in(*outside_, {BC_RELAY_BINARY, "--listen", "203.0.113.2:0", "--max-rate", "0"});
  auto url = relay->line();
  ASSERT_TRUE(url && url->starts_with("relay://")) << "the relay did not start";
  auto a = start_in(*inside_, {BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:0", "--relay", *url});
  auto a_line = a->line();
  ASSERT_TRUE(a_line && a_line->starts_with("ADDRESS ")) << "peer A did not start";
  auto a_address = p2p::parse_peer_address(a_line->substr(8));
  ASSERT_TRUE(a_address && a_address->relay_url) << "peer A is not online: " << *a_line;
  auto b = start_in(*outside_, {BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:0", "--relay", *url});
  auto b_line = b->line();
  ASSERT_TRUE(b_line && b_line->find("relay=") != std::string::npos) << "peer B is not online";
  const std::string lookup = "resolve " + a_address->id.to_hex();
  ASSERT_TRUE(poll(*b, lookup, "RESOLVED ")) << "the relay holds no record of A";

  // A second network (the far end of its link stays in A's namespace: nothing is reached there).
  const std::string lan = lab_.ifname("bcwl"), far = lab_.ifname("bcwf");
  ASSERT_EQ(lab_.steps({{inside_, {"ip", "link", "add", lan, "type", "veth", "peer", "name", far}},
                        {inside_, {"ip", "link", "set", far, "up"}},
                        {inside_, {"ip", "addr", "add", "192.168.50.2/24", "dev", lan}},
                        {inside_, {"ip", "link", "set", lan, "up"}}}),
            "");
  auto joined = poll(*b, lookup, "RESOLVED ", 3s);
  ASSERT_TRUE(joined);
  // The relay has a record named with the new network's address within 3 s.
  for (auto deadline = std::chrono::steady_clock::now() + 3s;
       joined->find("192.168.50.2:") == std::string::npos &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    joined = poll(*b, lookup, "RESOLVED ", 3s);
    ASSERT_TRUE(joined);
  }
  EXPECT_NE(joined->find("192.168.50.2:"), std::string::npos)
      << "3 s after A joined a network its record still lacks the address there: " << *joined;

  // Its address there changes.
  ASSERT_EQ(lab_.steps({{inside_, {"ip", "addr", "del", "192.168.50.2/24", "dev", lan}},
                        {inside_, {"ip", "addr", "add", "192.168.60.2/24", "dev", lan}}}),
            "");
  auto moved = poll(*b, lookup, "RESOLVED ", 3s);
  ASSERT_TRUE(moved);
  for (auto deadline = std::chrono::steady_clock::now() + 3s;
       (moved->find("192.168.60.2:") == std::string::npos ||
        moved->find("192.168.50.2:") != std::string::npos) &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    moved = poll(*b, lookup, "RESOLVED ", 3s);
    ASSERT_TRUE(moved);
  }
  EXPECT_NE(moved->find("192.168.60.2:"), std::string::npos)
      << "3 s after A's address changed its record lacks the new one: " << *moved;
  EXPECT_EQ(moved->find("192.168.50.2:"), std::string::npos)
      << "3 s after A's address changed its record still names the old one: " << *moved;
  EXPECT_NE(moved->find("10.1.0.2:"), std::string::npos)
      << "the address that stayed is gone: " << *moved;
}

// The control: the NAT lets nothing in that the inside did not ask for, so a dial of A's private
// address alone fails, while the relay gets through.
TEST_F(NatNetwork, TheNatLetsNoUnaskedDialIn) {
  auto relay = start_in(*outside_, {BC_RELAY_BINARY, "--listen", "203.0.113.2:0", "--max-rate", "0"});
  auto url = relay->line();
  ASSERT_TRUE(url && url->starts_with("relay://")) << "the relay did not start";
  auto a = start_in(*inside_, {BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:0", "--relay", *url});
  auto a_line = a->line();
  ASSERT_TRUE(a_line && a_line->starts_with("ADDRESS ")) << "peer A did not start";
  auto a_address = p2p::parse_peer_address(a_line->substr(8));
  ASSERT_TRUE(a_address);
  auto b = start_in(*outside_, {BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:0", "--handshake-ms", "2000"});
  ASSERT_TRUE(b->line());

  auto direct_only = *a_address;
  direct_only.relay_url.reset();
  b->send("dial test/hold " + p2p::format_peer_address(direct_only));
  auto answer = b->line(30s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("FAILED ")) << *answer;
}

}  // namespace
}  // namespace bc::relay
