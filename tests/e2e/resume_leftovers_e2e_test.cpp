// What a stopped receive leaves in the receiving device's store for a resume, between device
// processes: a partial is given up for room, never for its size, and the last to go is the newest
// and largest; what a folder or package receive had already verified whole stays as long as the
// partial; the next receive of the content moves only what was missing. Each receive is stopped
// as it happens to people: its sender dropping out, or the receiving device killed and started
// again, with the store's collection (the start's, or one of the running device's) in between.
#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "tests/e2e/device_process.hpp"
#include "tests/e2e/small_file_system.hpp"
#include "tests/skip.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

class ResumeLeftoversTest : public DeviceTest {
 protected:
  // The receiving device, its root on `disk` (restarted under the same root).
  DeviceProcess& start_receiver(const fs::path& at) {
    DeviceOptions options;
    options.name = "b";
    options.root = at;
    auto& b = start_device(std::move(options));
    ok_result(b.call("timings", json{{"receive_stall_ms", 1500}, {"connect_attempt_ms", 1500}}));
    return b;
  }

  // The bytes of the first progress report of a receive whose progress reaches `at_least`.
  static std::optional<std::uint64_t> progress_reaching(DeviceProcess& device,
                                                        std::uint64_t at_least) {
    for (;;) {
      auto event = device.wait_event("receive_progress", 120s);
      if (!event) return std::nullopt;
      const auto bytes = (*event)["bytes"].get<std::uint64_t>();
      if (bytes >= at_least) return bytes;
    }
  }

  // Drains the progress reports left from a receive that ended.
  static void drain_progress(DeviceProcess& device) {
    while (device.wait_event("receive_progress", 200ms)) {
    }
  }

  // One collection's event, after asking for one now (min_age 0: every untouched blob is old).
  static json collect_now(DeviceProcess& device) {
    ok_result(device.call("store_collection", json{{"min_age_ms", 0}, {"every_ms", 3'600'000}}));
    auto collected = device.wait_event("store_collected", 60s);
    if (!collected) {
      ADD_FAILURE() << "no collection came";
      return json::object();
    }
    EXPECT_FALSE(collected->contains("error")) << collected->dump();
    return *collected;
  }

  // Opens the store of a device started again (its first collection is the start's, with the
  // product's ages) by receiving a small note of `sender`'s, and returns that collection.
  json start_collection(DeviceProcess& receiver, DeviceProcess& sender, const std::string& tag,
                        bool shorter_age = false) {
    ok_result(receiver.call("store_collection",
                            shorter_age ? json{{"min_age_ms", 0}} : json::object()));
    const fs::path note = sender.root() / "outbox" / ("note-" + tag + ".txt");
    write_text_file(note, "opening the store");
    const json shared = ok_result(sender.call("share_path", json{{"path", note.string()}}));
    ok_result(receiver.call("receive", json{{"ticket", shared["ticket"]},
                                            {"destination",
                                             (receiver.root() / ("note-" + tag + ".txt")).string()}}),
              "the note's receive");
    auto collected = receiver.wait_event("store_collected", 60s);
    if (!collected) {
      ADD_FAILURE() << "the start's collection never came";
      return json::object();
    }
    EXPECT_FALSE(collected->contains("error")) << collected->dump();
    return *collected;
  }
};

