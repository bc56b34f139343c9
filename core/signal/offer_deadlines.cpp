#include "core/signal/offer_deadlines.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "core/cloud/wake_sender.hpp"

namespace bc::core::signal {

using engine::Result;

namespace {

using JobResult = std::expected<Result<std::string>, JobJoinFailure>;

// Runs one blocking step of the wait on the blocking pool; a fault in it (an exception) becomes
// the join failure.
template <typename Fn>
asio::awaitable<std::expected<std::invoke_result_t<Fn&>, JobJoinFailure>> blocking_step(Fn fn) {
  using Step = std::invoke_result_t<Fn&>;
  auto guarded = [fn = std::move(fn)]() mutable -> std::expected<Step, JobJoinFailure> {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(JobJoinFailure{e.what()});
    } catch (...) {
      return std::unexpected(JobJoinFailure{"the wait ended without a result"});
    }
  };
  auto job = engine::run_blocking(std::move(guarded));
  auto outcome = co_await std::move(job);
  co_return outcome;
}

}  // namespace

// Each parked send waits up to 905 s: holding a blocking thread for that long would let a handful
// of parked sends starve every other service call, the heartbeat included. Only the status
// requests themselves run on the blocking pool; the pauses between them are timers.
asio::awaitable<JobResult> wake_decision_wait_job(std::string offer_id) {
  // The lambdas are named locals: GCC 12 mishandles captures inside a co_await expression.
  auto start = [id = std::move(offer_id)] { return cloud::start_wake_wait(std::string_view(id)); };
  auto starting = blocking_step(std::move(start));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  if (!*started) co_return Result<std::string>(std::unexpected(std::move(started->error())));
  const cloud::WakeWait wait = std::move(**started);
  const auto deadline = std::chrono::steady_clock::now() + kWakeDecisionLimit;
  for (;;) {
    auto ask = [wait] { return cloud::ask_wake_status(wait); };
    auto asking = blocking_step(std::move(ask));
    auto asked = co_await std::move(asking);
    if (!asked) co_return std::unexpected(std::move(asked.error()));
    if (!*asked) co_return Result<std::string>(std::unexpected(std::move(asked->error())));
    if (**asked) co_return Result<std::string>(std::move(***asked));
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return Result<std::string>(std::string("expired"));
    }
    co_await engine::sleep_for(cloud::wake_poll_pause());
  }
}

}  // namespace bc::core::signal
