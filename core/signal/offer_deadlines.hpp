// Time limits of the offer exchange, so that no offer waits for a peer or the service without end.
//
// timeout_20_seconds(op) / timeout_15_seconds(op): the operation paired with a deadline of 20 or
// 15 seconds, fixed when the wrapper starts (immediately before the caller awaits it). Awaiting
// yields the operation's own result, or TimedOut once the deadline passes; the operation is then
// abandoned unfinished (it receives a terminal cancellation and whatever it produces later is
// dropped). The 20-second form is for reading a peer's answer to its end, the 15-second form for
// writing a whole buffer; both are plain wrappers and work for any operation.
// The wrapped coroutine may outlive the await: it must own what it uses (take its state as
// parameters, not as references into the caller).
//
// wake_decision_wait_job(offer id): the wait of wait_wake_decision(id, 905 s), with the same
// result ("expired", "failed: …", the service's status text, or its EngineError). Each status
// request runs on the blocking pool; the pauses between them are timers on the runtime, so a
// waiting offer holds no blocking thread between requests (sixteen parked sends would otherwise
// take the whole pool for a quarter of an hour). The 905 seconds count from the moment the token
// has been read. A fault in a request (an exception escaping it) reaches the caller as a
// JobJoinFailure instead. The wait ends with the awaiting task.
//
// Thread: the wrappers and the wait run inside the caller's task on the runtime.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "core/engine/error.hpp"
#include "core/engine/runtime.hpp"

namespace bc::core::signal {

using engine::Result;

inline constexpr std::chrono::seconds kAnswerReadLimit{20};
inline constexpr std::chrono::seconds kOfferWriteLimit{15};
inline constexpr std::chrono::seconds kWakeDecisionLimit{905};

using engine::TimedOut;
using engine::TimeoutResult;

template <typename T>
asio::awaitable<TimeoutResult<T>> timeout_20_seconds(asio::awaitable<T> operation) {
  auto result = co_await engine::with_timeout(kAnswerReadLimit, std::move(operation));
  co_return result;
}

template <typename T>
asio::awaitable<TimeoutResult<T>> timeout_15_seconds(asio::awaitable<T> operation) {
  auto result = co_await engine::with_timeout(kOfferWriteLimit, std::move(operation));
  co_return result;
}

// The wait job ended without a result; `what` describes the fault.
struct JobJoinFailure {
  std::string what;
};

asio::awaitable<std::expected<Result<std::string>, JobJoinFailure>> wake_decision_wait_job(
    std::string offer_id);

}  // namespace bc::core::signal
