/*
 * Builds, recognises and parses the UDP packets by which a relay tells an endpoint the source
 * address it saw, in a plain, a signed and a bound form. A packet starts as a zeroed fixed-size
 * array, takes a magic and a nonce, and in an answer then takes the addresses and, for the two
 * later forms, a signature. Readers check length and magic first, then the signature where the
 * form has one, and parse the addresses last. Only the signer holds state, its expanded key, so
 * matching a nonce to the probe it answers is the caller's work.
 */
#include "p2p/detail/reflexive.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace bc::p2p::detail {

namespace {

// The six differ only in their last letters, and starts() compares the full seven bytes, so one
// form or direction is not read as another.
constexpr std::array<std::uint8_t, 7> kProbeMagic = {'b', 'c', 'p', 'r', 'o', 'b', 'e'};
constexpr std::array<std::uint8_t, 7> kAnswerMagic = {'b', 'c', 's', 'e', 'e', 'n', 'u'};
constexpr std::array<std::uint8_t, 7> kSignedProbeMagic = {'b', 'c', 'p', 'r', 'o', 'b', 's'};
constexpr std::array<std::uint8_t, 7> kSignedAnswerMagic = {'b', 'c', 's', 'e', 'e', 'n', 's'};
constexpr std::array<std::uint8_t, 7> kBoundProbeMagic = {'b', 'c', 'p', 'r', 'o', 'b', 'd'};
constexpr std::array<std::uint8_t, 7> kBoundAnswerMagic = {'b', 'c', 's', 'e', 'e', 'n', 'd'};
// Byte 0 is the zero byte and the magic fills 1 to 7, so the nonce is at 8, the family at 24, the
// address at 25, the port at 41 and the signature at 43. Both ends index by these, so moving one
// changes the wire format.
constexpr std::size_t kNonceAt = 1 + 7;
constexpr std::size_t kFamilyAt = kNonceAt + kReflexiveNonceSize;
constexpr std::size_t kAddressAt = kFamilyAt + 1;
constexpr std::size_t kPortAt = kAddressAt + 16;
constexpr std::size_t kSignatureAt = kPortAt + 2;
static_assert(kPortAt + 2 <= kReflexiveProbeSize);
// 43 + 64 = 107, which leaves 5 bytes of padding in 112.
static_assert(kSignatureAt + crypto_sign_BYTES <= kSignedProbeSize);
// The bound answer names where the probe went after what the relay saw, then signs both.
constexpr std::size_t kToAt = kPortAt + 2;
// The second family, address and port take 19 bytes from 43, so this signature starts at 62 and
// ends at 126 of 128.
constexpr std::size_t kBoundSignatureAt = kToAt + 1 + 16 + 2;
static_assert(kBoundSignatureAt + crypto_sign_BYTES <= kBoundProbeSize);

bool starts(const std::uint8_t* data, std::size_t len, const std::array<std::uint8_t, 7>& magic,
            std::size_t size = kReflexiveProbeSize) {
  // The length is tested first, so the reads after it stay within the buffer. The readers then use
  // fixed offsets without further bounds checks and rely on this exact match.
  return len == size && data[0] == 0 && std::memcmp(data + 1, magic.data(), magic.size()) == 0;
}

template <std::size_t N = kReflexiveProbeSize>
std::array<std::uint8_t, N> with_nonce(const std::array<std::uint8_t, 7>& magic,
                                       const ReflexiveNonce& nonce) {
  // Zeroing supplies the leading zero byte, the padding, and the 12 address bytes that an IPv4
  // address leaves unused.
  std::array<std::uint8_t, N> p{};
  std::copy(magic.begin(), magic.end(), p.begin() + 1);
  std::copy(nonce.begin(), nonce.end(), p.begin() + kNonceAt);
  return p;
}

// Family, address and port of `seen` at their places in `p` (from `at`, the family's place).
void put_seen(std::uint8_t* p, const asio::ip::udp::endpoint& seen, std::size_t at = kFamilyAt) {
  // Shifts the base so that the offsets below serve either place: for kToAt the shift is 43 - 24 =
  // 19, and p[kFamilyAt] is then byte 43 of the packet.
  p += at - kFamilyAt;
  auto ip = seen.address();
  // A v4-mapped source (a dual-stack socket) is named as the IPv4 address it is.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    p[kFamilyAt] = 4;
    auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), p + kAddressAt);
  } else {
    p[kFamilyAt] = 6;
    auto b = ip.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), p + kAddressAt);
  }
  // High byte first whatever the host's byte order: port 4433 (0x1151) is written as 0x11, 0x51.
  p[kPortAt] = static_cast<std::uint8_t>(seen.port() >> 8);
  p[kPortAt + 1] = static_cast<std::uint8_t>(seen.port());
}

