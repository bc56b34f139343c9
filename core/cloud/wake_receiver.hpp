// Parked offers, the recipient's side: staying registered as a desktop wake listener, listing
// the offers parked for this device, claiming one before deciding on it, and reporting the
// decision. Each call reads `cloud_token` first and sends nothing without it.
//
// register_desktop_wake_listener: POST /v1/push/register {"provider": "poll", "token":
//   "desktop-poll:{this device id}"}; any 2xx is success (the body is not read), any other status
//   "the server refused the desktop wake heartbeat (HTTP {status})".
// pending_wake_offers: GET /v1/offers/pending; the status is not looked at: the body (at most
//   10 MiB) must be one JSON array of {"id": i64, "from_device": text, "expires_at": i64,
//   "auto_accept": bool, optional} with no repeated member; anything else fails the whole list
//   ("could not read the list of transfer requests" around the reason).
// claim_wake_offer(id): POST /v1/offers/{id}/decision {"decision": "claim"}; the answer must
//   hold a string "from_device" ("claimed offer contained no sender") and a readable Offer under
//   "payload" ("claimed offer payload was invalid" around the reader's error); a repeated key in
//   the answer keeps its last value.
// send_wake_decision(id, word, error): POST /v1/offers/{id}/decision {"decision": word,
//   "error": text or null}; a successful answer's content is ignored.
//
// Texts without a token: "enroll this device before enabling wake delivery" (register, pending),
// "wake delivery needs enrollment" (claim, decision). Transport failures: "could not register
// the desktop wake listener", "could not check transfer requests", "could not claim the wake
// request", "could not {word} the wake request", each around the client's error. Error statuses
// (claim, decision) give the service's refusal.
//
// Thread: blocking (the blocking pool); no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/error.hpp"
#include "core/offers/offer.hpp"

namespace bc::core::cloud {

using engine::Result;

struct PendingWake {
  std::int64_t id = 0;
  std::string from_device;
  std::int64_t expires_at = 0;
  bool auto_accept = false;
};

struct ClaimedOffer {
  std::string from_device;
  offers::Offer offer;
};

Result<void> register_desktop_wake_listener();
Result<std::vector<PendingWake>> pending_wake_offers();
Result<ClaimedOffer> claim_wake_offer(std::int64_t id);
Result<ClaimedOffer> claim_wake_offer(std::string_view id);
Result<void> send_wake_decision(std::int64_t id, std::string_view decision,
                                std::optional<std::string_view> error);

}  // namespace bc::core::cloud
