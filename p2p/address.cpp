/*
 * Turns socket and peer addresses into text and back, and lists the networks of the machine's
 * interfaces. The peer address functions build on the socket address pair, so a change of syntax
 * on the writing side needs the same change on the reading side. The interface half reads each
 * address and netmask through address_in and reduces the mask to a bit count, which
 * InterfaceNetwork::contains later uses as a prefix length.
 */
#include "p2p/address.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

namespace bc::p2p {

namespace {

// A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d, which would otherwise never match an
// IPv4 network.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// The address a sockaddr holds (AF_INET or AF_INET6; anything else is unspecified).
asio::ip::address address_in(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    // s_addr is in network byte order and address_v4 takes a host-order number.
    return asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, b.size());
    return asio::ip::address_v6(b);
  }
  return {};
}

template <std::size_t N>
unsigned prefix_of(const std::array<unsigned char, N>& mask) {
  unsigned bits = 0;
  for (auto byte : mask) bits += static_cast<unsigned>(std::popcount(static_cast<unsigned>(byte)));
  return bits;
}

template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                 unsigned prefix) {
  // Takes 8 off prefix per byte until it reaches 0. With prefix 12 the first byte is compared
  // under 0xff, the second under (0xff << 4) & 0xff = 0xf0, and the rest are not looked at. Prefix
  // 0 compares nothing, so it matches.
  for (std::size_t i = 0; i < N && prefix > 0; ++i, prefix = prefix >= 8 ? prefix - 8 : 0) {
    const unsigned mask = prefix >= 8 ? 0xffu : (0xffu << (8 - prefix)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool InterfaceNetwork::contains(const asio::ip::address& a) const {
  const auto x = unmapped(a);
  // Different families never match, even with prefix 0. This also keeps the to_v4 and to_v6 calls
  // below from throwing.
  if (x.is_v4() != address.is_v4()) return false;
  if (x.is_v4()) return same_prefix(x.to_v4().to_bytes(), address.to_v4().to_bytes(), prefix);
  return same_prefix(x.to_v6().to_bytes(), address.to_v6().to_bytes(), prefix);
}

std::vector<InterfaceNetwork> interface_networks() {
  std::vector<InterfaceNetwork> out;
  ifaddrs* list = nullptr;
  // A failed call gives the same empty list as a machine with no usable interface.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP) ||
        (i->ifa_flags & IFF_LOOPBACK))
      continue;
    auto at = address_in(i->ifa_addr);
    auto mask = address_in(i->ifa_netmask);
    // address_in returns an unspecified address for other families, such as link-layer entries,
    // and those are dropped here. The family test lets the mask be converted below without
    // throwing.
    if (at.is_unspecified() || at.is_v4() != mask.is_v4()) continue;
    unsigned prefix =
        at.is_v4() ? prefix_of(mask.to_v4().to_bytes()) : prefix_of(mask.to_v6().to_bytes());
    out.push_back({at, prefix});
  }
  freeifaddrs(list);
  return out;
}

std::string format_socket_address(const asio::ip::udp::endpoint& endpoint) {
  auto ip = endpoint.address();
  std::string host = ip.to_string();
  if (ip.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

Result<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  auto bad = [&] {
    return fail(ErrorCode::invalid_argument, "not a socket address: " + std::string(text));
  };
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bracket must be followed directly by a colon, so "[::1]" and "[::1]80" stop here.
    // "[::1]:" goes on and is refused for its empty port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "80x" is caught by the end test. The range is
  // tested before the value is narrowed to 16 bits.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535 || port.empty())
    return bad();
  asio::error_code aec;
  // make_address resolves no names, so "host:80" fails here.
  auto ip = asio::ip::make_address(std::string(host), aec);
  if (aec) return bad();
  return asio::ip::udp::endpoint(ip, static_cast<unsigned short>(value));
}

std::string format_peer_address(const PeerAddress& address) {
  std::string out = address.id.to_hex();
  if (address.relay_url) out += " relay=" + *address.relay_url;
  for (const auto& ep : address.direct_addresses) out += " " + format_socket_address(ep);
  return out;
}

Result<PeerAddress> parse_peer_address(std::string_view text) {
  PeerAddress out;
  bool first = true;
  while (!text.empty()) {
    auto space = text.find(' ');
    auto word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // Repeated, leading or trailing spaces give empty words, which are skipped.
    if (word.empty()) continue;
    // The first word must be the id. After it the relay and the socket addresses may come in any
    // order, and a later relay= replaces an earlier one.
    if (first) {
      auto id = EndpointId::from_hex(word);
      if (!id) return std::unexpected(id.error());
      out.id = *id;
      first = false;
    } else if (word.starts_with("relay=")) {
      out.relay_url = std::string(word.substr(6));
    } else {
      auto ep = parse_socket_address(word);
      if (!ep) return std::unexpected(ep.error());
      out.direct_addresses.push_back(*ep);
    }
  }
  if (first) return fail(ErrorCode::invalid_argument, "an address starts with the endpoint id");
  return out;
}

}  // namespace bc::p2p
