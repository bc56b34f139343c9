// The share, receive, progress and media commands through the dispatcher, on a real data
// directory, a real blob store and a sending endpoint on loopback.
#include "desktop/commands/transfer_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/engine/base64.hpp"
#include "core/engine/settings.hpp"
#include "core/history/transfers.hpp"
#include "core/ops/shell_ops.hpp"
#include "core/signal/settle_claimed_offer.hpp"
#include "core/transfer/blob_store.hpp"
#include "core/transfer/receive_test_support.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "desktop/commands/inbox_loop.hpp"
#include "desktop/commands/media_commands.hpp"
#include "desktop/commands/test_support.hpp"
#include "desktop/commands/transfer_state.hpp"

namespace bc::desktop::commands {
namespace {

namespace fs = std::filesystem;
using core::engine::testing::read_file;
using core::engine::testing::write_file;

// `count` times the CJK character U+540D (three bytes in UTF-8).
std::string cjk(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "\u540d";
  return out;
}

class TransferEmitter : public Emitter {
 public:
  bool emit_event(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
    return true;
  }
  std::vector<std::pair<std::string, std::string>> of(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : events)
      if (e.first == name) out.push_back(e);
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

class FakePicker : public Picker {
 public:
  void pick(PickMode mode,
            std::function<void(std::optional<std::vector<std::string>>)> answer) override {
    modes.push_back(mode);
    // Answered from another thread, as the shell's dialog does.
    std::thread([answer = std::move(answer), next = next_answer] { answer(next); }).detach();
  }
  std::vector<PickMode> modes;
  std::optional<std::vector<std::string>> next_answer;
};

// One folder for the whole suite, since the engine opens its blob store once per process; each
// test has a data directory and a sender of its own inside it.
class TransferCommands : public ::testing::Test {
 protected:
  // Made once per process and removed at its end: the engine's store stays open in it.
  static const core::engine::testing::TempDir& suite_dir() {
    static core::engine::testing::TempDir dir;
    return dir;
  }

  TransferCommands() {
    // Each test has a data directory of its own (its own history); the store stays where the
    // first test opened it, inside the same suite folder.
    env_.set("APPDATA", root_.string());
    env_.set("HOME", root_.string());
    env_.set("BRINDLECOVE_BIND_ADDRESSES", "127.0.0.1:0");
    fs::create_directories(root_);
    context_.spawner = &spawner_;
    context_.emitter = &emitter_;
    context_.shares = &shares_;
    context_.picker = &picker_;
  }

  testing::Dispatched call(std::string name, nlohmann::json args) {
    return testing::dispatch(dispatcher_, std::move(name), std::move(args));
  }
  nlohmann::json resolved(std::string name, nlohmann::json args) {
    auto result = call(name, std::move(args));
    EXPECT_TRUE(result.answers->resolved) << name << ": " << result.answers->text;
    return nlohmann::json::parse(result.answers->text, nullptr, false);
  }
  std::string rejected(std::string name, nlohmann::json args) {
    auto result = call(name, std::move(args));
    EXPECT_FALSE(result.answers->resolved) << name << ": " << result.answers->text;
    return result.answers->text;
  }

  const fs::path& root() const { return root_; }
  core::engine::testing::ScopedEnv& env() { return env_; }

  static inline int counter_ = 0;
  core::engine::testing::ScopedEnv env_;
  fs::path root_ = suite_dir().path() / ("t" + std::to_string(++counter_));
  core::transfer::testing::LoopbackSender sender_{root_ / "sender-store"};
  testing::ThreadSpawner spawner_;
  TransferEmitter emitter_;
  Shares shares_;
  FakePicker picker_;
  Context context_;
  Dispatcher dispatcher_{context_, standard_bodies()};
};

TEST_F(TransferCommands, SharesGetRecordsAndSequentialIdsAndStopOnce) {
  const fs::path a = root() / "src" / "x.txt";
  const fs::path b = root() / "src" / "two" / "x.txt";
  const fs::path c = root() / "src" / "pics" / "2024" / "img.jpg";
  write_file(a, "alpha");
  write_file(b, "beta!");
  write_file(c, "jpeg");
  fs::create_directories(root() / "src" / "empty");

  EXPECT_EQ(rejected("share_files", {{"paths", nlohmann::json::array()}}), "nothing selected");

  auto one = resolved("share_files", {{"paths", {a.string()}}});
  EXPECT_EQ(one["name"], "x.txt");
  EXPECT_EQ(one["size"], 5);
  EXPECT_EQ(one["file_count"], 1);
  EXPECT_EQ(one["is_folder"], false);
  const std::uint64_t first = one["id"];
  const std::vector<std::string> keys = {"id",   "ticket",     "hash",      "size",
                                         "name", "file_count", "is_folder", "history_id"};
  std::vector<std::string> order;
  const auto single =
      nlohmann::ordered_json::parse(call("share_file", {{"path", a.string()}}).answers->text);
  for (const auto& item : single.items()) order.push_back(item.key());
  EXPECT_EQ(order, keys);

  auto many = resolved("share_files", {{"paths",
                                        {a.string(), b.string(), (root() / "src" / "pics").string(),
                                         (root() / "src" / "empty").string()}}});
  EXPECT_EQ(many["id"], first + 2);
  EXPECT_EQ(many["name"], "4 items");
  EXPECT_EQ(many["file_count"], 3);
  EXPECT_EQ(many["size"], 14);
  EXPECT_EQ(many["is_folder"], true);
  auto store = core::engine::block_on(core::transfer::get_blob_store());
  ASSERT_TRUE(store);
  auto hash = blobs::BlobHash::from_hex(many["hash"].get<std::string>());
  ASSERT_TRUE(hash);
  auto entries = (*store)->read_collection(*hash);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"x.txt", "x (2).txt", "pics/2024/img.jpg"}));

