/*
 * Reads and annotates the receive rows that ended without "done", opening a connection per call
 * and using the end time, or the start time where no end was recorded, to decide which rows are
 * recent enough.
 */
#include "core/history/resume_leftovers.hpp"

#include <utility>

#include "core/history/transfers.hpp"

namespace bc::core::history {

using engine::fail;
using engine::Result;

Result<std::vector<StoppedReceive>> stopped_receives_since(const std::filesystem::path& db_path,
                                                           std::int64_t since) {
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));
  // Rows without a hash are left out, since nothing could be looked up by them; a row still
  // 'active' has no end yet and is compared by its start.
  auto stmt = db->prepare_bound(
      "SELECT hash, COALESCE(finished_at, started_at) FROM transfers "
      "WHERE direction = 'receive' AND status <> 'done' AND hash <> '' "
      "AND COALESCE(finished_at, started_at) >= ?1",
      since);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<StoppedReceive> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto hash = stmt->column_text(0);
    auto at = stmt->column_int64(1);
    if (!hash || !at) continue;
    out.push_back({std::move(*hash), *at});
  }
  return out;
}

Result<std::uint64_t> note_on_stopped_receives(const std::filesystem::path& db_path,
                                               std::string_view hash, std::string_view note,
                                               std::int64_t since) {
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));
  // The instr test makes a repeat harmless: error "disk full" with note "gone" becomes "disk full
  // — gone", and a second call finds "gone" there and changes 0 rows.
  auto changed = db->execute(
      "UPDATE transfers SET error = CASE WHEN COALESCE(error, '') = '' THEN ?2 "
      "ELSE error || ' — ' || ?2 END "
      "WHERE direction = 'receive' AND hash = ?1 AND status IN ('failed', 'stopped', 'cancelled') "
      "AND COALESCE(finished_at, started_at) >= ?3 AND instr(COALESCE(error, ''), ?2) = 0",
      hash, note, since);
  if (!changed) return fail(std::move(changed.error()));
  return static_cast<std::uint64_t>(*changed);
}

}  // namespace bc::core::history
