/*
 * Exercises the history listing, the payload items and the relocation against a real database file
 * in a temporary folder. The fixture writes rows with plain SQL over its own connection, the
 * functions under test get only the file's path, and the stored columns are then read back. Rows
 * inserted this way can have any age, status or damage, which the stale-row, strict-read and
 * rollback cases need.
 */
#include "core/history/history_listing.hpp"

#include <gtest/gtest.h>

#include "core/engine/unix_now.hpp"
#include "core/history/testing.hpp"
#include "core/history/transfers.hpp"
#include "core/vault/vault.hpp"

namespace bc::core::history {
namespace {

using history::testing::raw_db;
using history::testing::sql;
using history::testing::sql_int;
using history::testing::sql_text;
using testing::TempDir;

// Installed only by the tests that encrypt notes, so that the note made in the test and the
// listing that decrypts it use the same key.
constexpr std::string_view kVaultKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
constexpr std::string_view kPkg = "0123456789abcdef0123456789abcdef";

class HistoryListing : public ::testing::Test {
 protected:
  // The order matters: the first open leaves the tables in the file and its connection closes at
  // once. The raw connection then stays open for the rest of the test.
  void SetUp() override {
    ASSERT_TRUE(open_transfers_db(dir_.db()).has_value());
    db_.emplace(raw_db(dir_.db()));
  }
  engine::Database& db() { return *db_; }

  // Inserts straight into the table instead of through insert_transfer, so the row is not known as
  // a transfer of this process and the stale-row repair may stop it. Hash 'h' and size 5 are
  // fixed, and later expectations rely on them.
  std::int64_t row(std::string_view status, std::int64_t started_at,
                   std::optional<std::string_view> package_id = std::nullopt,
                   std::optional<std::string_view> error = std::nullopt,
                   std::string_view file_name = "f.txt", std::string_view path = "/p/f.txt") {
    auto done = db().execute(
        "INSERT INTO transfers (direction, file_name, path, hash, size, status, started_at, "
        "package_id, error) VALUES ('receive', ?1, ?2, 'h', 5, ?3, ?4, ?5, ?6)",
        file_name, path, status, started_at, package_id, error);
    EXPECT_TRUE(done.has_value());
    // This is kept per connection, so it must be asked of the same one that ran the insert.
    return db().last_insert_rowid();
  }
  // The title is always 'Holiday' and item_count always 3, however many items a test adds. This
  // tells the stored columns apart from values computed from the items.
  void package(std::string_view id, std::optional<std::string_view> note,
               std::string_view local_path = "/p") {
    sql(db(),
        "INSERT INTO packages (id, peer_id, peer_name, direction, title, note, voice_name, "
        "item_count, status, local_path, created_at) VALUES (?1, 'peer', 'Peer', 'receive', "
        "'Holiday', ?2, 'voice.m4a', 3, 'done', ?3, 1)",
        id, note, local_path);
  }
  // A local_path of nullopt is stored as NULL, which the code under test treats differently from
  // an empty or blank text. Ids follow the order of the calls.
  void item(std::string_view package_id, std::string_view role, std::string_view name,
            std::string_view entry, std::optional<std::string_view> local_path,
            std::int64_t size = 1) {
    sql(db(),
        "INSERT INTO package_items (package_id, role, original_name, entry_path, local_path, "
        "hash, size) VALUES (?1, ?2, ?3, ?4, ?5, 'h', ?6)",
        package_id, role, name, entry, local_path, size);
  }
  // Gives status and error as one text, with '-' for a NULL error, such as "active|-".
  std::string status_of(std::int64_t id) {
    return sql_text(db(), "SELECT status || '|' || COALESCE(error, '-') FROM transfers WHERE id=" +
                              std::to_string(id));
  }

