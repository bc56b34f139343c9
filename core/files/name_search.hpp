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

// The full-text query for a trimmed search text: every distinct run of three characters of it,
// each as a quoted phrase, all of them required. None when the text has fewer than three
// characters (the index holds nothing shorter) or is not valid UTF-8.
std::optional<std::string> trigram_match_query(std::string_view trimmed);

}  // namespace bc::core::files
