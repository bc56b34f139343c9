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
// Limits: at most kMaxCandidates addresses taken from a message and kMaxLearned learned from
// punches per connection; the candidates message is repeated (once a second) at most
// kCandidateSends times, and answers to the peer's bring that to twice as many at most. One
// round: a connection whose first round finds no direct path stays on the relay.
#pragma once

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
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

constexpr std::size_t kMaxCandidates = 16;
constexpr std::size_t kMaxLearned = 8;
constexpr int kCandidateSends = 5;

// The candidates message: type 1, the sender's token, whether the sender already has ours,
// a count and, per address, family (4 or 6), address bytes and a 2-byte big-endian port.
struct Candidates {
  PunchToken token{};
  bool have_yours = false;
  std::vector<asio::ip::udp::endpoint> addresses;
};
std::vector<std::uint8_t> encode_candidates(const Candidates& c);
std::optional<Candidates> decode_candidates(std::span<const std::uint8_t> data);

struct TokenHash {
  std::size_t operator()(const PunchToken& t) const noexcept {
    std::size_t h;
    static_assert(sizeof(h) <= kPunchTokenSize);
    __builtin_memcpy(&h, t.data(), sizeof(h));
    return h;
  }
};

// The per-connection state (strand only), held by a ConnState that came up relayed.
struct HolePunchState {
  explicit HolePunchState(asio::any_io_executor ex) : timer(ex) {}

  PunchToken own_token{};
  std::optional<PunchToken> peer_token;
  bool peer_has_ours = false;
  int sends = 0;
  std::vector<std::vector<std::uint8_t>> outbox;  // messages waiting for the next flush
  std::vector<asio::ip::udp::endpoint> peer_listed;
  std::vector<asio::ip::udp::endpoint> learned;
  // Client only: addresses still to validate, the one being validated, and whether it was
  // learned from a punch (a learned address may cut a listed one's validation short).
  std::deque<asio::ip::udp::endpoint> to_probe;
  std::vector<asio::ip::udp::endpoint> probed;
  std::optional<asio::ip::udp::endpoint> probing;
  bool probing_learned = false;
  bool probe_scheduled = false;
  bool direct = false;  // the connection moved; nothing more to do
  asio::steady_timer timer;  // resends of the candidates message
  std::optional<asio::steady_timer> probe_timer;
};

}  // namespace bc::p2p::detail
