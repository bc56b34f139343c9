// Deciding, receiving and reporting one offer this device claimed from the service.
//
// settle_claimed_offer(sender, offer, receive_folder, offer_id), in order:
//   A. creates the receive folder with its parents; a failure is "creating inbox {folder}" around
//      the system's error and is reported to the service as "fail" with that message (so the
//      sender stops waiting at once), then returned;
//   B. a bounded channel of InboxEvent with room for 16;
//   C. decide_incoming_offer(offer, the channel, the folder, sender, inline receive on);
//   D. accepted: "accept" is reported; when that report fails its error is returned, else the
//      receiving end (holding "accepted" then "downloaded" or "failed"). A rejection: "decline"
//      is reported (its outcome ignored) and the rejection text is returned as the error. An
//      error: "fail" with its outermost message is reported (outcome ignored) and the error
//      returned; but not while the program is quitting (transfer::closing_for_exit), whose
//      closed endpoint tells the sender.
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
#include "core/signal/inbox_event.hpp"

namespace bc::core::signal {

using engine::Result;
using offers::Offer;

inline constexpr std::size_t kInboxChannelCapacity = 16;

using InboxEventReceiver = engine::BoundedReceiver<InboxEvent>;

asio::awaitable<Result<InboxEventReceiver>> settle_claimed_offer(
    std::string sender, Offer offer, std::filesystem::path receive_folder, std::int64_t offer_id);

// One decision report: (offer id, "accept" / "decline" / "fail", error text). Blocking.
using WakeDecisionSender =
    std::function<Result<void>(std::int64_t, std::string_view, std::optional<std::string_view>)>;
void set_wake_decision_sender(WakeDecisionSender sender);  // empty: the service's
Result<void> report_wake_decision(std::int64_t id, std::string_view decision,
                                  std::optional<std::string_view> error);

}  // namespace bc::core::signal
