// What keys that cost nothing can take of a device through its relay. Each peer reached through
// a relay is a bridge socket on the device (p2p/detail/relay_client.hpp); an attacker proves a
// fresh key to the relay and sends the device one datagram, hundreds of times over, from a few
// addresses. The device's household must still get in: a ticket holder it never met, a new own
// device pairing, a contact it has not heard from since it started. And a bridge no one uses
// goes back, while a datagram that could begin nothing makes none.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/identity.hpp"
#include "p2p/relay_protocol.hpp"
#include "p2p/testing/support.hpp"
#include "tests/e2e/cap_attack.hpp"
#include "tests/e2e/delayed_tcp_link.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/e2e/relay_bridge_attack.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a device's household is owed under the attack: each within this.
constexpr auto kHonestLimit = 5s;
// A bridge no one uses goes back after this much quiet (the device's own is half a minute).
constexpr int kBridgeIdleMs = 1000;

class RelayBridgesTest : public DeviceTest {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<p2p::testing::Child>(
        std::vector<std::string>{BC_RELAY_BINARY, "--listen", "127.0.0.1:0", "--max-rate", "0"});
    auto line = relay_->line();
    ASSERT_TRUE(line && line->starts_with("relay://")) << "the relay did not start";
    url_ = *line;
    auto parsed = p2p::parse_relay_url(url_);
    ASSERT_TRUE(parsed);
    parsed_ = *parsed;
  }
  void TearDown() override {
    DeviceTest::TearDown();
    if (relay_) relay_->terminate();
  }

  DeviceProcess& relayed_device(const std::string& name) {
    auto& d = start_device(name, {{"BRINDLECOVE_RELAYS", url_}});
    // Before the endpoint is made, on first use.
    ok_result(d.call("timings", json{{"bridge_idle_ms", kBridgeIdleMs}}));
    EXPECT_EQ(ok_result(d.call("address"))["online"], true) << name;
    return d;
  }
  static std::string id_of(DeviceProcess& d) {
    return ok_result(d.call("device_id"))["device_id"].get<std::string>();
  }
  static json bridges_of(DeviceProcess& d) { return ok_result(d.call("relay_bridges")); }

  // Sends `command` and waits for its reply for as long as an honest household is owed: the
  // seconds it took, or a failure naming what came (or that nothing did).
  static double timed(DeviceProcess& d, const std::string& what, const std::string& command,
                      const json& args) {
    const auto start = Clock::now();
    const auto id = d.send(command, args);
    auto reply = d.wait_reply(id, kHonestLimit + 3s);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!reply) {
      ADD_FAILURE() << what << ": no answer within " << took << " s";
      return took;
    }
    EXPECT_TRUE(reply->value("ok", false))
        << what << " failed after " << took << " s: " << reply->dump();
    EXPECT_LT(took, std::chrono::duration<double>(kHonestLimit).count()) << what;
    std::printf("%s: %s in %.2f s\n", what.c_str(), reply->value("ok", false) ? "ok" : "failed",
                took);
    return took;
  }

  // `d` receives `ticket` into its Downloads folder as `name`, timed as above.
  static double timed_receive(DeviceProcess& d, const std::string& what, const std::string& ticket,
                              const std::string& name) {
    const fs::path downloads = d.root() / "Downloads";
    fs::create_directories(downloads);
    return timed(d, what, "receive",
                 json{{"ticket", ticket}, {"destination", (downloads / name).string()}});
  }

  // Polls the device's bridges until `done` holds or `limit` passes; the last counts.
  template <typename Done>
  json bridges_when(DeviceProcess& d, Done done, std::chrono::milliseconds limit) {
    json b = bridges_of(d);
    for (const auto until = Clock::now() + limit; !done(b) && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      b = bridges_of(d);
    }
    return b;
  }

  std::unique_ptr<p2p::testing::Child> relay_;
  std::string url_;
  p2p::RelayUrl parsed_;
};

std::vector<std::string> attacker_addresses(int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back("127.0." + std::to_string(i) + ".1");
  return out;
}

