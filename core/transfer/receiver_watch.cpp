/*
 * Decides whether a send's receiver has gone or stalled, from fetch events, the byte count in the
 * progress entry and a clock, and words the reason. Events only update state through seen();
 * failure() compares that state with the time it is given, so a limit is noticed only when it is
 * asked again. receiver_gone() drives both in one loop, asking before each wait.
 */
#include "core/transfer/receiver_watch.hpp"

#include <array>
#include <cstdio>

#include "core/engine/runtime.hpp"
#include "core/transfer/send_progress.hpp"

namespace bc::core::transfer {

namespace {

// How often a watch looks at the clock when no event comes.
constexpr std::chrono::milliseconds kWatchTurn{200};

}  // namespace

std::string shown_size(std::uint64_t bytes) {
  static constexpr std::array<const char*, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The second condition stops at the last unit, so larger counts keep growing in TB instead of
  // indexing past kUnits.
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  std::array<char, 48> text{};
  if (unit == 0) {
    std::snprintf(text.data(), text.size(), "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text.data(), text.size(), "%.1f %s", value, kUnits[unit]);
  }
  return text.data();
}

ReceiverCheck::ReceiverCheck(ReceiverWatch watch, std::int64_t history_id)
    : watch_(std::move(watch)), history_id_(history_id) {}

void ReceiverCheck::seen(const TransferEvent& event, Clock::time_point now) {
  if (event.kind == TransferEvent::Kind::completed) {
    // The receiver has it all: what it does with it now (putting it in place, answering) is no
    // fetch that could stall or go.
    fetched_ = true;
  } else if (event.kind == TransferEvent::Kind::started) {
    // Only the first live fetch restarts the stall clock; one that joins others must not hide that
    // no bytes move.
    if (live_.empty()) moved_at_ = now;
    live_.insert(event.request);
    gone_since_.reset();
  } else if (event.kind == TransferEvent::Kind::aborted) {
    live_.erase(event.request);
    if (live_.empty()) gone_since_ = now;
  }
}

std::optional<std::string> ReceiverCheck::failure(Clock::time_point now) {
  if (fetched_) return std::nullopt;
  const std::uint64_t bytes = sent_bytes();
  // Must come before the live_ check below: gone_since_ is set just when live_ runs empty, so that
  // return would skip the grace.
  if (gone_since_ && now - *gone_since_ >= watch_.gone_grace) {
    return receiver() + " went offline at " + shown_size(bytes);
  }
  if (live_.empty()) return std::nullopt;
  // Any change counts as movement, even a drop to 0 when the progress entry is no longer found.
  if (bytes != last_bytes_) {
    last_bytes_ = bytes;
    moved_at_ = now;
  } else if (now - moved_at_ >= watch_.stall) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(watch_.stall).count();
    return "the transfer stalled: " + receiver() + " took nothing for " + std::to_string(seconds) +
           " s at " + shown_size(bytes);
  }
  return std::nullopt;
}

std::uint64_t ReceiverCheck::sent_bytes() const {
  auto progress = progress_get(history_id_);
  return progress ? progress->transferred : 0;
}

std::string ReceiverCheck::receiver() const {
  return watch_.name.empty() ? "the receiver" : watch_.name;
}

asio::awaitable<std::string> receiver_gone(engine::BroadcastReceiver<TransferEvent> events,
                                           std::string hash, std::int64_t history_id,
                                           ReceiverWatch watch) {
  ReceiverCheck check(std::move(watch), history_id);
  bool closed = false;
  for (;;) {
    const auto now = ReceiverCheck::Clock::now();
    if (auto why = check.failure(now)) co_return *why;
    if (closed) {
      // Nothing more will be told; the clock alone may still end a stalled fetch.
      co_await engine::sleep_for(kWatchTurn);
      continue;
    }
    auto got = co_await events.receive_until(now + kWatchTurn);
    if (got) {
      // The subscription also carries other sends' events. The clock is read again because the
      // wait may have taken up to a whole turn.
      if (got->hash == hash) check.seen(*got, ReceiverCheck::Clock::now());
    } else if (got.error().is_closed()) {
      closed = true;
    }
  }
}

}  // namespace bc::core::transfer
