// The places strangers may take on a device, and what an answer nobody reads may make it hold,
// tried as an attacker would with clients of our own p2p library against real device processes
// on loopback. Each address of 127/8 is a source of its own to the device, as one machine on the
// internet is: one machine's strangers must not take every place (a non-contact's ticket receive,
// a new own device's pairing and another stranger still get in, and one machine's keys through
// the relay keep out neither relayed newcomer), a device out of room says so to
// the receiver (directly and through a relay) rather than that the connection was lost, and
// fetchers that never read their answers must leave the device its memory.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "core/addressing/blob_ticket.hpp"
#include "p2p/testing/support.hpp"
#include "tests/e2e/cap_attack.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/e2e/relay_only.hpp"
#include "tests/e2e/stranger_attack.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kPlaces = 256;
// What "getting in" means while strangers hold places: each of these takes well under a second
// on loopback.
constexpr auto kWithin = 10s;
// The same through the relay, against one machine's keys that keep asking.
constexpr auto kRelayedWithin = 5s;

class StrangerPlacesE2eTest : public DeviceTest {
 protected:
  void TearDown() override {
    DeviceTest::TearDown();
    if (relay_) relay_->terminate();
  }
  // Starts the relay program on loopback: its URL.
  std::string start_relay() {
    relay_ = std::make_unique<p2p::testing::Child>(
        std::vector<std::string>{BC_RELAY_BINARY, "--listen", "127.0.0.1:0", "--max-rate", "0"});
    auto line = relay_->line();
    EXPECT_TRUE(line && line->starts_with("relay://")) << "the relay did not start";
    return line ? *line : std::string();
  }
  // A file of `size` bytes sent from `device`: its ticket.
  static std::string shared_file(DeviceProcess& device, const std::string& name,
                                 std::uint64_t size) {
    const fs::path path = device.root() / "outbox" / name;
    fs::create_directories(path.parent_path());
    write_pattern_file(path, size, size);
    return ok_result(device.call("send_file", json{{"path", path.string()}}))["ticket"];
  }
  // `device` receives `ticket` into its Downloads: the reply.
  static json receive(DeviceProcess& device, const std::string& ticket, const std::string& name) {
    const fs::path destination = device.root() / "Downloads" / name;
    fs::create_directories(destination.parent_path());
    return device.call("receive", json{{"ticket", ticket}, {"destination", destination.string()}},
                       kWithin + 40s);
  }

  std::unique_ptr<p2p::testing::Child> relay_;
};

asio::awaitable<std::optional<p2p::Connection>> dial_blobs(p2p::Endpoint endpoint,
                                                           p2p::PeerAddress peer) {
  auto conn = co_await endpoint.connect(std::move(peer), std::string(blobs::kTransferProtocolName));
  if (!conn) co_return std::nullopt;
  co_return *conn;
}

// Whether a request for `root` on `conn` is answered.
asio::awaitable<bool> asked(p2p::Connection conn, blobs::BlobHash root) {
  blobs::Request request;
  request.root = root;
  const std::vector<std::uint8_t> bytes = blobs::encode_request(request);
  auto stream = co_await conn.open_bi();
  if (!stream) co_return false;
  auto written = co_await stream->write_all(bytes);
  if (!written) co_return false;
  auto finished = co_await stream->finish();
  if (!finished) co_return false;
  std::array<std::uint8_t, 256> some;
  auto answer = co_await stream->read(some);
  co_return answer.has_value() && *answer > 0;
}

// Whether a fresh stranger at `address` gets a connection the device keeps: one it closes for
// room ends within moments of its handshake, so a request answered on it tells.
bool stranger_kept(const p2p::PeerAddress& peer, const blobs::BlobHash& root,
                   const std::string& address) {
  p2p::testing::Runtime rt;
  auto options = stranger_options(address);
  options.handshake_timeout = 3s;
  auto endpoint = p2p::Endpoint::bind(rt.executor(), std::move(options));
  if (!endpoint) return false;
  auto conn = rt.run(dial_blobs(*endpoint, peer));
  bool kept = false;
  if (conn) {
    kept = rt.run(asked(*conn, root));
  }
  rt.run([](p2p::Endpoint e) -> asio::awaitable<void> { co_await e.close(); }(*endpoint));
  return kept;
}

blobs::BlobHash root_of(const std::string& ticket_text) {
  auto ticket = core::addressing::read_blob_ticket(ticket_text);
  EXPECT_TRUE(ticket) << ticket_text;
  return ticket ? ticket->hash : blobs::BlobHash{};
}

