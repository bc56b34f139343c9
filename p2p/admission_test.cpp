// Which incoming connections an endpoint keeps, on real loopback sockets: at the cap a known
// peer takes the place of the stranger idle longest, and a stranger's connection with no open
// stream is closed after a short idle time while a known peer's and one in use stay. And which
// handshakes it keeps while they are in progress: counted by the address they come from, so that
// one address pushes out only its own, and a client turned away is told so at once.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "p2p/detail/state.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"
#include "p2p/testing/support.hpp"
#include "p2p/testing/udp_proxy.hpp"

namespace bc::p2p {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

constexpr const char* kAlpn = "test/hold";

EndpointOptions admission_options(SecretKey key = SecretKey::generate()) {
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
  void serve(std::size_t cap, std::chrono::milliseconds stranger_idle,
             const std::function<void(EndpointOptions&)>& tune = {}) {
    auto options = admission_options();
    options.max_incoming_connections = cap;
    options.stranger_idle_timeout = stranger_idle;
    if (tune) tune(options);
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
    auto client = *Endpoint::bind(rt.executor(), admission_options(std::move(key)));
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

// --- handshakes in progress --------------------------------------------------------------

// A client endpoint of a fresh key at `at` that gives a handshake `timeout`.
Endpoint client_at(Runtime& rt, const char* at, std::chrono::milliseconds timeout) {
  auto o = admission_options();
  o.bind_addresses = {{asio::ip::make_address(at), 0}};
  o.handshake_timeout = timeout;
  return *Endpoint::bind(rt.executor(), std::move(o));
}

// Dials started together whose outcomes are waited for as they come.
class Dials {
 public:
  void start(Runtime& rt, Endpoint from, PeerAddress to, int count) {
    for (int i = 0; i < count; ++i)
      asio::co_spawn(rt.executor(), dial(from, to, state_), asio::detached);
  }
  // Waits until `n` have ended (or `limit` passed): their outcomes in the order they came.
  std::vector<Result<Connection>> ended(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, limit, [&] { return state_->done.size() >= n; });
    return state_->done;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Result<Connection>> done;
  };
  static asio::awaitable<void> dial(Endpoint from, PeerAddress to, std::shared_ptr<State> state) {
    auto conn = co_await from.connect(std::move(to), kAlpn);
    std::lock_guard lock(state->mutex);
    state->done.push_back(std::move(conn));
    state->cv.notify_all();
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

bool turned_away(const Result<Connection>& r) {
  return !r && r.error().message.find("turned the handshake away") != std::string::npos;
}

std::size_t handshakes_and_connections(Runtime& rt, const Endpoint& e) {
  return rt.run(detail::EndpointAccess::census(e)).connections;
}

// A path that holds every packet `delay` each way, from `back` to the server.
testing::UdpProxy path_to(const Endpoint& server, const char* back, std::chrono::milliseconds delay,
                          testing::UdpProxy::Filter to_target = {}) {
  testing::UdpProxy::Options o;
  o.back_address = asio::ip::make_address(back);
  o.delay = delay;
  o.to_target = std::move(to_target);
  return testing::UdpProxy(server.address().direct_addresses.at(0), std::move(o));
}

// Only a client's Initials pass: its handshakes reach the server and never finish there.
bool only_initials(std::span<const std::uint8_t> d) { return testing::only_initials(d); }

// Dials from one address that come faster than their handshakes end (each needs three trips of
// a path holding packets 50 ms) meet the budget. Those beyond it are turned away and told at
// once; none is left to wait for its time-out, none takes a place another already has, and
// each that dials again gets in.
TEST_F(AdmissionTest, HandshakesFromOneAddressBeyondTheBudgetAreToldAtOnceAndGetInLater) {
  serve(256, 0ms, [](EndpointOptions& o) { o.max_incoming_handshakes = 8; });
  auto path = path_to(*server, "127.0.0.1", 50ms);
  auto client = client_at(rt, "127.0.0.1", 20s);
  clients.push_back(client);
  const PeerAddress to{server->id(), std::nullopt, {path.front()}};
  constexpr int kDials = 16;
  Dials first;
  first.start(rt, client, to, kDials);
  auto outcomes = first.ended(kDials, 30s);
  ASSERT_EQ(outcomes.size(), std::size_t{kDials});
  int in = 0, told = 0;
  for (const auto& r : outcomes) {
    if (r) {
      ++in;
    } else if (turned_away(r)) {
      ++told;
    } else {
      ADD_FAILURE() << r.error().message;
    }
  }
  EXPECT_GT(told, 0) << "the dials never met the budget";
  EXPECT_GE(in, 8);
  for (int round = 0; round < 20 && in < kDials; ++round) {
    Dials again;
    again.start(rt, client, to, kDials - in);
    for (const auto& r : again.ended(static_cast<std::size_t>(kDials - in), 30s)) {
      if (r) {
        ++in;
      } else {
        EXPECT_TRUE(turned_away(r)) << r.error().message;
      }
    }
  }
  EXPECT_EQ(in, kDials);
}

// One address holds every pending handshake with handshakes that never finish. A dial from
// another address takes the place of one of them, and the client whose handshake made room
// hears so at once, long before its own time-out.
TEST_F(AdmissionTest, AHandshakeThatMakesRoomForAnotherAddressIsToldAtOnce) {
  constexpr std::size_t kBudget = 8;
  serve(256, 0ms, [](EndpointOptions& o) { o.max_incoming_handshakes = kBudget; });
  auto stuck = path_to(*server, "127.0.0.1", 0ms, only_initials);
  auto holder = client_at(rt, "127.0.0.1", 30s);
  clients.push_back(holder);
  Dials held;
  held.start(rt, holder, {server->id(), std::nullopt, {stuck.front()}}, kBudget);
  for (int i = 0; i < 200 && handshakes_and_connections(rt, *server) < kBudget; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(handshakes_and_connections(rt, *server), kBudget);

  auto other = client_at(rt, "127.0.0.2", 10s);
  clients.push_back(other);
  auto conn = rt.run([](Endpoint c, PeerAddress to) -> asio::awaitable<Result<Connection>> {
    co_return co_await c.connect(std::move(to), kAlpn);
  }(other, server->address()));
  ASSERT_TRUE(conn) << conn.error().message;
  // Told within a fraction of the 30 s it would otherwise wait.
  auto ended = held.ended(1, 15s);
  ASSERT_EQ(ended.size(), 1u) << "the handshake pushed out was not told";
  EXPECT_TRUE(turned_away(ended[0])) << ended[0].error().message;
  // Busy, as a connection closed for room is: its dialler may try again shortly.
  EXPECT_EQ(ended[0].error().code, ErrorCode::no_room) << ended[0].error().message;
  // Only that one: the others still wait (beside the newcomer's connection).
  EXPECT_EQ(handshakes_and_connections(rt, *server), kBudget);
}

// A client takes one Retry only, so an Initial whose token is no good (expired: it came back
// over a slow path after its short life; or sent from another address than the one it was made
// for) is answered with a close, and the dial fails at once rather than at its time-out.
TEST_F(AdmissionTest, AnInitialWhoseRetryTokenIsNoGoodIsAnsweredAtOnce) {
  serve(256, 0ms, [](EndpointOptions& o) {
    o.max_incoming_handshakes = 4;  // from one pending on, every dial answers a Retry first
    o.retry_token_lifetime = 300ms;
    o.handshake_timeout = 60s;  // the one pending stays for every case
  });
  auto stuck = path_to(*server, "127.0.0.1", 0ms, only_initials);
  auto holder = client_at(rt, "127.0.0.1", 30s);
  clients.push_back(holder);
  Dials held;
  held.start(rt, holder, {server->id(), std::nullopt, {stuck.front()}}, 1);
  for (int i = 0; i < 200 && handshakes_and_connections(rt, *server) < 1; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(handshakes_and_connections(rt, *server), 1u);

  struct Case {
    const char* name;
    std::chrono::milliseconds delay;  // each way
    bool moves;                       // the token's Initial leaves from 127.0.0.2
  };
  // 400 ms each way: the token is 800 ms old when it comes back.
  for (const Case& c : {Case{"expired", 400ms, false}, Case{"from another address", 0ms, true}}) {
    SCOPED_TRACE(c.name);
    testing::UdpProxy::Options o;
    o.delay = c.delay;
    if (c.moves) {
      o.moves = [](std::span<const std::uint8_t> d) {
        auto h = testing::read_long_header(d);
        return h && h->type == testing::LongHeader::initial && h->token_len > 0;
      };
    }
    testing::UdpProxy path(server->address().direct_addresses.at(0), std::move(o));
    auto client = client_at(rt, "127.0.0.1", 30s);
    clients.push_back(client);
    Dials dial;
    dial.start(rt, client, {server->id(), std::nullopt, {path.front()}}, 1);
    auto ended = dial.ended(1, 15s);
    if (ended.size() != 1 || ended[0]) {
      ADD_FAILURE() << (ended.empty() ? "the dial was left to its time-out" : "the dial got in");
      continue;
    }
    EXPECT_NE(ended[0].error().code, ErrorCode::no_answer) << ended[0].error().message;
    EXPECT_NE(ended[0].error().message.find("token"), std::string::npos)
        << ended[0].error().message;
  }
}

}  // namespace
}  // namespace bc::p2p
