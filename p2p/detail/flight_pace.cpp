// Measured between namespaces (bench/netns/links, bench/README.md), 200 MB: on 100 Mbit/s with a
// 10 ms round trip and one bandwidth-delay product of buffer BBR alone put 1.39 bytes on the link
// per byte delivered, TCP 1.09, with the pace 1.15 in the same time; at 150 ms 1.72, paced 1.13;
// with 1 % loss 1.53 in 6.6 s, paced 1.23 in 5.5 s. A cap on the bytes in flight set from what
// was in flight at the loss, tried first, slowed the shallow link by 40 %: the losses come from
// the rate (BBR's samples of a bursty path run a third above it) at flights well below what the
// path holds.
#include "p2p/detail/flight_pace.hpp"

#include <algorithm>

namespace bc::p2p::detail {

namespace {

constexpr std::uint64_t kMillisecond = 1'000'000;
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
// ...and once this many rounds in a row went by without such a loss, each further one doubles
// what it adds to that multiple: a path that carries more is found again within a few rounds
// (a step from 10 to 100 Mbit/s was held back for 3.9 s while each round added a fixed 1 %),
// and the step that overfills the buffer loses only that step's excess.
constexpr std::uint32_t kStepAfter = 16;
constexpr double kPaceStep = 0.01;
constexpr std::uint32_t kMaxDoublings = 12;
// A pace that this many rounds in a row sent less than (by kUnboundShare) is not what keeps
// losses down, and BBR's window binds below it (after each loss ngtcp2's BBR keeps its window to
// what was in flight, so on a link with random loss the two held each other at half the rate):
// it is let go.
constexpr std::uint32_t kUnboundRounds = 3;
constexpr double kUnboundShare = 0.9;
// ...unless the controller's own pace is more than this many times the acknowledged rate.
constexpr double kSaneShare = 4;
// What the pace lets go at once after a pause, in packets; ngtcp2 paces within it.
constexpr double kPaceBurst = 16;
// round_trip's bound, in least round trips, and never under kRoundTripFloor: a queue of tens
// of milliseconds in front of a LAN's fraction of one is what the smoothed round trip is
// made of, and rounds of the least one judge bursts of acknowledgements.
constexpr std::uint64_t kRoundTripBound = 4;
constexpr std::uint64_t kRoundTripFloor = 100 * kMillisecond;
// A new path's start: ten packets a round trip of ngtcp2's initial 333 ms (RFC 9002's initial
// window and round trip), doubled each round while the acknowledged rate grows by a quarter,
// and left after three rounds in a row that do not grow it (as BBR's start-up judges a path
// full).
constexpr double kInitialWindow = 10;
constexpr double kInitialRtt = 333e6;
constexpr double kStartGain = 2;
constexpr double kStartGrowth = 1.25;
constexpr std::uint32_t kFlatRoundsToLeave = 3;
// The rounds after a move that are not judged: what is acknowledged and declared lost in them
// was sent on the old path (RFC 9000 §9.4: it counts for nothing on the new one).
constexpr std::uint32_t kSettlingRounds = 2;

}  // namespace

std::uint64_t FlightPace::round_trip(std::uint64_t smoothed, std::uint64_t min_rtt) {
  std::uint64_t rtt = smoothed;
  if (min_rtt != 0 && min_rtt != UINT64_MAX && min_rtt <= UINT64_MAX / kRoundTripBound)
    rtt = std::min(rtt, std::max(kRoundTripBound * min_rtt, kRoundTripFloor));
  return std::max(rtt, kMillisecond);
}

void FlightPace::restart(std::uint64_t ts, std::size_t packet, std::uint64_t old_rtt,
                         std::uint64_t sent) {
  *this = FlightPace();
  starting_ = true;
  settling_rounds_ = kSettlingRounds;
  settle_until_ = ts + kSettlingRounds * old_rtt;
  settle_delivered_ = sent;
  packet_ = static_cast<double>(packet);
  rate_ = kInitialWindow * packet_ / kInitialRtt;
  tokens_ = kPaceBurst * static_cast<double>(packet);
}

void FlightPace::forget_rounds() {
  marks_ = {};
  mark_index_ = 0;
  lossy_rounds_ = 0;
  clean_rounds_ = 0;
  unbound_rounds_ = 0;
}

void FlightPace::begin_round(std::uint64_t ts, std::uint64_t rtt, std::uint64_t delivered) {
  round_stream_bytes_ = 0;
  round_start_ = ts;
  round_delivered_ = delivered;
  round_end_ = ts + rtt;
}

FlightPace::RoundEnd FlightPace::round_due(std::uint64_t ts, std::uint64_t packets,
                                           std::uint64_t rtt, std::uint64_t delivered) {
  rtt = std::max(rtt, kMillisecond);
  // A round ends a round trip after it began, as the round trip is now (the first after a move
  // is ngtcp2's initial 333 ms until a sample comes).
  if (ts < round_end_ && ts - round_start_ < rtt) return RoundEnd::not_yet;
  if (round_start_ == 0) {
    progress_ts_ = ts;
    progress_delivered_ = delivered;
    begin_round(ts, rtt, delivered);
    return RoundEnd::discard;
  }
  if (settling_rounds_ != 0 || ts < settle_until_) {
    if (settling_rounds_ != 0) --settling_rounds_;
    rate_ = std::max(rate_, kInitialWindow * packet_ / static_cast<double>(rtt));
    progress_ts_ = ts;
    progress_delivered_ = delivered;
    begin_round(ts, rtt, delivered);
    return RoundEnd::discard;
  }
  if (delivered != progress_delivered_) {
    const bool silence = ts - progress_ts_ > kSilenceRounds * rtt;
    progress_ts_ = ts;
    progress_delivered_ = delivered;
    if (silence) {
      // What the rounds before the silence measured, and the losses the silence declared, are
      // no longer the path's: the rate is measured again from here.
      forget_rounds();
      begin_round(ts, rtt, delivered);
      return RoundEnd::discard;
    }
  }
  // A round in which nothing was acknowledged (a silence beginning) or too little was sent says
  // nothing of the path's rate: it goes on.
  if (delivered == round_delivered_ || (packets < kMinRoundPackets && rate_ == 0)) {
    round_end_ = ts + rtt;
    return RoundEnd::not_yet;
  }
  return RoundEnd::judge;
}

void FlightPace::end_round(std::uint64_t ts, std::uint64_t packets, std::uint64_t rtt,
                           std::uint64_t delivered, const Round& round) {
  rtt = std::max(rtt, kMillisecond);
  auto& oldest = marks_[mark_index_ % marks_.size()];
  if (oldest.first == 0) oldest = {round_start_, round_delivered_};
  const double rate = static_cast<double>(delivered - oldest.second) /
                      static_cast<double>(std::max<std::uint64_t>(ts - oldest.first, 1));
  marks_[mark_index_++ % marks_.size()] = {ts, delivered};

  flooding_ = round.cc_rate > kSaneShare * rate;
  const bool lossy = packets >= kMinRoundPackets &&
                     static_cast<double>(round.lost) > kLossShare * static_cast<double>(packets);
  lossy_rounds_ = lossy ? lossy_rounds_ + 1 : 0;
  if (starting_) {
    if (delivered < settle_delivered_) {
      // What is acknowledged and lost is still what was sent on the old path (a relay's backlog
      // drains for seconds): the new path goes on at its initial window, and its own rounds
      // begin once that is acknowledged.
      rate_ = std::max(rate_, kInitialWindow * packet_ / static_cast<double>(rtt));
      forget_rounds();
      begin_round(ts, rtt, delivered);
      return;
    }
    const double round_rate = static_cast<double>(delivered - round_delivered_) /
                              static_cast<double>(std::max<std::uint64_t>(ts - round_start_, 1));
    if (round_rate > kStartGrowth * best_round_rate_) {
      best_round_rate_ = round_rate;
      flat_rounds_ = 0;
    } else {
      ++flat_rounds_;
    }
    if (lossy || flat_rounds_ >= kFlatRoundsToLeave) {
      // The path is full: paced at what it carries, as after any lossy round.
      starting_ = false;
      rate_ = kPaceGain * std::max(rate, std::min(best_round_rate_, rate_ / kStartGain));
    } else {
      // Doubled at most: a round that acknowledged a burst (a resend filling a gap) shows more
      // than the path carries.
      rate_ = std::clamp(kStartGain * round_rate, rate_, kStartGain * rate_);
    }
    begin_round(ts, rtt, delivered);
    return;
  }
  if (lossy && (rate_ != 0 || lossy_rounds_ >= kLossyRoundsToEngage)) {
    if (rate_ == 0) {
      tokens_ = kPaceBurst * static_cast<double>(round.packet);
      tokens_ts_ = ts;
    }
    clean_rounds_ = 0;
    unbound_rounds_ = 0;
    rate_ = kPaceGain * rate;
  } else if (rate_ != 0) {
    const double before_rate = rate_;
    ++clean_rounds_;
    const std::uint32_t doublings =
        clean_rounds_ > kStepAfter ? std::min(clean_rounds_ - kStepAfter, kMaxDoublings) : 0;
    const double gain =
        kPaceGain + kPaceStep * static_cast<double>((std::uint64_t{1} << doublings) - 1);
    rate_ = std::max(rate_, gain * rate);
    const bool bound = static_cast<double>(round_stream_bytes_) >=
                       kUnboundShare * before_rate * static_cast<double>(ts - round_start_);
    unbound_rounds_ = bound ? 0 : unbound_rounds_ + 1;
    if (rate_ > round.cc_rate) {
      rate_ = 0;
      wake_ = UINT64_MAX;
    } else if (unbound_rounds_ >= kUnboundRounds) {
      // Let go, unless the controller believes many times what the peer acknowledges (after a
      // move, from a sample of the old path's packets): then it would flood the path, and the
      // pace stays.
      unbound_rounds_ = 0;
      if (round.cc_rate <= kSaneShare * rate) {
        rate_ = 0;
        wake_ = UINT64_MAX;
      }
    }
  }
  begin_round(ts, rtt, delivered);
}

bool FlightPace::held(std::uint64_t ts, std::size_t packet) {
  if (rate_ == 0) return false;
  tokens_ = std::min(kPaceBurst * static_cast<double>(packet),
                     tokens_ + rate_ * static_cast<double>(ts - tokens_ts_));
  tokens_ts_ = ts;
  if (tokens_ > 0) {
    wake_ = UINT64_MAX;
    return false;
  }
  wake_ = ts + static_cast<std::uint64_t>(-tokens_ / rate_) + 1;
  return true;
}

}  // namespace bc::p2p::detail
