/*
 * Runs the sending side of a wake delivery against a fake service and checks the answer or failure
 * text, the requests made and what became of the send. Two tests call the mapping functions
 * directly; the others go through a fixture that sets up a delivery that can succeed, and then
 * take away one condition or inject one faulty reply. Where a decision is needed, the decider is
 * started first, because the delivery blocks the test's thread until its wait ends. The decider is
 * joined before results are checked, and a transfer's history id is read before the transfer is
 * moved away.
 */
#include "core/signal/wake_delivery.hpp"

#include <gtest/gtest.h>

#include "core/engine/data_dir.hpp"
#include "core/history/testing.hpp"
#include "core/signal/offer_test_support.hpp"
#include "core/transfer/send_progress.hpp"

namespace bc::core::signal {

using engine::Result;
using offers::write_offer_json;

namespace {

using testing::OfferTest;

// The recipient's device id. SetUp registers this same id as a wake listener and deliver sends to
// it, which is why the fake can report a wake as sent.
constexpr std::string_view kBea =
    "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";

class WakeDeliveryTest : public OfferTest {
 protected:
  // The base set-up comes first because the later calls work on what it prepares. Afterwards the
  // wake switch is on and the recipient is listening; tests of a refusal undo one of the two.
  void SetUp() override {
    OfferTest::SetUp();
    enroll("device-a");
    set_wake_switch(true);
    listening(std::string(kBea));
  }
  // Takes the transfer over, so a caller that needs its history id must copy it beforehand.
  // Without an account the offer is parked for the device alone.
  Result<SentOffer> deliver(transfer::OutgoingTransfer transfer,
                            std::optional<std::string> account = std::nullopt) {
    return engine::block_on(deliver_by_wake(std::move(transfer), testing::plain_offer(), "Bea",
                                            std::string(kBea), std::move(account)));
  }
  // Reads the stored row with plain SQL, so the check sees what was written to the history and not
  // the progress kept in memory. The history path must resolve, which holds while the fixture's
  // environment is in place.
  std::string row_status(std::int64_t id) {
    auto db = core::history::testing::raw_db(*engine::history_db_path());
    return core::history::testing::sql_text(
        db, "SELECT status FROM transfers WHERE id = " + std::to_string(id));
  }
};

TEST(WakeAnswers, StatusesBecomeAnswersOrTheSaveFailure) {
  struct Case {
    std::string status;
    std::string outcome;  // the answer, or "!" and the failure
  };
  // The near misses ("accepted " with a space, "Accepted") pin the exact comparison: a loosened
  // one would start a send nobody accepted. In "failed:  disk full \n" both ends of the reason are
  // trimmed, giving "disk full". A bare "failed:" has no reason, so the fixed text ends in its own
  // colon and space.
  const std::vector<Case> cases = {
      {"accepted", "accept"},
      {"declined", "declined by recipient"},
      {"expired", "expired: recipient did not answer"},
      {"accepted ", "expired: recipient did not answer"},
      {"Accepted", "expired: recipient did not answer"},
      {"pending", "expired: recipient did not answer"},
      {"", "expired: recipient did not answer"},
      {"failed:  disk full \n", "!receiver could not save the transfer: disk full"},
      {"failed:", "!receiver could not save the transfer: "},
      {"failed: the receiver could not save the transfer",
       "!receiver could not save the transfer: the receiver could not save the transfer"},
  };
  for (const auto& c : cases) {
    auto answer = wake_status_answer(c.status);
    // The "!" keeps a failure apart from an answer with the same words, so one string comparison
    // checks both the kind of result and its text.
    const std::string got = answer ? *answer : "!" + answer.error().full_text();
    EXPECT_EQ(got, c.outcome) << c.status;
  }
}

TEST(WakeAnswers, AnUnsentWakeNamesTheReason) {
  EXPECT_EQ(wake_not_sent_error("provider_failed").full_text(),
            "the wake service could not deliver the notification — try again shortly");
  EXPECT_EQ(wake_not_sent_error("no_route").full_text(),
            "their Brindlecove notifications are not connected — ask them to open the app once");
  // A missing reason, an unknown one and an empty one share the general text, so a new reason from
  // the service still gives the user a message.
  for (const std::optional<std::string>& other :
       {std::optional<std::string>(), std::optional<std::string>("throttled"),
        std::optional<std::string>("")}) {
    EXPECT_EQ(wake_not_sent_error(other).full_text(),
              "Brindlecove could not notify the recipient — ask them to open the app once");
  }
}

TEST_F(WakeDeliveryTest, AnAcceptedParkedOfferMovesTheSendOn) {
  auto decider = decide_parked("accepted");
  auto transfer = start_transfer();
  // Copied now because the move into deliver leaves nothing to read it from.
  const auto id = transfer.history_id;
  auto sent = deliver(std::move(transfer), "acct-b");
  decider.join();
  ASSERT_TRUE(sent) << sent.error().full_text();
  EXPECT_EQ(sent->answer, "accept");
  EXPECT_EQ(sent->recipient_name, "Bea");
  EXPECT_EQ(transfer::progress_get(id)->phase, "sending");
  // The offer went to the service unchanged, for Bea's device and account.
  const auto state = fake_.state();
  ASSERT_EQ(state.offers.size(), 1u);
  const auto& parked = state.offers.begin()->second;
  EXPECT_EQ(parked.to_device, kBea);
  EXPECT_EQ(parked.to_account, "acct-b");
  // Both sides are compared as parsed JSON, so key order and spacing cannot fail the test while a
  // changed value does.
  EXPECT_EQ(parked.payload, nlohmann::json::parse(write_offer_json(testing::plain_offer())));
}

TEST_F(WakeDeliveryTest, ADeclineIsAnAnswerAndASaveFailureStopsTheSend) {
  {
    auto decider = decide_parked("declined");
    auto transfer = start_transfer();
    const auto id = transfer.history_id;
    auto sent = deliver(std::move(transfer));
    decider.join();
    ASSERT_TRUE(sent) << sent.error().full_text();
    // A decline arrives as a value and not as an error: the recipient did answer. Only "accept"
    // changes the phase, so the send is still "preparing".
    EXPECT_EQ(sent->answer, "declined by recipient");
    EXPECT_EQ(transfer::progress_get(id)->phase, "preparing");
    EXPECT_FALSE(fake_.state().offers.begin()->second.to_account);
  }
  // Empties the service, so the second half starts with nothing parked and its decider meets only
  // its own offer.
  fake_.with_state([](bc::tests::FakeState& s) { s.offers.clear(); });
  auto decider = decide_parked("failed", " no room ");
  auto transfer = start_transfer();
  const auto id = transfer.history_id;
  auto sent = deliver(std::move(transfer));
  decider.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().full_text(), "receiver could not save the transfer: no room");
  // The failure released the transfer's handle, and that release is what marks the pending row as
  // stopped.
  EXPECT_EQ(row_status(id), "stopped");
}

TEST_F(WakeDeliveryTest, WithTheSwitchOffNothingReachesTheService) {
  // Overrides the switch that SetUp turned on; the recipient is still listening, so the switch
  // alone causes the refusal.
  set_wake_switch(false);
  auto transfer = start_transfer();
  const auto id = transfer.history_id;
  auto sent = deliver(std::move(transfer));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().full_text(), kWakeNotEnabled);
  // The whole log is checked and not just the offer path, which shows that the switch is tested
  // before any request goes out.
  EXPECT_TRUE(fake_.log().empty());
  EXPECT_EQ(row_status(id), "stopped");
}

