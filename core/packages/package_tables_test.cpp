/*
 * These tests run the package tables against a real SQLite file in a temporary folder, new for
 * each test that stores rows. Packages are written through the public functions and read back by
 * package_row, item_rows and count, each on its own connection, so what they see has been
 * committed. The cases cover repeated writes, ids that belong to someone else, refusals that must
 * leave no rows, status changes together with the transfer history, and notes before and after the
 * vault is unlocked. The last two tests need no database and check the title rule and the summary
 * limits.
 */
#include "core/packages/package_tables.hpp"

#include <gtest/gtest.h>

#include "core/engine/base64.hpp"
#include "core/engine/unix_now.hpp"
#include "core/history/transfers.hpp"
#include "core/packages/package_titles.hpp"
#include "core/testing/test_keys.hpp"
#include "core/vault/vault.hpp"

namespace bc::core::packages {

using engine::Result;

namespace {

using testing::TempDir;

// A valid package id of 32 lower-case hex digits, shared by most tests so that repeated writes
// meet in the same row.
constexpr std::string_view kPid = "0123456789abcdef0123456789abcdef";

// The id and time are fixed, so two manifests built here name the same package and the second
// insert becomes an update.
PackageManifest manifest_of(std::vector<PackageItem> items, std::optional<std::string> note = {}) {
  PackageManifest m;
  m.id = std::string(kPid);
  m.created_at = 1700000000;
  m.note = std::move(note);
  m.items = std::move(items);
  return m;
}

PackageItem item(std::string role, std::string name, std::string entry, std::uint64_t size,
                 std::string hash) {
  return {std::move(role), std::move(name), std::move(entry), size, std::move(hash)};
}

// The optional members match the columns that may be NULL; the rest are NOT NULL in the schema.
struct PackageRow {
  std::string peer_id, peer_name, direction, title;
  std::optional<std::string> note, voice_name;
  std::int64_t item_count;
  std::string status, local_path;
  std::int64_t created_at;
  std::optional<std::int64_t> finished_at;
};

// Equality covers every member, the id included, so comparing whole lists also shows whether a row
// was updated in place or deleted and inserted again. The size is signed, as stored.
struct ItemRow {
  std::int64_t id;
  std::string role, original_name, entry_path;
  std::optional<std::string> local_path;
  std::string hash;
  std::int64_t size;
  bool operator==(const ItemRow&) const = default;
};

std::optional<PackageRow> package_row(const std::filesystem::path& db, std::string_view id) {
  auto conn = open_packages_db(db);
  EXPECT_TRUE(conn.has_value());
  auto stmt = conn->prepare_bound(
      "SELECT peer_id, peer_name, direction, title, note, voice_name, item_count, status, "
      "local_path, created_at, finished_at FROM packages WHERE id = ?1",
      id);
  // A step that yields no row means the id is unknown, which the caller sees as an empty optional.
  if (!*stmt->step()) return std::nullopt;
  // The indexes follow the order of the SELECT list above, so a column added there shifts those
  // after it.
  return PackageRow{
      *stmt->column_text(0),  *stmt->column_text(1),           *stmt->column_text(2),
      *stmt->column_text(3),  *stmt->column_optional_text(4),  *stmt->column_optional_text(5),
      *stmt->column_int64(6), *stmt->column_text(7),           *stmt->column_text(8),
      *stmt->column_int64(9), *stmt->column_optional_int64(10)};
}

// Ordering by the growing id gives the rows in the order they were first inserted, which the tests
// rely on when they index into the result.
std::vector<ItemRow> item_rows(const std::filesystem::path& db) {
  auto conn = open_packages_db(db);
  auto stmt = conn->prepare(
      "SELECT id, role, original_name, entry_path, local_path, hash, size FROM package_items "
      "ORDER BY id");
  std::vector<ItemRow> rows;
  while (*stmt->step()) {
    rows.push_back({*stmt->column_int64(0), *stmt->column_text(1), *stmt->column_text(2),
                    *stmt->column_text(3), *stmt->column_optional_text(4), *stmt->column_text(5),
                    *stmt->column_int64(6)});
  }
  return rows;
}

// Meant for queries such as count(*), which yield one row even when nothing matches. The caller
// gets the first column of that row.
std::int64_t count(const std::filesystem::path& db, std::string_view sql) {
  auto conn = open_packages_db(db);
  auto stmt = conn->prepare(sql);
  EXPECT_TRUE(*stmt->step());
  return *stmt->column_int64(0);
}

TEST(PackageTables, FreshDatabaseGetsBothTablesAndIndexesFromEitherOpener) {
  // Each pass has its own folder, so the second opener does not start from the first one's
  // database.
  for (bool via_transfers : {false, true}) {
    TempDir dir;
    auto db = via_transfers ? history::open_transfers_db(dir.db()) : open_packages_db(dir.db());
    ASSERT_TRUE(db.has_value()) << db.error().full_text();
    EXPECT_EQ(count(dir.db(),
                    "SELECT count(*) FROM sqlite_master WHERE name IN ('packages', "
                    "'package_items', 'idx_packages_peer', 'idx_package_items_package')"),
              4);
    auto again = open_packages_db(dir.db());
    ASSERT_TRUE(again.has_value());
    // WAL mode is recorded in the database file, but synchronous belongs to the connection, so
    // both are read from one that open_packages_db has just returned.
    auto mode = again->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(*mode->column_text(0), "wal");
    auto sync = again->prepare("PRAGMA synchronous");
    ASSERT_TRUE(*sync->step());
    EXPECT_EQ(*sync->column_int64(0), 1);  // NORMAL
  }
}

TEST(PackageTables, InsertingTwiceUpdatesInPlace) {
  TempDir dir;
  auto first = manifest_of({item("file", "a.txt", "files/a.txt", 3, "h1"),
                            item("voice", "memo.ogg", "voice/memo.ogg", 9, "h2")});
  ASSERT_TRUE(insert_package_with_items(dir.db(), first, "peer", "Peer", "receive", "/in/one"));
  // Taken before the second insert, so the row ids and the first local path can be compared with
  // what comes after.
  const auto items_before = item_rows(dir.db());
  // Gives the row a finished_at, so that the second insert has something it could wrongly clear.
  ASSERT_TRUE(set_package_status(dir.db(), kPid, "done").has_value());
  const auto finished = package_row(dir.db(), kPid)->finished_at;
  ASSERT_TRUE(finished.has_value());

  // Same id and same entries. Only the first file differs, with size 4 instead of 3 and hash h3
  // instead of h1.
  auto second = manifest_of({item("file", "a.txt", "files/a.txt", 4, "h3"),
                             item("voice", "memo.ogg", "voice/memo.ogg", 9, "h2")});
  // Peer, direction and root all change here, which separates the columns an upsert replaces from
  // those it keeps.
  ASSERT_TRUE(insert_package_with_items(dir.db(), second, "peer2", "Peer 2", "send", "/in/two"));
  const auto row = *package_row(dir.db(), kPid);
  // The second insert puts "done" back to "active", while finished_at, checked below, stays as it
  // was.
  EXPECT_EQ(row.status, "active");
  EXPECT_EQ(row.direction, "receive");  // kept from the first call
  EXPECT_EQ(row.peer_id, "peer2");
  EXPECT_EQ(row.title, "a.txt + voice");
  EXPECT_EQ(row.voice_name, "memo.ogg");
  EXPECT_EQ(row.item_count, 2);
  EXPECT_EQ(row.local_path, "/in/two");
  EXPECT_EQ(row.created_at, 1700000000);
  EXPECT_EQ(row.finished_at, finished);
  // The old ids are expected again, which proves that the conflict updated the item rows.
  const std::vector<ItemRow> expected = {
      {items_before[0].id, "file", "a.txt", "files/a.txt", "", "h3", 4},
      {items_before[1].id, "voice", "memo.ogg", "voice/memo.ogg", "", "h2", 9},
  };
  EXPECT_EQ(items_before[0].local_path, "/in/one/files/a.txt");
  EXPECT_EQ(item_rows(dir.db()), expected);  // direction "send" on the second call: empty paths
  EXPECT_EQ(count(dir.db(), "SELECT count(*) FROM packages"), 1);
}

TEST(PackageTables, AcceptanceThenValidationLeavesOneRow) {
  TempDir dir;
  PackageSummary summary{std::string(kPid), 1700000000,  "offered title", 2,
                         std::nullopt,     std::nullopt};
  // Stands for the moment an offer is accepted: only the summary is known, so a package row is
  // written and the item table stays empty.
  ASSERT_TRUE(record_incoming_package(dir.db(), summary, "peer", "Peer", "receive", "/dl/Photos",
                                      "active"));
  auto row = package_row(dir.db(), kPid);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->title, "offered title");
  EXPECT_TRUE(item_rows(dir.db()).empty());

