#include "p2p/detail/hole_punch.hpp"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "p2p/address.hpp"
#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kCandidatesType = 1;
constexpr std::array<std::uint8_t, 7> kPunchMagic = {'b', 'c', 'p', 'u', 'n', 'c', 'h'};
constexpr std::array<std::uint8_t, 7> kMovedMagic = {'b', 'c', 'm', 'o', 'v', 'e', 'd'};
// Resends of the candidates message until the peer confirms it has ours.
constexpr auto kCandidateResend = 1s;
// Time for the peer's punches to arrive before the listed addresses are probed: an address
// learned from a punch is the likelier one behind a NAT. Past the first full punch round, so that
// a probe reaches the peer's router only once the peer's opening punch opened it.
constexpr auto kProbeDelay = 300ms;
// How often a direct path is looked at.
constexpr auto kWatchTick = 250ms;
// A new round after a dead path waits this long for the relay's answer to our address probes, so
// that the candidates it sends name where our NAT shows us now.
constexpr auto kRestartDelay = 300ms;
// The server tells the client of a dead path at most this often.
constexpr std::uint64_t kTellEvery = 1'000'000'000;  // ns

bool contains(const std::vector<asio::ip::udp::endpoint>& v, const asio::ip::udp::endpoint& e) {
  return std::find(v.begin(), v.end(), e) != v.end();
}



// Loopback, or an address of this machine: it reaches this machine, not a peer elsewhere.
bool reaches_here(const asio::ip::address& address, const std::vector<asio::ip::address>& own) {
  const auto a = unmapped(address);
  return a.is_loopback() || a.is_unspecified() || std::find(own.begin(), own.end(), a) != own.end();
}

// Private, shared (carrier-grade NAT), link-local or unique-local: reachable only from the
// network it lies in.
bool is_private(const asio::ip::address& address) {
  const auto a = unmapped(address);
  if (a.is_v4()) {
    const auto v = a.to_v4().to_uint();
    return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) ||
           (v >> 22) == (100u << 2 | 1) || (v >> 16) == (169u << 8 | 254);
  }
  const auto b = a.to_v6().to_bytes();
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// The address this machine, holding `own`, sends to `remote` from through `via` now: the
// socket's own when it is bound to one (none once it is gone), else the kernel's choice for the
// route (a UDP socket connected, nothing sent); none without a route.
std::optional<asio::ip::address> source_towards(const UdpSocket* via,
                                                const asio::ip::udp::endpoint& remote,
                                                const std::vector<asio::ip::address>& own) {
  const auto bound = unmapped(via->local().address());
  if (!bound.is_unspecified()) {
    if (bound.is_loopback() || std::find(own.begin(), own.end(), bound) != own.end()) return bound;
    return std::nullopt;
  }
  const asio::ip::udp::endpoint to(unmapped(remote.address()), remote.port());
  const int fd = ::socket(to.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<asio::ip::address> out;
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) {
    asio::ip::udp::endpoint local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd, local.data(), &len) == 0) {
      local.resize(len);
      out = unmapped(local.address());
    }
  }
  ::close(fd);
  return out;
}

std::array<std::uint8_t, kPunchPacketSize> make_packet(const std::array<std::uint8_t, 7>& magic,
                                                       const PunchToken& token) {
  std::array<std::uint8_t, kPunchPacketSize> p{};
  p[0] = 0;
  std::copy(magic.begin(), magic.end(), p.begin() + 1);
  std::copy(token.begin(), token.end(), p.begin() + 1 + magic.size());
  return p;
}

std::optional<PunchToken> read_packet(const std::array<std::uint8_t, 7>& magic,
                                      const std::uint8_t* data, std::size_t len) {
  if (len != kPunchPacketSize || data[0] != 0 ||
      std::memcmp(data + 1, magic.data(), magic.size()) != 0)
    return std::nullopt;
  PunchToken t;
  std::memcpy(t.data(), data + 1 + magic.size(), t.size());
  return t;
}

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

