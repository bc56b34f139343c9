#include "desktop/shell/background_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/cloud/cloud_test_support.hpp"
#include "core/engine/runtime.hpp"

namespace bc::desktop::shell {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class WakeHeartbeatTest : public core::cloud::testing::CloudTest {
 protected:
  std::size_t registrations() const { return fake_.count("POST", "/v1/push/register"); }

  // Runs the loop with a short pause until `done` holds (or 20 s pass), then stops it.
  bool run_heartbeat_until(std::function<bool()> done) {
    auto until = [done]() -> asio::awaitable<bool> {
      for (int i = 0; i < 2000; ++i) {
        if (done()) co_return true;
        co_await core::engine::sleep_for(10ms);
      }
      co_return false;
    };
    auto both = [until]() -> asio::awaitable<bool> {
      auto outcome = co_await (wake_heartbeat_loop(30ms) || until());
      co_return outcome.index() == 1 && std::get<1>(outcome);
    };
    return core::engine::block_on(both());
  }
};

TEST_F(WakeHeartbeatTest, RegistersAtOnceAndAgainAfterEachPause) {
  enroll();
  EXPECT_TRUE(run_heartbeat_until([this] { return registrations() >= 3; }));
}

TEST_F(WakeHeartbeatTest, FailuresOnlyWaitForTheNextTurn) {
  // Refusals and a cut answer, then the service answers again.
  fake_.inject("POST", "/v1/push/register", bc::tests::Fault{.status = 503, .times = 2});
  fake_.inject("POST", "/v1/push/register", bc::tests::Fault{.cut_body = true});
  enroll();
  EXPECT_TRUE(run_heartbeat_until([this] { return registrations() >= 5; }));
}

}  // namespace
}  // namespace bc::desktop::shell
