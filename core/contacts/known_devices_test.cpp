#include "core/contacts/known_devices.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/contacts/contacts_table.hpp"
#include "core/testing/test_keys.hpp"

namespace bc::core::contacts {
namespace {

using testing::key_code;
using testing::key_hex;
using testing::TempDir;

TEST(KnownDevices, NamesContactsAndOwnDevicesOfEitherReference) {
  TempDir dir;
  ASSERT_TRUE(upsert_contact(dir.db(), "Ann", key_code(1), kContactKind));
  ASSERT_TRUE(upsert_contact(dir.db(), "Laptop", key_hex(2), kDeviceKind));
  auto known = std::make_shared<KnownDevices>(dir.db());
  known->refresh();
  EXPECT_TRUE(known->contains(key_hex(1)));
  EXPECT_TRUE(known->contains(key_hex(2)));
  EXPECT_FALSE(known->contains(key_hex(3)));
  // A removed row goes with the next read.
  ASSERT_TRUE(delete_contact_by_device_id(dir.db(), key_hex(1)));
  known->refresh();
  EXPECT_FALSE(known->contains(key_hex(1)));
  EXPECT_TRUE(known->contains(key_hex(2)));
}

TEST(KnownDevices, AStaleCopyIsReadAgainOffTheAskingThread) {
  TempDir dir;
  auto known = std::make_shared<KnownDevices>(dir.db(), std::chrono::milliseconds(0));
  known->refresh();
  ASSERT_TRUE(upsert_contact(dir.db(), "Ann", key_hex(1), kContactKind));
  // The asking call answers from the copy it has and leaves the reading to the blocking pool.
  bool seen = known->contains(key_hex(1));
  for (int i = 0; i < 500 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = known->contains(key_hex(1));
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace bc::core::contacts
