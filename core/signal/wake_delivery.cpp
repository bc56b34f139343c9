#include "core/signal/wake_delivery.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "core/cloud/features.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/waiter.hpp"
#include "core/signal/offer_deadlines.hpp"
#include "core/transfer/receiver_watch.hpp"
#include "core/transfer/send_progress.hpp"
#include "core/transfer/transfer_events.hpp"

namespace bc::core::signal {

using engine::EngineError;
using engine::fail;
using engine::Result;
using offers::Offer;

namespace {

// What a blocking job that threw leaves behind: its own description under our message.
EngineError job_failure(std::exception_ptr error) {
  std::string description = "unknown failure";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
  }
  return EngineError::context("the wake delivery job failed", description);
}

// Runs a service call on the blocking pool. The outer failure is the job's own (it threw); the
// inner result is the call's.
template <typename Fn>
asio::awaitable<Result<std::invoke_result_t<Fn&>>> on_blocking_pool(Fn fn) {
  using Call = std::invoke_result_t<Fn&>;
  std::exception_ptr thrown;
  std::optional<Call> result;
  try {
    auto job = engine::run_blocking(std::move(fn));
    result.emplace(co_await std::move(job));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) co_return fail(job_failure(thrown));
  co_return std::move(*result);
}

}  // namespace

EngineError wake_not_sent_error(const std::optional<std::string>& wake_error) {
  if (wake_error == "provider_failed") {
    return EngineError::message(
        "the wake service could not deliver the notification — try again shortly");
  }
  if (wake_error == "no_route") {
    return EngineError::message(
        "their Brindlecove notifications are not connected — ask them to open the app once");
  }
  return EngineError::message(
      "Brindlecove could not notify the recipient — ask them to open the app once");
}

using DecisionJob = std::expected<Result<std::string>, JobJoinFailure>;
// What came first: the decision wait's outcome, or why the send's receiver is gone.
using DecisionOrGone = std::variant<DecisionJob, std::string>;

// The recipient's program answers only once it has received the whole send (its inbox receives
// before it decides), so the decision is awaited while the send is watched: a recipient that
// quits during the receive ends the send at once, with the reason, not after the decision's whole
// wait (which would then read as an offer nobody answered). Both run as tasks of their own on a
// strand of the caller's context; the first to end is kept and the other is sent a terminal
// cancellation (the decision's request in flight on the blocking pool runs to its end, its answer
// dropped).
asio::awaitable<DecisionOrGone> decision_or_gone(
    std::string offer_id, engine::BroadcastReceiver<transfer::TransferEvent> events,
    std::string hash, std::int64_t history_id, std::string recipient_name) {
  struct State {
    std::mutex mutex;
    std::optional<DecisionOrGone> first;  // guarded by mutex
    std::shared_ptr<engine::detail::Waiter> finished = engine::detail::Waiter::make();
    asio::cancellation_signal stop_decision;  // emitted on the strand only
    asio::cancellation_signal stop_watch;     // emitted on the strand only
  };
  auto state = std::make_shared<State>();
  auto keep = [state](DecisionOrGone outcome) {
    {
      std::lock_guard lock(state->mutex);
      if (state->first) return;
      state->first = std::move(outcome);
    }
    state->finished->wake();
  };
  auto strand = asio::any_io_executor(asio::make_strand(co_await asio::this_coro::executor));
  asio::co_spawn(
      strand,
      [](std::string id, decltype(keep) done) -> asio::awaitable<void> {
        auto waiting = wake_decision_wait_job(std::move(id));
        auto outcome = co_await std::move(waiting);
        done(DecisionOrGone(std::in_place_index<0>, std::move(outcome)));
      }(std::move(offer_id), keep),
      asio::bind_cancellation_slot(state->stop_decision.slot(), [keep](std::exception_ptr fault) {
        // The wait reports its faults as its outcome; one that escaped still ends the wait.
        if (fault) keep(DecisionOrGone(std::in_place_index<1>, "the wake delivery job failed"));
      }));
  asio::co_spawn(
      strand,
      [](engine::BroadcastReceiver<transfer::TransferEvent> watched, std::string sent,
         std::int64_t row, std::string name, decltype(keep) done) -> asio::awaitable<void> {
        auto watching = transfer::receiver_gone(std::move(watched), std::move(sent), row,
                                                transfer::ReceiverWatch{.name = std::move(name)});
        auto reason = co_await std::move(watching);
        done(DecisionOrGone(std::in_place_index<1>, std::move(reason)));
      }(std::move(events), std::move(hash), history_id, std::move(recipient_name), keep),
      asio::bind_cancellation_slot(state->stop_watch.slot(), asio::detached));
  const std::error_code ec = co_await state->finished->wait();
  asio::post(strand, [state] {
    state->stop_decision.emit(asio::cancellation_type::terminal);
    state->stop_watch.emit(asio::cancellation_type::terminal);
  });
  // A caller cancelled while it waited gets the cancellation, as with_timeout gives it.
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  std::lock_guard lock(state->mutex);
  co_return std::move(*state->first);
}

Result<std::string> wake_status_answer(std::string_view status) {
  if (status == "accepted") return std::string(kOfferAccepted);
  if (status == "declined") return std::string("declined by recipient");
  constexpr std::string_view failed = "failed:";
  if (status.starts_with(failed)) {
    const auto reason = engine::trim_white_space(status.substr(failed.size()));
    return fail(EngineError::formatted("receiver could not save the transfer: {}", {reason}));
  }
  return std::string("expired: recipient did not answer");
}

asio::awaitable<Result<SentOffer>> deliver_by_wake(transfer::OutgoingTransfer transfer, Offer offer,
                                                   std::string recipient_name,
                                                   std::string device_id,
                                                   std::optional<std::string> account_id) {
  if (!cloud::feature_enabled("wake_delivery")) co_return fail(kWakeNotEnabled);
  // Subscribed before the offer is parked, so that no fetch of the send goes unseen.
  auto watched = transfer::transfer_events().subscribe();

  auto park = [device_id, account_id, offer = std::move(offer)]() {
    std::optional<std::string_view> account;
    if (account_id) account = *account_id;
    return cloud::park_offer(device_id, account, offer);
  };
  auto parking = on_blocking_pool(std::move(park));
  auto park_job = co_await std::move(parking);
  if (!park_job) co_return std::unexpected(std::move(park_job.error()));
  auto& parked = *park_job;
  if (!parked) {
    co_return fail(EngineError::wrap("recipient is offline and the wake request failed",
                                     std::move(parked.error())));
  }
  if (!parked->wake_sent) co_return fail(wake_not_sent_error(parked->wake_error));

  auto deciding = decision_or_gone(std::to_string(parked->id), std::move(watched), transfer.hash,
                                   transfer.pending ? transfer.history_id : 0, recipient_name);
  auto decided = co_await std::move(deciding);
  if (decided.index() == 1) co_return fail(EngineError::message(std::get<1>(std::move(decided))));
  auto wait_job = std::get<0>(std::move(decided));
  if (!wait_job) {
    co_return fail(EngineError::context("the wake delivery job failed", wait_job.error().what));
  }
  auto& status = *wait_job;
  if (!status) co_return std::unexpected(std::move(status.error()));
  auto answer = wake_status_answer(*status);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  if (is_acceptance(*answer) && transfer.pending) {
    transfer::progress_set_phase(transfer.history_id, "sending");
  }
  co_return SentOffer{std::move(transfer), std::move(*answer), std::move(recipient_name)};
}

}  // namespace bc::core::signal
