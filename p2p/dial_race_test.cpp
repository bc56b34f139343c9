// Dialling a peer that lists several direct addresses, on real loopback sockets in one process:
// silent addresses ahead of the live one, the caller's deadline over the whole race, what a
// losing attempt leaves behind, the order addresses are dialled in, and endpoints on hosts
// that lack one address family (a seccomp filter in a child process refuses its sockets).
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "p2p/detail/state.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"
#include "p2p/testing/refuse_family.hpp"
#include "p2p/testing/support.hpp"
#include "p2p/testing/udp_proxy.hpp"
#include "p2p/testing/within.hpp"
#include "tests/skip.hpp"

namespace bc::p2p {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;
using testing::within;

EndpointOptions race_options() {
  EndpointOptions o(SecretKey::generate());
  o.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}, {asio::ip::make_address("::1"), 0}};
  return o;
}

asio::awaitable<Result<void>> hold_open(Connection conn) {
  (void)co_await conn.closed();
  co_return Result<void>{};
}

// A loopback UDP socket that reads and drops every datagram: an address where no one answers.
class BlackHole {
 public:
  explicit BlackHole(asio::any_io_executor ex, const char* ip = "127.0.0.1")
      : socket_(ex, {asio::ip::make_address(ip), 0}), buffer_(std::make_shared<std::array<std::uint8_t, 2048>>()) {
    drain();
  }
  ~BlackHole() {
    asio::error_code ec;
    socket_.close(ec);
  }
  asio::ip::udp::endpoint address() const { return socket_.local_endpoint(); }

 private:
  void drain() {
    socket_.async_receive_from(asio::buffer(*buffer_), from_,
                               [this, keep = buffer_](const asio::error_code& ec, std::size_t) {
                                 if (!ec) drain();
                               });
  }
  asio::ip::udp::socket socket_;
  std::shared_ptr<std::array<std::uint8_t, 2048>> buffer_;
  asio::ip::udp::endpoint from_;
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The connect as a caller with a time limit makes it: the limit covers everything.
asio::awaitable<Result<Connection>> connect_within(Endpoint& ep, PeerAddress peer,
                                                   std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto v = co_await (ep.connect(std::move(peer), "test/hold") || t.async_wait(asio::use_awaitable));
  if (v.index() == 1) co_return fail(ErrorCode::cancelled, "the caller's time ran out");
  co_return std::move(std::get<0>(v));
}

detail::Census census(Runtime& rt, const Endpoint& ep) {
  return rt.run(detail::EndpointAccess::census(ep));
}

// Polls (generously: a loaded machine may be slow to run the last handlers) until `holds`.
bool eventually(const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string describe(const detail::Census& c) {
  return "connections " + std::to_string(c.connections) + ", ids " + std::to_string(c.connection_ids) +
         ", sockets " + std::to_string(c.sockets) + ", live connections " +
         std::to_string(c.live_connections) + ", live dials " + std::to_string(c.live_dials);
}

class DialRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = race_options();
    // The client is a stranger here, and a stranger's connection with no stream is closed after
    // 5 s: a check that waits for what a dial left behind would race that with what it waits
    // for. Left to the idle timeout (30 s), the winner outlasts every wait below.
    o.stranger_idle_timeout = 0ms;
    server.emplace(*Endpoint::bind(rt.executor(), o));
    router.emplace(*server);
    router->accept("test/hold", hold_open);
    router->start();
  }
  void TearDown() override {
    if (client) rt.run(client->close());
    rt.run(server->close());
  }
  void make_client(std::chrono::milliseconds attempt_delay = 250ms) {
    auto o = race_options();
    o.attempt_delay = attempt_delay;
    client.emplace(*Endpoint::bind(rt.executor(), o));
  }
  asio::ip::udp::endpoint server_at(bool v6) const {
    for (const auto& a : server->address().direct_addresses)
      if (a.address().is_v6() == v6) return a;
    return {};
  }

  Runtime rt;
  std::optional<Endpoint> server, client;
  std::optional<Router> router;
};

