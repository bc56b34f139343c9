// The account operations against the fake service over real HTTP, with real data directories:
// each installation is a data directory of its own (identity, account.key, history.db).
#include "core/account/account_ops.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "core/cloud/cloud_test_support.hpp"
#include "core/cloud/server_contacts.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/device_name.hpp"
#include "core/engine/identity.hpp"
#include "core/engine/settings.hpp"
#include "platform/no_replace_testing.hpp"

namespace bc::core::account {
namespace {

using nlohmann::ordered_json;

// A second installation: its own data directory, made current while `use` runs.
class Installation {
 public:
  // Only keeps the name; nothing is written until use runs.
  explicit Installation(std::string name) : name_(std::move(name)) {}
  // Stores the name again on each call, while the directory lives as long as the object. Identity,
  // key, settings and contacts therefore carry over from one use to the next. Whatever f returns
  // is handed back to the test.
  template <class F>
  auto use(F&& f) {
    core::engine::testing::ScopedEnv env("APPDATA", dir_.path().string());
    (void)engine::store_device_name(name_);
    return f();
  }

 private:
  // Separate directories give separate identities, so two installations look like two computers to
  // the fake service.
  core::engine::testing::TempDir dir_;
  std::string name_;
};

// The fixture's own data directory plays the first computer; code outside an Installation's use
// runs there. The fake service behind it is shared by all installations of a test, which lets them
// meet in one account.
class AccountOpsTest : public cloud::testing::CloudTest {
 protected:
  // The spaces around the name are deliberate: the tests expect "Office PC" in statements, so they
  // also show that the checked name is the one sent.
  void SetUp() override { ASSERT_TRUE(engine::store_device_name("  Office PC  ").has_value()); }

  // Returns copies in log order and matches the path alone, not the method. Tests compare sizes
  // before and after a call to show that nothing was sent.
  std::vector<bc::tests::LoggedRequest> requests(const std::string& path) {
    std::vector<bc::tests::LoggedRequest> out;
    for (auto& r : fake_.log()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // An unset key and a failed read both come back as none.
  std::optional<std::string> setting(std::string_view key) {
    auto v = engine::get_setting(key);
    return v ? *v : std::nullopt;
  }
  // A failed listing looks like an empty one, so the tests that rely on a removal first check that
  // the row was there.
  std::vector<contacts::Contact> contacts_now() {
    auto db = engine::history_db_path();
    auto all = contacts::list_contacts(*db);
    return all ? *all : std::vector<contacts::Contact>{};
  }
};

// Keeps empty pieces: "a\n" gives "a" and "". A statement with a stray break at its end would thus
// show one line too many. On the last piece find returns npos, and substr clips the oversized
// length.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// The key comes from an id in the body, because account and device ids are public keys in hex.
// Text that is not hex counts as a failed check. libsodium returns 0 for a valid signature.
bool verifies(const std::string& sig_hex, const std::string& key_hex, const std::string& text) {
  unsigned char sig[64];
  unsigned char key[32];
  if (sodium_hex2bin(sig, 64, sig_hex.data(), sig_hex.size(), nullptr, nullptr, nullptr) != 0 ||
      sodium_hex2bin(key, 32, key_hex.data(), key_hex.size(), nullptr, nullptr, nullptr) != 0) {
    return false;
  }
  return crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), key) == 0;
}

TEST_F(AccountOpsTest, CreateSendsOneSignedStatementInRecordOrderAndStoresTheSession) {
  // Spaces, at sign and capital must all be gone by the time the handle is signed, sent and
  // stored: everything below expects "ann".
  auto created = create_account("  @Ann ");
  ASSERT_TRUE(created.has_value()) << created.error().full_text();
  const auto sent = requests("/v1/account/create");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("authorization").has_value());
  const auto body = ordered_json::parse(sent[0].body);
  std::vector<std::string> keys;
  // ordered_json keeps the order found in the text; the plain json type would sort the names and
  // hide a wrong order.
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "handle", "device_id", "device_name",
                                            "nonce", "issued_at", "account_sig", "device_sig"}));
  EXPECT_TRUE(body["issued_at"].is_number_unsigned());
  EXPECT_EQ(body["handle"], "ann");
  EXPECT_EQ(body["device_name"], "Office PC");
  // Sixteen bytes at two hex digits each.
  EXPECT_EQ(body["nonce"].get<std::string>().size(), 32u);
  // Rebuilt from the body that was really sent, so the signatures are checked against what the
  // service can see and not against values kept by the client.
  const std::string statement = create_statement(
      body["account_id"].get<std::string>(), "ann", body["device_id"].get<std::string>(),
      "Office PC", body["nonce"].get<std::string>(), body["issued_at"].get<std::uint64_t>());
  const auto lines = split_lines(statement);
  // One operation line and six fields; an eighth would mean a trailing or embedded line break.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "brindlecove/account/create/1");
  // Each signature is checked with the id it vouches for; swapping the two keys would fail here.
  EXPECT_TRUE(verifies(body["account_sig"], body["account_id"], statement));
  EXPECT_TRUE(verifies(body["device_sig"], body["device_id"], statement));
  EXPECT_EQ(body["device_id"], *engine::this_device_id());

  EXPECT_EQ(created->profile.handle, "ann");
  EXPECT_EQ(created->profile.account_id, body["account_id"]);
  // The creating device is itself the first one listed.
  ASSERT_EQ(created->profile.devices.size(), 1u);
  EXPECT_TRUE(setting("cloud_token").has_value());
  EXPECT_EQ(setting("account_id"), created->profile.account_id);
  EXPECT_EQ(setting("account_handle"), "ann");
  // Reads the key file again, so it shows that the saved key is the one whose code was handed out.
  EXPECT_EQ(current_recovery_code(), created->recovery_code);
  // The token is nowhere in what the page is given.
  EXPECT_EQ(created->recovery_code.find(*setting("cloud_token")), std::string::npos);

  // A second create differs in nonce and is refused: this installation has its account key.
  const std::size_t before = requests("/v1/account/create").size();
  auto again = create_account("ann2");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().full_text(), "this installation already belongs to a different account");
  EXPECT_EQ(requests("/v1/account/create").size(), before);  // refused before any request
}

