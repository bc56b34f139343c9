// Test support: the relay protocol spoken by hand, so tests can be clients that lie about their
// key, never read, or flood.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "p2p/relay_protocol.hpp"

namespace bc::relay::testing {

struct RawClient {
  std::unique_ptr<p2p::RelayTls> tls;
  std::vector<std::uint8_t> challenge;
  std::array<std::uint8_t, 32> exporter{};

  // Connects and reads the challenge; proves nothing yet. `from`, when given, is the address
  // (of the relay's family) to connect from: another loopback address (127.0.0.2, ...), or one a
  // test put on loopback in a namespace of its own, lets one test be clients on several machines.
  explicit RawClient(const p2p::RelayUrl& url, const char* from = nullptr) {
    const bool v6 = url.address.address().is_v6();
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_storage ss{};
      socklen_t len = 0;
      int parsed = 0;
      if (v6) {
        auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
        sa.sin6_family = AF_INET6;
        parsed = ::inet_pton(AF_INET6, from, &sa.sin6_addr);
        len = sizeof(sa);
      } else {
        auto& sa = reinterpret_cast<sockaddr_in&>(ss);
        sa.sin_family = AF_INET;
        parsed = ::inet_pton(AF_INET, from, &sa.sin_addr);
        len = sizeof(sa);
      }
      if (parsed != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("cannot connect from ") + from);
      }
    }
    if (::connect(fd, url.address.data(), static_cast<socklen_t>(url.address.size())) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot connect to the relay");
    }
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    auto t = p2p::RelayTls::client(fd, url.key);
    if (!t) {
      ::close(fd);
      throw std::runtime_error(t.error().message);
    }
    tls = std::move(*t);
    auto f = tls->read_frame();
    if (!f || f->type != p2p::RelayFrame::challenge) throw std::runtime_error("no challenge");
    challenge.assign(f->payload.begin(), f->payload.end());
    exporter = *tls->exporter();
  }
  // True if the relay accepts the proof.
  bool prove(const p2p::EndpointId& claimed, std::span<const std::uint8_t> signature) {
    if (!tls->write_frame(p2p::RelayFrame::auth, claimed.bytes(), signature)) return false;
    auto f = tls->read_frame();
    return f && f->type == p2p::RelayFrame::accepted;
  }
  // The honest proof.
  bool prove(const p2p::SecretKey& key) {
    return prove(key.public_key(), p2p::relay_sign(key, p2p::relay_auth_message(challenge, exporter)));
  }
};

}  // namespace bc::relay::testing
