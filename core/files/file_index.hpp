// The file index: one `indexed_files` row per file found under a folder the user chose to index,
// for instant search by a fragment of the file name.
//
// Every operation takes the path of history.db first and opens its own `open_files_db`
// connection (standard connection with its 5000 ms busy timeout, WAL, the schema). Failures are
// EngineErrors carrying the database or file-system error.
//
// What enters the index and what a search returns follow the file rules (core/fm/file_rules.hpp):
// names beginning with "." and never-walked folders are passed over while walking, and
// `should_index_entry` judges each stored file and again each search hit.
//
// Thread: any; indexing usually runs on a worker thread of its own. The walk runs before the
// database is touched, so other writers are locked out only for the short replacing transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/db.hpp"
#include "core/engine/error.hpp"

namespace bc::core::files {

using engine::Result;

inline constexpr std::string_view kFilesSchema =
    "CREATE TABLE IF NOT EXISTS indexed_files (\n"
    "    path        TEXT PRIMARY KEY,\n"
    "    name        TEXT NOT NULL,\n"
    "    size        INTEGER NOT NULL,\n"
    "    modified_at INTEGER NOT NULL,\n"
    "    root        TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_files_name ON indexed_files(name COLLATE NOCASE);\n"
    "CREATE INDEX IF NOT EXISTS idx_files_root ON indexed_files(root);\n"
    "CREATE INDEX IF NOT EXISTS idx_files_mtime ON indexed_files(modified_at DESC);";

// Most rows a search reads before filtering.
inline constexpr std::uint64_t kMaxSearchFetch = 20000;

struct IndexRootSummary {
  std::string root;
  std::uint64_t files = 0;
  std::uint64_t total_bytes = 0;
};

struct IndexedFile {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified_at = 0;
  std::string root;
};

// A file the walk accepted, before it is stored. Its name is the end of its path, not a string of
// its own: a walk of a million files makes a million fewer allocations.
struct WalkedFile {
  std::string path;  // as text, U+FFFD for invalid sequences
  std::uint64_t size = 0;
  std::int64_t modified_at = 0;

  std::string_view name() const {
    const std::string_view text = path;
    return text.substr(text.rfind('/') + 1);  // npos + 1 is 0: a path without a folder
  }
};

Result<engine::Database> open_files_db(const std::filesystem::path& db_path);

// Walks `root` (already canonical) without following links and returns the files worth indexing.
// Unreadable folders and entries are passed over silently. A root that is a file is the walk's one
// entry, kept when should_index_entry keeps it.
std::vector<WalkedFile> walk_index_root(const std::filesystem::path& root);

// Canonicalises `folder` (failing before the database is touched), walks it, then replaces the
// root's rows in one transaction; returns the root's summary. On a database failure the root's
// previous rows stay.
Result<IndexRootSummary> reindex_root(const std::filesystem::path& db_path,
                                      const std::filesystem::path& folder);

// Deletes the rows of the root whose stored text equals `root` exactly; returns the count.
Result<std::uint64_t> delete_index_root(const std::filesystem::path& db_path,
                                        std::string_view root);

// One summary per root, ordered by root text.
Result<std::vector<IndexRootSummary>> index_root_stats(const std::filesystem::path& db_path);

// How a search finds its rows. The answer is the same every way; only its cost differs.
enum class SearchWay {
  automatic,  // the name index where it serves the query, else the scan
  scan,       // every row, newest first (what a database without the name index does)
  index,      // the name index whenever it is complete and the query long enough
};

// Files whose name contains the trimmed `query` (ASCII letters in any case; '%', '_' and '\'
// match only themselves), newest first (rows of one time in the order they were stored), at most
// `limit`, each still accepted by the file rules. Of the matching rows the newest
// search_fetch_size(limit) are read and the file rules judge those. The name index
// (name_search.hpp) finds them when the query has three characters or more and few enough names
// hold its pieces; otherwise every row is scanned.
Result<std::vector<IndexedFile>> search_indexed_files(const std::filesystem::path& db_path,
                                                      std::string_view query, std::uint32_t limit,
                                                      SearchWay way = SearchWay::automatic);

// The LIKE pattern of a query: trimmed, '\' then '%' then '_' escaped with '\', inside "%…%".
std::string search_pattern(std::string_view query);
// How many rows a search with `limit` reads: limit x 20, at least max(limit, 1), at most 20000.
std::uint64_t search_fetch_size(std::uint32_t limit);

// Compact JSON: {"root","files","total_bytes"}.
std::string write_index_root_summary(const IndexRootSummary& summary);
// Compact JSON array of summaries.
std::string write_index_root_summaries(const std::vector<IndexRootSummary>& summaries);
// Compact JSON array of hits with the keys "name", "path", "size", "modified_at", "root".
std::string write_indexed_files_json(const std::vector<IndexedFile>& files);

}  // namespace bc::core::files