// Walks through failures at different stages: a refusal by the service, two unreadable records, a
// bare error status, a broken transfer and an unreachable server. After all of them the settings
// and the key slot must still be empty, or a later create would be blocked.
TEST_F(AccountOpsTest, ARefusedOrUnreadableCreateStoresNothing) {
  Installation other("Other");
  // Another installation takes the handle first, so the key check here stays out of the way and
  // the refusal comes from the service.
  ASSERT_TRUE(other.use([] { return create_account("taken"); }).has_value());

  // Capitalised on purpose: it collides only because it is normalised to "taken".
  auto taken = create_account("Taken");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().full_text(), "that handle is already taken");
  // A success status with the token missing; the account must not be stored on the strength of the
  // status alone.
  answer_once("POST", "/v1/account/create", 200,
              R"({"profile":{"account_id":"a","handle":"h","devices":[]}})");
  auto no_token = create_account("fresh");
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().full_text(), "bad account response: missing field `token`");
  // An ordinary JSON parse would keep one of the two tokens without complaint; the strict reader
  // must refuse instead.
  answer_once("POST", "/v1/account/create", 200, R"({"token":"t","token":"u","profile":{}})");
  auto twice = create_account("fresh");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().full_text(), "bad account response: duplicate field `token`");
  // With no message in the body, the error text falls back to the status number.
  answer_once("POST", "/v1/account/create", 503, "");
  auto down = create_account("fresh");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().full_text(), "the server refused the request (HTTP 503)");
  // The body stops early, which counts as a failure of the transfer and not as a bad record, so
  // the message begins differently from those above.
  fake_.inject(
      "POST", "/v1/account/create",
      bc::tests::Fault{.status = 200, .body = R"({"token":"t","profile":)", .cut_body = true});
  auto cut = create_account("fresh");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().full_text().starts_with("could not reach the Brindlecove server: "))
      << cut.error().full_text();

  // Checked once for the five failures above; one write by any of them would show here.
  for (const char* key : {"cloud_token", "account_id", "account_handle"}) {
    EXPECT_FALSE(setting(key).has_value()) << key;
  }
  // The arrow looks into the outer result, so this expects a successful read that finds no key.
  EXPECT_FALSE(read_account_key()->has_value());

  // Stays in force to the end of the test, so the unreachable server has to be the last case.
  core::engine::testing::ScopedEnv closed("BRINDLECOVE_SERVER", closed_origin());
  auto unreachable = create_account("fresh");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(
      unreachable.error().full_text().starts_with("could not reach the Brindlecove server: "));
  EXPECT_FALSE(read_account_key()->has_value());
}

