/*
 * Drives the device-name, own-device and pairing commands through a dispatcher with the standard
 * bodies, the way a page call arrives, and checks the exact answer or rejection text. The server
 * and bind addresses are set to loopback, so no outside host is needed. The code on show lives in
 * the process-wide PAIRING_CODE rather than in the fixture, so the tests read it under its mutex
 * and the fixture withdraws it at the end.
 */
#include "desktop/commands/pairing_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "core/engine/device_name.hpp"
#include "core/engine/test_support.hpp"
#include "core/pairing/pairing_code.hpp"
#include "core/pairing/pairing_slot.hpp"
#include "desktop/commands/test_support.hpp"

namespace bc::desktop::commands {
namespace {

class PairingEmitter : public Emitter {
 public:
  bool emit_event(std::string_view, std::string) override { return true; }
};

class PairingCommandsTest : public ::testing::Test {
 protected:
  PairingCommandsTest() {
    data_.env().set("BRINDLECOVE_SERVER", "http://127.0.0.1:9");
    data_.env().set("BRINDLECOVE_BIND_ADDRESSES", "127.0.0.1:0");
    data_.env().set("BRINDLECOVE_DEVICE_NAME", "Desk");
    // context_ is filled here, after dispatcher_ was already built from it by its member
    // initializer.
    context_.spawner = &spawner_;
    context_.emitter = &emitter_;
    context_.pair = &pair_;
  }
  // Without this a code left on show would still be there for the next test in the process. The
  // body runs before the members are destroyed.
  ~PairingCommandsTest() override { core::pairing::stop_pairing_code(); }

  testing::Dispatched run(std::string name, nlohmann::json args = nlohmann::json::object()) {
    return testing::dispatch(dispatcher_, std::move(name), std::move(args));
  }
  std::string ok(std::string name, nlohmann::json args = nlohmann::json::object()) {
    // name is passed as a copy because the failure message below still needs it.
    auto result = run(name, std::move(args));
    EXPECT_TRUE(result.answers->resolved) << name << ": " << result.answers->text;
    return result.answers->text;
  }
  std::string rejected(std::string name, nlohmann::json args = nlohmann::json::object()) {
    auto result = run(name, std::move(args));
    EXPECT_FALSE(result.answers->resolved) << name << ": " << result.answers->text;
    return result.answers->text;
  }
  // Copies the secret out under the lock, so callers compare it after the mutex is free; nullopt
  // means no code is on show.
  static std::optional<std::string> secret_on_show() {
    std::lock_guard lock(core::pairing::PAIRING_CODE.mutex);
    if (!core::pairing::PAIRING_CODE.code) return std::nullopt;
    return core::pairing::PAIRING_CODE.code->secret.text;
  }

