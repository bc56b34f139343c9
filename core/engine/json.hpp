// Strict JSON reading and the engine's two JSON writers.
//
// Reading: parse_json() accepts exactly one JSON value, with nothing but white space after it. It
// refuses NUL bytes anywhere in the text (nlohmann would silently stop there), ill-formed UTF-8,
// and nesting deeper than 128 levels. A key that an object gives more than once is kept as one
// member holding the repeated-key marker (is_repeated_member) in place of any of its values:
// every field reader below refuses that member with repeated_key_error, so a record fails when
// one of its own keys is given twice, while a member it skips is skipped whatever it holds (a
// repeated key inside it, or its own key repeated). A reader that looks members up itself checks
// is_repeated_member. The marker is no JSON value: a parsed value is read, never written back.
// parse_json_last_key_wins() is the lenient form for the few readers that decode a service
// answer generically, where a repeated key keeps its last value and no marker is left.
//
// Field helpers read one member of an object value. Integers must be written as integers: 1.0,
// 1e3 and numbers beyond 64 bits are not integers, and the value must fit the requested type.
// A required field that is absent fails; an optional field that is absent or null is none.
//
// Writing: records whose field order is fixed are nlohmann::ordered_json, written in insertion
// order (write_json compact, write_json_pretty with two-space indentation); values whose keys go
// in ascending byte order are nlohmann::json, written by write_json_sorted. Writers never fail:
// ill-formed UTF-8 in a string is replaced by U+FFFD; non-ASCII text is written as is.
//
// Every failure is an EngineError whose message describes what was wrong and where.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/engine/error.hpp"

