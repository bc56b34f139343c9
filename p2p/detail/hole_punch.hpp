// Moving a relayed connection onto a direct path.
//
// A connection that came up through a relay keeps looking for a direct path. Both sides send
// each other, inside the connection (QUIC DATAGRAM frames, so end to end encrypted and
// authenticated), a candidates message: the direct addresses they listen on and a random token.
// Each side then sends punch packets, small UDP datagrams carrying the peer's token, from its
// own UDP socket to each of the peer's addresses. A punch opens the sender's NAT towards the
// peer; a punch that arrives tells the receiver the sender's address as seen from outside its
// NAT (its reflexive address), which no candidates message could have named. The receiver
// answers such a new address once with a punch of its own, so both NATs end up open.
//
// Only a QUIC client may move a connection, so the dialling side probes: it validates the
// peer's addresses one at a time (QUIC path validation, PATH_CHALLENGE / PATH_RESPONSE), the
// reflexive ones first, and the connection migrates to the first that answers. A punch can
// only make us probe an address; nothing moves before the peer proved, inside the connection,
// that it answers there, so a forged or replayed punch costs a few probe packets at most.
//
// Which addresses, in which order: a peer on another machine is punched and probed at its public
// addresses (its reflexive one, as its NAT shows it to the relay, among them) before its private
// ones, and never at loopback or at an address this machine holds, which reach this machine
// instead (a peer on this machine lists only such addresses, and those are then used).
//
// Punches go in rounds: the first with a small TTL (kOpeningTtl), which opens our own NAT
// towards the peer but dies before it reaches the peer's router, then full ones (kPunchRoundsMs,
// spread over a few seconds). A router that answers an unsolicited packet at its own address
// (a Linux box filtering only what it forwards) keeps a record of the first punch that reaches
// it before its own side punched, and the punch its side then sends out leaves from another
// port; opened first by the small punches, both NATs take the full ones as answers.
//
// A connection that came up directly (its dial reached the peer's address) is watched the same
// way, with the relay the peer's address named (the client) or our home relay (the server) as its
// way back: both sides send their token once in a candidates message on the direct path, so that
// the server can tell the client through the relay, and a dead path takes the connection to the
// relay, from where it punches as above.
//
// Limits: at most kMaxCandidates addresses taken from a message and kMaxLearned learned from
// punches per round; the candidates message is repeated (once a second) at most
// kCandidateSends times per round, and answers to the peer's bring that to twice as many at most.
// A connection that ran direct before and is back on the relay begins a new round now and then
// (kRetryFirst after it left, then twice as long each time up to kRetryLast), so that a path cut
// for a while, or left for a peer that was asleep, is taken again once it carries; one that never
// found a direct path stays on the relay until its path changes.
//
// The direct path's watch, and what a dead path or a network change does: path_watch.hpp.
#pragma once

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace bc::p2p::detail {

constexpr std::size_t kPunchTokenSize = 16;
using PunchToken = std::array<std::uint8_t, kPunchTokenSize>;

// A punch: 0x00 (no QUIC packet starts so: its fixed bit is clear), "bcpunch", the token.
constexpr std::size_t kPunchPacketSize = 1 + 7 + kPunchTokenSize;
std::array<std::uint8_t, kPunchPacketSize> make_punch_packet(const PunchToken& token);
// The token, when `data` is a punch packet.
std::optional<PunchToken> read_punch_packet(const std::uint8_t* data, std::size_t len);
// A moved packet: the same with "bcmoved", through the relay only: the server's network changed
// under the direct path (the client's token).
std::array<std::uint8_t, kPunchPacketSize> make_moved_packet(const PunchToken& token);
std::optional<PunchToken> read_moved_packet(const std::uint8_t* data, std::size_t len);

constexpr std::size_t kMaxCandidates = 16;
constexpr std::size_t kMaxLearned = 8;
constexpr int kCandidateSends = 5;
// The TTL (hop limit) of the opening punches: past our own router, not as far as the peer's.
constexpr int kOpeningTtl = 2;
// Full punches after the opening one, at these times after it.
constexpr std::array<int, 5> kPunchRoundsMs = {250, 500, 1000, 2000, 3500};
// A connection back on the relay after a direct path looks for one again this long after it left
// it, then twice as long after each round that found none, up to kRetryLast.
constexpr std::chrono::seconds kRetryFirst{3};
constexpr std::chrono::seconds kRetryLast{120};
// The peer's earlier tokens remembered, so that a late message of a round it left is not taken
// for a new one.
constexpr std::size_t kRetiredTokens = 4;

// Whether `a` is worth a punch or a probe when the peer lists `listed`, this machine holding
// `own`; and the order to probe `listed` in (public addresses first).
bool punch_worthy(const asio::ip::address& a, const std::vector<asio::ip::udp::endpoint>& listed,
                  const std::vector<asio::ip::address>& own);
std::vector<asio::ip::udp::endpoint> probe_order(std::vector<asio::ip::udp::endpoint> listed,
                                                 const std::vector<asio::ip::address>& own);

// The candidates message: type 1, the sender's token, whether the sender already has ours,
// a count and, per address, family (4 or 6), address bytes and a 2-byte big-endian port.
struct Candidates {
  PunchToken token{};
  bool have_yours = false;
  std::vector<asio::ip::udp::endpoint> addresses;
};
std::vector<std::uint8_t> encode_candidates(const Candidates& c);
std::optional<Candidates> decode_candidates(std::span<const std::uint8_t> data);

// Whether `e` is among `v`.
inline bool listed_in(const std::vector<asio::ip::udp::endpoint>& v,
                      const asio::ip::udp::endpoint& e) {
  for (const auto& x : v)
    if (x == e) return true;
  return false;
}

struct TokenHash {
  std::size_t operator()(const PunchToken& t) const noexcept {
    std::size_t h;
    static_assert(sizeof(h) <= kPunchTokenSize);
    __builtin_memcpy(&h, t.data(), sizeof(h));
    return h;
  }
};

// The per-connection state (strand only), held by a ConnState that came up relayed, or directly
// with a relay to go back to.
struct HolePunchState {
  explicit HolePunchState(asio::any_io_executor ex) : timer(ex) {}

  PunchToken own_token{};
  std::optional<PunchToken> peer_token;
  bool peer_has_ours = false;
  int sends = 0;
  std::vector<std::vector<std::uint8_t>> outbox;  // messages waiting for the next flush
  std::vector<asio::ip::udp::endpoint> peer_listed;
  // The peer's addresses worth a punch, in the order to probe them (probe_order).
  std::vector<asio::ip::udp::endpoint> targets;
  std::vector<asio::ip::udp::endpoint> learned;
  // Client only: addresses still to validate, the one being validated, and whether it was
  // learned from a punch (a learned address may cut a listed one's validation short).
  std::deque<asio::ip::udp::endpoint> to_probe;
  std::vector<asio::ip::udp::endpoint> probed;
  std::optional<asio::ip::udp::endpoint> probing;
  bool probing_learned = false;
  bool probe_scheduled = false;
  bool direct = false;       // the connection moved; nothing more to do but watch the path
  // Came up directly: our candidates go to the peer on the direct path until it has them.
  bool announce = false;
  // The connection ran on a direct path before (new rounds are begun now and then while on the
  // relay: retry_timer, retry_after the last wait), and since when it runs on this one (ns).
  bool seen_direct = false;
  std::chrono::seconds retry_after{0};
  std::optional<asio::steady_timer> retry_timer;
  std::uint64_t direct_since = 0;
  // When the watch last ran, and when it last found its timers had been held (ns; 0: never).
  std::uint64_t last_tick = 0;
  std::uint64_t awake_since = 0;
  asio::steady_timer timer;  // resends of the candidates message
  std::optional<asio::steady_timer> probe_timer;
  // The relay path the connection came up on (its bridge address): where it goes back to.
  std::optional<asio::ip::udp::endpoint> relay_remote;
  // Punch rounds to the peer's addresses (the opening one sent at once).
  std::optional<asio::steady_timer> punch_timer;
  std::size_t punch_rounds = 0;
  // The direct path's watch: its timer, and since when data has waited for an acknowledgement
  // with the loss timer fired (0: it does not).
  std::optional<asio::steady_timer> watch_timer;
  std::uint64_t stuck_since = 0;
  std::uint64_t told_at = 0;  // server: when the client was last told the path is dead
  // The direct path's far end as last watched, and the address this machine sends to it from
  // (none without a route): a network change that leaves that address as it was leaves the path.
  std::optional<asio::ip::udp::endpoint> direct_remote;
  std::optional<asio::ip::address> direct_source;
  // Until when (ns; 0: not) this side's network changed under the direct path: the watch keeps
  // at leaving it.
  std::uint64_t moved_until = 0;
  // The peer's tokens of rounds it began again (their messages may still come), the latest last.
  std::vector<PunchToken> peer_retired;
  // Direct paths that died while the peer was still heard on them (they narrowed silently and
  // would answer the small probe packets), not probed again until the time given.
  std::vector<std::pair<asio::ip::udp::endpoint, std::chrono::steady_clock::time_point>> shunned;
  // A round begun after a dead path holds our candidates until then (see restart_hole_punch).
  std::chrono::steady_clock::time_point hold_until{};
  bool held_have_yours = false;
  std::optional<asio::steady_timer> hold_timer;

  // Whether this round may still find a direct path: the peer's candidates may yet come (ours
  // go again), punches are still due, or (client) an address is still to be validated.
  bool looking() const {
    if (direct) return false;
    if (!peer_token) return !peer_has_ours && sends < kCandidateSends;
    return punch_rounds < kPunchRoundsMs.size() || probing || probe_scheduled || !to_probe.empty();
  }
};

}  // namespace bc::p2p::detail
