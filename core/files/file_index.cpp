#include "core/files/file_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/engine/json.hpp"
#include "core/engine/unicode.hpp"
#include "core/files/name_search.hpp"
#include "core/fm/file_rules.hpp"

namespace bc::core::files {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

namespace fs = std::filesystem;

// Lists one folder: its sub-folders go on `pending`, its files worth indexing into `out`.
// Names beginning with "." and never-walked names are passed over here, files and folders alike,
// so no folder below the root that a file lies in is ever a never-walked one; the index filter
// (`should_index_entry`) therefore reduces to the noise rule on the file's own name and size,
// which is what is asked here, sparing a component-by-component comparison per file.
void walk_folder(const std::string& folder, std::vector<std::string>& pending,
                 std::vector<WalkedFile>& out) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;  // unreadable or vanished: passed over
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::string folder_text;  // the folder as stored text, made once for all its files
  bool have_folder_text = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with('.') || fm::is_skipped_folder_name(name)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_DIR) {
      std::string sub = folder;
      if (sub.empty() || sub.back() != '/') sub += '/';
      sub += name;
      pending.push_back(std::move(sub));
      continue;
    }
    if (type != DT_REG && type != DT_UNKNOWN) continue;  // links and special files: never indexed
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      std::string sub = folder;
      if (sub.empty() || sub.back() != '/') sub += '/';
      sub += name;
      pending.push_back(std::move(sub));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!fm::is_meaningful_file(name, size)) continue;
    if (!have_folder_text) {
      folder_text = engine::lossy_utf8(folder);
      if (folder_text.empty() || folder_text.back() != '/') folder_text += '/';
      have_folder_text = true;
    }
    std::string path_text;
    path_text.reserve(folder_text.size() + name.size());
    path_text += folder_text;
    path_text += engine::lossy_utf8(name);
    const std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec;
    out.push_back({std::move(path_text), size, mtime});
  }
  ::closedir(dir);
}

// Rows one re-indexing INSERT stores: four values each and the root, well below SQLite's limit of
// 32766 values to a statement.
constexpr std::size_t kRowsPerInsert = 2048;

// The INSERT of `rows` walked files: the root is ?1, then path, name, size and time per file. A
// path already indexed under another root (one root inside another) is taken over by this root in
// place, so the name index sees a rename rather than a removal and a new row.
std::string insert_rows_sql(std::size_t rows) {
  std::string sql = "INSERT INTO indexed_files (path, name, size, modified_at, root) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t at = 2 + i * 4;
    if (i > 0) sql += ',';
    sql += "(?" + std::to_string(at) + ",?" + std::to_string(at + 1) + ",?" +
           std::to_string(at + 2) + ",?" + std::to_string(at + 3) + ",?1)";
  }
  sql +=
      " ON CONFLICT (path) DO UPDATE SET name = excluded.name, size = excluded.size, "
      "modified_at = excluded.modified_at, root = excluded.root";
  return sql;
}

}  // namespace

Result<engine::Database> open_files_db(const fs::path& db_path) {
  auto db = engine::Database::open(db_path, {.wal = true});
  if (!db) return db;
  if (auto schema = db->exec(kFilesSchema); !schema) return fail(std::move(schema.error()));
  // A row that REPLACE pushes out must leave the name index too, which only its delete trigger
  // does, and SQLite fires it for REPLACE only with recursive triggers on.
  if (auto on = db->exec("PRAGMA recursive_triggers = ON"); !on) return fail(std::move(on.error()));
  return db;
}

