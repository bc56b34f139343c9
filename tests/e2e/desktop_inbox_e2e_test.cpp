// The desktop's own road for a push through the service, with two device processes running the
// real command layer: A pushes a package with the page's command, B's inbox loop finds the parked
// offer, asks, claims, receives and reports, and both sides tell the page. Names shaped like
// markup travel as the literal text they are.
#include <ctime>
#include <filesystem>
#include <string>

#include "tests/e2e/device_process.hpp"
#include "tests/fake_service/fake_service.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

class DesktopInboxE2eTest : public DeviceTest {
 protected:
  DeviceProcess& enrolled_device(const std::string& name,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("BRINDLECOVE_SERVER", fake_.origin());
    auto& device = start_device(name, std::move(env));
    const auto id = ok_result(device.call("device_id"))["device_id"].get<std::string>();
    ids_[name] = id;
    set(device, "cloud_token", fake_.issue_token(id));
    set(device, "features_cache", json{{"wake_delivery", true}}.dump());
    set(device, "features_fetched_at", std::to_string(std::time(nullptr)));
    return device;
  }
  static void set(DeviceProcess& device, const std::string& key, const std::string& value) {
    ok_result(device.call("setting_set", json{{"key", key}, {"value", value}}), key);
  }
  std::string address_of(DeviceProcess& device) {
    return ok_result(device.call("my_address_code"))["code"].get<std::string>();
  }
  // The status of the one parked offer once it is decided (empty while none is parked yet, or
  // while it waits or is claimed: the push parks it on its own time, so a pass may come first).
  std::string settled_status() {
    const auto state = fake_.state();
    if (state.offers.size() != 1) return "";
    const auto& status = state.offers.begin()->second.status;
    return status == "pending" || status == "claimed" ? "" : status;
  }
  // Runs inbox passes on `device` until the parked offer is decided.
  std::string run_passes_until_decided(DeviceProcess& device) {
    for (int i = 0; i < 300; ++i) {
      ok_result(device.call("inbox_loop_pass"));
      if (auto status = settled_status(); !status.empty()) return status;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the parked offer was never decided";
    return "";
  }
  std::int64_t push(DeviceProcess& from, DeviceProcess& to, const fs::path& file) {
    return from.send("page_invoke", json{{"name", "push_package_many_to_contact"},
                                         {"args",
                                          {{"to", address_of(to)},
                                           {"paths", {file.string()}},
                                           {"note", "<script>alert(1)</script>"}}}});
  }

  FakeService fake_;
  std::map<std::string, std::string> ids_;
};

TEST_F(DesktopInboxE2eTest, APushIsAskedClaimedReceivedAndBothPagesHear) {
  auto& a = enrolled_device("a");
  auto& b = enrolled_device("b");
  ok_result(b.call("wake_register"));
  const std::string shown = "Ann <b>&amp;<b> <img src=x onerror=alert(1)>";
  ok_result(b.call("contact_upsert", json{{"name", shown}, {"reference", ids_["a"]}}));
  ok_result(b.call("prompt_answers", json{{"answers", {true}}}));

  const auto outbox = a.root() / "outbox";
  const std::string file_name = "<i>plan<i>&amp;.txt";
  write_pattern_file(outbox / file_name, 300'000, 7);
  const auto pending = push(a, b, outbox / file_name);

  EXPECT_EQ(run_passes_until_decided(b), "accepted");
  const auto prompt = b.wait_event("prompt", 5s);
  ASSERT_TRUE(prompt);
  EXPECT_EQ((*prompt)["title"], "Brindlecove transfer request");
  EXPECT_EQ((*prompt)["text"],
            shown + " wants to send you something.\n\nAccept the secure transfer?");
  const auto accepted = b.wait_event("inbox-event", 5s);
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)["kind"], "accepted") << *accepted;
  EXPECT_EQ((*accepted)["from_name"], shown);
  EXPECT_EQ((*accepted)["name"], file_name);
  const auto downloaded = b.wait_event("inbox-event", 5s);
  ASSERT_TRUE(downloaded);
  EXPECT_EQ((*downloaded)["kind"], "downloaded") << *downloaded;
  EXPECT_EQ((*downloaded)["from_name"], shown);
  bool found = false;
  const fs::path destination = (*downloaded)["path"].get<std::string>();
  for (const auto& entry : files_below(destination)) {
    if (fs::path(entry).filename() == file_name)
      found = same_bytes(destination / entry, outbox / file_name);
  }
  EXPECT_TRUE(found) << destination;
  EXPECT_EQ(destination.parent_path().parent_path(), b.root() / "Downloads" / "Brindlecove");

