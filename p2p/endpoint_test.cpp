// One process, real loopback sockets: what needs no second process (and runs under the
// sanitizers): the data path, dialling behaviour, and the endpoint's answers to stray packets.
#include "p2p/endpoint.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <cstring>

#include "p2p/detail/reflexive.hpp"
#include "p2p/detail/state.hpp"
#include "p2p/router.hpp"
#include "p2p/testing/support.hpp"

namespace bc::p2p {
namespace {

using testing::Runtime;

EndpointOptions loopback_options() {
  EndpointOptions o(SecretKey::generate());
  o.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}, {asio::ip::make_address("::1"), 0}};
  return o;
}

// Copies every byte of the first stream back, then finishes.
asio::awaitable<Result<void>> mirror(Connection conn) {
  auto s = co_await conn.accept_bi();
  if (!s) co_return std::unexpected(s.error());
  std::vector<std::uint8_t> buf(100 * 1000);
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = co_await s->write_all(std::span(buf).first(*n)); !w) co_return w;
  }
  co_return co_await s->finish();
}

// The same through a stream taken up with the window a stream starts with: credit comes only as
// the handler reads.
asio::awaitable<Result<void>> mirror_small(Connection conn) {
  auto s = co_await conn.accept_bi(kOpeningStreamWindow);
  if (!s) co_return std::unexpected(s.error());
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = co_await s->write_all(std::span(buf).first(*n)); !w) co_return w;
  }
  co_return co_await s->finish();
}

// Reads one byte, answers "no", refuses the rest and finishes.
asio::awaitable<Result<void>> refuse(Connection conn) {
  auto s = co_await conn.accept_bi(kOpeningStreamWindow);
  if (!s) co_return std::unexpected(s.error());
  std::uint8_t first;
  if (auto n = co_await s->read(std::span(&first, 1)); !n) co_return std::unexpected(n.error());
  s->stop_reading(7);
  const std::uint8_t no[] = {'n', 'o'};
  if (auto w = co_await s->write_all(no); !w) co_return w;
  co_return co_await s->finish();
}

// Answers each stream the peer opens with the number of bytes its request names (8 bytes, little
// endian), then finishes; a request of 9 bytes leaves the answer unfinished, the stream held open
// until the connection ends.
asio::awaitable<void> answer(Connection conn, Stream s) {
  auto request = co_await s.read_to_end(9);
  if (!request || request->size() < 8) co_return;
  std::uint64_t n = 0;
  std::memcpy(&n, request->data(), 8);
  std::vector<std::uint8_t> block(1 << 20, 0x5a);
  for (std::uint64_t at = 0; at < n; at += block.size()) {
    auto len = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), n - at));
    if (!co_await s.write_all(std::span(block).first(len))) co_return;
  }
  if (request->size() == 9) {
    (void)co_await conn.closed();
    co_return;
  }
  (void)co_await s.finish();
}

asio::awaitable<Result<void>> answers(Connection conn) {
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return Result<void>{};
    asio::co_spawn(co_await asio::this_coro::executor, answer(conn, std::move(*s)), asio::detached);
  }
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = *Endpoint::bind(rt.executor(), loopback_options());
    router.emplace(*server);
    router->accept("test/mirror", mirror);
    router->accept("test/mirror-small", mirror_small);
    router->accept("test/refuse", refuse);
    router->accept("test/answers", answers);
    router->start();
    client = *Endpoint::bind(rt.executor(), loopback_options());
  }
  void TearDown() override {
    rt.run(client->close());
    rt.run(server->close());
  }
  Runtime rt;
  std::optional<Endpoint> server, client;
  std::optional<Router> router;
};

TEST_F(EndpointTest, MovesDataBothWaysIntact) {
  // Sizes around the chunk and window boundaries, and one larger than the send buffer and the
  // receive window together so that flow control must be extended as the reader reads.
  for (std::size_t size :
       {std::size_t{1}, std::size_t{65536}, std::size_t{65537}, std::size_t{24u << 20}}) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
    auto r = rt.run([&]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
      auto conn = co_await client->connect(server->address(), "test/mirror");
      if (!conn) co_return std::unexpected(conn.error());
      auto s = co_await conn->open_bi();
      if (!s) co_return std::unexpected(s.error());
      using namespace asio::experimental::awaitable_operators;
      auto writer = [&]() -> asio::awaitable<Result<void>> {
        for (std::size_t at = 0; at < data.size(); at += 1 << 20) {
          auto slice =
              std::span(data).subspan(at, std::min<std::size_t>(1 << 20, data.size() - at));
          if (auto w = co_await s->write_all(slice); !w) co_return w;
        }
        co_return co_await s->finish();
      };
      auto [w, back] = co_await (writer() && s->read_to_end(data.size()));
      conn->close(0, "");
      if (!w) co_return std::unexpected(w.error());
      co_return back;
    }());
    ASSERT_TRUE(r) << size << ": " << r.error().message;
    EXPECT_TRUE(*r == data) << size;
  }
}

