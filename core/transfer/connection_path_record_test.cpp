// record_connection_path against a real loopback connection and the cached feature switches.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "core/cloud/cloud_test_support.hpp"
#include "core/engine/runtime.hpp"
#include "core/transfer/connection_path.hpp"
#include "p2p/endpoint.hpp"

namespace bc::core::transfer {

using engine::block_on;
using engine::Runtime;
using engine::set_setting;

namespace {

constexpr const char* kAlpn = "test/path";

p2p::Endpoint loopback_endpoint() {
  p2p::EndpointOptions options(p2p::SecretKey::generate());
  options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  auto endpoint =
      p2p::Endpoint::bind(Runtime::instance().io_context().get_executor(), std::move(options));
  if (!endpoint) throw std::runtime_error(endpoint.error().message);
  return std::move(*endpoint);
}

class RecordConnectionPath : public cloud::testing::CloudTest {
 protected:
  // A cached switch list with `speed_hud` as given (absent when empty), stamped now so that no
  // refresh from the service replaces it during the test.
  static void switches(const std::string& cache) {
    ASSERT_TRUE(set_setting("features_cache", cache).has_value());
    ASSERT_TRUE(set_setting("features_fetched_at", std::to_string(std::time(nullptr))).has_value());
  }
};

// The whole life of the one process-wide value in one test, since nothing clears it: none
// before any recording, kept while the switch is off, replaced while it is on or unmentioned.
TEST_F(RecordConnectionPath, StoresOnlyWhileTheSpeedSwitchIsOn) {
  EXPECT_EQ(last_connection_path(), std::nullopt);

  auto server = loopback_endpoint();
  auto client = loopback_endpoint();
  server.set_accepted_alpns({kAlpn});
  block_on([&]() -> asio::awaitable<void> {
    auto dialled = co_await client.connect(server.address(), kAlpn);
    auto accepted = co_await server.accept();
    EXPECT_TRUE(dialled && accepted);
    if (!dialled || !accepted) co_return;
    const std::string lan = "direct \u00b7 LAN (";

    switches(R"({"speed_hud":false})");
    record_connection_path(*dialled);
    EXPECT_EQ(last_connection_path(), std::nullopt);

    switches(R"({"speed_hud":true})");
    record_connection_path(*dialled);
    auto recorded = last_connection_path();
    EXPECT_TRUE(recorded && recorded->starts_with(lan) && recorded->ends_with(" ms)"))
        << recorded.value_or("none");

    // Off again: a later connection leaves the earlier text in place.
    switches(R"({"speed_hud":false,"warp_mode":true})");
    dialled->close(0, "done");
    (void)co_await dialled->closed();
    record_connection_path(*dialled);
    EXPECT_EQ(last_connection_path(), recorded);

    // A list that does not name the switch counts as on: the closed connection has no path.
    switches(R"({"warp_mode":true})");
    record_connection_path(*dialled);
    EXPECT_EQ(last_connection_path(), "connecting\u2026");
  }());
  block_on(client.close());
  block_on(server.close());
}

}  // namespace
}  // namespace bc::core::transfer
