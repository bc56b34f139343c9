// Strangers that try to lock everyone else out of a device, made with our own p2p library.
//
// CapHolder: `keys` freshly made keys (keys cost nothing), each with up to `per_key` connections
// on the blob protocol. Every connection keeps a request open that it never finishes and opens
// another whenever the device ends one, so it is never without an open stream; a connection the
// device closes is not dialled again. held() counts the connections still open.
//
// replayed_initials: the first datagram (a client Initial) of `count` dials our library makes to
// `id` at a socket that never answers, each with its own connection id; sent again from anywhere
// they make a device start handshakes that never finish, without any key.
//
// RelayedAskers: strangers through a relay that keep asking for a share (see the class).
//
// Thread: the test thread drives them; the clients run on the holder's own io_context.
#pragma once

#include <poll.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blobs/protocol.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/testing/support.hpp"

namespace bc::tests::e2e {

// A client endpoint of a fresh key on `address` (any of 127/8: each is a source of its own to
// the device), with nothing of its own to publish or punch.
inline p2p::EndpointOptions stranger_options(const std::string& address = "127.0.0.1") {
  p2p::EndpointOptions options(p2p::SecretKey::generate());
  options.bind_addresses = {{asio::ip::make_address(address), 0}};
  options.relay_urls.clear();
  options.publish_address = false;
  options.hole_punching = false;
  return options;
}

class CapHolder {
 public:
  CapHolder() = default;
  CapHolder(const CapHolder&) = delete;
  CapHolder& operator=(const CapHolder&) = delete;
  ~CapHolder() { stop(); }

  // Dials every connection from `address`, each key's one after another and the keys at once;
  // returns how many handshakes succeeded (the device may close some of them at once). May be
  // called again, for more keys (from another address, say).
  int start(const p2p::PeerAddress& peer, int keys, int per_key,
            const std::string& address = "127.0.0.1") {
    std::vector<std::future<int>> dials;
    for (int k = 0; k < keys; ++k) {
      auto endpoint = p2p::Endpoint::bind(rt_.executor(), stranger_options(address));
      if (!endpoint) continue;
      endpoints_.push_back(*endpoint);
      dials.push_back(asio::co_spawn(rt_.executor(), dial_all(*endpoint, peer, per_key, held_),
                                     asio::use_future));
    }
    int up = 0;
    for (auto& d : dials) up += d.get();
    return up;
  }

  // As start, one key at each of `addresses`, all at once.
  int start_from(const p2p::PeerAddress& peer, const std::vector<std::string>& addresses,
                 int per_key) {
    std::vector<std::future<int>> dials;
    for (const auto& address : addresses) {
      auto endpoint = p2p::Endpoint::bind(rt_.executor(), stranger_options(address));
      if (!endpoint) continue;
      endpoints_.push_back(*endpoint);
      dials.push_back(asio::co_spawn(rt_.executor(), dial_all(*endpoint, peer, per_key, held_),
                                     asio::use_future));
    }
    int up = 0;
    for (auto& d : dials) up += d.get();
    return up;
  }

  int held() const { return held_->load(); }

  void stop() {
    for (auto& e : endpoints_) rt_.run(close_endpoint(e));
    endpoints_.clear();
  }

 private:
  static asio::awaitable<int> dial_all(p2p::Endpoint endpoint, p2p::PeerAddress peer, int count,
                                       std::shared_ptr<std::atomic<int>> held) {
    int up = 0;
    for (int i = 0; i < count; ++i) {
      auto conn = co_await endpoint.connect(peer, std::string(blobs::kTransferProtocolName));
      if (!conn) continue;
      ++up;
      ++*held;
      asio::co_spawn(endpoint.executor(), hold(*conn, held), asio::detached);
    }
    co_return up;
  }
  static asio::awaitable<void> hold(p2p::Connection conn, std::shared_ptr<std::atomic<int>> held) {
    const std::vector<std::uint8_t> start(16, 0x01);
    for (;;) {
      auto stream = co_await conn.open_bi();
      if (!stream) break;
      if (!co_await stream->write_all(start)) break;
      // Ends when the device resets the stream (its time for a request ran out) or the
      // connection ends; the next open tells which.
      std::array<std::uint8_t, 256> buf;
      (void)co_await stream->read(buf);
    }
    --*held;
  }
  static asio::awaitable<void> close_endpoint(p2p::Endpoint endpoint) { co_await endpoint.close(); }

  p2p::testing::Runtime rt_;
  std::vector<p2p::Endpoint> endpoints_;
  // Shared with the holding coroutines, which may end after this object.
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
};

// Ticket holders that ask for a whole share and never read the answer: `per_address`
// connections from each of `addresses` (one fresh key each, so the per-key limit does not
// count), each with one get request for `root`, sent whole and finished, whose answer stream is
// never read. The device's answer fills the fetcher's window and then waits. ended() counts the
// connections that ended, stalled() those the device closed for a stalled answer.
class UnreadFetchers {
 public:
  UnreadFetchers() = default;
  UnreadFetchers(const UnreadFetchers&) = delete;
  UnreadFetchers& operator=(const UnreadFetchers&) = delete;
  ~UnreadFetchers() { stop(); }