// A stream taken up with a small window carries any amount, the window handed back as it is
// read; one whose reader stops reading fails its writer (which would wait for credit forever)
// while the reader's answer still arrives.
TEST_F(EndpointTest, ASmallWindowCarriesWhatIsReadAndAStoppedStreamStillAnswers) {
  std::vector<std::uint8_t> data(3u << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
  using Exchange = std::pair<Result<void>, Result<std::vector<std::uint8_t>>>;
  auto failed = [](const Error& e) { return Exchange{std::unexpected(e), std::unexpected(e)}; };
  auto exchange = [&](const char* alpn) {
    return rt.run([&]() -> asio::awaitable<Exchange> {
      auto conn = co_await client->connect(server->address(), alpn);
      if (!conn) co_return failed(conn.error());
      auto s = co_await conn->open_bi();
      if (!s) co_return failed(s.error());
      using namespace asio::experimental::awaitable_operators;
      auto writer = [&]() -> asio::awaitable<Result<void>> {
        if (auto w = co_await s->write_all(data); !w) co_return w;
        co_return co_await s->finish();
      };
      // A writer that nobody reads nor stops waits for ever: the timer says so instead.
      asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(20));
      auto both = co_await ((writer() && s->read_to_end(data.size())) ||
                            limit.async_wait(asio::use_awaitable));
      conn->close(0, "");
      if (both.index() == 1) co_return failed(Error(ErrorCode::cancelled, "no end in 20 s"));
      auto [w, r] = std::get<0>(std::move(both));
      co_return Exchange{std::move(w), std::move(r)};
    }());
  };
  auto [sent, back] = exchange("test/mirror-small");
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(*back == data);

  auto [refused, answer] = exchange("test/refuse");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::stream_reset) << refused.error().message;
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(std::string(answer->begin(), answer->end()), "no");
}

// A read that asks for at least n bytes gathers pieces that arrive apart into one answer, and gets
// fewer only when the stream ends first.
TEST_F(EndpointTest, AReadAskingForMoreWaitsForItOrForTheEnd) {
  for (std::size_t at_least : {std::size_t{200}, std::size_t{1000}}) {
    auto r = rt.run([&]() -> asio::awaitable<Result<std::vector<std::size_t>>> {
      auto conn = co_await client->connect(server->address(), "test/mirror");
      if (!conn) co_return std::unexpected(conn.error());
      auto s = co_await conn->open_bi();
      if (!s) co_return std::unexpected(s.error());
      using namespace asio::experimental::awaitable_operators;
      auto writer = [&]() -> asio::awaitable<Result<void>> {
        std::vector<std::uint8_t> piece(100, 7);
        for (std::size_t len : {100, 100, 50}) {
          if (auto w = co_await s->write_all(std::span(piece).first(len)); !w) co_return w;
          asio::steady_timer pause(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(20));
          co_await pause.async_wait(asio::use_awaitable);
        }
        co_return co_await s->finish();
      };
      auto reader = [&]() -> asio::awaitable<Result<std::vector<std::size_t>>> {
        std::vector<std::uint8_t> buf(1000);
        std::vector<std::size_t> reads;
        for (;;) {
          auto n = co_await s->read(buf, at_least);
          if (!n) co_return std::unexpected(n.error());
          reads.push_back(*n);
          if (*n == 0) co_return reads;
        }
      };
      auto [w, reads] = co_await (writer() && reader());
      conn->close(0, "");
      if (!w) co_return std::unexpected(w.error());
      co_return reads;
    }());
    ASSERT_TRUE(r) << at_least << ": " << r.error().message;
    if (at_least == 200) {
      // 200 once the second piece is in; the last 50 alone, or with them if they came as well.
      ASSERT_GE(r->size(), 2u);
      EXPECT_GE(r->front(), 200u);
      EXPECT_EQ(r->back(), 0u);
      std::size_t total = 0;
      for (std::size_t n : *r) total += n;
      EXPECT_EQ(total, 250u);
    } else {
      EXPECT_EQ(*r, (std::vector<std::size_t>{250, 0}));
    }
  }
}

