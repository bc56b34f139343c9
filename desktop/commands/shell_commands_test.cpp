/*
 * Drives app_lock_verify, open_url and inbox_info through a Dispatcher built from
 * standard_bodies(), so routing, argument reading and the reply are exercised together with the
 * bodies. The tests fill a Context with fakes, send calls with JSON arguments and compare the
 * answers with the exact JSON or error text. The app lock tests also set a ThreadSpawner, because
 * that command runs as a task; their verifiers are therefore entered from other threads and guard
 * what they record. The Context holds plain pointers to the fakes, so these must stay alive while
 * a call runs.
 */
#include "desktop/commands/shell_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/commands/test_support.hpp"

namespace bc::desktop::commands {
namespace {

// Gives the same outcome on every call and records how often, and for which purpose, it was asked.
class FixedVerifier : public UserVerifier {
 public:
  explicit FixedVerifier(std::expected<bool, std::variant<VerifyUnavailable, VerifyFailed>> outcome)
      : outcome_(std::move(outcome)) {}
  std::expected<bool, std::variant<VerifyUnavailable, VerifyFailed>> verify(
      UserCheckPurpose purpose) override {
    // verify runs on a task thread while the test body reads the same fields from its own, so both
    // sides take the mutex.
    std::lock_guard lock(mutex);
    ++calls;
    purposes.push_back(purpose);
    return outcome_;
  }
  std::mutex mutex;
  int calls = 0;                           // guarded by mutex
  std::vector<UserCheckPurpose> purposes;  // guarded by mutex

