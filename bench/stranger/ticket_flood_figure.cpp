// The device's memory under ticket holders that flood it with resume lists (tests/e2e/
// ticket_flood.hpp): `flooders` connections from two fresh keys, half on a shared file's root and
// half on a shared folder's, for `hold` seconds; the memory is read every second. Then, with the
// floods still on, a second device receives the file.
#include "bench/stranger/ticket_flood_figure.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench/stranger/figure_units.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "tests/e2e/stranger_attack.hpp"
#include "tests/e2e/ticket_flood.hpp"

namespace bc::bench::stranger {

namespace fs = std::filesystem;
using tests::e2e::json;

// Two tickets, one for the given file and one for a small folder shared here, become the flood's
// targets, and the resident memory of `a` is sampled around and during the flood. A ticket that
// cannot be read returns 1 before any flood connection is opened. Once the flood has started the
// result is 0: too few connections or a failed receive show only in the printed lines.
int ticket_flood_figure(tests::e2e::DeviceProcess& a, tests::e2e::DeviceProcess& b,
                        const std::string& file_ticket, int flooders, int hold) {
  const json folder =
      a.call("share_collection",
             json{{"name", "photos"},
                  {"entries", json::array({json{{"name", "a.txt"}, {"text", "one"}},
                                           json{{"name", "b.txt"}, {"text", "two"}}})}});
  const std::string folder_ticket =
      folder.value("result", json::object()).value("ticket", std::string());
  std::vector<tests::e2e::TicketFlood::Target> targets;
  for (const std::string& text : {file_ticket, folder_ticket}) {
    auto ticket = core::addressing::read_blob_ticket(text);
    if (!ticket) {
      std::fprintf(stderr, "no ticket: %s\n", text.c_str());
      return 1;
    }
    targets.push_back({ticket->format, ticket->hash});
  }
  auto peer = tests::e2e::peer_of_ticket(file_ticket);
  if (!peer) return 1;
  // Read after the folder is shared and before the first flood connection, so the rise leaves out
  // what sharing cost.
  const std::uint64_t before = tests::e2e::proc_status_bytes(a.pid(), "VmRSS");
  tests::e2e::TicketFlood flood;
  tests::e2e::TicketFlood::Shape shape;
  shape.keys = 2;
  // Rounds up so that an odd count is not cut short: 32 flooders give 16 per key, 33 give 17 per
  // key and so 34 connections.
  shape.connections_per_key = (flooders + 1) / 2;
  const int connected = flood.start(*peer, targets, shape);
  std::printf(
      "ticket flooders: %d connections of 2 keys, resume lists for a file's and a folder's "
      "root\n",
      connected);
  // Starting at `before` keeps the unsigned `peak - before` from wrapping when memory falls; the
  // rise is then 0.
  std::uint64_t peak = before;
  for (int s = 1; s <= hold; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak = std::max(peak, tests::e2e::proc_status_bytes(a.pid(), "VmRSS"));
    // A hold of 25 prints at 10, 20 and 25 s; seconds between still count towards the peak.
    if (s % 10 == 0 || s == hold)
      std::printf("device memory after %d s of ticket flooding: %.1f MiB (rise %.1f MiB)\n", s,
                  mib(tests::e2e::proc_status_bytes(a.pid(), "VmRSS")), mib(peak - before));
  }
  // Read while the flood is still running, so requests may be open that count as started but not
  // yet as ended.
  std::printf("ticket flood requests: %llu started, %llu answered or reset\n",
              static_cast<unsigned long long>(flood.requests_started()),
              static_cast<unsigned long long>(flood.requests_ended()));
  const fs::path destination = b.root() / "Downloads" / "flooded.bin";
  fs::create_directories(destination.parent_path());
  const auto start = std::chrono::steady_clock::now();
  const json received =
      b.call("receive", json{{"ticket", file_ticket}, {"destination", destination.string()}});
  std::printf("receive of the file while flooded: %s in %.2f s\n",
              received.value("ok", false) ? "ok" : received.dump().c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  flood.stop();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The peak is the highest of the once-a-second samples of the hold; the receive that followed is
  // not in it.
  std::printf(
      "device memory before ticket flooding: %.1f MiB, 1 s after: %.1f MiB (peak %.1f MiB)\n",
      mib(before), mib(tests::e2e::proc_status_bytes(a.pid(), "VmRSS")), mib(peak));
  return 0;
}

}  // namespace bc::bench::stranger
