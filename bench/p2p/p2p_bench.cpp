// Moves data between two processes on loopback and prints one line per figure:
//   1. --rounds (default 5) rounds of one QUIC stream carrying --bytes (default 1 GiB) and the
//      same over a plain TCP socket pair, one line per round with both throughputs, their ratio
//      and each side's CPU seconds; then the medians and ranges, and each QUIC side's peak
//      resident memory;
//   2. --conns concurrent QUIC connections (default 10; 0 skips this), each moving --conn-bytes
//      (100 MiB), in up to three rounds.
// Every endpoint binds 127.0.0.1; nothing leaves the machine.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <arpa/inet.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "p2p/address.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"

using namespace bc::p2p;
using Clock = std::chrono::steady_clock;

namespace {

// The size of one read or write call, 1 MiB, shared by the QUIC and TCP sides so that both hand
// data over in equal pieces.
constexpr std::size_t kBlock = 1 << 20;
// The receiver registers its handler under this name and the sender connects with it, so the two
// must agree.
constexpr const char* kAlpn = "bench/sink";

// Linux gives ru_maxrss in KiB, hence the division by 1024 where main prints MiB.
long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// User plus system time of the whole process, including its threads. Each side runs in its own
// forked child, so the figure belongs to that side alone.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Instructions this process (and threads it starts) executes, user and kernel, from the
// hardware counter: unlike seconds, it does not change with what else runs on the machine.
// Where the kernel refuses the counter (no PMU, perf_event_paranoid), it reads -1; where only
// user space may be counted, it counts that.
class InstructionCounter {
 public:
  // Tries first with the kernel counted, then with user space only, and keeps the first counter
  // that opens. Process 0 and CPU -1 mean the caller on whichever core it runs. The inherit flag
  // covers threads started afterwards, so the counter has to be built before them.
  InstructionCounter() {
    for (bool user_only : {false, true}) {
      perf_event_attr attr{};
      attr.size = sizeof(attr);
      attr.type = PERF_TYPE_HARDWARE;
      attr.config = PERF_COUNT_HW_INSTRUCTIONS;
      attr.inherit = 1;
      attr.exclude_kernel = user_only;
      attr.exclude_hv = 1;
      fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
      if (fd_ >= 0) return;
    }
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  // Gives -1 both when no counter was opened and when the read came back short.
  long long read_count() const {
    long long v = -1;
    if (fd_ < 0 || read(fd_, &v, sizeof(v)) != sizeof(v)) return -1;
    return v;
  }

 private:
  int fd_ = -1;
};

// Children report to the parent as text lines over pipes, and the reader takes them strictly by
// position. A failed write ends the calling process with code 3.
void put_line(int fd, const std::string& s) {
  std::string l = s + "\n";
  if (write(fd, l.data(), l.size()) < 0) _exit(3);
}

// Reads one byte at a time so that nothing beyond the newline is taken from the pipe; the next
// call then starts exactly at the next line. At end of input it returns what it has, possibly an
// empty string.
std::string get_line(int fd) {
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

// Runs body in a child and returns its process id to the parent. The child leaves through _exit,
// so it does not go on into the parent's code or run the exit handlers it inherited; stdout is
// flushed by hand because _exit does not do that.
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

// Port 0 lets the system choose a free port, and the fresh key gives each endpoint its own
// identity.
EndpointOptions loopback() {
  EndpointOptions o(SecretKey::generate());
  o.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  return o;
}

// Receiver: serves the sink protocol (read to the end, answer the byte count) until told to
// stop through its stdin pipe; prints its address first and its peak memory last.
void quic_receiver(int out, int in) {
  // Built before the endpoint and the stopper thread, so that whatever threads start later are
  // counted.
  InstructionCounter instructions;
  asio::io_context io;
  auto ep = Endpoint::bind(io.get_executor(), loopback());
  if (!ep) _exit(4);
  Router router(*ep);
  router.accept(kAlpn, [](Connection conn) -> asio::awaitable<Result<void>> {
    auto s = co_await conn.accept_bi();
    if (!s) co_return std::unexpected(s.error());
    // One 1 MiB buffer per connection, so ten connections at once add about 10 MiB to the
    // receiver's peak memory.
    std::vector<std::uint8_t> buf(kBlock);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await s->read(buf);
      if (!n) co_return std::unexpected(n.error());
      // A read of zero bytes is the end of the stream, reached after the sender's finish().
      if (*n == 0) break;
      total += *n;
    }
    std::string reply = std::to_string(total);
    std::vector<std::uint8_t> r(reply.begin(), reply.end());
    if (auto w = co_await s->write_all(r); !w) co_return w;
    // Finishing our direction is what lets the sender's read_to_end return.
    co_return co_await s->finish();
  });
  router.start();
  // The parent waits for this line before it starts the sender, so it must be the first one
  // written and come after the router has started.
  put_line(out, format_peer_address(ep->address()));
  // The pipe read blocks, so it gets a thread of its own. The stop is posted to the loop and takes
  // effect there, once the parent's line has arrived.
  std::thread stopper([&] {
    get_line(in);
    asio::post(io, [&] { io.stop(); });
  });
  // Keeps run() from returning while no connection is open, such as before the sender starts; the
  // posted stop ends it.
  auto guard = asio::make_work_guard(io);
  io.run();
  stopper.join();
  // run_quic reads memory, CPU seconds and instructions in this order.
  put_line(out, std::to_string(peak_rss_kib()));
  put_line(out, std::to_string(cpu_seconds()));
  put_line(out, std::to_string(instructions.read_count()));
}

// Moves `bytes` over one new connection and returns the seconds from before the connect until the
// receiver's count has come back. Waiting for that answer makes the time cover delivery, not just
// handing data to local buffers. A count that differs from `bytes` turns the run into an error.
asio::awaitable<Result<double>> send_one(Endpoint ep, PeerAddress peer, std::uint64_t bytes) {
  auto start = Clock::now();
  auto conn = co_await ep.connect(peer, kAlpn);
  if (!conn) co_return std::unexpected(conn.error());
  auto s = co_await conn->open_bi();
  if (!s) co_return std::unexpected(s.error());
  std::vector<std::uint8_t> block(kBlock, 0x5a);
  for (std::uint64_t sent = 0; sent < bytes; sent += kBlock) {
    // The last slice may be short: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    auto slice = std::span(block).first(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, bytes - sent)));
    if (auto w = co_await s->write_all(slice); !w) co_return std::unexpected(w.error());
  }
  if (auto f = co_await s->finish(); !f) co_return std::unexpected(f.error());
  // 64 bytes is ample for the answer, since a 64-bit count has at most 20 decimal digits.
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
  InstructionCounter instructions;
  asio::io_context io;
  auto ep = Endpoint::bind(io.get_executor(), loopback());
  auto peer = parse_peer_address(address);
  if (!ep || !peer) _exit(4);
  // Sized up front so that each completion writes to its own index. Connections may end in any
  // order and are still reported in the order they were started.
  std::vector<std::string> results(static_cast<std::size_t>(conns));
  // Needs no lock: the completions run on io, and this thread alone calls run() on it.
  int left = conns;
  auto wall = Clock::now();
  for (int i = 0; i < conns; ++i) {
    asio::co_spawn(io, send_one(*ep, *peer, bytes),
                   [&, i](std::exception_ptr e, Result<double> r) {
                     // Either the seconds as text or a text starting with "error"; main tells them
                     // apart by that prefix.
                     results[static_cast<std::size_t>(i)] =
                         e ? "error exception" : r ? std::to_string(*r) : "error " + r.error().message;
                     // The last connection to end closes the endpoint, after which run() can drain
                     // and return. Closing earlier would cut off the others.
                     if (--left == 0) asio::co_spawn(io, ep->close(), asio::detached);
                   });
  }
  io.run();
  // Taken after run() returns, so it spans the slowest connection and the closing of the endpoint.
  double total = std::chrono::duration<double>(Clock::now() - wall).count();
  for (auto& r : results) put_line(out, r);
  put_line(out, std::to_string(total));
  put_line(out, std::to_string(peak_rss_kib()));
  put_line(out, std::to_string(cpu_seconds()));
  put_line(out, std::to_string(instructions.read_count()));
}

// The figures of one run as the two children reported them. An entry of per_connection is seconds
// or an error text, memory is in KiB, and instruction counts are -1 where no counter was
// available.
struct QuicRun {
  std::vector<std::string> per_connection;
  double wall = 0;
  long sender_rss = 0, receiver_rss = 0;
  double sender_cpu = 0, receiver_cpu = 0;
  long long sender_instructions = -1, receiver_instructions = -1;
};

// Runs one receiver and one sender process and collects their lines. The order is fixed: the
// receiver's address is needed to start the sender, and the receiver is stopped after the sender
// has reported.
QuicRun run_quic(int conns, std::uint64_t bytes) {
  // r_out carries lines from the receiver, r_in carries the stop line to it, and s_out carries
  // lines from the sender.
  int r_out[2], r_in[2], s_out[2];
  if (pipe(r_out) || pipe(r_in) || pipe(s_out)) _exit(5);
  pid_t receiver = fork_child([&] { quic_receiver(r_out[1], r_in[0]); });
  std::string address = get_line(r_out[0]);
  pid_t sender = fork_child([&] { quic_sender(s_out[1], address, conns, bytes); });
  QuicRun run;
  // These reads mirror the put_line calls at the end of quic_sender; a line added or moved there
  // must change here too.
  for (int i = 0; i < conns; ++i) run.per_connection.push_back(get_line(s_out[0]));
  run.wall = std::stod(get_line(s_out[0]));
  run.sender_rss = std::stol(get_line(s_out[0]));
  run.sender_cpu = std::stod(get_line(s_out[0]));
  run.sender_instructions = std::stoll(get_line(s_out[0]));
  // The receiver writes its totals only after this line. By now the sender has printed its last
  // figure, so no transfer is still under way.
  put_line(r_in[1], "stop");
  run.receiver_rss = std::stol(get_line(r_out[0]));
  run.receiver_cpu = std::stod(get_line(r_out[0]));
  run.receiver_instructions = std::stoll(get_line(r_out[0]));
  // Collects both children, so that none are left as zombies when the next round starts.
  waitpid(sender, nullptr, 0);
  waitpid(receiver, nullptr, 0);
  for (int fd : {r_out[0], r_out[1], r_in[0], r_in[1], s_out[0], s_out[1]}) close(fd);
  return run;
}

struct TcpRun {
  double secs = 0;
  double sender_cpu = 0, receiver_cpu = 0;
  long long sender_instructions = -1, receiver_instructions = -1;
};

// The baseline: the same number of bytes through a plain TCP connection between two child
// processes, with the same block size and a one-byte verdict at the end.
TcpRun run_tcp(std::uint64_t bytes) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port in addr is zero, so bind picks a free one and getsockname writes it back for the
  // sender to use. Listening starts before either fork, so a sender that connects early waits in
  // the queue and is not refused.
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), len) || listen(lfd, 1) ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len))
    _exit(6);
  int s_out[2], r_out[2];
  if (pipe(s_out) || pipe(r_out)) _exit(5);
  pid_t receiver = fork_child([&] {
    InstructionCounter instructions;
    int c = accept(lfd, nullptr, nullptr);
    std::vector<char> buf(kBlock);
    std::uint64_t total = 0;
    // Ends when read returns 0, which follows from the sender shutting down its writing side.
    for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;)
      total += static_cast<std::uint64_t>(n);
    char ok = total == bytes ? 'y' : 'n';
    if (write(c, &ok, 1) != 1) _exit(7);
    close(c);
    put_line(r_out[1], std::to_string(cpu_seconds()));
    put_line(r_out[1], std::to_string(instructions.read_count()));
  });
  // Drops the parent's copy; the receiver holds its own from the fork.
  close(lfd);
  pid_t sender = fork_child([&] {
    InstructionCounter instructions;
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) _exit(8);
    std::vector<char> block(kBlock, 0x5a);
    // This clock starts once the connection stands, whereas send_one starts its clock before
    // connecting.
    auto start = Clock::now();
    for (std::uint64_t sent = 0; sent < bytes;) {
      // write may take less than it is offered, so the count moves on by what was accepted.
      ssize_t n = write(c, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, bytes - sent)));
      if (n <= 0) _exit(9);
      sent += static_cast<std::uint64_t>(n);
    }
    // Closes the writing direction alone: the receiver sees the end of the data, and its verdict
    // can still be read here.
    shutdown(c, SHUT_WR);
    char ok = 0;
    if (read(c, &ok, 1) != 1 || ok != 'y') _exit(10);
    put_line(s_out[1], std::to_string(std::chrono::duration<double>(Clock::now() - start).count()));
    put_line(s_out[1], std::to_string(cpu_seconds()));
    put_line(s_out[1], std::to_string(instructions.read_count()));
  });
  TcpRun run;
  run.secs = std::stod(get_line(s_out[0]));
  run.sender_cpu = std::stod(get_line(s_out[0]));
  run.sender_instructions = std::stoll(get_line(s_out[0]));
  run.receiver_cpu = std::stod(get_line(r_out[0]));
  run.receiver_instructions = std::stoll(get_line(r_out[0]));
  waitpid(sender, nullptr, 0);
  waitpid(receiver, nullptr, 0);
  for (int fd : {s_out[0], s_out[1], r_out[0], r_out[1]}) close(fd);
  return run;
}

