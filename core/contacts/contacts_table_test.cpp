/*
 * Exercises the contacts functions against a history.db in a temporary directory and checks both
 * their results and the rows left in the table. States that the operations would not produce
 * themselves are planted with raw SQL over a plain connection; the next contacts call then
 * migrates or merges them as it opens the database. Raw reads afterwards show what is stored,
 * since reading through the contacts functions would run that merge again. Test keys are numbered,
 * and the hex, base32 and address code forms of one number name the same device.
 */
#include "core/contacts/contacts_table.hpp"

#include <gtest/gtest.h>

#include "core/contacts/account_contacts.hpp"
#include "core/engine/db.hpp"
#include "core/testing/test_keys.hpp"

namespace bc::core::contacts {
namespace {

using testing::key_base32;
using testing::key_code;
using testing::key_hex;
using testing::TempDir;

// One stored row as it stands in the table, before any display rule is applied: name here is the
// stored name, not the nickname or handle that Contact::name may show. canonical_id is optional
// because planted rows can hold NULL there until a contacts open fills it. The defaulted equality
// lets a test compare whole tables at once.
struct Row {
  std::int64_t id;
  std::string name;
  std::optional<std::string> nickname;
  std::string device_id;
  std::string kind;
  std::int64_t added_at;
  std::optional<std::string> account_id;
  std::optional<std::string> handle;
  std::optional<std::string> canonical_id;
  bool operator==(const Row&) const = default;
};

// Reads over a plain connection instead of open_contacts_db, so looking at the table cannot itself
// migrate or merge it. The query names the added columns, so a contacts open must have run on the
// file first; otherwise the prepare fails, which is recorded as a test failure and gives an empty
// list. Ordering by id makes the result comparable with a literal list.
std::vector<Row> all_rows(const std::filesystem::path& db_path) {
  auto db = engine::Database::open(db_path);
  EXPECT_TRUE(db.has_value());
  auto stmt = db->prepare(
      "SELECT id,name,nickname,device_id,kind,added_at,account_id,handle,canonical_id FROM "
      "contacts ORDER BY id");
  if (!stmt) {
    ADD_FAILURE() << stmt.error().full_text();
    return {};
  }
  std::vector<Row> rows;
  while (*stmt->step()) {
    // The values are positional: column order in the SELECT and field order in Row must stay the
    // same.
    rows.push_back({*stmt->column_int64(0), *stmt->column_text(1), *stmt->column_optional_text(2),
                    *stmt->column_text(3), *stmt->column_text(4), *stmt->column_int64(5),
                    *stmt->column_optional_text(6), *stmt->column_optional_text(7),
                    *stmt->column_optional_text(8)});
  }
  return rows;
}

// Runs SQL without the migration and merge of open_contacts_db, which is what lets a test plant
// duplicates or old layouts. The connection closes on return, so a later open sees the finished
// write. It returns void because the ASSERT macros need that, and a failed ASSERT leaves this
// helper only, not the test that called it.
void exec(const std::filesystem::path& db_path, std::string_view sql) {
  auto db = engine::Database::open(db_path);
  ASSERT_TRUE(db.has_value());
  auto done = db->exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error().full_text();
}

bool has_index(const std::filesystem::path& db_path, std::string_view name) {
  auto db = engine::Database::open(db_path);
  auto stmt =
      db->prepare_bound("SELECT count(*) FROM sqlite_master WHERE type='index' AND name=?1", name);
  EXPECT_TRUE(*stmt->step());
  return *stmt->column_int64(0) == 1;
}

TEST(ContactsTable, FreshDatabaseGetsTableColumnsAndBothIndexes) {
  TempDir dir;
  ASSERT_TRUE(open_contacts_db(dir.db()).has_value());
  EXPECT_TRUE(has_index(dir.db(), "idx_contacts_account"));
  EXPECT_TRUE(has_index(dir.db(), "idx_contacts_canonical"));
  EXPECT_TRUE(all_rows(dir.db()).empty());
  // A second open changes nothing.
  ASSERT_TRUE(open_contacts_db(dir.db()).has_value());
  auto listed = list_contacts(dir.db());
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

// The planted table lacks nickname and kind as well as the later columns. Both rows name key 1,
// and the UNIQUE device_id accepts them because the texts differ: one is hex, the other base32
// with white space around it. The merge keeps id 1 and the earlier time, 10 out of 10 and 20, but
// takes the name of the later row.
TEST(ContactsTable, MigratesTheOldestTableAndAddsColumns) {
  TempDir dir;
  exec(dir.db(),
       "CREATE TABLE contacts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
       "device_id TEXT NOT NULL UNIQUE, added_at INTEGER NOT NULL);"
       "INSERT INTO contacts (name, device_id, added_at) VALUES ('Ann', '" +
           key_hex(1) + "', 10), ('Ann again', '  " + key_base32(1) + "\n', 20);");
  // Listing is the first contacts call on this file, so it alone has to trigger both the migration
  // and the merge.
  auto listed = list_contacts(dir.db());
  ASSERT_TRUE(listed.has_value()) << listed.error().full_text();
  ASSERT_EQ(listed->size(), 1u);
  const Contact& ann = listed->front();
  EXPECT_EQ(ann.id, 1);
  EXPECT_EQ(ann.name, "Ann again");
  EXPECT_EQ(ann.kind, "contact");  // the added column's default
  EXPECT_EQ(ann.device_id, key_hex(1));
  EXPECT_EQ(ann.canonical_id, key_hex(1));
  EXPECT_EQ(ann.added_at, 10);
}

// Six rows form four groups: 1 and 2 for key 1, 3 and 4 for key 2, and 5 and 6 alone. In the
// second group the survivor, row 3, ends up with the exact device_id text that row 4 held, so row
// 4 must give up that text before row 3 is rewritten, or the UNIQUE column would refuse the
// update.
TEST(ContactsTable, MergesRowsThatNameOneDevice) {
  TempDir dir;
  const std::string code1 = key_code(1);
  exec(dir.db(),
       "CREATE TABLE contacts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, nickname "
       "TEXT, device_id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL DEFAULT 'contact', added_at "
       "INTEGER NOT NULL);"
       "INSERT INTO contacts VALUES (1, 'Old', 'Nick', '" +
           key_hex(1) +
           "', 'contact', 100);"
           "INSERT INTO contacts VALUES (2, 'New', NULL, ' " +
           code1 +
           " ', 'contact', 200);"
           "INSERT INTO contacts VALUES (3, 'Dev', NULL, '  " +
           key_base32(2) +
           "  ', 'device', 300);"
           "INSERT INTO contacts VALUES (4, 'Later', NULL, '" +
           key_hex(2) +
           "', 'contact', 50);"
           "INSERT INTO contacts VALUES (5, 'Junk', NULL, '  not-a-key ', 'contact', 7);"
           "INSERT INTO contacts VALUES (6, 'Lone', NULL, '" +
           key_base32(3) + "', 'contact', 8);");
  ASSERT_TRUE(open_contacts_db(dir.db()).has_value());
  const std::vector<Row> expected = {
      // The older id survives with the address code, its nickname, the earlier time and the
      // later row's name.
      {1, "New", "Nick", code1, "contact", 100, std::nullopt, std::nullopt, key_hex(1)},
      // Without an account, one 'device' row makes the survivor a device.
      {3, "Later", std::nullopt, key_hex(2), "device", 50, std::nullopt, std::nullopt, key_hex(2)},
      // A reference that does not read keeps its trimmed text in both columns.
      {5, "Junk", std::nullopt, "not-a-key", "contact", 7, std::nullopt, std::nullopt, "not-a-key"},
      // A group of one is rewritten to the canonical text too.
      {6, "Lone", std::nullopt, key_hex(3), "contact", 8, std::nullopt, std::nullopt, key_hex(3)},
  };
  EXPECT_EQ(all_rows(dir.db()), expected);
  EXPECT_TRUE(has_index(dir.db(), "idx_contacts_canonical"));
}

// Another connection writes while an open is between its read of the rows and its merge: the
// merge must not put back what it read before that write.
TEST(ContactsTable, TheMergeAtOpenKeepsAConcurrentWrite) {
  TempDir dir;
  // This first open creates the columns that the INSERT below names, and runs before the hook is
  // set, so it does not count as a run.
  ASSERT_TRUE(open_contacts_db(dir.db()).has_value());
  // Row 2 names its device in base32, so the next open rewrites it to the canonical text.
  exec(dir.db(),
       "INSERT INTO contacts (id,name,device_id,canonical_id,kind,added_at) VALUES "
       "(1,'Ann','" +
           key_hex(1) + "','" + key_hex(1) +
           "','contact',10),"
           "(2,'Bo','" +
           key_base32(2) + "',NULL,'contact',20)");
  int runs = 0;
  // The hook writes through exec and not through a contacts function, because those call
  // open_contacts_db and would enter the hook again. Its writes can commit only while the waiting
  // open holds no write lock. Row 1 needs no rewrite and row 2 does, so the two updates cover both
  // a row the merge leaves alone and one it changes.
  contacts_testing::set_before_merge_write([&] {
    if (runs++ > 0) return;
    exec(dir.db(), "UPDATE contacts SET nickname='Annie' WHERE id=1");
    exec(dir.db(), "UPDATE contacts SET nickname='Bobby' WHERE id=2");
  });
  auto opened = open_contacts_db(dir.db());
  // Removed before the first ASSERT, which may return early: the hook refers to the local runs and
  // would otherwise outlive it and fire in later tests.
  contacts_testing::set_before_merge_write(nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().full_text();
  // Exactly one run shows that the open did reach the merge, so the nicknames were written in the
  // gap this test is about.
  EXPECT_EQ(runs, 1);
  const std::vector<Row> expected = {
      {1, "Ann", "Annie", key_hex(1), "contact", 10, std::nullopt, std::nullopt, key_hex(1)},
      {2, "Bo", "Bobby", key_hex(2), "contact", 20, std::nullopt, std::nullopt, key_hex(2)},
  };
  EXPECT_EQ(all_rows(dir.db()), expected);
}

// Row 2 is the only one with an account, so it decides name and kind: the result is "Acct" and
// 'contact', although row 3 comes later and the other two rows are devices. The id is still the
// lowest, 1, and the time still the earliest, 1 out of 5, 9 and 1. The space before the hex text
// in row 3 keeps it distinct from row 2 under the UNIQUE device_id.
TEST(ContactsTable, MergeTakesNameAndKindFromTheLastAccountRow) {
  TempDir dir;
  ASSERT_TRUE(open_contacts_db(dir.db()).has_value());
  // Rows that bypass the unique canonical index, as an older build could have left them.
  exec(dir.db(),
       "DROP INDEX idx_contacts_canonical;"
       "INSERT INTO contacts (id,name,device_id,kind,added_at,account_id,handle) VALUES "
       "(1,'Mine','" +
           key_base32(4) +
           "','device',5,NULL,NULL),"
           "(2,'Acct','" +
           key_hex(4) +
           "','contact',9,'acc-1','ann'),"
           "(3,'Hand',' " +
           key_hex(4) + "','device',1,NULL,NULL);");
  ASSERT_TRUE(open_contacts_db(dir.db()).has_value());
  const std::vector<Row> expected = {
      {1, "Acct", std::nullopt, key_hex(4), "contact", 1, "acc-1", "ann", key_hex(4)}};
  EXPECT_EQ(all_rows(dir.db()), expected);
}

TEST(ContactsTable, UnreadableRowFailsTheOpenAndChangesNothing) {
  TempDir dir;
  ASSERT_TRUE(open_contacts_db(dir.db()).has_value());
  // X'00' is a blob, which SQLite stores unchanged even in a TEXT column, so the name does not
  // read as text. Row 'b' is readable, and its leading space gives the merge something to rewrite.
  exec(dir.db(), "INSERT INTO contacts (name,device_id,kind,added_at) VALUES (X'00','" +
                     key_hex(1) + "','contact',1), ('b',' " + key_hex(2) + "','contact',1)");
  EXPECT_FALSE(list_contacts(dir.db()).has_value());
  EXPECT_FALSE(upsert_contact(dir.db(), "c", key_hex(3), kContactKind).has_value());
  // The contacts functions fail on this file, so the check has to use a plain connection. The
  // space still in front of the device_id proves that nothing was written for the readable row
  // either, and the count of 2 that the refused upsert added no row.
  auto db = engine::Database::open(dir.db());
  auto stmt = db->prepare("SELECT device_id FROM contacts WHERE name = 'b'");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->column_text(0), " " + key_hex(2));  // no half merge
  auto count = db->prepare("SELECT count(*) FROM contacts");
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(*count->column_int64(0), 2);
}

TEST(ContactsTable, UpsertReadsEveryReferenceFormIntoOneRow) {
  TempDir dir;
  const std::string code = key_code(1);
  // White space is trimmed from both the name and the reference, so the stored address code is the
  // bare code.
  auto first = upsert_contact(dir.db(), "  Ann  ", "\n" + code + " ", kDeviceKind);
  ASSERT_TRUE(first.has_value()) << first.error().full_text();
  EXPECT_EQ(first->name, "Ann");
  EXPECT_EQ(first->device_id, code);
  EXPECT_EQ(first->canonical_id, key_hex(1));
  EXPECT_EQ(first->kind, "device");

  // The same device by bare id, then by base32 in upper case: one row, the code kept, the name and
  // kind of the latest call.
  auto second = upsert_contact(dir.db(), "Ann 2", key_hex(1), kContactKind);
  ASSERT_TRUE(second.has_value());
  auto upper = key_base32(1);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto third = upsert_contact(dir.db(), "Ann 3", upper, kContactKind);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->id, first->id);
  EXPECT_EQ(third->added_at, first->added_at);
  EXPECT_EQ(third->device_id, code);
  EXPECT_EQ(third->name, "Ann 3");
  EXPECT_EQ(third->kind, "contact");

  // A base32 id for a new device is stored as given, and as its canonical text from the next
  // open on.
  auto bea = upsert_contact(dir.db(), "Bea", key_base32(2), kContactKind);
  ASSERT_TRUE(bea.has_value());
  EXPECT_EQ(bea->device_id, key_base32(2));
  EXPECT_EQ(bea->canonical_id, key_hex(2));
  EXPECT_NE(bea->id, first->id);
  auto reread = list_contacts(dir.db());
  ASSERT_TRUE(reread.has_value());
  // front and back rely on the sort by name: "Ann 3" comes before "Bea".
  EXPECT_EQ(reread->front().device_id, code);
  EXPECT_EQ(reread->back().device_id, key_hex(2));

  // A later address code replaces a bare id.
  auto bea_code = upsert_contact(dir.db(), "Bea", key_code(2), kContactKind);
  ASSERT_TRUE(bea_code.has_value());
  EXPECT_EQ(bea_code->device_id, key_code(2));

  auto listed = list_contacts(dir.db());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
}

TEST(ContactsTable, UpsertRefusals) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string reference;
    std::string_view message;
  };
  // The second case is wrong in both arguments and gets the reference message, which fixes the
  // order of the checks. The third swaps the six letters of the prefix for capitals and keeps the
  // rest of a valid code, so the prefix is case-sensitive, while a base32 id is accepted in upper
  // case.
  const std::vector<Case> cases = {
      {"   ", key_hex(1), "needs a name"},
      {"", "nonsense", "that doesn't look like a Brindlecove device ID or address code"},
      {"Ann", "QZADDR" + key_code(1).substr(6),
       "that doesn't look like a Brindlecove device ID or address code"},
      {"Ann", "qzaddr!!", "that doesn't look like a Brindlecove device ID or address code"},
  };
  for (const auto& c : cases) {
    auto result = upsert_contact(dir.db(), c.name, c.reference, kContactKind);
    ASSERT_FALSE(result.has_value()) << c.reference;
    EXPECT_EQ(result.error().message(), c.message) << c.reference;
  }
  // A refused upsert must leave no row behind.
  EXPECT_TRUE(list_contacts(dir.db())->empty());
}

