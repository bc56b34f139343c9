// Learning the address a NAT shows for one of our UDP sockets.
//
// Behind a home router the endpoint's interface addresses (192.168.x, 10.x) reach no one
// outside, and hole punching between two such homes needs each side to name the address its
// router maps it to. A relay answers a small UDP probe, on the UDP port of the same number as
// its TCP port (so a relay URL names both), with the source address and port it saw. The
// endpoint sends the probe from the very socket QUIC uses, so the mapping it learns is the one
// a peer can punch towards; a router that keeps the port for every destination (Linux
// masquerade's default, most home routers) shows the peer the same address.
//
// Packets (neither can be taken for QUIC: their first byte has the fixed bit clear):
//   probe   0x00 "bcprobe" nonce(16) zero padding to kReflexiveProbeSize
//   answer  0x00 "bcseenu" nonce(16) family(4|6) address(16, IPv4 in the first 4) port(2, BE)
//           zero padding to kReflexiveProbeSize
// The answer is exactly as large as the probe, so a relay answering forged sources reflects
// no more than it is sent. The nonce binds an answer to our probe: an answer is taken only from
// the relay's address with the nonce last sent there.
//
// That binds it to whoever holds the relay's UDP port, which need not be the relay: a relay that
// could not bind its port relays on without answering probes, and another program there could
// name any address, which the endpoint would publish as its own. So endpoints send the signed
// form, and take only its answer, signed with the relay's key (the one its URL names):
//   probe   0x00 "bcprobs" nonce(16) zero padding to kSignedProbeSize
//   answer  0x00 "bcseens" nonce(16) family address(16) port(2) signature(64) zero padding to
//           kSignedProbeSize
// The signature is Ed25519 over kSignedAnswerContext followed by the answer's bytes before it.
// The probe is padded to the answer's size, so this form amplifies nothing either. Relays still
// answer the unsigned form for endpoints that send it.
//
// That binds an answer to the relay's key, not to the relay: any program holding the key (a
// second instance on another port, on another machine) signs what it saw, and whoever holds the
// relay's UDP port could pass it a probe from an address of its choosing and hand the signed
// answer on. So endpoints send the bound form, whose answer also names where the probe was sent,
// as the relay saw it (its address and port), and take it only when that is the place the relay's
// URL names:
//   probe   0x00 "bcprobd" nonce(16) zero padding to kBoundProbeSize
//   answer  0x00 "bcseend" nonce(16) family address(16) port(2) to-family to-address(16)
//           to-port(2) signature(64) zero padding to kBoundProbeSize
// signed as above over kBoundAnswerContext. The older forms stay as they are for the endpoints
// that send them; a relay older than the bound form does not answer it, and an endpoint of this
// build learns no outside address from such a relay.
#pragma once

#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "p2p/identity.hpp"

namespace bc::p2p::detail {

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; any other as it is.
inline asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

constexpr std::size_t kReflexiveNonceSize = 16;
constexpr std::size_t kReflexiveProbeSize = 48;
using ReflexiveNonce = std::array<std::uint8_t, kReflexiveNonceSize>;
using ReflexivePacket = std::array<std::uint8_t, kReflexiveProbeSize>;

ReflexivePacket make_reflexive_probe(const ReflexiveNonce& nonce);
// The nonce, when `data` is a probe.
std::optional<ReflexiveNonce> read_reflexive_probe(const std::uint8_t* data, std::size_t len);

ReflexivePacket make_reflexive_answer(const ReflexiveNonce& nonce, const asio::ip::udp::endpoint& seen);
struct ReflexiveAnswer {
  ReflexiveNonce nonce{};
  asio::ip::udp::endpoint seen;
  // Where the probe was sent, as the relay saw it (bound answers only).
  std::optional<asio::ip::udp::endpoint> to;
};
std::optional<ReflexiveAnswer> read_reflexive_answer(const std::uint8_t* data, std::size_t len);

constexpr std::size_t kSignedProbeSize = 112;
using SignedReflexivePacket = std::array<std::uint8_t, kSignedProbeSize>;
constexpr std::string_view kSignedAnswerContext{"brindlecove reflexive answer\0", 29};

SignedReflexivePacket make_signed_probe(const ReflexiveNonce& nonce);
std::optional<ReflexiveNonce> read_signed_probe(const std::uint8_t* data, std::size_t len);

constexpr std::size_t kBoundProbeSize = 128;
using BoundReflexivePacket = std::array<std::uint8_t, kBoundProbeSize>;
constexpr std::string_view kBoundAnswerContext{"brindlecove reflexive answer bound\0", 35};

BoundReflexivePacket make_bound_probe(const ReflexiveNonce& nonce);
std::optional<ReflexiveNonce> read_bound_probe(const std::uint8_t* data, std::size_t len);

// The relay's side: its key, expanded once (answers are signed at up to thousands a second).
class ReflexiveSigner {
 public:
  explicit ReflexiveSigner(const SecretKey& key);
  ~ReflexiveSigner();
  ReflexiveSigner(const ReflexiveSigner&) = delete;
  ReflexiveSigner& operator=(const ReflexiveSigner&) = delete;
  SignedReflexivePacket answer(const ReflexiveNonce& nonce,
                               const asio::ip::udp::endpoint& seen) const;
  // `to`: where the probe was sent (the datagram's destination address and port).
  BoundReflexivePacket bound_answer(const ReflexiveNonce& nonce,
                                    const asio::ip::udp::endpoint& seen,
                                    const asio::ip::udp::endpoint& to) const;

