/*
 * Syncs accounts into a database file in a temporary directory and reads the result back through
 * list_contacts, so opening, merging and listing are exercised as well. Rows are reduced to a
 * comparable form and sorted by canonical id, which lets a test compare the table before and after
 * a sync row by row. Most checks concern what a sync must leave alone: ids, nicknames, local rows,
 * and everything when it fails. The last test runs adds, lists and syncs from four threads on one
 * file.
 */
#include "core/contacts/account_contacts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/contacts/contacts_table.hpp"
#include "core/testing/test_keys.hpp"

namespace bc::core::contacts {

using engine::EngineError;

namespace {

using testing::key_base32;
using testing::key_code;
using testing::key_hex;
using testing::TempDir;

// (canonical id, id, shown name, stored name, nickname, kind, account, handle), by canonical id.
struct Seen {
  std::string canonical;
  std::int64_t id;
  // The nickname if there is one, else "@" and the handle, else the stored name.
  std::string name;
  std::string device_name;
  std::optional<std::string> nickname;
  std::string kind;
  std::optional<std::string> account;
  std::optional<std::string> handle;
  // Lets a test compare the whole table at once, as OneBadDeviceLeavesTheAccountAsItWas does.
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::filesystem::path& db) {
  auto listed = list_contacts(db);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value; a
  // failed listing is recorded and gives an empty table.
  EXPECT_TRUE(listed.has_value());
  std::vector<Seen> out;
  if (!listed) return out;
  for (const auto& c : *listed) {
    out.push_back(
        {c.canonical_id, c.id, c.name, c.device_name, c.nickname, c.kind, c.account_id, c.handle});
  }
  // list_contacts sorts by nickname or name, which these tests change; the canonical id keeps each
  // device at the same index.
  std::ranges::sort(out, {}, &Seen::canonical);
  return out;
}

std::optional<Seen> find(const std::vector<Seen>& rows, const std::string& canonical) {
  for (const auto& r : rows) {
    if (r.canonical == canonical) return r;
  }
  return std::nullopt;
}

TEST(AccountContacts, UpsertRefreshesKeepsIdsAndDeletesDepartedDevices) {
  TempDir dir;
  // One key is given as hex and the other as base32. The next sync sends device 2 as hex, and it
  // must land in the same row.
  ASSERT_TRUE(upsert_account_contacts(dir.db(), "acc", "ann",
                                      {{key_hex(1), "Laptop"}, {key_base32(2), "Phone"}})
                  .has_value());
  auto before = seen(dir.db());
  ASSERT_EQ(before.size(), 2u);
  for (const auto& r : before) {
    EXPECT_EQ(r.kind, "contact");
    EXPECT_EQ(r.account, "acc");
    EXPECT_EQ(r.name, "@ann");
  }
  // Sent for one row only, yet both rows are expected to carry "Annie" below, because a nickname
  // set on an account's row goes to the whole account.
  ASSERT_TRUE(*update_contact_nickname(dir.db(), before[0].id, "Annie"));

  // Same devices, new names and handle: ids and the nickname stay.
  ASSERT_TRUE(upsert_account_contacts(dir.db(), "acc", "ann2",
                                      {{key_hex(1), "Laptop 2"}, {key_hex(2), "Phone 2"}})
                  .has_value());
  auto after = seen(dir.db());
  ASSERT_EQ(after.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].nickname, "Annie");
    EXPECT_EQ(after[i].handle, "ann2");
  }
  EXPECT_EQ(find(after, key_hex(1))->device_name, "Laptop 2");

  // Device 2 leaves, device 3 arrives with the account's nickname.
  ASSERT_TRUE(upsert_account_contacts(dir.db(), "acc", "ann2",
                                      {{key_hex(1), "Laptop 2"}, {key_hex(3), "Tablet"}})
                  .has_value());
  after = seen(dir.db());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_FALSE(find(after, key_hex(2)).has_value());
  // Device 1 still carries the nickname when the sync starts, so the new row for device 3 is
  // inserted with it.
  EXPECT_EQ(find(after, key_hex(3))->nickname, "Annie");
  EXPECT_EQ(find(after, key_hex(3))->name, "Annie");

  // Listed with no devices: every row of the account goes.
  ASSERT_TRUE(upsert_account_contacts(dir.db(), "acc", "ann2", {}).has_value());
  EXPECT_TRUE(seen(dir.db()).empty());
}

