/*
 * Exercises the feature switches, the version comparison and the plan request against a fake
 * service, with the clock replaced by an atomic that tests move by hand. A lookup's refresh runs
 * on a detached thread, so a test waits for the running guard to clear before it counts requests
 * or reads stamps back. Settings persist between the steps of one test, so the table-driven tests
 * write their cache or stamps anew for each case. The feature_testing hooks are process-wide, and
 * TearDown puts them back.
 */
#include "core/cloud/features.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <semaphore>
#include <thread>

#include "core/cloud/cloud_test_support.hpp"

namespace bc::core::cloud {
namespace {

using testing::CloudTest;

constexpr std::int64_t kNow = 1'800'000'000;
// Atomic because the refresh thread reads it through the clock hook while the test thread may
// write it.
std::atomic<std::int64_t> g_now{kNow};

class FeaturesTest : public CloudTest {
 protected:
  void SetUp() override {
    g_now = kNow;
    // The hook takes a plain function pointer, so the lambda captures nothing and the time it
    // returns has to live in a global.
    feature_testing::set_clock(+[] { return g_now.load(); });
  }
  void TearDown() override {
    // The wait comes first: a refresh still running reads the clock for its stamp and would write
    // the system time if the hook were reset under it.
    wait_for_refresh();
    feature_testing::set_clock(nullptr);
    feature_testing::set_thread_start_fails(false);
    feature_testing::set_after_due_check(nullptr);
  }
  // The detached thread cannot be joined, so this polls the guard for up to 2000 × 5 ms = 10 s.
  // The refresh clears the guard after its settings writes, so once this returns without a failure
  // the stamps and cache can be read.
  static void wait_for_refresh() {
    for (int i = 0; i < 2000 && feature_testing::refresh_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(feature_testing::refresh_running());
  }
  static void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(engine::set_setting(key, value).has_value());
  }
  // A failed read and a missing setting both come back as nullopt.
  static std::optional<std::string> get(std::string_view key) {
    auto value = engine::get_setting(key);
    return value ? *value : std::nullopt;
  }
  std::size_t fetches() const { return fake_.count("GET", "/v1/features"); }
  // Stamps that make no refresh due.
  static void fresh_stamps() { set("features_fetched_at", std::to_string(kNow)); }
};

// A value counts only when it is a JSON boolean: "yes" and 1 fall back to the defaults, which are
// true for speed_hud and false for the others. The fresh stamp keeps refreshes out, so no request
// may replace the cache under test.
TEST_F(FeaturesTest, LookupsReadTheCachedDocument) {
  struct Case {
    std::string cache;
    bool wake_delivery, speed_hud, warp_mode;
  };
  const std::vector<Case> cases = {
      {R"({"wake_delivery":true,"speed_hud":false})", true, false, false},
      {R"({"speed_hud":"yes","warp_mode":1})", false, true, false},
      {R"({"warp_mode":true})", false, true, true},
      {"not json", false, true, false},
      {"[true]", false, true, false},
      {"", false, true, false},
  };
  fresh_stamps();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache);
    set("features_cache", c.cache);
    EXPECT_EQ(feature_enabled("wake_delivery"), c.wake_delivery);
    EXPECT_EQ(feature_enabled("speed_hud"), c.speed_hud);
    EXPECT_EQ(feature_enabled("warp_mode"), c.warp_mode);
    EXPECT_FALSE(feature_enabled("anything_else"));
  }
  EXPECT_EQ(fetches(), 0u);
}

TEST_F(FeaturesTest, RefreshIsDueAfterMoreThanAnHour) {
  struct Case {
    std::string name;
    std::string fetched_at, tried_at;  // "" counts as absent
    bool due;
  };
  // Negative seconds give a stamp ahead of the clock: ago(-100) is kNow + 100.
  const auto ago = [](std::int64_t secs) { return std::to_string(kNow - secs); };
  const std::vector<Case> cases = {
      {"neither stamp", "", "", true},
      {"fetched 1000 s ago, tried 4000 s ago", ago(1000), ago(4000), false},
      {"fetched 3601 s ago", ago(3601), "", true},
      {"fetched exactly 3600 s ago", ago(3600), "", false},
      {"tried 3601 s ago only", "", ago(3601), true},
      {"tried 3600 s ago, fetched long ago", ago(90000), ago(3600), false},
      {"stamp in the future", ago(-100), "", false},
      {"unreadable stamps", "12x", "+-3", true},
  };
  fresh_stamps();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("features_fetched_at", c.fetched_at);
    set("features_tried_at", c.tried_at);
    // The request count adds up over the whole test, so each case compares against its own
    // starting value.
    const std::size_t before = fetches();
    feature_enabled("wake_delivery");
    // Without this wait the refresh could write its stamp over those of the next case.
    wait_for_refresh();
    EXPECT_EQ(fetches() - before, c.due ? 1u : 0u);
  }
  // A stamp in the future holds until the clock passes it by more than an hour.
  set("features_fetched_at", std::to_string(kNow + 100));
  set("features_tried_at", "");
  // The stamp is kNow + 100, so the age here is exactly 3600 s and nothing is due; one second
  // later it is 3601 s and a refresh starts.
  g_now = kNow + 3700;
  feature_enabled("wake_delivery");
  wait_for_refresh();
  const std::size_t before = fetches();
  g_now = kNow + 3701;
  feature_enabled("wake_delivery");
  wait_for_refresh();
  EXPECT_EQ(fetches() - before, 1u);
}

