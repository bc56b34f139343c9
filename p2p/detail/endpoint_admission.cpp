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
#include <string_view>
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
// Retry tokens remembered as spent at most (about 6 MiB): beyond it the oldest is forgotten,
// which lets its copies begin one handshake more, from the attacker's own source.
constexpr std::size_t kSpentTokens = 1 << 16;
// What a client turned away for room is told; it may dial again.
constexpr std::string_view kBusyReason = "too many handshakes in progress";


}  // namespace

// --- handshakes from strangers ----------------------------------------------------------

namespace {

HandshakeSource handshake_source_of(const sockaddr_storage& from, bool bridged) {
  HandshakeSource h;
  // Every relayed peer arrives from a bridge socket of ours on loopback, one a remote id: each
  // is a key, which costs nothing, so together they are one source, and apart only within it.
  if (bridged) {
    h.bytes[0] = 1;
    if (from.ss_family == AF_INET)
      h.bridge = ntohs(reinterpret_cast<const sockaddr_in&>(from).sin_port);
    else if (from.ss_family == AF_INET6)
      h.bridge = ntohs(reinterpret_cast<const sockaddr_in6&>(from).sin6_port);
    return h;
  }
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    h.bytes[0] = 4;
    std::memcpy(&h.bytes[1], &a.sin_addr, 4);
  } else if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      h.bytes[0] = 4;
      std::memcpy(&h.bytes[1], &a.sin6_addr.s6_addr[12], 4);
    } else {
      // A /56 is what one household is delegated, and all its machines pick from (the relay
      // counts its clients the same way).
      h.bytes[0] = 6;
      std::memcpy(&h.bytes[1], &a.sin6_addr, 7);
    }
  }
  return h;
}

// The oldest of `among` (oldest first) whose `key` holds most among them; between keys holding
// as many, the one that began most handshakes lately (`begun`).
template <class Key, class Begun>
std::shared_ptr<ConnState> oldest_of_most(const std::vector<std::shared_ptr<ConnState>>& among,
                                          Key key, Begun begun) {
  using K = decltype(key(*among.front()));
  std::vector<std::pair<K, std::size_t>> held;
  for (const auto& c : among) {
    auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.first == key(*c); });
    if (it == held.end()) {
      held.emplace_back(key(*c), 1);
    } else {
      ++it->second;
    }
  }
  const std::pair<K, std::size_t>* pick = nullptr;
  std::size_t pick_begun = 0;
  for (const auto& h : held) {
    if (pick && h.second < pick->second) continue;
    const std::size_t b = begun(h.first);
    if (!pick || h.second > pick->second || b > pick_begun) {
      pick = &h;
      pick_begun = b;
    }
  }
  for (const auto& c : among)
    if (pick && key(*c) == pick->first) return c;
  return nullptr;
}

// What a Retry token is made for and checked against: the client's address, or for a client
// through a relay its id. A relayed client's address is its bridge, and a bridge may be taken
// for a newcomer between our Retry and the client's answer (strangers' are bounded, and keys
// cost nothing): the answer then comes from a new bridge of the same id, and the client, which
// takes one Retry only, would fail.
struct TokenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  const ngtcp2_sockaddr* sa() const { return reinterpret_cast<const ngtcp2_sockaddr*>(&addr); }
};

// `bridge`: the bridge the datagram came out of, when it came through a relay.
TokenAddress token_address(const RelayPaths* relays,
                           const std::optional<asio::ip::udp::endpoint>& bridge,
                           const sockaddr_storage& from, socklen_t from_len) {
  TokenAddress t;
  if (bridge && relays) {
    if (auto peer = relays->peer_of(*bridge)) {
      auto& a = reinterpret_cast<sockaddr_in6&>(t.addr);
      a.sin6_family = AF_INET6;
      std::memcpy(&a.sin6_addr, peer->bytes().data(), 16);
      std::memcpy(&a.sin6_scope_id, peer->bytes().data() + 16, sizeof(a.sin6_scope_id));
      t.len = sizeof(a);
      return t;
    }
  }
  std::memcpy(&t.addr, &from, from_len);
  t.len = from_len;
  return t;
}

