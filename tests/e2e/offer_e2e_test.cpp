// Offers between two device processes and the fake service: the direct answer of a device that
// registers no inbox, the offer parked for wake delivery, the recipient's pass over its parked
// offers (claim, decision, receive, report) and the sender's wait for the decision.
#include <ctime>
#include <filesystem>
#include <string>

#include "tests/e2e/device_process.hpp"
#include "tests/fake_service/fake_service.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

// Drives two device processes through offers that end up parked at one fake service, with the test
// thread playing both sides. A test enrols its devices, starts the offer on the sender without
// waiting, runs the recipient's inbox pass until a decision comes out, and only then collects the
// sender's reply. That order matters because the reply depends on a pass that the same thread has
// to trigger. Results are checked from several sides: replies, events, files on disk, the history
// databases and the service's own record of offers.
class OfferE2eTest : public DeviceTest {
 protected:
  // A device that talks to this test's fake service, enrolled there and with the wake switch
  // cached as `wake_on` (fresh, so no refresh changes it under the test).
  DeviceProcess& enrolled_device(const std::string& name, bool wake_on = true) {
    auto& device = start_device(name, {{"BRINDLECOVE_SERVER", fake_.origin()}});
    const auto id = ok_result(device.call("device_id"))["device_id"].get<std::string>();
    // Kept under the device's name so that tests can compare peers by id. Enrol a device before
    // reading its entry: operator[] on a missing name would quietly add an empty id.
    ids_[name] = id;
    set(device, "cloud_token", fake_.issue_token(id));
    set_wake_switch(device, wake_on);
    return device;
  }
  static void set(DeviceProcess& device, const std::string& key, const std::string& value) {
    ok_result(device.call("setting_set", json{{"key", key}, {"value", value}}), key);
  }
  // Both keys are written together: the cached value, and the current time in seconds as the
  // moment it was fetched. The value alone would leave its age to whatever the device had stored
  // before.
  static void set_wake_switch(DeviceProcess& device, bool on) {
    set(device, "features_cache", json{{"wake_delivery", on}}.dump());
    set(device, "features_fetched_at", std::to_string(std::time(nullptr)));
  }
  // A file of `size` bytes on `device`, sent (served) and ready to be offered; the kept send id.
  std::int64_t sendable(DeviceProcess& device, const std::string& name, std::uint64_t size) {
    const auto path = device.root() / "outbox" / name;
    fs::create_directories(path.parent_path());
    // The size also serves as the pattern's seed, so files of different sizes get different seeds.
    write_pattern_file(path, size, size);
    const auto sent = ok_result(device.call("send_file", json{{"path", path.string()}}));
    return sent["send"].get<std::int64_t>();
  }
  std::string address_of(DeviceProcess& device) {
    return ok_result(device.call("my_address_code"))["code"].get<std::string>();
  }
  // Starts the offer on `from`; the reply comes once the recipient has decided.
  std::int64_t offer(DeviceProcess& from, std::int64_t send, DeviceProcess& to,
                     const std::string& name) {
    // Uses send, not call: it returns a request id at once. A blocking call would hold the thread
    // that still has to run the recipient's pass.
    return from.send(
        "offer_send",
        json{{"send", send}, {"to", address_of(to)}, {"name", name}, {"recipient", to.name()}});
  }
  // Passes over the recipient's parked offers until one has been decided.
  json decide_parked(DeviceProcess& device, const fs::path& folder) {
    // With nothing parked this sleeps 200 times 100 ms, so it gives up after at least 20 s plus
    // the time of the calls. It returns the first pass that decided something, so a caller with
    // one offer outstanding can expect exactly one outcome.
    for (int i = 0; i < 200; ++i) {
      auto outcomes = ok_result(device.call("inbox_pass", json{{"folder", folder.string()}}));
      if (outcomes.is_array() && !outcomes.empty()) return outcomes;
      std::this_thread::sleep_for(100ms);
    }
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // here, and the empty array then stops the caller at its own size check.
    ADD_FAILURE() << "nothing was parked for " << device.name();
    return json::array();
  }

  // GoogleTest builds a new fixture for each test, so the service starts without offers from other
  // tests and the exact counts below hold.
  FakeService fake_;
  std::map<std::string, std::string> ids_;
};

