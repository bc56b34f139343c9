// How wide the packets a connection sends may be: the limit for the path it is on (a relay's
// datagrams, loopback), the watch for a path that swallows wide packets (a black hole) and the
// later tries of the width it had, and a path the kernel says narrowed.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "p2p/address.hpp"
#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

namespace {

// Probe timeouts in a row, nothing acknowledged, before packets wider than QUIC's floor are
// taken for lost to a black hole: RFC 8899's MAX_PROBES. With the backoff that is about seven
// probe timeouts of silence (a quarter second on a LAN, two seconds across a continent).
constexpr std::size_t kBlackHoleTimeouts = 3;
// How long a path that swallowed wide packets is kept to the floor before the width it had is
// tried again; doubled each time the try fails at once, up to RFC 8899's PMTU_RAISE_TIMER. A try
// on a path still narrow costs another few probe timeouts, so it is not made often.
constexpr ngtcp2_duration kFirstRaise = 60 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kLastRaise = 600 * NGTCP2_SECONDS;

}  // namespace

std::size_t ConnState::packet_limit_for(const asio::ip::udp::endpoint& remote) const {
  // A relay bridge is a loopback socket too, but the relay carries only Ethernet-sized
  // datagrams.
  if (!is_loopback_remote(remote) || (ep_->relays && ep_->relays->is_bridge(remote)))
    return kMaxPacket;
  return kLoopbackPacket;
}

std::size_t ConnState::packet_limit() {
  // The handshake keeps to Ethernet-sized packets: ngtcp2 pads a client's Initial to the full
  // size, and paces the next flight by that size over the initial RTT estimate (333 ms), so a
  // large first packet would hold the handshake back for a tenth of a second.
  if (phase_ != Phase::open) return kMaxPacket;
  // While another path is being probed, a packet may go out on it, and its size is not known.
  if (punch_ && punch_->probing) return kMaxPacket;
  const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
  if (limit_ == 0 || p->remote.addrlen != limit_remote_.size() ||
      std::memcmp(p->remote.addr, limit_remote_.data(), p->remote.addrlen) != 0) {
    limit_remote_ = to_endpoint(p->remote);
    limit_ = packet_limit_for(limit_remote_);
    wide_limit_ = 0;
    narrowed_ = false;
    raise_at_ = UINT64_MAX;
    raised_at_ = 0;
    raise_after_ = 0;
  }
  return limit_;
}

void ConnState::watch_path_width(ngtcp2_tstamp ts) {
  if (phase_ != Phase::open || (punch_ && punch_->probing)) return;
  packet_limit();  // brings limit_ up to date for the current path
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  if (st.pto_count == 0) {
    timeouts_since_ = 0;
    timeouts_heard_ = 0;
  } else if (timeouts_since_ == 0) {
    timeouts_since_ = ts;
  }
  if (timeouts_since_ != 0 && timeouts_heard_ == 0 && heard_on_path_ts_ > timeouts_since_)
    timeouts_heard_ = st.pto_count;
  if (wide_limit_ != 0 && !narrowed_) {
    // Lowered on trial: an acknowledgement now (with only small packets sent since) says the
    // path carries them and not the wide ones; more timeouts say it carries nothing, which is no
    // narrowing (a dead path, a peer gone quiet) and costs no width.
    if (st.pto_count == 0) {
      const bool failed_again = raised_at_ != 0 && ts - raised_at_ < raise_after_;
      raise_after_ = failed_again ? std::min(raise_after_ * 2, kLastRaise) : kFirstRaise;
      std::fprintf(stderr,
                   "p2p: packets of %zu bytes to %s go unanswered while packets of %zu are "
                   "answered; sending %zu from now on, and %zu again in %llu s\n",
                   trial_size_, format_socket_address(limit_remote_).c_str(), kMinPacket,
                   kMinPacket, wide_limit_,
                   static_cast<unsigned long long>(raise_after_ / NGTCP2_SECONDS));
      narrowed_ = true;
      raise_at_ = ts + raise_after_;
    } else if (st.pto_count >= trial_timeouts_ + 2) {
      limit_ = std::exchange(wide_limit_, 0);
      // Not tried again before something is acknowledged.
      timeouts_heard_ = SIZE_MAX;
    }
    return;
  }
  if (wide_limit_ != 0) {
    if (ts < raise_at_) return;
    std::fprintf(stderr, "p2p: trying packets of %zu bytes to %s again\n", wide_limit_,
                 format_socket_address(limit_remote_).c_str());
    limit_ = std::exchange(wide_limit_, 0);
    narrowed_ = false;
    raise_at_ = UINT64_MAX;
    raised_at_ = ts;
    return;
  }
  // A loopback path does not narrow, and one at the floor has nothing to give up.
  if (limit_ > kMaxPacket || packet_size() <= kMinPacket) return;
  // Nor does the relay's: its TCP carries packets of any size, and its silences are the relay's
  // or the peer's.
  if (ep_->relays && ep_->relays->is_bridge(limit_remote_)) return;
  if (st.pto_count < kBlackHoleTimeouts || st.bytes_in_flight == 0) return;
  // A black hole swallows the wide packets and lets the small ones through, so the peer is still
  // heard on the path (its pings, its acknowledgements of small packets) while the timeouts go
  // on. A peer silent since they began is stopped, or the path is dead; one heard again and then
  // acknowledging is a path that came back (a NAT opened again by a new round): no narrowing.
  if (timeouts_heard_ == 0 || st.pto_count <= timeouts_heard_) return;
  // Packets of the floor's size reach every path that still carries anything; whether that is
  // what was wrong shows in whether they are acknowledged.
  trial_size_ = packet_size();
  wide_limit_ = limit_;
  limit_ = kMinPacket;
  narrowed_ = false;
  trial_timeouts_ = st.pto_count;
}

std::size_t ConnState::packet_size() {
  return std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), packet_limit());
}

void ConnState::on_too_big(UdpSocket* via, const sockaddr_storage& to, socklen_t to_len,
                           std::size_t size) {
  // Wider than the path is known to carry: a path-MTU probe, whose loss is how discovery
  // learns the path's size.
  if (size > ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_)) return;
  // Otherwise the path narrowed (ICMP taught the kernel a smaller MTU, or the connection moved
  // to a narrower path with no discovery): from now on packets on it are as wide as the kernel
  // says it carries, which QUIC's floor bounds.
  const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
  if (phase_ != Phase::open || p->remote.addrlen != to_len ||
      std::memcmp(p->remote.addr, &to, to_len) != 0)
    return;
  packet_limit();  // brings limit_ up to date for the current path
  std::size_t fits = via->path_payload(reinterpret_cast<const sockaddr*>(&to), to_len);
  std::size_t lowered = fits != 0 && fits < size ? std::max(fits, kMinPacket) : kMinPacket;
  if (lowered >= limit_) return;
  std::fprintf(stderr, "p2p: the path to %s refused packets of %zu bytes; sending %zu from now on\n",
               format_socket_address(limit_remote_).c_str(), size, lowered);
  limit_ = lowered;
}

}  // namespace bc::p2p::detail
