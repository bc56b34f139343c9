/*
 * Tests indexing and searching end to end: real files are made in a temporary folder, indexed into
 * a real SQLite database, and the result is read back. The FileIndex tests go through reindex_root
 * and then look at the table over a second, raw connection, so they see what was stored and not
 * what a search would let through. The FileSearch tests skip the walk and insert rows by hand,
 * which lets them choose times, sizes and folders that the walk would refuse. Each test has its
 * own temporary folder and database, so no rows pass from one to another.
 */
#include "core/files/file_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/engine/unicode.hpp"
#include "core/history/testing.hpp"

namespace bc::core::files {
namespace {

namespace fs = std::filesystem;
using history::testing::raw_db;
using history::testing::sql;
using history::testing::sql_int;
using history::testing::TempDir;

// Creates missing parent folders first, since an output stream does not. The stream closes when
// the function returns, so the full size is on disk before a walk reads it. A size of 0 leaves an
// empty file.
void make_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

// Sorted by path, so expected lists must be written in that order. A failing step ends the loop
// like the last row does, and would show up as a shorter list.
std::vector<std::string> stored_paths(const fs::path& db_path) {
  auto db = raw_db(db_path);
  auto stmt = db.prepare("SELECT path FROM indexed_files ORDER BY path");
  std::vector<std::string> out;
  while (stmt->step().value_or(false)) out.push_back(stmt->column_text(0).value());
  return out;
}

TEST(FileIndex, WalkRules) {
  TempDir dir;
  const fs::path root = dir.path() / "cache";  // a root with a never-walked name is walked
  make_file(root / "report.pdf", 100);
  make_file(root / "sub" / "deep" / "notes.txt", 30);
  make_file(root / ".hidden.pdf", 100);
  make_file(root / ".hiddendir" / "x.pdf", 100);
  make_file(root / "node_modules" / "readme.md", 100);
  make_file(root / "sub" / "Cache" / "a.pdf", 100);
  make_file(root / "empty.txt", 0);
  make_file(root / "Thumbs.db", 100);
  make_file(root / "tiny.png", 100);  // noise by the file rules
  // Links must not be followed: report.pdf and the notes below "sub" would otherwise be reachable
  // a second time under another path.
  fs::create_symlink(root / "report.pdf", root / "link.pdf");
  fs::create_directory_symlink(root / "sub", root / "linked-folder");
  fs::create_symlink(dir.path() / "nowhere.pdf", root / "dangling.pdf");
  // The pipe shares its extension with the accepted notes.txt, so its name alone would not keep it
  // out.
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);

  auto summary = reindex_root(dir.db(), root);
  ASSERT_TRUE(summary.has_value()) << summary.error().full_text();
  // The temporary folder may itself lie behind a link, so expected paths are built from the
  // canonical root, as reindex_root stores them.
  const std::string root_text = fs::canonical(root).string();
  EXPECT_EQ(summary->root, root_text);
  EXPECT_EQ(summary->files, 2u);
  // report.pdf with 100 bytes plus notes.txt with 30.
  EXPECT_EQ(summary->total_bytes, 130u);
  const std::vector<std::string> expected = {root_text + "/report.pdf",
                                             root_text + "/sub/deep/notes.txt"};
  EXPECT_EQ(stored_paths(dir.db()), expected);

  auto db = raw_db(dir.db());
  EXPECT_EQ(sql_int(db,
                    "SELECT COUNT(*) FROM indexed_files WHERE name = 'notes.txt' AND size = "
                    "30 AND modified_at > 0 AND root = '" +
                        root_text + "'"),
            1);

