#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "p2p/address.hpp"
#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

namespace {

// recvmmsg calls per wake-up before yielding to timers and other work on the strand. Kept small
// (at most 2 MiB per turn) so that readers get their turn: data for a stream whose reader has
// not come back yet is buffered, and a long turn over many connections buffered tens of MiB.
constexpr int kReadBudget = 4;
// Stateless resets answer stray packets; bound them so we cannot be used as an amplifier.
constexpr unsigned kResetsPerSecond = 64;
// Chunks kept for reuse beyond those in use.
constexpr std::size_t kPoolKeep = 64;


}  // namespace

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

EndpointState::EndpointState(asio::any_io_executor ex, EndpointOptions opts)
    : executor(ex),
      strand(asio::make_strand(ex)),
      options(std::move(opts)),
      id(options.secret_key.public_key()),
      tx(new std::uint8_t[kMaxBatch + kLoopbackPacket]),
      rx(new std::uint8_t[kReceiveBatch * UdpSocket::kReceiveSlot]),
      sweep_timer_(strand) {
  randombytes_buf(reset_secret.data(), reset_secret.size());
  randombytes_buf(retry_secret_.data(), retry_secret_.size());
}

EndpointState::~EndpointState() {
  sodium_memzero(reset_secret.data(), reset_secret.size());
  sodium_memzero(retry_secret_.data(), retry_secret_.size());
}

namespace {

// A wildcard bind that fails because the host has no such family: IPv6 disabled at boot or in a
// container, or a sandbox that refuses the family's sockets.
bool family_missing(const asio::ip::udp::endpoint& at, const asio::error_code& ec) {
  if (!at.address().is_unspecified() || ec.category() != asio::system_category()) return false;
  if (ec.value() == EAFNOSUPPORT) return true;
  return at.address().is_v6() && ec.value() == EADDRNOTAVAIL;
}

}  // namespace

Result<void> EndpointState::open_sockets() {
  if (options.bind_addresses.empty())
    return fail(ErrorCode::invalid_argument, "an endpoint needs at least one bind address");
  std::optional<Error> first_missing;
  for (const auto& addr : options.bind_addresses) {
    asio::error_code ec;
    auto s = UdpSocket::open(strand, addr, &ec);
    if (!s && family_missing(addr, ec)) {
      // One family is enough; only its addresses are advertised and dialled.
      if (!first_missing) first_missing = s.error();
      continue;
    }
    if (!s) return std::unexpected(s.error());
    bound.push_back((*s)->local());
    sockets.push_back(std::move(*s));
  }
  if (sockets.empty()) return std::unexpected(*first_missing);
  return {};
}

void EndpointState::start() {
  for (auto& s : sockets) read_loop(s.get());
  if (relay_socket) read_loop(relay_socket);
  start_reflexive_probes();
  sweep_bridges_soon();
}

UdpSocket* EndpointState::direct_socket(bool v6) const {
  UdpSocket* pick = nullptr;
  for (auto& s : sockets)
    if (s->is_v6() == v6) pick = s.get();
  return pick;
}

UdpSocket* EndpointState::spare_socket(bool v6) {
  auto& spare = v6 ? spare_v6 : spare_v4;
  if (spare || closed) return spare.get();
  UdpSocket* main = direct_socket(v6);
  if (!main) return nullptr;
  // The main socket's address with another port: a socket bound to one address stays on it.
  auto sock = UdpSocket::open(strand, {main->local().address(), 0});
  if (!sock) return nullptr;
  spare = std::move(*sock);
  read_loop(spare.get());
  return spare.get();
}

Chunk EndpointState::take_chunk() {
  if (!pool_.empty()) {
    Chunk c = std::move(pool_.back());
    pool_.pop_back();
    return c;
  }
  return Chunk(new std::uint8_t[kChunkSize]);
}

void EndpointState::give_chunk(Chunk c) {
  if (pool_.size() < kPoolKeep) pool_.push_back(std::move(c));
}

void EndpointState::send_room_freed() {
  if (send_waiters.empty() || waking_senders) return;
  waking_senders = true;
  // Not from inside the acknowledging connection's callbacks: the writers may be any
  // connection's.
  asio::post(strand, [self = shared_from_this()] {
    self->waking_senders = false;
    auto waiting = std::move(self->send_waiters);
    self->send_waiters.clear();
    for (auto& w : waiting) {
      auto s = w.lock();
      if (s) s->awaits_send_room = false;
      if (!s || s->closed || s->send_error || !s->write_op || s->conn->ended()) continue;
      s->conn->pump_write(s);
    }
  });
}

