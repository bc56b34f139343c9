// Between the endpoint's own address type and the engine's PeerAddress, for protocols that dial a
// device from its stored reference and that hand out this device's current address.
//
// dial_address: the first relay (the endpoint reaches one relay per peer) and every socket
// address; custom transports have no dialler and are left out.
// address_of: the id, the relay (when the endpoint has one; a URL that does not normalise is left
// out) and every direct address.
//
// Thread: pure functions.
#pragma once

#include <string>

#include "core/addressing/address_code.hpp"
#include "p2p/address.hpp"

namespace bc::core::addressing {

p2p::PeerAddress dial_address(const PeerAddress& address);
PeerAddress address_of(const p2p::PeerAddress& address);
// address_of written as an address code.
std::string address_code_of(const p2p::PeerAddress& address);

}  // namespace bc::core::addressing
