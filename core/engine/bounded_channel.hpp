// A bounded channel: many senders, many receivers, each message read by exactly one receiver,
// in the order sent.
//
// Contract:
// - `make_bounded_channel<T>(capacity)` (capacity at least 1) returns a sender and a receiver;
//   both may be copied, and all copies address the same channel.
// - `send` waits while the channel holds `capacity` messages; waiting senders are served in
//   arrival order. `try_send` never waits and fails with `full` instead.
// - Receivers waiting for a message are served in arrival order.
// - The channel closes when `close()` is called on any handle, when the last sender is gone, or
//   when the last receiver is gone. After that every send fails with `closed` (waiting senders
//   included) and hands the value back; receivers still get the messages already held, then
//   `RecvError::closed()` for good. When the last receiver is gone the held messages are dropped.
// - `receive_for(limit)` / `receive_until(deadline)` give up with `RecvError::timed_out()`. A
// receive that
//   timed out or was cancelled consumes nothing; a send that was cancelled while waiting sends
//   nothing (cancellation: `asio::system_error(operation_aborted)`). A cancellation that races a
//   hand-over loses nothing: the operation then reports the hand-over instead.
// - Thread-safe; a pending call keeps the channel alive, not the handle it was called on.
#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/system_error.hpp>

#include "core/engine/receive_result.hpp"
#include "core/engine/waiter.hpp"

namespace bc::core::engine {

template <typename T>
struct SendError {
  enum class Kind { full, closed };
  Kind kind;
  T value;  // the message that was not sent
  bool is_full() const { return kind == Kind::full; }
  bool is_closed() const { return kind == Kind::closed; }
};

template <typename T>
using SendResult = std::expected<void, SendError<T>>;

namespace detail {

template <typename T>
struct BoundedState {
  // A sender waiting for room; its message waits with it.
  struct SendTurn {
    enum State { waiting, delivered, refused };
    State state = waiting;
    std::optional<T> value;
    std::shared_ptr<Waiter> waiter = Waiter::make();
  };
  // A receiver waiting for a message.
  struct RecvTurn {
    enum State { waiting, delivered, closed };
    State state = waiting;
    std::optional<T> value;
    std::shared_ptr<Waiter> waiter = Waiter::make();
  };

  explicit BoundedState(std::size_t cap) : capacity(cap) {}

  // Invariants: receivers wait only while `held` is empty; senders wait only while it is full.
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> held;                                       // guarded by mutex
  bool closed = false;                                      // guarded by mutex
  std::size_t senders = 0;                                  // guarded by mutex
  std::size_t receivers = 0;                                // guarded by mutex
  std::deque<std::shared_ptr<SendTurn>> waiting_senders;    // guarded by mutex
  std::deque<std::shared_ptr<RecvTurn>> waiting_receivers;  // guarded by mutex

  void push_locked(T value, WakeList& wake) {
    if (!waiting_receivers.empty()) {
      auto turn = std::move(waiting_receivers.front());
      waiting_receivers.pop_front();
      turn->value.emplace(std::move(value));
      turn->state = RecvTurn::delivered;
      wake.add(turn->waiter);
      return;
    }
    held.push_back(std::move(value));
  }

  T pop_locked(WakeList& wake) {
    T value = std::move(held.front());
    held.pop_front();
    if (!waiting_senders.empty()) {
      auto turn = std::move(waiting_senders.front());
      waiting_senders.pop_front();
      held.push_back(std::move(*turn->value));
      turn->value.reset();
      turn->state = SendTurn::delivered;
      wake.add(turn->waiter);
    }
    return value;
  }

