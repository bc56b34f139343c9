// The outcome of receiving from one of the engine's channels (broadcast and bounded).
//
// A receive yields either a message or a `RecvError`:
// - closed: the channel is closed and nothing is left to read; every later receive says the same.
// - lagged: (broadcast only) the receiver fell behind and `missed` messages were overwritten before
//   it read them; the next receive continues with the oldest message still held.
// - timed_out: a receive with a time limit found nothing in time; the channel is unchanged and a
//   later receive may still succeed.
#pragma once

#include <cstdint>
#include <expected>

namespace bc::core::engine {

struct RecvError {
  enum class Kind { closed, lagged, timed_out };

  static constexpr RecvError closed() { return {Kind::closed, 0}; }
  static constexpr RecvError lagged(std::uint64_t missed) { return {Kind::lagged, missed}; }
  static constexpr RecvError timed_out() { return {Kind::timed_out, 0}; }

  bool is_closed() const { return kind == Kind::closed; }
  bool is_lagged() const { return kind == Kind::lagged; }
  bool is_timed_out() const { return kind == Kind::timed_out; }

  friend bool operator==(const RecvError&, const RecvError&) = default;

  Kind kind;
  std::uint64_t missed;  // lagged only: how many messages this receiver lost
};

template <typename T>
using Received = std::expected<T, RecvError>;

}  // namespace bc::core::engine
