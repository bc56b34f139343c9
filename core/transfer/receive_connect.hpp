// Reaching the sender a receive's ticket names, on the blob protocol: the attempts, their time
// limits and the words for each way it fails (receive_transfer.hpp, step 9). Only the receive's
// own files include this.
//
// Thread: the receive's task.
#pragma once

#include <asio/awaitable.hpp>

#include "core/engine/error.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "p2p/endpoint.hpp"

namespace bc::core::transfer::detail {

// Dials `address` up to `most_attempts` times. `reached_here`: this receive was connected to the
// sender before (it dials again after losing it), so an address of the sender's on one of our
// networks was the sender's own.
asio::awaitable<engine::Result<p2p::Connection>> connect_to_sender(
    p2p::Endpoint endpoint, p2p::PeerAddress address, int most_attempts = kConnectAttempts,
    bool reached_here = false);

// Whether the sender closed the connection for room (it was let in by the handshake, and then
// turned away, or made room for someone it knows).
asio::awaitable<bool> refused_for_room(p2p::Connection& connection);

// Whether `error` is the busy sender's refusal.
bool is_busy(const engine::EngineError& error);

}  // namespace bc::core::transfer::detail
