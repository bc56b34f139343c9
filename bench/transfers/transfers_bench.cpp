// Share-then-receive between two device processes on loopback, each against cp of the same data
// in the same run and on the same file system, one line per figure:
//   (a) one large file (default 1 GiB): cp; hashing it (BLAKE3, one thread, and b3sum when
//       installed); share (share_path on the sending device); receive (receive on the other
//       device, from the start to the exported file); the share against hashing, the receive's
//       throughput against cp's; the receiving process's peak resident set; the CPU time
//       each device process spent.
//   (b) many small files (default 10,000 of 4 KiB in folders of 100): cp -r; share; receive.
// Before the timed runs each pair of devices shares and receives one byte, so the figures are
// those of the data, not of the first use of endpoint, router, store and database; that first
// use is printed on its own.
// Targets: the large receive at least 0.15x cp's throughput; the share of the large file no
// more than hashing it.
//
// With --app B (a built desktop binary), (a) also receives the same shared file through the
// running application: its page invokes receive_file and waits for the last "transfer-progress"
// event (bench/transfers/app_receive.mjs, node with the page tests' puppeteer-core), against the
// engine's own receive of the same data in the same round; target at least 0.9x the engine's
// throughput. The progress-event rate and the frames the page drew meanwhile are printed too.
//
// Usage: bc_transfers_bench [--dir D] [--bytes N] [--files N] [--file-size N] [--rounds N]
//                           [--only a|b] [--raw] [--app B]
// --raw runs (a) through send_file / fetch_blob instead of share_path / receive: the blob store's
// import, fetch and export without the engine's bookkeeping around them, for comparison.
// D defaults to a fresh folder under the temp directory (put it on /dev/shm to compare with cp on
// tmpfs). Each round starts two fresh devices and fresh data, so nothing is in a store already;
// every figure is printed per round and as the range over the rounds. Devices bind 127.0.0.1 only.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <blake3.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/device_process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bc::tests::e2e::DeviceOptions;
using bc::tests::e2e::DeviceProcess;
using bc::tests::e2e::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench failed: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double timed_run(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  if (run(args) != 0) die(args[0] + " failed");
  return seconds_since(start);
}

double hash_one_thread(const fs::path& path) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path.string());
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) die("read " + path.string());
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(n));
  }
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  ::close(fd);
  return seconds_since(start);
}

struct Options {
  fs::path dir;
  std::uint64_t bytes = 1ull << 30;
  std::uint64_t files = 10'000;
  std::uint64_t file_size = 4096;
  int rounds = 3;
  std::string only;
  bool raw = false;
  std::string app;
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
      o.files = std::stoull(value());
    } else if (a == "--file-size") {
      o.file_size = std::stoull(value());
    } else if (a == "--rounds") {
      o.rounds = std::stoi(value());
    } else if (a == "--app") {
      o.app = value();
    } else if (a == "--raw") {
      o.raw = true;
    } else if (a == "--only") {
      o.only = value();
    } else {
      die("unknown argument " + a);
    }
  }
  return o;
}

// Figures of every round, printed as a range at the end.
std::map<std::string, std::vector<double>> figures;
std::map<std::string, std::string> units;

void figure(int round, const std::string& name, double value, const std::string& unit) {
  figures[name].push_back(value);
  units[name] = unit;
  std::printf("round %d  %-46s %10.3f %s\n", round, name.c_str(), value, unit.c_str());
  std::fflush(stdout);
}

struct Pair {
  std::unique_ptr<DeviceProcess> sender;
  std::unique_ptr<DeviceProcess> receiver;
};

json must_ok(const json& reply, const std::string& what) {
  if (!reply.value("ok", false)) die(what + ": " + reply.value("error_full", reply.dump()));
  return reply["result"];
}

