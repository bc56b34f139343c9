// One content received twice at once by one device (two contacts sending the same file, one file
// accepted into two places): both receives end with the right bytes, whichever sender is held
// while the other goes on, and a receiving device killed while one of them ran receives the
// content again when it starts anew.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kContentSize = 128 * kMiB;

class SameContentTest : public DeviceTest {
 protected:
  // Devices a and c share the same file; b receives it.
  void SetUp() override {
    a_ = &start_device("a");
    c_ = &start_device("c");
    b_ = &start_device("b");
    source_ = a_->root() / "outbox" / "same.bin";
    write_pattern_file(source_, kContentSize, 41);
    write_pattern_file(c_->root() / "outbox" / "same.bin", kContentSize, 41);
    from_a_ = ok_result(a_->call("share_path", json{{"path", source_.string()}}))["ticket"];
    const json c_share = ok_result(
        c_->call("share_path", json{{"path", (c_->root() / "outbox" / "same.bin").string()}}));
    from_c_ = c_share["ticket"];
    c_send_ = c_share["send"];
    ASSERT_TRUE(from_a_.is_string() && from_c_.is_string());
    downloads_ = b_->root() / "Downloads";
    fs::create_directories(downloads_);
  }

  // Starts b's receive from a and holds a once it is under way, then starts the receive from c
  // and gives it time to get under way too (it need not: any order must work); returns the ids
  // of both.
  std::pair<std::int64_t, std::int64_t> start_both() {
    const fs::path one = downloads_ / "one.bin";
    const fs::path two = downloads_ / "two.bin";
    const auto first = b_->send(
        "receive", json{{"ticket", from_a_}, {"destination", one.string()}, {"progress", true}});
    const bool started = progress_reaching(one, 16 * kMiB, 60s);
    EXPECT_TRUE(started) << "the first receive never got under way";
    EXPECT_EQ(::kill(a_->pid(), SIGSTOP), 0);
    const auto second = b_->send(
        "receive", json{{"ticket", from_c_}, {"destination", two.string()}, {"progress", true}});
    (void)progress_reaching(two, 8 * kMiB, 3s);
    return {first, second};
  }

  // Waits up to `limit` for b to report `bytes` received into `destination`.
  bool progress_reaching(const fs::path& destination, std::uint64_t bytes,
                         std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto event = b_->wait_event("receive_progress", left);
      if (!event) return false;
      if ((*event)["destination"] == destination.string() &&
          (*event)["bytes"].get<std::uint64_t>() >= bytes)
        return true;
    }
  }

  json reply(std::int64_t id) {
    auto got = b_->wait_reply(id, 120s);
    if (!got) return json{{"ok", false}, {"error", "no reply"}};
    return *got;
  }

  DeviceProcess* a_ = nullptr;
  DeviceProcess* b_ = nullptr;
  DeviceProcess* c_ = nullptr;
  fs::path source_;
  fs::path downloads_;
  json from_a_;
  json from_c_;
  json c_send_;  // c's send of its share
};

// The earlier receive's sender is held while the later one starts, then goes on.
TEST_F(SameContentTest, TheEarlierReceiveHeldWhileTheLaterStartsBothArrive) {
  const auto [first, second] = start_both();
  ASSERT_EQ(::kill(a_->pid(), SIGCONT), 0);
  EXPECT_EQ(ok_result(reply(first), "first receive")["bytes"], kContentSize);
  EXPECT_EQ(ok_result(reply(second), "second receive")["bytes"], kContentSize);
  EXPECT_TRUE(same_bytes(source_, downloads_ / "one.bin"));
  EXPECT_TRUE(same_bytes(source_, downloads_ / "two.bin"));
}

