// The punch rounds (hole_punch.hpp): a connection on the relay, or direct with a relay to go
// back to, trades candidates with its peer, punches its addresses and probes them.
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "p2p/detail/hole_punch.hpp"
#include "p2p/detail/path_watch.hpp"
#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

namespace {

using namespace std::chrono_literals;

// Resends of the candidates message until the peer confirms it has ours.
constexpr auto kCandidateResend = 1s;
// Time for the peer's punches to arrive before the listed addresses are probed: an address
// learned from a punch is the likelier one behind a NAT. Past the first full punch round, so that
// a probe reaches the peer's router only once the peer's opening punch opened it.
constexpr auto kProbeDelay = 300ms;
// A new round after a dead path waits this long for the relay's answer to our address probes, so
// that the candidates it sends name where our NAT shows us now.
constexpr auto kRestartDelay = 300ms;

// Sets the TTL (hop limit) of what `via` sends next; -1: the system's default.
void set_hops(UdpSocket* via, int hops) {
  const int fd = via->socket().native_handle();
  if (via->is_v6()) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof(hops));
    // A v4-mapped destination of a dual-stack socket goes out as IPv4.
    setsockopt(fd, IPPROTO_IP, IP_TTL, &hops, sizeof(hops));
  } else {
    setsockopt(fd, IPPROTO_IP, IP_TTL, &hops, sizeof(hops));
  }
}

}  // namespace

UdpSocket* ConnState::socket_for(const ngtcp2_addr& local) const {
  auto same = [&](const UdpSocket* s) {
    return s && local.addrlen == s->local_sockaddr_len() &&
           std::memcmp(local.addr, &s->local_sockaddr(), local.addrlen) == 0;
  };
  if (same(socket_)) return socket_;
  if (same(ep_->relay_socket)) return ep_->relay_socket;
  for (auto* s : {ep_->spare_v4.get(), ep_->spare_v6.get()})
    if (same(s)) return s;
  for (auto& s : ep_->sockets)
    if (same(s.get())) return s.get();
  return socket_;
}

std::optional<asio::ip::udp::endpoint> ConnState::relay_path() {
  if (!ep_->relays) return std::nullopt;
  // The client goes through the relay the peer's address named; the server's peer reached it by
  // the address it gave out, which names our home relay.
  const auto url = is_server_ ? ep_->relays->home_url() : peer_relay_url;
  if (!url || !ep_->ensure_relay_socket()) return std::nullopt;
  auto bridge = ep_->relays->bridge_for(*url, remote_id_);
  if (!bridge) return std::nullopt;
  return *bridge;
}

void ConnState::start_hole_punch() {
  if (punch_ || phase_ != Phase::open || !ep_->options.hole_punching) return;
  const auto here = to_endpoint(ngtcp2_conn_get_path(conn_)->remote);
  const bool relayed = ep_->relays && ep_->relays->is_bridge(here);
  // A quiet direct path pings often: a path whose wide packets vanish is told from one that
  // carries nothing by the peer's packets still coming (watch_path_width), and a dead one shows
  // as unacknowledged data within a second or two.
  if (!relayed && !is_loopback_remote(here) && ep_->options.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, ns(std::min<std::chrono::milliseconds>(ep_->options.keep_alive, kDirectKeepAlive)));
  // Both sides must carry DATAGRAM frames; a peer without them simply stays where it is.
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size == 0) return;
  // A direct path on this machine does not die under us; one elsewhere needs a relay to go to.
  std::optional<asio::ip::udp::endpoint> relay;
  if (relayed) relay = here;
  else if (!is_loopback_remote(here)) relay = relay_path();
  if (!relay) {
    // No relay to go back to: a client that was given other addresses of the peer watches the
    // direct path all the same, and tries those when it dies (try_other_addresses).
    if (relayed || is_server_ || is_loopback_remote(here) || other_addresses(here).empty()) return;
    punch_ = std::make_unique<HolePunchState>(ep_->strand);
    punch_->direct = punch_->seen_direct = true;
    punch_->direct_since = now_ts();
    start_watch();
    return;
  }
  punch_ = std::make_unique<HolePunchState>(ep_->strand);
  randombytes_buf(punch_->own_token.data(), punch_->own_token.size());
  ep_->punch_tokens[punch_->own_token] = weak_from_this();
  punch_->relay_remote = relay;
  if (!relayed) {
    punch_->direct = true;
    punch_->announce = true;
    punch_->seen_direct = true;
    punch_->direct_since = now_ts();
    queue_candidates(false);
    resend_candidates();
    start_watch();
    return;
  }
  queue_candidates(false);
  resend_candidates();
}

