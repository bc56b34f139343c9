// Strangers at one address (or sixteen) holding a device's places with streams they keep open
// (tests/e2e/cap_attack.hpp, CapHolder), while someone who is not a contact receives by ticket
// and a new own device pairs; then ticket holders that ask for a 50 MB share and never read
// (UnreadFetchers), with the device's memory read every 100 ms.
#include "bench/stranger/places_figure.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/stranger/figure_units.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "tests/e2e/cap_attack.hpp"
#include "tests/e2e/stranger_attack.hpp"

namespace bc::bench::stranger {

namespace fs = std::filesystem;
using tests::e2e::json;

namespace {

std::vector<std::string> addresses(int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(first + i));
  return out;
}

}  // namespace

int places_figure(tests::e2e::DeviceProcess& a, tests::e2e::DeviceProcess& b,
                  tests::e2e::DeviceProcess& c, tests::e2e::DeviceProcess& d) {
  for (int sources : {1, 16}) {
    const std::string from = sources == 1 ? "one address" : "16 addresses";
    // Pairing changes the device that did it, so the second round needs one that has not paired
    // yet.
    tests::e2e::DeviceProcess& pairs = sources == 1 ? c : d;
    // A share of its own each round: the receive must dial.
    const fs::path path = a.root() / "outbox" / ("places-" + std::to_string(sources) + ".bin");
    fs::create_directories(path.parent_path());
    tests::e2e::write_pattern_file(path, 2'000'000, static_cast<std::uint64_t>(sources));
    const std::string ticket = a.call("send_file", json{{"path", path.string()}})
                                   .value("result", json::object())
                                   .value("ticket", "");
    auto peer = tests::e2e::peer_of_ticket(ticket);
    if (!peer) return 1;
    // Declared inside the loop, so the first round's connections do not outlive it into the
    // second.
    tests::e2e::CapHolder strangers;
    const auto dialled = std::chrono::steady_clock::now();
    // Once every dial was answered: the strangers hold what places they got, each with a stream
    // open, and the one beyond them are closed.
    if (sources == 1) strangers.start(*peer, 16, 16, "127.0.0.2");
    else strangers.start_from(*peer, addresses(10, 16), 16);
    // This pause is part of the dial time printed next: dials answered within 0.20 s show as about
    // 0.50 s. The 256 there is 16 times 16 in both rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("strangers from %s: dials done in %.2f s, %d places held of 256\n", from.c_str(),
                seconds_since(dialled), strangers.held());
    const fs::path destination = b.root() / "Downloads" / ("places-" + std::to_string(sources));
    fs::create_directories(destination.parent_path());
    auto start = std::chrono::steady_clock::now();
    const json received =
        b.call("receive", json{{"ticket", ticket}, {"destination", destination.string()}});
    std::printf("non-contact's ticket receive while 256 strangers from %s hold on: %s in %.2f s\n",
                from.c_str(), outcome(received).c_str(), seconds_since(start));
    const json invite = a.call("pair_invite", json{{"ttl", 300}});
    start = std::chrono::steady_clock::now();
    const json scanned = pairs.call(
        "pair_scan",
        json{{"payload", invite.value("result", json::object()).value("payload", "")}});
    std::printf("pairing while 256 strangers from %s hold on: %s in %.2f s\n", from.c_str(),
                outcome(scanned).c_str(), seconds_since(start));
    (void)a.wait_event("paired-device", std::chrono::seconds(10));
  }
  return 0;
}

