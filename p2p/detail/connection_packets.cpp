// The connection's packet loop: packets in, the timers, packets out and the paths. How wide a
// path's packets may be is in connection_width.cpp, the ways a connection ends in
// connection_ending.cpp.
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <utility>

#include "p2p/address.hpp"
#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

namespace {

// Expiries closer than this are waited for on the strand rather than with the system timer.
constexpr ngtcp2_duration kTimerSpin = 50'000;  // ns

}  // namespace

asio::ip::udp::endpoint to_endpoint(const ngtcp2_addr& a) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), a.addr, a.addrlen);
  ep.resize(a.addrlen);
  return ep;
}

bool is_loopback_remote(const asio::ip::udp::endpoint& remote) {
  const auto a = remote.address();
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// --- packets in -------------------------------------------------------------------------

void ConnState::on_packet(UdpSocket* via, const sockaddr* from, socklen_t from_len,
                          const sockaddr_storage& at, const std::uint8_t* data, std::size_t len,
                          ngtcp2_tstamp ts) {
  if (phase_ == Phase::closing) {
    // Repeat our CONNECTION_CLOSE, ever more rarely, so a peer that missed it learns of it.
    ++packets_while_closing_;
    if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0 && !close_packet_.empty())
      send_to(close_socket_, reinterpret_cast<const sockaddr*>(close_to_.data()),
              static_cast<socklen_t>(close_to_.size()), close_packet_.data(), close_packet_.size(),
              close_packet_.size());
    return;
  }
  if (phase_ != Phase::handshaking && phase_ != Phase::open) return;
  heard = true;
  last_heard_ts = ts;
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn_);
  const bool on_path =
      current->remote.addrlen == from_len && std::memcmp(current->remote.addr, from, from_len) == 0;
  if (on_path) heard_on_path_ts_ = ts;
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&via->local_sockaddr()));
  path.local.addrlen = via->local_sockaddr_len();
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from));
  path.remote.addrlen = from_len;
  ngtcp2_pkt_info pi{};
  const bool elsewhere = !on_path && phase_ == Phase::open;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
  if (std::exchange(stream_activity, false)) last_active = ts;
  if (std::exchange(bytes_moved, false)) last_moved = ts;
  if (rv != 0) return handle_read_error(rv);
  if (elsewhere) {
    asio::ip::udp::endpoint e;
    std::memcpy(e.data(), from, from_len);
    e.resize(from_len);
    std::lock_guard lock(paths_mutex_);
    heard_elsewhere_ = e;
  }
  if (via->wildcard()) note_arrival(from, from_len, at);
}

void ConnState::note_arrival(const sockaddr* from, socklen_t from_len, const sockaddr_storage& at) {
  auto same_remote = [&](const AnsweredFrom& a) {
    return a.remote_len == from_len && std::memcmp(&a.remote, from, from_len) == 0;
  };
  // Nearly always the newest entry, and the same address as before.
  if (!answer_from_.empty() && same_remote(answer_from_.front())) {
    answer_from_.front().at = at;
    answer_from_.front().network_changes = ep_->network_changes;
    return;
  }
  auto it = std::find_if(answer_from_.begin(), answer_from_.end(), same_remote);
  if (it == answer_from_.end()) {
    // A few far ends at a time: the path, the one probed, the one just left.
    constexpr std::size_t kKept = 4;
    if (answer_from_.size() >= kKept) answer_from_.pop_back();
    AnsweredFrom a;
    std::memcpy(&a.remote, from, from_len);
    a.remote_len = from_len;
    answer_from_.insert(answer_from_.begin(), a);
    it = answer_from_.begin();
  } else {
    std::rotate(answer_from_.begin(), it, it + 1);
    it = answer_from_.begin();
  }
  it->at = at;
  it->network_changes = ep_->network_changes;
}

std::optional<asio::ip::address> ConnState::arrived_at(const asio::ip::udp::endpoint& remote) const {
  for (const auto& a : answer_from_) {
    if (a.remote_len != remote.size() || std::memcmp(&a.remote, remote.data(), a.remote_len) != 0)
      continue;
    // Without the scope: getifaddrs names a link-local address without one.
    if (a.at.ss_family == AF_INET)
      return asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in&>(a.at).sin_addr.s_addr));
    if (a.at.ss_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6&>(a.at).sin6_addr, b.size());
      return unmapped(asio::ip::address_v6(b));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

