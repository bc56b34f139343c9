/*
 * Runs the shell operations against a real history.db in a temporary data directory, with a
 * loopback HTTP service standing in for the server. The fixture points the environment at both, so
 * the operations find them by their usual lookup. Many expectations name row ids, which hold
 * because rows go into a new database in a fixed order. Contact removal is checked on the table
 * and on the service's request log, to show when the service is asked and when it is not.
 */
#include "core/ops/shell_ops.hpp"

#include <gtest/gtest.h>

#include "core/contacts/account_contacts.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/unix_now.hpp"
#include "core/history/transfers.hpp"

#include <fstream>
#include "core/testing/loopback_service.hpp"
#include "core/testing/test_keys.hpp"

namespace bc::core::ops {

using engine::Database;
using engine::history_db_path;
using engine::set_setting;
using engine::unix_now;

namespace {

using core::testing::key_code;
using core::testing::key_hex;

// Members are initialised in the order declared, so dir_ and service_ have to stand before the
// environment settings that read their path and origin.
class ShellOpsTest : public ::testing::Test {
 protected:
  core::testing::TempDir dir_;
  core::testing::ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  core::testing::LoopbackService service_;
  core::testing::ScopedEnv server_{"BRINDLECOVE_SERVER", service_.origin()};
  // The handler reads this at each request, so a test can change the answer between calls.
  int status_ = 200;

  void SetUp() override {
    // Without a token the removal of an account contact stops before any request is sent.
    ASSERT_TRUE(set_setting("cloud_token", "t").has_value());
    service_.answer(
        [this](const httplib::Request&, httplib::Response& res) { res.status = status_; });
  }

  // Row 1: a local contact "Ann"; rows 2 and 3: the account whose id is key 9; row 4: own device.
  void seed() {
    auto db = *history_db_path();
    // A new file makes the ids start at 1 again for each case. The -wal and -shm files belong to
    // the old database and must go with it, or SQLite could find them beside the new one.
    std::filesystem::remove(db);
    std::filesystem::remove(db.string() + "-wal");
    std::filesystem::remove(db.string() + "-shm");
    // The token is kept in history.db and went with the file, so the one from SetUp has to be
    // stored again.
    ASSERT_TRUE(set_setting("cloud_token", "t").has_value());
    ASSERT_TRUE(add_contact("Ann", key_hex(1)).has_value());
    ASSERT_TRUE(contacts::upsert_account_contacts(db, key_hex(9), "bob",
                                                  {{key_hex(2), "x"}, {key_hex(3), "y"}})
                    .has_value());
    ASSERT_TRUE(add_device_contact("Laptop", key_code(4)).has_value());
  }

