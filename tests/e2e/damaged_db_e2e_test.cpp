// A device whose databases were damaged (their first bytes written over, as a disk that lost a
// write leaves them): it starts, shares and receives as before, the damaged file is kept beside a
// fresh one, and the page is told once.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/device_process.hpp"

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

}  // namespace
}  // namespace bc::tests::e2e
