// The contact, account, enrolment and plan commands through the dispatcher, against the fake
// service over real HTTP, with a real data directory.
#include "desktop/commands/account_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/engine/damaged_databases.hpp"
#include "core/engine/device_name.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/test_support.hpp"
#include "core/testing/test_keys.hpp"
#include "desktop/commands/inbox_loop.hpp"
#include "desktop/commands/test_support.hpp"
#include "tests/fake_service/fake_service.hpp"

namespace bc::desktop::commands {
namespace {

// Sends commands through a real dispatcher with the standard bodies, against a fake service and a
// fresh data directory. The order of the fields matters: the environment variables are built from
// the directory and the fake service above them, the context points at the spawner, and the
// dispatcher uses the context. Destruction runs in reverse, so the dispatcher goes before what it
// relies on.
class AccountCommandsTest : public ::testing::Test {
 protected:
  struct Answer {
    bool resolved;
    std::string text;
  };
  Answer call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    auto result = testing::dispatch(dispatcher_, std::move(name), std::move(args));
    // A command must be answered exactly once, neither dropped nor answered twice. This is an
    // EXPECT because gtest's fatal assertions only work in functions that return void.
    EXPECT_EQ(result.answers->count, 1);
    return {result.answers->resolved, result.answers->text};
  }
  std::string ok(std::string name, nlohmann::json args = nlohmann::json::object()) {
    // The name is copied while the arguments are moved, since the failure message below still
    // needs the name.
    auto answer = call(name, std::move(args));
    EXPECT_TRUE(answer.resolved) << name << ": " << answer.text;
    return answer.text;
  }
  std::string refused(std::string name, nlohmann::json args = nlohmann::json::object()) {
    auto answer = call(name, std::move(args));
    EXPECT_FALSE(answer.resolved) << name << ": " << answer.text;
    return answer.text;
  }

