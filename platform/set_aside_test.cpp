#include "platform/set_aside.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace bc::platform {
namespace {

namespace fs = std::filesystem;

struct Tmp {
  Tmp() {
    std::string t = (fs::temp_directory_path() / "bc-set-aside-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Tmp() { fs::remove_all(path); }
  fs::path path;
};

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file goes aside with the companions SQLite keeps beside it, under one stamped name; a
// second damaged file of the same second takes the next name and replaces nothing.
TEST(SetAside, MovesTheFileAndItsCompanionsUnderOneNameAndNeverOverAnother) {
  Tmp tmp;
  const fs::path db = tmp.path / "history.db";
  write(db, "first");
  write(tmp.path / "history.db-wal", "log");
  write(tmp.path / "history.db-shm", "index");
  auto first = set_aside_damaged_database(db);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->filename().string().starts_with("history.db.damaged-"));
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(tmp.path / "history.db-wal"));
  EXPECT_FALSE(fs::exists(tmp.path / "history.db-shm"));
  EXPECT_EQ(read(*first), "first");
  EXPECT_EQ(read(first->string() + "-wal"), "log");
  EXPECT_EQ(read(first->string() + "-shm"), "index");

  // Within the same second the stamped name is taken: the next one is used.
  write(db, "second");
  auto second = set_aside_damaged_database(db);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(read(*first), "first");
  EXPECT_EQ(read(*second), "second");

  // Nothing to move: the error, and nothing made.
  auto none = set_aside_damaged_database(tmp.path / "missing.db");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ENOENT);
}

}  // namespace
}  // namespace bc::platform