// Follows one invitation through its life: waiting, joined by typed code, reported to the inviting
// side, then used up.
TEST_F(AccountOpsTest, ASecondComputerJoinsByInvitationAndBothListTheTwoDevices) {
  auto created = create_account("ann");
  ASSERT_TRUE(created.has_value()) << created.error().full_text();
  auto invite = create_account_invite();
  ASSERT_TRUE(invite.has_value()) << invite.error().full_text();
  EXPECT_TRUE(invite->payload.starts_with("qzaccount1:"));
  EXPECT_EQ(invite->code.size(), 8u);
  // Asked before anybody joins, to show that a waiting invitation is an answer and not an error.
  auto waiting = fetch_invite_status(invite->payload);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().full_text();
  EXPECT_FALSE(waiting->joined.has_value());

  Installation laptop("Laptop");
  std::string typed = invite->code;
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Imitates a person copying the code by hand: lower case, a hyphen in the middle and loose
  // spaces, such as "  ab12-cd34 ".
  typed = "  " + typed.substr(0, 4) + "-" + typed.substr(4) + " ";
  auto joined = laptop.use([&] { return join_account(typed); });
  ASSERT_TRUE(joined.has_value()) << joined.error().full_text();
  EXPECT_EQ(joined->handle, "ann");
  EXPECT_EQ(joined->devices.size(), 2u);
  const auto join_body = ordered_json::parse(requests("/v1/account/join").at(0).body);
  // Six members: the invitation, four values of the device and one signature.
  EXPECT_EQ(join_body.size(), 6u);
  // The service sees the code as it was issued, not as it was typed.
  EXPECT_EQ(join_body["invite"], invite->code);
  EXPECT_FALSE(join_body.contains("account_sig"));
  // Checks inside use expect rather than assert, because gtest's fatal assertions need a function
  // returning void and this lambda returns an int.
  laptop.use([&] {
    EXPECT_FALSE(read_account_key()->has_value());  // a join writes no key
    EXPECT_FALSE(current_recovery_code().has_value());
    // The profile lists two devices but the laptop stores one, since it does not keep itself as a
    // contact.
    auto devices = contacts::list_contacts(*engine::history_db_path(), contacts::kDeviceKind);
    EXPECT_TRUE(devices.has_value() && devices->size() == 1u);
    // An expectation does not stop the test, so the size is checked again before the element is
    // read.
    if (devices && devices->size() == 1u) {
      EXPECT_EQ((*devices)[0].name, "Office PC");
    }
    return 0;
  });

  // Asks by payload although the laptop joined with the code: both name the same invitation.
  auto status = fetch_invite_status(invite->payload);
  ASSERT_TRUE(status.has_value()) << status.error().full_text();
  ASSERT_TRUE(status->joined.has_value());
  EXPECT_EQ(status->joined->name, "Laptop");
  // The join refreshed this side: the laptop is now an own device here.
  const auto here = contacts_now();
  // This side made no other call after the join, so the row can only come from the refresh inside
  // fetch_invite_status.
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].kind, "device");
  EXPECT_EQ(here[0].name, "Laptop");

  // The invitation took its one device.
  Installation third("Third");
  // Uses the payload this time, which shows that joining by code used up both forms.
  auto late = third.use([&] { return join_account(invite->payload); });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().full_text(), "that invitation is not valid any more");
}

