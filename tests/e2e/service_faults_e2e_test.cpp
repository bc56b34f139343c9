// A device process against a service that misbehaves: one that takes connections and never
// answers (the drains, the listing and the inbox loop each come back, and the loop carries on),
// and a gateway whose drop download stalls or answers with a page that is not the file (the next
// drain ends with the file byte for byte). The service's waits are shortened through the test
// device's "timings" command so that the test is quick; the product's own limits are longer.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "core/cloud/drops.hpp"
#include "p2p/identity.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/e2e/small_file_system.hpp"
#include "tests/fake_service/fake_service.hpp"
#include "tests/skip.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

const json kShortServiceWaits = {
    {"service_connect_ms", 1000}, {"service_request_ms", 1000}, {"service_stall_s", 1}};

std::string pattern_text(std::size_t n) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 7 + 3) % 251);
  return data;
}

class ServiceFaultsTest : public DeviceTest {
 protected:
  DeviceProcess& device_on(const std::string& origin) {
    auto& device = start_device("d", {{"BRINDLECOVE_SERVER", origin}});
    ok_result(device.call("timings", kShortServiceWaits));
    device_id_ = ok_result(device.call("device_id"))["device_id"].get<std::string>();
    return device;
  }
  static void set(DeviceProcess& device, const std::string& key, const std::string& value) {
    ok_result(device.call("setting_set", json{{"key", key}, {"value", value}}), key);
  }
  static json invoke(DeviceProcess& device, const std::string& name, json args = json::object()) {
    return device.call("page_invoke", json{{"name", name}, {"args", std::move(args)}});
  }
  std::string device_id_;
};

TEST_F(ServiceFaultsTest, ASilentServiceEndsListingsDrainsAndInboxPasses) {
  SilentListener silent;
  auto& d = device_on(silent.origin());
  set(d, "cloud_token", "token-of-nobody");
  const fs::path inbox = d.root() / "Downloads";

  const std::string pending = error_text(invoke(d, "drop_pending"), "drop_pending");
  EXPECT_EQ(pending.rfind("could not reach the gateway: ", 0), 0u) << pending;
  const std::string drained =
      error_text(invoke(d, "drop_drain", json{{"destDir", inbox.string()}}), "drop_drain");
  EXPECT_EQ(drained.rfind("could not reach the gateway: ", 0), 0u) << drained;
  // A pass meets the silence twice (offers, then contact requests) and still ends; so does the
  // next one.
  ok_result(d.call("inbox_loop_pass"), "first pass");
  ok_result(d.call("inbox_loop_pass"), "second pass");
  EXPECT_TRUE(d.running());

  EXPECT_FALSE(fs::exists(inbox));
  EXPECT_TRUE(query_rows(d.history_db(), "SELECT id FROM transfers").empty());
}

TEST_F(ServiceFaultsTest, AfterAPassThatMetASilentServiceTheInboxLoopCarriesOn) {
  FakeService fake;
  auto& d = device_on(fake.origin());
  set(d, "cloud_token", fake.issue_token(device_id_));
  // The listing of the first pass is never answered (until the fake stops).
  fake.inject("GET", "/v1/offers/pending", Fault{.delay = std::chrono::hours(1)});
  const std::string stranger = p2p::SecretKey::generate().public_key().to_hex();
  fake.with_state([&](FakeState& s) {
    ParkedOffer offer;
    offer.id = s.next_offer_id++;
    offer.from_device = stranger;
    offer.to_device = device_id_;
    offer.expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 600;
    s.offers[offer.id] = offer;
  });

  ok_result(d.call("inbox_loop_pass"), "silent pass");
  EXPECT_EQ(fake.state().offers.begin()->second.status, "pending");
  // The next pass lists the offer and declines it: its sender is no contact.
  ok_result(d.call("inbox_loop_pass"), "next pass");
  EXPECT_EQ(fake.state().offers.begin()->second.status, "declined");
  EXPECT_FALSE(d.wait_event("prompt", 200ms));
}