  EXPECT_EQ(
      rejected(
          "share_files",
          {{"paths", {(root() / "src" / "empty").string(), (root() / "src" / "empty").string()}}}),
      "those items contain no files");
  const std::string missing = (root() / "nope").string();
  EXPECT_EQ(rejected("share_files", {{"paths", {a.string(), missing}}}), "not found: " + missing);
  // Failures take no id.
  EXPECT_EQ(resolved("share_files", {{"paths", {a.string()}}})["id"], first + 3);

  EXPECT_EQ(resolved("stop_share", {{"id", first}}), true);
  EXPECT_EQ(resolved("stop_share", {{"id", first}}), false);
  EXPECT_EQ(resolved("stop_share", {{"id", 999999}}), false);
  const auto rows = resolved("list_history", {{"limit", 100}});
  std::map<std::string, int> by_status;
  for (auto& row : rows) by_status[row["status"].get<std::string>()]++;
  EXPECT_EQ(by_status["stopped"], 1);
  EXPECT_EQ(by_status["active"], 3);
}

// A selection is one collection: a name in it that every receiver refuses (':' or '\\', which
// mark drives and separate folders elsewhere) or that is not UTF-8 text (two such names become
// one on the way) is refused at once, with the file named as the entry would be.
TEST_F(TransferCommands, ASelectionHoldingANameNoReceiverTakesIsRefusedNamingTheFile) {
  const fs::path fine = root() / "sel" / "fine.txt";
  write_file(fine, "1");
  write_file(root() / "sel" / "Bytes" / "x\xff.bin", "2");
  write_file(root() / "sel" / "Colon" / "sub" / "a:b.txt", "3");
  write_file(root() / "sel" / "10:30.txt", "4");
  const std::pair<fs::path, std::string> cases[] = {
      {root() / "sel" / "Bytes",
       "cannot share a folder holding Bytes/x\uFFFD.bin: names that are not valid UTF-8 cannot "
       "be received"},
      {root() / "sel" / "Colon",
       "cannot share a folder holding Colon/sub/a:b.txt: names with ':' or '\\' cannot be "
       "received"},
      {root() / "sel" / "10:30.txt",
       "cannot share 10:30.txt: names with ':' or '\\' cannot be received"},
  };
  for (const auto& [odd, message] : cases) {
    EXPECT_EQ(rejected("share_files", {{"paths", {fine.string(), odd.string()}}}), message);
  }
  EXPECT_TRUE(shares_.running.empty());
}

TEST_F(TransferCommands, CancellingAShareRowStopsTheShareAsStopShareDoes) {
  const fs::path file = root() / "served.txt";
  write_file(file, "served bytes");
  auto share = resolved("share_files", {{"paths", {file.string()}}});
  const auto listed = resolved("list_history", {{"limit", 100}});
  ASSERT_EQ(listed.size(), 1u);
  const std::int64_t row = listed[0]["id"];
  EXPECT_EQ(listed[0]["status"], "active");
  EXPECT_EQ(share["history_id"], row);  // how the page knows the row is its share's

  EXPECT_EQ(resolved("cancel_transfer", {{"id", row}}), true);
  {
    std::lock_guard lock(shares_.mutex);
    EXPECT_TRUE(shares_.running.empty());
  }
  // Nothing is left to stop: the share went with its row.
  EXPECT_EQ(resolved("stop_share", {{"id", share["id"]}}), false);
  EXPECT_EQ(resolved("list_history", {{"limit", 100}})[0]["status"], "stopped");
  EXPECT_EQ(resolved("cancel_transfer", {{"id", row}}), false);

  // Another share's row leaves the running share alone.
  auto other = resolved("share_files", {{"paths", {file.string()}}});
  EXPECT_EQ(resolved("cancel_transfer", {{"id", row}}), false);
  EXPECT_EQ(resolved("stop_share", {{"id", other["id"]}}), true);
}

