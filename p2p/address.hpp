// How an endpoint is reached: its id plus whatever is known about where it listens: its home
// relay (see relay_protocol.hpp for the URL form) and its direct UDP addresses. A dial tries
// both at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "p2p/error.hpp"
#include "p2p/identity.hpp"

namespace bc::p2p {

struct PeerAddress {
  EndpointId id;
  std::optional<std::string> relay_url;
  std::vector<asio::ip::udp::endpoint> direct_addresses;

  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// A one-line text form, used by tools and tests to pass an address between processes:
// "<64 hex id> [relay=<url>] <ip:port>..." with IPv6 as "[addr]:port".
std::string format_peer_address(const PeerAddress& address);
Result<PeerAddress> parse_peer_address(std::string_view text);

// A network one of this machine's interfaces is on: the interface's address and the length of
// its netmask's prefix.
struct InterfaceNetwork {
  asio::ip::address address;
  unsigned prefix = 0;
  // Whether `a` (an IPv4-mapped IPv6 address taken as the IPv4 address it is) lies on it.
  bool contains(const asio::ip::address& a) const;
};
// The networks of the interfaces that are up, in this network namespace; loopback ones left out.
std::vector<InterfaceNetwork> interface_networks();

// "ip:port" for IPv4, "[ip]:port" for IPv6.
std::string format_socket_address(const asio::ip::udp::endpoint& endpoint);
Result<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

}  // namespace bc::p2p
