/*
 * Runs the contact operations against a temporary data directory and a loopback HTTP service that
 * records its requests. The removal tests check three things together: the returned result,
 * whether a request was sent, and which rows remain. Their expected ids depend on seed() inserting
 * the contacts in a fixed order into a new database.
 */
#include "core/engine/shell_ops.hpp"

#include <gtest/gtest.h>

#include "core/contacts/account_contacts.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/settings.hpp"
#include "core/testing/loopback_service.hpp"
#include "core/testing/test_keys.hpp"

namespace bc::core::engine {
namespace {

using testing::key_code;
using testing::key_hex;

// Member order matters: appdata_ needs the path of dir_, and server_ needs the address of
// service_. Destruction runs in reverse, so the variables are released before the directory and
// the service go away.
class ShellOpsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  testing::LoopbackService service_;
  testing::ScopedEnv server_{"BRINDLECOVE_SERVER", service_.origin()};
  int status_ = 200;

  void SetUp() override {
    ASSERT_TRUE(set_setting("cloud_token", "t").has_value());
    // The handler reads status_ at each request, so a test changes the answer by assigning to it,
    // without installing a new handler.
    service_.answer(
        [this](const httplib::Request&, httplib::Response& res) { res.status = status_; });
  }

  // Row 1: a local contact "Ann"; rows 2 and 3: the account whose id is key 9; row 4: own device.
  void seed() {
    auto db = *history_db_path();
    // Deletes the database with its write-ahead log and shared-memory files, so no old content is
    // picked up and ids start from 1 again. This also removes the token, which is why it is set
    // once more.
    std::filesystem::remove(db);
    std::filesystem::remove(db.string() + "-wal");
    std::filesystem::remove(db.string() + "-shm");
    ASSERT_TRUE(set_setting("cloud_token", "t").has_value());
    ASSERT_TRUE(add_contact("Ann", key_hex(1)).has_value());
    ASSERT_TRUE(contacts::upsert_account_contacts(db, key_hex(9), "bob",
                                                  {{key_hex(2), "x"}, {key_hex(3), "y"}})
                    .has_value());
    ASSERT_TRUE(add_device_contact("Laptop", key_code(4)).has_value());
  }

  std::vector<std::int64_t> ids() {
    std::vector<std::int64_t> out;
    const auto all = list_all_contacts();
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (const auto& c : *all) out.push_back(c.id);
    // Sorted so that the comparison depends on which rows remain and not on the order of the
    // listing.
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(ShellOpsTest, RemovalAsksTheServiceOnlyForAccountContacts) {
  struct Case {
    std::string text;
    int status;
    bool server_called;
    std::optional<std::string> error;
    bool deleted;
    std::vector<std::int64_t> remaining;
  };
  // Rows 2 and 3 share one account, so removing either takes both and leaves 1 and 4. With status
  // 500 the account rows stay, but row 1 is still deleted because no request is made for it. "99"
  // and "2x" match nothing and give false, not an error.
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
    // The log grows across the cases, so each one is measured against its length just before the
    // call.
    const std::size_t before = service_.log().size();
    auto removed = remove_contact_by_name_or_id(c.text);
    const auto log = service_.log();
    EXPECT_EQ(log.size(), before + (c.server_called ? 1 : 0)) << c.text;
    if (c.server_called && log.size() > before) {
      EXPECT_EQ(log.back().method, "DELETE");
      // The request carries the account's id, key 9, and not the device key of the row that was
      // named.
      EXPECT_EQ(log.back().path, "/v1/contacts/" + key_hex(9));
    }
    if (c.error) {
      ASSERT_FALSE(removed.has_value()) << c.text;
      EXPECT_EQ(removed.error().message(), *c.error);
    } else {
      ASSERT_TRUE(removed.has_value()) << c.text << ": " << removed.error().full_text();
      EXPECT_EQ(*removed, c.deleted) << c.text;
    }
    EXPECT_EQ(ids(), c.remaining) << c.text;
  }
}

TEST_F(ShellOpsTest, AccountContactWithoutTokenStaysListed) {
  seed();
  {
    auto db = Database::open(*history_db_path());
    // Takes away the token that seed() stored, so the removal must fail before any request leaves.
    // The empty log and the four remaining rows confirm it.
    ASSERT_TRUE(db->execute("DELETE FROM settings WHERE key = 'cloud_token'").has_value());
  }
  auto removed = remove_contact_by_name_or_id("2");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "create or join an account first");
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2, 3, 4}));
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
  // An id without a row gives false as a value, not a failure.
  EXPECT_FALSE(*set_contact_nickname(12345, "x"));
  EXPECT_EQ(list_all_contacts()->front().name, "Annie");

  auto bad = add_contact("x", "not a device");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "that doesn't look like a Brindlecove device ID or address code");
}

}  // namespace
}  // namespace bc::core::engine