// Strangers at one address, sixteen fresh keys of sixteen connections each, every connection
// keeping a request open that it never finishes and opening the next whenever the device ends
// one: enough to hold every place. Before places were shared by source they held all 256; a
// non-contact's receive then failed as "the connection to the sender was lost", another stranger
// got no connection and a pairing failed with "code 3: too many connections". Each of those must
// get in now, the attacker keeping half the places at most.
TEST_F(StrangerPlacesE2eTest, OneAddressHoldingStreamsOpenLeavesRoomForEveryoneElse) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  auto& c = start_device("c");
  const std::string ticket = shared_file(a, "share.bin", 2'000'000);
  auto peer = peer_of_ticket(ticket);
  ASSERT_TRUE(peer);

  CapHolder strangers;
  EXPECT_EQ(strangers.start(*peer, kPlaces / 16, 16, "127.0.0.2"), kPlaces);
  // Those beyond the attacker's share are closed as their handshakes end.
  for (int i = 0; i < 100 && strangers.held() > kPlaces / 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_LE(strangers.held(), kPlaces / 2) << "one address holds more than half the places";

  // Whoever else asks gets in, in any order; each is asked for while the attacker holds on.
  struct Case {
    const char* who;
    std::function<void()> gets_in;
  };
  const Case cases[] = {
      {"a non-contact receives the ticket",
       [&] {
         const json received = receive(b, ticket, "share.bin");
         ASSERT_TRUE(received.value("ok", false)) << received;
         EXPECT_TRUE(same_bytes(a.root() / "outbox" / "share.bin",
                                b.root() / "Downloads" / "share.bin"));
       }},
      {"another stranger at another address",
       [&] { EXPECT_TRUE(stranger_kept(*peer, root_of(ticket), "127.0.0.3")); }},
      {"a new own device pairs",
       [&] {
         const json invite = ok_result(a.call("pair_invite", json{{"ttl", 300}}));
         const json scanned = c.call("pair_scan", json{{"payload", invite["payload"]}}, kWithin);
         EXPECT_TRUE(scanned.value("ok", false)) << scanned;
         EXPECT_TRUE(a.wait_event("paired-device", kWithin));
       }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.who);
    each.gets_in();
  }
  EXPECT_GT(strangers.held(), 0) << "the attacker's connections were all closed";
}

