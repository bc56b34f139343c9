// One pass of the inbox loop against scripted service answers, on a real history.db: who is
// declined without asking, what is asked, and the checks between the claim and the receive.
// (The whole road, with a real sender and the fake service, is in tests/e2e.)
#include "desktop/commands/inbox_loop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/addressing/blob_ticket.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/test_support.hpp"
#include "core/ops/shell_ops.hpp"
#include "core/signal/settle_claimed_offer.hpp"
#include "core/testing/test_keys.hpp"
#include "desktop/commands/settings_commands.hpp"

namespace bc::desktop::commands {

using core::engine::fail;
using core::engine::Result;

namespace {

namespace fs = std::filesystem;
using core::testing::key_hex;
using core::testing::test_key;

// One decision as the installed sender received it. The error stays optional, so a report without
// a reason differs from one with an empty reason.
struct Report {
  std::int64_t id;
  std::string word;
  std::optional<std::string> error;
  friend bool operator==(const Report&, const Report&) = default;
};

// Plays both the page and the user. The lock is needed because prompts run as jobs on pool
// threads; the tests read the lists directly, but only after pass() has returned.
class Recorder : public Emitter, public Prompter {
 public:
  bool emit_event(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
    return true;
  }
  bool ask_yes_no(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mutex);
    prompts.push_back(title + "|" + text);
    return answer;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> prompts;
  bool answer = true;
};

// Sets the device alone and leaves the other ticket fields at their defaults, which is enough to
// choose the device a claimed ticket points to.
std::string ticket_naming(std::uint8_t key) {
  core::addressing::BlobTicket ticket;
  ticket.device_id = core::addressing::DeviceId(test_key(key));
  return core::addressing::write_blob_ticket(ticket);
}

// Runs real passes over scripted answers held in members. state_ lives as long as the fixture, so
// calling pass() twice acts like two passes of one process. contact_requests is left unset, which
// keeps the contact half silent unless a test scripts it.
class InboxLoopPass : public ::testing::Test {
 protected:
  InboxLoopPass() {
    context_.emitter = &recorder_;
    context_.prompter = &recorder_;
    context_.downloads_folder = [this] { return downloads_; };
    // This sender is shared by the whole process, not tied to the context. service_.decide below
    // goes through report_wake_decision too, so decisions of the loop and of the settling land in
    // one list, in the order sent.
    core::signal::set_wake_decision_sender(
        [this](std::int64_t id, std::string_view word, std::optional<std::string_view> error) {
          std::lock_guard lock(reports_mutex_);
          reports_.push_back(
              {id, std::string(word), error ? std::optional<std::string>(*error) : std::nullopt});
          return Result<void>{};
        });
    // Hands out a copy of pending_ on every pass and never drops an answered offer. An id that is
    // handled once although it stays listed is therefore the work of state_, not of the service.
    service_.pending = [this] { return Result<std::vector<core::cloud::PendingWake>>(pending_); };
    // Answers any id from the claim_ members, so a test sets what the next claims will say.
    // claims_ counts the calls, which lets a test prove that an offer was turned down before it
    // was claimed.
    service_.claim = [this](std::int64_t id) -> Result<core::cloud::ClaimedOffer> {
      ++claims_;
      core::cloud::ClaimedOffer claimed;
      claimed.from_device = claim_from_;
      claimed.offer.request_id = "r" + std::to_string(id);
      claimed.offer.name = "<b>plan</b>.pdf";
      claimed.offer.size = claim_size_;
      claimed.offer.file_count = 1;
      claimed.offer.ticket = claim_ticket_;
      return claimed;
    };
    service_.decide = [this](std::int64_t id, std::string_view word,
                             std::optional<std::string_view> error) {
      return core::signal::report_wake_decision(id, word, error);
    };
  }
  // The installed sender holds this fixture's address, so it must be taken out before the members
  // die; the destructor body runs ahead of their destruction.
  ~InboxLoopPass() override { core::signal::set_wake_decision_sender({}); }

  void pass() { core::engine::block_on(inbox_pass(context_, service_, state_)); }
  std::vector<Report> reports() {
    std::lock_guard lock(reports_mutex_);
    return reports_;
  }

