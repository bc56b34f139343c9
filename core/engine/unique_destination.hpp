// Free names in a destination folder, so that what arrives never replaces what is already there.
//
// Candidates, in order: the folder joined with `name`; then "{stem} ({n}){extension}" for n = 2 …
// 9999, where the extension is the text from the last '.' on (none when the only '.' is the
// first character or there is none) and the stem the text before it: photo.jpg → photo (2).jpg,
// archive.tar.gz → archive.tar (2).gz, .env → .env (2), "notes." → "notes (2).", README →
// README (2).
//
// A candidate is taken when anything exists at its path, a symbolic link included (dangling or
// not: writing or renaming there would go through or replace the link). Names are compared by
// the file system itself, so on a case-sensitive volume "Photo.jpg" is free beside "photo.jpg";
// either way nothing is replaced.
//
// When the name and every numbered name are taken the result is an error
// ("no free name for \"{name}\" in the destination folder"), never an existing path.
//
// unique_destination_path only looks: another writer may take the name before the caller uses
// it. The create/move forms close that gap: each claims its candidate atomically (O_CREAT|O_EXCL
// for a file, mkdir for a folder, platform::move_no_replace for a move) and goes on to the next
// candidate when the claim finds the name taken.
//
// Thread: any; only the file system is shared.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/engine/error.hpp"

namespace bc::core::engine {

inline constexpr int kLastNumberedName = 9999;

// The candidate for `n` (1 = the name itself).
std::string numbered_name(std::string_view name, int n);

Result<std::filesystem::path> unique_destination_path(const std::filesystem::path& folder,
                                                      std::string_view name);

// Called with each free-looking candidate just before it is created, so that what a process
// killed right after the creation leaves can be known as its own.
using BeforeCreating = std::function<void(const std::filesystem::path&)>;

// Creates an empty regular file (mode 0644 before the umask) under a free name; gives its path.
Result<std::filesystem::path> create_unique_file(const std::filesystem::path& folder,
                                                 std::string_view name,
                                                 const BeforeCreating& before = {});
// Creates an empty folder under a free name; gives its path.
Result<std::filesystem::path> create_unique_directory(const std::filesystem::path& folder,
                                                      std::string_view name,
                                                      const BeforeCreating& before = {});
// Removes a claim that create_unique_file or create_unique_directory made and that nothing
// filled: an empty regular file, or an empty folder (rmdir, so a folder something arrived in
// meanwhile stays). Anything else at the path — a link, a file with bytes — stays as it is.
// Never fails; true when the claim was removed.
bool release_unfilled_claim(const std::filesystem::path& claimed);

// Moves `source` (a file or a folder on the same file system) to a free name in `folder`; gives
// the new path. A failure other than a taken name (another file system, a missing source) is
// returned as the system's error and leaves the source where it was.
// `also_taken`, when given, marks further candidate names (the bare name, without the folder) as
// taken, for callers that keep a naming rule of their own on top of the file system's.
Result<std::filesystem::path> move_to_unique_destination(
    const std::filesystem::path& source, const std::filesystem::path& folder, std::string_view name,
    const std::function<bool(std::string_view)>& also_taken = {});

}  // namespace bc::core::engine
