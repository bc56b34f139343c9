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

// Routed beyond the network it lies in: not loopback, link-local, private, shared
// (carrier-grade NAT) or unique-local.
bool routed_beyond_its_network(const asio::ip::address& address) {
  const auto a = unmapped(address);
  if (dialled_last(a) || a.is_unspecified()) return false;
  if (a.is_v4()) {
    const auto v = a.to_v4().to_uint();
    return !((v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) ||
             (v >> 22) == (100u << 2 | 1));
  }
  return (a.to_v6().to_bytes()[0] & 0xfe) != 0xfc;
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
  std::optional<std::string> relay_url;  // the peer's relay, a way back when a direct path dies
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
  explicit ConnectRace(const Strand& strand) : hold(strand) {}

  OpPtr<std::shared_ptr<ConnState>> op;
  std::vector<std::shared_ptr<ConnectAttempt>> paths;
  std::size_t pending = 0;
  std::optional<Error> error;
  // The peer's public addresses, held back while its relay path comes up (see start_connect):
  // dialled when that path fails, or once `hold` runs out first.
  std::shared_ptr<ConnectAttempt> held;
  asio::steady_timer hold;

  void cancel_all() {
    held.reset();
    hold.cancel();
    auto ps = std::move(paths);
    paths.clear();
    for (auto& p : ps) p->cancel();
  }
};

// How long a dial holds the peer's public addresses back for its relay path. The relayed
// handshake takes a few round trips through the relay; a relay that has not carried it by then
// is too slow to wait for.
constexpr std::chrono::milliseconds kPublicDialHold{1500};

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
  a->relay_url = peer.relay_url;
  return a;
}

void EndpointState::start_connect(OpPtr<std::shared_ptr<ConnState>> op, PeerAddress peer,
                                  std::string alpn, bool offer_alpn) {
  if (closed) return op->complete(fail(ErrorCode::endpoint_closed, "the endpoint is closed"));
  if (alpn.empty() || alpn.size() > 255)
    return op->complete(fail(ErrorCode::invalid_argument, "an ALPN name has 1 to 255 bytes"));
  auto race = std::make_shared<ConnectRace>(strand);
  race->op = op;
  std::shared_ptr<ConnectAttempt> relayed;
  if (peer.relay_url && relays && ensure_relay_socket()) {
    auto bridge = relays->bridge_for(*peer.relay_url, peer.id);
    if (bridge)
      relayed = make_attempt({*bridge}, peer, alpn, offer_alpn, relay_socket);
    else
      race->error = bridge.error();
  }
  auto direct = dial_order(peer.direct_addresses, own_addresses());
  // A relay that is down carries no handshake: nothing is held back for it, and its path is
  // dialled beside the others in case it comes back first.
  if (relayed && options.hole_punching && !relays->down(*peer.relay_url)) {
    // A dial's first packet to the public address a peer's NAT shows, reaching that router
    // before the peer ever sent to us, is taken for a stranger's: a router that takes such
    // packets in (a Linux box filtering only what it forwards) keeps a record of it on that very
    // port, and the peer's punch towards us then leaves from another port, which our router
    // does not let in. With a relay path the connection comes up there and hole punching opens
    // both NATs in the right order (a peer with no NAT at all is found at once the same way);
    // the public addresses are dialled only when that path fails or is slow.
    std::vector<asio::ip::udp::endpoint> later;
    auto beyond = std::stable_partition(direct.begin(), direct.end(), [](const auto& e) {
      return !routed_beyond_its_network(e.address());
    });
    later.assign(beyond, direct.end());
    direct.erase(beyond, direct.end());
    if (!later.empty()) race->held = make_attempt(std::move(later), peer, alpn, offer_alpn, nullptr);
  }
  if (!direct.empty())
    race->paths.push_back(make_attempt(std::move(direct), peer, alpn, offer_alpn, nullptr));
  if (relayed) race->paths.push_back(relayed);
  if (race->paths.empty()) {
    if (race->error) return op->complete(std::unexpected(*race->error));
    return op->complete(fail(ErrorCode::unreachable,
                             "no direct address to reach " + peer.id.to_hex() + " over UDP"));
  }
  race->pending = race->paths.size() + (race->held ? 1 : 0);
  auto finisher = [&race, &relayed](ConnectAttempt* raw) {
    return [race, raw, via_relay = raw == relayed.get()](Result<std::shared_ptr<ConnState>> r) {
      if (r) {
        if (race->op->done()) {
          (*r)->close_app(0, "superseded", CloseInfo::Kind::local);
          return;
        }
        auto others = std::move(race->paths);
        race->paths.clear();
        race->held.reset();
        race->hold.cancel();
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
        return;
      }
      // The relay path failed: the public addresses held back for it are dialled now,
      // whatever is left of the hold.
      if (via_relay && race->held) race->hold.cancel();
    };
  };
  for (auto& a : race->paths) a->finish = finisher(a.get());
  if (race->held) {
    race->held->finish = finisher(race->held.get());
    race->hold.expires_after(kPublicDialHold);
    race->hold.async_wait([w = weak_from_this(), race](const asio::error_code&) {
      // Cancelled or run out alike, unless the race is over (held is gone then).
      auto held = std::move(race->held);
      race->held.reset();
      auto self = w.lock();
      if (!held || !self || race->op->done()) return;
      race->paths.push_back(held);
      self->attempt(held);
    });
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
    c->peer_relay_url = a->relay_url;
    c->peer_direct_addresses = a->addresses;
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

}  // namespace bc::p2p::detail