  auto manifest = manifest_of({item("file", "Photos/a.jpg", "files/Photos/a.jpg", 1, "x"),
                               item("file", "Photos/b.jpg", "files/Photos/b.jpg", 2, "y")});
  // The manifest arrives later under the same id. Both files lie in Photos, so that name replaces
  // the offered title, and the new root replaces the local path.
  ASSERT_TRUE(insert_package_with_items(dir.db(), manifest, "peer", "Peer", "receive",
                                        "/dl/.brindlecove-incoming-1"));
  row = package_row(dir.db(), kPid);
  EXPECT_EQ(row->title, "Photos");
  EXPECT_EQ(row->local_path, "/dl/.brindlecove-incoming-1");
  EXPECT_EQ(item_rows(dir.db()).size(), 2u);
}

// Accepting an offer again from the same peer updates its own row; an offer naming the id of a
// sent package, or of another peer's package, is refused and leaves that row as it was.
TEST(PackageTables, AcceptanceNeverTakesOverAnotherPackagesRow) {
  TempDir dir;
  PackageSummary summary{std::string(kPid), 1700000000, "offered", 1, std::nullopt, std::nullopt};
  ASSERT_TRUE(
      record_incoming_package(dir.db(), summary, "peer", "Peer", "receive", "/dl/a", "active"));
  // The same peer offering the same id again is allowed, and the path moves from /dl/a to /dl/b.
  ASSERT_TRUE(
      record_incoming_package(dir.db(), summary, "peer", "Peer", "receive", "/dl/b", "active"));
  EXPECT_EQ(package_row(dir.db(), kPid)->local_path, "/dl/b");

  // Only the peer differs from the calls above, so the refusal must come from the peer check.
  auto other =
      record_incoming_package(dir.db(), summary, "intruder", "I", "receive", "/dl/c", "active");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().full_text(), "transfer package ID already belongs to another package");
  // The check runs ahead of the write, so both the owner and the path are still those of the
  // second acceptance.
  EXPECT_EQ(package_row(dir.db(), kPid)->peer_id, "peer");
  EXPECT_EQ(package_row(dir.db(), kPid)->local_path, "/dl/b");

