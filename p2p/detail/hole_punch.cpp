#include "p2p/detail/hole_punch.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kCandidatesType = 1;
constexpr std::array<std::uint8_t, 7> kPunchMagic = {'b', 'c', 'p', 'u', 'n', 'c', 'h'};
// Resends of the candidates message until the peer confirms it has ours.
constexpr auto kCandidateResend = 1s;
// Time for the peer's punches to arrive before the listed addresses are probed: an address
// learned from a punch is the likelier one behind a NAT.
constexpr auto kProbeDelay = 150ms;

asio::ip::udp::endpoint to_endpoint(const ngtcp2_addr& a) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), a.addr, a.addrlen);
  ep.resize(a.addrlen);
  return ep;
}

bool contains(const std::vector<asio::ip::udp::endpoint>& v, const asio::ip::udp::endpoint& e) {
  return std::find(v.begin(), v.end(), e) != v.end();
}

}  // namespace

std::array<std::uint8_t, kPunchPacketSize> make_punch_packet(const PunchToken& token) {
  std::array<std::uint8_t, kPunchPacketSize> p{};
  p[0] = 0;
  std::copy(kPunchMagic.begin(), kPunchMagic.end(), p.begin() + 1);
  std::copy(token.begin(), token.end(), p.begin() + 1 + kPunchMagic.size());
  return p;
}

std::optional<PunchToken> read_punch_packet(const std::uint8_t* data, std::size_t len) {
  if (len != kPunchPacketSize || data[0] != 0 ||
      std::memcmp(data + 1, kPunchMagic.data(), kPunchMagic.size()) != 0)
    return std::nullopt;
  PunchToken t;
  std::memcpy(t.data(), data + 1 + kPunchMagic.size(), t.size());
  return t;
}

std::vector<std::uint8_t> encode_candidates(const Candidates& c) {
  std::vector<std::uint8_t> out;
  out.push_back(kCandidatesType);
  // GCC 12 takes the copy inside std::vector's range insert, after the one-byte push_back, for
  // one past that byte (-Warray-bounds, -Wstringop-overread): a false positive of its own; the
  // vector grows before it copies.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  out.insert(out.end(), c.token.begin(), c.token.end());
#pragma GCC diagnostic pop
  out.push_back(c.have_yours ? 1 : 0);
  std::size_t n = std::min(c.addresses.size(), kMaxCandidates);
  out.push_back(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = c.addresses[i];
    if (a.address().is_v4()) {
      out.push_back(4);
      auto b = a.address().to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(6);
      auto b = a.address().to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(a.port()));
  }
  return out;
}

std::optional<Candidates> decode_candidates(std::span<const std::uint8_t> d) {
  if (d.size() < 1 + kPunchTokenSize + 2 || d[0] != kCandidatesType) return std::nullopt;
  Candidates c;
  std::copy_n(d.begin() + 1, kPunchTokenSize, c.token.begin());
  std::size_t at = 1 + kPunchTokenSize;
  if (d[at] > 1) return std::nullopt;
  c.have_yours = d[at++] == 1;
  std::size_t n = d[at++];
  if (n > kMaxCandidates) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    if (at >= d.size()) return std::nullopt;
    std::uint8_t family = d[at++];
    std::size_t len = family == 4 ? 4 : family == 6 ? 16 : 0;
    if (len == 0 || at + len + 2 > d.size()) return std::nullopt;
    asio::ip::address ip;
    if (family == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(at), 4, b.begin());
      ip = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(at), 16, b.begin());
      ip = asio::ip::address_v6(b);
    }
    at += len;
    auto port = static_cast<unsigned short>(d[at] << 8 | d[at + 1]);
    at += 2;
    // Addresses nobody can be reached at are dropped rather than probed.
    if (port == 0 || ip.is_unspecified() || ip.is_multicast()) continue;
    c.addresses.emplace_back(ip, port);
  }
  if (at != d.size()) return std::nullopt;
  return c;
}

// --- the connection's side --------------------------------------------------------------