// A connection kept for a long while (a conversation's offers, one receive after another) opens
// far more streams over its life than may be open at once: each one closed makes room for another.
TEST_F(EndpointTest, AConnectionOpensStreamsOneAfterAnotherPastTheOpenLimit) {
  auto r = rt.run([&]() -> asio::awaitable<Result<int>> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await client->connect(server->address(), "test/answers");
    if (!conn) co_return std::unexpected(conn.error());
    int answered = 0;
    auto ask = [&]() -> asio::awaitable<Result<void>> {
      for (; answered < 400; ++answered) {
        auto s = co_await conn->open_bi();
        if (!s) co_return std::unexpected(s.error());
        std::vector<std::uint8_t> request(8, 0);
        request[0] = 16;
        if (auto w = co_await s->write_all(request); !w) co_return w;
        if (auto f = co_await s->finish(); !f) co_return f;
        auto back = co_await s->read_to_end(16);
        if (!back) co_return std::unexpected(back.error());
      }
      co_return Result<void>{};
    };
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(20));
    auto done = co_await (ask() || limit.async_wait(asio::use_awaitable));
    conn->close(0, "");
    if (done.index() == 1)
      co_return std::unexpected(Error(ErrorCode::cancelled,
                                      "stream " + std::to_string(answered + 1) + " never opened "
                                      "or was never answered in 20 s"));
    if (auto& d = std::get<0>(done); !d) co_return std::unexpected(d.error());
    co_return answered;
  }());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 400);
}

// How a stream's answer is given up, in AnswersGivenUpUnreadLeaveTheConnectionItsWindow.
enum class GiveUp { reset, stop_reading, reset_waiting_read, reset_after_first_byte, read_late };

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::vector<std::uint8_t> answer_request(std::uint64_t n, bool hold) {
  std::vector<std::uint8_t> r(hold ? 9 : 8, 1);
  std::memcpy(r.data(), &n, 8);
  return r;
}

// On one connection to "test/answers": four answers of `each` bytes given up as `how` says, then
// one of `last` bytes read whole (at most 10 s); what of that one arrived.
asio::awaitable<Result<std::uint64_t>> give_up_four_then_read(Endpoint& client, PeerAddress server,
                                                              GiveUp how, std::uint64_t each,
                                                              std::uint64_t last) {
  using namespace asio::experimental::awaitable_operators;
  auto conn = co_await client.connect(server, "test/answers");
  if (!conn) co_return std::unexpected(conn.error());
  // Time for an answer to arrive whole on loopback, and for the request's end to be
  // acknowledged, after which ngtcp2 forgets the stream. Whether it did makes no difference to
  // what must happen, only to which way the bytes are given up.
  auto arrive = [] { return pause_for(std::chrono::milliseconds(300)); };
  for (int i = 0; i < 4; ++i) {
    auto s = co_await conn->open_bi();
    if (!s) co_return std::unexpected(s.error());
    const bool hold = how == GiveUp::reset_waiting_read;
    if (auto w = co_await s->write_all(answer_request(each, hold)); !w)
      co_return std::unexpected(w.error());
    if (auto f = co_await s->finish(); !f) co_return std::unexpected(f.error());
    std::vector<std::uint8_t> buf(each + 1);
    switch (how) {
      case GiveUp::reset:
        co_await arrive();
        s->reset(3);
        break;
      case GiveUp::stop_reading:
        co_await arrive();
        s->stop_reading(3);
        break;
      case GiveUp::reset_waiting_read: {
        // The read asks for more than comes: it waits, holding all that arrived.
        auto reset_once_in = [&]() -> asio::awaitable<void> {
          co_await arrive();
          s->reset(3);
        };
        auto read = co_await (s->read(buf, each + 1) && reset_once_in());
        if (read)
          co_return std::unexpected(Error(ErrorCode::invalid_argument, "the read was not reset"));
        break;
      }
      case GiveUp::reset_after_first_byte: {
        asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(10));
        auto n =
            co_await (s->read(std::span(buf).first(1)) || limit.async_wait(asio::use_awaitable));
        if (n.index() == 1)
          co_return std::unexpected(
              Error(ErrorCode::cancelled, "answer " + std::to_string(i + 1) + " never began"));
        if (auto& got = std::get<0>(n); !got) co_return std::unexpected(got.error());
        s->reset(3);
        break;
      }
      case GiveUp::read_late: {
        co_await arrive();
        // Bounded: an answer the window no longer lets through never ends.
        asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(10));
        auto all = co_await (s->read_to_end(each) || limit.async_wait(asio::use_awaitable));
        if (all.index() == 1)
          co_return std::unexpected(
              Error(ErrorCode::cancelled, "answer " + std::to_string(i + 1) + " never ended"));
        if (auto& a = std::get<0>(all); !a) co_return std::unexpected(a.error());
        break;
      }
    }
  }
  auto s = co_await conn->open_bi();
  if (!s) co_return std::unexpected(s.error());
  if (auto w = co_await s->write_all(answer_request(last, false)); !w)
    co_return std::unexpected(w.error());
  if (auto f = co_await s->finish(); !f) co_return std::unexpected(f.error());
  std::uint64_t total = 0;
  auto read_all = [&]() -> asio::awaitable<Result<void>> {
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      auto n = co_await s->read(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return Result<void>{};
      total += *n;
    }
  };
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(10));
  auto got = co_await (read_all() || limit.async_wait(asio::use_awaitable));
  conn->close(0, "");
  if (got.index() == 1)
    co_return std::unexpected(
        Error(ErrorCode::cancelled,
              "no end in 10 s, " + std::to_string(total) + " bytes of the answer arrived"));
  if (auto& all = std::get<0>(got); !all) co_return std::unexpected(all.error());
  co_return total;
}

