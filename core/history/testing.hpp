// Test support for the records tests: a temporary folder removed with everything in it, and a
// raw connection for arranging rows the way another process (or an older build) would leave them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/engine/db.hpp"

namespace bc::core::testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "bc-records-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db() const { return path_ / "history.db"; }

 private:
  std::filesystem::path path_;
};

// A plain connection without any module's schema.
inline engine::Database raw_db(const std::filesystem::path& path) {
  auto db = engine::Database::open(path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().full_text());
  return std::move(*db);
}

template <class... Args>
void sql(engine::Database& db, std::string_view text, const Args&... args) {
  auto done = db.execute(text, args...);
  ASSERT_TRUE(done.has_value()) << text << ": " << (done ? "" : done.error().full_text());
}

// Reads one integer (or text) of the first row of a query.
inline std::int64_t sql_int(engine::Database& db, std::string_view text) {
  auto stmt = db.prepare(text);
  EXPECT_TRUE(stmt.has_value());
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << text;
  auto value = stmt->column_optional_int64(0);
  EXPECT_TRUE(value.has_value()) << text;
  return value && *value ? **value : -1;
}
inline std::string sql_text(engine::Database& db, std::string_view text) {
  auto stmt = db.prepare(text);
  EXPECT_TRUE(stmt.has_value());
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << text;
  auto value = stmt->column_optional_text(0);
  EXPECT_TRUE(value.has_value()) << text;
  return value && *value ? **value : std::string("<null>");
}

}  // namespace bc::core::testing
