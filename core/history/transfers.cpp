/*
 * Keeps the transfers table and, beside it, this process's set of live rows. A row begins as
 * 'active' in insert_transfer and ends through finish_transfer, stop_active_transfer or, when no
 * transfer here holds it, the leftover sweep. The live mark is set before the insert commits and
 * dropped only after the outcome was tried, because the recorded end time is worked out from it.
 * Packages linked to a row follow it when it is stopped or explained, and archiving only stamps
 * rows that are no longer active.
 */
#include "core/history/transfers.hpp"

#include <array>
#include <mutex>
#include <thread>

#include "core/engine/unix_now.hpp"
#include "core/history/live_transfers.hpp"
#include "core/packages/package_tables.hpp"

namespace bc::core::history {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

// SQLite has no "ADD COLUMN IF NOT EXISTS", so these run on each open and their errors are
// ignored. A new column goes here as a further statement, with the array size raised to match.
constexpr std::array<std::string_view, 4> kAddedColumns = {
    "ALTER TABLE transfers ADD COLUMN peer_id TEXT",
    "ALTER TABLE transfers ADD COLUMN peer_name TEXT",
    "ALTER TABLE transfers ADD COLUMN package_id TEXT",
    "ALTER TABLE transfers ADD COLUMN archived_at INTEGER",
};

// Kept apart from the table schema because it names peer_id, which an older table only has once
// the ALTER statements have run.
constexpr std::string_view kPeerIndex =
    "CREATE INDEX IF NOT EXISTS idx_transfers_peer ON transfers(peer_id, started_at DESC)";

}  // namespace

// The order matters: table, added columns, the index over one of them, then the package tables.
// Apart from the ALTER statements, a step that fails fails the whole open, so callers get a
// connection with the full schema or an error.
Result<engine::Database> open_transfers_db(const std::filesystem::path& db_path) {
  auto db = engine::Database::open(
      db_path, {.busy_timeout_ms = 2000, .wal = true, .synchronous_normal = true});
  if (!db) return db;
  if (auto schema = db->exec(kTransfersSchema); !schema) return fail(std::move(schema.error()));
  for (std::string_view alter : kAddedColumns) {
    // On an existing database the column is already there; that failure is expected.
    (void)db->exec(alter);
  }
  if (auto index = db->exec(kPeerIndex); !index) return fail(std::move(index.error()));
  if (auto packages = packages::create_package_tables(*db); !packages) {
    return fail(std::move(packages.error()));
  }
  return db;
}

Result<std::int64_t> insert_transfer(const std::filesystem::path& db_path,
                                     std::string_view direction, std::string_view file_name,
                                     std::string_view path, std::string_view hash,
                                     std::int64_t size) {
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));
  // The row is marked live before its commit: a sweep of leftover rows (which reads the live set
  // while holding the write lock) either runs before the row exists or sees it live.
  auto tx = db->begin_immediate();
  if (!tx) return fail(std::move(tx.error()));
  // Read once, so that the row and the live set hold the same start; the end time is later counted
  // from it.
  const std::int64_t started_at = engine::unix_now();
  auto inserted = db->execute(
      "INSERT INTO transfers (direction, file_name, path, hash, size, status, started_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'active', ?6)",
      direction, file_name, path, hash, size, started_at);
  if (!inserted) return fail(std::move(inserted.error()));
  const std::int64_t id = db->last_insert_rowid();
  mark_transfer_live(db_path, id, started_at);
  // A failed commit takes the mark back, or the live set would keep an id that no caller was given
  // and so nobody would end.
  if (auto done = tx->commit(); !done) {
    mark_transfer_ended(db_path, id);
    return fail(std::move(done.error()));
  }
  return id;
}

Result<void> set_transfer_peer(const std::filesystem::path& db_path, std::int64_t id,
                               std::string_view peer_id, std::string_view peer_name) {
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));
  // An id with no row matches nothing and still counts as success.
  auto updated = db->execute("UPDATE transfers SET peer_id = ?2, peer_name = ?3 WHERE id = ?1", id,
                             peer_id, peer_name);
  if (!updated) return fail(std::move(updated.error()));
  return {};
}

