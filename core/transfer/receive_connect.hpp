// Reaching the sender a receive's ticket names, on the blob protocol: the attempts, their time
// limits and the words for each way it fails (receive_transfer.hpp, step 9). Only the receive's
// own files include this.
//
// Thread: the receive's task.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "core/engine/error.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "p2p/endpoint.hpp"

namespace bc::core::transfer::detail {

// Dials `address` on the blob protocol, up to `most_attempts` attempts of connect_timing's limit
// each (an address that finds no one answering is dialled again while the attempt lasts),
// pausing a step longer after each. A sender with only private addresses and no relay on either
// side gets one short attempt (kNeedsRelayAttemptLimit), and words that say a relay is needed
// (or, when its addresses are on this device's own network, that it moved; `reached_here`: this
// receive reached it there before; `heard_at`: where that connection last heard it from other
// than its path, Connection::heard_elsewhere, which tells a sender renumbered on this network
// from one that left it). A sender that turns the dial away for room (p2p::ErrorCode::no_room)
// is dialled again after each of kBusyRetryPauses (reachability.hpp), then the receive ends with
// kSenderBusyMessage. Otherwise kUnreachableMessage around the last dial's error. An attempt
// that runs out of time is abandoned and may outlive the call (it owns its arguments).
asio::awaitable<engine::Result<p2p::Connection>> connect_to_sender(
    p2p::Endpoint endpoint, p2p::PeerAddress address, int most_attempts = kConnectAttempts,
    bool reached_here = false, std::optional<asio::ip::udp::endpoint> heard_at = std::nullopt);

// Whether the sender closed the connection for room (it was let in by the handshake, and then
// turned away, or made room for someone it knows).
asio::awaitable<bool> refused_for_room(p2p::Connection& connection);

// Whether `error` is the busy sender's refusal.
bool is_busy(const engine::EngineError& error);

}  // namespace bc::core::transfer::detail
