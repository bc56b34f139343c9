/*
 * Reads the history database into rows for display, finds the files behind one transfer, and
 * rewrites the stored paths when a transfer's files have a new place. A transfer may belong to a
 * package; the listing then takes title, note and sizes from it, and the other two calls work
 * through its items. The listing also writes: it first closes stale active rows, then selects,
 * then turns encrypted notes into readable text. The database functions hand the first error back
 * to their caller, except that the closing of stale rows may fail unnoticed. The two JSON writers
 * work on the finished rows and need no database.
 */
#include "core/history/history_listing.hpp"

#include "core/engine/db.hpp"
#include "core/engine/json.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unix_now.hpp"
#include "core/history/live_transfers.hpp"
#include "core/history/transfers.hpp"
#include "core/vault/vault.hpp"

namespace bc::core::history {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

namespace fs = std::filesystem;

// The error for an id that has no row in transfers: the lookups by id return it when their first
// step yields no row.
EngineError no_rows() { return EngineError::from_library("Query returned no rows"); }

// Reads one listing row with the column types the list needs.
Result<HistoryRow> read_history_row(const engine::Statement& stmt) {
  // The column numbers below are zero-based positions in the SELECT of query_history, so a column
  // added or moved there must be renumbered here too.
  HistoryRow row;
  auto id = stmt.column_int64(0);
  if (!id) return fail(std::move(id.error()));
  row.id = *id;
  auto read_text = [&](int column, std::string& out) -> Result<void> {
    auto value = stmt.column_text(column);
    if (!value) return fail(std::move(value.error()));
    out = std::move(*value);
    return {};
  };
  auto read_optional_text = [&](int column, std::optional<std::string>& out) -> Result<void> {
    auto value = stmt.column_optional_text(column);
    if (!value) return fail(std::move(value.error()));
    out = std::move(*value);
    return {};
  };
  // Pairing each column with a pointer to its member lets one loop fill them all. Column 5 is left
  // out because it is an integer; the loop further down does the same for the text columns that
  // may be NULL.
  for (auto [column, target] :
       {std::pair{1, &row.direction}, std::pair{2, &row.file_name}, std::pair{3, &row.path},
        std::pair{4, &row.hash}, std::pair{6, &row.status}}) {
    if (auto ok = read_text(column, *target); !ok) return fail(std::move(ok.error()));
  }
  auto size = stmt.column_int64(5);
  if (!size) return fail(std::move(size.error()));
  row.size = static_cast<std::uint64_t>(*size);
  auto started = stmt.column_int64(8);
  if (!started) return fail(std::move(started.error()));
  row.started_at = *started;
  auto finished = stmt.column_optional_int64(9);
  if (!finished) return fail(std::move(finished.error()));
  row.finished_at = *finished;
  for (auto [column, target] :
       {std::pair{7, &row.error}, std::pair{10, &row.peer_id}, std::pair{11, &row.peer_name},
        std::pair{12, &row.package_id}, std::pair{13, &row.note}, std::pair{14, &row.voice_name}}) {
    if (auto ok = read_optional_text(column, *target); !ok) return fail(std::move(ok.error()));
  }
  auto items = stmt.column_optional_int64(15);
  if (!items) return fail(std::move(items.error()));
  // Two layers are unwrapped here: the first star takes the value out of the Result, the second
  // out of the optional, so a NULL column leaves item_count unset. The narrowing keeps the low 32
  // bits.
  if (*items) row.item_count = static_cast<std::uint32_t>(static_cast<std::uint64_t>(**items));
  auto items_size = stmt.column_optional_int64(16);
  if (!items_size) return fail(std::move(items_size.error()));
  if (*items_size) row.items_size = static_cast<std::uint64_t>(**items_size);
  return row;
}

// Replaces an encrypted note in place. A note without the prefix, or a row without a package,
// stays as it is, since decryption needs the package id as well. If decryption fails the row shows
// a fixed text, so one unreadable note neither fails the whole list nor shows its encrypted form.
void show_private_note(HistoryRow& row) {
  if (!row.note || !row.package_id || !row.note->starts_with(vault::kEncryptedNotePrefix)) return;
  auto plain = vault::decrypt_note(*row.note, *row.package_id);
  row.note = plain ? std::move(*plain) : std::string(kPrivateNoteUnavailable);
}

// An absent value becomes JSON null instead of a missing key, so every object written has the same
// keys.
template <class T>
engine::OrderedJson or_null(const std::optional<T>& value) {
  return value ? engine::OrderedJson(*value) : engine::OrderedJson(nullptr);
}

// `path` with `base` removed from its front, component by component; none when it does not lie
// under `base`.
std::optional<fs::path> relative_below(const fs::path& path, const fs::path& base) {
  // Comparing whole components keeps sibling names apart: with base "/a/b", "/a/b/c.txt" gives
  // "c.txt", while "/a/bc" gives none because "bc" differs from "b". A path equal to the base
  // gives an empty path, which is not the same answer as none.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // the trailing separator of "a/b/"
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

}  // namespace

// Uses the current time; the overload below takes the time as an argument, which fixes both the
// stale cutoff and the finish time it writes.
Result<std::vector<HistoryRow>> query_history(const fs::path& db_path, std::uint32_t limit,
                                              bool archived) {
  return query_history(db_path, limit, archived, engine::unix_now());
}

// The update must run before the SELECT so that the list already shows the new status. Its result
// is dropped on purpose: if it fails, the history can still be listed. The cutoff is strict, so a
// row started exactly kStaleTransferSeconds ago stays active, and COALESCE keeps an error that was
// already recorded.
Result<std::vector<HistoryRow>> query_history(const fs::path& db_path, std::uint32_t limit,
                                              bool archived, std::int64_t now) {
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));

  // A row left "active" by a process that is gone; rows this process is running stay.
  (void)db->execute(
      "UPDATE transfers SET status = 'stopped', finished_at = ?1, error = COALESCE(error, ?2) "
      "WHERE status = 'active' AND started_at < ?3 "
      "AND id NOT IN (SELECT value FROM json_each(?4))",
      now, kProcessEndedBeforeCompletion, now - kStaleTransferSeconds,
      live_transfer_ids_json(db_path));

  // The LEFT JOIN keeps transfers that have no package. Their items size is NULL, while a package
  // without items gives 0. The id breaks ties between equal start times, so the order is stable.
  // Widening the limit to 64 bits keeps it from turning negative, which SQLite would take as no
  // limit.
  auto stmt = db->prepare_bound(
      "SELECT t.id, t.direction, COALESCE(p.title, t.file_name), t.path, t.hash, t.size, "
      "t.status, t.error, t.started_at, t.finished_at, t.peer_id, t.peer_name, t.package_id, "
      "p.note, p.voice_name, p.item_count, "
      "CASE WHEN p.id IS NULL THEN NULL ELSE (SELECT COALESCE(SUM(i.size), 0) "
      "FROM package_items i WHERE i.package_id = p.id) END "
      "FROM transfers t LEFT JOIN packages p ON p.id = t.package_id "
      "WHERE (t.archived_at IS NOT NULL) = ?1 "
      "ORDER BY t.started_at DESC, t.id DESC LIMIT ?2",
      std::int64_t{archived ? 1 : 0}, static_cast<std::int64_t>(limit));
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<HistoryRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    auto row = read_history_row(*stmt);
    if (!row) return fail(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  // Decryption happens after the statement is done, so no database lock is held meanwhile.
  for (HistoryRow& row : rows) show_private_note(row);
  return rows;
}