void EndpointState::register_cid(const CidKey& k, const std::shared_ptr<ConnState>& c) {
  by_cid_[k] = c;
  c->cids_.push_back(k);
}

void EndpointState::unregister_cid(const CidKey& k) { by_cid_.erase(k); }

std::shared_ptr<ConnState> EndpointState::find(const CidKey& k) {
  auto it = by_cid_.find(k);
  return it == by_cid_.end() ? nullptr : it->second;
}

ngtcp2_cid EndpointState::fresh_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  do randombytes_buf(cid.data, kCidLen);
  while (by_cid_.contains(CidKey(cid)));
  return cid;
}

void EndpointState::remove_connection(ConnState* c) {
  for (const auto& k : c->cids_) {
    auto it = by_cid_.find(k);
    if (it != by_cid_.end() && it->second.get() == c) by_cid_.erase(it);
  }
  c->cids_.clear();
  std::erase_if(touched_, [c](ConnState* t) { return t == c; });
  std::erase_if(all_, [c](const std::shared_ptr<ConnState>& p) { return p.get() == c; });
  if (++removed_since_trim_ >= kTrimAfter) trim_memory_soon();
}

void EndpointState::trim_memory_soon() {
  if (closed) return;
  if (!trim_timer_) trim_timer_ = std::make_unique<asio::steady_timer>(strand);
  else if (trim_timer_->expiry() > asio::steady_timer::clock_type::now()) return;  // armed
  // A second on: the connections' last references (a handler's, a stream handle's) are gone by
  // then, and a burst of closes is trimmed once.
  trim_timer_->expires_after(std::chrono::seconds(1));
  trim_timer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec || self->closed) return;
    self->removed_since_trim_ = 0;
    ::malloc_trim(0);
  });
}

void EndpointState::sweep_bridges_soon() {
  if (closed || !relays) return;
  if (!bridge_timer_) bridge_timer_ = std::make_unique<asio::steady_timer>(strand);
  // A few looks per quiet time, so a bridge goes back within about a quarter of it after.
  bridge_timer_->expires_after(std::clamp<std::chrono::milliseconds>(
      options.relay_bridge_idle / 4, std::chrono::milliseconds(50), std::chrono::seconds(5)));
  bridge_timer_->async_wait([w = weak_from_this()](const asio::error_code& ec) {
    auto self = w.lock();
    if (ec || !self || self->closed) return;
    self->sweep_bridges();
    self->sweep_bridges_soon();
  });
}

void EndpointState::sweep_bridges() {
  BridgeUse use;
  for (const auto& c : all_) {
    if (c->phase() == ConnState::Phase::gone) continue;
    // The path it is on, and the relay path one that went direct goes back to.
    if (c->conn_) use.addresses.push_back(to_endpoint(ngtcp2_conn_get_path(c->conn_)->remote));
    if (c->punch_ && c->punch_->relay_remote) use.addresses.push_back(*c->punch_->relay_remote);
    use.peers.insert(c->remote_id());
  }
  relays->sweep_bridges(use, options.relay_bridge_idle);
}

ngtcp2_settings EndpointState::settings(std::size_t max_packet) const {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.max_tx_udp_payload_size = max_packet;
  if (max_packet > kMaxPacket) {
    // A loopback path starts at its full size: fewer packets to build, encrypt and
    // acknowledge, and no path-MTU discovery (whose probes stop at Ethernet's size). flush()
    // caps each packet by the current path, so a connection whose path moves off loopback
    // falls back to kMaxPacket.
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  }
  // Every other path starts at QUIC's 1200 bytes, which every path carries, and path-MTU
  // discovery probes up to kMaxPacket, on the first path and again on each path the connection
  // moves to: a tunnel, PPPoE or DS-Lite link is narrower than Ethernet, and a first packet
  // wider than the path would carry nothing at all.
  //
  // And it is paced by BBR rather than ngtcp2's default CUBIC. ngtcp2 0.12 takes a packet for
  // lost once a later one is acknowledged and it is 9/8 of the round trip old, with no setting
  // for either and no undo when it arrives after all: on a path with jitter (Wi-Fi, a mobile
  // link) packets held back a few milliseconds count as lost, and CUBIC shrinks its window for
  // each, as it does for every random loss. BBR sizes its window from the rate and round trip it
  // measures and barely heeds losses; measured between namespaces against a TCP copy of the
  // same link (bench/netns/links): with 10±5 ms of jitter and 1 % duplication CUBIC took
  // 1.5-1.8x TCP's time and BBR 0.75-0.8x; with 1 % loss at 20 ms CUBIC 20x, BBR 1.3x; at 150 ms
  // with no loss CUBIC 0.7x, BBR 1.0x. A loopback path loses and reorders nothing; it keeps
  // CUBIC, with which its throughput was measured.
  if (max_packet <= kMaxPacket) s.cc_algo = NGTCP2_CC_ALGO_BBR;
  s.handshake_timeout = ns(options.handshake_timeout);
  return s;
}