  // The letter e is a hex digit, so this id passes validation and the refusal below cannot be put
  // down to a malformed id.
  const std::string sent_id(32, 'e');
  ASSERT_TRUE(insert_package_with_items(
      dir.db(),
      [&] {
        // manifest_of always uses kPid, so the id is replaced here to get a second, separate
        // package.
        auto m = manifest_of({item("file", "x", "files/x", 1, "h")});
        m.id = sent_id;
        return m;
      }(),
      "peer", "Peer", "send", "/out"));
  PackageSummary reused = summary;
  reused.id = sent_id;
  // The peer matches this time, but the stored row is a sent package, and that alone is enough to
  // refuse.
  EXPECT_FALSE(
      record_incoming_package(dir.db(), reused, "peer", "Peer", "receive", "/dl/d", "active"));
  EXPECT_EQ(package_row(dir.db(), sent_id)->direction, "send");
  // "x" is the title derived from the sent file. "offered" here would mean the summary had been
  // written over it.
  EXPECT_EQ(package_row(dir.db(), sent_id)->title, "x");
}

TEST(PackageTables, RepeatedEntryKeepsTheFirstRoleAndNameAndTheSecondContent) {
  TempDir dir;
  // Both items use the entry files/x, which is half of the unique key, so the second insert turns
  // into an update of the first row.
  auto manifest = manifest_of(
      {item("file", "first", "files/x", 1, "h1"), item("voice", "second", "files/x", 2, "h2")});
  ASSERT_TRUE(insert_package_with_items(dir.db(), manifest, "p", "P", "receive", "/r"));
  const auto rows = item_rows(dir.db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].role, "file");
  EXPECT_EQ(rows[0].original_name, "first");
  // Hash and size come from the second item, while role and name above come from the first,
  // because the update list leaves those two out.
  EXPECT_EQ(rows[0].hash, "h2");
  EXPECT_EQ(rows[0].size, 2);
  EXPECT_EQ(rows[0].local_path, "/r/files/x");
}

