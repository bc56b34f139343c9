// Setting a damaged database file aside so that a fresh one can take its name, keeping the
// damaged one for whoever wants to look at it or recover from it.
//
// set_aside_damaged_database(db) moves `db` to "<name>.damaged-<UTC time as YYYYMMDD-HHMMSS>"
// beside it (a taken name gets "-2", "-3" … after the time), never over anything
// (move_no_replace), and then the files SQLite keeps beside it under the same name with their
// suffix ("-wal", "-shm", "-journal"): a write-ahead log left beside a fresh file would be played
// into it. A companion that cannot be moved is removed, for the same reason. Gives the new path
// of the database file, or the errno of the failed move of the file itself (nothing moved then).
//
// Thread: any; only the file system is shared.
#pragma once

#include <expected>
#include <filesystem>

namespace bc::platform {

std::expected<std::filesystem::path, int> set_aside_damaged_database(
    const std::filesystem::path& db);

}  // namespace bc::platform
