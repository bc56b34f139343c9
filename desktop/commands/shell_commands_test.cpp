#include "desktop/commands/shell_commands.hpp"

#include <gtest/gtest.h>

#include "desktop/commands/test_support.hpp"

namespace bc::desktop::commands {
namespace {

class FixedVerifier : public UserVerifier {
 public:
  explicit FixedVerifier(std::expected<bool, std::variant<VerifyUnavailable, VerifyFailed>> outcome)
      : outcome_(std::move(outcome)) {}
  std::expected<bool, std::variant<VerifyUnavailable, VerifyFailed>> verify() override {
    ++calls;
    return outcome_;
  }
  int calls = 0;

 private:
  std::expected<bool, std::variant<VerifyUnavailable, VerifyFailed>> outcome_;
};

TEST(ShellCommands, AppLockAnswersTheCheckAndRejectsWhenNoCheckExists) {
  struct Case {
    std::expected<bool, std::variant<VerifyUnavailable, VerifyFailed>> outcome;
    bool resolved;
    std::string text;
  };
  const Case cases[] = {
      {true, true, "true"},
      {false, true, "false"},
      {std::unexpected(VerifyUnavailable{"no PAM service brindlecove"}), false,
       std::string(kAppLockUnavailable)},
      {std::unexpected(VerifyFailed{"Module is unknown"}), false, "Module is unknown"},
  };
  for (const auto& c : cases) {
    FixedVerifier verifier(c.outcome);
    Context context;
    context.verifier = &verifier;
    Dispatcher dispatcher(context, standard_bodies());
    for (int round = 0; round < 2; ++round) {  // nothing is remembered between calls
      auto result = testing::dispatch(dispatcher, "app_lock_verify", nlohmann::json::object());
      ASSERT_TRUE(result.routed);
      EXPECT_EQ(result.answers->resolved, c.resolved);
      EXPECT_EQ(result.answers->text, c.text);
    }
    EXPECT_EQ(verifier.calls, 2);
  }
  Context without;
  Dispatcher dispatcher(without, standard_bodies());
  auto result = testing::dispatch(dispatcher, "app_lock_verify", nlohmann::json::object());
  EXPECT_EQ(result.answers->text, kAppLockUnavailable);
}

// The password prompt runs its own event loop, so the page can call again while it is up: that
// call must not open a second prompt over the first.
class ReenteringVerifier : public UserVerifier {
 public:
  std::expected<bool, std::variant<VerifyUnavailable, VerifyFailed>> verify() override {
    ++calls;
    if (dispatcher && calls == 1) {
      inner = testing::dispatch(*dispatcher, "app_lock_verify", nlohmann::json::object()).answers;
    }
    return true;
  }
  Dispatcher* dispatcher = nullptr;
  std::shared_ptr<testing::Answers> inner;
  int calls = 0;
};

TEST(ShellCommands, AppLockCalledWhileItsPromptIsUpAnswersNoWithoutASecondPrompt) {
  ReenteringVerifier verifier;
  Context context;
  context.verifier = &verifier;
  Dispatcher dispatcher(context, standard_bodies());
  verifier.dispatcher = &dispatcher;
  auto outer = testing::dispatch(dispatcher, "app_lock_verify", nlohmann::json::object());
  EXPECT_EQ(verifier.calls, 1);
  ASSERT_NE(verifier.inner, nullptr);
  EXPECT_TRUE(verifier.inner->resolved);
  EXPECT_EQ(verifier.inner->text, "false");
  EXPECT_TRUE(outer.answers->resolved);
  EXPECT_EQ(outer.answers->text, "true");
  // Once the prompt is closed, the next call asks again.
  verifier.dispatcher = nullptr;
  EXPECT_EQ(
      testing::dispatch(dispatcher, "app_lock_verify", nlohmann::json::object()).answers->text,
      "true");
  EXPECT_EQ(verifier.calls, 2);
}

class RecordingLauncher : public Launcher {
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
    RecordingLauncher launcher;
    Context context;
    context.launcher = &launcher;
    Dispatcher dispatcher(context, standard_bodies());
    auto result = testing::dispatch(dispatcher, "open_url", nlohmann::json{{"url", url}});
    ASSERT_TRUE(result.routed);
    EXPECT_EQ(result.answers->resolved, allowed) << url << ": " << result.answers->text;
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
  inbox.registration = std::pair<std::string, std::string>("a", "b\"");
  auto held = testing::dispatch(dispatcher, "inbox_info", nlohmann::json::object());
  EXPECT_EQ(held.answers->text, R"(["a","b\""])");
}

}  // namespace
}  // namespace bc::desktop::commands
