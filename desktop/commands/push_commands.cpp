#include "desktop/commands/push_commands.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/engine/runtime.hpp"
#include "core/signal/offer_package.hpp"
#include "desktop/commands/media_commands.hpp"
#include "desktop/commands/ui_events.hpp"

namespace bc::desktop::commands {

using core::engine::Result;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiter looks at its stop request and its receiver while it waits.
constexpr std::chrono::milliseconds kWaiterPoll{200};

asio::awaitable<void> wait_then_emit(core::transfer::OutgoingTransfer transfer, Emitter* emitter,
                                     std::shared_ptr<WaiterState> state,
                                     std::chrono::steady_clock::duration limit,
                                     std::optional<std::string> recording, ReceiverWatch watch) {
  std::optional<core::transfer::OutgoingTransfer> held(std::move(transfer));
  bool aborted = false;
  try {
    core::transfer::ReceiverCheck receiver(std::move(watch), held->history_id);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (state->abort_was_requested()) {
        aborted = true;
        break;
      }
      const auto now = Clock::now();
      if (auto failure = receiver.failure(now)) {
        // As with a completion, a cancel that came meanwhile wins.
        std::lock_guard lock(state->mutex);
        if (state->abort_requested) {
          aborted = true;
        } else {
          core::transfer::fail_outgoing_transfer(*held, *failure);
        }
        break;
      }
      const auto left = deadline - now;
      if (left <= Clock::duration::zero()) break;
      const auto slice = std::min<Clock::duration>(left, kWaiterPoll);
      auto waiting = core::transfer::next_transfer_event(*held, slice);
      auto event = co_await std::move(waiting);
      if (!event) break;  // the channel closed: nothing more will come
      if (!*event) continue;
      if ((*event)->kind != core::transfer::TransferEvent::Kind::completed) {
        receiver.seen(**event, Clock::now());
        continue;
      }
      // A cancel that came while this slice waited wins over the completion it brought.
      std::lock_guard lock(state->mutex);
      if (state->abort_requested) {
        aborted = true;
      } else {
        core::transfer::finish_outgoing_transfer(*held);
      }
      break;
    }
  } catch (...) {
    // The send is released below whatever happened.
  }
  if (!aborted && emitter) emit_history_updated(*emitter);
  held.reset();
  // The store read the recording from where it lies until the send was released; now it is spent.
  if (recording) discard_recording(*recording);
  state->finished.store(true);
}

// `recording`: the push's voice note. A push that failed keeps it (the page offers it again); one
// that was answered spends it once its send is over.
BodyResult answer_push(Context& context, Result<core::signal::SentOffer> sent,
                       std::optional<std::string> recording = std::nullopt) {
  if (!sent) {
    // A send that got as far as its row ended there ("failed" with its reason): the page draws it.
    if (context.emitter) emit_history_updated(*context.emitter);
    return std::unexpected(BodyError(std::move(sent.error())));
  }
  std::string answer = std::move(sent->answer);
  if (core::signal::is_acceptance(answer)) {
    if (context.emitter) emit_history_updated(*context.emitter);
    const bool has_row = sent->transfer.pending && sent->transfer.history_id != 0;
    const std::int64_t id = sent->transfer.history_id;
    WaiterHandle handle =
        start_push_waiter(std::move(sent->transfer), context.emitter, kPushWaitLimit,
                          std::move(recording), ReceiverWatch{.name = sent->recipient_name});
    if (has_row) register_running_send(id, std::move(handle));
  } else {
    // Any other answer: the send is released here (its row becomes "stopped"), and its row keeps
    // the answer as the reason, so a declined send reads as declined rather than cancelled.
    const std::int64_t row = sent->transfer.pending ? sent->transfer.history_id : 0;
    { core::transfer::OutgoingTransfer released(std::move(sent->transfer)); }
    core::transfer::explain_released_send(row, "stopped", answer);
    if (recording) discard_recording(*recording);
    if (context.emitter) emit_history_updated(*context.emitter);
  }
  return nlohmann::json(answer).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

WaiterHandle start_push_waiter(core::transfer::OutgoingTransfer transfer, Emitter* emitter,
                               std::chrono::steady_clock::duration limit,
                               std::optional<std::string> recording, ReceiverWatch watch) {
  auto state = std::make_shared<WaiterState>();
  core::engine::spawn(wait_then_emit(std::move(transfer), emitter, state, limit,
                                     std::move(recording), std::move(watch)));
  return WaiterHandle(state);
}

BodyResult push_to_contact(Context& context, const Args& args) {
  auto sent = core::engine::block_on(
      core::signal::offer_path(args.text(0), args.text(1), args.optional_text(2)));
  return answer_push(context, std::move(sent));
}

BodyResult push_package_to_contact(Context& context, const Args& args) {
  std::vector<fs::path> paths;
  if (auto path = args.optional_text(1)) paths.emplace_back(*path);
  auto voice = args.optional_text(2);
  auto sent = core::engine::block_on(
      core::signal::offer_package(args.text(0), std::move(paths), voice, args.optional_text(3)));
  return answer_push(context, std::move(sent), std::move(voice));
}

BodyResult push_package_many_to_contact(Context& context, const Args& args) {
  std::vector<fs::path> paths;
  for (const auto& text : args.text_list(1)) paths.emplace_back(text);
  auto voice = args.optional_text(2);
  auto sent = core::engine::block_on(
      core::signal::offer_package(args.text(0), std::move(paths), voice, args.optional_text(3)));
  return answer_push(context, std::move(sent), std::move(voice));
}

}  // namespace bc::desktop::commands
