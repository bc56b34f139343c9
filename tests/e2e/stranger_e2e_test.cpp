// What a stranger (a peer with a freshly made key: no contact, never paired) can make a device
// hold, tried as an attacker would with clients of our own p2p library against a real device
// process on loopback: the memory its unread streams take, the memory a ticket holder's resume
// lists take, and the connections one key may keep.
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <signal.h>
#include <filesystem>
#include <string>
#include <thread>

#include "core/offers/offer.hpp"
#include "core/signal/offer_protocol.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/e2e/stranger_attack.hpp"
#include "tests/e2e/ticket_flood.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

class StrangerE2eTest : public DeviceTest {
 protected:
  // A file of `size` bytes sent from `device`: its ticket.
  std::string shared_file(DeviceProcess& device, const std::string& name, std::uint64_t size) {
    const fs::path path = device.root() / "outbox" / name;
    fs::create_directories(path.parent_path());
    write_pattern_file(path, size, size);
    const json sent = ok_result(device.call("send_file", json{{"path", path.string()}}));
    return sent.value("ticket", std::string());
  }
};

TEST_F(StrangerE2eTest, AHundredStrangersWithUnreadStreamsLeaveTheDeviceItsMemoryAndItsReceives) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const std::string ticket = shared_file(a, "report.bin", 1'000'003);
  auto peer = peer_of_ticket(ticket);
  ASSERT_TRUE(peer) << ticket;

  const std::uint64_t before = proc_status_bytes(a.pid(), "VmRSS");
  ASSERT_GT(before, 0u);
  StrangerAttack attack;
  // The device is held still while the hundred dial, so that it meets all their handshakes at
  // once, more than it takes from one address, as a device on a busy machine does: those beyond
  // are turned away and told, and dial again. (One that pushed out the oldest without a word
  // left 21 of 100 to their time-out here, as under a loaded ctest run.)
  ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
  std::thread wake([&] {
    std::this_thread::sleep_for(300ms);
    ::kill(a.pid(), SIGCONT);
  });
  const int connected = attack.start(*peer, {});
  wake.join();
  ASSERT_EQ(connected, 100);
  // Held past the provider's time for a request (10 s from each client's first stream), after
  // which the device takes up the streams that waited: a device that gives them room to fill
  // grows with the time the strangers stay. Eight waiting streams of 64 KiB per client is 50 MiB
  // and the connections themselves take about 10 MiB (the device rose by 69 MiB here); one that
  // gathered each taken-up stream's 2 MiB as a request had risen by 309 MiB at this point. The
  // peak is watched meanwhile, so that a growing device fails as soon as it passes the bound.
  constexpr std::uint64_t kBound = 160 * kMiB;
  const auto until = std::chrono::steady_clock::now() + 12s;
  while (std::chrono::steady_clock::now() < until && a.peak_rss_bytes() < before + kBound)
    std::this_thread::sleep_for(50ms);
  const std::uint64_t rise = a.peak_rss_bytes() - before;
  EXPECT_LT(rise, kBound) << "the device's memory rose by " << rise / kMiB << " MiB";

  // While the strangers hold their connections, a receive from the device goes through.
  const fs::path destination = b.root() / "Downloads" / "report.bin";
  fs::create_directories(destination.parent_path());
  const json received = ok_result(
      b.call("receive", json{{"ticket", ticket}, {"destination", destination.string()}}, 30s));
  EXPECT_EQ(received.value("bytes", 0), 1'000'003);
  EXPECT_TRUE(same_bytes(a.root() / "outbox" / "report.bin", destination));
  attack.stop();
}