// The keys come out in the order they are assigned here, so moving a line changes the output. No
// rows give an empty array.
std::string write_history_row_json(const std::vector<HistoryRow>& rows) {
  engine::OrderedJson list = engine::OrderedJson::array();
  for (const HistoryRow& row : rows) {
    engine::OrderedJson object = engine::OrderedJson::object();
    object["id"] = row.id;
    object["direction"] = row.direction;
    object["file_name"] = row.file_name;
    object["path"] = row.path;
    object["hash"] = row.hash;
    object["size"] = row.size;
    object["status"] = row.status;
    object["error"] = or_null(row.error);
    object["started_at"] = row.started_at;
    object["finished_at"] = or_null(row.finished_at);
    object["peer_id"] = or_null(row.peer_id);
    object["peer_name"] = or_null(row.peer_name);
    object["package_id"] = or_null(row.package_id);
    object["note"] = or_null(row.note);
    object["voice_name"] = or_null(row.voice_name);
    object["item_count"] = or_null(row.item_count);
    object["items_size"] = or_null(row.items_size);
    list.push_back(std::move(object));
  }
  return engine::write_json(list);
}

// A successful result holds at least one item: when the package offers nothing usable, the
// transfer's own row stands in. An unknown id is an error, not an empty list.
Result<std::vector<PayloadItem>> transfer_payload_items(const fs::path& db_path, std::int64_t id) {
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));
  std::optional<std::string> package_id;
  {
    auto stmt = db->prepare_bound("SELECT package_id FROM transfers WHERE id=?1", id);
    if (!stmt) return fail(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(no_rows());
    auto value = stmt->column_optional_text(0);
    if (!value) return fail(std::move(value.error()));
    package_id = std::move(*value);
  }

  std::vector<PayloadItem> items;
  if (package_id) {
    // Items with the role 'file' come first, then the others, each group by id: ids 1 (another
    // role), 2 and 3 (files) come out as 2, 3, 1.
    auto stmt = db->prepare_bound(
        "SELECT original_name, local_path, role, size FROM package_items WHERE package_id=?1 "
        "ORDER BY CASE WHEN role='file' THEN 0 ELSE 1 END, id",
        *package_id);
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      auto name = stmt->column_text(0);
      auto path = stmt->column_text(1);
      auto role = stmt->column_text(2);
      auto size = stmt->column_int64(3);
      if (!name) return fail(std::move(name.error()));
      if (!path) return fail(std::move(path.error()));
      if (!role) return fail(std::move(role.error()));
      if (!size) return fail(std::move(size.error()));
      items.push_back({std::move(*name), std::move(*path), std::move(*role),
                       static_cast<std::uint64_t>(*size)});
    }
    // An item with a blank path points to nothing that could be opened. Trimming serves only this
    // test; the paths that stay are not altered.
    std::erase_if(
        items, [](const PayloadItem& item) { return engine::trim_white_space(item.path).empty(); });
  }
  if (!items.empty()) return items;

  // Reached without a package, with a package that has no items, or when all its items were
  // dropped above. The single item made here gets the role "file".
  auto stmt = db->prepare_bound("SELECT file_name,path,size FROM transfers WHERE id=?1", id);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(no_rows());
  auto name = stmt->column_text(0);
  auto path = stmt->column_text(1);
  auto size = stmt->column_int64(2);
  if (!name) return fail(std::move(name.error()));
  if (!path) return fail(std::move(path.error()));
  if (!size) return fail(std::move(size.error()));
  items.push_back({std::move(*name), std::move(*path), "file", static_cast<std::uint64_t>(*size)});
  return items;
}