void ConnState::restart_hole_punch(bool ask_relay) {
  if (!punch_ || ended()) return;
  auto relay = punch_->relay_remote;
  auto shunned = std::move(punch_->shunned);
  const bool seen_direct = punch_->seen_direct;
  const auto retry_after = punch_->retry_after;
  stop_hole_punch();
  punch_.reset();
  if (ep_->options.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, ns(ep_->options.keep_alive));
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (phase_ != Phase::open || !remote || remote->max_datagram_frame_size == 0) return;
  // The path died perhaps because our NAT moved its mapping: where it shows us now is asked
  // again, and our first candidates wait briefly for the answer (see queue_candidates).
  if (ep_->reflexive && ask_relay) ep_->send_reflexive_probes();
  punch_ = std::make_unique<HolePunchState>(ep_->strand);
  randombytes_buf(punch_->own_token.data(), punch_->own_token.size());
  ep_->punch_tokens[punch_->own_token] = weak_from_this();
  punch_->relay_remote = relay;
  punch_->shunned = std::move(shunned);
  punch_->seen_direct = seen_direct;
  punch_->retry_after = retry_after;
  punch_->hold_until = std::chrono::steady_clock::now() + kRestartDelay;
  queue_candidates(false);
  resend_candidates();
  // The client, which probes, begins the rounds; the peer takes each new token into its own.
  if (seen_direct && !is_server_) schedule_retry();
}

void ConnState::schedule_retry() {
  auto& p = *punch_;
  p.retry_after = p.retry_after.count() == 0 ? kRetryFirst : std::min(p.retry_after * 2, kRetryLast);
  p.retry_timer.emplace(ep_->strand);
  p.retry_timer->expires_after(p.retry_after);
  p.retry_timer->async_wait([w = weak_from_this()](const asio::error_code& ec) {
    auto self = w.lock();
    if (ec || !self || !self->punch_ || self->ended() || self->punch_->direct) return;
    std::fprintf(stderr, "p2p: still on the relay after %llu s; looking for a direct path again\n",
                 static_cast<unsigned long long>(self->punch_->retry_after.count()));
    self->restart_hole_punch();
  });
}

void ConnState::stop_hole_punch() {
  if (!punch_) return;
  ep_->punch_tokens.erase(punch_->own_token);
  punch_->timer.cancel();
  punch_->probe_timer.reset();
  punch_->punch_timer.reset();
  punch_->watch_timer.reset();
  punch_->hold_timer.reset();
  punch_->retry_timer.reset();
  punch_->outbox.clear();
  punch_->direct = true;
}

void ConnState::queue_candidates(bool have_yours) {
  auto& p = *punch_;
  if (std::chrono::steady_clock::now() < p.hold_until) {
    // Sent once the hold ends, saying we have theirs if any message meanwhile would have.
    p.held_have_yours = p.held_have_yours || have_yours;
    if (p.hold_timer) return;
    p.hold_timer.emplace(ep_->strand);
    p.hold_timer->expires_at(p.hold_until);
    p.hold_timer->async_wait([w = weak_from_this()](const asio::error_code& ec) {
      auto self = w.lock();
      if (ec || !self || !self->punch_ || self->ended()) return;
      auto& q = *self->punch_;
      q.hold_timer.reset();
      if (q.direct) return;
      self->queue_candidates(q.held_have_yours || q.peer_token.has_value());
    });
    return;
  }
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
    if ((p.direct && !p.announce) || p.peer_has_ours || p.sends >= kCandidateSends) return;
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
    send_to(socket_for(ps.path.local), reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
            ps.path.remote.addrlen, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    if (!accepted) break;
    ++done;
  }
  box.erase(box.begin(), box.begin() + static_cast<std::ptrdiff_t>(done));
}