  core::engine::testing::TempDataDir data_;
  testing::ThreadSpawner spawner_;
  PairingEmitter emitter_;
  PairState pair_;
  Context context_;
  // Declared last: it is built from context_, and is destroyed before the objects that context_
  // points to.
  Dispatcher dispatcher_{context_, standard_bodies()};
};

TEST_F(PairingCommandsTest, RenamesAndListsOwnDevices) {
  // The surrounding blanks are trimmed before storing, and the stored name then wins over the
  // "Desk" of the environment.
  EXPECT_EQ(ok("set_device_name", {{"name", "  Studio  "}}), "null");
  EXPECT_EQ(ok("device_name"), "\"Studio\"");
  EXPECT_EQ(rejected("set_device_name", {{"name", "   "}}), "needs a name");
  // 65 characters, one more than the limit.
  EXPECT_EQ(rejected("set_device_name", {{"name", std::string(65, 'a')}}),
            "name is limited to 64 characters");
  EXPECT_EQ(rejected("set_device_name", {{"name", "a\nb"}}),
            "name cannot contain control characters");
  // The three refusals above left the stored name as it was.
  EXPECT_EQ(ok("device_name"), "\"Studio\"");

  EXPECT_EQ(ok("my_devices"), "[]");
  EXPECT_EQ(ok("refresh_device_names"), R"({"total":0,"reachable":0,"updated":0})");
  EXPECT_EQ(rejected("device_pair", {{"name", "X"}, {"code", "qzpair1:abc"}}),
            "that doesn't look like a Brindlecove device ID or address code");
  const std::string other_id = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
  // The ID is the one accepted on the next line, so only the blank name can cause this refusal.
  EXPECT_EQ(rejected("device_pair", {{"name", "  "}, {"code", other_id}}), "needs a name");
  EXPECT_EQ(ok("device_pair", {{"name", "<b>Laptop</b>"}, {"code", other_id}}), "null");
  auto list = nlohmann::json::parse(ok("my_devices"));
  ASSERT_EQ(list.size(), 1u);
  // Markup comes back unescaped; the commands hand names over as plain data.
  EXPECT_EQ(list[0]["name"], "<b>Laptop</b>");
  EXPECT_EQ(list[0]["kind"], "device");
  EXPECT_EQ(rejected("sync_devices"), "enroll this device first");
}

TEST_F(PairingCommandsTest, RefreshFailsBeforeAnyExchangeWhenThisDevicesNameIsInvalid) {
  // The environment's name gets the same 64-character limit as set_device_name, but the error
  // appears only when the name is used: pairing the device below still succeeds.
  data_.env().set("BRINDLECOVE_DEVICE_NAME", std::string(70, 'd'));
  const std::string other_id = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
  EXPECT_EQ(ok("device_pair", {{"name", "Laptop"}, {"code", other_id}}), "null");
  EXPECT_EQ(rejected("refresh_device_names"), "name is limited to 64 characters");
}

TEST_F(PairingCommandsTest, InviteShowsOneLiveCodeAndStopWithdrawsIt) {
  using namespace std::chrono;
  // Taken before the call, so the time left measured from here cannot come out shorter than the
  // lifetime the code was given.
  const auto before = steady_clock::now();
  // ordered_json keeps the keys in the order of the text; plain json would sort them and hide a
  // changed order.
  auto first = nlohmann::ordered_json::parse(ok("pair_invite", {{"ttlSecs", 10}}));
  std::vector<std::string> keys;
  for (auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"payload", "qr_svg", "name"}));
  EXPECT_EQ(first["name"], "Desk");
  auto payload = core::pairing::parse_pairing_code(first["payload"].get<std::string>());
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->n, "Desk");
  EXPECT_EQ(secret_on_show(), payload->k);
  EXPECT_TRUE(first["qr_svg"].get<std::string>().starts_with("<?xml"));
  {
    std::lock_guard lock(core::pairing::PAIRING_CODE.mutex);
    const auto left = core::pairing::PAIRING_CODE.code->expires_at - before;
    // The 10 seconds asked for are raised to 30. The upper bound leaves 5 seconds for the command
    // itself to run.
    EXPECT_GE(left, seconds(30));
    EXPECT_LT(left, seconds(35));
  }

  auto second = nlohmann::json::parse(ok("pair_invite", {{"ttlSecs", 300}}));
  auto second_payload = core::pairing::parse_pairing_code(second["payload"].get<std::string>());
  ASSERT_TRUE(second_payload);
  EXPECT_NE(second_payload->k, payload->k);
  // Releasing the first invite left the second code on show.
  EXPECT_EQ(secret_on_show(), second_payload->k);

  // The largest 64-bit lifetime is refused, and the check below shows that the refusal did not
  // withdraw the code already on show.
  EXPECT_EQ(rejected("pair_invite", {{"ttlSecs", std::numeric_limits<std::uint64_t>::max()}}),
            "that pairing code would never expire");
  EXPECT_EQ(secret_on_show(), second_payload->k);

  EXPECT_EQ(ok("pair_stop"), "null");
  EXPECT_EQ(secret_on_show(), std::nullopt);
  // Stopping with nothing on show is no error.
  EXPECT_EQ(ok("pair_stop"), "null");
  EXPECT_EQ(rejected("pair_scan", {{"payload", "hello"}}),
            "that isn't a Brindlecove pairing code (expected qzpair1:\u2026)");
  // This text has the expected prefix, so it gets past the refusal above and fails on its address
  // instead.
  EXPECT_EQ(rejected("pair_scan",
                     {{"payload", "qzpair1:eyJ2IjoxLCJuIjoibiIsImEiOiJ3b3JkIiwiayI6ImsifQ"}}),
            "pairing code carries a bad address");
}

}  // namespace
}  // namespace bc::desktop::commands