TEST_F(TransferCommands, ReceiveFileTakesAFreeSafeNameAndReportsProgressToTheEnd) {
  const fs::path source = root() / "photo.jpg";
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  write_file(source, bytes);
  auto send = sender_.share_file(source);
  const fs::path dest = root() / "in";
  write_file(dest / "photo.jpg", "old");
  write_file(dest / "photo (2).jpg", "old2");

  auto answer =
      resolved("receive_file",
               {{"ticket", send.ticket}, {"destDir", dest.string()}, {"fileName", "photo.jpg"}});
  EXPECT_EQ(answer, (dest / "photo (3).jpg").string());
  EXPECT_TRUE(read_file(dest / "photo (3).jpg") == bytes);  // (not printed: 3 MiB)
  EXPECT_EQ(read_file(dest / "photo.jpg"), "old");
  auto events = emitter_.of("transfer-progress");
  ASSERT_FALSE(events.empty());
  auto last = nlohmann::ordered_json::parse(events.back().second);
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["received"], bytes.size());
  EXPECT_EQ(last["total"], bytes.size());
  EXPECT_EQ(last["dest"], answer);
  EXPECT_TRUE(last["error"].is_null());
  // A single file's size is known from its first frame: every report carries it as the total.
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    auto e = nlohmann::json::parse(events[i].second);
    EXPECT_EQ(e["done"], false);
    EXPECT_EQ(e["id"], last["id"]);
    EXPECT_EQ(e["total"], bytes.size()) << e;
    EXPECT_LE(e["received"].get<std::uint64_t>(), bytes.size()) << e;
  }

  // A receive folder that does not exist yet is made.
  const fs::path fresh = root() / "fresh" / "Brindlecove";
  EXPECT_EQ(resolved("receive_file",
                     {{"ticket", send.ticket}, {"destDir", fresh.string()}, {"fileName", "p.jpg"}}),
            (fresh / "p.jpg").string());
}

// Two receives of one ticket at once: the second is reported waiting while the first writes the
// content (never throttled away), and reported with its bytes again once it goes on, before its
// final event; the first is never reported waiting.
TEST_F(TransferCommands, ASecondReceiveOfTheSameTicketReportsItsWaitThenItsBytes) {
  const fs::path source = root() / "twice.bin";
  std::string bytes(4 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 17 % 253);
  // Content of this test alone: the engine's store, which outlives a test, holds none of it.
  bytes.replace(0, root().string().size(), root().string());
  write_file(source, bytes);
  auto send = sender_.share_file(source);
  const fs::path dest = root() / "in";
  auto start = [&](const char* name) {
    auto answers = std::make_shared<testing::Answers>();
    nlohmann::json args = {{"ticket", send.ticket}, {"destDir", dest.string()}, {"fileName", name}};
    Call call{"receive_file", std::move(args),
              Reply(std::make_unique<testing::RecordingSink>(answers))};
    EXPECT_TRUE(dispatcher_.dispatch_command(std::move(call)));
    return answers;
  };
  auto reports = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& e : emitter_.of("transfer-progress"))
      out.push_back(nlohmann::json::parse(e.second));
    return out;
  };
  auto eventually = [&](std::chrono::milliseconds limit, auto seen) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      if (seen(reports())) return true;
    }
    return false;
  };

  // The sender holds each response after its first bytes until the gate opens.
  sender_.gate().shut_after(1'000'000);
  auto first = start("one.bin");
  EXPECT_TRUE(eventually(std::chrono::seconds(20), [](const std::vector<nlohmann::json>& r) {
    return std::any_of(r.begin(), r.end(), [](const auto& e) { return e["received"] > 0; });
  }));
  auto second = start("two.bin");
  EXPECT_TRUE(eventually(std::chrono::milliseconds(2500), [](const std::vector<nlohmann::json>& r) {
    return std::any_of(r.begin(), r.end(), [](const auto& e) { return e.contains("waiting"); });
  }));
  sender_.gate().open();
  first->wait_for_one();
  second->wait_for_one();
  EXPECT_TRUE(first->resolved) << first->text;
  EXPECT_TRUE(second->resolved) << second->text;

  const auto all = reports();
  ASSERT_FALSE(all.empty());
  const auto waits =
      std::find_if(all.begin(), all.end(), [](const auto& e) { return e.contains("waiting"); });
  ASSERT_NE(waits, all.end());
  const auto waiting_id = (*waits)["id"];
  std::vector<nlohmann::json> of_second;
  for (const auto& e : all) {
    if (e["id"] == waiting_id) {
      of_second.push_back(e);
    } else {
      EXPECT_FALSE(e.contains("waiting")) << e;
    }
  }
  // Told once that it waits, then its bytes (not the end yet), and at last the end.
  ASSERT_GE(of_second.size(), 3u);
  EXPECT_EQ(of_second[0]["waiting"], "another_receive");
  EXPECT_EQ(of_second[0]["done"], false);
  EXPECT_FALSE(of_second[1].contains("waiting")) << of_second[1];
  EXPECT_EQ(of_second[1]["done"], false);
  for (std::size_t i = 1; i < of_second.size(); ++i) EXPECT_FALSE(of_second[i].contains("waiting"));
  EXPECT_EQ(of_second.back()["done"], true);
  EXPECT_EQ(of_second.back()["dest"], nlohmann::json::parse(second->text));
  EXPECT_TRUE(read_file(nlohmann::json::parse(second->text).get<std::string>()) == bytes);
  EXPECT_TRUE(read_file(nlohmann::json::parse(first->text).get<std::string>()) == bytes);
}

