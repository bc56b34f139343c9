// A device whose databases were damaged (their first bytes written over, as a disk that lost a
// write leaves them): it starts, shares and receives as before, the damaged file is kept beside a
// fresh one, and the page is told once; a damaged history on a full disk waits for room.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/test_support.hpp"
#include "core/files/file_index.hpp"
#include "core/files/name_search.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/skip.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

// Writes over the header of a database file (its first 100 bytes, or `bytes`), once what its
// write-ahead log holds is in the file (a device that stopped need not have moved it there).
void damage_header(const fs::path& db, std::size_t bytes = 100) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  const int fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << db;
  const std::string junk(bytes, 'x');
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
  ::close(fd);
}

// Writes over the root page of the index `index` of a database file with garbage (its tables
// stay readable), once what its write-ahead log holds is in the file.
void damage_index_page(const fs::path& db, const std::string& index) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::int64_t page = 0, size = 0;
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT rootpage FROM sqlite_master WHERE name = ?1", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, index.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(stmt) == SQLITE_ROW) page = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA page_size", -1, &stmt, nullptr), SQLITE_OK);
  if (sqlite3_step(stmt) == SQLITE_ROW) size = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  ASSERT_GT(page, 1) << index;
  ASSERT_GT(size, 0);
  const int fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << db;
  std::string junk(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) % 251);
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), (page - 1) * size),
            static_cast<ssize_t>(junk.size()));
  ::close(fd);
}

