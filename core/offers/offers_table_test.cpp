/*
 * Runs record_offer against real database files in temporary directories, then reads the table
 * back with SQL over a connection of its own. One test checks the rows, the stored schema and the
 * journal mode; the other makes the call fail, once at the open and once at the insert.
 */
#include "core/offers/offers_table.hpp"

#include <gtest/gtest.h>

#include "core/engine/db.hpp"
#include "core/engine/unix_now.hpp"
#include "core/testing/test_keys.hpp"

namespace bc::core::offers {
namespace {

TEST(OffersTable, RecordsEveryDecisionAsItsOwnRow) {
  testing::TempDir dir;
  // The size has all 64 bits set, to show how a value beyond the signed range is stored.
  Offer folder{"req",
               "Photos",
               18446744073709551615ULL,
               3,
               true,
               "ticket",
               std::nullopt,
               packages::PackageSummary{"0123456789abcdef0123456789abcdef", 1, "Photos", 3, "note",
                                        std::nullopt}};
  Offer file{"", "a.txt", 5, 1, false, "t2", "hello", std::nullopt};
  const std::int64_t before = engine::unix_now();
  auto first = record_offer(dir.db(), "peer-one", folder, "accepted");
  ASSERT_TRUE(first.has_value()) << first.error().full_text();
  EXPECT_EQ(*first, 1);
  // The same offer again, and still a new row: nothing in the table makes an offer unique.
  EXPECT_EQ(*record_offer(dir.db(), "peer-one", folder, "rejected_too_large"), 2);
  EXPECT_EQ(*record_offer(dir.db(), "  Peer Two ", file, "rejected_unknown"), 3);

  auto db = engine::Database::open(dir.db());
  auto schema = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'offers'");
  ASSERT_TRUE(*schema->step());
  // SQLite keeps the statement's own text, white space included, but without IF NOT EXISTS and the
  // closing semicolon.
  EXPECT_EQ(*schema->column_text(0),
            "CREATE TABLE offers (\n            id         INTEGER "
            "PRIMARY KEY AUTOINCREMENT,\n            peer_id    TEXT "
            "NOT NULL,\n            name       TEXT NOT NULL,\n       "
            "     size       INTEGER NOT NULL,\n            is_folder "
            " INTEGER NOT NULL,\n            status     TEXT NOT "
            "NULL,\n            created_at INTEGER NOT NULL\n        )");
  // WAL mode is kept in the database file, so a connection opened later reports it too.
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(*mode->column_text(0), "wal");

  auto rows = db->prepare(
      "SELECT id, peer_id, name, size, is_folder, status, created_at FROM offers ORDER BY id");
  struct Expected {
    std::string peer, name;
    std::int64_t size, folder;
    std::string status;
  };
  // The peer id keeps its outer spaces, and the folder's size reads as -1.
  const std::vector<Expected> expected = {
      {"peer-one", "Photos", -1, 1, "accepted"},
      {"peer-one", "Photos", -1, 1, "rejected_too_large"},
      {"  Peer Two ", "a.txt", 5, 0, "rejected_unknown"},
  };
  for (const auto& e : expected) {
    ASSERT_TRUE(*rows->step());
    EXPECT_EQ(*rows->column_text(1), e.peer);
    EXPECT_EQ(*rows->column_text(2), e.name);
    EXPECT_EQ(*rows->column_int64(3), e.size);  // the unsigned value's bits
    EXPECT_EQ(*rows->column_int64(4), e.folder);
    EXPECT_EQ(*rows->column_text(5), e.status);
    // The time is not fixed, so it is bounded by clock readings taken before the first call and
    // now.
    EXPECT_GE(*rows->column_int64(6), before);
    EXPECT_LE(*rows->column_int64(6), engine::unix_now());
  }
  // No fourth row: three calls gave exactly three.
  EXPECT_FALSE(*rows->step());
}

TEST(OffersTable, AFailureLeavesNoRow) {
  testing::TempDir dir;
  // A directory where the database file should be: the open fails (also for root).
  std::filesystem::create_directory(dir.db());
  Offer offer{"", "x", 1, 1, false, "t", std::nullopt, std::nullopt};
  EXPECT_FALSE(record_offer(dir.db(), "p", offer, "accepted").has_value());

  testing::TempDir other;
  {
    auto db = engine::Database::open(other.db());
    // IF NOT EXISTS accepts this table as it is, so the failure comes from the insert, which names
    // columns the table does not have.
    ASSERT_TRUE(
        db->exec("CREATE TABLE offers (id INTEGER PRIMARY KEY, peer_id TEXT NOT NULL "
                 "CHECK (length(peer_id) > 1))"));
  }
  EXPECT_FALSE(record_offer(other.db(), "p", offer, "accepted").has_value());
}

}  // namespace
}  // namespace bc::core::offers