// A person's send of content a ticket receive is still writing, taken by the inbox loop: the page
// hears of it while the receive runs, not once it is over. Its "accepted" event names the id its
// "transfer-progress" reports carry, and they say it waits for the other receive before its bytes
// come; its end is the inbox's "downloaded" event, after its last report.
TEST_F(TransferCommands, APersonSendTakenWhileAnotherReceiveWritesItIsReportedWhileItWaits) {
  const fs::path source = root() / "shared twice.bin";
  std::string bytes(4 * 1024 * 1024 + 9, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 29 % 251);
  bytes.replace(0, root().string().size(), root().string());
  write_file(source, bytes);
  auto send = sender_.share_file(source);

  const std::string ann = sender_.endpoint().id().to_hex();
  ASSERT_TRUE(core::ops::add_contact("Ann", ann));
  context_.downloads_folder = [this] { return std::optional<fs::path>(root() / "Downloads"); };
  std::mutex decisions_mutex;
  std::vector<std::string> decisions;  // guarded by decisions_mutex
  core::signal::set_wake_decision_sender(
      [&](std::int64_t, std::string_view word, std::optional<std::string_view>) {
        std::lock_guard lock(decisions_mutex);
        decisions.emplace_back(word);
        return core::engine::Result<void>{};
      });
  InboxService service;
  service.pending = [&] {
    return core::engine::Result<std::vector<core::cloud::PendingWake>>(
        std::vector<core::cloud::PendingWake>{{31, ann, 0, true}});
  };
  service.claim = [&](std::int64_t id) -> core::engine::Result<core::cloud::ClaimedOffer> {
    core::cloud::ClaimedOffer claimed;
    claimed.from_device = ann;
    claimed.offer.request_id = "r" + std::to_string(id);
    claimed.offer.name = "shared twice.bin";
    claimed.offer.size = bytes.size();
    claimed.offer.file_count = 1;
    claimed.offer.ticket = send.ticket;
    return claimed;
  };
  service.decide = [](std::int64_t id, std::string_view word,
                      std::optional<std::string_view> error) {
    return core::signal::report_wake_decision(id, word, error);
  };

  auto events = [&] {
    std::lock_guard lock(emitter_.mutex);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& [name, payload] : emitter_.events)
      out.emplace_back(name, nlohmann::json::parse(payload));
    return out;
  };
  auto eventually = [&](std::chrono::milliseconds limit, auto seen) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      if (seen(events())) return true;
    }
    return false;
  };

  // The ticket receive first, held by the sender after its first bytes.
  sender_.gate().shut_after(1'000'000);
  auto answers = std::make_shared<testing::Answers>();
  nlohmann::json args = {{"ticket", send.ticket},
                         {"destDir", (root() / "by ticket").string()},
                         {"fileName", "one.bin"}};
  Call call{"receive_file", std::move(args),
            Reply(std::make_unique<testing::RecordingSink>(answers))};
  ASSERT_TRUE(dispatcher_.dispatch_command(std::move(call)));
  EXPECT_TRUE(eventually(std::chrono::seconds(20), [](const auto& all) {
    return std::any_of(all.begin(), all.end(), [](const auto& e) {
      return e.first == "transfer-progress" && e.second["received"] > 0;
    });
  }));

  // The inbox loop takes Ann's offer of the same content meanwhile.
  InboxLoopState state;
  std::atomic<bool> passed = false;
  std::thread pass([&] {
    core::engine::block_on(inbox_pass(context_, service, state));
    passed = true;
  });
  std::optional<std::uint64_t> receive_id;
  const bool told = eventually(std::chrono::milliseconds(2500), [&](const auto& all) {
    for (const auto& [name, e] : all) {
      if (name == "inbox-event" && e["kind"] == "accepted" && e.contains("receive_id"))
        receive_id = e["receive_id"].template get<std::uint64_t>();
    }
    return receive_id && std::any_of(all.begin(), all.end(), [&](const auto& e) {
             return e.first == "transfer-progress" && e.second["id"] == *receive_id &&
                    e.second.value("waiting", "") == "another_receive";
           });
  });
  const bool while_running = !passed;
  sender_.gate().open();
  pass.join();
  answers->wait_for_one();
  core::signal::set_wake_decision_sender({});
  EXPECT_TRUE(told) << "no accepted event naming its receive, or no wait under that id, while "
                       "the receive ran: "
                    << ::testing::PrintToString(emitter_.events);
  EXPECT_TRUE(while_running);
  ASSERT_TRUE(receive_id);
  EXPECT_TRUE(answers->resolved) << answers->text;

  // In order: accepted, the receive's reports (the wait first, never an end), then downloaded.
  const auto all = events();
  std::vector<nlohmann::json> inbox, reports;
  std::size_t last_report = 0, downloaded_at = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& [name, e] = all[i];
    if (name == "inbox-event") {
      inbox.push_back(e);
      if (e["kind"] == "downloaded") downloaded_at = i;
    } else if (name == "transfer-progress" && e["id"] == *receive_id) {
      reports.push_back(e);
      last_report = i;
    }
  }
  ASSERT_EQ(inbox.size(), 2u) << ::testing::PrintToString(emitter_.events);
  EXPECT_EQ(inbox[0]["kind"], "accepted");
  EXPECT_EQ(inbox[0]["name"], "shared twice.bin");
  ASSERT_EQ(inbox[1]["kind"], "downloaded") << inbox[1];
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front()["waiting"], "another_receive");
  EXPECT_TRUE(std::any_of(reports.begin() + 1, reports.end(),
                          [](const auto& e) { return !e.contains("waiting"); }));
  for (const auto& e : reports) EXPECT_EQ(e["done"], false) << e;
  EXPECT_LT(last_report, downloaded_at);
  EXPECT_TRUE(read_file(inbox[1]["path"].get<std::string>()) == bytes);
  EXPECT_TRUE(read_file(nlohmann::json::parse(answers->text).get<std::string>()) == bytes);
  std::lock_guard lock(decisions_mutex);
  EXPECT_EQ(decisions, std::vector<std::string>{"accept"});
}