// The names in `folder` that start with `prefix`.
std::vector<std::string> names_starting(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

class DamagedDatabaseTest : public DeviceTest {
 protected:
  // b shares a file that a receives, and receives one a shares.
  void share_and_receive(DeviceProcess& a, DeviceProcess& b, const std::string& tag) {
    const fs::path from_b = b.root() / "outbox" / (tag + "-from-b.bin");
    write_pattern_file(from_b, 3 << 20, 51);
    const json shared_b = ok_result(b.call("share_path", json{{"path", from_b.string()}}), "share on b");
    ASSERT_TRUE(shared_b.is_object());
    const fs::path at_a = a.root() / "Downloads" / (tag + "-from-b.bin");
    fs::create_directories(at_a.parent_path());
    ok_result(a.call("receive", json{{"ticket", shared_b["ticket"]}, {"destination", at_a.string()}}),
              "receive on a");
    EXPECT_TRUE(same_bytes(from_b, at_a));

    const fs::path from_a = a.root() / "outbox" / (tag + "-from-a.bin");
    write_pattern_file(from_a, 2 << 20, 52);
    const json shared_a = ok_result(a.call("share_path", json{{"path", from_a.string()}}), "share on a");
    ASSERT_TRUE(shared_a.is_object());
    const fs::path at_b = b.root() / "Downloads" / (tag + "-from-a.bin");
    fs::create_directories(at_b.parent_path());
    ok_result(b.call("receive", json{{"ticket", shared_a["ticket"]}, {"destination", at_b.string()}}),
              "receive on b");
    EXPECT_TRUE(same_bytes(from_a, at_b));
  }

  json notices(DeviceProcess& device) {
    return ok_result(device.call("page_invoke", json{{"name", "startup_notices"}}), "notices");
  }
};

TEST_F(DamagedDatabaseTest, ADamagedBlobIndexIsSetAsideAndStartedAfresh) {
  auto& a = start_device("a");
  auto* b = &start_device("b");
  share_and_receive(a, *b, "before");
  const fs::path stores = b->data_dir() / "stores";
  b->stop();
  std::vector<fs::path> indexes;
  for (const auto& entry : fs::directory_iterator(stores)) indexes.push_back(entry.path());
  ASSERT_EQ(indexes.size(), 1u);
  const fs::path store = indexes[0];
  damage_header(store / "blobs.db");

  b = &start_device("b");
  share_and_receive(a, *b, "after");
  EXPECT_EQ(names_starting(store, "blobs.db.damaged-").size(), 1u);
  const json told = notices(*b);
  ASSERT_TRUE(told.is_array());
  ASSERT_EQ(told.size(), 1u) << told.dump();
  EXPECT_NE(told[0].get<std::string>().find("The transfer index was damaged"), std::string::npos);
  EXPECT_NE(told[0].get<std::string>().find("blobs.db.damaged-"), std::string::npos);
  EXPECT_EQ(notices(*b), json::array());
}

// The whole first page of the history written over, its schema with it: nothing of it reads.
TEST_F(DamagedDatabaseTest, ADamagedHistoryIsSetAsideAndStartedAfresh) {
  auto& a = start_device("a");
  auto* b = &start_device("b");
  share_and_receive(a, *b, "before");
  const fs::path data = b->data_dir();
  b->stop();
  damage_header(data / "history.db", 4096);

  b = &start_device("b");
  EXPECT_EQ(names_starting(data, "history.db.damaged-").size(), 1u);
  share_and_receive(a, *b, "after");
  // The new database records again: the receive's row, and a setting.
  const json rows = query_rows(b->history_db(), "SELECT status FROM transfers WHERE direction='receive'");
  EXPECT_EQ(rows, json::parse(R"([{"status":"done"}])"));
  ok_result(b->call("page_invoke",
                    json{{"name", "settings_set"}, {"args", {{"key", "ui.theme"}, {"value", "carbon"}}}}),
            "settings_set");
  const json settings = ok_result(b->call("page_invoke", json{{"name", "settings_all"}}), "settings_all");
  EXPECT_EQ(settings.value("ui.theme", ""), "carbon") << settings.dump();
  const json told = notices(*b);
  ASSERT_TRUE(told.is_array());
  ASSERT_EQ(told.size(), 1u) << told.dump();
  EXPECT_NE(told[0].get<std::string>().find("The history database was damaged"), std::string::npos);
  EXPECT_NE(told[0].get<std::string>().find("history.db.damaged-"), std::string::npos);
  EXPECT_EQ(notices(*b), json::array());

  // Told once: a later start says nothing more.
  b->stop();
  b = &start_device("b");
  EXPECT_EQ(notices(*b), json::array());
  EXPECT_EQ(names_starting(data, "history.db.damaged-").size(), 1u);
}


// One index page of the history written over, its tables still whole: the device starts with its
// settings, contacts, packages and transfers kept, the damaged file aside, and the page is told
// what was kept.
TEST_F(DamagedDatabaseTest, AHistoryWithADamagedIndexPageKeepsWhatItHeld) {
  auto& a = start_device("a");
  auto* b = &start_device("b");
  const json a_id = ok_result(a.call("device_id"))["device_id"];
  const std::string b_code = ok_result(b->call("my_address_code"))["code"].get<std::string>();
  ok_result(b->call("inbox_open", json{{"folder", (b->root() / "Inbox").string()}}));
  ok_result(b->call("router_start"));
  ok_result(b->call("contact_upsert", json{{"name", "Ann"}, {"reference", a_id}}));
  ok_result(b->call("page_invoke", json{{"name", "settings_set"},
                                        {"args", {{"key", "ui.theme"}, {"value", "carbon"}}}}),
            "settings_set");
  const json pushed = ok_result(
      a.call("package_push", json{{"to", b_code}, {"paths", json::array()}, {"note", "hello"}}));
  ASSERT_EQ(pushed["answer"], "accept");
  for (int i = 0; i < 200; ++i) {
    if (!query_rows(b->history_db(), "SELECT 1 FROM packages WHERE status = 'done'").empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  const json packages_before = query_rows(b->history_db(), "SELECT id, status FROM packages");
  ASSERT_EQ(packages_before.size(), 1u);
  const json contacts_before = query_rows(b->history_db(), "SELECT id, name FROM contacts");
  const json transfers_before = query_rows(b->history_db(), "SELECT id, status FROM transfers");
  const fs::path data = b->data_dir();
  b->stop();
  damage_index_page(data / "history.db", "idx_transfers_peer");

  b = &start_device("b");
  EXPECT_EQ(names_starting(data, "history.db.damaged-").size(), 1u);
  EXPECT_EQ(query_rows(b->history_db(), "SELECT id, status FROM packages"), packages_before);
  EXPECT_EQ(query_rows(b->history_db(), "SELECT id, name FROM contacts"), contacts_before);
  EXPECT_EQ(query_rows(b->history_db(), "SELECT id, status FROM transfers"), transfers_before);
  const json settings =
      ok_result(b->call("page_invoke", json{{"name", "settings_all"}}), "settings_all");
  EXPECT_EQ(settings.value("ui.theme", ""), "carbon") << settings.dump();
  const json told = notices(*b);
  ASSERT_TRUE(told.is_array());
  ASSERT_EQ(told.size(), 1u) << told.dump();
  const std::string notice = told[0].get<std::string>();
  EXPECT_TRUE(notice.starts_with("The history database was damaged and has been rebuilt from "
                                 "what could still be read. Kept: settings ("))
      << notice;
  EXPECT_NE(notice.find("contacts (1 row), packages (1 row)"), std::string::npos) << notice;
  EXPECT_NE(notice.find("Lost: nothing."), std::string::npos) << notice;
  EXPECT_NE(notice.find("history.db.damaged-"), std::string::npos) << notice;
}


// Rows put straight into a stopped device's history: `count` received files with long names.
void add_transfer_rows(const fs::path& db, int count) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(count) +
      ") INSERT INTO transfers (direction, file_name, path, hash, size, status, started_at) "
      "SELECT 'receive', printf('file-%05d-%.300d.bin', i, i), printf('/nowhere/%d', i), "
      "printf('%.64d', i), i, 'done', i FROM n";
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(raw);
}

// A damaged history on a disk too full for its rebuilt copy, on a small file system of its own:
// the device starts with the history where it was and is told the disk is full; once room was
// made, the next start rebuilds it with every row, setting and contact.
TEST_F(DamagedDatabaseTest, ADamagedHistoryOnAFullDiskIsRebuiltOnceThereIsRoom) {
  auto& a = start_device("a");
  core::engine::testing::SmallFileSystem small(root() / "b", 32 << 20);
  if (small.refused()) BC_SKIP_UNLESS_CI() << "no small file system here: " << *small.refused();
  auto* b = &start_device("b");
  const json a_id = ok_result(a.call("device_id"))["device_id"];
  ok_result(b->call("contact_upsert", json{{"name", "Ann"}, {"reference", a_id}}));
  ok_result(b->call("page_invoke", json{{"name", "settings_set"},
                                        {"args", {{"key", "ui.theme"}, {"value", "carbon"}}}}),
            "settings_set");
  const fs::path data = b->data_dir();
  b->stop();
  add_transfer_rows(data / "history.db", 3000);
  damage_index_page(data / "history.db", "idx_transfers_peer");
  const fs::path filler = b->root() / "filler";
  ASSERT_TRUE(core::engine::testing::fill_leaving(b->root(), 768 << 10, filler));

  b = &start_device("b");
  EXPECT_EQ(names_starting(data, "history.db.damaged-").size(), 0u);
  EXPECT_EQ(query_rows(b->history_db(), "SELECT count(*) AS n FROM transfers NOT INDEXED"),
            json::parse(R"([{"n":3000}])"));
  json told = notices(*b);
  ASSERT_EQ(told.size(), 1u) << told.dump();
  EXPECT_TRUE(told[0].get<std::string>().starts_with(
      "The history database was damaged and could not be rebuilt because the disk is full ("))
      << told[0];

  b->stop();
  fs::remove(filler);
  b = &start_device("b");
  EXPECT_EQ(names_starting(data, "history.db.damaged-").size(), 1u);
  EXPECT_EQ(query_rows(b->history_db(), "SELECT count(*) AS n FROM transfers"),
            json::parse(R"([{"n":3000}])"));
  EXPECT_EQ(query_rows(b->history_db(), "SELECT name FROM contacts"),
            json::parse(R"([{"name":"Ann"}])"));
  const json settings =
      ok_result(b->call("page_invoke", json{{"name", "settings_all"}}), "settings_all");
  EXPECT_EQ(settings.value("ui.theme", ""), "carbon") << settings.dump();
  told = notices(*b);
  ASSERT_EQ(told.size(), 1u) << told.dump();
  // The tables the file held, each counted (which of the empty ones a first start made is not the
  // point here).
  EXPECT_NE(told[0].get<std::string>().find(
                "Kept: settings (1 row), contacts (1 row), packages (0 rows), package items (0 "
                "rows), "),
            std::string::npos)
      << told[0];
  EXPECT_NE(told[0].get<std::string>().find(", transfers (3000 rows)"), std::string::npos)
      << told[0];
  EXPECT_NE(told[0].get<std::string>().find("Lost: nothing."), std::string::npos) << told[0];
  b->stop();
}

}  // namespace
}  // namespace bc::tests::e2e