// A drop whose first download goes wrong at the gateway, then a drain that gets it right: what
// each leaves on disk and in the history, byte for byte.
TEST_F(ServiceFaultsTest, ADropAnsweredWrongOrStalledEndsByteForByteOnTheNextDrain) {
  struct Case {
    std::string what;
    BlobFault fault;
    std::size_t part_bytes_kept;  // what the part file holds after the first drain
    std::optional<std::string> second_range;
  };
  const std::string page = "<html><body>504 Gateway Time-out</body></html>";
  const std::vector<Case> cases = {
      {"a short wrong 200", {BlobFault::Kind::replaced, 0, page}, 0, std::nullopt},
      {"a stall after 4000 bytes", {BlobFault::Kind::stall, 4000}, 4000, "bytes=4000-"},
  };
  FakeService fake;
  auto& d = device_on(fake.origin());
  set(d, "cloud_token", fake.issue_token(device_id_));
  const fs::path inbox = d.root() / "Downloads";
  const std::string data = pattern_text(10'000);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "drop" + std::to_string(++n) + ".bin";
    std::int64_t id = 0;
    fake.with_state([&](FakeState& s) {
      FakeDrop drop;
      drop.id = id = s.next_drop_id++;
      drop.device = device_id_;
      drop.filename = name;
      drop.data = data;
      drop.faults.push_back(c.fault);
      s.drops[drop.id] = drop;
    });
    const auto before = fake.log().size();

    EXPECT_EQ(ok_result(invoke(d, "drop_drain", json{{"destDir", inbox.string()}})), json::array());
    const fs::path part = inbox / (name + ".qzpart");
    if (c.part_bytes_kept == 0) {
      EXPECT_FALSE(fs::exists(part));
      EXPECT_FALSE(fs::exists(inbox / (name + ".qzpart.drop")));
    } else {
      EXPECT_EQ(read_whole_file(part), data.substr(0, c.part_bytes_kept));
      // The record names the drop and the very part file beside it.
      const auto record = core::cloud::part_file_record({id, name, data.size(), 0}, part);
      ASSERT_TRUE(record);
      EXPECT_TRUE(
          record->starts_with(std::to_string(id) + " " + std::to_string(data.size()) + " "));
      EXPECT_EQ(read_whole_file(inbox / (name + ".qzpart.drop")), *record);
    }
    EXPECT_FALSE(fs::exists(inbox / name));
    EXPECT_EQ(fake.state().drops.count(id), 1u);
    const json failed = query_rows(
        d.history_db(), "SELECT status, size, path, file_name FROM transfers ORDER BY id DESC");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed[0]["status"], "failed");
    EXPECT_EQ(failed[0]["size"], 10'000);
    EXPECT_EQ(failed[0]["file_name"], name);

    const json saved = ok_result(invoke(d, "drop_drain", json{{"destDir", inbox.string()}}));
    ASSERT_EQ(saved, json::array({(inbox / name).string()}));
    EXPECT_EQ(read_whole_file(inbox / name), data);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(inbox / (name + ".qzpart.drop")));
    EXPECT_EQ(fake.state().drops.count(id), 0u);
    std::vector<std::optional<std::string>> ranges;
    const auto log = fake.log();
    for (std::size_t i = before; i < log.size(); ++i) {
      if (log[i].method == "GET" && log[i].path.ends_with("/blob")) {
        ranges.push_back(log[i].header("range"));
      }
    }
    EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{std::nullopt, c.second_range}));
    const json rows = query_rows(
        d.history_db(), "SELECT status, size, path, error FROM transfers WHERE file_name = '" +
                            name + "' ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["status"], "failed");
    EXPECT_EQ(rows[1]["status"], "done");
    EXPECT_EQ(rows[1]["size"], 10'000);
    EXPECT_EQ(rows[1]["path"], (inbox / name).string());
    EXPECT_EQ(rows[1]["error"], nullptr);
  }
  EXPECT_EQ(files_below(inbox), (std::vector<std::string>{"drop1.bin", "drop2.bin"}));
}

TEST_F(ServiceFaultsTest, ADropThatRunsPastItsSizeIsStoppedThereAndNothingOfItIsKept) {
  struct Case {
    std::string what;
    std::optional<BlobFault> fault;
  };
  // The list says 1000 bytes; the answer carries 3 MiB, announced as such or in chunks with no
  // length (to the device, as endless as it gets).
  const std::vector<Case> cases = {
      {"a longer body under its own length", std::nullopt},
      {"a body in chunks that announces no length",
       BlobFault{BlobFault::Kind::cut, 3u << 20, {}, {}, true}},
  };
  FakeService fake;
  auto& d = device_on(fake.origin());
  // What is watched is the size, not the time: the fixture's one-second stall limit ended the
  // chunked case first when the machine was loaded.
  ok_result(d.call("timings", json{{"service_connect_ms", 5000},
                                   {"service_request_ms", 30000},
                                   {"service_stall_s", 15}}));
  set(d, "cloud_token", fake.issue_token(device_id_));
  const fs::path inbox = d.root() / "Downloads";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "long" + std::to_string(++n) + ".bin";
    fake.with_state([&](FakeState& s) {
      FakeDrop drop;
      drop.id = s.next_drop_id++;
      drop.device = device_id_;
      drop.filename = name;
      drop.data = pattern_text(3u << 20);
      drop.listed_size = 1000;
      if (c.fault) drop.faults.push_back(*c.fault);
      s.drops[drop.id] = drop;
    });
    EXPECT_EQ(ok_result(invoke(d, "drop_drain", json{{"destDir", inbox.string()}})), json::array());
    EXPECT_FALSE(fs::exists(inbox / name));
    EXPECT_FALSE(fs::exists(inbox / (name + ".qzpart")));
    EXPECT_FALSE(fs::exists(inbox / (name + ".qzpart.drop")));
    const json rows = query_rows(d.history_db(), "SELECT status, error FROM transfers WHERE "
                                                 "file_name = '" + name + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "failed");
    EXPECT_EQ(rows[0]["error"],
              "the gateway sent more than the drop's 1000 bytes — the download was stopped there");
  }
}

