// Moves data between two processes on loopback and prints one line per figure:
//   1. one QUIC stream carrying --bytes (default 1 GiB), and the same over a plain TCP socket
//      pair, with both throughputs, their ratio, and each QUIC side's peak resident memory;
//   2. --conns concurrent QUIC connections (default 10), each moving --conn-bytes (100 MiB).
// Every endpoint binds 127.0.0.1; nothing leaves the machine.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "p2p/address.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"

using namespace bc::p2p;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBlock = 1 << 20;
constexpr const char* kAlpn = "bench/sink";

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void put_line(int fd, const std::string& s) {
  std::string l = s + "\n";
  if (write(fd, l.data(), l.size()) < 0) _exit(3);
}

std::string get_line(int fd) {
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

template <class F>
pid_t fork_child(F&& body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    std::fflush(stdout);
    _exit(0);
  }
  return pid;
}

EndpointOptions loopback() {
  EndpointOptions o(SecretKey::generate());
  o.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  return o;
}

// Receiver: serves the sink protocol (read to the end, answer the byte count) until told to
// stop through its stdin pipe; prints its address first and its peak memory last.
void quic_receiver(int out, int in) {
  asio::io_context io;
  auto ep = Endpoint::bind(io.get_executor(), loopback());
  if (!ep) _exit(4);
  Router router(*ep);
  router.accept(kAlpn, [](Connection conn) -> asio::awaitable<Result<void>> {
    auto s = co_await conn.accept_bi();
    if (!s) co_return std::unexpected(s.error());
    std::vector<std::uint8_t> buf(kBlock);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await s->read(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
      total += *n;
    }
    std::string reply = std::to_string(total);
    std::vector<std::uint8_t> r(reply.begin(), reply.end());
    if (auto w = co_await s->write_all(r); !w) co_return w;
    co_return co_await s->finish();
  });
  router.start();
  put_line(out, format_peer_address(ep->address()));
  std::thread stopper([&] {
    get_line(in);
    asio::post(io, [&] { io.stop(); });
  });
  auto guard = asio::make_work_guard(io);
  io.run();
  stopper.join();
  put_line(out, std::to_string(peak_rss_kib()));
}

asio::awaitable<Result<double>> send_one(Endpoint ep, PeerAddress peer, std::uint64_t bytes) {
  auto start = Clock::now();
  auto conn = co_await ep.connect(peer, kAlpn);
  if (!conn) co_return std::unexpected(conn.error());
  auto s = co_await conn->open_bi();
  if (!s) co_return std::unexpected(s.error());
  std::vector<std::uint8_t> block(kBlock, 0x5a);
  for (std::uint64_t sent = 0; sent < bytes; sent += kBlock) {
    auto part = std::span(block).first(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, bytes - sent)));
    if (auto w = co_await s->write_all(part); !w) co_return std::unexpected(w.error());
  }
  if (auto f = co_await s->finish(); !f) co_return std::unexpected(f.error());
  auto reply = co_await s->read_to_end(64);
  if (!reply) co_return std::unexpected(reply.error());
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  conn->close(0, "done");
  if (std::string(reply->begin(), reply->end()) != std::to_string(bytes))
    co_return fail(ErrorCode::io, "the receiver counted a different number of bytes");
  co_return secs;
}

// Sender: `conns` connections at once, each moving `bytes`; reports the seconds each took.
void quic_sender(int out, const std::string& address, int conns, std::uint64_t bytes) {
  asio::io_context io;
  auto ep = Endpoint::bind(io.get_executor(), loopback());
  auto peer = parse_peer_address(address);
  if (!ep || !peer) _exit(4);
  std::vector<std::string> results(static_cast<std::size_t>(conns));
  int left = conns;
  auto wall = Clock::now();
  for (int i = 0; i < conns; ++i) {
    asio::co_spawn(io, send_one(*ep, *peer, bytes),
                   [&, i](std::exception_ptr e, Result<double> r) {
                     results[static_cast<std::size_t>(i)] =
                         e ? "error exception" : r ? std::to_string(*r) : "error " + r.error().message;
                     if (--left == 0) asio::co_spawn(io, ep->close(), asio::detached);
                   });
  }
  io.run();
  double total = std::chrono::duration<double>(Clock::now() - wall).count();
  for (auto& r : results) put_line(out, r);
  put_line(out, std::to_string(total));
  put_line(out, std::to_string(peak_rss_kib()));
}

struct QuicRun {
  std::vector<std::string> per_connection;
  double wall = 0;
  long sender_rss = 0, receiver_rss = 0;
};

