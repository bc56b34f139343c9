#include "core/signal/offer_deadlines.hpp"

#include <gtest/gtest.h>

#include "core/cloud/cloud_test_support.hpp"
#include "core/cloud/wake_sender.hpp"

namespace bc::core::signal {
namespace {

using namespace std::chrono_literals;

TEST(OfferDeadlines, TheLimits) {
  EXPECT_EQ(kAnswerReadLimit, 20s);
  EXPECT_EQ(kOfferWriteLimit, 15s);
  EXPECT_EQ(kWakeDecisionLimit, 905s);
}

TEST(OfferDeadlines, AnOperationThatEndsInTimeGivesItsOwnResult) {
  auto answer = []() -> asio::awaitable<Result<std::string>> {
    co_await engine::sleep_for(50ms);
    co_return std::string("accept");
  };
  auto refusal = []() -> asio::awaitable<Result<std::string>> {
    co_return fail("stream reset by peer");
  };
  auto heard = engine::block_on(timeout_20_seconds(answer()));
  ASSERT_TRUE(heard);
  ASSERT_TRUE(*heard);
  EXPECT_EQ(**heard, "accept");
  auto failed = engine::block_on(timeout_15_seconds(refusal()));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().full_text(), "stream reset by peer");
}

TEST(OfferDeadlines, AWriteStillBlockedAfterFifteenSecondsTimesOut) {
  // The peer accepted the connection but never reads: the write never completes.
  auto blocked = []() -> asio::awaitable<Result<void>> {
    co_await engine::sleep_for(std::chrono::hours(1));
    co_return Result<void>{};
  };
  const auto started = std::chrono::steady_clock::now();
  auto outcome = engine::block_on(timeout_15_seconds(blocked()));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), TimedOut{});
  EXPECT_GE(took, 15s);
}

class WakeWaitJob : public cloud::testing::CloudTest {
 protected:
  void SetUp() override { cloud::wake_testing::set_poll_pause(10ms); }
  void TearDown() override { cloud::wake_testing::set_poll_pause(std::nullopt); }
};

TEST_F(WakeWaitJob, PassesTheDecisionOnUnchanged) {
  enroll();
  for (const std::string body : {R"({"status":"accepted"})", R"({"status":"declined"})",
                                 R"({"status":"failed","error":"disk full"})", R"({})"}) {
    SCOPED_TRACE(body);
    answer_once("GET", "/v1/offers/41/status", 200, body);
    auto direct = cloud::wait_wake_decision(std::string_view("41"), 905s);
    answer_once("GET", "/v1/offers/41/status", 200, body);
    auto job = engine::block_on(wake_decision_wait_job("41"));
    ASSERT_TRUE(job);
    ASSERT_TRUE(direct);
    ASSERT_TRUE(*job) << job->error().full_text();
    EXPECT_EQ(**job, *direct);
  }
}

TEST_F(WakeWaitJob, PassesTheWaitsErrorOnUnchanged) {
  // Not enrolled: no token to ask with.
  auto job = engine::block_on(wake_decision_wait_job("41"));
  ASSERT_TRUE(job);
  ASSERT_FALSE(*job);
  EXPECT_EQ(job->error().full_text(), "wake delivery needs enrollment");
}

}  // namespace
}  // namespace bc::core::signal
