/*
 * Runs the device sync against a fake service with a temporary data directory. One test walks
 * through the missing token, a first sync, a repeated sync, a malformed body and an error status,
 * each step building on the settings and contacts left by the one before.
 */
#include "core/cloud/my_devices.hpp"

#include <gtest/gtest.h>

#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/identity.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/test_support.hpp"
#include "core/testing/test_keys.hpp"
#include "tests/fake_service/fake_service.hpp"

namespace bc::core::cloud {
namespace {

class MyDevicesTest : public ::testing::Test {
 protected:
  MyDevicesTest() {
    data_.env().set("BRINDLECOVE_SERVER", fake_.origin());
    fake_.add_route("GET", "/v1/mydevices", true,
                    [this](tests::FakeState&, const tests::Call&, httplib::Response& res) {
                      res.set_content(listed_.dump(), "application/json");
                    });
  }
  engine::testing::TempDataDir data_;
  tests::FakeService fake_;
  nlohmann::json listed_ = nlohmann::json::array();
};

TEST_F(MyDevicesTest, StoresNewListedDevicesNumberedByTheirPlaceAmongOthers) {
  auto unenrolled = sync_my_devices();
  ASSERT_FALSE(unenrolled);
  EXPECT_EQ(unenrolled.error().message(), "enroll this device first");

  auto own = engine::this_device_id();
  ASSERT_TRUE(own);
  ASSERT_TRUE(engine::set_setting("cloud_token", fake_.issue_token(*own)));
  const auto db = *engine::history_db_path();
  ASSERT_TRUE(contacts::upsert_contact(db, "Known", core::testing::key_hex(1), "contact"));
  // The known key takes number 1 and the own id takes none, so the two new keys become 2 and 3.
  listed_ = {core::testing::key_hex(1), *own, core::testing::key_hex(2), core::testing::key_hex(3)};
  auto added = sync_my_devices();
  ASSERT_TRUE(added) << added.error().full_text();
  EXPECT_EQ(*added, 2u);
  auto devices = contacts::list_contacts(db, contacts::kDeviceKind);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].name, "My device 2");
  EXPECT_EQ((*devices)[1].name, "My device 3");
  // Both devices are stored now, so the same list adds nothing.
  EXPECT_EQ(*sync_my_devices(), 0u);

  // These braces build a JSON object with one member, not an array, so the body is refused.
  listed_ = {{"not", "a list of texts"}};
  EXPECT_FALSE(sync_my_devices());
  fake_.inject("GET", "/v1/mydevices", tests::Fault{.status = 500});
  auto refused = sync_my_devices();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "could not reach the server");
}

}  // namespace
}  // namespace bc::core::cloud