  TempDir dir_;
  // Declared after dir_ and so destroyed before it: the connection closes before the temporary
  // folder goes.
  std::optional<engine::Database> db_;
};

// Passes the time in, so that ages just around 7200 seconds can be tested without waiting. A row
// is stale only when strictly older than that.
TEST_F(HistoryListing, StaleRowsAroundTwoHours) {
  const std::int64_t now = 1'700'000'000;
  const auto stale = row("active", now - 7201);
  const auto fresh = row("active", now - 7199);
  const auto with_error = row("active", now - 7201, std::nullopt, "peer vanished");
  const auto exact = row("active", now - 7200);
  const auto finished = row("done", now - 99999);
  // A transfer this process runs is never judged stale, however far the clock moves.
  const auto live = insert_transfer(dir_.db(), "send", "mine", "/mine", "h", 1).value();

  // Far enough ahead that even the live row, started just now, is about 100000 seconds old. Only
  // its being live can spare it. The listing also stops `fresh` and `exact`, which is why both are
  // set back to active below.
  const std::int64_t later = engine::unix_now() + 100'000;
  auto rows = query_history(dir_.db(), 100, false, later);
  ASSERT_TRUE(rows.has_value()) << rows.error().full_text();
  EXPECT_EQ(status_of(live), "active|-");
  EXPECT_EQ(status_of(stale), "stopped|transfer process ended before completion");
  EXPECT_EQ(status_of(with_error), "stopped|peer vanished");
  EXPECT_EQ(status_of(finished), "done|-");

  // With the injected time of the boundaries: 7199 s and exactly 7200 s stay active.
  sql(db(), "UPDATE transfers SET status = 'active', error = NULL WHERE id IN (?1, ?2)", fresh,
      exact);
  // Asks for the archive, although the rows are in the active list: the repair runs before either
  // listing and covers all rows.
  ASSERT_TRUE(query_history(dir_.db(), 100, true, now).has_value());
  EXPECT_EQ(status_of(fresh), "active|-");
  EXPECT_EQ(status_of(exact), "active|-");
  // The finish time is the time passed to the first listing. The second one left it alone, because
  // the row was no longer active.
  EXPECT_EQ(sql_int(db(), "SELECT finished_at FROM transfers WHERE id=" + std::to_string(stale)),
            later);
  // Two seconds later `fresh` is 7201 seconds old and crosses the limit.
  ASSERT_TRUE(query_history(dir_.db(), 100, false, now + 2).has_value());
  EXPECT_EQ(status_of(fresh), "stopped|transfer process ended before completion");
}

TEST_F(HistoryListing, OrderFilterAndLimit) {
  const auto a = row("done", 100);
  const auto b = row("done", 100);
  const auto c = row("done", 300);
  // Its start time lies between the others, so a missing filter would put it second in the active
  // list.
  const auto archived = row("done", 200);
  sql(db(), "UPDATE transfers SET archived_at = 5 WHERE id = ?1", archived);

  auto active = query_history(dir_.db(), 10, false).value();
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0].id, c);
  EXPECT_EQ(active[1].id, b);  // same started_at: higher id first
  EXPECT_EQ(active[2].id, a);

  auto archive = query_history(dir_.db(), 10, true).value();
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(archive[0].id, archived);

  EXPECT_EQ(query_history(dir_.db(), 2, false)->size(), 2u);
  // A limit of zero means no rows, not an unlimited listing.
  EXPECT_TRUE(query_history(dir_.db(), 0, false)->empty());
  EXPECT_EQ(write_history_row_json({}), "[]");
}

TEST_F(HistoryListing, JsonHasItsSeventeenKeysInOrder) {
  ASSERT_TRUE(vault::set_vault_key(kVaultKey).has_value());
  // Encrypted for the id of the package that will hold it, since a note decrypts only under its
  // own package id.
  const std::string note = vault::encrypt_note("see you", kPkg).value();
  package(kPkg, note);
  item(kPkg, "file", "a.txt", "a.txt", "/p/a.txt", 27);
  item(kPkg, "voice", "voice.m4a", "voice.m4a", "/p/voice.m4a", 100);
  // The expected JSON shows the package's title instead of this row's "f.txt", and items_size 127
  // from 27 + 100, while size stays at the transfer's own 5. The ids 1 and 2 there come from the
  // order of the inserts.
  const auto with_package = row("done", 200, kPkg);
  sql(db(),
      "UPDATE transfers SET finished_at = 250, peer_id = 'pid', peer_name = 'Ann' WHERE id = ?1",
      with_package);
  // Names a package that has no row: package_id is still shown, the four package columns are null
  // and the file name is the transfer's own.
  row("failed", 100, "missing-package", "it broke", "own.txt", "/q/own.txt");

  auto rows = query_history(dir_.db(), 10, false).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(write_history_row_json(rows),
            "[{\"id\":1,\"direction\":\"receive\",\"file_name\":\"Holiday\",\"path\":\"/p/"
            "f.txt\",\"hash\":\"h\",\"size\":5,\"status\":\"done\",\"error\":null,\"started_at\":"
            "200,\"finished_at\":250,\"peer_id\":\"pid\",\"peer_name\":\"Ann\",\"package_id\":"
            "\"0123456789abcdef0123456789abcdef\",\"note\":\"see you\",\"voice_name\":\"voice."
            "m4a\",\"item_count\":3,\"items_size\":127},"
            "{\"id\":2,\"direction\":\"receive\",\"file_name\":\"own.txt\",\"path\":\"/q/"
            "own.txt\",\"hash\":\"h\",\"size\":5,\"status\":\"failed\",\"error\":\"it broke\","
            "\"started_at\":100,\"finished_at\":null,\"peer_id\":null,\"peer_name\":null,"
            "\"package_id\":\"missing-package\",\"note\":null,\"voice_name\":null,\"item_count\":"
            "null,\"items_size\":null}]");
}

