/*
 * Converts a peer address, meaning a device ID plus a set of transport addresses, to and from JSON
 * and a compact text code. Writing turns the address into JSON with a fixed member order, encodes
 * it as URL-safe base64 without padding and puts a prefix in front; parsing undoes these steps and
 * also takes a bare device ID. The read helpers check one JSON level each and hand the first error
 * up, so a caller gets a complete address or none. The ordering of custom addresses matters to
 * this path, since it decides which entries of the set count as equal. A separate function cleans
 * free-text notes.
 */
#include "core/addressing/address_code.hpp"

#include <algorithm>

#include "core/addressing/relay_url.hpp"
#include "core/engine/base64.hpp"
#include "core/engine/unicode.hpp"

namespace bc::core::addressing {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

using engine::Json;
using engine::OrderedJson;

// The range check comes before the cast, which would otherwise wrap: 256 would turn into 0.
Result<std::uint8_t> read_byte(const Json& value, std::string_view what) {
  auto n = engine::json_as_u64(value, what);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n > 255) return fail(EngineError::formatted("{} is not a byte", {what}));
  return static_cast<std::uint8_t>(*n);
}

// One bad element fails the whole array, so the result has as many bytes as the array has
// elements.
Result<std::vector<std::uint8_t>> read_bytes(const Json& value, std::string_view what) {
  if (!value.is_array()) return fail(EngineError::formatted("{} must be an array", {what}));
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto byte = read_byte(element, what);
    if (!byte) return std::unexpected(std::move(byte.error()));
    out.push_back(*byte);
  }
  return out;
}

// The members `names` of a record given as an object (any order, unknown members skipped) or as
// an array of exactly that many elements in that order.
Result<std::vector<const Json*>> record_members(const Json& value, std::string_view record,
                                                std::initializer_list<std::string_view> names) {
  // The pointers lead into value, so value must outlive them. They follow the order of names in
  // both forms, which lets callers pick members by index.
  std::vector<const Json*> members;
  if (value.is_object()) {
    for (auto name : names) {
      auto it = value.find(std::string(name));
      if (it == value.end()) {
        return fail(EngineError::formatted("missing field `{}` in {}", {name, record}));
      }
      // Only members that are asked for are checked for repetition; a repeated unknown member is
      // skipped like any other unknown one.
      if (engine::is_repeated_member(*it)) return fail(engine::repeated_key_error(name));
      members.push_back(&*it);
    }
    return members;
  }
  if (value.is_array()) {
    // With names {"id", "addrs"}, the array [X, Y] means the same as {"id": X, "addrs": Y}.
    // Nothing names the elements, so a missing or extra one is an error.
    if (value.size() != names.size()) {
      return fail(EngineError::formatted(
          "invalid length {}, expected {} with {} elements",
          {std::to_string(value.size()), record, std::to_string(names.size())}));
    }
    for (const auto& element : value) members.push_back(&element);
    return members;
  }
  return fail(EngineError::formatted("invalid type, expected {}", {record}));
}

// An object with exactly one member: its key and value.
Result<std::pair<std::string, const Json*>> single_member(const Json& value,
                                                          std::string_view what) {
  if (!value.is_object() || value.size() != 1) {
    return fail(EngineError::formatted("{} must be an object with one member", {what}));
  }
  // A key written twice can still count as one member, so the size check alone would let it
  // through.
  if (engine::is_repeated_member(value.begin().value())) {
    return fail(engine::repeated_key_error(value.begin().key()));
  }
  return std::pair<std::string, const Json*>(value.begin().key(), &value.begin().value());
}

