// The substring index of file names: a trigram full-text table beside `indexed_files`, so that a
// search by a fragment of a name reads the few rows holding that fragment instead of every row.
//
// Representation. `indexed_files_search` is an FTS5 table over `indexed_files.name` (external
// content: the names are not stored twice; trigram tokens; no positions, so the index only says
// "this row holds all of these three-character pieces", which the search then confirms with the
// plain LIKE test). `indexed_files_search_state` holds one number, `built_upto`: the index holds
// exactly the rows whose rowid is at most that number. Triggers on `indexed_files` keep it so in
// the same statement (and so the same transaction) as every insert, delete and rename of a row at
// or below it. While an old database's rows are being taken in, `built_upto` rises step by step;
// once every row is in, it is set to the largest rowid there can be, and from then on every row is
// indexed as it is written. The index answers searches only then.
//
// Why steps: a million rows take seconds to index, and one transaction that long would hold every
// other writer of history.db past its busy timeout.
//
// Salvaging a damaged database copies no virtual table or what belongs to it; the next start
// builds the index again from the salvaged rows.
//
// Damage inside the index itself passes SQLite's quick check (its pages are sound, what they hold
// is not), so the index is checked at start, and whenever a write of the file index or a search
// fails while it is there. It is derived data: a damaged one is dropped and built again in the
// background, searches scan every row meanwhile, and the write that met the damage goes on
// without it.
//
// Thread: any (a Database only on the thread that holds it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/db.hpp"
#include "core/engine/error.hpp"

namespace bc::core::files {

inline constexpr std::string_view kNameSearchTable = "indexed_files_search";

// Rows taken into the index per short transaction while an old database is indexed.
inline constexpr std::uint64_t kNameSearchStepRows = 20000;

// Creates the index if the database has none and takes in the rows not yet in it, in steps of
// `rows_per_step`, at most `max_steps` of them; true once every row is indexed (at once when it
// already was). Each step is its own transaction, so a build cut short (the program ends) goes on
// from where it was next time. Runs at start, off the main thread.
engine::Result<bool> build_name_search(const std::filesystem::path& db_path,
                                       std::uint64_t rows_per_step = kNameSearchStepRows,
                                       std::uint64_t max_steps = UINT64_MAX);

// Whether the index holds every row of `db` (false while it is built, or when there is none).
engine::Result<bool> name_search_ready(engine::Database& db);

// Checks the index at start, off the main thread: FTS5's own integrity check, and a sample of the
// rows it should hold looked up in it (a zeroed structure record passes the first and answers
// nothing). A damaged index is dropped (triggers, state, the full-text table), so that
// build_name_search makes it again. True when the index is sound or there is none; false when it
// was dropped.
engine::Result<bool> check_name_search(const std::filesystem::path& db_path);

// After a write or a search of the file index failed: when the index is found damaged (as
// check_name_search finds it) it is dropped and built again in the background, on the blocking
// pool, and true says the failed operation can be tried again without it. False when the index
// is sound, absent, or could not be checked now.
bool drop_failing_name_search(const std::filesystem::path& db_path);

// Waits until no rebuild of a dropped index started by this process is queued or running.
void wait_for_name_search_rebuilds();

// The full-text query for a trimmed search text: every distinct run of three characters of it,
// each as a quoted phrase, all of them required. None when the text has fewer than three
// characters (the index holds nothing shorter) or is not valid UTF-8.
std::optional<std::string> trigram_match_query(std::string_view trimmed);

}  // namespace bc::core::files
