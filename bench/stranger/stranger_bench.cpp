// Prints a device's memory while strangers hold connections to it: `--clients` clients of our own
// p2p library, each with a freshly made key, connect on the blob protocol over loopback, start a
// request they never finish and write on `--streams` more streams of `--stream-bytes` each (by
// default a connection's whole receive window), for `--hold` seconds. Then a second device
// receives the first's file while the connections are still held. Then, with the two devices
// each other's contacts, 17 fresh keys hold every one of the first device's 256 incoming places
// (16 connections each, every one with a request open it never finishes) while the second
// fetches a 2 MB share from it, offers it a file, and takes an offer from it (dialling back to
// fetch it): the time each takes. Before that, while 256 stranger connections that keep a
// stream open dial from one address (and then from sixteen), a non-contact's ticket receive and a
// new device's pairing (places_figure.cpp), and `--fetchers` ticket holders that ask for a 50 MB
// share and never read, with the device's memory (`--fetchers 0` leaves it out). Then
// `--flooders` connections
// of ticket holders flood the device with resume lists for `--flood-hold` seconds
// (ticket_flood_figure.cpp; `--flood-hold 0` leaves it out). Then one address replays
// Retry-token Initials at the first device, `--retry-flood` a second, while the second fetches,
// offers and takes an offer, directly and with a 100 ms round trip (retry_flood_figure.cpp;
// `--retry-flood 0` leaves it out). Then `--relay-keys` fresh keys each send a device of a relay
// of its own one datagram through the relay, and its household comes in through the relay
// (relay_bridges_figure.cpp; `--relay-keys 0` leaves it out). Then, with a relay of its own,
// `--relayed-askers` connections of one machine through the relay keep asking a third device for
// a share while a non-contact receives and a new device pairs through the relay; and in a network
// namespace of its own (root), `--handshake-holders` /64s of one /56, then as many IPv4
// addresses, each hold a handshake open while a contact fetches and offers
// (newcomers_figure.cpp; 0 leaves either out). One line per figure.
//
//   bc_stranger_bench [--dir D] [--clients 100] [--streams 12] [--stream-bytes 2097152] [--hold 5]
//                     [--flooders 32] [--flood-hold 60] [--retry-flood 3000] [--fetchers 256]
//                     [--relay-keys 300] [--relayed-askers 128] [--handshake-holders 128]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/stranger/newcomers_figure.hpp"
#include "bench/stranger/places_figure.hpp"
#include "bench/stranger/relay_bridges_figure.hpp"
#include "bench/stranger/retry_flood_figure.hpp"
#include "bench/stranger/ticket_flood_figure.hpp"
#include "tests/e2e/cap_attack.hpp"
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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string device_id_of(DeviceProcess& device) {
  return device.call("device_id").value("result", json::object()).value("device_id", "");
}

std::string address_of(DeviceProcess& device) {
  return device.call("my_address_code").value("result", json::object()).value("code", "");
}

// A file of `size` bytes on `device`, sent (served): the send_file result.
json sent_file(DeviceProcess& device, const std::string& name, std::uint64_t size) {
  const fs::path path = device.root() / "outbox" / name;
  fs::create_directories(path.parent_path());
  bc::tests::e2e::write_pattern_file(path, size, size);
  return device.call("send_file", json{{"path", path.string()}}).value("result", json::object());
}

