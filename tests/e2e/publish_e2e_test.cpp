// Putting received files in place, between device processes: two receives into one destination
// at the same moment (the receiving device holds each just before it publishes, and the test
// decides which goes first), for a file and for a folder, in both orders: the first wins, the
// second fails as a clash and its row says so, and nothing is replaced. A folder receive killed
// during its merge into an existing folder: a retry of the same ticket completes it, and the
// hidden folders the killed one left go at start-up. A device on a file system without
// RENAME_NOREPLACE receives as any other.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

// One order of a race: `first` is let go first and must win, with the bytes of `winner`.
struct Order {
  const char* name;
  const json& first;
  const json& second;
  const fs::path& winner;
};

class PublishTest : public DeviceTest {
 protected:
  // Two receives of `first` and `second` (shares of device a) into `destination` on b, each held
  // just before it publishes; `first` is let go first and must win.
  void race(DeviceProcess& b, const std::string& step, const json& first, const json& second,
            const fs::path& destination) {
    for (const json* share : {&first, &second}) {
      ok_result(b.call("hold_step", json{{"step", step}, {"detail", (*share)["hash"]}}));
    }
    // The second is started first: the order of arrival decides nothing.
    const auto second_id = b.send("receive", json{{"ticket", second["ticket"]},
                                                  {"destination", destination.string()}});
    const auto first_id = b.send("receive", json{{"ticket", first["ticket"]},
                                                 {"destination", destination.string()}});
    std::set<std::string> held;
    for (int i = 0; i < 2; ++i) {
      auto event = b.wait_event("held", 60s);
      ASSERT_TRUE(event) << "a receive never reached " << step;
      held.insert((*event)["detail"].get<std::string>());
    }
    ASSERT_EQ(held, (std::set<std::string>{first["hash"], second["hash"]}));
    ok_result(b.call("release_step", json{{"step", step}, {"detail", first["hash"]}}));
    auto won = b.wait_reply(first_id, 60s);
    ASSERT_TRUE(won);
    ok_result(*won, "the first receive");
    ok_result(b.call("release_step", json{{"step", step}, {"detail", second["hash"]}}));
    auto lost = b.wait_reply(second_id, 60s);
    ASSERT_TRUE(lost);
    clash_ = error_text(*lost, "the second receive");
  }

  std::string clash_;
};

// Two files into one destination, in both orders: the one that publishes first stays byte for
// byte; the other fails with the clash, and the rows say which is which.
TEST_F(PublishTest, OfTwoReceivesIntoOneFileTheSecondFailsAndReplacesNothing) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path one = a.root() / "outbox" / "one.bin";
  const fs::path two = a.root() / "outbox" / "two.bin";
  write_pattern_file(one, 8 * kMiB, 1);
  write_pattern_file(two, 8 * kMiB + 3, 2);
  const json share_one = ok_result(a.call("share_path", json{{"path", one.string()}}));
  const json share_two = ok_result(a.call("share_path", json{{"path", two.string()}}));
  ASSERT_TRUE(share_one.is_object() && share_two.is_object());
  const fs::path downloads = b.root() / "Downloads";
  fs::create_directories(downloads);

  for (const Order& order : {Order{"one.bin first", share_one, share_two, one},
                             Order{"two.bin first", share_two, share_one, two}}) {
    SCOPED_TRACE(order.name);
    const fs::path destination = downloads / (std::string(order.name) + ".bin");
    race(b, "publish_file", order.first, order.second, destination);
    EXPECT_EQ(clash_, "something is already at " + destination.string());
    EXPECT_TRUE(same_bytes(order.winner, destination));
    const json rows = query_rows(
        b.history_db(), "SELECT hash, status, size, COALESCE(error, '') AS error FROM transfers "
                        "WHERE path = '" + destination.string() + "' ORDER BY status");
    const json expected = json::array(
        {json{{"hash", order.first["hash"]},
              {"status", "done"},
              {"size", fs::file_size(order.winner)},
              {"error", ""}},
         json{{"hash", order.second["hash"]},
              {"status", "failed"},
              {"size", 0},
              {"error", "something is already at " + destination.string()}}});
    EXPECT_EQ(rows, expected);
  }
  EXPECT_EQ(entries_below(downloads),
            (std::set<std::string>{"one.bin first.bin", "two.bin first.bin"}));
}

