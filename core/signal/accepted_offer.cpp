/*
 * Carries an accepted offer through its download and reports the outcome to the inbox loop as one
 * event, besides returning it to the caller. It also empties the shared inbox slots when the inbox
 * closes, and words the error of a failed free-space query. The slots are guarded by their own
 * mutexes, and what is taken from them is destroyed after the lock is released.
 */
#include "core/signal/accepted_offer.hpp"

#include <limits>
#include <utility>

#include "core/engine/unicode.hpp"
#include "core/history/name_claims.hpp"
#include "core/transfer/receive_hand_over.hpp"
#include "core/transfer/receive_transfer.hpp"

namespace bc::core::signal {

using engine::EngineError;
using engine::fail;
using engine::format_template;
using engine::Result;
using transfer::receive_transfer;
using transfer::ReceiveGuards;
using transfer::TransferSender;

// close_inbox takes the two slots' locks one after the other and never together, so it sets no
// order between them.
InboxRegistrationSlot INBOX_REGISTRATION;
InboxEndpointSlot INBOX_ENDPOINT;

namespace {

// Stops at the maximum instead of wrapping: with b = 10, any a above max - 10 gives max. A wrapped
// sum would turn a huge offered size into a tiny byte limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> receive_accepted_offer(AcceptedOffer offer,
                                                              InboxEventSender inbox_events) {
  ReceiveGuards guards;
  guards.expected_sender = offer.peer_id;
  guards.max_bytes = saturating_add(offer.size, kOfferSizeAllowance);
  guards.destination_reserved = offer.destination_reserved;
  // Known as running from this sender for as long as it holds its name.
  guards.control = std::make_shared<transfer::ReceiveControl>();
  std::optional<transfer::RunningReceive> running;
  // Set before the receive starts and reset only after the claim on the name has ended, so the
  // name is never still claimed by a receive that no longer shows as running.
  running.emplace(offer.peer_id, guards.control);
  std::optional<TransferSender> sender(TransferSender{offer.peer_id, offer.from_name});
  // The destination and the package id are needed again for the claim and the event, so they are
  // not moved from here; the guards and observers are.
  auto received = co_await receive_transfer(offer.ticket, offer.destination, std::move(sender),
                                            offer.package_id, std::move(offer.observers.progress),
                                            std::move(guards), std::move(offer.observers.waiting));
  // Freed for the next offer of the same name (a failed receive leaves its claim as it was made).
  if (offer.destination_reserved) {
    history::end_receive_claim(offer.destination, received.has_value());
  }
  running.reset();
  // A failure event carries only the short text, while the full error goes back to the caller.
  InboxEvent event =
      received ? InboxEvent(InboxDownloaded{
                     offer.from_name, offer.name, engine::path_to_text(offer.destination),
                     *received, offer.package_id, offer.note, offer.voice_name, offer.item_count})
               : InboxEvent(InboxFailed{offer.name, received.error().short_text()});
  // A closed channel means the loop is gone; the event has nowhere to go.
  auto sent = co_await inbox_events.send(std::move(event));
  (void)sent;
  { InboxEventSender released = std::move(inbox_events); }
  // This coroutine has given up its sender by now, so it cannot keep the channel open once the
  // caller resumes.
  co_return received;
}

void close_inbox(std::string_view inbox_id) {
  std::optional<InboxRegistration> taken;
  {
    std::lock_guard lock(INBOX_REGISTRATION.mutex);
    taken = std::move(INBOX_REGISTRATION.registration);
    // A moved-from optional still counts as holding a value, so the slot reads as empty only after
    // this reset.
    INBOX_REGISTRATION.registration.reset();
  }
  // Released outside the lock: dropping the last sender wakes the loop's receiver.
  taken.reset();
  // Declared outside the locked scope, so the endpoint is destroyed after the mutex has been
  // released.
  std::optional<p2p::Endpoint> released;
  {
    std::lock_guard lock(INBOX_ENDPOINT.mutex);
    // An endpoint with another id is left in the slot.
    if (INBOX_ENDPOINT.endpoint && INBOX_ENDPOINT.endpoint->id().to_hex() == inbox_id) {
      released = std::move(INBOX_ENDPOINT.endpoint);
      INBOX_ENDPOINT.endpoint.reset();
    }
  }
}

// Takes the outcome of a query already made: a value passes through unchanged, and an error is
// wrapped in a message naming the folder, with the system's error code kept as its cause.
Result<std::uint64_t> free_space_context(std::expected<std::uint64_t, std::error_code> query,
                                         const std::filesystem::path& folder) {
  if (query) return *query;
  return fail(EngineError::context(
      format_template(kFreeSpaceContext, {engine::path_to_text(folder)}), query.error()));
}

}  // namespace bc::core::signal
