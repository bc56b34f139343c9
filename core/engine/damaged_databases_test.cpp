#include "core/engine/damaged_databases.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/test_support.hpp"
#include "tests/skip.hpp"

namespace bc::core::engine {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

void make_database(const fs::path& db) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  const std::string rows =
      "CREATE TABLE t(x TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO t SELECT printf('%.1000d', i) FROM n;";
  EXPECT_EQ(sqlite3_exec(raw, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
}

void write_over(const fs::path& file, off_t at, size_t len) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string junk(len, 'x');
  EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), at), static_cast<ssize_t>(len));
  ::close(fd);
}

// Each case's database, checked at start: a missing or sound one stays as it is; one whose header
// or an inner page was written over is set aside with the log beside it, and noticed once. A
// header written over is put right from the pages after it, so the rows are kept; a first page
// written over whole leaves nothing that reads.
TEST(DamagedDatabases, AHistoryThatFailsItsCheckIsSetAsideWithItsLog) {
  TempDir dir;
  ScopedEnv env("APPDATA", (dir.path() / "appdata").string());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool damaged;
    bool salvaged;  // the table's rows before the damaged pages are kept in a fresh file
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, false, false},
      {"sound", [](const fs::path& db) { make_database(db); }, false, false},
      {"header written over",
       [](const fs::path& db) {
         make_database(db);
         write_over(db, 0, 100);
         write_over(fs::path(db.string() + "-wal"), 0, 64);
       },
       true, true},
      {"first page written over",
       [](const fs::path& db) {
         make_database(db);
         write_over(db, 0, 4096);
       },
       true, false},
      {"inner page written over",
       [](const fs::path& db) {
         make_database(db);
         write_over(db, 4096 * 5, 4096 * 3);
       },
       true, true},
  };
  size_t set_aside = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path db = dir.path() / (std::string(c.name) + ".db");
    c.make(db);
    const bool existed = fs::exists(db);
    auto checked = check_history_db_at_start(db);
    ASSERT_TRUE(checked) << checked.error().full_text();
    EXPECT_EQ(checked->has_value(), c.damaged);
    EXPECT_EQ(fs::exists(db), existed && (!c.damaged || c.salvaged));
    if (!*checked) continue;
    ++set_aside;
    const fs::path& kept = **checked;
    EXPECT_EQ(kept.parent_path(), db.parent_path());
    EXPECT_TRUE(kept.filename().string().starts_with(db.filename().string() + ".damaged-"));
    EXPECT_TRUE(fs::exists(kept));
    // The log goes with the file it belongs to (or, unreadable, SQLite drops it at the check): a
    // fresh database never plays it.
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    // A fresh one takes the name (the salvaged copy is one).
    if (!c.salvaged) make_database(db);
    EXPECT_FALSE(check_history_db_at_start(db).value_or(std::nullopt));
  }
  const auto notices = take_startup_notices();
  ASSERT_EQ(notices.size(), set_aside);
  for (const auto& notice : notices) {
    EXPECT_TRUE(notice.starts_with("The history database was damaged")) << notice;
    EXPECT_NE(notice.find(".db.damaged-"), std::string::npos) << notice;
  }
  EXPECT_TRUE(take_startup_notices().empty());
}

}  // namespace
}  // namespace bc::core::engine

namespace bc::core::engine {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "") << " in " << sql;
  sqlite3_free(message);
}

std::string query_text(const fs::path& file, const std::string& sql) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!out.empty()) out += "|";
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      out += text ? text : "NULL";
    }
  } else {
    out = std::string("error: ") + sqlite3_errmsg(raw);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  return out;
}

// A history as the application keeps it, in write-ahead-log mode, with enough transfers that
// their index spans pages of its own.
void make_history(const fs::path& db) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  exec(raw, "PRAGMA journal_mode=WAL; PRAGMA user_version=7;");
  exec(raw,
       "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "CREATE TABLE contacts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
       "  canonical_id TEXT);"
       "CREATE UNIQUE INDEX idx_contacts_canonical ON contacts(canonical_id);"
       "CREATE TABLE packages (id TEXT PRIMARY KEY, title TEXT NOT NULL);"
       "CREATE TABLE transfers (id INTEGER PRIMARY KEY AUTOINCREMENT, peer_id TEXT, "
       "  started_at INTEGER, file_name TEXT);"
       "CREATE INDEX idx_transfers_peer ON transfers(peer_id, started_at DESC);"
       "INSERT INTO settings VALUES ('ui.theme', 'carbon'), ('cloud_token', 'tok-1');"
       "INSERT INTO contacts (name, canonical_id) VALUES ('Ann', 'aa'), ('Bo', 'bb');"
       "INSERT INTO contacts (name, canonical_id) VALUES ('gone', 'cc');"
       "DELETE FROM contacts WHERE name = 'gone';"
       "INSERT INTO packages VALUES ('p1', 'Note');"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
       "INSERT INTO transfers (peer_id, started_at, file_name) "
       "  SELECT printf('%.60d', i % 7), i, printf('file-%d.bin', i) FROM n;");
  sqlite3_close(raw);
}