namespace bc::core::engine {

using Json = nlohmann::json;                 // keys in ascending byte order
using OrderedJson = nlohmann::ordered_json;  // keys in insertion order

// Maximum nesting of arrays and objects that the readers accept.
inline constexpr int kMaxJsonDepth = 128;

Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_json_ordered(std::string_view text);
// Duplicate keys keep their last value; every other rule of parse_json applies.
Result<Json> parse_json_last_key_wins(std::string_view text);

// Either JSON value type: the readers below work on both.
template <class J>
concept JsonValue = std::same_as<J, Json> || std::same_as<J, OrderedJson>;

// A member whose key its object gave more than once (parse_json's marker).
template <JsonValue J>
bool is_repeated_member(const J& member) {
  return member.is_discarded();
}
// "duplicate key \"{key}\" in a JSON object".
EngineError repeated_key_error(std::string_view key);

// Whole-value conversions, for array elements and the like. `what` names the value in the
// error ("item 3", "field \"size\"", ...). Integers must be written as integers and fit.
// json_member gives the member itself (any type) and fails when `object` is not an object or the
// member is absent; json_optional_member gives nullptr when it is absent or JSON null. Both fail
// with repeated_key_error for a key given twice.
namespace detail_json {
std::string field_name(std::string_view key);
}  // namespace detail_json

template <JsonValue J>
Result<std::string> json_as_string(const J& value, std::string_view what) {
  if (!value.is_string()) return fail(EngineError::formatted("{} must be a string", {what}));
  return value.template get<std::string>();
}

// nlohmann reads 1.0, 1e3 and anything beyond 64 bits as floating-point numbers: those are
// refused here, as is any integer that does not fit.
template <JsonValue J>
Result<std::int64_t> json_as_i64(const J& value, std::string_view what) {
  if (value.is_number_unsigned()) {
    const auto u = value.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(EngineError::formatted("{} is out of range", {what}));
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return fail(EngineError::formatted("{} must be an integer", {what}));
}

template <JsonValue J>
Result<std::uint64_t> json_as_u64(const J& value, std::string_view what) {
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>();
  if (value.is_number_integer()) return fail(EngineError::formatted("{} is out of range", {what}));
  return fail(EngineError::formatted("{} must be an integer", {what}));
}

template <JsonValue J>
Result<std::uint32_t> json_as_u32(const J& value, std::string_view what) {
  auto wide = json_as_u64(value, what);
  if (!wide) return std::unexpected(std::move(wide.error()));
  if (*wide > std::numeric_limits<std::uint32_t>::max()) {
    return fail(EngineError::formatted("{} is out of range", {what}));
  }
  return static_cast<std::uint32_t>(*wide);
}

template <JsonValue J>
Result<bool> json_as_bool(const J& value, std::string_view what) {
  if (!value.is_boolean()) return fail(EngineError::formatted("{} must be true or false", {what}));
  return value.template get<bool>();
}

template <JsonValue J>
Result<const J*> json_member(const J& object, std::string_view key) {
  if (!object.is_object()) return fail("expected a JSON object");
  const auto it = object.find(std::string(key));
  if (it == object.end()) {
    return fail(EngineError::formatted("missing {}", {detail_json::field_name(key)}));
  }
  if (is_repeated_member(*it)) return fail(repeated_key_error(key));
  return &*it;
}

template <JsonValue J>
Result<const J*> json_optional_member(const J& object, std::string_view key) {
  if (!object.is_object()) return fail("expected a JSON object");
  const auto it = object.find(std::string(key));
  if (it != object.end() && is_repeated_member(*it)) return fail(repeated_key_error(key));
  if (it == object.end() || it->is_null()) return static_cast<const J*>(nullptr);
  return &*it;
}

namespace detail_json {
// The value read from member `key` with `convert`, failing when the member is absent.
template <class J, class Convert>
auto required(const J& object, std::string_view key, Convert convert)
    -> decltype(convert(object, key)) {
  auto found = json_member(object, key);
  if (!found) return std::unexpected(std::move(found.error()));
  return convert(**found, field_name(key));
}
// The value read from member `key` with `convert`, none when absent or null.
template <class J, class Convert>
auto optional(const J& object, std::string_view key, Convert convert)
    -> Result<std::optional<typename decltype(convert(object, key))::value_type>> {
  using T = typename decltype(convert(object, key))::value_type;
  auto found = json_optional_member(object, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr) return std::optional<T>();
  auto value = convert(**found, field_name(key));
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}
}  // namespace detail_json

// Field readers on an object value; `object` that is not an object fails. Required fields fail
// when absent ("missing field \"key\""); optional ones are none when absent or null.
template <JsonValue J>
Result<std::string> json_string(const J& object, std::string_view key) {
  return detail_json::required(object, key, json_as_string<J>);
}
template <JsonValue J>
Result<std::optional<std::string>> json_optional_string(const J& object, std::string_view key) {
  return detail_json::optional(object, key, json_as_string<J>);
}
template <JsonValue J>
Result<std::int64_t> json_i64(const J& object, std::string_view key) {
  return detail_json::required(object, key, json_as_i64<J>);
}
template <JsonValue J>
Result<std::optional<std::int64_t>> json_optional_i64(const J& object, std::string_view key) {
  return detail_json::optional(object, key, json_as_i64<J>);
}
template <JsonValue J>
Result<std::uint64_t> json_u64(const J& object, std::string_view key) {
  return detail_json::required(object, key, json_as_u64<J>);
}
template <JsonValue J>
Result<std::optional<std::uint64_t>> json_optional_u64(const J& object, std::string_view key) {
  return detail_json::optional(object, key, json_as_u64<J>);
}
template <JsonValue J>
Result<std::uint32_t> json_u32(const J& object, std::string_view key) {
  return detail_json::required(object, key, json_as_u32<J>);
}
template <JsonValue J>
Result<std::optional<std::uint32_t>> json_optional_u32(const J& object, std::string_view key) {
  return detail_json::optional(object, key, json_as_u32<J>);
}
template <JsonValue J>
Result<bool> json_bool(const J& object, std::string_view key) {
  return detail_json::required(object, key, json_as_bool<J>);
}
template <JsonValue J>
Result<std::optional<bool>> json_optional_bool(const J& object, std::string_view key) {
  return detail_json::optional(object, key, json_as_bool<J>);
}

// Record order.
std::string write_json(const OrderedJson& value);
std::string write_json_pretty(const OrderedJson& value);
// Byte order of keys (nlohmann::json keeps its keys sorted).
std::string write_json_sorted(const Json& value);
std::string write_json_sorted_pretty(const Json& value);

}  // namespace bc::core::engine
