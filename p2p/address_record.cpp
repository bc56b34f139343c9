/*
 * Builds and checks signed address records. sign_address_record writes the fields in a fixed order
 * and signs them, and verify_address_record reads them in the same order through Reader, so the
 * two must change together. signed_message gives both sides the same bytes to sign and to check.
 * Verification goes from size and version to the signature and id, then to the remaining fields,
 * and last to freshness.
 */
#include "p2p/address_record.hpp"

#include <sodium.h>

#include <string_view>

#include "p2p/relay_protocol.hpp"

namespace bc::p2p {

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::string_view kContext = "brindlecove address record v1";
// Signer and verifier share this limit. With 16 IPv6 addresses the largest record is 1 + 32 + 8 +
// 2 + 512 + 1 + 16 * 19 + 64 = 924 bytes, which must stay within kAddressRecordMaxSize.
constexpr std::size_t kMaxUrl = 512;

// The context text and the zero byte keep a signature the same key made over some other kind of
// message from passing as one over a record.
std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> m(kContext.begin(), kContext.end());
  m.push_back(0);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Reads the encoding front to back; every read fails once the bytes run out.
struct Reader {
  std::span<const std::uint8_t> rest;
  // Stays false after the first failed read, so several reads can be made and tested once.
  bool ok = true;

  std::span<const std::uint8_t> take(std::size_t n) {
    if (!ok || rest.size() < n) {
      ok = false;
      return {};
    }
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
  // Big-endian: the bytes 0x13 0x88 give 0x13 << 8 | 0x88 = 5000. A failed read gives 0, which
  // only ok tells from a real zero.
  std::uint64_t number(std::size_t n) {
    auto b = take(n);
    std::uint64_t v = 0;
    for (auto x : b) v = v << 8 | x;
    return v;
  }
};

}  // namespace

std::int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 counts as 0, so the result is never negative.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::vector<std::uint8_t> sign_address_record(const SecretKey& key, PeerAddress address,
                                              std::int64_t issued) {
  std::vector<std::uint8_t> out;
  out.push_back(kVersion);
  auto id = key.public_key();
  // GCC 12 takes the copy inside std::vector's range insert, after the one-byte push_back, for
  // one past that byte (-Warray-bounds, -Wstringop-overread): a false positive of its own; the
  // vector grows before it copies.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
#pragma GCC diagnostic pop
  auto t = static_cast<std::uint64_t>(issued);
  // Most significant byte first, as Reader::number(8) expects.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(t >> (8 * i)));
  std::string url = address.relay_url.value_or("");
  // An overlong URL is left out whole, since a cut one would name something else. The record then
  // simply carries no relay.
  if (url.size() > kMaxUrl) url.clear();
  put16(out, static_cast<std::uint16_t>(url.size()));
  out.insert(out.end(), url.begin(), url.end());
  std::size_t n = std::min(address.direct_addresses.size(), kAddressRecordMaxAddresses);
  out.push_back(static_cast<std::uint8_t>(n));
  // The first n addresses are kept, in order. Callers should pass no port 0 and no unspecified or
  // multicast address, because verify_address_record refuses the whole record for one such entry.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& ep = address.direct_addresses[i];
    if (ep.address().is_v4()) {
      out.push_back(4);
      auto b = ep.address().to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(6);
      auto b = ep.address().to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    put16(out, ep.port());
  }
  auto sig = relay_sign(key, signed_message(out));
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

Result<AddressRecord> verify_address_record(std::span<const std::uint8_t> bytes,
                                            const EndpointId& expected, std::int64_t now) {
  auto bad = [](const std::string& why) {
    return fail(ErrorCode::invalid_argument, "address record refused: " + why);
  };
  // The lower bound matters for the split below: with fewer bytes than a signature the subtraction
  // would wrap around.
  if (bytes.size() > kAddressRecordMaxSize || bytes.size() < kRelaySignatureSize)
    return bad("wrong size");
  auto body = bytes.first(bytes.size() - kRelaySignatureSize);
  auto signature = bytes.last(kRelaySignatureSize);
  Reader r{body};
  // An empty body reads as version 0 and is refused here too.
  if (r.number(1) != kVersion) return bad("unknown version");
  auto idb = r.take(EndpointId::size);
  // Must come before the copy, since a failed take returns an empty span and id_bytes would stay
  // unset.
  if (!r.ok) return bad("truncated");
  std::array<std::uint8_t, EndpointId::size> id_bytes;
  std::copy(idb.begin(), idb.end(), id_bytes.begin());
  EndpointId id(id_bytes);
  // The signature is checked before anything else is believed.
  if (!relay_verify(id, signed_message(body), signature)) return bad("the signature does not match");
  if (id != expected) return bad("it is the record of " + id.to_hex() + ", not of " + expected.to_hex());
  AddressRecord rec;
  rec.address.id = id;
  rec.issued = static_cast<std::int64_t>(r.number(8));
  auto url_len = static_cast<std::size_t>(r.number(2));
  if (url_len > kMaxUrl) return bad("relay URL too long");
  auto url = r.take(url_len);
  // Covers the issue time and the URL length as well, because ok keeps any earlier failure.
  if (!r.ok) return bad("truncated");
  // Length 0 leaves relay_url unset rather than holding an empty string.
  if (url_len > 0) {
    std::string text(url.begin(), url.end());
    if (!parse_relay_url(text)) return bad("malformed relay URL");
    rec.address.relay_url = std::move(text);
  }
  auto n = r.number(1);
  if (n > kAddressRecordMaxAddresses) return bad("too many addresses");
  for (std::uint64_t i = 0; i < n && r.ok; ++i) {
    auto family = r.number(1);
    asio::ip::address ip;
    if (family == 4) {
      auto b = r.take(4);
      if (!r.ok) break;
      asio::ip::address_v4::bytes_type a;
      std::copy(b.begin(), b.end(), a.begin());
      ip = asio::ip::address_v4(a);
    } else if (family == 6) {
      auto b = r.take(16);
      if (!r.ok) break;
      asio::ip::address_v6::bytes_type a;
      std::copy(b.begin(), b.end(), a.begin());
      ip = asio::ip::address_v6(a);
    } else {
      return bad("unknown address family");
    }
    auto port = static_cast<unsigned short>(r.number(2));
    // A short read leaves the loop and is reported as truncated after it.
    if (!r.ok) break;
    if (port == 0 || ip.is_unspecified() || ip.is_multicast()) return bad("unusable address");
    rec.address.direct_addresses.emplace_back(ip, port);
  }
  if (!r.ok) return bad("truncated");
  // A valid signature does not rule out extra bytes, as the signer may have put them in the body.
  if (!r.rest.empty()) return bad("trailing bytes");
  // Both limits are inclusive: a record issued at T passes while now is between T - 300 and T +
  // 3600. Testing the future side first bounds issued, so adding the lifetime on the next line
  // cannot overflow for a huge value.
  if (rec.issued > now + kAddressRecordClockSkew.count()) return bad("issued in the future");
  if (rec.issued + kAddressRecordLifetime.count() < now) return bad("expired");
  return rec;
}

}  // namespace bc::p2p
