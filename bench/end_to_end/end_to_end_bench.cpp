// What a person waits for, against a plain TCP pipe in the same run: two device processes start
// with fresh data directories, the sender shares (hashing included, into a store that has never
// seen the data), the receiver receives by the ticket, and the clock stops when the receive has
// answered, that is when the last file is in place and verified. Nothing is warmed up: the
// endpoint, the store, the database and the first connection are all part of the wait.
//
// Data sets: one large file (default 1 GiB) and folders of many small files (default 30,000 and
// 300,000 files of 4 KiB, each in 100 subfolders). In the same rounds, alternating which goes
// first, the same data goes through a loopback TCP socket with socat: file to file, and
// `tar -c | socat` into `socat | tar -x` for a folder. socat moves 128 KiB per read (its default
// 8 KiB block halves its speed here, and the pipe stands for the fastest plain copy). Every copy
// is compared with its source after the clock has stopped.
//
// Printed: each run of each round (seconds, sender and receiver CPU seconds, receiver peak
// resident set; for the devices also the share and receive parts, and the datagrams the kernel
// dropped for a full socket buffer meanwhile; the phases of the wait, for the large file split at
// the receiver's first and last verified byte; and per device what the scheduler did with its
// threads: time on a core and waiting for one, switches and moves between cores, with --threads
// per thread name too), each round's ratio, then per data set the
// medians, both sides' CPU seconds per GiB moved, the ratio of the medians, the range of the
// per-round ratios and the slowest round against the median one, and the machine's load
// average before and after. With more than one folder size, their figures side by side: the
// receiver's CPU per file, for the devices and the pipe, and the ratios to the pipe. Targets: the
// large file within 1.5x the pipe, the small files within 2x, no round of the devices slower than
// 1.3x their median round; the receiver's peak resident set under 64 MiB for the large file; the
// receiver's CPU per file of the largest folder within 1.5x that of the smallest (a receive's
// own work per file must not grow with the folder).
//
// Usage: bc_end_to_end_bench [--dir D] [--bytes N] [--files N[,N...]] [--file-size N]
//                            [--folders N] [--rounds N] [--only large|small] [--threads]
// D defaults to the first tmpfs found among /dev/shm, $XDG_RUNTIME_DIR and /tmp (else the temp
// directory, with a note). Devices bind 127.0.0.1 only, socat listens on 127.0.0.1 only; run it
// inside `bc_offline` (scripts/lib.sh) so nothing can leave loopback. Exits 77 when socat is
// missing.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/end_to_end/scheduling.hpp"
#include "tests/e2e/device_process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bc::tests::e2e::DeviceOptions;
using bc::tests::e2e::DeviceProcess;
using bc::tests::e2e::json;
using Clock = std::chrono::steady_clock;
using bc::bench::print_scheduling;
using bc::bench::Scheduling;
using bc::bench::scheduling_since;
using bc::bench::threads_of;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench failed: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Options {
  fs::path dir;
  std::uint64_t bytes = 1ull << 30;
  std::vector<std::uint64_t> files{30'000, 300'000};
  std::uint64_t file_size = 4096;
  std::uint64_t folders = 100;
  int rounds = 5;
  std::string only;
  bool threads = false;  // --threads: each device's threads by name after each run
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--dir") {
      o.dir = value();
    } else if (a == "--bytes") {
      o.bytes = std::stoull(value());
    } else if (a == "--files") {
      o.files.clear();
      std::stringstream list(value());
      for (std::string n; std::getline(list, n, ',');) o.files.push_back(std::stoull(n));
      if (o.files.empty()) die("--files takes one count or more, separated by commas");
    } else if (a == "--file-size") {
      o.file_size = std::stoull(value());
    } else if (a == "--folders") {
      o.folders = std::max<std::uint64_t>(1, std::stoull(value()));
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::stoi(value()));
    } else if (a == "--threads") {
      o.threads = true;
    } else if (a == "--only") {
      o.only = value();
      if (o.only != "large" && o.only != "small") die("--only takes large or small");
    } else {
      die("unknown argument " + a);
    }
  }
  return o;
}

bool on_tmpfs(const fs::path& path) {
  struct statfs s {};
  return ::statfs(path.c_str(), &s) == 0 && s.f_type == TMPFS_MAGIC;
}