// What arrived on a stream and is never read still counts against the connection's window until
// it is handed back: a stream given up unread (reset, or its reading stopped) hands back what it
// held and what comes after it, up to where its sender stopped, and so does one read after ngtcp2
// forgot it. Four answers of 7 MiB left so are more than the connection's 24 MiB window; a whole
// answer of 30 MiB, more than the window again, must still arrive after them.
TEST_F(EndpointTest, AnswersGivenUpUnreadLeaveTheConnectionItsWindow) {
  struct Case {
    const char* name;
    GiveUp how;
  } cases[] = {
      {"reset once arrived whole", GiveUp::reset},
      {"reading stopped once arrived whole", GiveUp::stop_reading},
      {"reset while a read holds what arrived", GiveUp::reset_waiting_read},
      {"reset after its first byte, the rest still coming", GiveUp::reset_after_first_byte},
      {"read whole only once it had all arrived", GiveUp::read_late},
  };
  for (const auto& c : cases) {
    auto r = rt.run(give_up_four_then_read(*client, server->address(), c.how, 7 << 20, 30 << 20));
    EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    if (r) {
      EXPECT_EQ(*r, 30u << 20) << c.name;
    }
  }
}

// Only a direct path to a loopback address gets packets larger than Ethernet carries.
TEST(PacketSize, LargePacketsOnlyTowardsLoopbackAddresses) {
  struct Case {
    const char* ip;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},
               {"127.255.0.9", true},
               {"::1", true},
               {"::ffff:127.0.0.1", true},
               {"::ffff:10.0.0.1", false},
               {"10.0.0.1", false},
               {"192.168.1.2", false},
               {"::", false},
               {"fe80::1", false},
               {"0.0.0.0", false},
               {"2001:db8::1", false}};
  for (const auto& c : cases)
    EXPECT_EQ(detail::is_loopback_remote({asio::ip::make_address(c.ip), 4433}), c.loopback) << c.ip;
}

// A path that can delay, reorder and lose packets is paced by BBR: ngtcp2's fixed loss
// thresholds take packets held back by jitter for lost, and CUBIC would shrink its window for
// each (bench/netns/links measures it). Loopback keeps CUBIC.
TEST(CongestionControl, BbrOnEveryPathButLoopback) {
  Runtime rt;
  auto state = std::make_shared<detail::EndpointState>(rt.executor(), loopback_options());
  EXPECT_EQ(state->settings(detail::kMaxPacket).cc_algo, NGTCP2_CC_ALGO_BBR);
  EXPECT_EQ(state->settings(detail::kMinPacket).cc_algo, NGTCP2_CC_ALGO_BBR);
  EXPECT_EQ(state->settings(detail::kLoopbackPacket).cc_algo, NGTCP2_CC_ALGO_CUBIC);
}