TEST_F(WakeDeliveryTest, AFailedParkCarriesTheServiceFailureAsItsCause) {
  fake_.inject("POST", "/v1/offers",
               bc::tests::Fault{.status = 503, .body = R"({"message":"down for a moment"})"});
  auto sent = deliver(start_transfer());
  ASSERT_FALSE(sent);
  // The short text holds only the outer message; the full text appends the service's own message
  // after a colon. Checking both shows that the cause was wrapped and not merged into the message.
  EXPECT_EQ(sent.error().short_text(), "recipient is offline and the wake request failed");
  EXPECT_EQ(sent.error().full_text(),
            "recipient is offline and the wake request failed: down for a moment");
}

TEST_F(WakeDeliveryTest, AnUnnotifiedRecipientFailsAndLeavesTheOfferParked) {
  // With no listener the park itself succeeds but its answer says that no wake was sent, which is
  // a different path from a failed park.
  fake_.with_state([](bc::tests::FakeState& s) { s.wake_listeners.clear(); });
  auto sent = deliver(start_transfer());
  ASSERT_FALSE(sent);
  // The fake names no route for a device that never registered.
  EXPECT_EQ(sent.error().full_text(),
            "their Brindlecove notifications are not connected — ask them to open the app once");
  EXPECT_EQ(fake_.state().offers.size(), 1u);
  // No status request for offer 1 means that the failure came from the park answer and the long
  // wait did not begin.
  EXPECT_EQ(fake_.count("GET", "/v1/offers/1/status"), 0u);

  // What the service may say instead.
  struct Case {
    std::string body;
    std::string failure;
  };
  // The last body has "yes" where a boolean belongs: it counts as not sent, so a malformed answer
  // cannot start a wait.
  const std::vector<Case> cases = {
      {R"({"id":7,"wake_sent":false,"wake_error":"provider_failed"})",
       "the wake service could not deliver the notification — try again shortly"},
      {R"({"id":7,"wake_sent":false})",
       "Brindlecove could not notify the recipient — ask them to open the app once"},
      {R"({"id":7,"wake_sent":"yes"})",
       "Brindlecove could not notify the recipient — ask them to open the app once"},
  };
  for (const auto& c : cases) {
    fake_.inject("POST", "/v1/offers", bc::tests::Fault{.status = 200, .body = c.body});
    auto again = deliver(start_transfer());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full_text(), c.failure) << c.body;
  }
  // The injected bodies name offer 7, so a wait begun by mistake would have asked for this path.
  EXPECT_EQ(fake_.count("GET", "/v1/offers/7/status"), 0u);
}

TEST_F(WakeDeliveryTest, AFailedStatusRequestEndsTheWaitUnchanged) {
  // No decider is needed here, since the first status request fails and ends the wait. Unlike a
  // failed park, the message gets no text in front of it.
  fake_.inject("GET", "/v1/offers/1/status",
               bc::tests::Fault{.status = 500, .body = R"({"message":"status store broke"})"});
  auto sent = deliver(start_transfer());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().full_text(), "status store broke");
}

}  // namespace
}  // namespace bc::core::signal
