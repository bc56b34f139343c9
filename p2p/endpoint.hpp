// The QUIC endpoint of one process: UDP sockets, the identity, and every connection.
//
// An endpoint is both client and server. It dials peers by id (the dialled peer must prove it
// holds that id's key) and accepts connections whose ALPN names one of the accepted protocols;
// until set_accepted_alpns() names some (the router does that when it starts), every incoming
// handshake is refused. Clients must present a key too; it becomes the connection's remote id.
//
// Threading: all protocol state lives on one strand over the executor given to bind(); the
// handle can be used from any thread. The endpoint runs until close().
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/address.hpp"
#include "p2p/connection.hpp"
#include "p2p/error.hpp"
#include "p2p/identity.hpp"

namespace bc::p2p {

namespace detail {
class EndpointState;
struct EndpointAccess;
}

// The relay URLs named by BRINDLECOVE_RELAYS (separated by spaces or commas); malformed entries
// are left out with a warning on stderr. Empty when the variable is unset.
std::vector<std::string> relay_urls_from_environment();

// The application close code of an incoming connection refused for room (see
// EndpointOptions::max_incoming_connections): the dialler is told so, not that it was lost, and
// a dial that ends this way fails with ErrorCode::no_room.
inline constexpr std::uint64_t kNoRoomCode = 3;
// The reason a stranger's connection is closed with (code 0) when an answer has waited on its
// flow control for EndpointOptions::stranger_idle_timeout with nothing acknowledged.
inline constexpr std::string_view kStalledReason = "stalled";

struct EndpointOptions {
  explicit EndpointOptions(SecretKey key)
      : secret_key(std::move(key)), relay_urls(relay_urls_from_environment()) {}