TEST_F(HistoryListing, NotesAsThePageSeesThem) {
  ASSERT_TRUE(vault::set_vault_key(kVaultKey).has_value());
  const std::string good = vault::encrypt_note("hello", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa").value();
  // A sound note, but encrypted for kPkg. Stored under another package below, it must count as
  // undecryptable and not be shown.
  const std::string other_id = vault::encrypt_note("hello", kPkg).value();
  struct Case {
    std::string package_id;
    std::optional<std::string> note;
    bool link;
    std::optional<std::string> shown;
  };
  // Text without the encrypted-note prefix is shown as it is, and a NULL note stays absent. Only a
  // prefixed note that fails to decrypt becomes the fixed message.
  const Case cases[] = {
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", good, true, "hello"},
      {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "qzv:v1:damaged!!", true, "Private note unavailable"},
      {"cccccccccccccccccccccccccccccccc", other_id, true, "Private note unavailable"},
      {"dddddddddddddddddddddddddddddddd", "just a plain note", true, "just a plain note"},
      {"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", std::nullopt, true, std::nullopt},
      // A prefixed note whose transfer row carries no package id is never joined.
      {"ffffffffffffffffffffffffffffffff", "qzv:v1:zzz", false, std::nullopt},
  };
  // Counts down so that the newest-first listing returns the rows in the order of `cases`, and
  // rows[i] belongs to cases[i].
  int started = 1000;
  for (const auto& c : cases) {
    package(c.package_id, c.note);
    row("done", started--, c.link ? std::optional<std::string_view>(c.package_id) : std::nullopt);
  }
  auto rows = query_history(dir_.db(), 100, false).value();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].note, cases[i].shown) << cases[i].package_id;
  }
}

// SQLite keeps a value that does not fit the column's declared type, so these updates succeed and
// the listing has to notice. Each update also repairs the previous damage, leaving one bad column
// at a time.
TEST_F(HistoryListing, ReadsAreStrict) {
  row("done", 100);
  sql(db(), "UPDATE transfers SET size = 'big'");
  EXPECT_FALSE(query_history(dir_.db(), 10, false).has_value());
  sql(db(), "UPDATE transfers SET size = 5, finished_at = 'soon'");
  EXPECT_FALSE(query_history(dir_.db(), 10, false).has_value());
  sql(db(), "UPDATE transfers SET finished_at = NULL, peer_id = x'01'");
  EXPECT_FALSE(query_history(dir_.db(), 10, false).has_value());
  // With the last bad value gone the same row lists again, so the failures came from the values
  // alone.
  sql(db(), "UPDATE transfers SET peer_id = NULL");
  EXPECT_EQ(query_history(dir_.db(), 10, false)->size(), 1u);
}

TEST_F(HistoryListing, PayloadItems) {
  package(kPkg, std::nullopt);
  // Inserted first and so given the lowest id, yet expected last, because files come before other
  // roles.
  item(kPkg, "voice", "voice.m4a", "voice/voice.m4a", "/p/voice.m4a.qzv", 3);
  item(kPkg, "file", "a.jpg", "a.jpg", "/p/a.jpg", 10);
  // Two spaces count as a blank path, so this item is dropped and three of the four remain.
  item(kPkg, "file", "blank.jpg", "blank.jpg", "  ", 1);
  item(kPkg, "file", "b.jpg", "b.jpg", "/p/b.jpg", 20);
  const auto with_items = row("done", 100, kPkg);

  auto items = transfer_payload_items(dir_.db(), with_items).value();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(write_payload_items_json(items),
            "[{\"name\":\"a.jpg\",\"path\":\"/p/a.jpg\",\"role\":\"file\",\"size\":10},"
            "{\"name\":\"b.jpg\",\"path\":\"/p/b.jpg\",\"role\":\"file\",\"size\":20},"
            "{\"name\":\"voice.m4a\",\"path\":\"/p/voice.m4a.qzv\",\"role\":\"voice\",\"size\":"
            "3}]");

  // Items that all have an empty path give the transfer's own file.
  const std::string empty_pkg = "11111111111111111111111111111111";
  package(empty_pkg, std::nullopt);
  item(empty_pkg, "file", "x", "x", "", 1);
  // With no usable item left, name, path and size come from this transfer row, hence the size of 5
  // and not the item's 1.
  const auto empty_items = row("done", 100, empty_pkg, std::nullopt, "own.bin", "/own.bin");
  auto own = transfer_payload_items(dir_.db(), empty_items).value();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].name, "own.bin");
  EXPECT_EQ(own[0].path, "/own.bin");
  EXPECT_EQ(own[0].role, "file");
  EXPECT_EQ(own[0].size, 5u);

  const auto plain = row("done", 100);
  EXPECT_EQ(transfer_payload_items(dir_.db(), plain)->size(), 1u);

  auto missing = transfer_payload_items(dir_.db(), 999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().short_text(), "Query returned no rows");

  // Unlike a blank path, a NULL one is not skipped: it fails the whole call for a transfer that
  // gave three items above.
  item(kPkg, "file", "null.jpg", "null.jpg", std::nullopt);
  EXPECT_FALSE(transfer_payload_items(dir_.db(), with_items).has_value());
}