TEST_F(OfferE2eTest, APackageTheRecipientCannotTakeDirectlyArrivesThroughTheService) {
  auto& a = enrolled_device("a");
  auto& b = enrolled_device("b");
  ok_result(b.call("wake_register"));
  // The contact entry is what gets the offer accepted; without one the answer is "rejected: not in
  // contacts". Its name also becomes the folder the package lands in.
  ok_result(b.call("contact_upsert", json{{"name", "Ann"}, {"reference", ids_["a"]}}));
  const auto folder = b.root() / "Downloads" / "Brindlecove";
  // B serves the offer protocol as a device whose router runs, and turns direct offers away.
  ok_result(b.call("router_start"));
  EXPECT_EQ(ok_result(a.call("offer_direct", json{{"to", address_of(b)}}))["answer"],
            "rejected: that device is not accepting files right now");

  const auto outbox = a.root() / "outbox";
  fs::create_directories(outbox);
  // The two files differ in size and seed, so one delivered under the other's name would fail the
  // comparison.
  write_pattern_file(outbox / "report.pdf", 200'000, 1);
  write_pattern_file(outbox / "photo.jpg", 50'000, 2);
  const auto pending =
      a.send("package_push",
             json{{"to", address_of(b)},
                  {"paths", {(outbox / "report.pdf").string(), (outbox / "photo.jpg").string()}},
                  {"note", "for the trip"},
                  {"recipient", "Bea"}});

  const auto outcomes = decide_parked(b, folder);
  // Fatal, because the next lines index the first outcome.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["from_device"], ids_["a"]);
  EXPECT_EQ(outcomes[0]["answer"], "accept");
  EXPECT_FALSE(outcomes[0].contains("report_error")) << outcomes[0];
  const auto accepted = b.wait_event("inbox-event", 5s);
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)["kind"], "accepted");
  EXPECT_EQ((*accepted)["from_name"], "Ann");
  EXPECT_EQ((*accepted)["note"], "for the trip");
  EXPECT_EQ((*accepted)["item_count"], 2);
  // The second wait on the same event name takes the next event, so this also checks that
  // "accepted" comes before "downloaded".
  const auto downloaded = b.wait_event("inbox-event", 5s);
  ASSERT_TRUE(downloaded);
  EXPECT_EQ((*downloaded)["kind"], "downloaded") << *downloaded;
  const fs::path destination = (*downloaded)["path"].get<std::string>();
  EXPECT_EQ(destination.parent_path(), folder / "Ann");
  // Both files arrived whole somewhere in the published package.
  for (const char* name : {"report.pdf", "photo.jpg"}) {
    // The search goes by file name because the layout inside the package is not fixed here. Should
    // a name occur twice, the last match decides.
    bool found = false;
    for (const auto& entry : files_below(destination)) {
      if (fs::path(entry).filename() == name) {
        found = same_bytes(destination / entry, outbox / name);
      }
    }
    EXPECT_TRUE(found) << name << " in " << destination;
  }

  const auto reply = a.wait_reply(pending, 30s);
  ASSERT_TRUE(reply);
  const auto answered = ok_result(*reply);
  EXPECT_EQ(answered["answer"], "accept");
  // The label A gave in its request comes back unchanged; it is not B's device name, which is "b".
  EXPECT_EQ(answered["recipient"], "Bea");
  const auto kept = answered["send"].get<std::int64_t>();
  // The accept only reports the decision, so the send itself is waited for before its rows are
  // read as done.
  EXPECT_TRUE(ok_result(a.call("send_wait", json{{"send", kept}}))["payload_bytes"].is_number());
  const auto rows = query_rows(a.history_db(), "SELECT status FROM transfers");
  // Two files pushed as one package make a single transfer row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "done");
  const auto sent_packages = query_rows(a.history_db(), "SELECT direction, status FROM packages");
  ASSERT_EQ(sent_packages.size(), 1u);
  EXPECT_EQ(sent_packages[0]["direction"], "send");
  EXPECT_EQ(sent_packages[0]["status"], "done");

  // B's direct answer turned A to the service: one park, from A to B, now accepted.
  const auto state = fake_.state();
  ASSERT_EQ(state.offers.size(), 1u);
  EXPECT_EQ(state.offers.begin()->second.from_device, ids_["a"]);
  EXPECT_EQ(state.offers.begin()->second.to_device, ids_["b"]);
  EXPECT_EQ(state.offers.begin()->second.status, "accepted");
  const auto recorded = query_rows(b.history_db(), "SELECT peer_id, status FROM offers");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["peer_id"], ids_["a"]);
  EXPECT_EQ(recorded[0]["status"], "accepted");
  const auto received =
      query_rows(b.history_db(), "SELECT direction, peer_name, status FROM packages");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["direction"], "receive");
  EXPECT_EQ(received[0]["peer_name"], "Ann");
  EXPECT_EQ(received[0]["status"], "done");
}

