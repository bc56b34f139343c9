// The records that describe a transfer package: its manifest (stored inside the package as
// ".brindlecove/package.json"), the manifest's items and the summary that travels with an offer.
// Plain values; fields in record order. Optional members are std::optional (absent = none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bc::core::packages {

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

}  // namespace bc::core::packages
