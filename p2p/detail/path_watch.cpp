#include "p2p/detail/path_watch.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "p2p/address.hpp"
#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

namespace {

using namespace std::chrono_literals;

// How often a direct path is looked at.
constexpr auto kWatchTick = 250ms;
// The server tells the client of a dead path at most this often.
constexpr std::uint64_t kTellEvery = 1'000'000'000;  // ns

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

}  // namespace

void ConnState::start_watch() {
  if (!punch_ || !punch_->direct || ended()) return;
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

void ConnState::told_through_relay(UdpSocket* via, const asio::ip::udp::endpoint& from,
                                   bool moved) {
  // Only the client is told, only through the relay path its connection came up on, and not
  // when told while this process was stopped or asleep: the peer heard nothing from us because
  // we were away, and the path is judged afresh by the watch.
  if (via != ep_->relay_socket || is_server_ || !punch_->direct || !punch_->relay_remote ||
      from != *punch_->relay_remote || just_woke())
    return;
  // A moved packet: the server's network changed under the direct path. What it sent from
  // before may come back as it was, so nothing is shunned.
  if (moved) return leave_dead_path("the peer's network changed", false);
  // A punch carrying our token: the server found our direct path dead (see watch_direct_path).
  // While we still hear the peer on it, the path carries small packets and loses the large ones
  // (it narrowed silently): probing it again would find it answering, so it is left alone a
  // while. A path that went quiet both ways may come back as it was: the peer tells once it
  // heard nothing from us for dead_path_after, and so long ago we last heard it too then, give
  // or take what was in flight; on a narrowed path we hear it still.
  const bool still_heard = heard_on_path_ts_ != 0 &&
                           now_ts() - heard_on_path_ts_ < ns(ep_->options.dead_path_after) / 3;
  leave_dead_path("the peer heard nothing back on it", still_heard);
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

std::vector<asio::ip::udp::endpoint> ConnState::other_addresses(
    const asio::ip::udp::endpoint& current) const {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& a : peer_direct_addresses)
    if (a != current && !is_loopback_remote(a) && ep_->direct_socket(a.address().is_v6()))
      out.push_back(a);
  return out;
}

void ConnState::try_other_addresses(const char* why) {
  auto& p = *punch_;
  const auto dead = to_endpoint(ngtcp2_conn_get_path(conn_)->remote);
  auto others = other_addresses(dead);
  if (others.empty()) return;
  std::string list;
  for (const auto& a : others) list += (list.empty() ? "" : ", ") + format_socket_address(a);
  std::fprintf(stderr, "p2p: the direct path to %s is dead (%s); trying the peer's other "
               "addresses: %s\n", format_socket_address(dead).c_str(), why, list.c_str());
  // The connection moves to the first at once (probe_next; the peer validates the new path), and
  // the watch judges it as it did this one: dead too, the next is taken.
  p.direct = false;
  p.watch_timer.reset();
  p.probed.clear();
  p.to_probe.assign(others.begin(), others.end());
  probe_next();
}

void ConnState::leave_dead_path(const char* why, bool shun) {
  if (punch_ && punch_->direct && !punch_->relay_remote && !is_server_ && !ended())
    return try_other_addresses(why);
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
