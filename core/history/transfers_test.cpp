/*
 * Runs the operations of the transfer history against a history.db in a temporary folder of its
 * own per test, then reads the rows back with plain SQL over a separate connection, so that a
 * result never rests on the code under test alone. Rows come from two sources: `insert_transfer`,
 * which also marks them live in this process, and direct INSERTs, which do not. The direct ones
 * need the migrated schema, so a call that opens the database through `open_transfers_db` has to
 * come first. Clock shifts, live rows and the once-guard are process-wide state: the clock tests
 * put their shifts back, and the once-guard gets its own process.
 */
#include "core/history/transfers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/engine/unix_now.hpp"
#include "core/history/history_listing.hpp"
#include "core/history/live_transfers.hpp"
#include "core/history/testing.hpp"

namespace bc::core::history {
namespace {

using history::testing::raw_db;
using history::testing::sql;
using history::testing::sql_int;
using history::testing::sql_text;
using testing::TempDir;

// A row as another process (or an older run) left it; never live in this process.
std::int64_t foreign_row(engine::Database& db, std::string_view status, std::int64_t started_at,
                         std::optional<std::int64_t> finished_at = std::nullopt,
                         std::optional<std::string_view> package_id = std::nullopt,
                         std::optional<std::string_view> error = std::nullopt) {
  // The plain INSERT bypasses `insert_transfer`, so the id is never added to the live set. An
  // absent optional has to arrive as NULL: the archive cases without a finish time depend on
  // COALESCE falling through to `started_at`. `package_id` is one of the added columns, so the
  // migrations must have run.
  auto done = db.execute(
      "INSERT INTO transfers (direction, file_name, path, hash, size, status, started_at, "
      "finished_at, package_id, error) VALUES ('receive', 'f', '/p', 'h', 5, ?1, ?2, ?3, ?4, ?5)",
      status, started_at, finished_at, package_id, error);
  // EXPECT and not ASSERT: gtest's fatal assertions return without a value, which a function
  // returning an id cannot do.
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().full_text());
  // SQLite keeps the last rowid per connection, so it is read from the same `db` that did the
  // insert.
  return db.last_insert_rowid();
}

// Adds a package whose id and status are the only parts the tests look at. A transfer belongs to
// it once its `package_id` holds the same id; nothing here makes that link.
void package_row(engine::Database& db, std::string_view id, std::string_view status) {
  sql(db,
      "INSERT INTO packages (id, peer_id, peer_name, direction, title, note, voice_name, "
      "item_count, status, local_path, created_at) VALUES (?1, 'peer', 'Peer', 'receive', "
      "'Title', NULL, NULL, 1, ?2, '/p', 1)",
      id, status);
}

std::vector<std::string> column_names(engine::Database& db, std::string_view table) {
  auto stmt = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(stmt.has_value());
  (void)stmt->bind(1, table);
  // A failing step counts as the end of the rows, so an error shows up as a list that is too short
  // in the caller's comparison.
  std::vector<std::string> names;
  while (stmt->step().value_or(false)) names.push_back(stmt->column_text(0).value());
  return names;
}

// The order matters, since the lists are compared element by element. The first ten come from the
// schema batch; the last four are the added columns, which ALTER TABLE ADD COLUMN appends at the
// end. A further migration therefore belongs at the end here too.
const std::vector<std::string> kAllColumns = {
    "id",    "direction",  "file_name",   "path",    "hash",      "size",       "status",
    "error", "started_at", "finished_at", "peer_id", "peer_name", "package_id", "archived_at"};

TEST(TransfersTable, FreshDatabaseGetsEverything) {
  TempDir dir;
  // The second round opens a file that already has every column, so it passes only if the repeated
  // column additions do not fail the open.
  for (int open = 0; open < 2; ++open) {
    auto db = open_transfers_db(dir.db());
    ASSERT_TRUE(db.has_value()) << db.error().full_text();
  }
  auto db = raw_db(dir.db());
  EXPECT_EQ(column_names(db, "transfers"), kAllColumns);
  // `sqlite_master` lists tables and indexes alike by name, so one query covers both kinds.
  for (std::string_view object :
       {"idx_transfers_started", "idx_transfers_peer", "packages", "package_items",
        "idx_packages_peer", "idx_package_items_package"}) {
    EXPECT_EQ(sql_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = '" +
                              std::string(object) + "'"),
              1)
        << object;
  }
  // WAL mode is stored in the database file itself, which is why a different connection can see
  // it.
  EXPECT_EQ(sql_text(db, "PRAGMA journal_mode"), "wal");
}

