// A broadcast channel: many senders, many receivers, every receiver sees every message.
//
// Contract:
// - `BroadcastSender<T>(capacity)` creates a channel that holds the last `capacity` (at least 1)
//   messages; copies of the sender send into the same channel. `subscribe()` makes a receiver
//   that sees exactly the messages sent after it subscribed.
// - `send` never waits. A message sent while no receiver exists is dropped (that is not an
//   error); `send` returns how many receivers will see the message.
// - A receiver that fell more than `capacity` messages behind has lost the oldest ones: its next
//   receive returns `RecvError::lagged(n)` with the number it lost, and the receive after that
//   continues with the oldest message still held.
// - When the last sender is gone (destroyed or `close()`d), receivers still get every message
//   held for them, then `RecvError::closed()` for good.
// - `receive_for(limit)` / `receive_until(deadline)` wait at most that long, then return
// `RecvError::timed_out()`; nothing
//   is consumed by a receive that timed out or was cancelled (Asio per-operation cancellation:
//   `asio::system_error(operation_aborted)`).
// - Senders and receivers may be used from any thread; one receiver serves one receive at a time.
//   A receiver must outlive a receive pending on it.
// - T is copied once per receiver that reads it.
#pragma once

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/system_error.hpp>

#include "core/engine/receive_result.hpp"
#include "core/engine/waiter.hpp"

namespace bc::core::engine {

template <typename T>
class BroadcastReceiver;

namespace detail {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> held;           // guarded by mutex; the last messages, oldest first
  std::uint64_t first_seq = 0;  // guarded by mutex; sequence number of held.front()
  std::uint64_t next_seq = 0;   // guarded by mutex; sequence number of the next message
  std::size_t senders = 0;      // guarded by mutex
  std::size_t receivers = 0;    // guarded by mutex
  std::vector<std::shared_ptr<Waiter>> waiting;  // guarded by mutex; receivers parked for news

  std::vector<std::shared_ptr<Waiter>> take_waiting_locked() { return std::exchange(waiting, {}); }
};

inline void wake_all(const std::vector<std::shared_ptr<Waiter>>& waiters) {
  for (const auto& w : waiters) w->wake();
}

}  // namespace detail

template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    assert(capacity >= 1);
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { close(); }

  // Publishes `value` to every current receiver; returns their number (0: dropped).
  std::size_t send(T value) const {
    assert(state_);
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      state_->held.push_back(std::move(value));
      ++state_->next_seq;
      if (state_->held.size() > state_->capacity) {
        state_->held.pop_front();
        ++state_->first_seq;
      }
      woken = state_->take_waiting_locked();
    }
    detail::wake_all(woken);
    return receivers;
  }

  // A new receiver positioned after every message sent so far.
  BroadcastReceiver<T> subscribe() const {
    assert(state_);
    return BroadcastReceiver<T>(state_);
  }

  std::size_t receiver_count() const {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // How many receives are waiting for the next message right now (a test's way of knowing that a
  // receiver has caught up and waits).
  std::size_t waiting_count() const {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
  }

  // This handle stops being a sender; the channel closes when no sender is left.
  void close() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) woken = state_->take_waiting_locked();
    }
    detail::wake_all(woken);
    state_.reset();
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <typename T>
class BroadcastReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next message, lagged(n), or closed; waits while there is nothing to report.
  asio::awaitable<Received<T>> receive() { return receive_by(std::nullopt); }

  // As receive(), but gives up with timed_out after `limit`.
  asio::awaitable<Received<T>> receive_for(Clock::duration limit) {
    return receive_by(Clock::now() + limit);
  }

  // As receive(), but gives up with timed_out at `deadline` (a wait over several receives).
  asio::awaitable<Received<T>> receive_until(Clock::time_point deadline) {
    return receive_by(deadline);
  }

 private:
  friend class BroadcastSender<T>;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->next_seq;
  }

  void release() {
    if (!state_) return;
    // Declared first, so the last reference goes only after the lock.
    const auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (--state->receivers == 0) {
      // Nobody is left to read what is held.
      state->held.clear();
      state->first_seq = state->next_seq;
    }
  }

  asio::awaitable<Received<T>> receive_by(std::optional<Clock::time_point> deadline) {
    assert(state_);
    auto state = state_;
    bool expired = false;
    for (;;) {
      auto waiter = detail::Waiter::make();
      {
        std::lock_guard lock(state->mutex);
        if (next_ < state->first_seq) {
          const std::uint64_t missed = state->first_seq - next_;
          next_ = state->first_seq;
          co_return std::unexpected(RecvError::lagged(missed));
        }
        if (next_ < state->next_seq) {
          Received<T> message(state->held[next_ - state->first_seq]);
          ++next_;
          co_return message;
        }
        if (state->senders == 0) co_return std::unexpected(RecvError::closed());
        if (expired) co_return std::unexpected(RecvError::timed_out());
        state->waiting.push_back(waiter);
      }
      const std::error_code ec = co_await waiter->wait(deadline);
      if (!ec) continue;
      {
        std::lock_guard lock(state->mutex);
        std::erase(state->waiting, waiter);
      }
      if (ec != asio::error::timed_out) throw asio::system_error(ec);
      expired = true;  // one last look: news that raced the deadline is still delivered
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;  // sequence number of the next message this receiver reads
};

}  // namespace bc::core::engine