std::vector<WalkedFile> walk_index_root(const fs::path& root) {
  // A root that is no folder is the walk's first and only entry. Its own name is never passed
  // over (the root is always walked); the file rules alone judge it, as they judge a search hit.
  if (struct stat st{}; ::lstat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || !fm::should_index_entry(root, root, size)) return {};
    const std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec;
    return {{engine::lossy_utf8(root.native()), size, mtime}};
  }
  // Reading each file's metadata dominates the walk, so a few threads share the folders. The set
  // of files found does not depend on the order in which folders are visited. Each folder's files
  // join the one result under the lock a worker takes anyway between folders: a vector a thread
  // merged at the end doubled the memory the walk first touched, and on a million files touching
  // fresh pages cost as much as the metadata.
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::string> pending;  // folders still to list; guarded by mutex
    int busy = 0;                      // workers listing a folder; guarded by mutex
    std::vector<WalkedFile> found;     // guarded by mutex
  } shared;
  shared.pending.push_back(root.native());

  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  auto work = [&] {
    std::vector<std::string> discovered;
    std::vector<WalkedFile> files;
    std::unique_lock lock(shared.mutex);
    for (;;) {
      shared.wake.wait(lock, [&] { return !shared.pending.empty() || shared.busy == 0; });
      if (shared.pending.empty()) return;  // nothing left and nobody can add more
      std::string folder = std::move(shared.pending.back());
      shared.pending.pop_back();
      ++shared.busy;
      lock.unlock();
      walk_folder(folder, discovered, files);
      lock.lock();
      --shared.busy;
      for (auto& sub : discovered) shared.pending.push_back(std::move(sub));
      discovered.clear();
      for (auto& file : files) shared.found.push_back(std::move(file));
      files.clear();
      shared.wake.notify_all();
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
    work();
  }
  return std::move(shared.found);
}

namespace {

// The root's rows replaced by `walked` in one transaction; the root's summary.
Result<IndexRootSummary> replace_root_rows(const fs::path& db_path, const std::string& root,
                                           const std::vector<WalkedFile>& walked) {
  IndexRootSummary summary{root, 0, 0};
  auto db = open_files_db(db_path);
  if (!db) return fail(std::move(db.error()));
  auto tx = db->begin();
  if (!tx) return fail(std::move(tx.error()));
  if (auto done = db->execute("DELETE FROM indexed_files WHERE root = ?1", summary.root); !done) {
    return fail(std::move(done.error()));
  }
  // Many rows to a statement: the name index's triggers then write each statement's names
  // together, where a statement a row made the full-text table write a segment for every file.
  std::optional<engine::Statement> full_batch;
  for (std::size_t first = 0; first < walked.size(); first += kRowsPerInsert) {
    const std::size_t rows = std::min(kRowsPerInsert, walked.size() - first);
    std::optional<engine::Statement> last_batch;
    if (rows == kRowsPerInsert && !full_batch) {
      auto made = db->prepare(insert_rows_sql(rows));
      if (!made) return fail(std::move(made.error()));
      full_batch.emplace(std::move(*made));
    } else if (rows != kRowsPerInsert) {
      auto made = db->prepare(insert_rows_sql(rows));
      if (!made) return fail(std::move(made.error()));
      last_batch.emplace(std::move(*made));
    }
    engine::Statement& insert = rows == kRowsPerInsert ? *full_batch : *last_batch;
    if (auto bound = insert.bind(1, summary.root); !bound) return fail(std::move(bound.error()));
    for (std::size_t i = 0; i < rows; ++i) {
      const WalkedFile& file = walked[first + i];
      const int at = 2 + static_cast<int>(i) * 4;
      auto bound = insert.bind(at, file.path);
      if (bound) bound = insert.bind(at + 1, file.name());
      if (bound) bound = insert.bind(at + 2, file.size);
      if (bound) bound = insert.bind(at + 3, file.modified_at);
      if (!bound) return fail(std::move(bound.error()));
      summary.files += 1;
      summary.total_bytes += file.size;
    }
    if (auto ran = insert.run(); !ran) return fail(std::move(ran.error()));
    if (auto reset = insert.reset(); !reset) return fail(std::move(reset.error()));
  }
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  return summary;
}

Result<std::uint64_t> delete_root_rows(const fs::path& db_path, std::string_view root) {
  auto db = open_files_db(db_path);
  if (!db) return fail(std::move(db.error()));
  auto deleted = db->execute("DELETE FROM indexed_files WHERE root = ?1", root);
  if (!deleted) return fail(std::move(deleted.error()));
  return static_cast<std::uint64_t>(*deleted);
}

}  // namespace

Result<IndexRootSummary> reindex_root(const fs::path& db_path, const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(EngineError::from_error_code(ec));
  const std::string root = engine::path_to_text(canonical);

  // The walk happens before the write lock is taken, so other writers of history.db wait only for
  // the replacement itself, not for the whole walk.
  const std::vector<WalkedFile> walked = walk_index_root(canonical);

  auto replaced = replace_root_rows(db_path, root, walked);
  // The name index is derived from these rows: when it is what failed their write (its triggers
  // meet its damage), it goes, is built again later, and the rows are written without it.
  if (!replaced && drop_failing_name_search(db_path)) {
    replaced = replace_root_rows(db_path, root, walked);
  }
  return replaced;
}