// Whoever holds a ticket knows a root the device serves. Two keys with sixteen connections each
// send request after request for a shared file's root and a shared folder's, every one a resume
// list of ever higher indices up to just under the size limit, never finished. A file has one
// blob and the folder of two files four, so all but the first few entries name nothing: the
// device refuses them as they come and holds next to nothing. One that kept every entry (about
// 64 bytes each, 16 times the wire) until the request ended passed the bound here within two
// seconds (and rose by 812 MiB in 10 s in bc_stranger_bench). The peak is watched, so that a
// growing device fails as soon as it passes the bound.
TEST_F(StrangerE2eTest, TicketHoldersFloodingResumeListsLeaveTheDeviceItsMemory) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const std::string file_ticket = shared_file(a, "report.bin", 1'000'003);
  const json folder =
      ok_result(a.call("share_collection",
                       json{{"name", "photos"},
                            {"entries", json::array({json{{"name", "a.txt"}, {"text", "one"}},
                                                     json{{"name", "b.txt"}, {"text", "two"}}})}}));
  auto peer = peer_of_ticket(file_ticket);
  ASSERT_TRUE(peer) << file_ticket;
  std::vector<TicketFlood::Target> targets;
  for (const std::string& text : {file_ticket, folder.value("ticket", std::string())}) {
    auto ticket = core::addressing::read_blob_ticket(text);
    ASSERT_TRUE(ticket) << text;
    targets.push_back({ticket->format, ticket->hash});
  }
  ASSERT_EQ(targets[1].format, blobs::BlobFormat::hash_seq);

  const std::uint64_t before = proc_status_bytes(a.pid(), "VmRSS");
  ASSERT_GT(before, 0u);
  TicketFlood flood;
  ASSERT_EQ(flood.start(*peer, targets, {}), 32);
  constexpr std::uint64_t kBound = 64 * kMiB;
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until && a.peak_rss_bytes() < before + kBound)
    std::this_thread::sleep_for(50ms);
  const std::uint64_t rise = a.peak_rss_bytes() - before;
  EXPECT_LT(rise, kBound) << "the device's memory rose by " << rise / kMiB << " MiB";
  // Every connection got at least one request in (and refused, once the device refuses them).
  EXPECT_GE(flood.requests_started(), 32u);

  // Meanwhile the file still goes to someone who receives it.
  const fs::path destination = b.root() / "Downloads" / "report.bin";
  fs::create_directories(destination.parent_path());
  const json received = ok_result(
      b.call("receive", json{{"ticket", file_ticket}, {"destination", destination.string()}}, 30s));
  EXPECT_EQ(received.value("bytes", 0), 1'000'003);
  flood.stop();
}

asio::awaitable<std::optional<p2p::Connection>> dial(p2p::Endpoint endpoint,
                                                     p2p::PeerAddress peer) {
  auto conn = co_await endpoint.connect(peer, std::string(blobs::kTransferProtocolName));
  if (!conn) co_return std::nullopt;
  co_return *conn;
}