// Writes over the root page of `index` with garbage, as a disk that lost a write leaves it.
void damage_index_page(const fs::path& db, const std::string& index) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(raw);
  const auto page = std::stoll(
      query_text(db, "SELECT rootpage FROM sqlite_master WHERE name = '" + index + "'"));
  const auto size = std::stoll(query_text(db, "PRAGMA page_size"));
  ASSERT_GT(page, 1);
  const int fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string junk(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) % 251);
  EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), (page - 1) * size),
            static_cast<ssize_t>(junk.size()));
  ::close(fd);
}

// One index page written over: the tables still read whole, so everything is kept in a fresh
// file with its indexes made again, the damaged one is kept aside, and the notice says so.
TEST(DamagedDatabases, AHistoryWithADamagedIndexPageKeepsEveryRow) {
  TempDir dir;
  ScopedEnv env("APPDATA", (dir.path() / "appdata").string());
  const fs::path db = dir.path() / "history.db";
  make_history(db);
  damage_index_page(db, "idx_transfers_peer");
  ASSERT_NE(query_text(db, "PRAGMA quick_check"), "ok");

  auto checked = check_history_db_at_start(db);
  ASSERT_TRUE(checked) << checked.error().full_text();
  ASSERT_TRUE(checked->has_value());
  EXPECT_TRUE(fs::exists(**checked));
  ASSERT_TRUE(fs::exists(db));
  EXPECT_FALSE(fs::exists(db.string() + ".salvage-" + std::to_string(::getpid())));
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_text(db, "SELECT key || '=' || value FROM settings ORDER BY key"),
            "cloud_token=tok-1|ui.theme=carbon");
  EXPECT_EQ(query_text(db, "SELECT id || ':' || name FROM contacts ORDER BY id"), "1:Ann|2:Bo");
  EXPECT_EQ(query_text(db, "SELECT title FROM packages"), "Note");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM transfers"), "400");
  EXPECT_EQ(query_text(db,
                       "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                       "ORDER BY name"),
            "idx_contacts_canonical|idx_transfers_peer");
  EXPECT_EQ(query_text(db, "PRAGMA user_version"), "7");
  // The id of the contact removed before the damage is not handed out again.
  EXPECT_EQ(query_text(db, "SELECT seq FROM sqlite_sequence WHERE name = 'contacts'"), "3");
  // The indexes hold again: a second contact of one canonical id is refused.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(raw, "INSERT INTO contacts (name, canonical_id) VALUES ('x', 'aa')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_FALSE(check_history_db_at_start(db).value_or(std::nullopt));

  const auto notices = take_startup_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "The history database was damaged and has been rebuilt from what could still be "
            "read. Kept: settings (2 rows), contacts (2 rows), packages (1 row), transfers (400 "
            "rows). Lost: nothing. The damaged file was kept as " +
                checked->value().string() + ".");
}

// A table whose last page was written over keeps the rows read before it, and the notice names
// how many were lost; the other tables are kept whole.
TEST(DamagedDatabases, AHistoryWithADamagedTablePageKeepsWhatItStillYields) {
  TempDir dir;
  ScopedEnv env("APPDATA", (dir.path() / "appdata").string());
  const fs::path db = dir.path() / "history.db";
  make_history(db);
  // The last page of the transfers table (the rows are in id order, the last page of the file
  // after the index's is the table's): its rows go, those before stay.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(raw);
  }
  const auto page = std::stoll(query_text(
      db, "SELECT max(pageno) FROM dbstat WHERE name = 'transfers' AND pagetype = 'leaf'"));
  if (page <= 0) BC_SKIP_UNLESS_CI() << "this SQLite has no dbstat table";
  const int fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string junk(4096, 'x');
  EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), (page - 1) * 4096), 4096);
  ::close(fd);

  auto checked = check_history_db_at_start(db);
  ASSERT_TRUE(checked && checked->has_value());
  ASSERT_TRUE(fs::exists(db));
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM settings"), "2");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM contacts"), "2");
  const auto kept = std::stoll(query_text(db, "SELECT count(*) FROM transfers"));
  EXPECT_LT(kept, 400);
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  const auto notices = take_startup_notices();
  ASSERT_EQ(notices.size(), 1u);
  // Counted through the transfers' index, which still reads.
  const std::string lost = "transfers (" + std::to_string(400 - kept) + " rows unreadable)";
  EXPECT_NE(notices[0].find("Kept: settings (2 rows), contacts (2 rows), packages (1 row), "
                            "transfers (" +
                            std::to_string(kept) + " rows). Lost: " + lost + ". "),
            std::string::npos)
      << notices[0];
}

