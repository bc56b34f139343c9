/*
 * Converts package manifests, their items and package summaries to and from JSON. Reading goes
 * through RecordSlots, which lines up a record's keys with the members of an object or the
 * elements of an array, so each reader can then fetch values by index and convert them with the
 * strict as_ functions. Absent required members are only noted while reading and are reported by a
 * final call to missing(), which every reader must make before it returns its record. Writing
 * produces objects, and leaves out optional members that have no value.
 */
#include "core/packages/package_records.hpp"

#include <limits>

namespace bc::core::packages {

using engine::EngineError;
using engine::fail;
using engine::Result;

using engine::Json;
using engine::OrderedJson;

namespace detail_records {

// Finds where each key's value is, without converting anything. An object is searched by key, and
// an array is matched by position, so the order of keys is part of the array form. The slots point
// into value, which must outlive them and stay unchanged. Anything but an object or array is a
// type failure.
Result<RecordSlots> RecordSlots::of(const Json& value, std::string_view record,
                                    const std::vector<std::string_view>& keys,
                                    std::size_t min_elements, std::size_t reported_min_length) {
  RecordSlots slots;
  slots.keys_ = keys;
  slots.slots_.assign(keys.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto it = value.find(std::string(keys[i]));
      // An absent key leaves its slot null; whether that is a failure depends on how the reader
      // asks for it. Members whose names are not in keys are never looked at, so they are ignored,
      // even when repeated.
      if (it == value.end()) continue;
      if (engine::is_repeated_member(*it)) return fail(engine::repeated_key_error(keys[i]));
      slots.slots_[i] = &*it;
    }
    return slots;
  }
  if (value.is_array()) {
    const std::size_t length = value.size();
    if (length < min_elements) {
      // The length in the message may be higher than the real one: an array of 1 element with a
      // reported minimum of 3 is reported as length 3. Whether the array is accepted depends on
      // min_elements alone.
      const std::size_t reported = std::max(length, reported_min_length);
      return fail(
          EngineError::formatted("invalid length {}, expected struct {} with {} elements",
                                 {std::to_string(reported), record, std::to_string(keys.size())}));
    }
    if (length > keys.size()) {
      return fail(EngineError::formatted(
          "invalid length {}, expected struct {} with {} elements (trailing elements)",
          {std::to_string(length), record, std::to_string(keys.size())}));
    }
    // A shorter array that passed the minimum leaves its last slots null. A summary has six keys
    // and a minimum of four, so four elements are enough and the two optional values count as
    // absent.
    for (std::size_t i = 0; i < length; ++i) slots.slots_[i] = &value[i];
    return slots;
  }
  return fail(
      EngineError::formatted("invalid type: {}, expected struct {}", {value.type_name(), record}));
}

// Notes the first absent index and returns null instead of failing at once, so the reader can go
// on. An explicit JSON null counts as present here and is left for the conversion to reject.
const Json* RecordSlots::required(std::size_t index) {
  const Json* found = slots_[index];
  if (found == nullptr && !first_missing_) first_missing_ = index;
  return found;
}

// Absent and explicit null mean the same for an optional member, and neither is noted as missing.
const Json* RecordSlots::optional(std::size_t index) const {
  const Json* found = slots_[index];
  return found == nullptr || found->is_null() ? nullptr : found;
}

// Unlike optional(), this hands back an explicit null as a value, so only a truly absent member
// gives a null pointer.
const Json* RecordSlots::defaulted(std::size_t index) const { return slots_[index]; }

// Meaningful only after every required() call of the record has been made. It names the first
// absent key in the order the reader asked for them, even when several are absent.
Result<void> RecordSlots::missing() const {
  if (!first_missing_) return {};
  return fail(EngineError::formatted("missing field `{}`", {keys_[*first_missing_]}));
}

namespace {
std::string field(std::string_view key) { return "field \"" + std::string(key) + "\""; }
std::unexpected<EngineError> invalid_type(std::string_view key, std::string_view wanted) {
  return fail(EngineError::formatted("invalid type: {} must be {}", {field(key), wanted}));
}
std::unexpected<EngineError> out_of_range(std::string_view key) {
  return fail(EngineError::formatted("invalid value: {} is out of range", {field(key)}));
}
}  // namespace

Result<std::string> as_text(const Json& value, std::string_view key) {
  if (!value.is_string()) return invalid_type(key, "a string");
  return value.get<std::string>();
}

Result<bool> as_bool(const Json& value, std::string_view key) {
  if (!value.is_boolean()) return invalid_type(key, "true or false");
  return value.get<bool>();
}

// nlohmann reads 1.0, 1e3 and numbers beyond 64 bits as floating point: not integers here.
Result<std::int64_t> as_i64(const Json& value, std::string_view key) {
  // The unsigned test must come first, because nlohmann's is_number_integer() is true for unsigned
  // values as well. The parser stores non-negative integers as unsigned, so 9223372036854775808,
  // one more than the largest signed value, arrives here and is refused instead of wrapping to a
  // negative number.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return out_of_range(key);
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return invalid_type(key, "an integer");
}

Result<std::uint64_t> as_unsigned(const Json& value, std::string_view key, std::uint64_t max) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > max) return out_of_range(key);
    return u;
  }
  // Unsigned values have already returned, so what gets here is stored as signed, which the parser
  // does for negative numbers. So -1 is reported as out of range, while 1.5 or a string is
  // reported as not an integer.
  if (value.is_number_integer()) return out_of_range(key);
  return invalid_type(key, "an integer");
}

}  // namespace detail_records