// Whether the connection ends within `limit`.
asio::awaitable<bool> ends_within(p2p::Connection conn, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (conn.closed() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0;
}

TEST_F(StrangerE2eTest, OneKeyKeepsAtMostSixteenConnectionsToTheDevice) {
  auto& a = start_device("a");
  auto peer = peer_of_ticket(shared_file(a, "note.txt", 100));
  ASSERT_TRUE(peer);
  p2p::testing::Runtime rt;
  p2p::EndpointOptions options(p2p::SecretKey::generate());
  options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  options.relay_urls.clear();
  options.publish_address = false;
  options.hole_punching = false;
  auto endpoint = p2p::Endpoint::bind(rt.executor(), std::move(options));
  ASSERT_TRUE(endpoint);
  std::vector<p2p::Connection> conns;
  for (int i = 0; i < 20; ++i) {
    auto conn = rt.run(dial(*endpoint, *peer));
    ASSERT_TRUE(conn) << "dial " << i;
    conns.push_back(*conn);
  }
  // The device names nothing to wait for on the connections it keeps: a second is ample for the
  // close of those it refuses, which it sends as soon as the handshake is done.
  int ended = 0;
  for (int i = 0; i < 20; ++i) {
    const bool gone = rt.run(ends_within(conns[static_cast<std::size_t>(i)], i < 16 ? 1ms : 1000ms));
    if (i < 16) {
      EXPECT_FALSE(gone) << "connection " << i << " of the first sixteen ended";
    } else {
      ended += gone;
    }
  }
  EXPECT_EQ(ended, 4);
  // A new key is a new peer: it still gets in.
  p2p::EndpointOptions other(p2p::SecretKey::generate());
  other.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  other.relay_urls.clear();
  other.publish_address = false;
  other.hole_punching = false;
  auto fresh = p2p::Endpoint::bind(rt.executor(), std::move(other));
  ASSERT_TRUE(fresh);
  auto conn = rt.run(dial(*fresh, *peer));
  ASSERT_TRUE(conn);
  EXPECT_FALSE(rt.run(ends_within(*conn, 300ms)));
  for (auto& c : conns) c.close(0, "done");
  conn->close(0, "done");
  rt.run([](p2p::Endpoint e, p2p::Endpoint f) -> asio::awaitable<void> {
    co_await e.close();
    co_await f.close();
  }(*endpoint, *fresh));
}

TEST_F(StrangerE2eTest, AStrangersOffersLeaveAFewRowsWithCleanedNamesAndTwoEvents) {
  auto& b = start_device("b");
  ok_result(b.call("inbox_open", json{{"folder", (b.root() / "Inbox").string()}, {"events", true}}));
  ok_result(b.call("router_start"));
  auto& a = start_device("a");
  const std::string to = ok_result(b.call("my_address_code"))["code"].get<std::string>();
  const std::string long_name = std::string(60'000, 'x') + ".txt";
  for (int i = 0; i < 12; ++i) {
    const json answer =
        ok_result(a.call("offer_direct", json{{"to", to}, {"name", long_name}}), "offer");
    EXPECT_EQ(answer.value("answer", ""), "rejected: not in contacts") << "offer " << i;
  }
  // Three a minute from one sender (kUnknownOffersPerSenderPerMinute), each with the name cut
  // as file names are cleaned.
  const json rows = query_rows(b.history_db(), "SELECT name, status FROM offers");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row["status"], "rejected_unknown");
    EXPECT_LE(row["name"].get<std::string>().size(), 120u);
    EXPECT_TRUE(row["name"].get<std::string>().starts_with("xxxx"));
  }
  // The first is told at once, the other eleven (recorded or not) as one summary after the
  // burst's window (kUnknownOfferBurstWindow).
  const auto event = b.wait_event("inbox-event", 5s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["kind"], "rejected_unknown");
  EXPECT_LE((*event)["name"].get<std::string>().size(), 120u);
  const auto summary = b.wait_event("inbox-event", 15s);
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["kind"], "rejected_unknown_burst");
  EXPECT_EQ((*summary)["count"], 11);
  EXPECT_FALSE(b.wait_event("inbox-event", 300ms));
}

// One offer from a freshly made key bound to `bind`, as a stranger's client of our own library
// sends it: the recipient's answer, or the failure's text.
asio::awaitable<std::string> offer_from_fresh_key(p2p::PeerAddress peer, std::string bind,
                                                  std::string name) {
  p2p::EndpointOptions options(p2p::SecretKey::generate());
  options.bind_addresses = {{asio::ip::make_address(bind), 0}};
  options.relay_urls.clear();
  options.publish_address = false;
  options.hole_punching = false;
  auto endpoint = p2p::Endpoint::bind(co_await asio::this_coro::executor, std::move(options));
  if (!endpoint) co_return "no endpoint";
  std::string answer;
  if (auto conn = co_await endpoint->connect(peer, std::string(core::signal::OFFER_ALPN))) {
    if (auto stream = co_await conn->open_bi()) {
      core::offers::Offer offer;
      offer.request_id = "flood";
      offer.name = name;
      offer.ticket = "blobticket";
      const std::string bytes = core::offers::write_offer_json(offer);
      if (co_await stream->write_all(
              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) &&
          co_await stream->finish()) {
        auto read = co_await stream->read_to_end(core::signal::OFFER_ANSWER_LIMIT);
        answer = read ? std::string(read->begin(), read->end()) : read.error().message;
      }
    }
    conn->close(0, core::signal::kDoneReason);
  } else {
    answer = conn.error().message;
  }
  co_await endpoint->close();
  co_return answer;
}