  // Indexing again gives the same rows; a file deleted in between disappears.
  EXPECT_EQ(reindex_root(dir.db(), root)->files, 2u);
  EXPECT_EQ(stored_paths(dir.db()), expected);
  fs::remove(root / "sub" / "deep" / "notes.txt");
  EXPECT_EQ(reindex_root(dir.db(), root)->files, 1u);
  EXPECT_EQ(stored_paths(dir.db()), std::vector<std::string>{root_text + "/report.pdf"});
}

TEST(FileIndex, RootIsCanonicalAndRootsMove) {
  TempDir dir;
  make_file(dir.path() / "real" / "inner" / "a.pdf", 10);
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  const std::string real = fs::canonical(dir.path() / "real").string();

  // Stores a.pdf under the inner folder's own root first, so that the outer indexing has a row to
  // take over.
  auto inner = reindex_root(dir.db(), dir.path() / "real" / "inner");
  ASSERT_TRUE(inner.has_value());
  // Through a link, with a trailing "." — the root is the final path.
  auto outer = reindex_root(dir.db(), dir.path() / "alias" / ".");
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->root, real);
  // The file now belongs to the root indexed last.
  auto stats = index_root_stats(dir.db()).value();
  // The path is the primary key, so a.pdf has a single row. Once that row names the outer root,
  // the inner one has none left and drops out of the statistics.
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(write_index_root_summaries(stats),
            "[{\"root\":\"" + real + "\",\"files\":1,\"total_bytes\":10}]");
  EXPECT_EQ(write_index_root_summary(*outer),
            "{\"root\":\"" + real + "\",\"files\":1,\"total_bytes\":10}");

  // Deleting needs the stored text exactly.
  EXPECT_EQ(delete_index_root(dir.db(), real + "/").value(), 0u);
  EXPECT_EQ(delete_index_root(dir.db(), real).value(), 1u);
  EXPECT_TRUE(index_root_stats(dir.db())->empty());
}

TEST(FileIndex, FolderThatCannotBeIndexed) {
  TempDir dir;
  make_file(dir.path() / "file.pdf", 10);
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  for (const fs::path& folder :
       {dir.path() / "missing", dir.path() / "dangling", dir.path() / "file.pdf" / "x"}) {
    auto result = reindex_root(dir.db(), folder);
    ASSERT_FALSE(result.has_value()) << folder;
    // Opening the database would create its file, so its absence shows that the folder was
    // resolved first. No earlier round creates it either, which keeps the check meaningful for
    // each folder.
    EXPECT_FALSE(fs::exists(dir.db())) << "the database is not touched";
  }
  // A root whose files are all empty is never listed.
  make_file(dir.path() / "empties" / "a.txt", 0);
  EXPECT_EQ(reindex_root(dir.db(), dir.path() / "empties")->files, 0u);
  EXPECT_TRUE(index_root_stats(dir.db())->empty());
}

// A file chosen as the root is the walk's first entry: it is indexed by the file rules like any
// file found below a folder, and its rows replace the root's earlier ones.
TEST(FileIndex, AFileAsTheRootIsIndexedItself) {
  TempDir dir;
  const fs::path was_folder = dir.path() / "notes";
  // Leaves a row for notes/a.pdf under the root text that the file "notes" will have later;
  // indexing that file must remove it.
  make_file(was_folder / "a.pdf", 10);
  ASSERT_EQ(reindex_root(dir.db(), was_folder)->files, 1u);
  fs::remove_all(was_folder);
  make_file(was_folder, 40);  // the same path, now a file
  make_file(dir.path() / "real" / ".hidden.pdf", 25);
  fs::create_symlink(dir.path() / "real" / ".hidden.pdf", dir.path() / "alias.pdf");
  make_file(dir.path() / "tiny.png", 100);  // noise by the file rules
  const std::string notes = fs::canonical(was_folder).string();
  const std::string hidden = fs::canonical(dir.path() / "real" / ".hidden.pdf").string();

  struct Case {
    fs::path root;
    std::uint64_t files, bytes;
  };
  for (const Case& c : {Case{was_folder, 1, 40}, Case{dir.path() / "alias.pdf", 1, 25},
                        Case{dir.path() / "tiny.png", 0, 0}}) {
    auto summary = reindex_root(dir.db(), c.root);
    ASSERT_TRUE(summary.has_value()) << c.root << ": " << summary.error().full_text();
    EXPECT_EQ(summary->root, fs::canonical(c.root).string());
    EXPECT_EQ(summary->files, c.files) << c.root;
    EXPECT_EQ(summary->total_bytes, c.bytes) << c.root;
  }
  // notes/a.pdf is gone, tiny.png added nothing, and the link was stored under its target's path.
  EXPECT_EQ(stored_paths(dir.db()), (std::vector<std::string>{notes, hidden}));
  auto db = raw_db(dir.db());
  EXPECT_EQ(sql_int(db,
                    "SELECT COUNT(*) FROM indexed_files WHERE name = 'notes' AND size = 40 "
                    "AND modified_at > 0 AND root = '" +
                        notes + "'"),
            1);
  EXPECT_EQ(sql_int(db,
                    "SELECT COUNT(*) FROM indexed_files WHERE name = '.hidden.pdf' AND "
                    "root = '" +
                        hidden + "'"),
            1);
}