int ConnState::send_to(UdpSocket* via, const sockaddr* to, socklen_t to_len,
                       const std::uint8_t* data, std::size_t len, std::size_t segment) {
  const sockaddr_storage* from = nullptr;
  if (via->wildcard())
    for (const auto& a : answer_from_)
      if (a.remote_len == to_len && std::memcmp(&a.remote, to, to_len) == 0) {
        if (a.network_changes == ep_->network_changes) from = &a.at;
        break;
      }
  return via->send(to, to_len, data, len, segment, from);
}

CloseInfo ConnState::peer_close_info() {
  if (stateless_reset_seen) return {CloseInfo::Kind::stateless_reset, 0, {}};
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  std::string reason(reinterpret_cast<const char*>(cc.reason ? cc.reason : reinterpret_cast<const std::uint8_t*>("")),
                     cc.reasonlen);
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return {CloseInfo::Kind::peer, cc.error_code, reason};
  return {CloseInfo::Kind::transport, cc.error_code, reason};
}

void ConnState::handle_read_error(int rv) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      return enter_draining(peer_close_info());
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      return terminate({CloseInfo::Kind::transport, NGTCP2_INTERNAL_ERROR, ngtcp2_strerror(rv)});
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      failure_ = "the peer speaks no QUIC version this endpoint knows";
      return terminate({CloseInfo::Kind::transport, NGTCP2_VERSION_NEGOTIATION_ERROR_DRAFT, failure_});
    case NGTCP2_ERR_CRYPTO:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_),
                                                                  nullptr, 0);
      break;
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  }
  std::string reason = failure_.empty() ? std::string(ngtcp2_strerror(rv)) : failure_;
  enter_closing_or_drop(cc, {CloseInfo::Kind::transport, cc.error_code, reason});
}

// --- timers -----------------------------------------------------------------------------

void ConnState::arm_timer() {
  if (ended()) return;
  // Stream data the loss watch's pace holds back goes when the pace allows, acknowledged or not.
  ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(conn_), pace_wake_);
  if (expiry == UINT64_MAX) return;
  // An expiry a few microseconds ahead (the pacing gap between bursts, the acknowledgement
  // delay on a fast path) is met by turns of the strand instead: arming the system timer costs
  // a system call and a wake-up, more than the wait itself, and it came up for every burst.
  if (expiry <= now_ts() + kTimerSpin) {
    if (!soon_posted_) {
      soon_posted_ = true;
      asio::post(ep_->strand, [self = shared_from_this()] {
        self->soon_posted_ = false;
        self->on_soon();
      });
    }
    return;
  }
  // Only move the timer earlier; a later expiry is picked up when the current one fires. This
  // keeps the timer from being re-armed (a system call) for every packet.
  if (expiry >= timer_at_) return;
  timer_at_ = expiry;
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(expiry))));
  timer_.async_wait([self = shared_from_this(), expiry](const asio::error_code& ec) {
    if (ec || self->timer_at_ != expiry) return;
    self->timer_at_ = UINT64_MAX;
    self->on_timer();
  });
}

void ConnState::on_soon() {
  if (ended()) return;
  if (std::min(ngtcp2_conn_get_expiry(conn_), pace_wake_) <= now_ts()) return on_timer();
  arm_timer();
}

void ConnState::on_timer() {
  if (ended()) return;
  const ngtcp2_tstamp ts = now_ts();
  int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv == 0) {
    watch_path_width(ts);
    return flush();
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE)
    return terminate({CloseInfo::Kind::idle_timeout, 0, {}});
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    failure_code_ = ErrorCode::no_answer;
    failure_ = "no answer from " + format_socket_address(to_endpoint(path_.path.remote));
    return terminate({CloseInfo::Kind::idle_timeout, 0, {}});
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  enter_closing_or_drop(cc, {CloseInfo::Kind::transport, cc.error_code, ngtcp2_strerror(rv)});
}

// --- packets out ------------------------------------------------------------------------

