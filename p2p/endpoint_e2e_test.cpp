// Two endpoints in two processes on loopback: this test process dials the test peer
// (p2p/testing/peer.cpp), which serves the test protocols.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/address.hpp"
#include "p2p/detail/state.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/testing/support.hpp"

namespace bc::p2p {
namespace {

using testing::Child;
using testing::Runtime;

// Drives a client endpoint in this process against a server in a child process and checks what
// either side sees of data, refusals, limits, closes and failures. Each test starts its own peer,
// learns its address from the line it prints, binds a client, runs coroutines to their end through
// the fixture's runtime, and closes the client last. One request and answer go through a shared
// helper; tests that need the connection or a half-sent stream write the coroutine out. Failures
// travel out of the coroutines as Result values, because gtest's ASSERT macros use a plain return,
// which a coroutine may not contain.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Each call makes a new key, so each endpoint has its own identity. Port 0 lets the system pick a
// free port for each family, so concurrent runs do not collide.
EndpointOptions loopback_options() {
  EndpointOptions o(SecretKey::generate());
  o.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}, {asio::ip::make_address("::1"), 0}};
  o.handshake_timeout = std::chrono::seconds(5);
  return o;
}

// Once constructed, the peer has reported its address and can be dialled; a test needs no further
// wait unless it passes --late.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> extra = {}) : child_(args(extra)) {
    auto line = child_.line();
    // The prefix with its space is 8 characters long, which is what substr(8) cuts off below.
    if (!line || !line->starts_with("ADDRESS ")) throw std::runtime_error("the peer did not start");
    address = *parse_peer_address(line->substr(8));
  }
  Child& child() { return child_; }
  PeerAddress address;

 private:
  // Static because it runs in the initializer list, before child_ exists. With {"--late"} the
  // command becomes the peer's path, serve, --late.
  static std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a{BC_P2P_TEST_PEER, "serve"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  Child child_;
};

// Sends `request` on a new stream over `alpn` and returns the whole answer.
asio::awaitable<Result<std::string>> exchange(Endpoint ep, PeerAddress peer, std::string alpn,
                                              std::string request) {
  // The parameters are taken by value because an asio awaitable starts suspended: the coroutine's
  // frame must own them when it runs later than the call that made it, as in
  // ServesManyConnectionsConcurrently.
  auto conn = co_await ep.connect(peer, alpn);
  if (!conn) co_return std::unexpected(conn.error());
  auto s = co_await conn->open_bi();
  if (!s) co_return std::unexpected(s.error());
  auto data = bytes(request);
  if (auto w = co_await s->write_all(data); !w) co_return std::unexpected(w.error());
  // Ends only our sending direction, so a peer that reads the request to its end can go on to
  // answer on the same stream.
  if (auto f = co_await s->finish(); !f) co_return std::unexpected(f.error());
  auto answer = co_await s->read_to_end(1 << 20);
  if (!answer) co_return std::unexpected(answer.error());
  // Closing a QUIC connection ends its streams at once, so this must come after the whole answer
  // has been read.
  conn->close(0, "done");
  co_return text(*answer);
}

// gtest builds a new fixture for each test, so no runtime is shared between tests, and the
// endpoints held by a test body are destroyed before rt.
class EndpointE2E : public ::testing::Test {
 protected:
  Runtime rt;
  Endpoint client() { return *Endpoint::bind(rt.executor(), loopback_options()); }
};

// The same request gets two different answers, which shows that the ALPN picks the handler.
TEST_F(EndpointE2E, EchoesOverEachAlpn) {
  PeerProcess peer;
  auto ep = client();
  struct Case {
    std::string alpn, request, answer;
  } cases[] = {{"test/echo", "hello", "echo:hello"}, {"test/upper", "hello", "HELLO"}};
  for (const auto& c : cases) {
    auto r = rt.run(exchange(ep, peer.address, c.alpn, c.request));
    // gtest evaluates the streamed message only when the check fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(r) << c.alpn << ": " << r.error().message;
    EXPECT_EQ(*r, c.answer) << c.alpn;
  }
  rt.run(ep.close());
}

