// The relay server as its own process on loopback, with endpoints in this process that reach
// each other only through it (their direct addresses are withheld from each other).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <future>

#include "p2p/address_record.hpp"
#include "p2p/detail/tls.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay_protocol.hpp"
#include "p2p/testing/support.hpp"
#include "p2p/testing/udp_proxy.hpp"
#include "p2p/testing/within.hpp"
#include "relay/testing/raw_client.hpp"

namespace bc::relay {
namespace {

using namespace std::chrono_literals;
using p2p::Connection;
using p2p::Endpoint;
using p2p::EndpointOptions;
using p2p::PeerAddress;
using p2p::RelayFrame;
using p2p::Result;
using p2p::SecretKey;
using p2p::testing::Child;
using p2p::testing::Runtime;
using p2p::testing::within;

constexpr const char* kAlpn = "test/relay-bulk";

class RelayProcess {
 public:
  // listen "127.0.0.1:0" picks a port; a restart passes the port the first run got.
  RelayProcess(const std::filesystem::path& key_file, std::string listen = "127.0.0.1:0",
               std::vector<std::string> extra = {"--max-rate", "0"})
      : child_(args(key_file, listen, extra)) {
    auto line = child_.line();
    if (!line || !line->starts_with("relay://")) throw std::runtime_error("the relay did not start");
    url = *line;
    auto parsed = p2p::parse_relay_url(url);
    if (!parsed) throw std::runtime_error("bad relay URL " + url);
    parsed_ = *parsed;
  }
  ~RelayProcess() {
    if (paused_) resume();
    child_.terminate();
  }
  std::optional<int> stop() { return child_.terminate(); }
  // Stops the process where it stands and lets it go on: what reaches it meanwhile waits in its
  // sockets, as behind a hop that stalls.
  void pause() { paused_ = ::kill(child_.pid(), SIGSTOP) == 0; }
  void resume() {
    if (paused_) ::kill(child_.pid(), SIGCONT);
    paused_ = false;
  }
  std::string listen() const { return "127.0.0.1:" + std::to_string(parsed_.address.port()); }
  const p2p::RelayUrl& parsed() const { return parsed_; }
  std::string url;