TEST_F(EndpointTest, TriesEveryAddressUntilOneAnswers) {
  // A socket that never answers, listed first.
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto options = loopback_options();
  options.handshake_timeout = std::chrono::milliseconds(500);
  auto ep = *Endpoint::bind(rt.executor(), options);
  PeerAddress peer = server->address();
  peer.direct_addresses.insert(peer.direct_addresses.begin(), silent.local_endpoint());
  auto conn = rt.run(ep.connect(peer, "test/mirror"));
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(conn->remote_id(), server->id());
  conn->close(0, "");

  PeerAddress only_silent{server->id(), std::nullopt, {silent.local_endpoint()}};
  auto none = rt.run(ep.connect(only_silent, "test/mirror"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::no_answer) << none.error().message;
  PeerAddress no_address{server->id(), std::nullopt, {}};
  EXPECT_EQ(rt.run(ep.connect(no_address, "test/mirror")).error().code, ErrorCode::unreachable);
  rt.run(ep.close());
}

TEST_F(EndpointTest, ConnectIsCancelSafe) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  PeerAddress peer{server->id(), std::nullopt, {silent.local_endpoint()}};
  using namespace asio::experimental::awaitable_operators;
  auto r = rt.run([&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    auto v = co_await (client->connect(peer, "test/mirror") || t.async_wait(asio::use_awaitable));
    co_return v.index() == 1;
  }());
  EXPECT_TRUE(r) << "the timer should have won";
  // The endpoint goes on working after the abandoned attempt.
  auto conn = rt.run(client->connect(server->address(), "test/mirror"));
  ASSERT_TRUE(conn) << conn.error().message;
  conn->close(0, "");
}

// Sends one raw datagram to the server and returns what comes back (empty if nothing).
std::vector<std::uint8_t> poke(const asio::ip::udp::endpoint& to,
                               const std::vector<std::uint8_t>& pkt) {
  asio::io_context io;
  asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
  s.send_to(asio::buffer(pkt), to);
  timeval tv{2, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::vector<std::uint8_t> buf(2048);
  asio::error_code ec;
  asio::ip::udp::endpoint from;
  auto n = s.receive_from(asio::buffer(buf), from, 0, ec);
  if (ec) return {};
  buf.resize(n);
  return buf;
}

TEST_F(EndpointTest, AnswersAnUnknownVersionWithVersionNegotiation) {
  std::vector<std::uint8_t> pkt(1200, 0);
  pkt[0] = 0xc0;
  pkt[1] = 0x1a;
  pkt[2] = 0x2a;
  pkt[3] = 0x3a;
  pkt[4] = 0x4a;  // a version nobody speaks
  pkt[5] = 8;     // DCID length
  for (int i = 0; i < 8; ++i) pkt[6 + i] = static_cast<std::uint8_t>(i + 1);
  pkt[14] = 4;  // SCID length
  for (int i = 0; i < 4; ++i) pkt[15 + i] = 0xee;
  auto reply = poke(server->bound_addresses().front(), pkt);
  ASSERT_GE(reply.size(), 7u + 4 + 8 + 4);
  EXPECT_TRUE(reply[0] & 0x80);
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 1, reply.begin() + 5),
            std::vector<std::uint8_t>(4, 0))
      << "version 0 marks version negotiation";
  // The list names QUIC v1.
  std::size_t at = 5 + 1 + reply[5];
  at += 1 + reply[at];
  bool v1 = false;
  for (; at + 4 <= reply.size(); at += 4)
    v1 |= reply[at] == 0 && reply[at + 1] == 0 && reply[at + 2] == 0 && reply[at + 3] == 1;
  EXPECT_TRUE(v1);
}

TEST_F(EndpointTest, AnswersAStrayShortHeaderPacketWithAShorterStatelessReset) {
  std::vector<std::uint8_t> pkt(60);
  for (std::size_t i = 0; i < pkt.size(); ++i) pkt[i] = static_cast<std::uint8_t>(i * 7);
  pkt[0] = 0x40;  // short header, fixed bit
  auto reply = poke(server->bound_addresses().front(), pkt);
  ASSERT_FALSE(reply.empty());
  EXPECT_LT(reply.size(), pkt.size());
  EXPECT_GE(reply.size(), 21u);
  EXPECT_EQ(reply[0] & 0xc0, 0x40);
}

TEST_F(EndpointTest, AdvertisesOnlyTheBoundLoopbackAddresses) {
  auto a = server->address();
  EXPECT_EQ(a.id, server->id());
  EXPECT_FALSE(a.relay_url);
  ASSERT_EQ(a.direct_addresses.size(), 2u);
  for (const auto& d : a.direct_addresses) {
    EXPECT_TRUE(d.address().is_loopback()) << d.address().to_string();
    EXPECT_NE(d.port(), 0);
  }
}

