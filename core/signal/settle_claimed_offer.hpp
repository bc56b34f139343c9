// Deciding, receiving and reporting one offer this device claimed from the service.
//
// settle_claimed_offer(sender, offer, receive_folder, offer_id, events, observers), in order:
//   A. creates the receive folder with its parents; a failure is "creating inbox {folder}" around
//      the system's error and is reported to the service as "fail" with that message (so the
//      sender stops waiting at once), then returned;
//   B. decide_incoming_offer(offer, events, the folder, sender, inline receive on, the service's
//      source, observers): its events ("accepted", then "downloaded" or "failed") go to `events`
//      as they happen, so a caller that reads them meanwhile (from a channel of
//      kInboxChannelCapacity) lists the receive while it runs, and the observers hear its
//      progress and waits;
//   C. accepted: "accept" is reported; when that report fails its error is returned. A
//      rejection by this device's rules: "fail" with the rejection text is reported (its outcome
//      ignored; a "no" of the person is the caller's "decline", before any claim) and the
//      rejection text is returned as the error. An error: "fail" with its outermost message is reported (outcome ignored)
//      and the error returned; but not while the program is quitting
//      (transfer::closing_for_exit), whose closed endpoint tells the sender.
// Its copies of `events` are gone when it returns: what it sent is all there is.
// The reports go through the installed WakeDecisionSender (the service's send_wake_decision
// unless a test replaced it), each on the blocking pool.
//
// Thread: a coroutine on the engine's runtime; the caller's task waits for the whole download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/engine/bounded_channel.hpp"
#include "core/engine/error.hpp"
#include "core/offers/offer.hpp"
#include "core/signal/accepted_offer.hpp"
#include "core/signal/inbox_event.hpp"

namespace bc::core::signal {

using engine::Result;
using offers::Offer;

inline constexpr std::size_t kInboxChannelCapacity = 16;

using InboxEventReceiver = engine::BoundedReceiver<InboxEvent>;

asio::awaitable<Result<void>> settle_claimed_offer(std::string sender, Offer offer,
                                                   std::filesystem::path receive_folder,
                                                   std::int64_t offer_id, InboxEventSender events,
                                                   ReceiveObservers observers = {});

// One decision report: (offer id, "accept" / "decline" / "fail", error text). Blocking.
using WakeDecisionSender =
    std::function<Result<void>(std::int64_t, std::string_view, std::optional<std::string_view>)>;
void set_wake_decision_sender(WakeDecisionSender sender);  // empty: the service's
Result<void> report_wake_decision(std::int64_t id, std::string_view decision,
                                  std::optional<std::string_view> error);

}  // namespace bc::core::signal
