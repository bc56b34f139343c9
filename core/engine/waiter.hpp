// A one-shot wake-up that one coroutine awaits and any thread may fire: the building block of the
// once-cell and the channels.
//
// Contract:
// - `wake()` may be called from any thread, before or after the coroutine started waiting; the
//   first outcome wins (woken, deadline passed, or the waiting operation was cancelled) and every
//   later one is ignored. A waiter is used for one wait only.
// - The waiting coroutine normally resumes on its own executor, not inside `wake()`; but when
//   that executor's context is being destroyed, `wake()` may destroy the waiting coroutine on the
//   spot. Owners therefore wake only after releasing their own lock (see WakeList).
// - A waiter only signals. The owner keeps the authoritative state (what was handed to whom)
//   under its own mutex and looks at it after the wait, whatever the outcome: a wake racing a
//   cancellation or a deadline is therefore never lost.
// - `wait` supports Asio per-operation cancellation (terminal, partial or total): the wait then
//   ends with `asio::error::operation_aborted`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace bc::core::engine::detail {

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Waiter> make() { return std::make_shared<Waiter>(); }

  // Ends the wait with success (or makes the coming wait return at once).
  void wake() { finish(std::error_code{}); }

  // Waits for `wake()`, for at most until `deadline` when given. Returns an empty code when
  // woken, `asio::error::timed_out` when the deadline passed first, and
  // `asio::error::operation_aborted` when the awaiting operation was cancelled.
  asio::awaitable<std::error_code> wait(std::optional<Clock::time_point> deadline = std::nullopt);

 private:
  using Resume = std::move_only_function<void(std::error_code)>;

  struct CancelHandler {
    explicit CancelHandler(std::weak_ptr<Waiter> w) : waiter(std::move(w)) {}
    std::weak_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type_t) const {
      if (auto w = waiter.lock()) w->finish(asio::error::operation_aborted);
    }
  };

  template <typename Token>
  auto async_wait(std::optional<Clock::time_point> deadline, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [self = shared_from_this(), deadline](auto handler) mutable {
          self->park(std::move(handler), deadline);
        },
        token);
  }

  template <typename Handler>
  void park(Handler handler, std::optional<Clock::time_point> deadline) {
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mutex_);
    if (done_) {
      const auto ec = outcome_;
      lock.unlock();
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
      return;
    }
    // The posted continuation keeps the executor's context busy until the coroutine resumes.
    resume_ = [h = std::move(handler),
               work = asio::prefer(ex, asio::execution::outstanding_work.tracked)](
                  std::error_code ec) mutable {
      asio::post(work, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
    if (slot.is_connected()) slot.template emplace<CancelHandler>(weak_from_this());
    if (deadline) {
      timer_.emplace(ex, *deadline);
      timer_->async_wait([weak = weak_from_this()](std::error_code ec) {
        if (ec) return;
        if (auto w = weak.lock()) w->finish(asio::error::timed_out);
      });
    }
  }

  void finish(std::error_code ec) {
    Resume resume;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      outcome_ = ec;
      resume = std::move(resume_);
      // The timer's own expiry arrives here with timed_out; any other outcome retires it.
      if (timer_ && ec != asio::error::timed_out) timer_->cancel();
    }
    if (resume) resume(ec);
  }

  std::mutex mutex_;
  bool done_ = false;                        // guarded by mutex_
  std::error_code outcome_;                  // guarded by mutex_
  Resume resume_;                            // guarded by mutex_; set while a coroutine is parked
  std::optional<asio::steady_timer> timer_;  // guarded by mutex_; the deadline of the wait
};

// Waiters collected under an owner's lock and woken when the list goes out of scope. Declare it
// before the lock guard, so that the lock is released first.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList() {
    for (const auto& w : waiters_) w->wake();
  }
  void add(std::shared_ptr<Waiter> w) { waiters_.push_back(std::move(w)); }

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

inline asio::awaitable<std::error_code> Waiter::wait(std::optional<Clock::time_point> deadline) {
  std::error_code ec;
  co_await async_wait(deadline, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace bc::core::engine::detail
