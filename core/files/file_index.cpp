#include "core/files/file_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/engine/json.hpp"
#include "core/engine/unicode.hpp"
#include "core/fm/file_rules.hpp"

namespace bc::core::files {
namespace {

namespace fs = std::filesystem;

// Lists one folder: its sub-folders to descend into and its files as (name, stat).
// Names beginning with "." and never-walked names are passed over here, files and folders alike.
void walk_folder(const fs::path& root, const fs::path& folder, std::vector<fs::path>& pending,
                 std::vector<WalkedFile>& out) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;  // unreadable or vanished: passed over
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.starts_with('.') || fm::is_skipped_folder_name(name)) continue;
    unsigned char type = entry->d_type;
    struct stat st {};
    bool have_stat = false;
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      pending.push_back(folder / name);
      continue;
    }
    if (type != DT_REG || !have_stat) continue;  // links and special files are never indexed
    const fs::path path = folder / name;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!fm::should_index_entry(root, path, size)) continue;
    const std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec;
    out.push_back({engine::path_to_text(path), engine::lossy_utf8(name), size, mtime});
  }
  ::closedir(dir);
}

}  // namespace

Result<engine::Database> open_files_db(const fs::path& db_path) {
  auto db = engine::Database::open(db_path, {.wal = true});
  if (!db) return db;
  if (auto schema = db->exec(kFilesSchema); !schema) return fail(std::move(schema.error()));
  return db;
}

std::vector<WalkedFile> walk_index_root(const fs::path& root) {
  std::vector<WalkedFile> out;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    fs::path folder = std::move(pending.back());
    pending.pop_back();
    const std::size_t first_new = pending.size();
    walk_folder(root, folder, pending, out);
    // Keep the listing's order for the sub-folders of this folder (the stack pops the last first).
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_new), pending.end());
  }
  return out;
}

Result<IndexRootSummary> reindex_root(const fs::path& db_path, const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(EngineError::from_error_code(ec));
  IndexRootSummary summary{engine::path_to_text(canonical), 0, 0};

  // The walk happens before the write lock is taken, so other writers of history.db wait only for
  // the replacement itself, not for the whole walk.
  const std::vector<WalkedFile> walked = walk_index_root(canonical);

  auto db = open_files_db(db_path);
  if (!db) return fail(std::move(db.error()));
  auto tx = db->begin();
  if (!tx) return fail(std::move(tx.error()));
  if (auto done = db->execute("DELETE FROM indexed_files WHERE root = ?1", summary.root); !done) {
    return fail(std::move(done.error()));
  }
  {
    auto insert = db->prepare(
        "INSERT OR REPLACE INTO indexed_files (path, name, size, modified_at, root) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) return fail(std::move(insert.error()));
    for (const WalkedFile& file : walked) {
      auto bound =
          insert->bind_all(file.path, file.name, file.size, file.modified_at, summary.root);
      if (!bound) return fail(std::move(bound.error()));
      if (auto ran = insert->run(); !ran) return fail(std::move(ran.error()));
      if (auto reset = insert->reset(); !reset) return fail(std::move(reset.error()));
      summary.files += 1;
      summary.total_bytes += file.size;
    }
  }
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  return summary;
}

Result<std::uint64_t> delete_index_root(const fs::path& db_path, std::string_view root) {
  auto db = open_files_db(db_path);
  if (!db) return fail(std::move(db.error()));
  auto deleted = db->execute("DELETE FROM indexed_files WHERE root = ?1", root);
  if (!deleted) return fail(std::move(deleted.error()));
  return static_cast<std::uint64_t>(*deleted);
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

Result<std::vector<IndexedFile>> search_indexed_files(const fs::path& db_path,
                                                      std::string_view query, std::uint32_t limit) {
  auto db = open_files_db(db_path);
  if (!db) return fail(std::move(db.error()));
  auto stmt = db->prepare_bound(
      "SELECT name, path, size, modified_at, root FROM indexed_files "
      "WHERE name LIKE ?1 ESCAPE '\\' COLLATE NOCASE ORDER BY modified_at DESC LIMIT ?2",
      search_pattern(query), search_fetch_size(limit));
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
