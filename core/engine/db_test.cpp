#include "core/engine/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/engine/test_support.hpp"

namespace bc::core::engine {
namespace {

class DbTest : public ::testing::Test {
 protected:
  Database open(const OpenOptions& options = {}) {
    auto db = Database::open(dir_.path() / "test.db", options);
    EXPECT_TRUE(db) << db.error().full_text();
    return std::move(*db);
  }
  std::string pragma_text(Database& db, std::string_view pragma) {
    auto stmt = db.prepare(std::string("PRAGMA ") + std::string(pragma));
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    if (stmt->column_text(0)) return *stmt->column_text(0);
    return std::to_string(stmt->column_int64(0).value_or(-1));
  }
  testing::TempDir dir_;
};

TEST_F(DbTest, StandardConnectionAndPragmas) {
  {
    auto db = open();
    EXPECT_EQ(pragma_text(db, "foreign_keys"), "1");
    EXPECT_EQ(pragma_text(db, "busy_timeout"), "5000");
    EXPECT_EQ(pragma_text(db, "journal_mode"), "delete");
  }
  auto db = open({.busy_timeout_ms = 2000, .wal = true, .synchronous_normal = true});
  EXPECT_EQ(pragma_text(db, "foreign_keys"), "1");
  EXPECT_EQ(pragma_text(db, "busy_timeout"), "2000");
  EXPECT_EQ(pragma_text(db, "journal_mode"), "wal");
  EXPECT_EQ(pragma_text(db, "synchronous"), "1");  // NORMAL
  // The journal mode stays with the file for the next standard connection.
  auto again = open();
  EXPECT_EQ(pragma_text(again, "journal_mode"), "wal");
}

TEST_F(DbTest, NewFilesArePrivate) {
  auto db = open({.wal = true});
  // The insert goes through the write-ahead log, so the -wal and -shm files exist beside the
  // database. db has to stay open while they are checked, because SQLite normally deletes both
  // when the last connection closes.
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);"));
  for (const char* name : {"test.db", "test.db-wal", "test.db-shm"}) {
    SCOPED_TRACE(name);
    struct stat info {};
    ASSERT_EQ(::stat((dir_.path() / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // An existing file keeps its own mode.
  testing::write_file(dir_.path() / "shared.db", "");
  std::filesystem::permissions(dir_.path() / "shared.db", std::filesystem::perms(0644));
  ASSERT_TRUE(Database::open(dir_.path() / "shared.db"));
  struct stat info {};
  ASSERT_EQ(::stat((dir_.path() / "shared.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(DbTest, OpenFailureCarriesSqliteMessage) {
  auto db = Database::open(dir_.path() / "missing-folder" / "x.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().full_text(), "unable to open database file");
}

TEST_F(DbTest, BindsByPositionAndReadsBack) {
  auto db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t (a INTEGER, b TEXT, c BLOB, d TEXT, e INTEGER)"));
  const std::vector<std::uint8_t> blob = {0, 1, 2, 255};
  const std::optional<std::string> none;
  // The column list runs backwards against the parameter numbers, so a value bound by its place in
  // the SQL text instead of its number would land in the wrong column: ?1 (INT64_MIN) goes to a
  // and ?5 (7) to e. The text is 13 bytes long with a NUL as the fifth, so its length must not be
  // found by looking for a terminator.
  auto changed = db.execute("INSERT INTO t (e, d, c, b, a) VALUES (?5, ?4, ?3, ?2, ?1)",
                            std::int64_t{INT64_MIN}, std::string("text\0with nul", 13), Null{},
                            none, std::uint32_t{7});
  ASSERT_TRUE(changed) << changed.error().full_text();
  EXPECT_EQ(*changed, 1);
  auto stmt = db.prepare("UPDATE t SET c = ?1");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind_blob(1, blob));
  ASSERT_TRUE(stmt->run());

  auto read = db.prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->step().value_or(false));
  EXPECT_EQ(read->column_int64(0).value(), INT64_MIN);
  EXPECT_EQ(read->column_text(1).value(), std::string("text\0with nul", 13));
  EXPECT_EQ(read->column_blob(2).value(), blob);
  EXPECT_EQ(read->column_optional_text(3).value(), std::nullopt);
  EXPECT_EQ(read->column_optional_int64(4).value(), 7);
  // value_or(true) makes a failed step count as a row, so only a proper end of the rows passes.
  EXPECT_FALSE(read->step().value_or(true));
}

TEST_F(DbTest, EmptyTextIsTextNotNull) {
  auto db = open();
  // A default string_view has a null data pointer, and sqlite3_bind_text given a null pointer
  // binds NULL. typeof shows which of the two was bound.
  auto stmt = db.prepare_bound("SELECT ?1, typeof(?1)", std::string_view());
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0).value(), "");
  EXPECT_EQ(stmt->column_text(1).value(), "text");
}

TEST_F(DbTest, StrictReadsRefuseOtherTypes) {
  auto db = open();
  auto stmt = db.prepare("SELECT NULL AS n, 5 AS i, 'x' AS t, 1.5 AS r, x'00' AS b");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  struct Case {
    int column;
    bool text_ok, int_ok;
    std::string text_error;
  };
  const Case cases[] = {
      {0, false, false, "column 0 (n) holds NULL, expected text"},
      {1, false, true, "column 1 (i) holds an integer, expected text"},
      {2, true, false, ""},
      {3, false, false, "column 3 (r) holds a real, expected text"},
      {4, false, false, "column 4 (b) holds a blob, expected text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto text = stmt->column_text(c.column);
    EXPECT_EQ(text.has_value(), c.text_ok);
    if (!text) {
      EXPECT_EQ(text.error().full_text(), c.text_error);
    }
    EXPECT_EQ(stmt->column_int64(c.column).has_value(), c.int_ok);
  }
  // Optional reads accept NULL only; a wrong type still fails.
  EXPECT_EQ(stmt->column_optional_text(0).value(), std::nullopt);
  EXPECT_FALSE(stmt->column_optional_text(1));
  EXPECT_FALSE(stmt->column_optional_int64(2));
  EXPECT_FALSE(stmt->column_text(9));
}

TEST_F(DbTest, UnsignedAboveInt64MaxIsRefused) {
  auto db = open();
  auto stmt = db.prepare("SELECT ?1");
  ASSERT_TRUE(stmt);
  // INT64_MAX is the largest value that fits and is bound. One more still fits the unsigned type,
  // but bind refuses it before the cast, which would turn it negative.
  EXPECT_TRUE(stmt->bind(1, std::uint64_t{INT64_MAX}));
  auto refused = stmt->bind(1, std::uint64_t{INT64_MAX} + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "integer out of range for parameter 1");
}

TEST_F(DbTest, ErrorsCarrySqliteMessages) {
  auto db = open();
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full_text(), "near \"SELEC\": syntax error");
  ASSERT_TRUE(db.exec("CREATE TABLE u (k TEXT PRIMARY KEY NOT NULL)"));
  ASSERT_TRUE(db.execute("INSERT INTO u (k) VALUES (?1)", "a"));
  auto dup = db.execute("INSERT INTO u (k) VALUES (?1)", "a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().full_text(), "UNIQUE constraint failed: u.k");
  // The value 1 fits ?1, but 2 is bound at index 2, which the statement lacks. The message says
  // "column" because it is SQLite's general text for an index out of range.
  auto too_many = db.prepare_bound("SELECT ?1", 1, 2);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().full_text(), "column index out of range");
}

TEST_F(DbTest, ForeignKeysAreEnforced) {
  auto db = open();
  ASSERT_TRUE(
      db.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
              "CREATE TABLE child (pid INTEGER NOT NULL REFERENCES parent(id));"));
  // parent is empty, so 42 refers to nothing. SQLite leaves this check off by default, so the
  // failure also shows that open turned it on.
  auto orphan = db.execute("INSERT INTO child (pid) VALUES (?1)", 42);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().full_text(), "FOREIGN KEY constraint failed");
}

TEST_F(DbTest, TransactionsRollBackUnlessCommitted) {
  auto db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
  const auto count = [&] {
    auto stmt = db.prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->column_int64(0).value_or(-1);
  };
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t (v) VALUES (1)"));
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t (v) VALUES (1)"));
    ASSERT_TRUE(tx->commit());
    // No transaction is open any more, so a second commit fails. The count of 1 after the block
    // shows that neither this failure nor the destructor undoes the first commit.
    EXPECT_FALSE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = db.begin_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t (v) VALUES (2)"));
  }
  EXPECT_EQ(count(), 1);
  EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
}

TEST_F(DbTest, ImmediateTransactionHoldsTheWriteLock) {
  auto first = open({.busy_timeout_ms = 0});
  auto second = open({.busy_timeout_ms = 0});
  ASSERT_TRUE(first.exec("CREATE TABLE t (v INTEGER)"));
  // BEGIN IMMEDIATE takes the write lock before anything is written, so the other connection
  // already fails at its own begin.
  auto tx = first.begin_immediate();
  ASSERT_TRUE(tx);
  auto blocked = second.begin_immediate();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().full_text(), "database is locked");
}

// The settings connection keeps the file in its first journal mode; the history's first WAL
// connection must wait for a write the other holds, as every other statement does, instead of
// failing at once ("database is locked") and losing what it was opened to record.
TEST_F(DbTest, TheSwitchToWalWaitsForAWriteInProgress) {
  auto first = open();
  ASSERT_TRUE(first.exec("CREATE TABLE t (v INTEGER)"));
  auto tx = first.begin_immediate();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(first.execute("INSERT INTO t (v) VALUES (1)"));
  // Commits from another thread after 200 ms, well inside the 2000 ms that the second open may
  // wait. The main thread leaves first and tx alone until the join, so one thread at a time uses
  // that connection.
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(tx->commit());
  });
  auto second = Database::open(dir_.path() / "test.db", {.busy_timeout_ms = 2000, .wal = true});
  // Joined before the assertion, since a failing ASSERT returns from the test and destroying a
  // joinable std::thread ends the process.
  finisher.join();
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(pragma_text(*second, "journal_mode"), "wal");
}

TEST_F(DbTest, NextTextPairRowStopsAtTheFirstFailure) {
  auto db = open();
  // v has no declared type, so 3 stays an integer; a TEXT column would convert it to '3' and the
  // strict read would not fail.
  ASSERT_TRUE(
      db.exec("CREATE TABLE p (k TEXT, v);"
              "INSERT INTO p VALUES ('a', '1'), ('b', '2'), ('c', 3), ('d', '4');"));
  // The order makes the result exact: a and b are read, c fails, and d is not reached although it
  // is valid.
  auto stmt = db.prepare("SELECT k, v FROM p ORDER BY k");
  ASSERT_TRUE(stmt);
  std::optional<EngineError> failure;
  std::vector<std::pair<std::string, std::string>> rows;
  while (auto row = next_text_pair_row(*stmt, failure)) rows.push_back(std::move(*row));
  EXPECT_EQ(rows.size(), 2u);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->full_text(), "column 1 (v) holds an integer, expected text");

  auto clean = db.prepare("SELECT k, v FROM p WHERE k IN ('a', 'b') ORDER BY k");
  ASSERT_TRUE(clean);
  std::optional<EngineError> none;
  int n = 0;
  while (next_text_pair_row(*clean, none)) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace bc::core::engine
