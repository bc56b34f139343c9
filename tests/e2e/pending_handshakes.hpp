// Strangers that each keep one handshake pending on a device, one at every address of a list,
// made with our own p2p library: the budget of handshakes in progress is what they go for.
//
// For each source address a client endpoint of a fresh key dials the device again and again,
// one dial at a time, through a UdpProxy whose back socket is bound at that address (so the
// device sees the dial come from there and makes its Retry token for it). The proxy passes the
// client's Initials on and only the device's Retries back, so no dial ever finishes: each holds
// a handshake on the device until the device gives up on it or pushes it out, and the client
// dials again once its own time-out (`restart`, 3 s unless told) ends: a short one keeps every
// handshake the attacker holds young. in_place() counts the sources whose dial has
// sent an Initial with a token, which the device counts by that address.
//
// Everything is made on the calling thread, in the network namespace that thread is in (see
// in_network_namespace); the clients run on the holders' own Runtime.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blobs/protocol.hpp"
#include <cstdio>

#include "p2p/endpoint.hpp"
#include "p2p/testing/netns.hpp"
#include "p2p/testing/support.hpp"
#include "p2p/testing/udp_proxy.hpp"

namespace bc::tests::e2e {

// fd67:0:0:ab<i>::1 for i below 256: /64s of the one /56 fd67:0:0:ab00::/56, as one household's
// machines may pick from.
inline std::string one_household_v6(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "fd67:0:0:ab%02x::1", i & 0xff);
  return text;
}

// Puts the IPv6 `addresses` on the loopback of `ns` (no neighbour to wait for, no duplicate
// detection): "" on success, else why not.
inline std::string add_loopback_addresses(p2p::testing::netns::Lab& lab,
                                          const p2p::testing::netns::Namespace& ns,
                                          const std::vector<std::string>& addresses) {
  std::string script = "set -e; for a in";
  for (const auto& a : addresses) script += " " + a;
  script += "; do " + lab.tool("ip") + " -6 addr add $a/128 dev lo nodad; done";
  return lab.in(ns, {"/bin/sh", "-c", script});
}

// Runs `make` on a thread of its own that has entered the network namespace at `path` (as
// /proc/<pid>/ns/net): sockets it makes, and threads it starts, live there. False when the
// namespace cannot be entered.
inline bool in_network_namespace(const std::string& path, const std::function<void()>& make) {
  bool entered = false;
  std::thread([&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) make();
  }).join();
  return entered;
}

class HandshakeHolders {
 public:
  HandshakeHolders(const p2p::EndpointId& id, const asio::ip::udp::endpoint& target,
                   const std::vector<asio::ip::address>& sources,
                   std::chrono::milliseconds restart = std::chrono::seconds(3))
      : running_(std::make_shared<std::atomic<bool>>(true)) {
    const auto loopback = target.address().is_v6() ? asio::ip::make_address("::1")
                                                   : asio::ip::make_address("127.0.0.1");
    for (const auto& source : sources) {
      auto token_sent = std::make_shared<std::atomic<bool>>(false);
      p2p::testing::UdpProxy::Options options;
      options.back_address = source;
      options.front_address = loopback;
      // The client's Initials only: anything more would finish the handshake.
      options.to_target = [token_sent](std::span<const std::uint8_t> d) {
        if (!p2p::testing::only_initials(d)) return false;
        auto h = p2p::testing::read_long_header(d);
        if (h && h->token_len > 0) *token_sent = true;
        return true;
      };
      options.to_client = [](std::span<const std::uint8_t> d) {
        auto h = p2p::testing::read_long_header(d);
        return h && h->type == p2p::testing::LongHeader::retry;
      };
      proxies_.push_back(std::make_unique<p2p::testing::UdpProxy>(target, std::move(options)));
      token_sent_.push_back(token_sent);

      p2p::EndpointOptions client(p2p::SecretKey::generate());
      client.bind_addresses = {{loopback, 0}};
      client.relay_urls.clear();
      client.publish_address = false;
      client.hole_punching = false;
      client.handshake_timeout = restart;
      auto endpoint = p2p::Endpoint::bind(rt_.executor(), std::move(client));
      if (!endpoint) continue;
      endpoints_.push_back(*endpoint);
      asio::co_spawn(rt_.executor(),
                     hold(*endpoint, p2p::PeerAddress{id, std::nullopt, {proxies_.back()->front()}},
                          std::min<std::chrono::milliseconds>(restart / 2,
                                                              std::chrono::milliseconds(100)),
                          running_),
                     asio::detached);
    }
  }
  HandshakeHolders(const HandshakeHolders&) = delete;
  HandshakeHolders& operator=(const HandshakeHolders&) = delete;
  ~HandshakeHolders() { stop(); }

  int in_place() const {
    int n = 0;
    for (const auto& sent : token_sent_) n += sent->load() ? 1 : 0;
    return n;
  }

  void stop() {
    *running_ = false;
    for (auto& e : endpoints_)
      rt_.run([](p2p::Endpoint endpoint) -> asio::awaitable<void> {
        co_await endpoint.close();
      }(e));
    endpoints_.clear();
    proxies_.clear();
  }

 private:
  static asio::awaitable<void> hold(p2p::Endpoint endpoint, p2p::PeerAddress peer,
                                    std::chrono::milliseconds spin,
                                    std::shared_ptr<std::atomic<bool>> running) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (*running) {
      const auto began = std::chrono::steady_clock::now();
      (void)co_await endpoint.connect(peer, std::string(blobs::kTransferProtocolName));
      // A dial that ends at once (the endpoint closing) is not tried again in a spin.
      if (std::chrono::steady_clock::now() - began < spin) {
        pause.expires_after(spin);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
  }

  p2p::testing::Runtime rt_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::vector<std::unique_ptr<p2p::testing::UdpProxy>> proxies_;
  std::vector<std::shared_ptr<std::atomic<bool>>> token_sent_;
  std::vector<p2p::Endpoint> endpoints_;
};

}  // namespace bc::tests::e2e
