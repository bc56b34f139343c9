// A device whose databases were damaged (their first bytes written over, as a disk that lost a
// write leaves them): it starts, shares and receives as before, the damaged file is kept beside a
// fresh one, and the page is told once; a damaged history on a full disk waits for room.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/test_support.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/skip.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

// Writes over the header of a database file (its first 100 bytes), once what its write-ahead log
// holds is in the file (a device that stopped need not have moved it there).
void damage_header(const fs::path& db) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  const int fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << db;
  const std::string junk(100, 'x');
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

TEST_F(DamagedDatabaseTest, ADamagedHistoryIsSetAsideAndStartedAfresh) {
  auto& a = start_device("a");
  auto* b = &start_device("b");
  share_and_receive(a, *b, "before");
  const fs::path data = b->data_dir();
  b->stop();
  damage_header(data / "history.db");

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
  EXPECT_NE(told[0].get<std::string>().find(
                "Kept: settings (1 row), contacts (1 row), packages (0 rows), package items (0 "
                "rows), transfers (3000 rows), "),
            std::string::npos)
      << told[0];
  EXPECT_NE(told[0].get<std::string>().find("Lost: nothing."), std::string::npos) << told[0];
  b->stop();
}

}  // namespace
}  // namespace bc::tests::e2e