// A first share and receive of a one-byte file, so that the timed runs measure the data and not
// the first use of the endpoint, router, store and database (printed apart as "first use").
double warm_up(Pair& pair, const fs::path& root) {
  const fs::path tiny = root / "data" / "warm-up.bin";
  bc::tests::e2e::write_text_file(tiny, "w");
  const fs::path destination = pair.receiver->root() / "warm-up.bin";
  const auto start = Clock::now();
  const json shared =
      must_ok(pair.sender->call("share_path", json{{"path", tiny.string()}}), "warm-up share");
  must_ok(pair.receiver->call(
              "receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}}),
          "warm-up receive");
  const double seconds = seconds_since(start);
  must_ok(pair.sender->call("send_release", json{{"send", shared["send"]}}), "warm-up release");
  return seconds;
}

Pair start_pair(const fs::path& root) {
  Pair pair;
  std::string error;
  DeviceOptions a;
  a.name = "sender";
  a.root = root / "sender";
  pair.sender = DeviceProcess::start(a, &error);
  if (!pair.sender) die(error);
  DeviceOptions b;
  b.name = "receiver";
  b.root = root / "receiver";
  pair.receiver = DeviceProcess::start(b, &error);
  if (!pair.receiver) die(error);
  return pair;
}

struct Cpu {
  double sender = 0;
  double receiver = 0;
};
Cpu cpu_of(const Pair& pair) { return {pair.sender->cpu_seconds(), pair.receiver->cpu_seconds()}; }

// Shares `source` on the sender and receives it on the receiver into `destination`; returns the
// two times.
std::pair<double, double> share_then_receive(Pair& pair, const fs::path& source,
                                             const fs::path& destination, bool raw = false) {
  auto start = Clock::now();
  const json shared = must_ok(
      pair.sender->call(raw ? "send_file" : "share_path", json{{"path", source.string()}}, 600s),
      "share");
  const double share = seconds_since(start);
  start = Clock::now();
  const json received =
      must_ok(pair.receiver->call(
                  raw ? "fetch_blob" : "receive",
                  json{{"ticket", shared["ticket"]}, {"destination", destination.string()}}, 1800s),
              "receive");
  const double receive = seconds_since(start);
  if (raw) {
    std::printf("         fetch %.3f s, export %.3f s\n", received["fetch_ms"].get<double>() / 1000,
                received["export_ms"].get<double>() / 1000);
  }
  must_ok(pair.sender->call("send_wait", json{{"send", shared["send"]}, {"timeout_ms", 60'000}}),
          "send completion");
  return {share, receive};
}

// The same file shared again and received by the desktop application's page; `engine` is the
// engine's own receive time of the same data in this round.
void app_round(const Options& o, int round, Pair& pair, const fs::path& source,
               const fs::path& root, double engine, const std::string& label) {
  const json shared = must_ok(
      pair.sender->call("share_path", json{{"path", source.string()}}, 600s), "share for the app");
  const fs::path tiny = root / "data" / "app-warm-up.bin";
  bc::tests::e2e::write_text_file(tiny, "w");
  const json warm = must_ok(pair.sender->call("share_path", json{{"path", tiny.string()}}),
                            "warm-up share for the app");
  const fs::path dest_dir = root / "app-downloads";
  fs::create_directories(dest_dir);
  ::setenv("BENCH_WARM_TICKET", warm["ticket"].get<std::string>().c_str(), 1);
  const fs::path out = root / "app-result.json";
  const std::string script = std::string(BC_SOURCE_DIR) + "/bench/transfers/app_receive.mjs";
  ::setenv("BRINDLECOVE_APP", o.app.c_str(), 1);
  ::setenv("BENCH_TICKET", shared["ticket"].get<std::string>().c_str(), 1);
  ::setenv("BENCH_DEST_DIR", dest_dir.c_str(), 1);
  ::setenv("BENCH_FILE_NAME", "large.bin", 1);
  const std::string command = "node '" + script + "' > '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) die("the application's receive failed (" + command + ")");
  std::string text;
  {
    std::ifstream in(out);
    std::getline(in, text);
  }
  const json result = json::parse(text, nullptr, false);
  if (!result.is_object() || !result["error"].is_null()) die("application receive: " + text);
  if (fs::file_size(dest_dir / "large.bin") != o.bytes)
    die("the application received a wrong size");
  const double seconds = result["seconds"].get<double>();
  const double gib = static_cast<double>(o.bytes) / (1 << 30);
  figure(round, label + "app receive (invoke to last event)", seconds, "s");
  figure(round, label + "app receive throughput", gib / seconds, "GiB/s");
  figure(round, label + "app / engine receive throughput", engine / seconds, "x (target >= 0.9)");
  figure(round, label + "app progress events", result["events"].get<double>(), "events");
  figure(round, label + "app progress event rate", result["events"].get<double>() / seconds,
         "events/s");
  figure(round, label + "app frames drawn per second", result["frames"].get<double>() / seconds,
         "frames/s");
  must_ok(pair.sender->call("send_release", json{{"send", shared["send"]}}), "app share release");
  fs::remove_all(dest_dir);
}

void large_file_round(const Options& o, int round, const fs::path& root) {
  const fs::path source = root / "data" / "large.bin";
  bc::tests::e2e::write_pattern_file(source, o.bytes, 1000 + round);
  const double gib = static_cast<double>(o.bytes) / (1 << 30);
  const std::string label = std::to_string(o.bytes >> 20) + " MiB file: ";

  const fs::path copy = root / "cp" / "large.bin";
  fs::create_directories(copy.parent_path());
  const double cp = timed_run({"cp", source.string(), copy.string()});
  fs::remove(copy);
  const double hash = hash_one_thread(source);
  double b3sum = 0;
  if (run({"b3sum", "--version"}) == 0) b3sum = timed_run({"b3sum", source.string()});

  Pair pair = start_pair(root);
  const double first_use = warm_up(pair, root);
  const fs::path destination = pair.receiver->root() / "Downloads" / "large.bin";
  fs::create_directories(destination.parent_path());
  const Cpu before = cpu_of(pair);
  const auto [share, receive] = share_then_receive(pair, source, destination, o.raw);
  const Cpu after = cpu_of(pair);
  const auto rss = pair.receiver->peak_rss_bytes();
  if (fs::file_size(destination) != o.bytes) die("received file has the wrong size");

  figure(round, "first use (share and receive of one byte)", first_use, "s");
  figure(round, label + "cp", cp, "s");
  figure(round, label + "cp throughput", gib / cp, "GiB/s");
  figure(round, label + "hash (BLAKE3, one thread)", hash, "s");
  if (b3sum > 0) figure(round, label + "b3sum", b3sum, "s");
  figure(round, label + "share", share, "s");
  figure(round, label + "share / hash (one thread)", share / hash, "x (target <= 1)");
  figure(round, label + "share / cp", share / cp, "x");
  figure(round, label + "receive (start to exported)", receive, "s");
  figure(round, label + "receive throughput", gib / receive, "GiB/s");
  figure(round, label + "receive throughput / cp's", cp / receive, "x (target >= 0.15)");
  figure(round, label + "receiver peak RSS", static_cast<double>(rss) / (1 << 20), "MiB");
  // CPU time does not shrink with the machine's load the way wall time does.
  figure(round, label + "sender CPU (share and serving)", after.sender - before.sender, "s");
  figure(round, label + "receiver CPU (receive)", after.receiver - before.receiver, "s");
  if (!o.app.empty()) app_round(o, round, pair, source, root, receive, label);
  pair.sender->stop();
  pair.receiver->stop();
}

void small_files_round(const Options& o, int round, const fs::path& root) {
  const fs::path source = root / "data" / "small";
  for (std::uint64_t i = 0; i < o.files; ++i) {
    const fs::path file = source / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i));
    bc::tests::e2e::write_pattern_file(file, o.file_size, (round + 1) * 1'000'000 + i);
  }
  const std::string label =
      std::to_string(o.files) + " files of " + std::to_string(o.file_size) + " B: ";
  const fs::path copy = root / "cp" / "small";
  fs::create_directories(copy.parent_path());
  const double cp = timed_run({"cp", "-r", source.string(), copy.string()});
  fs::remove_all(copy);

  Pair pair = start_pair(root);
  const double first_use = warm_up(pair, root);
  const fs::path destination = pair.receiver->root() / "Downloads" / "small";
  fs::create_directories(destination.parent_path());
  const Cpu before = cpu_of(pair);
  const auto [share, receive] = share_then_receive(pair, source, destination);
  const Cpu after = cpu_of(pair);
  if (bc::tests::e2e::files_below(destination).size() != o.files) {
    die("received folder has the wrong number of files");
  }
  figure(round, "first use (share and receive of one byte)", first_use, "s");
  figure(round, label + "cp -r", cp, "s");
  figure(round, label + "share", share, "s");
  figure(round, label + "share / cp", share / cp, "x");
  figure(round, label + "receive (start to exported)", receive, "s");
  figure(round, label + "receive / cp", receive / cp, "x");
  figure(round, label + "receive throughput / cp's", cp / receive, "x");
  figure(round, label + "sender CPU (share and serving)", after.sender - before.sender, "s");
  figure(round, label + "receiver CPU (receive)", after.receiver - before.receiver, "s");
  pair.sender->stop();
  pair.receiver->stop();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  fs::path base = o.dir;
  if (base.empty()) base = fs::temp_directory_path();
  fs::create_directories(base);
  std::string templ = (base / "bc-transfers-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) die("mkdtemp in " + base.string());
  const fs::path work = templ;
  std::printf("work folder %s\n", work.c_str());
  for (int round = 1; round <= o.rounds; ++round) {
    const fs::path root = work / ("round-" + std::to_string(round));
    if (o.only.empty() || o.only == "a") large_file_round(o, round, root / "a");
    std::error_code ec;
    fs::remove_all(root / "a", ec);
    if (o.only.empty() || o.only == "b") small_files_round(o, round, root / "b");
    fs::remove_all(root, ec);
  }
  std::printf("\nranges over %d rounds (min .. max)\n", o.rounds);
  for (const auto& [name, values] : figures) {
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    std::printf("%-56s %10.3f .. %-10.3f %s\n", name.c_str(), *lo, *hi, units[name].c_str());
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
