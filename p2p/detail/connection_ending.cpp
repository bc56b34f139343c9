// The ways a connection ends: the errors a failed handshake or a closed connection reads as, the
// streams failed with them, closing and draining (RFC 9000 §10.2), lingering, and the close the
// application asks for.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "p2p/address.hpp"
#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

namespace {

constexpr std::uint64_t kAlpnAlert = NGTCP2_CRYPTO_ERROR | 120;  // no_application_protocol

}  // namespace

Error ConnState::handshake_error() {
  if (!failure_.empty()) return Error(failure_code_, failure_);
  std::string where = format_socket_address(to_endpoint(path_.path.remote));
  if (close_info_) {
    const auto& ci = *close_info_;
    if (ci.kind == CloseInfo::Kind::transport && ci.code == kAlpnAlert)
      return Error(ErrorCode::alpn_refused,
                   "the peer at " + where + " does not accept the application protocol \"" + alpn_ + "\"");
    if (ci.kind == CloseInfo::Kind::idle_timeout)
      return Error(ErrorCode::no_answer, "no answer from " + where);
    // Turned away for room: the peer is there and busy, and a dial later may get in.
    if (ci.kind == CloseInfo::Kind::transport && ci.code == NGTCP2_CONNECTION_REFUSED)
      return Error(ErrorCode::no_room,
                   "the peer at " + where + " turned the handshake away (" + ci.reason + ")");
    if (ci.kind == CloseInfo::Kind::endpoint_closed)
      return Error(ErrorCode::endpoint_closed, "the endpoint is closed");
    if (ci.kind == CloseInfo::Kind::local && ci.reason == "cancelled")
      return Error(ErrorCode::cancelled, "the operation was cancelled");
    if (ci.kind == CloseInfo::Kind::peer && ci.code == kNoRoomCode)
      return Error(ErrorCode::no_room,
                   "the peer at " + where + " has no room for more connections");
    return Error(ErrorCode::handshake_failed,
                 "the handshake with " + where + " failed: " + ci.describe());
  }
  return Error(ErrorCode::handshake_failed, "the handshake with " + where + " failed");
}

Error ConnState::closed_error() const {
  if (close_info_ && close_info_->kind == CloseInfo::Kind::endpoint_closed)
    return Error(ErrorCode::endpoint_closed, "the endpoint is closed");
  // Let in by the handshake and then closed for room: busy, as a refused handshake is.
  const bool for_room = close_info_ && close_info_->kind == CloseInfo::Kind::peer &&
                        close_info_->code == kNoRoomCode;
  return Error(for_room ? ErrorCode::no_room : ErrorCode::connection_closed,
               "the connection was " + (close_info_ ? close_info_->describe() : std::string("closed")));
}

void ConnState::fail_streams(const Error& e) {
  {
    std::lock_guard lock(paths_mutex_);
    paths_.clear();
  }
  for (auto& [id, s] : streams_) {
    if (auto op = std::move(s->write_op)) op->complete(std::unexpected(e));
    if (auto op = std::move(s->read_op)) {
      // Data that already arrived stays readable; only a reader with nothing left fails.
      std::size_t filled = std::exchange(s->read_filled, 0);
      if (filled > 0) op->complete(filled);
      else op->complete(std::unexpected(e));
    }
    s->closed = true;
    if (!s->send_error) s->send_error = e;
    if (!s->recv_error && !s->recv_fin) s->recv_error = e;
    release_send_chunks(*s, UINT64_MAX);
  }
  streams_.clear();
  send_queue_.clear();
  readable_.clear();
  incoming_streams_.clear();
  for (auto& [op, window] : accept_ops_) op->complete(std::unexpected(e));
  accept_ops_.clear();
  for (auto& op : open_ops_) op->complete(std::unexpected(e));
  open_ops_.clear();
}