 private:
  static std::vector<std::string> args(const std::filesystem::path& key, const std::string& listen,
                                       const std::vector<std::string>& extra) {
    std::vector<std::string> a{BC_RELAY_BINARY, "--listen", listen, "--key-file", key.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  Child child_;
  p2p::RelayUrl parsed_;
  bool paused_ = false;
};

EndpointOptions relayed_options(const std::string& relay_url) {
  EndpointOptions o(SecretKey::generate());
  o.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  o.relay_urls = {relay_url};
  o.handshake_timeout = 5s;
  // These tests are about the relay path: a connection must stay on it.
  o.hole_punching = false;
  return o;
}

bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The peer address with only the relay in it: the dialler cannot use a direct path.
PeerAddress relay_only(const Endpoint& ep) {
  PeerAddress a = ep.address();
  a.direct_addresses.clear();
  return a;
}

using Digest = std::array<std::uint8_t, 32>;

// Fills a deterministic pattern that differs from chunk to chunk, so a lost or repeated
// datagram shows in the digest.
void pattern(std::vector<std::uint8_t>& buf, std::uint64_t chunk) {
  for (std::size_t i = 0; i < buf.size(); ++i)
    buf[i] = static_cast<std::uint8_t>((i * 131 + chunk * 7 + (i >> 9)) & 0xff);
}

// Serves the first connection that opens a stream: reads the stream to its end and answers with
// the byte count and the BLAKE2b digest of what arrived; also reports whether the path was
// relayed. A dial that races its paths can bring more than one connection here (each path whose
// handshake completed before the dialler chose), and the dialler closes those it does not use:
// a connection that ends without a stream is passed over when its dialler closed it, and is a
// failure when it ended any other way (left to time out here, the dialler's answer would wait
// on it). `progress`, when given, counts the bytes as they arrive; `accepted` the connections.
asio::awaitable<Result<bool>> serve_digest(Endpoint ep,
                                           std::atomic<std::uint64_t>* progress = nullptr,
                                           std::atomic<int>* accepted = nullptr) {
  std::optional<Connection> conn;
  std::optional<p2p::Stream> s;
  while (!s) {
    auto next = co_await ep.accept();
    if (!next) co_return std::unexpected(next.error());
    if (accepted) ++*accepted;
    auto opened = co_await next->accept_bi();
    if (opened) {
      conn = std::move(*next);
      s = std::move(*opened);
      continue;
    }
    auto how = co_await next->closed();
    if (!how) co_return std::unexpected(how.error());
    if (how->kind != p2p::CloseInfo::Kind::peer && how->kind != p2p::CloseInfo::Kind::transport)
      co_return p2p::fail(p2p::ErrorCode::connection_closed,
                          "a connection that opened no stream was " + how->describe() +
                              ", not closed by its dialler");
  }
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 32);
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    crypto_generichash_update(&st, buf.data(), *n);
    total += *n;
    if (progress) *progress = total;
  }
  std::vector<std::uint8_t> answer(8 + 32);
  for (int i = 0; i < 8; ++i) answer[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  crypto_generichash_final(&st, answer.data() + 8, 32);
  auto paths = co_await conn->paths();
  if (auto w = co_await s->write_all(answer); !w) co_return std::unexpected(w.error());
  if (auto f = co_await s->finish(); !f) co_return std::unexpected(f.error());
  (void)co_await conn->closed();
  co_return !paths.empty() && paths[0].relayed;
}

struct SendResult {
  std::uint64_t echoed_total = 0;
  Digest echoed{}, sent{};
  bool relayed = false;
};

asio::awaitable<Result<SendResult>> send_digest(Endpoint ep, PeerAddress peer, std::uint64_t total) {
  auto conn = co_await ep.connect(peer, kAlpn);
  if (!conn) co_return std::unexpected(conn.error());
  SendResult out;
  auto paths = co_await conn->paths();
  out.relayed = !paths.empty() && paths[0].relayed;
  auto s = co_await conn->open_bi();
  if (!s) co_return std::unexpected(s.error());
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 32);
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::uint64_t sent = 0, chunk = 0; sent < total; ++chunk) {
    pattern(buf, chunk);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
    crypto_generichash_update(&st, buf.data(), n);
    if (auto w = co_await s->write_all(std::span(buf.data(), n)); !w) co_return std::unexpected(w.error());
    sent += n;
  }
  crypto_generichash_final(&st, out.sent.data(), 32);
  if (auto f = co_await s->finish(); !f) co_return std::unexpected(f.error());
  auto answer = co_await s->read_to_end(40);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->size() != 40) co_return p2p::fail(p2p::ErrorCode::invalid_argument, "short answer");
  for (int i = 0; i < 8; ++i) out.echoed_total = out.echoed_total << 8 | (*answer)[i];
  std::copy(answer->begin() + 8, answer->end(), out.echoed.begin());
  conn->close(0, "done");
  co_return out;
}

class RelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("bc-relay-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path key_file() const { return dir_ / "relay.key"; }

  // Transfers `total` bytes from a to b through the relay and checks every byte arrived; either
  // side not done within `limit` fails the test.
  void transfer(Endpoint a, Endpoint b, std::uint64_t total,
                std::chrono::milliseconds limit = 60s) {
    b.set_accepted_alpns({kAlpn});
    auto served = std::async(std::launch::async, [&] {
      return rt.run(within(serve_digest(b), limit, "the accepting side's exchange"));
    });
    auto sent =
        rt.run(within(send_digest(a, relay_only(b), total), limit, "the dialler's exchange"));
    // A failed dial leaves the server waiting for a connection: end it so the test fails
    // instead of hanging.
    if (!sent) rt.run(b.close());
    auto got = served.get();
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(sent->echoed_total, total);
    EXPECT_EQ(sent->echoed, sent->sent);
    EXPECT_TRUE(sent->relayed) << "the dialler's path is not reported as relayed";
    EXPECT_TRUE(*got) << "the accepting side's path is not reported as relayed";
  }

  Runtime rt;
  std::filesystem::path dir_;
};

TEST_F(RelayE2E, EndpointsWithoutDirectAddressesExchange100MiB) {
  RelayProcess relay(key_file());
  auto a = *Endpoint::bind(rt.executor(), relayed_options(relay.url));
  auto b = *Endpoint::bind(rt.executor(), relayed_options(relay.url));
  ASSERT_TRUE(rt.run(a.wait_online(15s)) && rt.run(b.wait_online(15s))) << "not online through " << relay.url;
  EXPECT_EQ(a.address().relay_url, relay.url);
  ASSERT_FALSE(a.address().direct_addresses.empty());
  // Far beyond what 100 MiB takes even on a loaded machine: the limit only keeps a stall from
  // running into the test runner's.
  transfer(a, b, 100ull << 20, 200s);
  rt.run(a.close());
  rt.run(b.close());
}

