#include "core/signal/offer_handler.hpp"

#include <gtest/gtest.h>

#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/history/testing.hpp"
#include "core/signal/accepted_offer.hpp"
#include "core/signal/offer_decision.hpp"
#include "core/signal/offer_test_support.hpp"
#include "core/transfer/router.hpp"
#include "p2p/testing/in_flight.hpp"

namespace bc::core::signal {

using engine::Result;
using offers::write_offer_json;

namespace {

using testing::OfferTest;
using namespace std::chrono_literals;

// The engine's router on a loopback endpoint with serve_offer installed; every routine result is
// kept so tests can read the handler's failure text, which the peer never sees.
class OfferHandlerTest : public OfferTest {
 protected:
  void SetUp() override {
    OfferTest::SetUp();
    transfer::set_offer_routine([this](p2p::Connection c) -> asio::awaitable<Result<void>> {
      auto running = in_flight_.enter();
      auto result = co_await serve_offer(std::move(c));
      std::lock_guard lock(mutex_);
      results_.push_back(result ? "ok" : result.error().full_text());
      ended_ = std::chrono::steady_clock::now();
      co_return result;
    });
    router_.emplace(transfer::start_router(server_, nullptr));
  }
  void TearDown() override {
    router_->stop();
    // An endpoint runs until closed; one left running outlives the test that made it.
    engine::block_on(client_.close());
    engine::block_on(server_.close());
    // A routine still waiting out its sender's close writes into this fixture when it ends.
    EXPECT_TRUE(in_flight_.wait_idle());
    transfer::set_offer_routine(nullptr);
    {
      std::lock_guard lock(INBOX_REGISTRATION.mutex);
      INBOX_REGISTRATION.registration.reset();
    }
    OfferTest::TearDown();
  }

  // What a raw peer sees: the answer text, and how the connection ended. A peer that got an
  // answer closes with "done" as senders do, unless `stays` says it keeps the connection open;
  // one that got none waits for the device to end the connection.
  struct Seen {
    std::optional<std::string> answer;
    std::optional<p2p::CloseInfo> close;
    std::optional<p2p::Connection> kept;  // the connection of a peer that stays
  };
  enum class Send { bytes, unfinished, nothing };
  Seen exchange(std::string payload, Send how = Send::bytes, bool stays = false) {
    return engine::block_on([](p2p::Endpoint client, p2p::PeerAddress server, std::string message,
                               Send mode, bool keep) -> asio::awaitable<Seen> {
      Seen seen;
      auto connecting = client.connect(std::move(server), std::string(OFFER_ALPN));
      auto connection = co_await std::move(connecting);
      EXPECT_TRUE(connection) << connection.error().message;
      if (!connection) co_return seen;
      if (mode != Send::nothing) {
        auto stream = co_await connection->open_bi();
        if (stream) {
          (void)co_await stream->write_all(testing::as_bytes(message));
          if (mode == Send::bytes) {
            (void)co_await stream->finish();
            auto answer = co_await stream->read_to_end(OFFER_ANSWER_LIMIT);
            if (answer) seen.answer = std::string(answer->begin(), answer->end());
          }
        }
      }
      if (seen.answer && keep) {
        seen.kept = std::move(*connection);
        co_return seen;
      }
      if (seen.answer) {
        connection->close(0, kDoneReason);
        co_return seen;
      }
      auto closed = co_await connection->closed();
      if (closed) seen.close = *closed;
      co_return seen;
    }(client_, server_.address(), std::move(payload), how, stays));
  }
  // Waits until `count` routines have ended; how long after `since` the last one did.
  std::chrono::milliseconds wait_results(std::size_t count,
                                         std::chrono::steady_clock::time_point since) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (results_.size() >= count) {
          return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - since);
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the routine did not end";
    return std::chrono::milliseconds::max();
  }
  std::vector<std::string> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  static std::string offer_of_size(std::size_t size) {
    std::string json = write_offer_json(testing::plain_offer());
    json.insert(json.size() - 1, std::string(size - json.size(), ' '));
    return json;
  }

