// Runtime: the engine's asynchronous runtime and its blocking pool.
//
// - The asynchronous runtime is an `asio::io_context` run by a small pool of threads; engine
//   operations are `asio::awaitable` coroutines. Every task started with `spawn` runs on a strand
//   of its own, so the parts of one task (including the branches Asio's awaitable operators run)
//   never run at the same time, while different tasks run in parallel.
// - The blocking pool is an `asio::thread_pool` for work that blocks a thread (service requests,
//   prompts, folder walks, archives); async code hands such work over with `run_blocking` and
//   awaits its result without holding up a runtime thread.
// - `Runtime::instance()` is the process-wide runtime, created on first use (thread-safe) and
//   never destroyed: its threads serve until `exit` begins, or until `shutdown()`. At exit they are
//   stopped (each finishes the handler it runs) before the static objects they could touch go
//   away; the blocking pool takes no more work and its threads are waited for a moment only, so a
//   prompt or a slow request cannot hold up the process's end.
//   Separate instances may be built, for example by tests; their destructor shuts them down,
//   and such an instance must outlive every channel or cell that could still resume its tasks.
// - `shutdown()` stops the runtime: the runtime threads finish the handler they are running and
//   end; the blocking pool stops taking queued work and waits for the work that is running.
//   Tasks still pending never resume; their coroutines are destroyed when the Runtime is.
//   Idempotent; must not be called from a thread of the runtime itself.
//
// Free helpers, usable in any coroutine: `sleep_for`, `with_timeout`; and, on the process-wide
// runtime, `spawn`, `run_blocking` and `block_on`.
#pragma once

#include <cassert>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "core/engine/waiter.hpp"

namespace bc::core::engine {

struct RuntimeOptions {
  unsigned async_threads = 0;     // 0: two (why: runtime.cpp)
  unsigned blocking_threads = 0;  // 0: the default size of the blocking pool
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime.
  static Runtime& instance();

  // True on a thread of any Runtime's asynchronous pool.
  static bool on_runtime_thread() noexcept;

  // A new strand on the asynchronous runtime: the executor a new task runs on.
  asio::any_io_executor make_task_executor();

  asio::io_context& io_context() noexcept { return io_; }
  asio::thread_pool& blocking_pool() noexcept { return blocking_; }

  // Starts `task` (an awaitable, or a callable returning one) on a strand of its own. Without a
  // token it runs detached and an exception it throws is dropped; with a completion token it
  // completes as `asio::co_spawn` does.
  template <typename Task>
  void spawn(Task&& task) {
    asio::co_spawn(make_task_executor(), std::forward<Task>(task), asio::detached);
  }
  template <typename Task, typename Token>
  decltype(auto) spawn(Task&& task, Token&& token) {
    return asio::co_spawn(make_task_executor(), std::forward<Task>(task),
                          std::forward<Token>(token));
  }

  // Runs `fn()` on the blocking pool and resumes the awaiting coroutine on its own executor with
  // the result (or the exception `fn` threw). `fn` cannot be interrupted: a cancelled or
  // abandoned caller still leaves it running to its end.
  template <typename Fn>
  asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn);

  // Blocks the calling thread until `task` (started on the runtime) completes; returns its result
  // or rethrows its exception. For the main thread, blocking-pool workers and tests; never call
  // it on a runtime thread (that thread could be the one the task needs).
  template <typename T>
  T block_on(asio::awaitable<T> task);

  void shutdown();

 private:
  // How long exit waits for the stopped blocking pool's threads to end.
  static constexpr std::chrono::seconds kBlockingExitWait{1};

  void stop_for_exit() noexcept;
  void join_blocking_for_exit() noexcept;

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  asio::thread_pool blocking_;
  std::mutex shutdown_mutex_;
  std::vector<std::thread> threads_;  // guarded by shutdown_mutex_ once running
};

// Spawns on, hands blocking work to, and blocks on the process-wide runtime.
template <typename Task>
void spawn(Task&& task) {
  Runtime::instance().spawn(std::forward<Task>(task));
}
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  return Runtime::instance().run_blocking(std::move(fn));
}
template <typename T>
T block_on(asio::awaitable<T> task) {
  return Runtime::instance().block_on(std::move(task));
}

// Suspends the calling coroutine for `duration` on a steady clock.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The outcome of `with_timeout` when the time ran out first.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

template <typename T>
using TimeoutResult = std::expected<T, TimedOut>;

// Awaits `task` for at most `limit`. Returns its result (or rethrows its exception) when it ends
// in time, and `TimedOut` otherwise. On time-out the task is sent a terminal cancellation and
// abandoned: the caller does not wait for it to react, it may go on running (work on the
// blocking pool always does), and whatever it produces later is dropped. The task runs on a
// strand of its own on the caller's execution context; a caller that is itself cancelled while
// waiting cancels and abandons the task the same way and gets `operation_aborted`.
// Because the task may outlive the call, it must own what it uses: a coroutine lambda should
// take its state as parameters (kept in the coroutine frame), not as captures of a temporary.
template <typename T>
asio::awaitable<TimeoutResult<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                               asio::awaitable<T> task);

// ---------------------------------------------------------------------------------------------

namespace detail {

template <typename T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;

  T take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

template <typename T>
asio::awaitable<void> capture(asio::awaitable<T> task, Outcome<T>& out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
}

}  // namespace detail

template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> Runtime::run_blocking(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  detail::Outcome<R> out;
  // The coroutine frame (and so `out`) stays alive until the handler resumes it.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &fn, &out](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(blocking_, [fn = std::move(fn), &out, h = std::move(handler),
                               work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              out.value.emplace();
            } else {
              out.value.emplace(fn());
            }
          } catch (...) {
            out.error = std::current_exception();
          }
          asio::post(work, std::move(h));
        });
      },
      asio::use_awaitable);
  co_return out.take();
}

template <typename T>
T Runtime::block_on(asio::awaitable<T> task) {
  assert(!on_runtime_thread());
  std::promise<detail::Outcome<T>> promise;
  auto future = promise.get_future();
  spawn([task = std::move(task), promise = std::move(promise)]() mutable -> asio::awaitable<void> {
    detail::Outcome<T> out;
    co_await detail::capture(std::move(task), out);
    promise.set_value(std::move(out));
  });
  return future.get().take();
}

template <typename T>
asio::awaitable<TimeoutResult<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                               asio::awaitable<T> task) {
  // Shared with the abandoned task, which may outlive this call.
  struct State {
    detail::Outcome<T> out;
    std::shared_ptr<detail::Waiter> finished = detail::Waiter::make();
    asio::cancellation_signal cancel;
  };
  auto state = std::make_shared<State>();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto caller = co_await asio::this_coro::executor;
  auto strand = asio::any_io_executor(asio::make_strand(caller));
  asio::co_spawn(
      strand,
      [state, task = std::move(task)]() mutable -> asio::awaitable<void> {
        co_await detail::capture(std::move(task), state->out);
      },
      asio::bind_cancellation_slot(state->cancel.slot(),
                                   [state](std::exception_ptr) { state->finished->wake(); }));
  const std::error_code ec = co_await state->finished->wait(deadline);
  if (!ec) {
    if constexpr (std::is_void_v<T>) {
      state->out.take();
      co_return TimeoutResult<T>{};
    } else {
      co_return state->out.take();
    }
  }
  // The signal belongs to the task's strand; emit it there.
  asio::post(strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  co_return std::unexpected(TimedOut{});
}

}  // namespace bc::core::engine
