// The salvage of a damaged history.db made by the records modules themselves (transfers and their
// packages, the file index with its name index), damaged as a disk that lost a small write leaves
// it: a few bytes of a table's leaf page, where its cell pointers lie, written over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/engine/damaged_databases.hpp"
#include "core/engine/test_support.hpp"
#include "core/files/file_index.hpp"
#include "core/files/name_search.hpp"
#include "core/history/testing.hpp"
#include "core/history/transfers.hpp"
#include "tests/skip.hpp"

namespace bc::core::history {
namespace {

namespace fs = std::filesystem;
using engine::testing::ScopedEnv;
using testing::raw_db;
using testing::sql;
using testing::sql_int;
using testing::TempDir;

constexpr int kRows = 600;

std::string salvage_sql_text(engine::Database& db, std::string_view text) {
  auto stmt = db.prepare(text);
  EXPECT_TRUE(stmt.has_value()) << text;
  if (!stmt) return {};
  std::string out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return "error: " + row.error().full_text();
    if (!*row) break;
    if (!out.empty()) out += "|";
    auto value = stmt->column_optional_text(0);
    out += value && *value ? **value : std::string("NULL");
  }
  return out;
}

// A history as the program writes it, with what its log holds moved into the file.
void make_history(const fs::path& db_path) {
  {
    auto db = open_transfers_db(db_path);
    ASSERT_TRUE(db.has_value()) << db.error().full_text();
    sql(*db,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
        "INSERT INTO transfers (direction, file_name, path, hash, size, status, started_at, "
        "  finished_at, peer_id) "
        "SELECT 'receive', printf('file-%d.bin', i), printf('/home/u/Downloads/file-%d.bin', i), "
        "  printf('%064d', i), i * 10, 'done', 1700000000 + i, 1700000001 + i, "
        "  printf('%.64d', i % 5) FROM n");
  }
  {
    auto db = files::open_files_db(db_path);
    ASSERT_TRUE(db.has_value()) << db.error().full_text();
    sql(*db,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
        "INSERT INTO indexed_files (path, name, size, modified_at, root) "
        "SELECT printf('/home/u/Documents/box%d/report_%d.pdf', i / 100, i), "
        "  printf('report_%d.pdf', i), i * 100, 1700000000 + i, '/home/u/Documents' FROM n");
  }
  ASSERT_TRUE(files::build_name_search(db_path).value_or(false));
  auto db = raw_db(db_path);
  sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

struct Leaf {
  std::int64_t page = 0;
  std::int64_t cells = 0;
};

// The middle leaf page of `table`, in the order of its rows.
Leaf middle_leaf(const fs::path& db_path, const std::string& table) {
  auto db = raw_db(db_path);
  auto stmt = db.prepare(
      "SELECT pageno, ncell FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY path");
  if (!stmt) return {};
  EXPECT_TRUE(stmt->bind(1, table).has_value());
  std::vector<Leaf> leaves;
  while (stmt->step().value_or(false)) {
    leaves.push_back({stmt->column_int64(0).value_or(0), stmt->column_int64(1).value_or(0)});
  }
  if (leaves.size() < 3) return {};
  return leaves[leaves.size() / 2];
}

constexpr std::int64_t kPageSize = 4096;

std::string read_page(const fs::path& db_path, std::int64_t page) {
  std::string bytes(kPageSize, '\0');
  const int fd = ::open(db_path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), (page - 1) * kPageSize), kPageSize);
  ::close(fd);
  return bytes;
}

void write_at(const fs::path& db_path, off_t at, const std::string& bytes) {
  const int fd = ::open(db_path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::uint16_t be16(const std::string& page, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(page[at]) << 8) |
                                    static_cast<unsigned char>(page[at + 1]));
}

