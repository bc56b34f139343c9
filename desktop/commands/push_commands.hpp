// Bodies of the push commands, and the waiter that ends an accepted push.
//
// push_to_contact(to, path, note): offer_path; push_package_to_contact(to, path?, voicePath?,
//   note?) and push_package_many_to_contact(to, paths, voicePath?, note?): offer_package. All
//   answer the recipient's answer text unchanged, or reject with the failing step's outermost
//   message. An answer whose first six bytes are "accept" emits "history-updated", starts the
//   waiter with the running send and registers it in RUNNING_SENDS under the send's history id
//   (when the send has a row); any other answer releases the send at once (row "stopped" with
//   the answer as its error) and emits "history-updated". A push that fails emits
//   "history-updated" too: a send that had started has its row ("failed", see send_offer).
//
// A voice note recorded for a package push (save_voice_note) is spent once the push was answered:
// it is removed after the send is released (at once for any answer but acceptance, when the
// waiter ends for an accepted one). A push that fails keeps it, for the page offers it again.
//
// The waiter waits up to kPushWaitLimit for the send's completion: on completion the row (and
// its package) become "done"; then it emits "history-updated" again and releases the send
// (which stops a send that did not finish). A waiter asked to stop (cancel_transfer) releases the
// send without marking it done and emits nothing.
//
// A receiver that is gone does not hold the send for the rest of that time: once the watch
// (core/transfer/receiver_watch.hpp) counts it as gone, the row (and its package) become
// "failed" with the watch's reason; then, as on completion, "history-updated" and the release.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/transfer/outgoing_transfer.hpp"
#include "core/transfer/receiver_watch.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/transfer_state.hpp"

namespace bc::desktop::commands {

inline constexpr std::chrono::seconds kPushWaitLimit{1800};
using core::transfer::ReceiverWatch;

BodyResult push_to_contact(Context& context, const Args& args);
BodyResult push_package_to_contact(Context& context, const Args& args);
BodyResult push_package_many_to_contact(Context& context, const Args& args);

// Starts the waiter on the engine's runtime; the handle tells when it has ended. `recording`,
// when given, goes to discard_recording once the send is released.
WaiterHandle start_push_waiter(core::transfer::OutgoingTransfer transfer, Emitter* emitter,
                               std::chrono::steady_clock::duration limit = kPushWaitLimit,
                               std::optional<std::string> recording = std::nullopt,
                               ReceiverWatch watch = {});

}  // namespace bc::desktop::commands