// The data comes in two forms: Heap holds a byte array of any length, while Inline holds a full
// 30-byte array plus a size saying how many of those bytes are in use.
Result<CustomAddress> read_custom(const Json& value) {
  auto members = record_members(value, "custom address", {"id", "data"});
  if (!members) return std::unexpected(std::move(members.error()));
  CustomAddress custom;
  auto id = engine::json_as_u64(*(*members)[0], "custom address id");
  if (!id) return std::unexpected(std::move(id.error()));
  custom.id = *id;
  auto form = single_member(*(*members)[1], "custom address data");
  if (!form) return std::unexpected(std::move(form.error()));
  // The Heap form returns with is_inline and inline_size at their defaults, so every byte counts
  // as used.
  if (form->first == "Heap") {
    auto bytes = read_bytes(*form->second, "custom address data");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    custom.data = std::move(*bytes);
    return custom;
  }
  if (form->first != "Inline") {
    return fail(
        EngineError::formatted("unknown variant `{}`, expected `Inline` or `Heap`", {form->first}));
  }
  auto inline_members = record_members(*form->second, "inline custom data", {"size", "data"});
  if (!inline_members) return std::unexpected(std::move(inline_members.error()));
  auto size = read_byte(*(*inline_members)[0], "inline custom data size");
  if (!size) return std::unexpected(std::move(size.error()));
  auto bytes = read_bytes(*(*inline_members)[1], "inline custom data");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The array must be full whatever the size says: size 2 still needs 30 bytes. The messages here
  // spell out 30, so they have to change together with kInlineCustomBytes.
  if (bytes->size() != kInlineCustomBytes) {
    return fail("inline custom data must hold exactly 30 bytes");
  }
  if (*size > kInlineCustomBytes) return fail("inline custom data size exceeds 30 bytes");
  custom.is_inline = true;
  custom.inline_size = *size;
  // The bytes past size are kept too, because writing the address again must give a full array and
  // the ordering compares them.
  custom.data = std::move(*bytes);
  return custom;
}

// The single key selects the kind and is matched with its case, so "relay" is an unknown variant.
Result<TransportAddress> read_transport_address(const Json& value) {
  auto member = single_member(value, "transport address");
  if (!member) return std::unexpected(std::move(member.error()));
  const auto& [kind, inner] = *member;
  if (kind == "Relay") {
    auto text = engine::json_as_string(*inner, "relay URL");
    if (!text) return std::unexpected(std::move(text.error()));
    // The normalized URL is what gets stored, so two spellings with the same normal form end up as
    // one entry in the address set.
    auto url = normalize_relay_url(*text);
    if (!url) return std::unexpected(std::move(url.error()));
    return RelayAddress{std::move(*url)};
  }
  if (kind == "Ip") {
    auto text = engine::json_as_string(*inner, "socket address");
    if (!text) return std::unexpected(std::move(text.error()));
    auto address = parse_socket_address(*text);
    if (!address) return std::unexpected(std::move(address.error()));
    return *address;
  }
  if (kind == "Custom") {
    auto custom = read_custom(*inner);
    if (!custom) return std::unexpected(std::move(custom.error()));
    return std::move(*custom);
  }
  return fail(EngineError::formatted(
      "unknown variant `{}`, expected one of `Relay`, `Ip`, `Custom`", {kind}));
}

