// Test support: an attacker at one address that answers an endpoint's Retries and replays the
// Initials it answered with, made with our own library.
//
// A client endpoint of a fresh key dials the target again and again through a UdpProxy whose
// back socket is bound at `from`, so that the target sees every dial come from there and makes
// its Retry tokens for that address. The proxy passes the target's Retries back to the client
// and nothing else, so no dial ever finishes; it keeps a copy of every Initial the client sends
// with a token. A thread of its own sends those copies again from the same address, round-robin,
// `rate` a second, each only while its token is young (an attacker has no use for an expired
// one). Dials never finish: they hold the target's handshakes open until its handshake time-out.
//
// The answers the target sends to that address tell how many handshakes it began for one token:
// each has an id of the target's own as its source, apart from answers written from the
// token's Initial without a handshake (their source is the id the Retry gave the client).
// Thread: the test thread drives it; the client runs on the flood's own Runtime.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.hpp"
#include "p2p/testing/support.hpp"
#include "p2p/testing/udp_proxy.hpp"

namespace bc::p2p::testing {

class RetryFlood {
 public:
  struct Shape {
    asio::ip::address from = asio::ip::make_address("127.0.0.2");
    int rate = 2000;             // replayed Initials a second
    int dials_per_second = 100;  // fresh dials, for fresh tokens
    std::string alpn = "bc-blobs/1";
    // How long a copied Initial is replayed after it was seen (the target's tokens live 10 s).
    std::chrono::milliseconds replay_for{8000};
  };

  // `target`: the endpoint's id and one of its direct addresses.
  RetryFlood(EndpointId id, asio::ip::udp::endpoint target, Shape shape)
      : id_(id), shape_(std::move(shape)), state_(std::make_shared<State>()) {
    UdpProxy::Options options;
    options.back_address = shape_.from;
    auto state = state_;
    options.to_target = [state](std::span<const std::uint8_t> d) { return state->outgoing(d); };
    options.to_client = [state](std::span<const std::uint8_t> d) { return state->incoming(d); };
    proxy_ = std::make_unique<UdpProxy>(target, std::move(options));
  }
  RetryFlood(const RetryFlood&) = delete;
  RetryFlood& operator=(const RetryFlood&) = delete;
  ~RetryFlood() { stop(); }

  // Starts the dials and the replays; false if the client endpoint cannot be had.
  bool start() {
    EndpointOptions options(SecretKey::generate());
    options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
    options.relay_urls.clear();
    options.publish_address = false;
    options.hole_punching = false;
    options.handshake_timeout = std::chrono::milliseconds(2000);
    auto endpoint = Endpoint::bind(rt_.executor(), std::move(options));
    if (!endpoint) return false;
    client_ = *endpoint;
    running_ = std::make_shared<std::atomic<bool>>(true);
    asio::co_spawn(rt_.executor(),
                   dial_loop(*client_, PeerAddress{id_, std::nullopt, {proxy_->front()}},
                             shape_.alpn, shape_.dials_per_second, running_),
                   asio::detached);
    replayer_ = std::thread([this] { replay(); });
    return true;
  }

  void stop() {
    if (running_) *running_ = false;
    if (replayer_.joinable()) replayer_.join();
    if (client_) rt_.run([](Endpoint e) -> asio::awaitable<void> { co_await e.close(); }(*client_));
    client_.reset();
  }

  // Token-bearing Initials copied so far.
  std::size_t tokens() const {
    std::lock_guard lock(state_->mutex);
    return state_->copies.size();
  }
  std::uint64_t replayed() const { return replayed_.load(); }
  // The most handshakes the target began for any one token.
  std::size_t most_handshakes_per_token() const {
    std::lock_guard lock(state_->mutex);
    std::size_t most = 0;
    for (const auto& [client_id, seen] : state_->handshakes) most = std::max(most, seen.size());
    return most;
  }
  asio::ip::udp::endpoint address() const { return proxy_->back(); }

 private:
  using Id = std::vector<std::uint8_t>;
  struct Copy {
    std::chrono::steady_clock::time_point seen;
    std::vector<std::uint8_t> bytes;
  };
  // Shared with the proxy's thread, which may outlive nothing here but runs the filters.
  struct State {
    mutable std::mutex mutex;
    std::vector<Copy> copies;
    std::map<Id, Id> token_id;              // client's source id -> the id its Retry gave it
    std::map<Id, std::set<Id>> handshakes;  // client's source id -> the target's ids
    bool outgoing(std::span<const std::uint8_t> d) {
      auto h = read_long_header(d);
      // Only Initials: the client's other packets would finish handshakes.
      if (!h || h->type != LongHeader::initial) return false;
      if (h->token_len > 0) {
        std::lock_guard lock(mutex);
        if (token_id.emplace(h->scid, h->dcid).second)
          copies.push_back({std::chrono::steady_clock::now(), {d.begin(), d.end()}});
      }
      return true;
    }
    bool incoming(std::span<const std::uint8_t> d) {
      auto h = read_long_header(d);
      if (!h) return false;
      if (h->type == LongHeader::retry) return true;
      if (h->type == LongHeader::initial) {
        std::lock_guard lock(mutex);
        auto it = token_id.find(h->dcid);
        if (it != token_id.end() && h->scid != it->second) handshakes[h->dcid].insert(h->scid);
      }
      return false;
    }
  };

  static asio::awaitable<void> dial_once(Endpoint e, PeerAddress to, std::string alpn) {
    (void)co_await e.connect(std::move(to), alpn);
  }
  static asio::awaitable<void> dial_loop(Endpoint e, PeerAddress to, std::string alpn,
                                         int per_second,
                                         std::shared_ptr<std::atomic<bool>> running) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const int per_tick = std::max(1, per_second / 100);
    while (*running) {
      for (int i = 0; i < per_tick; ++i)
        asio::co_spawn(e.executor(), dial_once(e, to, alpn), asio::detached);
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  void replay() {
    std::size_t next = 0;
    double owed = 0;
    auto last = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> copy;
    while (*running_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto now = std::chrono::steady_clock::now();
      owed += shape_.rate * std::chrono::duration<double>(now - last).count();
      last = now;
      for (; owed >= 1; owed -= 1) {
        {
          std::lock_guard lock(state_->mutex);
          auto& copies = state_->copies;
          // The young ones are at the end; start over from the oldest still young.
          std::size_t young = copies.size();
          while (young > 0 && now - copies[young - 1].seen < shape_.replay_for) --young;
          if (young == copies.size()) {
            owed = 0;
            break;
          }
          if (next < young || next >= copies.size()) next = young;
          copy = copies[next++].bytes;
        }
        if (proxy_->send_from_back(copy)) ++replayed_;
      }
    }
  }

  const EndpointId id_;
  const Shape shape_;
  std::shared_ptr<State> state_;
  std::unique_ptr<UdpProxy> proxy_;
  Runtime rt_;
  std::optional<Endpoint> client_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::thread replayer_;
  std::atomic<std::uint64_t> replayed_{0};
};

}  // namespace bc::p2p::testing