TEST(FileIndex, FailedReplacementKeepsThePreviousRows) {
  TempDir dir;
  make_file(dir.path() / "root" / "a.pdf", 10);
  ASSERT_TRUE(reindex_root(dir.db(), dir.path() / "root").has_value());
  make_file(dir.path() / "root" / "refused.pdf", 10);
  {
    auto db = raw_db(dir.db());
    // The trigger lives in the database, so it also fires for the connection reindex_root opens.
    // ABORT undoes only the failing statement; a.pdf is still there afterwards only if the whole
    // replacement is rolled back.
    sql(db,
        "CREATE TRIGGER refuse BEFORE INSERT ON indexed_files WHEN NEW.name = 'refused.pdf' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto failed = reindex_root(dir.db(), dir.path() / "root");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().short_text(), "refused");
  const std::string root = fs::canonical(dir.path() / "root").string();
  EXPECT_EQ(stored_paths(dir.db()), std::vector<std::string>{root + "/a.pdf"});
}

TEST(FileIndex, IndexingWaitsForAnotherWriter) {
  // Another writer holds history.db when indexing starts: the replacement waits for the lock
  // (the index's connection keeps its 5000 ms busy timeout) and goes through once it is free.
  TempDir dir;
  for (int i = 0; i < 200; ++i) {
    make_file(
        dir.path() / "root" / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"),
        5);
  }
  // Creates the table before the lock is taken, since the holder's DELETE needs it.
  ASSERT_TRUE(open_files_db(dir.db()).has_value());
  auto holder = raw_db(dir.db());
  // IMMEDIATE takes the write lock at once, not at the first write.
  sql(holder, "BEGIN IMMEDIATE");
  sql(holder, "DELETE FROM indexed_files");
  std::thread release([&] {
    // Long enough for the indexing to meet the lock, and far below the 5000 ms it is ready to
    // wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sql(holder, "COMMIT");
  });
  auto summary = reindex_root(dir.db(), dir.path() / "root");
  // Joined before any ASSERT, which would return from the test: destroying a thread that is still
  // joinable ends the process.
  release.join();
  ASSERT_TRUE(summary.has_value()) << summary.error().full_text();
  EXPECT_EQ(summary->files, 200u);
}

// Gives each search test an empty table and a raw connection to fill it. The schema must exist
// before add runs, so SetUp opens the database through open_files_db first.
class FileSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open_files_db(dir_.db()).has_value());
    db_.emplace(raw_db(dir_.db()));
  }
  void add(std::string_view name, std::int64_t mtime, std::string_view folder = "/r",
           std::int64_t size = 100) {
    // The root stays '/r' whatever the folder. Size is bound before time, the reverse of add's
    // parameters, and the same folder and name twice would break the primary key.
    sql(*db_,
        "INSERT INTO indexed_files (path, name, size, modified_at, root) VALUES (?1, ?2, ?3, ?4, "
        "'/r')",
        std::string(folder) + "/" + std::string(name), name, size, mtime);
  }
  // A failed search is reported as a test failure and then gives an empty list, so the caller's
  // comparison still runs.
  std::vector<std::string> names(std::string_view query, std::uint32_t limit = 100) {
    auto hits = search_indexed_files(dir_.db(), query, limit);
    EXPECT_TRUE(hits.has_value()) << (hits ? "" : hits.error().full_text());
    std::vector<std::string> out;
    for (const auto& hit : hits.value_or(std::vector<IndexedFile>{})) out.push_back(hit.name);
    return out;
  }

  TempDir dir_;
  std::optional<engine::Database> db_;
};