// With every place taken (sixteen addresses of sixteen connections each, the receiver's own
// address among them, so that its source already holds its share), the receiver hears that the
// sender is busy. Before, it heard that the connection was lost. Through the relay it is no
// longer counted with its own address (its bridge says nothing of where it is): relayed strangers
// are a source of their own, holding none here, so it takes the place of the source holding most.
TEST_F(StrangerPlacesE2eTest, AReceiverTurnedAwayForRoomHearsThatTheSenderIsBusy) {
  const std::string url = start_relay();
  ASSERT_FALSE(url.empty());
  auto& a = start_device("a", {{"BRINDLECOVE_RELAYS", url}});
  auto& b = start_device("b", {{"BRINDLECOVE_RELAYS", url}});
  const std::string ticket = shared_file(a, "share.bin", 100'000);
  auto peer = peer_of_ticket(ticket);
  ASSERT_TRUE(peer);
  auto parsed = core::addressing::read_blob_ticket(ticket);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->relay_url, url);
  auto relay_only = *parsed;
  relay_only.direct_addresses.clear();
  // Directly only: with the relay in the ticket too, the relayed path gets in.
  auto direct_only = *parsed;
  direct_only.relay_url.reset();

  CapHolder strangers;
  // The receiver's address first: its connections are in before the places run short.
  EXPECT_EQ(strangers.start(*peer, 1, 16, "127.0.0.1"), 16);
  std::vector<std::string> others;
  for (int i = 0; i < 15; ++i) others.push_back("127.0.0." + std::to_string(10 + i));
  EXPECT_EQ(strangers.start_from(*peer, others, 16), kPlaces - 16);
  for (int i = 0; i < 100 && strangers.held() < kPlaces; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(strangers.held(), kPlaces);

  const std::tuple<const char*, std::string, bool> ways[] = {
      {"directly", core::addressing::write_blob_ticket(direct_only), false},
      {"through the relay", core::addressing::write_blob_ticket(relay_only), true},
  };
  for (const auto& [way, text, gets_in] : ways) {
    SCOPED_TRACE(way);
    const json reply = receive(b, text, "share.bin");
    if (gets_in) {
      EXPECT_TRUE(reply.value("ok", false)) << reply;
    } else {
      EXPECT_EQ(error_text(reply),
                "the sender's device is busy with too many connections — try again shortly");
    }
  }
}

// One machine's strangers through the relay, eight keys of sixteen connections, each asking for
// a share every 2 s (never idle, late or stalled), hold 128 places. Before, every relayed
// stranger counted as one source (the bridges' loopback address): a relayed ticket holder then
// heard "the sender's device is busy with too many connections — try again shortly" and a
// relayed new device "code 3: too many connections". Each gets in now, in any order; so it does
// when the attacker asks for a small share every 20 ms and dials again at once whenever it is
// closed, so that every place it loses takes the next quietest relayed stranger's.
TEST_F(StrangerPlacesE2eTest, OneMachineThroughTheRelayLeavesRelayedNewcomersTheirPlaces) {
  const std::string url = start_relay();
  ASSERT_FALSE(url.empty());
  auto& a = start_device("a", {{"BRINDLECOVE_RELAYS", url}});
  auto& b = start_device("b", {{"BRINDLECOVE_RELAYS", url}});
  const fs::path shared = a.root() / "outbox" / "share.bin";
  fs::create_directories(shared.parent_path());
  write_pattern_file(shared, 100'000, 5);
  const std::string ticket =
      ok_result(a.call("send_file", json{{"path", shared.string()}}))["ticket"];
  auto parsed = core::addressing::read_blob_ticket(ticket);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->relay_url, url);
  const std::string small_ticket = shared_file(a, "small.bin", 1'000);
  auto small = core::addressing::read_blob_ticket(small_ticket);
  ASSERT_TRUE(small);

  struct Attacker {
    const char* how;
    const core::addressing::BlobTicket* asks;
    std::chrono::milliseconds every;
    bool again;
  };
  const Attacker attackers[] = {
      {"asking for the share every 2 s", &*parsed, 2s, false},
      {"asking for a small share every 20 ms, dialling again once closed", &*small, 20ms, true},
  };
  for (const auto& attacker : attackers) {
    SCOPED_TRACE(attacker.how);
    auto& c = start_device(std::string("c-") + (attacker.again ? "again" : "once"),
                           {{"BRINDLECOVE_RELAYS", url}});
    RelayedAskers strangers;
    EXPECT_EQ(strangers.start(p2p::EndpointId(parsed->device_id.bytes()), url, attacker.asks->hash,
                              attacker.asks->format, 8, 16, attacker.every, attacker.again),
              128);
    ASSERT_EQ(strangers.held(), 128);

    struct Case {
      const char* who;
      std::function<void()> gets_in;
    };
    const Case cases[] = {
        {"a relayed non-contact receives the ticket",
         [&] {
           const fs::path destination =
               b.root() / "Downloads" / (std::string(attacker.again ? "again-" : "") + "share.bin");
           fs::create_directories(destination.parent_path());
           const json received = b.call(
               "receive",
               json{{"ticket", relay_only_ticket(ticket)},
                    {"destination", destination.string()}},
               kRelayedWithin);
           ASSERT_TRUE(received.value("ok", false)) << received;
           EXPECT_TRUE(same_bytes(shared, destination));
         }},
        {"a new own device pairs through the relay",
         [&] {
           const json invite = ok_result(a.call("pair_invite", json{{"ttl", 300}}));
           const json scanned = c.call(
               "pair_scan", json{{"payload", relay_only_pairing_code(invite["payload"])}},
               kRelayedWithin);
           EXPECT_TRUE(scanned.value("ok", false)) << scanned;
           EXPECT_TRUE(a.wait_event("paired-device", kRelayedWithin));
         }},
    };
    for (const auto& each : cases) {
      SCOPED_TRACE(each.who);
      each.gets_in();
    }
    // Room is made one place at a time, not by closing the attacker's connections wholesale.
    EXPECT_GE(strangers.held(), 128 - 4);
  }
}

// Ticket holders at three addresses, sixteen connections each, ask for the whole of a 50 MB
// share and never read a byte: the device's answers fill their windows and then wait. Before,
// each waiting answer kept the provider's 1 MiB and up to 4 MiB queued on its stream (about
// 2.8 MiB a fetcher here, 720 MiB for 256) for as long as the fetcher liked, and the memory stayed
// after they left. Now each costs the device well under 1 MiB, the device closes them once their
// answers stall, and gives the memory back.
TEST_F(StrangerPlacesE2eTest, FetchersThatNeverReadAreClosedAndLeaveTheDeviceItsMemory) {
  auto& a = start_device("a");
  const std::string ticket = shared_file(a, "big.bin", 50'000'000);
  auto peer = peer_of_ticket(ticket);
  ASSERT_TRUE(peer);
  // Once, so that the device's steady memory includes what serving needs at all.
  ASSERT_TRUE(stranger_kept(*peer, root_of(ticket), "127.0.0.9"));
  const std::uint64_t before = proc_status_bytes(a.pid(), "VmRSS");
  ASSERT_GT(before, 0u);

  constexpr int kFetchers = 48;
  const std::uint64_t bound = kFetchers * kMiB;
  UnreadFetchers fetchers;
  ASSERT_EQ(fetchers.start(*peer, root_of(ticket), {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, 16),
            kFetchers);
  // Watched until the device has closed every one of them (or they held on past the device's
  // idle time for strangers twice over), so that a growing device fails as soon as it passes.
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until && fetchers.ended() < kFetchers &&
         a.peak_rss_bytes() < before + bound)
    std::this_thread::sleep_for(50ms);
  const std::uint64_t rise = a.peak_rss_bytes() - before;
  EXPECT_LT(rise, bound) << "the device's memory rose by " << rise / kMiB << " MiB";
  EXPECT_EQ(fetchers.stalled(), kFetchers) << "fetchers whose answers stalled were not closed";

  // What they made the device hold goes with them.
  std::uint64_t now = proc_status_bytes(a.pid(), "VmRSS");
  for (int i = 0; i < 100 && now > before + bound / 3; ++i) {
    std::this_thread::sleep_for(50ms);
    now = proc_status_bytes(a.pid(), "VmRSS");
  }
  EXPECT_LE(now, before + bound / 3) << "the device still holds " << (now - before) / kMiB
                                     << " MiB more than before";
}

}  // namespace
}  // namespace bc::tests::e2e
