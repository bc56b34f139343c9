// Files that change under a transfer, between device processes: a sender's file edited, truncated
// or removed after it was shared (before the receive and while it streams) reaches the receiver as
// a changed share, stops the sender's row with the reason and leaves no partial blob behind; a
// received file the user edited keeping its size and time does not fail the next receive of the
// same content.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/transfer/receive_transfer.hpp"
#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

// The modification time of `path`, moved by `seconds` (a change made within the clock's tick
// would otherwise keep the time it had).
void shift_mtime(const fs::path& path, int seconds) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// New bytes over the whole of `path`, written in place: its size never changes on the way.
void overwrite_in_place(const fs::path& path, std::uint64_t seed) {
  const auto size = fs::file_size(path);
  std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) word = random();
    const auto n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

class ChangedFilesTest : public DeviceTest {
 protected:
  // The sender's row of `hash` once it is no longer "active" (its end is written off the
  // provider's own path), or the last one seen.
  json send_row_once_ended(DeviceProcess& device, const std::string& hash) {
    json rows;
    for (int i = 0; i < 300; ++i) {
      rows = query_rows(
          device.history_db(),
          "SELECT status, error FROM transfers WHERE direction = 'send' AND hash = '" + hash + "'");
      if (rows.size() == 1 && rows[0]["status"] != "active") return rows[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return rows.empty() ? json::object() : rows[0];
  }

  // The sender's row `history_id` as it stands: its status and error.
  json send_row(DeviceProcess& device, std::int64_t history_id) {
    const json rows =
        query_rows(device.history_db(),
                   "SELECT status, error FROM transfers WHERE id = " + std::to_string(history_id));
    return rows.size() == 1 ? rows[0] : json::object();
  }

  // The row once it is no longer "active" (see send_row_once_ended), or as it last stood.
  json send_row_once_stopped(DeviceProcess& device, std::int64_t history_id) {
    json row;
    for (int i = 0; i < 300; ++i) {
      row = send_row(device, history_id);
      if (row.value("status", "") != "active") return row;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return row;
  }

  std::uint64_t progress_reaching(DeviceProcess& device, std::uint64_t bytes) {
    for (;;) {
      auto event = device.wait_event("receive_progress", 60s);
      if (!event) return 0;
      const auto so_far = (*event)["bytes"].get<std::uint64_t>();
      if (so_far >= bytes) return so_far;
    }
  }
};

// Changed before the receive asks: rewritten with the same size, truncated, removed. A file of
// one group (read and hashed whole when it is served) and a larger one alike.
TEST_F(ChangedFilesTest, AFileChangedAfterItWasSharedIsRefusedAsChangedAndItsShareStops) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  struct Change {
    const char* name;
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Change> changes = {
      {"rewritten",
       [](const fs::path& p) {
         overwrite_in_place(p, 99);
         shift_mtime(p, 1);
       }},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
  };
  const fs::path downloads = b.root() / "Downloads";
  fs::create_directories(downloads);
  std::uint64_t seed = 1;
  for (const std::uint64_t size : {std::uint64_t{9'000}, 3 * kMiB + 5}) {
    for (const auto& change : changes) {
      const std::string name = std::string(change.name) + "-" + std::to_string(size) + ".bin";
      SCOPED_TRACE(name);
      const fs::path source = a.root() / "outbox" / name;
      write_pattern_file(source, size, ++seed);
      const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
      ASSERT_TRUE(shared.is_object());
      change.apply(source);

      const fs::path destination = downloads / name;
      const json reply = b.call(
          "receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}});
      EXPECT_EQ(error_text(reply), core::transfer::kSenderFileChangedMessage);
      EXPECT_FALSE(fs::exists(destination));

      const json sent = send_row_once_ended(a, shared["hash"]);
      EXPECT_EQ(sent["status"], "stopped") << sent.dump();
      EXPECT_EQ(sent["error"], "file changed since it was imported: " +
                                   (fs::canonical(source.parent_path()) / name).string())
          << sent.dump();
    }
  }
  const json rows = query_rows(b.history_db(), "SELECT DISTINCT status, error FROM transfers");
  EXPECT_EQ(rows, json::array({json{{"status", "failed"},
                                    {"error", core::transfer::kSenderFileChangedMessage}}}));
  EXPECT_EQ(partial_files(b), std::vector<std::string>{});
}

// One content in two files of the sender, shared apart (each as a file of its own, or inside a
// folder), then one of the two files changed. The store knows that content by one file, the first
// imported; each share must still be served from its own file. So the untouched share's ticket
// is received, with the bytes it was shared with; the changed one's fails as changed; and only
// the changed share's row stops, naming its own file. Two shares of one file each have the same
// ticket (it names the content), which is then received from the untouched file.
TEST_F(ChangedFilesTest, OfTwoCopiesSharedApartOnlyTheChangedOneStopsAndTheOtherIsReceived) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  struct Case {
    const char* name;
    bool first_in_folder;
    bool second_in_folder;
    bool change_first;
    bool remove;  // else rewritten in place, keeping its size
    std::uint64_t size;
  };
  const std::vector<Case> cases = {
      {"files-first-rewritten", false, false, true, false, 3 * kMiB + 5},
      {"files-first-removed-small", false, false, true, true, 9'000},
      {"files-second-rewritten", false, false, false, false, 3 * kMiB + 5},
      {"files-second-removed-small", false, false, false, true, 9'000},
      {"folder-file-first-rewritten", true, false, true, false, 3 * kMiB + 5},
      {"folder-file-second-removed-small", true, false, false, true, 9'000},
      {"file-folder-second-rewritten-small", false, true, false, false, 9'000},
      {"file-folder-first-removed", false, true, true, true, 3 * kMiB + 5},
  };
  std::uint64_t seed = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path outbox = a.root() / "outbox" / c.name;
    // Different names in the two places, so that two folders would hold different collections.
    const fs::path files[2] = {outbox / "one" / "copy-1.bin", outbox / "two" / "copy-2.bin"};
    const bool in_folder[2] = {c.first_in_folder, c.second_in_folder};
    ++seed;
    json shared[2];
    for (int i = 0; i < 2; ++i) {
      write_pattern_file(files[i], c.size, seed);
      const fs::path what = in_folder[i] ? files[i].parent_path() : files[i];
      shared[i] = ok_result(a.call("share_path", json{{"path", what.string()}}));
      ASSERT_TRUE(shared[i].is_object());
    }
    const int changed = c.change_first ? 0 : 1;
    const int kept = 1 - changed;
    const fs::path original = b.root() / "originals" / c.name;
    fs::create_directories(original.parent_path());
    fs::copy_file(files[kept], original);
    const std::string changed_name = fs::canonical(files[changed]).string();
    if (c.remove) {
      fs::remove(files[changed]);
    } else {
      overwrite_in_place(files[changed], seed + 1000);
      shift_mtime(files[changed], 1);
    }

    // The changed share's ticket first: once b holds the content, it would take it from its own
    // store without asking.
    const fs::path downloads = b.root() / "Downloads" / c.name;
    fs::create_directories(downloads);
    if (shared[kept]["ticket"] != shared[changed]["ticket"]) {
      const fs::path changed_to = downloads / "changed";
      const json refused = b.call("receive", json{{"ticket", shared[changed]["ticket"]},
                                                  {"destination", changed_to.string()}});
      EXPECT_EQ(error_text(refused), core::transfer::kSenderFileChangedMessage);
      EXPECT_FALSE(fs::exists(changed_to));
    }
    const fs::path kept_to = downloads / "kept";
    const json got = b.call(
        "receive", json{{"ticket", shared[kept]["ticket"]}, {"destination", kept_to.string()}});
    const bool received = got["ok"] == true;
    EXPECT_TRUE(received) << got.dump();
    const fs::path kept_file = in_folder[kept] ? kept_to / files[kept].filename() : kept_to;
    if (received) {
      EXPECT_TRUE(same_bytes(kept_file, original));
    }

    const json stopped = send_row_once_stopped(a, shared[changed]["history_id"]);
    EXPECT_EQ(stopped["status"], "stopped") << stopped.dump();
    EXPECT_EQ(stopped["error"], "file changed since it was imported: " + changed_name)
        << stopped.dump();
    const json live = send_row(a, shared[kept]["history_id"]);
    EXPECT_EQ(live["status"], "active") << live.dump();
    EXPECT_TRUE(live["error"].is_null()) << live.dump();
    // Released here, so that no share of one case is left to serve another's content.
    for (const json& s : shared) ok_result(a.call("send_release", json{{"send", s["send"]}}));
  }
  EXPECT_EQ(partial_files(b), std::vector<std::string>{});
}

// Changed while it streams: the sender is held part-way, its file rewritten in place (same size)
// and let go. Nothing of the new bytes is taken for the old content; the receiver hears that the
// file changed and drops the prefix it had verified, since no request can complete it.
TEST_F(ChangedFilesTest, AFileRewrittenWhileItStreamsEndsTheReceiveAsChanged) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  constexpr std::uint64_t kSize = 128 * kMiB;
  const fs::path source = a.root() / "outbox" / "big.bin";
  write_pattern_file(source, kSize, 5);
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(shared.is_object());
  const fs::path destination = b.root() / "Downloads" / "big.bin";
  fs::create_directories(destination.parent_path());

  const auto id = b.send("receive", json{{"ticket", shared["ticket"]},
                                         {"destination", destination.string()},
                                         {"progress", true}});
  ASSERT_GE(progress_reaching(b, 8 * kMiB), 8 * kMiB) << "the receive never got under way";
  ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
  overwrite_in_place(source, 77);
  shift_mtime(source, 1);
  ASSERT_EQ(::kill(a.pid(), SIGCONT), 0);

  auto reply = b.wait_reply(id, 120s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(error_text(*reply), core::transfer::kSenderFileChangedMessage);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_EQ(partial_files(b), std::vector<std::string>{});
  const json sent = send_row_once_ended(a, shared["hash"]);
  EXPECT_EQ(sent["status"], "stopped") << sent.dump();
}

// Changed while it streams, keeping its size and modification time (a restore tool, a bad disk):
// the sender cannot tell, so the receiver finds bytes that do not match and asks once more on
// the same connection. The first stream is given up first, or the sender stays blocked writing
// it and the second request is never read: the receive, and every later one of the ticket,
// would never answer.
TEST_F(ChangedFilesTest, AFileRewrittenWhileItStreamsKeepingItsTimeEndsTheReceiveAndARetryAnswers) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  constexpr std::uint64_t kSize = 128 * kMiB;
  const fs::path source = a.root() / "outbox" / "kept-time.bin";
  write_pattern_file(source, kSize, 6);
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(shared.is_object());
  const fs::path destination = b.root() / "Downloads" / "kept-time.bin";
  fs::create_directories(destination.parent_path());

  const auto id = b.send("receive", json{{"ticket", shared["ticket"]},
                                         {"destination", destination.string()},
                                         {"progress", true}});
  ASSERT_GE(progress_reaching(b, 8 * kMiB), 8 * kMiB) << "the receive never got under way";
  ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
  struct stat before {};
  ASSERT_EQ(::stat(source.c_str(), &before), 0);
  overwrite_in_place(source, 78);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  ASSERT_EQ(::kill(a.pid(), SIGCONT), 0);

  // Well inside the receive's own stall limit: the answer comes from the sender, not the clock.
  auto reply = b.wait_reply(id, 20s);
  ASSERT_TRUE(reply) << "the receive never answered";
  EXPECT_EQ(error_text(*reply), core::transfer::kSenderFileChangedMessage);
  EXPECT_FALSE(fs::exists(destination));

  auto retry = b.wait_reply(b.send("receive", json{{"ticket", shared["ticket"]},
                                                   {"destination", destination.string()}}),
                            20s);
  ASSERT_TRUE(retry) << "the retry never answered";
  EXPECT_EQ(error_text(*retry), core::transfer::kSenderFileChangedMessage);
  EXPECT_FALSE(fs::exists(destination));
}

// The same with two receives of the file on one device at once, the later waiting for the
// earlier's writer: the earlier ends as changed, and the later, which then resumes from the
// prefix the earlier verified (or finds it gone, or meets the same wrong bytes), must end the same
// way and in the same words, soon; neither leaves a partial of content the sender no longer has.
// Before, the later one often failed with the raw mismatch and kept its partial.
TEST_F(ChangedFilesTest, AFileRewrittenKeepingItsTimeWhileTwoReceivesReadItEndsBothAsChanged) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  constexpr std::uint64_t kSize = 256 * kMiB;
  const fs::path source = a.root() / "outbox" / "twice.bin";
  write_pattern_file(source, kSize, 7);
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(shared.is_object());
  fs::create_directories(b.root() / "Downloads");
  const fs::path one = b.root() / "Downloads" / "one.bin";
  const fs::path two = b.root() / "Downloads" / "two.bin";

  // Started together: one writes the content, the other waits for that writer.
  const auto first =
      b.send("receive",
             json{{"ticket", shared["ticket"]}, {"destination", one.string()}, {"progress", true}});
  const auto second =
      b.send("receive",
             json{{"ticket", shared["ticket"]}, {"destination", two.string()}, {"progress", true}});
  ASSERT_GE(progress_reaching(b, 16 * kMiB), 16 * kMiB) << "the receives never got under way";
  ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
  struct stat before {};
  ASSERT_EQ(::stat(source.c_str(), &before), 0);
  overwrite_in_place(source, 79);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  ASSERT_EQ(::kill(a.pid(), SIGCONT), 0);

  // Well inside the receive's own stall limit: the answers come from the sender, not the clock.
  for (const auto& [id, destination] : {std::pair{first, one}, std::pair{second, two}}) {
    auto reply = b.wait_reply(id, 20s);
    ASSERT_TRUE(reply) << destination << ": the receive never answered";
    EXPECT_EQ(error_text(*reply), core::transfer::kSenderFileChangedMessage) << destination;
    EXPECT_FALSE(fs::exists(destination));
  }
  EXPECT_EQ(partial_files(b), std::vector<std::string>{});
}

// A received file is where the store keeps that content afterwards. Edited in place keeping its
// size and time, it no longer holds it: the next receive of the same content fetches it again,
// within the same receive, and leaves the edited file as the user made it.
TEST_F(ChangedFilesTest, AReceivedFileEditedKeepingItsSizeAndTimeIsFetchedAgain) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path source = a.root() / "outbox" / "first.bin";
  write_pattern_file(source, 400'000, 3);
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(shared.is_object());
  const fs::path first = b.root() / "dl0" / "first.bin";
  const fs::path second = b.root() / "dl1" / "first.bin";
  fs::create_directories(first.parent_path());
  fs::create_directories(second.parent_path());
  ok_result(b.call("receive", json{{"ticket", shared["ticket"]}, {"destination", first.string()}}));
  ok_result(a.call("send_wait", json{{"send", shared["send"]}}));

  struct stat before {};
  ASSERT_EQ(::stat(first.c_str(), &before), 0);
  overwrite_in_place(first, 31);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, first.c_str(), times, 0), 0);
  const std::string edited = read_whole_file(first);

  const json again =
      b.call("receive", json{{"ticket", shared["ticket"]}, {"destination", second.string()}});
  EXPECT_EQ(ok_result(again, "the second receive")["bytes"], 400'000);
  EXPECT_TRUE(same_bytes(source, second));
  EXPECT_EQ(read_whole_file(first), edited);
}

}  // namespace
}  // namespace bc::tests::e2e
