/*
 * Tests the recipient's calls against a fake server, checking both the requests sent and the way
 * answers are read. Most tests walk a table of cases: answer_once scripts a reply for one method
 * and path, the call runs, and the fake's log shows the request it made. Pointing the server
 * variable at a closed origin makes sending fail, which brings out the transport texts. The round
 * trip scripts no replies and uses the fake's own offers, switching the stored token to act as
 * sender and receiver in turn.
 */
#include "core/cloud/wake_receiver.hpp"

#include <gtest/gtest.h>

#include "core/cloud/cloud_test_support.hpp"
#include "core/cloud/wake_sender.hpp"
#include "core/engine/identity.hpp"

namespace bc::core::cloud {

using engine::Result;

namespace {

using testing::CloudTest;

// A complete offer as JSON text, spliced unchanged into larger answers. The claim test checks its
// name, size and ticket, so new values here need new expectations there.
constexpr std::string_view kPayload =
    R"({"request_id":"r1","name":"a.txt","size":5,"file_count":1,"is_folder":false,"ticket":"t"})";

class WakeReceiverTest : public CloudTest {};

TEST_F(WakeReceiverTest, RegisterSendsThisDeviceAndNeedsOnlyA2xx) {
  const std::string token = enroll();
  auto device = engine::this_device_id();
  ASSERT_TRUE(device.has_value());
  ASSERT_TRUE(register_desktop_wake_listener().has_value());
  const auto request = fake_.log().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/push/register");
  // Compared as text, so the key order and the two-space indentation are pinned as well as the
  // values.
  EXPECT_EQ(request.body,
            "{\n  \"provider\": \"poll\",\n  \"token\": \"desktop-poll:" + *device + "\"\n}");
  EXPECT_EQ(request.header("authorization"), "Bearer " + token);

  struct Case {
    int status;
    std::string body;
    // None means the call must succeed.
    std::optional<std::string> message;
  };
  // The 503 carries a message of its own, yet the expected text holds only the status, which shows
  // that the body plays no part. The 200 with a body that is not JSON shows the same for success.
  const std::vector<Case> cases = {
      {204, "", std::nullopt},
      {200, "not json at all", std::nullopt},
      {503, R"({"message":"busy"})", "the server refused the desktop wake heartbeat (HTTP 503)"},
      {401, "", "the server refused the desktop wake heartbeat (HTTP 401)"},
  };
  for (const auto& c : cases) {
    answer_once("POST", "/v1/push/register", c.status, c.body);
    auto registered = register_desktop_wake_listener();
    if (c.message) {
      // ASSERT and not EXPECT, because error() must not be read from a Result that holds a value.
      ASSERT_FALSE(registered.has_value());
      EXPECT_EQ(registered.error().full_text(), *c.message);
    } else {
      EXPECT_TRUE(registered.has_value()) << registered.error().full_text();
    }
  }
}

TEST_F(WakeReceiverTest, PendingListIsReadWholeOrNotAtAll) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // None means the whole call must fail, while an empty vector is a success with no offers; the
    // two must stay distinct.
    std::optional<std::vector<std::tuple<std::int64_t, std::string, std::int64_t, bool>>> list;
  };
  // In "id as string" the first element is valid, so the case also shows that a later bad element
  // discards earlier ones. The repeated-member cases mark where strictness ends: a second
  // auto_accept fails even though both values are true, but a repeated unknown member, or a repeat
  // inside its value, does no harm.
  const std::vector<Case> cases = {
      {"empty", 200, "[]",
       std::vector<std::tuple<std::int64_t, std::string, std::int64_t, bool>>{}},
      {"one without auto_accept",
       200,
       R"([{"id": 1, "from_device": "x", "expires_at": 2}])",
       {{{1, "x", 2, false}}}},
      {"order and extras kept",
       200,
       R"( [{"id": -4, "from_device": "b", "expires_at": 9, "auto_accept": true, "note": {"n": 1}},
            {"expires_at": 3, "from_device": "a", "id": 2, "auto_accept": false}] )",
       {{{-4, "b", 9, true}, {2, "a", 3, false}}}},
      {"status is not looked at",
       500,
       R"([{"id": 1, "from_device": "x", "expires_at": 2}])",
       {{{1, "x", 2, false}}}},
      {"id as string", 200,
       R"([{"id": 1, "from_device": "x", "expires_at": 2}, {"id": "2", "from_device": "y", "expires_at": 2}])",
       std::nullopt},
      {"missing expires_at", 200, R"([{"id": 1, "from_device": "x"}])", std::nullopt},
      {"auto_accept null", 200,
       R"([{"id": 1, "from_device": "x", "expires_at": 2, "auto_accept": null}])", std::nullopt},
      {"member twice", 200, R"([{"id": 1, "id": 2, "from_device": "x", "expires_at": 2}])",
       std::nullopt},
      {"auto_accept twice", 200,
       R"([{"id": 1, "from_device": "x", "expires_at": 2, "auto_accept": true, "auto_accept": true}])",
       std::nullopt},
      {"an unknown member twice, and a key twice inside one",
       200,
       R"([{"id": 1, "note": 1, "from_device": "x", "expires_at": 2, "note": {"n": 1, "n": 2}}])",
       {{{1, "x", 2, false}}}},
      {"element not an object", 200, R"([1])", std::nullopt},
      {"error object", 401, R"({"message": "unauthorized"})", std::nullopt},
      {"empty body", 200, "", std::nullopt},
      {"text after the array", 200, "[] []", std::nullopt},
  };
  enroll();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_once("GET", "/v1/offers/pending", c.status, c.body);
    auto pending = pending_wake_offers();
    if (!c.list) {
      ASSERT_FALSE(pending.has_value());
      // The client's own reading failure, never the service's "message".
      EXPECT_EQ(pending.error().message(), "could not read the list of transfer requests");
      continue;
    }
    ASSERT_TRUE(pending.has_value()) << pending.error().full_text();
    // The sizes must agree before the loop indexes both lists with one counter.
    ASSERT_EQ(pending->size(), c.list->size());
    for (std::size_t i = 0; i < c.list->size(); ++i) {
      // Compared by position: "order and extras kept" sends expiry 9 before expiry 3 and expects
      // them back that way, so sorting the list by expiry would fail here.
      const auto& [id, from, expires, auto_accept] = (*c.list)[i];
      EXPECT_EQ((*pending)[i].id, id);
      EXPECT_EQ((*pending)[i].from_device, from);
      EXPECT_EQ((*pending)[i].expires_at, expires);
      EXPECT_EQ((*pending)[i].auto_accept, auto_accept);
    }
  }
}

