// Bringing stored notes and voice notes up to the vault's encrypted forms, and short-lived plain
// copies of private voice files for playback.
//
// migrate_vault(db_path): opens the database (busy timeout 2000 ms; creates no table), then
//   1. every `packages` note that is not null and does not start with "qzv:v1:" (ASCII case
//      ignored) is encrypted with the package id as associated text, checked by decrypting it
//      back ("note migration verification failed"), and written with an UPDATE that repeats the
//      old note in its WHERE clause, so a note changed meanwhile is left alone; when that update
//      changed the row, a received package's plain `Message.txt` in its folder is removed if its
//      bytes are exactly the note (failures ignored): a file edited since is the user's;
//   2. every voice item of a "done" package whose local path exists and does not end in ".qzv"
//      (ASCII case ignored) is encrypted into private_voice_path(db, package id, original name)
//      with the sanitised original name as associated text, checked by decrypting it and reading
//      the plain file again ("voice migration verification failed"), and its row repointed with
//      an UPDATE that repeats the old path. Only when that update changed exactly one row, and
//      only for a received package, is the plain file deleted (a failure to delete ends the run):
//      a sent package's recording is the user's own file, and with no row or several repointed
//      the plain file may still be needed.
//   Answers how many notes and voice files were converted (rows whose update took effect); the
//   first failure ends the run with its error, and what was done before stays done (a later run
//   finishes the rest).
// private_temp_folder(): the per-user playback folder,
//   platform::private_user_folder("brindlecove-private"): $XDG_RUNTIME_DIR/brindlecove-private
//   when the runtime folder is usable, else brindlecove-private in the user's folder of a random
//   name under the temporary folder (see platform/private_folder.hpp); 0700,
//   never a link nor someone else's folder.
// open_private_voice(path, folder): decrypts the private voice file (associated text: its file
//   name without the part from the last dot, "voice" when there is none usable) into
//   "voice-<16 hex digits>.<ext>" in `folder` (ext: after the safe name's last dot, else "m4a"),
//   first removing copies last written more than 900 s ago (failures ignored). Answers the copy's
//   path. Errors: the vault's ("invalid private voice file", "private vault is locked", ...) and
//   I/O errors of the folder and the copy; no copy is left on failure.
// Thread: any; one connection of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/engine/error.hpp"

namespace bc::core::vault {

using engine::Result;

Result<std::uint64_t> migrate_vault(const std::filesystem::path& db_path);

Result<std::filesystem::path> private_temp_folder();

Result<std::filesystem::path> open_private_voice(const std::filesystem::path& path,
                                                 const std::filesystem::path& folder);

}  // namespace bc::core::vault