// Two folders with the same names into one destination, in both orders: the first is the
// folder, the second fails on its first taken entry and puts none of its files in place.
TEST_F(PublishTest, OfTwoReceivesIntoOneFolderTheSecondFailsAndReplacesNothing) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path red = a.root() / "outbox" / "red";
  const fs::path blue = a.root() / "outbox" / "blue";
  for (const auto& [folder, seed] : {std::pair{red, 10}, std::pair{blue, 20}}) {
    write_pattern_file(folder / "big.bin", 3 * kMiB, seed);
    write_text_file(folder / "notes" / "a.txt", folder.filename().string() + " notes\n");
  }
  write_text_file(blue / "only-blue.txt", "blue\n");
  const json share_red = ok_result(a.call("share_path", json{{"path", red.string()}}));
  const json share_blue = ok_result(a.call("share_path", json{{"path", blue.string()}}));
  ASSERT_TRUE(share_red.is_object() && share_blue.is_object());
  const fs::path downloads = b.root() / "Downloads";
  fs::create_directories(downloads);

  for (const Order& order : {Order{"red first", share_red, share_blue, red},
                             Order{"blue first", share_blue, share_red, blue}}) {
    SCOPED_TRACE(order.name);
    const fs::path destination = downloads / order.name;
    race(b, "publish_folder", order.first, order.second, destination);
    // The first entry of the collection (the share lists a folder's small files first) is taken.
    const std::string clash = "something is already at " + (destination / "notes" / "a.txt").string();
    EXPECT_EQ(clash_, clash);
    EXPECT_EQ(files_below(destination), files_below(order.winner));
    for (const auto& file : files_below(order.winner)) {
      EXPECT_TRUE(same_bytes(order.winner / file, destination / file)) << file;
    }
    const json rows = query_rows(
        b.history_db(), "SELECT hash, status, COALESCE(error, '') AS error FROM transfers "
                        "WHERE path = '" + destination.string() + "' ORDER BY status");
    const json expected = json::array(
        {json{{"hash", order.first["hash"]}, {"status", "done"}, {"error", ""}},
         json{{"hash", order.second["hash"]},
              {"status", "failed"},
              {"error", clash}}});
    EXPECT_EQ(rows, expected);
  }
  // No hidden folder of either receive is left beside the folders.
  for (const auto& entry : fs::directory_iterator(downloads)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

// The receiver is killed in the middle of merging a folder into an existing one (held after its
// third entry, then SIGKILL). Started again, it removes the hidden folders the killed receive
// left; the retry of the same ticket completes the folder, byte for byte, beside the folder's own
// file, and the rows show the killed receive stopped and the retry done.
TEST_F(PublishTest, AFolderReceiveKilledDuringItsMergeIsCompletedByARetry) {
  auto& a = start_device("a");
  auto* b = &start_device("b");
  const fs::path source = a.root() / "outbox" / "Album";
  const std::vector<std::string> names = {"01.bin", "02.bin", "sub/03.bin", "sub/04.txt",
                                          "sub/deep/05.bin", "06.txt"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].ends_with(".txt")) {
      write_text_file(source / names[i], "text " + std::to_string(i) + "\n");
    } else {
      write_pattern_file(source / names[i], 2 * kMiB + i, 100 + i);
    }
  }
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(shared.is_object());
  const fs::path downloads = b->root() / "Downloads";
  const fs::path destination = downloads / "Album";
  write_text_file(destination / "mine.txt", "my own\n");

  ok_result(b->call("hold_step", json{{"step", "merge_entry"}, {"after", 3}}));
  b->send("receive",
          json{{"ticket", shared["ticket"]}, {"destination", destination.string()}});
  auto held = b->wait_event("held", 60s);
  ASSERT_TRUE(held) << "the merge never reached its third entry";
  EXPECT_EQ((*held)["done"], 3);
  b->kill();
  // Half merged, with the killed receive's hidden folder beside it.
  std::size_t hidden = 0;
  for (const auto& entry : fs::directory_iterator(downloads)) {
    if (entry.path().filename().string().starts_with(".brindlecove-")) ++hidden;
  }
  EXPECT_GE(hidden, 1u);
  EXPECT_EQ(files_below(destination).size(), 1u + 3u);

  b = &start_device("b");
  auto removed = b->wait_event("leftovers_removed", 30s);
  ASSERT_TRUE(removed);
  EXPECT_GE((*removed)["count"].get<std::size_t>(), 1u);
  EXPECT_EQ(entries_below(downloads).count(".brindlecove-incoming-" +
                                           shared["hash"].get<std::string>().substr(0, 12)),
            0u);
  for (const auto& entry : fs::directory_iterator(downloads)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }

  const json retried = ok_result(
      b->call("receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}}));
  ASSERT_TRUE(retried.is_object());
  std::vector<std::string> expected = names;
  expected.push_back("mine.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_below(destination), expected);
  for (const auto& name : names) {
    EXPECT_TRUE(same_bytes(source / name, destination / name)) << name;
  }
  EXPECT_EQ(read_whole_file(destination / "mine.txt"), "my own\n");
  EXPECT_EQ(entries_below(downloads).size(), entries_below(destination).size() + 1);
  const json rows = query_rows(b->history_db(),
                               "SELECT status, COALESCE(error, '') AS error FROM transfers ORDER BY id");
  EXPECT_EQ(rows, json::parse(R"([{"status":"stopped","error":"app closed before transfer finished"},
                                  {"status":"done","error":""}])"));
}

// A receiving device whose file system has no RENAME_NOREPLACE (as on a network home folder)
// receives a file and a folder, and still refuses to replace a file.
TEST_F(PublishTest, ADeviceWithoutTheNoReplaceFlagReceivesAndReplacesNothing) {
  auto& a = start_device("a");
  auto& b = start_device("b", {{"BRINDLECOVE_TEST_RENAME_FLAG_ERROR", "EINVAL"}});
  const fs::path file = a.root() / "outbox" / "file.bin";
  const fs::path folder = a.root() / "outbox" / "Folder";
  write_pattern_file(file, 4 * kMiB, 7);
  write_pattern_file(folder / "x.bin", 2 * kMiB, 8);
  write_text_file(folder / "y" / "z.txt", "zed\n");
  const json file_share = ok_result(a.call("share_path", json{{"path", file.string()}}));
  const json folder_share = ok_result(a.call("share_path", json{{"path", folder.string()}}));
  const fs::path downloads = b.root() / "Downloads";
  fs::create_directories(downloads);
  ok_result(b.call("receive", json{{"ticket", file_share["ticket"]},
                                   {"destination", (downloads / "file.bin").string()}}));
  ok_result(b.call("receive", json{{"ticket", folder_share["ticket"]},
                                   {"destination", (downloads / "Folder").string()}}));
  EXPECT_TRUE(same_bytes(file, downloads / "file.bin"));
  EXPECT_TRUE(same_bytes(folder / "x.bin", downloads / "Folder" / "x.bin"));
  EXPECT_TRUE(same_bytes(folder / "y" / "z.txt", downloads / "Folder" / "y" / "z.txt"));
  const json again = b.call("receive", json{{"ticket", folder_share["ticket"]},
                                            {"destination", (downloads / "file.bin").string()}});
  EXPECT_EQ(error_text(again), "something is already at " + (downloads / "file.bin").string());
  EXPECT_TRUE(same_bytes(file, downloads / "file.bin"));
  EXPECT_EQ(entries_below(downloads),
            (std::set<std::string>{"Folder", "Folder/x.bin", "Folder/y", "Folder/y/z.txt",
                                   "file.bin"}));
}

}  // namespace
}  // namespace bc::tests::e2e
