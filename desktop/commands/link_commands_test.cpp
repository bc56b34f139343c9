// The drop and browser-link commands through the dispatcher, against the fake service over real
// HTTP, with a real data directory; the gateway wait runs on a test clock where 1800 s matter.
#include "desktop/commands/link_commands.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <sstream>

#include "core/engine/data_dir.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/test_support.hpp"
#include "core/history/history_listing.hpp"
#include "core/pairing/pairing_code.hpp"
#include "core/transfer/outgoing_transfer.hpp"
#include "desktop/commands/test_support.hpp"
#include "tests/fake_service/fake_service.hpp"

namespace bc::desktop::commands {

using core::engine::EngineError;

namespace {

namespace fs = std::filesystem;
using core::engine::testing::read_file;
using core::engine::testing::write_file;

// The engine opens its blob store once per process: every test's data directory lies inside one
// folder that lasts as long as the process.
const core::engine::testing::TempDir& suite_dir() {
  static core::engine::testing::TempDir dir;
  return dir;
}

// A clock that moves only when the wait pauses; counts the pauses.
struct TestClock {
  // The start value has no meaning: the wait compares times of this one clock, so the epoch serves
  // as 0 s.
  std::chrono::steady_clock::time_point now{};
  int pauses = 0;
  // Runs after the clock has moved and the pause is counted, so it gets 1 for the first pause.
  // What it changes in the fake service is seen by the next status request, not by the one before.
  std::function<void(int)> on_pause;
  LinkClock clock() {
    // Both functions hold `this`, so the TestClock must stay in place and outlive the LinkClock
    // made from it. The count and time carry on if one TestClock serves two waits, which is why
    // each wait in these tests takes a new one.
    return {[this] { return now; },
            [this](std::chrono::steady_clock::duration d) {
              now += d;
              ++pauses;
              if (on_pause) on_pause(pauses);
            }};
  }
};

// Runs each test against its own folder, fake service and dispatcher. Most calls go through the
// dispatcher by command name; the tests that need their own clock build Args with args_of and call
// the `_with` bodies directly. The environment is set in the constructor, before a test can send a
// command.
class LinkCommands : public ::testing::Test {
 protected:
  LinkCommands() {
    env_.set("APPDATA", root_.string());
    env_.set("HOME", root_.string());
    // Port 0 lets the system pick a free port, so suites running side by side do not collide, and
    // loopback keeps the shares on this machine.
    env_.set("BRINDLECOVE_BIND_ADDRESSES", "127.0.0.1:0");
    env_.set("BRINDLECOVE_SERVER", fake_.origin());
    fs::create_directories(root_);
    context_.spawner = &spawner_;
    // Other suites of this process put a loopback router of their own in place, or none.
    core::transfer::set_router_starter(core::transfer::engine_router_starter());
  }

  void enroll() {
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // without a token.
    ASSERT_TRUE(core::engine::set_setting("cloud_token", fake_.issue_token("device-self")));
  }
  testing::Dispatched call(std::string name, nlohmann::json args) {
    return testing::dispatch(dispatcher_, std::move(name), std::move(args));
  }
  std::string resolved(std::string name, nlohmann::json args = nlohmann::json::object()) {
    // `name` is copied, not moved, because the messages below still need it. The check is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    auto result = call(name, std::move(args));
    EXPECT_TRUE(result.answers->resolved) << name << ": " << result.answers->text;
    return result.answers->text;
  }
  std::string rejected(std::string name, nlohmann::json args = nlohmann::json::object()) {
    auto result = call(name, std::move(args));
    EXPECT_FALSE(result.answers->resolved) << name << ": " << result.answers->text;
    return result.answers->text;
  }
  Args args_of(std::string_view command, nlohmann::json payload) {
    // Reads the payload against the command's own argument description, so a body called directly
    // gets Args in the same form. The command name must exist: the lookup is dereferenced
    // unchecked.
    auto args = read_arguments(*find_command(command), payload);
    EXPECT_TRUE(args.has_value());
    return std::move(*args);
  }
  std::size_t requests(const std::string& method, const std::string& prefix) const {
    std::size_t n = 0;
    // Compares by prefix, so the closing slash matters: "/v1/weblink/" counts the requests about
    // one link, while "/v1/weblink" would match those and the creation alike. The method tells
    // them apart.
    for (const auto& r : fake_.log()) n += (r.method == method && r.path.starts_with(prefix));
    return n;
  }
  std::vector<core::history::HistoryRow> history() {
    auto rows = core::history::query_history(*core::engine::history_db_path(), 100, false);
    EXPECT_TRUE(rows.has_value());
    return rows ? std::move(*rows) : std::vector<core::history::HistoryRow>{};
  }
  void set_link_status(const std::string& status) {
    // Sets both the status that links created later start with and that of the links already
    // there, so it works before a command as well as from inside on_pause.
    fake_.with_state([&](bc::tests::FakeState& s) {
      s.web_link_status = status;
      for (auto& [code, link] : s.web_links) link.status = status;
    });
  }