  core::engine::testing::TempDataDir data_;
  // Must stay declared after data_, since members are initialized in declaration order and this
  // path is built from data_.root().
  std::optional<fs::path> downloads_ = data_.root() / "Downloads";
  Recorder recorder_;
  Context context_;
  InboxService service_;
  InboxLoopState state_;
  std::vector<core::cloud::PendingWake> pending_;
  // The default sender and ticket both name key 1, the key the tests add as a contact, so a claim
  // passes the identity checks unless a test changes one of them.
  std::string claim_from_ = key_hex(1);
  std::string claim_ticket_ = ticket_naming(1);
  std::uint64_t claim_size_ = 10;
  int claims_ = 0;
  std::mutex reports_mutex_;
  std::vector<Report> reports_;  // guarded by reports_mutex_
};

// No contact is added, so key 1 reads as a device but belongs to nobody. The second offer is
// marked auto-accept, which shows that the mark does not get an unreadable sender past the check.
TEST_F(InboxLoopPass, StrangersAndUnreadableSendersAreDeclinedWithoutAsking) {
  pending_ = {{1, key_hex(1), 0, false}, {2, "not a device", 0, true}};
  pass();
  EXPECT_EQ(reports(),
            (std::vector<Report>{{1, "decline", std::nullopt}, {2, "decline", std::nullopt}}));
  EXPECT_TRUE(recorder_.prompts.empty());
  EXPECT_TRUE(recorder_.events.empty());
  EXPECT_EQ(claims_, 0);
}

// A declined offer was never claimed, so its id is not remembered, and the second pass asks again:
// two prompts, two reports. The markup in the name must reach the prompt unchanged.
TEST_F(InboxLoopPass, TheAnswerNoDeclinesAndIsAskedAgainNextPass) {
  ASSERT_TRUE(core::ops::add_contact("Ann <i>x</i>", key_hex(1)));
  recorder_.answer = false;
  pending_ = {{5, key_hex(1), 0, false}};
  pass();
  pass();
  ASSERT_EQ(recorder_.prompts.size(), 2u);
  EXPECT_EQ(recorder_.prompts[0],
            "Brindlecove transfer request|Ann <i>x</i> wants to send you something.\n\n"
            "Accept the secure transfer?");
  EXPECT_EQ(reports().size(), 2u);
  EXPECT_EQ(claims_, 0);
}

// Both offers are listed from key 1, but the claim answers with key 2, so each is declined after
// the claim and the page gets a failure event for it. Being auto-accept, they reach the claim
// without a prompt.
TEST_F(InboxLoopPass, AClaimFromAnotherDeviceThanTheOneShownIsDeclined) {
  ASSERT_TRUE(core::ops::add_contact("Ann", key_hex(1)));
  pending_ = {{7, key_hex(1), 0, true}, {8, key_hex(1), 0, true}};
  claim_from_ = key_hex(2);
  pass();
  claim_from_ = key_hex(1);
  claim_ticket_ = ticket_naming(3);  // the right sender, but the bytes would come from elsewhere
  pass();
  EXPECT_EQ(reports(),
            (std::vector<Report>{{7, "decline", std::nullopt}, {8, "decline", std::nullopt}}));
  ASSERT_EQ(recorder_.events.size(), 2u);
  for (const auto& [event, payload] : recorder_.events) {
    EXPECT_EQ(event, "inbox-event");
    EXPECT_EQ(payload, inbox_failure_json(kWrongClaimMessage));
  }
  // Claimed ids are never handled twice.
  pass();
  EXPECT_EQ(claims_, 2);
}

TEST_F(InboxLoopPass, AReceiveFolderThatCannotBeMadeAnswersFail) {
  ASSERT_TRUE(core::ops::add_contact("Ann", key_hex(1)));
  // A plain file takes the path of the Downloads folder, so making the receive folder fails after
  // the claim. The answer is then "fail" with a reason, and the page hears one event, with no
  // "accepted" before it.
  core::engine::testing::write_file(data_.root() / "Downloads", "a file, not a folder");
  pending_ = {{9, key_hex(1), 0, true}};
  pass();
  const fs::path folder = default_download_dir(context_);
  const std::string message = "creating inbox " + folder.string();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].word, "fail");
  EXPECT_EQ(reports()[0].error, message);
  ASSERT_EQ(recorder_.events.size(), 1u);
  EXPECT_EQ(recorder_.events[0].second,
            R"({"error":")" + message + R"(","kind":"failed","name":"transfer request"})");
}