bool punch_worthy(const asio::ip::address& a, const std::vector<asio::ip::udp::endpoint>& listed,
                  const std::vector<asio::ip::address>& own) {
  if (!reaches_here(a, own)) return true;
  // A peer on this machine lists only addresses that reach it here; those are then its way in.
  return std::all_of(listed.begin(), listed.end(), [&own](const asio::ip::udp::endpoint& e) {
    return reaches_here(e.address(), own);
  });
}

std::vector<asio::ip::udp::endpoint> probe_order(std::vector<asio::ip::udp::endpoint> listed,
                                                 const std::vector<asio::ip::address>& own) {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& e : listed)
    if (punch_worthy(e.address(), listed, own) && !contains(out, e)) out.push_back(e);
  std::stable_partition(out.begin(), out.end(),
                        [](const asio::ip::udp::endpoint& e) { return !is_private(e.address()); });
  return out;
}

std::array<std::uint8_t, kPunchPacketSize> make_punch_packet(const PunchToken& token) {
  return make_packet(kPunchMagic, token);
}

std::optional<PunchToken> read_punch_packet(const std::uint8_t* data, std::size_t len) {
  return read_packet(kPunchMagic, data, len);
}

std::array<std::uint8_t, kPunchPacketSize> make_moved_packet(const PunchToken& token) {
  return make_packet(kMovedMagic, token);
}