// Each silent address would hold the dial for the whole handshake limit (10 s) if they were
// tried in turn; raced, the live one is reached within the caller's few seconds, and what
// raced it is gone afterwards.
TEST_F(DialRaceTest, SilentAddressesAheadOfTheLiveOneDoNotHoldTheDialBack) {
  make_client();
  for (int silent : {2, 5}) {
    SCOPED_TRACE(std::to_string(silent) + " silent addresses ahead");
    std::vector<std::unique_ptr<BlackHole>> holes;
    PeerAddress peer{server->id(), std::nullopt, {}};
    for (int i = 0; i < silent; ++i) {
      holes.push_back(std::make_unique<BlackHole>(rt.executor()));
      peer.direct_addresses.push_back(holes.back()->address());
    }
    peer.direct_addresses.push_back(server_at(false));
    const auto descriptors = open_descriptors();
    auto conn = rt.run(connect_within(*client, peer, 5s));
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(conn->remote_id(), server->id());
    // The silent addresses' attempts heard nothing, so nothing of them lingers, and the dial
    // with its stagger timer goes too. The caller has its connection before the dial's last
    // handlers ran, and a loaded machine runs them some turns later: waited for, not read once.
    detail::Census c;
    EXPECT_TRUE(eventually([&] {
      c = census(rt, *client);
      return c.connections == 1 && c.live_dials == 0;
    })) << describe(c);
    EXPECT_EQ(c.sockets, 2u);
    EXPECT_EQ(open_descriptors(), descriptors);
    conn->close(0, "");
    EXPECT_TRUE(eventually([&] { return census(rt, *client).connections == 0; }));
  }
}

// With no stagger, the two live addresses of the peer (IPv4 and IPv6) both reach it: the loser
// has heard the peer, so it tells the peer as it goes, and neither side keeps anything of it.
TEST_F(DialRaceTest, ALosingAttemptLeavesNoConnectionTimerOrSocketBehind) {
  make_client(0ms);
  BlackHole hole(rt.executor());
  PeerAddress peer{server->id(), std::nullopt, {hole.address(), server_at(false), server_at(true)}};
  const auto descriptors = open_descriptors();
  auto conn = rt.run(connect_within(*client, peer, 5s));
  ASSERT_TRUE(conn) << conn.error().message;
  detail::Census mine, theirs;
  EXPECT_TRUE(eventually([&] {
    mine = census(rt, *client);
    theirs = census(rt, *server);
    // The only connection objects left are the winner's two halves.
    return mine.connections == 1 && theirs.connections == 1 && mine.live_dials == 0 &&
           mine.live_connections == 2;
  })) << "client: " << describe(mine) << "; server: " << describe(theirs);
  EXPECT_EQ(mine.sockets, 2u);
  EXPECT_EQ(open_descriptors(), descriptors);
  // Once closed, the winner goes too, from both sides (its handle here keeps only the object).
  conn->close(0, "");
  EXPECT_TRUE(eventually([&] {
    mine = census(rt, *client);
    theirs = census(rt, *server);
    return mine.connections == 0 && mine.connection_ids == 0 && theirs.connections == 0 &&
           theirs.connection_ids == 0;
  })) << "client: " << describe(mine) << "; server: " << describe(theirs);
}

// The caller's limit ends the race, however many addresses are still being tried, and nothing
// of them stays.
TEST_F(DialRaceTest, TheCallersDeadlineEndsTheWholeRace) {
  make_client();
  BlackHole a(rt.executor()), b(rt.executor()), c(rt.executor());
  PeerAddress peer{server->id(), std::nullopt, {a.address(), b.address(), c.address()}};
  auto conn = rt.run(connect_within(*client, peer, 1s));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code, ErrorCode::cancelled);
  // Nothing answered, so nothing needs a closing period: by the endpoint's next turn no
  // connection, routed id or dial is left, and the objects (with their timers) follow.
  detail::Census left = census(rt, *client);
  EXPECT_EQ(left.connections, 0u) << describe(left);
  EXPECT_EQ(left.connection_ids, 0u) << describe(left);
  EXPECT_EQ(left.live_dials, 0u) << describe(left);
  EXPECT_TRUE(eventually([&] {
    left = census(rt, *client);
    return left.live_connections == 0;
  })) << describe(left);
}

