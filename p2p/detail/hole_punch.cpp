/*
 * Builds and parses the punch and moved packets and the candidates message, and decides which of a
 * peer's addresses are tried and in what order. The two packet kinds share one layout and differ
 * only in their seven-byte magic, so both go through make_packet and read_packet.
 * encode_candidates and decode_candidates are the two ends of one wire format and have to change
 * together. probe_order filters the peer's list with punch_worthy, then puts private addresses
 * last. These are free functions that keep no state between calls.
 */
#include "p2p/detail/hole_punch.hpp"

#include <algorithm>
#include <cstring>

#include "p2p/detail/reflexive.hpp"

namespace bc::p2p::detail {

namespace {

constexpr std::uint8_t kCandidatesType = 1;
constexpr std::array<std::uint8_t, 7> kPunchMagic = {'b', 'c', 'p', 'u', 'n', 'c', 'h'};
constexpr std::array<std::uint8_t, 7> kMovedMagic = {'b', 'c', 'm', 'o', 'v', 'e', 'd'};

// Loopback, or an address of this machine: it reaches this machine, not a peer elsewhere.
bool reaches_here(const asio::ip::address& address, const std::vector<asio::ip::address>& own) {
  // `own` is searched for the unmapped form, so its entries have to be in that form to match.
  const auto a = unmapped(address);
  return a.is_loopback() || a.is_unspecified() || std::find(own.begin(), own.end(), a) != own.end();
}

// Private, shared (carrier-grade NAT), link-local or unique-local: reachable only from the
// network it lies in.
bool is_private(const asio::ip::address& address) {
  const auto a = unmapped(address);
  if (a.is_v4()) {
    const auto v = a.to_v4().to_uint();
    return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) ||
           (v >> 22) == (100u << 2 | 1) || (v >> 16) == (169u << 8 | 254);
  }
  const auto b = a.to_v6().to_bytes();
  // fc00::/7, so both fc and fd as first byte, then fe80::/10, which runs from fe80 to febf.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::array<std::uint8_t, kPunchPacketSize> make_packet(const std::array<std::uint8_t, 7>& magic,
                                                       const PunchToken& token) {
  std::array<std::uint8_t, kPunchPacketSize> p{};
  p[0] = 0;
  std::copy(magic.begin(), magic.end(), p.begin() + 1);
  std::copy(token.begin(), token.end(), p.begin() + 1 + magic.size());
  return p;
}

std::optional<PunchToken> read_packet(const std::array<std::uint8_t, 7>& magic,
                                      const std::uint8_t* data, std::size_t len) {
  // The length is tested first, so nothing is read from a short or empty datagram; a longer one is
  // refused too.
  if (len != kPunchPacketSize || data[0] != 0 ||
      std::memcmp(data + 1, magic.data(), magic.size()) != 0)
    return std::nullopt;
  PunchToken t;
  std::memcpy(t.data(), data + 1 + magic.size(), t.size());
  return t;
}

}  // namespace

bool punch_worthy(const asio::ip::address& a, const std::vector<asio::ip::udp::endpoint>& listed,
                  const std::vector<asio::ip::address>& own) {
  if (!reaches_here(a, own)) return true;
  // A peer on this machine lists only addresses that reach it here; those are then its way in.
  return std::all_of(listed.begin(), listed.end(), [&own](const asio::ip::udp::endpoint& e) {
    return reaches_here(e.address(), own);
  });
}

std::vector<asio::ip::udp::endpoint> probe_order(std::vector<asio::ip::udp::endpoint> listed,
                                                 const std::vector<asio::ip::address>& own) {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& e : listed)
    if (punch_worthy(e.address(), listed, own) && !listed_in(out, e)) out.push_back(e);
  // Stable, so the peer's own order survives within the public and the private group.
  std::stable_partition(out.begin(), out.end(),
                        [](const asio::ip::udp::endpoint& e) { return !is_private(e.address()); });
  return out;
}

std::array<std::uint8_t, kPunchPacketSize> make_punch_packet(const PunchToken& token) {
  return make_packet(kPunchMagic, token);
}

std::optional<PunchToken> read_punch_packet(const std::uint8_t* data, std::size_t len) {
  return read_packet(kPunchMagic, data, len);
}

std::array<std::uint8_t, kPunchPacketSize> make_moved_packet(const PunchToken& token) {
  return make_packet(kMovedMagic, token);
}

std::optional<PunchToken> read_moved_packet(const std::uint8_t* data, std::size_t len) {
  return read_packet(kMovedMagic, data, len);
}

std::vector<std::uint8_t> encode_candidates(const Candidates& c) {
  std::vector<std::uint8_t> out;
  out.push_back(kCandidatesType);
  // GCC 12 takes the copy inside std::vector's range insert, after the one-byte push_back, for
  // one past that byte (-Warray-bounds, -Wstringop-overread): a false positive of its own; the
  // vector grows before it copies.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  out.insert(out.end(), c.token.begin(), c.token.end());
#pragma GCC diagnostic pop
  out.push_back(c.have_yours ? 1 : 0);
  // Addresses past the limit are left out silently; decode_candidates would refuse the whole
  // message for a larger count.
  std::size_t n = std::min(c.addresses.size(), kMaxCandidates);
  out.push_back(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = c.addresses[i];
    if (a.address().is_v4()) {
      out.push_back(4);
      auto b = a.address().to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(6);
      auto b = a.address().to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    // High byte first: port 4000 (0x0FA0) goes out as 0x0F, 0xA0.
    out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(a.port()));
  }
  return out;
}

std::optional<Candidates> decode_candidates(std::span<const std::uint8_t> d) {
  // At least 19 bytes: type, 16 of token, flag and count. This keeps the reads up to the count in
  // bounds; a message with no addresses is exactly this long.
  if (d.size() < 1 + kPunchTokenSize + 2 || d[0] != kCandidatesType) return std::nullopt;
  Candidates c;
  std::copy_n(d.begin() + 1, kPunchTokenSize, c.token.begin());
  std::size_t at = 1 + kPunchTokenSize;
  if (d[at] > 1) return std::nullopt;
  c.have_yours = d[at++] == 1;
  std::size_t n = d[at++];
  if (n > kMaxCandidates) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    if (at >= d.size()) return std::nullopt;
    std::uint8_t family = d[at++];
    std::size_t len = family == 4 ? 4 : family == 6 ? 16 : 0;
    // An unknown family has length 0 and fails the whole message, since the next entry could not
    // be found. The 2 covers the port, so the reads below need no check of their own.
    if (len == 0 || at + len + 2 > d.size()) return std::nullopt;
    asio::ip::address ip;
    if (family == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(at), 4, b.begin());
      ip = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(at), 16, b.begin());
      ip = asio::ip::address_v6(b);
    }
    at += len;
    auto port = static_cast<unsigned short>(d[at] << 8 | d[at + 1]);
    // Moved on before the filter below, so that a dropped address still leaves `at` on the next
    // entry.
    at += 2;
    // Addresses nobody can be reached at are dropped rather than probed.
    if (port == 0 || ip.is_unspecified() || ip.is_multicast()) continue;
    c.addresses.emplace_back(ip, port);
  }
  // Bytes left over after the counted entries make the whole message invalid.
  if (at != d.size()) return std::nullopt;
  return c;
}

}  // namespace bc::p2p::detail
