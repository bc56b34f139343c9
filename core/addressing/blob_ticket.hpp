// Blob tickets: the text that lets another device fetch what this device shares. It names the
// sharing device (id, optional relay URL, direct socket addresses) and the blob (root hash and
// format). Writer and reader on different devices must agree byte for byte.
//
// Ticket bytes, in order: version byte 0; the 32-byte device id; relay flag (0 absent, 1 present);
// when present, the URL's UTF-8 byte count as unsigned LEB128 and the bytes; the number of direct
// addresses (LEB128); each address in ascending order (IPv4 before IPv6, then address bytes, then
// port; no duplicates) as a family byte (0 IPv4, 1 IPv6), 4 or 16 address bytes in network order
// and the port as LEB128; the format byte (0 raw blob, 1 hash sequence); the 32-byte hash.
// Text: "blob" then the bytes in unpadded RFC 4648 base32, all lower case.
//
// Reading requires the exact lower-case prefix "blob"; the rest may be in either case. Failures
// are EngineErrors of four kinds, told apart by message: "expected prefix \"blob\"", "invalid
// base32" (with the decoder's reason as cause), "invalid ticket bytes" (with the reason) and
// "ticket verification failed" (the device id is not an Ed25519 point). Bytes after the hash, and
// direct addresses out of ascending order or repeated, are refused as invalid ticket bytes: this
// format never writes any. The receiver shows none of these
// texts; it reports its own message around them.
//
// Thread: pure functions.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "blobs/hash.hpp"
#include "core/addressing/device_id.hpp"
#include "core/addressing/socket_address.hpp"
#include "core/engine/error.hpp"
#include "p2p/address.hpp"

namespace bc::core::addressing {

using engine::Result;

inline constexpr std::string_view kBlobTicketPrefix = "blob";

struct BlobTicket {
  addressing::DeviceId device_id;
  std::optional<std::string> relay_url;
  // Scope ids never travel in a ticket; they are always 0 here.
  std::set<addressing::SocketAddress> direct_addresses;
  blobs::BlobFormat format = blobs::BlobFormat::raw;
  blobs::BlobHash hash;

  friend bool operator==(const BlobTicket&, const BlobTicket&) = default;
};

// The ticket for a blob served by the endpoint reachable at `address`: its id, its relay URL and
// every direct socket address (scope ids dropped, duplicates once).
BlobTicket blob_ticket_from_address(const p2p::PeerAddress& address, const blobs::BlobHash& hash,
                                    blobs::BlobFormat format);

// The ticket bytes (without the text form).
std::vector<std::uint8_t> blob_ticket_bytes(const BlobTicket& ticket);
// The text form; cannot fail.
std::string write_blob_ticket(const BlobTicket& ticket);
Result<BlobTicket> read_blob_ticket(std::string_view text);

}  // namespace bc::core::addressing