  // Sorted, so the comparisons do not depend on the order of the listing.
  std::vector<std::int64_t> ids() {
    std::vector<std::int64_t> out;
    const auto all = list_all_contacts();
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (const auto& c : *all) out.push_back(c.id);
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(ShellOpsTest, RemovalAsksTheServiceOnlyForAccountContacts) {
  struct Case {
    std::string text;
    // Cases that must not reach the service use 500, so a stray request would fail the removal as
    // well as add to the log.
    int status;
    bool server_called;
    // When set, the call must fail with this text and deleted is not looked at.
    std::optional<std::string> error;
    bool deleted;
    std::vector<std::int64_t> remaining;
  };
  // Rows 2 and 3 share an account, so removing either takes both and leaves 1 and 4. "+3" shows
  // that a sign is still an id, "99" is an id without a row, and "2x" is neither an id nor a name.
  // The last case finds the device by its hex key though it was added by its address code.
  const std::vector<Case> cases = {
      {"2", 200, true, std::nullopt, true, {1, 4}},
      {"+3", 204, true, std::nullopt, true, {1, 4}},
      {"2", 500, true, "the server refused the request (HTTP 500)", false, {1, 2, 3, 4}},
      {"1", 500, false, std::nullopt, true, {2, 3, 4}},
      {"99", 500, false, std::nullopt, false, {1, 2, 3, 4}},
      {"ann", 500, false, std::nullopt, true, {2, 3, 4}},
      {"2x", 500, false, std::nullopt, false, {1, 2, 3, 4}},
      {key_hex(4), 500, false, std::nullopt, true, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    seed();
    status_ = c.status;
    // The log runs on across cases, so requests are counted as a difference.
    const std::size_t before = service_.log().size();
    auto removed = remove_contact_by_name_or_id(c.text);
    const auto log = service_.log();
    EXPECT_EQ(log.size(), before + (c.server_called ? 1 : 0)) << c.text;
    // The size is tested again because a failed EXPECT does not stop the test, and back() would
    // then show an older request or read an empty log.
    if (c.server_called && log.size() > before) {
      EXPECT_EQ(log.back().method, "DELETE");
      EXPECT_EQ(log.back().path, "/v1/contacts/" + key_hex(9));
    }
    if (c.error) {
      ASSERT_FALSE(removed.has_value()) << c.text;
      EXPECT_EQ(removed.error().message(), *c.error);
    } else {
      // The streamed error() is evaluated only when the assertion fails, which is the one case
      // where there is an error to read.
      ASSERT_TRUE(removed.has_value()) << c.text << ": " << removed.error().full_text();
      EXPECT_EQ(*removed, c.deleted) << c.text;
    }
    EXPECT_EQ(ids(), c.remaining) << c.text;
  }
}

TEST_F(ShellOpsTest, AccountContactWithoutTokenStaysListed) {
  seed();
  {
    // The block ends this connection's scope before the operation opens the file itself.
    auto db = Database::open(*history_db_path());
    ASSERT_TRUE(db->execute("DELETE FROM settings WHERE key = 'cloud_token'").has_value());
  }
  auto removed = remove_contact_by_name_or_id("2");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "create or join an account first");
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // An empty log shows that the missing token was noticed before any request went out.
  EXPECT_TRUE(service_.log().empty());
}

TEST_F(ShellOpsTest, ContactOperationsUseTheDataDirectory) {
  auto added = add_contact("  Ann ", key_hex(1));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->kind, "contact");
  auto device = add_device_contact("Laptop", key_code(2));
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->kind, "device");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "brindlecove" / "history.db"));

  auto devices = list_device_contacts();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().id, device->id);
  EXPECT_EQ(list_all_contacts()->size(), 2u);

  ASSERT_TRUE(*set_contact_nickname(added->id, "Annie"));
  // An id without a row is a plain false, not an error.
  EXPECT_FALSE(*set_contact_nickname(12345, "x"));
  // The nickname is what the listing gives as the contact's name.
  EXPECT_EQ(list_all_contacts()->front().name, "Annie");

  auto bad = add_contact("x", "not a device");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "that doesn't look like a Brindlecove device ID or address code");
}

TEST(ShellOps, ArchiveDaysPreferenceRule) {
  // The limit is met from both sides: 4294967295 is kept, while the last digit of 4294967296 takes
  // 429496729 * 10 + 6 one past it and gives 90. Leading zeros add nothing, so "007" is 7, and
  // spaces are not trimmed.
  const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> cases = {
      {std::nullopt, 90},
      {"", 90},
      {"0", 0},
      {"30", 30},
      {"+30", 30},
      {" 30", 90},
      {"30 ", 90},
      {"-1", 90},
      {"+", 90},
      {"3a", 90},
      {"4294967295", 4294967295u},
      {"4294967296", 90},
      {"1.5", 90},
      {"007", 7},
  };
  for (const auto& [value, days] : cases) {
    EXPECT_EQ(history_archive_days(value), days) << value.value_or("(none)");
  }
}