TEST_F(ServiceFaultsTest, ADropLargerThanTheFreeSpaceIsRefusedBeforeItsDownload) {
  FakeService fake;
  auto& d = device_on(fake.origin());
  set(d, "cloud_token", fake.issue_token(device_id_));
  const fs::path inbox = d.root() / "Downloads";
  const std::string data = pattern_text(1000);
  std::int64_t id = 0;
  fake.with_state([&](FakeState& s) {
    FakeDrop drop;
    drop.id = id = s.next_drop_id++;
    drop.device = device_id_;
    drop.filename = "big.bin";
    drop.data = data;
    s.drops[drop.id] = drop;
  });
  ok_result(d.call("drop_free_space", json{{"bytes", 999}}));
  EXPECT_EQ(ok_result(invoke(d, "drop_drain", json{{"destDir", inbox.string()}})), json::array());
  EXPECT_EQ(fake.count("GET", "/v1/drops/" + std::to_string(id) + "/blob"), 0u);
  EXPECT_NE(d.stderr_text().find("not enough free space for the drop: 1000 bytes needed, 999 free"),
            std::string::npos)
      << d.stderr_text();
  EXPECT_EQ(files_below(inbox), std::vector<std::string>{});

  // Exactly enough is enough.
  ok_result(d.call("drop_free_space", json{{"bytes", 1000}}));
  const json saved = ok_result(invoke(d, "drop_drain", json{{"destDir", inbox.string()}}));
  ASSERT_EQ(saved, json::array({(inbox / "big.bin").string()}));
  EXPECT_EQ(read_whole_file(inbox / "big.bin"), data);
}

// A hostile gateway lists a drop at size 0 (no bound, no free-space check up front) and sends
// 96 MiB into a file system of 80 MiB. The download keeps kDropFreeSpaceMargin free as it
// writes: it stops there, says so, and gives the bytes back. Before the margin it wrote until
// the disk was full and failed with the system's "No space left on device".
TEST_F(ServiceFaultsTest, ADropListedAtSizeZeroStopsBeforeTheDiskIsFull) {
  SmallFileSystem small(root() / "small", "80m");
  if (!small.mounted()) BC_SKIP_UNLESS_CI() << "cannot mount a tmpfs here: " << small.error();
  FakeService fake;
  auto& d = device_on(fake.origin());
  ok_result(d.call(
      "timings",
      json{{"service_connect_ms", 5000}, {"service_request_ms", 60000}, {"service_stall_s", 15}}));
  set(d, "cloud_token", fake.issue_token(device_id_));
  const fs::path inbox = root() / "small" / "Downloads";
  fake.with_state([&](FakeState& s) {
    FakeDrop drop;
    drop.id = s.next_drop_id++;
    drop.device = device_id_;
    drop.filename = "endless.bin";
    drop.data = pattern_text(96u << 20);
    drop.listed_size = 0;
    s.drops[drop.id] = drop;
  });
  const std::uint64_t free_before = small.free_bytes();
  std::atomic<bool> draining{true};
  std::atomic<std::uint64_t> least_free{free_before};
  std::thread watch([&] {
    while (draining) {
      least_free = std::min<std::uint64_t>(least_free, small.free_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const json drained = invoke(d, "drop_drain", json{{"destDir", inbox.string()}});
  draining = false;
  watch.join();
  EXPECT_EQ(ok_result(drained), json::array());
  const json rows = query_rows(
      d.history_db(), "SELECT status, error FROM transfers WHERE file_name = 'endless.bin'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "failed");
  EXPECT_EQ(rows[0]["error"],
            "the drop came without its size and would have left less than 64 MiB free on the "
            "disk — the download was stopped there");
  EXPECT_GE(least_free.load(), std::uint64_t{64} << 20)
      << "the disk came down to " << (least_free.load() >> 20) << " MiB free";
  EXPECT_EQ(files_below(inbox), std::vector<std::string>{});
  // Given back: the part file went with its bytes (a folder's own blocks aside).
  EXPECT_GE(small.free_bytes() + (1 << 20), free_before);
}

}  // namespace
}  // namespace bc::tests::e2e
