// Contacts and contact requests between two accounts at the fake service, mirrored into the real
// history.db of each installation; phone enrolment.
#include <gtest/gtest.h>

#include "core/account/account_ops.hpp"
#include "core/cloud/cloud_test_support.hpp"
#include "core/cloud/enrolment.hpp"
#include "core/cloud/server_contacts.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/device_name.hpp"
#include "core/engine/identity.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/test_support.hpp"
#include "core/testing/test_keys.hpp"

namespace bc::core::account {

using cloud::add_contact_by_handle;
using cloud::decide_contact_request;
using cloud::list_contact_requests;
using cloud::publish_device_name;
using cloud::remove_server_contact;
using cloud::request_enroll_code;
using cloud::sync_server_contacts;
using cloud::verify_enroll_code;

namespace {

// Stands for a second machine: a temporary data directory that lives as long as the object, so an
// account created in one use() call is still there in the next.
class ContactsInstallation {
 public:
  explicit ContactsInstallation(std::string name) : name_(std::move(name)) {}
  // Runs f with APPDATA pointing at this installation's directory, so the account and contact
  // calls inside it act as this user. Once use() returns, calls act for the fixture's own
  // installation again.
  template <class F>
  auto use(F&& f) {
    // The variable has to be set before the device name is stored, or the name would land in the
    // caller's directory. It stays set while f runs because env lives until the return value has
    // been built.
    core::engine::testing::ScopedEnv env("APPDATA", dir_.path().string());
    (void)engine::store_device_name(name_);
    return f();
  }

 private:
  core::engine::testing::TempDir dir_;
  std::string name_;
};

// Reads the history.db of whichever installation APPDATA selects at the moment. A failed read
// comes back as an empty list, which the callers notice because they all expect at least one row.
std::vector<contacts::Contact> stored_contacts() {
  auto all = contacts::list_contacts(*engine::history_db_path());
  return all ? *all : std::vector<contacts::Contact>{};
}

// Each test starts with two accounts that are not yet connected: ann in the fixture's own
// directory and bob inside bob_. Calls made outside bob_.use() are therefore Ann's.
class ServiceContactsTest : public cloud::testing::CloudTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine::store_device_name("Ann PC").has_value());
    ASSERT_TRUE(account::create_account("ann").has_value());
    ASSERT_TRUE(bob_.use([] { return account::create_account("bob"); }).has_value());
  }
  ContactsInstallation bob_{"Bob PC"};
};

TEST_F(ServiceContactsTest, ARequestByHandleAcceptedOnTheOtherSideConnectsBoth) {
  // The spaces, both @ signs and the capitals are gone by the time the handle is posted: "  @@BOB
  // " is sent as "bob".
  auto pending = add_contact_by_handle("  @@BOB ");
  ASSERT_TRUE(pending.has_value()) << pending.error().full_text();
  // The value is a count of synced devices, so a request that is still pending gives 0.
  EXPECT_EQ(*pending, 0u);
  const auto posted = fake_.log();
  EXPECT_EQ(nlohmann::json::parse(posted.back().body)["handle"], "bob");
  EXPECT_EQ(fake_.count("GET", "/v1/contacts"), 0u);  // no sync for a pending request

  auto mine = list_contact_requests();
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].direction, "outgoing");
  EXPECT_EQ((*mine)[0].profile.handle, "bob");

  // The lambda returns an int, so only EXPECT macros work in it; the ASSERT ones need a function
  // returning void.
  bob_.use([] {
    auto theirs = list_contact_requests();
    EXPECT_TRUE(theirs.has_value());
    EXPECT_EQ(theirs->size(), 1u);
    EXPECT_EQ((*theirs)[0].direction, "incoming");
    EXPECT_EQ((*theirs)[0].profile.handle, "ann");
    // Decisions are matched with their case. The refused "Accept" leaves the request open, which
    // is why the lower-case call below can still succeed.
    EXPECT_EQ(decide_contact_request((*theirs)[0].id, "Accept").error().full_text(),
              "bad contact decision");
    EXPECT_TRUE(decide_contact_request((*theirs)[0].id, "accept").has_value());
    const auto rows = stored_contacts();  // the accept synced at once
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].handle, "ann");
    EXPECT_EQ(rows[0].kind, "contact");
    // The contact gets its name from the handle, with an @ put in front.
    EXPECT_EQ(rows[0].name, "@ann");
    return 0;
  });

  // Bob's accept wrote to Bob's history.db only. Ann's database gets its row when she syncs
  // herself, and the count is 1 because Bob's account has one device.
  auto synced = sync_server_contacts();
  ASSERT_TRUE(synced.has_value()) << synced.error().full_text();
  EXPECT_EQ(*synced, 1u);
  auto rows = stored_contacts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].device_name, "Bob PC");
  EXPECT_EQ(*synced, *sync_server_contacts());  // a second sync counts the same devices
  EXPECT_EQ(stored_contacts().size(), 1u);

  // Asking again once connected is accepted at once and syncs.
  auto again = add_contact_by_handle("bob");
  ASSERT_TRUE(again.has_value());
  // Unlike the first call, which gave 0, this one returns the number of synced devices.
  EXPECT_EQ(*again, 1u);

  // Another account may not decide on a request addressed to someone else.
  ContactsInstallation carol("Carol PC");
  carol.use([&] {
    EXPECT_TRUE(account::create_account("carol").has_value());
    EXPECT_TRUE(add_contact_by_handle("bob").has_value());
    return 0;
  });
  // Carol asks Bob so that there is a real open request that does not concern Ann. Its id is read
  // from Bob's side, after Ann's own request has been accepted.
  std::int64_t carols = 0;
  bob_.use([&] {
    auto theirs = list_contact_requests();
    carols = theirs->at(0).id;
    return 0;
  });
  // Back in Ann's installation. The id exists, so the refusal depends on who is asking, yet the
  // error reads the same as for an unknown id.
  auto meddling = decide_contact_request(carols, "decline");
  ASSERT_FALSE(meddling.has_value());
  EXPECT_EQ(meddling.error().full_text(), "no such request");
}