TEST(ContactsTable, NicknameIsSharedPerAccountAndClearingFallsBackToHandle) {
  TempDir dir;
  ASSERT_TRUE(upsert_account_contacts(dir.db(), "acc-1", "ann",
                                      {{key_hex(1), "Ann laptop"}, {key_hex(2), "Ann phone"}})
                  .has_value());
  auto local = upsert_contact(dir.db(), "Zed", key_hex(3), kContactKind);
  ASSERT_TRUE(local.has_value());
  auto listed = list_contacts(dir.db());
  ASSERT_TRUE(listed.has_value());
  // Sorted by stored name the rows are "Ann laptop", "Ann phone" and "Zed", so indexes 0 and 1
  // below are the two account rows.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "@ann");
  EXPECT_EQ((*listed)[0].device_name, "Ann laptop");

  // The nickname is set through the second account row and must appear on the first as well.
  // Cleaning drops the tab and the \x01, then trims the space, which leaves "Annie".
  auto set = update_contact_nickname(dir.db(), (*listed)[1].id, "\tAnnie\x01 ");
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(*set);
  listed = list_contacts(dir.db());
  for (const auto& c : *listed) {
    if (c.account_id) {
      EXPECT_EQ(c.name, "Annie");
      EXPECT_EQ(c.nickname, "Annie");
    } else {
      EXPECT_EQ(c.name, "Zed");
    }
  }

  // A text of spaces clears the nickname just as no text does. The nickname is set again at the
  // start of each round so that there is something to clear.
  for (std::optional<std::string_view> cleared :
       {std::optional<std::string_view>("  "), std::optional<std::string_view>()}) {
    ASSERT_TRUE(update_contact_nickname(dir.db(), (*listed)[0].id, "x").has_value());
    auto changed = update_contact_nickname(dir.db(), (*listed)[0].id, cleared);
    ASSERT_TRUE(changed.has_value());
    EXPECT_TRUE(*changed);
    const auto after = list_contacts(dir.db());
    ASSERT_TRUE(after.has_value());
    for (const auto& c : *after) {
      EXPECT_EQ(c.nickname, std::nullopt);
      if (c.account_id) {
        EXPECT_EQ(c.name, "@ann");
      }
    }
  }

  // Only the local row changes for a local contact; a missing id changes nothing.
  ASSERT_TRUE(*update_contact_nickname(dir.db(), local->id, "Z"));
  EXPECT_FALSE(*update_contact_nickname(dir.db(), 999, "Q"));
  // These bytes are a C0 control, DEL and, as the UTF-8 pair c2 85, a C1 control. Cleaning leaves
  // nothing, but unlike the plain spaces above this is refused and does not clear the nickname.
  auto only_controls = update_contact_nickname(dir.db(), local->id, "\x01\x7f\xc2\x85");
  ASSERT_FALSE(only_controls.has_value());
  EXPECT_EQ(only_controls.error().message(), "needs a name");
}

