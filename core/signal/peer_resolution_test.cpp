/*
 * Runs both lookups against a history.db in a temporary data directory, filled mostly through the
 * contacts functions. key_hex and key_code spell the same test device in two ways: the tests
 * expect no socket addresses from the first and two from the second. That difference shows whether
 * a resolved address came from the caller's text or from the stored row.
 */
#include "core/signal/peer_resolution.hpp"

#include <gtest/gtest.h>

#include "core/contacts/account_contacts.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/settings.hpp"
#include "core/history/testing.hpp"
#include "core/testing/test_keys.hpp"

namespace bc::core::signal {

using addressing::DeviceId;
using addressing::parse_peer_address;

namespace {

using core::testing::key_code;
using core::testing::key_hex;
using core::testing::test_key;

class PeerResolution : public ::testing::Test {
 protected:
  // Makes sure the data directory exists before a test puts the database file in it.
  void SetUp() override { ASSERT_TRUE(engine::ensure_data_dir()); }
  std::filesystem::path db() const { return data_.data_dir() / "history.db"; }
  // The ASSERT ends only this helper. A test goes on after a failed add, though it is marked as
  // failed.
  void add(std::string_view name, std::string_view reference, std::string_view kind = "contact") {
    auto added = contacts::upsert_contact(db(), name, reference, kind);
    ASSERT_TRUE(added) << added.error().full_text();
  }
  engine::testing::TempDataDir data_;
};

TEST_F(PeerResolution, ANameMatchIgnoresAsciiCaseAndSurroundingSpace) {
  add("Ana Laptop", key_code(1));
  add("ana laptop", key_hex(2));
  add("Émile", key_hex(3));
  auto target = resolve_peer("  ANA LAPTOP \n");
  ASSERT_TRUE(target) << target.error().full_text();
  // Both names match; the first in list order wins, with its own name and stored address.
  auto list = contacts::list_contacts(db());
  // The expected contact is taken from the list itself, so the test does not depend on which of
  // the two names sorts first.
  ASSERT_TRUE(list);
  EXPECT_EQ(target->name, list->front().name);
  EXPECT_EQ(target->addr, *parse_peer_address(list->front().device_id));
  EXPECT_FALSE(target->account_id);
  // Only ASCII letters fold: "é" and "É" differ.
  auto other = resolve_peer("émile");
  // Both letters take two bytes in UTF-8 (C3 A9 and C3 89), so the length check passes and the
  // byte comparison is what fails. With no contact found, the text is tried as a reference and its
  // parse error comes back.
  EXPECT_FALSE(other);
  EXPECT_EQ(other.error().short_text(), "not a device ID or address code");
  auto exact = resolve_peer("Émile");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->name, "Émile");
}

TEST_F(PeerResolution, ADeviceIdOfAContactTakesItsNameAndAccountButTheGivenAddress) {
  // The device is stored as a code and asked for by its hex id, so only a comparison of parsed ids
  // can match them.
  ASSERT_TRUE(contacts::upsert_account_contacts(
      db(), key_hex(40), "ana", {contacts::AccountContactDevice{key_code(5), "Ana's phone"}}));
  auto target = resolve_peer(key_hex(5));
  ASSERT_TRUE(target) << target.error().full_text();
  // The contact's shown name is the handle with "@", not the device's own name.
  EXPECT_EQ(target->name, "@ana");
  EXPECT_EQ(target->account_id, std::optional<std::string>(key_hex(40)));
  EXPECT_EQ(target->addr.id, DeviceId(test_key(5)));
  // Empty, although the stored code carries addresses: the address was read from the argument.
  EXPECT_TRUE(target->addr.addrs.empty());
}

// Names come from peers (a paired device chooses its own): a contact named like another
// device's id must not take a send meant for that device.
TEST_F(PeerResolution, ADeviceReferenceMatchesByDeviceBeforeAnyName) {
  add(key_hex(7), key_hex(8));  // named like device 7, but device 8
  add(key_code(7), key_hex(9));
  add("Bea", key_code(7));
  // Device 8 bears the hex id of device 7 as its name, and device 9 bears its code. If names were
  // tried first, these three lookups would reach devices 8, 8 and 9 instead of Bea's.
  for (const std::string& to : {key_hex(7), " " + key_hex(7) + " ", key_code(7)}) {
    auto target = resolve_peer(to);
    ASSERT_TRUE(target) << target.error().full_text();
    EXPECT_EQ(target->name, "Bea") << to;
    EXPECT_EQ(target->addr.id, DeviceId(test_key(7))) << to;
  }
  // A name that is no device reference still finds its contact by name.
  auto by_name = resolve_peer("bea");
  ASSERT_TRUE(by_name) << by_name.error().full_text();
  EXPECT_EQ(by_name->addr.id, DeviceId(test_key(7)));
}

TEST_F(PeerResolution, AnUnknownDeviceIdIsItsOwnName) {
  add("Ana", key_hex(1));
  auto target = resolve_peer(" " + key_hex(9) + " ");
  ASSERT_TRUE(target) << target.error().full_text();
  // The name is the trimmed text, without the spaces that were passed in.
  EXPECT_EQ(target->name, key_hex(9));
  EXPECT_FALSE(target->account_id);
  EXPECT_TRUE(target->addr.addrs.empty());
  auto code = resolve_peer(key_code(9));
  ASSERT_TRUE(code);
  // With no contact to supply an address, the two that the code carries come through unchanged.
  EXPECT_EQ(code->addr.addrs.size(), 2u);
}

TEST_F(PeerResolution, AnOwnDeviceGetsTheCachedAccountOnlyWhileBothSettingsExist) {
  add("Desk", key_hex(7), "device");
  auto none = resolve_peer("desk");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->account_id);
  ASSERT_TRUE(engine::set_setting("account_id", "acct-1"));
  // The id alone is not enough; the account appears once the handle is stored as well.
  EXPECT_FALSE(resolve_peer("desk")->account_id);
  ASSERT_TRUE(engine::set_setting("account_handle", "me"));
  EXPECT_EQ(resolve_peer("desk")->account_id, std::optional<std::string>("acct-1"));
  // The lookup by device gives the same account as the one by name.
  EXPECT_EQ(resolve_peer(key_hex(7))->account_id, std::optional<std::string>("acct-1"));
  // A plain contact never takes this installation's account.
  add("Bo", key_hex(8));
  EXPECT_FALSE(resolve_peer("bo")->account_id);
}