QuicRun run_quic(int conns, std::uint64_t bytes) {
  int r_out[2], r_in[2], s_out[2];
  if (pipe(r_out) || pipe(r_in) || pipe(s_out)) _exit(5);
  pid_t receiver = fork_child([&] { quic_receiver(r_out[1], r_in[0]); });
  std::string address = get_line(r_out[0]);
  pid_t sender = fork_child([&] { quic_sender(s_out[1], address, conns, bytes); });
  QuicRun run;
  for (int i = 0; i < conns; ++i) run.per_connection.push_back(get_line(s_out[0]));
  run.wall = std::stod(get_line(s_out[0]));
  run.sender_rss = std::stol(get_line(s_out[0]));
  put_line(r_in[1], "stop");
  run.receiver_rss = std::stol(get_line(r_out[0]));
  waitpid(sender, nullptr, 0);
  waitpid(receiver, nullptr, 0);
  return run;
}

double run_tcp(std::uint64_t bytes) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), len) || listen(lfd, 1) ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len))
    _exit(6);
  int s_out[2];
  if (pipe(s_out)) _exit(5);
  pid_t receiver = fork_child([&] {
    int c = accept(lfd, nullptr, nullptr);
    std::vector<char> buf(kBlock);
    std::uint64_t total = 0;
    for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;) total += static_cast<std::uint64_t>(n);
    char ok = total == bytes ? 'y' : 'n';
    if (write(c, &ok, 1) != 1) _exit(7);
    close(c);
  });
  close(lfd);
  pid_t sender = fork_child([&] {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) _exit(8);
    std::vector<char> block(kBlock, 0x5a);
    auto start = Clock::now();
    for (std::uint64_t sent = 0; sent < bytes;) {
      ssize_t n = write(c, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, bytes - sent)));
      if (n <= 0) _exit(9);
      sent += static_cast<std::uint64_t>(n);
    }
    shutdown(c, SHUT_WR);
    char ok = 0;
    if (read(c, &ok, 1) != 1 || ok != 'y') _exit(10);
    put_line(s_out[1], std::to_string(std::chrono::duration<double>(Clock::now() - start).count()));
  });
  double secs = std::stod(get_line(s_out[0]));
  waitpid(sender, nullptr, 0);
  waitpid(receiver, nullptr, 0);
  return secs;
}

double mb_per_s(std::uint64_t bytes, double secs) { return static_cast<double>(bytes) / secs / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t bytes = 1ull << 30, conn_bytes = 100ull << 20;
  int conns = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bytes") bytes = std::stoull(argv[i + 1]);
    else if (a == "--conns") conns = std::stoi(argv[i + 1]);
    else if (a == "--conn-bytes") conn_bytes = std::stoull(argv[i + 1]);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  auto quic = run_quic(1, bytes);
  if (quic.per_connection[0].starts_with("error")) {
    std::printf("quic one stream: %s\n", quic.per_connection[0].c_str());
    return 1;
  }
  double quic_secs = std::stod(quic.per_connection[0]);
  double tcp_secs = run_tcp(bytes);
  double q = mb_per_s(bytes, quic_secs), t = mb_per_s(bytes, tcp_secs);
  std::printf("quic one stream, %llu bytes: %.0f MB/s (%.2f s)\n", static_cast<unsigned long long>(bytes), q, quic_secs);
  std::printf("tcp socket pair, %llu bytes: %.0f MB/s (%.2f s)\n", static_cast<unsigned long long>(bytes), t, tcp_secs);
  std::printf("quic/tcp throughput ratio: %.2f\n", q / t);
  std::printf("quic sender peak rss: %.1f MiB\n", static_cast<double>(quic.sender_rss) / 1024);
  std::printf("quic receiver peak rss: %.1f MiB\n", static_cast<double>(quic.receiver_rss) / 1024);

  auto many = run_quic(conns, conn_bytes);
  double slowest = 0, fastest = 1e9;
  int failed = 0;
  for (const auto& r : many.per_connection) {
    if (r.starts_with("error")) {
      ++failed;
      std::printf("quic connection failed: %s\n", r.c_str());
      continue;
    }
    double s = std::stod(r);
    slowest = std::max(slowest, s);
    fastest = std::min(fastest, s);
  }
  std::printf("quic %d concurrent connections x %llu bytes: %d completed, %.0f MB/s aggregate (%.2f s)\n",
              conns, static_cast<unsigned long long>(conn_bytes), conns - failed,
              mb_per_s(conn_bytes * static_cast<std::uint64_t>(conns - failed), many.wall), many.wall);
  std::printf("quic concurrent connections, fastest/slowest: %.2f s / %.2f s\n", fastest, slowest);
  std::printf("quic concurrent peak rss, sender/receiver: %.1f MiB / %.1f MiB\n",
              static_cast<double>(many.sender_rss) / 1024, static_cast<double>(many.receiver_rss) / 1024);
  return failed == 0 ? 0 : 1;
}
