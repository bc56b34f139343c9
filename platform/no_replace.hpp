// Putting a file or a folder in place under a new name without ever replacing what is there: the
// one way this program publishes what it received, exported, renamed, trashed or saved.
//
// move_no_replace(from_dir, from, to_dir, to) moves the entry `from` (relative to the folder open
// at `from_dir`, or AT_FDCWD) to `to` (relative to `to_dir`) on the same file system, when nothing
// exists at `to` — a dangling link counts as something. It gives 0, or an errno value: EEXIST
// when the name is taken, EXDEV for another file system, the system's error otherwise; after a
// failure the entry is where it was and nothing new exists at `to`.
//
// The move is renameat2(RENAME_NOREPLACE). File systems without that flag (network and FUSE home
// folders answer EINVAL, ENOSYS or EOPNOTSUPP) get a fallback of the same guarantee:
//  - anything but a folder (a file, a link): linkat() to the new name, which refuses an existing
//    one, then unlinkat() of the old name; where the file system has no hard links either, the
//    claim below;
//  - a folder (and a file where there are no hard links): claim the new name exclusively (mkdir,
//    or open with O_CREAT|O_EXCL for a file), then rename(2) the entry onto it. A plain rename
//    replaces its target, but the only target it can meet is the empty claim made a moment
//    earlier: the claim succeeded, so the name was free; every writer of this program publishes
//    through this function and so meets the claim as a taken name; and rename(2) refuses to put
//    a folder over anything but an empty folder (ENOTEMPTY, ENOTDIR), so what someone else put
//    into the claim meanwhile is never lost (the move then fails with EEXIST and leaves it).
//    A failed rename takes the claim back when it is still the one made here.
// While the claim stands, the name shows an empty file or folder for a moment.
//
// Thread: any; only the file system is shared. Never follows a link at `to`.
#pragma once

#include <filesystem>

namespace bc::platform {

int move_no_replace(int from_dir, const char* from, int to_dir, const char* to);

// The same with paths (relative ones against the current folder).
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace bc::platform
