// The file manager's views that are not one folder: the newest files below a folder (of one kind,
// or of any kind for "recent"), and the standard places.
//
// The category walk goes depth first in the file system's order, at most six levels below the
// root (a child of the root is level 1), never follows a link below the root, and keeps ordinary
// files only. Unless `include_noise`, names beginning with "." and never-walked names are pruned
// (a folder's contents are not visited) and only files the index filter accepts are kept. The
// result is newest first (stable), cut to `limit` (0 counts as 1). Nothing is reported about what
// could not be read.
//
// Places: "Home" and the home folder's Downloads, Documents, Pictures, Music, Videos, Desktop and
// brindlecove-inbox, each only when it is a folder (links followed). The home folder is $HOME,
// else $USERPROFILE. Drive roots do not exist on Linux and are not probed.
// Any thread; no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fm/fm_entry.hpp"

namespace bc::core::fm {

inline constexpr int kCategoryScanDepth = 6;

std::vector<FmEntry> scan_recent_files(const std::filesystem::path& root, std::uint32_t limit,
                                       bool include_noise);
std::vector<FmEntry> scan_category_files(const std::filesystem::path& root,
                                         std::string_view category, std::uint32_t limit,
                                         bool include_noise);

// [label, path] pairs.
std::vector<std::pair<std::string, std::string>> fm_places();
std::string write_places(const std::vector<std::pair<std::string, std::string>>& places);

}  // namespace bc::core::fm