TEST(PackageTables, RefusalsWriteNothing) {
  TempDir dir;
  struct Case {
    std::string what;
    std::function<Result<void>()> call;
    std::string_view message;  // empty: the database's constraint error
  };
  PackageSummary good{std::string(kPid), 1, "t", 1, std::nullopt, std::nullopt};
  // Works on a copy of the valid summary, so each case differs from it in one member and no change
  // carries over to the next.
  auto with = [&](auto change) {
    PackageSummary s = good;
    change(s);
    return s;
  };
  // The wrong direction fails at the package row itself. The wrong role fails only after the
  // package and its first item have been written, so the empty tables checked at the end depend on
  // the rollback. The other cases fail in validation, before a database is opened.
  const std::vector<Case> cases = {
      {"bad direction",
       [&] {
         return insert_package_with_items(dir.db(),
                                          manifest_of({item("file", "a", "files/a", 1, "h")}), "p",
                                          "P", "sideways", "/r");
       },
       ""},
      {"bad role in the second item",
       [&] {
         return insert_package_with_items(dir.db(),
                                          manifest_of({item("file", "a", "files/a", 1, "h"),
                                                       item("other", "b", "files/b", 1, "h")}),
                                          "p", "P", "receive", "/r");
       },
       ""},
      {"upper-case id",
       [&] {
         return record_incoming_package(
             dir.db(), with([](auto& s) { s.id = "0123456789ABCDEF0123456789abcdef"; }), "p", "P",
             "receive", "/r", "active");
       },
       "invalid transfer package ID"},
      {"too many items",
       [&] {
         // 1025 is one more than the largest count accepted.
         return record_incoming_package(dir.db(), with([](auto& s) { s.item_count = 1025; }), "p",
                                        "P", "receive", "/r", "active");
       },
       "transfer package contains too many items"},
      {"title with a tab",
       [&] {
         return record_incoming_package(dir.db(), with([](auto& s) { s.title = "a\tb"; }), "p", "P",
                                        "receive", "/r", "active");
       },
       "transfer package title is invalid"},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    ASSERT_FALSE(result.has_value()) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message) << c.what;
    } else {
      // Cases without a message of their own are refused by the schema, so SQLite's wording is
      // matched instead.
      EXPECT_NE(result.error().message().find("CHECK constraint failed"), std::string_view::npos)
          << c.what << ": " << result.error().full_text();
    }
  }
  auto db = open_packages_db(dir.db());
  ASSERT_TRUE(db.has_value());
  // Counted once after all the cases, so a row left behind by any one of them fails the test.
  EXPECT_EQ(count(dir.db(), "SELECT count(*) FROM packages"), 0);
  EXPECT_EQ(count(dir.db(), "SELECT count(*) FROM package_items"), 0);
  // An item needs its package row.
  auto orphan = db->execute(
      "INSERT INTO package_items (package_id, role, original_name, entry_path, local_path, hash, "
      "size) VALUES ('nope', 'file', 'a', 'files/a', '', 'h', 1)");
  // Shows that foreign keys are enforced on a connection from open_packages_db. SQLite sets this
  // per connection, so it depends on how the connection was opened.
  ASSERT_FALSE(orphan.has_value());
  EXPECT_NE(orphan.error().message().find("FOREIGN KEY"), std::string_view::npos);
}

