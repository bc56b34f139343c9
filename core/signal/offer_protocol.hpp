// The offer protocol "brindlecove/offer/1" and its sending side.
//
// Wire exchange: the sender dials the recipient with this protocol name, opens one bidirectional
// stream, writes the offer as compact JSON (write_offer_json: no length prefix, no terminator)
// and finishes its half. The recipient reads that half to its end (at most OFFER_READ_LIMIT
// bytes), answers with one UTF-8 text on its own half and finishes it: "accept" or a text that
// begins with "rejected: ". The sender reads the answer (at most OFFER_ANSWER_LIMIT bytes) and
// closes the connection with code 0 and reason "done". The bytes themselves never travel here:
// an accepting recipient fetches them with the offer's ticket over the blob protocol.
//
// send_offer(transfer, recipient_name, offer, account_id, address), in order:
//   - phase "waiting" while the send is pending;
//   - own account = the cached account id and `account_id` both present and byte-equal;
//   - switch = feature_enabled("wake_delivery");
//   - switch on and an account other than the own one: wake delivery at once, no dial;
//   - dial within 3 s (switch on, own account) or 15 s, through every relay of the address at
//     once (the first dial also tries every socket address; the first connection wins, the
//     others are dropped); a failed or late dial is not reported, it leads to wake delivery
//     (with the account id when there is one);
//   - open the stream within 15 s ("recipient accepted the connection but never opened a
//     stream"), write the offer within 15 s ("recipient stopped reading the offer"), finish,
//     read the answer within 20 s ("recipient did not answer"); transport failures are the
//     transport's own texts, an answer over 256 bytes among them;
//   - the answer's bytes become text with invalid UTF-8 replaced by U+FFFD, never trimmed; the
//     connection is closed with 0 / "done";
//   - an answer containing "not accepting files right now" leads to wake delivery; one whose
//     first six bytes are "accept" moves a pending send to phase "sending"; every answer that
//     does not lead to wake delivery is returned unchanged.
// The result is the send handle, the answer and the recipient's name. On failure the handle has
// been released, which stops a pending send; its row then becomes "failed" with the failure's
// outermost message as its error (explain_released_send).
//
// The recipient is dialled from the process-wide endpoint (the one the send's router serves on).
// Each time limit is its own timer around one operation.
//
// Thread: a coroutine on the engine's runtime; holds no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/addressing/address_code.hpp"
#include "core/engine/error.hpp"
#include "core/offers/offer.hpp"
#include "core/signal/offer_deadlines.hpp"
#include "core/transfer/outgoing_transfer.hpp"

namespace bc::core::signal {

using addressing::PeerAddress;
using engine::Result;
using offers::Offer;

inline constexpr std::string_view OFFER_ALPN = "brindlecove/offer/1";
inline constexpr std::size_t OFFER_READ_LIMIT = 65'536;
inline constexpr std::size_t OFFER_ANSWER_LIMIT = 256;

inline constexpr std::string_view kOfferAccepted = "accept";
inline constexpr std::string_view kRejectedPrefix = "rejected: ";
inline constexpr std::string_view kNotAcceptingAnswer =
    "rejected: that device is not accepting files right now";
// What in an answer sends the offer onto wake delivery.
inline constexpr std::string_view kNotAcceptingMarker = "not accepting files right now";
inline constexpr std::string_view kDoneReason = "done";

// The time limits of both sides of the exchange. The handler's stream and offer waits bound a
// peer that connects and then stays silent; they are ours (about 30 s each).
struct OfferTimings {
  std::chrono::milliseconds dial_own_account{3'000};
  std::chrono::milliseconds dial{15'000};
  std::chrono::milliseconds open_stream{15'000};
  std::chrono::milliseconds write_offer{kOfferWriteLimit};  // timeout_15_seconds
  std::chrono::milliseconds read_answer{kAnswerReadLimit};  // timeout_20_seconds
  std::chrono::milliseconds accept_stream{30'000};
  std::chrono::milliseconds read_offer{30'000};
  std::chrono::milliseconds close_after_decision{10'000};
  std::chrono::milliseconds close_after_not_accepting{5'000};
};

// The limits in force (process-wide; the defaults above unless a test replaced them).
OfferTimings offer_timings();

struct SentOffer {
  transfer::OutgoingTransfer transfer;
  std::string answer;
  std::string recipient_name;
};

asio::awaitable<Result<SentOffer>> send_offer(transfer::OutgoingTransfer transfer,
                                              std::string recipient_name, Offer offer,
                                              std::optional<std::string> account_id,
                                              PeerAddress address);

// True when the answer's first six bytes are "accept" (so "accepted" and "accept\n" count).
bool is_acceptance(std::string_view answer);

namespace offer_testing {
// Replaces the time limits (nullopt restores the defaults).
void set_timings(std::optional<OfferTimings> timings);
}  // namespace offer_testing

}  // namespace bc::core::signal