TEST_F(AccountOpsTest, AnInvitationWithALineBreakInsideSendsNoJoin) {
  ASSERT_TRUE(create_account("ann").has_value());
  auto invite = create_account_invite();
  ASSERT_TRUE(invite.has_value()) << invite.error().full_text();
  // The first 20 characters hold the 11 of the prefix and 9 of the payload, so the break falls
  // inside the payload. The text then fails as a payload and is far too long for a code.
  const std::string broken = invite->payload.substr(0, 20) + "\n" + invite->payload.substr(20);
  Installation laptop("Laptop");
  auto joined = laptop.use([&] { return join_account(broken); });
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().full_text(), "that device code is not valid");
  EXPECT_TRUE(requests("/v1/account/join").empty());
  // This installation has a token, so the error comes from reading the text and not from a missing
  // link.
  auto status = fetch_invite_status(broken);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().full_text(), "that device code is not valid");
  EXPECT_TRUE(requests("/v1/account/invite/status").empty());
}

// The code comes from the key file alone: after a join into another account the key of the
// earlier one is still the only way back into that account, so its code stays available.
TEST_F(AccountOpsTest, AJoinedComputerWithAnOldKeyStillGivesThatKeysCode) {
  Installation bob("Bob");
  // Bob gets a key of his own first; the join further down must neither be stopped by it nor
  // replace it.
  auto bobs = bob.use([] { return create_account("bob"); });
  ASSERT_TRUE(bobs.has_value());
  auto ann = create_account("ann");
  ASSERT_TRUE(ann.has_value());
  auto invite = create_account_invite();
  ASSERT_TRUE(invite.has_value());
  bob.use([&] {
    EXPECT_EQ(current_recovery_code(), bobs->recovery_code);
    auto joined = join_account(invite->payload);
    EXPECT_TRUE(joined.has_value()) << joined.error().full_text();
    // The settings now name Ann's account while the key file still holds Bob's key, the mismatch
    // this test is about.
    EXPECT_EQ(setting("account_id"), ann->profile.account_id);
    EXPECT_TRUE(read_account_key()->has_value());
    EXPECT_EQ(current_recovery_code(), bobs->recovery_code);
    // Whatever the cached account says: still the key's code.
    EXPECT_TRUE(engine::set_setting("account_id", std::string(64, '0')).has_value());
    EXPECT_EQ(current_recovery_code(), bobs->recovery_code);
    return 0;
  });
}

// Covers both sides of the key slot rule: an empty slot or the same key lets recovery through,
// another account's key stops it.
TEST_F(AccountOpsTest, RecoveryCodeRestoresTheAccountOnAnotherComputer) {
  auto created = create_account("ann");
  ASSERT_TRUE(created.has_value());
  Installation spare("Spare");
  auto recovered = spare.use([&] { return recover_account(created->recovery_code); });
  ASSERT_TRUE(recovered.has_value()) << recovered.error().full_text();
  EXPECT_EQ(recovered->account_id, created->profile.account_id);
  EXPECT_EQ(recovered->devices.size(), 2u);
  const auto body = ordered_json::parse(requests("/v1/account/recover").at(0).body);
  // The recovery code leads to the account id only, so no handle is sent or signed.
  EXPECT_FALSE(body.contains("handle"));
  // One member fewer than a create: the same list without the handle.
  EXPECT_EQ(body.size(), 7u);
  spare.use([&] {
    // The key was rebuilt from the code and saved, so formatting it again must give the identical
    // text.
    EXPECT_EQ(current_recovery_code(), created->recovery_code);
    // Recovering again with the same code is fine; the key stays.
    auto again = recover_account(created->recovery_code);
    EXPECT_TRUE(again.has_value()) << again.error().full_text();
    return 0;
  });

  // Another account's code on this installation is refused before any request.
  Installation other("Other");
  // Made elsewhere so that a real, valid code exists which does not belong to the key stored in
  // the fixture's directory.
  auto others = other.use([] { return create_account("zed"); });
  ASSERT_TRUE(others.has_value());
  const std::size_t before = requests("/v1/account/recover").size();
  // Runs in the fixture's directory, which holds Ann's key; the code itself is well formed, so
  // only the key check can refuse it.
  auto refused = recover_account(others->recovery_code);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().full_text(),
            "this installation already belongs to a different account");
  EXPECT_EQ(requests("/v1/account/recover").size(), before);
  // The refused attempt left the earlier session as it was.
  EXPECT_EQ(setting("account_handle"), "ann");
}