int ConnState::handle_recv_datagram(const std::uint8_t* data, std::size_t len) {
  if (!punch_ && phase_ == Phase::open && ep_->options.hole_punching) {
    // The peer's message came before our own start (it was posted): start now.
    asio::post(ep_->strand, [self = shared_from_this(), msg = std::vector<std::uint8_t>(data, data + len)] {
      self->start_hole_punch();
      if (self->punch_) self->handle_recv_datagram(msg.data(), msg.size());
    });
    return 0;
  }
  if (!punch_) return 0;
  auto c = decode_candidates(std::span(data, len));
  if (!c) return 0;
  auto& p = *punch_;
  // A message of a round the peer has left behind, come late.
  if (std::find(p.peer_retired.begin(), p.peer_retired.end(), c->token) != p.peer_retired.end())
    return 0;
  if (p.direct) {
    if (!p.peer_token || c->token == *p.peer_token) {
      // On a connection that came up directly, the peer's token (what its tells through the
      // relay carry), or the same again.
      p.peer_token = c->token;
      if (c->have_yours) p.peer_has_ours = true;
      else if (p.announce && p.sends < 2 * kCandidateSends) queue_candidates(true);
      return 0;
    }
    // A new token: the peer found our direct path dead and went back to the relay to punch
    // again; so do we (outside ngtcp2's callback: the restart sends).
    if (p.peer_token && c->token != *p.peer_token && p.relay_remote)
      asio::post(ep_->strand,
                 [self = shared_from_this(), msg = std::vector<std::uint8_t>(data, data + len)] {
                   if (!self->punch_ || !self->punch_->direct) return;
                   self->restart_hole_punch();
                   if (self->punch_) self->handle_recv_datagram(msg.data(), msg.size());
                 });
    return 0;
  }
  if (c->have_yours) p.peer_has_ours = true;
  bool first = !p.peer_token;
  if (!first && c->token != *p.peer_token) {
    // A new token while we punch: the peer began a new round (its network changed), and what it
    // listed and we learned from its punches may name where it was. Its round starts with no
    // token of ours, so ours goes again even if this round's messages ran out; our token stays,
    // so that a round begun here at the same time is not begun again.
    first = true;
    if (p.peer_retired.size() >= kRetiredTokens) p.peer_retired.erase(p.peer_retired.begin());
    p.peer_retired.push_back(*p.peer_token);
    p.peer_has_ours = c->have_yours;
    p.sends = 0;
    p.peer_listed.clear();
    p.learned.clear();
    p.probed.clear();
    p.to_probe.clear();
    p.punch_rounds = 0;
    p.punch_timer.reset();
    resend_candidates();
  }
  if (first) {
    p.peer_token = c->token;
    for (const auto& a : c->addresses) {
      if (listed_in(p.peer_listed, a)) continue;
      p.peer_listed.push_back(a);
    }
    p.targets = probe_order(p.peer_listed, own_addresses());
    if (!is_server_) p.to_probe.assign(p.targets.begin(), p.targets.end());
    punch_round();
  }
  // The peer does not have ours yet: answer at once, saying we have theirs.
  if (!c->have_yours && p.sends < 2 * kCandidateSends) queue_candidates(true);
  if (first && !is_server_) schedule_probe(kProbeDelay);
  return 0;
}

void ConnState::send_punch(UdpSocket* via, const asio::ip::udp::endpoint& to, int hops) {
  if (!punch_ || !punch_->peer_token) return;
  auto pkt = make_punch_packet(*punch_->peer_token);
  // Everything on the strand sends one at a time, so the socket's TTL is ours until reset.
  if (hops > 0) set_hops(via, hops);
  via->send(to.data(), static_cast<socklen_t>(to.size()), pkt.data(), pkt.size(), pkt.size());
  if (hops > 0) set_hops(via, -1);
}

