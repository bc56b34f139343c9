#include "core/engine/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "core/engine/waiter.hpp"

namespace bc::core::engine {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockOnRunsTheTaskOnARuntimeThreadAndReturnsItsResult) {
  ASSERT_FALSE(Runtime::on_runtime_thread());
  const auto where =
      block_on([]() -> asio::awaitable<bool> { co_return Runtime::on_runtime_thread(); }());
  EXPECT_TRUE(where);

  const auto text = block_on([]() -> asio::awaitable<std::string> { co_return "done"; }());
  EXPECT_EQ(text, "done");

  EXPECT_THROW(block_on([]() -> asio::awaitable<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
}

TEST(Runtime, RunBlockingRunsOffTheRuntimeAndResumesOnIt) {
  struct Seen {
    bool worker_on_runtime = true;
    bool resumed_on_runtime = false;
    int value = 0;
  };
  const Seen seen = block_on([]() -> asio::awaitable<Seen> {
    Seen s;
    s.value = co_await run_blocking([&s] {
      s.worker_on_runtime = Runtime::on_runtime_thread();
      return 42;
    });
    s.resumed_on_runtime = Runtime::on_runtime_thread();
    co_return s;
  }());
  EXPECT_FALSE(seen.worker_on_runtime);
  EXPECT_TRUE(seen.resumed_on_runtime);
  EXPECT_EQ(seen.value, 42);

  EXPECT_THROW(block_on([]() -> asio::awaitable<void> {
                 co_await run_blocking([] { throw std::invalid_argument("bad"); });
               }()),
               std::invalid_argument);
}

// With a single runtime thread, a task that waits for blocking work must not occupy that thread:
// another task completes while the blocking function is still held.
TEST(Runtime, BlockingWorkLeavesTheRuntimeThreadFree) {
  Runtime rt(RuntimeOptions{.async_threads = 1, .blocking_threads = 2});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch entered(1);
  auto blocked = rt.spawn(
      [&]() -> asio::awaitable<int> {
        co_return co_await rt.run_blocking([&] {
          entered.count_down();
          released.wait();
          return 7;
        });
      },
      asio::use_future);
  entered.wait();
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 1; }()), 1);
  release.set_value();
  EXPECT_EQ(blocked.get(), 7);
}

