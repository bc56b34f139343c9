// Receiving an offer the decision accepted, and the offer side's inbox slots.
//
// receive_accepted_offer(offer, inbox_events): receive_transfer of the offer's ticket into the
// chosen destination, with the sender (peer_id, from_name), the package id when there is one
// and the offer's observers (its progress, and what it waits for), guarded twice:
//   - the ticket must name the sender's device (peer_id read with parse_peer_address; a peer_id
//     that does not read fails the same way), so an offer cannot make this device fetch from a
//     third device;
//   - the fetch stops once more than size + kOfferSizeAllowance payload bytes have arrived (the
//     allowance covers the collection's hash sequence, its names and the package manifest).
// A reserved destination the receive did not fill (it failed) is removed before the event.
// Then one InboxEvent: "downloaded" (path = the destination as text, bytes = the received count,
// the optional fields as given) or "failed" (name, the error's outermost message). The send
// waits while the channel is full; a closed channel drops the event silently. The sender handle
// is released when the call ends. The result is the receive's own (the byte count or its error),
// for a caller that awaits the receive inline and fails with it; the event is sent either way.
//
// INBOX_REGISTRATION: the registered inbox the offer handler consults before passing an offer
// on; no operation fills it, close_inbox empties it. INBOX_ENDPOINT: the endpoint kept for a
// registered inbox; close_inbox releases it only when the inbox id equals the endpoint's id
// (64 lower-case hex). Each behind its own mutex; close_inbox takes them one after the other.
//
// free_space_context: passes free bytes through; an I/O error becomes
// "checking free space in {folder}" around the system's error.
//
// Thread: receive_accepted_offer runs on the shared runtime; the rest is synchronous, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "core/engine/error.hpp"
#include "core/signal/inbox_event.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "p2p/endpoint.hpp"

namespace bc::core::signal {

using engine::Result;

// Room above an offer's announced size for what travels besides the items themselves.
inline constexpr std::uint64_t kOfferSizeAllowance = 4ull << 20;
inline constexpr std::string_view kFreeSpaceContext = "checking free space in {}";

// Who follows the receive of an accepted offer while it runs (see receive_transfer); either may
// be empty. The page lists a person's send from its acceptance on, as it does a ticket receive.
struct ReceiveObservers {
  transfer::ReceiveProgress progress;
  transfer::ReceiveWaiting waiting;
};

// What the decision hands over for an accepted offer.
struct AcceptedOffer {
  std::string ticket;
  std::filesystem::path destination;
  std::string peer_id;  // the sender's device reference (device id or address code)
  std::string from_name;
  std::string name;
  std::optional<std::string> package_id;
  std::optional<std::string> note;
  std::optional<std::string> voice_name;
  std::uint32_t item_count = 0;
  std::uint64_t size = 0;  // the offer's announced size in bytes
  // The destination is an empty file or folder the decision claimed to hold its name (see
  // ReceiveGuards::destination_reserved, history/name_claims.hpp); a receive that ends without
  // filling it removes it, and one killed before it ends leaves it to the next start.
  bool destination_reserved = false;
  ReceiveObservers observers;
};

asio::awaitable<Result<std::uint64_t>> receive_accepted_offer(AcceptedOffer offer,
                                                              InboxEventSender inbox_events);

struct InboxRegistration {
  std::string id;
  bool flag = false;
  InboxEventSender events;
};

struct InboxRegistrationSlot {
  std::mutex mutex;
  std::optional<InboxRegistration> registration;  // guarded by mutex
};
extern InboxRegistrationSlot INBOX_REGISTRATION;

struct InboxEndpointSlot {
  std::mutex mutex;
  std::optional<p2p::Endpoint> endpoint;  // guarded by mutex
};
extern InboxEndpointSlot INBOX_ENDPOINT;

void close_inbox(std::string_view inbox_id);

Result<std::uint64_t> free_space_context(std::expected<std::uint64_t, std::error_code> query,
                                         const std::filesystem::path& folder);

}  // namespace bc::core::signal