// The leaf pages of `table` in the order of its rows, each with its page number and how many rows
// it holds (from SQLite's dbstat table).
std::vector<std::pair<std::int64_t, std::int64_t>> leaves_of(const fs::path& db,
                                                             const std::string& table) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  const std::string listed =
      query_text(db, "SELECT pageno || ':' || ncell FROM dbstat WHERE name = '" + table +
                         "' AND pagetype = 'leaf' ORDER BY path");
  std::size_t at = 0;
  while (at < listed.size() && !listed.starts_with("error")) {
    const std::size_t end = std::min(listed.find('|', at), listed.size());
    const std::string item = listed.substr(at, end - at);
    const std::size_t colon = item.find(':');
    out.emplace_back(std::stoll(item.substr(0, colon)), std::stoll(item.substr(colon + 1)));
    at = end + 1;
  }
  return out;
}

void write_junk_page(const fs::path& db, std::int64_t page) {
  const int fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string junk(4096, 'x');
  EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), (page - 1) * 4096), 4096);
  ::close(fd);
}

// A history whose settings and contacts span several pages each, beside make_history's transfers.
void make_wide_history(const fs::path& db) {
  make_history(db);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  exec(raw,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
       "INSERT INTO settings SELECT printf('key.%03d', i), printf('%.200d', i) FROM n;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
       "INSERT INTO contacts (name, canonical_id) SELECT printf('%.200d', i), printf('c%d', i) "
       "FROM n;"
       "PRAGMA wal_checkpoint(TRUNCATE);");
  sqlite3_close(raw);
}

// One leaf page of a table written over: the scan goes on past it, so every other page's rows are
// kept, and the notice says how many rows went, per table (counted through an index of the
// table, which still reads: settings has only the one its primary key makes).
TEST(DamagedDatabases, AScanGoesOnPastADamagedPageAndTheNoticeSaysWhatWent) {
  struct Case {
    const char* table;
    const char* shown;
    bool first_leaf;  // else the middle one
  };
  const Case cases[] = {
      {"transfers", "transfers", false},
      {"settings", "settings", true},
      {"contacts", "contacts", true},
      {"contacts", "contacts", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + (c.first_leaf ? " first leaf" : " middle leaf"));
    TempDir dir;
    ScopedEnv env("APPDATA", (dir.path() / "appdata").string());
    const fs::path db = dir.path() / "history.db";
    make_wide_history(db);
    const std::int64_t total =
        std::stoll(query_text(db, std::string("SELECT count(*) FROM ") + c.table));
    const auto leaves = leaves_of(db, c.table);
    if (leaves.empty()) BC_SKIP_UNLESS_CI() << "this SQLite has no dbstat table";
    ASSERT_GE(leaves.size(), 3u);
    const auto [page, cells] = leaves[c.first_leaf ? 0 : leaves.size() / 2];
    write_junk_page(db, page);

    auto checked = check_history_db_at_start(db);
    ASSERT_TRUE(checked) << checked.error().full_text();
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_text(db, std::string("SELECT count(*) FROM ") + c.table),
              std::to_string(total - cells));
    for (const char* other : {"settings", "contacts", "transfers"}) {
      if (std::string_view(other) == c.table) continue;
      EXPECT_EQ(query_text(db, std::string("SELECT count(*) FROM ") + other),
                query_text(**checked, std::string("SELECT count(*) FROM ") + other))
          << other;
    }
    const auto notices = take_startup_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(
        notices[0].find(std::string(c.shown) + " (" + std::to_string(total - cells) + " rows)"),
        std::string::npos)
        << notices[0];
    EXPECT_NE(notices[0].find("Lost: " + std::string(c.shown) + " (" + std::to_string(cells) +
                              " rows unreadable). "),
              std::string::npos)
        << notices[0];
  }
}

