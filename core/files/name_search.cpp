#include "core/files/name_search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/engine/runtime.hpp"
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

// Everything the index is made of, the full-text table last: the triggers go first, so that no
// write of the file index touches the index any more even when the table itself cannot be dropped.
constexpr std::string_view kDropTriggersAndState =
    "DROP TRIGGER IF EXISTS indexed_files_search_added;\n"
    "DROP TRIGGER IF EXISTS indexed_files_search_removed;\n"
    "DROP TRIGGER IF EXISTS indexed_files_search_renamed;\n"
    "DROP TABLE IF EXISTS indexed_files_search_state;";

// How many of the table's rows a check looks up in the index, spread over their rowids.
constexpr int kSampledRows = 64;
// The characters of a sampled name its lookup asks for (its first ones).
constexpr std::size_t kSampledCharacters = 12;

Result<bool> has_search_table(engine::Database& db) {
  auto count = single_int(db,
                          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                          "name = 'indexed_files_search'");
  if (!count) return fail(std::move(count.error()));
  return *count > 0;
}

// A failure that says nothing about the index: another writer held the file past the wait, or the
// process ran out of memory. Anything else from the index (malformed, a constraint of its own, a
// query it cannot read) counts against it.
bool says_nothing_of_the_index(engine::Database& db) {
  const int code = sqlite3_errcode(db.handle()) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_NOMEM ||
         code == SQLITE_INTERRUPT;
}

// Whether the sampled row `rowid` named `name` is found in the index by the first characters of
// its name. None when the name is too short to be looked up.
Result<std::optional<bool>> sample_found(engine::Database& db, std::int64_t rowid,
                                         const std::string& name) {
  auto scalars = engine::to_scalars(name);
  if (!scalars || scalars->size() < 3) return std::optional<bool>();
  std::string start;
  for (std::size_t i = 0; i < std::min(scalars->size(), kSampledCharacters); ++i) {
    engine::append_utf8(start, (*scalars)[i]);
  }
  const auto match = trigram_match_query(start);
  if (!match) return std::optional<bool>();
  auto stmt = db.prepare_bound(
      "SELECT COUNT(*) FROM indexed_files_search WHERE indexed_files_search MATCH ?1 AND "
      "rowid = ?2",
      *match, rowid);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  auto count = stmt->column_int64(0);
  if (!count) return fail(std::move(count.error()));
  return std::optional<bool>(*count == 1);
}

// Whether the index is sound; none when that cannot be told now (the file is busy). The state
// table and the full-text table are both there.
Result<std::optional<bool>> index_sound(engine::Database& db) {
  using Answer = std::optional<bool>;
  auto damaged = [&db]() -> Result<Answer> {
    if (says_nothing_of_the_index(db)) return Answer();
    return Answer(false);
  };
  if (auto checked = db.exec(
          "INSERT INTO indexed_files_search (indexed_files_search) VALUES ('integrity-check')");
      !checked) {
    return damaged();
  }
  // The rows the index holds (those at or below built_upto) must be found in it.
  auto built = single_int(db, "SELECT built_upto FROM indexed_files_search_state");
  if (!built) return damaged();
  auto first = single_int(db, "SELECT MIN(rowid) FROM indexed_files");
  if (!first) return fail(std::move(first.error()));
  auto sampled = db.prepare(
      "SELECT rowid, name FROM indexed_files WHERE rowid >= ?1 AND rowid <= ?2 "
      "ORDER BY rowid LIMIT 1");
  if (!sampled) return fail(std::move(sampled.error()));
  auto upper = db.prepare_bound("SELECT MAX(rowid) FROM indexed_files WHERE rowid <= ?1", *built);
  if (!upper) return fail(std::move(upper.error()));
  auto has_upper = upper->step();
  if (!has_upper) return fail(std::move(has_upper.error()));
  if (!*has_upper || upper->column_is_null(0)) return Answer(true);  // nothing indexed yet
  auto top = upper->column_int64(0);
  if (!top) return fail(std::move(top.error()));
  const std::int64_t low = *first;
  const std::int64_t high = *top;
  for (int i = 0; i < kSampledRows; ++i) {
    // low + span * i / (n - 1), without the product passing 64 bits.
    const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    const std::uint64_t steps = kSampledRows - 1;
    const auto part = static_cast<std::uint64_t>(i);
    const auto at = static_cast<std::int64_t>(static_cast<std::uint64_t>(low) +
                                              span / steps * part + span % steps * part / steps);
    if (auto bound = sampled->bind_all(at, high); !bound) return fail(std::move(bound.error()));
    auto row = sampled->step();
    if (!row) return fail(std::move(row.error()));
    if (*row) {
      auto rowid = sampled->column_int64(0);
      auto name = sampled->column_text(1);
      if (!rowid || !name) return fail(std::move(rowid ? name.error() : rowid.error()));
      auto found = sample_found(db, *rowid, *name);
      if (!found) return damaged();
      if (*found && !**found) return Answer(false);
    }
    if (auto reset = sampled->reset(); !reset) return fail(std::move(reset.error()));
  }
  return Answer(true);
}