TEST_F(EndpointTest, OperationsAfterCloseFailWithTheReason) {
  auto r = rt.run([&]() -> asio::awaitable<Result<void>> {
    auto conn = co_await client->connect(server->address(), "test/mirror");
    if (!conn) co_return std::unexpected(conn.error());
    auto s = co_await conn->open_bi();
    conn->close(3, "enough");
    auto info = co_await conn->closed();
    if (!info || info->code != 3) co_return fail(ErrorCode::io, "no close info");
    std::vector<std::uint8_t> one(1);
    co_return co_await s->write_all(one);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::connection_closed);
  EXPECT_NE(r.error().message.find("enough"), std::string::npos) << r.error().message;
}

// A home relay's probe answerer standing for a NAT: it names every prober as 198.51.100.7 with
// the prober's own port. Plain UDP on loopback; no relay listens on the TCP port, so the
// endpoint stays offline and learns only this.
class NattingProbeAnswerer {
 public:
  NattingProbeAnswerer()
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      std::array<std::uint8_t, 256> buf{};
      for (;;) {
        asio::ip::udp::endpoint from;
        asio::error_code ec;
        auto n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || stop_) return;
        // Endpoints send the bound probe and take only an answer signed with the key the
        // relay's URL names that names the relay's place as where the probe went.
        auto nonce = detail::read_bound_probe(buf.data(), n);
        if (!nonce) continue;
        auto answer = signer_.bound_answer(*nonce, seen_for(from), socket_.local_endpoint());
        socket_.send_to(asio::buffer(answer), from, 0, ec);
      }
    });
  }
  ~NattingProbeAnswerer() {
    stop_ = true;
    asio::error_code ec;
    asio::ip::udp::socket poke_socket(io_, asio::ip::udp::v4());
    poke_socket.send_to(asio::buffer("x", 1), socket_.local_endpoint(), 0, ec);
    thread_.join();
  }
  std::string url() const {
    return "relay://127.0.0.1:" + std::to_string(socket_.local_endpoint().port()) + "/" +
           key_.public_key().to_hex();
  }
  static asio::ip::udp::endpoint seen_for(const asio::ip::udp::endpoint& from) {
    return {asio::ip::make_address("198.51.100.7"), from.port()};
  }

 private:
  SecretKey key_ = SecretKey::generate();
  detail::ReflexiveSigner signer_{key_};
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// address() is called from any thread (the shell's, the engine's) while the endpoint's strand
// learns where a NAT shows it: the read must be safe however the two interleave (the
// thread sanitizer checks it), and it shows the learnt address once it is known.
TEST(EndpointAddress, IsReadFromAnotherThreadWhileTheReflexiveAddressIsLearnt) {
  NattingProbeAnswerer answerer;
  Runtime rt;
  auto options = loopback_options();
  options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  options.relay_urls = {answerer.url()};
  // Nothing else the strand does then (publishing takes the relays' lock) orders its work
  // before the reads.
  options.publish_address = false;
  std::optional<Endpoint> ep;
  std::atomic<const Endpoint*> bound{nullptr};
  std::atomic<bool> refused{false};
  std::optional<asio::ip::udp::endpoint> learnt;
  std::size_t reads = 0;
  // The reader waits before the endpoint exists, so that its first reads fall while the strand
  // starts.
  std::thread reader([&] {
    const Endpoint* e = nullptr;
    while (!(e = bound.load(std::memory_order_acquire)))
      if (refused)
        return;
      else
        std::this_thread::yield();
    const auto expected = NattingProbeAnswerer::seen_for(e->bound_addresses().front());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!learnt && std::chrono::steady_clock::now() < deadline) {
      auto a = e->address();
      ++reads;
      for (const auto& d : a.direct_addresses)
        if (d == expected) learnt = d;
    }
  });
  auto made = Endpoint::bind(rt.executor(), options);
  if (made) {
    ep.emplace(std::move(*made));
    bound.store(&*ep, std::memory_order_release);
  } else {
    refused = true;
  }
  reader.join();
  ASSERT_TRUE(ep) << made.error().message;
  rt.run(ep->close());
  ASSERT_TRUE(learnt) << "after " << reads
                      << " reads in 10 s address() never named the address the relay saw";
}

}  // namespace
}  // namespace bc::p2p