// 300 fresh keys, each sending one client Initial our library made (what begins a handshake, so
// each is let make a bridge): a relayed ticket holder the device never met receives, a new own
// device pairs, a contact it has not heard from since it started receives, and the device itself
// receives from a peer it never met, each through the relay within five seconds; the strangers'
// bridges stay within their bound and go back once quiet.
TEST_F(RelayBridgesTest, ThreeHundredOneDatagramKeysLeaveTheHouseholdItsWayIn) {
  auto& a = relayed_device("a");
  ok_result(a.call("router_start"));
  auto& contact = relayed_device("contact");
  ok_result(a.call("contact_upsert", json{{"name", "contact"}, {"reference", id_of(contact)}}));
  ok_result(contact.call("contact_upsert", json{{"name", "a"}, {"reference", id_of(a)}}));
  auto& holder = relayed_device("holder");
  auto& laptop = relayed_device("laptop");
  const std::string for_holder = relay_only_ticket(a, "for-holder.bin");
  const std::string for_contact = relay_only_ticket(a, "for-contact.bin");
  const std::string code = relay_only_pairing_code(a);
  ASSERT_FALSE(for_holder.empty() || for_contact.empty() || code.empty());
  const json before = bridges_of(a);

  auto a_id = p2p::EndpointId::from_hex(id_of(a));
  ASSERT_TRUE(a_id);
  const auto initials = replayed_initials(*a_id, 300);
  ASSERT_EQ(initials.size(), 300u);
  OneDatagramKeys keys(parsed_, attacker_addresses(10));
  const auto flood_start = Clock::now();
  EXPECT_EQ(keys.send(*a_id, initials), 300);
  // Every one of them came through: each made a bridge, or took a stranger's.
  const auto made = [&](const json& b) {
    return b["strangers"].get<int>() + b["reused"].get<int>() + b["given_back"].get<int>() -
               before["strangers"].get<int>() - before["given_back"].get<int>() >=
           300;
  };
  const json flooded = bridges_when(a, made, 10s);
  std::printf("300 keys through the relay in %.2f s: %s\n",
              std::chrono::duration<double>(Clock::now() - flood_start).count(),
              flooded.dump().c_str());
  EXPECT_LE(flooded["strangers"].get<int>(), 128) << flooded.dump();

  timed_receive(holder, "a relayed ticket holder's receive", for_holder, "for-holder.bin");
  timed(laptop, "a new device's pairing", "pair_scan", json{{"payload", code}});
  timed_receive(contact, "a contact's receive, not heard since the start", for_contact,
                "for-contact.bin");
  // The device dials out through the relay too, to a peer it never met.
  const std::string from_holder = relay_only_ticket(holder, "from-holder.bin");
  ASSERT_FALSE(from_holder.empty());
  timed_receive(a, "its own receive from a peer it never met", from_holder, "from-holder.bin");

  // Once their handshakes have run out and a quiet second has passed, nothing of theirs is held.
  const json after = bridges_when(
      a, [](const json& b) { return b["strangers"].get<int>() == 0; }, 30s);
  std::printf("bridges once quiet: %s\n", after.dump().c_str());
  EXPECT_EQ(after["strangers"], 0) << after.dump();
  EXPECT_GE(after["given_back"].get<int>(), 128) << after.dump();
}

// Keys that come back, each with a client Initial, faster than a far peer's round trip through
// the relay: 200 keys from 10 addresses, about 2000 Initials a second (2.4 MB/s), each from a
// key whose bridge the ones before took, so each takes the bridge quiet longest. Peers 100 ms
// away (the device and each of them 25 ms from the relay) must still get in within five
// seconds, whichever side begins: a ticket holder it never met (answered with a Retry, as the
// flood keeps handshakes pending), a new own device pairing, and the device's own receive from
// a peer it never met. Each one's bridge must outlive the round trips of its handshake.
TEST_F(RelayBridgesTest, KeysComingBackFasterThanAFarPeersRoundTripLeaveItItsBridge) {
  DelayedTcpLink link(parsed_.address, 25ms);
  p2p::RelayUrl far = parsed_;
  far.address = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), link.port());
  const std::string far_url = p2p::format_relay_url(far);
  auto far_device = [&](const std::string& name) -> DeviceProcess& {
    auto& d = start_device(name, {{"BRINDLECOVE_RELAYS", far_url}});
    EXPECT_EQ(ok_result(d.call("address"))["online"], true) << name;
    return d;
  };
  auto& a = far_device("a");
  ok_result(a.call("router_start"));
  auto& holder = far_device("holder");
  auto& laptop = far_device("laptop");
  auto& sharer = far_device("sharer");
  const std::string ticket = relay_only_ticket(a, "far-holder.bin");
  const std::string code = relay_only_pairing_code(a);
  const std::string shared = relay_only_ticket(sharer, "from-sharer.bin");
  ASSERT_FALSE(ticket.empty() || code.empty() || shared.empty());

  auto a_id = p2p::EndpointId::from_hex(id_of(a));
  ASSERT_TRUE(a_id);
  constexpr int kKeys = 200;
  const auto initials = replayed_initials(*a_id, kKeys);
  ASSERT_EQ(initials.size(), static_cast<std::size_t>(kKeys));
  const auto addresses = attacker_addresses(10);
  std::vector<std::unique_ptr<relay::testing::RawClient>> keys;
  for (int i = 0; i < kKeys; ++i) {
    auto c = std::make_unique<relay::testing::RawClient>(parsed_, addresses[i % 10].c_str());
    ASSERT_TRUE(c->prove(p2p::SecretKey::generate())) << i;
    keys.push_back(std::move(c));
  }
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    // 20 every 10 ms, in turn.
    for (std::size_t k = 0; !stop; std::this_thread::sleep_for(10ms))
      for (int i = 0; i < 20; ++i, ++k)
        if (keys[k % kKeys]->tls->write_frame(p2p::RelayFrame::send, a_id->bytes(),
                                              initials[k % kKeys]))
          ++sent;
  });
  const json before = bridges_of(a);
  std::this_thread::sleep_for(1s);
  const json during = bridges_of(a);
  std::printf("bridges a second into the flood (%ld sent): %s\n", sent.load(),
              during.dump().c_str());

  timed_receive(holder, "a far ticket holder's receive", ticket, "far-holder.bin");
  timed(laptop, "a far new device's pairing", "pair_scan", json{{"payload", code}});
  timed_receive(a, "its own receive from a far peer it never met", shared, "from-sharer.bin");
  stop = true;
  flood.join();
  const json after = bridges_of(a);
  std::printf("%ld Initials sent; bridges taken for newcomers: %d\n", sent.load(),
              after["reused"].get<int>() - before["reused"].get<int>());
}

