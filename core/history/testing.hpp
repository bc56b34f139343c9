// Test support for the records tests: a temporary folder removed with everything in it, and a
// raw connection for arranging rows the way another process (or an older build) would leave them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/engine/db.hpp"
#include "core/engine/test_support.hpp"

namespace bc::core::history::testing {

// One temporary-folder helper for every test: two classes of one name would break the build's
// one-definition rule.
using TempDir = engine::testing::TempDir;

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

}  // namespace bc::core::history::testing
