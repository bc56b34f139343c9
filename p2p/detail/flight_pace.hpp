// The loss watch's pace: while a path loses large shares of what is sent (a shallow buffer that
// BBR overfills), new stream data goes at the rate the peer acknowledges instead of BBR's.
//
// BBR as ngtcp2 0.12 has it barely heeds losses and takes the highest delivery rate it samples
// for the path's, and a path that delivers in bursts (a shaper, a busy router) shows samples
// above what it carries: BBR then sends faster than the path drains, overfills a shallow buffer,
// and a share of everything sent is lost and sent again. Rounds (round trips) that lose a large
// share of their packets pace new stream data at the rate the peer acknowledged over the last
// rounds; rounds without such losses raise that pace, and it is let go once the rounds send
// less than it allows (BBR's window binds first) or BBR's own pace is the slower. A random loss
// of a few percent, spread evenly, leaves BBR alone.
//
// What the pace knows is measured on one path, between acknowledgements that keep coming:
// - restart() forgets all of it, for a connection that now sends on another path (RFC 9000
//   §9.4: a new path starts from nothing measured on the old one), and paces the new path from
//   an initial window, doubling each round while the acknowledged rate grows, until a round
//   loses a large share or the rate stops growing. ngtcp2 0.12 starts its congestion state and
//   round trip afresh on such a move, but its BBR then takes rate samples of packets sent before
//   it for the new path's: seen at 350 GB/s, paced at 440 GB/s into a 1 MB/s uplink for a
//   minute and more (4.6-6.9 bytes sent per byte). The pace holds new data to what the new
//   path's own acknowledgements show until BBR's pace is the slower again;
// - a round that ends a silence (nothing acknowledged for kSilenceRounds round trips: a
//   receiver stopped, a path cut) is not judged, and the rate is measured again from the
//   rounds after it; the pace it held before the silence, if any, stays until they judge.
//
// The connection passes the clock (nanoseconds, any origin but never 0) and what the
// acknowledgements told it; nothing here reads a clock or a library. One per connection, used
// on its endpoint's strand only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace bc::p2p::detail {

class FlightPace {
 public:
  // Nothing acknowledged for this many round trips, while packets waited for it, is a silence.
  static constexpr std::uint32_t kSilenceRounds = 4;

  // What a round's end is judged on.
  struct Round {
    std::uint64_t lost = 0;  // packets declared lost since the last judged round
    double cc_rate = 0;      // the congestion controller's own pace, bytes a nanosecond
    std::size_t packet = 0;  // the largest packet on the path, bytes
  };

  enum class RoundEnd {
    not_yet,  // the round goes on: the caller keeps counting its packets and losses
    judge,    // call end_round with them, then count afresh
    discard,  // a silence ended: count afresh, what was counted belongs to it
  };
  // Whether a round ends at `ts`. `packets`: written since the last round ended; `rtt`: the
  // round trip rounds last (see round_trip); `delivered`: stream bytes the peer has
  // acknowledged, in all. A round too small to say anything, or in which nothing was
  // acknowledged, goes on.
  RoundEnd round_due(std::uint64_t ts, std::uint64_t packets, std::uint64_t rtt,
                     std::uint64_t delivered);
  // Judges the round that ends at `ts` (after round_due said judge), with the arguments given
  // to round_due.
  void end_round(std::uint64_t ts, std::uint64_t packets, std::uint64_t rtt,
                 std::uint64_t delivered, const Round& round);

  // Whether the pace holds every packet, resends and acknowledgements too, not only new data:
  // after a move, and while the controller believes many times what the peer acknowledges.
  // ngtcp2's window is then many times the path's too, and resends that went beside the
  // pace's new data overfilled the buffer with themselves round after round. Otherwise
  // resends go as ngtcp2 has them, as on a shallow buffer the pace holds new data back alone.
  bool holds_all() const { return rate_ != 0 && (starting_ || flooding_); }
  // A packet of `bytes` went.
  void wrote(std::size_t bytes) {
    if (holds_all()) tokens_ -= static_cast<double>(bytes);
  }
  // New stream data of `bytes` went.
  void spend(std::uint64_t bytes) {
    round_stream_bytes_ += bytes;
    if (!holds_all()) tokens_ -= static_cast<double>(bytes);
  }
  // Whether the next packet (of new data, unless holds_all) waits at `ts`; then wake() is when
  // it may go.
  bool held(std::uint64_t ts, std::size_t packet);
  std::uint64_t wake() const { return wake_; }
  // Bytes of new stream data a nanosecond; 0 while the congestion controller alone paces.
  double rate() const { return rate_; }

  // The connection sends on another path now (at `ts`), whose packets carry `packet` bytes;
  // `old_rtt`: the round trip the old path had, within which what was sent on it is still
  // acknowledged or declared lost. Nothing measured before counts, and the new path is paced
  // from an initial window.
  // `sent`: stream bytes sent so far, all of them on the old path: until the peer has
  // acknowledged that many, what it acknowledges is the old path's.
  void restart(std::uint64_t ts, std::size_t packet, std::uint64_t old_rtt, std::uint64_t sent);

  // The round trip rounds are judged over: the smoothed one, but never more than a few times
  // the least seen, since acknowledgements that waited out a stopped receiver raise the
  // smoothed one for many round trips after.
  static std::uint64_t round_trip(std::uint64_t smoothed, std::uint64_t min_rtt);

 private:
  double rate_ = 0;
  double tokens_ = 0;  // bytes the pace lets go now (negative: owed)
  std::uint64_t tokens_ts_ = 0;
  std::uint64_t wake_ = UINT64_MAX;
  std::uint64_t round_stream_bytes_ = 0;  // new stream data sent this round
  std::uint32_t clean_rounds_ = 0;        // rounds in a row without a large share lost
  std::uint32_t unbound_rounds_ = 0;      // rounds in a row that sent less than the pace allowed
  std::uint32_t lossy_rounds_ = 0;        // rounds in a row with a large share lost
  // After restart: doubling each round until the acknowledged rate stops growing.
  bool starting_ = false;
  bool flooding_ = false;  // the controller's pace is kSaneShare times the acknowledged rate
  std::uint32_t settling_rounds_ = 0;  // rounds still to go whose acknowledgements are the old path's
  std::uint64_t settle_until_ = 0;     // and until when at least
  std::uint64_t settle_delivered_ = 0; // and until the peer acknowledged this many bytes
  double packet_ = 0;                  // the new path's packet, bytes
  double best_round_rate_ = 0;      // the highest one round's acknowledged rate since restart
  std::uint32_t flat_rounds_ = 0;   // rounds in a row that did not raise it by a quarter
  std::uint64_t round_start_ = 0;         // 0: no round begun on this path yet
  std::uint64_t round_end_ = 0;
  std::uint64_t round_delivered_ = 0;  // acknowledged bytes when the round began
  // When acknowledged bytes last grew, and how many there were then.
  std::uint64_t progress_ts_ = 0;
  std::uint64_t progress_delivered_ = 0;
  // Acknowledged bytes at the ends of the last rounds, and when: the rate the peer acknowledged
  // over them (over one round alone it jumps each time a resend fills a gap).
  std::array<std::pair<std::uint64_t, std::uint64_t>, 16> marks_{};
  std::size_t mark_index_ = 0;

  void begin_round(std::uint64_t ts, std::uint64_t rtt, std::uint64_t delivered);
  void forget_rounds();
};

}  // namespace bc::p2p::detail
