/*
 * Checks the handle and device name rules with tables of inputs, then the cached account and
 * device adoption against real settings and a real contacts database in a temporary directory. In
 * the tables, one text column holds either the expected result or the expected error message, and
 * a flag says which. The adoption tests read the contacts back afterwards, so they cover what was
 * stored as well as what was returned.
 */
#include "core/cloud/account_state.hpp"

#include <gtest/gtest.h>

#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/identity.hpp"
#include "core/engine/settings.hpp"
#include "core/testing/loopback_service.hpp"
#include "core/testing/test_keys.hpp"

namespace bc::core::cloud {
namespace {

using core::testing::key_code;
using core::testing::key_hex;

// Where an input breaks a rule, the exact message matters, since it shows which check was reached
// first.
TEST(NormalizeHandleTest, Cases) {
  const std::string len = "handle must be 3–32 characters";
  const std::string alpha = "handle may use lowercase letters, numbers, '_' and '-'";
  struct Case {
    std::string in;
    std::string out;  // the handle, or the message
    bool ok;
  };
  // Two literals are split after their hex escapes because the next letters, c and B, are hex
  // digits and would be read as part of the escape. "a.b" has exactly 3 bytes, so it passes the
  // length check and fails on the dot.
  const std::vector<Case> cases = {
      {"  @Ann_Lee  ", "ann_lee", true},
      {"@@bob", "bob", true},
      {"\xe2\x80\x83"
       "carol\t",
       "carol", true},  // Unicode white space
      {"abc-", "abc-", true},
      {"a--b", "a--b", true},
      {"9lives", "9lives", true},
      {std::string(32, 'z'), std::string(32, 'z'), true},
      {"ab", len, false},
      {std::string(33, 'z'), len, false},
      {"@", len, false},
      {"   ", len, false},
      {"", len, false},
      {"-abc", alpha, false},
      {"_abc", alpha, false},
      {"@ abc", alpha, false},
      {"a.b", alpha, false},
      {"\xc3\x84"
       "BC",
       alpha, false},  // Ä is not lowered: 4 bytes, outside the alphabet
      {[] {
         std::string s;
         for (int i = 0; i < 17; ++i) s += "\xc3\xa9";
         return s;
       }(),
       len, false},  // 34 bytes
  };
  for (const auto& c : cases) {
    // Names the failing input in the output, since all rows share the same assertions.
    SCOPED_TRACE(c.in);
    auto handle = normalize_handle(c.in);
    if (c.ok) {
      ASSERT_TRUE(handle.has_value()) << handle.error().full_text();
      EXPECT_EQ(*handle, c.out);
    } else {
      ASSERT_FALSE(handle.has_value());
      EXPECT_EQ(handle.error().full_text(), c.out);
    }
  }
}

TEST(CheckDeviceNameTest, Cases) {
  // 64 letters of two bytes each: 128 bytes but 64 scalars, so a limit counted in bytes would
  // refuse this name.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";
  struct Case {
    std::string in;
    std::string out;
    bool ok;
  };
  // The last three rows are different kinds of bad UTF-8: a byte that never occurs in it, a
  // two-byte sequence cut short, and an encoded surrogate (U+D800).
  const std::vector<Case> cases = {
      {"  Laptop  ", "Laptop", true},
      {std::string(64, 'x'), std::string(64, 'x'), true},
      {wide, wide, true},
      {std::string(65, 'x'), "device name is too long", false},
      {"Lap\ttop", "device name contains control characters", false},
      {"Lap\xc2\x85top", "device name contains control characters", false},  // U+0085
      {"Lap\x7ftop", "device name contains control characters", false},
      {"    ", "device name cannot be empty", false},
      {"", "device name cannot be empty", false},
      {"Lap\xfftop", "device name is not valid UTF-8", false},
      {"Lap\xc3", "device name is not valid UTF-8", false},
      {"\xed\xa0\x80", "device name is not valid UTF-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto name = check_device_name(c.in);
    if (c.ok) {
      ASSERT_TRUE(name.has_value()) << name.error().full_text();
      EXPECT_EQ(*name, c.out);
    } else {
      ASSERT_FALSE(name.has_value());
      EXPECT_EQ(name.error().full_text(), c.out);
    }
  }
}

// Gives each test its own data directory, so settings and contacts from one test cannot reach
// another.
class AccountStateTest : public ::testing::Test {
 protected:
  core::testing::TempDir dir_;
  // Must stay below dir_: it reads the directory's path when constructed, and members are
  // destroyed in reverse order, so the variable is put back before the directory object goes.
  core::testing::ScopedEnv appdata_{"APPDATA", dir_.path().string()};
};

TEST_F(AccountStateTest, CachedAccountNeedsBothSettings) {
  EXPECT_FALSE(cached_account().has_value());
  ASSERT_TRUE(engine::set_setting("account_id", "acc").has_value());
  // With the id stored and the handle still absent, there must be no half-filled account.
  EXPECT_FALSE(cached_account().has_value());
  ASSERT_TRUE(engine::set_setting("account_handle", " ann ").has_value());
  auto account = cached_account();
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->account_id, "acc");
  EXPECT_EQ(account->handle, " ann ");  // as stored
  // Empty texts replace the stored ones, which shows that presence is what counts, not content.
  ASSERT_TRUE(engine::set_setting("account_id", "").has_value());
  ASSERT_TRUE(engine::set_setting("account_handle", "").has_value());
  account = cached_account();
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->account_id, "");
  EXPECT_EQ(account->handle, "");
}

TEST_F(AccountStateTest, AdoptionAddsNewDevicesAndRenamesKnownOnes) {
  auto self = engine::this_device_id();
  ASSERT_TRUE(self.has_value());
  auto db = engine::history_db_path();
  ASSERT_TRUE(db.has_value());
  // Device 2 is known by its plain hex id and under an outdated name, which the adoption must
  // replace.
  ASSERT_TRUE(contacts::upsert_contact(*db, "old name", key_hex(2), "device").has_value());
  // Known through an address code: its endpoint id is the account device's id.
  ASSERT_TRUE(contacts::upsert_contact(*db, "coded", key_code(3), "device").has_value());

  const std::vector<AccountDevice> devices = {{*self, "this one", 1},
                                              {key_hex(2), "Desk", 2},
                                              {key_hex(3), "Phone", 3},
                                              {key_hex(4), "Tablet", 4}};
  auto added = adopt_account_devices(devices);
  ASSERT_TRUE(added.has_value()) << added.error().full_text();
  // This device is skipped, 2 and 3 are already contacts, and only 4 is new, hence 1.
  EXPECT_EQ(*added, 1u);

  auto listed = contacts::list_contacts(*db, contacts::kDeviceKind);
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, std::string> names;
  for (const auto& c : *listed) names[c.canonical_id] = c.device_name;
  // The size is checked before the lookups below, because operator[] would insert a missing key
  // and change it. Three entries also show that device 3 did not get a second contact beside its
  // address code.
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(names[key_hex(2)], "Desk");
  EXPECT_EQ(names[key_hex(3)], "Phone");
  EXPECT_EQ(names[key_hex(4)], "Tablet");
  EXPECT_EQ(names.count(*self), 0u);
}

// The bad entry sits between two good ones, so the stored contacts show both that earlier work is
// kept and that nothing after the failure is tried.
TEST_F(AccountStateTest, AdoptionStopsAtTheFirstBadDevice) {
  auto db = engine::history_db_path();
  ASSERT_TRUE(db.has_value());
  const std::vector<AccountDevice> devices = {
      {key_hex(5), "First", 1}, {"not-a-device", "Bad", 2}, {key_hex(6), "After", 3}};
  auto added = adopt_account_devices(devices);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message(),
            "that doesn't look like a Brindlecove device ID or address code");
  auto listed = contacts::list_contacts(*db, contacts::kDeviceKind);
  ASSERT_TRUE(listed.has_value());
  // Only device 5 is there: the upsert of the second entry failed, and device 6 was not reached.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].canonical_id, key_hex(5));
}

}  // namespace
}  // namespace bc::core::cloud
