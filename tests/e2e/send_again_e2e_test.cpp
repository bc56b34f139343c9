// A person's send that broke off midway and is sent again once the receiver is back: the new
// offer is a new package (a collection of its own root), but the file in it is the content the
// receiver already verified part of, so the second send moves only what the receiver lacks.
// Between two device processes on loopback, to a contact and to an own device, with the receiver
// killed and started again, the same receiver after its connection was lost, or the sender
// killed and started again; and with the receiver's partial file damaged while it was down.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;

class SendAgainE2eTest : public DeviceTest {
 protected:
  static std::string device_id_of(DeviceProcess& device) {
    return ok_result(device.call("device_id"))["device_id"].get<std::string>();
  }
  static std::string address_of(DeviceProcess& device) {
    return ok_result(device.call("my_address_code"))["code"].get<std::string>();
  }
  // `b` takes offers from `a` (a contact or an own device) straight into `folder`, its inbox
  // events going out as "inbox-event".
  static void accept_offers(DeviceProcess& a, DeviceProcess& b, const fs::path& folder,
                            const std::string& kind) {
    // A lost connection is given up quickly: the receive ends instead of waiting out the
    // product's limits.
    ok_result(b.call("timings", json{{"receive_stall_ms", 1500}, {"connect_attempt_ms", 2000}}));
    ok_result(b.call("inbox_open", json{{"folder", folder.string()}, {"events", true}}));
    ok_result(b.call("router_start"));
    ok_result(b.call("contact_upsert",
                     json{{"name", "Ann"}, {"reference", device_id_of(a)}, {"kind", kind}}));
  }
  // The largest partial blob `device` holds: what its running receive has verified so far.
  static std::uint64_t largest_partial(DeviceProcess& device) {
    std::uint64_t largest = 0;
    const fs::path stores = device.data_dir() / "stores";
    for (const auto& file : files_below(stores)) {
      if (file.find("/partial/") == std::string::npos) continue;
      std::error_code ec;
      const auto size = fs::file_size(stores / file, ec);
      if (!ec) largest = std::max<std::uint64_t>(largest, size);
    }
    return largest;
  }
  // Waits until `device` has verified `bytes` of the running receive; returns what it had then,
  // or 0 when its receive never got there.
  static std::uint64_t verified_reaching(DeviceProcess& device, std::uint64_t bytes) {
    for (int i = 0; i < 60'000; ++i) {
      if (const auto held = largest_partial(device); held >= bytes) return held;
      std::this_thread::sleep_for(1ms);
    }
    return 0;
  }
  // The next inbox event of `device` of that kind (others are passed over).
  static std::optional<json> inbox_event(DeviceProcess& device, const std::string& kind) {
    for (;;) {
      auto event = device.wait_event("inbox-event", 60s);
      if (!event || (*event)["kind"] == kind) return event;
    }
  }
};

// How the first send broke off.
enum class Break {
  receiver_killed,  // the receiver killed, then started again
  receiver_lost,    // the same receiver, after its connection was lost
  sender_killed,    // the sender killed, then started again
};

