// One entry of the file manager (`FmEntry`) and the listing of one folder.
//
// fm_entry_for_path reads the entry's own metadata (a link is described as the link: never a
// folder, its own length as size); nothing when that fails or the path has no last component.
// list_folder lists a folder in the file system's order, hides dot names and, unless `hidden`,
// what the clean view hides (never-walked folders, files the noise rule rejects), then sorts:
// folders first, then by the names' full Unicode lower-case forms as UTF-8 bytes (stable).
// Failure: "cannot open {folder}" around the system's error. Texts from names and paths are
// lossy UTF-8 (U+FFFD). Any thread; no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::fm {

using engine::Result;

struct FmEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t modified_at = 0;
  std::string kind;
};

std::optional<FmEntry> fm_entry_for_path(const std::filesystem::path& path);

Result<std::vector<FmEntry>> list_folder(const std::filesystem::path& folder, bool hidden);

// The full Unicode lower-case form of UTF-8 text (the listing's sort key).
std::string unicode_lower(std::string_view text);

// JSON: {"name","path","is_dir","size","modified_at","kind"} in that order; a list as an array.
std::string write_fm_entries(const std::vector<FmEntry>& entries);

}  // namespace bc::core::fm