// Rows the fresh copy's constraints refuse (two contacts of one canonical id, which the damaged
// file's unique index no longer kept apart) are left out and named as lost, not passed over.
TEST(DamagedDatabases, RowsTheCopyRefusesAreNamedAsLost) {
  TempDir dir;
  ScopedEnv env("APPDATA", (dir.path() / "appdata").string());
  const fs::path db = dir.path() / "history.db";
  make_history(db);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    // The unique rule is taken off while a duplicate goes in, and put back in the schema only.
    exec(raw,
         "DROP INDEX idx_contacts_canonical;"
         "CREATE INDEX idx_contacts_canonical ON contacts(canonical_id);"
         "INSERT INTO contacts (name, canonical_id) VALUES ('Ann again', 'aa');"
         "PRAGMA writable_schema = ON;"
         "UPDATE sqlite_master SET sql = 'CREATE UNIQUE INDEX idx_contacts_canonical ON "
         "contacts(canonical_id)' WHERE name = 'idx_contacts_canonical';"
         "PRAGMA writable_schema = OFF;");
    sqlite3_close(raw);
  }
  damage_index_page(db, "idx_transfers_peer");

  auto checked = check_history_db_at_start(db);
  ASSERT_TRUE(checked && checked->has_value());
  EXPECT_EQ(query_text(db, "SELECT name FROM contacts ORDER BY id"), "Ann|Bo");
  const auto notices = take_startup_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("Kept: settings (2 rows), contacts (2 rows), packages (1 row), "
                            "transfers (400 rows). Lost: contacts (1 duplicate or invalid row). "),
            std::string::npos)
      << notices[0];
}

// A full-text index beside a table (a virtual table, its shadow tables and the triggers that keep
// it in step): it is left out of the copy, for its owner to make again from the table, and every
// other table is kept whole.
TEST(DamagedDatabases, AFullTextIndexIsLeftToItsOwnerAndTheRestIsKept) {
  TempDir dir;
  ScopedEnv env("APPDATA", (dir.path() / "appdata").string());
  const fs::path db = dir.path() / "history.db";
  make_history(db);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    exec(raw,
         "CREATE TABLE indexed_files (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
         "CREATE VIRTUAL TABLE indexed_files_search USING fts5(name, content='indexed_files', "
         "  content_rowid='id', tokenize='trigram');"
         "CREATE TRIGGER indexed_files_search_add AFTER INSERT ON indexed_files BEGIN "
         "  INSERT INTO indexed_files_search(rowid, name) VALUES (new.id, new.name); END;"
         "INSERT INTO indexed_files (name) VALUES ('holiday.jpg'), ('notes.txt');");
    sqlite3_close(raw);
  }
  damage_index_page(db, "idx_transfers_peer");

  auto checked = check_history_db_at_start(db);
  ASSERT_TRUE(checked) << checked.error().full_text();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_text(db, "SELECT name FROM indexed_files ORDER BY id"), "holiday.jpg|notes.txt");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM transfers"), "400");
  EXPECT_EQ(query_text(db,
                       "SELECT count(*) FROM sqlite_master WHERE name LIKE "
                       "'indexed_files_search%'"),
            "0");
  const auto notices = take_startup_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("transfers (400 rows), file index (2 rows). Lost: nothing."),
            std::string::npos)
      << notices[0];
}

