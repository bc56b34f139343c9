/*
 * Exercises the parsing of address lists, the creation of endpoints and the process-wide cell that
 * keeps one. The fixture tests call create_endpoint directly and close what they make, so they
 * neither fill the cell nor depend on it. The last test goes through get_endpoint instead: it
 * makes a creation fail on a damaged key file, then removes that file and lets two callers ask for
 * the one endpoint together.
 */
#include "core/transfer/endpoint.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <filesystem>
#include <fstream>

#include "core/engine/identity.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/test_support.hpp"

namespace bc::core::transfer {

using engine::block_on;
using engine::Result;
using engine::this_device_id;

namespace {

TEST(Endpoint, ParsesTheAddressList) {
  struct Case {
    const char* text;
    std::vector<std::string> urls;
  } cases[] = {{"", {}},
               {"https://a.test/", {"https://a.test/"}},
               {" https://a.test/ , ,https://b.test/", {"https://a.test/", "https://b.test/"}},
               {",,", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_address_list(c.text), c.urls) << c.text;
}

// create_endpoint makes a new endpoint on every call (only get_endpoint keeps one), so these
// leave ENDPOINT alone. Nothing listens at the relays named here.
class CreateEndpointTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free loopback port. The 300 ms wait replaces the 10 seconds that
  // a dead relay would otherwise cost.
  void SetUp() override {
    data_.env().set("BRINDLECOVE_BIND_ADDRESSES", "127.0.0.1:0");
    endpoint_testing::set_online_wait(std::chrono::milliseconds(300));
  }
  // The wait is a setting outside the fixture, so it must be put back or later tests in this
  // process would inherit it.
  void TearDown() override { endpoint_testing::set_online_wait(std::nullopt); }
  // Each call generates a new key, so two relays differ in their key as well as in their port.
  static std::string dead_relay(int port) {
    return "relay://127.0.0.1:" + std::to_string(port) + "/" +
           p2p::SecretKey::generate().public_key().to_hex();
  }
  engine::testing::TempDataDir data_;
};

TEST_F(CreateEndpointTest, TakesRelaysSeparatedBySpacesOrCommas) {
  const std::string first = dead_relay(1), second = dead_relay(2);
  for (const std::string& list :
       {first + " " + second, first + "," + second, " " + first + " ,  " + second + " "}) {
    data_.env().set("BRINDLECOVE_RELAYS", list);
    auto endpoint = block_on(create_endpoint());
    ASSERT_TRUE(endpoint) << endpoint.error().full_text();
    // The address carries the first relay of the list even though nothing answered there.
    EXPECT_EQ(endpoint->address().relay_url, first) << list;
    block_on(endpoint->close());
  }
}

// No relay answers: the endpoint is still made, once the online wait has run out.
TEST_F(CreateEndpointTest, WaitsForTheHomeRelayAndAWaitThatRunsOutIsNoError) {
  data_.env().set("BRINDLECOVE_RELAYS", dead_relay(1));
  const auto started = std::chrono::steady_clock::now();
  auto endpoint = block_on(create_endpoint());
  ASSERT_TRUE(endpoint) << endpoint.error().full_text();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_FALSE(endpoint->online());
  block_on(endpoint->close());

  // Without a relay there is nothing to wait for.
  data_.env().unset("BRINDLECOVE_RELAYS");
  auto plain = block_on(create_endpoint());
  ASSERT_TRUE(plain) << plain.error().full_text();
  EXPECT_FALSE(plain->address().relay_url);
  block_on(plain->close());
}

}  // namespace
}  // namespace bc::core::transfer

namespace bc::core::transfer {
namespace {

// ENDPOINT is process-wide and filled only once, so the whole life of the cell is one test.
TEST(Endpoint, CreatesOneEndpointForAllCallersAndRetriesAfterAFailure) {
  engine::testing::TempDataDir data;
  data.env().set("BRINDLECOVE_BIND_ADDRESSES", "127.0.0.1:0,[::1]:0");
  std::filesystem::create_directories(data.data_dir());
  { std::ofstream(data.data_dir() / "identity.key") << "short"; }
  // The five-byte key file makes the creation fail, and the cell that stays empty is what lets the
  // next call try again.
  auto failed = block_on(get_endpoint());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_text(), "identity.key is corrupted (wrong size)");
  EXPECT_EQ(ENDPOINT.get(), nullptr);

  std::filesystem::remove(data.data_dir() / "identity.key");
  using namespace asio::experimental::awaitable_operators;
  // The && operator runs both calls concurrently, so the second caller can meet a cell that is
  // still being filled.
  auto [a, b] =
      block_on([]() -> asio::awaitable<std::tuple<Result<p2p::Endpoint>, Result<p2p::Endpoint>>> {
        co_return co_await (get_endpoint() && get_endpoint());
      }());
  ASSERT_TRUE(a) << a.error().full_text();
  ASSERT_TRUE(b) << b.error().full_text();
  auto id = this_device_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(a->id().to_hex(), *id);
  EXPECT_EQ(b->id(), a->id());
  ASSERT_NE(ENDPOINT.get(), nullptr);
  EXPECT_EQ(ENDPOINT.get()->id(), a->id());
  for (const auto& addr : a->address().direct_addresses) EXPECT_TRUE(addr.address().is_loopback());
  EXPECT_FALSE(a->address().relay_url);
}

}  // namespace
}  // namespace bc::core::transfer