TEST_F(EndpointE2E, ReportsTheServersIdAndReachesItOverEitherFamily) {
  PeerProcess peer;
  auto ep = client();
  ASSERT_EQ(peer.address.direct_addresses.size(), 2u);
  for (const auto& addr : peer.address.direct_addresses) {
    // With a single direct address there is nothing to fall back on, so a family that does not
    // work fails here instead of being hidden by the other.
    PeerAddress one{peer.address.id, std::nullopt, {addr}};
    // The captures by reference are sound because the temporary lambda lives until the full
    // expression ends, and rt.run has the coroutine's result by then.
    auto r = rt.run([&]() -> asio::awaitable<Result<EndpointId>> {
      auto conn = co_await ep.connect(one, "test/echo");
      if (!conn) co_return std::unexpected(conn.error());
      conn->close(0, "");
      co_return conn->remote_id();
    }());
    ASSERT_TRUE(r) << format_socket_address(addr) << ": " << r.error().message;
    EXPECT_EQ(*r, peer.address.id);
  }
  rt.run(ep.close());
}

TEST_F(EndpointE2E, WrongExpectedIdFailsTheHandshake) {
  PeerProcess peer;
  auto ep = client();
  // Only the id is changed: the addresses still lead to the real peer, so the handshake gets as
  // far as comparing identities.
  PeerAddress wrong = peer.address;
  wrong.id = SecretKey::generate().public_key();
  auto r = rt.run(ep.connect(wrong, "test/echo"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::peer_id_mismatch) << r.error().message;
  // The message must name the id that actually answered, not just the one that was expected.
  EXPECT_NE(r.error().message.find(peer.address.id.to_hex()), std::string::npos) << r.error().message;
  // The endpoint is unharmed and the right id still works.
  auto ok = rt.run(exchange(ep, peer.address, "test/echo", "x"));
  EXPECT_TRUE(ok) << ok.error().message;
  rt.run(ep.close());
}

TEST_F(EndpointE2E, UnknownOrMissingAlpnIsRefused) {
  PeerProcess peer;
  auto ep = client();
  auto unknown = rt.run(ep.connect(peer.address, "test/nobody-serves-this"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::alpn_refused) << unknown.error().message;
  // The public connect takes an ALPN, so offering none needs this way in. Both cases must end in
  // the same code.
  auto missing = rt.run(detail::EndpointAccess::connect_without_alpn(ep, peer.address));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::alpn_refused) << missing.error().message;
  rt.run(ep.close());
}

// With --late the peer prints its address before it serves, so the first dial reaches a live
// endpoint that has no protocols yet.
TEST_F(EndpointE2E, NothingIsAcceptedBeforeTheRouterStarts) {
  PeerProcess peer({"--late"});
  auto ep = client();
  auto early = rt.run(ep.connect(peer.address, "test/echo"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, ErrorCode::alpn_refused) << early.error().message;
  peer.child().send("start");
  // Waiting for this line puts the second dial after the start; without it the two would race.
  ASSERT_EQ(peer.child().line(), "STARTED");
  auto later = rt.run(exchange(ep, peer.address, "test/echo", "now"));
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(*later, "echo:now");
  rt.run(ep.close());
}

TEST_F(EndpointE2E, ReadToEndAcceptsExactlyTheLimit) {
  PeerProcess peer;
  auto ep = client();
  // The peer reads with a limit of 1000.
  struct Case {
    std::size_t size;
    std::string answer;
  } cases[] = {{0, "ok 0"}, {999, "ok 999"}, {1000, "ok 1000"}, {1001, "limit"}, {70000, "limit"}};
  for (const auto& c : cases) {
    auto r = rt.run(exchange(ep, peer.address, "test/limit", std::string(c.size, 'a')));
    // Going over the peer's limit is not an error on this side: it arrives as the ordinary answer
    // "limit", so r holds a value for all five sizes.
    ASSERT_TRUE(r) << c.size << ": " << r.error().message;
    EXPECT_EQ(*r, c.answer) << c.size;
  }
  // And our own side: the echo of 100 bytes is 105 bytes.
  for (std::size_t limit : {105, 104}) {
    auto r = rt.run([&]() -> asio::awaitable<Result<std::size_t>> {
      auto conn = co_await ep.connect(peer.address, "test/echo");
      if (!conn) co_return std::unexpected(conn.error());
      auto s = co_await conn->open_bi();
      std::vector<std::uint8_t> data(100, 'b');
      co_await s->write_all(data);
      co_await s->finish();
      // The limit is inclusive: 105 bytes pass a limit of 105, while a limit of 104 gives
      // limit_exceeded.
      auto answer = co_await s->read_to_end(limit);
      conn->close(0, "");
      if (!answer) co_return std::unexpected(answer.error());
      co_return answer->size();
    }());
    if (limit == 105) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, 105u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ErrorCode::limit_exceeded);
    }
  }
  rt.run(ep.close());
}