TEST(Runtime, SleepForWaitsAtLeastTheDuration) {
  const auto start = std::chrono::steady_clock::now();
  block_on(sleep_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// What with_timeout reports for each way the awaited task can end.
TEST(Runtime, WithTimeoutTellsTheResultApartFromRunningOutOfTime) {
  // In time: the task's own value, even one that looks like "nothing".
  auto in_time = block_on(with_timeout(10s, []() -> asio::awaitable<int> { co_return 0; }()));
  ASSERT_TRUE(in_time.has_value());
  EXPECT_EQ(*in_time, 0);

  auto void_in_time = block_on(with_timeout(10s, []() -> asio::awaitable<void> { co_return; }()));
  EXPECT_TRUE(void_in_time.has_value());

  // An exception of the task reaches the caller.
  EXPECT_THROW(block_on(with_timeout(10s,
                                     []() -> asio::awaitable<int> {
                                       throw std::runtime_error("failed");
                                       co_return 1;
                                     }())),
               std::runtime_error);

  // Too late: the task is cancelled, and it does see the cancellation.
  auto cancelled = std::make_shared<std::promise<bool>>();
  auto saw_cancel = cancelled->get_future();
  // (State goes in as a parameter: the frame keeps it, while a lambda's captures die with the
  // temporary lambda before the abandoned task has finished.)
  auto late = block_on(with_timeout(20ms, [](auto seen) -> asio::awaitable<int> {
    asio::steady_timer never(co_await asio::this_coro::executor, 1h);
    try {
      co_await never.async_wait(asio::use_awaitable);
      seen->set_value(false);
    } catch (const asio::system_error& e) {
      seen->set_value(e.code() == asio::error::operation_aborted);
    }
    co_return 1;
  }(cancelled)));
  EXPECT_EQ(late, std::unexpected(TimedOut{}));
  EXPECT_TRUE(saw_cancel.get());
}

// Work that cannot be interrupted (here blocking work held on a promise) is abandoned: the time-out
// is reported while it still runs, and its late result goes nowhere.
TEST(Runtime, WithTimeoutAbandonsWorkThatCannotBeInterrupted) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> finished;
  auto finished_future = finished.get_future();
  auto result = block_on(with_timeout(20ms, run_blocking([released, &finished] {
                                        released.wait();
                                        finished.set_value();
                                        return 5;
                                      })));
  EXPECT_EQ(result, std::unexpected(TimedOut{}));
  release.set_value();
  finished_future.wait();
}

// A caller of with_timeout that is cancelled itself stops waiting at once and reports the abort.
TEST(Runtime, WithTimeoutEndsWhenItsCallerIsCancelled) {
  std::promise<std::string> inner_saw;
  auto inner_future = inner_saw.get_future();
  auto outer =
      block_on(with_timeout(20ms, [](std::promise<std::string>* saw) -> asio::awaitable<void> {
        try {
          co_await with_timeout(1h, sleep_for(1h));
          saw->set_value("not cancelled");
        } catch (const asio::system_error& e) {
          saw->set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
        }
      }(&inner_saw)));
  EXPECT_EQ(outer, std::unexpected(TimedOut{}));
  EXPECT_EQ(inner_future.get(), "aborted");
}

// Shutting down ends the threads, waits for blocking work that is running, and the coroutines
// that never finished are destroyed with the runtime (their locals are released).
TEST(Runtime, ShutdownStopsThreadsAndReleasesPendingTasks) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  std::atomic<bool> blocking_done = false;
  std::latch blocking_started(1);
  {
    std::latch sleeping(1);
    Runtime rt(RuntimeOptions{.async_threads = 2, .blocking_threads = 1});
    rt.spawn([held = std::move(alive), &sleeping]() -> asio::awaitable<void> {
      asio::steady_timer never(co_await asio::this_coro::executor, 1h);
      auto wait = never.async_wait(asio::use_awaitable);
      sleeping.count_down();
      co_await std::move(wait);
    });
    asio::post(rt.blocking_pool(), [&] {
      blocking_started.count_down();
      std::this_thread::sleep_for(20ms);  // stands for work that takes a while
      blocking_done = true;
    });
    sleeping.wait();
    blocking_started.wait();
    rt.shutdown();
    EXPECT_TRUE(blocking_done);
    rt.shutdown();  // a second call does nothing
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

// The process-wide runtime is stopped as exit begins: a process whose runtime is busy, or whose
// blocking pool is stuck, still ends cleanly, also when exit is called from a handler.
TEST(RuntimeAtExit, ProcessEndsCleanlyWhateverTheRuntimeIsDoing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto busy_everywhere = [] {
    std::atomic<bool> stuck = false;
    asio::post(Runtime::instance().blocking_pool(), [&stuck] {
      stuck = true;
      std::this_thread::sleep_for(1h);
    });
    for (int i = 0; i < 4; ++i) {
      spawn([]() -> asio::awaitable<void> {
        for (;;) {
          // Error texts come from Asio's categories, which exit destroys after the stop.
          const auto text = asio::error::make_error_code(asio::error::eof).message();
          if (text.empty()) std::abort();
          co_await sleep_for(0ms);
        }
      });
    }
    while (!stuck) std::this_thread::yield();
  };
  EXPECT_EXIT(
      {
        busy_everywhere();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        busy_everywhere();
        spawn([]() -> asio::awaitable<void> {
          std::exit(3);
          co_return;
        });
        std::this_thread::sleep_for(1h);
      },
      ::testing::ExitedWithCode(3), "");
}

// A library that keeps state per thread and frees it all in its exit finaliser, as TLS and HTTP
// libraries do: a thread's own share is freed by the thread as it ends, and freeing it once the
// finaliser ran is freeing it twice.
namespace per_thread_library {
std::atomic<bool> finalised = false;
pthread_key_t key;
void thread_ends(void*) {
  // A thread ending takes a moment; a finaliser that ran meanwhile is what went wrong.
  std::this_thread::sleep_for(50ms);
  if (finalised) std::abort();
}
void finalise() {
  finalised = true;
  // The rest of the process's end, during which a late thread would free what is gone.
  std::this_thread::sleep_for(200ms);
}
}  // namespace per_thread_library

// The threads of the stopped blocking pool have ended before exit goes on to the finalisers of
// the libraries their jobs used (registered before the runtime was made, so they run after it
// stopped).
TEST(RuntimeAtExit, TheBlockingPoolsThreadsEndBeforeTheLibrariesAreFinalised) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        using namespace per_thread_library;
        if (pthread_key_create(&key, thread_ends) != 0) std::_Exit(2);
        std::atexit(finalise);
        std::promise<void> used;
        asio::post(Runtime::instance().blocking_pool(), [&used] {
          (void)pthread_setspecific(key, &key);
          used.set_value();
        });
        used.get_future().wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bc::core::engine
