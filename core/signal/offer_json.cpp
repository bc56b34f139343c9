/*
 * Converts an Offer to a generic JSON value and reads one back, refusing values of the wrong type,
 * range or length. Both record readers hand a field table and an assign callback to read_record,
 * which walks the object or array, stores members by index and marks them in seen. The caller then
 * checks seen for required members, so a badly typed member is reported before a missing one. A
 * package inside an offer goes through the same walk with its own table.
 */
#include "core/signal/offer_json.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace bc::core::signal {
namespace {

using engine::Json;

// Names a value for an error message. Booleans and numbers are quoted, as in "integer `7`", while
// the contents of strings, arrays and objects are left out.
std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

EngineError invalid_type(const Json& value, std::string_view expected) {
  return EngineError::formatted("invalid type: {}, expected {}", {kind_of(value), expected});
}

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}
Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
// Accepts integers from 0 to max; expected is only the wording for the error. With max at
// 4294967295, 4294967296 is refused as an invalid value, whereas 1.5 is refused as an invalid
// type.
Result<std::uint64_t> read_u64(const Json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) {
      return fail(EngineError::formatted("invalid value: integer `{}`, expected {}",
                                         {std::to_string(u), expected}));
    }
    return u;
  }
  // is_number_integer is also true for unsigned values, so this test must follow the unsigned one.
  // What reaches it is held as signed, which is how a parsed -1 arrives.
  if (v.is_number_integer()) {
    return fail(
        EngineError::formatted("invalid value: integer `{}`, expected {}", {v.dump(), expected}));
  }
  return fail(invalid_type(v, expected));
}
// The JSON library holds a parsed non-negative integer as unsigned, so both storage kinds have to
// be handled to cover the whole signed range.
Result<std::int64_t> read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Checked before the cast: 9223372036854775808 is one past the limit and would turn negative.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(
          EngineError::formatted("invalid value: integer `{}`, expected i64", {std::to_string(u)}));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail(invalid_type(v, "i64"));
}
// Null gives an empty optional, while "" gives a present, empty text.
Result<std::optional<std::string>> read_optional_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto text = read_text(v);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

EngineError missing(std::string_view key) {
  return EngineError::formatted("missing field `{}`", {key});
}
EngineError invalid_length(std::size_t n, std::string_view expected) {
  return EngineError::formatted("invalid length {}, expected {}", {std::to_string(n), expected});
}

// Reads `fields` (record order) from an object or an array of at least `required_count`
// elements; `assign(index, value)` stores one member. Optional trailing members may be left off
// an array.
template <class Assign>
Result<void> read_record(const Json& value, const std::array<std::string_view, 8>& fields,
                         std::size_t field_count, std::size_t min_array,
                         std::string_view struct_name, std::size_t reported_empty, Assign assign,
                         std::array<bool, 8>& seen) {
  // A failure may leave the caller's record partly filled, so callers must drop it when this
  // returns an error. field_count, not the array's size of 8, is the number of real names in
  // fields.
  const std::string expected = "struct " + std::string(struct_name);
  if (value.is_array()) {
    if (value.size() < min_array) {
      // An empty array reports a length chosen by the caller: 1 for an Offer, 0 for a
      // PackageSummary.
      const std::size_t n = value.empty() ? reported_empty : value.size();
      return fail(
          invalid_length(n, expected + " with " + std::to_string(field_count) + " elements"));
    }
    if (value.size() > field_count) {
      return fail(invalid_length(value.size(),
                                 expected + " with " + std::to_string(field_count) + " elements"));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto stored = assign(i, value[i]);
      if (!stored) return stored;
      // Marks presence, not content: a null accepted for an optional member counts as seen too.
      seen[i] = true;
    }
    return {};
  }
  if (!value.is_object()) return fail(invalid_type(value, expected));
  // Members come in the object's key order, not record order, so with both file_count and name
  // badly typed the error is about file_count.
  for (const auto& [key, member] : value.items()) {
    // Stopping at field_count keeps an empty key from matching the "" entries that pad a shorter
    // table; it is skipped like other unknown keys.
    for (std::size_t i = 0; i < field_count; ++i) {
      if (fields[i] != key) continue;
      auto stored = assign(i, member);
      if (!stored) return stored;
      seen[i] = true;
      break;
    }
  }
  return {};
}