TEST_F(ServiceContactsTest, SyncUpsertsAndPrunesOnlyAccountRows) {
  const auto db = *engine::history_db_path();
  // Keys 40 and 41 stay clear of the keys 1 to 5 used for the service's devices, so no synced row
  // can merge with these two local ones.
  const std::string own = core::testing::key_hex(40);
  const std::string paired = core::testing::key_hex(41);
  ASSERT_TRUE(contacts::upsert_contact(db, "Own tablet", own, "device").has_value());
  // This row has the same kind as the rows a sync writes, so kind alone cannot decide what to
  // prune; the missing account_id is what sets it apart.
  ASSERT_TRUE(contacts::upsert_contact(db, "Old app", paired, "contact").has_value());
  // Two accounts with two and three devices: a sync counts 5, and with the two local rows the
  // table holds 7.
  const std::string two = R"([{"account_id":"a1","handle":"one","devices":[)"
                          R"({"device_id":")" +
                          core::testing::key_hex(1) +
                          R"(","name":"A","created_at":1},)"
                          R"({"device_id":")" +
                          core::testing::key_hex(2) +
                          R"(","name":"B","created_at":1}]},)"
                          R"({"account_id":"a2","handle":"two","devices":[)"
                          R"({"device_id":")" +
                          core::testing::key_hex(3) +
                          R"(","name":"C","created_at":1},)"
                          R"({"device_id":")" +
                          core::testing::key_hex(4) +
                          R"(","name":"D","created_at":1},)"
                          R"({"device_id":")" +
                          core::testing::key_hex(5) + R"(","name":"E","created_at":1}]}])";
  // The second round gets the same answer and must update the rows in place, leaving 7 rather than
  // 12. The canned answer serves one request, so it is set again each time.
  for (int round = 0; round < 2; ++round) {
    answer_once("GET", "/v1/contacts", 200, two);
    auto count = sync_server_contacts();
    ASSERT_TRUE(count.has_value()) << count.error().full_text();
    EXPECT_EQ(*count, 5u);
    EXPECT_EQ(stored_contacts().size(), 7u);
  }
  // A second profile without devices: nothing stored, nothing pruned.
  answer_once("GET", "/v1/contacts", 200,
              R"([{"account_id":"a1","handle":"one","devices":[]},)"
              R"({"account_id":"a2","handle":"two"}])");
  // The first account's empty list would remove its two rows, but they survive: the whole answer
  // is checked for shape before any account is applied.
  auto bad = sync_server_contacts();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().full_text(), "bad contacts response: missing field `devices`");
  EXPECT_EQ(stored_contacts().size(), 7u);
  // The second account has a device that is no identity: the first is stored, nothing pruned.
  answer_once("GET", "/v1/contacts", 200,
              R"([{"account_id":"a1","handle":"one","devices":[]},)"
              R"({"account_id":"a2","handle":"two","devices":[)"
              R"({"device_id":"zz","name":"Z","created_at":1}]}])");
  // This answer has the right shape, so the failure comes later, while accounts are applied in
  // turn. Account a1 loses its two rows, 7 - 2 = 5, before "zz" stops the sync at a2.
  auto invalid = sync_server_contacts();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(
      invalid.error().full_text().starts_with("account contains an invalid device identity"));
  EXPECT_EQ(stored_contacts().size(), 5u);  // a1's rows went with its empty list; a2's stay
  // An empty list removes every account row; own devices and device-id contacts stay.
  answer_once("GET", "/v1/contacts", 200, "[]");
  auto empty = sync_server_contacts();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
  const auto left = stored_contacts();
  ASSERT_EQ(left.size(), 2u);
  // The three remaining a2 rows are gone, 5 - 3 = 2, and what is left are the rows that never had
  // an account_id.
  for (const auto& c : left) EXPECT_FALSE(c.account_id.has_value());
}