// Reverses put_seen with the same base shift. A family other than 4 or 6 gives nullopt, and for
// family 4 only the first 4 of the 16 address bytes are read.
std::optional<asio::ip::udp::endpoint> get_place(const std::uint8_t* data, std::size_t at) {
  data += at - kFamilyAt;
  asio::ip::address ip;
  if (data[kFamilyAt] == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), data + kAddressAt, b.size());
    ip = asio::ip::address_v4(b);
  } else if (data[kFamilyAt] == 6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), data + kAddressAt, b.size());
    ip = asio::ip::address_v6(b);
  } else {
    return std::nullopt;
  }
  auto port = static_cast<unsigned short>(data[kPortAt] << 8 | data[kPortAt + 1]);
  // None of these can be the address of a single reachable socket, so a packet naming one is
  // refused even when its signature verifies.
  if (port == 0 || ip.is_unspecified() || ip.is_multicast()) return std::nullopt;
  return asio::ip::udp::endpoint(ip, port);
}

// Expects a packet that has already passed starts(). Leaves `to` empty; read_bound_answer fills it
// in.
std::optional<ReflexiveAnswer> get_seen(const std::uint8_t* data) {
  ReflexiveAnswer a;
  std::memcpy(a.nonce.data(), data + kNonceAt, a.nonce.size());
  auto seen = get_place(data, kFamilyAt);
  if (!seen) return std::nullopt;
  a.seen = *seen;
  return a;
}

// What the relay signs: the context, then the answer up to its signature.
std::array<std::uint8_t, kSignedAnswerContext.size() + kSignatureAt> signed_part(
    const std::uint8_t* answer) {
  // 29 + 43 = 72 bytes. The context differs from the bound form's, so a signature made for one
  // form does not verify as the other. Signer and reader both build the message here and so cannot
  // drift apart.
  std::array<std::uint8_t, kSignedAnswerContext.size() + kSignatureAt> m;
  std::copy(kSignedAnswerContext.begin(), kSignedAnswerContext.end(), m.begin());
  std::copy(answer, answer + kSignatureAt, m.begin() + kSignedAnswerContext.size());
  return m;
}

// 35 + 62 = 97 bytes; unlike signed_part this covers the second address too, so `to` cannot be
// altered without breaking the signature.
std::array<std::uint8_t, kBoundAnswerContext.size() + kBoundSignatureAt> bound_part(
    const std::uint8_t* answer) {
  std::array<std::uint8_t, kBoundAnswerContext.size() + kBoundSignatureAt> m;
  std::copy(kBoundAnswerContext.begin(), kBoundAnswerContext.end(), m.begin());
  std::copy(answer, answer + kBoundSignatureAt, m.begin() + kBoundAnswerContext.size());
  return m;
}


}  // namespace

ReflexivePacket make_reflexive_probe(const ReflexiveNonce& nonce) {
  return with_nonce(kProbeMagic, nonce);
}

std::optional<ReflexiveNonce> read_reflexive_probe(const std::uint8_t* data, std::size_t len) {
  if (!starts(data, len, kProbeMagic)) return std::nullopt;
  ReflexiveNonce n;
  std::memcpy(n.data(), data + kNonceAt, n.size());
  return n;
}

ReflexivePacket make_reflexive_answer(const ReflexiveNonce& nonce,
                                      const asio::ip::udp::endpoint& seen) {
  auto p = with_nonce(kAnswerMagic, nonce);
  put_seen(p.data(), seen);
  return p;
}

std::optional<ReflexiveAnswer> read_reflexive_answer(const std::uint8_t* data, std::size_t len) {
  if (!starts(data, len, kAnswerMagic)) return std::nullopt;
  return get_seen(data);
}

SignedReflexivePacket make_signed_probe(const ReflexiveNonce& nonce) {
  return with_nonce<kSignedProbeSize>(kSignedProbeMagic, nonce);
}

std::optional<ReflexiveNonce> read_signed_probe(const std::uint8_t* data, std::size_t len) {
  if (!starts(data, len, kSignedProbeMagic, kSignedProbeSize)) return std::nullopt;
  ReflexiveNonce n;
  std::memcpy(n.data(), data + kNonceAt, n.size());
  return n;
}

BoundReflexivePacket make_bound_probe(const ReflexiveNonce& nonce) {
  return with_nonce<kBoundProbeSize>(kBoundProbeMagic, nonce);
}

std::optional<ReflexiveNonce> read_bound_probe(const std::uint8_t* data, std::size_t len) {
  if (!starts(data, len, kBoundProbeMagic, kBoundProbeSize)) return std::nullopt;
  ReflexiveNonce n;
  std::memcpy(n.data(), data + kNonceAt, n.size());
  return n;
}

ReflexiveSigner::ReflexiveSigner(const SecretKey& key) {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  // libsodium writes crypto_sign_SECRETKEYBYTES through the bare pointer, so the array must be
  // exactly that long. The public key can be dropped because the expanded secret key contains it.
  static_assert(sizeof(secret_) == crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pk.data(), secret_.data(), key.seed().data());
}

// sodium_memzero is used because a plain memset just before the object dies may be optimised away.
ReflexiveSigner::~ReflexiveSigner() { sodium_memzero(secret_.data(), secret_.size()); }