void EndpointState::note_send_error(int err, const asio::ip::udp::endpoint& to) {
  ++send_errors;
  // Said once per kind of error, so a path that keeps failing does not flood the log; the
  // count says how often.
  if (std::find(logged_send_errors_.begin(), logged_send_errors_.end(), err) != logged_send_errors_.end())
    return;
  logged_send_errors_.push_back(err);
  std::fprintf(stderr, "p2p: a send to %s failed: %s (its packets are lost; QUIC resends them)\n",
               format_socket_address(to).c_str(), std::strerror(err));
}

ngtcp2_transport_params EndpointState::params() const {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  // Windows of several MiB keep a gigabit-class path busy; the credit is handed back as the
  // application reads, so a reading peer never stalls and a slow one bounds our buffering. A
  // stream the peer opens starts small and gets the full window once accepted (hand_over).
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kOpeningWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = 24 << 20;
  p.initial_max_streams_bidi = 128;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = ns(options.idle_timeout);
  p.active_connection_id_limit = 8;
  // Datagrams carry the hole-punching messages; nothing else uses them.
  p.max_datagram_frame_size = 1200;
  return p;
}

void EndpointState::touch(ConnState* c) {
  if (c->touched) return;
  c->touched = true;
  touched_.push_back(c);
}

void EndpointState::read_loop(UdpSocket* s) {
  if (closed) return;
  s->socket().async_wait(asio::socket_base::wait_read,
                         [self = shared_from_this(), s](const asio::error_code& ec) {
                           if (ec || self->closed) return;
                           self->on_readable(s);
                         });
}

void EndpointState::on_readable(UdpSocket* s) {
  bool more = true;
  bool reader_served = false;
  for (int i = 0; i < kReadBudget && !reader_served; ++i) {
    const std::uint64_t served_before = readers_served;
    int n = s->receive_many(rx.get(), received.data(), kReceiveBatch);
    if (n < 0) {
      more = false;
      break;
    }
    ngtcp2_tstamp ts = now_ts();
    for (int k = 0; k < n; ++k) {
      const auto& r = received[static_cast<std::size_t>(k)];
      for (std::size_t off = 0; off < r.len; off += r.segment)
        handle_datagram(s, r.data + off, std::min(r.segment, r.len - off), r.from, r.from_len,
                        r.at, ts);
      if (closed) return;
    }
    // Flush after each system call's worth: acknowledgements for its packets leave together,
    // and soon enough that the sender's congestion window never waits on a long receive loop.
    flush_touched();
    reader_served = readers_served != served_before;
    // A short batch means the socket was empty when the call returned: wait for it to become
    // readable again rather than spend a system call learning that it is still empty.
    if (static_cast<unsigned>(n) < kReceiveBatch) {
      more = false;
      break;
    }
  }
  auto again = [self = shared_from_this(), s] {
    if (!self->closed) self->on_readable(s);
  };
  if (!more) {
    read_loop(s);
  } else if (reader_served) {
    // A reader was just handed data and will ask for more soon: its completion and its next
    // read each take a turn of the executor. Coming back through the executor first lets that
    // read arrive on the strand before the next datagrams do, so they go straight into its
    // buffer instead of being buffered here and copied a second time. (If the reader runs
    // elsewhere and is slower, its data is buffered as before.)
    asio::post(strand.get_inner_executor(),
               [self = shared_from_this(), again = std::move(again)]() mutable {
                 asio::post(self->strand, std::move(again));
               });
  } else {
    asio::post(strand, std::move(again));
  }
}

void EndpointState::flush_touched() {
  auto touched = std::move(touched_);
  touched_.clear();
  for (ConnState* c : touched) {
    c->touched = false;
    auto keep = c->shared_from_this();
    c->flush();
  }
}