void ConnState::enter_closing_or_drop(const ngtcp2_connection_close_error& ccerr, CloseInfo info) {
  if (ended()) return;
  close_info_ = std::move(info);
  close_packet_.resize(kMaxPacket);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                              close_packet_.size(), &ccerr, now_ts());
  if (n <= 0) {
    close_packet_.clear();
    return terminate(*close_info_);
  }
  close_packet_.resize(static_cast<std::size_t>(n));
  close_socket_ = socket_for(ps.path.local);
  close_to_ = to_endpoint(ps.path.remote);
  send_to(close_socket_, reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
          ps.path.remote.addrlen, close_packet_.data(), close_packet_.size(), close_packet_.size());
  phase_ = Phase::closing;
  auto e = closed_error();
  if (auto cb = std::move(on_established)) cb(std::unexpected(handshake_error()));
  stop_hole_punch();
  fail_streams(e);
  for (auto& op : closed_ops_) op->complete(*close_info_);
  closed_ops_.clear();
  linger(3 * ngtcp2_conn_get_pto(conn_));
}

void ConnState::enter_draining(CloseInfo info) {
  if (ended()) return;
  // A peer hands a connection to its application only once its handshake is done, so an
  // application's close met while our handshake is complete but not yet confirmed closes an
  // established connection: its confirmation was only overtaken (the peer's pacing can hold it
  // back while the close goes at once). The caller gets the connection and then its close, not
  // a handshake failure.
  if (!is_server_ && phase_ == Phase::handshaking && info.kind == CloseInfo::Kind::peer &&
      ngtcp2_conn_get_handshake_completed(conn_)) {
    phase_ = Phase::open;
    if (auto cb = std::move(on_established)) cb({});
    if (ended()) return;
  }
  close_info_ = std::move(info);
  phase_ = Phase::draining;
  auto e = closed_error();
  if (auto cb = std::move(on_established)) cb(std::unexpected(handshake_error()));
  stop_hole_punch();
  fail_streams(e);
  for (auto& op : closed_ops_) op->complete(*close_info_);
  closed_ops_.clear();
  linger(3 * ngtcp2_conn_get_pto(conn_));
}

void ConnState::linger(ngtcp2_duration how_long) {
  // Keep the connection ids routed here for three probe timeouts, so late packets from the peer
  // meet a closing (or silently draining) connection rather than a stateless reset.
  timer_at_ = 0;
  timer_.expires_after(std::chrono::nanoseconds(how_long));
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    self->terminate(*self->close_info_);
  });
}

void ConnState::terminate(CloseInfo info) {
  if (phase_ == Phase::gone) return;
  if (!close_info_) close_info_ = std::move(info);
  phase_ = Phase::gone;
  auto keep = shared_from_this();
  auto e = closed_error();
  if (auto cb = std::move(on_established)) cb(std::unexpected(handshake_error()));
  stop_hole_punch();
  fail_streams(e);
  for (auto& op : closed_ops_) op->complete(*close_info_);
  closed_ops_.clear();
  timer_.cancel();
  ep_->remove_connection(this);
}

void ConnState::close_app(std::uint64_t code, std::string_view reason, CloseInfo::Kind kind) {
  if (ended()) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  enter_closing_or_drop(cc, {kind, code, std::string(reason)});
}

void ConnState::abandon() {
  if (ended()) return;
  if (heard) return close_app(0, "cancelled", CloseInfo::Kind::local);
  // Nothing came back yet, so a closing period (three probe timeouts, about a second while no
  // round trip has been measured) would keep a timer and routed ids for nothing. But nothing read
  // is not nothing sent: the peer may have answered our Initial with its answer still unread in
  // another socket (a race's winner on the other family was handled first). Left untold, it
  // would hold its half of the handshake, and its place among strangers' handshakes, until its
  // handshake timeout. One CONNECTION_CLOSE, sent and forgotten, ends that half at once; where
  // no one listens it is one datagram lost.
  std::array<std::uint8_t, kMaxPacket> packet;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_connection_close_error cc;
  static constexpr std::string_view kReason = "cancelled";
  ngtcp2_connection_close_error_set_application_error(
      &cc, 0, reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size());
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet.data(),
                                                    packet.size(), &cc, now_ts());
  if (n > 0)
    send_to(socket_for(ps.path.local), reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
            ps.path.remote.addrlen, packet.data(), static_cast<std::size_t>(n),
            static_cast<std::size_t>(n));
  terminate({CloseInfo::Kind::local, 0, std::string(kReason)});
}

void ConnState::start_closed(OpPtr<CloseInfo> op) {
  if (close_info_ && ended()) return op->complete(*close_info_);
  closed_ops_.push_back(op);
}

}  // namespace bc::p2p::detail