namespace bc::tests::e2e {
namespace {

// The page of the middle leaf of `table` and how many rows it holds, once what the log holds is in
// the file; none when this SQLite has no dbstat table.
std::optional<std::pair<std::int64_t, std::int64_t>> middle_leaf(const fs::path& db,
                                                                 const std::string& table) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) return std::nullopt;
  sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  std::vector<std::pair<std::int64_t, std::int64_t>> leaves;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw,
                         "SELECT pageno, ncell FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' "
                         "ORDER BY path",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      leaves.emplace_back(sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  if (leaves.size() < 3) return std::nullopt;
  return leaves[leaves.size() / 2];
}

// Two neighbouring cell pointers of a table leaf (4 bytes) written over: the first into the zeros
// between the pointers and the cells (a row of rowid 0), the second past the page (unreadable).
void write_over_cell_pointers(const fs::path& db, std::int64_t page) {
  constexpr std::int64_t kPage = 4096;
  const int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << db;
  unsigned char header[8];
  ASSERT_EQ(::pread(fd, header, sizeof header, (page - 1) * kPage), 8);
  ASSERT_EQ(header[0], 0x0d) << "not a table leaf";
  const int cells = header[3] << 8 | header[4];
  const int gap = 8 + 2 * cells + 8;
  const unsigned char pointers[4] = {static_cast<unsigned char>(gap >> 8),
                                     static_cast<unsigned char>(gap & 0xff), 0xff, 0xf0};
  ASSERT_EQ(::pwrite(fd, pointers, sizeof pointers, (page - 1) * kPage + 8 + 2 * (cells / 2)), 4);
  ::close(fd);
}

// A history whose transfers, or whose file index, has a leaf with two cell pointers written over:
// the device starts (it once never did: its salvage read the table again from the start for ever),
// keeps every row but those of that leaf, and the page is told what went.
TEST_F(DamagedDatabaseTest, ALeafWithItsCellPointersWrittenOverCostsItsRowsAndTheDeviceStarts) {
  struct Case {
    const char* table;
    const char* shown;
  };
  for (const Case& c : {Case{"transfers", "transfers"}, Case{"indexed_files", "file index"}}) {
    SCOPED_TRACE(c.table);
    auto* b = &start_device(std::string("b-") + c.table);
    const fs::path data = b->data_dir();
    const fs::path db = b->history_db();
    b->stop();
    add_transfer_rows(db, 400);
    {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(raw,
                             "CREATE TABLE IF NOT EXISTS indexed_files (path TEXT PRIMARY KEY, "
                             "  name TEXT NOT NULL, size INTEGER NOT NULL, "
                             "  modified_at INTEGER NOT NULL, root TEXT NOT NULL);"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "  WHERE i < 400) INSERT INTO indexed_files "
                             "SELECT printf('/home/u/Documents/%05d-%.200d.pdf', i, i), "
                             "  printf('%05d.pdf', i), i, i, '/home/u/Documents' FROM n",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(raw);
    }
    const auto leaf = middle_leaf(db, c.table);
    if (!leaf) BC_SKIP_UNLESS_CI() << "this SQLite has no dbstat table";
    write_over_cell_pointers(db, leaf->first);

    b = &start_device(std::string("b-") + c.table);
    EXPECT_EQ(names_starting(data, "history.db.damaged-").size(), 1u);
    const auto kept = query_rows(b->history_db(), std::string("SELECT 1 FROM ") + c.table).size();
    EXPECT_GE(kept, 400u - static_cast<std::size_t>(leaf->second));
    EXPECT_LT(kept, 400u);
    const std::string other = std::string(c.table) == "transfers" ? "indexed_files" : "transfers";
    EXPECT_EQ(query_rows(b->history_db(), "SELECT 1 FROM " + other).size(), 400u);
    const json told = notices(*b);
    ASSERT_TRUE(told.is_array());
    ASSERT_EQ(told.size(), 1u) << told.dump();
    const std::string notice = told[0].get<std::string>();
    EXPECT_NE(notice.find(std::string(c.shown) + " (" + std::to_string(kept) + " rows)"),
              std::string::npos)
        << notice;
    EXPECT_NE(notice.find("Lost: " + std::string(c.shown) + " (" + std::to_string(400 - kept) +
                          " rows unreadable)"),
              std::string::npos)
        << notice;
    b->stop();
  }
}

}  // namespace
}  // namespace bc::tests::e2e