  // Returns how many requests were sent whole.
  int start(const p2p::PeerAddress& peer, const blobs::BlobHash& root,
            const std::vector<std::string>& addresses, int per_address) {
    blobs::Request request;
    request.root = root;
    request_ = std::make_shared<std::vector<std::uint8_t>>(blobs::encode_request(request));
    // Each address's one after another and the addresses at once, as CapHolder dials.
    std::vector<std::future<int>> dials;
    for (const auto& address : addresses) {
      auto endpoint = p2p::Endpoint::bind(rt_.executor(), stranger_options(address));
      if (!endpoint) continue;
      endpoints_.push_back(*endpoint);
      dials.push_back(asio::co_spawn(rt_.executor(),
                                     fetch_all(*endpoint, peer, per_address, request_, counts_),
                                     asio::use_future));
    }
    int sent = 0;
    for (auto& d : dials) sent += d.get();
    return sent;
  }

  int ended() const { return counts_->ended.load(); }
  int stalled() const { return counts_->stalled.load(); }

  void stop() {
    for (auto& e : endpoints_) rt_.run(close_endpoint(e));
    endpoints_.clear();
  }

 private:
  struct Counts {
    std::atomic<int> ended{0};
    std::atomic<int> stalled{0};
  };
  static asio::awaitable<int> fetch_all(p2p::Endpoint endpoint, p2p::PeerAddress peer, int count,
                                        std::shared_ptr<std::vector<std::uint8_t>> request,
                                        std::shared_ptr<Counts> counts) {
    int sent = 0;
    for (int i = 0; i < count; ++i) {
      const bool one = co_await fetch(endpoint, peer, request, counts);
      if (one) ++sent;
    }
    co_return sent;
  }
  static asio::awaitable<bool> fetch(p2p::Endpoint endpoint, p2p::PeerAddress peer,
                                     std::shared_ptr<std::vector<std::uint8_t>> request,
                                     std::shared_ptr<Counts> counts) {
    auto conn = co_await endpoint.connect(peer, std::string(blobs::kTransferProtocolName));
    if (!conn) co_return false;
    auto stream = co_await conn->open_bi();
    if (!stream) co_return false;
    auto written = co_await stream->write_all(*request);
    if (!written) co_return false;
    auto finished = co_await stream->finish();
    if (!finished) co_return false;
    asio::co_spawn(endpoint.executor(), watch(*conn, std::move(*stream), counts), asio::detached);
    co_return true;
  }
  // Holds the stream, unread, until the connection ends.
  static asio::awaitable<void> watch(p2p::Connection conn, p2p::Stream unread,
                                     std::shared_ptr<Counts> counts) {
    auto info = co_await conn.closed();
    if (info && info->kind == p2p::CloseInfo::Kind::peer && info->reason == "stalled")
      ++counts->stalled;
    ++counts->ended;
    (void)unread;
  }
  static asio::awaitable<void> close_endpoint(p2p::Endpoint endpoint) { co_await endpoint.close(); }

  p2p::testing::Runtime rt_;
  std::shared_ptr<std::vector<std::uint8_t>> request_;
  std::vector<p2p::Endpoint> endpoints_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// Strangers through a relay that hold places by using them: `keys` fresh keys on one machine,
// each with `per_key` connections to the device's id through the relay at `relay_url` (and no
// other address), every connection asking for `root` (in `format`) whole, reading the answer and asking again
// every `every`. Never idle, never late, never stalled. held() counts the connections still open;
// a connection the device closes is not dialled again, unless `again`: then it is dialled again
// at once, so that each place the attacker loses takes the next relayed stranger's.
class RelayedAskers {
 public:
  RelayedAskers() = default;
  RelayedAskers(const RelayedAskers&) = delete;
  RelayedAskers& operator=(const RelayedAskers&) = delete;
  ~RelayedAskers() { stop(); }

  // Returns how many connections got in (the device may close some at once).
  int start(const p2p::EndpointId& id, const std::string& relay_url, const blobs::BlobHash& root,
            blobs::BlobFormat format, int keys, int per_key, std::chrono::milliseconds every,
            bool again = false) {
    blobs::Request request;
    request.root = root;
    request.format = format;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(blobs::encode_request(request));
    std::vector<std::future<int>> dials;
    for (int k = 0; k < keys; ++k) {
      auto options = stranger_options();
      options.relay_urls = {relay_url};
      auto endpoint = p2p::Endpoint::bind(rt_.executor(), std::move(options));
      if (!endpoint) continue;
      endpoints_.push_back(*endpoint);
      dials.push_back(asio::co_spawn(
          rt_.executor(),
          dial_all(*endpoint, p2p::PeerAddress{id, relay_url, {}}, per_key, bytes, every, again,
                   held_),
          asio::use_future));
    }
    int up = 0;
    for (auto& d : dials) up += d.get();
    return up;
  }

