/*
 * Runs park_offer and both overloads of wait_wake_decision against a fake service, checking what
 * is sent and how each kind of answer is read. A test that needs a token enrolls first. The fake
 * then answers either from its own stored offers or with replies queued beforehand, and its
 * request log shows what went out. Replies have to be queued before the call that consumes them,
 * because park and wait block until they are done.
 */
#include "core/cloud/wake_sender.hpp"

#include <gtest/gtest.h>

#include "core/cloud/cloud_test_support.hpp"

namespace bc::core::cloud {
namespace {

using testing::CloudTest;
using namespace std::chrono_literals;

// Leaves note and package unset. The first expected body below has neither key, so unset optional
// fields must be left out of the payload, while an unset to_account is still written as null.
offers::Offer plain_offer() {
  offers::Offer offer;
  offer.request_id = "req-1";
  offer.name = "photo.jpg";
  offer.size = 1234;
  offer.file_count = 1;
  offer.is_folder = false;
  offer.ticket = "blobticket";
  return offer;
}

// Covers the harder parts of the payload: a note whose quotes and newline need escaping, a
// negative created_at, and a nested package whose own note is unset and so must not appear.
offers::Offer package_offer() {
  offers::Offer offer = plain_offer();
  offer.note = "hi \"there\"\n";
  offer.package = packages::PackageSummary{
      .id = "0123456789abcdef0123456789abcdef",
      .created_at = -3,
      .title = "Trip + voice",
      .item_count = 2,
      .note = std::nullopt,
      .voice_name = "memo.webm",
  };
  return offer;
}

class WakeSenderTest : public CloudTest {
 protected:
  // At the normal pause of 2 seconds, the three undecided answers in the first case of
  // WaitFollowsTheStatusUntilADecision would cost 6 seconds; here they cost about 30 ms.
  void SetUp() override { wake_testing::set_poll_pause(10ms); }
  // The pause is not tied to the fixture object, so without this reset later tests in the same
  // process would keep polling every 10 ms.
  void TearDown() override { wake_testing::set_poll_pause(std::nullopt); }
};

TEST_F(WakeSenderTest, ParkBodiesGoOutSortedAndPretty) {
  struct Case {
    offers::Offer offer;
    std::optional<std::string> account;
    std::string body;
  };
  // Bodies are compared as whole strings, so key order at each level, the two-space indent and the
  // missing final newline all count. In the second case "package" has to sort between "note" and
  // "request_id".
  const std::vector<Case> cases = {
      {plain_offer(), std::nullopt,
       "{\n"
       "  \"payload\": {\n"
       "    \"file_count\": 1,\n"
       "    \"is_folder\": false,\n"
       "    \"name\": \"photo.jpg\",\n"
       "    \"request_id\": \"req-1\",\n"
       "    \"size\": 1234,\n"
       "    \"ticket\": \"blobticket\"\n"
       "  },\n"
       "  \"request_id\": \"req-1\",\n"
       "  \"to_account\": null,\n"
       "  \"to_device\": \"device-b\"\n"
       "}"},
      {package_offer(), "acc-9",
       "{\n"
       "  \"payload\": {\n"
       "    \"file_count\": 1,\n"
       "    \"is_folder\": false,\n"
       "    \"name\": \"photo.jpg\",\n"
       "    \"note\": \"hi \\\"there\\\"\\n\",\n"
       "    \"package\": {\n"
       "      \"created_at\": -3,\n"
       "      \"id\": \"0123456789abcdef0123456789abcdef\",\n"
       "      \"item_count\": 2,\n"
       "      \"title\": \"Trip + voice\",\n"
       "      \"voice_name\": \"memo.webm\"\n"
       "    },\n"
       "    \"request_id\": \"req-1\",\n"
       "    \"size\": 1234,\n"
       "    \"ticket\": \"blobticket\"\n"
       "  },\n"
       "  \"request_id\": \"req-1\",\n"
       "  \"to_account\": \"acc-9\",\n"
       "  \"to_device\": \"device-b\"\n"
       "}"},
  };
  const std::string token = enroll("device-a");
  for (const auto& c : cases) {
    auto parked = park_offer("device-b", c.account, c.offer);
    ASSERT_TRUE(parked.has_value()) << parked.error().full_text();
    // park_offer has returned by now, so the last log entry is the request this case made.
    const auto request = fake_.log().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/offers");
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.header("authorization"), "Bearer " + token);
    EXPECT_EQ(request.header("content-type"), "application/json; charset=utf-8");
  }
  // The fake took the sender from the token and keeps the offer pending.
  const auto offers = fake_.state().offers;
  // Both cases parked under one token, so whichever offer the container puts first must name
  // device-a as its sender.
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers.begin()->second.from_device, "device-a");
  EXPECT_EQ(offers.begin()->second.status, "pending");
}