TEST_F(RelayE2E, DirectAndRelayedDialUsesWhicheverAnswersAndSaysWhich) {
  RelayProcess relay(key_file());
  auto a = *Endpoint::bind(rt.executor(), relayed_options(relay.url));
  auto b = *Endpoint::bind(rt.executor(), relayed_options(relay.url));
  ASSERT_TRUE(wait_until([&] { return a.online() && b.online(); }));
  b.set_accepted_alpns({kAlpn});
  // With both paths offered the handshake completes on one of them; the description must say
  // which, matching the remote address in use.
  auto conn = rt.run(a.connect(b.address(), kAlpn));
  ASSERT_TRUE(conn) << conn.error().message;
  auto paths = rt.run(conn->paths());
  ASSERT_EQ(paths.size(), 1u);
  bool is_direct = paths[0].remote == b.bound_addresses()[0];
  EXPECT_NE(is_direct, paths[0].relayed);
  conn->close(0, "done");

  // A dead direct address leaves the relay to answer.
  PeerAddress stale = b.address();
  stale.direct_addresses = {{asio::ip::make_address("127.0.0.1"), 9}};
  auto via_relay = rt.run(a.connect(stale, kAlpn));
  ASSERT_TRUE(via_relay) << via_relay.error().message;
  EXPECT_TRUE(rt.run(via_relay->paths()).at(0).relayed);
  ASSERT_EQ(via_relay->current_paths().size(), 1u);
  EXPECT_TRUE(via_relay->current_paths()[0].relayed) << "the snapshot disagrees";
  via_relay->close(0, "done");

  // Without a relay in the address the dial is direct only.
  PeerAddress direct = b.address();
  direct.relay_url.reset();
  auto plain = rt.run(a.connect(direct, kAlpn));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(rt.run(plain->paths()).at(0).relayed);
  ASSERT_EQ(plain->current_paths().size(), 1u);
  EXPECT_FALSE(plain->current_paths()[0].relayed);
  plain->close(0, "done");
  rt.run(a.close());
  rt.run(b.close());
}

