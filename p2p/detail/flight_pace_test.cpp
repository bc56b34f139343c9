// The loss watch's pace against scripted paths: a bottleneck with a rate, a round trip, a buffer
// and random loss, simulated a millisecond at a time, and a sender whose congestion controller
// wants more than the path carries (BBR's samples of a bursty path run a third above it), as
// the connection drives the pace: a round's end checked before each packet, new data only when
// the pace lets it go, resends always. Each trace changes the path under the sender (a pause, a
// step up or down, a move to another path) and names what must hold after the change.
#include "p2p/detail/flight_pace.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace bc::p2p::detail {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kPacket = 1200;

// One stretch of a trace: the path as it is for `seconds`.
struct Stretch {
  double seconds;
  double mbit;              // the bottleneck's rate
  double rtt_ms;            // its round trip without a queue
  double buffer_bdp = 1;    // its buffer, in bandwidth-delay products
  double loss = 0;          // random loss, a share of the packets
  bool stopped = false;     // the receiver is stopped: nothing is acknowledged
  bool new_path = false;    // the connection sends on another path from here on
  // The controller's pace over the path's rate here; 0: the trace's. After a move ngtcp2's BBR
  // paced at 440 GB/s, from a rate sample of packets sent on the old path.
  double overshoot = 0;
};

// What a stretch saw.
struct Seen {
  std::uint64_t sent = 0;       // bytes put on the path (new and resent)
  std::uint64_t delivered = 0;  // bytes acknowledged
  double least_pace = 0;        // the lowest pace engaged while acknowledgements came (bytes/ns)
};

class Simulation {
 public:
  explicit Simulation(double overshoot) : overshoot_(overshoot) {}

  std::vector<Seen> run(const std::vector<Stretch>& trace) {
    std::vector<Seen> seen;
    for (const auto& s : trace) {
      if (s.new_path) {
        // What the old path holds is lost (the sender finds out a round trip later), and the
        // pace starts again, as the connection restarts it on a change of path.
        due_at(now_ms_ + static_cast<std::uint64_t>(s.rtt_ms)).lost += queue_;
        queue_ = 0;
        pace_.restart((1000 + now_ms_) * kMs, kPacket, static_cast<std::uint64_t>(old_rtt_ms_ * kMs),
                      sent_new_);
      }
      seen.push_back(stretch(s));
      old_rtt_ms_ = s.rtt_ms;
    }
    return seen;
  }

 private:
  struct Due {
    std::uint64_t acked = 0;  // packets whose acknowledgement arrives
    std::uint64_t lost = 0;   // packets declared lost
  };

  Seen stretch(const Stretch& s) {
    Seen seen;
    const double per_ms = s.mbit * 1e6 / 8 / 1000 / kPacket;  // packets the path drains a ms
    const auto rtt_ms = static_cast<std::size_t>(s.rtt_ms);
    const double bdp = per_ms * s.rtt_ms;
    const auto buffer = static_cast<std::uint64_t>(bdp * s.buffer_bdp) + 1;
    // ngtcp2's BBR: a pace above the path's rate and a window of twice what it believes,
    // which a loss holds to what was in flight then, and each acknowledgement widens again.
    const double cc_per_ms = (s.overshoot != 0 ? s.overshoot : overshoot_) * per_ms;
    cc_rate_ = cc_per_ms * kPacket / 1e6;
    const auto max_cwnd = static_cast<std::uint64_t>(2 * cc_per_ms * s.rtt_ms) + 4;
    std::bernoulli_distribution lose(s.loss);
    const auto steps = static_cast<std::uint64_t>(s.seconds * 1000);
    for (std::uint64_t step = 0; step < steps; ++step, ++now_ms_) {
      const std::uint64_t ts = (1000 + now_ms_) * kMs;
      auto& due = due_at(now_ms_);
      delivered_ += due.acked * kPacket;
      seen.delivered += due.acked * kPacket;
      in_flight_ -= due.acked + due.lost;
      resend_ += due.lost;
      lost_ += due.lost;
      if (due.lost != 0) cwnd_ = std::max<std::uint64_t>(in_flight_, 4);
      cwnd_ = std::min(cwnd_ + due.acked, max_cwnd);
      due = {};
      if (!s.stopped && held_by_receiver_ != 0) {
        // The receiver wakes and acknowledges what waited for it.
        due_at(now_ms_ + rtt_ms / 2).acked += held_by_receiver_;
        held_by_receiver_ = 0;
      }

      // The sender: up to its controller's pace this millisecond, within its window.
      credit_ += cc_per_ms;
      while (credit_ >= 1 && in_flight_ < cwnd_) {
        watch(ts, s.rtt_ms);
        if ((resend_ == 0 || pace_.holds_all()) && pace_.held(ts, kPacket)) break;
        if (resend_ != 0) {
          --resend_;
        } else {
          pace_.spend(kPacket);
          sent_new_ += kPacket;
        }
        pace_.wrote(kPacket);
        credit_ -= 1;
        ++in_flight_;
        ++packets_;
        seen.sent += kPacket;
        if (queue_ >= buffer) {
          due_at(now_ms_ + rtt_ms).lost += 1;  // the buffer is full
        } else {
          ++queue_;
        }
      }
      credit_ = std::min(credit_, cc_per_ms);
      watch(ts, s.rtt_ms);
      if (pace_.rate() != 0 && !s.stopped)
        seen.least_pace =
            seen.least_pace == 0 ? pace_.rate() : std::min(seen.least_pace, pace_.rate());

      // The path drains its buffer at its rate.
      drain_ += per_ms;
      while (drain_ >= 1 && queue_ > 0) {
        drain_ -= 1;
        --queue_;
        if (lose(random_)) {
          due_at(now_ms_ + rtt_ms).lost += 1;
        } else if (s.stopped) {
          // Into the stopped receiver's socket buffer, up to 2 MB of it.
          if (held_by_receiver_ * kPacket < (2u << 20)) {
            ++held_by_receiver_;
          } else {
            due_at(now_ms_ + rtt_ms + 200).lost += 1;
          }
        } else {
          due_at(now_ms_ + rtt_ms / 2).acked += 1;
        }
      }
      drain_ = std::min(drain_, per_ms);
    }
    return seen;
  }

