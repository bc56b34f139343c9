// The records that describe a transfer package: its manifest (stored inside the package as
// ".brindlecove/package.json"), the manifest's items and the summary that travels with an offer.
// Plain values; fields in record order. Optional members are std::optional (absent = none).
//
// Reading (bytes or a decoded value): an object with its members in any order, unknown members
// skipped, or an array holding the members in record order (optional ones may be left off the
// end where the record allows it). Every member must have its type: integers written as integers
// and inside their ranges, null only for optional members (meaning absent). A required member
// missing fails naming the first such key in record order; from bytes, a repeated key and
// anything but white space after the value fail too. A failed read returns no partial record.
// Failures are EngineErrors whose message says what kind of failure it is ("invalid type: ...",
// "invalid length ...", "invalid value: ...", "missing field ...", "duplicate key ...", or the
// parser's syntax failure with line and column); callers add their own context.
//
// Writing never fails. The manifest is written pretty (two-space indentation, line feeds only,
// no final line feed, `note` left out when absent); a summary inside an offer is written compact
// with `note` and `voice_name` left out when absent.
//
// Thread: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/error.hpp"
#include "core/engine/json.hpp"

namespace bc::core::packages {

using engine::Result;

struct PackageItem {
  std::string role;           // "file" or "voice"
  std::string original_name;  // the item's name as the sender had it
  std::string entry;          // path inside the package folder, '/'-separated
  std::uint64_t size = 0;
  std::string hash;  // BLAKE3, 64 lower-case hex digits
};

struct PackageManifest {
  std::uint8_t version = 1;
  std::string id;  // 32 lower-case hex digits
  std::int64_t created_at = 0;
  std::optional<std::string> note;
  std::vector<PackageItem> items;
};

struct PackageSummary {
  std::string id;
  std::int64_t created_at = 0;
  std::string title;
  std::uint32_t item_count = 0;
  std::optional<std::string> note;
  std::optional<std::string> voice_name;
};

// The manifest's pretty-printed bytes, as stored in ".brindlecove/package.json".
std::string write_package_manifest_json(const PackageManifest& manifest);
// The bytes of a whole manifest file.
Result<PackageManifest> read_package_manifest_json(std::string_view bytes);

// A summary as a JSON object in record order (the offer's compact layout), or in key byte order.
engine::OrderedJson package_summary_to_ordered_json(const PackageSummary& summary);
engine::Json package_summary_to_json(const PackageSummary& summary);
// A summary from a decoded value (object or array form).
Result<PackageSummary> read_package_summary(const engine::Json& value);

namespace detail_records {

// The members of one record read from either form, in record order. Built by of(), which checks
// the value's kind and, for the array form, its length; `min_elements` is the array length
// without the optional members that may be left off the end.
class RecordSlots {
 public:
  static Result<RecordSlots> of(const engine::Json& value, std::string_view record,
                                const std::vector<std::string_view>& keys, std::size_t min_elements,
                                std::size_t reported_min_length = 0);

  // Member `index` of a required member: the value (JSON null included, which the conversion
  // refuses), or nullptr when it is absent, which missing() reports later.
  const engine::Json* required(std::size_t index);
  // Member `index` of an optional member: nullptr when absent or null.
  const engine::Json* optional(std::size_t index) const;
  // Member `index` when absence is allowed but null is not (`request_id`).
  const engine::Json* defaulted(std::size_t index) const;
  // The first required member found missing, in record order.
  Result<void> missing() const;

 private:
  std::vector<const engine::Json*> slots_;
  std::vector<std::string_view> keys_;
  std::optional<std::size_t> first_missing_;
};

// Member conversions with the reader's failure kinds: "invalid type: field \"key\" must be ..."
// and "invalid value: field \"key\" is out of range".
Result<std::string> as_text(const engine::Json& value, std::string_view key);
Result<bool> as_bool(const engine::Json& value, std::string_view key);
Result<std::int64_t> as_i64(const engine::Json& value, std::string_view key);
// Unsigned with `max` as the largest value accepted.
Result<std::uint64_t> as_unsigned(const engine::Json& value, std::string_view key,
                                  std::uint64_t max);

}  // namespace detail_records

}  // namespace bc::core::packages
