// Strict JSON reading and the engine's two JSON writers.
//
// Reading: parse_json() accepts exactly one JSON value, with nothing but white space after it. It
// refuses NUL bytes anywhere in the text (nlohmann would silently stop there), an object that
// repeats a key (checked while parsing, before any value is kept), ill-formed UTF-8, and nesting
// deeper than 128 levels. parse_json_last_key_wins() is the lenient form for the few readers that
// decode a service answer generically, where a repeated key keeps its last value.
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

#include <cstdint>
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

// Field readers on an object value; `object` that is not an object fails.
Result<std::string> json_string(const Json& object, std::string_view key);
Result<std::optional<std::string>> json_optional_string(const Json& object, std::string_view key);
Result<std::int64_t> json_i64(const Json& object, std::string_view key);
Result<std::optional<std::int64_t>> json_optional_i64(const Json& object, std::string_view key);
Result<std::uint64_t> json_u64(const Json& object, std::string_view key);
Result<std::optional<std::uint64_t>> json_optional_u64(const Json& object, std::string_view key);
Result<std::uint32_t> json_u32(const Json& object, std::string_view key);
Result<std::optional<std::uint32_t>> json_optional_u32(const Json& object, std::string_view key);
Result<bool> json_bool(const Json& object, std::string_view key);
Result<std::optional<bool>> json_optional_bool(const Json& object, std::string_view key);
// The member itself (any type); fails when absent.
Result<const Json*> json_member(const Json& object, std::string_view key);

// The same readers for ordered values.
Result<std::string> json_string(const OrderedJson& object, std::string_view key);
Result<std::optional<std::string>> json_optional_string(const OrderedJson& object,
                                                        std::string_view key);
Result<std::int64_t> json_i64(const OrderedJson& object, std::string_view key);
Result<std::optional<std::int64_t>> json_optional_i64(const OrderedJson& object,
                                                      std::string_view key);
Result<std::uint64_t> json_u64(const OrderedJson& object, std::string_view key);
Result<std::optional<std::uint64_t>> json_optional_u64(const OrderedJson& object,
                                                       std::string_view key);
Result<std::uint32_t> json_u32(const OrderedJson& object, std::string_view key);
Result<std::optional<std::uint32_t>> json_optional_u32(const OrderedJson& object,
                                                       std::string_view key);
Result<bool> json_bool(const OrderedJson& object, std::string_view key);
Result<std::optional<bool>> json_optional_bool(const OrderedJson& object, std::string_view key);
Result<const OrderedJson*> json_member(const OrderedJson& object, std::string_view key);

// Whole-value conversions used by the field readers, for array elements and the like.
// `what` names the value in the error ("item 3", "size", ...).
Result<std::string> json_as_string(const Json& value, std::string_view what);
Result<std::int64_t> json_as_i64(const Json& value, std::string_view what);
Result<std::uint64_t> json_as_u64(const Json& value, std::string_view what);
Result<std::string> json_as_string(const OrderedJson& value, std::string_view what);
Result<std::int64_t> json_as_i64(const OrderedJson& value, std::string_view what);
Result<std::uint64_t> json_as_u64(const OrderedJson& value, std::string_view what);

// Record order.
std::string write_json(const OrderedJson& value);
std::string write_json_pretty(const OrderedJson& value);
// Byte order of keys (nlohmann::json keeps its keys sorted).
std::string write_json_sorted(const Json& value);
std::string write_json_sorted_pretty(const Json& value);

}  // namespace bc::core::engine