  core::engine::testing::TempDir dir_;
  core::engine::testing::ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  bc::tests::FakeService fake_;
  core::engine::testing::ScopedEnv server_{"BRINDLECOVE_SERVER", fake_.origin()};
  testing::ThreadSpawner spawner_;
  Context context_{.spawner = &spawner_};
  Dispatcher dispatcher_{context_, standard_bodies()};
};

// Starts from an empty data directory, so no account, contact or phone is stored. Queries about
// local state answer null or an empty list, and the others are refused, each with its own wording.
TEST_F(AccountCommandsTest, UnlinkedInstallationAnswersWithTheTextsOfEachCommand) {
  EXPECT_EQ(ok("account_cached"), "null");
  EXPECT_EQ(ok("account_recovery_code"), "null");
  EXPECT_EQ(ok("enrolled_phone"), "null");
  EXPECT_EQ(ok("contact_list"), "[]");
  EXPECT_EQ(refused("plan_info"),
            "not enrolled — plans apply to enrolled devices (everything P2P is unlimited anyway)");
  EXPECT_EQ(refused("contact_requests"), "create or join an account first");
  EXPECT_EQ(refused("contact_sync"), "create or join an account first");
  // The decision word is checked before the account: with no account linked, the capitalised
  // "Accept" still gets the complaint about the decision. The accepted spelling is lower case, as
  // the last test uses it.
  EXPECT_EQ(refused("contact_decide", {{"id", 7}, {"decision", "Accept"}}), "bad contact decision");
  // Here too the argument is judged first: "ab" has two characters, one short of the minimum, and
  // that is reported rather than the missing account.
  EXPECT_EQ(refused("contact_add_handle", {{"handle", "ab"}}), "handle must be 3–32 characters");
  EXPECT_EQ(refused("account_profile"), "this device is not linked to a Brindlecove account");
  EXPECT_EQ(refused("account_set_handle", {{"handle", "abc"}}),
            "this device is not linked to an account");
  EXPECT_EQ(refused("account_invite"), "create or join a Brindlecove account first");
  EXPECT_EQ(refused("account_invite_status", {{"payload", "x"}}),
            "this device is not linked to an account");
  EXPECT_EQ(refused("account_join", {{"payload", "short"}}), "that device code is not valid");
  EXPECT_EQ(refused("account_recover", {{"recoveryCode", "QZREC2"}}),
            "that is not a Brindlecove recovery code");
  EXPECT_EQ(refused("account_handle_available", {{"handle", "a"}}),
            "handle must be 3–32 characters");
  EXPECT_TRUE(
      refused("account_remove_device", {{"deviceId", "xyz"}}).starts_with("bad device ID: "));
  EXPECT_EQ(refused("account_create", {}),
            "invalid args `handle` for command `account_create`: "
            "command account_create missing required key handle");
  // The fake service logged no request, so each refusal above was decided locally.
  EXPECT_TRUE(fake_.log().empty());
}

// A history that could not be read at start is set aside and begins empty, sign-in included,
// while the account's key stays beside it: the welcome is told there is no account, and the code
// of the key it still holds, with which a recover signs this installation in again.
TEST_F(AccountCommandsTest, AfterAHistoryStartedAfreshTheKeptKeysCodeSignsInAgain) {
  ASSERT_TRUE(core::engine::store_device_name("Desk").has_value());
  const auto created = nlohmann::json::parse(ok("account_create", {{"handle", "Bea"}}));
  const std::string code = created["recovery_code"];
  const std::string account_id = created["profile"]["account_id"];

  const auto db = dir_.path() / "brindlecove" / "history.db";
  {
    // The whole first page, schema and all: nothing of it can be read again.
    std::fstream file(db, std::ios::binary | std::ios::in | std::ios::out);
    // Opening for both reading and writing keeps the rest of the file, where writing alone would
    // truncate it. The enclosing block closes the stream, so the damage is flushed to disk before
    // the check below reads the file.
    file.write(std::string(4096, 'x').data(), 4096);
  }
  auto kept = core::engine::check_history_db_at_start(db);
  // Two layers again: the check itself must succeed, and the optional inside must hold a value,
  // which says the history was set aside. A success with an empty optional means the file was
  // found sound, hence the message.
  ASSERT_TRUE(kept && kept->has_value()) << (kept ? "sound" : kept.error().full_text());

  EXPECT_EQ(ok("account_cached"), "null");
  EXPECT_EQ(ok("account_recovery_code"), "\"" + code + "\"");
  ok("account_recover", {{"recoveryCode", code}});
  // The same account id returns, so this is a sign-in to the old account and not a new one. The
  // handle was created as "Bea" and comes back in lower case.
  EXPECT_EQ(ok("account_cached"), R"({"account_id":")" + account_id + R"(","handle":"bea"})");
}

TEST_F(AccountCommandsTest, CreateAnswersSortedKeysAndTheRecoveryCodeOnce) {
  // The markup in the device name is there to show, further down, that the profile carries it
  // unchanged and not HTML-escaped.
  ASSERT_TRUE(core::engine::store_device_name("Desk <b>&</b>").has_value());
  // A leading @ and capitals are accepted in a handle. After the create below, "ann" is reported
  // as taken, so the different spellings name the same handle.
  EXPECT_EQ(ok("account_handle_available", {{"handle", "@Ann"}}), "true");
  const std::string created = ok("account_create", {{"handle", "Ann"}});
  const auto value = nlohmann::json::parse(created);
  const std::string code = value["recovery_code"];
  EXPECT_EQ(code.size(), 86u);
  EXPECT_TRUE(created.starts_with(R"({"profile":{"account_id":")")) << created;
  // The closing bracket of the devices list comes right before handle, and recovery_code follows
  // the closed profile, which pins the sorted order at both levels.
  EXPECT_NE(created.find(R"(],"handle":"ann"},"recovery_code":")"), std::string::npos) << created;
  EXPECT_NE(created.find(R"({"created_at":)"), std::string::npos);
  // Fetched only to prove that the token stays out of the answers; the double star unwraps the
  // result and then the optional.
  const std::string token = **core::engine::get_setting("cloud_token");
  EXPECT_EQ(created.find(token), std::string::npos);

  EXPECT_EQ(ok("account_recovery_code"), "\"" + code + "\"");
  EXPECT_EQ(
      ok("account_cached"),
      R"({"account_id":")" + std::string(value["profile"]["account_id"]) + R"(","handle":"ann"})");
  const std::string profile = ok("account_profile");
  EXPECT_TRUE(profile.starts_with(R"({"account_id":")"));
  // The profile command has a different order from account_create: handle comes before devices,
  // and each device starts with device_id instead of created_at.
  EXPECT_NE(profile.find(R"(","handle":"ann","devices":[{"device_id":")"), std::string::npos);
  EXPECT_NE(profile.find(R"("name":"Desk <b>&</b>")"), std::string::npos);
  EXPECT_EQ(profile.find(token), std::string::npos);
  EXPECT_EQ(ok("account_handle_available", {{"handle", "ann"}}), "false");

  // Parsed as ordered_json because plain json would sort the keys and hide the order being tested.
  const auto invite = nlohmann::ordered_json::parse(ok("account_invite"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : invite.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"payload", "code", "expires_at", "qr_svg"}));
  EXPECT_NE(invite["qr_svg"].get<std::string>().find("<svg "), std::string::npos);
  EXPECT_EQ(ok("account_invite_status", {{"payload", invite["payload"]}}), "null");
  EXPECT_EQ(refused("account_invite_status", {{"payload", "nope"}}),
            "that device code is not valid");

  EXPECT_NE(ok("account_set_handle", {{"handle", "ann-2"}}).find(R"("handle":"ann-2")"),
            std::string::npos);
  EXPECT_EQ(ok("contact_requests"), "[]");
  EXPECT_EQ(ok("contact_sync"), "0");
  EXPECT_EQ(refused("contact_add_handle", {{"handle", "nobody"}}), "no one uses that handle");

  // The code is read from the key file alone, whatever account the settings name.
  ASSERT_TRUE(core::engine::set_setting("account_id", std::string(64, '0')).has_value());
  EXPECT_EQ(ok("account_recovery_code"), "\"" + code + "\"");
  // A corrupted key file: the code is simply not there.
  std::ofstream(dir_.path() / "brindlecove" / "account.key", std::ios::binary | std::ios::trunc)
      << "short";
  EXPECT_EQ(ok("account_recovery_code"), "null");
  // Unreachable service: the whole chain of the failure.
  core::engine::testing::ScopedEnv closed("BRINDLECOVE_SERVER", "http://127.0.0.1:9");
  // Only the opening is compared, as the rest comes from the transport failure. plan_info gets as
  // far as the network although no phone was enrolled, so creating an account is enough to pass
  // the check that refuses it on a fresh installation.
  EXPECT_TRUE(refused("contact_sync").starts_with("could not reach the Brindlecove server: "));
  EXPECT_TRUE(refused("plan_info").starts_with("could not reach the server: "));
}

TEST_F(AccountCommandsTest, LocalContactCommands) {
  EXPECT_EQ(refused("contact_add", {{"name", "Zed"}, {"deviceId", "not-a-device"}}),
            "that doesn't look like a Brindlecove device ID or address code");
  const std::string device = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  // Both values are sent with surrounding spaces: the name must come back trimmed but with its
  // markup intact, and the padded device id must still be recognised.
  const auto added = nlohmann::json::parse(
      ok("contact_add", {{"name", " <img src=x> "}, {"deviceId", " " + device + " "}}));
  EXPECT_EQ(added["name"], "<img src=x>");
  EXPECT_EQ(added["kind"], "contact");
  EXPECT_EQ(ok("contact_set_nickname", {{"id", added["id"]}, {"nickname", "Z"}}), "true");
  EXPECT_EQ(ok("contact_set_nickname", {{"id", 999}, {"nickname", nullptr}}), "false");
  // The nickname is a lone control character. It is refused for lacking a name, whereas a null or
  // absent nickname is a valid request to clear it.
  EXPECT_EQ(refused("contact_set_nickname", {{"id", added["id"]}, {"nickname", "\x01"}}),
            "needs a name");
  const auto list = nlohmann::json::parse(ok("contact_list"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Z");
  // Leaving the key out works as a clear: the list then shows the name given when the contact was
  // added, so setting "Z" had not overwritten it.
  EXPECT_EQ(ok("contact_set_nickname", {{"id", added["id"]}}), "true");
  EXPECT_EQ(nlohmann::json::parse(ok("contact_list"))[0]["name"], "<img src=x>");
}

TEST_F(AccountCommandsTest, EnrolmentAndPlan) {
  EXPECT_EQ(ok("enroll_start", {{"phone", "+1 555-01 00"}}), "null");
  EXPECT_EQ(refused("enroll_start", {{"phone", "+1 555-01 00"}}),
            "a code was just sent — wait a minute before requesting another");
  // A wrong code is refused but does not use up the right one, which still verifies a few lines
  // below.
  EXPECT_EQ(refused("enroll_verify", {{"phone", "+1 555-01 00"}, {"code", "x"}}),
            "that code is not right");
  // The fake service keeps the code it issued for each number, which stands in for reading it from
  // the phone.
  const std::string code = fake_.state().enroll_codes.at("+1 555-01 00");
  EXPECT_EQ(ok("enroll_verify", {{"phone", "+1 555-01 00"}, {"code", code}}), "null");
  EXPECT_EQ(ok("enrolled_phone"), "\"+1 555-01 00\"");
  // The plan is set with usage first, while the answer expected below has plan first, so the order
  // of these entries does not reach the page.
  fake_.with_state([](bc::tests::FakeState& s) {
    s.plan = {{"usage", {{"live_links", 1}}}, {"plan", "pro"}};
  });
  EXPECT_EQ(ok("plan_info"), R"({"plan":"pro","usage":{"live_links":1}})");
}

// The inbox loop's box about a contact request that stays up until it is closed from outside.
class ClosablePrompter : public Prompter {
 public:
  bool ask_yes_no(const std::string&, const std::string&) override { return false; }
  std::optional<bool> ask_yes_no_closable(const std::string&, const std::string& text,
                                          const std::shared_ptr<PromptCloser>& closer) override {
    auto closed = std::make_shared<std::promise<void>>();
    auto taken_down = closed->get_future();
    // The handler is registered before the box is announced, so a test that has seen the box can
    // close it without missing the handler. The callback shares ownership of the promise, which
    // therefore survives even if this call has already given up waiting. It may run only once,
    // since setting a promise twice throws.
    closer->on_close([closed] { closed->set_value(); });
    {
      std::lock_guard lock(mutex);
      shown.push_back(text);
    }
    changed.notify_all();
    // Bounded only so that a box nothing closes ends the test as a failure, not a hang.
    if (taken_down.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return false;
    // An empty optional means that nobody answered. Returning false would be an answer of no,
    // which is a different thing to the loop.
    return std::nullopt;
  }
  void wait_for_box() {
    std::unique_lock lock(mutex);
    // The predicate covers a box that was shown before this call, whose notification has already
    // passed, as well as spurious wake-ups.
    changed.wait(lock, [this] { return !shown.empty(); });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> shown;  // guarded by mutex
};

class PeopleEvents : public Emitter {
 public:
  bool emit_event(std::string_view event, std::string) override {
    if (event == kPeopleChangedEvent) ++people_changed;
    return true;
  }
  // Atomic because the pass raises its event on the loop's thread while the test reads the count
  // from its own.
  std::atomic<int> people_changed{0};
};

TEST_F(AccountCommandsTest, DecidingARequestOnThePageClosesTheLoopsBoxAboutIt) {
  const auto created = nlohmann::json::parse(ok("account_create", {{"handle", "ann"}}));
  const std::string ann = created["profile"]["account_id"];
  const std::string bob(64, 'b');
  fake_.with_state([&](bc::tests::FakeState& s) {
    s.accounts[bob] = bc::tests::FakeAccount{bob, "bob", {}};
    s.contact_requests[41] =
        bc::tests::FakeContactRequest{41, bob, ann, "pending", 1, 4'000'000'000};
  });

  ClosablePrompter prompter;
  PeopleEvents events;
  Context loop_context;
  loop_context.prompter = &prompter;
  loop_context.emitter = &events;
  InboxLoopState loop_state;
  const InboxService service = service_inbox();
  // The pass blocks inside the prompter, so it needs its own thread. Nothing between here and the
  // join may leave the test early: destroying a thread that is still joinable ends the process, so
  // the checks in between are EXPECT and not ASSERT.
  std::thread loop(
      [&] { core::engine::block_on(contact_request_pass(loop_context, service, loop_state)); });
  // Without this wait the request could be decided before the pass had even looked for it, and no
  // box would be open to close.
  prompter.wait_for_box();
  EXPECT_EQ(prompter.shown[0], "@bob wants to connect.\n\nAccept and trust their current devices?");

  EXPECT_EQ(ok("contact_decide", {{"id", 41}, {"decision", "accept"}}), "null");
  // Returns once the closed box has let the pass finish, so the counts below are final.
  loop.join();
  // The page's answer is the only one: the loop, its box gone, sent none of its own.
  EXPECT_EQ(fake_.state().contact_requests.at(41).status, "accepted");
  EXPECT_EQ(fake_.count("POST", "/v1/contact-requests/41/decision"), 1u);
  // Only the loop's context was given this emitter, so the single event comes from the pass and
  // not from the page's command.
  EXPECT_EQ(events.people_changed.load(), 1);
}

}  // namespace
}  // namespace bc::desktop::commands