// On a file system without RENAME_NOREPLACE (a network home folder) the key is still saved once
// the service has made the account, by create and by recovery alike: an account whose key was
// never saved could not be recovered by anyone.
TEST_F(AccountOpsTest, CreateAndRecoverSaveTheKeyWhereTheFileSystemLacksTheNoReplaceFlag) {
  // Active until the test ends, so it covers the key saves of both installations.
  platform::no_replace_testing::ScopedFlagError flag(EINVAL);
  // The count is compared as a difference, so refusals counted earlier do not matter.
  const auto refused_before = platform::no_replace_testing::refused_count();
  auto created = create_account("ann");
  ASSERT_TRUE(created.has_value()) << created.error().full_text();
  EXPECT_EQ(current_recovery_code(), created->recovery_code);
  EXPECT_EQ(setting("account_id"), created->profile.account_id);
  Installation spare("Spare");
  auto recovered = spare.use([&] { return recover_account(created->recovery_code); });
  ASSERT_TRUE(recovered.has_value()) << recovered.error().full_text();
  spare.use([&] {
    EXPECT_EQ(current_recovery_code(), created->recovery_code);
    return 0;
  });
  // At least one refusal for each of the two saves; without this check the test could pass without
  // ever meeting the missing flag.
  EXPECT_GE(platform::no_replace_testing::refused_count() - refused_before, 2u);
}

// Tests the fake itself: the other tests prove little unless it refuses what the real protocol
// forbids. The requests go out through a bare HTTP client, past the code under test.
TEST_F(AccountOpsTest, TheFakeRefusesStatementsWithWrongBytes) {
  auto created = create_account("ann");
  ASSERT_TRUE(created.has_value());
  const auto sent = ordered_json::parse(requests("/v1/account/create").at(0).body);
  httplib::Client client(fake_.origin());
  // Replaying the very same statement, reordering it, or changing one signed byte is refused.
  auto replay = client.Post("/v1/account/create", sent.dump(2), "application/json");
  // Nothing in the body changed, so signatures and order are fine and the conflict comes from
  // sending it twice.
  EXPECT_EQ(replay->status, 409);
  ordered_json reordered = ordered_json::object();
  // Handle and account id trade places; values and signatures stay as they were.
  for (const char* k : {"handle", "account_id", "device_id", "device_name", "nonce", "issued_at",
                        "account_sig", "device_sig"}) {
    reordered[k] = sent[k];
  }
  // The nonce is already used here too, yet the answer is 400 and not 409, so the fake looks at
  // the order first.
  EXPECT_EQ(client.Post("/v1/account/create", reordered.dump(), "application/json")->status, 400);
  ordered_json tampered = sent;
  tampered["device_name"] = "Evil PC";
  // A new nonce keeps this from being refused as a replay; what remains wrong is that the
  // signatures no longer fit the text.
  tampered["nonce"] = std::string(32, 'a');
  EXPECT_EQ(client.Post("/v1/account/create", tampered.dump(), "application/json")->status, 403);
  EXPECT_EQ(client.Post("/v1/account/create", "{\"account_id\": 5", "application/json")->status,
            400);
  // Contacts need a token, and this client sends none.
  EXPECT_EQ(client.Post("/v1/contacts", "[]", "application/json")->status, 401);
}

