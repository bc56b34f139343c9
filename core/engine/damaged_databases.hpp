// Databases found damaged, and the notices that tell the user so at the next window start.
//
// A database whose file is not a database (its header written over) or is malformed (a disk that
// lost a write) would fail every use for the life of the data directory. Such a file is set aside
// as "<name>.damaged-<time>" with the files SQLite keeps beside it (platform/set_aside.hpp), a
// fresh one takes its place, and a notice is kept for the user.
//
// check_history_db_at_start(db, limits, expected): a missing file is fine (nothing to check).
//   The file is damaged when it is not as the program needs it, whatever SQLite calls what it
//   meets (damaged_databases_internal.hpp, is_damaged): a header field out of its range, PRAGMA
//   quick_check finding anything but "ok" or failing, schema records that do not read or name
//   something else than their statements make, a table of `expected` that lost a column's name or
//   defines a column apart from the program, a plain table that does not answer the statements
//   the program runs on it. A failure that says nothing of the file (another process holds it, no
//   permission, an I/O error) is left to the uses that follow. When anything of its schema still
//   reads (with its header put right, database_header.hpp), what it still yields is first copied
//   into a fresh file beside it (salvage_database), and only a copy that was written whole lets
//   the damaged file be set aside and the copy take its name: the notice added tells what was
//   kept and what was lost (kHistorySalvagedNotice). Before the copy the free space beside the
//   file is checked against what the copy may take (the file and its log, twice when its header
//   is put right on a copy, and kSalvageMargin); when there is less, or the copy fails to be
//   written (a disk that filled meanwhile, an I/O error), nothing is moved: the damaged file stays
//   in place, the notice says why (kHistoryNoRoomNotice, kHistoryNotRebuiltNotice), and each
//   start tries again. A file of which nothing reads (its first page written over) is set aside
//   and the history starts empty (kHistoryDamagedNotice; no room is needed for that). The copy is
//   bounded by `limits` (the start waits for it). Run once at start, before anything else of the
//   process opens the file. Returns where the damaged file went, none when it was sound; a
//   damaged file left in place, or one that could not be set aside, is the error.
// salvage_database(damaged, fresh): a damaged file often has its tables whole while an index is
//   not (REINDEX and VACUUM then fail on it). Copies every table `damaged` (opened read-only)
//   still yields into a new file at `fresh` (created exclusively; nothing there is replaced):
//   the tables' own definitions (for a table of `expected` whose definition lost a column's name
//   or defines a column apart from the program, or does not make the table, the program's, each
//   column going to the program's column of its name, else to the next one the table lacks),
//   then the indexes (`expected`'s as the program makes them, so a unique index keeps its rule;
//   the file's others), then the rows of each table read by a plain scan that uses no index, in
//   the order settings, contacts, packages, package_items, name_claims, offers, the others by
//   name, transfers, and last indexed_files (the file index, which indexing its folders makes
//   again), so that a bound spent on a large table costs what can be made again. A definition
//   of the damaged file that makes nothing in the copy costs that table (named as lost whole),
//   index, trigger or view alone. The damaged file is read with its schema records that do not
//   make their objects passed over, and, when its header needs putting right, from a copy beside
//   `fresh` whose header was put right (removed afterwards). A scan that meets an unreadable
//   page goes on past it: the first rowid beyond the damaged stretch that reads is searched for
//   (doubling steps, then halving), and the scan resumes there; the rows it did not yield are
//   counted through an index of the table that still reads, when one does. The scan only moves
//   forward: a row whose rowid is not above the one read before it (a leaf whose cell pointers
//   were written over) ends the stretch like an unreadable page, and a stretch never starts
//   below the last row read. The whole salvage is bounded by `limits`: past the bound each table
//   not read to its end keeps what was copied and is named as cut short. A row its table's
//   constraints refuse is left out and counted. Virtual tables (a full-text index), their shadow
//   tables and the triggers that name them are not copied: their content is derived from other
//   tables, and the module that owns one makes it again, and fills it, when it finds it missing.
//   Then the triggers and views, the AUTOINCREMENT counters and user_version. One transaction:
//   none when the schema cannot be read or the copy cannot be written (`fresh` is then removed),
//   and the failure says which.
// add_startup_notice(text): keeps one notice (a line of `startup-notices` in the data directory,
//   appended; a line break in the text becomes a space).
// take_startup_notices(): the notices kept so far, oldest first, and forgets them, so each is
//   shown once (the file is renamed away before it is read: a notice added meanwhile stays for
//   the next call). None when there are none or the data directory is unknown.
//
// Thread: any.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/error.hpp"
#include "core/engine/schema_sql.hpp"

