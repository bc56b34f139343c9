// Helpers for tests of code that runs on the runtime.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

namespace bc::core::engine::testing {

// Returns once everything already posted to `strand` has run: tasks spawned there have reached
// their first suspension. A strand runs its work in the order it was posted.
inline void settle(const asio::any_io_executor& strand) {
  asio::post(strand, asio::use_future).get();
}

}  // namespace bc::core::engine::testing
