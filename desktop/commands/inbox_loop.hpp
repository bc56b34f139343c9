// The inbox loop: how a desktop receives what is pushed to it through the service.
//
// Each pass: list the offers parked for this device (a failure is an empty list); for each, in
// the listed order, unless already claimed in this process:
//   - the sender (`from_device`) must read as a device reference and name a contact (own devices
//     included); one that does not read, names no contact, or cannot be looked up (the database
//     fails) is declined with no prompt and no event;
//   - unless the service marked it auto_accept, the user is asked (ask_accept_transfer, plain
//     text) and a No, or a prompt that failed, declines it;
//   - the claim (a failure skips it, remembering nothing); the claimed sender must be the device
//     the user was asked about and the offer's ticket must name that device, else the offer is
//     declined and the page gets the failure event;
//   - the id is remembered; settle_claimed_offer into the receive folder, with a receive id of
//     NEXT_SHARE_ID; its events go to the page as "inbox-event" while it runs, from the
//     "accepted" one (with the receive id as "receive_id") up to the "downloaded" or "failed"
//     one, and its failure after them as the failure event {"error", "kind": "failed", "name":
//     "transfer request"} (a decision that turned the offer down is told by that event alone);
//     a decision that fails after its "accepted" event is told by that offer's own "failed"
//     event alone: the one the decision sent, or else {"kind", "name" (the accepted event's),
//     "error"} from the loop, so the row the page made for it ends.
//     The receive reports to the page as a ticket receive does ("transfer-progress" under the
//     receive id, see receive_reports.hpp), from its "accepted" event on; its end is told by the
//     "downloaded" or "failed" event. The next offer waits for this one.
// Then the contact requests: the service's list (a failure ends the pass); when a pending
// "outgoing" request of the last list is no longer one (the other side answered it),
// "people-changed" (payload null); each "incoming"
// request not prompted before in this process is asked about once (ask_accept_contact, plain
// text with the requester's handle), answered "accept" on yes and "decline" on no or a failed
// prompt (the decision's outcome is ignored), and followed by "people-changed" (payload null).
// A request the page decides (contact_decide, which calls close_contact_prompt) while its box is
// up closes the box and is not answered again; one decided before its box is shown gets none.
// Then the pause, and the next pass.
//
// Every service call and prompt is one job on the blocking pool, awaited before the next step.
//
// Thread: one task on the engine's runtime, for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/cloud/server_contacts.hpp"
#include "core/cloud/wake_receiver.hpp"
#include "core/signal/inbox_event.hpp"
#include "desktop/commands/context.hpp"

namespace bc::desktop::commands {

using core::engine::Result;

inline constexpr std::string_view kInboxEvent = "inbox-event";
inline constexpr std::string_view kTransferPromptTitle = "Brindlecove transfer request";
inline constexpr std::string_view kTransferPromptText =
    "{} wants to send you something.\n\nAccept the secure transfer?";
inline constexpr std::string_view kWrongClaimMessage =
    "the claimed transfer does not come from the device that was shown";
inline constexpr std::string_view kContactPromptTitle = "Brindlecove contact request";
inline constexpr std::string_view kContactPromptText =
    "@{} wants to connect.\n\nAccept and trust their current devices?";
inline constexpr std::string_view kPeopleChangedEvent = "people-changed";
inline constexpr std::chrono::seconds kInboxPause{3};

// The service calls the loop makes; the defaults are the service client's. Tests replace them.
struct InboxService {
  std::function<Result<std::vector<core::cloud::PendingWake>>()> pending;
  std::function<Result<core::cloud::ClaimedOffer>(std::int64_t)> claim;
  std::function<Result<void>(std::int64_t, std::string_view, std::optional<std::string_view>)>
      decide;
  // Contact requests; either may be empty (no requests are looked at then).
  std::function<Result<std::vector<core::cloud::ContactRequest>>()> contact_requests;
  std::function<Result<void>(std::int64_t, std::string_view)> decide_contact;
};
InboxService service_inbox();

struct InboxLoopState {
  std::set<std::int64_t> claimed_offer_ids;
  std::set<std::int64_t> prompted_request_ids;
  std::set<std::int64_t> outgoing_request_ids;  // this device's pending requests, last listed
};

// The contact-request boxes. open_contact_prompt gives the closer of the box about to be shown
// for `request_id` (already closed when the page decided that request); end_contact_prompt
// forgets it once the box is gone; close_contact_prompt, for a request the page decided, closes
// its box when one is up and keeps any later one from showing. Thread: any.
std::shared_ptr<PromptCloser> open_contact_prompt(std::int64_t request_id);
void end_contact_prompt(std::int64_t request_id, const std::shared_ptr<PromptCloser>& closer);
void close_contact_prompt(std::int64_t request_id);

// The page's JSON of one event ("kind" first, then the kind's fields; absent texts as null); an
// "accepted" event given the id its receive reports under has it last, as "receive_id".
std::string inbox_event_json(const core::signal::InboxEvent& event,
                             std::optional<std::uint64_t> receive_id = std::nullopt);
// The loop's own failure event.
std::string inbox_failure_json(std::string_view error);

// The contact-request half of a pass.
asio::awaitable<void> contact_request_pass(Context& context, const InboxService& service,
                                           InboxLoopState& state);
asio::awaitable<void> inbox_pass(Context& context, const InboxService& service,
                                 InboxLoopState& state);
asio::awaitable<void> inbox_event_loop(Context& context, InboxService service,
                                       std::chrono::steady_clock::duration pause = kInboxPause);
// Starts inbox_event_loop with the service's calls on the engine's runtime; `context` must live
// until the process ends.
void start_inbox_loop(Context& context);

}  // namespace bc::desktop::commands
