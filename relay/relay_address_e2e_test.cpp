// Who can set the address a device publishes as its own, with the relay as its own process: a
// program holding the relay's UDP port, a second holder of the relay's key (on another port, or
// at a private address on the relay's own port), and the relay behind a one-to-one NAT (a cloud
// machine's usual), whose devices must still learn their address. Other loopback addresses, and
// addresses a test puts on loopback in a network namespace of its own, stand for other machines.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/detail/reflexive.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/testing/netns.hpp"
#include "p2p/testing/support.hpp"
#include "relay/testing/relay_process.hpp"
#include "tests/skip.hpp"

namespace bc::relay {
namespace {

using namespace std::chrono_literals;
using p2p::Endpoint;
using p2p::SecretKey;
using p2p::testing::Runtime;
using testing::device_options;
using testing::in_own_network;
using testing::relay_beside_its_udp_port_holder;
using testing::RelayProcess;
using testing::UdpSocket;
using Clock = std::chrono::steady_clock;

// A folder of the test's own for a key file both instances of a relay read.
struct KeyFolder {
  KeyFolder() {
    folder = (std::filesystem::temp_directory_path() / "bc-relay-key-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp");
    key_file = folder + "/key";
  }
  ~KeyFolder() { std::filesystem::remove_all(folder); }
  std::string folder, key_file;
};

// Whether a device at home on `url` publishes `named` as one of its addresses within the time its
// probes take: it probes again while unanswered, backing off from 250 ms, so three answers come
// within two seconds; taken, the first would show within a few milliseconds, so the third is given
// 300. `answers` counts what the other side answered.
bool device_publishes(const std::string& url, const asio::ip::udp::endpoint& named,
                      const std::atomic<int>& answers) {
  Runtime rt;
  auto o = device_options(url);
  o.hole_punching = true;  // which probes the home relay's UDP port
  auto device = *Endpoint::bind(rt.executor(), std::move(o));
  EXPECT_TRUE(rt.run(device.wait_online(15s)));
  bool published = false;
  std::optional<Clock::time_point> third;
  for (auto until = Clock::now() + 8s; !published && Clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    auto a = device.address().direct_addresses;
    published = std::find(a.begin(), a.end(), named) != a.end();
    if (!third && answers >= 3) third = Clock::now();
    if (third && Clock::now() - *third > 300ms) break;
  }
  rt.run(device.close());
  return published;
}

// The program holding the relay's UDP port (`impostor`) handing each probe that comes to it to
// `to` (another holder of the relay's key), sent from `chosen`, and the answer back to the device.
class ProbePasser {
 public:
  ProbePasser(const UdpSocket& impostor, const UdpSocket& chosen, asio::ip::udp::endpoint to)
      : thread_([this, &impostor, &chosen, to] {
          while (!stop_) {
            auto got = impostor.receive(50);
            if (!got) continue;
            const auto& [probe, device] = *got;
            chosen.send_to(to, probe);
            if (auto answer = chosen.receive(500)) {
              impostor.send_to(device, answer->first);
              last_answer_ = answer->first;
              ++answers_;
            }
          }
        }) {}
  ~ProbePasser() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::atomic<int>& answers() const { return answers_; }
  // The last answer passed on; read once stopped.
  const std::vector<std::uint8_t>& last_answer() const { return last_answer_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::vector<std::uint8_t> last_answer_;
  std::thread thread_;
};

// A program holding the UDP port of the relay's number (the relay could not bind it and relays
// on without answering probes) answers every probe, the signed form too with a key of its own,
// naming an address of its choosing: the device never publishes that address.
TEST(RelayAddress, AProgramHoldingTheRelaysUdpPortCannotSetADevicesAddress) {
  auto [held, started] = relay_beside_its_udp_port_holder({});
  UdpSocket& impostor = *held;
  RelayProcess& relay = *started;
  const asio::ip::udp::endpoint named(asio::ip::make_address("203.0.113.7"), 4444);
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::thread answering([&] {
    p2p::detail::ReflexiveSigner own(SecretKey::generate());
    while (!stop) {
      auto got = impostor.receive(50);
      if (!got) continue;
      const auto& [bytes, from] = *got;
      if (auto n = p2p::detail::read_reflexive_probe(bytes.data(), bytes.size())) {
        impostor.send_to(from, p2p::detail::make_reflexive_answer(*n, named));
        ++answers;
      } else if (auto m = p2p::detail::read_signed_probe(bytes.data(), bytes.size())) {
        impostor.send_to(from, own.answer(*m, named));
        ++answers;
      } else if (auto b = p2p::detail::read_bound_probe(bytes.data(), bytes.size())) {
        impostor.send_to(from, own.bound_answer(*b, named, impostor.local));
        ++answers;
      }
    }
  });
  const bool published = device_publishes(relay.url, named, answers);
  stop = true;
  answering.join();
  EXPECT_GE(answers.load(), 3) << "the device did not probe the port again while unanswered";
  EXPECT_FALSE(published) << "the device took the address the impostor named as its own";
}

// Whoever holds the relay's key signs what it sees: a second instance of the relay, on another
// port, handed each of the device's probes by the program holding the relay's UDP port, sent from
// an address that program chose, signs that address. The device takes no answer that names a
// place other than its relay's as where the probe went, so it never publishes that address.
TEST(RelayAddress, ASecondInstanceOfTheRelaysKeyCannotSetADevicesAddress) {
  KeyFolder keys;
  // The instance that answers probes starts first and makes the key both use.
  RelayProcess second({"--key-file", keys.key_file});
  auto [held, started] = relay_beside_its_udp_port_holder({"--key-file", keys.key_file});
  RelayProcess& relay = *started;
  ASSERT_EQ(relay.parsed.key, second.parsed.key);
  UdpSocket chosen("127.0.0.5");  // the address the impostor wants the device to publish
  ProbePasser passing(*held, chosen,
                      {second.parsed.address.address(), second.parsed.address.port()});
  const bool published = device_publishes(relay.url, chosen.local, passing.answers());
  passing.stop();
  EXPECT_GE(passing.answers().load(), 3)
      << "the second instance did not answer the probes passed to it";
  EXPECT_FALSE(published) << "the device took the address the second instance saw as its own";
}

// A second instance of the relay's key at a private address, on the relay's own port number (as
// a relay behind a one-to-one NAT would be), handed each of the device's probes by the program
// holding the relay's UDP port, sent from an address that program chose: its answer names a
// private address on the relay's port as where the probe went, which the one-to-one NAT rule
// would take, but it is not where the relay says it listens. The device never publishes it.
TEST(RelayAddress,
     ASecondInstanceOfTheKeyAtAPrivateAddressOnTheRelaysPortCannotSetADevicesAddress) {
  const std::string relay_at = "203.0.113.7", second_at = "10.0.3.9", chosen_at = "203.0.113.99";
  auto why = in_own_network({relay_at, second_at, chosen_at}, [&] {
    KeyFolder keys;
    auto [held, started] =
        relay_beside_its_udp_port_holder({"--key-file", keys.key_file}, relay_at);
    RelayProcess& relay = *started;
    const auto port = relay.parsed.address.port();
    RelayProcess second(
        {"--listen", second_at + ":" + std::to_string(port), "--key-file", keys.key_file});
    ASSERT_EQ(relay.parsed.key, second.parsed.key);
    ASSERT_EQ(second.parsed.address.port(), port);
    UdpSocket chosen(chosen_at.c_str());  // the address the impostor wants the device to publish
    ProbePasser passing(*held, chosen, {second.parsed.address.address(), port});
    const bool published = device_publishes(relay.url, chosen.local, passing.answers());
    passing.stop();
    EXPECT_GE(passing.answers().load(), 3)
        << "the second instance did not answer the probes passed to it";
    EXPECT_FALSE(published) << "the device took the address the second instance saw as its own";
    // What it signed names its own private address on the relay's port as where the probe went.
    auto bound = p2p::detail::read_bound_answer(passing.last_answer().data(),
                                                passing.last_answer().size(), second.parsed.key);
    ASSERT_TRUE(bound && bound->to);
    EXPECT_EQ(*bound->to, asio::ip::udp::endpoint(asio::ip::make_address(second_at), port));
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// The relay itself behind a one-to-one NAT: it listens at a private address, devices reach it at
// a public one (here a rule of the namespace's own nft table), and the probe it answers arrived at
// its private address on its port. That is where it says it listens, so the device takes the
// answer: it learns its address and has it confirmed.
TEST(RelayAddress, ARelayBehindAOneToOneNatStillConfirmsADevicesAddress) {
  const std::string public_at = "203.0.113.7", private_at = "10.0.3.9";
  auto why = in_own_network({public_at, private_at}, [&] {
    auto nft = p2p::testing::netns::find_tool("nft");
    if (!nft) {
      ADD_FAILURE() << "nft is missing (scripts/install-deps installs it)";
      return;
    }
    for (const auto& rule : std::vector<std::vector<std::string>>{
             {*nft, "add", "table", "ip", "nat"},
             {*nft, "add", "chain", "ip", "nat", "out", "{", "type", "nat", "hook", "output",
              "priority", "-100", ";", "}"},
             {*nft, "add", "rule", "ip", "nat", "out", "ip", "daddr", public_at, "dnat", "to",
              private_at}}) {
      auto r = p2p::testing::netns::run(rule);
      ASSERT_TRUE(r.ok()) << r.output;
    }
    RelayProcess relay({"--listen", private_at + ":0"});
    auto url = relay.parsed;
    url.address = {asio::ip::make_address(public_at), url.address.port()};
    Runtime rt;
    auto o = device_options(p2p::format_relay_url(url));
    o.hole_punching = true;  // which probes the home relay's UDP port
    auto device = *Endpoint::bind(rt.executor(), std::move(o));
    ASSERT_TRUE(rt.run(device.wait_online(15s)));
    // Unconfirmed once four rounds went unanswered (the fourth 1.75 s after the first); a device
    // that took an answer never is.
    for (auto until = Clock::now() + 3s;
         Clock::now() < until && !device.public_address_unconfirmed();)
      std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(device.public_address_unconfirmed())
        << "the device did not take its relay's answer through the NAT";
    rt.run(device.close());
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace bc::relay