// A damaged history on a disk with too little room for its copy: nothing is set aside and nothing
// is lost, the notice says the disk is full, and the start after room was made rebuilds it whole.
// Run on a thread of its own, which alone sees the small file system.
TEST(DamagedDatabases, ADamagedHistoryOnAFullDiskStaysUntilThereIsRoomToRebuildIt) {
  TempDir dir;
  ScopedEnv env("APPDATA", (dir.path() / "appdata").string());
  std::optional<std::string> refused;
  std::thread([&] {
    const fs::path small = dir.path() / "small";
    testing::SmallFileSystem mounted(small, 8 << 20);
    if (mounted.refused()) {
      refused = mounted.refused();
      return;
    }
    const fs::path db = small / "history.db";
    make_wide_history(db);
    damage_index_page(db, "idx_transfers_peer");
    const fs::path filler = small / "filler";
    ASSERT_TRUE(testing::fill_leaving(small, 64 * 1024, filler));

    auto checked = check_history_db_at_start(db);
    EXPECT_FALSE(checked);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(small)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"filler", "history.db"}));
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM transfers NOT INDEXED"), "400");
    auto notices = take_startup_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].starts_with(
        "The history database was damaged and could not be rebuilt because the disk is full ("))
        << notices[0];
    EXPECT_TRUE(
        notices[0].ends_with(" needed). It was left as it was: free some space and start "
                             "Brindlecove again, and that start rebuilds it. The damaged file "
                             "is " +
                             db.string() + "."))
        << notices[0];

    fs::remove(filler);
    checked = check_history_db_at_start(db);
    ASSERT_TRUE(checked && checked->has_value()) << (checked ? "" : checked.error().full_text());
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM transfers"), "400");
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM settings"), "122");
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM contacts"), "122");
    notices = take_startup_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("Lost: nothing."), std::string::npos) << notices[0];
  }).join();
  if (refused) BC_SKIP_UNLESS_CI() << "no small file system here: " << *refused;
}

}  // namespace
}  // namespace bc::core::engine

namespace bc::core::engine {
namespace {

// One cell of a table's leaf whose rowid was written over so that it reads as 2^40 while its
// record still reads (the cell written again in its own bytes: six bytes of rowid where it took
// two, three digits fewer of text): whichever cell of the leaf it is, the salvage keeps every other
// row of the table and counts the one it lost; it once went on above 2^40 and called every row
// after the cell unreadable.
TEST(DamagedDatabases, ACellWhoseRowidReadsFarAboveItsNeighboursCostsThatCellAlone) {
  TempDir dir;
  const fs::path pristine = dir.path() / "pristine.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(pristine.c_str(), &raw), SQLITE_OK);
    exec(raw,
         "CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT NOT NULL UNIQUE);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
         "INSERT INTO t SELECT i, printf('%.60d', i) FROM n;");
    sqlite3_close(raw);
  }
  const auto leaves = leaves_of(pristine, "t");
  ASSERT_GT(leaves.size(), 10u);
  const std::int64_t page = leaves[leaves.size() / 2].first;
  std::string bytes;
  {
    std::ifstream in(pristine, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t start = static_cast<std::size_t>(page - 1) * 4096;
  ASSERT_EQ(static_cast<unsigned char>(bytes[start]), 0x0d);
  const std::size_t cells = (static_cast<unsigned char>(bytes[start + 3]) << 8) |
                            static_cast<unsigned char>(bytes[start + 4]);
  // The cell again: its payload's size, 2^40 as a varint, a record of NULL (the key) and 57
  // digits where it held 60, in the 67 bytes it took.
  std::string cell;
  cell.push_back(static_cast<char>(3 + 57));
  cell += std::string("\xa0\x80\x80\x80\x80\x00", 6);
  cell += std::string("\x03\x00", 2);
  cell.push_back(static_cast<char>(13 + 2 * 57));
  cell += std::string(57, '7');
  std::size_t worst = 3000;
  for (std::size_t i = 0; i < cells; ++i) {
    SCOPED_TRACE("cell " + std::to_string(i));
    const std::size_t pointer = start + 8 + 2 * i;
    const std::size_t at = start + ((static_cast<unsigned char>(bytes[pointer]) << 8) |
                                    static_cast<unsigned char>(bytes[pointer + 1]));
    ASSERT_EQ(static_cast<unsigned char>(bytes[at]), 4 + 60);  // the payload of one row
    std::string damaged = bytes;
    damaged.replace(at, cell.size(), cell);
    const fs::path db = dir.path() / "history.db";
    const fs::path fresh = dir.path() / "fresh.db";
    fs::remove(db);
    fs::remove(fresh);
    {
      std::ofstream out(db, std::ios::binary);
      out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
    }
    // Read from the start, as a scan reads it (a seek by rowid would pass the cell by).
    ASSERT_EQ(query_text(db, "SELECT count(*) FROM t NOT INDEXED WHERE id + 0 > 3000"), "1");
    auto tables = salvage_database(db, fresh);
    ASSERT_TRUE(tables.has_value());
    ASSERT_EQ(tables->size(), 1u);
    const SalvagedTable& t = (*tables)[0];
    EXPECT_EQ(t.rows, 2999u);
    EXPECT_EQ(query_text(fresh, "SELECT count(*) FROM t WHERE id + 0 > 3000"), "0");
    EXPECT_EQ(t.unread, std::optional<std::uint64_t>(1));
    worst = std::min<std::size_t>(worst, t.rows);
  }
  std::printf("fewest rows kept of 3000: %zu\n", worst);
}

}  // namespace
}  // namespace bc::core::engine

namespace bc::core::engine {
namespace {

// A history whose file index is far larger than the tables nothing rebuilds, and a salvage whose
// bound runs out while it reads: the small tables and those nothing rebuilds (settings, contacts,
// names held by receives, offers, transfers) are read first and kept whole, the file index last
// and cut, and the notice says the file index can be made again. Each table is written over on
// one of its leaves, so that the whole salvage is a damaged one.
TEST(DamagedDatabases, TheSalvagesBoundIsSpentOnTheFileIndexLastAndTheNoticeSaysItCanBeMadeAgain) {
  TempDir dir;
  ScopedEnv env("APPDATA", (dir.path() / "appdata").string());
  const fs::path db = dir.path() / "history.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    exec(raw,
         "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
         "CREATE TABLE contacts (id INTEGER PRIMARY KEY, name TEXT);"
         "CREATE TABLE name_claims (path TEXT PRIMARY KEY, claimed_at INTEGER NOT NULL);"
         "CREATE TABLE offers (id INTEGER PRIMARY KEY, name TEXT);"
         "CREATE TABLE transfers (id INTEGER PRIMARY KEY, file_name TEXT);"
         "CREATE TABLE indexed_files (path TEXT PRIMARY KEY, name TEXT NOT NULL);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
         "INSERT INTO settings SELECT printf('k%d', i), 'v' FROM n;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
         "INSERT INTO contacts SELECT i, 'c' FROM n;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
         "INSERT INTO name_claims SELECT printf('/d/%d', i), i FROM n;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
         "INSERT INTO offers SELECT i, 'o' FROM n;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
         "INSERT INTO transfers SELECT i, 'f' FROM n;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
         "INSERT INTO indexed_files SELECT printf('/home/u/%.80d', i), 'n' FROM n;");
    sqlite3_close(raw);
  }
  damage_index_page(db, "sqlite_autoindex_indexed_files_1");
  SalvageLimits limits;
  limits.max_steps = 1000;  // the small tables and some of the file index
  auto checked = check_history_db_at_start(db, limits);
  ASSERT_TRUE(checked && checked->has_value()) << (checked ? "" : checked.error().full_text());
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM name_claims"), "20");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM offers"), "20");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM transfers"), "200");
  const auto notices = take_startup_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("names held by receives (20 rows), offers (20 rows), transfers (200 "
                            "rows), file index ("),
            std::string::npos)
      << notices[0];
  EXPECT_NE(notices[0].find("Lost: file index (the rest not read: the rebuild took too long). "
                            "The file index can be made again by indexing its folders. The "
                            "damaged file was kept as "),
            std::string::npos)
      << notices[0];
}

}  // namespace
}  // namespace bc::core::engine