TEST_F(HistoryListing, RelocatePackage) {
  package(kPkg, std::nullopt, "/A");
  // The part below the old folder is kept: "/A/x/y" less "/A" is "x/y", which gives "/B/x/y".
  item(kPkg, "file", "y", "x/y", "/A/x/y");
  item(kPkg, "file", "z", "z", "/elsewhere/z");
  // An item whose path is the old folder itself becomes exactly the new location, "/B".
  item(kPkg, "voice", "v", "voice/v", "/A");
  item(kPkg, "file", "w", "w", "/AB/w");  // a sibling sharing a prefix of characters only
  // The voice note taken into the vault lies outside the package folder and did not move.
  item(kPkg, "voice", "memo.m4a", "voice/memo.m4a",
       "/data/vault/" + std::string(kPkg) + "/memo.m4a.qzv");
  const auto id = row("done", 100, kPkg, std::nullopt, "pkg", "/A");
  // Lies below the moved folder but is a transfer of its own. Only the row with the given id is
  // rewritten, so this path must stay.
  const auto other = row("done", 100, std::nullopt, std::nullopt, "other", "/A/other");

  ASSERT_TRUE(relocate_transfer(dir_.db(), id, "/B").has_value());
  EXPECT_EQ(transfer_path(dir_.db(), id).value(), "/B");
  EXPECT_EQ(transfer_path(dir_.db(), other).value(), "/A/other");
  EXPECT_EQ(sql_text(db(), "SELECT local_path FROM packages"), "/B");
  EXPECT_EQ(sql_text(db(),
                     "SELECT group_concat(local_path, ',') FROM (SELECT local_path FROM "
                     "package_items ORDER BY id)"),
            "/B/x/y,/elsewhere/z,/B,/AB/w,/data/vault/" + std::string(kPkg) + "/memo.m4a.qzv");
}

TEST_F(HistoryListing, RelocateWithoutPackageAndFailures) {
  const auto id = row("done", 100, std::nullopt, std::nullopt, "f", "/A/f");
  ASSERT_TRUE(relocate_transfer(dir_.db(), id, "/B/f").has_value());
  EXPECT_EQ(transfer_path(dir_.db(), id).value(), "/B/f");
  // Invalid UTF-8 in the new location is stored with U+FFFD.
  ASSERT_TRUE(relocate_transfer(dir_.db(), id, std::string("/B/\xff")).has_value());
  // The single invalid byte becomes the three bytes of U+FFFD. The following checks compare
  // against this path as the unchanged one.
  EXPECT_EQ(transfer_path(dir_.db(), id).value(), "/B/\xEF\xBF\xBD");

  EXPECT_FALSE(relocate_transfer(dir_.db(), 999, "/C").has_value());

  // A NULL item path fails before anything is written.
  package(kPkg, std::nullopt, "/B/f");
  item(kPkg, "file", "n", "n", std::nullopt);
  // Linked to the package only now, so the relocations above ran without one. The table holds a
  // single row, so no WHERE is needed.
  sql(db(), "UPDATE transfers SET package_id = ?1", kPkg);
  EXPECT_FALSE(relocate_transfer(dir_.db(), id, "/C").has_value());
  EXPECT_EQ(transfer_path(dir_.db(), id).value(), "/B/\xEF\xBF\xBD");

  // A failing statement inside the transaction leaves every path as it was.
  // (The item lies below the stored path, so relocating moves it and the trigger fires.)
  sql(db(), "UPDATE package_items SET local_path = '/B/\xEF\xBF\xBD/n'");
  // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open. Writes
  // made earlier in it are undone only if the relocation rolls back, which the last two checks
  // cover for the transfer and the package.
  sql(db(),
      "CREATE TRIGGER refuse BEFORE UPDATE ON package_items BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  auto refused = relocate_transfer(dir_.db(), id, "/C");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().short_text(), "refused");
  EXPECT_EQ(transfer_path(dir_.db(), id).value(), "/B/\xEF\xBF\xBD");
  EXPECT_EQ(sql_text(db(), "SELECT local_path FROM packages"), "/B/f");
}

}  // namespace
}  // namespace bc::core::history