std::string begun_key(const HandshakeSource& source) {
  return std::string(source.bytes.begin(), source.bytes.end());
}

std::string begun_key(const HandshakeSource& source, std::uint16_t bridge) {
  std::string k = begun_key(source);
  k.push_back(static_cast<char>(bridge >> 8));
  k.push_back(static_cast<char>(bridge & 0xff));
  return k;
}

// How long a handshake begun counts whole against its source; it counts half as much after.
constexpr std::chrono::seconds kBegunHalfLife{2};

}  // namespace

KeyedCidHash::KeyedCidHash() { randombytes_buf(key.data(), key.size()); }

std::size_t KeyedCidHash::operator()(const CidKey& k) const noexcept {
  static_assert(crypto_shorthash_KEYBYTES == 16);
  std::array<unsigned char, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), k.data.data(), k.len, key.data());
  std::size_t h;
  std::memcpy(&h, out.data(), sizeof(h));
  return h;
}

void EndpointState::accept_initial(UdpSocket* s, const std::uint8_t* data, std::size_t len,
                                   const sockaddr_storage& from, socklen_t from_len,
                                   const sockaddr_storage& at, ngtcp2_tstamp ts) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL || incoming_.size() >= kIncomingLimit) return;
  const auto* remote = reinterpret_cast<const sockaddr*>(&from);
  const bool bridged = relay_socket && s == relay_socket;
  std::optional<asio::ip::udp::endpoint> bridge;
  if (bridged) {
    bridge.emplace();
    std::memcpy(bridge->data(), &from, from_len);
    bridge->resize(from_len);
  }
  const TokenAddress token_for = token_address(relays.get(), bridge, from, from_len);
  // A token is one of our Retry tokens, for this address and this id, or the Initial is not
  // taken: we hand out no other kind.
  std::optional<ngtcp2_cid> odcid;
  if (hd.token.len > 0) {
    ngtcp2_cid original;
    if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return;
    if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len,
                                         retry_secret_.data(), retry_secret_.size(), hd.version,
                                         token_for.sa(), token_for.len, &hd.dcid,
                                         ns(options.retry_token_lifetime), ts) != 0) {
      // Expired, made for another address, or not ours. A client takes one Retry only, so a
      // second would go unheard; told this way it fails at once instead of at its time-out,
      // and may dial again. The close is smaller than the Initial, so it amplifies nothing.
      return send_initial_close(s, hd, remote, from_len, at, NGTCP2_INVALID_TOKEN,
                                "the address validation token is not good");
    }
    // A copy: its handshake, while it lasts, gets its packets by their connection id before
    // they come here, so this token began one already and is replayed.
    if (token_spent(original, ts)) return;
    odcid = original;
  }
  // Handshakes in progress have a budget of their own, apart from the open connections: a
  // client Initial costs nothing to send (one can be replayed from anywhere), and who is asking
  // is known only once the handshake ends. With many pending, a client must first show that it
  // receives at its address (a Retry costs us no state), and the pending are counted by that
  // address. At the budget a newcomer always gets a place: the one it pushes out is the oldest
  // of the source holding most, so one source can only take its own places, never anyone
  // else's, and with every source holding one, the oldest of all. An honest handshake ends
  // within round trips; one held open on purpose lasts to its time-out, so it is the old one.
  // But an attacker need not hold one: it may begin a fresh one every moment from each of its
  // addresses (a Retry's round trip is all that costs), and then the oldest of all is the
  // honest one on a slow path. So between sources holding as many, the one that began most
  // handshakes lately gives one up: what counts is what the attacker pays for.
  std::size_t pending = 0;
  for (const auto& c : all_)
    if (c->is_server() && c->phase() == ConnState::Phase::handshaking) ++pending;
  const std::size_t budget = std::max<std::size_t>(options.max_incoming_handshakes, 1);
  if (!odcid && pending >= std::max<std::size_t>(budget / 4, 1))
    return send_retry(s, hd, remote, from_len, token_for.sa(), token_for.len, at, ts);
  const HandshakeSource source = odcid ? handshake_source_of(from, bridged) : HandshakeSource{};
  if (odcid) count_handshake_begun(source, ts);
  if (pending >= budget) turn_away(handshake_to_push_out());
  auto c = std::make_shared<ConnState>(shared_from_this(), s, true);
  if (!c->init_server(hd, remote, from_len, odcid ? &*odcid : nullptr)) return;
  c->handshake_source = source;
  if (odcid) spend_token(*odcid, ts);
  all_.push_back(c);
  if (bridge && relays) relays->mark_in_use(*bridge);
  // The client keeps using its chosen id until it hears ours; route those packets here too.
  register_cid(CidKey(hd.dcid), c);
  c->on_established = [w = std::weak_ptr<ConnState>(c), this](Result<void> r) {
    auto conn = w.lock();
    if (conn && r) on_incoming(conn);
  };
  c->on_packet(s, remote, from_len, at, data, len, ts);
  if (!c->ended()) touch(c.get());
}