TEST(TransfersTable, OlderSchemaGainsTheAddedColumns) {
  TempDir dir;
  {
    // Builds a file with only the ten original columns and one finished row. The block ends this
    // connection's lifetime before the migration opens the file.
    auto db = raw_db(dir.db());
    sql(db,
        "CREATE TABLE transfers (id INTEGER PRIMARY KEY AUTOINCREMENT, direction TEXT NOT NULL "
        "CHECK (direction IN ('send','receive')), file_name TEXT NOT NULL, path TEXT NOT NULL, "
        "hash TEXT NOT NULL, size INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT "
        "'active', error TEXT, started_at INTEGER NOT NULL, finished_at INTEGER)");
    sql(db,
        "INSERT INTO transfers (direction, file_name, path, hash, size, status, started_at, "
        "finished_at) VALUES ('send', 'old.txt', '/old.txt', 'h', 7, 'done', 100, 200)");
  }
  ASSERT_TRUE(open_transfers_db(dir.db()).has_value());
  auto db = raw_db(dir.db());
  EXPECT_EQ(column_names(db, "transfers"), kAllColumns);
  // A count of 1 shows two things at once: the old row survived, and each of the four added
  // columns reads NULL for it.
  EXPECT_EQ(sql_int(db,
                    "SELECT COUNT(*) FROM transfers WHERE peer_id IS NULL AND peer_name IS NULL "
                    "AND package_id IS NULL AND archived_at IS NULL AND file_name = 'old.txt'"),
            1);
  // The history works on the migrated file.
  EXPECT_EQ(transfer_path(dir.db(), 1).value(), "/old.txt");
}

TEST(TransfersTable, OpenFailsWhereNoDatabaseCanBe) {
  TempDir dir;
  std::filesystem::create_directory(dir.db());  // a folder where the file belongs
  EXPECT_FALSE(open_transfers_db(dir.db()).has_value());
  // The operation hands on the failure of its own open as an error result.
  EXPECT_FALSE(insert_transfer(dir.db(), "send", "a", "/a", "h", 1).has_value());
}