namespace {

// Writes over whatever status the row has, unlike stop_active_transfer. A missing size keeps the
// stored one through COALESCE. The end time needs the live mark still in place: a row started at
// 1000 that ran 90 seconds gets 1090, even if the system clock was set back meanwhile.
Result<void> write_outcome(const std::filesystem::path& db_path, std::int64_t id,
                           std::string_view status, std::optional<std::string_view> error,
                           std::optional<std::uint64_t> size) {
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));
  auto updated = db->execute(
      "UPDATE transfers SET status = ?2, finished_at = ?3, error = ?4, "
      "size = COALESCE(?5, size) WHERE id = ?1",
      id, status, transfer_end_time(db_path, id), error, size);
  if (!updated) return fail(std::move(updated.error()));
  return {};
}

}  // namespace

// Blocks the calling thread while it retries, and gives the result of the last attempt. Each
// attempt works out the end time afresh, so for a live row the pauses before a late success are
// counted in.
Result<void> finish_transfer(const std::filesystem::path& db_path, std::int64_t id,
                             std::string_view status, std::optional<std::string_view> error,
                             std::optional<std::uint64_t> size) {
  Result<void> written = write_outcome(db_path, id, status, error, size);
  // A database another connection holds past the busy wait lets go soon after, most of the time.
  for (std::size_t retry = 0; !written && retry < kFinishRetryPauses.size(); ++retry) {
    std::this_thread::sleep_for(kFinishRetryPauses[retry]);
    written = write_outcome(db_path, id, status, error, size);
  }
  // The transfer has ended either way: a row it could not mark is no longer held by anything
  // running here, so the stale-row repair of the listing may end it.
  if (status != "active") mark_transfer_ended(db_path, id);
  return written;
}

Result<bool> mark_transfer_cancelled(const std::filesystem::path& db_path, std::int64_t id) {
  return stop_active_transfer(db_path, id, kCancelledByUser);
}

// The status test and the change are one statement, so of two callers racing to end a row only one
// gets true. False means the row is missing or no longer active, and leaves the live mark as it
// was.
Result<bool> stop_active_transfer(const std::filesystem::path& db_path, std::int64_t id,
                                  std::string_view reason) {
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));
  auto stmt = db->prepare_bound(
      "UPDATE transfers SET status = 'stopped', finished_at = ?2, error = ?3 "
      "WHERE id = ?1 AND status = 'active' RETURNING package_id",
      id, transfer_end_time(db_path, id), reason);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return false;
  // The package follows only a transfer row that really changed now: a cancel arriving after the
  // transfer finished must not turn a delivered package into "stopped".
  auto package_id = stmt->column_optional_text(0);
  // Runs the UPDATE to its end before the live mark goes and the package is written. The package
  // id has to be read before this, while the statement still stands on its row.
  if (auto done = stmt->run(); !done) return fail(std::move(done.error()));
  mark_transfer_ended(db_path, id);
  if (package_id && *package_id) (void)packages::mark_package_stopped(*db, **package_id);
  return true;
}

// Fills in a reason only where a stopped row has none, so the first explanation stays and a repeat
// gives false. The status may change along with it, while finished_at is left alone.
Result<bool> explain_stopped_transfer(const std::filesystem::path& db_path, std::int64_t id,
                                      std::string_view status, std::string_view reason) {
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));
  auto stmt = db->prepare_bound(
      "UPDATE transfers SET status = ?2, error = ?3 "
      "WHERE id = ?1 AND status = 'stopped' AND error IS NULL RETURNING package_id",
      id, status, reason);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return false;
  auto package_id = stmt->column_optional_text(0);
  // Ends this write first: set_package_status is handed the path, not this connection, and SQLite
  // lets only one connection write at a time.
  if (auto done = stmt->run(); !done) return fail(std::move(done.error()));
  if (package_id && *package_id && status != "stopped") {
    (void)packages::set_package_status(db_path, **package_id, status);
  }
  return true;
}

Result<void> stop_leftover_transfers(const std::filesystem::path& db_path) {
  return stop_leftover_transfers(db_path, engine::unix_now());
}