  static inline int counter_ = 0;
  // The counter rises once per test, giving t1, t2 and so on inside the suite folder. The number
  // depends on which tests ran before, so nothing may rely on it.
  fs::path root_ = suite_dir().path() / ("t" + std::to_string(++counter_));
  core::engine::testing::ScopedEnv env_;
  bc::tests::FakeService fake_;
  testing::ThreadSpawner spawner_;
  Context context_;
  // Declared last so that it is destroyed first, while the context, the spawner and the fake
  // service it works with still exist.
  Dispatcher dispatcher_{context_, standard_bodies()};
};

TEST_F(LinkCommands, OpeningALinkAnswersItsFieldsInOrderWithAQrCode) {
  enroll();
  // ordered_json keeps the keys as they came; plain nlohmann::json would sort them and hide a
  // wrong order.
  const auto answer = nlohmann::ordered_json::parse(resolved("drop_open", {{"ttlMins", 0}}));
  std::vector<std::string> keys;
  for (const auto& item : answer.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "url", "expires_in", "qr_svg"}));
  EXPECT_EQ(answer["code"], "dc1");
  EXPECT_EQ(answer["url"], fake_.origin() + "/d/dc1");
  EXPECT_EQ(answer["expires_in"], 0);  // 0 minutes go to the service as they are
  EXPECT_NE(answer["qr_svg"].get<std::string>().find("<svg"), std::string::npos);
  EXPECT_EQ(fake_.state().drop_codes.at("dc1").ttl_mins, 0);

  // rfind with position 0 matches only at the start, so a result of 0 means the answer begins with
  // this text. The rest of the message is left open here and in the similar checks below.
  EXPECT_EQ(rejected("drop_open", {{"ttlMins", -1}})
                .rfind("invalid args `ttlMins` for command "
                       "`drop_open`: ",
                       0),
            0u);
  EXPECT_EQ(resolved("drop_close", {{"code", "dc1"}}), "null");
  // A code the service does not know: the close is refused, in full.
  EXPECT_EQ(rejected("drop_close", {{"code", "a/../b"}}).rfind("could not reach the gateway: ", 0),
            0u);
}

TEST_F(LinkCommands, AnOpeningAnswerWithoutAUrlGivesTheEmptyLinkAndItsQrCode) {
  enroll();
  for (const std::string body : {R"({"code": "ab12", "expires_in": 60})",
                                 R"({"code": "ab12", "url": 5, "expires_in": 60})"}) {
    SCOPED_TRACE(body);
    fake_.inject("POST", "/v1/dropcode", bc::tests::Fault{.status = 200, .body = body});
    const auto answer = nlohmann::ordered_json::parse(resolved("drop_open", {{"ttlMins", 5}}));
    EXPECT_EQ(answer["code"], "ab12");
    EXPECT_EQ(answer["url"], "");
    EXPECT_EQ(answer["expires_in"], 60);
    // The expected picture is rendered from an empty text by the same function, which shows that a
    // missing url still gives a full answer and not the QR failure.
    const auto empty = core::pairing::render_qr_svg("");
    ASSERT_TRUE(empty) << empty.error().full_text();
    EXPECT_EQ(answer["qr_svg"], *empty);
  }
}

