// Dialling the sender of a ticket, for the receive: attempts, their time limits and pauses, a
// busy sender tried again, and the words for a sender that cannot be reached.
//
// connect_to_sender dials `address` on the blob protocol, up to `most_attempts` attempts of
// connect_timing's limit each (an address that finds no one answering is dialled again while
// the attempt lasts), pausing a step longer after each. A sender with only private addresses and
// no relay on either side gets one short attempt (kNeedsRelayAttemptLimit), and words that say
// a relay is needed (or, when its addresses are on this device's own network, that it moved;
// `reached_here`: this receive reached it there before; `heard_at`: where that connection last
// heard it from other than its path, Connection::heard_elsewhere, which tells a sender renumbered
// on this network from one that left it). A sender that turns the dial away for
// room (p2p::ErrorCode::no_room) is dialled again after each of kBusyRetryPauses (reachability.hpp), then the
// receive ends with kSenderBusyMessage. Otherwise kUnreachableMessage around the last dial's
// error.
//
// Thread: a coroutine on the runtime; an attempt that runs out of time is abandoned and may
// outlive the call (it owns its arguments).
#pragma once

#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "core/engine/error.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "p2p/address.hpp"
#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"

namespace bc::core::transfer {

namespace detail {

asio::awaitable<engine::Result<p2p::Connection>> connect_to_sender(
    p2p::Endpoint endpoint, p2p::PeerAddress address, int most_attempts = kConnectAttempts,
    bool reached_here = false, std::optional<asio::ip::udp::endpoint> heard_at = std::nullopt);

}  // namespace detail

}  // namespace bc::core::transfer
