// Where a ticket says its sender is, as the endpoint dials it.
#pragma once

#include "core/engine/blob_ticket.hpp"
#include "p2p/address.hpp"

namespace bc::tests::device {

p2p::PeerAddress peer_address_of(const core::engine::BlobTicket& ticket);

}  // namespace bc::tests::device
