// One QUIC stream between two endpoints on loopback, first on the direct path and then through
// a brindlecove-relay process (the dialler is given only the relay), in the same run:
//   relay_bench [--bytes N] [--limited-bytes M]   (default 512 MiB, 200 MiB)
// prints each throughput and their ratio, then one stream of M bytes through a relay that limits
// each client to 16 MiB/s (its default), in MiB/s beside the limit: the limit holds, and the
// relay carries close to it. The endpoints live in this process, each on its own
// io_context and thread; the relay is its own process. Everything binds 127.0.0.1.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.hpp"

using namespace bc::p2p;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

constexpr const char* kAlpn = "bench/relay-sink";

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(io, std::move(a), [&p](std::exception_ptr e, T v) {
      if (e) std::terminate();
      p.set_value(std::move(v));
    });
    return f.get();
  }
};

asio::awaitable<bool> sink(Endpoint ep) {
  auto conn = co_await ep.accept();
  if (!conn) co_return false;
  auto s = co_await conn->accept_bi();
  if (!s) co_return false;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n) co_return false;
    if (*n == 0) break;
  }
  std::uint8_t done = 1;
  if (!co_await s->write_all(std::span(&done, 1)) || !co_await s->finish()) co_return false;
  (void)co_await conn->closed();
  co_return true;
}

asio::awaitable<double> source(Endpoint ep, PeerAddress peer, std::uint64_t total) {
  auto conn = co_await ep.connect(peer, kAlpn);
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().message.c_str());
    co_return -1;
  }
  auto start = Clock::now();
  auto s = co_await conn->open_bi();
  if (!s) co_return -1;
  std::vector<std::uint8_t> buf(1 << 20, 0x5a);
  for (std::uint64_t sent = 0; sent < total;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
    if (!co_await s->write_all(std::span(buf.data(), n))) co_return -1;
    sent += n;
  }
  if (!co_await s->finish()) co_return -1;
  auto answer = co_await s->read_to_end(1);
  if (!answer) co_return -1;
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  conn->close(0, "done");
  co_return static_cast<double>(total) / secs / 1e6;
}

// Starts a relay with the given per-client rate limit (0: none) and returns its URL (its first
// line of output).
std::string start_relay(pid_t& pid, std::uint64_t max_rate) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args{BC_RELAY_BINARY, "--listen", "127.0.0.1:0", "--max-rate", std::to_string(max_rate),
                                "--max-queued", std::to_string(16 << 20)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  return line;
}

asio::awaitable<bool> shut(Endpoint ep) {
  co_await ep.close();
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t total = 512ull << 20, limited_total = 200ull << 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bytes") == 0) total = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--limited-bytes") == 0) limited_total = std::stoull(argv[i + 1]);
  }
  pid_t relay_pid = -1;
  std::string url = start_relay(relay_pid, 0);
  if (!url.starts_with("relay://")) {
    std::fprintf(stderr, "the relay did not start\n");
    return 1;
  }
  Loop la, lb;
  bool punch = false;
  auto options = [&] {
    EndpointOptions o(SecretKey::generate());
    o.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
    o.relay_urls = {url};
    // On loopback a relayed connection would find the direct path at once and move onto it;
    // the relay figure is of the relay.
    o.hole_punching = punch;
    return o;
  };
  auto a = *Endpoint::bind(la.io.get_executor(), options());
  auto b = *Endpoint::bind(lb.io.get_executor(), options());
  b.set_accepted_alpns({kAlpn});
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!(a.online() && b.online()) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!(a.online() && b.online())) {
    std::fprintf(stderr, "not online through %s\n", url.c_str());
    return 1;
  }

  auto measure = [&](PeerAddress peer) {
    auto served = std::async(std::launch::async, [&] { return lb.run(sink(b)); });
    double mbps = la.run(source(a, peer, total));
    served.get();
    return mbps;
  };
  PeerAddress direct = b.address();
  direct.relay_url.reset();
  PeerAddress relayed = b.address();
  relayed.direct_addresses.clear();
  double d = measure(direct);
  double r = measure(relayed);
  double mib = static_cast<double>(total) / (1 << 20);
  std::printf("one stream, %.0f MiB, direct path: %.0f MB/s\n", mib, d);
  std::printf("one stream, %.0f MiB, through the relay: %.0f MB/s (%.2f of direct)\n", mib, r,
              d > 0 ? r / d : 0.0);
  la.run(shut(a));
  lb.run(shut(b));

  // The same dial through the relay alone, with hole punching: the connection starts relayed
  // and moves to the direct path early in the transfer.
  punch = true;
  a = *Endpoint::bind(la.io.get_executor(), options());
  b = *Endpoint::bind(lb.io.get_executor(), options());
  b.set_accepted_alpns({kAlpn});
  deadline = Clock::now() + std::chrono::seconds(10);
  while (!(a.online() && b.online()) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  PeerAddress punched = b.address();
  punched.direct_addresses.clear();
  double p = measure(punched);
  std::printf("one stream, %.0f MiB, dialled through the relay with hole punching: %.0f MB/s (%.2f of direct)\n",
              mib, p, d > 0 ? p / d : 0.0);
  la.run(shut(a));
  lb.run(shut(b));
  punch = false;
  kill(relay_pid, SIGTERM);
  waitpid(relay_pid, nullptr, 0);

  constexpr std::uint64_t kLimit = 16 << 20;
  pid_t limited_pid = -1;
  std::string limited_url = start_relay(limited_pid, kLimit);
  url = limited_url;
  auto a2 = *Endpoint::bind(la.io.get_executor(), options());
  auto b2 = *Endpoint::bind(lb.io.get_executor(), options());
  b2.set_accepted_alpns({kAlpn});
  deadline = Clock::now() + std::chrono::seconds(10);
  while (!(a2.online() && b2.online()) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  PeerAddress limited = b2.address();
  limited.direct_addresses.clear();
  auto served = std::async(std::launch::async, [&] { return lb.run(sink(b2)); });
  double l = la.run(source(a2, limited, limited_total));
  served.get();
  std::printf("one stream, %.0f MiB, through a relay limiting clients to %.0f MiB/s: %.1f MiB/s (%.2f of the limit)\n",
              static_cast<double>(limited_total) / (1 << 20), static_cast<double>(kLimit) / (1 << 20),
              l * 1e6 / (1 << 20), l * 1e6 / static_cast<double>(kLimit));
  la.run(shut(a2));
  lb.run(shut(b2));
  kill(limited_pid, SIGTERM);
  waitpid(limited_pid, nullptr, 0);
  return d > 0 && r > 0 && l > 0 ? 0 : 1;
}
