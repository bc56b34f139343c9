#include "core/engine/async_once_cell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "core/engine/bounded_channel.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/runtime_test_support.hpp"

namespace bc::core::engine {
namespace {

using namespace std::chrono_literals;

using Outcome = std::expected<int, std::string>;
using Cell = AsyncOnceCell<int, std::string>;

using testing::settle;

// A one-message gate: the creator waits on it, the test opens it.
struct Gate {
  Gate() : channel(make_bounded_channel<int>(1)) {}
  asio::awaitable<void> pass() const { co_await channel.second.receive(); }
  void open() const { ASSERT_TRUE(channel.first.try_send(1).has_value()); }
  std::pair<BoundedSender<int>, BoundedReceiver<int>> channel;
};

TEST(AsyncOnceCell, ManyConcurrentFirstCallersShareOneCreation) {
  constexpr int kCallers = 32;
  AsyncOnceCell<std::shared_ptr<int>, std::string> cell;
  std::atomic<int> creations = 0;
  std::latch calling(kCallers);
  std::vector<std::shared_ptr<int>> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      calling.count_down();
      auto r = block_on(cell.get_or_try_init(
          [&]() -> asio::awaitable<std::expected<std::shared_ptr<int>, std::string>> {
            ++creations;
            // Creation lasts until every thread has started its call.
            co_await run_blocking([&] { calling.wait(); });
            co_return std::make_shared<int>(7);
          }));
      ASSERT_TRUE(r.has_value());
      got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(creations, 1);
  ASSERT_NE(cell.get(), nullptr);
  for (const auto& p : got) EXPECT_EQ(p, *cell.get());
  EXPECT_EQ(**cell.get(), 7);
}

// Five callers queue in order behind the first; the first `failures` attempts fail. Each failure
// goes to its own caller only, and the next caller in arrival order makes an attempt of its own.
TEST(AsyncOnceCell, AFailedCreationPassesTheSlotToTheNextCallerInArrivalOrder) {
  struct Case {
    int failures;
    std::vector<int> attempts;
  };
  const std::vector<Case> cases = {
      {0, {0}},
      {1, {0, 1}},
      {3, {0, 1, 2, 3}},
      {5, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    Cell cell;
    Gate gate;
    std::vector<int> attempts;  // touched only on the strand
    auto strand = Runtime::instance().make_task_executor();
    std::vector<std::future<Outcome>> results;
    for (int i = 0; i < 5; ++i) {
      results.push_back(asio::co_spawn(
          strand,
          [&cell, &attempts, &gate, i, failures = c.failures]() -> asio::awaitable<Outcome> {
            co_return co_await cell.get_or_try_init([&, i]() -> asio::awaitable<Outcome> {
              attempts.push_back(i);
              if (attempts.size() == 1) co_await gate.pass();
              if (static_cast<int>(attempts.size()) <= failures) {
                co_return std::unexpected("attempt " + std::to_string(i) + " failed");
              }
              co_return 100 + i;
            });
          },
          asio::use_future));
    }
    settle(strand);
    EXPECT_EQ(cell.get(), nullptr);
    gate.open();
    for (int i = 0; i < 5; ++i) {
      const Outcome r = results[i].get();
      if (i < c.failures) {
        EXPECT_EQ(r, std::unexpected("attempt " + std::to_string(i) + " failed"));
      } else {
        EXPECT_EQ(r, Outcome(100 + c.failures));
      }
    }
    EXPECT_EQ(attempts, c.attempts);
    if (c.failures < 5) {
      ASSERT_NE(cell.get(), nullptr);
      EXPECT_EQ(*cell.get(), 100 + c.failures);
    } else {
      // Nothing was cached: the next call starts afresh and can succeed.
      EXPECT_EQ(cell.get(), nullptr);
      auto later =
          block_on(cell.get_or_try_init([]() -> asio::awaitable<Outcome> { co_return 9; }));
      EXPECT_EQ(later, Outcome(9));
    }
    // Once filled the cell keeps its value: a later creation is never run.
    auto again = block_on(cell.get_or_try_init([]() -> asio::awaitable<Outcome> {
      ADD_FAILURE() << "a filled cell ran a creation";
      co_return -1;
    }));
    EXPECT_EQ(again, Outcome(c.failures < 5 ? 100 + c.failures : 9));
  }
}

// The holder of the slot leaves without a value in each way it can; the queued caller behind it
// still gets its full attempt.
TEST(AsyncOnceCell, AHolderThatLeavesWithoutAValuePassesTheSlotOn) {
  enum class Leave { error, exception, cancelled };
  for (const Leave how : {Leave::error, Leave::exception, Leave::cancelled}) {
    SCOPED_TRACE(static_cast<int>(how));
    Cell cell;
    Gate gate;
    auto strand = Runtime::instance().make_task_executor();
    asio::cancellation_signal cancel_holder;
    auto holder = asio::co_spawn(
        strand,
        [&cell, &gate, how]() -> asio::awaitable<Outcome> {
          co_return co_await cell.get_or_try_init([&gate, how]() -> asio::awaitable<Outcome> {
            co_await gate.pass();
            if (how == Leave::exception) throw std::runtime_error("creation threw");
            co_return std::unexpected("creation failed");
          });
        },
        asio::bind_cancellation_slot(cancel_holder.slot(), asio::use_future));
    auto next = asio::co_spawn(
        strand,
        [&cell]() -> asio::awaitable<Outcome> {
          co_return co_await cell.get_or_try_init(
              []() -> asio::awaitable<Outcome> { co_return 2; });
        },
        asio::use_future);
    settle(strand);
    switch (how) {
      case Leave::error:
        gate.open();
        EXPECT_EQ(holder.get(), std::unexpected(std::string("creation failed")));
        break;
      case Leave::exception:
        gate.open();
        EXPECT_THROW(holder.get(), std::runtime_error);
        break;
      case Leave::cancelled:
        asio::post(strand, [&] { cancel_holder.emit(asio::cancellation_type::terminal); });
        EXPECT_THROW(holder.get(), asio::system_error);
        break;
    }
    EXPECT_EQ(next.get(), Outcome(2));
  }
}

// A queued caller that gives up (cancelled, or abandoned by a time limit) leaves the queue; the
// callers behind it are not held up and the slot still moves on when the holder fails.
TEST(AsyncOnceCell, AQueuedCallerThatGivesUpHoldsNobodyUp) {
  for (const bool by_time_limit : {false, true}) {
    SCOPED_TRACE(by_time_limit);
    Cell cell;
    Gate gate;
    std::vector<int> attempts;  // touched only on the strand
    auto strand = Runtime::instance().make_task_executor();
    auto caller = [&cell, &attempts, &gate](int i) -> asio::awaitable<Outcome> {
      co_return co_await cell.get_or_try_init([&attempts, &gate, i]() -> asio::awaitable<Outcome> {
        attempts.push_back(i);
        if (i == 0) {
          co_await gate.pass();
          co_return std::unexpected("first failed");
        }
        co_return 10 + i;
      });
    };
    auto first = asio::co_spawn(strand, caller(0), asio::use_future);
    settle(strand);
    if (by_time_limit) {
      auto gave_up = asio::co_spawn(strand, with_timeout(20ms, caller(1)), asio::use_future);
      EXPECT_EQ(gave_up.get(), std::unexpected(TimedOut{}));
    } else {
      asio::cancellation_signal cancel;
      auto gave_up = asio::co_spawn(strand, caller(1),
                                    asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
      settle(strand);
      asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
      EXPECT_THROW(gave_up.get(), asio::system_error);
    }
    auto third = asio::co_spawn(strand, caller(2), asio::use_future);
    settle(strand);
    gate.open();
    EXPECT_EQ(first.get(), std::unexpected(std::string("first failed")));
    EXPECT_EQ(third.get(), Outcome(12));
    settle(strand);
    EXPECT_EQ(attempts, (std::vector<int>{0, 2}));
  }
}

// Callers whose runtime goes away (their coroutines are destroyed, never resumed) leave the cell
// usable: the slot and the queue place they held are given up.
TEST(AsyncOnceCell, CallersDestroyedWithTheirRuntimeLeaveTheCellUsable) {
  Cell cell;
  {
    Runtime rt(RuntimeOptions{.async_threads = 1, .blocking_threads = 1});
    auto strand = rt.make_task_executor();
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          strand,
          [&cell]() -> asio::awaitable<void> {
            co_await cell.get_or_try_init([]() -> asio::awaitable<Outcome> {
              co_await sleep_for(1h);
              co_return 1;
            });
          },
          asio::detached);
    }
    settle(strand);  // one caller holds the slot, the other is queued
  }
  EXPECT_EQ(cell.get(), nullptr);
  auto r = block_on(cell.get_or_try_init([]() -> asio::awaitable<Outcome> { co_return 4; }));
  EXPECT_EQ(r, Outcome(4));
}

}  // namespace
}  // namespace bc::core::engine