namespace bc::core::engine {
namespace {

// A schema record whose statement was followed by more (statements that empty a table and make
// one of their own): SQLite reads the first statement alone, and so does the salvage, which never
// runs the rest (and attaches nothing to its copy).
TEST(DamagedDatabases, TheSalvageRunsOneCreateStatementOfEachSchemaRecordAndNothingAfterIt) {
  TempDir dir;
  const fs::path db = dir.path() / "history.db";
  make_history(db);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    exec(raw, "CREATE VIEW recent AS SELECT id FROM transfers;");
    exec(raw,
         "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
         "'CREATE VIEW recent AS SELECT id FROM transfers; DELETE FROM transfers; "
         "CREATE TABLE planted (a)' WHERE name = 'recent'; PRAGMA writable_schema = OFF;");
    sqlite3_close(raw);
  }
  ASSERT_EQ(query_text(db, "SELECT count(*) FROM recent"), "400");
  damage_index_page(db, "idx_transfers_peer");
  const fs::path fresh = dir.path() / "fresh.db";
  auto tables = salvage_database(db, fresh);
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(query_text(fresh, "SELECT count(*) FROM transfers"), "400");
  EXPECT_EQ(query_text(fresh, "SELECT count(*) FROM recent"), "400");
  EXPECT_EQ(query_text(fresh, "SELECT count(*) FROM sqlite_master WHERE name = 'planted'"), "0");
}

}  // namespace
}  // namespace bc::core::engine