TEST(PackageTables, StatusLinkAndStopped) {
  TempDir dir;
  // A manifest without items is accepted and gives a package row alone.
  ASSERT_TRUE(insert_package_with_items(dir.db(), manifest_of({}), "p", "P", "send", "/s"));
  {
    // The inner block closes this connection before the next steps open their own.
    auto db = open_packages_db(dir.db());
    auto stopped = mark_package_stopped(*db, kPid);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(*stopped);
    // An unknown id is not an error here, only a false result.
    EXPECT_FALSE(*mark_package_stopped(*db, "missing"));
  }
  auto row = *package_row(dir.db(), kPid);
  EXPECT_EQ(row.status, "stopped");
  EXPECT_EQ(row.finished_at, std::nullopt);  // "stopped" by a cancel touches nothing else

  // Read before the update and again after it, so finished_at must lie between the two. The bounds
  // are inclusive because the readings may be equal.
  const std::int64_t before = engine::unix_now();
  ASSERT_TRUE(set_package_status(dir.db(), kPid, "done").has_value());
  row = *package_row(dir.db(), kPid);
  EXPECT_EQ(row.status, "done");
  ASSERT_TRUE(row.finished_at.has_value());
  EXPECT_GE(*row.finished_at, before);
  EXPECT_LE(*row.finished_at, engine::unix_now());
  EXPECT_TRUE(set_package_status(dir.db(), "missing", "failed").has_value());

  // Goes through the transfer history, which creates the transfers table that
  // link_transfer_to_package updates.
  auto transfer = history::insert_transfer(dir.db(), "send", "f", "/s", "hash", 1);
  ASSERT_TRUE(transfer.has_value());
  ASSERT_TRUE(link_transfer_to_package(dir.db(), *transfer, kPid).has_value());
  // There is no transfer 999, and the call still succeeds. The count below stays at 1 because no
  // row was changed for it.
  EXPECT_TRUE(link_transfer_to_package(dir.db(), 999, kPid).has_value());
  EXPECT_EQ(count(dir.db(),
                  "SELECT count(*) FROM transfers WHERE package_id = "
                  "'0123456789abcdef0123456789abcdef'"),
            1);

  // A cancel that changes the transfer row stops its package; a second cancel does not touch it.
  ASSERT_TRUE(*history::mark_transfer_cancelled(dir.db(), *transfer));
  // The package was "done" before the cancel, so this change can only have come through the link
  // between transfer and package.
  EXPECT_EQ(package_row(dir.db(), kPid)->status, "stopped");
  // Moves the status away from "stopped", so that a second cancel reaching the package would be
  // noticed.
  ASSERT_TRUE(set_package_status(dir.db(), kPid, "done").has_value());
  // The transfer is already cancelled, so nothing changes, the result is false and the package
  // keeps "done".
  EXPECT_FALSE(*history::mark_transfer_cancelled(dir.db(), *transfer));
  EXPECT_EQ(package_row(dir.db(), kPid)->status, "done");
}

TEST(PackageTables, NoteIsPlainWhileLockedAndEncryptedWhileUnlocked) {
  TempDir dir;
  auto manifest = manifest_of({item("file", "a", "files/a", 1, "h")}, "meet at noon");
  // The key slot is process-wide and is never emptied; under ctest every test has its own process.
  if (!vault::vault_unlocked()) {
    // The plain-text half runs only while no key is set, since a key set earlier in the same
    // process would encrypt this note.
    ASSERT_TRUE(insert_package_with_items(dir.db(), manifest, "p", "P", "send", "/s"));
    EXPECT_EQ(package_row(dir.db(), kPid)->note, "meet at noon");
  }
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  // The key is handed over as standard base64 of 32 bytes. From here on the vault counts as
  // unlocked for the whole process.
  ASSERT_TRUE(vault::set_vault_key(engine::base64_encode(key, engine::Base64Variant::standard)));
  // Inserting the same manifest again updates the row, so the plain note stored before is replaced
  // by the encrypted one.
  ASSERT_TRUE(insert_package_with_items(dir.db(), manifest, "p", "P", "send", "/s"));
  const auto stored = package_row(dir.db(), kPid)->note;
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->starts_with("qzv:v1:"));
  EXPECT_EQ(*vault::decrypt_note(*stored, kPid), "meet at noon");
  // The right key with another package's id must fail, so an encrypted note cannot be moved to a
  // different row and still be read.
  EXPECT_FALSE(vault::decrypt_note(*stored, "ffffffffffffffffffffffffffffffff").has_value());

  // Uses another id so that the note is written to a new row, this time through the path that
  // takes only a summary.
  PackageSummary summary{"fedcba9876543210fedcba9876543210", 1, "t", 0, "hi", std::nullopt};
  ASSERT_TRUE(record_incoming_package(dir.db(), summary, "p", "P", "receive", "/r", "active"));
  EXPECT_TRUE(package_row(dir.db(), summary.id)->note->starts_with("qzv:v1:"));
}

