// Addresses where no one answers, for tests of dialling a device that lists more addresses than
// reach it: loopback UDP sockets of the test that read and drop every datagram, and the rewriting
// of a ticket, address code or pairing code so that they come ahead of the device's own.
//
// Tickets and address codes keep their addresses in ascending order (address bytes, then port),
// so a black hole comes ahead of a device bound to 127.0.0.1 when its port is lower: the holes
// take the highest free ports below the device's.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/addressing/address_code.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "core/pairing/pairing_code.hpp"

namespace bc::tests::e2e {

class BlackHoles {
 public:
  // `count` sockets on 127.0.0.1, each on a port below `below`.
  BlackHoles(int count, std::uint16_t below) {
    for (std::uint16_t port = below - 1; port > 1024 && static_cast<int>(fds_.size()) < count; --port) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error("socket");
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port);
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        continue;
      }
      timeval tick{0, 100'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
      fds_.push_back(fd);
      ports_.push_back(port);
    }
    if (static_cast<int>(fds_.size()) < count) throw std::runtime_error("no free ports for black holes");
    reader_ = std::thread([this] {
      char buffer[2048];
      while (!stop_) {
        for (const int fd : fds_) ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~BlackHoles() {
    stop_ = true;
    reader_.join();
    for (const int fd : fds_) ::close(fd);
  }
  BlackHoles(const BlackHoles&) = delete;
  BlackHoles& operator=(const BlackHoles&) = delete;

  std::vector<core::addressing::SocketAddress> addresses() const {
    std::vector<core::addressing::SocketAddress> out;
    for (const auto port : ports_) {
      core::addressing::SocketAddress a;
      a.address = {127, 0, 0, 1};
      a.port = port;
      out.push_back(a);
    }
    return out;
  }

 private:
  std::vector<int> fds_;
  std::vector<std::uint16_t> ports_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The lowest port among the IPv4 addresses of `addrs` (the device's own, in a test).
template <class Range>
std::uint16_t lowest_port(const Range& sockets) {
  std::uint16_t low = 65535;
  for (const auto& s : sockets)
    if (!s.is_v6 && s.port < low) low = s.port;
  return low;
}

inline std::vector<core::addressing::SocketAddress> sockets_of(const core::addressing::PeerAddress& a) {
  std::vector<core::addressing::SocketAddress> out;
  for (const auto& entry : a.addrs)
    if (const auto* s = std::get_if<core::addressing::SocketAddress>(&entry)) out.push_back(*s);
  return out;
}

// The ticket with two black holes of `holes` added; they sort ahead of the device's address.
inline std::string with_holes_in_ticket(const std::string& ticket, std::unique_ptr<BlackHoles>& holes,
                                        int count = 2) {
  auto read = core::addressing::read_blob_ticket(ticket);
  if (!read) throw std::runtime_error("unreadable ticket");
  holes = std::make_unique<BlackHoles>(count, lowest_port(read->direct_addresses));
  for (const auto& a : holes->addresses()) read->direct_addresses.insert(a);
  return core::addressing::write_blob_ticket(*read);
}

inline std::string with_holes_in_address_code(const std::string& code,
                                              std::unique_ptr<BlackHoles>& holes, int count = 2) {
  auto read = core::addressing::parse_peer_address(code);
  if (!read) throw std::runtime_error("unreadable address code");
  holes = std::make_unique<BlackHoles>(count, lowest_port(sockets_of(*read)));
  for (const auto& a : holes->addresses()) read->addrs.insert(a);
  return core::addressing::format_address_code(*read);
}

inline std::string with_holes_in_pairing_code(const std::string& payload,
                                              std::unique_ptr<BlackHoles>& holes, int count = 2) {
  auto read = core::pairing::parse_pairing_code(payload);
  if (!read) throw std::runtime_error("unreadable pairing code");
  read->a = with_holes_in_address_code(read->a, holes, count);
  auto written = core::pairing::format_pairing_code(*read);
  if (!written) throw std::runtime_error("cannot write the pairing code");
  return *written;
}

}  // namespace bc::tests::e2e