// A 1000 MiB receive stopped at about half on a 2 GiB disk with over 1 GB free: its partial is
// over a tenth of the disk, and the disk has room. Whether the receiving device was killed and
// started again (the start's collection) or its sender dropped out (a collection of the running
// device), the partial stays and the next receive moves only the missing half. Before, the
// collection took the partial for its size, and the retry moved all 1000 MiB again.
TEST_F(ResumeLeftoversTest, APartialOverATenthOfTheDiskStaysWhileTheDiskHasRoom) {
  constexpr std::uint64_t kSize = 1000 * kMiB;
  SmallFileSystem disk(root() / "disk", "2g");
  if (!disk.mounted()) BC_SKIP_UNLESS_CI() << "cannot mount a tmpfs here: " << disk.error();
  enum class Stop { receiver_killed, sender_dropped_out };
  const Stop stops[] = {Stop::receiver_killed, Stop::sender_dropped_out};
  int round = 0;
  for (const Stop stop : stops) {
    const bool killed = stop == Stop::receiver_killed;
    SCOPED_TRACE(killed ? "the receiving device killed, then started again"
                        : "the sender dropped out, the receiving device running on");
    const std::string tag = std::to_string(++round);
    const fs::path b_root = disk.path() / ("b" + tag);
    auto* a = &start_device("a" + tag);
    auto* b = &start_receiver(b_root);
    const fs::path source = a->root() / "outbox" / "large.bin";
    write_pattern_file(source, kSize, 40 + round);
    const json shared = ok_result(a->call("share_path", json{{"path", source.string()}}));
    ASSERT_TRUE(shared.is_object());
    const fs::path destination = b_root / "Downloads" / "large.bin";
    fs::create_directories(destination.parent_path());
    const auto first = b->send("receive", json{{"ticket", shared["ticket"]},
                                               {"destination", destination.string()},
                                               {"progress", true}});
    ASSERT_TRUE(progress_reaching(*b, kSize / 2)) << "the receive never got half way";
    json collected;
    json ticket = shared["ticket"];
    if (killed) {
      b->kill();
      b = &start_receiver(b_root);
      collected = start_collection(*b, *a, tag);
    } else {
      a->kill();
      auto failed = b->wait_reply(first, 60s);
      ASSERT_TRUE(failed) << "the receive never ended";
      std::cout << "the receive ended with: " << error_text(*failed, "the cut receive")
                << std::endl;
      drain_progress(*b);
      collected = collect_now(*b);
      // The sender is back, sharing the same file.
      a = &start_device("a" + tag);
      const json again = ok_result(a->call("share_path", json{{"path", source.string()}}));
      ASSERT_TRUE(again.is_object());
      ticket = again["ticket"];
    }
    std::cout << "the collection: " << collected.dump() << "; free on the disk "
              << disk.free_bytes() / kMiB << " MiB of " << disk.size_bytes() / kMiB << " MiB"
              << std::endl;
    EXPECT_EQ(collected.value("partials", -1), 0) << "the partial was given up";
    EXPECT_FALSE(partial_files(*b).empty());

    const auto again = b->send("receive", json{{"ticket", ticket},
                                               {"destination", destination.string()},
                                               {"progress", true}});
    // A resumed file reports what its partial held as received from its first report on.
    auto report = b->wait_event("receive_progress", 120s);
    ASSERT_TRUE(report) << "no progress came";
    const auto held = (*report)["bytes"].get<std::uint64_t>();
    auto done = b->wait_reply(again, 180s);
    ASSERT_TRUE(done);
    EXPECT_EQ(ok_result(*done, "the receive again")["bytes"], kSize);
    std::cout << "the receive again moved " << (kSize - std::min(kSize, held)) / kMiB
              << " MiB of " << kSize / kMiB << " MiB" << std::endl;
    EXPECT_GE(held, kSize / 2 - 64 * kMiB) << "the receive started afresh";
    EXPECT_TRUE(same_bytes(source, destination));
    // What the disk lent goes back for the next round.
    b->stop();
    a->stop();
    fs::remove_all(b_root);
    fs::remove(source);
  }
}