std::string write_payload_items_json(const std::vector<PayloadItem>& items) {
  engine::OrderedJson list = engine::OrderedJson::array();
  for (const PayloadItem& item : items) {
    engine::OrderedJson object = engine::OrderedJson::object();
    object["name"] = item.name;
    object["path"] = item.path;
    object["role"] = item.role;
    object["size"] = item.size;
    list.push_back(std::move(object));
  }
  return engine::write_json(list);
}

// Changes only the database; no file is moved here. With old path /d/p and new location /m/q, an
// item at /d/p/a/b.txt becomes /m/q/a/b.txt, and one at /v/n keeps its path.
Result<void> relocate_transfer(const fs::path& db_path, std::int64_t id,
                               const fs::path& new_location) {
  auto db = open_transfers_db(db_path);
  if (!db) return fail(std::move(db.error()));

  // The old path has to be read before the updates overwrite it, because each item's new path is
  // worked out relative to it.
  std::optional<std::string> package_id;
  std::string old_path;
  {
    auto stmt = db->prepare_bound("SELECT package_id,path FROM transfers WHERE id=?1", id);
    if (!stmt) return fail(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(no_rows());
    auto pkg = stmt->column_optional_text(0);
    if (!pkg) return fail(std::move(pkg.error()));
    auto path = stmt->column_text(1);
    if (!path) return fail(std::move(path.error()));
    package_id = std::move(*pkg);
    old_path = std::move(*path);
  }

  std::vector<std::pair<std::string, std::string>> items;  // entry_path, local_path
  if (package_id) {
    auto stmt = db->prepare_bound(
        "SELECT entry_path,local_path FROM package_items WHERE package_id=?1 ORDER BY id",
        *package_id);
    if (!stmt) return fail(std::move(stmt.error()));
    // The loop ends both after the last row and on an error; only this variable tells them apart.
    // Without the check, a partly read list would be taken as complete and some items would keep
    // their old paths.
    std::optional<EngineError> failure;
    while (auto item = engine::next_text_pair_row(*stmt, failure)) items.push_back(*item);
    if (failure) return fail(std::move(*failure));
  }

  // The transfer, its package and the items change in one transaction, and commit is reached only
  // when every update has succeeded.
  auto tx = db->begin();
  if (!tx) return fail(std::move(tx.error()));
  const std::string new_text = engine::path_to_text(new_location);
  if (auto done = db->execute("UPDATE transfers SET path=?2 WHERE id=?1", id, new_text); !done) {
    return fail(std::move(done.error()));
  }
  if (package_id) {
    if (auto done =
            db->execute("UPDATE packages SET local_path=?2 WHERE id=?1", *package_id, new_text);
        !done) {
      return fail(std::move(done.error()));
    }
    auto update =
        db->prepare("UPDATE package_items SET local_path=?3 WHERE package_id=?1 AND entry_path=?2");
    if (!update) return fail(std::move(update.error()));
    const fs::path old_base = engine::path_from_text(old_path);
    for (const auto& [entry_path, local_path] : items) {
      const auto below = relative_below(engine::path_from_text(local_path), old_base);
      // Only what lay in the moved folder has moved. An item elsewhere (the voice note taken
      // into the vault) keeps its path; putting it at the new location under its entry path
      // would name a file that never exists there.
      if (!below) continue;
      // An item that is the moved path itself lies at the new location, not below it.
      const fs::path moved = below->empty() ? new_location : new_location / *below;
      // One prepared statement serves all items, so it must be reset after each run before SQLite
      // accepts new bindings.
      auto bound = update->bind_all(*package_id, entry_path, engine::path_to_text(moved));
      if (!bound) return fail(std::move(bound.error()));
      if (auto ran = update->run(); !ran) return fail(std::move(ran.error()));
      if (auto reset = update->reset(); !reset) return fail(std::move(reset.error()));
    }
  }
  return tx->commit();
}

}  // namespace bc::core::history
