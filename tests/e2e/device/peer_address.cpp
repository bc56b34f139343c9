/*
 * Builds a dialable peer address from a ticket: device id as endpoint id, the relay URL as given,
 * and the direct addresses in ticket order.
 */
#include "tests/e2e/device/peer_address.hpp"

#include <algorithm>

namespace bc::tests::device {

p2p::PeerAddress peer_address_of(const core::engine::BlobTicket& ticket) {
  p2p::PeerAddress address{p2p::EndpointId(ticket.device_id.bytes()), ticket.relay_url, {}};
  for (const auto& a : ticket.direct_addresses) {
    if (a.is_v6) {
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(a.address.begin(), 16, bytes.begin());
      address.direct_addresses.emplace_back(asio::ip::address_v6(bytes), a.port);
    } else {
      asio::ip::address_v4::bytes_type bytes;
      // An IPv4 address fills the first 4 bytes of the field that holds 16 for IPv6.
      std::copy_n(a.address.begin(), 4, bytes.begin());
      address.direct_addresses.emplace_back(asio::ip::address_v4(bytes), a.port);
    }
  }
  return address;
}

}  // namespace bc::tests::device
