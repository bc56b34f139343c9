// The places strangers take on an endpoint are counted by where they come from, on real loopback
// sockets (each address of 127/8 a source of its own): one source holds half the places while no
// one else asks and its share once others do, a source that holds few takes the place of the
// one that holds most, and a known peer's connection takes a place from that source too.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "p2p/detail/state.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"
#include "p2p/testing/support.hpp"

namespace bc::p2p {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

constexpr const char* kPlacesAlpn = "test/places";

EndpointOptions options_at(const std::string& address, SecretKey key = SecretKey::generate()) {
  EndpointOptions o(std::move(key));
  o.bind_addresses = {{asio::ip::make_address(address), 0}};
  o.relay_urls.clear();
  o.publish_address = false;
  o.hole_punching = false;
  return o;
}

asio::awaitable<Result<void>> hold_place(Connection conn) {
  (void)co_await conn.closed();
  co_return Result<void>{};
}

// How the connection ended within `limit`, or nullopt if it is still open.
asio::awaitable<std::optional<CloseInfo>> place_end_within(Connection conn,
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

TEST(SourceOf, AnIpv4AddressOrAnIpv6SixtyFourIsOneSource) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8::1", "32.1.13.184", false},
      {"::1", "::2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    const asio::ip::udp::endpoint a(asio::ip::make_address(c.a), 1000);
    const asio::ip::udp::endpoint b(asio::ip::make_address(c.b), 2000);
    EXPECT_EQ(detail::place_source_of(a) == detail::place_source_of(b), c.same);
  }
}

class PlacesTest : public ::testing::Test {
 protected:
  void serve(std::size_t cap, std::size_t per_source) {
    auto options = options_at("127.0.0.1");
    options.max_incoming_connections = cap;
    options.max_incoming_per_source = per_source;
    options.stranger_idle_timeout = 0ms;
    options.is_known_peer = [id = known_key.public_key()](const EndpointId& peer) {
      return peer == id;
    };
    server = *Endpoint::bind(rt.executor(), std::move(options));
    router.emplace(*server);
    router->accept(kPlacesAlpn, hold_place);
    router->start();
  }
  // A connection of a fresh key (or `key`) from `address`, once the server has let it in or
  // turned it away: turned away, it ends with kNoRoomCode soon after its handshake, which the
  // next dial from the same client endpoint waits behind.
  Connection dial(const std::string& address, SecretKey key = SecretKey::generate()) {
    auto client = *Endpoint::bind(rt.executor(), options_at(address, std::move(key)));
    clients.push_back(client);
    auto conn = rt.run([](Endpoint c, PeerAddress to) -> asio::awaitable<Result<Connection>> {
      co_return co_await c.connect(std::move(to), kPlacesAlpn);
    }(client, server->address()));
    EXPECT_TRUE(conn) << conn.error().message;
    return *conn;
  }
  std::optional<CloseInfo> ends(const Connection& conn, std::chrono::milliseconds limit) {
    return rt.run(place_end_within(conn, limit));
  }
  static bool no_room(const std::optional<CloseInfo>& info) {
    return info && info->kind == CloseInfo::Kind::peer && info->code == kNoRoomCode;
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

TEST_F(PlacesTest, OneSourceHoldsHalfThePlacesAloneAndItsShareOnceOthersAsk) {
  serve(8, 2);
  // In the order dialled: the address, and whether the server keeps the connection. A refused
  // one is seen to end; each kept one is looked at once every dial is done.
  struct Step {
    const char* from;
    bool kept;
  };
  const Step steps[] = {
      // Alone, one address gets half the places, and no more.
      {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.2", true},
      {"127.0.0.2", false},
      // Others get their share each, until the places are full.
      {"127.0.0.3", true}, {"127.0.0.3", true}, {"127.0.0.3", false},
      {"127.0.0.4", true}, {"127.0.0.4", true},
      // Full: a source holding two fewer than the one holding most takes that one's place,
      // up to its share.
      {"127.0.0.5", true}, {"127.0.0.5", true}, {"127.0.0.5", false},
  };
  std::vector<std::pair<std::string, Connection>> kept;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.from) + (step.kept ? " kept" : " refused"));
    Connection conn = dial(step.from);
    if (step.kept) {
      kept.emplace_back(step.from, conn);
      continue;
    }
    EXPECT_TRUE(no_room(ends(conn, 5000ms)));
  }
  // 127.0.0.5's two places came from 127.0.0.2, which held most: two of its four were closed
  // for room, everyone else's stay.
  std::map<std::string, int> open, closed;
  for (auto& [from, conn] : kept) {
    auto info = ends(conn, from == "127.0.0.2" ? 200ms : 1ms);
    if (info) {
      EXPECT_TRUE(no_room(info)) << info->describe();
      ++closed[from];
    } else {
      ++open[from];
    }
  }
  EXPECT_EQ(closed["127.0.0.2"], 2);
  EXPECT_EQ(open["127.0.0.2"], 2);
  EXPECT_EQ(closed.size(), 1u);
  EXPECT_EQ(open["127.0.0.3"] + open["127.0.0.4"] + open["127.0.0.5"], 6);
}

TEST_F(PlacesTest, AKnownPeerTakesItsPlaceFromTheSourceHoldingMost) {
  serve(4, 4);
  std::vector<Connection> many, few;
  for (int i = 0; i < 3; ++i) many.push_back(dial("127.0.0.2"));
  few.push_back(dial("127.0.0.3"));
  // Full, and the known peer comes from the address that holds least.
  Connection known = dial("127.0.0.3", known_key);
  int closed = 0;
  for (auto& c : many) {
    auto info = ends(c, closed == 0 ? 2000ms : 200ms);
    if (info) {
      EXPECT_TRUE(no_room(info)) << info->describe();
      ++closed;
    }
  }
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(ends(few[0], 1ms));
  EXPECT_FALSE(ends(known, 1ms));
}

}  // namespace
}  // namespace bc::p2p