 private:
  std::expected<bool, std::variant<VerifyUnavailable, VerifyFailed>> outcome_;
};

TEST(ShellCommands, AppLockAnswersTheCheckAndRejectsWhenNoCheckExists) {
  struct Case {
    std::expected<bool, std::variant<VerifyUnavailable, VerifyFailed>> outcome;
    bool resolved;
    std::string text;
  };
  // A check that answered false still resolves. The detail inside VerifyUnavailable is replaced by
  // the fixed text, while the message of VerifyFailed reaches the caller unchanged.
  const Case cases[] = {
      {true, true, "true"},
      {false, true, "false"},
      {std::unexpected(VerifyUnavailable{"no PAM service brindlecove"}), false,
       std::string(kAppLockUnavailable)},
      {std::unexpected(VerifyFailed{"Module is unknown"}), false, "Module is unknown"},
  };
  for (const auto& c : cases) {
    FixedVerifier verifier(c.outcome);
    // Declared after the verifier, so its destructor joins the task threads while the verifier
    // still exists.
    testing::ThreadSpawner spawner;
    Context context;
    context.verifier = &verifier;
    context.spawner = &spawner;
    Dispatcher dispatcher(context, standard_bodies());
    // The second round also shows that user_check_open is cleared after each outcome, errors
    // included: were it still set, the call would answer "false" without asking and calls would
    // stay at 1.
    for (int round = 0; round < 2; ++round) {  // nothing is remembered between calls
      auto result = testing::dispatch(dispatcher, "app_lock_verify", nlohmann::json::object());
      // dispatch waits for an answer only when the call was routed; otherwise the fields below
      // would hold just their defaults.
      ASSERT_TRUE(result.routed);
      EXPECT_EQ(result.answers->resolved, c.resolved);
      EXPECT_EQ(result.answers->text, c.text);
    }
    std::lock_guard lock(verifier.mutex);
    EXPECT_EQ(verifier.calls, 2);
  }
  testing::ThreadSpawner spawner;
  // With no verifier set, the body rejects before it touches user_check_open.
  Context without;
  without.spawner = &spawner;
  Dispatcher dispatcher(without, standard_bodies());
  auto result = testing::dispatch(dispatcher, "app_lock_verify", nlohmann::json::object());
  EXPECT_EQ(result.answers->text, kAppLockUnavailable);
}

// The prompt says what the check is for; the page names it, and anything else is an unlock.
TEST(ShellCommands, AppLockTellsTheCheckWhatItIsFor) {
  FixedVerifier verifier(true);
  testing::ThreadSpawner spawner;
  Context context;
  context.verifier = &verifier;
  context.spawner = &spawner;
  Dispatcher dispatcher(context, standard_bodies());
  // A missing purpose and a null one both read as no text, and the comparison is case-sensitive,
  // so "LOCK_ON" counts as an unlock. Each dispatch waits for its answer, which keeps the recorded
  // purposes in the order of this list.
  for (const auto& args :
       {nlohmann::json::object(), nlohmann::json{{"purpose", "unlock"}},
        nlohmann::json{{"purpose", "lock_on"}}, nlohmann::json{{"purpose", "lock_off"}},
        nlohmann::json{{"purpose", nullptr}}, nlohmann::json{{"purpose", "LOCK_ON"}}}) {
    EXPECT_EQ(testing::dispatch(dispatcher, "app_lock_verify", args).answers->text, "true") << args;
  }
  // A number is not an optional text, so the call is rejected instead of falling back to unlock.
  // The six entries expected below, for seven calls, show that the verifier was not asked for this
  // one.
  EXPECT_EQ(testing::dispatch(dispatcher, "app_lock_verify", nlohmann::json{{"purpose", 1}})
                .answers->resolved,
            false);
  std::lock_guard lock(verifier.mutex);
  EXPECT_EQ(verifier.purposes,
            (std::vector<UserCheckPurpose>{UserCheckPurpose::unlock, UserCheckPurpose::unlock,
                                           UserCheckPurpose::lock_on, UserCheckPurpose::lock_off,
                                           UserCheckPurpose::unlock, UserCheckPurpose::unlock}));
}

// The check waits for the person at the computer, for as long as they take: the window, and every
// other command, must not wait with it. A second call while the first is waiting answers no.
class WaitingVerifier : public UserVerifier {
 public:
  std::expected<bool, std::variant<VerifyUnavailable, VerifyFailed>> verify(
      UserCheckPurpose) override {
    {
      // The lock ends with this block, before the long wait, so the mutex is not held while the
      // person is being waited for.
      std::lock_guard lock(mutex);
      asked_on.push_back(std::this_thread::get_id());
    }
    // Counted after the thread id is stored: a test that sees calls reach 1 knows that asked_on
    // has its entry.
    ++calls;
    // Bounded, so a dispatcher that waits here fails the test instead of hanging it.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    // A shared_future can be read repeatedly, so a later call gets the same answer without a new
    // promise.
    return answer.get();
  }
  std::promise<bool> person;
  // Initialised from person, which must therefore stay declared above it.
  std::shared_future<bool> answer = person.get_future().share();
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<std::thread::id> asked_on;  // guarded by mutex
};

TEST(ShellCommands, AppLockWaitsForThePersonOffTheMainThreadAndASecondCallAnswersNo) {
  WaitingVerifier verifier;
  testing::ThreadSpawner spawner;
  Context context;
  context.verifier = &verifier;
  context.spawner = &spawner;
  Dispatcher dispatcher(context, standard_bodies());
  // The first call is assembled by hand because testing::dispatch would block until the answer,
  // which this test has yet to give.
  auto first = std::make_shared<testing::Answers>();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      dispatcher.dispatch_command(Call{"app_lock_verify", Payload(nlohmann::json::object()),
                                       Reply(std::make_unique<testing::RecordingSink>(first))}));
  // Five seconds lies below the verifier's ten-second bound, so a dispatcher that ran the check on
  // this thread would return too late and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5))
      << "the main thread waited for the person";
  {
    // Held only for this check; the sink needs the same mutex to record the answer later.
    std::lock_guard lock(first->mutex);
    EXPECT_EQ(first->count, 0) << "answered before the person did";
  }
  // Polls for up to 1000 times 10 ms, about ten seconds, until the check has been entered. The
  // body sets user_check_open before it calls verify, so from then on a second call is sure to
  // find the prompt up.
  for (int i = 0; i < 1000 && verifier.calls.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(verifier.calls.load(), 1);

  // Answered while the first call still waits, which is why dispatch can be used here without
  // blocking for the person.
  auto second = testing::dispatch(dispatcher, "app_lock_verify", nlohmann::json::object());
  EXPECT_TRUE(second.answers->resolved);
  EXPECT_EQ(second.answers->text, "false");
  EXPECT_EQ(verifier.calls.load(), 1) << "a second prompt was opened over the first";

  // Releases the waiting check. A promise accepts one value, so this can be done just once per
  // verifier.
  verifier.person.set_value(true);
  first->wait_for_one();
  EXPECT_TRUE(first->resolved);
  EXPECT_EQ(first->text, "true");
  {
    std::lock_guard lock(verifier.mutex);
    ASSERT_FALSE(verifier.asked_on.empty());
    EXPECT_NE(verifier.asked_on.front(), std::this_thread::get_id());
  }
  // Once the prompt is closed, the next call asks again (and is answered at once here).
  auto third = testing::dispatch(dispatcher, "app_lock_verify", nlohmann::json::object());
  // The third call reaches the verifier because the first one cleared user_check_open on its way
  // out; the future is already ready, so no wait follows.
  EXPECT_EQ(third.answers->text, "true");
  EXPECT_EQ(verifier.calls.load(), 2);
}

// Keeps the links it is given and reports success, so a refusal seen in a test comes from the
// command and not from the launcher.
class ShellLauncher : public Launcher {
 public:
  std::expected<void, std::error_code> open_folder(const std::filesystem::path&) override {
    return {};
  }
  std::expected<void, std::error_code> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

TEST(ShellCommands, OpenUrlHandsOnlyWebAndMailLinksToTheSystem) {
  const std::pair<const char*, bool> cases[] = {
      {"https://brindlecove.app/#download", true},
      {"http://example.org/a?b=c", true},
      {"HTTPS://EXAMPLE.ORG/", true},
      {"mailto:?subject=A%20file&body=Line%201%0ALine%202&cc=x@example.org", true},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"--help", false},
      {"javascript:alert(1)", false},
      {"smb://server/share", false},
      {"app://localhost/index.html", false},
      {"", false},
      {" https://example.org/", false},
      {"https:", false},
      {"https://example.org/\n--x", false},
      {"https://example.org/a b", false},
  };
  for (const auto& [url, allowed] : cases) {
    ShellLauncher launcher;
    Context context;
    context.launcher = &launcher;
    Dispatcher dispatcher(context, standard_bodies());
    auto result = testing::dispatch(dispatcher, "open_url", nlohmann::json{{"url", url}});
    ASSERT_TRUE(result.routed);
    EXPECT_EQ(result.answers->resolved, allowed) << url << ": " << result.answers->text;
    // An allowed link must arrive with its case and escapes intact, as the lowered scheme is used
    // for comparison alone. A refused one must leave the launcher untouched.
    if (allowed) {
      EXPECT_EQ(result.answers->text, "null");
      // The text unchanged, as one item.
      EXPECT_EQ(launcher.opened, std::vector<std::string>{url}) << url;
    } else {
      EXPECT_EQ(result.answers->text, kOpenUrlRefused) << url;
      EXPECT_TRUE(launcher.opened.empty()) << url;
    }
  }
}

TEST(ShellCommands, InboxInfoAnswersNullUnlessARegistrationIsHeld) {
  InboxState inbox;
  Context context;
  context.inbox = &inbox;
  Dispatcher dispatcher(context, standard_bodies());
  auto empty = testing::dispatch(dispatcher, "inbox_info", nlohmann::json::object());
  EXPECT_TRUE(empty.answers->resolved);
  EXPECT_EQ(empty.answers->text, "null");
  // Set without the inbox mutex, since the previous call has been answered and no other is
  // running. The quote in the second text checks that the pair is escaped as JSON.
  inbox.registration = std::pair<std::string, std::string>("a", "b\"");
  auto held = testing::dispatch(dispatcher, "inbox_info", nlohmann::json::object());
  EXPECT_EQ(held.answers->text, R"(["a","b\""])");
}

}  // namespace
}  // namespace bc::desktop::commands
