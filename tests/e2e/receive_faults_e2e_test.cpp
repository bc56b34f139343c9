// Receives that meet faults, between device processes: a receiving device killed mid-receive
// resumes from what it had verified and its row is repaired when it starts again; a receive on a
// file system that runs full drops what it had and leaves the device able to receive again; a
// folder receive that runs out of space puts nothing in place and can be retried.
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "core/engine/test_support.hpp"
#include "core/history/transfers.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/skip.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

class ReceiveFaultsTest : public DeviceTest {
 protected:
  std::uint64_t progress_reaching(DeviceProcess& device, std::uint64_t bytes) {
    for (;;) {
      auto event = device.wait_event("receive_progress", 60s);
      if (!event) return 0;
      const auto so_far = (*event)["bytes"].get<std::uint64_t>();
      if (so_far >= bytes) return so_far;
    }
  }
};

// A sender that stops sending mid-stream (its process stopped: nothing is sent, nothing closes)
// ends the receive within the receive's stall limit, with words that say so, rather than when
// the connection's idle timeout notices or never (a path that keeps the connection alive).
TEST_F(ReceiveFaultsTest, AReceiveWhoseSenderStopsSendingEndsAsStalled) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  constexpr std::int64_t kStallMs = 1500;
  // The one dial after the stall is given 3 s: a stopped sender answers none.
  ok_result(b.call("timings", json{{"receive_stall_ms", kStallMs}, {"connect_attempt_ms", 3000}}));
  const fs::path source = a.root() / "outbox" / "stops.bin";
  write_pattern_file(source, 128 * kMiB, 8);
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(shared.is_object());
  const fs::path destination = b.root() / "Downloads" / "stops.bin";
  fs::create_directories(destination.parent_path());

  const auto id = b.send("receive", json{{"ticket", shared["ticket"]},
                                         {"destination", destination.string()},
                                         {"progress", true}});
  ASSERT_GE(progress_reaching(b, 8 * kMiB), 8 * kMiB) << "the receive never got under way";
  ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  // The stall limit, what the stream had in flight and a loaded machine's slack; the
  // connection's idle timeout (30 s) is well beyond it.
  auto reply = b.wait_reply(id, 15s);
  const auto waited = std::chrono::steady_clock::now() - stopped;
  ASSERT_EQ(::kill(a.pid(), SIGCONT), 0);
  ASSERT_TRUE(reply) << "the receive never answered";
  std::string stalled(core::transfer::kStalledMessage);
  stalled.replace(stalled.find("{}"), 2, "1.5");
  EXPECT_EQ(error_text(*reply), stalled);
  EXPECT_GE(waited, std::chrono::milliseconds(kStallMs));
  EXPECT_FALSE(fs::exists(destination));
}

// The sender goes quiet for longer than the stall limit and then comes back (a path that was
// gone a while): the receive dials once more and resumes from what it had verified.
TEST_F(ReceiveFaultsTest, AReceiveWhoseConnectionIsLostDialsAgainAndResumes) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  ok_result(b.call("timings", json{{"receive_stall_ms", 1500}, {"connect_attempt_ms", 10000}}));
  constexpr std::uint64_t kSize = 128 * kMiB;
  const fs::path source = a.root() / "outbox" / "back.bin";
  write_pattern_file(source, kSize, 9);
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(shared.is_object());
  const fs::path destination = b.root() / "Downloads" / "back.bin";
  fs::create_directories(destination.parent_path());

  const auto id = b.send("receive", json{{"ticket", shared["ticket"]},
                                         {"destination", destination.string()},
                                         {"progress", true}});
  ASSERT_GE(progress_reaching(b, 8 * kMiB), 8 * kMiB) << "the receive never got under way";
  ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
  // Past the stall limit, well inside the attempt the receive dials again with.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::kill(a.pid(), SIGCONT), 0);
  auto reply = b.wait_reply(id, 60s);
  ASSERT_TRUE(reply) << "the receive never answered";
  EXPECT_EQ(ok_result(*reply, "receive")["bytes"], kSize);
  EXPECT_TRUE(same_bytes(source, destination));
}