// Two receives stopped part-way on a 600 MiB disk, an older small one and a newer large one, and
// then the disk is filled until it has a little less free than it keeps for everything else. The
// collection gives up only what brings the free space back: the older, smaller partial, and says
// so on that receive's row; the newer, larger one stays and resumes. Before, both went (together
// they were over a tenth of the disk), and no row said a word.
TEST_F(ResumeLeftoversTest, ShortOfRoomTheOlderSmallerPartialGoesAndItsRowSaysSo) {
  SmallFileSystem disk(root() / "disk", "600m");
  if (!disk.mounted()) BC_SKIP_UNLESS_CI() << "cannot mount a tmpfs here: " << disk.error();
  auto& a = start_device("a");
  auto& b = start_receiver(disk.path() / "b");
  const fs::path downloads = disk.path() / "b" / "Downloads";
  fs::create_directories(downloads);
  struct Cut {
    const char* name;
    std::uint64_t size;
    json ticket;
    std::string hash;
  };
  Cut cuts[] = {{"small.bin", 48 * kMiB, {}, {}}, {"large.bin", 192 * kMiB, {}, {}}};
  int seed = 60;
  for (Cut& cut : cuts) {
    const fs::path source = a.root() / "outbox" / cut.name;
    write_pattern_file(source, cut.size, ++seed);
    const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
    ASSERT_TRUE(shared.is_object());
    cut.ticket = shared["ticket"];
    const auto id = b.send("receive", json{{"ticket", cut.ticket},
                                           {"destination", (downloads / cut.name).string()},
                                           {"progress", true}});
    ASSERT_TRUE(progress_reaching(b, cut.size / 2)) << cut.name << " never got half way";
    ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
    auto failed = b.wait_reply(id, 60s);
    ASSERT_EQ(::kill(a.pid(), SIGCONT), 0);
    ASSERT_TRUE(failed) << "the stopped receive never answered";
    (void)error_text(*failed, cut.name);
    drain_progress(b);
    const json row = query_rows(b.history_db(),
                                "SELECT hash FROM transfers WHERE direction = 'receive' "
                                "ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(row.size(), 1u);
    cut.hash = row[0]["hash"].get<std::string>();
  }
  ASSERT_EQ(partial_files(b).size(), 4u);
  // A little less free than the disk keeps: giving up the small partial is enough.
  const std::uint64_t keeps = disk.size_bytes() / 10;
  const std::uint64_t free_before = disk.free_bytes();
  ASSERT_GT(free_before, keeps);
  const std::uint64_t filler = free_before - (keeps - 8 * kMiB);
  {
    const int fd = ::open((disk.path() / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(filler)), 0);
    ::close(fd);
  }
  const json collected = collect_now(b);
  std::cout << "the collection: " << collected.dump() << "; free " << disk.free_bytes() / kMiB
            << " MiB, the disk keeps " << keeps / kMiB << " MiB" << std::endl;
  EXPECT_EQ(collected.value("partials", -1), 1);
  const auto left = partial_files(b);
  for (const Cut& cut : cuts) {
    const bool kept = std::any_of(left.begin(), left.end(), [&cut](const std::string& file) {
      return file.find(cut.hash) != std::string::npos;
    });
    EXPECT_EQ(kept, &cut == &cuts[1]) << cut.name;
    const json row = query_rows(b.history_db(), "SELECT error FROM transfers WHERE hash = '" +
                                                    cut.hash + "'");
    ASSERT_EQ(row.size(), 1u);
    const std::string error = row[0]["error"].is_string() ? row[0]["error"].get<std::string>() : "";
    std::cout << cut.name << "'s row: " << error << std::endl;
    EXPECT_EQ(error.find("given up to keep room on the disk") != std::string::npos,
              &cut == &cuts[0])
        << error;
  }
  // With the room back, the large one resumes where it stopped.
  fs::remove(disk.path() / "filler");
  const auto again = b.send("receive", json{{"ticket", cuts[1].ticket},
                                            {"destination", (downloads / "large.bin").string()},
                                            {"progress", true}});
  auto report = b.wait_event("receive_progress", 60s);
  ASSERT_TRUE(report);
  EXPECT_GE((*report)["bytes"].get<std::uint64_t>(), cuts[1].size / 2 - 16 * kMiB)
      << "the large receive started afresh";
  auto done = b.wait_reply(again, 120s);
  ASSERT_TRUE(done);
  EXPECT_EQ(ok_result(*done, "the large receive again")["bytes"], cuts[1].size);
  EXPECT_TRUE(same_bytes(a.root() / "outbox" / "large.bin", downloads / "large.bin"));
}

// A folder, or a package of a folder, received to two thirds and stopped (its sender stopped, or
// the receiving device killed and started again), then a collection with the age shortened so
// that it takes every complete blob nothing holds: the files the stopped receive had verified
// whole stay with its partial, and receiving it again moves only the missing third. Before, the
// collection took them (no receive held them any more), and the receive again moved it all.
TEST_F(ResumeLeftoversTest, AStoppedFolderOrPackageReceiveKeepsWhatItVerifiedWhole) {
  constexpr int kFiles = 12;
  constexpr std::uint64_t kFileSize = 2 * kMiB;
  constexpr std::uint64_t kTotal = kFiles * kFileSize;
  struct Case {
    const char* what;
    bool package;
    bool receiver_killed;
  };
  const Case cases[] = {
      {"a folder, its sender stopped", false, false},
      {"a folder, the receiving device killed", false, true},
      {"a package, its sender stopped", true, false},
      {"a package, the receiving device killed", true, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++round);
    auto& a = start_device("a" + tag);
    const fs::path b_root = root() / ("b" + tag);
    auto* b = &start_receiver(b_root);
    const fs::path folder = a.root() / "outbox" / "Trip";
    for (int i = 0; i < kFiles; ++i)
      write_pattern_file(folder / ("f" + std::to_string(i) + ".bin"), kFileSize, 100 * round + i);
    json args{{"progress", true}, {"destination", (b_root / "Downloads" / "Trip").string()}};
    fs::create_directories(b_root / "Downloads");
    if (c.package) {
      const json b_id = ok_result(b->call("device_id"));
      const json built = ok_result(a.call(
          "build_package", json{{"paths", {folder.string()}}, {"peer_id", b_id["device_id"]},
                                {"peer_name", "b"}}));
      ASSERT_TRUE(built.is_object());
      const json a_id = ok_result(a.call("device_id"));
      args["ticket"] = built["ticket"];
      args["package_id"] = built["package_id"];
      args["peer_id"] = a_id["device_id"];
      args["peer_name"] = "a";
    } else {
      const json shared = ok_result(a.call("share_path", json{{"path", folder.string()}}));
      ASSERT_TRUE(shared.is_object());
      args["ticket"] = shared["ticket"];
    }
    const auto first = b->send("receive", args);
    ASSERT_TRUE(progress_reaching(*b, kTotal * 2 / 3)) << "the receive never got to two thirds";
    if (c.receiver_killed) {
      b->kill();
      b = &start_receiver(b_root);
      (void)start_collection(*b, a, tag, true);
    } else {
      ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
      auto failed = b->wait_reply(first, 60s);
      ASSERT_EQ(::kill(a.pid(), SIGCONT), 0);
      ASSERT_TRUE(failed) << "the stopped receive never answered";
      (void)error_text(*failed, "the stopped receive");
      drain_progress(*b);
      (void)collect_now(*b);
    }
    const auto again = b->send("receive", args);
    auto done = b->wait_reply(again, 120s);
    ASSERT_TRUE(done);
    ok_result(*done, "the receive again");
    std::uint64_t moved = 0;
    while (auto event = b->wait_event("receive_progress", 0ms))
      moved = std::max(moved, (*event)["bytes"].get<std::uint64_t>());
    std::cout << c.what << ": the receive again moved " << moved << " bytes of " << kTotal
              << std::endl;
    EXPECT_LE(moved, kTotal / 3 + 2 * kFileSize) << "it moved what the first had verified";
    EXPECT_EQ(files_below(b_root / "Downloads" / "Trip").size(), static_cast<std::size_t>(kFiles));
    EXPECT_TRUE(same_bytes(folder / "f0.bin", b_root / "Downloads" / "Trip" /
                                                  (c.package ? "Trip/f0.bin" : "f0.bin")));
  }
}

}  // namespace
}  // namespace bc::tests::e2e

