// Keys that cost nothing spent on a device's relay bridges (tests/e2e/relay_bridge_attack.hpp):
// each proves itself to the relay and sends the device one client Initial our library made, from
// ten addresses; then the device's household comes in through the relay only. Last round (one
// bridge per remote id for ever, 256 in all) every newcomer failed once 256 keys had come.
#include "bench/stranger/relay_bridges_figure.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/stranger/figure_units.hpp"
#include "p2p/testing/support.hpp"
#include "tests/e2e/cap_attack.hpp"
#include "tests/e2e/relay_bridge_attack.hpp"

namespace bc::bench::stranger {

namespace fs = std::filesystem;
using tests::e2e::DeviceProcess;
using tests::e2e::json;

namespace {

// Spends many fresh keys on device `a` through a relay, one datagram each, then times three other
// devices reaching `a` through that relay and waits for its count of strangers' bridges to fall to
// zero. Tickets, pairing code and ids are all gathered before the first key is sent, so the timed
// calls need nothing more from `a` beforehand. The keys last as long as an inner block, and its
// end starts the second wait. A device that does not start is reported on stderr and comes back
// null; the caller checks all four together.
std::unique_ptr<DeviceProcess> relayed(const fs::path& dir, const std::string& name,
                                       const std::string& url) {
  tests::e2e::DeviceOptions options;
  options.name = name;
  options.root = dir / name;
  options.env = {{"BRINDLECOVE_RELAYS", url}};
  std::string error;
  auto d = DeviceProcess::start(options, &error);
  if (!d) {
    std::fprintf(stderr, "cannot start %s: %s\n", name.c_str(), error.c_str());
    return d;
  }
  d->call("address");  // its endpoint, online at the relay
  return d;
}

std::string id_of(DeviceProcess& d) {
  return d.call("device_id").value("result", json::object()).value("device_id", "");
}

// A snapshot of the device's counters. Without a `result` it is an empty object, in which every
// counter reads as its default of 0.
json bridges_of(DeviceProcess& d) {
  return d.call("relay_bridges").value("result", json::object());
}

// One of the household's calls, timed, beside what it did last round.
void timed(DeviceProcess& d, const std::string& what, const std::string& command, const json& args,
           const char* last_round) {
  const auto start = std::chrono::steady_clock::now();
  // The 90 s leave room for failures as slow as last round's 47 s to come back with the device's
  // own error.
  const json reply = d.call(command, args, std::chrono::seconds(90));
  // This local hides the shared function outcome(), so further down the name means the text.
  const std::string outcome =
      reply.value("ok", false) ? "ok" : "failed (" + reply.value("error", reply.dump()) + ")";
  std::printf("%s through the relay after the keys: %s in %.2f s (last round: %s)\n", what.c_str(),
              outcome.c_str(), seconds_since(start), last_round);
}

}  // namespace

int relay_bridges_figure(const fs::path& dir, int keys) {
  p2p::testing::Child relay({BC_RELAY_BINARY, "--listen", "127.0.0.1:0", "--max-rate", "0"});
  const auto line = relay.line();
  if (!line || !line->starts_with("relay://")) return 1;
  // The relay is needed in two forms: the printed line for the devices' environment and the parsed
  // URL for the keys.
  const auto url = p2p::parse_relay_url(*line);
  if (!url) return 1;
  const fs::path root = dir / "relay-bridges";
  auto a = relayed(root, "a", *line);
  auto holder = relayed(root, "holder", *line);
  auto laptop = relayed(root, "laptop", *line);
  auto contact = relayed(root, "contact", *line);
  if (!a || !holder || !laptop || !contact) return 1;
  a->call("router_start");
  // Each side records the other by id; the holder and the laptop stay unknown to `a`.
  a->call("contact_upsert", json{{"name", "contact"}, {"reference", id_of(*contact)}});
  contact->call("contact_upsert", json{{"name", "a"}, {"reference", id_of(*a)}});
  const std::string for_holder = tests::e2e::relay_only_ticket(*a, "for-holder.bin");
  const std::string for_contact = tests::e2e::relay_only_ticket(*a, "for-contact.bin");
  const std::string code = tests::e2e::relay_only_pairing_code(*a);
  auto a_id = p2p::EndpointId::from_hex(id_of(*a));
  // Anything missing ends the figure here, before a key is spent.
  if (for_holder.empty() || for_contact.empty() || code.empty() || !a_id) return 1;

  // One Initial for each key. The cast makes a negative count enormous, so `keys` must be zero or
  // more.
  const auto initials = tests::e2e::replayed_initials(*a_id, static_cast<std::size_t>(keys));
  std::vector<std::string> from;
  for (int i = 1; i <= 10; ++i) from.push_back("127.0." + std::to_string(i) + ".1");
  double left_at = 0;
  std::chrono::steady_clock::time_point gone;
  {
    // The household's calls are made inside this block because the keys leave when `attack` is
    // destroyed at its end.
    tests::e2e::OneDatagramKeys attack(*url, from);
    const auto start = std::chrono::steady_clock::now();
    const int sent = attack.send(*a_id, initials);
    // Until the device has seen them all (or a few seconds passed).
    json b = bridges_of(*a);
    // A key shows up either as a bridge held or as one taken over, hence the sum: 300 keys against
    // a bound of 128 could read 128 and 172, which ends the wait. The target is `sent`, the number
    // that went out, not `keys`.
    while (b.value("strangers", 0) + b.value("reused", 0) < sent && seconds_since(start) < 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      b = bridges_of(*a);
    }
    std::printf(
        "%d one-datagram keys from 10 addresses through the relay in %.2f s: %d strangers' "
        "bridges held (bound 128), %d taken over for a newcomer, %d for known peers "
        "(last round: 256 held, every newcomer refused)\n",
        sent, seconds_since(start), b.value("strangers", 0), b.value("reused", 0),
        b.value("known", 0));
    const std::string downloads = (holder->root() / "Downloads").string();
    fs::create_directories(downloads);
    timed(*holder, "a ticket holder's receive", "receive",
          json{{"ticket", for_holder}, {"destination", downloads + "/for-holder.bin"}},
          "failed after 47.3 s, \"could not reach the sender\"");
    timed(*laptop, "a new device's pairing", "pair_scan", json{{"payload", code}},
          "failed after 10.1 s, \"no answer\"");
    const std::string contact_downloads = (contact->root() / "Downloads").string();
    fs::create_directories(contact_downloads);
    timed(*contact, "a contact's receive (not heard from since the start)", "receive",
          json{{"ticket", for_contact}, {"destination", contact_downloads + "/for-contact.bin"}},
          "failed after 47 s, \"could not reach the sender\"");
    // The moment the keys leave, near enough, as the block ends right after. `left_at` is the same
    // moment counted from the start of the sending.
    gone = std::chrono::steady_clock::now();
    left_at = seconds_since(start);
  }
  // The device's own quiet time, half a minute, and its handshakes' ten seconds.
  json b = bridges_of(*a);
  // 90 s is well over the 40 s those two times add up to; bridges still held by then are printed
  // as held.
  while (b.value("strangers", 0) > 0 && seconds_since(gone) < 90) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    b = bridges_of(*a);
  }
  // Both times end now but start apart: with `left_at` at 12 and the keys gone for 40 s, it prints
  // 52 s and 40.0 s.
  std::printf(
      "strangers' bridges %.0f s after the attack began: %d held, %d given back in "
      "all, %.1f s after the keys left (last round: kept until the device restarted)\n",
      left_at + seconds_since(gone), b.value("strangers", 0), b.value("given_back", 0),
      seconds_since(gone));
  // The devices stop while the relay they are connected to is still up.
  for (auto* d : {a.get(), holder.get(), laptop.get(), contact.get()}) d->stop();
  relay.terminate();
  return 0;
}

}  // namespace bc::bench::stranger
