// The file manager's changes to the file system: check a new name, make a folder, rename in
// place, copy or move into a folder under a free name, move to the trash.
//
// Nothing here replaces an existing entry: new folders and copies are created exclusively
// (mkdir, O_EXCL), renames and moves use platform::move_no_replace, and a taken name takes the next free
// "{stem} ({n}){ending}" form (core/engine/unique_destination.hpp).
//
// Copying (`copy_entry`) follows a selected link and links to folders below it, and stops with
// "a link leads back into the folder being copied" when a folder would be entered twice on one
// branch (same device and inode), or when a link leads into the copy itself: to the destination,
// a folder above it or a folder the copy made. A source that is missing, unreadable or neither a
// file nor a folder leaves nothing in the destination. Below the source, pipes, sockets, devices
// and followed links that lead nowhere are left out; any other entry that cannot be read (a folder
// without search permission, a path too long) ends the copy with its error, keeping what was
// copied; an error met below the source begins with that entry's path ("{path}: {reason}"), and
// the copy then says that it stopped there and how many files it had copied, and where
// (kCopyStopped after it). A move whose rename fails (another file
// system) copies without following any link (links are recreated as links), refuses cycles the same
// way, and deletes the source only after a copy in which every entry was copied; deleting never
// follows a link.
//
// Failures are EngineErrors: the texts below, or the system's description of an I/O failure.
// Name checks come before any change. Any thread; no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/error.hpp"

namespace bc::core::fm {

using engine::Result;

inline constexpr std::string_view kNameNotAllowed = "that name is not allowed";
inline constexpr std::string_view kAlreadyExists = "'{}' already exists here";
inline constexpr std::string_view kCannotRenameRoot = "cannot rename the root";
inline constexpr std::string_view kNotAFolder = "destination is not a folder";
inline constexpr std::string_view kBadSource = "bad source";
inline constexpr std::string_view kCopyIntoItself = "cannot copy a folder into itself";
inline constexpr std::string_view kMoveIntoItself = "cannot move a folder into itself";
inline constexpr std::string_view kLinkCycle = "a link leads back into the folder being copied";
inline constexpr std::string_view kIncompleteCopy =
    "some entries could not be copied, so the source was kept";
inline constexpr std::string_view kNulInPath = "a path or name holds a NUL character";
// After the error of the entry a folder copy stopped at: the count, "file" or "files", the copy.
inline constexpr std::string_view kCopyStopped =
    " — the copy stopped there, with {} {} of the folder copied to {}";
inline constexpr std::string_view kCopyStoppedEmpty =
    " — the copy stopped there, before anything of the folder was copied";
// A pipe, socket or device given to copy or zip, with its final name.
inline constexpr std::string_view kNeitherFileNorFolder = "'{}' is neither a file nor a folder";

// Refuses an empty name, one holding '/' or '\', ".", ".." (and NUL).
// The last component the way the page means it: trailing separators and "." ignored; none for a
// root, an empty path or one that ends in "..".
std::optional<std::filesystem::path> final_name(const std::filesystem::path& path);

Result<void> check_entry_name(std::string_view name);

Result<std::string> make_folder(const std::filesystem::path& folder, std::string_view name);
Result<std::string> rename_entry(const std::filesystem::path& path, std::string_view new_name);

Result<std::string> copy_entry(const std::filesystem::path& source,
                               const std::filesystem::path& dest_folder);
Result<std::string> move_entry(const std::filesystem::path& source,
                               const std::filesystem::path& dest_folder);

// The move's fallback on its own (copy without following links, then delete the source), for a
// target path already checked and chosen by the caller; used by move_entry when a rename fails.
Result<void> move_by_copy(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves one entry to the user's trash; "could not move to trash: {}" on failure. A relative path
// is made absolute against the current folder; the parent is canonicalised, the last component
// is kept, so a link is trashed itself.
Result<void> move_to_trash(const std::filesystem::path& path);

}  // namespace bc::core::fm