// After the person's Yes, a refusal by this device's own rules is no "no" of the person: the
// sender is told it failed and why (the rejection text), and the page hears the rule's own
// event, which names the offer and its sender, once (no second failure event on top).
TEST_F(InboxLoopPass, ARefusalAfterTheYesIsReportedAsFailWithItsReason) {
  ASSERT_TRUE(core::ops::add_contact("Ann", key_hex(1)));
  struct Case {
    const char* what;
    const char* limit_mb;
    std::uint64_t size;
    const char* kind;
    const char* reason;  // the front of the rejection text
  };
  const Case cases[] = {
      {"over the size limit", "1", 2 * 1'048'576, "rejected_too_large",
       "rejected: larger than the 1 MB this device accepts automatically"},
      // No volume has 2^60 bytes free: the free-space rule refuses whatever the disk holds.
      {"more than the free space", "0", std::uint64_t{1} << 60, "rejected_no_space",
       "rejected: not enough free space ("},
  };
  std::int64_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case sets a 1 MB limit against 2,097,152 bytes. With "0" the size rule does not
    // refuse even 2^60 bytes, so the second case gets as far as the free-space rule.
    ASSERT_TRUE(core::engine::set_setting("ui.max_auto_accept_mb", c.limit_mb));
    {
      std::lock_guard lock(reports_mutex_);
      reports_.clear();
    }
    recorder_.events.clear();
    claim_size_ = c.size;
    // Each case needs a new id, 21 then 22, because state_ skips one already claimed. Prompts are
    // not cleared between cases, so id - 20 is the running total expected: 1, then 2.
    pending_ = {{++id, key_hex(1), 0, false}};
    pass();
    ASSERT_EQ(recorder_.prompts.size(), static_cast<std::size_t>(id - 20));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].id, id);
    EXPECT_EQ(reports()[0].word, "fail");
    ASSERT_TRUE(reports()[0].error.has_value());
    EXPECT_TRUE(reports()[0].error->starts_with(c.reason)) << *reports()[0].error;
    ASSERT_EQ(recorder_.events.size(), 1u);
    EXPECT_EQ(recorder_.events[0].first, "inbox-event");
    const auto event = nlohmann::json::parse(recorder_.events[0].second);
    EXPECT_EQ(event.value("kind", ""), c.kind) << recorder_.events[0].second;
    EXPECT_EQ(event.value("from_name", ""), "Ann");
    EXPECT_EQ(event.value("name", ""), "<b>plan</b>.pdf");
  }
}

// A failed lookup must end like an unknown sender. The offer is not auto-accept, so the empty
// prompt list shows that the lookup comes before the question, which needs the contact's name.
TEST_F(InboxLoopPass, ASenderThatCannotBeLookedUpIsDeclinedWithoutAsking) {
  // history.db cannot be opened: a directory stands where the file should be.
  fs::create_directories(data_.data_dir() / "history.db");
  pending_ = {{11, key_hex(1), 0, false}};
  pass();
  EXPECT_EQ(reports(), (std::vector<Report>{{11, "decline", std::nullopt}}));
  EXPECT_TRUE(recorder_.prompts.empty());
  EXPECT_TRUE(recorder_.events.empty());
  EXPECT_EQ(claims_, 0);
}

TEST(InboxEventJson, EachKindWritesItsFieldsInOrderWithNulls) {
  using namespace core::signal;
  EXPECT_EQ(
      inbox_event_json(InboxAccepted{"d", "<b>A</b>", "n", 5, std::nullopt, "p", std::nullopt, 2}),
      R"({"kind":"accepted","from":"d","from_name":"<b>A</b>","name":"n","size":5,)"
      R"("note":null,"package_id":"p","voice_name":null,"item_count":2})");
  // The id its receive reports under comes last, on an accepted event alone.
  EXPECT_EQ(
      inbox_event_json(InboxAccepted{"d", "A", "n", 5, "hi", std::nullopt, std::nullopt, 1}, 7),
      R"({"kind":"accepted","from":"d","from_name":"A","name":"n","size":5,"note":"hi",)"
      R"("package_id":null,"voice_name":null,"item_count":1,"receive_id":7})");
  EXPECT_EQ(inbox_event_json(InboxFailed{"n", "e"}, 7),
            R"({"kind":"failed","name":"n","error":"e"})");
  EXPECT_EQ(inbox_event_json(InboxDownloaded{"A", "n", "/x", 5, "p", "hi", std::nullopt, 1}),
            R"({"kind":"downloaded","from_name":"A","name":"n","path":"/x","bytes":5,)"
            R"("package_id":"p","note":"hi","voice_name":null,"item_count":1})");
  EXPECT_EQ(inbox_event_json(InboxRejectedTooLarge{"A", "n", 5, 1}),
            R"({"kind":"rejected_too_large","from_name":"A","name":"n","size":5,"limit_mb":1})");
  EXPECT_EQ(inbox_event_json(InboxRejectedNoSpace{"A", "n", 5, 3}),
            R"({"kind":"rejected_no_space","from_name":"A","name":"n","size":5,"available":3})");
  EXPECT_EQ(inbox_event_json(InboxRejectedUnknown{"d", "n"}),
            R"({"kind":"rejected_unknown","from":"d","name":"n"})");
  EXPECT_EQ(inbox_event_json(InboxFailed{"n", "e"}), R"({"kind":"failed","name":"n","error":"e"})");
  EXPECT_EQ(inbox_event_json(InboxUnknownBurst{40}),
            R"({"kind":"rejected_unknown_burst","count":40})");
}