TEST_F(AccountOpsTest, HandlesAreCheckedLowerCaseAndChangedOnlyWithAToken) {
  struct Case {
    int status;
    std::string body;
    // None stands for an expected error, whose text is then in the last member.
    std::optional<bool> free;
    std::string error;
  };
  // Only 404 means free. The 204 row covers a success status other than 200, and the 500 row shows
  // that the service's own message is passed on.
  const std::vector<Case> cases = {
      {404, "", true, ""},
      {200, "", false, ""},
      {204, "", false, ""},
      {500, R"({"message":"down for a bit"})", std::nullopt, "down for a bit"}};
  for (const auto& c : cases) {
    answer_once("GET", "/v1/handles/ann-b", c.status, c.body);
    // Capitals and at sign must be gone before the URL is built, or the answer prepared for
    // /v1/handles/ann-b would not be used.
    auto free = handle_available("@Ann-B");
    ASSERT_EQ(free.has_value(), c.free.has_value()) << c.status;
    if (c.free)
      EXPECT_EQ(*free, *c.free);
    else
      EXPECT_EQ(free.error().full_text(), c.error);
  }
  auto short_handle = handle_available("ab");
  ASSERT_FALSE(short_handle.has_value());
  EXPECT_EQ(short_handle.error().full_text(), "handle must be 3–32 characters");
  // Two characters are below the minimum, and the rule is applied locally before a request is
  // made.
  EXPECT_EQ(fake_.count("GET", "/v1/handles/ab"), 0u);

  // The handle itself is fine, so the missing token is the only reason to fail.
  auto unlinked = change_handle("newname");
  ASSERT_FALSE(unlinked.has_value());
  EXPECT_EQ(unlinked.error().full_text(), "this device is not linked to an account");
  EXPECT_EQ(fake_.count("POST", "/v1/account/handle"), 0u);

  ASSERT_TRUE(create_account("ann").has_value());
  // No prepared answer this time: the fake replies from the account just made, which holds "ann".
  EXPECT_FALSE(*handle_available("ANN"));
  auto changed = change_handle("Ann_2");
  ASSERT_TRUE(changed.has_value()) << changed.error().full_text();
  EXPECT_EQ(changed->handle, "ann_2");
  EXPECT_EQ(setting("account_handle"), "ann_2");
  // Answers with another handle than the one asked for, to tell apart storing the request from
  // storing the answer.
  answer_once(
      "POST", "/v1/account/handle", 200,
      R"({"account_id":")" + *setting("account_id") + R"(","handle":"other","devices":[]})");
  answer_once("GET", "/v1/contacts", 500, "");  // the sync after it fails: ignored
  auto answered = change_handle("third");
  ASSERT_TRUE(answered.has_value()) << answered.error().full_text();
  // The answer's handle won over "third", and it was stored although the contact sync failed.
  EXPECT_EQ(setting("account_handle"), "other");
}