TEST_F(PeerResolution, FailuresCarryTheirCause) {
  add("Ana", key_hex(1));
  // A contact whose stored reference does not read (a row written by an older version).
  {
    // Writes the row directly, past the contacts functions. The inner scope ends the raw handle's
    // life before resolve_peer opens the database.
    auto raw = core::history::testing::raw_db(db());
    ASSERT_TRUE(raw.exec("UPDATE contacts SET device_id = 'garbage', canonical_id = 'garbage'"));
  }
  // The name matches, so the unreadable stored reference is the result and no other contact is
  // tried.
  auto bad = resolve_peer("ana");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().short_text(), "not a device ID or address code");
  EXPECT_FALSE(bad.error().causes().empty());
  // Nothing bears this name, so the same short text now describes the argument itself.
  auto unread = resolve_peer("nobody");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().short_text(), "not a device ID or address code");
  // Fails with another message than plain text does: it is taken for an address code, but a broken
  // one.
  auto code = resolve_peer("qzaddr!!!");
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().short_text(), "bad address code");
}

TEST_F(PeerResolution, FindContactByAddressNamesTheSameDevice) {
  add("Ana", key_code(1));
  add("Bo", key_hex(2));
  // Each contact is looked up in the form it was not stored in, code by hex id and hex id by code.
  auto by_id = find_contact_by_address(key_hex(1));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(*by_id, std::optional<std::string>("Ana"));
  auto by_code = find_contact_by_address(key_code(2));
  ASSERT_TRUE(by_code);
  EXPECT_EQ(*by_code, std::optional<std::string>("Bo"));
  auto none = find_contact_by_address(key_hex(3));
  ASSERT_TRUE(none);
  // An unknown device is a success that holds nothing, unlike the unreadable reference below,
  // which is an error.
  EXPECT_FALSE(*none);
  auto bad = find_contact_by_address("nonsense");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().short_text(), "not a device ID or address code");
}

}  // namespace
}  // namespace bc::core::signal