struct Case {
  const char* name;
  const char* kind;  // of the sender in the receiver's contacts
  Break how;
  // Where a byte of the receiver's partial file is changed while it is stopped (0: nowhere).
  std::uint64_t damaged_at = 0;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SendAgain : public SendAgainE2eTest, public ::testing::WithParamInterface<Case> {};

// The invariant: a receive of content this device holds part of, verified, fetches only what it
// lacks, however it started. Here the second offer of the same file, a new package, after the
// first broke off at more than half: it moves well under the whole file (before, it moved all of
// it again), and what arrives is the file, byte for byte. A partial file damaged meanwhile is
// kept only up to the damage, and the rest comes again.
TEST_P(SendAgain, MovesOnlyWhatTheReceiverHadNotVerified) {
  const Case& c = GetParam();
  constexpr std::uint64_t kSize = 128 * kMiB;
  auto* a = &start_device("a");
  auto* b = &start_device("b");
  const fs::path folder = b->root() / "Inbox";
  accept_offers(*a, *b, folder, c.kind);
  const fs::path source = a->root() / "outbox" / "film.mkv";
  write_pattern_file(source, kSize, 41);

  const json first = ok_result(
      a->call("package_push", json{{"to", address_of(*b)}, {"paths", {source.string()}}}));
  ASSERT_EQ(first["answer"], "accept");
  ASSERT_TRUE(inbox_event(*b, "accepted"));
  std::uint64_t reached = verified_reaching(*b, kSize * 55 / 100);
  ASSERT_GT(reached, 0u) << "the first receive never got past half";
  switch (c.how) {
    case Break::receiver_killed:
      // The sender is held, so that the receiver dies with its receive unfinished.
      ASSERT_EQ(::kill(a->pid(), SIGSTOP), 0);
      b->kill();
      ASSERT_EQ(::kill(a->pid(), SIGCONT), 0);
      break;
    case Break::receiver_lost:
      ASSERT_EQ(::kill(a->pid(), SIGSTOP), 0);
      ASSERT_TRUE(inbox_event(*b, "failed")) << "the first receive did not end";
      ASSERT_EQ(::kill(a->pid(), SIGCONT), 0);
      break;
    case Break::sender_killed:
      a->kill();
      ASSERT_TRUE(inbox_event(*b, "failed")) << "the first receive did not end";
      break;
  }
  if (c.damaged_at) {
    // One byte of what the receiver had written, changed behind its back.
    std::string partial;
    for (const auto& file : files_below(b->data_dir() / "stores")) {
      if (file.find("/partial/") != std::string::npos && file.ends_with(".data") &&
          fs::file_size(b->data_dir() / "stores" / file) > c.damaged_at)
        partial = file;
    }
    ASSERT_FALSE(partial.empty()) << "no partial file past " << c.damaged_at;
    std::fstream damaged(b->data_dir() / "stores" / partial,
                         std::ios::in | std::ios::out | std::ios::binary);
    damaged.seekg(static_cast<std::streamoff>(c.damaged_at));
    const char was = static_cast<char>(damaged.get());
    damaged.seekp(static_cast<std::streamoff>(c.damaged_at));
    damaged.put(static_cast<char>(was ^ 0x5a));
    ASSERT_TRUE(damaged.flush()) << "the partial file could not be changed";
    damaged.close();
    reached = c.damaged_at;
  }
  if (c.how == Break::sender_killed) {
    a = &start_device("a");
  } else {
    ok_result(a->call("send_release", json{{"send", first["send"]}}));
  }
  if (c.how == Break::receiver_killed) {
    b = &start_device("b");
    accept_offers(*a, *b, folder, c.kind);
  }

  const json again = ok_result(
      a->call("package_push", json{{"to", address_of(*b)}, {"paths", {source.string()}}}));
  ASSERT_EQ(again["answer"], "accept");
  const auto downloaded = inbox_event(*b, "downloaded");
  ASSERT_TRUE(downloaded) << "the send again was not received";
  const fs::path arrived = (*downloaded)["path"].get<std::string>();
  bool same = false;
  for (const auto& entry : files_below(arrived)) {
    if (fs::path(entry).filename() == "film.mkv") same = same_bytes(source, arrived / entry);
  }
  EXPECT_TRUE(same) << "what arrived in " << arrived << " is not the file";

  const json sent = ok_result(a->call("send_wait", json{{"send", again["send"]}}));
  ASSERT_TRUE(sent["payload_bytes"].is_number()) << sent;
  const auto moved = sent["sent_bytes"].get<std::uint64_t>();
  std::cout << c.name << ": the send again moved " << moved << " of " << kSize << " bytes; "
            << reached << " had been verified before the break\n";
  // What the receiver had verified does not travel again. Beyond what it lacked: what a killed
  // receiver held in memory, and what the sender had in flight of a request the receiver let go
  // once it saw what it already holds (a stream's window).
  EXPECT_LE(moved, kSize - reached + 12 * kMiB) << "moved " << moved << " of " << kSize;
  if (c.damaged_at) {
    // Nothing past the damage was kept.
    EXPECT_GE(moved, kSize - c.damaged_at) << "moved " << moved << " of " << kSize;
  } else {
    EXPECT_LT(moved, kSize * 60 / 100) << "moved " << moved << " of " << kSize;
  }
}

// What the receiver's store holds of a running receive: its complete data files and partials.
std::uint64_t store_bytes(DeviceProcess& device) {
  std::uint64_t total = 0;
  const fs::path stores = device.data_dir() / "stores";
  for (const auto& file : files_below(stores)) {
    if (file.find("/partial/") == std::string::npos && file.find("/data/") == std::string::npos)
      continue;
    if (!file.ends_with(".data") && file.find("/pack-") == std::string::npos) continue;
    std::error_code ec;
    const auto size = fs::file_size(stores / file, ec);
    if (!ec) total += size;
  }
  return total;
}

// The sender killed at about half and started again, and the person presses Send again at once:
// the receiver has not noticed yet that the sender is gone, so its first receive still waits
// with its writer open and no verified prefix recorded. The second receive of that content waits
// for that writer or takes over what it verified, then moves only what is missing, and lands
// under the name the first would have had; once the first has ended, nothing else is left
// beside it. Before, the second moved the large file again from its first byte and arrived as
// "<name> (2)" beside the first one's empty folder.
TEST_F(SendAgainE2eTest, SentAgainAtOnceAfterTheSenderRestartedMovesOnlyWhatIsMissing) {
  auto* a = &start_device("a");
  auto& b = start_device("b");
  const fs::path inbox = b.root() / "Inbox";
  accept_offers(*a, b, inbox, "contact");
  // The first receive goes on waiting for its dead sender well past the send again.
  ok_result(b.call("timings", json{{"receive_stall_ms", 20000}, {"connect_attempt_ms", 2000}}));
  const fs::path trip = a->root() / "outbox" / "Trip";
  constexpr std::uint64_t kLarge = 96 * kMiB;
  write_pattern_file(trip / "film.mkv", kLarge, 51);
  for (int i = 0; i < 4; ++i)
    write_pattern_file(trip / ("note" + std::to_string(i) + ".bin"), kMiB / 2, 60 + i);
  const std::uint64_t total = kLarge + 2 * kMiB;

  const json first =
      ok_result(a->call("package_push", json{{"to", address_of(b)}, {"paths", {trip.string()}}}));
  ASSERT_EQ(first["answer"], "accept");
  ASSERT_TRUE(inbox_event(b, "accepted"));
  std::uint64_t held = 0;
  for (int i = 0; i < 60'000 && held < total / 2; ++i) {
    held = store_bytes(b);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(held, total / 2) << "the first receive never got half way";
  a->kill();
  a = &start_device("a");
  const json again =
      ok_result(a->call("package_push", json{{"to", address_of(b)}, {"paths", {trip.string()}}}));
  ASSERT_EQ(again["answer"], "accept");
  // The first receive ends (its sender is gone) and the second arrives, in either order.
  std::optional<json> downloaded, failed;
  while (!downloaded || !failed) {
    auto event = b.wait_event("inbox-event", 60s);
    ASSERT_TRUE(event) << (downloaded ? "the first receive never ended"
                                      : "the send again was not received");
    if ((*event)["kind"] == "downloaded") downloaded = event;
    if ((*event)["kind"] == "failed") failed = event;
  }
  std::cout << "the first receive ended with: " << failed->dump() << std::endl;
  const fs::path arrived = (*downloaded)["path"].get<std::string>();
  EXPECT_TRUE(same_bytes(trip / "film.mkv", arrived / "Trip" / "film.mkv")) << arrived;
  const json sent = ok_result(a->call("send_wait", json{{"send", again["send"]}}));
  const auto moved = sent["sent_bytes"].get<std::uint64_t>();
  std::cout << "the send again moved " << moved << " of " << total << " bytes; the store held "
            << held << " when the sender was killed; it arrived as " << arrived.filename()
            << std::endl;
  EXPECT_LE(moved, total - held + 16 * kMiB) << "it moved what the receiver held";
  EXPECT_EQ(arrived.filename().string().find(" (2)"), std::string::npos)
      << "not under the name the first would have had";
  // Nothing is left beside the package.
  EXPECT_EQ(entries_below(arrived.parent_path()).size(), entries_below(arrived).size() + 1)
      << "something else lies beside " << arrived;
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, SendAgain,
    ::testing::Values(Case{"ToAContactWhoseProgramWasKilled", "contact", Break::receiver_killed},
                      Case{"ToAContactWhoseConnectionWasLost", "contact", Break::receiver_lost},
                      Case{"ToAnOwnDeviceWhoseProgramWasKilled", "device", Break::receiver_killed},
                      Case{"ToAnOwnDeviceWhoseConnectionWasLost", "device", Break::receiver_lost},
                      Case{"FromASenderThatWasKilled", "contact", Break::sender_killed},
                      Case{"ToAReceiverWhosePartialFileWasDamaged", "contact",
                           Break::receiver_killed, 40 * kMiB + 12345}),
    case_name);

}  // namespace
}  // namespace bc::tests::e2e