TEST_F(ServiceContactsTest, AnswersAndInputsAreCheckedBeforeAnythingIsStored) {
  struct Case {
    std::string body;
    std::string error;
  };
  // An empty error marks a case that must succeed. The id 1.0 is refused although its value is
  // whole, and "Accepted" with a capital does not count as accepted, so it gives 0 like a pending
  // request.
  for (const Case& c :
       std::vector<Case>{{R"({"id":1.0,"status":"pending"})", "bad contact request response"},
                         {R"({"status":"pending"})", "bad contact request response"},
                         {R"({"id":3,"status":"Accepted"})", ""}}) {
    answer_once("POST", "/v1/contacts", 200, c.body);
    auto sent = add_contact_by_handle("bob");
    if (c.error.empty()) {
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(*sent, 0u);
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_TRUE(sent.error().full_text().starts_with(c.error)) << sent.error().full_text();
    }
  }
  // For the third body, one refused entry fails the whole list instead of being skipped.
  for (const std::string body :
       {"{}", "null",
        R"([{"id":1,"direction":"incoming","status":"pending",)"
        R"("profile":{"account_id":"a","handle":"h","devices":[]},"created_at":1}])"}) {
    answer_once("GET", "/v1/contact-requests", 200, body);
    auto listed = list_contact_requests();
    ASSERT_FALSE(listed.has_value()) << body;
    EXPECT_TRUE(listed.error().full_text().starts_with("bad contact requests response"));
  }
  EXPECT_EQ(add_contact_by_handle("ab").error().full_text(), "handle must be 3–32 characters");
  EXPECT_EQ(remove_server_contact(std::string(64, 'A')).error().message(), "bad account ID");

  ASSERT_TRUE(engine::set_setting("cloud_token", "").has_value());
  // From here on the calls see an unused directory with no account in it.
  core::engine::testing::ScopedEnv fresh("APPDATA", (dir_.path() / "other").string());
  // The log size is compared again at the end, to prove that these refusals were made without
  // sending a request.
  const std::size_t before = fake_.log().size();
  EXPECT_EQ(add_contact_by_handle("bob").error().full_text(), "create or join an account first");
  EXPECT_EQ(list_contact_requests().error().full_text(), "create or join an account first");
  EXPECT_EQ(sync_server_contacts().error().full_text(), "create or join an account first");
  // The decision word is checked before the account: "maybe" fails as a word, while "block" is
  // valid and gets as far as the account check.
  EXPECT_EQ(decide_contact_request(1, "maybe").error().full_text(), "bad contact decision");
  EXPECT_EQ(decide_contact_request(1, "block").error().full_text(),
            "create or join an account first");
  EXPECT_EQ(fake_.log().size(), before);
}

// No account is created here, so the token and phone settings start out unset.
class EnrolmentTest : public cloud::testing::CloudTest {};

TEST_F(EnrolmentTest, PhoneEnrolmentStoresTheTokenAndThePhoneAsTyped) {
  ASSERT_TRUE(request_enroll_code("+1 555-0100").has_value());
  auto again = request_enroll_code("+1 555-0100");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().full_text(),
            "a code was just sent — wait a minute before requesting another");
  // A 429 for another number gives the same text as the refusal above; the service's own message
  // "slow" is not shown.
  answer_once("POST", "/v1/enroll", 429, R"({"message":"slow"})");
  EXPECT_EQ(request_enroll_code("+2").error().full_text(),
            "a code was just sent — wait a minute before requesting another");

  auto wrong = verify_enroll_code("+1 555-0100", "000000x");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().full_text(), "that code is not right");
  EXPECT_FALSE(engine::get_setting("cloud_token")->has_value());
  // The token is a number, not a string, so the answer is refused and the phone is not stored
  // either.
  answer_once("POST", "/v1/verify", 200, R"({"token":5})");
  EXPECT_EQ(verify_enroll_code("+1 555-0100", "1").error().full_text(), "bad server response");
  EXPECT_FALSE(engine::get_setting("cloud_phone")->has_value());

  // The code the fake service issued still works after the failed attempts.
  const std::string code = fake_.state().enroll_codes.at("+1 555-0100");
  ASSERT_TRUE(verify_enroll_code("+1 555-0100", code).has_value());
  // The number is kept with its space and dash. The first * opens the result, the second the
  // optional setting.
  EXPECT_EQ(**engine::get_setting("cloud_phone"), "+1 555-0100");
  const auto body = nlohmann::json::parse(fake_.log().back().body);
  EXPECT_EQ(body["device_id"], *engine::this_device_id());
  // Enrolment alone is no account: nothing is published.
  auto published = publish_device_name();
  ASSERT_TRUE(published.has_value());
  // Success with an empty optional means there was nothing to publish, as opposed to an error.
  EXPECT_FALSE(published->has_value());

  core::engine::testing::ScopedEnv closed("BRINDLECOVE_SERVER", closed_origin());
  EXPECT_TRUE(request_enroll_code("+3").error().full_text().starts_with(
      "could not reach the Brindlecove server: "));
}

}  // namespace
}  // namespace bc::core::account