TEST_F(TransferCommands, ReceiveFileKeepsTheTypedNameButForSeparatorsAndNul) {
  const std::string bytes(40 * 1024 + 3, 'n');
  write_file(root() / "named.bin", bytes);
  auto send = sender_.share_file(root() / "named.bin");
  // The typed name is kept but for what cannot stand in one file name: separators (so nothing
  // lands outside destDir) and NUL; "", "." and ".." take the default. In order, into one folder.
  const fs::path named = root() / "named";
  const std::vector<std::pair<std::string, std::string>> names = {
      {".profile", ".profile"},
      {".profile", ".profile (2)"},
      {"Meeting 10:30.pdf", "Meeting 10:30.pdf"},
      {"  spaced  ", "  spaced  "},
      {"back\\slash", "back\\slash"},
      {"../../etc/evil.txt", "....etcevil.txt"},
      {std::string("nul\0led.txt", 11), "nulled.txt"},
      {"", "brindlecove-download.bin"},
      {".", "brindlecove-download (2).bin"},
      {"..", "brindlecove-download (3).bin"},
      {"/", "brindlecove-download (4).bin"},
      {"./", "brindlecove-download (5).bin"},
      // A name of more bytes than one Linux name takes is cut at a character boundary, its
      // extension kept, with room for the numbered names.
      {cjk(116) + ".jpg", cjk(81) + ".jpg"},
      {cjk(116) + ".jpg", cjk(81) + " (2).jpg"},
      {std::string(260, 'x'), std::string(248, 'x')},
  };
  for (const auto& [typed, saved] : names) {
    EXPECT_EQ(resolved("receive_file",
                       {{"ticket", send.ticket}, {"destDir", named.string()}, {"fileName", typed}}),
              (named / saved).string())
        << ::testing::PrintToString(typed);
    EXPECT_TRUE(read_file(named / saved) == bytes) << saved;
  }
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(named)) present.insert(entry.path().filename());
  EXPECT_EQ(present.size(), names.size());
}

