#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <ifaddrs.h>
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
// Connections waiting in accept() before new ones are turned away.
constexpr std::size_t kIncomingLimit = 128;
// The application close code of a connection refused for EndpointOptions::max_connections_per_peer.
constexpr std::uint64_t kTooManyConnectionsCode = 2;
// The application close code of a stranger's connection closed for the cap on incoming
// connections (EndpointOptions::max_incoming_connections): refused, or closed to make room for
// a known peer.
constexpr std::uint64_t kNoRoomCode = 3;
// How long a Retry token is good for: the client sends it back at once, one round trip later.
constexpr std::chrono::seconds kRetryTokenLifetime{10};

std::uint64_t ns(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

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
}

UdpSocket* EndpointState::direct_socket(bool v6) const {
  UdpSocket* pick = nullptr;
  for (auto& s : sockets)
    if (s->is_v6() == v6) pick = s.get();
  return pick;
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
        handle_datagram(s, r.data + off, std::min(r.segment, r.len - off), r.from, r.from_len, ts);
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
                                    ngtcp2_tstamp ts) {
  // Nor are the relay's answers to our address probes; only one its key signed is taken.
  if (is_reflexive_answer(data, len)) {
    if (reflexive)
      if (auto answer = read_signed_answer(data, len, reflexive->relay_key))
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
    send_version_negotiation(s, vc, to, from_len);
    return;
  }
  if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
  if (auto c = find(CidKey(vc.dcid, vc.dcidlen))) {
    c->on_packet(s, to, from_len, data, len, ts);
    if (!c->ended()) touch(c.get());
    return;
  }
  if (data[0] & 0x80) {
    accept_initial(s, data, len, from, from_len, ts);
  } else {
    send_stateless_reset(s, vc, len, to, from_len, ts);
  }
}

void EndpointState::accept_initial(UdpSocket* s, const std::uint8_t* data, std::size_t len,
                                   const sockaddr_storage& from, socklen_t from_len,
                                   ngtcp2_tstamp ts) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL || incoming_.size() >= kIncomingLimit) return;
  const auto* remote = reinterpret_cast<const sockaddr*>(&from);
  // A token is one of our Retry tokens, for this address and this id, or the Initial is dropped:
  // we hand out no other kind.
  std::optional<ngtcp2_cid> odcid;
  if (hd.token.len > 0) {
    ngtcp2_cid original;
    if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY ||
        ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len,
                                         retry_secret_.data(), retry_secret_.size(), hd.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(remote), from_len,
                                         &hd.dcid, ns(kRetryTokenLifetime), ts) != 0)
      return;
    odcid = original;
  }
  // Handshakes in progress have a budget of their own, apart from the open connections: a
  // client Initial costs nothing to send (one can be replayed from anywhere), and who is asking
  // is known only once the handshake ends. With many pending, a client must first show that it
  // receives at its address (a Retry costs us no state); at the budget, the oldest pending
  // handshake goes, since an honest one ends within round trips.
  std::shared_ptr<ConnState> oldest;
  std::size_t pending = 0;
  for (const auto& c : all_) {
    if (!c->is_server() || c->phase() != ConnState::Phase::handshaking) continue;
    if (!oldest) oldest = c;
    ++pending;
  }
  const std::size_t budget = std::max<std::size_t>(options.max_incoming_handshakes, 1);
  if (!odcid && pending >= std::max<std::size_t>(budget / 4, 1))
    return send_retry(s, hd, remote, from_len, ts);
  if (pending >= budget && oldest)
    oldest->terminate({CloseInfo::Kind::local, 0, "too many handshakes"});
  auto c = std::make_shared<ConnState>(shared_from_this(), s, true);
  if (!c->init_server(hd, remote, from_len, odcid ? &*odcid : nullptr)) return;
  all_.push_back(c);
  // The client keeps using its chosen id until it hears ours; route those packets here too.
  register_cid(CidKey(hd.dcid), c);
  c->on_established = [w = std::weak_ptr<ConnState>(c), this](Result<void> r) {
    auto conn = w.lock();
    if (conn && r) on_incoming(conn);
  };
  c->on_packet(s, remote, from_len, data, len, ts);
  if (!c->ended()) touch(c.get());
}

