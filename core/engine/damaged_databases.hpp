// Databases found damaged, and the notices that tell the user so at the next window start.
//
// A database whose file is not a database (its header written over) or is malformed (a disk that
// lost a write) would fail every use for the life of the data directory. Such a file is set aside
// as "<name>.damaged-<time>" with the files SQLite keeps beside it (platform/set_aside.hpp), a
// fresh one takes its place, and a notice is kept for the user.
//
// check_history_db_at_start(db): opens `db` (a missing file is fine: nothing to check) and runs
//   PRAGMA quick_check; when the open or the check says "not a database" or "malformed", or the
//   check finds anything but "ok", the file is set aside, and what it still yields is salvaged
//   into a fresh file that takes its name (salvage_database). The notice added tells what was
//   kept and what was lost (kHistorySalvagedNotice), or, when nothing could be read (the schema
//   itself unreadable, or the salvage failed), kHistoryDamagedNotice: the history starts empty.
//   Run once at start, before anything else of the process opens the file. Returns where the
//   damaged file went, none when it was sound; a failure to set it aside is the error.
// salvage_database(damaged, fresh): a damaged file often has its tables whole while an index is
//   not (REINDEX and VACUUM then fail on it). Copies every table `damaged` (opened read-only)
//   still yields into a new file at `fresh` (created exclusively; nothing there is replaced):
//   the tables' own definitions, then the indexes (so a unique index keeps its rule), then the
//   rows of each table read by a plain scan that uses no index, in the order settings, contacts,
//   packages, package_items, transfers, then the others by name; a row its table's constraints
//   refuse is left out, and a table whose scan fails keeps the rows read before it. Then the
//   triggers and views, the AUTOINCREMENT counters and user_version. One transaction: none when
//   the schema cannot be read or the copy cannot be written (`fresh` is then removed).
// add_startup_notice(text): keeps one notice (a line of `startup-notices` in the data directory,
//   appended; a line break in the text becomes a space).
// take_startup_notices(): the notices kept so far, oldest first, and forgets them, so each is
//   shown once (the file is renamed away before it is read: a notice added meanwhile stays for
//   the next call). None when there are none or the data directory is unknown.
//
// Thread: any.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::engine {

// The notices' texts; "{}" is the path the damaged file was kept at.
inline constexpr std::string_view kHistoryDamagedNotice =
    "The history database was damaged and has been started afresh: transfers, contacts and "
    "settings begin empty, and you may need to sign in again. The damaged file was kept as {}.";
// "{kept}" lists the tables and their row counts; "{lost}" what could not be read, or "nothing".
inline constexpr std::string_view kHistorySalvagedNotice =
    "The history database was damaged and has been rebuilt from what could still be read. Kept: "
    "{kept}. Lost: {lost}. The damaged file was kept as {}.";
inline constexpr std::string_view kBlobIndexDamagedNotice =
    "The transfer index was damaged and has been started afresh; files are shared and received "
    "as before. The damaged file was kept as {}.";

Result<std::optional<std::filesystem::path>> check_history_db_at_start(
    const std::filesystem::path& db);

// What the salvage copied of one table.
struct SalvagedTable {
  std::string name;
  std::uint64_t rows = 0;
  bool whole = false;  // its scan ran to the end
};
std::optional<std::vector<SalvagedTable>> salvage_database(const std::filesystem::path& damaged,
                                                           const std::filesystem::path& fresh);
// The salvage notice for these tables, the damaged file kept at `kept_at`.
std::string salvage_notice(const std::vector<SalvagedTable>& tables,
                           const std::filesystem::path& kept_at);

void add_startup_notice(std::string_view text);
// A notice's text with "{}" replaced by `kept_at`.
std::string notice_text(std::string_view tmpl, const std::filesystem::path& kept_at);
std::vector<std::string> take_startup_notices();

}  // namespace bc::core::engine