// The later receive's sender is held instead, so the earlier one ends first.
TEST_F(SameContentTest, TheLaterReceiveHeldWhileTheEarlierEndsBothArrive) {
  const auto [first, second] = start_both();
  ASSERT_EQ(::kill(c_->pid(), SIGSTOP), 0);
  ASSERT_EQ(::kill(a_->pid(), SIGCONT), 0);
  EXPECT_EQ(ok_result(reply(first), "first receive")["bytes"], kContentSize);
  ASSERT_EQ(::kill(c_->pid(), SIGCONT), 0);
  EXPECT_EQ(ok_result(reply(second), "second receive")["bytes"], kContentSize);
  EXPECT_TRUE(same_bytes(source_, downloads_ / "one.bin"));
  EXPECT_TRUE(same_bytes(source_, downloads_ / "two.bin"));
}

// The earlier receive's sender stays stopped: the later receive does not wait for its writer
// until the connection's idle timeout, but takes the content over once the writer has written
// nothing for a few seconds, resuming after what that writer had verified, and completes from its
// own sender. Let go, the earlier receive finds the content complete.
TEST_F(SameContentTest, AReceiveWaitingForAStoppedWriterTakesTheContentOver) {
  const auto [first, second] = start_both();
  // The takeover comes after a few idle seconds, the content then from c at loopback speed; the
  // idle timeout that ended the wait before is 30 s.
  auto later = b_->wait_reply(second, 20s);
  ASSERT_EQ(::kill(a_->pid(), SIGCONT), 0);
  ASSERT_TRUE(later) << "the later receive waited for the stopped writer";
  EXPECT_EQ(ok_result(*later, "second receive")["bytes"], kContentSize);
  EXPECT_TRUE(same_bytes(source_, downloads_ / "two.bin"));
  // It took over what the stopped writer had verified (16 MiB at least) rather than starting the
  // content again: c sent only the rest.
  const json sent = ok_result(c_->call("send_wait", json{{"send", c_send_}}));
  const auto moved = sent["sent_bytes"].get<std::uint64_t>();
  std::cout << "the later receive moved " << moved << " of " << kContentSize << " bytes"
            << std::endl;
  EXPECT_LE(moved, kContentSize - 16 * kMiB + 8 * kMiB) << "it started the content again";
  EXPECT_EQ(ok_result(reply(first), "first receive")["bytes"], kContentSize);
  EXPECT_TRUE(same_bytes(source_, downloads_ / "one.bin"));
}