TEST_F(InboxLoopPass, IncomingContactRequestsAreAskedOnceAndAnnouncedToThePage) {
  auto request = [](std::int64_t id, std::string direction, std::string handle) {
    core::cloud::ContactRequest r;
    r.id = id;
    r.direction = std::move(direction);
    r.status = "pending";
    r.profile.handle = std::move(handle);
    return r;
  };
  // Only ids 2 and 4 lead to a box in the first pass: id 1 is outgoing, and id 3 is skipped
  // because the direction is matched by exact case.
  std::vector<core::cloud::ContactRequest> listed = {
      request(1, "outgoing", "sent"), request(2, "incoming", "<b>bob</b>"),
      request(3, "Incoming", "odd"), request(4, "incoming", "carol")};
  std::vector<std::pair<std::int64_t, std::string>> decided;
  service_.contact_requests = [&] {
    return Result<std::vector<core::cloud::ContactRequest>>(listed);
  };
  service_.decide_contact = [&](std::int64_t id, std::string_view decision) -> Result<void> {
    decided.emplace_back(id, std::string(decision));
    return fail("the service is away");  // ignored: the page is told all the same
  };
  recorder_.answer = true;
  pass();
  recorder_.answer = false;
  listed.push_back(request(5, "incoming", "dave"));
  // Ids 2 and 4 are listed again, but only 5 is asked about, since prompted ids are remembered. A
  // decline is announced like an accept, so three answers give three events; the outgoing request
  // stays pending and adds none.
  pass();
  ASSERT_EQ(recorder_.prompts.size(), 3u);
  EXPECT_EQ(recorder_.prompts[0],
            "Brindlecove contact request|@<b>bob</b> wants to connect.\n\n"
            "Accept and trust their current devices?");
  EXPECT_EQ(decided, (std::vector<std::pair<std::int64_t, std::string>>{
                         {2, "accept"}, {4, "accept"}, {5, "decline"}}));
  ASSERT_EQ(recorder_.events.size(), 3u);
  for (const auto& [event, payload] : recorder_.events) {
    EXPECT_EQ(event, "people-changed");
    EXPECT_EQ(payload, "null");
  }
  // A failing list asks nothing and announces nothing.
  service_.contact_requests = [] {
    return Result<std::vector<core::cloud::ContactRequest>>(fail("down"));
  };
  pass();
  EXPECT_EQ(recorder_.events.size(), 3u);
}

// A request this device sent is shown as sent until the page draws the people again: the pass
// that finds it answered (gone from the list, or no longer pending) tells the page, once; a list
// that could not be read answers nothing.
TEST_F(InboxLoopPass, AnOutgoingRequestAnsweredElsewhereIsAnnouncedToThePageOnce) {
  auto outgoing = [](std::int64_t id, std::string status) {
    core::cloud::ContactRequest r;
    r.id = id;
    r.direction = "outgoing";
    r.status = std::move(status);
    r.profile.handle = "ben-lund";
    return r;
  };
  using List = std::optional<std::vector<core::cloud::ContactRequest>>;  // none: cannot be read
  List listed;
  service_.contact_requests = [&]() -> Result<std::vector<core::cloud::ContactRequest>> {
    if (!listed) return fail("down");
    return *listed;
  };
  // Not expected to be called, but it must be set: with either contact function empty the pass
  // looks at no requests.
  service_.decide_contact = [](std::int64_t, std::string_view) -> Result<void> { return {}; };
  const auto announced = [&] {
    pass();
    const auto n = recorder_.events.size();
    recorder_.events.clear();
    return n;
  };
  struct Step {
    const char* what;
    List list;
    std::size_t events;
  };
  // The remembered set is {1, 2} after the first step and still {1, 2} after the failed read, so
  // the third step is silent. Accepting 1 leaves {2} and gives one event; the repeat compares {2}
  // with {2}. The empty list drops 2 for one more event, and then nothing remains to be missed.
  const std::vector<Step> steps = {
      {"both pending", std::vector{outgoing(1, "pending"), outgoing(2, "pending")}, 0},
      {"the list cannot be read", std::nullopt, 0},
      {"still both pending", std::vector{outgoing(1, "pending"), outgoing(2, "pending")}, 0},
      {"one accepted", std::vector{outgoing(1, "accepted"), outgoing(2, "pending")}, 1},
      {"the same again", std::vector{outgoing(1, "accepted"), outgoing(2, "pending")}, 0},
      {"the other gone", std::vector<core::cloud::ContactRequest>{}, 1},
      {"nothing left", std::vector<core::cloud::ContactRequest>{}, 0},
  };
  for (const auto& step : steps) {
    listed = step.list;
    EXPECT_EQ(announced(), step.events) << step.what;
  }
  EXPECT_TRUE(recorder_.prompts.empty());
}

}  // namespace
}  // namespace bc::desktop::commands