// Both updates share one transaction, so a failure in the second does not leave transfers stopped
// with their packages unchanged.
Result<void> stop_leftover_transfers(const std::filesystem::path& db_path, std::int64_t now) {
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));
  // The live set is read only once the write lock is held, so a row inserted meanwhile is
  // either not there yet or already live (insert_transfer marks it before its commit).
  auto tx = db->begin_immediate();
  if (!tx) return fail(std::move(tx.error()));
  // The live ids travel as one JSON parameter, however many there are. With rows 4, 7 and 9 active
  // and "[7]" live, 4 and 9 are stopped; with "[]" NOT IN holds for every row, so all active ones
  // are.
  auto stopped = db->execute(
      "UPDATE transfers SET status = 'stopped', finished_at = ?1, error = ?2 "
      "WHERE status = 'active' AND id NOT IN (SELECT value FROM json_each(?3))",
      now, kAppClosedBeforeFinish, live_transfer_ids_json(db_path));
  if (!stopped) return fail(std::move(stopped.error()));
  auto packages = db->execute(
      "UPDATE packages SET status = 'stopped' WHERE id IN "
      "(SELECT package_id FROM transfers WHERE status = 'stopped' AND error = ?1)",
      kAppClosedBeforeFinish);
  if (!packages) return fail(std::move(packages.error()));
  return tx->commit();
}

// The flag is one per process, not per database: the first call's path is the one swept, and later
// calls do nothing. Callers arriving during the sweep wait for it. Its error is dropped, and a
// failed sweep still counts as the one run.
void run_stop_leftover_transfers_once(const std::filesystem::path& db_path) {
  static std::once_flag once;
  std::call_once(once, [&] { (void)stop_leftover_transfers(db_path); });
}

// Zero days means archiving is off, so the database is not even opened.
Result<std::uint64_t> archive_old_transfers(const std::filesystem::path& db_path,
                                            std::uint32_t days) {
  if (days == 0) return 0;
  return archive_old_transfers(db_path, days, engine::unix_now());
}

Result<std::uint64_t> archive_old_transfers(const std::filesystem::path& db_path,
                                            std::uint32_t days, std::int64_t now) {
  if (days == 0) return 0;
  // Widened before multiplying, since 32 bits overflow from 49,711 days on. With now 10,000,000
  // and 30 days the cutoff is 7,408,000; a row that ended exactly then is not yet archived, as the
  // comparison is strict.
  const std::int64_t cutoff = now - static_cast<std::int64_t>(days) * 86400;
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));
  auto archived = db->execute(
      "UPDATE transfers SET archived_at = ?1 WHERE archived_at IS NULL AND status != 'active' "
      "AND COALESCE(finished_at, started_at) < ?2",
      now, cutoff);
  if (!archived) return fail(std::move(archived.error()));
  return static_cast<std::uint64_t>(*archived);
}

Result<bool> set_transfer_archived(const std::filesystem::path& db_path, std::int64_t id) {
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));
  // An archived row is not matched again, so a repeat keeps the first archive time and gives
  // false, as do an active row and an unknown id.
  auto changed = db->execute(
      "UPDATE transfers SET archived_at = ?2 WHERE id = ?1 AND status != 'active' "
      "AND archived_at IS NULL",
      id, engine::unix_now());
  if (!changed) return fail(std::move(changed.error()));
  return *changed > 0;
}

Result<bool> clear_transfer_archived(const std::filesystem::path& db_path, std::int64_t id) {
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));
  // The NOT NULL test makes the count tell whether anything was restored: a row that was not
  // archived gives false, not an error.
  auto changed = db->execute(
      "UPDATE transfers SET archived_at = NULL WHERE id = ?1 AND archived_at IS NOT NULL", id);
  if (!changed) return fail(std::move(changed.error()));
  return *changed > 0;
}

Result<std::string> transfer_path(const std::filesystem::path& db_path, std::int64_t id) {
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));
  auto stmt = db->prepare_bound("SELECT path FROM transfers WHERE id=?1", id);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // An unknown id is an error here, so a caller can tell it from a row whose path is empty.
  if (!*row) return fail(EngineError::from_library("Query returned no rows"));
  return stmt->column_text(0);
}

}  // namespace bc::core::history