// The earlier receive's sender is killed: the later receive takes the content over and
// completes it from its own sender, and the earlier one, whose content is then whole in the
// store, ends with it too rather than failing once its silent connection gives up.
TEST_F(SameContentTest, AReceiveWhoseSenderDiedEndsWithTheContentAnotherReceiveCompleted) {
  const auto [first, second] = start_both();
  a_->kill();
  EXPECT_EQ(ok_result(reply(second), "second receive")["bytes"], kContentSize);
  EXPECT_EQ(ok_result(reply(first), "first receive")["bytes"], kContentSize);
  EXPECT_TRUE(same_bytes(source_, downloads_ / "one.bin"));
  EXPECT_TRUE(same_bytes(source_, downloads_ / "two.bin"));
  const json rows = query_rows(b_->history_db(),
                               "SELECT status, error FROM transfers WHERE direction = 'receive' "
                               "ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row["status"], "done") << row.dump();
}

// The same with a folder: of two receives of one folder, the one whose sender is killed ends with
// the folder the other completed.
TEST_F(SameContentTest, AFolderReceiveWhoseSenderDiedEndsWithTheFolderAnotherReceiveCompleted) {
  const fs::path from_a = a_->root() / "outbox" / "album";
  const fs::path from_c = c_->root() / "outbox" / "album";
  for (int i = 0; i < 3; ++i) {
    const std::string name = "track" + std::to_string(i) + ".flac";
    write_pattern_file(from_a / name, 24 * kMiB, 50 + i);
    write_pattern_file(from_c / name, 24 * kMiB, 50 + i);
  }
  const json by_a = ok_result(a_->call("share_path", json{{"path", from_a.string()}}));
  const json by_c = ok_result(c_->call("share_path", json{{"path", from_c.string()}}));
  ASSERT_TRUE(by_a.is_object() && by_c.is_object());
  ASSERT_EQ(by_a["hash"], by_c["hash"]);
  const fs::path one = downloads_ / "album-one";
  const fs::path two = downloads_ / "album-two";
  const auto first =
      b_->send("receive",
               json{{"ticket", by_a["ticket"]}, {"destination", one.string()}, {"progress", true}});
  ASSERT_TRUE(progress_reaching(one, 8 * kMiB, 60s)) << "the first receive never got under way";
  a_->kill();
  const auto second =
      b_->send("receive",
               json{{"ticket", by_c["ticket"]}, {"destination", two.string()}, {"progress", true}});
  EXPECT_TRUE(ok_result(reply(second), "second receive").is_object());
  EXPECT_TRUE(ok_result(reply(first), "first receive").is_object());
  for (int i = 0; i < 3; ++i) {
    const std::string name = "track" + std::to_string(i) + ".flac";
    EXPECT_TRUE(same_bytes(from_c / name, one / name)) << name;
    EXPECT_TRUE(same_bytes(from_c / name, two / name)) << name;
  }
}

// Four receives of one ticket started together: one of them writes the content, the others wait
// for it and then find it complete, and none of those reads it from the sender once more.
TEST_F(SameContentTest, FourReceivesOfOneTicketStartedTogetherReadTheContentOnce) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    const fs::path destination = downloads_ / ("four-" + std::to_string(i) + ".bin");
    ids.push_back(b_->send("receive", json{{"ticket", from_a_},
                                           {"destination", destination.string()},
                                           {"progress", true}}));
  }
  for (const auto id : ids) EXPECT_EQ(ok_result(reply(id), "receive")["bytes"], kContentSize);
  // What each receive read from the sender, as its last progress report says.
  std::map<std::string, std::uint64_t> read;
  while (auto event = b_->wait_event("receive_progress", 500ms)) {
    auto& most = read[(*event)["destination"].get<std::string>()];
    most = std::max(most, (*event)["bytes"].get<std::uint64_t>());
  }
  std::uint64_t total = 0;
  for (const auto& [destination, bytes] : read) total += bytes;
  EXPECT_LT(total, kContentSize + kContentSize / 2)
      << "the four receives read " << total << " bytes";
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(same_bytes(source_, downloads_ / ("four-" + std::to_string(i) + ".bin")));
}

// The receiving device is killed once the earlier receive ended and while the later one still
// runs: started again, it receives the content once more, byte for byte.
TEST_F(SameContentTest, AReceiverKilledWhileOneOfTwoRanReceivesTheContentAgain) {
  const auto [first, second] = start_both();
  (void)second;
  ASSERT_EQ(::kill(c_->pid(), SIGSTOP), 0);
  ASSERT_EQ(::kill(a_->pid(), SIGCONT), 0);
  (void)reply(first);
  b_->kill();
  ASSERT_EQ(::kill(c_->pid(), SIGCONT), 0);

  b_ = &start_device("b");
  const fs::path again = downloads_ / "again.bin";
  const json received =
      b_->call("receive", json{{"ticket", from_a_}, {"destination", again.string()}}, 120s);
  EXPECT_EQ(ok_result(received, "receive after the restart")["bytes"], kContentSize);
  EXPECT_TRUE(same_bytes(source_, again));
  // And a new share of the same file on the receiving device serves it whole.
  const fs::path copy = b_->root() / "outbox" / "reshared.bin";
  write_pattern_file(copy, kContentSize, 41);
  const json reshared = ok_result(b_->call("share_path", json{{"path", copy.string()}}));
  ASSERT_TRUE(reshared.is_object());
  const json back = a_->call(
      "receive",
      json{{"ticket", reshared["ticket"]}, {"destination", (a_->root() / "back.bin").string()}},
      120s);
  EXPECT_EQ(ok_result(back, "receive of the new share")["bytes"], kContentSize);
  EXPECT_TRUE(same_bytes(source_, a_->root() / "back.bin"));
}

}  // namespace
}  // namespace bc::tests::e2e