std::optional<PunchToken> read_moved_packet(const std::uint8_t* data, std::size_t len) {
  return read_packet(kMovedMagic, data, len);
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
  if (!relay) return;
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
      if (contains(p.peer_listed, a)) continue;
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
  if (moved) {
    // Through the relay: the server's network changed under the direct path. What it sent from
    // before may come back as it was, so nothing is shunned.
    if (via == ep_->relay_socket && !is_server_ && punch_->direct && punch_->relay_remote &&
        from == *punch_->relay_remote && !just_woke())
      leave_dead_path("the peer's network changed", false);
    return;
  }
  if (via == ep_->relay_socket) {
    // Through the relay, carrying our token: the server found our direct path dead (see
    // watch_direct_path).
    // Not when told while this process was stopped or asleep: the peer heard nothing from us
    // because we were away, and the path is judged afresh by the watch.
    if (!is_server_ && punch_->direct && punch_->relay_remote && from == *punch_->relay_remote &&
        !just_woke()) {
      // While we still hear the peer on it, the path carries small packets and loses the large
      // ones (it narrowed silently): probing it again would find it answering, so it is left
      // alone a while. A path that went quiet both ways may come back as it was: the peer tells
      // once it heard nothing from us for dead_path_after, and so long ago we last heard it too
      // then, give or take what was in flight; on a narrowed path we hear it still.
      const bool still_heard =
          heard_on_path_ts_ != 0 &&
          now_ts() - heard_on_path_ts_ < ns(ep_->options.dead_path_after) / 3;
      leave_dead_path("the peer heard nothing back on it", still_heard);
    }
    return;
  }
  if (punch_->direct) return;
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
    const auto now = std::chrono::steady_clock::now();
    if (std::any_of(p.shunned.begin(), p.shunned.end(),
                    [&](const auto& s) { return s.first == to && s.second > now; }))
      continue;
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

namespace bc::p2p::detail {

// --- a direct path that dies ------------------------------------------------------------

void ConnState::start_watch() {
  if (!punch_ || !punch_->direct || !punch_->relay_remote || ended()) return;
  // Pings often enough that a path that died shows as unacknowledged data within a second or
  // two, also while the peer had nothing to send.
  if (ep_->options.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, ns(std::min<std::chrono::milliseconds>(ep_->options.keep_alive, kDirectKeepAlive)));
  punch_->stuck_since = 0;
  punch_->last_tick = now_ts();
  note_direct_path();
  punch_->watch_timer.emplace(ep_->strand);
  punch_->watch_timer->expires_after(kWatchTick);
  punch_->watch_timer->async_wait([w = weak_from_this()](const asio::error_code& ec) {
    auto self = w.lock();
    if (ec || !self) return;
    self->watch_direct_path();
  });
}

void ConnState::note_direct_path() {
  const auto remote = to_endpoint(ngtcp2_conn_get_path(conn_)->remote);
  punch_->direct_remote = remote;
  punch_->direct_source = source_towards(socket_, remote, own_addresses());
}

bool ConnState::just_woke() const {
  if (!punch_ || punch_->last_tick == 0) return false;
  const auto now = now_ts();
  return now - punch_->last_tick > ns(kTimerGap) ||
         (punch_->awake_since != 0 && now - punch_->awake_since < ns(ep_->options.dead_path_after));
}

void ConnState::watch_direct_path() {
  if (!punch_ || !punch_->direct || ended()) return;
  auto& p = *punch_;
  const auto remote = to_endpoint(ngtcp2_conn_get_path(conn_)->remote);
  // The client moved back to the relay (the server sees its packets arrive from the bridge):
  // punch again from there, the way the client came being the way to tell it.
  if (ep_->relays && ep_->relays->is_bridge(remote)) {
    p.relay_remote = remote;
    return restart_hole_punch();
  }
  // The peer's NAT rebound it: a network change is judged against the path as it is now.
  if (p.direct_remote != remote && p.moved_until == 0) note_direct_path();
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  const auto now = now_ts();
  if (now - p.last_tick > ns(kTimerGap)) {
    // Our timers were held (the process stopped, the machine asleep): the silence and the
    // unacknowledged data are our absence, so the path is judged from now on.
    p.awake_since = now;
    p.stuck_since = 0;
  }
  p.last_tick = now;
  // A path that held a good while ends the backoff: when it dies, rounds begin soon again.
  if (p.retry_after.count() != 0 && p.direct_since != 0 && now - p.direct_since > ns(kRetryLast))
    p.retry_after = std::chrono::seconds(0);
  if (p.moved_until != 0 && now >= p.moved_until) p.moved_until = 0;
  if (p.moved_until != 0) {
    // Our network changed under the path and the last try to leave it did not get through (no
    // spare connection id yet, the relay connection being made again).
    if (is_server_) {
      tell_path_dead(now, true);
    } else {
      leave_dead_path("this machine's network changed", false);
      if (!punch_ || !punch_->direct) return;
    }
  }
  if (st.bytes_in_flight == 0 || st.pto_count == 0)
    p.stuck_since = 0;
  else if (p.stuck_since == 0)
    p.stuck_since = now;
  const std::uint64_t limit =
      std::max<std::uint64_t>(4 * ngtcp2_conn_get_pto(conn_), ns(ep_->options.dead_path_after));
  // Nothing at all heard while data waits counts too: ngtcp2's loss timer does not always run
  // then (seen after a NAT forgot us, with only our pings in flight).
  const auto heard_at = std::max<std::uint64_t>(last_heard_ts, p.awake_since);
  const bool silent = st.bytes_in_flight > 0 && last_heard_ts != 0 && now - heard_at >= limit;
  // Not while leaving for a network change: a server's tell of a dead path would have the
  // client shun it.
  if (p.moved_until == 0 && (silent || (p.stuck_since != 0 && now - p.stuck_since >= limit))) {
    if (is_server_) {
      tell_path_dead(now);
    } else {
      leave_dead_path("nothing sent on it was acknowledged", false);
      if (!punch_ || !punch_->direct) return;  // moved, and a new round began
    }
  }
  punch_->watch_timer->expires_after(kWatchTick);
  punch_->watch_timer->async_wait([w = weak_from_this()](const asio::error_code& ec) {
    auto self = w.lock();
    if (ec || !self) return;
    self->watch_direct_path();
  });
}

void ConnState::tell_path_dead(std::uint64_t now, bool moved) {
  auto& p = *punch_;
  if (!p.peer_token || !p.relay_remote || !ep_->relay_socket) return;
  if (!moved && p.told_at != 0 && now - p.told_at < kTellEvery) return;
  p.told_at = now;
  // The path may have died because this machine moved: then the relay connection is dead too.
  ep_->relays->drop_if_moved(own_addresses());
  // A punch with the client's token, through the relay: only the client can move the
  // connection, and the relay is the one way to it that is known to work.
  auto pkt = moved ? make_moved_packet(*p.peer_token) : make_punch_packet(*p.peer_token);
  ep_->relay_socket->send(p.relay_remote->data(), static_cast<socklen_t>(p.relay_remote->size()),
                          pkt.data(), pkt.size(), pkt.size());
}

void ConnState::on_network_change() {
  if (!punch_ || ended() || phase_ != Phase::open || !punch_->relay_remote) return;
  auto& p = *punch_;
  const auto remote = to_endpoint(ngtcp2_conn_get_path(conn_)->remote);
  const bool relayed = ep_->relays && ep_->relays->is_bridge(remote);
  if (!p.direct && (relayed || !is_server_)) {
    // Our candidates and punches name where we were; a new round names where we are, and may
    // find a path that one from the old network could not. The endpoint asked the relay already.
    return restart_hole_punch(false);
  }
  if (relayed) return;  // back on the relay: the watch sees to it
  if (!p.direct) {
    // Server: the client moved the connection here while our own check of the path goes on. It
    // runs here already, so it is judged and watched as direct, or it would stay on a dead path.
    p.direct = p.seen_direct = true;
    p.direct_since = now_ts();
    start_watch();
  }
  if (!p.direct_remote) note_direct_path();  // a watch posted, not begun
  const auto own = own_addresses();
  const auto source = source_towards(socket_, remote, own);
  // The route's choice noted may be the new network's already (a busy process notes late); the
  // address the peer's packets reached us at is what it sends to, and once gone reaches nobody.
  const auto arrived = arrived_at(remote);
  const bool gone = arrived && std::find(own.begin(), own.end(), *arrived) == own.end();
  if (source && source == p.direct_source && !gone) return;
  const auto was = gone ? arrived : p.direct_source;
  std::fprintf(stderr, "p2p: this machine no longer sends to %s from %s; punching again\n",
               format_socket_address(remote).c_str(), was ? was->to_string().c_str() : "-");
  const auto now = now_ts();
  p.moved_until = now + ns(kMovedFor);
  if (is_server_)
    tell_path_dead(now, true);
  else
    leave_dead_path("this machine's network changed", false);
}

void ConnState::leave_dead_path(const char* why, bool shun) {
  if (!punch_ || !punch_->direct || !punch_->relay_remote || !ep_->relay_socket || ended()) return;
  UdpSocket* rs = ep_->relay_socket;
  const auto dead = to_endpoint(ngtcp2_conn_get_path(conn_)->remote);
  ngtcp2_path path{};
  path.local.addr =
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&rs->local_sockaddr()));
  path.local.addrlen = rs->local_sockaddr_len();
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(punch_->relay_remote->data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(punch_->relay_remote->size());
  // At once, not after validating: the relay path carried this connection before, and every
  // moment on the dead one is lost.
  ep_->relays->drop_if_moved(own_addresses());
  int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &path, now_ts());
  if (rv != 0) {
    // No spare connection id yet (the peer sends more): the watch tries again shortly.
    if (rv != NGTCP2_ERR_CONN_ID_BLOCKED)
      std::fprintf(stderr, "p2p: cannot move back to the relay: %s\n", ngtcp2_strerror(rv));
    return;
  }
  std::fprintf(stderr, "p2p: the direct path to %s is dead (%s); back to the relay%s\n",
               format_socket_address(dead).c_str(), why,
               shun ? ", and the path is left out of new rounds for a while" : "");
  socket_ = rs;
  if (shun) punch_->shunned.emplace_back(dead, std::chrono::steady_clock::now() + kShunDeadPath);
  restart_hole_punch();
  schedule_flush();
}

}  // namespace bc::p2p::detail
