// Test support: an operation with a limit on its wait, so that a test that cannot finish fails
// with words instead of hanging until the runner kills it.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <utility>

#include "p2p/error.hpp"

namespace bc::p2p::testing {

// The operation's result, or a failure (ErrorCode::cancelled) saying that `what` did not end
// within `limit`; the operation is cancelled then.
template <class T>
asio::awaitable<Result<T>> within(asio::awaitable<Result<T>> op, std::chrono::milliseconds limit,
                                  std::string what) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto v = co_await (std::move(op) || t.async_wait(asio::use_awaitable));
  if (v.index() == 1)
    co_return fail(ErrorCode::cancelled,
                   what + " did not end within " + std::to_string(limit.count() / 1000) + " s");
  co_return std::move(std::get<0>(v));
}

}  // namespace bc::p2p::testing
