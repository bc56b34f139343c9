// The transfer rows this process is running right now, process-wide.
//
// A row enters when `insert_transfer` creates it and leaves when `finish_transfer` or a successful
// `mark_transfer_cancelled` ends it. The leftover repair and the two-hour stale rule pass over
// these rows: they exist to clean up after processes that ended without finishing their rows, and
// must not stop a transfer that is still running here.
//
// Rows are keyed by database file and id, since ids repeat across files. Each keeps the time its
// row says it started and engine::since_boot() then, so that its end is recorded as that start
// plus how long it really ran, a suspend meanwhile included: a system clock set back (or forward)
// meanwhile would otherwise record it as ending before it began (or hours later), and the steady
// clock, which stops during a suspend, as ending after its awake time only.
//
// Thread: any; one mutex guards the set, held for one set operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace bc::core::history {

void mark_transfer_live(const std::filesystem::path& db_path, std::int64_t id,
                        std::int64_t started_at);
void mark_transfer_ended(const std::filesystem::path& db_path, std::int64_t id);
bool is_transfer_live(const std::filesystem::path& db_path, std::int64_t id);
// The Unix second to record as the end of row `id` now: for a live row its start plus the whole
// seconds since_boot() counted since (never before the start), else unix_now().
std::int64_t transfer_end_time(const std::filesystem::path& db_path, std::int64_t id);

// The live ids of one database file as a JSON array of integers ("[]" when none), for binding
// to `id NOT IN (SELECT value FROM json_each(?))`.
std::string live_transfer_ids_json(const std::filesystem::path& db_path);

}  // namespace bc::core::history
