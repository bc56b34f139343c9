// Socket addresses as address codes carry them: an IPv4 or IPv6 address and a port, with a scope
// id for IPv6.
//
// Text form (both ways):
//   IPv4  dotted decimal, ':' and the decimal port ("192.0.2.1:4433"); each of the four parts is
//         0-255 in decimal without leading zeros;
//   IPv6  '[', the address, then '%' and the decimal scope id when it is not zero, ']', ':' and the
//         decimal port ("[2001:db8::1]:4433", "[fe80::1%3]:9").
// Writing follows RFC 5952: lower-case hex, no leading zeros in a group, the longest run of two or
// more zero groups (the first of equal runs) replaced by "::", and an IPv4-mapped address written
// as "::ffff:" plus dotted decimal. glibc's inet_ntop differs in places, so it is not used for
// writing. Reading accepts every IPv6 text form of RFC 4291.
//
// Order (for the ordered set of a PeerAddress): IPv4 before IPv6, then the address bytes, then the
// port, then the scope id.
//
// Thread: pure functions.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/error.hpp"

namespace bc::core::addressing {

using engine::Result;

struct SocketAddress {
  bool is_v6 = false;
  // IPv4 uses the first four bytes; the rest stay zero.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  auto operator<=>(const SocketAddress&) const = default;
};

// Fails with "invalid socket address".
Result<SocketAddress> parse_socket_address(std::string_view text);
std::string format_socket_address(const SocketAddress& address);

// RFC 5952 text of an IPv6 address (no brackets, no scope).
std::string format_ipv6_rfc5952(const std::array<std::uint8_t, 16>& address);
// The same compression without the dotted form of IPv4-mapped addresses, as URL hosts are
// serialised by the URL standard.
std::string format_ipv6_compressed(const std::array<std::uint8_t, 16>& address);

}  // namespace bc::core::addressing