// Drops the index; the triggers and the state first, in a transaction of their own.
Result<void> drop_index(engine::Database& db) {
  {
    auto tx = db.begin_immediate();
    if (!tx) return fail(std::move(tx.error()));
    if (auto dropped = db.exec(kDropTriggersAndState); !dropped) {
      return fail(std::move(dropped.error()));
    }
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
  }
  if (db.exec("DROP TABLE IF EXISTS indexed_files_search")) return {};
  // The full-text table cannot be opened to be dropped: its module reads its structure record and
  // its version when it opens it. Both are written as an empty index of this version has them,
  // straight into its own tables, and the drop is tried again.
  (void)db.exec(
      "UPDATE indexed_files_search_data SET block = zeroblob(length(block)) WHERE id = 10");
  (void)db.exec("INSERT OR REPLACE INTO indexed_files_search_config (k, v) VALUES ('version', 4)");
  return db.exec("DROP TABLE IF EXISTS indexed_files_search");
}

// Whether the database holds any part of the index, and whether all of it.
struct IndexParts {
  bool any = false;
  bool both_tables = false;
};

Result<IndexParts> index_parts(engine::Database& db) {
  auto state = has_state_table(db);
  if (!state) return fail(std::move(state.error()));
  auto table = has_search_table(db);
  if (!table) return fail(std::move(table.error()));
  auto triggers = single_int(db,
                             "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND "
                             "name LIKE 'indexed\\_files\\_search\\_%' ESCAPE '\\'");
  if (!triggers) return fail(std::move(triggers.error()));
  return IndexParts{*state || *table || *triggers > 0, *state && *table};
}

// The rebuilds queued or running, by database path; true: asked for again meanwhile.
struct Rebuilds {
  std::mutex mutex;
  std::condition_variable idle;
  std::map<std::string, bool> running;  // guarded by mutex
};

Rebuilds& rebuilds() {
  static Rebuilds state;
  return state;
}

void rebuild_later(const std::filesystem::path& db_path) {
  Rebuilds& state = rebuilds();
  {
    std::lock_guard lock(state.mutex);
    const auto [at, added] = state.running.try_emplace(db_path.string(), false);
    if (!added) {
      at->second = true;
      return;
    }
  }
  asio::post(engine::Runtime::instance().blocking_pool(), [db_path, &state] {
    for (;;) {
      try {
        (void)build_name_search(db_path);
      } catch (...) {
        // Tried again at the next start.
      }
      std::lock_guard lock(state.mutex);
      auto at = state.running.find(db_path.string());
      if (at->second) {
        at->second = false;  // dropped again while it was built: build once more
        continue;
      }
      state.running.erase(at);
      state.idle.notify_all();
      return;
    }
  });
}

}  // namespace

Result<bool> check_name_search(const std::filesystem::path& db_path) {
  auto db = open_files_db(db_path);
  if (!db) return fail(std::move(db.error()));
  auto parts = index_parts(*db);
  if (!parts) return fail(std::move(parts.error()));
  if (!parts->any) return true;
  if (parts->both_tables) {
    auto sound = index_sound(*db);
    if (!sound) return fail(std::move(sound.error()));
    if (!*sound) return fail("the file index is busy; its name index is checked at the next start");
    if (**sound) return true;
  }
  // A part without the rest (a drop cut short) is as damaged as a wrong answer.
  if (auto dropped = drop_index(*db); !dropped) return fail(std::move(dropped.error()));
  return false;
}

bool drop_failing_name_search(const std::filesystem::path& db_path) {
  auto checked = check_name_search(db_path);
  if (!checked || *checked) return false;
  rebuild_later(db_path);
  return true;
}

void wait_for_name_search_rebuilds() {
  Rebuilds& state = rebuilds();
  std::unique_lock lock(state.mutex);
  state.idle.wait(lock, [&state] { return state.running.empty(); });
}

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