// A race's paths fail in their own time: the relay path's refusal of the protocol (the peer's
// own answer) comes first and a stale direct address falls silent after it; the dial reports
// the refusal, not the silence, which a caller would take for a peer gone offline and retry.
TEST_F(RelayE2E, ARefusalOnOnePathIsNotHiddenBySilenceOnAnother) {
  RelayProcess relay(key_file());
  auto o = relayed_options(relay.url);
  o.handshake_timeout = 1s;
  auto a = *Endpoint::bind(rt.executor(), o);
  auto b = *Endpoint::bind(rt.executor(), relayed_options(relay.url));
  ASSERT_TRUE(wait_until([&] { return a.online() && b.online(); }));
  b.set_accepted_alpns({kAlpn});
  PeerAddress stale = b.address();
  stale.direct_addresses = {{asio::ip::make_address("127.0.0.1"), 9}};
  auto conn = rt.run(a.connect(stale, "test/not-accepted"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code, p2p::ErrorCode::alpn_refused) << conn.error().message;
  rt.run(a.close());
  rt.run(b.close());
}

using bc::relay::testing::RawClient;

TEST_F(RelayE2E, RefusesClientsThatCannotProveTheirKey) {
  RelayProcess relay(key_file());
  auto victim = SecretKey::generate();
  auto attacker = SecretKey::generate();
  struct Case {
    const char* what;
    std::function<std::array<std::uint8_t, 64>(const RawClient&)> signature;
  } cases[] = {
      {"signed by another key",
       [&](const RawClient& c) { return p2p::relay_sign(attacker, p2p::relay_auth_message(c.challenge, c.exporter)); }},
      {"a signature over another challenge (replayed)",
       [&](const RawClient& c) {
         auto other = c.challenge;
         other[0] ^= 1;
         return p2p::relay_sign(victim, p2p::relay_auth_message(other, c.exporter));
       }},
      {"a signature bound to another TLS connection",
       [&](const RawClient& c) {
         auto other = c.exporter;
         other[5] ^= 1;
         return p2p::relay_sign(victim, p2p::relay_auth_message(c.challenge, other));
       }},
      {"no signature at all", [&](const RawClient&) { return std::array<std::uint8_t, 64>{}; }},
  };
  for (const auto& c : cases) {
    RawClient raw(relay.parsed());
    EXPECT_FALSE(raw.prove(victim.public_key(), c.signature(raw))) << c.what;
  }
  // A client that sends datagrams instead of a proof is dropped too.
  {
    RawClient raw(relay.parsed());
    std::array<std::uint8_t, 100> dgram{};
    ASSERT_TRUE(raw.tls->write_frame(RelayFrame::send, victim.public_key().bytes(), dgram));
    auto f = raw.tls->read_frame();
    EXPECT_FALSE(f && f->type == RelayFrame::accepted);
  }
  // The same exchange with the real key is accepted, so the refusals were about the proof.
  RawClient honest(relay.parsed());
  EXPECT_TRUE(honest.prove(victim));
}

TEST_F(RelayE2E, EndpointRefusesARelayWithoutTheNamedKey) {
  RelayProcess relay(key_file());
  auto parsed = relay.parsed();
  parsed.key = SecretKey::generate().public_key();
  auto impostor_url = p2p::format_relay_url(parsed);
  auto a = *Endpoint::bind(rt.executor(), relayed_options(impostor_url));
  auto honest = *Endpoint::bind(rt.executor(), relayed_options(relay.url));
  ASSERT_TRUE(wait_until([&] { return honest.online(); }));
  std::this_thread::sleep_for(500ms);  // several reconnect attempts
  EXPECT_FALSE(a.online());
  rt.run(a.close());
  rt.run(honest.close());
}

TEST_F(RelayE2E, MalformedRelayUrlsAreLeftOutAndNoRelayMeansOffline) {
  RelayProcess relay(key_file());
  auto o = relayed_options("relay://127.0.0.1:1/not-a-key");
  o.relay_urls.push_back("https://example.invalid/");
  o.relay_urls.push_back(relay.url);
  auto a = Endpoint::bind(rt.executor(), std::move(o));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->address().relay_url, relay.url);
  EXPECT_TRUE(rt.run(a->wait_online(15s)));

  auto plain_options = relayed_options(relay.url);
  plain_options.relay_urls.clear();
  auto plain = *Endpoint::bind(rt.executor(), std::move(plain_options));
  EXPECT_FALSE(plain.address().relay_url.has_value());
  EXPECT_FALSE(rt.run(plain.wait_online(10s)));  // at once: there is nothing to wait for
  rt.run(a->close());
  rt.run(plain.close());
}

TEST_F(RelayE2E, EndpointsSurviveARelayRestart) {
  auto relay = std::make_unique<RelayProcess>(key_file());
  std::string url = relay->url, listen = relay->listen();
  auto a = *Endpoint::bind(rt.executor(), relayed_options(url));
  auto b = *Endpoint::bind(rt.executor(), relayed_options(url));
  ASSERT_TRUE(wait_until([&] { return a.online() && b.online(); }));
  transfer(a, b, 1 << 20);

  // SIGTERM is a clean shutdown: the relay exits 0 and the endpoints notice.
  auto status = relay->stop();
  ASSERT_TRUE(status.has_value()) << "the relay did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  ASSERT_TRUE(wait_until([&] { return !a.online() && !b.online(); }));

  // Same key file and port: the same URL, and both endpoints come back by themselves.
  relay = std::make_unique<RelayProcess>(key_file(), listen);
  ASSERT_EQ(relay->url, url);
  ASSERT_TRUE(wait_until([&] { return a.online() && b.online(); })) << "no reconnect";
  transfer(a, b, 4 << 20);
  rt.run(a.close());
  rt.run(b.close());
}

