// The loss watch: while a path loses large shares of what is sent (a shallow buffer that BBR
// overfills), new stream data goes at the rate the peer acknowledges instead of BBR's.
//
// Measured between namespaces (bench/netns/links, bench/README.md), 200 MB: on 100 Mbit/s with a
// 10 ms round trip and one bandwidth-delay product of buffer BBR alone put 1.39 bytes on the link
// per byte delivered, TCP 1.09, with the pace 1.15 in the same time; at 150 ms 1.72, paced 1.13;
// with 1 % loss 1.53 in 6.6 s, paced 1.23 in 5.5 s. A cap on the bytes in flight set from what
// was in flight at the loss, tried first, slowed the shallow link by 40 %: the losses come from
// the rate (BBR's samples of a bursty path run a third above it) at flights well below what the
// path holds.
#include <algorithm>

#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

namespace {

// Two rounds in a row that each lose more than this share of their packets engage the pace, and
// one such round while it is engaged lowers it again. Random loss of a few percent and the
// spurious losses of reordering (ngtcp2 0.12 counts a packet lost once it is 9/8 of a round trip
// late) stay under it, or cross it for a round now and then; a buffer BBR overfills loses more,
// round after round. (Engaged on one round, the pace stayed on for good on a link with 1 %
// random loss, whose occasional bursts kept lowering it: 2.2x the time of BBR alone.)
constexpr double kLossShare = 0.1;
constexpr std::uint32_t kLossyRoundsToEngage = 2;
// Rounds with fewer packets than this say too little to judge a share by.
constexpr std::uint64_t kMinRoundPackets = 16;
// The pace, as a multiple of the acknowledged rate, after a round that lost a large share...
constexpr double kPaceGain = 1.03;
// ...and what each round without such a loss adds to that multiple once this many went by: a
// path that carries more is found again, and the step that overfills the buffer loses only that
// step's excess.
constexpr std::uint32_t kStepAfter = 16;
constexpr double kPaceStep = 0.01;
// A pace that this many rounds in a row sent less than (by kUnboundShare) is not what keeps
// losses down, and BBR's window binds below it (after each loss ngtcp2's BBR keeps its window to
// what was in flight, so on a link with random loss the two held each other at half the rate):
// it is let go.
constexpr std::uint32_t kUnboundRounds = 3;
constexpr double kUnboundShare = 0.9;
// What the pace lets go at once after a pause, in packets; ngtcp2 paces within it.
constexpr double kPaceBurst = 16;

}  // namespace

void ConnState::watch_losses(ngtcp2_tstamp ts, const ngtcp2_conn_stat& st) {
  if (round_start_ == 0) {
    round_start_ = ts;
    round_delivered_ = bytes_delivered_;
  }
  if (ts < round_end_) return;
  const ngtcp2_duration rtt = std::max<ngtcp2_duration>(st.smoothed_rtt, NGTCP2_MILLISECONDS);
  if (round_packets_ < kMinRoundPackets && pace_rate_ == 0) {
    round_end_ = ts + rtt;
    return;
  }
  std::uint64_t lost = 0;
  for (auto& [id, s] : streams_) {
    const std::size_t n = ngtcp2_conn_get_stream_loss_count(conn_, id);
    if (n > s->losses_seen) lost += n - s->losses_seen;
    s->losses_seen = n;
  }
  auto& oldest = round_marks_[round_index_ % round_marks_.size()];
  if (oldest.first == 0) oldest = {round_start_, round_delivered_};
  const double rate = static_cast<double>(bytes_delivered_ - oldest.second) /
                      static_cast<double>(std::max<ngtcp2_tstamp>(ts - oldest.first, 1));
  round_marks_[round_index_++ % round_marks_.size()] = {ts, bytes_delivered_};

  const bool lossy = round_packets_ >= kMinRoundPackets &&
                     static_cast<double>(lost) > kLossShare * static_cast<double>(round_packets_);
  lossy_rounds_ = lossy ? lossy_rounds_ + 1 : 0;
  if (lossy && (pace_rate_ != 0 || lossy_rounds_ >= kLossyRoundsToEngage)) {
    if (pace_rate_ == 0) {
      pace_tokens_ = kPaceBurst * static_cast<double>(st.max_tx_udp_payload_size);
      pace_ts_ = ts;
    }
    clean_rounds_ = 0;
    unbound_rounds_ = 0;
    pace_rate_ = kPaceGain * rate;
  } else if (pace_rate_ != 0) {
    const double before_rate = pace_rate_;
    ++clean_rounds_;
    const double gain =
        kPaceGain + kPaceStep * static_cast<double>(clean_rounds_ > kStepAfter ? clean_rounds_ - kStepAfter : 0);
    pace_rate_ = std::max(pace_rate_, gain * rate);
    const bool bound = static_cast<double>(round_stream_bytes_) >=
                       kUnboundShare * before_rate * static_cast<double>(ts - round_start_);
    unbound_rounds_ = bound ? 0 : unbound_rounds_ + 1;
    if (pace_rate_ > st.pacing_rate || unbound_rounds_ >= kUnboundRounds) {
      pace_rate_ = 0;
      pace_wake_ = UINT64_MAX;
    }
  }
  round_packets_ = 0;
  round_stream_bytes_ = 0;
  round_start_ = ts;
  round_delivered_ = bytes_delivered_;
  round_end_ = ts + rtt;
}

bool ConnState::pace_held(ngtcp2_tstamp ts) {
  if (pace_rate_ == 0) return false;
  pace_tokens_ = std::min(kPaceBurst * static_cast<double>(kMaxPacket),
                          pace_tokens_ + pace_rate_ * static_cast<double>(ts - pace_ts_));
  pace_ts_ = ts;
  if (pace_tokens_ > 0) {
    pace_wake_ = UINT64_MAX;
    return false;
  }
  pace_wake_ = ts + static_cast<ngtcp2_tstamp>(-pace_tokens_ / pace_rate_) + 1;
  return true;
}

}  // namespace bc::p2p::detail