 private:
  std::array<std::uint8_t, 64> secret_{};
};

// Whether `data` is an answer of any form, whoever signed it: never QUIC, never answered.
bool is_reflexive_answer(const std::uint8_t* data, std::size_t len);
// The answer, when `data` is one signed by `relay`.
std::optional<ReflexiveAnswer> read_signed_answer(const std::uint8_t* data, std::size_t len,
                                                  const EndpointId& relay);
// The answer with its `to`, when `data` is a bound one signed by `relay`; whether `to` is the
// relay's place is the caller's to check (same_place).
std::optional<ReflexiveAnswer> read_bound_answer(const std::uint8_t* data, std::size_t len,
                                                 const EndpointId& relay);
// Whether two UDP addresses name the same place: the same address (an IPv4-mapped IPv6 one as the
// IPv4 address it is; a scope aside) and port.
bool same_place(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b);
// Whether a bound answer's `to` (where the relay saw the probe arrive) is the relay the device
// asked at `relay`: the same place, or, for a relay behind a one-to-one NAT (a cloud machine's
// usual), the same port at an address no one reaches from outside while the relay's is public,
// and one of `listening`, where the relay itself says it listens (RelayClient::listening). A
// second instance of the relay's key, on another port or at another private address on the
// relay's port, is never taken for it.
bool answered_at_relay(const asio::ip::udp::endpoint& to, const asio::ip::udp::endpoint& relay,
                       const std::vector<asio::ip::udp::endpoint>& listening);

}  // namespace bc::p2p::detail

#include <asio/steady_timer.hpp>

#include <mutex>
#include <utility>
#include <vector>

namespace bc::p2p::detail {

class UdpSocket;

// Rounds of probes sent, none answered, before the endpoint takes its home relay for one that
// cannot confirm its public address (Endpoint::public_address_unconfirmed): the fourth goes
// 1.75 s after the first, which leaves three unanswered.
constexpr int kUnconfirmedRounds = 4;

// The endpoint's probing of its home relay (reflexive_probe.cpp; strand only, but `seen`,
// which Endpoint::address() reads from any thread, is guarded by `mutex`).
struct ReflexiveState {
  explicit ReflexiveState(asio::any_io_executor ex) : timer(ex) {}
  asio::ip::udp::endpoint relay;  // the relay's UDP address
  EndpointId relay_key;           // which signs its answers (its URL names it)
  std::vector<std::pair<UdpSocket*, ReflexiveNonce>> sent;  // the last probe of each socket
  int unanswered_rounds = 0;  // guarded by `mutex`; counted as each round is sent
  asio::steady_timer timer;
  mutable std::mutex mutex;
  std::vector<std::pair<UdpSocket*, asio::ip::udp::endpoint>> seen;  // as the relay saw it
};

}  // namespace bc::p2p::detail
