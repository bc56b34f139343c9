// The `transfers` table of history.db: one row per transfer, sent or received.
//
// Every operation takes the path of history.db first, opens its own connection with
// `open_transfers_db` (busy timeout 2000 ms, WAL, synchronous NORMAL, this table's schema and
// migrations, then the package tables) and closes it before returning. Values are bound by
// position; failures are EngineErrors carrying the database error. An id without a row changes
// nothing and is no failure, except for `transfer_path`.
//
// Rows this process is running are remembered process-wide (live_transfers.hpp): the leftover
// repair and the two-hour stale rule of the listing never stop them.
//
// Time: "now" is whole Unix seconds from the system clock (0 before 1970). The operations whose
// outcome depends on the time also take an explicit `now`, which tests use.
//
// Thread: any; no lock besides the live-row set and the once-guard of the leftover repair. Each
// call has its own connection, and SQLite's WAL locking with the busy timeout coordinates them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/db.hpp"
#include "core/engine/error.hpp"

namespace bc::core::history {

using engine::Result;

// The schema batch: the table with the columns `id` to `finished_at`, and its first index.
inline constexpr std::string_view kTransfersSchema =
    "CREATE TABLE IF NOT EXISTS transfers (\n"
    "    id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    direction   TEXT NOT NULL CHECK (direction IN ('send','receive')),\n"
    "    file_name   TEXT NOT NULL,\n"
    "    path        TEXT NOT NULL,\n"
    "    hash        TEXT NOT NULL,\n"
    "    size        INTEGER NOT NULL DEFAULT 0,\n"
    "    status      TEXT NOT NULL DEFAULT 'active',\n"
    "    error       TEXT,\n"
    "    started_at  INTEGER NOT NULL,\n"
    "    finished_at INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_transfers_started ON transfers(started_at DESC);";

// The pauses before the further tries of a finish_transfer whose write failed.
inline constexpr std::array<std::chrono::milliseconds, 2> kFinishRetryPauses{
    std::chrono::milliseconds(250), std::chrono::milliseconds(750)};

// The error texts the table writes.
inline constexpr std::string_view kCancelledByUser = "cancelled by user";
inline constexpr std::string_view kAppClosedBeforeFinish = "app closed before transfer finished";

// Opens history.db for the transfer history: connection, pragmas, schema, the four added columns
// (a failure of each, such as "duplicate column", is ignored), `idx_transfers_peer`, and the
// package tables.
Result<engine::Database> open_transfers_db(const std::filesystem::path& db_path);

// A new "active" row started now; returns its id. A direction other than "send" or "receive"
// fails with the database's constraint error. The row counts as live in this process.
Result<std::int64_t> insert_transfer(const std::filesystem::path& db_path,
                                     std::string_view direction, std::string_view file_name,
                                     std::string_view path, std::string_view hash,
                                     std::int64_t size);

Result<void> set_transfer_peer(const std::filesystem::path& db_path, std::int64_t id,
                               std::string_view peer_id, std::string_view peer_name);

// Sets the outcome whatever the row held: status, finished_at = now, error (NULL when none) and
// size (kept when none is given). A write that fails (the database locked past its wait) is
// tried again after each of kFinishRetryPauses; the row is no longer live afterwards even when
// every try failed, so that the stale-row repair ends it rather than taking it for running.
// Blocking, for up to the pauses and a busy wait per try.
Result<void> finish_transfer(const std::filesystem::path& db_path, std::int64_t id,
                             std::string_view status, std::optional<std::string_view> error,
                             std::optional<std::uint64_t> size);

// Stops an "active" row with "cancelled by user"; returns whether the transfer row changed. Only
// then is the row's package set to "stopped" (that statement's failure is ignored).
Result<bool> mark_transfer_cancelled(const std::filesystem::path& db_path, std::int64_t id);
// The same with another reason.
Result<bool> stop_active_transfer(const std::filesystem::path& db_path, std::int64_t id,
                                  std::string_view reason);

// A send whose handle was released without a reason ("stopped", no error) is given the reason
// it ended for: `status` ("stopped" for an answer such as a decline, "failed" for an error) and
// `reason` as its error; its package takes the same status. A row in any other state (done,
// cancelled, stopped with a reason already) is left as it is. Whether the row changed.
Result<bool> explain_stopped_transfer(const std::filesystem::path& db_path, std::int64_t id,
                                      std::string_view status, std::string_view reason);

// In one deferred transaction: every "active" row that is not live in this process becomes
// "stopped" with "app closed before transfer finished", and the packages of all rows stopped for
// that reason become "stopped".
Result<void> stop_leftover_transfers(const std::filesystem::path& db_path);
Result<void> stop_leftover_transfers(const std::filesystem::path& db_path, std::int64_t now);

// Runs `stop_leftover_transfers` once per process: concurrent first callers wait for the one run;
// its failure is discarded, and later calls do nothing.
void run_stop_leftover_transfers_once(const std::filesystem::path& db_path);

// Archives every finished, unarchived row whose COALESCE(finished_at, started_at) lies before
// now - days x 86400; returns the count. Days 0 returns 0 without opening the database.
Result<std::uint64_t> archive_old_transfers(const std::filesystem::path& db_path,
                                            std::uint32_t days);
Result<std::uint64_t> archive_old_transfers(const std::filesystem::path& db_path,
                                            std::uint32_t days, std::int64_t now);

// archived_at = now for a row that is not "active" and not archived; whether it changed.
Result<bool> set_transfer_archived(const std::filesystem::path& db_path, std::int64_t id);
// archived_at = NULL for an archived row; whether it changed.
Result<bool> clear_transfer_archived(const std::filesystem::path& db_path, std::int64_t id);

// The row's `path`; an id without a row fails with the database's no-row error.
Result<std::string> transfer_path(const std::filesystem::path& db_path, std::int64_t id);

}  // namespace bc::core::history