UdpSocket* ConnState::socket_for(const ngtcp2_addr& local) const {
  auto same = [&](const UdpSocket* s) {
    return s && local.addrlen == s->local_sockaddr_len() &&
           std::memcmp(local.addr, &s->local_sockaddr(), local.addrlen) == 0;
  };
  if (same(socket_)) return socket_;
  if (same(ep_->relay_socket)) return ep_->relay_socket;
  for (auto& s : ep_->sockets)
    if (same(s.get())) return s.get();
  return socket_;
}

void ConnState::start_hole_punch() {
  if (punch_ || phase_ != Phase::open || !ep_->options.hole_punching) return;
  // Both sides must carry DATAGRAM frames; a peer without them simply stays relayed.
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size == 0) return;
  punch_ = std::make_unique<HolePunchState>(ep_->strand);
  randombytes_buf(punch_->own_token.data(), punch_->own_token.size());
  ep_->punch_tokens[punch_->own_token] = weak_from_this();
  queue_candidates(false);
  resend_candidates();
}

void ConnState::stop_hole_punch() {
  if (!punch_) return;
  ep_->punch_tokens.erase(punch_->own_token);
  punch_->timer.cancel();
  punch_->probe_timer.reset();
  punch_->outbox.clear();
  punch_->direct = true;
}

void ConnState::queue_candidates(bool have_yours) {
  Candidates c;
  c.token = punch_->own_token;
  c.have_yours = have_yours;
  c.addresses = address_of(*ep_).direct_addresses;
  ++punch_->sends;
  punch_->outbox.push_back(encode_candidates(c));
  schedule_flush();
}

void ConnState::resend_candidates() {
  punch_->timer.expires_after(kCandidateResend);
  punch_->timer.async_wait([w = weak_from_this()](const asio::error_code& ec) {
    auto self = w.lock();
    if (ec || !self || !self->punch_ || self->ended()) return;
    auto& p = *self->punch_;
    if (p.direct || p.peer_has_ours || p.sends >= kCandidateSends) return;
    self->queue_candidates(p.peer_token.has_value());
    self->resend_candidates();
  });
}

void ConnState::write_control(ngtcp2_path_storage& ps, std::uint8_t* buf, std::size_t max_pkt,
                              ngtcp2_tstamp ts) {
  auto& box = punch_->outbox;
  std::size_t done = 0;
  while (done < box.size()) {
    ngtcp2_vec v{box[done].data(), box[done].size()};
    ngtcp2_pkt_info pi{};
    int accepted = 0;
    auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, max_pkt, &accepted, 0, 0, &v,
                                         1, ts);
    if (n < 0) {
      // Refused for good (too large, or the peer takes none): drop it, it is only a hint.
      ++done;
      continue;
    }
    if (n == 0) break;  // congestion: the next flush tries again
    socket_for(ps.path.local)
        ->send(reinterpret_cast<const sockaddr*>(ps.path.remote.addr), ps.path.remote.addrlen, buf,
               static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    if (!accepted) break;
    ++done;
  }
  box.erase(box.begin(), box.begin() + static_cast<std::ptrdiff_t>(done));
}

int ConnState::handle_recv_datagram(const std::uint8_t* data, std::size_t len) {
  if (!punch_ && phase_ == Phase::open && ep_->options.hole_punching && socket_ == ep_->relay_socket) {
    // The peer's message came before our own start (it was posted): start now.
    asio::post(ep_->strand, [self = shared_from_this(), msg = std::vector<std::uint8_t>(data, data + len)] {
      self->start_hole_punch();
      if (self->punch_) self->handle_recv_datagram(msg.data(), msg.size());
    });
    return 0;
  }
  if (!punch_ || punch_->direct) return 0;
  auto c = decode_candidates(std::span(data, len));
  if (!c) return 0;
  auto& p = *punch_;
  if (c->have_yours) p.peer_has_ours = true;
  bool first = !p.peer_token;
  if (first) {
    p.peer_token = c->token;
    for (const auto& a : c->addresses) {
      if (contains(p.peer_listed, a)) continue;
      p.peer_listed.push_back(a);
      if (auto* s = ep_->direct_socket(a.address().is_v6())) send_punch(s, a);
      if (!is_server_) p.to_probe.push_back(a);
    }
  }
  // The peer does not have ours yet: answer at once, saying we have theirs.
  if (!c->have_yours && p.sends < 2 * kCandidateSends) queue_candidates(true);
  if (first && !is_server_) schedule_probe(kProbeDelay);
  return 0;
}