int unread_fetchers_figure(tests::e2e::DeviceProcess& a, tests::e2e::DeviceProcess& b,
                           int fetchers) {
  // Written and registered before the load begins, so that only its receive falls under the load.
  const fs::path other = a.root() / "outbox" / "meanwhile.bin";
  fs::create_directories(other.parent_path());
  tests::e2e::write_pattern_file(other, 10'000'000, 9);
  const std::string other_ticket = a.call("send_file", json{{"path", other.string()}})
                                       .value("result", json::object())
                                       .value("ticket", "");
  const fs::path path = a.root() / "outbox" / "big.bin";
  fs::create_directories(path.parent_path());
  tests::e2e::write_pattern_file(path, 50'000'000, 5);
  const json sent = a.call("send_file", json{{"path", path.string()}});
  auto ticket = core::addressing::read_blob_ticket(
      sent.value("result", json::object()).value("ticket", ""));
  if (!ticket) return 1;
  // Indexing a const json by a key it lacks is undefined, so this has to stay below the check that
  // a ticket was read.
  auto peer = tests::e2e::peer_of_ticket(sent["result"]["ticket"].get<std::string>());
  if (!peer) return 1;
  // Read once both shares are registered, so what that cost the device is in the baseline and not
  // in the rise.
  const std::uint64_t before = tests::e2e::proc_status_bytes(a.pid(), "VmRSS");
  tests::e2e::UnreadFetchers unread;
  const auto start = std::chrono::steady_clock::now();
  // Rounds up to whole groups of 16: 17 fetchers need 2 addresses and become 32 connections. The
  // summary therefore prints sources * 16 and not `fetchers`.
  const int sources = std::max(1, (fetchers + 15) / 16);
  // -1 until start() returns, then the number that asked. It is atomic because the dialling thread
  // writes it while the loop below reads it.
  std::atomic<int> asked{-1};
  // Dials on a thread of its own so that memory is sampled while the connections come up. It uses
  // locals by reference, so nothing may return from here until it is joined.
  std::thread dialling(
      [&] { asked = unread.start(*peer, ticket->hash, addresses(30, sources), 16); });
  // Sampled until the device closed every one of them, or 30 s.
  std::uint64_t peak = before;
  double all_in = 0;
  std::string meanwhile;
  // While `asked` is negative the second test is skipped, so ended() is not called before start()
  // has returned.
  while (seconds_since(start) < 30 && (asked < 0 || unread.ended() < asked)) {
    peak = std::max(peak, tests::e2e::proc_status_bytes(a.pid(), "VmRSS"));
    // An `all_in` of 0 also means not done yet, which lets this block run once. The receive blocks
    // this thread, and sampling goes on when it returns.
    if (asked >= 0 && all_in == 0) {
      all_in = seconds_since(start);
      // With every fetcher's answer waiting, someone else (no contact either) receives.
      const fs::path destination = b.root() / "Downloads" / "meanwhile.bin";
      fs::create_directories(destination.parent_path());
      const auto at = std::chrono::steady_clock::now();
      const json received =
          b.call("receive", json{{"ticket", other_ticket}, {"destination", destination.string()}});
      char line[256];
      // Cuts the text at 255 characters, so a long error from the device loses its end.
      std::snprintf(line, sizeof line, "%s in %.2f s", outcome(received).c_str(),
                    seconds_since(at));
      meanwhile = line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Taken before the join, which may have to wait for dials that are still going on.
  const double held_for = seconds_since(start);
  dialling.join();
  // Read before stop() ends whatever connections are left.
  const int stalled = unread.stalled();
  unread.stop();
  // Gives the device 3 s to let memory go before the last reading. In the summary, peak - before
  // cannot wrap, since `peak` starts at `before` and only grows.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::uint64_t after = tests::e2e::proc_status_bytes(a.pid(), "VmRSS");
  std::printf("fetchers that never read: %d of %d asked for 50 MB (all in after %.1f s), %d "
              "closed as stalled by %.1f s\n",
              asked.load(), sources * 16, all_in, stalled, held_for);
  std::printf("device memory under them: before %.1f MiB, peak %.1f MiB (rise %.1f MiB), 3 s "
              "after they went %.1f MiB\n",
              mib(before), mib(peak), mib(peak - before), mib(after));
  std::printf("non-contact's receive of 10 MB while they wait: %s\n", meanwhile.c_str());
  return 0;
}

}  // namespace bc::bench::stranger