TEST(ContactsTable, ListsByNicknameOrStoredNameIgnoringCase) {
  TempDir dir;
  ASSERT_TRUE(upsert_contact(dir.db(), "Carol", key_hex(1), kContactKind).has_value());
  ASSERT_TRUE(upsert_contact(dir.db(), "bob", key_hex(2), kContactKind).has_value());
  ASSERT_TRUE(upsert_contact(dir.db(), "alpha-device", key_hex(3), kDeviceKind).has_value());
  // Shown as "@zz" but sorted by its stored name "Beth".
  ASSERT_TRUE(upsert_account_contacts(dir.db(), "acc", "zz", {{key_hex(4), "Beth"}}).has_value());
  auto listed = list_contacts(dir.db());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& c : *listed) names.push_back(c.name);
  // A byte-wise sort would put the capitals of "Beth" and "Carol" before "alpha-device" and "bob",
  // so this order shows that case is ignored.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha-device", "@zz", "bob", "Carol"}));

  auto devices = list_contacts(dir.db(), kDeviceKind);
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().name, "alpha-device");
}

TEST(ContactsTable, DeleteByIdAccountDeviceReferenceOrName) {
  TempDir dir;
  // Rebuilds the database for each case, so that the ids start at 1 again and the expected lists
  // hold. The WAL and shared-memory files go too, because they belong to the deleted database.
  // Removing a file that does not exist is no error, which the first round relies on.
  auto make = [&] {
    std::filesystem::remove(dir.db());
    std::filesystem::remove(dir.path() / "history.db-wal");
    std::filesystem::remove(dir.path() / "history.db-shm");
    // Row 1: a local contact named like device 5's id; rows 2 and 3: one account; row 4: "Dora".
    EXPECT_TRUE(upsert_contact(dir.db(), key_hex(5), key_hex(1), kContactKind).has_value());
    EXPECT_TRUE(
        upsert_account_contacts(dir.db(), "acc", "h", {{key_hex(2), "a"}, {key_hex(3), "b"}})
            .has_value());
    EXPECT_TRUE(upsert_contact(dir.db(), "Dora", key_hex(4), kContactKind).has_value());
    EXPECT_TRUE(upsert_contact(dir.db(), "Eve", key_code(5), kContactKind).has_value());
  };
  struct Case {
    std::string text;
    bool deleted;
    std::vector<std::int64_t> remaining;
  };
  // The text is tried as an id, then as a device reference, then as a name. "001" and "+1" both
  // parse to 1. Twenty nines overflow 64 bits, so that text is no id and falls through to the
  // other two, which find nothing. The hex of key 5 deletes row 5, stored as an address code, and
  // spares row 1, whose name is the same text, because references come before names.
  const std::vector<Case> cases = {
      {"1", true, {2, 3, 4, 5}},
      {"001", true, {2, 3, 4, 5}},
      {"+1", true, {2, 3, 4, 5}},
      {"2", true, {1, 4, 5}},  // the whole account
      {"-2", false, {1, 2, 3, 4, 5}},
      {"99", false, {1, 2, 3, 4, 5}},
      {" 1", false, {1, 2, 3, 4, 5}},  // not an integer, no such reference or name
      {"1.0", false, {1, 2, 3, 4, 5}},
      {"99999999999999999999", false, {1, 2, 3, 4, 5}},
      {"dora", true, {1, 2, 3, 5}},
      {" Dora", false, {1, 2, 3, 4, 5}},  // names are not trimmed
      {key_hex(5), true, {1, 2, 3, 4}},   // by canonical id only, not the contact named so
      {key_base32(4), true, {1, 2, 3, 5}},
  };
  for (const auto& c : cases) {
    make();
    auto deleted = delete_contact(dir.db(), c.text);
    ASSERT_TRUE(deleted.has_value()) << c.text;
    EXPECT_EQ(*deleted, c.deleted) << c.text;
    std::vector<std::int64_t> ids;
    for (const auto& row : all_rows(dir.db())) ids.push_back(row.id);
    EXPECT_EQ(ids, c.remaining) << c.text;
  }
}

