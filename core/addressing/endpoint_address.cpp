/*
 * Converts peer addresses in both directions between the endpoint's type and the engine's. Going
 * out, the variant entries are sorted into one optional relay and a list of sockets; coming in,
 * the relay and each socket pass through the engine's own normaliser and parser before they are
 * inserted.
 */
#include "core/addressing/endpoint_address.hpp"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "core/addressing/relay_url.hpp"

namespace bc::core::addressing {

p2p::PeerAddress dial_address(const PeerAddress& address) {
  p2p::PeerAddress out{p2p::EndpointId(address.id.bytes()), std::nullopt, {}};
  for (const auto& entry : address.addrs) {
    if (const auto* relay = std::get_if<RelayAddress>(&entry)) {
      if (!out.relay_url) out.relay_url = relay->url;
    } else if (const auto* socket = std::get_if<SocketAddress>(&entry)) {
      asio::ip::address ip;
      if (socket->is_v6) {
        ip = asio::ip::address_v6(socket->address, socket->scope_id);
      } else {
        // An IPv4 address occupies the first four bytes of the array that IPv6 fills completely.
        ip = asio::ip::address_v4(asio::ip::address_v4::bytes_type{
            socket->address[0], socket->address[1], socket->address[2], socket->address[3]});
      }
      out.direct_addresses.emplace_back(ip, socket->port);
    }
  }
  return out;
}

PeerAddress address_of(const p2p::PeerAddress& address) {
  PeerAddress out;
  out.id = DeviceId(address.id.bytes());
  if (address.relay_url) {
    if (auto url = normalize_relay_url(*address.relay_url)) out.addrs.insert(RelayAddress{*url});
  }
  for (const auto& socket : address.direct_addresses) {
    // The socket goes through its text form, so the parser builds the entry; one it does not
    // accept is left out.
    if (auto parsed = parse_socket_address(p2p::format_socket_address(socket))) {
      out.addrs.insert(*parsed);
    }
  }
  return out;
}

std::string address_code_of(const p2p::PeerAddress& address) {
  return format_address_code(address_of(address));
}

}  // namespace bc::core::addressing