// Only a bad id makes a successful answer fail; wrong types in the other two fields fall back to
// false and to no error text.
TEST_F(WakeSenderTest, ParkAnswersAreReadStrictlyForTheIdOnly) {
  struct Case {
    int status;
    std::string body;
    std::optional<WakeParkResult> result;  // none: failure with `message`
    std::string message;
  };
  // 9223372036854775808 is one more than the largest signed 64-bit value and must be refused, not
  // wrapped or rounded. Status 201 counts as success like 200. A refusal gives the server's
  // "message" when the body has one (409), else a general text with the status number (502).
  const std::vector<Case> cases = {
      {200, R"({"id": 42, "wake_sent": true})", WakeParkResult{42, true, std::nullopt}, ""},
      {200, R"({"id": -7})", WakeParkResult{-7, false, std::nullopt}, ""},
      {200, R"({"id": 3, "wake_sent": "yes", "wake_error": 5})", WakeParkResult{3, false, {}}, ""},
      {201, R"({"id": 9, "wake_sent": false, "wake_error": "no_route"})",
       WakeParkResult{9, false, "no_route"}, ""},
      {200, R"({"id": "42"})", std::nullopt, "wake response contained no offer ID"},
      {200, R"({"id": 4.5})", std::nullopt, "wake response contained no offer ID"},
      {200, R"({"id": 9223372036854775808})", std::nullopt, "wake response contained no offer ID"},
      {200, R"({"wake_sent": true})", std::nullopt, "wake response contained no offer ID"},
      {200, R"([42])", std::nullopt, "wake response contained no offer ID"},
      {200, "", std::nullopt, "wake response contained no offer ID"},
      {409, R"({"message": "recipient unknown"})", std::nullopt, "recipient unknown"},
      {502, "bad gateway", std::nullopt, "the server refused the request (HTTP 502)"},
  };
  enroll();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer_once("POST", "/v1/offers", c.status, c.body);
    auto parked = park_offer("device-b", std::nullopt, plain_offer());
    if (c.result) {
      ASSERT_TRUE(parked.has_value()) << parked.error().full_text();
      // WakeParkResult has no operator==, so the fields are compared one by one.
      EXPECT_EQ(parked->id, c.result->id);
      EXPECT_EQ(parked->wake_sent, c.result->wake_sent);
      EXPECT_EQ(parked->wake_error, c.result->wake_error);
    } else {
      ASSERT_FALSE(parked.has_value());
      EXPECT_EQ(parked.error().full_text(), c.message);
    }
  }
}

TEST_F(WakeSenderTest, WaitFollowsTheStatusUntilADecision) {
  struct Case {
    std::vector<std::string> answers;  // status bodies, in order
    std::string result;
  };
  // The first case needs four requests: two "pending", one "claimed", then the decision. An empty
  // "error" is still a string, so it gives "failed: " with nothing after it, while a missing or
  // numeric one gives the default text.
  const std::vector<Case> cases = {
      {{R"({"status":"pending"})", R"({"status":"pending"})", R"({"status":"claimed"})",
        R"({"status":"accepted"})"},
       "accepted"},
      {{R"({"status":"declined"})"}, "declined"},
      {{R"({"status":"failed","error":"disk full"})"}, "failed: disk full"},
      {{R"({"status":"failed","error":""})"}, "failed: "},
      {{R"({"status":"failed"})"}, "failed: the receiver could not save the transfer"},
      {{R"({"status":"failed","error":3})"}, "failed: the receiver could not save the transfer"},
      {{R"({"status":"PENDING"})"}, "PENDING"},
      {{R"({"status":"Accepted"})"}, "Accepted"},
      {{R"({"status":""})"}, ""},
      {{R"({"status":"expired"})"}, "expired"},
      {{R"({})"}, "expired"},
      {{R"({"status":null})"}, "expired"},
      {{R"({"status":7})"}, "expired"},
      {{R"(["accepted"])"}, "expired"},
      {{"not json"}, "expired"},
  };
  enroll();
  for (const auto& c : cases) {
    // The last answer is the one that decides the result, so it labels the case.
    SCOPED_TRACE(c.answers.back());
    // The log keeps growing over the cases, so only the difference from this count belongs to the
    // current one.
    const std::size_t before = fake_.log().size();
    for (const auto& body : c.answers) answer_once("GET", "/v1/offers/77/status", 200, body);
    // A limit of 905 seconds is far beyond what the queued answers take, so an "expired" here
    // comes from the answer and not from the deadline.
    auto decision = wait_wake_decision(77, 905s);
    ASSERT_TRUE(decision.has_value()) << decision.error().full_text();
    EXPECT_EQ(*decision, c.result);
    // One request per answer: a pause only after "pending" or "claimed".
    EXPECT_EQ(fake_.log().size() - before, c.answers.size());
  }
}