// The relay going away while datagrams stream through it: the writes towards it fail (they must
// not raise SIGPIPE, which would end this process), the transfer ends with an error, and the
// endpoints are back online and usable once the relay returns.
TEST_F(RelayE2E, ARelayStoppedMidTransferCostsOnlyThatTransfer) {
  auto relay = std::make_unique<RelayProcess>(key_file());
  std::string listen = relay->listen();
  auto options = [&] {
    auto o = relayed_options(relay->url);
    o.idle_timeout = 3s;
    return o;
  };
  auto a = *Endpoint::bind(rt.executor(), options());
  auto b = *Endpoint::bind(rt.executor(), options());
  ASSERT_TRUE(wait_until([&] { return a.online() && b.online(); }));
  b.set_accepted_alpns({kAlpn});
  std::atomic<std::uint64_t> arrived{0};
  // Both sides end by the relay's going (the idle timeout at the latest); the limits only keep a
  // failure from hanging.
  auto served = std::async(std::launch::async, [&] {
    return rt.run(within(serve_digest(b, &arrived), 60s, "the accepting side's exchange"));
  });
  auto sent = std::async(std::launch::async, [&] {
    return rt.run(
        within(send_digest(a, relay_only(b), 64ull << 30), 60s, "the dialler's exchange"));
  });
  ASSERT_TRUE(wait_until([&] { return arrived > (4u << 20); })) << "nothing flows through the relay";
  ASSERT_TRUE(relay->stop().has_value());
  auto s = sent.get();
  auto r = served.get();
  ASSERT_FALSE(s) << "a transfer through a stopped relay cannot have completed";
  ASSERT_FALSE(r);
  EXPECT_NE(s.error().code, p2p::ErrorCode::cancelled) << s.error().message;
  EXPECT_NE(r.error().code, p2p::ErrorCode::cancelled) << r.error().message;

  relay = std::make_unique<RelayProcess>(key_file(), listen);
  ASSERT_TRUE(wait_until([&] { return a.online() && b.online(); })) << "no reconnect";
  transfer(a, b, 1 << 20);
  rt.run(a.close());
  rt.run(b.close());
}

// On loopback both endpoints can reach each other directly, so a connection dialled through the
// relay alone finds the direct path by hole punching and moves onto it, on both sides, and keeps
// carrying its streams there.
TEST_F(RelayE2E, ARelayedConnectionMovesToADirectPath) {
  RelayProcess relay(key_file());
  auto options = [&] {
    auto o = relayed_options(relay.url);
    o.hole_punching = true;
    return o;
  };
  auto a = *Endpoint::bind(rt.executor(), options());
  auto b = *Endpoint::bind(rt.executor(), options());
  ASSERT_TRUE(wait_until([&] { return a.online() && b.online(); }));
  b.set_accepted_alpns({kAlpn});
  auto accepted =
      std::async(std::launch::async, [&] { return rt.run(within(b.accept(), 30s, "the accept")); });
  // The dial names no direct address and gives a relay, so nothing is looked up and the handshake
  // can only have run through the relay. Where the path stands when the dial returns is not
  // asked: the punch runs on the endpoint's other thread, and under load it finished before this
  // coroutine resumed.
  auto dialled = rt.run(a.connect(relay_only(b), kAlpn));
  ASSERT_TRUE(dialled) << dialled.error().message;
  std::optional<Connection> conn = *dialled;
  auto server = accepted.get();
  ASSERT_TRUE(server) << server.error().message;

  auto direct = [](const Connection& c, const asio::ip::udp::endpoint& at) {
    auto p = c.current_paths();
    return p.size() == 1 && !p[0].relayed && p[0].remote == at;
  };
  EXPECT_TRUE(wait_until([&] { return direct(*conn, b.bound_addresses()[0]); }))
      << "the dialler stayed on the relay";
  EXPECT_TRUE(wait_until([&] { return direct(*server, a.bound_addresses()[0]); }))
      << "the accepting side stayed on the relay";

  // The streams work on the new path.
  auto echo = [](Connection c) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    auto s = co_await c.accept_bi();
    if (!s) co_return std::unexpected(s.error());
    auto data = co_await s->read_to_end(16 << 20);
    if (!data) co_return std::unexpected(data.error());
    if (auto w = co_await s->write_all(*data); !w) co_return std::unexpected(w.error());
    if (auto f = co_await s->finish(); !f) co_return std::unexpected(f.error());
    co_return std::move(*data);
  };
  auto echoed = std::async(std::launch::async,
                           [&] { return rt.run(within(echo(*server), 60s, "the echo")); });
  auto ask = [](Connection c) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    auto s = co_await c.open_bi();
    if (!s) co_return std::unexpected(s.error());
    std::vector<std::uint8_t> data(8 << 20);
    pattern(data, 3);
    if (auto w = co_await s->write_all(data); !w) co_return std::unexpected(w.error());
    if (auto f = co_await s->finish(); !f) co_return std::unexpected(f.error());
    co_return co_await s->read_to_end(16 << 20);
  };
  auto answer = rt.run(within(ask(*conn), 60s, "the question"));
  auto got = echoed.get();
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::uint8_t> expected(8 << 20);
  pattern(expected, 3);
  EXPECT_TRUE(*answer == expected);
  EXPECT_TRUE(direct(*conn, b.bound_addresses()[0]));
  conn->close(0, "done");
  rt.run(a.close());
  rt.run(b.close());
}