TEST_F(OfferE2eTest, ANonContactIsRefusedAndTheSenderHearsWhy) {
  auto& a = enrolled_device("a");
  auto& b = enrolled_device("b");
  ok_result(b.call("wake_register"));
  // B has no contact entry for A here, which is the only reason for the refusal.
  const auto pending = offer(a, sendable(a, "note.txt", 1'000), b, "note.txt");
  const auto outcomes = decide_parked(b, b.root() / "in");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["answer"], "rejected: not in contacts");
  const auto event = b.wait_event("inbox-event", 5s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["kind"], "rejected_unknown");
  EXPECT_EQ((*event)["from"], ids_["a"]);
  const auto reply = a.wait_reply(pending, 30s);
  ASSERT_TRUE(reply);
  // The sender's error is a fixed prefix followed by the recipient's answer word for word.
  EXPECT_EQ(error_text(*reply), "receiver could not save the transfer: rejected: not in contacts");
  // The sender's row says the send failed, and why.
  const auto rows = query_rows(a.history_db(), "SELECT status, error FROM transfers");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "failed");
  EXPECT_EQ(rows[0]["error"], "receiver could not save the transfer: rejected: not in contacts");
}

TEST_F(OfferE2eTest, TheSizeLimitLetsExactlyTheLimitThrough) {
  auto& a = enrolled_device("a");
  auto& b = enrolled_device("b");
  ok_result(b.call("wake_register"));
  ok_result(b.call("contact_upsert", json{{"name", "Ann"}, {"reference", ids_["a"]}}));
  set(b, "ui.max_auto_accept_mb", "1");
  const auto folder = b.root() / "in";
  struct Case {
    std::string name;
    std::uint64_t size;
    std::string answer;
  };
  // The setting's 1 MB counts as 1024 * 1024 = 1,048,576 bytes. The first file is exactly that and
  // passes; the second is one byte more and is refused.
  const std::vector<Case> cases = {
      {"exact.bin", 1'048'576, "accept"},
      {"over.bin", 1'048'577, "rejected: larger than the 1 MB this device accepts automatically"},
  };
  // Each offer is decided and answered before the next one starts, so every pass yields one
  // outcome although both cases share the same devices.
  for (const auto& c : cases) {
    const auto pending = offer(a, sendable(a, c.name, c.size), b, c.name);
    const auto outcomes = decide_parked(b, folder);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0]["answer"], c.answer) << c.name;
    const auto reply = a.wait_reply(pending, 30s);
    ASSERT_TRUE(reply);
    if (c.answer == "accept") {
      EXPECT_EQ(ok_result(*reply)["answer"], "accept");
      // A single offered file lands directly in the folder, unlike the package above, which goes
      // below the contact's name.
      EXPECT_EQ(fs::file_size(folder / c.name), c.size);
    } else {
      EXPECT_EQ(error_text(*reply), "receiver could not save the transfer: " + c.answer);
      EXPECT_FALSE(fs::exists(folder / c.name));
    }
  }
}

TEST_F(OfferE2eTest, WithTheSwitchOffTheSendFailsAndNothingIsParked) {
  // Only the sender's cached switch is off; the recipient's stays on, so the sender's own value is
  // what stops the offer.
  auto& a = enrolled_device("a", false);
  auto& b = enrolled_device("b");
  const auto send = sendable(a, "photo.jpg", 5'000);
  // No inbox pass is run: the sender has to fail by itself, without a decision from the recipient.
  const auto reply = a.wait_reply(offer(a, send, b, "photo.jpg"), 60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(error_text(*reply), "recipient is offline — wake delivery is not enabled yet");
  EXPECT_TRUE(fake_.state().offers.empty());
  const auto rows = query_rows(a.history_db(), "SELECT status, error FROM transfers");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "failed");
  EXPECT_EQ(rows[0]["error"], "recipient is offline — wake delivery is not enabled yet");
}

}  // namespace
}  // namespace bc::tests::e2e