void ConnState::schedule_flush() {
  if (flush_scheduled_ || ended()) return;
  flush_scheduled_ = true;
  asio::post(ep_->strand, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

void ConnState::serve_readers() {
  auto ready = std::move(readable_);
  readable_.clear();
  for (auto& s : ready) {
    s->in_readable = false;
    if (!s->read_op || (s->recv_buffered == 0 && s->read_filled == 0)) continue;
    // A read that asked for more waits for it, unless no more can come.
    if (s->read_filled + s->recv_buffered < s->read_min && !s->recv_fin && !s->recv_error) continue;
    std::size_t n = std::exchange(s->read_filled, 0);
    n += copy_out(*s, s->read_buf.subspan(n));
    if (!s->closed) credit_.emplace_back(s, n);
    unconsumed_conn_ += n;
    auto op = std::move(s->read_op);
    s->read_buf = {};
    ++ep_->readers_served;
    op->complete(n);
  }
}

void ConnState::flush() {
  if (phase_ != Phase::handshaking && phase_ != Phase::open) return;
  serve_readers();
  for (auto& [s, n] : credit_)
    if (!s->closed) ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
  credit_.clear();
  if (unconsumed_conn_) {
    ngtcp2_conn_extend_max_offset(conn_, unconsumed_conn_);
    unconsumed_conn_ = 0;
  }

  ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // With discovery on, ngtcp2 keeps each packet to the size found so far by itself and needs
  // room for a probe beyond it; without, the buffer is what bounds a packet.
  const std::size_t max_pkt =
      std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), packet_limit());
  const std::size_t quantum = std::max(ngtcp2_conn_get_send_quantum(conn_), max_pkt);
  const std::size_t max_pkts = std::clamp<std::size_t>(std::min(kMaxBatch, quantum) / max_pkt, 1, 64);
  std::uint8_t* buf = ep_->tx.get();
  std::size_t off = 0, count = 0, seg = 0;
  sockaddr_storage batch_to{};
  socklen_t batch_to_len = 0;
  std::size_t blocked = 0;  // streams at the back of the queue that flow control holds back
  UdpSocket* batch_sock = socket_;  // a connection probing or moving sends from two sockets

  auto send_now = [&](std::size_t len) {
    int rv = send_to(batch_sock, reinterpret_cast<const sockaddr*>(&batch_to), batch_to_len, buf,
                     len, seg);
    if (rv == EAGAIN) {
      // The kernel's buffer is full: these packets are lost to QUIC's recovery, and the
      // connection resumes once the socket drains.
      ep_->wait_writable(batch_sock, shared_from_this());
      return false;
    }
    if (rv == EMSGSIZE) {
      // The packets that fit went; the wider ones are lost to QUIC's recovery and are built
      // narrower from now on.
      on_too_big(batch_sock, batch_to, batch_to_len, seg);
    } else if (rv != 0) {
      asio::ip::udp::endpoint to;
      std::memcpy(to.data(), &batch_to, batch_to_len);
      to.resize(batch_to_len);
      ep_->note_send_error(rv, to);
    }
    return true;
  };

  if (punch_ && !punch_->outbox.empty()) write_control(ps, buf, max_pkt, ts);

  // A loopback path (CUBIC, nothing lost to a buffer) is not watched: its packets cost the least
  // there is.
  const bool watched = phase_ == Phase::open && limit_ <= kMaxPacket;
  // Set again below if the pace still holds data back.
  if (pace_wake_ <= ts) pace_wake_ = UINT64_MAX;
  for (;;) {
    std::shared_ptr<StreamState> s;
    ngtcp2_conn_stat st;
    if (watched) {
      ngtcp2_conn_get_conn_stat(conn_, &st);
      watch_losses(ts, st);
    }
    // Held by the loss watch's pace, only what ngtcp2 has to send goes (acknowledgements,
    // resends, control), and after a move not even that (see FlightPace::holds_all).
    if (watched && pace_holds_all(ts)) {
      if (off > 0) send_now(off);
      break;
    }
    while (send_queue_.size() > blocked && !(watched && pace_held(ts))) {
      auto& front = send_queue_.front();
      bool idle = front->sent == front->written && (!front->fin_requested || front->fin_sent);
      if (front->closed || front->send_error || idle) {
        front->in_send_queue = false;
        send_queue_.pop_front();
        continue;
      }
      s = front;
      break;
    }
    std::array<ngtcp2_vec, 4> vec;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    bool fin = false;
    if (s) {
      sid = s->id;
      std::uint64_t pos = s->sent;
      while (pos < s->written && nvec < vec.size()) {
        std::size_t idx = static_cast<std::size_t>((pos - s->send_base) / kChunkSize);
        std::size_t at = static_cast<std::size_t>((pos - s->send_base) % kChunkSize);
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize - at, s->written - pos));
        vec[nvec++] = {s->send_chunks[idx].get() + at, n};
        pos += n;
      }
      if (s->fin_requested && pos == s->written) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        fin = true;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf + off, max_pkt, &ndatalen, flags,
                                       sid, vec.data(), nvec, ts);
    auto account = [&] {
      if (!s || ndatalen < 0) return;
      s->sent += static_cast<std::uint64_t>(ndatalen);
      spend_pace(static_cast<std::uint64_t>(ndatalen));
      if (fin && s->sent == s->written) s->fin_sent = true;
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        send_queue_.push_back(std::move(send_queue_.front()));
        send_queue_.pop_front();
        ++blocked;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Sending was shut before our end: our own reset (send_error is set), or the peer's
        // STOP_SENDING, which ngtcp2 answers by resetting the send half. A writer waiting for
        // room would wait for acknowledgements that never come.
        if (!s->send_error && !s->fin_sent)
          s->send_error = Error(ErrorCode::stream_reset, "the peer stopped reading the stream");
        if (s->send_error)
          if (auto op = std::move(s->write_op)) op->complete(std::unexpected(*s->send_error));
        s->in_send_queue = false;
        send_queue_.pop_front();
        continue;
      }
      if (off > 0) send_now(off);
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(n), nullptr, 0);
      return enter_closing_or_drop(cc, {CloseInfo::Kind::transport, cc.error_code,
                                        ngtcp2_strerror(static_cast<int>(n))});
    }
    account();
    if (n > 0) count_packet(static_cast<std::size_t>(n));
    if (n == 0) {
      if (off > 0) send_now(off);
      break;
    }
    std::size_t len = static_cast<std::size_t>(n);
    bool same_path = count > 0 && ps.path.remote.addrlen == batch_to_len &&
                     std::memcmp(ps.path.remote.addr, &batch_to, batch_to_len) == 0 &&
                     socket_for(ps.path.local) == batch_sock;
    if (count > 0 && (len > seg || !same_path)) {
      // A GSO batch needs equal-size segments to one peer: send what we have first.
      bool ok = send_now(off);
      std::memmove(buf, buf + off, len);
      off = 0;
      count = 0;
      if (!ok) break;
    }
    if (count == 0) {
      seg = len;
      std::memcpy(&batch_to, ps.path.remote.addr, ps.path.remote.addrlen);
      batch_to_len = ps.path.remote.addrlen;
      batch_sock = socket_for(ps.path.local);
    }
    off += len;
    ++count;
    if (len < seg || count >= max_pkts || off + max_pkt > kMaxBatch) {
      bool ok = send_now(off);
      bool full = count >= max_pkts;
      off = 0;
      count = 0;
      if (!ok) break;
      if (full) {
        // Give received packets (acknowledgements) a turn before the next burst.
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        schedule_flush();
        arm_timer();
        return;
      }
    }
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
  refresh_paths();
}