namespace bc::tests::e2e {
namespace {

// Whether a fresh connection to `db` reads its transfers.
bool history_reads(const fs::path& db) {
  sqlite3* raw = nullptr;
  bool reads = false;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    reads = sqlite3_exec(raw, "SELECT count(*) FROM transfers", nullptr, nullptr, nullptr) ==
            SQLITE_OK;
  }
  sqlite3_close(raw);
  return reads;
}

// Writes `byte` at the start of `db`, once what its log holds is in the file; returns the byte
// that was there.
char write_first_byte(const fs::path& db, char byte) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(db.c_str(), &raw) == SQLITE_OK)
    (void)sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  char was = 0;
  const int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << db;
  EXPECT_EQ(::pread(fd, &was, 1, 0), 1);
  EXPECT_EQ(::pwrite(fd, &byte, 1, 0), 1);
  ::close(fd);
  return was;
}

// A folder received to two thirds and stopped, then a collection while the history does not read
// (a page of it damaged since the start's check, or written over for a moment): what the stopped
// receive had verified whole stays, as it does with the history whole, and receiving it again
// moves only the missing third. A collection that could not read which receives stopped must not
// take what they would have held.
TEST_F(ResumeLeftoversTest, ACollectionThatCannotReadTheHistoryKeepsWhatStoppedReceivesVerified) {
  constexpr int kFiles = 12;
  constexpr std::uint64_t kFileSize = 2 * kMiB;
  constexpr std::uint64_t kTotal = kFiles * kFileSize;
  auto& a = start_device("a");
  const fs::path b_root = root() / "b";
  auto& b = start_receiver(b_root);
  const fs::path folder = a.root() / "outbox" / "Trip";
  for (int i = 0; i < kFiles; ++i)
    write_pattern_file(folder / ("f" + std::to_string(i) + ".bin"), kFileSize, 700 + i);
  const json shared = ok_result(a.call("share_path", json{{"path", folder.string()}}));
  ASSERT_TRUE(shared.is_object());
  fs::create_directories(b_root / "Downloads");
  const json args{{"progress", true},
                  {"destination", (b_root / "Downloads" / "Trip").string()},
                  {"ticket", shared["ticket"]}};
  const auto first = b.send("receive", args);
  ASSERT_TRUE(progress_reaching(b, kTotal * 2 / 3)) << "the receive never got to two thirds";
  ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
  auto failed = b.wait_reply(first, 60s);
  ASSERT_EQ(::kill(a.pid(), SIGCONT), 0);
  ASSERT_TRUE(failed) << "the stopped receive never answered";
  (void)error_text(*failed, "the stopped receive");
  drain_progress(b);

  const fs::path db = b.history_db();
  const char was = write_first_byte(db, 'X');
  ASSERT_FALSE(history_reads(db)) << "the history still reads";
  (void)collect_now(b);
  write_first_byte(db, was);
  ASSERT_TRUE(history_reads(db));

  const auto again = b.send("receive", args);
  auto done = b.wait_reply(again, 120s);
  ASSERT_TRUE(done);
  ok_result(*done, "the receive again");
  std::uint64_t moved = 0;
  while (auto event = b.wait_event("receive_progress", 0ms))
    moved = std::max(moved, (*event)["bytes"].get<std::uint64_t>());
  std::cout << "the receive again moved " << moved << " bytes of " << kTotal << std::endl;
  EXPECT_LE(moved, kTotal / 3 + 2 * kFileSize) << "it moved what the first had verified";
  EXPECT_EQ(files_below(b_root / "Downloads" / "Trip").size(), static_cast<std::size_t>(kFiles));
}

}  // namespace
}  // namespace bc::tests::e2e
