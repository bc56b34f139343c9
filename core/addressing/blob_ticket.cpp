/*
 * Converts blob tickets between a struct, their byte layout and their text. Writing goes from an
 * endpoint's address to a `BlobTicket`, then to bytes, then to base32 behind the prefix. Reading
 * undoes this with a small cursor that checks bounds on each read, and returns at the first error.
 * The two byte-level functions must handle the fields in the same order, so a change to one needs
 * the matching change in the other.
 */
#include "core/addressing/blob_ticket.hpp"

#include <cstring>

#include "core/addressing/relay_url.hpp"
#include "core/engine/base32.hpp"
#include "core/engine/leb128.hpp"
#include "core/engine/unicode.hpp"

namespace bc::core::addressing {

using engine::base32_decode;
using engine::base32_encode;
using engine::EngineError;
using engine::fail;
using engine::format_template;
using engine::is_valid_utf8;
using engine::leb128_append;
using engine::leb128_decode;
using engine::Result;

namespace {

// Written as the first byte; the reader refuses any other value before it looks at the rest.
constexpr std::uint8_t kVersion = 0;

// Asio's `to_bytes` gives network order, which is the order the ticket needs, so the bytes are
// copied as they are. IPv4 fills only the first 4 bytes of the array. An IPv6 scope id is not
// carried over.
addressing::SocketAddress to_socket_address(const asio::ip::udp::endpoint& endpoint) {
  addressing::SocketAddress out;
  const auto ip = endpoint.address();
  out.port = endpoint.port();
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    std::memcpy(out.address.data(), b.data(), b.size());
  } else {
    out.is_v6 = true;
    const auto b = ip.to_v6().to_bytes();
    std::memcpy(out.address.data(), b.data(), b.size());
  }
  return out;
}

// Reads the ticket bytes front to back; every read reports whether the bytes ran out.
class Reader {
 public:
  // Keeps a view, not a copy, so the decoded bytes must outlive the reader.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<std::uint8_t> byte(std::string_view what) {
    if (pos_ >= bytes_.size()) return fail(truncated(what));
    return bytes_[pos_++];
  }
  Result<std::span<const std::uint8_t>> take(std::size_t n, std::string_view what) {
    // Subtracting keeps this correct for huge `n`, which may come straight from the ticket; `pos_
    // + n` could wrap round and pass. It relies on `pos_` never exceeding the size, which each
    // read preserves.
    if (bytes_.size() - pos_ < n) return fail(truncated(what));
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Result<std::uint64_t> varint(std::string_view what) {
    auto v = leb128_decode(bytes_.subspan(pos_));
    // A number cut off by the end of the bytes is reported here as malformed, not as "ends
    // before".
    if (!v) return fail(invalid(format_template("malformed {}", {what})));
    pos_ += v->length;
    return v->value;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

  static EngineError invalid(std::string reason) {
    return EngineError::context("invalid ticket bytes", std::move(reason));
  }

 private:
  static EngineError truncated(std::string_view what) {
    return invalid(format_template("ends before the {}", {what}));
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

BlobTicket blob_ticket_from_address(const p2p::PeerAddress& address, const blobs::BlobHash& hash,
                                    blobs::BlobFormat format) {
  BlobTicket ticket;
  ticket.device_id = addressing::DeviceId(address.id.bytes());
  ticket.relay_url = address.relay_url;
  // The set sorts the endpoints and merges equal ones, including those that differed only in the
  // scope id dropped by the conversion.
  for (const auto& endpoint : address.direct_addresses)
    ticket.direct_addresses.insert(to_socket_address(endpoint));
  ticket.format = format;
  ticket.hash = hash;
  return ticket;
}

std::vector<std::uint8_t> blob_ticket_bytes(const BlobTicket& ticket) {
  std::vector<std::uint8_t> out;
  // The size of a ticket with no relay URL and no addresses: 1 + 32 + 1 + 1 + 1 + 32 = 68 bytes.
  // Longer tickets just grow the vector.
  out.reserve(68);
  out.push_back(kVersion);
  const auto& id = ticket.device_id.bytes();
  out.insert(out.end(), id.begin(), id.end());
  if (ticket.relay_url) {
    out.push_back(1);
    leb128_append(out, ticket.relay_url->size());
    out.insert(out.end(), ticket.relay_url->begin(), ticket.relay_url->end());
  } else {
    out.push_back(0);
  }
  // The set already holds the ticket's order; two entries that differ only in scope id would
  // be one address on the wire, so they are written once.
  std::vector<const addressing::SocketAddress*> unique;
  for (const auto& a : ticket.direct_addresses) {
    if (!unique.empty() && unique.back()->is_v6 == a.is_v6 && unique.back()->address == a.address &&
        unique.back()->port == a.port)
      continue;
    unique.push_back(&a);
  }
  // The count has to be taken after repeats are removed, since the reader expects exactly this
  // many addresses to follow.
  leb128_append(out, unique.size());
  for (const auto* a : unique) {
    out.push_back(a->is_v6 ? 1 : 0);
    out.insert(out.end(), a->address.begin(), a->address.begin() + (a->is_v6 ? 16 : 4));
    // Ports take one to three bytes: 4433 is 34 * 128 + 81, written as 0xD1 0x22.
    leb128_append(out, a->port);
  }
  out.push_back(static_cast<std::uint8_t>(ticket.format));
  out.insert(out.end(), ticket.hash.bytes.begin(), ticket.hash.bytes.end());
  return out;
}

std::string write_blob_ticket(const BlobTicket& ticket) {
  return std::string(kBlobTicketPrefix) + base32_encode(blob_ticket_bytes(ticket));
}

Result<BlobTicket> read_blob_ticket(std::string_view text) {
  if (text.size() < kBlobTicketPrefix.size() || text.substr(0, 4) != kBlobTicketPrefix)
    return fail("expected prefix \"blob\"");
  std::string rest(text.substr(4));
  // Raises only ASCII letters, so either case is read; other characters go to the decoder
  // unchanged.
  for (char& c : rest)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto decoded = base32_decode(rest);
  if (!decoded) return fail(std::move(decoded.error()).with_context("invalid base32"));

  Reader r(*decoded);
  BlobTicket ticket;
  auto version = r.byte("version");
  if (!version) return fail(std::move(version.error()));
  if (*version != kVersion) return fail(Reader::invalid("unknown version"));

  auto id = r.take(32, "device id");
  if (!id) return fail(std::move(id.error()));
  std::array<std::uint8_t, 32> id_bytes;
  std::memcpy(id_bytes.data(), id->data(), 32);

  auto relay_flag = r.byte("relay flag");
  if (!relay_flag) return fail(std::move(relay_flag.error()));
  if (*relay_flag > 1) return fail(Reader::invalid("bad relay flag"));
  if (*relay_flag == 1) {
    auto length = r.varint("relay URL length");
    if (!length) return fail(std::move(length.error()));
    // The length is checked against the bytes left before the string is built, so an absurd length
    // fails without a large allocation.
    auto url = r.take(*length, "relay URL");
    if (!url) return fail(std::move(url.error()));
    std::string url_text(url->begin(), url->end());
    if (!is_valid_utf8(url_text)) return fail(Reader::invalid("relay URL is not UTF-8"));
    // The normalised result is used only as a check. The ticket keeps the URL as written, so
    // writing it again gives the same URL bytes.
    if (!addressing::normalize_relay_url(url_text))
      return fail(Reader::invalid("relay URL does not parse"));
    ticket.relay_url = std::move(url_text);
  }

  auto count = r.varint("address count");
  if (!count) return fail(std::move(count.error()));
  // Nothing is reserved from the count, so an inflated one simply runs into the end of the bytes.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto family = r.byte("address family");
    if (!family) return fail(std::move(family.error()));
    if (*family > 1) return fail(Reader::invalid("bad address family"));
    addressing::SocketAddress a;
    a.is_v6 = *family == 1;
    auto ip = r.take(a.is_v6 ? 16 : 4, "address");
    if (!ip) return fail(std::move(ip.error()));
    std::memcpy(a.address.data(), ip->data(), ip->size());
    auto port = r.varint("port");
    if (!port) return fail(std::move(port.error()));
    // Must come before the narrowing cast, which would turn 65536 into port 0.
    if (*port > 0xffff) return fail(Reader::invalid("port out of range"));
    a.port = static_cast<std::uint16_t>(*port);
    // The writer puts each address once, in ascending order; anything else was not written by
    // it and is refused rather than put in order.
    if (!ticket.direct_addresses.empty() && !(*ticket.direct_addresses.rbegin() < a))
      return fail(Reader::invalid("addresses out of order or repeated"));
    ticket.direct_addresses.insert(a);
  }

  auto format = r.byte("format");
  if (!format) return fail(std::move(format.error()));
  // Checked first so that the cast yields only the two formats the ticket defines.
  if (*format > 1) return fail(Reader::invalid("bad format"));
  ticket.format = static_cast<blobs::BlobFormat>(*format);

  auto hash = r.take(32, "hash");
  if (!hash) return fail(std::move(hash.error()));
  ticket.hash = blobs::BlobHash::from_bytes(hash->first<32>());
  if (!r.at_end()) return fail(Reader::invalid("bytes after the hash"));

  // Done last, so damaged bytes are reported as such, and this separate message means the layout
  // was sound but the id is not a usable key.
  if (!addressing::is_curve_point(id_bytes))
    return fail(
        EngineError::context("ticket verification failed", "not a valid Ed25519 public key"));
  ticket.device_id = addressing::DeviceId(id_bytes);
  return ticket;
}

}  // namespace bc::core::addressing