TEST_F(LinkCommands, APlainHttpUploadIsListedAndDrainedIntoTheFolder) {
  enroll();
  const auto link = nlohmann::json::parse(resolved("drop_open", {{"ttlMins", 30}}));
  EXPECT_EQ(resolved("drop_pending"), "[]");
  const fs::path dest = root_ / "deep" / "inbox";
  EXPECT_EQ(resolved("drop_drain", {{"destDir", dest.string()}}), "[]");
  EXPECT_FALSE(fs::exists(dest));  // nothing waited, nothing made

  // As a browser sends it: a multipart form with two files of one name, no token.
  httplib::Client uploader(fake_.origin());
  // Both contents are 5 bytes long, so the size check below holds for either. The drain settles
  // the order: the first part keeps x.pdf and the second becomes x (2).pdf.
  httplib::MultipartFormDataItems form = {{"file", "alpha", "x.pdf", "application/pdf"},
                                          {"file2", "beta!", "x.pdf", "application/pdf"}};
  // Cuts the origin off the url because the client already has it: what stays is a path such as
  // /d/dc1.
  const auto page = link["url"].get<std::string>().substr(fake_.origin().size());
  auto sent = uploader.Post(page, form);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 201);

  const auto pending = nlohmann::ordered_json::parse(resolved("drop_pending"));
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["filename"], "x.pdf");
  EXPECT_EQ(pending[0]["size"], 5);
  std::vector<std::string> keys;
  for (const auto& item : pending[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "size", "created_at"}));

  const auto saved = nlohmann::json::parse(resolved("drop_drain", {{"destDir", dest.string()}}));
  EXPECT_EQ(saved,
            nlohmann::json::array({(dest / "x.pdf").string(), (dest / "x (2).pdf").string()}));
  EXPECT_EQ(read_file(dest / "x.pdf"), "alpha");
  EXPECT_EQ(read_file(dest / "x (2).pdf"), "beta!");
  EXPECT_EQ(resolved("drop_pending"), "[]");
}

TEST_F(LinkCommands, WithoutATokenEveryCommandSaysSoAndNoneIsMissing) {
  const std::string receiving = "finish Brindlecove setup before creating a receiving link";
  const std::string browser = "finish Brindlecove setup before creating a browser link";
  EXPECT_EQ(rejected("drop_open", {{"ttlMins", 5}}), receiving);
  EXPECT_EQ(rejected("drop_pending"), receiving);
  EXPECT_EQ(rejected("drop_drain", {{"destDir", (root_ / "in").string()}}), receiving);
  EXPECT_EQ(rejected("drop_close", {{"code", "c"}}), receiving);
  EXPECT_EQ(
      rejected("web_link", {{"ticket", "T"}, {"filename", "a"}, {"size", 1}, {"keepDays", 7}}),
      browser);
  const fs::path file = root_ / "a.txt";
  // The file has to exist, otherwise the command would answer that it was not found and never get
  // to the missing token.
  write_file(file, "abc");
  EXPECT_EQ(rejected("web_link_for_path", {{"path", file.string()}}), browser);
  // Sharing may look up a feature switch; nothing reaches a drop or link route.
  for (const auto& r : fake_.log()) EXPECT_EQ(r.path, "/v1/features") << r.method << " " << r.path;
  for (const auto* name :
       {"drop_open", "drop_pending", "drop_drain", "drop_close", "web_link", "web_link_for_path"}) {
    EXPECT_NE(standard_bodies()[command_index(*find_command(name))], nullptr) << name;
  }
}

