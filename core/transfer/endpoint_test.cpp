#include "core/transfer/endpoint.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <filesystem>
#include <fstream>

#include "core/engine/identity.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/test_support.hpp"

namespace bc::core::engine {
namespace {

TEST(Endpoint, ParsesTheRelayList) {
  struct Case {
    const char* text;
    std::vector<std::string> urls;
  } cases[] = {{"", {}},
               {"https://a.test/", {"https://a.test/"}},
               {" https://a.test/ , ,https://b.test/", {"https://a.test/", "https://b.test/"}},
               {",,", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_relay_list(c.text), c.urls) << c.text;
}

}  // namespace
}  // namespace bc::core::engine

namespace bc::core::engine {
namespace {

// ENDPOINT is process-wide and filled only once, so the whole life of the cell is one test.
TEST(Endpoint, CreatesOneEndpointForAllCallersAndRetriesAfterAFailure) {
  testing::TempDataDir data;
  data.env().set("BRINDLECOVE_BIND_ADDRESSES", "127.0.0.1:0,[::1]:0");
  std::filesystem::create_directories(data.data_dir());
  { std::ofstream(data.data_dir() / "identity.key") << "short"; }
  auto failed = block_on(get_endpoint());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_text(), "identity.key is corrupted (wrong size)");
  EXPECT_EQ(ENDPOINT.get(), nullptr);

  std::filesystem::remove(data.data_dir() / "identity.key");
  using namespace asio::experimental::awaitable_operators;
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
}  // namespace bc::core::engine