SignedReflexivePacket ReflexiveSigner::answer(const ReflexiveNonce& nonce,
                                              const asio::ip::udp::endpoint& seen) const {
  auto p = with_nonce<kSignedProbeSize>(kSignedAnswerMagic, nonce);
  put_seen(p.data(), seen);
  // Must follow put_seen, because the message is a copy: a field written to `p` later would not be
  // covered by the signature.
  auto m = signed_part(p.data());
  // The length output may be null because a detached Ed25519 signature is always 64 bytes.
  crypto_sign_detached(p.data() + kSignatureAt, nullptr, m.data(), m.size(), secret_.data());
  return p;
}

BoundReflexivePacket ReflexiveSigner::bound_answer(const ReflexiveNonce& nonce,
                                                   const asio::ip::udp::endpoint& seen,
                                                   const asio::ip::udp::endpoint& to) const {
  auto p = with_nonce<kBoundProbeSize>(kBoundAnswerMagic, nonce);
  put_seen(p.data(), seen);
  // The same writer, 19 bytes further on. Both addresses have to be in place before bound_part
  // copies them.
  put_seen(p.data(), to, kToAt);
  auto m = bound_part(p.data());
  crypto_sign_detached(p.data() + kBoundSignatureAt, nullptr, m.data(), m.size(), secret_.data());
  return p;
}

// Looks at size and magic only, so true says nothing about who sent the packet or whether its
// signature holds.
bool is_reflexive_answer(const std::uint8_t* data, std::size_t len) {
  return starts(data, len, kAnswerMagic) ||
         starts(data, len, kSignedAnswerMagic, kSignedProbeSize) ||
         starts(data, len, kBoundAnswerMagic, kBoundProbeSize);
}

std::optional<ReflexiveAnswer> read_signed_answer(const std::uint8_t* data, std::size_t len,
                                                  const EndpointId& relay) {
  if (!starts(data, len, kSignedAnswerMagic, kSignedProbeSize)) return std::nullopt;
  // Rebuilds the signed message from the received bytes; the addresses are parsed only after it
  // verifies against the key the caller expects.
  auto m = signed_part(data);
  if (crypto_sign_verify_detached(data + kSignatureAt, m.data(), m.size(), relay.bytes().data()) !=
      0)
    return std::nullopt;
  return get_seen(data);
}

std::optional<ReflexiveAnswer> read_bound_answer(const std::uint8_t* data, std::size_t len,
                                                 const EndpointId& relay) {
  if (!starts(data, len, kBoundAnswerMagic, kBoundProbeSize)) return std::nullopt;
  auto m = bound_part(data);
  if (crypto_sign_verify_detached(data + kBoundSignatureAt, m.data(), m.size(),
                                  relay.bytes().data()) != 0)
    return std::nullopt;
  auto a = get_seen(data);
  if (!a) return std::nullopt;
  // An unreadable `to` rejects the whole answer, so a bound answer returned from here always has
  // one to pass to answered_at_relay.
  a->to = get_place(data, kToAt);
  if (!a->to) return std::nullopt;
  return a;
}

bool same_place(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
  if (a.port() != b.port()) return false;
  const auto x = unmapped(a.address());
  const auto y = unmapped(b.address());
  // Needed before the conversions below, since to_v4() and to_v6() throw on an address of the
  // other family.
  if (x.is_v4() != y.is_v4()) return false;
  if (x.is_v4()) return x.to_v4() == y.to_v4();
  // Compares bytes because asio's own equality for IPv6 also compares the scope id, which would
  // set apart one link-local address seen through two interfaces.
  return x.to_v6().to_bytes() == y.to_v6().to_bytes();
}

namespace {

// An address only its own network reaches: private, shared (carrier NAT), loopback, link-local
// or unique-local.
bool unreachable_from_outside(const asio::ip::address& address) {
  // Unmapping first lets a mapped private IPv4 address meet the IPv4 ranges below.
  const auto a = unmapped(address);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    // The masks pick whole ranges: 172.16 to 172.31 pass, since 31 & 0xf0 is 16, while 172.32
    // gives 32; likewise 100.64 to 100.127 pass and 100.128 does not.
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 100 && (b[1] & 0xc0) == 64) ||
           (b[0] == 169 && b[1] == 254);
  }
  const auto b = a.to_v6().to_bytes();
  // 0xfe drops the lowest bit, so fc and fd both match as unique-local; fe80 to febf match as
  // link-local.
  return a.is_loopback() || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace

bool answered_at_relay(const asio::ip::udp::endpoint& to, const asio::ip::udp::endpoint& relay,
                       const std::vector<asio::ip::udp::endpoint>& listening) {
  // The exact match needs no list. With `listening` empty it is the only way to succeed, as any_of
  // over nothing is false, and the same holds for a relay whose own address is private.
  if (same_place(to, relay)) return true;
  // Any holder of the key signs where it saw the probe arrive; only the relay we are connected
  // to says, in a record it signed over that connection, where it listens.
  return to.port() == relay.port() && unreachable_from_outside(to.address()) &&
         !unreachable_from_outside(relay.address()) &&
         std::any_of(listening.begin(), listening.end(),
                     [&](const auto& l) { return same_place(to, l); });
}

}  // namespace bc::p2p::detail