// The system clock set back (or forward) while a transfer runs: however the row ends, its end is
// recorded as its start plus how long it ran, never before it began nor hours later.
TEST(TransfersTable, AClockSetBackOrForwardMeanwhileNeverMovesTheEnd) {
  TempDir dir;
  struct End {
    const char* what;
    std::function<void(std::int64_t)> end;
  };
  // Each entry ends the row by a different route, since all of them write `finished_at`. The
  // cancel and stop entries also demand `true`: a call that succeeded without changing the row
  // would leave no end to check.
  const std::vector<End> ends = {
      {"done",
       [&](std::int64_t id) {
         ASSERT_TRUE(finish_transfer(dir.db(), id, "done", std::nullopt, 5).has_value());
       }},
      {"failed",
       [&](std::int64_t id) {
         ASSERT_TRUE(finish_transfer(dir.db(), id, "failed", "boom", std::nullopt).has_value());
       }},
      {"cancelled",
       [&](std::int64_t id) {
         ASSERT_TRUE(mark_transfer_cancelled(dir.db(), id).value_or(false));
       }},
      {"stopped",
       [&](std::int64_t id) {
         ASSERT_TRUE(stop_active_transfer(dir.db(), id, "declined").value_or(false));
       }},
  };
  // An hour back, 400 days back and two hours forward.
  for (const std::int64_t jump : {-3600, -86400 * 400, 7200}) {
    for (const End& e : ends) {
      SCOPED_TRACE(std::string(e.what) + " after a jump of " + std::to_string(jump) + " s");
      // Inserted while the offset is 0, so `started_at` is the real time and only the end sees the
      // shifted clock.
      const auto id = insert_transfer(dir.db(), "receive", "a", "/a", "h", 5).value();
      engine::unix_now_testing::offset = jump;
      e.end(id);
      // A failed ASSERT inside the lambda returns from the lambda only, so this reset is still
      // reached and the shift does not leak into the next round or test.
      engine::unix_now_testing::offset = 0;
      auto db = raw_db(dir.db());
      const std::string row = "FROM transfers WHERE id = " + std::to_string(id);
      const auto started = sql_int(db, "SELECT started_at " + row);
      const auto finished = sql_int(db, "SELECT finished_at " + row);
      // Writing the shifted clock straight into `finished_at` would fail one of the two checks: a
      // jump of -3600 puts the end about an hour before the start, and 7200 gives a difference of
      // about 7200, far above 600.
      EXPECT_GE(finished, started);
      // However slow the machine, not a jump's worth.
      EXPECT_LT(finished - started, 600);
    }
  }
}

// A suspend stops the steady clock but not the time a transfer takes: a row ended after the
// machine slept is recorded as its start plus the time that passed, suspend included, and still
// never before it began when the clock was also set back meanwhile.
TEST(TransfersTable, ASuspendMeanwhileCountsInTheEnd) {
  TempDir dir;
  struct Case {
    std::int64_t suspended;
    std::int64_t jump;
  };
  // The last two cases combine both effects. With a suspend of 600 and a jump of 3600 the recorded
  // duration must lie from 600 to 1199 seconds, so counting the clock jump as running time would
  // fail.
  for (const Case c : {Case{3600, 0}, Case{86400 * 2, 0}, Case{3600, -7200}, Case{600, 3600}}) {
    SCOPED_TRACE("a suspend of " + std::to_string(c.suspended) + " s and a jump of " +
                 std::to_string(c.jump) + " s");
    const auto id = insert_transfer(dir.db(), "receive", "a", "/a", "h", 5).value();
    // Added to and not assigned, so the growth since this row's insert is exactly `c.suspended`.
    // The totals run 3600, 176400, 180000, 180600; assigning 3600 after 172800 would look like
    // time running backwards.
    engine::unix_now_testing::suspended += c.suspended;
    engine::unix_now_testing::offset = c.jump;
    // The result is kept and checked only after the offset is back at 0, because a failing ASSERT
    // leaves the test at once.
    const auto ended = finish_transfer(dir.db(), id, "done", std::nullopt, 5);
    engine::unix_now_testing::offset = 0;
    ASSERT_TRUE(ended.has_value());
    auto db = raw_db(dir.db());
    const std::string row = "FROM transfers WHERE id = " + std::to_string(id);
    const auto started = sql_int(db, "SELECT started_at " + row);
    const auto finished = sql_int(db, "SELECT finished_at " + row);
    EXPECT_GE(finished - started, c.suspended) << "the suspend was not counted";
    EXPECT_LT(finished - started, c.suspended + 600);
  }
  engine::unix_now_testing::suspended = 0;
}

