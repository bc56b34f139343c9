// The user's trash in the freedesktop layout: a trashed entry is renamed
// into `files/` of a trash folder on the same file system and described by
// `info/{name}.trashinfo` (its original path and the deletion time), so the desktop's own trash
// view lists it and can restore it.
//
// Which trash: the home trash ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) when it lies on the
// entry's file system; otherwise the top folder of the entry's mount: `$top/.Trash/$uid` when
// `$top/.Trash` is a real folder with the sticky bit, else `$top/.Trash-$uid` (created 0700). The
// entry is never copied: a trash on another file system is never used.
//
// `path` must be absolute with a canonical parent; the entry itself is not followed (a link is
// trashed as the link). The info file is created exclusively before the rename and removed again
// when the rename fails; the rename replaces nothing (move_no_replace), and a taken name in the
// trash takes the next free "{name} ({n})" form.
// Errors: a text describing the failure (the refused path or the system's error). Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace bc::platform {

// Moves `path` into the trash; gives the path it now has inside `files/`.
std::expected<std::filesystem::path, std::string> move_to_trash(const std::filesystem::path& path);

// The home trash folder (not created), or empty when no home folder is known.
std::filesystem::path home_trash_folder();

}  // namespace bc::platform