// A receive started under an id reserved for it reports under that id from its first report to
// its last, whether it succeeds or fails, so the page's row of a receive is known before any report
// comes; an id never reserved, or one a receive already took, is refused before anything starts.
TEST_F(TransferCommands, AReceiveReportsUnderTheIdReservedForItAndOnlyOnce) {
  const fs::path source = root() / "reserved.bin";
  write_file(source, std::string(300 * 1024, 'r'));
  auto send = sender_.share_file(source);
  const fs::path dest = root() / "in-reserved";
  const auto first = resolved("reserve_receive_id", nlohmann::json::object());
  const auto second = resolved("reserve_receive_id", nlohmann::json::object());
  ASSERT_TRUE(first.is_number_unsigned()) << first;
  ASSERT_NE(first, second);
  struct Case {
    nlohmann::json id;
    std::string ticket;
    bool succeeds;
  };
  // The later reservation first: ids need not be used in the order they were handed out.
  const std::vector<Case> cases = {{second, send.ticket, true}, {first, "blob-nonsense", false}};
  for (const auto& c : cases) {
    emitter_.events.clear();
    nlohmann::json args = {{"ticket", c.ticket},
                           {"destDir", dest.string()},
                           {"fileName", "r.bin"},
                           {"receiveId", c.id}};
    if (c.succeeds)
      (void)resolved("receive_file", args);
    else
      (void)rejected("receive_file", args);
    const auto events = emitter_.of("transfer-progress");
    ASSERT_FALSE(events.empty()) << c.id;
    for (const auto& e : events) EXPECT_EQ(nlohmann::json::parse(e.second)["id"], c.id) << e.second;
    EXPECT_EQ(nlohmann::json::parse(events.back().second)["done"], true);
  }
  for (const auto& id : {first, second, nlohmann::json(second.get<std::uint64_t>() + 1000)}) {
    emitter_.events.clear();
    EXPECT_EQ(rejected("receive_file", {{"ticket", send.ticket},
                                        {"destDir", dest.string()},
                                        {"fileName", "again.bin"},
                                        {"receiveId", id}}),
              kUnknownReceiveIdMessage)
        << id;
    EXPECT_TRUE(emitter_.of("transfer-progress").empty());
  }
  EXPECT_FALSE(fs::exists(dest / "again.bin"));
}

// A receive given no name saves under the program's default for what arrives: a file for one
// file's ticket, a folder (with no file extension) for a ticket of several files.
TEST_F(TransferCommands, AReceiveWithNoNameIsNamedForAFileOrAFolder) {
  const fs::path source = root() / "one-default.bin";
  write_file(source, "one file " + root().string());
  auto single = sender_.share_file(source);
  auto several = sender_.share_entries(
      {{"a.txt", "first of two " + root().string()}, {"b.txt", "second of two"}}, "2 items");
  const fs::path dest = root() / "in-default";
  struct Case {
    std::string ticket;
    std::string typed;
    std::string saved;
  };
  const std::vector<Case> cases = {
      {single.ticket, "", std::string(kDefaultReceiveName)},
      {several.ticket, "", std::string(kDefaultReceiveFolderName)},
      {several.ticket, "..", std::string(kDefaultReceiveFolderName) + " (2)"},
      {several.ticket, "named", "named"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolved("receive_file",
                       {{"ticket", c.ticket}, {"destDir", dest.string()}, {"fileName", c.typed}}),
              (dest / c.saved).string())
        << c.typed;
  }
  EXPECT_TRUE(fs::is_regular_file(dest / kDefaultReceiveName));
  EXPECT_TRUE(fs::is_regular_file(dest / kDefaultReceiveFolderName / "b.txt"));
  EXPECT_EQ(receive_file_name("", true), kDefaultReceiveFolderName);
  EXPECT_EQ(receive_file_name("/", false), kDefaultReceiveName);
}