TEST(TransfersTable, InsertAndFinish) {
  TempDir dir;
  // Taken before the insert, so it is a lower bound for both the start and every later finish
  // time.
  const auto before = engine::unix_now();
  const auto id = insert_transfer(dir.db(), "send", "a.txt", "/a.txt", "hash", 10).value();
  auto db = raw_db(dir.db());
  EXPECT_EQ(sql_text(db, "SELECT status FROM transfers"), "active");
  EXPECT_GE(sql_int(db, "SELECT started_at FROM transfers"), before);
  EXPECT_EQ(sql_int(db, "SELECT finished_at IS NULL AND error IS NULL FROM transfers"), 1);
  EXPECT_TRUE(is_transfer_live(dir.db(), id));

  // The table's CHECK constraint rejects the direction, so no row is added and the queries without
  // a WHERE below still read the single row.
  auto bad = insert_transfer(dir.db(), "sideways", "a", "/a", "h", 1);
  ASSERT_FALSE(bad.has_value());
  // Searched for and not compared whole, because SQLite adds the details of the constraint after
  // this text.
  EXPECT_NE(bad.error().short_text().find("CHECK constraint failed"), std::string::npos)
      << bad.error().short_text();

  ASSERT_TRUE(set_transfer_peer(dir.db(), id, "peer-id", "Peer").has_value());
  // An id without a row is a success that changes nothing; the next check shows the real row kept
  // its peer.
  ASSERT_TRUE(set_transfer_peer(dir.db(), id + 100, "x", "y").has_value());
  EXPECT_EQ(sql_text(db, "SELECT peer_id || '/' || peer_name FROM transfers"), "peer-id/Peer");

  struct Step {
    std::string status;
    std::optional<std::string_view> error;
    std::optional<std::uint64_t> size;
    std::int64_t want_size;
    std::string want_error;
  };
  // The steps run in order on the same row, each overwriting the outcome before it. The size goes
  // from the inserted 10, kept by the first step, to 0 and then 99, so an absent size and a size
  // of 0 are told apart. "<null>" is how `sql_text` shows a NULL.
  const Step steps[] = {
      {"failed", "boom", std::nullopt, 10, "boom"},  // no size: the stored size stays
      {"stopped", std::nullopt, 0, 0, "<null>"},     // size 0 is stored
      {"done", std::nullopt, 99, 99, "<null>"},      // "done" over "stopped" clears the error
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(finish_transfer(dir.db(), id, step.status, step.error, step.size).has_value());
    EXPECT_EQ(sql_text(db, "SELECT status FROM transfers"), step.status);
    EXPECT_EQ(sql_int(db, "SELECT size FROM transfers"), step.want_size);
    EXPECT_EQ(sql_text(db, "SELECT error FROM transfers"), step.want_error);
    EXPECT_GE(sql_int(db, "SELECT finished_at FROM transfers"), before);
  }
  // The first finish already ended the row's live state; the repeated ones must not bring it back.
  EXPECT_FALSE(is_transfer_live(dir.db(), id));
  ASSERT_TRUE(finish_transfer(dir.db(), id + 100, "done", std::nullopt, 1).has_value());
}

TEST(TransfersTable, CancelTouchesThePackageOnlyWhenTheTransferChanged) {
  TempDir dir;
  // In a fresh table AUTOINCREMENT hands out 1 and then 2, which the queries below use as literal
  // ids.
  const auto running = insert_transfer(dir.db(), "send", "a", "/a", "h", 1).value();
  const auto finished = insert_transfer(dir.db(), "send", "b", "/b", "h", 1).value();
  auto db = raw_db(dir.db());
  package_row(db, "pkg-running", "active");
  package_row(db, "pkg-finished", "done");
  // The link is set by SQL because `insert_transfer` takes no package.
  sql(db, "UPDATE transfers SET package_id = 'pkg-running' WHERE id = ?1", running);
  sql(db, "UPDATE transfers SET package_id = 'pkg-finished' WHERE id = ?1", finished);
  ASSERT_TRUE(finish_transfer(dir.db(), finished, "done", std::nullopt, std::nullopt));

  EXPECT_TRUE(mark_transfer_cancelled(dir.db(), running).value());
  EXPECT_EQ(sql_text(db, "SELECT status || '|' || error FROM transfers WHERE id = 1"),
            "stopped|cancelled by user");
  EXPECT_EQ(sql_text(db, "SELECT status FROM packages WHERE id = 'pkg-running'"), "stopped");
  EXPECT_FALSE(is_transfer_live(dir.db(), running));

  // Remembered so that the refused cancel can be shown to leave the end time alone as well as the
  // status.
  const auto finished_at = sql_int(db, "SELECT finished_at FROM transfers WHERE id = 2");
  // `false` is an ordinary answer here: `.value()` would throw if the call had reported an error
  // instead.
  EXPECT_FALSE(mark_transfer_cancelled(dir.db(), finished).value());
  EXPECT_EQ(sql_text(db, "SELECT status FROM transfers WHERE id = 2"), "done");
  EXPECT_EQ(sql_int(db, "SELECT finished_at FROM transfers WHERE id = 2"), finished_at);
  EXPECT_EQ(sql_text(db, "SELECT status FROM packages WHERE id = 'pkg-finished'"), "done");

  EXPECT_FALSE(mark_transfer_cancelled(dir.db(), 999).value());
  // A second cancel of the same row changes nothing.
  EXPECT_FALSE(mark_transfer_cancelled(dir.db(), running).value());
}