namespace {

using detail_records::RecordSlots;

constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

// Assigns the converted value of `slot` to `out` unless the slot is absent; a conversion failure
// is returned from the enclosing reader.
#define BC_READ_MEMBER(out, slot, convert)                                  \
  if (const Json* member_ = (slot)) {                                       \
    auto converted_ = convert;                                              \
    if (!converted_) return std::unexpected(std::move(converted_.error())); \
    out = std::move(*converted_);                                           \
  }

// The index given to required() must match the one used in keys, or a failure would name the wrong
// member. Conversion failures come before missing ones: an object holding only a "size" of "x" is
// refused for the type of size, not for the absent role. The array form needs all five elements.
Result<PackageItem> read_package_item(const Json& value) {
  static const std::vector<std::string_view> keys = {"role", "original_name", "entry", "size",
                                                     "hash"};
  auto slots = RecordSlots::of(value, "PackageItem", keys, 5);
  if (!slots) return std::unexpected(std::move(slots.error()));
  PackageItem item;
  BC_READ_MEMBER(item.role, slots->required(0), detail_records::as_text(*member_, keys[0]));
  BC_READ_MEMBER(item.original_name, slots->required(1),
                 detail_records::as_text(*member_, keys[1]));
  BC_READ_MEMBER(item.entry, slots->required(2), detail_records::as_text(*member_, keys[2]));
  BC_READ_MEMBER(item.size, slots->required(3),
                 detail_records::as_unsigned(*member_, keys[3], kU64Max));
  BC_READ_MEMBER(item.hash, slots->required(4), detail_records::as_text(*member_, keys[4]));
  if (auto missing = slots->missing(); !missing) return std::unexpected(std::move(missing.error()));
  return item;
}

// Stops at the first element that cannot be read and returns its failure, so no partial list gets
// out. An empty array gives an empty list.
Result<std::vector<PackageItem>> read_items(const Json& value) {
  if (!value.is_array()) {
    return fail(EngineError::formatted(
        "invalid type: {}, expected a sequence of struct PackageItem", {value.type_name()}));
  }
  std::vector<PackageItem> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    auto item = read_package_item(element);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// In the object form the note may be left out, but the array form needs all five elements, so a
// missing note has to be written there as null to keep items in fifth place.
Result<PackageManifest> read_package_manifest(const Json& value) {
  static const std::vector<std::string_view> keys = {"version", "id", "created_at", "note",
                                                     "items"};
  auto slots = RecordSlots::of(value, "PackageManifest", keys, 5);
  if (!slots) return std::unexpected(std::move(slots.error()));
  PackageManifest manifest;
  // The limit of 255 is the only check on the version here; a value of 2 is read and kept as it
  // is.
  BC_READ_MEMBER(manifest.version, slots->required(0),
                 detail_records::as_unsigned(*member_, keys[0], 255));
  BC_READ_MEMBER(manifest.id, slots->required(1), detail_records::as_text(*member_, keys[1]));
  BC_READ_MEMBER(manifest.created_at, slots->required(2),
                 detail_records::as_i64(*member_, keys[2]));
  BC_READ_MEMBER(manifest.note, slots->optional(3), detail_records::as_text(*member_, keys[3]));
  // Failures inside the list come back as the item reader worded them, without the item's
  // position.
  BC_READ_MEMBER(manifest.items, slots->required(4), read_items(*member_));
  if (auto missing = slots->missing(); !missing) return std::unexpected(std::move(missing.error()));
  return manifest;
}

// With an ordered J, the members are written in the order they are assigned here, so moving a line
// changes the output.
template <class J>
J item_to_json(const PackageItem& item) {
  J out = J::object();
  out["role"] = item.role;
  out["original_name"] = item.original_name;
  out["entry"] = item.entry;
  out["size"] = item.size;
  out["hash"] = item.hash;
  return out;
}

// Shared by both summary writers so that they cannot drift apart in which members they write. A
// note or voice name without a value is left out, which read_package_summary takes the same way as
// null.
template <class J>
J summary_to_json(const PackageSummary& summary) {
  J out = J::object();
  out["id"] = summary.id;
  out["created_at"] = summary.created_at;
  out["title"] = summary.title;
  out["item_count"] = summary.item_count;
  if (summary.note) out["note"] = *summary.note;
  if (summary.voice_name) out["voice_name"] = *summary.voice_name;
  return out;
}

}  // namespace

std::string write_package_manifest_json(const PackageManifest& manifest) {
  OrderedJson out = OrderedJson::object();
  // Only version 1 is ever written, whatever the value holds.
  out["version"] = 1;
  out["id"] = manifest.id;
  out["created_at"] = manifest.created_at;
  if (manifest.note) out["note"] = *manifest.note;
  // The list is written even when there are no items, because the reader treats "items" as
  // required.
  OrderedJson items = OrderedJson::array();
  for (const auto& item : manifest.items) items.push_back(item_to_json<OrderedJson>(item));
  out["items"] = std::move(items);
  return engine::write_json_pretty(out);
}

// Parsing comes first and its failure is passed on unchanged; only well-formed JSON reaches the
// record reader.
Result<PackageManifest> read_package_manifest_json(std::string_view bytes) {
  auto value = engine::parse_json(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_package_manifest(*value);
}

OrderedJson package_summary_to_ordered_json(const PackageSummary& summary) {
  return summary_to_json<OrderedJson>(summary);
}

Json package_summary_to_json(const PackageSummary& summary) {
  return summary_to_json<Json>(summary);
}

// Only the first four keys are required. The optional ones must stay last, since an array may stop
// after the fourth element and is matched by position.
Result<PackageSummary> read_package_summary(const Json& value) {
  static const std::vector<std::string_view> keys = {"id",         "created_at", "title",
                                                     "item_count", "note",       "voice_name"};
  auto slots = RecordSlots::of(value, "PackageSummary", keys, 4);
  if (!slots) return std::unexpected(std::move(slots.error()));
  PackageSummary summary;
  BC_READ_MEMBER(summary.id, slots->required(0), detail_records::as_text(*member_, keys[0]));
  BC_READ_MEMBER(summary.created_at, slots->required(1), detail_records::as_i64(*member_, keys[1]));
  BC_READ_MEMBER(summary.title, slots->required(2), detail_records::as_text(*member_, keys[2]));
  // The limit keeps the count within 32 bits before it is stored, so 4294967296 is refused rather
  // than cut down to 0.
  BC_READ_MEMBER(summary.item_count, slots->required(3),
                 detail_records::as_unsigned(*member_, keys[3], kU32Max));
  BC_READ_MEMBER(summary.note, slots->optional(4), detail_records::as_text(*member_, keys[4]));
  BC_READ_MEMBER(summary.voice_name, slots->optional(5),
                 detail_records::as_text(*member_, keys[5]));
  if (auto missing = slots->missing(); !missing) return std::unexpected(std::move(missing.error()));
  return summary;
}

#undef BC_READ_MEMBER

}  // namespace bc::core::packages