// A receiver whose disk stops a while (a USB stick flushing: the receive is held where it
// writes what it verified, so its stream is not read, while its connection answers as ever) is
// closed by a sender that does not know it (code 0, "stalled", after 5 s): each time it moves
// on again, having verified more since it last dialled, it dials again and resumes, however
// often that happens (within a bound); and when the sender cannot be reached once it dials
// again, the words say the sender stopped waiting. Before, it dialled again once only, and said
// the connection was lost.
TEST_F(ReceiveFaultsTest, AReceiverWhoseDiskStopsDialsAgainEachTimeItMovedOn) {
  // Past the sender's 5 s for a stalled answer and its sweep's look every 1.25 s.
  constexpr auto kStopped = 7s;
  struct Case {
    const char* what;
    int stops;
    bool sender_gone_after;
  };
  for (const Case& c : {Case{"stops twice", 2, false}, Case{"the sender gone after", 1, true}}) {
    SCOPED_TRACE(c.what);
    const std::string suffix = c.sender_gone_after ? "-gone" : "-twice";
    auto& a = start_device("a" + suffix);
    auto& b = start_device("b" + suffix);
    ok_result(b.call("timings", json{{"connect_attempt_ms", 2000}}));
    constexpr std::uint64_t kSize = 64 * kMiB;
    const fs::path source = a.root() / "outbox" / "usb.bin";
    write_pattern_file(source, kSize, 12);
    const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
    ASSERT_TRUE(shared.is_object());
    // The first stop at 8 MiB; the second once 24 MiB more came on the connection dialled
    // again (held for any detail, so that releasing the first by its detail leaves it).
    ok_result(b.call("hold_step",
                     json{{"step", "verified"}, {"detail", shared["hash"]}, {"after", 8 * kMiB}}));
    if (c.stops > 1)
      ok_result(b.call("hold_step", json{{"step", "verified"}, {"after", 24 * kMiB}}));
    const fs::path destination = b.root() / "Downloads" / "usb.bin";
    fs::create_directories(destination.parent_path());
    const auto id = b.send("receive", json{{"ticket", shared["ticket"]},
                                           {"destination", destination.string()}});
    for (int stop = 0; stop < c.stops; ++stop) {
      ASSERT_TRUE(b.wait_event("held", 30s)) << "the receive did not reach stop " << stop;
      std::this_thread::sleep_for(kStopped);
      if (c.sender_gone_after) {
        ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
      }
      if (stop == 0) {
        ok_result(b.call("release_step", json{{"step", "verified"}, {"detail", shared["hash"]}}));
      } else {
        ok_result(b.call("release_step", json{{"step", "verified"}}));
      }
    }
    auto reply = b.wait_reply(id, 60s);
    if (c.sender_gone_after) {
      ASSERT_EQ(::kill(a.pid(), SIGCONT), 0);
    }
    ASSERT_TRUE(reply) << "the receive never answered";
    if (c.sender_gone_after) {
      EXPECT_EQ(error_text(*reply),
                "the sender stopped waiting: this device took no data from it for a while — "
                "the receive can be retried");
    } else {
      EXPECT_EQ(ok_result(*reply, "receive")["bytes"], kSize);
      EXPECT_TRUE(same_bytes(source, destination));
    }
  }
}

// The receiving device is killed mid-receive: started again, it has stopped the row of the killed
// receive at start-up, and the retry fetches only what the killed one had not verified.
TEST_F(ReceiveFaultsTest, AKilledReceiverResumesAndItsRowIsStoppedAtStartUp) {
  auto& a = start_device("a");
  auto* b = &start_device("b");
  constexpr std::uint64_t kSize = 128 * kMiB;
  const fs::path source = a.root() / "outbox" / "big.bin";
  write_pattern_file(source, kSize, 11);
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(shared.is_object());
  const fs::path destination = b->root() / "Downloads" / "big.bin";
  fs::create_directories(destination.parent_path());

  b->send("receive", json{{"ticket", shared["ticket"]},
                          {"destination", destination.string()},
                          {"progress", true}});
  const std::uint64_t reached = progress_reaching(*b, 16 * kMiB);
  ASSERT_GE(reached, 16 * kMiB) << "the receive never got under way";
  // The sender is held, so the receiver dies with its receive unfinished.
  ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
  b->kill();
  ASSERT_EQ(::kill(a.pid(), SIGCONT), 0);

  b = &start_device("b");
  // Repaired at start-up, before anything lists the history.
  const json rows = query_rows(b->history_db(), "SELECT status, error FROM transfers");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "stopped");
  EXPECT_EQ(rows[0]["error"], "app closed before transfer finished");

  const json received = ok_result(b->call(
      "receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}}));
  EXPECT_EQ(received["bytes"], kSize);
  EXPECT_TRUE(same_bytes(source, destination));
  const json sent = ok_result(a.call("send_wait", json{{"send", shared["send"]}}));
  ASSERT_TRUE(sent["payload_bytes"].is_number());
  const auto fetched = sent["payload_bytes"].get<std::uint64_t>();
  std::cout << "the retry fetched " << fetched << " of " << kSize << " bytes; " << reached
            << " had arrived before the kill\n";
  // What the killed receiver had verified does not travel again; it may have held a few MiB in
  // memory that never reached the disk.
  EXPECT_LE(fetched, kSize - (reached - 4 * kMiB)) << "fetched " << fetched << " of " << kSize;
  EXPECT_EQ(partial_files(*b), std::vector<std::string>{});
}

// A row an earlier run left "active" is stopped when the device starts, not only when the
// history is first listed.
TEST_F(ReceiveFaultsTest, AnActiveRowOfAnEarlierRunIsStoppedAtStartUp) {
  auto& first = start_device("b");
  const fs::path db = first.history_db();
  first.stop();
  ASSERT_TRUE(core::history::insert_transfer(db, "receive", "x.bin", "/nowhere/x.bin", "00", 0));
  auto& again = start_device("b");
  const json rows = query_rows(again.history_db(), "SELECT status, error FROM transfers");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "stopped");
  EXPECT_EQ(rows[0]["error"], "app closed before transfer finished");
}

