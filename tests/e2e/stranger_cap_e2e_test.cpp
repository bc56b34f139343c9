// Strangers that fill a device's incoming connections must not lock out the people it knows:
// tried as an attacker would, with clients of our own p2p library against real device processes
// on loopback. Keys cost nothing, so the cap (EndpointOptions::max_incoming_connections, 256) is
// held by 17 fresh keys of 16 connections each, each key at an address of its own, every one with
// a request open it never finishes;
// a contact's fetch, its offer and the device's own offer (whose recipient dials back) must still
// go through. Without any key, client Initials that never finish must not close the endpoint.
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/cap_attack.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/e2e/stranger_attack.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kCap = 256;
// What "going through" means while the cap is held: each of these takes well under a second
// on loopback; before known peers had room, the fetch failed after 47 s and the offers after
// 10 s.
constexpr auto kThrough = 5s;

class StrangerCapE2eTest : public DeviceTest {
 protected:
  static std::string device_id_of(DeviceProcess& device) {
    return ok_result(device.call("device_id"))["device_id"].get<std::string>();
  }
  static std::string address_of(DeviceProcess& device) {
    return ok_result(device.call("my_address_code"))["code"].get<std::string>();
  }
  // A file of `size` bytes on `device` under outbox/, sent (served): the send_file result.
  static json sent_file(DeviceProcess& device, const std::string& name, std::uint64_t size) {
    const fs::path path = device.root() / "outbox" / name;
    fs::create_directories(path.parent_path());
    write_pattern_file(path, size, size);
    return ok_result(device.call("send_file", json{{"path", path.string()}}));
  }
  // `to` takes offers from `from` straight into its inbox folder.
  static void takes_offers_from(DeviceProcess& to, DeviceProcess& from) {
    ok_result(to.call("inbox_open", json{{"folder", (to.root() / "Inbox").string()}}));
    ok_result(to.call("router_start"));
    ok_result(
        to.call("contact_upsert", json{{"name", from.name()}, {"reference", device_id_of(from)}}));
  }
  // The first finished receive row of `device` within `limit`, or null.
  static json finished_receive(DeviceProcess& device, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const json rows = query_rows(device.history_db(),
                                   "SELECT status, error FROM transfers "
                                   "WHERE direction='receive' AND status!='active'");
      if (!rows.empty()) return rows[0];
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }
  // Offers `name` (`size` bytes) from `from` to `to`: the answer `from` got within kThrough, and
  // `to`'s receive of it finished within kThrough after that.
  void offer_goes_through(DeviceProcess& from, DeviceProcess& to, const std::string& name) {
    SCOPED_TRACE(from.name() + " offers to " + to.name());
    const json sent = sent_file(from, name, 100'000);
    const json reply = from.call("offer_send",
                                 json{{"send", sent["send"]},
                                      {"to", address_of(to)},
                                      {"name", name},
                                      {"recipient", to.name()}},
                                 kThrough);
    ASSERT_TRUE(reply.value("ok", false)) << reply;
    EXPECT_EQ(reply["result"]["answer"], "accept");
    const json row = finished_receive(to, kThrough);
    ASSERT_FALSE(row.is_null()) << "the receive of the offered file did not finish";
    EXPECT_EQ(row["status"], "done") << row;
  }
};

TEST_F(StrangerCapE2eTest, StrangersHoldingTheCapLeaveRoomForAContactsFetchAndOffers) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  takes_offers_from(a, b);
  takes_offers_from(b, a);
  const json shared = sent_file(a, "share.bin", 2'000'000);
  auto peer = peer_of_ticket(shared["ticket"].get<std::string>());
  ASSERT_TRUE(peer);

  CapHolder strangers;
  // One key more than the cap needs, each at an address of its own (one address holds no more
  // than its share): the last key's connections are beyond it.
  std::vector<std::string> addresses;
  for (int k = 0; k < kCap / 16 + 1; ++k) addresses.push_back("127.0.0." + std::to_string(10 + k));
  EXPECT_GE(strangers.start_from(*peer, addresses, 16), kCap);
  // Those beyond the cap are closed as their handshakes end (or were never answered).
  for (int i = 0; i < 100 && strangers.held() > kCap; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(strangers.held(), kCap) << "the strangers do not hold the cap";

  {
    SCOPED_TRACE("b fetches a's share");
    const fs::path destination = b.root() / "Downloads" / "share.bin";
    fs::create_directories(destination.parent_path());
    const json received =
        b.call("receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}},
               kThrough);
    EXPECT_TRUE(received.value("ok", false)) << received;
    EXPECT_TRUE(same_bytes(a.root() / "outbox" / "share.bin", destination));
  }
  offer_goes_through(b, a, "from-b.bin");
  offer_goes_through(a, b, "from-a.bin");
  // Each known peer's connection took the place of one stranger's at most (one that finished
  // may have given its place back to the next); the rest still hold on.
  EXPECT_GE(strangers.held(), kCap - 3);
}

TEST_F(StrangerCapE2eTest, ReplayedInitialsThatNeverFinishLeaveRoomForAnHonestDial) {
  auto& a = start_device("a");
  auto peer = peer_of_ticket(sent_file(a, "note.txt", 100)["ticket"].get<std::string>());
  ASSERT_TRUE(peer);
  const auto initials = replayed_initials(peer->id, 300);
  ASSERT_EQ(initials.size(), 300u);
  // Sent from one socket that never answers: none of them ever finishes. Paced, so that the
  // device's socket buffer takes every one.
  asio::io_context io;
  asio::ip::udp::socket replayer(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::endpoint target;
  for (const auto& address : peer->direct_addresses)
    if (address.address().is_v4()) target = address;
  ASSERT_NE(target.port(), 0);
  for (const auto& initial : initials) {
    replayer.send_to(asio::buffer(initial), target);
    std::this_thread::sleep_for(1ms);
  }
  // An honest dial within its own 3 s limit (the device gives a handshake 10 s).
  p2p::testing::Runtime rt;
  auto options = stranger_options();
  options.handshake_timeout = 3s;
  auto endpoint = p2p::Endpoint::bind(rt.executor(), std::move(options));
  ASSERT_TRUE(endpoint);
  p2p::PeerAddress v4{peer->id, std::nullopt, {target}};
  auto conn = rt.run(
      [](p2p::Endpoint e, p2p::PeerAddress to) -> asio::awaitable<p2p::Result<p2p::Connection>> {
        co_return co_await e.connect(std::move(to), std::string(blobs::kTransferProtocolName));
      }(*endpoint, v4));
  EXPECT_TRUE(conn) << conn.error().message;
  if (conn) conn->close(0, "done");
  rt.run([](p2p::Endpoint e) -> asio::awaitable<void> { co_await e.close(); }(*endpoint));
}

}  // namespace
}  // namespace bc::tests::e2e
