// Handshakes in progress are what a device gives anyone before it knows who they are, so one
// address must not be able to take them all. Tried as an attacker would against a real device
// process: a client of our own library at 127.0.0.2 answers the device's Retries and replays
// every Initial it answered with, round-robin, a couple of thousand a second (loopback has the
// whole of 127/8, so the device sees the attacker, the honest clients and the household at
// addresses of their own). Meanwhile strangers at other addresses connect, directly and over a
// path that holds every packet 50 ms each way, and a contact fetches a share.
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "p2p/testing/retry_flood.hpp"
#include "p2p/testing/udp_proxy.hpp"
#include "tests/e2e/cap_attack.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/e2e/stranger_attack.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

class HandshakeFloodE2eTest : public DeviceTest {
 protected:
  std::string shared_file(DeviceProcess& device, const std::string& name, std::uint64_t size) {
    const fs::path path = device.root() / "outbox" / name;
    fs::create_directories(path.parent_path());
    write_pattern_file(path, size, size);
    const json sent = ok_result(device.call("send_file", json{{"path", path.string()}}));
    return sent.value("ticket", std::string());
  }
};

asio::ip::udp::endpoint v4_of(const p2p::PeerAddress& peer) {
  for (const auto& address : peer.direct_addresses)
    if (address.address().is_v4()) return address;
  return {};
}

// A dial by a fresh stranger at 127.0.0.1, or, with a delay, through a path from 127.0.0.3 that
// holds every packet that long each way. Its own handshake time-out is the library's (10 s).
p2p::Result<void> stranger_connects(const p2p::EndpointId& id, asio::ip::udp::endpoint at,
                                    std::chrono::milliseconds delay) {
  std::unique_ptr<p2p::testing::UdpProxy> path;
  if (delay.count() > 0) {
    p2p::testing::UdpProxy::Options options;
    options.back_address = asio::ip::make_address("127.0.0.3");
    options.delay = delay;
    path = std::make_unique<p2p::testing::UdpProxy>(at, std::move(options));
    at = path->front();
  }
  p2p::testing::Runtime rt;
  auto endpoint = p2p::Endpoint::bind(rt.executor(), stranger_options());
  if (!endpoint) return std::unexpected(endpoint.error());
  auto conn = rt.run(
      [](p2p::Endpoint e, p2p::PeerAddress to) -> asio::awaitable<p2p::Result<p2p::Connection>> {
        co_return co_await e.connect(std::move(to), std::string(blobs::kTransferProtocolName));
      }(*endpoint, p2p::PeerAddress{id, std::nullopt, {at}}));
  if (conn) conn->close(0, "done");
  rt.run([](p2p::Endpoint e) -> asio::awaitable<void> { co_await e.close(); }(*endpoint));
  if (!conn) return std::unexpected(conn.error());
  return {};
}

TEST_F(HandshakeFloodE2eTest, OneAddressReplayingRetryTokensLeavesEveryoneElseTheirHandshakes) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const std::string ticket = shared_file(a, "share.bin", 2'000'000);
  auto peer = peer_of_ticket(ticket);
  ASSERT_TRUE(peer) << ticket;
  const auto target = v4_of(*peer);
  ASSERT_NE(target.port(), 0);

  p2p::testing::RetryFlood flood(peer->id, target, {});
  ASSERT_TRUE(flood.start());
  // The flood is on once the attacker has more tokens than the device has room for handshakes
  // (64): a round of replays then asks for more than there is.
  for (int i = 0; i < 400 && flood.tokens() < 200; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(flood.tokens(), 200u) << "the attacker got too few Retry tokens";

  struct Path {
    const char* name;
    std::chrono::milliseconds delay;
  };
  for (const Path& path : {Path{"direct", 0ms}, Path{"50 ms each way", 50ms}}) {
    SCOPED_TRACE(path.name);
    for (int i = 0; i < 3; ++i) {
      auto up = stranger_connects(peer->id, target, path.delay);
      EXPECT_TRUE(up) << "dial " << i << ": " << up.error().message;
    }
  }
  {
    SCOPED_TRACE("a household's own: b fetches a's share");
    const fs::path destination = b.root() / "Downloads" / "share.bin";
    fs::create_directories(destination.parent_path());
    const json received =
        b.call("receive", json{{"ticket", ticket}, {"destination", destination.string()}}, 60s);
    EXPECT_TRUE(received.value("ok", false)) << received;
    EXPECT_TRUE(same_bytes(a.root() / "outbox" / "share.bin", destination));
  }
  // However often a token-bearing Initial came again, it began one handshake at most.
  EXPECT_LE(flood.most_handshakes_per_token(), 1u);
  std::cout << "the attacker replayed " << flood.replayed() << " Initials of " << flood.tokens()
            << " tokens\n";
  flood.stop();
}

}  // namespace
}  // namespace bc::tests::e2e