// The receiving device's data directory and receive folder on a small file system: a receive too
// large for it fails, drops what it had written and ends its row; later receives (a file, a
// folder) work, since the space is free again.
TEST_F(ReceiveFaultsTest, AFullDiskFailsTheReceiveAndLeavesTheDeviceAbleToReceive) {
  core::engine::testing::SmallFileSystem small(root() / "b", 24 * kMiB);
  if (small.refused()) BC_SKIP_UNLESS_CI() << "no small file system to fill: " << *small.refused();
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path big = a.root() / "outbox" / "big.bin";
  write_pattern_file(big, 40 * kMiB, 21);
  const json too_big = ok_result(a.call("share_path", json{{"path", big.string()}}));
  ASSERT_TRUE(too_big.is_object());
  const fs::path downloads = b.root() / "Downloads";
  fs::create_directories(downloads);

  const json failed = b.call("receive", json{{"ticket", too_big["ticket"]},
                                             {"destination", (downloads / "big.bin").string()}});
  EXPECT_NE(error_text(failed).find(std::strerror(ENOSPC)), std::string::npos) << failed.dump();
  const json row = query_rows(b.history_db(), "SELECT status, error FROM transfers");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0]["status"], "failed");
  EXPECT_EQ(partial_files(b), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(downloads));

  const fs::path small_file = a.root() / "outbox" / "small.bin";
  write_pattern_file(small_file, 4 * kMiB, 22);
  const json one = ok_result(a.call("share_path", json{{"path", small_file.string()}}));
  ok_result(b.call("receive", json{{"ticket", one["ticket"]},
                                   {"destination", (downloads / "small.bin").string()}}));
  EXPECT_TRUE(same_bytes(small_file, downloads / "small.bin"));

  const fs::path folder = a.root() / "outbox" / "Folder";
  write_pattern_file(folder / "a.bin", 300'000, 23);
  write_text_file(folder / "sub" / "b.txt", "bee\n");
  const json many = ok_result(a.call("share_path", json{{"path", folder.string()}}));
  ok_result(b.call("receive", json{{"ticket", many["ticket"]},
                                   {"destination", (downloads / "Folder").string()}}));
  EXPECT_EQ(files_below(downloads / "Folder"), (std::vector<std::string>{"a.bin", "sub/b.txt"}));
  const json rows = query_rows(b.history_db(), "SELECT status FROM transfers ORDER BY id");
  EXPECT_EQ(rows, json::parse(R"([{"status":"failed"},{"status":"done"},{"status":"done"}])"));
}

// A folder receive whose export runs out of space part-way (the receive folder on a small file
// system, the store elsewhere) puts none of its files in place and leaves nothing hidden behind;
// once space is freed, a retry into the same folder works.
TEST_F(ReceiveFaultsTest, AFolderReceiveThatRunsOutOfSpaceLeavesNothingAndCanBeRetried) {
  const fs::path small_root = root() / "b-small";
  core::engine::testing::SmallFileSystem small(small_root, 16 * kMiB);
  if (small.refused()) BC_SKIP_UNLESS_CI() << "no small file system to fill: " << *small.refused();
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path folder = a.root() / "outbox" / "Folder";
  write_pattern_file(folder / "a.bin", 5 * kMiB, 31);
  write_pattern_file(folder / "b.bin", 5 * kMiB, 32);
  write_text_file(folder / "c.txt", "sea\n");
  const json shared = ok_result(a.call("share_path", json{{"path", folder.string()}}));
  ASSERT_TRUE(shared.is_object());
  const fs::path filler = small_root / "filler.bin";
  write_pattern_file(filler, 8 * kMiB, 33);
  const fs::path destination = small_root / "Folder";

  const json failed =
      b.call("receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}});
  EXPECT_NE(error_text(failed).find(std::strerror(ENOSPC)), std::string::npos) << failed.dump();
  EXPECT_EQ(files_below(small_root), std::vector<std::string>{"filler.bin"});
  EXPECT_FALSE(fs::exists(destination));

  fs::remove(filler);
  const json received = ok_result(
      b.call("receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}}));
  EXPECT_EQ(received["bytes"], 10 * kMiB + 4);
  EXPECT_EQ(files_below(small_root),
            (std::vector<std::string>{"Folder/a.bin", "Folder/b.bin", "Folder/c.txt"}));
  EXPECT_TRUE(same_bytes(folder / "b.bin", destination / "b.bin"));
  const json rows = query_rows(b.history_db(), "SELECT status FROM transfers ORDER BY id");
  EXPECT_EQ(rows, json::parse(R"([{"status":"failed"},{"status":"done"}])"));
}

}  // namespace
}  // namespace bc::tests::e2e
