// Test support for the relay's end-to-end tests: the relay as a process of its own, a plain UDP
// socket, a network namespace for a test's own addresses. Where the relay program is needed the
// target defines BC_RELAY_BINARY.
#pragma once

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "p2p/endpoint.hpp"
#include "p2p/relay_protocol.hpp"
#include "p2p/testing/netns.hpp"
#include "p2p/testing/support.hpp"

namespace bc::relay::testing {

// The relay program, started with `extra` after a loopback listen address and no pace; its URL
// once it has started (or a throw).
class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> extra = {}) : child_(args(std::move(extra))) {
    auto line = child_.line();
    if (!line || !line->starts_with("relay://"))
      throw std::runtime_error("the relay did not start");
    url = *line;
    parsed = *p2p::parse_relay_url(url);
  }
  ~RelayProcess() { child_.terminate(); }
  std::string url;
  p2p::RelayUrl parsed;

 private:
  static std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a{BC_RELAY_BINARY, "--listen", "127.0.0.1:0", "--max-rate", "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  p2p::testing::Child child_;
};

// A device of our library at home on `relay_url`, bound to 127.0.0.1, not punching.
inline p2p::EndpointOptions device_options(const std::string& relay_url) {
  p2p::EndpointOptions o(p2p::SecretKey::generate());
  o.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  o.relay_urls = {relay_url};
  o.hole_punching = false;
  return o;
}

// A plain UDP socket bound to `at`.
struct UdpSocket {
  int fd = -1;
  asio::ip::udp::endpoint local;
  explicit UdpSocket(const char* at, unsigned short port = 0) {
    asio::ip::udp::endpoint ep(asio::ip::make_address(at), port);
    fd = ::socket(ep.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0)
      throw std::runtime_error(std::string("cannot bind UDP on ") + at);
    socklen_t len = static_cast<socklen_t>(local.capacity());
    ::getsockname(fd, local.data(), &len);
    local.resize(len);
  }
  ~UdpSocket() { ::close(fd); }
  void send_to(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes) const {
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  // The next datagram within `ms` and who sent it, or nothing.
  std::optional<std::pair<std::vector<std::uint8_t>, asio::ip::udp::endpoint>> receive(
      int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return std::nullopt;
    std::vector<std::uint8_t> buf(4096);
    asio::ip::udp::endpoint from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, from.data(), &len);
    if (n < 0) return std::nullopt;
    from.resize(len);
    buf.resize(static_cast<std::size_t>(n));
    return std::pair{std::move(buf), from};
  }
};

// A program holding a UDP port on `at` and the relay listening on TCP at that port's number, so
// that it cannot answer probes itself. Another test may hold the number on TCP: then another.
inline std::pair<std::unique_ptr<UdpSocket>, std::unique_ptr<RelayProcess>>
relay_beside_its_udp_port_holder(std::vector<std::string> extra,
                                 const std::string& at = "127.0.0.1") {
  for (int attempt = 0;; ++attempt) {
    auto holder = std::make_unique<UdpSocket>(at.c_str());
    std::vector<std::string> args{"--listen", at + ":" + std::to_string(holder->local.port())};
    args.insert(args.end(), extra.begin(), extra.end());
    try {
      auto relay = std::make_unique<RelayProcess>(args);
      return {std::move(holder), std::move(relay)};
    } catch (const std::runtime_error&) {
      if (attempt == 4) throw;
    }
  }
}

// Runs `body` on a thread of its own in a network namespace of its own, loopback up and holding
// `addresses` too (IPv4 or IPv6); what it spawns (the relay) and the threads it starts are in it as
// well, and nothing it sends can leave it. Empty, or why it could not.
inline std::string in_own_network(const std::vector<std::string>& addresses,
                                  const std::function<void()>& body) {
  std::string why;
  std::thread t([&] {
    auto ip = p2p::testing::netns::find_tool("ip");
    if (!ip) {
      why = "ip is missing (scripts/install-deps installs it)";
      return;
    }
    // A namespace belongs to a thread until it starts others: this one alone moves.
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("network namespaces are not permitted here: ") + std::strerror(errno);
      return;
    }
    auto up = p2p::testing::netns::run({*ip, "link", "set", "lo", "up"});
    if (!up.ok()) {
      why = "cannot bring loopback up: " + up.output;
      return;
    }
    for (const auto& a : addresses) {
      const bool v6 = a.find(':') != std::string::npos;
      auto added =
          v6 ? p2p::testing::netns::run(
                   {*ip, "-6", "addr", "add", a + "/128", "dev", "lo", "nodad"})
             : p2p::testing::netns::run({*ip, "-4", "addr", "add", a + "/32", "dev", "lo"});
      if (!added.ok()) {
        why = "cannot add " + a + ": " + added.output;
        return;
      }
    }
    body();
  });
  t.join();
  return why;
}

}  // namespace bc::relay::testing
