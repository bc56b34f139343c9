/*
 * Runs send_offer against a scripted recipient on loopback and a fake wake service, and checks
 * which of the two took each offer. A test sets the wake switch and sometimes the own account,
 * starts a transfer, and sends it through the fixture's blocking helper. It then compares the
 * answer, the progress phase, the history row, the recipient's connection count and the offers
 * parked at the service. Tests that expect a parked offer start a decider beforehand, because the
 * send does not return until that offer is decided.
 */
#include "core/signal/offer_protocol.hpp"

#include <gtest/gtest.h>

#include "core/engine/data_dir.hpp"
#include "core/history/testing.hpp"
#include "core/signal/offer_test_support.hpp"
#include "core/signal/wake_delivery.hpp"
#include "core/transfer/send_progress.hpp"

namespace bc::core::signal {

using addressing::DeviceId;
using addressing::PeerAddress;
using addressing::RelayAddress;
using engine::Result;
using offers::Offer;

namespace {

using testing::OfferTest;
using testing::ScriptedRecipient;
using namespace std::chrono_literals;

// Adds a blocking send and readers for the places a send leaves traces: progress phase, history
// row and parked offers.
class SendOfferTest : public OfferTest {
 protected:
  // Consumes the transfer, so a test that looks at the row or phase afterwards must copy
  // history_id first. The address is copied, which lets one recipient serve several sends.
  Result<SentOffer> send(transfer::OutgoingTransfer transfer, const PeerAddress& address,
                         std::optional<std::string> account = std::nullopt,
                         Offer offer = testing::plain_offer()) {
    return engine::block_on(
        send_offer(std::move(transfer), "Bea", std::move(offer), std::move(account), address));
  }
  // Gives "(none)" when no progress entry exists, which is how a released send looks here.
  std::string phase(std::int64_t id) {
    auto entry = transfer::progress_get(id);
    return entry ? entry->phase : "(none)";
  }
  // "status: error" of the row, as the history shows how a send ended.
  std::string row_outcome(std::int64_t id) {
    // Reads the table directly. COALESCE matters because joining a NULL error with || would make
    // the whole text NULL.
    auto db = core::history::testing::raw_db(*engine::history_db_path());
    return core::history::testing::sql_text(
        db, "SELECT status || ': ' || COALESCE(error, '(none)') FROM transfers WHERE id = " +
                std::to_string(id));
  }
  // An address nobody answers: a fresh key and no way to reach it.
  static PeerAddress nowhere() {
    PeerAddress address;
    address.id = DeviceId(p2p::SecretKey::generate().public_key().bytes());
    return address;
  }
  // Counts the offers the fake service holds; they stay until a test clears them.
  std::size_t parked() const { return fake_.state().offers.size(); }
};

TEST_F(SendOfferTest, AnAcceptanceIsReturnedAsReceivedAndTheSendMovesOn) {
  set_wake_switch(true);
  ScriptedRecipient bea;
  // All three begin with the six bytes "accept", so is_acceptance holds, yet the answer must come
  // back whole, newline included.
  for (const std::string answer : {"accept", "accepted", "accept\n"}) {
    bea.answer_with(answer);
    auto transfer = start_transfer();
    const auto id = transfer.history_id;
    auto sent = send(std::move(transfer), bea.address());
    ASSERT_TRUE(sent) << sent.error().full_text();
    EXPECT_EQ(sent->answer, answer);
    EXPECT_EQ(sent->recipient_name, "Bea");
    EXPECT_TRUE(sent->transfer.pending);
    EXPECT_EQ(sent->transfer.history_id, id);
    EXPECT_EQ(phase(id), "sending");
  }
  // The offer went out as its compact JSON, without the absent note and package.
  ASSERT_EQ(bea.offers().size(), 3u);
  // Compares the full text, so a changed field order or an absent field written as null fails
  // here.
  EXPECT_EQ(bea.offers()[0],
            R"({"request_id":"req-1","name":"photo.jpg","size":1234,"file_count":1,)"
            R"("is_folder":false,"ticket":"blobticket"})");
  EXPECT_EQ(parked(), 0u);
}

// Every form of the address is dialled at once (one per relay, the first with the socket
// addresses); the one that connects carries the offer and the others are dropped.
TEST_F(SendOfferTest, AnAddressWithSeveralRelaysIsDialledOnEachAndOneConnectionCarriesTheOffer) {
  set_wake_switch(false);
  ScriptedRecipient bea;
  PeerAddress address = bea.address();
  for (int port : {1, 2, 3}) {
    address.addrs.insert(RelayAddress{"relay://127.0.0.1:" + std::to_string(port) + "/" +
                                      p2p::SecretKey::generate().public_key().to_hex()});
  }
  // Each send starts at least three dials, yet three sends must add up to three connections and
  // three offers: one winner per send.
  for (int round = 0; round < 3; ++round) {
    auto sent = send(start_transfer(), address);
    ASSERT_TRUE(sent) << sent.error().full_text();
    EXPECT_EQ(sent->answer, "accept");
  }
  EXPECT_EQ(bea.connections(), 3);
  EXPECT_EQ(bea.offers().size(), 3u);
}

TEST_F(SendOfferTest, OtherAnswersComeBackUnchangedAndLeaveThePhaseWaiting) {
  set_wake_switch(true);
  ScriptedRecipient bea;
  struct Case {
    std::string sent;
    std::string answer;
  };
  // The cases sit at the edges of the acceptance test and the size limit: empty and "acce" are
  // shorter than six bytes, "Accept" differs in case, and 256 bytes is exactly OFFER_ANSWER_LIMIT.
  // In the last, each of the two invalid bytes becomes its own U+FFFD.
  const std::vector<Case> cases = {
      {"rejected: not in contacts", "rejected: not in contacts"},
      {"", ""},
      {"acce", "acce"},
      {"Accept", "Accept"},
      {std::string(256, 'r'), std::string(256, 'r')},
      {"rejected: \xff\xfe ok", "rejected: \xEF\xBF\xBD\xEF\xBF\xBD ok"},
  };
  for (const auto& c : cases) {
    bea.answer_with(c.sent);
    auto transfer = start_transfer();
    const auto id = transfer.history_id;
    auto sent = send(std::move(transfer), bea.address());
    ASSERT_TRUE(sent) << sent.error().full_text();
    EXPECT_EQ(sent->answer, c.answer);
    EXPECT_EQ(phase(id), "waiting");
  }
  EXPECT_EQ(parked(), 0u);
}

TEST_F(SendOfferTest, AnAnswerOverTheLimitFailsTheSendAndItsRowSaysWhy) {
  set_wake_switch(true);
  ScriptedRecipient bea;
  // One byte over OFFER_ANSWER_LIMIT, so read_to_end fails and no part of the answer is returned.
  bea.answer_with(std::string(257, 'r'));
  auto transfer = start_transfer();
  const auto id = transfer.history_id;
  auto sent = send(std::move(transfer), bea.address());
  ASSERT_FALSE(sent);
  EXPECT_FALSE(sent.error().short_text().empty());
  // The text is written by explain_released_send after the handle is gone, so row and returned
  // error must agree.
  EXPECT_EQ(row_outcome(id), "failed: " + sent.error().short_text());
  EXPECT_EQ(phase(id), "(none)");
}

TEST_F(SendOfferTest, TheSenderClosesWithDone) {
  set_wake_switch(false);
  ScriptedRecipient bea;
  auto sent = send(start_transfer(), bea.address());
  ASSERT_TRUE(sent) << sent.error().full_text();
  // The close reaches the recipient after send has returned, so this polls for up to 200 x 10 ms,
  // about two seconds.
  for (int i = 0; i < 200 && !bea.last_close(); ++i) std::this_thread::sleep_for(10ms);
  auto close = bea.last_close();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, p2p::CloseInfo::Kind::peer) << close->describe();
  EXPECT_EQ(close->code, 0u);
  EXPECT_EQ(close->reason, "done");
}

// The recipient is reached and answers, but her text contains kNotAcceptingMarker, so the same
// offer goes on to the service. One connection and one parked offer together show that both roads
// were used in turn.
TEST_F(SendOfferTest, NotAcceptingSendsTheOfferToTheServiceInstead) {
  set_wake_switch(true);
  enroll("device-a");
  ScriptedRecipient bea;
  listening(bea.id());
  bea.answer_with(std::string(kNotAcceptingAnswer));
  // Must run alongside the send, which blocks this thread. It is joined before the first ASSERT,
  // since a failing ASSERT leaves the test at once.
  auto decider = decide_parked("accepted");
  auto transfer = start_transfer();
  const auto id = transfer.history_id;
  auto sent = send(std::move(transfer), bea.address());
  decider.join();
  ASSERT_TRUE(sent) << sent.error().full_text();
  // The service's decision "accepted" comes back as "accept", the word a dialled recipient would
  // use.
  EXPECT_EQ(sent->answer, "accept");
  EXPECT_EQ(phase(id), "sending");
  EXPECT_EQ(bea.connections(), 1);
  const auto state = fake_.state();
  ASSERT_EQ(state.offers.size(), 1u);
  const auto& offer = state.offers.begin()->second;
  EXPECT_EQ(offer.from_device, "device-a");
  EXPECT_EQ(offer.to_device, bea.id());
  EXPECT_FALSE(offer.to_account);
}

// The road each combination of switch and account takes (the decision table of the sender).
TEST_F(SendOfferTest, SwitchAndAccountChooseTheRoad) {
  enroll("device-a");
  set_own_account("acct-own");
  ScriptedRecipient bea;
  listening(bea.id());
  bea.answer_with("accept");

  // Another account with the switch on: parked at once, never dialled.
  set_wake_switch(true);
  {
    auto decider = decide_parked("declined");
    auto sent = send(start_transfer(), bea.address(), "acct-other");
    decider.join();
    ASSERT_TRUE(sent) << sent.error().full_text();
    EXPECT_EQ(sent->answer, "declined by recipient");
    EXPECT_EQ(bea.connections(), 0);
    ASSERT_EQ(parked(), 1u);
    EXPECT_EQ(fake_.state().offers.begin()->second.to_account, "acct-other");
  }
  // The own account and any account with the switch off: dialled.
  for (const bool on : {true, false}) {
    set_wake_switch(on);
    for (const char* account : {"acct-own", "acct-other"}) {
      // Leaves three combinations to dial: switch on with the own account, and switch off with
      // either account. The fourth was covered above.
      if (on && std::string(account) == "acct-other") continue;
      // The recipient's count runs on across rounds, so each send is measured as one more than
      // before.
      const int before = bea.connections();
      auto sent = send(start_transfer(), bea.address(), account);
      ASSERT_TRUE(sent) << sent.error().full_text();
      EXPECT_EQ(sent->answer, "accept");
      EXPECT_EQ(bea.connections(), before + 1);
    }
  }
  // Still the one offer from the first block: none of the dialled sends parked anything.
  EXPECT_EQ(parked(), 1u);
}

TEST_F(SendOfferTest, AnUnreachableRecipientIsParkedWithTheAccountItHas) {
  enroll("device-a");
  set_own_account("acct-own");
  set_wake_switch(true);
  const auto target = nowhere();
  listening(target.id.to_hex());
  for (const std::optional<std::string>& account :
       {std::optional<std::string>(), std::optional<std::string>("acct-own")}) {
    // Without this the second round would find two offers, and begin() might be the first round's.
    fake_.with_state([](bc::tests::FakeState& s) { s.offers.clear(); });
    auto decider = decide_parked("accepted");
    auto sent = send(start_transfer(), target, account);
    decider.join();
    ASSERT_TRUE(sent) << sent.error().full_text();
    EXPECT_EQ(sent->answer, "accept");
    const auto state = fake_.state();
    ASSERT_EQ(state.offers.size(), 1u);
    EXPECT_EQ(state.offers.begin()->second.to_device, target.id.to_hex());
    // Compares optionals, so a recipient without an account must be parked with none, not with an
    // empty one.
    EXPECT_EQ(state.offers.begin()->second.to_account, account);
  }
}

// The failed dial still leads to wake delivery, which refuses while the switch is off. The zero
// POST count shows that it gives up before asking the service.
TEST_F(SendOfferTest, WithTheSwitchOffAnUnreachableRecipientFailsTheSend) {
  enroll("device-a");
  set_wake_switch(false);
  auto transfer = start_transfer();
  const auto id = transfer.history_id;
  auto sent = send(std::move(transfer), nowhere());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().full_text(), "recipient is offline — wake delivery is not enabled yet");
  EXPECT_EQ(row_outcome(id), "failed: recipient is offline — wake delivery is not enabled yet");
  EXPECT_EQ(fake_.count("POST", "/v1/offers"), 0u);
}

TEST_F(SendOfferTest, ARecipientThatNeverAnswersTimesOut) {
  set_wake_switch(false);
  // A device that takes the offer and then says nothing.
  auto silent = testing::loopback_endpoint();
  p2p::Router router(silent);
  router.accept(std::string(OFFER_ALPN),
                [](p2p::Connection c) -> asio::awaitable<p2p::Result<void>> {
                  // Takes the stream and reads the offer to its end, so the sender gets past
                  // opening and writing and only the wait for the answer can run out. The handler
                  // then holds the connection until the sender closes it.
                  auto stream = co_await c.accept_bi();
                  if (stream) (void)co_await stream->read_to_end(OFFER_READ_LIMIT);
                  (void)co_await c.closed();
                  co_return p2p::Result<void>{};
                });
  router.start();
  auto transfer = start_transfer();
  const auto id = transfer.history_id;
  auto sent = send(std::move(transfer), testing::peer_address_of(silent));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().full_text(), "recipient did not answer");
  EXPECT_EQ(row_outcome(id), "failed: recipient did not answer");
  // The router is stopped before the endpoint it serves on is closed.
  router.stop();
  engine::block_on(silent.close());
}

}  // namespace
}  // namespace bc::core::signal