// Mirror of read_transport_address; the key names must match on both sides. OrderedJson keeps
// members in the order they are added, so equal addresses give equal text.
OrderedJson transport_address_json(const TransportAddress& address) {
  OrderedJson out = OrderedJson::object();
  if (const auto* relay = std::get_if<RelayAddress>(&address)) {
    out["Relay"] = relay->url;
  } else if (const auto* ip = std::get_if<SocketAddress>(&address)) {
    out["Ip"] = format_socket_address(*ip);
  } else {
    // Reached for whatever is neither a relay nor a socket address. Another alternative added to
    // the variant would make std::get throw here.
    const auto& custom = std::get<CustomAddress>(address);
    OrderedJson data = OrderedJson::object();
    if (custom.is_inline) {
      OrderedJson inline_form = OrderedJson::object();
      inline_form["size"] = custom.inline_size;
      // Writes the whole array, not just used_bytes(), since read_custom refuses an Inline form
      // with fewer bytes.
      inline_form["data"] = custom.data;
      data["Inline"] = std::move(inline_form);
    } else {
      data["Heap"] = custom.data;
    }
    OrderedJson body = OrderedJson::object();
    body["id"] = custom.id;
    body["data"] = std::move(data);
    out["Custom"] = std::move(body);
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> CustomAddress::used_bytes() const {
  if (!is_inline) return data;
  // The smaller of the two lengths keeps the end iterator inside data, even for an address that
  // was built by hand and not read by read_custom.
  const std::size_t n = std::min<std::size_t>(inline_size, data.size());
  return {data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Compares the id, then the bytes in use, then the form. An Inline address of size 2 starting 1, 2
// ties with Heap [1, 2] on the bytes, and the Inline one sorts first.
std::strong_ordering CustomAddress::operator<=>(const CustomAddress& other) const {
  if (auto c = id <=> other.id; c != 0) return c;
  if (auto c = used_bytes() <=> other.used_bytes(); c != 0) return c;
  if (is_inline != other.is_inline) {
    return is_inline ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return data <=> other.data;  // the unused inline bytes, so distinct inputs never collapse
}

// The parsed value stays in this function until the end because members points into it.
Result<PeerAddress> read_peer_address_json(std::string_view json) {
  auto value = engine::parse_json(json);
  if (!value) return std::unexpected(std::move(value.error()));
  auto members = record_members(*value, "struct PeerAddress", {"id", "addrs"});
  if (!members) return std::unexpected(std::move(members.error()));
  auto id_text = engine::json_as_string(*(*members)[0], "id");
  if (!id_text) return std::unexpected(std::move(id_text.error()));
  auto id = parse_device_id(*id_text);
  if (!id) return std::unexpected(std::move(id.error()));
  const Json& addrs = *(*members)[1];
  if (!addrs.is_array()) return fail("invalid type, expected a sequence of addresses");
  PeerAddress address{*id, {}};
  // An empty array is fine and gives a peer with no known addresses. Equal entries collapse into
  // one on insert, and one unreadable entry fails the whole peer.
  for (const auto& element : addrs) {
    auto transport = read_transport_address(element);
    if (!transport) return std::unexpected(std::move(transport.error()));
    address.addrs.insert(std::move(*transport));
  }
  return address;
}

std::string write_peer_address_json(const PeerAddress& address) {
  OrderedJson out = OrderedJson::object();
  out["id"] = address.id.to_hex();
  OrderedJson addrs = OrderedJson::array();
  for (const auto& transport : address.addrs) addrs.push_back(transport_address_json(transport));
  out["addrs"] = std::move(addrs);
  return engine::write_json(out);
}

std::string format_address_code(const PeerAddress& address) {
  return std::string(kAddressCodePrefix) +
         engine::base64_encode(write_peer_address_json(address),
                               engine::Base64Variant::url_safe_unpadded);
}

Result<PeerAddress> parse_peer_address(std::string_view text) {
  const std::string_view trimmed = engine::trim_white_space(text);
  // Text with the prefix is committed to being an address code: if decoding fails, the error is
  // returned and the text is not tried as a device ID.
  if (trimmed.size() >= kAddressCodePrefix.size() && trimmed.starts_with(kAddressCodePrefix)) {
    auto bytes = engine::base64_decode(trimmed.substr(kAddressCodePrefix.size()),
                                       engine::Base64Variant::url_safe_unpadded);
    if (!bytes) return fail(EngineError::wrap("bad address code", std::move(bytes.error())));
    const std::string json(bytes->begin(), bytes->end());
    auto address = read_peer_address_json(json);
    if (!address) return fail(EngineError::wrap("bad address code", std::move(address.error())));
    return address;
  }
  auto id = parse_device_id(trimmed);
  if (!id) return fail(EngineError::wrap("not a device ID or address code", std::move(id.error())));
  // A bare device ID says who the peer is but not where, so the address set is empty.
  return PeerAddress{*id, {}};
}

// Keeps at most 500 characters and gives nullopt when nothing but white space is left.
std::optional<std::string> clean_note(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  std::size_t pos = 0;
  // The limit counts characters kept, not bytes read, so dropped control characters use up none of
  // it and a multi-byte character counts once.
  while (pos < text.size() && count < 500) {
    const auto c = engine::next_scalar(text, pos);
    // The loop ends only because next_scalar moves pos forward for an ill-formed byte as well.
    if (!c) continue;  // an ill-formed byte is no character to keep
    // Newline is the one control character kept: "a\r\nb" becomes "a\nb", and a tab is removed
    // without leaving a space.
    if (*c == U'\n' || (*c >= 0x20 && !(*c >= 0x7f && *c <= 0x9f))) {
      engine::append_utf8(kept, *c);
      ++count;
    }
  }
  // Trimming comes after the cut, so leading spaces count towards the limit: 500 spaces followed
  // by a word give nullopt.
  const std::string_view trimmed = engine::trim_white_space(kept);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace bc::core::addressing