Result<packages::PackageSummary> read_summary(const Json& value) {
  // The order is the array form's order and the index the switch below uses, so table, switch and
  // required count must change together. The two empty names only fill the array to 8.
  static constexpr std::array<std::string_view, 8> kFields = {
      "id", "created_at", "title", "item_count", "note", "voice_name", "", ""};
  packages::PackageSummary summary;
  std::array<bool, 8> seen{};
  auto read = read_record(
      value, kFields, 6, 4, "PackageSummary", 0,
      [&](std::size_t i, const Json& v) -> Result<void> {
        switch (i) {
          case 0: {
            auto t = read_text(v);
            if (!t) return std::unexpected(std::move(t.error()));
            summary.id = std::move(*t);
            return {};
          }
          case 1: {
            auto n = read_i64(v);
            if (!n) return std::unexpected(std::move(n.error()));
            summary.created_at = *n;
            return {};
          }
          case 2: {
            auto t = read_text(v);
            if (!t) return std::unexpected(std::move(t.error()));
            summary.title = std::move(*t);
            return {};
          }
          case 3: {
            auto n = read_u64(v, UINT32_MAX, "u32");
            if (!n) return std::unexpected(std::move(n.error()));
            // Cannot lose bits, since read_u64 has already refused anything above UINT32_MAX.
            summary.item_count = static_cast<std::uint32_t>(*n);
            return {};
          }
          case 4: {
            auto t = read_optional_text(v);
            if (!t) return std::unexpected(std::move(t.error()));
            summary.note = std::move(*t);
            return {};
          }
          // Only index 5 arrives here, because read_record stays below the field count of 6.
          default: {
            auto t = read_optional_text(v);
            if (!t) return std::unexpected(std::move(t.error()));
            summary.voice_name = std::move(*t);
            return {};
          }
        }
      },
      seen);
  if (!read) return std::unexpected(std::move(read.error()));
  // Matters for the object form; an array with fewer than 4 elements was already refused.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return fail(missing(kFields[i]));
  }
  return summary;
}

}  // namespace

// Members that read_offer_json requires are written even when empty or zero, so the result can be
// read back.
Json offer_to_json_value(const Offer& offer) {
  Json value = Json::object();
  value["request_id"] = offer.request_id;
  value["name"] = offer.name;
  value["size"] = offer.size;
  value["file_count"] = offer.file_count;
  value["is_folder"] = offer.is_folder;
  value["ticket"] = offer.ticket;
  // Left out rather than written as null; the reader takes either as absent.
  if (offer.note) value["note"] = *offer.note;
  if (offer.package) {
    const auto& p = *offer.package;
    Json package = Json::object();
    package["id"] = p.id;
    package["created_at"] = p.created_at;
    package["title"] = p.title;
    package["item_count"] = p.item_count;
    if (p.note) package["note"] = *p.note;
    if (p.voice_name) package["voice_name"] = *p.voice_name;
    value["package"] = std::move(package);
  }
  return value;
}

Result<Offer> read_offer_json(const Json& value) {
  static constexpr std::array<std::string_view, 8> kFields = {
      "request_id", "name", "size", "file_count", "is_folder", "ticket", "note", "package"};
  Offer offer;
  std::array<bool, 8> seen{};
  auto read = read_record(
      value, kFields, 8, 6, "Offer", 1,
      [&](std::size_t i, const Json& v) -> Result<void> {
        switch (i) {
          case 0:
          case 1:
          // Three texts share one branch, and the index picks which member receives the value.
          case 5: {
            auto t = read_text(v);
            if (!t) return std::unexpected(std::move(t.error()));
            (i == 0 ? offer.request_id : i == 1 ? offer.name : offer.ticket) = std::move(*t);
            return {};
          }
          case 2: {
            // The limit is the type's own maximum, so here only negative or non-integer values are
            // refused.
            auto n = read_u64(v, UINT64_MAX, "u64");
            if (!n) return std::unexpected(std::move(n.error()));
            offer.size = *n;
            return {};
          }
          case 3: {
            auto n = read_u64(v, UINT32_MAX, "u32");
            if (!n) return std::unexpected(std::move(n.error()));
            offer.file_count = static_cast<std::uint32_t>(*n);
            return {};
          }
          case 4: {
            auto b = read_bool(v);
            if (!b) return std::unexpected(std::move(b.error()));
            offer.is_folder = *b;
            return {};
          }
          case 6: {
            auto t = read_optional_text(v);
            if (!t) return std::unexpected(std::move(t.error()));
            offer.note = std::move(*t);
            return {};
          }
          default: {
            // Handled before read_summary, which would refuse null as an invalid type.
            if (v.is_null()) {
              offer.package.reset();
              return {};
            }
            auto summary = read_summary(v);
            // The inner error is passed on as it is, so "missing field `item_count`" does not say
            // that it came from the package.
            if (!summary) return std::unexpected(std::move(summary.error()));
            offer.package = std::move(*summary);
            return {};
          }
        }
      },
      seen);
  if (!read) return std::unexpected(std::move(read.error()));
  // request_id, when missing, reads as the empty text; the rest are required in record order.
  for (std::size_t i = 1; i < 6; ++i) {
    if (!seen[i]) return fail(missing(kFields[i]));
  }
  return offer;
}

}  // namespace bc::core::signal
