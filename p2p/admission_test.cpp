// Which incoming connections an endpoint keeps, on real loopback sockets: at the cap a known
// peer takes the place of the stranger idle longest, and a stranger's connection with no open
// stream is closed after a short idle time while a known peer's and one in use stay.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <vector>

#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"
#include "p2p/testing/support.hpp"

namespace bc::p2p {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

constexpr const char* kAlpn = "test/hold";

EndpointOptions loopback_options(SecretKey key = SecretKey::generate()) {
  EndpointOptions o(std::move(key));
  o.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  o.relay_urls.clear();
  o.publish_address = false;
  o.hole_punching = false;
  return o;
}

// Takes every stream, one after another, reads it to its end and finishes its own side;
// returns when the connection ends.
asio::awaitable<Result<void>> hold(Connection conn) {
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return Result<void>{};
    if (co_await s->read_to_end(1 << 20)) (void)co_await s->finish();
  }
}

// How the connection ended within `limit`, or nullopt if it is still open.
asio::awaitable<std::optional<CloseInfo>> end_within(Connection conn,
                                                     std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (conn.closed() ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (first.index() != 0) co_return std::nullopt;
  auto info = std::get<0>(std::move(first));
  if (!info) co_return CloseInfo{CloseInfo::Kind::local, 0, info.error().message};
  co_return *info;
}

class AdmissionTest : public ::testing::Test {
 protected:
  // A server whose known peer is `known_key`'s.
  void serve(std::size_t cap, std::chrono::milliseconds stranger_idle) {
    auto options = loopback_options();
    options.max_incoming_connections = cap;
    options.stranger_idle_timeout = stranger_idle;
    options.is_known_peer = [id = known_key.public_key()](const EndpointId& peer) {
      return peer == id;
    };
    server = *Endpoint::bind(rt.executor(), std::move(options));
    router.emplace(*server);
    router->accept(kAlpn, hold);
    router->start();
  }
  // A connection from a fresh endpoint of `key`.
  Connection dial(SecretKey key = SecretKey::generate()) {
    auto client = *Endpoint::bind(rt.executor(), loopback_options(std::move(key)));
    clients.push_back(client);
    auto conn = rt.run([](Endpoint c, PeerAddress to) -> asio::awaitable<Result<Connection>> {
      co_return co_await c.connect(std::move(to), kAlpn);
    }(client, server->address()));
    EXPECT_TRUE(conn) << conn.error().message;
    return *conn;
  }
  std::optional<CloseInfo> ends(const Connection& conn, std::chrono::milliseconds limit) {
    return rt.run(end_within(conn, limit));
  }
  void TearDown() override {
    for (auto& c : clients)
      rt.run([](Endpoint e) -> asio::awaitable<void> { co_await e.close(); }(c));
    if (server) rt.run([](Endpoint e) -> asio::awaitable<void> { co_await e.close(); }(*server));
  }

  Runtime rt;
  SecretKey known_key = SecretKey::generate();
  std::optional<Endpoint> server;
  std::optional<Router> router;
  std::vector<Endpoint> clients;
};

TEST_F(AdmissionTest, AtTheCapAKnownPeerTakesTheIdlestStrangersPlace) {
  serve(3, 0ms);
  std::vector<Connection> strangers;
  for (int i = 0; i < 3; ++i) strangers.push_back(dial());
  // The first two are in use: a stream each, still open. The last has none.
  std::vector<Stream> streams;
  const std::uint8_t byte = 1;
  for (int i = 0; i < 2; ++i) {
    auto s = rt.run(strangers[static_cast<std::size_t>(i)].open_bi());
    ASSERT_TRUE(s);
    ASSERT_TRUE(rt.run(s->write_all(std::span(&byte, 1))));
    streams.push_back(*s);
  }
  // A stranger beyond the cap is closed once its handshake names it.
  auto refused = ends(dial(), 2000ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 3u);
  EXPECT_EQ(refused->reason, "too many connections");
  // A known peer is not: the stranger with no stream open makes room, though it came last.
  auto known = dial(known_key);
  EXPECT_FALSE(ends(known, 300ms));
  auto shed = ends(strangers[2], 2000ms);
  ASSERT_TRUE(shed);
  EXPECT_EQ(shed->code, 3u);
  EXPECT_FALSE(ends(strangers[0], 1ms));
  EXPECT_FALSE(ends(strangers[1], 1ms));
  // With every stranger's place in use, the next known peer takes the place of the one whose
  // stream moved longest ago: here the second, since the first has just written again.
  ASSERT_TRUE(rt.run(streams[0].write_all(std::span(&byte, 1))));
  EXPECT_FALSE(ends(strangers[0], 100ms));
  auto known_again = dial(known_key);
  EXPECT_FALSE(ends(known_again, 300ms));
  auto second = ends(strangers[1], 2000ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, 3u);
  EXPECT_FALSE(ends(strangers[0], 1ms));
}

TEST_F(AdmissionTest, AStrangersConnectionWithNoOpenStreamIsClosedAfterTheIdleTime) {
  serve(16, 300ms);
  auto idle = dial();
  auto busy = dial();
  auto known = dial(known_key);
  auto s = rt.run(busy.open_bi());
  ASSERT_TRUE(s);
  const std::uint8_t byte = 1;
  ASSERT_TRUE(rt.run(s->write_all(std::span(&byte, 1))));
  // Keep-alives go every 5 s here, so nothing else would close it before the 30 s idle timeout.
  auto closed = ends(idle, 3000ms);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 0u);
  EXPECT_EQ(closed->reason, "idle");
  EXPECT_FALSE(ends(busy, 1ms));
  EXPECT_FALSE(ends(known, 1ms));
  // Once its stream ends, the one in use goes the same way.
  ASSERT_TRUE(rt.run(s->finish()));
  auto later = ends(busy, 3000ms);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->reason, "idle");
  EXPECT_FALSE(ends(known, 1ms));
}

}  // namespace
}  // namespace bc::p2p
