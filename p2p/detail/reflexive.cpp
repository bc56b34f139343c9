#include "p2p/detail/reflexive.hpp"

#include <algorithm>
#include <cstring>

namespace bc::p2p::detail {

namespace {

constexpr std::array<std::uint8_t, 7> kProbeMagic = {'b', 'c', 'p', 'r', 'o', 'b', 'e'};
constexpr std::array<std::uint8_t, 7> kAnswerMagic = {'b', 'c', 's', 'e', 'e', 'n', 'u'};
constexpr std::size_t kNonceAt = 1 + 7;
constexpr std::size_t kFamilyAt = kNonceAt + kReflexiveNonceSize;
constexpr std::size_t kAddressAt = kFamilyAt + 1;
constexpr std::size_t kPortAt = kAddressAt + 16;
static_assert(kPortAt + 2 <= kReflexiveProbeSize);

bool starts(const std::uint8_t* data, std::size_t len, const std::array<std::uint8_t, 7>& magic) {
  return len == kReflexiveProbeSize && data[0] == 0 &&
         std::memcmp(data + 1, magic.data(), magic.size()) == 0;
}

ReflexivePacket with_nonce(const std::array<std::uint8_t, 7>& magic, const ReflexiveNonce& nonce) {
  ReflexivePacket p{};
  std::copy(magic.begin(), magic.end(), p.begin() + 1);
  std::copy(nonce.begin(), nonce.end(), p.begin() + kNonceAt);
  return p;
}

}  // namespace

ReflexivePacket make_reflexive_probe(const ReflexiveNonce& nonce) { return with_nonce(kProbeMagic, nonce); }

std::optional<ReflexiveNonce> read_reflexive_probe(const std::uint8_t* data, std::size_t len) {
  if (!starts(data, len, kProbeMagic)) return std::nullopt;
  ReflexiveNonce n;
  std::memcpy(n.data(), data + kNonceAt, n.size());
  return n;
}

ReflexivePacket make_reflexive_answer(const ReflexiveNonce& nonce, const asio::ip::udp::endpoint& seen) {
  auto p = with_nonce(kAnswerMagic, nonce);
  auto ip = seen.address();
  // A v4-mapped source (a dual-stack socket) is named as the IPv4 address it is.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    p[kFamilyAt] = 4;
    auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), p.begin() + kAddressAt);
  } else {
    p[kFamilyAt] = 6;
    auto b = ip.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), p.begin() + kAddressAt);
  }
  p[kPortAt] = static_cast<std::uint8_t>(seen.port() >> 8);
  p[kPortAt + 1] = static_cast<std::uint8_t>(seen.port());
  return p;
}

std::optional<ReflexiveAnswer> read_reflexive_answer(const std::uint8_t* data, std::size_t len) {
  if (!starts(data, len, kAnswerMagic)) return std::nullopt;
  ReflexiveAnswer a;
  std::memcpy(a.nonce.data(), data + kNonceAt, a.nonce.size());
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
  if (port == 0 || ip.is_unspecified() || ip.is_multicast()) return std::nullopt;
  a.seen = asio::ip::udp::endpoint(ip, port);
  return a;
}

}  // namespace bc::p2p::detail