namespace bc::tests::e2e {
namespace {

// A name index whose structure record was zeroed (every page sound, so the history's own check
// passes, and every search by the index finds nothing): the device's start finds it, builds it
// again, and its search and "forget folder" work as before.
TEST_F(DamagedDatabaseTest, ANameIndexDamagedInsideIsBuiltAgainAtStart) {
  auto* b = &start_device("b");
  const fs::path db = b->history_db();
  auto first = b->wait_event("name_index", 60s);
  ASSERT_TRUE(first.has_value());
  b->stop();
  {
    auto files = core::files::open_files_db(db);
    ASSERT_TRUE(files.has_value()) << files.error().full_text();
    ASSERT_TRUE(files->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
        "INSERT INTO indexed_files (path, name, size, modified_at, root) "
        "SELECT printf('/home/u/Documents/report_%03d.pdf', i), printf('report_%03d.pdf', i), "
        "  5000, 1700000000 + i, '/home/u/Documents' FROM n"));
  }
  ASSERT_TRUE(core::files::build_name_search(db).value_or(false));
  {
    auto files = core::files::open_files_db(db);
    ASSERT_TRUE(files.has_value());
    ASSERT_TRUE(files->exec(
        "UPDATE indexed_files_search_data SET block = zeroblob(length(block)) WHERE id = 10"));
  }
  auto before = core::files::search_indexed_files(db, "report_", 40, core::files::SearchWay::index);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(before->empty());