TEST_F(WakeReceiverTest, ClaimReadsTheSenderAndTheOffer) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<std::string> message;  // none: success
  };
  // Unlike the pending list, a claim answer may repeat a key: "old" then "dev-a" yields "dev-a",
  // and inside the payload "x" then "a.txt" yields "a.txt". "sender not a string" pairs a numeric
  // sender with an empty payload and expects the sender's message, since the sender is checked
  // before the payload is read.
  const std::vector<Case> cases = {
      {"complete", 200, R"({"from_device": "dev-a", "payload": )" + std::string(kPayload) + "}",
       std::nullopt},
      {"repeated key keeps the last", 200,
       R"({"from_device": "old", "from_device": "dev-a", "payload": {"request_id":"r1","name":"x","name":"a.txt","size":5,"file_count":1,"is_folder":false,"ticket":"t"}})",
       std::nullopt},
      {"no sender", 200, R"({"payload": )" + std::string(kPayload) + "}",
       "claimed offer contained no sender"},
      {"sender not a string", 200, R"({"from_device": 5, "payload": {}})",
       "claimed offer contained no sender"},
      {"not an object", 200, R"(["dev-a"])", "claimed offer contained no sender"},
      {"no payload", 200, R"({"from_device": "dev-a"})", "claimed offer payload was invalid"},
      {"bad payload", 200, R"({"from_device": "dev-a", "payload": {"name": 1}})",
       "claimed offer payload was invalid"},
      {"refused", 409, R"({"message": "already claimed"})", "already claimed"},
      {"refused without message", 500, "oops", "the server refused the request (HTTP 500)"},
  };
  const std::string token = enroll();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_once("POST", "/v1/offers/-1/decision", c.status, c.body);
    // A negative id shows that the number goes into the path with its sign, as "-1".
    auto claimed = claim_wake_offer(-1);
    // The request is checked before the outcome, so the failing cases verify it too.
    const auto request = fake_.log().back();
    EXPECT_EQ(request.target, "/v1/offers/-1/decision");
    EXPECT_EQ(request.body, "{\n  \"decision\": \"claim\"\n}");
    EXPECT_EQ(request.header("authorization"), "Bearer " + token);
    if (c.message) {
      ASSERT_FALSE(claimed.has_value());
      // Only the outer message is compared, because the payload failures also carry the offer
      // reader's error.
      EXPECT_EQ(claimed.error().message(), *c.message);
      continue;
    }
    ASSERT_TRUE(claimed.has_value()) << claimed.error().full_text();
    EXPECT_EQ(claimed->from_device, "dev-a");
    EXPECT_EQ(claimed->offer.name, "a.txt");
    EXPECT_EQ(claimed->offer.size, 5u);
    EXPECT_EQ(claimed->offer.ticket, "t");
  }
}