TEST_F(FeaturesTest, FirstLookupAnswersFromTheOldCopyAndRefreshStoresSortedJson) {
  fake_.with_state([](bc::tests::FakeState& s) {
    s.features = {
        {"wake_delivery", true}, {"zeta", {{"b", 1}, {"a", 2}}}, {"latest_version", "2.3.0"}};
  });
  // The delay holds the answer back so that both lookups below run while the old state is still in
  // place. The second one also finds a refresh due, but the guard is taken, hence a single
  // request.
  fake_.inject("GET", "/v1/features", bc::tests::Fault{.delay = std::chrono::milliseconds(200)});
  EXPECT_FALSE(feature_enabled("wake_delivery"));  // the copy as it is now: none
  EXPECT_TRUE(feature_enabled("speed_hud"));
  wait_for_refresh();
  EXPECT_EQ(fetches(), 1u);
  const auto log = fake_.log();
  // The features request carries no token, unlike the plan request.
  EXPECT_FALSE(log[0].header("authorization").has_value());
  EXPECT_EQ(get("features_cache"),
            R"({"latest_version":"2.3.0","wake_delivery":true,"zeta":{"a":2,"b":1}})");
  EXPECT_EQ(get("features_fetched_at"), std::to_string(kNow));
  EXPECT_EQ(get("features_tried_at"), std::nullopt);
  EXPECT_TRUE(feature_enabled("wake_delivery"));
  EXPECT_EQ(cached_latest_version(), "2.3.0");
  EXPECT_EQ(fetches(), 1u);  // fetched just now: no further refresh
}

TEST_F(FeaturesTest, FailedRefreshStampsTheAttemptOnly) {
  struct Case {
    std::string name;
    bc::tests::Fault fault;
  };
  const std::vector<Case> cases = {
      {"array", {.status = 200, .body = "[1,2]"}},
      {"error status", {.status = 500, .body = R"({"wake_delivery":false})"}},
      {"not json", {.status = 200, .body = "<html>"}},
      {"cut body", {.status = 200, .body = R"({"wake_delivery":false})", .cut_body = true}},
  };
  const std::string cache = R"({"wake_delivery":true})";
  set("features_cache", cache);
  std::int64_t step = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case moves the clock by 10,000 s, so a stamp left by the case before cannot satisfy the
    // check on features_tried_at.
    g_now = kNow + (++step) * 10'000;
    set("features_fetched_at", "5");
    fake_.inject("GET", "/v1/features", c.fault);
    // Called directly, so the refresh runs on the test thread and has finished when it returns.
    fetch_features();
    EXPECT_EQ(get("features_cache"), cache);
    EXPECT_EQ(get("features_fetched_at"), "5");
    EXPECT_EQ(get("features_tried_at"), std::to_string(g_now.load()));
    // The failed attempt's stamp equals the clock, giving an age of 0, which outweighs the ancient
    // fetch stamp of 5.
    EXPECT_TRUE(feature_enabled("wake_delivery"));  // just tried: no refresh now
  }
  // An unreachable service is one more failed attempt.
  core::testing::ScopedEnv closed("BRINDLECOVE_SERVER", closed_origin());
  g_now = kNow + 99'000;
  fetch_features();
  EXPECT_EQ(get("features_tried_at"), std::to_string(kNow + 99'000));
  EXPECT_FALSE(feature_testing::refresh_running());
}

TEST_F(FeaturesTest, ConcurrentLookupsStartOneRefresh) {
  // The delay keeps the first refresh in flight while the 16 threads make their 80 lookups. A
  // lookup that comes after it finds a fresh stamp instead.
  fake_.inject("GET", "/v1/features", bc::tests::Fault{.delay = std::chrono::milliseconds(300)});
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&start] {
      start.arrive_and_wait();
      for (int j = 0; j < 5; ++j) feature_enabled("wake_delivery");
    });
  }
  for (auto& t : threads) t.join();
  wait_for_refresh();
  EXPECT_EQ(fetches(), 1u);
}