TEST(TransfersTable, LeftoverRepairSparesLiveRows) {
  TempDir dir;
  ASSERT_TRUE(open_transfers_db(dir.db()));
  auto db = raw_db(dir.db());
  package_row(db, "pkg-left", "active");
  package_row(db, "pkg-earlier", "done");
  package_row(db, "pkg-other", "done");
  // The row the repair is meant for: active, not live in this process, with a package that must
  // follow it.
  const auto left = foreign_row(db, "active", 100, std::nullopt, "pkg-left");
  // Stopped for the same reason by an earlier repair, whose package update did not happen.
  foreign_row(db, "stopped", 50, 60, "pkg-earlier", kAppClosedBeforeFinish);
  foreign_row(db, "stopped", 50, 60, "pkg-other", kCancelledByUser);
  const auto live = insert_transfer(dir.db(), "receive", "r", "/r", "h", 1).value();

  // The explicit time lets `finished_at` be checked as exactly 5000.
  ASSERT_TRUE(stop_leftover_transfers(dir.db(), 5000).has_value());
  EXPECT_EQ(sql_text(db,
                     "SELECT status || '|' || error || '|' || finished_at FROM transfers "
                     "WHERE id = " +
                         std::to_string(left)),
            "stopped|app closed before transfer finished|5000");
  EXPECT_EQ(sql_text(db, "SELECT status FROM transfers WHERE id = " + std::to_string(live)),
            "active");
  EXPECT_EQ(sql_text(db, "SELECT status FROM packages WHERE id = 'pkg-left'"), "stopped");
  // Packages are chosen by the error text of their stopped rows, not by which rows this run
  // changed. So "pkg-earlier" goes from "done" to "stopped", while "pkg-other", whose row was
  // cancelled by the user, stays "done".
  EXPECT_EQ(sql_text(db, "SELECT status FROM packages WHERE id = 'pkg-earlier'"), "stopped");
  EXPECT_EQ(sql_text(db, "SELECT status FROM packages WHERE id = 'pkg-other'"), "done");

  // Without active rows it still re-applies "stopped" to those packages.
  sql(db, "UPDATE packages SET status = 'done' WHERE id = 'pkg-earlier'");
  ASSERT_TRUE(stop_leftover_transfers(dir.db()).has_value());
  EXPECT_EQ(sql_text(db, "SELECT status FROM packages WHERE id = 'pkg-earlier'"), "stopped");
  EXPECT_EQ(sql_text(db, "SELECT status FROM transfers WHERE id = " + std::to_string(live)),
            "active");

  // Once the live row is finished and another process leaves one active, the repair takes it.
  ASSERT_TRUE(finish_transfer(dir.db(), live, "done", std::nullopt, std::nullopt));
  const auto later = foreign_row(db, "active", 200);
  ASSERT_TRUE(stop_leftover_transfers(dir.db()).has_value());
  EXPECT_EQ(sql_text(db, "SELECT status FROM transfers WHERE id = " + std::to_string(later)),
            "stopped");
}