void EndpointState::turn_away(const std::shared_ptr<ConnState>& c) {
  if (!c) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error(
      &cc, NGTCP2_CONNECTION_REFUSED, reinterpret_cast<const std::uint8_t*>(kBusyReason.data()),
      kBusyReason.size());
  c->enter_closing_or_drop(
      cc, {CloseInfo::Kind::local, NGTCP2_CONNECTION_REFUSED, std::string(kBusyReason)});
  // Without the closing period others get: a flood would keep thousands of them with their
  // timers, and the client that missed the close still ends at its own time-out.
  c->terminate({CloseInfo::Kind::local, NGTCP2_CONNECTION_REFUSED, std::string(kBusyReason)});
}

std::shared_ptr<ConnState> EndpointState::handshake_to_push_out() const {
  std::vector<std::shared_ptr<ConnState>> pending;  // oldest first, as all_ keeps them
  for (const auto& c : all_)
    if (c->is_server() && c->phase() == ConnState::Phase::handshaking) pending.push_back(c);
  if (pending.empty()) return nullptr;
  auto pick = oldest_of_most(
      pending, [](const ConnState& c) { return c.handshake_source.bytes; },
      [this](const auto& bytes) { return handshakes_begun(std::string(bytes.begin(), bytes.end())); });
  if (!pick || pick->handshake_source.bytes[0] != 1) return pick;
  // Through the relay, the bridge holding most gives up its oldest, the same way.
  std::erase_if(pending, [](const auto& c) { return c->handshake_source.bytes[0] != 1; });
  const HandshakeSource relayed = pick->handshake_source;
  return oldest_of_most(
      pending, [](const ConnState& c) { return c.handshake_source.bridge; },
      [&](std::uint16_t bridge) { return handshakes_begun(begun_key(relayed, bridge)); });
}

void EndpointState::count_handshake_begun(const HandshakeSource& source, ngtcp2_tstamp ts) {
  if (source.bytes[0] == 0) return;
  const ngtcp2_tstamp half_life = ns(kBegunHalfLife);
  if (begun_halved_ == 0) begun_halved_ = ts;
  // Halved once per half-life gone by, and at once when there are as many keys as tokens kept.
  while (ts - begun_halved_ >= half_life || handshakes_begun_.size() >= kSpentTokens) {
    for (auto it = handshakes_begun_.begin(); it != handshakes_begun_.end();)
      it = (it->second /= 2) == 0 ? handshakes_begun_.erase(it) : std::next(it);
    begun_halved_ = ts - begun_halved_ >= half_life ? begun_halved_ + half_life : ts;
    if (handshakes_begun_.empty()) {
      begun_halved_ = ts;
      break;
    }
  }
  ++handshakes_begun_[begun_key(source)];
  if (source.bytes[0] == 1) ++handshakes_begun_[begun_key(source, source.bridge)];
}

std::size_t EndpointState::handshakes_begun(const std::string& key) const {
  auto it = handshakes_begun_.find(key);
  return it == handshakes_begun_.end() ? 0 : it->second;
}

