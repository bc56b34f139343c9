// Small decisions about names and sizes shared by the file features: which folders are never
// walked, which files are litter, what kind a file is, whether it is meaningful to a person, and
// whether a file found under an indexed or scanned root is worth keeping.
//
// Every function is pure: no file-system access, no failure, at most temporary lower-cased
// copies. Names are UTF-8 texts (a file-system name that is not valid UTF-8 is turned into text
// with U+FFFD first); comparisons fold ASCII A-Z to a-z only, so non-ASCII letters compare as
// they are. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace bc::core::fm {

// The seven kind words `classify_file_kind` answers.
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindVideo = "video";
inline constexpr std::string_view kKindAudio = "audio";
inline constexpr std::string_view kKindDocument = "document";
inline constexpr std::string_view kKindArchive = "archive";
inline constexpr std::string_view kKindApp = "app";
inline constexpr std::string_view kKindOther = "other";

// True when the whole lower-cased name is one of the 21 never-walked folder names.
bool is_skipped_folder_name(std::string_view name);

// True when the lower-cased name is litter left by systems and programs (desktop.ini, "~$…",
// "….part", …). A one-character name is never litter.
bool is_litter_file_name(std::string_view name);

// The kind word of the name's lower-cased extension (text after the last '.', the whole name
// when it has none); "other" when the table does not know it.
std::string_view classify_file_kind(std::string_view name);

// The noise rule: false for empty files, litter, svg/gif, small images, images named like
// interface assets below 1 MiB, small videos and small audio files.
bool is_meaningful_file(std::string_view name, std::uint64_t size);

// True when any component of `path` (as text) is a never-walked folder name.
bool path_has_skipped_folder(const std::filesystem::path& path);

// The index filter for a file at `path` of `size` bytes found under `root`: rejects empty files,
// paths without a file name, litter, files inside a never-walked folder below the root (the
// root's own components are not tested), and then applies the noise rule.
bool should_index_entry(const std::filesystem::path& root, const std::filesystem::path& path,
                        std::uint64_t size);

}  // namespace bc::core::fm
