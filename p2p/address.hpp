// How an endpoint is reached: its id plus whatever is known about where it listens. Relay URLs
// are part of the model already; direct socket addresses are what this version dials.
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

// "ip:port" for IPv4, "[ip]:port" for IPv6.
std::string format_socket_address(const asio::ip::udp::endpoint& endpoint);
Result<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

}  // namespace bc::p2p
