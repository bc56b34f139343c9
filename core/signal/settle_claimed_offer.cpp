#include "core/signal/settle_claimed_offer.hpp"

#include <mutex>

#include "core/cloud/wake_receiver.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/unicode.hpp"
#include "core/signal/offer_decision.hpp"
#include "core/transfer/endpoint.hpp"

namespace bc::core::signal {

using engine::EngineError;
using engine::fail;
using engine::format_template;
using engine::Result;
using offers::Offer;

namespace fs = std::filesystem;

namespace {

struct DecisionSenderSlot {
  std::mutex mutex;
  WakeDecisionSender sender;  // guarded by mutex
};
DecisionSenderSlot& decision_sender_slot() {
  static DecisionSenderSlot* slot = new DecisionSenderSlot();
  return *slot;
}

// Runs one report on the blocking pool; a job that throws counts as a failed report.
asio::awaitable<Result<void>> report(std::int64_t id, std::string decision,
                                     std::optional<std::string> error) {
  // Coroutines are made first and then awaited: GCC 12 may destroy the argument temporaries of
  // a call inside a co_await expression twice.
  try {
    auto job = engine::run_blocking([id, decision, error]() -> Result<void> {
      std::optional<std::string_view> text;
      if (error) text = *error;
      return report_wake_decision(id, decision, text);
    });
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace

void set_wake_decision_sender(WakeDecisionSender sender) {
  auto& slot = decision_sender_slot();
  std::lock_guard lock(slot.mutex);
  slot.sender = std::move(sender);
}

Result<void> report_wake_decision(std::int64_t id, std::string_view decision,
                                  std::optional<std::string_view> error) {
  WakeDecisionSender sender;
  {
    auto& slot = decision_sender_slot();
    std::lock_guard lock(slot.mutex);
    sender = slot.sender;
  }
  if (sender) return sender(id, decision, error);
  return cloud::send_wake_decision(id, decision, error);
}

asio::awaitable<Result<void>> settle_claimed_offer(std::string sender, Offer offer,
                                                   fs::path receive_folder, std::int64_t offer_id,
                                                   InboxEventSender events,
                                                   ReceiveObservers observers) {
  std::error_code ec;
  fs::create_directories(receive_folder, ec);
  if (ec) {
    EngineError error = EngineError::context(
        format_template("creating inbox {}", {engine::path_to_text(receive_folder)}), ec);
    // The sender would otherwise wait minutes for an answer that never comes.
    auto reporting = report(offer_id, "fail", std::string(error.message()));
    (void)co_await std::move(reporting);
    co_return fail(std::move(error));
  }

  Result<OfferDecision> decided = fail("");
  {
    auto decide = decide_incoming_offer(std::move(offer), std::move(events), receive_folder,
                                        std::move(sender), true, std::string(kServiceSource),
                                        std::move(observers));
    decided = co_await std::move(decide);
  }
  if (!decided) {
    // A receive the program's end cut off is no failure to save: the sender learns that this
    // device went from its connection ending.
    if (!transfer::closing_for_exit()) {
      auto reporting = report(offer_id, "fail", std::string(decided.error().message()));
      (void)co_await std::move(reporting);
    }
    co_return fail(std::move(decided.error()));
  }
  if (!decided->accepted()) {
    // The person said Yes (or let the offer in without asking); what turned it down is this
    // device's own rule, so the sender hears that it failed and why, not that it was declined.
    auto reporting = report(offer_id, "fail", *decided->rejection);
    (void)co_await std::move(reporting);
    co_return fail(*decided->rejection);
  }
  auto reporting = report(offer_id, "accept", std::nullopt);
  auto reported = co_await std::move(reporting);
  if (!reported) co_return fail(std::move(reported.error()));
  co_return Result<void>{};
}

}  // namespace bc::core::signal