TEST_F(WakeReceiverTest, DecisionsCarryTheWordAndTheError) {
  struct Case {
    std::string word;
    std::optional<std::string> error;
    std::string body;
  };
  // A missing error is expected as an explicit null, not as an absent key.
  const std::vector<Case> cases = {
      {"decline", std::nullopt, "{\n  \"decision\": \"decline\",\n  \"error\": null\n}"},
      {"accept", std::nullopt, "{\n  \"decision\": \"accept\",\n  \"error\": null\n}"},
      {"fail", "rejected: not in contacts",
       "{\n  \"decision\": \"fail\",\n  \"error\": \"rejected: not in contacts\"\n}"},
  };
  enroll();
  for (const auto& c : cases) {
    auto sent = send_wake_decision(12, c.word, c.error);
    ASSERT_FALSE(sent.has_value());  // the fake has no offer 12
    // Each send in this loop is refused, but the fake logs the request all the same, so its path
    // and body can still be checked.
    EXPECT_EQ(sent.error().full_text(), "no such offer");
    EXPECT_EQ(fake_.log().back().path, "/v1/offers/12/decision");
    EXPECT_EQ(fake_.log().back().body, c.body);
  }
  // The scripted body is not JSON, and the decision still counts as delivered.
  answer_once("POST", "/v1/offers/12/decision", 200, "whatever");
  EXPECT_TRUE(send_wake_decision(12, "accept", std::nullopt).has_value());

  // Holds until the end of the scope, so it has to come after the scripted success, which needs
  // the fake. The expected text then shows the decision word placed inside the transport message.
  core::testing::ScopedEnv closed("BRINDLECOVE_SERVER", closed_origin());
  auto unreachable = send_wake_decision(12, "decline", std::nullopt);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message(), "could not decline the wake request");
}

