// records_bench [files...]: for each count (100,000 and 1,000,000 when none is given) builds a tree
// of that many small documents in a temporary folder, then prints one line per figure:
//   - a plain recursive directory walk of the tree (std::filesystem, best of 3);
//   - the index walk alone (best of 3) and its ratio to the plain walk;
//   - the whole re-index (walk plus the replacing transaction, the name index kept with it);
//   - the one-off build of the name index for a database that has the rows but not the index;
//   - the name index's check at start: FTS5's integrity check alone, and the whole check;
//   - search latency at that many rows for a few substring queries with the page's limit (40):
//     median and 95th percentile over 50 runs, the way a search takes and the plain scan.
// Then, once: what the receiving device's blob store holds after 1,000 small files (2 to 14 KB)
// were received as one folder from another store (over an in-memory stream, through the
// protocol), exported into place and moved away by their owner, and what it holds after a
// collection with no minimum age (the store's content files, and its index apart).
// Last, the salvage of a damaged history of 2,500,000 file rows (or of the largest count given;
// `records_bench --salvage N` alone at N) beside 100,000 transfers and the small tables, one leaf
// of the file index written over: its time and what it kept of each table.
// Everything stays in the temporary folder, which is removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "blobs/fetch.hpp"
#include "blobs/pipe_stream.hpp"
#include "blobs/provider.hpp"
#include "blobs/store.hpp"
#include "core/engine/db.hpp"
#include "core/files/file_index.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/damaged_databases.hpp"
#include "core/engine/settings.hpp"
#include "core/files/name_search.hpp"
#include "core/history/name_claims.hpp"
#include "core/history/transfers.hpp"
#include "core/ops/history_schema.hpp"
#include "platform/no_replace.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void build_tree(const fs::path& root, int files) {
  const char* kinds[] = {"report", "invoice", "notes", "draft", "summary"};
  const char* exts[] = {".pdf", ".txt", ".docx", ".md"};
  constexpr int kPerFolder = 100;
  for (int i = 0; i < files; ++i) {
    const fs::path folder = root / ("area" + std::to_string(i / (kPerFolder * 10))) /
                            ("box" + std::to_string(i / kPerFolder));
    if (i % kPerFolder == 0) fs::create_directories(folder);
    std::ofstream out(folder / (std::string(kinds[i % 5]) + "_" + std::to_string(i) + exts[i % 4]));
    out << "content " << i;
  }
}

std::size_t plain_walk(const fs::path& root) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) ++files;
  }
  return files;
}

// The same walk reading each file's metadata (size and modification time), which the index needs.
std::size_t plain_walk_with_metadata(const fs::path& root) {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      ++files;
      bytes += entry.file_size();
      (void)entry.last_write_time();
    }
  }
  return bytes > 0 ? files : 0;
}

template <class F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, ms_since(start));
  }
  return best;
}

// Takes the name index out again, as a database written before it existed has none.
bool drop_name_search(const fs::path& db) {
  auto conn = bc::core::engine::Database::open(db);
  return conn && conn->exec(
                         "DROP TRIGGER indexed_files_search_added;"
                         "DROP TRIGGER indexed_files_search_removed;"
                         "DROP TRIGGER indexed_files_search_renamed;"
                         "DROP TABLE indexed_files_search;"
                         "DROP TABLE indexed_files_search_state;")
                     .has_value();
}

