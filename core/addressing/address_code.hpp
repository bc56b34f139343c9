// Peer addresses and their text form, the address code, and the note cleaner.
//
// A PeerAddress names a device (its DeviceId) and the ordered set of transport addresses at which
// it can be reached: relay URLs, socket addresses and custom transports, ordered by kind in that
// order and then by value, without duplicates.
//
// JSON form (compact, members in this order):
//   {"id":"<64 hex>","addrs":[{"Relay":"<url>"},{"Ip":"<socket address>"},
//     {"Custom":{"id":<u64>,"data":{"Inline":{"size":<u8>,"data":[30 bytes]}}}}, ...]}
// with "Heap":[bytes] in place of "Inline" for heap-held custom data.
// AddressCode: "qzaddr" + unpadded base64url of that JSON's bytes. The prefix is case-sensitive.
//
// Reading (`parse_peer_address`) trims Unicode white space, then reads an address code (text of at
// least 6 bytes beginning "qzaddr") or a bare device id. Failures:
//   "bad address code"                 around the base64 or JSON error of a code;
//   "not a device ID or address code"  around the device-id error of anything else.
// The JSON reader accepts members in any order, skips unknown members, refuses a missing or
// repeated "id" or "addrs", also accepts [id, addrs] as an array, and refuses trailing text.
//
// Thread: pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/addressing/device_id.hpp"
#include "core/addressing/socket_address.hpp"
#include "core/engine/error.hpp"
#include "core/engine/json.hpp"

namespace bc::core::addressing {

using engine::Result;

inline constexpr std::string_view kAddressCodePrefix = "qzaddr";

// A relay server, held in the URL standard's serialised form.
struct RelayAddress {
  std::string url;
  auto operator<=>(const RelayAddress&) const = default;
};

// A custom transport's address. Inline data always holds 30 bytes of which `inline_size` are in
// use; heap data holds any number of bytes.
struct CustomAddress {
  std::uint64_t id = 0;
  bool is_inline = false;
  std::uint8_t inline_size = 0;
  std::vector<std::uint8_t> data;

  // The bytes in use: the first `inline_size` inline bytes, or all heap bytes.
  std::vector<std::uint8_t> used_bytes() const;
  // By id, then by the bytes in use; equal bytes order inline before heap.
  std::strong_ordering operator<=>(const CustomAddress& other) const;
  bool operator==(const CustomAddress& other) const { return (*this <=> other) == 0; }
};

inline constexpr std::size_t kInlineCustomBytes = 30;

// One transport address; the variant's index gives the kind order Relay < Ip < Custom.
using TransportAddress = std::variant<RelayAddress, SocketAddress, CustomAddress>;

struct PeerAddress {
  DeviceId id;
  std::set<TransportAddress> addrs;

  bool operator==(const PeerAddress&) const = default;
};

Result<PeerAddress> parse_peer_address(std::string_view text);
std::string format_address_code(const PeerAddress& address);

// The compact JSON form, and the reader of its decoded bytes (cause texts only; callers add the
// "bad address code" context).
std::string write_peer_address_json(const PeerAddress& address);
Result<PeerAddress> read_peer_address_json(std::string_view json);

// Keeps line feeds and every character from U+0020 up except U+007F..U+009F, stops after 500 kept
// characters, trims white space at both ends; nothing left gives none.
std::optional<std::string> clean_note(std::string_view text);

}  // namespace bc::core::addressing