// Closing the endpoint ends a race under way at once with its reason, and no address is
// dialled after it (a stagger due later finds the endpoint closed).
TEST_F(DialRaceTest, ClosingTheEndpointEndsARaceForGood) {
  make_client();
  BlackHole a(rt.executor()), b(rt.executor()), c(rt.executor()), d(rt.executor());
  PeerAddress peer{server->id(), std::nullopt, {a.address(), b.address(), c.address(), d.address()}};
  using namespace asio::experimental::awaitable_operators;
  auto close_soon = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await client->close();
  };
  auto conn = rt.run([&]() -> asio::awaitable<Result<Connection>> {
    co_return co_await (connect_within(*client, peer, 5s) && close_soon());
  }());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code, ErrorCode::endpoint_closed) << conn.error().message;
  // Past the stagger of every address still to be dialled.
  std::this_thread::sleep_for(1500ms);
  const detail::Census left = census(rt, *client);
  EXPECT_EQ(left.connections, 0u) << describe(left);
  EXPECT_EQ(left.live_dials, 0u) << describe(left);
}

// When every address fails, the dial reports what says most about the peer: an address where
// another key answered (here: another endpoint; on a real host often this machine's own) does
// not hide that the peer itself was silent, so a caller that retries silence still does.
TEST_F(DialRaceTest, ASilentPeerStaysSilentWhenAnotherKeyAnswersElsewhere) {
  auto o = race_options();
  o.handshake_timeout = 500ms;
  client.emplace(*Endpoint::bind(rt.executor(), o));
  auto other = *Endpoint::bind(rt.executor(), race_options());
  Router other_router(other);
  other_router.accept("test/hold", hold_open);
  other_router.start();
  BlackHole hole(rt.executor());
  PeerAddress peer{server->id(), std::nullopt, {hole.address(), other.address().direct_addresses[0]}};
  auto conn = rt.run(client->connect(peer, "test/hold"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code, ErrorCode::no_answer) << conn.error().message;
  rt.run(other.close());
}

TEST(DialOrder, ThePeersLoopbackAndLinkLocalAddressesComeLastAndTheFamiliesAlternate) {
  auto at = [](const char* ip) { return asio::ip::udp::endpoint(asio::ip::make_address(ip), 7); };
  const std::vector<asio::ip::udp::endpoint> written = {
      at("127.0.0.1"), at("169.254.3.4"), at("172.17.0.1"), at("192.168.77.1"),
      at("::1"),       at("2001:db8::5"), at("fe80::1"),    at("::ffff:127.0.0.1")};
  const std::vector<asio::ip::udp::endpoint> dialled = {
      at("172.17.0.1"), at("2001:db8::5"), at("192.168.77.1"), at("127.0.0.1"),
      at("::1"),        at("169.254.3.4"), at("fe80::1"),      at("::ffff:127.0.0.1")};
  EXPECT_EQ(detail::dial_order(written, {}), dialled);
}

// Bridge addresses this machine holds itself (Docker's, libvirt's) are on the peer's machine
// too, but dialling them reaches this machine: one stagger each before the peer's LAN address
// was tried, past a receive's patience with a dozen of them.
TEST(DialOrder, AddressesThisMachineHoldsComeLast) {
  auto at = [](const std::string& ip) { return asio::ip::udp::endpoint(asio::ip::make_address(ip), 7); };
  std::vector<asio::ip::udp::endpoint> written;
  std::vector<asio::ip::address> own;
  for (int i = 17; i < 29; ++i) {
    written.push_back(at("172." + std::to_string(i) + ".0.1"));
    own.push_back(asio::ip::make_address("172." + std::to_string(i) + ".0.1"));
  }
  written.push_back(at("::ffff:172.17.0.1"));  // the same, written as IPv4-mapped
  written.push_back(at("192.168.1.20"));
  written.push_back(at("2001:db8::20"));
  const auto dialled = detail::dial_order(written, own);
  ASSERT_EQ(dialled.size(), written.size());
  EXPECT_EQ(dialled[0], at("192.168.1.20"));
  EXPECT_EQ(dialled[1], at("2001:db8::20"));
  // This machine's addresses (the IPv4-mapped one too) follow, as written.
  EXPECT_TRUE(std::equal(dialled.begin() + 2, dialled.end(), written.begin(), written.end() - 2));
}

// This machine's own interface addresses are found (loopback at least).
TEST(DialOrder, ThisMachinesAddressesAreKnown) {
  const auto own = detail::own_addresses();
  EXPECT_NE(std::find(own.begin(), own.end(), asio::ip::make_address("127.0.0.1")), own.end());
}

// --- a dial's unused path, at the server ----------------------------------------------

// A datagram that starts with a 1-RTT packet: the server's HANDSHAKE_DONE travels in one, and a
// dialler that never gets it cannot confirm that path (the handshake's own packets still pass).
bool one_rtt(std::span<const std::uint8_t> d) { return !d.empty() && !(d[0] & 0x80); }

// Two of a dial's addresses can both bring their handshake to the server, and the one the server
// completes first need not be the one the dialler confirms first. Staged here: the first path's
// HANDSHAKE_DONE never reaches the dialler, and the second path is shut until the server has
// accepted the first. The dialler takes the second. The first, already handed to the server's
// application, must be closed by the dialler, so that the server hears of it at once and its
// application goes on to the connection in use instead of waiting for a stream that never comes.
TEST(DialRaceAtTheServer, APathTheDialDoesNotUseIsClosedAtTheServer) {
  struct Case {
    const char* what;
    const char* first;   // the path the server completes first; the dialler cannot confirm it
    const char* second;  // the path the dialler takes
  } cases[] = {
      {"two IPv4 addresses", "127.0.0.1", "127.0.0.1"},
      {"IPv6 completed first, IPv4 taken", "::1", "127.0.0.1"},
      {"IPv4 completed first, IPv6 taken", "127.0.0.1", "::1"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = *Endpoint::bind(rt.executor(), race_options());
    server.set_accepted_alpns({"test/hold"});
    auto o = race_options();
    o.attempt_delay = 0ms;
    auto client = *Endpoint::bind(rt.executor(), o);
    auto server_at = [&](const char* ip) {
      for (const auto& a : server.address().direct_addresses)
        if (a.address() == asio::ip::make_address(ip)) return a;
      return asio::ip::udp::endpoint{};
    };
    testing::UdpProxy::Options first_options;
    first_options.front_address = first_options.back_address = asio::ip::make_address(c.first);
    first_options.to_client = [](std::span<const std::uint8_t> d) { return !one_rtt(d); };
    testing::UdpProxy first(server_at(c.first), first_options);
    std::atomic<bool> second_open{false};
    testing::UdpProxy::Options second_options;
    second_options.front_address = second_options.back_address = asio::ip::make_address(c.second);
    second_options.to_target = second_options.to_client = [&](std::span<const std::uint8_t>) {
      return second_open.load();
    };
    testing::UdpProxy second(server_at(c.second), second_options);

    const PeerAddress peer{server.id(), std::nullopt, {first.front(), second.front()}};
    auto dialled = std::async(std::launch::async, [&] {
      return rt.run(within(client.connect(peer, "test/hold"), 30s, "the dial"));
    });
    auto unused = rt.run(within(server.accept(), 30s, "the server's first accept"));
    // Where it came from, asked before the dialler can have closed it (a closed one has none).
    const auto unused_paths = unused ? rt.run(unused->paths()) : std::vector<PathInfo>{};
    second_open = true;
    auto conn = dialled.get();
    ASSERT_TRUE(unused) << unused.error().message;
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_EQ(unused_paths.size(), 1u);
    EXPECT_EQ(unused_paths[0].remote, first.back());
    EXPECT_EQ(rt.run(conn->paths()).at(0).remote, second.front());

    // Closed by the dialler, not left to a time-out here (that would end it locally or as idle).
    auto how = rt.run(within(unused->closed(), 30s, "the unused connection"));
    ASSERT_TRUE(how) << how.error().message;
    EXPECT_TRUE(how->kind == CloseInfo::Kind::peer || how->kind == CloseInfo::Kind::transport)
        << "the unused connection was " << how->describe();
    auto used = rt.run(within(server.accept(), 30s, "the server's second accept"));
    ASSERT_TRUE(used) << used.error().message;
    EXPECT_EQ(rt.run(used->paths()).at(0).remote, second.back());

    conn->close(0, "");
    rt.run(client.close());
    rt.run(server.close());
  }
}

// An attempt the dialler gives up before it heard anything may still have reached the server,
// whose answer is only unread: a race's winner on the other socket can be handled first. Staged
// here: the first path's answers never reach the dialler, and the second path is shut until the
// server holds the first path's half of a handshake. The dialler takes the second, and must tell
// the server it gave the first up: left to the server's handshake timeout (a minute here), that
// half outlives every wait, and with the usual 10 s it held a stranger's handshake place as long.
TEST(DialRaceAtTheServer, AnAttemptGivenUpUnheardEndsTheServersHalfToo) {
  struct Case {
    const char* what;
    const char* unheard;  // the path whose answers never reach the dialler
    const char* taken;    // the path the dialler takes
  } cases[] = {
      {"two IPv4 addresses", "127.0.0.1", "127.0.0.1"},
      {"IPv6 unheard, IPv4 taken", "::1", "127.0.0.1"},
      {"IPv4 unheard, IPv6 taken", "127.0.0.1", "::1"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto so = race_options();
    so.handshake_timeout = 60s;
    so.stranger_idle_timeout = 0ms;  // the winner is a stranger's, and has no stream
    auto server = *Endpoint::bind(rt.executor(), so);
    Router router(server);
    router.accept("test/hold", hold_open);
    router.start();
    auto o = race_options();
    o.attempt_delay = 0ms;
    auto client = *Endpoint::bind(rt.executor(), o);
    auto server_at = [&](const char* ip) {
      for (const auto& a : server.address().direct_addresses)
        if (a.address() == asio::ip::make_address(ip)) return a;
      return asio::ip::udp::endpoint{};
    };
    testing::UdpProxy::Options unheard_options;
    unheard_options.front_address = unheard_options.back_address = asio::ip::make_address(c.unheard);
    unheard_options.to_client = [](std::span<const std::uint8_t>) { return false; };
    testing::UdpProxy unheard(server_at(c.unheard), unheard_options);
    std::atomic<bool> taken_open{false};
    testing::UdpProxy::Options taken_options;
    taken_options.front_address = taken_options.back_address = asio::ip::make_address(c.taken);
    taken_options.to_target = taken_options.to_client = [&](std::span<const std::uint8_t>) {
      return taken_open.load();
    };
    testing::UdpProxy taken(server_at(c.taken), taken_options);

    const PeerAddress peer{server.id(), std::nullopt, {unheard.front(), taken.front()}};
    auto dialled = std::async(std::launch::async, [&] {
      return rt.run(within(client.connect(peer, "test/hold"), 30s, "the dial"));
    });
    // The server holds the unheard path's half before the other path can win.
    detail::Census theirs, mine;
    const bool half_held = eventually([&] { return census(rt, server).connections == 1; });
    taken_open = true;
    auto conn = dialled.get();
    ASSERT_TRUE(half_held) << "the unheard path's Initial never reached the server";
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(rt.run(conn->paths()).at(0).remote, taken.front());
    EXPECT_TRUE(eventually([&] {
      mine = census(rt, client);
      theirs = census(rt, server);
      return mine.connections == 1 && theirs.connections == 1;
    })) << "client: " << describe(mine) << "; server: " << describe(theirs);

    conn->close(0, "");
    rt.run(client.close());
    rt.run(server.close());
  }
}

// --- hosts without one address family ---------------------------------------------------

// The kernel's refusal of `family`, and a probe that it holds.
bool refuse_family_in_the_kernel(int family) {
  if (!testing::refuse_family_in_the_kernel(family)) return false;
  const int probe = ::socket(family, SOCK_DGRAM, 0);
  if (probe >= 0) ::close(probe);
  return probe < 0 && errno == EAFNOSUPPORT;
}

// Runs `steps` in a child whose kernel refuses `family`; their report ("" when all held), or
// nullopt when the child could not refuse it.
std::optional<std::string> without_family(int family, const std::function<std::string()>& steps) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) return "fork: " + std::string(std::strerror(errno));
  if (child == 0) {
    ::close(fds[0]);
    const std::string report = refuse_family_in_the_kernel(family) ? steps() : std::string("\x01");
    std::size_t written = 0;
    while (written < report.size()) {
      const ssize_t n = ::write(fds[1], report.data() + written, report.size() - written);
      if (n <= 0) ::_exit(2);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally: " + report;
  if (report == "\x01") return std::nullopt;
  return report;
}

// Two endpoints bound to the given addresses (wildcards of the refused family among them, which
// the filter refuses before anything is bound): both come up with the family they have, advertise
// only it, reach each other over it and do not dial the other family.
std::string two_endpoints_over(const std::vector<asio::ip::udp::endpoint>& binds, bool v6_kept) {
  std::string failures;
  auto expect = [&failures](bool held, const std::string& what) {
    if (!held) failures += what + "\n";
  };
  Runtime rt;
  auto options = [&binds] {
    EndpointOptions o(SecretKey::generate());
    o.bind_addresses = binds;
    return o;
  };
  auto server = Endpoint::bind(rt.executor(), options());
  if (!server) return "server: " + server.error().message;
  auto client = Endpoint::bind(rt.executor(), options());
  if (!client) return "client: " + client.error().message;
  Router router(*server);
  router.accept("test/hold", hold_open);
  router.start();
  const auto advertised = server->address().direct_addresses;
  expect(advertised.size() == 1, "advertised " + std::to_string(advertised.size()) + " addresses");
  for (const auto& a : advertised)
    expect(a.address().is_v6() == v6_kept, "advertised " + a.address().to_string());
  auto conn = rt.run(client->connect(server->address(), "test/hold"));
  expect(conn.has_value(), conn ? "" : "connect: " + conn.error().message);
  if (conn) conn->close(0, "");
  // An address of the missing family is not dialled at all.
  const auto elsewhere = v6_kept ? asio::ip::make_address("127.0.0.1") : asio::ip::make_address("::1");
  PeerAddress other_family{server->id(), std::nullopt, {{elsewhere, advertised.at(0).port()}}};
  auto none = rt.run(client->connect(other_family, "test/hold"));
  expect(!none && none.error().code == ErrorCode::unreachable,
         none ? "dialled the missing family" : "other family: " + none.error().message);
  rt.run(client->close());
  rt.run(server->close());
  return failures;
}

TEST(OneFamily, AnEndpointComesUpWithTheFamilyTheHostHas) {
  const asio::ip::udp::endpoint v4_loopback{asio::ip::make_address("127.0.0.1"), 0};
  const asio::ip::udp::endpoint v6_loopback{asio::ip::make_address("::1"), 0};
  const asio::ip::udp::endpoint v4_any{asio::ip::address_v4::any(), 0};
  const asio::ip::udp::endpoint v6_any{asio::ip::address_v6::any(), 0};
  auto no_v6 = without_family(AF_INET6, [&] { return two_endpoints_over({v4_loopback, v6_any}, false); });
  if (!no_v6) BC_SKIP_UNLESS_CI() << "this kernel takes no seccomp filter";
  EXPECT_EQ(*no_v6, "") << "IPv6 refused";
  auto no_v4 = without_family(AF_INET, [&] { return two_endpoints_over({v4_any, v6_loopback}, true); });
  ASSERT_TRUE(no_v4);
  EXPECT_EQ(*no_v4, "") << "IPv4 refused";
  // Nothing at all to bind: the first wildcard's error.
  auto nothing = without_family(AF_INET6, [&] {
    Runtime rt;
    EndpointOptions o(SecretKey::generate());
    o.bind_addresses = {v6_any};
    auto ep = Endpoint::bind(rt.executor(), o);
    return ep ? std::string("bound") : ep.error().message;
  });
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, "cannot bind UDP ::: Address family not supported by protocol");
  // A family that is there but an address of it that cannot be bound still fails the endpoint.
  Runtime rt;
  EndpointOptions o(SecretKey::generate());
  o.bind_addresses = {v4_loopback, {asio::ip::make_address("192.0.2.1"), 0}};
  auto ep = Endpoint::bind(rt.executor(), o);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().message, "cannot bind UDP 192.0.2.1: Cannot assign requested address");
}

}  // namespace
}  // namespace bc::p2p
