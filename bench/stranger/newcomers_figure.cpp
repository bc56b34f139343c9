// Newcomers against the limits that count sources: one machine's keys through the relay holding
// places by asking (tests/e2e/cap_attack.hpp, RelayedAskers), and sources that each hold one
// pending handshake (tests/e2e/pending_handshakes.hpp, HandshakeHolders).
#include "bench/stranger/newcomers_figure.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/stranger/figure_units.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "p2p/testing/support.hpp"
#include "tests/e2e/cap_attack.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/e2e/pending_handshakes.hpp"
#include "tests/e2e/relay_only.hpp"
#include "tests/e2e/stranger_attack.hpp"

namespace bc::bench::stranger {

namespace fs = std::filesystem;
using tests::e2e::DeviceOptions;
using tests::e2e::DeviceProcess;
using tests::e2e::json;

namespace {

// Starts device processes of its own, loads one of them with connections that use up its
// per-source limits, and times what other devices can still get done meanwhile. One figure sends
// everything through a relay on loopback; the other runs inside a network namespace, once over
// IPv6 and once over IPv4. In both, the device under load first makes a ticket, because the load
// is aimed with what that ticket says. The load starts before the timed calls and stops before the
// devices do. A setup step that is checked and fails returns 1, while a timed call that fails is
// only printed.
std::unique_ptr<DeviceProcess> device(DeviceOptions options) {
  std::string error;
  auto d = DeviceProcess::start(options, &error);
  if (!d) std::fprintf(stderr, "cannot start %s: %s\n", options.name.c_str(), error.c_str());
  return d;
}
// Reads the reply in two steps with a default for each, so a reply without `result`, or a result
// without `key`, gives "" and the caller's next check has to notice it. A `result` that is present
// but is no object still throws.
std::string result_text(DeviceProcess& d, const std::string& command, const std::string& key,
                        const json& args = json::object()) {
  return d.call(command, args).value("result", json::object()).value(key, "");
}

}  // namespace

int relayed_newcomers_figure(const fs::path& root, int askers) {
  // Port 0 lets the system pick a free port, so the relay's URL is known only from the line it
  // prints. That line has to be read before a device starts, since each gets the URL in its
  // environment.
  p2p::testing::Child relay({BC_RELAY_BINARY, "--listen", "127.0.0.1:0", "--max-rate", "0"});
  const auto url = relay.line();
  if (!url || !url->starts_with("relay://")) return 1;
  std::vector<std::unique_ptr<DeviceProcess>> devices;
  for (const char* name : {"relayed-a", "relayed-b", "relayed-c"}) {
    DeviceOptions options;
    options.name = name;
    options.root = root / name;
    options.env = {{"BRINDLECOVE_RELAYS", *url}};
    devices.push_back(device(options));
    if (!devices.back()) return 1;
  }
  // The references point at the processes, not at the vector's slots, and hold until the vector
  // goes. `a` shares and invites, `b` receives, `c` pairs.
  auto& a = *devices[0];
  auto& b = *devices[1];
  auto& c = *devices[2];
  const fs::path path = a.root() / "outbox" / "asked.bin";
  fs::create_directories(path.parent_path());
  tests::e2e::write_pattern_file(path, 100'000, 3);
  const std::string ticket = result_text(a, "send_file", "ticket", json{{"path", path.string()}});
  auto parsed = core::addressing::read_blob_ticket(ticket);
  if (!parsed) return 1;
  tests::e2e::RelayedAskers strangers;
  const auto dialled = std::chrono::steady_clock::now();
  // The connections come in sixteens, one group per key, and the division rounds down with a floor
  // of one key: 100 askers give 6 keys and 96 connections, 5 askers give 1 key and 16.
  const int up = strangers.start(p2p::EndpointId(parsed->device_id.bytes()), *url, parsed->hash,
                                 parsed->format, std::max(1, askers / 16), 16,
                                 std::chrono::seconds(2));
  std::printf("relayed askers from one machine: %d of %d up in %.2f s, %d places held\n", up,
              askers, seconds_since(dialled), strangers.held());
  const fs::path destination = b.root() / "Downloads" / "asked.bin";
  fs::create_directories(destination.parent_path());
  auto start = std::chrono::steady_clock::now();
  // All the devices sit on one machine, so the ticket is cut down to the relay first; otherwise
  // `b` could reach `a` directly and the time would say nothing about the relay.
  const json received = b.call("receive", json{{"ticket", tests::e2e::relay_only_ticket(ticket)},
                                               {"destination", destination.string()}});
  std::printf("relayed non-contact's ticket receive while they ask: %s in %.2f s\n",
              outcome(received).c_str(), seconds_since(start));
  // The invite is made before the clock is set again, so only the scan is timed.
  const json invite = a.call("pair_invite", json{{"ttl", 300}}).value("result", json::object());
  start = std::chrono::steady_clock::now();
  const json scanned = c.call(
      "pair_scan",
      json{{"payload", tests::e2e::relay_only_pairing_code(invite.value("payload", ""))}});
  std::printf("relayed pairing while they ask: %s in %.2f s\n", outcome(scanned).c_str(),
              seconds_since(start));
  // Counted again after both calls, to set beside the count printed when the askers came up.
  std::printf("relayed askers still holding places: %d\n", strangers.held());
  // The askers go first, then the devices, and last the relay that both were using.
  strangers.stop();
  for (auto& d : devices) d->stop();
  relay.terminate();
  return 0;
}

int pending_handshakes_figure(const fs::path& root, int sources) {
  // Declared before the loop, so the devices and holders made in each round are gone before the
  // namespace is.
  p2p::testing::netns::Lab lab;
  // The answer is the reason it cannot be used, and empty means it can; add_loopback_addresses
  // below answers the same way.
  if (auto why = lab.usable({}); !why.empty()) {
    std::fprintf(stderr, "pending handshakes: %s\n", why.c_str());
    return 1;
  }
  auto& home = lab.add("net");
  std::vector<std::string> addresses = {"fd67:0:1::1", "fd67:0:2::1"};
  for (int i = 0; i < sources; ++i) addresses.push_back(tests::e2e::one_household_v6(i));
  if (auto why = tests::e2e::add_loopback_addresses(lab, home, addresses); !why.empty()) {
    std::fprintf(stderr, "pending handshakes: %s\n", why.c_str());
    return 1;
  }
  const std::string ns = "/proc/" + home.pid() + "/ns/net";
  // Each round starts new devices, with the family in their names and so in their directories, and
  // nothing carries over from IPv6 to IPv4.
  for (const bool v6 : {true, false}) {
    std::vector<asio::ip::address> holders_at;
    for (int i = 0; i < sources; ++i)
      holders_at.push_back(asio::ip::make_address(
          v6 ? tests::e2e::one_household_v6(i) : "127.0.1." + std::to_string(i)));
    auto start_in = [&](const std::string& name, const char* binds) {
      DeviceOptions options;
      options.name = name + (v6 ? "-v6" : "-v4");
      options.root = root / options.name;
      options.env = {{"BRINDLECOVE_BIND_ADDRESSES", binds}};
      options.network_namespace = ns;
      return device(options);
    };
    auto a = start_in("sharer", v6 ? "[fd67:0:1::1]:0" : "127.0.0.1:0");
    auto b = start_in("contact", v6 ? "[fd67:0:2::1]:0" : "127.0.0.2:0");
    if (!a || !b) return 1;
    const std::string a_id = result_text(*a, "device_id", "device_id");
    const std::string b_id = result_text(*b, "device_id", "device_id");
    a->call("contact_upsert", json{{"name", "Bea"}, {"reference", b_id}});
    b->call("contact_upsert", json{{"name", "Ann"}, {"reference", a_id}});
    a->call("inbox_open", json{{"folder", (a->root() / "Inbox").string()}});
    a->call("router_start");
    const fs::path shared = a->root() / "outbox" / "share.bin";
    fs::create_directories(shared.parent_path());
    tests::e2e::write_pattern_file(shared, 2'000'000, 4);
    const std::string ticket =
        result_text(*a, "send_file", "ticket", json{{"path", shared.string()}});
    const std::string code = result_text(*a, "my_address_code", "code");
    auto peer = tests::e2e::peer_of_ticket(ticket);
    if (!peer || peer->direct_addresses.empty()) return 1;
    std::unique_ptr<tests::e2e::HandshakeHolders> holders;
    // A socket belongs to the namespace it was opened in, so the holders are built inside the
    // callback; the pointer outside keeps them once it returns.
    if (!tests::e2e::in_network_namespace(ns, [&] {
          holders = std::make_unique<tests::e2e::HandshakeHolders>(
              peer->id, peer->direct_addresses[0], holders_at);
        }))
      return 1;
    const auto began = std::chrono::steady_clock::now();
    // Waits 20 s at most and then goes on with however many are in place; the line printed next
    // tells how many that was.
    while (holders->in_place() < sources && seconds_since(began) < 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string label = v6 ? std::to_string(sources) + " /64s of one /56"
                                 : std::to_string(sources) + " IPv4 addresses";
    std::printf("%s holding a handshake each: %d in place in %.2f s\n", label.c_str(),
                holders->in_place(), seconds_since(began));
    const fs::path note = b->root() / "outbox" / "note.txt";
    fs::create_directories(note.parent_path());
    tests::e2e::write_pattern_file(note, 4'000, 5);
    int fetched = 0, offered = 0;
    double slowest_fetch = 0, slowest_offer = 0;
    std::string failure;
    for (int i = 0; i < 6; ++i) {
      const fs::path destination = b->root() / "Downloads" / ("share-" + std::to_string(i));
      fs::create_directories(destination.parent_path());
      auto start = std::chrono::steady_clock::now();
      const json received = b->call(
          "receive", json{{"ticket", ticket}, {"destination", destination.string()}});
      // Taken before the answer is looked at, so a call that failed slowly counts towards the
      // slowest too.
      slowest_fetch = std::max(slowest_fetch, seconds_since(start));
      if (received.value("ok", false)) {
        ++fetched;
      } else {
        failure = outcome(received);
      }
      // Registering the note is left out of the offer's time. The offer names it by this number,
      // which is 0 if the reply had none.
      const std::int64_t send = b->call("send_file", json{{"path", note.string()}})
                                    .value("result", json::object())
                                    .value("send", std::int64_t{0});
      start = std::chrono::steady_clock::now();
      const json answered = b->call("offer_send", json{{"send", send},
                                                       {"to", code},
                                                       {"name", "note.txt"},
                                                       {"recipient", "Ann"}});
      slowest_offer = std::max(slowest_offer, seconds_since(start));
      if (answered.value("ok", false)) {
        ++offered;
      } else {
        failure = outcome(answered);
      }
    }
    std::printf("%s: contact's fetch of 2 MB %d of 6 (slowest %.2f s), offer %d of 6 (slowest "
                "%.2f s)%s%s\n",
                label.c_str(), fetched, slowest_fetch, offered, slowest_offer,
                failure.empty() ? "" : "; last failure: ", failure.c_str());
    holders->stop();
    a->stop();
    b->stop();
  }
  return 0;
}

}  // namespace bc::bench::stranger