void ConnState::punch_round() {
  if (!punch_ || punch_->direct || ended()) return;
  auto& p = *punch_;
  const bool opening = p.punch_rounds == 0;
  for (const auto& a : p.targets)
    if (auto* s = ep_->direct_socket(a.address().is_v6()))
      send_punch(s, a, opening ? kOpeningTtl : 0);
  if (p.punch_rounds >= kPunchRoundsMs.size()) return;
  const int wait =
      kPunchRoundsMs[p.punch_rounds] - (opening ? 0 : kPunchRoundsMs[p.punch_rounds - 1]);
  ++p.punch_rounds;
  p.punch_timer.emplace(ep_->strand);
  p.punch_timer->expires_after(std::chrono::milliseconds(wait));
  p.punch_timer->async_wait([w = weak_from_this()](const asio::error_code& ec) {
    auto self = w.lock();
    if (ec || !self) return;
    self->punch_round();
  });
}

void ConnState::on_punch(UdpSocket* via, const asio::ip::udp::endpoint& from, bool moved) {
  if (!punch_ || ended()) return;
  // Through the relay it is the peer's word on our direct path (path_watch.cpp), not a punch.
  if (moved || via == ep_->relay_socket) return told_through_relay(via, from, moved);
  if (punch_->direct) return;
  auto& p = *punch_;
  if (listed_in(p.learned, from) || p.learned.size() >= kMaxLearned) return;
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
    if (listed_in(p.probed, to)) continue;
    const auto now = std::chrono::steady_clock::now();
    if (std::any_of(p.shunned.begin(), p.shunned.end(),
                    [&](const auto& s) { return s.first == to && s.second > now; }))
      continue;
    UdpSocket* via = ep_->direct_socket(to.address().is_v6());
    if (!via) continue;
    // A move must change the local address too (ngtcp2 refuses one that does not): from the
    // spare socket when the connection runs on this one.
    const ngtcp2_addr& here = ngtcp2_conn_get_path(conn_)->local;
    if (here.addrlen == via->local_sockaddr_len() &&
        std::memcmp(here.addr, &via->local_sockaddr(), here.addrlen) == 0)
      via = ep_->spare_socket(via->is_v6());
    if (!via) continue;
    ngtcp2_path path{};
    path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&via->local_sockaddr()));
    path.local.addrlen = via->local_sockaddr_len();
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(to.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(to.size());
    int rv = p.relay_remote ? ngtcp2_conn_initiate_migration(conn_, &path, now_ts())
                            : ngtcp2_conn_initiate_immediate_migration(conn_, &path, now_ts());
    if (rv == 0 && !p.relay_remote) {
      // No relay: the path is dead already, so the move is made at once (the peer validates it),
      // and the watch judges the new path as it did the old.
      socket_ = via;
      p.direct = true;
      p.to_probe.clear();
      start_watch();
      schedule_flush();
      return;
    }
    if (rv == NGTCP2_ERR_CONN_ID_BLOCKED) {
      // No spare connection id from the peer yet: it sends more; try again shortly.
      p.to_probe.push_front(to);
      return schedule_probe(200ms);
    }
    if (rv != 0) continue;
    p.probed.push_back(to);
    p.probing = to;
    p.probing_learned = listed_in(p.learned, to);
    schedule_flush();
    return;
  }
  // No relay, and no move could be made (no spare connection id is waited for above): the path
  // is watched again, and left once more if it is still dead (the receive's redial comes later).
  if (!p.relay_remote && !p.probe_scheduled) {
    p.direct = true;
    start_watch();
  }
}

int ConnState::handle_path_validation(const ngtcp2_path* path, ngtcp2_path_validation_result res) {
  auto remote = to_endpoint(path->remote);
  bool relayed = ep_->relays && ep_->relays->is_bridge(remote);
  if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) {
    // The connection now runs here (ngtcp2 migrates once the new path is validated).
    socket_ = socket_for(path->local);
    if (!relayed && punch_ && !punch_->direct) {
      punch_->direct = true;
      punch_->seen_direct = true;
      punch_->direct_since = now_ts();
      punch_->probing.reset();
      punch_->punch_timer.reset();
      asio::post(ep_->strand, [self = shared_from_this()] { self->start_watch(); });
    }
  } else if (punch_ && punch_->probing && *punch_->probing == remote) {
    punch_->probing.reset();
    asio::post(ep_->strand, [self = shared_from_this()] { self->probe_next(); });
  }
  return 0;
}

}  // namespace bc::p2p::detail
