// The names receives claim in their destination folders, recorded in history.db so that a start
// can take back those whose receive was killed.
//
// A receive claims its destination before its bytes arrive (an empty file, or an empty folder,
// made exclusively under a free name: unique_destination.hpp), so that a second receive of the
// same name picks another. A receive that ends hands the name on (filled) or gives it up
// (end_receive_claim); a process killed or crashed in between leaves an empty file or folder under
// the real name, which looks like a finished but empty download and pushes the next receive of
// that name to "name (2)". So each claim is recorded (table `name_claims`: the path as text, the
// device and inode numbers and the modification time of what was made, whether it is a folder,
// and the Unix second of the claim) from its creation until its receive ends, and is marked live
// in this process meanwhile.
//
// claim_receive_name(folder, name, as_folder): makes the claim (create_unique_file or
//   create_unique_directory, their errors unchanged) and records it in the history database of
//   the data directory: each candidate name before it is made (device and inode 0, so that a
//   kill right after the making leaves a record), then what was made. A record that cannot be
//   written is dropped: the receive goes on, only unprotected against a kill.
// end_receive_claim(claimed, received): the receive that holds `claimed` ended; a receive that
//   failed removes the claim when nothing filled it (release_unfilled_claim). The record goes in
//   either case. Never fails.
// remove_abandoned_claims(db): at start-up, for each recorded claim that no receive of this
//   process holds: when what is at its path is still what the claim made, untouched (the same
//   file or folder by device and inode, still empty, its modification time unchanged) and no
//   receive that began at or after the claim finished "done" into that path, it is removed (rmdir
//   for a folder: one something arrived in stays). A received file is never the claim (the
//   received one takes its name by a move), a file a person wrote into has bytes or a new time,
//   and a folder filled by its receive is not empty: those stay. A record made before its claim
//   (device and inode 0) counts what is at its path as the claim when that came into being at or
//   after the record and is empty. The record goes either way.
//   On the first start over a database that has no claims table yet (a build without claims
//   wrote it, and a receive it was killed in left its empty file under the real name), an empty
//   regular file that an unfinished receive row names (active and not running here, or stopped
//   as closed before it finished) is removed too, unless a receive that began at or after that
//   row finished "done" into its path.
//   Gives how many claims were removed; a database that does not open gives 0.
//
// Thread: any; one mutex guards the live set, held for one set operation; blocking file-system
// and database calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/engine/error.hpp"

namespace bc::core::history {

// The table of the names held by receives.
inline constexpr std::string_view kNameClaimsSchema =
    "CREATE TABLE IF NOT EXISTS name_claims (\n"
    "    path        TEXT PRIMARY KEY,\n"
    "    device      INTEGER NOT NULL,\n"
    "    inode       INTEGER NOT NULL,\n"
    "    is_folder   INTEGER NOT NULL,\n"
    "    modified_ns INTEGER NOT NULL,\n"
    "    claimed_at  INTEGER NOT NULL\n"
    ")";

engine::Result<std::filesystem::path> claim_receive_name(const std::filesystem::path& folder,
                                                         std::string_view name, bool as_folder);

void end_receive_claim(const std::filesystem::path& claimed, bool received);

std::size_t remove_abandoned_claims(const std::filesystem::path& db_path);

namespace claim_testing {
// For test builds that define it: called right after a claim is made, before its record is
// completed (it may block; a test kills the process there). Nothing happens in the product.
[[gnu::weak]] void after_made(const std::filesystem::path& claimed);
}  // namespace claim_testing

}  // namespace bc::core::history
