// The loss watch's side in the connection: what ngtcp2 and the acknowledgements tell the pace
// (flight_pace.hpp) at each round's end, and the path it measures. The rate and loss a sender
// believes in are the path's: when the connection sends on another one (from the relay to a
// direct path and back, from one direct path to another), the pace starts again from nothing.
#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

bool ConnState::pace_path_changed() {
  const ngtcp2_path* path = ngtcp2_conn_get_path(conn_);
  const auto local = to_endpoint(path->local);
  const auto remote = to_endpoint(path->remote).address();
  if (local == pace_local_ && remote == pace_remote_) return false;
  // The connection's first path is where ngtcp2 began: nothing was measured before it.
  const bool first = pace_local_.port() == 0;
  pace_local_ = local;
  pace_remote_ = remote;
  return !first;
}

void ConnState::watch_losses(ngtcp2_tstamp ts, const ngtcp2_conn_stat& st) {
  if (pace_path_changed()) {
    pace_.restart(ts, st.max_tx_udp_payload_size, pace_old_rtt_, bytes_sent_);
    pace_wake_ = UINT64_MAX;
    round_packets_ = 0;
    for (auto& [id, s] : streams_) s->losses_seen = ngtcp2_conn_get_stream_loss_count(conn_, id);
  }
  const std::uint64_t rtt = FlightPace::round_trip(st.smoothed_rtt, st.min_rtt);
  pace_old_rtt_ = st.smoothed_rtt;
  const auto due = pace_.round_due(ts, round_packets_, rtt, bytes_delivered_);
  if (due == FlightPace::RoundEnd::not_yet) return;
  std::uint64_t lost = 0;
  for (auto& [id, s] : streams_) {
    const std::size_t n = ngtcp2_conn_get_stream_loss_count(conn_, id);
    if (n > s->losses_seen) lost += n - s->losses_seen;
    s->losses_seen = n;
  }
  if (due == FlightPace::RoundEnd::judge)
    pace_.end_round(ts, round_packets_, rtt, bytes_delivered_,
                    {.lost = lost, .cc_rate = st.pacing_rate, .packet = st.max_tx_udp_payload_size});
  round_packets_ = 0;
  pace_wake_ = pace_.wake();
}

}  // namespace bc::p2p::detail