TEST_F(EndpointE2E, CloseCodeAndReasonArriveInBothDirections) {
  PeerProcess peer;
  auto ep = client();
  auto from_peer = rt.run([&]() -> asio::awaitable<Result<CloseInfo>> {
    auto conn = co_await ep.connect(peer.address, "test/close");
    if (!conn) co_return std::unexpected(conn.error());
    auto s = co_await conn->open_bi();
    // In QUIC a peer learns of a stream only from a frame sent on it, so opening one without
    // writing would not reach the handler.
    co_await s->write_all(bytes("x"));
    co_await s->finish();
    co_return co_await conn->closed();
  }());
  ASSERT_TRUE(from_peer) << from_peer.error().message;
  EXPECT_EQ(from_peer->kind, CloseInfo::Kind::peer);
  EXPECT_EQ(from_peer->code, 42u);
  EXPECT_EQ(from_peer->reason, "bye");

  auto ours = rt.run([&]() -> asio::awaitable<Result<CloseInfo>> {
    auto conn = co_await ep.connect(peer.address, "test/observe");
    if (!conn) co_return std::unexpected(conn.error());
    conn->close(7, "done here");
    co_return co_await conn->closed();
  }());
  ASSERT_TRUE(ours) << ours.error().message;
  EXPECT_EQ(ours->kind, CloseInfo::Kind::local);
  // The peer prints the code and reason it received, which shows that they crossed the wire and
  // were not just recorded locally.
  EXPECT_EQ(peer.child().line(), "CLOSED 7 done here");
  rt.run(ep.close());
}

TEST_F(EndpointE2E, ReportsTheDirectPathWithItsRoundTripTime) {
  PeerProcess peer;
  auto ep = client();
  auto paths = rt.run([&]() -> asio::awaitable<Result<std::vector<PathInfo>>> {
    auto conn = co_await ep.connect(peer.address, "test/echo");
    if (!conn) co_return std::unexpected(conn.error());
    auto s = co_await conn->open_bi();
    co_await s->write_all(bytes("ping"));
    co_await s->finish();
    // Reading the 9 bytes of "echo:ping" completes a round trip before the paths are asked for.
    co_await s->read_to_end(100);
    auto p = co_await conn->paths();
    if (conn->current_paths().size() != p.size() || conn->current_paths()[0].remote != p[0].remote)
      co_return fail(ErrorCode::io, "the snapshot of the paths differs from the live paths");
    conn->close(0, "");
    // The snapshot is checked only once the close has completed, so it need not be empty the
    // moment close() returns.
    if (auto info = co_await conn->closed(); !info) co_return std::unexpected(info.error());
    if (!conn->current_paths().empty()) co_return fail(ErrorCode::io, "a closed connection still has paths");
    co_return p;
  }());
  ASSERT_TRUE(paths) << paths.error().message;
  ASSERT_EQ(paths->size(), 1u);
  const auto& p = paths->front();
  EXPECT_FALSE(p.relayed);
  EXPECT_GT(p.rtt.count(), 0);
  EXPECT_LT(p.rtt, std::chrono::seconds(1));
  // Both listed addresses can be dialled, so this also pins that the path in use is the first one
  // listed.
  EXPECT_EQ(p.remote, peer.address.direct_addresses.front());
  rt.run(ep.close());
}