TEST_F(WakeReceiverTest, MissingTokenAndTransportTexts) {
  struct Case {
    std::string name;
    std::function<Result<void>()> call;
    std::string no_token, transport;
  };
  // Drops the value and keeps the error, so that calls with different result types fit the table's
  // single signature.
  const auto drop = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  };
  // The table runs twice, first without a token and then with one but no reachable server, so each
  // case holds both expected texts.
  const std::vector<Case> cases = {
      {"register", [] { return register_desktop_wake_listener(); },
       "enroll this device before enabling wake delivery",
       "could not register the desktop wake listener"},
      {"pending", [drop] { return drop(pending_wake_offers()); },
       "enroll this device before enabling wake delivery", "could not check transfer requests"},
      {"claim", [drop] { return drop(claim_wake_offer(3)); }, "wake delivery needs enrollment",
       "could not claim the wake request"},
      {"fail", [] { return send_wake_decision(3, "fail", "x"); }, "wake delivery needs enrollment",
       "could not fail the wake request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().full_text(), c.no_token);
  }
  // An empty log proves that all four calls check for the token before sending anything. This has
  // to be tested before enroll() below.
  EXPECT_TRUE(fake_.log().empty());

  const std::string token = enroll();
  core::testing::ScopedEnv closed("BRINDLECOVE_SERVER", closed_origin());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.transport);
    // The single cause is the client's error beneath the call's own text. The full text is then
    // searched to make sure that the token never shows up in it.
    EXPECT_EQ(result.error().causes().size(), 1u);
    EXPECT_EQ(result.error().full_text().find(token), std::string::npos);
  }
}

// Both sides against the fake's state: park, list, claim, decide, and the sender's wait.
TEST_F(WakeReceiverTest, ParkedOfferRoundTrip) {
  // One token for each device; whichever is stored as "cloud_token" decides for whom the next call
  // acts.
  const std::string sender = fake_.issue_token("device-a");
  const std::string receiver = fake_.issue_token("device-b");
  offers::Offer offer;
  offer.request_id = "req-7";
  offer.name = "trip";
  offer.size = 99;
  offer.file_count = 3;
  offer.is_folder = true;
  offer.ticket = "ticket-7";
  offer.note = "for you";

  // The receiver registers before the offer is parked, and parking is then expected to report
  // wake_sent.
  ASSERT_TRUE(engine::set_setting("cloud_token", receiver).has_value());
  ASSERT_TRUE(register_desktop_wake_listener().has_value());

  ASSERT_TRUE(engine::set_setting("cloud_token", sender).has_value());
  auto parked = park_offer("device-b", "acc-b", offer);
  ASSERT_TRUE(parked.has_value()) << parked.error().full_text();
  EXPECT_TRUE(parked->wake_sent);

  ASSERT_TRUE(engine::set_setting("cloud_token", receiver).has_value());
  auto pending = pending_wake_offers();
  ASSERT_TRUE(pending.has_value()) << pending.error().full_text();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].id, parked->id);
  EXPECT_EQ((*pending)[0].from_device, "device-a");
  auto claimed = claim_wake_offer((*pending)[0].id);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().full_text();
  EXPECT_EQ(claimed->from_device, "device-a");
  EXPECT_EQ(claimed->offer.request_id, "req-7");
  EXPECT_EQ(claimed->offer.note, "for you");
  EXPECT_TRUE(claimed->offer.is_folder);
  EXPECT_EQ(claimed->offer.file_count, 3u);
  // Uses the id that parking returned, while the claim used the id from the list; the check above
  // has shown them equal.
  ASSERT_TRUE(send_wake_decision(parked->id, "fail", "rejected: too large").has_value());

  ASSERT_TRUE(engine::set_setting("cloud_token", sender).has_value());
  // The limit should not come into play: the decision is already reported, so the first status
  // check is expected to end the wait.
  auto decision = wait_wake_decision(parked->id, std::chrono::seconds(905));
  ASSERT_TRUE(decision.has_value()) << decision.error().full_text();
  // The word sent was "fail", but the status read back is "failed"; ask_wake_status joins "failed:
  // " and the reason "rejected: too large" into this text.
  EXPECT_EQ(*decision, "failed: rejected: too large");
}

}  // namespace
}  // namespace bc::core::cloud