// A datagram from a newcomer that could begin no connection makes no bridge, whatever its
// shape: a short header, a long header of another kind or of a version the device does not
// speak, a client Initial cut short of a first datagram's size, noise.
TEST_F(RelayBridgesTest, ADatagramThatCouldBeginNothingMakesNoBridge) {
  auto& a = relayed_device("a");
  ok_result(a.call("router_start"));
  auto a_id = p2p::EndpointId::from_hex(id_of(a));
  ASSERT_TRUE(a_id);
  const auto initials = replayed_initials(*a_id, 1);
  ASSERT_EQ(initials.size(), 1u);
  const std::vector<std::uint8_t>& initial = initials.front();
  ASSERT_GE(initial.size(), 1200u);

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases;
  std::vector<std::uint8_t> noise(1200);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 37 + 11);
  noise[0] &= 0x7f;  // not a long header
  cases.emplace_back("noise", noise);
  auto short_header = initial;
  short_header[0] = 0x40 | (short_header[0] & 0x03);
  cases.emplace_back("a short header", short_header);
  auto handshake = initial;
  handshake[0] = (handshake[0] & 0xcf) | 0x20;  // the long header's Handshake type
  cases.emplace_back("a Handshake packet", handshake);
  auto other_version = initial;
  other_version[1] = 0x1a;
  other_version[2] = 0x2a;
  other_version[3] = 0x3a;
  other_version[4] = 0x4a;
  cases.emplace_back("an Initial of a version not spoken", other_version);
  cases.emplace_back("an Initial cut short",
                     std::vector<std::uint8_t>(initial.begin(), initial.begin() + 600));
  cases.emplace_back("one byte", std::vector<std::uint8_t>{0xc0});

  OneDatagramKeys keys(parsed_, attacker_addresses(4));
  const json before = bridges_of(a);
  for (const auto& [what, datagram] : cases) {
    const std::vector<std::vector<std::uint8_t>> each(5, datagram);
    ASSERT_EQ(keys.send(*a_id, each), 5) << what;
  }
  const int expected = static_cast<int>(cases.size()) * 5;
  const json after = bridges_when(
      a,
      [&](const json& b) {
        return b["refused"].get<int>() - before["refused"].get<int>() >= expected;
      },
      10s);
  EXPECT_EQ(after["refused"].get<int>() - before["refused"].get<int>(), expected) << after.dump();
  EXPECT_EQ(after["strangers"], before["strangers"]) << after.dump();
  // A fresh key's Initial still makes one: the rule refuses only what begins nothing.
  ASSERT_EQ(keys.send(*a_id, {initial}), 1);
  const json one = bridges_when(
      a, [&](const json& b) { return b["strangers"] == before["strangers"].get<int>() + 1; }, 10s);
  EXPECT_EQ(one["strangers"], before["strangers"].get<int>() + 1) << one.dump();
}

}  // namespace
}  // namespace bc::tests::e2e