// A history of `file_rows` indexed files beside the tables nothing rebuilds (settings, contacts,
// names held by receives, 100,000 transfers), one leaf page of the file index written over, then
// the check at start as the program runs it: what was kept of each table, and in what time.
int salvage_of_damaged_history(int file_rows) {
  std::string templ = (fs::temp_directory_path() / "bc-records-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(templ.data());
  const fs::path db = dir / "history.db";
  auto start = Clock::now();
  {
    auto files_db = bc::core::files::open_files_db(db);
    auto transfers_db = bc::core::history::open_transfers_db(db);
    auto contacts_db = bc::core::contacts::open_contacts_db(db);
    auto conn = bc::core::engine::Database::open(db);
    const std::string rows = std::to_string(file_rows);
    const bool made =
        files_db && transfers_db && contacts_db && conn &&
        conn->exec(bc::core::engine::kCreateSettingsTable) &&
        conn->exec(bc::core::history::kNameClaimsSchema) &&
        conn->exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
            "INSERT INTO settings SELECT printf('ui.key.%02d', i), 'value' FROM n") &&
        conn->exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
            "INSERT INTO contacts (name, device_id, kind, added_at, canonical_id) "
            "SELECT printf('Person %d', i), printf('%064x', i), 'contact', i, printf('%064x', i) "
            "FROM n") &&
        conn->exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
            "INSERT INTO name_claims SELECT printf('/home/u/Downloads/f%d.bin', i), 1, i, 0, i, "
            "i FROM n") &&
        conn->exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
            "INSERT INTO transfers (direction, file_name, path, hash, size, status, started_at) "
            "SELECT 'receive', printf('f%d.bin', i), printf('/home/u/Downloads/f%d.bin', i), "
            "printf('%064d', i), i, 'done', i FROM n") &&
        conn->exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + rows +
            ") INSERT INTO indexed_files (path, name, size, modified_at, root) "
            "SELECT printf('/home/u/Documents/box%d/report_%d.pdf', i / 100, i), "
            "printf('report_%d.pdf', i), i, i, '/home/u/Documents' FROM n") &&
        conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!made) {
      std::fprintf(stderr, "the history could not be made\n");
      return 1;
    }
  }
  std::printf("salvage_history_build_ms %.1f (%d file rows, 100000 transfers)\n", ms_since(start),
              file_rows);
  // One leaf of the file index a third of the way in, written over.
  std::int64_t page = 0;
  const std::int64_t page_size = 4096;
  {
    auto conn = bc::core::engine::Database::open(db);
    if (conn) {
      auto leaf = conn->prepare_bound(
          "SELECT pageno FROM dbstat WHERE name = 'indexed_files' AND pagetype = 'leaf' "
          "ORDER BY path LIMIT 1 OFFSET ?1",
          std::int64_t{file_rows / 90});
      if (leaf && leaf->step().value_or(false)) page = leaf->column_int64(0).value_or(0);
    }
  }
  if (page <= 1) {
    std::fprintf(stderr, "no leaf of the file index was found (dbstat)\n");
    return 1;
  }
  {
    const int fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
    std::string junk(static_cast<std::size_t>(page_size), '\0');
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) % 251);
    const bool written = fd >= 0 && ::pwrite(fd, junk.data(), junk.size(), (page - 1) * page_size) ==
                                        static_cast<ssize_t>(junk.size());
    if (fd >= 0) ::close(fd);
    if (!written) {
      std::fprintf(stderr, "the page could not be written over\n");
      return 1;
    }
  }
  // The salvage as the start runs it (its bound of 30 s), into a fresh file beside the damaged one.
  const fs::path fresh = dir / "history.db.salvage";
  start = Clock::now();
  auto copied = bc::core::engine::salvage_database(db, fresh, {},
                                                   bc::core::ops::expected_history_schema());
  const double salvage_ms = ms_since(start);
  if (!copied) {
    std::fprintf(stderr, "the salvage wrote no copy: %s\n", copied.error().detail.c_str());
    return 1;
  }
  std::string kept;
  for (const auto& table : *copied) {
    kept += (kept.empty() ? "" : ", ") + table.name + " " + std::to_string(table.rows) +
            (table.whole ? " whole" : table.cut_short ? " cut short" : " damaged");
  }
  std::printf("salvage_of_damaged_history_ms %.1f (%d file rows, one leaf of them written over; "
              "kept: %s)\n",
              salvage_ms, file_rows, kept.c_str());
  std::printf("salvage_notice %s\n",
              bc::core::engine::salvage_notice(*copied, db.string() + ".damaged").c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

int run(int files) {
  std::string templ = (fs::temp_directory_path() / "bc-records-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(templ.data());
  const fs::path root = dir / "tree";
  const fs::path db = dir / "history.db";

  auto start = Clock::now();
  build_tree(root, files);
  std::printf("tree_build_ms %.1f (%d files)\n", ms_since(start), files);

  const fs::path canonical = fs::canonical(root);
  std::size_t plain_count = 0;
  std::size_t index_count = 0;
  plain_walk(canonical);  // warm the caches for both
  const double plain_ms = best_of(3, [&] { plain_count = plain_walk(canonical); });
  std::size_t stat_count = 0;
  const double stat_ms = best_of(3, [&] { stat_count = plain_walk_with_metadata(canonical); });
  const double walk_ms =
      best_of(3, [&] { index_count = bc::core::files::walk_index_root(canonical).size(); });
  std::printf("plain_walk_ms %.1f (%zu files)\n", plain_ms, plain_count);
  std::printf("plain_walk_with_metadata_ms %.1f (%zu files)\n", stat_ms, stat_count);
  std::printf("index_walk_ms %.1f (%zu files)\n", walk_ms, index_count);
  std::printf("index_walk_vs_plain_walk %.2fx (target <= 2x)\n", walk_ms / plain_ms);
  std::printf("index_walk_vs_plain_walk_with_metadata %.2fx\n", walk_ms / stat_ms);

  if (auto made = bc::core::files::build_name_search(db); !made || !*made) {
    std::fprintf(stderr, "could not make the name index\n");
    return 1;
  }
  start = Clock::now();
  auto summary = bc::core::files::reindex_root(db, root);
  if (!summary) {
    std::fprintf(stderr, "reindex failed: %s\n", summary.error().full_text().c_str());
    return 1;
  }
  std::printf("reindex_root_ms %.1f (%llu rows)\n", ms_since(start),
              static_cast<unsigned long long>(summary->files));
  start = Clock::now();
  (void)bc::core::files::reindex_root(db, root);
  std::printf("reindex_root_again_ms %.1f\n", ms_since(start));
  if (!drop_name_search(db)) {
    std::fprintf(stderr, "could not drop the name index\n");
    return 1;
  }
  start = Clock::now();
  if (auto made = bc::core::files::build_name_search(db); !made || !*made) {
    std::fprintf(stderr, "could not build the name index\n");
    return 1;
  }
  std::printf("name_index_build_ms %.1f (a database of %llu rows without it, at start)\n",
              ms_since(start), static_cast<unsigned long long>(summary->files));

  // The check the start runs in the background: FTS5's own integrity check alone, then the whole
  // check (that and a sample of rows looked up in the index).
  {
    auto conn = bc::core::engine::Database::open(db);
    start = Clock::now();
    const bool checked =
        conn && conn->exec("INSERT INTO indexed_files_search (indexed_files_search) "
                           "VALUES ('integrity-check')")
                    .has_value();
    std::printf("name_index_integrity_check_ms %.1f (%llu rows%s)\n", ms_since(start),
                static_cast<unsigned long long>(summary->files), checked ? "" : "; it failed");
  }
  start = Clock::now();
  auto sound = bc::core::files::check_name_search(db);
  std::printf("name_index_start_check_ms %.1f (%llu rows; %s)\n", ms_since(start),
              static_cast<unsigned long long>(summary->files),
              !sound ? "it failed" : *sound ? "sound" : "found damaged");

  using bc::core::files::SearchWay;
  for (const char* query : {"report", "_4242", "nomatch", "ice_77", "", "4242"}) {
    for (const SearchWay way : {SearchWay::automatic, SearchWay::scan}) {
      std::vector<double> times;
      std::size_t hits = 0;
      for (int i = 0; i < 50; ++i) {
        const auto t = Clock::now();
        auto found = bc::core::files::search_indexed_files(db, query, 40, way);
        times.push_back(ms_since(t));
        hits = found ? found->size() : 0;
      }
      std::sort(times.begin(), times.end());
      std::printf("search_ms%s query=\"%s\" limit=40 rows=%llu median %.2f p95 %.2f (%zu hits%s)\n",
                  way == SearchWay::scan ? "_scan_only" : "", query,
                  static_cast<unsigned long long>(summary->files), times[times.size() / 2],
                  times[times.size() * 95 / 100], hits,
                  way == SearchWay::scan ? "" : "; target median < 20");
    }
  }

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

// What the regular files below `folder` take on disk.
std::uint64_t disk_bytes_below(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

struct NoEvents : bc::blobs::ProviderEvents {
  std::shared_ptr<bc::blobs::RequestObserver> get_request(uint64_t, const bc::blobs::BlobHash&,
                                                          bc::blobs::BlobFormat) override {
    return nullptr;
  }
};

int store_after_small_receives(int files) {
  namespace blobs = bc::blobs;
  std::string templ = (fs::temp_directory_path() / "bc-store-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(templ.data());
  const fs::path outbox = dir / "outbox";
  fs::create_directories(outbox);
  std::vector<fs::path> paths;
  std::vector<char> bytes;
  for (int i = 0; i < files; ++i) {
    bytes.resize(2000 + static_cast<std::size_t>(i % 13) * 1000);
    for (std::size_t j = 0; j < bytes.size(); ++j)
      bytes[j] = static_cast<char>((j * 131 + static_cast<std::size_t>(i) * 7919) >> 3);
    paths.push_back(outbox / ("photo_" + std::to_string(i) + ".jpg"));
    std::ofstream(paths.back(), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto sender = blobs::Store::open(dir / "sender");
  auto receiver = blobs::Store::open(dir / "receiver");
  if (!sender || !receiver) {
    std::fprintf(stderr, "could not open the stores\n");
    return 1;
  }
  auto imported = (*sender)->import_files(paths);
  if (!imported) {
    std::fprintf(stderr, "import failed: %s\n", imported.error().message().c_str());
    return 1;
  }
  std::vector<blobs::CollectionEntry> entries;
  for (std::size_t i = 0; i < paths.size(); ++i)
    entries.push_back({paths[i].filename().string(), (*imported)[i].hash});
  auto root = (*sender)->create_collection(entries);
  auto tag = root ? (*sender)->temp_tag(*root, blobs::BlobFormat::hash_seq, *imported)
                  : blobs::Result<blobs::TempTag>(std::unexpected(root.error()));
  if (!tag) {
    std::fprintf(stderr, "share failed: %s\n", tag.error().message().c_str());
    return 1;
  }
  const fs::path store_dir = (*receiver)->dir();
  const std::uint64_t empty = disk_bytes_below(store_dir / "data");

  asio::io_context io;
  blobs::Provider provider(*sender, std::make_shared<NoEvents>());
  auto [client, server] = blobs::make_pipe(io.get_executor());
  asio::co_spawn(io, provider.serve_stream(*server), asio::detached);
  auto fetched = asio::co_spawn(
      io, blobs::fetch(**receiver, *client, *root, blobs::BlobFormat::hash_seq), asio::use_future);
  io.run();
  auto got = fetched.get();
  if (!got) {
    std::fprintf(stderr, "fetch failed: %s\n", got.error().message().c_str());
    return 1;
  }
  // Exported into place as a receive does, then filed elsewhere by the owner.
  const fs::path received = dir / "Downloads" / "photos";
  fs::create_directories(received);
  {
    auto batch = (*receiver)->begin_exports(/*into_private_folder=*/true);
    const int folder = ::open(received.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const auto& e : entries) {
      auto moved = batch->export_by_move(e.hash, folder, e.name, received / e.name);
      if (!moved) {
        std::fprintf(stderr, "export failed: %s\n", moved.error().message().c_str());
        return 1;
      }
    }
    ::close(folder);
  }
  if (int e = bc::platform::move_no_replace(received, dir / "Filed"); e != 0) {
    std::fprintf(stderr, "moving the received folder away failed: %s\n", std::strerror(e));
    return 1;
  }
  const std::uint64_t kept = disk_bytes_below(store_dir / "data");
  const std::uint64_t index =
      disk_bytes_below(store_dir) - kept - disk_bytes_below(store_dir / "partial");
  std::printf(
      "store_after_received_files_bytes %llu (%d files of 2-14 KB received as a folder and moved "
      "away; %llu bytes of data files before; index %llu bytes)\n",
      static_cast<unsigned long long>(kept), files, static_cast<unsigned long long>(empty),
      static_cast<unsigned long long>(index));
  const auto start = Clock::now();
  auto collected = (*receiver)->collect_garbage({std::chrono::seconds(0)});
  const double collect_ms = ms_since(start);
  if (!collected) {
    std::fprintf(stderr, "collection failed: %s\n", collected.error().message().c_str());
    return 1;
  }
  const std::uint64_t after = disk_bytes_below(store_dir / "data");
  std::printf(
      "store_after_collection_bytes %llu (%llu blobs removed in %.1f ms; index %llu "
      "bytes)\n",
      static_cast<unsigned long long>(after),
      static_cast<unsigned long long>(collected->blobs_removed), collect_ms,
      static_cast<unsigned long long>(disk_bytes_below(store_dir) - after -
                                      disk_bytes_below(store_dir / "partial")));
  tag->release();
  sender->reset();
  receiver->reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  if (argc == 3 && std::string_view(argv[1]) == "--salvage") {
    return salvage_of_damaged_history(std::atoi(argv[2]));
  }
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  const bool told = !counts.empty();
  if (!told) counts = {100'000, 1'000'000};
  for (const int files : counts) {
    if (const int failed = run(files); failed != 0) return failed;
  }
  if (const int failed = store_after_small_receives(1'000); failed != 0) return failed;
  // The salvage's figure at 2,500,000 file rows, or at the largest count given.
  return salvage_of_damaged_history(told ? *std::max_element(counts.begin(), counts.end())
                                         : 2'500'000);
}