void EndpointState::send_initial_close(UdpSocket* s, const ngtcp2_pkt_hd& hd, const sockaddr* to,
                                       socklen_t to_len, const sockaddr_storage& at,
                                       std::uint64_t code, std::string_view reason) {
  std::array<std::uint8_t, 256> buf;
  const auto n = ngtcp2_crypto_write_connection_close(
      buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, code,
      reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  if (n > 0)
    s->send(to, to_len, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n), &at);
}

bool EndpointState::token_spent(const ngtcp2_cid& odcid, ngtcp2_tstamp ts) {
  while (!spent_order_.empty() && spent_order_.front().first <= ts) {
    spent_tokens_.erase(spent_order_.front().second);
    spent_order_.pop_front();
  }
  return spent_tokens_.contains(CidKey(odcid));
}

void EndpointState::spend_token(const ngtcp2_cid& odcid, ngtcp2_tstamp ts) {
  if (spent_order_.size() >= kSpentTokens) {
    spent_tokens_.erase(spent_order_.front().second);
    spent_order_.pop_front();
  }
  // Kept for the token's whole life: it was made no later than now.
  if (spent_tokens_.insert(CidKey(odcid)).second)
    spent_order_.emplace_back(ts + ns(options.retry_token_lifetime), CidKey(odcid));
}

void EndpointState::send_retry(UdpSocket* s, const ngtcp2_pkt_hd& hd, const sockaddr* to,
                               socklen_t to_len, const ngtcp2_sockaddr* token_for,
                               socklen_t token_for_len, const sockaddr_storage& at,
                               ngtcp2_tstamp ts) {
  // Smaller than the Initial that asked for it, so it amplifies nothing.
  ngtcp2_cid scid = fresh_cid();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const auto tokenlen =
      ngtcp2_crypto_generate_retry_token(token.data(), retry_secret_.data(), retry_secret_.size(),
                                         hd.version, token_for, token_for_len, &scid, &hd.dcid, ts);
  if (tokenlen < 0) return;
  std::array<std::uint8_t, 256> buf;
  const auto n =
      ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                token.data(), static_cast<std::size_t>(tokenlen));
  if (n > 0)
    s->send(to, to_len, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n), &at);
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

std::string place_source_of(const asio::ip::udp::endpoint& remote) {
  const auto address = remote.address();
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return place_source_of({asio::ip::make_address_v4(asio::ip::v4_mapped, v6), remote.port()});
  // A /64 is what one household or one phone is given at the least; longer than any IPv4 key,
  // so that the two families never meet.
  const auto b = v6.to_bytes();
  return std::string(b.begin(), b.begin() + 8) + '6';
}

void EndpointState::on_incoming(const std::shared_ptr<ConnState>& c) {
  c->known_peer = options.is_known_peer && options.is_known_peer(c->remote_id());
  c->last_active = c->last_moved = now_ts();
  const auto remote = to_endpoint(c->path_.path.remote);
  c->relayed = relays && relays->is_bridge(remote);
  // Every relayed peer comes from a bridge of ours on loopback, whose address says nothing of
  // where the peer is: relayed strangers hold places as one source, among themselves by use.
  c->source = c->relayed ? kRelayedPlaces : place_source_of(remote);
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
  // Where a stranger at an address of its own would be turned away, a relayed one takes the
  // place of the relayed stranger that has gone longest without moving a new byte: keys cost
  // nothing, so the relayed places are kept by use, never by who came first.
  if (!c->known_peer && held * 2 >= cap && mine >= share)
    return c->relayed && make_room_among_relayed();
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
  if (!most || (!c->known_peer && most_held < mine + 2))
    return !c->known_peer && c->relayed && make_room_among_relayed();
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

bool EndpointState::make_room_among_relayed() {
  std::shared_ptr<ConnState> pick;
  for (const auto& c : all_) {
    if (!holds_place(*c) || c->known_peer || !c->relayed) continue;
    if (!pick || c->last_moved < pick->last_moved) pick = c;
  }
  if (!pick) return false;
  pick->shed = true;
  asio::post(strand,
             [pick] { pick->close_app(kNoRoomCode, "too many connections", CloseInfo::Kind::local); });
  return true;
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
    c->close_app(0, kStalledReason, CloseInfo::Kind::local);
  }
  if (any) arm_sweep();
}

}  // namespace bc::p2p::detail
