// Bridging callers on any executor to state that lives on the endpoint's strand.
//
// on_strand<T>(strand, start) suspends the calling coroutine, runs start(op) on the strand, and
// resumes the caller on its own executor once the strand side calls op->complete(result) — at
// most once. Cancelling the caller (per-operation cancellation, e.g. a timeout racing the call)
// posts to the strand, runs the op's on_cancel hook there and completes with ErrorCode::cancelled.
// All touching of strand state therefore happens on the strand, whatever thread cancels.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>

#include "p2p/error.hpp"

namespace bc::p2p::detail {

using Strand = asio::strand<asio::any_io_executor>;

template <class T>
class PendingOp {
 public:
  // Strand only. The first call wins; later ones are ignored.
  void complete(Result<T> result) {
    if (done_) return;
    done_ = true;
    on_cancel = nullptr;
    auto deliver = std::move(deliver_);
    deliver(std::move(result));
  }
  bool done() const { return done_; }

  // Strand only: runs before the op completes as cancelled (detach buffers, close attempts).
  std::function<void()> on_cancel;

 private:
  template <class U, class Start>
  friend asio::awaitable<Result<U>> on_strand(Strand, Start);
  std::move_only_function<void(Result<T>)> deliver_;
  bool done_ = false;
};

template <class T>
using OpPtr = std::shared_ptr<PendingOp<T>>;

// Not a coroutine itself: GCC 12 destroys a closure passed by value to a coroutine twice.
template <class T, class Start>
asio::awaitable<Result<T>> on_strand(Strand strand, Start start) {
  auto initiate = [strand, start = std::move(start)](auto handler) mutable {
    auto op = std::make_shared<PendingOp<T>>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, strand));
    op->deliver_ = [h = std::move(handler), w = std::move(work)](Result<T> r) mutable {
      auto ex = w.get_executor();
      asio::post(ex, [h = std::move(h), r = std::move(r), w = std::move(w)]() mutable {
        std::move(h)(std::move(r));
      });
    };
    if (slot.is_connected()) {
      // Weakly: the op holds the handler, and the handler's slot holds this. Held strongly, the
      // two keep each other when the op is dropped without completing (its start was still
      // queued when the runtime stopped), and with them the caller's frames and all they hold.
      slot.assign([weak = std::weak_ptr(op), strand](asio::cancellation_type) {
        auto held = weak.lock();
        if (!held) return;
        asio::post(strand, [op = std::move(held)] {
          if (op->done()) return;
          if (op->on_cancel) {
            auto hook = std::move(op->on_cancel);
            hook();
          }
          op->complete(fail(ErrorCode::cancelled, "the operation was cancelled"));
        });
      });
    }
    asio::post(strand, [op, start = std::move(start)]() mutable { start(op); });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace bc::p2p::detail