// The once-guard is process-wide, so it is checked in a fresh process of its own.
TEST(TransfersTable, LeftoverRepairRunsOncePerProcess) {
  // In this style gtest starts the test program anew for the child instead of only forking it, so
  // the guard is unused there whatever ran earlier in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, so each check is folded into `ok`. The first row must
  // be stopped by the one run; the second, added afterwards, must stay active because the guard is
  // already spent.
  EXPECT_EXIT(
      {
        TempDir dir;
        bool ok = open_transfers_db(dir.db()).has_value();
        auto db = raw_db(dir.db());
        const auto first = foreign_row(db, "active", 100);
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i) {
          // Four callers race for the guard, and any of them may do the run.
          callers.emplace_back([&] { run_stop_leftover_transfers_once(dir.db()); });
        }
        for (auto& caller : callers) caller.join();
        // Every caller returned after the one run finished.
        ok = ok && sql_text(db, "SELECT status FROM transfers WHERE id = " +
                                    std::to_string(first)) == "stopped";
        const auto second = foreign_row(db, "active", 100);
        run_stop_leftover_transfers_once(dir.db());
        ok = ok && sql_text(db, "SELECT status FROM transfers WHERE id = " +
                                    std::to_string(second)) == "active";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TransfersTable, LeftoverRepairRollsBackAsAWhole) {
  TempDir dir;
  ASSERT_TRUE(open_transfers_db(dir.db()));
  auto db = raw_db(dir.db());
  // This row gets id 1. The repair's first statement stops it, and that change is what has to be
  // undone.
  foreign_row(db, "active", 100);
  // A trigger that refuses the package update makes the second statement fail.
  sql(db,
      "CREATE TRIGGER refuse BEFORE UPDATE ON packages BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  // The trigger fires per updated row, so it needs a package that the repair will really update.
  // It covers UPDATE only, which lets this insert through.
  package_row(db, "pkg", "done");
  foreign_row(db, "stopped", 1, 2, "pkg", kAppClosedBeforeFinish);
  auto result = stop_leftover_transfers(dir.db(), 5000);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().short_text(), "refused");
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so "active"
  // here shows that the repair rolled back its first statement too.
  EXPECT_EQ(sql_text(db, "SELECT status FROM transfers WHERE id = 1"), "active");
}

TEST(TransfersTable, ArchiveRules) {
  constexpr std::int64_t kDay = 86400;
  // A fixed time keeps the boundary cases exact to the second.
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::string label;
    std::string status;
    std::int64_t started_at;
    std::optional<std::int64_t> finished_at;
    std::uint32_t days;
    bool archived;
  };
  // The comparison is strict. For 30 days the limit is 1,700,000,000 - 2,592,000 = 1,697,408,000:
  // a row finished exactly then stays, one finished a second earlier is archived. Rows without a
  // finish time are judged by their start, and an active row stays however old it is.
  const Case cases[] = {
      {"done 91 of 90 days", "done", now - 100 * kDay, now - 91 * kDay, 90, true},
      {"done 89 of 90 days", "done", now - 100 * kDay, now - 89 * kDay, 90, false},
      {"active, very old", "active", now - 1000 * kDay, std::nullopt, 90, false},
      {"no finish, old start", "stopped", now - 91 * kDay, std::nullopt, 90, true},
      {"no finish, new start", "stopped", now - 89 * kDay, std::nullopt, 90, false},
      {"30 days and a second", "failed", now - 40 * kDay, now - 30 * kDay - 1, 30, true},
      {"exactly 30 days", "failed", now - 40 * kDay, now - 30 * kDay, 30, false},
      {"29 days", "done", now - 40 * kDay, now - 29 * kDay, 30, false},
  };
  for (const auto& c : cases) {
    // A new database for each case, so the count can only be 0 or 1 and the query below reads the
    // one row.
    TempDir dir;
    ASSERT_TRUE(open_transfers_db(dir.db()));
    auto db = raw_db(dir.db());
    foreign_row(db, c.status, c.started_at, c.finished_at);
    EXPECT_EQ(archive_old_transfers(dir.db(), c.days, now).value(), c.archived ? 1u : 0u)
        << c.label;
    // COALESCE turns the NULL of an unarchived row into 0; an archived row must carry the very
    // `now` that was passed in.
    EXPECT_EQ(sql_int(db, "SELECT COALESCE(archived_at, 0) FROM transfers"), c.archived ? now : 0)
        << c.label;
    // An archived row is never archived again.
    EXPECT_EQ(archive_old_transfers(dir.db(), c.days, now).value(), 0u) << c.label;
  }

  // Days 0 does nothing, not even open the file.
  TempDir dir;
  EXPECT_EQ(archive_old_transfers(dir.db(), 0).value(), 0u);
  // The parent folder does not exist, so an attempt to open the file would fail. Getting 0 and not
  // an error shows that no attempt was made.
  EXPECT_EQ(archive_old_transfers(dir.path() / "missing" / "history.db", 0, now).value(), 0u);
  // Opening would have created the file, so its absence shows the same for the call above.
  EXPECT_FALSE(std::filesystem::exists(dir.db()));
}