  SecretKey secret_key;
  // One socket per entry. The default binds every IPv4 and IPv6 interface on ephemeral ports;
  // tests bind 127.0.0.1 / ::1 so that nothing else is advertised or reached. A wildcard entry
  // whose family the host lacks (no IPv6, or no IPv4) is left out, and so are the peer addresses
  // of that family when dialling.
  std::vector<asio::ip::udp::endpoint> bind_addresses{
      {asio::ip::address_v4::any(), 0}, {asio::ip::address_v6::any(), 0}};
  // Relay servers ("relay://<ip>:<port>/<relay key>"); by default those of BRINDLECOVE_RELAYS,
  // none when it is unset. The first is the home relay: kept connected from bind() on, named in
  // address(). Peers whose address names another relay are reached through that one.
  std::vector<std::string> relay_urls;
  // A connection with no packet from the peer for this long is dropped.
  std::chrono::milliseconds idle_timeout{30'000};
  // Keeps quiet connections alive by pinging after this much silence; zero turns it off.
  std::chrono::milliseconds keep_alive{5'000};
  // How long the handshake with one address may take before that address counts as silent.
  std::chrono::milliseconds handshake_timeout{10'000};
  // A dial starts on the peer's next direct address this long after the last one if no
  // handshake has been confirmed by then (at once when one fails); those under way go on.
  std::chrono::milliseconds attempt_delay{250};
  // Whether a connection that came up through a relay looks for a direct path and moves onto
  // it (see detail/hole_punch.hpp and detail/path_watch.hpp). Tests of the relay path itself turn
  // it off.
  bool hole_punching = true;
  // How long a direct path may leave data unacknowledged, or go silent while data waits, before
  // it counts as dead and the connection goes back to its relay (four PTOs where that is longer).
  // Tests lengthen it to tell other ways off a dead path from this one.
  std::chrono::milliseconds dead_path_after{1500};
  // Whether the endpoint publishes its signed address record (its home relay and direct
  // addresses) to its home relay, for peers that know only its id (see address_record.hpp).
  bool publish_address = true;
  // Incoming connections open at once. Every connection can hold some buffered stream data, so
  // this bounds what strangers, each with a freshly made key, can make the endpoint hold. Who
  // asks is known once a handshake names the peer: a stranger's connection beyond the cap is
  // then closed (code kNoRoomCode, "too many connections"); a known peer's (is_known_peer) is
  // never refused for strangers: a stranger connection of the source holding most places is
  // closed in its place (its idlest, one with no open stream first). Only when every place is a
  // known peer's is a known peer refused.
  std::size_t max_incoming_connections = 256;
  // Keys cost nothing, an address does: strangers' places are also counted by source (an IPv4
  // address, an IPv6 /64). While at least half the places are taken, a stranger whose source
  // holds this many is refused; with every place taken, one whose source holds at least two
  // fewer than the source holding most takes the place of that source's idlest. So one machine
  // holds half the places at most while no one else asks, and this many once others do. Every
  // peer reached through a relay shows as a bridge of ours on loopback, which says nothing of
  // where it is: relayed strangers are one source of their own, and where a relayed stranger
  // would be refused it takes instead the place of the relayed stranger that has gone longest
  // without moving a new stream byte, so relayed places are kept by use, not by who came first.
  std::size_t max_incoming_per_source = 16;
  // Incoming handshakes in progress, apart from the open connections (a client Initial costs
  // nothing to send, and may be replayed). From a quarter of it on, a client Initial without a
  // token is answered with a Retry, and only one that comes back with the token (from the
  // address the Retry went to) starts a handshake, one handshake per token however often it
  // comes. Pending handshakes are counted by the source the Retry proved (an IPv4 address, an
  // IPv6 /56; every relayed one as one source, each bridge apart within it): at the budget a
  // newcomer always gets in, and the oldest handshake of the source holding most goes (of all,
  // when every source holds one), so that one source pushes out only its own; a handshake
  // turned away is told so (CONNECTION_REFUSED) and its client fails at once (ErrorCode::no_room).
  std::size_t max_incoming_handshakes = 64;
  // How long a Retry token is good for; a client sends it back one round trip after the Retry.
  // An Initial whose token is no longer good is answered with a close (INVALID_TOKEN), since
  // the client takes no second Retry. Tests shorten it.
  std::chrono::milliseconds retry_token_lifetime{10'000};
  // Incoming connections from one peer id alive at once; one beyond it is closed as soon as its
  // handshake names the peer.
  std::size_t max_connections_per_peer = 16;
  // A stranger's incoming connection (its peer not known) with no open stream for this long is
  // closed (code 0, "idle"), whatever keep-alives come; zero leaves it to idle_timeout. So is one
  // whose answer waits this long on the peer's flow control with nothing acknowledged meanwhile
  // (code 0, "stalled"): a reader that never reads holds what is queued for it. Known peers'
  // connections are left to idle_timeout.
  std::chrono::milliseconds stranger_idle_timeout{5'000};
  // Whether a peer id is known (to the application: a contact, one of its own devices). Asked
  // once per incoming connection when its handshake names the peer, on the endpoint's strand,
  // and by the relays' threads when a peer first comes through one: it must be thread-safe and
  // answer at once, never waiting on I/O. Unset, every peer is a stranger.
  std::function<bool(const EndpointId&)> is_known_peer;
  // A peer reached through a relay has a bridge of its own here (detail/relay_client.hpp). One
  // that no connection uses and that has carried nothing either way for this long is given
  // back; strangers' bridges are bounded apart from known peers' (is_known_peer), a newcomer
  // taking the place of the stranger quiet longest. Keep it no shorter than retry_token_lifetime:
  // a client sent a Retry through the relay would otherwise come back to another bridge.
  std::chrono::milliseconds relay_bridge_idle{30'000};
};

class Endpoint {
 public:
  // Opens the sockets and starts connecting to the home relay. Fails if a bind address other
  // than a wildcard of a missing family cannot be bound, or if no socket at all could be (with
  // the first wildcard's error). A malformed relay URL is left out with a warning on stderr; an unreachable relay
  // is retried in the background.
  static Result<Endpoint> bind(asio::any_io_executor executor, EndpointOptions options);

  EndpointId id() const;
  // The id, the home relay's URL (when relays are configured) and the direct addresses the
  // sockets listen on (wildcard binds list the machine's interface addresses).
  PeerAddress address() const;
  // True while the home relay connection is up and has accepted our key.
  bool online() const;
  // True while online() but the home relay has confirmed no public address of ours: it answered
  // none of kUnconfirmedRounds rounds of signed probes (a relay of an older build answers only
  // the unsigned form; a firewall may hold its UDP port shut). Peers then cannot punch towards
  // us, and our connections stay on the relay for that reason, whatever NATs lie between.
  bool public_address_unconfirmed() const;
  // Waits until online() or until `limit` has passed; returns online(). Returns false at once
  // when no relay is configured.
  asio::awaitable<bool> wait_online(std::chrono::milliseconds limit);
  const std::vector<asio::ip::udp::endpoint>& bound_addresses() const;
  asio::any_io_executor executor() const;

  // Dials the peer over QUIC with the given ALPN. The direct addresses (staggered by
  // attempt_delay, the families alternating; loopback and link-local ones and those this
  // machine holds itself last, since they reach this machine unless the peer is on it; the
  // first confirmed handshake wins and the others are dropped) and the peer's relay (when its
  // address names one and this endpoint has relays configured) are tried at the same time; the
  // first path to complete the handshake with a server holding peer.id's key is used and the
  // other is abandoned. With a relay path and hole punching on, the peer's public addresses
  // (those routed beyond their own network) are held back while the relay path comes up, for at
  // most a moment, and dialled at once should it fail: a first packet there before the peer sent
  // to us can spoil the punch (see the dial). A bare id (no relay, no direct address) is first
  // resolved through resolve(). A connection that came up through a relay moves to a direct
  // path once hole punching finds one (EndpointOptions::hole_punching). Cancel-safe:
  // cancelling abandons every attempt.
  asio::awaitable<Result<Connection>> connect(PeerAddress peer, std::string alpn);

  // Where `id` says it can be reached: its address record, asked of the home relay and
  // checked here (signed by `id`, about `id`, fresh). Fails with ErrorCode::unreachable when no
  // relay is configured or connected, the relay has no record, or the record fails a check.
  asio::awaitable<Result<PeerAddress>> resolve(EndpointId id);

  // The next incoming connection whose handshake is confirmed.
  asio::awaitable<Result<Connection>> accept();
  // The ALPN names incoming handshakes may use; empty (the initial state) refuses all.
  void set_accepted_alpns(std::vector<std::string> alpns);

  // Closes every connection (peers see code 0, "endpoint closed") and the sockets. Pending
  // operations fail with ErrorCode::endpoint_closed.
  asio::awaitable<void> close();

 private:
  friend struct detail::EndpointAccess;
  explicit Endpoint(std::shared_ptr<detail::EndpointState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::EndpointState> state_;
};

}  // namespace bc::p2p