TEST_F(WakeSenderTest, WaitEndsAtTheDeadlineOrTheFirstFailure) {
  const std::string token = enroll();
  // With nothing queued, the fake answers from this stored offer, which stays pending. The
  // negative id also shows that the sign reaches the path unchanged.
  fake_.with_state([](bc::tests::FakeState& s) {
    bc::tests::ParkedOffer offer;
    offer.id = -5;
    s.offers[-5] = offer;
  });
  // A limit of 0: the first "pending" gives "expired" without a pause.
  auto expired = wait_wake_decision(-5, 0ms);
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(*expired, "expired");
  auto log = fake_.log();
  // One request even with a limit of 0: the deadline is looked at only after an undecided answer.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/v1/offers/-5/status");
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + token);

  // A short limit: asked again after a pause, and "expired" only once the limit has passed while
  // the offer stays pending. How many requests fit depends on how busy the machine is.
  const auto started = std::chrono::steady_clock::now();
  expired = wait_wake_decision(-5, 300ms);
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(*expired, "expired");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // The log still holds the one request of the zero-limit wait, so 3 means at least two requests
  // in this wait.
  EXPECT_GE(fake_.log().size(), 3u);

  struct Case {
    std::string name;
    int status;
    std::string body;
    bool cut_body;
    std::string text;
  };
  // The cut body would read "accepted" if it were whole, yet the wait must fail: an answer that
  // did not arrive completely is no decision.
  const std::vector<Case> cases = {
      {"cut body", 200, R"({"status":"accepted"})", true, "could not check the wake request"},
      {"error status with message", 404, R"({"message":"gone"})", false, "gone"},
      {"error status", 500, "x", false, "the server refused the request (HTTP 500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two undecided answers come first, so the fault hits the third request of a wait already
    // under way. The stored offer is still pending, so a wait that retried after the fault would
    // go on polling towards its 905 seconds.
    answer_once("GET", "/v1/offers/-5/status", 200, R"({"status":"pending"})");
    answer_once("GET", "/v1/offers/-5/status", 200, R"({"status":"claimed"})");
    bc::tests::Fault fault;
    fault.status = c.status;
    fault.body = c.body;
    fault.cut_body = c.cut_body;
    fake_.inject("GET", "/v1/offers/-5/status", fault);
    auto failed = wait_wake_decision(-5, 905s);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.text);
  }
  // From here to the end of the test the client is pointed at a closed origin, so the request
  // fails without any HTTP answer to take a message from.
  core::testing::ScopedEnv closed("BRINDLECOVE_SERVER", closed_origin());
  auto unreachable = wait_wake_decision(-5, 905s);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message(), "could not check the wake request");
  // The full text includes more than the top message, and the bearer token must not turn up
  // anywhere in it.
  EXPECT_EQ(unreachable.error().full_text().find(token), std::string::npos);
}

TEST_F(WakeSenderTest, TextIdsArePercentEncoded) {
  enroll();
  answer_once("GET", "/v1/offers/.*", 200, R"({"status":"accepted"})");
  // The slashes and the question mark must be encoded, or the id would add path segments and start
  // a query. The dots can stay, because the segment is not made of dots alone.
  auto decision = wait_wake_decision(std::string_view("a/../b?x"), 905s);
  ASSERT_TRUE(decision.has_value()) << decision.error().full_text();
  EXPECT_EQ(fake_.log().back().target, "/v1/offers/a%2F..%2Fb%3Fx/status");
  answer_once("GET", "/v1/offers/.*", 200, R"({"status":"accepted"})");
  // Here the dots are the whole segment. Left plain, path normalisation could turn
  // /v1/offers/../status into /v1/status, so they are encoded too.
  decision = wait_wake_decision(std::string_view(".."), 905s);
  ASSERT_TRUE(decision.has_value()) << decision.error().full_text();
  EXPECT_EQ(fake_.log().back().target, "/v1/offers/%2E%2E/status");
}

TEST_F(WakeSenderTest, NothingIsSentWithoutAToken) {
  auto parked = park_offer("device-b", std::nullopt, plain_offer());
  ASSERT_FALSE(parked.has_value());
  EXPECT_EQ(parked.error().full_text(), "wake delivery needs this device to be enrolled");
  auto waited = wait_wake_decision(1, 905s);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().full_text(), "wake delivery needs enrollment");
  // Checked before enroll is called, so an empty log shows that both calls stopped at the missing
  // token.
  EXPECT_TRUE(fake_.log().empty());

  core::testing::ScopedEnv closed("BRINDLECOVE_SERVER", closed_origin());
  // With a token present the call gets past the enrollment check and fails on the connection
  // instead, which gives the other error text.
  enroll();
  parked = park_offer("device-b", std::nullopt, plain_offer());
  ASSERT_FALSE(parked.has_value());
  EXPECT_EQ(parked.error().message(), "could not park the offer");
}

}  // namespace
}  // namespace bc::core::cloud
