// Telling that the receiver of a running send is gone, from what the provider reports of the
// send's fetches (TRANSFER_EVENTS, see transfer_events.hpp), so that the send ends with the reason
// at once instead of waiting out its whole time for a completion that will never come.
//
// The receiver counts as gone when a fetch of the send ended unfinished and no other has begun
// within the watch's grace (a receiver whose stream was reset asks once more, from where it was):
// "{name} went offline at {size}"; or when a fetch has moved no byte for the watch's stall limit:
// "the transfer stalled: {name} took nothing for {n} s at {size}". The size is what the send's
// progress entry says had gone, written as the page writes sizes (shown_size); without a name,
// "the receiver". Before any fetch began nothing is counted: a receive that waits for another of
// the same content on the receiver's side asks nothing of this send meanwhile. Once a fetch has
// completed nothing is counted any more (the receiver then puts the content in place and answers).
//
// ReceiverCheck is fed the send's events and asked at each turn; receiver_gone is the same as one
// task on its own subscription, ending only with the reason (a caller races it against what else
// it waits for, and cancels it with a terminal cancellation).
//
// Thread: ReceiverCheck belongs to one task; receiver_gone runs on the caller's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "core/engine/broadcast.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "core/transfer/transfer_events.hpp"

namespace bc::core::transfer {

inline constexpr std::chrono::seconds kReceiverGoneGrace{3};

struct ReceiverWatch {
  std::string name;  // the receiver's display name
  std::chrono::steady_clock::duration gone_grace = kReceiverGoneGrace;
  std::chrono::steady_clock::duration stall = kStallLimit;
};

// A byte count as the page writes it: "512 B", "1.5 KB", "162.0 MB".
std::string shown_size(std::uint64_t bytes);

class ReceiverCheck {
 public:
  using Clock = std::chrono::steady_clock;
  // `history_id`: the send's row, whose progress entry counts the bytes sent (0: none).
  ReceiverCheck(ReceiverWatch watch, std::int64_t history_id);

  // An event of the send's hash (any kind; completions change nothing here).
  void seen(const TransferEvent& event, Clock::time_point now);
  // The reason the send failed, once the receiver counts as gone.
  std::optional<std::string> failure(Clock::time_point now);

 private:
  std::uint64_t sent_bytes() const;
  std::string receiver() const;

  ReceiverWatch watch_;
  std::int64_t history_id_;
  std::set<std::uint64_t> live_;  // fetches begun and not ended, by the provider's request id
  std::optional<Clock::time_point> gone_since_;
  std::uint64_t last_bytes_ = 0;
  Clock::time_point moved_at_;
  bool fetched_ = false;  // a fetch completed: nothing more is counted
};

// Watches the send of `hash` through `events` until its receiver counts as gone; the reason.
asio::awaitable<std::string> receiver_gone(engine::BroadcastReceiver<TransferEvent> events,
                                           std::string hash, std::int64_t history_id,
                                           ReceiverWatch watch);

}  // namespace bc::core::transfer