TEST(PackageTitles, TitleRule) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> voice;
    std::string title;
  };
  // A folder becomes the title only when every file lies under the same top folder, compared with
  // case, so Photos and photos give "2 files". A single file inside a folder also takes the
  // folder's name. A voice adds " + voice" to a file title, but supplies the title itself when
  // there are no files.
  const std::vector<Case> cases = {
      {{"report.pdf"}, std::nullopt, "report.pdf"},
      {{"report.pdf"}, "v.ogg", "report.pdf + voice"},
      {{"Photos/a.jpg", "Photos/b.jpg"}, std::nullopt, "Photos"},
      {{"Photos/a.jpg"}, std::nullopt, "Photos"},
      {{"Photos/a.jpg", "Docs/b.txt"}, std::nullopt, "2 files"},
      {{"Photos/a.jpg", "photos/b.jpg"}, std::nullopt, "2 files"},
      {{"Photos/a.jpg", "b.jpg"}, "v.ogg", "2 files + voice"},
      {{"a.txt", "b.txt", "c.txt"}, std::nullopt, "3 files"},
      {{}, "voice-note", "voice-note"},
      {{}, std::nullopt, "Note"},
  };
  for (const auto& c : cases) {
    std::vector<PackageItem> items;
    for (const auto& f : c.files) items.push_back(item("file", f, "files/" + f, 1, "h"));
    // An item that is neither file nor voice leaves the title alone, so the last case still gives
    // "Note", yet it is included in item_count.
    items.push_back(item("other", "ignored", "x", 1, "h"));
    if (c.voice) items.push_back(item("voice", *c.voice, "voice/" + *c.voice, 1, "h"));
    auto summary = package_title(manifest_of(items, "n"));
    EXPECT_EQ(summary.title, c.title);
    EXPECT_EQ(summary.item_count, items.size());
    EXPECT_EQ(summary.voice_name, c.voice);
    EXPECT_EQ(summary.note, "n");
    EXPECT_EQ(summary.id, kPid);
    EXPECT_EQ(summary.created_at, 1700000000);
  }
}

TEST(PackageTitles, SummaryValidation) {
  // One character in two bytes. The title of 256 of them is 512 bytes long and still valid, which
  // shows that the limit counts characters and not bytes.
  const std::string two_byte = "\xc3\xa9";
  std::string title256, title257;
  for (int i = 0; i < 256; ++i) title256 += two_byte;
  title257 = title256 + "x";
  struct Case {
    std::string id;
    std::uint32_t items;
    std::string title;
    std::string_view message;  // empty: valid
  };
  // The first three are valid: both limits met exactly, everything empty, and a no-break space.
  // That literal is split because a hex escape would otherwise swallow the b after it. The ids
  // then fail by one digit too few, one too many, an upper-case F and a g. Among titles, line
  // feed, 0x7f and U+0085 are refused as control characters.
  const std::vector<Case> cases = {
      {std::string(kPid), 1024, title256, ""},
      {std::string(kPid), 0, "", ""},
      {std::string(kPid), 1,
       "a\xc2\xa0"
       "b",
       ""},
      {std::string(kPid).substr(1), 1, "t", "invalid transfer package ID"},
      {std::string(kPid) + "0", 1, "t", "invalid transfer package ID"},
      {"0123456789abcdeF0123456789abcdef", 1, "t", "invalid transfer package ID"},
      {"0123456789abcdeg0123456789abcdef", 1, "t", "invalid transfer package ID"},
      {std::string(kPid), 1025, "t", "transfer package contains too many items"},
      {std::string(kPid), 1, title257, "transfer package title is invalid"},
      {std::string(kPid), 1, "a\nb", "transfer package title is invalid"},
      {std::string(kPid), 1, "a\x7f", "transfer package title is invalid"},
      {std::string(kPid), 1, "a\xc2\x85", "transfer package title is invalid"},
  };
  for (const auto& c : cases) {
    // The summary takes its title before its item count, the reverse of the order in Case.
    PackageSummary s{c.id, 0, c.title, c.items, std::nullopt, std::nullopt};
    auto valid = validate_package_summary(s);
    if (c.message.empty()) {
      EXPECT_TRUE(valid.has_value()) << c.id << " " << c.title;
    } else {
      ASSERT_FALSE(valid.has_value()) << c.id << " " << c.title;
      EXPECT_EQ(valid.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace bc::core::packages