TEST_F(TransferCommands, AFailedReceiveEndsWithOneFinalEventAndLeavesNoReservation) {
  const fs::path dest = root() / "in-fail";
  fs::create_directories(dest);
  emitter_.events.clear();
  const std::string message =
      rejected("receive_file",
               {{"ticket", "blob-nonsense"}, {"destDir", dest.string()}, {"fileName", "a.txt"}});
  EXPECT_EQ(message, "that doesn't look like a Brindlecove ticket");
  auto events = emitter_.of("transfer-progress");
  ASSERT_EQ(events.size(), 1u);
  auto e = nlohmann::ordered_json::parse(events[0].second);
  EXPECT_EQ(e["done"], true);
  EXPECT_EQ(e["received"], 0);
  EXPECT_TRUE(e["total"].is_null());
  EXPECT_EQ(e["error"], message);
  EXPECT_TRUE(fs::is_empty(dest));

  // The sender is gone: the reservation made for the file is removed again.
  core::transfer::receive_testing::set_connect_timing(std::chrono::milliseconds(300),
                                                      std::chrono::milliseconds(1));
  std::string ticket;
  {
    write_file(root() / "gone.txt", "bytes");
    auto send = sender_.share_file(root() / "gone.txt");
    ticket = send.ticket;
  }
  core::engine::block_on(sender_.endpoint().close());
  (void)rejected("receive_file",
                 {{"ticket", ticket}, {"destDir", dest.string()}, {"fileName", "a.txt"}});
  core::transfer::receive_testing::set_connect_timing(std::nullopt, std::nullopt);
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(TransferCommands, InlineBodiesAnswerWithoutRejecting) {
  EXPECT_TRUE(resolved("transfer_progress", {{"id", 424242}}).is_null());
  write_file(root() / "p.txt", "12345");
  auto send = sender_.share_file(root() / "p.txt");
  auto progress = nlohmann::ordered_json::parse(
      call("transfer_progress", {{"id", send.history_id}}).answers->text);
  EXPECT_EQ(progress.dump(),
            nlohmann::ordered_json::parse(R"({"history_id":)" + std::to_string(send.history_id) +
                                          R"(,"transferred":0,"total":5,"phase":"preparing"})")
                .dump());

  EXPECT_EQ(resolved("warp_set", {{"on", true}}), true);
  auto info =
      nlohmann::ordered_json::parse(call("warp_info", nlohmann::json::object()).answers->text);
  EXPECT_EQ(info.dump(), R"({"known":0,"on":true,"total":0})");
  EXPECT_EQ(resolved("warp_set", {{"on", false}}), true);
  EXPECT_EQ(resolved("warp_info", nlohmann::json::object())["on"], false);
  auto path = resolved("last_path", nlohmann::json::object());
  EXPECT_TRUE(path.is_null() || path.is_string());
}

TEST_F(TransferCommands, PickersAnswerPathsOrNull) {
  picker_.next_answer = std::nullopt;
  EXPECT_TRUE(resolved("pick_file", nlohmann::json::object()).is_null());
  EXPECT_TRUE(resolved("pick_files", nlohmann::json::object()).is_null());
  picker_.next_answer = std::vector<std::string>{"/a/one", std::string("/a/b\xff")};
  EXPECT_EQ(resolved("pick_files", nlohmann::json::object()),
            (nlohmann::json{"/a/one", "/a/b\xef\xbf\xbd"}));
  EXPECT_EQ(resolved("pick_folder", nlohmann::json::object()), "/a/one");
  EXPECT_EQ(resolved("pick_share_folder", nlohmann::json::object()), "/a/one");
  EXPECT_EQ(picker_.modes, (std::vector<PickMode>{PickMode::file, PickMode::files, PickMode::files,
                                                  PickMode::folder, PickMode::folder}));
}

TEST_F(TransferCommands, VoiceNotesNeverReplaceEachOther) {
  env().set("TMPDIR", root().string());
  env().set("XDG_RUNTIME_DIR", (root() / "no-runtime").string());
  const auto voice_folder = voice_notes_folder();
  ASSERT_TRUE(voice_folder.has_value()) << voice_folder.error().message();
  const fs::path folder = *voice_folder;
  EXPECT_EQ(rejected("save_voice_note", {{"dataB64", ""}, {"ext", "m4a"}}),
            "the recording is empty");
  EXPECT_EQ(
      rejected("save_voice_note", {{"dataB64", "data:audio/webm;base64,AAAA"}, {"ext", "webm"}}),
      "Invalid symbol 58, offset 4.");
  const std::string data =
      core::engine::base64_encode(std::string_view("sound"), core::engine::Base64Variant::standard);
  struct Case {
    std::string ext;
    std::string expected;
  };
  const Case cases[] = {{"m4a", "m4a"}, {"MP3", "MP3"},  {"m4a ", "webm"}, {".ogg", "webm"},
                        {"", "webm"},   {"wa?", "webm"}, {"ö", "webm"}};
  std::set<std::string> paths;
  for (const auto& c : cases) {
    const std::string path = resolved("save_voice_note", {{"dataB64", data}, {"ext", c.ext}});
    EXPECT_EQ(fs::path(path).parent_path(), folder);
    EXPECT_EQ(fs::path(path).extension().string(), "." + c.expected) << c.ext;
    EXPECT_EQ(fs::path(path).filename().string().rfind("voice-note-", 0), 0u);
    EXPECT_EQ(read_file(path), "sound");
    paths.insert(path);
  }
  // Several notes of one extension within one second all stay.
  EXPECT_EQ(paths.size(), std::size(cases));
}

// A recording is the user's own voice: it waits in a folder only the user can enter (the session's
// runtime folder, else a per-user one under the temporary folder), never in a shared one, and
// only the user can read the file.
TEST_F(TransferCommands, VoiceNotesAreRecordedIntoAFolderOnlyTheUserCanEnter) {
  const fs::path run = root() / "run";
  const fs::path tmp = root() / "tmp";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  fs::create_directories(tmp);
  env().set("TMPDIR", tmp.string());
  const std::string data =
      core::engine::base64_encode(std::string_view("sound"), core::engine::Base64Variant::standard);
  const auto mode = [](const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::all;
  };
  struct Case {
    std::string runtime;  // XDG_RUNTIME_DIR
    bool in_runtime;      // else in a folder of the user's under the temporary folder
  };
  const Case cases[] = {
      {run.string(), true},
      {(root() / "missing").string(), false},  // after su, in some containers
      {"", false},
      {"relative/run", false},
  };
  std::set<fs::path> own;
  for (const auto& c : cases) {
    env().set("XDG_RUNTIME_DIR", c.runtime);
    const fs::path path =
        resolved("save_voice_note", {{"dataB64", data}, {"ext", "webm"}}).get<std::string>();
    const fs::path folder = path.parent_path();
    if (c.in_runtime) {
      EXPECT_EQ(folder, run / "brindlecove-voice");
    } else {
      // The parent's name is random: no one can make it first.
      EXPECT_EQ(folder.filename(), "brindlecove-voice") << c.runtime;
      EXPECT_EQ(folder.parent_path().parent_path(), tmp) << c.runtime;
      EXPECT_EQ(mode(folder.parent_path()), fs::perms::owner_all) << c.runtime;
      own.insert(folder);
    }
    EXPECT_EQ(mode(folder), fs::perms::owner_all) << c.runtime;
    EXPECT_EQ(mode(path), fs::perms::owner_read | fs::perms::owner_write) << c.runtime;
    EXPECT_EQ(read_file(path), "sound");
  }
  EXPECT_EQ(own.size(), 1u) << "the notes of one user went to several folders";
  EXPECT_FALSE(fs::exists(tmp / "brindlecove-voice")) << "a shared folder was made";
  // Whatever another user plants where the folder once went (a link, a file, a folder others may
  // write) is never followed into, and keeps no note from being recorded.
  env().set("XDG_RUNTIME_DIR", (root() / "missing").string());
  fs::create_directories(root() / "elsewhere");
  const fs::path predictable = tmp / ("brindlecove-voice-" + std::to_string(::geteuid()));
  const std::function<void()> plants[] = {
      [&] { fs::create_directory_symlink(root() / "elsewhere", predictable); },
      [&] { write_file(predictable, "x"); },
      [&] {
        fs::create_directory(predictable);
        fs::permissions(predictable, fs::perms::all);
      },
  };
  for (const auto& plant : plants) {
    for (const auto& entry : fs::directory_iterator(tmp)) fs::remove_all(entry.path());
    plant();
    const auto saved = call("save_voice_note", {{"dataB64", data}, {"ext", "webm"}});
    ASSERT_TRUE(saved.answers->resolved) << saved.answers->text;
    const fs::path path =
        nlohmann::json::parse(saved.answers->text, nullptr, false).get<std::string>();
    EXPECT_NE(path.parent_path(), predictable);
    EXPECT_EQ(mode(path.parent_path()), fs::perms::owner_all);
    EXPECT_EQ(read_file(path), "sound");
    EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));
  }
}

// A recording is spent once its push is over, and none waits across a restart; nothing but a
// recording in the recordings folder is ever removed (the voice path comes from the page).
TEST_F(TransferCommands, OnlyRecordingsAreDiscardedAndLeftoversGoAtStart) {
  const fs::path run = root() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  env().set("XDG_RUNTIME_DIR", run.string());
  const std::string data =
      core::engine::base64_encode(std::string_view("sound"), core::engine::Base64Variant::standard);
  const auto record = [&] {
    return fs::path(
        resolved("save_voice_note", {{"dataB64", data}, {"ext", "webm"}}).get<std::string>());
  };
  const fs::path first = record();
  const fs::path second = record();
  const fs::path folder = run / "brindlecove-voice";
  const fs::path mine = run / "mine.webm";
  write_file(mine, "the user's own");
  fs::create_directories(folder / "kept-folder");

  discard_recording(mine.string());
  discard_recording((folder / ".." / "mine.webm").string());
  discard_recording((folder / "kept-folder").string());
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(folder / "kept-folder"));
  discard_recording(first.string());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));

  fs::create_symlink(mine, folder / "link.webm");
  remove_leftover_recordings();
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(folder / "kept-folder"));
}

}  // namespace
}  // namespace bc::desktop::commands