TEST_F(RelayE2E, ADialByBareIdResolvesThroughTheRelay) {
  RelayProcess relay(key_file());
  auto a = *Endpoint::bind(rt.executor(), relayed_options(relay.url));
  auto b = *Endpoint::bind(rt.executor(), relayed_options(relay.url));
  ASSERT_TRUE(wait_until([&] { return a.online() && b.online(); }));
  b.set_accepted_alpns({kAlpn});

  // b publishes on connecting; a's lookup may be ahead of it, so it is repeated until found.
  Result<PeerAddress> found = p2p::fail(p2p::ErrorCode::unreachable, "not asked");
  ASSERT_TRUE(wait_until([&] { return (found = rt.run(a.resolve(b.id()))).has_value(); }))
      << found.error().message;
  EXPECT_EQ(*found, b.address()) << "the record is not b's own address";

  PeerAddress bare;
  bare.id = b.id();
  auto served = std::async(std::launch::async, [&] {
    return rt.run(within(serve_digest(b), 30s, "the accepting side's exchange"));
  });
  auto sent = rt.run(within(send_digest(a, bare, 1 << 20), 30s, "the dialler's exchange"));
  if (!sent) rt.run(b.close());
  auto got = served.get();
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(sent->echoed, sent->sent);

  // An id nobody published is not found, and the dial says so.
  PeerAddress stranger;
  stranger.id = SecretKey::generate().public_key();
  auto none = rt.run(a.connect(stranger, kAlpn));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, p2p::ErrorCode::unreachable);
  EXPECT_NE(none.error().message.find("knows no address of " + stranger.id.to_hex()), std::string::npos)
      << none.error().message;

  // Without publishing, nothing is found.
  auto quiet_options = relayed_options(relay.url);
  quiet_options.publish_address = false;
  auto quiet = *Endpoint::bind(rt.executor(), std::move(quiet_options));
  ASSERT_TRUE(wait_until([&] { return quiet.online(); }));
  EXPECT_FALSE(rt.run(a.resolve(quiet.id())));
  rt.run(quiet.close());
  rt.run(a.close());
  rt.run(b.close());
}

// A datagram that starts with a 1-RTT packet: the server's HANDSHAKE_DONE travels in one, and a
// dialler that never gets it cannot confirm that path (the handshake's own packets still pass).
bool one_rtt(std::span<const std::uint8_t> d) { return !d.empty() && !(d[0] & 0x80); }

// A dial given a direct address and the relay can bring the server both handshakes, and the path
// the server completes first need not be the one the dialler confirms first. Staged here: the
// relay is stopped while the direct handshake completes at the server, whose HANDSHAKE_DONE
// never reaches the dialler on that path; the relay goes on once the server has accepted the
// direct connection, and the dialler takes the relayed one. The server hears at once that the
// direct one goes unused and goes on to the relayed one, where the exchange completes.
TEST_F(RelayE2E, ADialThatTakesTheRelayLeavesNoDirectConnectionWaitingAtTheServer) {
  RelayProcess relay(key_file());
  auto a = *Endpoint::bind(rt.executor(), relayed_options(relay.url));
  auto b = *Endpoint::bind(rt.executor(), relayed_options(relay.url));
  ASSERT_TRUE(wait_until([&] { return a.online() && b.online(); }));
  b.set_accepted_alpns({kAlpn});
  p2p::testing::UdpProxy::Options held;
  held.to_client = [](std::span<const std::uint8_t> d) { return !one_rtt(d); };
  p2p::testing::UdpProxy direct(b.bound_addresses()[0], held);

  std::atomic<int> accepted{0};
  auto served = std::async(std::launch::async, [&] {
    return rt.run(
        within(serve_digest(b, nullptr, &accepted), 30s, "the accepting side's exchange"));
  });
  relay.pause();
  const PeerAddress both{b.id(), relay.url, {direct.front()}};
  auto sending = std::async(std::launch::async, [&] {
    return rt.run(within(send_digest(a, both, 1 << 20), 30s, "the dialler's exchange"));
  });
  const bool direct_first = wait_until([&] { return accepted > 0; });
  relay.resume();
  EXPECT_TRUE(direct_first) << "the direct handshake did not complete at the server";
  auto sent = sending.get();
  if (!sent) rt.run(b.close());
  auto got = served.get();
  EXPECT_TRUE(got) << got.error().message;
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(got);
  EXPECT_EQ(sent->echoed, sent->sent);
  EXPECT_TRUE(sent->relayed) << "the dialler took the path it could not confirm";
  EXPECT_TRUE(*got) << "the accepting side did not serve the relayed connection";
  rt.run(a.close());
  rt.run(b.close());
}

