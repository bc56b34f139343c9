// Wake delivery of an offer: when the recipient cannot take an offer directly, the sender parks
// it at the service, which wakes the recipient, and waits for the recipient's decision.
//
// deliver_by_wake(transfer, offer, recipient_name, device_id, account_id), in order:
//   1. feature_enabled("wake_delivery") is read again; off fails with "recipient is offline —
//      wake delivery is not enabled yet" and nothing reaches the service;
//   2. park_offer(device_id, account_id or none, offer) on the blocking pool; its failure is
//      "recipient is offline and the wake request failed" around it;
//   3. a park answer with wake_sent false fails by wake_error: "provider_failed", "no_route",
//      anything else (none included) each with its own text (the parked offer stays parked);
//   4. wake_decision_wait_job(id): the wait for the decision, up to 905 s (its status requests on
//      the blocking pool, its pauses on timers); its failure is returned unchanged; the status
//      becomes the answer: "accepted" -> "accept", "declined" -> "declined by recipient",
//      "failed:{reason}" -> the failure "receiver could not save the transfer: {reason trimmed}",
//      anything else -> "expired: recipient did not answer" (byte-wise, case-sensitive
//      comparisons);
//      the recipient receives the send before it decides, so meanwhile the send is watched
//      (transfer/receiver_watch.hpp, subscribed before step 2): a recipient gone during its
//      receive ends the wait at once with the watch's reason ("{name} went offline at {size}")
//      as the failure;
//   5. "accept" moves a pending send to phase "sending".
// A blocking job that ends by an exception fails with "the wake delivery job failed" around its
// description. On every failure the handle is released, which stops a pending send.
//
// Thread: a coroutine on the engine's runtime; the service requests run on the blocking pool, one
// at a time, and no pool thread is held between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/cloud/wake_sender.hpp"
#include "core/engine/error.hpp"
#include "core/offers/offer.hpp"
#include "core/signal/offer_deadlines.hpp"
#include "core/signal/offer_protocol.hpp"
#include "core/transfer/outgoing_transfer.hpp"

namespace bc::core::signal {

using engine::EngineError;
using engine::Result;
using offers::Offer;

inline constexpr std::int64_t WAKE_DECISION_WAIT_SECS = kWakeDecisionLimit.count();

inline constexpr std::string_view kWakeNotEnabled =
    "recipient is offline — wake delivery is not enabled yet";

asio::awaitable<Result<SentOffer>> deliver_by_wake(transfer::OutgoingTransfer transfer, Offer offer,
                                                   std::string recipient_name,
                                                   std::string device_id,
                                                   std::optional<std::string> account_id);

// The failure for a park answer whose wake_sent is false.
EngineError wake_not_sent_error(const std::optional<std::string>& wake_error);

// The decision status as the sender's answer, or the failure of a "failed:" status.
Result<std::string> wake_status_answer(std::string_view status);

}  // namespace bc::core::signal
