// Time from Endpoint::connect to an established connection when the peer lists addresses where
// no one answers ahead of its live one, against the live address alone, in one run:
//   connect with 0, 2 and 5 dead addresses ahead (median of --rounds, default 11, and the worst),
//   each against the plain connect, and the difference of the medians.
// The cases take turns round by round, so load on the machine falls on all of them alike. Both
// endpoints live in this process and bind 127.0.0.1; the dead addresses are loopback UDP sockets
// that read and drop every datagram. Nothing leaves the machine.
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"
#include "p2p/testing/support.hpp"

using namespace bc::p2p;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAlpn = "bench/hold";

asio::awaitable<Result<void>> hold(Connection conn) {
  (void)co_await conn.closed();
  co_return Result<void>{};
}

class DeadAddress {
 public:
  explicit DeadAddress(asio::any_io_executor ex)
      : socket_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    drain();
  }
  asio::ip::udp::endpoint address() const { return socket_.local_endpoint(); }

 private:
  void drain() {
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](const asio::error_code& ec, std::size_t) {
      if (!ec) drain();
    });
  }
  asio::ip::udp::socket socket_;
  std::array<char, 2048> buffer_{};
  asio::ip::udp::endpoint from_;
};

EndpointOptions loopback(SecretKey key) {
  EndpointOptions o(std::move(key));
  o.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  o.relay_urls.clear();
  o.publish_address = false;
  return o;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

  bc::p2p::testing::Runtime rt;
  auto server = Endpoint::bind(rt.executor(), loopback(SecretKey::generate()));
  auto client = Endpoint::bind(rt.executor(), loopback(SecretKey::generate()));
  if (!server || !client) {
    std::fprintf(stderr, "cannot bind: %s\n", (!server ? server.error() : client.error()).message.c_str());
    return 1;
  }
  Router router(*server);
  router.accept(kAlpn, hold);
  router.start();
  std::vector<std::unique_ptr<DeadAddress>> dead;
  for (int i = 0; i < 5; ++i) dead.push_back(std::make_unique<DeadAddress>(rt.executor()));

  const std::vector<int> cases = {0, 2, 5};
  std::vector<std::vector<double>> times(cases.size());
  for (int round = 0; round < rounds + 1; ++round) {  // round 0 warms up and is not counted
    for (std::size_t k = 0; k < cases.size(); ++k) {
      PeerAddress peer = server->address();
      for (int d = cases[k] - 1; d >= 0; --d)
        peer.direct_addresses.insert(peer.direct_addresses.begin(), dead[static_cast<std::size_t>(d)]->address());
      const auto start = Clock::now();
      auto conn = rt.run(client->connect(peer, kAlpn));
      const auto took = Clock::now() - start;
      if (!conn) {
        std::fprintf(stderr, "connect with %d dead addresses failed: %s\n", cases[k], conn.error().message.c_str());
        return 1;
      }
      conn->close(0, "");
      if (round > 0) times[k].push_back(ms(took));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double plain = median(times[0]);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const double med = median(times[k]);
    const double worst = *std::max_element(times[k].begin(), times[k].end());
    if (cases[k] == 0)
      std::printf("connect, live address alone          median %8.1f ms  worst %8.1f ms  (%d rounds)\n",
                  med, worst, rounds);
    else
      std::printf("connect, %d dead addresses ahead      median %8.1f ms  worst %8.1f ms  "
                  "median %+.1f ms against the live address alone (target: within 1500 ms)\n",
                  cases[k], med, worst, med - plain);
  }

  dead.clear();
  rt.run(client->close());
  rt.run(server->close());
  return 0;
}