  void watch(std::uint64_t ts, double rtt_ms) {
    const auto rtt = static_cast<std::uint64_t>(rtt_ms * kMs);
    const auto due = pace_.round_due(ts, packets_, rtt, delivered_);
    if (due == FlightPace::RoundEnd::not_yet) return;
    if (due == FlightPace::RoundEnd::judge)
      pace_.end_round(ts, packets_, rtt, delivered_,
                      {.lost = lost_, .cc_rate = cc_rate_, .packet = kPacket});
    packets_ = 0;
    lost_ = 0;
  }

  Due& due_at(std::uint64_t ms) {
    if (due_.size() <= ms) due_.resize(ms + 4096);
    return due_[ms];
  }

  double overshoot_;
  double cc_rate_ = 0;  // the controller's pace on this stretch, bytes a nanosecond
  FlightPace pace_;
  std::mt19937 random_{69};
  std::vector<Due> due_;
  std::uint64_t now_ms_ = 0;
  std::uint64_t delivered_ = 0, in_flight_ = 0, resend_ = 0, lost_ = 0, packets_ = 0, queue_ = 0;
  std::uint64_t held_by_receiver_ = 0;
  std::uint64_t cwnd_ = 4;
  double credit_ = 0, drain_ = 0;
  double old_rtt_ms_ = 0;
  std::uint64_t sent_new_ = 0;  // new bytes sent
};

// Bytes a nanosecond at `mbit`.
double rate_of(double mbit) { return mbit * 1e6 / 8 / 1e9; }
// Bytes a stretch's path carries in `seconds` at `mbit`.
double carried(double mbit, double seconds) { return mbit * 1e6 / 8 * seconds; }

struct Trace {
  const char* name;
  double overshoot;  // the controller's pace over the path's rate
  std::vector<Stretch> stretches;
  // What must hold of what each stretch saw (all of them, for the trace's invariant).
  void (*check)(const std::vector<Seen>&);
};

void PrintTo(const Trace& t, std::ostream* os) { *os << t.name; }

