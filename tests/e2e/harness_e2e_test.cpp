// The device harness itself: a device starts with its own data directory on loopback, answers
// commands by id, reports unknown commands and bad lines, and a raw blob goes from one device to
// another by ticket over what the engine offers beneath sharing and receiving.
#include <filesystem>

#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

// Each test starts its devices through the fixture and drives them with call, or with send and
// wait_reply where the order of replies matters. Results pass through ok_result, which records a
// test failure and returns null when a command failed, or through error_text when a refusal is
// expected. TearDown stops the devices, so no test has to.
class HarnessTest : public DeviceTest {};

TEST_F(HarnessTest, ADeviceAnswersByIdAndKeepsToItsOwnDataDirectory) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const auto first = a.send("ping");
  const auto second = a.send("device_id");
  // The later id is awaited first: a ping reply that arrives before it must stay queued under its
  // own id until the next line takes it.
  const auto id_reply = a.wait_reply(second, 30s);
  const auto ping_reply = a.wait_reply(first, 30s);
  ASSERT_TRUE(ping_reply && id_reply);
  EXPECT_EQ(ok_result(*ping_reply), json({{"pong", true}}));
  const auto a_id = ok_result(*id_reply)["device_id"].get<std::string>();
  const auto b_id = ok_result(b.call("device_id"))["device_id"].get<std::string>();
  EXPECT_EQ(a_id.size(), 64u);
  EXPECT_NE(a_id, b_id);
  EXPECT_TRUE(fs::exists(a.data_dir() / "identity.key"));
  EXPECT_TRUE(fs::exists(b.data_dir() / "identity.key"));
  EXPECT_NE(a.data_dir(), b.data_dir());
}

TEST_F(HarnessTest, TheEndpointBindsAndAdvertisesLoopbackOnly) {
  auto& a = start_device("a");
  const auto address = ok_result(a.call("address"));
  // A failed call leaves null here, and indexing a const json needs an object that holds the key,
  // so the test must stop first.
  ASSERT_TRUE(address.is_object());
  ASSERT_FALSE(address["direct"].empty());
  for (const auto& direct : address["direct"]) {
    EXPECT_EQ(direct.get<std::string>().rfind("127.0.0.1:", 0), 0u) << direct;
  }
  EXPECT_TRUE(address["relay_url"].is_null());
}

TEST_F(HarnessTest, UnknownCommandsAndBadArgumentsAreRefusedWithoutEndingTheDevice) {
  auto& a = start_device("a");
  EXPECT_EQ(error_text(a.call("no_such_command")), "unknown device command no_such_command");
  EXPECT_EQ(error_text(a.call("setting_get", json{{"key", 5}})), "argument key must be a string");
  // A hung process would still count as running; an answered ping shows the device still takes
  // commands.
  EXPECT_EQ(ok_result(a.call("ping")), json({{"pong", true}}));
  EXPECT_TRUE(a.running());
}

TEST_F(HarnessTest, AMissingReplyIsReportedWithinTheWait) {
  auto& a = start_device("a");
  a.kill();
  // The wait may end early because the killed device's output ended; the error still names the
  // full 2 s as 2000 ms.
  const auto reply = a.call("ping", json::object(), 2s);
  EXPECT_FALSE(reply.value("ok", true));
  EXPECT_EQ(reply.value("error", std::string()), "no reply to ping within 2000 ms");
}

TEST_F(HarnessTest, ARawBlobGoesFromOneDeviceToTheOtherByTicket) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path source = a.root() / "outbox" / "data.bin";
  write_pattern_file(source, 3'000'000, 1);
  const auto sent = ok_result(a.call("send_file", json{{"path", source.string()}}));
  ASSERT_TRUE(sent.is_object());
  const fs::path target = b.root() / "in" / "data.bin";
  fs::create_directories(target.parent_path());
  const auto fetched = ok_result(
      b.call("fetch_blob", json{{"ticket", sent["ticket"]}, {"destination", target.string()}}));
  ASSERT_TRUE(fetched.is_object());
  EXPECT_EQ(fetched["bytes"], 3'000'000);
  EXPECT_TRUE(same_bytes(source, target));
  // The sender's own count for the same transfer, looked up by the handle send_file returned.
  const auto waited = ok_result(a.call("send_wait", json{{"send", sent["send"]}}));
  EXPECT_EQ(waited["payload_bytes"], 3'000'000);
}

}  // namespace
}  // namespace bc::tests::e2e