TEST(ContactsTable, DeviceOperations) {
  TempDir dir;
  auto device = upsert_contact(dir.db(), "Laptop", key_code(1), kDeviceKind);
  auto person = upsert_contact(dir.db(), "Ann", key_hex(2), kContactKind);
  // Both results are dereferenced below, so the test must stop here if either failed.
  ASSERT_TRUE(device && person);

  auto found = find_device_contact(dir.db(), key_hex(1));
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, device->id);
  EXPECT_FALSE(find_device_contact(dir.db(), key_hex(2))->has_value());  // a person, not a device
  EXPECT_FALSE(find_device_contact(dir.db(), key_base32(1))->has_value());  // must be canonical

  // Tab and newline are controls and are dropped, not turned into spaces, so the two halves join
  // to "Desktop".
  auto renamed = rename_device_contact(dir.db(), device->id, " \tDesk\ntop ");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_TRUE(*renamed);
  EXPECT_EQ((*find_device_contact(dir.db(), key_hex(1)))->name, "Desktop");
  // The id exists but belongs to a person, so the result is false and not an error.
  EXPECT_FALSE(*rename_device_contact(dir.db(), person->id, "Other"));
  auto empty = rename_device_contact(dir.db(), device->id, "\x1f");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "needs a name");

  auto bad = delete_contact_by_device_id(dir.db(), "nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "bad device ID");
  // The first delete removes Ann by a base32 form of her stored hex id; the repeat finds no row
  // and returns false. The last one finds the laptop by hex although it is stored as an address
  // code.
  EXPECT_TRUE(*delete_contact_by_device_id(dir.db(), key_base32(2)));  // either kind
  EXPECT_FALSE(*delete_contact_by_device_id(dir.db(), key_hex(2)));
  EXPECT_TRUE(*delete_contact_by_device_id(dir.db(), key_hex(1)));
  EXPECT_TRUE(all_rows(dir.db()).empty());
}