const Trace kTraces[] = {
    // Random loss of 2 % at 40 ms, a deep buffer, a controller at the path's rate: scattered
    // losses leave it alone, the path stays full.
    {"RandomLoss", 1.0, {{20, 100, 40, 10, 0.02}},
     [](const std::vector<Seen>& s) {
       EXPECT_GE(static_cast<double>(s[0].delivered), 0.9 * carried(100 * 0.98, 20));
     }},
    // A one-BDP buffer overfilled by a third: the pace holds the copies sent again down.
    {"ShallowBuffer", 1.33, {{20, 100, 10}},
     [](const std::vector<Seen>& s) {
       EXPECT_LE(static_cast<double>(s[0].sent) / static_cast<double>(s[0].delivered), 1.2);
       EXPECT_GE(static_cast<double>(s[0].delivered), 0.85 * carried(100, 20));
     }},
    // The receiver stopped for 20 s: after it the pace neither drops far below the path's rate
    // (rounds spanning the silence measured 0.8 % of it) nor sends more than the path carried
    // before it.
    {"Pause", 1.33, {{5, 100, 10}, {20, 100, 10, 1, 0, true}, {2, 100, 10}, {3, 100, 10}},
     [](const std::vector<Seen>& s) {
       EXPECT_GE(s[2].least_pace, 0.5 * rate_of(100));
       EXPECT_GE(s[3].least_pace, 0.5 * rate_of(100));
       EXPECT_LE(static_cast<double>(s[2].sent), 1.15 * static_cast<double>(s[0].delivered) / 5 * 2);
       EXPECT_GE(static_cast<double>(s[2].delivered + s[3].delivered), 0.8 * carried(100, 5));
     }},
    // From 10 to 100 Mbit/s: the wider path is used within a second (it was held back 3.9 s).
    {"StepUp", 1.33, {{5, 10, 20}, {1, 100, 20}, {2, 100, 20}},
     [](const std::vector<Seen>& s) {
       EXPECT_GE(static_cast<double>(s[1].delivered + s[2].delivered), 0.75 * carried(100, 3));
     }},
    // From 100 to 10 Mbit/s: the pace follows it down without flooding the narrower path.
    {"StepDown", 1.33, {{5, 100, 20}, {3, 10, 20}},
     [](const std::vector<Seen>& s) {
       EXPECT_LE(static_cast<double>(s[1].sent) / static_cast<double>(s[1].delivered), 1.3);
       EXPECT_GE(static_cast<double>(s[1].delivered), 0.8 * carried(10, 3));
     }},
    // From a relay carrying 8 Mbit/s at 60 ms to a direct path of 100 Mbit/s at 20 ms, with
    // the controller's pace a thousand times the path's after the move: the relay's rounds do
    // not hold the direct path back, and the controller's rate does not flood it.
    {"PathChangeToWider", 1.33,
     {{10, 8, 60}, {1, 100, 20, 1, 0, false, true, 1e3}, {2, 100, 20, 1, 0, false, false, 1e3}},
     [](const std::vector<Seen>& s) {
       EXPECT_GE(static_cast<double>(s[1].delivered + s[2].delivered), 0.75 * carried(100, 3));
       EXPECT_LE(static_cast<double>(s[1].sent + s[2].sent) /
                     static_cast<double>(s[1].delivered + s[2].delivered),
                 1.3);
     }},
    // From a direct path of 100 Mbit/s back to the relay's 8 Mbit/s, the controller's pace as
    // above: what the direct path carried is not spent on the relay. (What the direct path's
    // buffer held is lost, and sent again at the relay's initial window first.)
    {"PathChangeToNarrower", 1.33, {{10, 100, 20}, {3, 8, 60, 1, 0, false, true, 1e3}},
     [](const std::vector<Seen>& s) {
       EXPECT_LE(static_cast<double>(s[1].sent) / static_cast<double>(s[1].delivered), 1.3);
       EXPECT_GE(static_cast<double>(s[1].delivered), 0.6 * carried(8, 3));
     }},
};

class FlightPaceTrace : public ::testing::TestWithParam<Trace> {};

TEST_P(FlightPaceTrace, HoldsWhatTheTraceNames) {
  const Trace& trace = GetParam();
  Simulation sim(trace.overshoot);
  const auto seen = sim.run(trace.stretches);
  for (std::size_t i = 0; i < seen.size(); ++i)
    std::printf("  %s stretch %zu: sent %.1f MB, delivered %.1f MB (%.3f per byte), least pace %.2f MB/s\n",
                trace.name, i, seen[i].sent / 1e6, seen[i].delivered / 1e6,
                seen[i].delivered ? static_cast<double>(seen[i].sent) / seen[i].delivered : 0.0,
                seen[i].least_pace * 1e3);
  trace.check(seen);
}

std::string trace_name(const ::testing::TestParamInfo<Trace>& trace) {
  return trace.param.name;
}

INSTANTIATE_TEST_SUITE_P(Traces, FlightPaceTrace, ::testing::ValuesIn(kTraces), trace_name);

TEST(FlightPace, RoundTripIsBoundedByTheLeastSeen) {
  EXPECT_EQ(FlightPace::round_trip(2'000 * kMs, 10 * kMs), 100 * kMs);
  EXPECT_EQ(FlightPace::round_trip(2'000 * kMs, 150 * kMs), 600 * kMs);
  EXPECT_EQ(FlightPace::round_trip(50 * kMs, kMs / 2), 50 * kMs);
  EXPECT_EQ(FlightPace::round_trip(25 * kMs, 10 * kMs), 25 * kMs);
  EXPECT_EQ(FlightPace::round_trip(25 * kMs, UINT64_MAX), 25 * kMs);
  EXPECT_EQ(FlightPace::round_trip(0, 0), 1 * kMs);
}

}  // namespace
}  // namespace bc::p2p::detail
