// Address records: where an endpoint says it can be reached, signed with its own key, so that a
// peer holding only its id can find it through a lookup service that it need not trust.
//
// An endpoint publishes its record to its home relay (relay_protocol.hpp: publish frame), which
// keeps the latest one per id and answers lookups by id. Both sides check a record before using
// it: the signature must be the id's, the id must be the one published under or asked for, and
// the record must be fresh (issued no more than kAddressRecordLifetime ago and not ahead of the
// checker's clock by more than kAddressRecordClockSkew). A relay cannot forge or alter a record;
// it can only withhold one or hand out an older, still fresh one.
//
// Encoding (all integers big-endian):
//   version      1 byte, 1
//   id           32 bytes
//   issued       8 bytes, Unix seconds
//   relay URL    2-byte length (0: none) + that many bytes of "relay://…" text
//   addresses    1-byte count (at most kAddressRecordMaxAddresses), each: family (4 or 6),
//                4 or 16 address bytes, 2-byte port
//   signature    64 bytes, Ed25519 by id over "brindlecove address record v1" NUL + all bytes
//                before the signature
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/address.hpp"
#include "p2p/error.hpp"
#include "p2p/identity.hpp"

namespace bc::p2p {

constexpr std::chrono::seconds kAddressRecordLifetime{3600};
constexpr std::chrono::seconds kAddressRecordClockSkew{300};
constexpr std::size_t kAddressRecordMaxAddresses = 16;
// No valid record is larger: relay URLs are short and the address list is bounded.
constexpr std::size_t kAddressRecordMaxSize = 1024;

struct AddressRecord {
  PeerAddress address;  // the id, the relay and the direct addresses
  std::int64_t issued = 0;  // Unix seconds
};

// The signed encoding of `address` as of `issued`. The id in `address` is replaced by the key's
// own; addresses beyond the limit are left out.
std::vector<std::uint8_t> sign_address_record(const SecretKey& key, PeerAddress address,
                                              std::int64_t issued);

// Decodes and checks a record: well-formed, signed by its own id, that id equal to `expected`,
// and fresh at `now` (Unix seconds). Errors are ErrorCode::invalid_argument with a message saying
// which check failed.
Result<AddressRecord> verify_address_record(std::span<const std::uint8_t> bytes,
                                            const EndpointId& expected, std::int64_t now);

// The system clock in Unix seconds, the clock records are issued and checked against.
std::int64_t unix_now();

}  // namespace bc::p2p
