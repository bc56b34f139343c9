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
#include <string>
#include <unordered_map>
#include <utility>

#include "p2p/address.hpp"
#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

namespace {

// Connections waiting in accept() before new ones are turned away.
constexpr std::size_t kIncomingLimit = 128;
// The application close code of a connection refused for EndpointOptions::max_connections_per_peer.
constexpr std::uint64_t kTooManyConnectionsCode = 2;
// How long a Retry token is good for: the client sends it back at once, one round trip later.
constexpr std::chrono::seconds kRetryTokenLifetime{10};

std::uint64_t ns(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace

// --- handshakes from strangers ----------------------------------------------------------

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

std::string source_of(const asio::ip::udp::endpoint& remote) {
  const auto address = remote.address();
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return source_of({asio::ip::make_address_v4(asio::ip::v4_mapped, v6), remote.port()});
  // A /64 is what one household or one phone is given at the least; longer than any IPv4 key,
  // so that the two families never meet.
  const auto b = v6.to_bytes();
  return std::string(b.begin(), b.begin() + 8) + '6';
}

void EndpointState::on_incoming(const std::shared_ptr<ConnState>& c) {
  c->known_peer = options.is_known_peer && options.is_known_peer(c->remote_id());
  c->last_active = now_ts();
  c->source = source_of(to_endpoint(c->path_.path.remote));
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
  std::size_t held = 0;
  // Strangers' places by source; known peers take none of a source's share.
  std::unordered_map<std::string, std::size_t> by_source;
  for (const auto& other : all_) {
    if (other == c || !holds_place(*other)) continue;
    ++held;
    if (!other->known_peer) ++by_source[other->source];
  }
  const std::size_t cap = options.max_incoming_connections;
  const std::size_t mine = c->known_peer ? 0 : by_source[c->source];
  // A source may be a whole household or an office behind one address, so its share counts
  // only once the places may run out.
  const std::size_t share = std::max<std::size_t>(options.max_incoming_per_source, 1);
  if (!c->known_peer && held * 2 >= cap && mine >= share) return false;
  if (held < cap) return true;
  // Full. Strangers come for free (a key costs nothing to make), so they cannot keep out someone
  // this device knows, and whoever holds most places cannot keep out a source that holds few:
  // the source holding most gives up its idlest connection.
  const std::string* most = nullptr;
  std::size_t most_held = 0;
  for (const auto& [source, n] : by_source)
    if (n > most_held) {
      most = &source;
      most_held = n;
    }
  if (!most || (!c->known_peer && most_held < mine + 2)) return false;
  auto victim = idlest_stranger(now_ts(), *most);
  if (!victim) return false;
  victim->shed = true;
  asio::post(strand, [victim] {
    victim->close_app(kNoRoomCode, "too many connections", CloseInfo::Kind::local);
  });
  return true;
}

std::shared_ptr<ConnState> EndpointState::idlest_stranger(ngtcp2_tstamp now,
                                                          const std::string& source) {
  std::shared_ptr<ConnState> pick;
  auto active_at = [now](const ConnState& c) { return c.stream_activity ? now : c.last_active; };
  for (const auto& c : all_) {
    if (!holds_place(*c) || c->known_peer || c->source != source) continue;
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
  std::vector<std::shared_ptr<ConnState>> idled, stalled;
  for (const auto& c : all_) {
    if (!holds_place(*c) || c->known_peer) continue;
    if (std::exchange(c->stream_activity, false)) c->last_active = now;
    any = true;
    if (idle.count() <= 0) continue;
    // A connection with no stream open; a stream being read or written is use, and one a peer
    // opens and leaves has its own limits in the handlers.
    if (!c->has_streams() && now - c->last_active >= ns(idle)) idled.push_back(c);
    // But an answer the peer does not take is no use: what is queued for it stays held.
    else if (c->answer_stalled(now, ns(idle))) stalled.push_back(c);
  }
  for (auto& c : idled) {
    c->shed = true;
    c->close_app(0, "idle", CloseInfo::Kind::local);
  }
  for (auto& c : stalled) {
    c->shed = true;
    c->close_app(0, "stalled", CloseInfo::Kind::local);
  }
  if (any) arm_sweep();
}

}  // namespace bc::p2p::detail