// A relay that answers lookups with whatever it likes: the endpoint must check each record
// itself (signature, id, freshness) and refuse the lies.
class LyingRelay {
 public:
  LyingRelay() : key_(SecretKey::generate()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("cannot listen");
    url = p2p::format_relay_url({asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), ntohs(sa.sin_port)),
                                 key_.public_key()});
    thread_ = std::thread([this] { serve(); });
  }
  ~LyingRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      if (client_) client_->abort();
    }
    thread_.join();
    ::close(fd_);
  }
  void answer_with(std::vector<std::uint8_t> record) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(record);
  }
  std::string url;

 private:
  void serve() {
    auto identity = p2p::detail::TlsIdentity::create(key_, nullptr);
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      auto tls = p2p::RelayTls::server(c, **identity);
      if (!tls) {
        ::close(c);
        continue;
      }
      std::shared_ptr<p2p::RelayTls> t = std::move(*tls);
      {
        std::lock_guard lock(mutex_);
        client_ = t;
      }
      std::array<std::uint8_t, 32> challenge{};
      // Any proof will do here; what is under test is the endpoint.
      if (!t->write_frame(RelayFrame::challenge, challenge) || !t->read_frame() ||
          !t->write_frame(RelayFrame::accepted, {}))
        continue;
      for (;;) {
        auto f = t->read_frame();
        if (!f) break;
        if (f->type != RelayFrame::lookup) continue;
        std::vector<std::uint8_t> number(f->payload.begin(), f->payload.begin() + 4), lie;
        {
          std::lock_guard lock(mutex_);
          lie = answer_;
        }
        if (!t->write_frame(RelayFrame::record, number, lie)) break;
      }
    }
  }
  SecretKey key_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::shared_ptr<p2p::RelayTls> client_;  // guarded by mutex_
  std::vector<std::uint8_t> answer_;        // guarded by mutex_
};

TEST_F(RelayE2E, AnEndpointRefusesRecordsItsRelayMadeUp) {
  LyingRelay relay;
  auto a = *Endpoint::bind(rt.executor(), relayed_options(relay.url));
  ASSERT_TRUE(rt.run(a.wait_online(15s)));
  auto victim = SecretKey::generate(), forger = SecretKey::generate();
  auto now = p2p::unix_now();
  PeerAddress trap;
  trap.id = victim.public_key();
  trap.direct_addresses = {{asio::ip::make_address("127.0.0.1"), 9}};
  auto bent = p2p::sign_address_record(victim, trap, now);
  bent[45] ^= 1;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> record;
    const char* says;
  } cases[] = {
      {"another device's genuine record", p2p::sign_address_record(forger, trap, now), "not of"},
      {"an altered record", bent, "signature"},
      {"a stale record", p2p::sign_address_record(victim, trap, now - p2p::kAddressRecordLifetime.count() - 60), "expired"},
      {"a record from the future", p2p::sign_address_record(victim, trap, now + 3600), "future"},
  };
  for (const auto& c : cases) {
    relay.answer_with(c.record);
    auto r = rt.run(a.resolve(victim.public_key()));
    ASSERT_FALSE(r) << c.what << " was believed";
    EXPECT_EQ(r.error().code, p2p::ErrorCode::unreachable);
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << c.what << ": " << r.error().message;
  }
  // The honest answer is taken, so the refusals were about the records.
  relay.answer_with(p2p::sign_address_record(victim, trap, now));
  auto honest = rt.run(a.resolve(victim.public_key()));
  ASSERT_TRUE(honest) << honest.error().message;
  EXPECT_EQ(*honest, trap);
  rt.run(a.close());
}

}  // namespace
}  // namespace bc::relay
