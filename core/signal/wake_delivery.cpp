#include "core/signal/wake_delivery.hpp"

#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>

#include "core/cloud/features.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/unicode.hpp"
#include "core/signal/offer_deadlines.hpp"
#include "core/transfer/send_progress.hpp"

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

  auto waiting = wake_decision_wait_job(std::to_string(parked->id));
  auto wait_job = co_await std::move(waiting);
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
