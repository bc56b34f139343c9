// A household's own traffic while one address answers a device's Retries and replays the
// Initials it answered with, round-robin, `rate` a second (p2p/testing/retry_flood.hpp): a
// contact's fetch of a 2 MB share, its offer, and an offer to it (which it fetches by dialling
// back), first on loopback and then with the contact's dials to the device over a path that holds
// every packet 50 ms each way (a 100 ms round trip), with four dials of a stranger over that
// path beside them.
#include "bench/stranger/retry_flood_figure.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/stranger/figure_units.hpp"
#include "core/addressing/address_code.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "p2p/testing/retry_flood.hpp"
#include "p2p/testing/udp_proxy.hpp"
#include "tests/e2e/cap_attack.hpp"
#include "tests/e2e/stranger_attack.hpp"

namespace bc::bench::stranger {

namespace fs = std::filesystem;
using tests::e2e::DeviceProcess;
using tests::e2e::json;

namespace {


// Times fetches and offers between two devices while one address floods `a` with replayed
// Initials, first straight over loopback, then through a proxy that delays each packet, and last
// dials `a` as a stranger through such proxies. A call is steered onto a proxy by rewriting its
// ticket or address code, which keeps the identity and swaps the direct addresses. The flood has
// to gather tokens before the timing starts and runs until the last dial is done. Replies are
// unwrapped to their `result`, or to an empty object, so that callers' defaults apply. A timed
// call that fails is printed and the figure goes on.
json result_of(const json& reply) { return reply.value("result", json::object()); }

std::string socket_text(const asio::ip::udp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// The ticket (or address code) with `via` as its only direct address.
std::string ticket_via(const std::string& text, const asio::ip::udp::endpoint& via) {
  // The whole address list is replaced, not added to, so that the direct path cannot be picked
  // over the slow one. If either text does not parse, the ticket comes back as it was.
  auto ticket = core::addressing::read_blob_ticket(text);
  auto socket = core::addressing::parse_socket_address(socket_text(via));
  if (!ticket || !socket) return text;
  ticket->direct_addresses = {*socket};
  return core::addressing::write_blob_ticket(*ticket);
}
// The same for an address code, with the same fallback to the text it was given.
std::string code_via(const std::string& text, const asio::ip::udp::endpoint& via) {
  auto address = core::addressing::parse_peer_address(text);
  auto socket = core::addressing::parse_socket_address(socket_text(via));
  if (!address || !socket) return text;
  address->addrs = {*socket};
  return core::addressing::format_address_code(*address);
}

// Counts every receive in the device's history, whatever its status, as the mark that
// receive_finished has to pass.
std::size_t receives_of(DeviceProcess& device) {
  return tests::e2e::query_rows(device.history_db(),
                                "SELECT id FROM transfers WHERE direction='receive'")
      .size();
}

// Seconds until `device` has more finished receives than `before`, or -1 after 60 s.
double receive_finished(DeviceProcess& device, std::size_t before,
                        std::chrono::steady_clock::time_point start) {
  // Finished means no longer active, however it ended. With 3 old receives the mark is 3: a new
  // one is not counted while active, and makes it 4 when it ends. This needs the old ones to have
  // ended before the offer. Looking every 20 ms limits how exact the time is.
  while (seconds_since(start) < 60) {
    const json rows = tests::e2e::query_rows(
        device.history_db(),
        "SELECT status FROM transfers WHERE direction='receive' AND status!='active'");
    if (rows.size() > before) return seconds_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// An offer of a fresh 100 KB file from `from` to the address code `to_code` of `to`.
void time_offer(DeviceProcess& from, DeviceProcess& to, const std::string& to_code,
                const std::string& name, const std::string& label) {
  const fs::path path = from.root() / "outbox" / name;
  fs::create_directories(path.parent_path());
  tests::e2e::write_pattern_file(path, 100'000, 3);
  const json sent = result_of(from.call("send_file", json{{"path", path.string()}}));
  // Counted before the offer goes out, because the other side may start its receive before the
  // answer is back.
  const std::size_t before = receives_of(to);
  const auto start = std::chrono::steady_clock::now();
  const json reply = from.call("offer_send",
                               json{{"send", sent.value("send", 0)},
                                    {"to", to_code},
                                    {"name", name},
                                    {"recipient", to.name()}},
                               std::chrono::seconds(90));
  const double answered = seconds_since(start);
  const bool ok = reply.value("ok", false);
  // Both times run from the same start, so the receive's includes the wait for the answer. An
  // offer that failed is not waited for and shows -1.00.
  const double received = ok ? receive_finished(to, before, start) : -1;
  // The strings behind these c_str() calls are temporaries that last until the printf ends; a
  // pointer kept from them in a variable would dangle.
  std::printf("%s: answer %s in %.2f s, received in %.2f s\n", label.c_str(),
              ok ? result_of(reply).value("answer", "?").c_str() : reply.dump().c_str(), answered,
              received);
}

void time_fetch(DeviceProcess& b, const std::string& ticket, const std::string& name,
                const std::string& label) {
  const fs::path destination = b.root() / "Downloads" / name;
  fs::create_directories(destination.parent_path());
  // The clock covers the whole blocking call, from dialling to the last byte or the error. A
  // failure prints the full reply.
  const auto start = std::chrono::steady_clock::now();
  const json received =
      b.call("receive", json{{"ticket", ticket}, {"destination", destination.string()}},
             std::chrono::seconds(90));
  std::printf("%s: %s in %.2f s\n", label.c_str(),
              received.value("ok", false) ? "ok" : received.dump().c_str(), seconds_since(start));
}

}  // namespace

int retry_flood_figure(DeviceProcess& a, DeviceProcess& b, int rate) {
  // Runs the same setup twice with the roles swapped, since offers go both ways below: each device
  // opens an inbox, starts its router and records the other as a contact.
  for (auto [to, from] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    to->call("inbox_open", json{{"folder", (to->root() / "Inbox").string()}});
    to->call("router_start");
    to->call("contact_upsert",
             json{{"name", from->name()},
                  {"reference", result_of(from->call("device_id")).value("device_id", "")}});
  }
  const fs::path share = a.root() / "outbox" / "flooded.bin";
  fs::create_directories(share.parent_path());
  tests::e2e::write_pattern_file(share, 2'000'000, 11);
  const std::string ticket =
      result_of(a.call("send_file", json{{"path", share.string()}})).value("ticket", "");
  const std::string a_code = result_of(a.call("my_address_code")).value("code", "");
  const std::string b_code = result_of(b.call("my_address_code")).value("code", "");
  auto peer = tests::e2e::peer_of_ticket(ticket);
  if (!peer) {
    std::fprintf(stderr, "no ticket for the Retry flood\n");
    return 1;
  }
  // The flood and the proxies all aim at one IPv4 address of `a`, so its ticket must hold one; if
  // there are several, the last is used.
  asio::ip::udp::endpoint target;
  for (const auto& address : peer->direct_addresses)
    if (address.address().is_v4()) target = address;

  p2p::testing::RetryFlood::Shape shape;
  shape.rate = rate;
  p2p::testing::RetryFlood flood(peer->id, target, shape);
  if (!flood.start()) return 1;
  const auto started = std::chrono::steady_clock::now();
  // Waits for 200 tokens or 20 s, whichever comes first, and goes on with what there is; the count
  // is printed below.
  while (flood.tokens() < 200 && seconds_since(started) < 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The rate is measured, not assumed: the counter is read, a second passes, and the difference is
  // divided by the time that really went by. From 12,000 to 17,000 in 1.00 s prints 5000. The
  // token time has that second taken off again.
  const std::uint64_t replayed_before = flood.replayed();
  const auto counted = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf(
      "retry flood from 127.0.0.2: %zu tokens in %.1f s, replaying %.0f Initials a second\n",
      flood.tokens(), seconds_since(started) - 1,
      static_cast<double>(flood.replayed() - replayed_before) / seconds_since(counted));

  const std::string during =
      " while one address replays Retry-token Initials at " + std::to_string(rate) + "/s";
  time_fetch(b, ticket, "flooded-1.bin", "contact's fetch of 2 MB" + during);
  time_offer(b, a, a_code, "flood-from-b.bin", "contact's offer" + during);
  // Here `b` has to dial `a` to fetch the file, so this offer too meets the flood.
  time_offer(a, b, b_code, "flood-from-a.bin", "offer to the contact (who dials back)" + during);

  {
    p2p::testing::UdpProxy::Options options;
    options.back_address = asio::ip::make_address("127.0.0.3");
    // Applied in each direction, so 50 ms makes the 100 ms round trip named in the labels.
    options.delay = std::chrono::milliseconds(50);
    p2p::testing::UdpProxy path(target, std::move(options));
    const std::string slow = ", with a 100 ms round trip to the device";
    time_fetch(b, ticket_via(ticket, path.front()), "flooded-2.bin",
               "contact's fetch of 2 MB" + during + slow);
    time_offer(b, a, code_via(a_code, path.front()), "flood-slow-from-b.bin",
               "contact's offer" + during + slow);
  }
  {
    // A stranger's own dials, each on a path of its own (a fresh address for the device).
    int up = 0;
    double slowest = 0;
    // One dial at a time. The proxy is declared first in each pass, so it outlives the runtime and
    // the endpoint that use it.
    for (int i = 0; i < 4; ++i) {
      p2p::testing::UdpProxy::Options options;
      options.back_address = asio::ip::make_address("127.0.0.4");
      options.delay = std::chrono::milliseconds(50);
      p2p::testing::UdpProxy path(target, std::move(options));
      p2p::testing::Runtime rt;
      auto endpoint = p2p::Endpoint::bind(rt.executor(), tests::e2e::stranger_options());
      // An endpoint that cannot be bound counts as a dial that did not connect, and prints
      // nothing.
      if (!endpoint) continue;
      const auto start = std::chrono::steady_clock::now();
      // The endpoint and the address are parameters, not captures: a coroutine copies its
      // parameters into its frame, while captures live only as long as the lambda object.
      auto conn = rt.run([](p2p::Endpoint e,
                            p2p::PeerAddress to) -> asio::awaitable<p2p::Result<p2p::Connection>> {
        co_return co_await e.connect(std::move(to), std::string(blobs::kTransferProtocolName));
      }(*endpoint, p2p::PeerAddress{peer->id, std::nullopt, {path.front()}}));
      // Failed dials count towards the slowest too.
      slowest = std::max(slowest, seconds_since(start));
      if (conn) {
        ++up;
        conn->close(0, "done");
      } else {
        std::printf("a stranger's dial failed: %s\n", conn.error().message.c_str());
      }
      // Closed while its runtime still exists, whether or not the dial went through.
      rt.run([](p2p::Endpoint e) -> asio::awaitable<void> { co_await e.close(); }(*endpoint));
    }
    std::printf(
        "a stranger's dials%s, with a 100 ms round trip: %d of 4 connected, the slowest "
        "in %.2f s\n",
        during.c_str(), up, slowest);
  }
  // Read before the flood stops, so it covers the whole run, slow paths and the stranger's dials
  // included.
  std::printf("handshakes one token began at most: %zu\n", flood.most_handshakes_per_token());
  flood.stop();
  return 0;
}

}  // namespace bc::bench::stranger