void ConnState::send_punch(UdpSocket* via, const asio::ip::udp::endpoint& to) {
  if (!punch_ || !punch_->peer_token) return;
  auto pkt = make_punch_packet(*punch_->peer_token);
  via->send(to.data(), static_cast<socklen_t>(to.size()), pkt.data(), pkt.size(), pkt.size());
}

void ConnState::on_punch(UdpSocket* via, const asio::ip::udp::endpoint& from) {
  if (!punch_ || punch_->direct || ended() || via == ep_->relay_socket) return;
  auto& p = *punch_;
  if (contains(p.learned, from) || p.learned.size() >= kMaxLearned) return;
  p.learned.push_back(from);
  // Once back, so that the sender learns where we are seen from, and our NAT opens to it.
  send_punch(via, from);
  if (is_server_) return;
  p.to_probe.push_front(from);
  if (p.probing && !p.probing_learned) {
    // A listed address may be one the NAT hides; the learned one is worth more.
    p.to_probe.push_back(*p.probing);
    p.probing.reset();
  }
  if (!p.probing) probe_next();
}

void ConnState::schedule_probe(std::chrono::milliseconds after) {
  auto& p = *punch_;
  if (p.probe_scheduled) return;
  p.probe_scheduled = true;
  p.probe_timer.emplace(ep_->strand);
  p.probe_timer->expires_after(after);
  p.probe_timer->async_wait([w = weak_from_this()](const asio::error_code& ec) {
    auto self = w.lock();
    if (ec || !self || !self->punch_) return;
    self->punch_->probe_scheduled = false;
    if (!self->punch_->probing) self->probe_next();
  });
}

void ConnState::probe_next() {
  if (!punch_ || punch_->direct || ended() || is_server_) return;
  auto& p = *punch_;
  while (!p.to_probe.empty()) {
    auto to = p.to_probe.front();
    p.to_probe.pop_front();
    if (contains(p.probed, to)) continue;
    UdpSocket* via = ep_->direct_socket(to.address().is_v6());
    if (!via) continue;
    ngtcp2_path path{};
    path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&via->local_sockaddr()));
    path.local.addrlen = via->local_sockaddr_len();
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(to.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(to.size());
    int rv = ngtcp2_conn_initiate_migration(conn_, &path, now_ts());
    if (rv == NGTCP2_ERR_CONN_ID_BLOCKED) {
      // No spare connection id from the peer yet: it sends more; try again shortly.
      p.to_probe.push_front(to);
      return schedule_probe(200ms);
    }
    if (rv != 0) continue;
    p.probed.push_back(to);
    p.probing = to;
    p.probing_learned = contains(p.learned, to);
    schedule_flush();
    return;
  }
}

int ConnState::handle_path_validation(const ngtcp2_path* path, ngtcp2_path_validation_result res) {
  auto remote = to_endpoint(path->remote);
  bool relayed = ep_->relays && ep_->relays->is_bridge(remote);
  if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) {
    // The connection now runs here (ngtcp2 migrates once the new path is validated).
    socket_ = socket_for(path->local);
    if (!relayed && punch_) {
      punch_->direct = true;
      punch_->probing.reset();
    }
  } else if (punch_ && punch_->probing && *punch_->probing == remote) {
    punch_->probing.reset();
    asio::post(ep_->strand, [self = shared_from_this()] { self->probe_next(); });
  }
  return 0;
}

}  // namespace bc::p2p::detail