// Forty fresh keys from one address offer within a minute; a real newcomer (another device, not
// a contact, from another address) offers in the same minute. Keys cost nothing, addresses do:
// the forty take their address's few recorded offers and the newcomer's is still recorded. The
// page hears the first stranger's offer at once and the rest of the burst as one summary, not a
// toast each. Before offers were counted by address too, the forty used up the thirty recorded
// offers a minute of all strangers together and the newcomer's was never recorded or shown.
TEST_F(StrangerE2eTest, FortyFreshKeysFromOneAddressLeaveANewcomersOfferRecordedAndAreOneSummary) {
  auto& b = start_device("b");
  ok_result(
      b.call("inbox_open", json{{"folder", (b.root() / "Inbox").string()}, {"events", true}}));
  ok_result(b.call("router_start"));
  const std::string to = ok_result(b.call("my_address_code"))["code"].get<std::string>();
  auto address = core::addressing::parse_peer_address(to);
  ASSERT_TRUE(address) << to;
  p2p::PeerAddress peer{p2p::EndpointId(address->id.bytes()), std::nullopt, {}};
  for (const auto& entry : address->addrs)
    if (const auto* socket = std::get_if<core::addressing::SocketAddress>(&entry))
      if (auto parsed = p2p::parse_socket_address(core::addressing::format_socket_address(*socket)))
        peer.direct_addresses.push_back(*parsed);

  // The newcomer is a device of its own, reaching b from another loopback address; started
  // first, so that its offer follows the forty at once.
  auto& c = start_device("c", {{"BRINDLECOVE_BIND_ADDRESSES", "127.0.0.3:0"}});
  const std::string newcomer = ok_result(c.call("device_id"))["device_id"].get<std::string>();
  p2p::testing::Runtime rt;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(rt.run(offer_from_fresh_key(peer, "127.0.0.1", "flood" + std::to_string(i) + ".txt")),
              "rejected: not in contacts")
        << "offer " << i;
  }
  const json answer =
      ok_result(c.call("offer_direct", json{{"to", to}, {"name", "hello.txt"}}), "offer");
  EXPECT_EQ(answer.value("answer", ""), "rejected: not in contacts");

  const json newcomers = query_rows(
      b.history_db(), "SELECT name, status FROM offers WHERE peer_id = '" + newcomer + "'");
  EXPECT_EQ(newcomers.size(), 1u) << "the newcomer's offer was not recorded";
  if (!newcomers.empty()) {
    EXPECT_EQ(newcomers[0]["name"], "hello.txt");
    EXPECT_EQ(newcomers[0]["status"], "rejected_unknown");
  }
  // The forty's address records a few of theirs (ten a minute), beside the newcomer's.
  EXPECT_LE(query_rows(b.history_db(), "SELECT peer_id FROM offers").size(), 11u);

  // The first offer is its own event; the rest of the burst comes as a summary that counts
  // them (a loaded machine may put the newcomer's after the summary: then it is an event of its
  // own again). Every one of the 41 is told, in at most three events.
  std::vector<json> events;
  std::uint64_t told = 0;
  int summaries = 0;
  while (events.size() <= 3) {
    const auto event = b.wait_event("inbox-event", summaries ? 1s : 15s);
    if (!event) break;
    events.push_back(*event);
    if ((*event)["kind"] == "rejected_unknown_burst") {
      ++summaries;
      told += (*event)["count"].get<std::uint64_t>();
    } else {
      EXPECT_EQ((*event)["kind"], "rejected_unknown");
      ++told;
    }
  }
  EXPECT_LE(events.size(), 3u);
  EXPECT_EQ(summaries, 1);
  EXPECT_EQ(told, 41u);
  if (!events.empty()) {
    EXPECT_EQ(events[0]["kind"], "rejected_unknown");
  }
}

}  // namespace
}  // namespace bc::tests::e2e
