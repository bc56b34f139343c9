// The time from pair_scan to both devices trusting each other, between two device processes on
// loopback, one line per figure:
//   cold: the scanning device's endpoint and router start inside pair_scan (as on a device that
//         has not sent or received anything since it started);
//   warm: both endpoints already up.
// Each round uses two fresh devices; the showing device has its code on show before the clock
// starts. "Both trusted" is the later of the scanner's answer (it stores the other side once the
// reply is in) and the showing side's "paired-device" event (sent after its contact is stored).
// Prints every round and the median and range per figure.
//
// Usage: bc_pairing_bench [--rounds N] [--dir D]      (devices bind 127.0.0.1 only)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/device_process.hpp"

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

std::unique_ptr<DeviceProcess> device(const fs::path& root, const std::string& name) {
  DeviceOptions options;
  options.name = name;
  options.root = root / name;
  std::string error;
  auto started = DeviceProcess::start(options, &error);
  if (!started) die("device " + name + ": " + error);
  return started;
}

json must(const json& reply, const std::string& what) {
  if (!reply.value("ok", false)) die(what + ": " + reply.dump());
  return reply["result"];
}

// One pairing; the milliseconds until both sides trust each other.
double one_round(const fs::path& root, int round, bool warm) {
  const fs::path dir = root / ("round-" + std::to_string(round) + (warm ? "-warm" : "-cold"));
  auto shower = device(dir, "shower");
  auto scanner = device(dir, "scanner");
  const json invite = must(shower->call("pair_invite", json{{"ttl", 300}}), "pair_invite");
  if (warm) must(scanner->call("router_start"), "router_start");

  const auto start = Clock::now();
  const auto id = scanner->send("pair_scan", json{{"payload", invite["payload"]}});
  auto reply = scanner->wait_reply(id, 60s);
  const auto scanner_done = Clock::now();
  if (!reply) die("no answer to pair_scan");
  must(*reply, "pair_scan");
  auto event = shower->wait_event("paired-device", 60s);
  const auto shower_done = Clock::now();
  if (!event) die("no paired-device event");
  // The event was written before the reply left; its arrival here is bounded by the later one.
  const auto both = std::max(scanner_done, shower_done);
  return std::chrono::duration<double, std::milli>(both - start).count();
}

void report(const char* label, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf(
      "pair_scan to both trusted (%s): median %.1f ms, range %.1f–%.1f ms over %zu rounds\n", label,
      ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      die("usage: bc_pairing_bench [--rounds N] [--dir D]");
    }
  }
  const bool own_dir = dir.empty();
  if (own_dir) {
    std::string tmpl = (fs::temp_directory_path() / "bc-pairing-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("no temporary folder");
    dir = tmpl;
  }
  std::vector<double> cold, warm;
  for (int r = 0; r < rounds; ++r) {
    cold.push_back(one_round(dir, r, false));
    warm.push_back(one_round(dir, r, true));
    std::printf("round %d: cold %.1f ms, warm %.1f ms\n", r + 1, cold.back(), warm.back());
  }
  report("cold scanner", cold);
  report("warm scanner", warm);
  if (own_dir) fs::remove_all(dir);
  return 0;
}