TEST_F(LinkCommands, WebLinkWaitsForTheGatewayAndNamesEachOutcome) {
  enroll();
  // The arguments are read once and used for every case; each round still creates a link of its
  // own.
  const auto args =
      args_of("web_link", {{"ticket", "T"}, {"filename", "a.pdf"}, {"size", 10}, {"keepDays", 0}});
  struct Case {
    std::string status;  // from the first request on
    // Empty when the first status is to stay.
    std::string after_two_pauses;
    std::string answer;
    int pauses;
  };
  // The second case, traced: the requests at 0 s and 2 s see "Ready", the second pause moves the
  // clock to 4 s and sets "ready", and the request at 4 s ends the wait after 2 pauses. A status
  // that is final at once ends it with none.
  const std::vector<Case> cases = {
      {"ready", "", "url", 0},
      // Compared exactly: "Ready" keeps waiting until the gateway says "ready".
      {"Ready", "ready", "url", 2},
      {"pending", "expired", "the link expired before the upload finished", 2},
      {"", "error", "the gateway could not fetch the file — is the share still running?", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    set_link_status(c.status);
    TestClock clock;
    clock.on_pause = [&](int n) {
      if (n == 2 && !c.after_two_pauses.empty()) set_link_status(c.after_two_pauses);
    };
    auto answer = web_link_with(args, clock.clock());
    if (c.answer == "url") {
      ASSERT_TRUE(answer.has_value());
      // Takes the link with the highest code as the one of this round, which holds while the codes
      // sort as text in the order of creation; a "wl10" would sort before "wl2".
      EXPECT_EQ(nlohmann::json::parse(*answer),
                fake_.origin() + "/w/" + fake_.state().web_links.rbegin()->first);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(std::get<EngineError>(answer.error()).full_text(), c.answer);
    }
    EXPECT_EQ(clock.pauses, c.pauses);
  }
  // The first round's link carries the 0 days of the arguments: the value is passed on, not
  // replaced by a default.
  EXPECT_EQ(fake_.state().web_links.at("wl1").ttl_days, 0u);
}

TEST_F(LinkCommands, WebLinkGivesUpAtTheDeadlineAndOnAFailedStatusRequest) {
  enroll();
  const auto args =
      args_of("web_link", {{"ticket", "T"}, {"filename", "a.pdf"}, {"size", 10}, {"keepDays", 7}});
  set_link_status("working");
  TestClock clock;
  auto late = web_link_with(args, clock.clock());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(std::get<EngineError>(late.error()).full_text(),
            "the gateway is taking too long — the link may still complete; try it in a browser");
  // One request at 0 s, 2 s, … 1800 s: none later than 1800 s after the creation.
  EXPECT_EQ(requests("GET", "/v1/weblink/"), 901u);

  // Changes only the status for new links. The first link keeps "working", and the second starts
  // as "pending", so its first request succeeds and the wait reaches a pause.
  fake_.with_state([](bc::tests::FakeState& s) { s.web_link_status = "pending"; });
  TestClock again;
  // From the first pause on the status request answers 500, so the second request is the one that
  // fails.
  again.on_pause = [&](int) {
    fake_.with_state(
        [](bc::tests::FakeState& s) { s.web_links.rbegin()->second.http_status = 500; });
  };
  auto broken = web_link_with(args, again.clock());
  ASSERT_FALSE(broken.has_value());
  const std::string text = std::get<EngineError>(broken.error()).full_text();
  EXPECT_EQ(text.rfind("could not check the gateway: ", 0), 0u) << text;
  EXPECT_EQ(again.pauses, 1);  // the failed request is not repeated
}

TEST_F(LinkCommands, LinkForAPathSharesTheFileOnlyWhileItWaits) {
  enroll();
  const fs::path file = root_ / "report.pdf";
  // An unusual length, so the size checked below can only come from this file.
  write_file(file, std::string(1234, 'r'));
  set_link_status("ready");
  // This call runs on the real clock, but the link is "ready" at the first request, so the test
  // does not pause.
  const auto url = nlohmann::json::parse(resolved("web_link_for_path", {{"path", file.string()}}));
  EXPECT_EQ(url, fake_.origin() + "/w/wl1");
  const auto link = fake_.state().web_links.at("wl1");
  EXPECT_EQ(link.filename, "report.pdf");
  EXPECT_EQ(link.size, 1234u);
  EXPECT_EQ(link.ttl_days, 7u);
  EXPECT_FALSE(link.ticket.empty());
  const auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "stopped");  // released before the answer, not "done"

  // A folder is refused after its share started; no link is asked for.
  fs::create_directories(root_ / "folder");
  write_file(root_ / "folder" / "a.txt", "a");
  EXPECT_EQ(rejected("web_link_for_path", {{"path", (root_ / "folder").string()}}),
            "links are for single files — zip the folder first");
  // Still the one request of the first call: the folder was turned away before a link was created.
  EXPECT_EQ(requests("POST", "/v1/weblink"), 1u);
  EXPECT_EQ(history()[0].status, "stopped");
  EXPECT_EQ(rejected("web_link_for_path", {{"path", (root_ / "gone.pdf").string()}}),
            "file or folder not found");
}

TEST_F(LinkCommands, LinkForAPathKeepsWaitingThroughExpiryUntilItsOwnDeadline) {
  enroll();
  const fs::path file = root_ / "a.bin";
  write_file(file, "abc");
  const auto args = args_of("web_link_for_path", {{"path", file.string()}});

  set_link_status("error");
  TestClock clock;
  auto failed = web_link_for_path_with(args, clock.clock());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(std::get<EngineError>(failed.error()).full_text(),
            "the gateway could not fetch the file");

  // The new link is "expired" from its first request. The path command has no text for that
  // status, so it polls on where web_link would have ended.
  set_link_status("expired");
  TestClock later;
  auto late = web_link_for_path_with(args, later.clock());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(std::get<EngineError>(late.error()).full_text(),
            "the gateway is taking too long — try again");
  // Requests go out at 0 s, 2 s and so on up to 1800 s, which makes 901, and a pause follows each.
  // The last pause brings the clock to 1802 s, where the wait gives up without another request.
  EXPECT_EQ(later.pauses, 901);
  // Covers both calls: the share is released after a gateway error as well as after the deadline.
  for (const auto& row : history()) EXPECT_EQ(row.status, "stopped");
}

}  // namespace
}  // namespace bc::desktop::commands
