#include "core/transfer/receive_connect.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "blobs/protocol.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "core/engine/runtime.hpp"
#include "core/transfer/reachability.hpp"
#include "p2p/address.hpp"
#include "p2p/relay_protocol.hpp"

namespace bc::core::transfer {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

// ---------------------------------------------------------------------------------------------
// Connect timing (tests shorten it).

struct ConnectTiming {
  std::mutex mutex;
  std::chrono::milliseconds attempt_limit{kConnectAttemptLimit};  // guarded by mutex
  std::chrono::milliseconds pause_step{kConnectPauseStep};        // guarded by mutex
};
ConnectTiming& connect_timing() {
  static ConnectTiming timing;
  return timing;
}

}  // namespace

namespace detail {

asio::awaitable<Result<p2p::Connection>> connect_to_sender(p2p::Endpoint endpoint,
                                                           p2p::PeerAddress address,
                                                           int most_attempts, bool reached_here,
                                                           std::optional<asio::ip::udp::endpoint> heard_at) {
  std::chrono::milliseconds limit, pause;
  {
    auto& timing = connect_timing();
    std::lock_guard lock(timing.mutex);
    limit = timing.attempt_limit;
    pause = timing.pause_step;
  }
  // Owns its arguments: an attempt that runs out of time is abandoned and may outlive this call.
  auto attempt = [](p2p::Endpoint ep, p2p::PeerAddress peer,
                    std::string alpn) -> asio::awaitable<p2p::Result<p2p::Connection>> {
    auto connected = co_await ep.connect(std::move(peer), std::move(alpn));
    co_return connected;
  };
  // A sender that only its own network routes to, and no relay: one short attempt reaches it
  // if it is on this network, and nothing more would reach it if it is not.
  const bool relay_needed = needs_relay({address}, endpoint.address().relay_url.has_value());
  const int attempts = relay_needed ? 1 : most_attempts;
  if (relay_needed) limit = std::min<std::chrono::milliseconds>(limit, kNeedsRelayAttemptLimit);
  std::optional<std::string> last_error;
  // The sender turned the last dial away for room: whatever stops the dials then, it is busy.
  bool busy = false;
  std::size_t busy_retries = 0;
  for (int n = 1; n <= attempts; ++n) {
    // The endpoint gives each address less time to answer than an attempt has: a dial that found
    // no one answering is made again while the attempt lasts, so a silent sender is given the
    // whole attempt, and an attempt that ends that way ran out of time rather than failed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        last_error.reset();
        break;
      }
      auto connecting = attempt(endpoint, address, std::string(blobs::kTransferProtocolName));
      auto outcome = co_await engine::with_timeout(left, std::move(connecting));
      if (outcome && *outcome) co_return std::move(**outcome);
      if (!outcome) {
        last_error.reset();
        break;
      }
      busy = (*outcome).error().code == p2p::ErrorCode::no_room;
      if (busy) {
        if (busy_retries == kBusyRetryPauses.size()) break;
        co_await engine::sleep_for(kBusyRetryPauses[busy_retries++]);
        continue;
      }
      last_error = (*outcome).error().message;
      if ((*outcome).error().code != p2p::ErrorCode::no_answer) break;
    }
    if (busy && busy_retries == kBusyRetryPauses.size()) break;
    if (n < attempts) co_await engine::sleep_for(pause * n);
  }
  if (busy) co_return fail(EngineError::message(std::string(kSenderBusyMessage)));
  if (relay_needed) {
    const auto networks = p2p::interface_networks();
    const bool here = on_own_network({address}, networks);
    // Reached here before: a sender that got another address on this network sent from it
    // (the connection heard it there); one that left sent nothing more that arrived.
    p2p::PeerAddress heard;
    if (heard_at) heard.direct_addresses.push_back(*heard_at);
    const bool renumbered = heard_at && on_own_network({heard}, networks);
    co_return fail(EngineError::message(std::string(
        !here           ? kSenderNeedsRelayMessage
        : !reached_here ? kSenderMovedOrElsewhereMessage
        : renumbered    ? kSenderMovedMessage
                        : kSenderLeftMessage)));
  }
  std::string text(kUnreachableMessage);
  if (last_error) text += ": " + *last_error;
  co_return fail(EngineError::message(text));
}

// Whether the sender closed the connection for room (it was let in by the handshake, and then
// turned away, or made room for someone it knows).
asio::awaitable<bool> refused_for_room(p2p::Connection& connection) {
  if (!(co_await connection.paths()).empty()) co_return false;
  auto info = co_await connection.closed();
  co_return info && info->kind == p2p::CloseInfo::Kind::peer && info->code == p2p::kNoRoomCode;
}

bool is_busy(const EngineError& error) { return error.short_text() == kSenderBusyMessage; }

}  // namespace detail

p2p::PeerAddress peer_address_of(const addressing::BlobTicket& ticket) {
  p2p::PeerAddress address{p2p::EndpointId(ticket.device_id.bytes()), ticket.relay_url, {}};
  for (const auto& a : ticket.direct_addresses) {
    if (a.is_v6) {
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(a.address.begin(), 16, bytes.begin());
      address.direct_addresses.emplace_back(asio::ip::address_v6(bytes), a.port);
    } else {
      asio::ip::address_v4::bytes_type bytes;
      std::copy_n(a.address.begin(), 4, bytes.begin());
      address.direct_addresses.emplace_back(asio::ip::address_v4(bytes), a.port);
    }
  }
  return address;
}

namespace receive_testing {
void set_connect_timing(std::optional<std::chrono::milliseconds> attempt_limit,
                        std::optional<std::chrono::milliseconds> pause_step) {
  auto& timing = connect_timing();
  std::lock_guard lock(timing.mutex);
  timing.attempt_limit = attempt_limit.value_or(kConnectAttemptLimit);
  timing.pause_step = pause_step.value_or(kConnectPauseStep);
}
}  // namespace receive_testing

}  // namespace bc::core::transfer