TEST(TransfersTable, ArchiveAndRestoreOneRow) {
  TempDir dir;
  ASSERT_TRUE(open_transfers_db(dir.db()));
  auto db = raw_db(dir.db());
  const auto active = foreign_row(db, "active", 100);
  const auto done = foreign_row(db, "done", 100, 200);
  // An active row is refused without an error, and so is an unknown id further down.
  EXPECT_FALSE(set_transfer_archived(dir.db(), active).value());
  EXPECT_TRUE(set_transfer_archived(dir.db(), done).value());
  EXPECT_FALSE(set_transfer_archived(dir.db(), done).value());
  EXPECT_FALSE(set_transfer_archived(dir.db(), 999).value());
  // Restoring works once; the second call finds `archived_at` already NULL and reports no change.
  EXPECT_TRUE(clear_transfer_archived(dir.db(), done).value());
  EXPECT_FALSE(clear_transfer_archived(dir.db(), done).value());
  EXPECT_FALSE(clear_transfer_archived(dir.db(), active).value());
}

TEST(TransfersTable, TransferPath) {
  TempDir dir;
  const auto id = insert_transfer(dir.db(), "receive", "a", "/x/a", "h", 1).value();
  EXPECT_EQ(transfer_path(dir.db(), id).value(), "/x/a");
  auto missing = transfer_path(dir.db(), id + 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().short_text(), "Query returned no rows");
  // A path of the wrong type fails the strict read.
  auto db = raw_db(dir.db());
  // A blob passes NOT NULL, and the column's TEXT affinity does not convert it, so the stored
  // value really is of another type when it is read.
  sql(db, "UPDATE transfers SET path = x'00ff' WHERE id = ?1", id);
  EXPECT_FALSE(transfer_path(dir.db(), id).has_value());
}

