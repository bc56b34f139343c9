#include "core/signal/offer_deadlines.hpp"

#include <exception>

#include "core/cloud/wake_sender.hpp"

namespace bc::core::signal {

asio::awaitable<std::expected<Result<std::string>, JobJoinFailure>> wake_decision_wait_job(
    std::string offer_id) {
  // The job owns the id: it may outlive the awaiting task.
  auto job = [id = std::move(offer_id)]() -> std::expected<Result<std::string>, JobJoinFailure> {
    try {
      return cloud::wait_wake_decision(
          std::string_view(id),
          std::chrono::duration_cast<std::chrono::milliseconds>(kWakeDecisionLimit));
    } catch (const std::exception& e) {
      return std::unexpected(JobJoinFailure{e.what()});
    } catch (...) {
      return std::unexpected(JobJoinFailure{"the wait ended without a result"});
    }
  };
  auto outcome = co_await engine::run_blocking(std::move(job));
  co_return outcome;
}

}  // namespace bc::core::signal