  p2p::Endpoint server_ = testing::loopback_endpoint();
  p2p::Endpoint client_ = testing::loopback_endpoint();
  std::optional<p2p::Router> router_;
  p2p::testing::InFlight in_flight_;
  std::mutex mutex_;
  std::vector<std::string> results_;             // guarded by mutex_
  std::chrono::steady_clock::time_point ended_;  // guarded by mutex_: when the last one ended
};

TEST_F(OfferHandlerTest, WithoutAnInboxEveryGoodOfferIsTurnedAway) {
  EXPECT_EQ(kNotAcceptingAnswer.size(), 54u);
  const std::string exact = offer_of_size(OFFER_READ_LIMIT);
  ASSERT_EQ(exact.size(), OFFER_READ_LIMIT);
  for (const std::string& payload : {write_offer_json(testing::plain_offer()), exact}) {
    EXPECT_EQ(exchange(payload).answer, kNotAcceptingAnswer);
  }
  wait_results(2, std::chrono::steady_clock::now());
  EXPECT_EQ(results(), (std::vector<std::string>{"ok", "ok"}));

  // A sender that never closes is waited for only as long as the not-accepting wait (0.5 s here).
  const auto started = std::chrono::steady_clock::now();
  auto seen = exchange(write_offer_json(testing::plain_offer()), Send::bytes, true);
  EXPECT_EQ(seen.answer, kNotAcceptingAnswer);
  const auto took = wait_results(3, started);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(results().back(), "ok");
  if (seen.kept) seen.kept->close(0, kDoneReason);

  // Nothing was decided or recorded.
  auto db = core::history::testing::raw_db(*engine::history_db_path());
  EXPECT_EQ(core::history::testing::sql_int(
                db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'offers'"),
            0);
}

// A peer that sends too much, something that is not one offer, or nothing at all gets no answer
// and its connection is closed as a failure; other connections are not affected.
TEST_F(OfferHandlerTest, BadPeersGetNoAnswerAndTheirConnectionIsReleased) {
  struct Case {
    std::string name;
    std::string payload;
    Send how;
    std::string failure_starts;
  };
  const std::string good = write_offer_json(testing::plain_offer());
  const std::vector<Case> cases = {
      {"over the limit", offer_of_size(OFFER_READ_LIMIT) + " ", Send::bytes, ""},
      {"trailing characters", good + "x", Send::bytes, "bad offer payload: "},
      {"two offers", good + good, Send::bytes, "bad offer payload: "},
      {"not json", "hello", Send::bytes, "bad offer payload: "},
      {"empty", "", Send::bytes, "bad offer payload: "},
      {"a nul after the object", good + std::string(1, '\0'), Send::bytes, "bad offer payload: "},
      {"no stream", "", Send::nothing, "the sender opened no offer stream in time"},
      {"never finished", good, Send::unfinished, "the sender did not finish its offer in time"},
  };
  for (const auto& c : cases) {
    const auto before = results().size();
    auto seen = exchange(c.payload, c.how);
    EXPECT_FALSE(seen.answer && !seen.answer->empty()) << c.name << ": " << *seen.answer;
    ASSERT_TRUE(seen.close) << c.name;
    EXPECT_EQ(seen.close->kind, p2p::CloseInfo::Kind::peer) << c.name << seen.close->describe();
    EXPECT_EQ(seen.close->code, 1u) << c.name << seen.close->describe();
    auto now = results();
    ASSERT_EQ(now.size(), before + 1) << c.name;
    EXPECT_NE(now.back(), "ok") << c.name;
    EXPECT_TRUE(now.back().starts_with(c.failure_starts)) << c.name << ": " << now.back();
  }
  // Still serving.
  EXPECT_EQ(exchange(good).answer, kNotAcceptingAnswer);
}

TEST_F(OfferHandlerTest, ARegisteredInboxHasTheOfferDecidedForTheProvenSender) {
  const auto folder = data_.root() / "Incoming";
  std::filesystem::create_directories(folder);
  auto [events, inbox] = engine::make_bounded_channel<InboxEvent>(8);
  {
    std::lock_guard lock(INBOX_REGISTRATION.mutex);
    INBOX_REGISTRATION.registration = InboxRegistration{folder.string(), false, events};
  }
  const std::string sender = client_.id().to_hex();

  // Not yet a contact: the decision's rejection is the answer.
  auto seen = exchange(write_offer_json(testing::plain_offer()));
  EXPECT_EQ(seen.answer, "rejected: not in contacts");
  auto first = engine::block_on(inbox.receive_for(std::chrono::seconds(5)));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<InboxRejectedUnknown>(*first), (InboxRejectedUnknown{sender, "photo.jpg"}));

  // A contact: accepted, and the receive task is already under way (this ticket cannot be read,
  // so it reports a failure of its own).
  ASSERT_TRUE(contacts::upsert_contact(*engine::history_db_path(), "Cleo", sender, "contact"));
  seen = exchange(write_offer_json(testing::plain_offer()));
  EXPECT_EQ(seen.answer, "accept");
  auto accepted = engine::block_on(inbox.receive_for(std::chrono::seconds(5)));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(std::get<InboxAccepted>(*accepted).from, sender);
  EXPECT_EQ(std::get<InboxAccepted>(*accepted).from_name, "Cleo");
  auto failed = engine::block_on(inbox.receive_for(std::chrono::seconds(10)));
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<InboxFailed>(*failed).name, "photo.jpg");
  EXPECT_EQ(std::get<InboxFailed>(*failed).error, "that doesn't look like a Brindlecove ticket");

  // After a decision the handler waits longer for the sender to close (1 s here, 10 s normally).
  wait_results(2, std::chrono::steady_clock::now());  // the two exchanges above have ended
  const auto before = results().size();
  const auto started = std::chrono::steady_clock::now();
  seen = exchange(write_offer_json(testing::plain_offer("later.jpg")), Send::bytes, true);
  EXPECT_EQ(seen.answer, "accept");
  const auto took = wait_results(before + 1, started);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  if (seen.kept) seen.kept->close(0, kDoneReason);
}

}  // namespace
}  // namespace bc::core::signal