void ConnState::refresh_paths() {
  if (phase_ != Phase::open) return;
  const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  auto remote = to_endpoint(p->remote);
  std::lock_guard lock(paths_mutex_);
  // Whether the remote is a relay bridge only changes with the path, so it is looked up then.
  if (paths_.empty() || paths_[0].remote != remote) {
    paths_.resize(1);
    paths_[0].remote = remote;
    paths_[0].relayed = ep_->relays && ep_->relays->is_bridge(remote);
  }
  paths_[0].rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  paths_[0].packet_size = packet_size();
  paths_[0].punching = paths_[0].relayed && punch_ && punch_->looking();
}

std::vector<PathInfo> ConnState::paths_snapshot() const {
  std::lock_guard lock(paths_mutex_);
  return paths_;
}

std::optional<asio::ip::udp::endpoint> ConnState::heard_elsewhere() const {
  std::lock_guard lock(paths_mutex_);
  return heard_elsewhere_;
}

std::vector<PathInfo> ConnState::current_paths() {
  if (ended()) return {};
  const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  auto remote = to_endpoint(p->remote);
  bool relayed = ep_->relays && ep_->relays->is_bridge(remote);
  return {PathInfo{remote, std::chrono::nanoseconds(st.smoothed_rtt), relayed,
                   relayed && punch_ && punch_->looking(), packet_size()}};
}

}  // namespace bc::p2p::detail