TEST(ContactsTable, CleanNameAndContactIdRules) {
  // The order of the steps shows in the fourth case: the cut to 64 characters keeps the space and
  // 63 letters, and only then is the space trimmed, giving 63. Trimming first would give 64. In
  // the last case the literal is split because the A of "Ann" is a hex digit and would be read as
  // part of the escape before it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
      {"  Ann\tB\n ", "AnnB"},
      {"\x01\x7f\xc2\x9f", std::nullopt},
      {std::string(70, 'x'), std::string(64, 'x')},
      {" " + std::string(70, 'y'), std::string(63, 'y')},
      {"\xc2\xa0"
       "Ann"
       "\xc2\xa0",
       "Ann"},  // no-break spaces are white space
  };
  for (const auto& [input, expected] : names) {
    auto cleaned = clean_name(input);
    if (expected) {
      ASSERT_TRUE(cleaned.has_value()) << input;
      EXPECT_EQ(*cleaned, *expected);
    } else {
      ASSERT_FALSE(cleaned.has_value());
      EXPECT_EQ(cleaned.error().message(), "needs a name");
    }
  }
  // Both ends of the 64-bit range parse, and one past the top gives none instead of wrapping.
  // Leading zeros are allowed; white space, a second sign or a sign without digits is not.
  const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> ids = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"7a", std::nullopt},
      {"1.5", std::nullopt},
      {" 7", std::nullopt},
      {"+-7", std::nullopt},
  };
  for (const auto& [text, expected] : ids) EXPECT_EQ(parse_contact_id(text), expected) << text;
}

TEST(ContactsTable, ContactJsonHasItsKeysInOrder) {
  // The values follow the declaration order of Contact, so moving a field there changes what this
  // line means. Comparing the whole text pins the key order too, and shows that an absent nickname
  // is written as null and not left out.
  Contact c{7, "@ann", "Laptop", std::nullopt, "dev", "canon", "acc", "ann", "contact", 42};
  EXPECT_EQ(engine::write_json(write_contact_json(c)),
            "{\"id\":7,\"name\":\"@ann\",\"device_name\":\"Laptop\",\"nickname\":null,"
            "\"device_id\":\"dev\",\"canonical_id\":\"canon\",\"account_id\":\"acc\","
            "\"handle\":\"ann\",\"kind\":\"contact\",\"added_at\":42}");
}

}  // namespace
}  // namespace bc::core::contacts
