// The budget of handshakes in progress (64) against sources that each hold one, tried as an
// attacker would against real device processes in a network namespace the test makes: 128 /64s
// of one /56 (what one IPv6 household is delegated), or 128 IPv4 addresses, each keeping one
// handshake pending that never finishes (HandshakeHolders). A contact's fetch of a share and its
// offer must still get in, every time, within moments.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <cstdio>
#include <chrono>

#include "core/addressing/blob_ticket.hpp"
#include "core/addressing/socket_address.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/e2e/pending_handshakes.hpp"
#include "tests/e2e/stranger_attack.hpp"
#include "tests/skip.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;
namespace netns = p2p::testing::netns;

// What "getting in" means here: each of these takes well under a second when nobody attacks.
constexpr auto kWithin = 5s;
constexpr int kTries = 6;
constexpr int kSources = 128;

class PendingHandshakesE2eTest : public DeviceTest {};

TEST_F(PendingHandshakesE2eTest, SourcesHoldingOneHandshakeEachLeaveAContactItsFetchAndOffer) {
  netns::Lab lab;
  if (auto why = lab.usable({}); !why.empty()) BC_SKIP_UNLESS_CI() << why;
  auto& home = lab.add("net");
  std::vector<std::string> addresses = {"fd67:0:1::1", "fd67:0:2::1"};
  for (int i = 0; i < kSources; ++i) addresses.push_back(one_household_v6(i));
  ASSERT_EQ(add_loopback_addresses(lab, home, addresses), "");

  struct Case {
    const char* name;
    const char* sharer_binds;
    const char* contact_binds;
    std::vector<asio::ip::address> sources;
  };
  std::vector<Case> cases = {{"128 /64s of one /56", "[fd67:0:1::1]:0", "[fd67:0:2::1]:0", {}},
                             {"128 IPv4 addresses", "127.0.0.1:0", "127.0.0.2:0", {}}};
  for (int i = 0; i < kSources; ++i) {
    cases[0].sources.push_back(asio::ip::make_address(one_household_v6(i)));
    cases[1].sources.push_back(asio::ip::make_address("127.0.1." + std::to_string(i)));
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = [&](const std::string& name, const char* binds) -> DeviceProcess& {
      DeviceOptions options;
      options.name = name + "-" + std::to_string(&c - cases.data());
      options.root = root() / options.name;
      options.env = {{"BRINDLECOVE_BIND_ADDRESSES", binds}};
      options.network_namespace = "/proc/" + home.pid() + "/ns/net";
      return start_device(std::move(options));
    };
    auto& a = device("sharer", c.sharer_binds);
    auto& b = device("contact", c.contact_binds);
    const auto a_id = ok_result(a.call("device_id"))["device_id"].get<std::string>();
    const auto b_id = ok_result(b.call("device_id"))["device_id"].get<std::string>();
    ok_result(a.call("contact_upsert", json{{"name", "Bea"}, {"reference", b_id}}));
    ok_result(b.call("contact_upsert", json{{"name", "Ann"}, {"reference", a_id}}));
    ok_result(a.call("inbox_open", json{{"folder", (a.root() / "Inbox").string()}}));
    ok_result(a.call("router_start"));
    const fs::path shared = a.root() / "outbox" / "share.bin";
    fs::create_directories(shared.parent_path());
    write_pattern_file(shared, 200'000, 7);
    const std::string ticket =
        ok_result(a.call("send_file", json{{"path", shared.string()}}))["ticket"];
    const std::string code = ok_result(a.call("my_address_code"))["code"];
    const fs::path offered_file = b.root() / "outbox" / "note.txt";
    fs::create_directories(offered_file.parent_path());
    write_pattern_file(offered_file, 4'000, 8);
    std::int64_t send =
        ok_result(b.call("send_file", json{{"path", offered_file.string()}}))["send"];
    auto peer = peer_of_ticket(ticket);
    ASSERT_TRUE(peer && peer->direct_addresses.size() == 1) << ticket;

    std::unique_ptr<HandshakeHolders> holders;
    ASSERT_TRUE(in_network_namespace("/proc/" + home.pid() + "/ns/net", [&] {
      holders =
          std::make_unique<HandshakeHolders>(peer->id, peer->direct_addresses[0], c.sources);
    }));
    for (int i = 0; i < 400 && holders->in_place() < kSources; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(holders->in_place(), kSources) << "not every source got its handshake going";

    int fetched = 0, offered = 0;
    for (int i = 0; i < kTries; ++i) {
      const fs::path destination = b.root() / "Downloads" / ("share-" + std::to_string(i));
      fs::create_directories(destination.parent_path());
      const json received = b.call(
          "receive", json{{"ticket", ticket}, {"destination", destination.string()}}, kWithin);
      if (received.value("ok", false) && same_bytes(shared, destination)) {
        ++fetched;
      } else {
        ADD_FAILURE() << "fetch " << i << ": " << received;
      }
      const json answered =
          b.call("offer_send", json{{"send", send}, {"to", code}, {"name", "note.txt"},
                                    {"recipient", "Ann"}},
                 kWithin);
      if (answered.value("ok", false)) {
        ++offered;
        send = answered["result"]["send"];
      } else {
        ADD_FAILURE() << "offer " << i << ": " << answered;
        send = ok_result(b.call("send_file", json{{"path", offered_file.string()}}))["send"];
      }
    }
    EXPECT_EQ(fetched, kTries);
    EXPECT_EQ(offered, kTries);
    holders->stop();
  }
}

// The same budget against sources that keep their handshakes young: each begins a fresh one a
// tenth of a second after the last (a Retry's round trip from its address is all it pays), so
// at the budget the oldest handshake of all is the honest one whenever the honest path is slow.
// The contact here is 400 ms away (a proxy holds its packets each way) at an address of its own,
// and its fetch must get in all the same, from 128 IPv4 addresses or from 128 /56s of
// one /48 (what one customer of a host is given).
TEST_F(PendingHandshakesE2eTest, SourcesRestartingTheirHandshakesLeaveASlowContactItsFetch) {
  netns::Lab lab;
  if (auto why = lab.usable({}); !why.empty()) BC_SKIP_UNLESS_CI() << why;
  auto& home = lab.add("net");
  std::vector<std::string> addresses = {"fd67:0:1::1", "fd67:0:2::1"};
  std::vector<asio::ip::address> v4, v6;
  for (int i = 0; i < kSources; ++i) {
    char text[40];
    std::snprintf(text, sizeof text, "fd67:0:0:%02x00::1", i);
    addresses.push_back(text);
    v6.push_back(asio::ip::make_address(text));
    v4.push_back(asio::ip::make_address("127.0.1." + std::to_string(i)));
  }
  ASSERT_EQ(add_loopback_addresses(lab, home, addresses), "");
  // What the sharer binds, where the contact's path reaches it from, the attacker's sources.
  const std::tuple<const char*, const char*, const char*, std::vector<asio::ip::address>> cases[] =
      {{"128 IPv4 addresses", "127.0.0.1:0", "127.0.0.2", v4},
       {"128 /56s of one /48", "[fd67:0:1::1]:0", "fd67:0:2::1", v6}};
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& [name, sharer_binds, contact_at, sources] = cases[k];
    SCOPED_TRACE(name);
    auto device = [&](const std::string& who, const char* binds) -> DeviceProcess& {
      DeviceOptions options;
      options.name = who + "-" + std::to_string(k);
      options.root = root() / options.name;
      options.env = {{"BRINDLECOVE_BIND_ADDRESSES", binds}};
      options.network_namespace = "/proc/" + home.pid() + "/ns/net";
      return start_device(std::move(options));
    };
    auto& a = device("sharer", sharer_binds);
    auto& b = device("contact", sharer_binds);
    const auto a_id = ok_result(a.call("device_id"))["device_id"].get<std::string>();
    const auto b_id = ok_result(b.call("device_id"))["device_id"].get<std::string>();
    ok_result(a.call("contact_upsert", json{{"name", "Bea"}, {"reference", b_id}}));
    ok_result(b.call("contact_upsert", json{{"name", "Ann"}, {"reference", a_id}}));
    const fs::path shared = a.root() / "outbox" / "share.bin";
    fs::create_directories(shared.parent_path());
    write_pattern_file(shared, 20'000, 9);
    const std::string ticket =
        ok_result(a.call("send_file", json{{"path", shared.string()}}))["ticket"];
    auto peer = peer_of_ticket(ticket);
    ASSERT_TRUE(peer && peer->direct_addresses.size() == 1) << ticket;

    std::unique_ptr<HandshakeHolders> holders;
    std::unique_ptr<p2p::testing::UdpProxy> slow;
    ASSERT_TRUE(in_network_namespace("/proc/" + home.pid() + "/ns/net", [&] {
      p2p::testing::UdpProxy::Options path;
      path.back_address = asio::ip::make_address(contact_at);
      path.front_address = peer->direct_addresses[0].address();
      path.delay = 200ms;
      slow = std::make_unique<p2p::testing::UdpProxy>(peer->direct_addresses[0], std::move(path));
      holders = std::make_unique<HandshakeHolders>(peer->id, peer->direct_addresses[0], sources,
                                                   100ms);
    }));
    auto through_slow = core::addressing::read_blob_ticket(ticket);
    ASSERT_TRUE(through_slow);
    through_slow->direct_addresses.clear();
    const auto front = slow->front();
    auto front_text = front.address().is_v6()
                          ? "[" + front.address().to_string() + "]:" + std::to_string(front.port())
                          : front.address().to_string() + ":" + std::to_string(front.port());
    auto front_address = core::addressing::parse_socket_address(front_text);
    ASSERT_TRUE(front_address) << front_text;
    through_slow->direct_addresses.insert(*front_address);
    const std::string slow_ticket = core::addressing::write_blob_ticket(*through_slow);
    for (int i = 0; i < 400 && holders->in_place() < kSources; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(holders->in_place(), kSources) << "not every source got its handshake going";

    for (int i = 0; i < 3; ++i) {
      const fs::path destination = b.root() / "Downloads" / ("share-" + std::to_string(i));
      fs::create_directories(destination.parent_path());
      const auto began = std::chrono::steady_clock::now();
      const json received = b.call(
          "receive", json{{"ticket", slow_ticket}, {"destination", destination.string()}},
          kWithin);
      EXPECT_TRUE(received.value("ok", false) && same_bytes(shared, destination))
          << "fetch " << i << " after "
          << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
          << " s: " << received;
    }
    holders->stop();
  }
}

}  // namespace
}  // namespace bc::tests::e2e
