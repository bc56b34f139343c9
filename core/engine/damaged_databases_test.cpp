#include "core/engine/damaged_databases.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/engine/test_support.hpp"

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
// or an inner page was written over is set aside with the log beside it, and noticed once.
TEST(DamagedDatabases, AHistoryThatFailsItsCheckIsSetAsideWithItsLog) {
  TempDir dir;
  ScopedEnv env("APPDATA", (dir.path() / "appdata").string());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool damaged;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, false},
      {"sound", [](const fs::path& db) { make_database(db); }, false},
      {"header written over",
       [](const fs::path& db) {
         make_database(db);
         write_over(db, 0, 100);
         write_over(fs::path(db.string() + "-wal"), 0, 64);
       },
       true},
      {"inner page written over",
       [](const fs::path& db) {
         make_database(db);
         write_over(db, 4096 * 5, 4096 * 3);
       },
       true},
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
    EXPECT_EQ(fs::exists(db), existed && !c.damaged);
    if (!*checked) continue;
    ++set_aside;
    const fs::path& kept = **checked;
    EXPECT_EQ(kept.parent_path(), db.parent_path());
    EXPECT_TRUE(kept.filename().string().starts_with(db.filename().string() + ".damaged-"));
    EXPECT_TRUE(fs::exists(kept));
    // The log goes with the file it belongs to (or, unreadable, SQLite drops it at the check): a
    // fresh database never plays it.
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    // A fresh one takes the name.
    make_database(db);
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