// A lookup that read the old stamps and then lost the processor until another lookup's refresh
// had finished: it must not start a second refresh once it gets the guard.
std::binary_semaphore g_slow_lookup_paused{0};
std::binary_semaphore g_slow_lookup_resume{0};
// The hook runs in every lookup that finds a refresh due, so this flag makes the slow thread alone
// pause; the main thread's lookup must pass through.
thread_local bool t_slow_lookup = false;

TEST_F(FeaturesTest, ALookupThatSawTheOldStampsStartsNoSecondRefresh) {
  feature_testing::set_after_due_check(+[] {
    if (!t_slow_lookup) return;
    g_slow_lookup_paused.release();
    g_slow_lookup_resume.acquire();
  });
  std::thread slow([] {
    t_slow_lookup = true;
    feature_enabled("wake_delivery");
  });
  // Once this returns, the slow lookup has judged the old stamps due but has not yet tried the
  // guard.
  g_slow_lookup_paused.acquire();
  feature_enabled("wake_delivery");  // starts the refresh
  wait_for_refresh();
  EXPECT_EQ(fetches(), 1u);
  // The guard is free by now, so the slow lookup takes it. Its second look at the stamps finds
  // them fresh and it lets go without a request; without that check the count would be 2.
  g_slow_lookup_resume.release();
  slow.join();
  feature_testing::set_after_due_check(nullptr);
  wait_for_refresh();
  EXPECT_EQ(fetches(), 1u);
}

// A failed start writes no stamp, so the refresh stays due and the following lookup can start it.
TEST_F(FeaturesTest, AThreadThatCannotStartClearsTheGuard) {
  feature_testing::set_thread_start_fails(true);
  EXPECT_TRUE(feature_enabled("speed_hud"));
  EXPECT_FALSE(feature_testing::refresh_running());
  EXPECT_EQ(fetches(), 0u);
  feature_testing::set_thread_start_fails(false);
  feature_enabled("speed_hud");  // the next lookup tries again
  wait_for_refresh();
  EXPECT_EQ(fetches(), 1u);
}

// Parts compare as numbers, so 2.10.0 beats 2.9.9. "2.x.1" reads as 2.0.1, "+3" as 3.0.0, and the
// twenty-digit text does not fit 64 bits and counts 0, so it loses to 1.
TEST_F(FeaturesTest, NewerVersionComparesThreeNumericParts) {
  struct Case {
    std::string latest, running;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"2.3.0", "2.2.9", true},  {"2.2", "2.2.0", false},   {"2.2.0.5", "2.2.0", false},
      {"2.10.0", "2.9.9", true}, {"2.x.1", "2.0.0", true},  {"+3", "2.9.9", true},
      {"2.2.0", "2.3", false},   {"1.0.0", "1.0.0", false}, {"99999999999999999999", "1", false},
  };
  fresh_stamps();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest + " vs " + c.running);
    set("features_cache", engine::write_json_sorted(engine::Json{{"latest_version", c.latest}}));
    EXPECT_EQ(newer_version_available(c.running),
              c.newer ? std::optional<std::string>(c.latest) : std::nullopt);
  }
  set("features_cache", R"({"latest_version":3})");
  EXPECT_EQ(cached_latest_version(), std::nullopt);
  EXPECT_EQ(newer_version_available("0.0.1"), std::nullopt);
  set("features_cache", "broken");
  EXPECT_EQ(cached_latest_version(), std::nullopt);
  EXPECT_EQ(cached_features(), engine::Json::object());
}

TEST_F(FeaturesTest, PlanNeedsTheTokenAndComesBackUnchanged) {
  auto none = fetch_plan();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().full_text(),
            "not enrolled — plans apply to enrolled devices (everything P2P is unlimited anyway)");
  EXPECT_TRUE(fake_.log().empty());

  const std::string token = enroll();
  fake_.with_state([](bc::tests::FakeState& s) { s.plan = {{"plan", "pro"}, {"used", 12}}; });
  auto plan = fetch_plan();
  ASSERT_TRUE(plan.has_value()) << plan.error().full_text();
  EXPECT_EQ(*plan, (engine::Json{{"plan", "pro"}, {"used", 12}}));
  EXPECT_EQ(fake_.log().back().header("authorization"), "Bearer " + token);
  // A JSON null is a successful answer: the result holds a null value rather than an error.
  answer_once("GET", "/v1/plan", 200, "null");
  plan = fetch_plan();
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->is_null());
}

}  // namespace
}  // namespace bc::core::cloud