Result<std::uint64_t> delete_index_root(const fs::path& db_path, std::string_view root) {
  auto deleted = delete_root_rows(db_path, root);
  if (!deleted && drop_failing_name_search(db_path)) deleted = delete_root_rows(db_path, root);
  return deleted;
}

Result<std::vector<IndexRootSummary>> index_root_stats(const fs::path& db_path) {
  auto db = open_files_db(db_path);
  if (!db) return fail(std::move(db.error()));
  auto stmt = db->prepare(
      "SELECT root, COUNT(*), COALESCE(SUM(size),0) FROM indexed_files GROUP BY root ORDER BY "
      "root");
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<IndexRootSummary> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    auto root = stmt->column_text(0);
    if (!root) return fail(std::move(root.error()));
    auto files = stmt->column_int64(1);
    if (!files) return fail(std::move(files.error()));
    auto bytes = stmt->column_int64(2);
    if (!bytes) return fail(std::move(bytes.error()));
    out.push_back(
        {std::move(*root), static_cast<std::uint64_t>(*files), static_cast<std::uint64_t>(*bytes)});
  }
  return out;
}

std::string search_pattern(std::string_view query) {
  const std::string_view trimmed = engine::trim_white_space(query);
  std::string pattern = "%";
  pattern.reserve(trimmed.size() + 2);
  for (char c : trimmed) {
    // The escape character itself first, so a '\' in the query cannot escape what follows it.
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

std::uint64_t search_fetch_size(std::uint32_t limit) {
  const std::uint64_t wanted =
      std::max<std::uint64_t>(std::uint64_t{limit} * 20, std::max<std::uint64_t>(limit, 1));
  return std::min(wanted, kMaxSearchFetch);
}

namespace {

// Both ways of searching give the rows whose name matches the LIKE pattern, newest first and, among
// rows of the same time, in rowid order, which is the order the modification-time index lists
// them in; so the plain scan and the indexed search answer alike row for row.
constexpr std::string_view kScanSearch =
    "SELECT name, path, size, modified_at, root FROM indexed_files "
    "WHERE name LIKE ?1 ESCAPE '\\' COLLATE NOCASE ORDER BY modified_at DESC, rowid LIMIT ?2";
// The name index narrows the rows to those holding every three-character piece of the query; the
// same LIKE test then decides, so what the index folds differently (it folds case beyond ASCII,
// and does not care where the pieces lie) never changes an answer.
constexpr std::string_view kIndexedSearch =
    "SELECT name, path, size, modified_at, root FROM indexed_files "
    "WHERE rowid IN (SELECT rowid FROM indexed_files_search WHERE indexed_files_search MATCH ?3) "
    "AND name LIKE ?1 ESCAPE '\\' COLLATE NOCASE ORDER BY modified_at DESC, rowid LIMIT ?2";

// How many candidates the index may name before the scan is the faster way: a piece common enough
// to be in that many names makes the newest `fetch` matches lie near the top of the scan.
std::uint64_t max_index_candidates(std::uint64_t fetch) {
  return std::max<std::uint64_t>(10000, 2 * fetch);
}

Result<std::uint64_t> count_candidates(engine::Database& db, const std::string& match,
                                       std::uint64_t at_most) {
  auto stmt = db.prepare_bound(
      "SELECT COUNT(*) FROM (SELECT rowid FROM indexed_files_search "
      "WHERE indexed_files_search MATCH ?1 LIMIT ?2)",
      match, at_most);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  auto count = stmt->column_int64(0);
  if (!count) return fail(std::move(count.error()));
  return static_cast<std::uint64_t>(*count);
}

// Which way to search: the index's query when it should be used, none for the scan.
Result<std::optional<std::string>> index_query_for(engine::Database& db, std::string_view trimmed,
                                                   std::uint64_t fetch, SearchWay way) {
  if (way == SearchWay::scan) return std::nullopt;
  auto match = trigram_match_query(trimmed);
  if (!match) return std::nullopt;
  auto ready = name_search_ready(db);
  if (!ready) return fail(std::move(ready.error()));
  if (!*ready) return std::nullopt;
  if (way == SearchWay::index) return match;
  const std::uint64_t limit = max_index_candidates(fetch);
  auto candidates = count_candidates(db, *match, limit + 1);
  if (!candidates) return fail(std::move(candidates.error()));
  if (*candidates > limit) return std::nullopt;
  return match;
}

// One search, by the index's query `indexed` or, when none, by the scan.
Result<std::vector<IndexedFile>> search_once(engine::Database& db, std::string_view query,
                                             std::uint32_t limit, std::uint64_t fetch,
                                             const std::optional<std::string>& indexed) {
  auto stmt = indexed ? db.prepare_bound(kIndexedSearch, search_pattern(query), fetch, *indexed)
                      : db.prepare_bound(kScanSearch, search_pattern(query), fetch);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<IndexedFile> hits;
  while (hits.size() < limit) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    auto name = stmt->column_text(0);
    auto path = stmt->column_text(1);
    auto size = stmt->column_int64(2);
    auto modified = stmt->column_int64(3);
    auto root = stmt->column_text(4);
    if (!name) return fail(std::move(name.error()));
    if (!path) return fail(std::move(path.error()));
    if (!size) return fail(std::move(size.error()));
    if (!modified) return fail(std::move(modified.error()));
    if (!root) return fail(std::move(root.error()));
    const auto bytes = static_cast<std::uint64_t>(*size);
    if (!fm::should_index_entry(engine::path_from_text(*root), engine::path_from_text(*path),
                                bytes)) {
      continue;
    }
    hits.push_back({std::move(*name), std::move(*path), bytes, *modified, std::move(*root)});
  }
  return hits;
}

}  // namespace

Result<std::vector<IndexedFile>> search_indexed_files(const fs::path& db_path,
                                                      std::string_view query, std::uint32_t limit,
                                                      SearchWay way) {
  // No name holds U+0000, and the index's query language ends a quoted piece there: a pasted one
  // is left out, the same for both ways.
  std::string text(query);
  std::erase(text, '\0');
  const std::uint64_t fetch = search_fetch_size(limit);
  {
    auto db = open_files_db(db_path);
    if (!db) return fail(std::move(db.error()));
    auto indexed = index_query_for(*db, engine::trim_white_space(text), fetch, way);
    if (indexed && !*indexed) return search_once(*db, text, limit, fetch, std::nullopt);
    if (indexed) {
      auto hits = search_once(*db, text, limit, fetch, *indexed);
      if (hits) return hits;
    }
  }
  // The name index failed the search: it is derived data, so a damaged one is dropped and built
  // again in the background, and meanwhile the scan answers.
  (void)drop_failing_name_search(db_path);
  auto db = open_files_db(db_path);
  if (!db) return fail(std::move(db.error()));
  return search_once(*db, text, limit, fetch, std::nullopt);
}

std::string write_index_root_summary(const IndexRootSummary& summary) {
  engine::OrderedJson object = engine::OrderedJson::object();
  object["root"] = summary.root;
  object["files"] = summary.files;
  object["total_bytes"] = summary.total_bytes;
  return engine::write_json(object);
}

std::string write_index_root_summaries(const std::vector<IndexRootSummary>& summaries) {
  engine::OrderedJson list = engine::OrderedJson::array();
  for (const auto& summary : summaries) {
    engine::OrderedJson object = engine::OrderedJson::object();
    object["root"] = summary.root;
    object["files"] = summary.files;
    object["total_bytes"] = summary.total_bytes;
    list.push_back(std::move(object));
  }
  return engine::write_json(list);
}

std::string write_indexed_files_json(const std::vector<IndexedFile>& files) {
  engine::OrderedJson list = engine::OrderedJson::array();
  for (const auto& file : files) {
    engine::OrderedJson object = engine::OrderedJson::object();
    object["name"] = file.name;
    object["path"] = file.path;
    object["size"] = file.size;
    object["modified_at"] = file.modified_at;
    object["root"] = file.root;
    list.push_back(std::move(object));
  }
  return engine::write_json(list);
}

}  // namespace bc::core::files