namespace bc::core::engine {

// The notices' texts; "{}" is the path the damaged file was kept at.
inline constexpr std::string_view kHistoryDamagedNotice =
    "The history database was damaged and has been started afresh: transfers, contacts and "
    "settings begin empty, and you may need to sign in again. The damaged file was kept as {}.";
// "{kept}" lists the tables and their row counts; "{lost}" what could not be read or was left
// out, per table, or "nothing".
inline constexpr std::string_view kHistorySalvagedNotice =
    "The history database was damaged and has been rebuilt from what could still be read. Kept: "
    "{kept}. Lost: {lost}.{remade} The damaged file was kept as {}.";
// Said after what was lost ("{remade}") when the file index was not kept whole.
inline constexpr std::string_view kFileIndexRemadeNote =
    " The file index can be made again by indexing its folders.";
// The damaged history left in place, its rebuild not begun ("{free}", "{needed}": sizes such as
// "8 KiB"; "{}": the database's path).
inline constexpr std::string_view kHistoryNoRoomNotice =
    "The history database was damaged and could not be rebuilt because the disk is full ({free} "
    "free, about {needed} needed). It was left as it was: free some space and start Brindlecove "
    "again, and that start rebuilds it. The damaged file is {}.";
// The same when the copy failed for another reason ("{reason}": the system's words).
inline constexpr std::string_view kHistoryNotRebuiltNotice =
    "The history database was damaged and could not be rebuilt ({reason}). It was left as it was; "
    "each start tries again to rebuild it. The damaged file is {}.";
// Room kept free beyond the damaged file and its log for the copy's own journal, the log its
// read makes beside the damaged file, and what else the start writes.
inline constexpr std::uint64_t kSalvageMargin = 256 * 1024;
inline constexpr std::string_view kBlobIndexDamagedNotice =
    "The transfer index was damaged and has been started afresh; files are shared and received "
    "as before. The damaged file was kept as {}.";

// How long a salvage may run. A damaged file can make any read slow or make one page read as
// many (its pointers written over), and the start waits for the salvage: past either bound the
// copy ends where it is, keeps what it has, and names the rest as not read. `max_steps` counts the
// rows read and the seeks made past damaged stretches.
struct SalvageLimits {
  std::chrono::milliseconds max_time{30'000};
  std::uint64_t max_steps = 200'000'000;
};

// What the program needs of a history database: the tables its records modules use, each as this
// build makes it (its definition as sqlite_master keeps it, and its columns), and their indexes.
// The check at start judges a file by it and the salvage makes those tables by it; an empty one
// asks only that the file's own schema reads and its tables answer. core/ops/history_schema.hpp
// makes the program's.
struct ExpectedTable {
  std::string name;
  std::string sql;
  std::vector<ColumnDefinition> columns;
};
struct ExpectedIndex {
  std::string name;
  std::string table;
  std::string sql;
};
struct ExpectedSchema {
  std::vector<ExpectedTable> tables;
  std::vector<ExpectedIndex> indexes;
};
// The plain tables of the database at `db` and their indexes, as what a file is judged by.
Result<ExpectedSchema> expected_schema_of(const std::filesystem::path& db);

Result<std::optional<std::filesystem::path>> check_history_db_at_start(
    const std::filesystem::path& db, const SalvageLimits& limits = {},
    const ExpectedSchema& expected = {});

// What the salvage copied of one table.
struct SalvagedTable {
  std::string name;
  std::uint64_t rows = 0;
  bool whole = false;  // its scan ran to the end and passed over no damaged stretch
  std::uint64_t damaged_stretches = 0;  // unreadable stretches the scan passed over (or ended at)
  // The rows in those stretches, as an index of the table that still reads counts them; none
  // when no index could.
  std::optional<std::uint64_t> unread;
  std::uint64_t refused = 0;  // rows read that the table's constraints refused
  bool cut_short = false;     // the salvage's bound ended its scan (or it was never begun)
};
// Why a salvage made no copy.
struct SalvageFailure {
  bool unreadable = false;  // the damaged file's schema does not read: there is nothing to copy
  bool disk_full = false;   // the copy ran out of room
  std::string detail;       // SQLite's or the system's words for a copy that was not written
};
std::expected<std::vector<SalvagedTable>, SalvageFailure> salvage_database(
    const std::filesystem::path& damaged, const std::filesystem::path& fresh,
    const SalvageLimits& limits = {}, const ExpectedSchema& expected = {});
// The salvage notice for these tables, the damaged file kept at `kept_at`.
std::string salvage_notice(const std::vector<SalvagedTable>& tables,
                           const std::filesystem::path& kept_at);

void add_startup_notice(std::string_view text);
// A notice's text with "{}" replaced by `kept_at`.
std::string notice_text(std::string_view tmpl, const std::filesystem::path& kept_at);
std::vector<std::string> take_startup_notices();

}  // namespace bc::core::engine