void EndpointState::handle_datagram(UdpSocket* s, const std::uint8_t* data, std::size_t len,
                                    const sockaddr_storage& from, socklen_t from_len,
                                    const sockaddr_storage& at, ngtcp2_tstamp ts) {
  // Nor are the relay's answers to our address probes; only one its key signed is taken.
  if (is_reflexive_answer(data, len)) {
    if (reflexive)
      if (auto answer = read_bound_answer(data, len, reflexive->relay_key))
        on_reflexive_answer(s, from, from_len, *answer);
    return;
  }
  // Punches (and moved packets) are not QUIC (their first byte is zero) and are never answered
  // with a reset.
  auto token = read_punch_packet(data, len);
  const auto moved = token ? std::nullopt : read_moved_packet(data, len);
  if (token || moved) {
    auto it = punch_tokens.find(token ? *token : *moved);
    if (it == punch_tokens.end()) return;
    if (auto c = it->second.lock()) {
      asio::ip::udp::endpoint sender;
      std::memcpy(sender.data(), &from, from_len);
      sender.resize(from_len);
      c->on_punch(s, sender, moved.has_value());
      if (!c->ended()) touch(c.get());
    }
    return;
  }
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  const auto* to = reinterpret_cast<const sockaddr*>(&from);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(s, vc, to, from_len, at);
    return;
  }
  if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
  if (auto c = find(CidKey(vc.dcid, vc.dcidlen))) {
    c->on_packet(s, to, from_len, at, data, len, ts);
    if (!c->ended()) touch(c.get());
    return;
  }
  if (data[0] & 0x80) {
    accept_initial(s, data, len, from, from_len, at, ts);
  } else {
    send_stateless_reset(s, vc, len, to, from_len, at, ts);
  }
}

void EndpointState::send_version_negotiation(UdpSocket* s, const ngtcp2_version_cid& vc,
                                             const sockaddr* to, socklen_t to_len,
                                             const sockaddr_storage& at) {
  std::array<std::uint8_t, 256> buf;
  std::uint8_t unused;
  randombytes_buf(&unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid,
                                                vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0)
    s->send(to, to_len, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n), &at);
}

void EndpointState::send_stateless_reset(UdpSocket* s, const ngtcp2_version_cid& vc,
                                         std::size_t len, const sockaddr* to, socklen_t to_len,
                                         const sockaddr_storage& at, ngtcp2_tstamp ts) {
  // A reset must be shorter than what triggered it, so two endpoints cannot loop.
  constexpr std::size_t kMin = NGTCP2_STATELESS_RESET_TOKENLEN + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 1;
  if (len <= kMin || vc.dcidlen != kCidLen) return;
  if (ts - reset_window_ > 1'000'000'000ull) {
    reset_window_ = ts;
    resets_in_window_ = 0;
  }
  if (++resets_in_window_ > kResetsPerSecond) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(),
                                                   reset_secret.size(), &cid) != 0)
    return;
  std::array<std::uint8_t, 64> rand;
  std::size_t randlen = std::min<std::size_t>(len - 1, 60) - NGTCP2_STATELESS_RESET_TOKENLEN;
  randombytes_buf(rand.data(), randlen);
  std::array<std::uint8_t, 80> buf;
  auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token.data(), rand.data(), randlen);
  if (n > 0)
    s->send(to, to_len, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n), &at);
}

void EndpointState::wait_writable(UdpSocket* s, const std::shared_ptr<ConnState>& c) {
  write_waiters_.push_back(c);
  if (waiting_writable_) return;
  waiting_writable_ = true;
  s->socket().async_wait(asio::socket_base::wait_write,
                         [self = shared_from_this()](const asio::error_code&) {
                           self->waiting_writable_ = false;
                           auto waiters = std::move(self->write_waiters_);
                           self->write_waiters_.clear();
                           for (auto& w : waiters)
                             if (auto waiter = w.lock()) waiter->flush();
                         });
}


void EndpointState::close_all() {
  closed = true;
  auto conns = all_;
  for (auto& c : conns) c->close_app(0, "endpoint closed", CloseInfo::Kind::endpoint_closed);
  for (auto& c : conns) c->terminate(CloseInfo{CloseInfo::Kind::endpoint_closed, 0, "endpoint closed"});
  for (auto& op : accept_ops_) op->complete(fail(ErrorCode::endpoint_closed, "the endpoint is closed"));
  accept_ops_.clear();
  incoming_.clear();
  for (auto& s : sockets) {
    asio::error_code ec;
    s->socket().close(ec);
  }
  for (auto* s : {relay_socket, spare_v4.get(), spare_v6.get()}) {
    if (!s) continue;
    asio::error_code ec;
    s->socket().close(ec);
  }
  punch_tokens.clear();
  sweep_timer_.cancel();
  if (trim_timer_) trim_timer_->cancel();
  if (bridge_timer_) bridge_timer_->cancel();
  if (reflexive) reflexive->timer.cancel();
  if (network_watch) network_watch->stop();
  // Joins the relay threads, which never wait on the strand, so this cannot deadlock.
  if (relays) relays->stop();
}

}  // namespace bc::p2p::detail
