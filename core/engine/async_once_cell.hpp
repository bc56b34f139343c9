// AsyncOnceCell<T, E>: a process-wide value created on first use by an asynchronous, fallible
// creation, with one creation slot.
//
// Contract:
// - Empty at construction. Filled at most once; once filled it is never emptied or replaced
//   (except by reset_for_testing, for tests alone), so the pointer `get()` returns stays valid
//   for the cell's lifetime.
// - `get_or_try_init(create)`: returns a copy of the value when the cell is filled. Otherwise the
//   caller queues for the creation slot; callers are served in arrival order. The holder of the
//   slot runs `create()` (a callable returning `asio::awaitable<std::expected<T, E>>`). On success
//   the value is stored and every queued caller is released with a copy of it. On failure the
//   cell stays empty, the error goes to this caller only, and the slot passes to the next queued
//   caller, who makes a full attempt of its own with its own `create`. A creation that throws or
//   whose coroutine is destroyed also passes the slot on (the exception reaches its caller).
// - A queued caller that is cancelled (Asio per-operation cancellation) or whose coroutine is
//   destroyed leaves the queue without holding anyone up; a cancelled caller gets
//   `asio::system_error(operation_aborted)`.
// - Thread-safe: any thread or coroutine may call any member. The cell must outlive every
//   pending call (it is meant to be a static).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/system_error.hpp>

#include "core/engine/waiter.hpp"

namespace bc::core::engine {

template <typename T, typename E>
class AsyncOnceCell {
 public:
  AsyncOnceCell() = default;
  AsyncOnceCell(const AsyncOnceCell&) = delete;
  AsyncOnceCell& operator=(const AsyncOnceCell&) = delete;

  // The value when the cell is filled, nullptr otherwise; never waits.
  const T* get() const noexcept {
    return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  // Test-only: empties a filled cell as a new process would find it, so that tests sharing one
  // process each start from an empty cell. Its value is destroyed here. Nobody may be creating
  // or queued, nor hold the pointer get() returned (copies of the value are unaffected).
  void reset_for_testing() {
    std::optional<T> old;
    {
      std::lock_guard lock(mutex_);
      filled_.store(false, std::memory_order_release);
      old.swap(value_);
    }
  }

  // See the contract above. `create` is invoked only when this caller holds the slot.
  template <typename Create>
  asio::awaitable<std::expected<T, E>> get_or_try_init(Create create) {
    if (const T* v = get()) co_return *v;
    Ticket ticket(this);
    {
      std::unique_lock lock(mutex_);
      if (value_) co_return *value_;
      if (!slot_taken_) {
        slot_taken_ = true;
        ticket.state = Ticket::holding;
      } else {
        ticket.turn = std::make_shared<Turn>();
        queue_.push_back(ticket.turn);
        ticket.state = Ticket::queued;
      }
    }
    if (ticket.state == Ticket::queued) {
      const std::error_code ec = co_await ticket.turn->waiter->wait();
      detail::WakeList wake;
      std::unique_lock lock(mutex_);
      if (ec) {
        ticket.leave_locked(wake);
        throw asio::system_error(ec);
      }
      if (ticket.turn->state == Turn::filled) {
        ticket.state = Ticket::done;
        co_return *value_;
      }
      ticket.state = Ticket::holding;  // the slot was handed to this caller
    }
    auto result = co_await create();
    detail::WakeList wake;
    std::lock_guard lock(mutex_);
    if (!result) {
      ticket.leave_locked(wake);
      co_return result;
    }
    value_.emplace(std::move(*result));
    filled_.store(true, std::memory_order_release);
    for (auto& turn : queue_) {
      turn->state = Turn::filled;
      wake.add(turn->waiter);
    }
    queue_.clear();
    slot_taken_ = false;
    ticket.state = Ticket::done;
    co_return *value_;
  }

 private:
  // One queued caller; its state is decided under the cell's mutex.
  struct Turn {
    enum State { waiting, slot_handed, filled };
    State state = waiting;
    std::shared_ptr<detail::Waiter> waiter = detail::Waiter::make();
  };

  // The caller's place in the protocol; leaving early (error, cancellation, destroyed coroutine)
  // gives up the queue place or the slot so that nobody waits for a caller who is gone.
  struct Ticket {
    enum State { none, queued, holding, done };
    explicit Ticket(AsyncOnceCell* c) : cell(c) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (state == none || state == done) return;
      detail::WakeList wake;
      std::lock_guard lock(cell->mutex_);
      leave_locked(wake);
    }
    void leave_locked(detail::WakeList& wake) {
      if (state == queued) {
        if (turn->state == Turn::waiting) {
          std::erase(cell->queue_, turn);
        } else if (turn->state == Turn::slot_handed) {
          cell->pass_slot_locked(wake);
        }
      } else if (state == holding) {
        cell->pass_slot_locked(wake);
      }
      state = done;
    }
    AsyncOnceCell* cell;
    State state = none;
    std::shared_ptr<Turn> turn;
  };

  void pass_slot_locked(detail::WakeList& wake) {
    if (queue_.empty()) {
      slot_taken_ = false;
      return;
    }
    auto next = std::move(queue_.front());
    queue_.pop_front();
    next->state = Turn::slot_handed;
    wake.add(next->waiter);
  }

  mutable std::mutex mutex_;
  std::optional<T> value_;                   // guarded by mutex_; set once, never changed after
  std::atomic<bool> filled_ = false;         // value_ is set (lets get() skip the mutex)
  bool slot_taken_ = false;                  // guarded by mutex_; someone is creating
  std::deque<std::shared_ptr<Turn>> queue_;  // guarded by mutex_; callers waiting, in arrival order
};

}  // namespace bc::core::engine