TEST_F(EndpointE2E, APeerThatVanishesMidStreamGivesAnErrorNotAHang) {
  PeerProcess peer;
  auto options = loopback_options();
  // The idle timeout is five keep-alive intervals (1500 / 300 ms), so a quiet but living peer has
  // several chances to answer before it is given up.
  options.idle_timeout = std::chrono::milliseconds(1500);
  options.keep_alive = std::chrono::milliseconds(300);
  auto ep = *Endpoint::bind(rt.executor(), options);
  auto r = rt.run([&]() -> asio::awaitable<Result<std::size_t>> {
    auto conn = co_await ep.connect(peer.address, "test/vanish");
    if (!conn) co_return std::unexpected(conn.error());
    auto s = co_await conn->open_bi();
    co_await s->write_all(bytes("go"));
    std::vector<std::uint8_t> buf(16 * 1024);
    std::size_t total = 0;
    for (;;) {
      auto n = co_await s->read(buf);
      if (!n) co_return std::unexpected(n.error());
      // A read of 0 is a clean end of stream, which is the wrong outcome here; the total then
      // appears in the assertion's message.
      if (*n == 0) co_return total;
      total += *n;
    }
  }());
  ASSERT_FALSE(r) << "the stream ended cleanly after " << *r << " bytes";
  EXPECT_EQ(r.error().code, ErrorCode::connection_closed) << r.error().message;
  // Other closes share the code connection_closed, so the text is what identifies the idle
  // timeout.
  EXPECT_NE(r.error().message.find("nothing was heard from the peer"), std::string::npos)
      << r.error().message;
  rt.run(ep.close());
}

TEST_F(EndpointE2E, AFailingHandlerClosesOnlyItsOwnConnection) {
  PeerProcess peer;
  auto ep = client();
  auto r = rt.run([&]() -> asio::awaitable<Result<std::string>> {
    auto good = co_await ep.connect(peer.address, "test/echo");
    if (!good) co_return std::unexpected(good.error());
    auto s = co_await good->open_bi();
    // Half of the request is sent before the other connection fails and half after, so the good
    // stream is open throughout the failure.
    co_await s->write_all(bytes("still "));
    auto bad = co_await ep.connect(peer.address, "test/fail");
    if (!bad) co_return std::unexpected(bad.error());
    auto info = co_await bad->closed();
    if (!info || info->kind != CloseInfo::Kind::peer || info->code != 1)
      co_return fail(ErrorCode::io, "the failing handler's connection did not close with code 1");
    co_await s->write_all(bytes("here"));
    co_await s->finish();
    auto answer = co_await s->read_to_end(100);
    if (!answer) co_return std::unexpected(answer.error());
    good->close(0, "");
    co_return text(*answer);
  }());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "echo:still here");
  rt.run(ep.close());
}

TEST_F(EndpointE2E, ServesManyConnectionsConcurrently) {
  PeerProcess peer;
  auto ep = client();
  using namespace asio::experimental::awaitable_operators;
  auto r = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto a = exchange(ep, peer.address, "test/echo", "a");
    auto b = exchange(ep, peer.address, "test/upper", "b");
    auto c = exchange(ep, peer.address, "test/echo", "c");
    auto d = exchange(ep, peer.address, "test/upper", "d");
    // Nothing has run until here; && starts all four together and waits for them all. It cancels
    // the rest only on an exception, and exchange returns its failures as values, so one failed
    // exchange leaves the others running.
    auto [ra, rb, rc, rd] = co_await (std::move(a) && std::move(b) && std::move(c) && std::move(d));
    std::vector<std::string> out;
    // Results stay in the order of the operands, whichever finishes first, so the expected list is
    // fixed. A failure becomes text and shows up in the comparison.
    for (auto* x : {&ra, &rb, &rc, &rd}) out.push_back(*x ? **x : "error: " + x->error().message);
    co_return out;
  }());
  EXPECT_EQ(r, (std::vector<std::string>{"echo:a", "B", "echo:c", "D"}));
  rt.run(ep.close());
}

}  // namespace
}  // namespace bc::p2p