  void close_locked(WakeList& wake) {
    closed = true;
    for (auto& turn : waiting_senders) {
      turn->state = SendTurn::refused;
      wake.add(turn->waiter);
    }
    waiting_senders.clear();
    for (auto& turn : waiting_receivers) {
      turn->state = RecvTurn::closed;
      wake.add(turn->waiter);
    }
    waiting_receivers.clear();
  }
};

}  // namespace detail

template <typename T>
class BoundedReceiver;

template <typename T>
class BoundedSender {
 public:
  BoundedSender(const BoundedSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  BoundedSender(BoundedSender&& other) noexcept : state_(std::move(other.state_)) {}
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedSender() { release(); }

  // Sends `value`, waiting while the channel is full; fails with `closed` (value handed back).
  asio::awaitable<SendResult<T>> send(T value) const {
    assert(state_);
    auto state = state_;
    using Turn = typename detail::BoundedState<T>::SendTurn;
    std::shared_ptr<Turn> turn;
    {
      detail::WakeList wake;
      std::lock_guard lock(state->mutex);
      if (state->closed)
        co_return std::unexpected(SendError<T>{SendError<T>::Kind::closed, std::move(value)});
      if (state->held.size() < state->capacity) {
        state->push_locked(std::move(value), wake);
        co_return SendResult<T>{};
      }
      turn = std::make_shared<Turn>();
      turn->value.emplace(std::move(value));
      state->waiting_senders.push_back(turn);
    }
    const std::error_code ec = co_await turn->waiter->wait();
    std::lock_guard lock(state->mutex);
    if (turn->state == Turn::delivered) co_return SendResult<T>{};
    if (turn->state == Turn::refused) {
      co_return std::unexpected(SendError<T>{SendError<T>::Kind::closed, std::move(*turn->value)});
    }
    std::erase(state->waiting_senders, turn);
    throw asio::system_error(ec);
  }

  // Sends `value` when there is room now; fails with `full` or `closed` (value handed back).
  SendResult<T> try_send(T value) const {
    assert(state_);
    detail::WakeList wake;
    std::lock_guard lock(state_->mutex);
    if (state_->closed)
      return std::unexpected(SendError<T>{SendError<T>::Kind::closed, std::move(value)});
    if (state_->held.size() >= state_->capacity) {
      return std::unexpected(SendError<T>{SendError<T>::Kind::full, std::move(value)});
    }
    state_->push_locked(std::move(value), wake);
    return {};
  }

  // Closes the channel for everyone (see the contract).
  void close() const {
    assert(state_);
    detail::WakeList wake;
    std::lock_guard lock(state_->mutex);
    state_->close_locked(wake);
  }

  bool is_closed() const {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(std::size_t);

  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void release() {
    if (!state_) return;
    // Declared first, so the last reference goes only after the lock and the wake-ups.
    const auto state = std::move(state_);
    detail::WakeList wake;
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->close_locked(wake);
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <typename T>
class BoundedReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  BoundedReceiver(const BoundedReceiver& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
  }
  BoundedReceiver(BoundedReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  BoundedReceiver& operator=(BoundedReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedReceiver() { release(); }

  // The next message, or closed once the channel is closed and empty; waits meanwhile.
  asio::awaitable<Received<T>> receive() const { return receive_by(state_, std::nullopt); }

  // As receive(), but gives up with timed_out after `limit`.
  asio::awaitable<Received<T>> receive_for(Clock::duration limit) const {
    return receive_by(state_, Clock::now() + limit);
  }

  // As receive(), but gives up with timed_out at `deadline`.
  asio::awaitable<Received<T>> receive_until(Clock::time_point deadline) const {
    return receive_by(state_, deadline);
  }

  // Closes the channel for everyone (see the contract).
  void close() const {
    assert(state_);
    detail::WakeList wake;
    std::lock_guard lock(state_->mutex);
    state_->close_locked(wake);
  }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(std::size_t);

  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }

  void release() {
    if (!state_) return;
    // Declared first, so the last reference goes only after the lock and the wake-ups.
    const auto state = std::move(state_);
    detail::WakeList wake;
    std::lock_guard lock(state->mutex);
    if (--state->receivers == 0) {
      state->close_locked(wake);
      state->held.clear();
    }
  }

  static asio::awaitable<Received<T>> receive_by(std::shared_ptr<detail::BoundedState<T>> state,
                                                 std::optional<Clock::time_point> deadline) {
    assert(state);
    using Turn = typename detail::BoundedState<T>::RecvTurn;
    std::shared_ptr<Turn> turn;
    {
      detail::WakeList wake;
      std::lock_guard lock(state->mutex);
      if (!state->held.empty()) co_return state->pop_locked(wake);
      if (state->closed) co_return std::unexpected(RecvError::closed());
      turn = std::make_shared<Turn>();
      state->waiting_receivers.push_back(turn);
    }
    const std::error_code ec = co_await turn->waiter->wait(deadline);
    std::lock_guard lock(state->mutex);
    if (turn->state == Turn::delivered) co_return std::move(*turn->value);
    if (turn->state == Turn::closed) co_return std::unexpected(RecvError::closed());
    std::erase(state->waiting_receivers, turn);
    if (ec == asio::error::timed_out) co_return std::unexpected(RecvError::timed_out());
    throw asio::system_error(ec);
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
  assert(capacity >= 1);
  auto state = std::make_shared<detail::BoundedState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace bc::core::engine
