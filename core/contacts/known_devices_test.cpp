/*
 * Checks both ways a copy catches up with the table: at once through contacts_changed() when it is
 * watched, and by a background read when it is merely old. Each test works on its own temporary
 * database.
 */
#include "core/contacts/known_devices.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/contacts/account_contacts.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/testing/test_keys.hpp"

namespace bc::core::contacts {
namespace {

using testing::key_code;
using testing::key_hex;
using testing::TempDir;

TEST(KnownDevices, AWrittenContactOrOwnDeviceIsKnownWhenTheWriteReturns) {
  TempDir dir;
  auto known = watched_known_devices(dir.db());
  EXPECT_FALSE(known->contains(key_hex(1)));
  // Added by key_code(1) but looked up by key_hex(1), since the copy holds canonical ids.
  ASSERT_TRUE(upsert_contact(dir.db(), "Ann", key_code(1), kContactKind));
  ASSERT_TRUE(upsert_contact(dir.db(), "Laptop", key_hex(2), kDeviceKind));
  ASSERT_TRUE(upsert_account_contacts(dir.db(), "acct-9", "bea", {{key_hex(4), "Bea's phone"}}));
  EXPECT_TRUE(known->contains(key_hex(1)));
  EXPECT_TRUE(known->contains(key_hex(2)));
  EXPECT_TRUE(known->contains(key_hex(4)));
  EXPECT_FALSE(known->contains(key_hex(3)));
  // A removed row goes as it is removed.
  ASSERT_TRUE(delete_contact_by_device_id(dir.db(), key_hex(1)));
  EXPECT_FALSE(known->contains(key_hex(1)));
  EXPECT_TRUE(known->contains(key_hex(2)));
  // A copy of another database is not touched.
  TempDir other;
  auto elsewhere = watched_known_devices(other.db());
  ASSERT_TRUE(upsert_contact(dir.db(), "Cy", key_hex(5), kContactKind));
  EXPECT_FALSE(elsewhere->contains(key_hex(5)));
  EXPECT_TRUE(known->contains(key_hex(5)));
}

TEST(KnownDevices, AStaleCopyIsReadAgainOffTheAskingThread) {
  TempDir dir;
  // Built directly, so it is not on the watched list and the write below does not refresh it. The
  // age limit of 0 ms makes any copy old enough to read again.
  auto known = std::make_shared<KnownDevices>(dir.db(), std::chrono::milliseconds(0));
  known->refresh();
  ASSERT_TRUE(upsert_contact(dir.db(), "Ann", key_hex(1), kContactKind));
  // The asking call answers from the copy it has and leaves the reading to the blocking pool.
  bool seen = known->contains(key_hex(1));
  // Sleeps at most 500 times 10 ms, 5 s in all, and stops at the first true answer.
  for (int i = 0; i < 500 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = known->contains(key_hex(1));
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace bc::core::contacts