std::string be16_bytes(std::uint16_t value) {
  return {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
}

// What a leaf page of a table offers a written-over cell pointer to point at.
struct LeafLayout {
  std::uint16_t cells = 0;
  std::uint16_t first_cell = 0;   // where cell 0 begins: an earlier row, read again
  std::uint16_t second_cell = 0;  // cell 1
  std::uint16_t free_gap = 0;     // into the zeros between the pointers and the cells: rowid 0
  std::uint16_t past_page = 0;    // beyond the page: unreadable
};

LeafLayout layout_of(const std::string& page) {
  LeafLayout out;
  EXPECT_EQ(static_cast<unsigned char>(page[0]), 0x0d) << "not a table leaf";
  out.cells = be16(page, 3);
  const std::uint16_t content = be16(page, 5);
  out.first_cell = be16(page, 8);
  out.second_cell = be16(page, 10);
  out.free_gap = static_cast<std::uint16_t>(8 + 2 * out.cells + 8);
  EXPECT_LT(out.free_gap + 8, content);
  for (std::size_t i = out.free_gap; i < content; ++i) EXPECT_EQ(page[i], '\0') << i;
  out.past_page = 0xfff0;
  return out;
}

// Each case writes two neighbouring cell pointers of the middle leaf of one table over (4 bytes):
// with a row of rowid 0 or an earlier row read again before an unreadable cell, the scan once
// started over at the beginning for ever. Whatever the bytes, the start ends, the copy holds no
// row the history did not hold, loses at most the damaged leaf's rows, and the notice names them.
TEST(HistorySalvage, CellPointersWrittenOverCostAtMostTheirLeafAndTheStartEnds) {
  struct Damage {
    const char* name;
    std::function<std::pair<std::uint16_t, std::uint16_t>(const LeafLayout&)> pointers;
  };
  const Damage damages[] = {
      {"rowid 0, then an unreadable cell",
       [](const LeafLayout& l) {
         return std::pair{l.free_gap, l.past_page};
       }},
      {"an earlier row again, then an unreadable cell",
       [](const LeafLayout& l) {
         return std::pair{l.first_cell, l.past_page};
       }},
      {"two earlier rows again",
       [](const LeafLayout& l) {
         return std::pair{l.second_cell, l.first_cell};
       }},
      {"an unreadable cell, then rowid 0",
       [](const LeafLayout& l) {
         return std::pair{l.past_page, l.free_gap};
       }},
      {"rowid 0 twice",
       [](const LeafLayout& l) {
         return std::pair{l.free_gap, l.free_gap};
       }},
  };
  struct Table {
    const char* name;
    const char* shown;
  };
  const Table tables[] = {{"indexed_files", "file index"}, {"transfers", "transfers"}};
  for (const auto& table : tables) {
    for (const auto& damage : damages) {
      SCOPED_TRACE(std::string(table.name) + ": " + damage.name);
      TempDir dir;
      ScopedEnv env("APPDATA", (dir.path() / "appdata").string());
      const fs::path db = dir.db();
      make_history(db);
      const fs::path sound = dir.path() / "sound.db";
      fs::copy_file(db, sound);
      const Leaf leaf = middle_leaf(db, table.name);
      if (leaf.page == 0) BC_SKIP_UNLESS_CI() << "this SQLite has no dbstat table";
      const LeafLayout layout = layout_of(read_page(db, leaf.page));
      const std::uint16_t at = layout.cells / 2;
      const auto [first, second] = damage.pointers(layout);
      write_at(db, (leaf.page - 1) * kPageSize + 8 + 2 * at,
               be16_bytes(first) + be16_bytes(second));
      {
        auto raw = raw_db(db);
        ASSERT_NE(salvage_sql_text(raw, "PRAGMA quick_check"), "ok");
      }

      auto checked = engine::check_history_db_at_start(db);
      ASSERT_TRUE(checked) << checked.error().full_text();
      ASSERT_TRUE(checked->has_value());
      auto fresh = raw_db(db);
      EXPECT_EQ(salvage_sql_text(fresh, "PRAGMA integrity_check"), "ok");
      sql(fresh, "ATTACH ?1 AS sound", sound.string());
      const std::string t = table.name;
      EXPECT_EQ(sql_int(fresh, "SELECT count(*) FROM (SELECT * FROM main." + t +
                                   " EXCEPT SELECT * FROM sound." + t + ")"),
                0);
      const auto lost = sql_int(fresh, "SELECT count(*) FROM (SELECT * FROM sound." + t +
                                           " EXCEPT SELECT * FROM main." + t + ")");
      EXPECT_LE(lost, leaf.cells);
      const std::string other = t == "transfers" ? "indexed_files" : "transfers";
      EXPECT_EQ(sql_int(fresh, "SELECT count(*) FROM main." + other), kRows);
      const auto notices = engine::take_startup_notices();
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_NE(notices[0].find(std::string(table.shown) + " (" + std::to_string(kRows - lost) +
                                " rows)"),
                std::string::npos)
          << notices[0];
      if (lost > 0) {
        EXPECT_NE(notices[0].find("Lost: " + std::string(table.shown) + " ("), std::string::npos)
            << notices[0];
      }
    }
  }
}

// The salvage has a bound: past it, what was copied is kept, the rest is named as not read, and
// the damaged file is kept aside as always. A bound of a few hundred steps stops it in the first
// large table.
TEST(HistorySalvage, ASalvagePastItsBoundKeepsWhatItHasAndSaysSo) {
  TempDir dir;
  ScopedEnv env("APPDATA", (dir.path() / "appdata").string());
  const fs::path db = dir.db();
  make_history(db);
  const fs::path fresh = dir.path() / "fresh.db";
  engine::SalvageLimits limits;
  limits.max_steps = 250;
  auto copied = engine::salvage_database(db, fresh, limits);
  ASSERT_TRUE(copied.has_value()) << copied.error().detail;
  std::uint64_t rows = 0;
  bool cut = false;
  for (const auto& table : *copied) {
    rows += table.rows;
    if (table.cut_short) {
      cut = true;
      EXPECT_FALSE(table.whole) << table.name;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_GT(rows, 0u);
  EXPECT_LT(rows, 2u * kRows);
  {
    auto copy = raw_db(fresh);
    EXPECT_EQ(salvage_sql_text(copy, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(static_cast<std::uint64_t>(sql_int(copy, "SELECT count(*) FROM transfers") +
                                         sql_int(copy, "SELECT count(*) FROM indexed_files")),
              rows);
  }
  const std::string notice = engine::salvage_notice(*copied, dir.path() / "kept.db");
  EXPECT_NE(notice.find("(the rest not read: the rebuild took too long)"), std::string::npos)
      << notice;

  // At start the same bound still ends in a history that works, and the notice says so.
  {
    auto raw = raw_db(db);
    const auto root = sql_int(raw,
                              "SELECT rootpage FROM sqlite_master "
                              "WHERE name = 'idx_transfers_started'");
    ASSERT_GT(root, 1);
    write_at(db, (root - 1) * kPageSize, std::string(kPageSize, 'x'));
  }
  auto checked = engine::check_history_db_at_start(db, limits);
  ASSERT_TRUE(checked && checked->has_value()) << (checked ? "" : checked.error().full_text());
  auto again = raw_db(db);
  EXPECT_EQ(salvage_sql_text(again, "PRAGMA integrity_check"), "ok");
  const auto notices = engine::take_startup_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("the rebuild took too long"), std::string::npos) << notices[0];
}

}  // namespace
}  // namespace bc::core::history