// Seconds until `device` has a finished receive row beyond the `before` it had, or -1.
double receive_finished(DeviceProcess& device, std::size_t before,
                        std::chrono::steady_clock::time_point start) {
  while (seconds_since(start) < 60) {
    const json rows = bc::tests::e2e::query_rows(
        device.history_db(),
        "SELECT status FROM transfers WHERE direction='receive' AND status!='active'");
    if (rows.size() > before) return seconds_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::size_t receives_of(DeviceProcess& device) {
  return bc::tests::e2e::query_rows(device.history_db(),
                                    "SELECT id FROM transfers WHERE direction='receive'")
      .size();
}

// The offer of a 100 KB file from `from` to `to`: when the answer came and when `to` had it.
void time_offer(DeviceProcess& from, DeviceProcess& to, const std::string& name,
                const std::string& label) {
  const json sent = sent_file(from, name, 100'000);
  const std::size_t before = receives_of(to);
  const auto start = std::chrono::steady_clock::now();
  const json reply = from.call("offer_send", json{{"send", sent.value("send", 0)},
                                                  {"to", address_of(to)},
                                                  {"name", name},
                                                  {"recipient", to.name()}});
  const double answered = seconds_since(start);
  const double received = reply.value("ok", false) ? receive_finished(to, before, start) : -1;
  std::printf("%s: answer %s in %.2f s, received in %.2f s\n", label.c_str(),
              reply.value("ok", false) ? reply["result"].value("answer", "?").c_str()
                                       : reply.dump().c_str(),
              answered, received);
}

// A contact's fetch and offers while strangers hold every incoming place of `a`.
void contact_times_while_cap_held(DeviceProcess& a, DeviceProcess& b) {
  for (auto [to, from] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    to->call("inbox_open", json{{"folder", (to->root() / "Inbox").string()}});
    to->call("router_start");
    to->call("contact_upsert", json{{"name", from->name()}, {"reference", device_id_of(*from)}});
  }
  const json shared = sent_file(a, "share.bin", 2'000'000);
  const std::string ticket = shared.value("ticket", "");
  auto peer = bc::tests::e2e::peer_of_ticket(ticket);
  if (!peer) return;
  bc::tests::e2e::CapHolder strangers;
  const auto dialled = std::chrono::steady_clock::now();
  // Each key at an address of its own: one address holds no more than its share.
  std::vector<std::string> addresses;
  for (int k = 0; k < 17; ++k) addresses.push_back("127.0.0." + std::to_string(10 + k));
  const int up = strangers.start_from(*peer, addresses, 16);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("strangers holding the cap: %d of 272 dials came up in %.2f s, %d held\n", up,
              seconds_since(dialled), strangers.held());
  const fs::path destination = b.root() / "Downloads" / "share.bin";
  fs::create_directories(destination.parent_path());
  const auto start = std::chrono::steady_clock::now();
  const json received =
      b.call("receive", json{{"ticket", ticket}, {"destination", destination.string()}});
  std::printf("contact's fetch of 2 MB while strangers hold the cap: %s in %.2f s\n",
              received.value("ok", false) ? "ok" : received.dump().c_str(), seconds_since(start));
  time_offer(b, a, "from-b.bin", "contact's offer while strangers hold the cap");
  time_offer(a, b, "from-a.bin",
             "offer to the contact (who dials back) while strangers hold the cap");
  std::printf("stranger connections still held: %d\n", strangers.held());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / ("bc-stranger-bench-" + std::to_string(getpid()));
  bc::tests::e2e::StrangerAttack::Shape shape;
  int hold = 5;
  int flooders = 32;
  int flood_hold = 60;
  int retry_flood = 3000;
  int fetchers = 256;
  int relay_keys = 300;
  int relayed_askers = 128;
  int handshake_holders = 128;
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
    else if (flag == "--retry-flood") retry_flood = std::atoi(value);
    else if (flag == "--fetchers") fetchers = std::atoi(value);
    else if (flag == "--relay-keys") relay_keys = std::atoi(value);
    else if (flag == "--relayed-askers") relayed_askers = std::atoi(value);
    else if (flag == "--handshake-holders") handshake_holders = std::atoi(value);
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
  {
    auto c = device(dir, "c");
    auto d = device(dir, "d");
    if (!c || !d || bc::bench::stranger::places_figure(*a, *b, *c, *d) != 0) return 1;
    c->stop();
    d->stop();
  }
  if (fetchers > 0 && bc::bench::stranger::unread_fetchers_figure(*a, *b, fetchers) != 0) return 1;
  contact_times_while_cap_held(*a, *b);
  int status = 0;
  if (flood_hold > 0)
    status = bc::bench::stranger::ticket_flood_figure(*a, *b, ticket, flooders, flood_hold);
  if (status == 0 && retry_flood > 0)
    status = bc::bench::stranger::retry_flood_figure(*a, *b, retry_flood);
  a->stop();
  b->stop();
  if (status == 0 && relay_keys > 0)
    status = bc::bench::stranger::relay_bridges_figure(dir, relay_keys);
  if (status == 0 && relayed_askers > 0)
    status = bc::bench::stranger::relayed_newcomers_figure(dir, relayed_askers);
  if (status == 0 && handshake_holders > 0)
    status = bc::bench::stranger::pending_handshakes_figure(dir, handshake_holders);
  fs::remove_all(dir);
  return status;
}