fs::path default_base() {
  std::vector<fs::path> candidates{"/dev/shm"};
  if (const char* run = std::getenv("XDG_RUNTIME_DIR")) candidates.emplace_back(run);
  candidates.emplace_back("/tmp");
  for (const auto& c : candidates) {
    if (::access(c.c_str(), W_OK) == 0 && on_tmpfs(c)) return c;
  }
  std::printf("note: no writable tmpfs found; working in %s\n", fs::temp_directory_path().c_str());
  return fs::temp_directory_path();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c + " (1, 5, 15 min; " +
         std::to_string(std::thread::hardware_concurrency()) + " cores)";
}

// ---- the TCP pipe ---------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
};

Child spawn_shell(const std::string& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) die("cannot start /bin/sh");
  return {pid};
}

struct Reaped {
  double cpu = 0;             // user + system of the shell and every process it waited for
  std::uint64_t max_rss = 0;  // the largest resident set among them, in bytes
};

Reaped reap(const Child& child, const std::string& what) {
  int status = 0;
  struct rusage usage {};
  if (::wait4(child.pid, &status, 0, &usage) != child.pid) die("wait for " + what);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(what + " failed");
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {sec(usage.ru_utime) + sec(usage.ru_stime),
          static_cast<std::uint64_t>(usage.ru_maxrss) * 1024};
}

// A loopback port nobody listens on now (the kernel's choice for port 0).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("no loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True once something listens on 127.0.0.1:port (read from /proc, so no connection is spent).
bool listening(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    if (line.find(wanted) != std::string::npos && line.find(" 0A ") != std::string::npos)
      return true;
  }
  return false;
}

// The kernel's UDP counters of this network namespace (the bench runs in one of its own under
// bc_offline, so only the devices' datagrams count).
struct UdpCounters {
  std::uint64_t rcvbuf_errors = 0;  // datagrams dropped: the receiving socket's buffer was full
  std::uint64_t sndbuf_errors = 0;  // datagrams refused: the sending socket's buffer was full
};

