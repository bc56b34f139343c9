#include "core/signal/offer_deadlines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/cloud/cloud_test_support.hpp"
#include "core/cloud/wake_sender.hpp"

namespace bc::core::signal {

using engine::fail;
using engine::Result;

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

// More parked sends than the blocking pool has threads wait at once, and other blocking work
// (the heartbeat, any service call) still runs while they wait: a wait holds no pool thread
// between its status requests.
TEST_F(WakeWaitJob, WaitsLeaveTheBlockingPoolFree) {
  enroll();
  fake_.inject("GET", "/v1/offers/[0-9]+/status",
               bc::tests::Fault{.status = 200, .body = R"({"status":"pending"})", .times = -1});
  constexpr int kWaits = 20;  // the pool has 16 threads
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;  // guarded by mutex
  };
  auto done = std::make_shared<Done>();
  for (int i = 0; i < kWaits; ++i) {
    engine::spawn([done, id = std::to_string(100 + i)]() -> asio::awaitable<void> {
      (void)co_await wake_decision_wait_job(id);
      std::lock_guard lock(done->mutex);
      ++done->count;
      done->changed.notify_all();
    });
  }
  // Every wait has asked at least twice, so all of them are under way.
  auto asked_by_all = [&] {
    std::set<std::string> ids;
    for (const auto& request : fake_.log()) ids.insert(request.path);
    return ids.size() >= static_cast<std::size_t>(kWaits);
  };
  for (int i = 0; i < 600 && !asked_by_all(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(asked_by_all()) << "not every wait is polling: the pool is taken";

  // A bounded wait for the other work: with the pool taken it would not run for 905 s.
  auto other = std::async(std::launch::async,
                          [] { return engine::block_on(engine::run_blocking([] { return 7; })); });
  const bool ran = other.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ran) << "blocking work waited behind the wake waits";

  fake_.clear_faults();
  fake_.inject("GET", "/v1/offers/[0-9]+/status",
               bc::tests::Fault{.status = 200, .body = R"({"status":"accepted"})", .times = -1});
  std::unique_lock lock(done->mutex);
  EXPECT_TRUE(done->changed.wait_for(lock, 60s, [&] { return done->count == kWaits; }));
  lock.unlock();
  if (ran) {
    EXPECT_EQ(other.get(), 7);
  }
}

}  // namespace
}  // namespace bc::core::signal
