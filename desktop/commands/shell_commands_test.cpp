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
