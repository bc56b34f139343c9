// A stranger's attack on a device's memory, made with our own p2p library: `count` clients, each
// with a freshly made key (no contact, never paired), connect to the device on the blob protocol
// over loopback, send the first 16 bytes of a request they never finish, and write on further
// streams that the device's handler does not read (up to a connection's whole receive window).
//
// StrangerAttack::start connects every client and starts their writes; the connections stay up
// until stop() (or destruction). writes_settled() says whether every write has ended (done or
// refused); a write the device's flow control holds back never ends, which is the point.
// Thread: the test thread drives it; the clients run on its own two-thread io_context.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blobs/protocol.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/testing/support.hpp"

namespace bc::tests::e2e {

// A /proc/<pid>/status field in bytes (VmRSS, VmHWM); 0 when unreadable.
inline std::uint64_t proc_status_bytes(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

// Where the ticket says its sender can be reached, as the p2p library dials it.
inline std::optional<p2p::PeerAddress> peer_of_ticket(const std::string& ticket_text) {
  auto ticket = core::addressing::read_blob_ticket(ticket_text);
  if (!ticket) return std::nullopt;
  p2p::PeerAddress peer{p2p::EndpointId(ticket->device_id.bytes()), std::nullopt, {}};
  for (const auto& socket : ticket->direct_addresses) {
    auto parsed = p2p::parse_socket_address(core::addressing::format_socket_address(socket));
    if (parsed) peer.direct_addresses.push_back(*parsed);
  }
  return peer;
}

// Whether a dial failed because the device turned its handshake away for room.
inline bool turned_away(const p2p::Error& e) {
  return e.message.find("turned the handshake away") != std::string::npos;
}

class StrangerAttack {
 public:
  struct Shape {
    int clients = 100;
    int streams_per_client = 12;               // written on besides the unfinished request
    std::size_t bytes_per_stream = 2 << 20;    // 12 × 2 MiB: a connection's whole window
  };

  StrangerAttack() = default;
  StrangerAttack(const StrangerAttack&) = delete;
  StrangerAttack& operator=(const StrangerAttack&) = delete;
  ~StrangerAttack() { stop(); }

  // Connects every client (each on an endpoint of its own, all at once, so that every client's
  // first stream is taken up within a moment of the others') and starts the writes. Returns how
  // many clients got a connection.
  int start(const p2p::PeerAddress& peer, Shape shape) {
    payload_ = std::make_shared<std::vector<std::uint8_t>>(shape.bytes_per_stream, 0x5a);
    std::vector<std::future<std::optional<p2p::Connection>>> dials;
    for (int i = 0; i < shape.clients; ++i) {
      p2p::EndpointOptions options(p2p::SecretKey::generate());
      options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
      options.relay_urls.clear();
      options.publish_address = false;
      options.hole_punching = false;
      auto endpoint = p2p::Endpoint::bind(rt_.executor(), std::move(options));
      if (!endpoint) continue;
      endpoints_.push_back(*endpoint);
      dials.push_back(
          asio::co_spawn(rt_.executor(), open_request(*endpoint, peer), asio::use_future));
    }
    int connected = 0;
    for (auto& dial : dials) {
      auto conn = dial.get();
      if (!conn) continue;
      ++connected;
      connections_.push_back(*conn);
      for (int s = 0; s < shape.streams_per_client; ++s) {
        ++writes_started_;
        asio::co_spawn(rt_.executor(), write_unread(*conn, payload_, writes_ended_),
                       asio::detached);
      }
    }
    return connected;
  }

  bool writes_settled() const { return writes_ended_->load() == writes_started_; }

  // Closes every client's connection and endpoint.
  void stop() {
    for (auto& c : connections_) c.close(0, "done");
    connections_.clear();
    for (auto& e : endpoints_) rt_.run(close_endpoint(e));
    endpoints_.clear();
  }

 private:
  static asio::awaitable<std::optional<p2p::Connection>> open_request(p2p::Endpoint endpoint,
                                                                      p2p::PeerAddress peer) {
    // All dial at once from one address, more than the device takes handshakes from one source
    // while they are in progress: those beyond are turned away at once and dial again, as an
    // attacker would, so that every client gets in however fast the handshakes end.
    auto conn = co_await endpoint.connect(peer, std::string(blobs::kTransferProtocolName));
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int again = 1; !conn && again <= 100 && turned_away(conn.error()); ++again) {
      pause.expires_after(std::chrono::milliseconds(10 * std::min(again, 10)));
      co_await pause.async_wait(asio::use_awaitable);
      conn = co_await endpoint.connect(peer, std::string(blobs::kTransferProtocolName));
    }
    if (!conn) co_return std::nullopt;
    auto stream = co_await conn->open_bi();
    if (!stream) co_return std::nullopt;
    // The start of a request, never finished: the handler waits on it.
    const std::vector<std::uint8_t> start(16, 0x01);
    if (!co_await stream->write_all(start)) co_return std::nullopt;
    co_return *conn;
  }
  static asio::awaitable<void> write_unread(p2p::Connection conn,
                                            std::shared_ptr<std::vector<std::uint8_t>> payload,
                                            std::shared_ptr<std::atomic<int>> ended) {
    auto stream = co_await conn.open_bi();
    if (stream) (void)co_await stream->write_all(*payload);
    ++*ended;
  }
  static asio::awaitable<void> close_endpoint(p2p::Endpoint endpoint) { co_await endpoint.close(); }

  p2p::testing::Runtime rt_;
  std::shared_ptr<std::vector<std::uint8_t>> payload_;
  std::vector<p2p::Endpoint> endpoints_;
  std::vector<p2p::Connection> connections_;
  int writes_started_ = 0;
  // Shared with the writers, which may end after this object.
  std::shared_ptr<std::atomic<int>> writes_ended_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace bc::tests::e2e