  b = &start_device("b");
  const auto checked = b->wait_event("name_index", 60s);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*checked, (json{{"sound", false}, {"ready", true}})) << checked->dump();
  const json hits = ok_result(b->call("page_invoke",
                                      json{{"name", "search_files"},
                                           {"args", {{"query", "report_"}, {"limit", 40}}}}),
                              "search_files");
  ASSERT_TRUE(hits.is_array()) << hits.dump();
  EXPECT_EQ(hits.size(), 40u);
  auto after = core::files::search_indexed_files(db, "report_", 40, core::files::SearchWay::index);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), 40u);
  const json forgotten = ok_result(
      b->call("page_invoke",
              json{{"name", "files_forget"}, {"args", {{"root", "/home/u/Documents"}}}}),
      "files_forget");
  EXPECT_EQ(forgotten, 400) << forgotten.dump();
}

}  // namespace
}  // namespace bc::tests::e2e

namespace bc::tests::e2e {
namespace {

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes `bytes` at `at` of `file`.
void write_at(const fs::path& file, std::size_t at, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A history whose first page was written over where SQLite's two words for damage ("corrupt",
// "not a database") are not what it answers, or where it reads nothing at all: its header's magic
// string or page size, its schema format number, a column's name in a schema record. Each start
// rebuilds it with its settings, contacts and history, the next receive gets its row, and the page
// is told once what was kept.
TEST_F(DamagedDatabaseTest, AHistoryDamagedOnItsFirstPageIsRebuiltWithWhatItHeld) {
  auto& a = start_device("a");
  auto* b = &start_device("b");
  const json a_id = ok_result(a.call("device_id"))["device_id"];
  ok_result(b->call("contact_upsert", json{{"name", "Ann"}, {"reference", a_id}}));
  ok_result(b->call("page_invoke", json{{"name", "settings_set"},
                                        {"args", {{"key", "ui.theme"}, {"value", "carbon"}}}}),
            "settings_set");
  const fs::path data = b->data_dir();
  const fs::path db = b->history_db();
  b->stop();
  add_transfer_rows(db, 300);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  const std::string sound = read_file_bytes(db);
  ASSERT_GT(sound.size(), 4096u);
  const auto column = sound.find("direction   TEXT NOT NULL CHECK");
  ASSERT_NE(column, std::string::npos);
  struct Case {
    const char* name;
    std::size_t at;
    std::string bytes;
  };
  const Case cases[] = {
      {"the magic string's first byte", 0, "X"},
      {"a page size of 768", 16, std::string("\x03\x00", 2)},
      {"a schema format of 5", 44, std::string("\x00\x00\x00\x05", 4)},
      {"a column's name in its schema record", column + 8, "m"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    for (const auto& name : names_starting(data, "history.db.damaged-")) fs::remove(data / name);
    {
      std::ofstream out(db, std::ios::binary);
      out.write(sound.data(), static_cast<std::streamsize>(sound.size()));
    }
    write_at(db, c.at, c.bytes);

    b = &start_device("b");
    EXPECT_EQ(names_starting(data, "history.db.damaged-").size(), 1u);
    EXPECT_EQ(query_rows(b->history_db(), "SELECT count(*) AS n FROM transfers"),
              json::parse(R"([{"n":300}])"));
    EXPECT_EQ(query_rows(b->history_db(), "SELECT name FROM contacts"),
              json::parse(R"([{"name":"Ann"}])"));
    const json settings =
        ok_result(b->call("page_invoke", json{{"name", "settings_all"}}), "settings_all");
    EXPECT_EQ(settings.value("ui.theme", ""), "carbon") << settings.dump();
    const json told = notices(*b);
    ASSERT_EQ(told.size(), 1u) << told.dump();
    const std::string notice = told[0].get<std::string>();
    EXPECT_TRUE(notice.starts_with("The history database was damaged and has been rebuilt from "
                                   "what could still be read."))
        << notice;
    EXPECT_NE(notice.find("Lost: nothing."), std::string::npos) << notice;
    // A receive after it gets its row.
    share_and_receive(a, *b, "round" + std::to_string(++round));
    EXPECT_EQ(query_rows(b->history_db(),
                         "SELECT count(*) AS n FROM transfers WHERE direction = 'receive' AND "
                         "status = 'done' AND file_name LIKE 'round%'"),
              json::parse(R"([{"n":1}])"));
    // The next start has nothing more to do.
    b->stop();
    b = &start_device("b");
    EXPECT_EQ(notices(*b), json::array());
    EXPECT_EQ(names_starting(data, "history.db.damaged-").size(), 1u);
    b->stop();
  }
}

}  // namespace
}  // namespace bc::tests::e2e