TEST(TransfersTable, WritersWaitForTheLockUpToTheBusyTimeout) {
  TempDir dir;
  ASSERT_TRUE(open_transfers_db(dir.db()));

  // Many threads writing at once all get through: each waits for the others within 2000 ms.
  {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto id = insert_transfer(dir.db(), "send", "f", "/f", "h", i);
          // The test of `id` comes first, so a failed insert is counted without dereferencing an
          // empty result.
          if (!id || !finish_transfer(dir.db(), *id, "done", std::nullopt, std::nullopt)) {
            failures++;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    auto db = raw_db(dir.db());
    // 8 threads times 20 rounds gives 160 rows, each inserted and finished.
    EXPECT_EQ(sql_int(db, "SELECT COUNT(*) FROM transfers WHERE status = 'done'"), 160);
  }

  // A lock held longer than the timeout: the writer fails with the busy error; readers go on.
  auto holder = raw_db(dir.db());
  // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write.
  sql(holder, "BEGIN IMMEDIATE");
  sql(holder, "UPDATE transfers SET size = size WHERE id = 1");
  const auto start = std::chrono::steady_clock::now();
  auto blocked = insert_transfer(dir.db(), "send", "g", "/g", "h", 1);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().short_text(), "database is locked");
  // Leaves 100 ms of slack below the 2000 ms busy timeout, while still ruling out a writer that
  // gave up early.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  // Under WAL a reader is not held up by the open write transaction.
  EXPECT_EQ(transfer_path(dir.db(), 1).value(), "/f");

  // A lock released within the timeout: the writer waits and succeeds.
  std::thread release([&] {
    // 300 ms is well inside the 2000 ms wait. Until the join below, `holder` is used by this
    // thread alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sql(holder, "COMMIT");
  });
  auto waited_for = insert_transfer(dir.db(), "send", "g", "/g", "h", 1);
  release.join();
  EXPECT_TRUE(waited_for.has_value()) << waited_for.error().full_text();
}

// A finish that meets the database locked past its wait: a lock let go soon after still lets the
// outcome in (the write is tried again); one held for good leaves the row "active", but no longer
// held by this process, so the stale-row repair ends it rather than taking it for running.
TEST(TransfersTable, AFinishThatMeetsALockedDatabaseIsTriedAgainAndReleasesTheRow) {
  TempDir dir;
  auto soon = insert_transfer(dir.db(), "receive", "soon", "/soon", "h", 0);
  auto never = insert_transfer(dir.db(), "receive", "never", "/never", "h", 0);
  ASSERT_TRUE(soon && never);
  auto holder = raw_db(dir.db());

  sql(holder, "BEGIN IMMEDIATE");
  sql(holder, "UPDATE transfers SET size = size WHERE id = 1");
  // Let go a little after the first try's busy wait ran out.
  std::thread release([&] {
    // The first try gives up after about 2000 ms and the next starts after a 250 ms pause, at
    // about 2250 ms. A release at 2100 ms falls between them, so the success needs the second try.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    sql(holder, "COMMIT");
  });
  auto finished = finish_transfer(dir.db(), *soon, "done", std::nullopt, 7);
  release.join();
  EXPECT_TRUE(finished.has_value()) << finished.error().full_text();
  auto db = raw_db(dir.db());
  EXPECT_EQ(sql_text(db, "SELECT status FROM transfers WHERE id = " + std::to_string(*soon)),
            "done");
  EXPECT_FALSE(is_transfer_live(dir.db(), *soon));

  sql(holder, "BEGIN IMMEDIATE");
  sql(holder, "UPDATE transfers SET size = size WHERE id = 1");
  // Nothing releases the lock during this call, so all three tries fail: up to 3 x 2000 ms of
  // waiting plus pauses of 250 and 750 ms, about 7 seconds.
  auto failed = finish_transfer(dir.db(), *never, "failed", "boom", std::nullopt);
  // Let go before the checks, because the repair in the listing below has to write.
  sql(holder, "COMMIT");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().short_text(), "database is locked");
  EXPECT_EQ(sql_text(db, "SELECT status FROM transfers WHERE id = " + std::to_string(*never)),
            "active");
  // Being live no longer protects the row, although its outcome was never stored. Were it still
  // live, the listing would spare it and the last check would fail.
  EXPECT_FALSE(is_transfer_live(dir.db(), *never));
  // Two hours later the listing's repair ends it.
  const std::int64_t later = engine::unix_now() + kStaleTransferSeconds + 60;
  // `later` lies at least 60 seconds past the stale limit counted from the row's start, so the
  // rule applies without any real waiting.
  ASSERT_TRUE(query_history(dir.db(), 10, false, later));
  EXPECT_EQ(sql_text(db, "SELECT status FROM transfers WHERE id = " + std::to_string(*never)),
            "stopped");
}

}  // namespace
}  // namespace bc::core::history