TEST(AccountContacts, TakesOverHandAddedAndOwnDeviceRows) {
  TempDir dir;
  // key_code(1) and the key_hex(1) synced below are two spellings of one device, so the sync must
  // meet this row and not add a second.
  auto person = upsert_contact(dir.db(), "Bob", key_code(1), kContactKind);
  auto mine = upsert_contact(dir.db(), "My laptop", key_hex(2), kDeviceKind);
  ASSERT_TRUE(person && mine);
  ASSERT_TRUE(*update_contact_nickname(dir.db(), person->id, "Bobby"));
  ASSERT_TRUE(upsert_account_contacts(dir.db(), "acc-b", "bob",
                                      {{key_hex(1), "Bob's PC"}, {key_hex(2), "Shared"}})
                  .has_value());
  auto rows = seen(dir.db());
  ASSERT_EQ(rows.size(), 2u);
  const Seen moved = *find(rows, key_hex(1));
  EXPECT_EQ(moved.id, person->id);
  EXPECT_EQ(moved.nickname, "Bobby");  // kept; it was not the account's before
  EXPECT_EQ(moved.account, "acc-b");
  const Seen own = *find(rows, key_hex(2));
  EXPECT_EQ(own.id, mine->id);
  EXPECT_EQ(own.kind, "contact");  // an own device listed under a contact's account
  // The account had no rows, and so no nickname, when the sync began. "Bobby" came in with the
  // other row during the sync and is not spread to this one.
  EXPECT_EQ(own.nickname, std::nullopt);
  // The address code of the hand-added row is kept.
  auto listed = list_contacts(dir.db());
  // Seen leaves out device_id, so the contacts are listed again to check it.
  for (const auto& c : *listed) {
    if (c.id == person->id) {
      EXPECT_EQ(c.device_id, key_code(1));
    }
  }
}

TEST(AccountContacts, OneBadDeviceLeavesTheAccountAsItWas) {
  TempDir dir;
  ASSERT_TRUE(upsert_account_contacts(dir.db(), "acc", "h", {{key_hex(1), "A"}, {key_hex(2), "B"}})
                  .has_value());
  const auto before = seen(dir.db());
  // The valid device comes first, so it is written before the bad one is reached. The comparison
  // below holds only if that row and the new handle "new" are both undone.
  auto bad =
      upsert_account_contacts(dir.db(), "acc", "new", {{key_hex(3), "C"}, {"not-a-device", "D"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "account contains an invalid device identity");
  EXPECT_EQ(bad.error().causes().front(), "not a device ID or address code");
  EXPECT_EQ(seen(dir.db()), before);
}

TEST(AccountContacts, PruneDeletesAccountsNotKeptAndLeavesLocalRows) {
  TempDir dir;
  ASSERT_TRUE(upsert_account_contacts(dir.db(), "a1", "one", {{key_hex(1), "x"}, {key_hex(2), "y"}})
                  .has_value());
  ASSERT_TRUE(upsert_account_contacts(dir.db(), "a2", "two", {{key_hex(3), "z"}}).has_value());
  ASSERT_TRUE(upsert_contact(dir.db(), "Local", key_hex(4), kContactKind).has_value());

  // "unknown" has no rows and must simply be ignored; a1 loses both of its devices.
  ASSERT_TRUE(prune_account_contacts(dir.db(), {"a2", "unknown"}).has_value());
  auto rows = seen(dir.db());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(find(rows, key_hex(3)).has_value());
  EXPECT_TRUE(find(rows, key_hex(4)).has_value());

  // Nothing is kept, so a2 goes as well, but the local row has no account and survives.
  ASSERT_TRUE(prune_account_contacts(dir.db(), {}).has_value());
  rows = seen(dir.db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().canonical, key_hex(4));
}

}  // namespace
}  // namespace bc::core::contacts

namespace bc::core::contacts {
namespace {

// Several threads adding, listing and syncing at once: every open merges and writes, and WAL
// with the busy timeout must let each call finish.
TEST(AccountContacts, ConcurrentWritersAllSucceed) {
  TempDir dir;
  // Creates the table and its indexes up front, so the threads start from a finished schema.
  ASSERT_TRUE(open_contacts_db(dir.db()).has_value());
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mutex;
  auto note = [&](const EngineError& error, const char* what = "") {
    std::lock_guard lock(failure_mutex);
    // Counter and text change under one lock, so the text kept belongs to the first failure
    // counted.
    if (failures++ == 0) first_failure = std::string(what) + ": " + error.full_text();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Gives 1 to 10 for thread 0 and up to 31 to 40 for thread 3, so no two adds name the same
        // device.
        const auto n = static_cast<std::uint8_t>(1 + t * 10 + i);
        if (auto added = upsert_contact(dir.db(), "c", key_hex(n), kContactKind); !added) {
          note(added.error(), "add");
        }
        if (auto listed = list_contacts(dir.db()); !listed) note(listed.error(), "list");
        // True for i = 0, 3, 6 and 9: each thread syncs four times, always with the same single
        // device, 100 + t.
        if (i % 3 == 0) {
          auto synced =
              upsert_account_contacts(dir.db(), "acc-" + std::to_string(t), "h",
                                      {{key_hex(static_cast<std::uint8_t>(100 + t)), "d"}});
          if (!synced) note(synced.error(), "sync");
        }
      }
    });
  }
  // The joins also make it fine to read first_failure below without the lock.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  // 40 added devices plus one account device for each of the 4 threads; the repeated syncs add no
  // rows.
  EXPECT_EQ(list_contacts(dir.db())->size(), 44u);
}

}  // namespace
}  // namespace bc::core::contacts