// Everything that calls load_history lives in this one test: its leftover repair runs once per
// process.
TEST_F(ShellOpsTest, HistoryLoadsRepairOnceArchiveByPreferenceAndTransferOperations) {
  const auto db = *history_db_path();
  // Read once, so the ages of the rows below are measured from the same moment.
  const std::int64_t now = unix_now();
  {
    auto conn = history::open_transfers_db(db);
    ASSERT_TRUE(conn.has_value());
    // Row 1: left active by an earlier process; rows 2 and 3 finished 31 and 29 days ago.
    ASSERT_TRUE(conn->execute("INSERT INTO transfers (direction,file_name,path,hash,size,status,"
                              "started_at) VALUES ('receive','left','/p','h',1,'active',?1)",
                              now)
                    .has_value());
    // The order of the list fixes the ids: 31 days becomes row 2 and 29 days row 3, one on each
    // side of the 30-day limit used later.
    for (std::int64_t days : {31, 29}) {
      ASSERT_TRUE(
          conn->execute("INSERT INTO transfers (direction,file_name,path,hash,size,status,"
                        "started_at,finished_at) VALUES ('send','f','/p','h',1,'done',?1,?1)",
                        now - days * 86400)
              .has_value());
    }
  }
  // A row missing from the listing gives a text of its own, so a failed check shows whether the
  // row was gone or had another status.
  auto status_of = [&](const std::vector<history::HistoryRow>& rows, std::int64_t id) {
    for (const auto& r : rows) {
      if (r.id == id) return r.status;
    }
    return std::string("(absent)");
  };

  // Archiving is off for the first load, so the repair of row 1 is seen by itself with all three
  // rows still listed.
  ASSERT_TRUE(set_setting("ui.history_archive_days", "0").has_value());
  auto live = load_history(50);
  ASSERT_TRUE(live.has_value()) << live.error().full_text();
  EXPECT_EQ(status_of(*live, 1), "stopped");
  EXPECT_EQ(live->front().error, std::optional<std::string>(history::kAppClosedBeforeFinish));
  EXPECT_EQ(live->size(), 3u);  // 0 switches archiving off

  // A row that becomes active now is not repaired again by a later load.
  {
    auto conn = history::open_transfers_db(db);
    ASSERT_TRUE(conn->execute("UPDATE transfers SET status='active', error=NULL WHERE id=1"));
  }
  // Row 2 is 31 days old: if " 30" were read as 30 or "-5" as 5, it would be archived here and the
  // size would drop to 2.
  for (std::string_view days : {" 30", "-5", "abc"}) {  // all mean 90
    ASSERT_TRUE(set_setting("ui.history_archive_days", days).has_value());
    live = load_history(50);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->size(), 3u) << days;
    EXPECT_EQ(status_of(*live, 1), "active") << days;
  }
  // Now 31 days is over the limit and 29 is not, so row 2 alone leaves the list; row 1 is active
  // and stays.
  ASSERT_TRUE(set_setting("ui.history_archive_days", "30").has_value());
  live = load_history(50);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->size(), 2u);
  EXPECT_EQ(status_of(*live, 2), "(absent)");

  auto archived = load_archived_history(50);
  ASSERT_TRUE(archived.has_value());
  ASSERT_EQ(archived->size(), 1u);
  EXPECT_EQ(archived->front().id, 2);
  EXPECT_EQ(load_archived_history(50)->size(), 1u);  // listing the archive changes nothing

  EXPECT_TRUE(*restore_transfer_by_id(2));
  // Nothing is left to restore the second time, so no row changes.
  EXPECT_FALSE(*restore_transfer_by_id(2));
  EXPECT_TRUE(*archive_transfer_by_id(3));
  EXPECT_FALSE(*archive_transfer_by_id(1));  // active rows are not archived
  // The first cancel ends the active state, so the repeat changes nothing; an unknown id gives the
  // same false.
  EXPECT_TRUE(*cancel_transfer_by_id(1));
  EXPECT_FALSE(*cancel_transfer_by_id(1));
  EXPECT_FALSE(*cancel_transfer_by_id(999));
  // This listing does not archive by age, so row 2 stays restored although it is 31 days old, and
  // only row 3, archived by hand, is found.
  archived = load_archived_history(50);
  ASSERT_EQ(archived->size(), 1u);
  EXPECT_EQ(archived->front().id, 3);
}

TEST_F(ShellOpsTest, IndexOperationsUseTheDataDirectory) {
  core::testing::TempDir folder;
  { std::ofstream(folder.path() / "report.pdf") << "some bytes"; }
  auto summary = index_folder_root(folder.path().string());
  ASSERT_TRUE(summary.has_value()) << summary.error().full_text();
  EXPECT_EQ(summary->files, 1u);
  auto roots = list_index_roots();
  ASSERT_TRUE(roots.has_value());
  ASSERT_EQ(roots->size(), 1u);
  // The capitals check that the search ignores case, since the file is named in small letters.
  auto found = search_index("REPORT", 10);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().name, "report.pdf");
  // Forgets the root by the text the index itself reported, which need not be spelled like the
  // path that was passed in.
  EXPECT_EQ(*forget_index_root(roots->front().root), 1u);
  EXPECT_TRUE(list_index_roots()->empty());
  // A folder that does not exist is an error, not a summary with zero files.
  EXPECT_FALSE(index_folder_root((folder.path() / "missing").string()).has_value());
}

}  // namespace
}  // namespace bc::core::ops