void EndpointState::send_retry(UdpSocket* s, const ngtcp2_pkt_hd& hd, const sockaddr* to,
                               socklen_t to_len, ngtcp2_tstamp ts) {
  // Smaller than the Initial that asked for it, so it amplifies nothing.
  ngtcp2_cid scid = fresh_cid();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret_.data(), retry_secret_.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(to), to_len, &scid, &hd.dcid, ts);
  if (tokenlen < 0) return;
  std::array<std::uint8_t, 256> buf;
  const auto n =
      ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                token.data(), static_cast<std::size_t>(tokenlen));
  if (n > 0)
    s->send(to, to_len, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void EndpointState::send_version_negotiation(UdpSocket* s, const ngtcp2_version_cid& vc,
                                             const sockaddr* to, socklen_t to_len) {
  std::array<std::uint8_t, 256> buf;
  std::uint8_t unused;
  randombytes_buf(&unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid,
                                                vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) s->send(to, to_len, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void EndpointState::send_stateless_reset(UdpSocket* s, const ngtcp2_version_cid& vc,
                                         std::size_t len, const sockaddr* to, socklen_t to_len,
                                         ngtcp2_tstamp ts) {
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
  if (n > 0) s->send(to, to_len, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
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

// --- dialling ---------------------------------------------------------------------------

namespace {

// Link-local addresses need the right interface besides.
bool dialled_last(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    return v4.is_loopback() || (v4.to_uint() & 0xFFFF0000u) == 0xA9FE0000u;
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return dialled_last(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return v6.is_loopback() || v6.is_link_local();
}

}  // namespace

std::vector<asio::ip::address> own_addresses() {
  std::vector<asio::ip::address> own;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return own;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      own.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      own.push_back(asio::ip::address_v6(b));
    }
  }
  freeifaddrs(list);
  return own;
}

namespace {

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Alternates the families, starting with the first address's, each family in its written
// order (RFC 8305, section 4): a family that does not reach costs one stagger, not all of its
// addresses' staggers.
void interleave(std::vector<asio::ip::udp::endpoint>::iterator first,
                std::vector<asio::ip::udp::endpoint>::iterator last) {
  if (first == last) return;
  std::vector<asio::ip::udp::endpoint> a, b;
  const bool lead_v6 = unmapped(first->address()).is_v6();
  for (auto it = first; it != last; ++it)
    (unmapped(it->address()).is_v6() == lead_v6 ? a : b).push_back(*it);
  auto out = first;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) *out++ = a[i];
    if (i < b.size()) *out++ = b[i];
  }
}

}  // namespace

std::vector<asio::ip::udp::endpoint> dial_order(std::vector<asio::ip::udp::endpoint> addresses,
                                                const std::vector<asio::ip::address>& own) {
  // An address this machine holds (a Docker or libvirt bridge, say, which the peer's machine
  // has too) reaches this machine, not the peer, unless the peer is on it: like loopback, it
  // is dialled only after the peer's other addresses.
  auto later = [&own](const asio::ip::udp::endpoint& e) {
    const auto a = unmapped(e.address());
    return dialled_last(a) || std::find(own.begin(), own.end(), a) != own.end();
  };
  auto tail = std::stable_partition(addresses.begin(), addresses.end(),
                                    [&](const asio::ip::udp::endpoint& e) { return !later(e); });
  interleave(addresses.begin(), tail);
  interleave(tail, addresses.end());
  return addresses;
}

namespace {

// What a failed address tells about the peer, for the one error a dial reports when every
// address failed: a refusal from the peer tells most, silence less, and another key at the
// address least (it belongs to someone else, often this very machine), so that a silent peer is
// still reported as silent and its caller may try again.
int weight(const Error& e) {
  switch (e.code) {
    case ErrorCode::peer_id_mismatch: return 0;
    case ErrorCode::no_answer: return 1;
    default: return 2;
  }
}

}  // namespace

// One path of a dial: its addresses are dialled staggered, the next one attempt_delay after the
// last or at once when one fails (as RFC 8305 has it for TCP), and the first handshake to be
// confirmed wins; the others are abandoned on the spot.
struct ConnectAttempt {
  explicit ConnectAttempt(const Strand& strand) : stagger(strand) { ++g_live_dials; }
  ~ConnectAttempt() { --g_live_dials; }

  // Called once, unless the attempt is cancelled first.
  std::function<void(Result<std::shared_ptr<ConnState>>)> finish;
  bool finished = false;
  EndpointId id;
  std::vector<asio::ip::udp::endpoint> addresses;  // in the order they are dialled
  std::string alpn;
  bool offer_alpn = true;
  UdpSocket* only = nullptr;  // the socket to dial from, when it matters (relay bridges)
  std::size_t next = 0;
  std::vector<std::shared_ptr<ConnState>> running;  // handshakes under way
  std::optional<Error> error;                       // the weightiest failure so far
  asio::steady_timer stagger;
  std::uint64_t stagger_armed = 0;  // the pending wait's number; 0 when none counts
  std::uint64_t stagger_count = 0;

  void note(Error e) {
    if (!error || weight(e) > weight(*error)) error = std::move(e);
  }
  void stop_all() {
    stagger_armed = 0;
    stagger.cancel();
    auto rs = std::move(running);
    running.clear();
    if (rs.empty()) return;
    // In a turn of its own: this runs inside the winner's packet handling, where the end of a
    // rival (and the endpoint forgetting it) must not reach.
    asio::post(stagger.get_executor(), [rs = std::move(rs)] {
      for (auto& c : rs) c->abandon();
    });
  }
  void cancel() {
    finished = true;
    finish = nullptr;
    next = addresses.size();
    stop_all();
  }
  void done(Result<std::shared_ptr<ConnState>> r) {
    if (finished) return;
    finished = true;
    next = addresses.size();
    stop_all();
    auto f = std::move(finish);
    finish = nullptr;
    if (f) f(std::move(r));
  }
};

namespace {

// The paths of one dial racing each other: the first to complete a handshake wins and the
// others are abandoned; the dial fails only when every path has failed.
struct ConnectRace {
  OpPtr<std::shared_ptr<ConnState>> op;
  std::vector<std::shared_ptr<ConnectAttempt>> paths;
  std::size_t pending = 0;
  std::optional<Error> error;

  void cancel_all() {
    auto ps = std::move(paths);
    paths.clear();
    for (auto& p : ps) p->cancel();
  }
};

}  // namespace

std::shared_ptr<ConnectAttempt> EndpointState::make_attempt(
    std::vector<asio::ip::udp::endpoint> addresses, const PeerAddress& peer,
    const std::string& alpn, bool offer_alpn, UdpSocket* only) {
  auto a = std::make_shared<ConnectAttempt>(strand);
  a->id = peer.id;
  a->addresses = std::move(addresses);
  a->alpn = alpn;
  a->offer_alpn = offer_alpn;
  a->only = only;
  return a;
}

void EndpointState::start_connect(OpPtr<std::shared_ptr<ConnState>> op, PeerAddress peer,
                                  std::string alpn, bool offer_alpn) {
  if (closed) return op->complete(fail(ErrorCode::endpoint_closed, "the endpoint is closed"));
  if (alpn.empty() || alpn.size() > 255)
    return op->complete(fail(ErrorCode::invalid_argument, "an ALPN name has 1 to 255 bytes"));
  auto race = std::make_shared<ConnectRace>();
  race->op = op;
  if (!peer.direct_addresses.empty())
    race->paths.push_back(make_attempt(dial_order(peer.direct_addresses, own_addresses()), peer, alpn, offer_alpn, nullptr));
  if (peer.relay_url && relays && ensure_relay_socket()) {
    auto bridge = relays->bridge_for(*peer.relay_url, peer.id);
    if (bridge)
      race->paths.push_back(make_attempt({*bridge}, peer, alpn, offer_alpn, relay_socket));
    else
      race->error = bridge.error();
  }
  if (race->paths.empty()) {
    if (race->error) return op->complete(std::unexpected(*race->error));
    return op->complete(fail(ErrorCode::unreachable,
                             "no direct address to reach " + peer.id.to_hex() + " over UDP"));
  }
  race->pending = race->paths.size();
  for (auto& a : race->paths) {
    a->finish = [race, raw = a.get()](Result<std::shared_ptr<ConnState>> r) {
      if (r) {
        if (race->op->done()) {
          (*r)->close_app(0, "superseded", CloseInfo::Kind::local);
          return;
        }
        auto others = std::move(race->paths);
        race->paths.clear();
        for (auto& o : others)
          if (o.get() != raw) o->cancel();
        return race->op->complete(std::move(*r));
      }
      // The weightiest failure across the paths, as within one: a relay's refusal of the
      // protocol must not be hidden by a stale direct address that timed out after it.
      if (!race->error || weight(r.error()) > weight(*race->error)) race->error = r.error();
      if (--race->pending == 0) {
        race->paths.clear();
        race->op->complete(std::unexpected(*race->error));
      }
    };
  }
  op->on_cancel = [race] { race->cancel_all(); };
  auto paths = race->paths;
  for (auto& a : paths) attempt(a);
}

void EndpointState::arm_stagger(const std::shared_ptr<ConnectAttempt>& a) {
  const std::uint64_t n = ++a->stagger_count;
  a->stagger_armed = n;
  a->stagger.expires_after(options.attempt_delay);
  a->stagger.async_wait([self = shared_from_this(), a, n](const asio::error_code& ec) {
    if (ec || a->stagger_armed != n) return;
    a->stagger_armed = 0;
    self->attempt(a);
  });
}

void EndpointState::attempt(std::shared_ptr<ConnectAttempt> a) {
  if (a->finished) return;
  // A stagger or a failure may bring us here after close(): nothing more is dialled then.
  if (closed) return a->done(fail(ErrorCode::endpoint_closed, "the endpoint is closed"));
  while (a->next < a->addresses.size()) {
    auto remote = a->addresses[a->next++];
    UdpSocket* sock = a->only;
    if (!sock)
      for (auto& s : sockets)
        if (s->is_v6() == remote.address().is_v6()) sock = s.get();
    if (!sock) continue;  // no socket of that family: nothing to dial it from
    auto c = std::make_shared<ConnState>(shared_from_this(), sock, false);
    auto init = c->init_client(remote, a->id, a->alpn, a->offer_alpn);
    if (!init) {
      a->note(init.error());
      continue;
    }
    all_.push_back(c);
    a->running.push_back(c);
    c->on_established = [this, a, raw = c.get(), w = std::weak_ptr<ConnState>(c)](Result<void> r) {
      auto conn = w.lock();
      std::erase_if(a->running, [raw](const std::shared_ptr<ConnState>& p) { return p.get() == raw; });
      if (a->finished) {
        if (r && conn) conn->close_app(0, "superseded", CloseInfo::Kind::local);
        return;
      }
      if (r && conn) return a->done(conn);
      a->note(r ? Error(ErrorCode::handshake_failed, "the connection ended") : r.error());
      if (a->next < a->addresses.size()) {
        // The next address at once, from a fresh strand turn: we are inside the failed
        // connection.
        a->stagger_armed = 0;
        a->stagger.cancel();
        asio::post(strand, [self = shared_from_this(), a] { self->attempt(a); });
      } else if (a->running.empty()) {
        a->done(std::unexpected(*a->error));
      }
    };
    c->flush();
    if (!a->finished && a->next < a->addresses.size()) arm_stagger(a);
    return;
  }
  if (!a->running.empty()) return;
  if (a->error) return a->done(std::unexpected(*a->error));
  a->done(fail(ErrorCode::unreachable,
               "no direct address to reach " + a->id.to_hex() + " over UDP"));
}

// --- accepting --------------------------------------------------------------------------

void EndpointState::start_accept(OpPtr<std::shared_ptr<ConnState>> op) {
  if (closed) return op->complete(fail(ErrorCode::endpoint_closed, "the endpoint is closed"));
  while (!incoming_.empty()) {
    auto c = std::move(incoming_.front());
    incoming_.pop_front();
    if (!c->ended()) return op->complete(c);
  }
  accept_ops_.push_back(op);
}

namespace {

// An incoming connection that holds one of the max_incoming_connections places (one being
// closed to make room, or for idling, no longer does).
bool holds_place(const ConnState& c) {
  return c.is_server() && c.phase() == ConnState::Phase::open && !c.shed;
}

}  // namespace

void EndpointState::on_incoming(const std::shared_ptr<ConnState>& c) {
  c->known_peer = options.is_known_peer && options.is_known_peer(c->remote_id());
  c->last_active = now_ts();
  const auto same_peer = std::count_if(all_.begin(), all_.end(), [&](const auto& other) {
    return holds_place(*other) && other->remote_id() == c->remote_id();
  });
  if (static_cast<std::size_t>(same_peer) > options.max_connections_per_peer) {
    c->shed = true;
    // Called from inside the handshake's callback: the close is sent from the strand.
    asio::post(strand, [c] {
      c->close_app(kTooManyConnectionsCode, "too many connections from this peer",
                   CloseInfo::Kind::local);
    });
    return;
  }
  if (!admit(c)) {
    c->shed = true;
    asio::post(strand,
               [c] { c->close_app(kNoRoomCode, "too many connections", CloseInfo::Kind::local); });
    return;
  }
  if (!c->known_peer) arm_sweep();
  while (!accept_ops_.empty()) {
    auto op = std::move(accept_ops_.front());
    accept_ops_.pop_front();
    if (op->done()) continue;
    return op->complete(c);
  }
  incoming_.push_back(c);
}

// --- admission --------------------------------------------------------------------------

bool EndpointState::admit(const std::shared_ptr<ConnState>& c) {
  const auto others = std::count_if(all_.begin(), all_.end(), [&](const auto& other) {
    return other != c && holds_place(*other);
  });
  if (static_cast<std::size_t>(others) < options.max_incoming_connections) return true;
  // Strangers come for free (a key costs nothing to make), so at the cap they cannot keep out
  // someone this device knows: the stranger connection idle longest makes room.
  if (!c->known_peer) return false;
  auto victim = idlest_stranger(now_ts());
  if (!victim) return false;
  victim->shed = true;
  asio::post(strand, [victim] {
    victim->close_app(kNoRoomCode, "too many connections", CloseInfo::Kind::local);
  });
  return true;
}

std::shared_ptr<ConnState> EndpointState::idlest_stranger(ngtcp2_tstamp now) {
  std::shared_ptr<ConnState> pick;
  auto active_at = [now](const ConnState& c) { return c.stream_activity ? now : c.last_active; };
  for (const auto& c : all_) {
    if (!holds_place(*c) || c->known_peer) continue;
    if (!pick || (pick->has_streams() && !c->has_streams()) ||
        (pick->has_streams() == c->has_streams() && active_at(*c) < active_at(*pick)))
      pick = c;
  }
  return pick;
}

void EndpointState::arm_sweep() {
  if (sweeping_ || closed) return;
  sweeping_ = true;
  // A few looks per idle time: a stranger's idle connection goes within about a quarter of it
  // after its time is up.
  const auto idle = options.stranger_idle_timeout;
  const auto every = idle.count() > 0 ? std::max<std::chrono::milliseconds>(
                                            idle / 4, std::chrono::milliseconds(50))
                                      : std::chrono::milliseconds(1000);
  sweep_timer_.expires_after(every);
  sweep_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    self->sweeping_ = false;
    if (ec || self->closed) return;
    self->sweep_strangers();
  });
}

void EndpointState::sweep_strangers() {
  const ngtcp2_tstamp now = now_ts();
  const auto idle = options.stranger_idle_timeout;
  bool any = false;
  std::vector<std::shared_ptr<ConnState>> idled;
  for (const auto& c : all_) {
    if (!holds_place(*c) || c->known_peer) continue;
    if (std::exchange(c->stream_activity, false)) c->last_active = now;
    any = true;
    // Only a connection with no stream open: a stream being read or written is use, and one a
    // peer opens and leaves has its own limits in the handlers.
    if (idle.count() > 0 && !c->has_streams() && now - c->last_active >= ns(idle))
      idled.push_back(c);
  }
  for (auto& c : idled) {
    c->shed = true;
    c->close_app(0, "idle", CloseInfo::Kind::local);
  }
  if (any) arm_sweep();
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
  if (relay_socket) {
    asio::error_code ec;
    relay_socket->socket().close(ec);
  }
  punch_tokens.clear();
  sweep_timer_.cancel();
  if (reflexive) reflexive->timer.cancel();
  if (network_watch) network_watch->stop();
  // Joins the relay threads, which never wait on the strand, so this cannot deadlock.
  if (relays) relays->stop();
}

}  // namespace bc::p2p::detail
