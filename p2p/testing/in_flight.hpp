#pragma once
// The handlers of a test's scripted peer that are still running.
//
// Neither Router::stop nor Endpoint::close ends a handler: one that waits on its connection is
// resumed afterwards (the wait failing with endpoint_closed), often on another thread, and goes
// on with what it captured. A scripted peer whose handler writes into the peer itself takes a
// token at the handler's start and, once its endpoint is closed, waits for the count to drop to
// zero before its members go.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace bc::p2p::testing {

class InFlight {
  struct Count {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;  // guarded by mutex
  };

 public:
  // Held by a handler for as long as it runs: a local of the handler's coroutine.
  class Token {
   public:
    explicit Token(std::shared_ptr<Count> count) : count_(std::move(count)) {
      std::lock_guard lock(count_->mutex);
      ++count_->running;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() {
      std::lock_guard lock(count_->mutex);
      if (--count_->running == 0) count_->idle.notify_all();
    }

   private:
    std::shared_ptr<Count> count_;
  };

  Token enter() const { return Token(count_); }

  // True once no handler runs; false when one still did after `limit`.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(count_->mutex);
    return count_->idle.wait_for(lock, limit, [this] { return count_->running == 0; });
  }

 private:
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace bc::p2p::testing