  int held() const { return held_->load(); }

  void stop() {
    for (auto& e : endpoints_) rt_.run(cap_attack_close(e));
    endpoints_.clear();
  }

 private:
  static asio::awaitable<void> cap_attack_close(p2p::Endpoint endpoint) { co_await endpoint.close(); }
  static asio::awaitable<int> dial_all(p2p::Endpoint endpoint, p2p::PeerAddress peer, int count,
                                       std::shared_ptr<std::vector<std::uint8_t>> request,
                                       std::chrono::milliseconds every, bool again,
                                       std::shared_ptr<std::atomic<int>> held) {
    int up = 0;
    for (int i = 0; i < count; ++i) {
      auto conn = co_await endpoint.connect(peer, std::string(blobs::kTransferProtocolName));
      if (!conn) continue;
      ++up;
      ++*held;
      asio::co_spawn(endpoint.executor(),
                     again ? ask_again(endpoint, peer, *conn, request, every, held)
                           : ask(*conn, request, every, held),
                     asio::detached);
    }
    co_return up;
  }
  static asio::awaitable<void> ask_again(p2p::Endpoint endpoint, p2p::PeerAddress peer,
                                         p2p::Connection conn,
                                         std::shared_ptr<std::vector<std::uint8_t>> request,
                                         std::chrono::milliseconds every,
                                         std::shared_ptr<std::atomic<int>> held) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      co_await ask(conn, request, every, held);
      for (;;) {
        auto next = co_await endpoint.connect(peer, std::string(blobs::kTransferProtocolName));
        if (next) {
          ++*held;
          conn = *next;
          break;
        }
        // The endpoint closing ends every dial at once.
        if (next.error().code == p2p::ErrorCode::endpoint_closed) co_return;
        pause.expires_after(every);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
  }
  static asio::awaitable<void> ask(p2p::Connection conn,
                                   std::shared_ptr<std::vector<std::uint8_t>> request,
                                   std::chrono::milliseconds every,
                                   std::shared_ptr<std::atomic<int>> held) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      auto stream = co_await conn.open_bi();
      if (!stream) break;
      if (!co_await stream->write_all(*request)) break;
      if (!co_await stream->finish()) break;
      if (!co_await stream->read_to_end(std::size_t{64} << 20)) break;
      pause.expires_after(every);
      co_await pause.async_wait(asio::use_awaitable);
    }
    --*held;
  }

  p2p::testing::Runtime rt_;
  std::vector<p2p::Endpoint> endpoints_;
  // Shared with the asking coroutines, which may end after this object.
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
};

namespace cap_attack_detail {
inline asio::awaitable<void> dial_once(p2p::Endpoint endpoint, p2p::PeerAddress peer) {
  (void)co_await endpoint.connect(std::move(peer), std::string(blobs::kTransferProtocolName));
}
inline asio::awaitable<void> close_endpoint(p2p::Endpoint endpoint) { co_await endpoint.close(); }
}  // namespace cap_attack_detail

inline std::vector<std::vector<std::uint8_t>> replayed_initials(const p2p::EndpointId& id,
                                                                std::size_t count) {
  asio::io_context io;
  asio::ip::udp::socket capture(io, {asio::ip::make_address("127.0.0.1"), 0});
  p2p::testing::Runtime rt;
  auto options = stranger_options();
  options.handshake_timeout = std::chrono::milliseconds(2000);
  auto endpoint = p2p::Endpoint::bind(rt.executor(), std::move(options));
  std::vector<std::vector<std::uint8_t>> initials;
  if (!endpoint) return initials;
  const p2p::PeerAddress silent{id, std::nullopt, {capture.local_endpoint()}};
  for (std::size_t i = 0; i < count; ++i)
    asio::co_spawn(rt.executor(), cap_attack_detail::dial_once(*endpoint, silent), asio::detached);
  std::set<std::vector<std::uint8_t>> seen;  // destination connection ids
  std::array<std::uint8_t, 65536> buf;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (initials.size() < count && std::chrono::steady_clock::now() < until) {
    pollfd p{capture.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    asio::ip::udp::endpoint from;
    const std::size_t n = capture.receive_from(asio::buffer(buf), from);
    // A long header: flags, version (4), then the destination id's length and bytes.
    if (n < 6 || !(buf[0] & 0x80) || n < 6u + buf[5]) continue;
    std::vector<std::uint8_t> dcid(buf.begin() + 6, buf.begin() + 6 + buf[5]);
    if (!seen.insert(dcid).second) continue;
    initials.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  rt.run(cap_attack_detail::close_endpoint(*endpoint));
  return initials;
}

}  // namespace bc::tests::e2e