  const auto reply = a.wait_reply(pending, 60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ok_result(*reply), "accept");
  ASSERT_TRUE(a.wait_event("history-updated", 5s));   // the accepted answer
  ASSERT_TRUE(a.wait_event("history-updated", 10s));  // the waiter saw the transfer complete
  const auto rows =
      ok_result(a.call("page_invoke", json{{"name", "list_history"}, {"args", {{"limit", 100}}}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "done");
  EXPECT_EQ(rows[0]["file_name"], file_name);
  const auto received =
      ok_result(b.call("page_invoke", json{{"name", "list_history"}, {"args", {{"limit", 100}}}}));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["direction"], "receive");
  EXPECT_EQ(received[0]["status"], "done");
  // Cancelling the finished push changes nothing: its row and its package stay "done". The
  // waiter releases its send after its last event, so the listing above may have come before it
  // ended and left its entry: the first cancel may find that entry (true), a second finds nothing.
  const json cancel{{"name", "cancel_transfer"}, {"args", {{"id", rows[0]["id"]}}}};
  (void)ok_result(a.call("page_invoke", cancel));
  EXPECT_EQ(ok_result(a.call("page_invoke", cancel)), false);
  const auto after = query_rows(a.history_db(),
                                "SELECT t.status, p.status AS package "
                                "FROM transfers t JOIN packages p "
                                "ON p.id = t.package_id");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["status"], "done");
  EXPECT_EQ(after[0]["package"], "done");
}

TEST_F(DesktopInboxE2eTest, AnOfferFromANonContactIsDeclinedWithoutAPrompt) {
  auto& a = enrolled_device("a");
  auto& b = enrolled_device("b");
  ok_result(b.call("wake_register"));
  ok_result(b.call("prompt_answers", json{{"answers", {true}}}));
  write_pattern_file(a.root() / "outbox" / "x.bin", 10'000, 3);
  const auto pending = push(a, b, a.root() / "outbox" / "x.bin");

  EXPECT_EQ(run_passes_until_decided(b), "declined");
  const auto reply = a.wait_reply(pending, 60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ok_result(*reply), "declined by recipient");
  EXPECT_FALSE(b.wait_event("prompt", 200ms));
  EXPECT_FALSE(b.wait_event("inbox-event", 200ms));
  // The sender's page is told, and its row says the send was declined (not cancelled).
  EXPECT_TRUE(a.wait_event("history-updated", 5s));
  const auto rows = query_rows(a.history_db(), "SELECT status, error FROM transfers");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "stopped");
  EXPECT_EQ(rows[0]["error"], "declined by recipient");
}

