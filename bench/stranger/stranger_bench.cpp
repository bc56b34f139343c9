// Prints a device's memory while strangers hold connections to it: `--clients` clients of our own
// p2p library, each with a freshly made key, connect on the blob protocol over loopback, start a
// request they never finish and write on `--streams` more streams of `--stream-bytes` each (by
// default a connection's whole receive window), for `--hold` seconds. Then a second device
// receives the first's file while the connections are still held. Then `--flooders` connections
// of ticket holders flood the device with resume lists for `--flood-hold` seconds
// (ticket_flood_figure.cpp; `--flood-hold 0` leaves it out). One line per figure.
//
//   bc_stranger_bench [--dir D] [--clients 100] [--streams 12] [--stream-bytes 2097152] [--hold 5]
//                     [--flooders 32] [--flood-hold 60]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/stranger/ticket_flood_figure.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/e2e/stranger_attack.hpp"

namespace fs = std::filesystem;
using bc::tests::e2e::DeviceOptions;
using bc::tests::e2e::DeviceProcess;
using bc::tests::e2e::json;

namespace {

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

std::unique_ptr<DeviceProcess> device(const fs::path& root, const std::string& name) {
  DeviceOptions options;
  options.name = name;
  options.root = root / name;
  std::string error;
  auto d = DeviceProcess::start(options, &error);
  if (!d) std::fprintf(stderr, "cannot start %s: %s\n", name.c_str(), error.c_str());
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / ("bc-stranger-bench-" + std::to_string(getpid()));
  bc::tests::e2e::StrangerAttack::Shape shape;
  int hold = 5;
  int flooders = 32;
  int flood_hold = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--dir") dir = fs::path(value) / "stranger";
    else if (flag == "--clients") shape.clients = std::atoi(value);
    else if (flag == "--streams") shape.streams_per_client = std::atoi(value);
    else if (flag == "--stream-bytes") shape.bytes_per_stream = std::strtoull(value, nullptr, 10);
    else if (flag == "--hold") hold = std::atoi(value);
    else if (flag == "--flooders") flooders = std::atoi(value);
    else if (flag == "--flood-hold") flood_hold = std::atoi(value);
  }
  fs::remove_all(dir);
  auto a = device(dir, "a");
  auto b = device(dir, "b");
  if (!a || !b) return 1;
  const fs::path source = a->root() / "outbox" / "report.bin";
  fs::create_directories(source.parent_path());
  bc::tests::e2e::write_pattern_file(source, 10'000'000, 7);
  const json sent = a->call("send_file", json{{"path", source.string()}});
  const std::string ticket = sent.value("result", json::object()).value("ticket", "");
  auto peer = bc::tests::e2e::peer_of_ticket(ticket);
  if (!peer) {
    std::fprintf(stderr, "no ticket: %s\n", sent.dump().c_str());
    return 1;
  }
  const std::uint64_t before = bc::tests::e2e::proc_status_bytes(a->pid(), "VmRSS");
  bc::tests::e2e::StrangerAttack attack;
  const int connected = attack.start(*peer, shape);
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  const std::uint64_t during = bc::tests::e2e::proc_status_bytes(a->pid(), "VmRSS");
  const std::uint64_t peak = bc::tests::e2e::proc_status_bytes(a->pid(), "VmHWM");
  std::printf("stranger connections: %d of %d connected, %d streams of %zu bytes each\n",
              connected, shape.clients, shape.streams_per_client, shape.bytes_per_stream);
  std::printf("device memory before: %.1f MiB\n", mib(before));
  std::printf("device memory after %d s held: %.1f MiB (peak %.1f MiB, rise %.1f MiB)\n", hold,
              mib(during), mib(peak), mib(peak - before));

  const fs::path destination = b->root() / "Downloads" / "report.bin";
  fs::create_directories(destination.parent_path());
  const auto start = std::chrono::steady_clock::now();
  const json received =
      b->call("receive", json{{"ticket", ticket}, {"destination", destination.string()}});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("receive of 10 MB while held: %s in %.2f s\n",
              received.value("ok", false) ? "ok" : received.dump().c_str(), seconds);
  attack.stop();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("device memory 1 s after the strangers left: %.1f MiB\n",
              mib(bc::tests::e2e::proc_status_bytes(a->pid(), "VmRSS")));
  int status = 0;
  if (flood_hold > 0)
    status = bc::bench::stranger::ticket_flood_figure(*a, *b, ticket, flooders, flood_hold);
  a->stop();
  b->stop();
  fs::remove_all(dir);
  return status;
}
