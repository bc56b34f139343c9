#include "core/files/name_search.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/engine/unicode.hpp"
#include "core/files/file_index.hpp"

namespace bc::core::files {

using engine::fail;
using engine::Result;

namespace {

// `built_upto` once every row is in: no rowid can lie above it.
constexpr std::int64_t kEveryRow = INT64_MAX;

// The state row first: the triggers read it, and creating it with 0 means "nothing indexed yet",
// so rows written before the first step are left to the steps rather than half-indexed.
constexpr std::string_view kNameSearchSchema =
    "CREATE TABLE indexed_files_search_state (\n"
    "    id         INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    built_upto INTEGER NOT NULL\n"
    ");\n"
    "INSERT INTO indexed_files_search_state (id, built_upto) VALUES (1, 0);\n"
    "CREATE VIRTUAL TABLE indexed_files_search USING fts5(\n"
    "    name, content='indexed_files', content_rowid='rowid',\n"
    "    tokenize='trigram', detail=none, columnsize=0);\n"
    "CREATE TRIGGER indexed_files_search_added AFTER INSERT ON indexed_files\n"
    "WHEN new.rowid <= (SELECT built_upto FROM indexed_files_search_state)\n"
    "BEGIN\n"
    "  INSERT INTO indexed_files_search (rowid, name) VALUES (new.rowid, new.name);\n"
    "END;\n"
    // An external-content index forgets a row only when told what it indexed: the old name.
    "CREATE TRIGGER indexed_files_search_removed AFTER DELETE ON indexed_files\n"
    "WHEN old.rowid <= (SELECT built_upto FROM indexed_files_search_state)\n"
    "BEGIN\n"
    "  INSERT INTO indexed_files_search (indexed_files_search, rowid, name)\n"
    "    VALUES ('delete', old.rowid, old.name);\n"
    "END;\n"
    "CREATE TRIGGER indexed_files_search_renamed AFTER UPDATE OF name ON indexed_files\n"
    "WHEN old.rowid <= (SELECT built_upto FROM indexed_files_search_state)\n"
    "BEGIN\n"
    "  INSERT INTO indexed_files_search (indexed_files_search, rowid, name)\n"
    "    VALUES ('delete', old.rowid, old.name);\n"
    "  INSERT INTO indexed_files_search (rowid, name) VALUES (new.rowid, new.name);\n"
    "END;";

Result<bool> has_state_table(engine::Database& db) {
  auto stmt = db.prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
      "name = 'indexed_files_search_state'");
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  auto count = stmt->column_int64(0);
  if (!count) return fail(std::move(count.error()));
  return *count > 0;
}

Result<std::int64_t> single_int(engine::Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row || stmt->column_is_null(0)) return 0;
  return stmt->column_int64(0);
}

// One step of the build in its own transaction; true once every row is in.
Result<bool> build_step(engine::Database& db, std::uint64_t rows_per_step) {
  auto tx = db.begin_immediate();
  if (!tx) return fail(std::move(tx.error()));
  auto present = has_state_table(db);
  if (!present) return fail(std::move(present.error()));
  if (!*present) {
    if (auto made = db.exec(kNameSearchSchema); !made) return fail(std::move(made.error()));
  }
  auto built = single_int(db, "SELECT built_upto FROM indexed_files_search_state");
  if (!built) return fail(std::move(built.error()));
  if (*built == kEveryRow) {
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    return true;
  }
  auto last = single_int(db, "SELECT MAX(rowid) FROM indexed_files");
  if (!last) return fail(std::move(last.error()));
  const auto step = static_cast<std::int64_t>(std::max<std::uint64_t>(rows_per_step, 1));
  const std::int64_t upto = *last - *built <= step ? *last : *built + step;
  if (upto > *built) {
    auto added = db.execute(
        "INSERT INTO indexed_files_search (rowid, name) "
        "SELECT rowid, name FROM indexed_files WHERE rowid > ?1 AND rowid <= ?2",
        *built, upto);
    if (!added) return fail(std::move(added.error()));
  }
  // Rows written later get rowids above every one there is now, so reaching the last rowid inside
  // this transaction means none is left out.
  const bool complete = upto >= *last;
  auto marked = db.execute("UPDATE indexed_files_search_state SET built_upto = ?1 WHERE id = 1",
                           complete ? kEveryRow : upto);
  if (!marked) return fail(std::move(marked.error()));
  if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
  return complete;
}

}  // namespace

Result<bool> build_name_search(const std::filesystem::path& db_path, std::uint64_t rows_per_step,
                               std::uint64_t max_steps) {
  auto db = open_files_db(db_path);
  if (!db) return fail(std::move(db.error()));
  for (std::uint64_t steps = 0; steps < max_steps; ++steps) {
    if (steps > 0) {
      // Between steps other writers of history.db get their turn at the write lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto complete = build_step(*db, rows_per_step);
    if (!complete) return fail(std::move(complete.error()));
    if (*complete) return true;
  }
  return false;
}

Result<bool> name_search_ready(engine::Database& db) {
  auto present = has_state_table(db);
  if (!present) return fail(std::move(present.error()));
  if (!*present) return false;
  auto built = single_int(db, "SELECT built_upto FROM indexed_files_search_state");
  if (!built) return fail(std::move(built.error()));
  return *built == kEveryRow;
}

std::optional<std::string> trigram_match_query(std::string_view trimmed) {
  const auto scalars = engine::to_scalars(trimmed);
  if (!scalars || scalars->size() < 3) return std::nullopt;
  std::vector<std::u32string> pieces;
  for (std::size_t i = 0; i + 3 <= scalars->size(); ++i) pieces.push_back(scalars->substr(i, 3));
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  std::string query;
  for (const auto& piece : pieces) {
    if (!query.empty()) query += " AND ";
    // A quoted phrase takes every character literally; its own quote is written twice.
    query += '"';
    for (char32_t c : piece) {
      if (c == U'"') query += '"';
      engine::append_utf8(query, c);
    }
    query += '"';
  }
  return query;
}

}  // namespace bc::core::files