TEST_F(DesktopInboxE2eTest, AnsweringNoDeclinesAndTheRowStops) {
  auto& a = enrolled_device("a");
  auto& b = enrolled_device("b");
  ok_result(b.call("wake_register"));
  ok_result(b.call("contact_upsert", json{{"name", "Ann"}, {"reference", ids_["a"]}}));
  ok_result(b.call("prompt_answers", json{{"answers", {false}}}));
  write_pattern_file(a.root() / "outbox" / "y.bin", 10'000, 4);
  const auto pending = push(a, b, a.root() / "outbox" / "y.bin");

  EXPECT_EQ(run_passes_until_decided(b), "declined");
  ASSERT_TRUE(b.wait_event("prompt", 5s));
  const auto reply = a.wait_reply(pending, 60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ok_result(*reply), "declined by recipient");
  EXPECT_FALSE(b.wait_event("inbox-event", 200ms));
}

// A voice note recorded on the page waits in a folder only its user can enter, and is gone once
// its push was answered and the send is over: accepted and received, or declined. A push that
// failed keeps it, since the page offers it again.
TEST_F(DesktopInboxE2eTest, ARecordedVoiceNoteIsPrivateAndGoesOnceItsPushIsOver) {
  const fs::path run = root() / "a-run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  auto& a = enrolled_device("a", {{"XDG_RUNTIME_DIR", run.string()}});
  auto& b = enrolled_device("b");
  ok_result(b.call("wake_register"));
  ok_result(b.call("contact_upsert", json{{"name", "Ann"}, {"reference", ids_["a"]}}));
  ok_result(b.call("prompt_answers", json{{"answers", {true}}}));
  const auto record = [&a] {
    const auto id = a.send(
        "page_invoke",
        json{{"name", "save_voice_note"}, {"args", {{"dataB64", "c291bmQ="}, {"ext", "webm"}}}});
    const auto reply = a.wait_reply(id, 30s);
    return reply ? fs::path(ok_result(*reply).get<std::string>()) : fs::path();
  };
  const auto push_voice = [&](const std::string& to, const fs::path& voice) {
    return a.send("page_invoke", json{{"name", "push_package_many_to_contact"},
                                      {"args",
                                       {{"to", to},
                                        {"paths", json::array()},
                                        {"voicePath", voice.string()},
                                        {"note", nullptr}}}});
  };

  const fs::path kept = record();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(fs::status(kept.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(kept.parent_path(), run / "brindlecove-voice");
  // A push that fails before anyone answers leaves the recording for the next try.
  const auto failed = a.wait_reply(push_voice("nobody-by-this-name", kept), 60s);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(error_text(*failed).empty()) << *failed;
  EXPECT_TRUE(fs::exists(kept));

  // Accepted: received whole, then gone once the waiter saw the send complete.
  const auto pending = push_voice(address_of(b), kept);
  EXPECT_EQ(run_passes_until_decided(b), "accepted");
  const auto accepted = a.wait_reply(pending, 60s);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(ok_result(*accepted), "accept");
  ASSERT_TRUE(b.wait_event("inbox-event", 10s));      // accepted
  ASSERT_TRUE(b.wait_event("inbox-event", 30s));      // downloaded
  ASSERT_TRUE(a.wait_event("history-updated", 5s));   // the accepted answer
  ASSERT_TRUE(a.wait_event("history-updated", 30s));  // the waiter saw the transfer complete
  for (int i = 0; i < 100 && fs::exists(kept); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(kept)) << "the sent recording stayed";
}

}  // namespace
}  // namespace bc::tests::e2e

namespace bc::tests::e2e {
namespace {

// The Send and Receive road through the page's commands: A shares two items, B redeems the
// ticket into its receive folder with progress events, both histories hold the transfer.
TEST_F(DeviceTest, ASharedSelectionIsReceivedByTicketThroughTheCommands) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const auto outbox = a.root() / "outbox";
  write_pattern_file(outbox / "big.bin", 2'000'000, 11);
  write_pattern_file(outbox / "pics" / "2024" / "img.jpg", 70'000, 12);
  const auto record = ok_result(a.call(
      "page_invoke",
      json{{"name", "share_files"},
           {"args", {{"paths", {(outbox / "big.bin").string(), (outbox / "pics").string()}}}}}));
  EXPECT_EQ(record["name"], "2 items");
  EXPECT_EQ(record["file_count"], 2);
  EXPECT_EQ(record["is_folder"], true);

  const auto folder = b.root() / "Downloads" / "Brindlecove";
  const auto dest = ok_result(b.call("page_invoke", json{{"name", "receive_file"},
                                                         {"args",
                                                          {{"ticket", record["ticket"]},
                                                           {"destDir", folder.string()},
                                                           {"fileName", "2 items"}}}}));
  EXPECT_EQ(dest, (folder / "2 items").string());
  EXPECT_TRUE(same_bytes(folder / "2 items" / "big.bin", outbox / "big.bin"));
  EXPECT_TRUE(same_bytes(folder / "2 items" / "pics" / "2024" / "img.jpg",
                         outbox / "pics" / "2024" / "img.jpg"));
  std::optional<json> last;
  while (auto event = b.wait_event("transfer-progress", 1s)) last = event;
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["done"], true);
  EXPECT_EQ((*last)["dest"], dest);

  const auto sent =
      ok_result(a.call("page_invoke", json{{"name", "list_history"}, {"args", {{"limit", 100}}}}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["direction"], "send");
  EXPECT_EQ(sent[0]["file_name"], "2 files");
  const auto got =
      ok_result(b.call("page_invoke", json{{"name", "list_history"}, {"args", {{"limit", 100}}}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["direction"], "receive");
  EXPECT_EQ(got[0]["status"], "done");

  EXPECT_EQ(ok_result(a.call("page_invoke",
                             json{{"name", "stop_share"}, {"args", {{"id", record["id"]}}}})),
            true);
  const auto stopped = query_rows(a.history_db(), "SELECT status FROM transfers");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["status"], "stopped");
}

// Cancel on a share's row in the Transfers list: the share stops as "Stop sharing" stops it, so
// its ticket, which B redeemed a moment before, is served no more (C, whose store holds nothing
// of it, asks for it afterwards).
TEST_F(DeviceTest, CancellingAShareRowStopsServingItsTicket) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  auto& c = start_device("c");
  const auto file = a.root() / "outbox" / "shared.bin";
  write_pattern_file(file, 300'000, 21);
  const auto record = ok_result(
      a.call("page_invoke", json{{"name", "share_files"}, {"args", {{"paths", {file.string()}}}}}));
  const auto folder = b.root() / "Downloads" / "Brindlecove";
  auto receive = [&](DeviceProcess& on, const std::string& name) {
    return on.call("page_invoke",
                   json{{"name", "receive_file"},
                        {"args",
                         {{"ticket", record["ticket"]},
                          {"destDir", (on.root() / "Downloads" / "Brindlecove").string()},
                          {"fileName", name}}}});
  };
  EXPECT_EQ(ok_result(receive(b, "first.bin")), (folder / "first.bin").string());
  EXPECT_TRUE(same_bytes(folder / "first.bin", file));

  const auto rows =
      ok_result(a.call("page_invoke", json{{"name", "list_history"}, {"args", {{"limit", 100}}}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "active");
  EXPECT_EQ(ok_result(a.call("page_invoke",
                             json{{"name", "cancel_transfer"}, {"args", {{"id", rows[0]["id"]}}}})),
            true);
  EXPECT_EQ(query_rows(a.history_db(), "SELECT status FROM transfers")[0]["status"], "stopped");

  const auto other = c.root() / "Downloads" / "Brindlecove";
  EXPECT_FALSE(error_text(receive(c, "second.bin")).empty());
  EXPECT_FALSE(std::filesystem::exists(other / "second.bin"));
  EXPECT_EQ(ok_result(a.call("page_invoke",
                             json{{"name", "stop_share"}, {"args", {{"id", record["id"]}}}})),
            false);
}

}  // namespace
}  // namespace bc::tests::e2e
