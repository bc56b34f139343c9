// A history damaged as a whole file rather than on one of its pages: a link to it that points at a
// damaged file, garbage in its write-ahead log or shared-memory file beside it, the file cut short
// in the middle of a page, a file of zeros. Each start leaves the person with the settings and
// contacts the file still holds, the history list answers, and the start after it has nothing more
// to do.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

// Opens without O_TRUNC, so bytes outside the written range stay as they were; a missing file is
// created.
void write_bytes_at(const fs::path& file, off_t at, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A fixed formula, so each run damages with the same bytes: index 0 gives 7, 1 gives 138, 2 gives
// 269 % 251 = 18.
std::string garbage(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

std::size_t count_names_starting(const fs::path& folder, const std::string& prefix) {
  std::size_t n = 0;
  std::error_code ec;
  // With the error code, a folder that cannot be opened counts as 0 instead of throwing.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    n += entry.path().filename().string().starts_with(prefix) ? 1 : 0;
  }
  return n;
}

// TRUNCATE copies the log's pages into the database file and empties the log, so damage done to
// the main file afterwards meets the rows there and not an intact copy in the log.
void checkpoint(const fs::path& db) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
}

// The recursive query yields 1 to `count`, one row each (0 would still insert row 1). `%.300d`
// pads with zeros to 300 digits, so a name has 5 + 5 + 1 + 300 + 4 = 315 characters and 300 rows
// bring 94,500 bytes of names alone: a cut of 6000 bytes then takes a small part of the file.
void add_rows(const fs::path& db, int count) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(count) +
      ") INSERT INTO transfers (direction, file_name, path, hash, size, status, started_at) "
      "SELECT 'receive', printf('file-%05d-%.300d.bin', i, i), printf('/nowhere/%d', i), "
      "printf('%.64d', i), i, 'done', i FROM n";
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  checkpoint(db);
}

class DamagedHistoryFileTest : public DeviceTest {};

TEST_F(DamagedHistoryFileTest, EachStartKeepsWhatTheFileHoldsAndTheNextIsQuiet) {
  struct Case {
    const char* name;
    bool holds_them;  // the file still holds the settings and contacts
    std::function<void(const fs::path& data, const fs::path& db)> damage;
  };
  const std::vector<Case> cases = {
      {"a link to a history whose schema format is out of range", true,
       [](const fs::path& data, const fs::path& db) {
         // The file moves first, since the link cannot be created while its name is taken.
         fs::rename(db, data / "kept-history.db");
         // SQLite keeps the schema format as four big-endian bytes at offset 44 and knows 1 to 4,
         // so 5 is out of range. The length is explicit because the literal starts with a zero
         // byte.
         write_bytes_at(data / "kept-history.db", 44, std::string("\x00\x00\x00\x05", 4));
         fs::create_symlink("kept-history.db", db);
       }},
      {"garbage in the write-ahead log beside it", true,
       [](const fs::path&, const fs::path& db) { write_bytes_at(db.string() + "-wal", 0, garbage(40000)); }},
      {"garbage in the shared-memory file beside it", true,
       [](const fs::path&, const fs::path& db) { write_bytes_at(db.string() + "-shm", 0, garbage(32768)); }},
      {"the file cut short in the middle of a page", true,
       [](const fs::path&, const fs::path& db) { fs::resize_file(db, fs::file_size(db) - 6000); }},
      {"a file of zeros", false,
       [](const fs::path&, const fs::path& db) {
         const auto size = fs::file_size(db);
         // Shrinking to nothing drops the contents; growing back fills the old length with zeros.
         fs::resize_file(db, 0);
         fs::resize_file(db, size);
       }},
  };
  auto& a = start_device("a");
  const json a_id = ok_result(a.call("device_id"))["device_id"];
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "b" + std::to_string(++round);
    auto* b = &start_device(name);
    ok_result(b->call("contact_upsert", json{{"name", "Ann"}, {"reference", a_id}}));
    ok_result(b->call("page_invoke", json{{"name", "settings_set"},
                                          {"args", {{"key", "ui.theme"}, {"value", "carbon"}}}}),
              "settings_set");
    const fs::path data = b->data_dir();
    const fs::path db = b->history_db();
    // Stopped before its file is touched, so the device's own connection cannot write over the
    // damage or hold up the checkpoint.
    b->stop();
    add_rows(db, 300);
    c.damage(data, db);

    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "first start" : "second start");
      b = &start_device(name);
      const json settings =
          ok_result(b->call("page_invoke", json{{"name", "settings_all"}}), "settings_all");
      const json listed = b->call("page_invoke", json{{"name", "list_history"}, {"args", {{"limit", 5}}}});
      EXPECT_TRUE(listed.value("ok", false)) << listed.dump();
      if (c.holds_them) {
        // `value` throws on anything but an object, so other types become an empty string and fail
        // the comparison instead.
        EXPECT_EQ(settings.is_object() ? settings.value("ui.theme", "") : "", "carbon")
            << settings.dump();
        // Comparing the whole result catches a lost contact as well as a doubled one.
        EXPECT_EQ(query_rows(b->history_db(), "SELECT name FROM contacts"),
                  json::parse(R"([{"name":"Ann"}])"));
      }
      // A setting made now is there at the next start.
      ok_result(b->call("page_invoke", json{{"name", "settings_set"},
                                            {"args", {{"key", "ui.round"}, {"value", name}}}}),
                "settings_set");
      const json told =
          ok_result(b->call("page_invoke", json{{"name", "startup_notices"}}), "notices");
      if (start == 1) {
        EXPECT_EQ(told, json::array());
        const json again =
            ok_result(b->call("page_invoke", json{{"name", "settings_all"}}), "settings_all");
        EXPECT_EQ(again.is_object() ? again.value("ui.round", "") : "", name) << again.dump();
      }
      b->stop();
    }
    // If both starts set the file aside, two names would be left; none is accepted too.
    EXPECT_LE(count_names_starting(data, "history.db.damaged-"), 1u);
  }
}

}  // namespace
}  // namespace bc::tests::e2e