TEST_F(FileSearch, WildcardsMatchOnlyThemselves) {
  add("50%.txt", 9);
  add("500.txt", 8);
  add("a_b.pdf", 7);
  add("axb.pdf", 6);
  add("report.docx", 5);
  add("a\\b.txt", 4);
  add("ab.txt", 3);
  add("a\\%z.txt", 2);
  add("a\\xz.txt", 1);
  struct Case {
    std::string query;
    std::vector<std::string> hits;
  };
  // Hits are listed newest first by the times given above. Unescaped, "50%" would also find
  // 500.txt, and "a_b" would find axb.pdf.
  const Case cases[] = {
      {"50%", {"50%.txt"}},
      {"a_b", {"a_b.pdf"}},
      {"REPORT", {"report.docx"}},
      {"  report  ", {"report.docx"}},
      {"a\\b", {"a\\b.txt"}},
      {"\\%", {"a\\%z.txt"}},
      {"\\", {"a\\b.txt", "a\\%z.txt", "a\\xz.txt"}},
      {"%", {"50%.txt", "a\\%z.txt"}},
      {"_", {"a_b.pdf"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(c.query), c.hits) << c.query;
  }
  // Without the C++ escapes, the trimmed query a\%_b becomes %a\\\%\_b%. Escaping the backslash
  // first keeps those added for % and _ from being doubled.
  EXPECT_EQ(search_pattern(" a\\%_b "), "%a\\\\\\%\\_b%");
}

TEST_F(FileSearch, BlankQueryLimitsAndRules) {
  // The time equals the number, so file29.pdf is the newest acceptable row.
  for (int i = 0; i < 30; ++i) add("file" + std::to_string(i) + ".pdf", i);
  add("old.tmp", 1000);                          // litter: refused by today's rules
  add("readme.md", 999, "/r/node_modules/pkg");  // inside a never-walked folder
  add("zero.pdf", 998, "/r", 0);

  const auto newest = names("", 3);
  // The three refused rows are newer still, yet take none of the three places: 60 rows may be read
  // for a limit of 3, and the rules are applied before the limit.
  EXPECT_EQ(newest, (std::vector<std::string>{"file29.pdf", "file28.pdf", "file27.pdf"}));
  // U+3000, the ideographic space, is trimmed as well, so this query counts as blank.
  EXPECT_EQ(names(" \t\u3000", 2).size(), 2u);
  // One row is still read for a limit of 0, but none may be returned.
  EXPECT_TRUE(names("", 0).empty());
  EXPECT_EQ(names("file", 1000).size(), 30u);

  auto hits = search_indexed_files(dir_.db(), "file29", 5).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(write_indexed_files_json(hits),
            "[{\"name\":\"file29.pdf\",\"path\":\"/r/file29.pdf\",\"size\":100,\"modified_at\":"
            "29,\"root\":\"/r\"}]");

  struct Fetch {
    std::uint32_t limit;
    std::uint64_t rows;
  };
  // 999 x 20 = 19980 stays just below the cap and 1000 x 20 meets it. For 20001 the cap wins over
  // the limit itself, and UINT32_MAX x 20 does not fit in 32 bits.
  for (const Fetch f : {Fetch{0, 1}, Fetch{1, 20}, Fetch{40, 800}, Fetch{999, 19980},
                        Fetch{1000, 20000}, Fetch{20001, 20000}, Fetch{UINT32_MAX, 20000}}) {
    EXPECT_EQ(search_fetch_size(f.limit), f.rows) << f.limit;
  }
}

TEST_F(FileSearch, ReadsAreStrict) {
  add("a.pdf", 1);
  // SQLite keeps text that is no number as text even in an INTEGER column. The search must report
  // the wrong type and not read it as 0.
  sql(*db_, "UPDATE indexed_files SET modified_at = 'yesterday'");
  EXPECT_FALSE(search_indexed_files(dir_.db(), "a", 10).has_value());
}

}  // namespace
}  // namespace bc::core::files
