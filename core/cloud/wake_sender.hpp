// Parked offers, the sender's side: parking an offer at the service when the recipient cannot
// take it directly, and waiting for the recipient's decision.
//
// park_offer(to_device, to_account, offer): POST /v1/offers with the token and the body
//   {"payload": the offer's generic JSON form, "request_id", "to_account" (text or null, always
//   present), "to_device"}, pretty-printed with keys in byte order. The answer's "id" must be a
//   JSON integer within signed 64 bits; "wake_sent" is taken only when boolean (else false) and
//   "wake_error" only when a string. Errors: "wake delivery needs this device to be enrolled"
//   (no token, nothing sent), "could not park the offer" around the client's error, the service's
//   refusal, "wake response contained no offer ID".
//
// wait_wake_decision(id, limit): GET /v1/offers/{id}/status with the token (read once) until a
//   decision; "pending" and "claimed" wait WAKE_STATUS_POLL_SECS and ask again while a monotonic
//   deadline (now + limit, taken before the first request) has not passed, else give "expired";
//   "failed" gives "failed: {error}" (the answer's "error" string, else "the receiver could not
//   save the transfer"); a missing or non-string status, or an answer that is no object, gives
//   "expired"; any other text is returned unchanged (comparisons byte-wise). One failed request
//   ends the wait. Errors: "wake delivery needs enrollment", "could not check the wake request"
//   around the client's error, the service's refusal. A text id is percent-encoded into the path.
//
// Thread: blocking (the blocking pool, never an async worker); no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/error.hpp"
#include "core/offers/offer.hpp"

namespace bc::core::cloud {

using engine::Result;

inline constexpr std::int64_t WAKE_STATUS_POLL_SECS = 2;

struct WakeParkResult {
  std::int64_t id = 0;
  bool wake_sent = false;
  std::optional<std::string> wake_error;
};

Result<WakeParkResult> park_offer(std::string_view to_device,
                                  std::optional<std::string_view> to_account,
                                  const offers::Offer& offer);

Result<std::string> wait_wake_decision(std::int64_t id, std::chrono::milliseconds limit);
Result<std::string> wait_wake_decision(std::string_view id, std::chrono::milliseconds limit);

// The same wait one request at a time, for a caller that pauses between requests without holding
// a thread: start_wake_wait reads the token (once; its error as wait_wake_decision gives it), and
// each ask_wake_status makes one status request (blocking) and gives the decision as
// wait_wake_decision would, or nothing while the offer is still "pending" or "claimed". The
// caller keeps the deadline and pauses wake_poll_pause() between requests.
struct WakeWait {
  std::string token;
  std::string url;
};
Result<WakeWait> start_wake_wait(std::string_view id);
Result<std::optional<std::string>> ask_wake_status(const WakeWait& wait);
std::chrono::milliseconds wake_poll_pause();

// Tests shorten the pause between status requests (nullopt restores WAKE_STATUS_POLL_SECS).
namespace wake_testing {
void set_poll_pause(std::optional<std::chrono::milliseconds> pause);
}  // namespace wake_testing

}  // namespace bc::core::cloud