// Goes from an unlinked installation to a linked pair, then removes the laptop with a refusal and
// a success, and finally a device the account never had.
TEST_F(AccountOpsTest, ProfileFetchAndDeviceRemoval) {
  auto unlinked = fetch_account_profile();
  ASSERT_FALSE(unlinked.has_value());
  EXPECT_EQ(unlinked.error().full_text(), "this device is not linked to a Brindlecove account");
  EXPECT_EQ(fake_.count("GET", "/v1/account"), 0u);

  auto bad = remove_account_device("xyz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().full_text().starts_with("bad device ID: "));
  // The whole log is empty, so the name publishing tried by the earlier profile fetch sent nothing
  // without a token either.
  EXPECT_TRUE(fake_.log().empty());

  ASSERT_TRUE(create_account("ann").has_value());
  auto invite = create_account_invite();
  Installation laptop("Laptop");
  auto joined = laptop.use([&] { return join_account(invite->code); });
  ASSERT_TRUE(joined.has_value());
  // Prepared for the publishing step that comes before the profile request; its failure must not
  // reach the caller.
  answer_once("POST", "/v1/account/device-name", 500, "");  // publishing fails: still a profile
  auto profile = fetch_account_profile();
  ASSERT_TRUE(profile.has_value()) << profile.error().full_text();
  ASSERT_EQ(profile->devices.size(), 2u);
  std::string laptop_id;
  // The answer does not say which entry is the other computer, so it is found by the name it
  // joined with.
  for (const auto& d : profile->devices) {
    if (d.name == "Laptop") laptop_id = d.device_id;
  }
  // The laptop joined from its own side; this row appeared here through the profile fetch above.
  ASSERT_EQ(contacts_now().size(), 1u);

  // Good for one request only: the first removal is refused, the second reaches the fake's normal
  // handling.
  answer_once("DELETE", "/v1/account/devices/" + laptop_id, 403, R"({"message":"not yours"})");
  auto refused = remove_account_device(laptop_id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().full_text(), "not yours");
  // The row survives the refusal, so the user still sees the device and can try again.
  EXPECT_EQ(contacts_now().size(), 1u);

  ASSERT_TRUE(remove_account_device(laptop_id).has_value());
  EXPECT_TRUE(contacts_now().empty());
  // One for the refused attempt and one for the successful one.
  EXPECT_EQ(fake_.count("DELETE", "/v1/account/devices/" + laptop_id), 2u);
  // The removed laptop's token is dead at the service.
  laptop.use([] {
    // The laptop still has its token in its own settings, so the call gets past the local check
    // and fails at the service.
    auto gone = fetch_account_profile();
    EXPECT_FALSE(gone.has_value());
    return 0;
  });

  // A device the account does not list: the GET, no DELETE, and the local row goes.
  Installation stray("Stray");
  // This installation never joins; it only supplies a well-formed device id that the account does
  // not know.
  const std::string stray_id = stray.use([] { return *engine::this_device_id(); });
  // Written by hand, since the service would not send a row for an unlisted device.
  ASSERT_TRUE(contacts::upsert_contact(*engine::history_db_path(), "Stray", stray_id, "device")
                  .has_value());
  const std::size_t gets = fake_.count("GET", "/v1/account");
  ASSERT_TRUE(remove_account_device(stray_id).has_value());
  // Exactly one more request, the look at the device list, which then makes the DELETE
  // unnecessary.
  EXPECT_EQ(fake_.count("GET", "/v1/account"), gets + 1);
  EXPECT_EQ(fake_.count("DELETE", "/v1/account/devices/" + stray_id), 0u);
  EXPECT_TRUE(contacts_now().empty());
}

// Needs neither service nor data directory, so it uses no fixture. Each row gives a text and the
// expected invitation, with none for a refusal.
TEST(ParseInviteTest, NormalisesCodesAndPayloads) {
  struct Case {
    std::string text;
    std::optional<std::string> invite;
  };
  // The shortest payload allowed: with the 11-byte prefix it makes 43 bytes, and one character
  // fewer must fail.
  const std::string p32(32, 'p');
  // The longest payload allowed, 267 bytes with its prefix; 257 characters are one too many.
  std::string p256(256, 'q');
  // A space in the middle shows that payloads are kept as they are, whereas in a code it would be
  // dropped.
  p256[128] = ' ';
  const std::vector<Case> cases = {
      {" ab12-cd34 ", "AB12CD34"},
      {"ab12 cd34", "AB12CD34"},
      {"a-b-1-2-c-d-3-4", "AB12CD34"},
      {"abc-defß", "ABCDEFSS"},
      {"ab12cd3", std::nullopt},
      {"ab12cd345", std::nullopt},
      {"ab12_cd3", std::nullopt},
      {"ab12\tcd34", std::nullopt},
      {"qzaccount1:" + p32, p32},
      {"qzaccount1:" + p32.substr(1), std::nullopt},
      {"qzaccount1:" + std::string(257, 'x'), std::nullopt},
      {"QZACCOUNT1:" + p32, std::nullopt},
      {"qzaccount1:" + p256, p256},
      // A line break inside the payload would shift the lines of the signed join statement.
      {"qzaccount1:" + p32.substr(0, 16) + "\n" + p32.substr(16), std::nullopt},
      {"qzaccount1:" + p32.substr(0, 16) + "\r" + p32.substr(16), std::nullopt},
      {"qzaccount1:" + p32.substr(0, 16) + "\r\n" + p32.substr(16), std::nullopt},
      {"qzaccount1:" + p32 + "\nAAAA", std::nullopt},
      // Around the text, a line break is only white space.
      {"\nqzaccount1:" + p32 + "\r\n", p32},
  };
  for (const auto& c : cases) {
    auto invite = parse_invite(c.text);
    // Stops at the first wrong row, because the lines below read the value or the error according
    // to the expectation.
    ASSERT_EQ(invite.has_value(), c.invite.has_value()) << c.text;
    if (c.invite)
      EXPECT_EQ(*invite, *c.invite);
    else
      EXPECT_EQ(invite.error().full_text(), "that device code is not valid");
  }
}

TEST_F(AccountOpsTest, InvitationAnswersAreReadStrictly) {
  auto no_token = create_account_invite();
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().full_text(), "create or join a Brindlecove account first");
  // The text would fail as well, so getting the token message shows which check comes first.
  auto no_token_status = fetch_invite_status("not a code at all");
  ASSERT_FALSE(no_token_status.has_value());
  EXPECT_EQ(no_token_status.error().full_text(), "this device is not linked to an account");
  EXPECT_TRUE(fake_.log().empty());

  // Supplies the token that the remaining calls need, without creating an account through the code
  // under test.
  enroll();
  // The payload is shorter than parse_invite would accept; here it is handed on as received,
  // without that check.
  answer_once("POST", "/v1/account/invite", 200, R"({"payload":"qzaccount1:x","expires_at":5})");
  auto no_code = create_account_invite();
  ASSERT_TRUE(no_code.has_value());
  EXPECT_EQ(no_code->code, "");
  // The code may be absent but not null, unlike the joined member further down.
  answer_once("POST", "/v1/account/invite", 200, R"({"payload":"p","code":null,"expires_at":5})");
  EXPECT_TRUE(create_account_invite().error().full_text().starts_with("bad account invitation: "));
  // A number written as a string is refused, not converted.
  answer_once("POST", "/v1/account/invite", 200, R"({"payload":"p","expires_at":"5"})");
  EXPECT_TRUE(create_account_invite().error().full_text().starts_with("bad account invitation: "));

  // An absent member and an explicit null both mean that nobody has joined.
  for (const std::string body : {"{}", R"({"joined":null})"}) {
    answer_once("POST", "/v1/account/invite/status", 200, body);
    auto status = fetch_invite_status("ABCD-1234");
    ASSERT_TRUE(status.has_value()) << body;
    EXPECT_FALSE(status->joined.has_value());
  }
  EXPECT_EQ(fake_.count("GET", "/v1/account"), 0u);  // no refresh without a joined device
  // A present device must be complete: the message names the member that is lacking.
  answer_once("POST", "/v1/account/invite/status", 200,
              R"({"joined":{"name":"x","created_at":1}})");
  EXPECT_EQ(fetch_invite_status("ABCD1234").error().full_text(),
            "bad invitation status: missing field `device_id`");
  answer_once("POST", "/v1/account/invite/status", 200,
              R"({"joined":{"device_id":"d","name":"x","created_at":1}})");
  auto joined = fetch_invite_status("ABCD1234");  // the refresh fails here: still the status
  ASSERT_TRUE(joined.has_value());
  // Only the three members of the answer were needed, so the device is reported even though no
  // such device exists at the service.
  EXPECT_EQ(joined->joined->name, "x");
  const auto sent = requests("/v1/account/invite/status");
  // The last request holds the bare code; the hyphenated "ABCD-1234" of the loop above is
  // normalised to the same eight characters.
  EXPECT_EQ(nlohmann::json::parse(sent.back().body)["invite"], "ABCD1234");
}

}  // namespace
}  // namespace bc::core::account