UdpCounters udp_counters() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names)) {
    if (names.rfind("Udp: ", 0) != 0) continue;
    std::getline(in, values);
    break;
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  UdpCounters c;
  while (n >> name && v >> value) {
    if (name == "RcvbufErrors") c.rcvbuf_errors = std::stoull(value);
    if (name == "SndbufErrors") c.sndbuf_errors = std::stoull(value);
  }
  return c;
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct Run {
  double seconds = 0;
  double sender_cpu = 0;
  double receiver_cpu = 0;
  std::uint64_t receiver_rss = 0;
  double share = -1;    // devices only: share_path's reply
  double receive = -1;  // devices only: receive's reply after the share
  UdpCounters dropped;  // devices only: the counters' growth during the run
  // Devices only, the large file only (from the receiver's progress events): the phases of the
  // wait. start: both processes started and ready (before the clock); first_bytes: from the
  // receive's start to its first verified bytes (ticket, dial, handshake, request); fetch: from
  // there to the last verified byte; export: from there to the receive's answer.
  double start = -1;
  double first_bytes = -1;
  double fetch = -1;
  double export_ = -1;
  Scheduling sender_sched;
  Scheduling receiver_sched;
};

// `receive_cmd` reads the socket on its standard output side; `send_cmd` writes the data into it.
Run pipe_run(const std::string& receive_cmd, const std::string& send_cmd) {
  const int port = free_port();
  const std::string p = std::to_string(port);
  const Child receiver =
      spawn_shell(std::string(receive_cmd).replace(receive_cmd.find("@PORT@"), 6, p));
  const auto deadline = Clock::now() + 10s;
  while (!listening(port)) {
    if (Clock::now() > deadline) die("socat never listened on port " + p);
    std::this_thread::sleep_for(200us);
  }
  const auto start = Clock::now();
  const Child sender = spawn_shell(std::string(send_cmd).replace(send_cmd.find("@PORT@"), 6, p));
  const Reaped s = reap(sender, "the pipe's sender");
  const Reaped r = reap(receiver, "the pipe's receiver");
  Run run;
  run.seconds = seconds_since(start);
  run.sender_cpu = s.cpu;
  run.receiver_cpu = r.cpu;
  run.receiver_rss = r.max_rss;
  return run;
}

Run pipe_file(const fs::path& source, const fs::path& destination) {
  return pipe_run("socat -u -b 131072 TCP4-LISTEN:@PORT@,bind=127.0.0.1 OPEN:" +
                      quoted(destination) + ",creat,trunc",
                  "socat -u -b 131072 OPEN:" + quoted(source) + ",rdonly TCP4:127.0.0.1:@PORT@");
}

Run pipe_folder(const fs::path& source, const fs::path& destination) {
  fs::create_directories(destination);
  return pipe_run(
      "socat -u -b 131072 TCP4-LISTEN:@PORT@,bind=127.0.0.1 STDOUT | tar -x -C " +
          quoted(destination),
      "tar -c -C " + quoted(source) + " . | socat -u -b 131072 STDIN TCP4:127.0.0.1:@PORT@");
}

// ---- the devices ----------------------------------------------------------------------------

json must_ok(const json& reply, const std::string& what) {
  if (!reply.value("ok", false)) die(what + ": " + reply.value("error_full", reply.dump()));
  return reply["result"];
}

std::unique_ptr<DeviceProcess> start_device(const std::string& name, const fs::path& root) {
  DeviceOptions options;
  options.name = name;
  options.root = root;
  std::string error;
  auto device = DeviceProcess::start(options, &error);
  if (!device) die(error);
  return device;
}

Run device_run(const fs::path& source, const fs::path& root, const fs::path& destination,
               bool phases) {
  Run run;
  const auto started = Clock::now();
  auto sender = start_device("sender", root / "sender");
  auto receiver = start_device("receiver", root / "receiver");
  run.start = seconds_since(started);
  fs::create_directories(destination.parent_path());
  const double sender_cpu0 = sender->cpu_seconds();
  const double receiver_cpu0 = receiver->cpu_seconds();
  const auto sender_threads0 = threads_of(sender->pid());
  const auto receiver_threads0 = threads_of(receiver->pid());
  const UdpCounters udp0 = udp_counters();

  const auto start = Clock::now();
  const json shared =
      must_ok(sender->call("share_path", json{{"path", source.string()}}, 600s), "share");
  run.share = seconds_since(start);
  // A file's progress events carry its total: the one that reaches it is the last verified
  // byte. A folder's carry none (and come once per file), so its receive is not split.
  const auto receive_start = Clock::now();
  const std::int64_t id = receiver->send(
      "receive", json{{"ticket", shared["ticket"]},
                      {"destination", destination.string()},
                      {"progress", phases}});
  if (phases) {
    bool first = true;
    while (auto e = receiver->wait_event("receive_progress", 1800s)) {
      if (first && e->value("bytes", std::uint64_t{0}) > 0) {
        run.first_bytes = seconds_since(receive_start);
        first = false;
      }
      if (!(*e)["total"].is_null() && e->value("bytes", std::uint64_t{0}) >= (*e)["total"]) {
        run.fetch = seconds_since(receive_start) - std::max(0.0, run.first_bytes);
        break;
      }
    }
  }
  const auto reply = receiver->wait_reply(id, 1800s);
  if (!reply) die("receive: no answer");
  must_ok(*reply, "receive");
  run.seconds = seconds_since(start);
  run.receive = run.seconds - run.share;
  if (run.fetch >= 0) run.export_ = run.receive - run.first_bytes - run.fetch;
  run.receiver_cpu = receiver->cpu_seconds() - receiver_cpu0;
  run.receiver_rss = receiver->peak_rss_bytes();
  run.receiver_sched = scheduling_since(receiver_threads0, threads_of(receiver->pid()));
  must_ok(sender->call("send_wait", json{{"send", shared["send"]}, {"timeout_ms", 60'000}}),
          "send completion");
  run.sender_cpu = sender->cpu_seconds() - sender_cpu0;
  run.sender_sched = scheduling_since(sender_threads0, threads_of(sender->pid()));
  const UdpCounters udp1 = udp_counters();
  run.dropped = {udp1.rcvbuf_errors - udp0.rcvbuf_errors, udp1.sndbuf_errors - udp0.sndbuf_errors};
  sender->stop();
  receiver->stop();
  return run;
}

// ---- data and checks ------------------------------------------------------------------------

std::vector<std::string> make_small_files(const Options& o, std::uint64_t files,
                                          const fs::path& folder) {
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < files; ++i) {
    const std::string name =
        "d" + std::to_string(i % o.folders) + "/f" + std::to_string(i) + ".bin";
    bc::tests::e2e::write_pattern_file(folder / name, o.file_size, 7'000'000 + i);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void check_file(const fs::path& source, const fs::path& copy, const std::string& who) {
  if (!bc::tests::e2e::same_bytes(source, copy)) die(who + ": " + copy.string() + " differs");
}

void check_folder(const fs::path& source, const std::vector<std::string>& names,
                  const fs::path& copy, const std::string& who) {
  if (bc::tests::e2e::files_below(copy) != names) die(who + ": the received files differ");
  for (const auto& name : names) check_file(source / name, copy / name, who);
}

// ---- figures --------------------------------------------------------------------------------

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
  std::vector<Run> devices;
  std::vector<Run> pipe;
};

void print_run(const std::string& set, int round, const char* who, const Run& r,
               bool by_name = false) {
  std::printf(
      "round %d  %-26s %-11s %8.3f s   CPU sender %6.3f s  receiver %6.3f s   "
      "receiver peak RSS %7.1f MiB",
      round, set.c_str(), who, r.seconds, r.sender_cpu, r.receiver_cpu,
      static_cast<double>(r.receiver_rss) / (1 << 20));
  if (r.share >= 0) {
    std::printf("   (share %.3f s, receive %.3f s; UDP drops rcvbuf %llu sndbuf %llu)", r.share,
                r.receive, static_cast<unsigned long long>(r.dropped.rcvbuf_errors),
                static_cast<unsigned long long>(r.dropped.sndbuf_errors));
  }
  std::printf("\n");
  if (r.start >= 0) {
    std::printf("         phases: start %.3f s, share and hashing %.3f s", r.start, r.share);
    if (r.fetch >= 0) {
      std::printf(", to the first verified bytes %.3f s, fetch %.3f s, export %.3f s",
                  r.first_bytes, r.fetch, r.export_);
    } else {
      std::printf(", receive %.3f s", r.receive);
    }
    std::printf("\n");
    print_scheduling("sender", r.sender_sched, by_name);
    print_scheduling("receiver", r.receiver_sched, by_name);
  }
  std::fflush(stdout);
}

void print_summary(const std::string& set, const Series& s, double target, std::uint64_t bytes) {
  auto pick = [](const std::vector<Run>& runs, auto field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(field(r));
    return v;
  };
  std::vector<double> ratios;
  for (std::size_t i = 0; i < s.devices.size(); ++i) {
    ratios.push_back(s.devices[i].seconds / s.pipe[i].seconds);
  }
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  auto line = [&](const char* who, const std::vector<Run>& runs) {
    std::printf(
        "%-26s %-11s median %8.3f s   CPU sender %6.3f s  receiver %6.3f s   receiver "
        "peak RSS %7.1f MiB\n",
        set.c_str(), who, median(pick(runs, [](const Run& r) { return r.seconds; })),
        median(pick(runs, [](const Run& r) { return r.sender_cpu; })),
        median(pick(runs, [](const Run& r) { return r.receiver_cpu; })),
        median(pick(runs,
                    [](const Run& r) { return static_cast<double>(r.receiver_rss) / (1 << 20); })));
  };
  line("brindlecove", s.devices);
  std::printf("%-26s %-11s median share %.3f s, receive %.3f s\n", set.c_str(), "brindlecove",
              median(pick(s.devices, [](const Run& r) { return r.share; })),
              median(pick(s.devices, [](const Run& r) { return r.receive; })));
  line("tcp pipe", s.pipe);
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  auto per_gib = [&](const char* who, const std::vector<Run>& runs) {
    std::printf("%-26s %-11s CPU per GiB: sender %.3f s  receiver %.3f s  (medians)\n",
                set.c_str(), who,
                median(pick(runs, [](const Run& r) { return r.sender_cpu; })) / gib,
                median(pick(runs, [](const Run& r) { return r.receiver_cpu; })) / gib);
  };
  per_gib("brindlecove", s.devices);
  per_gib("tcp pipe", s.pipe);
  if (!s.devices.empty() && s.devices.front().fetch >= 0) {
    std::printf(
        "%-26s %-11s median phases: start %.3f s, share and hashing %.3f s, to the first "
        "verified bytes %.3f s, fetch %.3f s, export %.3f s\n",
        set.c_str(), "brindlecove", median(pick(s.devices, [](const Run& r) { return r.start; })),
        median(pick(s.devices, [](const Run& r) { return r.share; })),
        median(pick(s.devices, [](const Run& r) { return r.first_bytes; })),
        median(pick(s.devices, [](const Run& r) { return r.fetch; })),
        median(pick(s.devices, [](const Run& r) { return r.export_; })));
  }
  auto waiting = [&](auto side) {
    return median(pick(s.devices, [&](const Run& r) { return side(r).waiting; }));
  };
  std::printf(
      "%-26s %-11s median time waiting for a core: sender %.3f s, receiver %.3f s\n",
      set.c_str(), "brindlecove", waiting([](const Run& r) { return r.sender_sched; }),
      waiting([](const Run& r) { return r.receiver_sched; }));
  const std::vector<double> device_seconds = pick(s.devices, [](const Run& r) { return r.seconds; });
  const double slowest = *std::max_element(device_seconds.begin(), device_seconds.end());
  const double fastest = *std::min_element(device_seconds.begin(), device_seconds.end());
  std::printf(
      "%-26s %-11s slowest round %.2fx the median round (target <= 1.3x), %.2fx the fastest\n",
      set.c_str(), "brindlecove", slowest / median(device_seconds), slowest / fastest);
  const std::vector<double> pipe_seconds = pick(s.pipe, [](const Run& r) { return r.seconds; });
  std::printf("%-26s %-11s slowest round %.2fx the median round, %.2fx the fastest\n",
              set.c_str(), "tcp pipe",
              *std::max_element(pipe_seconds.begin(), pipe_seconds.end()) / median(pipe_seconds),
              *std::max_element(pipe_seconds.begin(), pipe_seconds.end()) /
                  *std::min_element(pipe_seconds.begin(), pipe_seconds.end()));
  const double ratio = median(pick(s.devices, [](const Run& r) { return r.seconds; })) /
                       median(pick(s.pipe, [](const Run& r) { return r.seconds; }));
  std::printf(
      "%-26s ratio of medians %.2fx (target <= %.1fx), per-round ratios %.2f .. %.2f, "
      "median %.2fx\n",
      set.c_str(), ratio, target, *lo, *hi, median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options o = parse(argc, argv);
  if (std::system("socat -V >/dev/null 2>&1") != 0) {
    std::printf("socat is not installed (scripts/install-deps installs it); nothing measured\n");
    return 77;
  }
  const fs::path base = o.dir.empty() ? default_base() : o.dir;
  fs::create_directories(base);
  std::string templ = (base / "bc-end-to-end-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) die("mkdtemp in " + base.string());
  const fs::path work = templ;
  std::printf("work folder %s%s\n", work.c_str(), on_tmpfs(work) ? " (tmpfs)" : "");
  std::printf("load average before: %s\n", load_average().c_str());

  const bool large = o.only.empty() || o.only == "large";
  const bool small = o.only.empty() || o.only == "small";
  const fs::path large_source = work / "data" / "large.bin";
  const std::string large_set = std::to_string(o.bytes >> 20) + " MiB file";
  Series large_series;
  if (large) {
    bc::tests::e2e::write_pattern_file(large_source, o.bytes, 42);
    for (int round = 1; round <= o.rounds; ++round) {
      const bool devices_first = round % 2 == 1;
      const fs::path root = work / ("round-" + std::to_string(round));
      std::error_code ec;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == devices_first) {
          const fs::path destination = root / "devices" / "receiver" / "Downloads" / "large.bin";
          const Run r = device_run(large_source, root / "devices", destination, true);
          check_file(large_source, destination, "brindlecove");
          fs::remove_all(root / "devices", ec);
          print_run(large_set, round, "brindlecove", r, o.threads);
          large_series.devices.push_back(r);
        } else {
          const fs::path destination = root / "pipe" / "large.bin";
          fs::create_directories(destination.parent_path());
          const Run r = pipe_file(large_source, destination);
          check_file(large_source, destination, "tcp pipe");
          fs::remove_all(root / "pipe", ec);
          print_run(large_set, round, "tcp pipe", r);
          large_series.pipe.push_back(r);
        }
      }
      std::printf("round %d  %-26s ratio %.2fx\n", round, large_set.c_str(),
                  large_series.devices.back().seconds / large_series.pipe.back().seconds);
      fs::remove_all(root, ec);
    }
    std::error_code ec;
    fs::remove(large_source, ec);
  }

  // Each folder size in turn, its data made just before its rounds and removed after them.
  struct SmallSet {
    std::uint64_t files;
    std::string name;
    Series series;
  };
  std::vector<SmallSet> small_sets;
  if (small) {
    for (const std::uint64_t files : o.files) {
      SmallSet set{
          files, std::to_string(files) + " files of " + std::to_string(o.file_size) + " B", {}};
      const fs::path source = work / "data" / ("small-" + std::to_string(files));
      const std::vector<std::string> names = make_small_files(o, files, source);
      for (int round = 1; round <= o.rounds; ++round) {
        const bool devices_first = round % 2 == 1;
        const fs::path root = work / ("round-" + std::to_string(round));
        std::error_code ec;
        for (int turn = 0; turn < 2; ++turn) {
          if ((turn == 0) == devices_first) {
            const fs::path destination = root / "devices" / "receiver" / "Downloads" / "small";
            const Run r = device_run(source, root / "devices", destination, false);
            check_folder(source, names, destination, "brindlecove");
            fs::remove_all(root / "devices", ec);
            print_run(set.name, round, "brindlecove", r, o.threads);
            set.series.devices.push_back(r);
          } else {
            const fs::path destination = root / "pipe" / "small";
            const Run r = pipe_folder(source, destination);
            check_folder(source, names, destination, "tcp pipe");
            fs::remove_all(root / "pipe", ec);
            print_run(set.name, round, "tcp pipe", r);
            set.series.pipe.push_back(r);
          }
        }
        std::printf("round %d  %-26s ratio %.2fx\n", round, set.name.c_str(),
                    set.series.devices.back().seconds / set.series.pipe.back().seconds);
        fs::remove_all(root, ec);
      }
      std::error_code ec;
      fs::remove_all(source, ec);
      small_sets.push_back(std::move(set));
    }
  }

  std::printf("\nmedians over %d rounds\n", o.rounds);
  if (large) print_summary(large_set, large_series, 1.5, o.bytes);
  for (const auto& set : small_sets)
    print_summary(set.name, set.series, 2.0, set.files * o.file_size);
  if (small_sets.size() > 1) {
    // The folders side by side: what the receiver spends per file, which must not grow with the
    // folder, and how far each is from the pipe.
    auto receiver_cpu = [](const std::vector<Run>& runs) {
      std::vector<double> v;
      for (const auto& r : runs) v.push_back(r.receiver_cpu);
      return median(v);
    };
    auto seconds = [](const std::vector<Run>& runs) {
      std::vector<double> v;
      for (const auto& r : runs) v.push_back(r.seconds);
      return median(v);
    };
    std::printf("\nsmall files side by side (medians)      ");
    for (const auto& set : small_sets)
      std::printf(" %14llu files", static_cast<unsigned long long>(set.files));
    std::printf("\n");
    auto row = [&](const char* what, auto value, const char* unit) {
      std::printf("%-40s", what);
      for (const auto& set : small_sets) std::printf(" %17.2f%s", value(set), unit);
      std::printf("\n");
    };
    auto per_file = [&](const std::vector<Run>& runs, std::uint64_t files) {
      return receiver_cpu(runs) / static_cast<double>(files) * 1e6;
    };
    row(
        "receiver CPU per file, brindlecove",
        [&](const SmallSet& s) { return per_file(s.series.devices, s.files); }, "us");
    row(
        "receiver CPU per file, tcp pipe",
        [&](const SmallSet& s) { return per_file(s.series.pipe, s.files); }, "us");
    row(
        "receiver CPU against the pipe's",
        [&](const SmallSet& s) {
          return receiver_cpu(s.series.devices) / receiver_cpu(s.series.pipe);
        },
        "x ");
    row(
        "time against the pipe's (target <= 2.0x)",
        [&](const SmallSet& s) { return seconds(s.series.devices) / seconds(s.series.pipe); },
        "x ");
    const SmallSet& few = small_sets.front();
    const SmallSet& most = small_sets.back();
    std::printf(
        "receiver CPU per file, %llu files against %llu: %.2fx (target <= 1.5x)\n",
        static_cast<unsigned long long>(most.files), static_cast<unsigned long long>(few.files),
        per_file(most.series.devices, most.files) / per_file(few.series.devices, few.files));
  }
  std::printf("load average after: %s\n", load_average().c_str());
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