// Decimal megabytes: 1 GiB in 2 s is 1073741824 / 2 / 1e6, about 537 MB/s.
double mb_per_s(std::uint64_t bytes, double secs) { return static_cast<double>(bytes) / secs / 1e6; }

}  // namespace

// Takes a copy, so the sort leaves the caller's vector alone; main relies on this, as it holds
// iterators to the smallest and largest values while calling. An even count averages the middle
// two: {4, 1, 3, 2} gives 2.5. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
  std::uint64_t bytes = 1ull << 30, conn_bytes = 100ull << 20;
  int conns = 10, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bytes") bytes = std::stoull(argv[i + 1]);
    else if (a == "--conns") conns = std::stoi(argv[i + 1]);
    else if (a == "--conn-bytes") conn_bytes = std::stoull(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::max(1, std::stoi(argv[i + 1]));
  }
  // With line buffering no finished line is still pending at a fork, where the child would inherit
  // it and print it a second time.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto ull = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };

  // QUIC and TCP alternate, so that a change in the machine's load falls on both alike.
  std::vector<double> ratios, cpu_ratios, quic_rates, tcp_rates, sender_ipb, receiver_ipb;
  long sender_rss = 0, receiver_rss = 0;
  for (int r = 1; r <= rounds; ++r) {
    auto quic = run_quic(1, bytes);
    // Checked before the text is parsed as a number. One failed transfer here ends the whole bench
    // with status 1.
    if (quic.per_connection[0].starts_with("error")) {
      std::printf("quic one stream: %s\n", quic.per_connection[0].c_str());
      return 1;
    }
    auto tcp = run_tcp(bytes);
    double q = mb_per_s(bytes, std::stod(quic.per_connection[0])), t = mb_per_s(bytes, tcp.secs);
    // Bytes per CPU second of the busier side of each: what each transport costs, which moves
    // far less with the load other processes put on the machine than the wall-clock rate does.
    double q_cpu = mb_per_s(bytes, std::max(quic.sender_cpu, quic.receiver_cpu));
    double t_cpu = mb_per_s(bytes, std::max(tcp.sender_cpu, tcp.receiver_cpu));
    std::printf(
        "round %d: quic %.0f MB/s, tcp %.0f MB/s, ratio %.2f; cpu s quic %.2f/%.2f, tcp %.2f/%.2f "
        "(sender/receiver); per busier-side cpu s: quic %.0f MB, tcp %.0f MB, ratio %.2f\n",
        r, q, t, q / t, quic.sender_cpu, quic.receiver_cpu, tcp.sender_cpu, tcp.receiver_cpu, q_cpu,
        t_cpu, q_cpu / t_cpu);
    if (quic.sender_instructions >= 0 && quic.receiver_instructions >= 0) {
      const auto per_byte = [&](long long n) {
        return static_cast<double>(n) / static_cast<double>(bytes);
      };
      std::printf(
          "round %d: instructions per byte, quic %.2f/%.2f, tcp %.2f/%.2f (sender/receiver)\n", r,
          per_byte(quic.sender_instructions), per_byte(quic.receiver_instructions),
          per_byte(tcp.sender_instructions), per_byte(tcp.receiver_instructions));
      // Kept only for rounds in which both QUIC sides had a counter, so these medians may rest on
      // fewer rounds than the others, or be left out.
      sender_ipb.push_back(per_byte(quic.sender_instructions));
      receiver_ipb.push_back(per_byte(quic.receiver_instructions));
    }
    ratios.push_back(q / t);
    cpu_ratios.push_back(q_cpu / t_cpu);
    quic_rates.push_back(q);
    tcp_rates.push_back(t);
    // The highest peak over the rounds is kept, not a median.
    sender_rss = std::max(sender_rss, quic.sender_rss);
    receiver_rss = std::max(receiver_rss, quic.receiver_rss);
  }
  auto [qmin, qmax] = std::minmax_element(quic_rates.begin(), quic_rates.end());
  auto [tmin, tmax] = std::minmax_element(tcp_rates.begin(), tcp_rates.end());
  auto [rmin, rmax] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("quic one stream, %llu bytes: %.0f MB/s median of %d (%.0f-%.0f)\n", ull(bytes),
              median(quic_rates), rounds, *qmin, *qmax);
  std::printf("tcp socket pair, %llu bytes: %.0f MB/s median of %d (%.0f-%.0f)\n", ull(bytes),
              median(tcp_rates), rounds, *tmin, *tmax);
  // The median of the per-round ratios, each from a QUIC and a TCP run made back to back; it can
  // differ from the ratio of the two medians above.
  std::printf("quic/tcp throughput ratio: %.2f median (%.2f-%.2f)\n", median(ratios), *rmin, *rmax);
  std::printf("quic/tcp bytes per cpu second of the busier side: %.2f median\n",
              median(cpu_ratios));
  if (!sender_ipb.empty())
    std::printf("quic instructions per byte, sender/receiver: %.2f / %.2f median\n",
                median(sender_ipb), median(receiver_ipb));
  std::printf("quic sender peak rss: %.1f MiB\n", static_cast<double>(sender_rss) / 1024);
  std::printf("quic receiver peak rss: %.1f MiB\n", static_cast<double>(receiver_rss) / 1024);
  // With no connections asked for, the single-stream figures are the whole result.
  if (conns <= 0) return 0;

  int failed = 0;
  std::vector<double> aggregates;
  // At least one round, since rounds is 1 or more, and at most three.
  for (int r = 1; r <= std::min(rounds, 3); ++r) {
    auto many = run_quic(conns, conn_bytes);
    double slowest = 0, fastest = 1e9;
    int round_failed = 0;
    for (const auto& c : many.per_connection) {
      // Failed connections are printed and counted, and stay out of the fastest and slowest times.
      if (c.starts_with("error")) {
        ++round_failed;
        std::printf("quic connection failed: %s\n", c.c_str());
        continue;
      }
      double secs = std::stod(c);
      slowest = std::max(slowest, secs);
      fastest = std::min(fastest, secs);
    }
    failed += round_failed;
    // Counts the bytes of completed connections over the wall time of the whole group. With 10
    // connections of 100 MiB, one failed and 2 s taken, that is 943718400 / 2 / 1e6, about 472
    // MB/s.
    double aggregate =
        mb_per_s(conn_bytes * static_cast<std::uint64_t>(conns - round_failed), many.wall);
    aggregates.push_back(aggregate);
    std::printf(
        "quic %d concurrent connections x %llu bytes: %d completed, %.0f MB/s aggregate (%.2f s); "
        "fastest/slowest %.2f s / %.2f s; cpu s %.2f/%.2f; peak rss %.1f MiB / %.1f MiB "
        "(sender/receiver)\n",
        conns, ull(conn_bytes), conns - round_failed, aggregate, many.wall, fastest, slowest,
        many.sender_cpu, many.receiver_cpu, static_cast<double>(many.sender_rss) / 1024,
        static_cast<double>(many.receiver_rss) / 1024);
  }
  auto [amin, amax] = std::minmax_element(aggregates.begin(), aggregates.end());
  std::printf("quic concurrent aggregate: %.0f MB/s median of %zu (%.0f-%.0f)\n",
              median(aggregates), aggregates.size(), *amin, *amax);
  // A connection that failed in one of the concurrent rounds makes the exit status 1, though the
  // figures are still printed.
  return failed == 0 ? 0 : 1;
}
